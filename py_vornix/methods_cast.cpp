// cast, strftime, strptime and offset_by.
#include <nanobind/stl/string.h>

#include "args.hpp"
#include "errors.hpp"
#include "pyexpr.hpp"
#include "zandor/datatype/time.hpp"
#include "zandor/lazy/expr_core/impls/impl_cast.hpp"

namespace vornix::py {

namespace {

// The type name `cast` was given: a str, or a class's __qualname__.
std::string cast_type_name(nb::handle ty) {
  if (PyUnicode_Check(ty.ptr())) return arg_str(ty, "ty");
  if (PyType_Check(ty.ptr())) {
    // A nested class gives its dotted name, such as Outer.Inner. A missing attribute reads as None
    // and ends in the same panic as one that is not a string.
    nb::object q = nb::getattr(ty, "__qualname__", nb::none());
    if (!PyUnicode_Check(q.ptr())) panic("the __qualname__ of the class is not a string");
    return nb::cast<std::string>(q);
  }
  // The message names the type of the argument, not its value: cast(3) reports int.
  throw StrError::type_error("argument 'ty': Incorrect type for casting: expected a type name (str) or a class, not " +
                             escaped(nb::cast<std::string>(nb::getattr(ty.type(), "__qualname__"))));
}

Expr cast_expr(const PyExpr& self, nb::handle ty) {
  std::string name = cast_type_name(ty);
  std::optional<CastTarget> target = cast_target_from_name(name);
  // Unknown names are refused at the call, before the clone is made, and not when the expression
  // is evaluated.
  if (!target) throw StrError(cast_unknown_name_message(name)).at("cast");
  PyExpr out = self.clone();
  switch (target->kind) {
    case CastTarget::Dtype: out.expr().append(ops::cast(target->dtype)); break;
    case CastTarget::DateTimeUnit: out.expr().append(ops::cast_datetime_unit(target->unit)); break;
    // This case appends no step itself: the function is handed the clone's expression to work on
    // directly, so its errors come out of the cast call.
    case CastTarget::Object: ops::cast_object_now(out.expr()); break;
  }
  // out.expr() is a member of a local and would be copied without the move.
  return std::move(out.expr());
}

// e.cast(ty), the usual call, without nanobind's tuple and dict of the arguments.
PyObject* cast_one_arg(PyObject* self, PyObject* ty) {
  // inst_ptr checks neither type nor readiness, so self must already be an initialised PyExpr.
  return as_nanobind_entry([&] { return hand_out(cast_expr(*nb::inst_ptr<PyExpr>(self), ty)).release().ptr(); });
}

}  // namespace

void register_cast_methods(nb::class_<PyExpr>& cls) {
  cls.def(
      "cast",
      [](const PyExpr& self, nb::args args, nb::kwargs kwargs) {
        // An empty handle as the default goes with an argument the signature requires; strftime
        // passes Py_None for its optional one.
        auto [ty] = match_arguments("PyExpr.cast", {"ty"}, {nb::handle()}, args, kwargs);
        return hand_out(cast_expr(self, ty));
      },
      nb::sig("def cast(self, ty)"));
  set_one_arg_method("cast", cast_one_arg);

  cls.def(
      "strftime",
      [](const PyExpr& self, nb::args args, nb::kwargs kwargs) {
        auto [fmt] = match_arguments("PyExpr.strftime", {"fmt"}, {Py_None}, args, kwargs);
        std::optional<std::string> f = arg_opt_str(fmt, "fmt");
        PyExpr out = self.clone();
        // The order matters: the cast comes first so that strftime is applied to datetimes
        // whatever the receiver held. A fmt of None reaches the operation as an empty optional.
        out.expr().append(ops::cast(DataType::DateTime)).append(ops::strftime(std::move(f)));
        return out;
      },
      nb::sig("def strftime(self, fmt=None)"));

  cls.def(
      "strptime",
      [](const PyExpr& self, nb::args args, nb::kwargs kwargs) {
        auto [fmt] = match_arguments("PyExpr.strptime", {"fmt"}, {nb::handle()}, args, kwargs);
        std::string f = arg_str(fmt, "fmt");
        PyExpr out = self.clone();
        // The cast to String comes first, so the parsing step reads text.
        out.expr().append(ops::cast(DataType::String)).append(ops::strptime(std::move(f)));
        return out;
      },
      nb::sig("def strptime(self, fmt)"));

  cls.def(
      "offset_by",
      [](const PyExpr& self, nb::args args, nb::kwargs kwargs) {
        auto [delta] = match_arguments("PyExpr.offset_by", {"delta"}, {nb::handle()}, args, kwargs);
        std::string rule = arg_str(delta, "delta");
        try {
          // The rule is parsed while the expression is being built, so a malformed one raises
          // here, marked with the method's name, and not at evaluation.
          return self.then(ops::offset_by(TimeDelta::parse(rule)));
        } catch (const StrError& e) {
          throw e.at("offset_by");
        }
      },
      nb::sig("def offset_by(self, delta)"));
}

}  // namespace vornix::py
