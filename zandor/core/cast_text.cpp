// Casts to owned text.
#include "cast_impl.hpp"

namespace vornix {

template <class T>
ArbArray<T> cast_arr(ArrOk src) {
  return cast_impl::cast_arr_impl<T>(std::move(src));
}

template ArbArray<std::string> cast_arr<std::string>(ArrOk);

}  // namespace vornix
