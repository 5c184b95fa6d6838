// The element-wise map frame: every element of an array turned into one
// output element by a kernel over blocks of doubles.
//
// The frame reads the cells (the ten numeric element types, each element as
// a double: integers to the nearest double, F32 widened exactly, a missing
// value - None of any nullable type, or NaN - as NaN), cuts the array into
// blocks and hands each block to the kernel; the kernel is a loop of one
// element function and nothing else.  So an operation costs one small
// function however many element types it takes, and the element types cost
// one reader each, shared by every operation.
//
// Layout: a view whose elements fill one block of memory (any order of the
// axes, strides of either sign) is walked in memory order and the output
// keeps its strides; any other view is read in row-major order into a
// row-major output.  The input is only read.
//
// map_plain / update_plain do the same for functions that keep an element's
// own type (abs, sign, negation), with no conversion to doubles.
#pragma once

#include <cstddef>

#include "zandor/base/cpu.hpp"
#include "zandor/base/pack.hpp"
#include "zandor/base/pool.hpp"
#include "zandor/core/arrok.hpp"
#include "binary.hpp"

namespace vornix {

// out[i] = f(in[i]) for i < n; `ctx` points at the kernel's parameters.
template <class Out>
using BlockFn = void (*)(const double* in, Out* out, size_t n, const void* ctx);
// The same loop over F32 cells, each widened (exactly) as it is loaded: the
// same doubles reach the same operations, without a pass that widens a
// block into a buffer first.
using BlockFnF32 = void (*)(const float* in, double* out, size_t n, const void* ctx);

// The build of each width of a kernel over F32 cells (all null where the
// kernel has none: the frame widens them into a buffer first).
struct F32Fns {
  BlockFnF32 base = nullptr;
  BlockFnF32 avx2 = nullptr;
  BlockFnF32 avx512 = nullptr;
};

// A kernel: its baseline loop and, where vectors pay, an AVX2 build of the
// same loop (the same IEEE operations, so the same bits).
template <class Out>
struct BlockKernel {
  BlockFn<Out> base;
  BlockFn<Out> avx2 = nullptr;
  const void* ctx = nullptr;
  BlockFn<Out> avx512 = nullptr;  // where twice AVX2's width pays
  // About how many elements of a light pass (a sign, a rounding) one element
  // costs: the functions computed by series share out their walk from that
  // many times fewer elements (pool::worth_sharing).
  size_t cost = 1;
  F32Fns f32{};  // (Out = double) the same builds over F32 cells
};

template <class Out>
BlockKernel<Out> costing(BlockKernel<Out> k, size_t cost) {
  k.cost = cost;
  return k;
}

// Numeric arrays (Usize, OptUsize, F32, F64, I32, I64, OptF64, OptF32, OptI32,
// OptI64); other element types stop with "not implemented: Not supported dtype
// in match_exprs".
NdArray<double> map_numeric_f64(const ArrOk& arr, const BlockKernel<double>& k);
// The same, an F64 array that nobody else holds and that fills one block of
// memory written over in place: the same blocks through the same kernel, so
// the same bits, without a second buffer to fill.
NdArray<double> map_numeric_f64(ArrOk&& arr, const BlockKernel<double>& k);
NdArray<bool> map_numeric_bool(const ArrOk& arr, const BlockKernel<bool>& k);

// Any element type that converts to F64 (cast.hpp): the numeric types are
// read in place, the others (Bool, text, date-times, time-deltas) converted
// to an F64 array first; Object and VecUsize stop as the conversion does.
NdArray<double> map_any_f64(ArrOk arr, const BlockKernel<double>& k);

// The same over a view of doubles.
NdArray<double> map_f64(const NdView<const double>& v, const BlockKernel<double>& k);

// The two builds of the block loop of an element function: `Op` holds the
// parameters, `Op::Out` is the output element and `op(x)` the function; F32
// cells (`In` float) are widened exactly as they are read.
template <class Op, class In = double>
[[gnu::flatten]] void block_loop_base(const In* in, typename Op::Out* out, size_t n, const void* c) {
  const Op& op = *static_cast<const Op*>(c);
  for (size_t i = 0; i < n; ++i) out[i] = op(static_cast<double>(in[i]));
}
template <class Op, class In = double>
[[gnu::target("avx2"), gnu::flatten]] void block_loop_avx2(const In* in, typename Op::Out* out, size_t n,
                                                           const void* c) {
  const Op& op = *static_cast<const Op*>(c);
  for (size_t i = 0; i < n; ++i) out[i] = op(static_cast<double>(in[i]));
}

// The kernel of `op` (which must outlive it); `vectors`: whether an AVX2 build
// is worth having (loops of library calls gain nothing from it).
template <class Op>
BlockKernel<typename Op::Out> block_kernel(const Op& op, bool vectors) {
  BlockKernel<typename Op::Out> k{&block_loop_base<Op>, vectors ? &block_loop_avx2<Op> : nullptr, &op};
  if constexpr (std::is_same_v<typename Op::Out, double>)
    if (vectors) k.f32 = {&block_loop_base<Op, float>, &block_loop_avx2<Op, float>};
  return k;
}

// f of every element of a view of plain numbers into a new array of U, laid
// out as map_keep_layout lays it out; the loop over a block of memory has an
// AVX2 build too (f does the same IEEE operations on every element, so the
// same bits), and so does `update` of a block in place; arithmetic with a
// bare number takes their AVX-512 builds too.
template <class U, class T, class F>
[[gnu::flatten]] void map_block_base(const T* in, U* out, size_t n, const F& f) {
  for (size_t i = 0; i < n; ++i) out[i] = f(in[i]);
}
template <class U, class T, class F>
[[gnu::target("avx2"), gnu::flatten]] void map_block_avx2(const T* in, U* out, size_t n, const F& f) {
  for (size_t i = 0; i < n; ++i) out[i] = f(in[i]);
}
template <class U, class T, class F>
[[gnu::target(VX_AVX512), gnu::flatten]] void map_block_avx512(const T* in, U* out, size_t n, const F& f) {
  for (size_t i = 0; i < n; ++i) out[i] = f(in[i]);
}
template <class T, class F>
[[gnu::flatten]] void update_block_base(T* p, size_t n, const F& f) {
  for (size_t i = 0; i < n; ++i) p[i] = f(p[i]);
}
template <class T, class F>
[[gnu::target("avx2"), gnu::flatten]] void update_block_avx2(T* p, size_t n, const F& f) {
  for (size_t i = 0; i < n; ++i) p[i] = f(p[i]);
}
template <class T, class F>
[[gnu::target(VX_AVX512), gnu::flatten]] void update_block_avx512(T* p, size_t n, const F& f) {
  for (size_t i = 0; i < n; ++i) p[i] = f(p[i]);
}

// body(i0, i1) over [0, n) elements of `bytes` each (input and output
// together), shared out by the pool where that pays (pool::worth_sharing:
// the operations on these frames, casts, abs, sign, negation and the
// element-wise maths, take no `par`).  The pieces start at multiples of
// `grain` elements (whole turns of the vector loops, or the blocks a single
// walk hands a kernel); each element's rule is its own, so the bits are
// those of one walk.
// An element that costs `cost` light ones counts that many times, in the
// bound and in the least work of a piece.
template <class Body>
void plain_pieces(size_t n, size_t bytes, const Body& body, size_t grain = 32, size_t cost = 1) {
  if (!pool::worth_sharing(n, n * bytes, cost)) {
    body(size_t{0}, n);
    return;
  }
  const size_t grains = (n + grain - 1) / grain;
  pool::parallel_for(grains, [&](size_t b, size_t e) { body(b * grain, std::min(n, e * grain)); },
                     std::max<size_t>(1, (size_t(256) << 10) / (grain * bytes * cost)));
}

template <class U, class T, class F>
NdArray<U> map_plain(const NdView<const T>& src, const F& f) {
  if (auto lo = src.contiguous_block()) {
    NdArray<U> out = NdArray<U>::with_layout(src.shape, src.strides, src.ptr - *lo);
    const auto run = simd::has_avx2() ? &map_block_avx2<U, T, F> : &map_block_base<U, T, F>;
    const T* in = *lo;
    U* o = out.buf->data();
    plain_pieces(src.size(), sizeof(T) + sizeof(U), [&](size_t b, size_t e) { run(in + b, o + b, e - b, f); });
    return out;
  }
  // any other view row-major into a row-major output, its runs shared out
  // as those of an operator are
  NdArray<U> out = NdArray<U>::uninit(src.shape);
  const size_t n = src.size();
  map_into<true>(out.view, src, pool::worth_sharing(n, n * (sizeof(T) + sizeof(U))), f);
  return out;
}

// map_plain of an element rule f that may refuse an element or take a long
// way with it, where `Wide::run(in, out)` (an AVX2 function) turns 32
// elements at once and tells whether any of them needs f: a block of memory
// goes 32 elements a turn through Wide, and again through f where Wide said
// so (f refuses the first refused element of them), the tail through f.
template <class U, class T, class Wide, class F>
[[gnu::target("avx2"), gnu::flatten]] void map_wide_avx2(const T* in, U* out, size_t n, const F& f) {
  size_t i = 0;
  for (; i + 32 <= n; i += 32)
    if (Wide::run(in + i, out + i)) [[unlikely]]
      for (size_t j = i; j < i + 32; ++j) out[j] = f(in[j]);
  for (; i < n; ++i) out[i] = f(in[i]);
}
template <class U, class Wide, class T, class F>
NdArray<U> map_plain_wide(const NdView<const T>& src, const F& f) {
  if (simd::has_avx2())
    if (auto lo = src.contiguous_block()) {
      NdArray<U> out = NdArray<U>::with_layout(src.shape, src.strides, src.ptr - *lo);
      const T* in = *lo;
      U* o = out.buf->data();
      // a refusal in several pieces: the pool raises the first piece's, the
      // first refused element in memory order, as one walk would
      plain_pieces(src.size(), sizeof(T) + sizeof(U),
                   [&](size_t b, size_t e) { map_wide_avx2<U, T, Wide>(in + b, o + b, e - b, f); });
      return out;
    }
  return map_plain<U>(src, f);
}

// The same in place: p[i] = f(p[i]) over a view (any layout).
template <class T, class F>
void update_plain(const NdView<T>& v, const F& f) {
  if (auto lo = v.contiguous_block()) {
    const auto run = simd::has_avx2() ? &update_block_avx2<T, F> : &update_block_base<T, F>;
    T* p = *lo;
    plain_pieces(v.size(), 2 * sizeof(T), [&](size_t b, size_t e) { run(p + b, e - b, f); });
    return;
  }
  for_each_ptr(v, [&](T* p) { *p = f(*p); });
}

// The block loops of an op over packs (`op.pack<W>(x)`, W slots of doubles
// in and out, the same IEEE operations at every width): pairs on the
// baseline, fours with AVX2 (eights with AVX-512 for ops that say `wide`),
// the tail one at a time.
// An op that splits its pack into two stages (`start<W>`, `end<W>`: the same
// operations) has the first stage of the next pack run before the second of
// this one: a long chain of one pack (a polynomial waiting on its reduction)
// held the processor's queues full of work that was not ready, and the next
// pack's reduction ahead of it in program order filled them with work that
// is (0.85-0.9 of the time of ln and ln_1p, 0.96 of cbrt's, at 1e4 values
// in cache on a Zen 5 EPYC).  The next pack is read before this one is written, so the
// output may be the input itself.
template <class Op, int W>
inline constexpr bool staged_v = requires(const Op& op, vx::Pack<double, W> x) { op.template end<W>(op.template start<W>(x)); };

// W cells from p as doubles (F32 cells widened exactly, in the pack).  Fours
// and eights widen by one instruction: GCC 12 splits a widening
// convertvector into halves, and the kernels' slot-by-slot widening went
// through the stack (exp of F32 cells 1.25 times the time of F64 ones).
template <int W, class In>
VX_INLINE vx::Pack<double, W> load_f64(const In* p) {
  if constexpr (std::is_same_v<In, double>) {
    return vx::load<double, W>(p);
  } else {
#if defined(__x86_64__) && defined(__GNUC__)
    if constexpr (W == 4 || W == 8) {
      // (only the AVX2 and AVX-512 builds take packs of four and eight)
      const vx::Pack<float, W> f = vx::load<float, W>(p);
      vx::Pack<double, W> d;
      asm("vcvtps2pd %1, %0" : "=v"(d) : "v"(f));
      return d;
    }
#endif
    return vx::convert<double, W>(vx::load<In, W>(p));
  }
}

template <class Op, int W, class In = double>
VX_INLINE void pack_loop(const In* in, double* out, size_t n, const void* c) {
  const Op& op = *static_cast<const Op*>(c);
  size_t i = 0;
  if constexpr (staged_v<Op, W> && !std::is_same_v<In, double> && W > 1) {
    // (widened cells) the pack after next widened ahead too, off the chain
    // of the next pack's first stage
    if (n >= 2 * W) {
      auto stage = op.template start<W>(load_f64<W>(in));
      auto x = load_f64<W>(in + W);  // the pack whose first stage comes next
      for (; i + 4 * W <= n; i += 2 * W) {
        const auto y = load_f64<W>(in + i + 2 * W);
        const auto next = op.template start<W>(x);
        vx::store<double, W>(out + i, op.template end<W>(stage));
        x = load_f64<W>(in + i + 3 * W);
        stage = op.template start<W>(y);
        vx::store<double, W>(out + i + W, op.template end<W>(next));
      }
      for (; i + 3 * W <= n; i += W) {
        const auto y = load_f64<W>(in + i + 2 * W);
        const auto next = op.template start<W>(x);
        vx::store<double, W>(out + i, op.template end<W>(stage));
        stage = next;
        x = y;
      }
      const auto next = op.template start<W>(x);
      vx::store<double, W>(out + i, op.template end<W>(stage));
      vx::store<double, W>(out + i + W, op.template end<W>(next));
      i += 2 * W;
    }
  } else if constexpr (staged_v<Op, W>) {
    if (n >= W) {
      auto stage = op.template start<W>(load_f64<W>(in));
      // two packs a turn, so that the stages take turns in registers
      // rather than being copied
      for (; i + 3 * W <= n; i += 2 * W) {
        const auto next = op.template start<W>(load_f64<W>(in + i + W));
        vx::store<double, W>(out + i, op.template end<W>(stage));
        stage = op.template start<W>(load_f64<W>(in + i + 2 * W));
        vx::store<double, W>(out + i + W, op.template end<W>(next));
      }
      for (; i + 2 * W <= n; i += W) {
        const auto next = op.template start<W>(load_f64<W>(in + i + W));
        vx::store<double, W>(out + i, op.template end<W>(stage));
        stage = next;
      }
      vx::store<double, W>(out + i, op.template end<W>(stage));
      i += W;
    }
  }
  if constexpr (!staged_v<Op, W> && !std::is_same_v<In, double> && W > 1) {
    // the next pack widened before this one is computed, off its chain
    if (n >= 2 * W) {
      auto x = load_f64<W>(in);
      for (; i + 2 * W <= n; i += W) {
        const auto next = load_f64<W>(in + i + W);
        vx::store<double, W>(out + i, op.template pack<W>(x));
        x = next;
      }
      vx::store<double, W>(out + i, op.template pack<W>(x));
      i += W;
    }
  }
  for (; i + W <= n; i += W) vx::store<double, W>(out + i, op.template pack<W>(load_f64<W>(in + i)));
  for (; i < n; ++i) out[i] = op.template pack<1>(load_f64<1>(in + i));
}
template <class Op, class In = double>
[[gnu::flatten]] void pack_base(const In* in, double* out, size_t n, const void* c) {
  pack_loop<Op, 2>(in, out, n, c);
}
template <class Op, class In = double>
[[gnu::target("avx2"), gnu::flatten]] void pack_avx2(const In* in, double* out, size_t n, const void* c) {
  pack_loop<Op, 4>(in, out, n, c);
}
// eights with AVX-512, for ops that say `wide`: those with no look-up in a
// large table (one costs W loads a pack, which held a wider walk to the
// narrower one's speed)
template <class Op, class In = double>
[[gnu::target(VX_AVX512), gnu::flatten]] void pack_avx512(const In* in, double* out, size_t n, const void* c) {
  pack_loop<Op, 8>(in, out, n, c);
}
template <class Op>
inline constexpr bool wide_v = [] {
  if constexpr (requires { Op::wide; })
    return Op::wide;
  else
    return false;
}();
template <class Op>
BlockKernel<double> pack_kernel(const Op& op) {
  BlockKernel<double> k{&pack_base<Op>, &pack_avx2<Op>, &op};
  if constexpr (wide_v<Op>) k.avx512 = &pack_avx512<Op>;
  // F32 cells widened in the loop, each pack ahead of the chain that takes
  // it (ln, sin, cbrt, atan, exp of F32 in the time of F64 on a Zen 5 EPYC,
  // 0.9-0.95 of a widening pass into a buffer first)
  k.f32 = {&pack_base<Op, float>, &pack_avx2<Op, float>};
  if constexpr (wide_v<Op>) k.f32.avx512 = &pack_avx512<Op, float>;
  return k;
}

}  // namespace vornix
