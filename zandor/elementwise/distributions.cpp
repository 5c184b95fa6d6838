// Cumulative distribution functions: normal, Student's t and F.
#include <cmath>
#include <limits>
#include <string>

#include "ibeta.hpp"
#include "map.hpp"
#include "math.hpp"
#include "vec_math.hpp"
#include "zandor/base/cpu.hpp"
#include "zandor/base/float_text.hpp"

namespace vornix {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kSqrt2 = 1.4142135623730951;

[[noreturn]] void bad_param(const char* fn, const char* what, double v) {
  throw StrError(std::string(fn) + ": " + what + ", got " + float_text_plain(v));
}

// Phi((x - m) / s) as 0.5 erfc((m - x) / (s sqrt 2)): the tail that is small
// keeps its relative precision.  erfc is our own over packs (vec_math.hpp);
// the far lower tail, where the result nears the subnormals, takes the C
// library's, slot by slot.
struct NormOp {
  double m, d;  // mean, std * sqrt(2)
  template <int W>
  VX_INLINE vmath::D<W> pack(vmath::D<W> x) const {
    const vmath::D<W> z = (m - x) / d;
    decltype(z < z) rare;
    vmath::D<W> y = 0.5 * vmath::erfc_pack<W>(z, rare);
    y = vx::select(z != z, vx::splat<double, W>(kNaN), y);
    if (vx::any(vx::both(rare, z == z))) [[unlikely]] {
#pragma GCC unroll 8
      for (int k = 0; k < W; ++k) {
        const double v = vx::get(z, k);
        if (v >= 26.0) vx::set(y, k, 0.5 * std::erfc(v));
      }
    }
    return y;
  }
};

template <int W>
VX_INLINE void norm_loop(const double* in, double* out, size_t n, const void* c) {
  const NormOp& op = *static_cast<const NormOp*>(c);
  size_t i = 0;
  for (; i + W <= n; i += W) vx::store<double, W>(out + i, op.pack<W>(vx::load<double, W>(in + i)));
  for (; i < n; ++i) out[i] = op.pack<1>(in[i]);
}
[[gnu::flatten]] void norm_base(const double* in, double* out, size_t n, const void* c) { norm_loop<2>(in, out, n, c); }
[[gnu::target("avx2"), gnu::flatten]] void norm_avx2(const double* in, double* out, size_t n, const void* c) {
  norm_loop<4>(in, out, n, c);
}
BlockKernel<double> norm_kernel(const NormOp& op) { return {&norm_base, &norm_avx2, &op}; }

// Student's t: with k = (x - loc) / scale, h = nu / (nu + k^2) and
// y = k^2 / (nu + k^2) = 1 - h, the lower tail is I_h(nu/2, 1/2) / 2.  Above
// loc the result is 1/2 + I_y(1/2, nu/2) / 2: near loc, where y is small,
// that complement is computed directly instead of 1 - (a number close to 1).
struct TOp {
  using Out = double;
  double nu, mu, sigma;
  ibeta::Params p;
  double operator()(double x) const {
    const double k = (x - mu) / sigma;
    if (std::isnan(k)) return kNaN;
    if (k == 0) return 0.5;
    const double k2 = k * k;
    double h, y;
    if (k2 < nu) {
      h = nu / (nu + k2);
      y = k2 / (nu + k2);
    } else {
      const double r = nu / k2;  // 0 when k^2 overflows
      h = r / (1 + r);
      y = 1 / (1 + r);
    }
    const ibeta::Pair i = ibeta::pair(h, y, p);
    return k < 0 ? 0.5 * i.p : 0.5 + 0.5 * i.q;
  }
};

// F: I_z(d1/2, d2/2) with z = d1 x / (d1 x + d2), and 1 - z = d2 / (d1 x + d2)
// formed directly.
struct FOp {
  using Out = double;
  double d1, d2;
  ibeta::Params p;
  double operator()(double x) const {
    if (std::isnan(x)) return kNaN;
    if (x <= 0) return 0.0;
    if (x == kInf) return 1.0;
    const double r = d1 * x;
    if (r == kInf) return 1.0;
    double z, y;
    if (r >= d2) {
      const double t = d2 / r;
      z = 1 / (1 + t);
      y = t / (1 + t);
    } else {
      const double t = r / d2;
      z = t / (1 + t);
      y = 1 / (1 + t);
    }
    return ibeta::pair(z, y, p).p;
  }
};

}  // namespace

ArrOk norm_cdf(ArrOk arr, std::optional<double> mean, std::optional<double> std_) {
  const double m = mean.value_or(0.0), s = std_.value_or(1.0);
  if (std::isnan(m)) bad_param("norm_cdf", "the mean must be a number", m);
  if (!(s > 0)) bad_param("norm_cdf", "the standard deviation must be positive", s);
  const NormOp op{m, s * kSqrt2};
  return ArrOk(map_any_f64(std::move(arr), norm_kernel(op)));
}

ArrOk t_cdf(ArrOk arr, double df, std::optional<double> loc, std::optional<double> scale) {
  const double mu = loc.value_or(0.0), sigma = scale.value_or(1.0);
  if (!(df > 0)) bad_param("t_cdf", "the degrees of freedom must be positive", df);
  if (std::isnan(mu)) bad_param("t_cdf", "the location must be a number", mu);
  if (!(sigma > 0)) bad_param("t_cdf", "the scale must be positive", sigma);
  if (std::isinf(df)) {
    const NormOp op{mu, sigma * kSqrt2};
    return ArrOk(map_any_f64(std::move(arr), norm_kernel(op)));
  }
  const TOp op{df, mu, sigma, ibeta::params(df * 0.5, 0.5)};
  return ArrOk(map_any_f64(std::move(arr), block_kernel(op, false)));
}

ArrOk f_cdf(ArrOk arr, double df1, double df2) {
  if (!(df1 > 0 && df1 < kInf)) bad_param("f_cdf", "df1 must be finite and positive", df1);
  if (!(df2 > 0 && df2 < kInf)) bad_param("f_cdf", "df2 must be finite and positive", df2);
  const FOp op{df1, df2, ibeta::params(df1 * 0.5, df2 * 0.5)};
  return ArrOk(map_any_f64(std::move(arr), block_kernel(op, false)));
}

}  // namespace vornix
