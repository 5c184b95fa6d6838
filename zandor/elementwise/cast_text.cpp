// Casts to owned text.
#include "cast_impl.hpp"

namespace vornix {

template ArbArray<std::string> cast_arr<std::string>(ArrOk);

}  // namespace vornix
