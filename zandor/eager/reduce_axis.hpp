// Reductions of an array along one axis, for the ten numeric element types.
//
// Each returns an owned array of the input's shape without `axis` (a 0-d
// input is one lane of length 1).  `stable` selects compensated summation;
// `par` spreads whole lanes over the worker pool and never changes a value.
// Other element types stop with "not implemented: Not supported dtype in
// match_exprs"; an axis out of range is a StrError.
#pragma once

#include <cstdint>

#include "zandor/core/arrok.hpp"

namespace vornix {

// Same element type as the input; integers wrap, a lane without a valid
// value gives NaN / None.
ArrOk reduce_sum(const ArrOk& arr, int32_t axis, bool stable, bool par);
ArrOk reduce_prod(const ArrOk& arr, int32_t axis, bool par);

// F64 results.
ArrOk reduce_mean(const ArrOk& arr, int32_t axis, bool stable, bool par);
ArrOk reduce_var(const ArrOk& arr, int32_t axis, bool stable, bool par);
ArrOk reduce_std(const ArrOk& arr, int32_t axis, bool stable, bool par);
ArrOk reduce_skew(const ArrOk& arr, int32_t axis, bool stable, bool par);
ArrOk reduce_kurt(const ArrOk& arr, int32_t axis, bool stable, bool par);

// Same element type; NaN / None without a valid value, and for plain integer
// types an empty lane stops with "This type of number doesn't have NaN value".
ArrOk reduce_max(const ArrOk& arr, int32_t axis, bool par);
ArrOk reduce_min(const ArrOk& arr, int32_t axis, bool par);

// I32 counts of missing and of valid elements.
ArrOk reduce_count_nan(const ArrOk& arr, int32_t axis, bool par);
ArrOk reduce_count_notnan(const ArrOk& arr, int32_t axis, bool par);

// Same element type: the first / last valid element of each lane.
ArrOk reduce_valid_first(const ArrOk& arr, int32_t axis, bool par);
ArrOk reduce_valid_last(const ArrOk& arr, int32_t axis, bool par);

}  // namespace vornix
