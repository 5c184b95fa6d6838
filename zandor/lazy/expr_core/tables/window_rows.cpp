// Rolling statistics along an axis.
#include "zandor/lazy/expr_core/op_table.hpp"
#include "zandor/window/rolling.hpp"

namespace vornix {

namespace params {
inline constexpr Param RollingPlain[] = {{"window", ArgKind::U64},
                                         {"min_periods", ArgKind::U64, "1"},
                                         {"axis", ArgKind::I32, "0"},
                                         {"par", ArgKind::Bool, "False"}};
inline constexpr Param RollingRank[] = {{"window", ArgKind::U64},
                                        {"min_periods", ArgKind::U64, "1"},
                                        {"pct", ArgKind::Bool, "False"},
                                        {"axis", ArgKind::I32, "0"},
                                        {"par", ArgKind::Bool, "False"}};
inline constexpr Param RollingPair[] = {{"other", ArgKind::Expr},
                                        {"window", ArgKind::U64},
                                        {"min_periods", ArgKind::U64, "1"},
                                        {"stable", ArgKind::Bool, "False"},
                                        {"axis", ArgKind::I32, "0"},
                                        {"par", ArgKind::Bool, "False"}};
}  // namespace params

namespace {

RollingArgs rolling_args(const Args& a) {
  return RollingArgs{a.u64("window"), a.u64("min_periods"), a.flag_or("stable", false), a.i32("axis"),
                     a.flag("par"),   a.flag_or("pct", false)};
}

// (the operation holds the kernel as a pointer: one operation type serves
// every statistic)
using Kernel1 = ArrOk (*)(const ArrOk&, const RollingArgs&);
using Kernel2 = ArrOk (*)(const ArrOk&, const ArrOk&, const RollingArgs&);

Expr::Op rolling_op(const Args& a, Kernel1 kernel) {
  const RollingArgs r = rolling_args(a);
  return [r, kernel](Data d, const Context& ctx) -> Data { return Data(kernel(d.view_arr(ctx), r)); };
}

template <Kernel1 Kernel>
Expr::Op rolling(const Args& a) {
  return rolling_op(a, Kernel);
}

// `other` is evaluated first, then the receiver.
Expr::Op rolling_pair_op(const Args& a, Kernel2 kernel) {
  const RollingArgs r = rolling_args(a);
  Expr other = a.expr("other");
  Expr operand = other;
  return Expr::Op(
      [r, kernel, other = std::move(other)](Data d, const Context& ctx) -> Data {
        const ArrOk o = other.view_arr(ctx);
        return Data(kernel(d.view_arr(ctx), o, r));
      },
      {std::move(operand)});
}

template <Kernel2 Kernel>
Expr::Op rolling_pair(const Args& a) {
  return rolling_pair_op(a, Kernel);
}

}  // namespace

std::vector<OpRow> window_rows() {
#define VORNIX_ROW(method, kernel, ps) OpRow{#method, params::ps, &rolling<&kernel>},
#define VORNIX_ROW2(method, kernel) OpRow{#method, params::RollingPair, &rolling_pair<&kernel>},
  return {VORNIX_ROLLINGS(VORNIX_ROW) VORNIX_ROLLINGS2(VORNIX_ROW2)};
#undef VORNIX_ROW
#undef VORNIX_ROW2
}

}  // namespace vornix
