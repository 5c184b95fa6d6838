// Rolling sum and mean of the valid values in a trailing window.
#pragma once

#include "rolling_fast.hpp"
#include "rolling_frame.hpp"

namespace vornix::rolling {

// A window without valid values sums to 0 and has no mean (NaN); the running
// sum restarts from 0 when the window empties, dropping rounding residue.
// The plain path moves the sum by (entering - leaving) in one addition; the
// stable path adds and removes with separate Kahan compensations.
template <bool Mean, bool Stable>
struct SumMean {
  static double empty_value() { return Mean ? kNaN : 0.0; }

  // A contiguous F64 lane of the plain path may take the vectorised walk.
  bool fast(const double* in, double* out, size_t n, size_t window, size_t min_periods) const {
    if constexpr (Stable) return false;
    return sum_mean_f64_fast(in, out, n, window, min_periods, Mean);
  }

  template <size_t B>
  using State = RunningSumState<B>;

  template <size_t B, class T>
  void add(State<B>& st, size_t j, const T& x) const {
    const Elem e = read(x);
    st.count[j] += e.ok;
    if constexpr (can_inf_v<T>) st.pinf[j] += e.pinf, st.ninf[j] += e.ninf;
    if constexpr (Stable)
      kahan_add(st.s[j], st.cadd[j], e.v, e.fin);
    else
      st.s[j] += e.fin ? e.v : -0.0;
  }
  template <size_t B, class T>
  void step(State<B>& st, size_t j, const T& x, const T& old) const {
    double xv, ov;
    uint64_t okx, oko;
    if (__builtin_expect(no_inf_pair(x, old, xv, ov, okx, oko), 1)) {
      const uint64_t n = st.count[j] + okx - oko;
      st.count[j] = n;
      if constexpr (Stable) {
        kahan_add(st.s[j], st.crem[j], -ov, oko);
        kahan_add(st.s[j], st.cadd[j], xv, okx);
      } else {
        st.s[j] += (xv - ov);
      }
      if (__builtin_expect(n == 0, 0)) st.s[j] = st.cadd[j] = st.crem[j] = 0.0;
      return;
    }
    const Elem e = read(x), o = read(old);
    st.count[j] = st.count[j] + e.ok - o.ok;
    if constexpr (can_inf_v<T>) {
      st.pinf[j] = st.pinf[j] + e.pinf - o.pinf;
      st.ninf[j] = st.ninf[j] + e.ninf - o.ninf;
    }
    const bool empty = st.count[j] == 0;
    if constexpr (Stable) {
      kahan_add(st.s[j], st.crem[j], -o.v, o.fin);
      kahan_add(st.s[j], st.cadd[j], e.v, e.fin);
      st.cadd[j] = empty ? 0.0 : st.cadd[j];
      st.crem[j] = empty ? 0.0 : st.crem[j];
    } else {
      st.s[j] += (e.v - o.v);
    }
    st.s[j] = empty ? 0.0 : st.s[j];
  }
  template <size_t B>
  double value(const State<B>& st, size_t j) const {
    // an empty window has s = 0, so its mean is 0 / 0 = NaN
    double r = Mean ? st.s[j] / static_cast<double>(static_cast<int64_t>(st.count[j])) : st.s[j];
    if ((st.pinf[j] | st.ninf[j]) != 0) r = inf_value(st.pinf[j], st.ninf[j]);
    return r;
  }
};

}  // namespace vornix::rolling
