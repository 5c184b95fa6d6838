// Operations of rolling by start index and by time: the start indices of
// fixed and time-span windows, the statistics over windows given by start
// indices, and an expression evaluated on every such window.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "zandor/lazy/expr_core/expr.hpp"

namespace vornix::window_select {

// The element count of the input, as a 0-dimensional Usize array.
Expr::Op element_count();
// On the window value: the start indices of a window of that many positions
// over `length` (an element_count node) positions.
Expr::Op fixed_starts(Expr length);
// On date-times (anything that casts to them): trailing windows of
// `duration`, or runs of duration-aligned buckets.
Expr::Op time_starts(TimeDelta duration, bool buckets);
// On date-times: for every position, the earlier ones a whole number of
// offsets back within the window, then itself.
Expr::Op offset_lists(TimeDelta window, TimeDelta offset);

enum class Stat : uint8_t { Sum, Mean, Var, Std, Min, Max };
// The statistic of the input over the windows [min(start, i), i].
Expr::Op select(Expr roll_start, Stat stat, bool stable);

// agg evaluated once per window under a context whose columns are the
// window's part of the input (named `name`) and of every `others` expression
// (under their names); the results gathered into one array.
Expr::Op apply_with_start(Expr agg, Expr roll_start, std::vector<Expr> others, std::string name);

// start_by of the time windows ("full" or absent: trailing; "ds",
// "durationstart", "duration_start": buckets); others are a StrError.
bool buckets_from_start_by(const std::optional<std::string>& start_by);
// A time-span rule read for a window: a positive duration (StrError otherwise).
TimeDelta window_span(const std::string& rule, const char* what);
// The same, of a fixed length (no months or years).
TimeDelta fixed_span(const std::string& rule, const char* what);

}  // namespace vornix::window_select
