// The worker pool: every index of a loop runs once, whether the workers were
// still looking for work, had gone to sleep, or the loop was nested.
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "check.hpp"
#include "zandor/base/pool.hpp"

using namespace vornix;

namespace {

// A loop of n indices in chunks of `chunk`, each chunk pausing `pause`: every
// index must run once.  Whether a thread other than the caller ran a chunk.
bool run_once_each(size_t n, size_t chunk, std::chrono::microseconds pause) {
  std::vector<std::atomic<int>> hits(n);
  const std::thread::id caller = std::this_thread::get_id();
  std::atomic<bool> helped{false};
  pool::parallel_for(n, [&](size_t b, size_t e) {
    if (std::this_thread::get_id() != caller) helped = true;
    for (size_t i = b; i < e; ++i) hits[i].fetch_add(1, std::memory_order_relaxed);
    if (pause.count() > 0) std::this_thread::sleep_for(pause);
  }, chunk, chunk);
  for (size_t i = 0; i < n; ++i) CHECK_EQ(hits[i].load(), 1);
  return helped.load();
}

}  // namespace

TEST(loops_that_follow_each_other_run_every_index_once) {
  // back to back, the workers still looking for work, at many sizes
  for (size_t n = 1; n <= 300; n += 7)
    for (size_t chunk : {size_t(1), size_t(3), size_t(64)}) run_once_each(n, chunk, std::chrono::microseconds(0));
  // nested: each chunk of the outer loop runs a loop of its own
  std::atomic<size_t> inner{0};
  pool::parallel_for(16, [&](size_t b, size_t e) {
    for (size_t i = b; i < e; ++i) pool::parallel_for(100, [&](size_t x, size_t y) { inner += y - x; }, 1, 1);
  }, 1, 1);
  CHECK_EQ(inner.load(), size_t(1600));
}

TEST(workers_that_went_to_sleep_are_woken_for_the_next_loop) {
  if (pool::num_threads() < 2) return;
  for (int round = 0; round < 5; ++round) {
    // long past the while a worker looks for more work before it sleeps
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // chunks of a millisecond, four a thread: the caller takes them all
    // only if no worker wakes
    CHECK(run_once_each(4 * pool::num_threads(), 1, std::chrono::milliseconds(1)));
  }
}

TEST(loops_posted_by_several_threads_at_once_run_every_index_once) {
  // each caller's loop joins the list while the workers run the others'
  // (the loops with chunks left that a worker passed over are looked at again)
  std::vector<std::thread> callers;
  std::atomic<int> failures{0};
  for (int t = 0; t < 4; ++t)
    callers.emplace_back([&, t] {
      for (size_t n = 1; n <= 400; n += 13) {
        std::vector<std::atomic<int>> hits(n);
        pool::parallel_for(n, [&](size_t b, size_t e) {
          for (size_t i = b; i < e; ++i) hits[i].fetch_add(1, std::memory_order_relaxed);
          if (t == 0) std::this_thread::sleep_for(std::chrono::microseconds(20));  // one caller's loops last
        }, 1 + size_t(t), 1 + size_t(t));
        for (size_t i = 0; i < n; ++i)
          if (hits[i].load() != 1) failures.fetch_add(1);
      }
    });
  for (std::thread& c : callers) c.join();
  CHECK_EQ(failures.load(), 0);
}
