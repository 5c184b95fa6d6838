/*
 * Parses duration rules, does arithmetic on durations and date-times, and converts both to and
 * from integer counts. Values keep floored seconds plus a nanosecond field of 0 to 999'999'999, so
 * each addition, subtraction or negation ends by carrying or borrowing a second to restore that
 * form. Calendar steps go through shift_months and exact steps through shift_exact, and a delta
 * with both parts applies its months first. Counts in any unit pass through
 * datetime_from_count_in, which works in 128 bits and checks the calendar range before narrowing.
 * Missing operands mostly pass through as missing, while results outside the range either throw
 * StrError or become missing, depending on the function.
 */
#include "time.hpp"

#include "zandor/base/error.hpp"
#include "zandor/base/int_parse.hpp"
#include "civil.hpp"

namespace vornix {

namespace {

constexpr int64_t kNanosPerSec = 1'000'000'000;
// Both bounds are inclusive: the first second of the first day and, through the added 86399, the
// last second of the last day.
constexpr int64_t kMinSecs = civil::kMinDay * 86400;
constexpr int64_t kMaxSecs = civil::kMaxDay * 86400 + 86399;
// Largest magnitude of a seconds total in a rule: i64::MAX / 1000.
constexpr int64_t kMaxRuleSecs = std::numeric_limits<int64_t>::max() / 1000;

// Also reported when the nanosecond total of a rule overflows, since ns, us and ms are part of the
// same exact duration.
constexpr const char* kSecsOutOfBounds = "TimeDelta::seconds out of bounds";
constexpr const char* kMonthsOutOfBounds = "months out of bounds in the duration string";
constexpr const char* kRuleUnits = "ns, us, ms, s, m, h, d, w, mo, y";

// A rule that does not parse: the reason, the part of the rule at fault and
// what a rule looks like.
[[noreturn]] void bad_rule(std::string_view rule, std::string reason, std::string_view part) {
  std::string msg = std::move(reason);
  if (!part.empty()) msg += ": " + escaped_quoted(part);
  msg += " in the duration " + escaped_quoted(rule) + "; a duration is numbers each followed by a unit: " + kRuleUnits +
         " (e.g. '1d12h')";
  throw StrError(std::move(msg));
}

// The builtin returns true on overflow. bad_rule never returns, so r holds the exact product
// whenever the return is reached.
int64_t checked_mul(int64_t a, int64_t b, const char* msg, std::string_view rule) {
  int64_t r;
  if (__builtin_mul_overflow(a, b, &r)) bad_rule(rule, msg, {});
  return r;
}
int64_t checked_add(int64_t a, int64_t b, const char* msg, std::string_view rule) {
  int64_t r;
  if (__builtin_add_overflow(a, b, &r)) bad_rule(rule, msg, {});
  return r;
}

// The character (a whole UTF-8 sequence, not its first byte) at byte i.
std::string_view char_at(std::string_view s, size_t i) {
  // Plain char may be signed, in which case bytes from 0x80 up would compare as negative numbers
  // without this cast.
  const auto lead = static_cast<unsigned char>(s[i]);
  // A stray continuation byte (0x80 to 0xBF) counts as one byte. The loop below also stops early
  // at the end of the text or at a byte that does not continue the sequence, so a cut-off
  // character never reads past s.
  size_t len = lead < 0xC0 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
  size_t n = 1;
  while (n < len && i + n < s.size() && (static_cast<unsigned char>(s[i + n]) & 0xC0) == 0x80) ++n;
  return s.substr(i, n);
}

// -(secs + nanos/1e9) in the normalised form; nullopt on overflow.
std::optional<std::pair<int64_t, int32_t>> negate_exact(int64_t secs, int32_t nanos) {
  int64_t s;
  // Overflows only for the smallest 64-bit value, which has no positive counterpart.
  if (__builtin_sub_overflow(int64_t{0}, secs, &s)) return std::nullopt;
  if (nanos == 0) return std::make_pair(s, int32_t{0});
  // A non-zero fraction borrows one second so that nanos stays positive: 1.25 s is (1,
  // 250'000'000) and its negation is (-2, 750'000'000), that is -2 + 0.75.
  if (__builtin_sub_overflow(s, int64_t{1}, &s)) return std::nullopt;
  return std::make_pair(s, static_cast<int32_t>(kNanosPerSec - nanos));
}

// Moves a value by whole calendar months, clamping the day; fails (StrError) outside the range.
OptDateTime shift_months(const OptDateTime& dt, int64_t months) {
  if (months == 0) return dt;
  // Floored division keeps the second of the day in 0..86399 before the epoch too: secs = -1 gives
  // day -1 and second 86399.
  int64_t days = civil::floor_div(dt.secs, 86400);
  int64_t sod = civil::floor_mod(dt.secs, 86400);
  civil::Ymd ymd = civil::civil_from_days(days);
  // Months are counted from January of year 0, so year borrow and carry fall out of one division.
  // January 2024 plus 1 is 2024 * 12 + 0 + 1 = 24289, which splits back into year 2024 and month
  // 2.
  int64_t idx = ymd.year * 12 + static_cast<int64_t>(ymd.month - 1) + months;
  int64_t year = civil::floor_div(idx, 12);
  unsigned month = static_cast<unsigned>(civil::floor_mod(idx, 12)) + 1;
  if (year < civil::kMinYear || year > civil::kMaxYear)
    throw StrError("date out of range: moving by " + std::to_string(months) + " months");
  // The target month may be shorter: 31 January 2024 plus one month becomes 29 February. The clamp
  // loses the original day, so moving back gives 29 January.
  unsigned day = std::min(ymd.day, civil::days_in_month(year, month));
  return OptDateTime::from_parts(civil::days_from_civil(year, month, day) * 86400 + sod, dt.nanos);
}

// Adds an exact duration; fails (StrError) outside the range.
OptDateTime shift_exact(const OptDateTime& dt, int64_t secs, int32_t nanos, const char* overflow_msg) {
  int64_t s;
  if (__builtin_add_overflow(dt.secs, secs, &s)) throw StrError(overflow_msg);
  // Both fields are below 1e9, so the sum is below 2e9 and a single carry is enough.
  int64_t ns = static_cast<int64_t>(dt.nanos) + nanos;
  if (ns >= kNanosPerSec) {
    ns -= kNanosPerSec;
    if (__builtin_add_overflow(s, int64_t{1}, &s)) throw StrError(overflow_msg);
  }
  // The overflow checks only protect the 64-bit sum. The calendar range is far narrower and needs
  // its own test.
  if (s < kMinSecs || s > kMaxSecs) throw StrError(overflow_msg);
  return OptDateTime::from_parts(s, static_cast<int32_t>(ns));
}

}  // namespace

// ---------------------------------------------------------------- TimeDelta

TimeDelta TimeDelta::parse(std::string_view rule) {
  // Totals are 64-bit and checked: a rule either parses exactly or fails
  // (StrError) naming the part at fault.
  int64_t months = 0, secs = 0, nanos = 0;
  // Each round of the loop consumes one number and one unit and adds to a total, so units may
  // repeat and come in any order: "1h30m" gives secs = 3600 + 1800 = 5400. An empty rule skips the
  // loop and yields the zero duration.
  size_t i = 0;
  const size_t n = rule.size();
  while (i < n) {
    // number: an optional sign and one or more digits
    const size_t start = i;
    // A sign belongs to its own number only: "-1d12h" is -86400 + 43200 = -43200 seconds, not
    // minus one and a half days.
    if (rule[i] == '+' || rule[i] == '-') ++i;
    while (i < n && is_ascii_digit(rule[i])) ++i;
    std::string_view number = rule.substr(start, i - start);
    // A unit right at the start is an empty number; a stray character where
    // the number should start is a bad digit.
    if (number.empty() && !is_ascii_letter(rule[start])) number = char_at(rule, start);
    const IntParse<int64_t> parsed = parse_int<int64_t>(number);
    if (!parsed.ok) {
      // the number as written, or what stands where it should start
      size_t end = i;
      while (end < n && !is_ascii_digit(rule[end]) && rule[end] != '+' && rule[end] != '-') ++end;
      // The quoted part runs up to the next digit or sign, so the message shows the whole stretch
      // that stands in the number's place.
      bad_rule(rule, std::string(int_error_text(parsed.kind)) + " where a number should be",
               rule.substr(start, std::max(end, i) - start));
    }
    const int64_t value = parsed.value;
    // unit: a run of ASCII letters right after the number
    size_t unit_start = i;
    while (i < n && is_ascii_letter(rule[i])) ++i;
    // A number must touch its unit: "15" fails here at the end of the rule, and "1 d" fails
    // because a space was found.
    if (i == unit_start)
      bad_rule(rule,
               "expected a unit in the duration string after " + escaped_quoted(number) +
                   (i < n ? ", found " + escaped_quoted(char_at(rule, i)) : std::string()),
               {});
    std::string_view unit = rule.substr(unit_start, i - unit_start);
    // The whole run of letters is compared, case included, so "mo" is never taken for "m" followed
    // by something else, and "H" is not supported.
    if (unit == "ns")
      nanos = checked_add(nanos, value, kSecsOutOfBounds, rule);
    else if (unit == "us")
      nanos = checked_add(nanos, checked_mul(value, 1'000, kSecsOutOfBounds, rule), kSecsOutOfBounds, rule);
    else if (unit == "ms")
      nanos = checked_add(nanos, checked_mul(value, 1'000'000, kSecsOutOfBounds, rule), kSecsOutOfBounds, rule);
    else if (unit == "s")
      secs = checked_add(secs, value, kSecsOutOfBounds, rule);
    else if (unit == "m")
      secs = checked_add(secs, checked_mul(value, 60, kSecsOutOfBounds, rule), kSecsOutOfBounds, rule);
    else if (unit == "h")
      secs = checked_add(secs, checked_mul(value, 3600, kSecsOutOfBounds, rule), kSecsOutOfBounds, rule);
    else if (unit == "d")
      secs = checked_add(secs, checked_mul(value, 86400, kSecsOutOfBounds, rule), kSecsOutOfBounds, rule);
    else if (unit == "w")
      secs = checked_add(secs, checked_mul(value, 604800, kSecsOutOfBounds, rule), kSecsOutOfBounds, rule);
    else if (unit == "mo")
      months = checked_add(months, value, kMonthsOutOfBounds, rule);
    else if (unit == "y")
      months = checked_add(months, checked_mul(value, 12, kMonthsOutOfBounds, rule), kMonthsOutOfBounds, rule);
    else
      bad_rule(rule, "unit: '" + escaped(unit) + "' not supported", {});
  }
  // The month total must be a 32-bit count other than the nat marker.
  if (months <= std::numeric_limits<int32_t>::min() || months > std::numeric_limits<int32_t>::max())
    bad_rule(rule, kMonthsOutOfBounds, {});
  // Bounding secs first leaves ample room for the carry from nanos, which is under 1e10 seconds
  // either way, so the next addition cannot overflow. The total is then checked again because the
  // carry may push it over the limit.
  if (secs < -kMaxRuleSecs || secs > kMaxRuleSecs) bad_rule(rule, kSecsOutOfBounds, {});
  // Floored division moves whole seconds out of nanos and leaves a non-negative rest: "-1ms" has
  // nanos = -1'000'000, giving -1 second and 999'000'000 nanoseconds.
  int64_t total_secs = secs + civil::floor_div(nanos, kNanosPerSec);
  if (total_secs < -kMaxRuleSecs || total_secs > kMaxRuleSecs) bad_rule(rule, kSecsOutOfBounds, {});
  return TimeDelta{static_cast<int32_t>(months), total_secs, static_cast<int32_t>(civil::floor_mod(nanos, kNanosPerSec))};
}

// Gives nullopt when the product or the sum leaves 64 bits, which happens at roughly 292 years.
// The months field is ignored, so callers must deal with it themselves.
std::optional<int64_t> TimeDelta::exact_nanos() const {
  int64_t r;
  if (__builtin_mul_overflow(secs, kNanosPerSec, &r) || __builtin_add_overflow(r, int64_t{nanos}, &r)) return std::nullopt;
  return r;
}

// Divides the exact parts and, when both sides have months, requires the month quotient to agree:
// 12 months 12 days by 1 month 1 day gives 12 both ways. A divisor made of months alone has a zero
// exact part and throws.
int32_t TimeDelta::div(const TimeDelta& a, const TimeDelta& b) {
  if (a.is_nat() || b.is_nat()) throw StrError("not support div TimeDelta when one of them is nat");
  auto an = a.exact_nanos();
  auto bn = b.exact_nanos();
  if (!an || !bn) throw StrError("TimeDelta exact part too long for nanoseconds");
  if (*bn == 0) throw StrError("attempt to divide by zero");
  // This quotient would be 2^63, which does not fit; the division is undefined behaviour in C++
  // and traps on some processors.
  if (*an == std::numeric_limits<int64_t>::min() && *bn == -1) throw StrError("attempt to divide with overflow");
  // Truncates toward zero: 36h by 1d gives 1, and -36h by 1d gives -1.
  int64_t q = *an / *bn;
  // A count outside 32 bits has no sound 32-bit result.
  if (q < std::numeric_limits<int32_t>::min() || q > std::numeric_limits<int32_t>::max())
    throw StrError("TimeDelta division result out of the 32-bit range");
  if (a.months == 0 || b.months == 0) return static_cast<int32_t>(q);
  int64_t m = static_cast<int64_t>(a.months) / b.months;
  if (m != q) throw StrError("not support div TimeDelta when month div and time div is not equal");
  return static_cast<int32_t>(m);
}

// Months outrank the exact part whatever its length, so one month is at least 40 days here. A nat
// on the right has the smallest possible months, so every present left side compares as at least
// it.
bool TimeDelta::at_least(const TimeDelta& r) const {
  if (is_nat()) return false;
  if (months != r.months) return months > r.months;
  if (secs != r.secs) return secs > r.secs;
  return nanos >= r.nanos;
}

int64_t timedelta_to_micros(const TimeDelta& td) {
  if (td.is_nat()) throw StrError(kTimeDeltaMissingMsg);
  if (td.months != 0) throw StrError(kTimeDeltaMonthsMsg);
  int64_t s = td.secs, n = td.nanos;
  // Turns the floored form into one where both fields share a sign, so that the division by 1000
  // truncates toward zero. For -500 ns, (-1, 999'999'500) becomes (0, -500) and the result is 0
  // rather than -1.
  if (s < 0 && n > 0) {
    s += 1;
    n -= kNanosPerSec;
  }
  int64_t r;
  if (__builtin_mul_overflow(s, int64_t{1'000'000}, &r) || __builtin_add_overflow(r, n / 1000, &r))
    return std::numeric_limits<int64_t>::min();
  return r;
}

TimeDelta timedelta_from_micros(int64_t micros) {
  // The smallest count is reserved as the missing marker and must be caught before it is read as a
  // length.
  if (micros == std::numeric_limits<int64_t>::min()) return TimeDelta::nat();
  // Floors so that nanos stays non-negative: -1 microsecond becomes secs = -1 and nanos =
  // 999'999'000.
  return TimeDelta{0, civil::floor_div(micros, 1'000'000), static_cast<int32_t>(civil::floor_mod(micros, 1'000'000) * 1000)};
}

TimeDelta timedelta_add(const TimeDelta& x, const TimeDelta& y) {
  if (x.is_nat() || y.is_nat()) return TimeDelta::nat();
  // Two's-complement wrap, computed in unsigned arithmetic.
  int32_t months = static_cast<int32_t>(static_cast<uint32_t>(x.months) + static_cast<uint32_t>(y.months));
  // Two fields below 1e9 add up to less than 2e9, which still fits in 32 bits.
  int32_t ns = x.nanos + y.nanos;
  // Unsigned, so the carry joins the wrapping sum below without any signed overflow, which would
  // be undefined.
  uint64_t carry = 0;
  if (ns >= kNanosPerSec) {
    ns -= static_cast<int32_t>(kNanosPerSec);
    carry = 1;
  }
  int64_t secs = static_cast<int64_t>(static_cast<uint64_t>(x.secs) + static_cast<uint64_t>(y.secs) + carry);
  return TimeDelta{months, secs, ns};
}

TimeDelta timedelta_sub(const TimeDelta& x, const TimeDelta& y) {
  if (x.is_nat() || y.is_nat()) return TimeDelta::nat();
  int32_t months = static_cast<int32_t>(static_cast<uint32_t>(x.months) - static_cast<uint32_t>(y.months));
  int32_t ns = x.nanos - y.nanos;
  uint64_t borrow = 0;
  // The difference is above -1e9, so one borrowed second is enough: 1 s minus 0.5 s gives ns =
  // -500'000'000, then 500'000'000 with secs = 1 - 0 - 1 = 0.
  if (ns < 0) {
    ns += static_cast<int32_t>(kNanosPerSec);
    borrow = 1;
  }
  int64_t secs = static_cast<int64_t>(static_cast<uint64_t>(x.secs) - static_cast<uint64_t>(y.secs) - borrow);
  return TimeDelta{months, secs, ns};
}

// ----------------------------------------------------------------- DateTime

OptDateTime DateTime::from_days(int64_t days, int64_t sec_of_day, int32_t nanos) {
  // Testing the day before multiplying keeps the product within 64 bits. Neither sec_of_day nor
  // nanos is checked, so the caller must pass them in range; a negative nanos would read as
  // missing.
  if (days < civil::kMinDay || days > civil::kMaxDay) return OptDateTime::none();
  return OptDateTime::from_parts(days * 86400 + sec_of_day, nanos);
}

OptDateTime DateTime::from_secs(int64_t secs, int32_t nanos) {
  if (secs < kMinSecs || secs > kMaxSecs) return OptDateTime::none();
  return OptDateTime::from_parts(secs, nanos);
}

OptDateTime DateTime::from_micros(int64_t micros) { return datetime_from_count(micros, CountUnit::Micro); }

namespace {
// Floor division in 128 bits, for counts scaled beyond 64 bits (b > 0).
__int128 floor_div128(__int128 a, __int128 b) {
  // Division truncates toward zero, so a negative quotient with a remainder is lowered by one: -1
  // by 12 gives 0, then -1.
  __int128 q = a / b;
  return (a % b != 0 && a < 0) ? q - 1 : q;
}
}  // namespace

template <CountUnit U>
OptDateTime datetime_from_count_in(int64_t count, int64_t step) {
  // Must come before the multiplication: once scaled by step, the marker would look like an
  // ordinary count.
  if (count == std::numeric_limits<int64_t>::min()) return OptDateTime::none();
  // |count * step| < 2^126, and every scaling below stays within 128 bits.
  const __int128 n = static_cast<__int128>(count) * step;
  auto from_days128 = [](__int128 days) {
    // Compared while still 128 bits wide. Narrowing first could wrap a distant day into a
    // plausible date.
    if (days < civil::kMinDay || days > civil::kMaxDay) return OptDateTime::none();
    return DateTime::from_days(static_cast<int64_t>(days), 0, 0);
  };
  auto from_secs128 = [](__int128 secs, int32_t nanos) {
    if (secs < kMinSecs || secs > kMaxSecs) return OptDateTime::none();
    return DateTime::from_secs(static_cast<int64_t>(secs), nanos);
  };
  // Counts of 1/per_sec seconds; per_sec is a constant, so the divisions become products.
  auto from_fraction = [&](auto per_sec_c) {
    // A lambda parameter is not a constant expression, so the scale travels in the argument's type
    // and is read back from there.
    constexpr __int128 per_sec = decltype(per_sec_c)::value;
    // The common case in 64 bits: a count that fits, of a unit no finer than a nanosecond.
    if constexpr (per_sec <= kNanosPerSec) {
      if (n >= std::numeric_limits<int64_t>::min() && n <= std::numeric_limits<int64_t>::max()) {
        constexpr auto p64 = static_cast<int64_t>(per_sec);
        const auto n64 = static_cast<int64_t>(n);
        const int64_t frac = civil::floor_mod(n64, p64);
        // Flooring keeps the fraction non-negative before it is scaled to nanoseconds: a count of
        // -1 microsecond gives second -1 and 999'999 * 1000 = 999'999'000 ns.
        return from_secs128(civil::floor_div(n64, p64), static_cast<int32_t>(frac * (kNanosPerSec / p64)));
      }
    }
    // Reached for units finer than a nanosecond and for products that do not fit in 64 bits.
    const __int128 secs = floor_div128(n, per_sec);
    const __int128 frac = n - secs * per_sec;  // 0 <= frac < per_sec
    // The scales are powers of ten, so either ratio is exact. A remainder of 1500 picoseconds
    // gives 1500 / 1000 = 1 ns, with the rest dropped.
    const __int128 nanos = per_sec >= kNanosPerSec ? frac / (per_sec / kNanosPerSec) : frac * (kNanosPerSec / per_sec);
    return from_secs128(secs, static_cast<int32_t>(nanos));
  };
  if constexpr (U == CountUnit::Year || U == CountUnit::Month) {
    const __int128 months = U == CountUnit::Year ? n * 12 : n;
    // Floors so that counts before 1970 land in the right year: month -1 gives year 1969, and the
    // next lines give -1 + 12 = 11, plus 1, December.
    const __int128 year = 1970 + floor_div128(months, 12);
    if (year < civil::kMinYear || year > civil::kMaxYear) return OptDateTime::none();
    const auto month = static_cast<unsigned>(months - floor_div128(months, 12) * 12) + 1;
    return from_days128(civil::days_from_civil(static_cast<int64_t>(year), month, 1));
  } else if constexpr (U == CountUnit::Week) {
    // Weeks are plain runs of seven days from 1970-01-01, a Thursday, so each count falls on a
    // Thursday.
    return from_days128(n * 7);
  } else if constexpr (U == CountUnit::Day) {
    return from_days128(n);
  } else if constexpr (U == CountUnit::Hour) {
    return from_secs128(n * 3600, 0);
  } else if constexpr (U == CountUnit::Minute) {
    return from_secs128(n * 60, 0);
  } else if constexpr (U == CountUnit::Second) {
    return from_secs128(n, 0);
  } else if constexpr (U == CountUnit::Milli) {
    return from_fraction(std::integral_constant<__int128, 1'000>{});
  } else if constexpr (U == CountUnit::Micro) {
    return from_fraction(std::integral_constant<__int128, 1'000'000>{});
  } else if constexpr (U == CountUnit::Nano) {
    return from_fraction(std::integral_constant<__int128, kNanosPerSec>{});
  } else if constexpr (U == CountUnit::Pico) {
    return from_fraction(std::integral_constant<__int128, __int128{kNanosPerSec} * 1'000>{});
  } else if constexpr (U == CountUnit::Femto) {
    return from_fraction(std::integral_constant<__int128, __int128{kNanosPerSec} * 1'000'000>{});
  } else {
    // A unit without a branch of its own would end up here and stop the build instead of being
    // scaled as Atto.
    static_assert(U == CountUnit::Atto);
    return from_fraction(std::integral_constant<__int128, __int128{kNanosPerSec} * kNanosPerSec>{});
  }
}

// The template body lives in this source file while the header only declares it, so other
// translation units link against these instantiations. A new unit needs its line here as well.
#define VORNIX_COUNT_UNIT(U) template OptDateTime datetime_from_count_in<CountUnit::U>(int64_t, int64_t);
VORNIX_COUNT_UNIT(Year)
VORNIX_COUNT_UNIT(Month)
VORNIX_COUNT_UNIT(Week)
VORNIX_COUNT_UNIT(Day)
VORNIX_COUNT_UNIT(Hour)
VORNIX_COUNT_UNIT(Minute)
VORNIX_COUNT_UNIT(Second)
VORNIX_COUNT_UNIT(Milli)
VORNIX_COUNT_UNIT(Micro)
VORNIX_COUNT_UNIT(Nano)
VORNIX_COUNT_UNIT(Pico)
VORNIX_COUNT_UNIT(Femto)
VORNIX_COUNT_UNIT(Atto)
#undef VORNIX_COUNT_UNIT

OptDateTime datetime_from_count(int64_t count, CountUnit unit, int64_t step) {
  // The lambda receives an integral_constant whose type carries the unit, which turns the runtime
  // choice into a template argument.
  return with_count_unit(unit, [&](auto u) { return datetime_from_count_in<decltype(u)::value>(count, step); });
}

int64_t DateTime::to_micros(const OptDateTime& dt) {
  // The same marker that from_micros reads as missing, so a missing value survives the round trip.
  if (dt.is_none()) return std::numeric_limits<int64_t>::min();
  // |secs| < 8.4e12 within the calendar range, so this cannot overflow.
  return dt.secs * 1'000'000 + dt.nanos / 1000;
}

OptDateTime DateTime::truncate(const OptDateTime& dt, const TimeDelta& delta) {
  if (dt.is_none()) return dt;
  OptDateTime v = dt;
  if (delta.months != 0) {
    // Catches a nat delta too, since its marker is the smallest 32-bit integer.
    if (delta.months < 0) throw StrError("not implemented: not support year before ce or negative month");
    civil::Ymd ymd = civil::civil_from_days(civil::floor_div(v.secs, 86400));
    int64_t idx = 12 * ymd.year + ymd.month;
    int64_t k = civil::floor_mod(idx, delta.months);
    if (k > 0) v = shift_months(v, -k);
    // A delta of months alone is finished here; going on would reach the zero-span error below.
    if (delta.secs == 0 && delta.nanos == 0) return v;
  }
  std::optional<int64_t> span = delta.exact_nanos();
  if (!span) throw StrError("Rounding Error: duration in nanoseconds exceeds the limit");
  if (*span < 0) throw StrError("Rounding Error: duration in nanoseconds exceeds the limit");
  if (*span == 0) throw StrError("attempt to calculate the remainder with a divisor of zero");
  // Spans of whole seconds, and spans that divide a second, truncate in 64
  // bits: the seconds or the nanosecond field alone decide the remainder.
  if (*span % kNanosPerSec == 0) {
    // The span is a whole number of seconds, so the nanosecond field can only be dropped. With a
    // span of one hour, secs = 5400 gives 3600 and secs = -1 gives -3600.
    const int64_t secs = v.secs - civil::floor_mod(v.secs, *span / kNanosPerSec);
    OptDateTime res = from_secs(secs, 0);
    // Rounding down near the start of the calendar can land before its first second.
    if (res.is_none()) throw StrError("Rounding Error: timestamp exceeds the limit");
    return res;
  }
  // Every whole second is a multiple of such a span, so secs stays put and no range check is
  // needed: with 250 ms, a field of 630'000'000 becomes 500'000'000.
  if (kNanosPerSec % *span == 0) return OptDateTime::from_parts(v.secs, static_cast<int32_t>(v.nanos - v.nanos % *span));
  // 128-bit stamps: every value of the calendar range truncates, including
  // those within one span of the epoch and those beyond the 64-bit nanosecond range.
  __int128 stamp = static_cast<__int128>(v.secs) * kNanosPerSec + v.nanos;
  // The remainder takes the sign of the stamp, so a negative one is raised by a span to round
  // down. With a span of 1.5 s, a stamp of -1 s has r = -1e9, then 5e8, and out is -1.5 s.
  __int128 r = stamp % *span;
  if (r < 0) r += *span;
  __int128 out = stamp - r;
  __int128 s = out / kNanosPerSec;
  __int128 ns = out % kNanosPerSec;
  // Restores the floored form: -1.5 s divides into s = -1 and ns = -500'000'000, which becomes s =
  // -2 and ns = 500'000'000.
  if (ns < 0) {
    ns += kNanosPerSec;
    s -= 1;
  }
  OptDateTime res = from_secs(static_cast<int64_t>(s), static_cast<int32_t>(ns));
  if (res.is_none()) throw StrError("Rounding Error: timestamp exceeds the limit");
  return res;
}

OptDateTime DateTime::add_delta(const OptDateTime& dt, const TimeDelta& delta) {
  if (dt.is_none() || delta.is_nat()) return OptDateTime::none();
  // Months go first because the order changes the result: 30 January 2024 plus one month and one
  // day is 29 February, then 1 March, whereas adding the day first would end on 29 February.
  OptDateTime v = shift_months(dt, delta.months);
  return shift_exact(v, delta.secs, delta.nanos, "`DateTime + TimeDelta` overflowed");
}

OptDateTime DateTime::subtract_delta(const OptDateTime& dt, const TimeDelta& delta) {
  if (dt.is_none() || delta.is_nat()) return OptDateTime::none();
  // Months are again moved before the exact part, so this does not always undo add_delta: either
  // move may clamp the day.
  OptDateTime v = shift_months(dt, -static_cast<int64_t>(delta.months));
  // Fails only when delta.secs is the smallest 64-bit value.
  auto neg = negate_exact(delta.secs, delta.nanos);
  if (!neg) throw StrError("`DateTime - TimeDelta` overflowed");
  return shift_exact(v, neg->first, neg->second, "`DateTime - TimeDelta` overflowed");
}

TimeDelta DateTime::diff(const OptDateTime& a, const OptDateTime& b) {
  if (a.is_none() || b.is_none()) return TimeDelta::nat();
  int64_t s = a.secs - b.secs;  // both within the calendar range: no overflow
  int32_t ns = a.nanos - b.nanos;
  // Borrows a second to keep the field non-negative: 10 s minus 8.3 s gives s = 2 and ns =
  // -300'000'000, then s = 1 and ns = 700'000'000.
  if (ns < 0) {
    ns += static_cast<int32_t>(kNanosPerSec);
    s -= 1;
  }
  // Months stay zero, so the result is a fixed length and adding it to b gives back a exactly.
  return TimeDelta{0, s, ns};
}

OptDateTime datetime_add_timedelta(const OptDateTime& d, const TimeDelta& t) { return DateTime::add_delta(d, t); }
OptDateTime datetime_sub_timedelta(const OptDateTime& d, const TimeDelta& t) { return DateTime::subtract_delta(d, t); }
TimeDelta datetime_diff(const OptDateTime& a, const OptDateTime& b) { return DateTime::diff(a, b); }

}  // namespace vornix
