// The lock of an expression node, with the detection of threads that wait
// on each other in a circle.
#pragma once

#include <mutex>

namespace vornix {

struct Node;

// Holds a node's lock; a thread that has to wait for it lets go of the
// interpreter lock meanwhile, so the holder can finish work that needs it.
//
// Locks are taken downward, so threads evaluating ordinary graphs never wait
// on each other in a circle.  Expressions that read each other through an
// evaluation context do (two columns, each reading the other, evaluated on
// two threads): a waiting thread that finds itself in a circle of waiting
// threads that stays the same stops with a StrError instead of waiting for
// ever; its evaluation fails and releases its locks, so the others go on.
class NodeLock {
 public:
  explicit NodeLock(Node& n);
  // Takes the lock only when it is free or this thread holds it already;
  // owns() says whether it did.
  NodeLock(Node& n, std::try_to_lock_t) : node_(nullptr) { take(n); }
  NodeLock(NodeLock&& o) noexcept : node_(o.node_) { o.node_ = nullptr; }
  NodeLock& operator=(NodeLock&& o) noexcept;
  ~NodeLock();

  bool owns() const { return node_ != nullptr; }
  // Whether this thread holds any node lock (it is inside work on nodes).
  static bool held_by_this_thread();

 private:
  bool take(Node& n);
  void wait(Node& n);
  void release() noexcept;

  Node* node_;  // the node held, or nothing
};

}  // namespace vornix
