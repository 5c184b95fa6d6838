// Expression nodes and their evaluation.
//
// A node holds a base Data, the pending operations, an optional name and the
// output of its last evaluation under a context (kept apart from the base so
// the node can be evaluated again under another context).  Handles (Expr) are
// shared; building never changes a node another handle can see: an operation
// is appended to a fresh child node instead.
#pragma once

#include <atomic>
#include <iterator>
#include <vector>

#include "data.hpp"
#include "zandor/base/small_blocks.hpp"
#include "node_locks.hpp"

namespace vornix {

using ExprOp = std::shared_ptr<const Expr::Op>;

// The pending operations of a node, never null.  Most nodes hold one (an
// operation goes to a fresh child node), some two (`~e`, `e & m`: the cast to
// Bool, then the operation): those live in the list itself, so appending them
// asks the allocator for nothing beyond the operations.
class OpList {
 public:
  size_t size() const { return many_.empty() ? (few_[0] ? 1 : 0) + (few_[1] ? 1 : 0) : many_.size(); }
  bool empty() const { return !few_[0] && many_.empty(); }
  const ExprOp* begin() const { return many_.empty() ? few_ : many_.data(); }
  const ExprOp* end() const { return begin() + size(); }
  std::reverse_iterator<const ExprOp*> rbegin() const { return std::reverse_iterator<const ExprOp*>(end()); }
  std::reverse_iterator<const ExprOp*> rend() const { return std::reverse_iterator<const ExprOp*>(begin()); }
  const ExprOp& operator[](size_t i) const { return begin()[i]; }

  void push_back(ExprOp op) {
    if (many_.empty()) {
      // (the second slot is filled only after the first)
      for (ExprOp& slot : few_)
        if (!slot) {
          slot = std::move(op);
          return;
        }
      many_.reserve(4);
      for (ExprOp& slot : few_) many_.push_back(std::move(slot));
      for (ExprOp& slot : few_) slot.reset();
    }
    many_.push_back(std::move(op));
  }
  void append(const OpList& o) {
    for (const ExprOp& op : o) push_back(op);
  }
  // (inline: a call on a few values clears one operation, after running it)
  [[gnu::always_inline]] void clear() {
    if (few_[1]) few_[1].reset();
    few_[0].reset();
    if (!many_.empty()) many_.clear();
  }

 private:
  ExprOp few_[2];             // the only one or two operations, the rest null
  std::vector<ExprOp> many_;  // all of them when there are three or more
};

struct ExprInner {
  // A constructor of its own: initialising the members as an aggregate had the
  // compiler clear the whole node (400-odd bytes) before building it.
  explicit ExprInner(Data&& b) noexcept : base(std::move(b)) {}
  // (the array moved once, straight into the base)
  explicit ExprInner(ArrOk&& a) noexcept : base(std::move(a)) {}
  // (a node over another: the handle copied straight into the base)
  explicit ExprInner(const Expr& below) noexcept : base(below) {}

  Data base;
  std::optional<Data> ctx_output;
  // The evaluation pass that wrote ctx_output: a node shared by evaluations
  // under other contexts on other threads may have been written again since.
  const void* ctx_output_pass = nullptr;
  OpList ops;
  std::optional<std::string> name;
  // This node's operations are running on the thread that holds it (see the evaluator).
  bool running = false;
  // One of its operations reads its operands before its input (cov, corr):
  // the evaluator evaluates them before the base.
  bool operands_first = false;

  // Runs the pending operations (see Expr::eval).  The caller holds the node.
  void eval(const Context& ctx, bool freeze);
  // What an evaluated node reads as: the context output when it was evaluated
  // under a context and kept its operations, the base otherwise.
  const Data& chosen(const Context& ctx, const char* pending_message) const;
  size_t step_count() const;
  std::string debug_text() const;
  // The operations of this node and the nodes below it, root first, then tail.
  std::vector<ExprOp> collect_ops(std::vector<ExprOp> tail) const;
};

// A node is released through release_node (see Expr::leaf), which frees
// nodes one after another instead of one inside the other: a chain of a
// million nodes, or one hidden in captured operands, is freed without deep
// recursion.
struct Node {
  explicit Node(Data&& base) : inner(std::move(base)) {}
  explicit Node(ArrOk&& base) : inner(std::move(base)) {}
  explicit Node(const Expr& below) : inner(below) {}

  std::atomic<long> refs{1};  // the handles (Expr) to this node
  ExprInner inner;
  Node* next_release = nullptr;  // link in the thread's list of nodes waiting to be freed
  // The lock (node_locks.cpp): the thread holding it (an address of its own
  // while it lives; null when free), its wait record, and how many
  // NodeLocks it holds on this node; only the holder changes them.
  std::atomic<const void*> owner{nullptr};
  std::atomic<const void*> holder{nullptr};
  uint32_t depth = 0;
  std::atomic<uint32_t> waiters{0};  // threads waiting for the lock
  // A leaf made from a bare Python int or float (Expr::python_number); an
  // operation appended to the node itself clears it.
  bool python_number = false;
  bool below_int64 = false;  // (Expr::python_number)
  // The node holds an array and has nothing to run (a leaf made so, Python
  // numbers' included, or a node evaluated in place): nothing changes it
  // once it is shared (only an operation appended to its only handle does,
  // and that clears it), so readers take its array without its lock.  Set
  // with a release once the array is in place; read with an acquire.
  std::atomic<bool> settled{false};
  // The array of a settled node, read without its lock; null for any other node.
  const ArrOk* settled_array() const {
    return settled.load(std::memory_order_acquire) ? std::get_if<ArrOk>(&inner.base.v) : nullptr;
  }
  // Whether the node has a name: making a child of an unnamed node (most
  // are) then reads no name under the lock.  Written with the name.
  std::atomic<bool> named{false};

  // Calls on a few values make and free several nodes each: they come from
  // the thread's cache of small blocks.
  static void* operator new(size_t bytes) { return small_blocks::take(bytes); }
  static void operator delete(void* p, size_t bytes) noexcept { small_blocks::give(p, bytes); }
};
// (a node past the cache's largest block would go through the heap at every call)
static_assert(sizeof(Node) <= small_blocks::kMaxBytes, "an expression node fits a small block");
void release_node(Node* n) noexcept;

}  // namespace vornix
