// var, std, skew and kurt along an axis: one F64 instantiation of the power
// sums per power, and what they share: the output, the cells read as doubles
// and the centres of the lanes.
#include "reduce_moments.hpp"

namespace vornix::reduce {

namespace {

// 1 where the lane holds two or more valid values, all finite, else 0.
template <class T>
double finite_pair(Lane<const T> l) {
  size_t n = 0;
  for (size_t i = 0; i < l.len; ++i) {
    if (!cell_ok(l[i])) continue;
    if (!std::isfinite(static_cast<double>(cell_value(l[i])))) return 0.0;
    ++n;
  }
  return n >= 2 ? 1.0 : 0.0;
}

// How the moments read the cells of an element type, its first valid value
// of a lane, and finite_pair.
struct MomentCells {
  Cells cells;
  RunFn first_valid, finite_pair;
  bool nan_where_missing;
};
constexpr auto kMomentCells = []<class... Ts>(TypeList<Ts...>) {
  return std::array<MomentCells, sizeof...(Ts)>{MomentCells{cells_as<Ts, double>(),
                                                            &scan_run<double, Ts, &first_valid<Ts>>,
                                                            &scan_run<double, Ts, &finite_pair<Ts>>,
                                                            !is_opt_v<Ts>}...};
}(NumericTypes{});

}  // namespace

MomentRun moment_run(const ArrOk& arr, const ReduceArgs& r) {
  const Input in = numeric_input(arr);
  const MomentCells& mc = kMomentCells[in.type];
  MomentRun run;
  const AxisOut ao = axis_out(in.shape, in.strides, r.axis);
  run.out = ao.zero_d ? NdArray<double>::scalar(0.0) : NdArray<double>::with_layout(ao.shape, ao.strides, 0);
  if (run.out.size() == 0) return run;
  run.grid = axis_grid(in.ptr, in.elem, in.shape, in.strides, r.axis, run.out.data(), sizeof(double));
  run.cells = mc.cells;
  run.finite_pair = mc.finite_pair;
  run.nan_where_missing = mc.nan_where_missing;
  if (r.stable) {
    run.centres.resize(run.out.size());
    centre_means(in, r.axis, r.par, run.centres.data());
    // a sum of finite values beyond the range has no mean to centre on:
    // such a lane (or one holding infinities) is centred on its first valid
    // value, as the one-pass form is
    for (size_t L = 0; L < run.centres.size(); ++L)
      if (!std::isfinite(run.centres[L])) mc.first_valid(run.grid.lane(L), run.grid.n, run.grid.s, 0, 1,
                                                          reinterpret_cast<char*>(&run.centres[L]));
  } else if (run.grid.n <= kBlock) {
    run.first_valid = mc.first_valid;  // taken as the fold seeds each lane, once
  } else {
    // (the blocks of a longer lane may be folded apart, each seeded)
    run.centres.resize(run.out.size());
    Grid g = run.grid;
    g.out = reinterpret_cast<char*>(run.centres.data());
    scan_grid(g, r.par, mc.first_valid);
  }
  return run;
}

namespace {
// The cells of lane L as doubles (missing: NaN).
void read_lane(const MomentRun& run, size_t L, std::vector<double>& x) {
  const size_t n = run.grid.n;
  const char* p = run.grid.lane(L);
  if (run.cells.conv) {
    run.cells.conv(p, run.grid.s, n, x.data());
  } else {
    const double* d = reinterpret_cast<const double*>(p);
    for (size_t i = 0; i < n; ++i) x[i] = d[static_cast<ptrdiff_t>(i) * run.grid.s];
  }
}

// numpy's variance of finite values, the sum of squared deviations from
// their mean over n - 1, taken on the values scaled by the power of two of
// the largest (their mean and deviations stay in range): +inf where that sum
// itself leaves the range.
double variance_of_scaled(const std::vector<double>& x) {
  double big = 0.0, count = 0.0;
  for (const double v : x)
    if (v == v) big = std::max(big, std::abs(v)), ++count;
  const double scale = unit_scale(big);
  double sum = 0.0, comp = 0.0;
  for (const double v : x)
    if (v == v) vx::neumaier_add(sum, comp, v * scale, true);
  const double mean = (sum + comp) / count;
  double sq = 0.0, cq = 0.0;
  for (const double v : x)
    if (v == v) {
      const double d = v * scale - mean;
      vx::neumaier_add(sq, cq, d * d, true);
    }
  return ((sq + cq) / scale / scale) / (count - 1.0);
}
}  // namespace

void settle_beyond_range(MomentRun& run, Moment m) {
  double* out = run.out.data();
  std::vector<double> x(run.grid.n);
  for (size_t L = 0; L < run.out.size(); ++L) {
    if (out[L] == out[L] && out[L] != std::numeric_limits<double>::infinity()) continue;
    double finite = 0.0;
    run.finite_pair(run.grid.lane(L), run.grid.n, run.grid.s, 0, 1, reinterpret_cast<char*>(&finite));
    if (finite == 0.0) continue;  // (an infinity: NaN, or fewer than two values)
    read_lane(run, L, x);
    const double v = variance_of_scaled(x);
    out[L] = m == Moment::Std ? std::sqrt(v) : v;
  }
}

void settle_rescaled(MomentRun& run, Moment m) {
  const size_t need = m == Moment::Skew ? 3 : 4;
  const size_t n = run.grid.n;
  double* out = run.out.data();
  std::vector<double> x(n);
  for (size_t L = 0; L < run.out.size(); ++L) {
    if (std::isfinite(out[L])) continue;
    read_lane(run, L, x);
    double big = 0.0;
    size_t count = 0;
    bool finite = true;
    for (const double v : x) {
      if (v != v) continue;
      if (!std::isfinite(v)) finite = false;
      big = std::max(big, std::abs(v));
      ++count;
    }
    if (!finite || count < need) continue;
    // the values scaled into [-2, 2], then their deviations from the centre
    // scaled by the largest of them: every power lies in the range
    const double scale = unit_scale(big);
    // (centres taken as the lanes were seeded may not have been kept)
    double centre = 0.0;
    if (!run.first_valid)
      centre = run.centres[L];
    else
      run.first_valid(run.grid.lane(L), run.grid.n, run.grid.s, 0, 1, reinterpret_cast<char*>(&centre));
    const double c = centre * scale;
    double far = 0.0;
    for (const double v : x)
      if (v == v) far = std::max(far, std::abs(v * scale - c));
    if (!(far > 0.0)) {
      out[L] = 0.0;  // every value is the centre (zeros, centred on 0): no spread
      continue;
    }
    const double unit = std::ldexp(1.0, -std::ilogb(far));
    double sum[5] = {0, 0, 0, 0, 0}, comp[5] = {0, 0, 0, 0, 0};
    auto plus = [&](int j, double t) { vx::neumaier_add(sum[j], comp[j], t, true); };
    for (const double v : x) {
      if (v != v) continue;
      const double d = (v * scale - c) * unit;
      const double q = d * d;
      plus(1, d);
      plus(2, q);
      plus(3, d * q);
      if (m == Moment::Kurt) plus(4, q * q);
    }
    const PowerSums ps{static_cast<double>(count), sum[1] + comp[1], sum[2] + comp[2], sum[3] + comp[3],
                       sum[4] + comp[4], std::abs(c) * unit};
    out[L] = finish_moment(m, ps, count);
  }
}

}  // namespace vornix::reduce

namespace vornix {

using reduce::Moment;

ArrOk reduce_var(const ArrOk& arr, const ReduceArgs& r) { return reduce::moment<2>(arr, r, Moment::Var); }
ArrOk reduce_std(const ArrOk& arr, const ReduceArgs& r) { return reduce::moment<2>(arr, r, Moment::Std); }
ArrOk reduce_skew(const ArrOk& arr, const ReduceArgs& r) { return reduce::moment<3>(arr, r, Moment::Skew); }
ArrOk reduce_kurt(const ArrOk& arr, const ReduceArgs& r) { return reduce::moment<4>(arr, r, Moment::Kurt); }

}  // namespace vornix
