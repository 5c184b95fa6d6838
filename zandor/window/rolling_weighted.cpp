// ts_ewm and ts_wma along an axis (every element type read as doubles).
#include "rolling.hpp"
#include "rolling_input.hpp"
#include "rolling_stats.hpp"

namespace vornix {

namespace rolling {

// q^n by repeated squaring (no general pow: the result must not depend on
// the math library).
static double ipow(double q, uint64_t n) {
  double r = (n & 1) ? q : 1.0;
  double b = q;
  for (n >>= 1; n; n >>= 1) {
    b = b * b;
    r = r * ((n & 1) ? b : 1.0);
  }
  return r;
}

std::vector<double> ewm_powers(size_t w) {
  const double q = 1.0 - 2.0 / static_cast<double>(w);
  std::vector<double> t(w + 1);
  for (size_t k = 0; k <= w; ++k) t[k] = ipow(q, k);
  return t;
}

}  // namespace rolling

namespace {

// The clamped window of the lanes along `axis` (all lanes share it).
size_t clamped_window(const ArrOk& arr, uint64_t window, int32_t axis) {
  if (arr.ndim() == 0 || arr.size() == 0) return 0;
  return std::min<uint64_t>(window, arr.shape()[norm_axis(axis, arr.ndim())]);
}

ArrOk ewm(const ArrOk& arr, const RollingArgs& r) {
  const size_t w = clamped_window(arr, r.window, r.axis);
  const std::vector<double> qpow = w ? rolling::ewm_powers(w) : std::vector<double>{1.0};
  const double alpha = w ? 2.0 / static_cast<double>(w) : 0.0;
  const rolling::Ewm stat{alpha, 1.0 - alpha, qpow.data(), r.stable};
  const rolling::AsF64 x = rolling::numeric_as_f64(arr);
  return ArrOk(rolling::roll_as_f64(x, r.axis, r.par, stat, r.window, r.min_periods));
}

ArrOk wma(const ArrOk& arr, const RollingArgs& r) {
  const rolling::AsF64 x = rolling::numeric_as_f64(arr);
  return ArrOk(rolling::roll_as_f64(x, r.axis, r.par, rolling::Wma{r.stable}, r.window, r.min_periods));
}

}  // namespace

ArrOk ts_ewm(const ArrOk& arr, const RollingArgs& r) { return ewm(arr, r); }
ArrOk ts_wma(const ArrOk& arr, const RollingArgs& r) { return wma(arr, r); }

}  // namespace vornix
