// Data: the value that flows through an expression chain.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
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
  explicit Expr(std::shared_ptr<Node> n) : n_(std::move(n)) {}

  Node& node() const { return *n_; }
  bool valid() const { return static_cast<bool>(n_); }
  bool same_node(const Expr& o) const { return n_ == o.n_; }
  long use_count() const { return n_.use_count(); }

  // --- building (defined in expr.cpp) ---
  static Expr leaf(Data base, std::optional<std::string> name = std::nullopt);
  Expr new_child() const;
  // A leaf over the 0-d array made from a bare Python int or float: operators
  // let it take its partner's element type when of the same kind, as numpy
  // does with Python scalars.  Any other expression, a child of this one
  // included, keeps its own type.
  static Expr python_number(ArrOk number);
  bool is_python_number() const;
  bool is_unique() const { return n_.use_count() == 1; }
  // Write access to this handle's node, replacing the handle by a new child first when shared.
  ExprInner& make_unique();
  class Op;
  // Appends an operation to this handle's node (made unique first).
  Expr& append(Op op);
  // A new child of this node with one operation appended.
  Expr then(Op op) const;

  // --- evaluation ---
  // Evaluates the node in place (or kept apart: with a context and freeze false).
  void eval(const Context& ctx, bool freeze) const;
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
  std::shared_ptr<Node> n_;
};

struct Data {
  using ArcArr = std::shared_ptr<const ArrOk>;
  using OlsRes = std::shared_ptr<const OlsResult>;
  std::variant<Expr, ArrOk, std::vector<ArrOk>, ArcArr, ColumnSelector, OlsRes> v;

  Data() : v(std::vector<ArrOk>{}) {}
  Data(Expr e) : v(std::move(e)) {}
  Data(ArrOk a) : v(std::move(a)) {}
  template <class T>
  Data(NdArray<T> a) : v(ArrOk(std::move(a))) {}
  template <class T>
  Data(ArbArray<T> a) : v(ArrOk(std::move(a))) {}
  Data(std::vector<ArrOk> list) : v(std::move(list)) {}
  Data(ArcArr a) : v(std::move(a)) {}
  Data(ColumnSelector s) : v(std::move(s)) {}
  Data(OlsRes r) : v(std::move(r)) {}

  bool is_expr() const { return std::holds_alternative<Expr>(v); }
  const Expr* as_expr() const { return std::get_if<Expr>(&v); }

  // Accessors: nested expressions are evaluated, selectors resolved against ctx.
  ArrOk view_arr(const Context& ctx) const;
  ArrOk into_arr(const Context& ctx) &&;
  std::vector<ArrOk> view_arr_vec(const Context& ctx) const;
  OlsRes ols_result(const Context& ctx) const;
  OlsRes into_ols_result(const Context& ctx) &&;

  std::string dtype_name() const;
  bool is_owned() const;
  // "Owned Array", "View Array", "Expr", ...
  std::string base_type() const;
  std::string display() const;
};

// One operation of a node: a function of the input data, and the operand
// expressions that function reads (the right side of a + b).  Listing them
// lets the evaluator evaluate operands itself, without recursion, before the
// operation runs; the function then finds them evaluated.
class Expr::Op {
 public:
  using Fn = std::function<Data(Data, const Context&)>;

  template <class F>
    requires(!std::is_same_v<std::remove_cvref_t<F>, Op> && std::is_invocable_r_v<Data, F&, Data, const Context&>)
  Op(F&& f) : fn_(std::forward<F>(f)) {}
  Op(Fn fn, std::vector<Expr> operands) : fn_(std::move(fn)), operands_(std::move(operands)) {}

  Data operator()(Data d, const Context& ctx) const { return fn_(std::move(d), ctx); }
  const std::vector<Expr>& operands() const { return operands_; }

  // The method the operation stands for ("ts_std", "add"): the evaluator
  // names a failure of the operation after it.  Static text.
  Op&& named(const char* name) && {
    name_ = name;
    return std::move(*this);
  }
  const char* name() const { return name_; }
  // Runs the operation; a failure inside it is named after it (run_named, expr.cpp).
  Data run(Data d, const Context& ctx) const;

 private:
  Fn fn_;
  std::vector<Expr> operands_;
  const char* name_ = nullptr;
};

// A zero-dimensional owned Usize array holding n.
inline ArrOk scalar_array_usize(uint64_t n) { return ArrOk(NdArray<uint64_t>::scalar(n)); }

}  // namespace vornix
