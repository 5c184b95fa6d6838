// Rolling sum and mean of the valid values in a trailing window.
#pragma once

#include "rolling_frame.hpp"

namespace vornix::rolling {

// One lane: out[i] = sum (Mean = false) or mean (Mean = true) of the valid
// values among x[i-w+1 .. i], NaN where fewer than `min_periods` are valid.
// A window without valid values sums to 0 and has no mean (NaN).
template <bool Mean, class InLane, class OutLane>
void ts_sum_mean_lane(InLane in, OutLane out, size_t window, size_t min_periods, bool stable) {
  using T = std::remove_const_t<std::remove_reference_t<decltype(in[0])>>;
  const size_t w = frame(in, out, window, min_periods, Mean ? kNaN : 0.0);
  if (w == 0) return;
  const size_t n = in.len;
  RunSum sum;
  InfCount infs;
  uint64_t count = 0;

  auto add = [&](const T& x) {
    if (!valid(x)) return;
    ++count;
    const double v = value(x);
    if constexpr (std::is_floating_point_v<value_t<T>>) {
      if (int s = InfCount::sign(v)) return infs.add(s);
    }
    sum.add(v, stable);
  };
  auto remove = [&](const T& x) {
    if (!valid(x)) return;
    --count;
    const double v = value(x);
    if constexpr (std::is_floating_point_v<value_t<T>>) {
      if (int s = InfCount::sign(v)) return infs.remove(s);
    }
    if (count == 0)
      sum.reset();  // nothing left: drop the rounding residue
    else
      sum.remove(v, stable);
  };
  auto result = [&]() -> double {
    if (count < min_periods) return kNaN;
    if constexpr (std::is_floating_point_v<value_t<T>>) {
      if (infs.any()) return infs.value();
    }
    if constexpr (Mean) {
      if (count == 0) return kNaN;
      return sum.s / static_cast<double>(count);
    } else {
      return sum.s;
    }
  };

  for (size_t i = 0; i + 1 < w; ++i) {
    add(in[i]);
    out[i] = result();
  }
  for (size_t i = w - 1; i < n; ++i) {
    add(in[i]);
    const double r = result();
    remove(in[i - w + 1]);
    out[i] = r;
  }
}

}  // namespace vornix::rolling
