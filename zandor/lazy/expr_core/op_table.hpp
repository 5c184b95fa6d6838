// The method table: every ordinary operation of an expression, written once.
//
// A row names the method, lists its parameters (name, kind, default as the
// text the signature shows) and points at the function that turns the
// converted arguments into the operation.  The binding makes one method per
// row with that signature; the stubs are checked against the same rows.
// Families add their rows through their own tables (tables/*.cpp), usually
// by expanding the list of their kernel header, so that adding an operation
// is its kernel, one entry in that list and a row in the tests.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "expr.hpp"

namespace vornix {

// How a Python argument is converted.
enum class ArgKind : uint8_t {
  Bool,     // exactly True or False
  I32,      // an integer index, 32-bit signed
  I64,      // an integer index, 64-bit signed
  U64,      // an integer index, 64-bit unsigned
  F64,      // anything float() converts
  Number,   // as F64, but an int within 2**64 of zero is kept exactly
  Str,      // a str
  OptI32,   // None or as I32
  OptU64,   // None or as U64
  OptF64,   // None or as F64
  OptStr,   // None or a str
  Expr,     // anything an expression can be made from
  Operand,  // as Expr, but an int from 2**63 to 2**64 - 1 is held as Usize, exactly
  OptExpr,  // None or as Expr
  ExprList,    // a list of such
  OptExprList  // None or as ExprList
};

// One parameter.  `fallback` is the default as the signature writes it
// ("False", "0", "1", "None", "0.5", "'average'"; "..." is None shown as an
// ellipsis); nullptr: required.
struct Param {
  const char* name;
  ArgKind kind;
  const char* fallback = nullptr;
};

// A converted argument: None (monostate), or the value of its kind.
// (__int128: a Number that is an int beyond I64 but within 2**64 of zero.)
using ArgValue = std::variant<std::monostate, bool, int64_t, uint64_t, __int128, double, std::string, vornix::Expr,
                              std::vector<vornix::Expr>>;

// A Number argument: its value as a double, and exactly when it was an int
// within 2**64 of zero.
struct NumberArg {
  double value;
  std::optional<__int128> whole;
};

// The default of a parameter as a value of its kind.
ArgValue parse_fallback(const Param& p);

// Where a parameter sits in a row's list, found when the row is compiled: a
// builder that serves many rows (a family's template over its kernels,
// instantiated with the row's parameter set) reads its arguments by
// position, with no look-up by name on each call.
struct ParamPos {
  size_t i;
};
// The position of `name` in `ps`, or nothing when the row has no such parameter.
constexpr std::optional<ParamPos> param_pos(std::span<const Param> ps, std::string_view name) {
  for (size_t i = 0; i < ps.size(); ++i)
    if (std::string_view(ps[i].name) == name) return ParamPos{i};
  return std::nullopt;
}
// The position of a parameter the row must have: a row without it does not compile.
consteval ParamPos param_at(std::span<const Param> ps, std::string_view name) {
  const std::optional<ParamPos> p = param_pos(ps, name);
  if (!p) throw "the row has no such parameter";
  return *p;
}

// The arguments of one call, in parameter order, looked up by name or read
// at a position (ParamPos).  Each is read where the caller holds it (a
// converted argument, or the parameter's default, never copied for the call).
class Args {
 public:
  Args(std::span<const Param> params, std::span<const ArgValue* const> values) : params_(params), values_(values) {}

  bool flag(ParamPos p) const { return std::get<bool>(*values_[p.i]); }
  // A flag at a position the row may not have.
  bool flag_or(std::optional<ParamPos> p, bool otherwise) const { return p ? flag(*p) : otherwise; }
  int32_t i32(ParamPos p) const { return static_cast<int32_t>(std::get<int64_t>(*values_[p.i])); }
  uint64_t u64(ParamPos p) const { return std::get<uint64_t>(*values_[p.i]); }
  const vornix::Expr& expr(ParamPos p) const { return std::get<vornix::Expr>(*values_[p.i]); }

  bool has(std::string_view name) const { return find(name) >= 0; }
  bool flag(std::string_view name) const;
  // A flag that the method may not have.
  bool flag_or(std::string_view name, bool otherwise) const;
  int32_t i32(std::string_view name) const;
  int64_t i64(std::string_view name) const;
  uint64_t u64(std::string_view name) const;
  double f64(std::string_view name) const;
  NumberArg number(std::string_view name) const;
  const std::string& str(std::string_view name) const;
  std::optional<int32_t> opt_i32(std::string_view name) const;
  std::optional<uint64_t> opt_u64(std::string_view name) const;
  std::optional<double> opt_f64(std::string_view name) const;
  std::optional<std::string> opt_str(std::string_view name) const;
  const vornix::Expr& expr(std::string_view name) const;
  std::optional<vornix::Expr> opt_expr(std::string_view name) const;
  const std::vector<vornix::Expr>& exprs(std::string_view name) const;
  std::optional<std::vector<vornix::Expr>> opt_exprs(std::string_view name) const;

 private:
  int find(std::string_view name) const;
  const ArgValue& at(std::string_view name) const;
  std::span<const Param> params_;
  std::span<const ArgValue* const> values_;
  mutable size_t next_ = 0;  // where find looks first: after the parameter it found last
};

struct OpRow {
  const char* name;
  std::span<const Param> params;
  Expr::Op (*build)(const Args&);
  const char* doc = nullptr;  // shown after the signature in the method's docstring
};

// Every row of every family, in the order the methods are added.
const std::vector<OpRow>& method_table();

// "name(self, p1, p2=default, ...)": the signature a row's method shows.
std::string row_signature(const OpRow& row);

// "    def name(self, p1: int, p2: bool = False) -> \"PyExpr\": ...": the stub line of a row.
std::string row_stub(const OpRow& row);

// Parameter sets that several families share.
namespace params {
inline constexpr Param StableAxisPar[] = {
    {"stable", ArgKind::Bool, "False"}, {"axis", ArgKind::I32, "0"}, {"par", ArgKind::Bool, "False"}};
inline constexpr Param AxisPar[] = {{"axis", ArgKind::I32, "0"}, {"par", ArgKind::Bool, "False"}};
inline constexpr Param Rolling[] = {{"window", ArgKind::U64},
                                    {"min_periods", ArgKind::U64, "1"},
                                    {"stable", ArgKind::Bool, "False"},
                                    {"axis", ArgKind::I32, "0"},
                                    {"par", ArgKind::Bool, "False"}};
inline constexpr std::span<const Param> None{};
}  // namespace params

// The rows of each family (tables/*.cpp).
std::vector<OpRow> reduce_rows();
std::vector<OpRow> window_rows();
std::vector<OpRow> own_rows();
std::vector<OpRow> math_rows();
std::vector<OpRow> view_rows();
std::vector<OpRow> ops_rows();
std::vector<OpRow> linalg_rows();
std::vector<OpRow> corr_rows();
std::vector<OpRow> transform_rows();
std::vector<OpRow> group_rows();
std::vector<OpRow> window_select_rows();
std::vector<OpRow> order_rows();

}  // namespace vornix
