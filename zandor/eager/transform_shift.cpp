// shift along an axis: cells moved by n positions, the fill value in the
// places left open.
#include "transform.hpp"
#include "transform_frame.hpp"
#include "zandor/core/views.hpp"
#include "zandor/elementwise/cast.hpp"

namespace vornix {

namespace {

using namespace transform;

// out = partner, converted to U (I32 and I64 cells become F64); cells of the
// same type are copied whole, tag and payload.
template <class T, class U>
struct Shift {
  using Out = U;
  static constexpr bool copy = std::is_same_v<T, U>;
  [[gnu::always_inline]] U cell(const T&, const T& b) const {
    if constexpr (copy)
      return b;
    else
      return static_cast<U>(b);
  }
  // (integers into F64, in the packs of the vector walks)
  template <int W>
  [[gnu::always_inline]] Pack<double, W> packed(Pack<T, W>, Pack<T, W> b) const {
    return vx::to_f64<W>(b);
  }
};

// The one element of a fill array (a 0-d array, or the first element of a
// 1-d one), as a 0-d array of its own type.
ArrOk fill_element(const ArrOk& fill) {
  if (fill.ndim() >= 2) throw StrError(kIncompatibleShape);
  if (fill.ndim() == 1 && fill.size() == 0) throw StrError("shift: the fill value is an empty array");
  return restrided(fill, Geometry{});
}

// The fill converted to U by the element casts (a text is parsed, a float
// truncated toward zero for integers, ...); nullopt without a fill.
template <class U>
std::optional<U> convert_fill(const ArrOk* fill) {
  if (!fill) return std::nullopt;
  // the fill's own type must be one that casts to values
  dispatch<ValueTypes>(*fill, [](const auto&) {});
  ArrOk one = fill_element(*fill);
  // a fill of the input's own type is taken as it is: the cast of a date-time
  // to itself goes through microseconds and would drop its nanoseconds
  if (one.is<U>()) return *one.get<U>().first_cell();
  if constexpr (std::is_same_v<U, std::string>) {
    // a single value reads as itself, not as the number the array cast
    // carries it by: true, and a date-time in its display ("NaT" if missing)
    if (one.is<bool>()) return std::string(*one.get<bool>().first_cell() ? "true" : "false");
    if (one.is<OptDateTime>()) return DateTime::strftime(*one.get<OptDateTime>().first_cell());
  }
  return *cast_arr<U>(std::move(one)).first_cell();
}

}  // namespace

ArrOk transform_shift(const ArrOk& arr, int32_t n, const ArrOk* fill, int32_t axis, bool par) {
  return dispatch<ValueTypes>(arr, [&]<class T>(const ArbArray<T>& a) -> ArrOk {
    // integers are shifted as F64, to have a missing value
    using U = std::conditional_t<std::is_same_v<T, int32_t> || std::is_same_v<T, int64_t>, double, T>;
    std::optional<U> f = convert_fill<U>(fill);
    U edge{};
    if (f) {
      edge = std::move(*f);
    } else if constexpr (std::is_same_v<U, std::string>) {
      edge = "None";
    } else if constexpr (std::is_same_v<U, uint64_t>) {
      edge = 0;
    } else if constexpr (std::is_same_v<U, bool>) {
      // no missing Bool: only an array without elements needs no fill
      if (a.size() > 0)
        throw StrError("Can not cast None to bool: a Bool array has no missing value for the shifted-in positions; "
                       "give a fill value");
    } else {
      edge = missing_v<U>();
    }
    return ArrOk(lag_axis(a.view(), axis, par, n, Shift<T, U>{}, edge));
  });
}

}  // namespace vornix
