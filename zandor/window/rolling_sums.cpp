// ts_sum and ts_mean along an axis.
#include "rolling.hpp"
#include "rolling_stats.hpp"

namespace vornix {

namespace {

template <bool Mean, bool Stable>
ArrOk sum_mean(const ArrOk& arr, const RollingArgs& r) {
  return dispatch<NumericTypes>(arr, [&]<class T>(const ArbArray<T>& a) {
    return ArrOk(rolling::roll_axis(a.view(), r.axis, r.par, rolling::SumMean<Mean, Stable>{}, r.window, r.min_periods));
  });
}

}  // namespace

ArrOk ts_sum(const ArrOk& arr, const RollingArgs& r) {
  return r.stable ? sum_mean<false, true>(arr, r) : sum_mean<false, false>(arr, r);
}

ArrOk ts_mean(const ArrOk& arr, const RollingArgs& r) {
  return r.stable ? sum_mean<true, true>(arr, r) : sum_mean<true, false>(arr, r);
}

}  // namespace vornix
