// Element-wise mathematics, predicates, value functions, distributions and
// the counting and boolean reductions along an axis.
#include "zandor/eager/lane_counts.hpp"
#include "zandor/elementwise/cast.hpp"
#include "zandor/elementwise/math.hpp"
#include "zandor/elementwise/operand_kind.hpp"
#include "zandor/lazy/expr_core/op_table.hpp"

namespace vornix {

namespace {

constexpr Param kBase[] = {{"base", ArgKind::F64}};
constexpr Param kPrecision[] = {{"precision", ArgKind::I32}};
constexpr Param kCountValue[] = {
    {"value", ArgKind::Operand}, {"axis", ArgKind::I32, "0"}, {"par", ArgKind::Bool, "False"}};
constexpr Param kNormCdf[] = {{"mean", ArgKind::OptF64, "None"}, {"std", ArgKind::OptF64, "None"}};
// df is an expression, evaluated each time the operation runs, while loc and scale are plain
// numbers fixed when the operation is built.
constexpr Param kTCdf[] = {
    {"df", ArgKind::Expr}, {"loc", ArgKind::OptF64, "None"}, {"scale", ArgKind::OptF64, "None"}};
constexpr Param kFCdf[] = {{"df1", ArgKind::Expr}, {"df2", ArgKind::Expr}};

constexpr const char* kLogDoc =
    "Returns the logarithm of the number with respect to an arbitrary base.\n\nThe result might not be correctly "
    "rounded owing to implementation details;\n`self.log2()` can produce more accurate results for base 2,\nand "
    "`self.log10()` can produce more accurate results for base 10.";

// F is a template argument, so the lambda captures nothing and each function gets its own
// instance. The input is passed as an rvalue, which lets math_map receive the array itself and not
// just a view.
template <MathFn F>
Expr::Op math(const Args&) {
  return [](Data&& d, const Context& ctx) -> Data { return Data(math_map(std::move(d).take_or_view_arr(ctx), F)); };
}

// Unlike math, this only views the input, as the result is a separate array of answers.
template <Predicate P>
Expr::Op predicate(const Args&) {
  return [](Data&& d, const Context& ctx) -> Data { return Data(predicate_map(d.view_arr(ctx), P)); };
}

Expr::Op log(const Args& a) {
  const double base = a.f64("base");
  return [base](Data&& d, const Context& ctx) -> Data { return Data(log_base(std::move(d).take_or_view_arr(ctx), base)); };
}

// Serves both the "round" and "__round__" rows. Python's round(e, 2) calls e.__round__(2), so both
// spellings give the same operation with p = 2.
Expr::Op round(const Args& a) {
  const int32_t p = a.i32("precision");
  return [p](Data&& d, const Context& ctx) -> Data { return Data(round_places(d.view_arr(ctx), p)); };
}

Expr::Op abs(const Args&) {
  return [](Data&& d, const Context& ctx) -> Data { return Data(abs_map(d.view_arr(ctx))); };
}

Expr::Op sign(const Args&) {
  return [](Data&& d, const Context& ctx) -> Data { return Data(sign_map(d.view_arr(ctx))); };
}

Expr::Op count(const Args& a) {
  // Held in a local because the two facts about it below must be read before it is moved into the
  // operand list. When the operation runs it sees only the evaluated array, so these facts travel
  // in the captures.
  Expr value = a.expr("value");
  const int32_t axis = a.i32("axis");
  const bool par = a.flag("par");
  // a bare Python number counts as numpy's == compares it: 0.1 against F32 as float32(0.1)
  const bool number = value.is_python_number(), below_int64 = value.is_int_below_int64();
  return Expr::Op(
      [axis, par, number, below_int64](Data&& d, const Operands& ops, const Context& ctx) -> Data {
        const ArrOk arr = d.view_arr(ctx);
        ArrOk v = ops[0].view_arr(ctx);
        // Adjusts v itself to suit the type of arr, so it has to come before the count. A value
        // that was not a bare Python number is compared as it was evaluated.
        if (number) compared_number_as(v, arr, below_int64);
        return Data(count_value(arr, v, axis, par));
      },
      {std::move(value)});
}

// The kernel is a template argument, so "all" and "any" share this builder and differ only in the
// lane function named in their rows.
template <ArrOk (*F)(const ArrOk&, int32_t, bool)>
Expr::Op truth(const Args& a) {
  const int32_t axis = a.i32("axis");
  const bool par = a.flag("par");
  return [axis, par](Data&& d, const Context& ctx) -> Data { return Data(F(d.view_arr(ctx), axis, par)); };
}

// ---------------------------------------------------------------- distributions

// The input of a distribution function; the types that cannot be read as
// numbers stop before the parameters are looked at.
ArrOk cdf_input(const Data& d, const Context& ctx) {
  ArrOk arr = d.view_arr(ctx);
  if (arr.is<PyObj>() || arr.is<VecUsize>()) refuse_type(kCastUnimplemented);
  return arr;
}

// One number from a parameter expression: a 0-d array's element or the
// first element of a 1-d one, as F64.
double parameter(const Expr& e, const Context& ctx, const char* fn, const char* name) {
  // The cast array needs a name: v only points into it and is read until the return. For example a
  // 0-d 5 gives 5.0 and [3, 9] gives 3.0 with the 9 ignored, while an empty array or one of two or
  // more axes throws.
  const ArbArray<double> f = cast_f64(e.view_arr(ctx).view());
  const NdView<const double> v = f.view();
  if (v.ndim() > 1) throw StrError(kIncompatibleShape);
  // shape[0] exists only when there is an axis, so the rank is tested first. A 0-d array has one
  // element and cannot be empty.
  if (v.ndim() == 1 && v.shape[0] == 0)
    throw StrError(std::string(fn) + ": " + name + " is an empty array");
  return *v.ptr;
}

// An absent mean or std is passed on as an empty optional; no default is filled in here.
Expr::Op norm(const Args& a) {
  const std::optional<double> mean = a.opt_f64("mean"), std = a.opt_f64("std");
  return [mean, std](Data&& d, const Context& ctx) -> Data { return Data(norm_cdf(cdf_input(d, ctx), mean, std)); };
}

Expr::Op student(const Args& a) {
  Expr df = a.expr("df");
  const std::optional<double> loc = a.opt_f64("loc"), scale = a.opt_f64("scale");
  return Expr::Op(
      [loc, scale](Data&& d, const Operands& ops, const Context& ctx) -> Data {
        // A statement of its own, not an argument of t_cdf: C++ does not fix the order in which
        // arguments are evaluated, so nesting it there could evaluate df before the input's type
        // is checked.
        ArrOk arr = cdf_input(d, ctx);
        return Data(t_cdf(std::move(arr), parameter(ops[0], ctx, "t_cdf", "df"), loc, scale));
      },
      {std::move(df)});
}

Expr::Op fisher(const Args& a) {
  Expr df1 = a.expr("df1"), df2 = a.expr("df2");
  return Expr::Op(
      [](Data&& d, const Operands& ops, const Context& ctx) -> Data {
        ArrOk arr = cdf_input(d, ctx);
        // Read one after the other for the same reason: when both parameters are bad, the error
        // raised is the one for df1.
        const double n1 = parameter(ops[0], ctx, "f_cdf", "df1");
        const double n2 = parameter(ops[1], ctx, "f_cdf", "df2");
        return Data(f_cdf(std::move(arr), n1, n2));
      },
      {std::move(df1), std::move(df2)});
}

}  // namespace

std::vector<OpRow> math_rows() {
  // The two list macros call VORNIX_ROW once per entry, so it is defined for functions, undefined,
  // then defined again for predicates. An entry (x, Y, doc) of the first list becomes a row named
  // "x" built by math<MathFn::Y>.
  std::vector<OpRow> rows = {
#define VORNIX_ROW(name, e, doc) OpRow{#name, params::None, &math<MathFn::e>, doc},
      VORNIX_MATH_FNS(VORNIX_ROW)
#undef VORNIX_ROW
#define VORNIX_ROW(name, e, doc) OpRow{#name, params::None, &predicate<Predicate::e>, doc},
      VORNIX_PREDICATES(VORNIX_ROW)
#undef VORNIX_ROW
      OpRow{"log", kBase, &log, kLogDoc},
      OpRow{"round", kPrecision, &round},
      OpRow{"__round__", kPrecision, &round},
      OpRow{"abs", params::None, &abs},
      OpRow{"sign", params::None, &sign, "Returns the sign of each element."},
      OpRow{"count_value", kCountValue, &count},
      OpRow{"all", params::AxisPar, &truth<&lanes_all>},
      OpRow{"any", params::AxisPar, &truth<&lanes_any>},
      OpRow{"norm_cdf", kNormCdf, &norm},
      OpRow{"t_cdf", kTCdf, &student},
      OpRow{"f_cdf", kFCdf, &fisher},
  };
  return rows;
}

}  // namespace vornix
