// Rolling exponentially and linearly weighted means of the valid values in a
// trailing window.  Weights follow the counted values, not the positions: a
// missing value neither takes a weight nor ages the values before it.
#pragma once

#include "rolling_frame.hpp"

namespace vornix::rolling {

// Exponential weights q^k (k = 0 for the newest counted value) with
// alpha = 2 / w and q = 1 - alpha; the value is the weighted sum over the sum
// of the weights, (S * alpha) / (1 - q^n).
template <class InLane, class OutLane>
void ts_ewm_lane(InLane in, OutLane out, size_t window, size_t min_periods, bool stable) {
  using T = std::remove_const_t<std::remove_reference_t<decltype(in[0])>>;
  const size_t w = frame(in, out, window, min_periods, kNaN);
  if (w == 0) return;
  const size_t n = in.len;
  const double alpha = 2.0 / static_cast<double>(w);
  const double q = 1.0 - alpha;
  // Without missing values the count is w or w - 1 in the steady pass.
  const double qw = ipow(q, w), qw1 = ipow(q, w - 1);
  auto qpow = [&](uint64_t k) { return k == w ? qw : k == w - 1 ? qw1 : ipow(q, k); };

  double S = 0.0, cadd = 0.0, crem = 0.0;
  InfCount infs;
  uint64_t count = 0;

  // Every older weight decays by q; an infinity enters the counts, not S.
  auto add = [&](const T& x) {
    if (!valid(x)) return;
    ++count;
    double v = value(x);
    if constexpr (std::is_floating_point_v<value_t<T>>) {
      if (int s = InfCount::sign(v)) {
        infs.add(s);
        v = 0.0;
      }
    }
    if (!stable) {
      S = S + (v - S * alpha);
    } else {
      double y = (v - S * alpha) - cadd;
      double t = S + y;
      cadd = (t - S) - y;
      S = t;
    }
  };
  // The leaving value is the oldest counted one: weight q^(count - 1).
  auto remove = [&](const T& x) {
    if (!valid(x)) return;
    --count;
    double v = value(x);
    if constexpr (std::is_floating_point_v<value_t<T>>) {
      if (int s = InfCount::sign(v)) {
        infs.remove(s);
        v = 0.0;
      }
    }
    if (count == 0) {
      S = cadd = crem = 0.0;
      return;
    }
    if (!stable) {
      S = S - qpow(count) * v;
    } else {
      double y = qpow(count) * (-v) - crem;
      double t = S + y;
      crem = (t - S) - y;
      S = t;
    }
  };
  auto result = [&]() -> double {
    if (count < min_periods || count == 0) return kNaN;
    if constexpr (std::is_floating_point_v<value_t<T>>) {
      if (infs.any()) return infs.value();
    }
    return (S * alpha) / (1.0 - qpow(count));
  };

  for (size_t i = 0; i + 1 < w; ++i) {
    add(in[i]);
    out[i] = result();
  }
  for (size_t i = w - 1; i < n; ++i) {
    add(in[i]);
    const double r = result();
    remove(in[i - w + 1]);
    out[i] = r;
  }
}

// Linear weights 1 .. n from the oldest to the newest counted value; the
// value is Sw / (n (n + 1) / 2).
template <class InLane, class OutLane>
void ts_wma_lane(InLane in, OutLane out, size_t window, size_t min_periods, bool stable) {
  using T = std::remove_const_t<std::remove_reference_t<decltype(in[0])>>;
  const size_t w = frame(in, out, window, min_periods, kNaN);
  if (w == 0) return;
  const size_t n = in.len;
  RunSum Sw, S;  // weighted and plain sums of the finite counted values
  InfCount infs;
  uint64_t count = 0;

  auto add = [&](const T& x) {
    if (!valid(x)) return;
    ++count;
    double v = value(x);
    if constexpr (std::is_floating_point_v<value_t<T>>) {
      if (int s = InfCount::sign(v)) {
        infs.add(s);
        return;
      }
    }
    Sw.add(v * static_cast<double>(count), stable);
    S.add(v, stable);
  };
  // Subtracting the plain sum lowers every remaining rank by one and drops
  // the leaving value, whose rank was 1.
  auto remove = [&](const T& x) {
    if (!valid(x)) return;
    --count;
    double v = value(x);
    bool finite = true;
    if constexpr (std::is_floating_point_v<value_t<T>>) {
      if (int s = InfCount::sign(v)) {
        infs.remove(s);
        finite = false;
      }
    }
    if (count == 0) {
      Sw.reset();
      S.reset();
      return;
    }
    Sw.remove(S.s, stable);
    if (finite) S.remove(v, stable);
  };
  auto result = [&]() -> double {
    if (count < min_periods || count == 0) return kNaN;
    if constexpr (std::is_floating_point_v<value_t<T>>) {
      if (infs.any()) return infs.value();
    }
    const uint64_t den = (count * (count + 1)) >> 1;
    return Sw.s / static_cast<double>(static_cast<int64_t>(den));
  };

  for (size_t i = 0; i + 1 < w; ++i) {
    add(in[i]);
    out[i] = result();
  }
  for (size_t i = w - 1; i < n; ++i) {
    add(in[i]);
    const double r = result();
    remove(in[i - w + 1]);
    out[i] = r;
  }
}

}  // namespace vornix::rolling
