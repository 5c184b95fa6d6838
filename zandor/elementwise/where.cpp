#include "where.hpp"

#include "cast_checked.hpp"
#include "zandor/base/cpu.hpp"
#include "zandor/base/float_text.hpp"
#include "cells.hpp"
#include "ternary.hpp"

namespace vornix {

namespace {

constexpr const char* kNoBroadcast = "IncompatibleShape in co_broadcast";

template <class T>
ArbArray<T> value_as_typed(const ArrOk& value) {
  if constexpr (std::is_same_v<T, std::string_view>)
    return cast_to_str(value.view());
  else if constexpr (std::is_same_v<T, PyObj>)
    return cast_to_object(value.view());
  else if constexpr (std::is_same_v<T, VecUsize>)
    return cast_to_vec_usize(value.view());
  else {
    // as for masks: 0.5 written into booleans is refused, not truncated to false
    if constexpr (std::is_same_v<T, bool>) refuse_fractions(value);
    return cast_in_range<T>(value.view());
  }
}

// The shape where_ broadcasts an array, a value and a mask to.
Shape where_shape(const Shape& a, const Shape& v, const Shape& m) {
  const auto s1 = broadcast_shapes(a, v);
  if (!s1) shapes_do_not_broadcast(kNoBroadcast, a, v);
  const auto s = broadcast_shapes(m, *s1);
  if (!s) shapes_do_not_broadcast(kNoBroadcast, m, *s1);
  if (!shape_count_fits(*s)) throw StrError("IncompatibleShape in broadcast_with");
  return *s;
}

// out = the mask ? a : v, position by position over the broadcast shape;
// elements that are their bytes move as cells (compiled once per size).  A
// column-major `out` is walked with every axis reversed, so that it is filled
// in memory order like a row-major one.
template <class C>
void choose_into(const NdView<C>& out, const NdView<const C>& a, const NdView<const uint8_t>& k,
                 const NdView<const C>& v, bool par, bool fortran) {
  const Shape& s = out.shape;
  const auto choose = [](const C& p, uint8_t q, const C& r) -> C {
    if constexpr (requires { p.v; }) {
      // a cell of one integer: both read, one kept by a mask, without a branch
      using I = decltype(p.v);
      const I keep = static_cast<I>(I(0) - static_cast<I>(q != 0));
      C c;
      c.v = static_cast<I>(r.v ^ ((p.v ^ r.v) & keep));
      return c;
    } else {
      return q ? p : r;
    }
  };
  const NdView<const C> ab = *a.broadcast_to(s), vb = *v.broadcast_to(s);
  const NdView<const uint8_t> kb = *k.broadcast_to(s);
  if (fortran)
    map_three_into(out.reversed_axes(), ab.reversed_axes(), kb.reversed_axes(), vb.reversed_axes(), par, choose);
  else
    map_three_into(out, ab, kb, vb, par, choose);
}

}  // namespace

ArrOk value_as(const ArrOk& value, DataType t) {
  return with_dtype(t, [&]<class T>() { return ArrOk(value_as_typed<T>(value)); });
}

namespace {

// A float that is neither 0 nor 1 (NaN reads as 0, as missing).
template <class T>
[[gnu::always_inline]] inline bool fraction(const T& x) {
  if constexpr (is_opt_v<T>) {
    if (!x.has_value()) return false;
    const auto v = *x;
    return (v == v) & (v != 0) & (v != 1);
  } else {
    return (x == x) & (x != 0) & (x != 1);  // no branch
  }
}

// Whether some cell of [p, p + n) is a fraction.  Plain floats keep a float
// flag set by a select, the form the compiler turns into packs (a flag of
// bools it leaves one compare and branch a cell, four times slower).
template <class T>
[[gnu::always_inline]] inline bool any_fraction_loop(const T* p, size_t n) {
  if constexpr (std::is_floating_point_v<T>) {
    T seen = 0;
    for (size_t i = 0; i < n; ++i) seen = fraction(p[i]) ? T(1) : seen;
    return seen != 0;
  } else {
    bool bad = false;
    for (size_t i = 0; i < n; ++i) bad |= fraction(p[i]);
    return bad;
  }
}
template <class T>
bool any_fraction_base(const T* p, size_t n) {
  return any_fraction_loop(p, n);
}
template <class T>
[[gnu::target("avx2"), gnu::flatten]] bool any_fraction_avx2(const T* p, size_t n) {
  return any_fraction_loop(p, n);
}

}  // namespace

void refuse_fractions(const ArrOk& arr) {
  if (!(arr.is<float>() || arr.is<double>() || arr.is<Opt<float>>() || arr.is<Opt<double>>())) return;
  dispatch<TypeList<float, double, Opt<float>, Opt<double>>>(arr, []<class T>(const ArbArray<T>& a) {
    const NdView<const T> v = a.view();
    bool bad = false;
    if (std::optional<const T*> block = v.contiguous_block()) {
      bad = simd::has_avx2() ? any_fraction_avx2(*block, v.size()) : any_fraction_base(*block, v.size());
    } else {
      for_each_ptr(v, [&](const T* p) { bad |= fraction(*p); });
    }
    if (!bad) return;
    // the first refused cell in row-major order, a missing one included
    for_each_ptr(v, [](const T* p) {
      if constexpr (is_opt_v<T>)
        if (!p->has_value()) throw StrError("can not cast None to bool");
      if (fraction(*p))
        throw StrError("can not cast " + float_text_plain(static_cast<double>(cell_value(*p))) +
                       " to bool (only 0 and 1 are booleans)");
    });
  });
}

ArbArray<bool> mask_of(const ArrOk& mask) {
  if (mask.is<bool>()) return mask.get<bool>().view_arb();
  try {
    refuse_fractions(mask);  // (the cast would truncate them)
    return cast_bool(mask.view());
  } catch (const StrError& e) {
    // a mask of numbers or text: say that it is the mask that is wrong
    std::string msg = std::string("the mask (") + dtype_name(mask.dtype()) + ") must hold booleans: " + e.message();
    if (e.is_type_error()) throw StrError::type_error(std::move(msg));
    throw StrError(std::move(msg));
  }
}

DataType where_dtype(DataType arr, DataType value) {
  using D = DataType;
  const bool vf = dtype_is_float(value);
  // (a date-time or time-delta value is its count of microseconds, which an I32 would wrap)
  const bool wide = value == D::I64 || value == D::Usize || value == D::OptI64 || value == D::OptUsize ||
                    value == D::DateTime || value == D::TimeDelta;
  // a plain integer array meets a nullable integer value in the nullable
  // form of its type, so that a missing value stays missing (not 0, not refused)
  const bool gaps = value == D::OptI32 || value == D::OptI64 || value == D::OptUsize;
  switch (arr) {
    case D::Usize: return vf ? D::F64 : gaps ? D::OptUsize : arr;
    case D::OptUsize: return vf ? D::F64 : arr;
    case D::I64: return vf ? D::F64 : gaps ? D::OptI64 : arr;
    case D::I32: return vf ? D::F64 : wide ? (gaps ? D::OptI64 : D::I64) : gaps ? D::OptI32 : arr;
    case D::OptI32: return vf ? D::OptF64 : wide ? D::OptI64 : arr;
    case D::OptI64: return vf ? D::OptF64 : arr;
    default: return arr;
  }
}

using WhereTypes = ValueTypes;

ArrOk where_(const ArrOk& arr, const ArrOk& mask, const ArrOk& value, bool par) {
  ArbArray<bool> m = mask_of(mask);
  const DataType t = where_dtype(arr.dtype(), value.dtype());
  ArrOk a = t == arr.dtype() ? arr.view() : cast_to(arr.view(), t);
  const NdView<const uint8_t> k = mask_bytes(m.view());
  return dispatch<WhereTypes>(a, [&]<class T>(const ArbArray<T>& av) -> ArrOk {
    const ArrOk vo = value_as(value, dtype_of<T>);
    const ArbArray<T>& v = vo.get<T>();
    const Shape shape = where_shape(av.shape(), v.shape(), m.shape());
    // a Fortran-ordered input stays so, as in the element-wise operators
    const bool fortran = shape.size() > 1 && result_order(av.view(), k, v.view()) == Order::F;
    NdArray<T> out = alloc_in_order<T>(shape, fortran ? Order::F : Order::C);
    // a light pass: the pool only pays from its bound (pool.hpp)
    const bool share = par && pool::worth_sharing(out.size(), out.size() * (2 * sizeof(T) + 1));
    choose_into(cells_of(out.view), cells_of(av.view()), k, cells_of(v.view()), share, fortran);
    return ArrOk(std::move(out));
  });
}

}  // namespace vornix
