/*
 * Reduces a list of element types to one common type: a single pass sets flags, and the tests
 * after it read them from the strongest kind to the weakest, so the order of the list does not
 * matter.
 */
#include "cast_checked.hpp"

namespace vornix {

std::optional<DataType> common_dtype(std::span<const DataType> types) {
  bool text = false, datetime = false, nullable = false, any_float = false, f64 = false;
  bool i32 = false, i64 = false, usize = false, numbers = false;
  for (DataType t : types) {
    switch (t) {
      case DataType::String:
      case DataType::Str: text = true; break;
      case DataType::DateTime: datetime = true; break;
      case DataType::Bool: break;
      case DataType::OptF32: nullable = true; [[fallthrough]];
      case DataType::F32: any_float = numbers = true; break;
      case DataType::OptF64: nullable = true; [[fallthrough]];
      case DataType::F64: any_float = f64 = numbers = true; break;
      case DataType::OptI32: nullable = true; [[fallthrough]];
      case DataType::I32: i32 = numbers = true; break;
      case DataType::OptI64: nullable = true; [[fallthrough]];
      case DataType::I64: i64 = numbers = true; break;
      case DataType::OptUsize: nullable = true; [[fallthrough]];
      case DataType::Usize: usize = numbers = true; break;
      // One such type settles the result, even beside texts.
      default: return std::nullopt;
    }
  }
  // Text and date-time results ignore the nullable flag, having no separate Opt type here.
  if (text) return DataType::String;
  if (datetime) return DataType::DateTime;
  // An empty list ends here too and gives Bool.
  if (!numbers) return DataType::Bool;
  if (any_float) {
    // an integer beside F32 needs F64, as in numpy
    const bool wide = f64 || i32 || i64 || usize;
    if (wide) return nullable ? DataType::OptF64 : DataType::F64;
    return nullable ? DataType::OptF32 : DataType::F32;
  }
  // I32 with OptUsize gives OptI64, while Usize with Bool alone stays Usize.
  if (i64 || (usize && i32)) return nullable ? DataType::OptI64 : DataType::I64;
  if (usize) return nullable ? DataType::OptUsize : DataType::Usize;
  return nullable ? DataType::OptI32 : DataType::I32;
}

}  // namespace vornix
