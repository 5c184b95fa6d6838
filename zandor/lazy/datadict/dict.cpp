#include "dict.hpp"

#include <atomic>
#include <exception>
#include <mutex>
#include <pthread.h>
#include <regex>
#include <unordered_set>

#include "zandor/base/error.hpp"
#include "zandor/base/pool.hpp"
#include "zandor/base/text.hpp"

namespace vornix {

// ---------------------------------------------------------------- selectors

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
      for (size_t i = 0; i < x.v.size(); ++i) s += (i ? ", " : "") + escaped_quoted(x.v[i]);
      return s + "])";
    }
    std::string operator()(const Name& x) const { return "Name(" + escaped_quoted(x.s) + ")"; }
    std::string operator()(const All&) const { return "All"; }
  };
  return std::visit(Visitor{}, v);
}

namespace {

// The engine walks a pattern recursively: compiling nests one call per group,
// and a match nests one call per state of the compiled pattern.  Matching
// follows all ways through the pattern at once (the engine's polynomial mode),
// so the depth never grows with the name's length and no pattern backtracks
// without end; patterns that need backtracking (back-references) do not
// compile.  A short pattern without counted repetitions stays shallow on any
// thread; the others are compiled and matched on a thread whose stack holds
// the deepest pattern the engine accepts (it caps the number of states).
constexpr auto kPatternSyntax = std::regex::ECMAScript | std::regex_constants::__polynomial;
constexpr size_t kShallowPattern = 128;
constexpr size_t kDeepStack = size_t(256) << 20;  // reserved, touched only as deep as used

bool is_deep(const std::string& text) {
  return text.size() > kShallowPattern || text.find('{') != std::string::npos;
}

template <class F>
void on_deep_stack(F&& f) {
  struct Job {
    std::remove_reference_t<F>* f;
    std::exception_ptr error;
  } job{&f, nullptr};
  auto body = [](void* arg) -> void* {
    Job* j = static_cast<Job*>(arg);
    try {
      (*j->f)();
    } catch (...) {
      j->error = std::current_exception();
    }
    return nullptr;
  };
  pthread_attr_t attr;
  pthread_t thread;
  bool started = pthread_attr_init(&attr) == 0;
  if (started) {
    started = pthread_attr_setstacksize(&attr, kDeepStack) == 0 && pthread_create(&thread, &attr, body, &job) == 0;
    pthread_attr_destroy(&attr);
  }
  if (!started) throw StrError("Not enough memory to match a column pattern");
  pthread_join(thread, nullptr);
  if (job.error) std::rethrow_exception(job.error);
}

// The capturing groups of a pattern, or fewer where a bracket is read
// either way ("[]" and "[^]" are taken as opening a class that the "]"
// does not close).  Each group takes two states of the engine, its start
// and its end.
size_t capturing_groups(const std::string& t) {
  size_t n = 0;
  bool in_class = false;
  for (size_t i = 0; i < t.size(); ++i) {
    const char c = t[i];
    if (c == '\\') {
      ++i;
    } else if (in_class) {
      in_class = c != ']';
    } else if (c == '[') {
      in_class = true;
      if (i + 1 < t.size() && t[i + 1] == '^') ++i;
      if (i + 1 < t.size() && t[i + 1] == ']') ++i;
    } else if (c == '(' && (i + 1 == t.size() || t[i + 1] != '?')) {
      ++n;
    }
  }
  return n;
}

}  // namespace

class ColumnPattern {
 public:
  explicit ColumnPattern(const std::string& text) : deep(is_deep(text)) {
#ifdef _GLIBCXX_REGEX_STATE_LIMIT
    // a pattern of more groups than the engine has states for never
    // compiles: refused before the engine nests a call per group to find
    // that out (AddressSanitizer cannot follow a throw through more than
    // 64 MiB of stack, and then reports a false overflow)
    if (capturing_groups(text) > _GLIBCXX_REGEX_STATE_LIMIT / 2)
      throw std::regex_error(std::regex_constants::error_space);
#endif
    if (deep)
      on_deep_stack([&] { re.assign(text, kPatternSyntax); });
    else
      re.assign(text, kPatternSyntax);
  }
  std::regex re;
  bool deep;
};

std::shared_ptr<const ColumnPattern> column_pattern(const std::string& text) {
  // Compiled patterns by text; a text that does not compile is remembered as null.
  static std::mutex m;
  static std::unordered_map<std::string, std::shared_ptr<const ColumnPattern>> cache;
  constexpr size_t kMaxCached = 1024;  // a program generating patterns without end still runs in bounded memory
  {
    std::lock_guard<std::mutex> lk(m);
    auto it = cache.find(text);
    if (it != cache.end()) {
      if (!it->second) throw StrError("Invalid regex!");
      return it->second;
    }
  }
  std::shared_ptr<const ColumnPattern> p;
  try {
    p = std::make_shared<const ColumnPattern>(text);
  } catch (const std::regex_error&) {
  }
  {
    std::lock_guard<std::mutex> lk(m);
    if (cache.size() >= kMaxCached) cache.clear();
    cache.emplace(text, p);
  }
  if (!p) throw StrError("Invalid regex!");
  return p;
}

namespace {

// Whether the pattern matches each name: a deep pattern tests them all on one
// thread of its own (a thread a name made a counted pattern over thousands of
// columns a hundred times slower than the matching).
std::vector<bool> matches_of(const ColumnPattern& p, const std::vector<std::string>& names) {
  std::vector<bool> out(names.size(), false);
  auto run = [&] {
    for (size_t i = 0; i < names.size(); ++i) out[i] = std::regex_search(names[i], p.re);
  };
  if (!p.deep)
    run();
  else if (!names.empty())
    on_deep_stack(run);
  return out;
}

}  // namespace

bool pattern_matches(const ColumnPattern& p, const std::string& name) { return matches_of(p, {name})[0]; }

namespace {

[[noreturn]] void unwrap_none() { panic("called `Option::unwrap()` on a `None` value"); }

std::string column_name(const Expr& e) {
  std::optional<std::string> n = e.name();
  if (!n) unwrap_none();
  return std::move(*n);
}

[[noreturn]] void missing_column(const std::string& name) {
  throw StrError("Column " + escaped(name) + " doesn't exist!");
}

constexpr const char* kSelectedCount = "The number of expressions to set doesn't match the number of selected columns!";

}  // namespace

// ---------------------------------------------------------------- construction

DataDict::DataDict(std::vector<Expr> columns, std::optional<std::vector<std::string>> names,
                   std::vector<KeptObjects> kept)
    : data_(std::move(columns)), kept_(std::move(kept)) {
  if (kept_.empty()) kept_.resize(data_.size());
  if (kept_.size() != data_.size() || (names && names->size() != data_.size()))
    panic("internal error: entered unreachable code: columns and names differ in number");
  NameMap& m = *map_;
  size_t nameless = 0;
  for (size_t i = 0; i < data_.size(); ++i) {
    std::string name;
    if (names) {
      name = (*names)[i];
      data_[i].set_name(name);
    } else if (std::optional<std::string> own = data_[i].name()) {
      name = std::move(*own);
    } else {
      name = "column_" + std::to_string(nameless++);
      data_[i].set_name(name);
    }
    m[name] = i;  // a repeated name ends at its last column
  }
}

DataDict DataDict::copy() const {
  DataDict out;
  out.data_.reserve(data_.size());
  for (const Expr& c : data_) out.data_.push_back(c.new_child());
  out.kept_ = kept_;
  out.map_ = map_;
  return out;
}

Context DataDict::snapshot() const {
  auto out = std::make_shared<DataDict>();
  out->data_.reserve(data_.size());
  for (const Expr& c : data_) out->data_.push_back(c.new_child());
  out->kept_.resize(data_.size());
  out->map_ = map_;
  out->fixed_names_ = names();
  return out;
}

// ---------------------------------------------------------------- names

DataDict::NameMap& DataDict::map_mut() {
  if (map_.use_count() > 1) map_ = std::make_shared<NameMap>(*map_);
  return *map_;
}

void DataDict::rebuild_map() {
  auto m = std::make_shared<NameMap>();
  for (size_t i = 0; i < data_.size(); ++i) (*m)[column_name(data_[i])] = i;
  map_ = std::move(m);
}

std::optional<size_t> DataDict::position(const std::string& name) const {
  auto it = map_->find(name);
  if (it == map_->end()) return std::nullopt;
  return it->second;
}

std::string DataDict::name_at(size_t i) const { return fixed_names_ ? (*fixed_names_)[i] : column_name(data_[i]); }

std::vector<std::string> DataDict::names() const {
  if (fixed_names_) return *fixed_names_;
  std::vector<std::string> out;
  out.reserve(data_.size());
  for (const Expr& c : data_) out.push_back(column_name(c));
  return out;
}

std::string DataDict::fresh_name() const {
  for (size_t k = 0;; ++k) {
    std::string s = "column_" + std::to_string(k);
    if (!map_->count(s)) return s;
  }
}

size_t DataDict::index_position(int32_t i) const {
  const int64_t n = static_cast<int64_t>(data_.size());
  const int64_t j = i < 0 ? i + n : i;
  // Below the first column is no column (rather than a new one's name).
  if (j < 0) throw StrError("Column doesn't exist!");
  if (j >= n) throw StrError("Select index of ot bound");
  return static_cast<size_t>(j);
}

namespace {

// The positions (in column order) of the columns whose names the pattern matches.
template <class F>
void for_each_match(const DataDict& d, const std::string& pattern, F&& f) {
  std::shared_ptr<const ColumnPattern> p = column_pattern(pattern);
  const std::vector<bool> hits = matches_of(*p, d.names());
  for (size_t i = 0; i < hits.size(); ++i)
    if (hits[i]) f(i);
}

}  // namespace

std::vector<std::string> DataDict::select_names(const ColumnSelector& sel) const {
  using CS = ColumnSelector;
  std::vector<std::string> out;
  auto add_name = [&](const std::string& s) {
    if (!CS::is_pattern(s)) {
      out.push_back(s);
      return;
    }
    for_each_match(*this, s, [&](size_t i) { out.push_back(name_at(i)); });
  };
  if (auto* x = std::get_if<CS::Index>(&sel.v)) {
    out.push_back(name_at(index_position(x->i)));
  } else if (auto* x = std::get_if<CS::VecIndex>(&sel.v)) {
    for (int32_t i : x->v) out.push_back(name_at(index_position(i)));
  } else if (auto* x = std::get_if<CS::VecName>(&sel.v)) {
    for (const std::string& s : x->v) add_name(s);
  } else if (auto* x = std::get_if<CS::Name>(&sel.v)) {
    add_name(x->s);
  } else {
    out = names();
  }
  return out;
}

// ---------------------------------------------------------------- lookup

const Expr* DataDict::named_column(const ColumnSelector& sel) const {
  const auto* x = std::get_if<ColumnSelector::Name>(&sel.v);
  if (!x || ColumnSelector::is_pattern(x->s)) return nullptr;
  std::optional<size_t> p = position(x->s);
  return p && *p < data_.size() ? &data_[*p] : nullptr;
}

DataDict::Selected DataDict::get(const ColumnSelector& sel) const {
  using CS = ColumnSelector;
  // One column for a plain name, the matching ones for a pattern.
  auto by_name = [&](const std::string& s, std::vector<Expr>* list) -> std::optional<Expr> {
    if (CS::is_pattern(s)) {
      for_each_match(*this, s, [&](size_t i) { list->push_back(data_[i]); });
      return std::nullopt;
    }
    std::optional<size_t> p = position(s);
    if (!p) missing_column(s);
    if (*p >= data_.size()) throw StrError("Select index of ot bound");
    return data_[*p];
  };
  if (auto* x = std::get_if<CS::Index>(&sel.v)) return data_[index_position(x->i)];
  if (auto* x = std::get_if<CS::Name>(&sel.v)) {
    std::vector<Expr> list;
    if (std::optional<Expr> one = by_name(x->s, &list)) return *one;
    return list;
  }
  std::vector<Expr> out;
  if (auto* x = std::get_if<CS::VecIndex>(&sel.v)) {
    for (int32_t i : x->v) out.push_back(data_[index_position(i)]);
  } else if (auto* x = std::get_if<CS::VecName>(&sel.v)) {
    // A name missing from the list fails like a single missing name does.
    for (const std::string& s : x->v)
      if (std::optional<Expr> one = by_name(s, &out)) out.push_back(*one);
  } else {
    out = data_;
  }
  return out;
}

std::vector<size_t> DataDict::get_positions(const ColumnSelector& sel) const {
  using CS = ColumnSelector;
  const size_t n = data_.size();
  if (auto* x = std::get_if<CS::Index>(&sel.v)) return {index_position(x->i)};
  if (auto* x = std::get_if<CS::Name>(&sel.v)) {
    if (!CS::is_pattern(x->s)) {
      std::optional<size_t> p = position(x->s);
      if (!p) missing_column(x->s);
      if (*p >= n) throw StrError("Select index of ot bound");
      return {*p};
    }
    std::vector<size_t> out;
    for_each_match(*this, x->s, [&](size_t i) { out.push_back(i); });
    return out;
  }
  std::vector<bool> chosen(n, false);
  if (auto* x = std::get_if<CS::VecIndex>(&sel.v)) {
    for (int32_t i : x->v) {
      const int64_t j = i < 0 ? i + static_cast<int64_t>(n) : i;
      if (j < 0) throw StrError("Column doesn't exist!");
      if (j < static_cast<int64_t>(n)) chosen[static_cast<size_t>(j)] = true;
    }
  } else if (auto* x = std::get_if<CS::VecName>(&sel.v)) {
    std::unordered_set<std::string> plain;
    std::vector<std::shared_ptr<const ColumnPattern>> patterns;
    for (const std::string& s : x->v) {
      if (CS::is_pattern(s))
        patterns.push_back(column_pattern(s));
      else
        plain.insert(s);
    }
    const std::vector<std::string> all = names();
    for (size_t i = 0; i < n; ++i) chosen[i] = plain.count(all[i]) > 0;
    for (const auto& p : patterns) {
      const std::vector<bool> hits = matches_of(*p, all);
      for (size_t i = 0; i < n; ++i) chosen[i] = chosen[i] || hits[i];
    }
  } else {
    chosen.assign(n, true);
  }
  std::vector<size_t> out;
  for (size_t i = 0; i < n; ++i)
    if (chosen[i]) out.push_back(i);
  return out;
}

// ---------------------------------------------------------------- changes

size_t DataDict::insert(Expr e, KeptObjects kept) {
  std::optional<std::string> name = e.name();
  if (!name) throw StrError("The name of the value expression is None!");
  NameMap& m = map_mut();
  auto it = m.find(*name);
  if (it != m.end()) {
    const size_t p = it->second;
    data_[p] = std::move(e);
    kept_[p] = std::move(kept);
    return p;
  }
  const size_t p = data_.size();
  m.emplace(std::move(*name), p);
  data_.push_back(std::move(e));
  kept_.push_back(std::move(kept));
  return p;
}

void DataDict::assign_name(const std::string& name, Expr e, KeptObjects kept) {
  e.set_name(name);
  insert(std::move(e), std::move(kept));
}

// Assignment, by selector:
//   Index i     the value keeps its own name, or takes column i's name (a
//               fresh default name past the end), and goes where that name is
//   VecIndex    pairwise as Index
//   Name        a plain name: the value is named so; a pattern: the values
//               are named after the matching columns, pairwise
//   VecName     the names of the entries (plain or matched), pairwise
//   All         the column names, pairwise
// Counts are checked before anything changes.
void DataDict::set(const ColumnSelector& sel, std::vector<Expr> values, std::vector<KeptObjects> kept) {
  using CS = ColumnSelector;
  if (kept.empty()) kept.resize(values.size());
  if (kept.size() != values.size()) panic("internal error: entered unreachable code: values and kept lists differ");
  auto one = [&]() {
    if (values.size() != 1) throw StrError("The input should not be a vector of expressions!");
  };
  auto by_index = [&](int32_t i, Expr e, KeptObjects k) {
    const int64_t n = static_cast<int64_t>(data_.size());
    const int64_t j = i < 0 ? i + n : i;
    if (j < 0) throw StrError("Column doesn't exist!");
    if (!e.name()) e.set_name(j < n ? column_name(data_[static_cast<size_t>(j)]) : fresh_name());
    insert(std::move(e), std::move(k));
  };
  auto pairwise = [&](const std::vector<std::string>& names, const char* count_message) {
    if (names.size() != values.size()) throw StrError(count_message);
    for (size_t i = 0; i < names.size(); ++i) assign_name(names[i], std::move(values[i]), std::move(kept[i]));
  };
  if (auto* x = std::get_if<CS::Index>(&sel.v)) {
    one();
    by_index(x->i, std::move(values[0]), std::move(kept[0]));
  } else if (auto* x = std::get_if<CS::VecIndex>(&sel.v)) {
    if (x->v.size() != values.size()) throw StrError(kSelectedCount);
    for (size_t i = 0; i < values.size(); ++i) by_index(x->v[i], std::move(values[i]), std::move(kept[i]));
  } else if (auto* x = std::get_if<CS::Name>(&sel.v)) {
    if (CS::is_pattern(x->s)) {
      pairwise(select_names(sel), kSelectedCount);
    } else {
      one();
      assign_name(x->s, std::move(values[0]), std::move(kept[0]));
    }
  } else if (std::holds_alternative<CS::VecName>(sel.v)) {
    pairwise(select_names(sel), kSelectedCount);
  } else {
    if (values.size() != data_.size())
      throw StrError("The number of expressions to set doesn't match the number of columns!");
    pairwise(names(), kSelectedCount);
  }
}

std::vector<std::string> DataDict::drop_columns(const ColumnSelector& sel) {
  std::vector<std::string> selected = select_names(sel);
  std::vector<std::string> removed;
  std::unordered_set<std::string> gone;
  for (std::string& s : selected)
    if (map_->count(s) && gone.insert(s).second) removed.push_back(std::move(s));
  if (removed.empty()) return removed;
  std::vector<Expr> data;
  std::vector<KeptObjects> kept;
  for (size_t i = 0; i < data_.size(); ++i) {
    if (gone.count(column_name(data_[i]))) continue;
    data.push_back(std::move(data_[i]));
    kept.push_back(std::move(kept_[i]));
  }
  data_ = std::move(data);
  kept_ = std::move(kept);
  rebuild_map();
  return removed;
}

void DataDict::set_names(const std::vector<std::string>& names) {
  if (names.size() != data_.size()) throw StrError("The length of names are not equal to the number of expressions");
  for (size_t i = 0; i < names.size(); ++i) data_[i].set_name(names[i]);
  rebuild_map();
}

void DataDict::replace_columns(std::vector<Expr> values, std::vector<KeptObjects> kept) {
  if (values.size() != data_.size() || kept.size() != data_.size())
    panic("internal error: entered unreachable code: one value per column is needed");
  for (size_t i = 0; i < values.size(); ++i) {
    values[i].set_name(column_name(data_[i]));
    data_[i] = std::move(values[i]);
    kept_[i] = std::move(kept[i]);
  }
}

void DataDict::clear() {
  data_.clear();
  kept_.clear();
  map_ = std::make_shared<NameMap>();
}

// ---------------------------------------------------------------- evaluation

namespace {

bool owns_its_data(const Expr& e) {
  NodeLock lk(e.node());
  const ExprInner& in = e.node().inner;
  return in.ops.empty() && in.base.is_owned();
}

}  // namespace

void DataDict::eval_columns(const ColumnSelector& sel) {
  for (const std::string& name : select_names(sel))
    if (!position(name)) missing_column(name);
  const std::vector<size_t> targets = get_positions(sel);
  std::vector<std::optional<std::string>> before;
  before.reserve(targets.size());
  for (size_t t : targets) before.push_back(data_[t].name());
  {
    // Every column reads the others through one snapshot of the dictionary.
    const Context ctx = snapshot();
    // A failure stops the columns not started yet; the columns that ended
    // keep their results.  The failure of the first failed column in column
    // order is raised.
    pool::parallel_tasks_until_failure(targets.size(), [&](size_t i) { data_[targets[i]].eval(ctx, true); });
  }
  bool renamed = false;
  for (size_t i = 0; i < targets.size(); ++i) renamed |= data_[targets[i]].name() != before[i];
  if (renamed) rebuild_map();
  // A column that owns its data reads no Python memory any more.
  for (size_t t : targets)
    if (kept_[t] && owns_its_data(data_[t])) kept_[t].reset();
}

}  // namespace vornix
