// Casts to the plain element types.
#include "cast_impl.hpp"

namespace vornix {

template ArbArray<bool> cast_arr<bool>(ArrOk);
template ArbArray<uint64_t> cast_arr<uint64_t>(ArrOk);
template ArbArray<float> cast_arr<float>(ArrOk);
template ArbArray<double> cast_arr<double>(ArrOk);
template ArbArray<int32_t> cast_arr<int32_t>(ArrOk);
template ArbArray<int64_t> cast_arr<int64_t>(ArrOk);

}  // namespace vornix
