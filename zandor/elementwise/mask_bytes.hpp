// Eight AVX2 masks of four 8-byte slots each (all ones or zero) narrowed to
// 32 bytes of 0 / 1 in element order: one chain of saturating packs, then
// one exchange of the 128-bit halves.  What the compiler makes of an element
// loop that narrows 64-bit comparisons takes three times the shuffles, and
// the shuffles, not the memory, then set the pace.
#pragma once

#include <immintrin.h>

namespace vornix {

[[gnu::target("avx2"), gnu::always_inline]] inline __m256i mask_bytes_avx2(const __m256i (&m)[8]) {
  // per 128-bit half: elements 0 1 of every pack, then 2 3
  const __m256i e = _mm256_packs_epi16(_mm256_packs_epi32(m[0], m[1]), _mm256_packs_epi32(m[2], m[3]));
  const __m256i f = _mm256_packs_epi16(_mm256_packs_epi32(m[4], m[5]), _mm256_packs_epi32(m[6], m[7]));
  const __m256i g = _mm256_packs_epi16(e, f);
  const __m256i s = _mm256_permute4x64_epi64(g, 0x4e);  // the halves exchanged
  const __m256i lo = _mm256_unpacklo_epi16(g, s), hi = _mm256_unpackhi_epi16(g, s);
  return _mm256_and_si256(_mm256_permute2x128_si256(lo, hi, 0x20), _mm256_set1_epi8(1));
}

// The same for four masks of eight 4-byte slots each: two chains of packs,
// then the 4-byte groups put back in element order.
[[gnu::target("avx2"), gnu::always_inline]] inline __m256i mask_bytes_avx2(const __m256i (&m)[4]) {
  // per 128-bit half: slots 0-3 (low half) or 4-7 (high half) of m[0], m[1], m[2], m[3]
  const __m256i g = _mm256_packs_epi16(_mm256_packs_epi32(m[0], m[1]), _mm256_packs_epi32(m[2], m[3]));
  const __m256i order = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
  return _mm256_and_si256(_mm256_permutevar8x32_epi32(g, order), _mm256_set1_epi8(1));
}

}  // namespace vornix
