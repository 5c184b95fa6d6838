// max, min, counts of missing and valid elements, first / last valid values.
#include "reduce.hpp"
#include "reduce_ops.hpp"

namespace vornix {

using namespace reduce;

namespace {

template <bool IsMax>
struct ExtremePick {
  template <class T>
  static constexpr Fold fold() {
    using U = own_read_t<T>;
    return fold_of<U, ExtremeOp<U, IsMax>, ExtremeOp<T, IsMax>, T>();
  }
};

// Whether an element type is a plain integer, by position in NumericTypes.
constexpr auto kPlainInteger = []<class... Ts>(TypeList<Ts...>) {
  return std::array<bool, sizeof...(Ts)>{(!is_nullable_v<Ts> && std::is_integral_v<value_t<Ts>>)...};
}(NumericTypes{});

// A plain integer lane without values has no extreme (numpy's error); the
// walk keeps no count, so an empty axis with lanes to fill is refused first.
template <bool IsMax>
ArrOk extreme(const ArrOk& arr, const ReduceArgs& r) {
  const Input in = numeric_input(arr);
  if (kPlainInteger[in.type]) {
    const AxisOut ao = axis_out(in.shape, in.strides, r.axis);
    if (!ao.zero_d && ao.size() > 0 && in.shape[norm_axis(r.axis, in.shape.size())] == 0)
      throw StrError(std::string("zero-size array to reduction operation ") + (IsMax ? "maximum" : "minimum") +
                     " which has no identity");
  }
  return reduce_input(in, r.axis, r.par, fold_table<ExtremePick<IsMax>>[in.type]);
}

// Only validity counts: every type is read as doubles (a missing cell as
// NaN) and counted by the F64 kernels.
template <bool Nan>
struct CountPick {
  template <class T>
  static constexpr Fold fold() {
    return fold_of<double, CountOp<double, Nan>, CountOp<double, Nan>, T>();
  }
};

// Whether an element type has a missing value, by position in NumericTypes.
constexpr auto kNullable = []<class... Ts>(TypeList<Ts...>) {
  return std::array<bool, sizeof...(Ts)>{is_nullable_v<Ts>...};
}(NumericTypes{});

// Counts are I32: a longer lane could not be counted exactly.
void check_count_len(const ArrOk& arr, int32_t axis) {
  if (arr.ndim() == 0) return;
  const size_t a = norm_axis(axis, arr.ndim());
  if (arr.shape()[a] > static_cast<size_t>(INT32_MAX))
    throw StrError("lane of " + std::to_string(arr.shape()[a]) + " elements is too long to count in I32");
}

// Types without a missing value count their lane lengths without reading.
template <bool Nan>
ArrOk count(const ArrOk& arr, const ReduceArgs& r) {
  const Input in = numeric_input(arr);
  check_count_len(arr, r.axis);
  if (kNullable[in.type]) return reduce_input(in, r.axis, r.par, fold_table<CountPick<Nan>>[in.type]);
  const AxisOut ao = axis_out(in.shape, in.strides, r.axis);
  const size_t len = ao.zero_d ? 1 : in.shape[norm_axis(r.axis, in.shape.size())];
  char* data = nullptr;
  ArrOk out = alloc_out<int32_t>(ao, &data);
  std::fill_n(reinterpret_cast<int32_t*>(data), ao.size(), Nan ? 0 : static_cast<int32_t>(len));
  return out;
}

template <bool First>
struct ValidEndPick {
  template <class T>
  static constexpr Scan scan() {
    return scan_of<T, T, &valid_end<T, First>>();
  }
};

}  // namespace

ArrOk reduce_max(const ArrOk& arr, const ReduceArgs& r) { return extreme<true>(arr, r); }
ArrOk reduce_min(const ArrOk& arr, const ReduceArgs& r) { return extreme<false>(arr, r); }
ArrOk reduce_count_nan(const ArrOk& arr, const ReduceArgs& r) { return count<true>(arr, r); }
ArrOk reduce_count_notnan(const ArrOk& arr, const ReduceArgs& r) { return count<false>(arr, r); }

template <bool First>
static ArrOk valid_end_of(const ArrOk& arr, const ReduceArgs& r) {
  const Input in = numeric_input(arr);
  return scan_input(in, r.axis, r.par, scan_table<ValidEndPick<First>>[in.type]);
}
ArrOk reduce_valid_first(const ArrOk& arr, const ReduceArgs& r) { return valid_end_of<true>(arr, r); }
ArrOk reduce_valid_last(const ArrOk& arr, const ReduceArgs& r) { return valid_end_of<false>(arr, r); }

}  // namespace vornix
