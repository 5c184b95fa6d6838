// sum, mean and prod along an axis.
#include "reduce.hpp"
#include "reduce_moments.hpp"
#include "reduce_ops.hpp"

namespace vornix {

using namespace reduce;

// Floats sum in their own type for sum and mean alike: one accumulator, two
// finishes.  Integers sum wrapping in their own width, or wide for a mean.
template <bool Mean>
static ArrOk sum_like(const ArrOk& arr, const ReduceArgs& r) {
  return dispatch<NumericTypes>(arr, [&]<class T>(const ArbArray<T>& a) {
    using U = own_read_t<T>;
    if constexpr (std::is_floating_point_v<V<T>>) {
      if (r.stable) return ArrOk(reduce_as<U>(a.view(), r.axis, r.par, StableSumOp<U, false>{}, StableSumOp<T, Mean>{}));
      using Fin = std::conditional_t<Mean, MeanOp<T>, SumOp<T>>;
      return ArrOk(reduce_as<U>(a.view(), r.axis, r.par, SumOp<U>{}, Fin{}));
    } else {
      using Op = std::conditional_t<Mean, MeanOp<T>, SumOp<T>>;
      return ArrOk(reduce_as<U>(a.view(), r.axis, r.par, Op{}, Op{}));
    }
  });
}

ArrOk reduce_sum(const ArrOk& arr, const ReduceArgs& r) { return sum_like<false>(arr, r); }
ArrOk reduce_mean(const ArrOk& arr, const ReduceArgs& r) { return sum_like<true>(arr, r); }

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
    if constexpr (is_int_v<T>)
      return reduce_as<T>(a.view(), axis, par, MeanOp<T>{}, MeanOp<T>{});
    else
      return reduce_as<double>(a.view(), axis, par, SumOp<double>{}, MeanOp<double>{});
  });
}

}  // namespace reduce

}  // namespace vornix
