// diff and pct_change along an axis: each element against its partner n
// positions earlier (later for n < 0), as F64.
#include <cmath>
#include <cstring>

#include "transform.hpp"
#include "transform_frame.hpp"

namespace vornix {

namespace {

using namespace transform;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// The exact difference a - b of two integers, rounded once to F64: unsigned
// values that decrease give a negative difference, and signed ones never wrap.
template <class I>
double int_diff(I a, I b) {
  if constexpr (std::is_unsigned_v<I>) {
    return a >= b ? static_cast<double>(a - b) : -static_cast<double>(b - a);
  } else if constexpr (sizeof(I) < 8) {
    return static_cast<double>(static_cast<int64_t>(a) - static_cast<int64_t>(b));
  } else {
    I d;
    if (!__builtin_sub_overflow(a, b, &d)) return static_cast<double>(d);
    return static_cast<double>(static_cast<__int128>(a) - static_cast<__int128>(b));
  }
}

// x[i] - x[i - n]: floats subtract in their own precision (an F32 difference
// is rounded to F32, then widened); missing gives NaN.
template <class T>
struct Diff {
  using Out = double;
  using S = V<T>;
  // (integers as int_diff gives them: 32-bit ones subtract exactly as
  // doubles; 64-bit ones wrap, and the carry the wrap lost goes back in)
  template <int W>
  [[gnu::always_inline]] Pack<double, W> packed(Pack<S, W> a, Pack<S, W> b) const {
    if constexpr (std::is_floating_point_v<S>) {
      return canonical(vx::convert<double, W>(a - b));
    } else if constexpr (sizeof(S) < 8) {
      return vx::to_f64<W>(a) - vx::to_f64<W>(b);
    } else {
      using U64 = Pack<uint64_t, W>;
      if constexpr (W > 1 && W < 8) {
        // (no 64-bit conversion below 512-bit packs) cells both below 2^51
        // in magnitude, the usual case, each an exact double whose
        // difference is exact, one test a pack where the wrap's and the
        // conversion's took two
        U64 odd{};
        const Pack<double, W> d = packed_unchecked<W>(a, b, odd);
        if (__builtin_expect(exact_unchecked<W>(odd), 1)) return d;
      }
      const Pack<S, W> d = reinterpret_cast<Pack<S, W>>(reinterpret_cast<U64>(a) - reinterpret_cast<U64>(b));
      // wrapped where a and b differ in sign and d took b's: the carry is
      // -1 below INT64_MIN (a negative), 1 above INT64_MAX
      const Pack<S, W> signs = (a ^ b) & (a ^ d);
      if (__builtin_expect(vx::no_bits(signs, vx::splat<S, W>(std::numeric_limits<S>::min())), 1))
        return vx::to_f64<W>(d);
      const Pack<S, W> carry = (signs >> 63) & ((a >> 63) | 1);
      return vx::i64_to_f64<W>(d, carry);
    }
  }
  // (64-bit integers) the difference as packed gives it where the cells
  // take its usual case, and in `odd` what tells whether they all did
  // (exact_unchecked): the walk tests a run of packs at once and sends a
  // run that failed to `packed`; a test and branch at every pack held the
  // AVX-512 walk to 1.4 times the time of one without
  template <int W>
    requires(std::is_integral_v<S> && sizeof(S) == 8 && W > 1)
  [[gnu::always_inline]] Pack<double, W> packed_unchecked(Pack<S, W> a, Pack<S, W> b, Pack<uint64_t, W>& odd) const {
    using U64 = Pack<uint64_t, W>;
    if constexpr (W < 8) {
      // each cell placed in the mantissa of 2^52 (small_i64_to_f64 without
      // taking 1.5 2^52 off both)
      const U64 ua = reinterpret_cast<U64>(a) + (uint64_t(1) << 51), ub = reinterpret_cast<U64>(b) + (uint64_t(1) << 51);
      odd |= ua | ub;
      const U64 xa = ua | 0x4330000000000000, xb = ub | 0x4330000000000000;
      Pack<double, W> da, db;
      std::memcpy(&da, &xa, sizeof da);
      std::memcpy(&db, &xb, sizeof db);
      return da - db;
    } else {
      const Pack<S, W> d = reinterpret_cast<Pack<S, W>>(reinterpret_cast<U64>(a) - reinterpret_cast<U64>(b));
      odd |= reinterpret_cast<U64>((a ^ b) & (a ^ d));
      return vx::to_f64<W>(d);
    }
  }
  // Whether every cell of the packs that gave `odd` took the usual case:
  // both below 2^51 in magnitude, or (512-bit packs) a difference that
  // did not wrap.
  template <int W>
    requires(std::is_integral_v<S> && sizeof(S) == 8 && W > 1)
  [[gnu::always_inline]] static bool exact_unchecked(Pack<uint64_t, W> odd) {
    if constexpr (W < 8)
      return vx::small_i64_exact<W>(odd);
    else
      return vx::no_bits(odd, vx::splat<uint64_t, W>(0x8000000000000000));
  }
  [[gnu::always_inline]] double cell(const T& a, const T& b) const {
    if constexpr (is_opt_v<T>)
      if (!a.has_value() || !b.has_value()) return kNaN;
    const S x = cell_value(a), y = cell_value(b);
    if constexpr (std::is_floating_point_v<S>)
      return packed<1>(x, y);
    else
      return int_diff(x, y);
  }
};

// x[i] / x[i - n] - 1, both values as F64 first (F32 widened exactly,
// integers rounded to nearest); missing gives NaN.
template <class T>
struct PctChange {
  using Out = double;
  using S = V<T>;
  static constexpr bool heavy = true;  // a division a cell
  template <int W>
  [[gnu::always_inline]] Pack<double, W> packed(Pack<S, W> a, Pack<S, W> b) const {
    return canonical(vx::to_f64<W>(a) / vx::to_f64<W>(b) - 1.0);
  }
  // (64-bit integers below 512-bit packs) as packed where both cells are
  // below 2^51 in magnitude, tested a run of packs at once (Diff)
  template <int W>
    requires(std::is_integral_v<S> && sizeof(S) == 8 && W > 1 && W < 8)
  [[gnu::always_inline]] Pack<double, W> packed_unchecked(Pack<S, W> a, Pack<S, W> b, Pack<uint64_t, W>& odd) const {
    return canonical(vx::small_i64_to_f64<W>(a, odd) / vx::small_i64_to_f64<W>(b, odd) - 1.0);
  }
  template <int W>
    requires(std::is_integral_v<S> && sizeof(S) == 8 && W > 1 && W < 8)
  [[gnu::always_inline]] static bool exact_unchecked(Pack<uint64_t, W> odd) {
    return vx::small_i64_exact<W>(odd);
  }
  [[gnu::always_inline]] double cell(const T& a, const T& b) const {
    if constexpr (is_opt_v<T>)
      if (!a.has_value() || !b.has_value()) return kNaN;
    return packed<1>(cell_value(a), cell_value(b));
  }
};

template <template <class> class Op>
ArrOk lag_transform(const ArrOk& arr, const TransformArgs& r) {
  return dispatch<NumericTypes>(arr, [&]<class T>(const ArbArray<T>& a) {
    return ArrOk(lag_axis(a.view(), r.axis, r.par, r.n, Op<T>{}, kNaN));
  });
}

}  // namespace

ArrOk transform_diff(const ArrOk& arr, const TransformArgs& r) { return lag_transform<Diff>(arr, r); }
ArrOk transform_pct_change(const ArrOk& arr, const TransformArgs& r) { return lag_transform<PctChange>(arr, r); }

}  // namespace vornix
