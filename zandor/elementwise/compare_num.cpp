// Comparisons of two numeric arrays of one element type, and the exact
// comparisons of 64-bit integers against doubles.  Greater-than and
// greater-or-equal of one type are less-than and less-or-equal with the
// operands exchanged (the frame treats both sides alike), so each type
// compiles four walks.  Float comparisons are IEEE's: NaN is unordered, -0.0
// equals 0.0.
#include <immintrin.h>

#include <bit>

#include "compare_impl.hpp"
#include "map.hpp"
#include "mask_bytes.hpp"
#include "tag_pairs.hpp"
#include "zandor/base/cpu.hpp"
#include "zandor/base/pack.hpp"

namespace vornix::cmp_impl {

namespace {

// One run of 8- or 4-byte numbers with AVX2: steps of 1, 0 or -1 (a
// reversed operand against a fresh result) compare 32 elements a turn in packs of four (eight) and narrow the eight (four) masks
// to 32 bytes (mask_bytes.hpp), as numpy does.  Other runs and the tail go
// element by element.
// Comparisons reading at least this many bytes of one operand write their
// output with streaming stores: it would leave the caches before it is read
// anyway, and a plain store reads each output line first (an eighth more
// traffic on top of the operands).
constexpr size_t kStreamBytes = size_t(16) << 20;
constexpr size_t kAhead = simd::kPrefetchAhead;

// 32 elements a turn from `a` and `b` (SA, SB: each steps by 1, stands
// still (0) or steps back by 1, its packs then loaded upward and reversed)
// into `o`, streamed past the caches when `nt` (o is then 32-byte aligned);
// returns where it stopped.
template <int SA, int SB, class A, class B, class Pred>
[[gnu::target("avx2"), gnu::always_inline]] inline size_t packs(bool* o, const A* a, const B* b, size_t n, bool nt,
                                                                 Pred& pred) {
  static_assert(sizeof(A) == sizeof(B));
  constexpr int W = 32 / sizeof(A), K = 32 / W;  // slots a pack, packs a turn
  // an operand that steps is not read here (it may be empty, its pointer null)
  const vx::Pack<A, W> xa = vx::splat<A, W>(SA ? A{} : *a);
  const vx::Pack<B, W> xb = vx::splat<B, W>(SB ? B{} : *b);
  // pack k of the turn at i: elements i + W k onwards, in run order
  auto pack = [](auto* p, size_t at, auto still, auto step) [[gnu::always_inline]] {
    using T = std::remove_const_t<std::remove_pointer_t<decltype(p)>>;
    if constexpr (decltype(step)::value == 0) return still;
    else if constexpr (decltype(step)::value == 1) return vx::load<T, W>(p + at);
    else return vx::reversed(vx::load<T, W>(p - static_cast<ptrdiff_t>(at + W - 1)));
  };
  size_t i = 0;
  for (; i + 32 <= n; i += 32) {
    // the lines 1.5 KiB ahead asked for: the processor's own prefetching
    // left a pass over the last-level cache at 80 GB/s (F32 > 0 of 1e6 in
    // 0.8 of the time with)
#pragma GCC unroll 4
    for (size_t at = 0; at < 32 * sizeof(A); at += 64) {
      const auto ahead = static_cast<ptrdiff_t>(kAhead + at);
      if constexpr (SA) __builtin_prefetch(reinterpret_cast<const char*>(a + SA * static_cast<ptrdiff_t>(i)) + SA * ahead);
      if constexpr (SB) __builtin_prefetch(reinterpret_cast<const char*>(b + SB * static_cast<ptrdiff_t>(i)) + SB * ahead);
    }
    __m256i m[K];
#pragma GCC unroll 8
    for (int k = 0; k < K; ++k) {
      const vx::Pack<A, W> x = pack(a, i + W * k, xa, std::integral_constant<int, SA>{});
      const vx::Pack<B, W> y = pack(b, i + W * k, xb, std::integral_constant<int, SB>{});
      m[k] = reinterpret_cast<__m256i>(pred(x, y));
    }
    const __m256i r = mask_bytes_avx2(m);
    if (nt)
      _mm256_stream_si256(reinterpret_cast<__m256i*>(o + i), r);
    else
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(o + i), r);
  }
  return i;
}

// Whether a step is one the packs take.
constexpr bool packed_step(ptrdiff_t s) { return s >= -1 && s <= 1; }

// The plain orders on elements and packs alike, with the AVX-512 compare
// that answers each slot the same way into a mask register (NaN unordered:
// false but for inequality).
struct Lt {
  static constexpr int kFloat = _CMP_LT_OQ, kInt = _MM_CMPINT_LT;
  template <class X, class Y>
  VX_INLINE auto operator()(X x, Y y) const { return x < y; }
};
struct Le {
  static constexpr int kFloat = _CMP_LE_OQ, kInt = _MM_CMPINT_LE;
  template <class X, class Y>
  VX_INLINE auto operator()(X x, Y y) const { return x <= y; }
};
struct Eq {
  static constexpr int kFloat = _CMP_EQ_OQ, kInt = _MM_CMPINT_EQ;
  template <class X, class Y>
  VX_INLINE auto operator()(X x, Y y) const { return x == y; }
};
struct Ne {
  static constexpr int kFloat = _CMP_NEQ_UQ, kInt = _MM_CMPINT_NE;
  template <class X, class Y>
  VX_INLINE auto operator()(X x, Y y) const { return x != y; }
};

// Runs of one plain order over two operands of one type whose reads span at
// most this many bytes each take AVX-512's compares into mask registers (one
// zero-masked byte move a 32 elements): 1e3-5e4 doubles or floats in 0.7-0.8
// of AVX2's time, its packs and their narrowing being the pace there; beyond
// the second-level cache it fell behind AVX2's prefetching passes.
constexpr size_t kMaskedBytes = size_t(384) << 10;

template <class A, class B, class Pred>
constexpr bool masked_order_v = std::is_same_v<A, B> && requires { Pred::kFloat; } &&
                                (std::is_same_v<A, double> || std::is_same_v<A, float> ||
                                 std::is_same_v<A, int64_t> || std::is_same_v<A, uint64_t> ||
                                 std::is_same_v<A, int32_t>);

template <class T, class Pred>
[[gnu::target(VX_AVX512), gnu::always_inline]] inline auto slot_mask(__m512i x, __m512i y) {
  if constexpr (std::is_same_v<T, double>)
    return _mm512_cmp_pd_mask(_mm512_castsi512_pd(x), _mm512_castsi512_pd(y), Pred::kFloat);
  else if constexpr (std::is_same_v<T, float>)
    return _mm512_cmp_ps_mask(_mm512_castsi512_ps(x), _mm512_castsi512_ps(y), Pred::kFloat);
  else if constexpr (std::is_same_v<T, int64_t>)
    return _mm512_cmp_epi64_mask(x, y, Pred::kInt);
  else if constexpr (std::is_same_v<T, uint64_t>)
    return _mm512_cmp_epu64_mask(x, y, Pred::kInt);
  else
    return _mm512_cmp_epi32_mask(x, y, Pred::kInt);
}

template <class T>
using SlotBits = std::conditional_t<sizeof(T) == 8, __mmask8, __mmask16>;

// The slots of a pack at `at` of a run of step S (1, 0: `still`, -1: loaded
// upward and reversed); `live` (Full false) the slots read, forward runs only.
template <int S, bool Full, class T>
[[gnu::target(VX_AVX512), gnu::always_inline]] inline __m512i slots_at(const T* p, size_t at, __m512i still,
                                                                       SlotBits<T> live) {
  constexpr int W = 64 / sizeof(T);
  if constexpr (S == 0) {
    return still;
  } else if constexpr (S == 1) {
    if constexpr (Full) return _mm512_loadu_si512(p + at);
    else if constexpr (W == 8) return _mm512_maskz_loadu_epi64(live, p + at);
    else return _mm512_maskz_loadu_epi32(live, p + at);
  } else {
    static_assert(Full);
    const __m512i v = _mm512_loadu_si512(p - static_cast<ptrdiff_t>(at + W - 1));
    if constexpr (W == 8) return _mm512_permutexvar_epi64(_mm512_setr_epi64(7, 6, 5, 4, 3, 2, 1, 0), v);
    else return _mm512_permutexvar_epi32(_mm512_setr_epi32(15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0), v);
  }
}

// The 32 answers of the turn at i, element i first.
template <int SA, int SB, bool Full, class T, class Pred>
[[gnu::target(VX_AVX512), gnu::always_inline]] inline __mmask32 turn_mask(const T* a, const T* b, size_t i, __m512i xa,
                                                                          __m512i xb, __mmask32 live) {
  if constexpr (sizeof(T) == 8) {
    __mmask8 k[4];
#pragma GCC unroll 4
    for (int j = 0; j < 4; ++j) {
      const auto l = static_cast<__mmask8>(live >> (8 * j));
      k[j] = slot_mask<T, Pred>(slots_at<SA, Full>(a, i + 8 * j, xa, l), slots_at<SB, Full>(b, i + 8 * j, xb, l));
    }
    return _mm512_kunpackw(_mm512_kunpackb(k[3], k[2]), _mm512_kunpackb(k[1], k[0]));
  } else {
    const auto l0 = static_cast<__mmask16>(live), l1 = static_cast<__mmask16>(live >> 16);
    const __mmask16 k0 = slot_mask<T, Pred>(slots_at<SA, Full>(a, i, xa, l0), slots_at<SB, Full>(b, i, xb, l0));
    const __mmask16 k1 =
        slot_mask<T, Pred>(slots_at<SA, Full>(a, i + 16, xa, l1), slots_at<SB, Full>(b, i + 16, xb, l1));
    return _mm512_kunpackw(k1, k0);
  }
}

template <class T>
[[gnu::target(VX_AVX512), gnu::always_inline]] inline __m512i splat512(T x) {
  if constexpr (sizeof(T) == 8) return _mm512_set1_epi64(std::bit_cast<int64_t>(x));
  else return _mm512_set1_epi32(std::bit_cast<int32_t>(x));
}

// 32 elements a turn into o; a forward run's last turn reads and writes its
// live slots only.  Returns where it stopped.
template <int SA, int SB, class T, class Pred>
[[gnu::target(VX_AVX512), gnu::always_inline]] inline size_t masked_turns(bool* o, const T* a, const T* b, size_t n) {
  const __m512i xa = SA ? _mm512_setzero_si512() : splat512(*a);
  const __m512i xb = SB ? _mm512_setzero_si512() : splat512(*b);
  const __m256i one = _mm256_set1_epi8(1);
  size_t i = 0;
  for (; i + 32 <= n; i += 32) {
    const __mmask32 m = turn_mask<SA, SB, true, T, Pred>(a, b, i, xa, xb, ~__mmask32{0});
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(o + i), _mm256_maskz_mov_epi8(m, one));
  }
  if constexpr (SA >= 0 && SB >= 0) {
    if (i < n) {
      const auto live = static_cast<__mmask32>((uint32_t{1} << (n - i)) - 1);
      const __mmask32 m = turn_mask<SA, SB, false, T, Pred>(a, b, i, xa, xb, live);
      _mm256_mask_storeu_epi8(o + i, live, _mm256_maskz_mov_epi8(m, one));
      i = n;
    }
  }
  return i;
}

template <class T, class Pred>
[[gnu::target(VX_AVX512), gnu::flatten]] void run_avx512(bool* o, const T* a, ptrdiff_t sa, const T* b, ptrdiff_t sb,
                                                         size_t n, Pred& pred) {
  size_t i = 0;
  switch ((sa + 1) * 3 + (sb + 1)) {
    case 8: i = masked_turns<1, 1, T, Pred>(o, a, b, n); break;
    case 7: i = masked_turns<1, 0, T, Pred>(o, a, b, n); break;
    case 5: i = masked_turns<0, 1, T, Pred>(o, a, b, n); break;
    case 6: i = masked_turns<1, -1, T, Pred>(o, a, b, n); break;
    case 2: i = masked_turns<-1, 1, T, Pred>(o, a, b, n); break;
    case 0: i = masked_turns<-1, -1, T, Pred>(o, a, b, n); break;
    case 1: i = masked_turns<-1, 0, T, Pred>(o, a, b, n); break;
    case 3: i = masked_turns<0, -1, T, Pred>(o, a, b, n); break;
    default: break;
  }
  const ptrdiff_t k = static_cast<ptrdiff_t>(i);
  detail::run3(o + k, 1, a + k * sa, sa, b + k * sb, sb, n - i, pred);
}

template <class A, class B, class Pred>
[[gnu::target("avx2"), gnu::flatten]] void run_avx2(bool* o, ptrdiff_t so, const A* a, ptrdiff_t sa, const B* b,
                                                    ptrdiff_t sb, size_t n, bool stream, bool masked, Pred& pred) {
  if constexpr (masked_order_v<A, B, Pred>) {
    if (masked && so == 1 && packed_step(sa) && packed_step(sb)) return run_avx512(o, a, sa, b, sb, n, pred);
  }
  size_t i = 0;
  if (so == 1 && packed_step(sa) && packed_step(sb)) {
    // streamed: the bytes up to a 32-byte boundary one at a time first
    if (stream) {
      i = std::min(n, (32 - reinterpret_cast<uintptr_t>(o) % 32) % 32);
      detail::run3(o, so, a, sa, b, sb, i, pred);
    } else if (n >= 128 && (sa == 1 || sb == 1)) {
      // else the elements up to the first forward operand's 32-byte
      // boundary (runs of a few turns aside): numpy's large arrays start 16
      // bytes past a line, and a pass over 3e4 doubles whose every other load
      // crossed two lines took 1.2 times as long
      const auto at = reinterpret_cast<uintptr_t>(sa == 1 ? static_cast<const void*>(a) : static_cast<const void*>(b));
      if (at % sizeof(A) == 0) i = std::min(n, (32 - at % 32) % 32 / sizeof(A));
      detail::run3(o, so, a, sa, b, sb, i, pred);
    }
    const ptrdiff_t h = static_cast<ptrdiff_t>(i);
    bool* const o0 = o + h;
    const A* const a0 = a + h * sa;
    const B* const b0 = b + h * sb;
    const size_t left = n - i;
    // (both still: a 0-d pair, never a run of the walk)
    switch ((sa + 1) * 3 + (sb + 1)) {
      case 8: i += packs<1, 1>(o0, a0, b0, left, stream, pred); break;
      case 7: i += packs<1, 0>(o0, a0, b0, left, stream, pred); break;
      case 5: i += packs<0, 1>(o0, a0, b0, left, stream, pred); break;
      case 6: i += packs<1, -1>(o0, a0, b0, left, stream, pred); break;
      case 2: i += packs<-1, 1>(o0, a0, b0, left, stream, pred); break;
      case 0: i += packs<-1, -1>(o0, a0, b0, left, stream, pred); break;
      case 1: i += packs<-1, 0>(o0, a0, b0, left, stream, pred); break;
      case 3: i += packs<0, -1>(o0, a0, b0, left, stream, pred); break;
      default: break;
    }
    if (stream) _mm_sfence();  // the streamed lines reach memory before anyone reads them
  }
  const ptrdiff_t k = static_cast<ptrdiff_t>(i);
  detail::run3(o + k * so, so, a + k * sa, sa, b + k * sb, sb, n - i, pred);
}

// The walk's plan taken in runs of whole rows where its rows are short (detail::by_whole_rows).
template <class A, class B, class Pred>
[[gnu::target("avx2"), gnu::flatten]] bool whole_rows_avx2(bool* o, const A* a, const B* b, const detail::Runs<3>& r,
                                                            bool par, bool stream, bool masked, Pred& pred) {
  return detail::by_whole_rows(r, par, a, b, [&](ptrdiff_t at, const A* x, const B* y, size_t count) {
    run_avx2(o + at, 1, x, 1, y, 1, count, stream, masked, pred);
  });
}

template <class A, class B, class Pred>
NdArray<bool> numbers(const NdView<const A>& a, const NdView<const B>& b, bool par, Pred pred) {
  if constexpr (sizeof(A) == sizeof(B) && (sizeof(A) == 8 || sizeof(A) == 4)) {
    if (simd::has_avx2()) {
      const bool avx512 = masked_order_v<A, B, Pred> && simd::has_avx512();
      // (a run with a 0-d operand is short: at most 4096 cells)
      auto run = [&](bool* o, const A* x, ptrdiff_t sx, const B* y, ptrdiff_t sy, size_t n) {
        run_avx2(o, 1, x, sx, y, sy, n, false, avx512, pred);
      };
      if (std::optional<NdArray<bool>> out = run_with_0d<bool>(a, b, run)) return std::move(*out);
      auto walk = [&](const NdView<const A>& va, const NdView<const B>& vb) {
        NdArray<bool> out = alloc_in_order<bool>(va.shape, result_order(va, vb));
        const Strides* st[3] = {&out.view.strides, &va.strides, &vb.strides};
        const detail::Runs<3> r = detail::plan_runs<3>(out.view.shape, st);
        bool* o = out.view.ptr;
        const size_t bytes = shape_size(out.view.shape) * sizeof(A);
        const bool stream = bytes >= kStreamBytes, masked = avx512 && bytes <= kMaskedBytes;
        if (whole_rows_avx2(o, va.ptr, vb.ptr, r, par, stream, masked, pred)) return out;
        detail::walk_all(r, par, [&](const ptrdiff_t* off, const ptrdiff_t* inner, size_t n) {
          run_avx2(o + off[0], inner[0], va.ptr + off[1], inner[1], vb.ptr + off[2], inner[2], n, stream, masked,
                   pred);
        });
        return out;
      };
      if (a.shape == b.shape) return walk(a, b);
      auto [va, vb] = broadcast_with(a, b);
      return walk(va, vb);
    }
  }
  return frame<true>(a, b, par, pred);
}

// Two operands of one shape that both lie densely in one order: one run over
// their blocks, as the walk would take them (it merges such axes into one
// run), into a result in that order, without the walk's plan.
// (A and B of one size take the packs of run_avx2, others the compiler's
// AVX2 build of the element loop, as frame<true> gives them.)
template <class A, class B, class Pred>
NdArray<bool> alike(const A* a, const B* b, const Shape& shape, Order order, bool par, Pred pred) {
  NdArray<bool> out = alloc_in_order<bool>(shape, order);
  bool* const o = out.view.ptr;
  const size_t n = out.view.size();
  const bool stream = n * sizeof(A) >= kStreamBytes;
  const bool avx2 = simd::has_avx2();
  const bool masked = masked_order_v<A, B, Pred> && simd::has_avx512() && n * sizeof(A) <= kMaskedBytes;
  auto run = [&](size_t i, size_t e) {
    if constexpr (sizeof(A) == sizeof(B) && (sizeof(A) == 8 || sizeof(A) == 4)) {
      if (avx2) return run_avx2(o + i, 1, a + i, 1, b + i, 1, e - i, stream, masked, pred);
    } else {
      if (avx2) return detail::run3_avx2(o + i, 1, a + i, 1, b + i, 1, e - i, pred);
    }
    detail::run3(o + i, 1, a + i, 1, b + i, 1, e - i, pred);
  };
  if (par && n >= 2 * kParChunk)
    pool::parallel_for(n, [&](size_t i, size_t e) { run(i, e); }, kParChunk);
  else
    run(0, n);
  return out;
}

// The bits of a slot (or of a pack's slots) read as another 8-byte type.
template <class To, class P>
VX_INLINE vx::Pack<To, sizeof(P) / 8> bits_as(P x) {
  return std::bit_cast<vx::Pack<To, sizeof(P) / 8>>(x);
}

// A 64-bit integer x as s + e exactly, s its nearest double and e the
// rounding error (a double too): the high half (2^32 apart) and the low half
// are exact doubles, placed in the mantissa of 2^52 (AVX2 has no 64-bit
// conversion), and their sum with its error (Knuth's two-sum) is x.
template <class I, class P>
VX_INLINE void nearest_and_error(P x, vx::Pack<double, sizeof(P) / 8>& s, vx::Pack<double, sizeof(P) / 8>& e) {
  constexpr uint64_t two52 = 0x4330000000000000u;                     // the bits of 2^52
  constexpr uint64_t bias = std::is_signed_v<I> ? 0x80000000u : 0u;  // the high half made unsigned
  const auto u = bits_as<uint64_t>(x);
  const auto hi = (bits_as<double>(((u >> 32) ^ bias) | two52) - (0x1p52 + double(bias))) * 0x1p32;
  const auto lo = bits_as<double>((u & 0xFFFFFFFFu) | two52) - 0x1p52;
  s = hi + lo;
  const auto b = s - hi;
  e = (hi - (s - b)) + (lo - b);
}

}  // namespace

// The predicates take elements and packs alike (a pack gives a mask).
template <class T>
NdArray<bool> same(Cmp op, const NdView<const T>& a, const NdView<const T>& b, bool par) {
  // > and >= run as < and <= of the operands swapped: shapes that do not
  // broadcast are named in the caller's order first (a 0-d one, x > 0,
  // meets every shape: no common shape is made for it)
  if ((op == Cmp::Gt || op == Cmp::Ge) && a.ndim() != 0 && b.ndim() != 0 && a.shape != b.shape)
    (void)co_broadcast(a.shape, b.shape);
  switch (op) {
    case Cmp::Lt: return numbers(a, b, par, Lt{});
    case Cmp::Le: return numbers(a, b, par, Le{});
    case Cmp::Gt: return numbers(b, a, par, Lt{});
    case Cmp::Ge: return numbers(b, a, par, Le{});
    case Cmp::Eq: return numbers(a, b, par, Eq{});
    case Cmp::Ne: return numbers(a, b, par, Ne{});
  }
  panic("internal error: entered unreachable code");
}

template <class T>
NdArray<bool> same_alike(Cmp op, const T* x, const T* y, const Shape& s, Order order, bool par) {
  switch (op) {
    case Cmp::Lt: return alike(x, y, s, order, par, Lt{});
    case Cmp::Le: return alike(x, y, s, order, par, Le{});
    case Cmp::Gt: return alike(y, x, s, order, par, Lt{});
    case Cmp::Ge: return alike(y, x, s, order, par, Le{});
    case Cmp::Eq: return alike(x, y, s, order, par, Eq{});
    case Cmp::Ne: return alike(x, y, s, order, par, Ne{});
  }
  panic("internal error: entered unreachable code");
}

template <class T>
NdArray<bool> same_number(Cmp op, const T* x, T y, const Shape& s, Order order) {
  NdArray<bool> out = alloc_in_order<bool>(s, order);
  bool* const o = out.view.ptr;
  const size_t n = out.view.size();
  const bool avx2 = simd::has_avx2(), avx512 = simd::has_avx512();
  // (the array steps by 1, the number stands still: numbers()' run with a 0-d operand)
  const auto run = [&](const T* a, ptrdiff_t sa, const T* b, ptrdiff_t sb, auto pred) {
    if (avx2)
      run_avx2(o, 1, a, sa, b, sb, n, false, masked_order_v<T, T, decltype(pred)> && avx512, pred);
    else
      detail::run3(o, 1, a, sa, b, sb, n, pred);
  };
  switch (op) {
    case Cmp::Lt: run(x, 1, &y, 0, Lt{}); break;
    case Cmp::Le: run(x, 1, &y, 0, Le{}); break;
    case Cmp::Gt: run(&y, 0, x, 1, Lt{}); break;
    case Cmp::Ge: run(&y, 0, x, 1, Le{}); break;
    case Cmp::Eq: run(x, 1, &y, 0, Eq{}); break;
    case Cmp::Ne: run(x, 1, &y, 0, Ne{}); break;
  }
  return out;
}

// A 64-bit integer x against a double y exactly, on elements and packs
// alike and with no branch (so the runs compare 32 a turn): x as its nearest
// double s and the error e of that rounding.  Rounding keeps the order, so s
// alone decides unless s equals y, and then the sign of e (a whole number)
// does; NaN is unordered.  x > y is -x < -y (the products by -1 exact), and
// x <= y is x < y with e < 0.5 in place of e < 0: one walk serves the four
// orders, one each equality and inequality.
namespace {

// go(pred) with the exact predicate of op for I against a double (three
// walks a pair: the four orders by a direction and a bound, equality,
// inequality).
template <class I, class Go>
NdArray<bool> int_double_rule(Cmp op, Go&& go) {
  using vx::both, vx::either;
  const auto equal = [](auto x, auto y) [[gnu::always_inline]] {
    vx::Pack<double, sizeof(x) / 8> s, e;
    nearest_and_error<I>(x, s, e);
    return both(s == y, e == 0.0);
  };
  if (op == Cmp::Eq) return go(equal);
  if (op == Cmp::Ne) return go([equal](auto x, auto y) [[gnu::always_inline]] { return vx::negate(equal(x, y)); });
  const double dir = op == Cmp::Lt || op == Cmp::Le ? 1.0 : -1.0;
  const double bound = op == Cmp::Le || op == Cmp::Ge ? 0.5 : 0.0;
  return go([dir, bound](auto x, auto y) [[gnu::always_inline]] {
    vx::Pack<double, sizeof(x) / 8> s, e;
    nearest_and_error<I>(x, s, e);
    return either(s * dir < y * dir, both(s == y, e * dir < bound));
  });
}

}  // namespace

template <class I>
NdArray<bool> int_double(Cmp op, const NdView<const I>& a, const NdView<const double>& b, bool par) {
  return int_double_rule<I>(op, [&](auto pred) { return numbers(a, b, par, pred); });
}

namespace {

// A's cells as B, kStage at a time into a stretch on the stack (by the
// cast's rule, as the ladder's cast into B or its widened walk takes them),
// against B's cells by the runs of one type (run_avx2, AVX-512's masks
// included): the loop of the widening compare, whose 64-bit answers the
// compiler narrows to bytes one at a time, took 1.1-2.5 times as long at 1e4.
constexpr size_t kStage = 512;

// Cells of A compared as UA and of B as UB, each stretch of kStage cells of
// an operand of another type first staged so on the stack (stage_cells),
// then pred(a, b), or with `swap` pred(b, a) (UA and UB alike only), by the
// runs of UA and UB.
template <class UA, class UB, class A, class B, class Pred>
NdArray<bool> staged(const cell_read_t<A>* a, const cell_read_t<B>* b, bool swap, const Shape& shape, Order order,
                     bool par, Pred pred) {
  constexpr bool packed = sizeof(UA) == sizeof(UB) && (sizeof(UA) == 8 || sizeof(UA) == 4);
  NdArray<bool> out = alloc_in_order<bool>(shape, order);
  bool* const o = out.view.ptr;
  const size_t n = out.view.size();
  const bool stream = n * sizeof(UB) >= kStreamBytes;
  const bool avx2 = packed && simd::has_avx2(), avx512 = simd::has_avx512();
  const bool masked = masked_order_v<UA, UB, Pred> && avx512 && n * sizeof(UB) <= kMaskedBytes;
  const int width = vector_width();
  const auto compare = [&](bool* to, const auto* x, const auto* y, size_t k) {
    if constexpr (packed) {
      if (avx2) return run_avx2(to, 1, x, 1, y, 1, k, stream, masked, pred);
    }
    detail::run3(to, 1, x, 1, y, 1, k, pred);
  };
  auto run = [&](size_t i, size_t e) {
    alignas(64) UA stage_x[std::is_same_v<UA, A> ? 1 : kStage];
    alignas(64) UB stage_y[std::is_same_v<UB, B> ? 1 : kStage];
    for (size_t at = i; at < e; at += kStage) {
      const size_t k = std::min(kStage, e - at);
      const UA* x;
      const UB* y;
      if constexpr (!std::is_same_v<UA, A>) {
        stage_cells<UA, A>(a + at, stage_x, k, width);
        x = stage_x;
      } else {
        x = a + at;
      }
      if constexpr (!std::is_same_v<UB, B>) {
        stage_cells<UB, B>(b + at, stage_y, k, width);
        y = stage_y;
      } else {
        y = b + at;
      }
      if constexpr (std::is_same_v<UA, UB>) {
        if (swap) {
          compare(o + at, y, x, k);
          continue;
        }
      }
      compare(o + at, x, y, k);
    }
  };
  if (par && n >= 2 * kParChunk)
    pool::parallel_for(n, [&](size_t i, size_t e) { run(i, e); }, kParChunk);
  else
    run(0, n);
  return out;
}

// go(pred) with the exact predicate of op for a signed 64-bit integer x
// against a Usize y on elements and packs alike (a negative x is below
// every y, else both compare as Usize).
template <class Go>
NdArray<bool> int_usize_rule(Cmp op, Go&& go) {
  using vx::both, vx::either;
  switch (op) {
    case Cmp::Lt: return go([](auto x, auto y) [[gnu::always_inline]] { return either(x < 0, bits_as<uint64_t>(x) < y); });
    case Cmp::Le: return go([](auto x, auto y) [[gnu::always_inline]] { return either(x < 0, bits_as<uint64_t>(x) <= y); });
    case Cmp::Gt: return go([](auto x, auto y) [[gnu::always_inline]] { return both(x >= 0, bits_as<uint64_t>(x) > y); });
    case Cmp::Ge: return go([](auto x, auto y) [[gnu::always_inline]] { return both(x >= 0, bits_as<uint64_t>(x) >= y); });
    case Cmp::Eq: return go([](auto x, auto y) [[gnu::always_inline]] { return both(x >= 0, bits_as<uint64_t>(x) == y); });
    case Cmp::Ne: break;
  }
  return go([](auto x, auto y) [[gnu::always_inline]] { return either(x < 0, bits_as<uint64_t>(x) != y); });
}

}  // namespace

namespace {

// I64 or Usize against F64 with AVX-512's own conversion: x as a double s (rounded,
// so the order is kept) and the error x - s exactly as an integer (s turned
// back by truncation, exact as s is whole; 2^63, which no I64 holds, turns
// back as -2^63, and the wrapping difference is still x - 2^63): s decides
// unless it equals y, and then the error's sign does, as in int_double_rule
// (the same answers, the exact ones), in a third of its operations.
template <class I, Cmp C, bool Full>
[[gnu::target(VX_AVX512), gnu::always_inline]] inline __mmask8 int_double_slots(const I* x, const double* y,
                                                                                __mmask8 live) {
  const __m512i xi = Full ? _mm512_loadu_si512(x) : _mm512_maskz_loadu_epi64(live, x);
  const __m512d yv = Full ? _mm512_loadu_pd(y) : _mm512_maskz_loadu_pd(live, y);
  __m512d sv;
  __m512i back;
  if constexpr (std::is_signed_v<I>) {
    sv = _mm512_cvtepi64_pd(xi);
    back = _mm512_cvttpd_epi64(sv);
  } else {
    // 2^64, which no Usize holds, turns back as 2^64 - 1: taken as 0, the
    // wrapping difference is x - 2^64 (below 0 as a signed integer)
    sv = _mm512_cvtepu64_pd(xi);
    back = _mm512_mask_mov_epi64(_mm512_cvttpd_epu64(sv), _mm512_cmp_pd_mask(sv, _mm512_set1_pd(0x1p64), _CMP_GE_OQ),
                                 _mm512_setzero_si512());
  }
  const __m512i e = _mm512_sub_epi64(xi, back);
  const __m512i z = _mm512_setzero_si512();
  const __mmask8 eq = _mm512_cmp_pd_mask(sv, yv, _CMP_EQ_OQ);
  if constexpr (C == Cmp::Eq) return _mm512_mask_cmp_epi64_mask(eq, e, z, _MM_CMPINT_EQ);
  if constexpr (C == Cmp::Ne) return static_cast<__mmask8>(~_mm512_mask_cmp_epi64_mask(eq, e, z, _MM_CMPINT_EQ));
  if constexpr (C == Cmp::Lt) return _mm512_cmp_pd_mask(sv, yv, _CMP_LT_OQ) | _mm512_mask_cmp_epi64_mask(eq, e, z, _MM_CMPINT_LT);
  if constexpr (C == Cmp::Le) return _mm512_cmp_pd_mask(sv, yv, _CMP_LT_OQ) | _mm512_mask_cmp_epi64_mask(eq, e, z, _MM_CMPINT_LE);
  if constexpr (C == Cmp::Gt) return _mm512_cmp_pd_mask(sv, yv, _CMP_GT_OQ) | _mm512_mask_cmp_epi64_mask(eq, e, z, _MM_CMPINT_NLE);
  return _mm512_cmp_pd_mask(sv, yv, _CMP_GT_OQ) | _mm512_mask_cmp_epi64_mask(eq, e, z, _MM_CMPINT_NLT);
}

// 32 answers a turn into o, the last turn's live slots read and written only.
template <class I, Cmp C>
[[gnu::target(VX_AVX512)]] void int_double_run_avx512(bool* o, const I* x, const double* y, size_t n) {
  const __m256i one = _mm256_set1_epi8(1);
  size_t i = 0;
  for (; i + 32 <= n; i += 32) {
    __mmask8 k[4];
#pragma GCC unroll 4
    for (int j = 0; j < 4; ++j) k[j] = int_double_slots<I, C, true>(x + i + 8 * j, y + i + 8 * j, 0xFF);
    const __mmask32 m = _mm512_kunpackw(_mm512_kunpackb(k[3], k[2]), _mm512_kunpackb(k[1], k[0]));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(o + i), _mm256_maskz_mov_epi8(m, one));
  }
  for (; i < n; i += 8) {
    const size_t left = std::min<size_t>(8, n - i);
    const auto live = static_cast<__mmask8>((1u << left) - 1);
    const __mmask8 m = int_double_slots<I, C, false>(x + i, y + i, live) & live;
    _mm_mask_storeu_epi8(o + i, live, _mm_maskz_mov_epi8(m, _mm_set1_epi8(1)));
  }
}

// mixed_alike of I64 or Usize and F64 (or F32 cells, made F64 kStage at a
// time on the stack) where AVX-512 runs: alike's result and pieces.
template <class I, class F>
NdArray<bool> int_double_alike_avx512(Cmp op, const I* x, const F* y, const Shape& shape, Order order, bool par) {
  NdArray<bool> out = alloc_in_order<bool>(shape, order);
  bool* const o = out.view.ptr;
  const size_t n = out.view.size();
  const auto loop = [op] {
    switch (op) {
      case Cmp::Lt: return &int_double_run_avx512<I, Cmp::Lt>;
      case Cmp::Le: return &int_double_run_avx512<I, Cmp::Le>;
      case Cmp::Gt: return &int_double_run_avx512<I, Cmp::Gt>;
      case Cmp::Ge: return &int_double_run_avx512<I, Cmp::Ge>;
      case Cmp::Eq: return &int_double_run_avx512<I, Cmp::Eq>;
      case Cmp::Ne: break;
    }
    return &int_double_run_avx512<I, Cmp::Ne>;
  }();
  const auto run = [&](size_t i, size_t e) {
    if constexpr (std::is_same_v<F, double>) {
      loop(o + i, x + i, y + i, e - i);
    } else {
      alignas(64) double stage[kStage];
      for (size_t at = i; at < e; at += kStage) {
        const size_t k = std::min(kStage, e - at);
        float_cells_avx512<double, F>(y + at, stage, k);
        loop(o + at, x + at, stage, k);
      }
    }
  };
  if (par && n >= 2 * kParChunk)
    pool::parallel_for(n, [&](size_t i, size_t e) { run(i, e); }, kParChunk);
  else
    run(0, n);
  return out;
}

}  // namespace

// The types mixed_alike compares a pair (A, B) in, as the ladder of
// `numeric` brings them there: F32 beside an integer as F64 (exactly), Bool
// as its partner, I32 as its partner (I64 beside Usize), F32 beside F64 as
// F64, the other integers as themselves.
template <class A, class B>
using second_as_t = std::conditional_t<std::is_same_v<B, float> && std::is_integral_v<A> && !std::is_same_v<A, bool>,
                                       double, B>;
template <class A, class B>
using first_as_t = std::conditional_t<
    std::is_same_v<A, bool>, second_as_t<A, B>,
    std::conditional_t<std::is_same_v<A, int32_t>,
                       std::conditional_t<std::is_same_v<B, uint64_t>, int64_t, second_as_t<A, B>>,
                       std::conditional_t<std::is_same_v<A, float>, double, A>>>;

template <class A, class B>
NdArray<bool> mixed_alike(Cmp op, const A* x, const B* y, const Shape& s, Order order, bool par) {
  using UA = first_as_t<A, B>;
  using UB = second_as_t<A, B>;
  const cell_read_t<A>* const a = read_cells(x);
  if constexpr (std::is_same_v<A, int64_t> && std::is_same_v<B, double>) {
    // (from kStreamBytes on the AVX2 run, which streams its stores, kept up
    // with memory better: 1e7 values took 1.05-1.2 times its time)
    if (simd::has_avx512() && shape_size(s) * sizeof(A) < kStreamBytes)
      return int_double_alike_avx512(op, x, y, s, order, par);
    return int_double_rule<A>(op, [&](auto pred) { return alike(x, y, s, order, par, pred); });
  } else if constexpr (std::is_same_v<A, uint64_t> && std::is_same_v<B, double>) {
    if (simd::has_avx512() && shape_size(s) * sizeof(A) < kStreamBytes)
      return int_double_alike_avx512(op, x, y, s, order, par);
    return int_double_rule<A>(op, [&](auto pred) { return alike(x, y, s, order, par, pred); });
  } else if constexpr (std::is_integral_v<UA> && std::is_same_v<UB, double>) {
    // a 64-bit integer against F32 cells made F64 (exactly), by int_double's predicates
    if (simd::has_avx512() && shape_size(s) * sizeof(A) < kStreamBytes)
      return int_double_alike_avx512(op, x, y, s, order, par);
    return int_double_rule<UA>(op, [&](auto pred) { return staged<UA, UB, A, B>(a, y, false, s, order, par, pred); });
  } else if constexpr (std::is_same_v<UA, int64_t> && std::is_same_v<UB, uint64_t>) {
    return int_usize_rule(op, [&](auto pred) { return staged<UA, UB, A, B>(a, y, false, s, order, par, pred); });
  } else {
    switch (op) {
      case Cmp::Lt: return staged<UA, UB, A, B>(a, y, false, s, order, par, Lt{});
      case Cmp::Le: return staged<UA, UB, A, B>(a, y, false, s, order, par, Le{});
      case Cmp::Gt: return staged<UA, UB, A, B>(a, y, true, s, order, par, Lt{});
      case Cmp::Ge: return staged<UA, UB, A, B>(a, y, true, s, order, par, Le{});
      case Cmp::Eq: return staged<UA, UB, A, B>(a, y, false, s, order, par, Eq{});
      case Cmp::Ne: return staged<UA, UB, A, B>(a, y, false, s, order, par, Ne{});
    }
    panic("internal error: entered unreachable code");
  }
}

template <class A, class W>
NdArray<bool> widened(Cmp op, const NdView<const A>& a, const NdView<const W>& b, bool par) {
  switch (op) {
    case Cmp::Lt: return numbers(a, b, par, [](A x, W y) { return static_cast<W>(x) < y; });
    case Cmp::Le: return numbers(a, b, par, [](A x, W y) { return static_cast<W>(x) <= y; });
    case Cmp::Gt: return numbers(a, b, par, [](A x, W y) { return static_cast<W>(x) > y; });
    case Cmp::Ge: return numbers(a, b, par, [](A x, W y) { return static_cast<W>(x) >= y; });
    case Cmp::Eq: return numbers(a, b, par, [](A x, W y) { return static_cast<W>(x) == y; });
    case Cmp::Ne: return numbers(a, b, par, [](A x, W y) { return static_cast<W>(x) != y; });
  }
  panic("internal error: entered unreachable code");
}

template NdArray<bool> same<double>(Cmp, const NdView<const double>&, const NdView<const double>&, bool);
template NdArray<bool> same<float>(Cmp, const NdView<const float>&, const NdView<const float>&, bool);
template NdArray<bool> same<int32_t>(Cmp, const NdView<const int32_t>&, const NdView<const int32_t>&, bool);
template NdArray<bool> same<int64_t>(Cmp, const NdView<const int64_t>&, const NdView<const int64_t>&, bool);
template NdArray<bool> same<uint64_t>(Cmp, const NdView<const uint64_t>&, const NdView<const uint64_t>&, bool);
template NdArray<bool> same_alike<double>(Cmp, const double*, const double*, const Shape&, Order, bool);
template NdArray<bool> same_alike<float>(Cmp, const float*, const float*, const Shape&, Order, bool);
template NdArray<bool> same_alike<int32_t>(Cmp, const int32_t*, const int32_t*, const Shape&, Order, bool);
template NdArray<bool> same_alike<int64_t>(Cmp, const int64_t*, const int64_t*, const Shape&, Order, bool);
template NdArray<bool> same_alike<uint64_t>(Cmp, const uint64_t*, const uint64_t*, const Shape&, Order, bool);
template NdArray<bool> same_number<double>(Cmp, const double*, double, const Shape&, Order);
template NdArray<bool> same_number<float>(Cmp, const float*, float, const Shape&, Order);
template NdArray<bool> same_number<int32_t>(Cmp, const int32_t*, int32_t, const Shape&, Order);
template NdArray<bool> same_number<int64_t>(Cmp, const int64_t*, int64_t, const Shape&, Order);
template NdArray<bool> same_number<uint64_t>(Cmp, const uint64_t*, uint64_t, const Shape&, Order);
template NdArray<bool> mixed_alike<float, double>(Cmp, const float*, const double*, const Shape&, Order, bool);
template NdArray<bool> mixed_alike<int32_t, double>(Cmp, const int32_t*, const double*, const Shape&, Order, bool);
template NdArray<bool> mixed_alike<int32_t, int64_t>(Cmp, const int32_t*, const int64_t*, const Shape&, Order, bool);
template NdArray<bool> mixed_alike<int64_t, double>(Cmp, const int64_t*, const double*, const Shape&, Order, bool);
template NdArray<bool> mixed_alike<bool, double>(Cmp, const bool*, const double*, const Shape&, Order, bool);
template NdArray<bool> mixed_alike<bool, float>(Cmp, const bool*, const float*, const Shape&, Order, bool);
template NdArray<bool> mixed_alike<bool, int64_t>(Cmp, const bool*, const int64_t*, const Shape&, Order, bool);
template NdArray<bool> mixed_alike<bool, int32_t>(Cmp, const bool*, const int32_t*, const Shape&, Order, bool);
template NdArray<bool> mixed_alike<bool, uint64_t>(Cmp, const bool*, const uint64_t*, const Shape&, Order, bool);
template NdArray<bool> mixed_alike<int32_t, float>(Cmp, const int32_t*, const float*, const Shape&, Order, bool);
template NdArray<bool> mixed_alike<int64_t, float>(Cmp, const int64_t*, const float*, const Shape&, Order, bool);
template NdArray<bool> mixed_alike<uint64_t, float>(Cmp, const uint64_t*, const float*, const Shape&, Order, bool);
template NdArray<bool> mixed_alike<uint64_t, double>(Cmp, const uint64_t*, const double*, const Shape&, Order, bool);
template NdArray<bool> mixed_alike<int64_t, uint64_t>(Cmp, const int64_t*, const uint64_t*, const Shape&, Order, bool);
template NdArray<bool> mixed_alike<int32_t, uint64_t>(Cmp, const int32_t*, const uint64_t*, const Shape&, Order, bool);
template NdArray<bool> int_double<int64_t>(Cmp, const NdView<const int64_t>&, const NdView<const double>&, bool);
template NdArray<bool> int_double<uint64_t>(Cmp, const NdView<const uint64_t>&, const NdView<const double>&, bool);
template NdArray<bool> widened<float, double>(Cmp, const NdView<const float>&, const NdView<const double>&, bool);
template NdArray<bool> widened<int32_t, double>(Cmp, const NdView<const int32_t>&, const NdView<const double>&, bool);
template NdArray<bool> widened<int32_t, int64_t>(Cmp, const NdView<const int32_t>&, const NdView<const int64_t>&, bool);

}  // namespace vornix::cmp_impl
