// The exponential and the natural logarithm over packs, within one unit in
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
// below 2^-60).

template <int W>
struct ExpParts {
  D<W> tmp;    // 2^(j/N) e^r / H - 1
  I<W> sbits;  // bits of H 2^(k div N) (the exponent may have wrapped)
  I<W> k;
};

template <int W>
VX_INLINE ExpParts<W> exp_parts(D<W> x) {
  D<W> kd = x * kInvLn2N + kShift;  // rounds x N/ln2 to an integer
  const I<W> k = bits_of<W>(kd);
  kd = kd - kShift;
  // k hi is exact (hi has 35 bits, |k| < 2^18) and so is x - k hi
  const D<W> r = (x - kd * kLn2NHi) - kd * kLn2NLo;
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
  return {tmp, sb + top, k};
}

// 512 <= |x|, not NaN.
inline double exp_rare(double x) {
  if (!(std::fabs(x) < 1024.0)) return std::exp(x);  // 0, inf or NaN
  const ExpParts<1> q = exp_parts<1>(x);
  if (x > 0) {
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

template <int W>
VX_INLINE D<W> exp_pack(D<W> x) {
  const ExpParts<W> q = exp_parts<W>(x);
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
      if (vx::get(big, k)) vx::set(y, k, exp_rare(vx::get(x, k)));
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

template <int W>
VX_INLINE D<W> ln_core(I<W> ix) {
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
  const D<W> kd = small_int_to_f64<W>(k);
  D<W> s, e1, t, e2;
  two_sum<W>(kd * kLn2Hi, lch, s, e1);  // k hi is exact (42-bit hi, |k| < 2^11)
  two_sum<W>(s, r, t, e2);
  const D<W> r2 = r * r;
  const D<W> r4 = r2 * r2;
  // -r^2/2 + r^3/3 - ... + r^7/7 - r^8/8, in Estrin's order
  const D<W> p01 = -0.5 + r * 0x1.5555555555555p-2;
  const D<W> p23 = -0.25 + r * 0x1.999999999999ap-3;
  const D<W> p45 = -0x1.5555555555555p-3 + r * 0x1.2492492492492p-3;
  const D<W> p = r2 * ((p01 + r2 * p23) + r4 * (p45 + r2 * -0.125));
  const D<W> lo = (kd * kLn2Lo + lcl) + er;
  return t + (((lo + e1) + e2) + p);
}

template <int W>
VX_INLINE D<W> ln_pack(D<W> x) {
  const I<W> ix = bits_of<W>(x);
  D<W> y = ln_core<W>(ix);
  // zero, subnormal, negative, infinite or NaN
  const auto rare = ((U<W>)ix - 0x0010000000000000ULL) >= 0x7fe0000000000000ULL;
  if (vx::any(rare)) [[unlikely]] {
    // what the C library gives: NaN for NaN and below zero (its own for
    // NaN, the default one else), -inf for zeros, inf for inf
    D<W> q = (x - x) / (x - x);
    q = vx::select(x == 0.0, vx::splat<double, W>(-HUGE_VAL), q);
    q = vx::select(x == HUGE_VAL, x, q);
    y = vx::select(rare, q, y);
    const auto sub = vx::both(x > 0.0, x < 0x1p-1022);
#pragma GCC unroll 8
    for (int k = 0; k < W; ++k)
      if (vx::get(sub, k)) {
        // subnormal: normalised, its exponent taken back by 52
        const double xs = vx::get(x, k) * 0x1p52;
        vx::set(y, k, ln_core<1>(std::bit_cast<int64_t>(xs) - (int64_t(52) << 52)));
      }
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

struct ExpFn {
  template <int W>
  VX_INLINE static D<W> pack(D<W> x) {
    return exp_pack<W>(x);
  }
};
struct LnFn {
  template <int W>
  VX_INLINE static D<W> pack(D<W> x) {
    return ln_pack<W>(x);
  }
};

}  // namespace vornix::vmath
