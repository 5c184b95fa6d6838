// Rolling statistics along an axis: the family list and its kernels.
//
// Each kernel returns an F64 array of the input's shape.  `window` is the
// number of positions in a full window (a lane shorter than it is rolled over
// its own length), `min_periods` the least count of valid values for a value
// (NaN below it), `stable` selects compensated running sums, `par` spreads
// the work over the worker pool and never changes a value.  Element types a
// statistic does not handle stop with "not implemented: Not supported dtype
// in match_exprs"; an axis out of range is a StrError.
#pragma once

#include <cstdint>

#include "zandor/core/arrok.hpp"

namespace vornix {

struct RollingArgs {
  uint64_t window = 0;
  uint64_t min_periods = 1;
  bool stable = false;
  int32_t axis = 0;
  bool par = false;
};

// X(method, kernel, parameters): every rolling statistic (ts_sma is ts_mean
// under another name).
#define VORNIX_ROLLINGS(X)    \
  X(ts_sum, ts_sum, Rolling)   \
  X(ts_sma, ts_mean, Rolling)  \
  X(ts_mean, ts_mean, Rolling) \
  X(ts_ewm, ts_ewm, Rolling)   \
  X(ts_wma, ts_wma, Rolling)

ArrOk ts_sum(const ArrOk& arr, const RollingArgs& args);
ArrOk ts_mean(const ArrOk& arr, const RollingArgs& args);
ArrOk ts_ewm(const ArrOk& arr, const RollingArgs& args);
ArrOk ts_wma(const ArrOk& arr, const RollingArgs& args);

}  // namespace vornix
