// The walk over windows given by start indices, for the statistics of
// select_window.cpp (not a header for other users).
//
// A statistic is a state with
//   void reset();            the empty window
//   void add(size_t j);      position j enters (the newest position, or any
//                            position while the window is rebuilt in order)
//   void remove(size_t j);   position j, the oldest, leaves
//   bool dirty();            its arithmetic went astray (an overflow that
//                            removals cannot undo, digits lost to
//                            cancellation): rebuild from the window.
//                            Called after every step and every rebuild,
//                            before emit, so a state may keep the value
//                            its check computed on the way
//   void centre_on(lo, hi);  optional: called after reset() when the state
//                            is rebuilt from the window [lo, hi]
//   static constexpr size_t kRefresh;  0, or rebuilt after about that many
//                                      window lengths of removals
// The walk decides which positions enter and leave, so a result depends on
// the values and the start indices only, never on the memory layout.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

#include "select_window.hpp"

namespace vornix::select {

inline constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// A sliding state with kRefresh > 0 is rebuilt from its window's own values
// after about kRefresh window lengths of removals (plus this slack), so that
// rounding and a stale centre never outlive a few windows, at the cost of at
// most 1 / kRefresh more additions per removal.
inline constexpr size_t kRefreshSlack = 64;

template <class S, class Emit>
void walk(size_t n, Lane<const uint64_t> starts, S& st, Emit&& emit) {
  size_t lo = 0, hi = 0;   // the current window [lo, hi); hi == 0: none yet
  size_t removed = 0;      // removals since the state was last built
  size_t built = 0;        // the window length it was built with
  for (size_t i = 0; i < n; ++i) {
    const uint64_t r = starts[i];
    const size_t s = r < i ? static_cast<size_t>(r) : i;
    bool rebuild = s < lo || s >= hi || (S::kRefresh && removed + (s - lo) > S::kRefresh * built + kRefreshSlack);
    if (!rebuild) {
      for (size_t j = lo; j < s; ++j) st.remove(j);
      removed += s - lo;
      st.add(i);
      // An overflow on the way need not be the window's own: the window
      // summed afresh tells (a window that overflows itself is summed afresh
      // at every step, which only values near the type's limit can cause).
      rebuild = st.dirty();
    }
    if (rebuild) {
      st.reset();
      if constexpr (requires { st.centre_on(s, i); }) st.centre_on(s, i);
      for (size_t j = s; j <= i; ++j) st.add(j);
      st.dirty();  // (the window's own sums: nothing better to rebuild from)
      removed = 0;
      built = i + 1 - s;
    }
    lo = s;
    hi = i + 1;
    emit(i);
  }
}

// The value of a cell (its plain value) and whether it counts.
template <class T>
inline bool valid(const T& x) {
  return is_valid(x);
}
template <class T>
inline value_t<T> value(const T& x) {
  if constexpr (is_opt_v<T>)
    return *x;
  else
    return x;
}

// A compensated sum: s + c carries the low bits s alone loses.  Each
// addition's rounding error is found exactly (Knuth's two-sum: the same error
// Neumaier's ordered form finds, without its branch on which term is larger,
// which the data decides and the processor cannot predict).
struct CompSum {
  double s = 0, c = 0;
  void add(double x) {
    const double t = s + x;
    const double xs = t - s;
    c += (s - (t - xs)) + (x - xs);
    s = t;
  }
  // After an overflow c holds -inf or NaN: s alone is the answer.
  double get() const { return std::isfinite(s) ? s + c : s; }
};

// The input as a series and the output vector, for one element type.
template <class T>
Lane<const T> series(const ArbArray<T>& a) {
  return to_series(a.view());
}

inline void check_lengths(size_t n, size_t starts) {
  if (n != starts) panic("internal error: the start indices do not match the series");
}

}  // namespace vornix::select
