// The window arithmetic of the running-sum statistics: sums, means, and
// exponentially and linearly weighted means.  The frame (rolling_frame.hpp)
// owns missing values, infinities, min_periods, restarts and the walks.
#pragma once

#include <type_traits>
#include <vector>

#include "rolling_frame.hpp"

namespace vornix::rolling {

// A running sum with the compensations of its stable form (for entering and
// leaving values apart).
template <int W>
struct RunningSum {
  Pack<double, W> s, cadd, crem;
  auto fields() { return std::tie(s, cadd, crem); }
  // (an emptied window: the sum alone says whether the state broke; the
  // stable form's loop ran 2-3% slower with its compensations drained too)
  void drain() {
    s = s - s;
    cadd = crem = Pack<double, W>{};
  }
};

// The plain sum's rebuild of a long window in four groups (grouped_window):
// four chains of additions in flight instead of one, where a window of 250
// over a lane of 1e3 values rebuilt three times spent as long on its one
// chain as on all the steps that followed.  Each group starts at +0 and
// adds missing values as +0; the join, (g0 + g1) + (g2 + g3), bounds the
// rounding by about w / 4 + 2 additions instead of w - 1.
struct PlainSumGroups {
  template <int W>
  struct Groups {
    Pack<double, W> s[4];
  };
  template <int W, class M, size_t A>
  [[gnu::always_inline]] void group(Groups<W>& g, Pack<double, W> x, M ok, std::integral_constant<size_t, A>) const {
    g.s[A] += vx::select(ok, x, Pack<double, W>{});
  }
  template <int W>
  [[gnu::always_inline]] void grouped(RunningSum<W>& st, const Groups<W>& g, Count<double, W>, Pack<double, W>) const {
    st.s = (g.s[0] + g.s[1]) + (g.s[2] + g.s[3]);
  }
};
struct NoSumGroups {};

// Sum and mean of the valid values in the window (one instantiation: they
// differ in their last step).  A window without valid values sums to 0 and
// has no mean (NaN).  The plain form moves the sum by (entering - leaving)
// in one addition, and rebuilds a long window in four groups; the stable
// form adds and removes with separate Kahan compensations.
template <bool Stable>
struct SumMean : std::conditional_t<Stable, NoSumGroups, PlainSumGroups> {
  static constexpr bool nan_with_infinities = false;
  static constexpr size_t direct_max = 8;
  // the plain form's step, nothing leaving, is s += xv and nothing else: the
  // frame may add up a window's values itself (rolling_frame.hpp)
  static constexpr bool adds_values = !Stable;
  bool mean = false;
  double empty_value() const { return mean ? kNaN : 0.0; }

  template <int W>
  using State = RunningSum<W>;
  template <int W>
  [[gnu::always_inline]] void step(State<W>& st, const Step<W>& e) const {
    if constexpr (Stable) {
      kahan_add(st.s, st.crem, -e.ov, e.fino);
      // (the entering value's compensation is taken in whether or not a
      // value enters, a missing one as +0: where a value far beyond the rest
      // left, the sum is down to what the compensations hold, and a missing
      // value next gave 0 for the window after 1e300 had left, where -1 was
      // due)
      kahan_add(st.s, st.cadd, e.xv, true);
    } else {
      st.s += e.xv - e.ov;
    }
  }
  template <int W>
  [[gnu::always_inline]] Pack<double, W> value(const State<W>& st, Count<double, W> n) const {
    if (mean) return st.s / vx::count_to_f64<W>(n);  // an empty window: 0 / 0
    return st.s;
  }
  // A sum that overflowed (or met its opposite overflow: NaN) stays so while
  // values enter and leave, though the window's own sum may be finite again.
  template <int W>
  [[gnu::always_inline]] Mask<double, W> sound(const State<W>& st) const {
    return vx::finite(st.s);
  }
  // The stable form's compensation turns a window that overflows into NaN
  // (inf - inf) at its next value: such a window (`redo`) is summed again as
  // the plain form sums it, to its infinity.
  template <int W, class At>
  [[gnu::always_inline]] void resum(State<W>& st, Mask<double, W> redo, size_t u0, size_t pos, At&& at) const
    requires Stable
  {
    using P = Pack<double, W>;
    const P zero = vx::splat<double, W>(0.0);
    P s = zero;
    for (size_t u = u0; u <= pos; ++u) {
      const P x = at(u);
      s += vx::select(vx::finite(x), x, zero);
    }
    st.s = vx::select(redo, s, st.s);
    st.cadd = vx::select(redo, zero, st.cadd);
    st.crem = vx::select(redo, zero, st.crem);
  }
};

// Exponential weights q^k (k = 0 for the newest counted value), alpha = 2 / w,
// q = 1 - alpha, over the counted values of the window: the value is
// (S alpha) / (1 - q^n).  Weights follow the counted values, not the
// positions: a missing value neither takes a weight nor ages the others; an
// infinity takes its weight slot (it ages the older values) but stays out of S.
// A window of two (q = 0) weighs only its newest counted value, so an older
// infinity has no say there: its value is that newest value, kept in `last`.
// a b - p exactly for p = a b rounded (Dekker's halves of 26 bits, no fused
// multiply-add, so no bit depends on the processor); 0 for factors whose
// halves overflow, where nothing finite is left to keep.
template <class P>
[[gnu::always_inline]] inline P split_high(P a) {
  const P g = a * 134217729.0;
  return g - (g - a);
}
// ... with b's high half bh given (b - bh its low half).
template <class P>
[[gnu::always_inline]] inline P product_error(P a, P b, P bh, P p) {
  const P ah = split_high(a), al = a - ah, bl = b - bh;
  const P e = (((ah * bh - p) + ah * bl) + al * bh) + al * bl;
  return vx::select(e == e, e, P{});
}
template <class P>
[[gnu::always_inline]] inline P product_error(P a, P b, P p) {
  return product_error(a, b, split_high(b), p);
}

// A sum held as hi + lo (|lo| at most half an ulp of hi) plus v + ve, where
// `take`.  A low part that is not finite (an overflow on the way) is dropped
// here, and by whoever reads hi + lo.
template <class P, class M>
[[gnu::always_inline]] inline void double_double_add(P& hi, P& lo, P v, P ve, M take) {
  const P t = hi + v;
  const P bv = t - hi;
  P e = ((hi - (t - bv)) + (v - bv)) + (lo + ve);
  e = vx::select(vx::finite(e), e, P{});
  const P s = t + e;
  hi = vx::select(take, s, hi);
  lo = vx::select(take, e - (s - t), lo);  // not finite only where hi is not
}

template <int W, bool Stable>
struct EwmState {
  Pack<double, W> s, last;
  auto fields() { return std::tie(s, last); }
};
// S as hi + lo: a far-out value leaves nothing of its rounding behind but
// some 2^-105 of itself, which `far` (1 where a leaving value outweighed
// what stayed by 2^40 or more) marks: such a state is rebuilt.
template <int W>
struct EwmState<W, true> {
  Pack<double, W> s, lo, last, far;
  auto fields() { return std::tie(s, lo, last, far); }
  // (an emptied window: the sums less themselves, `far` kept, so that the
  // test at the stretch's end still takes back the windows it spoilt)
  void drain() {
    s = s - s;
    lo = lo - lo;
    last = last - last;
  }
};

template <bool Stable>
struct Ewm {
  static constexpr bool nan_with_infinities = false;
  static constexpr size_t direct_max = 8;
  double alpha, q;
  const double* qpow;     // q^k for k = 0 .. w
  const double* qpow_lo;  // the stable form's: q^k - qpow[k], q^k exact in double-double
  double q_high = split_high(q);
  double empty_value() const { return kNaN; }

  template <int W>
  using State = EwmState<W, Stable>;
  // The leaving value is the oldest counted one, weight q^(n0 - 1): it goes
  // first, then the entering value ages S by q and joins it.  The stable
  // form keeps S in double-double: S q and the leaving value's weighted
  // product are taken with their rounding errors, and the weights are the
  // exact powers of q, so what leaves is what entered, aged.
  template <int W>
  [[gnu::always_inline]] void step(State<W>& st, const Step<W>& e) const {
    using P = Pack<double, W>;
    if constexpr (Stable) {
      const Count<double, W> k = e.n0 - e.no;
      const P wq = gather<W>(qpow, k);
      const P z = wq * e.ov;
      const P ze = product_error(wq, e.ov, z) + gather<W>(qpow_lo, k) * e.ov;
      double_double_add(st.s, st.lo, -z, -ze, e.fino);
      // a value far beyond the rest that leaves takes itself out of S, but
      // the rounding of its aging stays, beyond what is left (1e300 leaving
      // ones kept some 1e266 of itself): such a state is rebuilt
      // (not where the window empties: the drain leaves nothing of it)
      const auto lost = vx::both(vx::both(e.fino, vx::negate(e.n == Count<double, W>{})),
                                 vx::abs(z) > vx::abs(st.s) * 0x1p40);
      st.far = vx::select(lost, vx::splat<double, W>(1.0), st.far);
      const P qv = vx::splat<double, W>(q);
      const P a = st.s * qv;
      const P ae = product_error(st.s, qv, vx::splat<double, W>(q_high), a) + st.lo * qv;
      P hi = a, lo = P{};
      double_double_add(hi, lo, e.xv, ae, e.okx);
      st.s = vx::select(e.okx, hi, st.s);
      st.lo = vx::select(e.okx, lo, st.lo);
    } else {
      const P qq = vx::select(e.okx, vx::splat<double, W>(q), vx::splat<double, W>(1.0));
      const P c = gather<W>(qpow, vx::select(e.okx, e.n0, e.n0 - e.no));
      st.s = st.s * qq + (e.xv - c * e.ov);
    }
    st.last = vx::select(e.okx, e.x, st.last);
  }
  template <int W>
  [[gnu::always_inline]] Pack<double, W> value(const State<W>& st, Count<double, W> n) const {
    Pack<double, W> s = st.s;
    if constexpr (Stable) s += vx::select(vx::finite(st.lo), st.lo, Pack<double, W>{});
    const Pack<double, W> r = (s * vx::splat<double, W>(alpha)) / (vx::splat<double, W>(1.0) - gather<W>(qpow, n));
    return vx::select(n == Count<double, W>{}, vx::splat<double, W>(kNaN), r);
  }
  // (S overflowed: as the sum's; or, the stable form, a far-out value left)
  template <int W>
  [[gnu::always_inline]] Mask<double, W> sound(const State<W>& st) const {
    if constexpr (Stable) return vx::both(vx::finite(st.s), st.far == Pack<double, W>{});
    return vx::finite(st.s);
  }
  // The sign rule, but for a window of two: its newest counted value.
  template <int W>
  [[gnu::always_inline]] Pack<double, W> with_infinities(const State<W>& st, Count<double, W>, Count<double, W> pinf,
                                                         Count<double, W> ninf) const {
    using P = Pack<double, W>;
    using C = Count<double, W>;
    if (q == 0.0) return st.last;
    const auto p = pinf != C{}, m = ninf != C{};
    return vx::select(vx::both(p, m), vx::splat<double, W>(kNaN),
                      vx::select(p, vx::splat<double, W>(kInf), vx::splat<double, W>(-kInf)));
  }
};

// The table of q^k, k = 0 .. w, for a clamped window w.
std::vector<double> ewm_powers(size_t w);
// The same powers exactly as products of q in double-double: the high parts
// into `hi`, the low parts into `lo`.
void ewm_powers_exact(size_t w, std::vector<double>& hi, std::vector<double>& lo);

// Linear weights 1 .. n from the oldest to the newest counted value; the
// value is Sw / (n (n + 1) / 2).  Removing the oldest value subtracts the
// plain sum S from Sw, which lowers every remaining rank by one.  The plain
// and the stable form are instantiations of their own: with the stable
// step's code beside it, the plain step ran 15-50% slower.  Both walk as the
// heavier states do (heavy_step): as a light state of two sums the plain
// form's lanes of 1e4 took a quarter longer at a window of 20.
template <int W, bool Stable>
struct WmaState {
  Pack<double, W> sw, s;
  auto fields() { return std::tie(sw, s); }
};
// (`far`: 1 where a leaving value outweighed what stayed of S by 2^40 or
// more; see the step)
template <int W>
struct WmaState<W, true> {
  Pack<double, W> sw, s, cw, c, far;
  auto fields() { return std::tie(sw, s, cw, c, far); }
  // (an emptied window: as EwmState's, `far` kept)
  void drain() {
    sw = sw - sw;
    s = s - s;
    cw = cw - cw;
    c = c - c;
  }
};

template <bool Stable>
struct Wma {
  static constexpr bool nan_with_infinities = false;
  static constexpr size_t direct_max = 8;
  static constexpr bool heavy_step = true;  // (see above)
  double empty_value() const { return kNaN; }

  template <int W>
  using State = WmaState<W, Stable>;
  // The leaving value z (rank 1) goes first: Sw -= S, S -= z; then the
  // entering x takes rank n: Sw += x n, S += x.  The stable form keeps
  // Neumaier compensations (Sw + cw, S + c) and takes S and the product
  // x n into Sw with their rounding errors: a far-out value leaves
  // nothing of itself behind in Sw, which every later window reads.
  template <int W>
  [[gnu::always_inline]] void step(State<W>& st, const Step<W>& e) const {
    using P = Pack<double, W>;
    const P nd = vx::count_to_f64<W>(e.n);
    const P wv = e.xv * nd;
    if constexpr (Stable) {
      const P s = st.s, c = st.c;
      vx::neumaier_add(st.sw, st.cw, -s, e.oko);
      vx::neumaier_add(st.sw, st.cw, -c, e.oko);
      vx::neumaier_add(st.s, st.c, -e.ov, e.fino);
      // a value far beyond the rest that leaves takes itself out of Sw, but
      // its rounding there stays as a large sum and an opposite compensation,
      // which absorb every later value: 0 for the windows after 1e300 had
      // left.  Such a state is rebuilt.
      // (exact sums, compensations of 0, keep no residue)
      const auto held = vx::either(st.cw != Pack<double, W>{}, st.c != Pack<double, W>{});
      const auto lost = vx::both(vx::both(vx::both(e.fino, held), vx::negate(e.n == Count<double, W>{})),
                                 vx::abs(e.ov) > vx::abs(st.s) * 0x1p40);
      st.far = vx::select(lost, vx::splat<double, W>(1.0), st.far);
      vx::neumaier_add(st.sw, st.cw, wv, e.finx);
      vx::neumaier_add(st.sw, st.cw, product_error(e.xv, nd, wv), e.finx);
      vx::neumaier_add(st.s, st.c, e.xv, e.finx);
    } else {
      const P s = st.s;
      st.sw += wv - vx::select(e.oko, s, vx::splat<double, W>(0.0));
      st.s = s + (e.xv - e.ov);
    }
  }
  template <int W>
  [[gnu::always_inline]] Pack<double, W> value(const State<W>& st, Count<double, W> n) const {
    const Pack<double, W> nd = vx::count_to_f64<W>(n);
    // a compensation that overflowed (a product beyond the doubles) says nothing
    Pack<double, W> sw = st.sw;
    if constexpr (Stable) sw += vx::select(vx::finite(st.cw), st.cw, vx::splat<double, W>(0.0));
    const Pack<double, W> r = sw / ((nd * (nd + 1.0)) * 0.5);
    return vx::select(n == Count<double, W>{}, vx::splat<double, W>(kNaN), r);
  }
  // (Sw or S overflowed: as the sum's; or, the stable form, a far-out value
  // left)
  template <int W>
  [[gnu::always_inline]] Mask<double, W> sound(const State<W>& st) const {
    const auto fin = vx::both(vx::finite(st.sw), vx::finite(st.s));
    if constexpr (Stable) return vx::both(fin, st.far == Pack<double, W>{});
    return fin;
  }
};

}  // namespace vornix::rolling
