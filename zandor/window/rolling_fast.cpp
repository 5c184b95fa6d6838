/*
 * Computes a rolling sum or mean over one contiguous lane of doubles, four outputs at a time. The
 * entry point either declines with nothing written or runs the sum or mean instance, which fills
 * the first window value by value and then advances a carried sum and count in batches. A batch
 * that the vector arithmetic cannot take is handed to the scalar state, so sum and count are
 * copied there and back around it.
 */
#include "rolling_fast.hpp"

#include "zandor/eager/simd_fold.hpp"
#include "sum_mean.hpp"

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#endif

// The vector helpers are always inlined; no vector crosses a call.
#pragma GCC diagnostic ignored "-Wpsabi"

namespace vornix::rolling {

namespace {

#if defined(__x86_64__) && defined(__GNUC__)

#define AVX2_INLINE __attribute__((target("avx2"), always_inline)) inline

// [a0, a1, a2, a3] -> [0, a0, a1, a2] and [0, 0, a0, a1]
AVX2_INLINE __m256d shift1(__m256d a) {
  return _mm256_blend_pd(_mm256_permute4x64_pd(a, 0x90), _mm256_setzero_pd(), 0x1);
}
AVX2_INLINE __m256d shift2(__m256d a) {
  return _mm256_blend_pd(_mm256_permute4x64_pd(a, 0x40), _mm256_setzero_pd(), 0x3);
}
// Inclusive prefix sum of the four lanes.
AVX2_INLINE __m256d prefix4(__m256d a) {
  // For [1, 2, 3, 4] the first addition gives [1, 3, 5, 7] and the second [1, 3, 6, 10].
  a = _mm256_add_pd(a, shift1(a));
  return _mm256_add_pd(a, shift2(a));
}
AVX2_INLINE double last_lane(__m256d a) { return _mm256_cvtsd_f64(_mm256_permute4x64_pd(a, 0xFF)); }

template <bool Mean>
__attribute__((target("avx2"))) void sum_mean_avx2(const double* in, double* out, size_t n, size_t w,
                                                    size_t min_periods) {
  using Fam = SumMean<Mean, false>;
  const Fam fam;
  typename Fam::template State<1> st;
  st.init(1);
#define EMIT(i) out[i] = st.count[0] < min_periods ? kNaN : fam.value(st, 0)
  for (size_t i = 0; i < w; ++i) {
    fam.add(st, 0, in[i]);
    EMIT(i);
  }
  const __m256d zero = _mm256_setzero_pd(), one = _mm256_set1_pd(1.0), nan = _mm256_set1_pd(kNaN);
  const __m256d minp = _mm256_set1_pd(static_cast<double>(min_periods));
  // the sum and count of the position before, in every lane
  __m256d sb = _mm256_set1_pd(st.s[0]);
  __m256d cb = _mm256_set1_pd(static_cast<double>(static_cast<int64_t>(st.count[0])));
  size_t i = w;
  for (; i + 4 <= n; i += 4) {
    const __m256d x = _mm256_loadu_pd(in + i), o = _mm256_loadu_pd(in + i - w);
    const __m256d okx = _mm256_cmp_pd(x, x, _CMP_ORD_Q), oko = _mm256_cmp_pd(o, o, _CMP_ORD_Q);
    // A missing value fails the ordered compare and is masked to +0; an infinity passes it and
    // makes the sums non-finite, which the test below catches.
    const __m256d d = _mm256_sub_pd(_mm256_and_pd(x, okx), _mm256_and_pd(o, oko));
    const __m256d c = _mm256_sub_pd(_mm256_and_pd(one, okx), _mm256_and_pd(one, oko));
    // prefix sums of the four differences and count changes
    const __m256d s = _mm256_add_pd(sb, prefix4(d));
    const __m256d cnt = _mm256_add_pd(cb, prefix4(c));
    // infinities anywhere (entering, leaving or in the window) and windows
    // that empty take the one-position walk
    const __m256d fin = _mm256_cmp_pd(_mm256_sub_pd(s, s), zero, _CMP_EQ_OQ);
    // The two counters cover an infinity that entered before this batch and may not show in the
    // sums.
    const bool plain = _mm256_movemask_pd(fin) == 0xF && _mm256_movemask_pd(_mm256_cmp_pd(cnt, zero, _CMP_EQ_OQ)) == 0 &&
                       (st.pinf[0] | st.ninf[0]) == 0;
    if (__builtin_expect(!plain, 0)) {
      // Nothing of the rejected batch was kept: sb and cb still describe position i - 1, from
      // which the four steps are taken singly.
      st.s[0] = last_lane(sb);
      st.count[0] = static_cast<uint64_t>(last_lane(cb));
      for (size_t k = i; k < i + 4; ++k) {
        fam.step(st, 0, in[k], in[k - w]);
        EMIT(k);
      }
      sb = _mm256_set1_pd(st.s[0]);
      cb = _mm256_set1_pd(static_cast<double>(static_cast<int64_t>(st.count[0])));
      continue;
    }
    // No count is zero here, so the mean never divides by zero.
    __m256d r = Mean ? _mm256_div_pd(s, cnt) : s;
    r = _mm256_blendv_pd(r, nan, _mm256_cmp_pd(cnt, minp, _CMP_LT_OQ));
    _mm256_storeu_pd(out + i, r);
    sb = _mm256_permute4x64_pd(s, 0xFF);
    cb = _mm256_permute4x64_pd(cnt, 0xFF);
  }
  st.s[0] = last_lane(sb);
  st.count[0] = static_cast<uint64_t>(last_lane(cb));
  for (; i < n; ++i) {
    fam.step(st, 0, in[i], in[i - w]);
    EMIT(i);
  }
}

#endif

}  // namespace

bool sum_mean_f64_fast(const double* in, double* out, size_t n, size_t window, size_t min_periods, bool mean) {
#if defined(__x86_64__) && defined(__GNUC__)
  const size_t w = window < n ? window : n;
  // At least 16 positions must follow the first window: 100 values qualify with a window of 20 but
  // not with 90, and a window clamped to n never does.
  if (!simd::has_avx2() || w == 0 || w < min_periods || n < w + 16) return false;
  if (mean)
    sum_mean_avx2<true>(in, out, n, w, min_periods);
  else
    sum_mean_avx2<false>(in, out, n, w, min_periods);
  return true;
#else
  (void)in, (void)out, (void)n, (void)window, (void)min_periods, (void)mean;
  return false;
#endif
}

}  // namespace vornix::rolling
