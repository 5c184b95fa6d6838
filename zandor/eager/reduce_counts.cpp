// max, min, counts of missing and valid elements, first / last valid values.
#include "reduce.hpp"
#include "reduce_ops.hpp"

namespace vornix {

using namespace reduce;

template <bool IsMax>
static ArrOk extreme(const ArrOk& arr, const ReduceArgs& r) {
  return dispatch<NumericTypes>(arr, [&]<class T>(const ArbArray<T>& a) {
    using U = own_read_t<T>;
    return ArrOk(reduce_as<U>(a.view(), r.axis, r.par, ExtremeOp<U, IsMax>{}, ExtremeOp<T, IsMax>{}));
  });
}
ArrOk reduce_max(const ArrOk& arr, const ReduceArgs& r) { return extreme<true>(arr, r); }
ArrOk reduce_min(const ArrOk& arr, const ReduceArgs& r) { return extreme<false>(arr, r); }

// Counts are I32: a longer lane could not be counted exactly.
static void check_count_len(const ArrOk& arr, int32_t axis) {
  if (arr.ndim() == 0) return;
  const size_t a = norm_axis(axis, arr.ndim());
  if (arr.shape()[a] > static_cast<size_t>(INT32_MAX))
    throw StrError("lane of " + std::to_string(arr.shape()[a]) + " elements is too long to count in I32");
}

// Only validity counts: types without a missing value count their lane
// lengths without reading; the others are read as doubles (a missing cell as
// NaN) and counted by the F64 kernels.
template <bool Nan>
static ArrOk count(const ArrOk& arr, const ReduceArgs& r) {
  return dispatch<NumericTypes>(arr, [&]<class T>(const ArbArray<T>& a) {
    check_count_len(arr, r.axis);
    const NdView<const T> in = a.view();
    if constexpr (!is_nullable_v<T>) {
      const AxisOut ao = axis_out(in.shape, in.strides, r.axis);
      const size_t len = ao.zero_d ? 1 : in.shape[norm_axis(r.axis, in.ndim())];
      const int32_t v = Nan ? 0 : static_cast<int32_t>(len);
      if (ao.zero_d) return ArrOk(NdArray<int32_t>::scalar(v));
      NdArray<int32_t> out = NdArray<int32_t>::with_layout(ao.shape, ao.strides, 0);
      std::fill_n(out.data(), out.size(), v);
      return ArrOk(std::move(out));
    } else {
      const CountOp<double, Nan> op;
      return ArrOk(reduce_as<double>(in, r.axis, r.par, op, op));
    }
  });
}
ArrOk reduce_count_nan(const ArrOk& arr, const ReduceArgs& r) { return count<true>(arr, r); }
ArrOk reduce_count_notnan(const ArrOk& arr, const ReduceArgs& r) { return count<false>(arr, r); }

template <bool First>
static ArrOk valid_end_of(const ArrOk& arr, const ReduceArgs& r) {
  return dispatch<NumericTypes>(arr, [&]<class T>(const ArbArray<T>& a) {
    return ArrOk(scan_axis<T, T, &valid_end<T, First>>(a.view(), r.axis, r.par));
  });
}
ArrOk reduce_valid_first(const ArrOk& arr, const ReduceArgs& r) { return valid_end_of<true>(arr, r); }
ArrOk reduce_valid_last(const ArrOk& arr, const ReduceArgs& r) { return valid_end_of<false>(arr, r); }

}  // namespace vornix
