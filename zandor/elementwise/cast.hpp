// Whole-array casts: an array of any element type to storage of one target
// type.  Every conversion consumes its source and returns new owned storage
// laid out by the keep-a-contiguous-layout rule (map_keep_layout), except
// where a source already has the target type and is handed back unchanged
// (a view stays a view).  Element rules are in datatype/cast.hpp.
//
// Entry points for the lazy layer:
//   cast_to(arr, dtype)          the `cast` operation: same type passes through
//   cast_target_from_name(name)  the table of type names `cast` accepts
//   cast_datetime_unit(arr, u)   the "datetime(s|ms|us|ns)" operation
//   cast_object(arr)             the "object" cast (caller holds the GIL)
//   cast_bool / cast_f64 / ...   one function per target type
#pragma once

#include <bit>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "zandor/core/arrok.hpp"

namespace vornix {

// One float cell as float type T: the nearest T, and NaN (missing, of any sign
// or payload) as T's NaN.  Asked of the converted value's bits (NaN exactly
// when x is: its magnitude lies above infinity's), a select of integers the
// compiler vectorises where one of floats beside a conversion stays a branch.
// Every walk that widens a float cell in place of the cast takes this rule, so
// a result never depends on which of them ran.
template <class T, class S>
inline T float_cell(S x) {
  static_assert(std::is_floating_point_v<T> && std::is_floating_point_v<S>);
  using U = std::conditional_t<sizeof(T) == 8, uint64_t, uint32_t>;
  const U bits = std::bit_cast<U>(static_cast<T>(x));
  const U magnitude = bits & (~U(0) >> 1);
  const bool nan = magnitude > std::bit_cast<U>(std::numeric_limits<T>::infinity());
  return std::bit_cast<T>(nan ? std::bit_cast<U>(missing_v<T>()) : bits);
}

// Conversions per target.  `cast_bool` always copies (a Bool source too), and
// `cast_datetime` / `cast_timedelta` always convert (cutting to whole
// microseconds); the others hand a source of their own type back unchanged.
template <class T>
ArbArray<T> cast_arr(ArrOk src);

// Every target is compiled once, in cast_cells.cpp.
extern template ArbArray<bool> cast_arr<bool>(ArrOk);
extern template ArbArray<uint64_t> cast_arr<uint64_t>(ArrOk);
extern template ArbArray<float> cast_arr<float>(ArrOk);
extern template ArbArray<double> cast_arr<double>(ArrOk);
extern template ArbArray<int32_t> cast_arr<int32_t>(ArrOk);
extern template ArbArray<int64_t> cast_arr<int64_t>(ArrOk);
extern template ArbArray<std::string> cast_arr<std::string>(ArrOk);
extern template ArbArray<OptDateTime> cast_arr<OptDateTime>(ArrOk);
extern template ArbArray<TimeDelta> cast_arr<TimeDelta>(ArrOk);
extern template ArbArray<Opt<double>> cast_arr<Opt<double>>(ArrOk);
extern template ArbArray<Opt<float>> cast_arr<Opt<float>>(ArrOk);
extern template ArbArray<Opt<int32_t>> cast_arr<Opt<int32_t>>(ArrOk);
extern template ArbArray<Opt<int64_t>> cast_arr<Opt<int64_t>>(ArrOk);
extern template ArbArray<Opt<uint64_t>> cast_arr<Opt<uint64_t>>(ArrOk);

inline ArbArray<bool> cast_bool(ArrOk a) { return cast_arr<bool>(std::move(a)); }
inline ArbArray<uint64_t> cast_usize(ArrOk a) { return cast_arr<uint64_t>(std::move(a)); }
// Lengths of axes (a shape operand): a negative one is refused, which the
// unsigned cast would wrap to a huge length.
ArbArray<uint64_t> cast_dims(ArrOk a);
inline ArbArray<float> cast_f32(ArrOk a) { return cast_arr<float>(std::move(a)); }
inline ArbArray<double> cast_f64(ArrOk a) { return cast_arr<double>(std::move(a)); }
inline ArbArray<int32_t> cast_i32(ArrOk a) { return cast_arr<int32_t>(std::move(a)); }
inline ArbArray<int64_t> cast_i64(ArrOk a) { return cast_arr<int64_t>(std::move(a)); }
inline ArbArray<std::string> cast_string(ArrOk a) { return cast_arr<std::string>(std::move(a)); }
inline ArbArray<OptDateTime> cast_datetime(ArrOk a) { return cast_arr<OptDateTime>(std::move(a)); }
inline ArbArray<TimeDelta> cast_timedelta(ArrOk a) { return cast_arr<TimeDelta>(std::move(a)); }
inline ArbArray<Opt<double>> cast_opt_f64(ArrOk a) { return cast_arr<Opt<double>>(std::move(a)); }
inline ArbArray<Opt<float>> cast_opt_f32(ArrOk a) { return cast_arr<Opt<float>>(std::move(a)); }
inline ArbArray<Opt<int32_t>> cast_opt_i32(ArrOk a) { return cast_arr<Opt<int32_t>>(std::move(a)); }
inline ArbArray<Opt<int64_t>> cast_opt_i64(ArrOk a) { return cast_arr<Opt<int64_t>>(std::move(a)); }
inline ArbArray<Opt<uint64_t>> cast_opt_usize(ArrOk a) { return cast_arr<Opt<uint64_t>>(std::move(a)); }

// Targets without conversions: only a source of their own type is accepted.
ArbArray<std::string_view> cast_to_str(ArrOk src);
ArbArray<PyObj> cast_to_object(ArrOk src);
ArbArray<VecUsize> cast_to_vec_usize(ArrOk src);

// The `cast` operation for a fixed target: a source of the target type is
// returned unchanged; Str, Object and VecUsize targets use the strict casts above.
ArrOk cast_to(ArrOk src, DataType target);

// Integer / float kind of an operand before a comparison or matrix product.
ArrOk cast_to_int_kind(ArrOk src);
ArrOk cast_to_float_kind(ArrOk src);

// Numbers read as counts of a unit since 1970-01-01 00:00:00.
enum class TimeUnit : uint8_t { Second = 5, Millisecond = 6, Microsecond = 7, Nanosecond = 8 };

// I64, Usize, I32, F64 and F32 counts (the smallest 64-bit count and NaN give
// missing); a DateTime source is cut down to the unit's resolution (floored).
// Other types panic; a unit outside the four is the StrError "not support datetime unit".
ArbArray<OptDateTime> cast_datetime_unit(const ArrOk& src, TimeUnit unit);

// What a type name passed to `cast` selects.
struct CastTarget {
  enum Kind : uint8_t { Dtype, DateTimeUnit, Object } kind;
  DataType dtype;  // for Dtype (DateTime for DateTimeUnit)
  TimeUnit unit;   // for DateTimeUnit
};
// Matches the name after lower-casing; nullopt for an unknown name.
std::optional<CastTarget> cast_target_from_name(std::string_view name);
// "cast to type: {name} is not implemented", for the ValueError of an unknown name.
std::string cast_unknown_name_message(std::string_view name);

// Python objects for every element type (date-times and time-deltas through
// the makers the binding registers, see pyobj.hpp).
ArbArray<PyObj> cast_object(const ArrOk& src);

}  // namespace vornix
