// The walk of the order-free lane reductions, compiled once for every kernel.
#include "lane_reduce.hpp"

#include <algorithm>
#include <cstdlib>

#include "zandor/base/interrupt_pace.hpp"
#include "zandor/base/lane_plan.hpp"
#include "zandor/base/pool.hpp"
#include "zandor/eager/reduce_frame.hpp"

namespace vornix::lanes {

namespace {

// Calls f(first element of a, first element of b) for the positions [b0, e0)
// of two views of one shape (strides in elements of ea and eb bytes), in
// row-major order.
template <class F>
void zip_range(const char* pa, const Strides& sa, size_t ea, char* pb, const Strides& sb, size_t eb,
               const Shape& shape, size_t b0, size_t e0, F&& f) {
  const size_t nd = shape.size();
  if (b0 >= e0) return;
  if (nd == 0) {
    f(pa, pb);
    return;
  }
  SmallVec<ptrdiff_t, 4> da(nd, 0), db(nd, 0);
  for (size_t i = 0; i < nd; ++i) {
    da[i] = sa[i] * static_cast<ptrdiff_t>(ea);
    db[i] = sb[i] * static_cast<ptrdiff_t>(eb);
  }
  SmallVec<size_t, 4> idx(nd, 0);
  size_t rest = b0;
  for (size_t i = nd; i-- > 0;) {
    idx[i] = rest % shape[i];
    rest /= shape[i];
    pa += static_cast<ptrdiff_t>(idx[i]) * da[i];
    pb += static_cast<ptrdiff_t>(idx[i]) * db[i];
  }
  // (steps go from element to element: never past the last one, nor past
  // the end of a row and back, which a negative stride would put before the
  // start of the array)
  for (size_t j = b0; j < e0; ++j) {
    f(pa, pb);
    if (j + 1 == e0) break;
    for (size_t d = nd; d-- > 0;) {
      if (++idx[d] < shape[d]) {
        pa += da[d];
        pb += db[d];
        break;
      }
      pa -= static_cast<ptrdiff_t>(shape[d] - 1) * da[d];
      pb -= static_cast<ptrdiff_t>(shape[d] - 1) * db[d];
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

}  // namespace

Strides out_strides(const Shape& shape, const Strides& strides, size_t ax) {
  return reduce::axis_out(shape, strides, static_cast<int32_t>(ax)).strides;
}

void walk(const Walk& w, const char* p, const Shape& shape, const Strides& strides, int32_t axis, bool par,
          char* out) {
  if (shape.empty()) return w.lane(w.k, p, 1, 1, out);
  const ptrdiff_t E = static_cast<ptrdiff_t>(w.elem);
  const size_t ax = norm_axis(axis, shape.size());
  const size_t n = shape[ax];
  const ptrdiff_t sa = strides[ax];
  Shape rest = shape;
  Strides rs = strides;
  rest.erase(ax);
  rs.erase(ax);
  const size_t lanes = shape_size(rest);
  if (lanes == 0) return;
  if (n == 0) {
    // empty lanes: the empty accumulator's result, with no pointer formed
    // into an array that may have no memory at all
    alignas(16) char acc[16];
    w.seed(w.k, acc, 1);
    for (size_t j = 0; j < lanes; ++j) w.out(w.k, acc, out + j * w.out_elem);
    return;
  }
  const Strides os = out_strides(shape, strides, ax);
  const size_t every = pool::interrupt_mask(n);

  // an axis with unit stride: lanes side by side in memory
  const LanePlan pl = plan_lanes(shape, ax, {&strides}, true);

  if (!pl.rows()) {
    split(lanes, par, [&](size_t b, size_t e) {
      size_t done = 0;
      zip_range(p, rs, w.elem, out, os, w.out_elem, rest, b, e, [&](const char* q, char* o) {
        pool::check_interrupt_every(done++, every);
        // stride -1 is read upward from its lowest element
        if (sa == -1 && n > 1)
          w.lane(w.k, q - static_cast<ptrdiff_t>(n - 1) * E, 1, n, o);
        else
          w.lane(w.k, q, sa, n, o);
      });
    });
    return;
  }

  const size_t width = pl.m;
  const ptrdiff_t ss = strides[pl.side];
  // the output's strides over the input's axes (none along the lane axis)
  Strides ofull = os;
  ofull.insert(ax, 0);
  const ptrdiff_t so = ofull[pl.side];
  const size_t row_block = kRowBytes / w.acc;
  const size_t blocks = (width + row_block - 1) / row_block;
  const size_t O = w.out_elem;
  const size_t item_every = pool::interrupt_mask(std::min(row_block, width) * n);
  split(pl.others * blocks, par, [&](size_t b, size_t e) {
    alignas(16) char acc[kRowBytes];
    for (size_t item = b; item < e; ++item) {
      pool::check_interrupt_every(item - b, item_every);
      const size_t pos = item / blocks, c0 = (item % blocks) * row_block;
      const size_t m = std::min(row_block, width - c0);
      const char* q = p + pl.offset(pos, strides) * E;
      char* o = out + pl.offset(pos, ofull) * static_cast<ptrdiff_t>(O);
      // columns c0 .. c0+m-1 of the side axis, read upward in memory
      const char* low = ss == 1 ? q + static_cast<ptrdiff_t>(c0) * E : q - static_cast<ptrdiff_t>(c0 + m - 1) * E;
      w.seed(w.k, acc, m);
      for (size_t r = 0; r < n; r += 32) {
        const size_t h = std::min<size_t>(32, n - r);
        w.rows(w.k, acc, low + static_cast<ptrdiff_t>(r) * sa * E, sa, h, m);
        if (r + h < n && w.settled(w.k, acc, m)) break;
      }
      for (size_t c = 0; c < m; ++c) {
        const size_t col = ss == 1 ? c0 + c : c0 + m - 1 - c;
        w.out(w.k, acc + c * w.acc, o + static_cast<ptrdiff_t>(col) * so * static_cast<ptrdiff_t>(O));
      }
    }
  });
}

}  // namespace vornix::lanes
