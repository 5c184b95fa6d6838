// Axis reductions: sum, mean, var, std, skew, kurt, prod, max, min, counts,
// first and last valid values of the element types Python cannot lay out
// (usize and the nullable types) against a naive reference on random data
// with missing values in every layout and along every axis, plus hand cases.
#include <algorithm>
#include <functional>
#include <limits>

#include "util.hpp"
#include "check.hpp"

using namespace vornix;
using namespace testutil;

namespace {

// ---- naive reference over the valid values of one lane (long double, two passes)

template <class T>
std::vector<long double> valid_values(const std::vector<T>& lane) {
  // Missing cells are skipped, so the length of the result is the valid count that the reference
  // formulas use as n.
  std::vector<long double> xs;
  for (const T& x : lane)
    if (is_valid(x)) xs.push_back(static_cast<long double>(cell_value(x)));
  return xs;
}

// Central moments of a lane. Once moments() returns they are divided by n, not by n - 1, and the
// ref_ functions apply the sample corrections themselves.
struct Moments {
  size_t n;
  long double mean, m2, m3, m4;
};
Moments moments(const std::vector<long double>& xs) {
  Moments m{xs.size(), 0, 0, 0, 0};
  // An empty lane leaves here with zeros, before the division by its size.
  if (xs.empty()) return m;
  for (auto x : xs) m.mean += x;
  m.mean /= xs.size();
  // The second pass needs the finished mean. Summing powers of deviations rather than of raw
  // values keeps the digits that would cancel for cells near 100.
  for (auto x : xs) {
    long double d = x - m.mean;
    m.m2 += d * d, m.m3 += d * d * d, m.m4 += d * d * d * d;
  }
  m.m2 /= xs.size(), m.m3 /= xs.size(), m.m4 /= xs.size();
  return m;
}
// Sample variance with divisor n - 1. For {2, 4} the mean is 3 and m2 is 1, so the result is 1 * 2
// / 1 = 2. Fewer than two values give NaN.
double ref_var(const std::vector<long double>& xs) {
  Moments m = moments(xs);
  if (m.n < 2) return nan();
  return static_cast<double>(m.m2 * m.n / (m.n - 1));
}
// Bias-corrected sample skewness, which needs three values because of the n - 2 divisor. For {1,
// 2, 10}, m2 is about 16.222 and m3 about 44.074, a ratio of 0.6746, and the factor sqrt(6) / 1
// brings it to 1.6523.
double ref_skew(const std::vector<long double>& xs) {
  Moments m = moments(xs);
  if (m.n < 3) return nan();
  // A flat lane counts as having skew 0. Without this step, equal values would divide zero by zero
  // and give NaN.
  if (m.m2 <= 1e-14L) return 0.0;
  long double n = m.n;
  return static_cast<double>(m.m3 / std::pow(m.m2, 1.5L) * std::sqrt(n * (n - 1)) / (n - 2));
}
// Bias-corrected excess kurtosis, which needs four values because of the n - 3 divisor. For
// deviations 0.5, 0.5, 0.5, -1.5, m2 is 0.75, m4 is 1.3125 and b is 7/3, so the result is (15 *
// 7/3 - 27) / 2 = 4.
double ref_kurt(const std::vector<long double>& xs) {
  Moments m = moments(xs);
  if (m.n < 4) return nan();
  if (m.m2 <= 1e-14L) return 0.0;
  long double n = m.n;
  long double b = m.m4 / (m.m2 * m.m2);
  return static_cast<double>(((n * n - 1) * b - 3 * (n - 1) * (n - 1)) / ((n - 2) * (n - 3)));
}

// Lanes of a row-major array along an axis, in row-major order of the other axes.
template <class T>
std::vector<std::vector<T>> lanes_of(const NdArray<T>& a, size_t axis) {
  // Lane j here has to line up with element j of a reduction's output, since sweep pairs the two
  // by index.
  std::vector<std::vector<T>> out;
  const NdView<T>& v = a.view;
  for (size_t j = 0, nl = v.lane_count(axis); j < nl; ++j) {
    Lane<T> l = v.lane(axis, j);
    std::vector<T> lane;
    for (size_t i = 0; i < l.len; ++i) lane.push_back(l[i]);
    out.push_back(lane);
  }
  return out;
}

// Random cells around a price level, about 15% missing.
template <class T>
T random_cell(std::mt19937_64& rng) {
  std::uniform_real_distribution<double> u(0, 1);
  // Both draws happen before the type is looked at. Plain integers ignore the missing flag, as
  // they have no value to show it.
  const bool missing = u(rng) < 0.15;
  // Prices run from 100.00 to 119.99 in steps of a cent; integer types keep the whole part, 100 to
  // 119.
  const double x = 100.0 + std::floor(u(rng) * 2000) / 100.0;
  using Vt = value_t<T>;
  if constexpr (is_opt_v<T>) {
    if (missing) return std::nullopt;
    // Nullable floats get a second kind of gap: about a tenth of the cells that are not null hold
    // a present NaN, so both forms meet in one lane.
    if constexpr (std::is_floating_point_v<Vt>)
      if (u(rng) < 0.1) return T(std::numeric_limits<Vt>::quiet_NaN());  // present NaN
    return T(static_cast<Vt>(x));
  } else if constexpr (std::is_floating_point_v<T>) {
    return missing ? std::numeric_limits<T>::quiet_NaN() : static_cast<T>(x);
  } else {
    return static_cast<T>(x);
  }
}

// The storage starts uninitialised and the loop writes each cell before anything reads it. The
// same shape and seed give the same array on each call.
template <class T>
NdArray<T> random_array(Shape shape, uint64_t seed) {
  std::mt19937_64 rng(seed);
  NdArray<T> a = NdArray<T>::uninit(shape);
  for (size_t i = 0; i < a.size(); ++i) a.data()[i] = random_cell<T>(rng);
  return a;
}

using Fn = std::function<ArrOk(const ArrOk&, int32_t, bool)>;

// Runs f on every layout, axis (positive and negative) and par, checks every
// lane value with `lane_ok` and that par and the layout do not change values
// beyond `exact` equality when asked.
template <class T, class Out, class LaneOk>
void sweep(const char* what, Shape shape, const Fn& f, LaneOk&& lane_ok) {
  // The seed depends on the rank alone, so each reduction of a given type and shape sees the same
  // data.
  NdArray<T> src = random_array<T>(shape, 7 + shape.size());
  for (size_t axis = 0; axis < shape.size(); ++axis) {
    // The expected lanes come from the source array, not from the rearranged input, so a mistake
    // in walking a layout cannot also alter the reference.
    auto lanes = lanes_of(src, axis);
    for (int layout = 0; layout < 4; ++layout) {
      ArrOk in = in_layout(src, layout);
      // The same axis is passed in both spellings: axis 1 of a rank 3 array is also 1 - 3 = -2.
      for (int32_t ax : {static_cast<int32_t>(axis), static_cast<int32_t>(axis) - static_cast<int32_t>(shape.size())}) {
        ArrOk seq = f(in, ax, false);
        ArrOk par = f(in, ax, true);
        std::vector<Out> a = values<Out>(seq), b = values<Out>(par);
        // Must come before the loop, which indexes lanes by the position in a.
        CHECK_EQ(a.size(), lanes.size());
        for (size_t j = 0; j < a.size(); ++j) {
          // Bit equality is asked between the sequential and the par run of one layout. Different
          // layouts are not compared with each other; each is held to the reference through
          // lane_ok, with whatever tolerance that allows.
          if (!same_bits(a[j], b[j]))
            throw check::Failure(std::string(what) + ": par differs at lane " + std::to_string(j));
          if (!lane_ok(lanes[j], a[j]))
            throw check::Failure(std::string(what) + ": wrong value, axis " + std::to_string(axis) + " layout " +
                                 std::to_string(layout) + " lane " + std::to_string(j));
        }
      }
    }
  }
}

template <class T>
void sweep_type() {
  // The shapes cover ranks 1 to 3 and both extremes of lane length: {300, 3} gives three lanes of
  // 300 along axis 0 and 300 lanes of 3 along axis 1.
  for (Shape shape : {Shape{37}, Shape{9, 21}, Shape{5, 4, 19}, Shape{300, 3}}) {
    // These six reductions take the stable switch and must meet the same reference with it on and
    // off. The ones after this loop have no such switch and run once per shape.
    for (bool stable : {false, true}) {
      // A lane without valid values must give NaN. Otherwise the sum is divided by the valid
      // count, not by the lane length.
      sweep<T, double>("mean", shape, [&](auto& a, int32_t ax, bool p) { return reduce_mean(a, ax, stable, p); },
                       [](const std::vector<T>& lane, double got) {
                         auto xs = valid_values(lane);
                         if (xs.empty()) return std::isnan(got);
                         long double s = 0;
                         for (auto x : xs) s += x;
                         return close(got, static_cast<double>(s / xs.size()), 1e-6);
                       });
      sweep<T, double>("var", shape, [&](auto& a, int32_t ax, bool p) { return reduce_var(a, ax, stable, p); },
                       [](const std::vector<T>& lane, double got) { return close(got, ref_var(valid_values(lane)), 1e-7); });
      sweep<T, double>("std", shape, [&](auto& a, int32_t ax, bool p) { return reduce_std(a, ax, stable, p); },
                       [](const std::vector<T>& lane, double got) {
                         return close(got, std::sqrt(ref_var(valid_values(lane))), 1e-7);
                       });
      sweep<T, double>("skew", shape, [&](auto& a, int32_t ax, bool p) { return reduce_skew(a, ax, stable, p); },
                       [](const std::vector<T>& lane, double got) {
                         return close(got, ref_skew(valid_values(lane)), 1e-6, 1e-9);
                       });
      // Lanes of three along axis 1 of {300, 3} have too few values, so the reference is NaN there
      // and close has to accept a pair of NaNs.
      sweep<T, double>("kurt", shape, [&](auto& a, int32_t ax, bool p) { return reduce_kurt(a, ax, stable, p); },
                       [](const std::vector<T>& lane, double got) {
                         return close(got, ref_kurt(valid_values(lane)), 1e-6, 1e-9);
                       });
      // The sum keeps the element type, so a lane with nothing valid must return that type's
      // missing cell. Validity is tested before the value of a nullable result is read.
      sweep<T, T>("sum", shape, [&](auto& a, int32_t ax, bool p) { return reduce_sum(a, ax, stable, p); },
                  [](const std::vector<T>& lane, T got) {
                    auto xs = valid_values(lane);
                    if (xs.empty()) return !is_valid(got);
                    long double s = 0;
                    for (auto x : xs) s += x;
                    return is_valid(got) && close(static_cast<double>(cell_value(got)), static_cast<double>(s), 1e-6);
                  });
    }
    // Exact equality is fair here: an extreme is one of the input cells, so nothing is rounded on
    // the way.
    sweep<T, T>("max", shape, [&](auto& a, int32_t ax, bool p) { return reduce_max(a, ax, p); },
                [](const std::vector<T>& lane, T got) {
                  auto xs = valid_values(lane);
                  if (xs.empty()) return !is_valid(got);
                  return static_cast<long double>(cell_value(got)) == *std::max_element(xs.begin(), xs.end());
                });
    sweep<T, T>("min", shape, [&](auto& a, int32_t ax, bool p) { return reduce_min(a, ax, p); },
                [](const std::vector<T>& lane, T got) {
                  auto xs = valid_values(lane);
                  if (xs.empty()) return !is_valid(got);
                  return static_cast<long double>(cell_value(got)) == *std::min_element(xs.begin(), xs.end());
                });
    // For plain usize the valid count equals the lane length, so the expected number of missing
    // cells is 0.
    sweep<T, int32_t>("count_nan", shape, [&](auto& a, int32_t ax, bool p) { return reduce_count_nan(a, ax, p); },
                      [](const std::vector<T>& lane, int32_t got) {
                        return static_cast<size_t>(got) == lane.size() - valid_values(lane).size();
                      });
    sweep<T, int32_t>("count_notnan", shape,
                      [&](auto& a, int32_t ax, bool p) { return reduce_count_notnan(a, ax, p); },
                      [](const std::vector<T>& lane, int32_t got) {
                        return static_cast<size_t>(got) == valid_values(lane).size();
                      });
    // Compared exactly, since the result is a copy of a cell. The first valid value need not sit
    // at position 0, as gaps before it are skipped.
    sweep<T, T>("valid_first", shape, [&](auto& a, int32_t ax, bool p) { return reduce_valid_first(a, ax, p); },
                [](const std::vector<T>& lane, T got) {
                  auto xs = valid_values(lane);
                  if (xs.empty()) return true;  // fallback checked by hand cases
                  return static_cast<long double>(cell_value(got)) == xs.front();
                });
    sweep<T, T>("valid_last", shape, [&](auto& a, int32_t ax, bool p) { return reduce_valid_last(a, ax, p); },
                [](const std::vector<T>& lane, T got) {
                  auto xs = valid_values(lane);
                  if (xs.empty()) return true;
                  return static_cast<long double>(cell_value(got)) == xs.back();
                });
  }
}

}  // namespace

// The element types numpy holds are swept from Python (tests/test_reduce.py);
// these are the ones Python builds only as C-ordered copies, if at all.
TEST(reductions_match_reference_usize) { sweep_type<uint64_t>(); }
TEST(reductions_match_reference_opt_f64) { sweep_type<Opt<double>>(); }
TEST(reductions_match_reference_opt_f32) { sweep_type<Opt<float>>(); }
TEST(reductions_match_reference_opt_i64) { sweep_type<Opt<int64_t>>(); }
TEST(reductions_match_reference_opt_i32) { sweep_type<Opt<int32_t>>(); }
TEST(reductions_match_reference_opt_usize) { sweep_type<Opt<uint64_t>>(); }

// ---- hand cases

namespace {

const double N = std::numeric_limits<double>::quiet_NaN();

// A lane as a contiguous 1-d array and as a strided one (every other element).
template <class T>
std::vector<ArrOk> both_layouts(std::vector<T> v) {
  // The local array is gone by the time the caller reads the results, so each returned array has
  // to keep its storage alive.
  NdArray<T> a = make(v, Shape{v.size()});
  return {in_layout(a, 0), in_layout(a, 2), in_layout(a, 3)};
}

double f64_of(const ArrOk& a) { return scalar_of<double>(a); }

}  // namespace

TEST(sum_of_all_missing_lane_is_missing_in_every_layout) {
  // With no valid value the sum is missing, not 0: a null for the nullable integer and NaN for the
  // float.
  for (bool stable : {false, true}) {
    for (auto& a : both_layouts<Opt<int32_t>>({std::nullopt, std::nullopt}))
      CHECK(!scalar_of<Opt<int32_t>>(reduce_sum(a, 0, stable, false)).has_value());
    for (auto& a : both_layouts<float>({N, N}))
      CHECK(std::isnan(scalar_of<float>(reduce_sum(a, 0, stable, false))));
  }
}

TEST(sum_hand_cases) {
  // eight-way order on a contiguous run: 1, 1e16 at 1, -1e16 at 9
  std::vector<double> v(16, N);
  // Positions 1 and 9 are eight apart and so share one of the eight partial sums, where they
  // cancel and leave the 1. Added from left to right, 1 + 1e16 rounds to 1e16 and the total would
  // be 0.
  v[0] = 1.0, v[1] = 1e16, v[9] = -1e16;
  CHECK_EQ(scalar_of<double>(reduce_sum(owned1(v), 0, false, false)), 1.0);
  // infinities of both signs give NaN on every path
  std::vector<double> w(16, 1.0);
  w[3] = inf(), w[11] = -inf();
  for (bool stable : {false, true})
    for (auto& a : both_layouts(w)) CHECK(std::isnan(scalar_of<double>(reduce_sum(a, 0, stable, false))));
  // integers wrap in their width
  CHECK_EQ(scalar_of<int32_t>(reduce_sum(owned1<int32_t>({2147483647, 1}), 0, false, false)), -2147483647 - 1);
  CHECK_EQ(scalar_of<uint64_t>(reduce_sum(owned1<uint64_t>({~0ull, 2}), 0, false, false)), 1ull);
  // -1 plus the smallest int64 wraps to the largest one, here with the stable switch on: it must
  // not change integer sums.
  CHECK_EQ(scalar_of<int64_t>(reduce_sum(owned1<int64_t>({-1, INT64_MIN}), 0, true, false)), INT64_MAX);
  // The null between the two numbers is skipped and does not make the sum missing. The result is
  // present and wraps like the plain type.
  auto o = scalar_of<Opt<int32_t>>(reduce_sum(owned1<Opt<int32_t>>({2147483647, std::nullopt, 1}), 0, false, false));
  CHECK(o && *o == INT32_MIN);
  // an empty integer lane sums to 0
  CHECK_EQ(scalar_of<int64_t>(reduce_sum(owned<int64_t>({}, Shape{0}), 0, false, false)), 0);
  // Three columns of length zero still produce three outputs, each the empty sum 0.
  auto e = values<int32_t>(reduce_sum(owned<int32_t>({}, Shape{0, 3}), 0, false, false));
  CHECK(e == std::vector<int32_t>({0, 0, 0}));
}

TEST(mean_of_integers_does_not_wrap) {
  // The two valid values add up to 2^31, one past the int32 range, so the sum has to be wider than
  // the element. Divided by the valid count 2, not 3, it gives 2^30.
  CHECK_EQ(f64_of(reduce_mean(owned1<Opt<int32_t>>({2147483647, 1, std::nullopt}), 0, false, false)), 1073741824.0);
  CHECK(std::isnan(f64_of(reduce_mean(owned1<Opt<int64_t>>({std::nullopt, std::nullopt}), 0, true, false))));
}

TEST(default_variance_does_not_cancel_at_price_level) {
  // raw power sums give 5.96e-8 here, twelve times the truth
  for (bool stable : {false, true}) {
    // The two values lie 1e-4 apart, so the variance is (1e-4)^2 / 2 = 5e-9, tiny beside the
    // squares near 1e8 that raw power sums would subtract.
    double v = f64_of(reduce_var(owned1<double>({1e4, 1e4 + 1e-4}), 0, stable, false));
    CHECK(close(v, 5.0000000000000004e-09, 1e-6));
  }
  // a long strided price-level lane
  std::vector<double> lane;
  // Seven levels from 4000.00 to 4000.06 repeat over 1000 cells, a small spread on a large offset.
  for (int i = 0; i < 1000; ++i) lane.push_back(4000.0 + (i % 7) * 0.01);
  std::vector<long double> xs(lane.begin(), lane.end());
  for (auto& a : both_layouts(lane)) CHECK(close(f64_of(reduce_var(a, 0, false, false)), ref_var(xs), 1e-9));
}

TEST(variance_hand_cases) {
  for (bool stable : {false, true}) {
    // The nulls count neither in the mean nor in n, so this is the variance of {2, 4}.
    CHECK_EQ(f64_of(reduce_var(owned1<Opt<int32_t>>({std::nullopt, 2, std::nullopt, 4}), 0, stable, false)), 2.0);
    CHECK_EQ(f64_of(reduce_var(owned1<int64_t>({1, 2}), 0, stable, false)), 0.5);
    // The values are 2^64 - 1 apart, so the variance is about 2^128 / 2 = 2^127. Deviations must
    // be taken in floating point, as a signed 64-bit difference cannot hold them.
    CHECK(close(f64_of(reduce_var(owned1<uint64_t>({0, ~0ull}), 0, stable, false)), 1.7014118346046923e38, 1e-12));
    // Each of the three empty columns has fewer than two values and gives NaN, where an integer
    // sum would give 0.
    auto e = values<double>(reduce_var(owned<int64_t>({}, Shape{0, 3}), 0, stable, false));
    CHECK(e.size() == 3 && std::isnan(e[0]) && std::isnan(e[2]));
  }
  // 32-bit centring sums would wrap here: 30000 x 100000 then 30000 x 100001
  std::vector<int32_t> big(60000, 100000);
  // The first half alone adds up to 3e9, above the int32 limit of 2147483647. The true variance is
  // 0.25 * 60000 / 59999, about 0.2500042.
  std::fill(big.begin() + 30000, big.end(), 100001);
  for (bool stable : {false, true})
    CHECK(close(f64_of(reduce_var(owned1(big), 0, stable, false)), 0.25000416673611225, 1e-12));
}

TEST(skew_kurt_hand_cases) {
  // The null is skipped, which leaves {1, 2, 10} with n = 3.
  CHECK(close(f64_of(reduce_skew(owned1<Opt<int64_t>>({1, std::nullopt, 2, 10}), 0, false, false)),
              1.6523167403329908, 1e-12));
  // F32 values near the top of the range are widened before any power sum
  for (bool stable : {false, true}) {
    // The square of 3e38 does not fit in a float, but in double the moments stay finite. Scaling
    // does not affect skew or kurtosis, so deviations of 0.5, 0.5, 0.5 and -1.5 give -2 and 4.
    ArrOk a = owned1<float>({3e38f, 3e38f, 3e38f, 1e38f});
    CHECK(close(f64_of(reduce_skew(a, 0, stable, false)), -2.0, 1e-6));
    CHECK(close(f64_of(reduce_kurt(a, 0, stable, false)), 4.0, 1e-6));
  }
}

TEST(extremes_keep_a_found_flag) {
  // The single value equals the lowest start a maximum could have. A search that read "still at
  // the start value" as "nothing found" would go wrong here, and likewise for the minimum of
  // INT32_MAX below.
  CHECK_EQ(scalar_of<int32_t>(reduce_max(owned1<int32_t>({INT32_MIN}), 0, false)), INT32_MIN);
  CHECK_EQ(scalar_of<int32_t>(reduce_min(owned1<int32_t>({5, INT32_MAX}), 0, false)), 5);
  CHECK_EQ(scalar_of<int32_t>(reduce_min(owned1<int32_t>({INT32_MAX}), 0, false)), INT32_MAX);
  CHECK_EQ(scalar_of<uint64_t>(reduce_max(owned1<uint64_t>({0, 0}), 0, false)), 0u);
  CHECK_EQ(scalar_of<int64_t>(reduce_max(owned1<int64_t>({INT64_MIN}), 0, false)), INT64_MIN);
  // 0 is the lowest unsigned value, so the result must be a present 0 and not a null.
  auto u = scalar_of<Opt<uint64_t>>(reduce_max(owned1<Opt<uint64_t>>({0, std::nullopt}), 0, false));
  CHECK(u && *u == 0);
  auto i = scalar_of<Opt<int64_t>>(reduce_max(owned1<Opt<int64_t>>({std::nullopt, 7, std::nullopt, -3}), 0, false));
  CHECK(i && *i == 7);
  CHECK(!scalar_of<Opt<int64_t>>(reduce_max(owned1<Opt<int64_t>>({std::nullopt, std::nullopt}), 0, false)));
  // A null and a present NaN are both gaps, so there is no minimum and the result is null.
  CHECK(!scalar_of<Opt<double>>(reduce_min(owned1<Opt<double>>({std::nullopt, N}), 0, false)));
  // plain integers have no missing value: an empty lane is refused, as numpy does
  CHECK_THROWS(StrError, "zero-size array to reduction operation maximum which has no identity",
               reduce_max(owned<int32_t>({}, Shape{0}), 0, false));
  // One empty lane is enough to be refused, also with par on, so the error has to reach the caller
  // from that path too.
  CHECK_THROWS(StrError, "zero-size array to reduction operation minimum which has no identity",
               reduce_min(owned<int64_t>({}, Shape{0, 3}), 0, true));
  // an empty other axis runs no lane and does not stop
  CHECK_EQ(reduce_max(owned<int64_t>({}, Shape{3, 0}), 0, false).size(), 0u);
  // Rows are {1, 5, NaN} and {2, -3, NaN}. The last column has no valid cell and gives NaN, while
  // along the rows the NaN is passed over.
  ArrOk m = owned<float>({1, 5, (float)N, 2, -3, (float)N}, Shape{2, 3});
  auto col = values<float>(reduce_max(m, 0, false));
  CHECK(col[0] == 2 && col[1] == 5 && std::isnan(col[2]));
  CHECK(values<float>(reduce_max(m, -1, false)) == std::vector<float>({5, 2}));
}

TEST(prod_hand_cases) {
  // 2^62 * 4 is 2^64, which wraps to 0 in 64 bits.
  CHECK_EQ(scalar_of<int64_t>(reduce_prod(owned1<int64_t>({int64_t(1) << 62, 4}), 0, false)), 0);
  // The smallest int64 has no positive counterpart, so multiplying it by -1 wraps back to itself.
  CHECK_EQ(scalar_of<int64_t>(reduce_prod(owned1<int64_t>({-1, INT64_MIN}), 0, false)), INT64_MIN);
  CHECK_EQ(scalar_of<int32_t>(reduce_prod(owned1<int32_t>({65536, 65536}), 0, false)), 0);
  // The largest uint64 acts as -1 modulo 2^64, and its square is 1.
  CHECK_EQ(scalar_of<uint64_t>(reduce_prod(owned1<uint64_t>({~0ull, ~0ull}), 0, false)), 1u);
  // 65536 * 65536 is 2^32 and wraps to 0. The result must be a present 0, which is not the same as
  // missing.
  auto o = scalar_of<Opt<int32_t>>(reduce_prod(owned1<Opt<int32_t>>({65536, std::nullopt, 65536}), 0, false));
  CHECK(o && *o == 0);
  CHECK(!scalar_of<Opt<double>>(reduce_prod(owned1<Opt<double>>({std::nullopt, N}), 0, false)));
  // The product of no integers is 1, as the sum of none is 0.
  CHECK_EQ(scalar_of<int32_t>(reduce_prod(owned<int32_t>({}, Shape{0}), 0, false)), 1);
  // a broadcast lane (stride 0) reads its element n times
  NdArray<double> one = make<double>({2.0}, Shape{1});
  // The view claims three cells over a one-element buffer, which holds because stride 0 stays on
  // the first. The product is 2 * 2 * 2 = 8, so the kernel has to follow the shape and not the
  // buffer length.
  ArrOk b(ArbArray<double>::borrowed(NdView<const double>(one.data(), Shape{3}, Strides{0}), one.buf));
  CHECK_EQ(scalar_of<double>(reduce_prod(b, 0, false)), 8.0);
  ArrOk m = owned<double>({1, 2, 3, N}, Shape{2, 2});
  CHECK(values<double>(reduce_prod(m, 0, false)) == std::vector<double>({3, 2}));
  CHECK(values<double>(reduce_prod(m, 1, false)) == std::vector<double>({2, 3}));
}

TEST(counts_and_valid_ends_hand_cases) {
  // One valid cell, one null and one present NaN: both gaps count as missing, and the two counts
  // add up to the lane length.
  ArrOk o = owned1<Opt<double>>({1.5, std::nullopt, N});
  CHECK_EQ(scalar_of<int32_t>(reduce_count_nan(o, 0, false)), 2);
  CHECK_EQ(scalar_of<int32_t>(reduce_count_notnan(o, 0, false)), 1);
  CHECK(values<int32_t>(reduce_count_notnan(owned<int64_t>({1, 2, 3, 4, 5, 6}, Shape{2, 3}), 0, false)) ==
        std::vector<int32_t>({2, 2, 2}));
  // Empty lanes are no error for counts: each of the four columns has 0 missing cells.
  CHECK(values<int32_t>(reduce_count_nan(owned<float>({}, Shape{0, 4}), 0, false)) ==
        std::vector<int32_t>({0, 0, 0, 0}));
  // a broadcast NaN counts once per position
  NdArray<double> one = make<double>({N}, Shape{1});
  ArrOk b(ArbArray<double>::borrowed(NdView<const double>(one.data(), Shape{5}, Strides{0}), one.buf));
  CHECK_EQ(scalar_of<int32_t>(reduce_count_nan(b, 0, false)), 5);
  // With all five positions missing, the fallback is NaN itself, compared by bits because NaN is
  // not equal to itself.
  CHECK(same_bits(scalar_of<double>(reduce_valid_first(b, 0, false)), N));

  // a lane without a valid value gives the missing cell, not a present value
  auto p = scalar_of<Opt<double>>(reduce_valid_first(owned1<Opt<double>>({std::nullopt, N}), 0, false));
  CHECK(!p);
  auto z = scalar_of<Opt<int32_t>>(reduce_valid_last(owned1<Opt<int32_t>>({std::nullopt}), 0, false));
  CHECK(!z);
  // Plain integers cannot express "missing", so an empty lane falls back to 0 here, unlike max and
  // min, which refuse it.
  CHECK(values<int32_t>(reduce_valid_first(owned<int32_t>({}, Shape{0, 2}), 0, false)) == std::vector<int32_t>({0, 0}));
  // The first row is {1, NaN, 3}, whose last valid value is 3. The second row is all NaN and stays
  // missing.
  ArrOk m = owned<double>({1.0, N, 3.0, N, N, N}, Shape{2, 3});
  auto r = values<double>(reduce_valid_last(m, 1, false));
  CHECK(r[0] == 3.0 && std::isnan(r[1]));
  // a reversed view counts positions along the view
  NdArray<double> src = make<double>({1.0, 2.0}, Shape{2});
  // The pointer starts at the second element and stride -1 walks back, so the view reads 2 and
  // then 1. First and last must follow that order, not the order in memory.
  ArrOk rev(ArbArray<double>::borrowed(NdView<const double>(src.data() + 1, Shape{2}, Strides{-1}), src.buf));
  CHECK_EQ(scalar_of<double>(reduce_valid_first(rev, 0, false)), 2.0);
  CHECK_EQ(scalar_of<double>(reduce_valid_last(rev, 0, false)), 1.0);
}
