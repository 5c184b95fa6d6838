// The mask filter, select and first / last.
#include <cmath>
#include <cstring>
#include <vector>

#include "gather.hpp"
#include "zandor/base/apply.hpp"
#include "zandor/base/float_text.hpp"
#include "own.hpp"
#include "zandor/elementwise/cast.hpp"
#include "zandor/elementwise/cells.hpp"
#include "zandor/elementwise/where.hpp"

namespace vornix {

namespace {

[[noreturn]] void position_out_of_bounds(const std::string& pos, size_t axis, size_t len) {
  throw StrError("index " + pos + " is out of bounds for axis " + std::to_string(axis) + " with size " +
                 std::to_string(len));
}

// An index array of zero or one axis as one axis (zero axes: one entry).
template <class T>
NdView<const T> index_1d(const NdView<const T>& v) {
  if (v.ndim() == 0) return NdView<const T>(v.ptr, Shape{1}, Strides{0});
  return v;
}

// The value a missing position gives in an array of T, or none.  Texts
// take the text "None" and index lists an empty list, as a join of such a
// column shows an unmatched row; Usize and Bool have no value that could not
// be mistaken for data, so a missing position there is an error.
template <class T>
std::optional<T> missing_fill() {
  if constexpr (is_nullable_v<T>)
    return missing_v<T>();
  else if constexpr (std::is_same_v<T, PyObj>)
    return pyobj::none();
  else if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, std::string_view>)
    return T("None");
  else if constexpr (std::is_same_v<T, VecUsize>)
    return VecUsize{};
  else
    return std::nullopt;
}

// ---------------------------------------------------------------- mask filter

// The elements of a 1-d view where the mask is set, in order, to o.  (Every
// input is read into locals first: a store of a cell may alias anything.)
template <class T>
void compress_1d(const NdView<const T>& v, const NdView<const uint8_t>& mask, T* o) {
  const size_t m = mask.size();
  const ptrdiff_t ms = mask.strides[0];
  const uint8_t* mp = mask.ptr;
  const T* vp = v.ptr;
  auto bit = [mp, ms](size_t i) { return mp[static_cast<ptrdiff_t>(i) * ms] != 0; };
  const ptrdiff_t s = v.strides[0];
  if constexpr (std::is_trivially_copyable_v<T>) {
    // Up to the last kept position every write lands inside the output
    // (positions not kept are overwritten by the next kept one).
    size_t last = m;
    while (last > 0 && !bit(last - 1)) --last;
    size_t k = 0;
    for (size_t i = 0; i < last; ++i) {
      o[k] = vp[static_cast<ptrdiff_t>(i) * s];
      k += bit(i);
    }
  } else {
    for (size_t i = 0, k = 0; i < m; ++i)
      if (bit(i)) o[k++] = vp[static_cast<ptrdiff_t>(i) * s];
  }
}

// The kept positions of a mask of an axis of length len (checked), or only
// their count when `count_only`.
std::vector<uint64_t> kept_positions(const NdView<const uint8_t>& mask, size_t len, bool count_only, size_t& count) {
  const size_t m = mask.size();
  if (m != len)
    throw StrError("the axis has " + std::to_string(len) + " elements and the mask " + std::to_string(m) +
                   ": Number of elements on the axis must equal to the length of mask array");
  const ptrdiff_t ms = mask.strides[0];
  auto bit = [&](size_t i) { return mask.ptr[static_cast<ptrdiff_t>(i) * ms] != 0; };
  size_t c = 0;  // (a local: a store to `count` could be a byte of the mask)
  if (ms == 1)
    for (size_t i = 0; i < m; ++i) c += mask.ptr[i] != 0;
  else
    for (size_t i = 0; i < m; ++i) c += bit(i);
  count = c;
  std::vector<uint64_t> pos;
  if (count_only) return pos;
  pos.reserve(c);
  for (size_t i = 0; i < m; ++i)
    if (bit(i)) pos.push_back(i);
  return pos;
}

template <class T>
NdArray<T> filter_typed(const NdView<const T>& v, const NdView<const uint8_t>& mask, int32_t axis, bool par) {
  const size_t ax = norm_axis(axis, v.ndim());
  size_t count;
  const std::vector<uint64_t> pos = kept_positions(mask, v.shape[ax], v.ndim() == 1, count);
  if (v.ndim() == 1) {
    NdArray<T> out = NdArray<T>::uninit(Shape{count});
    compress_1d(cells_of(v), mask, cells_of(out.data()));
    return out;
  }
  return gather::along_axis<T>(v, ax, pos, nullptr, par);
}

// ---------------------------------------------------------------- positions

// Positions along an axis of length len from a list index: a contiguous
// Usize or I64 list that is already in range is read in place.
struct Positions {
  std::vector<uint64_t> store;
  std::span<const uint64_t> pos;
  std::optional<ArbArray<uint64_t>> keep;  // a converted index that pos may point into
};

template <class I>
Positions positions_of(const NdView<const I>& idx, size_t axis, size_t len, bool from_end) {
  Positions p;
  const size_t n = idx.size();
  const ptrdiff_t s = n <= 1 ? 1 : idx.strides[0];
  auto at = [&](size_t i) { return idx.ptr[static_cast<ptrdiff_t>(i) * s]; };
  bool in_place = s == 1 && sizeof(I) == 8;
  for (size_t i = 0; i < n; ++i) {
    const I x = at(i);
    if constexpr (std::is_signed_v<I>) {
      if (x < 0) {
        in_place = false;
        if (!from_end || x + static_cast<int64_t>(len) < 0) position_out_of_bounds(std::to_string(x), axis, len);
        continue;
      }
    }
    if (static_cast<uint64_t>(x) >= len) position_out_of_bounds(std::to_string(x), axis, len);
  }
  if (in_place) {
    p.pos = std::span<const uint64_t>(reinterpret_cast<const uint64_t*>(idx.ptr), n);
    return p;
  }
  p.store.resize(n);
  for (size_t i = 0; i < n; ++i) {
    const I x = at(i);
    if constexpr (std::is_signed_v<I>)
      p.store[i] = x < 0 ? static_cast<uint64_t>(x + static_cast<int64_t>(len)) : static_cast<uint64_t>(x);
    else
      p.store[i] = static_cast<uint64_t>(x);
  }
  p.pos = p.store;
  return p;
}

// Positions of an OptUsize list; a missing entry is gather::kMissing.
Positions positions_of_opt(const NdView<const Opt<uint64_t>>& idx, size_t axis, size_t len, bool missing_ok,
                           DataType dtype) {
  Positions p;
  p.store.reserve(idx.size());
  for_each_ptr(idx, [&](const Opt<uint64_t>* x) {
    if (!x->has_value()) {
      if (!missing_ok)
        throw StrError(std::string("a missing position has no value in an array of ") + dtype_name(dtype));
      p.store.push_back(gather::kMissing);
      return;
    }
    if (**x >= len) position_out_of_bounds(std::to_string(**x), axis, len);
    p.store.push_back(**x);
  });
  p.pos = p.store;
  return p;
}

// A float index as 64-bit positions, in order, truncated toward zero as the
// cast does; but the cast to Usize would read NaN as 0 and every negative
// number as 0 too, so NaN (or None) names no position and a negative one
// counts from the end as an integer does.
NdArray<int64_t> whole_positions(const ArrOk& index, size_t axis, size_t len) {
  return dispatch<TypeList<float, double, Opt<float>, Opt<double>>>(index, [&]<class T>(const ArbArray<T>& a) {
    const NdView<const T> v = a.view();
    NdArray<int64_t> out = NdArray<int64_t>::uninit(v.shape);
    int64_t* o = out.buf->data();
    for_each_ptr(v, [&](const T* p) {
      const double x = std::trunc(cell_f64(*p));
      if (x != x) throw StrError("a missing index names no position");
      if (!(std::abs(x) < 0x1p63)) position_out_of_bounds(float_text_debug(x), axis, len);
      *o++ = static_cast<int64_t>(x);
    });
    return out;
  });
}

// The positions an index that is no mask names along an axis of length len
// (missing entries of an OptUsize list allowed when missing_ok; dtype: the
// array's element type, for the error).
Positions index_positions(const ArrOk& index, size_t ax, size_t len, bool check, bool missing_ok, DataType dtype) {
  Positions p;
  if (index.is<Opt<uint64_t>>()) {
    p = positions_of_opt(index_1d(index.get<Opt<uint64_t>>().view()), ax, len, missing_ok, dtype);
  } else if (index.is<int64_t>()) {
    p = positions_of(index_1d(index.get<int64_t>().view()), ax, len, check);
  } else if (index.is<int32_t>()) {
    p = positions_of(index_1d(index.get<int32_t>().view()), ax, len, check);
  } else if (index.is<double>() || index.is<float>() || index.is<Opt<double>>() || index.is<Opt<float>>()) {
    const NdArray<int64_t> whole = whole_positions(index, ax, len);
    p = positions_of(index_1d(NdView<const int64_t>(whole.view)), ax, len, check);
    // positions_of may point into `whole`, which ends here: keep a copy
    if (p.store.empty()) p.store.assign(p.pos.begin(), p.pos.end());
    p.pos = p.store;
  } else {
    ArbArray<uint64_t> converted = cast_usize(index.view());
    p = positions_of(index_1d(converted.view()), ax, len, false);
    p.keep = std::move(converted);  // read in place by p
  }
  return p;
}

// The selection by an index that is no mask, over an input of element type T.
template <class T>
ArrOk select_positions(const NdView<const T>& v, size_t ax, const ArrOk& index, bool check) {
  const std::optional<T> fill = index.is<Opt<uint64_t>>() ? missing_fill<T>() : std::nullopt;
  const Positions p = index_positions(index, ax, v.shape[ax], check, fill.has_value(), dtype_of<T>);
  const T* f = fill ? &*fill : nullptr;
  if (index.ndim() == 0) {
    if (p.pos[0] == gather::kMissing) return ArrOk(NdArray<T>::full(remove_axis(v.shape, ax), *f));
    return ArrOk(detail::copy_cells(v.index_axis(ax, p.pos[0])));
  }
  return ArrOk(gather::along_axis<T>(v, ax, p.pos, f, false));
}

// The axis and the position of take_slice (negative from the end), checked.
std::pair<size_t, size_t> slice_at(const Shape& shape, int32_t axis, int64_t index) {
  const size_t ax = norm_axis(axis, shape.size());
  const size_t len = shape[ax];
  const int64_t i = index < 0 ? index + static_cast<int64_t>(len) : index;
  if (i < 0 || static_cast<uint64_t>(i) >= len) position_out_of_bounds(std::to_string(index), ax, len);
  return {ax, static_cast<size_t>(i)};
}

}  // namespace

ArrOk filter_mask(const ArrOk& arr, const NdView<const uint8_t>& mask, int32_t axis, bool par) {
  return dispatch(arr, [&]<class T>(const ArbArray<T>& a) -> ArrOk { return ArrOk(filter_typed(a.view(), mask, axis, par)); });
}

ArrOk select(const ArrOk& arr, const ArrOk& index, int32_t axis, bool check) {
  if (index.ndim() > 1) throw StrError("The slice must be dim 0 or dim 1 when select on axis");
  // An empty list is read as Bool (Python's [] has no element type): it names no position.
  if (index.is<bool>() && index.ndim() == 1 && index.size() == 0)
    return select(arr, ArrOk(NdArray<uint64_t>::uninit(Shape{0})), axis, check);
  if (index.is<bool>())
    return filter_mask(arr, index_1d(mask_bytes(index.get<bool>().view())), axis, false);
  // I32 and I64 arrays hold no missing value: for a list that may name none they become F64.
  if (index.is<Opt<uint64_t>>() && (arr.is<int32_t>() || arr.is<int64_t>()))
    return select(ArrOk(cast_f64(arr.view())), index, axis, check);
  return dispatch(arr, [&]<class T>(const ArbArray<T>& a) -> ArrOk {
    const NdView<const T> v = a.view();
    return select_positions(v, norm_axis(axis, v.ndim()), index, check);
  });
}

ArrOk take_slice(ArrOk arr, int32_t axis, int64_t index) {
  return dispatch(std::move(arr), [&]<class T>(ArbArray<T>&& a) -> ArrOk {
    const NdView<const T> v = a.view();
    const auto [ax, i] = slice_at(v.shape, axis, index);
    const NdView<const T> sub = v.index_axis(ax, i);
    return ArrOk(ArbArray<T>::view_on_base(std::move(a), sub));
  });
}

}  // namespace vornix
