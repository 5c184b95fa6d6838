// The driver of every axis reduction: one value per lane along an axis.
//
// The lanes are walked in the memory order of the output.  When neighbouring
// lanes sit next to each other in memory while each lane is strided (axis 0
// of C-order data), blocks of lanes are accumulated together row by row,
// reading memory contiguously; each lane is still added up in its own lane
// order, so the value equals the lane-by-lane walk bit for bit.  With `par`
// whole lanes (or blocks of lanes) go to the worker pool, never parts of a
// lane, so the result does not depend on `par`.
#pragma once

#include <algorithm>

#include "zandor/base/apply.hpp"
#include "zandor/base/ndarray.hpp"
#include "agg.hpp"

namespace vornix {

// Memory order of a reduction's output, from the input without the axis:
// column-major when that view is column-major and not row-major, or when it
// is neither but its first axis is longer than 1 with unit stride.
template <class T>
bool reduced_col_major(const NdView<T>& outer) {
  if (outer.ndim() < 2) return false;
  const bool c = outer.is_c_contiguous(), f = outer.is_f_contiguous();
  if (f && !c) return true;
  if (!c && !f && outer.shape[0] > 1 && outer.strides[0] == 1) return true;
  return false;
}

namespace detail {

using agg::kLaneBlock;

// Runs the lane protocol of `op` for b lanes starting at p, p+1, ..., each of
// n elements with stride s, writing lane j's value to out[j * os].
template <class Op, class T>
void reduce_lane_block(const Op& op, const T* p, size_t b, size_t n, ptrdiff_t s, typename Op::Out* out,
                       ptrdiff_t os) {
  for (; b > kLaneBlock; b -= kLaneBlock, p += kLaneBlock, out += static_cast<ptrdiff_t>(kLaneBlock) * os)
    reduce_lane_block(op, p, kLaneBlock, n, s, out, os);
  typename Op::State st[kLaneBlock];
  for (size_t j = 0; j < b; ++j) op.init(st[j], Lane<const T>(p + j, n, s));
  for (int pass = 0; pass < op.passes(); ++pass) {
    for (size_t i = 0; i < n; ++i) {
      const T* row = p + static_cast<ptrdiff_t>(i) * s;
      if (pass == 0)
        for (size_t j = 0; j < b; ++j) op.template add<0>(st[j], row[j]);
      else
        for (size_t j = 0; j < b; ++j) op.template add<1>(st[j], row[j]);
    }
    for (size_t j = 0; j < b; ++j) op.end_pass(st[j], pass);
  }
  for (size_t j = 0; j < b; ++j) out[static_cast<ptrdiff_t>(j) * os] = op.finish(st[j]);
}

// The row walk of an op compiled for AVX2 (the op's block() is inlined).
#if defined(__x86_64__) && defined(__GNUC__)
template <class Op, class T>
__attribute__((target("avx2"))) void block_avx2(const Op& op, const T* p, size_t b, size_t n, ptrdiff_t s,
                                                 typename Op::Out* out, ptrdiff_t os) {
  op.block(p, b, n, s, out, os);
}
#endif

template <class Op, class T>
void block_walk(const Op& op, const T* p, size_t b, size_t n, ptrdiff_t s, typename Op::Out* out, ptrdiff_t os) {
#if defined(__x86_64__) && defined(__GNUC__)
  if (simd::has_avx2()) return block_avx2(op, p, b, n, s, out, os);
#endif
  op.block(p, b, n, s, out, os);
}

}  // namespace detail

// Reduces every lane of `in` along `axis` with `op`.  A 0-d input is one lane
// of length 1 whatever the axis; otherwise the axis is normalised (negative
// counts from the end) and an axis out of range is a StrError.
template <class Op, class T>
NdArray<typename Op::Out> reduce_axis(const NdView<const T>& in, int32_t axis, bool par, const Op& op) {
  using Out = typename Op::Out;
  if (in.ndim() == 0) return NdArray<Out>::scalar(op.lane(Lane<const T>(in.ptr, 1, 1)));
  const size_t a = norm_axis(axis, in.ndim());
  const size_t n = in.shape[a];
  const ptrdiff_t s = in.strides[a];

  NdView<const T> outer = in;
  outer.shape.erase(a);
  outer.strides.erase(a);
  const bool col = reduced_col_major(outer);
  NdArray<Out> out = NdArray<Out>::with_layout(outer.shape, col ? f_strides(outer.shape) : c_strides(outer.shape), 0);
  if (out.size() == 0) return out;
  const size_t d = outer.ndim();
  if (d == 0) {
    out.data()[0] = op.lane(Lane<const T>(in.ptr, n, s));
    return out;
  }
  // Walk the output in memory order: reversed axes for a column-major output.
  NdView<const T> iv = col ? outer.reversed_axes() : outer;
  NdView<Out> ov = col ? out.view.reversed_axes() : out.view;

  const size_t m = iv.shape[d - 1];
  const ptrdiff_t is = iv.strides[d - 1], os = ov.strides[d - 1];
  const size_t rows = iv.size() / m;
  bool multi = false;
  if constexpr (Op::has_state) multi = is == 1 && s != 1 && s != -1 && n > 1 && m > 1;
  // Row walks take long rows (contiguous reads), cut finer when run in
  // parallel; short lanes are grouped so that a task is worth scheduling.
  size_t block = std::clamp<size_t>(4096 / std::max<size_t>(n, 1), 1, 256);
  if (multi) block = par ? std::clamp<size_t>(m / (4 * pool::num_threads()), 64, 8192) : 8192;
  const size_t nb = (m + block - 1) / block;

  for_each_lane_index(rows * nb, par, [&](size_t u) {
    size_t r = u / nb;
    const size_t j0 = (u % nb) * block;
    const size_t b = std::min(block, m - j0);
    ptrdiff_t ioff = 0, ooff = 0;
    for (size_t k = d - 1; k-- > 0;) {
      const size_t idx = r % iv.shape[k];
      r /= iv.shape[k];
      ioff += static_cast<ptrdiff_t>(idx) * iv.strides[k];
      ooff += static_cast<ptrdiff_t>(idx) * ov.strides[k];
    }
    const T* pin = iv.ptr + ioff + static_cast<ptrdiff_t>(j0) * is;
    Out* pout = ov.ptr + ooff + static_cast<ptrdiff_t>(j0) * os;
    if constexpr (Op::has_state) {
      if (multi) {
        if constexpr (requires { op.block(pin, b, n, s, pout, os); }) {
          bool fast = true;
          if constexpr (requires { op.has_block(); }) fast = op.has_block();
          if (fast) return detail::block_walk(op, pin, b, n, s, pout, os);
        }
        detail::reduce_lane_block(op, pin, b, n, s, pout, os);
        return;
      }
    }
    for (size_t j = 0; j < b; ++j)
      pout[static_cast<ptrdiff_t>(j) * os] = op.lane(Lane<const T>(pin + static_cast<ptrdiff_t>(j) * is, n, s));
  });
  return out;
}

}  // namespace vornix
