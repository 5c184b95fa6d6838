// var and std along an axis.
#include "reduce_moments.hpp"

namespace vornix {

using reduce::Moment;

ArrOk reduce_var(const ArrOk& arr, const ReduceArgs& r) { return reduce::moment<2>(arr, r, Moment::Var); }
ArrOk reduce_std(const ArrOk& arr, const ReduceArgs& r) { return reduce::moment<2>(arr, r, Moment::Std); }

}  // namespace vornix
