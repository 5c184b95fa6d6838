// The text of one element of each type, as the text form of arrays shows it.
#pragma once

#include <cstdio>
#include <string>

#include "zandor/base/float_text.hpp"
#include "zandor/base/text.hpp"
#include "time.hpp"
#include "types.hpp"

namespace vornix {

// The default date-time display ("2023-01-31 09:30:00.250"); "None" for a
// missing element, as for the other nullable elements.
inline std::string datetime_text(const OptDateTime& dt) { return dt.is_none() ? "None" : DateTime::strftime(dt); }

inline std::string timedelta_text(const TimeDelta& td) {
  return "TimeDelta { months: " + std::to_string(td.months) + ", inner: Duration { secs: " +
         std::to_string(td.secs) + ", nanos: " + std::to_string(td.nanos) + " } }";
}

// Strings and names, quoted with their special characters escaped.
inline std::string quoted_text(std::string_view s) { return escaped_quoted(s); }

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
