// The seventeen element types, their names and the per-type rules
// (missing values, numeric kind) that every kernel consults.
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "zandor/base/error.hpp"
#include "pyobj.hpp"
#include "time.hpp"

namespace vornix {

template <class T>
using Opt = std::optional<T>;
using VecUsize = std::vector<uint64_t>;

template <class... Ts>
struct TypeList {};

template <class T, class List>
struct in_list;
template <class T, class... Ts>
struct in_list<T, TypeList<Ts...>> : std::bool_constant<(std::is_same_v<T, Ts> || ...)> {};
template <class T, class List>
inline constexpr bool in_list_v = in_list<T, List>::value;

// Element types in the order of the array tag (0..16).
using AllTypes = TypeList<bool, uint64_t, Opt<uint64_t>, float, double, int32_t, int64_t, std::string,
                          std::string_view, PyObj, OptDateTime, TimeDelta, VecUsize, Opt<double>,
                          Opt<float>, Opt<int32_t>, Opt<int64_t>>;

// Types accepted by most numeric operations.
using NumericTypes = TypeList<uint64_t, Opt<uint64_t>, float, double, int32_t, int64_t, Opt<double>,
                              Opt<float>, Opt<int32_t>, Opt<int64_t>>;
// Plain (non-nullable) numeric types.
using PlainNumericTypes = TypeList<uint64_t, float, double, int32_t, int64_t>;
// Types accepted by concat, stack, where_, shift and count_value.
using ValueTypes = TypeList<bool, uint64_t, Opt<uint64_t>, float, double, int32_t, int64_t, std::string,
                            OptDateTime, Opt<double>, Opt<float>, Opt<int32_t>, Opt<int64_t>>;

// Names users see, in their own order (which differs from the tag order).
enum class DataType : uint8_t {
  Bool, F32, F64, I32, I64, U64, Usize, Str, String, Object, DateTime, TimeDelta,
  OptF64, OptF32, OptI32, OptI64, OptUsize, VecUsize
};

inline const char* dtype_name(DataType t) {
  static const char* names[] = {"Bool",   "F32",      "F64",       "I32",    "I64",    "U64",
                                "Usize",  "Str",      "String",    "Object", "DateTime", "TimeDelta",
                                "OptF64", "OptF32",   "OptI32",    "OptI64", "OptUsize", "VecUsize"};
  return names[static_cast<int>(t)];
}

inline bool dtype_is_int(DataType t) {
  return t == DataType::I32 || t == DataType::I64 || t == DataType::Usize || t == DataType::OptI32 ||
         t == DataType::OptI64 || t == DataType::OptUsize;
}
inline bool dtype_is_float(DataType t) {
  return t == DataType::F32 || t == DataType::F64 || t == DataType::OptF64 || t == DataType::OptF32;
}

template <class T> struct dtype_of_t;
#define VORNIX_DTYPE(T, NAME) \
  template <> struct dtype_of_t<T> { static constexpr DataType value = DataType::NAME; };
VORNIX_DTYPE(bool, Bool)
VORNIX_DTYPE(uint64_t, Usize)
VORNIX_DTYPE(Opt<uint64_t>, OptUsize)
VORNIX_DTYPE(float, F32)
VORNIX_DTYPE(double, F64)
VORNIX_DTYPE(int32_t, I32)
VORNIX_DTYPE(int64_t, I64)
VORNIX_DTYPE(std::string, String)
VORNIX_DTYPE(std::string_view, Str)
VORNIX_DTYPE(PyObj, Object)
VORNIX_DTYPE(OptDateTime, DateTime)
VORNIX_DTYPE(TimeDelta, TimeDelta)
VORNIX_DTYPE(VecUsize, VecUsize)
VORNIX_DTYPE(Opt<double>, OptF64)
VORNIX_DTYPE(Opt<float>, OptF32)
VORNIX_DTYPE(Opt<int32_t>, OptI32)
VORNIX_DTYPE(Opt<int64_t>, OptI64)
#undef VORNIX_DTYPE
template <class T>
inline constexpr DataType dtype_of = dtype_of_t<T>::value;

// --- traits ---
template <class T> struct is_opt : std::false_type {};
template <class T> struct is_opt<std::optional<T>> : std::true_type {};
template <class T> inline constexpr bool is_opt_v = is_opt<T>::value;

// The plain type under a nullable cell (the type itself otherwise).
template <class T> struct value_type { using type = T; };
template <class T> struct value_type<std::optional<T>> { using type = T; };
template <class T> using value_t = typename value_type<T>::type;

template <class T>
inline constexpr bool is_float_v = std::is_floating_point_v<value_t<T>>;
template <class T>
inline constexpr bool is_int_v = std::is_integral_v<value_t<T>> && !std::is_same_v<value_t<T>, bool>;
template <class T>
inline constexpr bool is_numeric_v = in_list_v<T, NumericTypes>;
// Types with a missing value.
template <class T>
inline constexpr bool is_nullable_v = is_opt_v<T> || std::is_floating_point_v<T> ||
                                      std::is_same_v<T, OptDateTime> || std::is_same_v<T, TimeDelta>;

template <class T>
inline bool is_missing(const T& x) {
  if constexpr (std::is_floating_point_v<T>)
    return std::isnan(x);
  else if constexpr (is_opt_v<T>)
    return !x.has_value();
  else if constexpr (std::is_same_v<T, OptDateTime>)
    return x.is_none();
  else if constexpr (std::is_same_v<T, TimeDelta>)
    return x.is_nat();
  else
    return false;
}

// A valid value: present and, for floats, not NaN (a present NaN in a
// nullable float cell is not valid either).
template <class T>
inline bool is_valid(const T& x) {
  if constexpr (is_opt_v<T>) {
    if (!x.has_value()) return false;
    if constexpr (std::is_floating_point_v<value_t<T>>) return !std::isnan(*x);
    return true;
  } else {
    return !is_missing(x);
  }
}

// A missing value where a plain integer is needed: the caller's data, so a
// StrError that says how to get past it.
[[noreturn]] inline void unreachable_none_i32() {
  throw StrError("internal error: entered unreachable code: dtype i32 can not be None "
                 "(the array holds missing values: fill them first, e.g. fillna)");
}
[[noreturn]] inline void unreachable_none_i64() {
  throw StrError("internal error: entered unreachable code: dtype i64 can not be None "
                 "(the array holds missing values: fill them first, e.g. fillna)");
}

// The missing element of a type; types without one stop.
template <class T>
inline T missing_v() {
  if constexpr (std::is_floating_point_v<T>)
    return std::numeric_limits<T>::quiet_NaN();
  else if constexpr (is_opt_v<T>)
    return std::nullopt;
  else if constexpr (std::is_same_v<T, OptDateTime>)
    return OptDateTime::none();
  else if constexpr (std::is_same_v<T, TimeDelta>)
    return TimeDelta::nat();
  else if constexpr (std::is_same_v<T, bool>)
    throw StrError("Can not cast None to bool");
  else if constexpr (std::is_integral_v<T>)
    panic("This type of number doesn't have NaN value");
  else
    panic(kNotSupportedDtype);
}

// The plain value of an element: nullable cells read as NaN (floats), 0
// (OptUsize) or stop (signed integers); plain elements are returned as they are.
template <class T>
inline value_t<T> plain_value(const T& x) {
  if constexpr (is_opt_v<T>) {
    using V = value_t<T>;
    if (x.has_value()) return *x;
    if constexpr (std::is_floating_point_v<V>)
      return std::numeric_limits<V>::quiet_NaN();
    else if constexpr (std::is_same_v<V, uint64_t>)
      return 0;
    else if constexpr (std::is_same_v<V, int32_t>)
      unreachable_none_i32();
    else
      unreachable_none_i64();
  } else {
    return x;
  }
}

// A numeric cell as a double; every missing value is NaN (None of a nullable
// integer included: it has no value to stand for).
template <class T>
[[gnu::always_inline]] inline double cell_f64(const T& x) {
  if constexpr (is_opt_v<T>)
    return x.has_value() ? static_cast<double>(*x) : std::numeric_limits<double>::quiet_NaN();
  else
    return static_cast<double>(x);
}

// Element types whose plain cells load straight into packs.
template <class T>
inline constexpr bool pack_elem_v = std::is_same_v<T, double> || std::is_same_v<T, float>;

// The value of a cell (0 when it holds none) and whether it counts: the
// frames read cells through these, so every kernel treats missing alike.
template <class T>
[[gnu::always_inline]] inline value_t<T> cell_value(const T& x) {
  if constexpr (is_opt_v<T>)
    return x.has_value() ? *x : value_t<T>(0);
  else
    return x;
}
template <class T>
[[gnu::always_inline]] inline bool cell_ok(const T& x) {
  if constexpr (is_opt_v<T> || std::is_floating_point_v<T>)
    return is_valid(x);
  else
    return true;
}

}  // namespace vornix
