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
// t = 0.5; halved terms when b - a overflows.  t is strictly between 0 and 1,
// so one infinite end is the result (numpy's inf - inf gives NaN below 0.5
// and the infinity above it) and two opposite ones have none.
inline double lerp(double a, double b, double t) {
  if (a == b) return a;
  if (std::isinf(a) || std::isinf(b)) return std::isinf(a) && std::isinf(b) ? kNaN : std::isinf(a) ? a : b;
  if (t == 0.5) return midpoint(a, b);
  const double d = b - a;
  if (std::isinf(d) && std::isfinite(a) && std::isfinite(b)) return a * (1.0 - t) + b * t;
  return t < 0.5 ? a + d * t : b - d * (1.0 - t);
}

inline void check_q(double q) {
  if (!(q >= 0.0 && q <= 1.0)) throw StrError("q must be between 0 and 1");
}

// Copies the valid values of a lane to buf; returns their number.
template <class T>
size_t gather_valid(Lane<const T> l, RawBuf<value_t<T>>& buf) {
  const size_t n = l.len;
  value_t<T>* b = buf.get(n);
  size_t m = 0;
  if constexpr (std::is_floating_point_v<T>) {
    for (size_t i = 0; i < n; ++i) {
      const T x = l[i];
      b[m] = x;
      m += x == x;  // NaN is dropped without a branch
    }
  } else if constexpr (!is_nullable_v<T>) {
    for (size_t i = 0; i < n; ++i) b[i] = l[i];
    m = n;
  } else {
    for (size_t i = 0; i < n; ++i)
      if (valid(l[i])) b[m++] = value(l[i]);
  }
  return m;
}

// The q-quantile of vals[0, n) (valid values; reordered).  q in [0, 1].
template <class V>
double quantile_of(V* vals, size_t n, double q, QuantileMethod method) {
  if (n == 0) return kNaN;
  if (n == 1) return static_cast<double>(vals[0]);
  const double h = static_cast<double>(n - 1) * q;
  const double fl = std::floor(h);
  const size_t i = static_cast<size_t>(fl);
  const size_t j = std::min(n - 1, static_cast<size_t>(std::ceil(h)));
  const ValueLess<V, false> less;
  sorting::select_nth(vals, vals + j, vals + n, less);
  const double b = static_cast<double>(vals[j]);
  if (i == j) return b;
  // y(i): the largest of the values that the selection left before j
  V ai = vals[0];
  for (size_t k = 1; k < j; ++k)
    if (less(ai, vals[k])) ai = vals[k];
  const double a = static_cast<double>(ai);
  switch (method) {
    case QuantileMethod::Lower: return a;
    case QuantileMethod::Higher: return b;
    case QuantileMethod::Midpoint: return midpoint(a, b);
    default: return lerp(a, b, h - fl);
  }
}

template <class T>
double lane_quantile(Lane<const T> l, double q, QuantileMethod method, RawBuf<value_t<T>>& buf) {
  const size_t n = gather_valid(l, buf);
  return quantile_of(buf.p.get(), n, q, method);
}

}  // namespace vornix::order
