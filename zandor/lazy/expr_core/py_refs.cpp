#include "py_refs.hpp"

#include <unordered_set>

#include "zandor/lazy/ols_result.hpp"

namespace vornix {

namespace {

// The Python object behind a borrowed array's memory, or null.
PyObject* array_owner(const ArrOk& arr) {
  return std::visit([](const auto& a) { return pyobj::owner_object(a.keep_alive()); }, arr.variant());
}

template <class F>
void for_each_array(const Data& d, F&& f) {
  if (auto* a = std::get_if<ArrOk>(&d.v)) {
    f(*a);
  } else if (auto* list = std::get_if<std::vector<ArrOk>>(&d.v)) {
    for (const ArrOk& x : *list) f(x);
  } else if (auto* arc = std::get_if<Data::ArcArr>(&d.v)) {
    if (*arc) f(**arc);
  }
}

}  // namespace

std::vector<PyObj> borrowed_objects(const Expr& e) {
  std::vector<PyObj> out;
  std::unordered_set<PyObject*> seen_objects;
  std::unordered_set<const Node*> seen_nodes;
  std::vector<Expr> todo{e};
  while (!todo.empty()) {
    Expr cur = std::move(todo.back());
    todo.pop_back();
    if (!seen_nodes.insert(&cur.node()).second) continue;
    NodeLock lk(cur.node());
    const ExprInner& in = cur.node().inner;
    for_each_array(in.base, [&](const ArrOk& a) {
      if (PyObject* o = array_owner(a); o && seen_objects.insert(o).second) out.push_back(PyObj::borrow(o));
    });
    // Operands first on the stack, the base last: the base chain is walked first.
    for (auto it = in.ops.rbegin(); it != in.ops.rend(); ++it)
      for (auto op = (*it)->operands().rbegin(); op != (*it)->operands().rend(); ++op) todo.push_back(*op);
    if (const Expr* b = in.base.as_expr()) todo.push_back(*b);
  }
  return out;
}

namespace {

// At most this many nodes are walked for one holder: a long chain held by one
// expression costs a bounded walk per collection (the walk is the same in
// both passes of a collection, so stopping early is as safe as not walking).
constexpr size_t kMaxWalk = 1024;

struct ExclusiveWalk {
  PyVisit visit;
  void* arg;
  std::vector<const Expr*> todo;

  int array(const ArrOk& arr) {
    return std::visit(
        [&](const auto& a) -> int {
          using T = typename std::decay_t<decltype(a)>::value_type;
          const std::shared_ptr<void>& keep = a.keep_alive();
          if (!keep || keep.use_count() != 1) return 0;
          if (PyObject* o = pyobj::owner_object(keep)) return visit(o, arg);
          if constexpr (std::is_same_v<T, PyObj>) {
            // Owned storage keeps its elements in a buffer of its own.
            if (a.kind() == StorageKind::Owned) {
              const auto* buf = static_cast<const Buffer<PyObj>*>(keep.get());
              for (size_t i = 0; i < buf->size(); ++i)
                if (PyObject* p = buf->data()[i].get())
                  if (int r = visit(p, arg)) return r;
            }
          }
          return 0;
        },
        arr.variant());
  }

  int data(const Data& d) {
    if (const Expr* e = d.as_expr()) {
      if (e->use_count() == 1) todo.push_back(e);
      return 0;
    }
    if (auto* arc = std::get_if<Data::ArcArr>(&d.v)) return *arc && arc->use_count() == 1 ? array(**arc) : 0;
    // A least-squares record keeps its x and y as they were read (a view of
    // the caller's array, when it was F64); the rest are buffers of its own.
    if (auto* ols = std::get_if<Data::OlsRes>(&d.v)) {
      if (!*ols || ols->use_count() != 1) return 0;
      if (int r = array((*ols)->x)) return r;
      return array((*ols)->y);
    }
    int r = 0;
    for_each_array(d, [&](const ArrOk& a) {
      if (!r) r = array(a);
    });
    return r;
  }

  int node(const Node& n) {
    const ExprInner& in = n.inner;
    if (int r = data(in.base)) return r;
    if (in.ctx_output)
      if (int r = data(*in.ctx_output)) return r;
    for (const ExprOp& op : in.ops) {
      if (op.use_count() != 1) continue;
      for (const Expr& operand : op->held_operands())
        if (operand.use_count() == 1) todo.push_back(&operand);
    }
    return 0;
  }
};

}  // namespace

int visit_exclusive_refs(const Expr& e, PyVisit visit, void* arg) {
  // A thread inside work on nodes may be in the middle of changing one.
  if (NodeLock::held_by_this_thread()) return 0;
  if (!e.valid() || e.use_count() != 1) return 0;
  ExclusiveWalk w{visit, arg, {&e}};
  for (size_t walked = 0; !w.todo.empty() && walked < kMaxWalk; ++walked) {
    const Expr* h = w.todo.back();
    w.todo.pop_back();
    Node& n = h->node();
    // A node someone is working on is skipped, with everything below it.
    NodeLock lk(n, std::try_to_lock);
    if (!lk.owns()) continue;
    if (int r = w.node(n)) return r;
  }
  return 0;
}

}  // namespace vornix
