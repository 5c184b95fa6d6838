// Arrays of any element type as arrays of Python objects.
#include "cast.hpp"

namespace vornix {

namespace {

template <class T>
PyObj to_object(const T& x) {
  if constexpr (std::is_same_v<T, bool>) {
    return pyobj::of_bool(x);
  } else if constexpr (std::is_same_v<T, uint64_t>) {
    return pyobj::of_u64(x);
  } else if constexpr (std::is_same_v<T, int32_t> || std::is_same_v<T, int64_t>) {
    return pyobj::of_i64(x);
  } else if constexpr (std::is_floating_point_v<T>) {
    return pyobj::of_f64(static_cast<double>(x));
  } else if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, std::string_view>) {
    return pyobj::of_str(x);
  } else if constexpr (std::is_same_v<T, PyObj>) {
    return x ? x : pyobj::none();
  } else if constexpr (std::is_same_v<T, OptDateTime>) {
    return pyobj::of_datetime(x);
  } else if constexpr (std::is_same_v<T, TimeDelta>) {
    return pyobj::of_timedelta(x);
  } else if constexpr (std::is_same_v<T, VecUsize>) {
    return pyobj::of_u64_list(x);
  } else {
    static_assert(is_opt_v<T>);
    return x.has_value() ? to_object(*x) : pyobj::none();
  }
}

}  // namespace

ArbArray<PyObj> cast_object(const ArrOk& src) {
  return dispatch(src, [](const auto& a) -> ArbArray<PyObj> {
    using T = typename std::decay_t<decltype(a)>::value_type;
    return ArbArray<PyObj>(map_keep_layout<PyObj>(a.view(), [](const T& x) { return to_object(x); }));
  });
}

}  // namespace vornix
