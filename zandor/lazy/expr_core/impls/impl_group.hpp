// Unique, sorted-unique and left-join indices as expression operations.  Key
// expressions are evaluated side by side on the worker pool when the
// operation runs, under the evaluation's context.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "zandor/lazy/expr_core/expr.hpp"

namespace vornix::group {

// Positions of the first / last row of each distinct key, the key of a row
// being the flowing array's element with those of `others`.
Expr::Op unique_idx_op(std::vector<Expr> others, std::string keep);
// For every row of the flowing array (with `left_other`), the row of `right` with the same key, or none.
Expr::Op left_join_idx_op(std::optional<std::vector<Expr>> left_other, std::vector<Expr> right);
Expr::Op sorted_unique_idx_op(std::string keep);
Expr::Op sorted_unique_op();

}  // namespace vornix::group
