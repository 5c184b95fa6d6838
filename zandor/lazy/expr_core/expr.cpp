#include "expr.hpp"

#include <algorithm>
#include <bit>
#include <chrono>
#include <unordered_set>
#include <utility>

#include "zandor/base/interrupt_pace.hpp"
#include "zandor/base/pool.hpp"
#include "zandor/datatype/element_text.hpp"
#include "zandor/lazy/datadict/dict.hpp"
#include "zandor/lazy/ols_result.hpp"

namespace vornix {

Data Expr::Op::run(Data&& d, const Context& ctx) const {
  if (!name_) return fn_(std::move(d), operands_, ctx);
  // The innermost named operation names a failure (an operation may
  // evaluate other expressions inside it); Python errors and interrupts pass
  // unchanged.
  try {
    return fn_(std::move(d), operands_, ctx);
  } catch (const StrError& e) {
    if (e.located()) throw;
    throw e.at(name_);
  } catch (const Panic& e) {
    if (e.located()) throw;
    throw e.at(name_);
  }
}

namespace {
// What a bare selector reads under ctx when it finds one column (a list or a
// pattern finding one counts): the column's data, or the column itself while
// it has operations; nothing when it finds several.
std::optional<Data> selected_column_data(const Context& ctx, const ColumnSelector& sel) {
  DataDict::Selected s = ctx->get(sel);
  const Expr* one = std::get_if<Expr>(&s);
  if (auto* list = std::get_if<std::vector<Expr>>(&s); list && list->size() == 1) one = &list->front();
  if (!one) return std::nullopt;
  NodeLock lk(one->node());
  const ExprInner& col = one->node().inner;
  return col.ops.empty() ? col.base : Data(*one);
}

constexpr const char* kCannotView = "Can not view array before evaluate the expression";
constexpr const char* kNotArray = "The output of the expression is not an array";
constexpr const char* kNotOls = "The output of the expression is not an OlsResult";
[[noreturn]] void unwrap_none() { panic("called `Option::unwrap()` on a `None` value"); }
}  // namespace

// Freeing a node frees what it holds, which may hold further nodes (the base
// of a chain, operands captured by its operations).  A node whose last handle
// goes while this thread is already freeing one waits in a list instead, so
// the depth of the C++ stack stays the same whatever the shape of the graph.
// The list is threaded through the nodes: queuing never allocates.
void release_node(Node* n) noexcept {
  // The queue lives in the thread's small-block lists, which take the
  // freed node too: one look-up of the thread's block a node.
  small_blocks::detail::Lists& l = small_blocks::thread_lists();
  if (l.draining) {
    n->next_release = static_cast<Node*>(l.queue);
    l.queue = n;
    return;
  }
  l.draining = true;
  auto free_node = [&l](Node* m) {
    // The node below in a chain, mostly held by this one alone, joins the
    // queue here rather than through a call of its own that would look the
    // lists up again.
    // (the count given up as Expr::drop gives it up)
    if (Expr* below = std::get_if<Expr>(&m->inner.base.v); below && below->n_) {
      Node* b = std::exchange(below->n_, nullptr);
      if (b->refs.load(std::memory_order_acquire) == 1 || b->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) {
        b->next_release = static_cast<Node*>(l.queue);
        l.queue = b;
      }
    }
    m->~Node();
    small_blocks::give(l, m, sizeof(Node));
  };
  free_node(n);
  while (Node* next = static_cast<Node*>(l.queue)) {
    l.queue = next->next_release;
    free_node(next);
  }
  l.draining = false;
}

// ---------------------------------------------------------------- building

void Expr::acquire(Node* n) noexcept { n->refs.fetch_add(1, std::memory_order_relaxed); }
void Expr::drop(Node* n) noexcept {
  // The only handle: nobody else can count one more, so the node goes without
  // a locked subtraction (the acquire sees every other holder's release).
  if (n->refs.load(std::memory_order_acquire) == 1 || n->refs.fetch_sub(1, std::memory_order_acq_rel) == 1)
    release_node(n);
}
long Expr::count(const Node* n) noexcept { return n->refs.load(std::memory_order_acquire); }

Expr Expr::leaf(ArrOk&& base) {
  Expr e(new Node(std::move(base)));
  e.n_->settled.store(true, std::memory_order_relaxed);  // (published with the handle)
  return e;
}

Expr Expr::leaf(Data&& base, std::optional<std::string> name) {
  Expr e(new Node(std::move(base)));
  // (both published with the handle)
  e.n_->settled.store(std::holds_alternative<ArrOk>(e.n_->inner.base.v), std::memory_order_relaxed);
  e.n_->named.store(name.has_value(), std::memory_order_relaxed);
  e.n_->inner.name = std::move(name);
  return e;
}

Expr Expr::new_child() const { return child_named(name()); }

Expr Expr::child_named(std::optional<std::string> name) const {
  Expr e(new Node(*this));
  // (published with the handle; a node over another is never settled; a
  // new node is unnamed)
  if (name) {
    e.n_->named.store(true, std::memory_order_relaxed);
    e.n_->inner.name = std::move(name);
  }
  return e;
}

Expr Expr::python_number(Data&& number, bool below_int64) {
  Expr e = leaf(std::move(number));
  e.n_->python_number = true;
  e.n_->below_int64 = below_int64;
  return e;
}

bool Expr::is_python_number() const { return n_ && n_->python_number; }
bool Expr::is_int_below_int64() const { return is_python_number() && n_->below_int64; }

ExprInner& Expr::make_unique() {
  if (!is_unique()) {
    Expr child = new_child();
    *this = std::move(child);
    if (!is_unique()) panic("internal error: entered unreachable code: Arc::get_mut failed");
  }
  n_->python_number = false;
  n_->below_int64 = false;
  n_->settled.store(false, std::memory_order_relaxed);  // (the only handle)
  return n_->inner;
}

Expr& Expr::append(Op&& op) {
  ExprInner& in = make_unique();
  in.operands_first |= op.reads_operands_first();
  in.ops.push_back(std::allocate_shared<const Op>(small_blocks::Allocator<Op>(), std::move(op)));
  return *this;
}

Expr& Expr::append(const std::shared_ptr<const Op>& op) {
  ExprInner& in = make_unique();
  in.operands_first |= op->reads_operands_first();
  in.ops.push_back(op);
  return *this;
}

// (a new child is the only handle of its node, which holds no Python
// number and is not settled: the operation goes straight into it)
Expr Expr::then(Op&& op) const {
  Expr child = new_child();
  ExprInner& in = child.n_->inner;
  in.operands_first |= op.reads_operands_first();
  in.ops.push_back(std::allocate_shared<const Op>(small_blocks::Allocator<Op>(), std::move(op)));
  return child;
}

Expr Expr::then(const std::shared_ptr<const Op>& op) const {
  Expr child = new_child();
  ExprInner& in = child.n_->inner;
  in.operands_first |= op->reads_operands_first();
  in.ops.push_back(op);
  return child;
}

std::optional<std::string> Expr::name() const {
  if (!n_->named.load(std::memory_order_acquire)) return std::nullopt;
  NodeLock lk(*n_);
  return n_->inner.name;
}

void Expr::set_name(std::optional<std::string> name) const {
  NodeLock lk(*n_);
  n_->named.store(name.has_value(), std::memory_order_release);
  n_->inner.name = std::move(name);
}

// ---------------------------------------------------------------- walking down

namespace {

// The nodes reached from `top` through base links, top first, each locked
// while this lives (so none of them can change under the walk).  The walk
// goes below a node while go_on(node) holds.
class LockedChain {
 public:
  template <class P>
  LockedChain(const Data& top, P go_on) : bottom_(&top) {
    while (const Expr* e = bottom_->as_expr()) {
      locks_.emplace_back(e->node());
      const ExprInner& in = e->node().inner;
      nodes_.push_back(&in);
      if (!go_on(in)) break;
      bottom_ = &in.base;
    }
  }
  explicit LockedChain(const Data& top) : LockedChain(top, [](const ExprInner&) { return true; }) {}

  const std::vector<const ExprInner*>& nodes() const { return nodes_; }
  // Where the walk ended: data that is no node, or the data holding the last
  // node when go_on stopped the walk there.
  const Data& bottom() const { return *bottom_; }

 private:
  std::vector<NodeLock> locks_;
  std::vector<const ExprInner*> nodes_;
  const Data* bottom_;
};

}  // namespace

// ---------------------------------------------------------------- evaluation
//
// Evaluation walks the graph with an explicit stack instead of recursing, so a
// chain of any length fits.  A node first has its base evaluated (in place;
// after the operands of operations that read them first),
// then, operation by operation, the operands that operation reads, and then
// runs the operation; each node is locked while it is on the stack.  Nodes
// are locked downward only, as when the stack was the C++ one.
//
// Under a context without freezing, a node is flattened (its chain of
// operations gathered onto it) and its output kept apart in ctx_output; an
// operand evaluated that way is noted for the rest of the pass, so that the
// operation reading it finds the output instead of computing it again (and
// again below it).

namespace {

// The refusal of a node met again while its own operations run.
constexpr const char* kReadsItselfInACircle = "An expression reads itself in a circle through the context";

// The nodes evaluated under the context of the running pass: those it
// holds, looked up among them in place while they are few (an operand or two
// of a window's expression), through a hash set of them past that.
class Pass {
 public:
  explicit Pass(const DataDict* c) : ctx(c) {}
  const DataDict* ctx;
  bool done(const Node* n) const {
    if (index_.empty())
      return std::any_of(held_.begin(), held_.end(), [&](const Expr& e) { return &e.node() == n; });
    return index_.count(n) != 0;
  }
  void note(const Expr& e) {
    held_.push_back(e);
    if (held_.size() <= kFew) return;
    if (index_.empty())
      for (const Expr& h : held_) index_.insert(&h.node());
    else
      index_.insert(&e.node());
  }

 private:
  static constexpr size_t kFew = 8;
  std::vector<Expr> held_;  // keeps the noted nodes alive, so their addresses stay theirs
  std::unordered_set<const Node*> index_;
};
struct Scratch;

// What evaluation keeps per thread, plain data read with one look-up of the
// thread's storage per evaluation: the running pass, and the stacks of the
// last evaluation this thread finished (with their memory, so a call on a few
// values allocates none), free for the next unless one is running.
struct EvalThread {
  Pass* pass = nullptr;
  Scratch* spare = nullptr;
  bool made = false;    // the spare stacks were made (null then means in use)
  bool closed = false;  // the thread is ending: keep nothing more
};
constinit thread_local EvalThread tl_eval;

// Opens a pass for the context unless one is open for it already: the
// outermost evaluation on this thread owns the pass, and evaluations started
// by its operations join it.
class PassScope {
 public:
  PassScope(const Context& ctx, EvalThread& t) : t_(t), outer_(t.pass) {
    if (ctx && (!t.pass || t.pass->ctx != ctx.get())) {
      own_.emplace(ctx.get());
      t.pass = &*own_;
    }
  }
  ~PassScope() { t_.pass = outer_; }
  PassScope(const PassScope&) = delete;
  PassScope& operator=(const PassScope&) = delete;

 private:
  EvalThread& t_;
  Pass* outer_;
  std::optional<Pass> own_;
};

// A node whose operations this thread is running (marked `running`, over
// every evaluation on its stack) reached again is a circle (an expression that
// reads itself through the context), which would otherwise recurse for ever.
// Only the thread holding a node's lock marks it or reads the mark: a node is
// locked while its frame is on a stack.

class Evaluator {
 public:
  // Takes the thread's spare stacks; an evaluation started inside a running
  // one finds none and makes its own.
  explicit Evaluator(const Context& ctx);
  Evaluator(const Evaluator&) = delete;
  Evaluator& operator=(const Evaluator&) = delete;
  ~Evaluator();

  // Evaluates `top`, which the caller holds; `handle` is its handle when known.
  void run(ExprInner& top, Expr handle, bool freeze) {
    PassScope pass(ctx_, *t_);
    stack_.push_back(Frame{std::move(handle), std::nullopt, &top, freeze});
    while (!stack_.empty()) {
      std::optional<Push> next = step(stack_.back());
      if (next)
        push(std::move(next->expr), next->freeze);
      else
        stack_.pop_back();
    }
  }

 private:
  friend struct Scratch;
  enum class Stage { Start, Operands, Input, Ops, Finish };
  struct Frame {
    Expr expr;  // may be empty for the node the caller holds
    std::optional<NodeLock> lock;
    ExprInner* in;
    bool freeze;
    Stage stage = Stage::Start;
    bool kept_apart = false;
    bool marked = false;  // a bare selector this frame marked running (see Stage::Finish)
    size_t op = 0, operand = 0;  // the next operation, and its next operand to evaluate
    // Columns the node's data reads through the context, evaluated before it goes on.
    std::vector<Expr> columns;
    size_t column = 0;
    // Without a context, the operations of the lone nodes below joined to the
    // node's own (see join_lone_nodes_below): all of them in order, the data
    // the first one reads, and where each joined node's own ones begin (bit
    // i: operation i).  Empty, null and 0 when nothing was joined.
    OpList joined;
    Expr joined_top;  // the highest joined node: what start points into lives while it does
    const Data* start = nullptr;
    uint64_t node_starts = 0;  // (one bit a joined node, and one for the node's own operations)
  };
  struct Push {
    Expr expr;
    bool freeze;
  };

  void push(Expr e, bool freeze) {
    // A settled node (a Python number, an array) is data that nothing
    // changes once it is shared: no lock to find that out.
    if (e.node().settled_array()) return;
    NodeLock lk(e.node());
    ExprInner* in = &e.node().inner;
    // A node over plain data with nothing to run (an array, a number) is
    // evaluated as it stands: no frame for it.
    if (in->ops.empty() && !in->base.is_expr() && !std::holds_alternative<ColumnSelector>(in->base.v)) return;
    stack_.push_back(Frame{std::move(e), std::move(lk), in, freeze});
  }

  // Evaluated in this pass, and its output not written since by another
  // pass (an evaluation of the same node under another context on another
  // thread, between this pass's evaluation of it and its reader's read).
  bool noted(const Frame& f) const {
    return f.expr.valid() && f.in->ctx_output_pass == t_->pass && t_->pass->done(&f.expr.node());
  }
  void note(const Frame& f) {
    if (!f.expr.valid()) return;
    t_->pass->note(f.expr);
  }

  // Data that selects columns of the context is read by evaluating those
  // columns, in place under the context, as the reader would (see
  // evaluated_column).  They are put on this stack to be evaluated first, so
  // that columns reading each other, however deep, never nest evaluations on
  // the C++ stack; the reader then finds them evaluated.  A selector that
  // finds no column is left to the reader, which reports it.
  void queue_columns(Frame& f, const Data& d) const {
    const auto* sel = std::get_if<ColumnSelector>(&d.v);
    if (!sel || !ctx_) return;
    DataDict::Selected s;
    try {
      s = ctx_->get(*sel);
    } catch (const StrError&) {
      return;
    }
    if (auto* one = std::get_if<Expr>(&s))
      f.columns.push_back(std::move(*one));
    else
      f.columns = std::move(std::get<std::vector<Expr>>(s));
  }

  // A column that only names another one, evaluated in place, takes the data
  // of that column (evaluated by now), as a column with operations keeps its
  // result: read later without the context, a bare selector has nothing to
  // read.  A list or a pattern that finds one column is read as that column,
  // as an array read through the context reads it; one of several columns
  // stays as it is; one that finds no column raises its error here, where the
  // column is evaluated.
  void settle_selector(ExprInner& in) const {
    if (std::optional<Data> d = selected_column_data(ctx_, std::get<ColumnSelector>(in.base.v))) in.base = std::move(*d);
  }

  // The operations the frame runs, and the data the first of them reads.
  static const OpList& ops_of(const Frame& f) { return f.start ? f.joined : f.in->ops; }
  static const Data& start_of(const Frame& f) { return f.start ? *f.start : f.in->base; }

  // Without a context, the nodes below with operations that no handle but
  // the base of the one above reaches are read by nothing else: their
  // operations run in this frame, before the node's own, on data moved from
  // one to the next, so an owned buffer is reused all the way up instead of
  // being kept in each node below and copied from there.  Those nodes are
  // left as they are (the node's base still reaches them) until the node's
  // output replaces its base, so a failure leaves everything as it was.
  static constexpr size_t kMostJoined = 64;  // operations, one bit each in node_starts
  // Returns whether an operation of the frame reads its operands first.
  [[gnu::noinline]] static bool join_lone_nodes_below(Frame& f) {
    const ExprInner& in = *f.in;
    const ExprInner* below[kMostJoined];
    size_t nodes = 0, ops = in.ops.size();
    const Data* d = &in.base;
    while (const Expr* b = d->as_expr()) {
      // (no lock: nothing but this node, whose lock this frame holds, reaches it)
      if (!b->is_unique() || b->node().python_number) break;
      const ExprInner& node = b->node().inner;
      if (node.ops.empty() || ops + node.ops.size() > kMostJoined) break;
      below[nodes++] = &node;
      ops += node.ops.size();
      d = &node.base;
    }
    if (nodes == 0) return in.operands_first;
    bool operands_first = in.operands_first;
    for (size_t k = nodes; k-- > 0;) {
      if (k + 1 != nodes) f.node_starts |= uint64_t{1} << f.joined.size();
      f.joined.append(below[k]->ops);
      operands_first |= below[k]->operands_first;
    }
    f.node_starts |= uint64_t{1} << f.joined.size();
    f.joined.append(in.ops);
    f.joined_top = *in.base.as_expr();
    f.start = d;
    return operands_first;
  }

  // An interrupt between two operations keeps what ran, as an evaluation node
  // by node keeps the nodes below evaluated: in a frame that joined nodes, the
  // output so far (intact: no operation holds it) becomes the base of the
  // joined node that the next operation belongs to, without the operations
  // of that node that ran; at the start of a node, the output of the joined
  // node below it.  The frame's own node stays as it was.
  void check_interrupt(Frame& f) {
    if (!f.start) {
      pool::check_interrupt();
      return;
    }
    try {
      pool::check_interrupt();
    } catch (...) {
      keep_joined_progress(f);
      throw;
    }
  }
  void keep_joined_progress(Frame& f) {
    // the joined nodes, lowest first, with where their operations start
    // (node_starts: a bit for each joined node above the lowest, one for the frame's own)
    const size_t joined = static_cast<size_t>(std::popcount(f.node_starts));
    ExprInner* nodes[kMostJoined];
    const Data* d = &f.in->base;
    for (size_t k = joined; k-- > 0;) {
      ExprInner& node = d->as_expr()->node().inner;
      nodes[k] = &node;
      d = &node.base;
    }
    size_t start = 0, k = 0;
    while (k < joined && start + nodes[k]->ops.size() <= f.op) start += nodes[k++]->ops.size();
    Data& out = values_.back();
    if (start == f.op) {
      // at the start of node k (the frame's own when k == joined): the node below ran whole
      if (k == 0) return;
      ExprInner& below = *nodes[k - 1];
      below.ops.clear();
      below.operands_first = false;
      below.base = std::move(out);
      return;
    }
    if (k == joined) return;  // within the frame's own operations
    ExprInner& node = *nodes[k];
    OpList rest;
    bool first = false;
    for (size_t i = f.op - start; i < node.ops.size(); ++i) {
      rest.push_back(node.ops[i]);
      first |= node.ops[i]->reads_operands_first();
    }
    node.ops = std::move(rest);
    node.operands_first = first;
    node.base = std::move(out);
  }

  // Runs operation f.op on the running data.  The first operation of a
  // joined node takes an array from the node below as it is (owned, so its
  // buffer can be reused); anything else it reads through a handle shared
  // with the node, as it reads a node evaluated in place, which names what
  // it holds when that is not what the operation takes.
  void run_op(const Frame& f, const Expr::Op& op) {
    Data& cur = values_.back();
    if (f.node_starts == 0 || !(f.node_starts >> f.op & 1) || std::holds_alternative<ArrOk>(cur.v)) {
      cur = op.run(std::move(cur), ctx_);
      return;
    }
    const Expr through = Expr::leaf(std::move(cur));
    cur = op.run(Data(through), ctx_);
  }

  // Advances the frame; returns a node to evaluate first, or nothing when the frame is done.
  std::optional<Push> step(Frame& f) {
    if (f.column < f.columns.size()) return Push{f.columns[f.column++], true};
    ExprInner& in = *f.in;
    switch (f.stage) {
      case Stage::Start:
        f.kept_apart = ctx_ && !f.freeze;
        if (in.ops.empty()) {
          // Nothing of its own to run: what it reads is its base.
          f.stage = Stage::Finish;
          if (const Expr* b = in.base.as_expr()) return Push{*b, f.freeze};
          // A bare selector reached again while its columns are evaluated
          // (`d["b"] = context("b")`) would push itself for ever: marked
          // running like a node with operations, it is found as a circle.
          if (std::holds_alternative<ColumnSelector>(in.base.v)) {
            if (in.running) throw StrError(kReadsItselfInACircle);
            running_.push_back(&in);
            in.running = true;
            f.marked = true;
          }
          queue_columns(f, in.base);
          return step(f);
        }
        if (f.kept_apart && noted(f)) return std::nullopt;
        if (in.running) throw StrError(kReadsItselfInACircle);
        running_.push_back(&in);  // first: a failed push leaves nothing marked
        in.running = true;
        {
          bool operands_first = in.operands_first;
          if (f.kept_apart) {
            // Flatten the chain into this node so it no longer depends on the
            // nodes below, then run it on the root data.  The node and the run
            // share the root's arrays (an operation that writes copies what it
            // shares first): a copy of a column for each would cost more than
            // most operations on it.
            Data root;
            OpList all;
            {
              LockedChain below(in.base);
              root = below.bottom();
              for (auto it = below.nodes().rbegin(); it != below.nodes().rend(); ++it) all.append((*it)->ops);
            }
            all.append(in.ops);
            in.base = root;
            in.ops = std::move(all);
            in.operands_first = std::any_of(in.ops.begin(), in.ops.end(),
                                            [](const ExprOp& op) { return op->reads_operands_first(); });
            operands_first = in.operands_first;
            values_.push_back(std::move(root));
          } else if (const Expr* b = in.base.as_expr(); !ctx_ && b && b->is_unique() && !b->node().inner.ops.empty()) {
            operands_first = join_lone_nodes_below(f);
          }
          // (f.op counts down the operations left to look at, ending at 0 for Stage::Ops)
          if (operands_first) f.op = ops_of(f).size();
        }
        f.stage = Stage::Operands;
        [[fallthrough]];
      case Stage::Operands: {
        // An operation that reads its operands before the data flowing into
        // it (cov, corr) has them evaluated before everything below it, the
        // last such operation's first: when both sides fail, the operand's
        // failure is the one raised.  (Its reader finds them evaluated.)
        for (; f.op > 0; --f.op, f.operand = 0) {
          const Expr::Op& op = *ops_of(f)[f.op - 1];
          if (op.reads_operands_first() && f.operand < op.operands().size())
            return Push{op.operands()[f.operand++], false};
        }
        if (f.kept_apart) {
          f.stage = Stage::Ops;
          queue_columns(f, in.base);
          return step(f);
        }
        // In place: the base first (a failure below leaves this node as it was).
        f.stage = Stage::Input;
        if (const Expr* b = start_of(f).as_expr()) {
          // A plain array below (the usual leaf) is read here, while locked
          // once: the first operation then takes the array itself instead of
          // evaluating and locking that node again to read it.
          bool read = false;
          {
            NodeLock lk(b->node());
            const ExprInner& below = b->node().inner;
            if (const auto* a = std::get_if<ArrOk>(&below.base.v); a && below.ops.empty()) {
              values_.emplace_back(*a);  // the array made in place, not over an empty list
              read = true;
            }
          }
          if (!read) return Push{*b, false};
          f.stage = Stage::Ops;
          return step(f);
        }
        queue_columns(f, start_of(f));
        return step(f);
      }
      case Stage::Input:
        values_.push_back(start_of(f));  // a copy: a failure leaves the node as it was
        f.stage = Stage::Ops;
        [[fallthrough]];
      case Stage::Ops:
        while (f.op < ops_of(f).size()) {
          const Expr::Op& op = *ops_of(f)[f.op];
          // (operands read first were evaluated before the base)
          if (f.operand < op.operands().size() && !op.reads_operands_first())
            return Push{op.operands()[f.operand++], false};
          // Asked between operations, not before the first: a call of one
          // operation returns before Python would notice a signal anyway.
          if (ran_op_) check_interrupt(f);
          ran_op_ = true;
          run_op(f, op);
          ++f.op;
          f.operand = 0;
        }
        if (f.kept_apart) {
          in.ctx_output = std::move(values_.back());
          in.ctx_output_pass = t_->pass;
          note(f);
        } else {
          in.base = std::move(values_.back());
          in.ops.clear();
        }
        values_.pop_back();
        in.running = false;
        running_.pop_back();
        return std::nullopt;
      case Stage::Finish:
        if (f.marked) {
          in.running = false;
          running_.pop_back();
          if (f.freeze && ctx_) settle_selector(in);
        }
        return std::nullopt;
    }
    return std::nullopt;
  }

  static constexpr size_t kKeptFrames = 64;

  const Context& ctx_;
  EvalThread* t_;
  Scratch* spare_ = nullptr;  // the thread's spare stacks, taken by this evaluation
  std::vector<Frame> stack_;
  std::vector<ExprInner*> running_;  // the nodes this evaluation marked running, in order
  // The data of the frames running operations, in stack order: a frame waits
  // only on frames above it, so the running one's data is always the last.
  std::vector<Data> values_;
  bool ran_op_ = false;  // an operation ran: Ctrl-C is asked about before the next
};

struct Scratch {
  std::vector<Evaluator::Frame> stack;
  std::vector<ExprInner*> running;
  std::vector<Data> values;
};

// Frees the spare stacks when the thread ends; armed by the first evaluation.
struct ScratchCloser {
  bool armed = false;
  ~ScratchCloser() {
    EvalThread& t = tl_eval;
    t.closed = true;
    delete t.spare;
    t.spare = nullptr;
  }
};

[[gnu::noinline]] Scratch* make_spare(EvalThread& t) {
  thread_local ScratchCloser closer;
  closer.armed = true;
  t.made = true;
  return new Scratch();
}

Evaluator::Evaluator(const Context& ctx) : ctx_(ctx), t_(pinned(tl_eval)) {
  EvalThread& t = *t_;
  if (t.spare) {
    spare_ = t.spare;
    t.spare = nullptr;
  } else if (!t.made && !t.closed) {
    spare_ = make_spare(t);
  }
  if (!spare_) return;
  stack_.swap(spare_->stack);
  running_.swap(spare_->running);
  values_.swap(spare_->values);
}

Evaluator::~Evaluator() {
  for (ExprInner* in : running_) in->running = false;
  if (!spare_) return;
  stack_.clear();
  running_.clear();
  values_.clear();
  // a deep chain's stacks are not kept
  if (stack_.capacity() <= kKeptFrames) stack_.swap(spare_->stack);
  if (running_.capacity() <= kKeptFrames) running_.swap(spare_->running);
  if (values_.capacity() <= kKeptFrames) values_.swap(spare_->values);
  if (t_->closed) {
    delete spare_;
  } else {
    t_->spare = spare_;
  }
}

// How many nodes with nothing to run a read of plain data follows below a node.
constexpr int kMostLevels = 4;

// The array a node's operations take as their input when it is plain data:
// the node's own array, or that of a node below reached through a few nodes
// with nothing to run (a function of a PyExpr makes a new node over the
// PyExpr's own, then one for its operation).  The caller holds the node;
// `below` then holds the node with the array, `held` a handle of it.
const ArrOk* plain_input(const ExprInner& in, Expr& held, std::optional<NodeLock>& below) {
  if (const auto* a = std::get_if<ArrOk>(&in.base.v)) return a;
  const Expr* b = in.base.as_expr();
  for (int level = 0; b && level < kMostLevels; ++level) {
    if (const ArrOk* a = b->node().settled_array()) return a;  // (kept by `in` or `held`)
    below.emplace(b->node());
    const ExprInner& under = b->node().inner;
    if (!under.ops.empty()) return nullptr;
    if (const auto* a = std::get_if<ArrOk>(&under.base.v)) return a;
    const Expr* next = under.base.as_expr();
    if (!next) return nullptr;
    Expr h = *next;  // (taken while the node above is locked)
    below.reset();
    held = std::move(h);
    b = &held;
  }
  below.reset();
  return nullptr;
}

// An operand the evaluator would pass by: a leaf made from a Python number,
// or a node holding a plain array with nothing to run, maybe through a few
// nodes with nothing to run (a PyExpr operand is a new node over the
// PyExpr's own), which its operation's read follows as the evaluator does.
bool plain_operand(const Expr& e) {
  if (e.node().settled_array()) return true;
  NodeLock lk(e.node());
  const ExprInner& in = e.node().inner;
  if (!in.ops.empty()) return false;
  Expr held;
  std::optional<NodeLock> below;
  return plain_input(in, held, below) != nullptr;
}

// Marks a node running while its operations run on this thread (see the evaluator).
class RunningMark {
 public:
  explicit RunningMark(ExprInner& in) : in_(in) {
    if (in.running) throw StrError(kReadsItselfInACircle);
    in.running = true;
  }
  ~RunningMark() { in_.running = false; }
  RunningMark(const RunningMark&) = delete;
  RunningMark& operator=(const RunningMark&) = delete;

 private:
  ExprInner& in_;
};

// Evaluates in place, without a context, a node whose operations read only
// their input and plain operands, over a plain array: the usual call on a
// few values.  The operations run one after another as the evaluator would
// run them, without its frames and stacks.  False, having changed nothing,
// for any other node.  The caller holds the node.
bool run_over_plain_data(ExprInner& in, const Context& ctx) {
  // (plain data with nothing to run, a column read through the context
  // mostly, is evaluated as it stands, under a context or not)
  if (in.ops.empty() && !in.base.is_expr() && !std::holds_alternative<ColumnSelector>(in.base.v)) return true;
  if (ctx || in.operands_first || in.ops.empty()) return false;
  for (const ExprOp& op : in.ops)
    for (const Expr& operand : op->operands())
      if (!plain_operand(operand)) return false;
  Expr held;
  std::optional<NodeLock> below;
  const ArrOk* input = plain_input(in, held, below);
  if (!input) return false;
  RunningMark mark(in);
  const size_t n = in.ops.size();
  // Asked between operations, not before the first; nor at all in a call of
  // two over fewer elements than one pace of the kernels' asking (~e, e & m:
  // the cast to Bool first), which returns before Python would look at a
  // signal anyway.
  // (the size is counted only where it decides: a call of one operation never asks)
  const bool ask = n > 2 || (n == 2 && input->size() >= pool::kInterruptWork);
  Data cur(*input);  // a copy: a failure leaves the node as it was
  below.reset();
  for (size_t i = 0; i + 1 < n; ++i) {
    if (i > 0) pool::check_interrupt();
    // (the cast to Bool in front of ~e, e & m: a Bool array passes as it is)
    if (in.ops[i]->passes_bools_on())
      if (const ArrOk* a = std::get_if<ArrOk>(&cur.v); a && a->is<bool>()) continue;
    cur = in.ops[i]->run(std::move(cur), ctx);
  }
  if (n > 1 && ask) pool::check_interrupt();
  Data out = in.ops[n - 1]->run(std::move(cur), ctx);
  // the last output straight into the node (an array, mostly: moved in
  // without a visit of the variant's move)
  if (ArrOk* a = std::get_if<ArrOk>(&out.v))
    in.base.v.emplace<ArrOk>(std::move(*a));
  else
    in.base = std::move(out);
  in.ops.clear();
  return true;
}

// Evaluates the node the caller holds (see Expr::eval).
void evaluate(ExprInner& in, const Expr& handle, const Context& ctx, bool freeze) {
  if (!run_over_plain_data(in, ctx)) Evaluator(ctx).run(in, handle, freeze);
  // An array with nothing left to run stays as it is: later reads take no lock.
  if (in.ops.empty() && std::holds_alternative<ArrOk>(in.base.v))
    handle.node().settled.store(true, std::memory_order_release);
}

// Evaluates the node and reads it with read(data), following nodes whose
// output is another node.  Every node on the way stays locked until read
// returns, so another thread cannot evaluate one under another context
// between the evaluation and the read.
template <class F>
auto eval_and_read(const Expr& e, const Context& ctx, const char* pending_message, F&& read) {
  NodeLock first(e.node());
  // The nodes a read passes through: mostly none, or one (an operand over a
  // PyExpr's own node), held without a list.
  std::optional<NodeLock> second;
  std::vector<NodeLock> below;
  const Expr* cur = &e;
  while (true) {
    if (cur != &e) {
      if (!second)
        second.emplace(cur->node());
      else
        below.emplace_back(cur->node());
    }
    ExprInner& in = cur->node().inner;
    if (!in.ops.empty()) evaluate(in, *cur, ctx, false);
    const Data& d = in.chosen(ctx, pending_message);
    if (const Expr* next = d.as_expr()) {
      cur = next;
      continue;
    }
    return read(d);
  }
}

}  // namespace

void ExprInner::eval(const Context& ctx, bool freeze) { evaluate(*this, Expr(), ctx, freeze); }

const Data& ExprInner::chosen(const Context& ctx, const char* pending_message) const {
  if (ops.empty()) return base;
  if (!ctx) throw StrError(pending_message);
  if (!ctx_output) unwrap_none();
  return *ctx_output;
}

std::vector<ExprOp> ExprInner::collect_ops(std::vector<ExprOp> tail) const {
  LockedChain below(base);
  std::vector<ExprOp> list;
  for (auto it = below.nodes().rbegin(); it != below.nodes().rend(); ++it)
    list.insert(list.end(), (*it)->ops.begin(), (*it)->ops.end());
  list.insert(list.end(), ops.begin(), ops.end());
  list.insert(list.end(), std::make_move_iterator(tail.begin()), std::make_move_iterator(tail.end()));
  return list;
}

size_t ExprInner::step_count() const {
  size_t n = ops.size();
  LockedChain below(base);
  for (const ExprInner* in : below.nodes()) n += in->ops.size();
  return n;
}

std::string ExprInner::debug_text() const {
  auto header = [](const ExprInner& in) {
    std::string s = "Expr { ";
    if (in.name) s += "name: " + quoted_text(*in.name) + ", ";
    return s + "step: " + std::to_string(in.step_count()) + " }";
  };
  if (!ops.empty()) return header(*this);
  // A node without operations shows what it passes on, then a line end; so
  // does each such node below it.
  LockedChain below(base, [](const ExprInner& in) { return in.ops.empty(); });
  size_t lines = 1;
  for (const ExprInner* in : below.nodes()) lines += in->ops.empty() ? 1 : 0;
  const ExprInner* last = below.nodes().empty() ? nullptr : below.nodes().back();
  std::string text = last && !last->ops.empty() ? header(*last) : below.bottom().display();
  return text + std::string(lines, '\n');
}

void Expr::eval(const Context& ctx, bool freeze) const {
  NodeLock lk(*n_);
  evaluate(n_->inner, *this, ctx, freeze);
}

namespace {

// Whether an expression's output depends on the evaluation context: a column
// selector at the bottom of its chain or of an operand's, under nothing
// evaluated yet (what the selected columns read is theirs, not its).
bool reads_context(const Expr& e) {
  std::unordered_set<const Node*> seen;
  std::vector<Expr> todo{e};
  while (!todo.empty()) {
    Expr cur = std::move(todo.back());
    todo.pop_back();
    if (!seen.insert(&cur.node()).second) continue;
    NodeLock lk(cur.node());
    const ExprInner& in = cur.node().inner;
    if (std::holds_alternative<ColumnSelector>(in.base.v)) return true;
    for (const ExprOp& op : in.ops)
      for (const Expr& operand : op->operands()) todo.push_back(operand);
    if (const Expr* b = in.base.as_expr()) todo.push_back(*b);
  }
  return false;
}

bool reads_context_itself(const ExprInner& in) {
  if (std::holds_alternative<ColumnSelector>(in.base.v)) return true;
  for (const ExprOp& op : in.ops)
    for (const Expr& operand : op->operands())
      if (!operand.is_python_number() && reads_context(operand)) return true;  // (a number reads nothing)
  return false;
}

}  // namespace

bool Expr::take_context_chain() const {
  NodeLock top(*n_);
  ExprInner& in = n_->inner;
  if (!in.base.is_expr()) return false;
  Data base;
  OpList ops;
  {
    // The chain below, locked downward while it is read.
    std::vector<NodeLock> locks;
    std::vector<const ExprInner*> below;
    for (const Data* d = &in.base; const Expr* e = d->as_expr(); d = &below.back()->base) {
      locks.emplace_back(e->node());
      below.push_back(&e->node().inner);
    }
    size_t deepest = below.size();
    for (size_t i = below.size(); i-- > 0;)
      if (reads_context_itself(*below[i])) {
        deepest = i;
        break;
      }
    if (deepest == below.size()) return false;
    base = below[deepest]->base;
    for (size_t i = deepest + 1; i-- > 0;) ops.append(below[i]->ops);
  }
  // (the nodes below are unlocked first: this node's old base may hold the last handle of one)
  ops.append(in.ops);
  in.base = std::move(base);
  in.ops = std::move(ops);
  in.operands_first =
      std::any_of(in.ops.begin(), in.ops.end(), [](const ExprOp& op) { return op->reads_operands_first(); });
  n_->python_number = false;
  n_->below_int64 = false;
  n_->settled.store(false, std::memory_order_relaxed);
  return true;
}

namespace {

// Kept apart, a node's output is this context's only until the node is
// evaluated under another, so the node made for the caller holds the output
// itself.  Nodes without operations pass on what they read: the output of
// the first node below with operations (a named or wrapped chain), or the
// column a bare selector finds.  Those nodes are locked, top down, before
// the evaluation and until the output is taken, so that no evaluation under
// another context comes in between.
std::vector<NodeLock> lock_passing_nodes(const ExprInner& top) {
  std::vector<NodeLock> locks;
  for (const ExprInner* in = &top; in->ops.empty();) {
    const Expr* next = in->base.as_expr();
    if (!next) break;
    locks.emplace_back(next->node());
    in = &next->node().inner;
  }
  return locks;
}

std::optional<Data> kept_apart_output(const ExprInner& top, const Context& ctx) {
  const ExprInner* in = &top;
  while (in->ops.empty()) {
    if (const auto* sel = std::get_if<ColumnSelector>(&in->base.v)) return selected_column_data(ctx, *sel);
    const Expr* next = in->base.as_expr();
    if (!next) return std::nullopt;  // data of its own: nothing kept apart
    in = &next->node().inner;
  }
  if (!in->ctx_output) return std::nullopt;
  return Data(*in->ctx_output);
}

}  // namespace

Expr Expr::eval_child(const Context& ctx, bool freeze) const {
  NodeLock lk(*n_);
  const ExprInner& in = n_->inner;
  const bool kept_apart = ctx && !freeze;
  std::vector<NodeLock> passing = kept_apart ? lock_passing_nodes(in) : std::vector<NodeLock>();
  evaluate(n_->inner, *this, ctx, freeze);
  if (kept_apart)
    if (std::optional<Data> out = kept_apart_output(in, ctx)) return leaf(std::move(*out), in.name);
  return child_named(in.name);
}

ArrOk Expr::view_arr(const Context& ctx) const {
  // A settled node (an operator's operand, mostly) is never changed once
  // shared: read without its lock, as the evaluator passes it.
  if (const ArrOk* a = n_->settled_array()) return *a;
  return eval_and_read(*this, ctx, kCannotView, [&](const Data& d) { return d.view_arr(ctx); });
}

std::vector<ArrOk> Expr::view_arr_vec(const Context& ctx) const {
  return eval_and_read(*this, ctx, kCannotView, [&](const Data& d) { return d.view_arr_vec(ctx); });
}

ArrOk Expr::eval_into_arr(const Context& ctx) && {
  if (!is_unique()) {
    // Shared: hand out the output without copying; whoever writes copies first.
    return eval_and_read(*this, ctx, kCannotView, [&](const Data& d) -> ArrOk {
      if (auto* a = std::get_if<ArrOk>(&d.v)) return *a;
      return d.view_arr(ctx);
    });
  }
  // Nobody else can see this node: take its state, and that of each node
  // below that only the one above holds, and run their operations on data
  // moved from one to the next (an owned buffer is reused all the way up).
  std::vector<ExprInner> taken;
  taken.push_back(std::move(n_->inner));
  *this = Expr();
  while (Expr* below = std::get_if<Expr>(&taken.back().base.v)) {
    if (!below->is_unique()) break;
    ExprInner next = std::move(below->n_->inner);
    taken.back().base = Data();  // frees the emptied node
    taken.push_back(std::move(next));
  }
  PassScope pass(ctx, *pinned(tl_eval));
  // Operands read before their operation's input first, the topmost first (as the evaluator does).
  for (const ExprInner& node : taken)
    for (auto op = node.ops.rbegin(); op != node.ops.rend(); ++op)
      if ((*op)->reads_operands_first())
        for (const Expr& operand : (*op)->operands()) operand.eval(ctx, false);
  Data cur = std::move(taken.back().base);
  bool ran_op = false;  // asked between operations, as the evaluator does
  for (auto it = taken.rbegin(); it != taken.rend(); ++it) {
    for (const ExprOp& op : it->ops) {
      for (const Expr& operand : op->operands()) operand.eval(ctx, false);
      if (ran_op) pool::check_interrupt();
      ran_op = true;
      cur = op->run(std::move(cur), ctx);
    }
  }
  return std::move(cur).into_arr(ctx);
}

std::shared_ptr<const OlsResult> Expr::ols_result(const Context& ctx) const {
  return eval_and_read(*this, ctx, "Do not view array before evaluate the expression",
                       [&](const Data& d) { return d.ols_result(ctx); });
}

std::string Expr::dtype_name() const {
  NodeLock lk(*n_);
  if (!n_->inner.ops.empty()) return "Unknown";
  return n_->inner.base.dtype_name();
}

size_t Expr::step_count() const {
  NodeLock lk(*n_);
  return n_->inner.step_count();
}

std::string Expr::debug_text() const {
  NodeLock lk(*n_);
  return n_->inner.debug_text();
}

// ---------------------------------------------------------------- Data accessors

namespace {

// A column read through the context is evaluated as its dictionary evaluates
// it, in place under that context (a column may read others itself), and
// then read as it is.  Whoever reaches it first evaluates it, with the same
// result, so a parallel evaluation of the columns gives what a sequential one
// gives, in any order.
const Expr& evaluated_column(const Expr& column, const Context& ctx) {
  column.eval(ctx, true);
  return column;
}

// The single column a selector names, evaluated.
Expr resolve_one(const ColumnSelector& sel, const Context& ctx) {
  if (!ctx) throw StrError("The context is not provided");
  DataDict::Selected s = ctx->get(sel);
  if (auto* e = std::get_if<Expr>(&s)) return evaluated_column(*e, ctx);
  auto& list = std::get<std::vector<Expr>>(s);
  if (list.size() != 1) throw StrError("The output should not be a vector of expressions!");
  return evaluated_column(list[0], ctx);
}

// The array of the single column a selector names, evaluated.  A column of
// plain data found by its name (a window's column, mostly) is read as it
// stands, without copying its handle: evaluating it would leave it as it is.
ArrOk read_one(const ColumnSelector& sel, const Context& ctx) {
  if (const Expr* col = ctx ? ctx->named_column(sel) : nullptr) {
    NodeLock lk(col->node());
    const ExprInner& in = col->node().inner;
    if (const auto* a = std::get_if<ArrOk>(&in.base.v); a && in.ops.empty()) return *a;
  }
  return resolve_one(sel, ctx).view_arr(nullptr);
}

}  // namespace

ArrOk Data::view_arr(const Context& ctx) const {
  if (auto* e = std::get_if<Expr>(&v)) return e->view_arr(ctx);
  if (auto* a = std::get_if<ArrOk>(&v)) return *a;  // shares storage; writers copy first
  if (auto* s = std::get_if<ColumnSelector>(&v)) return read_one(*s, ctx);
  throw StrError("The output of the expression is not an array, " + kind_text());
}

ArrOk Data::take_or_view_arr(const Context& ctx) && {
  if (auto* a = std::get_if<ArrOk>(&v)) return std::move(*a);
  return view_arr(ctx);
}

ArrOk Data::into_arr(const Context& ctx) && {
  if (auto* a = std::get_if<ArrOk>(&v)) return std::move(*a);
  if (auto* e = std::get_if<Expr>(&v)) return std::move(*e).eval_into_arr(ctx);
  if (auto* s = std::get_if<ColumnSelector>(&v)) return read_one(*s, ctx);
  throw StrError(kNotArray);
}

std::vector<ArrOk> Data::view_arr_vec(const Context& ctx) const {
  if (auto* e = std::get_if<Expr>(&v)) return e->view_arr_vec(ctx);
  if (auto* list = std::get_if<std::vector<ArrOk>>(&v)) {
    std::vector<ArrOk> out;
    out.reserve(list->size());
    for (const ArrOk& a : *list) out.push_back(a.view());
    return out;
  }
  if (auto* s = std::get_if<ColumnSelector>(&v)) {
    if (!ctx) throw StrError("The context is not provided");
    DataDict::Selected sel = ctx->get(*s);
    std::vector<ArrOk> out;
    if (auto* e = std::get_if<Expr>(&sel))
      out.push_back(evaluated_column(*e, ctx).view_arr(nullptr));
    else
      for (const Expr& e2 : std::get<std::vector<Expr>>(sel)) out.push_back(evaluated_column(e2, ctx).view_arr(nullptr));
    return out;
  }
  throw StrError(kNotArray);
}

Data::OlsRes Data::ols_result(const Context& ctx) const {
  if (auto* e = std::get_if<Expr>(&v)) return e->ols_result(ctx);
  if (auto* r = std::get_if<OlsRes>(&v)) return *r;
  if (auto* s = std::get_if<ColumnSelector>(&v)) return resolve_one(*s, ctx).ols_result(nullptr);
  throw StrError(kNotOls);
}

Data::OlsRes Data::into_ols_result(const Context& ctx) && {
  if (auto* r = std::get_if<OlsRes>(&v)) return std::move(*r);
  if (std::holds_alternative<Expr>(v) || std::holds_alternative<ColumnSelector>(v)) return ols_result(ctx);
  throw StrError(std::string(kNotOls) + ": " + kind_text());
}

// Through nodes without operations of their own, which pass their base on.
std::string Data::dtype_name() const {
  LockedChain chain(*this, [](const ExprInner& in) { return in.ops.empty(); });
  if (!chain.nodes().empty() && !chain.nodes().back()->ops.empty()) return "Unknown";
  if (auto* a = std::get_if<ArrOk>(&chain.bottom().v)) return a->dtype_name();
  return "Unknown";
}

bool Data::is_owned() const {
  LockedChain chain(*this, [](const ExprInner& in) { return in.ops.empty(); });
  if (!chain.nodes().empty() && !chain.nodes().back()->ops.empty()) return false;
  if (auto* a = std::get_if<ArrOk>(&chain.bottom().v)) return a->kind() == StorageKind::Owned;
  return false;
}

std::string Data::base_type() const {
  switch (v.index()) {
    case 0: return "Expr";
    case 1:
      switch (std::get<ArrOk>(v).kind()) {
        case StorageKind::Owned: return "Owned Array";
        case StorageKind::ViewMut: return "ViewMut Array";
        default: return "View Array";
      }
    case 2: return "ArrVec";
    case 3: return "ArcArr";
    case 4: return "Context";
    default: return "OlsRes";
  }
}

std::string Data::display() const {
  if (auto* e = std::get_if<Expr>(&v)) return e->debug_text();
  if (auto* a = std::get_if<ArrOk>(&v)) return arrok_text(*a);
  if (auto* list = std::get_if<std::vector<ArrOk>>(&v)) {
    std::string s = "[";
    for (size_t i = 0; i < list->size(); ++i) s += (i ? ", " : "") + arrok_text((*list)[i]);
    return s + "]";
  }
  if (auto* a = std::get_if<ArcArr>(&v)) return arrok_text(**a);
  if (auto* s = std::get_if<ColumnSelector>(&v)) return s->debug_text();
  return std::get<OlsRes>(v)->debug_text();
}

std::string Data::kind_text() const {
  const auto array_text = [](const char* what, const ArrOk& a) {
    return std::string(what) + " of " + a.dtype_name() + " with shape " + shape_tuple_text(a.shape());
  };
  if (auto* a = std::get_if<ArrOk>(&v)) return array_text("an array", *a);
  if (auto* list = std::get_if<std::vector<ArrOk>>(&v))
    return "a list of " + std::to_string(list->size()) + (list->size() == 1 ? " array" : " arrays");
  if (auto* a = std::get_if<ArcArr>(&v)) return array_text("a shared array", **a);
  if (std::holds_alternative<Expr>(v)) return "an expression";
  if (std::holds_alternative<ColumnSelector>(v)) return "a selector of context columns";
  return "a least-squares result";
}

}  // namespace vornix
