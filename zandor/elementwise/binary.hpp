// The broadcasting binary driver that the element-wise operations share:
// two arrays brought to one shape by numpy's rule, an element operation
// applied pair by pair, into the left operand's buffer when it may be
// written and already has the result's shape, else into a new array.  With
// `par` the element loop is split over the worker pool; each element is
// computed alone, so the result does not depend on it.
#pragma once

#include "zandor/base/ndarray.hpp"
#include "zandor/base/pool.hpp"
#include "zandor/core/arrok.hpp"

namespace vornix {

constexpr size_t kParChunk = 1 << 15;

// Calls f(i0, i1) over [0, n), split over the pool when asked and worth it.
template <class F>
void flat_range(size_t n, bool par, F&& f) {
  if (par && n >= 2 * kParChunk)
    pool::parallel_for(n, [&](size_t b, size_t e) { f(b, e); }, kParChunk);
  else
    f(0, n);
}

// Calls f(a_view, b_view, ...) on matching sub-views along axis 0, split over
// the pool when asked.
template <class F>
void outer_split(size_t rows, bool par, F&& f) {
  if (par && rows > 1)
    pool::parallel_for(rows, [&](size_t b, size_t e) {
      for (size_t i = b; i < e; ++i) f(i);
    });
  else
    for (size_t i = 0; i < rows; ++i) f(i);
}

// dst[i] = op(dst[i], src[i]) over two views of one shape.
template <class U, class R, class Op>
void apply_inplace(const NdView<U>& dst, const NdView<const R>& src, bool par, Op op) {
  const size_t n = dst.size();
  if (n == 0) return;
  auto dlo = dst.contiguous_block();
  auto slo = src.contiguous_block();
  // One flat pass when both fill a block of memory in the same order.
  if (dlo && slo && dst.strides == src.strides) {
    U* d = *dlo;
    const R* s = *slo;
    flat_range(n, par, [&](size_t b, size_t e) {
      for (size_t i = b; i < e; ++i) d[i] = op(d[i], s[i]);
    });
    return;
  }
  if (dst.ndim() >= 2) {
    outer_split(dst.shape[0], par, [&](size_t i) {
      zip_for_each_ptr(dst.index_axis(0, i), src.index_axis(0, i), [&](U* a, const R* b) { *a = op(*a, *b); });
    });
    return;
  }
  zip_for_each_ptr(dst, src, [&](U* a, const R* b) { *a = op(*a, *b); });
}

// out = op(a, b) elementwise into a new row-major array of a's (common) shape.
template <class O, class A, class B, class Op>
NdArray<O> map_pair(const NdView<const A>& a, const NdView<const B>& b, bool par, Op op) {
  NdArray<O> out = NdArray<O>::uninit(a.shape);
  const NdView<O>& ov = out.view;
  if (out.size() == 0) return out;
  if (ov.ndim() >= 2) {
    outer_split(ov.shape[0], par, [&](size_t i) {
      zip3_for_each_ptr(ov.index_axis(0, i), a.index_axis(0, i), b.index_axis(0, i),
                        [&](O* o, const A* x, const B* y) { *o = op(*x, *y); });
    });
  } else {
    zip3_for_each_ptr(ov, a, b, [&](O* o, const A* x, const B* y) { *o = op(*x, *y); });
  }
  return out;
}

// Combines an owned-to-be left operand with a right view under broadcasting,
// in the left buffer whenever the result has the left's shape.
template <class U, class R, class Op>
ArrOk combine_into_left(ArbArray<U> left, const NdView<const R>& right, bool par, Op op) {
  if (left.shape() == right.shape) {
    NdView<U> lv = left.view_mut();
    apply_inplace(lv, right, par, op);
    return ArrOk(std::move(left));
  }
  auto common = broadcast_shapes(left.shape(), right.shape);
  if (!common) panic(kIncompatibleShape);
  auto rb = right.broadcast_to(*common);
  if (!rb) panic(kIncompatibleShape);
  if (*common == left.shape()) {
    NdView<U> lv = left.view_mut();
    apply_inplace(lv, *rb, par, op);
    return ArrOk(std::move(left));
  }
  auto lb = left.view().broadcast_to(*common);
  if (!lb) panic(kIncompatibleShape);
  return ArrOk(map_pair<U>(*lb, *rb, par, [&](const U& x, const R& y) { return op(x, y); }));
}

// out = op(a, b) over two views broadcast to their common shape; shapes that
// do not broadcast stop with the incompatible-shape panic.
template <class O, class A, class B, class Op>
NdArray<O> map_broadcast(const NdView<const A>& a, const NdView<const B>& b, bool par, Op op) {
  auto common = broadcast_shapes(a.shape, b.shape);
  if (!common) panic(kIncompatibleShape);
  auto ab = a.broadcast_to(*common);
  auto bb = b.broadcast_to(*common);
  if (!ab || !bb) panic(kIncompatibleShape);
  return map_pair<O>(*ab, *bb, par, op);
}

}  // namespace vornix
