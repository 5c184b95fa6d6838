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
// plain store reads each line of it first.
constexpr size_t kStreamBytes = size_t(16) << 20;

using Bytes = vx::Pack<uint8_t, 32>;

// One run with AVX2: unit or zero steps 32 bytes a turn (streamed when
// `stream`: the bytes up to a 32-byte boundary of the output go one at a
// time first), the rest byte by byte.
template <class Op>
[[gnu::target("avx2"), gnu::flatten]] void run_avx2(uint8_t* o, ptrdiff_t so, const uint8_t* a, ptrdiff_t sa,
                                                    const uint8_t* b, ptrdiff_t sb, size_t n, bool stream, Op& op) {
  size_t i = 0;
  if (so == 1 && (sa == 0 || sa == 1) && (sb == 0 || sb == 1)) {
    if (stream) {
      i = std::min(n, (32 - reinterpret_cast<uintptr_t>(o) % 32) % 32);
      detail::run3(o, so, a, sa, b, sb, i, op);
    }
    const Bytes xa = vx::splat<uint8_t, 32>(sa ? 0 : *a), xb = vx::splat<uint8_t, 32>(sb ? 0 : *b);
    for (; i + 32 <= n; i += 32) {
      const Bytes x = sa ? vx::load<uint8_t, 32>(a + i) : xa, y = sb ? vx::load<uint8_t, 32>(b + i) : xb;
      const Bytes r = op(x, y);
      if (stream)
        _mm256_stream_si256(reinterpret_cast<__m256i*>(o + i), reinterpret_cast<__m256i>(r));
      else
        vx::store<uint8_t, 32>(o + i, r);
    }
    if (stream) _mm_sfence();  // the streamed lines reach memory before anyone reads them
  }
  const ptrdiff_t k = static_cast<ptrdiff_t>(i);
  detail::run3(o + k * so, so, a + k * sa, sa, b + k * sb, sb, n - i, op);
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
  detail::walk_all(r, par, [&](const ptrdiff_t* off, const ptrdiff_t* inner, size_t n) {
    uint8_t* po = o.ptr + off[0];
    const uint8_t *pa = a.ptr + off[1], *pb = b.ptr + off[2];
    if (wide)
      run_avx2(po, inner[0], pa, inner[1], pb, inner[2], n, stream, op);
    else
      detail::run3(po, inner[0], pa, inner[1], pb, inner[2], n, op);
  });
}

ArbArray<bool>& bool_operand(ArrOk& a) {
  if (!a.is<bool>()) panic_dtype();
  return a.get<bool>();
}

template <class Op>
ArrOk combine(ArrOk left, const ArrOk& right, bool par, Op op) {
  ArbArray<bool>& l = bool_operand(left);
  if (!right.is<bool>()) panic_dtype();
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
[[gnu::target("avx2"), gnu::flatten]] uint8_t high_bits_avx2(const uint8_t* p, size_t n) { return high_bits(p, n); }

// Large blocks of memory are looked at by the pool in pieces, by the rule
// of the operations without `par` (pool::worth_sharing): one core reads far
// less than the memory can give, and a whole check would cost as much as
// the operation after it.
constexpr size_t kPieceBytes = size_t(512) << 10;

uint8_t block_bits(const uint8_t* p, size_t n) {
  const bool wide = simd::has_avx2();
  auto look = [&](size_t b, size_t e) { return wide ? high_bits_avx2(p + b, e - b) : high_bits(p + b, e - b); };
  if (!pool::worth_sharing(n, n)) return look(0, n);
  std::atomic<uint8_t> seen{0};
  pool::parallel_for(n, [&](size_t b, size_t e) { seen.fetch_or(look(b, e), std::memory_order_relaxed); },
                     kPieceBytes, kPieceBytes);
  return seen.load();
}

}  // namespace

bool only_zero_or_one(const NdView<const uint8_t>& bytes) {
  const size_t n = bytes.size();
  if (n == 0) return true;
  if (auto lo = bytes.contiguous_block()) return (block_bits(*lo, n) & 0xFE) == 0;
  // Elements with gaps between them: when they fill a quarter of the memory
  // from the lowest to the highest, that memory (numpy's own, between its
  // elements) is read whole as a block; only where some byte in it is
  // neither 0 nor 1 are the elements looked at one by one.
  const uint8_t* low = bytes.ptr;
  size_t span = 1;
  for (size_t d = 0; d < bytes.ndim(); ++d) {
    const ptrdiff_t reach = bytes.strides[d] * static_cast<ptrdiff_t>(bytes.shape[d] - 1);
    if (reach < 0) low += reach;
    span += static_cast<size_t>(reach < 0 ? -reach : reach);
  }
  if (span / 4 <= n && (block_bits(low, span) & 0xFE) == 0) return true;
  uint8_t high = 0;
  for_each_ptr(bytes, [&](const uint8_t* p) { high |= *p; });
  return (high & 0xFE) == 0;
}

}  // namespace vornix
