#include "impl_ops.hpp"

#include "zandor/elementwise/arith.hpp"

namespace vornix::ops {

namespace {

// The left operand is taken over (its buffer is reused when nobody else
// holds it) before the right one is evaluated, so a failure of the left is
// reported first.
template <ArrOk (*F)(ArrOk, const ArrOk&, bool)>
Expr::Op binary(Expr right) {
  Expr operand = right;
  return Expr::Op(
      [right = std::move(right)](Data d, const Context& ctx) -> Data {
        ArrOk left = std::move(d).into_arr(ctx);
        ArrOk r = right.view_arr(ctx);
        return Data(F(std::move(left), r, false));
      },
      {std::move(operand)});
}

}  // namespace

Expr::Op add(Expr right) { return binary<vornix::add>(std::move(right)); }
Expr::Op sub(Expr right) { return binary<vornix::sub>(std::move(right)); }
Expr::Op mul(Expr right) { return binary<vornix::mul>(std::move(right)); }
Expr::Op truediv(Expr right) { return binary<vornix::truediv>(std::move(right)); }

Expr::Op neg() {
  return [](Data d, const Context& ctx) -> Data { return Data(vornix::neg(std::move(d).into_arr(ctx))); };
}

}  // namespace vornix::ops
