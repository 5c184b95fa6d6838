// The data dictionary: named expressions like the columns of a data frame.
//
// Columns are an ordered list of expression handles; a column's name lives in
// its node.  A shared map from name to position (copied on first write, so a
// copy or an evaluation context made earlier keeps the map it had) finds a
// column by name; with repeated names it holds the last column of the name.
// Every placement is by name: an assigned expression takes a name and goes
// into the column of that name, replacing it, or at the end.
//
// Each column also carries the Python objects whose memory its chain reads in
// place (its kept objects).  They travel with the column, not with its name,
// so two columns of one name never lose each other's.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include "selector.hpp"
#include "zandor/datatype/pyobj.hpp"
#include "zandor/lazy/expr_core/expr.hpp"

namespace vornix {

// The kept objects of a column: nullopt when the column keeps no entry (it
// owns its data), otherwise the list, possibly empty.
using KeptObjects = std::optional<std::vector<PyObj>>;

class DataDict {
 public:
  using NameMap = std::unordered_map<std::string, size_t>;
  using Selected = std::variant<Expr, std::vector<Expr>>;

  DataDict() = default;
  // With names, column i is named names[i] (the lists have one length).
  // Without, columns keep their nodes' names and a nameless one is named
  // "column_{k}", k counting the nameless columns from 0.
  explicit DataDict(std::vector<Expr> columns, std::optional<std::vector<std::string>> names = std::nullopt,
                    std::vector<KeptObjects> kept = {});

  size_t len() const { return data_.size(); }
  const std::vector<Expr>& columns() const { return data_; }
  const KeptObjects& kept(size_t i) const { return kept_[i]; }
  const NameMap& map() const { return *map_; }
  std::optional<size_t> position(const std::string& name) const;
  // The name of column i, and the names in column order.
  std::string name_at(size_t i) const;
  std::vector<std::string> names() const;
  // "column_{k}" for the first k whose name is not in the map.
  std::string fresh_name() const;

  // The names a selector addresses, existing or not (a plain name is itself;
  // a pattern gives the matching names; lists are joined in order).
  std::vector<std::string> select_names(const ColumnSelector& sel) const;
  // The selected columns (their own handles): one for a position or a plain
  // name, a list for everything else.
  Selected get(const ColumnSelector& sel) const;
  // The column a plain name selects, found without copying a handle; null
  // for any other selector, and for a name that finds none (get reports it).
  const Expr* named_column(const ColumnSelector& sel) const;
  // The positions of the selected columns, each once, in column order; list
  // selectors choose what exists and are lenient about the rest.
  std::vector<size_t> get_positions(const ColumnSelector& sel) const;

  // Puts the expression into the column of its name (replacing it) or at the
  // end; returns the position.  A nameless expression is refused.
  size_t insert(Expr e, KeptObjects kept);
  // Assigns values to the columns the selector names (see dict.cpp).  A
  // failure part-way leaves the pairs before it placed.
  void set(const ColumnSelector& sel, std::vector<Expr> values, std::vector<KeptObjects> kept);
  // Removes the selected columns; returns the selected names that were columns.
  std::vector<std::string> drop_columns(const ColumnSelector& sel);
  // Gives every column a new name (one per column).
  void set_names(const std::vector<std::string>& names);
  // Replaces column i by values[i], which takes column i's name.
  void replace_columns(std::vector<Expr> values, std::vector<KeptObjects> kept);
  // Drops every column.
  void clear();

  // New nodes over the columns, the same map, copies of the kept lists.
  DataDict copy() const;
  // The evaluation context of this dictionary: new nodes over the columns and
  // the same map, nothing kept.
  Context snapshot() const;

  // Evaluates the selected columns in place, each under a snapshot of this
  // dictionary, on the worker pool when there are several.  Afterwards a
  // column that owns its data drops its kept objects.
  void eval_columns(const ColumnSelector& sel);

 private:
  NameMap& map_mut();
  // The position of an index counted from the end when negative.
  size_t index_position(int32_t i) const;
  void assign_name(const std::string& name, Expr e, KeptObjects kept);
  void rebuild_map();

  std::vector<Expr> data_;
  std::vector<KeptObjects> kept_;
  std::shared_ptr<NameMap> map_ = std::make_shared<NameMap>();
  // A snapshot's names, taken when it is made: patterns resolved during an
  // evaluation read them without locking columns that others are evaluating.
  std::optional<std::vector<std::string>> fixed_names_;
};

// The compiled form of a column pattern, compiled once and shared (patterns
// are few: they are written by users to pick columns); "Invalid regex!" when
// it does not compile, also for back-references, which only backtracking can
// match.  Matching takes time linear in the name's length.
class ColumnPattern;
std::shared_ptr<const ColumnPattern> column_pattern(const std::string& text);
// Whether the pattern finds a match anywhere in the name.
bool pattern_matches(const ColumnPattern& p, const std::string& name);

}  // namespace vornix
