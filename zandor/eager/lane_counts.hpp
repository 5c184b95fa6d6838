// Counting and boolean reductions along an axis.
#pragma once

#include <cstdint>

#include "zandor/core/arrok.hpp"

namespace vornix {

// The number of elements equal to `value` in every lane along `axis`, as an
// I32 array of the input's shape without `axis`.  The value is the one element
// of a 0-d array or the first of a 1-d one (an empty one is a ValueError, more
// axes the shape error).  Arrays of Bool, Usize, F32, F64, I32, I64, String,
// DateTime and the nullable numbers are counted; the value may be of any of
// those types and is compared exactly, in a type that holds both: 2.7 counts
// nothing in an integer array, 2.0 counts the 2s.  Floats compare as IEEE
// (NaN equals nothing, -0.0 equals 0.0); a missing value (None, a missing
// date-time) counts the missing elements of a nullable array and nothing
// elsewhere.  Text compares with the text form of the value, and a text value
// is read by the array's own grammar (an error if it does not read).
ArrOk count_value(const ArrOk& arr, const ArrOk& value, int32_t axis, bool par);

// Whether every element (all) / some element (any) of a lane is true, for
// every lane along `axis`; a Bool array of the input's shape without `axis`.
// Elements that are not Bool read as the cast to Bool reads them (only the
// whole values 0 and 1 convert, NaN reads as false; see cast.hpp), numbers
// tested as they are reduced.  Bool bytes other than 0 count as true.
ArrOk lanes_all(const ArrOk& arr, int32_t axis, bool par);
ArrOk lanes_any(const ArrOk& arr, int32_t axis, bool par);

}  // namespace vornix
