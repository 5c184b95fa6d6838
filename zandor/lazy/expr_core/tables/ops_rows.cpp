// Operator families that are also ordinary methods: `pow`.
#include "zandor/lazy/expr_core/impls/impl_ops.hpp"
#include "zandor/lazy/expr_core/op_table.hpp"

namespace vornix {

namespace {

constexpr Param kPow[] = {{"other", ArgKind::Expr}, {"par", ArgKind::Bool, "False"}};

Expr::Op pow(const Args& a) { return ops::power(a.expr("other"), a.flag("par")); }

}  // namespace

std::vector<OpRow> ops_rows() { return {{"pow", kPow, &pow}}; }

}  // namespace vornix
