// put_mask, which may rewrite the receiver itself (inplace=True).
#include "args.hpp"
#include "convert.hpp"
#include "pyexpr.hpp"
#include "zandor/lazy/expr_core/impls/impl_own.hpp"

namespace vornix::py {

void register_own_methods(nb::class_<PyExpr>& cls) {
  cls.def(
      "put_mask",
      [](PyExpr& self, nb::handle mask, nb::handle value, nb::handle axis, nb::handle par,
         nb::handle inplace) -> nb::object {
        Expr m = parse_expr(mask, false);
        Expr v = parse_expr(value, false);
        const int32_t ax = arg_i32(axis, "axis");
        const bool p = arg_bool(par, "par");
        const bool in_place = arg_bool(inplace, "inplace");
        Expr::Op op = own::put_mask(std::move(m), std::move(v), ax, p);
        if (!in_place) return nb::cast(self.then(std::move(op)));
        // Expressions built on the receiver before keep its former value:
        // a shared node gets a new child that carries the operation.
        self.expr.append(std::move(op));
        return nb::none();
      },
      nb::arg("mask").none(), nb::arg("value").none(), nb::arg("axis").none() = 0, nb::arg("par").none() = false,
      nb::arg("inplace").none() = false, nb::sig("def put_mask(self, mask, value, axis=0, par=False, inplace=False)"));
}

}  // namespace vornix::py
