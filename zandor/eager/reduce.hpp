// Reductions along an axis: the family list and its kernels.
//
// Each kernel takes an array of any element type and returns an owned array
// of its shape without `axis` (a 0-d input is one lane of length 1).  Element
// types a reduction does not handle stop with "not implemented: Not supported
// dtype in match_exprs"; an axis out of range is a StrError.  `stable`
// selects compensated sums where a reduction has it; `par` spreads the work
// over the worker pool and never changes a value.
#pragma once

#include <cstdint>

#include "zandor/core/arrok.hpp"

namespace vornix {

struct ReduceArgs {
  bool stable = false;
  int32_t axis = 0;
  bool par = false;
};

// X(name, parameters): every reduction, with the parameter set of its method
// (StableAxisPar: stable, axis, par; AxisPar: axis, par).
#define VORNIX_REDUCTIONS(X)       \
  X(sum, StableAxisPar)            \
  X(mean, StableAxisPar)           \
  X(var, StableAxisPar)            \
  X(std, StableAxisPar)            \
  X(skew, StableAxisPar)           \
  X(kurt, StableAxisPar)           \
  X(prod, AxisPar)                 \
  X(max, AxisPar)                  \
  X(min, AxisPar)                  \
  X(count_nan, AxisPar)            \
  X(count_notnan, AxisPar)         \
  X(valid_first, AxisPar)          \
  X(valid_last, AxisPar)

#define VORNIX_DECLARE_REDUCTION(name, params) ArrOk reduce_##name(const ArrOk& arr, const ReduceArgs& args);
VORNIX_REDUCTIONS(VORNIX_DECLARE_REDUCTION)
#undef VORNIX_DECLARE_REDUCTION

}  // namespace vornix
