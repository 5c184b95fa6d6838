// The blocks that large buffers keep for reuse (see Buffer).
#include <pthread.h>

#include <cstdlib>
#include <mutex>

#include "ndarray.hpp"

namespace vornix::detail {

namespace {

// Blocks of up to 64 MiB, four at most and 128 MiB in all: enough for the
// results of a chain of operations on arrays of a few million elements.
constexpr size_t kMaxBlock = size_t(64) << 20;
constexpr size_t kMaxTotal = size_t(128) << 20;
constexpr size_t kSlots = 4;

struct Kept {
  void* p = nullptr;
  size_t bytes = 0;
};

struct Cache {
  std::mutex m;
  Kept slot[kSlots];  // most recently kept last
  size_t n = 0, total = 0;
};

Cache& cache() {
  static Cache* c = [] {
    auto* made = new Cache();  // never destroyed: buffers may be freed during exit
    // A fork copies the cache with the lock as it was: hold it across the fork.
    pthread_atfork([] { cache().m.lock(); }, [] { cache().m.unlock(); }, [] { cache().m.unlock(); });
    return made;
  }();
  return *c;
}

}  // namespace

void* take_large_block(size_t bytes) {
  if (bytes > kMaxBlock) return nullptr;
  Cache& c = cache();
  std::lock_guard<std::mutex> lk(c.m);
  for (size_t i = c.n; i-- > 0;) {
    if (c.slot[i].bytes != bytes) continue;
    void* p = c.slot[i].p;
    for (size_t j = i; j + 1 < c.n; ++j) c.slot[j] = c.slot[j + 1];
    --c.n;
    c.total -= bytes;
    return p;
  }
  return nullptr;
}

void give_large_block(void* p, size_t bytes) {
  if (bytes <= kMaxBlock) {
    Cache& c = cache();
    Kept evicted[kSlots];
    size_t ne = 0;
    {
      std::lock_guard<std::mutex> lk(c.m);
      // make room: the oldest blocks go first
      while (c.n > 0 && (c.n == kSlots || c.total + bytes > kMaxTotal)) {
        evicted[ne++] = c.slot[0];
        c.total -= c.slot[0].bytes;
        for (size_t j = 0; j + 1 < c.n; ++j) c.slot[j] = c.slot[j + 1];
        --c.n;
      }
      c.slot[c.n++] = Kept{p, bytes};
      c.total += bytes;
      p = nullptr;
    }
    for (size_t i = 0; i < ne; ++i) std::free(evicted[i].p);
  }
  std::free(p);
}

}  // namespace vornix::detail
