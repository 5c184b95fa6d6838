// The registry of user functions: expr_register(name, f) adds f as a method
// of every PyExpr, reached when the ordinary attribute lookup finds nothing.
//
// The registry is a Python dict, created on first use and kept for the life
// of the process.  Being an ordinary container it shows its references to
// the cycle collector, so functions that capture expressions take part in
// cycle collection like any other Python object.
#include <nanobind/nanobind.h>

#include "args.hpp"
#include "errors.hpp"
#include "pyexpr.hpp"

namespace vornix::py {

namespace {

PyObject* g_functions = nullptr;

// Called with the interpreter lock held, which also guards the dict.  The
// entries are dropped when the interpreter shuts down (an atexit hook), so a
// function that holds expressions releases them while Python still runs.
PyObject* registry() {
  if (!g_functions) {
    nb::object d = nb::steal(PyDict_New());
    if (!d.is_valid()) throw nb::python_error();
    nb::object clear = nb::cpp_function([] {
      if (g_functions) PyDict_Clear(g_functions);
    });
    nb::module_::import_("atexit").attr("register")(clear);
    g_functions = d.release().ptr();
  }
  return g_functions;
}

}  // namespace

void register_expr_functions(nb::module_& m) {
  m.def(
      "expr_register",
      [](nb::args args, nb::kwargs kwargs) {
        auto [name, f] = match_arguments("expr_register", {"name", "f"}, {nb::handle(), nb::handle()}, args, kwargs);
        const std::string key = arg_str(name, "name");
        nb::object k = nb::steal(PyUnicode_FromStringAndSize(key.data(), static_cast<Py_ssize_t>(key.size())));
        if (!k.is_valid() || PyDict_SetItem(registry(), k.ptr(), f.ptr()) != 0) throw nb::python_error();
      },
      nb::sig("def expr_register(name, f)"));
}

namespace {

// The function registered under `name`, bound to `self`; AttributeError when none is.
nb::object registered_attribute(nb::handle self, const std::string& name) {
  nb::object key = nb::steal(PyUnicode_FromStringAndSize(name.data(), static_cast<Py_ssize_t>(name.size())));
  if (!key.is_valid()) throw nb::python_error();
  PyObject* found = PyDict_GetItemWithError(registry(), key.ptr());
  if (!found) {
    if (PyErr_Occurred()) throw nb::python_error();
    set_error(PyExc_AttributeError, "'PyExpr' object has no attribute " + name);
    throw nb::python_error();
  }
  nb::object f = nb::borrow(found);
  nb::object partial = nb::module_::import_("functools").attr("partial");
  return partial(f, self);
}

#ifndef Py_LIMITED_API
// The class's __getattr__ (nanobind's function), kept for the life of the process, as the class is.
PyObject* getattr_method = nullptr;

// What the registry holds under `name`, bound to `self`, once the ordinary
// look-up found nothing.  An instance whose __init__ never ran goes to
// __getattr__ itself, which refuses it as Python's hook's call does.
PyObject* registered_or_refused(PyObject* self, PyObject* name) {
  if (!nb::inst_ready(self)) {
    PyObject* args[] = {self, name};
    return PyObject_Vectorcall(getattr_method, args, 2, nullptr);
  }
  try {
    return registered_attribute(self, arg_str(name, "name")).release().ptr();
  } catch (...) {
    set_python_error_from_current_exception();
    return nullptr;
  }
}

// PyExpr's attribute look-up: the ordinary one, then the registry, as
// Python's hook for a class with __getattr__ does, without that hook's
// look-ups of __getattribute__ and __getattr__ on every attribute read
// (`.eval`, `.view`: two or three a call on a few values).  On an instance
// of PyExpr itself, which has no dict of its own, the ordinary look-up is
// the class's member bound to the instance, done here so that a method is
// bound as a MethodBinding (bound_method.cpp), not as a builtin method.
PyObject* pyexpr_getattro(PyObject* self, PyObject* name) {
  PyObject* found = nullptr;
  PyTypeObject* type = Py_TYPE(self);
  if (type == pyexpr_class() && type->tp_dictoffset == 0) {
    PyObject* member = _PyType_Lookup(type, name);
    if (!member) return registered_or_refused(self, name);
    if (PyObject* method = bind_method(self, member)) return method;
    Py_INCREF(member);  // its getter may run code that takes it off the class
    descrgetfunc get = Py_TYPE(member)->tp_descr_get;
    found = get ? get(member, self, reinterpret_cast<PyObject*>(type)) : Py_NewRef(member);
    Py_DECREF(member);
  } else {
    found = PyObject_GenericGetAttr(self, name);
  }
  if (found || !PyErr_ExceptionMatches(PyExc_AttributeError)) return found;
  PyErr_Clear();
  return registered_or_refused(self, name);
}
#endif

}  // namespace

void register_attribute_fallback(nb::class_<PyExpr>& cls) {
  // Python calls __getattr__ only after the ordinary lookup failed with
  // AttributeError, so registered names never hide the class's own members.
  cls.def(
      "__getattr__",
      [](const PyExpr& self, nb::handle attr) -> nb::object {
        return registered_attribute(nb::find(self), arg_str(attr, "name"));
      },
      nb::arg("name"), nb::sig("def __getattr__(self, name)"));
}

void install_attribute_lookup(nb::handle cls) {
#ifndef Py_LIMITED_API
  getattr_method = nb::object(cls.attr("__getattr__")).release().ptr();
  make_method_binding_type();
  // Set last: assigning a dunder of the class afterwards would put Python's hook back.
  reinterpret_cast<PyTypeObject*>(cls.ptr())->tp_getattro = pyexpr_getattro;
#else
  (void)cls;
#endif
}

}  // namespace vornix::py
