// A per-thread cache of freed small blocks (expression nodes, operations,
// the control blocks of array buffers): a call on a few values makes and
// frees several of each, and taking one back from the thread's own list costs
// a fraction of a trip through malloc and free.  A block may be freed on
// another thread than the one that made it (it joins that thread's list);
// each list keeps a few blocks of a size, the rest go back to the heap.
#pragma once

#include <cstddef>
#include <cstdint>
#include <new>

#include "pinned.hpp"

namespace vornix::small_blocks {

inline constexpr size_t kGrain = 64;      // blocks come in multiples of this
inline constexpr size_t kMaxBytes = 512;  // larger requests go straight to the heap
inline constexpr size_t kClasses = kMaxBytes / kGrain;
inline constexpr size_t kKept = 16;  // blocks kept per size and thread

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

}  // namespace vornix::small_blocks
