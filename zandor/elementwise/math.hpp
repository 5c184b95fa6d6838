// Element-wise mathematics: functions of one double, rounding, predicates,
// absolute value and sign, and the distribution functions.
//
// The functions take the ten numeric element types and give F64 arrays (the
// predicates Bool arrays) of the input's shape; each element is read as a
// double first (map.hpp), so a missing value of any nullable type is NaN:
// the functions give NaN for it, `is_nan` true and `not_nan`, `is_finite`
// and `is_inf` false.  Other element types stop with "not implemented: Not
// supported dtype in match_exprs".
#pragma once

#include <cstdint>
#include <optional>

#include "zandor/core/arrok.hpp"

namespace vornix {

// X(method, enumerator, documentation): the functions of one double.
#define VORNIX_MATH_FNS(X)                                                                                    \
  X(sqrt, Sqrt, "Returns the square root of a number.\n\nReturns NaN if self is a negative number other than -0.0.") \
  X(cbrt, Cbrt, "Returns the cube root of each element.")                                                     \
  X(ln, Ln, "Returns the natural logarithm of each element.")                                                 \
  X(ln_1p, Ln1p,                                                                                              \
    "Returns ln(1+n) (natural logarithm) more accurately than if the operations were performed separately.") \
  X(log2, Log2, "Returns the base 2 logarithm of each element.")                                              \
  X(log10, Log10, "Returns the base 10 logarithm of each element.")                                           \
  X(exp, Exp, "Returns e^(self) of each element, (the exponential function).")                               \
  X(exp2, Exp2, "Returns 2^(self) of each element.")                                                          \
  X(exp_m1, ExpM1, "Returns e^(self) - 1 in a way that is accurate even if the number is close to zero.")    \
  X(acos, Acos,                                                                                               \
    "Computes the arccosine of each element. Return value is in radians in the range 0,\npi or NaN if the "   \
    "number is outside the range -1, 1.")                                                                     \
  X(asin, Asin,                                                                                               \
    "Computes the arcsine of each element. Return value is in radians in the range -pi/2,\npi/2 or NaN if "   \
    "the number is outside the range -1, 1.")                                                                 \
  X(atan, Atan, "Computes the arctangent of each element. Return value is in radians in the range -pi/2, pi/2;") \
  X(sin, Sin, "Computes the sine of each element (in radians).")                                              \
  X(cos, Cos, "Computes the cosine of each element (in radians).")                                            \
  X(tan, Tan, "Computes the tangent of each element (in radians).")                                           \
  X(ceil, Ceil, "Returns the smallest integer greater than or equal to `self`.")                              \
  X(floor, Floor, "Returns the largest integer less than or equal to `self`.")                                \
  X(fract, Fract, "Returns the fractional part of each element.")                                             \
  X(trunc, Trunc,                                                                                             \
    "Returns the integer part of each element. This means that non-integer numbers are always truncated "     \
    "towards zero.")

enum class MathFn : uint8_t {
#define VORNIX_ENUM(name, e, doc) e,
  VORNIX_MATH_FNS(VORNIX_ENUM)
#undef VORNIX_ENUM
};

// f of every element, as F64 (an F64 array nobody else holds is written over: see map_numeric_f64).
ArrOk math_map(ArrOk arr, MathFn f);

// ln(x) / ln(base), ln(base) taken once.
ArrOk log_base(ArrOk arr, double base);

// Rounds to `precision` decimal places, halves away from zero, on the F64
// form of any element type that converts to F64 (Object and VecUsize do not).
// For 0 to 22 places the element rule is exact: y = x * 10^p, rounded half
// away from zero, divided by 10^p; a value whose product overflows comes back
// unchanged, and from 10 places on so does one whose product has no
// fractional part left (|y| >= 2^52; below 10 places the quotient rounds it
// to the place, as numpy's rule does).  More places, and negative ones (tens,
// hundreds, ...), round within half a unit of the place.
ArrOk round_places(ArrOk arr, int32_t precision);

// X(method, enumerator, documentation): the predicates.
#define VORNIX_PREDICATES(X)                                                                      \
  X(is_finite, IsFinite, "Returns true if this number is neither infinite nor NaN")               \
  X(is_inf, IsInf, "Returns true if this value is positive infinity or negative infinity, and false otherwise.") \
  X(is_nan, IsNan, "")                                                                            \
  X(not_nan, NotNan, "")

enum class Predicate : uint8_t {
#define VORNIX_ENUM(name, e, doc) e,
  VORNIX_PREDICATES(VORNIX_ENUM)
#undef VORNIX_ENUM
};

ArrOk predicate_map(const ArrOk& arr, Predicate p);

// |x| and the sign of x in the element's own type (F32, F64, I32, I64).
// Floats: abs clears the sign bit; sign gives 1.0 with the sign of x (so
// +-0.0 give +-1.0) and the default NaN for a NaN.  Integers: abs wraps (the
// smallest value stays itself); sign is -1, 0 or 1.
ArrOk abs_map(const ArrOk& arr);
ArrOk sign_map(const ArrOk& arr);

// Cumulative distribution functions of every element, as F64, for every
// element type that converts to F64.  Parameters outside the domain raise
// ValueError (a NaN mean, a standard deviation that is not positive, ...);
// NaN elements give NaN.
ArrOk norm_cdf(ArrOk arr, std::optional<double> mean, std::optional<double> std);
// Student's t with `df` degrees of freedom (+inf: the normal), location and scale.
ArrOk t_cdf(ArrOk arr, double df, std::optional<double> loc, std::optional<double> scale);
// F with (df1, df2) degrees of freedom; both finite and positive.
ArrOk f_cdf(ArrOk arr, double df1, double df2);

}  // namespace vornix
