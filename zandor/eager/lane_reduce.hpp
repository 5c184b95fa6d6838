// The walk of the order-free lane reductions (count_value, all, any): every
// lane along an axis reduced to one small exact value, so any order of the
// elements gives the same result and the walk is free to follow memory.
//
// A kernel K supplies, for element type T and accumulator K::Acc:
//   Acc lane(const T* p, ptrdiff_t s, size_t n) const      one whole lane
//   Acc seed() const                                       the empty accumulator
//   void rows(Acc* acc, const T* p, ptrdiff_t s, size_t h, size_t m) const
//                                                          acc[j] += element j of rows
//                                                          p, p+s, ..., p+(h-1)s
//   bool settled(const Acc* acc, size_t m) const           nothing more can change
//   Out out(Acc) const                                     the result element
// The walk:
//   - lanes of stride 1 or -1 (and short ones) go whole to `lane`, read
//     upward in memory;
//   - when another axis has stride 1 or -1 (axis 0 of C-order data), the
//     lanes are taken side by side: the rows along that axis are added into a
//     block of accumulators, stopping early once the block is settled;
//   - any other lane goes whole to `lane` with its stride;
//   - with `par`, lanes or blocks of side-by-side lanes go to the worker pool.
// The output is row-major with the input's shape without `axis`; a 0-d input
// is one lane of its one element, whatever `axis` is.
#pragma once

#include <algorithm>
#include <cstdlib>

#include "zandor/base/apply.hpp"
#include "zandor/base/ndarray.hpp"
#include "zandor/base/pool.hpp"

namespace vornix::lanes {

// Bytes of accumulators per block of side-by-side lanes (stays in L1).
inline constexpr size_t kRowBytes = 8192;

// Calls f(first element of a, first element of b) for the positions [b0, e0)
// of two views of one shape, in row-major order.
template <class A, class B, class F>
void zip_range(const NdView<A>& a, const NdView<B>& b, size_t b0, size_t e0, F&& f) {
  const size_t nd = a.ndim();
  if (b0 >= e0) return;
  if (nd == 0) {
    f(a.ptr, b.ptr);
    return;
  }
  SmallVec<size_t, 4> idx(nd, 0);
  size_t rest = b0;
  A* pa = a.ptr;
  B* pb = b.ptr;
  for (size_t i = nd; i-- > 0;) {
    idx[i] = rest % a.shape[i];
    rest /= a.shape[i];
    pa += static_cast<ptrdiff_t>(idx[i]) * a.strides[i];
    pb += static_cast<ptrdiff_t>(idx[i]) * b.strides[i];
  }
  for (size_t j = b0; j < e0; ++j) {
    f(pa, pb);
    for (size_t d = nd; d-- > 0;) {
      pa += a.strides[d];
      pb += b.strides[d];
      if (++idx[d] < a.shape[d]) break;
      pa -= static_cast<ptrdiff_t>(a.shape[d]) * a.strides[d];
      pb -= static_cast<ptrdiff_t>(a.shape[d]) * b.strides[d];
      idx[d] = 0;
    }
  }
}

// Runs body(b, e) over [0, n): on the pool when asked and worth it.
template <class F>
void split(size_t n, bool par, F&& body) {
  if (par && n > 1)
    pool::parallel_for(n, [&](size_t b, size_t e) { body(b, e); });
  else if (n)
    body(0, n);
}

template <class T, class K>
auto reduce(const NdView<const T>& v, int32_t axis, bool par, const K& k) {
  using Out = decltype(k.out(k.seed()));
  using Acc = typename K::Acc;
  if (v.ndim() == 0) return NdArray<Out>::scalar(k.out(k.lane(v.ptr, 1, 1)));
  const size_t ax = norm_axis(axis, v.ndim());
  const size_t n = v.shape[ax];
  const ptrdiff_t sa = v.strides[ax];
  NdView<const T> rest = v;
  rest.shape.erase(ax);
  rest.strides.erase(ax);
  NdArray<Out> out = NdArray<Out>::uninit(rest.shape);
  const size_t lanes = out.size();
  if (lanes == 0) return out;
  NdView<Out> ov = out.view;

  // an axis of `rest` with unit stride: lanes side by side in memory
  int side = -1;
  if (std::abs(sa) != 1 && n > 1)
    for (size_t i = rest.ndim(); i-- > 0;)
      if (std::abs(rest.strides[i]) == 1 && rest.shape[i] > 1) {
        side = static_cast<int>(i);
        break;
      }

  if (side < 0) {
    split(lanes, par, [&](size_t b, size_t e) {
      zip_range(rest, ov, b, e, [&](const T* p, Out* o) {
        // stride -1 is read upward from its lowest element
        *o = k.out(sa == -1 && n > 1 ? k.lane(p - (n - 1), 1, n) : k.lane(p, sa, n));
      });
    });
    return out;
  }

  const size_t sd = static_cast<size_t>(side);
  const size_t width = rest.shape[sd];
  const ptrdiff_t ss = rest.strides[sd], os = ov.strides[sd];
  NdView<const T> outer = rest;
  outer.shape.erase(sd);
  outer.strides.erase(sd);
  NdView<Out> oouter = ov;
  oouter.shape.erase(sd);
  oouter.strides.erase(sd);
  constexpr size_t kRowBlock = kRowBytes / sizeof(Acc);
  const size_t blocks = (width + kRowBlock - 1) / kRowBlock;
  split(outer.size() * blocks, par, [&](size_t b, size_t e) {
    Acc acc[kRowBlock];
    for (size_t item = b; item < e; ++item) {
      const size_t pos = item / blocks, c0 = (item % blocks) * kRowBlock;
      const size_t m = std::min(kRowBlock, width - c0);
      zip_range(outer, oouter, pos, pos + 1, [&](const T* p, Out* o) {
        // columns c0 .. c0+m-1 of the side axis, read upward in memory
        const T* low = ss == 1 ? p + c0 : p - (c0 + m - 1);
        std::fill(acc, acc + m, k.seed());
        for (size_t r = 0; r < n; r += 32) {
          const size_t h = std::min<size_t>(32, n - r);
          k.rows(acc, low + static_cast<ptrdiff_t>(r) * sa, sa, h, m);
          if (r + h < n && k.settled(acc, m)) break;
        }
        for (size_t c = 0; c < m; ++c) {
          const size_t col = ss == 1 ? c0 + c : c0 + m - 1 - c;
          o[static_cast<ptrdiff_t>(col) * os] = k.out(acc[c]);
        }
      });
    }
  });
  return out;
}

}  // namespace vornix::lanes
