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
#include <limits>
#include <iterator>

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

// a b - p in one rounding (exact where p is the rounded product), for eights: the
// AVX-512 walks run on processors with FMA, and the asm keeps the fused
// instruction out of the narrower builds.
VX_INLINE D<8> fused_error(D<8> a, D<8> b, D<8> p) {
  asm("vfmsub213pd %2, %1, %0" : "+v"(a) : "v"(b), "v"(p));
  return a;
}
// The same for fours, in walks built for processors with FMA only.
VX_INLINE D<4> fused_error(D<4> a, D<4> b, D<4> p) {
  asm("vfmsub213pd %2, %1, %0" : "+v"(a) : "v"(b), "v"(p));
  return a;
}
// Whether a walk of width W takes exact product errors from fused_error:
// eights always, fours in the walks built for processors with FMA.
template <int W, bool Fma>
inline constexpr bool kFusedErrors = W == 8 || (Fma && W == 4);

// a + b rounded once.  Eights: as a b 1 + b, on the units of the products
// (the same value; the kernels of the logarithms have more additions than
// products, and the additions' two units were full), for sums off the
// critical chain (a fused operation takes longer).
template <int W>
VX_INLINE D<W> add_on_fma(D<W> a, D<W> b) {
  if constexpr (W == 8) {
    asm("vfmadd132pd %2, %1, %0" : "+v"(a) : "v"(b), "v"(vx::splat<double, 8>(1.0)));
    return a;
  } else {
    return a + b;
  }
}

// a + b = s + e exactly where |a| >= |b| or a is 0 (the same s and e as
// two_sum's, in three operations).
template <int W>
VX_INLINE void fast_two_sum(D<W> a, D<W> b, D<W>& s, D<W>& e) {
  s = a + b;
  e = b - (s - a);
}

// k c + b for an exact product k c, rounded once: eights in one fused
// operation (the narrower builds' product rounds to itself).
template <int W>
VX_INLINE D<W> exact_product_plus(D<W> k, double c, D<W> b) {
  if constexpr (W == 8) {
    asm("vfmadd231pd %1, %2, %0" : "+v"(b) : "v"(k), "v"(vx::splat<double, 8>(c)));
    return b;
  } else {
    return k * c + b;
  }
}

// ---------------------------------------------------------------- look-ups
//
// Tables small enough to sit in registers at AVX-512's width: t[i mod 16]
// is one permute over the table's two halves (vpermt2pd / vpermt2q, which
// read the index's low four bits only), t[i mod 32] two permutes and a blend
// on the index's bit 4.  The narrower walks read the same arrays slot by slot.

template <int W, class S>
VX_INLINE vx::Pack<S, W> lookup16(const S (&t)[16], I<W> i) {
  if constexpr (W == 1) {
    return t[i & 15];
#if defined(__GNUC__) && !defined(__clang__)
  } else if constexpr (W == 8) {
    return __builtin_shuffle(vx::load<S, 8>(t), vx::load<S, 8>(t + 8), i);
#endif
  } else {
    vx::Pack<S, W> v;
#pragma GCC unroll 8
    for (int s = 0; s < W; ++s) v[s] = t[i[s] & 15];
    return v;
  }
}

template <int W>
VX_INLINE D<W> lookup32(const double (&t)[32], I<W> i) {
  if constexpr (W == 1) {
    return t[i & 31];
#if defined(__GNUC__) && !defined(__clang__)
  } else if constexpr (W == 8) {
    const D<8> lo = __builtin_shuffle(vx::load<double, 8>(t), vx::load<double, 8>(t + 8), i);
    const D<8> hi = __builtin_shuffle(vx::load<double, 8>(t + 16), vx::load<double, 8>(t + 24), i);
    // bit 4 tested straight into a mask register (one test, which GCC
    // shares among the look-ups of one index), the blend under it
    unsigned char upper;
    asm("vptestmq %1, %2, %0" : "=Yk"(upper) : "v"(i), "v"(vx::splat<int64_t, 8>(16)));
    D<8> v;
    asm("vblendmpd %1, %2, %0%{%3%}" : "=v"(v) : "v"(hi), "v"(lo), "Yk"(upper));
    return v;
#endif
  } else {
    D<W> v;
#pragma GCC unroll 8
    for (int s = 0; s < W; ++s) v[s] = t[i[s] & 31];
    return v;
  }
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
  // added unsigned: the sum wraps for results out of range (scaled later),
  // where a signed overflow would be undefined
  return {tmp, (I<W>)((U<W>)sb + (U<W>)top)};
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
    const double scale = std::bit_cast<double>(static_cast<uint64_t>(q.sbits) - (uint64_t(1009) << 52));
    return 0x1p1009 * (scale + scale * q.tmp);
  }
  const double scale = std::bit_cast<double>(static_cast<uint64_t>(q.sbits) + (uint64_t(1022) << 52));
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

// e^x with the larger table (the distribution functions'; exp and exp2
// themselves take exp16_pack).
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
      if (vx::get(big, k)) vx::set(y, k, exp_rare<false>(vx::get(x, k)));
  }
  return y;
}

// The exponentials of their own (exp, exp2): the same reduction to N = 16
// (every eighth entry of the table), so that at AVX-512's width the table
// sits in two registers and each look-up is one permute; e^r - 1 to r^8 for
// |r| <= ln2/32 (the rest is below 2^-59).  A look-up of the larger table
// costs eight loads a pack, which held the wider walk to the narrower one's
// speed.
constexpr int kExp16Bits = 4;
struct Exp16Table {
  double tail[16];
  int64_t sbits[16];  // bits of H - (j << 48)
};
inline constexpr Exp16Table kExp16 = [] {
  Exp16Table t{};
  for (int j = 0; j < 16; ++j) {
    t.tail[j] = kExpTable[j << (kTableBits - kExp16Bits)].tail;
    t.sbits[j] = static_cast<int64_t>(kExpTable[j << (kTableBits - kExp16Bits)].sbits);
  }
  return t;
}();

// Short: to r^7 (the power's: r^8/8! is below 2^-59 of the result, a
// hundredth of its last place).
template <int W, bool Short = false>
VX_INLINE ExpParts<W> exp16_tail(I<W> k, D<W> r) {
  const D<W> tail = lookup16<W>(kExp16.tail, k);
  const I<W> sb = lookup16<W>(kExp16.sbits, k);
  const D<W> r2 = r * r;
  const D<W> r4 = r2 * r2;
  const D<W> a = 0.5 + r * 0x1.5555555555555p-3;                   // 1/2 + r/6
  const D<W> b = 0x1.5555555555555p-5 + r * 0x1.1111111111111p-7;  // 1/24 + r/120
  const D<W> c = 0x1.6c16c16c16c17p-10 + r * 0x1.a01a01a01a01ap-13;  // 1/720 + r/5040
  D<W> p;
  if constexpr (Short)
    p = r2 * ((a + r2 * b) + r4 * c);
  else
    p = r2 * ((a + r2 * b) + r4 * (c + r2 * 0x1.a01a01a01a01ap-16));  // + r^8/40320
  const D<W> tmp = (tail + r) + p;
  const I<W> top = k << (52 - kExp16Bits);
  return {tmp, (I<W>)((U<W>)sb + (U<W>)top)};
}

// e^x's reduction to N = 16: x = k ln2/N + r.
template <int W>
struct ExpReduced {
  I<W> k;
  D<W> r;
};
template <int W>
VX_INLINE ExpReduced<W> exp16_reduce(D<W> x) {
  // N/ln2 and ln2/N are the larger table's, scaled by 8 (exactly)
  constexpr double kScale = 1 << (kTableBits - kExp16Bits);
  D<W> kd = x * (kInvLn2N / kScale) + kShift;
  const I<W> k = bits_of<W>(kd);
  kd = kd - kShift;
  // k hi is exact (hi has 35 bits, |k| < 2^15) and so is x - k hi
  return {k, (x - kd * (kLn2NHi * kScale)) - kd * (kLn2NLo * kScale)};
}

// e^x (2^x for Two) reduced to N = 16.
template <int W, bool Two>
VX_INLINE ExpParts<W> exp16_parts(D<W> x) {
  if constexpr (Two) {
    constexpr double kN = 1 << kExp16Bits;
    D<W> kd = x * kN + kShift;
    const I<W> k = bits_of<W>(kd);
    kd = kd - kShift;
    return exp16_tail<W>(k, (x - kd * (1 / kN)) * kLn2);
  } else {
    const ExpReduced<W> q = exp16_reduce<W>(x);
    return exp16_tail<W>(q.k, q.r);
  }
}

template <int W, bool Two>
VX_INLINE D<W> exp16_pack(D<W> x) {
  const ExpParts<W> q = exp16_parts<W, Two>(x);
  const D<W> scale = from_bits<W>(q.sbits);
  // a NaN itself, quiet, as the C library gives it: without a branch, as
  // missing values are common and a branch on them is hard to foresee
  D<W> y = vx::select(x != x, 1.0 + x, scale + scale * q.tmp);
  // |x| >= 512 (infinities too): the exponent of scale may be out of range
  const auto big = vx::abs(x) >= 512.0;
  if (vx::any(big)) [[unlikely]] {
#pragma GCC unroll 8
    for (int k = 0; k < W; ++k)
      if (vx::get(big, k)) vx::set(y, k, exp_rare<Two>(vx::get(x, k)));
  }
  return y;
}

// ---------------------------------------------------------------- ln
//
// x = 2^k z, z in [0x1.5cp-1, 0x1.5cp0); the table gives, for the part of that
// range z lies in (one of 32, by its leading bits), invc near 1/z with few
// bits, so r = z invc - 1 is carried exactly but for a rounding far below r's
// last place, and |r| <= 2^-6 (1.0 lies mid-entry); ln x = k ln2 - ln(invc) +
// ln(1 + r), the sum carried in two doubles, ln(1 + r) - r by a polynomial to
// r^9 (the rest is below 2^-63 r).  Around 1 invc is 1: no cancellation.  The
// table is small so that at AVX-512's width it sits in registers, each field
// looked up by two permutes; one of 128 entries cost three loads a slot,
// about a third of a power's time.

// ln(1 + r) - r for the 16-entry table's r: r^2 kLn1pPoly(r), in Estrin's
// order (to r^9: its error, below 2^-55.8 of r and so of the result, is
// within a tenth of the result's last place, where the rest of the sum is
// far more exact).
template <int W>
VX_INLINE D<W> ln_1p_poly(D<W> r) {
  constexpr const double* c = kLn1pPoly;
  static_assert(std::size(kLn1pPoly) == 8);
  const D<W> r2 = r * r;
  const D<W> r4 = r2 * r2;
  const D<W> p01 = c[0] + r * c[1];
  const D<W> p23 = c[2] + r * c[3];
  const D<W> p45 = c[4] + r * c[5];
  const D<W> p67 = c[6] + r * c[7];
  return r2 * ((p01 + r2 * p23) + r4 * (p45 + r2 * p67));
}

// ln x as t + l, |l| within a unit of t's last place (but in the power's
// ln_precise, where it may reach 2^-13 |t|).
template <int W>
struct LnParts {
  D<W> t, l;
};

// The logarithm's reduction of 2^k z (the bits ix): z c near 1 for the table's
// c, r + er = z/c - 1 exactly, with 1/c and both halves of ln c.
template <int W>
struct LnReduced {
  I<W> k;
  D<W> kd;  // k as a double
  D<W> invc, lch, lcl, r, er;
};

// The table's fields in the reverse order, for the eights' reduction from
// the complemented bits (Neg below).
inline constexpr LogTableOf<16> kLnTableReversed = [] {
  LogTableOf<16> t{};
  for (int j = 0; j < 16; ++j) {
    t.invc[j] = kLnTable.invc[15 - j];
    t.logc_hi[j] = kLnTable.logc_hi[15 - j];
    t.logc_lo[j] = kLnTable.logc_lo[15 - j];
  }
  return t;
}();

// t[i] of a table of 16 or 32 entries (i's low bits).
template <int W, int N>
VX_INLINE D<W> log_lookup(const double (&t)[N], I<W> i) {
  if constexpr (N == 16)
    return lookup16<W>(t, i);
  else
    return lookup32<W>(t, i);
}

// Bits: the table's, 4 for ln, ln_1p, log2 and log10 (kLnTable: each
// look-up one permute in eights; |r| <= 2^-5), 5 for the power (kLogTable:
// |r| <= 2^-6, for its longer polynomial).
// Neg (eights only, 16 entries): kd is -k as a double, for ln_1p's scaling
// by 2^-k with no negation.  The reduction starts from (2^52 - 1) - tmp,
// whose top bits shifted with the sign are -k and whose entry bits are those
// of tmp complemented (hence the reversed table); z's bits are off + (tmp's
// low bits) as before.
// Short: z holds a float's significand (24 bits), so z invc (invc has 10)
// is exact, r = z invc - 1 in one operation and er 0: the r and er of the
// general reduction, which then only adds zeros.  Fma: fours take r and er
// as eights do (a walk for processors with FMA).
template <int W, int Bits, bool Neg = false, bool Short = false, bool Fma = false>
VX_INLINE LnReduced<W> ln_reduce(I<W> ix) {
  constexpr uint64_t off = Bits == 4 ? kLnOff : kLogOff;
  const auto& table = [] -> const auto& {
    if constexpr (Bits == 4)
      return kLnTable;
    else
      return kLogTable;
  }();
  LnReduced<W> q;
  I<W> iz;
  if constexpr (Neg) {
    static_assert(W == 8 && Bits == 4);
    constexpr uint64_t kLow = (uint64_t(1) << 52) - 1;
    const I<8> ntmp = (I<8>)((U<8>)(vx::splat<uint64_t, 8>(off + kLow)) - (U<8>)ix);
    const I<8> i = shr<8>(ntmp, 52 - Bits);
    q.k = ntmp >> 52;
    q.kd = __builtin_convertvector(q.k, D<8>);
    iz = (I<8>)((U<8>)vx::splat<uint64_t, 8>(off + kLow) - (U<8>)(ntmp & static_cast<int64_t>(kLow)));
    q.invc = lookup16<8>(kLnTableReversed.invc, i);
    q.lch = lookup16<8>(kLnTableReversed.logc_hi, i);
    q.lcl = lookup16<8>(kLnTableReversed.logc_lo, i);
  } else {
  // unsigned subtractions: the bits of a negative x wrap (such lanes are
  // replaced later, but signed overflow would be undefined)
  const I<W> tmp = (I<W>)((U<W>)ix - off);
  I<W> i = shr<W>(tmp, 52 - Bits);  // (eights' permutes read its low bits only)
  if constexpr (W == 8) {
    // AVX-512 shifts with the sign and converts 64-bit integers
    q.k = tmp >> 52;
    q.kd = __builtin_convertvector(q.k, D<8>);
  } else {
    i = i & ((1 << Bits) - 1);
    // tmp >> 52 with its sign: the sign bit flipped adds 2^63
    q.k = shr<W>(tmp ^ INT64_MIN, 52) - 2048;
    q.kd = small_int_to_f64<W>(q.k);
  }
  iz = (I<W>)((U<W>)ix - (U<W>)(tmp & static_cast<int64_t>(0xfffULL << 52)));
  q.invc = log_lookup<W>(table.invc, i);
  q.lch = log_lookup<W>(table.logc_hi, i);
  q.lcl = log_lookup<W>(table.logc_lo, i);
  }
  const D<W> z = from_bits<W>(iz);
  if constexpr (Short) {
    q.r = z * q.invc - 1.0;
    q.er = D<W>{};
  } else if constexpr (kFusedErrors<W, Fma>) {
    // the same r and er from fused operations: r is z invc - 1 rounded once
    // (soonest, as all that follows waits for it); z invc = p + pe exactly,
    // p - 1 is exact (p is near 1) and either beyond pe or 0, so er is
    // pe - (r - (p - 1)) exactly
    const D<W> p = z * q.invc;
    const D<W> pe = fused_error(z, q.invc, p);
    q.r = fused_error(z, q.invc, vx::splat<double, W>(1.0));
    q.er = pe - (q.r - (p - 1.0));
  } else {
    // z_hi has 41 bits and invc 10: their product is exact, and so is its
    // difference with 1
    const D<W> zhi = from_bits<W>(iz & ~int64_t(0xfff));
    const D<W> zlo = z - zhi;
    two_sum<W>(zhi * q.invc - 1.0, zlo * q.invc, q.r, q.er);
  }
  return q;
}

// c 2^-k rounded once, for -53 <= k <= 1024 (the exponents of 1 + x above
// zero) and |c| <= 2^(k - 53) (1 + x's rounding, or x itself where 1 + x is
// 1): c 2^(512 - k) is exact, subnormal c included, and the one rounding is
// by 2^-512 (the slots beyond are replaced later).  Eights: one scaling
// (vscalefpd, by kd = k as a double), the same value.
template <int W>
VX_INLINE D<W> times_two_to_minus(D<W> c, I<W> k, D<W> kd) {
  if constexpr (W == 8) {
    const D<8> nk = -kd;
    asm("vscalefpd %1, %0, %0" : "+v"(c) : "v"(nk));
    return c;
  } else {
    (void)kd;
    return (c * from_bits<W>((I<W>)((U<W>)(1023 + 512 - k) << 52))) * 0x1p-512;
  }
}

// The logarithm's core in two stages (a loop over packs runs the first
// stage of the next pack before the second of this one, so that the
// processor finds work that is ready while the long chain of the
// polynomial waits): the reduction, then the sums and the polynomial.
template <int W, bool Neg = false>
struct LnStage {
  D<W> kd, lch, lcl, r, er, rp;  // kd: -k where Neg (ln_reduce)
};

// The reduction of 2^k z (the bits ix) plus c: c 2^-k invc joins r, so
// ln(u + c) comes out as accurately as ln u (ln_1p: u + c = 1 + x exactly).
template <int W, bool Tail = false, bool Neg = false>
VX_INLINE LnStage<W, Neg> ln_core_start(I<W> ix, D<W> c = D<W>{}) {
  const auto [k, kd, invc, lch, lcl, r, er0] = ln_reduce<W, kLnBits, Neg>(ix);
  D<W> er = er0;
  D<W> rp = r;  // r for the polynomial
  if constexpr (Tail) {
    D<W> cs = c;
    if constexpr (Neg)
      asm("vscalefpd %1, %0, %0" : "+v"(cs) : "v"(kd));  // by 2^-k, kd being -k
    else
      cs = times_two_to_minus<W>(c, k, kd);
    er = er + cs * invc;
    rp = r + er;
  }
  return {kd, lch, lcl, r, er, rp};
}

template <int W, bool Neg = false>
VX_INLINE LnParts<W> ln_core_finish(const LnStage<W, Neg>& q) {
  D<W> t, e2;
  // k ln2_hi + ln c's hi part is exact (42-bit ln2_hi, |k| < 2^11, the hi
  // part a multiple of 2^-43), as is k ln2_lo (42 bits too); the fast sum
  // holds as |k ln2 + ln c| >= |r| but where it is 0 (over every entry)
  // (where kd is -k, -kd hi and -kd lo: the same products)
  const D<W> s = exact_product_plus<W>(q.kd, Neg ? -kLn2Hi : kLn2Hi, q.lch);
  fast_two_sum<W>(s, q.r, t, e2);
  const D<W> p = ln_1p_poly<W>(q.rp);
  const D<W> lo = add_on_fma<W>(exact_product_plus<W>(q.kd, Neg ? -kLn2Lo : kLn2Lo, q.lcl), q.er);
  return {t, add_on_fma<W>(lo, e2) + p};
}

template <int W, bool Tail = false>
VX_INLINE LnParts<W> ln_core(I<W> ix, D<W> c = D<W>{}) {
  return ln_core_finish<W>(ln_core_start<W, Tail>(ix, c));
}

// |x|'s bits less one: subnormals below the smallest normal's less one; a
// zero wraps and infinities and NaN pass the largest finite's (tests of the
// bits: GCC 12 takes two compares of doubles combined at AVX-512's width
// apart slot by slot).
template <int W>
VX_INLINE U<W> abs_bits_less_one(D<W> x) {
  return (U<W>)((bits_of<W>(x) & INT64_MAX) - 1);
}

// Whether any slot of x is subnormal.  Eights: one classification into a
// mask register and its test (vx::any moves a mask out of the register and
// ORs its halves, seven instructions more).
template <int W>
VX_INLINE bool any_subnormal(D<W> x) {
  if constexpr (W == 8) {
    bool r;
    asm("vfpclasspd $0x20, %1, %%k1\n\tkortestb %%k1, %%k1" : "=@ccnz"(r) : "v"(x) : "k1", "cc");
    return r;
  } else {
    return vx::any(abs_bits_less_one<W>(x) < 0x000fffffffffffffULL);
  }
}

// Whether any slot of x is zero, subnormal, negative or -inf (not NaN).
// Eights: one classification into a mask register and its test.
template <int W>
VX_INLINE bool any_zero_subnormal_or_negative(D<W> x) {
  if constexpr (W == 8) {
    bool r;
    asm("vfpclasspd $0x76, %1, %%k1\n\tkortestb %%k1, %%k1" : "=@ccnz"(r) : "v"(x) : "k1", "cc");
    return r;
  } else {
    return vx::any(x < 0x1p-1022);
  }
}

// Whether any slot of x is at most b.  Eights: the comparison straight into a
// mask register and its test (vx::any moves the mask into a vector first).
template <int W>
VX_INLINE bool any_at_most(D<W> x, double b) {
  if constexpr (W == 8) {
    bool r;
    asm("vcmplepd %2, %1, %%k1\n\tkortestb %%k1, %%k1" : "=@ccnz"(r) : "v"(x), "v"(vx::splat<double, 8>(b)) : "k1", "cc");
    return r;
  } else {
    return vx::any(x <= b);
  }
}

// y, or x + x where x is zero, infinite or NaN (the zero's sign kept, a NaN
// quietened).  Eights: one classification into a mask register and a masked
// addition.
template <int W>
VX_INLINE D<W> unless_not_finite_or_zero(D<W> x, D<W> y) {
  if constexpr (W == 8) {
    asm("vfpclasspd $0x9f, %1, %%k1\n\tvaddpd %1, %1, %0%{%%k1%}" : "+v"(y) : "v"(x) : "k1");
    return y;
  } else {
    return vx::select(abs_bits_less_one<W>(x) >= 0x7fefffffffffffffULL, x + x, y);
  }
}

// a b = p + e exactly (Dekker; no fused multiply-add), b split beforehand
// into halves of 26 bits bh + bl.  Fused: where the caller knows Dekker's
// error is exact (no part of it below the normal range), eights take it
// from one fused operation instead, the same value.
template <int W, bool Fused = false>
VX_INLINE void two_prod(D<W> a, double b, double bh, double bl, D<W>& p, D<W>& e) {
  p = a * b;
  if constexpr (Fused && W == 8) {
    e = fused_error(a, vx::splat<double, 8>(b), p);
  } else {
    const D<W> g = a * 134217729.0;  // 2^27 + 1
    const D<W> ah = g - (g - a), al = a - ah;
    e = (((ah * bh - p) + ah * bl) + al * bh) + al * bl;
  }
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
    two_prod<W, true>(q.t, c, ch, cl, p, e);  // |t| from about 2^-53 (x normal) to 745
    return p + (e + (q.t * clo + q.l * c));
  }
}

// ln, log2 and log10 in two stages (as ln_core).
template <int W, bool Neg = false>
struct LnPackStage {
  D<W> x;
  LnStage<W, Neg> q;
};

template <int W>
VX_INLINE LnPackStage<W> ln_start(D<W> x) {
  return {x, ln_core_start<W>(bits_of<W>(x))};
}

template <int W, int B>
VX_INLINE D<W> ln_end(const LnPackStage<W>& st) {
  const D<W> x = st.x;
  const I<W> ix = bits_of<W>(x);
  // a NaN itself, quiet, and inf, without a branch: missing values are
  // common, and the branch on them was hard to foresee (at 1e6 values with
  // 5% missing it cost as much as the logarithm); zeros are taken below
  D<W> y = unless_not_finite_or_zero<W>(x, ln_finish<W, B>(ln_core_finish<W>(st.q)));
  // zero, subnormal, negative or -inf (a pack that holds one takes NaN again)
  if (any_zero_subnormal_or_negative<W>(x)) [[unlikely]] {
    const auto rare = ((U<W>)ix - 0x0010000000000000ULL) >= 0x7fe0000000000000ULL;
    // what the C library gives: NaN for NaN and below zero (its own for
    // NaN, the default one else), -inf for zeros, inf for inf
    D<W> q = (x - x) / (x - x);
    // (its log10 gives the positive quiet NaN below zero)
    if constexpr (B == 10) q = vx::select(x == x, vx::splat<double, W>(__builtin_nan("")), q);
    q = vx::select(x == 0.0, vx::splat<double, W>(-HUGE_VAL), q);
    q = vx::select(x == HUGE_VAL, x, q);
    y = vx::select(rare, q, y);
    // (missing values are common, subnormals are not: the slots are walked
    // only where one is there)
    const auto sub = vx::both(x > 0.0, x < 0x1p-1022);
    if (vx::any(sub)) [[unlikely]]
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

template <int W, int B>
VX_INLINE D<W> ln_pack(D<W> x) {
  return ln_end<W, B>(ln_start<W>(x));
}

// ln(1 + x): 1 + x = u + c exactly; in two stages (as ln_core).
// (eights take the reduction with -k: ln_1p_start's scaling by 2^-k needs no
// negation)
template <int W>
VX_INLINE LnPackStage<W, W == 8> ln_1p_start(D<W> x) {
  D<W> u, c;
  if constexpr (W == 8) {
    // the larger of 1 and x (x above -1: other slots are replaced below)
    // first, so the fast sum's error: two_sum's, exactly
    const D<8> one = vx::splat<double, 8>(1.0);
    D<8> big, small;
    asm("vmaxpd %2, %3, %0\n\tvminpd %2, %3, %1" : "=&v"(big), "=v"(small) : "v"(one), "v"(x));
    u = one + x;
    c = small - (u - big);
  } else {
    two_sum<W>(vx::splat<double, W>(1.0), x, u, c);
  }
  return {x, ln_core_start<W, true, W == 8>(bits_of<W>(u), c)};
}

template <int W>
VX_INLINE D<W> ln_1p_end(const LnPackStage<W, W == 8>& st) {
  const D<W> x = st.x;
  const LnParts<W> q = ln_core_finish<W>(st.q);
  D<W> y = q.t + q.l;
  // Below 2^-7 1 + x lies in 1.0's entry, where the sum above is
  // r + (er + p(x)) with r + er = x exactly: x + p(x) but for the rounding
  // of a part below 2^-7 of it.  Below 2^-54 that is x itself, as the C
  // library gives it (|p(x)| ~ x^2/2 is within a quarter of x's last place;
  // subnormals kept exactly, -0.0 below).
  // a NaN itself, quiet, and inf, without a branch: missing values are
  // common and here the branch on them cost more than the select (-inf is
  // taken below; zeros are kept by either)
  y = unless_not_finite_or_zero<W>(x, y);
  // 1 + x zero or negative: one comparison (1 + x is never subnormal, and
  // infinite only for x inf)
  if (any_at_most<W>(x, -1.0)) [[unlikely]] {
    const D<W> v = vx::select(x == -1.0, vx::splat<double, W>(-HUGE_VAL), (x - x) / (x - x));
    y = vx::select(x <= -1.0, v, y);
  }
  return y;
}

template <int W>
VX_INLINE D<W> ln_1p_pack(D<W> x) {
  return ln_1p_end<W>(ln_1p_start<W>(x));
}

// ---------------------------------------------------------------- helpers

// c[0] + c[1] x + ... by Horner's rule.
template <int W, int N>
VX_INLINE D<W> horner(const double (&c)[N], D<W> x) {
  D<W> p = vx::splat<double, W>(c[N - 1]);
#pragma GCC unroll 16
  for (int i = N - 2; i >= 0; --i) p = p * x + c[i];
  return p;
}

// The same polynomial by Estrin's scheme: pairs c[2i] + c[2i+1] x, then
// pairs of those by x^2, x^4, ...; more operations than Horner's by the
// powers, but a chain of about log2 N steps instead of N, for kernels whose
// loop waits on it.
template <int W, size_t N>
VX_INLINE D<W> estrin(const double (&c)[N], D<W> x) {
  D<W> t[(N + 1) / 2];
#pragma GCC unroll 16
  for (size_t i = 0; i < N / 2; ++i) t[i] = c[2 * i] + c[2 * i + 1] * x;
  if constexpr (N % 2) t[N / 2] = vx::splat<double, W>(c[N - 1]);
  size_t m = (N + 1) / 2;
  D<W> xp = x * x;
#pragma GCC unroll 16
  while (m > 1) {
#pragma GCC unroll 16
    for (size_t i = 0; i < m / 2; ++i) t[i] = t[2 * i] + t[2 * i + 1] * xp;
    if (m % 2) t[m / 2] = t[m - 1];
    m = (m + 1) / 2;
    if (m > 1) xp = xp * xp;
  }
  return t[0];
}

// a b = p + e exactly (Dekker; no fused multiply-add), both factors split
// here into halves of 26 bits; Fused as above (fours too where Fma: a walk
// for processors with FMA).
template <int W, bool Fused = false, bool Fma = false>
VX_INLINE void two_prod(D<W> a, D<W> b, D<W>& p, D<W>& e) {
  p = a * b;
  if constexpr (Fused && kFusedErrors<W, Fma>) {
    e = fused_error(a, b, p);
  } else {
    const D<W> ga = a * 134217729.0, gb = b * 134217729.0;
    const D<W> ah = ga - (ga - a), al = a - ah;
    const D<W> bh = gb - (gb - b), bl = b - bh;
    e = (((ah * bh - p) + ah * bl) + al * bh) + al * bl;
  }
}

// two_prod for an a of at most 26 bits, which Dekker's split leaves whole
// (its low half 0): the same p and e, two products and two sums fewer.
template <int W>
VX_INLINE void two_prod_short(D<W> a, D<W> b, D<W>& p, D<W>& e) {
  p = a * b;
  const D<W> gb = b * 134217729.0;
  const D<W> bh = gb - (gb - b), bl = b - bh;
  e = (a * bh - p) + a * bl;
}

// v - a b in one rounding, where v less the rounded product is exact and
// the product's error a normal number (cbrt's residual v - y^3; the
// remainder z - s^2 of a correctly rounded square root, itself a double):
// that difference less Dekker's error of the product, or in eights one
// fused operation (the same value).
template <int W>
VX_INLINE D<W> minus_product(D<W> v, D<W> a, D<W> b) {
  if constexpr (W == 8) {
    asm("vfnmadd213pd %2, %1, %0" : "+v"(a) : "v"(b), "v"(v));
    return a;
  } else {
    D<W> p, e;
    two_prod<W>(a, b, p, e);
    return (v - p) - e;
  }
}

// x with the sign bit of the slots of s (0 or the sign bit) flipped.
template <int W>
VX_INLINE D<W> flip_sign(D<W> x, I<W> s) {
  return from_bits<W>(bits_of<W>(x) ^ s);
}

// ---------------------------------------------------------------- exp_m1
//
// |x| < 1/8: x + x^2 q(x), no cancellation.  Else from exp's parts,
// e^x - 1 = (s - 1) + s tmp with s - 1 carried in two doubles: the result is
// at least about 1/8, and s tmp (the part with all the rounding) is below
// 2^-5 of it.

// In two stages (as ln's): exp's reduction, then the polynomials, the sums
// and the special values (ending the first stage after the polynomials
// gained a third as much).
template <int W>
struct ExpM1Stage {
  D<W> x;
  ExpReduced<W> q;
};

template <int W>
VX_INLINE ExpM1Stage<W> exp_m1_start(D<W> x) {
  return {x, exp16_reduce<W>(x)};
}

template <int W>
VX_INLINE D<W> exp_m1_end(const ExpM1Stage<W>& st) {
  const D<W> x = st.x, ax = vx::abs(x);
  const D<W> small = x + x * (x * horner<W>(kExpM1Poly, x));
  const ExpParts<W> q = exp16_tail<W>(st.q.k, st.q.r);
  const D<W> s = from_bits<W>(q.sbits);
  D<W> h, e;
  two_sum<W>(s, vx::splat<double, W>(-1.0), h, e);
  D<W> y = h + (s * q.tmp + e);
  y = vx::select(ax < kExpM1Small, small, y);
  y = vx::select(ax < 0x1p-54, x, y);  // x itself (-0.0 and subnormals kept)
  y = vx::select(x != x, x + x, y);     // the NaN itself, quiet
  // |x| >= 512: -1 or overflow, as the C library gives them (one compare of
  // doubles: the compiler took a test of the exponent's bits beside one of
  // x == x apart slot by slot)
  const auto rare = vx::abs(x) >= 512.0;
  if (vx::any(rare)) [[unlikely]] {
#pragma GCC unroll 8
    for (int k = 0; k < W; ++k)
      if (vx::get(rare, k)) vx::set(y, k, std::expm1(vx::get(x, k)));
  }
  return y;
}

template <int W>
VX_INLINE D<W> exp_m1_pack(D<W> x) {
  return exp_m1_end<W>(exp_m1_start<W>(x));
}

// ---------------------------------------------------------------- sin, cos, tan
//
// x = n pi/2 + r, |r| <= pi/4, for |x| < 2^17: n hi and n mid are exact (hi
// and mid have 36 bits), x - n hi is exact (the two are within a factor of
// two) and r comes out in two doubles to about 2^-100.  sin and cos of
// r + rlo by their polynomials in r^2, each in two doubles (the last
// rounding is the only one that counts); the quadrant picks and signs them.
// tan r + rlo by its own rational in two doubles (tan_dd), or its negative
// reciprocal in the odd quadrants.
// Larger |x|, infinities, NaN and the rare r within 2^-40 of 0 for n != 0
// (where 2^-100 is no longer small against r) take the C library, one slot
// at a time: the same bits whatever the width.  |x| < 2^-27 gives x (sin,
// tan) or 1 (cos), correctly rounded there, so that every r kept is at
// least 2^-40 and r^2's error is a normal number: exact from Dekker's
// product and from the eights' fused one alike.

template <int W>
struct Reduced {
  D<W> r, rlo;
  I<W> n;
  decltype(D<W>{} < D<W>{}) rare;
};

// v - k c for an exact product k c: eights, where Fused, in one fused
// operation (the same value).
template <int W, bool Fused>
VX_INLINE D<W> minus_exact_product(D<W> v, D<W> k, double c) {
  if constexpr (W == 8 && Fused) {
    asm("vfnmadd231pd %2, %1, %0" : "+v"(v) : "v"(k), "v"(vx::splat<double, 8>(c)));
    return v;
  } else {
    return v - k * c;
  }
}

// Rare: whether the slots to take one at a time are marked here, or left
// to the second stage (tan's, where the masks of the comparisons stay in
// mask registers: carried over from the first stage into the next turn
// they were made vectors and back, four operations a pack).  Split: r and
// rlo as a sum split exactly (sin and cos), or r and the errors below its
// last place as they come (tan's rlo only enters its derivative term), and
// then the exact products inside fused operations in eights (sin and cos
// measured a little slower so).
template <int W, bool Rare = true, bool Split = true>
VX_INLINE Reduced<W> reduce_pio2(D<W> x) {
  D<W> nd = x * kTwoOverPi + kShift;
  const I<W> n = bits_of<W>(nd);
  nd = nd - kShift;
  // n hi and n mid exact wherever r is not rare: x - n hi, and two_sum of
  // it and -n mid with the product inside the operations that take it
  const D<W> t1 = minus_exact_product<W, !Split>(x, nd, kPio2Hi);
  const D<W> t2 = minus_exact_product<W, !Split>(t1, nd, kPio2Mid);
  const D<W> nbb = t1 - t2;
  const D<W> e2 = (t1 - (t2 + nbb)) + minus_exact_product<W, !Split>(nbb, nd, kPio2Mid);
  D<W> r, e3, rh, rl;
  // |n lo| < 2^-60 and the errors are below r's last place wherever r is
  // not rare: the larger comes first
  fast_two_sum<W>(t2, -(nd * kPio2Lo), r, e3);
  if constexpr (Split)
    fast_two_sum<W>(r, e2 + e3, rh, rl);
  else
    rh = r, rl = e2 + e3;
  // (NaN is not rare: trig_pack gives it)
  if constexpr (Rare) {
    const auto rare = vx::either(vx::abs(x) >= 0x1p17, vx::both(vx::abs(rh) < 0x1p-40, nd != 0.0));
    return {rh, rl, n, rare};
  } else {
    return {rh, rl, n, decltype(rh < rh){}};
  }
}

// reduce_pio2's rare slots from |x| and |r|: n is not 0 exactly where
// |r| < 2^-40 comes with |x| >= 1/2 (n = 0 leaves r = x).  Eights: the
// comparisons straight into mask registers, the last under the one before,
// and their test (vx::any of the masks combined made each a vector first).
template <int W>
VX_INLINE auto trig_rare_slots(D<W> ax, D<W> ar) {
  return vx::either(ax >= 0x1p17, vx::both(ar < 0x1p-40, ax >= 0.5));
}
template <int W>
VX_INLINE bool any_trig_rare(D<W> ax, D<W> ar) {
  if constexpr (W == 8) {
    bool r;
    asm("vcmppd $0x1d, %3, %1, %%k1\n\t"
        "vcmppd $0x1d, %4, %1, %%k2\n\t"
        "vcmppd $0x11, %5, %2, %%k2%{%%k2%}\n\t"
        "kortestb %%k2, %%k1"
        : "=@ccnz"(r)
        : "v"(ax), "v"(ar), "v"(vx::splat<double, 8>(0x1p17)), "v"(vx::splat<double, 8>(0.5)),
          "v"(vx::splat<double, 8>(0x1p-40))
        : "k1", "k2", "cc");
    return r;
  } else {
    return vx::any(trig_rare_slots<W>(ax, ar));
  }
}

// sin(r + rlo) = sh + sl and cos(r + rlo) = ch + cl.
template <int W>
VX_INLINE void sin_cos_dd(D<W> r, D<W> rlo, D<W>& sh, D<W>& sl, D<W>& ch, D<W>& cl) {
  D<W> z, zl;
  two_prod<W, true>(r, r, z, zl);
  // sin: r + r z S(z) + rlo (1 - z/2)
  const D<W> st = (r * z) * horner<W>(kSinPoly, z) + (rlo - (0.5 * z) * rlo);
  sh = r + st;
  sl = st - (sh - r);
  // cos: 1 - z/2 + z^2 C(z) - r rlo, 1 - z/2 in two doubles
  const D<W> hz = 0.5 * z;
  const D<W> w = 1.0 - hz;
  const D<W> ct = (((1.0 - w) - hz) - 0.5 * zl) + ((z * z) * horner<W>(kCosPoly, z) - r * rlo);
  ch = w + ct;
  cl = ct - (ch - w);
}

// tan(r + rlo) = h + l: r + r^3/3 + r^5 P(z)/Q(z), z = r^2 (a rational of
// 3 + 4 terms in place of sin's and cos's polynomials of 7 each in two
// doubles and their quotient), plus rlo (1 + tan^2 r) for the reduction's
// low part.  tan r - r is up to 0.22 of tan r (at pi/4), too much to round
// a few times in one double: r^3/3 is kept in two doubles from exact
// products (their errors normal numbers, as r is at least 2^-40), and only
// the last part, at most 0.04 of tan r, is rounded freely.
template <int W>
VX_INLINE void tan_dd(D<W> r, D<W> rlo, D<W>& h, D<W>& l) {
  D<W> z, zl, c, ce, a, ae;
  two_prod<W, true>(r, r, z, zl);
  two_prod<W, true>(r, z, c, ce);  // r^3 = c + ce + r zl
  two_prod<W, true>(c, vx::splat<double, W>(kThird), a, ae);
  const D<W> w = (z * horner<W>(kTanP, z)) / horner<W>(kTanQ, z);
  const D<W> lo = ae + ((ce + r * zl) * kThird + c * (w + kThirdLo));
  fast_two_sum<W>(r, a, h, l);
  fast_two_sum<W>(h, l + lo, h, l);  // l below h's last place, for the quotient
  l = l + (rlo + rlo * (h * h));
}

// Fn: 0 sin, 1 cos, 2 tan, in two stages (as ln's): the reduction, then
// the polynomials, the quotient and the special values.  A loop that runs
// the first stage of the next pack before the second of this one finds
// that reduction ready while this pack's polynomials and division wait
// (ending the first stage after the polynomials, or after tan's division,
// gained half as much).
template <int W>
struct TrigStage {
  D<W> x;
  Reduced<W> q;
};

template <int W, int Fn>
VX_INLINE TrigStage<W> trig_start(D<W> x) {
  return {x, reduce_pio2<W, Fn != 2, Fn != 2>(x)};
}

template <int W, int Fn>
VX_INLINE D<W> trig_end(const TrigStage<W>& s) {
  const D<W> x = s.x;
  const Reduced<W>& q = s.q;
  const auto odd = (q.n & 1) != 0;
  D<W> y;
  if constexpr (Fn == 2) {
    // h + l, or -1 / (h + l) in the odd quadrants: v = -1/h rounded, then
    // one step of Newton's with its remainder -1 - h v taken exactly (the
    // rounded h v is within a unit of -1, and its error normal: h is at
    // least about 2^-40)
    D<W> h, l;
    tan_dd<W>(q.r, q.rlo, h, l);
    const D<W> v = -1.0 / h;
    y = h + l;
    const D<W> d = v * (l * v - minus_product<W>(vx::splat<double, W>(-1.0), h, v));
    if constexpr (W == 8)  // one test of n's bit into a mask, one masked sum
      asm("vptestmq %2, %1, %%k1\n\tvaddpd %3, %4, %0%{%%k1%}"
          : "+v"(y)
          : "v"(q.n), "v"(vx::splat<int64_t, 8>(1)), "v"(d), "v"(v)
          : "k1");
    else
      y = vx::select(odd, v + d, y);
  } else {
    D<W> sh, sl, ch, cl;
    sin_cos_dd<W>(q.r, q.rlo, sh, sl, ch, cl);
    if constexpr (Fn == 0)
      y = flip_sign<W>(vx::select(odd, ch + cl, sh + sl), (q.n & 2) << 62);
    else
      // (bit 1 of n + 1, without the sum: n is any 64 bits for a NaN)
      y = flip_sign<W>(vx::select(odd, sh + sl, ch + cl), ((q.n ^ (q.n << 1)) & 2) << 62);
  }
  // x itself (-0.0 and subnormals kept), or 1; the NaN itself, quiet.
  // Eights, for tan: one comparison (|x| not at least 2^-27: NaN too) and
  // x + -0.0 under it, the same values.
  if constexpr (Fn == 2 && W == 8) {
    asm("vcmppd $0x19, %2, %1, %%k1\n\tvaddpd %3, %4, %0%{%%k1%}"
        : "+v"(y)
        : "v"(vx::abs(x)), "v"(vx::splat<double, 8>(0x1p-27)), "v"(vx::splat<double, 8>(-0.0)), "v"(x)
        : "k1");
  } else {
    y = vx::select(vx::abs(x) < 0x1p-27, Fn == 1 ? vx::splat<double, W>(1.0) : x, y);
    y = vx::select(x != x, x + x, y);
  }
  const bool any_rare = [&] {
    if constexpr (Fn == 2)
      return any_trig_rare<W>(vx::abs(x), vx::abs(q.r));
    else
      return vx::any(q.rare);
  }();
  if (any_rare) [[unlikely]] {
    const auto rare = [&] {
      if constexpr (Fn == 2)
        return trig_rare_slots<W>(vx::abs(x), vx::abs(q.r));
      else
        return q.rare;
    }();
#pragma GCC unroll 8
    for (int k = 0; k < W; ++k)
      if (vx::get(rare, k)) {
        const double v = vx::get(x, k);
        vx::set(y, k, Fn == 0 ? std::sin(v) : Fn == 1 ? std::cos(v) : std::tan(v));
      }
  }
  return y;
}

template <int W, int Fn>
VX_INLINE D<W> trig_pack(D<W> x) {
  return trig_end<W, Fn>(trig_start<W, Fn>(x));
}

// ---------------------------------------------------------------- cbrt
//
// |x| = 2^(3k) v, v = 2^j m in [1, 8), 1 <= m < 2: cbrt |x| = 2^k cbrt v, with
// no division.  A quartic on m's sixteenth gives p near m^(-1/3) (to 2^-32),
// so u = p 2^(-j/3) near v^(-1/3): y = v u^2 is the root and h = u^2 / 3 the
// divisor 1/(3y^2) of Newton's step, each to about 2^-31.  One step with the
// residual v - y^3 taken exactly leaves about 4 times the square of that, far
// below the last place (no look-up beyond 16 entries: each is one permute at
// AVX-512's width).

// t[j] for j = jb mod 4, 0 <= j < 3.
template <int W>
VX_INLINE D<W> cbrt_pick(I<W> jb, const double (&t)[3]) {
#if defined(__GNUC__) && !defined(__clang__)
  if constexpr (W == 8) {
    const D<8> tt = {t[0], t[1], t[2], 0.0, t[0], t[1], t[2], 0.0};
    return __builtin_shuffle(tt, jb);  // one permute (of jb mod 8)
  }
#endif
  const I<W> j = jb & 3;
  return vx::select(j == 0, vx::splat<double, W>(t[0]), vx::select(j == 1, vx::splat<double, W>(t[1]), vx::splat<double, W>(t[2])));
}

// cbrt in two stages (as ln_core): the root to about 2^-31 and the
// divisor, then Newton's step.
template <int W>
struct CbrtStage {
  D<W> x, y, h, v;
  I<W> kb;
};

// The first stage for a normal x whose bits are ix (ax those of |x|).
template <int W>
VX_INLINE CbrtStage<W> cbrt_start_bits(D<W> x, I<W> ix, I<W> ax) {
  // e = 3q + j from the exponent e by a product: e 43691 = (2^17 + 1) e / 3,
  // here times 2^35, so q lies in the exponent's place and j in the two bits
  // below it; k = q - 341
  const I<W> prod = shr<W>(ax, 52) * (int64_t(43691) << 35);
  const I<W> jb = shr<W>(prod, 50);
  // k in the exponent's place, x's sign bit on top (added modulo 2^64)
  const I<W> kb = ((prod - (int64_t(341) << 52)) & int64_t(-0x10000000000000)) ^ (ix & INT64_MIN);
  const D<W> m = from_bits<W>((ix & int64_t(0x000fffffffffffff)) | int64_t(0x3ff0000000000000));
  const I<W> i = shr<W>(ix, 48);  // m's top four bits, modulo 16
  const D<W> m2 = m * m;
  const D<W> p = (lookup16<W>(kCbrtInv.c[0], i) + m * lookup16<W>(kCbrtInv.c[1], i)) +
                 m2 * ((lookup16<W>(kCbrtInv.c[2], i) + m * lookup16<W>(kCbrtInv.c[3], i)) +
                       m2 * lookup16<W>(kCbrtInv.c[4], i));
  const D<W> p2 = p * p;
  const D<W> y = (m * cbrt_pick<W>(jb, kCbrtScale)) * p2;  // v u^2, u = p 2^(-j/3)
  const D<W> h = p2 * cbrt_pick<W>(jb, kCbrtInvSq3);         // u^2 / 3
  const D<W> v = m * cbrt_pick<W>(jb, kCbrtPow2);            // exact
  return {x, y, h, v, kb};
}

// The bits of cbrt x from the first stage.
template <int W>
VX_INLINE I<W> cbrt_end_bits(const CbrtStage<W>& q) {
  D<W> a, ae;
  two_prod<W, true>(q.y, q.y, a, ae);  // y near cbrt v in [1, 2)
  const D<W> r = q.y + (minus_product<W>(q.v, a, q.y) - ae * q.y) * q.h;  // in [1, 2]
  return (I<W>)((U<W>)bits_of<W>(r) + (U<W>)q.kb);  // unsigned: the sign bit's add wraps
}

template <int W>
VX_INLINE I<W> cbrt_bits(I<W> ix, I<W> ax) {
  return cbrt_end_bits<W>(cbrt_start_bits<W>(D<W>{}, ix, ax));
}

template <int W>
VX_INLINE CbrtStage<W> cbrt_start(D<W> x) {
  const I<W> ix = bits_of<W>(x);
  return cbrt_start_bits<W>(x, ix, ix & INT64_MAX);
}

template <int W>
VX_INLINE D<W> cbrt_end(const CbrtStage<W>& q) {
  const D<W> x = q.x;
  I<W> yb = cbrt_end_bits<W>(q);
  if (any_subnormal<W>(x)) [[unlikely]] {
    // subnormals scaled up by 2^54, their roots down by 2^18
    const auto sub = abs_bits_less_one<W>(x) < 0x000fffffffffffffULL;
    const I<W> xs = bits_of<W>(x * 0x1p54);
    yb = vx::select(sub, (I<W>)((U<W>)cbrt_bits<W>(xs, xs & INT64_MAX) - (uint64_t(18) << 52)), yb);
  }
  // zeros, infinities and NaN are their own roots
  return unless_not_finite_or_zero<W>(x, from_bits<W>(yb));
}

template <int W>
VX_INLINE D<W> cbrt_pack(D<W> x) {
  return cbrt_end<W>(cbrt_start<W>(x));
}

// ---------------------------------------------------------------- pow
//
// x^y = e^(y ln|x|), ln|x| in two doubles to about 2^-66 of itself (the
// logarithm's core, with r^2/2 exact and a polynomial to r^10), y ln|x| in two
// doubles, its low part joining exp's reduced argument (the reduction to
// N = 16 of exp's own: its table in registers too).  The sign is x's for
// a negative x and an odd integer y.  Zeros, subnormals and infinities of x,
// y zero with x NaN, y infinite or |y| >= 2^31, a negative x with y not
// an integer and results beyond e^+-512 take the C library's pow one slot at
// a time.

// What the power may take for granted: that the base, or the exponent, is
// an F32 value widened (a significand of 24 bits), whose low half in the
// steps that split a double in two is zero, so those steps are left out;
// that the processor has FMA, whose exact errors of products fours then take
// as eights do.  Every choice gives the same bits.
struct PowGiven {
  bool short_x = false, short_y = false, fma = false;
};

template <int W, PowGiven P = PowGiven{}>
VX_INLINE LnParts<W> ln_precise(I<W> ix) {
  const auto [k, kd, invc, lch, lcl, r, er] = ln_reduce<W, kLogBits, false, P.short_x, P.fma>(ix);
  // -r^2/2 exactly (r/2 is exact; r is 0 or beyond 2^-64, so the error is a
  // normal number), then r^3 kLnPrecisePoly(r) (r^3/3 - r^4/4 + ...) in
  // Estrin's order
  D<W> a2, a2e;
  two_prod<W, true, P.fma>(-0.5 * r, r, a2, a2e);
  constexpr const double* c = kLnPrecisePoly;
  const D<W> r2 = r * r;
  const D<W> r4 = r2 * r2;
  const D<W> q = ((c[0] + r * c[1]) + r2 * (c[2] + r * c[3])) + r4 * ((c[4] + r * c[5]) + r2 * (c[6] + r * c[7]));
  const D<W> rest = (r2 * r) * q;
  D<W> t, e2, t2, e3;
  const D<W> s = exact_product_plus<W>(kd, kLn2Hi, lch);  // exact, as in ln_core
  fast_two_sum<W>(s, r, t, e2);
  fast_two_sum<W>(t, a2, t2, e3);  // |a2| <= r^2/2 <= |t|
  // (an F32 base: er is 0 and its term left out; the term's +0.0 would only
  // turn a -0.0 sum into +0.0, which no result tells apart)
  const D<W> ln2_part = exact_product_plus<W>(kd, kLn2Lo, lcl);
  const D<W> lo0 = P.short_x ? ln2_part : add_on_fma<W>(ln2_part, er * (1.0 - r));
  const D<W> lo = add_on_fma<W>(lo0, add_on_fma<W>(e2, e3));
  // not renormalised: rest may reach 2^-13 of t2, which exp_dd's reduction
  // takes (Wide), and y times it rounds within 2^-66 of y ln|x|
  return {t2, (lo + a2e) + rest};
}

// e^(h + l), |l| within a few units of h's last place, |h| < 708 (the scale
// stays a normal number): l joins exp's reduced argument.  Short: the
// polynomial to r^7 (exp16_tail).  Wide: |l| up to 2^-12 |h| (the power's),
// the reduction's k taken from h + l, so that r stays within ln2/32 (and
// h - k hi is still exact: the two are within a factor of two, or k is 0).
template <int W, bool Short = false, bool Wide = false>
VX_INLINE D<W> exp_dd(D<W> h, D<W> l) {
  constexpr double kScale = 1 << (kTableBits - kExp16Bits);
  D<W> kd = (Wide ? h + l : h) * (kInvLn2N / kScale) + kShift;
  const I<W> k = bits_of<W>(kd);
  kd = kd - kShift;
  constexpr double hi = kLn2NHi * kScale, lo = kLn2NLo * kScale;
  D<W> r;
  if constexpr (W == 8)
    r = l - (fused_error(kd, vx::splat<double, 8>(hi), h) + kd * lo);  // kd hi - h is exact: the same r, sooner
  else
    r = ((h - kd * hi) - kd * lo) + l;
  const ExpParts<W> q = exp16_tail<W, Short>(k, r);
  const D<W> sc = from_bits<W>(q.sbits);
  return sc + sc * q.tmp;
}

// x^2, x^0.5, x^-1 and x^1: one correctly rounded operation (as the C
// library's pow, correctly rounded there, gives them), with its special
// values: sqrt's -0.0 and -inf made +0.0 and +inf, a NaN x quietened, its
// sign kept.
enum class PowSimple { Square, Sqrt, Recip, One };

// The correctly rounded square root of each slot (the compiler makes one
// vector instruction of it).
template <int W>
VX_INLINE D<W> sqrt_pack(D<W> x) {
  D<W> v;
#pragma GCC unroll 8
  for (int s = 0; s < W; ++s) vx::set(v, s, __builtin_sqrt(vx::get(x, s)));
  return v;
}

template <int W, PowSimple K>
VX_INLINE D<W> pow_simple(D<W> x) {
  D<W> v;
  if constexpr (K == PowSimple::Square) {
    v = x * x;
  } else if constexpr (K == PowSimple::Sqrt) {
    v = sqrt_pack<W>(x);
    v = vx::select(x == 0.0, vx::splat<double, W>(0.0), v);
    v = vx::select(x == -HUGE_VAL, vx::splat<double, W>(HUGE_VAL), v);
  } else if constexpr (K == PowSimple::Recip) {
    v = 1.0 / x;
  } else {
    v = x;
  }
  return vx::select(x != x, x + x, v);
}

// Whether a pack of powers may hold a slot for the C library's pow, an
// exponent with an exact form, or a NaN exponent over a base of 1: at
// AVX-512's width a test that may say yes more often, the exact masks
// following only then.  There it takes for y every zero, infinity and
// power of two (a mantissa of zeros: 2, 0.5, -1 and 1 among them) and
// |y| >= 2^31, in one mask that a loop over one exponent computes once;
// every test stays in mask registers.  The exact test, its masks widened
// to vectors and combined there, was about a sixth of a pack's instructions.
//
// A loop over an exponent per element at AVX-512's width sends packs with a
// negative base to the rare block too (pow_may_be_rare_or_negative), which
// then needs no test of a whole y.
template <int W>
VX_INLINE bool pow_may_be_rare_or_negative(D<W> x, D<W> zh, D<W> y) {
  static_assert(W == 8);
  // one range test: |zh| >= 512, |log2 x| >= 512 (zero, subnormal and
  // infinite x among them; a NaN x gives NaN, false) or |y| >= 2^31
  D<8> e;
  const D<8> ys = y * 0x1p-22;
  asm("vgetexppd %1, %0\n\t"
      "vrangepd $0x0b, %2, %0, %0\n\t"
      "vrangepd $0x0b, %3, %0, %0" : "=&v"(e) : "v"(x), "v"(zh), "v"(ys));
  bool r;
  asm("vcmppd $0x1d, %2, %3, %%k1\n\t"
      "vptestnmq %7, %6, %%k3\n\t"
      "vcmppd $4, %4, %4, %%k2\n\t"
      "vcmppd $0, %5, %1, %%k2%{%%k2%}\n\t"
      "korb %%k2, %%k1, %%k1\n\t"
      "vpmovq2m %1, %%k2\n\t"
      "korb %%k2, %%k1, %%k1\n\t"
      "kortestb %%k3, %%k1"
      : "=@ccnz"(r)
      : "v"(x), "v"(vx::splat<double, 8>(512.0)), "v"(e), "v"(y), "v"(vx::splat<double, 8>(1.0)), "v"(bits_of<8>(y)), "v"(vx::splat<int64_t, 8>(0x000fffffffffffff))
      : "k1", "k2", "k3");
  return r;
}

template <int W>
VX_INLINE bool pow_may_be_rare(D<W> x, D<W> zh, D<W> y, D<W> whole) {
  if constexpr (W == 8) {
    unsigned char ybad;
    asm("vptestnmq %1, %2, %0\n\t"
        "vcmppd $0x1d, %3, %4, %%k2\n\t"
        "korb %%k2, %0, %0"
        : "=&Yk"(ybad)
        : "v"(bits_of<8>(y)), "v"(vx::splat<int64_t, 8>(0x000fffffffffffff)), "v"(vx::splat<double, 8>(0x1p31)),
          "v"(vx::abs(y))
        : "k2");
    const D<8> az = vx::abs(zh), lim = vx::splat<double, 8>(512.0);
    bool r;
    // x zero, subnormal or infinite; |zh| >= 512 where x is not NaN (the
    // logarithm's bit work gives a NaN x a finite zh); x 1 with y NaN; a
    // negative x with y not a whole number (y apart from its rounding, or
    // NaN); y's own cases
    asm("vfpclasspd $0x3e, %1, %%k1\n\t"
        "vcmppd $7, %1, %1, %%k2\n\t"
        "vcmppd $0x1d, %2, %3, %%k2%{%%k2%}\n\t"
        "korb %%k2, %%k1, %%k1\n\t"
        "vcmppd $4, %4, %4, %%k2\n\t"
        "vcmppd $0, %5, %1, %%k2%{%%k2%}\n\t"
        "korb %%k2, %%k1, %%k1\n\t"
        "vpmovq2m %1, %%k2\n\t"
        "vcmppd $4, %6, %4, %%k2%{%%k2%}\n\t"
        "korb %%k2, %%k1, %%k1\n\t"
        "kortestb %7, %%k1"
        : "=@ccnz"(r)
        : "v"(x), "v"(lim), "v"(az), "v"(y), "v"(vx::splat<double, 8>(1.0)), "v"(whole), "Yk"(ybad)
        : "k1", "k2");
    return r;
  } else {
    const auto simple = vx::either(vx::either(y == 2.0, y == 0.5), vx::either(y == -1.0, y == 1.0));
    const auto ybad = vx::either(vx::either(vx::abs(y) >= 0x1p31, y == 0.0), simple);
    const I<W> ix = bits_of<W>(x) & INT64_MAX;
    const auto xnan = x != x;
    const auto xbad = ((U<W>)ix - 0x0010000000000000ULL) >= 0x7fe0000000000000ULL;
    const auto far = vx::abs(zh) >= 512.0;
    const auto neg = bits_of<W>(x) < 0;
    const auto one_nan = vx::both(x == 1.0, y != y);
    return vx::any(vx::either(vx::either(vx::both(vx::either(xbad, far), vx::negate(xnan)), vx::either(ybad, one_nan)),
                              vx::both(neg, whole != y)));
  }
}

// v, or x's NaN quietened where x is NaN, else y's where y is (a power's
// missing values, as the C library gives them).  Eights: one comparison of
// both into a mask register and one masked addition, x + y giving the first
// operand's NaN where both are, the other's where one is.
template <int W>
VX_INLINE D<W> unless_either_nan(D<W> x, D<W> y, D<W> v) {
  if constexpr (W == 8) {
    asm("vcmpunordpd %2, %1, %%k1\n\tvaddpd %2, %1, %0%{%%k1%}" : "+v"(v) : "v"(x), "v"(y) : "k1");
    return v;
  } else {
    v = vx::select(y != y, y + y, v);
    return vx::select(x != x, x + x, v);
  }
}

// x^y in two stages (as ln_core): y ln|x| in two doubles, then its
// exponential and the special cases.
template <int W>
struct PowStage {
  D<W> x, y, zh, zl;
};

template <int W, PowGiven P = PowGiven{}>
VX_INLINE PowStage<W> pow_start(D<W> x, D<W> y) {
  const LnParts<W> l = ln_precise<W, P>(bits_of<W>(x) & INT64_MAX);
  D<W> zh, zl;
  // (fused at AVX-512's width, and by fours with FMA: the same error, exact,
  // where y l.t is beyond 2^-900; below, e^(zh + zl) is 1.0 either way)
  if constexpr (P.short_y && !kFusedErrors<W, P.fma>)
    two_prod_short<W>(y, l.t, zh, zl);
  else
    two_prod<W, true, P.fma>(y, l.t, zh, zl);
  zl = zl + y * l.l;
  return {x, y, zh, zl};
}

// y rounded to a whole number (y itself where it is one, |y| < 2^31), and
// the sign bit where that number is odd
template <int W>
struct PowWhole {
  D<W> whole;
  I<W> odd_sign;
};

template <int W>
VX_INLINE PowWhole<W> pow_whole(D<W> y) {
  const D<W> yr = y + kShift;
  return {yr - kShift, bits_of<W>(yr) << 63};
}

// The C library's pow of a negative finite base under a finite exponent that
// is not a whole number: (x - x) / (x - x), the processor's default NaN,
// computed (folded at compile time it could differ) where it is needed.
template <int W>
VX_INLINE D<W> pow_invalid() {
  D<W> z = vx::splat<double, W>(0.0);
#if defined(__GNUC__)
  if constexpr (W == 1)
    asm("" : "+x"(z));
  else
    asm("" : "+v"(z));
#endif
  return z / z;
}

// The slots of a pack that pow_may_be_rare let through: the C library's pow
// where the main path does not hold, 1 for x 1 and a quiet NaN y, the exact
// forms of y 2, 0.5, -1 and 1.
template <int W>
VX_INLINE void pow_rare_fix(D<W> x, D<W> y, D<W> zh, D<W> whole, D<W>& v) {
  const I<W> ix = bits_of<W>(x) & INT64_MAX;
  const auto frac = whole != y;
  const auto xnan = x != x, ynan = y != y;
  const auto neg = bits_of<W>(x) < 0;
  const auto xbad = ((U<W>)ix - 0x0010000000000000ULL) >= 0x7fe0000000000000ULL;
  // (zh is NaN only where y is NaN or infinite; a NaN x gives it finite)
  const auto far = vx::abs(zh) >= 512.0;
  // a negative normal x with y not a whole number (frac holds below 2^31):
  // the C library's NaN for an invalid power, without a call a slot (a
  // quarter of negative bases under such exponents took x ** y to 1.2-1.7
  // of numpy's time)
  const auto ybig = vx::abs(y) >= 0x1p31;
  const auto invalid = vx::both(vx::both(neg, frac), vx::negate(vx::either(vx::either(xbad, ynan), ybig)));
  const auto rare = vx::either(vx::either(vx::both(vx::either(xbad, far), vx::negate(xnan)), ybig),
                               vx::either(vx::both(neg, frac), vx::both(xnan, y == 0.0)));
  // the C library's pow a slot at a time where no vector form holds
  const auto called = vx::both(rare, vx::negate(invalid));
  if (vx::any(called)) {
#pragma GCC unroll 8
    for (int s = 0; s < W; ++s)
      if (vx::get(called, s)) vx::set(v, s, std::pow(vx::get(x, s), vx::get(y, s)));
  }
  if (vx::any(invalid)) v = vx::select(invalid, pow_invalid<W>(), v);
  const auto one = vx::both(x == 1.0, (bits_of<W>(y) & (int64_t(1) << 51)) != 0);
  v = vx::select(vx::both(ynan, one), vx::splat<double, W>(1.0), v);
  // the exponents with an exact form
  const auto simple = vx::either(vx::either(y == 2.0, y == 0.5), vx::either(y == -1.0, y == 1.0));
  if (vx::any(simple)) {
    v = vx::select(y == 2.0, pow_simple<W, PowSimple::Square>(x), v);
    v = vx::select(y == 0.5, pow_simple<W, PowSimple::Sqrt>(x), v);
    v = vx::select(y == -1.0, pow_simple<W, PowSimple::Recip>(x), v);
    v = vx::select(y == 1.0, pow_simple<W, PowSimple::One>(x), v);
  }
}

// NegRare0: with AVX-512, a loop over an exponent per element sends packs
// holding a negative base to the rare block too, which saves the main path
// the odd-exponent sign and non-integer tests (same bits either way).
template <int W, bool NegRare0 = false>
VX_INLINE D<W> pow_end(const PowStage<W>& st) {
  constexpr bool NegRare = NegRare0 && W == 8;
  const D<W> x = st.x, y = st.y, zh = st.zh;
  D<W> v = exp_dd<W, true, true>(zh, st.zl);
  // a NaN y (x not negative): y quietened (1 for x 1 and a quiet y, in
  // pow_rare_fix); a NaN x with y not 0: x quietened, its sign flipped by an
  // odd y; as the C library gives them, without a branch, as missing values
  // are common and a branch on them is hard to foresee
  v = unless_either_nan<W>(x, y, v);
  if constexpr (NegRare) {
    if (pow_may_be_rare_or_negative<W>(x, zh, y)) [[unlikely]] {
      const PowWhole<W> w = pow_whole<W>(y);
      v = flip_sign<W>(v, bits_of<W>(x) & w.odd_sign);
      pow_rare_fix<W>(x, y, zh, w.whole, v);
    }
    return v;
  }
  // y not an integer (or NaN; |y| < 2^31 here); the sign of x if y is odd
  const PowWhole<W> w = pow_whole<W>(y);
  // x's sign bit where y is odd
  v = flip_sign<W>(v, bits_of<W>(x) & w.odd_sign);
  if (pow_may_be_rare<W>(x, zh, y, w.whole)) [[unlikely]] pow_rare_fix<W>(x, y, zh, w.whole, v);
  return v;
}

template <int W, PowGiven P = PowGiven{}>
VX_INLINE D<W> pow_pack(D<W> x, D<W> y) {
  return pow_end<W>(pow_start<W, P>(x, y));
}

// ---------------------------------------------------------------- erfc
//
// erfc |z| = e^(-z^2) erfcx |z|: z^2 in two doubles (e^-z^2 to a unit of its
// last place), erfcx by a polynomial on the interval |z| lies in (a table of
// them).  Below zero, 2 - erfc |z| (at least 1: nothing cancels).  For
// 0 <= z < 26 and every z < 0; `rare` marks the others (NaN, and z >= 26
// where the result nears the subnormals).

// erfcx a = e^(a^2) erfc a, 0 <= a < 26: the polynomial of a's interval.
template <int W>
VX_INLINE D<W> erfcx_pack(D<W> a) {
  const D<W> u = vx::select(a < 4.0, a * 4.0, a + 12.0);
  const I<W> i = vx::convert<int64_t, W>(u);  // truncation: the interval
  D<W> mid;
  D<W> p;
  if constexpr (W == 1) {
    mid = kErfcxTable[i].mid;
    p = horner<1>(kErfcxTable[i].c, a - mid);
  } else {
    D<W> c[std::size(kErfcxTable[0].c)];
#pragma GCC unroll 8
    for (int s = 0; s < W; ++s) {
      const ErfcxEntry& e = kErfcxTable[i[s]];
      mid[s] = e.mid;
      for (size_t d = 0; d < std::size(e.c); ++d) c[d][s] = e.c[d];
    }
    const D<W> t = a - mid;
    p = c[std::size(c) - 1];
#pragma GCC unroll 16
    for (int d = static_cast<int>(std::size(c)) - 2; d >= 0; --d) p = p * t + c[d];
  }
  return p;
}

template <int W>
VX_INLINE D<W> erfc_pack(D<W> z, decltype(D<W>{} < D<W>{})& rare) {
  const D<W> a0 = vx::abs(z);
  rare = vx::negate(vx::either(z < 0.0, z < 26.0));
  const D<W> a = vx::select(a0 < 26.0, a0, vx::splat<double, W>(25.5));  // beyond 26 only 2 - erfc matters
  const D<W> p = erfcx_pack<W>(a);
  D<W> s, se;
  two_prod<W>(a, a, s, se);
  const D<W> e = exp_dd<W>(-s, -se) * p;
  return vx::select(z < 0.0, 2.0 - e, e);
}

// ---------------------------------------------------------------- atan
//
// Above 0.66, atan t = pi/4 + atan((t - 1) / (t + 1)); beyond tan(3pi/8),
// atan t = pi/2 - atan(1 / t); below 0.66, x + x z P(z) / Q(z), z = x^2,
// with Cephes' rational approximation.  The low part of pi/4 or pi/2 joins
// the small term.  Reducing from tan(pi/8) on instead would subtract nearly
// equal values for t up to 0.66: above two units there, against below one.

// Cephes' P and Q.
constexpr double kAtanP[5] = {-6.485021904942025371773E1, -1.228866684490136173410E2, -7.500855792314704667340E1,
                              -1.615753718733365076637E1, -8.750608600031904122785E-1};
constexpr double kAtanQ[6] = {1.945506571482613964425E2, 4.853903996359136964868E2, 4.328810604912902668951E2,
                              1.650270098316988542046E2, 2.485846490142306297962E1, 1.0};

// atan x for |x| <= 0.66.
template <int W>
VX_INLINE D<W> atan_small_pack(D<W> x) {
  const D<W> z = x * x;
  return x * (z * horner<W>(kAtanP, z) / horner<W>(kAtanQ, z)) + x;
}

// pi/2 and pi/4 in two doubles each (atan, asin, acos)
constexpr double kHalfPi = 1.57079632679489655800e+00, kHalfPiLo = 6.12323399573676603587e-17;
constexpr double kQuarterPi = 0.5 * kHalfPi, kQuarterPiLo = 0.5 * kHalfPiLo;

// For the distribution functions, whose arguments are ratios in [0, 1].
template <int W>
VX_INLINE D<W> atan_unit_pack(D<W> t) {
  const auto hi = t > 0.66;
  const D<W> r = atan_small_pack<W>(vx::select(hi, (t - 1.0) / (t + 1.0), t));
  return vx::select(hi, kQuarterPi + (r + kQuarterPiLo), r);
}

// atan x over the whole line, within one unit in the last place: one
// division for either reduction (-1 / t, (t - 1) / (t + 1) or t / 1).  The
// sign is x's (-0.0 kept); subnormals come back as they are (z is 0), the
// infinities as +-pi/2, a NaN itself, quiet.  In two stages (as ln's): the
// reduction's division, then the rational and the sums (ending the first
// stage after P and Q gained two thirds as much).
template <int W>
struct AtanStage {
  D<W> x, a, c, cl;  // atan |x| = c + (atan a + cl), c + cl 0, pi/4 or pi/2
};

template <int W>
VX_INLINE AtanStage<W> atan_start(D<W> x) {
  const D<W> t = vx::abs(x);
  // each select on a comparison of its own: GCC split selects on masks
  // combined by & and ~ into a branch a slot at AVX-512's width
  const auto mid = t > 0.66, far = t > 2.41421356237309504880;  // tan(3pi/8)
  const D<W> num = vx::select(far, vx::splat<double, W>(-1.0), vx::select(mid, t - 1.0, t));
  const D<W> den = vx::select(far, t, vx::select(mid, t + 1.0, vx::splat<double, W>(1.0)));
  const D<W> a = num / den;
  // (r + 0) + 0 is r: a is not -0.0
  const D<W> c = vx::select(far, vx::splat<double, W>(kHalfPi), vx::select(mid, vx::splat<double, W>(kQuarterPi), D<W>{}));
  const D<W> cl = vx::select(far, vx::splat<double, W>(kHalfPiLo), vx::select(mid, vx::splat<double, W>(kQuarterPiLo), D<W>{}));
  return {x, a, c, cl};
}

template <int W>
VX_INLINE D<W> atan_end(const AtanStage<W>& st) {
  const D<W> x = st.x;
  const D<W> r = atan_small_pack<W>(st.a);
  return vx::select(x != x, x + x, vx::with_sign_of(st.c + (r + st.cl), x));
}

template <int W>
VX_INLINE D<W> atan_pack(D<W> x) {
  return atan_end<W>(atan_start<W>(x));
}

// ---------------------------------------------------------------- asin and acos
//
// fdlibm's reductions, over its one rational R(z) = z P(z) / Q(z) (P and Q
// by Estrin's scheme: the loop waits on their chains) with asin y = y +
// y R(y^2) for |y| <= 0.5.  Below |x| = 0.5 that is asin x itself; above,
// asin |x| = pi/2 - 2 asin s and acos x = 2 asin s (pi - 2 asin s below
// -0.5), s = sqrt z, z = (1 - |x|) / 2 exactly.  sqrt z is carried as s +
// q/2, q from the exact remainder z - s^2 (no part of it below the normal
// range where s is used: z is 0 or at least 2^-54), so that pi/2 - 2 s,
// whose rounding is taken exactly, keeps no rounding of s.  Every slot
// takes every form, each select on a comparison of its own (as atan's).

// The rational, sqrt z, 2 sqrt z and q.
template <int W>
struct ArcsinParts {
  D<W> r, s, t, q;
};

template <int W>
VX_INLINE ArcsinParts<W> arcsin_parts(D<W> x, D<W> a) {
  constexpr double kP[6] = {1.66666666666666657415e-01,  -3.25565818622400915405e-01, 2.01212532134862925881e-01,
                            -4.00555345006794114027e-02, 7.91534994289814532176e-04,  3.47933107596021167570e-05};
  constexpr double kQ[5] = {1.0, -2.40339491173441421878e+00, 2.02094576023350569471e+00, -6.88283971605453293030e-01,
                            7.70381505559019352791e-02};
  const D<W> z = vx::select(a < 0.5, x * x, (1.0 - a) * 0.5);
  ArcsinParts<W> p;
  p.r = z * estrin<W>(kP, z) / estrin<W>(kQ, z);
  p.s = sqrt_pack<W>(z);
  p.t = 2.0 * p.s;
  // 2^-600 vanishes beside any s but 0 (|x| 1), where q is then 0
  p.q = minus_product<W>(z, p.s, p.s) / (p.s + 0x1p-600);
  return p;
}

// asin x, within one unit in the last place: the sign x's (-0.0 kept),
// subnormals as they are (z is 0), +-pi/2 at +-1, beyond (the infinities
// too) NaN, as the C library gives it; a NaN itself, quiet (it runs through
// every operation as the only NaN there, and takes x's sign back at the end).
template <int W>
VX_INLINE D<W> asin_pack(D<W> x) {
  const D<W> a = vx::abs(x);
  const ArcsinParts<W> p = arcsin_parts<W>(x, a);
  const D<W> near0 = a + a * p.r;
  const D<W> h = kHalfPi - p.t;  // its rounding (kHalfPi - h) - t exactly
  // q last: it comes last, after the root, the remainder and a division
  const D<W> far = h + (((((kHalfPi - h) - p.t) + kHalfPiLo) - p.t * p.r) - p.q);
  const D<W> y = vx::with_sign_of(vx::select(a < 0.5, near0, far), x);
  return vx::select(a > 1.0, vx::splat<double, W>(std::numeric_limits<double>::quiet_NaN()), y);
}

// acos x, within one unit in the last place: +0 at 1, pi at -1, beyond NaN
// as the C library gives it; a NaN itself, quiet: the test of |x|'s bits
// sends it to the form below 0.5, where x - (...) gives x's NaN, sign and
// all (an operation whose operands are both NaN gives its first), with no
// select of its own.
template <int W>
VX_INLINE D<W> acos_pack(D<W> x) {
  const D<W> a = vx::abs(x);
  const ArcsinParts<W> p = arcsin_parts<W>(x, a);
  const D<W> near0 = kHalfPi - (x - (kHalfPiLo - x * p.r));
  const D<W> tail = p.t * p.r + p.q;
  const D<W> above = p.t + tail;
  const D<W> h = 2.0 * kHalfPi - p.t;  // pi - 2 s, its rounding taken exactly
  const D<W> below = h + ((((2.0 * kHalfPi - h) - p.t) + 2.0 * kHalfPiLo) - tail);
  // |x| < 0.5 or NaN: |x|'s bits less those of the smallest NaN wrap below those of 0.5 less them
  const auto low = (U<W>)(bits_of<W>(a) - 0x7ff0000000000001) < uint64_t(0x3fe0000000000000 - 0x7ff0000000000001);
  const D<W> y = vx::select(low, near0, vx::select(x < 0.0, below, above));
  return vx::select(a > 1.0, vx::splat<double, W>(std::numeric_limits<double>::quiet_NaN()), y);
}

// ---------------------------------------------------------------- the functions as pack ops

struct ExpM1Fn {
  static constexpr bool wide = true;  // as ExpFn
  template <int W>
  VX_INLINE static D<W> pack(D<W> x) {
    return exp_m1_pack<W>(x);
  }
  template <int W>
  VX_INLINE static ExpM1Stage<W> start(D<W> x) {
    return exp_m1_start<W>(x);
  }
  template <int W>
  VX_INLINE static D<W> end(const ExpM1Stage<W>& s) {
    return exp_m1_end<W>(s);
  }
};
struct CbrtFn {
  static constexpr bool wide = true;
  template <int W>
  VX_INLINE static D<W> pack(D<W> x) {
    return cbrt_pack<W>(x);
  }
  template <int W>
  VX_INLINE static CbrtStage<W> start(D<W> x) {
    return cbrt_start<W>(x);
  }
  template <int W>
  VX_INLINE static D<W> end(const CbrtStage<W>& s) {
    return cbrt_end<W>(s);
  }
};
// 0 sin, 1 cos, 2 tan
template <int Fn>
struct TrigFn {
  static constexpr bool wide = true;
  template <int W>
  VX_INLINE static D<W> pack(D<W> x) {
    return trig_pack<W, Fn>(x);
  }
  template <int W>
  VX_INLINE static TrigStage<W> start(D<W> x) {
    return trig_start<W, Fn>(x);
  }
  template <int W>
  VX_INLINE static D<W> end(const TrigStage<W>& s) {
    return trig_end<W, Fn>(s);
  }
};
template <bool Two>
struct ExpFn {
  static constexpr bool wide = true;  // its look-ups are two permutes at AVX-512's width
  template <int W>
  VX_INLINE static D<W> pack(D<W> x) {
    return exp16_pack<W, Two>(x);
  }
};
// (start and end: the two stages a loop interleaves over packs)
struct Ln1pFn {
  static constexpr bool wide = true;
  template <int W>
  VX_INLINE static D<W> pack(D<W> x) {
    return ln_1p_pack<W>(x);
  }
  template <int W>
  VX_INLINE static LnPackStage<W, W == 8> start(D<W> x) {
    return ln_1p_start<W>(x);
  }
  template <int W>
  VX_INLINE static D<W> end(const LnPackStage<W, W == 8>& s) {
    return ln_1p_end<W>(s);
  }
};
template <int B>
struct LnFn {
  static constexpr bool wide = true;
  template <int W>
  VX_INLINE static D<W> pack(D<W> x) {
    return ln_pack<W, B>(x);
  }
  template <int W>
  VX_INLINE static LnPackStage<W> start(D<W> x) {
    return ln_start<W>(x);
  }
  template <int W>
  VX_INLINE static D<W> end(const LnPackStage<W>& s) {
    return ln_end<W, B>(s);
  }
};

struct AtanFn {
  static constexpr bool wide = true;
  template <int W>
  VX_INLINE static D<W> pack(D<W> x) {
    return atan_pack<W>(x);
  }
  template <int W>
  VX_INLINE static AtanStage<W> start(D<W> x) {
    return atan_start<W>(x);
  }
  template <int W>
  VX_INLINE static D<W> end(const AtanStage<W>& s) {
    return atan_end<W>(s);
  }
};
struct AsinFn {
  static constexpr bool wide = true;
  template <int W>
  VX_INLINE static D<W> pack(D<W> x) {
    return asin_pack<W>(x);
  }
};
struct AcosFn {
  static constexpr bool wide = true;
  template <int W>
  VX_INLINE static D<W> pack(D<W> x) {
    return acos_pack<W>(x);
  }
};

}  // namespace vornix::vmath
