// The regularised incomplete beta function I_x(a, b) and its complement, to
// double precision, for the distribution functions, over packs.
//
//   I_x(a, b) = x^a (1-x)^b / (a B(a, b)) * CF(x)
//
// with CF the continued fraction of the incomplete beta.  It converges
// quickly for x < (a+1)/(a+b+2); above that the symmetry I_x(a, b) =
// 1 - I_{1-x}(b, a) is used, so the side that is computed directly is the
// small one and keeps its relative precision, and the other is its
// complement.  Callers pass x and y = 1 - x, each computed without
// cancellation (1 - x would lose the digits of a small y), and their
// logarithms (`logs`, or their own where an argument has underflowed).
//
// The prefactor x^a y^b / B(a, b) is formed in log space; for a and b both
// large (>= 8), or one from 1 to 8 and the other above 8, the logarithms are
// taken relative to the centre a/(a+b) of the density (x^a y^b is
// exp(-(a u + b v)) times terms of the centre, u and v small), which keeps the
// precision that adding large logarithms would lose; the centre's constant
// comes from Stirling's series, or in long double below 8.
//
// Near the fraction's mean its value moves some hundred times faster with x
// than I does (the prefactor moves the other way), so a rounding inside it
// is a rounding of x that the prefactor does not see.  Its even part is
// therefore summed with lambda = a - (a + b) x, which the prefactor takes
// with the same rounding, and whose terms are all positive while the step is
// below b (summing forwards loses nothing to cancellation).  Those
// convergents are summed forwards where the terms stay below 2^200; beyond, the
// fraction itself by Lentz's ratios.
//
// With a and b both from 1e5 up the fraction would need about sqrt(a + b)
// steps near the centre (Lentz's ratios stop before they settle); there
// I_x(a, b) is Temme's uniform expansion, erfc of the root of the
// prefactor's exponent and a correction of order 1/sqrt(min(a, b)), a
// polynomial in that root whose coefficients depend on (a, b) alone
// (`asym_params`).
//
// With one parameter s from 8 up and the other l so much larger that terms
// of order (s v^2 / nu^2)^2 are below 2^-60 (`gamma_limit`), I_x(s, l) is
// the incomplete gamma function P(s, w), w = -nu ln(1 - x),
// nu = l + (s - 1) / 2, plus its term in 1 / nu^2: the fraction's terms
// overflow there once l passes about 1e60, and the expansion below loses the
// units of its recurrence.
//
// The fraction loses digits when its x is close to 1, a is large and b small
// (about eps / (1 - x): the t distribution with many degrees of freedom, F with
// one large df).  There, with a >= 15 and b <= 4 (40 where the fraction's
// terms pass 2^40), I_x(a, b) is taken from
// the incomplete gamma function instead: b is brought into (0, 1] by the
// recurrence I_x(a, b + 1) = I_x(a, b) + x^a y^b / (b B(a, b)) (a sum of
// positive terms, in log space: with a larger b its logarithms cancel by
// about b + 1, and the fraction serves better), and I_x(a, b) for b <= 1 is
// the asymptotic expansion in powers of 1/a around Q(b, -(a + (b-1)/2) ln x)
// of Didonato and Morris (Algorithm 708, "bgrat").  With b below 1/4 that
// expansion also takes I_x(a, b) above the fraction's mean, where it is
// still the small side (about b) and its complement would lose the digits b
// lacks; an a from b to 15 is first raised to 15 by I_x(a, b) = I_x(a + n, b)
// + the terms x^(a+k) y^b / ((a+k) B(a+k, b)), k < n.  a or b one, and
// a = b = 1/2, have closed forms.
//
// Every element takes the same choices as it would alone; the loops of the
// continued fraction and of the expansion run until their last slot has
// converged, and a slot that has stops changing, so each slot's value is its
// element's alone, at every width.
#pragma once

#include <math.h>

#include <cmath>
#include <limits>

#include "vec_math.hpp"

namespace vornix::ibeta {

template <int W>
using D = vmath::D<W>;
template <int W>
using M = decltype(D<W>{} < D<W>{});

// ln Gamma(x), x > 0, without touching the global sign that lgamma sets
// (several evaluations may run at once).
inline double lgamma_pos(double x) {
  int sign = 0;
  return ::lgamma_r(x, &sign);
}

// ln Gamma(1 + b), 0 < b <= 1, to its last place also for a tiny b (where
// 1 + b rounds): the C library's near 1, plus the rounding times the slope.
inline double lgamma_1p(double b) {
  const double s = 1 + b, lost = b - (s - 1);
  return lgamma_pos(s) + lost * (-0.5772156649015329 + 1.6449340668482264 * b);
}

// ln Gamma(x) - ((x - 1/2) ln x - x + ln(2 pi)/2), x >= 8: the Stirling series.
inline double stirling_rest(double x) {
  const double r = 1.0 / x, r2 = r * r;
  return r * (1.0 / 12 - r2 * (1.0 / 360 - r2 * (1.0 / 1260 - r2 * (1.0 / 1680 - r2 * (1.0 / 1188 -
                 r2 * (691.0 / 360360 - r2 * (1.0 / 156)))))));
}

// ln Gamma(l + s) - ln Gamma(l), l >= 8, without the cancellation of the
// difference; in long double where its caller's terms cancel further.
template <class F>
inline F lgamma_step(F l, F s) {
  return (l - F(0.5)) * std::log1p(s / l) + s * std::log(l + s) - s - stirling_rest(l) + stirling_rest(l + s);
}

// ln Gamma(x + s) - ln Gamma(x), x >= 1, 0 < s < 1/4, within a few units of
// s (not of the difference, which changes sign near x = 1.46): for a small
// s its Taylor series s psi(x) + s^2 psi'(x) / 2 + s^3 psi''(x) / 6, the
// polygammas from x moved past 16 and their asymptotic series; else the
// difference in long double (Stirling's from 8 up).
inline double lgamma_rise(double x, double s) {
  if (s <= 0x1p-20) {
    double p0 = 0, p1 = 0, p2 = 0, y = x;
    for (; y < 16; y += 1) {
      const double r = 1 / y;
      p0 -= r;
      p1 += r * r;
      p2 -= 2 * r * r * r;
    }
    const double r = 1 / y, r2 = r * r;
    p0 += std::log(y) - 0.5 * r -
          r2 * (1.0 / 12 - r2 * (1.0 / 120 - r2 * (1.0 / 252 - r2 * (1.0 / 240 - r2 * (1.0 / 132 - r2 * (691.0 / 32760))))));
    p1 += r + 0.5 * r2 + r * r2 * (1.0 / 6 - r2 * (1.0 / 30 - r2 * (1.0 / 42)));
    p2 -= r2 + r * r2 + 0.5 * r2 * r2;
    return s * (p0 + s * (0.5 * p1 + s * (p2 / 6)));
  }
  if (x >= 8) return static_cast<double>(lgamma_step<long double>(x, s));
  int sign = 0;
  const long double X = x;
  return static_cast<double>(::lgammal_r(X + s, &sign) - ::lgammal_r(X, &sign));
}

// ln(B B(A, B)) = ln Gamma(1 + B) + ln Gamma(A) - ln Gamma(A + B), B < 1/4,
// within a few units of B (plus a few of its own for a tiny A, where
// ln(1 + B / A) leads).
inline double thin_log(double A, double B) {
  if (A >= 1) return lgamma_1p(B) - lgamma_rise(A, B);
  return lgamma_1p(B) + std::log1p(B / A) - lgamma_rise(1 + A, B);
}

// ln(x0^a y0^b / B(a, b)), x0 = a / (a + b) and y0 = 1 - x0, for s = min(a, b)
// below 8 and l = max(a, b) >= 8, in long double: the large terms of
// ln Gamma(l + s) - ln Gamma(l) (Stirling) and of l ln y0 cancel in closed form,
// s ln s - s - ln Gamma(s) - ln(1 + s/l) / 2 - rest(l) + rest(l + s), and what
// is left, up to about 20, keeps its last place.
inline long double centre_log(long double s, long double l) {
  int sign = 0;
  const long double rest = static_cast<long double>(stirling_rest(l + s)) - stirling_rest(l);
  return s * std::log(s) - s - ::lgammal_r(s, &sign) - 0.5L * std::log1p(s / l) + rest;
}

// The expansion for large A and B <= 40, in one orientation (A, B).
struct Grat {
  bool ok = false;
  double A = 0;
  double b0 = 0;       // B less n, in (0, 1]
  int n = 0;           // terms of the recurrence
  double lnb0 = 0;     // ln b0
  double lgb0 = 0;     // ln Gamma(b0)
  double lg1p0 = 0;    // ln Gamma(1 + b0)
  double nu = 0, lnnu = 0;
  // ln Gamma(A + b0) - ln Gamma(A) - b0 ln nu, small where both terms are of
  // order b0 ln A: summed in long double, so a vast A leaves no rounding of
  // them in the result
  double rest = 0;
  // the coefficients of the expansion's terms, which depend on b0 alone
  static constexpr int kTerms = 30;
  double d[kTerms] = {};
  // the ratios of the recurrence's terms over y: (A + b0 + k) / (b0 + k + 1)
  double q[40] = {};
};

// What depends on (a, b) alone, computed once for many elements.
struct Params {
  double a = 0, b = 0;
  bool large = false;  // both >= 8, or >= 1 and one >= 8: the prefactor relative to the centre
  double lnbeta = 0;   // ln B(a, b) (not large); with a + b <= 1, ln(B(a, b) ab / (a + b))
  double fscale = 1;   // 1, or with a + b <= 1 ab / (a + b), taken out of B(a, b) exactly
  // With s = min(a, b) below 1 beside l = max(a, b) from 8 up, s ln Y_s
  // (Y_s the argument of s: y for b, x for a) and ln B(a, b), both about
  // -s ln l, cancel: the prefactor takes s ln(l Y_s) and ln B + s ln l
  // (`lnbeta_l`, in long double) instead.  `thin`: 1 for b = s, 0 for a = s,
  // -1 elsewhere (and for l below 2^20).
  int thin = -1;
  double thin_l = 0, thin_lnl = 0, lnbeta_l = 0;
  double corr = 0;     // (a, b >= 8) stirling_rest(a) + stirling_rest(b) - stirling_rest(a + b)
  double lnx0 = 0, lny0 = 0, scale = 0;  // (large) ln of the centre a/(a+b), of 1 minus it; the density's factor
  // The expansion, in the orientation that can take it: (a, b) for 0, (b, a)
  // for 1, none for -1.  It needs its x above 0.7 and below (A+1)/(a+b+2),
  // which at most one orientation allows.
  int gs = -1;
  Grat grat;
  // With B below 1/4 and B <= A < 15, the expansion is of I_X(A + up, B),
  // and I_X(A, B) adds the terms X^(A+k) Y^B / ((A+k) B(A+k, B)), k < up,
  // each the one before times X rq[k] (a sum of positive terms).
  int up = 0;
  double up_a = 0;
  double rq[15] = {};
  // The continued fraction's factors of x for the first kCf steps, in either
  // orientation ([0]: (a, b), [1]: (b, a)), as `cf_lentz` would form them.
  static constexpr int kCf = 128;
  double cfa[2][kCf][2];
  // The even part of the fraction as `cf_forward` sums it, step n's terms
  // alpha = k X^2 and beta = n + w X + e (1 + lambda + n (1 + Y)), in either
  // orientation: {k, w, e} for the first kCf steps, and 1 + 1/A.
  double evn[2][kCf][3];
  double c1[2];
  // whether the terms stay below 2^200, where the fraction's convergents
  // are summed forwards (no division on the dependent chain) instead of by
  // Lentz's ratios
  bool forward = false;
  // Both parameters from kAsymMin up: the uniform expansion around the
  // density's centre (`asym`), its polynomial in tau with the normalisation
  // folded in, and 2 / min(a, b).
  static constexpr double kAsymMin = 1e5;
  static constexpr int kAsym = 23;
  bool asym = false;
  double asym_c[kAsym] = {};
  double asym_r2 = 0;
  // One parameter s from 8 up beside a far larger one l (`gamma_limit`): the
  // incomplete gamma P(s, w) of w = -nu ln(1 - X), X of the orientation (s, l)
  // ((a, b) for 0, (b, a) for 1, none for -1), nu = l + (s - 1) / 2; ln s,
  // ln nu, stirling_rest(s), 1 / sqrt(2 pi s) and the correction's factor
  // s (s - 1) / (24 nu^2).
  // With `lim_all` every argument takes the limit; else those whose w^2 is
  // at most lim_w2 (nearer the centre than where the limit stops holding),
  // the others the fraction and the expansion.
  int lim = -1;
  bool lim_all = false;
  double lim_s = 0, lim_nu = 0, lim_lns = 0, lim_lnnu = 0, lim_rest = 0, lim_c = 0, lim_k = 0, lim_w2 = 0;
  // With B below 1/4 in an orientation (A, B) ((a, b) for 0, (b, a) for 1)
  // and its Y below 2^-1000 (Y^B has left the normal range: the fraction
  // takes the large side, whose complement would lose the digits a small B
  // leaves, and Y itself may have underflowed), with A Y below 2^-30:
  // I_Y(B, A) = Y^B / (B B(A, B)) 2F1(1 - A, B; B + 1; Y) (Euler's
  // transformation takes X^A out) = e^E (1 + q Y) to the last place,
  // E = B ln Y - ln(B B(A, B)), q = B (1 - A) / (B + 1) (the next term is
  // below B (A Y)^2): `edge`, ln(B B(A, B)), q and ln max(A, 1) for either
  // orientation.
  bool edge[2] = {false, false};
  double edge_l[2] = {}, edge_q[2] = {}, edge_lna[2] = {};
};

// The factors of x of step m of the continued fraction of I_x(A, B); the
// operands paired so that none overflows for huge A or B.
template <class P>
VX_INLINE void cf_factors(P A, P B, double md, P& odd, P& even) {
  const double m2 = 2.0 * md;
  const P qab = A + B, qap = A + 1.0, qam = A - 1.0;
  odd = (md / (qam + m2)) * ((B - md) / (A + m2));
  even = -((A + md) / (A + m2)) * ((qab + md) / (qap + m2));
}

// Step n's terms of the even part of the fraction of I_x(A, B): alpha =
// k X^2, beta = n + w X + e (1 + lambda + n (1 + Y)), lambda = A - (A + B) X.
// For n below B every term is positive, so summing the convergents forwards
// loses nothing to cancellation; and lambda, of order 1 near the fraction's
// mean where 1 - (A + B) X / (A + 1) would cancel, enters with the rounding
// the prefactor takes (the fraction's value there moves a hundred times faster
// with X than the result does).
template <class P>
VX_INLINE void even_terms(P A, P B, double n, P& k, P& w, P& e) {
  const P t = n / A, p = 1.0 + (n - 1.0) / A, s = A + (2.0 * n - 1.0), q = A / s;
  const P nb = n * (B - n);
  k = ((p * (p + B / A) * q) * q) * nb;
  w = nb / s;
  e = (1.0 + t) / ((1.0 + 1.0 / A) + (t + t));
}

inline Grat grat_params(double A, double B, double most_b) {
  Grat g;
  if (!(A >= 15 && B <= most_b)) return g;
  g.ok = true;
  g.A = A;
  g.n = B > 1 ? static_cast<int>(std::ceil(B)) - 1 : 0;
  g.b0 = B - g.n;
  g.lnb0 = std::log(g.b0);
  g.lgb0 = lgamma_pos(g.b0);
  g.lg1p0 = lgamma_1p(g.b0);
  g.nu = A + (g.b0 - 1) * 0.5;
  g.lnnu = std::log(g.nu);
  g.rest = static_cast<double>(lgamma_step<long double>(A, g.b0) -
                               static_cast<long double>(g.b0) * std::log(static_cast<long double>(g.nu)));
  for (int k = 0; k < g.n; ++k) g.q[k] = (A + g.b0 + k) / (g.b0 + k + 1);
  const double b = g.b0, bm1 = b - 1;
  double c[Grat::kTerms], cn = 1, n2 = 0;
  for (int n = 1; n <= Grat::kTerms; ++n) {
    n2 += 2;
    cn /= n2 * (n2 + 1);
    const int nm1 = n - 1;
    c[nm1] = cn;
    double s = 0;
    if (n > 1) {
      double coef = b - n;
      for (int i = 1; i <= nm1; ++i) {
        s += coef * c[i - 1] * g.d[nm1 - i];
        coef += b;
      }
    }
    g.d[nm1] = bm1 * cn + s / n;
  }
  return g;
}

// The uniform expansion for a and b both large (Temme's).  With x0 = a/r,
// y0 = b/r, r = a + b and m = min(x0, y0), the substitution
//   -m tau^2 / 2 = x0 ln(t / x0) + y0 ln((1 - t) / y0),  tau of the sign of t - x0,
// turns the density into e^(-R tau^2 / 2) phi(tau), R = r m = min(a, b), and
// (phi(0) = 1 after the normalisation)
//   I_x(a, b) = erfc(-tau sqrt(R/2)) / 2 - e^(-R tau^2 / 2) / sqrt(2 pi R)
//               * sum G_k(tau) R^-k / sum Phi_k R^-k,
// phi_0 = phi, G_k = (phi_k(tau) - Phi_k) / tau, Phi_k = phi_k(0),
// phi_(k+1) = G_k' (integration by parts).  Here R tau^2 / 2 is the exponent
// a u + b v of the prefactor.  phi is a power series in tau with coefficients
// of order one: in s = (t - x0) / sqrt(x0 y0 m), tau^2 = s^2 (1 + sum e_j s^j),
// reverted.  With R >= 1e5 and e^(-R tau^2 / 2) above the doubles' least,
// |tau| < 0.18: the series to tau^22 and three terms in 1/R leave less than a
// unit.
inline void asym_params(Params& p, double R) {
  constexpr int N = Params::kAsym + 1;  // coefficients of phi
  const double x0 = std::exp(p.lnx0), y0 = std::exp(p.lny0), m = std::fmin(x0, y0);
  const double sx = std::sqrt(x0), sy = std::sqrt(y0), rx = std::sqrt(m / x0), ry = std::sqrt(m / y0);
  // tau / s = q(s) = sqrt(1 + E(s)), E's coefficients e_j from the
  // logarithms' series: (2/k) (x0^(k/2) (m/y0)^(k/2-1) + (-1)^k y0^(k/2) (m/x0)^(k/2-1)), k = j + 2
  double e[N] = {}, q[N] = {};
  for (int j = 1; j < N; ++j) {
    const int k = j + 2;
    const double t1 = std::pow(sy, k) * std::pow(rx, k - 2), t2 = std::pow(sx, k) * std::pow(ry, k - 2);
    e[j] = 2.0 / k * (t2 + ((k & 1) ? -t1 : t1));
  }
  // q = sqrt(1 + E): q^2 = 1 + E term by term
  q[0] = 1;
  for (int j = 1; j < N; ++j) {
    double c = e[j];
    for (int i = 1; i < j; ++i) c -= q[i] * q[j - i];
    q[j] = c / 2;
  }
  // s(tau) = tau w(tau): w = 1 / q(s), s = tau w, solved a power at a time
  double w[N] = {1}, pw[N], tmp[N];
  for (int it = 1; it < N; ++it) {
    // q evaluated at s = tau w, as a series in tau, by Horner
    double h[N] = {};
    h[0] = q[N - 1];
    for (int j = N - 2; j >= 0; --j) {
      // h = h * (tau w) + q[j]
      for (int i = 0; i < N; ++i) tmp[i] = 0;
      for (int i = 0; i + 1 < N; ++i)
        for (int l = 0; i + 1 + l < N; ++l) tmp[i + 1 + l] += h[i] * w[l];
      for (int i = 0; i < N; ++i) h[i] = tmp[i];
      h[0] += q[j];
    }
    // w = 1 / h
    pw[0] = 1 / h[0];
    for (int i = 1; i < N; ++i) {
      double c = 0;
      for (int l = 1; l <= i; ++l) c += h[l] * pw[i - l];
      pw[i] = -c / h[0];
    }
    for (int i = 0; i < N; ++i) w[i] = pw[i];
  }
  // phi = tau / s = 1 / w
  double phi[N];
  phi[0] = 1 / w[0];
  for (int i = 1; i < N; ++i) {
    double c = 0;
    for (int l = 1; l <= i; ++l) c += w[l] * phi[i - l];
    phi[i] = -c / w[0];
  }
  // G_0, G_1, G_2 and Phi_0..2, summed with their powers of 1/R
  double f[N], H[N] = {}, F = 0, rk = 1;
  for (int i = 0; i < N; ++i) f[i] = phi[i];
  for (int k = 0; k < 3; ++k) {
    F += f[0] * rk;
    for (int i = 0; i + 1 < N; ++i) H[i] += f[i + 1] * rk;
    // f = G' = d/dtau sum f[i + 1] tau^i
    for (int i = 0; i + 2 < N; ++i) f[i] = (i + 1) * f[i + 2];
    f[N - 2] = f[N - 1] = 0;
    rk /= R;
  }
  constexpr double kInvSqrt2Pi = 0.3989422804014327;
  const double scale = kInvSqrt2Pi / std::sqrt(R) / F;
  for (int i = 0; i < Params::kAsym; ++i) p.asym_c[i] = H[i] * scale;
  p.asym = true;
  p.asym_r2 = 2 / R;
}

inline Params params(double a, double b) {
  Params p;
  p.a = a;
  p.b = b;
  const double s = std::fmin(a, b), l = std::fmax(a, b);
  if (s >= 8 || (s >= 1 && l >= 8)) {
    p.large = true;
    double x0, y0;
    if (a > b) {
      const double h = b / a;
      x0 = 1 / (1 + h);
      y0 = h / (1 + h);
    } else {
      const double h = a / b;
      x0 = h / (1 + h);
      y0 = 1 / (1 + h);
    }
    p.lnx0 = std::log(x0);
    p.lny0 = std::log(y0);
    if (s >= 8) {
      constexpr double kInvSqrt2Pi = 0.3989422804014327;
      p.corr = stirling_rest(a) + stirling_rest(b) - stirling_rest(a + b);
      p.scale = kInvSqrt2Pi * std::sqrt(b * x0);
    } else {
      p.scale = static_cast<double>(std::exp(centre_log(s, l)));
    }
  } else if (a + b <= 1) {
    // B(a, b) = (a + b) / (ab) Gamma(1 + a) Gamma(1 + b) / Gamma(1 + a + b):
    // the large first factor apart (its logarithm would carry its rounding
    // into every result), the rest a small logarithm
    p.fscale = a / (a + b) * b;
    p.lnbeta = lgamma_1p(a) + lgamma_1p(b) - lgamma_1p(a + b);
  } else {
    // (in long double: the terms, up to about 10, cancel, and a double would
    // carry their roundings into every result)
    int sign = 0;
    const long double A = a, B = b;
    if (l < 8) {
      p.lnbeta = static_cast<double>(::lgammal_r(A, &sign) + ::lgammal_r(B, &sign) - ::lgammal_r(A + B, &sign));
    } else {
      // ln Gamma(l) - ln Gamma(l + s) by Stirling, the large terms combined first
      const long double lgamma_s = ::lgammal_r(s, &sign), step = lgamma_step<long double>(l, s);
      p.lnbeta = static_cast<double>(lgamma_s - step);
      // (below 2^20 the cancellation costs a few units at most, less than
      // the logarithm it would take)
      if (l >= 0x1p20) {
        p.thin = b <= a ? 1 : 0;
        p.thin_l = l;
        p.thin_lnl = std::log(l);
        p.lnbeta_l = static_cast<double>(lgamma_s - (step - static_cast<long double>(s) * std::log(static_cast<long double>(l))));
      }
    }
  }
  for (int o = 0; o < 2; ++o) {
    const double A = o == 0 ? a : b, B = o == 0 ? b : a;
    if (!(B < 0.25)) continue;
    p.edge[o] = true;
    p.edge_l[o] = thin_log(A, B);
    p.edge_q[o] = B * (1 - A) / (B + 1);
    p.edge_lna[o] = A > 1 ? std::log(A) : 0.0;
  }
  p.c1[0] = 1.0 + 1.0 / a;
  p.c1[1] = 1.0 + 1.0 / b;
  // (beta's e (1 + lambda) is at most e (1 + a + b))
  double most = std::fmax(p.c1[0], p.c1[1]) * (2 + a + b);
  // The terms as the forward sum meets them: X is at most the fraction's mean
  // xm = (A + 1) / (A + B + 2) in the orientation taken, so alpha = k X^2 and
  // w X stay moderate where k and w are huge (a small A beside a huge B), and
  // lambda is at most A, and below 2^100 where the prefactor is not 0 (the
  // sum takes no other slot): below 1e5 (the expansion takes both above) the
  // smaller parameter leaves lambda a deviation of some hundreds at most.
  double xm[2], met = 0;
  for (int o = 0; o < 2; ++o) {
    const double A = o == 0 ? a : b, B = o == 0 ? b : a;
    xm[o] = std::fmin(1.0, (A + 1) / (A + B + 2));
    met = std::fmax(met, p.c1[o] * (2 + std::fmin(A, 0x1p100)));
  }
  for (int m = 1; m <= Params::kCf; ++m) {
    cf_factors<double>(a, b, m, p.cfa[0][m - 1][0], p.cfa[0][m - 1][1]);
    cf_factors<double>(b, a, m, p.cfa[1][m - 1][0], p.cfa[1][m - 1][1]);
    even_terms<double>(a, b, m, p.evn[0][m - 1][0], p.evn[0][m - 1][1], p.evn[0][m - 1][2]);
    even_terms<double>(b, a, m, p.evn[1][m - 1][0], p.evn[1][m - 1][1], p.evn[1][m - 1][2]);
    for (int o = 0; o < 2; ++o) {
      const double(&t)[3] = p.evn[o][m - 1];
      most = std::fmax(most, std::fmax(std::fabs(t[0]), std::fabs(t[1])));
      most = std::fmax(most, t[2] * (2 + a + b + 2 * m));
      const double A = o == 0 ? a : b;
      met = std::fmax(met, std::fmax(std::fabs(t[0]) * xm[o] * xm[o], std::fabs(t[1]) * xm[o]));
      met = std::fmax(met, t[2] * (2 + std::fmin(A, 0x1p100) + 2 * m));
      if (!(std::isfinite(t[0]) && std::isfinite(t[1]))) met = HUGE_VAL;  // (A tiny beside a huge B)
    }
  }
  // (the scale is looked at every second step, and 2^500 times two steps'
  // growth stays below the doubles)
  p.forward = met < 0x1p200;
  if (s >= Params::kAsymMin) asym_params(p, s);
  // The limit with its term in 1 / nu^2 leaves terms of relative order Z^2,
  // Z = s (v^2 + s (s + 1)) / (24 nu^2) (the expansion of the integrand in
  // 1 / nu has only even powers), v the incomplete gamma's argument, which
  // stays below 2s + 1500 where the result is not 0: the limit is taken where
  // Z is below 2^-30 there (what it leaves is then below 2^-60, and a
  // hundred times below that where measured against the true value).  Where
  // Z passes 2^-30 only far from the centre, the arguments nearer it take
  // the limit all the same (Z below 2^-30 at their own v): the fraction and
  // the expansion lose more there than the limit leaves.
  const double nu = l + (s - 1) / 2, vmax = 2 * s + 1500;
  const double z = s * (vmax * vmax + s * (s + 1)) / 24 / nu / nu;
  const double w2 = 0x1p-30 * 24 * (nu / s) * nu - s * (s + 1);
  if (!p.asym && s >= 8 && (z <= 0x1p-30 || w2 > (s + 1) * (s + 1))) {
    p.lim = a <= b ? 0 : 1;
    p.lim_all = z <= 0x1p-30;
    p.lim_w2 = w2;
    p.lim_s = s;
    p.lim_nu = nu;
    p.lim_lns = std::log(s);
    p.lim_lnnu = std::log(nu);
    p.lim_rest = stirling_rest(s);
    p.lim_c = 0.3989422804014327 / std::sqrt(s);
    p.lim_k = s * (s - 1) / 24 / nu / nu;
  }
  const double top = a + b + 2;
  // (the expansion's recurrence loses about b + 1 units, so the fraction
  // takes a b above 4 where its terms stay moderate; beyond, it would not
  // converge so close to 1)
  const double most_b = most < 0x1p40 ? 4 : 40;
  if (Grat g = grat_params(a, b, most_b); g.ok && (a + 1) / top > 0.7) {
    p.gs = 0;
    p.grat = g;
  } else if (Grat g1 = grat_params(b, a, most_b); g1.ok && (b + 1) / top > 0.7) {
    p.gs = 1;
    p.grat = g1;
  } else if (b < 0.25 || a < 0.25) {
    const int o = b <= a ? 0 : 1;
    const double A = o == 0 ? a : b, B = o == 0 ? b : a;
    if (A < 15) {
      p.gs = o;
      p.up = static_cast<int>(std::ceil(15 - A));
      p.up_a = A;
      for (int k = 0; k < p.up; ++k) p.rq[k] = (A + B + k) / (A + k + 1);
      p.grat = grat_params(A + p.up, B, most_b);
    }
  }
  return p;
}

// Q(b, z) / (z^b e^-z / Gamma(b)), 0 < b <= 1, z > 0; lgb = ln Gamma(b),
// lg1p = ln Gamma(1 + b).  Below b + 1, Q = 1 - u (1 - b J) with
// u = z^b / Gamma(1 + b) and J = -sum (-z)^n / ((b + n) n!), n >= 1, so that
// 1 - u comes from exp_m1 (1 - P would lose the digits of a small Q, which
// a small b gives); above, the continued fraction of Q (modified Lentz).
inline double gamma_q_ratio(double b, double z, double lgb, double lg1p) {
  if (z < b + 1) {
    double t = 1, j = 0;
    for (int n = 1; n < 200; ++n) {
      t *= -z / n;
      const double d = t / (b + n);
      j -= d;
      if (std::fabs(d) <= 1e-17 * std::fabs(j)) break;
    }
    const double e = b * std::log(z) - lg1p;
    const double q = -std::expm1(e) + std::exp(e) * b * j;
    return q / std::exp(b * std::log(z) - z - lgb);
  }
  constexpr double kTiny = 1e-300;
  double bb = z + 1 - b, c = 1 / kTiny, d = 1 / bb, h = d;
  for (int i = 1; i < 1000; ++i) {
    const double an = -i * (i - b);
    bb += 2;
    d = an * d + bb;
    if (std::fabs(d) < kTiny) d = kTiny;
    c = bb + an / c;
    if (std::fabs(c) < kTiny) c = kTiny;
    d = 1 / d;
    const double del = d * c;
    h *= del;
    if (std::fabs(del - 1) <= 2.220446049250313e-16) break;
  }
  return h;
}

// ln x and ln y (x + y = 1), each from the argument that is not close to 1:
// the logarithm of the smaller and ln(1 - the smaller).
template <int W>
VX_INLINE void logs(D<W> x, D<W> y, D<W>& lx, D<W>& ly) {
  const auto xs = x < 0.5;
  const D<W> s = vx::select(xs, x, y);
  const D<W> ls = vmath::ln_pack<W, 0>(s), l1 = vmath::ln_1p_pack<W>(-s);
  lx = vx::select(xs, ls, l1);
  ly = vx::select(xs, l1, ls);
}

// x - ln(1 + x) for |x| <= 0.6, without the cancellation of the difference
// near 0 (other slots are left to the caller).
template <int W>
VX_INLINE D<W> rlog1(D<W> x) {
  // x^2 (1/2 - x (1/3 - x (1/4 - ...))), to x^9
  D<W> s = vx::splat<double, W>(1.0 / 9);
#pragma GCC unroll 8
  for (int k = 8; k >= 2; --k) s = 1.0 / k - x * s;
  s = (x * x) * s;
  const auto far = vx::abs(x) > 0.01;
  if (!vx::any(vx::both(far, vx::abs(x) <= 0.6))) return s;
  const D<W> v = x - vmath::ln_1p_pack<W>(vx::select(x < -0.99, vx::splat<double, W>(0.0), x));
  return vx::select(far, v, s);
}

// a - (a + b) x, from the smaller product (the fraction and the prefactor
// take the same rounding of it).
template <int W>
VX_INLINE D<W> lambda(const Params& p, D<W> x, D<W> y) {
  const double a = p.a, b = p.b;
  return a > b ? (a + b) * y - b : a - (a + b) * x;
}

// a u + b v, u = x/x0 - 1 - ln(x/x0) and v = y/y0 - 1 - ln(y/y0) (x0 the
// centre a/(a+b), y0 = 1 - x0), where the parameters are large: the exponent
// of x^a y^b relative to the centre.
template <int W>
VX_INLINE D<W> centre_exponent(const Params& p, D<W> lx, D<W> ly, D<W> lam) {
  const double a = p.a, b = p.b;
  // u = x/x0 - 1 - ln(x/x0), v = y/y0 - 1 - ln(y/y0), far from the centre
  // from the logarithms (x/x0 - 1 then loses digits), near it from the series
  const D<W> e = -lam / a, f = lam / b;
  const D<W> u = vx::select(vx::abs(e) > 0.6, e - (lx - p.lnx0), rlog1<W>(e));
  const D<W> v = vx::select(vx::abs(f) > 0.6, f - (ly - p.lny0), rlog1<W>(f));
  return a * u + b * v;
}

// x^a y^b / B(a, b), from lx = ln x, ly = ln y and lambda = a - (a + b) x.
template <int W>
VX_INLINE D<W> front(const Params& p, D<W> x, D<W> y, D<W> lx, D<W> ly, D<W> lam) {
  const double a = p.a, b = p.b;
  if (p.thin >= 0) {
    const D<W> Ys = p.thin == 1 ? y : x, lYs = p.thin == 1 ? ly : lx;
    const D<W> lly = vx::select(Ys < 0x1p-1022, p.thin_lnl + lYs, vmath::ln_pack<W, 0>(p.thin_l * Ys));
    const D<W> ll = p.thin == 1 ? a * lx : b * ly;
    return vmath::exp_pack<W>(ll + (p.thin == 1 ? b : a) * lly - p.lnbeta_l);
  }
  if (!p.large) {
    const D<W> e = vmath::exp_pack<W>(a * lx + b * ly - p.lnbeta);
    return p.fscale == 1 ? e : p.fscale * e;
  }
  return p.scale * vmath::exp_pack<W>(-centre_exponent<W>(p, lx, ly, lam) - p.corr);
}

// I_x(a, b) where `side0`, else its complement I_y(b, a): the side computed
// directly.
template <int W>
struct Side {
  D<W> i;
  M<W> side0;
};

// The uniform expansion (`asym_params`): the side below 1/2, I_x(a, b) where
// x is at most the centre (lambda >= 0), else its complement, as
// e^-S (erfcx(sqrt S) / 2 -+ the polynomial at tau), S = R tau^2 / 2 the
// prefactor's exponent; nothing cancels.
template <int W>
VX_INLINE Side<W> asym(const Params& p, D<W> lx, D<W> ly, D<W> lam, M<W> active) {
  const D<W> zero = vx::splat<double, W>(0.0);
  const D<W> S = vx::select(active, centre_exponent<W>(p, lx, ly, lam), zero);
  const auto below = lam >= 0.0;
  // (past S = 800 the result is 0: tau is held where the series holds)
  const D<W> Sc = vx::select(S < 800.0, S, vx::splat<double, W>(800.0));
  const D<W> t2 = Sc * p.asym_r2;
  D<W> rs, tau;
#pragma GCC unroll 8
  for (int k = 0; k < W; ++k) {
    vx::set(rs, k, __builtin_sqrt(vx::get(Sc, k)));
    vx::set(tau, k, __builtin_sqrt(vx::get(t2, k)));
  }
  tau = vx::select(below, -tau, tau);
  D<W> h = vx::splat<double, W>(p.asym_c[Params::kAsym - 1]);
#pragma GCC unroll 4
  for (int i = Params::kAsym - 2; i >= 0; --i) h = h * tau + p.asym_c[i];
  // erfcx beyond 26 by its asymptotic series
  const auto far = rs >= 26.0;
  D<W> ex = vmath::erfcx_pack<W>(vx::select(far, vx::splat<double, W>(25.0), rs));
  if (vx::any(far)) [[unlikely]] {
    constexpr double kInvSqrtPi = 0.5641895835477563;
    const D<W> r2 = 1.0 / (2.0 * Sc);
    D<W> sr = vx::splat<double, W>(1.0), t = sr;
    for (int k = 1; k <= 8; ++k) {
      t = t * (-(2.0 * k - 1)) * r2;
      sr = sr + t;
    }
    ex = vx::select(far, kInvSqrtPi / rs * sr, ex);
  }
  const D<W> core = 0.5 * ex + vx::select(below, -h, h);
  const D<W> v = vmath::exp_pack<W>(-S) * core;
  return {vx::select(active, v, zero), below};
}

// Step m's factors for each slot: from the call's table while it lasts (the
// side picks the row), worked out afresh beyond it.
template <int W>
VX_INLINE void step_factors(const Params& p, M<W> side0, D<W> A, D<W> B, int m, D<W>& odd, D<W>& even) {
  if (m <= Params::kCf) [[likely]] {
    const double(&f0)[2] = p.cfa[0][m - 1];
    const double(&f1)[2] = p.cfa[1][m - 1];
    odd = vx::select(side0, vx::splat<double, W>(f0[0]), vx::splat<double, W>(f1[0]));
    even = vx::select(side0, vx::splat<double, W>(f0[1]), vx::splat<double, W>(f1[1]));
  } else {
    cf_factors<D<W>>(A, B, m, odd, even);
  }
}

// The continued fraction of I_X(A, B) (modified Lentz), for the slots of
// `live`; (A, B) is (a, b) where side0, else (b, a).
template <int W>
VX_INLINE D<W> cf_lentz(const Params& p, M<W> side0, D<W> A, D<W> B, D<W> X, M<W> live) {
  constexpr double kTiny = 1e-300, kEps = 2.220446049250313e-16;
  const D<W> tiny = vx::splat<double, W>(kTiny);
  D<W> c = vx::splat<double, W>(1.0), d = 1.0 - (A + B) * X / (A + 1.0);
  d = vx::select(vx::abs(d) < kTiny, tiny, d);
  d = 1.0 / d;
  D<W> h = d;
  for (int m = 1; m <= 100000 && vx::any(live); ++m) {
    D<W> odd, even;
    step_factors<W>(p, side0, A, B, m, odd, even);
    D<W> aa = odd * X;
    d = 1.0 + aa * d;
    d = vx::select(vx::abs(d) < kTiny, tiny, d);
    c = 1.0 + aa / c;
    c = vx::select(vx::abs(c) < kTiny, tiny, c);
    d = 1.0 / d;
    h = vx::select(live, h * (d * c), h);
    aa = even * X;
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

// The fraction over A, CF / A, by the convergents a_n / b_n of its even part,
// a_n = beta_n a_(n-1) + alpha_n a_(n-2) (and b_n alike), a step at a time
// forwards, until their ratio settles; a and b are scaled by powers of two
// (which changes no bit of what follows) when they grow or shrink far.
// (Y = 1 - X, L = A - (A + B) X as the prefactor forms it.)
template <int W>
VX_INLINE D<W> cf_forward(const Params& p, M<W> side0, D<W> A, D<W> B, D<W> X, D<W> Y, D<W> L, M<W> live) {
  constexpr double kSettled = 3 * 0x1p-53;
  const D<W> one = vx::splat<double, W>(1.0), zero = vx::splat<double, W>(0.0);
  const D<W> c = 1.0 + L, yp1 = Y + 1.0, x2 = X * X;
  const D<W> c1 = vx::select(side0, vx::splat<double, W>(p.c1[0]), vx::splat<double, W>(p.c1[1]));
  D<W> am = zero, bm = one, a0 = one, b0 = c / c1, ans = c1 / c;
  // (a pack on one side reads its row alone)
  const int only = !vx::any(vx::both(live, vx::negate(side0))) ? 0 : !vx::any(vx::both(live, side0)) ? 1 : -1;
  for (int m = 1; m <= 100000 && vx::any(live); ++m) {
    D<W> k, w, e;
    if (m <= Params::kCf) [[likely]] {
      if (only >= 0) {
        const double(&t)[3] = p.evn[only][m - 1];
        k = vx::splat<double, W>(t[0]), w = vx::splat<double, W>(t[1]), e = vx::splat<double, W>(t[2]);
      } else {
        const double(&t0)[3] = p.evn[0][m - 1];
        const double(&t1)[3] = p.evn[1][m - 1];
        k = vx::select(side0, vx::splat<double, W>(t0[0]), vx::splat<double, W>(t1[0]));
        w = vx::select(side0, vx::splat<double, W>(t0[1]), vx::splat<double, W>(t1[1]));
        e = vx::select(side0, vx::splat<double, W>(t0[2]), vx::splat<double, W>(t1[2]));
      }
    } else {
      even_terms<D<W>>(A, B, m, k, w, e);
    }
    const double n = m;
    const D<W> alpha = k * x2, beta = (n + w * X) + e * (c + n * yp1);
    const D<W> an = alpha * am + beta * a0, bn = alpha * bm + beta * b0;
    am = a0, bm = b0, a0 = an, b0 = bn;
    // (the ratio and the scale are looked at every second step: a step
    // grows a and b by at most about 2^210, beyond the table too)
    if (m & 1) continue;
    const D<W> r = vx::select(bn != 0.0, an / bn, ans);
    const auto settled = vx::abs(ans - r) <= kSettled * vx::abs(r);
    ans = vx::select(live, r, ans);
    live = vx::both(live, vx::negate(settled));
    const D<W> size = vx::abs(an) + vx::abs(bn);
    const auto huge = size > 0x1p500, small = size < 0x1p-500;
    if (vx::any(vx::either(huge, small))) [[unlikely]] {
      D<W> sc = vx::select(huge, vx::splat<double, W>(0x1p-500), one);
      sc = vx::select(small, vx::splat<double, W>(0x1p500), sc);
      am = am * sc, bm = bm * sc, a0 = a0 * sc, b0 = b0 * sc;
    }
  }
  return ans;
}

// Where one parameter s is far below the other l, I_X(s, l) is the incomplete
// gamma function P(s, w), w = -nu ln(1 - X), nu = l + (s - 1) / 2, and a
// term in 1 / nu^2: with 1 - X = e^(-w/nu) the density in w is
// g(w) (sinh(h) / h)^(s-1) Gamma(l + s) / (Gamma(l) nu^s), h = w / (2 nu),
// g the gamma density; the shift of nu leaves only even powers of 1 / nu, and
// to 1 / nu^2 that is g(w) (1 + (s - 1) (w^2 - s (s + 1)) / (24 nu^2)), whose
// integral is P(s, w) - s (s - 1) D(w) (w + s + 1) / (24 nu^2).
// P(s, w) = D(w) sum w^n / ((s+1) ... (s+n)) (the series of positive terms)
// below w = s + 1, and above Q(s, w) = s D(w) times the continued fraction
// 1 / (w + 1 - s - 1 (1 - s) / (w + 3 - s - 2 (2 - s) / ...)), with
// D(w) = w^s e^-w / Gamma(s + 1) = e^-(s phi(w/s) + rest(s)) / sqrt(2 pi s),
// phi(t) = t - 1 - ln t taken without cancellation near t = 1 (the
// logarithms of w^s e^-w and Gamma(s + 1) would cancel by some digits).
// Returns P for the slots where `p_side`, else Q.
template <int W>
VX_INLINE D<W> gamma_limit(const Params& p, D<W> w, D<W> lw, M<W> active, M<W>& p_side) {
  const double s = p.lim_s;
  const D<W> zero = vx::splat<double, W>(0.0), one = vx::splat<double, W>(1.0);
  const D<W> e = (w - s) / s, t = w / s;
  const auto near = vx::abs(e) <= 0.6;
  // (ln t from t itself: ln w - ln s would leave s times their roundings;
  // from them only where t has left the normal range)
  const D<W> lt = vx::select(t >= 0x1p-1000, vmath::ln_pack<W, 0>(t), lw - p.lim_lns);
  const D<W> phi = vx::select(near, rlog1<W>(vx::select(near, e, zero)), e - lt);
  const D<W> d = p.lim_c * vmath::exp_pack<W>(-(s * phi) - p.lim_rest);
  p_side = w < s + 1.0;
  const auto go = vx::both(active, d != 0.0);
  // the series (the reciprocals are the same for every slot: no division
  // on the dependent chain)
  auto live = vx::both(go, p_side);
  D<W> term = one, sum = one;
  for (int n = 1; n <= 100000 && vx::any(live); ++n) {
    term = (term * w) * (1.0 / (s + n));
    sum = vx::select(live, sum + term, sum);
    // (what is left is below term (s + n + 1) / (s + n + 1 - w))
    live = vx::both(live, vx::negate(term * (s + n + 1) <= 0x1p-54 * sum * ((s + n + 1) - w)));
  }
  // the fraction 1 / (b0 + a1 / (b1 + a2 / (b2 + ...))), b_i = w + 2i + 1 - s,
  // a_i = i (s - i), by its convergents B_n / A_n summed forwards (below
  // i = s every term is positive: nothing cancels), the ratio looked at every
  // second step, A and B scaled by 2^-500 when they grow far (a slot of the
  // series side runs it on w = s + 1)
  constexpr double kSettled = 3 * 0x1p-53;
  live = vx::both(go, vx::negate(p_side));
  const D<W> b0 = vx::select(live, w, vx::splat<double, W>(s + 1.0)) + (1.0 - s);
  D<W> am = one, bm = zero, a0 = b0, bz = one, h = 1.0 / b0;
  for (int i = 1; i <= 100000 && vx::any(live); ++i) {
    const double ai = i * (s - i);
    const D<W> bi = b0 + 2.0 * i;
    const D<W> an = bi * a0 + ai * am, bn = bi * bz + ai * bm;
    am = a0, bm = bz, a0 = an, bz = bn;
    if (i & 1) continue;
    const D<W> r = bn / an;
    const auto settled = vx::abs(h - r) <= kSettled * vx::abs(r);
    h = vx::select(live, r, h);
    live = vx::both(live, vx::negate(settled));
    const auto huge = vx::abs(an) > 0x1p500;
    if (vx::any(huge)) [[unlikely]] {
      const D<W> sc = vx::select(huge, vx::splat<double, W>(0x1p-500), one);
      am = am * sc, bm = bm * sc, a0 = a0 * sc, bz = bz * sc;
    }
  }
  const D<W> k = p.lim_k * ((w + s) + 1.0);
  const D<W> v = d * vx::select(p_side, sum - k, s * h + k);
  return vx::select(go, v, zero);
}

// I_X(A, B) by the recurrence and the expansion, for the slots of `on`
// (X > 0.7, Y = 1 - X); lX, lY: their logarithms.
template <int W>
VX_INLINE D<W> grat(const Grat& g, D<W> Y, D<W> lX, D<W> lY, M<W> on) {
  const double A = g.A, b = g.b0;
  const D<W> zero = vx::splat<double, W>(0.0);
  // x^A y^c / (c B(A, c)) for c = b0, b0 + 1, ...: the first term times
  // 1 + r0 (1 + r1 (1 + ...)), r_k = y q_k.  (Where that sum would pass
  // 1e300 the first term is below e^-1e7: the whole is 0.)
  D<W> lw = vx::splat<double, W>(-HUGE_VAL);
  if (g.n > 0) {
    // b ln Y + step as b ln(nu Y) + rest (ln nu Y from ln Y where Y has left
    // the normal range)
    const D<W> lnuy = vx::select(Y < 0x1p-1022, g.lnnu + lY, vmath::ln_pack<W, 0>(g.nu * Y));
    const D<W> lt0 = A * lX + b * lnuy + g.rest - g.lgb0 - g.lnb0;
    D<W> s = vx::splat<double, W>(1.0);
    for (int k = g.n - 2; k >= 0; --k) {
      s = 1.0 + (Y * g.q[k]) * s;
      s = vx::select(s > 1e300, vx::splat<double, W>(1e300), s);
    }
    lw = lt0 + vmath::ln_pack<W, 0>(s);
  }
  // z = -nu ln X; where Y has left the normal range ln X is -Y, and z and
  // its logarithm come from ln Y (Y itself may have underflowed)
  const auto low = Y < 0x1p-1000;
  const D<W> lz0 = g.lnnu + lY;
  const D<W> z = vx::select(low, vmath::exp_pack<W>(lz0), -g.nu * lX);
  const D<W> lz = vx::select(low, lz0, vmath::ln_pack<W, 0>(z));
  const D<W> log_u = ((b * lz - z) - g.lgb0) + g.rest;
  // the recurrence's sum over the expansion's factor, for its stopping test
  const D<W> l = g.n > 0 ? vmath::exp_pack<W>(lw - log_u) : zero;
  const double v = 0.25 / (g.nu * g.nu);
  const D<W> t2 = lX * 0.25 * lX;
  // Q(b0, z) / (z^b0 e^-z / Gamma(b0)): erfc(sqrt z) from erfcx for b0 = 1/2
  // (sqrt z < 26; beyond, the scalar ratio), 1 / z for b0 = 1, else the
  // scalar ratio slot by slot
  D<W> j;
  M<W> by_slot;
  if (b == 1.0) {
    j = 1.0 / z;
    by_slot = vx::both(on, z != z);
  } else if (b == 0.5) {
    constexpr double kSqrtPi = 1.7724538509055159;
    D<W> sz;
#pragma GCC unroll 8
    for (int i = 0; i < W; ++i) vx::set(sz, i, __builtin_sqrt(vx::get(z, i)));
    const auto far = vx::negate(sz < 26.0);
    j = kSqrtPi * vmath::erfcx_pack<W>(vx::select(far, vx::splat<double, W>(1.0), sz)) / sz;
    by_slot = vx::both(far, on);
  } else {
    j = vx::splat<double, W>(1.0);
    by_slot = on;
  }
  if (vx::any(by_slot)) [[unlikely]] {
#pragma GCC unroll 8
    for (int i = 0; i < W; ++i)
      if (vx::get(by_slot, i)) vx::set(j, i, gamma_q_ratio(b, vx::get(z, i), g.lgb0, g.lg1p0));
  }
  D<W> sum = j, t = vx::splat<double, W>(1.0);
  auto live = on;
  double n2 = 0;
  for (int n = 1; n <= Grat::kTerms && vx::any(live); ++n) {
    const double bp2n = b + n2;
    j = (bp2n * (bp2n + 1) * j + (z + bp2n + 1) * t) * v;
    n2 += 2;
    t = t * t2;
    const D<W> dj = g.d[n - 1] * j;
    sum = vx::select(live, sum + dj, sum);
    live = vx::both(live, vx::negate(vx::abs(dj) <= 1e-16 * (sum + l)));
  }
  const D<W> tail = vmath::exp_pack<W>(log_u + vmath::ln_pack<W, 0>(sum));
  return g.n > 0 ? vmath::exp_pack<W>(lw) + tail : tail;
}

// x, y = 1 - x in [0, 1].  The logarithms come from `logs`, then, where any
// slot of `fixed` is set, `fix(lx, ly)`: the caller puts its own for the
// slots of an argument that has left the normal range.  NaN gives 0, and so
// does an argument whose logarithm is -inf (x = 0 gives I = 0, y = 0 gives
// I = 1).
template <int W, class Fix>
VX_INLINE Side<W> pair(const Params& p, D<W> x, D<W> y, M<W> fixed, const Fix& fix) {
  const double a = p.a, b = p.b;
  // x below the mean of the fraction, (a + 1) / (a + b + 2), in a form that
  // no huge a or b rounds away
  const auto side0 = x * (b + 1) <= y * (a + 1);
  const D<W> zero = vx::splat<double, W>(0.0);
  D<W> lx, ly;
  if (a == 0.5 && b == 0.5) {
    // I_x(1/2, 1/2) = 2/pi atan sqrt(x / y), the ratio at most 1 on the side
    // computed directly (below the normal range, from the logarithms)
    constexpr double kTwoOverPi = 0.6366197723675814;
    const D<W> X = vx::select(side0, x, y), Y = vx::select(side0, y, x);
    const D<W> q = X / Y;
    D<W> s;
#pragma GCC unroll 8
    for (int k = 0; k < W; ++k) vx::set(s, k, __builtin_sqrt(vx::get(q, k)));
    const auto tiny = vx::both(fixed, q < 0x1p-1000);
    if (vx::any(tiny)) {
      logs<W>(x, y, lx, ly);
      fix(lx, ly);
      const D<W> e = vx::select(side0, lx - ly, ly - lx);
      s = vx::select(tiny, vmath::exp_pack<W>(0.5 * e), s);
    }
    return {vx::select(s > 0.0, kTwoOverPi * vmath::atan_unit_pack<W>(s), zero), side0};
  }
  logs<W>(x, y, lx, ly);
  if (vx::any(fixed)) fix(lx, ly);
  const auto active = vx::both(lx > -HUGE_VAL, ly > -HUGE_VAL);
  D<W> i = zero;
  if (a == 1 || b == 1) {
    // I_x(1, b) = 1 - y^b and I_x(a, 1) = x^a: the power and its complement
    // by exp_m1, each exact to a few units, and the smaller one is the side
    // given (the fraction's mean does not tell it for a tiny b)
    const D<W> e = a == 1 ? b * ly : a * lx;
    const auto power_small = e < -0.6931471805599453;  // the power below 1/2
    const D<W> v = vx::select(power_small, vmath::exp_pack<W>(e), -vmath::exp_m1_pack<W>(e));
    // the power is I_x(a, 1), or the complement of I_x(1, b)
    const auto direct = a == 1 ? vx::negate(power_small) : power_small;
    return {vx::select(active, v, i), direct};
  }
  if (p.asym) return asym<W>(p, lx, ly, lambda<W>(p, x, y), active);
  // the slots the limit takes (`lim_on`), and the rest for the fraction and the expansion
  auto rest = active, lim_on = vx::both(active, vx::negate(active));
  D<W> lim_i = zero;
  M<W> lim_side = side0;
  if (p.lim >= 0) {
    // w = -nu ln(1 - X), X of the orientation (s, l); from ln X where X has
    // left the normal range by more than 8 bits (ln(1 - X) is -X there, and
    // its logarithm carries a rounding of ln l that X itself does not)
    const D<W> X = p.lim == 0 ? x : y, lX = p.lim == 0 ? lx : ly, lY = p.lim == 0 ? ly : lx;
    const auto sub = X < 0x1p-1030;
    D<W> w = -p.lim_nu * lY, lw;
    if (vx::any(sub)) [[unlikely]]
      w = vx::select(sub, vmath::exp_pack<W>(lX + p.lim_lnnu), w);
    // (past 1e300 the result is 0 or 1 either way)
    w = vx::select(w > 1e300, vx::splat<double, W>(1e300), w);
    lw = vmath::ln_pack<W, 0>(w);
    const auto near = p.lim_all ? active : vx::both(active, w * w <= p.lim_w2);
    M<W> p_side;
    lim_i = gamma_limit<W>(p, w, lw, near, p_side);
    // P is I_X(s, l): I_x(a, b) for (a, b), its complement for (b, a)
    lim_side = vx::select(near, p.lim == 0 ? p_side : vx::negate(p_side), side0);
    lim_on = near;
    if (p.lim_all) return {lim_i, lim_side};
    rest = vx::both(active, vx::negate(near));
    if (!vx::any(rest)) return {vx::select(near, lim_i, zero), lim_side};
  }
  const D<W> A = vx::select(side0, vx::splat<double, W>(a), vx::splat<double, W>(b));
  const D<W> B = vx::select(side0, vx::splat<double, W>(b), vx::splat<double, W>(a));
  const D<W> X = vx::select(side0, x, y);
  auto todo = rest;
  auto side = side0;
  if (p.edge[0] || p.edge[1]) {
    constexpr double kLn2m30 = -20.79441541679836;
    const auto none = vx::both(active, vx::negate(active));
    const auto e0 = p.edge[0] ? vx::both(rest, vx::both(y < 0x1p-1000, ly + p.edge_lna[0] < kLn2m30)) : none;
    const auto e1 = p.edge[1] ? vx::both(rest, vx::both(x < 0x1p-1000, lx + p.edge_lna[1] < kLn2m30)) : none;
    const auto edge = vx::either(e0, e1);
    if (vx::any(edge)) [[unlikely]] {
      // the orientation whose Y is the small argument
      const D<W> Y = vx::select(e0, y, x), lY = vx::select(e0, ly, lx);
      const D<W> Bo = vx::select(e0, vx::splat<double, W>(b), vx::splat<double, W>(a));
      const D<W> L = vx::select(e0, vx::splat<double, W>(p.edge_l[0]), vx::splat<double, W>(p.edge_l[1]));
      const D<W> qY = vx::select(e0, vx::splat<double, W>(p.edge_q[0]), vx::splat<double, W>(p.edge_q[1])) * Y;
      const D<W> E = Bo * lY - L;
      const D<W> eE = vmath::exp_pack<W>(E);
      const D<W> c = eE + eE * qY;                           // I_Y(B, A)
      const D<W> ix = -vmath::exp_m1_pack<W>(E) - eE * qY;  // I_X(A, B)
      const auto comp = c < 0.5;  // the complement is the small side
      i = vx::select(edge, vx::select(comp, c, ix), i);
      // I_x(a, b) is given where (a, b) keeps I_X, or (b, a) gives I_Y
      side = vx::select(edge, vx::either(vx::both(e0, vx::negate(comp)), vx::both(e1, comp)), side);
      rest = vx::both(rest, vx::negate(edge));
      todo = vx::both(todo, vx::negate(edge));
    }
  }
  if (p.gs >= 0) {
    const bool on_side0 = p.gs == 0;
    // With B small (below 1/4, no recurrence) I_X(A, B) stays the small side
    // above the fraction's mean, about B there, until Y^B leaves 1 (B ln Y
    // below -1): its complement would lose the digits that B lacks.  The
    // expansion takes it there too (from ln Y where Y has left the normal
    // range).
    const bool both_sides = p.grat.n == 0 && p.grat.b0 < 0.25;
    // (An expansion raised from A below 15 takes only that far side: on its
    // own side the fraction serves.)
    auto mine = on_side0 ? side0 : vx::negate(side0);
    if (p.up > 0) mine = vx::negate(mine);
    if (both_sides) {
      const D<W> Y = on_side0 ? y : x, lY = on_side0 ? ly : lx;
      const auto far = p.grat.b0 * lY > -1.0;
      mine = p.up > 0 ? vx::both(mine, far) : vx::either(mine, far);
    }
    const auto on = vx::both(vx::both(rest, mine), (on_side0 ? x : y) > (p.up > 0 ? 0.5 : 0.7));
    if (vx::any(on)) {
      D<W> g = on_side0 ? grat<W>(p.grat, y, lx, ly, on) : grat<W>(p.grat, x, ly, lx, on);
      if (p.up > 0) {
        const D<W> Xu = on_side0 ? x : y;
        D<W> s = vx::splat<double, W>(1.0);
        for (int k = p.up - 2; k >= 0; --k) s = 1.0 + (Xu * p.rq[k]) * s;
        g = g + front<W>(p, x, y, lx, ly, lambda<W>(p, x, y)) / p.up_a * s;
      }
      // (a subnormal 1 - X leaves the expansion)
      const auto took = vx::both(on, vx::finite(g));
      i = vx::select(took, g, i);
      todo = vx::both(todo, vx::negate(took));
      side = on_side0 ? vx::either(side, took) : vx::both(side, vx::negate(took));
    }
  }
  if (vx::any(todo)) {
    const D<W> l = lambda<W>(p, x, y);
    const D<W> f = front<W>(p, x, y, lx, ly, l);
    // a prefactor that underflows needs no fraction (which may not converge
    // in floating point where the parameters are huge)
    const auto live = vx::both(todo, vx::both(f != 0.0, vx::abs(l) < 0x1p100));
    // (Lentz's CF is divided by A after the prefactor: a tiny A would take
    // CF / A past the doubles)
    const D<W> v = p.forward ? f * cf_forward<W>(p, side0, A, B, X, vx::select(side0, y, x), vx::select(side0, l, -l), live)
                             : f * cf_lentz<W>(p, side0, A, B, X, live) / A;
    // (Lentz's ratios stop before they settle where both parameters pass
    // about 1e15 near the centre: what they give is held to [0, 1])
    i = vx::select(live, vx::select(v > 1.0, vx::splat<double, W>(1.0), v), i);
  }
  return {vx::select(lim_on, lim_i, i), vx::select(lim_on, lim_side, side)};
}

}  // namespace vornix::ibeta
