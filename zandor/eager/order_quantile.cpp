// quantile and median along an axis: one F64 value per lane.
#include "quantile.hpp"
#include "reduce_frame.hpp"
#include "short_lanes.hpp"
#include "zandor/base/interrupt_pace.hpp"

namespace vornix {

using namespace order;

namespace {

std::string lower_ascii(std::string_view s) {
  std::string t(s);
  for (char& c : t) c = ascii_lower(c);
  return t;
}

// One value per lane, laid out as the reductions lay out theirs.
NdArray<double> lane_values_out(const Shape& shape, const Strides& strides, size_t axis) {
  const reduce::AxisOut ao = reduce::axis_out(shape, strides, static_cast<int32_t>(axis));
  if (ao.zero_d) return NdArray<double>::uninit(Shape{});
  return NdArray<double>::with_layout(ao.shape, ao.strides, 0);
}

}  // namespace

double order::quantile_of(double* vals, size_t n, double q, QuantileMethod method, bool to_limit) {
  if (n == 0) return kNaN;
  if (n == 1) return vals[0];
  const QuantilePlaces p = quantile_places(n, q);
  sorting::select_nth(vals, vals + p.j, vals + n, ValueLess<double, false>{});
  return quantile_at(vals, p, method, to_limit);
}

QuantileMethod parse_quantile_method(std::optional<std::string_view> text) {
  if (!text) return QuantileMethod::Linear;
  const std::string t = lower_ascii(*text);
  if (t == "linear") return QuantileMethod::Linear;
  if (t == "lower") return QuantileMethod::Lower;
  if (t == "higher") return QuantileMethod::Higher;
  if (t == "midpoint") return QuantileMethod::Midpoint;
  throw StrError("Not supported quantile method: " + escaped(t));
}

ArrOk order_quantile(const ArrOk& arr, double q, QuantileMethod method, OrderAxis ap) {
  return dispatch<NumericTypes>(arr, [&]<class T>(const ArbArray<T>& a) {
    const NdView<const T> view = a.view();
    const Lanes<const T> lanes(view, ap.axis);
    if (lanes.count() > 0) check_q(q);  // the level is read by lanes: without one, nothing reads it
    check_lane_len(lanes.len());
    NdArray<double> out = lane_values_out(view.shape, view.strides, lanes.axis);
    NdView<double> ov = out.view;
    if (ov.ndim() == 0) ov = NdView<double>(out.data(), Shape{1}, Strides{1});  // one lane
    if (lanes.len() >= 1 && lanes.len() <= kShortLane) {
      const ShortQuantile places(q);
      constexpr size_t N = sizeof(T);
      walk_lane_value_runs<N>(as_cells(lanes.v), lanes.axis, ov, ap.par,
                              [&](OrderScratch&, LaneRun<const Cell<N>> in, double* o, ptrdiff_t step) {
                                short_quantiles<T>(in, o, step, places, method);
                              });
    } else {
      for_lane_values(lanes.v, lanes.axis, ov, ap.par, [&](OrderScratch& s, Lane<const T> l) {
        const size_t n = gather_doubles(l, s.dbl);
        return quantile_of(s.dbl.data(), n, q, method);
      });
    }
    return ArrOk(std::move(out));
  });
}

// The middle value, or the mean of the two middle ones (numpy's median): the
// linear quantile at 0.5 but for an infinite middle value, which this keeps
// where the linear arithmetic from the upper end gives inf - inf.
ArrOk order_median(const ArrOk& arr, OrderAxis ap) { return order_quantile(arr, 0.5, QuantileMethod::Midpoint, ap); }

}  // namespace vornix
