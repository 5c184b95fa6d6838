// What the ordering operations share: the lanes of an axis, the walks over
// lanes with per-task scratch memory, the 32-bit limit and the split of a
// lane into its valid values and its missing positions.
//
// The walks never look at an element: they see lanes of cells of the
// element's size (elementwise/cells.hpp) and hand each lane, with the
// scratch of its task, to a kernel that reads it typed again.  So a walk is
// compiled once per element size (order_lanes.cpp), and an operation
// instantiates per element type only what reads or writes cells.
#pragma once

#include <algorithm>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "order.hpp"
#include "sort.hpp"
#include "zandor/base/apply.hpp"
#include "zandor/base/big_blocks.hpp"
#include "zandor/base/ndarray.hpp"
#include "zandor/base/poison.hpp"
#include "zandor/base/pool.hpp"
#include "zandor/elementwise/cells.hpp"

namespace vornix::order {

// Lane positions are held in 32 bits.
inline constexpr size_t kMaxLane = static_cast<size_t>(std::numeric_limits<int32_t>::max());

void check_lane_len(size_t n);

// An input seen as lanes along an axis: a 0-d array is one lane of length 1.
template <class T>
struct Lanes {
  NdView<T> v;      // at least one axis
  size_t axis = 0;  // normalised
  bool zero_d = false;

  Lanes(const NdView<T>& in, int32_t ax) {
    if (in.ndim() == 0) {
      v = NdView<T>(in.ptr, Shape{1}, Strides{1});
      zero_d = true;
    } else {
      v = in;
      axis = norm_axis(ax, in.ndim());
    }
  }
  size_t len() const { return v.shape[axis]; }
  size_t count() const { return v.lane_count(axis); }
};

// The view of an output allocated for `lanes` (shape {1} for a 0-d input).
template <class U, class T>
NdView<U> lane_view(const NdArray<U>& out, const Lanes<T>& lanes) {
  if (lanes.zero_d) return NdView<U>(out.data(), Shape{1}, Strides{1});
  return out.view;
}

// A buffer that grows without initialising its elements (every use writes
// before it reads).  From 64 KiB it is a block of the recycler: a lane's
// sort in a loop otherwise faulted on every page of its scratch at every
// call (an argsort of 3e5 values, a third of its time).
template <class E>
struct RawBuf {
  static_assert(std::is_trivially_destructible_v<E> && std::is_trivially_default_constructible_v<E>);
  RawBuf() = default;
  RawBuf(const RawBuf&) = delete;
  RawBuf& operator=(const RawBuf&) = delete;
  ~RawBuf() { release(); }
  E* get(size_t n) {
    if (n > cap) {
      release();
      if (n * sizeof(E) >= big_blocks::kMidBytes) {
        big = big_blocks::take(n * sizeof(E));
        p = static_cast<E*>(big.ptr);
        cap = big.bytes / sizeof(E);
      } else {
        p = new E[n];
        cap = n;
      }
    }
    // what an earlier, longer lane left beyond n is not this lane's
    poison::clear(p, n * sizeof(E));
    poison::mark(p + n, (cap - n) * sizeof(E));
    return p;
  }
  // what the last get returned
  E* data() const { return p; }

 private:
  void release() {
    if (big.ptr) {
      big_blocks::give(std::exchange(big, {}));
    } else {
      delete[] p;
    }
    p = nullptr;
    cap = 0;
  }
  E* p = nullptr;
  size_t cap = 0;
  big_blocks::Block big;
};

// The scratch of a sort of positions (sort_positions.hpp).
struct PackedScratch {
  RawBuf<uint64_t> words, tmp;
  std::vector<uint32_t> missing;  // lane positions of missing values, in lane order
  std::vector<std::pair<uint64_t, uint64_t>> run;  // (image, word) of a run being repaired
  std::unique_ptr<uint32_t[]> counts;
};

// Scratch memory of the selections of positions: (image, position) pairs.
struct KeyedScratch {
  RawBuf<sorting::Keyed<uint64_t>> keyed;
  std::vector<uint32_t> missing;
};

// Every buffer an ordering kernel may need, kept by a task from one lane to
// the next.
struct OrderScratch {
  PackedScratch packed;
  KeyedScratch keyed;
  RawBuf<uint64_t> vals;  // a lane's values in their ordering type (ordered_t)
  RawBuf<double> dbl;     // a lane's values as doubles
  RawBuf<double> dev;     // deviations from the median
  template <class C>
  C* vals_as(size_t n) {
    static_assert(sizeof(C) == sizeof(uint64_t));
    return reinterpret_cast<C*>(vals.get(n));
  }
};

// ---------------------------------------------------------------- walks

template <size_t NI, size_t NO>
using PairKernel = FunctionRef<void(OrderScratch&, Lane<const Cell<NI>>, Lane<Cell<NO>>)>;

// kernel(scratch, in_lane, out_lane) for every pair of lanes of two views
// that agree on every axis but `axis`; on the pool when `par` and there is
// more than one lane, each task with its own scratch.
//
// Strided lanes that lie next to each other in memory (axis 0 of row-major
// data) are taken a group at a time: copied row by row into contiguous
// lanes, worked there, and copied back row by row, so that memory is read
// and written a cache line at a time instead of an element per line.  The
// kernel sees the same values in the same lane order either way.
template <size_t NI, size_t NO>
void walk_lane_pairs(const NdView<const Cell<NI>>& in, const NdView<Cell<NO>>& out, size_t axis, bool par,
                     PairKernel<NI, NO> kernel);

// body(scratch, j) for every j in [0, n): lanes of len elements.
void for_lanes(size_t n, size_t len, bool par, FunctionRef<void(OrderScratch&, size_t)> body);

// kernel(scratch, lane) for every lane; out holds the input's shape without
// `axis`, lane j at its row-major position j.
template <size_t NI>
void walk_lane_values(const NdView<const Cell<NI>>& in, size_t axis, const NdView<double>& out, bool par,
                      FunctionRef<double(OrderScratch&, Lane<const Cell<NI>>)> kernel);

// Lanes at most this long may take the short walks below and a kernel
// without set-up per lane (short_lanes.hpp): on lanes of 3 the set-up of a
// lane's sort, and the position of each lane taken apart from its number,
// cost two to three times the ordering itself.  (On 20000 lanes of 16
// doubles the counting of an argsort, four keys a vector, took a quarter of
// the time of the sort of packed words.)
inline constexpr size_t kShortLane = 16;

// Lanes that follow each other at a fixed step: lane k starts at ptr + k step.
template <class C>
struct LaneRun {
  C* ptr = nullptr;
  size_t len = 0;      // of each lane
  ptrdiff_t stride = 0;  // within a lane
  ptrdiff_t step = 0;    // from one lane to the next
  size_t count = 0;
  Lane<C> operator[](size_t k) const { return Lane<C>(ptr + static_cast<ptrdiff_t>(k) * step, len, stride); }
};

// kernel(scratch, in_run, out_run) over runs of lanes that together make up
// every pair of lanes of two views (as walk_lane_pairs), in lane order, each
// lane once; on the pool when `par` and there is more than one run.
template <size_t NI, size_t NO>
using PairRunKernel = FunctionRef<void(OrderScratch&, LaneRun<const Cell<NI>>, LaneRun<Cell<NO>>)>;
template <size_t NI, size_t NO>
void walk_lane_pair_runs(const NdView<const Cell<NI>>& in, const NdView<Cell<NO>>& out, size_t axis, bool par,
                         PairRunKernel<NI, NO> kernel);

// kernel(scratch, in_run, out_step, out) over runs of lanes that make up
// every lane of `in` (as walk_lane_values); lane k of a run writes
// out[k * out_step].
template <size_t NI>
using ValueRunKernel = FunctionRef<void(OrderScratch&, LaneRun<const Cell<NI>>, double*, ptrdiff_t)>;
template <size_t NI>
void walk_lane_value_runs(const NdView<const Cell<NI>>& in, size_t axis, const NdView<double>& out, bool par,
                          ValueRunKernel<NI> kernel);

#define VORNIX_ORDER_PAIRS(X) X(4, 4) X(8, 4) X(16, 4) X(4, 8) X(8, 8) X(16, 8) X(16, 16)
#define VORNIX_ORDER_PAIR_DECL(NI, NO)                                                                         \
  extern template void walk_lane_pairs<NI, NO>(const NdView<const Cell<NI>>&, const NdView<Cell<NO>>&, size_t, \
                                               bool, PairKernel<NI, NO>);
VORNIX_ORDER_PAIRS(VORNIX_ORDER_PAIR_DECL)
#undef VORNIX_ORDER_PAIR_DECL
#define VORNIX_ORDER_RUN_DECL(NI, NO)                                                                      \
  extern template void walk_lane_pair_runs<NI, NO>(const NdView<const Cell<NI>>&, const NdView<Cell<NO>>&, \
                                                   size_t, bool, PairRunKernel<NI, NO>);
VORNIX_ORDER_PAIRS(VORNIX_ORDER_RUN_DECL)
#undef VORNIX_ORDER_RUN_DECL
#define VORNIX_ORDER_SIZES(X) X(4) X(8) X(16)
#define VORNIX_ORDER_VALUES_DECL(NI)                                                                   \
  extern template void walk_lane_values<NI>(const NdView<const Cell<NI>>&, size_t, const NdView<double>&, bool, \
                                            FunctionRef<double(OrderScratch&, Lane<const Cell<NI>>)>);         \
  extern template void walk_lane_value_runs<NI>(const NdView<const Cell<NI>>&, size_t, const NdView<double>&, \
                                                bool, ValueRunKernel<NI>);
VORNIX_ORDER_SIZES(VORNIX_ORDER_VALUES_DECL)
#undef VORNIX_ORDER_VALUES_DECL

// kernel(scratch, in_lane, out_lane) with typed lanes, through the walk of
// their sizes.
template <class T, class U, class K>
void for_lane_pairs(const NdView<const T>& in, const NdView<U>& out, size_t axis, bool par, K&& kernel) {
  constexpr size_t NI = sizeof(T), NO = sizeof(U);
  walk_lane_pairs<NI, NO>(as_cells(in), as_cells(out), axis, par,
                          [&](OrderScratch& s, Lane<const Cell<NI>> i, Lane<Cell<NO>> o) {
                            kernel(s, typed<T>(i), typed<U>(o));
                          });
}

// kernel(scratch, lane) -> double for every lane, typed.
template <class T, class K>
void for_lane_values(const NdView<const T>& in, size_t axis, const NdView<double>& out, bool par, K&& kernel) {
  constexpr size_t NI = sizeof(T);
  walk_lane_values<NI>(as_cells(in), axis, out, par,
                       [&](OrderScratch& s, Lane<const Cell<NI>> i) -> double { return kernel(s, typed<T>(i)); });
}

// ---------------------------------------------------------------- lanes split

// A lane's valid values with their positions, as images under an ordering
// (sort.hpp Keyed, 64-bit images: a 4-byte type's image widened keeps its
// order), in lane order, into s.keyed; the positions of its missing values go
// to s.missing, in lane order.  Returns the number of valid values.
template <class T>
size_t keyed_valid(Lane<const T> l, bool desc, KeyedScratch& s) {
  const auto flip = flip_of<value_t<T>>(desc);
  const size_t n = l.len;
  s.missing.clear();
  sorting::Keyed<uint64_t>* keyed = s.keyed.get(n);
  size_t m = 0;
  for (size_t i = 0; i < n; ++i) {
    const T& x = l[i];
    if constexpr (is_nullable_v<T>) {
      if (!valid(x)) {
        s.missing.push_back(static_cast<uint32_t>(i));
        continue;
      }
    }
    keyed[m++] = {static_cast<uint64_t>(image(value(x), flip)), static_cast<uint32_t>(i)};
  }
  return m;
}

// Output arrays: the layout of an input of the same shape (its strides when
// it is one dense block, row-major otherwise), or row-major / column-major
// by whether the input is row-major.
template <class U, class T>
NdArray<U> alloc_same_shape(const NdView<T>& in) {
  if (in.ndim() == 0) return NdArray<U>::uninit(Shape{});
  return alloc_like<U>(as_cells(in));
}
template <class U, class T>
NdArray<U> alloc_row_or_col(const NdView<T>& in, Shape shape) {
  if (in.is_c_contiguous() || in.ndim() < 2) return NdArray<U>::uninit(std::move(shape));
  Strides st = f_strides(shape);
  return NdArray<U>::with_layout(std::move(shape), std::move(st), 0);
}

}  // namespace vornix::order
