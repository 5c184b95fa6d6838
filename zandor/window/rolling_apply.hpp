// Runs a one-lane rolling kernel on every lane of an array along an axis,
// on the calling thread or over the worker pool (whole lanes per task, so
// `par` never changes a value).
#pragma once

#include "../core/apply.hpp"
#include "../core/ndarray.hpp"

namespace vornix::rolling {

// kernel(in_lane, out_lane) is called with contiguous lanes when both lanes
// have stride 1 and with strided lanes otherwise.  The output is row-major
// when the input is, column-major otherwise.  An input without elements
// gives an empty output; a 0-d input has no axis to roll along.
template <class T, class K>
NdArray<double> apply_rolling(const NdView<const T>& in, int32_t axis, bool par, K&& kernel) {
  const bool row = in.is_c_contiguous();
  NdArray<double> out =
      NdArray<double>::with_layout(in.shape, row ? c_strides(in.shape) : f_strides(in.shape), 0);
  if (in.ndim() > 0 && in.size() == 0) return out;
  const size_t a = norm_axis(axis, in.ndim());
  const size_t n = in.shape[a];
  const ptrdiff_t si = in.strides[a], so = out.view.strides[a];
  const bool contig = (si == 1 || n <= 1) && (so == 1 || n <= 1);
  const NdView<double>& ov = out.view;
  auto one = [&](size_t j) {
    const T* pi = in.lane_start(a, j);
    double* po = ov.lane_start(a, j);
    if (contig)
      kernel(ContigLane<const T>(pi, n, 1), ContigLane<double>(po, n, 1));
    else
      kernel(Lane<const T>(pi, n, si), Lane<double>(po, n, so));
  };
  const size_t lanes = in.lane_count(a);
  if (lanes == 1)
    one(0);
  else
    for_each_lane_index(lanes, par, one);
  return out;
}

}  // namespace vornix::rolling
