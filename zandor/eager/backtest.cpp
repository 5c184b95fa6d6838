#include "backtest.hpp"

#include <cmath>

namespace vornix {

namespace {

// -1 when the sign bit is set (-0.0 included), +1 otherwise; NaN stays NaN.
inline double sgn(double x) {
  if (std::isnan(x)) return x;
  return std::signbit(x) ? -1.0 : 1.0;
}

template <bool Spread, bool Signal>
void rows(const BacktestSeries& s, const BacktestParams& p, Lane<double> out) {
  const double m = static_cast<double>(p.multiplier);
  const bool percent = p.commission == CommissionType::Percent;
  const double u_plain = p.slippage * p.ticksize;
  const double a_plain = (p.slippage * m) * p.ticksize;
  double cash = static_cast<double>(p.init_cash);
  double contracts = 0.0, last_pos = 0.0, last_close = s.close[0];
  const size_t n = s.pos.len;
  for (size_t i = 0; i < n; ++i) {
    if (p.blowup && cash <= 0.0) {
      out[i] = 0.0;
      continue;
    }
    const double pv = s.pos[i], o = s.open[i], c = s.close[i];
    bool change = false;
    if constexpr (Signal) change = (*s.signal)[i] != 0;
    // overnight gain of the held contracts (not on a roll to a new contract)
    if (!change && contracts != 0.0) cash = (((contracts * (o - last_close)) * m) * sgn(last_pos)) + cash;
    if (change || !(pv == last_pos)) {
      // an account worth less than nothing holds nothing: its negative value
      // would turn a long target into a short holding.  Every other account,
      // a zero one or one with a zero or negative leverage included, follows
      // the arithmetic, so a missing or zero price still reaches the result.
      const double nc = cash < 0.0 ? 0.0 : std::floor((std::fabs(pv) * (cash * p.leverage)) / (o * m));
      // a roll closes the old contracts and opens the new ones
      const double t = change ? std::fabs(contracts) + std::fabs(nc)
                              : std::fabs((sgn(pv) * nc) - (sgn(last_pos) * contracts));
      double u = u_plain, a = a_plain;
      if constexpr (Spread) {
        u = (*s.spread)[i];
        a = (*s.spread)[i] * m;
      }
      const double cost = percent ? (t * m) * ((o * p.c_rate) + u) : t * (p.c_rate + a);
      cash = cash - cost;
      contracts = nc;
      last_pos = pv;
    }
    if (contracts != 0.0) cash = (((contracts * (c - o)) * m) * sgn(last_pos)) + cash;
    last_close = c;
    out[i] = cash;
  }
}

}  // namespace

void backtest_rows(const BacktestSeries& s, const BacktestParams& p, Lane<double> out) {
  if (s.spread) {
    if (s.signal) return rows<true, true>(s, p, out);
    return rows<true, false>(s, p, out);
  }
  if (s.signal) return rows<false, true>(s, p, out);
  rows<false, false>(s, p, out);
}

}  // namespace vornix
