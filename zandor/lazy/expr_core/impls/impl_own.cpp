#include "impl_own.hpp"

namespace vornix::ops {

Expr::Op copy() {
  return [](Data d, const Context& ctx) -> Data { return Data(d.view_arr(ctx).to_owned()); };
}

}  // namespace vornix::ops
