// The shared text rules: escaping of user text, the integer reader and the
// one date-time display.
#include <string>

#include "check.hpp"
#include "zandor/base/error.hpp"
#include "zandor/base/int_parse.hpp"
#include "zandor/base/text.hpp"
#include "zandor/datatype/civil.hpp"
#include "zandor/datatype/element_cast.hpp"
#include "zandor/datatype/element_text.hpp"
#include "zandor/elementwise/cast.hpp"

using namespace vornix;

TEST(escaping_follows_the_quoted_literal_rule) {
  using namespace std::string_literals;
  // Both are std::string so that a NUL inside the text survives; the row holding one needs the s
  // suffix, or the literal would end at "a".
  struct Case { std::string in, out; };
  const Case cases[] = {
      {"", ""},
      {"plain text", "plain text"},
      {"say \"hi\"", "say \\\"hi\\\""},
      {"back\\slash", "back\\\\slash"},
      {"a\nb\rc\td", "a\\nb\\rc\\td"},
      {"a\0b"s, "a\\0b"},
      {"\x01", "\\u{1}"},
      {"\x1f", "\\u{1f}"},
      {"\x7f", "\\u{7f}"},
      {"\x1b[0m", "\\u{1b}[0m"},
      {"é ü 中", "é ü 中"},  // UTF-8 is kept byte for byte
  };
  // out is kept without quotes, so one table serves the bare form and the quoted ones.
  for (const Case& c : cases) {
    CHECK_EQ(escaped(c.in), c.out);
    CHECK_EQ(escaped_quoted(c.in), "\"" + c.out + "\"");
    // the element text of strings and the debug form of errors use the same rule
    CHECK_EQ(quoted_text(c.in), "\"" + c.out + "\"");
    CHECK_EQ(element_text(c.in), "\"" + c.out + "\"");
    CHECK_EQ(StrError(c.in).debug(), "StrError(\"" + c.out + "\")");
  }
}

TEST(integer_reader_values_and_failures) {
  struct Case { const char* text; bool ok; int64_t value; IntErrorKind kind; };
  // Reading goes from left to right and the first problem decides the kind. A lone sign is
  // InvalidDigit and not Empty. The smallest int64 must parse although its digits without the sign
  // exceed the largest one.
  const Case cases[] = {
      {"0", true, 0, {}},
      {"007", true, 7, {}},
      {"+42", true, 42, {}},
      {"-42", true, -42, {}},
      {"9223372036854775807", true, std::numeric_limits<int64_t>::max(), {}},
      {"-9223372036854775808", true, std::numeric_limits<int64_t>::min(), {}},
      {"", false, 0, IntErrorKind::Empty},
      {"+", false, 0, IntErrorKind::InvalidDigit},
      {"-", false, 0, IntErrorKind::InvalidDigit},
      {" 1", false, 0, IntErrorKind::InvalidDigit},
      {"1 ", false, 0, IntErrorKind::InvalidDigit},
      {"1_0", false, 0, IntErrorKind::InvalidDigit},
      {"٣", false, 0, IntErrorKind::InvalidDigit},  // only ASCII digits
      {"9223372036854775808", false, 0, IntErrorKind::PosOverflow},
      {"-9223372036854775809", false, 0, IntErrorKind::NegOverflow},
      {"99999999999999999999x", false, 0, IntErrorKind::PosOverflow},  // the overflow comes first
      {"1x99999999999999999999", false, 0, IntErrorKind::InvalidDigit},
  };
  for (const Case& c : cases) {
    IntParse<int64_t> p = parse_int<int64_t>(c.text);
    CHECK_EQ(p.ok, c.ok);
    // value is compared on success only and kind on failure only; the other field of the row is a
    // filler.
    if (c.ok) CHECK_EQ(p.value, c.value);
    else CHECK(p.kind == c.kind);
  }
  // unsigned: '-' is no sign at all
  CHECK(parse_int<uint64_t>("-0").kind == IntErrorKind::InvalidDigit);
  // 2^64 - 1 still fits, and the next line's value, one more, does not.
  CHECK_EQ(parse_int<uint64_t>("18446744073709551615").value, std::numeric_limits<uint64_t>::max());
  CHECK(parse_int<uint64_t>("18446744073709551616").kind == IntErrorKind::PosOverflow);
  // One below the smallest int32, so the limits follow the requested type.
  CHECK(parse_int<int32_t>("-2147483649").kind == IntErrorKind::NegOverflow);
  CHECK_EQ(std::string(int_error_text(IntErrorKind::Empty)), "cannot parse integer from empty string");
  CHECK_EQ(std::string(int_error_text(IntErrorKind::InvalidDigit)), "invalid digit found in string");
  CHECK_EQ(std::string(int_error_text(IntErrorKind::PosOverflow)), "number too large to fit in target type");
  CHECK_EQ(std::string(int_error_text(IntErrorKind::NegOverflow)), "number too small to fit in target type");
}

TEST(parse_failures_quote_the_whole_text_escaped) {
  using namespace std::string_literals;
  // Returning a fixed text when nothing is thrown makes the comparison fail there; exceptions
  // other than StrError pass through.
  auto message = [](auto&& fn) -> std::string {
    try {
      fn();
    } catch (const StrError& e) {
      return e.message();
    }
    return "no error";
  };
  // The reader's own reason comes first, then the whole input, quoted, with its NUL made visible.
  CHECK_EQ(message([] { parse_string_to_i64("a\0b"s); }), "Parse string error: invalid digit found in string: \"a\\0b\"");
  CHECK_EQ(message([] { parse_string_to_f64("1\"\x7f"); }), "Parse string error: invalid float literal: \"1\\\"\\u{7f}\"");
  CHECK_EQ(message([] { parse_string_to_bool("yes\n"); }),
           "Parse string error: provided string was not `true` or `false`: \"yes\\n\"");
  // This message escapes the input but puts no quotes around it.
  CHECK_EQ(message([] { DateTime::parse_str("2020\0-01-01"s); }), "can not parse datetime from string: 2020\\0-01-01");
  // Only the beginning is compared, so the list of names that follows may change freely.
  CHECK(cast_unknown_name_message("f64\0junk"s).starts_with("cast to type: f64\\0junk is not implemented; the names"));
}

TEST(datetime_element_text_is_the_default_display) {
  // Seconds since 1970 plus nanoseconds that count forward, also before the epoch: -1 s and
  // 999,999,000 ns is one microsecond before midnight. The fraction takes none, 3, 6 or 9 digits
  // as needed, and years beyond four digits or below zero carry a sign.
  const OptDateTime values[] = {
      OptDateTime::from_parts(0, 0),
      OptDateTime::from_parts(civil::days_from_civil(2023, 1, 31) * 86400 + 9 * 3600 + 30 * 60, 250'000'000),
      OptDateTime::from_parts(-1, 999'999'000),
      OptDateTime::from_parts(civil::days_from_civil(-1, 3, 1) * 86400, 1),
      OptDateTime::from_parts(civil::days_from_civil(10000, 1, 1) * 86400, 0),
  };
  // Paired with values by index, so both arrays must keep the same order and length.
  const char* texts[] = {"1970-01-01 00:00:00", "2023-01-31 09:30:00.250", "1969-12-31 23:59:59.999999",
                         "-0001-03-01 00:00:00.000000001", "+10000-01-01 00:00:00"};
  for (size_t i = 0; i < std::size(values); ++i) {
    CHECK_EQ(datetime_text(values[i]), texts[i]);
    CHECK_EQ(DateTime::strftime(values[i]), texts[i]);
  }
  // The two functions agree on real times but not on a missing one: None here, NaT from strftime.
  CHECK_EQ(datetime_text(OptDateTime::none()), "None");
  CHECK_EQ(DateTime::strftime(OptDateTime::none()), "NaT");
}
