// Float cells into float cells over a block of memory by float_cell's rule
// (cast.hpp), at each vector width: the casts' loops, which the short paths
// of arithmetic and comparisons share when they stage an F32 operand as F64.
#pragma once

#include <immintrin.h>

#include <cstddef>

#include "cast.hpp"
#include "zandor/base/cpu.hpp"

namespace vornix {

// Floats into floats over a block of memory: with AVX-512 the same rule a
// cell, eight or sixteen cells a turn (AVX2's build of the loop took twice
// the turns: 1e4 F32 cells into F64 in 1.2 times numpy's time); with AVX2 a
// turn tells NaN by an unordered compare of the converted pack, where the
// rule's test of the bits took two more steps (its compare of unsigned
// magnitudes is a biased signed one).  Both give float_cell's bits.
template <class T, class S>
[[gnu::target(VX_AVX512), gnu::flatten]] void float_cells_avx512(const S* in, T* out, size_t n) {
  for (size_t i = 0; i < n; ++i) out[i] = float_cell<T>(in[i]);
}
template <class T, class S>
[[gnu::target("avx2")]] void float_cells_avx2(const S* in, T* out, size_t n) {
  size_t i = 0;
  if constexpr (sizeof(T) > sizeof(S)) {
    const __m256d missing = _mm256_set1_pd(missing_v<double>());
    for (; i + 8 <= n; i += 8) {
      const __m256d a = _mm256_cvtps_pd(_mm_loadu_ps(in + i));
      const __m256d b = _mm256_cvtps_pd(_mm_loadu_ps(in + i + 4));
      _mm256_storeu_pd(out + i, _mm256_blendv_pd(a, missing, _mm256_cmp_pd(a, a, _CMP_UNORD_Q)));
      _mm256_storeu_pd(out + i + 4, _mm256_blendv_pd(b, missing, _mm256_cmp_pd(b, b, _CMP_UNORD_Q)));
    }
  } else {
    const __m128 missing = _mm_set1_ps(missing_v<float>());
    for (; i + 8 <= n; i += 8) {
      const __m128 a = _mm256_cvtpd_ps(_mm256_loadu_pd(in + i));
      const __m128 b = _mm256_cvtpd_ps(_mm256_loadu_pd(in + i + 4));
      _mm_storeu_ps(out + i, _mm_blendv_ps(a, missing, _mm_cmp_ps(a, a, _CMP_UNORD_Q)));
      _mm_storeu_ps(out + i + 4, _mm_blendv_ps(b, missing, _mm_cmp_ps(b, b, _CMP_UNORD_Q)));
    }
  }
  for (; i < n; ++i) out[i] = float_cell<T>(in[i]);
}
}  // namespace vornix
