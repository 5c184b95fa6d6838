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
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

namespace vornix {

struct TimeDelta;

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

  // Reads a rule such as "1d", "3mo", "1h30m" or "-2w": signed integers each
  // followed at once by a unit (ns us ms s m h d w mo y).  Malformed rules panic.
  static TimeDelta parse(std::string_view rule);
  // How many times `divisor` fits in `dividend` (truncated); panics on nat,
  // a zero exact divisor, or month and exact quotients that disagree.
  static int32_t div(const TimeDelta& dividend, const TimeDelta& divisor);
  // The exact part in nanoseconds, when it fits in 64 bits.
  std::optional<int64_t> exact_nanos() const;
  // left >= right: months decide first, then the exact part; nat on the left is never at least.
  bool at_least(const TimeDelta& right) const;
};

// Operations on single date-time values.  Every function is pure.
struct DateTime {
  // A present value from days since the epoch, second of the day and
  // nanosecond; missing when the date lies outside the calendar range.
  static OptDateTime from_days(int64_t days, int64_t sec_of_day, int32_t nanos);
  // Seconds since the epoch plus a nanosecond in 0..1e9-1; missing outside the range.
  static OptDateTime from_secs(int64_t secs, int32_t nanos);
  // Microseconds since the epoch; the smallest 64-bit count and counts outside
  // the calendar range give missing.
  static OptDateTime from_micros(int64_t micros);
  // Microseconds since the epoch, floored; missing gives the smallest 64-bit count.
  static int64_t to_micros(const OptDateTime& dt);
  // Reads text with the built-in pattern list; panics when none matches.
  static OptDateTime parse_str(std::string_view text);
  // The largest multiple of `delta` not after the value (see time.cpp).
  static OptDateTime truncate(const OptDateTime& dt, const TimeDelta& delta);
  static OptDateTime add_delta(const OptDateTime& dt, const TimeDelta& delta);
  static OptDateTime subtract_delta(const OptDateTime& dt, const TimeDelta& delta);
  // a - b as an exact duration; nat when either is missing.
  static TimeDelta diff(const OptDateTime& a, const OptDateTime& b);
  // Default display ("2024-01-02 03:04:05.500") or the given pattern; "NaT" for missing.
  static std::string strftime(const OptDateTime& dt, std::optional<std::string_view> fmt = std::nullopt);
  // One text read with one pattern; missing when it does not parse.
  static OptDateTime strptime(std::string_view text, std::string_view fmt);
};

inline int64_t datetime_to_micros(const OptDateTime& dt) { return DateTime::to_micros(dt); }

// The units in which numpy counts datetime64 values.
enum class CountUnit : uint8_t { Year, Month, Week, Day, Hour, Minute, Second, Milli, Micro, Nano, Pico, Femto, Atto };

// The instant `count` * `step` units after 1970-01-01T00:00:00 (step >= 1).
// Years and months are calendar units counted from 1970-01; the part below a
// nanosecond is floored.  The smallest 64-bit count (numpy's NaT) and
// instants outside the calendar range give missing: the arithmetic is exact
// for every count, so a count far out of range never wraps into a date.
OptDateTime datetime_from_count(int64_t count, CountUnit unit, int64_t step = 1);
// The same with the unit fixed: an array's conversion dispatches on its unit
// once (with_count_unit), and every division is then by a constant.
template <CountUnit U>
OptDateTime datetime_from_count_in(int64_t count, int64_t step);

// Calls f(std::integral_constant<CountUnit, unit>{}).
template <class F>
decltype(auto) with_count_unit(CountUnit unit, F&& f) {
  using U = CountUnit;
  switch (unit) {
    case U::Year: return f(std::integral_constant<U, U::Year>{});
    case U::Month: return f(std::integral_constant<U, U::Month>{});
    case U::Week: return f(std::integral_constant<U, U::Week>{});
    case U::Day: return f(std::integral_constant<U, U::Day>{});
    case U::Hour: return f(std::integral_constant<U, U::Hour>{});
    case U::Minute: return f(std::integral_constant<U, U::Minute>{});
    case U::Second: return f(std::integral_constant<U, U::Second>{});
    case U::Milli: return f(std::integral_constant<U, U::Milli>{});
    case U::Micro: return f(std::integral_constant<U, U::Micro>{});
    case U::Nano: return f(std::integral_constant<U, U::Nano>{});
    case U::Pico: return f(std::integral_constant<U, U::Pico>{});
    case U::Femto: return f(std::integral_constant<U, U::Femto>{});
    case U::Atto: break;
  }
  return f(std::integral_constant<U, U::Atto>{});
}

// Element arithmetic behind the + and - operators.
OptDateTime datetime_add_timedelta(const OptDateTime& d, const TimeDelta& t);
OptDateTime datetime_sub_timedelta(const OptDateTime& d, const TimeDelta& t);
TimeDelta datetime_diff(const OptDateTime& a, const OptDateTime& b);
TimeDelta timedelta_add(const TimeDelta& x, const TimeDelta& y);
TimeDelta timedelta_sub(const TimeDelta& x, const TimeDelta& y);

// The exact part of a time-delta in whole microseconds, truncated toward zero
// (the smallest 64-bit count when it does not fit); months must be zero and
// the time-delta present.
int64_t timedelta_to_micros(const TimeDelta& td);
// A duration of `micros` microseconds; the smallest 64-bit count gives nat.
TimeDelta timedelta_from_micros(int64_t micros);

inline constexpr const char* kTimeDeltaMonthsMsg = "not support cast TimeDelta to i64 when months is not zero";
inline constexpr const char* kTimeDeltaMissingMsg =
    "can not cast a missing TimeDelta to i64: it has no length (cast('f64') gives NaN for it)";

}  // namespace vornix
