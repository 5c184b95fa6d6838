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

// n cells from p, s cells apart, as doubles (missing as NaN).
using LaneToF64 = void (*)(const char* p, ptrdiff_t s, size_t n, double* out);

// The sums of the windows of w positions ending at positions [lo, hi) of a
// lane of integer cells from p (contiguous), into out[lo, hi), each exact,
// carried on from `sum` (the window's ending at lo - 1, 0 at the lane
// start): the bits of every walk of the frame, whose sums of such values are
// all exact too.  False where it cannot tell them so (a cell too far out for
// the window, or no vector clone), out then undefined.
using LaneWindowSums = bool (*)(const char* p, size_t lo, size_t hi, size_t w, double& sum, double* out);

// An array of another numeric element type as the frame's input: its lanes'
// cells converted into doubles a stretch at a time, just before the walks
// read them (stages_v), through the conversion numeric_as_f64 makes of
// each cell; neighbouring lanes, which the frame walks row by row, take
// that whole copy.  (`bytes`: the array with its strides in bytes.)
struct InCells {
  using S = Src1<double>;
  static constexpr bool nullable = false;
  static constexpr bool stages = true;
  const ArrOk& arr;
  NdView<const char> bytes;
  ptrdiff_t cell;
  LaneToF64 lane;
  bool row;
  LaneWindowSums sums = nullptr;
  const Shape& shape() const { return bytes.shape; }
  bool c_order() const { return row; }
  bool unit(size_t k) const { return bytes.strides[k] == cell; }
  bool contiguous(size_t k) const { return bytes.strides[k] == cell || bytes.strides[k] == -cell; }
  void cells(size_t axis, size_t j, size_t lo, size_t hi, double* to) const {
    const ptrdiff_t s = bytes.strides[axis];
    lane(bytes.lane_start(axis, j) + static_cast<ptrdiff_t>(lo) * s, s / cell, hi - lo, to);
  }
  bool window_sums(size_t axis, size_t lo, size_t hi, size_t w, double& sum, double* to) const {
    return sums && bytes.strides[axis] == cell && sums(bytes.lane_start(axis, 0), lo, hi, w, sum, to);
  }
  template <class F>
  auto rows_whole(F&& f) const {
    const AsF64 x = numeric_as_f64(arr);
    return f(In1<double>{x.view, x.row});
  }
};

// A numeric array as the frame reads it: a float64 array in place (`f64`,
// lane null), any other as its cells (`bytes`: strides in bytes, cells of
// `cell` bytes) and their conversion.
struct NumericCells {
  NdView<const double> f64;
  NdView<const char> bytes;
  ptrdiff_t cell = 0;
  LaneToF64 lane = nullptr;
  LaneWindowSums sums = nullptr;  // (plain integer cells)
};
NumericCells numeric_cells(const ArrOk& arr);  // NumericTypes

// n float64 cells from p, s cells apart, copied (a LaneToF64).
void f64_cells(const char* p, ptrdiff_t s, size_t n, double* out);

// A float64 array that is one long lane of cells not next to each other
// along `axis`: its cells copied a stretch at a time for the walks (as the
// cells of other element types are), where the walks of a strided lane
// would read them in place, pieces side by side.  That pays for a reversed
// lane (whose in-place walks went two to three times slower than a
// contiguous one's), for windows every position restarts (the in-place
// walk of those steps cell by cell; sums have walks of their own there),
// and for cells each on a line of their own beyond the last-level cache
// (every piece a stream of lines of its own).  Either way the walks and
// their restart points are those of the lane, so the bits too.
inline constexpr size_t kStagedLineSpan = size_t(1) << 24;
template <class Stat>
bool staged_f64_lane(const NdView<const double>& v, int32_t axis, size_t window) {
  // (an axis out of range is roll_inputs' to report, or not, for an empty array)
  const int64_t nd = static_cast<int64_t>(v.ndim()), k = axis < 0 ? axis + nd : axis;
  if (k < 0 || k >= nd) return false;
  const size_t a = static_cast<size_t>(k);
  const size_t n = v.shape[a];
  const ptrdiff_t s = v.strides[a];
  if (n < pool::kInterruptWork || s == 1 || shape_size(v.shape) != n) return false;
  const size_t step = static_cast<size_t>(s < 0 ? -s : s) * sizeof(double);
  if (step >= 64 && n * step >= kStagedLineSpan) return true;
  if (std::min(window, n) <= Stat::direct_max) return !adds_values_v<Stat>;
  return s == -1;
}

// Rolls `stat` over the values of a numeric array as doubles, exactly as
// over a float64 copy of it: the output takes the layout the
// array's own would (row-major when the array is C-contiguous).
template <class Stat>
NdArray<double> roll_numeric(const ArrOk& arr, int32_t axis, bool par, const Stat& stat, size_t window,
                             size_t min_periods) {
  // (float64 first, in place: one view made, not the two views of NumericCells)
  if (arr.is<double>()) {
    const ArbArray<double>& x = arr.get<double>();
    if (x.ndim() == 1 && x.strides()[0] == 1 && series_route(x.size(), axis, par))
      return roll_series(stat, x.first_cell(), x.size(), window, min_periods);
    const NdView<const double> v = x.view();
    if (staged_f64_lane<Stat>(v, axis, window)) {
      NdView<const char> bytes(reinterpret_cast<const char*>(v.ptr), v.shape, v.strides);
      for (auto& s : bytes.strides) s *= static_cast<ptrdiff_t>(sizeof(double));
      return roll_inputs(InCells{arr, bytes, sizeof(double), &f64_cells, false}, axis, par, stat, window, min_periods);
    }
    return roll_inputs(In1<double>{v, v.is_c_contiguous()}, axis, par, stat, window, min_periods);
  }
  const NumericCells c = numeric_cells(arr);
  if (!c.lane) return roll_inputs(In1<double>{c.f64, c.f64.is_c_contiguous()}, axis, par, stat, window, min_periods);
  NdView<const char> cells = c.bytes;
  for (auto& s : cells.strides) s /= c.cell;
  const bool row = cells.is_c_contiguous();
  return roll_inputs(InCells{arr, c.bytes, c.cell, c.lane, row, c.sums}, axis, par, stat, window, min_periods);
}

}  // namespace vornix::rolling
