// var, std, skew and kurt along an axis: one F64 instantiation of the power
// sums per power, and what they share: the output, the cells read as doubles
// and the centres of the lanes.
#include "reduce_moments.hpp"

namespace vornix::reduce {

namespace {

// How the moments read the cells of an element type, and its first valid
// value of a lane.
struct MomentCells {
  Cells cells;
  LaneFn first_valid;
};
constexpr auto kMomentCells = []<class... Ts>(TypeList<Ts...>) {
  return std::array<MomentCells, sizeof...(Ts)>{
      MomentCells{cells_as<Ts, double>(), &scan_lane<double, Ts, &first_valid<Ts>>}...};
}(NumericTypes{});

}  // namespace

MomentRun moment_run(const ArrOk& arr, const ReduceArgs& r) {
  const Input in = numeric_input(arr);
  const MomentCells& mc = kMomentCells[in.type];
  MomentRun run;
  const AxisOut ao = axis_out(in.shape, in.strides, r.axis);
  run.out = ao.zero_d ? NdArray<double>::scalar(0.0) : NdArray<double>::with_layout(ao.shape, ao.strides, 0);
  if (run.out.size() == 0) return run;
  run.grid = axis_grid(in.ptr, in.elem, in.shape, in.strides, r.axis, run.out.data(), sizeof(double));
  run.cells = mc.cells;
  run.centres.resize(run.out.size());
  if (r.stable) {
    centre_means(in, r.axis, r.par, run.centres.data());
  } else {
    Grid g = run.grid;
    g.out = reinterpret_cast<char*>(run.centres.data());
    scan_grid(g, r.par, mc.first_valid);
  }
  return run;
}

}  // namespace vornix::reduce

namespace vornix {

using reduce::Moment;

ArrOk reduce_var(const ArrOk& arr, const ReduceArgs& r) { return reduce::moment<2>(arr, r, Moment::Var); }
ArrOk reduce_std(const ArrOk& arr, const ReduceArgs& r) { return reduce::moment<2>(arr, r, Moment::Std); }
ArrOk reduce_skew(const ArrOk& arr, const ReduceArgs& r) { return reduce::moment<3>(arr, r, Moment::Skew); }
ArrOk reduce_kurt(const ArrOk& arr, const ReduceArgs& r) { return reduce::moment<4>(arr, r, Moment::Kurt); }

}  // namespace vornix
