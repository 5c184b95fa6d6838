/*
 * Generates the rolling-window factories from one macro, each returning an operation that views
 * its input under the context and runs the eager function of the same name.
 */
#include "impl_window.hpp"

#include "zandor/window/rolling.hpp"

namespace vornix::ops {

// The vornix:: prefix selects the eager function; inside this namespace the bare name would find
// the factory itself.
#define VORNIX_ROLLING(NAME)                                                                          \
  Expr::Op NAME(uint64_t window, uint64_t min_periods, bool stable, int32_t axis, bool par) {         \
    return [=](Data d, const Context& ctx) -> Data {                                                  \
      return Data(vornix::NAME(d.view_arr(ctx), window, min_periods, stable, axis, par));             \
    };                                                                                                \
  }

VORNIX_ROLLING(ts_sum)
VORNIX_ROLLING(ts_mean)
VORNIX_ROLLING(ts_ewm)
VORNIX_ROLLING(ts_wma)

#undef VORNIX_ROLLING

}  // namespace vornix::ops
