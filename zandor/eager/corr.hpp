// Covariance and correlation of two arrays along an axis.
//
// The operands (F32, F64, I32 or I64 on either side; other element types
// panic) are broadcast to a common shape; every pair of lanes along `axis`
// becomes one F64 value, and the output has the common shape without the
// axis.  A position where either value is NaN is left out of its lane pair.
// Fewer than two valid pairs, and for correlation a lane without spread, give
// NaN.
//
// Each lane is centred on its mean over the valid pairs before the sums of
// products are taken (two passes), so values far from zero keep their
// precision; `stable` adds compensated summation to both passes.  Every lane
// is summed in the order of its positions alone, so the memory layout and
// `par` never change a bit of the result.
#pragma once

#include <cstdint>

#include "zandor/core/arrok.hpp"

namespace vornix {

enum class CorrMethod : uint8_t { Pearson = 0, Spearman = 1 };

// Sample covariance (divisor: valid pairs - 1).
ArrOk cov_axis(const ArrOk& a, const ArrOk& b, bool stable, int32_t axis, bool par);
// Pearson's coefficient, or Spearman's: Pearson's of the average ranks of the
// valid pairs.
ArrOk corr_axis(const ArrOk& a, const ArrOk& b, CorrMethod method, bool stable, int32_t axis, bool par);

}  // namespace vornix
