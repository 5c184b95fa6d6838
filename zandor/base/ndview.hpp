// Strided n-dimensional views of dynamic rank.
//
// A view is a pointer to its logical first element, a shape and signed
// strides counted in elements.  Views never own elements.  Lanes are the
// one-dimensional slices along an axis that kernels work on.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <numeric>
#include <optional>
#include <span>
#include <type_traits>

#include "error.hpp"
#include "smallvec.hpp"

namespace vornix {

using Shape = SmallVec<size_t, 4>;
using Strides = SmallVec<ptrdiff_t, 4>;

inline size_t shape_size(const Shape& shape) {
  size_t n = 1;
  for (size_t d : shape) n *= d;
  return n;
}

// Whether the product of the non-zero extents of a shape fits a signed
// 64-bit count (the other extents count even when an empty axis leaves no
// element, as numpy counts them).  Broadcasting stretches axes without
// copying, so two small views can name a shape far beyond that.
inline bool shape_count_fits(const Shape& shape) {
  uint64_t n = 1;
  for (size_t d : shape) {
    if (d != 0 && __builtin_mul_overflow(n, static_cast<uint64_t>(d), &n)) return false;
  }
  return n <= static_cast<uint64_t>(PTRDIFF_MAX);
}

inline Strides c_strides(const Shape& shape) {
  Strides s(shape.size());
  ptrdiff_t acc = 1;
  for (size_t i = shape.size(); i-- > 0;) {
    s[i] = acc;
    acc *= static_cast<ptrdiff_t>(std::max<size_t>(shape[i], 1));
  }
  return s;
}

inline Strides f_strides(const Shape& shape) {
  Strides s(shape.size());
  ptrdiff_t acc = 1;
  for (size_t i = 0; i < shape.size(); ++i) {
    s[i] = acc;
    acc *= static_cast<ptrdiff_t>(std::max<size_t>(shape[i], 1));
  }
  return s;
}

// Normalise a possibly negative axis against a rank; out of range is a StrError.
inline size_t norm_axis(int64_t axis, size_t ndim) {
  int64_t a = axis < 0 ? axis + static_cast<int64_t>(ndim) : axis;
  if (a < 0 || a >= static_cast<int64_t>(ndim))
    throw StrError("axis " + std::to_string(axis) + " is out of bounds for array of dimension " +
                   std::to_string(ndim));
  return static_cast<size_t>(a);
}

// numpy's broadcasting rule: align on the right, a length of 1 stretches.
inline std::optional<Shape> broadcast_shapes(const Shape& a, const Shape& b) {
  size_t n = std::max(a.size(), b.size());
  Shape out(n);
  for (size_t i = 0; i < n; ++i) {
    size_t da = i < n - a.size() ? 1 : a[i - (n - a.size())];
    size_t db = i < n - b.size() ? 1 : b[i - (n - b.size())];
    if (da == db || db == 1)
      out[i] = da;
    else if (da == 1)
      out[i] = db;
    else
      return std::nullopt;
  }
  return out;
}

// A shape as numpy writes it: (2, 3), (2,), ().
inline std::string shape_tuple_text(const Shape& s) {
  std::string out = "(";
  for (size_t i = 0; i < s.size(); ++i) out += (i ? ", " : "") + std::to_string(s[i]);
  return out + (s.size() == 1 ? ",)" : ")");
}

// The failure of two shapes that do not broadcast together: `what` (the
// library's text) and both shapes.
[[noreturn]] inline void shapes_do_not_broadcast(const char* what, const Shape& a, const Shape& b) {
  throw StrError(std::string(what) + ": the shapes " + shape_tuple_text(a) + " and " + shape_tuple_text(b) +
                 " do not broadcast together");
}
// The number of elements to allocate for a shape; a shape whose count does
// not fit (it would wrap to a small buffer under a huge shape) is refused.
inline size_t alloc_count(const Shape& shape) {
  if (!shape_count_fits(shape))
    throw StrError("array is too big: the shape " + shape_tuple_text(shape) +
                   " holds more elements than a 64-bit count can hold");
  return shape_size(shape);
}
// The same for operations that need two arrays of one shape.
[[noreturn]] inline void shapes_differ(const char* what, const Shape& a, const Shape& b) {
  throw StrError(std::string(what) + ": the shapes " + shape_tuple_text(a) + " and " + shape_tuple_text(b) +
                 " differ (this operation does not broadcast)");
}

// Whether a layout is dense row-major (column-major), axes of length 1
// ignored and no negative strides (NdView's is_c_contiguous and
// is_f_contiguous; callers holding only a shape and strides copy no view).
inline bool dense_in_order(const Shape& shape, const Strides& strides, bool row_major) {
  for (size_t d : shape)
    if (d == 0) return true;
  ptrdiff_t expect = 1;
  const size_t nd = shape.size();
  for (size_t j = 0; j < nd; ++j) {
    const size_t i = row_major ? nd - 1 - j : j;
    if (shape[i] == 1) continue;
    if (strides[i] != expect) return false;
    expect *= static_cast<ptrdiff_t>(shape[i]);
  }
  return true;
}

// When elements of this shape and these strides fill one block of memory in
// some order of the axes (strides of either sign), the offset (in elements)
// of the block's lowest element from the first element.  Not a template, so
// a unit compiles it once whatever element types its views have.
[[gnu::noinline]] inline std::optional<ptrdiff_t> contiguous_block_offset(const Shape& shape, const Strides& strides) {
  if (shape.size() == 1) {
    // the usual operand of a call on a few values: no sort of the axes
    const size_t n = shape[0];
    if (n <= 1 || strides[0] == 1) return 0;
    if (strides[0] == -1) return -static_cast<ptrdiff_t>(n - 1);
    return std::nullopt;
  }
  if (shape_size(shape) == 0) return 0;
  SmallVec<size_t, 4> axes;
  for (size_t i = 0; i < shape.size(); ++i)
    if (shape[i] != 1) axes.push_back(i);
  std::sort(axes.begin(), axes.end(), [&](size_t a, size_t b) { return std::abs(strides[a]) < std::abs(strides[b]); });
  ptrdiff_t expect = 1;
  ptrdiff_t lo = 0;
  for (size_t a : axes) {
    if (std::abs(strides[a]) != expect) return std::nullopt;
    expect *= static_cast<ptrdiff_t>(shape[a]);
    if (strides[a] < 0) lo += static_cast<ptrdiff_t>(shape[a] - 1) * strides[a];
  }
  return lo;
}

// One-dimensional strided slice of an array.  With Contig the stride is the
// constant 1, so loops over contiguous lanes vectorise.
template <class T, bool Contig = false>
struct Lane {
  T* ptr = nullptr;
  size_t len = 0;
  ptrdiff_t stride_ = 1;

  Lane() = default;
  Lane(T* p, size_t n, ptrdiff_t s) : ptr(p), len(n), stride_(Contig ? 1 : s) {}

  ptrdiff_t stride() const {
    if constexpr (Contig)
      return 1;
    else
      return stride_;
  }
  size_t size() const { return len; }
  bool empty() const { return len == 0; }
  T& operator[](size_t i) const { return ptr[static_cast<ptrdiff_t>(i) * stride()]; }
  T* at_ptr(size_t i) const { return ptr + static_cast<ptrdiff_t>(i) * stride(); }
  Lane<const T, Contig> as_const() const { return {ptr, len, stride_}; }
  // A sub-range [start, start+n) of the lane.
  Lane sub(size_t start, size_t n) const { return Lane(at_ptr(start), n, stride_); }

  operator Lane<const T, Contig>() const
    requires(!std::is_const_v<T>)
  {
    return {ptr, len, stride_};
  }
};

template <class T>
using ContigLane = Lane<T, true>;

template <class T>
struct NdView {
  T* ptr = nullptr;
  Shape shape;
  Strides strides;

  NdView() = default;
  NdView(T* p, Shape sh, Strides st) : ptr(p), shape(std::move(sh)), strides(std::move(st)) {}
  // Row-major view over a dense buffer.
  NdView(T* p, Shape sh) : ptr(p), shape(std::move(sh)), strides(c_strides(shape)) {}

  size_t ndim() const { return shape.size(); }
  size_t size() const { return shape_size(shape); }
  bool empty() const { return size() == 0; }

  NdView<const T> as_const() const { return {ptr, shape, strides}; }
  operator NdView<const T>() const
    requires(!std::is_const_v<T>)
  {
    return as_const();
  }

  T& at(std::span<const size_t> idx) const {
    ptrdiff_t off = 0;
    for (size_t i = 0; i < idx.size(); ++i) off += static_cast<ptrdiff_t>(idx[i]) * strides[i];
    return ptr[off];
  }
  // Element at a flat row-major position.
  T& at_flat(size_t pos) const {
    ptrdiff_t off = 0;
    for (size_t i = shape.size(); i-- > 0;) {
      size_t d = shape[i];
      off += static_cast<ptrdiff_t>(pos % d) * strides[i];
      pos /= d;
    }
    return ptr[off];
  }

  // Dense row-major layout (axes of length 1 ignored).
  bool is_c_contiguous() const { return dense_in_order(shape, strides, true); }
  // Dense column-major layout (axes of length 1 ignored, no negative strides).
  bool is_f_contiguous() const { return dense_in_order(shape, strides, false); }
  // When the elements fill one block of memory in some order of the axes
  // (strides of either sign), the lowest address of that block.
  std::optional<T*> contiguous_block() const {
    if (std::optional<ptrdiff_t> lo = contiguous_block_offset(shape, strides)) return ptr + *lo;
    return std::nullopt;
  }

  // --- shape manipulation (no element is touched) ---
  NdView index_axis(size_t axis, size_t i) const {
    NdView v = *this;
    // An empty view may sit on no buffer at all (a null pointer): moving it would be undefined.
    if (!empty()) v.ptr += static_cast<ptrdiff_t>(i) * strides[axis];
    v.shape.erase(axis);
    v.strides.erase(axis);
    return v;
  }
  // Elements start, start+step, ... below stop (step > 0) or above (step < 0),
  // with start and stop already clamped to the axis.
  NdView slice_axis(size_t axis, ptrdiff_t start, ptrdiff_t stop, ptrdiff_t step) const {
    NdView v = *this;
    size_t n = 0;
    if (step > 0 && stop > start) n = static_cast<size_t>((stop - start + step - 1) / step);
    if (step < 0 && start > stop) n = static_cast<size_t>((start - stop + (-step) - 1) / (-step));
    if (n > 0) v.ptr += start * strides[axis];
    v.shape[axis] = n;
    v.strides[axis] = n <= 1 ? 0 : strides[axis] * step;
    return v;
  }
  NdView permuted(std::span<const size_t> axes) const {
    NdView v;
    v.ptr = ptr;
    for (size_t a : axes) {
      v.shape.push_back(shape[a]);
      v.strides.push_back(strides[a]);
    }
    return v;
  }
  NdView reversed_axes() const {
    NdView v = *this;
    std::reverse(v.shape.begin(), v.shape.end());
    std::reverse(v.strides.begin(), v.strides.end());
    return v;
  }
  // numpy-style broadcast to a larger shape; nullopt when the shapes do not fit.
  std::optional<NdView> broadcast_to(const Shape& target) const {
    if (target.size() < shape.size()) return std::nullopt;
    size_t lead = target.size() - shape.size();
    NdView v;
    v.ptr = ptr;
    v.shape = target;
    v.strides = Strides(target.size(), 0);
    for (size_t i = 0; i < shape.size(); ++i) {
      if (shape[i] == target[lead + i])
        v.strides[lead + i] = shape[i] == 1 ? 0 : strides[i];
      else if (shape[i] == 1)
        v.strides[lead + i] = 0;
      else
        return std::nullopt;
    }
    return v;
  }

  // --- lanes along an axis ---
  // Lanes are numbered in row-major order of the remaining axes.
  size_t lane_count(size_t axis) const {
    size_t n = 1;
    for (size_t i = 0; i < shape.size(); ++i)
      if (i != axis) n *= shape[i];
    return n;
  }
  T* lane_start(size_t axis, size_t j) const {
    ptrdiff_t off = 0;
    for (size_t i = shape.size(); i-- > 0;) {
      if (i == axis) continue;
      size_t d = shape[i];
      off += static_cast<ptrdiff_t>(j % d) * strides[i];
      j /= d;
    }
    return ptr + off;
  }
  Lane<T> lane(size_t axis, size_t j) const {
    return Lane<T>(lane_start(axis, j), shape[axis], strides[axis]);
  }
  // The whole array as one lane when it has one axis (or none: one element).
  Lane<T> as_lane() const {
    if (shape.size() == 0) return Lane<T>(ptr, 1, 0);
    return Lane<T>(ptr, shape[0], strides[0]);
  }
};

// A view of at most one axis as a series: one axis as it is, no axis (one
// element) as a series of length 1; two or more axes are refused.
template <class T>
Lane<T> to_series(const NdView<T>& v) {
  if (v.ndim() > 1) throw StrError(kIncompatibleShape);
  return v.as_lane();
}

// Calls f(T*) for every element in row-major order.
template <class T, class F>
void for_each_ptr(const NdView<T>& v, F&& f) {
  const size_t nd = v.ndim();
  if (v.empty()) return;
  if (nd == 0) {
    f(v.ptr);
    return;
  }
  const size_t inner = v.shape[nd - 1];
  const ptrdiff_t s = v.strides[nd - 1];
  SmallVec<size_t, 4> idx(nd, 0);
  T* base = v.ptr;
  while (true) {
    T* p = base;
    for (size_t i = 0; i < inner; ++i, p += s) f(p);
    // advance the outer counter
    size_t d = nd - 1;
    while (true) {
      if (d == 0) return;
      --d;
      base += v.strides[d];
      if (++idx[d] < v.shape[d]) break;
      base -= static_cast<ptrdiff_t>(v.shape[d]) * v.strides[d];
      idx[d] = 0;
    }
  }
}

// Calls f(A*, B*) for pairs of elements of two views of one shape, row-major.
template <class A, class B, class F>
void zip_for_each_ptr(const NdView<A>& a, const NdView<B>& b, F&& f) {
  const size_t nd = a.ndim();
  if (a.empty()) return;
  if (nd == 0) {
    f(a.ptr, b.ptr);
    return;
  }
  const size_t inner = a.shape[nd - 1];
  const ptrdiff_t sa = a.strides[nd - 1], sb = b.strides[nd - 1];
  SmallVec<size_t, 4> idx(nd, 0);
  A* pa0 = a.ptr;
  B* pb0 = b.ptr;
  while (true) {
    A* pa = pa0;
    B* pb = pb0;
    for (size_t i = 0; i < inner; ++i, pa += sa, pb += sb) f(pa, pb);
    size_t d = nd - 1;
    while (true) {
      if (d == 0) return;
      --d;
      pa0 += a.strides[d];
      pb0 += b.strides[d];
      if (++idx[d] < a.shape[d]) break;
      pa0 -= static_cast<ptrdiff_t>(a.shape[d]) * a.strides[d];
      pb0 -= static_cast<ptrdiff_t>(a.shape[d]) * b.strides[d];
      idx[d] = 0;
    }
  }
}

// Three views of one shape, row-major.
template <class A, class B, class C, class F>
void zip3_for_each_ptr(const NdView<A>& a, const NdView<B>& b, const NdView<C>& c, F&& f) {
  const size_t nd = a.ndim();
  if (a.empty()) return;
  if (nd == 0) {
    f(a.ptr, b.ptr, c.ptr);
    return;
  }
  const size_t inner = a.shape[nd - 1];
  const ptrdiff_t sa = a.strides[nd - 1], sb = b.strides[nd - 1], sc = c.strides[nd - 1];
  SmallVec<size_t, 4> idx(nd, 0);
  A* pa0 = a.ptr;
  B* pb0 = b.ptr;
  C* pc0 = c.ptr;
  while (true) {
    A* pa = pa0;
    B* pb = pb0;
    C* pc = pc0;
    for (size_t i = 0; i < inner; ++i, pa += sa, pb += sb, pc += sc) f(pa, pb, pc);
    size_t d = nd - 1;
    while (true) {
      if (d == 0) return;
      --d;
      pa0 += a.strides[d];
      pb0 += b.strides[d];
      pc0 += c.strides[d];
      if (++idx[d] < a.shape[d]) break;
      pa0 -= static_cast<ptrdiff_t>(a.shape[d]) * a.strides[d];
      pb0 -= static_cast<ptrdiff_t>(a.shape[d]) * b.strides[d];
      pc0 -= static_cast<ptrdiff_t>(a.shape[d]) * c.strides[d];
      idx[d] = 0;
    }
  }
}

}  // namespace vornix
