// The text of one element of each type, as the text form of arrays shows it.
#pragma once

#include <cstdio>
#include <string>

#include "zandor/base/float_text.hpp"
#include "civil.hpp"
#include "types.hpp"

namespace vornix {

// "2023-01-31 09:30:00" with ".250" / ".250001" / ".250000001" only when the
// fraction is not zero; years outside 0..9999 carry a sign and five characters.
inline std::string datetime_text(const OptDateTime& dt) {
  if (dt.is_none()) return "None";
  int64_t days = civil::floor_div(dt.secs, 86400);
  int64_t sod = civil::floor_mod(dt.secs, 86400);
  civil::Ymd ymd = civil::civil_from_days(days);
  char buf[64];
  int n;
  if (ymd.year >= 0 && ymd.year <= 9999)
    n = std::snprintf(buf, sizeof buf, "%04lld", static_cast<long long>(ymd.year));
  else
    n = std::snprintf(buf, sizeof buf, "%+05lld", static_cast<long long>(ymd.year));
  std::string s(buf, n);
  n = std::snprintf(buf, sizeof buf, "-%02u-%02u %02d:%02d:%02d", ymd.month, ymd.day,
                    static_cast<int>(sod / 3600), static_cast<int>(sod / 60 % 60), static_cast<int>(sod % 60));
  s.append(buf, n);
  int32_t ns = dt.nanos;
  if (ns != 0) {
    if (ns % 1000000 == 0)
      n = std::snprintf(buf, sizeof buf, ".%03d", ns / 1000000);
    else if (ns % 1000 == 0)
      n = std::snprintf(buf, sizeof buf, ".%06d", ns / 1000);
    else
      n = std::snprintf(buf, sizeof buf, ".%09d", ns);
    s.append(buf, n);
  }
  return s;
}

inline std::string timedelta_text(const TimeDelta& td) {
  return "TimeDelta { months: " + std::to_string(td.months) + ", inner: Duration { secs: " +
         std::to_string(td.secs) + ", nanos: " + std::to_string(td.nanos) + " } }";
}

inline std::string quoted_text(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char buf[16];
          std::snprintf(buf, sizeof buf, "\\u{%x}", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

template <class T>
std::string element_text(const T& x) {
  if constexpr (std::is_same_v<T, bool>) {
    return x ? "true" : "false";
  } else if constexpr (std::is_floating_point_v<T>) {
    return float_text_debug(x);
  } else if constexpr (std::is_integral_v<T>) {
    return std::to_string(x);
  } else if constexpr (is_opt_v<T>) {
    if (!x.has_value()) return "None";
    if constexpr (std::is_floating_point_v<value_t<T>>)
      return float_text_plain(*x);
    else
      return std::to_string(*x);
  } else if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, std::string_view>) {
    return quoted_text(x);
  } else if constexpr (std::is_same_v<T, PyObj>) {
    char buf[40];
    std::snprintf(buf, sizeof buf, "Py(%p)", static_cast<void*>(x.get()));
    return buf;
  } else if constexpr (std::is_same_v<T, OptDateTime>) {
    return datetime_text(x);
  } else if constexpr (std::is_same_v<T, TimeDelta>) {
    return timedelta_text(x);
  } else if constexpr (std::is_same_v<T, VecUsize>) {
    std::string s = "[";
    for (size_t i = 0; i < x.size(); ++i) {
      if (i) s += ", ";
      s += std::to_string(x[i]);
    }
    return s + "]";
  }
}

}  // namespace vornix
