// The Python-facing expression object.
#pragma once

#include <nanobind/nanobind.h>

#include <utility>

#include "zandor/lazy/expr_core/expr.hpp"

namespace vornix::py {

namespace nb = nanobind;

// A PyExpr holds one handle.  Memory that the chain borrows from Python
// objects (numpy buffers) is kept alive by the arrays themselves, so no
// separate list of kept objects is needed.
//
// One made from a numpy bool array holds it unchecked (unchecked_bool_leaf):
// the look at its bytes is put off until something other than the logic
// (~, &, |) reads it, as the logic reads a non-zero byte as true and gives
// 0 / 1, so ~e and e & m of a fresh PyExpr read its bytes once.
Expr checked_bool_leaf(const Expr& leaf);  // (convert.hpp)

struct PyExpr {
  PyExpr(Expr e, bool unchecked_bools = false) : expr_(std::move(e)), unchecked_(unchecked_bools) {}

  // The expression, a numpy bool array's bytes looked at first.
  Expr& expr() & {
    settle();
    return expr_;
  }
  const Expr& expr() const& {
    settle();
    return expr_;
  }
  Expr expr() && {
    settle();
    return std::move(expr_);
  }
  // The expression as the logic reads it: a numpy bool array unchecked.
  const Expr& logic_operand() const { return expr_; }
  // Puts `e` in place of the expression, which it gives back.
  Expr replace(Expr e) {
    unchecked_ = false;
    return std::exchange(expr_, std::move(e));
  }

  // A new expression over this one with one operation appended; this one is unchanged.
  PyExpr then(Expr::Op&& op) const { return PyExpr{expr().then(std::move(op))}; }
  // A new node over this one, with no operation of its own.
  PyExpr clone() const { return PyExpr{expr().new_child()}; }

 private:
  void settle() const {
    if (!unchecked_) return;
    // (the handle kept: the look's wait on the pool lets go of the
    // interpreter lock, and another thread may settle this one meanwhile)
    const Expr raw = expr_;
    Expr checked = checked_bool_leaf(raw);
    if (!unchecked_) return;
    expr_ = std::move(checked);
    unchecked_ = false;
  }

  mutable Expr expr_;
  mutable bool unchecked_;
};

// A new PyExpr object holding `out`, made without nanobind's look-up of the
// class by C++ type or the move of the handle through a temporary: every
// method that builds an expression returns one.  (Typed, so that signatures
// name the class.)
using PyExprObject = nb::typed<nb::object, PyExpr>;
// (`unchecked_bools`: see PyExpr)
PyExprObject hand_out(Expr out, bool unchecked_bools = false);

// The PyExpr class, kept at registration.
PyTypeObject* pyexpr_class();
// Whether h is a PyExpr (of the class or a subclass), as nb::isinstance
// says, without nanobind's look-up of the class by C++ type.
inline bool is_pyexpr(nb::handle h) { return PyObject_TypeCheck(h.ptr(), pyexpr_class()); }
// The PyExpr inside `self`, as nb::cast gives it (TypeError for any other
// object, or one whose __init__ never ran); an object of the class itself is
// read in place.
inline PyExpr& pyexpr_ref(nb::handle self) {
  if (Py_TYPE(self.ptr()) == pyexpr_class() && nb::inst_ready(self)) return *nb::inst_ptr<PyExpr>(self);
  return nb::cast<PyExpr&>(self);
}

void register_pyexpr(nb::module_& m);
// Method families, each in its own file.
void register_cast_methods(nb::class_<PyExpr>& cls);
void register_table_methods(nb::class_<PyExpr>& cls);
void register_stub_source(nb::module_& m);
void register_ops_methods(nb::class_<PyExpr>& cls);
void register_own_methods(nb::class_<PyExpr>& cls);
void register_view_methods(nb::class_<PyExpr>& cls);
void register_linalg_methods(nb::class_<PyExpr>& cls);
void register_window_select_methods(nb::class_<PyExpr>& cls);
void register_module_functions(nb::module_& m);
// expr_register, and the lookup of registered functions as attributes.
void register_expr_functions(nb::module_& m);
void register_attribute_fallback(nb::class_<PyExpr>& cls);
// PyExpr's own attribute look-up in place of Python's __getattr__ hook (the
// same results, fewer look-ups a read); once every name is bound.
void install_attribute_lookup(nb::handle cls);
// The number slots of PyExpr's + - / @ and its comparison slot, taken over from Python's
// generic ones (the same results without the look-up of the method by name
// and nanobind's dispatch); once every name is bound.
void install_operator_slots(nb::handle cls);
#ifndef Py_LIMITED_API
// The type of PyExpr's methods bound to an instance; made before the first is bound.
void make_method_binding_type();
// `member` (a member of self's class) bound to `self` as a MethodBinding,
// where it is one of the class's methods taking fast calls with keywords (a
// new reference); nullptr, with no error set, for any other member.
PyObject* bind_method(PyObject* self, PyObject* member);
#endif
void register_backtest_functions(nb::module_& m);
// Hand-bound functions and methods as builtins with text signatures; after every registration.
void give_text_signatures(nb::module_& m);
// A method's call with no argument at all (every parameter at its default),
// taken by its builtin instead of forwarding to nanobind, which matches the
// defaults on each call; to be set before give_text_signatures.  It returns
// a new reference, or nullptr with the Python error set.
using BareCall = PyObject* (*)(PyObject* self);
void set_bare_call(const char* cls, const char* method, BareCall call);
// A PyExpr method's call with one positional argument and no keyword, taken
// by its builtin when the receiver is an exact PyExpr whose __init__ ran (any
// other receiver goes to nanobind, which refuses it in its own words); to be
// set before give_text_signatures.
using OneArgMethodCall = PyObject* (*)(PyObject* self, PyObject* arg);
void set_one_arg_method(const char* method, OneArgMethodCall call);
// The same for a module function called with one positional argument (every
// other parameter at its default).
using OneArgCall = PyObject* (*)(PyObject* arg);
void set_one_arg_call(const char* function, OneArgCall call);

}  // namespace vornix::py
