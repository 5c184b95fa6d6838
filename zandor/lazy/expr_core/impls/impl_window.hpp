// Rolling sums and means as expression operations.
#pragma once

#include "zandor/lazy/expr_core/expr.hpp"

namespace vornix::ops {

Expr::Op ts_sum(uint64_t window, uint64_t min_periods, bool stable, int32_t axis, bool par);
// ts_sma builds the same operation.
Expr::Op ts_mean(uint64_t window, uint64_t min_periods, bool stable, int32_t axis, bool par);
Expr::Op ts_ewm(uint64_t window, uint64_t min_periods, bool stable, int32_t axis, bool par);
Expr::Op ts_wma(uint64_t window, uint64_t min_periods, bool stable, int32_t axis, bool par);

}  // namespace vornix::ops
