// The Object element: one counted reference to a Python object.
//
// Reference counts are changed at once, never deferred: a thread that does
// not hold the interpreter lock takes it for the change.  Threads that wait on
// the worker pool release the lock first, so this cannot deadlock.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <utility>

namespace vornix {

struct GilGuard {
  PyGILState_STATE state;
  bool taken;
  GilGuard() : taken(!PyGILState_Check()) {
    if (taken) state = PyGILState_Ensure();
  }
  ~GilGuard() {
    if (taken) PyGILState_Release(state);
  }
  GilGuard(const GilGuard&) = delete;
  GilGuard& operator=(const GilGuard&) = delete;
};

class PyObj {
 public:
  PyObj() = default;
  static PyObj steal(PyObject* p) {
    PyObj o;
    o.p_ = p;
    return o;
  }
  static PyObj borrow(PyObject* p) {
    incref(p);
    return steal(p);
  }
  PyObj(const PyObj& o) : p_(o.p_) { incref(p_); }
  PyObj(PyObj&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  PyObj& operator=(const PyObj& o) {
    if (p_ != o.p_) {
      incref(o.p_);
      decref(std::exchange(p_, o.p_));
    }
    return *this;
  }
  PyObj& operator=(PyObj&& o) noexcept {
    if (this != &o) decref(std::exchange(p_, std::exchange(o.p_, nullptr)));
    return *this;
  }
  ~PyObj() { decref(p_); }

  PyObject* get() const { return p_; }
  PyObject* release() { return std::exchange(p_, nullptr); }
  explicit operator bool() const { return p_ != nullptr; }
  // New reference to the object (None for an empty cell); caller holds the GIL.
  PyObject* new_ref() const {
    PyObject* p = p_ ? p_ : Py_None;
    Py_INCREF(p);
    return p;
  }

 private:
  static void incref(PyObject* p) {
    if (!p) return;
    GilGuard g;
    Py_INCREF(p);
  }
  static void decref(PyObject* p) {
    if (!p) return;
    if (PyGILState_Check()) {
      Py_DECREF(p);
      return;
    }
    if (!Py_IsInitialized()) return;  // the interpreter is gone: nothing to give back to
    GilGuard g;
    Py_DECREF(p);
  }
  PyObject* p_ = nullptr;
};

}  // namespace vornix
