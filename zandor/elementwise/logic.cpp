#include "logic.hpp"

#include <immintrin.h>

#include <atomic>

#include "binary.hpp"
#include "zandor/base/cpu.hpp"
#include "zandor/base/pack.hpp"
#include "zandor/base/pool.hpp"

namespace vornix {

namespace {

NdView<uint8_t> bytes_mut(const NdView<bool>& v) {
  return NdView<uint8_t>(reinterpret_cast<uint8_t*>(v.ptr), v.shape, v.strides);
}

// The truth-value operations on bytes (non-zero is true) giving 0 or 1, on
// single bytes and on vectors of them alike; not reads its first operand.
struct And {
  static constexpr size_t reads = 2;
  template <class V>
  VX_INLINE V operator()(V x, V y) const {
    return static_cast<V>((x != 0) & (y != 0) & 1);
  }
};
struct Or {
  static constexpr size_t reads = 2;
  template <class V>
  VX_INLINE V operator()(V x, V y) const {
    return static_cast<V>(((x | y) != 0) & 1);
  }
};
struct Not {
  static constexpr size_t reads = 1;
  template <class V>
  VX_INLINE V operator()(V x, V) const {
    return static_cast<V>((x == 0) & 1);
  }
};

// A walk whose operands and result together span this many bytes writes a
// new result with streaming stores: it leaves the caches before anyone reads
// it (the last-level cache is shared, and the data around it fills it), and a
// plain store reads each line of it first.  Three quarters of a 32 MiB cache:
// from 16 MiB, ~ of 1e7 bools (20 MB) took 1.4 times as long streamed, while
// & of two (30 MB) takes 0.7 of the time of plain stores.
constexpr size_t kStreamBytes = size_t(24) << 20;

using Bytes = vx::Pack<uint8_t, 32>;

// Operands with gaps between their elements (views with steps, reversed
// ones, columns) are gathered into stretches of adjacent bytes on the stack,
// which the vector walk then reads like any other: element by element the
// walk took three cycles a byte.

constexpr size_t kStretch = 512;    // elements gathered at a time
constexpr ptrdiff_t kMaxPick = 8;   // the largest step gathered by shuffles

// The shuffles that gather the elements of step s (2 to kMaxPick) from the s
// pairs of 16-byte pieces holding 32 of them: pair c holds bytes 16c.. of
// both halves (elements 0-15 and 16-31), and gives element i of a half where
// byte i*s is among its bytes (0x80 zeroes the others).
struct PickTables {
  alignas(32) uint8_t mask[kMaxPick + 1][kMaxPick][32] = {};
};
constexpr PickTables make_picks() {
  PickTables t;
  for (ptrdiff_t s = 2; s <= kMaxPick; ++s)
    for (ptrdiff_t c = 0; c < s; ++c)
      for (ptrdiff_t i = 0; i < 32; ++i) {
        const ptrdiff_t at = (i % 16) * s - 16 * c;
        t.mask[s][c][i] = at >= 0 && at < 16 ? static_cast<uint8_t>(at) : 0x80;
      }
  return t;
}
constexpr PickTables kPicks = make_picks();

[[gnu::target("avx2"), gnu::always_inline]] inline __m256i load32(const uint8_t* p) {
  return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}
[[gnu::target("avx2"), gnu::always_inline]] inline void store32(uint8_t* p, __m256i x) {
  _mm256_store_si256(reinterpret_cast<__m256i*>(p), x);
}
[[gnu::target("avx2"), gnu::always_inline]] inline __m256i reversed32(__m256i x) {
  const __m256i back = _mm256_setr_epi8(15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 15, 14, 13, 12, 11, 10,
                                        9, 8, 7, 6, 5, 4, 3, 2, 1, 0);
  return _mm256_permute4x64_epi64(_mm256_shuffle_epi8(x, back), 0x4e);
}
// Elements p[0], p[2], ..., p[62]: the low bytes of 32 16-bit words.
[[gnu::target("avx2"), gnu::always_inline]] inline __m256i step2_32(const uint8_t* p) {
  const __m256i low = _mm256_set1_epi16(0xff);
  const __m256i x = _mm256_and_si256(load32(p), low), y = _mm256_and_si256(load32(p + 32), low);
  return _mm256_permute4x64_epi64(_mm256_packus_epi16(x, y), 0xd8);
}
// Elements p[0], p[s], ..., p[31 s] for 2 <= s <= kMaxPick.
[[gnu::target("avx2"), gnu::always_inline]] inline __m256i picked32(const uint8_t* p, ptrdiff_t s) {
  __m256i r = _mm256_setzero_si256();
  for (ptrdiff_t c = 0; c < s; ++c) {
    const __m128i lo = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * c));
    const __m128i hi = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * (s + c)));
    const __m256i both = _mm256_inserti128_si256(_mm256_castsi128_si256(lo), hi, 1);
    const __m256i pick = _mm256_load_si256(reinterpret_cast<const __m256i*>(kPicks.mask[s][c]));
    r = _mm256_or_si256(r, _mm256_shuffle_epi8(both, pick));
  }
  return r;
}

// How far the gathers of a step read beside the elements they gather: a
// pack of 32 elements from p reads bytes up to p + 32 s - 1 for a step s of
// 2 or more (one element after the pack must exist), and for a step of -2 or
// less, gathered upwards from its last element, up to |s| - 1 bytes past its
// first one (one element before it must exist).  Steps of 1, -1 and larger
// ones read their elements only.
constexpr bool reads_past_end(ptrdiff_t s) { return s >= 2 && s <= kMaxPick; }
constexpr bool reads_before_start(ptrdiff_t s) { return s <= -2 && s >= -kMaxPick; }

// Elements p[0], p[s], ..., p[(n - 1) s] (n a multiple of 32) into `into`.
[[gnu::target("avx2"), gnu::flatten]] void gather_stretch(uint8_t* into, const uint8_t* p, ptrdiff_t s, size_t n) {
  const ptrdiff_t back = 31 * s;  // where a pack of negative step starts in memory
  if (s == -1) {
    for (size_t k = 0; k < n; k += 32) store32(into + k, reversed32(load32(p - static_cast<ptrdiff_t>(k) - 31)));
  } else if (s == 2) {
    for (size_t k = 0; k < n; k += 32) store32(into + k, step2_32(p + 2 * k));
  } else if (s == -2) {
    for (size_t k = 0; k < n; k += 32) store32(into + k, reversed32(step2_32(p - 2 * static_cast<ptrdiff_t>(k) + back)));
  } else if (reads_past_end(s)) {
    for (size_t k = 0; k < n; k += 32) store32(into + k, picked32(p + s * static_cast<ptrdiff_t>(k), s));
  } else if (reads_before_start(s)) {
    for (size_t k = 0; k < n; k += 32)
      store32(into + k, reversed32(picked32(p + s * static_cast<ptrdiff_t>(k) + back, -s)));
  } else {
    // four loads off one pointer: a step of the pointer each cost as much
    const ptrdiff_t s2 = 2 * s, s3 = 3 * s, s4 = 4 * s;
    for (size_t k = 0; k < n; k += 4, p += s4) {
      into[k] = p[0];
      into[k + 1] = p[s];
      into[k + 2] = p[s2];
      into[k + 3] = p[s3];
    }
  }
}

// The part of a run of n elements the packs take, [head, head + 32 m), given
// the steps of its operands: the gathers' reads stay between the first and
// the last element of every operand (numpy's memory, which its elements'
// span covers), and a streamed output starts at a 32-byte boundary.
struct PackedPart {
  size_t head = 0, end = 0;
};
inline PackedPart packed_part(size_t n, const ptrdiff_t* steps, size_t count, size_t align_head,
                              bool stream_boundary) {
  bool before = false, after = false;
  for (size_t k = 0; k < count; ++k) {
    before = before || reads_before_start(steps[k]);
    after = after || reads_past_end(steps[k]);
  }
  PackedPart part;
  // a pack of 32 bytes later keeps a streamed output on its boundaries
  part.head = std::min(n, before && align_head == 0 ? (stream_boundary ? size_t(32) : size_t(1)) : align_head);
  const size_t rest = n - part.head, spare = after ? 1 : 0;
  part.end = part.head + (rest > spare ? (rest - spare) / 32 * 32 : 0);
  return part;
}

// o[j] = op(x[j], y[j]) for j < n (a multiple of 32), 32 bytes a turn; an
// operand of step 0 gives its byte (x0, y0 broadcast) to every slot.
template <class Op>
[[gnu::target("avx2"), gnu::always_inline]] inline void packs_into(uint8_t* o, const uint8_t* x, ptrdiff_t sx,
                                                                   Bytes x0, const uint8_t* y, ptrdiff_t sy,
                                                                   Bytes y0, size_t n, bool stream, Op& op) {
  for (size_t j = 0; j < n; j += 32) {
    const Bytes r = op(sx ? vx::load<uint8_t, 32>(x + j) : x0, sy ? vx::load<uint8_t, 32>(y + j) : y0);
    if (stream)
      _mm256_stream_si256(reinterpret_cast<__m256i*>(o + j), reinterpret_cast<__m256i>(r));
    else
      vx::store<uint8_t, 32>(o + j, r);
  }
}

// One run with AVX2 whose output steps by 1: 32 bytes a turn, operands with
// gaps gathered first (streamed when `stream`: the bytes up to a 32-byte
// boundary of the output go one at a time first); any other run byte by byte.
template <class Op>
[[gnu::target("avx2"), gnu::flatten]] void run_avx2(uint8_t* o, ptrdiff_t so, const uint8_t* a, ptrdiff_t sa,
                                                    const uint8_t* b, ptrdiff_t sb, size_t n, bool stream, Op& op) {
  if (so != 1) {
    detail::run3(o, so, a, sa, b, sb, n, op);
    return;
  }
  if constexpr (Op::reads == 1) sb = 0;  // b is a itself, never read
  const ptrdiff_t steps[2] = {sa, sb};
  const size_t align_head = stream ? (32 - reinterpret_cast<uintptr_t>(o) % 32) % 32 : 0;
  const PackedPart part = packed_part(n, steps, 2, align_head, stream);
  detail::run3(o, so, a, sa, b, sb, part.head, op);
  // one broadcast each (the packs' splat inserts the byte 32 times)
  const Bytes xa = reinterpret_cast<Bytes>(_mm256_set1_epi8(static_cast<char>(sa ? 0 : *a)));
  const Bytes xb = reinterpret_cast<Bytes>(_mm256_set1_epi8(static_cast<char>(sb ? 0 : *b)));
  const ptrdiff_t at = static_cast<ptrdiff_t>(part.head);
  if ((sa == 0 || sa == 1) && (sb == 0 || sb == 1)) {
    packs_into(o + at, a + at * sa, sa, xa, b + at * sb, sb, xb, part.end - part.head, stream, op);
  } else {
    alignas(32) uint8_t ga[kStretch], gb[kStretch];
    for (size_t i = part.head; i < part.end; i += kStretch) {
      const size_t len = std::min(kStretch, part.end - i);
      const ptrdiff_t from = static_cast<ptrdiff_t>(i);
      // an operand's bytes as they lie when adjacent, else gathered
      auto stretch = [&](const uint8_t* p, ptrdiff_t s, uint8_t* into) {
        if (s == 0 || s == 1) return p + from * s;
        gather_stretch(into, p + from * s, s, len);
        return static_cast<const uint8_t*>(into);
      };
      packs_into(o + from, stretch(a, sa, ga), sa, xa, stretch(b, sb, gb), sb, xb, len, stream, op);
    }
  }
  if (stream) _mm_sfence();  // the streamed lines reach memory before anyone reads them
  const ptrdiff_t k = static_cast<ptrdiff_t>(part.end);
  detail::run3(o + k, so, a + k * sa, sa, b + k * sb, sb, n - part.end, op);
}

// The walk's plan taken in runs of whole rows where its rows are short (detail::by_whole_rows).
template <class Op>
[[gnu::target("avx2"), gnu::flatten]] bool whole_rows_avx2(uint8_t* o, const uint8_t* a, const uint8_t* b,
                                                            const detail::Runs<3>& r, bool par, bool stream, Op& op) {
  return detail::by_whole_rows(r, par, a, b, [&](ptrdiff_t at, const uint8_t* x, const uint8_t* y, size_t count) {
    run_avx2(o + at, 1, x, 1, y, 1, count, stream, op);
  });
}

// o = op(a, b) over three views of one shape; `fresh`: o is a new array
// (written over in place, its lines are in the caches already).
template <class Op>
void bytes_into(const NdView<uint8_t>& o, const NdView<const uint8_t>& a, const NdView<const uint8_t>& b, bool par,
                bool fresh, Op op) {
  const Strides* st[3] = {&o.strides, &a.strides, &b.strides};
  const detail::Runs<3> r = detail::plan_runs<3>(o.shape, st);
  const bool wide = simd::has_avx2();
  const bool stream = fresh && o.size() * (Op::reads + 1) >= kStreamBytes;
  if (wide && whole_rows_avx2(o.ptr, a.ptr, b.ptr, r, par, stream, op)) return;
  detail::walk_all(r, par, [&](const ptrdiff_t* off, const ptrdiff_t* inner, size_t n) {
    uint8_t* po = o.ptr + off[0];
    const uint8_t *pa = a.ptr + off[1], *pb = b.ptr + off[2];
    if (wide)
      run_avx2(po, inner[0], pa, inner[1], pb, inner[2], n, stream, op);
    else
      detail::run3(po, inner[0], pa, inner[1], pb, inner[2], n, op);
  });
}

// The same operations on 64 bytes with AVX-512, as the mask of the true
// results (the generic form above the compiler takes apart into bytes at
// this width).
[[gnu::target(VX_AVX512), gnu::always_inline]] inline __mmask64 truth512(And, __m512i x, __m512i y) {
  return _mm512_test_epi8_mask(x, x) & _mm512_test_epi8_mask(y, y);
}
[[gnu::target(VX_AVX512), gnu::always_inline]] inline __mmask64 truth512(Or, __m512i x, __m512i y) {
  return _mm512_test_epi8_mask(_mm512_or_si512(x, y), _mm512_or_si512(x, y));
}
[[gnu::target(VX_AVX512), gnu::always_inline]] inline __mmask64 truth512(Not, __m512i x, __m512i) {
  return _mm512_testn_epi8_mask(x, x);
}

// One series of n adjacent bytes each with AVX-512, 64 bytes a turn and the
// last part of a turn through masked loads and stores (which touch no byte
// outside the mask), so a short series costs no byte-by-byte tail: ~ and &
// of 1e3 bools spent about a sixth of their kernel's time on the last 8 bytes.
// Each turn reads its bytes before it writes, so o may be a.
template <class Op>
[[gnu::target(VX_AVX512), gnu::flatten]] void series_avx512(uint8_t* o, const uint8_t* a, const uint8_t* b, size_t n,
                                                             Op op) {
  const __m512i one = _mm512_set1_epi8(1);
  size_t j = 0;
  for (; j + 64 <= n; j += 64) {
    const __mmask64 t = truth512(op, _mm512_loadu_si512(a + j), _mm512_loadu_si512(b + j));
    _mm512_storeu_si512(o + j, _mm512_maskz_mov_epi8(t, one));
  }
  if (j == n) return;
  const __mmask64 k = ~uint64_t(0) >> (64 - (n - j));  // the n - j lowest bytes
  const __mmask64 t = truth512(op, _mm512_maskz_loadu_epi8(k, a + j), _mm512_maskz_loadu_epi8(k, b + j));
  _mm512_mask_storeu_epi8(o + j, k, _mm512_maskz_mov_epi8(t, one));
}

// The walk over one series of adjacent bytes each (the usual operands),
// as bytes_into walks it, without planning the walk or viewing the arrays
// (each view copies a shape and strides); false for a walk shared out.
template <class Op>
bool series_into(uint8_t* o, const uint8_t* a, const uint8_t* b, size_t n, bool par, bool fresh, Op op) {
  if (par && n >= 2 * kParChunk) return false;
  const bool stream = fresh && n * (Op::reads + 1) >= kStreamBytes;
  if (!stream && simd::has_avx512())
    series_avx512(o, a, b, n, op);
  else if (simd::has_avx2())
    run_avx2(o, 1, a, 1, b, 1, n, stream, op);
  else
    detail::run3(o, 1, a, 1, b, 1, n, op);
  return true;
}

// The lowest byte of a Bool array whose elements fill one block of memory
// in any order of its axes (C, F, reversed, 0-d; not empty), else nullptr:
// such arrays of one layout are walked as one series in memory order, the
// result laid out alike (planning the walk of 10 x 100 bools cost as much
// as walking them).
const uint8_t* series_bytes(const ArbArray<bool>& a) {
  const auto* first = reinterpret_cast<const uint8_t*>(a.first_cell());
  if (a.ndim() == 1 && a.strides()[0] == 1) return a.shape()[0] ? first : nullptr;  // (the usual operand)
  if (a.size() == 0) return nullptr;
  const std::optional<ptrdiff_t> lo = contiguous_block_offset(a.shape(), a.strides());
  return lo ? first + *lo : nullptr;
}

// Whether two arrays have one shape and their elements lie alike (the
// steps of axes of one element do not count).
bool same_layout(const ArbArray<bool>& a, const ArbArray<bool>& b) {
  if (a.shape() != b.shape()) return false;
  for (size_t i = 0; i < a.ndim(); ++i)
    if (a.shape()[i] > 1 && a.strides()[i] != b.strides()[i]) return false;
  return true;
}

// A new Bool array laid out as `a` is (one block: series_bytes), its lowest
// byte the first of its buffer.
NdArray<bool> alloc_series_like(const ArbArray<bool>& a, const uint8_t* lowest) {
  if (a.ndim() == 1 && a.strides()[0] == 1) return NdArray<bool>::uninit(Shape(a.shape()));
  const ptrdiff_t first = reinterpret_cast<const uint8_t*>(a.first_cell()) - lowest;
  return NdArray<bool>::with_layout(Shape(a.shape()), Strides(a.strides()), first);
}
uint8_t* lowest_byte(NdArray<bool>& out) { return reinterpret_cast<uint8_t*>(out.buf->data()); }

ArbArray<bool>& bool_operand(ArrOk& a) {
  if (!a.is<bool>()) panic_dtype();
  return a.get<bool>();
}

template <class Op>
ArrOk combine(ArrOk left, const ArrOk& right, bool par, Op op) {
  ArbArray<bool>& l = bool_operand(left);
  if (!right.is<bool>()) panic_dtype();
  const ArbArray<bool>& r = right.get<bool>();
  if (const uint8_t *x = series_bytes(l), *y = series_bytes(r);
      x && y && same_layout(l, r)) {
    const size_t n = l.size();
    if (l.owns_exclusively()) {
      uint8_t* o = const_cast<uint8_t*>(x);  // (its own memory, which only it holds)
      if (series_into(o, o, y, n, par, false, op)) return left;
    } else {
      NdArray<bool> out = alloc_series_like(l, x);
      if (series_into(lowest_byte(out), x, y, n, par, true, op)) return ArrOk(std::move(out));
    }
  }
  const NdView<const uint8_t> rb = bool_bytes(right.get<bool>().view());
  std::optional<NdView<const uint8_t>> stretched;
  Shape common = l.shape();
  if (l.shape() != rb.shape) {
    auto s = broadcast_shapes(l.shape(), rb.shape);
    if (!s) shapes_do_not_broadcast(kIncompatibleShape, l.shape(), rb.shape);
    if (!shape_count_fits(*s)) throw StrError(kBroadcastWith);
    common = std::move(*s);
    stretched = rb.broadcast_to(common);
    if (!stretched) shapes_do_not_broadcast(kIncompatibleShape, l.shape(), rb.shape);
  }
  const NdView<const uint8_t>& rv = stretched ? *stretched : rb;
  if (common == l.shape()) {
    if (l.owns_exclusively()) {
      const NdView<uint8_t> lv = bytes_mut(l.view_mut());
      bytes_into(lv, lv.as_const(), rv, par, false, op);
      return left;
    }
    const NdView<const uint8_t> lv = bool_bytes(l.view());
    NdArray<bool> out =
        lv.contiguous_block() ? alloc_layout_of<bool>(lv) : alloc_in_order<bool>(common, result_order(lv, rv));
    bytes_into(bytes_mut(out.view), lv, rv, par, true, op);
    return ArrOk(std::move(out));
  }
  auto lb = bool_bytes(l.view()).broadcast_to(common);
  if (!lb) shapes_do_not_broadcast(kIncompatibleShape, l.shape(), rb.shape);
  NdArray<bool> out = alloc_in_order<bool>(common, result_order(*lb, rv));
  bytes_into(bytes_mut(out.view), *lb, rv, par, true, op);
  return ArrOk(std::move(out));
}

}  // namespace

ArrOk logical_and(ArrOk left, const ArrOk& right, bool par) { return combine(std::move(left), right, par, And{}); }

ArrOk logical_or(ArrOk left, const ArrOk& right, bool par) { return combine(std::move(left), right, par, Or{}); }

ArrOk logical_not(ArrOk arr, bool par) {
  ArbArray<bool>& a = bool_operand(arr);
  if (const uint8_t* x = series_bytes(a)) {
    const size_t n = a.size();
    if (a.owns_exclusively()) {
      uint8_t* o = const_cast<uint8_t*>(x);  // (its own memory, which only it holds)
      if (series_into(o, o, o, n, par, false, Not{})) return arr;
    } else {
      NdArray<bool> out = alloc_series_like(a, x);
      if (series_into(lowest_byte(out), x, x, n, par, true, Not{})) return ArrOk(std::move(out));
    }
  }
  if (a.owns_exclusively()) {
    const NdView<uint8_t> v = bytes_mut(a.view_mut());
    bytes_into(v, v.as_const(), v.as_const(), par, false, Not{});
    return arr;
  }
  const NdView<const uint8_t> v = bool_bytes(a.view());
  NdArray<bool> out = alloc_layout_of<bool>(v);
  bytes_into(bytes_mut(out.view), v, v, par, true, Not{});
  return ArrOk(std::move(out));
}

namespace {

// Every bit of the bytes or-ed together (a loop the compiler vectorises).
inline uint8_t high_bits(const uint8_t* p, size_t n) {
  uint8_t high = 0;
  for (size_t i = 0; i < n; ++i) high |= p[i];
  return high;
}

// The same over a block, B bytes a pack, four packs a turn from a cache
// line on (the bytes before it one by one): loads that straddle two lines
// (numpy's buffers start 16 bytes past one) held the loop above to about
// 12 bytes a cycle.
template <int B>
VX_INLINE uint8_t block_high_bits(const uint8_t* p, size_t n) {
  using P = vx::Pack<uint8_t, B>;
  const size_t head = std::min(n, (64 - reinterpret_cast<uintptr_t>(p) % 64) % 64);
  uint8_t high = high_bits(p, head);
  P a{}, b{}, c{}, d{};
  size_t i = head;
  for (; i + 4 * B <= n; i += 4 * B) {
    a |= vx::load<uint8_t, B>(p + i);
    b |= vx::load<uint8_t, B>(p + i + B);
    c |= vx::load<uint8_t, B>(p + i + 2 * B);
    d |= vx::load<uint8_t, B>(p + i + 3 * B);
  }
  a |= b | c | d;
  for (int k = 0; k < B; ++k) high |= a[k];
  return high | high_bits(p + i, n - i);
}
[[gnu::target("avx2"), gnu::flatten]] uint8_t high_bits_avx2(const uint8_t* p, size_t n) {
  return block_high_bits<32>(p, n);
}
// With AVX-512 the bytes before the first line and after the last whole
// pack are read by masked loads (which touch no byte outside the mask):
// the loops over them had cost as much as the packs on 1e3 bytes.
[[gnu::target(VX_AVX512), gnu::always_inline]] inline __m512i first_bytes(const uint8_t* p, size_t k) {
  return _mm512_maskz_loadu_epi8(k >= 64 ? ~uint64_t(0) : (uint64_t(1) << k) - 1, p);
}
[[gnu::target(VX_AVX512), gnu::flatten]] uint8_t high_bits_avx512(const uint8_t* p, size_t n) {
  const size_t head = std::min(n, (64 - reinterpret_cast<uintptr_t>(p) % 64) % 64);
  __m512i a = first_bytes(p, head), b = _mm512_setzero_si512(), c = b, d = b;
  size_t i = head;
  for (; i + 256 <= n; i += 256) {
    a = _mm512_or_si512(a, _mm512_loadu_si512(p + i));
    b = _mm512_or_si512(b, _mm512_loadu_si512(p + i + 64));
    c = _mm512_or_si512(c, _mm512_loadu_si512(p + i + 128));
    d = _mm512_or_si512(d, _mm512_loadu_si512(p + i + 192));
  }
  for (; i + 64 <= n; i += 64) a = _mm512_or_si512(a, _mm512_loadu_si512(p + i));
  a = _mm512_or_si512(_mm512_or_si512(a, first_bytes(p + i, n - i)), _mm512_or_si512(b, _mm512_or_si512(c, d)));
  uint64_t w = static_cast<uint64_t>(_mm512_reduce_or_epi64(a));
  w |= w >> 32;
  w |= w >> 16;
  w |= w >> 8;
  return static_cast<uint8_t>(w);
}

// Large blocks of memory are looked at by the pool in pieces, by the rule
// of the operations without `par` (pool::worth_sharing): one core reads far
// less than the memory can give, and a whole check would cost as much as
// the operation after it.
constexpr size_t kPieceBytes = size_t(512) << 10;

uint8_t block_bits(const uint8_t* p, size_t n) {
  auto* const look_at = simd::has_avx512() ? &high_bits_avx512 : simd::has_avx2() ? &high_bits_avx2 : &high_bits;
  auto look = [&](size_t b, size_t e) { return look_at(p + b, e - b); };
  if (!pool::worth_sharing(n, n)) return look(0, n);
  std::atomic<uint8_t> seen{0};
  pool::parallel_for(n, [&](size_t b, size_t e) { seen.fetch_or(look(b, e), std::memory_order_relaxed); },
                     kPieceBytes, kPieceBytes);
  return seen.load();
}

// Element by element, four at a time into four words (one chain of ors
// kept the walk at one element a cycle).
inline uint8_t strided_bits(const uint8_t* p, ptrdiff_t s, size_t n) {
  uint8_t h0 = 0, h1 = 0, h2 = 0, h3 = 0;
  const ptrdiff_t s2 = 2 * s, s3 = 3 * s, s4 = 4 * s;
  size_t i = 0;
  for (; i + 4 <= n; i += 4, p += s4) {
    h0 |= p[0];
    h1 |= p[s];
    h2 |= p[s2];
    h3 |= p[s3];
  }
  for (; i < n; ++i, p += s) h0 |= *p;
  return h0 | h1 | h2 | h3;
}

// Every bit of the elements of one run (step s, n elements) or-ed together:
// steps the shuffles gather are gathered into stretches first.
[[gnu::target("avx2"), gnu::flatten]] uint8_t run_bits_avx2(const uint8_t* p, ptrdiff_t s, size_t n) {
  if (s == 1) return high_bits(p, n);
  if (s < 2 || s > kMaxPick) return strided_bits(p, s, n);
  const PackedPart part = packed_part(n, &s, 1, 0, false);
  uint8_t high = 0;
  alignas(32) uint8_t gathered[kStretch];
  for (size_t i = part.head; i < part.end; i += kStretch) {
    const size_t len = std::min(kStretch, part.end - i);
    gather_stretch(gathered, p + static_cast<ptrdiff_t>(i) * s, s, len);
    high |= high_bits(gathered, len);
  }
  return high | strided_bits(p, s, part.head) | strided_bits(p + static_cast<ptrdiff_t>(part.end) * s, s, n - part.end);
}

uint8_t run_bits(const uint8_t* p, ptrdiff_t s, size_t n) {
  return s == 1 ? high_bits(p, n) : strided_bits(p, s, n);
}

// Every bit of the elements of a view or-ed together, run by run (shared by
// the pool as the operations share theirs, by the memory they span).
uint8_t element_bits(const NdView<const uint8_t>& bytes, size_t span) {
  const Strides* st[1] = {&bytes.strides};
  const detail::Runs<1> r = detail::plan_runs<1>(bytes.shape, st);
  const bool wide = simd::has_avx2();
  std::atomic<uint8_t> seen{0};
  detail::walk_all(r, pool::worth_sharing(bytes.size(), span), [&](const ptrdiff_t* off, const ptrdiff_t* inner,
                                                                    size_t n) {
    const uint8_t* p = bytes.ptr + off[0];
    seen.fetch_or(wide ? run_bits_avx2(p, inner[0], n) : run_bits(p, inner[0], n), std::memory_order_relaxed);
  });
  return seen.load();
}

}  // namespace

bool only_zero_or_one(const uint8_t* p, size_t n) { return n == 0 || (block_bits(p, n) & 0xFE) == 0; }

bool only_zero_or_one(const NdView<const uint8_t>& bytes) {
  const size_t n = bytes.size();
  if (n == 0) return true;
  if (auto lo = bytes.contiguous_block()) return (block_bits(*lo, n) & 0xFE) == 0;
  // Elements with gaps between them: when they fill a quarter of the memory
  // from the lowest to the highest, that memory (numpy's own, between its
  // elements) is read whole as a block; only where some byte in it is
  // neither 0 nor 1, or the gaps are wider, are the elements looked at alone.
  const uint8_t* low = bytes.ptr;
  size_t span = 1;
  for (size_t d = 0; d < bytes.ndim(); ++d) {
    const ptrdiff_t reach = bytes.strides[d] * static_cast<ptrdiff_t>(bytes.shape[d] - 1);
    if (reach < 0) low += reach;
    span += static_cast<size_t>(reach < 0 ? -reach : reach);
  }
  if (span / 4 <= n && (block_bits(low, span) & 0xFE) == 0) return true;
  return (element_bits(bytes, span) & 0xFE) == 0;
}

}  // namespace vornix
