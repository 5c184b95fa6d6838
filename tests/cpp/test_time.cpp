// Time-delta rules, date-time values and arithmetic, and the pattern engine.
#include <cstdio>
#include <cstring>

#include "check.hpp"
#include "zandor/core/arbarray.hpp"
#include "zandor/datatype/civil.hpp"
#include "zandor/datatype/dt_format.hpp"
#include "zandor/datatype/element_text.hpp"
#include "zandor/datatype/time.hpp"

using namespace vornix;

namespace {

// Compares date-time and time-delta code with fixed tables and hand cases, and with reference
// arithmetic worked out separately. The helpers at and td turn calendar fields and second counts
// into the values under test, and the tables feed loops that throw a Failure describing the row
// that broke. Instants and deltas share one form, whole seconds plus nanoseconds counted forward
// from them, so many cases sit just below zero where flooring and truncation part ways. Others sit
// on the edges of the calendar and of 64-bit integers, where a result must turn missing, throw or
// wrap as the operation defines. The last tests run the compiled pattern engine over long
// stretches of days and check the array wrappers' memory layout.
constexpr int64_t kI64Min = std::numeric_limits<int64_t>::min();

// Day number times 86400 plus the time of day gives seconds since 1970, and ns is passed on
// untouched. For 1969-12-31 23:59:59 the day is -1, so the seconds are -86400 + 86399 = -1; a
// fraction still counts forward from there.
OptDateTime at(int64_t y, unsigned mo, unsigned d, int h = 0, int mi = 0, int s = 0, int32_t ns = 0) {
  return OptDateTime::from_parts(civil::days_from_civil(y, mo, d) * 86400 + h * 3600 + mi * 60 + s, ns);
}
// The time part is secs plus nanos, so a negative fraction needs a lower second: minus one
// nanosecond is td(0, -1, 999999999).
TimeDelta td(int32_t months, int64_t secs, int32_t nanos = 0) { return TimeDelta{months, secs, nanos}; }
std::string text(const OptDateTime& d) { return datetime_text(d); }

// An input instant, the span in seconds to floor it to, and the expected instant.
struct TruncCase { int64_t secs; int32_t nanos; int64_t span; int64_t out_secs; int32_t out_nanos; };
// One delta with expected results in both directions, since subtracting is checked against its own
// numbers and not as the inverse of adding.
struct AddCase { int64_t secs; int32_t nanos; int32_t months; int64_t dsecs; int32_t dnanos;
                 int64_t add_secs; int32_t add_nanos; int64_t sub_secs; int32_t sub_nanos; };
// The nanos in this table are whole microseconds, the finest step Python's datetime holds.
struct FmtCase { int64_t secs; int32_t nanos; const char* fmt; const char* out; };
struct ParseCase { const char* text; const char* fmt; int64_t secs; int32_t nanos; };

// Expected values computed by pandas (floor, DateOffset) and Python's datetime
// (strftime, strptime) on random instants between 1900 and 2100.
const TruncCase trunc_cases[] = {
  {-1397526503LL, 716339873, 86400, -1397606400LL, 0},
  {942170276LL, 740719764, 3600, 942166800LL, 0},
  {-2027920029LL, 389372443, 900, -2027920500LL, 0},
  {-1275363140LL, 518597292, 1, -1275363140LL, 0},
  {3649353438LL, 202448190, 604800, 3648758400LL, 0},
  {-1764534010LL, 470956875, 86400, -1764547200LL, 0},
  {3776323263LL, 941739774, 3600, 3776320800LL, 0},
  {1715988202LL, 863808897, 900, 1715987700LL, 0},
  {1018615366LL, 313844592, 1, 1018615366LL, 0},
  {1974500482LL, 37731632, 604800, 1974067200LL, 0},
  {-471395490LL, 171001725, 86400, -471398400LL, 0},
  {-1338212470LL, 819750424, 3600, -1338213600LL, 0},
  {43200LL, 0, 900, 43200LL, 0},
  {-1LL, 500000000, 1, -1LL, 0},
  {-129600LL, 0, 604800, -604800LL, 0},
  {-1LL, 999999999, 86400, -86400LL, 0},
  {0LL, 1, 3600, 0LL, 0},
};
// In the first row the fractions add to 1436778836, which carries one second and leaves 436778836.
// Going back four months is 122 days, while subtracting the same delta goes forward four months,
// which is 120 days. The month step therefore depends on the date it starts from.
const AddCase add_cases[] = {
  {2021947514LL, 620042401, -4, 2476462LL, 816736435, 2013883177LL, 436778836, 2029839051LL, 803305966},
  {1256463300LL, 875318816, 38, 96182727LL, 135119788, 1452610828LL, 10438604, 1060315773LL, 740199028},
  {1285843617LL, 527791259, -24, 64772452LL, 483624696, 1287544070LL, 11415955, 1284229565LL, 44166563},
  {20681990LL, 263642617, 34, 18319060LL, 720778407, 128425050LL, 984421024, -87061071LL, 542864210},
  {2854060172LL, 409695887, -22, 77338403LL, 867333551, 2873510576LL, 277029438, 2834523368LL, 542362336},
  {-1396330685LL, 312412310, 22, -6585359LL, 685695125, -1345114444LL, 998107435, -1447633327LL, 626717185},
  {-1684401388LL, 237333377, -18, 94534383LL, 303428325, -1637127805LL, 540761702, -1731502172LL, 933905052},
  {-932715768LL, 239957916, -6, 12744536LL, 901431078, -935782431LL, 141388994, -929649105LL, 338526838},
  {-838471992LL, 52748050, 8, -93385063LL, 174560309, -910689055LL, 227308359, -766082130LL, 878187741},
  {750493937LL, 938961088, -24, -32197262LL, 906134338, 655138276LL, 845095426, 845763199LL, 32826750},
  {2192359406LL, 782851892, 19, -32135868LL, 891310702, 2210335539LL, 674162594, 2174642473LL, 891541190},
  {-1200272167LL, 50299323, -39, -99197733LL, 996435875, -1401940299LL, 46735198, -998604035LL, 53863448},
  {2152463746LL, 795405630, 28, -89066388LL, 497203854, 2137096559LL, 292609484, 2168003734LL, 298201776},
  {3129790439LL, 724912272, -38, -85364251LL, 587881940, 2944634189LL, 312794212, 3315119490LL, 137030332},
};
const FmtCase fmt_cases[] = {
  {-260587755LL, 908644000, "%Y-%m-%d %H:%M:%S.%f", "1961-09-28 22:30:45.908644"},
  {-1645773795LL, 903928000, "%j|%a|%A|%b|%B", "310|Tue|Tuesday|Nov|November"},
  {-1119196078LL, 135260000, "%I:%M %p", "08:12 AM"},
  {-2053815216LL, 748988000, "%y%m%d %e", "041201  1"},
  {3087091962LL, 614879000, "%F %T %%", "2067-10-29 05:32:42 %"},
  {734052866LL, 615482000, "%D %R", "04/05/93 23:34"},
  {-1406156042LL, 429788000, "%Y-%m-%d %H:%M:%S.%f", "1925-06-11 01:05:58.429788"},
  {2456718759LL, 471211000, "%j|%a|%A|%b|%B", "311|Thu|Thursday|Nov|November"},
  {-1818183348LL, 635845000, "%I:%M %p", "05:04 AM"},
  {-2038937249LL, 912036000, "%y%m%d %e", "050523 23"},
  {2872573539LL, 171542000, "%F %T %%", "2061-01-10 09:05:39 %"},
  {-1008743367LL, 291812000, "%D %R", "01/13/38 17:30"},
};
// Fields the pattern lacks count as zero, as in the rows that stop at the hour. Two-digit years
// split between centuries: 45 reads as 2045 and 88 as 1988.
const ParseCase parse_cases[] = {
  {"01 August 1918 08:32:34 AM", "%d %B %Y %I:%M:%S %p", -1622647646LL, 0},
  {"1903-08-06T02:36:35.341941", "%Y-%m-%dT%H:%M:%S.%f", -2095622605LL, 341941000},
  {"45/06/03 1851", "%y/%m/%d %H%M", 2380128660LL, 0},
  {"Fri Aug 21 05:30:02 1998", "%a %b %d %H:%M:%S %Y", 903677402LL, 0},
  {"1943 163 01", "%Y %j %H", -838076400LL, 0},
  {"01/14/1963", "%m/%d/%Y", -219801600LL, 0},
  {"18 August 1951 10:20:45 PM", "%d %B %Y %I:%M:%S %p", -579749955LL, 0},
  {"2095-08-29T22:04:28.963162", "%Y-%m-%dT%H:%M:%S.%f", 3965493868LL, 963162000},
  {"88/03/14 1307", "%y/%m/%d %H%M", 574348020LL, 0},
  {"Tue Feb 20 18:49:37 1968", "%a %b %d %H:%M:%S %Y", -58770623LL, 0},
  {"1987 074 11", "%Y %j %H", 542804400LL, 0},
  {"04/20/2049", "%m/%d/%Y", 2502489600LL, 0},
};

}  // namespace

TEST(timedelta_rules_parse_to_months_and_exact_parts) {
  struct Case { const char* rule; int32_t months; int64_t secs; int32_t nanos; };
  // Years fold into months, so 1y2mo is 14, while days and smaller units add up in the time part.
  // A sign inside the rule works on the number after it: 1d-2h is 86400 - 7200 = 79200. A negative
  // fraction is floored, so -2500ms becomes -3 seconds plus 500000000 nanoseconds.
  const Case cases[] = {
      {"", 0, 0, 0},           {"1d", 0, 86400, 0},         {"1h30m", 0, 5400, 0},
      {"1y2mo", 14, 0, 0},     {"1mo1d", 1, 86400, 0},      {"-1d", 0, -86400, 0},
      {"-1ns", 0, -1, 999999999}, {"1d-2h", 0, 79200, 0},   {"+3w", 0, 1814400, 0},
      {"1500ms", 0, 1, 500000000}, {"3000ms", 0, 3, 0},     {"-2500ms", 0, -3, 500000000},
      {"1d1d", 0, 172800, 0},  {"5000000us", 0, 5, 0},      {"4000000000ns", 0, 4, 0},
      {"-1y", -12, 0, 0},      {"2s500ms", 0, 2, 500000000}, {"9223372036854775s", 0, 9223372036854775, 0},
  };
  for (const Case& c : cases) {
    TimeDelta t = TimeDelta::parse(c.rule);
    // The message carries both the rule and the parsed value, so a failing row can be found in the
    // table.
    if (!(t == td(c.months, c.secs, c.nanos))) throw check::Failure(std::string("rule ") + c.rule + " gave " + timedelta_text(t));
  }
}

TEST(timedelta_malformed_rules_fail) {
  struct Case { const char* rule; const char* msg; };
  // A rule is a run of number and unit pairs with nothing between them, so spaces, commas and
  // decimal points all fail. Numbers are bounded twice: first by the 64-bit integer they are read
  // into, then by the range of the part they land in. The seconds case 9223372036854776 is one
  // above the largest value accepted in the test before.
  const Case cases[] = {
      {"15", "expected a unit in the duration string"},       // bare number
      {"1d5", "expected a unit in the duration string"},      // trailing number
      {"d", "cannot parse integer from empty string"},        // no number before the unit
      {"d1", "cannot parse integer from empty string"},
      {"h1d", "cannot parse integer from empty string"},
      {"1d-", "invalid digit found in string"},               // lone sign
      {"1 d", "expected a unit in the duration string"},
      {"1.5h", "expected a unit in the duration string"},
      {"1d 2h", "invalid digit found in string"},
      {"1d,2h", "invalid digit found in string"},
      {"1D", "unit: 'D' not supported"},
      {"1mon", "unit: 'mon' not supported"},
      {"99999999999999999999s", "number too large to fit in target type"},
      {"-99999999999999999999s", "number too small to fit in target type"},
      {"9223372036854776s", "TimeDelta::seconds out of bounds"},
      {"9223372036854775807d", "TimeDelta::seconds out of bounds"},
      {"9223372036854775807ms", "TimeDelta::seconds out of bounds"},
      {"3000000000mo", "months out of bounds"},
      {"-2147483648mo", "months out of bounds"},  // would read as nat
  };
  for (const Case& c : cases) CHECK_THROWS(StrError, c.msg, TimeDelta::parse(c.rule));
}

TEST(timedelta_div_and_at_least) {
  CHECK_EQ(TimeDelta::div(td(0, 86400), td(0, 3600)), 24);
  // The exact quotient is -1.5 and the result is -1, so this division truncates toward zero, where
  // civil::floor_div would give -2.
  CHECK_EQ(TimeDelta::div(td(0, -3 * 3600), td(0, 2 * 3600)), -1);
  // A divisor without months leaves the months out: only the time parts divide, 0 / 86400, and a
  // month is never converted to days here.
  CHECK_EQ(TimeDelta::div(td(1, 0), td(0, 86400)), 0);
  CHECK_EQ(TimeDelta::div(td(2, 2 * 86400), td(1, 86400)), 2);
  // Nanoseconds take part in the quotient: 1.5 s over 0.25 s is 6.
  CHECK_EQ(TimeDelta::div(td(0, 1, 500000000), td(0, 0, 250000000)), 6);
  // With months on both sides the two parts must agree on one quotient. Here the months give 2 and
  // the days give 1, so there is no single answer.
  CHECK_THROWS(StrError, "month div and time div is not equal", TimeDelta::div(td(2, 2 * 86400), td(1, 2 * 86400)));
  // The months would divide evenly, but the divisor's time part is zero and that alone is an
  // error.
  CHECK_THROWS(StrError, "divide by zero", TimeDelta::div(td(2, 0), td(1, 0)));
  CHECK_THROWS(StrError, "one of them is nat", TimeDelta::div(TimeDelta::nat(), td(0, 1)));
  CHECK_THROWS(StrError, "one of them is nat", TimeDelta::div(td(0, 1), TimeDelta::nat()));
  // A hundred years of 365 days is about 3.15e18 nanoseconds, which fits in 64 bits, but the
  // quotient has to fit in 32.
  CHECK_THROWS(StrError, "32-bit range", TimeDelta::div(td(0, 86400LL * 365 * 100), td(0, 0, 1)));

  // Months are compared before time, so one month outranks even 400 days.
  CHECK(td(1, 0).at_least(td(0, 400 * 86400)));
  CHECK(!td(0, 400 * 86400).at_least(td(1, 0)));
  CHECK(td(0, 5, 1).at_least(td(0, 5, 1)));
  CHECK(!td(0, 5, 0).at_least(td(0, 5, 1)));
  // In this order nat ranks below a zero delta, which the two checks show from both sides.
  CHECK(!TimeDelta::nat().at_least(td(0, 0)));
  CHECK(td(0, 0).at_least(TimeDelta::nat()));
}

TEST(floor_div_and_mod_hold_at_the_64_bit_bounds) {
  // Reference: exact floor division in 128 bits.
  auto ref = [](int64_t a, int64_t b) {
    // Built-in division rounds toward zero, so the quotient needs correcting when the signs
    // differ. In 128 bits neither the division nor the correction can overflow for 64-bit inputs.
    __int128 q = static_cast<__int128>(a) / b, r = static_cast<__int128>(a) % b;
    // A nonzero remainder must take the divisor's sign. For -86401 over 86400 the built-in pair is
    // -1 and -1, and the correction makes it -2 and 86399.
    if (r != 0 && ((r < 0) != (b < 0))) {
      q -= 1;
      r += b;
    }
    return std::pair<__int128, __int128>{q, r};
  };
  const int64_t kI64Max = std::numeric_limits<int64_t>::max();
  // The values crowd the 64-bit limits and the multiples of 86400, where an off-by-one or an
  // overflowing intermediate would show.
  const int64_t as[] = {kI64Min, kI64Min + 1, kI64Min + 86399, -86401, -86400, -1, 0, 1, 86399, 86400, kI64Max - 1, kI64Max};
  const int64_t bs[] = {1, 2, 7, 12, 400, 86400, 146097, 1'000'000, 1'000'000'000, kI64Max, -1, -7, -86400, kI64Min};
  for (int64_t a : as) {
    for (int64_t b : bs) {
      auto [q, r] = ref(a, b);
      if (q > kI64Max) continue;  // floor(INT64_MIN / -1) has no 64-bit value
      CHECK(static_cast<__int128>(civil::floor_div(a, b)) == q);
      CHECK(static_cast<__int128>(civil::floor_mod(a, b)) == r);
    }
  }
  // Constant evaluation rejects signed overflow, so these also prove the absence of it.
  static_assert(civil::floor_mod(kI64Min, 86400) == 30592);
  // This quotient times 86400 is 30592 below INT64_MIN, so the remainder cannot be found by
  // multiplying back in 64 bits.
  static_assert(civil::floor_div(kI64Min, 86400) == -106751991167301LL);
  static_assert(civil::floor_mod(kI64Min + 1, 1'000'000) == 224193);
  // The built-in remainder of INT64_MIN by -1 is undefined because its quotient does not fit, so
  // floor_mod has to reach 0 another way.
  static_assert(civil::floor_mod(kI64Min, -1) == 0);
  // The built-in remainder is INT64_MAX itself; its sign differs from the divisor's, and adding
  // INT64_MIN gives -1.
  static_assert(civil::floor_mod(std::numeric_limits<int64_t>::max(), kI64Min) == -1);
  // Counts next to the smallest one are dates far outside the calendar: missing, not garbage.
  CHECK(DateTime::from_micros(kI64Min + 1).is_none());
  // A delta has no calendar limit, so the same count stays a value here: floored to -9223372036855
  // seconds, with 224193 microseconds left over.
  CHECK(timedelta_from_micros(kI64Min + 1) == (TimeDelta{0, -9223372036855LL, 224193000}));
}

TEST(micros_round_trip_and_calendar_range) {
  CHECK(DateTime::from_micros(0) == at(1970, 1, 1));
  // Minus one microsecond floors to second -1 with 999999 microseconds on top, not to second 0
  // with a negative fraction.
  CHECK(DateTime::from_micros(-1) == at(1969, 12, 31, 23, 59, 59, 999999000));
  CHECK(DateTime::from_micros(1500000) == at(1970, 1, 1, 0, 0, 1, 500000000));
  // The smallest count is the missing marker in both directions; the reverse conversion below
  // returns it for a missing date-time.
  CHECK(DateTime::from_micros(kI64Min).is_none());
  CHECK(DateTime::from_micros(std::numeric_limits<int64_t>::max()).is_none());
  // These four checks bracket the calendar, years -262144 to 262143: the last count inside on
  // either end, then the first one outside.
  CHECK(DateTime::from_micros(8210298412799999999LL) == at(262143, 12, 31, 23, 59, 59, 999999000));
  CHECK(DateTime::from_micros(8210298412800000000LL).is_none());
  CHECK(DateTime::from_micros(-8334632851200000000LL) == at(-262144, 1, 1));
  CHECK(DateTime::from_micros(-8334632851200000001LL).is_none());

  CHECK_EQ(datetime_to_micros(at(1970, 1, 1)), 0);
  CHECK_EQ(datetime_to_micros(at(2000, 1, 1)), 946684800000000LL);
  // Nanoseconds below a microsecond are dropped toward the past: 999 ns gives 0, and the last
  // nanosecond before 1970 gives -1.
  CHECK_EQ(datetime_to_micros(at(1970, 1, 1, 0, 0, 0, 999)), 0);
  CHECK_EQ(datetime_to_micros(at(1969, 12, 31, 23, 59, 59, 999999999)), -1);
  CHECK_EQ(datetime_to_micros(at(1970, 1, 2)), 86400000000LL);
  CHECK_EQ(datetime_to_micros(OptDateTime::none()), kI64Min);
  CHECK_EQ(datetime_to_micros(at(262143, 12, 31, 23, 59, 59, 999999999)), 8210298412799999999LL);
}

TEST(counts_of_every_unit_to_date_times) {
  const int64_t kI64Max = std::numeric_limits<int64_t>::max();
  const OptDateTime none = OptDateTime::none();
  // The count is multiplied by step before it is read in the unit, so 5 with a step of 3 months is
  // 15 months, April 1971.
  struct Case { int64_t count; CountUnit unit; int64_t step; OptDateTime out; };
  // Pairs of rows sit on either side of a calendar edge, and the INT64_MAX rows check that scaling
  // cannot wrap into a plausible date. Units finer than a nanosecond are floored after the step is
  // applied: INT64_MAX attoseconds with a step of 1e9 is INT64_MAX nanoseconds, though the product
  // itself needs more than 64 bits.
  const Case cases[] = {
      {0, CountUnit::Year, 1, at(1970, 1, 1)},
      {-1, CountUnit::Year, 1, at(1969, 1, 1)},
      {262143 - 1970, CountUnit::Year, 1, at(262143, 1, 1)},
      {262144 - 1970, CountUnit::Year, 1, none},
      {-262144 - 1970, CountUnit::Year, 1, at(-262144, 1, 1)},
      {-262145 - 1970, CountUnit::Year, 1, none},
      {kI64Max, CountUnit::Year, 1, none},
      {-13, CountUnit::Month, 1, at(1968, 12, 1)},
      {5, CountUnit::Month, 3, at(1971, 4, 1)},
      {(262143 - 1970) * 12 + 11, CountUnit::Month, 1, at(262143, 12, 1)},
      {(262143 - 1970) * 12 + 12, CountUnit::Month, 1, none},
      {-1, CountUnit::Week, 1, at(1969, 12, 25)},
      {kI64Max / 7 + 1, CountUnit::Week, 1, none},  // the day count itself leaves 64 bits
      {civil::kMaxDay, CountUnit::Day, 1, at(262143, 12, 31)},
      {civil::kMaxDay + 1, CountUnit::Day, 1, none},
      {civil::kMinDay, CountUnit::Day, 1, at(-262144, 1, 1)},
      {civil::kMinDay - 1, CountUnit::Day, 1, none},
      {1'000'000'000'000LL, CountUnit::Day, 1, none},
      {-25, CountUnit::Hour, 1, at(1969, 12, 30, 23)},
      {kI64Max, CountUnit::Hour, 1, none},
      {-1, CountUnit::Minute, 5, at(1969, 12, 31, 23, 55)},
      {kI64Max / 5 + 1, CountUnit::Minute, 5, none},
      {kI64Max, CountUnit::Second, 1, none},
      {-1, CountUnit::Milli, 1, at(1969, 12, 31, 23, 59, 59, 999'000'000)},
      {kI64Max, CountUnit::Milli, 1, none},
      {kI64Min + 1, CountUnit::Micro, 1, none},
      {kI64Max, CountUnit::Nano, 1, at(2262, 4, 11, 23, 47, 16, 854'775'807)},
      {kI64Min + 1, CountUnit::Nano, 1, at(1677, 9, 21, 0, 12, 43, 145'224'193)},
      {-1, CountUnit::Pico, 1, at(1969, 12, 31, 23, 59, 59, 999'999'999)},  // below a nanosecond: floored
      {1'999, CountUnit::Pico, 1, at(1970, 1, 1, 0, 0, 0, 1)},
      {kI64Max, CountUnit::Femto, 1, at(1970, 1, 1, 2, 33, 43, 372'036'854)},
      {kI64Max, CountUnit::Atto, 1, at(1970, 1, 1, 0, 0, 9, 223'372'036)},
      {kI64Max, CountUnit::Atto, 1'000'000'000, at(2262, 4, 11, 23, 47, 16, 854'775'807)},  // beyond 64 bits
      {kI64Min, CountUnit::Day, 1, none},  // NaT
      {kI64Min, CountUnit::Atto, 1, none},
  };
  for (const Case& c : cases) {
    OptDateTime got = datetime_from_count(c.count, c.unit, c.step);
    if (!(got == c.out)) throw check::Failure("count " + std::to_string(c.count) + ": got " + text(got) + ", expected " + text(c.out));
  }
  // Leaving out the step must mean a step of one, and the general path must agree with the
  // dedicated microsecond one.
  CHECK(DateTime::from_micros(-1) == datetime_from_count(-1, CountUnit::Micro));
}

TEST(parse_str_reads_the_builtin_patterns) {
  struct Case { const char* in; const char* out; };
  // The expected text goes through the default display, which writes fractions in groups of three
  // digits: an input of .5 comes back as .500. Unpadded fields and a leading space are accepted.
  const Case cases[] = {
      {"2020-01-31 12:30:45", "2020-01-31 12:30:45"},
      {"2020-01-31 12:30:45.5", "2020-01-31 12:30:45.500"},  // a fraction, not 5 ns
      {"2020-01-31 12:30:45.123456789", "2020-01-31 12:30:45.123456789"},
      {"2020-01-31 12:30:45.000001", "2020-01-31 12:30:45.000001"},
      {"2020-01-31", "2020-01-31 00:00:00"},  // date-only patterns give midnight
      {"20200131", "2020-01-31 00:00:00"},
      {"31/01/2020", "2020-01-31 00:00:00"},
      {"20200131 123045", "2020-01-31 12:30:45"},
      {"31/01/2020 123045", "2020-01-31 12:30:45"},
      {"20200131123045", "2020-01-31 12:30:45"},
      {"31/01/2020123045", "2020-01-31 12:30:45"},
      {"2020-1-5 3:4:5", "2020-01-05 03:04:05"},
      {" 2020-01-31 10:20:30", "2020-01-31 10:20:30"},
      {"2024-02-29 00:00:00", "2024-02-29 00:00:00"},
      {"1969-12-31 23:59:59.999999999", "1969-12-31 23:59:59.999999999"},
      {"-0001-03-01", "-0001-03-01 00:00:00"},
  };
  for (const Case& c : cases) {
    std::string got = text(DateTime::parse_str(c.in));
    if (got != c.out) throw check::Failure(std::string("parse_str(") + c.in + ") gave " + got);
  }
  // The pattern must use up the whole text, so a trailing space fails although a leading one
  // passes above. Impossible dates, hour 24, second 60 and a tenth fraction digit are rejected,
  // not rounded or carried over.
  const char* bad[] = {"2020-13-01 00:00:00", "yesterday", "", "2020-01-31 10:20:30 ", "2020-01-31T10:20:30",
                       "2020-02-30 10:00:00", "2020-01-31 24:00:00", "2020-01-31 10:60:00", "2020-01-31 10:20:60",
                       "2020-01-31 10:20:30.1234567890", "2021-02-29", "20200131 1230"};
  // The error repeats the input, and parse_str throws where strptime below gives a missing value.
  for (const char* b : bad) CHECK_THROWS(StrError, std::string("can not parse datetime from string: ") + b, DateTime::parse_str(b));
}

TEST(truncate_matches_pandas_floor) {
  for (const TruncCase& c : trunc_cases) {
    // Spans are counted from 1970-01-01, a Thursday, so a week span lands on Thursdays: -129600,
    // noon on 1969-12-30, goes down to -604800, which is 1969-12-25.
    OptDateTime got = DateTime::truncate(OptDateTime::from_parts(c.secs, c.nanos), td(0, c.span));
    if (!(got == OptDateTime::from_parts(c.out_secs, c.out_nanos)))
      throw check::Failure("truncate " + std::to_string(c.secs) + " by " + std::to_string(c.span) + " gave " + text(got));
  }
}

TEST(truncate_rules) {
  CHECK(DateTime::truncate(at(2020, 5, 15, 10, 30), td(0, 86400)) == at(2020, 5, 15));
  CHECK(DateTime::truncate(at(2020, 5, 15, 10, 30), td(1, 86400)) == at(2020, 5, 15));
  // Months are floored on year * 12 + month, with the day and time kept. May 2020 is 24245, which
  // leaves 2 over a span of 3, so the result is March.
  CHECK(DateTime::truncate(at(2020, 5, 15, 10, 30), td(3, 0)) == at(2020, 3, 15, 10, 30));
  // The month number runs from 1, so 24245 leaves 5 over 12 and the result is December of the year
  // before, not January.
  CHECK(DateTime::truncate(at(2020, 5, 15, 10, 30), td(12, 0)) == at(2019, 12, 15, 10, 30));
  // March 2020 is 24243 and goes back one month; February has no 31st, so the day is cut to the
  // 29th.
  CHECK(DateTime::truncate(at(2020, 3, 31, 10), td(2, 0)) == at(2020, 2, 29, 10));
  CHECK(DateTime::truncate(at(1969, 12, 30, 12), td(0, 86400)) == at(1969, 12, 30));
  // within one span of the epoch
  CHECK(DateTime::truncate(at(1970, 1, 1, 12), td(0, 86400)) == at(1970, 1, 1));
  CHECK(DateTime::truncate(at(1969, 12, 31, 12), td(0, 86400)) == at(1969, 12, 31));
  // beyond the 64-bit nanosecond range
  CHECK(DateTime::truncate(at(3000, 6, 1, 13, 5), td(0, 3600)) == at(3000, 6, 1, 13));
  CHECK(DateTime::truncate(at(-5000, 6, 1, 13, 5), td(0, 86400)) == at(-5000, 6, 1));
  CHECK(DateTime::truncate(OptDateTime::none(), td(0, 86400)).is_none());
  CHECK_THROWS(StrError, "Rounding Error", DateTime::truncate(at(2020, 1, 1), td(0, -86400)));
  CHECK_THROWS(StrError, "not support year before ce or negative month", DateTime::truncate(at(2020, 1, 1), td(-1, 0)));
  // A missing delta throws here through the negative-month check, unlike a missing instant, which
  // gives a missing result.
  CHECK_THROWS(StrError, "not support year before ce or negative month", DateTime::truncate(at(2020, 1, 1), TimeDelta::nat()));
  CHECK_THROWS(StrError, "remainder with a divisor of zero", DateTime::truncate(at(2020, 1, 1), td(0, 0)));
  // The instant may lie outside the 64-bit nanosecond range, but the span may not: this one is
  // about 1.8e19 nanoseconds, twice the limit.
  CHECK_THROWS(StrError, "Rounding Error", DateTime::truncate(at(2020, 1, 1), td(0, 9223372036LL * 2)));
}

TEST(add_and_subtract_match_pandas_offsets) {
  for (const AddCase& c : add_cases) {
    OptDateTime v = OptDateTime::from_parts(c.secs, c.nanos);
    TimeDelta t = td(c.months, c.dsecs, c.dnanos);
    // Both directions start from the same v, so an error in one cannot hide in the other.
    OptDateTime a = datetime_add_timedelta(v, t), s = datetime_sub_timedelta(v, t);
    if (!(a == OptDateTime::from_parts(c.add_secs, c.add_nanos))) throw check::Failure("add gave " + text(a));
    if (!(s == OptDateTime::from_parts(c.sub_secs, c.sub_nanos))) throw check::Failure("sub gave " + text(s));
  }
}

TEST(date_time_arithmetic_rules) {
  // A month step keeps the day where it can and otherwise takes the last day of the target month.
  CHECK(DateTime::add_delta(at(2020, 1, 31), td(1, 0)) == at(2020, 2, 29));
  CHECK(DateTime::add_delta(at(2020, 1, 31), td(1, 86400)) == at(2020, 3, 1));
  CHECK(DateTime::add_delta(at(2020, 1, 31), td(-1, 0)) == at(2019, 12, 31));
  CHECK(DateTime::add_delta(at(2023, 1, 31), td(1, 0)) == at(2023, 2, 28));
  // The order of steps shows here. Months first gives February 29 and then March 1; adding the day
  // first would give January 31 and then February 29.
  CHECK(DateTime::add_delta(at(2024, 1, 30), td(1, 86400)) == at(2024, 3, 1));
  CHECK(DateTime::add_delta(at(2024, 1, 1, 23, 30), td(0, 3600)) == at(2024, 1, 2, 0, 30));
  CHECK(DateTime::subtract_delta(at(2020, 3, 31), td(1, 0)) == at(2020, 2, 29));
  CHECK(DateTime::subtract_delta(at(2020, 1, 2), td(0, 86400)) == at(2020, 1, 1));
  CHECK(DateTime::subtract_delta(at(2024, 3, 10, 12), td(-1, 0)) == at(2024, 4, 10, 12));
  // The delta is minus one nanosecond, so subtracting it moves the instant one nanosecond forward.
  CHECK(DateTime::subtract_delta(at(2024, 1, 1), td(0, -1, 999999999)) == at(2024, 1, 1, 0, 0, 0, 1));
  CHECK(DateTime::add_delta(OptDateTime::none(), td(0, 1)).is_none());
  CHECK(DateTime::add_delta(at(2020, 1, 1), TimeDelta::nat()).is_none());
  CHECK(DateTime::subtract_delta(at(2020, 1, 1), TimeDelta::nat()).is_none());
  // Leaving the calendar through the month step and through the time part give different messages,
  // and neither returns a missing value.
  CHECK_THROWS(StrError, "out of range", DateTime::add_delta(at(262143, 12, 1), td(1, 0)));
  CHECK_THROWS(StrError, "overflowed", DateTime::add_delta(at(262143, 12, 31, 23), td(0, 3600)));
  CHECK_THROWS(StrError, "overflowed", DateTime::subtract_delta(at(-262144, 1, 1), td(0, 0, 1)));
  CHECK_THROWS(StrError, "overflowed", DateTime::add_delta(at(2020, 1, 1), td(0, std::numeric_limits<int64_t>::max())));
  // INT64_MIN has no positive counterpart, so subtraction cannot rely on negating the seconds and
  // adding.
  CHECK_THROWS(StrError, "overflowed", DateTime::subtract_delta(at(2020, 1, 1), td(0, kI64Min)));

  CHECK(DateTime::diff(at(2020, 1, 2), at(2020, 1, 1, 12)) == td(0, 43200));
  CHECK(DateTime::diff(at(2020, 1, 1, 12), at(2020, 1, 2)) == td(0, -43200));
  // A difference comes back as exact time with zero months: January and the leap February are 60
  // days, 5184000 seconds.
  CHECK(datetime_diff(at(2024, 3, 1), at(2024, 1, 1)) == td(0, 5184000));
  CHECK(datetime_diff(at(2024, 1, 1), at(2024, 1, 1, 0, 0, 0, 1)) == td(0, -1, 999999999));
  CHECK(datetime_diff(at(2024, 1, 1), OptDateTime::none()).is_nat());
  CHECK(datetime_diff(OptDateTime::none(), at(2024, 1, 1)).is_nat());
}

TEST(timedelta_sums_carry_and_wrap) {
  // The fractions add to 1300000000, so one second is carried and nanos stays below 1000000000.
  CHECK(timedelta_add(td(0, 0, 600000000), td(0, 0, 700000000)) == td(0, 1, 300000000));
  CHECK(timedelta_add(td(1, 0), td(2, 0)) == td(3, 0));
  CHECK(timedelta_sub(td(0, 1), td(0, 0, 500000000)) == td(0, 0, 500000000));
  // The fraction would be -1, so a second is borrowed and the result is -1 second plus 999999999.
  CHECK(timedelta_sub(td(0, 0), td(0, 0, 1)) == td(0, -1, 999999999));
  CHECK(timedelta_add(TimeDelta::nat(), td(0, 1)).is_nat());
  CHECK(timedelta_sub(td(0, 1), TimeDelta::nat()).is_nat());
  // two's-complement wrap, no undefined overflow
  CHECK(timedelta_add(td(0, std::numeric_limits<int64_t>::max()), td(0, 1)) == td(0, kI64Min));
}

TEST(strftime_default_display_and_patterns) {
  CHECK_EQ(DateTime::strftime(at(2024, 1, 2, 3, 4, 5)), std::string("2024-01-02 03:04:05"));
  // The default display adds no fraction when it is zero, and otherwise the shortest of 3, 6 or 9
  // digits that loses nothing.
  CHECK_EQ(DateTime::strftime(at(2024, 1, 2, 3, 4, 5, 500000000)), std::string("2024-01-02 03:04:05.500"));
  CHECK_EQ(DateTime::strftime(at(2024, 1, 2, 3, 4, 5, 1500000)), std::string("2024-01-02 03:04:05.001500"));
  CHECK_EQ(DateTime::strftime(at(2024, 1, 2, 3, 4, 5, 1)), std::string("2024-01-02 03:04:05.000000001"));
  // Years above 9999 get a plus sign and negative ones a minus, with at least four digits after
  // it.
  CHECK_EQ(DateTime::strftime(at(10000, 1, 1)), std::string("+10000-01-01 00:00:00"));
  CHECK_EQ(DateTime::strftime(at(-1, 1, 1)), std::string("-0001-01-01 00:00:00"));
  CHECK_EQ(DateTime::strftime(OptDateTime::none()), std::string("NaT"));
  CHECK_EQ(DateTime::strftime(OptDateTime::none(), "%Y"), std::string("NaT"));
  CHECK_EQ(DateTime::strftime(at(2024, 1, 2, 3, 4, 5), "%Y-%m-%d"), std::string("2024-01-02"));
  CHECK_EQ(DateTime::strftime(at(2024, 1, 2, 3, 4, 5), ""), std::string(""));
  // A digit count cuts the fraction and does not round it: 123456789 under %6f is 123456, and
  // plain %f prints the same six digits.
  CHECK_EQ(DateTime::strftime(at(2024, 1, 2, 3, 4, 5, 123456789), "%3f %6f %9f %f"),
           std::string("123 123456 123456789 123456"));
  CHECK_EQ(DateTime::strftime(at(2024, 1, 2, 12, 4, 5), "%I %p %s"), std::string("12 PM 1704197045"));
  // Hours 0 and 12 both print as 12, so only %p tells midnight from noon.
  CHECK_EQ(DateTime::strftime(at(2024, 1, 2, 0, 4, 5), "%I %p"), std::string("12 AM"));
  CHECK_THROWS(StrError, "%q", DateTime::strftime(at(2024, 1, 2), "%Y %q"));
  // A percent sign at the end has no letter to name, so the message shows the sign alone.
  CHECK_THROWS(StrError, "unsupported directive %;", DateTime::strftime(at(2024, 1, 2), "%Y %"));
  for (const FmtCase& c : fmt_cases) {
    std::string got = DateTime::strftime(OptDateTime::from_parts(c.secs, c.nanos), c.fmt);
    if (got != c.out) throw check::Failure(std::string("strftime ") + c.fmt + " gave " + got + ", want " + c.out);
  }
}

// The calendar split of formatting against the signed calendar arithmetic:
// every day of the first and last 400 years of the range and around the
// years 0 and 1970, and a stride through the rest, at both ends of the day.
TEST(strftime_splits_every_day_of_the_calendar_range) {
  // Compiled once outside the loops, because format_to runs for well over two million instants.
  const dtfmt::Pattern pat = dtfmt::compile("%Y %m %d %j %a %H:%M:%S");
  char buf[64];
  size_t checked = 0;
  auto check_day = [&](int64_t day) {
    const civil::Ymd ymd = civil::civil_from_days(day);
    // January 1 is day 1, hence the added one, as %j counts.
    const int64_t yday = day - civil::days_from_civil(ymd.year, 1, 1) + 1;
    static const char* const kDays[] = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
    // Day 0 is a Thursday, index 3 in the table. The floored remainder keeps the index between 0
    // and 6 for days before 1970, where the built-in one could go negative.
    const char* wday = kDays[civil::floor_mod(day + 3, 7)];
    // The first and last second of the day catch spills into a neighbouring day; the third varies
    // with the day number, so other hours and minutes are reached too.
    for (int64_t sod : {int64_t{0}, int64_t{86399}, civil::floor_mod(day * 7919, 86400)}) {
      char want[96];
      // The sign is written apart from the digits because %04lld counts a minus in its width: -1
      // would print as -001 instead of -0001.
      const char* sign = ymd.year < 0 ? "-" : ymd.year > 9999 ? "+" : "";
      const long long mag = ymd.year < 0 ? -ymd.year : ymd.year;
      std::snprintf(want, sizeof want, "%s%04lld %02u %02u %03lld %s %02lld:%02lld:%02lld", sign, mag, ymd.month,
                    ymd.day, static_cast<long long>(yday), wday, static_cast<long long>(sod / 3600),
                    static_cast<long long>(sod / 60 % 60), static_cast<long long>(sod % 60));
      // format_to returns the length it wrote, and that length bounds the string, so buf needs no
      // terminator.
      const std::string got(buf, dtfmt::format_to(pat, OptDateTime::from_parts(day * 86400 + sod, 0), buf));
      if (got != want) throw check::Failure("day " + std::to_string(day) + " gave " + got + ", want " + want);
      ++checked;
    }
  };
  // The Gregorian calendar repeats after 400 years, which is 146097 days.
  const int64_t cycle = 146097;
  // Four starting days, with a cycle checked from each. The second block ends the day before
  // 0000-03-01, which is day -719468. The block starting at -cycle runs for two cycles, so it
  // covers 1570 through 2369 on both sides of day 0.
  for (int64_t lo : {civil::kMinDay, int64_t{-719468} - cycle, int64_t{-cycle}, civil::kMaxDay - cycle + 1})
    for (int64_t d = lo; d < lo + cycle + (lo == -cycle ? cycle : 0); ++d) check_day(d);
  // The stride shares no factor with 7, so the weekday changes from one sample to the next.
  for (int64_t d = civil::kMinDay; d <= civil::kMaxDay; d += 9973) check_day(d);
  // The stride need not land on the last day, so it is checked on its own.
  check_day(civil::kMaxDay);
  // The blocks add up to five cycles at three instants a day; the strided days push the count
  // above that. A loop that ran short would fail here.
  CHECK(checked > 3 * 5 * cycle);
}

TEST(strptime_reads_patterns_like_python) {
  for (const ParseCase& c : parse_cases) {
    OptDateTime got = DateTime::strptime(c.text, c.fmt);
    if (!(got == OptDateTime::from_parts(c.secs, c.nanos)))
      throw check::Failure(std::string("strptime ") + c.text + " with " + c.fmt + " gave " + text(got));
  }
  struct Case { const char* text; const char* fmt; const char* out; };  // out nullptr: missing
  // A date must be fully determined, by year, month and day, by year and day of the year, or by a
  // timestamp. Extra fields are cross-checked, not ignored: a wrong weekday, day of the year or
  // year beside %s makes the result missing. Names and am/pm match in either case, and one space
  // in the pattern accepts two in the text.
  const Case cases[] = {
      {"2024-01-02 03:04:05", "%Y-%m-%d %H:%M:%S", "2024-01-02 03:04:05"},
      {"2024-01-02 03:04:05 x", "%Y-%m-%d %H:%M:%S", nullptr},
      {"not a date", "%Y-%m-%d %H:%M:%S", nullptr},
      {"2024-01-02", "%Y-%m-%d", "2024-01-02 00:00:00"},
      {"2024-01-02 03:04:05", "%Y-%m-%d %H:%M:%Q", nullptr},  // unknown directive: missing, no panic
      {"2024-01-02 03:04", "%Y-%m-%d %H:%M", "2024-01-02 03:04:00"},
      {"12:00", "%H:%M", nullptr},                            // no date
      {"2024-01", "%Y-%m", nullptr},
      {"1704197045", "%s", "2024-01-02 12:04:05"},
      {"1704197045 2024", "%s %Y", "2024-01-02 12:04:05"},
      {"1704197045 2023", "%s %Y", nullptr},                  // contradicts the timestamp
      {"Tue 2024-01-02", "%a %Y-%m-%d", "2024-01-02 00:00:00"},
      {"Mon 2024-01-02", "%a %Y-%m-%d", nullptr},             // wrong weekday
      {"2024 002", "%Y %j", "2024-01-02 00:00:00"},
      {"2024-01-03 002", "%Y-%m-%d %j", nullptr},
      {"13 PM 2024-01-02", "%I %p %Y-%m-%d", nullptr},
      {"12 am 2024-01-02", "%I %p %Y-%m-%d", "2024-01-02 00:00:00"},
      {"2024-01-02 03:04:05.5", "%Y-%m-%d %H:%M:%S.%f", "2024-01-02 03:04:05.500"},
      {"02JAN2024", "%d%b%Y", "2024-01-02 00:00:00"},
      {"2 january 2024", "%d %B %Y", "2024-01-02 00:00:00"},
      {"100%", "%Y%%", nullptr},
      {"2024-01-02  03:04", "%Y-%m-%d %H:%M", "2024-01-02 03:04:00"},
  };
  for (const Case& c : cases) {
    OptDateTime got = DateTime::strptime(c.text, c.fmt);
    // A missing result passes only where the row expects one, and a wrong value fails even if it
    // parsed.
    bool ok = c.out ? (got.has_value() && text(got) == c.out) : got.is_none();
    if (!ok) throw check::Failure(std::string("strptime ") + c.text + " with " + c.fmt + " gave " + text(got));
  }
}

TEST(strftime_then_strptime_round_trips) {
  // Nine digits are needed, since plain %f stops at microseconds and would lose the 1 ns case.
  const char* fmt = "%Y-%m-%d %H:%M:%S.%9f";
  // The list includes both ends of the calendar and the last second of year 9999, so signed years
  // of more than four digits must be read back as they were written.
  for (int64_t secs : {-8334632851200LL, -2208988800LL, -1LL, 0LL, 1704197045LL, 253402300799LL, 8210298412799LL}) {
    for (int32_t ns : {0, 1, 999999999, 500000000}) {
      OptDateTime v = OptDateTime::from_parts(secs, ns);
      CHECK(DateTime::strptime(DateTime::strftime(v, fmt), fmt) == v);
      CHECK(DateTime::parse_str(DateTime::strftime(v, "%Y-%m-%d %H:%M:%S.%9f")) == v);
    }
  }
}

TEST(strftime_and_strptime_arrays_keep_layout) {
  NdArray<OptDateTime> a = NdArray<OptDateTime>::uninit(Shape{2, 3});
  // The array starts uninitialized, so all six cells are assigned before use; cell 4 is the
  // missing one.
  for (size_t i = 0; i < 6; ++i) a.data()[i] = i == 4 ? OptDateTime::none() : at(2024, 1, 1 + unsigned(i));
  NdView<const OptDateTime> t = a.view.as_const().reversed_axes();  // column-major 3 x 2
  NdArray<std::string> s = strftime_array(t, std::string_view("%Y-%m-%d"));
  // The result keeps the column-major strides of its source instead of being repacked by rows.
  CHECK(s.view.strides == t.strides);
  CHECK_EQ(s.view.at_flat(0), std::string("2024-01-01"));
  // Flat positions follow the logical row order of the 3 x 2 view: position 1 is row 0, column 1,
  // which is a[1][0], the fourth cell in memory.
  CHECK_EQ(s.view.at_flat(1), std::string("2024-01-04"));
  CHECK_EQ(s.view.at_flat(3), std::string("NaT"));
  // every other element: row-major result
  NdView<const OptDateTime> flat(a.data(), Shape{6});
  // Takes cells 0, 2 and 4, so the missing cell is the third of the view.
  NdView<const OptDateTime> step = flat.slice_axis(0, 0, 6, 2);
  // Without a pattern the default display is used.
  NdArray<std::string> s2 = strftime_array(step, std::nullopt);
  CHECK(s2.view.strides == (Strides{1}));
  CHECK_EQ(s2.view.at_flat(2), std::string("NaT"));
  // an all-missing array with a rejected pattern does not panic
  NdArray<OptDateTime> missing = NdArray<OptDateTime>::full(Shape{2}, OptDateTime::none());
  CHECK_EQ(strftime_array(missing.view.as_const(), std::string_view("%Q")).view.at_flat(1), std::string("NaT"));
  // The same pattern throws once a present cell has to be formatted.
  CHECK_THROWS(StrError, "%Q", strftime_array(a.view.as_const(), std::string_view("%Q")));

  NdArray<std::string> txt = NdArray<std::string>::from_vector({"2024-01-02", "bad", "2024-01-03"});
  // A text that does not parse makes only its own cell missing; its neighbours are still read.
  NdArray<OptDateTime> p = strptime_array(txt.view.as_const(), "%Y-%m-%d");
  CHECK(p.view.at_flat(0) == at(2024, 1, 2));
  CHECK(p.view.at_flat(1).is_none());
  // With no cells to parse, the shape including its second axis must still carry over.
  NdArray<std::string> empty = NdArray<std::string>::uninit(Shape{0, 4});
  CHECK(strptime_array(empty.view.as_const(), "%Y").shape() == (Shape{0, 4}));
}
