// Operations whose output is a new owned array built from the input.
#include "zandor/lazy/expr_core/op_table.hpp"

namespace vornix {

namespace {

// The input array copied into owned storage of the same element type.
Expr::Op copy(const Args&) {
  return [](Data d, const Context& ctx) -> Data { return Data(d.view_arr(ctx).to_owned()); };
}

}  // namespace

std::vector<OpRow> own_rows() { return {{"copy", params::None, &copy}}; }

}  // namespace vornix
