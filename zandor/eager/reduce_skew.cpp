// skew and kurt along an axis.
#include "reduce_moments.hpp"

namespace vornix {

using reduce::Moment;

ArrOk reduce_skew(const ArrOk& arr, const ReduceArgs& r) { return reduce::moment<3>(arr, r, Moment::Skew); }
ArrOk reduce_kurt(const ArrOk& arr, const ReduceArgs& r) { return reduce::moment<4>(arr, r, Moment::Kurt); }

}  // namespace vornix
