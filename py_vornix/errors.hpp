// How engine failures surface in Python.
#pragma once

#include <Python.h>

namespace vornix::py {

// The exception type that panics become: derived from BaseException, created on first use.
PyObject* panic_exception_type();

// Sets the Python error for the exception being handled (call inside a catch
// block): StrError as ValueError, Panic as the panic exception, a Python error
// restored as it was.
void set_python_error_from_current_exception() noexcept;

// Installs the translators of StrError (ValueError) and Panic (the panic exception).
void register_error_translators();

}  // namespace vornix::py
