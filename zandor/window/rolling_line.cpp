// ts_reg, ts_tsf, ts_reg_slope and ts_reg_intercept along an axis (one
// instantiation of the frame), and ts_cov and ts_corr of two arrays (one
// instantiation over pairs of doubles): sums of products of deviations.
#include "rolling.hpp"
#include "rolling_input.hpp"
#include "rolling_moments.hpp"

namespace vornix {

namespace {

ArrOk line(const ArrOk& arr, const RollingArgs& r, rolling::Line kind) {
  const rolling::AsF64 x = rolling::numeric_as_f64(arr);
  const rolling::LineStat stat{kind, r.stable};
  return ArrOk(rolling::roll_axis(x.view, r.axis, r.par, stat, r.window, r.min_periods));
}

}  // namespace

ArrOk ts_reg(const ArrOk& arr, const RollingArgs& r) { return line(arr, r, rolling::Line::Fit); }
ArrOk ts_tsf(const ArrOk& arr, const RollingArgs& r) { return line(arr, r, rolling::Line::Forecast); }
ArrOk ts_reg_slope(const ArrOk& arr, const RollingArgs& r) { return line(arr, r, rolling::Line::Slope); }
ArrOk ts_reg_intercept(const ArrOk& arr, const RollingArgs& r) { return line(arr, r, rolling::Line::Intercept); }

// ---------------------------------------------------------------- covariance and correlation

namespace {

ArrOk comove(const ArrOk& arr, const ArrOk& other, const RollingArgs& r, rolling::Comove kind) {
  // both element types are checked before anything is converted
  dispatch<TypeList<float, double, int32_t, int64_t>>(arr, [](const auto&) {});
  dispatch<TypeList<float, double, int32_t, int64_t>>(other, [](const auto&) {});
  const rolling::AsF64 x = rolling::plain_as_f64(arr), y = rolling::plain_as_f64(other);
  // the output is row-major when the receiver is, whatever `other` is
  const bool row = x.view.is_c_contiguous();
  NdView<const double> a = x.view, b = y.view;
  if (a.shape != b.shape) {
    const auto common = broadcast_shapes(a.shape, b.shape);
    if (!common) throw StrError("IncompatibleShape in co_broadcast");
    a = *a.broadcast_to(*common);
    b = *b.broadcast_to(*common);
  }
  const rolling::ComoveStat stat{kind, r.stable};
  return ArrOk(rolling::roll_inputs(rolling::In2{a, b, row}, r.axis, r.par, stat, r.window, r.min_periods));
}

}  // namespace

ArrOk ts_cov(const ArrOk& arr, const ArrOk& other, const RollingArgs& r) {
  return comove(arr, other, r, rolling::Comove::Cov);
}
ArrOk ts_corr(const ArrOk& arr, const ArrOk& other, const RollingArgs& r) {
  return comove(arr, other, r, rolling::Comove::Corr);
}

}  // namespace vornix
