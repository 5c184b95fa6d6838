#include "power.hpp"

#include <cmath>
#include <type_traits>

#include "binary.hpp"
#include "zandor/base/cpu.hpp"
#include "cast.hpp"
#include "operand_kind.hpp"
#include "vec_math.hpp"

namespace vornix {

namespace {

constexpr size_t kPowBlock = 256;

template <class E>
uint64_t magnitude(E e) {
  if constexpr (std::is_signed_v<E>)
    return e < 0 ? uint64_t(0) - static_cast<uint64_t>(e) : static_cast<uint64_t>(e);
  else
    return e;
}

// An integer to an integer power: exact, wrapping (unsigned arithmetic is
// defined modulo 2^N); a negative power truncated toward zero.
template <class T, class E>
T int_pow(T b, E e) {
  if constexpr (std::is_signed_v<E>) {
    if (e < 0) {
      if (b == 0) throw StrError(kZeroNegativePower);
      if (b == 1) return 1;
      if constexpr (std::is_signed_v<T>)
        if (b == -1) return (e & 1) ? T(-1) : T(1);
      return 0;
    }
  }
  using W = std::make_unsigned_t<T>;
  uint64_t n = static_cast<uint64_t>(e);
  W acc = 1, x = static_cast<W>(b);
  while (n) {
    if (n & 1) acc = static_cast<W>(acc * x);
    n >>= 1;
    if (n) x = static_cast<W>(x * x);
  }
  return static_cast<T>(acc);
}

// One block of elements to the power n.  The output block holds the
// running product.  It starts as the
// factor of the lowest set bit (1 * x is x, bit for bit), so a square is one
// pass, as x * x is.  The loops run over the block, so the compiler
// vectorises them.
template <class T, class W>
[[gnu::always_inline]] inline void pow_block(W* acc, const T* b, size_t m, uint64_t n) {
  if (n == 0) {
    for (size_t j = 0; j < m; ++j) acc[j] = W(1);
    return;
  }
  const int low = __builtin_ctzll(n);
  if (low == 0) {
    for (size_t j = 0; j < m; ++j) acc[j] = static_cast<W>(b[j]);
  } else {
    for (size_t j = 0; j < m; ++j) acc[j] = static_cast<W>(static_cast<W>(b[j]) * static_cast<W>(b[j]));
    for (int t = 1; t < low; ++t)
      for (size_t j = 0; j < m; ++j) acc[j] = static_cast<W>(acc[j] * acc[j]);
  }
  uint64_t k = (n >> low) >> 1;  // one shift of low + 1 would be 64 for n = 2**63
  if (k) {
    W x[kPowBlock];
    for (size_t j = 0; j < m; ++j) x[j] = acc[j];
    while (k) {
      for (size_t j = 0; j < m; ++j) x[j] = static_cast<W>(x[j] * x[j]);
      if (k & 1)
        for (size_t j = 0; j < m; ++j) acc[j] = static_cast<W>(acc[j] * x[j]);
      k >>= 1;
    }
  }
}

template <class T, class W>
void pow_run(W* acc, const T* b, size_t len, uint64_t n) {
  for (size_t s = 0; s < len; s += kPowBlock) pow_block(acc + s, b + s, std::min(kPowBlock, len - s), n);
}

// The same compiled for AVX2 (four 64-bit lanes; the same operations).
template <class T, class W>
[[gnu::target("avx2")]] void pow_run_avx2(W* acc, const T* b, size_t len, uint64_t n) {
  for (size_t s = 0; s < len; s += kPowBlock) pow_block(acc + s, b + s, std::min(kPowBlock, len - s), n);
}

// One exponent for every element: the squarings run over blocks of
// elements at once (the same operations in the same order as int_pow, so
// the same bits).
// The exponent is read once into its magnitude and sign, so one build serves
// signed and unsigned exponents alike (int_pow reads e only through them).
template <class T>
void pow_one_exponent(const NdView<T>& out, const NdView<const T>& base, uint64_t n, bool negative, bool par) {
  using W = std::make_unsigned_t<T>;
  // int_pow of the exponent: -n when negative (its two's complement), else n
  const auto e_pow = [&](T x) -> T {
    if (negative) return int_pow(x, static_cast<int64_t>(uint64_t(0) - n));
    return int_pow(x, n);
  };
  const bool per_element = negative;
  const bool avx2 = simd::has_avx2();
  const Strides* st[2] = {&out.strides, &base.strides};
  const detail::Runs<2> r = detail::plan_runs<2>(out.shape, st);
  detail::walk_all(r, par, [&](const ptrdiff_t* off, const ptrdiff_t* inner, size_t len) {
    T* po = out.ptr + off[0];
    const T* pb = base.ptr + off[1];
    if (per_element || inner[0] != 1 || inner[1] != 1) {
      for (size_t i = 0; i < len; ++i) {
        const ptrdiff_t j = static_cast<ptrdiff_t>(i);
        po[j * inner[0]] = e_pow(pb[j * inner[1]]);
      }
      return;
    }
    W* acc = reinterpret_cast<W*>(po);
    if (avx2)
      pow_run_avx2(acc, pb, len, n);
    else
      pow_run(acc, pb, len, n);
  });
}

// Float powers by vmath::pow_pack over one run of the walk: packs of W
// (an operand that stands still is splatted), then one at a time.  Every
// element gets the same operations at every width, so the same bits.
template <int W>
VX_INLINE vmath::D<W> load_run(const double* p, ptrdiff_t step, size_t i) {
  if (step == 1) return vx::load<double, W>(p + i);
  if (step == 0) return vx::splat<double, W>(*p);
  vmath::D<W> v;
#pragma GCC unroll 8
  for (int s = 0; s < W; ++s) vx::set(v, s, p[static_cast<ptrdiff_t>(i + s) * step]);
  return v;
}

template <int W, vmath::PowSimple K>
VX_INLINE void pow_simple_run(double* o, ptrdiff_t so, const double* a, ptrdiff_t sa, size_t n) {
  size_t i = 0;
  if (so == 1 && sa == 1)
    for (; i + W <= n; i += W) vx::store<double, W>(o + i, vmath::pow_simple<W, K>(vx::load<double, W>(a + i)));
  for (; i < n; ++i) {
    const ptrdiff_t j = static_cast<ptrdiff_t>(i);
    o[j * so] = vmath::pow_simple<1, K>(a[j * sa]);
  }
}

template <int W>
VX_INLINE void pow_f64_run(double* o, ptrdiff_t so, const double* a, ptrdiff_t sa, const double* b, ptrdiff_t sb,
                           size_t n) {
  if (sb == 0 && n > 0) {
    // one exponent with an exact form: that form alone (pow_pack gives the same)
    using vmath::PowSimple;
    if (*b == 2.0) return pow_simple_run<W, PowSimple::Square>(o, so, a, sa, n);
    if (*b == 0.5) return pow_simple_run<W, PowSimple::Sqrt>(o, so, a, sa, n);
    if (*b == -1.0) return pow_simple_run<W, PowSimple::Recip>(o, so, a, sa, n);
    if (*b == 1.0) return pow_simple_run<W, PowSimple::One>(o, so, a, sa, n);
  }
  size_t i = 0;
  for (; i + W <= n; i += W) {
    const vmath::D<W> v = vmath::pow_pack<W>(load_run<W>(a, sa, i), load_run<W>(b, sb, i));
    if (so == 1) {
      vx::store<double, W>(o + i, v);
    } else {
#pragma GCC unroll 8
      for (int s = 0; s < W; ++s) o[static_cast<ptrdiff_t>(i + s) * so] = vx::get(v, s);
    }
  }
  for (; i < n; ++i) {
    const ptrdiff_t j = static_cast<ptrdiff_t>(i);
    o[j * so] = vmath::pow_pack<1>(a[j * sa], b[j * sb]);
  }
}
[[gnu::flatten]] void pow_f64_base(double* o, ptrdiff_t so, const double* a, ptrdiff_t sa, const double* b,
                                   ptrdiff_t sb, size_t n) {
  pow_f64_run<2>(o, so, a, sa, b, sb, n);
}
[[gnu::target("avx2"), gnu::flatten]] void pow_f64_avx2(double* o, ptrdiff_t so, const double* a, ptrdiff_t sa,
                                                        const double* b, ptrdiff_t sb, size_t n) {
  pow_f64_run<4>(o, so, a, sa, b, sb, n);
}

ArrOk pow_f64(const NdView<const double>& b, const NdView<const double>& e, bool par) {
  auto [vb, ve] = b.shape == e.shape ? std::pair(b, e) : broadcast_with(b, e);
  NdArray<double> out = alloc_in_order<double>(vb.shape, result_order(vb, ve));
  const NdView<double>& o = out.view;
  const Strides* st[3] = {&o.strides, &vb.strides, &ve.strides};
  const detail::Runs<3> r = detail::plan_runs<3>(o.shape, st);
  const auto run = simd::has_avx2() ? &pow_f64_avx2 : &pow_f64_base;
  detail::walk_all(r, par, [&](const ptrdiff_t* off, const ptrdiff_t* inner, size_t n) {
    run(o.ptr + off[0], inner[0], vb.ptr + off[1], inner[1], ve.ptr + off[2], inner[2], n);
  });
  return ArrOk(std::move(out));
}

template <class T, class E, class F>
ArrOk pow_map(const NdView<const T>& b, const NdView<const E>& e, bool par, F f) {
  auto [vb, ve] = b.shape == e.shape ? std::pair(b, e) : broadcast_with(b, e);
  NdArray<T> out = alloc_in_order<T>(vb.shape, result_order(vb, ve));
  zip_map_into(out.view, vb, ve, par, f);
  return ArrOk(std::move(out));
}

// An integer base with a whole-number exponent.
template <class T, class E>
ArrOk squaring_route(const ArrOk& base, const ArrOk& exponent, bool par) {
  const ArbArray<T> ba = cast_arr<T>(base.view());
  const NdView<const T> b = ba.view();
  const ArbArray<E> ea = cast_arr<E>(exponent.view());
  const NdView<const E> e = ea.view();
  if (e.size() == 1) {
    // every element meets the one exponent
    auto [vb, ve] = b.shape == e.shape ? std::pair(b, e) : broadcast_with(b, e);
    NdArray<T> out = alloc_in_order<T>(vb.shape, result_order(vb, vb));
    const E x = *e.ptr;
    bool negative = false;
    if constexpr (std::is_signed_v<E>) negative = x < 0;
    pow_one_exponent<T>(out.view, vb, magnitude(x), negative, par);
    return ArrOk(std::move(out));
  }
  return pow_map(b, e, par, [](T x, E y) { return int_pow(x, y); });
}

template <class T>
ArrOk squaring_route(const ArrOk& base, DataType et, const ArrOk& exponent, bool par) {
  if (et == DataType::Usize) return squaring_route<T, uint64_t>(base, exponent, par);
  return squaring_route<T, int64_t>(base, exponent, par);
}

// A float base to a whole-number exponent of 2^53 or more in magnitude:
// the exponent as the nearest double (even) plus the rest (|rest| <= 2^10,
// exact), x^e = x^hi x^rest.  Where x^hi is 0 or infinite so is the result,
// with the sign x^rest gives (the rest has e's parity).
template <class E>
double pow_wide(double x, E e) {
  const double hi = static_cast<double>(e);
  const double lo = static_cast<double>(static_cast<__int128>(e) - static_cast<__int128>(hi));
  const double a = vmath::pow_pack<1>(x, hi), b = vmath::pow_pack<1>(x, lo);
  if (a != a) return a;
  if (a == 0 || std::isinf(a)) return std::copysign(a, b);
  return a * b;
}

// A float base (F32, F64) with a whole-number exponent: the engine's float
// power in double (within a unit in the last place, as numpy's pow is; an
// F32 base rounded back to F32 once), the exponent read whole.  Powers by
// squaring lost about a unit a multiplication (hundreds of units at
// exponents in the hundreds) and took x^-n as 1 / x^n, which is 0 where
// x^n overflows although x^-n is a subnormal.
template <class E>
ArrOk float_base_route(const ArrOk& base, const ArrOk& exponent, bool f32, bool par) {
  const ArbArray<double> ba = cast_arr<double>(base.view());
  const ArbArray<E> ea = cast_arr<E>(exponent.view());
  const NdView<const E> e = ea.view();
  bool wide = false;  // an exponent a double does not hold exactly
  for_each_ptr(e, [&](const E* p) { wide |= magnitude(*p) >= (uint64_t(1) << 53); });
  ArrOk out = wide ? pow_map(ba.view(), e, par, [](double x, E y) { return pow_wide(x, y); })
                   : pow_f64(ba.view(), cast_arr<double>(exponent.view()).view(), par);
  if (!f32) return out;
  return ArrOk(cast_arr<float>(std::move(out)));
}

}  // namespace

ArrOk power(const ArrOk& base, const ArrOk& exponent, bool par) {
  // nullable operands as the types that hold them (a missing cell as NaN)
  const DataType bt = numeric_type(base), et = numeric_type(exponent);
  if (dtype_is_float(et)) {
    if (bt == DataType::F32 && et == DataType::F32) {
      // F32 holds both: the power in double, rounded once to F32
      const ArbArray<float> b = cast_arr<float>(base.view());
      const ArbArray<float> e = cast_arr<float>(exponent.view());
      return pow_map(b.view(), e.view(), par, [](float x, float y) {
        return static_cast<float>(std::pow(static_cast<double>(x), static_cast<double>(y)));
      });
    }
    const ArbArray<double> b = cast_arr<double>(base.view());
    const ArbArray<double> e = cast_arr<double>(exponent.view());
    return pow_f64(b.view(), e.view(), par);
  }
  switch (bt) {
    case DataType::I32: return squaring_route<int32_t>(base, et, exponent, par);
    case DataType::I64: return squaring_route<int64_t>(base, et, exponent, par);
    case DataType::Usize: return squaring_route<uint64_t>(base, et, exponent, par);
    case DataType::F32:
    case DataType::F64:
      if (et == DataType::Usize) return float_base_route<uint64_t>(base, exponent, bt == DataType::F32, par);
      return float_base_route<int64_t>(base, exponent, bt == DataType::F32, par);
    default: panic_dtype();
  }
}

}  // namespace vornix
