// Runs of equal neighbours: one pass, every element compared with the first
// element of its run.
#include <cmath>

#include "group.hpp"
#include "zandor/elementwise/cells.hpp"
#include "zandor/datatype/equality.hpp"

namespace vornix::group {

namespace {

template <class T>
Lane<const T> lane_of(const NdView<const T>& v) {
  if (v.ndim() == 0) return Lane<const T>(v.ptr, 1, 0);
  if (v.ndim() != 1) throw StrError(kIncompatibleShape);
  return Lane<const T>(v.ptr, v.shape[0], v.strides[0]);
}

// Whether `x` belongs to the run that `head` starts.  Values equal as numbers
// are one run (-0.0 with 0.0), and so are missing values of one kind: NaN with
// NaN, None with None.  Objects use Python's ==, the element on the left.
template <class T>
bool same_run(const T& x, const T& head) {
  if constexpr (std::is_floating_point_v<T>) {
    return x == head || (std::isnan(x) && std::isnan(head));
  } else if constexpr (is_opt_v<T> && std::is_floating_point_v<value_t<T>>) {
    if (x.has_value() != head.has_value()) return false;
    return !x.has_value() || same_run(*x, *head);
  } else {
    return elements_equal(x, head);
  }
}

// Calls on_run(position) for the first position of every run, in order.
template <class T, class F>
void each_run(Lane<const T> l, F&& on_run) {
  const size_t n = l.size();
  if (n == 0) return;
  on_run(size_t{0});
  const T* head = l.at_ptr(0);
  for (size_t i = 1; i < n; ++i) {
    const T* x = l.at_ptr(i);
    if (!same_run(*x, *head)) {
      on_run(i);
      head = x;
    }
  }
}

// o[k] = l[pos[k]].
template <class T>
void take_positions(Lane<const T> l, std::span<const uint64_t> pos, T* o) {
  for (size_t k = 0; k < pos.size(); ++k) o[k] = l[pos[k]];
}

}  // namespace

NdArray<uint64_t> sorted_unique_idx(const ArrOk& arr, bool last) {
  return dispatch(arr, [&]<class T>(const ArbArray<T>& a) {
    const Lane<const T> l = lane_of(a.view());
    // room for a run at every position, then what the runs took (one pass:
    // Object elements compare through Python)
    NdArray<uint64_t> room = NdArray<uint64_t>::uninit(Shape{l.size()});
    uint64_t* pos = room.data();
    size_t k = 0;
    each_run(l, [&](size_t i) {
      // A run starting at i ends the one before it at i - 1.
      if (!last)
        pos[k++] = i;
      else if (i > 0)
        pos[k++] = i - 1;
    });
    if (last && l.size() > 0) pos[k++] = l.size() - 1;
    if (k == l.size()) return room;
    NdArray<uint64_t> out = NdArray<uint64_t>::uninit(Shape{k});
    std::copy(pos, pos + k, out.data());
    return out;
  });
}

ArrOk sorted_unique(const ArrOk& arr) {
  const NdArray<uint64_t> heads = sorted_unique_idx(arr, false);
  const std::span<const uint64_t> pos(heads.data(), heads.size());
  return dispatch(arr, [&]<class T>(const ArbArray<T>& a) {
    const Lane<const T> l = lane_of(a.view());
    // the first element of every run, as a new array of one axis
    NdArray<T> out = NdArray<T>::uninit(Shape{pos.size()});
    take_positions(Lane<const cell_or_t<T>>(cells_of(l.ptr), l.len, l.stride()), pos, cells_of(out.data()));
    return ArrOk(std::move(out));
  });
}

}  // namespace vornix::group
