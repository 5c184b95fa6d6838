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
#pragma once

#include <cmath>
#include <limits>

namespace vornix::ibeta {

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

// What depends on (a, b) alone, computed once for many elements.
struct Params {
  double a = 0, b = 0;
  bool large = false;  // a, b >= 8: the prefactor relative to the centre
  double lnbeta = 0;   // ln B(a, b) (not large)
  double corr = 0;     // stirling_rest(a) + stirling_rest(b) - stirling_rest(a + b) (large)
};

inline Params params(double a, double b) {
  Params p;
  p.a = a;
  p.b = b;
  const double s = std::fmin(a, b), l = std::fmax(a, b);
  if (s >= 8) {
    p.large = true;
    p.corr = stirling_rest(a) + stirling_rest(b) - stirling_rest(a + b);
  } else if (l < 8) {
    p.lnbeta = std::lgamma(a) + std::lgamma(b) - std::lgamma(a + b);
  } else {
    // ln Gamma(l) - ln Gamma(l + s) by Stirling, the large terms combined first
    const double d = -(l - 0.5) * std::log1p(s / l) - s * std::log(l + s) + s + stirling_rest(l) -
                     stirling_rest(l + s);
    p.lnbeta = std::lgamma(s) + d;
  }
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
    double aa = m * (b - m) * x / ((qam + m2) * (a + m2));
    d = 1 + aa * d;
    if (std::fabs(d) < kTiny) d = kTiny;
    c = 1 + aa / c;
    if (std::fabs(c) < kTiny) c = kTiny;
    d = 1 / d;
    h *= d * c;
    aa = -(a + m) * (qab + m) * x / ((a + m2) * (qap + m2));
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

// I_x(a, b) and its complement; x, y in [0, 1] with x + y = 1.
inline Pair pair(double x, double y, const Params& p) {
  const double a = p.a, b = p.b;
  if (x <= 0) return {0, 1};
  if (y <= 0) return {1, 0};
  if (x * (a + b + 2) <= a + 1) {
    const double i = front(a, b, x, y, p) * cf(a, b, x) / a;
    return {i, 1 - i};
  }
  const double j = front(b, a, y, x, p) * cf(b, a, y) / b;
  return {1 - j, j};
}

}  // namespace vornix::ibeta
