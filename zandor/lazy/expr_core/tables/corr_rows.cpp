// Covariance and correlation of two expressions along an axis.
#include "zandor/eager/corr.hpp"
#include "zandor/lazy/expr_core/op_table.hpp"

namespace vornix {

namespace {

constexpr Param Cov[] = {{"other", ArgKind::Expr},
                         {"stable", ArgKind::Bool, "False"},
                         {"axis", ArgKind::I32, "0"},
                         {"par", ArgKind::Bool, "False"}};
constexpr Param Corr[] = {{"other", ArgKind::Expr},
                          {"method", ArgKind::OptStr, "..."},
                          {"stable", ArgKind::Bool, "False"},
                          {"axis", ArgKind::I32, "0"},
                          {"par", ArgKind::Bool, "False"}};

// Changes only the bytes A to Z; other bytes, those of UTF-8 sequences included, pass through, and
// the locale plays no part.
std::string ascii_lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// `other` is evaluated first, then the flowing array is read.
template <class F>
Expr::Op pairwise(Expr other, F f) {
  // The operand moved into the list below comes back as ops[0] when the operation runs.
  return Expr::Op(
      [f](Data&& d, const Operands& ops, const Context& ctx) -> Data {
        ArrOk b = ops[0].view_arr(ctx);
        ArrOk a = d.view_arr(ctx);
        // f takes the flowing array first and `other` second, the reverse of the order in which
        // they are read.
        return Data(f(a, b));
      },
      {std::move(other)})
      .operands_first();
}

Expr::Op cov(const Args& a) {
  const bool stable = a.flag("stable"), par = a.flag("par");
  const int32_t axis = a.i32("axis");
  return pairwise(a.expr("other"),
                  [=](const ArrOk& x, const ArrOk& y) { return cov_axis(x, y, stable, axis, par); });
}

Expr::Op corr(const Args& a) {
  // With no method given this is "pearson", and case is ignored: "Spearman" is matched as
  // "spearman". The name is resolved while the operation is built, so an unknown one throws before
  // any array is evaluated.
  const std::string name = ascii_lower(a.opt_str("method").value_or("pearson"));
  CorrMethod method;
  if (name == "pearson")
    method = CorrMethod::Pearson;
  else if (name == "spearman")
    method = CorrMethod::Spearman;
  else
    throw StrError("Not supported method: " + escaped(name) + " in correlation");
  const bool stable = a.flag("stable"), par = a.flag("par");
  const int32_t axis = a.i32("axis");
  // Captures copies of the parsed values, so nothing refers to the Args when the operation runs
  // later.
  return pairwise(a.expr("other"),
                  [=](const ArrOk& x, const ArrOk& y) { return corr_axis(x, y, method, stable, axis, par); });
}

}  // namespace

// Each builder looks its arguments up by the names in the Param table of its row, so a renamed
// parameter has to change in both.
std::vector<OpRow> corr_rows() {
  return {{"cov", Cov, &cov}, {"corr", Corr, &corr}};
}

}  // namespace vornix
