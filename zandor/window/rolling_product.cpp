// ts_prod and ts_prod_mean along an axis (scalar walks, one instantiation).
#include <bit>

#include "rolling.hpp"
#include "rolling_input.hpp"
#include "rolling_moments.hpp"

namespace vornix {

namespace rolling {

// mant 2^expo of n values (|mant| in (0.5, 2): a quotient of two mantissas).
double ProductStat::finish(uint64_t n, double mant, double expo) const {
  const double m = mant;
  if (kind == Product::Prod) {
    // a normal power of two scales exactly as ldexp does (one rounding)
    if (expo >= -1022.0 && expo <= 1023.0)
      return m * std::bit_cast<double>(static_cast<uint64_t>(expo + 1023.0) << 52);
    return std::ldexp(m, static_cast<int>(std::clamp(expo, -1e5, 1e5)));
  }
  if (n == 0) return kNaN;
  // one value is its own mean, exactly; a negative product of more has none
  if (n == 1) return std::ldexp(m, static_cast<int>(std::clamp(expo, -1e5, 1e5)));
  if (m < 0.0) return kNaN;
  // (m 2^e)^(1/n) = 2^((log2 m + r) / n) 2^q with e = q n + r: no overflow on
  // the way, and one logarithm and one power instead of pow's two and a power
  // (log2 m lies in (-1, 1) and r in [0, n): the sum keeps its digits)
  const double N = static_cast<double>(n);
  const double q = std::floor(expo / N);
  const double rem = expo - q * N;
  const double root = std::exp2((std::log2(m) + rem) / N);
  return std::ldexp(root, static_cast<int>(std::clamp(q, -1e5, 1e5)));
}

}  // namespace rolling

namespace {

ArrOk product(const ArrOk& arr, const RollingArgs& r, rolling::Product kind) {
  const rolling::AsF64 x = rolling::numeric_as_f64(arr);
  const rolling::ProductStat stat{kind};
  return ArrOk(rolling::roll_axis(x.view, r.axis, r.par, stat, r.window, r.min_periods));
}

}  // namespace

ArrOk ts_prod(const ArrOk& arr, const RollingArgs& r) { return product(arr, r, rolling::Product::Prod); }
ArrOk ts_prod_mean(const ArrOk& arr, const RollingArgs& r) { return product(arr, r, rolling::Product::GeoMean); }

}  // namespace vornix
