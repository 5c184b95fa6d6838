// Element equality where the elements refer to data held elsewhere, and the
// dropping of consecutive duplicates that the uniqueness kernels build on.
#pragma once

#include <vector>

#include "types.hpp"
#include "zandor/base/error.hpp"
#include "zandor/base/ndview.hpp"

namespace vornix {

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
