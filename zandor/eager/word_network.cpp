#include "word_network.hpp"

#include <climits>
#include <utility>

#include "zandor/base/cpu.hpp"

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#endif

namespace vornix::sorting {

#if defined(__x86_64__) && defined(__GNUC__)
namespace {

// Words are compared as signed numbers after their top bit is flipped (AVX2
// compares 64-bit lanes signed only); the padding past a run is the largest
// word, which sorts last.
using V = __m256i;

#define VX_NET [[gnu::target("avx2"), gnu::always_inline]] inline

// a, b = min, max lane by lane
VX_NET void cmpex(V& a, V& b) {
  const V gt = _mm256_cmpgt_epi64(a, b);
  const V lo = _mm256_blendv_epi8(a, b, gt);
  b = _mm256_blendv_epi8(b, a, gt);
  a = lo;
}

// The lanes of v put in order pairwise at a distance of two (0 with 2, 1
// with 3), then of one (0 with 1, 2 with 3): the last two stages of a
// bitonic merge, inside one vector.
VX_NET V within(V v) {
  V s = _mm256_permute4x64_epi64(v, 0x4E);  // lanes 2 3 0 1
  V gt = _mm256_cmpgt_epi64(v, s);
  V lo = _mm256_blendv_epi8(v, s, gt), hi = _mm256_blendv_epi8(s, v, gt);
  v = _mm256_blend_epi32(lo, hi, 0xF0);  // lanes 2, 3 take the larger
  s = _mm256_shuffle_epi32(v, 0x4E);     // lanes 1 0 3 2
  gt = _mm256_cmpgt_epi64(v, s);
  lo = _mm256_blendv_epi8(v, s, gt);
  hi = _mm256_blendv_epi8(s, v, gt);
  return _mm256_blend_epi32(lo, hi, 0xCC);  // lanes 1, 3 take the larger
}

VX_NET V reversed(V v) { return _mm256_permute4x64_epi64(v, 0x1B); }

// x[0, M) holds a bitonic sequence of 4M words: sorted after.
template <int M>
VX_NET void bitonic_finish(V* x) {
#pragma GCC unroll 8
  for (int d = M / 2; d >= 1; d /= 2)
#pragma GCC unroll 8
    for (int i = 0; i < M; ++i)
      if ((i & d) == 0) cmpex(x[i], x[i + d]);
#pragma GCC unroll 8
  for (int i = 0; i < M; ++i) x[i] = within(x[i]);
}

// x[0, M/2) and x[M/2, M) each sorted: x[0, M) sorted after (the second
// half is reversed, which makes the whole bitonic).
template <int M>
VX_NET void merge_halves(V* x) {
  constexpr int H = M / 2;
#pragma GCC unroll 8
  for (int i = 0; i < H / 2; ++i) std::swap(x[H + i], x[M - 1 - i]);
#pragma GCC unroll 8
  for (int i = H; i < M; ++i) x[i] = reversed(x[i]);
  bitonic_finish<M>(x);
}

// 16 words in four vectors: each column sorted by the network of four
// inputs, the columns turned into rows (four sorted runs of four), the runs
// merged.
VX_NET void sort16(V* x) {
  cmpex(x[0], x[1]);
  cmpex(x[2], x[3]);
  cmpex(x[0], x[2]);
  cmpex(x[1], x[3]);
  cmpex(x[1], x[2]);
  const V t0 = _mm256_unpacklo_epi64(x[0], x[1]), t1 = _mm256_unpackhi_epi64(x[0], x[1]);
  const V t2 = _mm256_unpacklo_epi64(x[2], x[3]), t3 = _mm256_unpackhi_epi64(x[2], x[3]);
  x[0] = _mm256_permute2x128_si256(t0, t2, 0x20);
  x[1] = _mm256_permute2x128_si256(t1, t3, 0x20);
  x[2] = _mm256_permute2x128_si256(t0, t2, 0x31);
  x[3] = _mm256_permute2x128_si256(t1, t3, 0x31);
  merge_halves<2>(x);
  merge_halves<2>(x + 2);
  merge_halves<4>(x);
}

// The run is read and written through lane masks (a masked lane is neither
// read nor written, so the vectors past the run's end touch no memory); the
// lanes past its end hold the largest word.
template <int M>
[[gnu::target("avx2")]] void sort_padded(uint64_t* p, size_t n) {
  const V flip = _mm256_set1_epi64x(static_cast<int64_t>(uint64_t(1) << 63));
  const V pad = _mm256_set1_epi64x(INT64_MAX);  // the largest word, flipped
  const V count = _mm256_set1_epi64x(static_cast<int64_t>(n));
  V x[M], in[M];
#pragma GCC unroll 8
  for (int i = 0; i < M; ++i) {
    in[i] = _mm256_cmpgt_epi64(count, _mm256_setr_epi64x(4 * i, 4 * i + 1, 4 * i + 2, 4 * i + 3));
    const V v = _mm256_maskload_epi64(reinterpret_cast<const long long*>(p + 4 * i), in[i]);
    x[i] = _mm256_blendv_epi8(pad, _mm256_xor_si256(v, flip), in[i]);
  }
  sort16(x);
  if constexpr (M == 8) {
    sort16(x + 4);
    merge_halves<8>(x);
  }
#pragma GCC unroll 8
  for (int i = 0; i < M; ++i)
    _mm256_maskstore_epi64(reinterpret_cast<long long*>(p + 4 * i), in[i], _mm256_xor_si256(x[i], flip));
}

#undef VX_NET

}  // namespace

bool network_sort_words(uint64_t* p, size_t n) {
  if (n < kNetworkMin || n > kNetworkMax || !simd::has_avx2()) return false;
  if (n <= 16)
    sort_padded<4>(p, n);
  else
    sort_padded<8>(p, n);
  return true;
}
#else
bool network_sort_words(uint64_t*, size_t) { return false; }
#endif

}  // namespace vornix::sorting
