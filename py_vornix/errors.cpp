#include "errors.hpp"

#include <nanobind/nanobind.h>

#include <exception>
#include <stdexcept>

#include "zandor/base/error.hpp"
#include "zandor/datatype/pyobj.hpp"

namespace nb = nanobind;

namespace vornix::py {

PyObject* panic_exception_type() {
  static PyObject* type = nullptr;  // lives for the process; created under the GIL
  if (!type) {
    type = PyErr_NewExceptionWithDoc(
        "vornix.PanicException",
        "Raised when the engine finds one of its own invariants broken (a bug, never the caller's input).",
        PyExc_BaseException, nullptr);
    if (!type) throw nb::python_error();
  }
  return type;
}

void set_error(PyObject* type, std::string_view msg) {
  PyObject* text = PyUnicode_DecodeUTF8(msg.data(), static_cast<Py_ssize_t>(msg.size()), "backslashreplace");
  if (!text) return;  // the decoding error is pending instead
  PyErr_SetObject(type, text);
  Py_DECREF(text);
}

std::string str_text(PyObject* obj) {
  nb::object s = nb::steal(PyObject_Str(obj));
  if (!s.is_valid()) throw nb::python_error();
  Py_ssize_t size = 0;
  const char* p = PyUnicode_AsUTF8AndSize(s.ptr(), &size);
  if (!p) throw nb::python_error();
  return std::string(p, static_cast<size_t>(size));
}

namespace {

// The one mapping of the engine's failures, and of Python errors carried
// through C++, to Python errors.  False (nothing set) for any other
// exception: each caller has its own fallback for those.
bool set_engine_error(const std::exception_ptr& p) noexcept {
  try {
    std::rethrow_exception(p);
  } catch (nb::python_error& e) {
    e.restore();
  } catch (const PyException& e) {
    e.restore();
  } catch (const StrError& e) {
    set_error(e.is_type_error() ? PyExc_TypeError : PyExc_ValueError, e.message());
  } catch (const Panic& e) {
    set_error(panic_exception_type(), e.message());
  } catch (const Interrupted&) {
    // The signal handler's exception is pending already.
    if (!PyErr_Occurred()) PyErr_SetNone(PyExc_KeyboardInterrupt);
  } catch (const OutOfMemory& e) {
    PyErr_SetString(PyExc_MemoryError, e.what());
  } catch (const nb::cast_error&) {
    // The binding casts to its own classes only after an isinstance check:
    // what fails is an instance made by __new__ whose __init__ never ran.
    PyErr_SetString(PyExc_TypeError, "a PyExpr or PyDataDict was used before its __init__ ran");
  } catch (...) {
    return false;
  }
  return true;
}

}  // namespace

void set_python_error_from_current_exception() noexcept {
  if (set_engine_error(std::current_exception())) return;
  try {
    throw;
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (const std::exception& e) {
    PyErr_SetString(PyExc_SystemError, e.what());
  } catch (...) {
    PyErr_SetString(PyExc_SystemError, "unknown C++ exception");
  }
}

void set_python_error_as_nanobind() noexcept {
  if (set_engine_error(std::current_exception())) return;
  try {
    throw;
  } catch (const std::bad_alloc& e) {
    PyErr_SetString(PyExc_MemoryError, e.what());
  } catch (const std::domain_error& e) {
    PyErr_SetString(PyExc_ValueError, e.what());
  } catch (const std::invalid_argument& e) {
    PyErr_SetString(PyExc_ValueError, e.what());
  } catch (const std::length_error& e) {
    PyErr_SetString(PyExc_ValueError, e.what());
  } catch (const std::out_of_range& e) {
    PyErr_SetString(PyExc_IndexError, e.what());
  } catch (const std::range_error& e) {
    PyErr_SetString(PyExc_ValueError, e.what());
  } catch (const std::overflow_error& e) {
    PyErr_SetString(PyExc_OverflowError, e.what());
  } catch (const std::exception& e) {
    PyErr_SetString(PyExc_RuntimeError, e.what());
  } catch (...) {
    PyErr_SetString(PyExc_SystemError, "nanobind::detail::nb_func_error_except(): exception could not be translated!");
  }
}

void register_error_translators() {
  // anything else goes on to nanobind's own translator
  nb::register_exception_translator([](const std::exception_ptr& p, void*) {
    if (!set_engine_error(p)) std::rethrow_exception(p);
  });
}

}  // namespace vornix::py
