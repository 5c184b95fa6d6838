// ts_prod and ts_prod_mean along an axis (scalar walks, one instantiation).
#include "rolling.hpp"
#include "rolling_input.hpp"
#include "rolling_moments.hpp"

namespace vornix {

namespace rolling {

// mant 2^expo (mant 0: the empty product 1) of n values.
double ProductStat::finish(uint64_t n, double mant, double expo) const {
  const double m = mant == 0.0 ? 1.0 : mant;
  if (kind == Product::Prod) return std::ldexp(m, static_cast<int>(std::clamp(expo, -1e5, 1e5)));
  if (n == 0) return kNaN;
  if (m < 0.0) return n == 1 ? std::ldexp(m, static_cast<int>(expo)) : kNaN;
  // (m 2^e)^(1/n) = m^(1/n) 2^(r/n) 2^q with e = q n + r: no overflow on the way
  const double N = static_cast<double>(n);
  const double q = std::floor(expo / N);
  const double rem = expo - q * N;
  const double root = std::pow(m, 1.0 / N) * std::exp2(rem / N);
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
