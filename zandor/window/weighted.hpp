// Rolling exponentially and linearly weighted means of the valid values in a
// trailing window.  Weights follow the counted values, not the positions: a
// missing value neither takes a weight nor ages the values before it.  A
// window without counted values has no mean (NaN).
#pragma once

#include "rolling_frame.hpp"

namespace vornix::rolling {

// Exponential weights q^k (k = 0 for the newest counted value), alpha = 2 / w,
// q = 1 - alpha; the value is the weighted sum over the sum of the weights,
// (S * alpha) / (1 - q^n).  An infinity takes its weight slot (it ages the
// older values) but stays out of S.
template <bool Stable>
struct Ewm {
  double alpha, q;
  const double* qpow;  // q^k for k = 0 .. w

  static double empty_value() { return kNaN; }

  template <size_t B>
  using State = RunningSumState<B>;

  template <size_t B, class T>
  void add(State<B>& st, size_t j, const T& x) const {
    const Elem e = read(x);
    st.count[j] += e.ok;
    if constexpr (can_inf_v<T>) st.pinf[j] += e.pinf, st.ninf[j] += e.ninf;
    const double s = st.s[j];
    if constexpr (Stable)
      kahan_add(st.s[j], st.cadd[j], e.v - s * alpha, e.ok);
    else
      st.s[j] = e.ok ? s + (e.v - s * alpha) : s;
  }
  // The leaving value is the oldest counted one, weight q^(n - 1) before the
  // entering value ages it by q: S' = S q + (x - q^n z) when x counts.
  template <size_t B, class T>
  void step(State<B>& st, size_t j, const T& x, const T& old) const {
    double xv, ov;
    uint64_t okx, oko;
    if (__builtin_expect(no_inf_pair(x, old, xv, ov, okx, oko), 1)) {
      const uint64_t n0 = st.count[j];
      const uint64_t n = n0 + okx - oko;
      st.count[j] = n;
      const double s = st.s[j];
      if constexpr (Stable) {
        kahan_add(st.s[j], st.crem[j], qpow[n0 - oko] * (-ov), oko);
        const double s1 = st.s[j];
        kahan_add(st.s[j], st.cadd[j], xv - s1 * alpha, okx);
      } else {
        // an entering value ages the others by q; the multipliers are chosen
        // off the chain of S
        const double qq = okx ? q : 1.0;
        const double c = qpow[okx ? n0 : n0 - oko];
        st.s[j] = s * qq + (xv - c * ov);
      }
      if (__builtin_expect(n == 0, 0)) st.s[j] = st.cadd[j] = st.crem[j] = 0.0;
      return;
    }
    const Elem e = read(x), o = read(old);
    const uint64_t n0 = st.count[j];
    st.count[j] = n0 + e.ok - o.ok;
    if constexpr (can_inf_v<T>) {
      st.pinf[j] = st.pinf[j] + e.pinf - o.pinf;
      st.ninf[j] = st.ninf[j] + e.ninf - o.ninf;
    }
    const bool empty = st.count[j] == 0;
    const double s = st.s[j];
    if constexpr (Stable) {
      kahan_add(st.s[j], st.crem[j], qpow[n0 - o.ok] * (-o.v), o.fin);
      const double s1 = st.s[j];
      kahan_add(st.s[j], st.cadd[j], e.v - s1 * alpha, e.ok);
      st.cadd[j] = empty ? 0.0 : st.cadd[j];
      st.crem[j] = empty ? 0.0 : st.crem[j];
    } else {
      st.s[j] = e.ok ? s * q + (e.v - qpow[n0] * o.v) : s - qpow[n0 - o.ok] * o.v;
    }
    st.s[j] = empty ? 0.0 : st.s[j];
  }
  template <size_t B>
  double value(const State<B>& st, size_t j) const {
    const uint64_t n = st.count[j];
    double r = (st.s[j] * alpha) / (1.0 - qpow[n]);
    if ((st.pinf[j] | st.ninf[j]) != 0) r = inf_value(st.pinf[j], st.ninf[j]);
    return n == 0 ? kNaN : r;
  }
};

// The table of q^k, k = 0 .. w, for a clamped window w.
inline std::vector<double> ewm_powers(size_t w) {
  const double q = 1.0 - 2.0 / static_cast<double>(w);
  std::vector<double> t(w + 1);
  for (size_t k = 0; k <= w; ++k) t[k] = ipow(q, k);
  return t;
}

// Linear weights 1 .. n from the oldest to the newest counted value; the
// value is Sw / (n (n + 1) / 2).  Removing the oldest value subtracts the
// plain sum from Sw, which lowers every remaining rank by one.
template <bool Stable>
struct Wma {
  static double empty_value() { return kNaN; }

  template <size_t B>
  struct State {
    double sw[B], s[B], cw_add[B], c_add[B], cw_rem[B], c_rem[B];
    uint64_t count[B], pinf[B], ninf[B];
    void init(size_t b) {
      for (size_t j = 0; j < b; ++j) {
        sw[j] = s[j] = cw_add[j] = c_add[j] = cw_rem[j] = c_rem[j] = 0.0;
        count[j] = pinf[j] = ninf[j] = 0;
      }
    }
  };

  template <size_t B, class T>
  void add(State<B>& st, size_t j, const T& x) const {
    const Elem e = read(x);
    st.count[j] += e.ok;
    if constexpr (can_inf_v<T>) st.pinf[j] += e.pinf, st.ninf[j] += e.ninf;
    const double wv = e.v * static_cast<double>(static_cast<int64_t>(st.count[j]));
    if constexpr (Stable) {
      kahan_add(st.sw[j], st.cw_add[j], wv, e.fin);
      kahan_add(st.s[j], st.c_add[j], e.v, e.fin);
    } else {
      st.sw[j] += e.fin ? wv : -0.0;
      st.s[j] += e.fin ? e.v : -0.0;
    }
  }
  // The leaving value z (rank 1) goes first: Sw -= S, S -= z; then the
  // entering x takes rank n: Sw += x n, S += x.
  template <size_t B, class T>
  void step(State<B>& st, size_t j, const T& x, const T& old) const {
    double xv, ov;
    uint64_t okx, oko;
    if (__builtin_expect(no_inf_pair(x, old, xv, ov, okx, oko), 1)) {
      const uint64_t n = st.count[j] + okx - oko;
      st.count[j] = n;
      const double wv = xv * static_cast<double>(static_cast<int64_t>(n));
      const double s = st.s[j];
      if constexpr (Stable) {
        kahan_add(st.sw[j], st.cw_rem[j], -s, oko);
        kahan_add(st.s[j], st.c_rem[j], -ov, oko);
        kahan_add(st.sw[j], st.cw_add[j], wv, okx);
        kahan_add(st.s[j], st.c_add[j], xv, okx);
      } else {
        st.sw[j] += (wv - (oko ? s : 0.0));
        st.s[j] = s + (xv - ov);
      }
      if (__builtin_expect(n == 0, 0))
        st.sw[j] = st.s[j] = st.cw_add[j] = st.c_add[j] = st.cw_rem[j] = st.c_rem[j] = 0.0;
      return;
    }
    const Elem e = read(x), o = read(old);
    const uint64_t n = st.count[j] - o.ok + e.ok;
    st.count[j] = n;
    if constexpr (can_inf_v<T>) {
      st.pinf[j] = st.pinf[j] + e.pinf - o.pinf;
      st.ninf[j] = st.ninf[j] + e.ninf - o.ninf;
    }
    const bool empty = n == 0;
    const double wv = e.v * static_cast<double>(static_cast<int64_t>(n));
    if constexpr (Stable) {
      kahan_add(st.sw[j], st.cw_rem[j], -st.s[j], o.ok);
      kahan_add(st.s[j], st.c_rem[j], -o.v, o.fin);
      kahan_add(st.sw[j], st.cw_add[j], wv, e.fin);
      kahan_add(st.s[j], st.c_add[j], e.v, e.fin);
      st.cw_add[j] = empty ? 0.0 : st.cw_add[j];
      st.c_add[j] = empty ? 0.0 : st.c_add[j];
      st.cw_rem[j] = empty ? 0.0 : st.cw_rem[j];
      st.c_rem[j] = empty ? 0.0 : st.c_rem[j];
    } else {
      const double s = st.s[j];
      st.sw[j] += (wv - (o.ok ? s : 0.0));
      st.s[j] = s + (e.v - o.v);
    }
    st.sw[j] = empty ? 0.0 : st.sw[j];
    st.s[j] = empty ? 0.0 : st.s[j];
  }
  template <size_t B>
  double value(const State<B>& st, size_t j) const {
    const uint64_t n = st.count[j];
    const uint64_t den = (n * (n + 1)) >> 1;
    double r = st.sw[j] / static_cast<double>(static_cast<int64_t>(den));
    if ((st.pinf[j] | st.ninf[j]) != 0) r = inf_value(st.pinf[j], st.ninf[j]);
    return n == 0 ? kNaN : r;
  }
};

}  // namespace vornix::rolling
