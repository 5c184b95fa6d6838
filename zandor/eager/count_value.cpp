// count_value: the elements of every lane equal to one value.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>

#include "lane_counts.hpp"
#include "lane_reduce.hpp"
#include "zandor/base/cpu.hpp"
#include "zandor/datatype/element_cast.hpp"

namespace vornix {

namespace {

// The value, whatever its element type.
struct Scalar {
  // Missing is the default kind, so classify can return an untouched Scalar for an absent value.
  enum Kind : uint8_t { Missing, Bool, Int, F32, F64, Text, Date } kind = Missing;
  // 128 bits hold the signed and the unsigned 64-bit ranges together, so later range checks need
  // no separate case for sign.
  __int128 i = 0;  // Bool (0 / 1), the integer types, a date-time's microseconds
  // An F32 value fills both f and d: numeric targets compare through d, while the text form is
  // made from f, because the widened double could print different digits.
  float f = 0;
  double d = 0;
  std::string s;
  OptDateTime dt;
  const char* missing_text = "None";
};

// Optionals are unwrapped by recursion, so a present optional ends in the same branch as its plain
// element type and an empty one stays Missing with the text "None".
template <class V>
Scalar classify(const V& x) {
  Scalar s;
  if constexpr (std::is_same_v<V, OptDateTime>) {
    if (x.is_none()) {
      s.missing_text = "NaT";
      return s;
    }
    s.kind = Scalar::Date;
    s.dt = x;
    s.i = DateTime::to_micros(x);
  } else if constexpr (std::is_same_v<V, std::string>) {
    s.kind = Scalar::Text;
    s.s = x;
  } else if constexpr (std::is_same_v<V, bool>) {
    s.kind = Scalar::Bool;
    s.i = x ? 1 : 0;
  } else if constexpr (is_opt_v<V>) {
    if (!x.has_value()) return s;
    return classify(*x);
  } else if constexpr (std::is_same_v<V, float>) {
    s.kind = Scalar::F32;
    s.f = x;
    s.d = x;
  } else if constexpr (std::is_same_v<V, double>) {
    s.kind = Scalar::F64;
    s.d = x;
  } else {
    s.kind = Scalar::Int;
    s.i = x;
  }
  return s;
}

// The one element of a 0-d value, or the first of a 1-d one.
Scalar scalar_of(const ArrOk& value) {
  return dispatch<ValueTypes>(value, [&]<class V>(const ArbArray<V>& a) {
    const NdView<const V> v = a.view();
    // A longer 1-d value is accepted and only its first element counts; an empty one has to be
    // refused before v.ptr is read.
    if (v.ndim() > 1) throw StrError(kIncompatibleShape);
    if (v.ndim() == 1 && v.shape[0] == 0) throw StrError("count_value: the value is an empty array");
    return classify(*v.ptr);
  });
}

// What elements of type T match.
template <class T>
struct Target {
  // Missing counts the absent cells. Nothing means that no cell of type T can equal the value,
  // which lets count_lanes skip reading the array.
  enum Kind : uint8_t { Value, Missing, Nothing } kind = Nothing;
  std::conditional_t<is_opt_v<T>, value_t<T>, T> v{};
};

// Succeeds only if N holds i exactly. For a 32-bit N, 4294967301 is refused here, where a bare
// cast would wrap it to 5 and count the wrong cells. For a float N, 16777217 becomes 16777216,
// differs on the way back and is refused.
template <class N>
bool exact_from_int(__int128 i, N& out) {
  if constexpr (std::is_integral_v<N>) {
    if (i < static_cast<__int128>(std::numeric_limits<N>::min()) ||
        i > static_cast<__int128>(std::numeric_limits<N>::max()))
      return false;
    out = static_cast<N>(i);
    return true;
  } else {
    // a 64-bit mantissa holds every 64-bit integer
    const long double li = static_cast<long double>(i);
    out = static_cast<N>(li);
    return static_cast<long double>(out) == li;
  }
}

template <class N>
bool exact_from_float(double d, N& out) {
  if constexpr (std::is_integral_v<N>) {
    if (!std::isfinite(d) || std::trunc(d) != d) return false;
    const long double ld = d;
    // The limits are compared as long double because the largest int64_t rounds up to 2^63 as a
    // double; 2^63 itself would then pass and overflow the cast below.
    if (ld < static_cast<long double>(std::numeric_limits<N>::min()) ||
        ld > static_cast<long double>(std::numeric_limits<N>::max()))
      return false;
    out = static_cast<N>(d);
    return true;
  } else {
    // A double without an exact float counterpart matches nothing: 0.1 as F64 finds no F32 cell,
    // while an F32 0.1 widened to d casts back unchanged and does.
    out = static_cast<N>(d);
    return std::isnan(d) || static_cast<double>(out) == d;  // NaN stays NaN and matches nothing
  }
}

// Converts the value once to the array's element type, so the counting loops compare like with
// like. On an I32 array, 3.0 becomes the target 3, and 3.5 becomes Nothing.
template <class T>
Target<T> target_of(const Scalar& s) {
  Target<T> t;
  using K = decltype(t.v);
  auto set = [&](bool ok) {
    t.kind = ok ? Target<T>::Value : Target<T>::Nothing;
    return t;
  };
  if constexpr (std::is_same_v<T, std::string>) {
    // the text form of the value
    switch (s.kind) {
      case Scalar::Missing: t.v = s.missing_text; break;
      case Scalar::Bool: t.v = s.i ? "true" : "false"; break;
      // std::to_string has no 128-bit overload. Negative values fit int64_t, and the others may
      // need the full uint64_t range.
      case Scalar::Int: t.v = s.i < 0 ? std::to_string(static_cast<int64_t>(s.i)) : std::to_string(static_cast<uint64_t>(s.i)); break;
      case Scalar::F32: t.v = cast_element<std::string>(s.f); break;
      case Scalar::F64: t.v = cast_element<std::string>(s.d); break;
      case Scalar::Text: t.v = s.s; break;
      case Scalar::Date: t.v = DateTime::strftime(s.dt); break;  // its display, as NaT is "NaT"
    }
    return set(true);
  } else if constexpr (std::is_same_v<T, OptDateTime>) {
    int64_t micros = 0;
    switch (s.kind) {
      case Scalar::Missing: t.kind = Target<T>::Missing; return t;
      case Scalar::Text: t.v = DateTime::parse_str(s.s); return set(true);
      case Scalar::Date: t.v = s.dt; return set(true);
      case Scalar::F32:
      case Scalar::F64:
        if (!exact_from_float(s.d, micros)) return set(false);
        break;
      default:
        if (!exact_from_int(s.i, micros)) return set(false);
    }
    t.v = DateTime::from_micros(micros);
    // A microsecond count that yields no date-time must match nothing; kept as a value, it would
    // be a missing date-time rather than a number.
    return set(!t.v.is_none());
  } else {
    if (s.kind == Scalar::Missing) {
      // Plain element types have no absent cells, so a missing value counts zero there; NaN cells
      // of a plain float array are not counted as missing.
      t.kind = is_opt_v<T> ? Target<T>::Missing : Target<T>::Nothing;
      return t;
    }
    if (s.kind == Scalar::Text) {
      const T parsed = cast_element<T>(std::string_view(s.s));
      if constexpr (is_opt_v<T>) {
        // Text that casts to an absent optional counts the absent cells.
        if (!parsed.has_value()) {
          t.kind = Target<T>::Missing;
          return t;
        }
        t.v = *parsed;
      } else {
        t.v = parsed;
      }
      return set(true);
    }
    if constexpr (std::is_same_v<K, bool>) {
      // the numbers 0 and 1 are the two truth values
      double d = 0;
      // Date-times come through the integer branch with their microsecond count. Numbers other
      // than 0 and 1, NaN included, match neither truth value.
      if (s.kind == Scalar::F32 || s.kind == Scalar::F64)
        d = s.d;
      else if (s.i == 0 || s.i == 1)
        d = static_cast<double>(s.i);
      else
        return set(false);
      t.v = d == 1.0;
      return set(d == 0.0 || d == 1.0);
    } else {
      if (s.kind == Scalar::F32 || s.kind == Scalar::F64) return set(exact_from_float(s.d, t.v));
      return set(exact_from_int(s.i, t.v));
    }
  }
}

// ---------------------------------------------------------------- kernels

// The hits among n elements in a row; counted in the width of an 8-byte
// element (one compare and one subtraction a slot once vectorised), else in
// 32 bits.  Plain numbers and bytes also get an AVX2 build.
template <class T>
using RunCount = std::conditional_t<sizeof(T) == 8, int64_t, int32_t>;
// Flattening inlines the predicate into the loop, which is what lets the compiler vectorise it.
// The 32-bit counter cannot overflow because count_value limits the lane length.
template <class T, class Hit>
[[gnu::flatten]] RunCount<T> count_run(const T* p, size_t n, const Hit& hit) {
  RunCount<T> c = 0;
  for (size_t i = 0; i < n; ++i) c += hit(p[i]);
  return c;
}
// The same loop built for AVX2; it may run only after simd::has_avx2() has returned true.
template <class T, class Hit>
[[gnu::target("avx2"), gnu::flatten]] RunCount<T> count_run_avx2(const T* p, size_t n, const Hit& hit) {
  RunCount<T> c = 0;
  for (size_t i = 0; i < n; ++i) c += hit(p[i]);
  return c;
}

// Counts the elements `hit` accepts.
template <class T, class Hit>
struct CountKernel {
  using Acc = int32_t;
  Hit hit;
  Acc seed() const { return 0; }
  Acc lane(const T* p, ptrdiff_t s, size_t n) const {
    if (s == 1) {
      if constexpr (std::is_arithmetic_v<T>) {
        if (simd::has_avx2()) return static_cast<Acc>(count_run_avx2(p, n, hit));
      }
      return static_cast<Acc>(count_run(p, n, hit));
    }
    // Strided lanes: s counts elements, not bytes, and the index is made signed first so that a
    // negative stride works.
    int32_t c = 0;
    for (size_t i = 0; i < n; ++i) c += hit(p[static_cast<ptrdiff_t>(i) * s]);
    return c;
  }
  // Counts m lanes side by side, where row r starts at p + r * s and its m cells are adjacent.
  // Taking four rows per pass loads and stores each acc[j] once for four cells. With h = 10, rows
  // 0-3 and 4-7 go in blocks and rows 8 and 9 singly. Hits are added to what acc already holds.
  void rows(Acc* acc, const T* p, ptrdiff_t s, size_t h, size_t m) const {
    size_t r = 0;
    for (; r + 4 <= h; r += 4) {
      const T *p0 = p + static_cast<ptrdiff_t>(r) * s, *p1 = p0 + s, *p2 = p1 + s, *p3 = p2 + s;
      for (size_t j = 0; j < m; ++j) acc[j] += hit(p0[j]) + hit(p1[j]) + hit(p2[j]) + hit(p3[j]);
    }
    for (; r < h; ++r) {
      const T* q = p + static_cast<ptrdiff_t>(r) * s;
      for (size_t j = 0; j < m; ++j) acc[j] += hit(q[j]);
    }
  }
  // Any further element can still raise a count, so no lane is finished early.
  bool settled(const Acc*, size_t) const { return false; }
  int32_t out(Acc a) const { return a; }
};

// Hit is a template parameter, so each predicate gets its own kernel with the call inlined instead
// of an indirect call per element.
template <class T, class Hit>
NdArray<int32_t> count_with(const NdView<const T>& v, int32_t axis, bool par, Hit hit) {
  return lanes::reduce(v, axis, par, CountKernel<T, Hit>{hit});
}

template <class T>
NdArray<int32_t> count_lanes(const NdView<const T>& v, const Target<T>& t, int32_t axis, bool par) {
  if (t.kind == Target<T>::Nothing) {
    // nothing can match: zeros, without reading
    if (v.ndim() == 0) return NdArray<int32_t>::scalar(0);
    const size_t ax = norm_axis(axis, v.ndim());
    auto out = NdArray<int32_t>::with_layout(remove_axis(v.shape, ax), lanes::out_strides(v.shape, v.strides, ax), 0);
    std::fill_n(out.data(), out.size(), 0);
    return out;
  }
  if constexpr (std::is_same_v<T, bool>) {
    // Bool cells are read as bytes: any byte but 0 is true
    const NdView<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(v.ptr), v.shape, v.strides);
    // Held as 0 or 1 to compare with the result of x != 0: a byte of 2 gives 1 and counts as true.
    const uint8_t want = t.v;
    return count_with(bytes, axis, par, [want](uint8_t x) -> bool { return (x != 0) == want; });
  } else if constexpr (is_opt_v<T>) {
    if (t.kind == Target<T>::Missing)
      return count_with(v, axis, par, [](const T& x) -> int32_t { return !x.has_value(); });
    // The has_value test comes first, so an absent cell is not dereferenced and does not match a
    // value.
    const value_t<T> want = t.v;
    return count_with(v, axis, par, [want](const T& x) -> int32_t { return x.has_value() && *x == want; });
  } else if constexpr (std::is_same_v<T, OptDateTime>) {
    if (t.kind == Target<T>::Missing)
      return count_with(v, axis, par, [](const T& x) -> int32_t { return x.is_none(); });
    const OptDateTime want = t.v;
    return count_with(v, axis, par, [want](const T& x) -> int32_t { return x == want; });
  } else if constexpr (std::is_same_v<T, std::string>) {
    // The predicate carries a pointer, so copying the kernel copies no string; t outlives the
    // call, which keeps the pointer valid.
    const std::string* want = &t.v;
    return count_with(v, axis, par, [want](const T& x) -> int32_t { return x == *want; });
  } else {
    // This is plain ==, so -0.0 and 0.0 match each other and a NaN target counts zero.
    const T want = t.v;
    return count_with(v, axis, par, [want](T x) -> bool { return x == want; });
  }
}

}  // namespace

// Dispatches on the array's type and, inside scalar_of, on the value's type. The two meet only in
// target_of, so no counting loop is built per pair of types.
ArrOk count_value(const ArrOk& arr, const ArrOk& value, int32_t axis, bool par) {
  return dispatch<ValueTypes>(arr, [&]<class T>(const ArbArray<T>& a) {
    const Scalar s = scalar_of(value);
    const Target<T> t = target_of<T>(s);
    const NdView<const T> v = a.view();
    // Counts are accumulated in 32 bits, so longer lanes are refused before counting starts, even
    // when the target is Nothing. The ndim test guards the shape lookup for 0-d arrays.
    if (v.ndim() > 0 && v.shape[norm_axis(axis, v.ndim())] > static_cast<size_t>(INT32_MAX))
      throw StrError("count_value: a lane of more than 2147483647 elements cannot be counted in I32");
    return ArrOk(count_lanes(v, t, axis, par));
  });
}

}  // namespace vornix
