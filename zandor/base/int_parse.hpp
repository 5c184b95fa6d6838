// The decimal integer reader behind every integer read from text: casts of
// text to integers, duration rules and date-time fields.
#pragma once

#include <cstdint>
#include <string_view>
#include <type_traits>

#include "text.hpp"

namespace vornix {

enum class IntErrorKind : uint8_t { Empty, InvalidDigit, PosOverflow, NegOverflow };

// What each failure reads as in messages.
inline const char* int_error_text(IntErrorKind k) {
  switch (k) {
    case IntErrorKind::Empty: return "cannot parse integer from empty string";
    case IntErrorKind::InvalidDigit: return "invalid digit found in string";
    case IntErrorKind::PosOverflow: return "number too large to fit in target type";
    case IntErrorKind::NegOverflow: return "number too small to fit in target type";
  }
  return "";
}

// Outcome of reading an integer: a value, or the failure kind.
template <class I>
struct IntParse {
  bool ok = false;
  I value = 0;
  IntErrorKind kind = IntErrorKind::Empty;
};

// The whole text as a decimal integer: an optional '+' (or '-' for signed
// types) and ASCII digits, leading zeros allowed, nothing else (no blanks).
// A sign alone is an invalid digit; the first faulty byte decides, and a step
// that leaves I's range is an overflow in the direction of the sign.
template <class I>
IntParse<I> parse_int(std::string_view s) {
  static_assert(std::is_integral_v<I>);
  IntParse<I> r;
  if (s.empty()) {
    r.kind = IntErrorKind::Empty;
    return r;
  }
  size_t i = 0;
  bool neg = false;
  if (s[0] == '+' || (std::is_signed_v<I> && s[0] == '-')) {
    neg = s[0] == '-';
    i = 1;
  }
  if (i == s.size()) {
    r.kind = IntErrorKind::InvalidDigit;
    return r;
  }
  I v = 0;
  for (; i < s.size(); ++i) {
    if (!is_ascii_digit(s[i])) {
      r.kind = IntErrorKind::InvalidDigit;
      return r;
    }
    const I d = static_cast<I>(s[i] - '0');
    // Negative numbers accumulate downward so that the minimum itself fits.
    if (__builtin_mul_overflow(v, I(10), &v) || (neg ? __builtin_sub_overflow(v, d, &v) : __builtin_add_overflow(v, d, &v))) {
      r.kind = neg ? IntErrorKind::NegOverflow : IntErrorKind::PosOverflow;
      return r;
    }
  }
  r.ok = true;
  r.value = v;
  return r;
}

}  // namespace vornix
