// skew and kurt along an axis.
#include "reduce_axis.hpp"
#include "reduce_frame.hpp"

namespace vornix {

ArrOk reduce_skew(const ArrOk& arr, int32_t axis, bool stable, bool par) {
  return dispatch<NumericTypes>(arr, [&]<class T>(const ArbArray<T>& a) {
    return ArrOk(reduce_axis(a.view(), axis, par, agg::MomentOp<T, agg::Moment::Skew>{stable}));
  });
}

ArrOk reduce_kurt(const ArrOk& arr, int32_t axis, bool stable, bool par) {
  return dispatch<NumericTypes>(arr, [&]<class T>(const ArbArray<T>& a) {
    return ArrOk(reduce_axis(a.view(), axis, par, agg::MomentOp<T, agg::Moment::Kurt>{stable}));
  });
}

}  // namespace vornix
