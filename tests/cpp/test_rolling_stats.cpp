// The rolling statistics beyond sums and means, for the element types Python
// cannot lay out (usize and the nullable ones), every layout and axis, against
// a naive window-by-window reference; par never changes a bit.
#include <algorithm>
#include <functional>
#include <map>

#include "util.hpp"
#include "check.hpp"
#include "zandor/window/rolling.hpp"
#include "zandor/window/rolling_slice.hpp"

using namespace vornix;
using namespace testutil;

namespace {

using Kernel = ArrOk (*)(const ArrOk&, const RollingArgs&);

// The statistic of the window of a lane's valid values xs (oldest first),
// with the position of each within the window (1-based) and the newest cell
// (NaN when missing).
using Ref = std::function<double(const std::vector<double>& xs, const std::vector<size_t>& at, double newest,
                                 size_t span)>;

// An infinity would turn means and central sums into infinities or NaN, so the variance, shape,
// spread and line references answer N once one is found; min, max, rank and the products take
// infinities as ordinary values.
bool has_inf(const std::vector<double>& xs) {
  for (double x : xs)
    if (std::isinf(x)) return true;
  return false;
}

// The mean comes first, then the powers of each distance from it. m2, m3 and m4 stay undivided, so
// each caller picks n or n - 1 itself. An empty xs would divide zero by zero, hence callers test
// the size before building one. {1, 1, 4} gives mean 2, m2 = 6 and m3 = 6.
struct Moments {
  long double n = 0, mean = 0, m2 = 0, m3 = 0, m4 = 0;  // central sums
  explicit Moments(const std::vector<double>& xs) {
    n = xs.size();
    for (double x : xs) mean += x;
    mean /= n;
    for (double x : xs) {
      const long double d = x - mean;
      m2 += d * d, m3 += d * d * d, m4 += d * d * d * d;
    }
  }
};

// Marks both a missing input and a window without a result. Comparisons with it are false, so
// cells are tested with std::isnan before they are ranked.
const double N = std::numeric_limits<double>::quiet_NaN();

// The place of the extreme of every window of a lane (NaN: missing), 1 for
// the window's oldest row, stepped as the extreme is kept: while the window
// fills from the lane start an equal value leaves the first found; then an
// entering value equal to or beyond the extreme takes over, and a window
// that lost its extreme looks for the newest of its equal ones.  NaN where a
// window has no valid value.
std::vector<double> arg_places(const std::vector<double>& x, size_t w, bool largest) {
  std::vector<double> out(x.size(), std::numeric_limits<double>::quiet_NaN());
  // Strict on purpose of the tie rules: beyond(new, old) keeps the older of two equals, while
  // !beyond(old, new) hands the place to the newer.
  auto beyond = [largest](double a, double b) { return largest ? a > b : a < b; };
  bool have = false;
  size_t pos = 0;
  // pos lives on from row to row, so a place depends on the lane's past and not on its window
  // alone. Smallest of {1, 1, 1} with w = 3: the filling rows keep pos 0 (places 1, 1), then the
  // full window lets the equal newcomer take over (place 3).
  for (size_t i = 0; i < x.size(); ++i) {
    const size_t s = i + 1 >= w ? i + 1 - w : 0;
    if (i + 1 < w) {
      if (!std::isnan(x[i]) && (!have || beyond(x[i], x[pos]))) pos = i, have = true;
    } else if (!have || pos < s) {
      // Without this reset the cells inside would be compared with an extreme that has already
      // left. Largest of {5, 3, 3} with w = 2: at row 2 the 5 is gone, the scan meets both threes
      // and ends on the later one, place 2.
      have = false;
      for (size_t k = s; k <= i; ++k)
        if (!std::isnan(x[k]) && (!have || !beyond(x[pos], x[k]))) pos = k, have = true;
    } else if (!std::isnan(x[i]) && !beyond(x[pos], x[i])) {
      pos = i;
    }
    // A missing newest cell does not blank the result: the kept extreme still counts, and its
    // place shrinks by one as s moves on.
    if (have) out[i] = static_cast<double>(pos - s + 1);
  }
  return out;
}

// These two have no entry in references(), because a Ref sees one window and their tie rule needs
// the whole lane; arg_places answers for them.
bool is_arg(const std::string& name) { return name == "argmin" || name == "argmax"; }

// Callers check the number of valid values first, so min and max may dereference the found element
// without testing for an empty xs. Inner lambdas capture by value because the map outlives this
// function's locals.
std::map<std::string, Ref> references() {
  std::map<std::string, Ref> r;
  r["min"] = [](auto& xs, auto&, double, size_t) { return *std::min_element(xs.begin(), xs.end()); };
  r["max"] = [](auto& xs, auto&, double, size_t) { return *std::max_element(xs.begin(), xs.end()); };
  // A missing newest cell or a flat window, a single value included, gives N rather than a
  // division by zero. {2, 6, 3} gives (3 - 2) / (6 - 2) = 0.25.
  r["minmaxnorm"] = [](auto& xs, auto&, double y, size_t) {
    const double lo = *std::min_element(xs.begin(), xs.end()), hi = *std::max_element(xs.begin(), xs.end());
    return std::isnan(y) || lo == hi ? N : (y - lo) / (hi - lo);
  };
  // Equal values share the average of their ranks, and y counts itself in eq. For {2, 5, 5} with y
  // = 5, less = 1 and eq = 2 give 1 + 1 + 0.5 = 2.5; as pct, 2.5 / 3.
  auto rank = [](bool pct) {
    return [pct](const std::vector<double>& xs, const std::vector<size_t>&, double y, size_t) {
      if (std::isnan(y)) return N;
      double less = 0, eq = 0;
      for (double x : xs) less += x < y, eq += x == y;
      const double rk = less + 1 + (eq - 1) * 0.5;
      return pct ? rk / xs.size() : rk;
    };
  };
  r["rank"] = rank(false);
  r["rank pct"] = rank(true);
  // An empty xs leaves p at 1, which is the expected product when min_periods is 0.
  r["prod"] = [](auto& xs, auto&, double, size_t) {
    long double p = 1;
    for (double x : xs) p *= x;
    return static_cast<double>(p);
  };
  // The geometric mean, judged by the sign of the product and not of its factors: {-2, -8} gives
  // 16 and so 4, {-2, 8} gives N, and a lone negative value is returned as it is.
  r["prod_mean"] = [](auto& xs, auto&, double, size_t) {
    if (xs.empty()) return N;
    long double p = 1;
    for (double x : xs) p *= x;
    if (p < 0) return xs.size() == 1 ? static_cast<double>(p) : N;
    return static_cast<double>(std::pow(p, 1.0L / xs.size()));
  };
  // Divides by n - 1, so a single value has no variance. {1, 3} gives m2 = 2 and a variance of 2.
  auto var = [](const std::vector<double>& xs) -> double {
    if (xs.size() < 2 || has_inf(xs)) return N;
    Moments m(xs);
    return static_cast<double>(m.m2 / (m.n - 1));
  };
  r["var"] = [var](auto& xs, auto&, double, size_t) { return var(xs); };
  r["std"] = [var](auto& xs, auto&, double, size_t) { return std::sqrt(var(xs)); };
  // The bias-corrected form divides by n - 2, hence at least three values. A nearly constant
  // window counts as symmetric and gives 0, not N. {1, 1, 4}: v = 2, g = 2 / 2^1.5 = 0.707, result
  // 1.732.
  r["skew"] = [](auto& xs, auto&, double, size_t) -> double {
    if (xs.size() < 3 || has_inf(xs)) return N;
    Moments m(xs);
    const long double v = m.m2 / m.n;
    if (v <= 1e-14) return 0.0;
    const long double g = (m.m3 / m.n) / std::pow(v, 1.5L);
    return static_cast<double>(std::sqrt(m.n * (m.n - 1)) / (m.n - 2) * g);
  };
  // Excess kurtosis with the sample correction, whose n - 3 requires four values; a nearly
  // constant window gives 0 as for skew. {1, 2, 3, 4}: v = 1.25, b = 1.64, result (5 * -1.36 + 6)
  // * 3 / 2 = -1.2.
  r["kurt"] = [](auto& xs, auto&, double, size_t) -> double {
    if (xs.size() < 4 || has_inf(xs)) return N;
    Moments m(xs);
    const long double v = m.m2 / m.n;
    if (v <= 1e-14) return 0.0;
    const long double b = (m.m4 / m.n) / (v * v), n = m.n;
    return static_cast<double>(((n + 1) * (b - 3) + 6) * (n - 1) / ((n - 2) * (n - 3)));
  };
  // Here a nearly constant window gives N, unlike skew and kurt, since sd is the divisor. The
  // threshold is applied to m2 / n but sd uses n - 1. {1, 3} gives 2 / 1.414 for the ratio and 1 /
  // 1.414 for the norm; a missing y passes through as NaN.
  auto spread = [](bool norm) {
    return [norm](const std::vector<double>& xs, const std::vector<size_t>&, double y, size_t) -> double {
      if (xs.size() < 2 || has_inf(xs)) return N;
      Moments m(xs);
      if (m.m2 / m.n <= 1e-14) return N;
      const long double sd = std::sqrt(m.m2 / (m.n - 1));
      return static_cast<double>(norm ? (y - m.mean) / sd : m.mean / sd);
    };
  };
  r["stable"] = spread(false);
  r["meanstdnorm"] = spread(true);
  // A least-squares line over the valid values numbered 1 to n; missing cells are skipped without
  // leaving a gap in the numbering, so the positions in at are not used.
  auto line = [](int kind) {
    return [kind](const std::vector<double>& xs, const std::vector<size_t>&, double, size_t) -> double {
      if (xs.size() < 2 || has_inf(xs)) return N;
      const long double n = xs.size(), kbar = (n + 1) / 2;
      long double mean = 0, sxy = 0, sxx = 0;
      for (double x : xs) mean += x;
      mean /= n;
      for (size_t i = 0; i < xs.size(); ++i) sxy += (i + 1 - kbar) * (xs[i] - mean), sxx += (i + 1 - kbar) * (i + 1 - kbar);
      const long double slope = sxy / sxx, icpt = mean - slope * kbar;
      // The order must match the kinds passed below: fitted value at the newest point, one step
      // ahead, slope, value at 0. {1, 2, 4} has slope 1.5 and intercept -0.667, so 3.833 and 5.333
      // for the first two.
      const long double v[] = {icpt + slope * n, icpt + slope * (n + 1), slope, icpt};
      return static_cast<double>(v[kind]);
    };
  };
  r["reg"] = line(0);
  r["tsf"] = line(1);
  r["reg_slope"] = line(2);
  r["reg_intercept"] = line(3);
  return r;
}

// least is only the gate before the reference is asked; stricter needs, such as the four values of
// kurt, are met by the reference itself returning N.
struct Method {
  Kernel kernel;
  bool pct = false;
  size_t least = 1;  // fewest valid values with a value (beside min_periods)
};
// Each name except the two arg ones must also be a key of references(), or the lookup with at()
// throws. A least of 0 lets the rank and prod references see windows without a valid value.
std::map<std::string, Method> methods() {
  return {{"min", {ts_min}},           {"max", {ts_max}},
          {"argmin", {ts_argmin}},     {"argmax", {ts_argmax}},
          {"minmaxnorm", {ts_minmaxnorm}}, {"rank", {ts_rank, false, 0}},
          {"rank pct", {ts_rank, true, 0}}, {"prod", {ts_prod, false, 0}},
          {"prod_mean", {ts_prod_mean}},   {"var", {ts_var}},
          {"std", {ts_std}},           {"skew", {ts_skew}},
          {"kurt", {ts_kurt}},         {"stable", {ts_stable}},
          {"meanstdnorm", {ts_meanstdnorm}}, {"reg", {ts_reg}},
          {"tsf", {ts_tsf}},           {"reg_slope", {ts_reg_slope}},
          {"reg_intercept", {ts_reg_intercept}}};
}

// Small values (exact sums and products), about 20% missing and, for
// floats, a few infinities.
template <class T>
NdArray<T> random_cells(Shape shape, uint64_t seed) {
  return random_small_cells<T>(std::move(shape), seed, 1, 7);
}

// A missing nullable becomes N; plain types are converted as they are, so a floating NaN stays
// NaN.
template <class T>
double as_double(const T& x) {
  if constexpr (is_opt_v<T>)
    return x.has_value() ? static_cast<double>(*x) : N;
  else
    return static_cast<double>(x);
}

// The reference always reads src, while the kernels read the same cells through each layout; a
// result that depends on strides therefore shows up as a mismatch.
template <class T>
void sweep() {
  const auto refs = references();
  for (Shape shape : {Shape{40}, Shape{6, 17}, Shape{3, 4, 11}}) {
    NdArray<T> src = random_cells<T>(shape, 7 + shape.size());
    for (const auto& [name, m] : methods()) {
      // The pointer refers into refs, which lives for the whole sweep; null sends the comparison
      // to places.
      const Ref* ref = is_arg(name) ? nullptr : &refs.at(name);
      for (size_t axis = 0; axis < shape.size(); ++axis)
        for (int layout = 0; layout < 4; ++layout) {
          ArrOk in = in_layout(src, layout);
          for (uint64_t window : {1, 2, 3, 7, 100})
            for (uint64_t minp : {0, 1, 3})
              for (bool stable : {false, true}) {
                const int32_t ax = static_cast<int32_t>(axis);
                // seq names the axis from the front and par from the back, for example 1 and -2
                // with three axes, so both spellings must lead to the same lanes.
                ArrOk seq = m.kernel(in, RollingArgs{window, minp, stable, ax, false, m.pct});
                ArrOk par = m.kernel(in, RollingArgs{window, minp, stable, ax - static_cast<int32_t>(shape.size()),
                                                     true, m.pct});
                CHECK(seq.shape() == shape);
                NdView<const double> so = seq.get<double>().view(), po = par.get<double>().view();
                for (size_t j = 0; j < src.view.lane_count(axis); ++j) {
                  Lane<T> l = src.view.lane(axis, j);
                  Lane<const double> lo = so.lane(axis, j), lp = po.lane(axis, j);
                  // A window longer than the lane acts as one of the lane's length. For the arg
                  // statistics this matters: with window 100 on 17 rows the last row already
                  // counts as a full window and uses its tie rule.
                  const size_t w = std::min<size_t>(window, l.len);
                  std::vector<double> places;
                  if (is_arg(name)) {
                    std::vector<double> lane(l.len);
                    for (size_t k = 0; k < l.len; ++k) lane[k] = is_valid(l[k]) ? as_double(l[k]) : N;
                    places = arg_places(lane, w, name == "argmax");
                  }
                  for (size_t i = 0; i < l.len; ++i) {
                    CHECK(same_bits(lo[i], lp[i]));
                    std::vector<double> xs;
                    std::vector<size_t> at;
                    // Taking the minimum before subtracting keeps the unsigned index from
                    // wrapping: i = 1 with w = 3 gives 2 - 2 = 0.
                    const size_t first = i + 1 - std::min(w, i + 1);
                    for (size_t k = first; k <= i && w > 0; ++k)
                      if (is_valid(l[k])) xs.push_back(as_double(l[k])), at.push_back(k - first + 1);
                    // The count is tested before the reference runs, which keeps min and max away
                    // from an empty xs. With minp 0, a window without valid values expects N from
                    // var (least 1) but 1 from prod (least 0).
                    double want = N;
                    if (w > 0 && xs.size() >= std::max<size_t>(minp, m.least))
                      want = ref ? (*ref)(xs, at, as_double(l[i]), w) : places[i];
                    if (w == 0 && minp == 0 && name == "prod") want = 1.0;
                    if (!close(lo[i], want, 1e-9, 1e-9))
                      throw check::Failure(name + " window " + std::to_string(window) + " minp " +
                                           std::to_string(minp) + " stable " + std::to_string(stable) + " layout " +
                                           std::to_string(layout) + " pos " + std::to_string(i) + ": got " +
                                           std::to_string(lo[i]) + " want " + std::to_string(want));
                  }
                }
              }
        }
    }
  }
}

}  // namespace

// The element types numpy holds are swept from Python (tests/test_rolling_stats.py);
// these are the ones Python builds only as C-ordered copies, if at all.
TEST(rolling_stats_match_reference_usize) { sweep<uint64_t>(); }
TEST(rolling_stats_match_reference_opt_f64) { sweep<Opt<double>>(); }
TEST(rolling_stats_match_reference_opt_f32) { sweep<Opt<float>>(); }
TEST(rolling_stats_match_reference_opt_i64) { sweep<Opt<int64_t>>(); }
TEST(rolling_stats_match_reference_opt_i32) { sweep<Opt<int32_t>>(); }
TEST(rolling_stats_match_reference_opt_usize) { sweep<Opt<uint64_t>>(); }

TEST(rolling_order_long_lanes) {
  // stretches of the order statistics meet in long lanes: against the
  // window-by-window reference across their seams, with and without par
  std::mt19937_64 rng(5);
  std::uniform_int_distribution<int> u(0, 999);
  std::vector<double> v(200000);
  for (double& x : v) {
    const int r = u(rng);
    // About a tenth is missing and 0.3% infinite; the rest are whole numbers from -30 to 30, for
    // example r = 103 gives 42 - 30 = 12. So few distinct values make ties frequent.
    x = r < 100 ? N : r < 103 ? inf() : (r % 61) - 30.0;
  }
  ArrOk a = owned1(v);
  const auto refs = references();
  for (const char* name : {"min", "argmax", "rank", "minmaxnorm"})
    for (uint64_t window : {3, 300, 5000}) {
      // Copied, because the map returned by methods() is gone at the end of this statement.
      const Method m = methods().at(name);
      // The fixed true means largest and fits argmax, the one arg name in the list; argmin would
      // need false.
      const std::vector<double> places = is_arg(name) ? arg_places(v, window, true) : std::vector<double>{};
      const auto seq = values<double>(m.kernel(a, RollingArgs{window, 1, false, 0, false}));
      const auto par = values<double>(m.kernel(a, RollingArgs{window, 1, false, 0, true}));
      for (size_t i = 0; i < v.size(); i += (i % 4096 < 8 || i % 4096 > 4088) ? 1 : 97) {
        CHECK(same_bits(seq[i], par[i]));
        std::vector<double> xs;
        std::vector<size_t> at;
        const size_t first = i + 1 - std::min<size_t>(window, i + 1);
        for (size_t k = first; k <= i; ++k)
          if (!std::isnan(v[k])) xs.push_back(v[k]), at.push_back(k - first + 1);
        // xs.empty() mirrors the min_periods of 1 passed above, and the is_arg test must precede
        // refs.at, which would throw for argmax.
        const double want = xs.empty() ? N : is_arg(name) ? places[i] : refs.at(name)(xs, at, v[i], window);
        // No absolute slack and a tighter relative one than in the sweep: these references only
        // pick, count or divide once.
        if (!close(seq[i], want, 1e-12, 0))
          throw check::Failure(std::string(name) + " window " + std::to_string(window) + " pos " + std::to_string(i));
      }
    }
}

namespace {

// A statistic of the window's values that sees where each value sits: the
// sum of the valid values times their place in the window (1 the oldest),
// and the count of valid values, in one number.  A slice cut or counted
// wrongly shows.
struct PlaceSum {
  // A missing value adds nothing but still takes up its place: {2, NaN, 3} gives s = 2 * 1 + 3 * 3
  // = 11 and 11002 in all. The windows used here hold at most 700 values, so the count stays below
  // the factor 1000 and does not run into a whole-number sum.
  double value(const rolling::Window& win) const {
    double s = 0;
    for (size_t i = 0; i < win.len; ++i)
      if (!std::isnan(win.x[i])) s += win.x[i] * static_cast<double>(i + 1);
    return s * 1000 + static_cast<double>(win.valid);
  }
};

// Checks the slicing itself rather than a statistic: the expected number is rebuilt from the
// source lane, with and without par.
template <class T>
void slice_sweep() {
  // long lanes cut into several stretches (with par, pieces of one lane) and
  // neighbouring lanes read together
  for (Shape shape : {Shape{12000}, Shape{2500, 6}, Shape{5, 3000}}) {
    NdArray<T> src = random_small_cells<T>(shape, 3 + shape.size(), 1, 7);
    for (size_t axis = 0; axis < shape.size(); ++axis)
      for (int layout = 0; layout < 4; ++layout) {
        ArrOk in = in_layout(src, layout);
        for (uint64_t window : {1, 3, 700})
          for (uint64_t minp : {0, 2}) {
            const int32_t ax = static_cast<int32_t>(axis);
            ArrOk seq = rolling::roll_slices(in, RollingArgs{window, minp, false, ax, false}, PlaceSum{});
            ArrOk par = rolling::roll_slices(in, RollingArgs{window, minp, false, ax, true}, PlaceSum{});
            NdView<const double> so = seq.get<double>().view(), po = par.get<double>().view();
            for (size_t j = 0; j < src.view.lane_count(axis); ++j) {
              Lane<T> l = src.view.lane(axis, j);
              Lane<const double> lo = so.lane(axis, j), lp = po.lane(axis, j);
              const size_t w = std::min<size_t>(window, l.len);
              for (size_t i = 0; i < l.len; ++i) {
                CHECK(same_bits(lo[i], lp[i]));
                const size_t first = i + 1 - std::min(w, i + 1);
                double s = 0;
                size_t valid = 0;
                for (size_t k = first; k <= i; ++k)
                  if (is_valid(l[k])) s += as_double(l[k]) * static_cast<double>(k - first + 1), ++valid;
                // At least one valid value is needed even when minp is 0, so a window of missing
                // cells expects N and not 0.
                const double want = valid >= std::max<uint64_t>(minp, 1) ? s * 1000 + static_cast<double>(valid) : N;
                // Compared bit for bit, without tolerance: the reference adds the same products in
                // the same order, oldest first.
                if (!same_bits(lo[i], want))
                  throw check::Failure("window " + std::to_string(window) + " layout " + std::to_string(layout) +
                                       " axis " + std::to_string(axis) + " pos " + std::to_string(i));
              }
            }
          }
      }
  }
}

}  // namespace

TEST(rolling_slices_see_their_windows_f64) { slice_sweep<double>(); }
TEST(rolling_slices_see_their_windows_f32) { slice_sweep<float>(); }
TEST(rolling_slices_see_their_windows_i32) { slice_sweep<int32_t>(); }
TEST(rolling_slices_see_their_windows_usize) { slice_sweep<uint64_t>(); }
// The reference skips cells by is_valid but PlaceSum by NaN, so this run also requires an empty
// nullable to reach the window as NaN.
TEST(rolling_slices_see_their_windows_opt_i64) { slice_sweep<Opt<int64_t>>(); }
