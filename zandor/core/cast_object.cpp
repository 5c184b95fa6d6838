// Arrays of any element type as arrays of Python objects.
#include <atomic>

#include "cast.hpp"

namespace vornix {

namespace {

// Both start null and stay so until set_time_object_makers runs. to_object loads a pointer once
// into a local, so the value it tests is the value it calls, even if another thread stores a new
// one in between.
std::atomic<DateTimeObjectMaker> g_datetime_maker{nullptr};
std::atomic<TimeDeltaObjectMaker> g_timedelta_maker{nullptr};

// A new reference, or a panic after printing the pending Python error.
PyObj checked(PyObject* p) {
  if (!p) {
    // PyErr_Print may only run with an error pending; without one it ends the process.
    if (PyErr_Occurred()) PyErr_Print();
    panic("failed to make a Python object for an array element");
  }
  return PyObj::steal(p);
}

PyObj none() { return PyObj::borrow(Py_None); }

template <class T>
PyObj to_object(const T& x) {
  if constexpr (std::is_same_v<T, bool>) {
    return PyObj::borrow(x ? Py_True : Py_False);
  } else if constexpr (std::is_same_v<T, uint64_t>) {
    return checked(PyLong_FromUnsignedLongLong(x));
  } else if constexpr (std::is_same_v<T, int32_t> || std::is_same_v<T, int64_t>) {
    return checked(PyLong_FromLongLong(static_cast<long long>(x)));
  } else if constexpr (std::is_floating_point_v<T>) {
    return checked(PyFloat_FromDouble(static_cast<double>(x)));
  } else if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, std::string_view>) {
    return checked(PyUnicode_FromStringAndSize(x.data(), static_cast<Py_ssize_t>(x.size())));
  } else if constexpr (std::is_same_v<T, PyObj>) {
    return x ? x : none();
  } else if constexpr (std::is_same_v<T, OptDateTime>) {
    DateTimeObjectMaker make = g_datetime_maker.load();
    if (!make) panic("no Python class registered for DateTime elements");
    return checked(make(x));
  } else if constexpr (std::is_same_v<T, TimeDelta>) {
    TimeDeltaObjectMaker make = g_timedelta_maker.load();
    if (!make) panic("no Python class registered for TimeDelta elements");
    return checked(make(x));
  } else if constexpr (std::is_same_v<T, VecUsize>) {
    PyObj list = checked(PyList_New(static_cast<Py_ssize_t>(x.size())));
    for (size_t i = 0; i < x.size(); ++i) {
      PyObj item = checked(PyLong_FromUnsignedLongLong(x[i]));
      // PyList_SET_ITEM takes over the reference, hence release(): `item` would otherwise drop it
      // a second time.
      PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item.release());
    }
    return list;
  } else {
    // What is left must be an optional, so a new element type without a branch fails to compile.
    // The payload goes through to_object again: an optional holding 5 gives the int 5, an empty
    // one None.
    static_assert(is_opt_v<T>);
    return x.has_value() ? to_object(*x) : none();
  }
}

}  // namespace

void set_time_object_makers(DateTimeObjectMaker dt, TimeDeltaObjectMaker td) {
  g_datetime_maker.store(dt);
  g_timedelta_maker.store(td);
}

// The element conversions call the Python C API without taking the interpreter lock, so it must be
// held while they run.
ArbArray<PyObj> cast_object(const ArrOk& src) {
  return dispatch(src, [](const auto& a) -> ArbArray<PyObj> {
    using T = typename std::decay_t<decltype(a)>::value_type;
    return ArbArray<PyObj>(map_keep_layout<PyObj>(a.view(), [](const T& x) { return to_object(x); }));
  });
}

}  // namespace vornix
