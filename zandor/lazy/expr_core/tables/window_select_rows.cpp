// Rolling by time and by start index: the start indices of time windows and
// the statistics over windows given by start indices.  (The start indices of
// a fixed window and the per-window expression are bound by hand: the first
// builds on the window expression, the second reads the receiver's name.)
#include "zandor/lazy/expr_core/impls/impl_window_select.hpp"
#include "zandor/lazy/expr_core/op_table.hpp"

namespace vornix {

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
  if (!window.at_least(offset)) panic("assertion failed: window >= offset");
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
