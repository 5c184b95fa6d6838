// Comparisons of two numeric arrays of one element type, and the exact
// comparisons of 64-bit integers against doubles.  Greater-than and
// greater-or-equal of one type are less-than and less-or-equal with the
// operands exchanged (the frame treats both sides alike), so each type
// compiles four walks.  Float comparisons are IEEE's: NaN is unordered, -0.0
// equals 0.0.
#include <immintrin.h>

#include <bit>

#include "compare_impl.hpp"
#include "mask_bytes.hpp"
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

template <class A, class B, class Pred>
[[gnu::target("avx2"), gnu::flatten]] void run_avx2(bool* o, ptrdiff_t so, const A* a, ptrdiff_t sa, const B* b,
                                                    ptrdiff_t sb, size_t n, bool stream, Pred& pred) {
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
                                                            bool par, bool stream, Pred& pred) {
  return detail::by_whole_rows(r, par, a, b, [&](ptrdiff_t at, const A* x, const B* y, size_t count) {
    run_avx2(o + at, 1, x, 1, y, 1, count, stream, pred);
  });
}

template <class A, class B, class Pred>
NdArray<bool> numbers(const NdView<const A>& a, const NdView<const B>& b, bool par, Pred pred) {
  if constexpr (sizeof(A) == sizeof(B) && (sizeof(A) == 8 || sizeof(A) == 4)) {
    if (simd::has_avx2()) {
      auto run = [&](bool* o, const A* x, ptrdiff_t sx, const B* y, ptrdiff_t sy, size_t n) {
        run_avx2(o, 1, x, sx, y, sy, n, false, pred);
      };
      if (std::optional<NdArray<bool>> out = run_with_0d<bool>(a, b, run)) return std::move(*out);
      auto walk = [&](const NdView<const A>& va, const NdView<const B>& vb) {
        NdArray<bool> out = alloc_in_order<bool>(va.shape, result_order(va, vb));
        const Strides* st[3] = {&out.view.strides, &va.strides, &vb.strides};
        const detail::Runs<3> r = detail::plan_runs<3>(out.view.shape, st);
        bool* o = out.view.ptr;
        const bool stream = shape_size(out.view.shape) * sizeof(A) >= kStreamBytes;
        if (whole_rows_avx2(o, va.ptr, vb.ptr, r, par, stream, pred)) return out;
        detail::walk_all(r, par, [&](const ptrdiff_t* off, const ptrdiff_t* inner, size_t n) {
          run_avx2(o + off[0], inner[0], va.ptr + off[1], inner[1], vb.ptr + off[2], inner[2], n, stream, pred);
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
template <class T, class Pred>
NdArray<bool> alike(const T* a, const T* b, const Shape& shape, Order order, bool par, Pred pred) {
  NdArray<bool> out = alloc_in_order<bool>(shape, order);
  bool* const o = out.view.ptr;
  const size_t n = out.view.size();
  const bool stream = n * sizeof(T) >= kStreamBytes;
  const bool avx2 = simd::has_avx2();
  auto run = [&](size_t i, size_t e) {
    if (avx2) return run_avx2(o + i, 1, a + i, 1, b + i, 1, e - i, stream, pred);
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
  auto lt = [](auto x, auto y) { return x < y; };
  auto le = [](auto x, auto y) { return x <= y; };
  switch (op) {
    case Cmp::Lt: return numbers(a, b, par, lt);
    case Cmp::Le: return numbers(a, b, par, le);
    case Cmp::Gt: return numbers(b, a, par, lt);
    case Cmp::Ge: return numbers(b, a, par, le);
    case Cmp::Eq: return numbers(a, b, par, [](auto x, auto y) { return x == y; });
    case Cmp::Ne: return numbers(a, b, par, [](auto x, auto y) { return x != y; });
  }
  panic("internal error: entered unreachable code");
}

template <class T>
std::optional<NdArray<bool>> same_alike(Cmp op, const ArbArray<T>& a, const ArbArray<T>& b, bool par) {
  const std::optional<Order> order = alike_order(a.shape(), a.strides(), b.shape(), b.strides());
  if (!order) return std::nullopt;
  const T* const x = a.first_cell();
  const T* const y = b.first_cell();
  const Shape& s = a.shape();
  auto lt = [](auto u, auto v) { return u < v; };
  auto le = [](auto u, auto v) { return u <= v; };
  switch (op) {
    case Cmp::Lt: return alike(x, y, s, *order, par, lt);
    case Cmp::Le: return alike(x, y, s, *order, par, le);
    case Cmp::Gt: return alike(y, x, s, *order, par, lt);
    case Cmp::Ge: return alike(y, x, s, *order, par, le);
    case Cmp::Eq: return alike(x, y, s, *order, par, [](auto u, auto v) { return u == v; });
    case Cmp::Ne: return alike(x, y, s, *order, par, [](auto u, auto v) { return u != v; });
  }
  panic("internal error: entered unreachable code");
}

// A 64-bit integer x against a double y exactly, on elements and packs
// alike and with no branch (so the runs compare 32 a turn): x as its nearest
// double s and the error e of that rounding.  Rounding keeps the order, so s
// alone decides unless s equals y, and then the sign of e (a whole number)
// does; NaN is unordered.  x > y is -x < -y (the products by -1 exact), and
// x <= y is x < y with e < 0.5 in place of e < 0: one walk serves the four
// orders, one each equality and inequality.
template <class I>
NdArray<bool> int_double(Cmp op, const NdView<const I>& a, const NdView<const double>& b, bool par) {
  using vx::both, vx::either;
  const auto equal = [](auto x, auto y) [[gnu::always_inline]] {
    vx::Pack<double, sizeof(x) / 8> s, e;
    nearest_and_error<I>(x, s, e);
    return both(s == y, e == 0.0);
  };
  if (op == Cmp::Eq) return numbers(a, b, par, equal);
  if (op == Cmp::Ne)
    return numbers(a, b, par, [equal](auto x, auto y) [[gnu::always_inline]] { return vx::negate(equal(x, y)); });
  const double dir = op == Cmp::Lt || op == Cmp::Le ? 1.0 : -1.0;
  const double bound = op == Cmp::Le || op == Cmp::Ge ? 0.5 : 0.0;
  return numbers(a, b, par, [dir, bound](auto x, auto y) [[gnu::always_inline]] {
    vx::Pack<double, sizeof(x) / 8> s, e;
    nearest_and_error<I>(x, s, e);
    return either(s * dir < y * dir, both(s == y, e * dir < bound));
  });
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
template std::optional<NdArray<bool>> same_alike<double>(Cmp, const ArbArray<double>&, const ArbArray<double>&, bool);
template std::optional<NdArray<bool>> same_alike<float>(Cmp, const ArbArray<float>&, const ArbArray<float>&, bool);
template std::optional<NdArray<bool>> same_alike<int32_t>(Cmp, const ArbArray<int32_t>&, const ArbArray<int32_t>&, bool);
template std::optional<NdArray<bool>> same_alike<int64_t>(Cmp, const ArbArray<int64_t>&, const ArbArray<int64_t>&, bool);
template std::optional<NdArray<bool>> same_alike<uint64_t>(Cmp, const ArbArray<uint64_t>&, const ArbArray<uint64_t>&,
                                                           bool);
template NdArray<bool> int_double<int64_t>(Cmp, const NdView<const int64_t>&, const NdView<const double>&, bool);
template NdArray<bool> int_double<uint64_t>(Cmp, const NdView<const uint64_t>&, const NdView<const double>&, bool);
template NdArray<bool> widened<float, double>(Cmp, const NdView<const float>&, const NdView<const double>&, bool);
template NdArray<bool> widened<int32_t, double>(Cmp, const NdView<const int32_t>&, const NdView<const double>&, bool);
template NdArray<bool> widened<int32_t, int64_t>(Cmp, const NdView<const int32_t>&, const NdView<const int64_t>&, bool);

}  // namespace vornix::cmp_impl
