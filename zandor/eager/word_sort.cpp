#include "word_sort.hpp"

#include <cstdint>
#include <cstring>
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
constexpr uint64_t kTop = uint64_t(1) << 63;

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
// bitonic merge, inside one vector.  A lane takes its partner where the
// comparison says so, read the other way round for the upper lane of each
// pair (which keeps the larger): one blend a stage.
VX_NET V within(V v) {
  const V upper_of_two = _mm256_setr_epi64x(0, 0, -1, -1), upper_of_one = _mm256_setr_epi64x(0, -1, 0, -1);
  V s = _mm256_permute4x64_epi64(v, 0x4E);  // lanes 2 3 0 1
  v = _mm256_blendv_epi8(v, s, _mm256_xor_si256(_mm256_cmpgt_epi64(v, s), upper_of_two));
  s = _mm256_shuffle_epi32(v, 0x4E);  // lanes 1 0 3 2
  return _mm256_blendv_epi8(v, s, _mm256_xor_si256(_mm256_cmpgt_epi64(v, s), upper_of_one));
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

// The lanes of vector i of a run of `count` words that lie inside it (made
// again for the stores: kept, the masks took eight registers through the
// sort and pushed its vectors out to the stack).
VX_NET V lanes_in(V count, int i) {
  return _mm256_cmpgt_epi64(count, _mm256_setr_epi64x(4 * i, 4 * i + 1, 4 * i + 2, 4 * i + 3));
}

// The run is read and written through lane masks (a masked lane is neither
// read nor written, so the vectors past the run's end touch no memory); the
// lanes past its end hold the largest word.
template <int M>
[[gnu::target("avx2")]] void sort_padded(uint64_t* p, size_t n) {
  const V flip = _mm256_set1_epi64x(static_cast<int64_t>(kTop));
  const V pad = _mm256_set1_epi64x(INT64_MAX);  // the largest word, flipped
  const V count = _mm256_set1_epi64x(static_cast<int64_t>(n));
  V x[M];
#pragma GCC unroll 8
  for (int i = 0; i < M; ++i) {
    const V in = lanes_in(count, i);
    const V v = _mm256_maskload_epi64(reinterpret_cast<const long long*>(p + 4 * i), in);
    x[i] = _mm256_blendv_epi8(pad, _mm256_xor_si256(v, flip), in);
  }
  sort16(x);
  if constexpr (M == 8) {
    sort16(x + 4);
    merge_halves<8>(x);
  }
#pragma GCC unroll 8
  for (int i = 0; i < M; ++i)
    _mm256_maskstore_epi64(reinterpret_cast<long long*>(p + 4 * i), lanes_in(count, i), _mm256_xor_si256(x[i], flip));
}

#undef VX_NET

// For each mask of four lanes, the dword indices that move the lanes it
// holds to the front, in lane order, and the others after them.
struct Compress {
  alignas(32) int32_t idx[16][8];
};
constexpr Compress make_compress() {
  Compress t{};
  for (int m = 0; m < 16; ++m) {
    int k = 0;
    for (int pass = 0; pass < 2; ++pass)
      for (int j = 0; j < 4; ++j)
        if (((m >> j) & 1) == (pass == 0 ? 1 : 0)) {
          t.idx[m][2 * k] = 2 * j;
          t.idx[m][2 * k + 1] = 2 * j + 1;
          ++k;
        }
  }
  return t;
}
constexpr Compress kCompress = make_compress();

// The words less than the pivot are packed in place from begin (a whole
// vector is stored each turn, only its first lanes counting: it reaches no
// further than the vector just read), the others into a buffer on the
// stack, copied back after the pivot.
[[gnu::target("avx2"), gnu::noinline]] uint64_t* partition_avx2(uint64_t* begin, uint64_t* end) {
  const uint64_t pivot = *begin;
  const uint64_t* src = begin + 1;
  const size_t n = static_cast<size_t>(end - begin) - 1;
  alignas(32) uint64_t rest[kVectorPartitionMax + 4];
  const V flip = _mm256_set1_epi64x(static_cast<int64_t>(kTop));
  const V p = _mm256_set1_epi64x(static_cast<int64_t>(pivot ^ kTop));
  size_t nl = 0, nr = 0, i = 0;
  for (; i + 4 <= n; i += 4) {
    const V x = _mm256_loadu_si256(reinterpret_cast<const V*>(src + i));
    const V lt = _mm256_cmpgt_epi64(p, _mm256_xor_si256(x, flip));
    const int m = _mm256_movemask_pd(_mm256_castsi256_pd(lt));
    const V to_less = _mm256_load_si256(reinterpret_cast<const V*>(kCompress.idx[m]));
    const V to_rest = _mm256_load_si256(reinterpret_cast<const V*>(kCompress.idx[m ^ 15]));
    _mm256_storeu_si256(reinterpret_cast<V*>(begin + nl), _mm256_permutevar8x32_epi32(x, to_less));
    _mm256_storeu_si256(reinterpret_cast<V*>(rest + nr), _mm256_permutevar8x32_epi32(x, to_rest));
    const size_t c = static_cast<size_t>(__builtin_popcount(static_cast<unsigned>(m)));
    nl += c;
    nr += 4 - c;
  }
  for (; i < n; ++i) {
    const uint64_t x = src[i];
    const bool lt = x < pivot;
    begin[nl] = x;
    rest[nr] = x;
    nl += lt;
    nr += !lt;
  }
  begin[nl] = pivot;
  std::memcpy(begin + nl + 1, rest, nr * sizeof(uint64_t));
  return begin + nl;
}

}  // namespace

bool network_sort_words(uint64_t* p, size_t n) {
  if (n < kNetworkMin || n > kNetworkMax || !simd::has_avx2()) return false;
  if (n <= 16)
    sort_padded<4>(p, n);
  else
    sort_padded<8>(p, n);
  return true;
}

uint64_t* partition_words(uint64_t* begin, uint64_t* end) {
  const ptrdiff_t n = end - begin;
  if (n < 2 || static_cast<size_t>(n) > kVectorPartitionMax || !simd::has_avx2()) return nullptr;
  return partition_avx2(begin, end);
}
#else
bool network_sort_words(uint64_t*, size_t) { return false; }
uint64_t* partition_words(uint64_t*, uint64_t*) { return nullptr; }
#endif

}  // namespace vornix::sorting
