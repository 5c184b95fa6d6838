// Rolling sum, mean, exponentially and linearly weighted means against a
// naive window-by-window reference, plus the hand cases of their contract.
#include <functional>

#include "util.hpp"
#include "check.hpp"
#include "zandor/window/rolling.hpp"

using namespace vornix;
using namespace testutil;

namespace {

enum class Fam { Sum, Mean, Ewm, Wma };

// The statistic of the window ending at i, from its counted values directly.
template <class T>
double ref_window(Fam fam, const std::vector<T>& lane, size_t i, size_t window, size_t min_periods) {
  const size_t w = std::min(window, lane.size());
  std::vector<double> xs;  // counted values, oldest first
  for (size_t k = i + 1 - std::min(w, i + 1); k <= i; ++k)
    if (is_valid(lane[k])) xs.push_back(static_cast<double>(cell_value(lane[k])));
  if (xs.size() < min_periods) return nan();
  // a window of two weighs only its newest value (q = 0): the older one has no say
  if (fam == Fam::Ewm && w == 2 && xs.size() == 2) xs.erase(xs.begin());
  size_t pinf = 0, ninf = 0;
  for (double x : xs) pinf += x == inf(), ninf += x == -inf();
  if (fam == Fam::Sum && xs.empty()) return 0.0;
  if (xs.empty()) return nan();
  if (pinf && ninf) return nan();
  if (pinf) return inf();
  if (ninf) return -inf();
  long double num = 0, den = 0;
  const long double q = 1.0L - 2.0L / w;
  for (size_t k = 0; k < xs.size(); ++k) {
    const size_t age = xs.size() - 1 - k;  // 0 for the newest
    long double wt = fam == Fam::Ewm ? std::pow(q, static_cast<long double>(age))
                     : fam == Fam::Wma ? static_cast<long double>(k + 1)
                                       : 1.0L;
    num += wt * xs[k];
    den += wt;
  }
  if (fam == Fam::Sum) return static_cast<double>(num);
  return static_cast<double>(num / den);
}

ArrOk call(Fam fam, const ArrOk& a, uint64_t window, uint64_t minp, bool stable, int32_t axis, bool par) {
  switch (fam) {
    case Fam::Sum: return ts_sum(a, window, minp, stable, axis, par);
    case Fam::Mean: return ts_mean(a, window, minp, stable, axis, par);
    case Fam::Ewm: return ts_ewm(a, window, minp, stable, axis, par);
    case Fam::Wma: return ts_wma(a, window, minp, stable, axis, par);
  }
  return a;
}

// Cells of small integers so that window sums are exact, about 20% missing
// and, for floats, a few infinities.
template <class T>
NdArray<T> random_lanes(Shape shape, uint64_t seed) {
  return random_small_cells<T>(std::move(shape), seed, 0, 50);
}

template <class T>
void sweep_type() {
  for (Shape shape : {Shape{40}, Shape{6, 17}, Shape{3, 4, 11}}) {
    NdArray<T> src = random_lanes<T>(shape, 3 + shape.size());
    for (Fam fam : {Fam::Sum, Fam::Mean, Fam::Ewm, Fam::Wma})
      for (size_t axis = 0; axis < shape.size(); ++axis) {
        const NdView<T>& v = src.view;
        for (int layout = 0; layout < 4; ++layout) {
          ArrOk in = in_layout(src, layout);
          for (uint64_t window : {1, 2, 3, 7, 100})
            for (uint64_t minp : {0, 1, 3})
              for (bool stable : {false, true}) {
                ArrOk seq = call(fam, in, window, minp, stable, static_cast<int32_t>(axis), false);
                ArrOk par = call(fam, in, window, minp, stable, static_cast<int32_t>(axis) - static_cast<int32_t>(shape.size()), true);
                CHECK(seq.shape() == shape);
                // the output walks like the input: row-major exactly when the input is
                CHECK(seq.get<double>().view().is_c_contiguous() == (layout == 0) || src.ndim() == 1);
                for (size_t j = 0; j < v.lane_count(axis); ++j) {
                  Lane<T> l = v.lane(axis, j);
                  std::vector<T> lane;
                  for (size_t i = 0; i < l.len; ++i) lane.push_back(l[i]);
                  // output lane j at the same grid position
                  NdView<const double> so = seq.get<double>().view(), po = par.get<double>().view();
                  Lane<const double> lo = so.lane(axis, j), lp = po.lane(axis, j);
                  for (size_t i = 0; i < lane.size(); ++i) {
                    CHECK(same_bits(lo[i], lp[i]));
                    double want = ref_window(fam, lane, i, window, minp);
                    if (!close(lo[i], want, 1e-9, 1e-9))
                      throw check::Failure("fam " + std::to_string(int(fam)) + " window " + std::to_string(window) +
                                           " minp " + std::to_string(minp) + " stable " + std::to_string(stable) +
                                           " pos " + std::to_string(i) + ": got " + std::to_string(lo[i]) +
                                           " want " + std::to_string(want));
                  }
                }
              }
        }
      }
  }
}

}  // namespace

TEST(rolling_matches_reference_f64) { sweep_type<double>(); }
TEST(rolling_matches_reference_f32) { sweep_type<float>(); }
TEST(rolling_matches_reference_i64) { sweep_type<int64_t>(); }
TEST(rolling_matches_reference_i32) { sweep_type<int32_t>(); }
TEST(rolling_matches_reference_usize) { sweep_type<uint64_t>(); }
TEST(rolling_matches_reference_opt_f64) { sweep_type<Opt<double>>(); }
TEST(rolling_matches_reference_opt_f32) { sweep_type<Opt<float>>(); }
TEST(rolling_matches_reference_opt_i64) { sweep_type<Opt<int64_t>>(); }
TEST(rolling_matches_reference_opt_i32) { sweep_type<Opt<int32_t>>(); }
TEST(rolling_matches_reference_opt_usize) { sweep_type<Opt<uint64_t>>(); }

namespace {

const double N = std::numeric_limits<double>::quiet_NaN();

std::vector<double> roll(Fam fam, const ArrOk& a, uint64_t window, uint64_t minp, bool stable = false) {
  return values<double>(call(fam, a, window, minp, stable, 0, false));
}

bool same(const std::vector<double>& got, const std::vector<double>& want, double rtol = 1e-15) {
  if (got.size() != want.size()) return false;
  for (size_t i = 0; i < got.size(); ++i)
    if (!close(got[i], want[i], rtol, 0)) return false;
  return true;
}

}  // namespace

TEST(rolling_sum_mean_hand_cases) {
  ArrOk i32 = owned1<int32_t>({1, 2, 3, 4, 5});
  CHECK(same(roll(Fam::Sum, i32, 3, 2), {N, 3, 6, 9, 12}));
  CHECK(same(roll(Fam::Mean, i32, 3, 2), {N, 1.5, 2, 3, 4}));
  ArrOk f = owned1<double>({1, N, 3, N, N, 6});
  CHECK(same(roll(Fam::Mean, f, 3, 2), {N, N, 2, N, N, N}));
  CHECK(same(roll(Fam::Sum, f, 3, 2), {N, N, 4, N, N, N}));
  // compensated against plain running sums
  ArrOk big = owned1<double>({1e16, 1, 1, 1, 1});
  // plain running sums lose the ones next to 1e16; compensated ones keep them
  auto plain = roll(Fam::Sum, big, 3, 1, false);
  CHECK(plain[0] == 1e16 && plain[1] == 1e16 && plain[2] == 1e16);
  CHECK(same(roll(Fam::Sum, big, 3, 1, true), {1e16, 1e16, 1.0000000000000002e16, 3, 3}));
  CHECK(same(roll(Fam::Mean, big, 3, 1, true), {1e16, 5e15, 3.3333333333333340e15, 1, 1}, 1e-15));
  // no wrap-around for integers, 2^64 - 1 read as unsigned
  ArrOk i64 = owned1<int64_t>({int64_t(1) << 62, int64_t(1) << 62, int64_t(1) << 62});
  CHECK(same(roll(Fam::Sum, i64, 3, 1), {std::ldexp(1.0, 62), std::ldexp(1.0, 63), 1.5 * std::ldexp(1.0, 63)}));
  CHECK_EQ(roll(Fam::Sum, owned1<uint64_t>({~0ull}), 1, 1)[0], 18446744073709551616.0);
  ArrOk opt = owned1<Opt<int32_t>>({5, std::nullopt, 9});
  CHECK(same(roll(Fam::Sum, opt, 2, 1), {5, 5, 9}));
  // window longer than the lane: expanding sums
  CHECK(same(roll(Fam::Sum, i32, 50, 1), {1, 3, 6, 10, 15}));
  // min_periods above the window or the lane: all NaN
  CHECK(same(roll(Fam::Mean, i32, 3, 4), {N, N, N, N, N}));
  CHECK(same(roll(Fam::Mean, i32, 0, 1), {N, N, N, N, N}));
}

TEST(rolling_recovers_when_an_infinity_leaves) {
  const double I = inf();
  ArrOk a = owned1<double>({1, I, 1, 1, 1});
  for (bool stable : {false, true}) {
    CHECK(same(roll(Fam::Sum, a, 2, 1, stable), {1, I, I, 2, 2}));
    CHECK(same(roll(Fam::Mean, a, 2, 1, stable), {1, I, I, 1, 1}));
    CHECK(same(roll(Fam::Ewm, a, 3, 1, stable), roll(Fam::Ewm, owned1<double>({1, I, 1, 1, 1}), 3, 1, stable)));
    auto e = roll(Fam::Ewm, a, 3, 1, stable);
    CHECK(e[1] == I && e[2] == I && e[3] == I && close(e[4], 1.0));
    auto w = roll(Fam::Wma, a, 2, 1, stable);
    CHECK(w[1] == I && w[2] == I && close(w[3], 1.0) && close(w[4], 1.0));
  }
  ArrOk both = owned1<double>({I, -I, 2, 4});
  CHECK(same(roll(Fam::Sum, both, 2, 1), {I, N, -I, 6}));
}

TEST(rolling_empty_windows_with_min_periods_zero) {
  ArrOk a = owned1<double>({0.1, 0.2, N, N});
  CHECK(same(roll(Fam::Sum, a, 2, 0), {0.1, 0.30000000000000004, 0.2, 0.0}, 1e-15));
  CHECK(same(roll(Fam::Mean, a, 2, 0), {0.1, 0.15000000000000002, 0.2, N}, 1e-15));
  CHECK(std::isnan(roll(Fam::Ewm, a, 2, 0)[3]));
  CHECK(std::isnan(roll(Fam::Wma, a, 2, 0)[3]));
  // window 0 with min_periods 0 still writes every position
  ArrOk b = owned1<double>({1, 2, 3});
  CHECK(same(roll(Fam::Sum, b, 0, 0), {0, 0, 0}));
  for (Fam fam : {Fam::Mean, Fam::Ewm, Fam::Wma}) CHECK(same(roll(fam, b, 0, 0), {N, N, N}));
  // an empty lane writes nothing and does not fail
  CHECK(roll(Fam::Sum, owned<double>({}, Shape{0}), 3, 1).empty());
  CHECK(ts_mean(owned<int32_t>({}, Shape{0, 5}), 3, 1, false, 7, true).shape() == (Shape{0, 5}));
}

TEST(rolling_weighted_hand_cases) {
  ArrOk a = owned1<double>({1, 2, 3, 4});
  CHECK(same(roll(Fam::Ewm, a, 3, 1), {1, 1.75, 34.0 / 13, 47.0 / 13}, 1e-14));
  CHECK(same(roll(Fam::Wma, a, 3, 1), {1, 5.0 / 3, 7.0 / 3, 10.0 / 3}, 1e-14));
  ArrOk g = owned1<double>({1, N, 3});
  CHECK(close(roll(Fam::Ewm, g, 3, 1)[2], 2.5, 1e-14));
  CHECK(close(roll(Fam::Wma, g, 3, 1)[2], 7.0 / 3, 1e-14));
  // window 1 gives each value, window 2 the newest counted value
  ArrOk c = owned1<double>({3, N, 5, 7});
  CHECK(same(roll(Fam::Ewm, c, 1, 1), {3, N, 5, 7}));
  CHECK(same(roll(Fam::Ewm, c, 2, 1), {3, 3, 5, 7}, 1e-15));
  // a short lane is smoothed with 2 / its length
  auto s = roll(Fam::Ewm, owned1<double>({1, 2, 3, 4, 5}), 10, 1);
  const double q = 1 - 2.0 / 5;
  CHECK(close(s[1], (2 + q * 1) / (1 + q), 1e-14));
  // equal values give that value
  for (double v : roll(Fam::Wma, owned1<int64_t>({4, 4, 4, 4, 4}), 3, 1)) CHECK(close(v, 4.0, 1e-15));
}

TEST(rolling_layout_and_errors) {
  NdArray<double> src = make<double>({1, 2, 3, 4, 5, 6}, Shape{2, 3});
  ArrOk c = in_layout(src, 0), f = in_layout(src, 1);
  CHECK(ts_sum(c, 2, 1, false, 0, false).strides() == (Strides{3, 1}));
  CHECK(ts_sum(f, 2, 1, false, 0, false).strides() == (Strides{1, 2}));
  CHECK(values<double>(ts_sum(f, 2, 1, false, -1, false)) == std::vector<double>({1, 3, 5, 4, 9, 11}));
  CHECK(values<double>(ts_sum(c, 2, 1, false, 0, true)) == std::vector<double>({1, 2, 3, 5, 7, 9}));
  CHECK_THROWS(StrError, "not implemented: Not supported dtype in match_exprs",
               ts_sum(owned1<bool>({true}), 2, 1, false, 0, false));
  CHECK_THROWS(StrError, "out of bounds", ts_mean(c, 2, 1, false, 2, false));
  CHECK_THROWS(StrError, "out of bounds", ts_mean(c, 2, 1, false, -3, false));
  CHECK_THROWS(StrError, "out of bounds", ts_mean(ArrOk(NdArray<double>::scalar(1.0)), 2, 1, false, 0, false));
}

TEST(rolling_long_lanes_with_gaps_and_infinities) {
  // long enough for the vectorised walk, with runs of NaN that empty the
  // window and infinities that enter and leave it
  std::mt19937_64 rng(9);
  std::uniform_int_distribution<int> u(0, 999);
  std::vector<double> v(3000);
  for (size_t i = 0; i < v.size(); ++i) {
    int r = u(rng);
    v[i] = r < 150 ? N : r < 155 ? inf() : r < 158 ? -inf() : (r % 97) - 40.0;
  }
  for (size_t i = 1000; i < 1100; ++i) v[i] = N;
  ArrOk a = owned1(v);
  for (Fam fam : {Fam::Sum, Fam::Mean})
    for (uint64_t window : {5, 50})
      for (uint64_t minp : {0, 1, 3}) {
        auto got = roll(fam, a, window, minp);
        for (size_t i = 0; i < v.size(); ++i) {
          double want = ref_window(fam, v, i, window, minp);
          if (!close(got[i], want, 1e-12, 1e-9))
            throw check::Failure("pos " + std::to_string(i) + ": got " + std::to_string(got[i]) + " want " +
                                 std::to_string(want));
        }
      }
}
