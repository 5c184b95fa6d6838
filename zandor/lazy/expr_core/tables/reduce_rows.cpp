// Reductions along an axis.
#include "zandor/eager/reduce.hpp"
#include "zandor/lazy/expr_core/op_table.hpp"

namespace vornix {

namespace {

using Kernel = ArrOk (*)(const ArrOk&, const ReduceArgs&);

// One operation type for every reduction: the kernel is a value.
Expr::Op reduction_of(Kernel kernel, const ReduceArgs& r) {
  return [kernel, r](Data&& d, const Context& ctx) -> Data {
    return std::move(d).with_arr(ctx, [&](const ArrOk& a) { return Data(kernel(a, r)); });
  };
}

template <Kernel K, const auto& Ps>
Expr::Op reduction(const Args& a) {
  // Looked up at compile time. A parameter set without "stable" gives an empty position, and
  // flag_or then yields false; axis and par have no such fallback.
  constexpr std::optional<ParamPos> stable = param_pos(Ps, "stable");
  constexpr ParamPos axis = param_at(Ps, "axis"), par = param_at(Ps, "par");
  return reduction_of(K, ReduceArgs{a.flag_or(stable, false), a.i32(axis), a.flag(par)});
}

}  // namespace

std::vector<OpRow> reduce_rows() {
// An entry (x, ps) becomes a row named "x" with kernel reduce_x. The same set ps goes to the row
// and the template, so the positions match the declared parameters.
#define VORNIX_ROW(name, ps) OpRow{#name, params::ps, &reduction<&reduce_##name, params::ps>},
  return {VORNIX_REDUCTIONS(VORNIX_ROW)};
#undef VORNIX_ROW
}

}  // namespace vornix
