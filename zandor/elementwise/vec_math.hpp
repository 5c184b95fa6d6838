// The exponentials and the logarithms over packs, within one unit in
// the last place of the correctly rounded result.
//
// Written once over Pack<double, W>: only additions, multiplications (no
// fused ones), table look-ups and integer bit operations, each slot in the
// same order, so every width - the scalar tail, SSE2, AVX2 - gives the same
// bits.  The inputs whose result needs care (overflow, underflow, subnormal,
// zero, negative, infinite or NaN) take a slower path: the C library's own
// expressions where the result is exact (0, infinity or NaN, as it gives
// them), a scaled form of the same code one slot at a time for the others.
#pragma once

#include <bit>
#include <cmath>
#include <cstdint>

#include "math_tables.hpp"
#include "zandor/base/pack.hpp"

namespace vornix::vmath {

template <int W>
using D = vx::Pack<double, W>;
template <int W>
using I = vx::Pack<int64_t, W>;
template <int W>
using U = vx::Pack<uint64_t, W>;

template <int W>
VX_INLINE I<W> bits_of(D<W> x) {
  if constexpr (W == 1)
    return std::bit_cast<int64_t>(x);
  else
    return reinterpret_cast<I<W>>(x);
}
template <int W>
VX_INLINE D<W> from_bits(I<W> b) {
  if constexpr (W == 1)
    return std::bit_cast<double>(b);
  else
    return reinterpret_cast<D<W>>(b);
}

// Logical right shift (AVX2 has no 64-bit arithmetic one).
template <int W>
VX_INLINE I<W> shr(I<W> x, int n) {
  return (I<W>)((U<W>)x >> n);
}

constexpr double kShift = 0x1.8p52;
constexpr int64_t kTableMask = (int64_t(1) << kTableBits) - 1;

// Small integers (|k| < 2^51) as doubles, exactly: k placed in the mantissa
// of 1.5 * 2^52 (AVX2 has no 64-bit integer conversion).
template <int W>
VX_INLINE D<W> small_int_to_f64(I<W> k) {
  return from_bits<W>(k + std::bit_cast<int64_t>(kShift)) - kShift;
}

// a + b = s + e exactly, whichever is larger.
template <int W>
VX_INLINE void two_sum(D<W> a, D<W> b, D<W>& s, D<W>& e) {
  s = a + b;
  const D<W> bb = s - a;
  e = (a - (s - bb)) + (b - bb);
}

// ---------------------------------------------------------------- exp
//
// x = k ln2/N + r, |r| <= ln2/2N; e^x = 2^(k/N) e^r, 2^(j/N) (j = k mod N)
// from the table and e^r - 1 by its Taylor polynomial to r^5 (the rest is
// below 2^-60).  2^x the same way, from x = k/N + r/ln2.

template <int W>
struct ExpParts {
  D<W> tmp;    // 2^(j/N) e^r / H - 1
  I<W> sbits;  // bits of H 2^(k div N) (the exponent may have wrapped)
};

// 2^(k/N) e^r from the table and the polynomial.
template <int W>
VX_INLINE ExpParts<W> exp_tail(I<W> k, D<W> r) {
  const I<W> j = k & kTableMask;
  D<W> tail;
  I<W> sb;
  if constexpr (W == 1) {
    tail = kExpTable[j].tail;
    sb = static_cast<int64_t>(kExpTable[j].sbits);
  } else {
#pragma GCC unroll 8
    for (int s = 0; s < W; ++s) {
      tail[s] = kExpTable[j[s]].tail;
      sb[s] = static_cast<int64_t>(kExpTable[j[s]].sbits);
    }
  }
  const D<W> r2 = r * r;
  const D<W> p = r2 * (0.5 + r * 0x1.5555555555555p-3) + (r2 * r2) * (0x1.5555555555555p-5 + r * 0x1.1111111111111p-7);
  const D<W> tmp = (tail + r) + p;
  const I<W> top = k << (52 - kTableBits);  // two's complement wrap, as C++20 defines it
  return {tmp, sb + top};
}

// e^x: x = k ln2/N + r.
template <int W>
VX_INLINE ExpParts<W> exp_parts(D<W> x) {
  D<W> kd = x * kInvLn2N + kShift;  // rounds x N/ln2 to an integer
  const I<W> k = bits_of<W>(kd);
  kd = kd - kShift;
  // k hi is exact (hi has 35 bits, |k| < 2^18) and so is x - k hi
  const D<W> r = (x - kd * kLn2NHi) - kd * kLn2NLo;
  return exp_tail<W>(k, r);
}

// 2^x: x = k/N + f, f exact, r = f ln2 (one rounding, far below e^r's last place).
template <int W>
VX_INLINE ExpParts<W> exp2_parts(D<W> x) {
  constexpr double kN = 1 << kTableBits;
  D<W> kd = x * kN + kShift;
  const I<W> k = bits_of<W>(kd);
  kd = kd - kShift;
  return exp_tail<W>(k, (x - kd * (1 / kN)) * kLn2);
}

// The parts of a result whose exponent may be out of range, scaled into it.
inline double exp_scaled(const ExpParts<1>& q, bool up) {
  if (up) {
    // 2^k may overflow the exponent: scale by 2^-1009 first
    const double scale = std::bit_cast<double>(q.sbits - (int64_t(1009) << 52));
    return 0x1p1009 * (scale + scale * q.tmp);
  }
  const double scale = std::bit_cast<double>(q.sbits + (int64_t(1022) << 52));
  double y = scale + scale * q.tmp;
  if (y < 1.0) {
    // round to the subnormal's precision before scaling (no double rounding)
    double lo = scale - y + scale * q.tmp;
    const double hi = 1.0 + y;
    lo = 1.0 - hi + y + lo;
    y = (hi + lo) - 1.0;
    if (y == 0) y = 0.0;  // not -0.0
  }
  return 0x1p-1022 * y;
}

// 512 <= |x|, not NaN.
template <bool Two>
inline double exp_rare(double x) {
  if constexpr (Two) {
    if (!(x < 1024.0 && x > -1075.0)) return std::exp2(x);  // 0 or inf
    return exp_scaled(exp2_parts<1>(x), x > 0);
  } else {
    if (!(std::fabs(x) < 1024.0)) return std::exp(x);  // 0 or inf
    return exp_scaled(exp_parts<1>(x), x > 0);
  }
}

// e^x, or 2^x for Two.
template <int W, bool Two>
VX_INLINE D<W> exp_pack(D<W> x) {
  const ExpParts<W> q = Two ? exp2_parts<W>(x) : exp_parts<W>(x);
  const D<W> scale = from_bits<W>(q.sbits);
  D<W> y = scale + scale * q.tmp;
  // |x| >= 512 or NaN: the exponent of scale may be out of range
  const auto rare = (shr<W>(bits_of<W>(x), 52) & 0x7ff) >= 0x408;
  if (vx::any(rare)) [[unlikely]] {
    const auto nan = x != x;
    y = vx::select(nan, 1.0 + x, y);  // the NaN itself, quiet, as the C library gives it
    const auto big = vx::both(rare, vx::negate(nan));
#pragma GCC unroll 8
    for (int k = 0; k < W; ++k)
      if (vx::get(big, k)) vx::set(y, k, exp_rare<Two>(vx::get(x, k)));
  }
  return y;
}

// ---------------------------------------------------------------- ln
//
// x = 2^k z, z in [0x1.6p-1, 0x1.6p0); the table gives, for the N-th of that
// range z lies in, invc near 1/z with few bits, so r = z invc - 1 is carried
// exactly but for a rounding far below r's last place, and |r| <= 2^-7; ln x = k ln2 - ln(invc) + ln(1 + r),
// the sum carried in two doubles, ln(1 + r) - r by its Taylor polynomial to
// r^8 (the rest is below 2^-59 r).  Around 1 invc is 1: no cancellation.

// ln(1 + r) - r for |r| <= 2^-7: -r^2/2 + r^3/3 - ... - r^8/8, in Estrin's order.
template <int W>
VX_INLINE D<W> ln_1p_poly(D<W> r) {
  const D<W> r2 = r * r;
  const D<W> r4 = r2 * r2;
  const D<W> p01 = -0.5 + r * 0x1.5555555555555p-2;
  const D<W> p23 = -0.25 + r * 0x1.999999999999ap-3;
  const D<W> p45 = -0x1.5555555555555p-3 + r * 0x1.2492492492492p-3;
  return r2 * ((p01 + r2 * p23) + r4 * (p45 + r2 * -0.125));
}

// ln x as t + l, |l| within a unit of t's last place.
template <int W>
struct LnParts {
  D<W> t, l;
};

// ln of 2^k z (the bits ix) plus c: c 2^-k invc joins r, so ln(u + c) comes
// out as accurately as ln u (ln_1p: u + c = 1 + x exactly).
template <int W, bool Tail = false>
VX_INLINE LnParts<W> ln_core(I<W> ix, D<W> c = D<W>{}) {
  const I<W> tmp = ix - static_cast<int64_t>(kLogOff);
  const I<W> i = shr<W>(tmp, 52 - kTableBits) & kTableMask;
  // tmp >> 52 with its sign: the sign bit flipped adds 2^63
  const I<W> k = shr<W>(tmp ^ INT64_MIN, 52) - 2048;
  const I<W> iz = ix - (tmp & static_cast<int64_t>(0xfffULL << 52));
  D<W> invc, lch, lcl;
  if constexpr (W == 1) {
    invc = kLogTable[i].invc, lch = kLogTable[i].logc_hi, lcl = kLogTable[i].logc_lo;
  } else {
#pragma GCC unroll 8
    for (int s = 0; s < W; ++s) {
      invc[s] = kLogTable[i[s]].invc;
      lch[s] = kLogTable[i[s]].logc_hi;
      lcl[s] = kLogTable[i[s]].logc_lo;
    }
  }
  const D<W> z = from_bits<W>(iz);
  // z_hi has 41 bits and invc 10: their product is exact, and so is its
  // difference with 1
  const D<W> zhi = from_bits<W>(iz & ~int64_t(0xfff));
  const D<W> zlo = z - zhi;
  D<W> r, er;
  two_sum<W>(zhi * invc - 1.0, zlo * invc, r, er);
  D<W> rp = r;  // r for the polynomial
  if constexpr (Tail) {
    // 2^-k from its bits, k <= 1000 (beyond, c 2^-k is far below r's last place)
    const D<W> scale = from_bits<W>((1023 - vx::select(k > 1000, vx::splat<int64_t, W>(1000), k)) << 52);
    er = er + (c * scale) * invc;
    rp = r + er;
  }
  const D<W> kd = small_int_to_f64<W>(k);
  D<W> s, e1, t, e2;
  two_sum<W>(kd * kLn2Hi, lch, s, e1);  // k hi is exact (42-bit hi, |k| < 2^11)
  two_sum<W>(s, r, t, e2);
  const D<W> p = ln_1p_poly<W>(rp);
  const D<W> lo = (kd * kLn2Lo + lcl) + er;
  return {t, ((lo + e1) + e2) + p};
}

// a b = p + e exactly (Dekker; no fused multiply-add), b split beforehand
// into halves of 26 bits bh + bl.
template <int W>
VX_INLINE void two_prod(D<W> a, double b, double bh, double bl, D<W>& p, D<W>& e) {
  const D<W> g = a * 134217729.0;  // 2^27 + 1
  const D<W> ah = g - (g - a), al = a - ah;
  p = a * b;
  e = (((ah * bh - p) + ah * bl) + al * bh) + al * bl;
}

// The logarithm in base e (B = 0), 2 or 10 from its natural parts: times
// 1/ln B in two doubles, so that the one rounding that counts is the last.
template <int W, int B>
VX_INLINE D<W> ln_finish(LnParts<W> q) {
  if constexpr (B == 0) {
    return q.t + q.l;
  } else {
    constexpr double c = B == 2 ? kInvLn2 : kInvLn10, clo = B == 2 ? kInvLn2Lo : kInvLn10Lo;
    constexpr double ch = B == 2 ? kInvLn2H : kInvLn10H, cl = B == 2 ? kInvLn2L : kInvLn10L;
    D<W> p, e;
    two_prod<W>(q.t, c, ch, cl, p, e);
    return p + (e + (q.t * clo + q.l * c));
  }
}

template <int W, int B>
VX_INLINE D<W> ln_pack(D<W> x) {
  const I<W> ix = bits_of<W>(x);
  D<W> y = ln_finish<W, B>(ln_core<W>(ix));
  // zero, subnormal, negative, infinite or NaN
  const auto rare = ((U<W>)ix - 0x0010000000000000ULL) >= 0x7fe0000000000000ULL;
  if (vx::any(rare)) [[unlikely]] {
    // what the C library gives: NaN for NaN and below zero (its own for
    // NaN, the default one else), -inf for zeros, inf for inf
    D<W> q = (x - x) / (x - x);
    // (its log10 gives the positive quiet NaN below zero)
    if constexpr (B == 10) q = vx::select(x == x, vx::splat<double, W>(__builtin_nan("")), q);
    q = vx::select(x == 0.0, vx::splat<double, W>(-HUGE_VAL), q);
    q = vx::select(x == HUGE_VAL, x, q);
    y = vx::select(rare, q, y);
    const auto sub = vx::both(x > 0.0, x < 0x1p-1022);
#pragma GCC unroll 8
    for (int k = 0; k < W; ++k)
      if (vx::get(sub, k)) {
        // subnormal: normalised, its exponent taken back by 52
        const double xs = vx::get(x, k) * 0x1p52;
        vx::set(y, k, ln_finish<1, B>(ln_core<1>(std::bit_cast<int64_t>(xs) - (int64_t(52) << 52))));
      }
  }
  return y;
}

// ln(1 + x): 1 + x = u + c exactly.
template <int W>
VX_INLINE D<W> ln_1p_pack(D<W> x) {
  D<W> u, c;
  two_sum<W>(vx::splat<double, W>(1.0), x, u, c);
  const I<W> iu = bits_of<W>(u);
  const LnParts<W> q = ln_core<W, true>(iu, c);
  D<W> y = q.t + q.l;
  // |x| < 2^-7: x + the polynomial, free of the rounding of 1 + x;
  // |x| < 2^-54: x itself (-0.0 and subnormals kept), as the C library gives it
  const D<W> ax = vx::abs(x);
  y = vx::select(ax < 0x1p-7, x + ln_1p_poly<W>(x), y);
  y = vx::select(ax < 0x1p-54, x, y);
  // 1 + x zero, negative, infinite or NaN
  const auto rare = ((U<W>)iu - 0x0010000000000000ULL) >= 0x7fe0000000000000ULL;
  if (vx::any(rare)) [[unlikely]] {
    D<W> v = (x - x) / (x - x);
    v = vx::select(x == -1.0, vx::splat<double, W>(-HUGE_VAL), v);
    v = vx::select(x == HUGE_VAL, x, v);
    y = vx::select(rare, v, y);
  }
  return y;
}

// ---------------------------------------------------------------- block loops

// out[i] = f(in[i]): packs of W, then one at a time.
template <int W, class F>
VX_INLINE void pack_loop(const double* in, double* out, size_t n) {
  size_t i = 0;
  if constexpr (W > 1)
    for (; i + W <= n; i += W) vx::store<double, W>(out + i, F::template pack<W>(vx::load<double, W>(in + i)));
  for (; i < n; ++i) out[i] = F::template pack<1>(in[i]);
}

template <bool Two>
struct ExpFn {
  template <int W>
  VX_INLINE static D<W> pack(D<W> x) {
    return exp_pack<W, Two>(x);
  }
};
struct Ln1pFn {
  template <int W>
  VX_INLINE static D<W> pack(D<W> x) {
    return ln_1p_pack<W>(x);
  }
};
template <int B>
struct LnFn {
  template <int W>
  VX_INLINE static D<W> pack(D<W> x) {
    return ln_pack<W, B>(x);
  }
};

}  // namespace vornix::vmath
