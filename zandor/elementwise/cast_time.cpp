// The date-time unit cast, the type-name table and the dispatch by target type.
#include "cast.hpp"
#include "zandor/datatype/element_cast.hpp"

namespace vornix {

namespace {

// Turns a requested cast into the code that performs it. A type name is first resolved to a
// CastTarget, which carries a kind, a DataType and a TimeUnit. cast_to then routes a DataType to
// the cast that produces it, while cast_datetime_unit builds date-times from counts, or coarsens
// existing ones, in a given unit. Arrays are taken by value and moved onward, except in the unit
// cast, which reads its source and builds a new array. A target with no cast ends in an error, not
// in an empty result.
int64_t counts_per_sec(TimeUnit u) {
  switch (u) {
    case TimeUnit::Second: return 1;
    case TimeUnit::Millisecond: return 1'000;
    case TimeUnit::Microsecond: return 1'000'000;
    case TimeUnit::Nanosecond: return 1'000'000'000;
  }
  // Reached when u matches none of the cases; the switch has no default.
  throw StrError(kDatetimeUnitUnsupported);
}

CountUnit count_unit(TimeUnit u) {
  switch (u) {
    case TimeUnit::Second: return CountUnit::Second;
    case TimeUnit::Millisecond: return CountUnit::Milli;
    case TimeUnit::Microsecond: return CountUnit::Micro;
    case TimeUnit::Nanosecond: return CountUnit::Nano;
  }
  throw StrError(kDatetimeUnitUnsupported);
}

}  // namespace

// The unit is resolved before the walk, so an unsupported one throws even when the array has no
// cells.
ArbArray<OptDateTime> cast_datetime_unit(const ArrOk& src, TimeUnit unit) {
  const int64_t k = counts_per_sec(unit);
  const CountUnit cu = count_unit(unit);
  using Sources = TypeList<int64_t, uint64_t, int32_t, double, float, OptDateTime>;
  return dispatch<Sources>(src, [&]<class S>(const ArbArray<S>& a) -> ArbArray<OptDateTime> {
    return ArbArray<OptDateTime>(map_keep_layout<OptDateTime>(a.view(), [k, cu](const S& x) -> OptDateTime {
      if constexpr (std::is_same_v<S, OptDateTime>) {
        // the same instant, cut down to the unit's resolution
        if (x.is_none()) return x;
        // Nanoseconds in one count of the unit. For milliseconds k is 1'000 and step 1'000'000, so
        // nanos 123'456'789 becomes 123'000'000. The largest step, 1'000'000'000 for seconds,
        // still fits int32_t.
        int32_t step = static_cast<int32_t>(1'000'000'000 / k);
        return OptDateTime::from_parts(x.secs, x.nanos - x.nanos % step);
      } else if constexpr (std::is_floating_point_v<S>) {
        // NaN, and counts no 64-bit count holds (infinities among them): a
        // count clamped to the largest would be a date in 2262 in nanoseconds
        if (!(x >= -0x1p63 && x < 0x1p63)) return OptDateTime::none();
        // The conversion drops the fraction toward zero: 1.9 counts as 1 and -1.9 as -1. It is
        // defined only because the range test above has run.
        return datetime_from_count(static_cast<int64_t>(x), cu);
      } else {
        return datetime_from_count(static_cast<int64_t>(x), cu);
      }
    }));
  });
}

// After lower-casing, the match is exact: "DateTime(MS)" is found, but " f64" with a leading space
// gives nullopt.
std::optional<CastTarget> cast_target_from_name(std::string_view name) {
  std::string s(name);
  // ASCII lower-casing: every name in the table is ASCII, and no other
  // character lower-cases into one of its letters.
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  // The Microsecond here only fills the field. "datetime" and "datetime(us)" carry the same type
  // and unit and differ only in kind, so the kind has to be read first.
  auto dt = [](DataType t) { return CastTarget{CastTarget::Dtype, t, TimeUnit::Microsecond}; };
  auto unit = [](TimeUnit u) { return CastTarget{CastTarget::DateTimeUnit, DataType::DateTime, u}; };
  if (s == "bool") return dt(DataType::Bool);
  if (s == "f32") return dt(DataType::F32);
  if (s == "f64" || s == "float") return dt(DataType::F64);
  if (s == "i32" || s == "int") return dt(DataType::I32);
  if (s == "i64") return dt(DataType::I64);
  if (s == "usize" || s == "uint") return dt(DataType::Usize);
  if (s == "str") return dt(DataType::String);
  if (s == "datetime") return dt(DataType::DateTime);
  if (s == "timedelta") return dt(DataType::TimeDelta);
  if (s == "option<f64>") return dt(DataType::OptF64);
  if (s == "datetime(s)") return unit(TimeUnit::Second);
  if (s == "datetime(ms)") return unit(TimeUnit::Millisecond);
  if (s == "datetime(us)") return unit(TimeUnit::Microsecond);
  if (s == "datetime(ns)") return unit(TimeUnit::Nanosecond);
  if (s == "object") return CastTarget{CastTarget::Object, DataType::Object, TimeUnit::Microsecond};
  return std::nullopt;
}

// The list is written by hand, so a name added to cast_target_from_name has to be added here too.
// The rejected name is shown as the caller spelled it.
std::string cast_unknown_name_message(std::string_view name) {
  return "cast to type: " + escaped(name) +
         " is not implemented; the names cast takes (in any case): bool, f32, f64, float, i32, int, i64, usize, "
         "uint, str, datetime, timedelta, option<f64>, datetime(s), datetime(ms), datetime(us), datetime(ns), "
         "object";
}

namespace {
// Converts nothing: an array that already holds T is moved out of src, and any other type is
// refused with msg.
template <class T>
ArbArray<T> strict(ArrOk src, const char* msg) {
  if (!src.is<T>()) refuse_type(msg);
  return std::move(src.get<T>());
}
}  // namespace

ArbArray<std::string_view> cast_to_str(ArrOk src) {
  return strict<std::string_view>(std::move(src), "not implemented: Cast to str is unimplemented");
}
ArbArray<PyObj> cast_to_object(ArrOk src) {
  return strict<PyObj>(std::move(src), "not implemented: Cast to pyobject is unimplemented");
}
ArbArray<VecUsize> cast_to_vec_usize(ArrOk src) {
  return strict<VecUsize>(std::move(src), "not implemented: Cast to vec<usize> is unimplemented");
}

ArrOk cast_to(ArrOk src, DataType target) {
  // Returns the array itself when the type already matches, which also lets targets without a cast
  // succeed.
  if (src.dtype() == target) return src;
  switch (target) {
    case DataType::Bool: return cast_bool(std::move(src));
    case DataType::F32: return cast_f32(std::move(src));
    case DataType::F64: return cast_f64(std::move(src));
    case DataType::I32: return cast_i32(std::move(src));
    case DataType::I64: return cast_i64(std::move(src));
    case DataType::Usize: return cast_usize(std::move(src));
    case DataType::String: return cast_string(std::move(src));
    case DataType::DateTime: return cast_datetime(std::move(src));
    case DataType::TimeDelta: return cast_timedelta(std::move(src));
    case DataType::OptF64: return cast_opt_f64(std::move(src));
    case DataType::OptF32: return cast_opt_f32(std::move(src));
    case DataType::OptI32: return cast_opt_i32(std::move(src));
    case DataType::OptI64: return cast_opt_i64(std::move(src));
    case DataType::OptUsize: return cast_opt_usize(std::move(src));
    case DataType::Str: return cast_to_str(std::move(src));
    case DataType::Object: return cast_to_object(std::move(src));
    case DataType::VecUsize: return cast_to_vec_usize(std::move(src));
    // Shares the refusal below with values outside the list.
    case DataType::U64: break;
  }
  refuse_type(kCastUnimplemented);
}

// Floats go to the signed integer of their own width, F32 to I32 and F64 to I64, and nullable
// floats to the nullable counterpart. Unsigned arrays come back as they are.
ArrOk cast_to_int_kind(ArrOk src) {
  switch (src.dtype()) {
    case DataType::Usize:
    case DataType::OptUsize: return src;
    case DataType::F32: return cast_i32(std::move(src));
    case DataType::F64: return cast_i64(std::move(src));
    case DataType::OptF64: return cast_opt_i64(std::move(src));
    case DataType::OptF32: return cast_opt_i32(std::move(src));
    default: return cast_i64(std::move(src));
  }
}

// I32 stays at 32 bits, and F32 holds every integer only up to 2^24, so 16'777'217 has no exact
// value there.
ArrOk cast_to_float_kind(ArrOk src) {
  switch (src.dtype()) {
    case DataType::I32: return cast_f32(std::move(src));
    case DataType::OptI32: return cast_opt_f32(std::move(src));
    case DataType::OptI64: return cast_opt_f64(std::move(src));
    default: return cast_f64(std::move(src));
  }
}

}  // namespace vornix
