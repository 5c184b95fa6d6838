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

// kernel(scratch, in_lane, out_lane) for every pair of lanes of two views
// that agree on every axis but `axis`.
template <class Scratch, class T, class U, class K>
void for_lane_pairs(const NdView<const T>& in, const NdView<U>& out, size_t axis, bool par, K&& kernel) {
  const size_t n = in.shape[axis], m = out.shape[axis];
  const ptrdiff_t si = in.strides[axis], so = out.strides[axis];
  for_lanes<Scratch>(in.lane_count(axis), par, [&](Scratch& s, size_t j) {
    kernel(s, Lane<const T>(in.lane_start(axis, j), n, si), Lane<U>(out.lane_start(axis, j), m, so));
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

// Lanes at least this long are sorted by radix, shorter ones by pdq_sort.
inline constexpr size_t kRadixMin = 1024;

// Scratch memory of the position sorts, reused across the lanes of a task.
template <class K>
struct KeyedScratch {
  std::vector<sorting::Keyed<K>> keyed, tmp;
  std::vector<uint32_t> missing;
  std::unique_ptr<sorting::RadixCounts<K>> counts;
  void reserve(size_t n) {
    if (keyed.size() < n) {
      keyed.resize(n);
      tmp.resize(n);
    }
    missing.clear();
  }
};

// A lane's valid values with their positions, as images under an ordering
// (sort.hpp Keyed), in lane order, into s.keyed; the positions of its
// missing values go to s.missing, in lane order.  Returns the number of
// valid values.  Long lanes count the digits of their images on the way.
template <bool Desc, class T, class K>
size_t keyed_valid(Lane<const T> l, KeyedScratch<K>& s) {
  const size_t n = l.len;
  s.reserve(n);
  sorting::Keyed<K>* keyed = s.keyed.data();
  sorting::RadixCounts<K>* rc = nullptr;
  if (n >= kRadixMin) {
    if (!s.counts) s.counts = std::make_unique<sorting::RadixCounts<K>>();
    rc = s.counts.get();
    rc->clear();
  }
  auto run = [&](auto with_counts) {
    size_t m = 0;
    for (size_t i = 0; i < n; ++i) {
      const T& x = l[i];
      if constexpr (is_nullable_v<T>) {
        if (!valid(x)) {
          s.missing.push_back(static_cast<uint32_t>(i));
          continue;
        }
      }
      const K k = image<value_t<T>, Desc>(value(x));
      if constexpr (decltype(with_counts)::value) rc->add(k);
      keyed[m++] = {k, static_cast<uint32_t>(i)};
    }
    return m;
  };
  return rc ? run(std::true_type{}) : run(std::false_type{});
}

// Sorts the m valid pairs that keyed_valid left in s; returns where the
// result is.
template <class K>
const sorting::Keyed<K>* sort_keyed(KeyedScratch<K>& s, size_t m) {
  sorting::Keyed<K>* keyed = s.keyed.data();
  if (m >= kRadixMin && s.counts) return sorting::radix_sort(keyed, s.tmp.data(), m, *s.counts);
  sorting::pdq_sort(keyed, keyed + m, sorting::KeyLess{});
  return keyed;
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
