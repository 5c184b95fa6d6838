// A per-thread cache of freed small blocks (expression nodes, operations,
// the control blocks of array buffers): a call on a few values makes and
// frees several of each, and taking one back from the thread's own list costs
// a fraction of a trip through malloc and free.  A block may be freed on
// another thread than the one that made it (it joins that thread's list);
// each list keeps a few blocks of a size, the rest go back to the heap.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <new>

#include "pinned.hpp"

namespace vornix::small_blocks {

inline constexpr size_t kGrain = 64;      // blocks come in multiples of this
inline constexpr size_t kMaxBytes = 512;  // larger requests go straight to the heap
inline constexpr size_t kClasses = kMaxBytes / kGrain;
inline constexpr size_t kKept = 16;  // blocks kept per size and thread
// Array buffers of up to kBufferBytes (1e3 doubles, mostly) are kept too, a
// few of each class: malloc and free of one cost more than a call's work on
// a few thousand bytes.  Four classes a doubling (a block is at most a
// quarter larger than asked for, as a buffer may be held for long); at most
// about 300 KiB a thread wait there.
inline constexpr size_t kBufferBytes = size_t(16) << 10;
inline constexpr size_t kBufferClasses = 20;  // (512 B, 16 KiB] in steps of a quarter of each doubling
inline constexpr size_t kBufferKept = 3;

namespace detail {

// Plain data, so reading it needs no guard and it stays readable while the
// thread ends: blocks freed after the closer below ran go to the heap.
struct Lists {
  void* blocks[kClasses][kKept];
  uint8_t count[kClasses];
  bool armed;   // the closer is armed for this thread
  bool closed;  // the thread is ending: keep nothing more
  // A queue of blocks whose owner frees them one after another (expression
  // nodes, lazy/expr_core/expr.cpp): kept here so that freeing a node looks
  // up one thread-local block, not two.
  void* queue;
  bool draining;  // the owner of the queue is freeing blocks on this thread
  void* buffers[kBufferClasses][kBufferKept];
  uint8_t buffer_count[kBufferClasses];
};
inline constinit thread_local Lists tl_lists{};

// Hands the kept blocks back to the heap when the thread ends.
struct Closer {
  bool armed = false;
  ~Closer() {
    Lists& l = tl_lists;
    l.closed = true;
    for (size_t c = 0; c < kClasses; ++c)
      while (l.count[c] > 0) ::operator delete(l.blocks[c][--l.count[c]]);
    for (size_t c = 0; c < kBufferClasses; ++c)
      while (l.buffer_count[c] > 0) ::operator delete(l.buffers[c][--l.buffer_count[c]]);
  }
};
inline thread_local Closer tl_closer;

[[gnu::noinline]] inline void arm(Lists& l) {
  l.armed = true;
  tl_closer.armed = true;  // the first use on this thread arms its destructor
}

}  // namespace detail

// A block of at least `bytes` (aligned as operator new aligns), and its
// return; `bytes` must be the same in both.
inline void* take(size_t bytes) {
  if (bytes == 0 || bytes > kMaxBytes) return ::operator new(bytes);
  const size_t c = (bytes - 1) / kGrain;
  detail::Lists& l = *pinned(detail::tl_lists);
  if (l.count[c] > 0) return l.blocks[c][--l.count[c]];
  return ::operator new((c + 1) * kGrain);
}

// The thread's lists, for a caller that frees several blocks in a row and
// looks them up once (under -fPIC each look-up is a call).
// (pinned: left to itself, GCC looked the lists up again before the store
// into them, two calls a block freed)
inline detail::Lists& thread_lists() { return *pinned(detail::tl_lists); }

inline void give(detail::Lists& l, void* p, size_t bytes) noexcept {
  if (bytes == 0 || bytes > kMaxBytes) {
    ::operator delete(p);
    return;
  }
  const size_t c = (bytes - 1) / kGrain;
  if (l.count[c] < kKept && !l.closed) {
    if (!l.armed) detail::arm(l);
    l.blocks[c][l.count[c]++] = p;
    return;
  }
  ::operator delete(p);
}

inline void give(void* p, size_t bytes) noexcept {
  if (bytes == 0 || bytes > kMaxBytes) {
    ::operator delete(p);
    return;
  }
  give(thread_lists(), p, bytes);
}

namespace detail {
// The class of a buffer of (kMaxBytes, kBufferBytes] bytes, and the size of
// its blocks: 2^k + (q + 1) 2^k / 4 for 2^k < bytes <= 2^(k + 1), q < 4.
struct BufferClass {
  size_t index, bytes;
};
inline BufferClass buffer_class(size_t bytes) {
  const int k = std::bit_width(bytes - 1) - 1;  // 9 to 13
  const size_t low = size_t(1) << k, step = low / 4, q = (bytes - 1 - low) / step;
  return {static_cast<size_t>(k - 9) * 4 + q, low + (q + 1) * step};
}
static_assert(kMaxBytes == 512 && kBufferBytes == size_t(1) << 14, "buffer classes span (2^9, 2^14]");
}  // namespace detail

// The memory of an array buffer of `bytes`, and its return (`bytes` the
// same in both): small ones share the blocks above, those up to
// kBufferBytes come from the buffer classes, larger ones from the heap.
inline void* take_buffer(size_t bytes) {
  if (bytes <= kMaxBytes) return take(bytes);
  if (bytes > kBufferBytes) return ::operator new(bytes);
  const detail::BufferClass c = detail::buffer_class(bytes);
  detail::Lists& l = *pinned(detail::tl_lists);
  if (l.buffer_count[c.index] > 0) return l.buffers[c.index][--l.buffer_count[c.index]];
  return ::operator new(c.bytes);
}

inline void give_buffer(void* p, size_t bytes) noexcept {
  if (bytes <= kMaxBytes) {
    give(p, bytes);
    return;
  }
  if (bytes > kBufferBytes) {
    ::operator delete(p);
    return;
  }
  const size_t c = detail::buffer_class(bytes).index;
  detail::Lists& l = thread_lists();
  if (l.buffer_count[c] < kBufferKept && !l.closed) {
    if (!l.armed) detail::arm(l);
    l.buffers[c][l.buffer_count[c]++] = p;
    return;
  }
  ::operator delete(p);
}

// An allocator over the cache, for std::allocate_shared.
template <class T>
struct Allocator {
  using value_type = T;
  Allocator() = default;
  template <class U>
  Allocator(const Allocator<U>&) noexcept {}
  T* allocate(size_t n) {
    static_assert(alignof(T) <= __STDCPP_DEFAULT_NEW_ALIGNMENT__, "blocks are aligned as operator new aligns");
    return static_cast<T*>(take(n * sizeof(T)));
  }
  void deallocate(T* p, size_t n) noexcept { give(p, n * sizeof(T)); }
  template <class U>
  bool operator==(const Allocator<U>&) const noexcept {
    return true;
  }
};

// The same with `extra` bytes past each object (an array buffer's cells
// laid in its control block), from the buffer classes.
template <class T>
struct TrailingAllocator {
  using value_type = T;
  size_t extra;
  explicit TrailingAllocator(size_t bytes) noexcept : extra(bytes) {}
  template <class U>
  TrailingAllocator(const TrailingAllocator<U>& o) noexcept : extra(o.extra) {}
  T* allocate(size_t n) {
    static_assert(alignof(T) <= __STDCPP_DEFAULT_NEW_ALIGNMENT__, "blocks are aligned as operator new aligns");
    return static_cast<T*>(take_buffer(n * sizeof(T) + extra));
  }
  void deallocate(T* p, size_t n) noexcept { give_buffer(p, n * sizeof(T) + extra); }
  template <class U>
  bool operator==(const TrailingAllocator<U>& o) const noexcept {
    return extra == o.extra;
  }
};

}  // namespace vornix::small_blocks
