#include "dict.hpp"

#include <regex>

#include "zandor/base/error.hpp"

namespace vornix {

std::string ColumnSelector::debug_text() const {
  struct Visitor {
    std::string operator()(const Index& x) const { return "Index(" + std::to_string(x.i) + ")"; }
    std::string operator()(const VecIndex& x) const {
      std::string s = "VecIndex([";
      for (size_t i = 0; i < x.v.size(); ++i) s += (i ? ", " : "") + std::to_string(x.v[i]);
      return s + "])";
    }
    std::string operator()(const VecName& x) const {
      std::string s = "VecName([";
      for (size_t i = 0; i < x.v.size(); ++i) s += (i ? ", \"" : "\"") + x.v[i] + "\"";
      return s + "])";
    }
    std::string operator()(const Name& x) const { return "Name(\"" + x.s + "\")"; }
    std::string operator()(const All&) const { return "All"; }
  };
  return std::visit(Visitor{}, v);
}

DataDict::DataDict(std::vector<Expr> columns) : columns_(std::move(columns)) {
  for (size_t i = 0; i < columns_.size(); ++i)
    if (!columns_[i].name()) columns_[i].set_name("column_" + std::to_string(i));
  rebuild_map();
}

void DataDict::rebuild_map() {
  auto map = std::make_shared<std::unordered_map<std::string, size_t>>();
  for (size_t i = 0; i < columns_.size(); ++i)
    if (auto n = columns_[i].name()) (*map)[*n] = i;
  map_ = std::move(map);
}

std::optional<size_t> DataDict::position(const std::string& name) const {
  auto it = map_->find(name);
  if (it == map_->end()) return std::nullopt;
  return it->second;
}

Expr DataDict::column_at(int32_t i) const {
  int64_t n = static_cast<int64_t>(columns_.size());
  int64_t j = i < 0 ? i + n : i;
  if (j < 0 || j >= n) throw StrError("Select index of ot bound");
  return columns_[static_cast<size_t>(j)];
}

std::vector<Expr> DataDict::pattern_columns(const std::string& pattern) const {
  std::regex re;
  try {
    re = std::regex(pattern);
  } catch (const std::regex_error&) {
    throw StrError("Invalid regex!");
  }
  std::vector<Expr> out;
  for (const Expr& c : columns_) {
    auto n = c.name();
    if (n && std::regex_match(*n, re)) out.push_back(c);
  }
  return out;
}

DataDict::Selected DataDict::get(const ColumnSelector& sel) const {
  using CS = ColumnSelector;
  if (auto* x = std::get_if<CS::Index>(&sel.v)) return column_at(x->i);
  if (auto* x = std::get_if<CS::Name>(&sel.v)) {
    if (CS::is_pattern(x->s)) return pattern_columns(x->s);
    auto pos = position(x->s);
    if (!pos) throw StrError("Column " + x->s + " doesn't exist!");
    return columns_.at(*pos);
  }
  if (auto* x = std::get_if<CS::VecIndex>(&sel.v)) {
    std::vector<Expr> out;
    for (int32_t i : x->v) out.push_back(column_at(i));
    return out;
  }
  if (auto* x = std::get_if<CS::VecName>(&sel.v)) {
    std::vector<Expr> out;
    for (const std::string& name : x->v) {
      Selected one = get(ColumnSelector{CS::Name{name}});
      if (auto* e = std::get_if<Expr>(&one))
        out.push_back(*e);
      else
        for (Expr& e2 : std::get<std::vector<Expr>>(one)) out.push_back(std::move(e2));
    }
    return out;
  }
  return columns_;  // All
}

}  // namespace vornix
