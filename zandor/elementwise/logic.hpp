// Logical and, or and not of Bool arrays (numpy broadcasting for and / or).
// Other element types stop with "not implemented: Not supported dtype in
// match_exprs": the operators cast to Bool first.  Elements are read as
// bytes, non-zero being true, and written as 0 or 1.  The left operand's
// buffer takes the result when it is ours alone and has the result's shape;
// otherwise the result is written in one pass into a new array.  Shapes
// that do not broadcast stop with the incompatible-shape panic.
#pragma once

#include "zandor/core/arrok.hpp"

namespace vornix {

ArrOk logical_and(ArrOk left, const ArrOk& right, bool par = false);
ArrOk logical_or(ArrOk left, const ArrOk& right, bool par = false);
ArrOk logical_not(ArrOk arr, bool par = false);

// Whether every byte of a Bool buffer is 0 or 1 (numpy's may hold others).
bool only_zero_or_one(const NdView<const uint8_t>& bytes);
// The same for the n adjacent bytes from p (the usual array: no view to make).
bool only_zero_or_one(const uint8_t* p, size_t n);

}  // namespace vornix
