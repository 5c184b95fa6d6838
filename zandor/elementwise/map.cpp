#include "map.hpp"

#include <algorithm>

#include "zandor/base/cpu.hpp"
#include "zandor/base/pack.hpp"
#include "cast.hpp"

namespace vornix {

namespace {

// Elements per block handed to a kernel: small enough to stay in L1.
constexpr size_t kChunk = 512;

// The build of a kernel for this processor: its loop over doubles and, for
// F64 outputs, over F32 cells (null where the kernel has none).
template <class Out>
struct Picked {
  BlockFn<Out> fn;
  BlockFnF32 f32;
  const void* ctx;
};
template <class Out>
Picked<Out> pick(const BlockKernel<Out>& k) {
  if (k.avx512 && simd::has_avx512()) return {k.avx512, k.f32.avx512, k.ctx};
  if (k.avx2 && simd::has_avx2()) return {k.avx2, k.f32.avx2, k.ctx};
  return {k.base, k.f32.base, k.ctx};
}

// n cells from p (stride s, in cells) read as doubles into buf: one reader
// per element type, shared by both outputs and every kernel.
using ReadF64 = void (*)(const void* p, ptrdiff_t s, size_t n, double* buf);
template <class T>
void read_f64(const void* src, ptrdiff_t s, size_t n, double* buf) {
  const T* q = static_cast<const T*>(src);
  if (s == 1) {
    for (size_t j = 0; j < n; ++j) buf[j] = cell_f64(q[j]);
  } else {
    for (size_t j = 0; j < n; ++j) buf[j] = cell_f64(q[static_cast<ptrdiff_t>(j) * s]);
  }
}

// The same compiled for AVX2: contiguous F32, I32 and I64 cells widened in packs.
template <class T>
[[gnu::target("avx2"), gnu::flatten]] void read_f64_avx2(const void* src, ptrdiff_t s, size_t n, double* buf) {
  if constexpr (std::is_same_v<T, float> || std::is_same_v<T, int32_t> || std::is_same_v<T, int64_t>)
    if (s == 1) return vx::widen_to_f64(static_cast<const T*>(src), n, buf);
  read_f64<T>(src, s, n, buf);
}

// The cells of a view, type-erased: the first cell, strides in cells, bytes per cell.
struct Cells {
  const char* first;
  ptrdiff_t size;
  ReadF64 read;
  bool f64;  // F64 cells: contiguous runs are handed over in place
  bool f32 = false;  // F32 cells: contiguous runs go to a kernel's F32 loop where it has one
};

// n cells from p (stride s) mapped into o.
template <class Out>
void map_run(const Cells& c, const char* p, ptrdiff_t s, size_t n, Out* o, const Picked<Out>& k) {
  const BlockFn<Out> fn = k.fn;
  const void* ctx = k.ctx;
  if (c.f64 && s == 1) {
    // whole runs in blocks, so the output is written while it is in cache
    const double* d = reinterpret_cast<const double*>(p);
    for (size_t i = 0; i < n; i += 8 * kChunk) fn(d + i, o + i, std::min(8 * kChunk, n - i), ctx);
    return;
  }
  if constexpr (std::is_same_v<Out, double>)
    if (c.f32 && s == 1 && k.f32) {
      // widened in the kernel's packs (the same doubles), in the same blocks
      const float* f = reinterpret_cast<const float*>(p);
      for (size_t i = 0; i < n; i += 8 * kChunk) k.f32(f + i, o + i, std::min(8 * kChunk, n - i), ctx);
      return;
    }
  double buf[kChunk];
  for (size_t i = 0; i < n; i += kChunk) {
    const size_t m = std::min(kChunk, n - i);
    c.read(p + static_cast<ptrdiff_t>(i) * s * c.size, s, m, buf);
    fn(buf, o + i, m, ctx);
  }
}

// n cells of a block of memory from `first` mapped into o (o may be the
// block itself: every kernel reads a pack before it writes it), shared out by
// the pool where that pays (as map_plain is, an element counted at the
// kernel's cost) in pieces of whole runs of blocks, so every block is the one
// a single walk hands the kernel.
template <class Out>
void map_block(const Cells& c, const char* first, size_t n, Out* o, const BlockKernel<Out>& k) {
  const Picked<Out> fn = pick(k);
  constexpr size_t kRun = 8 * kChunk;
  plain_pieces(
      n, c.size + sizeof(Out),
      [&](size_t b, size_t e) { map_run<Out>(c, first + static_cast<ptrdiff_t>(b) * c.size, 1, e - b, o + b, fn); },
      kRun, k.cost);
}

// The cells [b, e) of the row-major order of a view of `shape` and
// `strides` (one that does not fill a block of memory) mapped into o + b.
// Long rows are handed over run by run; short ones are gathered into full
// blocks, so a kernel call never sees a few cells alone.
template <class Out>
void map_rows(const Cells& c, const Shape& shape, const Strides& strides, size_t b, size_t e, Out* o,
              const Picked<Out>& k) {
  const BlockFn<Out> fn = k.fn;
  const void* ctx = k.ctx;
  const size_t nd = shape.size();
  const size_t inner = shape[nd - 1];
  const ptrdiff_t s = strides[nd - 1];
  // the row that holds cell b, and where in it b lies
  SmallVec<size_t, 4> idx(nd, 0);
  const char* base = c.first;
  for (size_t d = nd - 1, r = b / inner; d-- > 0; r /= shape[d]) {
    idx[d] = r % shape[d];
    base += static_cast<ptrdiff_t>(idx[d]) * strides[d] * c.size;
  }
  size_t j = b % inner;
  auto next_row = [&]() {
    for (size_t d = nd - 1; d-- > 0;) {
      base += strides[d] * c.size;
      if (++idx[d] < shape[d]) return;
      base -= static_cast<ptrdiff_t>(shape[d]) * strides[d] * c.size;
      idx[d] = 0;
    }
  };
  if (inner >= kChunk / 4) {
    while (b < e) {
      const size_t take = std::min(inner - j, e - b);
      map_run<Out>(c, base + static_cast<ptrdiff_t>(j) * s * c.size, s, take, o + b, k);
      b += take;
      j = 0;
      next_row();
    }
    return;
  }
  double buf[kChunk];
  size_t m = 0;
  Out* to = o + b;
  while (b < e) {
    const size_t take = std::min({kChunk - m, inner - j, e - b});
    c.read(base + static_cast<ptrdiff_t>(j) * s * c.size, s, take, buf + m);
    m += take;
    b += take;
    j += take;
    if (j == inner) {
      j = 0;
      next_row();
    }
    if (m == kChunk) {
      fn(buf, to, m, ctx);
      to += m;
      m = 0;
    }
  }
  if (m) fn(buf, to, m, ctx);
}

template <class Out>
NdArray<Out> map_cells(const Cells& c, const Shape& shape, const Strides& strides, const BlockKernel<Out>& k) {
  const size_t n = shape_size(shape);
  if (std::optional<ptrdiff_t> lo = contiguous_block_offset(shape, strides)) {
    NdArray<Out> out = NdArray<Out>::with_layout(shape, strides, -*lo);
    map_block<Out>(c, c.first + *lo * c.size, n, out.buf->data(), k);
    return out;
  }
  NdArray<Out> out = NdArray<Out>::uninit(shape);
  if (n == 0) return out;
  // row-major into a row-major output, shared out as a block is (pieces of
  // whole blocks of the one walk's)
  const Picked<Out> fn = pick(k);
  Out* o = out.buf->data();
  plain_pieces(
      n, c.size + sizeof(Out), [&](size_t b, size_t e) { map_rows<Out>(c, shape, strides, b, e, o, fn); },
      kChunk, k.cost);
  return out;
}

Cells cells_of(const ArrOk& arr) {
  return dispatch<NumericTypes>(arr, [&]<class T>(const ArbArray<T>& a) -> Cells {
    return {reinterpret_cast<const char*>(a.first_cell()), sizeof(T), simd::has_avx2() ? &read_f64_avx2<T> : &read_f64<T>,
            std::is_same_v<T, double>, std::is_same_v<T, float>};
  });
}

template <class Out>
NdArray<Out> map_numeric(const ArrOk& arr, const BlockKernel<Out>& k) {
  const Cells c = cells_of(arr);
  return map_cells<Out>(c, arr.shape(), arr.strides(), k);
}

template <class Out>
NdArray<Out> map_view(const NdView<const double>& v, const BlockKernel<Out>& k) {
  const Cells c{reinterpret_cast<const char*>(v.ptr), sizeof(double), &read_f64<double>, true};
  return map_cells<Out>(c, v.shape, v.strides, k);
}

}  // namespace

NdArray<double> map_numeric_f64(const ArrOk& arr, const BlockKernel<double>& k) { return map_numeric(arr, k); }
NdArray<double> map_numeric_f64(ArrOk&& arr, const BlockKernel<double>& k) {
  if (!arr.is<double>() || !arr.get<double>().owns_exclusively()) return map_numeric(arr, k);
  ArbArray<double>& a = arr.get<double>();
  const std::optional<ptrdiff_t> lo = contiguous_block_offset(a.shape(), a.strides());
  if (!lo) return map_numeric(arr, k);
  NdArray<double> out = std::move(a).into_owned();
  double* first = out.view.ptr + *lo;
  const Cells c{reinterpret_cast<const char*>(first), sizeof(double), &read_f64<double>, true};
  map_block<double>(c, c.first, out.size(), first, k);
  return out;
}
NdArray<bool> map_numeric_bool(const ArrOk& arr, const BlockKernel<bool>& k) { return map_numeric(arr, k); }
NdArray<double> map_any_f64(ArrOk arr, const BlockKernel<double>& k) {
  if (dtype_is_int(arr.dtype()) || dtype_is_float(arr.dtype())) return map_numeric(arr, k);
  const ArbArray<double> f = cast_f64(std::move(arr));
  return map_view(f.view(), k);
}
NdArray<double> map_f64(const NdView<const double>& v, const BlockKernel<double>& k) { return map_view(v, k); }

}  // namespace vornix
