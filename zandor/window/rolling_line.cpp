// ts_reg, ts_tsf, ts_reg_slope and ts_reg_intercept along an axis (one
// instantiation of the frame).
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

}  // namespace vornix
