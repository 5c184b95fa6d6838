// The interpreter side of the Object element.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "pyobj.hpp"

#include <atomic>
#include <chrono>
#include <thread>
#ifdef __GLIBCXX__
#include <cxxabi.h>
#endif

#include "zandor/base/error.hpp"
#include "zandor/base/small_blocks.hpp"

namespace vornix {

namespace {

// The thread that runs the interpreter's exit, once it has begun (0 before).
std::atomic<unsigned long> g_exit_thread{0};

bool exiting_elsewhere() {
  const unsigned long t = g_exit_thread.load(std::memory_order_acquire);
  return t != 0 && t != PyThread_get_thread_ident();
}

[[noreturn]] void sleep_until_process_ends() {
  while (true) std::this_thread::sleep_for(std::chrono::hours(1));
}

// take() takes the interpreter lock.  A thread that would wait for it
// through the exit sleeps at once; one that was already waiting when the
// exit began is ended by Python, and sleeps where the unwind starts.
template <class F>
auto take_lock(F&& take) {
  if (exiting_elsewhere()) sleep_until_process_ends();
#ifdef __GLIBCXX__
  try {
    return take();
  } catch (abi::__forced_unwind&) {
    sleep_until_process_ends();
  }
#else
  return take();
#endif
}

// Holds the interpreter lock for a scope.  A thread that holds it already
// (the usual caller: an array freed from Python) is told by its own thread
// state being the current one, a fraction of PyGILState_Ensure and Release;
// any other thread, or one in a thread state of its own, takes Ensure.
struct GilGuard {
  PyGILState_STATE state{};
  bool ensured = true;
  GilGuard() {
#ifndef Py_LIMITED_API
    PyThreadState* current = _PyThreadState_UncheckedGet();
    if (current && current == PyGILState_GetThisThreadState()) {
      ensured = false;
      return;
    }
#endif
    state = take_lock([] { return PyGILState_Ensure(); });
  }
  ~GilGuard() {
#ifndef Py_LIMITED_API
    // Python code run under the guard that let go of the lock was ended
    // taking it back (the exit began meanwhile): the thread is being unwound
    // without the lock, and neither the release nor the frames above may run
    // (a frame that keeps the unwind to raise it again crashes).
    if (exiting_elsewhere() && _PyThreadState_UncheckedGet() != PyGILState_GetThisThreadState())
      sleep_until_process_ends();
#endif
    if (ensured) PyGILState_Release(state);
  }
  GilGuard(const GilGuard&) = delete;
  GilGuard& operator=(const GilGuard&) = delete;
};

// A new reference, or a panic after printing the pending Python error.
PyObj checked(PyObject* p) {
  if (!p) {
    if (PyErr_Occurred()) PyErr_Print();
    panic("failed to make a Python object for an array element");
  }
  return PyObj::steal(p);
}

// Whether the interpreter has been torn down.  Py_IsInitialized turns false
// as finalisation starts, before the modules' globals are cleared; the
// references let go then must still be given back, or their objects are
// never finalised (a buffered file that only an array holds loses its
// unwritten data).  The exit callback runs once the interpreter is gone.
std::atomic<bool> g_watching_exit{false};
std::atomic<bool> g_interpreter_gone{false};

void mark_interpreter_gone() { g_interpreter_gone.store(true, std::memory_order_release); }

bool interpreter_gone() {
  if (g_watching_exit.load(std::memory_order_acquire)) return g_interpreter_gone.load(std::memory_order_acquire);
  return !Py_IsInitialized();
}

std::atomic<pyobj::DateTimeMaker> g_datetime_maker{nullptr};
std::atomic<pyobj::TimeDeltaMaker> g_timedelta_maker{nullptr};

}  // namespace

void pyobj::incref(PyObject* p) {
  if (!p) return;
  GilGuard g;
  Py_INCREF(p);
}

void pyobj::watch_interpreter_exit() {
  if (!g_watching_exit.load(std::memory_order_acquire) && Py_AtExit(mark_interpreter_gone) == 0)
    g_watching_exit.store(true, std::memory_order_release);
}

void pyobj::decref(PyObject* p) {
  if (!p) return;
  if (interpreter_gone()) return;  // nothing to give back to
  GilGuard g;
  Py_DECREF(p);
}

void pyobj::release_cells(PyObj* cells, size_t n) noexcept {
  size_t i = 0;
  while (i < n && !cells[i]) ++i;
  if (i == n) return;  // no reference held: no lock to take
  if (interpreter_gone()) {
    // Nothing to give back to (as decref).
    for (; i < n; ++i) cells[i].release();
    return;
  }
  GilGuard g;
  for (; i < n; ++i)
    if (PyObject* p = cells[i].release()) Py_DECREF(p);
}

void pyobj::note_exit_thread() { g_exit_thread.store(PyThread_get_thread_ident(), std::memory_order_release); }

void pyobj::restore_thread(void* thread_state) {
  take_lock([thread_state] { PyEval_RestoreThread(static_cast<PyThreadState*>(thread_state)); });
}

bool pyobj::gil_held() {
#ifdef Py_LIMITED_API
  // The limited API has no PyGILState_Check.  A thread Python never saw holds
  // nothing; for any other, Ensure tells whether it had the lock already.
  if (!Py_IsInitialized() || !PyGILState_GetThisThreadState()) return false;
  const PyGILState_STATE state = PyGILState_Ensure();
  PyGILState_Release(state);
  return state == PyGILState_LOCKED;
#else
  // (not PyGILState_Check: late in the exit, its thread-state key deleted,
  // it tells every thread that it holds the lock)
  PyThreadState* mine = PyGILState_GetThisThreadState();
  return mine && mine == _PyThreadState_UncheckedGet();
#endif
}

PyObject* PyObj::new_ref() const {
  PyObject* p = p_ ? p_ : Py_None;
  Py_INCREF(p);
  return p;
}

bool py_object_eq(const PyObj& a, const PyObj& b) {
  GilGuard g;
  PyObject* r = PyObject_RichCompare(a.get() ? a.get() : Py_None, b.get() ? b.get() : Py_None, Py_EQ);
  int truth = r ? PyObject_IsTrue(r) : -1;
  Py_XDECREF(r);
  if (truth < 0) throw PyException::fetch();
  return truth != 0;
}

PyException PyException::fetch() {
  PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
  PyErr_Fetch(&type, &value, &tb);
  PyErr_NormalizeException(&type, &value, &tb);
  PyException e;
  e.type_ = PyObj::steal(type);
  e.value_ = PyObj::steal(value);
  e.traceback_ = PyObj::steal(tb);
  e.text_ = "unknown Python exception";
  if (type && PyType_Check(type)) {
    if (PyObject* name = PyType_GetName(reinterpret_cast<PyTypeObject*>(type))) {
      if (const char* p = PyUnicode_AsUTF8AndSize(name, nullptr)) e.text_ = p;
      Py_DECREF(name);
    }
    PyErr_Clear();
  }
  if (value) {
    if (PyObject* s = PyObject_Str(value)) {
      Py_ssize_t n = 0;
      if (const char* p = PyUnicode_AsUTF8AndSize(s, &n)) e.text_ += ": " + std::string(p, static_cast<size_t>(n));
      Py_DECREF(s);
    }
    PyErr_Clear();  // a failing str() leaves the report shorter, nothing else
  }
  return e;
}

void PyException::restore() const {
  PyObject* type = type_.get();
  if (!type) type = PyExc_SystemError;
  Py_INCREF(type);
  Py_XINCREF(value_.get());
  Py_XINCREF(traceback_.get());
  PyErr_Restore(type, value_.get(), traceback_.get());
}

namespace pyobj {

PyObj none() { return PyObj::borrow(Py_None); }
PyObj of_bool(bool x) { return PyObj::borrow(x ? Py_True : Py_False); }
PyObj of_i64(int64_t x) {
  GilGuard g;
  return checked(PyLong_FromLongLong(static_cast<long long>(x)));
}
PyObj of_u64(uint64_t x) {
  GilGuard g;
  return checked(PyLong_FromUnsignedLongLong(x));
}
PyObj of_f64(double x) {
  GilGuard g;
  return checked(PyFloat_FromDouble(x));
}
PyObj of_str(std::string_view s) {
  GilGuard g;
  return checked(PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size())));
}
PyObj of_u64_list(std::span<const uint64_t> xs) {
  GilGuard g;
  PyObj list = checked(PyList_New(static_cast<Py_ssize_t>(xs.size())));
  for (size_t i = 0; i < xs.size(); ++i) {
    PyObj item = checked(PyLong_FromUnsignedLongLong(xs[i]));
    PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), item.release());  // steals the item
  }
  return list;
}

void set_time_makers(DateTimeMaker dt, TimeDeltaMaker td) {
  g_datetime_maker.store(dt);
  g_timedelta_maker.store(td);
}
PyObj of_datetime(const OptDateTime& x) {
  DateTimeMaker make = g_datetime_maker.load();
  if (!make) panic("no Python class registered for DateTime elements");
  GilGuard g;
  return checked(make(x));
}
PyObj of_timedelta(const TimeDelta& x) {
  TimeDeltaMaker make = g_timedelta_maker.load();
  if (!make) panic("no Python class registered for TimeDelta elements");
  GilGuard g;
  return checked(make(x));
}

namespace {
// A named deleter, so that owner_object can recognise the handles owner() makes.
struct OwnerRelease {
  void operator()(void* p) const { PyObj::steal(static_cast<PyObject*>(p)); }
};
}  // namespace

std::shared_ptr<void> owner(PyObject* p) {
  // Made for each array wrapped: the caller holds the lock (no GIL state
  // round trip), and the count block comes from the thread's small blocks.
  Py_XINCREF(p);
  return std::shared_ptr<void>(p, OwnerRelease{}, small_blocks::Allocator<char>());
}

PyObject* owner_object(const std::shared_ptr<void>& keep) {
  return keep && std::get_deleter<OwnerRelease>(keep) ? static_cast<PyObject*>(keep.get()) : nullptr;
}

}  // namespace pyobj

}  // namespace vornix
