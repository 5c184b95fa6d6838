// Rolling sums and means along an axis, for the ten numeric element types.
//
// Each returns an F64 array of the input's shape.  `window` is the number of
// positions in a full window (a lane shorter than it is rolled over its own
// length), `min_periods` the least count of valid values for a value (NaN
// below it), `stable` selects compensated running sums, `par` spreads lanes
// over the worker pool.  Other element types stop with "not implemented:
// Not supported dtype in match_exprs"; an axis out of range is a StrError.
#pragma once

#include <cstdint>

#include "zandor/core/arrok.hpp"

namespace vornix {

ArrOk ts_sum(const ArrOk& arr, uint64_t window, uint64_t min_periods, bool stable, int32_t axis, bool par);
// ts_sma is the same operation as ts_mean.
ArrOk ts_mean(const ArrOk& arr, uint64_t window, uint64_t min_periods, bool stable, int32_t axis, bool par);
ArrOk ts_ewm(const ArrOk& arr, uint64_t window, uint64_t min_periods, bool stable, int32_t axis, bool par);
ArrOk ts_wma(const ArrOk& arr, uint64_t window, uint64_t min_periods, bool stable, int32_t axis, bool par);

}  // namespace vornix
