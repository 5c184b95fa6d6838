// The quantile of one lane's valid values, by selection on a copy.
//
// With the n valid values in ascending order y(0) <= ... <= y(n-1) and
// h = (n - 1) q, the quantile lies between y(floor h) and y(ceil h): Linear
// interpolates by h - floor h, Lower and Higher take either one, Midpoint
// their mean.  h is always counted from the bottom, so every level picks the
// same order statistics as numpy.  Ties (h a whole number) take the one value.
#pragma once

#include <cmath>
#include <limits>
#include <vector>

#include "order_lanes.hpp"
#include "order_ops.hpp"
#include "zandor/base/interrupt_pace.hpp"

namespace vornix::order {

inline constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// The mean of two values without overflow: exactly the one value when they
// are equal, (a + b) / 2 otherwise, halved first when the sum overflows.
inline double midpoint(double a, double b) {
  if (a == b) return a;
  const double m = (a + b) * 0.5;
  if (std::isinf(m) && std::isfinite(a) && std::isfinite(b)) return a * 0.5 + b * 0.5;
  return m;
}

// a + (b - a) t, from the nearer end (as numpy does); the exact midpoint at
// t = 0.5; halved terms when b - a overflows.  t is strictly between 0 and 1.
// Beside an infinity the arithmetic decides, as numpy's does: from the
// infinite end the result is that infinity, from the other inf - inf gives
// NaN, and so do two infinities.
inline double lerp(double a, double b, double t) {
  if (std::isinf(a) || std::isinf(b)) {
    const double d = b - a;
    return t < 0.5 ? a + d * t : b - d * (1.0 - t);
  }
  if (a == b) return a;
  if (t == 0.5) return midpoint(a, b);
  const double d = b - a;
  if (std::isinf(d)) return a * (1.0 - t) + b * t;
  return t < 0.5 ? a + d * t : b - d * (1.0 - t);
}

// lerp with an infinite end taken as the limit of the interpolation: that
// infinity, on either side of the middle (two equal ones: that one; two
// opposite ones: NaN).  The quantile bounds of winsorize read their
// quantiles so: a bound beside an infinity clamps nothing on its side and
// leaves the other bound at work.  (A median, there as in `median`, is the
// midpoint method: the mean of the two middle values.)
inline double lerp_to_limit(double a, double b, double t) {
  if (a == b) return a;
  if (std::isinf(a) || std::isinf(b)) return std::isinf(a) && std::isinf(b) ? kNaN : std::isinf(a) ? a : b;
  return lerp(a, b, t);
}

inline void check_q(double q) {
  if (!(q >= 0.0 && q <= 1.0)) throw StrError("q must be between 0 and 1");
}

// Copies the valid values of a lane, converted by f (value -> C), to buf;
// returns their number.
template <class T, class C, class F>
size_t gather_valid(Lane<const T> l, C* b, F&& f) {
  const size_t n = l.len;
  size_t m = 0;
  if constexpr (std::is_floating_point_v<T>) {
    for (size_t i = 0; i < n; ++i) {
      const T x = l[i];
      b[m] = f(x);
      m += x == x;  // NaN is dropped without a branch
    }
  } else if constexpr (!is_nullable_v<T>) {
    for (size_t i = 0; i < n; ++i) b[i] = f(l[i]);
    m = n;
  } else {
    for (size_t i = 0; i < n; ++i)
      if (valid(l[i])) b[m++] = f(value(l[i]));
  }
  return m;
}

// The valid values of a lane as doubles, for the quantiles.  Rounding to a
// double never reverses two values, so the order statistics of the doubles
// are the doubles of the order statistics; floats widen exactly, so a
// selection among them makes the same moves (and picks the same one of two
// equal zeros) as among the floats.
template <class T>
size_t gather_doubles(Lane<const T> l, RawBuf<double>& buf) {
  return gather_valid(l, buf.get(l.len), [](auto v) { return static_cast<double>(v); });
}

// The q-quantile of vals[0, n) (valid values; reordered).  q in [0, 1].
// `to_limit`: a linear one beside an infinity is read by lerp_to_limit.
double quantile_of(double* vals, size_t n, double q, QuantileMethod method, bool to_limit = false);

// The order statistics y(i) <= y(j) a q-quantile of n >= 1 values lies
// between, and how far between (h - floor h, h = (n - 1) q).
struct QuantilePlaces {
  size_t i = 0, j = 0;
  double t = 0;
};
inline QuantilePlaces quantile_places(size_t n, double q) {
  const double h = static_cast<double>(n - 1) * q;
  const double fl = std::floor(h);
  return {static_cast<size_t>(fl), std::min(n - 1, static_cast<size_t>(std::ceil(h))), h - fl};
}

// The quantile between y(i) = a and y(j) = b, i < j, t of the way.
inline double quantile_between(double a, double b, double t, QuantileMethod method, bool to_limit) {
  switch (method) {
    case QuantileMethod::Lower: return a;
    case QuantileMethod::Higher: return b;
    case QuantileMethod::Midpoint: return midpoint(a, b);
    default: return to_limit ? lerp_to_limit(a, b, t) : lerp(a, b, t);
  }
}

// The quantile of values that hold y(j) at j and the values below it
// before j (a selection of j, or a sort).  y(i) is the first of the largest
// of those before j, as a selection leaves them.
inline double quantile_at(const double* vals, QuantilePlaces p, QuantileMethod method, bool to_limit) {
  const size_t j = p.j;
  const double b = vals[j];
  if (p.i == j) return b;
  if (j >= pool::kInterruptWork) pool::check_interrupt();  // before one more pass over a long lane
  const ValueLess<double, false> less;
  double a = vals[0];
  for (size_t k = 1; k < j; ++k)
    if (less(a, vals[k])) a = vals[k];
  return quantile_between(a, b, p.t, method, to_limit);
}

}  // namespace vornix::order
