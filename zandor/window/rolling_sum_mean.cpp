// ts_sum and ts_mean along an axis.
#include "rolling.hpp"
#include "rolling_apply.hpp"
#include "sum_mean.hpp"

namespace vornix {

namespace {

// Turns the runtime choices, sum or mean and stable or plain, into template arguments, so each
// pairing has its own instantiation per element type.
template <bool Mean, bool Stable>
ArrOk run(const ArrOk& arr, uint64_t window, uint64_t min_periods, int32_t axis, bool par) {
  return dispatch<NumericTypes>(arr, [&]<class T>(const ArbArray<T>& a) {
    // Both choices sit in the statistic's type; window and min_periods pass through unclamped.
    return ArrOk(rolling::apply_rolling(a.view(), axis, par, rolling::SumMean<Mean, Stable>{}, window, min_periods));
  });
}

}  // namespace

ArrOk ts_sum(const ArrOk& arr, uint64_t window, uint64_t min_periods, bool stable, int32_t axis, bool par) {
  // `stable` is tested once per call, outside the walk over the values.
  return stable ? run<false, true>(arr, window, min_periods, axis, par)
                : run<false, false>(arr, window, min_periods, axis, par);
}

ArrOk ts_mean(const ArrOk& arr, uint64_t window, uint64_t min_periods, bool stable, int32_t axis, bool par) {
  return stable ? run<true, true>(arr, window, min_periods, axis, par)
                : run<true, false>(arr, window, min_periods, axis, par);
}

}  // namespace vornix
