// Sample variance and standard deviation over windows given by start indices.
#include <vector>

#include "select_walk.hpp"

namespace vornix {

namespace {

using select::CompSum;
using select::kNaN;
using select::valid;
using select::value;

// Compensated sliding sums of d and d^2 with d = x - c, c a value of the
// window (its first finite value when the state was built): data far from
// zero (prices, time stamps) keeps its digits instead of cancelling in
// sum(x^2) - sum(x)^2 / n.  The walk rebuilds the state about once per
// window length, so the centre never drifts far from the window's values.
// Infinities are counted apart; a run of equal values is tracked so that a
// window of equal values gives exactly 0.  The cells are doubles (NaN:
// missing).
struct Moments {
  // Each window: the centre must stay near the window's values.
  static constexpr size_t kRefresh = 1;
  Lane<const double> x;
  CompSum s1, s2;
  double centre = 0;
  uint64_t n = 0, finite = 0, infs = 0;
  // Equal valid values ending at the newest one, counted since the last
  // rebuild: the window's valid values are all equal when run >= n.
  double last = 0;
  uint64_t run = 0;

  void reset() {
    s1 = {}, s2 = {};
    n = finite = infs = run = 0;
  }
  void add(size_t j) {
    const double& c = x[j];
    if (!valid(c)) return;
    const double v = static_cast<double>(value(c));
    ++n;
    if (run > 0 && v == last) {
      ++run;
    } else {
      run = 1;
      last = v;
    }
    if (std::isinf(v)) {
      ++infs;
      return;
    }
    if (finite++ == 0) centre = v;
    const double d = v - centre;
    s1.add(d);
    s2.add(d * d);
  }
  void remove(size_t j) {
    const double& c = x[j];
    if (!valid(c)) return;
    const double v = static_cast<double>(value(c));
    --n;
    if (std::isinf(v)) {
      --infs;
      return;
    }
    if (--finite == 0) {
      s1 = {}, s2 = {};
      return;
    }
    const double d = v - centre;
    s1.add(-d);
    s2.add(-(d * d));
  }
  bool dirty() const { return !(std::isfinite(s1.s) && std::isfinite(s2.s)); }

  // Fewer than two values have no sample variance; then an infinity spreads
  // without bound and a window of equal values not at all.
  double var() const {
    if (n < 2) return kNaN;
    if (infs) return kNaN;
    if (run >= n) return 0.0;
    const double nn = static_cast<double>(n);
    // The sum of squared deviations from the mean, then one division: fewer
    // roundings than scaling the population variance by n / (n - 1).
    const double d1 = s1.get();
    const double m2 = s2.get() - d1 * (d1 / nn);
    if (m2 <= 0.0) return 0.0;  // rounding below zero
    return m2 / (nn - 1);
  }
};

ArrOk moments(const ArrOk& arr, Lane<const uint64_t> starts, bool sd) {
  // Every cell is read as a double (missing: NaN), so one instantiation
  // serves every element type: other types are converted once.
  std::vector<double> owned;
  const Lane<const double> x = dispatch<NumericTypes>(arr, [&]<class T>(const ArbArray<T>& a) -> Lane<const double> {
    const Lane<const T> s = select::series(a);
    if constexpr (std::is_same_v<T, double>) {
      return s;
    } else {
      owned.resize(s.len);
      for (size_t i = 0; i < s.len; ++i) owned[i] = valid(s[i]) ? static_cast<double>(value(s[i])) : kNaN;
      return Lane<const double>(owned.data(), owned.size(), 1);
    }
  });
  select::check_lengths(x.len, starts.len);
  NdArray<double> out = NdArray<double>::uninit(Shape{x.len});
  double* o = out.data();
  Moments st{x};
  select::walk(x.len, starts, st, [&](size_t i) {
    const double v = st.var();
    o[i] = sd ? std::sqrt(v) : v;
  });
  return ArrOk(std::move(out));
}

}  // namespace

// The deviations from a centre already keep the digits that `stable` would.
ArrOk select_var(const ArrOk& arr, Lane<const uint64_t> starts, bool) { return moments(arr, starts, false); }
ArrOk select_std(const ArrOk& arr, Lane<const uint64_t> starts, bool) { return moments(arr, starts, true); }

}  // namespace vornix
