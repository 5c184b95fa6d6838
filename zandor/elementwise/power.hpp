// Element-wise power of a base array to an exponent array, with numpy
// broadcasting.  The element types choose the arithmetic, a nullable operand
// taking part as the type that holds it (numeric_type: its plain type, or
// F64 with NaN when an integer cell is missing):
//   * a float exponent (F32, F64, OptF32, OptF64): both operands as F64 and
//     the engine's own pow (vec_math.hpp: within one unit in the last place,
//     special cases as C's pow; exponents 2, 0.5, -1 and 1 correctly
//     rounded); the result is F64 whatever the float types (an F32 base
//     too: a Python float exponent is not rounded to F32 first);
//   * an integer base (I32, I64, Usize) with any other exponent: the exact
//     power in the base's type by squaring, wrapping on overflow; the
//     exponent is read whole (Usize as unsigned, the rest as I64).  A
//     negative exponent gives the exact power truncated toward zero: 1 for
//     a base of 1, +-1 for -1, 0 otherwise; zero to a negative power is the
//     ValueError "zero cannot be raised to a negative integer power";
//   * a float base (F32, F64) with any other exponent, read whole: powers
//     by squaring carried in twice the base's precision (double-double with
//     exact FMA products for F64, double for F32) and rounded once, so
//     within a unit in the last place and nearly always correctly rounded;
//     x^-n is the reciprocal of that wider power, not 1 / x^n rounded.
//     Where the squarings' error or range would not do (F64 exponents from
//     2^32, F32 from 2^26, F64 results near the ends of the range) the
//     engine's float power in double (the exponent split in two from 2^53).
//     Exponents 0, 1, 2 and -1 are one exact operation.  Result of the
//     base's type.
// Other bases with a non-float exponent stop with "not implemented: Not
// supported dtype in match_exprs"; shapes that do not broadcast stop with
// the failed-result panic.  `par` splits the map over the pool.
#pragma once

#include "zandor/core/arrok.hpp"

namespace vornix {

inline constexpr const char* kZeroNegativePower = "zero cannot be raised to a negative integer power";

ArrOk power(const ArrOk& base, const ArrOk& exponent, bool par = false);

// About how many elements of a light pass one element of the power of a
// float exponent costs (a whole-number one is mostly taken by squaring, at
// about one): its walk shares the pool from that many times fewer elements.
inline constexpr size_t kFloatPowerCost = 32;

}  // namespace vornix
