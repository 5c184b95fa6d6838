// Expression nodes: building, evaluation in place and under a context.
#include "check.hpp"
#include "zandor/lazy/datadict/dict.hpp"
#include "zandor/lazy/expr_core/expr.hpp"
#include "zandor/lazy/expr_core/op_table.hpp"
#include "zandor/lazy/expr_core/impls/impl_ops.hpp"

using namespace vornix;

namespace {

// The operation a method-table row builds with its defaults.
Expr::Op table_op(std::string_view name) {
  for (const OpRow& r : method_table())
    if (name == r.name) {
      std::vector<ArgValue> values;
      for (const Param& p : r.params) values.push_back(parse_fallback(p));
      std::vector<const ArgValue*> refs;
      for (const ArgValue& v : values) refs.push_back(&v);
      return r.build(Args(r.params, refs));
    }
  throw std::runtime_error("no such row");
}

}  // namespace

namespace {

Expr leaf_f64(std::vector<double> v) { return Expr::leaf(Data(NdArray<double>::from_vector(std::move(v)))); }

// An operation adding a constant, counting its runs.
Expr::Op add_op(double c, int* runs) {
  return [c, runs](Data d, const Context& ctx) -> Data {
    ++*runs;
    ArrOk a = d.view_arr(ctx);
    return Data(map_keep_layout<double>(a.get<double>().view(), [c](double x) { return x + c; }));
  };
}

Expr::Op failing_op() {
  return [](Data, const Context&) -> Data { throw StrError("boom"); };
}

double first(const ArrOk& a) { return *a.get<double>().view().ptr; }

// An operation adding the first value of `right`, which it lists as its operand, counting its runs.
Expr::Op add_expr_op(Expr right, int* runs) {
  Expr operand = right;
  return Expr::Op(
      [right, runs](Data d, const Context& ctx) -> Data {
        ++*runs;
        double c = first(right.view_arr(ctx));
        ArrOk a = d.view_arr(ctx);
        return Data(map_keep_layout<double>(a.get<double>().view(), [c](double x) { return x + c; }));
      },
      {std::move(operand)});
}

// A context with one column "x" holding v.
Context context_with_x(double v) {
  Expr col = leaf_f64({v});
  col.set_name("x");
  return std::make_shared<const DataDict>(DataDict({col}));
}

}  // namespace

TEST(building_never_changes_a_shared_node) {
  int runs = 0;
  Expr base = leaf_f64({1, 2});
  Expr a = base.then(add_op(1, &runs));
  Expr b = a.then(add_op(1, &runs));
  CHECK_EQ(a.step_count(), 1u);
  CHECK_EQ(b.step_count(), 2u);
  Expr shared = a;
  shared.append(add_op(5, &runs));  // shared handle: a child is made first
  CHECK(!shared.same_node(a));
  CHECK_EQ(a.step_count(), 1u);
  CHECK_EQ(shared.step_count(), 2u);
  CHECK_EQ(runs, 0);
}

TEST(chain_evaluates_each_node_once_in_place) {
  int runs = 0;
  Expr a = leaf_f64({1, 2}).then(add_op(1, &runs));
  Expr b = a.then(add_op(10, &runs));
  Expr c = a.then(add_op(100, &runs));
  CHECK_EQ(first(b.view_arr(nullptr)), 12.0);
  CHECK_EQ(first(c.view_arr(nullptr)), 102.0);
  CHECK_EQ(runs, 3);  // a ran once for both readers
  CHECK_EQ(a.step_count(), 0u);
  CHECK_EQ(b.step_count(), 0u);
  CHECK_EQ(a.dtype_name(), "F64");
}

TEST(failed_evaluation_leaves_the_node_as_it_was) {
  int runs = 0;
  Expr e = leaf_f64({1}).then(add_op(1, &runs));
  e.append(failing_op());
  for (int i = 0; i < 2; ++i) {
    CHECK_THROWS(StrError, "boom", e.eval(nullptr, true));
    CHECK_EQ(e.step_count(), 2u);
  }
  NodeLock lk(e.node());
  CHECK(e.node().inner.base.is_expr());
}

TEST(unique_handle_moves_its_output_out) {
  int runs = 0;
  Expr e = leaf_f64({1, 2, 3}).then(add_op(1, &runs));
  e.eval(nullptr, true);
  const double* p = e.view_arr(nullptr).get<double>().view().ptr;
  ArrOk out = std::move(e).eval_into_arr(nullptr);
  CHECK_EQ(out.get<double>().view().ptr, p);
  CHECK(out.get<double>().owns_exclusively());
}

TEST(context_evaluation_is_kept_apart_and_repeatable) {
  auto dict = [](double v) {
    Expr col = leaf_f64({v});
    col.set_name("x");
    return std::make_shared<const DataDict>(DataDict({col}));
  };
  Context one = dict(1.0), two = dict(2.0);
  int runs = 0;
  Expr sel = Expr::leaf(Data(ColumnSelector{ColumnSelector::Name{"x"}}));
  Expr e = sel.then(add_op(10, &runs)).then(add_op(100, &runs));
  e.eval(one, false);
  CHECK_EQ(e.step_count(), 2u);  // flattened: both operations now on this node
  CHECK_EQ(first(e.view_arr(one)), 111.0);
  // without a context its input is never read as the result: the selector cannot be resolved
  CHECK_THROWS(StrError, "The context is not provided", e.view_arr(nullptr));
  CHECK_EQ(e.step_count(), 2u);
  e.eval(two, false);
  CHECK_EQ(first(e.view_arr(two)), 112.0);
  // frozen: evaluated in place, for good
  e.eval(one, true);
  CHECK_EQ(e.step_count(), 0u);
  CHECK_EQ(first(e.view_arr(nullptr)), 111.0);
}

TEST(selectors_resolve_against_the_context) {
  Expr a = leaf_f64({1}), b = leaf_f64({2}), a2 = leaf_f64({3});
  a.set_name("a1");
  b.set_name("b");
  a2.set_name("a2");
  DataDict d({a, b, a2});
  auto names = [&](const ColumnSelector& s) {
    std::vector<double> out;
    DataDict::Selected r = d.get(s);
    if (auto* e = std::get_if<Expr>(&r))
      out.push_back(first(e->view_arr(nullptr)));
    else
      for (const Expr& x : std::get<std::vector<Expr>>(r)) out.push_back(first(x.view_arr(nullptr)));
    return out;
  };
  using CS = ColumnSelector;
  CHECK((names(CS{CS::Name{"^a.*$"}}) == std::vector<double>{1, 3}));
  CHECK((names(CS{CS::VecName{{"^a.*$", "a1"}}}) == std::vector<double>{1, 3, 1}));
  CHECK((names(CS{CS::VecIndex{{0, 0, -1}}}) == std::vector<double>{1, 1, 3}));
  CHECK_THROWS(StrError, "Column x doesn't exist!", d.get(CS{CS::Name{"x"}}));
  CHECK_THROWS(StrError, "Invalid regex!", d.get(CS{CS::Name{"^(a$"}}));
  Context ctx = std::make_shared<const DataDict>(d);
  Expr two = Expr::leaf(Data(CS{CS::Name{"^a.*$"}}));
  CHECK_THROWS(StrError, "The output should not be a vector of expressions!", two.view_arr(ctx));
  CHECK_EQ(two.view_arr_vec(ctx).size(), 2u);
  CHECK_THROWS(StrError, "The context is not provided", two.view_arr(nullptr));
}

TEST(debug_text_of_nodes) {
  Expr e = leaf_f64({1.0, 2.5});
  CHECK_EQ(e.debug_text(), "ArrayOwned([1.0, 2.5])\n");
  Expr c = e.then(table_op("copy"));
  CHECK_EQ(c.debug_text(), "Expr { step: 1 }");
  c.set_name("n");
  CHECK_EQ(c.debug_text(), "Expr { name: \"n\", step: 1 }");
  std::vector<ArrOk> two{ArrOk(NdArray<int64_t>::scalar(1)), ArrOk(NdArray<int64_t>::scalar(2))};
  CHECK_THROWS(StrError, "The output of the expression is not an array, a list of 2 arrays",
               Data(two).view_arr(nullptr));
  CHECK_THROWS(StrError, "The output of the expression is not an array", Data(two).into_arr(nullptr));
}

TEST(deep_chains_evaluate_in_place_and_a_failure_leaves_its_node) {
  constexpr int n = 100000;
  int runs = 0;
  Expr e = leaf_f64({1, 2});
  for (int i = 0; i < n; ++i) e = e.then(add_op(1, &runs));
  e = e.then(failing_op());
  for (int i = 0; i < 3; ++i) e = e.then(add_op(1, &runs));
  CHECK_EQ(e.step_count(), size_t(n + 4));
  CHECK_THROWS(StrError, "boom", e.eval(nullptr, true));
  CHECK_EQ(runs, n);  // everything below the failing node ran, once
  // The failing node and those above are as they were.  Below them, the nodes
  // that ran joined to the frame of the top node (their data moved from one
  // to the next, at most 64 operations in all) run again; the rest, in
  // frames of their own, stay evaluated.
  const size_t left = e.step_count();
  CHECK(left >= 4u && left <= 64u);
  CHECK_THROWS(StrError, "boom", e.eval(nullptr, true));
  CHECK_EQ(size_t(runs), size_t(n) + (left - 4));
  CHECK_EQ(e.step_count(), left);
}

TEST(deep_operand_chains_under_a_context_run_each_operation_once) {
  constexpr int n = 50000;
  int runs = 0;
  // 1 + (1 + (... + x)): the chain runs through the operands
  Expr e = Expr::leaf(Data(ColumnSelector{ColumnSelector::Name{"x"}}));
  for (int i = 0; i < n; ++i) e = leaf_f64({1}).then(add_expr_op(e.new_child(), &runs));
  Context one = context_with_x(1.0), two = context_with_x(2.0);
  e.eval(one, false);
  CHECK_EQ(runs, n);
  CHECK_EQ(first(e.view_arr(one)), n + 1.0);
  CHECK_EQ(first(e.view_arr(two)), n + 2.0);
  CHECK_EQ(runs, 3 * n);
  CHECK_THROWS(StrError, "The context is not provided", e.view_arr(nullptr));
  e.eval(two, true);
  CHECK_EQ(first(e.view_arr(nullptr)), n + 2.0);
}

TEST(unique_chain_moves_one_buffer_all_the_way_up) {
  Expr e = leaf_f64({1, -2, 3});
  const double* p = e.view_arr(nullptr).get<double>().view().ptr;
  for (int i = 0; i < 100001; ++i) e = e.then(ops::neg());  // each node held only by the one above
  ArrOk out = std::move(e).eval_into_arr(nullptr);
  NdView<const double> v = out.get<double>().view();
  CHECK_EQ(v.ptr, p);  // negated in place at every step
  CHECK((std::vector<double>(v.ptr, v.ptr + 3) == std::vector<double>{-1, 2, -3}));
}

TEST(graphs_deeper_than_the_stack_are_released) {
  constexpr int n = 300000;
  ArrOk probe(NdArray<double>::from_vector({1}));
  auto held = [&] { return !probe.get<double>().owns_exclusively(); };
  // through the data, and through expressions that operations capture without listing them
  for (bool captured : {false, true}) {
    Expr e = Expr::leaf(Data(probe));
    for (int i = 0; i < n; ++i)
      e = captured ? Expr::leaf(Data()).then([prev = e](Data d, const Context&) { return d; }) : e.then(table_op("copy"));
    CHECK(held());
    e = Expr();
    CHECK(!held());
  }
}
