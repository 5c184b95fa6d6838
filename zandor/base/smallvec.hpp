// A vector of trivially copyable values that keeps up to N entries inline.
// Shapes and strides live in these: up to four axes never allocate.
//
// It holds no pointer into itself (a null heap pointer means "inline"), so
// its bytes may be relocated with memcpy: arrays holding shapes and strides
// move as a plain copy of their bytes (see ArrOk).
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <new>
#include <type_traits>

namespace vornix {

template <class T, size_t N>
class SmallVec {
  static_assert(std::is_trivially_copyable_v<T>);

 public:
  // User-provided, so that a value-initialised one (`Shape{}`, a braced
  // struct holding shapes) is not cleared cell by cell first: the cells past
  // the size are never read.
  SmallVec() noexcept {}
  explicit SmallVec(size_t n, T value = T{}) { resize(n, value); }
  SmallVec(std::initializer_list<T> init) {
    reserve(init.size());
    for (const T& v : init) data()[size_++] = v;
  }
  template <class It>
  SmallVec(It first, It last) {
    reserve(static_cast<size_t>(std::distance(first, last)));
    for (; first != last; ++first) data()[size_++] = static_cast<T>(*first);
  }
  // Copies, moves and frees are forced inline: shapes and strides pass
  // through several of them on every call on an array, and a call each cost
  // more than the copy.
  [[gnu::always_inline]] SmallVec(const SmallVec& o) { assign(o.data(), o.size_); }
  [[gnu::always_inline]] SmallVec(SmallVec&& o) noexcept { steal(o); }
  [[gnu::always_inline]] SmallVec& operator=(const SmallVec& o) {
    if (this != &o) {
      size_ = 0;
      assign(o.data(), o.size_);
    }
    return *this;
  }
  [[gnu::always_inline]] SmallVec& operator=(SmallVec&& o) noexcept {
    if (this != &o) {
      release();
      steal(o);
    }
    return *this;
  }
  [[gnu::always_inline]] ~SmallVec() { release(); }

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  // Whether the entries live in a block of their own (past N, or grown once).
  bool on_heap() const { return heap_ != nullptr; }
  T* data() { return heap_ ? heap_ : inline_; }
  const T* data() const { return heap_ ? heap_ : inline_; }
  T* begin() { return data(); }
  T* end() { return data() + size_; }
  const T* begin() const { return data(); }
  const T* end() const { return data() + size_; }
  T& operator[](size_t i) { return data()[i]; }
  const T& operator[](size_t i) const { return data()[i]; }
  T& back() { return data()[size_ - 1]; }
  const T& back() const { return data()[size_ - 1]; }

  void push_back(T v) {
    reserve(size_ + 1);
    data()[size_++] = v;
  }
  void pop_back() { --size_; }
  void clear() { size_ = 0; }
  void resize(size_t n, T value = T{}) {
    reserve(n);
    T* d = data();
    for (size_t i = size_; i < n; ++i) d[i] = value;
    size_ = n;
  }
  void insert(size_t pos, T v) {
    reserve(size_ + 1);
    T* d = data();
    std::memmove(d + pos + 1, d + pos, (size_ - pos) * sizeof(T));
    d[pos] = v;
    ++size_;
  }
  void erase(size_t pos) {
    T* d = data();
    std::memmove(d + pos, d + pos + 1, (size_ - pos - 1) * sizeof(T));
    --size_;
  }
  void reserve(size_t n) {
    if (n <= cap_) return;
    size_t cap = std::max(n, cap_ * 2);
    T* mem = static_cast<T*>(std::malloc(cap * sizeof(T)));
    if (!mem) throw std::bad_alloc();
    if (size_) std::memcpy(mem, data(), size_ * sizeof(T));
    if (heap_) std::free(heap_);
    heap_ = mem;
    cap_ = cap;
  }

  friend bool operator==(const SmallVec& a, const SmallVec& b) {
    return a.size_ == b.size_ && std::equal(a.begin(), a.end(), b.begin());
  }

 private:
  [[gnu::always_inline]] void assign(const T* src, size_t n) {
    // A short one copies the whole inline block: a copy of fixed size is a
    // couple of moves, where one of counted size calls memcpy.  Shapes and
    // strides are copied and moved on every call on an array.
    if (n <= N && !heap_)
      copy_inline(src);
    else {
      reserve(n);
      if (n) std::memcpy(heap_, src, n * sizeof(T));
    }
    size_ = n;
  }
  [[gnu::always_inline]] void copy_inline(const T* src) {
    // the cells past the size are copied as bytes and never read
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Warray-bounds"
#pragma GCC diagnostic ignored "-Wstringop-overread"
    std::memcpy(inline_, src, sizeof inline_);
#pragma GCC diagnostic pop
  }
  [[gnu::always_inline]] void steal(SmallVec& o) {
    // a copy of every field (the inline cells whatever the size), then the
    // source forgets its heap block
    copy_inline(o.inline_);
    heap_ = o.heap_;
    size_ = o.size_;
    cap_ = o.cap_;
    o.heap_ = nullptr;
    o.size_ = 0;
    o.cap_ = N;
  }
  [[gnu::always_inline]] void release() {
    if (heap_) std::free(heap_);
    heap_ = nullptr;
    cap_ = N;
    size_ = 0;
  }

  T inline_[N];
  T* heap_ = nullptr;  // the entries when they outgrow inline_
  size_t size_ = 0;
  size_t cap_ = N;
};

}  // namespace vornix
