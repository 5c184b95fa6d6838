#include "impl_own.hpp"

#include <array>
#include <cmath>
#include <cstdint>
#include <string>

#include "zandor/base/float_text.hpp"
#include "zandor/base/pool.hpp"
#include "zandor/elementwise/where.hpp"

namespace vornix::own {

namespace {

// Operands the evaluator computes before the operation runs (it then only reads them).
std::vector<Expr> operands(std::initializer_list<const std::optional<Expr>*> list) {
  std::vector<Expr> out;
  for (const std::optional<Expr>* e : list)
    if (*e) out.push_back(**e);
  return out;
}

// An axis given as an expression, of an array of `ndim` axes, truncated
// toward zero as the cast does; but NaN (or None) names no axis and a number
// beyond 32 bits is out of bounds (the cast would read NaN as axis 0 and wrap
// 2**32 to it).
int32_t axis_value(const Expr* axis, const Context& ctx, size_t ndim) {
  if (!axis) return 0;
  const double x = std::trunc(single_value<double>(axis->view_arr(ctx), "axis"));
  if (x != x) throw StrError("the axis must be a number, got NaN");
  if (!(x >= INT32_MIN && x <= INT32_MAX)) {
    const std::string text = std::abs(x) < 0x1p63 ? std::to_string(static_cast<int64_t>(x)) : float_text_debug(x);
    throw StrError("axis " + text + " is out of bounds for array of dimension " + std::to_string(ndim));
  }
  return static_cast<int32_t>(x);
}

// join(the flowing array and the evaluated others, in order): two or more
// others are evaluated side by side on the pool; one, the usual join of two,
// is read without a list.
template <class Join>
ArrOk join_gathered(Data& d, const Context& ctx, std::span<const Expr> others, Join join) {
  if (others.size() == 1) {
    const std::array<ArrOk, 2> both{d.view_arr(ctx), others[0].view_arr(ctx)};
    return join(std::span<const ArrOk>(both));
  }
  std::vector<ArrOk> all(others.size() + 1);
  all[0] = d.view_arr(ctx);
  if (!others.empty())
    pool::parallel_tasks(others.size(), [&](size_t i) { all[i + 1] = others[i].view_arr(ctx); });
  return join(std::span<const ArrOk>(all));
}

// The fill value of fillna; text that does not read as a number is the
// caller's mistake, named as the fill value.
FillValue fill_number(const ArrOk& value) {
  try {
    return fill_value_of(value);
  } catch (const StrError& e) {
    if (value.dtype() != DataType::String && value.dtype() != DataType::Str) throw;
    throw StrError("the fill value must be a number: " + e.message());
  }
}

}  // namespace

Expr::Op clip(ClipBound min, ClipBound max, int32_t axis, bool par) {
  return [=](Data&& d, const Context& ctx) -> Data {
    return std::move(d).with_arr(ctx, [&](ArrOk&& in) { return Data(vornix::clip(std::move(in), min, max, axis, par)); });
  };
}

Expr::Op fillna(FillMethod method, std::optional<Expr> value, int32_t axis, bool par) {
  std::vector<Expr> ops = operands({&value});
  return Expr::Op(
      [=](Data&& d, const Operands& held, const Context& ctx) -> Data {
        ArrOk a = std::move(d).into_arr(ctx);
        std::optional<FillValue> v;
        if (!held.empty()) v = fill_number(held[0].view_arr(ctx));
        return Data(vornix::fillna(std::move(a), method, v, axis, par));
      },
      std::move(ops));
}

Expr::Op dropna(std::optional<Expr> axis, bool all, bool par) {
  std::vector<Expr> ops = operands({&axis});
  return Expr::Op(
      [=](Data&& d, const Operands& held, const Context& ctx) -> Data {
        ArrOk a = d.view_arr(ctx);
        return Data(vornix::dropna(a, axis_value(held.get(0), ctx, a.ndim()), all, par));
      },
      std::move(ops));
}

Expr::Op select(Expr index, std::optional<Expr> axis, bool check) {
  std::optional<Expr> idx = std::move(index);
  std::vector<Expr> ops = operands({&idx, &axis});
  return Expr::Op(
      [=](Data&& d, const Operands& held, const Context& ctx) -> Data {
        ArrOk i = held[0].view_arr(ctx);
        ArrOk a = d.view_arr(ctx);
        if (i.ndim() > 1) throw StrError("The slice must be dim 0 or dim 1 when select on axis");
        return Data(vornix::select(a, i, axis_value(held.get(1), ctx, a.ndim()), check));
      },
      std::move(ops));
}

Expr::Op filter(Expr mask, std::optional<Expr> axis, bool par) {
  std::optional<Expr> m = std::move(mask);
  std::vector<Expr> ops = operands({&m, &axis});
  return Expr::Op(
      [=](Data&& d, const Operands& held, const Context& ctx) -> Data {
        ArrOk a = d.view_arr(ctx);
        ArbArray<bool> mb = mask_of(held[0].view_arr(ctx));
        const int32_t ax = axis_value(held.get(1), ctx, a.ndim());
        NdView<const uint8_t> bytes = mask_bytes(mb.view());
        if (bytes.ndim() > 1) throw StrError(kIncompatibleShape);
        if (bytes.ndim() == 0) bytes = NdView<const uint8_t>(bytes.ptr, Shape{1}, Strides{0});
        return Data(filter_mask(a, bytes, ax, par));
      },
      std::move(ops));
}

Expr::Op take_slice(int32_t axis, int64_t index) {
  return [=](Data&& d, const Context& ctx) -> Data {
    return std::move(d).with_arr(ctx, [&](ArrOk&& in) { return Data(vornix::take_slice(std::move(in), axis, index)); });
  };
}

Expr::Op where(Expr mask, Expr value, bool par) {
  return Expr::Op(
      [=](Data&& d, const Operands& held, const Context& ctx) -> Data {
        ArrOk a = d.view_arr(ctx);
        ArrOk mk = held[0].view_arr(ctx);
        ArrOk vl = held[1].view_arr(ctx);
        return Data(where_(a, mk, vl, par));
      },
      {std::move(mask), std::move(value)})
      .named("where_");
}

Expr::Op put_mask(Expr mask, Expr value, int32_t axis, bool par) {
  return Expr::Op(
      [=](Data&& d, const Operands& held, const Context& ctx) -> Data {
        ArrOk mk = held[0].view_arr(ctx);
        ArrOk vl = held[1].view_arr(ctx);
        return Data(vornix::put_mask(std::move(d).into_arr(ctx), mk, vl, axis, par));
      },
      {std::move(mask), std::move(value)})
      .named("put_mask");
}

Expr::Op if_then(Expr con, Expr then) {
  // `then` is evaluated only when it is chosen.
  return Expr::Op(
      [](Data&& d, const Operands& held, const Context& ctx) -> Data {
        ArrOk a = std::move(d).into_arr(ctx);
        const ArrOk c = held[0].view_arr(ctx);
        // one value decides: reading the first of several would ignore the rest
        if (c.size() > 1)
          throw StrError("The truth value of an array with more than one element is ambiguous: the condition of "
                         "if_then has " + std::to_string(c.size()) + " elements; reduce it with any() or all()");
        refuse_fractions(c);  // 0.5 is no truth value (the cast would read it as false)
        if (!single_value<bool>(c, "condition")) return Data(std::move(a));
        Expr chosen = held[1];
        return Data(std::move(chosen).eval_into_arr(ctx));
      },
      {std::move(con), std::move(then)})
      .evaluates_last(1);
}

// The others are evaluated here, side by side.
Expr::Op concat(Operands others, int32_t axis) {
  const size_t n = others.size();
  auto fn = [axis](Data&& d, const Operands& held, const Context& ctx) -> Data {
    return Data(
        join_gathered(d, ctx, held.all(), [axis](std::span<const ArrOk> all) { return vornix::concat(all, axis); }));
  };
  return Expr::Op(std::move(fn), std::move(others)).evaluates_last(n).named("concat");
}

Expr::Op stack(Operands others, int32_t axis) {
  const size_t n = others.size();
  auto fn = [axis](Data&& d, const Operands& held, const Context& ctx) -> Data {
    return Data(
        join_gathered(d, ctx, held.all(), [axis](std::span<const ArrOk> all) { return vornix::stack(all, axis); }));
  };
  return Expr::Op(std::move(fn), std::move(others)).evaluates_last(n).named("stack");
}

Expr::Op full(Expr value) {
  return Expr::Op(
      [](Data&& d, const Operands& held, const Context& ctx) -> Data {
        ArrOk v = held[0].view_arr(ctx);
        ArrOk shape = std::move(d).into_arr(ctx);
        return Data(vornix::full(shape, v));
      },
      {std::move(value)})
      .named("full");
}

Expr::Op arange(std::optional<Expr> start, std::optional<double> step) {
  std::vector<Expr> ops = operands({&start});
  return Expr::Op(
      [=](Data&& d, const Operands& held, const Context& ctx) -> Data {
        const double s = held.empty() ? 0.0 : single_value<double>(held[0].view_arr(ctx), "start");
        const double e = single_value<double>(std::move(d).into_arr(ctx), "end");
        return Data(vornix::arange(s, e, step.value_or(1.0)));
      },
      std::move(ops))
      .named("arange");
}

Expr::Op pick(size_t pos) {
  return [pos](Data&& d, const Context& ctx) -> Data {
    std::vector<ArrOk> items;
    try {
      items = d.view_arr_vec(ctx);
    } catch (const StrError&) {
      // a single array is a list of one; anything else fails here with its own message
      items.push_back(d.view_arr(ctx));
    }
    if (pos >= items.size())
      throw StrError("the output has " + std::to_string(items.size()) + " arrays, not " + std::to_string(pos + 1));
    return Data(items[pos].to_owned());
  };
}

std::vector<Expr> split_arr_vec(const Expr& node, size_t n) {
  std::vector<Expr> out;
  out.reserve(n);
  for (size_t i = 0; i < n; ++i) out.push_back(node.then(pick(i)));
  return out;
}

}  // namespace vornix::own
