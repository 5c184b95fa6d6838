// What every rolling kernel shares: the clamped window, the all-NaN lane
// when the window cannot reach `min_periods`, the output length check, the
// reading of elements as doubles, and the walk over a lane.
//
// A kernel walks its lane once: add x[i], take the value of the window that
// ends at i, remove x[i - w + 1], write the value.  The state of a family is
// kept for a block of up to B lanes side by side (arrays indexed by lane), so
// the same code walks one lane or, for strided lanes whose neighbours are
// adjacent in memory (axis 0 of C-order data), a block of lanes row by row
// with contiguous reads.  Each lane sees the same operations in the same
// order either way, so the values do not depend on the walk.
//
// Updates are branch-free selects: a missing value adds a neutral term
// (-0.0 to a sum, +0.0 taken from one), which leaves every sum unchanged.
// Infinities are kept out of the running sums and counted instead, so a
// window regains a finite value as soon as its last infinity has left (a
// running sum that has seen inf - inf would stay NaN for the rest of the lane).
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#include <limits>
#include <vector>

#include "zandor/base/error.hpp"
#include "zandor/base/ndview.hpp"
#include "zandor/datatype/types.hpp"

namespace vornix::rolling {

inline constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
inline constexpr double kInf = std::numeric_limits<double>::infinity();

template <class T>
inline constexpr bool can_miss_v = is_opt_v<T> || std::is_floating_point_v<T>;
template <class T>
inline constexpr bool can_inf_v = std::is_floating_point_v<value_t<T>>;

// One element read for a window: whether it counts, its value as a double
// (0 when it does not count) and which infinity it is.
struct Elem {
  double v;      // finite value, or 0.0
  uint64_t ok;   // 1 when the element counts (is valid)
  uint64_t fin;  // 1 when it counts and is finite
  uint64_t pinf, ninf;
};

template <class T>
inline Elem read(const T& x) {
  if constexpr (!can_miss_v<T>) {
    return {static_cast<double>(x), 1, 1, 0, 0};
  } else {
    double d;
    if constexpr (is_opt_v<T>) {
      if (!x.has_value()) return {0.0, 0, 0, 0, 0};
      d = static_cast<double>(*x);
    } else {
      d = static_cast<double>(x);
    }
    if constexpr (can_inf_v<T>) {
      // one test for the common case: d - d is 0 exactly when d is finite
      if (__builtin_expect(d - d != 0.0, 0)) {
        if (d != d) return {0.0, 0, 0, 0, 0};
        return {0.0, 1, 0, d > 0 ? 1u : 0u, d < 0 ? 1u : 0u};
      }
    }
    return {d, 1, 1, 0, 0};
  }
}

// c ? d : 0.0 through an integer mask: the compiler turns a floating-point
// select on a NaN test into a jump, which missing values mispredict.
inline double keep_if(bool c, double d) {
  uint64_t b;
  std::memcpy(&b, &d, sizeof b);
  b &= 0 - static_cast<uint64_t>(c);
  std::memcpy(&d, &b, sizeof d);
  return d;
}

// One element of a step without branches: its value (0 when missing) and
// whether it counts.
template <class T>
inline void plain(const T& c, double& v, uint64_t& ok) {
  if constexpr (!can_miss_v<T>) {
    v = static_cast<double>(c);
    ok = 1;
  } else if constexpr (is_opt_v<T>) {
    const bool has = c.has_value();
    const double d = keep_if(has, static_cast<double>(has ? *c : value_t<T>(0)));
    const bool good = can_inf_v<T> ? has && d == d : has;
    v = keep_if(good, d);
    ok = good;
  } else {
    const double d = static_cast<double>(c);
#if defined(__SSE2__)
    // an ordered-compare mask: two instructions, no jump
    const __m128d x = _mm_set_sd(d);
    v = _mm_cvtsd_f64(_mm_and_pd(x, _mm_cmpord_sd(x, x)));
#else
    v = keep_if(d == d, d);
#endif
    ok = d == d;
  }
}

// The common case of a step: neither the entering nor the leaving value is
// infinite, which one test of their difference shows (inf - x, x - inf and
// inf - inf are all non-finite).  Gives both values (0 when missing) and
// whether each counts; false sends the step to the general path.  A window
// still holding an infinity is fine here: its value is decided by the counts.
template <class T>
inline bool no_inf_pair(const T& x, const T& old, double& xv, double& ov, uint64_t& okx, uint64_t& oko) {
  plain(x, xv, okx);
  plain(old, ov, oko);
  if constexpr (can_inf_v<T>) {
    const double d = xv - ov;
    return d - d == 0.0;
  }
  return true;
}

// The value of a window holding infinities: +inf, -inf, or NaN for both.
inline double inf_value(uint64_t pinf, uint64_t ninf) {
  return pinf && ninf ? kNaN : pinf ? kInf : -kInf;
}

// s + v by Kahan compensation c, applied only when `take`.
inline void kahan_add(double& s, double& c, double v, bool take) {
  const double y = v - c;
  const double t = s + y;
  const double nc = (t - s) - y;
  s = take ? t : s;
  c = take ? nc : c;
}

// q^n by repeated squaring (no general pow: the result must not depend on
// the math library).
// Per-lane state of a running (compensated) sum over a block of B lanes:
// the sum, its compensations for entering and leaving values, and the counts
// of valid values and of infinities in the window.
template <size_t B>
struct RunningSumState {
  double s[B], cadd[B], crem[B];
  uint64_t count[B], pinf[B], ninf[B];
  void init(size_t b) {
    for (size_t j = 0; j < b; ++j) s[j] = cadd[j] = crem[j] = 0.0, count[j] = pinf[j] = ninf[j] = 0;
  }
};

inline double ipow(double q, uint64_t n) {
  double r = (n & 1) ? q : 1.0;
  double b = q;
  for (n >>= 1; n; n >>= 1) {
    b = b * b;
    r = r * ((n & 1) ? b : 1.0);
  }
  return r;
}

// Walks b lanes (b <= B) side by side: lane j starts at in + j and out + j,
// consecutive elements of a lane are si (input) and so (output) apart, each
// lane has n elements.  With B == 1 there is one lane and Contig says that
// both strides are 1.  The family Fam provides State<B> with
//   init(b), add(j, x), step(j, x, old) (old leaves, x enters), value(j),
// the count of valid values count[j], and empty_value() for a window of 0
// positions.
template <class Fam, size_t B, bool Contig, class T>
void walk(const Fam& fam, const T* in, ptrdiff_t si, double* out, ptrdiff_t so, size_t n, size_t b,
          size_t window, size_t min_periods) {
  const size_t bb = B == 1 ? 1 : b;
  const ptrdiff_t sin = Contig ? 1 : si, sout = Contig ? 1 : so;
  auto fill = [&](double v) {
    for (size_t i = 0; i < n; ++i)
      for (size_t j = 0; j < bb; ++j) out[static_cast<ptrdiff_t>(i) * sout + static_cast<ptrdiff_t>(j)] = v;
  };
  const size_t w = std::min(window, n);
  if (w < min_periods) return fill(kNaN);
  if (w == 0) return fill(fam.empty_value());

  typename Fam::template State<B> st;
  st.init(bb);
  auto emit = [&](size_t i) {
    double* orow = out + static_cast<ptrdiff_t>(i) * sout;
    for (size_t j = 0; j < bb; ++j) {
      const double v = fam.value(st, j);
      orow[j] = st.count[j] < min_periods ? kNaN : v;
    }
  };
  for (size_t i = 0; i < w; ++i) {
    const T* row = in + static_cast<ptrdiff_t>(i) * sin;
    for (size_t j = 0; j < bb; ++j) fam.add(st, j, row[j]);
    emit(i);
  }
  for (size_t i = w; i < n; ++i) {
    const T* row = in + static_cast<ptrdiff_t>(i) * sin;
    const T* old = in + static_cast<ptrdiff_t>(i - w) * sin;
    for (size_t j = 0; j < bb; ++j) fam.step(st, j, row[j], old[j]);
    emit(i);
  }
}

}  // namespace vornix::rolling
