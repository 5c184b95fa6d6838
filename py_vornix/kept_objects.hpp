// A few freed Python objects of one type, kept for the next ones.
#pragma once

#include <nanobind/nanobind.h>  // (Python.h as the binding includes it)

#include <array>
#include <cstddef>

namespace vornix::py {

// Guarded by the interpreter lock: none are kept where the interpreter runs
// without one.
template <class T>
class KeptObjects {
 public:
  // A kept object (its memory, to be initialised again), or nullptr.
  T* take() { return count_ > 0 ? slots_[--count_] : nullptr; }
  // Whether `o` was kept; if not, the caller frees it.
  bool keep(T* o) {
    if (count_ >= kMost) return false;
    slots_[count_++] = o;
    return true;
  }

 private:
#ifdef Py_GIL_DISABLED
  static constexpr size_t kMost = 0;
#else
  static constexpr size_t kMost = 8;
#endif
  std::array<T*, kMost + 1> slots_{};  // (one more: no array of none)
  size_t count_ = 0;
};

}  // namespace vornix::py
