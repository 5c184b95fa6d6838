// Small text rules shared by every layer: ASCII character classes and the
// escaped form in which user text appears in element texts and messages.
#pragma once

#include <string>
#include <string_view>

namespace vornix {

inline constexpr bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
inline constexpr bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
inline constexpr char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Appends `s` with the escapes of a quoted literal: \" \\ \n \r \t \0, and any
// other control character or DEL as \u{hex} (lower case, no leading zeros:
// \u{1}, \u{7f}).  Every other byte, UTF-8 sequences included, is kept, so
// no byte of the text is lost and none is invisible.
inline void append_escaped(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += "\\u{";
          if (c >= 0x10) out += kHex[c >> 4];
          out += kHex[c & 0xf];
          out += '}';
        } else {
          out += ch;
        }
    }
  }
}

// The escaped text alone, for messages that show user text unquoted.
inline std::string escaped(std::string_view s) {
  std::string out;
  append_escaped(out, s);
  return out;
}

// The escaped text between double quotes: "a\"b".
inline std::string escaped_quoted(std::string_view s) {
  std::string out = "\"";
  append_escaped(out, s);
  out += '"';
  return out;
}

}  // namespace vornix
