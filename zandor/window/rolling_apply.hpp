// Runs a rolling family on every lane of an array along an axis, on the
// calling thread or over the worker pool (whole lanes per task, so `par`
// never changes a value).
#pragma once

#include "zandor/base/apply.hpp"
#include "zandor/base/ndarray.hpp"
#include "rolling_frame.hpp"

namespace vornix::rolling {

inline constexpr size_t kBlock = 64;

// The output is row-major when the input is, column-major otherwise.  An
// input without elements gives an empty output; a 0-d input has no axis to
// roll along.  Strided lanes whose neighbours along another axis are
// adjacent in memory are walked in blocks, row by row.
template <class Fam, class T>
NdArray<double> apply_rolling(const NdView<const T>& in, int32_t axis, bool par, const Fam& fam, size_t window,
                              size_t min_periods) {
  const bool row = in.is_c_contiguous();
  NdArray<double> out =
      NdArray<double>::with_layout(in.shape, row ? c_strides(in.shape) : f_strides(in.shape), 0);
  if (in.ndim() > 0 && in.size() == 0) return out;
  const size_t a = norm_axis(axis, in.ndim());
  const size_t n = in.shape[a];
  const ptrdiff_t si = in.strides[a];
  const NdView<double>& ov = out.view;
  const ptrdiff_t so = ov.strides[a];

  // an axis along which neighbouring lanes are adjacent in input and output
  size_t g = in.ndim();
  if (n > 1 && si != 1 && si != -1)
    for (size_t k = 0; k < in.ndim(); ++k)
      if (k != a && in.shape[k] > 1 && in.strides[k] == 1 && ov.strides[k] == 1) g = k;

  if (g == in.ndim()) {
    const bool contig = (si == 1 || n <= 1) && (so == 1 || n <= 1);
    auto one = [&](size_t j) {
      const T* pi = in.lane_start(a, j);
      double* po = ov.lane_start(a, j);
      if (contig) {
        if constexpr (requires { fam.fast(pi, po, n, window, min_periods); })
          if (fam.fast(pi, po, n, window, min_periods)) return;
        walk<Fam, 1, true>(fam, pi, 1, po, 1, n, 1, window, min_periods);
      }
      else
        walk<Fam, 1, false>(fam, pi, si, po, so, n, 1, window, min_periods);
    };
    const size_t lanes = in.lane_count(a);
    if (lanes == 1)
      one(0);
    else
      for_each_lane_index(lanes, par, one);
    return out;
  }

  // blocks of kBlock lanes along g, for every position of the other axes
  const size_t m = in.shape[g];
  const size_t nb = (m + kBlock - 1) / kBlock;
  size_t others = 1;
  for (size_t k = 0; k < in.ndim(); ++k)
    if (k != a && k != g) others *= in.shape[k];
  for_each_lane_index(others * nb, par, [&](size_t u) {
    size_t r = u / nb;
    const size_t j0 = (u % nb) * kBlock;
    const size_t b = std::min(kBlock, m - j0);
    ptrdiff_t ioff = static_cast<ptrdiff_t>(j0), ooff = static_cast<ptrdiff_t>(j0);
    for (size_t k = in.ndim(); k-- > 0;) {
      if (k == a || k == g) continue;
      const size_t idx = r % in.shape[k];
      r /= in.shape[k];
      ioff += static_cast<ptrdiff_t>(idx) * in.strides[k];
      ooff += static_cast<ptrdiff_t>(idx) * ov.strides[k];
    }
    walk<Fam, kBlock, false>(fam, in.ptr + ioff, si, ov.ptr + ooff, so, n, b, window, min_periods);
  });
  return out;
}

}  // namespace vornix::rolling
