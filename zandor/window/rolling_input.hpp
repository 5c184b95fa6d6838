// The values of a numeric array as doubles, for the statistics that do all
// their arithmetic in doubles: one instantiation of their frame serves every
// element type.
#pragma once

#include "rolling_frame.hpp"
#include "zandor/core/arrok.hpp"

namespace vornix::rolling {

// A float64 array is read in place (`view`); any other element type is
// converted once (missing values become NaN) into `owned`, C order when the
// array is C-contiguous and F order otherwise, so the output of the frame
// follows the input's layout either way.  `row`: the array itself is
// C-contiguous.  Other element types stop with the unsupported-dtype panic.
struct AsF64 {
  NdArray<double> owned;
  NdView<const double> view;
  bool row = false;
};
AsF64 numeric_as_f64(const ArrOk& arr);  // NumericTypes
AsF64 plain_as_f64(const ArrOk& arr);    // F32, F64, I32, I64

// Rolls `stat` over converted values exactly as roll_axis over the array
// itself: every cell is read as a double there too, and the output takes
// the layout the array's own would (row-major when the array is C-contiguous).
template <class Stat>
NdArray<double> roll_as_f64(const AsF64& x, int32_t axis, bool par, const Stat& stat, size_t window,
                            size_t min_periods) {
  return roll_inputs(In1<double>{x.view, x.row}, axis, par, stat, window, min_periods);
}

}  // namespace vornix::rolling
