// ts_sum and ts_mean along an axis (every element type read as doubles).
#include "rolling.hpp"
#include "rolling_input.hpp"
#include "rolling_stats.hpp"

namespace vornix {

namespace {

template <bool Stable>
ArrOk sum_mean(const ArrOk& arr, const RollingArgs& r, bool mean) {
  const rolling::AsF64 x = rolling::numeric_as_f64(arr);
  const rolling::SumMean<Stable> stat{mean};
  return ArrOk(rolling::roll_as_f64(x, r.axis, r.par, stat, r.window, r.min_periods));
}

}  // namespace

ArrOk ts_sum(const ArrOk& arr, const RollingArgs& r) {
  return r.stable ? sum_mean<true>(arr, r, false) : sum_mean<false>(arr, r, false);
}

ArrOk ts_mean(const ArrOk& arr, const RollingArgs& r) {
  return r.stable ? sum_mean<true>(arr, r, true) : sum_mean<false>(arr, r, true);
}

}  // namespace vornix
