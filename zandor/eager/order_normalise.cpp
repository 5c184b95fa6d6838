// winsorize and zscore: every lane normalised by statistics of its own
// valid values.
//
// The mean and the sample variance follow the reductions' rule: deviations
// are summed from a lane value (one pass) or, with `stable`, from the mean
// of a compensated first pass with compensated sums, so data far from zero
// does not cancel; there is no absolute floor (a constant lane has exactly
// no spread), and fewer than two valid values have no variance (NaN).
#include <cmath>

#include "quantile.hpp"
#include "reduce_ops.hpp"

namespace vornix {

using namespace order;

namespace {

// The mean as a centre c (a lane value, or a first estimate of the mean)
// plus an offset, so that x - mean is formed as (x - c) - offset: exact
// differences of neighbouring values, however far from zero they lie.
struct MeanVar {
  double centre = kNaN, offset = kNaN, var = kNaN;
  double mean() const { return centre + offset; }
  double deviation(double x) const { return (x - centre) - offset; }
};

// The mean and variance of the values of x[0, n) that are not NaN (the
// valid values of a lane, in lane order), from the sums of deviations.
MeanVar summed_mean_var(const double* x, size_t len, bool stable) {
  size_t i0 = 0;
  while (i0 < len && x[i0] != x[i0]) ++i0;
  if (i0 == len) return {};
  const double c = x[i0];
  MeanVar r;
  if (!stable) {
    reduce::PowerSums ps;
    size_t n = 0;
    for (size_t i = i0; i < len; ++i) {
      if (x[i] != x[i]) continue;
      const double d = x[i] - c;
      ps.s1 += d;
      ps.s2 += d * d;
      ++n;
    }
    ps.n = static_cast<double>(n);
    r.centre = c;
    r.offset = ps.s1 / ps.n;
    r.var = reduce::finish_var(ps);
    return r;
  }
  // first pass: a compensated sum for the mean; a lane of one finite value
  // is exact (one of an infinity has no deviations, inf - inf, as above)
  double s = 0, sc = 0;
  size_t n = 0;
  bool constant = true;
  for (size_t i = i0; i < len; ++i) {
    if (x[i] != x[i]) continue;
    vx::neumaier_add(s, sc, x[i], true);
    constant &= x[i] == c;
    ++n;
  }
  if (constant && std::isfinite(c)) return {c, 0.0, n < 2 ? kNaN : 0.0};
  const double m0 = (s + sc) / static_cast<double>(n);
  double s1 = 0, c1 = 0, s2 = 0, c2 = 0;
  for (size_t i = i0; i < len; ++i) {
    if (x[i] != x[i]) continue;
    const double d = x[i] - m0;
    vx::neumaier_add(s1, c1, d, true);
    vx::neumaier_add(s2, c2, d * d, true);
  }
  reduce::PowerSums ps{static_cast<double>(n), s1 + c1, s2 + c2, 0, 0};
  r.centre = m0;
  r.offset = ps.s1 / ps.n;
  r.var = reduce::finish_var(ps);
  return r;
}

// summed_mean_var, but finite values whose squared deviations (or
// deviations) overflow, which leave a NaN variance, have a variance beyond
// the range, +inf, about their mean as a compensated sum gives it (NaN
// where that sum overflows): a distance from the mean over such a spread is
// 0, or NaN, as numpy and pandas give it.  An infinity keeps the NaN.
MeanVar mean_var(const double* x, size_t len, bool stable) {
  const MeanVar r = summed_mean_var(x, len, stable);
  if (r.var == r.var) return r;
  double s = 0, sc = 0;
  size_t n = 0;
  for (size_t i = 0; i < len; ++i) {
    if (x[i] != x[i]) continue;
    if (std::isinf(x[i])) return r;
    vx::neumaier_add(s, sc, x[i], true);
    ++n;
  }
  if (n < 2) return r;
  return {(s + sc) / static_cast<double>(n), 0.0, std::numeric_limits<double>::infinity()};
}

// A lane's cells as doubles, missing ones (never a number) as NaN.
template <class T>
double* lane_doubles(Lane<const T> l, RawBuf<double>& buf) {
  double* d = buf.get(l.len);
  for (size_t i = 0; i < l.len; ++i) d[i] = cell_f64(l[i]);
  return d;
}

// ---------------------------------------------------------------- winsorize

// A bound in the element's value type: floats rounded to the nearest,
// integers truncated toward zero and held to the type's range.
template <class V>
V to_bound(double x) {
  if constexpr (std::is_floating_point_v<V>) {
    return static_cast<V>(x);
  } else {
    constexpr V lo = std::numeric_limits<V>::min(), hi = std::numeric_limits<V>::max();
    if (x <= static_cast<double>(lo)) return lo;
    if (x >= static_cast<double>(hi)) return hi;
    return static_cast<V>(x);
  }
}

template <class T>
void clamp_lane(Lane<T> l, double lower, double upper) {
  using V = value_t<T>;
  if (std::isnan(lower) || std::isnan(upper)) throw StrError("min and max should not be NaN in clamp");
  const V lo = to_bound<V>(lower), hi = to_bound<V>(upper);
  if (!(lo <= hi)) throw StrError("min must smaller than max in clamp");
  for (size_t i = 0; i < l.len; ++i) {
    T& x = l[i];
    if (!valid(x)) continue;
    const V v = value(x);
    if (v > hi)
      x = T(hi);
    else if (v < lo)
      x = T(lo);
  }
}

// The bounds of a lane with the n valid values vals (in lane order;
// reordered); false when the lane is left as it is: no values, or bounds
// the lane's infinities leave undefined (a quantile between -inf and +inf,
// either bound; a median of inf has no deviation from it, inf - inf; a
// spread of inf times a k of 0).
bool winsor_bounds(OrderScratch& s, double* vals, size_t n, WinsorizeMethod method, double param, bool stable,
                   double& lower, double& upper) {
  switch (method) {
    case WinsorizeMethod::Quantile: {
      lower = quantile_of(vals, n, param, QuantileMethod::Linear, true);
      upper = quantile_of(vals, n, 1.0 - param, QuantileMethod::Linear, true);
      return !(std::isnan(lower) || std::isnan(upper) || lower == upper);
    }
    case WinsorizeMethod::Median: {
      const double m = quantile_of(vals, n, 0.5, QuantileMethod::Midpoint);
      if (std::isnan(m)) return false;
      double* dev = s.dev.get(n);
      for (size_t i = 0; i < n; ++i) dev[i] = std::fabs(vals[i] - m);
      const double mad = quantile_of(dev, n, 0.5, QuantileMethod::Midpoint);
      const double e = mad * param;
      lower = m - e;
      upper = e + m;
      return !(std::isnan(lower) || std::isnan(upper));
    }
    default: {
      const MeanVar mv = mean_var(vals, n, stable);
      // no values, or one: no spread to measure; a spread beyond the range
      // puts the bounds beyond every value
      if (std::isnan(mv.mean()) || !std::isfinite(mv.var)) return false;
      const double e = param * std::sqrt(mv.var);
      lower = mv.centre + (mv.offset - e);
      upper = mv.centre + (mv.offset + e);
      return !(std::isnan(lower) || std::isnan(upper));
    }
  }
}

template <class T>
void winsorize_lane(OrderScratch& s, Lane<T> l, WinsorizeMethod method, double param, bool stable) {
  const size_t n = gather_doubles(Lane<const T>(l), s.dbl);
  double* vals = s.dbl.data();
  double lower, upper;
  if (winsor_bounds(s, vals, n, method, param, stable, lower, upper)) clamp_lane(l, lower, upper);
}

// z-scores of a lane given as doubles (missing: NaN).
template <class Out>
void zscore_out(const double* x, Lane<Out> o, bool stable) {
  const MeanVar mv = mean_var(x, o.len, stable);
  const double sd = std::sqrt(mv.var);
  for (size_t i = 0; i < o.len; ++i) {
    double z;
    if (x[i] != x[i] || std::isnan(mv.var))
      z = kNaN;
    else if (mv.var == 0.0)
      z = 0.0;  // no spread: every value is the mean
    else
      z = mv.deviation(x[i]) / sd;
    o[i] = static_cast<Out>(z);
  }
}

}  // namespace

WinsorizeMethod parse_winsorize_method(std::optional<std::string_view> text) {
  if (!text) return WinsorizeMethod::Quantile;
  std::string t(*text);
  for (char& c : t) c = ascii_lower(c);
  if (t == "quantile") return WinsorizeMethod::Quantile;
  if (t == "median") return WinsorizeMethod::Median;
  if (t == "sigma") return WinsorizeMethod::Sigma;
  throw StrError("Not support " + escaped(t) + " method in winsorize");
}

ArrOk order_winsorize(ArrOk arr, WinsorizeMethod method, std::optional<double> param, bool stable, OrderAxis ap) {
  const double p = param ? *param : (method == WinsorizeMethod::Quantile ? 0.01 : 3.0);
  if (method == WinsorizeMethod::Quantile) check_q(p);
  // a NaN k is the caller's mistake, refused whatever the lanes hold
  else if (std::isnan(p)) throw StrError("min and max should not be NaN in clamp");
  dispatch<NumericTypes>(arr, [&]<class T>(ArbArray<T>& a) {
    check_lane_len(Lanes<const T>(a.view(), ap.axis).len());  // before a copy is made
    const Lanes<T> lanes(a.view_mut(), ap.axis);
    const NdView<T>& v = lanes.v;
    const size_t n = lanes.len();
    const ptrdiff_t st = v.strides[lanes.axis];
    if (n == 0) return;  // empty lanes: nothing to clip (and no lane start to form)
    for_lanes(v.lane_count(lanes.axis), n, ap.par, [&](OrderScratch& s, size_t j) {
      winsorize_lane(s, Lane<T>(v.lane_start(lanes.axis, j), n, st), method, p, stable);
    });
  });
  return arr;
}

// ---------------------------------------------------------------- zscore

ArrOk order_zscore(ArrOk arr, bool stable, OrderAxis ap) {
  return dispatch<NumericTypes>(std::move(arr), [&]<class T>(ArbArray<T>&& a) {
    using Out = std::conditional_t<std::is_same_v<value_t<T>, float>, float, double>;
    constexpr bool in_place = std::is_same_v<T, Out>;
    NdArray<Out> fresh;
    NdView<Out> ov;
    NdView<const T> iv;
    if constexpr (in_place) {
      ov = a.view_mut();
      iv = ov;
    } else {
      iv = a.view();
      fresh = order::alloc_same_shape<Out>(iv);
      ov = fresh.view;
    }
    const Lanes<const T> lanes(iv, ap.axis);
    const NdView<Out> olv = lane_view(NdArray<Out>{nullptr, ov}, lanes);
    for_lane_pairs(lanes.v, olv, lanes.axis, ap.par, [&](OrderScratch& s, Lane<const T> l, Lane<Out> o) {
      zscore_out(lane_doubles(l, s.dbl), o, stable);
    });
    if constexpr (in_place)
      return ArrOk(std::move(a));
    else
      return ArrOk(std::move(fresh));
  });
}

}  // namespace vornix
