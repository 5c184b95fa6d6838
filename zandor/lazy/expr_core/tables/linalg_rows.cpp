// Least squares and the accessors of its result.
#include "zandor/lazy/expr_core/impls/impl_linalg.hpp"
#include "zandor/lazy/expr_core/op_table.hpp"

namespace vornix {

namespace {

constexpr Param Lstsq[] = {{"y", ArgKind::Expr}};

Expr::Op lstsq(const Args& a) { return linalg_ops::lstsq(a.expr("y")); }
// The row calls this method "params"; in this code that name already belongs to the namespace that
// holds params::None.
Expr::Op params_of(const Args&) { return linalg_ops::params(); }
Expr::Op singular_values(const Args&) { return linalg_ops::singular_values(); }
Expr::Op ols_rank(const Args&) { return linalg_ops::ols_rank(); }
Expr::Op sse(const Args&) { return linalg_ops::sse(); }
Expr::Op fitted_values(const Args&) { return linalg_ops::fitted_values(); }

}  // namespace

std::vector<OpRow> linalg_rows() {
  // Only lstsq takes an argument, the operand y. The other rows work on the value that flows in,
  // so in a chain they come after lstsq.
  return {
      {"lstsq", Lstsq, &lstsq},
      {"params", params::None, &params_of},
      {"singular_values", params::None, &singular_values},
      {"ols_rank", params::None, &ols_rank},
      {"sse", params::None, &sse},
      {"fitted_values", params::None, &fitted_values},
  };
}

}  // namespace vornix
