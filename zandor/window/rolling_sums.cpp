// The running sums and products along an axis: ts_sum, ts_mean, ts_ewm,
// ts_wma, ts_prod and ts_prod_mean (every element type read as doubles: one
// instantiation of the frame per statistic and form).
#include <bit>

#include "rolling.hpp"
#include "rolling_input.hpp"
#include "rolling_moments.hpp"
#include "rolling_stats.hpp"

namespace vornix {

// ---------------------------------------------------------------- sums and means

namespace {

template <bool Stable>
ArrOk sum_mean(const ArrOk& arr, const RollingArgs& r, bool mean) {
  const rolling::SumMean<Stable> stat{{}, mean};
  return ArrOk(rolling::roll_numeric(arr, r.axis, r.par, stat, r.window, r.min_periods));
}

}  // namespace

ArrOk ts_sum(const ArrOk& arr, const RollingArgs& r) {
  return r.stable ? sum_mean<true>(arr, r, false) : sum_mean<false>(arr, r, false);
}

ArrOk ts_mean(const ArrOk& arr, const RollingArgs& r) {
  return r.stable ? sum_mean<true>(arr, r, true) : sum_mean<false>(arr, r, true);
}

// ---------------------------------------------------------------- weighted means

namespace rolling {

// q^n by repeated squaring (no general pow: the result must not depend on
// the math library).
static double ipow(double q, uint64_t n) {
  double r = (n & 1) ? q : 1.0;
  double b = q;
  for (n >>= 1; n; n >>= 1) {
    b = b * b;
    r = r * ((n & 1) ? b : 1.0);
  }
  return r;
}

// (on a cache line: the powers' loop, short and branchy, ran a half slower
// where it crossed one, as the unit's other code moved: ts_ewm(250) of 1e3
// values 10% in all)
[[gnu::aligned(64)]] std::vector<double> ewm_powers(size_t w) {
  const double q = 1.0 - 2.0 / static_cast<double>(w);
  std::vector<double> t(w + 1);
  for (size_t k = 0; k <= w; ++k) t[k] = ipow(q, k);
  return t;
}

void ewm_powers_exact(size_t w, std::vector<double>& hi, std::vector<double>& lo) {
  const double q = 1.0 - 2.0 / static_cast<double>(w);
  hi.assign(w + 1, 1.0);
  lo.assign(w + 1, 0.0);
  for (size_t k = 1; k <= w; ++k) {
    const double p = hi[k - 1] * q;
    hi[k] = p;
    double_double_add(hi[k], lo[k], 0.0, product_error(hi[k - 1], q, p) + lo[k - 1] * q, true);
  }
}

}  // namespace rolling

namespace {

// The clamped window of the lanes along `axis` (all lanes share it).
size_t clamped_window(const ArrOk& arr, uint64_t window, int32_t axis) {
  if (arr.ndim() == 0 || arr.size() == 0) return 0;
  return std::min<uint64_t>(window, arr.shape()[norm_axis(axis, arr.ndim())]);
}

template <bool Stable>
ArrOk ewm(const ArrOk& arr, const RollingArgs& r) {
  const size_t w = clamped_window(arr, r.window, r.axis);
  std::vector<double> qpow{1.0}, qpow_lo{0.0};
  if (w && Stable)
    rolling::ewm_powers_exact(w, qpow, qpow_lo);
  else if (w)
    qpow = rolling::ewm_powers(w);
  const double alpha = w ? 2.0 / static_cast<double>(w) : 0.0;
  const rolling::Ewm<Stable> stat{alpha, 1.0 - alpha, qpow.data(), qpow_lo.data()};
  return ArrOk(rolling::roll_numeric(arr, r.axis, r.par, stat, r.window, r.min_periods));
}

template <bool Stable>
ArrOk wma(const ArrOk& arr, const RollingArgs& r) {
  return ArrOk(rolling::roll_numeric(arr, r.axis, r.par, rolling::Wma<Stable>{}, r.window, r.min_periods));
}

}  // namespace

ArrOk ts_ewm(const ArrOk& arr, const RollingArgs& r) { return r.stable ? ewm<true>(arr, r) : ewm<false>(arr, r); }
ArrOk ts_wma(const ArrOk& arr, const RollingArgs& r) { return r.stable ? wma<true>(arr, r) : wma<false>(arr, r); }

// ---------------------------------------------------------------- products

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
  const rolling::ProductStat stat{kind};
  return ArrOk(rolling::roll_numeric(arr, r.axis, r.par, stat, r.window, r.min_periods));
}

}  // namespace

ArrOk ts_prod(const ArrOk& arr, const RollingArgs& r) { return product(arr, r, rolling::Product::Prod); }
ArrOk ts_prod_mean(const ArrOk& arr, const RollingArgs& r) { return product(arr, r, rolling::Product::GeoMean); }

}  // namespace vornix
