// The walk of the element-wise frame, compiled once: plans and run loops
// over offsets only, whatever the element types and the operation.
#include "binary.hpp"

namespace vornix::detail {

// Plans the walk of K views of `shape`; the first view decides the order.
template <size_t K>
Runs<K> plan_runs(const Shape& shape, const Strides* const* strides) {
  Runs<K> r;
  if (shape.size() == 1 && shape[0] > 1) {
    // one axis, the usual series: the plan below in a few steps (one run,
    // flipped where the first view walks backwards)
    const size_t n = shape[0];
    const bool flip = (*strides[0])[0] < 0;
    r.len.push_back(n);
    for (size_t k = 0; k < K; ++k) {
      const ptrdiff_t s = (*strides[k])[0];
      if (flip) r.shift[k] = static_cast<ptrdiff_t>(n - 1) * s;
      r.stride[k].push_back(flip ? -s : s);
    }
    return r;
  }
  SmallVec<size_t, 4> axes;
  for (size_t i = 0; i < shape.size(); ++i) {
    if (shape[i] == 0) {
      r.empty = true;
      return r;
    }
    if (shape[i] != 1) axes.push_back(i);
  }
  // Flip the axes the first view walks backwards, for every view alike.
  SmallVec<ptrdiff_t, 4> st[K];
  for (size_t k = 0; k < K; ++k)
    for (size_t a : axes) st[k].push_back((*strides[k])[a]);
  for (size_t j = 0; j < axes.size(); ++j) {
    if (st[0][j] >= 0) continue;
    const ptrdiff_t n1 = static_cast<ptrdiff_t>(shape[axes[j]] - 1);
    for (size_t k = 0; k < K; ++k) {
      r.shift[k] += n1 * st[k][j];
      st[k][j] = -st[k][j];
    }
  }
  // Largest stride of the first view outermost (stable: ties keep their order).
  SmallVec<size_t, 4> order;
  for (size_t j = 0; j < axes.size(); ++j) order.push_back(j);
  std::stable_sort(order.begin(), order.end(), [&](size_t x, size_t y) { return st[0][x] > st[0][y]; });
  for (size_t j : order) {
    const size_t n = shape[axes[j]];
    if (!r.len.empty()) {
      // merge into the previous axis when every view steps evenly across both
      bool even = true;
      for (size_t k = 0; k < K; ++k)
        even = even && r.stride[k].back() == st[k][j] * static_cast<ptrdiff_t>(n);
      if (even) {
        r.len.back() *= n;
        for (size_t k = 0; k < K; ++k) r.stride[k].back() = st[k][j];
        continue;
      }
    }
    r.len.push_back(n);
    for (size_t k = 0; k < K; ++k) r.stride[k].push_back(st[k][j]);
  }
  return r;
}

// Calls run(offsets[K], inner_strides[K], n) for runs [b, e) of a plan.
template <size_t K>
void walk_runs(const Runs<K>& r, size_t b, size_t e, RunRef run) {
  const size_t nd = r.len.size();
  ptrdiff_t inner[K];
  for (size_t k = 0; k < K; ++k) inner[k] = nd ? r.stride[k][nd - 1] : 0;
  const size_t n = r.run_len();
  if (nd <= 1) {
    ptrdiff_t off[K];
    for (size_t k = 0; k < K; ++k) off[k] = r.shift[k];
    if (b < e) run(off, inner, n);
    return;
  }
  // multi-index of run b over the outer axes
  SmallVec<size_t, 4> idx(nd - 1, 0);
  ptrdiff_t off[K];
  for (size_t k = 0; k < K; ++k) off[k] = r.shift[k];
  size_t rem = b;
  for (size_t d = nd - 1; d-- > 0;) {
    idx[d] = rem % r.len[d];
    rem /= r.len[d];
    for (size_t k = 0; k < K; ++k) off[k] += static_cast<ptrdiff_t>(idx[d]) * r.stride[k][d];
  }
  for (size_t i = b; i < e; ++i) {
    run(off, inner, n);
    for (size_t d = nd - 1; d-- > 0;) {
      for (size_t k = 0; k < K; ++k) off[k] += r.stride[k][d];
      if (++idx[d] < r.len[d]) break;
      for (size_t k = 0; k < K; ++k) off[k] -= static_cast<ptrdiff_t>(r.len[d]) * r.stride[k][d];
      idx[d] = 0;
    }
  }
}

// Runs every run of the plan, split over the pool when asked and worth it:
// whole runs when there are several, else pieces of the one run.
template <size_t K>
void walk_all(const Runs<K>& r, bool par, RunRef run, size_t cost) {
  if (r.empty) return;
  const size_t runs = r.run_count(), n = r.run_len();
  const size_t piece = std::max<size_t>(1, kParChunk / std::max<size_t>(cost, 1));
  if (!par || runs * n < 2 * piece) {
    walk_runs(r, 0, runs, run);
    return;
  }
  if (runs == 1) {
    pool::parallel_for(n, [&](size_t b, size_t e) {
      ptrdiff_t off[K], inner[K];
      for (size_t k = 0; k < K; ++k) {
        inner[k] = r.len.empty() ? 0 : r.stride[k].back();
        off[k] = r.shift[k] + static_cast<ptrdiff_t>(b) * inner[k];
      }
      run(off, inner, e - b);
    }, piece);
    return;
  }
  const size_t per = std::max<size_t>(1, piece / std::max<size_t>(n, 1));
  pool::parallel_for(runs, [&](size_t b, size_t e) { walk_runs(r, b, e, run); }, per);
}

Lean lean_of_layout(const Shape& shape, const Strides& strides) {
  // (the layout is read in place: a view made of it would copy both)
  size_t longer = 0;
  for (size_t d : shape) longer += d > 1;
  if (dense_in_order(shape, strides, true)) {
    if (shape.size() < 2 || longer <= 1) return {true, true, 0};
    return {true, false, 2};
  }
  if (shape.size() < 2) return {};
  if (dense_in_order(shape, strides, false)) return {false, true, -2};
  if (shape[0] > 1 && strides[0] == 1) return {false, false, -1};
  if (shape.back() > 1 && strides.back() == 1) return {false, false, 1};
  return {};
}

template Runs<1> plan_runs<1>(const Shape&, const Strides* const*);
template Runs<2> plan_runs<2>(const Shape&, const Strides* const*);
template Runs<3> plan_runs<3>(const Shape&, const Strides* const*);
template void walk_all<1>(const Runs<1>&, bool, RunRef, size_t);
template void walk_all<2>(const Runs<2>&, bool, RunRef, size_t);
template void walk_all<3>(const Runs<3>&, bool, RunRef, size_t);

}  // namespace vornix::detail
