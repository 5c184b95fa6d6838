// Helpers shared by the reduction, rolling and arithmetic tests: arrays of
// any element type from lists, the same values in several memory layouts,
// and bitwise comparison.
#pragma once

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "zandor/core/arrok.hpp"
#include "zandor/eager/reduce.hpp"
#include "zandor/eager/reduce_frame.hpp"
#include "zandor/window/rolling.hpp"

namespace vornix {

// The kernels called with their arguments spelled out, as the tests read best.
#define VORNIX_TEST_STABLE(name) \
  inline ArrOk reduce_##name(const ArrOk& a, int32_t axis, bool stable, bool par) { return reduce_##name(a, ReduceArgs{stable, axis, par}); }
#define VORNIX_TEST_PLAIN(name) \
  inline ArrOk reduce_##name(const ArrOk& a, int32_t axis, bool par) { return reduce_##name(a, ReduceArgs{false, axis, par}); }
VORNIX_TEST_STABLE(sum) VORNIX_TEST_STABLE(mean) VORNIX_TEST_STABLE(var) VORNIX_TEST_STABLE(std)
VORNIX_TEST_STABLE(skew) VORNIX_TEST_STABLE(kurt)
VORNIX_TEST_PLAIN(prod) VORNIX_TEST_PLAIN(max) VORNIX_TEST_PLAIN(min) VORNIX_TEST_PLAIN(count_nan)
VORNIX_TEST_PLAIN(count_notnan) VORNIX_TEST_PLAIN(valid_first) VORNIX_TEST_PLAIN(valid_last)
#undef VORNIX_TEST_STABLE
#undef VORNIX_TEST_PLAIN
#define VORNIX_TEST_ROLLING(name)                                                                            \
  inline ArrOk name(const ArrOk& a, uint64_t window, uint64_t minp, bool stable, int32_t axis, bool par) { \
    return name(a, RollingArgs{window, minp, stable, axis, par});                                            \
  }
VORNIX_TEST_ROLLING(ts_sum) VORNIX_TEST_ROLLING(ts_mean) VORNIX_TEST_ROLLING(ts_ewm) VORNIX_TEST_ROLLING(ts_wma)
#undef VORNIX_TEST_ROLLING

// Cells of small integers lo .. lo + span - 1 (exact window sums and
// products), about 20% missing and, for floats, a few infinities.
template <class T>
NdArray<T> random_small_cells(Shape shape, uint64_t seed, int lo, int span) {
  std::mt19937_64 rng(seed);
  std::uniform_int_distribution<int> u(0, 99);
  NdArray<T> a = NdArray<T>::uninit(shape);
  using Vt = value_t<T>;
  for (size_t i = 0; i < a.size(); ++i) {
    const int r = u(rng);
    const Vt x = static_cast<Vt>(lo + u(rng) % span);
    if constexpr (is_opt_v<T>) {
      a.data()[i] = r < 20 ? T(std::nullopt) : T(x);
    } else if constexpr (std::is_floating_point_v<T>) {
      a.data()[i] = r < 20 ? std::numeric_limits<T>::quiet_NaN()
                  : r < 22 ? std::numeric_limits<T>::infinity()
                  : r < 23 ? -std::numeric_limits<T>::infinity()
                           : x;
    } else {
      a.data()[i] = x;
    }
  }
  return a;
}

}  // namespace vornix

namespace testutil {

using namespace vornix;

template <class T>
NdArray<T> make(std::vector<T> v, Shape shape) {
  NdArray<T> a = NdArray<T>::uninit(shape);
  for (size_t i = 0; i < v.size(); ++i) a.data()[i] = v[i];
  return a;
}

template <class T>
ArrOk owned(std::vector<T> v, Shape shape) {
  return ArrOk(make(std::move(v), std::move(shape)));
}

template <class T>
ArrOk owned1(std::vector<T> v) {
  size_t n = v.size();
  return owned(std::move(v), Shape{n});
}

// A read-only view of the values of a row-major array laid out otherwise:
//   0 row-major, 1 column-major, 2 every axis reversed (negative strides),
//   3 every other element of a buffer twice as long (strided).
template <class T>
ArrOk in_layout(const NdArray<T>& src, int layout) {
  const Shape& shape = src.shape();
  const size_t n = src.size();
  if (layout == 0) return ArrOk(ArbArray<T>::borrowed(src.view, src.buf));
  if (layout == 1) return ArrOk(copy_fortran(src.view.as_const()));
  if (layout == 2) {
    // store reversed, view with negative strides
    auto buf = std::make_shared<Buffer<T>>(n);
    Strides st = c_strides(shape);
    for (size_t i = 0; i < n; ++i) buf->data()[n - 1 - i] = src.data()[i];
    Strides neg(st.size());
    for (size_t k = 0; k < st.size(); ++k) neg[k] = -st[k];
    NdView<const T> v(buf->data() + (n ? n - 1 : 0), shape, neg);
    return ArrOk(ArbArray<T>::borrowed(v, buf));
  }
  auto buf = std::make_shared<Buffer<T>>(2 * n + 1);
  Strides st = c_strides(shape);
  for (auto& s : st) s *= 2;
  for (size_t i = 0; i < n; ++i) buf->data()[2 * i] = src.data()[i], buf->data()[2 * i + 1] = T{};
  NdView<const T> v(buf->data(), shape, st);
  return ArrOk(ArbArray<T>::borrowed(v, buf));
}

template <class T>
std::vector<T> values(const ArrOk& a) {
  std::vector<T> out;
  for_each_ptr(a.get<T>().view(), [&](const T* p) { out.push_back(*p); });
  return out;
}

template <class T>
T scalar_of(const ArrOk& a) {
  auto v = values<T>(a);
  if (v.size() != 1) throw std::runtime_error("not one value");
  return v[0];
}

// Bitwise equality (NaN == NaN, -0.0 != +0.0); None cells equal.
template <class T>
bool same_bits(const T& a, const T& b) {
  if constexpr (is_opt_v<T>) {
    if (a.has_value() != b.has_value()) return false;
    return !a || same_bits(*a, *b);
  } else if constexpr (std::is_floating_point_v<T>) {
    return std::memcmp(&a, &b, sizeof a) == 0;
  } else {
    return a == b;
  }
}

// Relative closeness with NaN matching NaN and infinities matching exactly.
inline bool close(double got, double want, double rtol = 1e-9, double atol = 1e-12) {
  if (std::isnan(want)) return std::isnan(got);
  if (std::isinf(want)) return got == want;
  return std::fabs(got - want) <= atol + rtol * std::fabs(want);
}

inline double nan() { return std::numeric_limits<double>::quiet_NaN(); }
inline double inf() { return std::numeric_limits<double>::infinity(); }

}  // namespace testutil
