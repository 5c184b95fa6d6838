// max, min, counts of missing and valid elements, first / last valid values.
#include "reduce.hpp"
#include "reduce_ops.hpp"

namespace vornix {

using namespace reduce;

ArrOk reduce_max(const ArrOk& arr, const ReduceArgs& r) {
  return dispatch<NumericTypes>(arr, [&]<class T>(const ArbArray<T>& a) {
    return ArrOk(reduce_axis(a.view(), r.axis, r.par, ExtremeOp<T, true>{}));
  });
}

ArrOk reduce_min(const ArrOk& arr, const ReduceArgs& r) {
  return dispatch<NumericTypes>(arr, [&]<class T>(const ArbArray<T>& a) {
    return ArrOk(reduce_axis(a.view(), r.axis, r.par, ExtremeOp<T, false>{}));
  });
}

// Counts are I32: a longer lane could not be counted exactly.
static void check_count_len(const ArrOk& arr, int32_t axis) {
  if (arr.ndim() == 0) return;
  const size_t a = norm_axis(axis, arr.ndim());
  if (arr.shape()[a] > static_cast<size_t>(INT32_MAX))
    throw StrError("lane of " + std::to_string(arr.shape()[a]) + " elements is too long to count in I32");
}

template <bool Nan>
static ArrOk count(const ArrOk& arr, const ReduceArgs& r) {
  return dispatch<NumericTypes>(arr, [&]<class T>(const ArbArray<T>& a) {
    check_count_len(arr, r.axis);
    return ArrOk(reduce_axis(a.view(), r.axis, r.par, CountOp<T, Nan>{}));
  });
}
ArrOk reduce_count_nan(const ArrOk& arr, const ReduceArgs& r) { return count<true>(arr, r); }
ArrOk reduce_count_notnan(const ArrOk& arr, const ReduceArgs& r) { return count<false>(arr, r); }

template <bool First>
static ArrOk valid_end_of(const ArrOk& arr, const ReduceArgs& r) {
  return dispatch<NumericTypes>(arr, [&]<class T>(const ArbArray<T>& a) {
    return ArrOk(scan_axis<T>(a.view(), r.axis, r.par, [](Lane<const T> l) { return valid_end<T, First>(l); }));
  });
}
ArrOk reduce_valid_first(const ArrOk& arr, const ReduceArgs& r) { return valid_end_of<true>(arr, r); }
ArrOk reduce_valid_last(const ArrOk& arr, const ReduceArgs& r) { return valid_end_of<false>(arr, r); }

}  // namespace vornix
