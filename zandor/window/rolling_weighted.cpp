// ts_ewm and ts_wma along an axis.
#include "rolling.hpp"
#include "rolling_apply.hpp"
#include "weighted.hpp"

namespace vornix {

ArrOk ts_ewm(const ArrOk& arr, uint64_t window, uint64_t min_periods, bool stable, int32_t axis, bool par) {
  return dispatch<NumericTypes>(arr, [&]<class T>(const ArbArray<T>& a) {
    return ArrOk(rolling::apply_rolling(a.view(), axis, par, [&](auto in, auto out) {
      rolling::ts_ewm_lane(in, out, window, min_periods, stable);
    }));
  });
}

ArrOk ts_wma(const ArrOk& arr, uint64_t window, uint64_t min_periods, bool stable, int32_t axis, bool par) {
  return dispatch<NumericTypes>(arr, [&]<class T>(const ArbArray<T>& a) {
    return ArrOk(rolling::apply_rolling(a.view(), axis, par, [&](auto in, auto out) {
      rolling::ts_wma_lane(in, out, window, min_periods, stable);
    }));
  });
}

}  // namespace vornix
