// Casts to the nullable element types.
#include "cast_impl.hpp"

namespace vornix {

template ArbArray<Opt<double>> cast_arr<Opt<double>>(ArrOk);
template ArbArray<Opt<float>> cast_arr<Opt<float>>(ArrOk);
template ArbArray<Opt<int32_t>> cast_arr<Opt<int32_t>>(ArrOk);
template ArbArray<Opt<int64_t>> cast_arr<Opt<int64_t>>(ArrOk);
template ArbArray<Opt<uint64_t>> cast_arr<Opt<uint64_t>>(ArrOk);

}  // namespace vornix
