// The broadcasting binary driver that the element-wise operations share:
// two arrays brought to one shape by numpy's rule, an element operation
// applied pair by pair, into the left operand's buffer when it may be
// written and already has the result's shape, else into a new array written
// in one pass.  With `par` the element loop is split over the worker pool;
// each element is computed alone, so the result does not depend on it.
//
// The walk (zip_map_into) orders the axes by the output's strides, drops
// axes of length 1 and merges axes that every operand steps over evenly, so
// data that is contiguous in any order of its axes becomes one long run;
// runs whose operands step by 1 (or stand still, a stretched scalar) are
// plain loops the compiler vectorises.
#pragma once

#include <algorithm>
#include <cstdint>
#include <limits>
#include <utility>

#include "zandor/base/cpu.hpp"
#include "zandor/base/ndarray.hpp"
#include "zandor/base/pool.hpp"
#include "zandor/core/arrok.hpp"

namespace vornix {

// The least elements of a piece of a shared walk.  Pieces of 2^14 rather
// than 2^15 let x * y of 1.5e5 and 3e5 values take 0.6-0.8 of the time over
// 15 threads; longer walks are cut by the thread count, not by this.
constexpr size_t kParChunk = 1 << 14;

inline constexpr const char* kCoBroadcast = "IncompatibleShape in co_broadcast";
inline constexpr const char* kBroadcastWith = "IncompatibleShape in broadcast_with";

// Calls f(i0, i1) over [0, n), split over the pool when asked and worth it.
template <class F>
void flat_range(size_t n, bool par, F&& f) {
  if (par && n >= 2 * kParChunk)
    pool::parallel_for(n, [&](size_t b, size_t e) { f(b, e); }, kParChunk);
  else
    f(0, n);
}

// Calls f(i) for every index along axis 0, split over the pool when asked.
template <class F>
void outer_split(size_t rows, bool par, F&& f) {
  if (par && rows > 1)
    pool::parallel_for(rows, [&](size_t b, size_t e) {
      for (size_t i = b; i < e; ++i) f(i);
    });
  else
    for (size_t i = 0; i < rows; ++i) f(i);
}

// ---------------------------------------------------------------- shapes

// The common shape of two shapes (numpy's rule), or the StrError
// "IncompatibleShape in co_broadcast" naming both.
inline Shape co_broadcast(const Shape& a, const Shape& b) {
  std::optional<Shape> s = broadcast_shapes(a, b);
  if (!s) shapes_do_not_broadcast(kCoBroadcast, a, b);
  return *s;
}

// Both views with their common shape (stride 0 along stretched and added
// axes; a view that already has it comes back unchanged).  Fails with the
// co-broadcast error, or with "IncompatibleShape in broadcast_with" when the
// common shape holds more elements than a signed 64-bit count.
template <class A, class B>
std::pair<NdView<const A>, NdView<const B>> broadcast_with(const NdView<const A>& a, const NdView<const B>& b) {
  const Shape s = co_broadcast(a.shape, b.shape);
  if (!shape_count_fits(s)) throw StrError(kBroadcastWith);
  auto fit = [&](const auto& v) {
    if (v.shape == s) return v;
    auto r = v.broadcast_to(s);
    if (!r) throw StrError(kBroadcastWith);
    return *r;
  };
  NdView<const A> va = fit(a);
  NdView<const B> vb = fit(b);
  return {std::move(va), std::move(vb)};
}


// ---------------------------------------------------------------- layouts

enum class Order : uint8_t { C, F };

namespace detail {

// How a view leans: whether it counts as row-major and as column-major
// contiguous, and a score (+2 row-major only, -2 column-major only, +1 / -1
// a unit stride on the last / first axis, 0 otherwise).
struct Lean {
  bool c = false, f = false;
  int score = 0;
};

// Compiled once (binary.cpp): a layout's lean depends on its shape and strides only.
Lean lean_of_layout(const Shape& shape, const Strides& strides);

template <class T>
Lean lean_of(const NdView<T>& v) {
  return lean_of_layout(v.shape, v.strides);
}

}  // namespace detail

// The memory order of a result computed from views of its operands:
// row-major when all count as row-major; column-major when all count as
// column-major or they lean that way on balance; row-major otherwise.
template <class... Vs>
Order result_order(const NdView<Vs>&... views) {
  const detail::Lean leans[] = {detail::lean_of(views)...};
  bool all_c = true, all_f = true;
  int score = 0;
  for (const detail::Lean& l : leans) {
    all_c = all_c && l.c;
    all_f = all_f && l.f;
    score += l.score;
  }
  if (all_c) return Order::C;
  if (all_f || score < 0) return Order::F;
  return Order::C;
}

// (built in place: the shape copied once and the strides written where they
// stay, where NdArray's makers take both by value and move them twice)
template <class O>
NdArray<O> alloc_in_order(const Shape& shape, Order order) {
  NdArray<O> out;
  out.buf = NdArray<O>::new_buffer(alloc_count(shape));
  out.view.ptr = out.buf->data();
  out.view.shape = shape;
  const size_t nd = shape.size();
  Strides& s = out.view.strides;
  s.resize(nd);
  ptrdiff_t acc = 1;
  for (size_t j = 0; j < nd; ++j) {
    const size_t i = order == Order::C ? nd - 1 - j : j;
    s[i] = acc;
    acc *= static_cast<ptrdiff_t>(std::max<size_t>(shape[i], 1));
  }
  return out;
}

// A new array of n cells with the given layout, its first element `first`
// cells into its block (NdArray::with_layout, built in place as above).
template <class O>
NdArray<O> alloc_with_layout(const Shape& shape, const Strides& strides, ptrdiff_t first, size_t n) {
  NdArray<O> out;
  out.buf = NdArray<O>::new_buffer(n);
  out.view.ptr = out.buf->data() + first;
  out.view.shape = shape;
  out.view.strides = strides;
  return out;
}

// A new array of v's shape laid out like v when v fills a block of memory
// (any axis order, strides of either sign), else as v leans.
template <class O, class T>
NdArray<O> alloc_layout_of(const NdView<T>& v) {
  if (auto lo = v.contiguous_block()) return NdArray<O>::with_layout(v.shape, v.strides, v.ptr - *lo);
  return alloc_in_order<O>(v.shape, result_order(v, v));
}

// ---------------------------------------------------------------- the walk

namespace detail {

// Up to three views of one shape reduced to runs: outer axes (outermost
// first) and one inner axis, with the strides of every operand.
template <size_t K>
struct Runs {
  SmallVec<size_t, 4> len;               // lengths, outermost first; the last is the run length
  SmallVec<ptrdiff_t, 4> stride[K];      // per operand, in the same order
  ptrdiff_t shift[K] = {};               // added to each operand's pointer (axes flipped)
  bool empty = false;

  size_t run_len() const { return len.empty() ? 1 : len.back(); }
  size_t run_count() const {
    size_t n = 1;
    for (size_t i = 0; i + 1 < len.size(); ++i) n *= len[i];
    return n;
  }
};

// Plans the walk of K views of `shape`; the first view decides the order.
template <size_t K>
Runs<K> plan_runs(const Shape& shape, const Strides* const* strides);

// What a walk calls for each run: run(offsets[K], inner_strides[K], n).
using RunRef = FunctionRef<void(const ptrdiff_t*, const ptrdiff_t*, size_t)>;

// Runs every run of the plan, split over the pool when asked and worth it:
// whole runs when there are several, else pieces of the one run.  The walk
// knows nothing of element types or operations (compiled once, binary.cpp):
// an operation costs only its run loops.  An element that costs `cost`
// elements of a light pass counts that many times, in the least size worth
// splitting and in the least work of a piece.
template <size_t K>
void walk_all(const Runs<K>& r, bool par, RunRef run, size_t cost = 1);

extern template Runs<1> plan_runs<1>(const Shape&, const Strides* const*);
extern template Runs<2> plan_runs<2>(const Shape&, const Strides* const*);
extern template Runs<3> plan_runs<3>(const Shape&, const Strides* const*);
extern template void walk_all<1>(const Runs<1>&, bool, RunRef, size_t);
extern template void walk_all<2>(const Runs<2>&, bool, RunRef, size_t);
extern template void walk_all<3>(const Runs<3>&, bool, RunRef, size_t);

// One run: o[i] = op(a[i], b[i]) with unit or zero steps as plain loops.
template <class O, class A, class B, class Op>
inline void run3(O* o, ptrdiff_t so, const A* a, ptrdiff_t sa, const B* b, ptrdiff_t sb, size_t n, Op& op) {
  if (so == 1) {
    if (sa == 1 && sb == 1) {
      for (size_t i = 0; i < n; ++i) o[i] = op(a[i], b[i]);
      return;
    }
    if (sa == 1 && sb == 0) {
      const B& y = *b;
      for (size_t i = 0; i < n; ++i) o[i] = op(a[i], y);
      return;
    }
    if (sa == 0 && sb == 1) {
      const A& x = *a;
      for (size_t i = 0; i < n; ++i) o[i] = op(x, b[i]);
      return;
    }
    for (size_t i = 0; i < n; ++i) {
      const ptrdiff_t j = static_cast<ptrdiff_t>(i);
      o[i] = op(a[j * sa], b[j * sb]);
    }
    return;
  }
  for (size_t i = 0; i < n; ++i) {
    const ptrdiff_t j = static_cast<ptrdiff_t>(i);
    o[j * so] = op(a[j * sa], b[j * sb]);
  }
}

// The same compiled for AVX2: wider vectors, and loops the baseline cannot
// vectorise at all (64-bit comparisons narrowed to bytes); an operand that
// steps back by 1 against a fresh result (x[::-1] + y) is read in reversed
// packs too.
template <class O, class A, class B, class Op>
[[gnu::target("avx2"), gnu::flatten]] void run3_avx2(O* o, ptrdiff_t so, const A* a, ptrdiff_t sa, const B* b,
                                                     ptrdiff_t sb, size_t n, Op& op) {
  if (so == 1 && sa == -1 && sb == 1) {
    for (size_t i = 0; i < n; ++i) o[i] = op(a[-static_cast<ptrdiff_t>(i)], b[i]);
    return;
  }
  if (so == 1 && sa == 1 && sb == -1) {
    for (size_t i = 0; i < n; ++i) o[i] = op(a[i], b[-static_cast<ptrdiff_t>(i)]);
    return;
  }
  run3(o, so, a, sa, b, sb, n, op);
}

// Short rows (fewer than kShortRow elements) of a plan over (o, a, b) whose
// output and one operand step over the rows evenly (X < r, X & c[:, None]):
// the walk's runs would be the rows, each a call of the run loop with its
// turns unfilled.  The other operand's rows are gathered into a stretch of
// at most kRowStretch elements on the stack (a row stretched down the block
// once), and run(output offset, x, y, count) takes up to that many elements
// at a time with x and y stepping by 1: the same pairs in the same places.
// False (nothing run) for any other plan, or one the walk would share out.
constexpr size_t kShortRow = 64;
constexpr size_t kRowStretch = 512;

template <class A, class B, class Run>
[[gnu::always_inline]] inline bool by_whole_rows(const Runs<3>& r, bool par, const A* a, const B* b, Run&& run) {
  if (r.empty || r.len.size() != 2) return false;
  const size_t rows = r.len[0], n = r.len[1];
  if (n >= kShortRow || (par && rows * n >= 2 * kParChunk)) return false;
  const ptrdiff_t w = static_cast<ptrdiff_t>(n);
  const auto& so = r.stride[0];
  const auto& sa = r.stride[1];
  const auto& sb = r.stride[2];
  if (so[0] != w || so[1] != 1) return false;
  const bool whole_a = sa[0] == w && sa[1] == 1;
  if (!whole_a && !(sb[0] == w && sb[1] == 1)) return false;
  a += r.shift[1];
  b += r.shift[2];
  const size_t per = std::min(rows, kRowStretch / n);
  auto rows_of = [&](const auto* whole, const auto* other, ptrdiff_t s0, ptrdiff_t s1, auto&& call)
      [[gnu::always_inline]] {
    using R = std::remove_const_t<std::remove_pointer_t<decltype(other)>>;
    alignas(32) R stretch[kRowStretch];
    for (size_t at = 0; at < rows; at += per) {
      const size_t k = std::min(per, rows - at);
      // (a row stretched down the block is gathered once)
      if (at == 0 || s0 != 0)
        for (size_t i = 0; i < k; ++i) {
          const R* from = other + static_cast<ptrdiff_t>(at + i) * s0;
          R* into = stretch + i * n;
          if (s1 == 1)
            std::copy(from, from + n, into);
          else if (s1 == 0)
            std::fill(into, into + n, *from);
          else
            for (size_t j = 0; j < n; ++j) into[j] = from[static_cast<ptrdiff_t>(j) * s1];
        }
      call(r.shift[0] + static_cast<ptrdiff_t>(at * n), whole + at * n, stretch, k * n);
    }
  };
  if (whole_a)
    rows_of(a, b, sb[0], sb[1], [&](ptrdiff_t o, const A* x, const B* y, size_t count) { run(o, x, y, count); });
  else
    rows_of(b, a, sa[0], sa[1], [&](ptrdiff_t o, const B* y, const A* x, size_t count) { run(o, x, y, count); });
  return true;
}

}  // namespace detail

// o[i] = op(a[i], b[i]) over three views of one shape, each output element
// written once.  `o` may be `a` itself (an update in place).  With Avx2 the
// runs also have an AVX2 form, used where the processor has it.
template <bool Avx2 = false, class O, class A, class B, class Op>
void zip_map_into(const NdView<O>& o, const NdView<const A>& a, const NdView<const B>& b, bool par, Op op) {
  const Strides* st[3] = {&o.strides, &a.strides, &b.strides};
  const detail::Runs<3> r = detail::plan_runs<3>(o.shape, st);
  const bool wide = Avx2 && simd::has_avx2();
  if constexpr (Avx2) {
    if (wide && detail::by_whole_rows(r, par, a.ptr, b.ptr, [&](ptrdiff_t at, const A* x, const B* y, size_t count) {
          detail::run3_avx2(o.ptr + at, 1, x, 1, y, 1, count, op);
        }))
      return;
  }
  detail::walk_all(r, par, [&](const ptrdiff_t* off, const ptrdiff_t* inner, size_t n) {
    if constexpr (Avx2) {
      if (wide) {
        detail::run3_avx2(o.ptr + off[0], inner[0], a.ptr + off[1], inner[1], b.ptr + off[2], inner[2], n, op);
        return;
      }
    }
    detail::run3(o.ptr + off[0], inner[0], a.ptr + off[1], inner[1], b.ptr + off[2], inner[2], n, op);
  });
}

namespace detail {

template <class O, class A, class Op>
inline void run2(O* o, ptrdiff_t so, const A* a, ptrdiff_t sa, size_t n, Op& op) {
  if (so == 1) {
    if (sa == 1) {
      for (size_t i = 0; i < n; ++i) o[i] = op(a[i]);
      return;
    }
    for (size_t i = 0; i < n; ++i) o[i] = op(a[static_cast<ptrdiff_t>(i) * sa]);
    return;
  }
  for (size_t i = 0; i < n; ++i) {
    const ptrdiff_t j = static_cast<ptrdiff_t>(i);
    o[j * so] = op(a[j * sa]);
  }
}

template <class O, class A, class Op>
[[gnu::target("avx2"), gnu::flatten]] void run2_avx2(O* o, ptrdiff_t so, const A* a, ptrdiff_t sa, size_t n, Op& op) {
  run2(o, so, a, sa, n, op);
}

}  // namespace detail

// o[i] = op(a[i]) over two views of one shape (Avx2 as for zip_map_into).
template <bool Avx2 = false, class O, class A, class Op>
void map_into(const NdView<O>& o, const NdView<const A>& a, bool par, Op op) {
  const Strides* st[2] = {&o.strides, &a.strides};
  const detail::Runs<2> r = detail::plan_runs<2>(o.shape, st);
  const bool wide = Avx2 && simd::has_avx2();
  detail::walk_all(r, par, [&](const ptrdiff_t* off, const ptrdiff_t* inner, size_t n) {
    if constexpr (Avx2) {
      if (wide) {
        detail::run2_avx2(o.ptr + off[0], inner[0], a.ptr + off[1], inner[1], n, op);
        return;
      }
    }
    detail::run2(o.ptr + off[0], inner[0], a.ptr + off[1], inner[1], n, op);
  });
}

// out = op(a, b) elementwise into a new array of the common shape laid out
// as the operands lean (see result_order), written in one pass.
template <class O, bool Avx2 = false, class A, class B, class Op>
NdArray<O> map_pair_ordered(const NdView<const A>& a, const NdView<const B>& b, bool par, Op op) {
  NdArray<O> out = alloc_in_order<O>(a.shape, result_order(a, b));
  zip_map_into<Avx2>(out.view, a, b, par, op);
  return out;
}

// out = op(a, b) elementwise into a new row-major array of a's (common) shape.
template <class O, class A, class B, class Op>
NdArray<O> map_pair(const NdView<const A>& a, const NdView<const B>& b, bool par, Op op) {
  NdArray<O> out = NdArray<O>::uninit(a.shape);
  zip_map_into(out.view, a, b, par, op);
  return out;
}

// Up to this many cells, an operand that fills a block of memory meets a 0-d
// one (a bare number) in one run over its block instead of the planned walk:
// the cost of a call on a short series is the walk's planning, and each cell
// depends on its own cell alone, so the result is the same.  Longer ones keep
// the walk and its pool split.
constexpr size_t kScalarLoopCells = 4096;

// The memory order of a view of at most kScalarLoopCells cells lying row- or
// column-major, whose cells one run takes in that order; nothing otherwise.
template <class T>
std::optional<Order> short_run_order(const NdView<T>& v) {
  if (v.size() > kScalarLoopCells) return std::nullopt;
  if (v.is_c_contiguous()) return Order::C;
  if (v.is_f_contiguous()) return Order::F;
  return std::nullopt;
}

// The order in which two arrays of one shape both lie densely, row-major
// when both are (then one run takes them, and result_order gives that order
// too), else column-major when both are; nothing otherwise, and nothing for
// 0-d arrays (bare numbers take paths of their own).
inline std::optional<Order> alike_order(const Shape& sa, const Strides& ta, const Shape& sb, const Strides& tb) {
  if (sa.empty() || sa.size() != sb.size()) return std::nullopt;
  if (sa.size() == 1) {
    // (the usual series: no call to compare the shapes)
    if (sa[0] != sb[0]) return std::nullopt;
    if (sa[0] <= 1 || (ta[0] == 1 && tb[0] == 1)) return Order::C;
    return std::nullopt;
  }
  if (sa != sb) return std::nullopt;
  if (dense_in_order(sa, ta, true) && dense_in_order(sb, tb, true)) return Order::C;
  if (dense_in_order(sa, ta, false) && dense_in_order(sb, tb, false)) return Order::F;
  return std::nullopt;
}

// out = op(a, b) where one of a and b is 0-d and the other is row- or
// column-major with at most kScalarLoopCells cells: one call
// run(o, a, sa, b, sb, n) over all cells (the 0-d side with step 0) into a
// new array of the other's shape, laid out as the walk would lay it out
// (result_order gives the operand's own order against a stretched scalar).
// Nothing otherwise: the caller walks.
template <class O, class A, class B, class Run>
std::optional<NdArray<O>> run_with_0d(const NdView<const A>& a, const NdView<const B>& b, Run&& run) {
  if (a.ndim() != 0 && b.ndim() != 0) return std::nullopt;
  const std::optional<Order> order = a.ndim() != 0 ? short_run_order(a) : short_run_order(b);
  if (!order) return std::nullopt;
  const Shape& shape = a.ndim() != 0 ? a.shape : b.shape;
  NdArray<O> out = alloc_in_order<O>(shape, *order);
  run(out.view.ptr, a.ptr, a.ndim() != 0 ? 1 : 0, b.ptr, b.ndim() != 0 ? 1 : 0, shape_size(shape));
  return out;
}

// o[i] = op(a[i], b[i]) over n elements of blocks of memory (o may be a),
// in the baseline's build and in AVX2's (plain numbers: the same bits).
template <class O, class A, class B, class Op>
[[gnu::flatten]] void zip_block_base(O* o, const A* a, const B* b, size_t n, const Op& op) {
  for (size_t i = 0; i < n; ++i) o[i] = op(a[i], b[i]);
}
template <class O, class A, class B, class Op>
[[gnu::target("avx2"), gnu::flatten]] void zip_block_avx2(O* o, const A* a, const B* b, size_t n, const Op& op) {
  for (size_t i = 0; i < n; ++i) o[i] = op(a[i], b[i]);
}
template <class O, class A, class B, class Op>
[[gnu::target(VX_AVX512), gnu::flatten]] void zip_block_avx512(O* o, const A* a, const B* b, size_t n, const Op& op) {
  for (size_t i = 0; i < n; ++i) o[i] = op(a[i], b[i]);
}

// Combines a left operand with a right view under broadcasting.  The result
// is written into the left buffer when that buffer is ours alone and has the
// result's shape; otherwise into a new array in one pass, laid out like the
// left operand when it has the result's shape and fills a block of memory.
// Avx2: the walk has an AVX2 form too (plain numbers).
template <class U, class R, class Op, bool Avx2 = false>
ArrOk combine_into_left(ArbArray<U> left, const NdView<const R>& right, bool par, Op op) {
  const bool same = left.shape() == right.shape;
  std::optional<NdView<const R>> rb;
  Shape common;
  if (same) {
    common = left.shape();
  } else {
    auto s = broadcast_shapes(left.shape(), right.shape);
    if (!s) shapes_do_not_broadcast(kIncompatibleShape, left.shape(), right.shape);
    if (!shape_count_fits(*s)) throw StrError(kBroadcastWith);
    common = std::move(*s);
    rb = right.broadcast_to(common);
    if (!rb) shapes_do_not_broadcast(kIncompatibleShape, left.shape(), right.shape);
  }
  const NdView<const R>& rv = same ? right : *rb;
  auto f = [&](const U& x, const R& y) -> U { return op(x, y); };
  if (common == left.shape()) {
    if (left.owns_exclusively()) {
      NdView<U> lv = left.view_mut();
      zip_map_into<Avx2>(lv, lv.as_const(), rv, par, f);
      return ArrOk(std::move(left));
    }
    const NdView<const U> lv = left.view();
    NdArray<U> out = lv.contiguous_block() ? alloc_layout_of<U>(lv) : alloc_in_order<U>(lv.shape, result_order(lv, rv));
    zip_map_into<Avx2>(out.view, lv, rv, par, f);
    return ArrOk(std::move(out));
  }
  auto lb = left.view().broadcast_to(common);
  if (!lb) shapes_do_not_broadcast(kIncompatibleShape, left.shape(), right.shape);
  return ArrOk(map_pair_ordered<U, Avx2>(*lb, rv, par, f));
}

// The bytes of a Bool view: numpy bools may hold any byte, and only a byte
// is safe to read them as (non-zero is true).
inline NdView<const uint8_t> bool_bytes(const NdView<const bool>& v) {
  return NdView<const uint8_t>(reinterpret_cast<const uint8_t*>(v.ptr), v.shape, v.strides);
}

}  // namespace vornix
