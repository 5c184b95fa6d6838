// The broadcasting driver for three operands (where_): the views already
// broadcast to one shape, an element operation applied position by position
// into a new row-major array.  Operands that are row-major over the whole
// shape or a single repeated element take a flat loop (vectorisable); any
// other layout walks rows, with the flat loops where every operand steps
// along the row by 0 or 1.  With `par` the walk is split over the worker
// pool; every element is computed alone, so the result does not depend on it.
#pragma once

#include "binary.hpp"

namespace vornix {

namespace ternary_detail {

// How a broadcast operand is read on the flat path.
enum class Read : uint8_t { Flat, Single, Walk };

template <class T>
Read read_of(const NdView<const T>& v) {
  bool single = true;
  for (size_t i = 0; i < v.ndim(); ++i) single &= v.strides[i] == 0 || v.shape[i] == 1;
  if (single) return Read::Single;
  if (v.strides == c_strides(v.shape)) return Read::Flat;
  return Read::Walk;
}

template <bool AF, bool BF, bool CF, class O, class A, class B, class C, class Op>
void flat_loop(O* o, const A* a, const B* b, const C* c, size_t lo, size_t hi, Op& op) {
  for (size_t i = lo; i < hi; ++i) o[i] = op(a[AF ? i : 0], b[BF ? i : 0], c[CF ? i : 0]);
}

// Picks the instance of the flat loop for the operands' reads.
template <class O, class A, class B, class C, class Op>
void flat_dispatch(bool af, bool bf, bool cf, O* o, const A* a, const B* b, const C* c, size_t lo, size_t hi, Op& op) {
  const int k = (af ? 4 : 0) | (bf ? 2 : 0) | (cf ? 1 : 0);
  switch (k) {
    case 0: return flat_loop<false, false, false>(o, a, b, c, lo, hi, op);
    case 1: return flat_loop<false, false, true>(o, a, b, c, lo, hi, op);
    case 2: return flat_loop<false, true, false>(o, a, b, c, lo, hi, op);
    case 3: return flat_loop<false, true, true>(o, a, b, c, lo, hi, op);
    case 4: return flat_loop<true, false, false>(o, a, b, c, lo, hi, op);
    case 5: return flat_loop<true, false, true>(o, a, b, c, lo, hi, op);
    case 6: return flat_loop<true, true, false>(o, a, b, c, lo, hi, op);
    default: return flat_loop<true, true, true>(o, a, b, c, lo, hi, op);
  }
}

// Calls f(o, a, b, c) with the first element of every row (the last axis)
// of four views of one shape (at least one axis), in row-major order.
template <class O, class A, class B, class C, class F>
void for_each_row(const NdView<O>& o, const NdView<const A>& a, const NdView<const B>& b, const NdView<const C>& c,
                  F&& f) {
  const size_t nd = o.ndim();
  SmallVec<size_t, 4> idx(nd, 0);
  O* po = o.ptr;
  const A* pa = a.ptr;
  const B* pb = b.ptr;
  const C* pc = c.ptr;
  while (true) {
    f(po, pa, pb, pc);
    size_t d = nd - 1;
    while (true) {
      if (d == 0) return;
      --d;
      po += o.strides[d], pa += a.strides[d], pb += b.strides[d], pc += c.strides[d];
      if (++idx[d] < o.shape[d]) break;
      const ptrdiff_t k = static_cast<ptrdiff_t>(o.shape[d]);
      po -= k * o.strides[d], pa -= k * a.strides[d], pb -= k * b.strides[d], pc -= k * c.strides[d];
      idx[d] = 0;
    }
  }
}

}  // namespace ternary_detail

// out = op(a, b, c) over three views of one shape, into `out`, a row-major
// view of that shape.
template <class O, class A, class B, class C, class Op>
void map_three_into(const NdView<O>& ov, const NdView<const A>& a, const NdView<const B>& b,
                    const NdView<const C>& c, bool par, Op op) {
  using namespace ternary_detail;
  const size_t n = ov.size();
  if (n == 0) return;
  const Read ra = read_of(a), rb = read_of(b), rc = read_of(c);
  if (ra != Read::Walk && rb != Read::Walk && rc != Read::Walk) {
    O* o = ov.ptr;
    flat_range(n, par, [&](size_t lo, size_t hi) {
      flat_dispatch(ra == Read::Flat, rb == Read::Flat, rc == Read::Flat, o, a.ptr, b.ptr, c.ptr, lo, hi, op);
    });
    return;
  }
  // Rows of the last axis; the outer index is split over the pool.
  auto rows = [&](const NdView<O>& o, const NdView<const A>& x, const NdView<const B>& y, const NdView<const C>& z) {
    const size_t m = o.shape.back();
    const ptrdiff_t sx = x.strides.back(), sy = y.strides.back(), sz = z.strides.back();
    // rows whose operands step by 0 or 1 (a broadcast row or scalar) take the flat loops
    const bool unit = (sx == 0 || sx == 1) && (sy == 0 || sy == 1) && (sz == 0 || sz == 1);
    for_each_row(o, x, y, z, [&](O* po, const A* p, const B* q, const C* r) {
      if (unit) return flat_dispatch(sx == 1, sy == 1, sz == 1, po, p, q, r, 0, m, op);
      for (size_t i = 0; i < m; ++i, p += sx, q += sy, r += sz) po[i] = op(*p, *q, *r);
    });
  };
  if (ov.ndim() >= 2 && ov.shape[0] > 1)
    outer_split(ov.shape[0], par, [&](size_t i) {
      rows(ov.index_axis(0, i), a.index_axis(0, i), b.index_axis(0, i), c.index_axis(0, i));
    });
  else
    rows(ov, a, b, c);
}

// The same into a new row-major array.
template <class O, class A, class B, class C, class Op>
NdArray<O> map_three(const NdView<const A>& a, const NdView<const B>& b, const NdView<const C>& c, bool par, Op op) {
  NdArray<O> out = NdArray<O>::uninit(a.shape);
  map_three_into(out.view, a, b, c, par, op);
  return out;
}

}  // namespace vornix
