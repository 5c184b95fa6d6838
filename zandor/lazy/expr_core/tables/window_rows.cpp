// Rolling statistics along an axis.
#include "zandor/lazy/expr_core/op_table.hpp"
#include "zandor/window/rolling.hpp"

namespace vornix {

namespace {

template <ArrOk (*Kernel)(const ArrOk&, const RollingArgs&)>
Expr::Op rolling(const Args& a) {
  const RollingArgs r{a.u64("window"), a.u64("min_periods"), a.flag("stable"), a.i32("axis"), a.flag("par")};
  return [r](Data d, const Context& ctx) -> Data { return Data(Kernel(d.view_arr(ctx), r)); };
}

}  // namespace

std::vector<OpRow> window_rows() {
#define VORNIX_ROW(method, kernel, ps) OpRow{#method, params::ps, &rolling<&kernel>},
  return {VORNIX_ROLLINGS(VORNIX_ROW)};
#undef VORNIX_ROW
}

}  // namespace vornix
