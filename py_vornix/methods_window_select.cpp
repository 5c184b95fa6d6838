// The two methods of rolling by start index that the table cannot build:
// _get_fix_window_rolling_idx appends to the window expression, not to the
// receiver, and rolling_apply_with_start reads the receiver's name.
#include "args.hpp"
#include "convert.hpp"
#include "pyexpr.hpp"
#include "zandor/lazy/expr_core/impls/impl_window_select.hpp"

namespace vornix::py {

namespace ws = window_select;

void register_window_select_methods(nb::class_<PyExpr>& cls) {
  cls.def(
      "_get_fix_window_rolling_idx",
      [](const PyExpr& self, nb::args args, nb::kwargs kwargs) {
        auto [window] = match_arguments("PyExpr._get_fix_window_rolling_idx", {"window"}, {nb::handle()}, args, kwargs);
        // The chain starts from the window value; the receiver is read through
        // the length node when the operation runs.
        Expr length = self.expr().then(ws::element_count());
        Expr w = parse_expr(window, true);
        w.append(ws::fixed_starts(std::move(length)));
        return PyExpr{std::move(w)};
      },
      nb::sig("def _get_fix_window_rolling_idx(self, window)"));

  cls.def(
      "rolling_apply_with_start",
      [](const PyExpr& self, nb::args args, nb::kwargs kwargs) {
        auto [agg_expr, roll_start, others] =
            match_arguments("PyExpr.rolling_apply_with_start", {"agg_expr", "roll_start", "others"},
                            {nb::handle(), nb::handle(), Py_None}, args, kwargs);
        Expr agg = parse_expr(agg_expr, false);
        Expr starts = parse_expr(roll_start, false);
        std::vector<Expr> rest;
        if (!others.is_none()) rest = parse_expr_list(others, false);
        Expr child = self.expr().new_child();
        std::optional<std::string> name = child.name();
        if (!name)
          throw StrError(
              "rolling_apply_with_start: the expression needs a name (give it one with name=... or the name "
              "property), under which agg_expr reads its windows");
        child.append(ws::apply_with_start(std::move(agg), std::move(starts), std::move(rest), std::move(*name)));
        return PyExpr{std::move(child)};
      },
      nb::sig("def rolling_apply_with_start(self, agg_expr, roll_start, others=None)"));
}

}  // namespace vornix::py
