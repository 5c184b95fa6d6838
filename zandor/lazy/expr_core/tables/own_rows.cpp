// Operations whose output is a new owned array built from the input, or the
// input's own array rewritten (fillna, clip).
#include "zandor/lazy/expr_core/impls/impl_own.hpp"
#include "zandor/lazy/expr_core/op_table.hpp"

namespace vornix {

namespace {

constexpr Param Clip[] = {
    {"min", ArgKind::Number}, {"max", ArgKind::Number}, {"axis", ArgKind::I32, "0"}, {"par", ArgKind::Bool, "False"}};
constexpr Param Fillna[] = {{"method", ArgKind::OptStr, "..."},
                            {"value", ArgKind::OptExpr, "None"},
                            {"axis", ArgKind::I32, "0"},
                            {"par", ArgKind::Bool, "False"}};
constexpr Param Dropna[] = {
    {"axis", ArgKind::OptExpr, "None"}, {"how", ArgKind::OptStr, "..."}, {"par", ArgKind::Bool, "False"}};
constexpr Param Select[] = {{"slc", ArgKind::Expr}, {"axis", ArgKind::OptExpr, "None"}, {"check", ArgKind::Bool, "True"}};
constexpr Param Filter[] = {{"mask", ArgKind::Expr}, {"axis", ArgKind::OptExpr, "None"}, {"par", ArgKind::Bool, "False"}};
// Shared by first and last.
constexpr Param Axis[] = {{"axis", ArgKind::I32, "0"}};
constexpr Param Where[] = {{"mask", ArgKind::Expr}, {"value", ArgKind::Expr}, {"par", ArgKind::Bool, "False"}};
constexpr Param IfThen[] = {{"con", ArgKind::Expr}, {"then", ArgKind::Expr}};
// Shared by concat and stack, which read the same two names.
constexpr Param Join[] = {{"other", ArgKind::ExprList}, {"axis", ArgKind::I32, "0"}};

// Only the letters A to Z change, whatever the locale.
std::string ascii_lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// The input array copied into owned storage of the same element type.
Expr::Op copy(const Args&) {
  // The result has storage of its own, so later changes to it do not reach the input.
  return [](Data&& d, const Context& ctx) -> Data { return Data(d.view_arr(ctx).to_owned()); };
}

Expr::Op clip(const Args& a) {
  // Both limits go through the same conversion, which keeps the `whole` flag beside the value so
  // that own::clip receives the two together.
  const auto bound = [&](std::string_view name) {
    const NumberArg n = a.number(name);
    return ClipBound{n.value, n.whole};
  };
  return own::clip(bound("min"), bound("max"), a.i32("axis"), a.flag("par"));
}

Expr::Op fillna(const Args& a) {
  const std::optional<std::string> m = a.opt_str("method");
  // With no method given the choice is Ffill, even when a value is given; own::fillna receives
  // both and the value may be absent.
  const FillMethod method = m ? fill_method_from_name(*m) : FillMethod::Ffill;
  return own::fillna(method, a.opt_expr("value"), a.i32("axis"), a.flag("par"));
}

Expr::Op dropna(const Args& a) {
  // Case is ignored and an absent `how` means "any", so "ALL" is matched as "all".
  const std::string how = ascii_lower(a.opt_str("how").value_or("any"));
  // Throws while the operation is built, before any input is evaluated. After this check `how` is
  // one of two words, so how == "all" below is false only for "any".
  if (how != "any" && how != "all") throw StrError("Not supported dropna method: " + escaped(how));
  return own::dropna(a.opt_expr("axis"), how == "all", a.flag("par"));
}

// An absent axis is passed on as an empty optional, here and in filter and dropna, so what it
// means is settled in the own:: operation.
Expr::Op select(const Args& a) { return own::select(a.expr("slc"), a.opt_expr("axis"), a.flag("check")); }
Expr::Op filter(const Args& a) { return own::filter(a.expr("mask"), a.opt_expr("axis"), a.flag("par")); }
// first and last are one operation with a different index: 0, or -1 counted from the end. On an
// axis of 5 the latter is position 4, and the length need not be known when the operation is
// built.
Expr::Op first(const Args& a) { return own::take_slice(a.i32("axis"), 0); }
Expr::Op last(const Args& a) { return own::take_slice(a.i32("axis"), -1); }
Expr::Op where(const Args& a) { return own::where(a.expr("mask"), a.expr("value"), a.flag("par")); }
Expr::Op if_then(const Args& a) { return own::if_then(a.expr("con"), a.expr("then")); }
Expr::Op concat(const Args& a) { return own::concat(a.exprs("other"), a.i32("axis")); }
Expr::Op stack(const Args& a) { return own::stack(a.exprs("other"), a.i32("axis")); }

}  // namespace

std::vector<OpRow> own_rows() {
  // where_ is the one row whose method name differs from that of its builder.
  return {
      {"copy", params::None, &copy},   {"clip", Clip, &clip},         {"fillna", Fillna, &fillna},
      {"dropna", Dropna, &dropna},     {"select", Select, &select},   {"filter", Filter, &filter},
      {"first", Axis, &first},         {"last", Axis, &last},         {"where_", Where, &where},
      {"if_then", IfThen, &if_then},   {"concat", Join, &concat},     {"stack", Join, &stack},
  };
}

}  // namespace vornix
