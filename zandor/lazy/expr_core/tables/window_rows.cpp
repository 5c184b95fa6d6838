// Rolling statistics along an axis; rolling by time and by start index: the
// start indices of time windows and the statistics over windows given by
// start indices.  (The start indices of a fixed window and the per-window
// expression are bound by hand: the first builds on the window expression,
// the second reads the receiver's name.)
#include "zandor/lazy/expr_core/impls/impl_window_select.hpp"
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

// The parameters of a rolling row, at the positions its set gives them.
template <const auto& Ps>
RollingArgs rolling_args(const Args& a) {
  constexpr ParamPos window = param_at(Ps, "window"), min_periods = param_at(Ps, "min_periods"),
                     axis = param_at(Ps, "axis"), par = param_at(Ps, "par");
  constexpr std::optional<ParamPos> stable = param_pos(Ps, "stable"), pct = param_pos(Ps, "pct");
  return RollingArgs{a.u64(window), a.u64(min_periods), a.flag_or(stable, false),
                     a.i32(axis),   a.flag(par),        a.flag_or(pct, false)};
}

// (the operation holds the kernel as a pointer: one operation type serves
// every statistic)
using Kernel1 = ArrOk (*)(const ArrOk&, const RollingArgs&);
using Kernel2 = ArrOk (*)(const ArrOk&, const ArrOk&, const RollingArgs&);

Expr::Op rolling_op(const RollingArgs& r, Kernel1 kernel) {
  return [r, kernel](Data&& d, const Context& ctx) -> Data {
    return std::move(d).with_arr(ctx, [&](const ArrOk& a) { return Data(kernel(a, r)); });
  };
}

template <Kernel1 Kernel, const auto& Ps>
Expr::Op rolling(const Args& a) {
  return rolling_op(rolling_args<Ps>(a), Kernel);
}

// `other` is evaluated first, then the receiver.
Expr::Op rolling_pair_op(const RollingArgs& r, Expr other, Kernel2 kernel) {
  return Expr::Op(
      [r, kernel](Data&& d, const Operands& ops, const Context& ctx) -> Data {
        const ArrOk o = ops[0].view_arr(ctx);
        return std::move(d).with_arr(ctx, [&](const ArrOk& a) { return Data(kernel(a, o, r)); });
      },
      {std::move(other)})
      .operands_first();
}

template <Kernel2 Kernel>
Expr::Op rolling_pair(const Args& a) {
  constexpr ParamPos other = param_at(params::RollingPair, "other");
  return rolling_pair_op(rolling_args<params::RollingPair>(a), a.expr(other), Kernel);
}

}  // namespace

std::vector<OpRow> window_rows() {
#define VORNIX_ROW(method, kernel, ps) OpRow{#method, params::ps, &rolling<&kernel, params::ps>},
#define VORNIX_ROW2(method, kernel) OpRow{#method, params::RollingPair, &rolling_pair<&kernel>},
  return {VORNIX_ROLLINGS(VORNIX_ROW) VORNIX_ROLLINGS2(VORNIX_ROW2)};
#undef VORNIX_ROW
#undef VORNIX_ROW2
}

// ---------------------------------------------------------------- by start index and by time

namespace {

namespace ws = window_select;

constexpr Param TimeStarts[] = {{"duration", ArgKind::Str}, {"start_by", ArgKind::OptStr, "..."}};
constexpr Param OffsetLists[] = {{"window", ArgKind::Str}, {"offset", ArgKind::Str}};
constexpr Param SelectStable[] = {{"roll_start", ArgKind::Expr}, {"stable", ArgKind::Bool, "False"}};
constexpr Param SelectPlain[] = {{"roll_start", ArgKind::Expr}};

Expr::Op time_starts(const Args& a) {
  // start_by first: a bad option is reported before a bad duration.
  const bool buckets = ws::buckets_from_start_by(a.opt_str("start_by"));
  return ws::time_starts(ws::window_span(a.str("duration"), "duration"), buckets);
}

Expr::Op offset_lists(const Args& a) {
  const TimeDelta window = ws::fixed_span(a.str("window"), "window");
  const TimeDelta offset = ws::fixed_span(a.str("offset"), "offset");
  if (!window.at_least(offset))
    throw StrError("assertion failed: window >= offset (the window " + escaped_quoted(a.str("window")) +
                   " is shorter than the offset " + escaped_quoted(a.str("offset")) + ")");
  return ws::offset_lists(window, offset);
}

template <ws::Stat S>
Expr::Op stat(const Args& a) {
  return ws::select(a.expr("roll_start"), S, a.flag_or("stable", false));
}

}  // namespace

std::vector<OpRow> window_select_rows() {
  return {
      {"_get_time_rolling_idx", TimeStarts, &time_starts},
      {"_get_time_rolling_offset_idx", OffsetLists, &offset_lists},
      {"_rolling_select_mean", SelectStable, &stat<ws::Stat::Mean>},
      {"_rolling_select_sum", SelectStable, &stat<ws::Stat::Sum>},
      {"_rolling_select_std", SelectStable, &stat<ws::Stat::Std>},
      {"_rolling_select_var", SelectStable, &stat<ws::Stat::Var>},
      {"_rolling_select_min", SelectPlain, &stat<ws::Stat::Min>},
      {"_rolling_select_max", SelectPlain, &stat<ws::Stat::Max>},
      // The same results as min and max: the extremes need no other rule.
      {"_rolling_select_umin", SelectPlain, &stat<ws::Stat::Min>},
      {"_rolling_select_umax", SelectPlain, &stat<ws::Stat::Max>},
  };
}

}  // namespace vornix
