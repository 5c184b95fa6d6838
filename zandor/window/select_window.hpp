// Rolling statistics over windows given by start indices, and the start
// indices of windows of a fixed count or of a time span.
//
// The window of position i runs from min(starts[i], i) through i.  Start
// indices that never decrease (what the start-index builders give) let every
// statistic slide: each position enters and leaves its windows once, so a
// series costs O(n) whatever the window lengths.  A start that moves back is
// still correct: the window is then built afresh from its own values.
#pragma once

#include <cstdint>

#include "zandor/core/arrok.hpp"

namespace vornix {

// ------------------------------------------------------------ start indices

// max(0, i + 1 - window) for i < n (a window of 0 gives i + 1: one-element windows).
NdArray<uint64_t> fixed_window_starts(uint64_t n, uint64_t window);

// Windows of a time span over date-times.  Trailing (buckets false): the
// positions within the half-open span (dt[i] - duration, dt[i]] of an
// ascending series.  Buckets: runs that start where a date-time reaches the
// end of the duration-aligned bucket of the previous run's first one.
// Missing date-times sort before every present one.
NdArray<uint64_t> time_window_starts(Lane<const OptDateTime> dt, const TimeDelta& duration, bool buckets);

// For every position j the earlier positions whose date-time lies a whole
// number of offsets before dt[j], no more than `window` before it, then j
// itself (a VecUsize array; an empty series gives an empty Usize array).
// Both spans must be fixed lengths (see check_fixed_span).
ArrOk time_offset_lists(Lane<const OptDateTime> dt, const TimeDelta& window, const TimeDelta& offset);

// A duration a time window can use: not negative and not zero (a StrError
// naming `what` and the rule otherwise).
void check_positive_span(const TimeDelta& d, const char* what, std::string_view rule);
// As above, and without months or years: a length that divides.
void check_fixed_span(const TimeDelta& d, const char* what, std::string_view rule);

// ------------------------------------------------------------ statistics

// Each takes a series of one of the ten numeric types (any stride, at most
// one axis) and the start indices, one per position; element types outside
// the ten stop with "not implemented: Not supported dtype in match_exprs", a
// series of two or more axes is a StrError.
//
// Sum keeps the input's element type (integer sums wrap); a window without a
// valid value gives NaN / None.  Mean is F64, from the exact sum for integer
// types.  Sums are compensated whatever `stable` says: a sliding sum that
// was not would carry the rounding of values long gone.
ArrOk select_sum(const ArrOk& arr, Lane<const uint64_t> starts, bool stable);
ArrOk select_mean(const ArrOk& arr, Lane<const uint64_t> starts, bool stable);
// Sample variance (divisor n - 1) as F64: NaN below two valid values or with
// an infinity in the window, exactly 0 for a window of equal values.
ArrOk select_var(const ArrOk& arr, Lane<const uint64_t> starts, bool stable);
ArrOk select_std(const ArrOk& arr, Lane<const uint64_t> starts, bool stable);
// The extreme valid value, in the input's element type; NaN / None for a
// window without a valid value.
ArrOk select_min(const ArrOk& arr, Lane<const uint64_t> starts);
ArrOk select_max(const ArrOk& arr, Lane<const uint64_t> starts);

}  // namespace vornix
