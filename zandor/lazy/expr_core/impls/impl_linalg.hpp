// Least squares, its result accessors, svd, pinv and the Newey-West matrix as
// expression operations.  They work in F64 whatever the operands' element
// types.
#pragma once

#include <optional>

#include "zandor/lazy/expr_core/expr.hpp"

namespace vornix::linalg_ops {

// The flowing array is the design matrix x; the value becomes a shared OlsResult.
Expr::Op lstsq(Expr y);

// Accessors of an OlsResult value.
Expr::Op params();
Expr::Op singular_values();
Expr::Op ols_rank();
Expr::Op sse();
Expr::Op fitted_values();

// u, s, vt as a list (s alone without calc_uvt).
Expr::Op svd(bool full, bool calc_uvt);
// The pseudo-inverse; with return_s a list of it and the reciprocal singular
// values it used (0 where a value was cut off).
Expr::Op pinv(std::optional<double> r_cond, bool return_s);

// The flowing array is the regressor matrix x.
Expr::Op newey_west(Expr resid, Expr lag);

}  // namespace vornix::linalg_ops
