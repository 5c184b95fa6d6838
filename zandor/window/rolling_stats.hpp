// The window arithmetic of the running-sum statistics: sums, means, and
// exponentially and linearly weighted means.  The frame (rolling_frame.hpp)
// owns missing values, infinities, min_periods, restarts and the walks.
#pragma once

#include <vector>

#include "rolling_frame.hpp"

namespace vornix::rolling {

// A running sum with the compensations of its stable form (for entering and
// leaving values apart).
template <int W>
struct RunningSum {
  Pack<double, W> s, cadd, crem;
  auto fields() { return std::tie(s, cadd, crem); }
};

// Sum and mean of the valid values in the window (one instantiation: they
// differ in their last step).  A window without valid values sums to 0 and
// has no mean (NaN).  The plain form moves the sum by (entering - leaving)
// in one addition; the stable form adds and removes with separate Kahan
// compensations.
template <bool Stable>
struct SumMean {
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
      kahan_add(st.s, st.cadd, e.xv, e.finx);
    } else {
      st.s += e.xv - e.ov;
    }
  }
  template <int W>
  [[gnu::always_inline]] Pack<double, W> value(const State<W>& st, Count<double, W> n) const {
    if (mean) return st.s / vx::count_to_f64<W>(n);  // an empty window: 0 / 0
    return st.s;
  }
};

// Exponential weights q^k (k = 0 for the newest counted value), alpha = 2 / w,
// q = 1 - alpha, over the counted values of the window: the value is
// (S alpha) / (1 - q^n).  Weights follow the counted values, not the
// positions: a missing value neither takes a weight nor ages the others; an
// infinity takes its weight slot (it ages the older values) but stays out of S.
// A window of two (q = 0) weighs only its newest counted value, so an older
// infinity has no say there: its value is that newest value, kept in `last`.
template <bool Stable>
struct Ewm {
  static constexpr bool nan_with_infinities = false;
  static constexpr size_t direct_max = 8;
  double alpha, q;
  const double* qpow;  // q^k for k = 0 .. w
  double empty_value() const { return kNaN; }

  template <int W>
  struct State {
    Pack<double, W> s, cadd, crem, last;
    auto fields() { return std::tie(s, cadd, crem, last); }
  };
  // The leaving value is the oldest counted one, weight q^(n0 - 1): it goes
  // first, then the entering value ages S by q and joins it.
  template <int W>
  [[gnu::always_inline]] void step(State<W>& st, const Step<W>& e) const {
    using P = Pack<double, W>;
    if constexpr (Stable) {
      kahan_add(st.s, st.crem, gather<W>(qpow, e.n0 - e.no) * (-e.ov), e.fino);
      const P s1 = st.s;
      kahan_add(st.s, st.cadd, e.xv - s1 * vx::splat<double, W>(alpha), e.okx);
    } else {
      const P qq = vx::select(e.okx, vx::splat<double, W>(q), vx::splat<double, W>(1.0));
      const P c = gather<W>(qpow, vx::select(e.okx, e.n0, e.n0 - e.no));
      st.s = st.s * qq + (e.xv - c * e.ov);
    }
    st.last = vx::select(e.okx, e.x, st.last);
  }
  template <int W>
  [[gnu::always_inline]] Pack<double, W> value(const State<W>& st, Count<double, W> n) const {
    const Pack<double, W> r = (st.s * vx::splat<double, W>(alpha)) / (vx::splat<double, W>(1.0) - gather<W>(qpow, n));
    return vx::select(n == Count<double, W>{}, vx::splat<double, W>(kNaN), r);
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
template <int W>
struct WmaState<W, true> {
  Pack<double, W> sw, s, cw, c;
  auto fields() { return std::tie(sw, s, cw, c); }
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

 private:
  // a b - p exactly for p = a b rounded (Dekker's halves of 26 bits); 0 for
  // factors whose halves overflow, where nothing finite is left to keep.
  template <class P>
  [[gnu::always_inline]] static P product_error(P a, P b, P p) {
    const P ga = a * 134217729.0, gb = b * 134217729.0;
    const P ah = ga - (ga - a), al = a - ah;
    const P bh = gb - (gb - b), bl = b - bh;
    const P e = (((ah * bh - p) + ah * bl) + al * bh) + al * bl;
    return vx::select(e == e, e, P{});
  }
};

}  // namespace vornix::rolling
