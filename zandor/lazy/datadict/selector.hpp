// Which columns of a data dictionary an expression reads.
#pragma once

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

namespace vornix {

struct ColumnSelector {
  struct Index { int32_t i; };
  struct VecIndex { std::vector<int32_t> v; };
  struct VecName { std::vector<std::string> v; };
  // A name; one that starts with '^' and ends with '$' is matched as a regular expression.
  struct Name { std::string s; };
  struct All {};

  std::variant<Index, VecIndex, VecName, Name, All> v;

  static bool is_pattern(const std::string& s) { return s.size() >= 2 && s.front() == '^' && s.back() == '$'; }
  std::string debug_text() const;
};

}  // namespace vornix
