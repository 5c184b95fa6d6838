// Operations that change the element type, and the date-time text operations.
#pragma once

#include <optional>
#include <string>

#include "zandor/elementwise/cast.hpp"
#include "zandor/lazy/expr_core/expr.hpp"

namespace vornix::ops {

// Converts to `target`; an input that already has it passes through untouched.
Expr::Op cast(DataType target);
// Numbers (and date-times) read as counts of `unit` since the epoch.
Expr::Op cast_datetime_unit(TimeUnit unit);
// Date-times to text: with a strftime-style pattern, or the default form; missing gives "NaT".
Expr::Op strftime(std::optional<std::string> fmt);
// Text to date-times with one pattern; text that does not match gives a missing date-time.
Expr::Op strptime(std::string fmt);
// Date-times (or time-deltas) moved by a time-delta: calendar months first, then the exact part.
Expr::Op offset_by(TimeDelta delta);

// Evaluates `e` now and replaces its base by the array converted to Python
// objects (the "object" cast).  `e` must be a node nobody else holds.
void cast_object_now(Expr& e);

}  // namespace vornix::ops
