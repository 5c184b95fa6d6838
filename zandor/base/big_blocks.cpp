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
// Blocks below kMinBytes: whole multiples of this, on a page boundary, in
// normal pages.
constexpr size_t kMidStep = size_t(64) << 10;
constexpr size_t kMidAlign = 4096;
// What waits at most: a few large blocks and a bounded total, a few more of
// the middle ones (a chain of operations holds several at once) and a small
// total, for a short while.
constexpr size_t kMaxBlocks = 4;
constexpr size_t kMaxTotal = size_t(1) << 30;
constexpr size_t kMaxMidBlocks = 64;
constexpr size_t kMaxMidTotal = size_t(64) << 20;
constexpr auto kMaxIdle = std::chrono::seconds(2);

bool is_mid(size_t bytes) { return bytes < kMinBytes; }

struct Idle {
  Block b;
  Clock::time_point since;
};

struct Cache {
  std::mutex m;
  std::condition_variable cv;
  std::vector<Idle> idle;  // oldest first
  size_t total = 0;
  size_t mid_count = 0, mid_total = 0;  // of them, the middle ones
  bool sweeping = false;  // a thread frees blocks once they have waited too long

  void forget(size_t i) {
    const size_t bytes = idle[i].b.bytes;
    total -= bytes;
    if (is_mid(bytes)) {
      --mid_count;
      mid_total -= bytes;
    }
    idle.erase(idle.begin() + static_cast<std::ptrdiff_t>(i));
  }
  void note(Block b) {
    idle.push_back({b, Clock::now()});
    total += b.bytes;
    if (is_mid(b.bytes)) {
      ++mid_count;
      mid_total += b.bytes;
    }
  }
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
  while (!c.idle.empty() && now - c.idle.front().since >= kMaxIdle) {
    out.push_back(c.idle.front().b);
    c.forget(0);
  }
}

void release(const std::vector<Block>& blocks) {
  for (const Block& b : blocks) {
    unpark(b);
    std::free(b.ptr);
  }
}

// Frees each block when it has waited kMaxIdle, and ends once none has come
// for as long.  (Ending as soon as none was left started a thread at every
// turn of a loop that gives a block back and takes it again: the block was
// mostly taken by the time the new thread looked.)
void sweep(Cache* c) {
#ifdef __linux__
  pthread_setname_np(pthread_self(), kSweeperName);  // (what top -H and the tests see)
#endif
  std::unique_lock<std::mutex> lk(c->m);
  while (true) {
    if (c->idle.empty() && !c->cv.wait_until(lk, Clock::now() + kMaxIdle, [c] { return !c->idle.empty(); })) break;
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
  const bool mid = is_mid(bytes);
  const size_t step = mid ? kMidStep : kAlign;
  bytes = (bytes + step - 1) / step * step;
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
      c.forget(best);
    }
  }
  if (found.ptr) {
    unpark(found);
    return found;
  }
  // More than the machine's memory and swap together is refused before the
  // allocator is asked (the kernel would refuse it too; a sanitizer's
  // allocator would abort instead of failing).
  if (bytes > machine_bytes()) throw OutOfMemory::of_bytes(bytes);
  void* p = std::aligned_alloc(mid ? kMidAlign : kAlign, bytes);
  if (!p) throw OutOfMemory::of_bytes(bytes);
  if (!mid) madvise(p, bytes, MADV_HUGEPAGE);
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
      // room for it among the blocks of its class: their oldest go first
      const bool mid = is_mid(b.bytes);
      auto crowded = [&] {
        if (mid) return c.mid_count >= kMaxMidBlocks || c.mid_total + b.bytes > kMaxMidTotal;
        return c.idle.size() - c.mid_count >= kMaxBlocks || c.total - c.mid_total + b.bytes > kMaxTotal;
      };
      for (size_t i = 0; i < c.idle.size() && crowded();) {
        if (is_mid(c.idle[i].b.bytes) != mid) {
          ++i;
          continue;
        }
        stale.push_back(c.idle[i].b);
        c.forget(i);
      }
      if (!c.sweeping) {
        std::thread(sweep, &c).detach();
        c.sweeping = true;
      }
      c.note(b);
      park(b);
    }
  } catch (...) {
    // no memory to note it, or no thread to free it later: it goes now
    std::free(b.ptr);
  }
  release(stale);
}

}  // namespace vornix::big_blocks
