// Copying chosen positions along one axis into a new array: the engine of
// the mask filter, of select and of dropna.  Used by eager/own_*.cpp only.
#pragma once

#include <algorithm>
#include <span>
#include <vector>

#include "zandor/base/ndarray.hpp"
#include "zandor/base/pool.hpp"
#include "zandor/elementwise/cells.hpp"

namespace vornix::gather {

// A position that stands for "no position": its output gets the fill value.
inline constexpr uint64_t kMissing = ~uint64_t{0};

// At least this many elements per task when the copy is split over the pool.
inline constexpr size_t kTaskElements = 1 << 14;

// ob[j] = xb[pp[j] * step] for j in [j0, j1).  `restrict`: the output is
// neither the input nor the positions (a store of a cell could otherwise be
// either, and every load would wait for it).
template <class T>
void take_singles(T* __restrict ob, const T* __restrict xb, const uint64_t* __restrict pp, ptrdiff_t step, size_t j0,
                  size_t j1) {
  if (step == 1)
    for (size_t j = j0; j < j1; ++j) ob[j] = xb[pp[j]];
  else
    for (size_t j = j0; j < j1; ++j) ob[j] = xb[static_cast<ptrdiff_t>(pp[j]) * step];
}

// Fills `o` (dense, in the order of x's axes) with the positions pos along
// axis a of x.
template <class T>
void gather_into(const NdView<const T>& x, size_t a, std::span<const uint64_t> pos, const T* fill, bool par, T* o) {
  // x = outer axes x the axis x inner axes; the output is dense in that order.
  const NdView<const T> outer(x.ptr, Shape(x.shape.begin(), x.shape.begin() + a),
                              Strides(x.strides.begin(), x.strides.begin() + a));
  const NdView<const T> inner(x.ptr, Shape(x.shape.begin() + a + 1, x.shape.end()),
                              Strides(x.strides.begin() + a + 1, x.strides.end()));
  const size_t k = pos.size(), ninner = inner.size(), nouter = outer.size();
  const ptrdiff_t sa = x.strides[a];
  const bool dense = inner.is_c_contiguous();
  // Runs of consecutive positions (a mask that keeps most positions, a
  // sorted list) are copied as blocks when they are long enough on average.
  struct Run {
    uint64_t src;  // first position, or kMissing
    size_t dst, len;
  };
  auto joins = [](uint64_t prev, uint64_t p) { return p == kMissing ? prev == kMissing : prev != kMissing && p == prev + 1; };
  // (single elements are gathered one by one whatever their order)
  bool missing = false;
  size_t nruns = k ? 1 : 0;
  if (ninner > 1)
    for (size_t kk = 0; kk < k; ++kk) {
      missing |= pos[kk] == kMissing;
      if (kk && !joins(pos[kk - 1], pos[kk])) ++nruns;
    }
  else
    missing = fill && std::find(pos.begin(), pos.end(), kMissing) != pos.end();
  const bool by_runs = ninner > 1 && nruns * 4 <= k;
  std::vector<Run> runs;
  if (by_runs) {
    runs.reserve(nruns);
    for (size_t kk = 0; kk < k; ++kk) {
      if (kk && joins(pos[kk - 1], pos[kk]))
        ++runs.back().len;
      else
        runs.push_back(Run{pos[kk], kk, 1});
    }
  }
  // a run is one block of memory when the positions follow each other there
  const bool run_blocks = dense && sa == static_cast<ptrdiff_t>(ninner);
  const size_t units = by_runs ? runs.size() : k;
  auto copy_position = [&](const T* xb, T* dst, uint64_t p) {
    if (p == kMissing) {
      std::fill_n(dst, ninner, *fill);
      return;
    }
    const T* src = xb + static_cast<ptrdiff_t>(p) * sa;
    if (ninner == 1) {
      *dst = *src;
    } else if (dense) {
      std::copy_n(src, ninner, dst);
    } else {
      NdView<const T> sv = inner;
      sv.ptr = src;
      for_each_ptr(sv, [&](const T* q) { *dst++ = *q; });
    }
  };
  // Units [j0, j1) of output row oi.
  auto row = [&](size_t oi, size_t j0, size_t j1) {
    // An empty axis has only missing positions and nothing to read; its
    // pointer may be null, which at_flat must not dereference.
    const T* xb = x.shape[a] == 0 ? x.ptr : &outer.at_flat(oi);
    T* ob = o + (oi * k) * ninner;
    if (by_runs) {
      for (size_t j = j0; j < j1; ++j) {
        const Run& r = runs[j];
        T* dst = ob + r.dst * ninner;
        if (r.src == kMissing)
          std::fill_n(dst, r.len * ninner, *fill);
        else if (run_blocks)
          std::copy_n(xb + static_cast<ptrdiff_t>(r.src) * sa, r.len * ninner, dst);
        else
          for (size_t i = 0; i < r.len; ++i) copy_position(xb, dst + i * ninner, r.src + i);
      }
    } else if (ninner == 1 && !missing) {
      take_singles(ob, xb, pos.data(), sa, j0, j1);
    } else {
      for (size_t j = j0; j < j1; ++j) copy_position(xb, ob + j * ninner, pos[j]);
    }
  };
  auto run = [&](size_t b, size_t e) {
    while (b < e) {
      const size_t oi = b / units, j0 = b % units, j1 = std::min(units, j0 + (e - b));
      row(oi, j0, j1);
      b += j1 - j0;
    }
  };
  const size_t total = nouter * units;
  const size_t copied = nouter * k * ninner;
  par = par && pool::worth_sharing(copied, copied * 2 * sizeof(T));  // a light pass (pool.hpp)
  const size_t per_unit = std::max<size_t>(1, ninner * (by_runs ? k / std::max<size_t>(units, 1) : 1));
  if (par && total > 1)
    pool::parallel_for(total, run, std::max<size_t>(1, kTaskElements / per_unit));
  else
    run(0, total);
}

// An array of `in`'s shape with `axis` of length pos.size(), whose position
// k along the axis holds the input's sub-array at pos[k] (every position
// below the axis length, or kMissing where `fill` is given).  The result is
// row-major, or column-major for a column-major input; `par` splits the
// copy over the pool.  Elements that are their bytes are copied as cells
// (the copy is compiled once per size).
template <class T>
NdArray<T> along_axis(const NdView<const T>& in, size_t axis, std::span<const uint64_t> pos, const T* fill, bool par) {
  const size_t nd = in.ndim();
  Shape shape = in.shape;
  shape[axis] = pos.size();
  // A column-major input is walked as the row-major view of its reversed axes.
  const bool fortran = nd >= 2 && in.is_f_contiguous() && !in.is_c_contiguous();
  NdArray<T> out = NdArray<T>::with_layout(shape, fortran ? f_strides(shape) : c_strides(shape), 0);
  if (out.size() == 0) return out;
  const NdView<const T> x = fortran ? in.reversed_axes() : in;
  const size_t a = fortran ? nd - 1 - axis : axis;
  gather_into<cell_or_t<T>>(cells_of(x), a, pos, cells_of(fill), par, cells_of(out.data()));
  return out;
}

}  // namespace vornix::gather
