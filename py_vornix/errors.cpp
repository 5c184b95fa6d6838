#include "errors.hpp"

#include <nanobind/nanobind.h>

#include "zandor/base/error.hpp"

namespace nb = nanobind;

namespace vornix::py {

PyObject* panic_exception_type() {
  static PyObject* type = nullptr;  // lives for the process; created under the GIL
  if (!type) {
    type = PyErr_NewExceptionWithDoc(
        "vornix.PanicException",
        "Raised when the engine stops on a broken invariant or an unsupported input.",
        PyExc_BaseException, nullptr);
    if (!type) throw nb::python_error();
  }
  return type;
}

void register_error_translators() {
  nb::register_exception_translator([](const std::exception_ptr& p, void*) {
    try {
      std::rethrow_exception(p);
    } catch (const StrError& e) {
      PyErr_SetString(PyExc_ValueError, e.what());
    } catch (const Panic& e) {
      PyErr_SetString(panic_exception_type(), e.what());
    } catch (const Interrupted&) {
      // The signal handler's exception is pending already.
      if (!PyErr_Occurred()) PyErr_SetNone(PyExc_KeyboardInterrupt);
    }
  });
}

}  // namespace vornix::py
