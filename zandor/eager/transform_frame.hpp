// The frame of every lane transform: a lane in, a lane of the same length out.
//
// A transform supplies only its per-element arithmetic, in one of two forms.
//
// A scan carries a state along the lane (running sums and products):
//
//   using Out;                                   the output element
//   template <int W> struct State;               W independent states (W = 1: one)
//   template <int W> void init(State<W>&) const; the state at the start of a lane
//   template <int W> Pack<V, W> step(State<W>&, Pack<V, W> x, Mask<V, W> ok) const;
//                                                one element (ok: it counts; missing
//                                                ones never do) and the value written
//                                                where it counts
//
// A lag transform reads an element and its partner `lag` positions earlier
// (later for a negative lag) and nothing else (differences, ratios, shifts):
//
//   using Out;
//   Out cell(const T& x, const T& partner) const;           any cells, missing included
//   template <int W> Pack<OutV, W> packed(Pack<V, W> x, Pack<V, W> partner) const;
//                                                plain F64 / F32 cells, and plain I32 /
//                                                I64 cells into floats: the bits of cell
//   static constexpr bool copy;                  out = partner, cell for cell
//   static constexpr bool heavy;                 (optional) its arithmetic, not
//                                                memory, bounds a large walk
//
// Positions without a partner get the caller's edge value.
//
// The frame owns the rest: reading cells, writing missing outputs, the
// output's layout, the walks, the vector paths and `par`:
//   - a lane of stride 1 is walked along itself (lag transforms: with packs),
//     and so is a lane of stride -1 into a contiguous output (lag
//     transforms with packs: read downward, each pack reversed);
//   - lanes that sit next to each other in memory (axis 0 of C-order data)
//     are walked row by row, reading and writing whole rows, a pack holding
//     neighbouring lanes (lag transforms over whole rows: one run);
//   - short lanes that follow one another in one block (the last axis of
//     C-order data) go as one run for lag transforms, the ends of each lane
//     written after;
//   - other lanes of F64 / F32 scans go W at a time, one lane per slot, so
//     the running values of W lanes advance together;
//   - other lanes of lag transforms with packs (lag_packs_v) are gathered a
//     chunk at a time into a buffer walked with packs: up to eight lanes
//     side by side along another axis, or a lane alone (not for a copy);
//     where many lanes' cells or outputs sit next to one another (a slice
//     of the rows or the columns of a C-order panel), a few positions of up
//     to 128 lanes go at a time as rows, turned over 4 x 4 at a time (long
//     lanes of a slice of the columns: 128 positions of one lane after
//     another, each stretch read in one pass; of stride 2, -2, 1 or -1:
//     eight lanes at a time straight from the input, turned over in
//     registers);
//   - anything else element by element.
// Large outputs are written with streaming stores where whole aligned packs
// go out.
// A scan is sequential within its lane: `par` never cuts one, it shares out
// blocks of lanes.  A lag transform's positions are independent, so `par`
// also shares out ranges of rows of long lanes.  Every slot of a pack does
// what the scalar code does, in the same order, so the result never depends
// on the layout, `par`, the thread count or the vector width.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <type_traits>
#include <utility>
#include <vector>

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>  // declares the streaming-store builtins used inside the AVX2 walks
#endif

#include "zandor/base/apply.hpp"
#include "zandor/base/cpu.hpp"
#include "zandor/base/ndarray.hpp"
#include "zandor/base/pack.hpp"
#include "zandor/base/pool.hpp"
#include "zandor/datatype/types.hpp"
#include "zandor/elementwise/cells.hpp"

namespace vornix::transform {

using vx::Mask;
using vx::Pack;

template <class T>
using V = value_t<T>;


// x, or the positive quiet NaN where x is NaN (whatever NaN the arithmetic made).
template <class P>
[[gnu::always_inline]] inline P canonical(P x) {
  using S = std::remove_cvref_t<decltype(vx::get(x, 0))>;
  return vx::select(x == x, x, P{} + std::numeric_limits<S>::quiet_NaN());
}

// The output cell of a value that counts (ok) or of a missing one: the
// positive quiet NaN for floats, None for nullable cells.  A NaN the
// arithmetic made (inf - inf) is the positive quiet NaN too.
template <class U>
[[gnu::always_inline]] inline U out_cell(V<U> v, bool ok) {
  if constexpr (std::is_floating_point_v<V<U>>) v = canonical(v);
  if constexpr (is_opt_v<U>)
    return ok ? U(v) : U();
  else if constexpr (std::is_floating_point_v<U>)
    return ok ? v : std::numeric_limits<U>::quiet_NaN();
  else
    return v;
}

// Integer arithmetic that wraps in the type's width (two's complement).
template <class A>
[[gnu::always_inline]] inline A wrap_add(A a, A b) {
  if constexpr (std::is_integral_v<A>)
    return static_cast<A>(static_cast<std::make_unsigned_t<A>>(a) + static_cast<std::make_unsigned_t<A>>(b));
  else
    return a + b;
}
template <class A>
[[gnu::always_inline]] inline A wrap_mul(A a, A b) {
  if constexpr (std::is_integral_v<A>)
    return static_cast<A>(static_cast<std::make_unsigned_t<A>>(a) * static_cast<std::make_unsigned_t<A>>(b));
  else
    return a * b;
}

// Slots per pack in the vector walks: 256-bit packs of the wider of the
// input and output values.
template <class T, class U>
inline constexpr int kWideW = 32 / std::max(sizeof(V<T>), sizeof(V<U>));

// Lanes walked side by side in the slot walk of a scan.
inline constexpr int kSlotW = 4;

// Outputs of at least this many bytes are written with streaming stores
// where whole aligned packs go out (lag transforms: where the cells read
// pass the last-level cache with them, transform_frame.cpp): they pass the
// caches, which they would not fit anyway, and skip reading every output
// line before writing it (a third less memory traffic).  Small outputs stay
// in the caches for whatever reads them next.
inline constexpr size_t kStreamBytes = size_t(16) << 20;
// What a walk reads and writes together from which the long lanes of wide
// tiles, and lag outputs written on one thread, stream their outputs
// (transform_frame.cpp).
inline constexpr size_t kStreamTouched = size_t(32) << 20;

// A whole pack to p, streamed past the caches when `nt` (p aligned to the
// pack; 256-bit packs of F64 / F32 only, inside the AVX2 walks).
template <class S, int W>
[[gnu::always_inline]] inline void store_out(S* p, Pack<S, W> v, bool nt) {
#if defined(__x86_64__) && defined(__GNUC__)
  if constexpr (std::is_same_v<S, double> && W == 4) {
    if (nt) return __builtin_ia32_movntpd256(p, v);
  } else if constexpr (std::is_same_v<S, float> && W == 8) {
    if (nt) return __builtin_ia32_movntps256(p, v);
  } else if constexpr ((std::is_same_v<S, double> && W == 8) || (std::is_same_v<S, float> && W == 16)) {
    // (the AVX-512 walks' packs: two halves, which the AVX2 walks can hold too)
    if (nt) {
      Pack<S, W / 2> half[2];
      std::memcpy(half, &v, sizeof half);
      store_out<S, W / 2>(p, half[0], true);
      return store_out<S, W / 2>(p + W / 2, half[1], true);
    }
  }
#endif
  (void)nt;
  vx::store<S, W>(p, v);
}

// Streamed stores are ordered before whatever follows (the end of a task).
[[gnu::always_inline]] inline void stream_fence(bool nt) {
#if defined(__x86_64__) && defined(__GNUC__)
  if (nt) __builtin_ia32_sfence();
#endif
  (void)nt;
}

template <class S, int W>
[[gnu::always_inline]] inline bool pack_aligned(const S* p) {
  return reinterpret_cast<uintptr_t>(p) % (sizeof(S) * W) == 0;
}

// ---------------------------------------------------------------- scans

template <class Op, int W>
using StateW = typename Op::template State<W>;

// Scans whose running value may be formed in any order: sums and products
// of integers, which wrap (addition and multiplication modulo 2^64 are
// associative), so running values of a pack's slots formed in registers
// have the bits of the walk one by one.
enum class Wrapping { none, sum, product };

template <class Op>
inline constexpr Wrapping wrapping_v = [] {
  if constexpr (requires { Op::wrapping; })
    return Op::wrapping;
  else
    return Wrapping::none;
}();

#if defined(__x86_64__) && defined(__GNUC__)
template <Wrapping K>
[[gnu::target(VX_AVX512), gnu::always_inline]] inline __m512i wrapped(__m512i a, __m512i b) {
  if constexpr (K == Wrapping::sum)
    return _mm512_add_epi64(a, b);
  else
    return _mm512_mullo_epi64(a, b);
}

template <Wrapping K>
[[gnu::always_inline]] inline uint64_t wrapped(uint64_t a, uint64_t b) {
  return K == Wrapping::sum ? a + b : a * b;
}

// The running sum (product) of n contiguous I64 cells into q, eight a pack:
// each pack's own prefix values in three shifted steps, then the value of
// every pack before it (one step a pack on the carried chain; the walk one
// by one was one a cell on it, with each step's overhead).
template <Wrapping K>
[[gnu::target(VX_AVX512), gnu::noinline]] void running_i64_avx512(const int64_t* p, int64_t* q, size_t n) {
  const __m512i unit = _mm512_set1_epi64(K == Wrapping::sum ? 0 : 1);
  const __m512i top = _mm512_set1_epi64(7);
  __m512i carry = unit;
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    __m512i x = _mm512_loadu_si512(p + i);
    x = wrapped<K>(x, _mm512_alignr_epi64(x, unit, 7));  // slot k with slot k - 1
    x = wrapped<K>(x, _mm512_alignr_epi64(x, unit, 6));  // with the two before
    x = wrapped<K>(x, _mm512_alignr_epi64(x, unit, 4));  // with the four before
    _mm512_storeu_si512(q + i, wrapped<K>(x, carry));
    carry = wrapped<K>(carry, _mm512_permutexvar_epi64(top, x));
  }
  uint64_t v = static_cast<uint64_t>(_mm_cvtsi128_si64(_mm512_castsi512_si128(carry)));
  for (; i < n; ++i) q[i] = static_cast<int64_t>(v = wrapped<K>(v, static_cast<uint64_t>(p[i])));
}

// Rows [0, n) of b neighbouring I64 lanes (rows s and so apart): each
// output row the row before it with the input's, eight lanes a pack (the
// row walk of the other scans holds float packs only).
template <Wrapping K>
[[gnu::target(VX_AVX512), gnu::noinline]] void running_rows_i64_avx512(const int64_t* p, ptrdiff_t s, int64_t* q,
                                                                        ptrdiff_t so, size_t b, size_t n) {
  if (n == 0) return;
  std::copy_n(p, b, q);
  for (size_t i = 1; i < n; ++i) {
    const int64_t* x = p + static_cast<ptrdiff_t>(i) * s;
    int64_t* o = q + static_cast<ptrdiff_t>(i) * so;
    const int64_t* prev = o - so;
    size_t j = 0;
    for (; j + 8 <= b; j += 8)
      _mm512_storeu_si512(o + j, wrapped<K>(_mm512_loadu_si512(prev + j), _mm512_loadu_si512(x + j)));
    for (; j < b; ++j)
      o[j] = static_cast<int64_t>(wrapped<K>(static_cast<uint64_t>(prev[j]), static_cast<uint64_t>(x[j])));
  }
}
#endif

// One lane (first element p, stride s; output q, stride so) of n positions.
template <class Op, class T, class U>
void scan_lane(const Op& op, const T* p, ptrdiff_t s, U* q, ptrdiff_t so, size_t n) {
#if defined(__x86_64__) && defined(__GNUC__)
  if constexpr (wrapping_v<Op> != Wrapping::none && std::is_same_v<T, int64_t> && std::is_same_v<U, int64_t>)
    if (s == 1 && so == 1 && simd::has_avx512()) return running_i64_avx512<wrapping_v<Op>>(p, q, n);
#endif
  StateW<Op, 1> st;
  op.template init<1>(st);
  for (size_t i = 0; i < n; ++i) {
    const T& x = p[static_cast<ptrdiff_t>(i) * s];
    const bool ok = cell_ok(x);
    const auto v = op.template step<1>(st, cell_value(x), ok);
    q[static_cast<ptrdiff_t>(i) * so] = out_cell<U>(v, ok);
  }
}

// b neighbouring lanes (lane j at p + j, rows s apart; output q + j, rows so
// apart), rows [0, n), read and written row by row.  Whole packs of W lanes
// share a pack; the remaining lanes go one by one.
template <class Op, class T, class U, int W>
[[gnu::always_inline]] inline void scan_rows(const Op& op, const T* p, ptrdiff_t s, U* q, ptrdiff_t so, size_t b,
                                             size_t n, bool nt) {
  const size_t G = W > 1 ? b / W : 0;
  // every pack of every row aligned, or no streaming
  if constexpr (W > 1) nt = nt && pack_aligned<U, W>(q) && pack_aligned<U, W>(q + so);
  const size_t rest0 = G * W;
  std::unique_ptr<StateW<Op, W>[]> st(new StateW<Op, W>[G ? G : 1]);
  std::unique_ptr<StateW<Op, 1>[]> st1(new StateW<Op, 1>[b - rest0 ? b - rest0 : 1]);
  for (size_t u = 0; u < G; ++u) op.template init<W>(st[u]);
  for (size_t j = rest0; j < b; ++j) op.template init<1>(st1[j - rest0]);
  // one pack of lanes at one row, and one lane at one row
  auto pack_step = [&](StateW<Op, W>& sv, const T* x, U* o) {
    if constexpr (W > 1) {
      using S = V<T>;
      const Pack<S, W> xv = vx::load<S, W>(x);
      const auto ok = vx::not_nan(xv);
      const Pack<S, W> v = op.template step<W>(sv, xv, ok);
      store_out<S, W>(o, vx::select(vx::both(ok, vx::not_nan(v)), v, vx::splat<S, W>(std::numeric_limits<S>::quiet_NaN())),
                      nt);
    }
  };
  auto cell_step = [&](StateW<Op, 1>& sv, const T& x, U& o) {
    const bool ok = cell_ok(x);
    o = out_cell<U>(op.template step<1>(sv, cell_value(x), ok), ok);
  };
  // Short rows are fetched some 4 KiB ahead, a row at a time: the hardware
  // alone keeps too few lines in flight to read them at full speed.  Long
  // rows need no help.
  const size_t line = 64 / sizeof(T);
  const size_t pf = b * sizeof(T) <= 2048 ? 4096 / (b * sizeof(T)) + 1 : n;
  size_t r = 0;
  if constexpr (W > 1) {
    // Long rows four at a time: their running values fill a cache of their
    // own; each is read and written once per four rows (a local copy, which
    // no output store can touch).
    constexpr size_t R = 4;
    for (; pf == n && r + R <= n; r += R) {
      const T* row = p + static_cast<ptrdiff_t>(r) * s;
      U* orow = q + static_cast<ptrdiff_t>(r) * so;
      for (size_t u = 0; u < G; ++u) {
        StateW<Op, W> sv = st[u];
#pragma GCC unroll 4
        for (size_t k = 0; k < R; ++k)
          pack_step(sv, row + static_cast<ptrdiff_t>(k) * s + u * W, orow + static_cast<ptrdiff_t>(k) * so + u * W);
        st[u] = sv;
      }
      for (size_t k = 0; k < R; ++k)
        for (size_t j = rest0; j < b; ++j)
          cell_step(st1[j - rest0], row[static_cast<ptrdiff_t>(k) * s + j], orow[static_cast<ptrdiff_t>(k) * so + j]);
    }
  }
  for (; r < n; ++r) {
    const T* row = p + static_cast<ptrdiff_t>(r) * s;
    U* orow = q + static_cast<ptrdiff_t>(r) * so;
    if (r + pf < n)
      for (size_t c = 0; c < b; c += line) __builtin_prefetch(row + static_cast<ptrdiff_t>(pf) * s + c);
    for (size_t u = 0; u < G; ++u) pack_step(st[u], row + u * W, orow + u * W);
    for (size_t j = rest0; j < b; ++j) cell_step(st1[j - rest0], row[j], orow[j]);
  }
  stream_fence(nt);
}

// W lanes side by side, one per slot (lane j at in[j], stride s; output
// out[j], stride so), n positions each.
// Lanes of stride 1 (input and output) go four positions at a time: four
// positions of every lane loaded (and stored) with one vector each and
// transposed, instead of element by element.
template <class Op, class T, int W>
[[gnu::always_inline]] inline void scan_slots(const Op& op, const T* const* in, ptrdiff_t s, T* const* out,
                                              ptrdiff_t so, size_t n, bool nt) {
  using S = V<T>;
  StateW<Op, W> st;
  op.template init<W>(st);
  const Pack<S, W> nan = vx::splat<S, W>(std::numeric_limits<S>::quiet_NaN());
  size_t i = 0;
  if constexpr (W == 4) {
    if (s == 1 && so == 1) {
      // streamed only when every lane's packs are aligned
      for (int j = 0; j < 4; ++j) nt = nt && pack_aligned<S, 4>(out[j]);
      for (; i + 4 <= n; i += 4) {
        Pack<S, 4> x[4];
#pragma GCC unroll 4
        for (int j = 0; j < 4; ++j) x[j] = vx::load<S, 4>(in[j] + i);
        vx::transpose<S, 4>(x);
#pragma GCC unroll 4
        for (int k = 0; k < 4; ++k) {
          const auto ok = vx::not_nan(x[k]);
          const Pack<S, 4> v = op.template step<4>(st, x[k], ok);
          x[k] = vx::select(vx::both(ok, vx::not_nan(v)), v, nan);
        }
        vx::transpose<S, 4>(x);
#pragma GCC unroll 4
        for (int j = 0; j < 4; ++j) store_out<S, 4>(out[j] + i, x[j], nt);
      }
    }
  }
  for (; i < n; ++i) {
    const ptrdiff_t io = static_cast<ptrdiff_t>(i) * s, oo = static_cast<ptrdiff_t>(i) * so;
    Pack<S, W> x;
#pragma GCC unroll 8
    for (int j = 0; j < W; ++j) x[j] = in[j][io];
    const auto ok = vx::not_nan(x);
    Pack<S, W> v = op.template step<W>(st, x, ok);
    v = vx::select(vx::both(ok, vx::not_nan(v)), v, nan);
#pragma GCC unroll 8
    for (int j = 0; j < W; ++j) out[j][oo] = v[j];
  }
}

#if defined(__x86_64__) && defined(__GNUC__)
template <class Op, class T, class U>
[[gnu::target("avx2"), gnu::flatten]] void scan_rows_avx2(const Op& op, const T* p, ptrdiff_t s, U* q, ptrdiff_t so,
                                                          size_t b, size_t n, bool nt) {
  scan_rows<Op, T, U, kWideW<T, U>>(op, p, s, q, so, b, n, nt);
}
// g groups of kSlotW lanes (in / out hold kSlotW g lane starts).
template <class Op, class T>
[[gnu::target("avx2"), gnu::flatten]] void scan_slots_avx2(const Op& op, const T* const* in, ptrdiff_t s,
                                                           T* const* out, ptrdiff_t so, size_t n, size_t g, bool nt) {
  for (size_t k = 0; k < g; ++k) scan_slots<Op, T, kSlotW>(op, in + k * kSlotW, s, out + k * kSlotW, so, n, nt);
  stream_fence(nt);
}
#endif

// Whether the vector walks may run: the processor has AVX2 (elsewhere the
// scalar walks run; the bits are the same).
inline bool wide() {
#if defined(__x86_64__) && defined(__GNUC__)
  return simd::has_avx2();
#else
  return false;
#endif
}

// Rows [0, n) of b neighbouring lanes, by the fastest walk available.
template <class Op, class T, class U>
void scan_rows_any(const Op& op, const T* p, ptrdiff_t s, U* q, ptrdiff_t so, size_t b, size_t n, bool nt) {
#if defined(__x86_64__) && defined(__GNUC__)
  if constexpr (wrapping_v<Op> != Wrapping::none && std::is_same_v<T, int64_t> && std::is_same_v<U, int64_t>)
    if (simd::has_avx512()) return running_rows_i64_avx512<wrapping_v<Op>>(p, s, q, so, b, n);
  if constexpr (pack_elem_v<T> && std::is_same_v<T, U>)
    if (wide()) return scan_rows_avx2(op, p, s, q, so, b, n, nt);
#endif
  scan_rows<Op, T, U, 1>(op, p, s, q, so, b, n, false);
}

// ---------------------------------------------------------------- lag transforms

// Inputs the vector walks of lag transforms load into packs: plain floats,
// and I32 / I64 cells of transforms into floats (converted in the packs, not
// one by one).
template <class T, class U>
inline constexpr bool lag_packs_v =
    pack_elem_v<U> && (pack_elem_v<T> || std::is_same_v<T, int32_t> || std::is_same_v<T, int64_t>);

template <class Op>
inline constexpr bool copy_op_v = [] {
  if constexpr (requires { Op::copy; })
    return Op::copy;
  else
    return false;
}();

template <class Op>
inline constexpr bool heavy_op_v = [] {
  if constexpr (requires { Op::heavy; })
    return Op::heavy;
  else
    return false;
}();

// Ops whose packs of these cells have a usual case tested a run of packs
// at a time (packed_unchecked, exact_unchecked).
template <class Op, class S, int W>
inline constexpr bool unchecked_v = requires(const Op& op, Pack<S, W> x, Pack<uint64_t, W>& odd) {
  op.template packed_unchecked<W>(x, x, odd);
  Op::template exact_unchecked<W>(odd);
};

// nr runs of cnt cells each: run k reads the cells at a0 + k as and their
// partners at a0 + k as + poff, and writes q0 + k qs.
template <class Op, class T, class U, int W>
[[gnu::always_inline]] inline void lag_runs(const Op& op, const T* a0, ptrdiff_t as, ptrdiff_t poff, U* q0,
                                            ptrdiff_t qs, size_t cnt, size_t nr, bool nt) {
  for (size_t k = 0; k < nr; ++k) {
    const T* a = a0 + static_cast<ptrdiff_t>(k) * as;
    const T* b = a + poff;
    U* q = q0 + static_cast<ptrdiff_t>(k) * qs;
    const bool stream = nt && cnt >= 16 * W;
    if constexpr (copy_op_v<Op>) {
      if (W == 1 || !stream) {
        std::copy_n(b, cnt, q);
        continue;
      }
    }
    size_t i = 0;
    if constexpr (W > 1) {
      using S = V<T>;
      using O = V<U>;
      // Streamed stores need aligned packs of output; otherwise the cells'
      // packs are loaded aligned, as far as the cells are (diff of 1e6 I64
      // cells 16 bytes past a line, numpy's, with AVX-512: 0.93 of the time).
      if (stream)
        for (; !pack_aligned<O, W>(q + i); ++i) q[i] = op.cell(a[i], b[i]);
      else
        for (; i < cnt && i < W && !pack_aligned<S, W>(a + i); ++i) q[i] = op.cell(a[i], b[i]);
      auto pack = [&](size_t j, auto nt_c) __attribute__((always_inline)) {
        if constexpr (copy_op_v<Op>)
          store_out<O, W>(q + j, vx::load<S, W>(b + j), nt_c());
        else
          store_out<O, W>(q + j, op.template packed<W>(vx::load<S, W>(a + j), vx::load<S, W>(b + j)), nt_c());
      };
      // two packs a turn, streamed or not decided once: the loop's own
      // steps were half of the AVX2 walk of I64 cells
      auto walk = [&](auto nt_c) __attribute__((always_inline)) {
        if constexpr (unchecked_v<Op, S, W>) {
          // runs of packs in the op's usual case, tested once a run; a run
          // that failed is written again by `packed` (after the streamed
          // stores of its first writing)
          constexpr size_t kRun = 16 * W;
          for (; i + kRun <= cnt; i += kRun) {
            Pack<uint64_t, W> odd{};
#pragma GCC unroll 4
            for (size_t j = i; j < i + kRun; j += W)
              store_out<O, W>(q + j, op.template packed_unchecked<W>(vx::load<S, W>(a + j), vx::load<S, W>(b + j), odd),
                              nt_c());
            if (__builtin_expect(!Op::template exact_unchecked<W>(odd), 0)) {
              stream_fence(nt_c());
              for (size_t j = i; j < i + kRun; j += W) pack(j, nt_c);
            }
          }
        }
        for (; i + 2 * W <= cnt; i += 2 * W) {
          pack(i, nt_c);
          pack(i + W, nt_c);
        }
        for (; i + W <= cnt; i += W) pack(i, nt_c);
      };
      if (stream)
        walk(std::true_type{});
      else
        walk(std::false_type{});
    }
    for (; i < cnt; ++i) q[i] = op.cell(a[i], b[i]);
  }
  stream_fence(nt);
}

#if defined(__x86_64__) && defined(__GNUC__)
template <class Op, class T, class U>
[[gnu::target("avx2"), gnu::flatten]] void lag_runs_avx2(const Op& op, const T* a0, ptrdiff_t as, ptrdiff_t poff,
                                                         U* q0, ptrdiff_t qs, size_t cnt, size_t nr, bool nt) {
  lag_runs<Op, T, U, kWideW<T, U>>(op, a0, as, poff, q0, qs, cnt, nr, nt);
}
#endif

#if defined(__x86_64__) && defined(__GNUC__)
template <class Op, class T, class U>
[[gnu::target(VX_AVX512), gnu::flatten, gnu::noinline]] void lag_runs_avx512(const Op& op, const T* a0,
                                                                            ptrdiff_t as, ptrdiff_t poff, U* q0,
                                                                            ptrdiff_t qs, size_t cnt, size_t nr,
                                                                            bool nt) {
  lag_runs<Op, T, U, 2 * kWideW<T, U>>(op, a0, as, poff, q0, qs, cnt, nr, nt);
}
#endif

// Runs whose arithmetic, not memory, bounds the AVX2 walk: integers turned
// into doubles (AVX-512 converts 64-bit ones in one instruction), and F32
// cells widened into F64 outputs.
template <class T, class U>
inline constexpr bool lag_runs_wide_v =
    sizeof(V<U>) == 8 && (std::is_same_v<T, int32_t> || std::is_same_v<T, int64_t> || std::is_same_v<T, float>);

template <class Op, class T, class U>
void lag_runs_any(const Op& op, const T* a0, ptrdiff_t as, ptrdiff_t poff, U* q0, ptrdiff_t qs, size_t cnt,
                  size_t nr, bool nt) {
#if defined(__x86_64__) && defined(__GNUC__)
  if constexpr (lag_runs_wide_v<T, U> && !copy_op_v<Op>)
    if (simd::has_avx512()) return lag_runs_avx512(op, a0, as, poff, q0, qs, cnt, nr, nt);
  // (plain copies go by memmove, unless streamed)
  if constexpr (lag_packs_v<T, U>)
    if (wide() && (nt || !copy_op_v<Op>)) return lag_runs_avx2(op, a0, as, poff, q0, qs, cnt, nr, nt);
#endif
  lag_runs<Op, T, U, 1>(op, a0, as, poff, q0, qs, cnt, nr, false);
}

// One run of a lane that runs down through memory (stride -1) into a
// contiguous output: q[i] from the cell at a - i and its partner poff cells
// from it, straight from the input in packs loaded upward and reversed (one
// pass: a gathered copy read the lane twice).  Each slot does the cell's own
// operations, so the bits are those of every other walk.
template <class Op, class T, class U, int W>
[[gnu::always_inline]] inline void lag_run_down(const Op& op, const T* a, ptrdiff_t poff, U* q, size_t cnt, bool nt) {
  const T* b = a + poff;
  auto cell = [&](size_t i) __attribute__((always_inline)) {
    const ptrdiff_t at = -static_cast<ptrdiff_t>(i);
    if constexpr (copy_op_v<Op>)
      q[i] = b[at];
    else
      q[i] = op.cell(a[at], b[at]);
  };
  size_t i = 0;
  if constexpr (W > 1) {
    using S = V<T>;
    using O = V<U>;
    const bool stream = nt && cnt >= 16 * W;
    if (stream)
      for (; i < cnt && !pack_aligned<O, W>(q + i); ++i) cell(i);
    for (; i + W <= cnt; i += W) {
      const ptrdiff_t at = -static_cast<ptrdiff_t>(i + W - 1);
      Pack<O, W> r;
      if constexpr (copy_op_v<Op>)
        r = vx::load<S, W>(b + at);
      else
        r = op.template packed<W>(vx::load<S, W>(a + at), vx::load<S, W>(b + at));
      store_out<O, W>(q + i, vx::reversed(r), stream);
    }
  }
  for (; i < cnt; ++i) cell(i);
  stream_fence(nt);
}

#if defined(__x86_64__) && defined(__GNUC__)
template <class Op, class T, class U>
[[gnu::target("avx2"), gnu::flatten]] void lag_run_down_avx2(const Op& op, const T* a, ptrdiff_t poff, U* q,
                                                             size_t cnt, bool nt) {
  lag_run_down<Op, T, U, kWideW<T, U>>(op, a, poff, q, cnt, nt);
}
#endif

// Positions gathered at a time from strided lanes.
inline constexpr size_t kLagChunk = 256;

// The cells of positions [i, i + W) of a lane of stride S from c (position
// i's cell) as a pack; stride 2 or -2 reads one cell past the last it keeps
// (every other cell of two packs: a shuffle, not W loads), which lies
// before the next position's.
template <class T, ptrdiff_t S, int W = 4>
[[gnu::always_inline]] inline Pack<T, W> lane_cells(const T* c) {
  using I = Pack<vx::int_of<T>, W>;
  // slot j of the pair of packs: cell 2 j upward, or 2 W - 1 - 2 j downward
  constexpr I every_other = []<int... j>(std::integer_sequence<int, j...>) {
    return I{(S == 2 ? 2 * j : 2 * W - 1 - 2 * j)...};
  }(std::make_integer_sequence<int, W>{});
  if constexpr (S == 1)
    return vx::load<T, W>(c);
  else if constexpr (S == -1)
    return vx::reversed(vx::load<T, W>(c - (W - 1)));
  else if constexpr (S == 2)
    return __builtin_shuffle(vx::load<T, W>(c), vx::load<T, W>(c + W), every_other);
  else
    return __builtin_shuffle(vx::load<T, W>(c - (2 * W - 1)), vx::load<T, W>(c - (W - 1)), every_other);
}

// dst[j] = a[j s] for j < span: one strided lane's cells made contiguous.
template <class T, int W>
[[gnu::always_inline]] inline void gather_lane(const T* a, ptrdiff_t s, size_t span, T* dst) {
  if (s == -1) {  // (a reversed block: a stride the compiler knows reads in packs)
    for (size_t j = 0; j < span; ++j) dst[j] = a[-static_cast<ptrdiff_t>(j)];
    return;
  }
  // four cells a store: a store a cell held the copy to some two cycles a
  // cell, and it was most of the walk
  size_t j = 0;
  if (W > 1 && (s == 2 || s == -2)) {
    // (the pair of packs reads one cell past the last it keeps, hence 5)
    for (; j + 5 <= span; j += 4) {
      const T* x = a + static_cast<ptrdiff_t>(j) * s;
      vx::store<T, 4>(dst + j, s == 2 ? lane_cells<T, 2>(x) : lane_cells<T, -2>(x));
    }
  }
  for (; j + 4 <= span; j += 4) {
    const T* x = a + static_cast<ptrdiff_t>(j) * s;
    vx::store<T, 4>(dst + j, Pack<T, 4>{x[0], x[s], x[2 * s], x[3 * s]});
  }
  for (; j < span; ++j) dst[j] = a[static_cast<ptrdiff_t>(j) * s];
}

// Wide tiles: up to kWideLanes lanes whose cells, or whose outputs, lie next
// to one another (the rows of a slice of a C-order panel and its
// column-major output, or a slice of the columns and a lane of each row).
// The lanes' cells at a position form a row, and the walk goes a few
// positions at a time through rows of outputs (position-major), so reads
// and writes take lines where the narrow tiles below take a line for every
// cell.  The operations are those of every other walk, so the bits are too.
inline constexpr size_t kWideLanes = 128;
inline constexpr size_t kWideRow = kWideLanes + 8;  // (rows 1 KiB apart would share cache sets)

// dst[i ds + k] = src[k ss + i si] for i < ni, k < nk: a block turned
// over, 4 x 4 at a time through a transpose where W is 4 (a load and a
// store for four cells, where one by one the copy was most of the walk).
// nt: the blocks' stores are streamed (dst and ds aligned to packs), each
// i's run of k written before the next i's, so that whole lines go out;
// by_rows: in that order, not streamed.
template <class T, int W>
[[gnu::always_inline]] inline void transposed_copy(const T* src, ptrdiff_t ss, ptrdiff_t si, T* dst, ptrdiff_t ds,
                                                   size_t ni, size_t nk, bool nt = false, bool by_rows = false) {
  const size_t ni4 = W == 4 ? ni / 4 * 4 : 0, nk4 = W == 4 ? nk / 4 * 4 : 0;
  if constexpr (W == 4) {
    auto blocks = [&](auto step) __attribute__((always_inline)) {
      auto block = [&](size_t i, size_t k) __attribute__((always_inline)) {
        Pack<T, 4> x[4];
#pragma GCC unroll 4
        for (int r = 0; r < 4; ++r) {
          const T* c = src + static_cast<ptrdiff_t>(k + r) * ss + static_cast<ptrdiff_t>(i) * step;
          if constexpr (std::is_same_v<decltype(step), std::integral_constant<ptrdiff_t, 1>>)
            x[r] = vx::load<T, 4>(c);
          else
            x[r] = Pack<T, 4>{c[0], c[step], c[2 * step], c[3 * step]};
        }
        vx::transpose<T, 4>(x);
#pragma GCC unroll 4
        for (int r = 0; r < 4; ++r) store_out<T, 4>(dst + static_cast<ptrdiff_t>(i + r) * ds + k, x[r], nt);
      };
      if (nt || by_rows) {
        for (size_t i = 0; i < ni4; i += 4)
          for (size_t k = 0; k < nk4; k += 4) block(i, k);
      } else {
        for (size_t k = 0; k < nk4; k += 4)
          for (size_t i = 0; i < ni4; i += 4) block(i, k);
      }
    };
    if (si == 1)
      blocks(std::integral_constant<ptrdiff_t, 1>{});
    else
      blocks(si);
  }
  // the cells outside whole blocks
  for (size_t k = 0; k < nk; ++k)
    for (size_t i = k < nk4 ? ni4 : 0; i < ni; ++i)
      dst[static_cast<ptrdiff_t>(i) * ds + static_cast<ptrdiff_t>(k)] =
          src[static_cast<ptrdiff_t>(k) * ss + static_cast<ptrdiff_t>(i) * si];
}

// Cells next to one another (ip is 1): 16 positions' rows are run straight
// from the input, and the outputs go out a lane at a time (or as rows).
inline constexpr size_t kWideChunk = 16;
template <class Op, class T, class U, int W>
void lag_wide_rows_in(const Op& op, const T* p, ptrdiff_t s, ptrdiff_t poff, U* q, ptrdiff_t so, ptrdiff_t iq,
                      size_t g, size_t b, size_t e, bool nt) {
  U outs[kWideChunk][kWideRow];
  const ptrdiff_t row = static_cast<ptrdiff_t>(kWideRow);
  // (a lane's outputs streamed only when each lane's packs are aligned; the
  // chunks start on multiples of kWideChunk, so that theirs are)
  nt = nt && W > 1 && so == 1 && iq != 1 && pack_aligned<U, W>(q) && pack_aligned<U, W>(q + iq);
  for (size_t i0 = b, m; i0 < e; i0 += m) {
    m = std::min(kWideChunk - i0 % kWideChunk, e - i0);
    lag_runs_any(op, p + static_cast<ptrdiff_t>(i0) * s, s, poff, outs[0], row, g, m, false);
    U* o = q + static_cast<ptrdiff_t>(i0) * so;
    if (iq == 1) {
      for (size_t j = 0; j < m; ++j) std::copy_n(outs[j], g, o + static_cast<ptrdiff_t>(j) * so);
    } else if (so == 1) {
      transposed_copy<U, W>(outs[0], row, 1, o, iq, g, m, nt && i0 % W == 0);
    } else {
      for (size_t l = 0; l < g; ++l)
        for (size_t j = 0; j < m; ++j) o[static_cast<ptrdiff_t>(j) * so + static_cast<ptrdiff_t>(l) * iq] = outs[j][l];
    }
  }
  stream_fence(nt);
}

// Outputs next to one another (iq is 1), partners at most kWideFar
// positions away: 32 positions of each lane and their partners are
// gathered into rows, run, and written as rows.
inline constexpr size_t kWideGather = 32;
inline constexpr size_t kWideFar = 16;
template <class Op, class T, class U, int W>
void lag_wide_rows_out(const Op& op, const T* p, ptrdiff_t s, ptrdiff_t ip, ptrdiff_t poff, U* q, ptrdiff_t so,
                       size_t g, size_t b, size_t e, bool nt) {
  // (rows of outputs streamed only when every pack of every row is aligned)
  nt = nt && W > 1 && pack_aligned<U, W>(q) && pack_aligned<U, W>(q + so);
  T cells[kWideGather + kWideFar][kWideRow];
  U outs[kWideGather][kWideRow];
  const ptrdiff_t lag = -poff / s;
  const size_t far = static_cast<size_t>(lag < 0 ? -lag : lag);
  const ptrdiff_t lo = lag > 0 ? -lag : 0;  // the first row's position, from the chunk's (as in lag_tiled)
  const ptrdiff_t row = static_cast<ptrdiff_t>(kWideRow);
  for (size_t i0 = b; i0 < e; i0 += kWideGather) {
    const size_t m = std::min(kWideGather, e - i0), span = m + far;
    const T* a = p + (static_cast<ptrdiff_t>(i0) + lo) * s;
    transposed_copy<T, W>(a, ip, s, cells[0], row, span, g);
    lag_runs_any(op, cells[-lo], row, -lag * row, outs[0], row, g, m, false);
    U* o = q + static_cast<ptrdiff_t>(i0) * so;
    for (size_t j = 0; j < m; ++j) {
      U* r = o + static_cast<ptrdiff_t>(j) * so;
      size_t l = 0;
      if constexpr (W > 1)
        if (nt)
          for (; l + W <= g; l += W) store_out<U, W>(r + l, vx::load<U, W>(outs[j] + l), true);
      std::copy(outs[j] + l, outs[j] + g, r + l);
    }
  }
  stream_fence(nt);
}

// Outputs next to one another (iq is 1) of lanes of at least kWideLong
// positions whose own cells lie nearer to one another than to the next
// lane's (a slice of the columns of a C-order panel): kWideSpan positions of
// one lane after another are gathered and run, and the block of outputs is
// turned over into whole rows (lanes of stride 1 or -1 run straight from the
// input, with no copy).  Each lane's stretch is read in one pass, the
// stretch two lanes on asked for meanwhile (the hardware starts each one
// anew, a line at a time), where 32 positions of every lane at a time kept a
// hundred lanes' lines waiting.
inline constexpr size_t kWideLong = 64;
inline constexpr size_t kWideSpan = 128;
inline constexpr size_t kWideAhead = 2;

// Four positions of four lanes ip apart from x (lane 0's first position),
// each cell against the one poff from it, as parts of four rows of outputs
// (r[k]: position k's): each lane's pack comes straight from the input and
// the four are turned over in registers.  The block of outputs between,
// stored, loaded again and turned over, and a gathered copy of strided
// lanes, were most of an in-cache walk.
template <class Op, class T, class U, ptrdiff_t S>
[[gnu::always_inline]] inline void four_by_four(const Op& op, const T* x, ptrdiff_t ip, ptrdiff_t poff,
                                                Pack<V<U>, 4> (&r)[4]) {
#pragma GCC unroll 4
  for (int k = 0; k < 4; ++k) {
    const T* c = x + k * ip;
    if constexpr (copy_op_v<Op>)
      r[k] = lane_cells<T, S>(c + poff);
    else
      r[k] = op.template packed<4>(lane_cells<T, S>(c), lane_cells<T, S>(c + poff));
  }
  vx::transpose<V<U>, 4>(r);
}

// Positions [0, m) of G lanes (four or eight) ip apart from x (lane 0's
// position 0) into rows so apart from q (lane 0's output), four positions at
// a time: each row's part of G outputs is stored at once, so that a line of
// it is written whole while it is in the cache (four lanes at a time for the
// whole stretch wrote each line's halves 1024 rows apart); nt: a part that
// is a whole line, or (four lanes of rows 32 bytes apart) the pairs of rows
// that make one, is streamed, never read first (a part that straddles two
// lines is stored as usual: a half line streamed alone would go out alone);
// ahead: each lane's cells kDirectAhead positions on are asked for (the
// bands of a large output: 30 x 100000 [:, ::-1] 1.45 -> 1.16 ms; in the
// caches it cost).
inline constexpr ptrdiff_t kDirectAhead = 64;
// more: the lanes go on past position m (a stride of 2 or -2 may read the
// cell past the last it keeps there too).
template <class Op, class T, class U, ptrdiff_t S, size_t G>
[[gnu::always_inline]] inline void lag_lane_group(const Op& op, const T* x, ptrdiff_t ip, ptrdiff_t poff, U* q,
                                                  ptrdiff_t so, size_t m, bool nt, bool ahead, bool more = false) {
  static_assert(G == 4 || G == 8);
  using O = V<U>;
  const size_t past = (S == 2 || S == -2) && !more ? 1 : 0;  // (the cell read past the last kept)
  if constexpr (G == 4) nt = nt && so * static_cast<ptrdiff_t>(sizeof(O)) == 32;
  size_t i = 0;
  for (; i + 4 + past <= m; i += 4) {
    if (ahead)
#pragma GCC unroll 8
      for (size_t k = 0; k < G; ++k)
        __builtin_prefetch(x + static_cast<ptrdiff_t>(k) * ip + static_cast<ptrdiff_t>(i + kDirectAhead) * S);
    Pack<O, 4> lo[4], hi[4];
    four_by_four<Op, T, U, S>(op, x + static_cast<ptrdiff_t>(i) * S, ip, poff, lo);
    if constexpr (G == 8) four_by_four<Op, T, U, S>(op, x + static_cast<ptrdiff_t>(i) * S + 4 * ip, ip, poff, hi);
#pragma GCC unroll 4
    for (int k = 0; k < 4; ++k) {
      U* o = q + static_cast<ptrdiff_t>(i + k) * so;
      if constexpr (G == 8) {
        const bool line = nt && reinterpret_cast<uintptr_t>(o) % 64 == 0;
        store_out<O, 4>(o, lo[k], line);
        store_out<O, 4>(o + 4, hi[k], line);
      } else {
        // (a row and the next one make a line)
        const bool line = nt && reinterpret_cast<uintptr_t>(o - (k & 1) * 4) % 64 == 0;
        store_out<O, 4>(o, lo[k], line);
      }
    }
  }
  for (; i < m; ++i)
    for (size_t k = 0; k < G; ++k) {
      const T* c = x + static_cast<ptrdiff_t>(k) * ip + static_cast<ptrdiff_t>(i) * S;
      q[static_cast<ptrdiff_t>(i) * so + static_cast<ptrdiff_t>(k)] = op.cell(*c, c[poff]);
    }
}

// Lanes of stride 1, -1, 2 or -2 whose outputs lie next to one another (at
// least four lanes): eight lanes at a time (four where there are fewer than
// eight; whole lines of each row of outputs, lag_lane_group), kDirectSpan
// positions at a time, so that each lane is read in long runs the hardware
// follows by itself.  A large output (large: one of at least kStreamBytes,
// whether its lines go out streamed (nt) or not) goes by bands of
// kDirectBand rows, every group's part of a band before the next band,
// whose writes lie nearer together than a group's through all the rows (200
// x 20000 [:, ::-1] 2.37 -> 1.74 ms, 64 x 62500 [:, ::-1] 3.06 -> 2.72,
// 2000 x 5000 [:, ::2] 3.78 -> 3.55, 100 x 40000 alike; in the caches each
// group's whole lanes went faster), unless the lanes fill the output's
// rows (lag_rows_staged).  The last group of g lanes not a
// multiple of the group's takes the last lanes, some of them again (the
// same values).
inline constexpr size_t kDirectSpan = 1024;
inline constexpr size_t kDirectBand = 4096;
[[gnu::always_inline]] inline bool direct_stride(ptrdiff_t s) {
  return s == 1 || s == -1 || s == 2 || s == -2;
}

// n cells from src to dst, the whole lines of dst streamed (the cells
// before the first and after the last stored as usual).
template <class S>
[[gnu::always_inline]] inline void copy_streamed(const S* src, S* dst, size_t n) {
  constexpr int W = 32 / sizeof(S);
  constexpr size_t line = 64 / sizeof(S);
  const size_t off = reinterpret_cast<uintptr_t>(dst) % 64;
  size_t i = off % sizeof(S) ? n : std::min(n, (64 - off) % 64 / sizeof(S));
  std::copy_n(src, i, dst);
  for (; i + line <= n; i += line) {
    store_out<S, W>(dst + i, vx::load<S, W>(src + i), true);
    store_out<S, W>(dst + i + W, vx::load<S, W>(src + i + W), true);
  }
  std::copy(src + i, src + n, dst + i);
}

// Lanes whose outputs are whole rows (g lanes, rows g apart: the outputs of
// a stretch of positions are one block) of a large output, fewer than eight
// lanes or rows over two lines long that the groups could not stream: the
// rows of a few KiB of outputs are run, every group's part, into a buffer
// laid out as the output, which goes out in whole lines streamed.  Stored
// group by group into rows such as 240 bytes, lines were read before being
// written, and written in parts at several visits (a slice of 30 x 100008
// 1.17 -> 0.83 ms, 30 x 100000 [:, ::-1] 1.13 -> 0.73, 128 x 16400
// [:, ::-1] 0.93 -> 0.62, a slice of 4 x 600008 0.80 -> 0.50; eight lanes a
// group 0.87 and 0.87, buffers of 8 or 16 KiB slower; with AVX-512 0.67
// and 0.69).  Rows of up to two lines stay in the caches between the
// groups' parts of a band (13 x 200000 [:, ::-1] 1.12 ms, 1.20 staged), and
// rows the groups stream went faster so from a hundred lanes (100 x 40000
// [:, ::-1] 1.25 ms, 1.77 staged: a hundred lanes' lines waiting at once).
inline constexpr size_t kStageBytes = 4096;

// lag_lane_group's four lanes eight positions at a time in 512-bit packs
// (64-bit outputs; the positions left, fewer than eight or twelve, go by
// lag_lane_group): each lane's pack straight from the input, the four
// turned over into eight rows' parts, two to a pack.
template <class Op, class T, class U, ptrdiff_t S>
[[gnu::always_inline]] inline void lag_lane_quad8(const Op& op, const T* x, ptrdiff_t ip, ptrdiff_t poff, U* q,
                                                  ptrdiff_t so, size_t m, bool more) {
  using O = V<U>;
  static_assert(sizeof(O) == 8);
  using I = Pack<vx::int_of<O>, 8>;
  const size_t past = (S == 2 || S == -2) && !more ? 1 : 0;
  size_t i = 0;
  for (; i + 8 + past <= m; i += 8) {
#pragma GCC unroll 4
    for (ptrdiff_t k = 0; k < 4; ++k) {
      const T* ahead = x + k * ip + static_cast<ptrdiff_t>(i + kDirectAhead) * S;
      __builtin_prefetch(ahead);
      if constexpr (S == 2 || S == -2) __builtin_prefetch(ahead + 4 * S);
    }
    Pack<O, 8> r[4];
#pragma GCC unroll 4
    for (int k = 0; k < 4; ++k) {
      const T* c = x + k * ip + static_cast<ptrdiff_t>(i) * S;
      if constexpr (copy_op_v<Op>)
        r[k] = lane_cells<T, S, 8>(c + poff);
      else
        r[k] = op.template packed<8>(lane_cells<T, S, 8>(c), lane_cells<T, S, 8>(c + poff));
    }
    const Pack<O, 8> t0 = __builtin_shuffle(r[0], r[1], I{0, 8, 2, 10, 4, 12, 6, 14});
    const Pack<O, 8> t1 = __builtin_shuffle(r[0], r[1], I{1, 9, 3, 11, 5, 13, 7, 15});
    const Pack<O, 8> t2 = __builtin_shuffle(r[2], r[3], I{0, 8, 2, 10, 4, 12, 6, 14});
    const Pack<O, 8> t3 = __builtin_shuffle(r[2], r[3], I{1, 9, 3, 11, 5, 13, 7, 15});
    // rows k and k + 4 of the eight
    const Pack<O, 8> u[4] = {__builtin_shuffle(t0, t2, I{0, 1, 8, 9, 4, 5, 12, 13}),
                             __builtin_shuffle(t1, t3, I{0, 1, 8, 9, 4, 5, 12, 13}),
                             __builtin_shuffle(t0, t2, I{2, 3, 10, 11, 6, 7, 14, 15}),
                             __builtin_shuffle(t1, t3, I{2, 3, 10, 11, 6, 7, 14, 15})};
#pragma GCC unroll 4
    for (int k = 0; k < 4; ++k) {
      vx::store<O, 4>(q + static_cast<ptrdiff_t>(i + k) * so, __builtin_shufflevector(u[k], u[k], 0, 1, 2, 3));
      vx::store<O, 4>(q + static_cast<ptrdiff_t>(i + k + 4) * so, __builtin_shufflevector(u[k], u[k], 4, 5, 6, 7));
    }
  }
  lag_lane_group<Op, T, U, S, 4>(op, x + static_cast<ptrdiff_t>(i) * S, ip, poff, q + static_cast<ptrdiff_t>(i) * so,
                                 so, m - i, false, true, more);
}

// P positions of a group at a time: 4 (AVX2 packs) or 8 (AVX-512 ones).
template <class Op, class T, class U, ptrdiff_t S, size_t P>
[[gnu::always_inline]] inline void lag_rows_staged_by(const Op& op, const T* p, ptrdiff_t ip, ptrdiff_t poff, U* q,
                                                      size_t g, size_t b, size_t e) {
  // (P rows at least, of at most kWideLanes outputs)
  alignas(64) U stage[std::max(kStageBytes, P * kWideLanes * sizeof(U)) / sizeof(U)];
  const size_t rows = std::max<size_t>(P, kStageBytes / (g * sizeof(U)) / P * P);
  const ptrdiff_t so = static_cast<ptrdiff_t>(g);
  for (size_t i0 = b; i0 < e; i0 += rows) {
    const size_t m = std::min(rows, e - i0);
    // four lanes a group (eight held more pointers than there are registers)
    for (size_t l0 = 0; l0 < g; l0 += 4) {
      const size_t l = std::min(l0, g - 4);
      const T* x = p + static_cast<ptrdiff_t>(i0) * S + static_cast<ptrdiff_t>(l) * ip;
      if constexpr (P == 8)
        lag_lane_quad8<Op, T, U, S>(op, x, ip, poff, stage + l, so, m, i0 + m < e);
      else
        lag_lane_group<Op, T, U, S, 4>(op, x, ip, poff, stage + l, so, m, false, true, i0 + m < e);
    }
    copy_streamed<U>(stage, q + static_cast<ptrdiff_t>(i0) * so, m * g);
  }
  stream_fence(true);
}

#if defined(__x86_64__) && defined(__GNUC__)
template <class Op, class T, class U, ptrdiff_t S>
[[gnu::target(VX_AVX512), gnu::flatten, gnu::noinline]] void lag_rows_staged_avx512(const Op& op, const T* p,
                                                                                   ptrdiff_t ip, ptrdiff_t poff, U* q,
                                                                                   size_t g, size_t b, size_t e) {
  lag_rows_staged_by<Op, T, U, S, 8>(op, p, ip, poff, q, g, b, e);
}
#endif

template <class Op, class T, class U, ptrdiff_t S>
[[gnu::always_inline]] inline void lag_rows_staged(const Op& op, const T* p, ptrdiff_t ip, ptrdiff_t poff, U* q,
                                                   size_t g, size_t b, size_t e) {
#if defined(__x86_64__) && defined(__GNUC__)
  if constexpr (sizeof(V<U>) == 8)
    if (simd::has_avx512()) return lag_rows_staged_avx512<Op, T, U, S>(op, p, ip, poff, q, g, b, e);
#endif
  lag_rows_staged_by<Op, T, U, S, 4>(op, p, ip, poff, q, g, b, e);
}
template <class Op, class T, class U>
[[gnu::always_inline]] inline void lag_wide_lanes_direct(const Op& op, const T* p, ptrdiff_t s, ptrdiff_t ip,
                                                         ptrdiff_t poff, U* q, ptrdiff_t so, size_t g, size_t b,
                                                         size_t e, bool large, bool nt) {
  auto walk = [&](auto step, auto lanes) __attribute__((always_inline)) {
    constexpr ptrdiff_t S = decltype(step)::value;
    constexpr size_t G = decltype(lanes)::value;
    // positions [i0, i0 + m) of the group of G from lane l0
    auto part = [&](size_t l0, size_t i0, size_t m) __attribute__((always_inline)) {
      const size_t l = std::min(l0, g - G);  // (g is at least G)
      lag_lane_group<Op, T, U, S, G>(op, p + static_cast<ptrdiff_t>(i0) * S + static_cast<ptrdiff_t>(l) * ip, ip,
                                     poff, q + static_cast<ptrdiff_t>(i0) * so + static_cast<ptrdiff_t>(l), so, m,
                                     nt, large);
    };
    if (large && so == static_cast<ptrdiff_t>(g) && (g < 8 || (!nt && g * sizeof(U) > 128))) {
      lag_rows_staged<Op, T, U, S>(op, p, ip, poff, q, g, b, e);
    } else if (large) {
      for (size_t i0 = b; i0 < e; i0 += kDirectBand)
        for (size_t l0 = 0; l0 < g; l0 += G) part(l0, i0, std::min(kDirectBand, e - i0));
    } else {
      for (size_t l0 = 0; l0 < g; l0 += G)
        for (size_t i0 = b; i0 < e; i0 += kDirectSpan) part(l0, i0, std::min(kDirectSpan, e - i0));
    }
  };
  auto lanes = [&](auto step) __attribute__((always_inline)) {
    if (g >= 8)
      walk(step, std::integral_constant<size_t, 8>{});
    else
      walk(step, std::integral_constant<size_t, 4>{});
  };
  if (s == 1)
    lanes(std::integral_constant<ptrdiff_t, 1>{});
  else if (s == -1)
    lanes(std::integral_constant<ptrdiff_t, -1>{});
  else if (s == 2)
    lanes(std::integral_constant<ptrdiff_t, 2>{});
  else
    lanes(std::integral_constant<ptrdiff_t, -2>{});
  stream_fence(nt);
}

// The direct walk's stores: nt where every pack of every row is aligned,
// but not rows a multiple of 512 bytes apart, whose lines streamed went
// slower than stored (64 x 40000 [:, ::-1], 4.6 against 3.4 ms, 256 x 15625
// 6.7 against 3.7); (streamed: 100 x 40000 [:, ::-1], 1.9 ms against 3.25 by
// the block).
template <class Op, class T, class U>
[[gnu::always_inline]] inline void lag_lanes_direct(const Op& op, const T* p, ptrdiff_t s, ptrdiff_t ip,
                                                    ptrdiff_t poff, U* q, ptrdiff_t so, size_t g, size_t b, size_t e,
                                                    bool large) {
  const bool nt = large && pack_aligned<U, 4>(q) && pack_aligned<U, 4>(q + so) &&
                  static_cast<size_t>(std::abs(so)) * sizeof(U) % 512 != 0;
  lag_wide_lanes_direct<Op, T, U>(op, p, s, ip, poff, q, so, g, b, e, large, nt);
}

template <class Op, class T, class U, int W>
void lag_wide_lanes_out(const Op& op, const T* p, ptrdiff_t s, ptrdiff_t ip, ptrdiff_t poff, U* q, ptrdiff_t so,
                        size_t g, size_t b, size_t e, bool nt) {
  if constexpr (W == 4)
    if (direct_stride(s)) return lag_lanes_direct<Op, T, U>(op, p, s, ip, poff, q, so, g, b, e, nt);
  nt = nt && W > 1 && pack_aligned<U, W>(q) && pack_aligned<U, W>(q + so);
  T cells[kWideSpan + kWideFar];
  U outs[kWideLanes][kWideSpan + 8];  // (rows 1 KiB apart would share cache sets)
  const ptrdiff_t lag = -poff / s;
  const size_t far = static_cast<size_t>(lag < 0 ? -lag : lag);
  const ptrdiff_t lo = lag > 0 ? -lag : 0;
  // lane l's stretch of the chunk at i0: its first cell, its span
  auto stretch = [&](size_t i0, size_t l, size_t& span) {
    span = std::min(kWideSpan, e - i0) + far;
    return p + (static_cast<ptrdiff_t>(i0) + lo) * s + static_cast<ptrdiff_t>(l) * ip;
  };
  for (size_t i0 = b; i0 < e; i0 += kWideSpan) {
    const size_t m = std::min(kWideSpan, e - i0), span = m + far;
    const T* a = p + (static_cast<ptrdiff_t>(i0) + lo) * s;
    for (size_t l = 0; l < g; ++l) {
      // (the last lanes ask for the next chunk's first ones)
      const size_t t = l + kWideAhead, ti = t < g ? i0 : i0 + kWideSpan;
      if (ti < e) {
        size_t n;
        const T* x = stretch(ti, t < g ? t : t - g, n);
        const char* low = reinterpret_cast<const char*>(s < 0 ? x + static_cast<ptrdiff_t>(n - 1) * s : x);
        const size_t bytes = ((n - 1) * static_cast<size_t>(std::abs(s)) + 1) * sizeof(T);
        for (size_t c = 0; c < bytes; c += 64) __builtin_prefetch(low + c);
      }
      const T* x = a + static_cast<ptrdiff_t>(l) * ip;
      // (a lane of stride 1 or -1 runs straight from the input)
      if (s == 1) {
        lag_runs_any(op, x - lo, 0, poff, outs[l], 0, m, 1, false);
      } else if (s == -1) {
        lag_run_down<Op, T, U, W>(op, x + lo, poff, outs[l], m, false);
      } else {
        gather_lane<T, W>(x, s, span, cells);
        lag_runs_any(op, cells - lo, 0, -lag, outs[l], 0, m, 1, false);
      }
    }
    transposed_copy<U, W>(outs[0], static_cast<ptrdiff_t>(kWideSpan + 8), 1, q + static_cast<ptrdiff_t>(i0) * so, so,
                          m, g, nt, true);
  }
  stream_fence(nt);
}

// Positions [b, e) of g strided lanes of plain floats (at most kTileLanes;
// lane l's cells at p + l ip + i s, each against the cell poff away, its
// outputs at q + l iq + i so) whose partners lie at most kLagChunk positions
// away, a chunk of positions at a time: the cells of the chunk and their
// partners are gathered, run as lanes of stride 1 (the same operations on
// every cell, so the same bits, in packs instead of one by one) and
// scattered, each copy in the order that reads or writes memory nearer to
// in order (the rows of a slice of a C-order panel and its column-major
// output: one lane at a time reads or writes a line for every cell).
inline constexpr size_t kTileLanes = 8;
template <class Op, class T, class U, int W>
void lag_tiled(const Op& op, const T* p, ptrdiff_t s, ptrdiff_t ip, ptrdiff_t poff, U* q, ptrdiff_t so, ptrdiff_t iq,
               size_t g, size_t b, size_t e, bool nt) {
  if constexpr (W == 4)
    if (iq == 1 && g >= 4 && g <= kTileLanes && direct_stride(s))
      return lag_lanes_direct<Op, T, U>(op, p, s, ip, poff, q, so, g, b, e, nt);
  if (g > kTileLanes) {  // (the caller's wide tiles: ip or iq is 1)
    if (ip == 1) return lag_wide_rows_in<Op, T, U, W>(op, p, s, poff, q, so, iq, g, b, e, nt);
    if (std::abs(s) < std::abs(ip) && e - b >= kWideLong)
      return lag_wide_lanes_out<Op, T, U, W>(op, p, s, ip, poff, q, so, g, b, e, nt);
    return lag_wide_rows_out<Op, T, U, W>(op, p, s, ip, poff, q, so, g, b, e, nt);
  }
  T cells[kTileLanes][2 * kLagChunk];
  U outs[kTileLanes][kLagChunk];
  const ptrdiff_t lag = -poff / s;  // (the caller's lanes are strided: s != 0)
  const size_t far = static_cast<size_t>(lag < 0 ? -lag : lag);
  // positions [i0 - lag, i0 + m) for partners before, [i0, i0 + m - lag) after
  const ptrdiff_t lo = lag > 0 ? -lag : 0;
  const bool rows_in = std::abs(ip) <= std::abs(s), rows_out = std::abs(iq) <= std::abs(so);
  const bool direct = g == 1 && so == 1;  // (one contiguous output: run straight into it)
  for (size_t i0 = b; i0 < e; i0 += kLagChunk) {
    const size_t m = std::min(kLagChunk, e - i0), span = m + far;
    const T* a = p + (static_cast<ptrdiff_t>(i0) + lo) * s;
    if (g == 1) {
      gather_lane<T, W>(a, s, span, cells[0]);
    } else if (rows_in) {
      for (size_t j = 0; j < span; ++j)
        for (size_t l = 0; l < g; ++l) cells[l][j] = a[static_cast<ptrdiff_t>(j) * s + static_cast<ptrdiff_t>(l) * ip];
    } else {
      for (size_t l = 0; l < g; ++l)
        for (size_t j = 0; j < span; ++j) cells[l][j] = a[static_cast<ptrdiff_t>(j) * s + static_cast<ptrdiff_t>(l) * ip];
    }
    U* o = q + static_cast<ptrdiff_t>(i0) * so;
    if (direct) {
      lag_runs_any(op, cells[0] - lo, 0, -lag, o, 0, m, 1, false);
      continue;
    }
    for (size_t l = 0; l < g; ++l) lag_runs_any(op, cells[l] - lo, 0, -lag, outs[l], 0, m, 1, false);
    if (rows_out) {
      for (size_t j = 0; j < m; ++j)
        for (size_t l = 0; l < g; ++l) o[static_cast<ptrdiff_t>(j) * so + static_cast<ptrdiff_t>(l) * iq] = outs[l][j];
    } else {
      for (size_t l = 0; l < g; ++l)
        for (size_t j = 0; j < m; ++j) o[static_cast<ptrdiff_t>(j) * so + static_cast<ptrdiff_t>(l) * iq] = outs[l][j];
    }
  }
}

#if defined(__x86_64__) && defined(__GNUC__)
template <class Op, class T, class U>
[[gnu::target("avx2"), gnu::flatten]] void lag_tiled_avx2(const Op& op, const T* p, ptrdiff_t s, ptrdiff_t ip,
                                                          ptrdiff_t poff, U* q, ptrdiff_t so, ptrdiff_t iq, size_t g,
                                                          size_t b, size_t e, bool nt) {
  lag_tiled<Op, T, U, 4>(op, p, s, ip, poff, q, so, iq, g, b, e, nt);
}
#endif

// Tiles by the fastest walk available (the copies in and out take packs too).
template <class Op, class T, class U>
void lag_tiled_any(const Op& op, const T* p, ptrdiff_t s, ptrdiff_t ip, ptrdiff_t poff, U* q, ptrdiff_t so,
                   ptrdiff_t iq, size_t g, size_t b, size_t e, bool nt) {
#if defined(__x86_64__) && defined(__GNUC__)
  if (wide()) return lag_tiled_avx2(op, p, s, ip, poff, q, so, iq, g, b, e, nt);
#endif
  lag_tiled<Op, T, U, 1>(op, p, s, ip, poff, q, so, iq, g, b, e, false);
}

// The same for one strided lane, whatever its partner's distance: a near
// partner is gathered with the chunk (each cell read once), a far one
// beside it.
template <class Op, class T, class U>
void lag_strided_gathered(const Op& op, const T* p, ptrdiff_t s, ptrdiff_t poff, U* q, ptrdiff_t so, size_t b,
                          size_t e) {
  if (s != 0 && static_cast<size_t>(std::abs(poff / s)) <= kLagChunk)  // (poff is -lag s)
    return lag_tiled_any(op, p, s, 0, poff, q, so, 0, 1, b, e, false);
  T cells[2 * kLagChunk];  // the cells, then their partners
  U outs[kLagChunk];
  for (size_t i0 = b; i0 < e; i0 += kLagChunk) {
    const size_t m = std::min(kLagChunk, e - i0);
    U* o = so == 1 ? q + i0 : outs;
    const T* a = p + static_cast<ptrdiff_t>(i0) * s;
    for (size_t j = 0; j < m; ++j) {
      const T* x = a + static_cast<ptrdiff_t>(j) * s;
      cells[j] = *x;
      cells[kLagChunk + j] = x[poff];
    }
    lag_runs_any(op, cells, 0, static_cast<ptrdiff_t>(kLagChunk), o, 0, m, 1, false);
    if (so != 1)
      for (size_t j = 0; j < m; ++j) q[static_cast<ptrdiff_t>(i0 + j) * so] = outs[j];
  }
}

// The positions [c0, c1) of a lane of n that have a partner inside it.
inline void partnered(size_t n, int64_t lag, size_t& c0, size_t& c1) {
  const uint64_t m = lag < 0 ? uint64_t(0) - static_cast<uint64_t>(lag) : static_cast<uint64_t>(lag);
  if (m >= n) {
    c0 = c1 = 0;
  } else if (lag >= 0) {
    c0 = static_cast<size_t>(m), c1 = n;
  } else {
    c0 = 0, c1 = n - static_cast<size_t>(m);
  }
}

// ---------------------------------------------------------------- the walks

// The walks see cells of the elements' sizes (elementwise/cells.hpp; a type
// that is not its bytes, a String, as itself) and reach the arithmetic
// through a kernel of function pointers: one walk per pair of sizes, compiled
// once (transform_frame.cpp), and per transform and element type only the
// loops that read and write cells.
// A scan's arithmetic: rows of neighbouring lanes, one strided lane, and (F64
// / F32 with AVX2 only) groups of kSlotW lanes side by side.
template <class C>
struct ScanKernel {
  const void* op;
  void (*rows)(const void* op, const C* p, ptrdiff_t s, C* q, ptrdiff_t so, size_t b, size_t n, bool nt);
  void (*lane)(const void* op, const C* p, ptrdiff_t s, C* q, ptrdiff_t so, size_t n);
  void (*slots)(const void* op, const C* const* in, ptrdiff_t s, C* const* out, ptrdiff_t so, size_t n, size_t g,
                bool nt);
};

// A lag transform's arithmetic: nr runs of cnt cells (lag_runs), and the
// positions [b, e) of a strided lane, each against the cell poff away.
template <class CI, class CO>
struct LagKernel {
  const void* op;
  void (*runs)(const void* op, const CI* a0, ptrdiff_t as, ptrdiff_t poff, CO* q0, ptrdiff_t qs, size_t cnt,
               size_t nr, bool nt);
  void (*strided)(const void* op, const CI* p, ptrdiff_t s, ptrdiff_t poff, CO* q, ptrdiff_t so, size_t b,
                  size_t e);
  // positions [0, cnt) of a lane of stride -1 from a (lag_run_down) into a
  // contiguous output; null: by `strided`
  void (*down)(const void* op, const CI* a, ptrdiff_t poff, CO* q, size_t cnt, bool nt) = nullptr;
  // g lanes at once, ip / iq cells apart (lag_tiled; nt: a large output,
  // streamed where whole rows of outputs go out); null: lane by lane
  void (*tiled)(const void* op, const CI* p, ptrdiff_t s, ptrdiff_t ip, ptrdiff_t poff, CO* q, ptrdiff_t so,
                ptrdiff_t iq, size_t g, size_t b, size_t e, bool nt) = nullptr;
  // heavy_op_v: a large output streams from kStreamBytes whatever is read
  bool heavy = false;
};

// The walks: out (the input's shape, laid out by alloc_out) from in along axis a.
template <class C>
void scan_walk(const NdView<const C>& in, const NdView<C>& out, size_t a, bool par, const ScanKernel<C>& k);
template <class CI, class CO>
void lag_walk(const NdView<const CI>& in, const NdView<CO>& out, size_t a, bool par, int64_t lag,
              const LagKernel<CI, CO>& k, const CO& edge);

#define VORNIX_SCAN_CELLS(X) X(Cell<4>) X(Cell<8>) X(Cell<16>)
#define VORNIX_LAG_CELLS(X)                                                                                   \
  X(Cell<1>, Cell<1>) X(Cell<4>, Cell<4>) X(Cell<8>, Cell<8>) X(Cell<16>, Cell<16>) X(Cell<4>, Cell<8>) \
  X(Cell<16>, Cell<8>) X(std::string, std::string)
#define VORNIX_SCAN_DECL(C) \
  extern template void scan_walk<C>(const NdView<const C>&, const NdView<C>&, size_t, bool, const ScanKernel<C>&);
#define VORNIX_LAG_DECL(CI, CO)                                                                             \
  extern template void lag_walk<CI, CO>(const NdView<const CI>&, const NdView<CO>&, size_t, bool, int64_t, \
                                        const LagKernel<CI, CO>&, const CO&);
VORNIX_SCAN_CELLS(VORNIX_SCAN_DECL)
VORNIX_LAG_CELLS(VORNIX_LAG_DECL)
#undef VORNIX_SCAN_DECL
#undef VORNIX_LAG_DECL

// The output of a transform of `in`: the input's shape, row-major when the
// input is, column-major otherwise.
template <class U, class T>
NdArray<U> alloc_out(const NdView<const T>& in) {
  const bool row = in.is_c_contiguous();
  return NdArray<U>::with_layout(in.shape, row ? c_strides(in.shape) : f_strides(in.shape), 0);
}

// The kernels of an op and its element types, reached through the cells.
template <class Op, class T>
struct ScanThunks {
  using C = cell_t<T>;
  static void rows(const void* op, const C* p, ptrdiff_t s, C* q, ptrdiff_t so, size_t b, size_t n, bool nt) {
    scan_rows_any(*static_cast<const Op*>(op), elem_ptr<const T>(p), s, elem_ptr<T>(q), so, b, n,
                  nt);
  }
  static void lane(const void* op, const C* p, ptrdiff_t s, C* q, ptrdiff_t so, size_t n) {
    scan_lane(*static_cast<const Op*>(op), elem_ptr<const T>(p), s, elem_ptr<T>(q), so, n);
  }
#if defined(__x86_64__) && defined(__GNUC__)
  static void slots(const void* op, const C* const* in, ptrdiff_t s, C* const* out, ptrdiff_t so, size_t n, size_t g,
                    bool nt) {
    scan_slots_avx2(*static_cast<const Op*>(op), static_cast<const T* const*>(static_cast<const void*>(in)), s,
                    static_cast<T* const*>(static_cast<const void*>(out)), so, n, g, nt);
  }
#endif
};

template <class Op, class T, class U>
struct LagThunks {
  using CI = cell_or_t<T>;
  using CO = cell_or_t<U>;
  static void runs(const void* op, const CI* a0, ptrdiff_t as, ptrdiff_t poff, CO* q0, ptrdiff_t qs, size_t cnt,
                   size_t nr, bool nt) {
    lag_runs_any(*static_cast<const Op*>(op), elem_ptr<const T>(a0), as, poff, elem_ptr<U>(q0), qs,
                 cnt, nr, nt);
  }
  static void strided(const void* op, const CI* p, ptrdiff_t s, ptrdiff_t poff, CO* q, ptrdiff_t so, size_t b,
                      size_t e) {
    const Op& o = *static_cast<const Op*>(op);
    const T* pt = elem_ptr<const T>(p);
    U* qt = elem_ptr<U>(q);
    if constexpr (lag_packs_v<T, U> && !copy_op_v<Op>)
      if (e - b >= 16) return lag_strided_gathered(o, pt, s, poff, qt, so, b, e);
    auto each = [&](auto step, auto ostep) {
      for (size_t i = b; i < e; ++i) {
        const T* x = pt + static_cast<ptrdiff_t>(i) * step;
        qt[static_cast<ptrdiff_t>(i) * ostep] = o.cell(*x, x[poff]);
      }
    };
    // (a reversed block into a contiguous output: strides the compiler knows copy in packs)
    if (s == -1 && so == 1) return each(std::integral_constant<ptrdiff_t, -1>{}, std::integral_constant<ptrdiff_t, 1>{});
    each(s, so);
  }
#if defined(__x86_64__) && defined(__GNUC__)
  static void down(const void* op, const CI* a, ptrdiff_t poff, CO* q, size_t cnt, bool nt) {
    lag_run_down_avx2(*static_cast<const Op*>(op), elem_ptr<const T>(a), poff, elem_ptr<U>(q), cnt, nt);
  }
#endif
  static void tiled(const void* op, const CI* p, ptrdiff_t s, ptrdiff_t ip, ptrdiff_t poff, CO* q, ptrdiff_t so,
                    ptrdiff_t iq, size_t g, size_t b, size_t e, bool nt) {
    lag_tiled_any(*static_cast<const Op*>(op), elem_ptr<const T>(p), s, ip, poff, elem_ptr<U>(q), so, iq, g, b, e,
                  nt);
  }
};

// Runs a cumulative scan along `axis` of `in`.  An input without elements
// gives an empty output; a 0-d input has no axis to scan along.
template <class Op, class T>
NdArray<typename Op::Out> cumulative_along_axis(const NdView<const T>& in, int32_t axis, bool par, const Op& op) {
  using U = typename Op::Out;
  static_assert(std::is_same_v<T, U>);
  NdArray<U> out = alloc_out<U>(in);
  if (in.ndim() > 0 && in.size() == 0) return out;
  const size_t a = norm_axis(axis, in.ndim());
  using Th = ScanThunks<Op, T>;
  ScanKernel<cell_t<T>> k{&op, &Th::rows, &Th::lane, nullptr};
#if defined(__x86_64__) && defined(__GNUC__)
  if constexpr (pack_elem_v<T>) k.slots = &Th::slots;
#endif
  scan_walk(as_cells(in), as_cells(out.view), a, par, k);
  return out;
}

// Runs a lag transform along `axis` of `in`: out[i] = op(x[i], x[i - lag])
// where i - lag is inside the lane, `edge` elsewhere.
template <class Op, class T>
NdArray<typename Op::Out> lag_axis(const NdView<const T>& in, int32_t axis, bool par, int64_t lag, const Op& op,
                                   const typename Op::Out& edge) {
  using U = typename Op::Out;
  NdArray<U> out = alloc_out<U>(in);
  if (in.ndim() > 0 && in.size() == 0) return out;
  const size_t a = norm_axis(axis, in.ndim());
  using Th = LagThunks<Op, T, U>;
  LagKernel<cell_or_t<T>, cell_or_t<U>> k{&op, &Th::runs, &Th::strided};
  k.heavy = heavy_op_v<Op>;
  if constexpr (lag_packs_v<T, U>) {
    k.tiled = &Th::tiled;
#if defined(__x86_64__) && defined(__GNUC__)
    if (wide()) k.down = &Th::down;
#endif
  }
  // The edge is copied into a cell rather than viewed as one: an OptF32 or
  // OptI32 edge (a local of the caller) is aligned to 4 bytes only, its cell
  // to 8.
  if constexpr (cell_like_v<U>) {
    cell_or_t<U> cell;
    std::memcpy(&cell, std::addressof(edge), sizeof cell);
    lag_walk(cells_of(in), cells_of(out.view), a, par, lag, k, cell);
  } else {
    lag_walk(cells_of(in), cells_of(out.view), a, par, lag, k, edge);
  }
  return out;
}

}  // namespace vornix::transform
