// Counts of missing and valid elements, and first / last valid values, along an axis.
#include "reduce_axis.hpp"
#include "reduce_frame.hpp"

namespace vornix {

namespace {

// Counts are I32: a longer lane could not be counted exactly.
void check_count_len(const ArrOk& arr, int32_t axis) {
  if (arr.ndim() == 0) return;
  const size_t a = norm_axis(axis, arr.ndim());
  if (arr.shape()[a] > static_cast<size_t>(INT32_MAX))
    throw StrError("lane of " + std::to_string(arr.shape()[a]) + " elements is too long to count in I32");
}

}  // namespace

ArrOk reduce_count_nan(const ArrOk& arr, int32_t axis, bool par) {
  return dispatch<NumericTypes>(arr, [&]<class T>(const ArbArray<T>& a) {
    check_count_len(arr, axis);
    return ArrOk(reduce_axis(a.view(), axis, par, agg::CountOp<T, true>{}));
  });
}

ArrOk reduce_count_notnan(const ArrOk& arr, int32_t axis, bool par) {
  return dispatch<NumericTypes>(arr, [&]<class T>(const ArbArray<T>& a) {
    check_count_len(arr, axis);
    return ArrOk(reduce_axis(a.view(), axis, par, agg::CountOp<T, false>{}));
  });
}

ArrOk reduce_valid_first(const ArrOk& arr, int32_t axis, bool par) {
  return dispatch<NumericTypes>(arr, [&]<class T>(const ArbArray<T>& a) {
    return ArrOk(reduce_axis(a.view(), axis, par, agg::ValidEndOp<T, true>{}));
  });
}

ArrOk reduce_valid_last(const ArrOk& arr, int32_t axis, bool par) {
  return dispatch<NumericTypes>(arr, [&]<class T>(const ArbArray<T>& a) {
    return ArrOk(reduce_axis(a.view(), axis, par, agg::ValidEndOp<T, false>{}));
  });
}

}  // namespace vornix
