// The owned-array operations as expression operations.  Operands given as
// expressions (a mask, a value, an axis, the other inputs of concat) are
// evaluated when the operation runs, under the evaluation's context.
#pragma once

#include <optional>
#include <vector>

#include "zandor/eager/own.hpp"
#include "zandor/lazy/expr_core/expr.hpp"

namespace vornix::own {

Expr::Op clip(ClipBound min, ClipBound max, int32_t axis, bool par);
Expr::Op fillna(FillMethod method, std::optional<Expr> value, int32_t axis, bool par);
// `axis`: an expression giving the axis, or none for axis 0.
Expr::Op dropna(std::optional<Expr> axis, bool all, bool par);
Expr::Op select(Expr index, std::optional<Expr> axis, bool check);
Expr::Op filter(Expr mask, std::optional<Expr> axis, bool par);
Expr::Op take_slice(int32_t axis, int64_t index);
Expr::Op where(Expr mask, Expr value, bool par);
Expr::Op put_mask(Expr mask, Expr value, int32_t axis, bool par);
Expr::Op if_then(Expr con, Expr then);
// The flowing array first, then the others in order.
Expr::Op concat(Operands others, int32_t axis);
Expr::Op stack(Operands others, int32_t axis);
// On a node whose data is the shape.
Expr::Op full(Expr value);
// On a node whose data is the end; no start means 0, no step 1.
Expr::Op arange(std::optional<Expr> start, std::optional<double> step);
// The array at `pos` of a list output (a single array counts as a list of one), copied.
Expr::Op pick(size_t pos);
// One child of `node` per array of its list output, child i carrying pick(i).
std::vector<Expr> split_arr_vec(const Expr& node, size_t n);

}  // namespace vornix::own
