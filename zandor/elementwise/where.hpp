// Choice and masked assignment by a Bool mask, with broadcasting: where_
// builds a new array, put_mask writes into the array's own storage (a
// borrowed buffer is copied first, never written).
#pragma once

#include <cstdint>

#include "zandor/core/arrok.hpp"

namespace vornix {

// `value` as storage of element type t, to be written into an array of that
// type: a value of type t as it is (a view stays a view); integer targets
// refuse values they cannot hold (a StrError names the first); Str, Object
// and VecUsize targets take only values of their own type.
ArrOk value_as(const ArrOk& value, DataType t);

// A Bool array's elements read as bytes: any non-zero byte is true.
inline NdView<const uint8_t> mask_bytes(const NdView<const bool>& v) {
  return NdView<const uint8_t>(reinterpret_cast<const uint8_t*>(v.ptr), v.shape, v.strides);
}

// Truth values (masks, the input of all / any, the operands of & | ~) are
// read through cast_bool, which truncates floats: 0.5 would read as False in
// silence.  This refuses a float array holding a value that is neither 0
// nor 1 (NaN reads as 0, as missing), naming the first refused cell in
// row-major order (a None of a nullable float among them: it is no truth
// value either), so the cast that follows finds nothing to refuse first.
void refuse_fractions(const ArrOk& arr);

// A mask as Bool storage: a Bool array as it is, any other through cast_bool
// (numbers must be 0 or 1, a missing value stops; floats between refused),
// a failure naming the mask.
ArbArray<bool> mask_of(const ArrOk& mask);

// The element type where_ gives for an array and a value of these types:
// the array's, except that an integer array takes a float value as F64
// (OptF64 when nullable), an I32 array a wider integer value as I64, and a
// plain integer array a nullable integer value in its nullable form.
DataType where_dtype(DataType arr, DataType value);

// arr where the mask is true, value where it is false, over the broadcast
// shape of the three (shapes that do not broadcast: a StrError).  The value
// must fit the result's element type (where_dtype): an integer value out of
// its range is a StrError.
ArrOk where_(const ArrOk& arr, const ArrOk& mask, const ArrOk& value, bool par);

// Writes value into arr where the mask is true, keeping arr's element type
// (a value it cannot hold is a StrError).  A value of arr's shape, or one
// that broadcasts to it, is written position by position (the mask must
// broadcast to arr's shape as well); any other value is a list: the mask is
// one-dimensional with one entry per position along axis 0, its true
// entries as many as the values, and every lane along axis 0 takes the
// values in order at the true positions.
ArrOk put_mask(ArrOk arr, const ArrOk& mask, const ArrOk& value, int32_t axis, bool par);

}  // namespace vornix
