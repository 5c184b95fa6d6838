// Lane transforms along an axis: the family list and its kernels.
//
// Each kernel takes an array of any element type and returns an owned array
// of its shape: row-major when the input is, column-major otherwise.  An
// input without elements gives an empty output whatever the axis; an axis out
// of range (every axis of a 0-d input) is a StrError.  Element types a
// transform does not handle stop with "not implemented: Not supported dtype
// in match_exprs".  `par` spreads the work over the worker pool and never
// changes a bit.
//
//   cumsum      running sum of the valid values (Kahan-compensated floats with
//               `stable`); a missing position stays missing; same element type
//   cumprod     running product, likewise
//   diff        x[i] - x[i - n] as F64 (n < 0 looks ahead); NaN without a
//               partner or where either value is missing; integer differences
//               are exact before they are rounded to F64 (no wrap-around)
//   pct_change  x[i] / x[i - n] - 1 as F64, likewise
//   shift       x[i - n], the fill value where there is none (see shift below)
#pragma once

#include <cstdint>
#include <optional>

#include "zandor/core/arrok.hpp"

namespace vornix {

struct TransformArgs {
  bool stable = false;
  int32_t n = 1;
  int32_t axis = 0;
  bool par = false;
};

// X(name, parameters): every transform with the parameter set of its method
// (StableAxisPar: stable, axis, par; AxisPar: axis, par; NAxisPar: n, axis, par).
#define VORNIX_TRANSFORMS(X) \
  X(cumsum, StableAxisPar)   \
  X(cumprod, AxisPar)        \
  X(diff, NAxisPar)          \
  X(pct_change, NAxisPar)

#define VORNIX_DECLARE_TRANSFORM(name, params) ArrOk transform_##name(const ArrOk& arr, const TransformArgs& args);
VORNIX_TRANSFORMS(VORNIX_DECLARE_TRANSFORM)
#undef VORNIX_DECLARE_TRANSFORM

// Every lane moved by n positions (towards the end for n > 0), the places
// left open holding `fill` converted to the element type (a 0-d array or the
// first element of a 1-d one), or without a fill the type's missing value (0
// for Usize; a Bool array needs a fill).  I32 and I64 arrays are shifted as F64.
ArrOk transform_shift(const ArrOk& arr, int32_t n, const ArrOk* fill, int32_t axis, bool par);

}  // namespace vornix
