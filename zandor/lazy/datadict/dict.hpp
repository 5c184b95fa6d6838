// The data dictionary: named expressions like the columns of a data frame.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include "zandor/lazy/expr_core/expr.hpp"
#include "selector.hpp"

namespace vornix {

class DataDict {
 public:
  DataDict() = default;
  // Columns named from their expressions' names, "column_{i}" where a name is missing.
  explicit DataDict(std::vector<Expr> columns);

  const std::vector<Expr>& columns() const { return columns_; }
  std::vector<Expr>& columns() { return columns_; }
  size_t len() const { return columns_.size(); }
  std::optional<size_t> position(const std::string& name) const;

  // One column, or a list of columns for list selectors, patterns and All.
  using Selected = std::variant<Expr, std::vector<Expr>>;
  Selected get(const ColumnSelector& sel) const;

  // Rebuilds the name-to-position map from the columns' names.
  void rebuild_map();

 private:
  Expr column_at(int32_t i) const;
  std::vector<Expr> pattern_columns(const std::string& pattern) const;

  std::vector<Expr> columns_;
  std::shared_ptr<std::unordered_map<std::string, size_t>> map_ = std::make_shared<std::unordered_map<std::string, size_t>>();
};

}  // namespace vornix
