// ts_ewm and ts_wma along an axis.
#include "rolling.hpp"
#include "rolling_apply.hpp"
#include "weighted.hpp"

namespace vornix {

namespace {

// The clamped window of the lanes along `axis` (all lanes share it).
size_t clamped_window(const ArrOk& arr, uint64_t window, int32_t axis) {
  if (arr.ndim() == 0 || arr.size() == 0) return 0;
  return std::min<uint64_t>(window, arr.shape()[norm_axis(axis, arr.ndim())]);
}

template <bool Stable>
ArrOk ewm(const ArrOk& arr, uint64_t window, uint64_t min_periods, int32_t axis, bool par) {
  const size_t w = clamped_window(arr, window, axis);
  const std::vector<double> qpow = w ? rolling::ewm_powers(w) : std::vector<double>{1.0};
  const double alpha = w ? 2.0 / static_cast<double>(w) : 0.0;
  const rolling::Ewm<Stable> fam{alpha, 1.0 - alpha, qpow.data()};
  return dispatch<NumericTypes>(arr, [&]<class T>(const ArbArray<T>& a) {
    return ArrOk(rolling::apply_rolling(a.view(), axis, par, fam, window, min_periods));
  });
}

template <bool Stable>
ArrOk wma(const ArrOk& arr, uint64_t window, uint64_t min_periods, int32_t axis, bool par) {
  return dispatch<NumericTypes>(arr, [&]<class T>(const ArbArray<T>& a) {
    return ArrOk(rolling::apply_rolling(a.view(), axis, par, rolling::Wma<Stable>{}, window, min_periods));
  });
}

}  // namespace

ArrOk ts_ewm(const ArrOk& arr, uint64_t window, uint64_t min_periods, bool stable, int32_t axis, bool par) {
  return stable ? ewm<true>(arr, window, min_periods, axis, par) : ewm<false>(arr, window, min_periods, axis, par);
}

ArrOk ts_wma(const ArrOk& arr, uint64_t window, uint64_t min_periods, bool stable, int32_t axis, bool par) {
  return stable ? wma<true>(arr, window, min_periods, axis, par) : wma<false>(arr, window, min_periods, axis, par);
}

}  // namespace vornix
