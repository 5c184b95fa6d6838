// What the ordering operations share: the lanes of an axis, the walk over
// pairs of lanes with per-task scratch memory, the 32-bit limit and the
// split of a lane into its valid values and its missing positions.
#pragma once

#include <algorithm>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "order.hpp"
#include "sort.hpp"
#include "zandor/base/apply.hpp"
#include "zandor/base/ndarray.hpp"
#include "zandor/base/poison.hpp"
#include "zandor/base/pool.hpp"

namespace vornix::order {

// Lane positions are held in 32 bits.
inline constexpr size_t kMaxLane = static_cast<size_t>(std::numeric_limits<int32_t>::max());

inline void check_lane_len(size_t n) {
  if (n > kMaxLane)
    throw StrError("lane of " + std::to_string(n) + " elements is too long: positions are 32-bit (at most " +
                   std::to_string(kMaxLane) + ")");
}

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

// Runs body(scratch, lane index) for every lane index in [0, n): on the pool
// when `par` and there is more than one lane, each task with its own scratch.
template <class Scratch, class Body>
void for_lanes(size_t n, bool par, Body&& body) {
  if (n == 0) return;
  if (par && n > 1) {
    pool::parallel_for(n, [&](size_t b, size_t e) {
      Scratch s;
      for (size_t j = b; j < e; ++j) body(s, j);
    });
  } else {
    Scratch s;
    for (size_t j = 0; j < n; ++j) body(s, j);
  }
}

// The kernel's scratch with room for a group of lanes copied out of a
// strided layout (for_lane_pairs).
template <class Scratch, class T, class U>
struct GroupScratch {
  Scratch s;
  std::vector<T> in;
  std::vector<U> out;
};

// Lanes copied at a time from neighbouring strided lanes: a cache line of
// each row (fewer when the lanes are long).
template <class T>
inline constexpr size_t kGroup = std::max<size_t>(8, 64 / sizeof(T));

// kernel(scratch, in_lane, out_lane) for every pair of lanes of two views
// that agree on every axis but `axis`.
//
// Strided lanes that lie next to each other in memory (axis 0 of row-major
// data) are taken kGroup at a time: copied row by row into contiguous lanes,
// worked there, and copied back row by row, so that memory is read and
// written a cache line at a time instead of an element per line.  The kernel
// sees the same values in the same lane order either way.
template <class Scratch, class T, class U, class K>
void for_lane_pairs(const NdView<const T>& in, const NdView<U>& out, size_t axis, bool par, K&& kernel) {
  const size_t n = in.shape[axis], m = out.shape[axis];
  const ptrdiff_t si = in.strides[axis], so = out.strides[axis];
  const size_t nd = in.ndim();
  const size_t inner = axis + 1 == nd ? nd - 2 : nd - 1;  // the axis along which lanes are numbered first
  // a group's copies stay within a few MiB a task: fewer lanes for long ones
  const size_t fit = (size_t(16) << 20) / std::max<size_t>(1, n * sizeof(T) + m * sizeof(U));
  const size_t G = std::min(kGroup<T>, fit);
  const bool grouped = nd >= 2 && n >= 2 && si != 1 && in.strides[inner] == 1 && out.strides[inner] == 1 &&
                       in.shape[inner] >= 2 && G >= 2;
  if (!grouped) {
    for_lanes<Scratch>(in.lane_count(axis), par, [&](Scratch& s, size_t j) {
      kernel(s, Lane<const T>(in.lane_start(axis, j), n, si), Lane<U>(out.lane_start(axis, j), m, so));
    });
    return;
  }
  const size_t width = in.shape[inner];           // neighbouring lanes in a row
  const size_t per_row = (width + G - 1) / G;     // groups in a row
  const size_t rows = in.lane_count(axis) / width;
  using GS = GroupScratch<Scratch, T, U>;
  for_lanes<GS>(rows * per_row, par, [&](GS& gs, size_t u) {
    const size_t j0 = (u / per_row) * width + (u % per_row) * G;  // first lane of the group
    const size_t g = std::min(G, width - (u % per_row) * G);
    const T* pi = in.lane_start(axis, j0);
    U* po = out.lane_start(axis, j0);
    if (gs.in.size() < G * n) gs.in.resize(G * n);
    if (gs.out.size() < G * m) gs.out.resize(G * m);
    T* ti = gs.in.data();
    U* to = gs.out.data();
    for (size_t i = 0; i < n; ++i) {
      const T* row = pi + static_cast<ptrdiff_t>(i) * si;
      for (size_t k = 0; k < g; ++k) ti[k * n + i] = row[k];
    }
    for (size_t k = 0; k < g; ++k) kernel(gs.s, Lane<const T>(ti + k * n, n, 1), Lane<U>(to + k * m, m, 1));
    for (size_t i = 0; i < m; ++i) {
      U* row = po + static_cast<ptrdiff_t>(i) * so;
      for (size_t k = 0; k < g; ++k) row[k] = to[k * m + i];
    }
  });
}

// kernel(scratch, lane) -> U for every lane; out holds the input's shape
// without `axis`, lane j at its row-major position j.
template <class Scratch, class T, class U, class K>
void for_lane_values(const NdView<const T>& in, size_t axis, const NdView<U>& out, bool par, K&& kernel) {
  const size_t n = in.shape[axis];
  const ptrdiff_t si = in.strides[axis];
  for_lanes<Scratch>(in.lane_count(axis), par, [&](Scratch& s, size_t j) {
    out.at_flat(j) = kernel(s, Lane<const T>(in.lane_start(axis, j), n, si));
  });
}

// A buffer that grows without initialising its elements (every use writes
// before it reads).
template <class E>
struct RawBuf {
  std::unique_ptr<E[]> p;
  size_t cap = 0;
  E* get(size_t n) {
    if (n > cap) {
      p.reset(new E[n]);
      cap = n;
    }
    // what an earlier, longer lane left beyond n is not this lane's
    poison::clear(p.get(), n * sizeof(E));
    poison::mark(p.get() + n, (cap - n) * sizeof(E));
    return p.get();
  }
};

// Scratch memory of the selections of positions, reused across the lanes of a task.
template <class K>
struct KeyedScratch {
  RawBuf<sorting::Keyed<K>> keyed;
  std::vector<uint32_t> missing;
};

// A lane's valid values with their positions, as images under an ordering
// (sort.hpp Keyed), in lane order, into s.keyed; the positions of its
// missing values go to s.missing, in lane order.  Returns the number of
// valid values.
template <class T, class K>
size_t keyed_valid(Lane<const T> l, bool desc, KeyedScratch<K>& s) {
  const K flip = flip_of<value_t<T>>(desc);
  const size_t n = l.len;
  s.missing.clear();
  sorting::Keyed<K>* keyed = s.keyed.get(n);
  size_t m = 0;
  for (size_t i = 0; i < n; ++i) {
    const T& x = l[i];
    if constexpr (is_nullable_v<T>) {
      if (!valid(x)) {
        s.missing.push_back(static_cast<uint32_t>(i));
        continue;
      }
    }
    keyed[m++] = {image(value(x), flip), static_cast<uint32_t>(i)};
  }
  return m;
}

// Output arrays: the layout of an input of the same shape (its strides when
// it is one dense block, row-major otherwise), or row-major / column-major
// by whether the input is row-major.
template <class U, class T>
NdArray<U> alloc_same_shape(const NdView<T>& in) {
  if (in.ndim() == 0) return NdArray<U>::uninit(Shape{});
  return alloc_like<U>(in);
}
template <class U, class T>
NdArray<U> alloc_row_or_col(const NdView<T>& in, Shape shape) {
  if (in.is_c_contiguous() || in.ndim() < 2) return NdArray<U>::uninit(std::move(shape));
  Strides st = f_strides(shape);
  return NdArray<U>::with_layout(std::move(shape), std::move(st), 0);
}

}  // namespace vornix::order
