// svd and pinv, whose several outputs are returned as one expression each
// (split=True) or as one expression holding the list.
#include "args.hpp"
#include "pyexpr.hpp"
#include "zandor/lazy/expr_core/impls/impl_linalg.hpp"
#include "zandor/lazy/expr_core/impls/impl_own.hpp"

namespace vornix::py {

namespace {

// The decomposition node alone, or one expression per output; every split
// output reads the one decomposition node, so it is computed once for all.
nb::object outputs(const PyExpr& self, Expr::Op op, size_t n, bool split) {
  Expr node = self.expr().then(std::move(op));
  if (!split) return nb::cast(PyExpr{std::move(node)});
  if (n == 1) return nb::cast(PyExpr{node.new_child()});
  nb::list out;
  for (Expr& e : own::split_arr_vec(node, n)) out.append(nb::cast(PyExpr{std::move(e)}));
  return out;
}

}  // namespace

void register_linalg_methods(nb::class_<PyExpr>& cls) {
  cls.def(
      "svd",
      [](const PyExpr& self, nb::args args, nb::kwargs kwargs) {
        auto [full, calc_uvt, split] = match_arguments("PyExpr.svd", {"full", "calc_uvt", "split"},
                                                       {Py_True, Py_True, Py_True}, args, kwargs);
        const bool f = arg_bool(full, "full"), uvt = arg_bool(calc_uvt, "calc_uvt"), sp = arg_bool(split, "split");
        return outputs(self, linalg_ops::svd(f, uvt), uvt ? 3 : 1, sp);
      },
      nb::sig("def svd(self, full=True, calc_uvt=True, split=True)"));

  cls.def(
      "pinv",
      [](const PyExpr& self, nb::args args, nb::kwargs kwargs) {
        auto [return_s, r_cond, split] = match_arguments("PyExpr.pinv", {"return_s", "r_cond", "split"},
                                                         {Py_False, Py_None, Py_True}, args, kwargs);
        const bool rs = arg_bool(return_s, "return_s");
        const std::optional<double> rc = arg_opt_f64(r_cond, "r_cond");
        const bool sp = arg_bool(split, "split");
        return outputs(self, linalg_ops::pinv(rc, rs), rs ? 2 : 1, sp);
      },
      nb::sig("def pinv(self, return_s=False, r_cond=None, split=True)"));
}

}  // namespace vornix::py
