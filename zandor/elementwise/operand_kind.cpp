#include "operand_kind.hpp"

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
  // numpy rounds the number to the partner's precision
  if (number.ndim() == 0 && number.dtype() == DataType::F64 && numeric_type(partner) == DataType::F32)
    number = ArrOk(NdArray<float>::scalar(static_cast<float>(*number.get<double>().view().ptr)));
}

}  // namespace vornix
