// How engine failures surface in Python.
#pragma once

#include <Python.h>

#include <string>
#include <string_view>

namespace vornix::py {

// The exception type that panics become: derived from BaseException, created on first use.
PyObject* panic_exception_type();

// Sets the Python error for the exception being handled (call inside a catch
// block): StrError as ValueError (TypeError for a type error), Panic as the panic exception, a Python error
// restored as it was.
void set_python_error_from_current_exception() noexcept;

// Installs the translators of StrError (ValueError or TypeError), Panic (the panic exception)
// and Interrupted (the exception the signal handler left pending).
void register_error_translators();

// Sets the pending Python error from a message of any bytes: unlike the C
// string forms of the C API this keeps everything after a NUL.  Bytes that
// are not UTF-8 show as \xNN.
void set_error(PyObject* type, std::string_view msg);

// str(obj) as UTF-8, every character of it; raises (nb::python_error) when
// str() fails.
std::string str_text(PyObject* obj);

}  // namespace vornix::py
