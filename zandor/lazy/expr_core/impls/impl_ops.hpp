// Arithmetic operators as expression operations: the flowing data is the
// left operand, the captured expression the right one.
#pragma once

#include "zandor/lazy/expr_core/expr.hpp"

namespace vornix::ops {

Expr::Op add(Expr right);
Expr::Op sub(Expr right);
Expr::Op mul(Expr right);
Expr::Op truediv(Expr right);
Expr::Op neg();

}  // namespace vornix::ops
