// The frame of the rolling statistics that are functions of the window's
// values: the statistic receives each window as a slice of its lane and
// returns the window's value.
//
//   struct MeanAbsDev {
//     double value(const Window& win) const;   // win.x[0 .. win.len): the window's
//   };                                         // values in lane order, NaN missing
//
// The frame is a kernel of the order-statistics frame (rolling_order.hpp):
// it reads stretches of lanes with their lookback, turns the keys back into
// the doubles cell_f64 gives (missing: NaN), counts the window's valid
// values and applies min_periods; the statistic sees windows of at least
// max(min_periods, 1) valid values only.  A value depends on its window
// alone, so stretches run anywhere and layout, `par` and vector width never
// change a bit.  It costs O(w) a window: choose it for statistics that need
// every value of the window and no running state (a mean absolute
// deviation); running states belong in rolling_frame.hpp, orderings in
// rolling_order.hpp.
#pragma once

#include <algorithm>
#include <cmath>

#include "rolling_order.hpp"

namespace vornix::rolling {

// One window as a statistic sees it.
struct Window {
  const double* x;  // len positions, oldest first; missing values are NaN
  size_t len;
  size_t valid;  // valid values among them, at least 1
};

// The values of lane j of a block (b.R rows) as doubles into v.
template <Validity Val, KeyKind Kind>
void lane_values(const Block& b, size_t j, double* v) {
  for (size_t r = 0; r < b.R; ++r) {
    const int64_t k = b.K[r * b.G + j];
    bool ok = true;
    if constexpr (Val == Validity::Key) ok = k != kMissing;
    if constexpr (Val == Validity::Bytes) ok = b.V[r * b.G + j] != 0;
    v[r] = ok ? value_of_key<Kind>(k) : kNaN;
  }
}

template <class Stat>
void slice_run(const Block& b, const void* arg, Scratch& sc) {
  const Stat& stat = *static_cast<const Stat*>(arg);
  double* v = reinterpret_cast<double*>(Scratch::get(sc.i64[0], b.R));
  const size_t minp = std::max<size_t>(b.minp, 1);
  for (size_t j = 0; j < b.G; ++j) {
    with_key_types(b, [&]<Validity Val, KeyKind Kind>() { lane_values<Val, Kind>(b, j, v); });
    double* q = b.q + static_cast<ptrdiff_t>(j) * b.qj;
    size_t count = 0;
    for (size_t r = 0; r < b.R; ++r) {
      count += !std::isnan(v[r]);
      if (r >= b.w) count -= !std::isnan(v[r - b.w]);
      if (r < b.r0) continue;
      const size_t first = r + 1 >= b.w ? r + 1 - b.w : 0;
      q[static_cast<ptrdiff_t>(r - b.r0) * b.qr] =
          count >= minp ? stat.value(Window{v + first, r + 1 - first, count}) : kNaN;
    }
  }
}

// Stretches of about 8 windows (each re-reads the w - 1 values before it),
// at least 4096 rows, lanes up to 64K values a stretch.
inline size_t slice_rows(size_t w, size_t) { return std::max<size_t>(4096, 8 * w); }
inline size_t slice_lanes(size_t w) { return std::max<size_t>(1, (size_t{1} << 16) / slice_rows(w, 1)); }

// `stat` over every window of the lanes of `arr` along r.axis (numeric
// types; F64 output of the input's shape).
template <class Stat>
ArrOk roll_slices(const ArrOk& arr, const RollingArgs& r, const Stat& stat) {
  return roll_order(arr, r, OrderKernel{&slice_run<Stat>, &stat, false, &slice_lanes, &slice_rows});
}

}  // namespace vornix::rolling
