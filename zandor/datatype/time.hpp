// Date-time and time-delta element values.
//
// DateTime is a naive calendar date-time to the nanosecond (proleptic
// Gregorian, years -262144 to 262143), held as seconds since
// 1970-01-01T00:00:00 (floored) plus the nanosecond of the second.  A
// negative nanosecond field marks the missing value.  Day arithmetic is done
// in 64 bits: the calendar range is far wider than std::chrono::year.
#pragma once

#include <cstdint>
#include <limits>

namespace vornix {

struct OptDateTime {
  int64_t secs = 0;    // seconds since the epoch, floored
  int32_t nanos = -1;  // 0..999'999'999; negative: missing

  static constexpr OptDateTime none() { return {0, -1}; }
  static constexpr OptDateTime from_parts(int64_t secs, int32_t nanos) { return {secs, nanos}; }
  constexpr bool is_none() const { return nanos < 0; }
  constexpr bool has_value() const { return nanos >= 0; }
  friend constexpr bool operator==(const OptDateTime& a, const OptDateTime& b) {
    return a.is_none() ? b.is_none() : (!b.is_none() && a.secs == b.secs && a.nanos == b.nanos);
  }
  // Orders missing after every present value.
  friend constexpr bool operator<(const OptDateTime& a, const OptDateTime& b) {
    if (a.is_none()) return false;
    if (b.is_none()) return true;
    return a.secs < b.secs || (a.secs == b.secs && a.nanos < b.nanos);
  }
};

// A calendar-aware duration: whole months plus an exact duration.
struct TimeDelta {
  int32_t months = 0;
  int64_t secs = 0;   // floor of the exact duration in seconds
  int32_t nanos = 0;  // 0..999'999'999

  static constexpr int32_t kNatMonths = std::numeric_limits<int32_t>::min();
  static constexpr TimeDelta nat() { return {kNatMonths, 0, 0}; }
  constexpr bool is_nat() const { return months == kNatMonths; }
  friend constexpr bool operator==(const TimeDelta& a, const TimeDelta& b) {
    if (a.is_nat() || b.is_nat()) return a.is_nat() && b.is_nat();
    return a.months == b.months && a.secs == b.secs && a.nanos == b.nanos;
  }
};

}  // namespace vornix
