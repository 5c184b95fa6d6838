// Rolling statistics along an axis: the family list and its kernels.
//
// Each kernel returns an F64 array of the input's shape (of the two inputs'
// broadcast shape for the two-array statistics).  `window` is the number of
// positions in a full window (a lane shorter than it is rolled over its own
// length), `min_periods` the least count of valid values for a value (NaN
// below it), `stable` selects compensated running sums, `pct` gives ranks as
// fractions of the window's count, `par` spreads the work over the worker
// pool and never changes a value.  Element types a statistic does not handle
// stop with "not implemented: Not supported dtype in match_exprs"; an axis
// out of range is a StrError.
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
  bool pct = false;
};

// X(method, kernel, parameters): every rolling statistic of one array
// (ts_sma is ts_mean under another name).  Rolling takes window,
// min_periods, stable, axis and par; RollingPlain has no stable; RollingRank
// adds pct.
#define VORNIX_ROLLINGS(X)                        \
  X(ts_sum, ts_sum, Rolling)                      \
  X(ts_sma, ts_mean, Rolling)                     \
  X(ts_mean, ts_mean, Rolling)                    \
  X(ts_ewm, ts_ewm, Rolling)                      \
  X(ts_wma, ts_wma, Rolling)                      \
  X(ts_min, ts_min, RollingPlain)                 \
  X(ts_max, ts_max, RollingPlain)                 \
  X(ts_argmin, ts_argmin, RollingPlain)           \
  X(ts_argmax, ts_argmax, RollingPlain)           \
  X(ts_rank, ts_rank, RollingRank)                \
  X(ts_prod, ts_prod, RollingPlain)               \
  X(ts_prod_mean, ts_prod_mean, RollingPlain)     \
  X(ts_std, ts_std, Rolling)                      \
  X(ts_var, ts_var, Rolling)                      \
  X(ts_skew, ts_skew, Rolling)                    \
  X(ts_kurt, ts_kurt, Rolling)                    \
  X(ts_stable, ts_stable, Rolling)                \
  X(ts_meanstdnorm, ts_meanstdnorm, Rolling)      \
  X(ts_minmaxnorm, ts_minmaxnorm, RollingPlain)   \
  X(ts_reg, ts_reg, Rolling)                      \
  X(ts_tsf, ts_tsf, Rolling)                      \
  X(ts_reg_slope, ts_reg_slope, Rolling)          \
  X(ts_reg_intercept, ts_reg_intercept, Rolling)

// X(method, kernel): the statistics of pairs, the receiver's values with
// those of `other` (parameters other, window, min_periods, stable, axis, par).
#define VORNIX_ROLLINGS2(X) \
  X(ts_cov, ts_cov)         \
  X(ts_corr, ts_corr)

// (a kernel listed twice is declared twice, which is harmless)
#define VORNIX_DECLARE_ROLLING(method, kernel, ps) ArrOk kernel(const ArrOk& arr, const RollingArgs& args);
VORNIX_ROLLINGS(VORNIX_DECLARE_ROLLING)
#undef VORNIX_DECLARE_ROLLING

// `other` is broadcast against `arr` (numpy's rule); shapes that do not
// broadcast are a StrError.  Both take F32, F64, I32 and I64.
ArrOk ts_cov(const ArrOk& arr, const ArrOk& other, const RollingArgs& args);
ArrOk ts_corr(const ArrOk& arr, const ArrOk& other, const RollingArgs& args);

}  // namespace vornix
