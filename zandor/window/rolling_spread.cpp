// ts_var, ts_std, ts_stable and ts_meanstdnorm along an axis (one
// instantiation of the frame: they differ in their last step), ts_skew and
// ts_kurt (one more), and the conversion of numeric arrays to doubles the
// statistics of the frame share.
#include "rolling.hpp"
#include "rolling_input.hpp"
#include "rolling_moments.hpp"
#include "zandor/eager/reduce_ops.hpp"

namespace vornix {

namespace rolling {

namespace {

template <class T>
AsF64 convert(const NdView<const T>& v) {
  AsF64 r;
  r.row = v.is_c_contiguous();
  if constexpr (std::is_same_v<T, double>) {
    r.view = v;
  } else {
    const bool row = r.row;
    r.owned = NdArray<double>::with_layout(v.shape, row ? c_strides(v.shape) : f_strides(v.shape), 0);
    double* o = r.owned.data();
    // the new array filled in its own memory order
    const NdView<const T> walk = row ? v : v.reversed_axes();
    for_each_ptr(walk, [&](const T* p) { *o++ = cell_f64(*p); });
    r.view = r.owned.view;
  }
  return r;
}

}  // namespace

AsF64 numeric_as_f64(const ArrOk& arr) {
  return dispatch<NumericTypes>(arr, [](const auto& a) { return convert(a.view()); });
}

AsF64 plain_as_f64(const ArrOk& arr) {
  // (the conversions of numeric_as_f64, once the type is checked)
  dispatch<TypeList<float, double, int32_t, int64_t>>(arr, [](const auto&) {});
  return numeric_as_f64(arr);
}

}  // namespace rolling

namespace {

ArrOk spread(const ArrOk& arr, const RollingArgs& r, rolling::Spread kind) {
  const rolling::AsF64 x = rolling::numeric_as_f64(arr);
  const rolling::SpreadStat stat{kind, r.stable};
  return ArrOk(rolling::roll_axis(x.view, r.axis, r.par, stat, r.window, r.min_periods));
}

}  // namespace

ArrOk ts_var(const ArrOk& arr, const RollingArgs& r) { return spread(arr, r, rolling::Spread::Var); }
ArrOk ts_std(const ArrOk& arr, const RollingArgs& r) { return spread(arr, r, rolling::Spread::Std); }
ArrOk ts_stable(const ArrOk& arr, const RollingArgs& r) { return spread(arr, r, rolling::Spread::Stable); }
ArrOk ts_meanstdnorm(const ArrOk& arr, const RollingArgs& r) { return spread(arr, r, rolling::Spread::Norm); }

// ---------------------------------------------------------------- skewness and kurtosis

namespace rolling {

// The reductions' skewness and kurtosis of the sums of deviations.
double ShapeStat::finish(uint64_t n, double s1, double s2, double s3, double s4) const {
  const reduce::PowerSums ps{static_cast<double>(n), s1, s2, s3, s4};
  return kind == Shape3::Skew ? reduce::finish_skew(ps, n) : reduce::finish_kurt(ps, n);
}

}  // namespace rolling

namespace {

ArrOk shape(const ArrOk& arr, const RollingArgs& r, rolling::Shape3 kind) {
  const rolling::AsF64 x = rolling::numeric_as_f64(arr);
  const rolling::ShapeStat stat{kind, r.stable};
  return ArrOk(rolling::roll_axis(x.view, r.axis, r.par, stat, r.window, r.min_periods));
}

}  // namespace

ArrOk ts_skew(const ArrOk& arr, const RollingArgs& r) { return shape(arr, r, rolling::Shape3::Skew); }
ArrOk ts_kurt(const ArrOk& arr, const RollingArgs& r) { return shape(arr, r, rolling::Shape3::Kurt); }

}  // namespace vornix
