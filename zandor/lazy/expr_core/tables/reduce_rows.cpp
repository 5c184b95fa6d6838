// Reductions along an axis.
#include "zandor/eager/reduce.hpp"
#include "zandor/lazy/expr_core/op_table.hpp"

namespace vornix {

namespace {

template <ArrOk (*Kernel)(const ArrOk&, const ReduceArgs&)>
Expr::Op reduction(const Args& a) {
  const ReduceArgs r{a.flag_or("stable", false), a.i32("axis"), a.flag("par")};
  return [r](Data d, const Context& ctx) -> Data { return Data(Kernel(d.view_arr(ctx), r)); };
}

}  // namespace

std::vector<OpRow> reduce_rows() {
#define VORNIX_ROW(name, ps) OpRow{#name, params::ps, &reduction<&reduce_##name>},
  return {VORNIX_REDUCTIONS(VORNIX_ROW)};
#undef VORNIX_ROW
}

}  // namespace vornix
