// Copying chosen positions along one axis into a new array: the engine of
// the mask filter, of select and of dropna.  Used by eager/own_*.cpp only.
#pragma once

#include <algorithm>
#include <span>

#include "zandor/base/ndarray.hpp"
#include "zandor/base/pool.hpp"

namespace vornix::gather {

// A position that stands for "no position": its output gets the fill value.
inline constexpr uint64_t kMissing = ~uint64_t{0};

// At least this many elements per task when the copy is split over the pool.
inline constexpr size_t kTaskElements = 1 << 14;

// An array of `in`'s shape with `axis` of length pos.size(), whose position
// k along the axis holds the input's sub-array at pos[k] (every position
// below the axis length, or kMissing where `fill` is given).  The result is
// row-major, or column-major for a column-major input; `par` splits the
// copy over the pool.
template <class T>
NdArray<T> along_axis(const NdView<const T>& in, size_t axis, std::span<const uint64_t> pos, const T* fill, bool par) {
  const size_t nd = in.ndim();
  Shape shape = in.shape;
  shape[axis] = pos.size();
  // A column-major input is walked as the row-major view of its reversed axes.
  const bool fortran = nd >= 2 && in.is_f_contiguous() && !in.is_c_contiguous();
  NdArray<T> out = NdArray<T>::with_layout(shape, fortran ? f_strides(shape) : c_strides(shape), 0);
  if (out.size() == 0) return out;
  const NdView<const T> x = fortran ? in.reversed_axes() : in;
  const size_t a = fortran ? nd - 1 - axis : axis;
  // x = outer axes x the axis x inner axes; the output is dense in that order.
  const NdView<const T> outer(x.ptr, Shape(x.shape.begin(), x.shape.begin() + a),
                              Strides(x.strides.begin(), x.strides.begin() + a));
  const NdView<const T> inner(x.ptr, Shape(x.shape.begin() + a + 1, x.shape.end()),
                              Strides(x.strides.begin() + a + 1, x.strides.end()));
  const size_t k = pos.size(), ninner = inner.size(), nouter = outer.size();
  const ptrdiff_t sa = x.strides[a];
  const bool dense = inner.is_c_contiguous();
  T* const o = out.data();
  // Output rows (o, kk) for the flat range [b, e) of o * k + kk.
  auto run = [&](size_t b, size_t e) {
    size_t oi = b / k, kk = b % k;
    for (size_t r = b; r < e; ++oi, kk = 0) {
      const T* xb = &outer.at_flat(oi);
      const size_t stop = std::min(k, kk + (e - r));
      T* ob = o + (oi * k) * ninner;
      for (; kk < stop; ++kk, ++r) {
        const uint64_t p = pos[kk];
        T* dst = ob + kk * ninner;
        if (p == kMissing) {
          std::fill_n(dst, ninner, *fill);
          continue;
        }
        const T* src = xb + static_cast<ptrdiff_t>(p) * sa;
        if (ninner == 1) {
          *dst = *src;
        } else if (dense) {
          std::copy_n(src, ninner, dst);
        } else {
          NdView<const T> sv = inner;
          sv.ptr = src;
          for_each_ptr(sv, [&](const T* q) { *dst++ = *q; });
        }
      }
    }
  };
  const size_t rows = nouter * k;
  if (par && rows > 1)
    pool::parallel_for(rows, run, std::max<size_t>(1, kTaskElements / std::max<size_t>(ninner, 1)));
  else
    run(0, rows);
  return out;
}

}  // namespace vornix::gather
