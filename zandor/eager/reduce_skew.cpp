// skew and kurt along an axis.
#include "reduce_moments.hpp"

namespace vornix {

ArrOk reduce_skew(const ArrOk& arr, const ReduceArgs& r) { return reduce::moment<reduce::Moment::Skew>(arr, r); }
ArrOk reduce_kurt(const ArrOk& arr, const ReduceArgs& r) { return reduce::moment<reduce::Moment::Kurt>(arr, r); }

}  // namespace vornix
