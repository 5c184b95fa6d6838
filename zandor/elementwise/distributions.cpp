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

// The block loops of an op over packs (`op.pack<W>`): pairs on the
// baseline, fours with AVX2, the tail one at a time.
template <class Op, int W>
VX_INLINE void pack_loop(const double* in, double* out, size_t n, const void* c) {
  const Op& op = *static_cast<const Op*>(c);
  size_t i = 0;
  for (; i + W <= n; i += W) vx::store<double, W>(out + i, op.template pack<W>(vx::load<double, W>(in + i)));
  for (; i < n; ++i) out[i] = op.template pack<1>(in[i]);
}
template <class Op>
[[gnu::flatten]] void pack_base(const double* in, double* out, size_t n, const void* c) {
  pack_loop<Op, 2>(in, out, n, c);
}
template <class Op>
[[gnu::target("avx2"), gnu::flatten]] void pack_avx2(const double* in, double* out, size_t n, const void* c) {
  pack_loop<Op, 4>(in, out, n, c);
}
template <class Op>
BlockKernel<double> pack_kernel(const Op& op) {
  return {&pack_base<Op>, &pack_avx2<Op>, &op};
}

// One degree of freedom (Cauchy): the tail beyond |k| is atan(1/|k|) / pi,
// a few units of its last place however far out; near the location
// 1/2 - atan(|k|) / pi, which keeps the exact 1/2 at k = 0 and 3/4 at 1.
struct T1Op {
  using Out = double;
  double mu, sigma;
  double operator()(double x) const {
    constexpr double kPi = 3.141592653589793;
    const double k = (x - mu) / sigma;
    const double ak = std::fabs(k);
    const double tail = ak > 1 ? std::atan(1 / ak) / kPi : 0.5 - std::atan(ak) / kPi;
    return k < 0 ? tail : 1 - tail;  // (NaN stays NaN)
  }
};

// Two degrees of freedom: F(k) = 1/2 + k / (2 s), s = sqrt(k^2 + 2).  The
// lower tail beyond |k| = 1 is (s - |k|) / (2 s) with the difference
// rationalised, 1 / (s (s + |k|)), so it keeps its relative precision; past
// |k| = 1e100 (where k^2 would overflow) it is 1 / (2 k^2).
struct T2Op {
  double mu, sigma;
  template <int W>
  VX_INLINE vmath::D<W> pack(vmath::D<W> x) const {
    using D = vmath::D<W>;
    const D k = (x - mu) / sigma;
    const D ak = vx::abs(k);
    const D q = ak * ak + 2.0;
    D s;
#pragma GCC unroll 8
    for (int i = 0; i < W; ++i) vx::set(s, i, __builtin_sqrt(vx::get(q, i)));
    const auto big = ak > 1e100;
    const D half = ak / (2.0 * s);
    D tail = vx::select(ak < 1.0, 0.5 - half, 1.0 / (s * (s + ak)));
    tail = vx::select(big, (0.5 / ak) / ak, tail);
    const D up = vx::select(big, vx::splat<double, W>(1.0), 0.5 + half);
    return vx::select(k < 0.0, tail, up);  // (NaN: up is NaN)
  }
};

// Student's t: with k = (x - loc) / scale, h = nu / (nu + k^2) and
// y = k^2 / (nu + k^2) = 1 - h, the lower tail is I_h(nu/2, 1/2) / 2.  Above
// loc the result is 1/2 + I_y(1/2, nu/2) / 2: near loc, where y is small,
// that complement is computed directly instead of 1 - (a number close to 1).
//
// The incomplete beta of ibeta.hpp (ibeta::pair), written over packs: the
// same choices element by element (which side is computed directly, the
// continued fraction or, for nu >= 30 and h > 0.7, the expansion of
// ibeta::grat), with the logarithms and exponentials of vec_math.hpp.  The
// loops of the continued fraction and of the expansion run until their last
// slot has converged; a slot that has stops changing, so each slot's value is
// its element's alone.  With b = 1/2 the expansion's incomplete gamma is
// Q(1/2, z) = erfc(sqrt z), taken from erfcx (sqrt z < 26; beyond, the
// scalar ratio of ibeta.hpp, slot by slot).
struct TOp {
  double nu, mu, sigma;
  ibeta::Params p;  // (nu/2, 1/2): never `large`, grat[1] never ok
  double lnnu;      // ln nu

  template <int W>
  using D = vmath::D<W>;
  template <int W>
  using M = decltype(D<W>{} < D<W>{});

  // I_X(a, 1/2) by the expansion, for the slots of `on` (X > 0.7, a >= 15);
  // lx: ln X as the expansion takes it.
  template <int W>
  VX_INLINE D<W> grat(D<W> lx, M<W> on) const {
    constexpr double b = 0.5, kSqrtPi = 1.7724538509055159;
    const ibeta::Grat& g = p.grat[0];
    const D<W> z = -g.nu * lx;
    const D<W> log_u = ((b * vmath::ln_pack<W, 0>(z) - z) - g.lgb0) + g.step - b * g.lnnu;
    const double v = 0.25 / (g.nu * g.nu);
    const D<W> t2 = lx * 0.25 * lx;
    // Q(1/2, z) / (z^(1/2) e^-z / Gamma(1/2))
    D<W> sz;
#pragma GCC unroll 8
    for (int i = 0; i < W; ++i) vx::set(sz, i, __builtin_sqrt(vx::get(z, i)));
    const auto far = vx::negate(sz < 26.0);
    D<W> j = kSqrtPi * vmath::erfcx_pack<W>(vx::select(far, vx::splat<double, W>(1.0), sz)) / sz;
    const auto far_on = vx::both(far, on);
    if (vx::any(far_on)) [[unlikely]] {
#pragma GCC unroll 8
      for (int i = 0; i < W; ++i)
        if (vx::get(far_on, i)) vx::set(j, i, ibeta::gamma_q_ratio(b, vx::get(z, i), g.lgb0));
    }
    D<W> sum = j, t = vx::splat<double, W>(1.0);
    auto live = on;
    double n2 = 0;
    for (int n = 1; n <= ibeta::Grat::kTerms && vx::any(live); ++n) {
      const double bp2n = b + n2;
      j = (bp2n * (bp2n + 1) * j + (z + bp2n + 1) * t) * v;
      n2 += 2;
      t = t * t2;
      const D<W> dj = g.d[n - 1] * j;
      sum = vx::select(live, sum + dj, sum);
      live = vx::both(live, vx::negate(vx::abs(dj) <= 1e-16 * sum));
    }
    return vmath::exp_pack<W, false>(log_u + vmath::ln_pack<W, 0>(sum));
  }

  // The continued fraction of I_X(A, B) (modified Lentz), for the slots of `live`.
  template <int W>
  VX_INLINE static D<W> cf(D<W> A, D<W> B, D<W> X, M<W> live) {
    constexpr double kTiny = 1e-300, kEps = 2.220446049250313e-16;
    const D<W> tiny = vx::splat<double, W>(kTiny);
    const D<W> qab = A + B, qap = A + 1.0, qam = A - 1.0;
    D<W> c = vx::splat<double, W>(1.0), d = 1.0 - qab * X / qap;
    d = vx::select(vx::abs(d) < kTiny, tiny, d);
    d = 1.0 / d;
    D<W> h = d;
    for (int m = 1; m <= 100000 && vx::any(live); ++m) {
      const double md = m, m2 = 2.0 * m;
      D<W> aa = (md / (qam + m2)) * ((B - md) / (A + m2)) * X;
      d = 1.0 + aa * d;
      d = vx::select(vx::abs(d) < kTiny, tiny, d);
      c = 1.0 + aa / c;
      c = vx::select(vx::abs(c) < kTiny, tiny, c);
      d = 1.0 / d;
      h = vx::select(live, h * (d * c), h);
      aa = -((A + md) / (A + m2)) * ((qab + md) / (qap + m2)) * X;
      d = 1.0 + aa * d;
      d = vx::select(vx::abs(d) < kTiny, tiny, d);
      c = 1.0 + aa / c;
      c = vx::select(vx::abs(c) < kTiny, tiny, c);
      d = 1.0 / d;
      const D<W> del = d * c;
      h = vx::select(live, h * del, h);
      live = vx::both(live, vx::negate(vx::abs(del - 1.0) <= kEps));
    }
    return h;
  }

  template <int W>
  VX_INLINE D<W> pack(D<W> x) const {
    const double a = p.a, b = p.b;
    const D<W> one = vx::splat<double, W>(1.0), zero = vx::splat<double, W>(0.0);
    const D<W> k = (x - mu) / sigma;
    const D<W> k2 = k * k;
    const auto lower = k2 < nu;
    const D<W> ak = vx::abs(k);
    const D<W> r = (nu / ak) / ak;  // nu / k^2, also where k^2 overflows
    const D<W> h = vx::select(lower, nu / (nu + k2), r / (1.0 + r));
    const D<W> y = vx::select(lower, k2 / (nu + k2), 1.0 / (1.0 + r));
    // h below the normal range (or 0): ln h from ln |k| instead
    const auto tiny = vx::both(vx::negate(lower), r < 0x1p-960);
    // I_h(a, b) directly where h is below the mean of the fraction, else its
    // complement I_y(b, a); X is the argument of the side computed directly
    const auto side0 = h * (a + b + 2) <= a + 1;
    const D<W> A = vx::select(side0, vx::splat<double, W>(a), vx::splat<double, W>(b));
    const D<W> B = vx::select(side0, vx::splat<double, W>(b), vx::splat<double, W>(a));
    const D<W> X = vx::select(side0, h, y), Y = vx::select(side0, y, h);
    const auto hz = vx::both(h <= 0.0, vx::negate(tiny));
    const auto active = vx::both(vx::both(k == k, k != 0.0), vx::both(vx::negate(hz), y > 0.0));
    // the logarithms of X and Y, each from the argument not close to 1
    const D<W> lnx = vmath::ln_pack<W, 0>(X), ln1y = vmath::ln_1p_pack<W>(-Y);
    D<W> i = zero;
    auto todo = active;
    if (p.grat[0].ok) {
      const auto on = vx::both(active, vx::both(side0, X > 0.7));
      if (vx::any(on)) {
        const D<W> g = grat<W>(vx::select(Y > 0.375, lnx, ln1y), on);
        // (a subnormal 1 - X leaves the expansion)
        const auto took = vx::both(on, vx::finite(g));
        i = vx::select(took, g, i);
        todo = vx::both(todo, vx::negate(took));
      }
    }
    if (vx::any(todo)) {
      const D<W> lny = vmath::ln_pack<W, 0>(Y), ln1x = vmath::ln_1p_pack<W>(-X);
      D<W> lx = vx::select(X < 0.5, lnx, ln1y);
      const D<W> ly = vx::select(Y < 0.5, lny, ln1x);
      if (vx::any(tiny)) {
        const D<W> lk = vmath::ln_pack<W, 0>(ak);
        lx = vx::select(tiny, (lnnu - lk) - lk, lx);
      }
      const D<W> f = vmath::exp_pack<W, false>(A * lx + B * ly - p.lnbeta);
      // a prefactor that underflows needs no fraction
      const auto live = vx::both(todo, f != 0.0);
      const D<W> frac = cf<W>(A, B, X, live);
      i = vx::select(live, f * frac / A, i);
    }
    D<W> lo = vx::select(side0, i, one - i), up = vx::select(side0, one - i, i);
    lo = vx::select(hz, zero, vx::select(y <= 0.0, one, lo));
    up = vx::select(hz, one, vx::select(y <= 0.0, zero, up));
    D<W> v = vx::select(k < 0.0, 0.5 * lo, 0.5 + 0.5 * up);
    v = vx::select(k == 0.0, vx::splat<double, W>(0.5), v);
    return vx::select(k == k, v, k);  // NaN stays NaN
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
  return ArrOk(map_any_f64(std::move(arr), pack_kernel(op)));
}

ArrOk t_cdf(ArrOk arr, double df, std::optional<double> loc, std::optional<double> scale) {
  const double mu = loc.value_or(0.0), sigma = scale.value_or(1.0);
  if (!(df > 0)) bad_param("t_cdf", "the degrees of freedom must be positive", df);
  if (std::isnan(mu)) bad_param("t_cdf", "the location must be a number", mu);
  if (!(sigma > 0)) bad_param("t_cdf", "the scale must be positive", sigma);
  if (std::isinf(df)) {
    const NormOp op{mu, sigma * kSqrt2};
    return ArrOk(map_any_f64(std::move(arr), pack_kernel(op)));
  }
  if (df == 1) {
    const T1Op op{mu, sigma};
    return ArrOk(map_any_f64(std::move(arr), block_kernel(op, false)));
  }
  if (df == 2) {
    const T2Op op{mu, sigma};
    return ArrOk(map_any_f64(std::move(arr), pack_kernel(op)));
  }
  const TOp op{df, mu, sigma, ibeta::params(df * 0.5, 0.5), std::log(df)};
  return ArrOk(map_any_f64(std::move(arr), pack_kernel(op)));
}

ArrOk f_cdf(ArrOk arr, double df1, double df2) {
  if (!(df1 > 0 && df1 < kInf)) bad_param("f_cdf", "df1 must be finite and positive", df1);
  if (!(df2 > 0 && df2 < kInf)) bad_param("f_cdf", "df2 must be finite and positive", df2);
  const FOp op{df1, df2, ibeta::params(df1 * 0.5, df2 * 0.5)};
  return ArrOk(map_any_f64(std::move(arr), block_kernel(op, false)));
}

}  // namespace vornix
