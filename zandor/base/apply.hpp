// Drivers that run a one-lane kernel over every lane of an array along an
// axis, sequentially or split over the worker pool.  Each lane is handled
// independently, so the parallel result equals the sequential one.
//
// Kernels are generic callables: they are called with Lane<..., true>
// (stride 1, vectorisable) when every lane involved is contiguous and with
// strided Lane<...> otherwise.
#pragma once

#include "ndarray.hpp"
#include "pool.hpp"

namespace vornix {

inline Shape remove_axis(const Shape& shape, size_t axis) {
  Shape s = shape;
  s.erase(axis);
  return s;
}

// Calls f(j) for every lane index j in [0, nlanes), in parallel when asked.
template <class F>
void for_each_lane_index(size_t nlanes, bool par, F&& f) {
  if (par && nlanes > 1) {
    pool::parallel_for(nlanes, [&](size_t b, size_t e) {
      for (size_t j = b; j < e; ++j) f(j);
    });
  } else {
    for (size_t j = 0; j < nlanes; ++j) f(j);
  }
}

// An output array of the input's shape whose lanes along `axis` are laid out
// like the input's: same strides when the input is one dense block, else row-major.
template <class U, class T>
NdArray<U> alloc_like(const NdView<T>& in) {
  if (auto lo = in.contiguous_block()) return NdArray<U>::with_layout(in.shape, in.strides, in.ptr - *lo);
  return NdArray<U>::uninit(in.shape);
}

// Transform every lane: kernel(in_lane, out_lane); the output has the input's shape.
template <class U, class T, class K>
NdArray<U> map_lanes(const NdView<const T>& in, size_t axis, bool par, K&& kernel) {
  NdArray<U> out = alloc_like<U>(in);
  if (in.ndim() == 0) {
    kernel(ContigLane<const T>(in.ptr, 1, 1), ContigLane<U>(out.data(), 1, 1));
    return out;
  }
  const NdView<U>& ov = out.view;
  const size_t n = in.shape[axis];
  const ptrdiff_t si = in.strides[axis], so = ov.strides[axis];
  const bool contig = (si == 1 || n <= 1) && (so == 1 || n <= 1);
  for_each_lane_index(in.lane_count(axis), par, [&](size_t j) {
    const T* pi = in.lane_start(axis, j);
    U* po = ov.lane_start(axis, j);
    if (contig)
      kernel(ContigLane<const T>(pi, n, 1), ContigLane<U>(po, n, 1));
    else
      kernel(Lane<const T>(pi, n, si), Lane<U>(po, n, so));
  });
  return out;
}

// Reduce every lane to one value: kernel(in_lane) -> U; the output drops `axis`.
template <class U, class T, class K>
NdArray<U> reduce_lanes(const NdView<const T>& in, size_t axis, bool par, K&& kernel) {
  if (in.ndim() == 0) return NdArray<U>::scalar(kernel(ContigLane<const T>(in.ptr, 1, 1)));
  NdArray<U> out = NdArray<U>::uninit(remove_axis(in.shape, axis));
  U* po = out.data();
  const size_t n = in.shape[axis];
  const ptrdiff_t si = in.strides[axis];
  const bool contig = si == 1 || n <= 1;
  for_each_lane_index(in.lane_count(axis), par, [&](size_t j) {
    const T* pi = in.lane_start(axis, j);
    if (contig)
      po[j] = kernel(ContigLane<const T>(pi, n, 1));
    else
      po[j] = kernel(Lane<const T>(pi, n, si));
  });
  return out;
}

}  // namespace vornix
