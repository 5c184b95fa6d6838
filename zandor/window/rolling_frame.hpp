// The frame of every running-window statistic along an axis.
//
// A statistic supplies only its window arithmetic:
//
//   template <int W> struct State;               with `auto fields()` tying its members
//   template <int W> void step(State<W>&, const Step<W>&) const;
//                                                one value enters, one leaves
//   template <int W> Pack<double, W> value(const State<W>&, Count<double, W> n) const;
//   double empty_value() const;                  the value of a window of 0 positions
//   static constexpr bool nan_with_infinities;   an infinity in the window gives NaN
//                                                (otherwise +inf, -inf, or NaN for both)
//   static constexpr size_t direct_max;          windows up to this long are summed afresh
//
// and the frame owns the rest: reading cells as doubles (missing is NaN),
// counting valid values and infinities (which never enter the arithmetic),
// min_periods, windows emptied of valid values (the state starts afresh, so
// no rounding residue stays behind), the walks, the vector paths and `par`.
//
// Restart points fix the arithmetic of a lane whatever walks it: at every
// position p that is a multiple of B (a power of two chosen from the window
// alone) the state is rebuilt from the values of the window ending at p, as
// if the lane started there; other positions step the state of p - 1.  So
// pieces of a lane cut at restart points can run anywhere, in any order, and
// give the same bits:
//   - one lane walked element by element;
//   - lanes that sit next to each other in memory (axis 0 of C-order data)
//     walked row by row, a pack holding neighbouring lanes;
//   - pieces of one long lane side by side in the slots of a pack;
//   - with `par`, lanes, blocks of lanes and ranges of pieces on the pool.
// Short windows (up to direct_max) restart at every position: each value is
// the window's own values added up in lane order.  Long ones rebuild every
// B >= 64 w positions, a small cost that also bounds the drift of running sums.
#pragma once

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <vector>

#include "zandor/base/apply.hpp"
#include "zandor/base/cpu.hpp"
#include "zandor/base/ndarray.hpp"
#include "zandor/base/pack.hpp"
#include "zandor/base/pool.hpp"
#include "zandor/datatype/types.hpp"

namespace vornix::rolling {

using vx::Count;
using vx::Mask;
using vx::Pack;

inline constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
inline constexpr double kInf = std::numeric_limits<double>::infinity();

// What a statistic sees of one step, slot by slot.
template <int W>
struct Step {
  Pack<double, W> xv, ov;      // entering / leaving value, 0 unless valid and finite
  Mask<double, W> okx, oko;    // entering / leaving value is valid (infinities are)
  Mask<double, W> finx, fino;  // ... valid and finite
  Count<double, W> nx, no;     // 1 where okx / oko
  Count<double, W> n0, n;      // valid values in the window before / after the step
};

// s + v with Kahan compensation c, where `take`.
template <class P, class M>
[[gnu::always_inline]] inline void kahan_add(P& s, P& c, P v, M take) {
  const P y = v - c;
  const P t = s + y;
  const P nc = (t - s) - y;
  s = vx::select(take, t, s);
  c = vx::select(take, nc, c);
}

// Slot values of a table at per-slot indices.
template <int W>
[[gnu::always_inline]] inline Pack<double, W> gather(const double* table, Count<double, W> idx) {
  if constexpr (W == 1) {
    return table[idx];
  } else {
    Pack<double, W> r;
    for (int k = 0; k < W; ++k) r[k] = table[idx[k]];
    return r;
  }
}

// A cell as a double; missing is NaN.
template <class T>
[[gnu::always_inline]] inline double cell_f64(const T& x) {
  if constexpr (is_opt_v<T>)
    return x.has_value() ? static_cast<double>(*x) : kNaN;
  else
    return static_cast<double>(x);
}

// The positions between restart points: 1 (every position) for short
// windows, else a power of two of at least 64 windows.
inline size_t restart_interval(size_t w, size_t direct_max) {
  if (w <= direct_max) return 1;
  return std::bit_ceil(std::max<size_t>(64 * w, 4096));
}

// The per-slot state of the frame around a statistic's own.
template <class Stat, int W>
struct Frame {
  typename Stat::template State<W> st;
  Count<double, W> n, pinf, ninf;
  bool inf;  // some slot's window holds an infinity
};

template <class Stat, int W>
[[gnu::always_inline]] inline void clear(Frame<Stat, W>& f) {
  // every statistic starts from zeros
  std::apply([](auto&... x) { ((x = std::remove_reference_t<decltype(x)>{}), ...); }, f.st.fields());
  f.n = f.pinf = f.ninf = Count<double, W>{};
  f.inf = false;
}

// One step: x enters, o leaves (NaN slots: nothing there).
template <class Stat, int W>
[[gnu::always_inline]] inline void step(const Stat& stat, Frame<Stat, W>& f, Pack<double, W> x, Pack<double, W> o) {
  using P = Pack<double, W>;
  using C = Count<double, W>;
  Step<W> e;
  const P zero = vx::splat<double, W>(0.0), inf = vx::splat<double, W>(kInf);
  e.okx = vx::not_nan(x);
  e.oko = vx::not_nan(o);
  e.finx = vx::finite(x);
  e.fino = vx::finite(o);
  e.xv = vx::select(e.finx, x, zero);
  e.ov = vx::select(e.fino, o, zero);
  e.nx = e.no = C{};
  vx::count_if(e.nx, e.okx);
  vx::count_if(e.no, e.oko);
  e.n0 = f.n;
  e.n = f.n + e.nx - e.no;
  f.n = e.n;
  // infinities are rare: one test of the two values sends them to the count
  if (__builtin_expect(vx::any(vx::either(vx::both(e.okx, vx::negate(e.finx)), vx::both(e.oko, vx::negate(e.fino)))), 0)) {
    C pi{}, po{}, ni{}, no{};
    vx::count_if(pi, x == inf);
    vx::count_if(po, o == inf);
    vx::count_if(ni, x == -inf);
    vx::count_if(no, o == -inf);
    f.pinf = f.pinf + pi - po;
    f.ninf = f.ninf + ni - no;
    f.inf = vx::any(vx::either(f.pinf != C{}, f.ninf != C{}));
  }
  stat.step(f.st, e);
  // a window emptied of valid values starts afresh: no residue stays behind
  const auto empty = e.n == C{};
  if constexpr (W == 1) {
    if (__builtin_expect(empty, 0)) clear(f);
  } else {
    if (__builtin_expect(vx::any(empty), 0)) {
      Frame<Stat, W> fresh;
      clear(fresh);
      auto a = f.st.fields();
      auto b = fresh.st.fields();
      [&]<size_t... I>(std::index_sequence<I...>) {
        ((std::get<I>(a) = vx::select(empty, std::get<I>(b), std::get<I>(a))), ...);
      }(std::make_index_sequence<std::tuple_size_v<decltype(a)>>{});
    }
  }
}

// The output of the window the frame holds.
template <class Stat, int W>
[[gnu::always_inline]] inline Pack<double, W> emit(const Stat& stat, const Frame<Stat, W>& f, Count<double, W> minp) {
  using P = Pack<double, W>;
  using C = Count<double, W>;
  P v = stat.value(f.st, f.n);
  if (__builtin_expect(f.inf, 0)) {
    const auto with_inf = vx::either(f.pinf != C{}, f.ninf != C{});
    P iv;
    if constexpr (Stat::nan_with_infinities) {
      iv = vx::splat<double, W>(kNaN);
    } else {
      const auto both = vx::both(f.pinf != C{}, f.ninf != C{});
      iv = vx::select(both, vx::splat<double, W>(kNaN),
                      vx::select(f.pinf != C{}, vx::splat<double, W>(kInf), vx::splat<double, W>(-kInf)));
    }
    v = vx::select(with_inf, iv, v);
  }
  return vx::select(f.n < minp, vx::splat<double, W>(kNaN), v);
}

// The walk of G packs of W slots over steps [t0, t1) of their positions.
// load(pos, g) gives pack g with the values at the slots' positions when slot
// 0 stands at lane position pos; store(pos, g, v) writes the outputs there.
// All slots share their phase: a restart for one is a restart for all, and
// every slot's window starts at or after position 0 (callers see to that).
// pos(t) = a0 + t * dt is the position of slot 0 at step t.
struct Walk {
  size_t a0, dt, t0, t1, w, B, minp;
};

// No batches: every step goes through load and store.
struct NoBatch {
  static constexpr bool enabled = false;
};

// `batch`, when enabled, runs W whole steps of one frame at once from
// position pos (dt = 1, no restart among them, every leaving value inside
// the lane): batch(pos, frame, minp).
template <class Stat, int W, class Load, class Store, class Batch = NoBatch>
[[gnu::always_inline]] inline void walk(const Stat& stat, size_t G, const Walk& k, Load&& load, Store&& store,
                                        Batch&& batch = {}) {
  using P = Pack<double, W>;
  std::unique_ptr<Frame<Stat, W>[]> fr(new Frame<Stat, W>[G]);
  const P none = vx::splat<double, W>(kNaN);
  const Count<double, W> minp = vx::splat<vx::int_of<double>, W>(static_cast<int64_t>(k.minp));
  bool fresh = true;
  for (size_t t = k.t0; t < k.t1; ++t) {
    const size_t pos = k.a0 + t * k.dt;
    if (fresh || pos % k.B == 0) {
      // rebuild from the window's own values, as if the lane began there
      fresh = false;
      const size_t first = pos + 1 >= k.w ? pos + 1 - k.w : 0;
      if (pos % k.B != 0) {
        // a walk that starts between restart points resumes from the last one
        const size_t r = pos - pos % k.B;
        for (size_t g = 0; g < G; ++g) clear(fr[g]);
        const size_t rf = r + 1 >= k.w ? r + 1 - k.w : 0;
        for (size_t u = rf; u <= r; ++u)
          for (size_t g = 0; g < G; ++g) step(stat, fr[g], load(u, g), none);
        for (size_t u = r + 1; u < pos; ++u)
          for (size_t g = 0; g < G; ++g) step(stat, fr[g], load(u, g), u >= k.w ? load(u - k.w, g) : none);
        for (size_t g = 0; g < G; ++g) step(stat, fr[g], load(pos, g), pos >= k.w ? load(pos - k.w, g) : none);
      } else {
        for (size_t g = 0; g < G; ++g) clear(fr[g]);
        for (size_t u = first; u <= pos; ++u)
          for (size_t g = 0; g < G; ++g) step(stat, fr[g], load(u, g), none);
      }
    } else {
      if constexpr (std::remove_reference_t<Batch>::enabled) {
        // W steps at once while no restart and no lane start is near
        const size_t end = k.a0 + k.t1;
        const size_t restart = (pos / k.B + 1) * k.B;
        if (pos >= k.w && pos + W <= std::min(end, restart)) {
          batch(pos, fr[0], minp);
          t += W - 1;
          continue;
        }
      }
      for (size_t g = 0; g < G; ++g) step(stat, fr[g], load(pos, g), pos >= k.w ? load(pos - k.w, g) : none);
    }
    for (size_t g = 0; g < G; ++g) store(pos, g, emit(stat, fr[g], minp));
  }
}

// ---------------------------------------------------------------- walks by layout

template <class T>
inline constexpr bool pack_elem_v = std::is_same_v<T, double> || std::is_same_v<T, float>;

// A lane (first element p, stride s; output q, stride so), steps [t0, t1) one by one.
template <class Stat, class T>
void lane_walk(const Stat& stat, const T* p, ptrdiff_t s, double* q, ptrdiff_t so, size_t t0, size_t t1, size_t w,
               size_t B, size_t minp) {
  walk<Stat, 1>(
      stat, 1, Walk{0, 1, t0, t1, w, B, minp},
      [&](size_t pos, size_t) { return cell_f64(p[static_cast<ptrdiff_t>(pos) * s]); },
      [&](size_t pos, size_t, double v) { q[static_cast<ptrdiff_t>(pos) * so] = v; });
}

// W slots that read their own lanes: slot k's element at position pos is
// in[k][pos * s], its output out[k][pos * so].  The slots are W different
// lanes, W pieces of one lane (in[k] = p + k B s, from a0 on), or, in direct
// mode, W consecutive positions (in[k] = p + k s, dt = W).
template <class Stat, class T, int W>
[[gnu::always_inline]] inline void slots_walk(const Stat& stat, const T* const* in, ptrdiff_t s, double* const* out,
                                              ptrdiff_t so, const Walk& k) {
  walk<Stat, W>(
      stat, 1, k,
      [&](size_t pos, size_t) {
        Pack<double, W> v;
        const ptrdiff_t off = static_cast<ptrdiff_t>(pos) * s;
        for (int j = 0; j < W; ++j) v[j] = cell_f64(in[j][off]);
        return v;
      },
      [&](size_t pos, size_t, Pack<double, W> v) {
        const ptrdiff_t off = static_cast<ptrdiff_t>(pos) * so;
        for (int j = 0; j < W; ++j) out[j][off] = v[j];
      });
}

// The rows of a W x W block, as columns.
template <int W>
[[gnu::always_inline]] inline void transpose(Pack<double, W> (&r)[W]) {
  using I = Pack<int64_t, W>;
  if constexpr (W == 2) {
    const Pack<double, 2> a = __builtin_shuffle(r[0], r[1], I{0, 2}), b = __builtin_shuffle(r[0], r[1], I{1, 3});
    r[0] = a, r[1] = b;
  } else {
    static_assert(W == 4);
    const Pack<double, 4> t0 = __builtin_shuffle(r[0], r[1], I{0, 4, 2, 6});
    const Pack<double, 4> t1 = __builtin_shuffle(r[0], r[1], I{1, 5, 3, 7});
    const Pack<double, 4> t2 = __builtin_shuffle(r[2], r[3], I{0, 4, 2, 6});
    const Pack<double, 4> t3 = __builtin_shuffle(r[2], r[3], I{1, 5, 3, 7});
    r[0] = __builtin_shuffle(t0, t2, I{0, 1, 4, 5});
    r[1] = __builtin_shuffle(t1, t3, I{0, 1, 4, 5});
    r[2] = __builtin_shuffle(t0, t2, I{2, 3, 6, 7});
    r[3] = __builtin_shuffle(t1, t3, I{2, 3, 6, 7});
  }
}

// W steps of contiguous F64 slots at once: W positions of every slot loaded
// (and stored) with one vector each and transposed.
template <class Stat, int W>
struct DenseBatch {
  static constexpr bool enabled = true;
  const Stat& stat;
  const double* const* in;
  double* const* out;
  size_t w;
  [[gnu::always_inline]] void operator()(size_t pos, Frame<Stat, W>& f, Count<double, W> minp) const {
    Pack<double, W> x[W], o[W], r[W];
    for (int j = 0; j < W; ++j) {
      x[j] = vx::load<double, W>(in[j] + pos);
      o[j] = vx::load<double, W>(in[j] + pos - w);
    }
    transpose<W>(x);
    transpose<W>(o);
    for (int i = 0; i < W; ++i) {
      step(stat, f, x[i], o[i]);
      r[i] = emit(stat, f, minp);
    }
    transpose<W>(r);
    for (int j = 0; j < W; ++j) vx::store<double, W>(out[j] + pos, r[j]);
  }
};

// The slots walk over contiguous F64 lanes and outputs: away from restarts
// W steps go at once, their W positions of every slot loaded (and stored)
// with one vector each and transposed, instead of element by element.
template <class Stat, int W>
[[gnu::always_inline]] inline void slots_walk_dense(const Stat& stat, const double* const* in, double* const* out,
                                                    const Walk& k) {
  walk<Stat, W>(
      stat, 1, k,
      [&](size_t pos, size_t) {
        Pack<double, W> v;
        for (int j = 0; j < W; ++j) v[j] = in[j][pos];
        return v;
      },
      [&](size_t pos, size_t, Pack<double, W> v) {
        for (int j = 0; j < W; ++j) out[j][pos] = v[j];
      },
      DenseBatch<Stat, W>{stat, in, out, k.w});
}

// G packs of W neighbouring lanes (lane j at p + j, output q + j), rows s
// (output so) apart, steps [t0, t1).
template <class Stat, class T, int W>
[[gnu::always_inline]] inline void rows_walk(const Stat& stat, const T* p, ptrdiff_t s, double* q, ptrdiff_t so,
                                             size_t G, const Walk& k) {
  walk<Stat, W>(
      stat, G, k,
      [&](size_t pos, size_t g) {
        const T* r = p + static_cast<ptrdiff_t>(pos) * s + g * W;
        if constexpr (W == 1)
          return cell_f64(*r);
        else
          return vx::convert<double, W>(vx::load<T, W>(r));
      },
      [&](size_t pos, size_t g, Pack<double, W> v) {
        vx::store<double, W>(q + static_cast<ptrdiff_t>(pos) * so + g * W, v);
      });
}

// The pack of doubles the vector walks use: 4 where the processor has AVX2;
// elsewhere the scalar walks run (the bits are the same).
inline constexpr int kMaxW = 4;
inline int pack_width() {
#if defined(__x86_64__) && defined(__GNUC__)
  if (simd::has_avx2()) return 4;
#endif
  return 1;
}

#if defined(__x86_64__) && defined(__GNUC__)
template <class Stat, class T>
[[gnu::target("avx2"), gnu::flatten]] void slots_walk_avx2(const Stat& stat, const T* const* in, ptrdiff_t s,
                                                           double* const* out, ptrdiff_t so, const Walk& k) {
  if constexpr (std::is_same_v<T, double>)
    if (s == 1 && so == 1 && k.dt == 1) return slots_walk_dense<Stat, 4>(stat, in, out, k);
  slots_walk<Stat, T, 4>(stat, in, s, out, so, k);
}
template <class Stat, class T>
[[gnu::target("avx2"), gnu::flatten]] void rows_walk_avx2(const Stat& stat, const T* p, ptrdiff_t s, double* q,
                                                          ptrdiff_t so, size_t G, const Walk& k) {
  rows_walk<Stat, T, 4>(stat, p, s, q, so, G, k);
}
#endif
// The slots walk with the processor's pack width (called only when it is
// above 1; the first pack_width() entries of in / out are used).
template <class Stat, class T>
void packed_walk(const Stat& stat, const T* const* in, ptrdiff_t s, double* const* out, ptrdiff_t so, const Walk& k) {
#if defined(__x86_64__) && defined(__GNUC__)
  slots_walk_avx2(stat, in, s, out, so, k);
#endif
}

// Pieces [k0, k1) of one lane of n positions (piece i covers [iB, (i+1)B)).
template <class Stat, class T>
void lane_pieces(const Stat& stat, const T* p, ptrdiff_t s, double* q, ptrdiff_t so, size_t n, size_t k0, size_t k1,
                 size_t w, size_t B, size_t minp) {
  size_t lo = std::min(n, k0 * B);
  const size_t hi = std::min(n, k1 * B);
  const size_t W = static_cast<size_t>(pack_width());
  if constexpr (pack_elem_v<T>) {
    if (W == 1) return lane_walk(stat, p, s, q, so, lo, hi, w, B, minp);
    const T* in[kMaxW];
    double* out[kMaxW];
    if (B == 1) {
      // direct mode: W consecutive positions per pack, once every slot's
      // window starts inside the lane
      const size_t start = std::max(lo, std::min(hi, w - 1));
      if (lo < start) lane_walk(stat, p, s, q, so, lo, start, w, B, minp);
      const size_t steps = (hi - start) / W;
      for (size_t j = 0; j < W; ++j) in[j] = p + static_cast<ptrdiff_t>(j) * s, out[j] = q + static_cast<ptrdiff_t>(j) * so;
      if (steps) packed_walk(stat, in, s, out, so, Walk{start, W, 0, steps, w, B, minp});
      lane_walk(stat, p, s, q, so, start + steps * W, hi, w, B, minp);
      return;
    }
    // piece 0 warms up alone; then W whole pieces at a time, one per slot
    if (lo == 0) {
      const size_t e = std::min(hi, B);
      lane_walk(stat, p, s, q, so, 0, e, w, B, minp);
      lo = e;
    }
    while (lo + W * B <= hi && lo % B == 0) {
      for (size_t j = 0; j < W; ++j) {
        in[j] = p + static_cast<ptrdiff_t>(j * B) * s;
        out[j] = q + static_cast<ptrdiff_t>(j * B) * so;
      }
      packed_walk(stat, in, s, out, so, Walk{lo, 1, 0, B, w, B, minp});
      lo += W * B;
    }
  }
  if (lo < hi) lane_walk(stat, p, s, q, so, lo, hi, w, B, minp);
}

// Rows [r0, r1) of b neighbouring lanes.
template <class Stat, class T>
void rows_block(const Stat& stat, const T* p, ptrdiff_t s, double* q, ptrdiff_t so, size_t b, size_t r0, size_t r1,
                size_t w, size_t B, size_t minp) {
  const Walk k{0, 1, r0, r1, w, B, minp};
  size_t done = 0;
  if constexpr (pack_elem_v<T>) {
    const size_t W = static_cast<size_t>(pack_width());
    const size_t G = b / W;
#if defined(__x86_64__) && defined(__GNUC__)
    if (W == 4 && G) {
      rows_walk_avx2(stat, p, s, q, so, G, k);
      done = G * W;
    }
#endif
  }
  if (done < b) rows_walk<Stat, T, 1>(stat, p + done, s, q + done, so, b - done, k);
}

// Lanes of a neighbouring block walked together.
inline constexpr size_t kRowBlock = 4096;

// Rolls `stat` along `axis` of `in` with the window w (already clamped to the
// lane length) and min_periods.  The output is row-major when the input is,
// column-major otherwise.  An input without elements gives an empty output;
// a 0-d input has no axis to roll along.
template <class Stat, class T>
NdArray<double> roll_axis(const NdView<const T>& in, int32_t axis, bool par, const Stat& stat, size_t window,
                          size_t min_periods) {
  const bool row = in.is_c_contiguous();
  NdArray<double> out = NdArray<double>::with_layout(in.shape, row ? c_strides(in.shape) : f_strides(in.shape), 0);
  if (in.ndim() > 0 && in.size() == 0) return out;
  const size_t a = norm_axis(axis, in.ndim());
  const size_t n = in.shape[a];
  const ptrdiff_t si = in.strides[a];
  const NdView<double>& ov = out.view;
  const ptrdiff_t so = ov.strides[a];
  const size_t w = std::min(window, n);
  if (w < min_periods || w == 0) {
    const double v = w < min_periods ? kNaN : stat.empty_value();
    std::fill(out.data(), out.data() + out.size(), v);
    return out;
  }
  const size_t B = restart_interval(w, Stat::direct_max);
  const size_t pieces = (n + B - 1) / B;
  const size_t threads = par ? pool::num_threads() : 1;

  // an axis along which neighbouring lanes are adjacent in input and output
  // (nullable cells, rare in bulk, keep to the lane walk: less code to build)
  size_t g = in.ndim();
  if (!is_opt_v<T> && n > 1 && si != 1 && si != -1)
    for (size_t k = 0; k < in.ndim(); ++k)
      if (k != a && in.shape[k] > 1 && in.strides[k] == 1 && ov.strides[k] == 1) g = k;

  if (g == in.ndim()) {
    const size_t lanes = in.lane_count(a);
    // W lanes side by side when there are enough of them, else pieces of a
    // lane side by side; long lanes are also cut into ranges of pieces when
    // there is too little else to share
    const size_t W = pack_elem_v<T> ? static_cast<size_t>(pack_width()) : 1;
    const bool grouped = pack_elem_v<T> && W > 1 && lanes >= W;
    const size_t units_of_lanes = grouped ? (lanes + W - 1) / W : lanes;
    size_t chunks = 1;
    if (par && units_of_lanes < 4 * threads) chunks = std::min(pieces, (4 * threads + units_of_lanes - 1) / units_of_lanes);
    for_each_lane_index(units_of_lanes * chunks, par, [&](size_t u) {
      const size_t lu = u / chunks, c = u % chunks;
      const size_t k0 = c * pieces / chunks, k1 = (c + 1) * pieces / chunks;
      if (!grouped) {
        lane_pieces(stat, in.lane_start(a, lu), si, ov.lane_start(a, lu), so, n, k0, k1, w, B, min_periods);
        return;
      }
      if constexpr (!pack_elem_v<T>) return;
      const size_t j0 = lu * W;
      if (j0 + W > lanes) {
        for (size_t j = j0; j < lanes; ++j)
          lane_walk(stat, in.lane_start(a, j), si, ov.lane_start(a, j), so, std::min(n, k0 * B), std::min(n, k1 * B),
                    w, B, min_periods);
        return;
      }
      const T* lin[kMaxW];
      double* lout[kMaxW];
      for (size_t j = 0; j < W; ++j) lin[j] = in.lane_start(a, j0 + j), lout[j] = ov.lane_start(a, j0 + j);
      packed_walk(stat, lin, si, lout, so, Walk{0, 1, std::min(n, k0 * B), std::min(n, k1 * B), w, B, min_periods});
    });
    return out;
  }

  if constexpr (!is_opt_v<T>) {
    // blocks of neighbouring lanes along g, for every position of the other axes
    const size_t m = in.shape[g];
    size_t block = kRowBlock;
    size_t others = 1;
    for (size_t k = 0; k < in.ndim(); ++k)
      if (k != a && k != g) others *= in.shape[k];
    if (par) {
      // whole cache lines of output per block, and stretches of rows of at
      // least 2 KiB (shorter ones defeat the prefetcher): long lanes are shared
      // by ranges of pieces instead
      const size_t want = (m * others + 4 * threads - 1) / (4 * threads);
      const size_t least = std::max<size_t>(8, 2048 / sizeof(T));
      block = std::min(kRowBlock, std::max((want + 7) / 8 * 8, least));
    }
    const size_t nb = (m + block - 1) / block;
    size_t chunks = 1;
    if (par && others * nb < 4 * threads) chunks = std::min(pieces, (4 * threads + others * nb - 1) / (others * nb));
    for_each_lane_index(others * nb * chunks, par, [&](size_t u) {
      const size_t c = u % chunks;
      size_t r = u / chunks / nb;
      const size_t j0 = (u / chunks % nb) * block;
      const size_t b = std::min(block, m - j0);
      ptrdiff_t ioff = static_cast<ptrdiff_t>(j0), ooff = static_cast<ptrdiff_t>(j0);
      for (size_t k = in.ndim(); k-- > 0;) {
        if (k == a || k == g) continue;
        const size_t idx = r % in.shape[k];
        r /= in.shape[k];
        ioff += static_cast<ptrdiff_t>(idx) * in.strides[k];
        ooff += static_cast<ptrdiff_t>(idx) * ov.strides[k];
      }
      const size_t r0 = std::min(n, c * pieces / chunks * B), r1 = std::min(n, (c + 1) * pieces / chunks * B);
      rows_block(stat, in.ptr + ioff, si, ov.ptr + ooff, so, b, r0, r1, w, B, min_periods);
    });
  }
  return out;
}

}  // namespace vornix::rolling
