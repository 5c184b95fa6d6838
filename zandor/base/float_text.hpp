// Shortest round-trip texts of floating-point values.
#pragma once

#include <charconv>
#include <cmath>
#include <string>

namespace vornix {

// The shortest digits d1..dn (no leading or trailing zero) and the exponent e
// with x = ±0.d1..dn * 10^e reading back as x in its own type (a float gets
// float digits, not those of its double widening).  Finite non-zero x only.
struct ShortestDigits {
  bool negative;
  std::string digits;
  int exp;
};

template <class F>
ShortestDigits shortest_digits(F x) {
  // The standard library's shortest scientific form, "-d.ddde+XX", gives the
  // digits; fixed form would print every digit of the binary value instead.
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof(buf), x, std::chars_format::scientific);
  ShortestDigits out{false, {}, 0};
  const char* p = buf;
  if (*p == '-') {
    out.negative = true;
    ++p;
  }
  for (; p < r.ptr && *p != 'e'; ++p)
    if (*p != '.') out.digits += *p;
  int e10 = 0;
  std::from_chars(p + (p[1] == '+' ? 2 : 1), r.ptr, e10);  // from_chars takes '-' but not '+'
  out.exp = e10 + 1;
  while (out.digits.size() > 1 && out.digits.back() == '0') out.digits.pop_back();
  return out;
}

// Positional form, never an exponent; an integral value has no decimal point
// (1.0 -> "1", 1e20 -> "100000000000000000000", 1e-7 -> "0.0000001").
template <class F>
std::string float_text_plain(F x) {
  if (std::isnan(x)) return "NaN";
  if (std::isinf(x)) return x > 0 ? "inf" : "-inf";
  if (x == 0) return std::signbit(x) ? "-0" : "0";
  ShortestDigits d = shortest_digits(x);
  const int n = static_cast<int>(d.digits.size());
  std::string s = d.negative ? "-" : "";
  if (d.exp <= 0) {
    s += "0.";
    s.append(static_cast<size_t>(-d.exp), '0');
    s += d.digits;
  } else if (d.exp < n) {
    s.append(d.digits, 0, static_cast<size_t>(d.exp));
    s += '.';
    s.append(d.digits, static_cast<size_t>(d.exp));
  } else {
    s += d.digits;
    s.append(static_cast<size_t>(d.exp - n), '0');
  }
  return s;
}

// Debug form: exponent notation (lower-case e, no '+', no leading zeros) for
// magnitudes of 1e16 or more and non-zero magnitudes below 1e-4; otherwise
// positional with at least one fractional digit (1.0, 0.5).
template <class F>
std::string float_text_debug(F x) {
  if (std::isnan(x)) return "NaN";
  if (std::isinf(x)) return x > 0 ? "inf" : "-inf";
  F ax = std::fabs(x);
  if (ax >= F(1e16) || (ax != 0 && ax < F(1e-4))) {
    ShortestDigits d = shortest_digits(x);
    std::string s = d.negative ? "-" : "";
    s += d.digits[0];
    if (d.digits.size() > 1) {
      s += '.';
      s.append(d.digits, 1);
    }
    return s + "e" + std::to_string(d.exp - 1);
  }
  std::string s = float_text_plain(x);
  if (s.find('.') == std::string::npos) s += ".0";
  return s;
}

}  // namespace vornix
