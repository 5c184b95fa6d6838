// A vectorised rolling sum / mean of one contiguous F64 lane, where the
// processor has AVX2.  The running sum moves four positions per step: the
// four (entering - leaving) differences are summed as a prefix in a vector
// and added to the sum of the position before, so the dependency chain is
// one addition per four positions.  Only the order of additions differs
// from the one-position walk; infinities, emptied windows and the first w
// positions go through that walk.
#pragma once

#include <cstddef>

namespace vornix::rolling {

// False when the fast path is not available here (the caller walks the lane).
bool sum_mean_f64_fast(const double* in, double* out, size_t n, size_t window, size_t min_periods, bool mean);

}  // namespace vornix::rolling
