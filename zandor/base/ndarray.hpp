// Owned n-dimensional arrays: a shared element buffer plus a view into it.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <type_traits>
#include <vector>

#include "big_blocks.hpp"
#include "error.hpp"
#include "small_blocks.hpp"
#include "ndview.hpp"

namespace vornix {

// Ends the lives of a buffer's n elements.  An element type may overload it
// (found by argument-dependent lookup) to do per-buffer work once rather than
// once an element: the Object cells give back all their references under one
// hold of the interpreter lock.
template <class T>
void destroy_cells(T* p, size_t n) noexcept {
  for (size_t i = 0; i < n; ++i) p[i].~T();
}

// An element buffer.  Trivially copyable elements are left uninitialised
// (kernels write every element); others are default-constructed.  Every
// buffer starts on a 64-byte boundary (BLAS is handed our buffers as they
// are).  A few elements (a scalar, a short series) live inside the buffer
// itself: a call on ten values then asks the allocator for nothing more than
// the shared block that holds the buffer.
template <class T>
class Buffer {
  static constexpr size_t kAlign = 64;
  static constexpr size_t kInlineBytes = 128;

 public:
  explicit Buffer(size_t n) : len_(n) {
    if (n == 0) return;
    // No array spans more than PTRDIFF_MAX bytes (nor may the block's size
    // wrap when rounded up).
    if (n > static_cast<size_t>(PTRDIFF_MAX) / sizeof(T)) throw OutOfMemory(n, sizeof(T));
    const size_t bytes = n * sizeof(T);
    if (fits_inline(n)) {
      const auto at = (reinterpret_cast<uintptr_t>(inline_) + kAlign - 1) / kAlign * kAlign;
      data_ = reinterpret_cast<T*>(at);
    } else if (bytes >= big_blocks::kMidBytes) {
      // Large buffers are recycled for a while (the largest ask for
      // transparent huge pages, as numpy does): writing a fresh result
      // otherwise costs more in page faults than the kernel that fills it.
      big_ = big_blocks::take(bytes);
      data_ = static_cast<T*>(big_.ptr);
    } else {
      // a block of the thread's cache (or the heap) and a step up to the
      // boundary: glibc's aligned_alloc splits a larger chunk and costs
      // several times a plain malloc
      heap_ = small_blocks::take_buffer(heap_bytes());
      const auto at = (reinterpret_cast<uintptr_t>(heap_) + kAlign - 1) / kAlign * kAlign;
      data_ = reinterpret_cast<T*>(at);
    }
    if constexpr (!std::is_trivially_copyable_v<T>) {
      for (size_t i = 0; i < n; ++i) new (data_ + i) T();
    }
  }
  // The cells of a buffer laid in the same block, right past it (see
  // NdArray::new_buffer): the caller made room for trailing_bytes(n).
  struct Trailing {};
  Buffer(size_t n, Trailing) : len_(n) {
    const auto end = reinterpret_cast<uintptr_t>(this) + sizeof(Buffer);
    data_ = reinterpret_cast<T*>((end + kAlign - 1) / kAlign * kAlign);
  }
  // Whether n cells go past the buffer in its own block: plain cells too
  // many to fit inside it, whose block with the buffer's comes from the
  // thread's cache of buffers (one block to take and give back, not two).
  static bool trails(size_t n) {
    return std::is_trivially_copyable_v<T> && !fits_inline(n) &&
           n <= (small_blocks::kBufferBytes - 1024) / sizeof(T);
  }
  static size_t trailing_bytes(size_t n) { return n * sizeof(T) + kAlign; }
  Buffer(const Buffer&) = delete;
  Buffer& operator=(const Buffer&) = delete;
  ~Buffer() {
    if constexpr (!std::is_trivially_destructible_v<T>) destroy_cells(data_, len_);
    if (big_.ptr)
      big_blocks::give(big_);
    else if (heap_)
      small_blocks::give_buffer(heap_, heap_bytes());
  }
  T* data() { return data_; }
  const T* data() const { return data_; }
  size_t size() const { return len_; }

 private:
  static bool fits_inline(size_t n) { return n * sizeof(T) <= kInlineBytes && alignof(T) <= kAlign; }
  // The bytes of the heap block of a buffer neither inline nor large: room for
  // the step up to the boundary.
  size_t heap_bytes() const { return len_ * sizeof(T) + kAlign - alignof(std::max_align_t); }

  T* data_ = nullptr;
  size_t len_ = 0;
  void* heap_ = nullptr;  // the heap block data_ lies in, if any
  big_blocks::Block big_;
  unsigned char inline_[kInlineBytes + kAlign - 1];
};

template <class T>
struct NdArray {
  std::shared_ptr<Buffer<T>> buf;
  NdView<T> view;

  size_t ndim() const { return view.ndim(); }
  size_t size() const { return view.size(); }
  const Shape& shape() const { return view.shape; }
  T* data() const { return view.ptr; }

  // A buffer of n elements; its control block (the buffer's fields and its
  // inline cells) comes from the thread's cache of small blocks.
  // Cells of up to about 15 KiB go in the same block, past the buffer's fields.
  static std::shared_ptr<Buffer<T>> new_buffer(size_t n) {
    if (Buffer<T>::trails(n))
      return std::allocate_shared<Buffer<T>>(small_blocks::TrailingAllocator<Buffer<T>>(Buffer<T>::trailing_bytes(n)),
                                             n, typename Buffer<T>::Trailing{});
    return std::allocate_shared<Buffer<T>>(small_blocks::Allocator<Buffer<T>>(), n);
  }
  // Row-major array of the given shape, elements uninitialised for plain types.
  // (built in place: a default array assigned a view moved the view's cells twice)
  static NdArray uninit(Shape shape) {
    std::shared_ptr<Buffer<T>> b = new_buffer(alloc_count(shape));
    T* first = b->data();
    return NdArray{std::move(b), NdView<T>(first, std::move(shape))};
  }
  static NdArray full(Shape shape, const T& value) {
    NdArray a = uninit(std::move(shape));
    T* p = a.buf->data();
    for (size_t i = 0, n = a.buf->size(); i < n; ++i) p[i] = value;
    return a;
  }
  static NdArray from_vector(std::vector<T> values) {
    NdArray a = uninit(Shape{values.size()});
    std::move(values.begin(), values.end(), a.buf->data());
    return a;
  }
  // (no shape to count or strides to derive: the outputs of reductions of a
  // series, and Python numbers, are made so at every call)
  static NdArray scalar(T value) {
    std::shared_ptr<Buffer<T>> b = new_buffer(1);
    T* cell = b->data();
    *cell = std::move(value);
    return NdArray{std::move(b), NdView<T>(cell, Shape{}, Strides{})};
  }
  // An array over a fresh buffer with the given layout: shape, strides and the
  // offset of the logical first element inside the buffer.
  static NdArray with_layout(Shape shape, Strides strides, ptrdiff_t first_offset) {
    NdArray a;
    a.buf = new_buffer(alloc_count(shape));
    a.view = NdView<T>(a.buf->data() + first_offset, std::move(shape), std::move(strides));
    return a;
  }
};

// Converts every element of a view into a new owned array.  A view whose
// elements fill one block of memory (any axis order, strides of either sign)
// is converted in memory order and the result keeps its strides; any other
// view is visited row-major and gives a row-major result.
template <class U, class T, class F>
NdArray<U> map_keep_layout(const NdView<T>& src, F&& f) {
  const size_t n = src.size();
  if (auto lo = src.contiguous_block()) {
    NdArray<U> out = NdArray<U>::with_layout(src.shape, src.strides, src.ptr - *lo);
    const T* in = *lo;
    U* o = out.buf->data();
    for (size_t i = 0; i < n; ++i) o[i] = f(in[i]);
    return out;
  }
  NdArray<U> out = NdArray<U>::uninit(src.shape);
  U* o = out.buf->data();
  for_each_ptr(src, [&](T* p) { *o++ = f(*p); });
  return out;
}

// Same, always row-major.
template <class U, class T, class F>
NdArray<U> map_row_major(const NdView<T>& src, F&& f) {
  NdArray<U> out = NdArray<U>::uninit(src.shape);
  U* o = out.buf->data();
  if (src.is_c_contiguous()) {
    const T* in = src.ptr;
    for (size_t i = 0, n = src.size(); i < n; ++i) o[i] = f(in[i]);
  } else {
    for_each_ptr(src, [&](T* p) { *o++ = f(*p); });
  }
  return out;
}

// Copy that keeps a contiguous layout (any axis order) and otherwise falls back to row-major.
template <class T>
NdArray<std::remove_const_t<T>> copy_view(const NdView<T>& src) {
  using U = std::remove_const_t<T>;
  if constexpr (std::is_trivially_copyable_v<U>) {
    if (auto lo = src.contiguous_block()) {
      NdArray<U> out = NdArray<U>::with_layout(src.shape, src.strides, src.ptr - *lo);
      if (size_t n = src.size()) std::memcpy(out.buf->data(), *lo, n * sizeof(U));
      return out;
    }
  }
  return map_keep_layout<U>(src, [](const U& x) { return x; });
}

// Column-major copy: a dense Fortran-order buffer whatever the source layout.
template <class T>
NdArray<std::remove_const_t<T>> copy_fortran(const NdView<T>& src) {
  using U = std::remove_const_t<T>;
  NdArray<U> out = NdArray<U>::with_layout(src.shape, f_strides(src.shape), 0);
  if (src.is_f_contiguous() && src.size() > 0) {
    U* o = out.buf->data();
    for (size_t i = 0, n = src.size(); i < n; ++i) o[i] = src.ptr[i];
    return out;
  }
  // walk the source in column-major order = row-major order of the reversed view
  NdView<T> rev = src.reversed_axes();
  U* o = out.buf->data();
  for_each_ptr(rev, [&](T* p) { *o++ = *p; });
  return out;
}

}  // namespace vornix
