// put_mask: masked assignment into the array's own storage.
#include "cells.hpp"
#include "where.hpp"
#include "zandor/base/apply.hpp"
#include "zandor/elementwise/binary.hpp"

namespace vornix {

namespace {

// A view of zero or one axis as one axis (zero axes: one element).
template <class T>
NdView<const T> as_1d(const NdView<const T>& v) {
  if (v.ndim() == 0) return NdView<const T>(v.ptr, Shape{1}, Strides{0});
  if (v.ndim() != 1) throw StrError(kIncompatibleShape);
  return v;
}

// x[i] = y[i] where k[i], for n positions.  (Pointers and steps are
// parameters: a store of a cell could otherwise be any of them.)  Cells that
// hold one integer are chosen by masks, without the branch a mask of mixed
// truth values mispredicts half the time (the compiler turns a select whose
// one side is the cell itself back into a branch around the store); runs of
// unit steps are loops it vectorises.
template <class T>
void put_run(T* x, ptrdiff_t sx, const uint8_t* k, ptrdiff_t sk, const T* y, ptrdiff_t sy, size_t n) {
  if (n == 0) return;  // an empty value may have no memory at all: y is not read
  if constexpr (requires { x->v; }) {
    using V = decltype(x->v);
    auto pick = [](V old, uint8_t keep, V val) {
      const V m = V(0) - static_cast<V>(keep != 0);
      return static_cast<V>((old & ~m) | (val & m));
    };
    if (sx == 1 && sk == 1 && sy == 0) {
      const V c = y->v;
      for (size_t i = 0; i < n; ++i) x[i].v = pick(x[i].v, k[i], c);
      return;
    }
    if (sx == 1 && sk == 1 && sy == 1) {
      for (size_t i = 0; i < n; ++i) x[i].v = pick(x[i].v, k[i], y[i].v);
      return;
    }
    for (size_t i = 0; i < n; ++i, x += sx, k += sk, y += sy) x->v = pick(x->v, *k, y->v);
  } else {
    for (size_t i = 0; i < n; ++i, x += sx, k += sk, y += sy)
      if (*k) *x = *y;
  }
}

template <class T>
void put_positional(const NdView<T>& w, const NdView<const uint8_t>& m, const NdView<const T>& v, bool par) {
  auto write = [](T* x, const uint8_t* k, const T* y) {
    if (*k) *x = *y;
  };
  if (w.ndim() >= 2) {
    // down to the runs of the last axis
    outer_split(w.shape[0], par, [&](size_t i) {
      put_positional(w.index_axis(0, i), m.index_axis(0, i), v.index_axis(0, i), false);
    });
    return;
  }
  if (w.ndim() == 0) {
    write(w.ptr, m.ptr, v.ptr);
    return;
  }
  const ptrdiff_t sw = w.strides[0], sm = m.strides[0], sv = v.strides[0];
  flat_range(w.shape[0], par, [&](size_t lo, size_t hi) {
    put_run(w.ptr + static_cast<ptrdiff_t>(lo) * sw, sw, m.ptr + static_cast<ptrdiff_t>(lo) * sm, sm,
            v.ptr + static_cast<ptrdiff_t>(lo) * sv, sv, hi - lo);
  });
}

// Every lane along axis 0 takes the values in order at the mask's true positions.
template <class T>
void put_lanes(const NdView<T>& w, const NdView<const uint8_t>& m, const NdView<const T>& v, bool par) {
  const size_t len = m.shape[0];
  auto fill = [&](Lane<T> lane) {
    size_t j = 0;
    for (size_t k = 0; k < len; ++k)
      if (m.ptr[static_cast<ptrdiff_t>(k) * m.strides[0]]) lane[k] = v.ptr[static_cast<ptrdiff_t>(j++) * v.strides[0]];
  };
  if (w.ndim() == 0) return fill(Lane<T>(w.ptr, 1, 0));
  for_each_lane_index(w.lane_count(0), par && w.ndim() >= 2, [&](size_t j) { fill(w.lane(0, j)); });
}

// Every check comes before the array is made writable, so a failed call
// copies nothing.
template <class T>
void put_sequence(const Shape& shape, FunctionRef<NdView<T>()> target, const NdView<const uint8_t>& mask,
                  const NdView<const T>& value, int32_t axis, bool par) {
  const NdView<const uint8_t> m = as_1d(mask);
  const NdView<const T> v = as_1d(value);
  const int64_t ax = axis < 0 ? int64_t{axis} + static_cast<int64_t>(shape.size()) : axis;
  if (ax != 0)
    throw StrError("a list of values is written along axis 0, not axis " + std::to_string(axis));
  size_t count = 0;
  for (size_t k = 0; k < m.shape[0]; ++k) count += m.ptr[static_cast<ptrdiff_t>(k) * m.strides[0]] != 0;
  if (count != v.shape[0]) throw StrError("number of value are not equal to number of true mask");
  const size_t len = shape.empty() ? 1 : shape[0];
  if (m.shape[0] != len)
    throw StrError("the mask has " + std::to_string(m.shape[0]) + " entries but the array has " +
                   std::to_string(len) + " along axis 0");
  put_lanes(target(), m, v, par);
}

// Writes value into the array that target() makes writable (shape: its
// shape), after every check; compiled once per cell size.
template <class T>
void put_into(const Shape& shape, FunctionRef<NdView<T>()> target, const NdView<const uint8_t>& mv,
              const NdView<const T>& vv, int32_t axis, bool par) {
  // The axis is checked whether or not the value is a sequence read along it
  // (an array of no axes is read as one of one).
  const auto axes = static_cast<int64_t>(std::max<size_t>(shape.size(), 1));
  if (const int64_t a = axis < 0 ? int64_t{axis} + axes : axis; a < 0 || a >= axes)
    throw StrError("axis " + std::to_string(axis) + " is out of bounds for array of dimension " +
                   std::to_string(shape.size()));
  if (auto vb = vv.broadcast_to(shape)) {
    auto mb = mv.broadcast_to(shape);
    if (!mb)
      throw StrError("the mask of shape " + shape_tuple_text(mv.shape) + " does not broadcast to the array's shape " +
                     shape_tuple_text(shape));
    put_positional(target(), *mb, *vb, par);
  } else {
    put_sequence(shape, target, mv, vv, axis, par);
  }
}

}  // namespace

ArrOk put_mask(ArrOk arr, const ArrOk& mask, const ArrOk& value, int32_t axis, bool par) {
  ArbArray<bool> m = mask_of(mask);
  const NdView<const uint8_t> mv = mask_bytes(m.view());
  return dispatch(std::move(arr), [&]<class T>(ArbArray<T>&& a) -> ArrOk {
    const ArrOk vo = value_as(value, dtype_of<T>);
    const ArbArray<T>& v = vo.get<T>();
    const Shape shape = a.shape();
    // a light pass: the pool only pays from its bound (pool.hpp)
    const bool share = par && pool::worth_sharing(a.size(), a.size() * (sizeof(T) + 1));
    put_into<cell_or_t<T>>(shape, [&] { return cells_of(a.view_mut()); }, mv, cells_of(v.view()), axis, share);
    return ArrOk(std::move(a));
  });
}

}  // namespace vornix
