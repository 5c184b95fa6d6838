// sum, mean and prod along an axis.
#include "reduce_axis.hpp"
#include "reduce_frame.hpp"

namespace vornix {

ArrOk reduce_sum(const ArrOk& arr, int32_t axis, bool stable, bool par) {
  // The element type is resolved once here, so reduce_axis and its op are instantiated for a
  // concrete T.
  return dispatch<NumericTypes>(arr, [&]<class T>(const ArbArray<T>& a) {
    return ArrOk(reduce_axis(a.view(), axis, par, agg::SumOp<T>{stable}));
  });
}

ArrOk reduce_mean(const ArrOk& arr, int32_t axis, bool stable, bool par) {
  return dispatch<NumericTypes>(arr, [&]<class T>(const ArbArray<T>& a) {
    // `stable` travels inside the op, so the call to reduce_axis has the same shape as for a sum.
    return ArrOk(reduce_axis(a.view(), axis, par, agg::MeanOp<T>{stable}));
  });
}

ArrOk reduce_prod(const ArrOk& arr, int32_t axis, bool par) {
  return dispatch<NumericTypes>(arr, [&]<class T>(const ArbArray<T>& a) {
    // ProdOp takes no `stable` setting, hence none in the signature.
    return ArrOk(reduce_axis(a.view(), axis, par, agg::ProdOp<T>{}));
  });
}

}  // namespace vornix
