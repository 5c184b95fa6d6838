// Shortest round-trip texts of floating-point values.
#pragma once

#include <charconv>
#include <cmath>
#include <string>

namespace vornix {

// Positional form, shortest digits that read back as the same value; an
// integral value has no decimal point (1.0 -> "1", 1e20 -> "100000000000000000000").
template <class F>
std::string float_text_plain(F x) {
  if (std::isnan(x)) return "NaN";
  if (std::isinf(x)) return x > 0 ? "inf" : "-inf";
  char buf[400];
  auto r = std::to_chars(buf, buf + sizeof(buf), x, std::chars_format::fixed);
  return std::string(buf, r.ptr);
}

// Debug form: exponent notation (lower-case e, no '+', no leading zeros) for
// magnitudes of 1e16 or more and non-zero magnitudes below 1e-4; otherwise
// positional with at least one fractional digit (1.0, 0.5).
template <class F>
std::string float_text_debug(F x) {
  if (std::isnan(x)) return "NaN";
  if (std::isinf(x)) return x > 0 ? "inf" : "-inf";
  F ax = std::fabs(x);
  char buf[400];
  if (ax >= F(1e16) || (ax != 0 && ax < F(1e-4))) {
    auto r = std::to_chars(buf, buf + sizeof(buf), x, std::chars_format::scientific);
    std::string s(buf, r.ptr);
    size_t e = s.find('e');
    std::string mant = s.substr(0, e);
    int exp = std::stoi(s.substr(e + 1));
    return mant + "e" + std::to_string(exp);
  }
  auto r = std::to_chars(buf, buf + sizeof(buf), x, std::chars_format::fixed);
  std::string s(buf, r.ptr);
  if (s.find('.') == std::string::npos) s += ".0";
  return s;
}

}  // namespace vornix
