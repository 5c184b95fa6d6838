// sum, mean and prod along an axis.
#include "reduce.hpp"
#include "reduce_moments.hpp"
#include "reduce_ops.hpp"

namespace vornix {

using namespace reduce;

template <template <class> class Op, template <class> class StableOp>
static ArrOk sum_like(const ArrOk& arr, const ReduceArgs& r) {
  return dispatch<NumericTypes>(arr, [&]<class T>(const ArbArray<T>& a) {
    using U = own_read_t<T>;
    if constexpr (std::is_floating_point_v<V<T>>)
      if (r.stable) return ArrOk(reduce_as<U>(a.view(), r.axis, r.par, StableOp<U>{}, StableOp<T>{}));
    return ArrOk(reduce_as<U>(a.view(), r.axis, r.par, Op<U>{}, Op<T>{}));
  });
}

template <class T> using StableSum = StableSumOp<T, false>;
template <class T> using StableMean = StableSumOp<T, true>;

ArrOk reduce_sum(const ArrOk& arr, const ReduceArgs& r) { return sum_like<SumOp, StableSum>(arr, r); }
ArrOk reduce_mean(const ArrOk& arr, const ReduceArgs& r) { return sum_like<MeanOp, StableMean>(arr, r); }

ArrOk reduce_prod(const ArrOk& arr, const ReduceArgs& r) {
  return dispatch<NumericTypes>(arr, [&]<class T>(const ArbArray<T>& a) {
    using U = own_read_t<T>;
    return ArrOk(reduce_as<U>(a.view(), r.axis, r.par, ProdOp<U>{}, ProdOp<T>{}));
  });
}

namespace reduce {

// Integers keep their exact wide sums (the kernels of their mean); floats
// are summed as doubles (F32 values near the top of their range must not
// overflow), by the kernels of the F64 mean.
NdArray<double> centre_means(const ArrOk& arr, int32_t axis, bool par) {
  return dispatch<NumericTypes>(arr, [&]<class T>(const ArbArray<T>& a) {
    using U = std::conditional_t<is_int_v<T>, T, double>;
    return reduce_as<U>(a.view(), axis, par, MeanOp<U>{}, MeanOp<U>{});
  });
}

}  // namespace reduce

}  // namespace vornix
