// Data: the value that flows through an expression chain.
#pragma once

#include <algorithm>
#include <functional>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "zandor/core/arrok.hpp"
#include "zandor/lazy/datadict/selector.hpp"

namespace vornix {

class DataDict;
struct OlsResult;
struct Data;
struct ExprInner;
struct Node;

// The evaluation context: a shared data dictionary, or none.
using Context = std::shared_ptr<const DataDict>;

// A shared handle to one expression node.
class Expr {
 public:
  Expr() = default;  // an empty handle; every handle the system hands out refers to a node
  // The count of handles lives in the node (one allocation a node); the last
  // handle to go hands the node to release_node.
  Expr(const Expr& o) noexcept : n_(o.n_) {
    if (n_) acquire(n_);
  }
  Expr(Expr&& o) noexcept : n_(std::exchange(o.n_, nullptr)) {}
  Expr& operator=(const Expr& o) noexcept {
    Expr(o).swap(*this);
    return *this;
  }
  Expr& operator=(Expr&& o) noexcept {
    Expr(std::move(o)).swap(*this);
    return *this;
  }
  ~Expr() {
    if (n_) drop(n_);
  }
  void swap(Expr& o) noexcept { std::swap(n_, o.n_); }

  Node& node() const { return *n_; }
  bool valid() const { return n_ != nullptr; }
  bool same_node(const Expr& o) const { return n_ == o.n_; }
  long use_count() const { return n_ ? count(n_) : 0; }

  // --- building (defined in expr.cpp) ---
  static Expr leaf(Data&& base, std::optional<std::string> name = std::nullopt);
  // A leaf over an array, moved once into the node.
  static Expr leaf(ArrOk&& base);
  Expr new_child() const;
  // A new node over this one named `name`, made in place (no Data moved
  // through); eval's output is one.
  Expr child_named(std::optional<std::string> name) const;
  // A leaf over the 0-d array made from a bare Python int or float: operators
  // let it take its partner's element type when of the same kind, as numpy
  // does with Python scalars.  Any other expression, a child of this one
  // included, keeps its own type.
  // `below_int64`: a Python int below INT64_MIN, held as the F64 it rounds
  // to (-2**63 for the ints just below), which a comparison must still find
  // below every I64 cell (compared_number_as).
  static Expr python_number(Data&& number, bool below_int64 = false);
  bool is_python_number() const;
  bool is_int_below_int64() const;
  bool is_unique() const { return use_count() == 1; }
  // Write access to this handle's node, replacing the handle by a new child first when shared.
  ExprInner& make_unique();
  class Op;
  // Appends an operation to this handle's node (made unique first).
  Expr& append(Op&& op);
  // The same for an operation made once and shared by every node that
  // appends it (one with no operands and nothing captured: `~e`, the cast
  // to Bool of `e & m`), which asks the allocator for nothing.
  Expr& append(const std::shared_ptr<const Op>& op);
  // A new child of this node with one operation appended.
  Expr then(Op&& op) const;
  Expr then(const std::shared_ptr<const Op>& op) const;

  // --- evaluation ---
  // Evaluates the node in place (or kept apart: with a context and freeze false).
  void eval(const Context& ctx, bool freeze) const;
  // Gathers onto this node the operations of the nodes below it whose output
  // depends on the evaluation context (a column selector at the bottom of
  // their chain or of an operand's), so that evaluating this node in place
  // under a context writes its result into this node alone: the nodes below,
  // which other expressions may hold, are left for other contexts.  The part
  // of the chain that reads no context stays below, shared.  False when
  // nothing below this node reads the context.
  bool take_context_chain() const;
  // Evaluates as eval does, then a new child of the node, under the one lock.
  Expr eval_child(const Context& ctx, bool freeze) const;
  // The evaluated array (a view that keeps its memory alive).
  ArrOk view_arr(const Context& ctx) const;
  // The evaluated arrays of a list output.
  std::vector<ArrOk> view_arr_vec(const Context& ctx) const;
  // The evaluated array, moved out when this handle was the only one, else copied.
  ArrOk eval_into_arr(const Context& ctx) &&;
  std::shared_ptr<const OlsResult> ols_result(const Context& ctx) const;

  // --- queries ---
  std::optional<std::string> name() const;
  void set_name(std::optional<std::string> name) const;
  std::string dtype_name() const;
  size_t step_count() const;
  std::string debug_text() const;

 private:
  explicit Expr(Node* n) noexcept : n_(n) {}  // takes the new node's first count
  static void acquire(Node* n) noexcept;
  static void drop(Node* n) noexcept;
  static long count(const Node* n) noexcept;
  // Frees nodes; lets go of a freed node's handle to the node below itself.
  friend void release_node(Node* n) noexcept;
  Node* n_ = nullptr;
};

struct Data {
  using ArcArr = std::shared_ptr<const ArrOk>;
  using OlsRes = std::shared_ptr<const OlsResult>;
  std::variant<Expr, ArrOk, std::vector<ArrOk>, ArcArr, ColumnSelector, OlsRes> v;

  Data() : v(std::vector<ArrOk>{}) {}
  Data(Expr e) : v(std::move(e)) {}
  // Arrays are made in place: every move of an array on the way costs a copy of its bytes.
  Data(ArrOk&& a) : v(std::in_place_index<1>, std::move(a)) {}
  Data(const ArrOk& a) : v(std::in_place_index<1>, a) {}
  template <class T>
  Data(NdArray<T> a) : v(std::in_place_index<1>, std::move(a)) {}
  template <class T>
  Data(ArbArray<T> a) : v(std::in_place_index<1>, std::move(a)) {}
  Data(std::vector<ArrOk> list) : v(std::move(list)) {}
  Data(ArcArr a) : v(std::move(a)) {}
  Data(ColumnSelector s) : v(std::move(s)) {}
  Data(OlsRes r) : v(std::move(r)) {}

  bool is_expr() const { return std::holds_alternative<Expr>(v); }
  const Expr* as_expr() const { return std::get_if<Expr>(&v); }

  // Accessors: nested expressions are evaluated, selectors resolved against ctx.
  ArrOk view_arr(const Context& ctx) const;
  ArrOk into_arr(const Context& ctx) &&;
  // An array held here moves out (one nobody else holds may then be written
  // over); anything else is read as view_arr reads it, with its errors.
  ArrOk take_or_view_arr(const Context& ctx) &&;
  // f(the array, as an rvalue), as f(into_arr(ctx)) but without moving an
  // array held here out first (each move copies its bytes): a kernel that
  // only reads it reads it where it is, one that takes it moves it once.
  // Anything else is made an array as into_arr makes it, with its errors.
  template <class F>
  decltype(auto) with_arr(const Context& ctx, F&& f) && {
    if (ArrOk* a = std::get_if<ArrOk>(&v)) return f(std::move(*a));
    return f(std::move(*this).into_arr(ctx));
  }
  std::vector<ArrOk> view_arr_vec(const Context& ctx) const;
  OlsRes ols_result(const Context& ctx) const;
  OlsRes into_ols_result(const Context& ctx) &&;

  std::string dtype_name() const;
  bool is_owned() const;
  // "Owned Array", "View Array", "Expr", ...
  std::string base_type() const;
  std::string display() const;
  // What the data is (kind, element type, shape, length), never its values:
  // the text of an error that finds an output of the wrong kind.
  std::string kind_text() const;
};

class Operands;

// The function of an operation: Data(Data, const Operands&, const Context&),
// or Data(Data, const Context&) for one that reads no operand.  Operands are
// handed in by the operation that holds them, never captured: an operation
// then holds each operand once, so the collector's walk (py_refs.cpp) sees an
// operand held by nothing else as held by that operation alone.  Its captures
// (a few parameters, mostly) are kept inside it when they fit, so building an
// operation allocates nothing for them; larger ones go to the heap.
// Copyable, as its callables are.
class OpFn {
 public:
  template <class F>
    requires(!std::is_same_v<std::remove_cvref_t<F>, OpFn> && (std::is_invocable_r_v<Data, std::decay_t<F>&, Data, const Context&> ||
                                                               std::is_invocable_r_v<Data, std::decay_t<F>&, Data, const Operands&, const Context&>))
  OpFn(F&& f) {
    using D = std::decay_t<F>;
    if constexpr (fits<D>()) {
      ::new (static_cast<void*>(buf_)) D(std::forward<F>(f));
      vt_ = &kInlineTable<D>;
    } else {
      *reinterpret_cast<D**>(buf_) = new D(std::forward<F>(f));
      vt_ = &kHeapTable<D>;
    }
  }
  OpFn(const OpFn& o) : vt_(o.vt_) { vt_->copy(buf_, o.buf_); }
  OpFn(OpFn&& o) noexcept : vt_(o.vt_) { vt_->move(buf_, o.buf_); }
  OpFn& operator=(const OpFn& o) {
    if (this != &o) *this = OpFn(o);
    return *this;
  }
  OpFn& operator=(OpFn&& o) noexcept {
    if (this != &o) {
      vt_->destroy(buf_);
      vt_ = o.vt_;
      vt_->move(buf_, o.buf_);
    }
    return *this;
  }
  ~OpFn() { vt_->destroy(buf_); }

  // The data is handed down by reference: only the callable's own parameter is made from it.
  Data operator()(Data&& d, const Operands& ops, const Context& ctx) const {
    return vt_->call(const_cast<unsigned char*>(buf_), std::move(d), ops, ctx);
  }

 private:
  static constexpr size_t kInline = 64;
  template <class D>
  static constexpr bool fits() {
    return sizeof(D) <= kInline && alignof(D) <= alignof(std::max_align_t) && std::is_nothrow_move_constructible_v<D>;
  }
  struct Table {
    Data (*call)(void*, Data&&, const Operands&, const Context&);
    void (*copy)(void*, const void*);
    void (*move)(void*, void*) noexcept;  // leaves the source destructible
    void (*destroy)(void*) noexcept;
  };
  template <class D>
  static Data invoke(D& f, Data&& d, const Operands& ops, const Context& c) {
    if constexpr (std::is_invocable_r_v<Data, D&, Data, const Operands&, const Context&>)
      return f(std::move(d), ops, c);
    else
      return f(std::move(d), c);
  }
  template <class D>
  static constexpr Table kInlineTable{
      [](void* p, Data&& d, const Operands& ops, const Context& c) -> Data { return invoke(*static_cast<D*>(p), std::move(d), ops, c); },
      [](void* to, const void* from) { ::new (to) D(*static_cast<const D*>(from)); },
      [](void* to, void* from) noexcept { ::new (to) D(std::move(*static_cast<D*>(from))); },
      [](void* p) noexcept { static_cast<D*>(p)->~D(); }};
  template <class D>
  static constexpr Table kHeapTable{
      [](void* p, Data&& d, const Operands& ops, const Context& c) -> Data {
        return invoke(**static_cast<D**>(p), std::move(d), ops, c);
      },
      [](void* to, const void* from) { *static_cast<D**>(to) = new D(**static_cast<D* const*>(from)); },
      [](void* to, void* from) noexcept { *static_cast<D**>(to) = std::exchange(*static_cast<D**>(from), nullptr); },
      [](void* p) noexcept { delete *static_cast<D**>(p); }};

  alignas(std::max_align_t) unsigned char buf_[kInline];
  const Table* vt_;
};

// The operand expressions of an operation.  Most operations read one (the
// right side of a + b) or none: one lives here itself, so building such an
// operation allocates no list.
class Operands {
 public:
  Operands() = default;
  Operands(std::initializer_list<Expr> list) {
    if (list.size() == 1)
      one_ = *list.begin();
    else
      many_.assign(list.begin(), list.end());
  }
  explicit Operands(Expr one) : one_(std::move(one)) {}
  Operands(std::vector<Expr> list) {
    if (list.size() == 1)
      one_ = std::move(list.front());
    else
      many_ = std::move(list);
  }
  const Expr* begin() const { return one_.valid() ? &one_ : many_.data(); }
  const Expr* end() const { return begin() + size(); }
  std::reverse_iterator<const Expr*> rbegin() const { return std::reverse_iterator<const Expr*>(end()); }
  std::reverse_iterator<const Expr*> rend() const { return std::reverse_iterator<const Expr*>(begin()); }
  size_t size() const { return one_.valid() ? 1 : many_.size(); }
  bool empty() const { return size() == 0; }
  const Expr& operator[](size_t i) const { return begin()[i]; }
  std::span<const Expr> all() const { return {begin(), size()}; }
  // The operand at i, or null past the end (an optional operand not given).
  const Expr* get(size_t i) const { return i < size() ? begin() + i : nullptr; }

 private:
  Expr one_;                // the only operand, or empty
  std::vector<Expr> many_;  // every operand otherwise
};

// One operation of a node: a function of the input data, and the operand
// expressions that function reads (the right side of a + b), held here alone
// and handed to the function.  Listing them lets the evaluator evaluate
// operands itself, without recursion, before the operation runs; the function
// then finds them evaluated.  The last few may instead be left to the
// function, which evaluates them when it needs them (the `then` of if_then)
// or side by side (the others of concat).
class Expr::Op {
 public:
  using Fn = OpFn;

  template <class F>
    requires(!std::is_same_v<std::remove_cvref_t<F>, Op> && std::is_invocable_r_v<Data, F&, Data, const Context&>)
  Op(F&& f) : fn_(std::forward<F>(f)) {}
  Op(Fn fn, Operands operands) : fn_(std::move(fn)), operands_(std::move(operands)) {}

  Data operator()(Data&& d, const Context& ctx) const { return fn_(std::move(d), operands_, ctx); }
  // The operands the evaluator evaluates before the operation runs.
  std::span<const Expr> operands() const { return {operands_.begin(), operands_.size() - left_to_fn_}; }
  // Every operand the operation holds, those it evaluates itself too.
  std::span<const Expr> held_operands() const { return operands_.all(); }
  // The last n operands are evaluated by the function itself.
  Op&& evaluates_last(size_t n) && {
    left_to_fn_ = std::min(n, operands_.size());
    return std::move(*this);
  }

  // The method the operation stands for ("ts_std", "add"): the evaluator
  // names a failure of the operation after it.  Static text.
  Op&& named(const char* name) && {
    name_ = name;
    return std::move(*this);
  }
  const char* name() const { return name_; }
  // The operation reads its operands before the data flowing into it (cov,
  // corr): the evaluator evaluates them before the node's base.
  Op&& operands_first() && {
    operands_first_ = true;
    return std::move(*this);
  }
  bool reads_operands_first() const { return operands_first_; }
  // The operation hands a Bool array on as it is (the cast to Bool): the
  // run over plain data passes it by for such an input.
  Op&& passes_bools() && {
    passes_bools_ = true;
    return std::move(*this);
  }
  bool passes_bools_on() const { return passes_bools_; }
  // Runs the operation; a failure inside it is named after it (run_named, expr.cpp).
  Data run(Data&& d, const Context& ctx) const;
  // The same operation reading `given` in place of its first operands.
  Op reading(std::span<const Expr> given) const {
    Op o(*this);
    std::vector<Expr> list(operands_.begin(), operands_.end());
    std::copy(given.begin(), given.end(), list.begin());
    o.operands_ = Operands(std::move(list));
    return o;
  }

 private:
  Fn fn_;
  Operands operands_;
  const char* name_ = nullptr;
  bool operands_first_ = false;
  bool passes_bools_ = false;
  size_t left_to_fn_ = 0;
};

// A zero-dimensional owned Usize array holding n.
inline ArrOk scalar_array_usize(uint64_t n) { return ArrOk(NdArray<uint64_t>::scalar(n)); }

}  // namespace vornix
