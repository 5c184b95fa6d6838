#include "big_blocks.hpp"
#include "error.hpp"
#include "poison.hpp"

#include <pthread.h>
#include <sys/mman.h>
#include <sys/sysinfo.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

namespace vornix::big_blocks {
namespace {

// A waiting block is freed memory as far as its last holder goes: under
// AddressSanitizer it is poisoned while it waits, so a view that outlived its
// buffer is reported rather than reading whatever the next owner writes.
void park(const Block& b) { poison::mark(b.ptr, b.bytes); }
void unpark(const Block& b) { poison::clear(b.ptr, b.bytes); }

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
  std::condition_variable cv;
  std::vector<Idle> idle;  // oldest first
  size_t total = 0;
  bool sweeping = false;  // a thread frees blocks once they have waited too long
};

// Never destroyed: blocks may be given back at exit.  A child of fork()
// starts with an empty cache of its own (the parent's lock may be held by a
// thread that did not follow it into the child, and its sweeper did not
// follow either); the parent's blocks stay as they are.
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

// Moves the blocks that waited too long (all of them with `all`) to `out`,
// to be freed outside the lock.
void expire(Cache& c, Clock::time_point now, std::vector<Block>& out) {
  size_t k = 0;
  while (k < c.idle.size() && now - c.idle[k].since >= kMaxIdle) {
    out.push_back(c.idle[k].b);
    c.total -= c.idle[k].b.bytes;
    ++k;
  }
  c.idle.erase(c.idle.begin(), c.idle.begin() + static_cast<std::ptrdiff_t>(k));
}

void release(const std::vector<Block>& blocks) {
  for (const Block& b : blocks) {
    unpark(b);
    std::free(b.ptr);
  }
}

// Frees each block when it has waited kMaxIdle, then ends when none is left.
void sweep(Cache* c) {
  std::unique_lock<std::mutex> lk(c->m);
  while (!c->idle.empty()) {
    c->cv.wait_until(lk, c->idle.front().since + kMaxIdle);
    std::vector<Block> stale;
    expire(*c, Clock::now(), stale);
    lk.unlock();
    release(stale);
    lk.lock();
  }
  c->sweeping = false;
}

}  // namespace

size_t machine_bytes() {
  static const size_t bytes = [] {
    struct sysinfo si {};
    if (sysinfo(&si) != 0) return SIZE_MAX;
    const long double total = (static_cast<long double>(si.totalram) + si.totalswap) * si.mem_unit;
    return total >= static_cast<long double>(SIZE_MAX) ? SIZE_MAX : static_cast<size_t>(total);
  }();
  return bytes;
}

Block take(size_t bytes) {
  bytes = (bytes + kAlign - 1) / kAlign * kAlign;
  Block found;
  {
    Cache& c = cache();
    std::lock_guard<std::mutex> lk(c.m);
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
  if (found.ptr) {
    unpark(found);
    return found;
  }
  // More than the machine's memory and swap together is refused before the
  // allocator is asked (the kernel would refuse it too; a sanitizer's
  // allocator would abort instead of failing).
  if (bytes > machine_bytes()) throw OutOfMemory(bytes, 1);
  void* p = std::aligned_alloc(kAlign, bytes);
  if (!p) throw OutOfMemory(bytes, 1);
  madvise(p, bytes, MADV_HUGEPAGE);
  return {p, bytes};
}

size_t idle_bytes() {
  Cache& c = cache();
  std::lock_guard<std::mutex> lk(c.m);
  return c.total;
}

void give(Block b) noexcept {
  if (!b.ptr) return;
  std::vector<Block> stale;
  Cache& c = cache();
  try {
    std::lock_guard<std::mutex> lk(c.m);
    if (b.bytes > kMaxTotal) {
      stale.push_back(b);
    } else {
      // room for it: the oldest blocks go first
      while (!c.idle.empty() && (c.idle.size() >= kMaxBlocks || c.total + b.bytes > kMaxTotal)) {
        stale.push_back(c.idle.front().b);
        c.total -= c.idle.front().b.bytes;
        c.idle.erase(c.idle.begin());
      }
      if (!c.sweeping) {
        std::thread(sweep, &c).detach();
        c.sweeping = true;
      }
      c.idle.push_back({b, Clock::now()});
      c.total += b.bytes;
      park(b);
    }
  } catch (...) {
    // no memory to note it, or no thread to free it later: it goes now
    std::free(b.ptr);
  }
  release(stale);
}

}  // namespace vornix::big_blocks
