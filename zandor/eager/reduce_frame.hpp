// The frame of every axis reduction: one value per lane along an axis.
//
// A reduction supplies only its arithmetic, an accumulator op:
//
//   using Out;                                 the result element
//   template <int W> struct State;             W independent accumulators (W = 1: one),
//                                              with `auto fields()` tying its members
//   State<1> seed() const;                     the empty accumulator of a lane
//   template <int W> void add(State<W>&, Pack<V, W> v, Mask<V, W> ok) const
//                                              one element (v its value, ok whether it
//                                              counts: missing values never do)
//   void merge(State<1>& a, const State<1>& b) const     a then b, in lane order
//   Out finish(const auto& state) const;
//   static constexpr bool simd;                whether F64 / F32 lanes may use packs
//   static constexpr bool int_simd;            (optional) whether I64 / I32 / Usize lanes
//                                              may too: only where the packed integer
//                                              arithmetic is cheap (compares, not products)
//
// and the frame owns the rest: reading cells (missing values), the order of
// the additions, the walks, the vector paths and the parallel split.
//
// The order is fixed by the lane alone.  A lane is cut into blocks of kBlock
// positions; inside a block, position i goes to partial accumulator i mod 8;
// the eight partials are merged in one fixed order; the block results are
// merged in a fixed binary tree (split at the largest power of two).  Every
// walk computes exactly that, so the value of a lane never depends on the
// memory layout, on `par`, on the thread count or on the vector width:
//   - a lane of stride 1 or -1 fills the eight partials with packs;
//   - lanes that are strided but sit next to each other in memory (axis 0 of
//     C-order data) are walked row by row, a pack holding neighbouring lanes
//     (lanes nearer each other than their cells, gathered row by row, or
//     for order-free ops read in place);
//   - any other lane of a pack type is copied a block at a time into a
//     buffer that the packs walk (a short lane, or one of another type, is
//     walked element by element);
//   - with `par`, lanes, groups of lanes and ranges of blocks of one lane go
//     to the worker pool; block results are merged by the same tree.
//
// Only the arithmetic is a template: the block folds below are instantiated
// per op and value type and reached through a table of function pointers
// (`Kernels`); the walk of an array (reduce_frame.cpp) is compiled once and
// handles states as bytes.  Cells need not be of the op's value type: cells
// that the op reads as another type's values anyway (integers and F32 as
// doubles, nullable floats as plain floats with None as NaN) are converted a
// block at a time into a small buffer and folded by that type's kernels,
// which gives the same bits.  The op that finishes a lane may then be the op
// over the cell type, reading the accumulator's state.
#pragma once

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <span>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "zandor/base/cpu.hpp"
#include "zandor/base/lane_plan.hpp"
#include "zandor/base/ndarray.hpp"
#include "zandor/base/pack.hpp"
#include "zandor/core/arrok.hpp"
#include "zandor/datatype/types.hpp"

namespace vornix::reduce {

using vx::Count;
using vx::Mask;
using vx::Pack;

// Lane positions per block (a multiple of 8).
inline constexpr size_t kBlock = 8192;
// Partial accumulators per block.
inline constexpr int kParts = 8;

// Ops whose result does not depend on the order of their additions (exact
// integer arithmetic, extremes with a fixed rule for ties) say `order_free`:
// the row walk then keeps one accumulator per lane instead of eight.
template <class Op>
inline constexpr int row_parts = [] {
  if constexpr (requires { Op::order_free; })
    return Op::order_free ? 1 : kParts;
  else
    return kParts;
}();

template <class T>
using V = value_t<T>;

// NAME_v<Op>: the op's flag `NAME` where it says one, else false.
#define VORNIX_OP_FLAG(NAME)                        \
  template <class Op>                               \
  inline constexpr bool NAME##_v = [] {             \
    if constexpr (requires { Op::NAME; })           \
      return static_cast<bool>(Op::NAME);           \
    else                                            \
      return false;                                 \
  }();

// Ops with a cheap first pass over a contiguous block (`quick_pass`, see
// ExtremeOp) that settles most blocks without the full walk.
VORNIX_OP_FLAG(quick_pass)
// A quick step that compares (extremes): Usize packs may then be compared
// with their sign bits flipped; one that adds (integer sums) takes them as they are.
VORNIX_OP_FLAG(quick_compares)


// ---------------------------------------------------------------- state fields

template <class Op, int W>
using StateW = typename Op::template State<W>;
template <class Op>
using State1 = typename Op::template State<1>;

// Calls f(field_of_a, field_of_b) for the tied members of two states.
template <class A, class B, class F>
[[gnu::always_inline]] inline void zip_fields(A& a, B& b, F&& f) {
  auto ta = a.fields();
  auto tb = b.fields();
  [&]<size_t... I>(std::index_sequence<I...>) {
    (f(std::get<I>(ta), std::get<I>(tb)), ...);
  }(std::make_index_sequence<std::tuple_size_v<decltype(ta)>>{});
}

template <class A>
inline constexpr bool is_std_array_v = false;
template <class E, size_t N>
inline constexpr bool is_std_array_v<std::array<E, N>> = true;

// Slot k of a W-wide state set from / read into a one-slot state (a field
// may be a std::array of packs).
template <class WF, class SF>
[[gnu::always_inline]] inline void put_field(WF& wf, int k, const SF& sf) {
  if constexpr (is_std_array_v<WF>)
    for (size_t i = 0; i < wf.size(); ++i) vx::set(wf[i], k, sf[i]);
  else
    vx::set(wf, k, sf);
}
template <class SF, class WF>
[[gnu::always_inline]] inline void get_field(SF& sf, const WF& wf, int k) {
  if constexpr (is_std_array_v<WF>)
    for (size_t i = 0; i < wf.size(); ++i) sf[i] = vx::get(wf[i], k);
  else
    sf = static_cast<SF>(vx::get(wf, k));
}
template <class Op, int W>
[[gnu::always_inline]] inline void put_slot(StateW<Op, W>& w, int k, State1<Op> s) {
  zip_fields(w, s, [&](auto& wf, auto& sf) { put_field(wf, k, sf); });
}
template <class Op, int W>
[[gnu::always_inline]] inline State1<Op> get_slot(StateW<Op, W> w, int k) {
  State1<Op> s;
  zip_fields(s, w, [&](auto& sf, auto& wf) { get_field(sf, wf, k); });
  return s;
}

// The eight partials of a block merged in the fixed order
// ((0 4) (2 6)) ((1 5) (3 7)).
template <class Op, class St>
inline St merge_parts(const Op& op, St (&p)[kParts]) {
  op.merge(p[0], p[4]);
  op.merge(p[2], p[6]);
  op.merge(p[1], p[5]);
  op.merge(p[3], p[7]);
  op.merge(p[0], p[2]);
  op.merge(p[1], p[3]);
  op.merge(p[0], p[1]);
  return p[0];
}

// Ops that say `seed_merges_as_identity`: merging the seed into any state
// their lanes reach leaves the state's bits as they are.
VORNIX_OP_FLAG(seed_merges_as_identity)

// Ops whose results are doubles and that finish a pack of W states of lanes
// of one block each, every slot as the one-lane finish gives it
// (`finishes_lanes`: op.finish(State<W>)); the short-lane kernels then finish
// their packs themselves.
VORNIX_OP_FLAG(finishes_lanes)

// Ops whose lanes may be seeded by Op::centre(state, the lane's first valid
// value, 0 for none), as Ends::first_valid_seeds says.
VORNIX_OP_FLAG(centres_on_first_valid)

// Ops whose merge takes packs of states, slot by slot.
template <class Op, int W>
inline constexpr bool merges_packs_v = requires(const Op& op, StateW<Op, W>& a, const StateW<Op, W>& b) {
  op.merge(a, b);
};

// ---------------------------------------------------------------- block folds

// Positions [b, e) of a lane (first element p, stride s) added one by one to
// the partials.
template <class Op, class T>
[[gnu::always_inline]] inline void add_positions(const Op& op, State1<Op> (&parts)[kParts], const T* p,
                                                 ptrdiff_t s, size_t b, size_t e) {
  size_t i = b;
  for (; i + kParts <= e; i += kParts)
#pragma GCC unroll 8
    for (int j = 0; j < kParts; ++j) {
      const T& x = p[static_cast<ptrdiff_t>(i + j) * s];
      op.add(parts[j], cell_value(x), cell_ok(x));
    }
  for (; i < e; ++i) {
    const T& x = p[static_cast<ptrdiff_t>(i) * s];
    op.add(parts[i % kParts], cell_value(x), cell_ok(x));
  }
}

// The result of positions [b, e) of a lane walked element by element.
template <class Op, class T>
State1<Op> block_scalar(const Op& op, const State1<Op>& seed, const T* p, ptrdiff_t s, size_t b, size_t e) {
  State1<Op> parts[kParts];
  for (auto& q : parts) q = seed;
  add_positions(op, parts, p, s, b, e);
  return merge_parts(op, parts);
}

// The same for a lane of stride 1 or -1 of a pack element type: the eight
// partials live in 8 / W packs, each loaded from consecutive memory.
inline constexpr uintptr_t kLine = 64;  // bytes of a cache line
using simd::kPrefetchAhead;
// Walks that read at least this many bytes read them from memory, well
// beyond the last-level cache.  Ops whose step is an instruction a pack
// (`cheap_step`: plain integer sums, the extremes) then keep up with the
// lines as they arrive, and lines asked for ahead only took the slots the
// processor's own prefetching fills: such walks ask for none (`Ask`; the I64
// sum of 1e7 in 0.8-0.9 of the time, the I32 max of 2e7 too).  From the
// cache, and for longer steps (float sums, means) from memory too, asking
// still gains.
inline constexpr size_t kFarBytes = size_t(64) << 20;
VORNIX_OP_FLAG(cheap_step)

// The quick pass of an op over n cells from lo: eight packs in flight.  The
// packs start at a cache line: a pass whose loads straddle two lines takes
// 1.3-1.5 times as long (numpy's buffers start 16 bytes past one).
// Usize packs narrower than AVX-512's (which has unsigned max and min) are
// compared as signed values with their sign bits flipped, which order as the
// cells do: each pack is flipped once as it loads and the accumulators stay
// flipped.  (Compares of two unsigned packs flipped both sides every time
// and spilled an accumulator: 1e6 Usize with AVX2 took 1.6 times numpy's.)
template <class Op, class T, int W, bool Ask = true>
[[gnu::always_inline]] inline T quick_fold(const T* lo, size_t n) {
  constexpr int K = 8;
  constexpr bool flipped = quick_compares_v<Op> && std::is_same_v<T, uint64_t> && W * sizeof(T) < 64;
  using S = std::conditional_t<flipped, int64_t, T>;
  constexpr S kSign = flipped ? S(std::numeric_limits<int64_t>::min()) : S(0);
  const auto as_s = [](T x) {
    if constexpr (flipped)
      return S(x) ^ kSign;
    else
      return x;
  };
  const auto as_t = [](S x) {
    if constexpr (flipped)
      return T(x ^ kSign);
    else
      return x;
  };
  T m = Op::quick_seed;
  const size_t head = std::min(n, (kLine - reinterpret_cast<uintptr_t>(lo) % kLine) % kLine / sizeof(T));
  for (size_t i = 0; i < head; ++i) m = Op::quick(lo[i], m);
  Pack<S, W> q[K];
#pragma GCC unroll 8
  for (auto& a : q) a = vx::splat<S, W>(as_s(Op::quick_seed));
  size_t i = head;
  for (; i + K * W <= n; i += K * W) {
    if constexpr (Ask)
      for (size_t o = 0; o < K * W * sizeof(T); o += kLine)
        __builtin_prefetch(reinterpret_cast<const char*>(lo + i) + kPrefetchAhead + o);
#pragma GCC unroll 8
    for (int k = 0; k < K; ++k) {
      Pack<S, W> v;
      if constexpr (flipped) {
        v = reinterpret_cast<Pack<S, W>>(vx::load<T, W>(lo + i + k * W)) ^ vx::splat<S, W>(kSign);
      } else {
        v = vx::load<T, W>(lo + i + k * W);
        // 64-bit integers in fours take a compare and a blend; in eights one
        // max or min, whose folded load is the faster
        if constexpr (quick_compares_v<Op> && sizeof(Pack<T, W>) < 64) vx::keep_in_register(v);
      }
      q[k] = Op::quick(v, q[k]);
    }
  }
#pragma GCC unroll 8
  for (int k = 1; k < K; ++k) q[0] = Op::quick(q[k], q[0]);
  for (int k = 0; k < W; ++k) m = Op::quick(as_t(q[0][k]), m);
  for (; i < n; ++i) m = Op::quick(lo[i], m);
  return m;
}

template <class Op, class T, int W, bool Ask = true>
[[gnu::always_inline]] inline State1<Op> block_packed(const Op& op, const State1<Op>& seed, const T* p, ptrdiff_t s,
                                                      size_t b, size_t e) {
  if constexpr (quick_pass_v<Op>) {
    // The op's cheap first pass over the block's memory (its order does not
    // matter); when that settles the block, the full walk below is not needed.
    const T* lo = s == 1 ? p + b : p - static_cast<ptrdiff_t>(e - 1);
    State1<Op> st = seed;
    if (op.quick_settles(st, quick_fold<Op, T, W, Ask>(lo, e - b))) return st;
  }
  constexpr int Q = kParts / W;
  // an order-free op may take a second set of accumulators: twice the
  // independent chains for ops whose step is long (extremes)
  constexpr int U = row_parts<Op> == 1 ? 2 : 1;
  StateW<Op, W> acc[U][Q];
#pragma GCC unroll 16
  for (auto& set : acc)
#pragma GCC unroll 16
    for (auto& a : set)
#pragma GCC unroll 16
      for (int k = 0; k < W; ++k) put_slot<Op, W>(a, k, seed);
  const size_t step = U * kParts;
  const size_t m = b + (e - b) / step * step;
  // One loop a direction (tested at every pack, the forward walk was laid
  // out of line).  The forward walk asks for the lines 1.5 KiB ahead, which
  // the processor's own prefetching did not keep up with: the mean of 1e6
  // I64 (five instructions a pack) took 133 us instead of 155, the sums 2-4%
  // less.  (Asking does not fault past the end.)
  auto walk = [&]<bool Down>() __attribute__((always_inline)) {
    for (size_t i = b; i < m; i += step) {
      if constexpr (!Down && Ask)
        for (size_t o = 0; o < step * sizeof(T); o += kLine)
          __builtin_prefetch(reinterpret_cast<const char*>(p + i) + kPrefetchAhead + o);
#pragma GCC unroll 4
      for (int h = 0; h < U; ++h)
#pragma GCC unroll 8
        for (int q = 0; q < Q; ++q) {
          const size_t at = i + static_cast<size_t>(h * kParts + q * W);
          Pack<T, W> v;
          if constexpr (!Down) {
            v = vx::load<T, W>(p + at);
          } else {
            // lane order runs down through memory: load upward, then reverse
            v = vx::reversed(vx::load<T, W>(p - static_cast<ptrdiff_t>(at + W - 1)));
          }
          op.add(acc[h][q], v, vx::not_nan(v));
        }
    }
  };
  if (s == 1)
    walk.template operator()<false>();
  else
    walk.template operator()<true>();
  State1<Op> parts[kParts];
  for (int q = 0; q < Q; ++q)
    for (int k = 0; k < W; ++k) {
      parts[q * W + k] = get_slot<Op, W>(acc[0][q], k);
      for (int h = 1; h < U; ++h) op.merge(parts[q * W + k], get_slot<Op, W>(acc[h][q], k));
    }
  add_positions(op, parts, p, s, m, e);
  return merge_parts(op, parts);
}

// The seed of lane c of a run: seeds + c * step bytes.
template <class Op>
[[gnu::always_inline]] inline const State1<Op>& seed_at(const void* seeds, size_t step, size_t c) {
  return *reinterpret_cast<const State1<Op>*>(static_cast<const char*>(seeds) + c * step);
}

// Lanes of at most kShortLane positions are folded W lanes at a time, a pack
// holding one position of W lanes: seeding, merging and reading out the
// eight partials one lane at a time cost more than such a lane's additions.
inline constexpr size_t kShortLane = 32;

// Position i of lanes c .. c + W - 1 (lane c at p + c * is, positions s
// apart) as one pack; Adjacent: the lanes are next to each other (is == 1).
template <class T, int W, bool Adjacent>
[[gnu::always_inline]] inline Pack<T, W> across(const T* lane0, ptrdiff_t s, ptrdiff_t is, size_t i) {
  const T* q = lane0 + static_cast<ptrdiff_t>(i) * s;
  if constexpr (Adjacent)
    return vx::load<T, W>(q);
  else
    return [&]<size_t... K>(std::index_sequence<K...>) {
      return Pack<T, W>{q[static_cast<ptrdiff_t>(K) * is]...};
    }(std::make_index_sequence<W>{});
}

// Positions [b, e) (e - b <= kShortLane) of `count` lanes, lane c at
// p + c * is with its seed at seeds + c * step bytes: W lanes share the
// packs of the eight partials, which merge slot by slot where the op's merge
// takes packs.  Each slot does what block_packed does for its lane alone (the
// same positions in the same partials, merged in the same order), so a lane
// has the same bits in any company; lanes past the last whole pack are
// walked alone.  With `Finished` (ops that finish packs of states:
// finishes_lanes_v), out receives the lanes' results instead of their
// states, each pack finished where it was folded: storing the states and
// reading them back into packs to finish them had cost as much as the fold.
template <class Op, class T, int W, bool Finished = false>
[[gnu::always_inline]] inline void short_lanes(const Op& op, const void* seeds, size_t step, const T* p, ptrdiff_t s,
                                               ptrdiff_t is, size_t count, size_t b, size_t e, void* out) {
  constexpr int R = row_parts<Op>;
  // the results of lanes c .. c + W - 1 from their states
  auto emit = [&](size_t c, const StateW<Op, W>& st) __attribute__((always_inline)) {
    if constexpr (Finished)
      vx::store<double, W>(static_cast<double*>(out) + c, op.finish(st));
    else
      for (int k = 0; k < W; ++k) static_cast<State1<Op>*>(out)[c + k] = get_slot<Op, W>(st, k);
  };
  auto emit1 = [&](size_t c, const State1<Op>& st) __attribute__((always_inline)) {
    if constexpr (Finished)
      static_cast<double*>(out)[c] = op.finish(st);
    else
      static_cast<State1<Op>*>(out)[c] = st;
  };
  const size_t n = e - b;
  StateW<Op, W> shared;
  // no seeds: lanes centred on their first valid values, taken here from the
  // values the fold reads (cells read as NaN where missing)
  const bool centred_here = centres_on_first_valid_v<Op> && !seeds;
  if (step == 0 && !centred_here)
    for (int k = 0; k < W; ++k) put_slot<Op, W>(shared, k, seed_at<Op>(seeds, 0, 0));
  auto fold = [&]<bool Adjacent>() __attribute__((always_inline)) {
    size_t c = 0;
    for (; c + W <= count; c += W) {
      StateW<Op, W> acc[R];
      StateW<Op, W> sd = shared;
      const T* lane0 = p + static_cast<ptrdiff_t>(b) * s + static_cast<ptrdiff_t>(c) * is;
      if constexpr (centres_on_first_valid_v<Op>) {
        if (centred_here) {
          Pack<T, W> first = vx::splat<T, W>(std::numeric_limits<T>::quiet_NaN());
          for (size_t i = 0; i < n; ++i) {
            first = vx::select(first == first, first, across<T, W, Adjacent>(lane0, s, is, i));
            if (!vx::any(first != first)) break;
          }
          Op::centre(sd, vx::select(first == first, first, vx::splat<T, W>(T(0))));
        }
      }
      if (step != 0)
        for (int k = 0; k < W; ++k) put_slot<Op, W>(sd, k, seed_at<Op>(seeds, step, c + k));
      auto add = [&](StateW<Op, W>& a, size_t i) __attribute__((always_inline)) {
        const Pack<T, W> v = across<T, W, Adjacent>(lane0, s, is, i);
        op.add(a, v, vx::not_nan(v));
      };
      if constexpr (R == kParts && seed_merges_as_identity_v<Op> && merges_packs_v<Op, W>) {
        if (n > 0 && n < size_t(kParts)) {
          // Partials n .. 7 hold nothing, and merging them would leave every
          // state as it is: the tree of merge_parts over the others alone.
          auto part = [&](size_t q) __attribute__((always_inline)) {
            StateW<Op, W> a = sd;
            add(a, q);
            return a;
          };
          StateW<Op, W> lo = part(0);
          if (n > 4) op.merge(lo, part(4));
          if (n > 2) {
            StateW<Op, W> b2 = part(2);
            if (n > 6) op.merge(b2, part(6));
            op.merge(lo, b2);
          }
          if (n > 1) {
            StateW<Op, W> hi = part(1);
            if (n > 5) op.merge(hi, part(5));
            if (n > 3) op.merge(hi, part(3));
            op.merge(lo, hi);
          }
          emit(c, lo);
          continue;
        }
      }
#pragma GCC unroll 8
      for (auto& a : acc) a = sd;
      size_t i = 0;
      for (; i + R <= n; i += R)
#pragma GCC unroll 8
        for (int q = 0; q < R; ++q) add(acc[q], i + q);
#pragma GCC unroll 8
      for (int q = 0; q < R - 1; ++q)
        if (i + q < n) add(acc[q], i + q);
      if constexpr (R == 1) {
        emit(c, acc[0]);
      } else if constexpr (merges_packs_v<Op, W>) {
        emit(c, merge_parts(op, acc));
      } else {
        for (int k = 0; k < W; ++k) {
          State1<Op> parts[kParts];
          for (int q = 0; q < kParts; ++q) parts[q] = get_slot<Op, W>(acc[q], k);
          emit1(c + k, merge_parts(op, parts));
        }
      }
    }
    for (; c < count; ++c) {
      const T* lane = p + static_cast<ptrdiff_t>(c) * is;
      State1<Op> own;
      if constexpr (centres_on_first_valid_v<Op>) {
        if (centred_here) {
          T first = T(0);
          for (size_t i = b; i < e; ++i) {
            const T x = lane[static_cast<ptrdiff_t>(i) * s];
            if (x == x) {
              first = x;
              break;
            }
          }
          Op::centre(own, first);
        }
      }
      const State1<Op>& sd = centred_here ? own : seed_at<Op>(seeds, step, c);
      emit1(c, s == 1 || s == -1 ? block_packed<Op, T, W>(op, sd, lane, s, b, e) : block_scalar(op, sd, lane, s, b, e));
    }
  };
  if (is == 1)
    fold.template operator()<true>();
  else
    fold.template operator()<false>();
}

// Converts n cells (the first at p, s cells apart) into values at dst.
using Convert = void (*)(const char* p, ptrdiff_t s, size_t n, void* dst);

// Where the row walk reads its rows: row i of the lanes side by side starts
// at p + i * s cells, the lanes `is` cells apart; with `conv`, the cells are
// converted chunk by chunk (`chunk` rows, a multiple of 8) into `buf` first
// (lanes that are not next to each other, is != 1, always are).
// With `in_place` (cells of the kernels' value type), the walk of one
// accumulator a lane may instead read the rows where they lie, a pack of W
// lanes loaded cell by cell.
struct RowSource {
  const char* p = nullptr;
  ptrdiff_t s = 0;
  ptrdiff_t is = 1;
  size_t elem = 0;
  Convert conv = nullptr;
  void* buf = nullptr;
  size_t chunk = 0;
  bool in_place = false;
};

// Rows [r0, r1) (r0 a multiple of 8) of b lanes side by side (lane j at
// column j of a row, b a multiple of W), each lane with its own seed; out[j]
// receives the result of lane j over those rows.  W lanes share a pack; row
// i adds to partial i mod R of every lane.
//
// Float extremes with a cheap pass (`quick_pass`) take one maximum or minimum
// instruction a pack in that walk, from the pass's seed; the lanes of a pack
// whose result the pass cannot decide (a zero, whose sign the tie rule
// picks, or the seed: no value, or only infinities of the losing sign) take
// the chunk of rows again, `kQuickChunkBytes` of them at most, still in
// cache, with the full step.
// Only walks of at most `kQuickWalkBytes` take it: those of cells in the
// last-level cache gained a tenth (max of 1000 x 1000 along axis 0), while
// walks of memory beyond it lost a fifth to a third (2000 x 5000, 8000 x
// 1000; an AMD EPYC of Zen 5), the full step already waiting on memory.
inline constexpr size_t kQuickChunkBytes = 256 << 10;
inline constexpr size_t kQuickWalkBytes = 8 << 20;
template <class Op, class T, int W, int R>
[[gnu::always_inline]] inline void rows_packed_r(const Op& op, const State1<Op>* seeds, const RowSource& src,
                                                 size_t b, size_t r0, size_t r1, State1<Op>* out) {
  const size_t g = b / W;
  constexpr bool kQuickRows = [] {
    if constexpr (quick_compares_v<Op>)
      return R == 1 && W > 1 && std::is_floating_point_v<T>;
    else
      return false;
  }();
  std::unique_ptr<StateW<Op, W>[]> acc(new StateW<Op, W>[R * g]);
  for (size_t u = 0; u < g; ++u) {
    StateW<Op, W> seed;
    for (int k = 0; k < W; ++k) put_slot<Op, W>(seed, k, seeds[u * W + k]);
    for (int q = 0; q < R; ++q) acc[q * g + u] = seed;
  }
  auto add = [&](StateW<Op, W>& a, const T* x) {
    if constexpr (W == 1) {
      op.add(a, cell_value(*x), cell_ok(*x));
    } else {
      Pack<T, W> v = vx::load<T, W>(x);
      // the compare and the blend of a 64-bit integer extreme each read the
      // pack from memory otherwise: max / min of I64 along axis 0 of 1000 x
      // 1000, 2000 x 500 and 31250 x 32 in 0.55-0.85 of the time (a loaded
      // machine, in interleaved runs)
      if constexpr (quick_compares_v<Op> && std::is_integral_v<T> && sizeof(T) == 8) vx::keep_in_register(v);
      op.add(a, v, vx::not_nan(v));
    }
  };
  // One accumulator a lane: four rows at a time, so that it is loaded and
  // stored once for four packs (the order of an order-free op's additions
  // does not show in its result); row after row, the accumulators' loads and
  // stores held the walk to about two thirds of the speed of memory.  Each
  // of the four rows asks for its lines 1.5 KiB ahead: the processor's own
  // prefetching of four streams that jump at every turn held max and min of
  // a C matrix along axis 0 to 23 GB/s (32 asking, an AMD EPYC of Zen 5).
  // (The eight rows of the partials' walk below lost 10% asking.)
  // Rows [c0, c1) at base, s apart, lane j at j * ls in a row.
  auto one_acc = [&]<bool Adjacent>(const T* base, ptrdiff_t s, ptrdiff_t ls, size_t c0, size_t c1)
                     __attribute__((always_inline)) {
    auto add1 = [&](StateW<Op, W>& a, const T* x) __attribute__((always_inline)) {
      if constexpr (Adjacent || W == 1) {
        add(a, x);
      } else {
        const Pack<T, W> v = across<T, W, false>(x, 0, ls, 0);
        op.add(a, v, vx::not_nan(v));
      }
    };
    const ptrdiff_t pack_step = static_cast<ptrdiff_t>(W) * (Adjacent ? 1 : ls);
    constexpr int kRowsAtOnce = 4;
    // Near a row's end the lines asked for are those of the same row of the
    // next four, where the walk goes on: the first 1.5 KiB of every row had
    // been left to the processor's prefetching (a fifth of the lines of rows
    // of 8 KiB).
    const size_t row_bytes = g * W * sizeof(T);
    const ptrdiff_t wrap_bytes = static_cast<ptrdiff_t>(kRowsAtOnce * s * static_cast<ptrdiff_t>(sizeof(T))) -
                                 static_cast<ptrdiff_t>(row_bytes);
    // the lines ahead of pack u (at x in the first of the four rows) in each row
    const auto ask_ahead = [&](const T* x, size_t u) __attribute__((always_inline)) {
      const size_t at = u * W * sizeof(T);
      if constexpr (Adjacent)
        if (at % kLine == 0) {
          const ptrdiff_t ahead =
              static_cast<ptrdiff_t>(kPrefetchAhead) + (at + kPrefetchAhead < row_bytes ? 0 : wrap_bytes);
#pragma GCC unroll 4
          for (int q = 0; q < kRowsAtOnce; ++q) __builtin_prefetch(reinterpret_cast<const char*>(x + q * s) + ahead);
        }
    };
    if constexpr (kQuickRows) {
      if (row_bytes * (c1 - c0) <= kQuickWalkBytes) {
        const auto load1 = [&](const T* x) __attribute__((always_inline)) {
          if constexpr (Adjacent)
            return vx::load<T, W>(x);
          else
            return across<T, W, false>(x, 0, ls, 0);
        };
        // Lanes whose cheap extreme is a zero or the seed after a chunk take the
        // chunk again with the full step into their state.  Every chunk since
        // the lane's first zero (or since its start, for the seed) is so taken
        // again, and the rest of the lane's values lie below them, so that
        // state then holds the lane's extreme with the sign the tie rule gives.
        const Pack<T, W> seed = vx::splat<T, W>(Op::quick_seed);
        const auto undecided = [&](Pack<T, W> m) __attribute__((always_inline)) {
          return vx::either(m == vx::splat<T, W>(T(0)), m == seed);
        };
        const auto settled = [&](Pack<T, W> m, const StateW<Op, W>& a) __attribute__((always_inline)) {
          StateW<Op, W> st = a;
          st.r = vx::select(undecided(m), a.r, Op::pick(m, a.r));
          return st;
        };
        std::unique_ptr<Pack<T, W>[]> quick(new Pack<T, W>[g]);
        Pack<T, W>* now = quick.get();
        for (size_t u = 0; u < g; ++u) now[u] = seed;
        const size_t chunk_rows = std::max<size_t>(8, kQuickChunkBytes / std::max<size_t>(row_bytes, 1) / 4 * 4);
        for (size_t k0 = c0; k0 < c1; k0 += chunk_rows) {
          const size_t k1 = std::min(c1, k0 + chunk_rows);
          size_t i = k0;
          for (; i + kRowsAtOnce <= k1; i += kRowsAtOnce) {
            const T* row = base + static_cast<ptrdiff_t>(i - c0) * s;
            for (size_t u = 0; u < g; ++u) {
              Pack<T, W> m = now[u];
              const T* x = row + static_cast<ptrdiff_t>(u) * pack_step;
              ask_ahead(x, u);
#pragma GCC unroll 4
              for (int q = 0; q < kRowsAtOnce; ++q) m = Op::quick(load1(x + q * s), m);
              now[u] = m;
            }
          }
          for (; i < k1; ++i) {
            const T* row = base + static_cast<ptrdiff_t>(i - c0) * s;
            for (size_t u = 0; u < g; ++u)
              now[u] = Op::quick(load1(row + static_cast<ptrdiff_t>(u) * pack_step), now[u]);
          }
          for (size_t u = 0; u < g; ++u)
            if (vx::any(undecided(now[u]))) [[unlikely]]
              for (size_t r = k0; r < k1; ++r)
                add1(acc[u], base + static_cast<ptrdiff_t>(r - c0) * s + static_cast<ptrdiff_t>(u) * pack_step);
        }
        for (size_t u = 0; u < g; ++u) acc[u] = settled(now[u], acc[u]);
        return;
      }
    }
    size_t i = c0;
    for (; i + kRowsAtOnce <= c1; i += kRowsAtOnce) {
      const T* row = base + static_cast<ptrdiff_t>(i - c0) * s;
      for (size_t u = 0; u < g; ++u) {
        StateW<Op, W> a = acc[u];
        const T* x = row + static_cast<ptrdiff_t>(u) * pack_step;
        ask_ahead(x, u);
#pragma GCC unroll 4
        for (int q = 0; q < kRowsAtOnce; ++q) add1(a, x + q * s);
        acc[u] = a;
      }
    }
    for (; i < c1; ++i) {
      const T* row = base + static_cast<ptrdiff_t>(i - c0) * s;
      for (size_t u = 0; u < g; ++u) add1(acc[u], row + static_cast<ptrdiff_t>(u) * pack_step);
    }
  };
  // Rows of lanes that are not next to each other, read in place: their copy
  // into a buffer first took more time than the op's steps.
  const bool in_place = R == 1 && src.in_place;
  if constexpr (R == 1)
    if (in_place)
      one_acc.template operator()<false>(reinterpret_cast<const T*>(src.p) + static_cast<ptrdiff_t>(r0) * src.s,
                                         src.s, src.is, r0, r1);
  const size_t chunk = src.conv ? src.chunk : r1 - r0;
  for (size_t c0 = r0; c0 < r1 && !in_place; c0 += chunk) {
    const size_t c1 = std::min(r1, c0 + chunk);
    // row i at base + (i - c0) * s
    const T* base;
    ptrdiff_t s;
    if (src.conv) {
      T* buf = static_cast<T*>(src.buf);
      for (size_t i = c0; i < c1; ++i)
        src.conv(src.p + static_cast<ptrdiff_t>(i) * src.s * static_cast<ptrdiff_t>(src.elem), src.is, b,
                 buf + (i - c0) * b);
      base = buf;
      s = static_cast<ptrdiff_t>(b);
    } else {
      base = reinterpret_cast<const T*>(src.p) + static_cast<ptrdiff_t>(c0) * src.s;
      s = src.s;
    }
    if constexpr (R == 1) {
      one_acc.template operator()<true>(base, s, 1, c0, c1);
    } else if (g * W * sizeof(T) < 4096) {
      // read memory in order, row after row
      for (size_t i = c0; i < c1; ++i) {
        const T* row = base + static_cast<ptrdiff_t>(i - c0) * s;
        StateW<Op, W>* a = acc.get() + (i % R) * g;
        for (size_t u = 0; u < g; ++u) add(a[u], row + u * W);
      }
    } else {
      // long rows: eight rows at a time, so that the eight partials of a pack
      // are updated together while the rows stream in
      const size_t r8 = c0 + (c1 - c0) / R * R;
      for (size_t i = c0; i < r8; i += R) {
        const T* row = base + static_cast<ptrdiff_t>(i - c0) * s;
        for (size_t u = 0; u < g; ++u)
#pragma GCC unroll 8
          for (int q = 0; q < R; ++q) add(acc[q * g + u], row + q * s + static_cast<ptrdiff_t>(u * W));
      }
      for (size_t i = r8; i < c1; ++i) {
        const T* row = base + static_cast<ptrdiff_t>(i - c0) * s;
        for (size_t u = 0; u < g; ++u) add(acc[(i % R) * g + u], row + static_cast<ptrdiff_t>(u * W));
      }
    }
  }
  for (size_t u = 0; u < g; ++u) {
    if constexpr (R != 1 && W > 1 && merges_packs_v<Op, W>) {
      // the partials of W lanes merged slot by slot: the operations that
      // merging each lane's own would make, on short lanes most of the work
      StateW<Op, W> parts[kParts];
      for (int q = 0; q < kParts; ++q) parts[q] = acc[q * g + u];
      const StateW<Op, W> merged = merge_parts(op, parts);
      for (int k = 0; k < W; ++k) out[u * W + k] = get_slot<Op, W>(merged, k);
      continue;
    }
    for (int k = 0; k < W; ++k) {
      if constexpr (R == 1) {
        out[u * W + k] = get_slot<Op, W>(acc[u], k);
      } else {
        State1<Op> parts[kParts];
        for (int q = 0; q < kParts; ++q) parts[q] = get_slot<Op, W>(acc[q * g + u], k);
        out[u * W + k] = merge_parts(op, parts);
      }
    }
  }
}

// Order-free ops keep one accumulator per lane, except on short rows of
// packs; everything else keeps the eight partials (which also keep
// neighbouring rows from waiting on each other's stores).
// Rows of at least this many bytes take the one accumulator a lane, four
// rows a load and a store: max along axis 0 of 1000 I32 or 500 F64 lanes side
// by side in 0.5 / 0.85 of the partials' time.  Rows of 64 bytes of I64 or
// 128 of F64 lost, a pack's steps then waiting on each other (the float step
// is several instructions long).
template <class T>
inline constexpr size_t kOneAccRowBytes = std::is_floating_point_v<V<T>> ? 256 : 128;
template <class Op, class T, int W>
[[gnu::always_inline]] inline void rows_packed(const Op& op, const State1<Op>* seeds, const RowSource& src, size_t b,
                                               size_t r0, size_t r1, State1<Op>* out) {
  if constexpr (row_parts<Op> == 1) {
    if (W == 1 || b * sizeof(T) >= kOneAccRowBytes<T>) return rows_packed_r<Op, T, W, 1>(op, seeds, src, b, r0, r1, out);
  }
  if constexpr (W > 1 || row_parts<Op> != 1) rows_packed_r<Op, T, W, kParts>(op, seeds, src, b, r0, r1, out);
}

// The vector width used for element type T: 256-bit packs where the
// processor has AVX2.  Elsewhere the scalar walks run (the bits are the same).
template <class T>
inline constexpr int kWideW = 32 / sizeof(T);

// Plain integer cells that load straight into packs, for ops that say `int_simd`.
template <class T>
inline constexpr bool int_pack_elem_v =
    std::is_same_v<T, int64_t> || std::is_same_v<T, int32_t> || std::is_same_v<T, uint64_t>;
VORNIX_OP_FLAG(int_simd)

template <class Op, class T>
inline constexpr bool packs_v = (pack_elem_v<T> || (int_pack_elem_v<T> && int_simd_v<Op>)) && Op::simd;

// Ops whose quick pass settles every block (plain integer extremes: no
// signed zeros, no missing values) fold strided lanes in place: the pass
// loads each pack cell by cell from the lane, where a gathered copy of the
// block first took longer than the pass.
template <class Op, class T>
inline constexpr bool quick_settles_all_v = [] {
  if constexpr (quick_pass_v<Op>)
    return int_pack_elem_v<T> && std::is_same_v<V<T>, T>;
  else
    return false;
}();

template <class Op, class T, int W>
[[gnu::always_inline]] inline State1<Op> block_strided_quick(const Op& op, const State1<Op>& seed, const T* p,
                                                             ptrdiff_t s, size_t b, size_t e) {
  constexpr int K = 4;
  const T* lo = p + static_cast<ptrdiff_t>(b) * s;
  const size_t n = e - b;
  Pack<T, W> q[K];
#pragma GCC unroll 8
  for (auto& a : q) a = vx::splat<T, W>(Op::quick_seed);
  size_t i = 0;
  for (; i + K * W <= n; i += K * W)
#pragma GCC unroll 8
    for (int k = 0; k < K; ++k) {
      Pack<T, W> v = across<T, W, false>(lo + static_cast<ptrdiff_t>(i + k * W) * s, 0, s, 0);
      q[k] = Op::quick(v, q[k]);
    }
#pragma GCC unroll 8
  for (int k = 1; k < K; ++k) q[0] = Op::quick(q[k], q[0]);
  T m = Op::quick_seed;
  for (int k = 0; k < W; ++k) m = Op::quick(q[0][k], m);
  for (; i < n; ++i) m = Op::quick(lo[static_cast<ptrdiff_t>(i) * s], m);
  State1<Op> st = seed;
  if (op.quick_settles(st, m)) return st;
  return block_scalar(op, seed, p, s, b, e);  // (never reached)
}

#if defined(__x86_64__) && defined(__GNUC__)
inline constexpr bool kHasAvx2Clones = true;
template <class Op, class T, bool Ask = true>
[[gnu::target("avx2"), gnu::flatten]] void lanes_packed_avx2(const Op& op, const void* seeds, size_t step, const T* p,
                                                             ptrdiff_t s, ptrdiff_t is, size_t count, size_t b,
                                                             size_t e, State1<Op>* out) {
  for (size_t c = 0; c < count; ++c)
    out[c] = block_packed<Op, T, kWideW<T>, Ask>(op, seed_at<Op>(seeds, step, c), p + static_cast<ptrdiff_t>(c) * is,
                                                 s, b, e);
}
// Plain 64-bit integer extremes with AVX-512: the quick pass alone (it
// settles every block), 64 bytes a pack, where AVX-512's 64-bit max and min
// take the place of AVX2's compare and blend (Usize's also of two flips of
// the sign bit): 1e6 Usize in 0.65 of the time.  (I32 packs gained nothing
// over AVX2's own max and min.)
template <class Op, class T>
[[gnu::target(VX_AVX512), gnu::flatten]] void lanes_quick_avx512(const Op& op, const void* seeds, size_t step,
                                                                 const T* p, ptrdiff_t s, ptrdiff_t is, size_t count,
                                                                 size_t b, size_t e, State1<Op>* out) {
  for (size_t c = 0; c < count; ++c) {
    const T* q = p + static_cast<ptrdiff_t>(c) * is;
    const T* lo = s == 1 ? q + b : q - static_cast<ptrdiff_t>(e - 1);
    State1<Op> st = seed_at<Op>(seeds, step, c);
    op.quick_settles(st, quick_fold<Op, T, 64 / sizeof(T)>(lo, e - b));
    out[c] = st;
  }
}
template <class Op, class T>
[[gnu::target("avx2"), gnu::flatten]] void lanes_strided_quick_avx2(const Op& op, const void* seeds, size_t step,
                                                                    const T* p, ptrdiff_t s, ptrdiff_t is,
                                                                    size_t count, size_t b, size_t e, State1<Op>* out) {
  for (size_t c = 0; c < count; ++c)
    out[c] = block_strided_quick<Op, T, kWideW<T>>(op, seed_at<Op>(seeds, step, c), p + static_cast<ptrdiff_t>(c) * is,
                                                   s, b, e);
}
template <class Op, class T>
[[gnu::target("avx2"), gnu::flatten]] void short_lanes_avx2(const Op& op, const void* seeds, size_t step, const T* p,
                                                            ptrdiff_t s, ptrdiff_t is, size_t count, size_t b,
                                                            size_t e, State1<Op>* out) {
  short_lanes<Op, T, kWideW<T>>(op, seeds, step, p, s, is, count, b, e, out);
}
template <class Op, class T>
[[gnu::target("avx2"), gnu::flatten]] void short_lanes_finished_avx2(const Op& op, const void* seeds, size_t step,
                                                                     const T* p, ptrdiff_t s, ptrdiff_t is,
                                                                     size_t count, size_t b, size_t e, double* out) {
  short_lanes<Op, T, kWideW<T>, true>(op, seeds, step, p, s, is, count, b, e, out);
}
template <class Op, class T>
[[gnu::target("avx2"), gnu::flatten]] void rows_packed_avx2(const Op& op, const State1<Op>* seeds,
                                                            const RowSource& src, size_t b, size_t r0, size_t r1,
                                                            State1<Op>* out) {
  rows_packed<Op, T, kWideW<T>>(op, seeds, src, b, r0, r1, out);
}
#else
inline constexpr bool kHasAvx2Clones = false;
#endif

// ---------------------------------------------------------------- the kernels of an op

// One op over one value type, as the walk reaches it.  States are passed as
// bytes (`state` of them, trivially copyable, at most kMaxState).
inline constexpr size_t kMaxState = 256;
struct Kernels {
  size_t state;     // bytes of a one-slot state
  bool order_free;  // row_parts == 1
  // Positions [b, e) of `count` lanes of stride s: lane c starts at p + c * is
  // values, its seed is at seeds + c * seed_step bytes, its state goes to
  // out + c * state bytes.
  void (*lanes)(const void* op, const void* seeds, size_t seed_step, const void* p, ptrdiff_t s, ptrdiff_t is,
                size_t count, size_t b, size_t e, void* out);
  // Rows [r0, r1) of b lanes side by side, b a multiple of rows_w (see
  // rows_packed); null: no row walk.  The packed row walk exists as an AVX2
  // clone only (rows_avx2); elsewhere lanes are walked one by one.
  void (*rows)(const void* op, const void* seeds, const RowSource& src, size_t b, size_t r0, size_t r1, void* out);
  size_t rows_w;
  bool rows_avx2;
  // a then b, into a.
  void (*merge)(const void* op, void* a, const void* b);
  // Lanes of stride 1 or -1 take packs where the processor has AVX2: a lane
  // of another stride is gathered into a buffer for them, unless
  // `strided_in_place` (quick_settles_all_v): then it is read where it lies.
  bool packed_lanes = false;
  bool strided_in_place = false;
  // As `lanes`, for lanes of at most kShortLane positions where the processor
  // has AVX2, but out receives the results of the op's own finish (doubles),
  // not the states; null: the op finishes no packs (finishes_lanes_v).
  void (*short_finished)(const void* op, const void* seeds, size_t seed_step, const void* p, ptrdiff_t s,
                         ptrdiff_t is, size_t count, size_t b, size_t e, void* out) = nullptr;
  // As `lanes`, for lanes read in place by a walk of kFarBytes and more
  // (no lines asked for ahead); null: `lanes`.
  void (*lanes_far)(const void* op, const void* seeds, size_t seed_step, const void* p, ptrdiff_t s, ptrdiff_t is,
                    size_t count, size_t b, size_t e, void* out) = nullptr;
};

// Lanes by the fastest walk their layout allows (Ask: see kFarBytes).
template <class Op, class T, bool Ask = true>
void lanes_kernel(const void* o, const void* seeds, size_t step, const void* p, ptrdiff_t s, ptrdiff_t is,
                  size_t count, size_t b, size_t e, void* out) {
  const Op& op = *static_cast<const Op*>(o);
  const T* q = static_cast<const T*>(p);
  State1<Op>* r = static_cast<State1<Op>*>(out);
#if defined(__x86_64__) && defined(__GNUC__)
  if constexpr (packs_v<Op, T>) {
    if (e - b <= kShortLane && count >= size_t(kWideW<T>) && simd::has_avx2())
      return short_lanes_avx2<Op, T>(op, seeds, step, q, s, is, count, b, e, r);
    if constexpr (quick_settles_all_v<Op, T> && sizeof(T) == 8)
      if ((s == 1 || s == -1) && simd::has_avx512())
        return lanes_quick_avx512<Op, T>(op, seeds, step, q, s, is, count, b, e, r);
    if ((s == 1 || s == -1) && simd::has_avx2())
      return lanes_packed_avx2<Op, T, Ask>(op, seeds, step, q, s, is, count, b, e, r);
    if constexpr (quick_settles_all_v<Op, T>)
      if (simd::has_avx2()) return lanes_strided_quick_avx2<Op, T>(op, seeds, step, q, s, is, count, b, e, r);
  }
#endif
  for (size_t c = 0; c < count; ++c)
    r[c] = block_scalar(op, seed_at<Op>(seeds, step, c), q + static_cast<ptrdiff_t>(c) * is, s, b, e);
}

// Rows [r0, r1) of neighbouring lanes.
template <class Op, class T>
void rows_kernel(const void* o, const void* seeds, const RowSource& src, size_t b, size_t r0, size_t r1, void* out) {
  const Op& op = *static_cast<const Op*>(o);
  const State1<Op>* sd = static_cast<const State1<Op>*>(seeds);
  State1<Op>* r = static_cast<State1<Op>*>(out);
  if constexpr (packs_v<Op, T>) {
#if defined(__x86_64__) && defined(__GNUC__)
    rows_packed_avx2<Op, T>(op, sd, src, b, r0, r1, r);
#endif
  } else {
    rows_packed<Op, T, 1>(op, sd, src, b, r0, r1, r);
  }
}

#if defined(__x86_64__) && defined(__GNUC__)
template <class Op, class T>
void short_finished_kernel(const void* o, const void* seeds, size_t step, const void* p, ptrdiff_t s, ptrdiff_t is,
                           size_t count, size_t b, size_t e, void* out) {
  short_lanes_finished_avx2<Op, T>(*static_cast<const Op*>(o), seeds, step, static_cast<const T*>(p), s, is, count,
                                   b, e, static_cast<double*>(out));
}
#endif

template <class Op>
void merge_kernel(const void* o, void* a, const void* b) {
  static_cast<const Op*>(o)->merge(*static_cast<State1<Op>*>(a), *static_cast<const State1<Op>*>(b));
}

// The kernels of Op over values of type T.  Nullable cells, rare in bulk,
// keep to the lane walk (less code to build).
template <class Op, class T>
constexpr Kernels make_kernels() {
  static_assert(std::is_trivially_copyable_v<State1<Op>> && sizeof(State1<Op>) <= kMaxState &&
                alignof(State1<Op>) <= 16);
  constexpr bool packs = packs_v<Op, T>;
  Kernels k{sizeof(State1<Op>), row_parts<Op> == 1, &lanes_kernel<Op, T>, nullptr, packs ? size_t(kWideW<T>) : 1,
            packs, &merge_kernel<Op>, packs && kHasAvx2Clones, packs && kHasAvx2Clones && quick_settles_all_v<Op, T>};
  if constexpr (!is_opt_v<T> && (!packs || kHasAvx2Clones)) k.rows = &rows_kernel<Op, T>;
  if constexpr (packs && kHasAvx2Clones && cheap_step_v<Op>) k.lanes_far = &lanes_kernel<Op, T, false>;
#if defined(__x86_64__) && defined(__GNUC__)
  if constexpr (packs && finishes_lanes_v<Op>) {
    static_assert(std::is_same_v<typename Op::Out, double>);
    k.short_finished = &short_finished_kernel<Op, T>;
  }
#endif
  return k;
}
template <class Op, class T>
inline constexpr Kernels kernels_v = make_kernels<Op, T>();

// ---------------------------------------------------------------- cells

// A cell read as a U value: a missing cell as NaN (a NaN stays NaN).
template <class U, class T>
[[gnu::always_inline]] inline U read_as(const T& x) {
  if constexpr (is_opt_v<T>) {
    const U v = static_cast<U>(cell_value(x));
    return x.has_value() ? v : std::numeric_limits<U>::quiet_NaN();
  } else {
    return static_cast<U>(x);
  }
}

template <class T, class U>
void convert_cells(const char* p, ptrdiff_t s, size_t n, void* dst) {
  const T* q = reinterpret_cast<const T*>(p);
  U* d = static_cast<U*>(dst);
#if defined(__x86_64__) && defined(__GNUC__)
  // (64-bit integers in packs: the baseline converts them one by one)
  if constexpr (std::is_same_v<U, double> &&
                (std::is_same_v<T, float> || std::is_same_v<T, int32_t> || std::is_same_v<T, int64_t>))
    if (s == 1 && simd::has_avx2()) return vx::widen_to_f64_avx2(q, n, d);
#endif
  if (s == 1)
    for (size_t i = 0; i < n; ++i) d[i] = read_as<U>(q[i]);
  else
    for (size_t i = 0; i < n; ++i) d[i] = read_as<U>(q[static_cast<ptrdiff_t>(i) * s]);
}

// The cells of an input as the walk reads them: of the kernels' value type
// (conv null), or converted to it.
struct Cells {
  size_t elem = 0;       // bytes per cell
  size_t value = 0;      // bytes per value the kernels read
  Convert conv = nullptr;
};

template <class T, class U>
constexpr Cells cells_as() {
  if constexpr (std::is_same_v<T, U>)
    return Cells{sizeof(T), sizeof(U), nullptr};
  else
    return Cells{sizeof(T), sizeof(U), &convert_cells<T, U>};
}

// ---------------------------------------------------------------- the walk of an array

// Memory order of a reduction's output, from the input without the axis:
// column-major when that view is column-major and not row-major, or when it
// is neither but its first axis is longer than 1 with unit stride.
bool reduced_col_major(const Shape& shape, const Strides& strides);

// The output of a reduction of an input (shape, strides) along `axis`: its
// shape and strides (0-d: an input of no axes), or the StrError of an axis
// out of range.
struct AxisOut {
  bool zero_d = false;
  Shape shape;
  Strides strides;
  size_t size() const { return zero_d ? 1 : shape_size(shape); }
};
AxisOut axis_out(const Shape& shape, const Strides& strides, int32_t axis);

// The lanes of an input along an axis, numbered in the memory order of the
// output: lane L = r * m + j, r over the outer positions, j along the
// innermost output axis.  Lane L's result goes to out + L * out_elem bytes
// (the output is dense in that order).
struct Grid {
  const char* in = nullptr;
  char* out = nullptr;
  size_t elem = 0, out_elem = 0;  // bytes per cell, per output element
  Shape shape;                    // the outer positions, in output memory order
  Strides strides;                // their strides in the input (cells)
  size_t n = 0;                   // lane length
  ptrdiff_t s = 0;                // stride along the lane (cells)
  size_t m = 1;                   // lanes along the innermost axis
  ptrdiff_t is = 0;               // input stride along that axis (cells)
  size_t rows = 1;                // outer positions
  size_t lanes() const { return rows * m; }
  // The first cell of lane L.
  const char* lane(size_t L) const;
};
// The grid of the lanes of an input (first cell `in`, `elem` bytes per cell)
// along `axis` with the output at `out` (laid out as axis_out gives it).
Grid axis_grid(const void* in, size_t elem, const Shape& shape, const Strides& strides, int32_t axis, void* out,
               size_t out_elem);

// How a fold starts and ends every lane.
struct Ends {
  // every lane's empty state, or those of lanes [L, L + count) from seed_of
  // (lanes of one run along the innermost axis, g.is cells apart)
  const void* seed = nullptr;
  void (*seed_of)(void* seed_ctx, size_t L, size_t count, void* states) = nullptr;
  void* seed_ctx = nullptr;
  // the results of `count` consecutive lanes from their states, into out
  // (out_elem bytes apart)
  void (*sink)(const void* ctx, char* out, const void* states, size_t count) = nullptr;
  const void* ctx = nullptr;
  // the sink is the kernels' op finishing its own states (finish_into<Op,
  // Op>), which the kernels may then do themselves (Kernels::short_finished)
  bool own_finish = false;
  // the seed of a lane is the op's centre(state, the lane's first valid
  // value) (centres_on_first_valid): Kernels::short_finished may then take
  // those values itself, given no seeds, from the values it reads
  bool first_valid_seeds = false;
};

// Folds every lane of the grid with the op `op` through its kernels.
void fold_grid(const Kernels& k, const void* op, const Cells& cells, const Grid& g, bool par, const Ends& ends);

// f(first cell, lane length, stride, output element) of one lane.
using LaneFn = void (*)(const char* p, size_t n, ptrdiff_t s, char* out);
// f(first cell, lane length, stride, count, is, out): `count` lanes, lane c
// starting `is` cells after lane c - 1, their outputs side by side from out.
using RunFn = void (*)(const char* p, size_t n, ptrdiff_t s, ptrdiff_t is, size_t count, char* out);
// Calls f for every lane, a run of lanes along the innermost axis at a time
// (a call a lane cost short lanes more than their cells did).
void scan_grid(const Grid& g, bool par, RunFn f);

// Ops that finish the states of W lanes at once, into doubles (`finishes_packs`).
VORNIX_OP_FLAG(finishes_packs)
#undef VORNIX_OP_FLAG

#if defined(__x86_64__) && defined(__GNUC__)
template <class Op>
[[gnu::target("avx2"), gnu::flatten]] void finish_packed_avx2(const Op& f, double* o, const State1<Op>* st,
                                                              size_t count) {
  constexpr int W = kWideW<double>;
  size_t c = 0;
  for (; c + W <= count; c += W) {
    StateW<Op, W> w;
    for (int k = 0; k < W; ++k) put_slot<Op, W>(w, k, st[c + k]);
    vx::store<double, W>(o + c, f.finish(w));
  }
  for (; c < count; ++c) o[c] = f.finish(st[c]);
}
#endif

template <class Fin, class Acc>
void finish_into(const void* fin, char* out, const void* states, size_t count) {
  using Out = typename Fin::Out;
  const Fin& f = *static_cast<const Fin*>(fin);
  const State1<Acc>* st = static_cast<const State1<Acc>*>(states);
  Out* o = reinterpret_cast<Out*>(out);
#if defined(__x86_64__) && defined(__GNUC__)
  if constexpr (std::is_same_v<Fin, Acc> && finishes_packs_v<Fin>)
    if (count >= size_t(kWideW<double>) && simd::has_avx2()) return finish_packed_avx2<Fin>(f, o, st, count);
#endif
  for (size_t c = 0; c < count; ++c) o[c] = f.finish(st[c]);
}

// ---------------------------------------------------------------- one reduction per element type

// A numeric input: where its cells are and their type (the position of
// their element type in NumericTypes).  Any other element type stops with
// "not implemented: Not supported dtype in match_exprs".
struct Input {
  const char* ptr = nullptr;
  Shape shape;
  Strides strides;
  size_t elem = 0;  // bytes per cell
  size_t type = 0;
};
Input numeric_input(const ArrOk& arr);

template <class List>
inline constexpr size_t list_size_v = 0;
template <class... Ts>
inline constexpr size_t list_size_v<TypeList<Ts...>> = sizeof...(Ts);
template <class T, class List>
inline constexpr size_t type_pos = 0;
template <class T, class H, class... Ts>
inline constexpr size_t type_pos<T, TypeList<H, Ts...>> =
    std::is_same_v<T, H> ? 0 : 1 + type_pos<T, TypeList<Ts...>>;

// The output of a reduction, allocated in the layout axis_out gives, and
// where its elements start.  (Defined once, in reduce_frame.cpp, for every
// numeric type.)
using Alloc = ArrOk (*)(const AxisOut& ao, char** data);
template <class Out>
ArrOk alloc_out(const AxisOut& ao, char** data);

// One reduction of one element type: the kernels of its accumulator op, the
// op and its empty state, how the cells are read, and the op that finishes
// a lane (over the cells' type, reading the accumulator's state).
struct Fold {
  const Kernels* k;
  const void* acc;
  const void* seed;
  Cells cells;
  void (*sink)(const void* fin, char* out, const void* states, size_t count);
  const void* fin;
  Alloc alloc;
  size_t out_elem;
  bool own_finish;  // Fin is Acc (Ends::own_finish)
};

template <class Op>
inline constexpr Op op_v{};
template <class Op>
inline constexpr State1<Op> seed_v = Op{}.seed();

// Cells of T read as U values, folded by Acc (an op over U) and finished by
// Fin (an op over T).
template <class U, class Acc, class Fin, class T>
constexpr Fold fold_of() {
  using Out = typename Fin::Out;
  return Fold{&kernels_v<Acc, U>,          &op_v<Acc>, &seed_v<Acc>, cells_as<T, U>(), &finish_into<Fin, Acc>,
              &op_v<Fin>,                  &alloc_out<Out>, sizeof(Out), std::is_same_v<Fin, Acc>};
}

// The folds of a reduction for every numeric type: Pick::fold<T>() is T's.
template <class Pick, class... Ts>
constexpr std::array<Fold, sizeof...(Ts)> folds_for(TypeList<Ts...>) {
  return {Pick::template fold<Ts>()...};
}
template <class Pick>
inline constexpr std::array<Fold, list_size_v<NumericTypes>> fold_table = folds_for<Pick>(NumericTypes{});

// Folds every lane of `in` along `axis` into `out` (lane L at
// out + L * f.out_elem, as axis_out lays it out).
void fold_into(const Input& in, int32_t axis, bool par, const Fold& f, char* out);

// Reduces every lane of `in` along `axis` with the fold of its element
// type.  A 0-d input is one lane of length 1 whatever the axis; otherwise
// the axis is normalised (negative counts from the end) and an axis out of
// range is a StrError.
ArrOk reduce_input(const Input& in, int32_t axis, bool par, const Fold& f);
inline ArrOk reduce_with(const ArrOk& arr, int32_t axis, bool par, std::span<const Fold> table) {
  const Input in = numeric_input(arr);
  return reduce_input(in, axis, par, table[in.type]);
}

// Lanes reduced by a plain function of the lane (ops that stop early, such
// as the first valid value), lane by lane.
struct Scan {
  RunFn f;
  Alloc alloc;
  size_t out_elem;
};
template <class Out, class T, Out (*F)(Lane<const T>)>
void scan_run(const char* p, size_t n, ptrdiff_t s, ptrdiff_t is, size_t count, char* out) {
  const T* q = reinterpret_cast<const T*>(p);
  Out* o = reinterpret_cast<Out*>(out);
  for (size_t c = 0; c < count; ++c) o[c] = F(Lane<const T>(q + static_cast<ptrdiff_t>(c) * is, n, s));
}
template <class Out, class T, Out (*F)(Lane<const T>)>
constexpr Scan scan_of() {
  return Scan{&scan_run<Out, T, F>, &alloc_out<Out>, sizeof(Out)};
}
template <class Pick, class... Ts>
constexpr std::array<Scan, sizeof...(Ts)> scans_for(TypeList<Ts...>) {
  return {Pick::template scan<Ts>()...};
}
template <class Pick>
inline constexpr std::array<Scan, list_size_v<NumericTypes>> scan_table = scans_for<Pick>(NumericTypes{});
ArrOk scan_input(const Input& in, int32_t axis, bool par, const Scan& f);


// ---------------------------------------------------------------- two inputs

// A reduction of lane pairs (covariance, correlation): two inputs of F32,
// F64, I32 or I64 cells, broadcast to one shape; every pair of lanes along
// the axis gives one F64 value, and the output (row-major) has the common
// shape without the axis.  The op supplies its arithmetic over blocks of a
// lane pair read as doubles:
//
//   struct State;      the accumulator of a lane pair (State{}: empty)
//   struct Scratch;    working memory of a unit of work
//   void block(const PairTile& t, State* states, Scratch&) const;
//                      a block of t.ng lane pairs joined into their states
//   double finish(const State&, const PairLane& lane, Scratch&) const;
//                      the value of a lane pair (it may read the pair again)
//
// or, for a statistic of the whole lane pair (ranks), instead of the three:
//
//   double lane(const PairLane& lane, Scratch&) const;
//   static constexpr size_t cost;      work per position, in passes of a sum
//
// The frame owns the rest: the broadcast, reading cells, the order and the
// walks.  A lane pair is cut into blocks of kPairBlock positions, which join
// its state in lane order; inside a block position i belongs to partial
// i mod kParts, whose positions the tile holds together.  A lane pair is
// walked alone, or with up to kPairRow neighbouring lanes read a row at a
// time when their lanes are strided but neighbouring lanes of an input sit
// next to each other; with `par` groups of lanes go to the pool.  Either walk
// gives a block the same values in the same place of its partial, so the
// layout and `par` never change a bit.  Unlike the folds above, the walk
// (reduce_pairs) is a template over the op, compiled with it: a lone lane's
// blocks are short, and a call per block through pointers showed.
using PairTypes = TypeList<float, double, int32_t, int64_t>;
inline constexpr size_t kPairBlock = 256;  // a multiple of kParts
inline constexpr size_t kPairRow = 64;

// Rows of each partial in a block of nr positions of several lanes: partial k
// holds positions k, k + kParts, ... one after another.
constexpr size_t residue_rows(size_t nr) { return (nr + kParts - 1) / kParts; }
constexpr size_t residue_row(size_t r, size_t nr) { return (r % kParts) * residue_rows(nr) + r / kParts; }

// A block of nr positions of ng lane pairs as doubles (a missing value is
// NaN).  One lane: position r at x[r].  Several: position r of lane g at
// x[residue_row(r, nr) * ng + g].
struct PairTile {
  const double* x = nullptr;
  const double* y = nullptr;
  size_t nr = 0;
  size_t ng = 1;
};

// The lane of one input: its first cell, stride (cells) and element type
// (its position in PairTypes).
struct PairCells {
  const char* p = nullptr;
  ptrdiff_t s = 0;
  size_t type = 0;
};

// Calls f(first cell as a T*) with the lane's element type.
template <class F>
decltype(auto) with_pair_cells(const PairCells& c, F&& f) {
  switch (c.type) {
    case 0: return f(reinterpret_cast<const float*>(c.p));
    case 1: return f(reinterpret_cast<const double*>(c.p));
    case 2: return f(reinterpret_cast<const int32_t*>(c.p));
    default: return f(reinterpret_cast<const int64_t*>(c.p));
  }
}

// A lane pair of n positions.
struct PairLane {
  PairCells a, b;
  size_t n = 0;
  // Positions [i0, i0 + nr) as one lane's tile, converted into bx and by (of
  // nr values at least) unless read in place.
  PairTile block(size_t i0, size_t nr, double* bx, double* by) const;
  // f(tile) for every block, in lane order.
  template <class F>
  void for_blocks(double* bx, double* by, F&& f) const {
    for (size_t i0 = 0; i0 < n; i0 += kPairBlock) f(block(i0, std::min(kPairBlock, n - i0), bx, by));
  }
};

// Where a tile is read from: nr positions from position i0 of ng lanes of
// one input, lane g starting g * gs cells after the first, positions ls
// cells apart.
struct TileAt {
  const char* base;
  ptrdiff_t ls, gs;
  size_t i0, nr, ng;
};
// The tile of cells of each type in PairTypes (laid out as PairTile says) in
// dst, or in place: a lone contiguous F64 lane.
using TileLoad = const double* (*)(const TileAt& at, double* dst);
extern const TileLoad kTileLoads[4];

// One input of a pair reduction, broadcast to the common shape.
struct PairInput {
  const char* ptr = nullptr;
  Shape shape;
  Strides strides;
  size_t elem = 0;  // bytes per cell
  size_t type = 0;  // position in PairTypes
};

// The walk of a pair reduction (set up in reduce_frame.cpp): units of work,
// each a lane pair alone or a group of up to kPairRow neighbouring lanes.
struct PairWalk {
  NdArray<double> out;  // row-major, or column-major as the operands lean
  double* o = nullptr;  // its first element
  bool out_c = true;    // row-major: position r of the plan's outer axes at r * plan.m
  Strides os;           // else the output's strides in the input's axes (0 along the lanes)
  ptrdiff_t og = 1;     // the output's stride between neighbouring lanes of a group
  PairInput a, b;
  LanePlan plan;
  size_t n = 0;         // lane length
  size_t per = 1;       // lanes per unit
  size_t groups = 1;    // units per position of the other axes
  size_t units = 0;     // 0: nothing to walk (the output is already set)
  ptrdiff_t la = 0, lb = 0;  // strides along the lanes (cells)
  ptrdiff_t ra = 0, rb = 0;  // strides between neighbouring lanes of a group (cells)

  // Unit u: its first lane pair, its lanes and where their outputs start.
  struct Unit {
    PairLane first;
    size_t ng;
    double* out;
  };
  Unit unit(size_t u) const {
    const size_t r = u / groups, j0 = (u % groups) * per;
    const ptrdiff_t ea = static_cast<ptrdiff_t>(a.elem), eb = static_cast<ptrdiff_t>(b.elem);
    Unit t;
    t.first.a = PairCells{a.ptr + (plan.offset(r, a.strides) + static_cast<ptrdiff_t>(j0) * ra) * ea, la, a.type};
    t.first.b = PairCells{b.ptr + (plan.offset(r, b.strides) + static_cast<ptrdiff_t>(j0) * rb) * eb, lb, b.type};
    t.first.n = n;
    t.ng = std::min(per, plan.m - j0);
    t.out = o + (out_c ? static_cast<ptrdiff_t>(r * plan.m) : plan.offset(r, os)) + static_cast<ptrdiff_t>(j0) * og;
    return t;
  }
  // Lane g of a unit.
  PairLane lane(const Unit& t, size_t g) const {
    PairLane l = t.first;
    l.a.p += static_cast<ptrdiff_t>(g) * ra * static_cast<ptrdiff_t>(a.elem);
    l.b.p += static_cast<ptrdiff_t>(g) * rb * static_cast<ptrdiff_t>(b.elem);
    return l;
  }
  // Positions [i0, i0 + nr) of a unit's lanes as a tile, in bx and by (of
  // kPairBlock * kPairRow values) unless read in place.
  PairTile tile(const Unit& t, size_t i0, size_t nr, double* bx, double* by) const {
    PairTile tl;
    tl.x = kTileLoads[a.type](TileAt{t.first.a.p, la, ra, i0, nr, t.ng}, bx);
    tl.y = kTileLoads[b.type](TileAt{t.first.b.p, lb, rb, i0, nr, t.ng}, by);
    tl.nr = nr;
    tl.ng = t.ng;
    return tl;
  }
};
// `whole`: every lane pair alone (statistics of the whole lane).
PairWalk pair_walk(const ArrOk& a, const ArrOk& b, int32_t axis, bool whole);

template <class Op>
inline constexpr bool whole_lane_v = requires(const Op& op, const PairLane& l, typename Op::Scratch& s) {
  op.lane(l, s);
};

// Reduces every lane pair of a and b (broadcast together) along `axis` by
// the pair op `op`.
template <class Op>
NdArray<double> reduce_pairs(const ArrOk& a, const ArrOk& b, int32_t axis, bool par, const Op& op) {
  constexpr bool whole = whole_lane_v<Op>;
  PairWalk w = pair_walk(a, b, axis, whole);
  auto body = [&](size_t u0, size_t u1) {
    typename Op::Scratch sc;
    if constexpr (whole) {
      for (size_t u = u0; u < u1; ++u) {
        const PairWalk::Unit t = w.unit(u);
        *t.out = op.lane(t.first, sc);
      }
    } else {
      using State = typename Op::State;
      std::unique_ptr<double[]> bx(new double[kPairBlock * w.per]), by(new double[kPairBlock * w.per]);
      State states[kPairRow];
      for (size_t u = u0; u < u1; ++u) {
        const PairWalk::Unit t = w.unit(u);
        std::fill_n(states, t.ng, State{});
        for (size_t i0 = 0; i0 < w.n; i0 += kPairBlock)
          op.block(w.tile(t, i0, std::min(kPairBlock, w.n - i0), bx.get(), by.get()), states, sc);
        for (size_t g = 0; g < t.ng; ++g) t.out[static_cast<ptrdiff_t>(g) * w.og] = op.finish(states[g], w.lane(t, g), sc);
      }
    }
  };
  if (par && w.units > 1) {
    size_t cost = 1;
    if constexpr (whole) cost = Op::cost;
    pool::parallel_for(w.units, body, lanes_per_unit(w.n * w.per * cost, size_t{1} << 15));
  } else if (w.units > 0) {
    body(0, w.units);
  }
  return std::move(w.out);
}

}  // namespace vornix::reduce
