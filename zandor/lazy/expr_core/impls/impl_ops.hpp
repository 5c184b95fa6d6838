// Operators as expression operations: the flowing data is the left operand,
// the captured expression the right one.
#pragma once

#include "zandor/elementwise/compare.hpp"
#include "zandor/lazy/expr_core/expr.hpp"

namespace vornix::ops {

// A right operand made from a bare Python number takes the left one's type
// when of the same kind (Expr::python_number); `left_number`: the flowing
// data is such a number (a reflected operator, 2 - e), and it adapts instead.
Expr::Op add(Expr right, bool left_number = false);
Expr::Op sub(Expr right, bool left_number = false);
Expr::Op mul(Expr right, bool left_number = false);
Expr::Op truediv(Expr right, bool left_number = false);
Expr::Op neg();

// The six comparisons; the result is a Bool array.  A Python number on the
// right adapts as for add.
Expr::Op compare(Cmp op, Expr right, bool par = false);
// Logical and / or of the (Bool) input with the right operand, which is
// brought to Bool on a temporary node each time the operation runs (the
// captured expression keeps its own element type).
Expr::Op logical_and(Expr right);
Expr::Op logical_or(Expr right);
// Logical not of a Bool input.
Expr::Op logical_not();
// The cast to Bool that the logical operators put in front of themselves
// (floats other than 0 and 1 refused).
Expr::Op cast_bool();
// The two above made once, for Expr::append's shared form: ~e and e & m
// append them on every call.
const std::shared_ptr<const Expr::Op>& shared_logical_not();
const std::shared_ptr<const Expr::Op>& shared_cast_bool();
// The matrix product input @ right.
Expr::Op matmul(Expr right);
// The input to the power of `exponent`, element-wise (a Python number
// exponent adapts as for add).
// `operator_form`: the ** operator, which takes no `par` and shares a large
// walk out as the other operators do.
Expr::Op power(Expr exponent, bool par, bool operator_form = false);

}  // namespace vornix::ops
