// put_mask, which may rewrite the receiver itself (inplace=True), and sort,
// which builds an index node and a selection over one shared node.
#include "args.hpp"
#include "convert.hpp"
#include "pyexpr.hpp"
#include "zandor/lazy/expr_core/impls/impl_own.hpp"
#include "zandor/lazy/expr_core/sort_keys.hpp"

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

  cls.def(
      "sort",
      [](const PyExpr& self, nb::handle by, nb::handle rev, nb::handle return_idx) {
        std::vector<Expr> keys = parse_expr_list(by, false);
        const bool reversed = arg_bool(rev, "rev");
        const bool index_only = arg_bool(return_idx, "return_idx");
        // One node over the receiver: the index and the selection both read
        // the receiver's data through it.
        Expr outer = self.expr.new_child();
        if (index_only) return PyExpr{outer.then(sort_index(std::move(keys), reversed))};
        Expr index = outer.then(sort_index(std::move(keys), reversed));
        return PyExpr{outer.then(own::select(std::move(index), std::nullopt, false))};
      },
      nb::arg("by").none(), nb::arg("rev").none() = false, nb::arg("return_idx").none() = false,
      nb::sig("def sort(self, by, rev=False, return_idx=False)"));
}

}  // namespace vornix::py
