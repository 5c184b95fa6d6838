// strftime / strptime patterns for DateTime values: one engine for
// formatting, for parsing with a user pattern, and for the built-in list of
// patterns that casts of text to date-times try.
//
// Directives: %Y %y %m %d %e %H %I %M %S %f (%3f %6f %9f) %p %j %b %h %B %a %A
// %F (= %Y-%m-%d) %T (= %H:%M:%S) %D (= %m/%d/%y) %R (= %H:%M) %s %%.
// Formatting: %f writes microseconds (6 digits), %3f / %9f milliseconds /
// nanoseconds.  Parsing: %f reads 1 to 9 digits as a fraction of a second;
// a blank in the pattern matches any run of white space (also none); numeric
// fields skip leading blanks and take 1-2 digits (%Y up to 4, or a sign and
// more; %j up to 3); names match case-insensitively, full or abbreviated.
// A parse needs a full date (year with month and day, year with day of year,
// or %s); unread time fields are zero, so a date-only pattern gives midnight.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zandor/base/ndarray.hpp"
#include "time.hpp"

namespace vornix::dtfmt {

struct Item {
  enum Kind : uint8_t { Literal, Space, Field } kind;
  char c;         // the literal byte, or the directive letter
  uint8_t width;  // digits of %3f / %6f / %9f (0: plain)
};

// Where a text of a pattern's fixed length holds its numbers at full width
// (see Pattern::fixed_len): a byte to match, or a number of `width` digits
// for field slot `slot` (`pivot`: a two-digit year).
struct FixedByte {
  uint8_t at;
  char c;
  bool space;
};
struct FixedNumber {
  uint8_t at, width, slot;
  bool pivot;
};

// A compiled pattern; `valid` is false when it holds an unknown directive.
struct Pattern {
  std::vector<Item> items;
  bool valid = true;
  std::string bad;     // the first unknown directive, for the error text
  size_t max_len = 0;  // the longest text one value can give
  // A pattern of numbers (%Y %y %m %d %e %H %I %M %S %j), literals and
  // blanks only: the length of a text holding every number at its full
  // width and one blank for each blank (0 for other patterns).  Such a text
  // is read at fixed places first; whatever that does not read takes the
  // general parse.
  size_t fixed_len = 0;
  std::vector<FixedByte> fixed_bytes;
  std::vector<FixedNumber> fixed_numbers;
};

Pattern compile(std::string_view fmt);
// Appends the formatted present value; fails (StrError) for an invalid pattern.
void format(const Pattern& p, const OptDateTime& dt, std::string& out);
// Writes the formatted present value to `buf` (room for p.max_len bytes) and
// returns its length; the pattern must be valid.
size_t format_to(const Pattern& p, const OptDateTime& dt, char* buf);
// Missing when the text does not parse (an invalid pattern parses nothing).
OptDateTime parse(const Pattern& p, std::string_view text);

// The default display: "2024-01-02 03:04:05" plus ".500" / ".000001" /
// ".000000001" when the fraction is not zero; "NaT" for missing.
std::string default_text(const OptDateTime& dt);

}  // namespace vornix::dtfmt

namespace vornix {

// Array forms: a new owned array of the source's shape, laid out by the
// keep-a-contiguous-layout rule.  The pattern is compiled once.
NdArray<std::string> strftime_array(const NdView<const OptDateTime>& src, std::optional<std::string_view> fmt);
NdArray<OptDateTime> strptime_array(const NdView<const std::string>& src, std::string_view fmt);

}  // namespace vornix
