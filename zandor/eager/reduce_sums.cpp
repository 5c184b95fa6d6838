// sum, mean and prod along an axis.
#include "reduce.hpp"
#include "reduce_moments.hpp"
#include "reduce_ops.hpp"

namespace vornix {

using namespace reduce;

namespace {

// Floats sum in their own type for sum and mean alike: one accumulator, two
// finishes.  Integers sum wrapping in their own width, or wide for a mean.
template <bool Mean>
struct SumPick {
  template <class T>
  static constexpr Fold fold() {
    using U = own_read_t<T>;
    using Fin = std::conditional_t<Mean, MeanOp<T>, SumOp<T>>;
    if constexpr (std::is_floating_point_v<V<T>>)
      return fold_of<U, SumOp<U>, Fin, T>();
    else
      return fold_of<U, Fin, Fin, T>();
  }
};

// Compensated sums of floats (other types take the plain sums).
template <bool Mean>
struct StableSumPick {
  template <class T>
  static constexpr Fold fold() {
    using U = own_read_t<T>;
    if constexpr (std::is_floating_point_v<V<T>>)
      return fold_of<U, StableSumOp<U, false>, StableSumOp<T, Mean>, T>();
    else
      return SumPick<Mean>::template fold<T>();
  }
};

struct ProdPick {
  template <class T>
  static constexpr Fold fold() {
    using U = own_read_t<T>;
    return fold_of<U, ProdOp<U>, ProdOp<T>, T>();
  }
};

// The means that centre the stable moments.
struct CentrePick {
  template <class T>
  static constexpr Fold fold() {
    if constexpr (is_int_v<T>)
      return fold_of<T, MeanOp<T>, MeanOp<T>, T>();
    else
      return fold_of<double, SumOp<double>, MeanOp<double>, T>();
  }
};

template <bool Mean>
ArrOk sum_like(const ArrOk& arr, const ReduceArgs& r) {
  if (r.stable) return reduce_with(arr, r.axis, r.par, fold_table<StableSumPick<Mean>>);
  return reduce_with(arr, r.axis, r.par, fold_table<SumPick<Mean>>);
}

}  // namespace

ArrOk reduce_sum(const ArrOk& arr, const ReduceArgs& r) { return sum_like<false>(arr, r); }
ArrOk reduce_mean(const ArrOk& arr, const ReduceArgs& r) { return sum_like<true>(arr, r); }
ArrOk reduce_prod(const ArrOk& arr, const ReduceArgs& r) {
  return reduce_with(arr, r.axis, r.par, fold_table<ProdPick>);
}

namespace reduce {

// Integers keep their exact wide sums (the kernels of their mean); floats
// are summed as doubles (F32 values near the top of their range must not
// overflow), by the kernels of the F64 sum.
void centre_means(const Input& in, int32_t axis, bool par, double* out) {
  fold_into(in, axis, par, fold_table<CentrePick>[in.type], reinterpret_cast<char*>(out));
}

}  // namespace reduce

}  // namespace vornix
