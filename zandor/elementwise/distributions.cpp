// Cumulative distribution functions: normal, Student's t and F.
#include <algorithm>
#include <cmath>
#include <cstdint>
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

// The same for ops whose loops (continued fractions, expansions) take a
// number of turns that depends on the value: the elements of a stretch are
// put in order of `op.group(x)` (0 to 31, a coarse map of where the value
// falls) before they are packed, so that a pack's slots take about the same
// path and the same number of turns.  Each slot's value is its element's
// alone, so the order changes no bit.
template <class Op, int W>
VX_INLINE void grouped_loop(const double* in, double* out, size_t n, const void* c) {
  const Op& op = *static_cast<const Op*>(c);
  constexpr size_t kStretch = 512;
  constexpr int kGroups = 32;
  alignas(64) double vin[kStretch], vout[kStretch];
  uint16_t at[kStretch];
  uint8_t group[kStretch];
  for (size_t s = 0; s < n; s += kStretch) {
    const size_t m = std::min(kStretch, n - s);
    uint32_t start[kGroups + 1] = {};
    for (size_t i = 0; i < m; ++i) {
      group[i] = static_cast<uint8_t>(op.group(in[s + i]));
      ++start[group[i] + 1];
    }
    for (int g = 0; g < kGroups; ++g) start[g + 1] += start[g];
    for (size_t i = 0; i < m; ++i) at[start[group[i]]++] = static_cast<uint16_t>(i);
    for (size_t j = 0; j < m; ++j) vin[j] = in[s + at[j]];
    pack_loop<Op, W>(vin, vout, m, c);
    for (size_t j = 0; j < m; ++j) out[s + at[j]] = vout[j];
  }
}
template <class Op>
[[gnu::flatten]] void grouped_base(const double* in, double* out, size_t n, const void* c) {
  grouped_loop<Op, 2>(in, out, n, c);
}
template <class Op>
[[gnu::target("avx2"), gnu::flatten]] void grouped_avx2(const double* in, double* out, size_t n, const void* c) {
  grouped_loop<Op, 4>(in, out, n, c);
}
template <class Op>
BlockKernel<double> grouped_kernel(const Op& op) {
  return {&grouped_base<Op>, &grouped_avx2<Op>, &op};
}

// One degree of freedom (Cauchy): the tail beyond |k| is atan(1/|k|) / pi,
// a few units of its last place however far out; near the location
// 1/2 - atan(|k|) / pi, which keeps the exact 1/2 at k = 0 and 3/4 at 1.
struct T1Op {
  double mu, sigma;
  template <int W>
  VX_INLINE vmath::D<W> pack(vmath::D<W> x) const {
    using D = vmath::D<W>;
    constexpr double kPi = 3.141592653589793;
    const D k = (x - mu) / sigma;
    const D ak = vx::abs(k);
    const auto far = ak > 1.0;
    const D at = vmath::atan_unit_pack<W>(vx::select(far, 1.0 / ak, ak)) / kPi;
    const D tail = vx::select(far, at, 0.5 - at);
    const D v = vx::select(k < 0.0, tail, 1.0 - tail);
    return vx::select(k == k, v, k);  // NaN stays NaN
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
// Beyond |k| = sqrt(nu) h is formed from r = nu / k^2 (k^2 may overflow), and
// where h has left the normal range its logarithm comes from ln |k|.
struct TOp {
  double nu, mu, sigma;
  ibeta::Params p;  // (nu/2, 1/2)
  double lnnu;      // ln nu

  // where y = k^2 / (nu + k^2) falls in [0, 1] (NaN: 0)
  int group(double x) const {
    const double k = (x - mu) / sigma, k2 = k * k;
    const double y = k2 < nu ? k2 / (nu + k2) : 1.0 / (1.0 + (nu / k2));
    return y < 1.0 ? static_cast<int>(y * 32) : y == 1.0 ? 31 : 0;
  }

  template <int W>
  VX_INLINE vmath::D<W> pack(vmath::D<W> x) const {
    using D = vmath::D<W>;
    const D one = vx::splat<double, W>(1.0);
    const D k = (x - mu) / sigma;
    const D k2 = k * k;
    const auto lower = k2 < nu;
    const D ak = vx::abs(k);
    const D r = (nu / ak) / ak;  // nu / k^2, also where k^2 overflows
    const D h = vx::select(lower, nu / (nu + k2), r / (1.0 + r));
    const D y = vx::select(lower, k2 / (nu + k2), 1.0 / (1.0 + r));
    const auto tiny = vx::both(vx::negate(lower), r < 0x1p-960);
    const ibeta::Side<W> s = ibeta::pair<W>(p, h, y, tiny, [&](D& lx, D&) {
      const D lk = vmath::ln_pack<W, 0>(ak);
      lx = vx::select(tiny, (lnnu - lk) - lk, lx);
    });
    const D lo = vx::select(s.side0, s.i, one - s.i), up = vx::select(s.side0, one - s.i, s.i);
    D v = vx::select(k < 0.0, 0.5 * lo, 0.5 + 0.5 * up);
    v = vx::select(k == 0.0, vx::splat<double, W>(0.5), v);
    return vx::select(k == k, v, k);  // NaN stays NaN
  }
};

// F: I_z(d1/2, d2/2) with z = d1 x / (d1 x + d2) and 1 - z = d2 / (d1 x + d2),
// each formed directly from t, the smaller of d1 x / d2 and its inverse.
// Where t leaves the normal range (d1 x underflows or overflows included)
// the logarithm of the small one of z and 1 - z comes from ln x instead.
struct FOp {
  double d1, d2;
  double lr;  // ln(d1 / d2)
  ibeta::Params p;

  // where z = d1 x / (d1 x + d2) falls in [0, 1] (outside (0, inf) and NaN: 0);
  // with one df far below the other, where x falls around 1, where the
  // incomplete gamma of the limit passes from its series to its fraction
  // (z would put every element in one group)
  int group(double x) const {
    if (!(x > 0 && x < HUGE_VAL)) return 0;
    if (p.lim >= 0) return x < 2 ? static_cast<int>(x * 16) : 31;
    const double r = d1 * x;
    const double z = r < d2 ? r / (r + d2) : 1.0 / (1.0 + d2 / r);
    return z < 1.0 ? static_cast<int>(z * 32) : 31;
  }

  template <int W>
  VX_INLINE vmath::D<W> pack(vmath::D<W> x0) const {
    using D = vmath::D<W>;
    const D one = vx::splat<double, W>(1.0), zero = vx::splat<double, W>(0.0);
    const auto inside = vx::both(x0 > 0.0, x0 < HUGE_VAL);
    const D x = vx::select(inside, x0, zero);  // (0 leaves the slot out of every loop)
    const D r = d1 * x;
    const auto big = r >= d2;
    // (where d1 x overflows, d2 / r would be 0: t from d2 / d1 instead)
    const D t = vx::select(big, vx::select(r < HUGE_VAL, d2 / r, (d2 / d1) / x), r / d2);
    const D z = vx::select(big, 1.0 / (1.0 + t), t / (1.0 + t));
    const D y = vx::select(big, t / (1.0 + t), 1.0 / (1.0 + t));
    const auto tiny = vx::both(inside, t < 0x1p-1000);
    const ibeta::Side<W> s = ibeta::pair<W>(p, z, y, tiny, [&](D& lx, D& ly) {
      const D lt = lr + vmath::ln_pack<W, 0>(x);  // ln(d1 x / d2)
      lx = vx::select(vx::both(tiny, vx::negate(big)), lt, lx);
      ly = vx::select(vx::both(tiny, big), -lt, ly);
    });
    D v = vx::select(s.side0, s.i, one - s.i);
    v = vx::select(inside, v, vx::select(x0 > 0.0, one, zero));
    return vx::select(x0 == x0, v, vx::splat<double, W>(kNaN));
  }
};

}  // namespace

// Each kernel carries its cost: its time an element on one core against a
// light pass's, to a power of two (see BlockKernel).
ArrOk norm_cdf(ArrOk arr, std::optional<double> mean, std::optional<double> std_) {
  const double m = mean.value_or(0.0), s = std_.value_or(1.0);
  if (std::isnan(m)) bad_param("norm_cdf", "the mean must be a number", m);
  if (!(s > 0)) bad_param("norm_cdf", "the standard deviation must be positive", s);
  const NormOp op{m, s * kSqrt2};
  return ArrOk(map_any_f64(std::move(arr), costing(pack_kernel(op), 32)));
}

ArrOk t_cdf(ArrOk arr, double df, std::optional<double> loc, std::optional<double> scale) {
  const double mu = loc.value_or(0.0), sigma = scale.value_or(1.0);
  if (!(df > 0)) bad_param("t_cdf", "the degrees of freedom must be positive", df);
  if (std::isnan(mu)) bad_param("t_cdf", "the location must be a number", mu);
  if (!(sigma > 0)) bad_param("t_cdf", "the scale must be positive", sigma);
  if (std::isinf(df)) {
    const NormOp op{mu, sigma * kSqrt2};
    return ArrOk(map_any_f64(std::move(arr), costing(pack_kernel(op), 32)));
  }
  if (df == 1) {
    const T1Op op{mu, sigma};
    return ArrOk(map_any_f64(std::move(arr), costing(pack_kernel(op), 8)));
  }
  if (df == 2) {
    const T2Op op{mu, sigma};
    return ArrOk(map_any_f64(std::move(arr), costing(pack_kernel(op), 8)));
  }
  const TOp op{df, mu, sigma, ibeta::params(df * 0.5, 0.5), std::log(df)};
  return ArrOk(map_any_f64(std::move(arr), costing(grouped_kernel(op), 128)));
}

ArrOk f_cdf(ArrOk arr, double df1, double df2) {
  if (!(df1 > 0 && df1 < kInf)) bad_param("f_cdf", "df1 must be finite and positive", df1);
  if (!(df2 > 0 && df2 < kInf)) bad_param("f_cdf", "df2 must be finite and positive", df2);
  const double q = df1 / df2;
  const double lr = q > 0x1p-1000 && q < 0x1p1000 ? std::log(q) : std::log(df1) - std::log(df2);
  const FOp op{df1, df2, lr, ibeta::params(df1 * 0.5, df2 * 0.5)};
  // (the closed forms take one path whatever the value)
  const bool closed = op.p.a == 1 || op.p.b == 1 || (op.p.a == 0.5 && op.p.b == 0.5);
  return ArrOk(map_any_f64(std::move(arr), closed ? costing(pack_kernel(op), 16) : costing(grouped_kernel(op), 128)));
}

}  // namespace vornix
