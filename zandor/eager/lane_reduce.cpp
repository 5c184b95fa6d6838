// The walk of the order-free lane reductions, compiled once for every kernel.
#include "lane_reduce.hpp"

#include <algorithm>
#include <cstdlib>
#include <memory>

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

  const size_t nd = shape.size();
  // an axis with unit stride: lanes side by side in memory
  size_t side = plan_lanes(shape, ax, {&strides}, true).side;
  // else the axis along which strided lanes lie nearest each other, closer
  // than their cells (the columns of a strided slice): its rows are copied
  // side by side, a stretch at a time, rather than every lane read down
  // the whole array once for each of the lanes a cache line holds
  const bool gathered = side == nd && w.gather && n > 1 && std::abs(sa) > 1;
  if (gathered)
    for (size_t k = 0; k < nd; ++k)
      if (k != ax && shape[k] > 1 && strides[k] != 0 && std::abs(strides[k]) < std::abs(sa) &&
          (side == nd || std::abs(strides[k]) < std::abs(strides[side])))
        side = k;

  if (side == nd) {
    // the lanes in memory order: each other axis walked upward, the widest
    // stride outermost (row-major over the output, the lanes of F-order data
    // along axis 0 had each been a stride of the last axis from the one before)
    const char* lp = p;
    char* lo = out;
    Shape lshape;
    Strides lin, lout;
    SmallVec<size_t, 4> order;
    for (size_t k = 0; k < rest.size(); ++k) {
      if (rs[k] < 0) {
        lp += static_cast<ptrdiff_t>(rest[k] - 1) * rs[k] * E;
        lo += static_cast<ptrdiff_t>(rest[k] - 1) * os[k] * static_cast<ptrdiff_t>(w.out_elem);
      }
      order.push_back(k);
    }
    std::stable_sort(order.begin(), order.end(), [&](size_t x, size_t y) { return std::abs(rs[x]) > std::abs(rs[y]); });
    for (size_t k : order) {
      lshape.push_back(rest[k]);
      lin.push_back(rs[k] < 0 ? -rs[k] : rs[k]);
      lout.push_back(rs[k] < 0 ? -os[k] : os[k]);
    }
    split(lanes, par, [&](size_t b, size_t e) {
      size_t done = 0;
      zip_range(lp, lin, w.elem, lo, lout, w.out_elem, lshape, b, e, [&](const char* q, char* o) {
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

  // The side axis, and the axes that continue it in memory and in the
  // output alike, are one slab of side-by-side lanes (axes 1 and 2 of
  // C-order data along axis 0, 0 and 1 of F-order data along its last): each
  // step along the lane adds a whole stretch of the slab, as long as a
  // block of accumulators holds, not only one row of it.
  const ptrdiff_t ss = strides[side];
  // the output's strides over the input's axes (none along the lane axis)
  Strides ofull = os;
  ofull.insert(ax, 0);
  const ptrdiff_t so = ofull[side];
  SmallVec<bool, 4> in_slab(nd, false);
  in_slab[side] = true;
  size_t width = shape[side];
  for (size_t last = side; !gathered;) {
    const ptrdiff_t in_next = strides[last] * static_cast<ptrdiff_t>(shape[last]);
    const ptrdiff_t out_next = ofull[last] * static_cast<ptrdiff_t>(shape[last]);
    size_t k = 0;
    while (k < nd && (k == ax || in_slab[k] || shape[k] <= 1 || strides[k] != in_next || ofull[k] != out_next)) ++k;
    if (k == nd) break;
    in_slab[k] = true;
    width *= shape[k];
    last = k;
  }
  // the positions of the other axes, row-major over them
  Shape oshape;
  Strides ostr_in, ostr_out;
  for (size_t k = 0; k < nd; ++k) {
    if (k == ax || in_slab[k]) continue;
    oshape.push_back(shape[k]);
    ostr_in.push_back(strides[k]);
    ostr_out.push_back(ofull[k]);
  }
  const size_t others = shape_size(oshape);
  // without par a row that fits kWholeRowBytes of accumulators is one block
  // (with par the blocks are what the pool shares out)
  const size_t row_block = !par && width * w.acc <= kWholeRowBytes ? width : kRowBytes / w.acc;
  const size_t blocks = (width + row_block - 1) / row_block;
  const size_t O = w.out_elem;
  const size_t item_every = pool::interrupt_mask(std::min(row_block, width) * n);
  // rows copied at a time: about kGatherBytes of them, and the 8 rows a pass
  // of the kernels adds at least
  const size_t copy_bytes = std::max(kGatherBytes, 8 * row_block * w.elem);
  // the columns of a [:, ::2] slice, when the kernel reads such rows itself
  // (the copy had cost a step-2 slice of 2000 x 5000 int64 half its time)
  const bool pairs = gathered && ss == 2 && w.rows2;
  split(others * blocks, par, [&](size_t b, size_t e) {
    alignas(16) char acc[kWholeRowBytes];
    std::unique_ptr<char[]> copy(gathered && !pairs ? new char[copy_bytes] : nullptr);
    for (size_t item = b; item < e; ++item) {
      pool::check_interrupt_every(item - b, item_every);
      const size_t pos = item / blocks, c0 = (item % blocks) * row_block;
      const size_t m = std::min(row_block, width - c0);
      const char* q = p + position_offset(pos, oshape, ostr_in) * E;
      char* o = out + position_offset(pos, oshape, ostr_out) * static_cast<ptrdiff_t>(O);
      // (accumulator c holds column c0 + c, or c0 + m - 1 - c of a reversed side)
      const ptrdiff_t step = so * static_cast<ptrdiff_t>(O);
      w.seed(w.k, acc, m);
      if (gathered && !pairs) {
        const char* first = q + static_cast<ptrdiff_t>(c0) * ss * E;
        const size_t most = std::clamp<size_t>(copy_bytes / (m * w.elem), 1, 32);
        for (size_t r = 0; r < n; r += most) {
          const size_t h = std::min(most, n - r);
          for (size_t i = 0; i < h; ++i)
            w.gather(first + static_cast<ptrdiff_t>(r + i) * sa * E, ss, m, copy.get() + i * m * w.elem);
          w.rows(w.k, acc, copy.get(), static_cast<ptrdiff_t>(m), h, m);
          if (r + h < n && w.settled(w.k, acc, m)) break;
        }
        w.outs(w.k, acc, m, o + static_cast<ptrdiff_t>(c0) * step, step);
        continue;
      }
      // columns c0 .. c0+m-1 of the side axis, read upward in memory (of
      // pairs, every second cell of the rows, in place)
      const char* low = ss > 0 ? q + static_cast<ptrdiff_t>(c0) * ss * E : q - static_cast<ptrdiff_t>(c0 + m - 1) * E;
      const auto add = pairs ? w.rows2 : w.rows;
      for (size_t r = 0; r < n; r += 32) {
        const size_t h = std::min<size_t>(32, n - r);
        add(w.k, acc, low + static_cast<ptrdiff_t>(r) * sa * E, sa, h, m);
        if (r + h < n && w.settled(w.k, acc, m)) break;
      }
      if (ss > 0)
        w.outs(w.k, acc, m, o + static_cast<ptrdiff_t>(c0) * step, step);
      else
        w.outs(w.k, acc, m, o + static_cast<ptrdiff_t>(c0 + m - 1) * step, -step);
    }
  });
}

}  // namespace vornix::lanes
