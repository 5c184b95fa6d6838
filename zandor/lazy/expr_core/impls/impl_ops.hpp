// Operators as expression operations: the flowing data is the left operand,
// the captured expression the right one.
#pragma once

#include "zandor/elementwise/compare.hpp"
#include "zandor/lazy/expr_core/expr.hpp"

namespace vornix::ops {

Expr::Op add(Expr right);
Expr::Op sub(Expr right);
Expr::Op mul(Expr right);
Expr::Op truediv(Expr right);
Expr::Op neg();

// The six comparisons; the result is a Bool array.
Expr::Op compare(Cmp op, Expr right, bool par = false);
// Logical and / or of the (Bool) input with the right operand, which is
// brought to Bool on a temporary node each time the operation runs (the
// captured expression keeps its own element type).
Expr::Op logical_and(Expr right);
Expr::Op logical_or(Expr right);
// Logical not of a Bool input.
Expr::Op logical_not();
// The cast to Bool that the logical operators put in front of themselves.
Expr::Op cast_bool();
// The matrix product input @ right.
Expr::Op matmul(Expr right);
// The input to the power of `exponent`, element-wise.
Expr::Op power(Expr exponent, bool par);

}  // namespace vornix::ops
