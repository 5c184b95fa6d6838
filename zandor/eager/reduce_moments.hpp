// The moments along an axis, one pass or (stable) two.
#pragma once

#include "reduce.hpp"
#include "reduce_ops.hpp"

namespace vornix::reduce {

template <int Pow>
ArrOk moment(const ArrOk& arr, const ReduceArgs& r, Moment m) {
  return dispatch<NumericTypes>(arr, [&]<class T>(const ArbArray<T>& a) {
    if (r.stable) {
      StableMomentOp<T, Pow> op;
      op.m = m;
      return ArrOk(reduce_axis(a.view(), r.axis, r.par, op));
    }
    MomentOp<T, Pow> op;
    op.m = m;
    return ArrOk(reduce_axis(a.view(), r.axis, r.par, op));
  });
}

}  // namespace vornix::reduce
