// Which columns of a data dictionary an expression or a call addresses.
#pragma once

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

namespace vornix {

struct ColumnSelector {
  // One column by position; a negative position counts from the end.
  struct Index { int32_t i; };
  // Several columns by position, in list order.
  struct VecIndex { std::vector<int32_t> v; };
  // Several columns by name; each entry may be a pattern.
  struct VecName { std::vector<std::string> v; };
  // A name; one that starts with '^' and ends with '$' is a pattern matched
  // against the column names.
  struct Name { std::string s; };
  struct All {};

  std::variant<Index, VecIndex, VecName, Name, All> v;

  static bool is_pattern(const std::string& s) { return s.size() >= 2 && s.front() == '^' && s.back() == '$'; }
  // "Index(-1)", "VecIndex([0, 2])", "VecName([\"a\", \"b\"])", "Name(\"a\")", "All".
  std::string debug_text() const;
};

}  // namespace vornix
