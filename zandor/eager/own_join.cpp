// concat, stack, full, arange, and the single value of an operand.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <vector>

#include "own.hpp"
#include "zandor/base/ndview.hpp"
#include "zandor/datatype/element_cast.hpp"
#include "zandor/elementwise/cast_checked.hpp"
#include "zandor/elementwise/cells.hpp"
#include "zandor/elementwise/where.hpp"

namespace vornix {

namespace {

// The failures of the caller's shapes say which axis or which two shapes are at fault.
[[noreturn]] void axis_out_of_bounds(int32_t axis, size_t ndim) {
  throw StrError("ShapeError/OutOfBounds: axis " + std::to_string(axis) + " is out of bounds for an array of dimension " +
                 std::to_string(ndim));
}
[[noreturn]] void shapes_differ(const Shape& a, const Shape& b, const char* rule) {
  throw StrError(std::string(kIncompatibleShape) + ": " + shape_tuple_text(a) + " and " + shape_tuple_text(b) + " (" + rule + ")");
}
constexpr const char* kOverflow = "ShapeError/Overflow: arithmetic overflow";

// Element counts must stay addressable.
void check_size(const Shape& shape, size_t elem) {
  size_t n = 1;
  for (size_t d : shape)
    if (d != 0 && __builtin_mul_overflow(n, d, &n)) throw StrError(kOverflow);
  if (n > static_cast<size_t>(PTRDIFF_MAX) / elem) throw StrError(kOverflow);
}
template <class T>
void check_size(const Shape& shape) {
  check_size(shape, sizeof(T));
}

// The shapes of the inputs of a join (each at least one axis), where they
// stand: a join of a few inputs copies none and allocates no list.
using ShapeRefs = SmallVec<const Shape*, 8>;
template <class T>
ShapeRefs shapes_of(std::span<const NdView<const T>> views) {
  ShapeRefs out;
  out.reserve(views.size());
  for (const NdView<const T>& v : views) out.push_back(&v.shape);
  return out;
}

// The shape of a concatenation along `axis` (checked), and the axis.
Shape concat_shape(const ShapeRefs& shapes, int32_t axis, size_t elem, size_t& ax) {
  const Shape& first = *shapes[0];
  const size_t n = first.size();
  const int64_t a = axis < 0 ? int64_t{axis} + static_cast<int64_t>(n) : axis;
  if (a < 0 || a >= static_cast<int64_t>(n)) axis_out_of_bounds(axis, n);
  ax = static_cast<size_t>(a);
  Shape shape = first;
  shape[ax] = 0;
  constexpr const char* kRule = "all axes but the joined one must match";
  for (const Shape* s : shapes) {
    const Shape& v = *s;
    if (v.size() != n) shapes_differ(first, v, kRule);
    for (size_t d = 0; d < n; ++d)
      if (d != ax && v[d] != shape[d]) shapes_differ(first, v, kRule);
    if (__builtin_add_overflow(shape[ax], v[ax], &shape[ax])) throw StrError(kOverflow);
  }
  check_size(shape, elem);
  return shape;
}

// The shape of a stack along a new axis `axis` (checked), and the axis.
Shape stack_shape(const ShapeRefs& shapes, int32_t axis, size_t elem, size_t& ax) {
  const Shape& first = *shapes[0];
  const size_t n = first.size();
  const int64_t a = axis < 0 ? int64_t{axis} + static_cast<int64_t>(n) + 1 : axis;
  if (a < 0 || a > static_cast<int64_t>(n)) axis_out_of_bounds(axis, n + 1);
  ax = static_cast<size_t>(a);
  for (const Shape* v : shapes)
    if (*v != first) shapes_differ(first, *v, "stacked arrays must have one shape");
  Shape shape = first;
  shape.insert(ax, shapes.size());
  check_size(shape, elem);
  return shape;
}

template <class T>
void copy_elements(const NdView<const T>& src, const NdView<T>& dst) {
  auto slo = src.contiguous_block();
  auto dlo = dst.contiguous_block();
  if (slo && dlo && src.strides == dst.strides) {
    std::copy_n(*slo, src.size(), *dlo);
    return;
  }
  zip_for_each_ptr(src, dst, [](const T* s, T* d) { *d = *s; });
}

// Copies of elements that are their bytes go as cells (compiled once per size).
template <class T>
void copy_into(const NdView<const T>& src, const NdView<T>& dst) {
  copy_elements(cells_of(src), cells_of(dst));
}

// The part of the row-major `out` from position `off` along `ax` taken by
// `src`: one stretch of memory when no axis before `ax` is longer than 1,
// which a row-major `src` fills with one copy of its bytes.
template <class T>
void copy_part(const NdView<const T>& src, const NdArray<T>& out, size_t ax, size_t off) {
  const size_t len = src.shape[ax];
  if constexpr (cell_like_v<T>) {
    size_t outer = 1;
    for (size_t d = 0; d < ax; ++d) outer *= out.view.shape[d];
    if (outer == 1 && src.is_c_contiguous()) {
      if (const size_t n = src.size())
        std::memcpy(out.data() + static_cast<ptrdiff_t>(off) * out.view.strides[ax], src.ptr, n * sizeof(T));
      return;
    }
  }
  copy_into(src, out.view.slice_axis(ax, static_cast<ptrdiff_t>(off), static_cast<ptrdiff_t>(off + len), 1));
}

// Element types an input already of the type is read as it is by value_as
// (its cast is that same array), so a join reads it in place.
template <class T>
inline constexpr bool read_in_place_v =
    !std::is_same_v<T, std::string_view> && !std::is_same_v<T, PyObj> && !std::is_same_v<T, VecUsize>;

// The inputs as views of their common type T, each without axes taken as
// shape [1] (a view of its one element): an input of that type is read in
// place (the caller holds it), any other converted into `held`.  The views
// of a join of two, the usual one, are held without a list (`views` points
// into the Joined, which stays where it is made).
template <class T>
struct Joined {
  Joined() = default;
  Joined(const Joined&) = delete;
  std::vector<ArrOk> held;
  std::array<NdView<const T>, 2> two;
  std::vector<NdView<const T>> more;
  std::span<const NdView<const T>> views;
};

template <class T>
void converted_into(Joined<T>& j, std::span<const ArrOk> inputs) {
  NdView<const T>* views = inputs.size() <= 2 ? j.two.data() : (j.more.resize(inputs.size()), j.more.data());
  for (size_t i = 0; i < inputs.size(); ++i) {
    const ArrOk& in = inputs[i];
    NdView<const T>& v = views[i];
    if (read_in_place_v<T> && in.is<T>()) {
      v = in.get<T>().view();
    } else {
      j.held.push_back(value_as(in, dtype_of<T>));
      v = j.held.back().template get<T>().view();
    }
    if (v.ndim() == 0) v = NdView<const T>(v.ptr, Shape{1}, Strides{0});
  }
  j.views = {views, inputs.size()};
}

DataType join_type(std::span<const ArrOk> inputs) {
  if (inputs.empty()) throw StrError("concat and stack need at least one expression");
  SmallVec<DataType, 8> types;
  for (const ArrOk& a : inputs) types.push_back(a.dtype());
  std::optional<DataType> t = common_dtype({types.data(), types.size()});
  if (!t) panic_dtype();
  // Date-times first: texts among the others are parsed as date-times, rather
  // than the date-times being written out as counts of microseconds.
  if (types[0] == DataType::DateTime && *t == DataType::String) return DataType::DateTime;
  return *t;
}

}  // namespace

ArrOk concat(std::span<const ArrOk> inputs, int32_t axis) {
  return with_dtype<ValueTypes>(join_type(inputs), [&]<class T>() -> ArrOk {
    Joined<T> j;
    converted_into(j, inputs);
    size_t ax;
    const Shape shape = concat_shape(shapes_of(j.views), axis, sizeof(T), ax);
    NdArray<T> out = NdArray<T>::uninit(shape);
    size_t off = 0;
    for (const NdView<const T>& v : j.views) {
      copy_part(v, out, ax, off);
      off += v.shape[ax];
    }
    return ArrOk(std::move(out));
  });
}

ArrOk stack(std::span<const ArrOk> inputs, int32_t axis) {
  return with_dtype<ValueTypes>(join_type(inputs), [&]<class T>() -> ArrOk {
    Joined<T> j;
    converted_into(j, inputs);
    size_t ax;
    const Shape shape = stack_shape(shapes_of(j.views), axis, sizeof(T), ax);
    NdArray<T> out = NdArray<T>::uninit(shape);
    for (size_t i = 0; i < j.views.size(); ++i) copy_into(j.views[i], out.view.index_axis(ax, i));
    return ArrOk(std::move(out));
  });
}

ArrOk full(const ArrOk& shape_arr, const ArrOk& value) {
  const ArbArray<uint64_t> dims = cast_dims(shape_arr.view());
  const NdView<const uint64_t> dv = dims.view();
  if (dv.ndim() > 1) throw StrError("The dim of shape should not be greater than 1");
  Shape shape;
  if (dv.ndim() == 0)
    shape.push_back(*dv.ptr);
  else
    for_each_ptr(dv, [&](const uint64_t* p) { shape.push_back(*p); });
  if (value.ndim() > 1) throw StrError(kIncompatibleShape);
  if (value.size() == 0) throw StrError("the value of full is an empty array");
  return dispatch(value, [&]<class T>(const ArbArray<T>& v) -> ArrOk {
    check_size<T>(shape);
    return ArrOk(NdArray<T>::full(shape, *v.first_cell()));
  });
}

ArrOk arange(double start, double end, double step) {
  if (std::isnan(start) || std::isnan(end) || std::isnan(step)) throw StrError("arange of NaN");
  if (step == 0) throw StrError("arange step must not be zero");
  const double q = (end - start) / step;
  // (finite ends whose count overflows a double have too many elements)
  if (!std::isfinite(q))
    throw StrError(std::isfinite(start) && std::isfinite(end) ? "arange gives too many elements"
                                                               : "arange needs finite start and end");
  const double c = std::ceil(q);
  if (c > 9007199254740992.0) throw StrError("arange gives too many elements");
  const size_t n = c > 0 ? static_cast<size_t>(c) : 0;
  NdArray<double> out = NdArray<double>::uninit(Shape{n});
  double* o = out.data();
  for (size_t i = 0; i < n; ++i) o[i] = start + static_cast<double>(i) * step;
  return ArrOk(std::move(out));
}

template <class T>
T single_value(const ArrOk& arr, const char* what) {
  if (arr.ndim() > 1) throw StrError(kIncompatibleShape);
  if (arr.size() == 0) throw StrError(std::string("the ") + what + " is an empty array");
  return dispatch(arr, [](const auto& a) -> T {
    using S = typename std::decay_t<decltype(a)>::value_type;
    if constexpr (std::is_same_v<S, PyObj> || std::is_same_v<S, VecUsize>)
      refuse_type(kCastUnimplemented);
    else
      return cast_element<T>(*a.first_cell());
  });
}

template double single_value<double>(const ArrOk&, const char*);
template int32_t single_value<int32_t>(const ArrOk&, const char*);
template bool single_value<bool>(const ArrOk&, const char*);

}  // namespace vornix
