#include "map.hpp"

#include <algorithm>
#include <limits>

#include "zandor/base/cpu.hpp"
#include "cast.hpp"

namespace vornix {

namespace {

// Elements per block handed to a kernel: small enough to stay in L1.
constexpr size_t kChunk = 512;

// A cell as a double; every missing value is NaN (None of a nullable integer
// included: it has no value to stand for).
template <class T>
[[gnu::always_inline]] inline double cell_f64(const T& x) {
  if constexpr (is_opt_v<T>)
    return x.has_value() ? static_cast<double>(*x) : std::numeric_limits<double>::quiet_NaN();
  else
    return static_cast<double>(x);
}

template <class Out>
BlockFn<Out> pick(const BlockKernel<Out>& k) {
  return k.avx2 && simd::has_avx2() ? k.avx2 : k.base;
}

// n elements from p (stride s) mapped into o.
template <class T, class Out>
void map_run(const T* p, ptrdiff_t s, size_t n, Out* o, BlockFn<Out> fn, const void* ctx) {
  if constexpr (std::is_same_v<T, double>) {
    if (s == 1) {
      // whole runs in blocks, so the output is written while it is in cache
      for (size_t i = 0; i < n; i += 8 * kChunk) fn(p + i, o + i, std::min(8 * kChunk, n - i), ctx);
      return;
    }
  }
  double buf[kChunk];
  for (size_t i = 0; i < n; i += kChunk) {
    const size_t m = std::min(kChunk, n - i);
    const T* q = p + static_cast<ptrdiff_t>(i) * s;
    if (s == 1) {
      for (size_t j = 0; j < m; ++j) buf[j] = cell_f64(q[j]);
    } else {
      for (size_t j = 0; j < m; ++j) buf[j] = cell_f64(q[static_cast<ptrdiff_t>(j) * s]);
    }
    fn(buf, o + i, m, ctx);
  }
}

template <class Out, class T>
NdArray<Out> map_view(const NdView<const T>& v, const BlockKernel<Out>& k) {
  const BlockFn<Out> fn = pick(k);
  const size_t n = v.size();
  if (auto lo = v.contiguous_block()) {
    NdArray<Out> out = NdArray<Out>::with_layout(v.shape, v.strides, v.ptr - *lo);
    if (n) map_run<T, Out>(*lo, 1, n, out.buf->data(), fn, k.ctx);
    return out;
  }
  NdArray<Out> out = NdArray<Out>::uninit(v.shape);
  if (n == 0) return out;
  const size_t nd = v.ndim();
  const size_t inner = v.shape[nd - 1];
  const ptrdiff_t s = v.strides[nd - 1];
  Out* o = out.buf->data();
  if (inner >= kChunk / 4) {
    // long rows: one run per row
    for (size_t r = 0, rows = n / inner; r < rows; ++r, o += inner)
      map_run<T, Out>(v.lane_start(nd - 1, r), s, inner, o, fn, k.ctx);
    return out;
  }
  // short rows: gather them into full blocks
  double buf[kChunk];
  size_t m = 0;
  for_each_ptr(v, [&](const T* p) {
    buf[m++] = cell_f64(*p);
    if (m == kChunk) {
      fn(buf, o, m, k.ctx);
      o += m;
      m = 0;
    }
  });
  if (m) fn(buf, o, m, k.ctx);
  return out;
}

template <class Out>
NdArray<Out> map_numeric(const ArrOk& arr, const BlockKernel<Out>& k) {
  return dispatch<NumericTypes>(arr, [&]<class T>(const ArbArray<T>& a) { return map_view<Out, T>(a.view(), k); });
}

}  // namespace

NdArray<double> map_numeric_f64(const ArrOk& arr, const BlockKernel<double>& k) { return map_numeric(arr, k); }
NdArray<bool> map_numeric_bool(const ArrOk& arr, const BlockKernel<bool>& k) { return map_numeric(arr, k); }
NdArray<double> map_any_f64(ArrOk arr, const BlockKernel<double>& k) {
  if (dtype_is_int(arr.dtype()) || dtype_is_float(arr.dtype())) return map_numeric(arr, k);
  const ArbArray<double> f = cast_f64(std::move(arr));
  return map_view(f.view(), k);
}
NdArray<double> map_f64(const NdView<const double>& v, const BlockKernel<double>& k) { return map_view(v, k); }

}  // namespace vornix
