// Element rules of casts: how one element of a source type becomes one
// element of a target type.  One template (`cast_element`) serves every
// (source, target) pair; the per-type rules live in a few small pieces:
//
//   * a missing source (NaN, None, NaT, nat) gives the target's missing value
//     where the target has one; targets without one follow the source's policy
//     (0 for floats and OptUsize, a stop for OptI32 / OptI64 and for Bool);
//   * integers convert in two's complement, floats to integers truncate and
//     saturate, NaN gives 0 (or missing in a nullable target);
//   * Bool is the integer 0 or 1, DateTime its microseconds since the epoch,
//     TimeDelta its exact microseconds (months must be zero);
//   * only the whole values 0 and 1 become booleans;
//   * text is parsed by the target's grammar (below).
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "zandor/base/error.hpp"
#include "zandor/base/float_text.hpp"
#include "zandor/base/int_parse.hpp"
#include "time.hpp"
#include "types.hpp"

namespace vornix {

// ------------------------------------------------------------ text parsers

enum class FloatErrorKind : uint8_t { Empty, Invalid };

// Outcome of an optional-integer parser: missing ("None", "nan" in any case), a value, or a failure.
template <class I>
struct OptIntParse {
  enum State : uint8_t { Missing, Value, Failed } state = Failed;
  I value = 0;
  IntErrorKind kind = IntErrorKind::Empty;
};

template <class F>
std::optional<F> parse_float(std::string_view s, FloatErrorKind* kind = nullptr);
// "None", or "nan" in any letter case.
bool is_missing_text(std::string_view s);

OptIntParse<int32_t> parse_opt_i32(std::string_view s);
OptIntParse<int64_t> parse_opt_i64(std::string_view s);
OptIntParse<uint64_t> parse_opt_usize(std::string_view s);

[[noreturn]] void parse_int_failure(IntErrorKind kind, std::string_view text);
[[noreturn]] void parse_float_failure(FloatErrorKind kind, std::string_view text);
[[noreturn]] void parse_bool_failure(std::string_view text);

bool parse_string_to_bool(std::string_view s);
double parse_string_to_f64(std::string_view s);
float parse_string_to_f32(std::string_view s);
int32_t parse_string_to_i32(std::string_view s);
int64_t parse_string_to_i64(std::string_view s);
uint64_t parse_string_to_usize(std::string_view s);
Opt<double> parse_string_to_opt_f64(std::string_view s);
Opt<float> parse_string_to_opt_f32(std::string_view s);
Opt<int32_t> parse_string_to_opt_i32(std::string_view s);
Opt<int64_t> parse_string_to_opt_i64(std::string_view s);
Opt<uint64_t> parse_string_to_opt_usize(std::string_view s);

// ---------------------------------------------------------- numeric rules

// Truncation toward zero, saturating at the bounds of I; NaN gives 0.
// Comparisons against exact powers of two keep the final conversion in range.
template <class I, class F>
inline I saturating_trunc(F v) {
  static_assert(std::is_floating_point_v<F> && std::is_integral_v<I>);
  if (std::isnan(v)) return 0;
  constexpr int bits = std::numeric_limits<I>::digits;  // 31, 63 or 64
  constexpr F hi = F(I(1) << (bits - 1)) * F(2);        // 2^bits, exact
  if (v >= hi) return std::numeric_limits<I>::max();
  if constexpr (std::is_signed_v<I>) {
    if (v <= -hi) return std::numeric_limits<I>::min();
  } else {
    if (v <= F(-1)) return 0;
  }
  return static_cast<I>(v);
}

template <class T>
inline constexpr bool is_text_v = std::is_same_v<T, std::string> || std::is_same_v<T, std::string_view>;

namespace cast_detail {

template <class I>
[[noreturn]] void bool_failure(I v) {
  throw StrError("can not cast " + std::to_string(v) + " to bool (only 0 and 1 are booleans)");
}
[[noreturn]] inline void none_to_bool() { throw StrError("can not cast None to bool"); }

template <class T>
struct dependent_false : std::false_type {};

// Converts a present integer value.
template <class T, class I>
T from_int(I v) {
  if constexpr (std::is_same_v<T, bool>) {
    // The whole value decides: 2^32 + 1 is not 1.
    if (v == 0) return false;
    if (v == 1) return true;
    bool_failure(v);
  } else if constexpr (std::is_arithmetic_v<T>) {
    return static_cast<T>(v);  // two's complement / nearest float
  } else if constexpr (is_opt_v<T>) {
    return T(from_int<value_t<T>>(v));
  } else if constexpr (std::is_same_v<T, std::string>) {
    return std::to_string(v);
  } else if constexpr (std::is_same_v<T, OptDateTime>) {
    return DateTime::from_micros(static_cast<int64_t>(v));
  } else if constexpr (std::is_same_v<T, TimeDelta>) {
    return timedelta_from_micros(static_cast<int64_t>(v));
  } else {
    static_assert(dependent_false<T>::value, "no integer rule for this target");
  }
}

// Converts a float value (NaN only arrives here from a present nullable cell).
template <class T, class F>
T from_float(F v) {
  if constexpr (std::is_same_v<T, bool>) {
    int32_t n = saturating_trunc<int32_t>(v);
    if (n == 0) return false;
    if (n == 1) return true;
    bool_failure(n);
  } else if constexpr (std::is_floating_point_v<T>) {
    return static_cast<T>(v);
  } else if constexpr (std::is_integral_v<T>) {
    return saturating_trunc<T>(v);
  } else if constexpr (is_opt_v<T>) {
    using V = value_t<T>;
    if constexpr (std::is_floating_point_v<V>) {
      return T(static_cast<V>(v));  // a present NaN stays a present NaN
    } else {
      if (std::isnan(v)) return std::nullopt;  // NaN has no integer value
      return T(saturating_trunc<V>(v));
    }
  } else if constexpr (std::is_same_v<T, std::string>) {
    return float_text_plain(v);
  } else if constexpr (std::is_same_v<T, OptDateTime>) {
    if (std::isnan(v)) return OptDateTime::none();
    return DateTime::from_micros(saturating_trunc<int64_t>(v));
  } else if constexpr (std::is_same_v<T, TimeDelta>) {
    if (std::isnan(v)) return TimeDelta::nat();
    return timedelta_from_micros(saturating_trunc<int64_t>(v));
  } else {
    static_assert(dependent_false<T>::value, "no float rule for this target");
  }
}

// Parses one text by the target's grammar.
template <class T>
T from_text(std::string_view s) {
  if constexpr (std::is_same_v<T, bool>) return parse_string_to_bool(s);
  else if constexpr (std::is_same_v<T, double>) return parse_string_to_f64(s);
  else if constexpr (std::is_same_v<T, float>) return parse_string_to_f32(s);
  else if constexpr (std::is_same_v<T, int32_t>) return parse_string_to_i32(s);
  else if constexpr (std::is_same_v<T, int64_t>) return parse_string_to_i64(s);
  else if constexpr (std::is_same_v<T, uint64_t>) return parse_string_to_usize(s);
  else if constexpr (std::is_same_v<T, Opt<double>>) return parse_string_to_opt_f64(s);
  else if constexpr (std::is_same_v<T, Opt<float>>) return parse_string_to_opt_f32(s);
  else if constexpr (std::is_same_v<T, Opt<int32_t>>) return parse_string_to_opt_i32(s);
  else if constexpr (std::is_same_v<T, Opt<int64_t>>) return parse_string_to_opt_i64(s);
  else if constexpr (std::is_same_v<T, Opt<uint64_t>>) return parse_string_to_opt_usize(s);
  else if constexpr (std::is_same_v<T, std::string>) return std::string(s);
  else if constexpr (std::is_same_v<T, OptDateTime>) return DateTime::parse_str(s);
  else if constexpr (std::is_same_v<T, TimeDelta>) return TimeDelta::parse(s);
  else static_assert(dependent_false<T>::value, "no text rule for this target");
}

// What a missing source element of type S becomes in target T.
template <class T, class S>
T from_missing() {
  if constexpr (std::is_same_v<T, std::string>) {
    if constexpr (std::is_floating_point_v<S>) return "NaN";
    else if constexpr (is_opt_v<S>) return "None";
    else return "NaT";  // DateTime, TimeDelta
  } else if constexpr (is_nullable_v<T>) {
    return missing_v<T>();
  } else if constexpr (std::is_same_v<S, TimeDelta>) {
    throw StrError(kTimeDeltaMissingMsg);
  } else if constexpr (std::is_same_v<T, bool>) {
    if constexpr (std::is_floating_point_v<S>) return false;  // NaN reads as 0
    else none_to_bool();
  } else if constexpr (std::is_same_v<S, OptDateTime>) {
    return from_int<T>(std::numeric_limits<int64_t>::min());  // the NaT count
  } else if constexpr (std::is_floating_point_v<S> || std::is_floating_point_v<value_t<S>> ||
                       std::is_same_v<S, Opt<uint64_t>>) {
    return T(0);  // NaN and a missing OptUsize read as 0
  } else if constexpr (std::is_same_v<S, Opt<int32_t>> || std::is_same_v<S, Opt<int64_t>>) {
    // a missing integer has no value in a plain integer (pandas refuses it too)
    throw StrError(std::string("can not cast None to ") + dtype_name(dtype_of<T>) +
                   ": fill the missing values first (fillna)");
  } else {
    static_assert(dependent_false<T>::value, "no missing rule for this pair");
  }
}

}  // namespace cast_detail

// One element of source type S as target type T.
template <class T, class S>
T cast_element(const S& x) {
  using namespace cast_detail;
  if constexpr (std::is_same_v<T, S> && !std::is_same_v<S, OptDateTime> && !std::is_same_v<S, TimeDelta>) {
    return x;
  } else if constexpr (is_text_v<S>) {
    return from_text<T>(std::string_view(x));
  } else {
    if constexpr (is_nullable_v<S>)
      if (is_missing(x)) return from_missing<T, S>();
    if constexpr (std::is_same_v<S, bool>) {
      return from_int<T>(static_cast<int32_t>(x));
    } else if constexpr (std::is_same_v<S, OptDateTime>) {
      return from_int<T>(DateTime::to_micros(x));
    } else if constexpr (std::is_same_v<S, TimeDelta>) {
      return from_int<T>(timedelta_to_micros(x));
    } else if constexpr (is_opt_v<S>) {
      if constexpr (std::is_same_v<T, S>) return x;
      else if constexpr (std::is_floating_point_v<value_t<S>>) return from_float<T>(*x);
      else return from_int<T>(*x);
    } else if constexpr (std::is_floating_point_v<S>) {
      return from_float<T>(x);
    } else {
      return from_int<T>(x);
    }
  }
}

}  // namespace vornix
