/*
 * Folds a run of doubles or floats into a sum with a count, an extreme, power sums or a count,
 * skipping NaN. Each fold body is a template over a vector type: whole blocks go through vector
 * accumulators, the lanes are then reduced to scalars, and the leftover elements are handled one
 * by one. The public functions at the end choose on each call between an AVX2 wrapper with 32-byte
 * vectors and the 16-byte form of the same template. Validity is tested as x == x, so compiler
 * flags that assume NaN never occurs would break it.
 */
#include "simd_fold.hpp"

#include <cstring>
#include <type_traits>

// The vector helpers below are always inlined; no vector crosses a call.
#pragma GCC diagnostic ignored "-Wpsabi"

namespace vornix::simd {

namespace {

// Vector types of the GCC extension; W lanes per vector, K = 8 / W vectors
// hold the eight partials.
typedef double v2d __attribute__((vector_size(16)));
typedef double v4d __attribute__((vector_size(32)));
typedef float v4f __attribute__((vector_size(16)));
typedef float v8f __attribute__((vector_size(32)));

template <class V>
struct lanes_of;
template <> struct lanes_of<v2d> { static constexpr int W = 2; using S = double; using I = int64_t; };
template <> struct lanes_of<v4d> { static constexpr int W = 4; using S = double; using I = int64_t; };
template <> struct lanes_of<v4f> { static constexpr int W = 4; using S = float; using I = int32_t; };
template <> struct lanes_of<v8f> { static constexpr int W = 8; using S = float; using I = int32_t; };

#define VX_INLINE __attribute__((always_inline)) inline

template <class V>
VX_INLINE V load(const typename lanes_of<V>::S* p) {
  V v;
  // The copy asks no more of p than its element alignment; reading through a V* would demand 16 or
  // 32 bytes.
  std::memcpy(&v, p, sizeof v);
  return v;
}
template <class V>
VX_INLINE V splat(typename lanes_of<V>::S x) {
  V v;
  for (int i = 0; i < lanes_of<V>::W; ++i) v[i] = x;
  return v;
}

// The eight partials, from K vectors, in element order.
template <class V, int K, class S>
VX_INLINE void spill(const V (&acc)[K], S (&out)[8]) {
  // With W = 4, lane 1 of acc[1] lands in out[5]; with W = 2 the same partial comes from lane 1 of
  // acc[2].
  for (int k = 0; k < K; ++k)
    for (int i = 0; i < lanes_of<V>::W; ++i) out[k * lanes_of<V>::W + i] = acc[k][i];
}

// Floating-point addition is not associative, so this grouping is part of the result and
// regrouping can change the low bits. Partials 1 to 8 give running totals of 6, 14, 24 and 36.
template <class S>
VX_INLINE S combine_sum(const S (&p)[8]) {
  S acc = S(0);
  acc += p[0] + p[4];
  acc += p[1] + p[5];
  acc += p[2] + p[6];
  acc += p[3] + p[7];
  return acc;
}

template <class V>
VX_INLINE SumCount<typename lanes_of<V>::S> sum_count_impl(const typename lanes_of<V>::S* p, size_t n) {
  using L = lanes_of<V>;
  using S = typename L::S;
  using I = typename L::I;
  typedef I VI __attribute__((vector_size(sizeof(V))));
  constexpr int K = 8 / L::W;
  V acc[K];
  VI cnt[K];
  // Adding -0.0 leaves every value as it is, the sign of a zero included, so a NaN lane has no
  // effect on its partial.
  const V z = splat<V>(S(-0.0));
  for (int k = 0; k < K; ++k) acc[k] = splat<V>(S(0)), cnt[k] = VI{} ;
  // Blocks are eight elements at either width, so both widths leave the same tail: n = 19 gives m
  // = 16 and three scalar steps.
  const size_t m = n - n % 8;
  for (size_t i = 0; i < m; i += 8) {
    for (int k = 0; k < K; ++k) {
      const V x = load<V>(p + i + k * L::W);
      const VI ok = x == x;
      acc[k] += ok ? x : z;
      // A true lane of the mask is -1, so subtracting it adds one to that lane's count.
      cnt[k] -= ok;
    }
  }
  S part[8];
  spill(acc, part);
  S total = combine_sum(part);
  uint64_t c = 0;
  for (int k = 0; k < K; ++k)
    for (int i = 0; i < L::W; ++i) c += static_cast<uint64_t>(cnt[k][i]);
  // Tail elements are added to the combined total in order, not to the partials.
  for (size_t i = m; i < n; ++i)
    if (p[i] == p[i]) total += p[i], ++c;
  return {total, c};
}

template <class V, bool IsMax>
VX_INLINE Extreme<typename lanes_of<V>::S> extreme_impl(const typename lanes_of<V>::S* p, size_t n) {
  using L = lanes_of<V>;
  using S = typename L::S;
  constexpr int K = 8 / L::W;
  // Any finite value beats this infinity, and an empty or all-NaN run returns it with found false.
  const S start = IsMax ? -__builtin_inf() : __builtin_inf();
  V acc[K];
  for (int k = 0; k < K; ++k) acc[k] = splat<V>(start);
  const size_t m = n - n % 8;
  for (size_t i = 0; i < m; i += 8) {
    for (int k = 0; k < K; ++k) {
      const V x = load<V>(p + i + k * L::W);
      // A comparison with NaN is false and keeps the accumulator; so does a tie, which leaves the
      // earlier of +0.0 and -0.0 within a partial.
      acc[k] = (IsMax ? x > acc[k] : x < acc[k]) ? x : acc[k];
    }
  }
  S part[8];
  spill(acc, part);
  auto beats = [](S x, S r) { return IsMax ? x > r : x < r; };
  // The upper four partials fold into the lower four, then those into part[0]. The order is fixed
  // because it decides which zero survives when +0.0 and -0.0 tie.
  for (int j = 0; j < 4; ++j)
    if (beats(part[j + 4], part[j])) part[j] = part[j + 4];
  for (int j = 1; j < 4; ++j)
    if (beats(part[j], part[0])) part[0] = part[j];
  S r = part[0];
  for (size_t i = m; i < n; ++i)
    if (beats(p[i], r)) r = p[i];
  // NaN never beats, so only a run left at the start value (no valid value,
  // or nothing but that infinity) needs a second look
  bool any = r != start;
  // For a maximum over NaN and -infinity, r equals start, and the scan finds the second element,
  // so found is true. The scan stops at the first valid value.
  for (size_t i = 0; i < n && !any; ++i) any = p[i] == p[i];
  return {r, any};
}

template <class V>
VX_INLINE Powers powers_impl(const double* p, size_t n, double c, int pow) {
  using L = lanes_of<V>;
  typedef int64_t VI __attribute__((vector_size(sizeof(V))));
  constexpr int K = 8 / L::W;
  V s1[K], s2[K], s3[K], s4[K];
  VI cnt[K];
  const V zero = splat<V>(0.0), cv = splat<V>(c);
  for (int k = 0; k < K; ++k) s1[k] = s2[k] = s3[k] = s4[k] = zero, cnt[k] = VI{};
  const size_t m = n - n % 8;
  // separate loops keep the unused sums out of the hot path
  if (pow == 2) {
    for (size_t i = 0; i < m; i += 8)
      for (int k = 0; k < K; ++k) {
        const V x = load<V>(p + i + k * L::W);
        const VI ok = x == x;
        // The subtraction runs in every lane, and the select then replaces a NaN lane by zero,
        // which adds nothing to any of the sums.
        const V d = ok ? x - cv : zero;
        s1[k] += d;
        s2[k] += d * d;
        cnt[k] -= ok;
      }
  } else {
    for (size_t i = 0; i < m; i += 8)
      for (int k = 0; k < K; ++k) {
        const V x = load<V>(p + i + k * L::W);
        const VI ok = x == x;
        const V d = ok ? x - cv : zero;
        const V q = d * d;
        s1[k] += d;
        s2[k] += q;
        s3[k] += d * q;
        // With pow 3 this is skipped, so s4 keeps its zeros and combines to 0.
        if (pow == 4) s4[k] += q * q;
        cnt[k] -= ok;
      }
  }
  double a[8], b[8], e[8], f[8];
  spill(s1, a), spill(s2, b), spill(s3, e), spill(s4, f);
  Powers r{combine_sum(a), combine_sum(b), combine_sum(e), combine_sum(f), 0};
  for (int k = 0; k < K; ++k)
    for (int i = 0; i < L::W; ++i) r.n += static_cast<uint64_t>(cnt[k][i]);
  for (size_t i = m; i < n; ++i) {
    if (p[i] != p[i]) continue;
    const double d = p[i] - c, q = d * d;
    r.s1 += d;
    r.s2 += q;
    // The same limits on pow as in the block loops, so a sum that was not asked for stays 0 in the
    // tail too.
    if (pow >= 3) r.s3 += d * q;
    if (pow >= 4) r.s4 += q * q;
    ++r.n;
  }
  return r;
}

template <class V>
VX_INLINE uint64_t count_impl(const typename lanes_of<V>::S* p, size_t n) {
  using L = lanes_of<V>;
  using I = typename L::I;
  typedef I VI __attribute__((vector_size(sizeof(V))));
  VI cnt{};
  // Integer counts do not depend on order, so one vector is enough here and the step is W rather
  // than 8.
  const size_t m = n - n % L::W;
  for (size_t i = 0; i < m; i += L::W) {
    const V x = load<V>(p + i);
    cnt -= (x == x);
  }
  uint64_t c = 0;
  // Going through the unsigned type keeps a lane count with its top bit set from being
  // sign-extended into a huge 64-bit value.
  for (int i = 0; i < L::W; ++i) c += static_cast<uint64_t>(static_cast<std::make_unsigned_t<I>>(cnt[i]));
  for (size_t i = m; i < n; ++i) c += p[i] == p[i];
  return c;
}

}  // namespace

namespace {

#if defined(__x86_64__) && defined(__GNUC__)
// The templates must be inlined into these wrappers to be compiled with AVX2 instructions. Adding
// fma to the target could let the compiler fuse a product into a sum, which rounds once and would
// part from the 16-byte results.
#define VX_AVX2 __attribute__((target("avx2")))
VX_AVX2 SumCount<double> sum_count_avx2(const double* p, size_t n) { return sum_count_impl<v4d>(p, n); }
VX_AVX2 SumCount<float> sum_count_avx2(const float* p, size_t n) { return sum_count_impl<v8f>(p, n); }
VX_AVX2 Extreme<double> max_avx2(const double* p, size_t n) { return extreme_impl<v4d, true>(p, n); }
VX_AVX2 Extreme<double> min_avx2(const double* p, size_t n) { return extreme_impl<v4d, false>(p, n); }
VX_AVX2 Extreme<float> max_avx2(const float* p, size_t n) { return extreme_impl<v8f, true>(p, n); }
VX_AVX2 Extreme<float> min_avx2(const float* p, size_t n) { return extreme_impl<v8f, false>(p, n); }
VX_AVX2 Powers powers_avx2(const double* p, size_t n, double c, int pow) { return powers_impl<v4d>(p, n, c, pow); }
VX_AVX2 uint64_t count_avx2(const double* p, size_t n) { return count_impl<v4d>(p, n); }
VX_AVX2 uint64_t count_avx2(const float* p, size_t n) { return count_impl<v8f>(p, n); }
#define VX_PICK(avx, base) return has_avx2() ? (avx) : (base)
#else
// The avx argument is dropped unexpanded, so the wrappers need not exist on this branch.
#define VX_PICK(avx, base) return (base)
#endif

}  // namespace

SumCount<double> sum_count(const double* p, size_t n) { VX_PICK(sum_count_avx2(p, n), sum_count_impl<v2d>(p, n)); }
SumCount<float> sum_count(const float* p, size_t n) { VX_PICK(sum_count_avx2(p, n), sum_count_impl<v4f>(p, n)); }
// The extra parentheses keep the comma between the template arguments from splitting the macro
// argument.
Extreme<double> max(const double* p, size_t n) { VX_PICK(max_avx2(p, n), (extreme_impl<v2d, true>(p, n))); }
Extreme<double> min(const double* p, size_t n) { VX_PICK(min_avx2(p, n), (extreme_impl<v2d, false>(p, n))); }
Extreme<float> max(const float* p, size_t n) { VX_PICK(max_avx2(p, n), (extreme_impl<v4f, true>(p, n))); }
Extreme<float> min(const float* p, size_t n) { VX_PICK(min_avx2(p, n), (extreme_impl<v4f, false>(p, n))); }
Powers powers(const double* p, size_t n, double c, int pow) {
  VX_PICK(powers_avx2(p, n, c, pow), powers_impl<v2d>(p, n, c, pow));
}
uint64_t count_valid(const double* p, size_t n) { VX_PICK(count_avx2(p, n), count_impl<v2d>(p, n)); }
uint64_t count_valid(const float* p, size_t n) { VX_PICK(count_avx2(p, n), count_impl<v4f>(p, n)); }

}  // namespace vornix::simd
