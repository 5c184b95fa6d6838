#include "big_blocks.hpp"

#include <pthread.h>
#include <sys/mman.h>

#include <chrono>
#include <cstdlib>
#include <mutex>
#include <new>
#include <vector>

namespace vornix::big_blocks {
namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kAlign = size_t(2) << 20;
// What waits at most: a few blocks, a bounded total, for a short while.
constexpr size_t kMaxBlocks = 4;
constexpr size_t kMaxTotal = size_t(1) << 30;
constexpr auto kMaxIdle = std::chrono::seconds(2);

struct Idle {
  Block b;
  Clock::time_point since;
};

struct Cache {
  std::mutex m;
  std::vector<Idle> idle;
  size_t total = 0;
};

// Never destroyed: blocks may be given back at exit.  A child of fork()
// starts with an empty cache of its own (the parent's lock may be held by a
// thread that did not follow it into the child; its blocks stay as they are).
Cache* g_cache = nullptr;
void fresh_cache_in_child() { g_cache = new Cache; }

Cache& cache() {
  static const bool ready = [] {
    g_cache = new Cache;
    pthread_atfork(nullptr, nullptr, fresh_cache_in_child);
    return true;
  }();
  (void)ready;
  return *g_cache;
}

// Frees blocks idle for too long; returns them to the caller to free outside the lock.
void expire(Cache& c, Clock::time_point now, std::vector<Block>& out) {
  for (size_t i = 0; i < c.idle.size();) {
    if (now - c.idle[i].since > kMaxIdle) {
      out.push_back(c.idle[i].b);
      c.total -= c.idle[i].b.bytes;
      c.idle.erase(c.idle.begin() + static_cast<std::ptrdiff_t>(i));
    } else {
      ++i;
    }
  }
}

void release(const std::vector<Block>& blocks) {
  for (const Block& b : blocks) std::free(b.ptr);
}

}  // namespace

Block take(size_t bytes) {
  bytes = (bytes + kAlign - 1) / kAlign * kAlign;
  std::vector<Block> stale;
  Block found;
  {
    Cache& c = cache();
    std::lock_guard<std::mutex> lk(c.m);
    expire(c, Clock::now(), stale);
    // the smallest idle block that holds the request without wasting more than half
    size_t best = c.idle.size();
    for (size_t i = 0; i < c.idle.size(); ++i) {
      const size_t cap = c.idle[i].b.bytes;
      if (cap >= bytes && cap / 2 <= bytes && (best == c.idle.size() || cap < c.idle[best].b.bytes)) best = i;
    }
    if (best < c.idle.size()) {
      found = c.idle[best].b;
      c.total -= found.bytes;
      c.idle.erase(c.idle.begin() + static_cast<std::ptrdiff_t>(best));
    }
  }
  release(stale);
  if (found.ptr) return found;
  void* p = std::aligned_alloc(kAlign, bytes);
  if (!p) throw std::bad_alloc();
  madvise(p, bytes, MADV_HUGEPAGE);
  return {p, bytes};
}

void give(Block b) noexcept {
  if (!b.ptr) return;
  std::vector<Block> stale;
  bool kept = false;
  try {
    Cache& c = cache();
    std::lock_guard<std::mutex> lk(c.m);
    const auto now = Clock::now();
    expire(c, now, stale);
    if (b.bytes <= kMaxTotal) {
      // room for it: the oldest blocks go first
      while (!c.idle.empty() && (c.idle.size() >= kMaxBlocks || c.total + b.bytes > kMaxTotal)) {
        stale.push_back(c.idle.front().b);
        c.total -= c.idle.front().b.bytes;
        c.idle.erase(c.idle.begin());
      }
      c.idle.push_back({b, now});
      c.total += b.bytes;
      kept = true;
    }
  } catch (...) {
  }
  if (!kept) std::free(b.ptr);
  release(stale);
}

}  // namespace vornix::big_blocks
