// The orderings of every sort and selection.
//
// Valid values compare by value (signed or unsigned integers as their type
// says, floats by IEEE order so that -0.0 and +0.0 are equivalent), ascending
// or descending; every missing value (NaN, None, a present NaN in a nullable
// float cell, a missing date-time) comes after every valid value in both
// directions.  Each ordering is a strict weak order: two missing values are
// equivalent, as are two equal valid values, and nothing fixes the order of
// equivalent elements.  Descending is not the reverse of ascending: missing
// values stay last.
//
// Kernels that order a lane split its missing values off in one pass and then
// order the valid values alone (ValueLess, or the unsigned images of
// `radix_key`), which is the same order without a missing-value test in the
// inner loops.
#pragma once

#include <bit>
#include <cstdint>
#include <string>
#include <type_traits>

#include "zandor/datatype/types.hpp"

namespace vornix::order {

// Whether a cell takes part in an ordering by value.
template <class T>
[[gnu::always_inline]] inline bool valid(const T& x) {
  if constexpr (is_nullable_v<T>)
    return is_valid(x);
  else
    return true;
}

// The value of a valid cell.
template <class T>
[[gnu::always_inline]] inline value_t<T> value(const T& x) {
  if constexpr (is_opt_v<T>)
    return *x;
  else
    return x;
}

// Strict order of two valid values of one type.
template <class V>
[[gnu::always_inline]] inline bool value_less(const V& a, const V& b) {
  if constexpr (std::is_same_v<V, OptDateTime>)
    return a.secs < b.secs || (a.secs == b.secs && a.nanos < b.nanos);
  else
    return a < b;  // std::string: byte-wise, a proper prefix first
}

// Valid values only, ascending or descending.
template <class V, bool Desc>
struct ValueLess {
  [[gnu::always_inline]] bool operator()(const V& a, const V& b) const {
    if constexpr (Desc)
      return value_less(b, a);
    else
      return value_less(a, b);
  }
};

// Any cells: valid values by ValueLess, every missing value after them.
template <class T, bool Desc>
struct MissingLast {
  [[gnu::always_inline]] bool operator()(const T& a, const T& b) const {
    if constexpr (!is_nullable_v<T>) {
      return ValueLess<T, Desc>{}(a, b);
    } else if constexpr (std::is_floating_point_v<T>) {
      // NaN fails both comparisons; a valid value goes before a NaN
      const bool by_value = Desc ? (a > b) : (a < b);
      return by_value | ((a == a) & (b != b));
    } else if constexpr (std::is_same_v<T, OptDateTime>) {
      return a.has_value() && (b.is_none() || ValueLess<T, Desc>{}(a, b));
    } else {
      const bool va = valid(a), vb = valid(b);
      return va && (!vb || ValueLess<value_t<T>, Desc>{}(value(a), value(b)));
    }
  }
};

// ---------------------------------------------------------------- unsigned images

// The unsigned integer of a value's width whose order is the value's order
// (floats: -0.0 and +0.0 give one image; NaN never reaches it).
template <class V>
using image_t = std::conditional_t<sizeof(V) == 8, uint64_t, uint32_t>;

template <class V>
[[gnu::always_inline]] inline image_t<V> radix_key(V x) {
  using K = image_t<V>;
  constexpr K top = K(1) << (sizeof(K) * 8 - 1);
  if constexpr (std::is_floating_point_v<V>) {
    const K b = std::bit_cast<K>(static_cast<V>(x + V(0)));  // -0.0 + 0.0 is +0.0
    return (b & top) ? K(~b) : K(b | top);
  } else if constexpr (std::is_signed_v<V>) {
    return static_cast<K>(x) ^ top;
  } else {
    return static_cast<K>(x);
  }
}

// The image under an ordering: descending flips every bit (flip is 0 for
// ascending, all ones for descending: a run-time choice that costs one xor).
template <class V>
[[gnu::always_inline]] inline image_t<V> image(V x, image_t<V> flip) {
  return radix_key(x) ^ flip;
}
template <class V>
inline image_t<V> flip_of(bool desc) {
  return desc ? ~image_t<V>(0) : image_t<V>(0);
}

// ---------------------------------------------------------------- ordering types

// The type a selection orders values in, whatever their width: floats as
// doubles, signed integers as int64, unsigned ones as uint64.  Widening is
// exact and keeps every comparison, so a selection on the widened values
// makes the same moves as one on the values themselves.
template <class V>
using ordered_t = std::conditional_t<std::is_floating_point_v<V>, double,
                                     std::conditional_t<std::is_signed_v<V>, int64_t, uint64_t>>;

// A valid value in its ordering type; for a descending order, reversed
// (floats negated, integers complemented: a < b exactly when r(b) < r(a)),
// so that one ascending selection serves both directions.
template <class V>
[[gnu::always_inline]] inline ordered_t<V> to_ordered(V v, bool desc) {
  const ordered_t<V> c = static_cast<ordered_t<V>>(v);
  if constexpr (std::is_floating_point_v<V>)
    return desc ? -c : c;
  else
    return desc ? ~c : c;
}
// The value back (exact: both steps are).
template <class V>
[[gnu::always_inline]] inline V from_ordered(ordered_t<V> c, bool desc) {
  if constexpr (std::is_floating_point_v<V>)
    return static_cast<V>(desc ? -c : c);
  else
    return static_cast<V>(desc ? ~c : c);
}

}  // namespace vornix::order
