// Proleptic Gregorian calendar arithmetic on 64-bit day counts
// (days since 1970-01-01), valid far beyond std::chrono::year's range.
#pragma once

#include <cstdint>

namespace vornix::civil {

struct Ymd {
  int64_t year;
  unsigned month;  // 1..12
  unsigned day;    // 1..31
};

// Floor division and the remainder with the divisor's sign (b != 0).  Neither
// forms a product: near the 64-bit bounds floor(a / b) * b can leave the range
// even though both results fit.  The one quotient without a 64-bit value,
// floor(INT64_MIN / -1) = 2^63, wraps to INT64_MIN.
inline constexpr int64_t floor_div(int64_t a, int64_t b) {
  if (b == -1) return static_cast<int64_t>(0 - static_cast<uint64_t>(a));
  int64_t q = a / b;
  return (a % b != 0 && ((a < 0) != (b < 0))) ? q - 1 : q;
}
inline constexpr int64_t floor_mod(int64_t a, int64_t b) {
  if (b == -1) return 0;
  int64_t r = a % b;
  return (r != 0 && ((r < 0) != (b < 0))) ? r + b : r;
}

inline constexpr int64_t days_from_civil(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const int64_t era = floor_div(y, 400);
  const int64_t yoe = y - era * 400;                                       // [0, 399]
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;      // [0, 365]
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;               // [0, 146096]
  return era * 146097 + doe - 719468;
}

inline constexpr Ymd civil_from_days(int64_t z) {
  z += 719468;
  const int64_t era = floor_div(z, 146097);
  const int64_t doe = z - era * 146097;                                    // [0, 146096]
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;  // [0, 399]
  const int64_t y = yoe + era * 400;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);             // [0, 365]
  const int64_t mp = (5 * doy + 2) / 153;                                  // [0, 11]
  const unsigned d = static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1);  // [1, 31]
  const unsigned m = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);     // [1, 12]
  return {y + (m <= 2), m, d};
}

inline constexpr bool is_leap(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

inline constexpr unsigned days_in_month(int64_t y, unsigned m) {
  constexpr unsigned table[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && is_leap(y) ? 29 : table[m - 1];
}

// The calendar range of date-time elements.
inline constexpr int64_t kMinYear = -262144;
inline constexpr int64_t kMaxYear = 262143;
inline constexpr int64_t kMinDay = days_from_civil(kMinYear, 1, 1);
inline constexpr int64_t kMaxDay = days_from_civil(kMaxYear, 12, 31);

}  // namespace vornix::civil
