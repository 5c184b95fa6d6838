// Storage of one n-dimensional array of one element type, in one of four kinds.
//
//   ArrayView     read-only view of memory owned elsewhere
//   ArrayViewMut  writable view of memory owned elsewhere
//   ArrayOwned    a buffer of our own
//   ViewonBase    a read-only view into a base array that the storage keeps
//
// Every kind carries a shared keep-alive handle to whatever owns the memory
// (our buffer, a base array, or the Python object behind a numpy buffer), so a
// view can never outlive the memory it reads.  Writes go only to a buffer of
// our own that nobody else holds: view_mut() copies borrowed storage first (a
// caller's numpy buffer is never written, even a writable one), and copies an
// owned buffer that is shared with someone else (a numpy array handed out
// earlier) so that what was handed out never changes underneath its holder.
#pragma once

#include <cstring>
#include <memory>
#include <utility>

#include "zandor/base/ndarray.hpp"

namespace vornix {

enum class StorageKind : uint8_t { View, ViewMut, Owned, ViewOnBase };

inline const char* storage_kind_name(StorageKind k) {
  switch (k) {
    case StorageKind::View: return "ArrayView";
    case StorageKind::ViewMut: return "ArrayViewMut";
    case StorageKind::Owned: return "ArrayOwned";
    case StorageKind::ViewOnBase: return "ViewonBase";
  }
  return "";
}

namespace detail {

// Copies cells of `size` bytes, trivially copyable, from a strided view into
// a dense buffer in row-major order.  Compiled once (arrok.cpp): copies cost
// no code per element type.
void copy_cells_row_major(void* dst, const void* src, size_t size, const Shape& shape, const Strides& strides);

// A copy that keeps a contiguous layout (any axis order), else row-major.
template <class T>
NdArray<T> copy_cells(const NdView<const T>& v) {
  if constexpr (std::is_trivially_copyable_v<T>) {
    if (auto lo = v.contiguous_block()) {
      NdArray<T> out = NdArray<T>::with_layout(v.shape, v.strides, v.ptr - *lo);
      if (size_t n = v.size()) std::memcpy(out.buf->data(), *lo, n * sizeof(T));
      return out;
    }
    NdArray<T> out = NdArray<T>::uninit(v.shape);
    copy_cells_row_major(out.buf->data(), v.ptr, sizeof(T), v.shape, v.strides);
    return out;
  } else {
    return copy_view(v);
  }
}

}  // namespace detail

template <class T>
class ArbArray {
 public:
  using value_type = T;

  ArbArray() : ArbArray(NdArray<T>::uninit(Shape{0})) {}
  ArbArray(NdArray<T> a) : kind_(StorageKind::Owned), v_(std::move(a.view)), keep_(std::move(a.buf)) {}

  // A read-only borrow of memory kept alive by `owner`.
  static ArbArray borrowed(NdView<const T> v, std::shared_ptr<void> owner) {
    return ArbArray(StorageKind::View, const_view(v), std::move(owner));
  }
  // An empty read-only borrow: no elements, no owner, nothing allocated.
  static ArbArray empty_borrow() noexcept { return ArbArray(EmptyBorrow{}); }
  // The same, built in place (a moved-from array becomes one on every move):
  // a handful of stores, where building it from a view moved in copied the
  // view's inline cells twice.
  struct EmptyBorrow {};
  explicit ArbArray(EmptyBorrow) noexcept : kind_(StorageKind::View) {}
  // A writable borrow of memory kept alive by `owner`.
  static ArbArray borrowed_mut(NdView<T> v, std::shared_ptr<void> owner) {
    return ArbArray(StorageKind::ViewMut, std::move(v), std::move(owner));
  }
  // A view into `base`, which the new storage keeps.  `v` must point into base's elements.
  static ArbArray view_on_base(ArbArray base, NdView<const T> v) {
    auto holder = std::make_shared<ArbArray>(std::move(base));
    return ArbArray(StorageKind::ViewOnBase, const_view(v), std::move(holder));
  }
  // A view into this storage's elements with another layout; keeps this storage alive.
  ArbArray derive_view(NdView<const T> v) const {
    return ArbArray(StorageKind::ViewOnBase, const_view(v), keep_);
  }

  // Points a one-axis read-only borrow at other elements of the memory it
  // keeps alive (the caller guarantees they lie inside it): walks over the
  // windows of a series re-point one storage instead of making one per window.
  void repoint_borrow_1d(const T* first, size_t len, ptrdiff_t stride) {
    if (kind_ != StorageKind::View || v_.ndim() != 1) panic("internal error: repointing a storage that is no 1-d borrow");
    v_.ptr = const_cast<T*>(first);
    v_.shape[0] = len;
    v_.strides[0] = stride;
  }

  StorageKind kind() const { return kind_; }
  const char* kind_name() const { return storage_kind_name(kind_); }
  bool is_owned() const { return kind_ == StorageKind::Owned; }

  NdView<const T> view() const { return v_.as_const(); }
  // The first cell (of an array of one, its only one), without a view made:
  // a view copies the shape and the strides.
  const T* first_cell() const { return v_.ptr; }
  const Shape& shape() const { return v_.shape; }
  const Strides& strides() const { return v_.strides; }
  size_t ndim() const { return v_.ndim(); }
  size_t size() const { return v_.size(); }
  // Who keeps the memory alive; handed to numpy arrays that look at it.
  const std::shared_ptr<void>& keep_alive() const { return keep_; }
  // An owned buffer that nobody else holds: it may be written or moved out.
  bool owns_exclusively() const { return kind_ == StorageKind::Owned && keep_.use_count() == 1; }
  // Whether numpy may write through a view of this storage.
  bool memory_writable() const { return kind_ == StorageKind::Owned || kind_ == StorageKind::ViewMut; }

  // A read-only ArrayView over the same elements.
  ArbArray view_arb() const { return ArbArray(StorageKind::View, v_, keep_); }

  // A writable view, copying first when the memory must not be written.
  NdView<T> view_mut() {
    if (owns_exclusively()) return v_;
    *this = ArbArray(detail::copy_cells(v_.as_const()));
    return v_;
  }

  // Always a new owned copy; the source is unchanged.
  NdArray<T> to_owned() const { return detail::copy_cells(v_.as_const()); }

  // Owned storage moves out unchanged; other kinds (and shared buffers) are copied.
  NdArray<T> into_owned() && {
    if (owns_exclusively()) {
      NdArray<T> a;
      a.buf = std::static_pointer_cast<Buffer<T>>(std::move(keep_));
      a.view = std::move(v_);
      *this = ArbArray(StorageKind::View, NdView<T>(), nullptr);
      return a;
    }
    NdArray<T> a = detail::copy_cells(v_.as_const());
    keep_.reset();
    return a;
  }
  // A dense column-major owned array (for LAPACK), copying unless already so.
  NdArray<T> into_fortran_owned() && {
    if (owns_exclusively() && v_.is_f_contiguous())
      return std::move(*this).into_owned();
    if constexpr (std::is_trivially_copyable_v<T>) {
      // column-major order is the row-major order of the reversed axes
      NdArray<T> out = NdArray<T>::with_layout(v_.shape, f_strides(v_.shape), 0);
      const NdView<T> rev = v_.reversed_axes();
      detail::copy_cells_row_major(out.buf->data(), rev.ptr, sizeof(T), rev.shape, rev.strides);
      return out;
    } else {
      return copy_fortran(v_.as_const());
    }
  }

 private:
  ArbArray(StorageKind k, NdView<T> v, std::shared_ptr<void> keep)
      : kind_(k), v_(std::move(v)), keep_(std::move(keep)) {}
  static NdView<T> const_view(const NdView<const T>& v) {
    return NdView<T>(const_cast<T*>(v.ptr), v.shape, v.strides);
  }

  StorageKind kind_;
  NdView<T> v_;
  std::shared_ptr<void> keep_;
};

}  // namespace vornix
