// Rolling sum, mean, exponentially and linearly weighted means of the element
// types Python cannot lay out (usize and the nullable types) against a naive
// window-by-window reference, plus the hand cases of their contract.
#include <functional>

#include "util.hpp"
#include "check.hpp"
#include "zandor/window/rolling.hpp"

using namespace vornix;
using namespace testutil;

namespace {

// vx::abs clears the sign bit: an absolute value of floating slots only, so
// integers and integer packs find none.
template <class P>
concept has_vx_abs = requires(P x) { vx::abs(x); };
static_assert(has_vx_abs<double> && has_vx_abs<vx::Pack<double, 4>> && has_vx_abs<vx::Pack<float, 8>>);
static_assert(!has_vx_abs<int64_t> && !has_vx_abs<vx::Pack<int64_t, 4>> && !has_vx_abs<vx::Pack<int32_t, 8>>);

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

// The element types numpy holds are swept from Python (tests/test_rolling.py);
// these are the ones Python builds only as C-ordered copies, if at all.
TEST(rolling_matches_reference_usize) { sweep_type<uint64_t>(); }
TEST(rolling_matches_reference_opt_f64) { sweep_type<Opt<double>>(); }
TEST(rolling_matches_reference_opt_f32) { sweep_type<Opt<float>>(); }
TEST(rolling_matches_reference_opt_i64) { sweep_type<Opt<int64_t>>(); }
TEST(rolling_matches_reference_opt_i32) { sweep_type<Opt<int32_t>>(); }
TEST(rolling_matches_reference_opt_usize) { sweep_type<Opt<uint64_t>>(); }

namespace {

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
  // no wrap-around for integers, 2^64 - 1 read as unsigned
  CHECK_EQ(roll(Fam::Sum, owned1<uint64_t>({~0ull}), 1, 1)[0], 18446744073709551616.0);
  ArrOk opt = owned1<Opt<int32_t>>({5, std::nullopt, 9});
  CHECK(same(roll(Fam::Sum, opt, 2, 1), {5, 5, 9}));
}

TEST(rolling_empty_lanes) {
  // an empty lane writes nothing and does not fail
  CHECK(roll(Fam::Sum, owned<double>({}, Shape{0}), 3, 1).empty());
  CHECK(ts_mean(owned<int32_t>({}, Shape{0, 5}), 3, 1, false, 7, true).shape() == (Shape{0, 5}));
}
