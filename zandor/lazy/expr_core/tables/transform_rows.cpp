// Lane transforms along an axis: running sums and products, differences,
// percentage changes and shifts.
#include "zandor/eager/transform.hpp"
#include "zandor/lazy/expr_core/op_table.hpp"

namespace vornix {

namespace {

constexpr Param NAxisPar[] = {{"n", ArgKind::I32, "1"}, {"axis", ArgKind::I32, "0"}, {"par", ArgKind::Bool, "False"}};
constexpr Param ShiftParams[] = {{"n", ArgKind::I32, "1"},
                                 {"fill", ArgKind::OptExpr, "None"},
                                 {"axis", ArgKind::I32, "0"},
                                 {"par", ArgKind::Bool, "False"}};

template <ArrOk (*Kernel)(const ArrOk&, const TransformArgs&), const auto& Ps>
Expr::Op transform(const Args& a) {
  constexpr std::optional<ParamPos> stable = param_pos(Ps, "stable"), n = param_pos(Ps, "n");
  constexpr ParamPos axis = param_at(Ps, "axis"), par = param_at(Ps, "par");
  const TransformArgs r{a.flag_or(stable, false), n ? a.i32(*n) : 1, a.i32(axis), a.flag(par)};
  return [r](Data&& d, const Context& ctx) -> Data {
    return std::move(d).with_arr(ctx, [&](const ArrOk& a) { return Data(Kernel(a, r)); });
  };
}

// The fill is an operand: it is evaluated (under the same context) before
// the shift runs, every time it runs.
Expr::Op shift(const Args& a) {
  const int32_t n = a.i32("n"), axis = a.i32("axis");
  const bool par = a.flag("par");
  const std::optional<Expr> fill = a.opt_expr("fill");
  if (!fill)
    return [=](Data&& d, const Context& ctx) -> Data {
      return Data(transform_shift(d.view_arr(ctx), n, nullptr, axis, par));
    };
  return Expr::Op(
      [=](Data&& d, const Operands& ops, const Context& ctx) -> Data {
        const ArrOk in = d.view_arr(ctx);
        const ArrOk value = ops[0].view_arr(ctx);
        return Data(transform_shift(in, n, &value, axis, par));
      },
      {*fill});
}

}  // namespace

std::vector<OpRow> transform_rows() {
  // NAxisPar lives here; the other sets are shared ones
  using namespace params;
#define VORNIX_ROW(name, ps) OpRow{#name, ps, &transform<&transform_##name, ps>},
  std::vector<OpRow> rows{VORNIX_TRANSFORMS(VORNIX_ROW)};
#undef VORNIX_ROW
  rows.push_back({"shift", ShiftParams, &shift});
  return rows;
}

}  // namespace vornix
