// What the moments share whatever their power: the output, the cells read as
// doubles and the centres of the lanes.
#include "reduce_moments.hpp"

namespace vornix::reduce {

MomentRun moment_run(const ArrOk& arr, const ReduceArgs& r) {
  return dispatch<NumericTypes>(arr, [&]<class T>(const ArbArray<T>& a) {
    const NdView<const T> in = a.view();
    MomentRun run;
    const AxisOut ao = axis_out(in.shape, in.strides, r.axis);
    run.out = ao.zero_d ? NdArray<double>::scalar(0.0) : NdArray<double>::with_layout(ao.shape, ao.strides, 0);
    if (run.out.size() == 0) return run;
    run.grid = axis_grid(in.ptr, sizeof(T), in.shape, in.strides, r.axis, run.out.data(), sizeof(double));
    run.cells = cells_as<T, double>();
    if (r.stable) {
      run.centres = centre_means(arr, r.axis, r.par);
    } else {
      run.centres = NdArray<double>::uninit(Shape{run.out.size()});
      Grid g = run.grid;
      g.out = reinterpret_cast<char*>(run.centres.data());
      scan_grid(g, r.par, &scan_lane<double, T, &first_valid<T>>);
    }
    return run;
  });
}

}  // namespace vornix::reduce
