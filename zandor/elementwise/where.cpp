#include "where.hpp"

#include "cast_checked.hpp"
#include "ternary.hpp"

namespace vornix {

namespace {

constexpr const char* kNoBroadcast = "IncompatibleShape in co_broadcast";

}  // namespace

ArbArray<bool> mask_of(const ArrOk& mask) {
  if (mask.is<bool>()) return mask.get<bool>().view_arb();
  return cast_bool(mask.view());
}

DataType where_dtype(DataType arr, DataType value) {
  using D = DataType;
  const bool vf = dtype_is_float(value);
  const bool wide = value == D::I64 || value == D::Usize || value == D::OptI64 || value == D::OptUsize;
  switch (arr) {
    case D::Usize:
    case D::OptUsize:
    case D::I64: return vf ? D::F64 : arr;
    case D::I32: return vf ? D::F64 : wide ? D::I64 : arr;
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
  return dispatch<WhereTypes>(a, [&]<class T>(const ArbArray<T>& av) -> ArrOk {
    ArbArray<T> v = cast_in_range<T>(value.view());
    const auto s1 = broadcast_shapes(av.shape(), v.shape());
    if (!s1) throw StrError(kNoBroadcast);
    const auto s = broadcast_shapes(m.shape(), *s1);
    if (!s) throw StrError(kNoBroadcast);
    const NdView<const T> x = *av.view().broadcast_to(*s), y = *v.view().broadcast_to(*s);
    const NdView<const uint8_t> k = *mask_bytes(m.view()).broadcast_to(*s);
    return ArrOk(map_three<T>(x, k, y, par, [](const T& p, uint8_t q, const T& r) -> T { return q ? p : r; }));
  });
}

}  // namespace vornix
