#include "expr.hpp"

#include "zandor/base/pool.hpp"
#include "zandor/datatype/element_text.hpp"
#include "zandor/lazy/datadict/dict.hpp"
#include "zandor/lazy/ols_result.hpp"

namespace vornix {

namespace {
constexpr const char* kCannotView = "Can not view array before evaluate the expression";
constexpr const char* kNotArray = "The output of the expression is not an array";
constexpr const char* kNotOls = "The output of the expression is not an OlsResult";
[[noreturn]] void unwrap_none() { panic("called `Option::unwrap()` on a `None` value"); }
}  // namespace

NodeLock::NodeLock(Node& n) : lk_(n.mutex, std::try_to_lock) {
  if (!lk_.owns_lock()) {
    pool::BlockingScope unlocked;
    lk_.lock();
  }
}

// ---------------------------------------------------------------- building

Expr Expr::leaf(Data base, std::optional<std::string> name) {
  auto n = std::make_shared<Node>();
  n->inner.base = std::move(base);
  n->inner.name = std::move(name);
  return Expr(std::move(n));
}

Expr Expr::new_child() const {
  return leaf(Data(*this), name());
}

ExprInner& Expr::make_unique() {
  if (!is_unique()) {
    Expr child = new_child();
    *this = std::move(child);
    if (!is_unique()) panic("internal error: entered unreachable code: Arc::get_mut failed");
  }
  return n_->inner;
}

Expr& Expr::append(Op op) {
  make_unique().ops.push_back(std::make_shared<const Op>(std::move(op)));
  return *this;
}

Expr Expr::then(Op op) const {
  Expr child = new_child();
  child.append(std::move(op));
  return child;
}

std::optional<std::string> Expr::name() const {
  NodeLock lk(*n_);
  return n_->inner.name;
}

void Expr::set_name(std::optional<std::string> name) const {
  NodeLock lk(*n_);
  n_->inner.name = std::move(name);
}

// ---------------------------------------------------------------- evaluation

void ExprInner::eval(const Context& ctx, bool freeze) {
  if (ops.empty()) {
    if (const Expr* p = base.as_expr()) p->eval(ctx, freeze);
    return;
  }
  if (!ctx || freeze) {
    // The operations run on a copy of the base: a failure leaves the node as it was.
    Data cur = base;
    for (const ExprOp& op : ops) cur = (*op)(std::move(cur), ctx);
    base = std::move(cur);
    ops.clear();
    return;
  }
  // Kept apart: flatten the chain into this node so it no longer depends on
  // the nodes below, then run it on a copy of the root data.
  Data root = base.clone_root();
  std::vector<ExprOp> all = collect_ops({});
  base = root.clone_root();
  ops = std::move(all);
  Data cur = std::move(root);
  for (const ExprOp& op : ops) cur = (*op)(std::move(cur), ctx);
  ctx_output = std::move(cur);
}

Data ExprInner::into_data(const Context& ctx) && {
  Data cur = std::move(base);
  for (const ExprOp& op : ops) cur = (*op)(std::move(cur), ctx);
  return cur;
}

const Data& ExprInner::chosen(const Context& ctx, const char* pending_message) const {
  if (ops.empty()) return base;
  if (!ctx) throw StrError(pending_message);
  if (!ctx_output) unwrap_none();
  return *ctx_output;
}

std::vector<ExprOp> ExprInner::collect_ops(std::vector<ExprOp> tail) const {
  std::vector<ExprOp> list = ops;
  list.insert(list.end(), std::make_move_iterator(tail.begin()), std::make_move_iterator(tail.end()));
  if (const Expr* p = base.as_expr()) {
    NodeLock lk(p->node());
    return p->node().inner.collect_ops(std::move(list));
  }
  return list;
}

size_t ExprInner::step_count() const {
  size_t n = ops.size();
  if (const Expr* p = base.as_expr()) n += p->step_count();
  return n;
}

std::string ExprInner::debug_text() const {
  if (ops.empty()) return base.display() + "\n";
  std::string s = "Expr { ";
  if (name) s += "name: " + quoted_text(*name) + ", ";
  return s + "step: " + std::to_string(step_count()) + " }";
}

void Expr::eval(const Context& ctx, bool freeze) const {
  NodeLock lk(*n_);
  n_->inner.eval(ctx, freeze);
}

ArrOk Expr::view_arr(const Context& ctx) const {
  NodeLock lk(*n_);
  n_->inner.eval(ctx, false);
  return n_->inner.chosen(ctx, kCannotView).view_arr(ctx);
}

std::vector<ArrOk> Expr::view_arr_vec(const Context& ctx) const {
  NodeLock lk(*n_);
  n_->inner.eval(ctx, false);
  return n_->inner.chosen(ctx, kCannotView).view_arr_vec(ctx);
}

ArrOk Expr::eval_into_arr(const Context& ctx) && {
  if (is_unique()) {
    // Nobody else can see this node: take its state and move the output out.
    ExprInner inner = std::move(n_->inner);
    n_.reset();
    return std::move(inner).into_data(ctx).into_arr(ctx);
  }
  // Shared: hand out the output without copying; whoever writes copies first.
  NodeLock lk(*n_);
  n_->inner.eval(ctx, false);
  const Data& d = n_->inner.chosen(ctx, kCannotView);
  if (auto* a = std::get_if<ArrOk>(&d.v)) return *a;
  return d.view_arr(ctx);
}

std::shared_ptr<const OlsResult> Expr::ols_result(const Context& ctx) const {
  NodeLock lk(*n_);
  n_->inner.eval(ctx, false);
  return n_->inner.chosen(ctx, "Do not view array before evaluate the expression").ols_result(ctx);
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

// The single column a selector names, read without the context.
Expr resolve_one(const ColumnSelector& sel, const Context& ctx) {
  if (!ctx) throw StrError("The context is not provided");
  DataDict::Selected s = ctx->get(sel);
  if (auto* e = std::get_if<Expr>(&s)) return *e;
  auto& list = std::get<std::vector<Expr>>(s);
  if (list.size() != 1) throw StrError("The output should not be a vector of expressions!");
  return list[0];
}

}  // namespace

ArrOk Data::view_arr(const Context& ctx) const {
  if (auto* e = std::get_if<Expr>(&v)) return e->view_arr(ctx);
  if (auto* a = std::get_if<ArrOk>(&v)) return *a;  // shares storage; writers copy first
  if (auto* s = std::get_if<ColumnSelector>(&v)) return resolve_one(*s, ctx).view_arr(nullptr);
  throw StrError("The output of the expression is not an array, " + display());
}

ArrOk Data::into_arr(const Context& ctx) && {
  if (auto* a = std::get_if<ArrOk>(&v)) return std::move(*a);
  if (auto* e = std::get_if<Expr>(&v)) return std::move(*e).eval_into_arr(ctx);
  if (auto* s = std::get_if<ColumnSelector>(&v)) return resolve_one(*s, ctx).view_arr(nullptr);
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
      out.push_back(e->view_arr(nullptr));
    else
      for (const Expr& e2 : std::get<std::vector<Expr>>(sel)) out.push_back(e2.view_arr(nullptr));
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
  throw StrError(std::string(kNotOls) + ": " + display());
}

std::string Data::dtype_name() const {
  if (auto* a = std::get_if<ArrOk>(&v)) return a->dtype_name();
  if (auto* e = std::get_if<Expr>(&v)) return e->dtype_name();
  return "Unknown";
}

bool Data::is_owned() const {
  if (auto* a = std::get_if<ArrOk>(&v)) return a->kind() == StorageKind::Owned;
  if (auto* e = std::get_if<Expr>(&v)) {
    NodeLock lk(e->node());
    return e->node().inner.ops.empty() && e->node().inner.base.is_owned();
  }
  return false;
}

Data Data::clone_root() const {
  if (auto* e = std::get_if<Expr>(&v)) {
    NodeLock lk(e->node());
    return e->node().inner.base.clone_root();
  }
  if (auto* a = std::get_if<ArrOk>(&v)) return Data(a->to_owned());
  if (auto* list = std::get_if<std::vector<ArrOk>>(&v)) {
    std::vector<ArrOk> out;
    for (const ArrOk& a : *list) out.push_back(a.to_owned());
    return Data(std::move(out));
  }
  return *this;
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

}  // namespace vornix
