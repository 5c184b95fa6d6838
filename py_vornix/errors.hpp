// How engine failures surface in Python.
#pragma once

#include <Python.h>

namespace vornix::py {

// The exception type that panics become: derived from BaseException, created on first use.
PyObject* panic_exception_type();

// Installs the translators of StrError (ValueError) and Panic (the panic exception).
void register_error_translators();

}  // namespace vornix::py
