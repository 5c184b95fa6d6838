// The Object element: one counted reference to a Python object.
//
// This header does not include Python.h: kernels that move Object elements
// around see an opaque pointer, and every touch of the interpreter (reference
// counts, comparisons, making objects) goes through the functions of
// pyobj.cpp.  Reference counts are changed at once, never deferred: a thread
// that does not hold the interpreter lock takes it for the change (once for
// all the cells of a buffer being freed).  Threads
// that wait on the worker pool release the lock first, so this cannot deadlock.
#pragma once

#include <cstdint>
#include <exception>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>

// CPython's object type, opaque here (the same declaration as Python.h's).
typedef struct _object PyObject;

namespace vornix {

struct OptDateTime;
struct TimeDelta;

namespace pyobj {
void incref(PyObject* p);
void decref(PyObject* p);
// Called once the module is loaded: references let go while the interpreter
// finalises are given back until it is gone, not only until it starts.
void watch_interpreter_exit();
// Whether this thread holds the interpreter lock.
bool gil_held();
// Called by the interpreter's exit (an atexit callback, on the thread that
// exits, before daemon threads are ended): notes that thread.
void note_exit_thread();
// Takes the interpreter lock back for a thread state PyEval_SaveThread gave.
// Once the interpreter exits on another thread, Python ends a thread that
// takes its lock where it stands (pthread_exit: an unwind through the pool's
// and the evaluator's frames, which aborts the process); such a thread
// sleeps instead until the process ends, as Python 3.14 makes its own
// threads do.  (Object elements take the lock the same way.)
void restore_thread(void* thread_state);
}  // namespace pyobj

class PyObj {
 public:
  PyObj() = default;
  static PyObj steal(PyObject* p) {
    PyObj o;
    o.p_ = p;
    return o;
  }
  static PyObj borrow(PyObject* p) {
    pyobj::incref(p);
    return steal(p);
  }
  PyObj(const PyObj& o) : p_(o.p_) { pyobj::incref(p_); }
  PyObj(PyObj&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  PyObj& operator=(const PyObj& o) {
    if (p_ != o.p_) {
      pyobj::incref(o.p_);
      pyobj::decref(std::exchange(p_, o.p_));
    }
    return *this;
  }
  PyObj& operator=(PyObj&& o) noexcept {
    if (this != &o) pyobj::decref(std::exchange(p_, std::exchange(o.p_, nullptr)));
    return *this;
  }
  ~PyObj() { pyobj::decref(p_); }

  PyObject* get() const { return p_; }
  PyObject* release() { return std::exchange(p_, nullptr); }
  explicit operator bool() const { return p_ != nullptr; }
  // New reference to the object (None for an empty cell); caller holds the GIL.
  PyObject* new_ref() const;

 private:
  PyObject* p_ = nullptr;
};

namespace pyobj {
// Gives back the references of n cells and empties them, taking the
// interpreter lock once for all of them (not at all when every cell is empty).
void release_cells(PyObj* cells, size_t n) noexcept;
}  // namespace pyobj

// The buffer hook (base/ndarray.hpp) for Object cells: one lock, not one an element.
inline void destroy_cells(PyObj* cells, size_t n) noexcept { pyobj::release_cells(cells, n); }

// A Python exception raised by Python code the engine called (an object's
// ==), carried like any C++ exception (across the worker pool too) to the
// thread that returns to Python, where it is raised again as it was.
class PyException : public std::exception {
 public:
  // Takes the pending Python error of this thread (caller holds the interpreter lock).
  static PyException fetch();
  const char* what() const noexcept override { return text_.c_str(); }
  // Makes it the pending Python error again (caller holds the interpreter lock).
  void restore() const;

 private:
  PyObj type_, value_, traceback_;
  std::string text_;  // "TypeName: message", for reports outside Python
};

// Python's `a == b`, truth-tested (an empty cell is None).  Takes the
// interpreter lock when the thread does not hold it; an exception raised by
// the comparison or the truth test is thrown as PyException.
bool py_object_eq(const PyObj& a, const PyObj& b);

// New Python objects for element values; each takes the interpreter lock
// when needed and panics when Python cannot make the object.
namespace pyobj {
PyObj none();
PyObj of_bool(bool x);
PyObj of_i64(int64_t x);
PyObj of_u64(uint64_t x);
PyObj of_f64(double x);
PyObj of_str(std::string_view s);
PyObj of_u64_list(std::span<const uint64_t> xs);

// Date-time and time-delta elements become objects of the binding's classes,
// through makers it registers (each returns a new reference, or null with a
// Python error set; called with the interpreter lock held).
using DateTimeMaker = PyObject* (*)(const OptDateTime&);
using TimeDeltaMaker = PyObject* (*)(const TimeDelta&);
void set_time_makers(DateTimeMaker dt, TimeDeltaMaker td);
PyObj of_datetime(const OptDateTime& x);
PyObj of_timedelta(const TimeDelta& x);

// A keep-alive handle holding one reference to a Python object whose memory
// an array reads in place (a numpy array); the reference is given back under
// the interpreter lock.  Made with the lock held.
std::shared_ptr<void> owner(PyObject* p);
// The Python object of such a handle, or null for any other keep-alive handle.
PyObject* owner_object(const std::shared_ptr<void>& keep);
}  // namespace pyobj

}  // namespace vornix
