// Packs: W values of one scalar type handled by one instruction.
//
// Kernels write their arithmetic once over `Pack<S, W>`; the frames that
// walk arrays instantiate it with W = 1 (a plain scalar, for any layout and
// for the tails) and with W > 1 (GCC vector extensions) where whole vectors
// of independent accumulators can be filled at once.  Every slot of a pack is
// an independent value: a slot does the same IEEE operations in the same
// order as the scalar code would, so results never depend on W or on the
// instruction set the frame picked.
//
// Masks are what comparisons give: bool for W = 1, an integer vector of
// all-ones / zero slots for W > 1.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cmath>
#include <cstring>
#include <limits>
#include <type_traits>

// The vector helpers are inlined into the frames' kernels; no vector crosses
// a call boundary between differently compiled code.  A lambda that takes or
// returns packs inside a frame is marked always_inline too: it does not take
// its enclosing function's target, and GCC would otherwise split off a part of
// it compiled without AVX (the warning of that has no location to silence).
#pragma GCC diagnostic ignored "-Wpsabi"

namespace vornix::vx {

template <class S>
using int_of = std::conditional_t<sizeof(S) == 8, int64_t, std::conditional_t<sizeof(S) == 4, int32_t,
                                  std::conditional_t<sizeof(S) == 2, int16_t, int8_t>>>;

template <class S, int W>
struct pack_of {
  typedef S type __attribute__((vector_size(sizeof(S) * W)));
};
template <class S>
struct pack_of<S, 1> {
  using type = S;
};

// W slots of S.
template <class S, int W>
using Pack = typename pack_of<S, W>::type;
// The mask of a comparison of Pack<S, W>.
template <class S, int W>
using Mask = std::conditional_t<W == 1, bool, Pack<int_of<S>, W>>;
// Per-slot counters beside Pack<S, W>: 64-bit for scalars, the slot width for vectors
// (a frame keeps vector counters for one block only).
template <class S, int W>
using Count = std::conditional_t<W == 1, uint64_t, Pack<int_of<S>, W>>;

#define VX_INLINE [[gnu::always_inline]] inline

// Whether P is a vector of slots (and not a scalar, __int128 included).
template <class P>
inline constexpr bool is_vec_v = requires(P v) { v[0]; };

// A mask of AVX-512's width (eight doubles) held in a register as the
// integer vector it is: GCC 12 takes a comparison of such packs that it cannot
// fold into one blend (two combined by & or |, nested selects it merges, a
// test of any slot) apart slot by slot; the empty asm hides the comparison
// behind the mask from it.  Narrower masks are left to the compiler.
template <class M>
VX_INLINE M held(M m) {
  if constexpr (is_vec_v<M> && sizeof(M) == 64) asm("" : "+v"(m));
  return m;
}

template <class S, int W>
VX_INLINE Pack<S, W> splat(S x) {
  if constexpr (W == 1) {
    return x;
  } else {
    // One broadcast, straight from memory where x was just loaded: GCC widens
    // a scalar operand of a vector operation by a broadcast and folds the
    // subtraction of zero (exact: -0 - 0 is -0).  Written slot by slot, or
    // inserted and shuffled, it kept a load, a move and a broadcast.
    return x - Pack<S, W>{};
  }
}

template <class S, int W>
VX_INLINE Pack<S, W> load(const S* p) {
  if constexpr (W == 1) {
    return *p;
  } else {
    Pack<S, W> v;
    std::memcpy(&v, p, sizeof v);
    return v;
  }
}

template <class S, int W>
VX_INLINE void store(S* p, Pack<S, W> v) {
  if constexpr (W == 1)
    *p = v;
  else
    std::memcpy(p, &v, sizeof v);
}

// The slots in the reverse order (the last first): a pack loaded upward
// from a lane that runs down through memory, in lane order.
template <class P>
VX_INLINE P reversed(P v) {
  if constexpr (!is_vec_v<P>) {
    return v;
  } else {
    constexpr int W = sizeof(P) / sizeof(v[0]);
    P r;
#pragma GCC unroll 32
    for (int k = 0; k < W; ++k) r[k] = v[W - 1 - k];
    return r;
  }
}

// Slot k of a pack (or the scalar itself).
template <class P>
VX_INLINE auto get(const P& v, int k) {
  if constexpr (!is_vec_v<P>) {
    (void)k;
    return v;
  } else {
    return v[k];
  }
}

template <class P, class S>
VX_INLINE void set(P& v, int k, S x) {
  if constexpr (!is_vec_v<P>) {
    (void)k;
    v = x;
  } else {
    v[k] = x;
  }
}

// m ? a : b, slot by slot.
template <class M, class P>
VX_INLINE P select(M m, P a, P b) {
  if constexpr (!is_vec_v<M>) {
    return m ? a : b;
  } else {
    // A mask's slots are all ones or zero, so the sign bit alone decides:
    // GCC makes `m < 0` one blend on the sign bit, where `m` (read as
    // m != 0) cost a compare before it.
    return m < 0 ? a : b;
  }
}

// |x| slot by slot: the sign bit cleared (one instruction; -0.0 gives +0.0
// and a NaN keeps its payload, its sign bit cleared too, as fabs does).
// Floating slots only: clearing the top bit of an integer is no absolute
// value.
template <class P>
  requires std::is_floating_point_v<std::remove_cvref_t<decltype(get(std::declval<P>(), 0))>>
VX_INLINE P abs(P x) {
  if constexpr (!is_vec_v<P>) {
    return std::fabs(x);
  } else {
    using S = int_of<std::remove_cvref_t<decltype(x[0])>>;
    using I = Pack<S, sizeof(P) / sizeof(S)>;
    return reinterpret_cast<P>(reinterpret_cast<I>(x) & (I{} + std::numeric_limits<S>::max()));
  }
}

// mag (not negative) with the sign bit of x, slot by slot.
template <class P>
VX_INLINE P with_sign_of(P mag, P x) {
  if constexpr (!is_vec_v<P>) {
    return std::copysign(mag, x);
  } else {
    using S = int_of<std::remove_cvref_t<decltype(x[0])>>;
    using I = Pack<S, sizeof(P) / sizeof(S)>;
    return reinterpret_cast<P>(reinterpret_cast<I>(mag) |
                               (reinterpret_cast<I>(x) & (I{} + std::numeric_limits<S>::min())));
  }
}

// s + x with Neumaier's compensation: the error of every addition goes into
// c (the sum is s + c), whichever of s and x is larger.
template <class P, class M>
VX_INLINE void neumaier_add(P& s, P& c, P x, M take) {
  const P t = s + x;
  const P e = abs(s) >= abs(x) ? (s - t) + x : (x - t) + s;
  s = take ? t : s;
  c = take ? c + e : c;
}

// The slot that is not NaN.
template <class P>
VX_INLINE auto not_nan(P x) {
  return x == x;
}

// Finite: x - x is 0 exactly for finite x (NaN for NaN and the infinities).
template <class P>
VX_INLINE auto finite(P x) {
  return x - x == x - x;
}

// Adds one to the counter slots whose mask is set.
template <class C, class M>
VX_INLINE void count_if(C& c, M m) {
  if constexpr (!is_vec_v<C>)
    c += static_cast<C>(m);
  else
    c -= m;  // true slots are all ones, i.e. -1
}

// Masks combined.
template <class M>
VX_INLINE M both(M a, M b) {
  if constexpr (std::is_same_v<M, bool>)
    return a && b;
  else
    return held(a) & held(b);
}
template <class M>
VX_INLINE M either(M a, M b) {
  if constexpr (std::is_same_v<M, bool>)
    return a || b;
  else
    return held(a) | held(b);
}

// The slots a mask does not hold.
template <class M>
VX_INLINE M negate(M m) {
  if constexpr (std::is_same_v<M, bool>)
    return !m;
  else
    return ~held(m);
}

// Whether any slot of a mask is set.
template <class M>
VX_INLINE bool any(M m) {
  if constexpr (std::is_same_v<M, bool>) {
    return m;
  } else {
    constexpr int W = sizeof(M) / sizeof(m[0]);
    m = held(m);
    if constexpr (sizeof(M) == 64) {
      // one test into a mask register and one of it (the halves ORed down
      // took nine instructions)
      bool r;
      asm("vptestmq %1, %1, %%k1\n\tkortestb %%k1, %%k1" : "=@ccnz"(r) : "v"(m) : "k1");
      return r;
    } else if constexpr (W > 2 && W % 2 == 0) {
      // the halves ORed in registers, down to a pair: two moves out of
      // them, not W
      using E = std::remove_cvref_t<decltype(m[0])>;
      typedef E Half __attribute__((vector_size(sizeof(M) / 2)));
      Half lo, hi;
      std::memcpy(&lo, &m, sizeof lo);
      std::memcpy(&hi, reinterpret_cast<const char*>(&m) + sizeof lo, sizeof hi);
      return any(lo | hi);
    } else {
      auto r = m[0];
#pragma GCC unroll 16
      for (int k = 1; k < W; ++k) r |= m[k];
      return r != 0;
    }
  }
}

// The slots whose sign bit is set (-0.0 and negative NaN included).
template <class P>
VX_INLINE auto sign_set(P x) {
  if constexpr (!is_vec_v<P>) {
    return std::signbit(x);
  } else {
    using S = int_of<std::remove_cvref_t<decltype(x[0])>>;
    return reinterpret_cast<Pack<S, sizeof(P) / sizeof(S)>>(x) < 0;
  }
}

// x rounded to a whole number towards zero (Dir 0), minus infinity (-1) or
// plus infinity (+1), slot by slot, by additions and comparisons alone (the
// baseline has no rounding instruction, and every width must give the
// scalar's bits): |x| + 2^52 - 2^52 is |x| rounded to the nearest whole
// number (exact below 2^52), stepped by one where it went the wrong way, and
// the result takes the sign of x (-0.5 gives -0.0 towards zero or plus
// infinity).  Infinities and |x| >= 2^52, whole already, come back as they
// are, a NaN quiet with its payload: as the processor's rounding gives them,
// so that a walk may use that instead.
template <int Dir, class P>
VX_INLINE P round_whole(P x) {
  using S = std::remove_cvref_t<decltype(get(x, 0))>;
  constexpr S kBig = S(1) / std::numeric_limits<S>::epsilon();  // 2^52 (2^23 for float)
  const P a = abs(x);
  const P r = (a + kBig) - kBig;
  P m = select(r > a, r - S(1), r);  // |x| towards zero
  if constexpr (Dir != 0) {
    // |x| away from zero: towards minus infinity below zero, towards plus infinity above
    const P up = select(r < a, r + S(1), r);
    if constexpr (Dir < 0)
      m = select(sign_set(x), up, m);
    else
      m = select(negate(sign_set(x)), up, m);
  }
  return select(a < kBig, with_sign_of(m, x), x + S(0));  // x + 0: x, a NaN quieted
}

// A pack of 64-bit integers that is read twice (a compare and a blend, two
// halves of a sum) is read from its register: GCC folds its load into both
// instructions, and two loads of each line leave fewer misses in flight
// (5-10% slower than numpy from memory).  A pack read once keeps the folded
// load, which was faster.
template <class P>
VX_INLINE void keep_in_register(P& v) {
#if defined(__x86_64__) && defined(__GNUC__)
  if constexpr (is_vec_v<P>) {
    using S = std::remove_cvref_t<decltype(v[0])>;
    if constexpr (sizeof(S) == 8 && std::is_integral_v<S>) asm("" : "+v"(v));
  }
#else
  (void)v;
#endif
}

// Converts a pack's slots to another scalar type of the same slot count.
template <class To, int W, class P>
VX_INLINE Pack<To, W> convert(P v) {
  if constexpr (W == 1) {
    return static_cast<To>(v);
  } else if constexpr (sizeof(To) > sizeof(v[0])) {
    // widened slot by slot: GCC 12 splits a widening convertvector into
    // halves joined by a shuffle, where this loop becomes one conversion
    Pack<To, W> r;
#pragma GCC unroll 16
    for (int k = 0; k < W; ++k) r[k] = static_cast<To>(v[k]);
    return r;
  } else {
    return __builtin_convertvector(v, Pack<To, W>);
  }
}

// 64-bit integer slots, plus `carry` times 2^64 (-1, 0 or 1 a slot: what
// the caller's wider integer holds above the slot's 64 bits), rounded to the
// nearest double as static_cast rounds them.  AVX2 has no such conversion,
// and every step here stays within 128-bit halves: the top 16 bits, signed,
// with the carry, go into the mantissa of 3 2^67 (in units of 2^48)
// and the low 48 bits into that of 2^52; the first less 3 2^67 + 2^52 is
// exact, so its sum with the second is the one rounding of the integer.
template <int W>
VX_INLINE Pack<double, W> i64_to_f64(Pack<int64_t, W> v, Pack<int64_t, W> carry = Pack<int64_t, W>{}) {
  using I = Pack<int64_t, W>;
  I top;  // (the top 16 bits, signed) 2^32
  if constexpr (W == 1) {
    top = (v >> 48) * (int64_t(1) << 32);
  } else {
    using I32 = Pack<int32_t, 2 * W>;
    top = reinterpret_cast<I>(reinterpret_cast<I32>(v) >> 16) & static_cast<int64_t>(0xFFFFFFFF00000000);
  }
  const I hi_bits = top + carry * (int64_t(1) << 48) + static_cast<int64_t>(0x4438000000000000);  // 3 2^67
  const I lo_bits = (v & static_cast<int64_t>(0x0000FFFFFFFFFFFF)) | static_cast<int64_t>(0x4330000000000000);  // 2^52
  Pack<double, W> hi, lo;
  std::memcpy(&hi, &hi_bits, sizeof hi);
  std::memcpy(&lo, &lo_bits, sizeof lo);
  return (hi - 442726361368656609280.0) + lo;  // (3 2^67 + 2^52)
}

// Whether no slot of x has a bit of m set (integer slots; one test of a
// 256-bit register, which only the AVX2 walks hold).
template <class P>
VX_INLINE bool no_bits(P x, P m) {
#if defined(__x86_64__) && defined(__GNUC__)
  if constexpr (sizeof(P) == 32) {
    bool z;
    asm("vptest %2, %1" : "=@ccz"(z) : "x"(x), "x"(m));
    return z;
  }
#endif
  if constexpr (!is_vec_v<P>)
    return (x & m) == 0;
  else
    return !any((x & m) != 0);
}

// The nearest double of each slot: floats widened, integers rounded to
// nearest.  64-bit integers in packs of values below 2^51 in magnitude (the
// usual case, one test a pack) are placed in the mantissa of 1.5 2^52,
// exactly; packs with larger ones take i64_to_f64.
// (A 512-bit pack, held only by walks built for AVX-512, converts in one
// instruction, which rounds as static_cast does.)
// The doubles of 64-bit integer slots below 2^51 in magnitude, exactly
// (placed in the mantissa of 1.5 2^52); `odd` gathers, over any number of
// packs, what small_i64_exact tells from whether all of them were.
template <int W>
VX_INLINE Pack<double, W> small_i64_to_f64(Pack<int64_t, W> v, Pack<uint64_t, W>& odd) {
  using U = Pack<uint64_t, W>;
  const U biased = reinterpret_cast<U>(v) + (uint64_t(1) << 51);  // in [0, 2^52) when small
  odd |= biased;
  const U bits = biased + 0x4330000000000000;
  Pack<double, W> d;
  std::memcpy(&d, &bits, sizeof d);
  return d - 6755399441055744.0;  // (1.5 2^52)
}
template <int W>
VX_INLINE bool small_i64_exact(Pack<uint64_t, W> odd) {
  return no_bits(odd, Pack<uint64_t, W>{} + 0xFFF0000000000000);
}

template <int W, class P>
VX_INLINE Pack<double, W> to_f64(P v) {
  using S = std::remove_cvref_t<decltype(get(v, 0))>;
  if constexpr (W == 8 && std::is_same_v<S, int64_t>) {
    return __builtin_convertvector(v, Pack<double, W>);
  } else if constexpr (W > 1 && std::is_same_v<S, int64_t>) {
    Pack<uint64_t, W> odd{};
    const Pack<double, W> d = small_i64_to_f64<W>(v, odd);
    if (__builtin_expect(small_i64_exact<W>(odd), 1)) return d;
    return i64_to_f64<W>(v);
  } else {
    return convert<double, W>(v);
  }
}

// n contiguous F32, I32 or I64 cells as doubles, eight a turn through
// to_f64 (the baseline converts 64-bit integers one by one); for the AVX2
// walks that read such cells into blocks of doubles.
template <class T>
VX_INLINE void widen_to_f64(const T* c, size_t n, double* out) {
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    store<double, 4>(out + i, to_f64<4>(load<T, 4>(c + i)));
    store<double, 4>(out + i + 4, to_f64<4>(load<T, 4>(c + i + 4)));
  }
  for (; i < n; ++i) out[i] = static_cast<double>(c[i]);
}

#if defined(__x86_64__) && defined(__GNUC__)
// widen_to_f64 compiled for AVX2, for callers built for any processor that
// check simd::has_avx2() first.
template <class T>
[[gnu::target("avx2"), gnu::flatten]] void widen_to_f64_avx2(const T* c, size_t n, double* out) {
  widen_to_f64(c, n, out);
}
#endif

// Counters (0 <= c < 2^52) as doubles: the integer placed in the mantissa of
// 2^52, minus 2^52 (exact; AVX2 has no 64-bit integer conversion).
template <int W, class C>
VX_INLINE Pack<double, W> count_to_f64(C c) {
  if constexpr (W == 1) {
    return static_cast<double>(c);
  } else {
    constexpr double kTwo52 = 4503599627370496.0;
    Pack<int64_t, W> bits = c | static_cast<int64_t>(0x4330000000000000);
    Pack<double, W> d;
    std::memcpy(&d, &bits, sizeof d);
    return d - kTwo52;
  }
}

// The rows of a W x W block (W packs of W slots) as its columns.
template <class S, int W>
VX_INLINE void transpose(Pack<S, W> (&r)[W]) {
  using I = Pack<int_of<S>, W>;
  if constexpr (W == 2) {
    const Pack<S, 2> a = __builtin_shuffle(r[0], r[1], I{0, 2}), b = __builtin_shuffle(r[0], r[1], I{1, 3});
    r[0] = a, r[1] = b;
  } else {
    static_assert(W == 4);
    const Pack<S, 4> t0 = __builtin_shuffle(r[0], r[1], I{0, 4, 2, 6});
    const Pack<S, 4> t1 = __builtin_shuffle(r[0], r[1], I{1, 5, 3, 7});
    const Pack<S, 4> t2 = __builtin_shuffle(r[2], r[3], I{0, 4, 2, 6});
    const Pack<S, 4> t3 = __builtin_shuffle(r[2], r[3], I{1, 5, 3, 7});
    r[0] = __builtin_shuffle(t0, t2, I{0, 1, 4, 5});
    r[1] = __builtin_shuffle(t1, t3, I{0, 1, 4, 5});
    r[2] = __builtin_shuffle(t0, t2, I{2, 3, 6, 7});
    r[3] = __builtin_shuffle(t1, t3, I{2, 3, 6, 7});
  }
}

}  // namespace vornix::vx
