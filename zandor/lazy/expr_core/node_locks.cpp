#include "node_locks.hpp"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <utility>
#include <optional>
#include <vector>

#include "expr.hpp"
#include "zandor/base/error.hpp"
#include "zandor/base/pool.hpp"

namespace vornix {

namespace {

struct WaitRecord;

// What a thread keeps about its node locks, together so that taking a lock
// looks up the thread's storage once: how many it holds (the cycle
// collector's walk stays out while there are any, see py_refs.cpp), and its
// wait record once it has taken one.
struct ThreadLocks {
  size_t held = 0;
  WaitRecord* rec = nullptr;
};
// Its address is also the thread's name as a lock's owner: no two living
// threads share it, and it stays valid while the thread's other
// thread-locals are destroyed (its wait record may by then serve another).
thread_local ThreadLocks tl_locks;

// Where threads that wait for a node lock sleep: a condition per stripe of
// nodes, which a release signals when the node counts waiters.  A waiter
// counts itself on the node before it looks at the lock, and a release frees
// the lock before it looks at the count (both in one total order), so either
// the waiter sees the lock free or the release sees the waiter; the look and
// the signal are both made under the stripe's mutex, so the signal is never
// lost.
struct WaitGate {
  std::mutex m;
  std::condition_variable cv;
};
WaitGate& wait_gate(const Node& n) {
  static WaitGate* g = new WaitGate[64];  // never destroyed: threads may release locks during exit
  return g[(reinterpret_cast<uintptr_t>(&n) >> 6) % 64];
}

// What a thread tells others about its waiting for a node lock.  Records are
// never freed (a thread gives its record back for reuse when it ends), so a
// record read by another thread is always valid memory.
struct WaitRecord {
  // Odd while the thread waits; every wait has its own pair of numbers.
  std::atomic<uint64_t> wait_id{0};
  // The holder of the awaited node, as the waiting thread last saw it, and
  // when it looked (steady clock, ns); seq is odd while the two are written.
  std::atomic<uint64_t> seq{0};
  std::atomic<const WaitRecord*> waiting_for{nullptr};
  std::atomic<int64_t> seen_at{0};
};

// Records given back by ended threads; never destroyed, as threads may end
// during the process's exit.
struct FreeRecords {
  std::mutex m;
  std::vector<WaitRecord*> list;
};
FreeRecords& free_records() {
  static FreeRecords* f = new FreeRecords();
  return *f;
}

struct RecordOwner {
  WaitRecord* rec;
  RecordOwner() {
    FreeRecords& f = free_records();
    std::lock_guard<std::mutex> lk(f.m);
    if (f.list.empty()) {
      rec = new WaitRecord();
    } else {
      rec = f.list.back();
      f.list.pop_back();
    }
  }
  ~RecordOwner() {
    FreeRecords& f = free_records();
    std::lock_guard<std::mutex> lk(f.m);
    f.list.push_back(rec);
  }
};

WaitRecord* this_thread_record() {
  thread_local RecordOwner owner;
  return owner.rec;
}

int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// One link of a circle: a waiting thread, the wait it was in, and whom it waited for.
struct Link {
  const WaitRecord* rec;
  uint64_t wait_id;
  const WaitRecord* waiting_for;
  int64_t seen_at;
};

// The circle of waiting threads that starts at this thread (which waits for
// `first`), or nothing when the chain of waits ends.
std::optional<std::vector<Link>> wait_circle(const WaitRecord* me, const WaitRecord* first) {
  std::vector<Link> links;
  const WaitRecord* cur = first;
  for (size_t steps = 0; steps < 4096; ++steps) {
    if (!cur) return std::nullopt;
    if (cur == me) return links;
    Link l{cur, cur->wait_id.load(std::memory_order_acquire), nullptr, 0};
    if (l.wait_id % 2 == 0) return std::nullopt;  // not waiting
    const uint64_t s1 = cur->seq.load(std::memory_order_acquire);
    l.waiting_for = cur->waiting_for.load(std::memory_order_acquire);
    l.seen_at = cur->seen_at.load(std::memory_order_acquire);
    if (s1 % 2 == 1 || cur->seq.load(std::memory_order_acquire) != s1) return std::nullopt;  // being written
    links.push_back(l);
    cur = l.waiting_for;
  }
  return std::nullopt;
}

}  // namespace

bool NodeLock::take(Node& n) {
  ThreadLocks& t = *pinned(tl_locks);
  const void* expected = nullptr;
  if (!n.owner.compare_exchange_strong(expected, &t, std::memory_order_acquire, std::memory_order_relaxed) &&
      expected != &t)
    return false;
  if (n.depth++ == 0) {
    if (!t.rec) t.rec = this_thread_record();
    n.holder.store(t.rec, std::memory_order_release);
  }
  ++t.held;
  node_ = &n;
  return true;
}

NodeLock::NodeLock(Node& n) : node_(nullptr) {
  if (!take(n)) wait(n);
}

// A circle of waits is taken for a deadlock only when a second look, after
// every thread in it has looked at its holder again, finds each thread still
// in the same wait and waiting for the same thread: a thread in one wait
// holds the same locks throughout, so the circle is then real and permanent.
void NodeLock::wait(Node& n) {
  using namespace std::chrono_literals;
  WaitRecord* me = this_thread_record();
  me->wait_id.fetch_add(1, std::memory_order_acq_rel);  // odd: waiting
  struct EndWait {
    WaitRecord* me;
    ~EndWait() {
      me->waiting_for.store(nullptr, std::memory_order_release);
      me->wait_id.fetch_add(1, std::memory_order_acq_rel);
    }
  } end_wait{me};
  WaitGate& gate = wait_gate(n);
  n.waiters.fetch_add(1, std::memory_order_seq_cst);
  struct Leave {
    Node& n;
    ~Leave() { n.waiters.fetch_sub(1, std::memory_order_seq_cst); }
  } leave{n};
  // Waits up to 5 ms for the lock (a release wakes every waiter).  The
  // interpreter lock is let go while the thread sleeps, and the node is taken
  // only once it is back: a node taken while another thread's collection
  // walks the expressions (py_refs.cpp) would be free in one pass of the
  // collection and held in the next, which would then count what the node
  // alone holds as unreachable and clear it.
  auto take_within = [&] {
    const auto until = std::chrono::steady_clock::now() + 5ms;
    while (true) {
      if (take(n)) return true;
      pool::BlockingScope unlocked;
      std::unique_lock<std::mutex> lk(gate.m);
      if (n.owner.load(std::memory_order_seq_cst) == nullptr) continue;  // (taken after the lock is back)
      if (gate.cv.wait_until(lk, until) == std::cv_status::timeout) break;
    }
    return take(n);
  };
  std::optional<std::vector<Link>> suspect;
  int64_t suspect_at = 0;
  while (true) {
    if (take_within()) return;
    // Ctrl-C reaches a thread waiting for another's long evaluation too.
    pool::check_interrupt();
    // The time is taken before the look, so the look is no older than the time.
    const int64_t seen_at = now_ns();
    const auto* holder = static_cast<const WaitRecord*>(n.holder.load(std::memory_order_acquire));
    me->seq.fetch_add(1, std::memory_order_acq_rel);
    me->waiting_for.store(holder, std::memory_order_release);
    me->seen_at.store(seen_at, std::memory_order_release);
    me->seq.fetch_add(1, std::memory_order_acq_rel);
    std::optional<std::vector<Link>> circle = wait_circle(me, holder);
    if (!circle) {
      suspect.reset();
      continue;
    }
    if (!suspect) {
      suspect = std::move(circle);
      suspect_at = now_ns();
      continue;
    }
    bool same = suspect->size() == circle->size();
    bool fresh = true;
    for (size_t i = 0; same && i < circle->size(); ++i) {
      const Link &a = (*suspect)[i], &b = (*circle)[i];
      same = a.rec == b.rec && a.wait_id == b.wait_id && a.waiting_for == b.waiting_for;
      fresh &= b.seen_at > suspect_at;
    }
    if (!same) {
      suspect = std::move(circle);
      suspect_at = now_ns();
      continue;
    }
    if (fresh) throw StrError("Expressions wait on each other in a circle: columns read each other through the context");
  }
}

void NodeLock::release() noexcept {
  Node* n = std::exchange(node_, nullptr);
  if (!n) return;
  // The owner a held node names is this thread's storage: no lookup of it.
  --static_cast<ThreadLocks*>(const_cast<void*>(n->owner.load(std::memory_order_relaxed)))->held;
  if (--n->depth != 0) return;
  n->holder.store(nullptr, std::memory_order_release);
  n->owner.store(nullptr, std::memory_order_seq_cst);
  if (n->waiters.load(std::memory_order_seq_cst) == 0) return;
  WaitGate& gate = wait_gate(*n);
  { std::lock_guard<std::mutex> lk(gate.m); }
  gate.cv.notify_all();
}

NodeLock& NodeLock::operator=(NodeLock&& o) noexcept {
  if (this != &o) {
    release();
    node_ = std::exchange(o.node_, nullptr);
  }
  return *this;
}

NodeLock::~NodeLock() { release(); }

bool NodeLock::held_by_this_thread() { return tl_locks.held > 0; }

}  // namespace vornix
