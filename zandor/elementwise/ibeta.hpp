// The regularised incomplete beta function I_x(a, b) and its complement, to
// double precision, for the distribution functions.
//
//   I_x(a, b) = x^a (1-x)^b / (a B(a, b)) * CF(x)
//
// with CF the continued fraction of the incomplete beta (evaluated by the
// modified Lentz method).  It converges quickly for x < (a+1)/(a+b+2); above
// that the symmetry I_x(a, b) = 1 - I_{1-x}(b, a) is used, so the side that is
// computed directly is the small one and keeps its relative precision, and
// the other is its complement.  Callers pass x and y = 1 - x, each computed
// without cancellation (1 - x would lose the digits of a small y).
//
// The prefactor x^a y^b / B(a, b) is formed in log space; for a and b both
// large (>= 8) the logarithms are taken relative to the centre a/(a+b) of the
// density (x^a y^b is exp(-(a u + b v)) times terms of the centre, u and v
// small), which keeps the precision that adding large logarithms would lose.
//
// The continued fraction loses digits when its x is close to 1 and a is large
// (about eps / (1 - x): the t distribution with many degrees of freedom, F with
// one large df).  There, with a >= 15 and b <= 40, I_x(a, b) is taken from
// the incomplete gamma function instead: b is brought into (0, 1] by the
// recurrence I_x(a, b + 1) = I_x(a, b) + x^a y^b / (b B(a, b)) (a sum of
// positive terms), and I_x(a, b) for b <= 1 is the asymptotic expansion in
// powers of 1/a around Q(b, -(a + (b-1)/2) ln x) of Didonato and Morris
// (Algorithm 708, "bgrat").
#pragma once

#include <math.h>

#include <cmath>
#include <limits>

namespace vornix::ibeta {

// ln Gamma(x), x > 0, without touching the global sign that lgamma sets
// (several evaluations may run at once).
inline double lgamma_pos(double x) {
  int sign = 0;
  return ::lgamma_r(x, &sign);
}

struct Pair {
  double p;  // I_x(a, b)
  double q;  // 1 - I_x(a, b)
};

// ln Gamma(x) - ((x - 1/2) ln x - x + ln(2 pi)/2), x >= 8: the Stirling series.
inline double stirling_rest(double x) {
  const double r = 1.0 / x, r2 = r * r;
  return r * (1.0 / 12 - r2 * (1.0 / 360 - r2 * (1.0 / 1260 - r2 * (1.0 / 1680 - r2 * (1.0 / 1188 -
                 r2 * (691.0 / 360360 - r2 * (1.0 / 156)))))));
}

// x - ln(1 + x), without the cancellation of the difference near 0.
inline double rlog1(double x) {
  if (std::fabs(x) > 0.01) return x - std::log1p(x);
  // x^2/2 - x^3/3 + x^4/4 - ...
  double t = x * x, s = 0;
  double term = t;
  for (int k = 2; k <= 9; ++k, term *= -x) s += term / k;
  return s;
}

// ln Gamma(l + s) - ln Gamma(l), l >= 8, without the cancellation of the difference.
inline double lgamma_step(double l, double s) {
  return (l - 0.5) * std::log1p(s / l) + s * std::log(l + s) - s - stirling_rest(l) + stirling_rest(l + s);
}

// The expansion for large A and B <= 40, in one orientation (A, B).
struct Grat {
  bool ok = false;
  double b0 = 0;       // B less n, in (0, 1]
  int n = 0;           // terms of the recurrence
  double lnbeta0 = 0;  // ln B(A, b0)
  double lgb0 = 0;     // ln Gamma(b0)
  double step = 0;     // ln Gamma(A + b0) - ln Gamma(A)
  double nu = 0, lnnu = 0;
  // the coefficients of the expansion's terms, which depend on b0 alone
  static constexpr int kTerms = 30;
  double d[kTerms] = {};
};

// What depends on (a, b) alone, computed once for many elements.
struct Params {
  double a = 0, b = 0;
  bool large = false;  // a, b >= 8: the prefactor relative to the centre
  double lnbeta = 0;   // ln B(a, b) (not large)
  double corr = 0;     // stirling_rest(a) + stirling_rest(b) - stirling_rest(a + b) (large)
  Grat grat[2];        // for (a, b) and for (b, a)
};

inline Grat grat_params(double A, double B) {
  Grat g;
  if (!(A >= 15 && B <= 40)) return g;
  g.ok = true;
  g.n = B > 1 ? static_cast<int>(std::ceil(B)) - 1 : 0;
  g.b0 = B - g.n;
  g.lgb0 = lgamma_pos(g.b0);
  g.step = lgamma_step(A, g.b0);
  g.lnbeta0 = g.lgb0 - g.step;
  g.nu = A + (g.b0 - 1) * 0.5;
  g.lnnu = std::log(g.nu);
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

inline Params params(double a, double b) {
  Params p;
  p.a = a;
  p.b = b;
  const double s = std::fmin(a, b), l = std::fmax(a, b);
  if (s >= 8) {
    p.large = true;
    p.corr = stirling_rest(a) + stirling_rest(b) - stirling_rest(a + b);
  } else if (l < 8) {
    p.lnbeta = lgamma_pos(a) + lgamma_pos(b) - lgamma_pos(a + b);
  } else {
    // ln Gamma(l) - ln Gamma(l + s) by Stirling, the large terms combined first
    p.lnbeta = lgamma_pos(s) - lgamma_step(l, s);
  }
  p.grat[0] = grat_params(a, b);
  p.grat[1] = grat_params(b, a);
  return p;
}

// x^a y^b / B(a, b).  `p` is the Params of (a, b) or of (b, a) (symmetric).
inline double front(double a, double b, double x, double y, const Params& p) {
  if (p.large) {
    double x0, y0, lambda;
    if (a > b) {
      const double h = b / a;
      x0 = 1 / (1 + h);
      y0 = h / (1 + h);
      lambda = (a + b) * y - b;
    } else {
      const double h = a / b;
      x0 = h / (1 + h);
      y0 = 1 / (1 + h);
      lambda = a - (a + b) * x;
    }
    double e = -lambda / a;
    const double u = std::fabs(e) > 0.6 ? e - std::log(x / x0) : rlog1(e);
    e = lambda / b;
    const double v = std::fabs(e) > 0.6 ? e - std::log(y / y0) : rlog1(e);
    constexpr double kInvSqrt2Pi = 0.3989422804014327;
    return kInvSqrt2Pi * std::sqrt(b * x0) * std::exp(-(a * u + b * v) - p.corr);
  }
  // each logarithm from the argument that is not close to 1
  const double lx = x < 0.5 ? std::log(x) : std::log1p(-y);
  const double ly = y < 0.5 ? std::log(y) : std::log1p(-x);
  return std::exp(a * lx + b * ly - p.lnbeta);
}

// The continued fraction (modified Lentz).
inline double cf(double a, double b, double x) {
  constexpr double kTiny = 1e-300;
  constexpr double kEps = 2.220446049250313e-16;
  const double qab = a + b, qap = a + 1, qam = a - 1;
  double c = 1, d = 1 - qab * x / qap;
  if (std::fabs(d) < kTiny) d = kTiny;
  d = 1 / d;
  double h = d;
  for (int m = 1; m <= 100000; ++m) {
    const double m2 = 2.0 * m;
    // the factors paired so that none overflows for huge a or b
    double aa = (m / (qam + m2)) * ((b - m) / (a + m2)) * x;
    d = 1 + aa * d;
    if (std::fabs(d) < kTiny) d = kTiny;
    c = 1 + aa / c;
    if (std::fabs(c) < kTiny) c = kTiny;
    d = 1 / d;
    h *= d * c;
    aa = -((a + m) / (a + m2)) * ((qab + m) / (qap + m2)) * x;
    d = 1 + aa * d;
    if (std::fabs(d) < kTiny) d = kTiny;
    c = 1 + aa / c;
    if (std::fabs(c) < kTiny) c = kTiny;
    d = 1 / d;
    const double del = d * c;
    h *= del;
    if (std::fabs(del - 1) <= kEps) break;
  }
  return h;
}

// Q(b, z) / (z^b e^-z / Gamma(b)), 0 < b <= 1, z > 0: the series of P below
// b + 1, the continued fraction of Q (modified Lentz) above.
inline double gamma_q_ratio(double b, double z, double lgb) {
  if (z < b + 1) {
    double term = 1, sum = 1;
    for (int n = 1; n < 500; ++n) {
      term *= z / (b + n);
      sum += term;
      if (term <= sum * 1e-17) break;
    }
    const double r = std::exp(b * std::log(z) - z - lgb);
    return (1 - r * sum / b) / r;  // (1 - P) / r, P = r sum / b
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

// I_x(A, B) for A >= 15, B <= 40 (x > 0.7): the recurrence down to b0, then the
// expansion.
inline double grat(double A, double x, double y, const Grat& g) {
  const double b = g.b0;
  double w = 0;
  if (g.n > 0) {
    // x^A y^c / (c B(A, c)) for c = b0, b0 + 1, ...: added from their logarithms
    double lt[48];
    double lt0 = A * (y > 0.375 ? std::log(x) : std::log1p(-y)) + b * std::log(y) - g.lnbeta0 - std::log(b);
    double top = lt0;
    const double ly = std::log(y);
    for (int k = 0; k < g.n; ++k) {
      lt[k] = lt0;
      top = std::fmax(top, lt0);
      lt0 += ly + std::log((A + b + k) / (b + k + 1));
    }
    double sum = 0;
    for (int k = 0; k < g.n; ++k) sum += std::exp(lt[k] - top);
    w = std::exp(top + std::log(sum));
  }
  const double lnx = y > 0.375 ? std::log(x) : std::log1p(-y);
  const double z = -g.nu * lnx;
  const double log_r = b * std::log(z) - z - g.lgb0;
  const double log_u = log_r + g.step - b * g.lnnu;
  const double l = w == 0 ? 0 : std::exp(std::log(w) - log_u);
  const double v = 0.25 / (g.nu * g.nu), t2 = lnx * 0.25 * lnx;
  double j = gamma_q_ratio(b, z, g.lgb0), sum = j, t = 1, n2 = 0;
  for (int n = 1; n <= Grat::kTerms; ++n) {
    const double bp2n = b + n2;
    j = (bp2n * (bp2n + 1) * j + (z + bp2n + 1) * t) * v;
    n2 += 2;
    t *= t2;
    const double dj = g.d[n - 1] * j;
    sum += dj;
    if (std::fabs(dj) <= 1e-16 * (sum + l)) break;
  }
  return w + std::exp(log_u + std::log(sum));
}

// I_x(a, b) and its complement; x, y in [0, 1] with x + y = 1.
inline Pair pair(double x, double y, const Params& p) {
  const double a = p.a, b = p.b;
  if (x <= 0) return {0, 1};
  if (y <= 0) return {1, 0};
  // a prefactor that underflows needs no fraction (which may not converge
  // in floating point where the parameters are huge)
  auto direct = [&](double A, double B, double X, double Y, const Grat& g) {
    if (X > 0.7 && g.ok) {
      const double i = grat(A, X, Y, g);
      if (std::isfinite(i)) return i;  // (a subnormal 1 - X leaves the expansion)
    }
    const double f = front(A, B, X, Y, p);
    return f == 0 ? 0.0 : f * cf(A, B, X) / A;
  };
  if (x * (a + b + 2) <= a + 1) {
    const double i = direct(a, b, x, y, p.grat[0]);
    return {i, 1 - i};
  }
  const double j = direct(b, a, y, x, p.grat[1]);
  return {1 - j, j};
}

}  // namespace vornix::ibeta
