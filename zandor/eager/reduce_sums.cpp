// sum, mean and prod along an axis.
#include "reduce.hpp"
#include "reduce_ops.hpp"

namespace vornix {

using namespace reduce;

template <template <class> class Op, template <class> class StableOp>
static ArrOk sum_like(const ArrOk& arr, const ReduceArgs& r) {
  return dispatch<NumericTypes>(arr, [&]<class T>(const ArbArray<T>& a) {
    if constexpr (std::is_floating_point_v<V<T>>)
      if (r.stable) return ArrOk(reduce_axis(a.view(), r.axis, r.par, StableOp<T>{}));
    return ArrOk(reduce_axis(a.view(), r.axis, r.par, Op<T>{}));
  });
}

template <class T> using StableSum = StableSumOp<T, false>;
template <class T> using StableMean = StableSumOp<T, true>;

ArrOk reduce_sum(const ArrOk& arr, const ReduceArgs& r) { return sum_like<SumOp, StableSum>(arr, r); }
ArrOk reduce_mean(const ArrOk& arr, const ReduceArgs& r) { return sum_like<MeanOp, StableMean>(arr, r); }

ArrOk reduce_prod(const ArrOk& arr, const ReduceArgs& r) {
  return dispatch<NumericTypes>(arr, [&]<class T>(const ArbArray<T>& a) {
    return ArrOk(reduce_axis(a.view(), r.axis, r.par, ProdOp<T>{}));
  });
}

}  // namespace vornix
