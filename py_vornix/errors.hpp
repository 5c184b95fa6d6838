// How engine failures surface in Python.
#pragma once

#include <Python.h>

#include <string>
#include <string_view>

namespace vornix::py {

// The exception type that panics become: derived from BaseException, created on first use.
PyObject* panic_exception_type();

// Sets the Python error for the exception being handled (call inside a catch
// block): the engine's failures as the translators map them (below), a
// failed cast of the receiver as TypeError, anything else as MemoryError or
// SystemError.
void set_python_error_from_current_exception() noexcept;

// The same for an entry point that stands in for a nanobind function: what
// the engine's mapping leaves goes the way nanobind's own translator takes it
// (std::invalid_argument as ValueError, any other std::exception as
// RuntimeError, ...).
void set_python_error_as_nanobind() noexcept;

// The body of such an entry point, run with its failures set that way:
// body() returns a new reference, or nullptr with the Python error set.
template <class Body>
PyObject* as_nanobind_entry(Body&& body) noexcept {
  try {
    return body();
  } catch (...) {
    set_python_error_as_nanobind();
    return nullptr;
  }
}

// Installs the one mapping of engine failures, which the binding's own entry
// points share: StrError as ValueError (TypeError for a type error), Panic
// as the panic exception, Interrupted as the exception the signal handler
// left pending, a Python error carried through C++ (nb::python_error,
// PyException) restored as it was.
void register_error_translators();

// Sets the pending Python error from a message of any bytes: unlike the C
// string forms of the C API this keeps everything after a NUL.  Bytes that
// are not UTF-8 show as \xNN.
void set_error(PyObject* type, std::string_view msg);

// str(obj) as UTF-8, every character of it; raises (nb::python_error) when
// str() fails.
std::string str_text(PyObject* obj);

}  // namespace vornix::py
