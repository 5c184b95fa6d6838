// quantile and median along an axis: one F64 value per lane.
#include "quantile.hpp"
#include "reduce_frame.hpp"

namespace vornix {

using namespace order;

namespace {

std::string lower_ascii(std::string_view s) {
  std::string t(s);
  for (char& c : t) c = ascii_lower(c);
  return t;
}

template <class T>
struct Buf {
  RawBuf<value_t<T>> vals;
};

}  // namespace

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
  check_q(q);
  return dispatch<NumericTypes>(arr, [&]<class T>(const ArbArray<T>& a) {
    const NdView<const T> view = a.view();
    const Lanes<const T> lanes(view, ap.axis);
    check_lane_len(lanes.len());
    NdArray<double> out;
    if (lanes.zero_d) {
      out = NdArray<double>::uninit(Shape{});
    } else {
      NdView<const T> outer = view;
      outer.shape.erase(lanes.axis);
      outer.strides.erase(lanes.axis);
      const bool col = reduce::reduced_col_major(outer);
      out = NdArray<double>::with_layout(outer.shape, col ? f_strides(outer.shape) : c_strides(outer.shape), 0);
    }
    NdView<double> ov = out.view;
    if (ov.ndim() == 0) ov = NdView<double>(out.data(), Shape{1}, Strides{1});  // one lane
    for_lane_values<Buf<T>>(lanes.v, lanes.axis, ov, ap.par, [&](Buf<T>& s, Lane<const T> l) {
      return lane_quantile(l, q, method, s.vals);
    });
    return ArrOk(std::move(out));
  });
}

ArrOk order_median(const ArrOk& arr, OrderAxis ap) { return order_quantile(arr, 0.5, QuantileMethod::Linear, ap); }

}  // namespace vornix
