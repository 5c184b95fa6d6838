// Two-operand arithmetic (+ - * /) with numpy broadcasting, and negation.
//
// The operands are brought to one element type by a fixed ladder, the first
// matching row winning: F64, then F32, then I64 (also I32 with Usize, which
// I32 would cut to 32 bits), then I32, then Usize (true division turns the
// three integer rows into F64).  Other element types take
// part only as the partner of one of those and are converted to it.  A
// nullable number chooses the row as its plain type, or as F64 when an
// integer cell is missing (numeric_type), so the result holds both operands
// and a missing cell becomes NaN.  Integer
// arithmetic wraps; floats follow IEEE.  Addition also concatenates text
// (String or Str with String or Str, equal shapes only) and has date-time /
// time-delta rows, as subtraction has.  A pair no row accepts stops with
// "not yet implemented"; shapes that do not broadcast stop with the
// incompatible-shape panic.
//
// The left operand is taken by value: when it arrives as owned storage of
// the row's type, nobody else holds it and the result has its shape, the
// result is written into its buffer.  The right operand is only read.
// `par` splits the element loop over the worker pool; results do not depend
// on it.
#pragma once

#include "zandor/core/arrok.hpp"

namespace vornix {

ArrOk add(ArrOk left, const ArrOk& right, bool par = false);
ArrOk sub(ArrOk left, const ArrOk& right, bool par = false);
ArrOk mul(ArrOk left, const ArrOk& right, bool par = false);
ArrOk truediv(ArrOk left, const ArrOk& right, bool par = false);

// -x for F32, F64 (sign bit flipped, NaN included), I32 and I64 (wrapping:
// the smallest value stays itself); other types stop with "not implemented:
// Not supported dtype in match_exprs".  Owned, unshared storage is negated in
// place.
ArrOk neg(ArrOk arr);

}  // namespace vornix
