// A vector of trivially copyable values that keeps up to N entries inline.
// Shapes and strides live in these: up to four axes never allocate.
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
  SmallVec() = default;
  explicit SmallVec(size_t n, T value = T{}) { resize(n, value); }
  SmallVec(std::initializer_list<T> init) {
    reserve(init.size());
    for (const T& v : init) data_[size_++] = v;
  }
  template <class It>
  SmallVec(It first, It last) {
    reserve(static_cast<size_t>(std::distance(first, last)));
    for (; first != last; ++first) data_[size_++] = static_cast<T>(*first);
  }
  // Copies, moves and frees are forced inline: shapes and strides pass
  // through several of them on every call on an array, and a call each cost
  // more than the copy.
  [[gnu::always_inline]] SmallVec(const SmallVec& o) { assign(o.data_, o.size_); }
  [[gnu::always_inline]] SmallVec(SmallVec&& o) noexcept { steal(o); }
  [[gnu::always_inline]] SmallVec& operator=(const SmallVec& o) {
    if (this != &o) {
      size_ = 0;
      assign(o.data_, o.size_);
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
  T* data() { return data_; }
  const T* data() const { return data_; }
  T* begin() { return data_; }
  T* end() { return data_ + size_; }
  const T* begin() const { return data_; }
  const T* end() const { return data_ + size_; }
  T& operator[](size_t i) { return data_[i]; }
  const T& operator[](size_t i) const { return data_[i]; }
  T& back() { return data_[size_ - 1]; }
  const T& back() const { return data_[size_ - 1]; }

  void push_back(T v) {
    reserve(size_ + 1);
    data_[size_++] = v;
  }
  void pop_back() { --size_; }
  void clear() { size_ = 0; }
  void resize(size_t n, T value = T{}) {
    reserve(n);
    for (size_t i = size_; i < n; ++i) data_[i] = value;
    size_ = n;
  }
  void insert(size_t pos, T v) {
    reserve(size_ + 1);
    std::memmove(data_ + pos + 1, data_ + pos, (size_ - pos) * sizeof(T));
    data_[pos] = v;
    ++size_;
  }
  void erase(size_t pos) {
    std::memmove(data_ + pos, data_ + pos + 1, (size_ - pos - 1) * sizeof(T));
    --size_;
  }
  void reserve(size_t n) {
    if (n <= cap_) return;
    size_t cap = std::max(n, cap_ * 2);
    T* mem = static_cast<T*>(std::malloc(cap * sizeof(T)));
    if (!mem) throw std::bad_alloc();
    if (size_) std::memcpy(mem, data_, size_ * sizeof(T));
    if (data_ != inline_) std::free(data_);
    data_ = mem;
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
    if (n <= N && data_ == inline_)
      copy_inline(src);
    else {
      reserve(n);
      if (n) std::memcpy(data_, src, n * sizeof(T));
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
    if (o.data_ == o.inline_) {
      data_ = inline_;
      cap_ = N;
      size_ = o.size_;
      copy_inline(o.inline_);
    } else {
      data_ = o.data_;
      cap_ = o.cap_;
      size_ = o.size_;
      o.data_ = o.inline_;
      o.cap_ = N;
    }
    o.size_ = 0;
  }
  [[gnu::always_inline]] void release() {
    if (data_ != inline_) std::free(data_);
    data_ = inline_;
    cap_ = N;
    size_ = 0;
  }

  T inline_[N];
  T* data_ = inline_;
  size_t size_ = 0;
  size_t cap_ = N;
};

}  // namespace vornix
