// Operations whose output is a new owned array built from the input.
#pragma once

#include "zandor/lazy/expr_core/expr.hpp"

namespace vornix::ops {

// The input array copied into owned storage of the same element type.
Expr::Op copy();

}  // namespace vornix::ops
