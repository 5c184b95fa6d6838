// Views and shape operations: the same elements under another geometry.
//
// Every view operation takes its input over (no copy: a shared input is
// looked at, not copied) and returns a read-only view that keeps the input's
// memory alive.  Only reshape may copy, when no strides can express the
// requested shape over the elements as they lie.
#include "zandor/elementwise/cast.hpp"
#include "zandor/lazy/expr_core/impls/impl_view.hpp"
#include "zandor/lazy/expr_core/op_table.hpp"

namespace vornix {

namespace {

constexpr Param kAxis[] = {{"axis", ArgKind::I32}};
constexpr Param kTwoAxes[] = {{"ax", ArgKind::I32}, {"bx", ArgKind::I32}};
constexpr Param kAxes[] = {{"axes", ArgKind::Expr}};
constexpr Param kShape[] = {{"shape", ArgKind::Expr}};
constexpr Param kOther[] = {{"other", ArgKind::Expr}};

// The input under the geometry that step makes of its own.
template <class Step>
Expr::Op view_op(Step step) {
  return [step](Data&& d, const Context& ctx) -> Data {
    ArrOk in = std::move(d).into_arr(ctx);
    return Data(restrided(in, step(geometry_of(in))));
  };
}

// The extents a shape operand asks for, read in logical order whatever its
// strides.  A zero-axis operand n asks for one axis of n.
struct Requested {
  Shape shape;
  bool scalar;
};
Requested requested_shape(const ArbArray<uint64_t>& s) {
  if (s.ndim() > 1) throw StrError("shape must be 0 or 1 dim");
  Requested r{Shape{}, s.ndim() == 0};
  for_each_ptr(s.view(), [&](const uint64_t* p) { r.shape.push_back(*p); });
  return r;
}

Expr::Op t(const Args&) {
  return view_op([](Geometry g) { return transposed(std::move(g)); });
}

Expr::Op swap_axes(const Args& a) {
  const int64_t ax = a.i32("ax"), bx = a.i32("bx");
  return view_op([ax, bx](Geometry g) { return swapped(std::move(g), ax, bx); });
}

// Axes given as floats are truncated as the cast does, but NaN (or None) names
// no axis: the cast would read it as axis 0.
void refuse_missing_axes(const ArrOk& axes) {
  if (!(axes.is<float>() || axes.is<double>() || axes.is<Opt<float>>() || axes.is<Opt<double>>())) return;
  dispatch<TypeList<float, double, Opt<float>, Opt<double>>>(axes, []<class T>(const ArbArray<T>& a) {
    for_each_ptr(a.view(), [](const T* p) {
      const double x = cell_f64(*p);
      if (x != x) throw StrError("an axis must be a number, got NaN");
    });
  });
}

Expr::Op permuted_axes(const Args& a) {
  Expr axes = a.expr("axes");
  return Expr::Op(
      [](Data&& d, const Operands& ops, const Context& ctx) -> Data {
        ArrOk in = std::move(d).into_arr(ctx);
        const ArrOk given = ops[0].view_arr(ctx);
        refuse_missing_axes(given);
        ArbArray<int64_t> list = cast_i64(given.view());
        if (list.ndim() > 1) throw StrError(kIncompatibleShape);
        std::vector<int64_t> order;
        for_each_ptr(list.view(), [&](const int64_t* p) { order.push_back(*p); });
        return Data(restrided(in, permuted(geometry_of(in), order)));
      },
      {std::move(axes)});
}

Expr::Op insert_axis(const Args& a) {
  const int64_t axis = a.i32("axis");
  return view_op([axis](Geometry g) { return with_new_axis(std::move(g), axis); });
}

Expr::Op remove_axis(const Args& a) {
  const int64_t axis = a.i32("axis");
  return view_op([axis](Geometry g) { return without_axis(std::move(g), axis); });
}

Expr::Op diag(const Args&) {
  return view_op([](Geometry g) { return diagonal(std::move(g)); });
}

// The elements in row-major order under the requested shape: a view when
// strides can express it (numpy's rule), otherwise a row-major copy.
Expr::Op reshape(const Args& a) {
  Expr shape = a.expr("shape");
  return Expr::Op(
      [](Data&& d, const Operands& ops, const Context& ctx) -> Data {
        ArrOk in = std::move(d).into_arr(ctx);
        // The plain cast: a negative length is a length no input has (or 0 from a float, which an
        // empty input takes).
        const Shape s = requested_shape(cast_usize(ops[0].view_arr(ctx).view())).shape;
        check_reshape_count(s, in.size());
        if (std::optional<Strides> st = reshape_strides(geometry_of(in), s))
          return Data(restrided(in, Geometry{s, std::move(*st), 0}));
        return Data(reshaped_copy(in, s));
      },
      {std::move(shape)});
}

Expr::Op broadcast_to(Expr shape) {
  return Expr::Op(
      [](Data&& d, const Operands& ops, const Context& ctx) -> Data {
        ArrOk in = std::move(d).into_arr(ctx);
        const Requested r = requested_shape(cast_dims(ops[0].view_arr(ctx).view()));
        std::optional<Geometry> g = broadcast_geometry(geometry_of(in), r.shape);
        if (!g)
          throw StrError("Can not broadcast to shape: " +
                         (r.scalar ? std::to_string(r.shape[0]) : shape_text(r.shape)));
        return Data(restrided(in, *g));
      },
      {std::move(shape)});
}

Expr::Op broadcast(const Args& a) { return broadcast_to(a.expr("shape")); }

// Only the other expression's shape is read, so its element type does not matter.
Expr::Op broadcast_with(const Args& a) { return broadcast_to(a.expr("other").then(ops::shape())); }

Expr::Op ndim(const Args&) { return ops::ndim(); }

}  // namespace

std::vector<OpRow> view_rows() {
  return {
      {"t", params::None, &t, "Return a transposed view of the array."},
      {"swap_axes", kTwoAxes, &swap_axes,
       "Swap axes ax and bx.\n\nThis does not move any data, it just adjusts the array\u2019s dimensions and "
       "strides."},
      {"permuted_axes", kAxes, &permuted_axes,
       "Permute the axes.\n\nThis does not move any data, it just adjusts the array\u2019s dimensions and "
       "strides.\n\ni in the j-th place in the axes sequence means self's i-th axis becomes "
       "self.permuted_axes()'s j-th axis"},
      {"insert_axis", kAxis, &insert_axis, "Insert new array axis at axis and return the result."},
      {"remove_axis", kAxis, &remove_axis, "Remove new array axis at axis and return the result."},
      {"reshape", kShape, &reshape},
      {"broadcast", kShape, &broadcast},
      {"broadcast_with", kOther, &broadcast_with},
      {"diag", params::None, &diag,
       "Return a view of the diagonal elements of the array.\n\nThe diagonal is simply the sequence indexed by "
       "(0, 0, .., 0), (1, 1, ..., 1) etc as long as all axes have elements.\n\nSafety\nthe data for the array "
       "view should exist"},
      {"ndim", params::None, &ndim, "Return the number of dimensions (axes) in the array"},
  };
}

}  // namespace vornix
