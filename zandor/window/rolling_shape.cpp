// Skewness and kurtosis along an axis, ts_skew and ts_kurt: one
// instantiation of the frame per form (the stable one carries the Kahan
// compensations), the two statistics differing only in their last step.
#include "rolling.hpp"
#include "rolling_input.hpp"
#include "rolling_moments.hpp"

namespace vornix {

namespace {

template <bool Stable>
ArrOk shape(const ArrOk& arr, const RollingArgs& r, rolling::Shape3 kind) {
  rolling::ShapeStat<Stable> stat;
  stat.kind = kind;
  return ArrOk(rolling::roll_numeric(arr, r.axis, r.par, stat, r.window, r.min_periods));
}

}  // namespace

ArrOk ts_skew(const ArrOk& arr, const RollingArgs& r) {
  return r.stable ? shape<true>(arr, r, rolling::Shape3::Skew) : shape<false>(arr, r, rolling::Shape3::Skew);
}
ArrOk ts_kurt(const ArrOk& arr, const RollingArgs& r) {
  return r.stable ? shape<true>(arr, r, rolling::Shape3::Kurt) : shape<false>(arr, r, rolling::Shape3::Kurt);
}

}  // namespace vornix
