/*
 * Turns the text defaults of the method rows into values, serves one call's arguments by name, and
 * joins the families' rows into one table whose signatures and stub lines are printed from the
 * same parameter lists. A default becomes an ArgValue through parse_fallback. The named getters go
 * through at, which uses find to get the position and then reads the caller's value there. A
 * getter must fit the alternative its parameter's kind is stored as, or std::get throws
 * std::bad_variant_access.
 */
#include "op_table.hpp"

#include <cstdlib>

namespace vornix {

namespace {

// Does not return, so at() never turns the -1 of a failed find into a huge index.
[[noreturn]] void missing_param(std::string_view name) {
  panic("internal error: the method has no parameter '" + std::string(name) + "'");
}

}  // namespace

ArgValue parse_fallback(const Param& p) {
  // A required parameter and a None default both give monostate; only p.fallback tells them apart.
  if (!p.fallback) return std::monostate{};
  const std::string_view t = p.fallback;
  if (t == "None" || t == "...") return std::monostate{};
  switch (p.kind) {
    case ArgKind::Bool: return t == "True";
    case ArgKind::I32:
    case ArgKind::I64:
    // ArgValue has no 32-bit alternative: I32 values are held as int64_t and narrowed when i32 or
    // opt_i32 reads them.
    case ArgKind::OptI32: return static_cast<int64_t>(std::strtoll(p.fallback, nullptr, 10));
    case ArgKind::U64:
    case ArgKind::OptU64: return static_cast<uint64_t>(std::strtoull(p.fallback, nullptr, 10));
    case ArgKind::F64:
    case ArgKind::Number:
    // A Number default becomes a double even when written "1", so number() reports no whole for
    // it.
    case ArgKind::OptF64: return std::strtod(p.fallback, nullptr);
    case ArgKind::Str:
    case ArgKind::OptStr:
      // a quoted text: 'average'
      if (t.size() >= 2 && (t.front() == '\'' || t.front() == '"')) return std::string(t.substr(1, t.size() - 2));
      return std::string(t);
    default: panic("internal error: expression parameters have no default but None");
  }
}

int Args::find(std::string_view name) const {
  // Compared letter by letter up to the first difference or the name's
  // end: a table's name is never measured (an operation reads its few
  // arguments by name every time it is built).  Builders mostly read them
  // in parameter order: the search starts after the last one found.
  const size_t n = params_.size();
  // One full turn over the list, wrapping at its end. With next_ at 2 of 5 parameters the order is
  // 2, 3, 4, 0, 1, so reading out of order costs steps but still finds the name. Since next_
  // changes even on a const Args, two threads must not look up names in one Args at once.
  for (size_t j = 0, i = next_ < n ? next_ : 0; j < n; ++j, i = i + 1 < n ? i + 1 : 0) {
    const char* p = params_[i].name;
    size_t k = 0;
    while (k < name.size() && p[k] != '\0' && p[k] == name[k]) ++k;
    // Both ends are needed: "min" matches the first three letters of "min_periods" but stops at
    // '_', so it is no match.
    if (k == name.size() && p[k] == '\0') {
      next_ = i + 1;
      return static_cast<int>(i);
    }
  }
  return -1;
}

const ArgValue& Args::at(std::string_view name) const {
  const int i = find(name);
  if (i < 0) missing_param(name);
  return *values_[static_cast<size_t>(i)];
}

bool Args::flag(std::string_view name) const { return std::get<bool>(at(name)); }
bool Args::flag_or(std::string_view name, bool otherwise) const {
  const int i = find(name);
  return i < 0 ? otherwise : std::get<bool>(*values_[static_cast<size_t>(i)]);
}
int32_t Args::i32(std::string_view name) const { return static_cast<int32_t>(std::get<int64_t>(at(name))); }
int64_t Args::i64(std::string_view name) const { return std::get<int64_t>(at(name)); }
uint64_t Args::u64(std::string_view name) const { return std::get<uint64_t>(at(name)); }
double Args::f64(std::string_view name) const { return std::get<double>(at(name)); }
NumberArg Args::number(std::string_view name) const {
  const ArgValue& v = at(name);
  // An int keeps its exact value beside the rounded double: 9007199254740993 gives value
  // 9007199254740992 and whole 9007199254740993.
  if (const int64_t* w = std::get_if<int64_t>(&v)) return {static_cast<double>(*w), *w};
  if (const __int128* w = std::get_if<__int128>(&v)) return {static_cast<double>(*w), *w};
  return {std::get<double>(v), std::nullopt};
}
const std::string& Args::str(std::string_view name) const { return std::get<std::string>(at(name)); }

// Nothing stands for an argument that is None; a name the row lacks still panics in at().
std::optional<int32_t> Args::opt_i32(std::string_view name) const {
  const ArgValue& v = at(name);
  if (std::holds_alternative<std::monostate>(v)) return std::nullopt;
  return static_cast<int32_t>(std::get<int64_t>(v));
}
std::optional<uint64_t> Args::opt_u64(std::string_view name) const {
  const ArgValue& v = at(name);
  if (std::holds_alternative<std::monostate>(v)) return std::nullopt;
  return std::get<uint64_t>(v);
}
std::optional<double> Args::opt_f64(std::string_view name) const {
  const ArgValue& v = at(name);
  if (std::holds_alternative<std::monostate>(v)) return std::nullopt;
  return std::get<double>(v);
}
std::optional<std::string> Args::opt_str(std::string_view name) const {
  const ArgValue& v = at(name);
  if (std::holds_alternative<std::monostate>(v)) return std::nullopt;
  return std::get<std::string>(v);
}
const Expr& Args::expr(std::string_view name) const { return std::get<Expr>(at(name)); }
std::optional<Expr> Args::opt_expr(std::string_view name) const {
  const ArgValue& v = at(name);
  if (std::holds_alternative<std::monostate>(v)) return std::nullopt;
  return std::get<Expr>(v);
}
const std::vector<Expr>& Args::exprs(std::string_view name) const { return std::get<std::vector<Expr>>(at(name)); }
std::optional<std::vector<Expr>> Args::opt_exprs(std::string_view name) const {
  const ArgValue& v = at(name);
  if (std::holds_alternative<std::monostate>(v)) return std::nullopt;
  return std::get<std::vector<Expr>>(v);
}

const std::vector<OpRow>& method_table() {
  // Built on the first call and kept, so references to the rows stay valid. Copying a row copies
  // its pointers and span, not the parameters, which must outlive the table.
  static const std::vector<OpRow> rows = [] {
    std::vector<OpRow> all;
    // (one family a line)
    for (auto family : {
             own_rows,
             reduce_rows,
             window_rows,
             math_rows,
             view_rows,
             ops_rows,
             corr_rows,
             linalg_rows,
             transform_rows,
             group_rows,
             window_select_rows,
             order_rows,
         }) {
      std::vector<OpRow> r = family();
      all.insert(all.end(), r.begin(), r.end());
    }
    return all;
  }();
  return rows;
}

// AxisPar gives "name($self, axis=0, par=False)"; the $ is CPython's mark for the bound argument
// in a text signature.
std::string row_signature(const OpRow& row) {
  std::string s = std::string(row.name) + "($self";
  for (const Param& p : row.params) {
    s += ", ";
    s += p.name;
    if (p.fallback) {
      s += '=';
      s += p.fallback;
    }
  }
  return s + ")";
}

std::string row_stub(const OpRow& row) {
  auto annotation = [](ArgKind k) -> const char* {
    // Without a default case, a compiler that checks enum switches can report a kind left out
    // here.
    switch (k) {
      case ArgKind::Bool: return "bool";
      case ArgKind::I32:
      case ArgKind::I64:
      case ArgKind::U64: return "int";
      case ArgKind::F64:
      case ArgKind::Number: return "float";
      case ArgKind::Str: return "str";
      case ArgKind::OptI32:
      case ArgKind::OptU64: return "Optional[int]";
      case ArgKind::OptF64: return "Optional[float]";
      case ArgKind::OptStr: return "Optional[str]";
      case ArgKind::Expr:
      case ArgKind::Operand:
      case ArgKind::OptExpr: return "Any";
      case ArgKind::ExprList: return "Sequence[Any]";
      case ArgKind::OptExprList: return "Optional[Sequence[Any]]";
    }
    return "Any";
  };
  std::string s = std::string("    def ") + row.name + "(self";
  for (const Param& p : row.params) {
    s += ", ";
    s += p.name;
    s += ": ";
    s += annotation(p.kind);
    if (p.fallback) {
      s += " = ";
      s += p.fallback;
    }
  }
  return s + ") -> \"PyExpr\": ...";
}

}  // namespace vornix
