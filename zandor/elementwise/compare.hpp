// Element-wise comparisons of two arrays into a Bool array, with numpy
// broadcasting.
//
// Numbers of different element types are compared in a type that holds
// both exactly: I32 with I64 as I64, F32 with F64 or I32 as F64, and the
// pairs no common type holds (64-bit integers against floats, Usize against
// signed integers) by an exact mixed comparison.  NaN is unordered (every
// comparison but != false); a nullable cell that is missing compares as NaN.
// Bool takes its partner's numeric type; text, date-times and time-deltas
// meet a number as their integer (or, against a float, float) reading.
// Otherwise only two String, two DateTime or two TimeDelta arrays compare
// (ordered), and two Bool arrays (== and != only); any other pair stops with
// "can not cmp this type of expression".  A missing date-time or time-delta
// orders before every present one and equals another missing one.
//
// The result has the common shape, is laid out as the operands lean (see
// result_order) and does not depend on `par`.
#pragma once

#include "zandor/core/arrok.hpp"

namespace vornix {

enum class Cmp : uint8_t { Lt, Le, Eq, Ne, Gt, Ge };

ArrOk compare(Cmp op, const ArrOk& left, const ArrOk& right, bool par = false);

}  // namespace vornix
