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
//                                                plain F64 / F32 cells, the same IEEE
//                                                operations as cell
//   static constexpr bool copy;                  out = partner, cell for cell
//
// Positions without a partner get the caller's edge value.
//
// The frame owns the rest: reading cells, writing missing outputs, the
// output's layout, the walks, the vector paths and `par`:
//   - a lane of stride 1 is walked along itself (lag transforms: with packs);
//   - lanes that sit next to each other in memory (axis 0 of C-order data)
//     are walked row by row, reading and writing whole rows, a pack holding
//     neighbouring lanes (lag transforms over whole rows: one run);
//   - short lanes that follow one another in one block (the last axis of
//     C-order data) go as one run for lag transforms, the ends of each lane
//     written after;
//   - other lanes of F64 / F32 scans go W at a time, one lane per slot, so
//     the running values of W lanes advance together;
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
#include <limits>
#include <memory>
#include <type_traits>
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
// where whole aligned packs go out: they pass the caches, which they would
// not fit anyway, and skip reading every output line before writing it
// (a third less memory traffic).  Small outputs stay in the caches for
// whatever reads them next.
inline constexpr size_t kStreamBytes = size_t(16) << 20;

// A whole pack to p, streamed past the caches when `nt` (p aligned to the
// pack; 256-bit packs of F64 / F32 only, inside the AVX2 walks).
template <class S, int W>
[[gnu::always_inline]] inline void store_out(S* p, Pack<S, W> v, bool nt) {
#if defined(__x86_64__) && defined(__GNUC__)
  if constexpr (std::is_same_v<S, double> && W == 4) {
    if (nt) return __builtin_ia32_movntpd256(p, v);
  } else if constexpr (std::is_same_v<S, float> && W == 8) {
    if (nt) return __builtin_ia32_movntps256(p, v);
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

// One lane (first element p, stride s; output q, stride so) of n positions.
template <class Op, class T, class U>
void scan_lane(const Op& op, const T* p, ptrdiff_t s, U* q, ptrdiff_t so, size_t n) {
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
        vx::transpose4<S>(x);
#pragma GCC unroll 4
        for (int k = 0; k < 4; ++k) {
          const auto ok = vx::not_nan(x[k]);
          const Pack<S, 4> v = op.template step<4>(st, x[k], ok);
          x[k] = vx::select(vx::both(ok, vx::not_nan(v)), v, nan);
        }
        vx::transpose4<S>(x);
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
  if constexpr (pack_elem_v<T> && std::is_same_v<T, U>)
    if (wide()) return scan_rows_avx2(op, p, s, q, so, b, n, nt);
#endif
  scan_rows<Op, T, U, 1>(op, p, s, q, so, b, n, false);
}

// ---------------------------------------------------------------- lag transforms

template <class Op>
inline constexpr bool copy_op_v = [] {
  if constexpr (requires { Op::copy; })
    return Op::copy;
  else
    return false;
}();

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
      if (stream)
        for (; !pack_aligned<O, W>(q + i); ++i) q[i] = op.cell(a[i], b[i]);
      for (; i + W <= cnt; i += W) {
        if constexpr (copy_op_v<Op>)
          store_out<O, W>(q + i, vx::load<S, W>(b + i), stream);
        else
          store_out<O, W>(q + i, op.template packed<W>(vx::load<S, W>(a + i), vx::load<S, W>(b + i)), stream);
      }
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

template <class Op, class T, class U>
void lag_runs_any(const Op& op, const T* a0, ptrdiff_t as, ptrdiff_t poff, U* q0, ptrdiff_t qs, size_t cnt,
                  size_t nr, bool nt) {
#if defined(__x86_64__) && defined(__GNUC__)
  // (plain copies go by memmove, unless streamed)
  if constexpr (pack_elem_v<T> && pack_elem_v<U>)
    if (wide() && (nt || !copy_op_v<Op>)) return lag_runs_avx2(op, a0, as, poff, q0, qs, cnt, nr, nt);
#endif
  lag_runs<Op, T, U, 1>(op, a0, as, poff, q0, qs, cnt, nr, false);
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

// Positions [r0, r1) of one lane of n (first element p, stride s; output q,
// stride so).
template <class Op, class T, class U>
void lag_lane(const Op& op, const T* p, ptrdiff_t s, U* q, ptrdiff_t so, size_t n, int64_t lag, size_t r0, size_t r1,
              const U& edge, bool nt) {
  size_t c0, c1;
  partnered(n, lag, c0, c1);
  const size_t b = std::clamp(c0, r0, r1), e = std::clamp(c1, b, r1);  // [b, e): positions with a partner
  auto fill = [&](size_t f0, size_t f1) {
    if (so == 1)
      std::fill(q + f0, q + f1, edge);
    else
      for (size_t i = f0; i < f1; ++i) q[static_cast<ptrdiff_t>(i) * so] = edge;
  };
  fill(r0, b);
  if (b < e) {
    if (s == 1 && so == 1) {
      lag_runs_any(op, p + b, 0, -static_cast<ptrdiff_t>(lag), q + b, 0, e - b, 1, nt);
    } else {
      const ptrdiff_t poff = -static_cast<ptrdiff_t>(lag) * s;
      for (size_t i = b; i < e; ++i) {
        const T* a = p + static_cast<ptrdiff_t>(i) * s;
        q[static_cast<ptrdiff_t>(i) * so] = op.cell(*a, a[poff]);
      }
    }
  }
  fill(e, r1);
}

// Rows [r0, r1) of b neighbouring lanes of n positions.
template <class Op, class T, class U>
void lag_rows(const Op& op, const T* p, ptrdiff_t s, U* q, ptrdiff_t so, size_t b, size_t n, int64_t lag, size_t r0,
              size_t r1, const U& edge, bool nt) {
  size_t c0, c1;
  partnered(n, lag, c0, c1);
  const size_t cb = std::clamp(c0, r0, r1), ce = std::clamp(c1, cb, r1);
  if (s == static_cast<ptrdiff_t>(b) && so == static_cast<ptrdiff_t>(b)) {
    // whole rows one after another (a C-order panel): the rows are one run
    std::fill(q + static_cast<ptrdiff_t>(r0) * so, q + static_cast<ptrdiff_t>(cb) * so, edge);
    if (cb < ce)
      lag_runs_any(op, p + static_cast<ptrdiff_t>(cb) * s, 0, -static_cast<ptrdiff_t>(lag) * s,
                   q + static_cast<ptrdiff_t>(cb) * so, 0, (ce - cb) * b, 1, nt);
    std::fill(q + static_cast<ptrdiff_t>(ce) * so, q + static_cast<ptrdiff_t>(r1) * so, edge);
    return;
  }
  auto fill = [&](size_t f0, size_t f1) {
    for (size_t r = f0; r < f1; ++r) {
      U* o = q + static_cast<ptrdiff_t>(r) * so;
      std::fill(o, o + b, edge);
    }
  };
  fill(r0, cb);
  if (cb < ce)
    lag_runs_any(op, p + static_cast<ptrdiff_t>(cb) * s, s, -static_cast<ptrdiff_t>(lag) * s,
                 q + static_cast<ptrdiff_t>(cb) * so, so, b, ce - cb, nt);
  fill(ce, r1);
}

// ---------------------------------------------------------------- the walk of an array

// Lanes of a neighbouring block walked together (whole rows of most panels).
inline constexpr size_t kRowBlock = 4096;
// Elements of one task of `par`, at least.
inline constexpr size_t kTaskElems = size_t(1) << 15;

// The output of a transform of `in`: the input's shape, row-major when the
// input is, column-major otherwise.
template <class U, class T>
NdArray<U> alloc_out(const NdView<const T>& in) {
  const bool row = in.is_c_contiguous();
  return NdArray<U>::with_layout(in.shape, row ? c_strides(in.shape) : f_strides(in.shape), 0);
}

// How the lanes of an array along an axis are walked.
template <class T, class U>
struct Plan {
  NdView<const T> in;
  NdView<U> out;
  size_t a = 0;        // the axis
  size_t n = 0;        // lane length
  ptrdiff_t si = 0, so = 0;
  size_t g = 0;        // the axis of neighbouring lanes (row walk), or ndim: none
  size_t m = 0;        // lanes along g
  size_t others = 1;   // positions of the axes other than a and g
  size_t lanes = 0;

  bool rows() const { return g < in.ndim(); }
  // Offsets of the first lane of position r of the other axes (row walk).
  void offsets(size_t r, ptrdiff_t& io, ptrdiff_t& oo) const {
    io = oo = 0;
    for (size_t k = in.ndim(); k-- > 0;) {
      if (k == a || k == g) continue;
      const size_t idx = r % in.shape[k];
      r /= in.shape[k];
      io += static_cast<ptrdiff_t>(idx) * in.strides[k];
      oo += static_cast<ptrdiff_t>(idx) * out.strides[k];
    }
  }
};

template <class T, class U>
Plan<T, U> make_plan(const NdView<const T>& in, const NdView<U>& out, size_t a) {
  Plan<T, U> pl;
  pl.in = in, pl.out = out, pl.a = a;
  pl.n = in.shape[a];
  pl.si = in.strides[a], pl.so = out.strides[a];
  pl.lanes = in.lane_count(a);
  pl.g = in.ndim();
  // an axis along which neighbouring lanes are adjacent in input and output
  if (pl.n > 1 && pl.si != 1 && pl.si != -1)
    for (size_t k = 0; k < in.ndim(); ++k)
      if (k != a && in.shape[k] > 1 && in.strides[k] == 1 && out.strides[k] == 1) pl.g = k;
  if (pl.rows()) {
    pl.m = in.shape[pl.g];
    for (size_t k = 0; k < in.ndim(); ++k)
      if (k != a && k != pl.g) pl.others *= in.shape[k];
  }
  return pl;
}

// The first elements of lanes [j0, j1) of a view along axis a, in lane order
// (row-major over the other axes), stepping along the innermost of them.
template <class E>
void lane_starts(const NdView<E>& v, size_t a, size_t j0, size_t j1, E** out) {
  if (j0 >= j1) return;
  size_t k = v.ndim() - 1;
  if (k == a) {
    if (k == 0) {
      out[0] = v.lane_start(a, j0);  // one axis: one lane
      return;
    }
    --k;
  }
  const size_t len = v.shape[k];
  const ptrdiff_t st = v.strides[k];
  E* p = v.lane_start(a, j0);
  size_t pos = j0 % len;
  for (size_t j = j0; j < j1; ++j) {
    out[j - j0] = p;
    if (++pos == len) {
      pos = 0;
      if (j + 1 < j1) p = v.lane_start(a, j + 1);
    } else {
      p += st;
    }
  }
}

// Lanes per block of the row walk: whole rows without par; with par whole
// cache lines of output per task and stretches of rows of at least a few KiB
// (shorter ones defeat the prefetcher).
template <class T, class U>
size_t row_block(const Plan<T, U>& pl, bool par, size_t threads) {
  if (!par) return kRowBlock;
  const size_t want = (pl.m * pl.others + 4 * threads - 1) / (4 * threads);
  const size_t least = std::max<size_t>(8, 2048 / sizeof(T));
  return std::min(kRowBlock, std::max((want + 7) / 8 * 8, least));
}

// Runs a scan along `axis` of `in`.  An input without elements gives an
// empty output; a 0-d input has no axis to scan along.
template <class Op, class T>
NdArray<typename Op::Out> scan_axis(const NdView<const T>& in, int32_t axis, bool par, const Op& op) {
  using U = typename Op::Out;
  NdArray<U> out = alloc_out<U>(in);
  if (in.ndim() > 0 && in.size() == 0) return out;
  const size_t a = norm_axis(axis, in.ndim());
  const Plan<T, U> pl = make_plan(in, out.view, a);
  const size_t threads = par ? pool::num_threads() : 1;
  const size_t n = pl.n;
  const bool nt = out.size() * sizeof(U) >= kStreamBytes;

  if (pl.rows()) {
    const size_t block = row_block(pl, par, threads);
    const size_t nb = (pl.m + block - 1) / block;
    const size_t units = pl.others * nb;
    for_each_lane_index(units, par && units > 1, [&](size_t u) {
      ptrdiff_t io, oo;
      pl.offsets(u / nb, io, oo);
      const size_t j0 = (u % nb) * block;
      scan_rows_any(op, in.ptr + io + static_cast<ptrdiff_t>(j0), pl.si, out.view.ptr + oo + static_cast<ptrdiff_t>(j0),
                    pl.so, std::min(block, pl.m - j0), n, nt);
    });
    return out;
  }

  // W lanes side by side where there are enough of them, else one by one
  bool slots = false;
  if constexpr (pack_elem_v<T> && std::is_same_v<T, U>) slots = wide() && pl.lanes >= kSlotW && n > 1;
  const size_t group = slots ? kSlotW : 1;
  const size_t groups = (pl.lanes + group - 1) / group;
  const size_t per = std::max<size_t>(1, kTaskElems / std::max<size_t>(n * group, 1));
  const size_t tasks = (groups + per - 1) / per;
  for_each_lane_index(tasks, par && tasks > 1, [&](size_t t) {
    const size_t j0 = t * per * group, j1 = std::min(pl.lanes, j0 + per * group);
    std::vector<const T*> lin(j1 - j0);
    std::vector<U*> lout(j1 - j0);
    lane_starts(in, a, j0, j1, lin.data());
    lane_starts(out.view, a, j0, j1, lout.data());
    size_t done = 0;
#if defined(__x86_64__) && defined(__GNUC__)
    if constexpr (pack_elem_v<T> && std::is_same_v<T, U>) {
      if (slots) {
        done = (j1 - j0) / kSlotW * kSlotW;
        scan_slots_avx2(op, lin.data(), pl.si, lout.data(), pl.so, n, done / kSlotW, nt);
      }
    }
#endif
    for (size_t j = done; j < j1 - j0; ++j) scan_lane(op, lin[j], pl.si, lout[j], pl.so, n);
  });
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
  const Plan<T, U> pl = make_plan(in, out.view, a);
  const size_t threads = par ? pool::num_threads() : 1;
  const size_t n = pl.n;
  const bool nt = out.size() * sizeof(U) >= kStreamBytes;

  // Ranges of rows of long lanes when there is too little else to share.
  auto row_chunks = [&](size_t units, size_t lane_elems) -> size_t {
    if (!par || units >= 4 * threads) return 1;
    const size_t most = std::max<size_t>(1, n * lane_elems / kTaskElems);
    return std::max<size_t>(1, std::min({most, n, (4 * threads + units - 1) / units}));
  };

  // Lanes that lie one after another in one block of memory, the output
  // alike (short rows of C-order data along the last axis): one run over
  // the block, then each lane's positions without a partner get the edge
  // value (the run gave them values from the neighbouring lane).
  if constexpr (std::is_trivially_copyable_v<T>) {
    if (pl.si == 1 && pl.lanes > 1 && n < kRowBlock && in.strides == out.view.strides &&
        in.contiguous_block() == std::optional<const T*>(in.ptr)) {
      const size_t total = in.size();
      size_t c0, c1;
      partnered(n, lag, c0, c1);
      const size_t per = std::max<size_t>(1, kTaskElems / n);
      const size_t tasks = (pl.lanes + per - 1) / per;
      for_each_lane_index(tasks, par && tasks > 1, [&](size_t t) {
        const size_t j0 = t * per, j1 = std::min(pl.lanes, j0 + per);
        if (c0 < c1) {
          // positions whose partner lies inside the block
          const size_t lo = std::max(j0 * n, c0), hi = std::min(j1 * n, total - (n - c1));
          if (lo < hi)
            lag_runs_any(op, in.ptr + lo, 0, -static_cast<ptrdiff_t>(lag), out.view.ptr + lo, 0, hi - lo, 1, nt);
        }
        for (size_t j = j0; j < j1; ++j) {
          U* q = out.view.ptr + j * n;
          std::fill(q, q + c0, edge);
          std::fill(q + std::max(c0, c1), q + n, edge);
        }
      });
      return out;
    }
  }

  if (pl.rows()) {
    const size_t block = row_block(pl, par, threads);
    const size_t nb = (pl.m + block - 1) / block;
    const size_t lane_units = pl.others * nb;
    const size_t chunks = row_chunks(lane_units, std::min(block, pl.m));
    const size_t units = lane_units * chunks;
    for_each_lane_index(units, par && units > 1, [&](size_t u) {
      const size_t lu = u / chunks, c = u % chunks;
      ptrdiff_t io, oo;
      pl.offsets(lu / nb, io, oo);
      const size_t j0 = (lu % nb) * block;
      lag_rows(op, in.ptr + io + static_cast<ptrdiff_t>(j0), pl.si, out.view.ptr + oo + static_cast<ptrdiff_t>(j0),
               pl.so, std::min(block, pl.m - j0), n, lag, c * n / chunks, (c + 1) * n / chunks, edge, nt);
    });
    return out;
  }

  const size_t per = std::max<size_t>(1, kTaskElems / std::max<size_t>(n, 1));
  const size_t lane_units = (pl.lanes + per - 1) / per;
  const size_t chunks = row_chunks(lane_units, 1);
  const size_t units = lane_units * chunks;
  for_each_lane_index(units, par && units > 1, [&](size_t u) {
    const size_t lu = u / chunks, c = u % chunks;
    const size_t r0 = c * n / chunks, r1 = (c + 1) * n / chunks;
    for (size_t j = lu * per, je = std::min(pl.lanes, j + per); j < je; ++j)
      lag_lane(op, in.lane_start(a, j), pl.si, out.view.lane_start(a, j), pl.so, n, lag, r0, r1, edge, nt);
  });
  return out;
}

}  // namespace vornix::transform
