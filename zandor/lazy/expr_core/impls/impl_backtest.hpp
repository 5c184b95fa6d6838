// The back-test as an expression operation: the flowing data is the position
// series (already F64); the price, spread and signal series are operands.
#pragma once

#include <optional>

#include "zandor/eager/backtest.hpp"
#include "zandor/lazy/expr_core/expr.hpp"

namespace vornix::ops {

Expr::Op backtest(const BacktestParams& params, Expr opening, Expr closing, std::optional<Expr> spread,
                  std::optional<Expr> signal);

}  // namespace vornix::ops
