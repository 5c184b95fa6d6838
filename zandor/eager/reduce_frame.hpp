// The frame of every axis reduction: one value per lane along an axis.
//
// A reduction supplies only its arithmetic, an accumulator op:
//
//   using Out;                                 the result element
//   template <int W> struct State;             W independent accumulators (W = 1: one),
//                                              with `auto fields()` tying its members
//   State<1> seed(Lane<const T>) const;        the empty accumulator of a lane
//   template <int W> void add(State<W>&, Pack<V, W> v, Mask<V, W> ok) const
//                                              one element (v its value, ok whether it
//                                              counts: missing values never do)
//   void merge(State<1>& a, const State<1>& b) const     a then b, in lane order
//   Out finish(const State<1>&) const;
//   static constexpr bool simd;                whether F64 / F32 lanes may use packs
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
//     C-order data) are walked row by row, a pack holding neighbouring lanes;
//   - any other lane is walked element by element;
//   - with `par`, lanes, groups of lanes and ranges of blocks of one lane go
//     to the worker pool; block results are merged by the same tree.
// A two-pass op (`two_pass`) gives `first` (an op) and builds the seed of the
// second pass from each lane's first-pass state (`second_seed`).
#pragma once

#include <algorithm>
#include <array>
#include <bit>
#include <memory>
#include <tuple>
#include <utility>
#include <vector>

#include "zandor/base/apply.hpp"
#include "zandor/base/cpu.hpp"
#include "zandor/base/ndarray.hpp"
#include "zandor/base/pack.hpp"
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
template <class Op>
inline State1<Op> merge_parts(const Op& op, State1<Op> (&p)[kParts]) {
  op.merge(p[0], p[4]);
  op.merge(p[2], p[6]);
  op.merge(p[1], p[5]);
  op.merge(p[3], p[7]);
  op.merge(p[0], p[2]);
  op.merge(p[1], p[3]);
  op.merge(p[0], p[1]);
  return p[0];
}

// Block results merged in the fixed tree: the first 2^k blocks (2^k the
// largest power of two below m) on the left, the rest on the right.
template <class Op>
State1<Op> merge_tree(const Op& op, const State1<Op>* b, size_t m) {
  if (m == 1) return b[0];
  const size_t h = std::bit_floor(m - 1);
  State1<Op> left = merge_tree(op, b, h);
  op.merge(left, merge_tree(op, b + h, m - h));
  return left;
}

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
template <class Op, class T, int W>
[[gnu::always_inline]] inline State1<Op> block_packed(const Op& op, const State1<Op>& seed, const T* p, ptrdiff_t s,
                                                      size_t b, size_t e) {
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
  auto at = [&](size_t i) {
    if (s == 1) return vx::load<T, W>(p + i);
    // lane order runs down through memory: load upward, then reverse
    const Pack<T, W> r = vx::load<T, W>(p - static_cast<ptrdiff_t>(i + W - 1));
    Pack<T, W> v;
#pragma GCC unroll 16
    for (int k = 0; k < W; ++k) v[k] = r[W - 1 - k];
    return v;
  };
  const size_t step = U * kParts;
  const size_t m = b + (e - b) / step * step;
  for (size_t i = b; i < m; i += step) {
#pragma GCC unroll 4
    for (int h = 0; h < U; ++h)
#pragma GCC unroll 8
      for (int q = 0; q < Q; ++q) {
        const Pack<T, W> v = at(i + static_cast<size_t>(h * kParts + q * W));
        op.add(acc[h][q], v, vx::not_nan(v));
      }
  }
  State1<Op> parts[kParts];
  for (int q = 0; q < Q; ++q)
    for (int k = 0; k < W; ++k) {
      parts[q * W + k] = get_slot<Op, W>(acc[0][q], k);
      for (int h = 1; h < U; ++h) op.merge(parts[q * W + k], get_slot<Op, W>(acc[h][q], k));
    }
  add_positions(op, parts, p, s, m, e);
  return merge_parts(op, parts);
}

// Rows [r0, r1) of b lanes that sit next to each other (lane j starts at
// p + j, rows are s apart), each lane with its own seed; out[j] receives the
// result of lane j over those rows.  W lanes share a pack; row i adds to
// partial i mod 8 of every lane (r0 is a multiple of 8).
template <class Op, class T, int W, int R>
[[gnu::always_inline]] inline void rows_packed_r(const Op& op, const State1<Op>* seeds, const T* p, size_t g,
                                                 ptrdiff_t s, size_t r0, size_t r1, State1<Op>* out) {
  std::unique_ptr<StateW<Op, W>[]> acc(new StateW<Op, W>[R * g]);
  for (int q = 0; q < R; ++q)
    for (size_t u = 0; u < g; ++u)
      for (int k = 0; k < W; ++k) put_slot<Op, W>(acc[q * g + u], k, seeds[u * W + k]);
  auto add = [&](StateW<Op, W>& a, const T* x) {
    if constexpr (W == 1) {
      op.add(a, cell_value(*x), cell_ok(*x));
    } else {
      const Pack<T, W> v = vx::load<T, W>(x);
      op.add(a, v, vx::not_nan(v));
    }
  };
  if (R == 1 || g * W * sizeof(T) < 4096) {
    // read memory in order, row after row
    for (size_t i = r0; i < r1; ++i) {
      const T* row = p + static_cast<ptrdiff_t>(i) * s;
      StateW<Op, W>* a = acc.get() + (i % R) * g;
      for (size_t u = 0; u < g; ++u) add(a[u], row + u * W);
    }
  } else {
    // long rows: eight rows at a time, so that the eight partials of a pack
    // are updated together while the rows stream in
    const size_t r8 = r0 + (r1 - r0) / R * R;
    for (size_t i = r0; i < r8; i += R) {
      const T* row = p + static_cast<ptrdiff_t>(i) * s;
      for (size_t u = 0; u < g; ++u)
#pragma GCC unroll 8
        for (int q = 0; q < R; ++q) add(acc[q * g + u], row + q * s + static_cast<ptrdiff_t>(u * W));
    }
    for (size_t i = r8; i < r1; ++i) {
      const T* row = p + static_cast<ptrdiff_t>(i) * s;
      for (size_t u = 0; u < g; ++u) add(acc[(i % R) * g + u], row + static_cast<ptrdiff_t>(u * W));
    }
  }
  for (size_t u = 0; u < g; ++u)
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

// Long rows of an order-free op go with one accumulator per lane; everything
// else keeps the eight partials (which also keep neighbouring rows from
// waiting on each other's stores).
template <class Op, class T, int W>
[[gnu::always_inline]] inline void rows_packed(const Op& op, const State1<Op>* seeds, const T* p, size_t b,
                                               ptrdiff_t s, size_t r0, size_t r1, State1<Op>* out) {
  const size_t g = b / W;  // whole packs; the rest of the lanes go one by one
  if (g > 0) {
    if constexpr (row_parts<Op> == 1)
      if (g * W * sizeof(T) >= 4096) return rows_packed_r<Op, T, W, 1>(op, seeds, p, g, s, r0, r1, out);
    rows_packed_r<Op, T, W, kParts>(op, seeds, p, g, s, r0, r1, out);
  }
  for (size_t j = g * W; j < b; ++j) out[j] = block_scalar(op, seeds[j], p + j, s, r0, r1);
}

// The vector width used for element type T: 256-bit packs where the
// processor has AVX2.  Elsewhere the scalar walks run (the bits are the same).
template <class T>
inline constexpr int kWideW = 32 / sizeof(T);

#if defined(__x86_64__) && defined(__GNUC__)
template <class Op, class T>
[[gnu::target("avx2"), gnu::flatten]] State1<Op> block_packed_avx2(const Op& op, const State1<Op>& seed, const T* p,
                                                                   ptrdiff_t s, size_t b, size_t e) {
  return block_packed<Op, T, kWideW<T>>(op, seed, p, s, b, e);
}
template <class Op, class T>
[[gnu::target("avx2"), gnu::flatten]] void rows_packed_avx2(const Op& op, const State1<Op>* seeds, const T* p,
                                                            size_t b, ptrdiff_t s, size_t r0, size_t r1,
                                                            State1<Op>* out) {
  rows_packed<Op, T, kWideW<T>>(op, seeds, p, b, s, r0, r1, out);
}
#endif

template <class Op, class T>
inline constexpr bool packs_v = pack_elem_v<T> && Op::simd;

// One block of one lane, by the fastest walk its layout allows.
template <class Op, class T>
State1<Op> lane_block(const Op& op, const State1<Op>& seed, const T* p, ptrdiff_t s, size_t b, size_t e) {
  if constexpr (packs_v<Op, T>) {
    if (s == 1 || s == -1) {
#if defined(__x86_64__) && defined(__GNUC__)
      if (simd::has_avx2()) return block_packed_avx2(op, seed, p, s, b, e);
#endif
    }
  }
  return block_scalar(op, seed, p, s, b, e);
}

// Rows [r0, r1) of neighbouring lanes.
template <class Op, class T>
void rows_block(const Op& op, const State1<Op>* seeds, const T* p, size_t b, ptrdiff_t s, size_t r0, size_t r1,
                State1<Op>* out) {
#if defined(__x86_64__) && defined(__GNUC__)
  if constexpr (packs_v<Op, T>)
    if (simd::has_avx2()) return rows_packed_avx2(op, seeds, p, b, s, r0, r1, out);
#endif
  rows_packed<Op, T, 1>(op, seeds, p, b, s, r0, r1, out);
}

// ---------------------------------------------------------------- the walk of an array

// Memory order of a reduction's output, from the input without the axis:
// column-major when that view is column-major and not row-major, or when it
// is neither but its first axis is longer than 1 with unit stride.
template <class T>
bool reduced_col_major(const NdView<T>& outer) {
  if (outer.ndim() < 2) return false;
  const bool c = outer.is_c_contiguous(), f = outer.is_f_contiguous();
  if (f && !c) return true;
  if (!c && !f && outer.shape[0] > 1 && outer.strides[0] == 1) return true;
  return false;
}

// The lanes of an input along an axis, numbered in the memory order of the
// output: lane L = r * m + j, r over the outer positions, j along the
// innermost output axis.
template <class T, class Out>
struct LaneGrid {
  NdView<const T> in;   // without the reduced axis, axes in output memory order
  NdView<Out> out;      // the output, same axis order
  size_t n = 0;         // lane length
  ptrdiff_t s = 0;      // stride along the lane
  size_t m = 1;         // lanes along the innermost axis
  ptrdiff_t is = 0, os = 0;
  size_t rows = 1;      // outer positions
  size_t lanes() const { return rows * m; }

  // Offsets of the first lane of outer position r.
  void offsets(size_t r, ptrdiff_t& io, ptrdiff_t& oo) const {
    io = oo = 0;
    for (size_t k = in.ndim() - 1; k-- > 0;) {
      const size_t idx = r % in.shape[k];
      r /= in.shape[k];
      io += static_cast<ptrdiff_t>(idx) * in.strides[k];
      oo += static_cast<ptrdiff_t>(idx) * out.strides[k];
    }
  }
};

// Visits lanes [L0, L1) of a grid: f(L, const T* lane_start, Out* out).
template <class T, class Out, class F>
void for_lanes(const LaneGrid<T, Out>& g, size_t L0, size_t L1, F&& f) {
  size_t r = L0 / g.m, j = L0 % g.m;
  ptrdiff_t io, oo;
  g.offsets(r, io, oo);
  for (size_t L = L0; L < L1; ++L) {
    f(L, g.in.ptr + io + static_cast<ptrdiff_t>(j) * g.is, g.out.ptr + oo + static_cast<ptrdiff_t>(j) * g.os);
    if (++j == g.m && L + 1 < L1) {
      j = 0;
      g.offsets(++r, io, oo);
    }
  }
}

// Folds every lane of the grid with `op`: seed(L, lane) gives lane L's empty
// state and sink(L, out, state) receives its final state.
template <class Op, class T, class Out, class Seed, class Sink>
void fold_grid(const Op& op, const LaneGrid<T, Out>& g, bool par, Seed&& seed, Sink&& sink) {
  using S1 = State1<Op>;
  const size_t lanes = g.lanes();
  if (lanes == 0) return;
  const size_t n = g.n;
  const size_t nb = std::max<size_t>(1, (n + kBlock - 1) / kBlock);
  // Neighbouring strided lanes are walked row by row.
  // (nullable cells, rare in bulk, keep to the lane walk: less code to build)
  const bool rowwise = !is_opt_v<T> && g.is == 1 && g.s != 1 && g.s != -1 && n > 1 && g.m > 1;
  // Lanes per group of the row walk: the eight partials of a group stay in cache.
  // (eight partials: 256 KiB of state; one accumulator: 16 KiB, in L1)
  const size_t budget = row_parts<Op> == 1 ? (16 << 10) / sizeof(S1) : (256 << 10) / (kParts * sizeof(S1));
  const size_t group = rowwise ? std::clamp<size_t>(budget / 8 * 8, 8, 4096) : 1;

  // Work units: a range of lanes (within one outer position for the row
  // walk) times a range of blocks.
  const size_t threads = par ? pool::num_threads() : 1;
  size_t lane_chunk;  // lanes per unit
  if (rowwise) {
    lane_chunk = group;
    if (par) {
      // whole cache lines of output, and rows of at least 4 KiB each (shorter
      // stretches of a row defeat the prefetcher): long lanes are shared by
      // ranges of blocks instead
      const size_t want = (g.m * g.rows + 4 * threads - 1) / (4 * threads);
      const size_t least = std::max<size_t>(8, 4096 / sizeof(T));
      lane_chunk = std::min(group, std::max((want + 7) / 8 * 8, least));
    }
  } else {
    // enough elements per unit to be worth a task
    lane_chunk = std::max<size_t>(1, (size_t(1) << 15) / std::max<size_t>(n, 1));
    if (!par) lane_chunk = lanes;
  }
  const size_t chunks_per_row = rowwise ? (g.m + lane_chunk - 1) / lane_chunk : 0;
  const size_t lane_units = rowwise ? g.rows * chunks_per_row : (lanes + lane_chunk - 1) / lane_chunk;
  size_t block_chunks = 1;
  if (par && nb > 1 && lane_units < 4 * threads) block_chunks = std::min(nb, (4 * threads + lane_units - 1) / lane_units);
  const bool split = nb > 1;

  // Block results of lanes cut into several blocks, merged afterwards.
  std::vector<S1> blocks(split ? lanes * nb : 0);
  std::vector<S1> seeds_all;
  if (split) seeds_all.resize(lanes);

  auto unit = [&](size_t u) {
    const size_t lu = u / block_chunks, c = u % block_chunks;
    const size_t k0 = c * nb / block_chunks, k1 = (c + 1) * nb / block_chunks;
    size_t L0, L1;
    if (rowwise) {
      const size_t r = lu / chunks_per_row, j0 = (lu % chunks_per_row) * lane_chunk;
      L0 = r * g.m + j0;
      L1 = L0 + std::min(lane_chunk, g.m - j0);
    } else {
      L0 = lu * lane_chunk;
      L1 = std::min(lanes, L0 + lane_chunk);
    }
    if constexpr (!is_opt_v<T>) if (rowwise) {
      const size_t b = L1 - L0;
      ptrdiff_t io, oo;
      g.offsets(L0 / g.m, io, oo);
      const size_t j0 = L0 % g.m;
      const T* p = g.in.ptr + io + static_cast<ptrdiff_t>(j0);
      Out* po = g.out.ptr + oo + static_cast<ptrdiff_t>(j0) * g.os;
      std::vector<S1> seeds(b), res(b);
      for (size_t j = 0; j < b; ++j) seeds[j] = seed(L0 + j, Lane<const T>(p + j, n, g.s));
      for (size_t k = k0; k < k1; ++k) {
        const size_t r0 = k * kBlock, r1 = std::min(n, r0 + kBlock);
        rows_block(op, seeds.data(), p, b, g.s, r0, r1, res.data());
        if (!split) {
          for (size_t j = 0; j < b; ++j) sink(L0 + j, po + static_cast<ptrdiff_t>(j) * g.os, res[j]);
        } else {
          for (size_t j = 0; j < b; ++j) blocks[(L0 + j) * nb + k] = res[j];
        }
      }
      if (split && k0 == 0)
        for (size_t j = 0; j < b; ++j) seeds_all[L0 + j] = seeds[j];
      return;
    }
    for_lanes(g, L0, L1, [&](size_t L, const T* p, Out* po) {
      const S1 sd = seed(L, Lane<const T>(p, n, g.s));
      if (!split) {
        sink(L, po, lane_block(op, sd, p, g.s, 0, n));
        return;
      }
      if (k0 == 0) seeds_all[L] = sd;
      for (size_t k = k0; k < k1; ++k)
        blocks[L * nb + k] = lane_block(op, sd, p, g.s, k * kBlock, std::min(n, (k + 1) * kBlock));
    });
  };
  const size_t units = lane_units * block_chunks;
  for_each_lane_index(units, par && units > 1, unit);
  if (!split) return;
  // Merge the block results of every lane by the fixed tree.
  const size_t per = std::max<size_t>(1, 4096 / nb);
  const size_t tasks = (lanes + per - 1) / per;
  for_each_lane_index(tasks, par && tasks > 1, [&](size_t t) {
    const size_t L0 = t * per, L1 = std::min(lanes, L0 + per);
    for_lanes(g, L0, L1, [&](size_t L, const T*, Out* po) { sink(L, po, merge_tree(op, &blocks[L * nb], nb)); });
  });
}

// Reduces every lane of `in` along `axis` with the accumulator op.  A 0-d
// input is one lane of length 1 whatever the axis; otherwise the axis is
// normalised (negative counts from the end) and an axis out of range is a
// StrError.
template <class Op, class T>
NdArray<typename Op::Out> reduce_axis(const NdView<const T>& in, int32_t axis, bool par, const Op& op) {
  using Out = typename Op::Out;
  LaneGrid<T, Out> g;
  NdArray<Out> out;
  if (in.ndim() == 0) {
    out = NdArray<Out>::scalar(Out{});
    g.in = NdView<const T>(in.ptr, Shape{1}, Strides{0});
    g.out = NdView<Out>(out.data(), Shape{1}, Strides{0});
    g.n = 1;
    g.s = 1;
  } else {
    const size_t a = norm_axis(axis, in.ndim());
    NdView<const T> outer = in;
    outer.shape.erase(a);
    outer.strides.erase(a);
    const bool col = reduced_col_major(outer);
    out = NdArray<Out>::with_layout(outer.shape, col ? f_strides(outer.shape) : c_strides(outer.shape), 0);
    if (out.size() == 0) return out;
    g.n = in.shape[a];
    g.s = in.strides[a];
    g.in = col ? outer.reversed_axes() : outer;
    g.out = col ? out.view.reversed_axes() : out.view;
    if (g.in.ndim() == 0) {
      g.in = NdView<const T>(in.ptr, Shape{1}, Strides{0});
      g.out = NdView<Out>(out.data(), Shape{1}, Strides{0});
    }
  }
  const size_t d = g.in.ndim();
  g.m = g.in.shape[d - 1];
  g.is = g.in.strides[d - 1];
  g.os = g.out.strides[d - 1];
  g.rows = g.in.size() / std::max<size_t>(g.m, 1);
  if (g.m == 0) return out;

  auto write = [&](size_t, Out* po, const auto& st) { *po = op.finish(st); };
  if constexpr (requires { Op::two_pass; }) {
    using First = typename Op::First;
    const First& first = op.first;
    std::vector<State1<First>> firsts(g.lanes());
    LaneGrid<T, State1<First>> g0;  // the first pass writes no output
    g0.in = g.in, g0.n = g.n, g0.s = g.s, g0.m = g.m, g0.is = g.is, g0.rows = g.rows;
    g0.out = NdView<State1<First>>(firsts.data(), g.in.shape, c_strides(g.in.shape));
    g0.os = 1;
    fold_grid(first, g0, par, [&](size_t, Lane<const T> l) { return first.seed(l); },
              [&](size_t L, State1<First>*, const State1<First>& st) { firsts[L] = st; });
    fold_grid(op, g, par, [&](size_t L, Lane<const T>) { return op.second_seed(firsts[L]); }, write);
  } else {
    fold_grid(op, g, par, [&](size_t, Lane<const T> l) { return op.seed(l); }, write);
  }
  return out;
}

// Lanes reduced by a plain function of the lane (ops that stop early, such
// as the first valid value): f(Lane<const T>) -> Out, lane by lane.
template <class Out, class T, class F>
NdArray<Out> scan_axis(const NdView<const T>& in, int32_t axis, bool par, F&& f) {
  if (in.ndim() == 0) return NdArray<Out>::scalar(f(Lane<const T>(in.ptr, 1, 1)));
  const size_t a = norm_axis(axis, in.ndim());
  NdView<const T> outer = in;
  outer.shape.erase(a);
  outer.strides.erase(a);
  const bool col = reduced_col_major(outer);
  NdArray<Out> out = NdArray<Out>::with_layout(outer.shape, col ? f_strides(outer.shape) : c_strides(outer.shape), 0);
  if (out.size() == 0) return out;
  const size_t n = in.shape[a];
  const ptrdiff_t s = in.strides[a];
  NdView<const T> iv = col ? outer.reversed_axes() : outer;
  NdView<Out> ov = col ? out.view.reversed_axes() : out.view;
  const size_t lanes = iv.size();
  const size_t per = std::max<size_t>(1, 4096 / std::max<size_t>(n, 1));
  const size_t tasks = (lanes + per - 1) / per;
  for_each_lane_index(tasks, par && tasks > 1, [&](size_t t) {
    for (size_t L = t * per, e = std::min(lanes, L + per); L < e; ++L) {
      ptrdiff_t io = 0, oo = 0;
      size_t r = L;
      for (size_t k = iv.ndim(); k-- > 0;) {
        const size_t idx = r % iv.shape[k];
        r /= iv.shape[k];
        io += static_cast<ptrdiff_t>(idx) * iv.strides[k];
        oo += static_cast<ptrdiff_t>(idx) * ov.strides[k];
      }
      ov.ptr[oo] = f(Lane<const T>(iv.ptr + io, n, s));
    }
  });
  return out;
}

}  // namespace vornix::reduce
