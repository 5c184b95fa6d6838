// max and min along an axis.
#include "reduce_axis.hpp"
#include "reduce_frame.hpp"

namespace vornix {

ArrOk reduce_max(const ArrOk& arr, int32_t axis, bool par) {
  // The element type is known only at run time, so this lambda is instantiated for every type in
  // NumericTypes.
  return dispatch<NumericTypes>(arr, [&]<class T>(const ArbArray<T>& a) {
    return ArrOk(reduce_axis(a.view(), axis, par, agg::ExtremeOp<T, true>{}));
  });
}

ArrOk reduce_min(const ArrOk& arr, int32_t axis, bool par) {
  return dispatch<NumericTypes>(arr, [&]<class T>(const ArbArray<T>& a) {
    // Only this flag differs from reduce_max: true there, false here.
    return ArrOk(reduce_axis(a.view(), axis, par, agg::ExtremeOp<T, false>{}));
  });
}

}  // namespace vornix
