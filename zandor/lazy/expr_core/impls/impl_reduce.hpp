// Reductions along an axis as expression operations.
#pragma once

#include "zandor/lazy/expr_core/expr.hpp"

namespace vornix::ops {

// In these six, stable comes ahead of axis; the reductions from prod on have no such flag. As bool
// and int32_t convert implicitly, sum(0, true, false) compiles and means stable off, axis 1.
Expr::Op sum(bool stable, int32_t axis, bool par);
Expr::Op mean(bool stable, int32_t axis, bool par);
Expr::Op var(bool stable, int32_t axis, bool par);
Expr::Op std(bool stable, int32_t axis, bool par);
Expr::Op skew(bool stable, int32_t axis, bool par);
Expr::Op kurt(bool stable, int32_t axis, bool par);
Expr::Op prod(int32_t axis, bool par);
Expr::Op max(int32_t axis, bool par);
Expr::Op min(int32_t axis, bool par);
Expr::Op count_nan(int32_t axis, bool par);
Expr::Op count_notnan(int32_t axis, bool par);
Expr::Op valid_first(int32_t axis, bool par);
Expr::Op valid_last(int32_t axis, bool par);

}  // namespace vornix::ops
