#include "power.hpp"

#include <immintrin.h>

#include <cmath>
#include <cstring>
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

template <class E>
bool is_negative(E e) {
  if constexpr (std::is_signed_v<E>)
    return e < 0;
  else
    return false;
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

// The whole packs of a run of powers; returns how many values they took.
// Unit: o, a (and b, unless OneExponent) contiguous, the steps known, so
// the loop tests none of them (at AVX-512's width the front end sets the
// pace, and each test is instructions a pack).
template <int W, bool OneExponent, vmath::PowGiven P, bool Unit = false>
VX_INLINE size_t pow_f64_packs(double* o, ptrdiff_t so, const double* a, ptrdiff_t sa, const double* b, ptrdiff_t sb,
                               size_t n) {
  if constexpr (Unit) {
    so = 1;
    sa = 1;
    sb = OneExponent ? 0 : 1;
  }
  const vmath::D<W> y = vx::splat<double, W>(n > 0 ? *b : 0.0);
  const auto stage = [&](size_t i) __attribute__((always_inline)) {
    return vmath::pow_start<W, P>(load_run<W>(a, sa, i), OneExponent ? y : load_run<W>(b, sb, i));
  };
  const auto put = [&](size_t i, vmath::D<W> v) __attribute__((always_inline)) {
    if (so == 1) {
      vx::store<double, W>(o + i, v);
    } else {
#pragma GCC unroll 8
      for (int s = 0; s < W; ++s) o[static_cast<ptrdiff_t>(i + s) * so] = vx::get(v, s);
    }
  };
  if (n < W) return 0;
  // the logarithm of the pack after next before the exponential of this
  // one, as pack_loop's two stages (map.hpp) but one pack further ahead (the
  // power's chain is long); the packs ahead are read before this one is
  // written
  size_t i = 0;
  vmath::PowStage<W> st = stage(0);
  if (n >= 2 * W) {
    vmath::PowStage<W> st1 = stage(W);
    for (; i + 3 * W <= n; i += W) {
      const vmath::PowStage<W> next = stage(i + 2 * W);
      put(i, vmath::pow_end<W, !OneExponent>(st));
      st = st1;
      st1 = next;
    }
    put(i, vmath::pow_end<W, !OneExponent>(st));
    i += W;
    st = st1;
  }
  put(i, vmath::pow_end<W, !OneExponent>(st));
  return i + W;
}

// P: what the operands' element types and the processor let the power take
// for granted (the same bits whatever it says).
template <int W, vmath::PowGiven P = vmath::PowGiven{}>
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
  // one exponent: splatted once, so what depends on it alone leaves the loop
  // (the contiguous loop built only at AVX-512's width, where it pays)
  size_t i;
  if constexpr (W == 8) {
    if (so == 1 && sa == 1 && (sb == 0 || sb == 1))
      i = sb == 0 ? pow_f64_packs<W, true, P, true>(o, so, a, sa, b, sb, n)
                  : pow_f64_packs<W, false, P, true>(o, so, a, sa, b, sb, n);
    else
      i = sb == 0 ? pow_f64_packs<W, true, P>(o, so, a, sa, b, sb, n) : pow_f64_packs<W, false, P>(o, so, a, sa, b, sb, n);
  } else {
    i = sb == 0 ? pow_f64_packs<W, true, P>(o, so, a, sa, b, sb, n) : pow_f64_packs<W, false, P>(o, so, a, sa, b, sb, n);
  }
  for (; i < n; ++i) {
    const ptrdiff_t j = static_cast<ptrdiff_t>(i);
    o[j * so] = vmath::pow_pack<1, P>(a[j * sa], b[j * sb]);
  }
}
// F32 cells widened to doubles, as many as `to` takes (a contiguous run
// in the loop the compiler vectorises).
template <class T>
VX_INLINE void widen_run(double* to, const T* from, ptrdiff_t step, size_t m) {
  if (step == 1) {
    for (size_t j = 0; j < m; ++j) to[j] = from[j];
  } else {
    for (size_t j = 0; j < m; ++j) to[j] = from[static_cast<ptrdiff_t>(j) * step];
  }
}

// Float powers, the result F64: F32 cells widened to doubles a chunk at a
// time for the F64 kernel (the bits the widened arrays would give), which
// skips the steps an F32 operand leaves empty; an F64 operand beside one is
// read in place.  Chunks of 1024: each ends the kernel's pipeline of packs,
// which with chunks of 256 and the F64 side copied cost 5-9% of the time.
template <int W, bool Fma, class A, class B>
VX_INLINE void pow_float_run(double* o, ptrdiff_t so, const A* a, ptrdiff_t sa, const B* b, ptrdiff_t sb, size_t n) {
  if constexpr (std::is_same_v<A, double> && std::is_same_v<B, double>) {
    pow_f64_run<W, vmath::PowGiven{false, false, Fma}>(o, so, a, sa, b, sb, n);
  } else {
    constexpr bool kWidenA = std::is_same_v<A, float>, kWidenB = std::is_same_v<B, float>;
    constexpr size_t kChunk = 1024;
    double x[kWidenA ? kChunk : 1], y[kWidenB ? kChunk : 1];
    for (size_t i0 = 0; i0 < n; i0 += kChunk) {
      const size_t m = std::min(kChunk, n - i0);
      const ptrdiff_t k0 = static_cast<ptrdiff_t>(i0);
      const double* xa;
      const double* yb;
      ptrdiff_t xs, ys;
      if constexpr (kWidenA) {
        widen_run(x, a + k0 * sa, sa, m);
        xa = x;
        xs = 1;
      } else {
        xa = a + k0 * sa;
        xs = sa;
      }
      if constexpr (kWidenB) {
        // (one exponent stays one: its exact forms, squares and roots, apply)
        widen_run(y, b + k0 * sb, sb, sb == 0 ? 1 : m);
        yb = y;
        ys = sb == 0 ? 0 : 1;
      } else {
        yb = b + k0 * sb;
        ys = sb;
      }
      constexpr vmath::PowGiven kGiven{kWidenA, kWidenB, Fma};
      pow_f64_run<W, kGiven>(o + k0 * so, so, xa, xs, yb, ys, m);
    }
  }
}

template <class A, class B>
[[gnu::flatten]] void pow_float_base(double* o, ptrdiff_t so, const A* a, ptrdiff_t sa, const B* b, ptrdiff_t sb,
                                     size_t n) {
  pow_float_run<2, false>(o, so, a, sa, b, sb, n);
}
template <class A, class B>
[[gnu::target("avx2"), gnu::flatten]] void pow_float_avx2(double* o, ptrdiff_t so, const A* a, ptrdiff_t sa,
                                                          const B* b, ptrdiff_t sb, size_t n) {
  pow_float_run<4, false>(o, so, a, sa, b, sb, n);
}
template <class A, class B>
[[gnu::target("avx2,fma"), gnu::flatten]] void pow_float_avx2_fma(double* o, ptrdiff_t so, const A* a, ptrdiff_t sa,
                                                                  const B* b, ptrdiff_t sb, size_t n) {
  pow_float_run<4, true>(o, so, a, sa, b, sb, n);
}
template <class A, class B>
[[gnu::target(VX_AVX512), gnu::flatten]] void pow_float_avx512(double* o, ptrdiff_t so, const A* a, ptrdiff_t sa,
                                                              const B* b, ptrdiff_t sb, size_t n) {
  pow_float_run<8, false>(o, so, a, sa, b, sb, n);
}

bool has_avx2_fma() {
#if defined(__x86_64__) && defined(__GNUC__)
  static const bool fma = __builtin_cpu_supports("fma");
  return fma && simd::has_avx2();
#else
  return false;
#endif
}

// The F64 power of two float views (F64 or F32 each).
template <class A, class B>
ArrOk pow_float(const NdView<const A>& b, const NdView<const B>& e, bool par) {
  const auto run = simd::has_avx512()  ? &pow_float_avx512<A, B>
                   : has_avx2_fma()      ? &pow_float_avx2_fma<A, B>
                   : simd::has_avx2()    ? &pow_float_avx2<A, B>
                                         : &pow_float_base<A, B>;
  // a short operand meets a number in one run, without the walk's planning
  auto once = [&](double* o, const A* x, ptrdiff_t sx, const B* y, ptrdiff_t sy, size_t n) {
    run(o, 1, x, sx, y, sy, n);
  };
  if (std::optional<NdArray<double>> out = run_with_0d<double>(b, e, once)) return ArrOk(std::move(*out));
  if (const std::optional<Order> order = alike_order(b.shape, b.strides, e.shape, e.strides)) {
    // both dense in one order (the usual case): the one run the walk would
    // plan, in the pieces it would split it into, without its planning
    NdArray<double> out = alloc_in_order<double>(b.shape, *order);
    double* const o = out.view.ptr;
    const size_t n = out.view.size();
    const size_t piece = std::max<size_t>(1, kParChunk / kFloatPowerCost);
    if (par && n >= 2 * piece)
      pool::parallel_for(n, [&](size_t i, size_t j) { run(o + i, 1, b.ptr + i, 1, e.ptr + i, 1, j - i); }, piece);
    else
      run(o, 1, b.ptr, 1, e.ptr, 1, n);
    return ArrOk(std::move(out));
  }
  auto [vb, ve] = b.shape == e.shape ? std::pair(b, e) : broadcast_with(b, e);
  NdArray<double> out = alloc_in_order<double>(vb.shape, result_order(vb, ve));
  const NdView<double>& o = out.view;
  const Strides* st[3] = {&o.strides, &vb.strides, &ve.strides};
  const detail::Runs<3> r = detail::plan_runs<3>(o.shape, st);
  detail::walk_all(r, par, [&](const ptrdiff_t* off, const ptrdiff_t* inner, size_t n) {
    run(o.ptr + off[0], inner[0], vb.ptr + off[1], inner[1], ve.ptr + off[2], inner[2], n);
  }, kFloatPowerCost);
  return ArrOk(std::move(out));
}
ArrOk pow_f64(const NdView<const double>& b, const NdView<const double>& e, bool par) { return pow_float(b, e, par); }

// The float power of plain F32 / F64 operands as they are; nothing for others.
std::optional<ArrOk> pow_plain_floats(const ArrOk& base, const ArrOk& exponent, bool par) {
  const auto with = [&]<class B>(B) -> std::optional<ArrOk> {
    const NdView<const B> e = exponent.get<B>().view();
    if (base.is<double>()) return pow_float(base.get<double>().view(), e, par);
    if (base.is<float>()) return pow_float(base.get<float>().view(), e, par);
    return std::nullopt;
  };
  if (exponent.is<double>()) return with(double{});
  if (exponent.is<float>()) return with(float{});
  return std::nullopt;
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
    pow_one_exponent<T>(out.view, vb, magnitude(*e.ptr), is_negative(*e.ptr), par);
    return ArrOk(std::move(out));
  }
  return pow_map(b, e, par, [](T x, E y) { return int_pow(x, y); });
}

// A float base to a whole-number exponent of 2^53 or more in magnitude:
// the exponent as the nearest double (even) plus the rest (|rest| <= 2^10,
// exact), x^e = x^hi x^rest.  Where x^hi is 0 or infinite so is the result,
// with the sign x^rest gives (the rest has e's parity).  Only for such
// exponents: below 2^53 the rest is 0 and x^0 = 1 would drop the sign of an
// odd power that overflows.
template <class E>
[[gnu::noinline]] double pow_wide(double x, E e) {
  const double hi = static_cast<double>(e);
  const double lo = static_cast<double>(static_cast<__int128>(e) - static_cast<__int128>(hi));
  const double a = vmath::pow_pack<1>(x, hi), b = vmath::pow_pack<1>(x, lo);
  if (a != a) return a;
  if (a == 0 || std::isinf(a)) return std::copysign(a, b);
  return a * b;
}

constexpr uint64_t kWide = uint64_t(1) << 53;

// The engine's float power of one element, out of line so that every caller
// (the pack walks of any target and the element-wise map) runs the same code.
[[gnu::noinline]] double pow_scalar(double x, double y) { return vmath::pow_pack<1>(x, y); }

// Powers by squaring, made accurate.  A double base squares in double-double:
// each product is the rounded product plus its exact error (an FMA) plus the
// cross terms, so a product errs by about 2^-104 and the power by about
// n 2^-104 relative; the high part is the power rounded once.  Below
// kDoubleDoubleMax that is within a unit in the last place (nearly always
// the correctly rounded value); beyond, the engine's float power.  A
// negative exponent takes the reciprocal of the double-double power with one
// Newton correction, so x^-n is not 1 / x^n rounded twice.  The float base
// squares in plain double: n 2^-53 relative stays far below a float unit up
// to kFloatSquaringMax, and the result is rounded once to float; there the
// double range holds every float power (an overflow or underflow in double
// is one in float too), so no element needs another route.
constexpr uint64_t kDoubleDoubleMax = uint64_t(1) << 32;
constexpr uint64_t kFloatSquaringMax = uint64_t(1) << 26;

// Where the double-double result is trusted: zeros, infinities, NaN and
// results near the ends of the range (where the low part or the reciprocal
// leaves the normal numbers) take the engine's float power instead.  Read
// from the bits of |v|.
constexpr int64_t kDdLowBits = 0x03f0000000000000;        // 2^-960
constexpr int64_t kDdHighBits = 0x7fefffffffffffff;       // the largest double
constexpr int64_t kDdHighRecipBits = 0x7bf0000000000000;  // 2^960
constexpr int64_t kInfBits = 0x7ff0000000000000;

using vmath::D;

// a b + c rounded once, in every slot.  Vectors only in the AVX2 + FMA walk.
template <int W>
VX_INLINE D<W> fma_d(D<W> a, D<W> b, D<W> c) {
  if constexpr (W == 1) {
    return std::fma(a, b, c);
  } else {
    static_assert(W % 4 == 0);
    D<W> r;
#pragma GCC unroll 4
    for (int k = 0; k < W; k += 4) {
      __m256d x, y, z;
      std::memcpy(&x, reinterpret_cast<const char*>(&a) + 8 * k, 32);
      std::memcpy(&y, reinterpret_cast<const char*>(&b) + 8 * k, 32);
      std::memcpy(&z, reinterpret_cast<const char*>(&c) + 8 * k, 32);
      const __m256d v = __builtin_ia32_vfmaddpd256(x, y, z);
      std::memcpy(reinterpret_cast<char*>(&r) + 8 * k, &v, 32);
    }
    return r;
  }
}

template <int W>
VX_INLINE void dd_square(D<W>& h, D<W>& l) {
  const D<W> p = h * h;
  D<W> e = fma_d<W>(h, h, -p);
  e = fma_d<W>(h + h, l, e);
  h = p + e;
  l = e - (h - p);
}

template <int W>
VX_INLINE void dd_mul(D<W>& ah, D<W>& al, D<W> xh, D<W> xl) {
  const D<W> p = ah * xh;
  D<W> e = fma_d<W>(ah, xh, -p);
  e = fma_d<W>(ah, xl, e);
  e = fma_d<W>(al, xh, e);
  ah = p + e;
  al = e - (ah - p);
}

// 1 / (h + l) rounded once: r + r (1 - r h - r l)
template <int W>
VX_INLINE D<W> dd_reciprocal(D<W> h, D<W> l) {
  const D<W> one = vx::splat<double, W>(1.0);
  const D<W> r = one / h;
  D<W> e = fma_d<W>(-r, h, one);
  e = fma_d<W>(-r, l, e);
  return fma_d<W>(r, e, r);
}

// Whether a double base to the power +-n takes the double-double route:
// 0, 1, 2 and -1 are one exact operation in the engine's float power.
bool dd_route(uint64_t n, bool negative) {
  if (n == 0 || n >= kDoubleDoubleMax) return false;
  return negative ? n != 1 : n > 2;
}

double signed_exponent(uint64_t n, bool negative) {
  return negative ? -static_cast<double>(n) : static_cast<double>(n);
}

// x^(+-n) for G packs of W slots (n > 0; G independent chains keep the
// pipeline busy): every slot takes the same operations, so the bits do not
// depend on W or G.  While the low part is known to be 0 (x itself, or its
// first square, an exact product) its terms are left out.
template <int W, int G>
VX_INLINE void dd_pow(D<W>* v, const D<W>* x, uint64_t n, bool negative) {
  D<W> h[G], l[G], xh[G], xl[G];
  const int low = __builtin_ctzll(n);
  uint64_t k = (n >> low) >> 1;  // one shift of low + 1 would be 64 for n = 2**63
  bool h_exact = low == 0;  // h is x, l is 0
#pragma GCC unroll 4
  for (int g = 0; g < G; ++g) {
    if (low == 0) {
      h[g] = x[g];
    } else {
      h[g] = x[g] * x[g];
      l[g] = fma_d<W>(x[g], x[g], -h[g]);
    }
  }
  for (int t = 1; t < low; ++t)
#pragma GCC unroll 4
    for (int g = 0; g < G; ++g) dd_square<W>(h[g], l[g]);
  if (k) {
#pragma GCC unroll 4
    for (int g = 0; g < G; ++g) {
      if (h_exact) {
        xh[g] = h[g] * h[g];
        xl[g] = fma_d<W>(h[g], h[g], -xh[g]);
      } else {
        xh[g] = h[g];
        xl[g] = l[g];
        dd_square<W>(xh[g], xl[g]);
      }
    }
    while (true) {
      if (k & 1) {
#pragma GCC unroll 4
        for (int g = 0; g < G; ++g) {
          if (h_exact) {
            const D<W> p = h[g] * xh[g];
            D<W> e = fma_d<W>(h[g], xh[g], -p);
            e = fma_d<W>(h[g], xl[g], e);
            h[g] = p + e;
            l[g] = e - (h[g] - p);
          } else {
            dd_mul<W>(h[g], l[g], xh[g], xl[g]);
          }
        }
        h_exact = false;
      }
      k >>= 1;
      if (!k) break;
#pragma GCC unroll 4
      for (int g = 0; g < G; ++g) dd_square<W>(xh[g], xl[g]);
    }
  }
  if (h_exact)
#pragma GCC unroll 4
    for (int g = 0; g < G; ++g) l[g] = vx::splat<double, W>(0.0);
  const int64_t top = negative ? kDdHighRecipBits : kDdHighBits;
#pragma GCC unroll 4
  for (int g = 0; g < G; ++g) {
    v[g] = negative ? dd_reciprocal<W>(h[g], l[g]) : h[g];
    // bases whose power is plain, without the slow route (n > 0): a NaN
    // gives itself; +-0 and +-inf give x or 1 / x, positive for an even n
    const auto nan = x[g] != x[g];
    const vmath::I<W> xmag = vmath::bits_of<W>(x[g]) & INT64_MAX;
    const auto edge = vx::either(xmag == 0, xmag == kInfBits);
    v[g] = vx::select(nan, x[g], v[g]);
    if (vx::any(edge)) [[unlikely]] {
      D<W> plain = negative ? vx::splat<double, W>(1.0) / x[g] : x[g];
      if (!(n & 1)) plain = vx::abs(plain);
      v[g] = vx::select(edge, plain, v[g]);
    }
    const vmath::I<W> mag = vmath::bits_of<W>(v[g]) & INT64_MAX;
    const auto slow = vx::both(vx::either(mag < kDdLowBits, mag > top), vx::negate(vx::either(nan, edge)));
    if (vx::any(slow)) [[unlikely]] {
      for (int s = 0; s < W; ++s)
        if (vx::get(slow, s)) vx::set(v[g], s, pow_scalar(vx::get(x[g], s), signed_exponent(n, negative)));
    }
  }
}

// A float base, G packs of W slots in double (n > 0, below
// kFloatSquaringMax).
template <int W, int G>
VX_INLINE void f32_pow(D<W>* acc, const D<W>* x, uint64_t n, bool negative) {
  const int low = __builtin_ctzll(n);
  D<W> y[G];
#pragma GCC unroll 4
  for (int g = 0; g < G; ++g) acc[g] = low ? x[g] * x[g] : x[g];
  for (int t = 1; t < low; ++t)
#pragma GCC unroll 4
    for (int g = 0; g < G; ++g) acc[g] = acc[g] * acc[g];
  uint64_t k = (n >> low) >> 1;
#pragma GCC unroll 4
  for (int g = 0; g < G; ++g) y[g] = acc[g];
  while (k) {
#pragma GCC unroll 4
    for (int g = 0; g < G; ++g) y[g] = y[g] * y[g];
    if (k & 1)
#pragma GCC unroll 4
      for (int g = 0; g < G; ++g) acc[g] = acc[g] * y[g];
    k >>= 1;
  }
  if (negative)
#pragma GCC unroll 4
    for (int g = 0; g < G; ++g) acc[g] = vx::splat<double, W>(1.0) / acc[g];
}

template <class T, int W, int G = 1>
VX_INLINE void float_pow_pack(T* out, const T* b, uint64_t n, bool negative) {
  if constexpr (std::is_same_v<T, float>) {
    if (n == 1 || (n == 2 && !negative)) {
      // x, 1 / x and x * x: one float operation gives what the double one
      // rounded to float gives (a double holds twice a float's digits)
      constexpr int F = W * G % 8 == 0 ? 8 : W * G;  // float slots a pack
#pragma GCC unroll 4
      for (int g = 0; g < W * G; g += F) {
        const vx::Pack<float, F> x = vx::load<float, F>(b + g);
        vx::store<float, F>(out + g, n == 2 ? x * x : negative ? vx::splat<float, F>(1.0f) / x : x);
      }
      return;
    }
  }
  D<W> x[G], v[G];
#pragma GCC unroll 4
  for (int g = 0; g < G; ++g) {
    if constexpr (std::is_same_v<T, float>)
      x[g] = vx::convert<double, W>(vx::load<float, W>(b + g * W));
    else
      x[g] = vx::load<double, W>(b + g * W);
  }
  if constexpr (std::is_same_v<T, float>) {
    f32_pow<W, G>(v, x, n, negative);
  } else {
    dd_pow<W, G>(v, x, n, negative);
  }
#pragma GCC unroll 4
  for (int g = 0; g < G; ++g) {
    if constexpr (std::is_same_v<T, float>)
      vx::store<float, W>(out + g * W, vx::convert<float, W>(v[g]));
    else
      vx::store<double, W>(out + g * W, v[g]);
  }
}

template <class T>
T float_pow_elem(T x, uint64_t n, bool negative) {
  T r;
  float_pow_pack<T, 1>(&r, &x, n, negative);
  return r;
}

// A float element to a whole-number exponent, as the one-exponent walk
// gives it.
template <class T, class E>
VX_INLINE T float_elem_pow(T x, E e) {
  const uint64_t n = magnitude(e);
  const bool negative = is_negative(e);
  if (n >= kWide) return static_cast<T>(pow_wide(static_cast<double>(x), e));
  if (n == 0) return T(1);
  if constexpr (std::is_same_v<T, float>) {
    if (n < kFloatSquaringMax) return float_pow_elem(x, n, negative);
    return static_cast<float>(pow_scalar(x, signed_exponent(n, negative)));
  } else {
    if (dd_route(n, negative)) return float_pow_elem(x, n, negative);
    // the exact forms the one-exponent walk takes through pow_f64
    using vmath::PowSimple;
    if (n == 1) return negative ? vmath::pow_simple<1, PowSimple::Recip>(x) : vmath::pow_simple<1, PowSimple::One>(x);
    if (n == 2 && !negative) return vmath::pow_simple<1, PowSimple::Square>(x);
    return pow_scalar(x, signed_exponent(n, negative));
  }
}

// An exponent per element: the same operations as the one-exponent walk,
// one element at a time (built with FMA where the processor has it).
template <class T, class E>
VX_INLINE void float_pow_each_impl(T* o, ptrdiff_t so, const T* b, ptrdiff_t sb, const E* e, ptrdiff_t se,
                                   size_t len) {
  for (size_t i = 0; i < len; ++i) {
    const ptrdiff_t j = static_cast<ptrdiff_t>(i);
    o[j * so] = float_elem_pow(b[j * sb], e[j * se]);
  }
}
template <class T, class E>
void float_pow_each(T* o, ptrdiff_t so, const T* b, ptrdiff_t sb, const E* e, ptrdiff_t se, size_t len) {
  float_pow_each_impl(o, so, b, sb, e, se, len);
}

// -v of every slot, wrapping: -2^63 stays -2^63 (negating it as a signed
// slot overflows, which is undefined).
template <int W>
VX_INLINE vmath::I<W> wrapping_negate(vmath::I<W> v) {
  using U = vx::Pack<uint64_t, W>;
  return reinterpret_cast<vmath::I<W>>(U{} - reinterpret_cast<U>(v));
}

// Four double bases to four exponents (read from e) at once, as float_elem_pow
// gives each: the squares x^(2^j) are the same chain whatever the exponent,
// so every slot follows one schedule up to the largest exponent and takes
// into its product (or starts it with) the squares of its own bits; the
// operations on a slot are those of dd_pow for its exponent (the same
// bits).  Exponents 0, 1, 2 and -1 as in float_elem_pow; 2^32 and beyond
// one slot at a time.
template <class E>
VX_INLINE void f64_pow_each4(double* o, const double* b, const E* e) {
  constexpr int W = 4;
  using vmath::I;
  const D<W> x = vx::load<double, W>(b);
  I<W> ev;
  std::memcpy(&ev, e, sizeof ev);
  I<W> neg{}, mag = ev;
  if constexpr (std::is_signed_v<E>) {
    neg = ev < 0;
    mag = vx::select(neg, wrapping_negate<W>(ev), ev);  // -2^63 stays negative: a far slot
  }
  const auto far = vx::either(mag < 0, mag >= static_cast<int64_t>(kDoubleDoubleMax));
  const I<W> m = vx::select(far, I<W>{}, mag);
  const D<W> zero = vx::splat<double, W>(0.0), one = vx::splat<double, W>(1.0);
  D<W> h = zero, l = zero, ph = x, pl = zero;
  I<W> started{};
  const uint64_t bits = static_cast<uint64_t>(m[0] | m[1] | m[2] | m[3]);
  for (int j = 0; j < 64 && (bits >> j); ++j) {
    if (j == 1) {
      ph = x * x;
      pl = fma_d<W>(x, x, -ph);
    } else if (j > 1) {
      dd_square<W>(ph, pl);
    }
    const I<W> bit = ((m >> j) & 1) != 0;
    if (!vx::any(bit)) continue;
    D<W> mh = h, ml = l;
    dd_mul<W>(mh, ml, ph, pl);
    h = vx::select(bit, vx::select(started, mh, ph), h);
    l = vx::select(bit, vx::select(started, ml, pl), l);
    started = started | bit;
  }
  const auto simple = vx::either(vx::either(m == 0, m == 1), vx::both(m == 2, vx::negate(neg)));
  const auto dd = vx::negate(vx::either(far, simple));
  const auto nan = x != x;
  const D<W> quiet = x + x;  // pow_simple's NaN
  D<W> v = h;
  if (vx::any(vx::both(neg, dd))) v = vx::select(neg, dd_reciprocal<W>(h, l), v);
  // as dd_pow ends: NaN, zeros and infinities plain, the ends of the range slow
  const I<W> xmag = vmath::bits_of<W>(x) & INT64_MAX;
  const auto edge = vx::either(xmag == 0, xmag == kInfBits);
  v = vx::select(nan, x, v);
  if (vx::any(vx::both(edge, dd))) {
    D<W> plain = vx::select(neg, one / x, x);
    plain = vx::select((m & 1) == 0, vx::abs(plain), plain);
    v = vx::select(edge, plain, v);
  }
  const I<W> vmag = vmath::bits_of<W>(v) & INT64_MAX;
  const I<W> top = vx::select(neg, I<W>{} + kDdHighRecipBits, I<W>{} + kDdHighBits);
  const auto slow = vx::both(vx::both(vx::either(vmag < kDdLowBits, vmag > top), vx::negate(vx::either(nan, edge))), dd);
  if (vx::any(slow))
    for (int s = 0; s < W; ++s)
      if (slow[s]) v[s] = pow_scalar(x[s], signed_exponent(static_cast<uint64_t>(m[s]), neg[s] != 0));
  // the exact forms
  if (vx::any(simple)) {
    v = vx::select(m == 0, one, v);
    v = vx::select(vx::both(m == 1, vx::negate(neg)), vx::select(nan, quiet, x), v);
    v = vx::select(vx::both(m == 2, vx::negate(neg)), vx::select(nan, quiet, x * x), v);
    const auto recip = vx::both(m == 1, neg);
    if (vx::any(recip)) v = vx::select(recip, vx::select(nan, quiet, one / x), v);
  }
  vx::store<double, W>(o, v);
  if (vx::any(far))
    for (int s = 0; s < W; ++s)
      if (far[s]) o[s] = float_elem_pow(b[s], e[s]);
}

// Four float bases to four exponents, as float_elem_pow gives each (the
// schedule of f64_pow_each4 over f32_pow's squarings in double).
template <class E>
VX_INLINE void f32_pow_each4(float* o, const float* b, const E* e) {
  constexpr int W = 4;
  using vmath::I;
  using F = vx::Pack<float, W>;
  const F xf = vx::load<float, W>(b);
  const D<W> x = vx::convert<double, W>(xf);
  I<W> ev;
  std::memcpy(&ev, e, sizeof ev);
  I<W> neg{}, mag = ev;
  if constexpr (std::is_signed_v<E>) {
    neg = ev < 0;
    mag = vx::select(neg, wrapping_negate<W>(ev), ev);
  }
  const auto far = vx::either(mag < 0, mag >= static_cast<int64_t>(kFloatSquaringMax));
  const I<W> m = vx::select(far, I<W>{}, mag);
  D<W> acc = vx::splat<double, W>(1.0), p = x;
  I<W> started{};
  const uint64_t bits = static_cast<uint64_t>(m[0] | m[1] | m[2] | m[3]);
  for (int j = 0; j < 64 && (bits >> j); ++j) {
    if (j > 0) p = p * p;
    const I<W> bit = ((m >> j) & 1) != 0;
    if (!vx::any(bit)) continue;
    acc = vx::select(bit, vx::select(started, acc * p, p), acc);
    started = started | bit;
  }
  if (vx::any(neg)) acc = vx::select(neg, vx::splat<double, W>(1.0) / acc, acc);
  F v = vx::convert<float, W>(acc);
  // the single float operations (masks narrowed to the float slots)
  using M = vx::Pack<int32_t, W>;
  const auto narrow = [](I<W> k) { return __builtin_convertvector(k, M); };
  const I<W> pos = vx::negate(neg);
  v = vx::select(narrow(m == 0), vx::splat<float, W>(1.0f), v);
  v = vx::select(narrow(vx::both(m == 1, pos)), xf, v);
  v = vx::select(narrow(vx::both(m == 2, pos)), xf * xf, v);
  const I<W> recip = vx::both(m == 1, neg);
  if (vx::any(recip)) v = vx::select(narrow(recip), vx::splat<float, W>(1.0f) / xf, v);
  vx::store<float, W>(o, v);
  if (vx::any(far))
    for (int s = 0; s < W; ++s)
      if (far[s]) o[s] = float_elem_pow(b[s], e[s]);
}

template <class T, class E>
[[gnu::target("avx2,fma")]] void float_pow_each_avx2(T* o, ptrdiff_t so, const T* b, ptrdiff_t sb, const E* e,
                                                     ptrdiff_t se, size_t len) {
  size_t i = 0;
  if (so == 1 && sb == 1 && se == 1) {
    for (; i + 4 <= len; i += 4) {
      if constexpr (std::is_same_v<T, double>)
        f64_pow_each4<E>(o + i, b + i, e + i);
      else
        f32_pow_each4<E>(o + i, b + i, e + i);
    }
  }
  const ptrdiff_t k = static_cast<ptrdiff_t>(i);
  float_pow_each_impl(o + k * so, so, b + k * sb, sb, e + k * se, se, len - i);
}

// A contiguous run (n > 0), one element at a time.
template <class T>
void float_pow_run(T* out, const T* b, size_t len, uint64_t n, bool negative) {
  for (size_t i = 0; i < len; ++i) float_pow_pack<T, 1>(out + i, b + i, n, negative);
}

// The same in packs for AVX2 with FMA (std::fma is exact everywhere, so the
// bits are those of the plain build, where it is the library's fma).
template <class T>
[[gnu::target("avx2,fma")]] void float_pow_run_avx2(T* out, const T* b, size_t len, uint64_t n, bool negative) {
  constexpr int W = 4, G = std::is_same_v<T, float> ? 4 : 2;
  size_t i = 0;
  for (; i + W * G <= len; i += W * G) float_pow_pack<T, W, G>(out + i, b + i, n, negative);
  for (; i < len; ++i) float_pow_pack<T, 1>(out + i, b + i, n, negative);
}

// One exponent +-n for every element of a float base (n within the limits of
// its route): contiguous runs in packs, the rest element by element.
template <class T>
ArrOk float_pow_one_exponent(const NdView<const T>& base, uint64_t n, bool negative, bool par) {
  const auto run = has_avx2_fma() ? &float_pow_run_avx2<T> : &float_pow_run<T>;
  if (n != 0)
    if (const std::optional<Order> order = short_run_order(base)) {
      // a short base in one block: one run, laid out as the walk lays it out
      NdArray<T> out = alloc_in_order<T>(base.shape, *order);
      run(out.view.ptr, base.ptr, base.size(), n, negative);
      return ArrOk(std::move(out));
    }
  NdArray<T> out = alloc_in_order<T>(base.shape, result_order(base, base));
  const NdView<T>& o = out.view;
  const Strides* st[2] = {&o.strides, &base.strides};
  const detail::Runs<2> r = detail::plan_runs<2>(o.shape, st);
  detail::walk_all(r, par, [&](const ptrdiff_t* off, const ptrdiff_t* inner, size_t len) {
    T* po = o.ptr + off[0];
    const T* pb = base.ptr + off[1];
    if (n == 0) {
      for (size_t i = 0; i < len; ++i) po[static_cast<ptrdiff_t>(i) * inner[0]] = T(1);
    } else if (inner[0] == 1 && inner[1] == 1) {
      run(po, pb, len, n, negative);
    } else {
      // gathered into a block and back, so strided runs take the packs too
      T in[kPowBlock], res[kPowBlock];
      for (size_t s = 0; s < len; s += kPowBlock) {
        const size_t m = std::min(kPowBlock, len - s);
        for (size_t i = 0; i < m; ++i) in[i] = pb[static_cast<ptrdiff_t>(s + i) * inner[1]];
        run(res, in, m, n, negative);
        for (size_t i = 0; i < m; ++i) po[static_cast<ptrdiff_t>(s + i) * inner[0]] = res[i];
      }
    }
  });
  return ArrOk(std::move(out));
}

// A float base (F32, F64) with a whole-number exponent, result of the
// base's type.  Powers by squaring in the base's own precision lost about a
// unit a multiplication (hundreds of units at exponents in the hundreds)
// and took x^-n as 1 / x^n, which is 0 where x^n overflows although x^-n is
// a subnormal; the routes above keep within a unit in the last place.
template <class T, class E>
ArrOk float_base_route(const ArrOk& base, const ArrOk& exponent, bool par) {
  const ArbArray<T> ba = cast_arr<T>(base.view());
  const NdView<const T> b = ba.view();
  const ArbArray<E> ea = cast_arr<E>(exponent.view());
  const NdView<const E> e = ea.view();
  if (e.size() == 1) {
    const uint64_t n = magnitude(*e.ptr);
    const bool negative = is_negative(*e.ptr);
    const bool squaring = n == 0 || (std::is_same_v<T, float> ? n < kFloatSquaringMax : dd_route(n, negative));
    if (squaring) {
      auto [vb, ve] = b.shape == e.shape ? std::pair(b, e) : broadcast_with(b, e);
      return float_pow_one_exponent<T>(vb, n, negative, par);
    }
    if (n < kWide) {
      // the engine's float power of the exponent as a double (exact below 2^53)
      const double ed = signed_exponent(n, negative);
      const ArbArray<double> bd = cast_arr<double>(base.view());
      ArrOk out = pow_f64(bd.view(), NdView<const double>(&ed, e.shape, e.strides), par);
      if constexpr (std::is_same_v<T, float>)
        return ArrOk(cast_arr<float>(std::move(out)));
      else
        return out;
    }
  }
  auto [vb, ve] = b.shape == e.shape ? std::pair(b, e) : broadcast_with(b, e);
  NdArray<T> out = alloc_in_order<T>(vb.shape, result_order(vb, ve));
  const NdView<T>& o = out.view;
  const auto run = has_avx2_fma() ? &float_pow_each_avx2<T, E> : &float_pow_each<T, E>;
  const Strides* st[3] = {&o.strides, &vb.strides, &ve.strides};
  const detail::Runs<3> r = detail::plan_runs<3>(o.shape, st);
  detail::walk_all(r, par, [&](const ptrdiff_t* off, const ptrdiff_t* inner, size_t len) {
    run(o.ptr + off[0], inner[0], vb.ptr + off[1], inner[1], ve.ptr + off[2], inner[2], len);
  });
  return ArrOk(std::move(out));
}

}  // namespace

ArrOk power(const ArrOk& base, const ArrOk& exponent, bool par) {
  // nullable operands as the types that hold them (a missing cell as NaN)
  const DataType bt = numeric_type(base), et = numeric_type(exponent);
  if (dtype_is_float(et)) {
    if (std::optional<ArrOk> out = pow_plain_floats(base, exponent, par)) return std::move(*out);
    const ArbArray<double> b = cast_arr<double>(base.view());
    const ArbArray<double> e = cast_arr<double>(exponent.view());
    return pow_f64(b.view(), e.view(), par);
  }
  // a whole-number exponent is read as i64, or as u64 when it is Usize
  const auto route = [&]<class E>(E) -> ArrOk {
    switch (bt) {
      case DataType::I32: return squaring_route<int32_t, E>(base, exponent, par);
      case DataType::I64: return squaring_route<int64_t, E>(base, exponent, par);
      case DataType::Usize: return squaring_route<uint64_t, E>(base, exponent, par);
      case DataType::F32: return float_base_route<float, E>(base, exponent, par);
      case DataType::F64: return float_base_route<double, E>(base, exponent, par);
      default: panic_dtype();
    }
  };
  return et == DataType::Usize ? route(uint64_t{}) : route(int64_t{});
}

}  // namespace vornix
