// The moments along an axis, one pass or (stable) two.
#pragma once

#include "reduce.hpp"
#include "reduce_ops.hpp"

namespace vornix::reduce {

template <Moment M>
ArrOk moment(const ArrOk& arr, const ReduceArgs& r) {
  return dispatch<NumericTypes>(arr, [&]<class T>(const ArbArray<T>& a) {
    if (r.stable) return ArrOk(reduce_axis(a.view(), r.axis, r.par, StableMomentOp<T, M>{}));
    return ArrOk(reduce_axis(a.view(), r.axis, r.par, MomentOp<T, M>{}));
  });
}

}  // namespace vornix::reduce
