// The element-wise map frame over every numeric element type (the nullable
// ones Python cannot build), its vector and scalar builds, and count_value /
// all / any over the nullable types.
#include "util.hpp"
#include "check.hpp"
#include "zandor/base/cpu.hpp"
#include "zandor/eager/lane_counts.hpp"
#include "zandor/elementwise/math.hpp"

using namespace vornix;
using namespace testutil;

namespace {

// Values as cells of T; NaN in the source stands for a missing cell (or NaN
// itself for plain floats).  Integers take the rounded value.
template <class T>
std::vector<T> cells(const std::vector<double>& v) {
  std::vector<T> out;
  for (double x : v) {
    using V = value_t<T>;
    if constexpr (is_opt_v<T>) {
      // The magnitude is scaled before it is rounded, so integer types get varied, non-negative
      // values: -2.34 becomes 23. Dropping the sign lets the unsigned types take part. A nullable
      // float gets None here, not a present NaN.
      if (std::isnan(x))
        out.push_back(std::nullopt);
      else
        out.push_back(T(static_cast<V>(std::is_integral_v<V> ? std::round(std::fabs(x) * 10) : x)));
    } else if constexpr (std::is_floating_point_v<T>) {
      out.push_back(static_cast<T>(x));
    } else {
      // An integer type has no NaN, and converting one to it is undefined, so such a cell takes
      // the fixed value 3.
      out.push_back(static_cast<T>(std::isnan(x) ? 3 : std::round(std::fabs(x) * 10)));
    }
  }
  return out;
}

// A missing cell turns into NaN, so expected results can be worked out with the std functions on
// plain doubles.
template <class T>
double as_double(const T& x) {
  if constexpr (is_opt_v<T>)
    return x ? static_cast<double>(*x) : nan();
  else
    return static_cast<double>(x);
}

// Uniform values between -3 and 3, with NaN at 0, 7, 14 and so on; the fixed seed makes a failure
// repeatable.
std::vector<double> sample(size_t n, unsigned seed) {
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> u(-3, 3);
  std::vector<double> v(n);
  for (auto& x : v) x = u(rng);
  for (size_t i = 0; i < n; i += 7) v[i] = nan();
  return v;
}

template <class T>
void check_type() {
  const Shape shape{9, 70};
  const std::vector<double> src = sample(shape_size(shape), 3);
  const NdArray<T> a = make(cells<T>(src), shape);
  std::vector<double> x;
  // The expected inputs are read back from the array, not taken from src, because cells has by
  // then rounded, scaled or narrowed them.
  for (size_t i = 0; i < a.size(); ++i) x.push_back(as_double(a.data()[i]));
  for (int layout = 0; layout < 4; ++layout) {
    const ArrOk in = in_layout(a, layout);
    // None of every nullable type reads as NaN: the functions give NaN
    auto got = values<double>(math_map(in, MathFn::Ln));
    auto floor = values<double>(math_map(in, MathFn::Floor));
    auto nan_test = values<bool>(predicate_map(in, Predicate::IsNan));
    auto finite = values<bool>(predicate_map(in, Predicate::IsFinite));
    auto rounded = values<double>(round_places(in, 1));
    CHECK_EQ(got.size(), x.size());
    for (size_t i = 0; i < x.size(); ++i) {
      // The log of a negative cell is NaN too, and the bits of a NaN are left open, so two NaNs
      // pass as equal.
      CHECK(same_bits(got[i], std::log(x[i])) || (std::isnan(got[i]) && std::isnan(std::log(x[i]))));
      CHECK(same_bits(floor[i], std::floor(x[i])) || (std::isnan(floor[i]) && std::isnan(x[i])));
      CHECK_EQ(nan_test[i], std::isnan(x[i]));
      CHECK_EQ(finite[i], std::isfinite(x[i]));
      // Rounding is checked here for where it gives NaN; its digits are compared between the two
      // builds in a test further down.
      CHECK(std::isnan(rounded[i]) == std::isnan(x[i]));
    }
  }
}

}  // namespace

TEST(math_map_reads_every_numeric_type_and_none_as_nan) {
  check_type<double>();
  check_type<float>();
  check_type<int32_t>();
  check_type<int64_t>();
  check_type<uint64_t>();
  check_type<Opt<double>>();
  check_type<Opt<float>>();
  check_type<Opt<int32_t>>();
  check_type<Opt<int64_t>>();
  check_type<Opt<uint64_t>>();
}

TEST(math_map_vector_and_scalar_builds_give_the_same_bits) {
  // The odd row length of 1001 is no multiple of a vector width above one, so a row also has a
  // remainder to compare.
  const Shape shape{3, 1001};
  std::vector<double> v = sample(shape_size(shape), 8);
  v[1] = -0.0;
  v[2] = inf();
  v[3] = -inf();
  v[4] = 2.5;
  // The halves show how ties are rounded. 0.49999999999999994, the largest double below 0.5,
  // catches rounding done by adding 0.5 first: that sum comes out as 1.0, whose floor is 1 instead
  // of 0.
  v[5] = -2.5;
  v[6] = 0.49999999999999994;
  const NdArray<double> a = make(v, shape);
  for (int layout = 0; layout < 4; ++layout) {
    const ArrOk in = in_layout(a, layout);
    for (MathFn f : {MathFn::Sqrt, MathFn::Ceil, MathFn::Floor, MathFn::Trunc, MathFn::Fract, MathFn::Exp}) {
      // The switch outlives the call, so the scalar run goes first and the pass ends with vectors
      // on again for whatever runs next.
      simd::use_vectors(false);
      auto scalar = values<double>(math_map(in, f));
      simd::use_vectors(true);
      auto vector = values<double>(math_map(in, f));
      for (size_t i = 0; i < scalar.size(); ++i) CHECK(same_bits(scalar[i], vector[i]));
    }
    for (int p : {0, 2, 9, 12, -1}) {
      simd::use_vectors(false);
      auto scalar = values<double>(round_places(in, p));
      simd::use_vectors(true);
      auto vector = values<double>(round_places(in, p));
      for (size_t i = 0; i < scalar.size(); ++i) CHECK(same_bits(scalar[i], vector[i]));
    }
    for (Predicate p : {Predicate::IsNan, Predicate::NotNan, Predicate::IsFinite, Predicate::IsInf}) {
      simd::use_vectors(false);
      auto scalar = values<bool>(predicate_map(in, p));
      simd::use_vectors(true);
      CHECK(scalar == values<bool>(predicate_map(in, p)));
    }
  }
}

TEST(math_optusize_none_is_nan_not_zero) {
  const ArrOk a = owned1<Opt<uint64_t>>({std::nullopt, 9});
  // Read as 0, the None would give ordinary numbers (a root of 0, an exponential of 1, a cosine of
  // 1), so the tests ask for NaN itself.
  auto s = values<double>(math_map(a, MathFn::Sqrt));
  CHECK(std::isnan(s[0]) && s[1] == 3.0);
  auto e = values<double>(math_map(a, MathFn::Exp));
  CHECK(std::isnan(e[0]));
  CHECK(values<bool>(predicate_map(a, Predicate::IsNan)) == (std::vector<bool>{true, false}));
  CHECK(values<bool>(predicate_map(a, Predicate::IsInf)) == (std::vector<bool>{false, false}));
  auto c = values<double>(math_map(owned1<Opt<int32_t>>({std::nullopt, 1}), MathFn::Cos));
  CHECK(std::isnan(c[0]) && c[1] == std::cos(1.0));
}

TEST(count_value_over_nullable_types) {
  auto count = [](const ArrOk& a, const ArrOk& v) { return scalar_of<int32_t>(count_value(a, v, 0, false)); };
  // The None sought has another element type than the arrays searched, and must still match their
  // missing cells.
  const ArrOk none = owned1<Opt<int64_t>>({std::nullopt});
  for (const ArrOk& a : {owned1<Opt<int32_t>>({std::nullopt, 5, std::nullopt, 7}),
                         owned1<Opt<uint64_t>>({std::nullopt, 5, std::nullopt, 7}),
                         owned1<Opt<float>>({std::nullopt, 5.0f, std::nullopt, 7.0f})}) {
    CHECK_EQ(count(a, none), 2);
    CHECK_EQ(count(a, owned1<int64_t>({5})), 1);
    CHECK_EQ(count(a, owned1<double>({5.0})), 1);
    // 5.5 must not be cut to 5 to fit the integer arrays, and 0 must not match the missing cells.
    CHECK_EQ(count(a, owned1<double>({5.5})), 0);
    CHECK_EQ(count(a, owned1<int64_t>({0})), 0);
  }
  // exact: -1 is no unsigned value, 2^32 + 5 no 32-bit one
  CHECK_EQ(count(owned1<uint64_t>({UINT64_MAX, 1}), owned1<int64_t>({-1})), 0);
  // Narrowed to 32 bits, the sought value would be 5 and count one cell.
  CHECK_EQ(count(owned1<Opt<int32_t>>({5}), owned1<int64_t>({(int64_t(1) << 32) + 5})), 0);
  CHECK_EQ(count(owned1<uint64_t>({UINT64_MAX, 1}), owned1<Opt<uint64_t>>({UINT64_MAX})), 1);
}

TEST(all_and_any_of_nullable_types_convert_or_stop) {
  const ArrOk a = owned1<Opt<int32_t>>({1, 0});
  CHECK(!scalar_of<bool>(lanes_all(a, 0, false)));
  CHECK(scalar_of<bool>(lanes_any(a, 0, false)));
  // A None is neither true nor false: the call must throw instead of skipping it.
  CHECK_THROWS(StrError, "can not cast None to bool", lanes_any(owned1<Opt<float>>({std::nullopt}), 0, false));
}
