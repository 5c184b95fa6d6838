#include "impl_ops.hpp"

#include "impl_cast.hpp"
#include "zandor/base/pool.hpp"
#include "zandor/elementwise/arith.hpp"
#include "zandor/elementwise/dot.hpp"
#include "zandor/elementwise/logic.hpp"
#include "zandor/elementwise/operand_kind.hpp"
#include "zandor/elementwise/power.hpp"
#include "zandor/elementwise/where.hpp"

namespace vornix::ops {

namespace {

// Bytes a cell of the array takes (8 for every wider or larger type: a
// bound for the decision below, not a size to allocate by).
size_t element_bytes(const ArrOk& a) {
  switch (a.dtype()) {
    case DataType::Bool: return 1;
    case DataType::F32:
    case DataType::I32:
    case DataType::OptF32:
    case DataType::OptI32: return 4;
    default: return 8;
  }
}

// Operators take no `par`: a large one is shared out by the pool where
// that pays (the result is the same bytes either way), a cell that costs
// `cost` of a light pass counted that many times.
bool worth_sharing(const ArrOk& a, const ArrOk& b, size_t cost = 1) {
  // (a unary operator asks of its input alone: its size is counted once)
  const size_t na = a.size(), nb = &a == &b ? na : b.size(), n = std::max(na, nb);
  if (!pool::worth_sharing(n, size_t(-1), cost)) return false;  // few cells: whatever their width
  const size_t wa = element_bytes(a), wb = element_bytes(b);
  const size_t bytes = na * wa + nb * wb + n * std::max(wa, wb);
  return pool::worth_sharing(n, bytes, cost);
}

// The array of a settled operand (an array, a PyExpr's: never changed once
// shared), read in place without a copy of its handle; null for any other,
// which is evaluated.
const ArrOk* settled_operand(const Expr& e) { return e.node().settled_array(); }

// The left operand is taken over (its buffer is reused when nobody else
// holds it) before the right one is evaluated, so a failure of the left is
// reported first.
template <ArrOk (*F)(ArrOk, const ArrOk&, bool)>
Expr::Op binary(Expr right, bool left_number) {
  const bool right_number = right.is_python_number();
  return Expr::Op(
      [left_number, right_number](Data&& d, const Operands& ops, const Context& ctx) -> Data {
        return std::move(d).with_arr(ctx, [&](ArrOk&& left) {
          if (!right_number && !left_number)
            if (const ArrOk* r = settled_operand(ops[0])) {
              const bool par = worth_sharing(left, *r);
              return Data(F(std::move(left), *r, par));
            }
          ArrOk r = ops[0].view_arr(ctx);
          if (right_number)
            python_number_as(r, left);
          else if (left_number)
            python_number_as(left, r);
          const bool par = worth_sharing(left, r);
          return Data(F(std::move(left), r, par));
        });
      },
      {std::move(right)});
}

// The right operand of a logical operation, brought to Bool by the cast a
// Bool operand skips: a Bool operand (the usual one) is read as it is, with
// no node made for it at every evaluation.
ArrOk as_bool_operand(const Expr& right, const Context& ctx) {
  ArrOk r = right.view_arr(ctx);
  if (r.is<bool>()) return r;
  static const Expr::Op cast = cast_bool();
  return cast.run(Data(std::move(r)), ctx).into_arr(ctx);
}

template <ArrOk (*F)(ArrOk, const ArrOk&, bool)>
Expr::Op logical(Expr right) {
  return Expr::Op(
      [](Data&& d, const Operands& ops, const Context& ctx) -> Data {
        return std::move(d).with_arr(ctx, [&](ArrOk&& left) {
          if (const ArrOk* r = settled_operand(ops[0]); r && r->is<bool>()) {
            const bool par = worth_sharing(left, *r);
            return Data(F(std::move(left), *r, par));
          }
          const ArrOk r = as_bool_operand(ops[0], ctx);
          const bool par = worth_sharing(left, r);
          return Data(F(std::move(left), r, par));
        });
      },
      {std::move(right)});
}

const char* compare_name(Cmp op) {
  switch (op) {
    case Cmp::Lt: return "lt";
    case Cmp::Le: return "le";
    case Cmp::Eq: return "eq";
    case Cmp::Ne: return "ne";
    case Cmp::Gt: return "gt";
    default: return "ge";
  }
}

}  // namespace

Expr::Op add(Expr right, bool left_number) { return binary<vornix::add>(std::move(right), left_number).named("add"); }
Expr::Op sub(Expr right, bool left_number) { return binary<vornix::sub>(std::move(right), left_number).named("sub"); }
Expr::Op mul(Expr right, bool left_number) { return binary<vornix::mul>(std::move(right), left_number).named("mul"); }
Expr::Op truediv(Expr right, bool left_number) { return binary<vornix::truediv>(std::move(right), left_number).named("truediv"); }

Expr::Op neg() {
  return Expr::Op([](Data&& d, const Context& ctx) -> Data {
           return std::move(d).with_arr(ctx, [](ArrOk&& a) { return Data(vornix::neg(std::move(a))); });
         })
      .named("neg");
}

Expr::Op compare(Cmp op, Expr right, bool par) {
  const bool right_number = right.is_python_number(), below_int64 = right.is_int_below_int64();
  return Expr::Op(
      [op, par, right_number, below_int64](Data&& d, const Operands& ops, const Context& ctx) -> Data {
        return std::move(d).with_arr(ctx, [&](const ArrOk& left) {
          if (!right_number)
            if (const ArrOk* r = settled_operand(ops[0]))
              return Data(vornix::compare(op, left, *r, par || worth_sharing(left, *r)));
          ArrOk r = ops[0].view_arr(ctx);
          if (right_number) compared_number_as(r, left, below_int64);
          return Data(vornix::compare(op, left, r, par || worth_sharing(left, r)));
        });
      },
      {std::move(right)})
      .named(compare_name(op));
}

Expr::Op logical_and(Expr right) { return logical<vornix::logical_and>(std::move(right)).named("and"); }
Expr::Op logical_or(Expr right) { return logical<vornix::logical_or>(std::move(right)).named("or"); }

Expr::Op logical_not() {
  return Expr::Op([](Data&& d, const Context& ctx) -> Data {
           return std::move(d).with_arr(ctx, [](ArrOk&& arr) {
             const bool par = worth_sharing(arr, arr);
             return Data(vornix::logical_not(std::move(arr), par));
           });
         })
      .named("invert");
}

// The cast truncates floats (0.5 would be False in silence): the operators
// refuse a float that is neither 0 nor 1, as masks, all and any do.
Expr::Op cast_bool() {
  return Expr::Op([](Data&& d, const Context& ctx) -> Data {
           // (an array of Bool, the usual input, passes on without a copy of its handle)
           if (const ArrOk* held = std::get_if<ArrOk>(&d.v); held && held->is<bool>()) return std::move(d);
           const ArrOk arr = d.view_arr(ctx);
           if (arr.is<bool>()) return std::move(d);
           refuse_fractions(arr);
           return Data(cast_to(std::move(d).into_arr(ctx), DataType::Bool));
         })
      .named("cast")
      .passes_bools();
}

// (never freed: nodes freed during the process's exit may still hold them)
const std::shared_ptr<const Expr::Op>& shared_logical_not() {
  static const auto* op = new std::shared_ptr<const Expr::Op>(std::make_shared<const Expr::Op>(logical_not()));
  return *op;
}
const std::shared_ptr<const Expr::Op>& shared_cast_bool() {
  static const auto* op = new std::shared_ptr<const Expr::Op>(std::make_shared<const Expr::Op>(cast_bool()));
  return *op;
}

Expr::Op matmul(Expr right) {
  return Expr::Op(
      [](Data&& d, const Operands& ops, const Context& ctx) -> Data {
        // an array input is taken over: no copy of its storage, no count taken
        const ArrOk left = std::move(d).take_or_view_arr(ctx);
        const ArrOk r = ops[0].view_arr(ctx);
        return Data(vornix::matmul(left, r));
      },
      {std::move(right)})
      .named("matmul");
}

Expr::Op power(Expr exponent, bool par, bool operator_form) {
  const bool number = exponent.is_python_number();
  return Expr::Op(
      [par, operator_form, number](Data&& d, const Operands& ops, const Context& ctx) -> Data {
        // (the base and an exponent over an array are read where they lie, without copies of their handles)
        return std::move(d).with_arr(ctx, [&](const ArrOk& base) {
          const auto raised = [&](const ArrOk& e) {
            const size_t cost = dtype_is_float(e.dtype()) ? kFloatPowerCost : 1;
            return Data(vornix::power(base, e, par || (operator_form && worth_sharing(base, e, cost))));
          };
          if (!number)
            if (const ArrOk* e = settled_operand(ops[0])) return raised(*e);
          ArrOk e = ops[0].view_arr(ctx);
          // (a float power of an F32 base is F64: its Python number stays F64)
          if (number && numeric_type(base) != DataType::F32) python_number_as(e, base);
          return raised(e);
        });
      },
      {std::move(exponent)})
      .named("pow");
}

}  // namespace vornix::ops
