// The process-wide worker pool.
//
// Created on first use with VORNIX_NUM_THREADS threads (default: the number
// of cores).  parallel_for splits an index range into chunks that the workers
// and the calling thread share; the caller returns when every chunk has ended
// and then rethrows the exception of the first chunk (in index order) that
// raised one, so the failure raised does not depend on the number of threads
// or their timing (chunks after a failed one are skipped).  Calls nest: a chunk
// may itself call parallel_for.  After fork() the child builds a new pool.
// An interrupt (check_interrupt) cancels a loop: chunks not started are
// skipped, chunks running finish or stop at their next check, and the caller
// throws Interrupted once all have ended.
#pragma once

#include <cstddef>
#include <type_traits>
#include <utility>

#include "pinned.hpp"

namespace vornix {

// A non-owning reference to a callable.
template <class Sig>
class FunctionRef;
template <class R, class... Args>
class FunctionRef<R(Args...)> {
 public:
  template <class F>
    requires(!std::is_same_v<std::remove_cvref_t<F>, FunctionRef>)
  FunctionRef(F&& f)
      : obj_(const_cast<void*>(static_cast<const void*>(&f))),
        call_([](void* o, Args... args) -> R {
          return (*static_cast<std::remove_reference_t<F>*>(o))(std::forward<Args>(args)...);
        }) {}
  R operator()(Args... args) const { return call_(obj_, std::forward<Args>(args)...); }

 private:
  void* obj_;
  R (*call_)(void*, Args...);
};

namespace pool {

// Number of threads that work on a parallel loop (workers plus the caller).
size_t num_threads();

// Whether a walk of n elements over `bytes` of memory (operands and result)
// that its caller did not ask to share (an operation without `par`), or a
// light pass that it did (a reduction, a shift), pays for waking the workers:
// one core reads and writes far less than the memory gives, but below about
// 1 MiB and 2^17 elements handing the work over costs more than the workers
// win (x * y of 1e5 values took the same time either way over 15 threads).
// An element that costs `cost` elements of a light pass (a function computed
// by series) counts that many times, and so does its memory.
inline bool worth_sharing(size_t n, size_t bytes, size_t cost = 1) {
  constexpr size_t kElements = size_t(1) << 17, kBytes = size_t(1) << 20;
  return n >= (kElements + cost - 1) / cost && bytes >= (kBytes + cost - 1) / cost;
}

// Runs body(begin, end) over chunks of [0, n).  Chunks hold at least
// min_chunk indices (and at most max_chunk).  The exception of the first
// failed chunk is rethrown after all end.
void parallel_for(size_t n, FunctionRef<void(size_t, size_t)> body, size_t min_chunk = 1,
                  size_t max_chunk = static_cast<size_t>(-1));

// Runs body(i) for i in [0, n), one task each (for coarse tasks such as
// evaluating whole expressions): a thread takes one task at a time, so the
// last round does not leave threads idle behind one holding several.
inline void parallel_tasks(size_t n, FunctionRef<void(size_t)> body) {
  parallel_for(n, [&](size_t b, size_t e) {
    for (size_t i = b; i < e; ++i) body(i);
  }, 1, 1);
}

// Runs body(i) for i in [0, n) as parallel_tasks does, for tasks that fail on
// their own: a failure stops the later tasks not started yet (the earlier ones
// still run, so the failure raised never depends on timing), tasks that ended
// keep what they did, and once all have ended the failure of the first failed
// task in task order is raised (an interrupt at once).
void parallel_tasks_until_failure(size_t n, FunctionRef<void(size_t)> body);

// Hooks run by a calling thread around a parallel loop: the Python binding
// releases the interpreter lock there so workers can take it.
struct WaitHooks {
  void* (*release)() = nullptr;
  void (*reacquire)(void*) = nullptr;
};
void set_wait_hooks(WaitHooks hooks);

// Reports whether the user asked to stop (Ctrl-C): the binding runs the
// interpreter's signal handlers there.  It answers false on a thread that
// cannot take signals (one that does not hold the interpreter lock).
void set_interrupt_hook(bool (*pending)());

// Throws Interrupted when this thread should stop: the interrupt hook reports
// a pending interrupt, or the parallel loop this thread works for was
// cancelled.  A thread that let go of the interpreter lock (BlockingScope)
// takes it back briefly to ask, at most every few milliseconds.  Long work
// calls this between steps; a thread waiting on the pool asks on its own.
void check_interrupt();

// While alive, the calling thread does not hold the interpreter lock (when it
// held it on entry): used around anything that may block on another thread.
class BlockingScope {
 public:
  BlockingScope();
  ~BlockingScope();
  BlockingScope(const BlockingScope&) = delete;
  BlockingScope& operator=(const BlockingScope&) = delete;

 private:
  void* state_ = nullptr;
  bool owner_ = false;  // this scope let go of the lock (and not an enclosing one)
};

}  // namespace pool
}  // namespace vornix
