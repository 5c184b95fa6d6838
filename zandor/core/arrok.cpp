#include "arrok.hpp"

#include <array>
#include <cstring>

#include "zandor/datatype/element_text.hpp"

namespace vornix {

namespace {

[[noreturn]] void index_out_of_bounds(size_t len, uint64_t idx) {
  panic("index out of bounds: the len is " + std::to_string(len) + " but the index is " + std::to_string(idx));
}

// Rows shown along one axis: all of them, or the first k and last k around "...".
struct AxisShown {
  size_t len, k;
  bool elided;
};

AxisShown shown(size_t len, size_t axes_left, bool elide) {
  size_t limit = axes_left <= 2 ? 11 : 6;
  if (elide && len > limit) return {len, limit / 2, true};
  return {len, len, false};
}

// Appends the text of the cell at p.
using AppendCell = void (*)(std::string& out, const void* p);
template <class T>
void append_cell(std::string& out, const void* p) {
  out += element_text(*static_cast<const T*>(p));
}

// The cells of a view, walked through their bytes: the layout of the text is
// compiled once, each element type adds only its cell's text.
struct TextView {
  const Shape& shape;
  const Strides& strides;
  ptrdiff_t size;  // bytes per cell
  AppendCell cell;
};

// The axes from `depth` on, starting at p.
void layout(std::string& out, const TextView& v, const char* p, size_t depth, bool elide) {
  const size_t n = v.shape.size() - depth;
  if (n == 0) {
    v.cell(out, p);
    return;
  }
  for (size_t k = depth; k < v.shape.size(); ++k)
    if (v.shape[k] == 0) {
      out.append(n, '[');
      out.append(n, ']');
      return;
    }
  AxisShown s = shown(v.shape[depth], n, elide);
  std::string sep = n == 1 ? ", " : "," + std::string(n - 1, '\n') + std::string(depth + 1, ' ');
  out += '[';
  auto entry = [&](size_t i) {
    const char* q = p + static_cast<ptrdiff_t>(i) * v.strides[depth] * v.size;
    if (n == 1)
      v.cell(out, q);
    else
      layout(out, v, q, depth + 1, elide);
  };
  if (!s.elided) {
    for (size_t i = 0; i < s.len; ++i) {
      if (i) out += sep;
      entry(i);
    }
  } else {
    for (size_t i = 0; i < s.k; ++i) {
      entry(i);
      out += sep;
    }
    out += "...";
    for (size_t i = s.len - s.k; i < s.len; ++i) {
      out += sep;
      entry(i);
    }
  }
  out += ']';
}

std::string view_values_text(const void* first, const TextView& v) {
  std::string out;
  layout(out, v, static_cast<const char*>(first), 0, shape_size(v.shape) >= 500);
  return out;
}

template <class T>
std::string view_values_text(const NdView<const T>& v) {
  return view_values_text(v.ptr, TextView{v.shape, v.strides, sizeof(T), &append_cell<T>});
}

// Where a cell of each element type starts and how its text is made.
struct CellAccess {
  const void* first;
  ptrdiff_t size;
  AppendCell cell;
};
CellAccess cell_access(const ArrOk& arr) {
  return std::visit(
      [](const auto& a) -> CellAccess {
        using T = typename std::decay_t<decltype(a)>::value_type;
        return {a.first_cell(), sizeof(T), &append_cell<T>};
      },
      arr.variant());
}

std::string values_text_of(const ArrOk& arr) {
  const CellAccess c = cell_access(arr);
  return view_values_text(c.first, TextView{arr.shape(), arr.strides(), c.size, c.cell});
}

}  // namespace

namespace {
template <class... Ts>
constexpr std::array<DataType, sizeof...(Ts)> dtypes_of(TypeList<Ts...>) {
  return {dtype_of<Ts>...};
}
constexpr auto kDtypes = dtypes_of(AllTypes{});
}  // namespace

template <class T>
ArrOk::ArrOk(ArbArray<T> a) {
  new (raw_) Variant(std::move(a));
}
template <class T>
ArrOk::ArrOk(NdArray<T> a) {
  new (raw_) Variant(ArbArray<T>(std::move(a)));
}

#define VORNIX_ARROK_FROM(T)              \
  template ArrOk::ArrOk(ArbArray<T>); \
  template ArrOk::ArrOk(NdArray<T>);
VORNIX_ARROK_FROM(bool)
VORNIX_ARROK_FROM(uint64_t)
VORNIX_ARROK_FROM(Opt<uint64_t>)
VORNIX_ARROK_FROM(float)
VORNIX_ARROK_FROM(double)
VORNIX_ARROK_FROM(int32_t)
VORNIX_ARROK_FROM(int64_t)
VORNIX_ARROK_FROM(std::string)
VORNIX_ARROK_FROM(std::string_view)
VORNIX_ARROK_FROM(PyObj)
VORNIX_ARROK_FROM(OptDateTime)
VORNIX_ARROK_FROM(TimeDelta)
VORNIX_ARROK_FROM(VecUsize)
VORNIX_ARROK_FROM(Opt<double>)
VORNIX_ARROK_FROM(Opt<float>)
VORNIX_ARROK_FROM(Opt<int32_t>)
VORNIX_ARROK_FROM(Opt<int64_t>)
#undef VORNIX_ARROK_FROM

DataType ArrOk::dtype() const { return kDtypes[variant().index()]; }
StorageKind ArrOk::kind() const {
  return std::visit([](const auto& a) { return a.kind(); }, variant());
}
const Shape& ArrOk::shape() const {
  return std::visit([](const auto& a) -> const Shape& { return a.shape(); }, variant());
}
const Strides& ArrOk::strides() const {
  return std::visit([](const auto& a) -> const Strides& { return a.strides(); }, variant());
}
ArrOk::ArrOk(const ArrOk& o) { new (raw_) Variant(o.variant()); }
ArrOk& ArrOk::operator=(const ArrOk& o) {
  variant() = o.variant();
  return *this;
}
void ArrOk::destroy() noexcept { variant().~Variant(); }

ArrOk ArrOk::view() const {
  return std::visit([](const auto& a) { return ArrOk(a.view_arb()); }, variant());
}
ArrOk ArrOk::into_owned() && {
  return std::visit([](auto&& a) { return ArrOk(std::move(a).into_owned()); }, std::move(variant()));
}
ArrOk ArrOk::to_owned() const {
  return std::visit([](const auto& a) { return ArrOk(a.to_owned()); }, variant());
}

template <class T>
std::string arb_text(const ArbArray<T>& a) {
  return std::string(a.kind_name()) + "(" + view_values_text(a.view()) + ")";
}

std::string arrok_text(const ArrOk& arr) {
  return std::string(storage_kind_name(arr.kind())) + "(" + values_text_of(arr) + ")";
}

std::string values_text(const ArrOk& arr) { return values_text_of(arr); }

ArrOk slice_1d(const ArrOk& arr, int64_t start, std::optional<int64_t> end, int64_t step) {
  const Shape& shape = arr.shape();
  if (shape.size() != 1)
    panic("assertion failed: the slice has one axis but the array has " + std::to_string(shape.size()));
  const int64_t len = static_cast<int64_t>(shape[0]);
  int64_t s = start < 0 ? start + len : start;
  if (s < 0 || s > len) panic("assertion failed: start <= axis_len");
  int64_t e = end.value_or(len);
  if (e < 0) e += len;
  if (e < 0) panic("assertion failed: end <= axis_len");
  e = std::max(e, s);
  if (e > len) panic("assertion failed: end <= axis_len");
  if (step == 0) panic("assertion failed: step != 0");
  const int64_t m = e - s;
  const ptrdiff_t stride = arr.strides()[0];
  ptrdiff_t offset = m == 0 ? 0 : (step < 0 ? (e - 1) * stride : s * stride);
  uint64_t mag = step < 0 ? static_cast<uint64_t>(-(step + 1)) + 1 : static_cast<uint64_t>(step);
  size_t n = (mag == 1) ? static_cast<size_t>(m) : static_cast<size_t>((static_cast<uint64_t>(m) + mag - 1) / mag);
  ptrdiff_t new_stride = n <= 1 ? 0 : static_cast<ptrdiff_t>(step) * stride;
  return std::visit(
      [&](const auto& a) -> ArrOk {
        using T = typename std::decay_t<decltype(a)>::value_type;
        NdView<const T> out(a.first_cell() + offset, Shape{n}, Strides{new_stride});
        return ArrOk(ArbArray<T>::borrowed(out, a.keep_alive()));
      },
      arr.variant());
}

namespace {

template <size_t N>
void copy_run_of(char* d, ptrdiff_t ds, const char* s, ptrdiff_t ss, size_t n) {
  for (size_t i = 0; i < n; ++i, d += ds, s += ss) std::memcpy(d, s, N);
}

// n cells of `size` bytes, steps in bytes.
void copy_run(char* d, ptrdiff_t ds, const char* s, ptrdiff_t ss, size_t n, size_t size) {
  const ptrdiff_t sz = static_cast<ptrdiff_t>(size);
  if (ds == sz && ss == sz) {
    std::memcpy(d, s, n * size);
    return;
  }
  switch (size) {
    case 1: return copy_run_of<1>(d, ds, s, ss, n);
    case 2: return copy_run_of<2>(d, ds, s, ss, n);
    case 4: return copy_run_of<4>(d, ds, s, ss, n);
    case 8: return copy_run_of<8>(d, ds, s, ss, n);
    case 16: return copy_run_of<16>(d, ds, s, ss, n);
    case 24: return copy_run_of<24>(d, ds, s, ss, n);
    default:
      for (size_t i = 0; i < n; ++i, d += ds, s += ss) std::memcpy(d, s, size);
  }
}

// nk x ni cells where the source lies along k and the destination along i
// (a transposition): tiles of four cache lines of source rows by kTileCols
// columns, so each line read serves all its cells while the tile's lines stay
// in the first-level cache (a whole column of a wide array does not).
template <size_t N>
void copy_transposed_of(char* d, ptrdiff_t d_k, const char* s, ptrdiff_t s_i, size_t nk, size_t ni) {
  constexpr size_t kTileRows = 256 / N;
  constexpr size_t kTileCols = 64;
  for (size_t i0 = 0; i0 < ni; i0 += kTileCols) {
    const size_t ci = std::min(kTileCols, ni - i0);
    for (size_t k0 = 0; k0 < nk; k0 += kTileRows) {
      const size_t ck = std::min(kTileRows, nk - k0);
      for (size_t k = k0; k < k0 + ck; ++k) {
        char* dd = d + static_cast<ptrdiff_t>(k) * d_k + static_cast<ptrdiff_t>(i0 * N);
        const char* ss = s + static_cast<ptrdiff_t>(k * N) + static_cast<ptrdiff_t>(i0) * s_i;
        for (size_t i = 0; i < ci; ++i, dd += N, ss += s_i) std::memcpy(dd, ss, N);
      }
    }
  }
}

// (cells of 1, 2, 4, 8 or 16 bytes)
void copy_transposed(char* d, ptrdiff_t d_k, const char* s, ptrdiff_t s_i, size_t nk, size_t ni, size_t size) {
  switch (size) {
    case 1: return copy_transposed_of<1>(d, d_k, s, s_i, nk, ni);
    case 2: return copy_transposed_of<2>(d, d_k, s, s_i, nk, ni);
    case 4: return copy_transposed_of<4>(d, d_k, s, s_i, nk, ni);
    case 8: return copy_transposed_of<8>(d, d_k, s, s_i, nk, ni);
    default: return copy_transposed_of<16>(d, d_k, s, s_i, nk, ni);
  }
}

// The axis other than the last along which the source is contiguous while it
// is not along the last, with the destination contiguous along the last: a
// copy that transposes, done in tiles.  nd when there is none.
size_t transposing_axis(const Strides& ds, const Strides& ss, const Shape& shape) {
  const size_t nd = shape.size();
  if (nd < 2 || ds[nd - 1] != 1 || ss[nd - 1] == 1 || shape[nd - 1] < 16) return nd;
  for (size_t k = 0; k + 1 < nd; ++k)
    if (ss[k] == 1 && shape[k] >= 2) return k;
  return nd;
}

// Calls each(dst, src) at every index of `outer` (strides in bytes), the
// last axis fastest.
template <class Each>
void for_each_outer(char* dst, const Strides& od, const char* src, const Strides& os, const Shape& outer, Each each) {
  const size_t no = outer.size();
  SmallVec<size_t, 4> idx(no, 0);
  while (true) {
    each(dst, src);
    size_t d = no;
    while (true) {
      if (d == 0) return;
      --d;
      dst += od[d];
      src += os[d];
      if (++idx[d] < outer[d]) break;
      dst -= static_cast<ptrdiff_t>(outer[d]) * od[d];
      src -= static_cast<ptrdiff_t>(outer[d]) * os[d];
      idx[d] = 0;
    }
  }
}

// Every cell of `shape` from src (strides ss) to dst (strides ds), strides in cells.
void copy_cells_strided(char* dst, const Strides& ds, const char* src, const Strides& ss, const Shape& shape,
                        size_t size) {
  const size_t nd = shape.size();
  if (shape_size(shape) == 0) return;
  if (nd == 0) {
    std::memcpy(dst, src, size);
    return;
  }
  const ptrdiff_t sz = static_cast<ptrdiff_t>(size);
  const size_t inner = shape[nd - 1];
  // the axes walked outside the inner copies, strides in bytes
  Shape outer = shape;
  Strides od = ds, os = ss;
  for (size_t a = 0; a < nd; ++a) od[a] *= sz, os[a] *= sz;
  const size_t k = transposing_axis(ds, ss, shape);
  if (k < nd && size <= 16 && (size & (size - 1)) == 0) {
    // each step one tiled transposition of axis k and the last
    for (size_t a : {nd - 1, k}) {
      outer.erase(a);
      od.erase(a);
      os.erase(a);
    }
    const ptrdiff_t d_k = ds[k] * sz, s_i = ss[nd - 1] * sz;
    for_each_outer(dst, od, src, os, outer, [&](char* d, const char* s) {
      copy_transposed(d, d_k, s, s_i, shape[k], inner, size);
    });
    return;
  }
  const ptrdiff_t d_i = ds[nd - 1] * sz, s_i = ss[nd - 1] * sz;
  outer.erase(nd - 1);
  od.erase(nd - 1);
  os.erase(nd - 1);
  for_each_outer(dst, od, src, os, outer, [&](char* d, const char* s) { copy_run(d, d_i, s, s_i, inner, size); });
}

}  // namespace

void detail::copy_cells_row_major(void* dst, const void* src, size_t size, const Shape& shape, const Strides& strides) {
  copy_cells_strided(static_cast<char*>(dst), c_strides(shape), static_cast<const char*>(src), strides, shape, size);
}

ArrOk select_along_axis(const ArrOk& arr, size_t axis, std::span<const uint64_t> indices) {
  const Shape& shape = arr.shape();
  const Strides& strides = arr.strides();
  if (shape.size() == 0 || axis >= shape.size())
    panic("assertion failed: axis " + std::to_string(axis) + " < ndim " + std::to_string(shape.size()));
  const size_t len = shape[axis];
  for (uint64_t idx : indices)
    if (idx >= len) index_out_of_bounds(len, idx);
  Shape out_shape = shape;
  out_shape[axis] = indices.size();
  // one sub-array per index: the shape and strides without the axis
  Shape sub = shape;
  sub.erase(axis);
  Strides src_sub = strides;
  src_sub.erase(axis);
  Strides dst_sub = c_strides(out_shape);
  const ptrdiff_t dst_step = dst_sub[axis];
  dst_sub.erase(axis);
  return std::visit(
      [&](const auto& a) -> ArrOk {
        using T = typename std::decay_t<decltype(a)>::value_type;
        const NdView<const T> v = a.view();
        NdArray<T> out = NdArray<T>::uninit(out_shape);
        for (size_t i = 0; i < indices.size(); ++i) {
          const T* s = v.ptr + static_cast<ptrdiff_t>(indices[i]) * strides[axis];
          T* d = out.data() + static_cast<ptrdiff_t>(i) * dst_step;
          if constexpr (std::is_trivially_copyable_v<T>) {
            copy_cells_strided(reinterpret_cast<char*>(d), dst_sub, reinterpret_cast<const char*>(s), src_sub, sub,
                               sizeof(T));
          } else {
            zip_for_each_ptr(NdView<const T>(s, sub, src_sub), NdView<T>(d, sub, dst_sub),
                             [](const T* p, T* q) { *q = *p; });
          }
        }
        return ArrOk(std::move(out));
      },
      arr.variant());
}

}  // namespace vornix
