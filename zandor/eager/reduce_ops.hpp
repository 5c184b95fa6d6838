// The arithmetic of the axis reductions: one accumulator op per reduction,
// a template over the element type.  The walks, the order of additions,
// missing values and the vector paths belong to reduce_frame.hpp.
//
// An op's finish reads the fields of a state by name, so the op over a
// nullable type can finish the state that the op over its plain type
// accumulated from converted cells (see reduce_as).
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstring>
#include <cstdint>
#include <limits>
#include <type_traits>

#include "reduce_frame.hpp"

namespace vornix::reduce {

inline constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Element-width accumulator of a sum: the float itself, or the unsigned
// integer of the element's width (wrapping addition, no UB).
template <class V_, bool Float = std::is_floating_point_v<V_>>
struct sum_acc_of {
  using type = V_;
};
template <class V_>
struct sum_acc_of<V_, false> {
  using type = std::make_unsigned_t<V_>;
};
template <class T>
using sum_acc_t = typename sum_acc_of<V<T>>::type;

// Wide accumulator of a mean or a centring sum: integers cannot overflow it
// for any lane that fits in memory.
template <class V_>
struct wide_acc_of {
  using type = V_;
};
template <> struct wide_acc_of<int32_t> { using type = int64_t; };
template <> struct wide_acc_of<int64_t> { using type = __int128; };
template <> struct wide_acc_of<uint64_t> { using type = unsigned __int128; };
template <class T>
using wide_acc_t = typename wide_acc_of<V<T>>::type;

// A wide sum as the nearest double.  A 128-bit integer's conversion is a
// call of the runtime library, several times the cost of a 64-bit one; the
// sums of most lanes fit in 64 bits, where both round alike.
template <class A>
[[gnu::always_inline]] inline double as_double(A s) {
  if constexpr (std::is_same_v<A, __int128>) {
    const int64_t low = static_cast<int64_t>(s);
    if (low == s) return static_cast<double>(low);
  } else if constexpr (std::is_same_v<A, unsigned __int128>) {
    const uint64_t low = static_cast<uint64_t>(s);
    if (low == s) return static_cast<double>(low);
  }
  return static_cast<double>(s);
}

// The neutral term for an element left out of a sum: -0.0 leaves every
// float sum unchanged (+0.0 would turn a -0.0 sum positive).
template <class A>
inline constexpr A zero_term() {
  if constexpr (std::is_floating_point_v<A>)
    return A(-0.0);
  else
    return A(0);
}

// The value type whose kernels fold the cells of T for the reductions in
// the element's own arithmetic (sums, products, extremes): nullable floats
// are read as plain floats, None as NaN.
template <class T>
using own_read_t = std::conditional_t<is_opt_v<T> && std::is_floating_point_v<V<T>>, V<T>, T>;

// NaN / None: the result of a lane without a valid value.
template <class T>
inline T nan_or_none() {
  if constexpr (is_opt_v<T>)
    return std::nullopt;
  else
    return std::numeric_limits<T>::quiet_NaN();
}

// ---------------------------------------------------------------- sum and mean

// Sums the valid values in A and counts them; Finish::make(sum, count) is the result.
template <class T, class A, class Finish>
struct SumCountOp {
  using Out = decltype(Finish::make(A{}, uint64_t{}));
  // packs where the accumulator has the element's width: floats, and
  // integers wrapping in their unsigned type, slot by slot as one by one
  static constexpr bool simd = sizeof(A) == sizeof(V<T>);
  static constexpr bool int_simd = simd;
  static constexpr bool order_free = !std::is_floating_point_v<A>;  // integer sums are exact
  // (a plain integer sum adds a pack a step: see kFarBytes)
  static constexpr bool cheap_step = simd && order_free && !Finish::reads_count;

  // The count only where the finish reads it: counting every cell of a plain
  // integer lane doubled the steps of its sum (F64 sums keep it for the mean).
  static constexpr bool counted = Finish::reads_count;
  template <int W, bool Counted_ = counted>
  struct StateOf {
    Pack<A, W> s;
    Count<V<T>, W> n;
    auto fields() { return std::tie(s, n); }
  };
  template <int W>
  struct StateOf<W, false> {
    Pack<A, W> s;
    auto fields() { return std::tie(s); }
  };
  template <int W>
  using State = StateOf<W>;
  constexpr State<1> seed() const {
    State<1> st{};
    st.s = A(0);
    return st;
  }
  template <int W>
  [[gnu::always_inline]] void add(State<W>& st, Pack<V<T>, W> v, Mask<V<T>, W> ok) const {
    st.s += vx::select(ok, vx::convert<A, W>(v), vx::splat<A, W>(zero_term<A>()));
    if constexpr (counted) vx::count_if(st.n, ok);
  }
  // (slot by slot, so the row walk merges four lanes' partials at once)
  template <int W>
  [[gnu::always_inline]] void merge(State<W>& a, const State<W>& b) const {
    a.s += b.s;
    if constexpr (counted) a.n += b.n;
  }
  // The seed adds 0 and +0.0: a float sum that starts at +0.0 never reaches
  // -0.0 (the only value +0.0 would change), and NaN and the infinities keep
  // their bits.
  static constexpr bool seed_merges_as_identity = true;

  // Plain I32 sums wrap in any order, so a block is summed by the quick pass
  // of the extremes (eight packs in flight, loads from a cache line), which
  // settles it: 1e7 in 0.9-0.95 of the time.  (64-bit sums, in AVX-512's
  // eights or AVX2's fours, were no faster than the full walk, some runs
  // slower.)
  static constexpr bool quick_pass =
      simd && !std::is_floating_point_v<A> && !is_opt_v<T> && !counted && sizeof(V<T>) == 4;
  static constexpr V<T> quick_seed = 0;
  template <class P>
  [[gnu::always_inline]] static P quick(P x, P r) {
    if constexpr (vx::is_vec_v<P>) {
      using U = std::make_unsigned_t<std::remove_cvref_t<decltype(x[0])>>;
      typedef U UP __attribute__((vector_size(sizeof(P))));
      return reinterpret_cast<P>(reinterpret_cast<UP>(x) + reinterpret_cast<UP>(r));
    } else {
      using U = std::make_unsigned_t<P>;
      return static_cast<P>(static_cast<U>(static_cast<U>(x) + static_cast<U>(r)));
    }
  }
  bool quick_settles(State<1>& st, V<T> m) const requires(quick_pass) {
    st.s += static_cast<A>(m);
    return true;
  }

  Out finish(const auto& st) const {
    if constexpr (counted)
      return Finish::make(st.s, st.n);
    else
      return Finish::make(st.s, 0);
  }
};

// Sum in the element's own type: wrapping for integers, missing (NaN / None)
// for a lane without a valid value; empty plain-integer lanes sum to 0.
template <class T>
struct SumFinish {
  static constexpr bool reads_count = is_nullable_v<T>;
  static T make(sum_acc_t<T> s, uint64_t n) {
    if constexpr (!is_nullable_v<T>) {
      (void)n;
      return static_cast<T>(s);
    } else {
      if (n == 0) return nan_or_none<T>();
      return T(static_cast<V<T>>(s));
    }
  }
};
template <class T>
using SumOp = SumCountOp<T, sum_acc_t<T>, SumFinish<T>>;

// Mean of the valid values.  Integer sums are formed wide, so they cannot
// wrap; float sums keep the element's width (F32 in single precision).
template <class T>
struct MeanFinish {
  static constexpr bool reads_count = true;
  static double make(wide_acc_t<T> s, uint64_t n) {
    if (n == 0) return kNaN;
    return as_double(s) / static_cast<double>(n);
  }
};

// The exact sum of plain 64-bit or 32-bit integers (k bits) and their count,
// in packs of k-bit slots, at four or five instructions a pack (the high and
// low halves summed apart took seven; 32-bit values widened to 64-bit slots
// took twice the registers, which spilled).  y = x + B (B = 2^(k-1) for
// signed cells, 0 for Usize) lies in [0, 2^k): a slot keeps the sum of x
// modulo 2^k and the sum h of y >> k/2.  Over n values the sum V of y lies in
// [h * 2^(k/2), (h + n) * 2^(k/2)) and is congruent to that of x plus n * B
// modulo 2^k, which tells it exactly while n <= 2^(k/2) (a block is 8192
// values).  A merge adds the exact sums and keeps h of the total, wide, so no
// number of merges loses it; the sum of the values is V - n * B.
template <class T>
struct SplitSumOp {
  using H = V<T>;
  using U = std::make_unsigned_t<H>;
  using Wide = unsigned __int128;
  using Out = double;
  static_assert((sizeof(H) == 8 || sizeof(H) == 4) && std::is_integral_v<H> && !is_opt_v<T>);
  static_assert(kBlock <= (size_t(1) << (4 * sizeof(H))));
  static constexpr bool simd = true;
  static constexpr bool int_simd = true;
  static constexpr bool order_free = true;
  static constexpr int kHalf = 4 * sizeof(H);
  static constexpr U kBias = std::is_signed_v<H> ? U(1) << (8 * sizeof(H) - 1) : 0;

  template <int W>
  struct State {
    Pack<U, W> s;
    std::conditional_t<W == 1, Wide, Pack<U, W>> h;
    Count<H, W> n;
    auto fields() { return std::tie(s, h, n); }
  };
  constexpr State<1> seed() const { return {0, 0, 0}; }
  template <int W>
  [[gnu::always_inline]] void add(State<W>& st, Pack<H, W> v, Mask<H, W> ok) const {
    Pack<U, W> x = vx::convert<U, W>(v);
    vx::keep_in_register(x);
    st.s += x;
    st.h += (x ^ kBias) >> kHalf;
    vx::count_if(st.n, ok);  // every plain cell is a value
  }
  // The sum of y.
  static Wide biased_sum(const State<1>& st) {
    const U low = static_cast<U>(st.s + static_cast<U>(st.n) * kBias - static_cast<U>(st.h << kHalf));
    return (st.h << kHalf) + low;
  }
  void merge(State<1>& a, const State<1>& b) const {
    a.h = (biased_sum(a) + biased_sum(b)) >> kHalf;
    a.s += b.s;
    a.n += b.n;
  }
  // The sum of the values: modulo 2^128, then as the signed sum it is.
  static wide_acc_t<T> value_sum(const State<1>& st) {
    return static_cast<wide_acc_t<T>>(biased_sum(st) - static_cast<Wide>(st.n) * kBias);
  }
  Out finish(const State<1>& st) const { return MeanFinish<T>::make(value_sum(st), st.n); }
  // The means of W lanes of one block each (short lanes), the sum's high
  // part in a slot: the sum of the values is (h - n B / 2^(k/2)) 2^(k/2) +
  // low, two exact doubles whose one addition rounds it as as_double does.
  // (A lane at a time, the 128-bit sum and its conversion were most of a
  // short lane's time.)
  static constexpr bool finishes_lanes = true;
  template <int W>
    requires(W > 1)
  [[gnu::always_inline]] Pack<double, W> finish(const State<W>& st) const {
    using I = Pack<vx::int_of<H>, W>;
    using P = Pack<double, W>;
    const Pack<U, W> n = reinterpret_cast<Pack<U, W>>(st.n);
    Pack<U, W> low = st.s - (st.h << kHalf), high = st.h;
    if constexpr (kBias != 0) {
      low += n << (8 * sizeof(H) - 1);
      high -= n << (kHalf - 1);
    }
    const P sum = vx::to_f64<W>(reinterpret_cast<I>(high)) * static_cast<double>(U(1) << kHalf) +
                  vx::to_f64<W>(reinterpret_cast<I>(low));
    const P N = vx::to_f64<W>(st.n);
    return vx::select(N == 0.0, vx::splat<double, W>(kNaN), sum / N);
  }
};

template <class T>
using MeanOp = std::conditional_t<!is_opt_v<T> && is_int_v<T> && (sizeof(V<T>) == 8 || sizeof(V<T>) == 4),
                                  SplitSumOp<T>,
                                  SumCountOp<T, wide_acc_t<T>, MeanFinish<T>>>;

// Compensated (Neumaier) sum of a float lane.  Infinities are counted, not
// added: they would turn the compensation into inf - inf.
template <class T, bool Mean>
struct StableSumOp {
  using F = V<T>;
  using Out = std::conditional_t<Mean, double, T>;
  static constexpr bool simd = true;

  template <int W>
  struct State {
    Pack<F, W> s, c;
    Count<F, W> n, pinf, ninf;
    auto fields() { return std::tie(s, c, n, pinf, ninf); }
  };
  constexpr State<1> seed() const { return {F(0), F(0), 0, 0, 0}; }
  template <int W>
  [[gnu::always_inline]] void add(State<W>& st, Pack<F, W> v, Mask<F, W> ok) const {
    const auto fin = vx::both(vx::finite(v), ok);
    vx::neumaier_add(st.s, st.c, vx::select(fin, v, vx::splat<F, W>(F(0))), fin);
    vx::count_if(st.n, ok);
    const Pack<F, W> inf = vx::splat<F, W>(std::numeric_limits<F>::infinity());
    vx::count_if(st.pinf, v == inf);
    vx::count_if(st.ninf, v == -inf);
  }
  // (slot by slot: short lanes and the row walk merge several lanes' partials at once)
  template <int W>
  [[gnu::always_inline]] void merge(State<W>& a, const State<W>& b) const {
    vx::neumaier_add(a.s, a.c, b.s, true);
    a.c += b.c;
    a.n += b.n;
    a.pinf += b.pinf;
    a.ninf += b.ninf;
  }
  Out finish(const auto& st) const {
    if (st.n == 0) return Mean ? Out(kNaN) : nan_or_none<Out>();
    F r = st.s + st.c;
    if (st.pinf && st.ninf)
      r = std::numeric_limits<F>::quiet_NaN();
    else if (st.pinf)
      r = std::numeric_limits<F>::infinity();
    else if (st.ninf)
      r = -std::numeric_limits<F>::infinity();
    if constexpr (Mean)
      return static_cast<double>(r) / static_cast<double>(st.n);
    else
      return Out(r);
  }
};

// ---------------------------------------------------------------- moments

enum class Moment { Var, Std, Skew, Kurt };

// Sums of the deviations d = x - c and their powers over n values; `mag` is
// |c| in the units of the sums (the sums may be of scaled deviations).
struct PowerSums {
  double n = 0, s1 = 0, s2 = 0, s3 = 0, s4 = 0, mag = 0;
};

// The floor of no_spread, for whole lanes and rolling windows alike: their
// sums are of deviations from a value of the lane or window, which keep
// their digits, so only a spread within one unit of rounding of the mean is
// taken for none, scipy's floor (the machine epsilon times the mean); a wider
// one zeroed real data, such as integers near 1e15 a unit or two apart.
inline constexpr double kSpreadFloor = std::numeric_limits<double>::epsilon();

// No spread for skewness and kurtosis: a population variance within rounding
// of the values' magnitude (the centre's plus the mean deviation's), that is
// a standard deviation of at most kSpreadFloor times the magnitude.  The floor is
// relative, so scaling the data never changes the verdict; a lane of equal
// values has no spread whatever its scale.  (Slot by slot for packs.)
template <class P>
[[gnu::always_inline]] inline auto no_spread(P var, P magnitude) {
  const P r = magnitude * kSpreadFloor;
  return var <= r * r;
}

// sqrt slot by slot (the scalar's own for W = 1).
template <class P>
[[gnu::always_inline]] inline P sqrt_of(P v) {
  if constexpr (vx::is_vec_v<P>) {
    P r;
    for (size_t k = 0; k < sizeof(P) / sizeof(double); ++k) r[k] = std::sqrt(v[k]);
    return r;
  } else {
    return std::sqrt(v);
  }
}

// The power of two that brings |c| to [1, 2) (1 for zero and non-finite c):
// deviations times it keep their digits, so power sums of data on any scale
// stay inside the range of a double while the moments keep every bit.
inline double unit_scale(double c) {
  if (!(std::abs(c) > 0.0) || !std::isfinite(c)) return 1.0;
  return std::ldexp(1.0, std::clamp(-std::ilogb(c), -1000, 1000));
}

// The sample variance.  Deviations are taken from a lane value, so a constant
// lane gives exactly 0 and no floor is needed: a small but real spread (data
// on a 1e-7 scale) keeps its variance, as numpy and pandas give it.  Fewer
// than two values have no sample variance.
// (var_of: n >= 2, slot by slot)
template <class P>
[[gnu::always_inline]] inline P var_of(P N, P s1, P s2) {
  const P p = s2 / N - (s1 / N) * (s1 / N);
  return vx::select(p <= 0.0, P{}, (p * N) / (N - 1.0));  // (rounding below zero: 0)
}
inline double finish_var(const PowerSums& ps) {
  if (ps.n < 2) return kNaN;
  return var_of(ps.n, ps.s1, ps.s2);
}

// The sample skewness and excess kurtosis of n values (N: n as a double,
// at least 3 and 4) from the power sums of their deviations, slot by slot,
// so a pack of rolling windows takes them at one instruction a pack (every
// slot doing the scalar's operations).  The factors of n are products of
// two exact doubles (n - 1, n + 1, ...): one rounding, as their integers
// converted would give.  No spread gives 0; a moment of 0 or NaN is
// returned as it is.
template <class P>
[[gnu::always_inline]] inline P skew_of(P N, P s1, P s2, P s3, P mag) {
  const P a = s2 / N, b = s1 / N;
  const P var = a - b * b;
  const auto none = no_spread(var, mag + vx::abs(b));
  const P sd = sqrt_of(var);
  const P sd3 = sd * (sd * sd);
  const P t = s3 / N;
  const P m = b / sd;
  const P g1 = ((t / sd3) + m * (-3.0)) - m * (m * m);
  const P g = (sqrt_of(N * (N - 1.0)) / (N - 2.0)) * g1;
  return vx::select(none, P{}, vx::select(vx::either(g1 == 0.0, g1 != g1), g1, g));
}

template <class P>
[[gnu::always_inline]] inline P kurt_of(P N, P s1, P s2, P s3, P s4, P mag) {
  const P m1 = s1 / N, m2 = s2 / N;
  const P z = m1 * m1;
  const P var = m2 - z;
  const auto none = no_spread(var, mag + vx::abs(m1));
  const P p = var * var;
  const P r = z / var;
  const P u = (s3 / N) * (m1 * (-4.0));
  P beta = (s4 / N + u) / p;
  beta = beta + r * 6.0;
  beta = beta + (r * r) * 3.0;
  const P k3 = (N - 2.0) * (N - 3.0);
  const P k4 = (N - 1.0) * (N + 1.0);
  const P k5 = (3.0 * (N - 1.0)) * (N - 1.0);
  const P g = (1.0 / k3) * (beta * k4 - k5);
  return vx::select(none, P{}, vx::select(vx::either(beta == 0.0, beta != beta), beta, g));
}

// Whether the power sums of a skewness or kurtosis lost the range: sums that
// are not finite (an infinity in the lane, or deviations scaled by the
// centre's power of two that overflowed: a tiny first value before ordinary
// ones), or deviations so small for that scale that their cubes and fourth
// powers underflow, or whose squares do (values near 1e-150 centred on 0).
// Sums of 0 from a centre other than 0 are deviations that are all 0: no
// spread.  From a centre of 0 (unscaled) they may be subnormal deviations
// whose squares underflowed and whose sum cancelled, [0, 1e-321, -1e-321,
// 3e-321, -3e-321], so the values decide.  Such a lane is NaN here and is
// left to its values (settle_rescaled).
// (Slot by slot for packs.)
template <class P>
[[gnu::always_inline]] inline auto lost_range(P N, P s1, P s2, P s3, P s4, P mag) {
  using vx::both, vx::either, vx::finite;
  const auto fin = both(both(finite(s1), finite(s2)), both(finite(s3), finite(s4)));
  return either(vx::negate(fin), both(s2 / N < 0x1p-500, either(either(s1 != 0.0, s2 != 0.0), mag == 0.0)));
}
inline bool range_lost(const PowerSums& ps) { return lost_range(ps.n, ps.s1, ps.s2, ps.s3, ps.s4, ps.mag); }

inline double finish_skew(const PowerSums& ps, uint64_t n) {
  if (n < 3 || range_lost(ps)) return kNaN;
  return skew_of(static_cast<double>(n), ps.s1, ps.s2, ps.s3, ps.mag);
}

inline double finish_kurt(const PowerSums& ps, uint64_t n) {
  if (n < 4 || range_lost(ps)) return kNaN;
  return kurt_of(static_cast<double>(n), ps.s1, ps.s2, ps.s3, ps.s4, ps.mag);
}

// The sample variance of a lane.  Finite values whose squared deviations
// overflow leave inf - inf in finish_var: their variance lies beyond the
// range, +inf, as numpy gives it.  A lane holding an infinity has a sum of
// deviations that is not finite, and keeps its NaN.  (Decided here, once a
// lane, so the folds do not move.)
inline double lane_var(const PowerSums& ps) {
  const double v = finish_var(ps);
  return v != v && ps.n >= 2 && std::isfinite(ps.s1) ? std::numeric_limits<double>::infinity() : v;
}

// Whether a variance's NaN is left to the lane's values: a sum of
// deviations that is not finite comes from an infinity in the lane, or from
// a deviation of finite values beyond the range (values near the largest
// double of both signs), whose variance lies beyond it too.  The sums cannot
// tell the two apart; the values can (settle_beyond_range).  So can they
// an infinite variance: squares of deviations from a far first value may
// leave the range while those from the mean do not.
inline bool var_undecided(const PowerSums& ps, double v) {
  return ps.n >= 2 && ((v != v && !std::isfinite(ps.s1)) || v == std::numeric_limits<double>::infinity());
}

inline double finish_moment(Moment m, const PowerSums& ps, uint64_t n) {
  switch (m) {
    case Moment::Var: return n == 0 ? kNaN : lane_var(ps);
    case Moment::Std: return n == 0 ? kNaN : std::sqrt(lane_var(ps));
    case Moment::Skew: return finish_skew(ps, n);
    default: return finish_kurt(ps, n);
  }
}

// The first valid value of a lane in lane order (0 when there is none).
template <class T>
double first_valid(Lane<const T> l) {
  for (size_t i = 0; i < l.len; ++i)
    if (cell_ok(l[i])) return static_cast<double>(cell_value(l[i]));
  return 0.0;
}

// Power sums of the deviations from a centre c: the lane's first valid value
// (one pass, free of the cancellation of raw sums on data far from zero),
// or, in the stable form, the lane's mean (a first pass: exact wide sums for
// integers, double sums for floats) with compensated sums.  Every cell is
// read as a double, so one instantiation serves every element type; a lane
// starts from centre(c).  (var and std share one instantiation: they differ
// only in `m`, read by finish.)  Skewness and kurtosis scale the deviations
// by unit_scale(c): their cubes and fourth powers stay in range on data
// near 1e-100 or 1e100, and, the moments being ratios, nothing else changes.
template <int Pow, bool Compensated>
struct PowerSumsOp {
  using Out = double;
  static constexpr int kPow = Pow;
  static constexpr bool kScaled = Pow >= 3;
  Moment m = Moment::Var;
  // set where a result is left to the lane's values (var_undecided,
  // range_lost)
  std::atomic<bool>* undecided = nullptr;
  // v[0] the centre, v[1 .. kPow] the sums of d^1 .. d^kPow, then their
  // compensations, then (scaled) the scale of the deviations
  static constexpr size_t kScale = 1 + kPow + (Compensated ? kPow : 0);
  static constexpr size_t kFields = kScale + (kScaled ? 1 : 0);
  static constexpr bool simd = true;

  template <int W>
  struct State {
    std::array<Pack<double, W>, kFields> v;
    Count<double, W> n;
    auto fields() { return std::tie(v, n); }
  };
  // (in place, field by field: a state built apart and copied in was read
  // back whole just after the centre's own store, which stalled each lane)
  template <int W>
  [[gnu::always_inline]] static void centre(State<W>& st, Pack<double, W> c) {
    st.v[0] = c;
    for (size_t j = 1; j < kFields; ++j) st.v[j] = vx::splat<double, W>(0.0);
    if constexpr (kScaled)
      for (int k = 0; k < W; ++k) vx::set(st.v[kScale], k, unit_scale(vx::get(c, k)));
    st.n = Count<double, W>{};
  }
  // (the short-lane kernels centre the lanes themselves, see
  // Ends::first_valid_seeds)
  static constexpr bool centres_on_first_valid = true;

  template <int W>
  [[gnu::always_inline]] static void plus(State<W>& st, int j, Pack<double, W> x) {
    if constexpr (Compensated)
      vx::neumaier_add(st.v[j], st.v[kPow + j], x, true);
    else
      st.v[j] += x;
  }
  template <int W>
  [[gnu::always_inline]] void add(State<W>& st, Pack<double, W> v, Mask<double, W> ok) const {
    using P = Pack<double, W>;
    P d = vx::select(ok, v - st.v[0], vx::splat<double, W>(0.0));
    if constexpr (kScaled) d = d * st.v[kScale];
    const P q = d * d;
    plus(st, 1, d);
    plus(st, 2, q);
    if constexpr (kPow >= 3) plus(st, 3, d * q);
    if constexpr (kPow >= 4) plus(st, 4, q * q);
    vx::count_if(st.n, ok);
  }
  // Plain sums start at +0.0 (see SumCountOp); a compensated merge of the
  // seed into an infinite sum would turn its compensation NaN.
  static constexpr bool seed_merges_as_identity = !Compensated;
  template <int W>
  [[gnu::always_inline]] void merge(State<W>& a, const State<W>& b) const {
    for (int j = 1; j <= kPow; ++j) {
      if constexpr (Compensated) {
        vx::neumaier_add(a.v[j], a.v[kPow + j], b.v[j], true);
        a.v[kPow + j] += b.v[kPow + j];
      } else {
        a.v[j] += b.v[j];
      }
    }
    a.n += b.n;
  }
  // The results of W lanes at once, each slot as finish below gives its
  // lane (short lanes spent most of their time in its divisions and roots,
  // one lane at a time).
  static constexpr bool finishes_packs = true;
  static constexpr bool finishes_lanes = true;
  template <int W>
    requires(W > 1)
  [[gnu::always_inline]] Pack<double, W> finish(const State<W>& st) const {
    using P = Pack<double, W>;
    using vx::both, vx::either, vx::negate;
    P sum[5] = {};
    for (int j = 1; j <= kPow; ++j) sum[j] = Compensated ? st.v[j] + st.v[kPow + j] : st.v[j];
    P mag = vx::abs(st.v[0]);
    if constexpr (kScaled) mag = mag * st.v[kScale];
    const P N = vx::count_to_f64<W>(st.n);
    const P nan = vx::splat<double, W>(kNaN), inf = vx::splat<double, W>(std::numeric_limits<double>::infinity());
    P r;
    Mask<double, W> open;  // left to the lane's values
    if (m == Moment::Var || m == Moment::Std) {
      // lane_var, var_undecided
      const auto two = N >= 2.0;
      const auto s1_finite = vx::finite(sum[1]);
      P v = vx::select(two, var_of(N, sum[1], sum[2]), nan);
      v = vx::select(both(two, both(v != v, s1_finite)), inf, v);
      r = m == Moment::Std ? sqrt_of(v) : v;
      open = both(two, either(both(r != r, negate(s1_finite)), r == inf));
    } else {
      open = lost_range(N, sum[1], sum[2], sum[3], sum[4], mag);
      const bool skew = m == Moment::Skew;
      r = skew ? skew_of(N, sum[1], sum[2], sum[3], mag) : kurt_of(N, sum[1], sum[2], sum[3], sum[4], mag);
      r = vx::select(either(N < (skew ? 3.0 : 4.0), open), nan, r);
    }
    const auto centred = st.v[0] == st.v[0];  // else the first pass found no mean
    if (undecided && vx::any(both(open, centred))) undecided->store(true, std::memory_order_relaxed);
    return vx::select(centred, r, nan);
  }
  Out finish(const State<1>& st) const {
    if (std::isnan(st.v[0])) return kNaN;  // the first pass found no mean
    double sum[5] = {0, 0, 0, 0, 0};
    for (int j = 1; j <= kPow; ++j) sum[j] = Compensated ? st.v[j] + st.v[kPow + j] : st.v[j];
    double mag = std::abs(st.v[0]);
    if constexpr (kScaled) mag *= st.v[kScale];
    const PowerSums ps{static_cast<double>(st.n), sum[1], sum[2], sum[3], sum[4], mag};
    const double r = finish_moment(m, ps, st.n);
    if (undecided && ((m == Moment::Var || m == Moment::Std) ? var_undecided(ps, r) : range_lost(ps)))
      undecided->store(true, std::memory_order_relaxed);
    return r;
  }
};

// ---------------------------------------------------------------- extremes

// Largest (IsMax) or smallest valid value; a lane without a valid value
// gives NaN / None, and plain integer types, which have no missing value,
// stop.  The result does not depend on the order of the values: equal
// values are identical but for the sign of zero, and max prefers +0 to -0
// (min the reverse), as IEEE's maximum and minimum do.
//
// Floats (nullable ones too) keep NaN as the "nothing yet" state (NaN never
// wins against a value), so they need no count; nullable integers keep a
// found count, which tells a lane without a value from one whose extreme is
// the type's limit (an INT_MIN lane has a maximum).  Plain integer lanes are
// empty only when the axis is, which the caller refuses before the walk
// (reduce_counts.cpp), so they need no count either.
template <class T, bool IsMax>
struct ExtremeOp {
  using Out = T;
  using Vt = V<T>;
  static constexpr bool simd = true;
  static constexpr bool int_simd = true;  // a compare and a blend a pack
  static constexpr bool order_free = true;
  static constexpr bool float_valued = std::is_floating_point_v<Vt>;

  template <class P>
  [[gnu::always_inline]] static auto beats(P x, P r) {
    if constexpr (IsMax)
      return x > r;
    else
      return x < r;
  }
  // The winner of two values, NaN standing for none.
  template <class P>
  [[gnu::always_inline]] static P pick(P x, P r) {
    P w = vx::select(beats(x, r), x, r);
    if constexpr (std::is_floating_point_v<Vt>) {
      // ties: +0 beats -0 for max (the bits ANDed), -0 beats +0 for min (ORed)
      using I = std::conditional_t<sizeof(Vt) == 8, int64_t, int32_t>;
      if constexpr (vx::is_vec_v<P>) {
        using PI = decltype(x == r);
        const PI xi = reinterpret_cast<PI>(x), ri = reinterpret_cast<PI>(r);
        const P tie = reinterpret_cast<P>(IsMax ? (xi & ri) : (xi | ri));
        w = vx::select(x == r, tie, w);
      } else {
        I xi, ri;
        std::memcpy(&xi, &x, sizeof xi);
        std::memcpy(&ri, &r, sizeof ri);
        const I ti = IsMax ? (xi & ri) : (xi | ri);
        P tie;
        std::memcpy(&tie, &ti, sizeof tie);
        w = x == r ? tie : w;
      }
      w = vx::select(r != r, x, w);  // nothing yet: take x (NaN stays NaN)
    }
    return w;
  }

  // Plain floats and integers get a first pass over each contiguous block:
  // the extreme with NaN skipped, one compare and blend a pack, ties taken as
  // they come.  Its result is the block's extreme, and so gives the state the
  // full walk would give, unless, for floats, it is a zero (the tie rule picks
  // the sign) or the pass's seed (no value, or only infinities of the losing
  // sign): those blocks take the full walk.  Integers have neither, so their
  // pass settles every block.
  static constexpr bool quick_pass = !is_opt_v<T>;
  static constexpr bool quick_compares = true;
  static constexpr bool cheap_step = quick_pass;  // (see kFarBytes)
  static constexpr Vt quick_seed = !float_valued ? (IsMax ? std::numeric_limits<Vt>::lowest() : std::numeric_limits<Vt>::max())
                                   : IsMax       ? -std::numeric_limits<Vt>::infinity()
                                                 : std::numeric_limits<Vt>::infinity();
  template <class P>
  [[gnu::always_inline]] static P quick(P x, P r) {
    return vx::select(beats(x, r), x, r);
  }
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
  // I32 packs of the AVX2 walk: the processor's max or min, one instruction
  // a pack (the compiler makes the form above a compare, a blend and a
  // second load; AVX2 has no such instruction for 64-bit slots).  The
  // builtins themselves: immintrin.h cost this unit a second to compile.
  [[gnu::target("avx2")]] static Pack<int32_t, 8> quick(Pack<int32_t, 8> x, Pack<int32_t, 8> r)
    requires std::is_same_v<Vt, int32_t>
  {
    return IsMax ? __builtin_ia32_pmaxsd256(x, r) : __builtin_ia32_pminsd256(x, r);
  }
#endif

  // floats and plain integers need no count
  template <int W, bool Count_ = !float_valued && is_opt_v<T>>
  struct StateOf {
    Pack<Vt, W> r;
    Count<Vt, W> found;
    auto fields() { return std::tie(r, found); }
  };
  template <int W>
  struct StateOf<W, false> {
    Pack<Vt, W> r;
    auto fields() { return std::tie(r); }
  };
  template <int W>
  using State = StateOf<W>;
  bool quick_settles(State<1>& st, Vt m) const requires(quick_pass) {
    if constexpr (float_valued)
      if (m == 0 || m == quick_seed) return false;
    st.r = pick(m, st.r);
    return true;
  }
  constexpr State<1> seed() const {
    State<1> st{};
    if constexpr (float_valued)
      st.r = std::numeric_limits<Vt>::quiet_NaN();
    else
      st.r = IsMax ? std::numeric_limits<Vt>::lowest() : std::numeric_limits<Vt>::max();
    return st;
  }
  template <int W>
  [[gnu::always_inline]] void add(State<W>& st, Pack<Vt, W> v, Mask<Vt, W> ok) const {
    if constexpr (float_valued && !is_opt_v<T>) {
      (void)ok;  // NaN never wins and marks "nothing yet"
      st.r = pick(v, st.r);
    } else if constexpr (float_valued) {
      if (ok) st.r = pick(v, st.r);  // a missing cell reads as 0
    } else if constexpr (is_opt_v<T>) {
      // nullable integer cells (one by one): a missing cell reads as 0 and must not count
      if (ok) st.r = pick(v, st.r);
      vx::count_if(st.found, ok);
    } else {
      (void)ok;  // plain integers, also in packs: every cell is a value
      st.r = quick(v, st.r);  // = pick; I32 packs take the processor's max / min
    }
  }
  void merge(State<1>& a, const State<1>& b) const {
    if constexpr (float_valued) {
      if (!std::isnan(b.r)) a.r = pick(b.r, a.r);
    } else if constexpr (!is_opt_v<T>) {
      a.r = pick(b.r, a.r);  // the seed is the limit that never wins
    } else {
      if (b.found) a.r = a.found ? pick(b.r, a.r) : b.r;
      a.found += b.found;
    }
  }
  Out finish(const auto& st) const {
    if constexpr (float_valued) {
      if (std::isnan(st.r)) return missing_v<T>();
    } else if constexpr (is_nullable_v<T>) {
      if (!st.found) return missing_v<T>();
    }
    return T(st.r);
  }
};

// ---------------------------------------------------------------- product

// Product of the valid values in the element's type (integers wrap); a lane
// without a valid value gives NaN / None, an empty plain-integer lane 1.
//
// A float product is held as p * 2^e: the partials multiply values that lie
// apart in the lane, so a plain running product would overflow or underflow
// where the lane's product does not (1e-200, 1e200, 1e-200, 1e200 gave
// 0 * inf = NaN).  While the product stays within [kLo, kHi] the step is
// the plain multiplication; otherwise the exponents of p and the factor move
// into e.  Scaling by powers of two is exact, so a product that never
// leaves the range has the plain product's bits.
template <class A>
struct ScaledProduct {
  // A product within [kLo, kHi] is a normal value: no step reached it
  // through an overflow or an underflow.
  static constexpr A kHi = std::is_same_v<A, float> ? A(0x1p60f) : A(0x1p500);
  static constexpr A kLo = A(1) / kHi;

  // p * 2^e times x: the plain product where it stays within the bounds.
  static void step(A& p, double& e, A x) {
    const A q = p * x;
    if (std::fabs(q) >= kLo && std::fabs(q) <= kHi)
      p = q;
    else
      mul(p, e, x);
  }

  // p * 2^e times x, exactly rescaled; zeros, infinities and NaN are
  // multiplied as they are (their product stays what IEEE gives).
  static void mul(A& p, double& e, A x) {
    if (p == A(0) || !std::isfinite(p) || x == A(0) || !std::isfinite(x)) {
      p = p * x;
      return;
    }
    int ep = 0, ex = 0, er = 0;
    const A mp = std::frexp(p, &ep);
    const A mx = std::frexp(x, &ex);
    p = std::frexp(mp * mx, &er);
    e += static_cast<double>(ep) + static_cast<double>(ex) + static_cast<double>(er);
  }
  static A value(A p, double e) {
    if (e == 0.0 || p == A(0) || !std::isfinite(p)) return p;
    const double c = std::clamp(e, -1e5, 1e5);  // far past the range either way
    return std::ldexp(p, static_cast<int>(c));
  }
};

template <class T>
struct ProdOp {
  using Out = T;
  using A = sum_acc_t<T>;
  static constexpr bool simd = true;
  static constexpr bool is_float = std::is_floating_point_v<A>;
  static constexpr bool order_free = !is_float;  // wrapping products are exact
  using S = ScaledProduct<std::conditional_t<is_float, A, double>>;

  template <int W>
  struct State {
    Pack<A, W> p;
    Pack<double, W> e;  // the power of two of a float product (0 for integers)
    Count<V<T>, W> n;
    auto fields() { return std::tie(p, e, n); }
  };
  constexpr State<1> seed() const { return {A(1), 0.0, 0}; }
  template <int W>
  [[gnu::always_inline]] void add(State<W>& st, Pack<V<T>, W> v, Mask<V<T>, W> ok) const {
    const Pack<A, W> x = vx::select(ok, vx::convert<A, W>(v), vx::splat<A, W>(A(1)));
    if constexpr (is_float) {
      const Pack<A, W> q = st.p * x;
      const Pack<A, W> m = vx::abs(q);
      if (!vx::any(vx::negate(vx::both(m >= vx::splat<A, W>(S::kLo), m <= vx::splat<A, W>(S::kHi))))) [[likely]] {
        st.p = q;
      } else {
#pragma GCC unroll 16
        for (int k = 0; k < W; ++k) {
          A p = vx::get(st.p, k);
          double e = vx::get(st.e, k);
          S::step(p, e, vx::get(x, k));
          vx::set(st.p, k, p);
          vx::set(st.e, k, e);
        }
      }
    } else {
      st.p = static_cast<Pack<A, W>>(st.p * x);
    }
    vx::count_if(st.n, ok);
  }
  void merge(State<1>& a, const State<1>& b) const {
    if constexpr (is_float) {
      S::step(a.p, a.e, b.p);
      a.e += b.e;
    } else {
      a.p = static_cast<A>(a.p * b.p);
    }
    a.n += b.n;
  }
  Out finish(const auto& st) const {
    A p = st.p;
    if constexpr (is_float) p = S::value(p, st.e);
    if constexpr (!is_nullable_v<T>) {
      return static_cast<T>(p);
    } else {
      if (st.n == 0) return nan_or_none<T>();
      return T(static_cast<V<T>>(p));
    }
  }
};

// ---------------------------------------------------------------- counts

// Number of missing (Nan = true) or valid elements, as I32.
template <class T, bool Nan>
struct CountOp {
  using Out = int32_t;
  static constexpr bool simd = true;
  static constexpr bool order_free = true;

  template <int W>
  struct State {
    Count<V<T>, W> n;
    auto fields() { return std::tie(n); }
  };
  constexpr State<1> seed() const { return {0}; }
  template <int W>
  [[gnu::always_inline]] void add(State<W>& st, Pack<V<T>, W>, Mask<V<T>, W> ok) const {
    if constexpr (Nan)
      vx::count_if(st.n, vx::negate(ok));
    else
      vx::count_if(st.n, ok);
  }
  void merge(State<1>& a, const State<1>& b) const { a.n += b.n; }
  Out finish(const auto& st) const { return static_cast<int32_t>(static_cast<uint32_t>(st.n)); }
};

// ---------------------------------------------------------------- first / last valid

// The first (or last) valid element in lane order, stopping there.  A lane
// without one gives the type's missing value (NaN, None), as max and min do:
// a present 0 would pass for a value; plain integers (only empty lanes) give 0.
template <class T, bool First>
T valid_end(Lane<const T> l) {
  const size_t n = l.len;
  for (size_t k = 0; k < n; ++k) {
    const T& x = l[First ? k : n - 1 - k];
    if (cell_ok(x)) {
      if constexpr (is_opt_v<T>)
        return T(*x);
      else
        return x;
    }
  }
  if constexpr (is_nullable_v<T>)
    return missing_v<T>();
  else
    return T(0);
}

}  // namespace vornix::reduce
