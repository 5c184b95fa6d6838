// Kernels of the operations that build a new array, or rewrite one they own,
// from whole arrays: fillna and clip (in place), dropna, the mask filter and
// the selection of positions along an axis, first / last, concatenation and
// stacking, and the constructors full and arange.
//
// Writing kernels write an array's own buffer only when nobody else holds
// it; otherwise the result goes into a new buffer in the same pass, so a
// caller's numpy buffer is never written.  Every failure that depends on the
// user's input (an axis, a bound, a position, a shape) is a StrError.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "zandor/core/arrok.hpp"

namespace vornix {

// ---------------------------------------------------------------- fill and clip

enum class FillMethod : uint8_t { Ffill, Bfill, Vfill };

// "ffill", "bfill" or "vfill" in any letter case; other text is a StrError.
FillMethod fill_method_from_name(std::string_view name);

// The fill value of fillna: a number, and the exact integer when the fill
// was one (an integer fill beyond 2^53 would not survive the double).
struct FillValue {
  double number = 0.0;
  std::optional<__int128> whole;
};

// The fill value read from the first element of `value` (see single_value);
// `whole` is set when that element is a present integer.
FillValue fill_value_of(const ArrOk& value);

// Missing values of every lane along `axis` take the last valid value before
// them (Ffill), the next one after them (Bfill), or `value` (given a value,
// whatever the method).  Missing: NaN, None, and a present NaN in nullable
// floats; integer arrays have none and come back as they are.  Vfill
// without a value is a StrError.  Integer arrays take an integer fill as it
// is and a float one truncated toward zero, both saturated at their range.
ArrOk fillna(ArrOk arr, FillMethod method, std::optional<FillValue> value, int32_t axis, bool par);

// Values above max become max, values below min become min; missing values
// stay.  Float arrays use the bounds as numbers of their own width; integer
// arrays round the bounds inward (min up, max down) so that every result
// lies within [min, max].  A NaN bound, min greater than max, and integer
// bounds that enclose no integer are StrErrors.  The axis only has to exist.
// A bound given as an integer (`whole`) bounds integer arrays exactly: as a
// double, 2**62 + 2 would round to 2**62 and move values inside the bounds,
// and 2**64 - 1 would be 2**64, above every Usize.
struct ClipBound {
  double number;
  std::optional<__int128> whole;
};
ArrOk clip(ArrOk arr, ClipBound min, ClipBound max, int32_t axis, bool par);
inline ArrOk clip(ArrOk arr, double min, double max, int32_t axis, bool par) {
  return clip(std::move(arr), ClipBound{min, std::nullopt}, ClipBound{max, std::nullopt}, axis, par);
}

// ---------------------------------------------------------------- positions

// Keeps the positions along `axis` where the mask (one entry per position,
// any non-zero byte true) is set, in order.  A mask of another length is a
// StrError.  Row-major result, column-major for a column-major input.
ArrOk filter_mask(const ArrOk& arr, const NdView<const uint8_t>& mask, int32_t axis, bool par);

// The select operation along `axis` with an index array of zero or one axis:
// a Bool index is a mask; an OptUsize index lists positions whose missing
// entries give the element type's missing value (I32 and I64 arrays become
// F64 for it; a type without a missing value refuses them); any other index
// is converted to positions (with `check`, negative I32 / I64 positions
// count from the end).  A zero-dimensional index removes the axis, a list
// keeps it.  Positions out of range are StrErrors.
ArrOk select(const ArrOk& arr, const ArrOk& index, int32_t axis, bool check);

// The slice at `index` along `axis` (negative from the end), without a copy:
// a view whose storage keeps the whole input.
ArrOk take_slice(ArrOk arr, int32_t axis, int64_t index);

// Drops missing values: the missing elements of a 1-d array, the rows
// (axis 0) or columns (axis 1) of a 2-d array that hold any missing value
// (all: only those whose values are all missing).
ArrOk dropna(const ArrOk& arr, int32_t axis, bool all, bool par);

// ---------------------------------------------------------------- joining and building

// The inputs in the common element type of all of them (common_dtype), each
// input without axes taken as one element of shape [1], joined along the
// existing axis `axis` (concat) or along a new axis at `axis` (stack).
ArrOk concat(std::span<const ArrOk> inputs, int32_t axis);
ArrOk stack(std::span<const ArrOk> inputs, int32_t axis);

// An array of `shape` (a number, or a list of axis lengths) filled with the
// first element of `value` (zero axes: its element; one: its first).
ArrOk full(const ArrOk& shape, const ArrOk& value);

// start, start + step, ... below end (above it for a negative step), as F64:
// element i is start + i * step.
ArrOk arange(double start, double end, double step);

// The one element of an array of zero axes, or the first of an array of one
// axis, as T (cast by the cast table); `what` names the operand in errors.
template <class T>
T single_value(const ArrOk& arr, const char* what);

}  // namespace vornix
