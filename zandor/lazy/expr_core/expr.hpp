// Expression nodes and their evaluation.
//
// A node holds a base Data, the pending operations, an optional name and the
// output of its last evaluation under a context (kept apart from the base so
// the node can be evaluated again under another context).  Handles (Expr) are
// shared; building never changes a node another handle can see: an operation
// is appended to a fresh child node instead.
#pragma once

#include <atomic>

#include "data.hpp"
#include "node_locks.hpp"

namespace vornix {

using ExprOp = std::shared_ptr<const Expr::Op>;

struct ExprInner {
  Data base;
  std::optional<Data> ctx_output;
  std::vector<ExprOp> ops;
  std::optional<std::string> name;
  // This node's operations are running on the thread that holds it (see the evaluator).
  bool running = false;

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
};
void release_node(Node* n) noexcept;

}  // namespace vornix
