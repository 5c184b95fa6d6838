// The one whole-array cast template, instantiated per target type in the
// cast_*.cpp files (split so that no translation unit grows large).
#pragma once

#include "zandor/datatype/element_cast.hpp"
#include "cast.hpp"

namespace vornix::cast_impl {

// Whether a source of the target's own type is handed back as it is.
template <class T>
inline constexpr bool passes_through_v =
    !std::is_same_v<T, bool> && !std::is_same_v<T, OptDateTime> && !std::is_same_v<T, TimeDelta>;

// A time-delta with months cannot be cast to a number: the whole array is
// checked first, so that failure is the one reported.
template <class T>
void check_months(const NdView<const TimeDelta>& v) {
  for_each_ptr(v, [](const TimeDelta* p) {
    if (p->months == 0) return;
    if (p->is_nat() && (is_nullable_v<T> || std::is_same_v<T, std::string>)) return;
    panic(kTimeDeltaMonthsMsg);
  });
}

template <class T>
ArbArray<T> cast_arr_impl(ArrOk src) {
  return std::visit(
      [](auto&& a) -> ArbArray<T> {
        using S = typename std::decay_t<decltype(a)>::value_type;
        if constexpr (std::is_same_v<S, PyObj> || std::is_same_v<S, VecUsize>) {
          panic(kCastUnimplemented);
        } else if constexpr (std::is_same_v<S, T> && passes_through_v<T>) {
          return std::move(a);
        } else {
          NdView<const S> v = a.view();
          if constexpr (std::is_same_v<S, TimeDelta>) check_months<T>(v);
          return ArbArray<T>(map_keep_layout<T>(v, [](const S& x) { return cast_element<T>(x); }));
        }
      },
      std::move(src.variant()));
}

}  // namespace vornix::cast_impl

namespace vornix {

// Instantiated once per target, in the cast_*.cpp files.
template <class T>
ArbArray<T> cast_arr(ArrOk src) {
  return cast_impl::cast_arr_impl<T>(std::move(src));
}

}  // namespace vornix
