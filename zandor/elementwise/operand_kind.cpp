#include "operand_kind.hpp"

#include <cmath>
#include <limits>

namespace vornix {

DataType numeric_type(const ArrOk& a) {
  using operand_detail::has_missing;
  switch (a.dtype()) {
    case DataType::OptF32: return DataType::F32;
    case DataType::OptF64: return DataType::F64;
    case DataType::OptI32: return has_missing<Opt<int32_t>>(a) ? DataType::F64 : DataType::I32;
    case DataType::OptI64: return has_missing<Opt<int64_t>>(a) ? DataType::F64 : DataType::I64;
    case DataType::OptUsize: return has_missing<Opt<uint64_t>>(a) ? DataType::F64 : DataType::Usize;
    default: return a.dtype();
  }
}

void python_number_as(ArrOk& number, const ArrOk& partner) {
  if (number.ndim() != 0) return;
  const DataType p = numeric_type(partner);
  // An int beyond I64 is held as Usize (exactly); against any other type it
  // is the F64 it would have been read as.
  if (number.dtype() == DataType::Usize) {
    if (p == DataType::Usize) return;
    number = ArrOk(NdArray<double>::scalar(static_cast<double>(*number.get<uint64_t>().first_cell())));
  }
  // numpy rounds the number to the partner's precision
  if (number.dtype() == DataType::F64 && p == DataType::F32) {
    number = ArrOk(NdArray<float>::scalar(static_cast<float>(*number.get<double>().first_cell())));
    return;
  }
  // An integer meets Usize as Usize (u + 1 stays Usize, as in numpy), a
  // negative one as I64: as an I32 it would make the row I32 and cut every
  // index to its low 32 bits.
  if (p == DataType::Usize && (number.dtype() == DataType::I32 || number.dtype() == DataType::I64)) {
    const int64_t v = number.dtype() == DataType::I32 ? *number.get<int32_t>().first_cell()
                                                      : *number.get<int64_t>().first_cell();
    number = v >= 0 ? ArrOk(NdArray<uint64_t>::scalar(static_cast<uint64_t>(v))) : ArrOk(NdArray<int64_t>::scalar(v));
  }
}

void compared_number_as(ArrOk& number, const ArrOk& partner, bool below_int64) {
  python_number_as(number, partner);
  // an OptI64 partner compares its values as I64 even when a cell is missing
  const bool i64 = numeric_type(partner) == DataType::I64 || partner.dtype() == DataType::OptI64;
  if (below_int64 && number.ndim() == 0 && number.is<double>() && i64) {
    const double v = *number.get<double>().first_cell();
    number = ArrOk(NdArray<double>::scalar(std::nextafter(v, -std::numeric_limits<double>::infinity())));
  }
}

}  // namespace vornix
