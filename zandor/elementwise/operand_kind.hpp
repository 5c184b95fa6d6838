// What an operand of a two-operand numeric kernel (a comparison, a matrix
// product) is read as: nullable cells as their plain type, or as F64 (a
// missing cell as NaN) when a cell is missing; text, date-times and
// time-deltas as I64, or F64 when a float takes part, as their casts read them.
// Also the element type an operand of arithmetic and power takes part as, and
// the type a bare Python number takes against its partner.
#pragma once

#include <cstdint>
#include <optional>

#include "zandor/core/arrok.hpp"
#include "zandor/datatype/element_cast.hpp"

namespace vornix {

enum class OperandKind : uint8_t { Bool, I32, I64, U64, F32, F64 };

namespace operand_detail {
template <class T>
bool has_missing(const ArrOk& a) {
  bool any = false;
  for_each_ptr(a.get<T>().view(), [&](const T* p) { any = any || !p->has_value(); });
  return any;
}
}  // namespace operand_detail

// `floats`: a float takes part.
inline OperandKind operand_kind(const ArrOk& a, bool floats) {
  using K = OperandKind;
  using operand_detail::has_missing;
  switch (a.dtype()) {
    case DataType::Bool: return K::Bool;
    case DataType::I32: return K::I32;
    case DataType::I64: return K::I64;
    case DataType::Usize: return K::U64;
    case DataType::F32:
    case DataType::OptF32: return K::F32;
    case DataType::F64:
    case DataType::OptF64: return K::F64;
    case DataType::OptI32: return has_missing<Opt<int32_t>>(a) ? K::F64 : K::I32;
    case DataType::OptI64: return has_missing<Opt<int64_t>>(a) ? K::F64 : K::I64;
    case DataType::OptUsize: return has_missing<Opt<uint64_t>>(a) ? K::F64 : K::U64;
    default: return floats ? K::F64 : K::I64;
  }
}

// The element type an operand of arithmetic or power takes part as: a
// nullable number as its plain type, or as F64 (a missing cell as NaN) when an
// integer cell is missing, so that the result holds both operands; every
// other type as itself.
DataType numeric_type(const ArrOk& a);

// A bare Python number (the 0-d I32, I64 or F64 array its conversion makes)
// meeting `partner`: as in numpy, it takes the partner's type when that is of
// the same kind.  Only a float against F32 (or OptF32) changes: it is rounded
// to F32.  An integer needs nothing: an I32 number already meets I32 and I64
// arrays in their type, and an I64 one does not fit an I32 array, so the two
// meet at I64 (where numpy refuses).  Against Usize a non-negative integer
// becomes Usize (the result stays Usize, as in numpy) and a negative one I64
// (the I64 row; numpy refuses).  Anything
// else is left as it is and meets its partner in their common type.  The
// number changes in place: most calls change nothing, and moving an array in
// and out again costs more than the check.
void python_number_as(ArrOk& number, const ArrOk& partner);

// The same for a number a comparison or a count meets `partner` with;
// `below_int64`: the number is a Python int below INT64_MIN, held as the F64
// it rounds to.  Against I64 it then lies below every cell, INT64_MIN
// included (which the ints just below round to); against a float type it is
// that F64, as numpy compares it.  Arithmetic keeps the rounded value.
void compared_number_as(ArrOk& number, const ArrOk& partner, bool below_int64);

// The cell of a 0-d operand of a plain number type (Bool aside: its cells are
// read as bytes) as U, read by the rule the casts follow (as cast_arr<U>
// would give it), so a kernel meets a bare number without making an array of
// it; nothing for other types and shapes.
template <class U>
std::optional<U> scalar_as(const ArrOk& a) {
  if (a.ndim() != 0) return std::nullopt;
  std::optional<U> out;
  [&]<class... Ts>(TypeList<Ts...>) {
    (void)((a.is<Ts>() && (out = cast_element<U>(*a.get<Ts>().first_cell()), true)) || ...);
  }(PlainNumericTypes{});
  return out;
}

}  // namespace vornix
