// ts_skew and ts_kurt along an axis (one instantiation of the frame).
#include "rolling.hpp"
#include "rolling_input.hpp"
#include "rolling_moments.hpp"
#include "zandor/eager/reduce_ops.hpp"

namespace vornix {

namespace rolling {

// The reductions' skewness and kurtosis of the sums of deviations.
double ShapeStat::finish(uint64_t n, double s1, double s2, double s3, double s4) const {
  const reduce::PowerSums ps{static_cast<double>(n), s1, s2, s3, s4};
  return kind == Shape3::Skew ? reduce::finish_skew(ps, n) : reduce::finish_kurt(ps, n);
}

}  // namespace rolling

namespace {

ArrOk shape(const ArrOk& arr, const RollingArgs& r, rolling::Shape3 kind) {
  const rolling::AsF64 x = rolling::numeric_as_f64(arr);
  const rolling::ShapeStat stat{kind, r.stable};
  return ArrOk(rolling::roll_axis(x.view, r.axis, r.par, stat, r.window, r.min_periods));
}

}  // namespace

ArrOk ts_skew(const ArrOk& arr, const RollingArgs& r) { return shape(arr, r, rolling::Shape3::Skew); }
ArrOk ts_kurt(const ArrOk& arr, const RollingArgs& r) { return shape(arr, r, rolling::Shape3::Kurt); }

}  // namespace vornix
