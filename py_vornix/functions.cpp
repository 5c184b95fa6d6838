// Module-level functions.
#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

#include <exception>
#include <mutex>

#include "args.hpp"
#include "convert.hpp"
#include "errors.hpp"
#include "pydatadict.hpp"
#include "pyexpr.hpp"
#include "zandor/base/pool.hpp"
#include "zandor/datatype/dt_format.hpp"
#include "zandor/datatype/time.hpp"
#include "zandor/lazy/expr_core/impls/impl_linalg.hpp"
#include "zandor/lazy/expr_core/impls/impl_own.hpp"

namespace vornix::py {

namespace {

// An argument that must be a PyExpr.
const Expr& pyexpr_arg(nb::handle h, const char* name) {
  // The reference returned points into the Python object itself, so it is good only while the
  // caller's handle keeps that object alive. Nothing is converted here: a number or an array
  // raises the type error, which names the argument.
  if (!nb::isinstance<PyExpr>(h)) raise_arg_type_error(name, cannot_convert(h, "PyExpr"));
  return nb::cast<const PyExpr&>(h).expr();
}

// Evaluates every expression on the worker pool; a failure stops the later
// expressions not yet started, and the first failed expression in list order
// has its failure raised once all have ended (whatever the thread count).
void eval_all(std::vector<Expr>& exprs, bool freeze) {
  // Each task touches only its own element, so the workers need no lock on the vector; it must not
  // be resized during the call. The lambda holds references to this frame, which relies on the
  // pool call returning only after its tasks have ended.
  pool::parallel_tasks_until_failure(exprs.size(), [&](size_t i) { exprs[i].eval(nullptr, freeze); });
}

// concat and stack: the first expression receives the operation, the others
// are its operands (one of them, the usual join of two, without a list).
PyExprObject join(nb::handle exprs, nb::handle axis, Expr::Op (*op)(Operands, int32_t)) {
  std::vector<nb::object> items = sequence_arg(exprs, "exprs");
  const int32_t ax = arg_i32(axis, "axis");
  // Has to come before items[0] is read, as an empty sequence has no receiver.
  if (items.empty()) throw StrError("concat and stack need at least one expression");
  const Expr first = parse_expr(items[0], false);
  if (items.size() == 2) return hand_out(first.then(op(Operands(parse_expr(items[1], false)), ax)));
  std::vector<Expr> others;
  others.reserve(items.size() - 1);
  // Starts at 1 because item 0 is the receiver: for [a, b, c] the operands are b and c, in that
  // order, and the reserve above is for 2.
  for (size_t i = 1; i < items.size(); ++i) others.push_back(parse_expr(items[i], false));
  return hand_out(first.then(op(std::move(others), ax)));
}

// concat(exprs) and stack(exprs): the axis at its default, 0.
template <Expr::Op (*Op)(Operands, int32_t)>
PyObject* join_one_arg(PyObject* exprs) {
  // release gives up the wrapper's ownership, so the caller receives the reference to the result.
  return as_nanobind_entry([&] {
    static PyObject* const zero = PyLong_FromLong(0);  // (held for the life of the process)
    return join(exprs, zero, Op).release().ptr();
  });
}

}  // namespace

// Arguments are declared with none(), so that None gets past nanobind and the function bodies
// decide what it means or which error it raises.
void register_module_functions(nb::module_& m) {
  m.def(
      "concat", [](nb::handle exprs, nb::handle axis) { return join(exprs, axis, own::concat); }, nb::arg("exprs").none(),
      nb::arg("axis").none() = 0, nb::sig("def concat(exprs, axis=0)"));
  // The short entry supplies its own axis of 0, so a change of the default above has to be made in
  // join_one_arg too.
  set_one_arg_call("concat", join_one_arg<own::concat>);

  m.def(
      "stack", [](nb::handle exprs, nb::handle axis) { return join(exprs, axis, own::stack); }, nb::arg("exprs").none(),
      nb::arg("axis").none() = 0, nb::sig("def stack(exprs, axis=0)"));
  set_one_arg_call("stack", join_one_arg<own::stack>);

  m.def(
      "eval_exprs",
      [](nb::handle exprs, nb::handle inplace, nb::handle freeze) -> nb::object {
        // All items are checked and given a child before any evaluation starts, so a wrong item
        // late in the list raises with nothing evaluated. An expression listed twice gets two
        // children, and so two results in the output.
        std::vector<nb::object> items = sequence_arg(exprs, "exprs");
        bool in_place = arg_bool(inplace, "inplace");
        bool frozen = arg_bool(freeze, "freeze");
        std::vector<Expr> copies;
        for (auto& it : items) {
          if (!nb::isinstance<PyExpr>(it)) raise_arg_type_error("exprs", cannot_convert(it, "PyExpr"));
          copies.push_back(nb::cast<const PyExpr&>(it).expr().new_child());
        }
        // A failure leaves by exception here, so a partly evaluated list is never returned.
        eval_all(copies, frozen);
        if (in_place) return nb::none();
        nb::list out;
        for (Expr& e : copies) out.append(nb::cast(PyExpr{std::move(e)}));
        return out;
      },
      nb::arg("exprs").none(), nb::arg("inplace").none() = false, nb::arg("freeze").none() = true,
      nb::sig("def eval_exprs(exprs, inplace=False, freeze=True)"));

  // The default of inplace is True here, while eval_exprs has False.
  m.def("eval_dicts", eval_dicts, nb::arg("dds").none(), nb::arg("inplace").none() = true,
        nb::sig("def eval_dicts(dds, inplace=True)"));

  m.def(
      "where_",
      [](nb::handle mask, nb::handle expr, nb::handle value, nb::handle par) {
        // The receiver is expr, though mask comes first in the Python signature. Conversion runs
        // in the order expr, mask, value, par, which decides whose error is raised when several
        // are bad.
        Expr e = parse_expr(expr, false);
        Expr mk = parse_expr(mask, false);
        Expr v = parse_expr(value, false);
        return PyExpr{e.then(own::where(std::move(mk), std::move(v), arg_bool(par, "par")))};
      },
      nb::arg("mask").none(), nb::arg("expr").none(), nb::arg("value").none(), nb::arg("par").none() = false,
      nb::sig("def where_(mask, expr, value, par=False)"));

  m.def(
      "full",
      [](nb::handle shape, nb::handle value) {
        // The shape is the receiver and the value its operand, so both may be expressions.
        Expr s = parse_expr(shape, false);
        Expr v = parse_expr(value, false);
        return PyExpr{s.then(own::full(std::move(v)))};
      },
      nb::arg("shape").none(), nb::arg("value").none(), nb::sig("def full(shape, value)"));

  m.def(
      "arange",
      [](nb::handle start, nb::handle end, nb::handle step) {
        std::optional<double> st = arg_opt_f64(step, "step");
        Expr s = parse_expr(start, false);
        // The receiver is the end in both forms. arange(5) makes 5 the receiver and passes no
        // start; arange(2, 10) makes 10 the receiver and passes 2 as the start.
        if (end.is_none()) return PyExpr{s.then(own::arange(std::nullopt, st))};
        Expr e = parse_expr(end, false);
        return PyExpr{e.then(own::arange(std::move(s), st))};
      },
      nb::arg("start").none(), nb::arg("end").none() = nb::none(), nb::arg("step").none() = nb::none(),
      nb::sig("def arange(start, end=None, step=None)"));

  m.def(
      "datetime",
      [](nb::handle s, nb::handle fmt) {
        std::string text = arg_str(s, "s"), pattern = arg_str(fmt, "fmt");
        OptDateTime dt = DateTime::strptime(text, pattern);
        // strptime reports text that does not match as a none value, not as an exception, so it is
        // turned into an error here and no null datetime leaf is made from bad input.
        if (dt.is_none())
          throw StrError("can not parse datetime from string: " + escaped(text) + " with format: " + escaped(pattern))
              .at("datetime");
        return PyExpr{Expr::leaf(Data(NdArray<OptDateTime>::scalar(dt)))};
      },
      nb::arg("s").none(), nb::arg("fmt").none(), nb::sig("def datetime(s, fmt)"));

  m.def(
      "timedelta",
      [](nb::handle rule) {
        const std::string text = arg_str(rule, "rule");
        // Only StrError is caught, to add the function's name to it; other exceptions pass through
        // unchanged.
        try {
          return PyExpr{Expr::leaf(Data(NdArray<TimeDelta>::scalar(TimeDelta::parse(text))))};
        } catch (const StrError& e) {
          throw e.at("timedelta");
        }
      },
      nb::arg("rule").none(), nb::sig("def timedelta(rule)"));

  m.def("from_pandas", from_pandas, nb::arg("df").none(), nb::sig("def from_pandas(df)"));

  m.def(
      "get_newey_west_adjust_s",
      [](nb::handle x, nb::handle resid, nb::handle lag) {
        // The three references stay good through the call because Python holds the arguments until
        // it returns. x is the receiver, resid and lag are the operands.
        const Expr& xe = pyexpr_arg(x, "x");
        const Expr& re = pyexpr_arg(resid, "resid");
        const Expr& le = pyexpr_arg(lag, "lag");
        return PyExpr{xe.then(linalg_ops::newey_west(re, le))};
      },
      nb::arg("x").none(), nb::arg("resid").none(), nb::arg("lag").none(),
      nb::sig("def get_newey_west_adjust_s(x, resid, lag)"));

  m.def(
      "parse_expr",
      [](nb::handle obj, nb::handle copy) { return PyExpr{parse_expr(obj, arg_bool(copy, "copy"))}; },
      nb::arg("obj").none(), nb::arg("copy").none() = false, nb::sig("def parse_expr(obj, copy=False)"),
      "A util function to convert python object to PyExpr\n\ncopy: whether to copy numpy.ndarray when creating the PyExpr");

  m.def(
      "parse_expr_list",
      [](nb::handle obj, nb::handle copy) {
        nb::list out;
        for (Expr& e : parse_expr_list(obj, arg_bool(copy, "copy"))) out.append(nb::cast(PyExpr{std::move(e)}));
        return out;
      },
      nb::arg("obj").none(), nb::arg("copy").none() = false, nb::sig("def parse_expr_list(obj, copy=False)"));

  m.def(
      "context",
      [](nb::handle s) {
        ColumnSelector sel = selector_from_py(s);
        std::optional<std::string> name;
        // The name is copied out before sel is moved into the leaf, since n points into sel. A
        // selector of another kind leaves the leaf without a name.
        if (auto* n = std::get_if<ColumnSelector::Name>(&sel.v)) name = n->s;
        return PyExpr{Expr::leaf(Data(std::move(sel)), std::move(name))};
      },
      nb::arg("s").none() = nb::none(), nb::sig("def context(s=None)"));

  m.def("get_version", []() { return "0.4.3"; }, nb::sig("def get_version()"));
}

}  // namespace vornix::py
