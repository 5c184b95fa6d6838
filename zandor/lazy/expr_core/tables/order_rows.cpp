// Ordering operations along an axis: argsort, rank, split_group, partition,
// arg_partition, quantile, median, winsorize and zscore.
#include "zandor/eager/order_ops.hpp"
#include "zandor/lazy/expr_core/op_table.hpp"

namespace vornix {

namespace {

constexpr Param kArgsort[] = {
    {"rev", ArgKind::Bool, "False"}, {"axis", ArgKind::I32, "0"}, {"par", ArgKind::Bool, "False"}};
constexpr Param kRank[] = {{"pct", ArgKind::Bool, "False"},
                           {"rev", ArgKind::Bool, "False"},
                           {"axis", ArgKind::I32, "0"},
                           {"par", ArgKind::Bool, "False"}};
constexpr Param kSplitGroup[] = {{"group", ArgKind::U64},
                                 {"rev", ArgKind::Bool, "False"},
                                 {"axis", ArgKind::I32, "0"},
                                 {"par", ArgKind::Bool, "False"}};
// Shared by partition and arg_partition, whose common builder reads exactly these five names.
constexpr Param kPartition[] = {{"kth", ArgKind::U64},
                                {"sort", ArgKind::Bool, "True"},
                                {"rev", ArgKind::Bool, "False"},
                                {"axis", ArgKind::I32, "0"},
                                {"par", ArgKind::Bool, "False"}};
// "...": left out, the method's own default
constexpr Param kQuantile[] = {{"q", ArgKind::F64},
                               {"method", ArgKind::OptStr, "..."},
                               {"axis", ArgKind::I32, "0"},
                               {"par", ArgKind::Bool, "False"}};
constexpr Param kWinsorize[] = {{"method", ArgKind::OptStr, "..."},
                                {"method_params", ArgKind::OptF64, "0.01"},
                                {"stable", ArgKind::Bool, "False"},
                                {"axis", ArgKind::I32, "0"},
                                {"par", ArgKind::Bool, "False"}};
constexpr Param kZscore[] = {{"stable", ArgKind::Bool, "False"},
                             {"axis", ArgKind::I32, "0"},
                             {"par", ArgKind::Bool, "False"},
                             {"_warning", ArgKind::Bool, "True"}};

// Works only for rows whose parameters include both "axis" and "par", as each row below does,
// median through params::AxisPar.
OrderAxis axis_par(const Args& a) { return {a.i32("axis"), a.flag("par")}; }

// The arguments are read while the operation is built and copied into the lambda, so a bad
// argument shows up before any array is evaluated and the operation can run again with the same
// settings.
Expr::Op argsort(const Args& a) {
  const bool rev = a.flag("rev");
  const OrderAxis ap = axis_par(a);
  return [=](Data&& d, const Context& ctx) -> Data { return Data(order_argsort(d.view_arr(ctx), rev, ap)); };
}

// pct and rev are neighbouring bools in the call to order_rank, so swapping them would still
// compile and change the result.
Expr::Op rank(const Args& a) {
  const bool pct = a.flag("pct"), rev = a.flag("rev");
  const OrderAxis ap = axis_par(a);
  return [=](Data&& d, const Context& ctx) -> Data { return Data(order_rank(d.view_arr(ctx), pct, rev, ap)); };
}

Expr::Op split_group(const Args& a) {
  const uint64_t group = a.u64("group");
  const bool rev = a.flag("rev");
  const OrderAxis ap = axis_par(a);
  // Reads the input through a view and leaves it as it is; group, rev and ap are copies held by
  // the operation.
  return [=](Data&& d, const Context& ctx) -> Data {
    return Data(order_split_group(d.view_arr(ctx), group, rev, ap));
  };
}

// Partition and arg_partition differ only in the kernel, which must have exactly this signature.
// The two bools are sort, then rev; a kernel that took them the other way round would still fit
// the type.
template <ArrOk (*Kernel)(const ArrOk&, uint64_t, bool, bool, OrderAxis)>
Expr::Op partition_like(const Args& a) {
  const uint64_t kth = a.u64("kth");
  const bool sort = a.flag("sort"), rev = a.flag("rev");
  const OrderAxis ap = axis_par(a);
  return [=](Data&& d, const Context& ctx) -> Data { return Data(Kernel(d.view_arr(ctx), kth, sort, rev, ap)); };
}

// The method text is parsed once, here, and the operation keeps only the resulting enum value. An
// omitted method reaches the parser as an empty optional, so the default is chosen there and not
// in this builder.
Expr::Op quantile(const Args& a) {
  const double q = a.f64("q");
  const QuantileMethod m = parse_quantile_method(a.opt_str("method"));
  const OrderAxis ap = axis_par(a);
  return [=](Data&& d, const Context& ctx) -> Data { return Data(order_quantile(d.view_arr(ctx), q, m, ap)); };
}

// Has no settings of its own beyond the axis and par, hence the shared parameter set in its row.
Expr::Op median(const Args& a) {
  const OrderAxis ap = axis_par(a);
  return [=](Data&& d, const Context& ctx) -> Data { return Data(order_median(d.view_arr(ctx), ap)); };
}

Expr::Op winsorize(const Args& a) {
  const WinsorizeMethod m = parse_winsorize_method(a.opt_str("method"));
  // Left out, this is the 0.01 of the signature; an explicit None can still arrive as an empty
  // optional, which is passed on unchanged.
  const std::optional<double> p = a.opt_f64("method_params");
  const bool stable = a.flag("stable");
  const OrderAxis ap = axis_par(a);
  return [=](Data&& d, const Context& ctx) -> Data {
    // The kernel receives the array as an rvalue and can take it over, where the operations above
    // only view theirs. The inner lambda captures by reference, which holds because with_arr
    // returns its result and so has called it before the captured values go away.
    return std::move(d).with_arr(ctx, [&](ArrOk&& in) { return Data(order_winsorize(std::move(in), m, p, stable, ap)); });
  };
}

Expr::Op zscore(const Args& a) {
  const bool stable = a.flag("stable");
  const OrderAxis ap = axis_par(a);
  return [=](Data&& d, const Context& ctx) -> Data {
    // Input is handed over in the same way as in winsorize.
    return std::move(d).with_arr(ctx, [&](ArrOk&& in) { return Data(order_zscore(std::move(in), stable, ap)); });
  };
}

}  // namespace

// The text in each row is the method's name, and the Param table beside it must declare the names
// its builder asks for.
std::vector<OpRow> order_rows() {
  return {
      {"argsort", kArgsort, &argsort},
      {"rank", kRank, &rank},
      {"split_group", kSplitGroup, &split_group},
      {"partition", kPartition, &partition_like<&order_partition>},
      {"arg_partition", kPartition, &partition_like<&order_arg_partition>},
      {"quantile", kQuantile, &quantile},
      {"median", params::AxisPar, &median},
      {"winsorize", kWinsorize, &winsorize},
      {"zscore", kZscore, &zscore},
  };
}

}  // namespace vornix
