// ts_sum and ts_mean along an axis.
#include "rolling.hpp"
#include "rolling_apply.hpp"
#include "sum_mean.hpp"

namespace vornix {

namespace {

template <bool Mean>
ArrOk run(const ArrOk& arr, uint64_t window, uint64_t min_periods, bool stable, int32_t axis, bool par) {
  return dispatch<NumericTypes>(arr, [&]<class T>(const ArbArray<T>& a) {
    return ArrOk(rolling::apply_rolling(a.view(), axis, par, [&](auto in, auto out) {
      rolling::ts_sum_mean_lane<Mean>(in, out, window, min_periods, stable);
    }));
  });
}

}  // namespace

ArrOk ts_sum(const ArrOk& arr, uint64_t window, uint64_t min_periods, bool stable, int32_t axis, bool par) {
  return run<false>(arr, window, min_periods, stable, axis, par);
}

ArrOk ts_mean(const ArrOk& arr, uint64_t window, uint64_t min_periods, bool stable, int32_t axis, bool par) {
  return run<true>(arr, window, min_periods, stable, axis, par);
}

}  // namespace vornix
