// Element equality where the elements refer to data held elsewhere, and the
// dropping of consecutive duplicates that the uniqueness kernels build on.
#pragma once

#include <vector>

#include "../datatype/types.hpp"
#include "error.hpp"
#include "ndview.hpp"

namespace vornix {

// Python's `a == b`, truth-tested.  Takes the interpreter lock when the
// thread does not hold it; an exception raised by the comparison (or by the
// truth test of its result) stops with an internal error.
inline bool py_object_eq(const PyObj& a, const PyObj& b) {
  GilGuard g;
  PyObject* r = PyObject_RichCompare(a.get() ? a.get() : Py_None, b.get() ? b.get() : Py_None, Py_EQ);
  int truth = r ? PyObject_IsTrue(r) : -1;
  Py_XDECREF(r);
  if (truth < 0) {
    PyErr_Clear();
    panic("the equality of two Python objects raised an exception");
  }
  return truth != 0;
}

template <class T>
bool elements_equal(const T& a, const T& b) {
  if constexpr (std::is_same_v<T, PyObj>)
    return py_object_eq(a, b);
  else
    return a == b;
}

// The elements of a lane with every element equal to the one kept before it
// left out (only neighbours are compared: an unsorted lane keeps repeats).
template <class T, bool C>
std::vector<std::remove_const_t<T>> keep_if_changed(Lane<T, C> lane) {
  std::vector<std::remove_const_t<T>> out;
  if (lane.empty()) return out;
  out.push_back(lane[0]);
  for (size_t j = 1; j < lane.size(); ++j)
    if (!elements_equal(lane[j], out.back())) out.push_back(lane[j]);
  return out;
}

}  // namespace vornix
