// Arrays of any element type as arrays of Python objects.
#include "cast.hpp"

namespace vornix {

namespace {

template <class T>
PyObj to_object(const T& x) {
  if constexpr (std::is_same_v<T, bool>) {
    return pyobj::of_bool(x);
  } else if constexpr (std::is_same_v<T, uint64_t>) {
    return pyobj::of_u64(x);
  } else if constexpr (std::is_same_v<T, int32_t> || std::is_same_v<T, int64_t>) {
    return pyobj::of_i64(x);
  } else if constexpr (std::is_floating_point_v<T>) {
    return pyobj::of_f64(static_cast<double>(x));
  } else if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, std::string_view>) {
    return pyobj::of_str(x);
  } else if constexpr (std::is_same_v<T, PyObj>) {
    return x ? x : pyobj::none();
  } else if constexpr (std::is_same_v<T, OptDateTime>) {
    return pyobj::of_datetime(x);
  } else if constexpr (std::is_same_v<T, TimeDelta>) {
    return pyobj::of_timedelta(x);
  } else if constexpr (std::is_same_v<T, VecUsize>) {
    return pyobj::of_u64_list(x);
  } else {
    static_assert(is_opt_v<T>);
    return x.has_value() ? to_object(*x) : pyobj::none();
  }
}

// The object of the cell at p; one per element type, the walk below is shared.
using ToObject = PyObj (*)(const void* p);
template <class T>
PyObj object_at(const void* p) {
  return to_object(*static_cast<const T*>(p));
}

struct Cells {
  const char* first;
  ptrdiff_t size;
  ToObject make;
};

}  // namespace

ArbArray<PyObj> cast_object(const ArrOk& src) {
  const Cells c = std::visit(
      [](const auto& a) -> Cells {
        using T = typename std::decay_t<decltype(a)>::value_type;
        return {reinterpret_cast<const char*>(a.first_cell()), sizeof(T), &object_at<T>};
      },
      src.variant());
  const Shape& shape = src.shape();
  const Strides& strides = src.strides();
  const size_t n = shape_size(shape);
  // a source filling one block of memory is converted in memory order and the
  // output keeps its strides; any other is visited row-major
  if (std::optional<ptrdiff_t> lo = contiguous_block_offset(shape, strides)) {
    NdArray<PyObj> out = NdArray<PyObj>::with_layout(shape, strides, -*lo);
    PyObj* o = out.buf->data();
    const char* p = c.first + *lo * c.size;
    for (size_t i = 0; i < n; ++i, p += c.size) o[i] = c.make(p);
    return ArbArray<PyObj>(std::move(out));
  }
  NdArray<PyObj> out = NdArray<PyObj>::uninit(shape);
  PyObj* o = out.buf->data();
  const size_t nd = shape.size();
  const size_t inner = shape[nd - 1];  // nd >= 1 here: 0-d views fill a block
  SmallVec<size_t, 4> idx(nd, 0);
  const char* base = c.first;
  while (true) {
    const char* p = base;
    for (size_t i = 0; i < inner; ++i, p += strides[nd - 1] * c.size) *o++ = c.make(p);
    size_t d = nd - 1;
    while (true) {
      if (d == 0) return ArbArray<PyObj>(std::move(out));
      --d;
      base += strides[d] * c.size;
      if (++idx[d] < shape[d]) break;
      base -= static_cast<ptrdiff_t>(shape[d]) * strides[d] * c.size;
      idx[d] = 0;
    }
  }
}

}  // namespace vornix
