// What every rolling kernel shares: the clamped window, the all-NaN lane
// when the window cannot reach `min_periods`, the output length check, the
// reading of elements as doubles and the compensated running sum.
//
// A kernel walks its lane once: add x[i], write the value of the window that
// ends at i, remove x[i - w + 1].  Infinities are kept out of the running
// sums and counted instead, so a window regains a finite value as soon as
// the last infinity has left it (a running sum that has seen inf - inf would
// stay NaN for the rest of the lane).
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

#include "../core/error.hpp"
#include "../core/ndview.hpp"
#include "../datatype/types.hpp"

namespace vornix::rolling {

inline constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

template <class T>
inline constexpr bool can_miss_v = is_opt_v<T> || std::is_floating_point_v<T>;

template <class T>
inline bool valid(const T& x) {
  if constexpr (can_miss_v<T>)
    return is_valid(x);
  else
    return true;
}

// The value of a valid element as a double (unsigned integers as unsigned).
template <class T>
inline double value(const T& x) {
  if constexpr (is_opt_v<T>)
    return static_cast<double>(*x);
  else
    return static_cast<double>(x);
}

// Running sum with separate compensations for additions and removals when
// `stable`; plain additions otherwise.
struct RunSum {
  double s = 0.0, cadd = 0.0, crem = 0.0;
  void add(double v, bool stable) {
    if (!stable) {
      s += v;
      return;
    }
    double y = v - cadd;
    double t = s + y;
    cadd = (t - s) - y;
    s = t;
  }
  void remove(double v, bool stable) {
    if (!stable) {
      s -= v;
      return;
    }
    double y = (-v) - crem;
    double t = s + y;
    crem = (t - s) - y;
    s = t;
  }
  void reset() { *this = RunSum{}; }
};

// Counts of the infinities in a window; their sign decides the value.
struct InfCount {
  uint64_t pos = 0, neg = 0;
  // +1 / -1 for a counted infinity, 0 for a finite value.
  static int sign(double v) { return std::isinf(v) ? (v > 0 ? 1 : -1) : 0; }
  void add(int s) { s > 0 ? ++pos : s < 0 ? ++neg : 0; }
  void remove(int s) { s > 0 ? --pos : s < 0 ? --neg : 0; }
  bool any() const { return pos + neg != 0; }
  // The value of a window holding infinities: +inf, -inf, or NaN for both.
  double value() const { return pos && neg ? kNaN : pos ? std::numeric_limits<double>::infinity() : -std::numeric_limits<double>::infinity(); }
};

// Fills the output with `v`.
template <class OutLane>
inline void fill(OutLane out, double v) {
  for (size_t i = 0; i < out.len; ++i) out[i] = v;
}

// The frame checks before a kernel's passes.  Returns the clamped window, or
// 0 when the kernel has nothing left to do (the output is then written).
// `empty_value` is the family's value of a window without values, written
// everywhere when `window` is 0 and `min_periods` 0.
template <class InLane, class OutLane>
inline size_t frame(InLane in, OutLane out, size_t window, size_t min_periods, double empty_value) {
  const size_t w = std::min(window, in.len);
  if (w < min_periods) {
    fill(out, kNaN);
    return 0;
  }
  if (out.len != in.len) panic("length of output array must equal to length of the array");
  if (w == 0) {
    fill(out, empty_value);
    return 0;
  }
  return w;
}

// q^n by repeated squaring (no general pow: the result must not depend on
// the math library).
inline double ipow(double q, uint64_t n) {
  double r = (n & 1) ? q : 1.0;
  double b = q;
  for (n >>= 1; n; n >>= 1) {
    b = b * b;
    r = r * ((n & 1) ? b : 1.0);
  }
  return r;
}

}  // namespace vornix::rolling
