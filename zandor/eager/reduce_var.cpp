// var and std along an axis.
#include "reduce_moments.hpp"

namespace vornix {

ArrOk reduce_var(const ArrOk& arr, const ReduceArgs& r) { return reduce::moment<reduce::Moment::Var>(arr, r); }
ArrOk reduce_std(const ArrOk& arr, const ReduceArgs& r) { return reduce::moment<reduce::Moment::Std>(arr, r); }

}  // namespace vornix
