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
      [](PyExpr& self, nb::args args, nb::kwargs kwargs) -> nb::object {
        const nb::object zero = nb::int_(0);
        auto [mask, value, axis, par, inplace] =
            match_arguments("PyExpr.put_mask", {"mask", "value", "axis", "par", "inplace"},
                            {nb::handle(), nb::handle(), zero, Py_False, Py_False}, args, kwargs);
        Expr m = parse_expr(mask, false);
        Expr v = parse_expr(value, false);
        const int32_t ax = arg_i32(axis, "axis");
        const bool p = arg_bool(par, "par");
        const bool in_place = arg_bool(inplace, "inplace");
        Expr::Op op = own::put_mask(std::move(m), std::move(v), ax, p);
        if (!in_place) return nb::cast(self.then(std::move(op)));
        // Expressions built on the receiver before keep its former value:
        // a shared node gets a new child that carries the operation.
        self.expr().append(std::move(op));
        return nb::none();
      },
      nb::sig("def put_mask(self, mask, value, axis=0, par=False, inplace=False)"));

  cls.def(
      "sort",
      [](const PyExpr& self, nb::args args, nb::kwargs kwargs) {
        auto [by, rev, return_idx] = match_arguments("PyExpr.sort", {"by", "rev", "return_idx"},
                                                     {nb::handle(), Py_False, Py_False}, args, kwargs);
        std::vector<Expr> keys = parse_expr_list(by, false);
        const bool reversed = arg_bool(rev, "rev");
        const bool index_only = arg_bool(return_idx, "return_idx");
        // One node over the receiver: the index and the selection both read
        // the receiver's data through it.
        Expr outer = self.expr().new_child();
        if (index_only) return PyExpr{outer.then(sort_index(std::move(keys), reversed))};
        Expr index = outer.then(sort_index(std::move(keys), reversed));
        return PyExpr{outer.then(own::select(std::move(index), std::nullopt, false))};
      },
      nb::sig("def sort(self, by, rev=False, return_idx=False)"));
}

}  // namespace vornix::py
