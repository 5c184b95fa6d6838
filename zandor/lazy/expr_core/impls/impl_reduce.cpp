/*
 * Wraps the eager axis reductions as expression operations. Two macros generate the factories;
 * each factory captures its settings and passes a closure to reducing, which views the incoming
 * data under the evaluation's context and wraps the reduced array as new data. Nothing is computed
 * until the operation runs.
 */
#include "impl_reduce.hpp"

#include "zandor/eager/reduce_axis.hpp"

namespace vornix::ops {

namespace {

// An operation that reads its input in place and reduces it with f.
template <class F>
Expr::Op reducing(F f) {
  // f is copied in and its own captures are copies too, so the operation can outlive the factory
  // call that built it.
  return [f](Data d, const Context& ctx) -> Data { return Data(f(d.view_arr(ctx))); };
}

}  // namespace

// The factory takes stable before axis while FN takes it after, so the order changes here; bool
// and int32_t convert implicitly, so a mix-up could still compile.
#define VORNIX_STABLE_REDUCTION(NAME, FN)                                                       \
  Expr::Op NAME(bool stable, int32_t axis, bool par) {                                          \
    return reducing([=](const ArrOk& a) { return FN(a, axis, stable, par); });                 \
  }
#define VORNIX_PLAIN_REDUCTION(NAME, FN) \
  Expr::Op NAME(int32_t axis, bool par) { return reducing([=](const ArrOk& a) { return FN(a, axis, par); }); }

VORNIX_STABLE_REDUCTION(sum, reduce_sum)
VORNIX_STABLE_REDUCTION(mean, reduce_mean)
VORNIX_STABLE_REDUCTION(var, reduce_var)
VORNIX_STABLE_REDUCTION(std, reduce_std)
VORNIX_STABLE_REDUCTION(skew, reduce_skew)
VORNIX_STABLE_REDUCTION(kurt, reduce_kurt)
VORNIX_PLAIN_REDUCTION(prod, reduce_prod)
VORNIX_PLAIN_REDUCTION(max, reduce_max)
VORNIX_PLAIN_REDUCTION(min, reduce_min)
VORNIX_PLAIN_REDUCTION(count_nan, reduce_count_nan)
VORNIX_PLAIN_REDUCTION(count_notnan, reduce_count_notnan)
VORNIX_PLAIN_REDUCTION(valid_first, reduce_valid_first)
VORNIX_PLAIN_REDUCTION(valid_last, reduce_valid_last)

#undef VORNIX_STABLE_REDUCTION
#undef VORNIX_PLAIN_REDUCTION

}  // namespace vornix::ops
