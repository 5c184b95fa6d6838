// The PyExpr class: construction, evaluation and reading results.
#include "pyexpr.hpp"

#include <nanobind/stl/optional.h>
#include <nanobind/stl/string.h>
#include <memory>
#include <vector>

#include "args.hpp"
#include "convert.hpp"
#include "errors.hpp"
#include "gc_slots.hpp"
#include "pydatadict.hpp"

namespace vornix::py {

namespace {

constexpr const char* kNotEvaluated = "Do not view array before evaluate the expression";

// The data a reader sees.  A node that still has pending operations is read
// only under a context it was evaluated with (its kept-apart output); without
// one, or before such an evaluation, it is refused, so the input of a context
// evaluation is never mistaken for its result.  A node without operations is
// its data, whose selectors the reader resolves against the context.
const Data& chosen_for_read(const ExprInner& in, bool with_context) {
  if (in.ops.empty()) return in.base;
  if (!with_context || !in.ctx_output) throw StrError(kNotEvaluated);
  return *in.ctx_output;
}

// (the context already read: .view and value() pass none, and skip the look at a None)
nb::object read(const PyExpr& self, const Context& ctx, bool copy, const std::optional<std::string>& unit) {
  std::unique_ptr<Data> chosen;  // (a pointer: an empty optional of a Data was cleared byte by byte on every read)
  {
    // (a settled node is read without its lock: nothing changes it)
    Node& top = self.expr().node();
    if (const ArrOk* a = top.settled_array()) return array_to_python(*a, copy, unit);
    NodeLock lk(top);
    const Data& d = chosen_for_read(top.inner, static_cast<bool>(ctx));
    // An array, or an evaluated node that passes one on (what eval hands
    // out), is handed out here, read in place while locked; anything else
    // the general way.
    const ArrOk* array = std::get_if<ArrOk>(&d.v);
    std::optional<NodeLock> below;
    if (const Expr* e = d.as_expr()) {
      if (const ArrOk* a = e->node().settled_array()) {
        array = a;
      } else {
        below.emplace(e->node());
        const ExprInner& in = e->node().inner;
        if (in.ops.empty()) array = std::get_if<ArrOk>(&in.base.v);
      }
    }
    if (array) return array_to_python(*array, copy, unit);
    chosen = std::make_unique<Data>(d);
  }
  return data_to_python(*chosen, ctx, copy, unit);
}

nb::object evaluate(PyExpr& self, bool in_place, const Context& ctx, bool frozen) {
  if (in_place) {
    self.expr().eval(ctx, frozen);
    return nb::none();
  }
  // A new node over the receiver evaluates as the receiver does (it
  // passes its base on): evaluate the receiver, then hand out the node.
  const Expr receiver = self.expr();
  return hand_out(receiver.eval_child(ctx, frozen));
}

// eval() with every default: no context, frozen, a new node handed out.
PyObject* eval_bare(PyObject* self) {
  try {
    const Expr receiver = pyexpr_ref(self).expr();
    return hand_out(receiver.eval_child(nullptr, true)).release().ptr();
  } catch (...) {
    set_python_error_from_current_exception();
    return nullptr;
  }
}

// value() with every default: no unit, no context.
PyObject* value_bare(PyObject* self) {
  try {
    PyExpr& e = pyexpr_ref(self);
    e.expr().eval(nullptr, false);
    return read(e, nullptr, true, std::nullopt).release().ptr();
  } catch (...) {
    set_python_error_from_current_exception();
    return nullptr;
  }
}

// The class itself, and its __init__ (nanobind's function).
PyObject* pyexpr_type = nullptr;
PyObject* pyexpr_init = nullptr;

// Calling the class.  PyExpr(obj), the commonest call, makes the object
// here, as __init__ with its defaults would, without nanobind's matching of
// the defaults; any other call (keywords, more arguments, a subclass) makes
// a new instance and hands it to __init__, as nanobind's own call does.
PyObject* construct(PyObject* type, PyObject* const* args, size_t nargsf, PyObject* kwnames) noexcept {
  const auto nargs = static_cast<Py_ssize_t>(nargsf & ~PY_VECTORCALL_ARGUMENTS_OFFSET);
  if (nargs == 1 && !kwnames && type == pyexpr_type)
    return as_nanobind_entry([&] {
      if (std::optional<Expr> raw = unchecked_bool_leaf(args[0], false))
        return hand_out(std::move(*raw), true).release().ptr();
      return hand_out(parse_expr(args[0], false)).release().ptr();
    });
  nb::object self = nb::steal(as_nanobind_entry([&] { return nb::inst_alloc(nb::handle(type)).release().ptr(); }));
  if (!self) return nullptr;
  const Py_ssize_t nkw = kwnames ? PyTuple_Size(kwnames) : 0;
  std::vector<PyObject*> all(static_cast<size_t>(nargs + nkw + 1));
  all[0] = self.ptr();
  for (Py_ssize_t i = 0; i < nargs + nkw; ++i) all[static_cast<size_t>(i + 1)] = args[i];
  PyObject* none = PyObject_Vectorcall(pyexpr_init, all.data(), static_cast<size_t>(nargs + 1), kwnames);
  if (!none) return nullptr;
  Py_DECREF(none);
  return self.release().ptr();
}

// .view, read by a getter of the class's own: a property made through
// nanobind would call a function of nanobind's on every read.
PyObject* view_get(PyObject* self, void*) noexcept {
  return as_nanobind_entry([&] { return read(pyexpr_ref(self), nullptr, false, std::nullopt).release().ptr(); });
}
// (the doc names what it returns, as nanobind's properties do)
PyGetSetDef kGetSet[] = {{"view", view_get, nullptr, "(self) -> object", nullptr},
                         {nullptr, nullptr, nullptr, nullptr, nullptr}};

// The slots of the class: the collector's, the call above (the number of
// Python's type-call slot, which nanobind takes on every version) and the
// getter of view.
constexpr int kTypeCallSlot = 82;
const PyType_Slot* pyexpr_slots() {
  static PyType_Slot slots[8] = {};
  size_t n = 0;
  for (const PyType_Slot* s = pyexpr_gc_slots(); s->slot; ++s) slots[n++] = *s;
  slots[n++] = {kTypeCallSlot, reinterpret_cast<void*>(construct)};
  slots[n++] = {Py_tp_getset, kGetSet};
  slots[n] = {0, nullptr};
  return slots;
}

}  // namespace

PyTypeObject* pyexpr_class() { return reinterpret_cast<PyTypeObject*>(pyexpr_type); }

PyExprObject hand_out(Expr out, bool unchecked_bools) {
  nb::object o = nb::inst_alloc(nb::handle(pyexpr_type));
  new (nb::inst_ptr<PyExpr>(o)) PyExpr{std::move(out), unchecked_bools};
  nb::inst_mark_ready(o);
  return o;
}

void register_pyexpr(nb::module_& m) {
  // The class text signature and no docstring, as the interpreter reports them.
  nb::class_<PyExpr> cls(m, "PyExpr", "PyExpr(expr, name=None, copy=False)\n--\n\n", nb::type_slots(pyexpr_slots()),
                         nb::pooled(), nb::is_weak_referenceable());

  pyexpr_type = cls.ptr();

  cls.def(
      "__init__",
      [](PyExpr* self, nb::handle expr, nb::handle name, nb::handle copy) {
        std::optional<std::string> nm = arg_opt_str(name, "name");
        bool cp = arg_bool(copy, "copy");
        if (!nm)
          if (std::optional<Expr> raw = unchecked_bool_leaf(expr, cp)) {
            new (self) PyExpr{std::move(*raw), true};
            return;
          }
        Expr e = parse_expr(expr, cp);
        if (nm) e.set_name(std::move(nm));
        new (self) PyExpr{std::move(e)};
      },
      nb::arg("expr").none(), nb::arg("name").none() = nb::none(), nb::arg("copy").none() = false,
      nb::sig("def __init__(self, expr, name=None, copy=False)"));
  pyexpr_init = nb::object(cls.attr("__init__")).release().ptr();  // kept for the life of the process, as the class is

  cls.def_prop_ro("dtype", [](const PyExpr& s) { return s.expr().dtype_name(); });
  cls.def_prop_ro("base_type", [](const PyExpr& s) {
    NodeLock lk(s.expr().node());
    return s.expr().node().inner.base.base_type();
  });

  cls.def(
      "eval",
      [](PyExpr& self, nb::handle inplace, nb::handle context, nb::handle freeze) -> nb::object {
        bool in_place = arg_bool(inplace, "inplace");
        bool frozen = arg_bool(freeze, "freeze");
        return evaluate(self, in_place, context_from_py(context), frozen);
      },
      nb::arg("inplace").none() = false, nb::arg("context").none() = nb::none(), nb::arg("freeze").none() = true,
      nb::sig("def eval(self, inplace=False, context=None, freeze=True)"));
  set_bare_call("PyExpr", "eval", eval_bare);

  cls.def(
      "view_in", [](const PyExpr& self, nb::handle context) { return read(self, context_from_py(context), false, std::nullopt); },
      nb::arg("context").none() = nb::none(), nb::sig("def view_in(self, context=None)"));

  cls.def(
      "value",
      [](PyExpr& self, nb::handle unit, nb::handle context) {
        std::optional<std::string> u = arg_opt_str(unit, "unit");
        Context ctx = context_from_py(context);
        self.expr().eval(ctx, false);
        return read(self, ctx, true, u);
      },
      nb::arg("unit").none() = nb::none(), nb::arg("context").none() = nb::none(),
      nb::sig("def value(self, unit=None, context=None)"));
  set_bare_call("PyExpr", "value", value_bare);

  cls.def_prop_ro("step", [](const PyExpr& s) { return s.expr().step_count(); });
  // name: read and written (a str, None refused like any other type); it cannot be deleted.
  nb::object get_name = nb::cpp_function([](const PyExpr& s) { return s.expr().name(); });
  nb::object set_name = nb::cpp_function(
      [](PyExpr& s, nb::handle value) {
        if (!PyUnicode_Check(value.ptr())) {
          set_error(PyExc_TypeError, cannot_convert(value, "PyString"));
          throw nb::python_error();
        }
        s.expr().set_name(arg_str(value, "name"));
      },
      nb::arg("self"), nb::arg("value").none());
  nb::object del_name = nb::cpp_function([](nb::handle) {
    set_error(PyExc_AttributeError, "can't delete attribute");
    throw nb::python_error();
  });
  cls.attr("name") = nb::module_::import_("builtins").attr("property")(get_name, set_name, del_name);

  cls.def(
      "is_owned",
      [](const PyExpr& s) {
        NodeLock lk(s.expr().node());
        const ExprInner& in = s.expr().node().inner;
        return in.ops.empty() && in.base.is_owned();
      },
      nb::sig("def is_owned(self)"));

  cls.def("__repr__", [](const PyExpr& s) { return s.expr().debug_text(); });
  // `if e:` and `e and f` would otherwise pass in silence, whatever the values.
  cls.def("__bool__", [](const PyExpr&) -> bool {
    set_error(PyExc_TypeError,
              "The truth value of a lazy expression is undefined: evaluate it first (for example with .value())");
    throw nb::python_error();
  }, nb::sig("def __bool__(self)"));

  register_cast_methods(cls);
  register_table_methods(cls);
  register_ops_methods(cls);
  register_own_methods(cls);
  register_view_methods(cls);
  register_linalg_methods(cls);
  register_attribute_fallback(cls);
  register_window_select_methods(cls);
}

}  // namespace vornix::py
