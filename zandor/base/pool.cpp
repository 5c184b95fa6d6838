#include "pool.hpp"

#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "error.hpp"

namespace vornix::pool {
namespace {

struct Job;
thread_local Job* tl_job = nullptr;  // the loop whose chunk this thread is running

struct Job {
  FunctionRef<void(size_t, size_t)> body;
  size_t n, chunk, nchunks;
  Job* parent;  // the loop whose chunk started this one; it outlives this one
  std::atomic<size_t> next{0};
  std::atomic<size_t> done{0};
  // The lowest chunk that failed: its error is the one raised, whichever
  // thread met which failure first, so chunks after it need not run.
  std::atomic<size_t> failed_chunk{SIZE_MAX};
  std::atomic<bool> cancelled{false};
  std::exception_ptr error;
  std::mutex m;
  std::condition_variable cv;

  Job(FunctionRef<void(size_t, size_t)> b, size_t n_, size_t chunk_, Job* parent_)
      : body(b), n(n_), chunk(chunk_), nchunks((n_ + chunk_ - 1) / chunk_), parent(parent_) {}

  // Cancelling a loop cancels the loops its chunks started.
  bool stopped() const {
    for (const Job* j = this; j; j = j->parent)
      if (j->cancelled.load(std::memory_order_relaxed)) return true;
    return false;
  }

  // Claims and runs one chunk; false when none is left.
  bool run_one() {
    size_t c = next.fetch_add(1, std::memory_order_relaxed);
    if (c >= nchunks) return false;
    if (c < failed_chunk.load(std::memory_order_relaxed) && !stopped()) {
      size_t b = c * chunk, e = std::min(n, b + chunk);
      Job* outer = tl_job;
      tl_job = this;
      try {
        body(b, e);
      } catch (const Interrupted&) {
        fail(0, std::current_exception());  // no later failure of a lower chunk replaces it
        cancelled = true;                   // the other chunks stop too
      } catch (...) {
        fail(c, std::current_exception());
      }
      tl_job = outer;
    }
    if (done.fetch_add(1, std::memory_order_acq_rel) + 1 == nchunks) {
      std::lock_guard<std::mutex> lk(m);
      cv.notify_all();
    }
    return true;
  }
  void fail(size_t c, std::exception_ptr e) {
    std::lock_guard<std::mutex> lk(m);
    if (c < failed_chunk.load(std::memory_order_relaxed)) {
      error = std::move(e);
      failed_chunk.store(c, std::memory_order_relaxed);
    }
  }
  bool exhausted() const { return next.load(std::memory_order_relaxed) >= nchunks; }
  bool finished() const { return done.load(std::memory_order_acquire) == nchunks; }
};

// How long a thread that ran out of work keeps looking for more before it
// sleeps.  Loops that follow each other (a chain of operations, a caller's
// own loop) then hand their work over without a system call: waking every
// worker through the pool's mutex, and each taking it in turn, cost 15-65 us
// a loop over 15 threads.
constexpr auto kSpin = std::chrono::microseconds(50);

inline void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

// Looks at ready() until it holds or kSpin has passed; whether it held.
template <class F>
bool spin_until(F&& ready) {
  const auto until = std::chrono::steady_clock::now() + kSpin;
  while (true) {
    for (int i = 0; i < 64; ++i) {
      if (ready()) return true;
      cpu_relax();
    }
    if (std::chrono::steady_clock::now() >= until) return ready();
  }
}

// Takes a mutex that threads hold for a few instructions: a while of trying
// before sleeping on it.
template <class M>
void lock_briefly_held(std::unique_lock<M>& lk) {
  for (int i = 0; i < 256; ++i) {
    if (lk.try_lock()) return;
    cpu_relax();
  }
  lk.lock();
}

class Pool {
 public:
  explicit Pool(size_t size) : size_(size) {
    for (size_t i = 1; i < size_; ++i) workers_.emplace_back([this] { work(); });
  }
  // The pool lives until the process ends; workers are detached so that exit
  // does not wait on them.
  ~Pool() = delete;
  void detach_all() {
    for (auto& t : workers_) t.detach();
  }

  size_t size() const { return size_; }

  void submit(const std::shared_ptr<Job>& job) {
    {
      std::unique_lock<std::shared_mutex> lk(m_, std::defer_lock);
      lock_briefly_held(lk);
      jobs_.push_front(job);  // newest first: nested loops finish before their parents
      posted_.fetch_add(1);
    }
    // Workers still looking for work see the count move; only sleeping ones
    // need waking.  A worker counts itself as sleeping before it waits on the
    // count, and the count moved before the sleepers are read (both in the
    // one order of seq_cst operations): no worker sleeps through a loop.
    if (sleepers_.load() == 0) return;
    if (job->nchunks > 2)
      posted_.notify_all();
    else
      posted_.notify_one();
  }

  // Takes a loop off the list once its chunks have ended: its caller does,
  // so that the workers, all done at about the same moment, need not queue
  // for the mutex each to take it off (a queue that cost the next loop
  // 30-50 us over 15 threads).
  void retire(const std::shared_ptr<Job>& job) {
    std::unique_lock<std::shared_mutex> lk(m_, std::defer_lock);
    lock_briefly_held(lk);
    auto it = std::find(jobs_.begin(), jobs_.end(), job);
    if (it != jobs_.end()) jobs_.erase(it);
  }

 private:
  void work() {
    uint32_t seen = 0;        // the count of loops posted when this worker last looked
    bool look_again = false;  // loops with chunks left were passed over then
    while (true) {
      if (!look_again && !spin_until([&] { return posted_.load(std::memory_order_acquire) != seen; })) {
        // sleeps on the count itself, not on a condition of the mutex: woken
        // together, the workers would otherwise take the mutex back in turn
        sleepers_.fetch_add(1);
        posted_.wait(seen);
        sleepers_.fetch_sub(1);
      }
      std::shared_ptr<Job> job;
      size_t open = 0;
      {
        std::shared_lock<std::shared_mutex> rl(m_);
        seen = posted_.load(std::memory_order_relaxed);
        for (const std::shared_ptr<Job>& j : jobs_)
          if (!j->exhausted() && open++ == 0) job = j;
      }
      look_again = open > 1;
      if (job)
        while (job->run_one()) {
        }
    }
  }

  size_t size_;
  std::vector<std::thread> workers_;
  std::shared_mutex m_;  // guards jobs_
  std::deque<std::shared_ptr<Job>> jobs_;
  // The loops posted so far (it wraps round: workers only ask whether it
  // moved), moved under m_, and the workers asleep on it.
  std::atomic<uint32_t> posted_{0};
  std::atomic<uint32_t> sleepers_{0};
};

std::atomic<Pool*> g_pool{nullptr};
std::atomic<bool> g_atfork_installed{false};
WaitHooks g_hooks;
bool (*g_interrupt_hook)() = nullptr;

// The interpreter lock this thread let go of in a BlockingScope, while it is let go.
thread_local void* tl_released = nullptr;
thread_local std::chrono::steady_clock::time_point tl_last_ask{};

// Whether the user asked to stop, as far as this thread can tell.
bool interrupt_pending() {
  if (tl_job && tl_job->stopped()) return true;
  if (!g_interrupt_hook) return false;
  if (!tl_released) return g_interrupt_hook();
  // Taking the interpreter lock back costs more than a check: ask now and then.
  auto now = std::chrono::steady_clock::now();
  if (now - tl_last_ask < std::chrono::milliseconds(20)) return false;
  tl_last_ask = now;
  g_hooks.reacquire(tl_released);
  bool pending = g_interrupt_hook();
  tl_released = g_hooks.release();
  return pending;
}

// The CPUs this process may run on (taskset, a container's CPU set), not
// every CPU of the machine: more threads than that only queue for them.
size_t usable_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<size_t>(n);
  }
  const size_t n = std::thread::hardware_concurrency();
  return n == 0 ? 1 : n;
}

size_t configured_size() {
  if (const char* env = std::getenv("VORNIX_NUM_THREADS")) {
    char* end = nullptr;
    long v = std::strtol(env, &end, 10);
    if (end != env && v > 0) return static_cast<size_t>(std::min(v, 1024L));
  }
  return usable_cpus();
}

// Threads do not survive fork(): the child forgets the parent's pool (its
// memory is left alone, as its mutexes may be held) and builds its own.
void forget_pool_in_child() { g_pool.store(nullptr); }

Pool& instance() {
  Pool* p = g_pool.load(std::memory_order_acquire);
  if (p) return *p;
  if (!g_atfork_installed.exchange(true)) pthread_atfork(nullptr, nullptr, forget_pool_in_child);
  Pool* fresh = new Pool(configured_size());
  Pool* expected = nullptr;
  if (!g_pool.compare_exchange_strong(expected, fresh)) {
    fresh->detach_all();  // lost the race: leave it idle
    return *expected;
  }
  fresh->detach_all();
  return *fresh;
}

}  // namespace

size_t num_threads() { return instance().size(); }

void set_wait_hooks(WaitHooks hooks) { g_hooks = hooks; }

void set_interrupt_hook(bool (*pending)()) { g_interrupt_hook = pending; }

void check_interrupt() {
  if (interrupt_pending()) throw Interrupted();
}

BlockingScope::BlockingScope() {
  if (g_hooks.release) state_ = g_hooks.release();
  if (state_ && !tl_released) {
    tl_released = state_;
    owner_ = true;
  }
}
BlockingScope::~BlockingScope() {
  if (owner_) {
    state_ = tl_released;  // asking for interrupts may have taken the lock back and let go again
    tl_released = nullptr;
  }
  if (g_hooks.reacquire) g_hooks.reacquire(state_);
}

void parallel_for(size_t n, FunctionRef<void(size_t, size_t)> body, size_t min_chunk, size_t max_chunk) {
  if (n == 0) return;
  Pool& p = instance();
  min_chunk = std::max<size_t>(min_chunk, 1);
  if (p.size() <= 1 || n <= min_chunk) {
    body(0, n);
    return;
  }
  // A few chunks per thread balance uneven lanes without much overhead.
  size_t target = p.size() * 4;
  size_t chunk = std::max(min_chunk, std::min(max_chunk, (n + target - 1) / target));
  auto job = std::make_shared<Job>(body, n, chunk, tl_job);
  BlockingScope unlocked;
  p.submit(job);
  // An interrupt cancels the loop; every chunk must still end before the
  // caller leaves, as they use its stack.
  auto ask = [&] {
    if (!job->cancelled.load(std::memory_order_relaxed) && interrupt_pending()) job->cancelled = true;
  };
  while (job->run_one()) ask();
  // (the workers' last chunks mostly end within a spin)
  if (!spin_until([&] { return job->finished(); })) {
    std::unique_lock<std::mutex> lk(job->m);
    while (!job->cv.wait_for(lk, std::chrono::milliseconds(50), [&] { return job->finished(); })) {
      lk.unlock();
      ask();
      lk.lock();
    }
  }
  p.retire(job);
  // A loop started by a chunk of a cancelled loop skips its chunks too, and
  // may end before asking: it must not return as if its work were done.
  if (job->stopped()) throw Interrupted();
  if (job->error) std::rethrow_exception(job->error);
}

void parallel_tasks_until_failure(size_t n, FunctionRef<void(size_t)> body) {
  if (n < 2) {
    for (size_t i = 0; i < n; ++i) body(i);
    return;
  }
  // Tasks after a failed one are skipped; those before it still run, so the
  // failure raised is that of the first failing task, whatever the timing.
  std::vector<std::exception_ptr> errors(n);
  std::atomic<size_t> first_failed{n};
  parallel_tasks(n, [&](size_t i) {
    if (i > first_failed.load(std::memory_order_relaxed)) return;
    try {
      body(i);
    } catch (const Interrupted&) {
      first_failed = 0;
      throw;
    } catch (...) {
      errors[i] = std::current_exception();
      size_t f = first_failed.load(std::memory_order_relaxed);
      while (i < f && !first_failed.compare_exchange_weak(f, i, std::memory_order_relaxed)) {
      }
    }
  });
  for (const std::exception_ptr& e : errors)
    if (e) std::rethrow_exception(e);
}

}  // namespace vornix::pool
