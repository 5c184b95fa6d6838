// Conversions of operands whose values must arrive unchanged in another
// array: the value of where_ and put_mask, the inputs of concat and stack.
//
// The plain casts (cast.hpp) follow the cast table: integers wrap, floats
// truncate and saturate, and a cast to Bool or DateTime always rebuilds its
// source (cutting date-times to whole microseconds).  Here a source of the
// target's own type passes untouched, and an integer target refuses every
// value it cannot hold instead of wrapping or saturating it.
#pragma once

#include <cmath>
#include <limits>
#include <optional>
#include <span>
#include <string>

#include "zandor/base/float_text.hpp"
#include "cast.hpp"

namespace vornix {

namespace cast_checked_detail {

template <class V, class S>
[[noreturn]] void out_of_range(const S& x) {
  std::string text;
  if constexpr (std::is_floating_point_v<S>)
    text = float_text_plain(x);
  else
    text = std::to_string(x);
  throw StrError("value " + text + " is out of range for " + dtype_name(dtype_of<V>));
}

// Whether the present value x of a source element can be held by the integer V.
template <class V, class S>
void check_fits(const S& x) {
  if constexpr (std::is_same_v<S, bool>) {
    return;
  } else if constexpr (std::is_floating_point_v<S>) {
    // truncation toward zero must land inside [min, max]; both limits and
    // max + 1 (a power of two) are exact doubles
    const double v = static_cast<double>(x);
    if (std::isnan(v)) {
      if constexpr (!is_opt_v<V>) throw StrError(std::string("NaN is out of range for ") + dtype_name(dtype_of<V>));
      return;
    }
    using I = value_t<V>;
    const double lo = static_cast<double>(std::numeric_limits<I>::min());
    const double hi_excl = static_cast<double>(std::numeric_limits<I>::max()) + 1.0;
    if (!(std::trunc(v) >= lo && v < hi_excl)) out_of_range<V>(x);
  } else {
    using I = value_t<V>;
    if (!std::in_range<I>(x)) out_of_range<V>(x);
  }
}

}  // namespace cast_checked_detail

// `src` as storage of element type T: a source of type T as it is (a view
// stays a view); otherwise the cast, after checking for integer targets
// that every value fits and none is missing (a StrError names the first
// that does not).
template <class T>
ArbArray<T> cast_in_range(ArrOk src) {
  if (src.is<T>()) return std::move(src.get<T>());
  if constexpr (is_int_v<T>) {
    std::visit(
        [](const auto& a) {
          using S = typename std::decay_t<decltype(a)>::value_type;
          if constexpr (std::is_arithmetic_v<value_t<S>>) {
            for_each_ptr(a.view(), [](const S* p) {
              if constexpr (is_opt_v<S>) {
                // a missing cell has no value in a plain integer, as a NaN has none
                if (!is_opt_v<T> && !p->has_value())
                  throw StrError(std::string("can not cast None to ") + dtype_name(dtype_of<T>) +
                                 ": fill the missing values first (fillna)");
                cast_checked_detail::check_fits<T>(**p);
              } else {
                cast_checked_detail::check_fits<T>(*p);
              }
            });
          }
        },
        src.variant());
  }
  return cast_arr<T>(std::move(src));
}

// The element type that holds the values of every listed type, as numpy
// promotes: text wins over everything, then date-times (numbers read as
// microseconds), then floats (F32 only when every number is F32 or Bool),
// then integers (a signed type with Usize gives I64), then Bool.  A nullable
// input makes the result nullable.  nullopt when a type takes no part
// (Object, TimeDelta, VecUsize).
std::optional<DataType> common_dtype(std::span<const DataType> types);

}  // namespace vornix
