#include "arrok.hpp"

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

template <class T>
void layout(std::string& out, const NdView<const T>& v, size_t depth, bool elide) {
  const size_t n = v.ndim();
  if (n == 0) {
    out += element_text(*v.ptr);
    return;
  }
  for (size_t d : v.shape)
    if (d == 0) {
      out.append(n, '[');
      out.append(n, ']');
      return;
    }
  AxisShown s = shown(v.shape[0], n, elide);
  std::string sep = n == 1 ? ", " : "," + std::string(n - 1, '\n') + std::string(depth + 1, ' ');
  out += '[';
  auto entry = [&](size_t i) {
    if (n == 1)
      out += element_text(v.ptr[static_cast<ptrdiff_t>(i) * v.strides[0]]);
    else
      layout(out, v.index_axis(0, i), depth + 1, elide);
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

template <class T>
std::string view_values_text(const NdView<const T>& v) {
  std::string out;
  layout(out, v, 0, v.size() >= 500);
  return out;
}

}  // namespace

DataType ArrOk::dtype() const {
  return std::visit([](const auto& a) { return dtype_of<typename std::decay_t<decltype(a)>::value_type>; }, v_);
}
StorageKind ArrOk::kind() const {
  return std::visit([](const auto& a) { return a.kind(); }, v_);
}
const Shape& ArrOk::shape() const {
  return std::visit([](const auto& a) -> const Shape& { return a.shape(); }, v_);
}
const Strides& ArrOk::strides() const {
  return std::visit([](const auto& a) -> const Strides& { return a.strides(); }, v_);
}
ArrOk::ArrOk(const ArrOk&) = default;
ArrOk::ArrOk(ArrOk&&) noexcept(std::is_nothrow_move_constructible_v<Variant>) = default;
ArrOk& ArrOk::operator=(const ArrOk&) = default;
ArrOk& ArrOk::operator=(ArrOk&&) noexcept(std::is_nothrow_move_assignable_v<Variant>) = default;
ArrOk::~ArrOk() = default;

ArrOk ArrOk::view() const {
  return std::visit([](const auto& a) { return ArrOk(a.view_arb()); }, v_);
}
ArrOk ArrOk::into_owned() && {
  return std::visit([](auto&& a) { return ArrOk(std::move(a).into_owned()); }, std::move(v_));
}
ArrOk ArrOk::to_owned() const {
  return std::visit([](const auto& a) { return ArrOk(a.to_owned()); }, v_);
}

template <class T>
std::string arb_text(const ArbArray<T>& a) {
  return std::string(a.kind_name()) + "(" + view_values_text(a.view()) + ")";
}

std::string arrok_text(const ArrOk& arr) {
  return dispatch(arr, [](const auto& a) { return arb_text(a); });
}

std::string values_text(const ArrOk& arr) {
  return dispatch(arr, [](const auto& a) { return view_values_text(a.view()); });
}

ArrOk slice_1d(const ArrOk& arr, int64_t start, std::optional<int64_t> end, int64_t step) {
  return dispatch(arr, [&]<class T>(const ArbArray<T>& a) -> ArrOk {
    NdView<const T> v = a.view();
    if (v.ndim() != 1) panic("assertion failed: the slice has one axis but the array has " + std::to_string(v.ndim()));
    const int64_t len = static_cast<int64_t>(v.shape[0]);
    int64_t s = start < 0 ? start + len : start;
    if (s < 0 || s > len) panic("assertion failed: start <= axis_len");
    int64_t e = end.value_or(len);
    if (e < 0) e += len;
    if (e < 0) panic("assertion failed: end <= axis_len");
    e = std::max(e, s);
    if (e > len) panic("assertion failed: end <= axis_len");
    if (step == 0) panic("assertion failed: step != 0");
    const int64_t m = e - s;
    const ptrdiff_t stride = v.strides[0];
    ptrdiff_t offset = m == 0 ? 0 : (step < 0 ? (e - 1) * stride : s * stride);
    uint64_t mag = step < 0 ? static_cast<uint64_t>(-(step + 1)) + 1 : static_cast<uint64_t>(step);
    size_t n = (mag == 1) ? static_cast<size_t>(m) : static_cast<size_t>((static_cast<uint64_t>(m) + mag - 1) / mag);
    ptrdiff_t new_stride = n <= 1 ? 0 : static_cast<ptrdiff_t>(step) * stride;
    NdView<const T> out(v.ptr + offset, Shape{n}, Strides{new_stride});
    ArbArray<T> r = a.view_arb();
    return ArrOk(ArbArray<T>::borrowed(out, r.keep_alive()));
  });
}

ArrOk select_along_axis(const ArrOk& arr, size_t axis, std::span<const uint64_t> indices) {
  return dispatch(arr, [&]<class T>(const ArbArray<T>& a) -> ArrOk {
    NdView<const T> v = a.view();
    if (v.ndim() == 0 || axis >= v.ndim())
      panic("assertion failed: axis " + std::to_string(axis) + " < ndim " + std::to_string(v.ndim()));
    const size_t len = v.shape[axis];
    for (uint64_t idx : indices)
      if (idx >= len) index_out_of_bounds(len, idx);
    Shape shape = v.shape;
    shape[axis] = indices.size();
    NdArray<T> out = NdArray<T>::uninit(shape);
    if (v.ndim() == 1) {
      T* o = out.data();
      for (size_t i = 0; i < indices.size(); ++i) o[i] = v.ptr[static_cast<ptrdiff_t>(indices[i]) * v.strides[0]];
      return ArrOk(std::move(out));
    }
    for (size_t i = 0; i < indices.size(); ++i) {
      NdView<const T> src = v.index_axis(axis, indices[i]);
      NdView<T> dst = out.view.index_axis(axis, i);
      zip_for_each_ptr(src, dst, [](const T* s, T* d) { *d = *s; });
    }
    return ArrOk(std::move(out));
  });
}

}  // namespace vornix
