// The row pass of the single-instrument back-test: target positions and the
// opening and closing prices of each row in, the account value after each
// row out.  Whole contracts trade at the row's open; the held contracts gain
// from the previous close to the open and from the open to the close;
// commission and a per-unit trading cost are charged on every change.
#pragma once

#include <cstdint>

#include "zandor/base/ndview.hpp"

namespace vornix {

enum class CommissionType : uint8_t { Percent, Absolute };

struct BacktestParams {
  int64_t init_cash = 1000000;
  int32_t multiplier = 1;
  double leverage = 1.0;
  double c_rate = 3e-4;
  double slippage = 0.0;  // ticks, without a spread series
  double ticksize = 0.0;
  bool blowup = false;
  CommissionType commission = CommissionType::Percent;
};

// The series of one pass, all of one length n (checked by the caller).
// `spread` replaces slippage x ticksize when given; `signal` marks the rows
// where the position moves to a new contract.
struct BacktestSeries {
  Lane<const double> pos, open, close;
  const Lane<const double>* spread = nullptr;
  const Lane<const uint8_t>* signal = nullptr;  // any non-zero byte is true
};

// Writes the account value after each row to out (length n, n >= 1).
void backtest_rows(const BacktestSeries& s, const BacktestParams& p, Lane<double> out);

}  // namespace vornix
