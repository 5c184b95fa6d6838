// The window arithmetic of the moment statistics: variance and standard
// deviation, the mean over the standard deviation and the rolling z-score,
// skewness and kurtosis, the least-squares line through the window,
// covariance and correlation of pairs, and the product.  The frame
// (rolling_frame.hpp) owns missing values, infinities, min_periods, restarts
// and the walks.
//
// Shift.  Sums of powers of raw values cancel on data far from zero (the
// squares of 1e9 + k keep no trace of k).  Every statistic here sums the
// deviations d = x - c from a shift c: the first finite value to enter a
// window without finite values (after a restart point, or once the window
// has emptied of them).  c stays while any value that entered with it is in the
// window, so every value leaves with the shift it entered with; restart
// points (every 16 windows; 8 for skewness and kurtosis) bring c back near
// the data.  Skewness and kurtosis, whose powers magnify the distance from c,
// also move c along a lane whose level moves (ShapeStat), so their error does
// not grow along the lane.
//
// No spread.  A window whose finite values are all equal is recognised
// exactly (the run of equal values at its end covers them all), whatever
// residue the running sums hold.  That alone is no spread for the mean
// over the spread, the z-score and the correlation (as for the whole lane's
// z-score and correlation): the running sums are of deviations from a value
// of the window (a far one is replaced, see Shift), so they round relative
// to the spread, not to the mean, and integers near 1e15 one apart keep
// their spread.  Skewness and kurtosis, as scipy's, also count a population
// variance within rounding of the window's mean as none (reduce::no_spread):
// a floor relative to the data (not to the shift, which may lie further
// out), so scaling them by a power of ten changes nothing but rounding.
//
// Statistics of fewer values than they need are NaN: variance, standard
// deviation, covariance, correlation, the line (slope, intercept, fit,
// forecast), the mean over the standard deviation and the z-score need two
// values, skewness three and kurtosis four.  `stable` adds and removes with
// separate Kahan compensations.  A sum that overflowed (`ok`) makes the
// frame sum the window afresh, so the state recovers once the values that
// overflowed have left.
#pragma once

#include <bit>
#include <cmath>
#include <tuple>

#include "rolling_frame.hpp"
#include "zandor/eager/reduce_ops.hpp"

namespace vornix::rolling {

using reduce::sqrt_of;

// s += v (plain), or with the compensation kept for additions (ka) or
// removals (kr), where take.
template <int W, class M>
[[gnu::always_inline]] inline void move_sum(bool stable, Pack<double, W>& s, Pack<double, W>& ka, Pack<double, W>& kr,
                                            Pack<double, W> add, M take_add, Pack<double, W> rem, M take_rem) {
  if (stable) {
    kahan_add(s, kr, -rem, take_rem);
    kahan_add(s, ka, add, take_add);
  } else {
    s += add - rem;  // add and rem are 0 where not taken
  }
}

// The shift of a state.  `fresh` holds where no finite value is in the
// window before this step: there the entering value becomes the shift, and,
// when the window holds infinities (else a window without finite values is
// empty and the frame has started it afresh), the sums start afresh.
template <int W>
struct Shift {
  Mask<double, W> fresh;
  template <class St, class E>
  [[gnu::always_inline]] static Shift enter(St& st, const E& e) {
    Shift h;
    h.fresh = e.nf0 == Count<double, W>{};
    // (the value as read: a missing value or an infinity taken here leaves
    // with the deviations masked, and the next value of a window still
    // without finite values replaces it)
    st.c = vx::select(h.fresh, e.x, st.c);
    return h;
  }
};

// The run of equal finite values at the end of the window: `run` values
// equal to `prev` (the last finite value to enter).  run >= n: every valid
// value of the window is that one.
template <int W, class M>
[[gnu::always_inline]] inline void extend_run(Pack<double, W>& prev, Count<double, W>& run, Pack<double, W> x,
                                              M fin) {
  const Count<double, W> one = vx::splat<vx::int_of<double>, W>(1);
  run = vx::select(fin, vx::select(x == prev, run + one, one), run);
  prev = vx::select(fin, x, prev);
}

// extend_run for a single input, from the value x as read (NaN when
// missing): a value other than prev, an infinity included, starts a new run
// (it is not counted: the run of finite values after it starts at the next
// one), a missing value leaves the run alone.  An infinity's window gives
// NaN, and once it has left, every value in the window entered after it: a
// run restarted there covers the window exactly when the longer one would.
template <int W, class M>
[[gnu::always_inline]] inline void extend_run_read(Pack<double, W>& prev, Count<double, W>& run, Pack<double, W> x,
                                                   M fin) {
  const auto other = vx::either(x < prev, x > prev);  // (ordered: false for NaN)
  run = vx::select(other, Count<double, W>{}, run);
  vx::count_if(run, fin);
  prev = vx::select(other, x, prev);
}

// Zeroes the fields listed where m holds.
template <class M, class... P>
[[gnu::always_inline]] inline void zero_where(M m, P&... p) {
  ((p = vx::select(m, std::remove_reference_t<P>{}, p)), ...);
}

// What the moment statistics share: NaN beside infinities, windows up to 8
// summed afresh (up to 4 for the spreads and pairs, whose running steps are
// light enough to beat summing five values afresh), restart points every 16
// windows, a run-time kind (the
// statistics of a family differ only in their last step, so they share one
// instantiation) and the stable flag.
template <class Kind>
struct MomentStat {
  static constexpr bool nan_with_infinities = true;
  static constexpr size_t direct_max = 8;
  static constexpr size_t restart_windows = 16;
  Kind kind{};
  bool stable = false;
  double empty_value() const { return kNaN; }
};

// The deviations of a step from the state's shift `c`: dx of the entering
// value, dz of the leaving one, 0 where not finite.  The shift is taken
// first (Shift::enter); beside infinities, the sums listed start afresh in
// the slots whose window held no finite value.
template <int W>
struct Deviations {
  Pack<double, W> dx, dz;
  Shift<W> h;
};
template <int W, class St, class E, class... S>
[[gnu::always_inline]] inline Deviations<W> deviations(St& st, const E& e, S&... sums) {
  const Pack<double, W> zero = vx::splat<double, W>(0.0);
  const Shift<W> h = Shift<W>::enter(st, e);
  if (__builtin_expect(e.inf, 0)) zero_where(h.fresh, sums...);
  return {vx::select(e.finx, e.xv - st.c, zero), vx::select(e.fino, e.ov - st.c, zero), h};
}

// Where the shift lies so far from the window's values (a far-out first
// value that has left) that n s2 - s1^2, n^2 times the variance, keeps
// fewer than 32 of its bits.  The window is then rebuilt, taking a shift
// among its own values: `peak` is set to infinity there, which `ok` finds
// (a field less to carry than a flag of its own).
template <int W>
[[gnu::always_inline]] inline Mask<double, W> shift_far(Pack<double, W> s1, Pack<double, W> s2,
                                                        Count<double, W> n) {
  const Pack<double, W> N = vx::count_to_f64<W>(n);
  return s1 * s1 > (N * s2) * (1.0 - 0x1p-20);
}
// shift_far, or where the squared deviations from the mean, (n s2 - s1^2)
// / n, have fallen 2^20 below `peak`, the largest square since the state
// was built: the residue a far-out value left in s2 is then that much
// larger against the spread than against s2.  (s2 alone is no measure
// when the shift lies some way off: s2 = 1e10 from a shift 5e4 away held
// a residue of 0.4 from a value of 6e7 that had left, and a variance of
// 32000 came out 7e-7 off.)
template <int W>
[[gnu::always_inline]] inline Mask<double, W> shift_far(Pack<double, W> s1, Pack<double, W> s2,
                                                        Pack<double, W> peak, Count<double, W> n) {
  const Pack<double, W> N = vx::count_to_f64<W>(n);
  const Pack<double, W> top = vx::select(peak > s2, peak, s2);
  return s1 * s1 > N * (s2 - top * 0x1p-20);
}

// ---------------------------------------------------------------- variance family

enum class Spread : uint8_t { Var, Std, Stable, Norm };

// The mean of the finite values of the window [u0, pos], slot by slot
// (`at(u)` reads position u): the shift a window far from its first value
// sums again from (see SpreadStat::recentre).
template <int W, class At>
[[gnu::always_inline]] inline Pack<double, W> finite_mean(size_t u0, size_t pos, At&& at) {
  using P = Pack<double, W>;
  const P zero = vx::splat<double, W>(0.0);
  P sum = zero;
  Count<double, W> n{};
  for (size_t u = u0; u <= pos; ++u) {
    const P x = at(u);
    const auto fin = vx::finite(x);
    sum += vx::select(fin, x, zero);
    vx::count_if(n, fin);
  }
  return sum / vx::count_to_f64<W>(n);
}

// Variance and standard deviation (no floor: a constant window gives 0, a
// spread on any scale keeps its value); ts_stable, the window mean over its
// standard deviation, and ts_meanstdnorm, the newest value's distance from
// the window mean in standard deviations, give NaN where the window has no
// spread, and the z-score also where the newest value is missing.  A window whose finite values are all equal is
// recognised exactly (the run of equal values at its end covers them all).
// A value far out (a bad tick) leaves behind a sum of squares that has lost
// the window's own values to rounding: once the sum falls more than 2^20
// below the largest square that entered since the state was built, the
// window is rebuilt from its values (`ok`), as pandas and polars keep such
// windows exact.  Whether that happens depends on the lane alone.
// The state of the spreads: the shift, the sums of d and d^2, the last
// finite value and its run, the newest value (the z-score's), the largest
// d^2 since the state was built, and, where `stable`, the Kahan
// compensations (two types of plain members: a state the compiler sees
// whole stays in registers and is copied by vector moves).
template <int W, bool Stable>
struct SpreadState {
  Pack<double, W> c, s1, s2, prev, last, peak, high;
  Count<double, W> run;
  auto fields() { return std::tie(c, s1, s2, prev, last, peak, high, run); }
  auto comps() { return std::tuple<>{}; }
};
template <int W>
struct SpreadState<W, true> {
  Pack<double, W> c, s1, s2, k1a, k1r, k2a, k2r, prev, last, peak, high;
  Count<double, W> run;
  auto fields() { return std::tie(c, s1, s2, k1a, k1r, k2a, k2r, prev, last, peak, high, run); }
  auto comps() { return std::tie(k1a, k1r, k2a, k2r); }
};

template <bool Stable>
struct SpreadStat : MomentStat<Spread> {
  static constexpr size_t direct_max = 4;  // (see MomentStat)
  // (a flag of the type, not of the call: without it the walk's loop carries
  // neither the compensations nor a test of the flag, and the fields it does
  // carry stay in registers)
  static constexpr bool stable = Stable;
  template <int W>
  using State = SpreadState<W, Stable>;
  template <int W>
  [[gnu::always_inline]] void step(State<W>& st, const Step<W>& e) const {
    const auto [dx, dz, h] = std::apply(
        [&](auto&... k) { return deviations<W>(st, e, st.s1, st.s2, st.run, st.peak, st.high, k...); }, st.comps());
    // (what needs the value as read goes first: fewer values live at once)
    extend_run_read<W>(st.prev, st.run, e.x, e.finx);
    // the newest value, for the z-score alone
    if (kind == Spread::Norm) st.last = vx::select(e.finx, e.xv, vx::splat<double, W>(kNaN));
    const Pack<double, W> sq = dx * dx;
    if constexpr (Stable) {
      move_sum<W>(true, st.s1, st.k1a, st.k1r, dx, e.finx, dz, e.fino);
      move_sum<W>(true, st.s2, st.k2a, st.k2r, sq, e.finx, dz * dz, e.fino);
    } else {
      st.s1 += dx - dz;  // dx and dz are 0 where not finite
      st.s2 += sq - dz * dz;
    }
    // A window the run covers (one of a single value among them) has no
    // spread for shift_far to weigh: it is rebuilt where its value is not
    // the shift, which puts the shift there (what shift_far finds in such a
    // window but for the residue the sums hold; the test of the run, also
    // the value's, costs less)
    // (shift_far weighs `high`, the peak without the infinity that marks a
    // rebuild, which it equals elsewhere: the peak's chain from one step to
    // the next is then a compare and two selects, not the test as well)
    const Pack<double, W> top = vx::select(sq > st.peak, sq, st.peak);
    st.high = vx::select(sq > st.high, sq, st.high);
    st.peak = vx::select(vx::select(e.n > st.run, shift_far<W>(st.s1, st.s2, st.high, e.n), st.c != st.prev),
                         vx::splat<double, W>(kInf), top);
  }
  // A window of M values (finite or missing) in one go, the plain form's
  // sums in the order its steps take: the first valid value is the shift
  // (its deviation 0), s1 and s2 add the deviations and their squares from
  // 0 in lane order, a missing value adding 0.  The run is not followed: a
  // window of equal values has s1 = s2 = 0 and so q = 0, which gives what
  // the run would (0, or NaN beside no spread); one of fewer than two values
  // counts as covered, as the run would find it (NaN).  The peak is left at
  // 0: nothing checks a window summed afresh.  `far`: some value may lie
  // beyond kSquaresFit (see there); a window whose squares overflowed is
  // then summed again from its mean (recentre).
  template <size_t M, int W>
    requires(!Stable)
  [[gnu::always_inline]] void afresh(State<W>& st, const Pack<double, W>* x, Count<double, W> n, bool far) const {
    using P = Pack<double, W>;
    using C = Count<double, W>;
    const P zero = vx::splat<double, W>(0.0);
    P c = x[M - 1];
    for (size_t v = M - 1; v-- > 0;) c = vx::select(vx::not_nan(x[v]), x[v], c);
    P s1 = zero, s2 = zero;
    for (size_t v = 0; v < M; ++v) {
      const P d = vx::select(vx::not_nan(x[v]), x[v] - c, zero);
      s1 += d;
      s2 += d * d;
    }
    st.c = c;
    st.s1 = s1;
    st.s2 = s2;
    st.prev = c;
    st.peak = st.high = zero;
    st.run = vx::select(n < C{} + 2, n, C{});
    st.last = vx::select(vx::not_nan(x[M - 1]), x[M - 1], vx::splat<double, W>(kNaN));
    // a first value far from the rest ([1.5e154, 0, 0]): its squares
    // overflow where those from the mean, numpy's, do not
    if (__builtin_expect(far, 0)) {
      const auto over = s2 == vx::splat<double, W>(kInf);
      if (vx::any(over)) recentre(st, over, 0, M - 1, [&](size_t u) { return x[u]; });
    }
  }
  // A long window rebuilt in four groups of sums (rolling_frame.hpp,
  // grouped_window), the plain form only: what its steps keep, entered in
  // lane order, but s1, s2 summed by groups.  The shift is the first valid
  // value (each value as read until then, as Shift takes it), the run and
  // the newest value as the steps leave them; the peak is the largest d^2
  // with the checks of a step on the whole window.
  template <int W>
    requires(!Stable)
  struct Groups {
    Pack<double, W> c, prev, peak, s1[4], s2[4];
    Count<double, W> run;
    Mask<double, W> have;
  };
  template <int W, class M, size_t A>
  [[gnu::always_inline]] void group(Groups<W>& g, Pack<double, W> x, M ok, std::integral_constant<size_t, A>) const {
    g.c = vx::select(g.have, g.c, x);
    g.have = vx::either(g.have, ok);
    extend_run_read<W>(g.prev, g.run, x, ok);  // (valid values are finite here)
    const Pack<double, W> d = vx::select(ok, x - g.c, vx::splat<double, W>(0.0));
    const Pack<double, W> sq = d * d;
    g.s1[A] += d;
    g.s2[A] += sq;
    g.peak = sq > g.peak ? sq : g.peak;
  }
  template <int W>
  [[gnu::always_inline]] void grouped(State<W>& st, const Groups<W>& g, Count<double, W> n,
                                      Pack<double, W> newest) const {
    using P = Pack<double, W>;
    // (an empty window's state is cleared, as a step leaves it)
    st.c = vx::select(n == Count<double, W>{}, P{}, g.c);
    st.s1 = (g.s1[0] + g.s1[1]) + (g.s1[2] + g.s1[3]);
    st.s2 = (g.s2[0] + g.s2[1]) + (g.s2[2] + g.s2[3]);
    st.prev = g.prev;
    st.run = g.run;
    if (kind == Spread::Norm) st.last = vx::select(vx::not_nan(newest), newest, vx::splat<double, W>(kNaN));
    st.high = g.peak;
    st.peak = vx::select(vx::select(n > st.run, shift_far<W>(st.s1, st.s2, g.peak, n), st.c != st.prev),
                         vx::splat<double, W>(kInf), g.peak);
  }
  // Four steps of a lone lane at once, as step takes them one by one, where
  // every valid value is finite, no window empties and none of the four
  // would rebuild its window (LaneBatch): the shift then stays (a fresh one
  // only where the window was empty before the first step), so the
  // deviations of all four are one vector each and only the sums and the
  // run are chains, added in lane order.  `after` takes the state after
  // each step, slot by slot; false, st untouched, where some step would
  // rebuild (the caller takes the four steps one by one).
  [[gnu::always_inline]] bool lane_steps(State<1>& st, State<4>& after, Pack<double, 4> x, Pack<double, 4> o,
                                         Count<double, 4> okx, Count<double, 4> oko, uint64_t n_in,
                                         Count<double, 4> n) const
    requires(!Stable)
  {
    using P = Pack<double, 4>;
    using C = Count<double, 4>;
    const double pv = st.prev;
    if (pv != pv) return false;  // (no value is other than a NaN: the steps keep it)
    const double c = n_in == 0 ? x[0] : st.c;
    const P cv = vx::splat<double, 4>(c), zero{};
    const P dx = vx::select(okx, x - cv, zero), dz = vx::select(oko, o - cv, zero);
    const P sq = dx * dx;
    const P a1 = dx - dz, a2 = sq - dz * dz;
    P s1, s2;
    double t1 = st.s1, t2 = st.s2;
#pragma GCC unroll 4
    for (int i = 0; i < 4; ++i) {
      t1 += a1[i];
      t2 += a2[i];
      s1[i] = t1;
      s2[i] = t2;
    }
    // The run of equal values, all four steps at once: the last valid value
    // after each step (the state's prev, equal in value to the one the steps
    // keep; only its comparisons are ever read), the value before each step,
    // and where a valid value other than that one starts a run again.
    const P nan = vx::splat<double, 4>(kNaN), pvv = vx::splat<double, 4>(pv);
    const C no{};
    P f = vx::select(okx, x, nan);
    C m = okx;
    f = vx::select(m, f, slots_up<1>(f, nan));
    m = m | slots_up<1>(m, no);
    f = vx::select(m, f, slots_up<2>(f, nan));
    m = m | slots_up<2>(m, no);
    const P prev = vx::select(m, f, pvv);
    const P before = slots_up<1>(prev, pvv);
    const C restart = okx & (x != before);
    // run after step i: the valid values since the last restart, or the
    // run carried in plus every valid value so far (k: valid values so far)
    C k = no - okx;
    k += slots_up<1>(k, no);
    k += slots_up<2>(k, no);
    const C carried = vx::splat<int64_t, 4>(-static_cast<int64_t>(st.run));
    C g = vx::select(restart, k - vx::splat<int64_t, 4>(1), carried);
    const C g1 = slots_up<1>(g, carried);
    g = vx::select(g1 > g, g1, g);
    const C g2 = slots_up<2>(g, carried);
    g = vx::select(g2 > g, g2, g);
    const C run = k - g;
    // the largest square since the state was built, after each step (all
    // finite and at least +0 where the checks below pass, so any order of
    // the comparisons gives the same bits)
    P peak = vx::select(sq > vx::splat<double, 4>(st.peak), sq, vx::splat<double, 4>(st.peak));
    const P p1 = slots_up<1>(peak, peak);
    peak = vx::select(p1 > peak, p1, peak);
    const P p2 = slots_up<2>(peak, peak);
    peak = vx::select(p2 > peak, p2, peak);
    const C far = vx::select(n > run, shift_far<4>(s1, s2, peak, n), cv != prev);
    const C fine = vx::both(s2 + s1 * s1 < vx::splat<double, 4>(kInf), s2 >= peak * 0x1p-20);
    if (some(vx::either(far, vx::negate(fine)))) return false;
    after.c = cv;
    after.s1 = s1;
    after.s2 = s2;
    after.prev = prev;
    after.run = run;
    after.peak = after.high = peak;
    // (the newest value, kept for the z-score alone, as step keeps it)
    after.last = kind == Spread::Norm ? vx::select(okx, x, vx::splat<double, 4>(kNaN))
                                      : vx::splat<double, 4>(st.last);
    st.c = c;
    st.s1 = t1;
    st.s2 = t2;
    st.prev = prev[3];
    st.run = static_cast<uint64_t>(run[3]);
    st.peak = st.high = peak[3];
    st.last = after.last[3];
    return true;
  }
  // Sums in range, s1^2 too: s1^2 <= n s2, so where it overflows, n s2 does
  // too and shift_far cannot weigh them, though the shift lies far from the
  // window (its mean 1e152 away, its spread 1e150: a rebuild, or the mean
  // of an earlier window as the shift, see recentre).  (|s1| cannot
  // overflow before s2 does; s2 >= 0 up to rounding: below infinity is
  // finite.)
  template <int W>
  [[gnu::always_inline]] Mask<double, W> ok(const State<W>& st) const {
    return vx::both(st.s2 + st.s1 * st.s1 < vx::splat<double, W>(kInf), st.s2 >= st.peak * 0x1p-20);
  }
  // A rebuilt window whose squared deviations from its shift, its first
  // finite value, overflow, where that value lies far from the others
  // (1e153 among values near 0): from the mean of the window's finite values
  // they may not, as numpy's do not.  The slots `redo` sum their windows
  // [u0, pos] again from that mean (`at(u)` reads position u), and keep the
  // sums where they stay in range; the run and the newest value do not turn
  // on the shift.  Every walk rebuilds at the same positions, so the same
  // windows take this shift in every walk.
  static constexpr bool recentres = true;
  template <int W, class At>
  [[gnu::always_inline]] void recentre(State<W>& st, Mask<double, W> redo, size_t u0, size_t pos, At&& at) const {
    using P = Pack<double, W>;
    const P zero = vx::splat<double, W>(0.0);
    State<W> t = st;
    std::apply([&](auto&... k) { ((k = zero), ...); }, t.comps());
    t.c = finite_mean<W>(u0, pos, at);
    t.s1 = t.s2 = t.peak = zero;
    for (size_t u = u0; u <= pos; ++u) {
      const P x = at(u);
      const P d = vx::select(vx::finite(x), x - t.c, zero);
      const P sq = d * d;
      t.s1 += d;
      t.s2 += sq;
      t.peak = sq > t.peak ? sq : t.peak;
    }
    t.high = t.peak;
    // (a mean beyond the range, of values near the largest, gives NaN or
    // infinite sums: those slots stay as they were)
    select_state(vx::both(redo, ok(t)), st, t);
  }
  // A state whose sum of squares overflowed gives a variance of +inf however
  // it got there; 0 over it while no sum of the values of a window of w
  // can overflow, as a rebuild's may (NaN: numpy's mean of such values).
  double step_broken_within(size_t w) const {
    if (kind == Spread::Var || kind == Spread::Std) return kInf;
    return std::numeric_limits<double>::max() / (4.0 * static_cast<double>(w));
  }
  // With q = n s2 - s1^2 (n^2 times the population variance), the variance
  // is q / (n (n - 1)): one division.  A window of fewer than two values
  // is one the run covers (its one value, the last finite one to enter,
  // ends the run; a window with an infinity is the frame's), so the value
  // of a covered window, 0 or NaN by the count, settles both.
  template <int W>
  [[gnu::always_inline]] Pack<double, W> value(const State<W>& st, Count<double, W> n) const {
    using P = Pack<double, W>;
    const P nan = vx::splat<double, W>(kNaN), zero = vx::splat<double, W>(0.0);
    const P N = vx::count_to_f64<W>(n);
    const P q = st.s2 * N - st.s1 * st.s1;
    const auto few = N < 2.0;  // (the count as a double: one comparison)
    // (q below 0 by rounding is 0)
    const P pos = vx::select(zero > q, zero, q);
    P var = vx::select(n > st.run, pos / (N * (N - 1.0)), vx::select(few, nan, zero));
    // (one test on the common path, of q, ahead of the division: q - q is
    // NaN exactly where q is NaN or infinite)
    const P off = q - q;
    if (__builtin_expect(some(off != off), 0)) {
      // n s2 leaves the range before the variance does (squares near 1e306
      // over a long window): the variance from s2 - s1 (s1 / n), the sum of
      // squared deviations from the mean that numpy takes.  NaN there, from
      // a window of two or more values, all finite (the frame answers for
      // infinities), is inf - inf of squares that overflowed: the variance
      // lies beyond the range, +inf (and a distance over it 0, or NaN where
      // the mean's sum overflowed too, as pandas and numpy give them).
      const P inf = vx::splat<double, W>(kInf);
      const P m2 = st.s2 - st.s1 * (st.s1 / N);
      const P far = vx::select(zero > m2, zero, vx::select(m2 < inf, m2, inf));
      var = vx::select(vx::both(off != off, n > st.run), far / (N - 1.0), var);
    }
    if (kind == Spread::Var) return var;
    const P sd = sqrt_of(var);
    if (kind == Spread::Std) return sd;
    const P mean = st.s1 / N;
    // no spread: the window's valid values all equal (its run); values a
    // few units in the last place apart (integers near 1e15 one apart)
    // have a spread that the deviations from the shift hold exactly, the
    // one the standard deviation gives
    const auto none = vx::either(few, st.run >= n);
    // (a spread whose squares fell below the normal range kept only their
    // bits above 2^-1074: q under n^2 2^-1035 may be off from its twelfth
    // digit on, and far below it in its first, as ts_corr's sides; values
    // 1e-160 apart gave +-inf and ratios 5% off.  The variance and standard
    // deviation keep it: their own value is that small.)
    // (compared at 2^64 times both sides, the same test: a product that
    // comes out subnormal costs this processor a slow step every window)
    const auto lost = q * 0x1p64 < (N * N) * 0x1p-971;
    const P r = kind == Spread::Stable ? (mean + st.c) / sd : ((st.last - st.c) - mean) / sd;
    return vx::select(vx::either(none, lost), nan, r);
  }
};

// ---------------------------------------------------------------- skewness and kurtosis

enum class Shape3 : uint8_t { Skew, Kurt };

// The power of two that brings |d| to [1, 2), slot by slot (1 for 0 and
// for values that are not finite).
template <int W>
[[gnu::always_inline]] inline Pack<double, W> unit_scale_of(Pack<double, W> d) {
  if constexpr (vx::is_vec_v<Pack<double, W>>) {
    Pack<double, W> r;
    for (int k = 0; k < W; ++k) r[k] = reduce::unit_scale(d[k]);
    return r;
  } else {
    return reduce::unit_scale(d);
  }
}

// Sums of d, d^2, d^3 and d^4; the value is the reductions' (no spread
// gives 0, fewer than 3 or 4 values NaN).  The cancellation in the value
// grows with the fourth power of the mean's distance from c in standard
// deviations, so c follows the data: once the mean is more than two
// standard deviations away, the entering value becomes c (`anchor`; the
// window's mean where the newest value is missing), and restart points
// come every 8 windows to drop what the moves rounded.
// The deviations are summed times a power of two `sc`: 1 for a shift of
// ordinary magnitude, else taken from the first deviation other than 0,
// and lowered when a deviation lies 2^128 beyond it.  Fourth powers of data
// near 1e-80 or 1e80 would leave the range of a double, while both
// statistics are free of the scale, and a power of two changes no bit.
template <int W, bool Stable>
struct ShapeState {
  Pack<double, W> c, sc, s1, s2, s3, s4, prev, peak;
  Count<double, W> run;
  auto fields() { return std::tie(c, sc, s1, s2, s3, s4, prev, peak, run); }
  auto comps() { return std::tuple<>{}; }
};
template <int W>
struct ShapeState<W, true> {
  Pack<double, W> c, sc, s1, s2, s3, s4, k1a, k1r, k2a, k2r, k3a, k3r, k4a, k4r, prev, peak;
  Count<double, W> run;
  auto fields() { return std::tie(c, sc, s1, s2, s3, s4, k1a, k1r, k2a, k2r, k3a, k3r, k4a, k4r, prev, peak, run); }
  auto comps() { return std::tie(k1a, k1r, k2a, k2r, k3a, k3r, k4a, k4r); }
};

template <bool Stable>
struct ShapeStat : MomentStat<Shape3> {
  static constexpr size_t restart_windows = 8;
  static constexpr size_t restart_least = 0;
  // (a flag of the type, as the spreads': the plain form's state of nine
  // fields stays in registers)
  static constexpr bool stable = Stable;
  template <int W>
  using State = ShapeState<W, Stable>;
  template <int W>
  [[gnu::always_inline]] void step(State<W>& st, const Step<W>& e) const {
    using P = Pack<double, W>;
    const P zero = vx::splat<double, W>(0.0);
    const auto [ux, uz, h] = std::apply(
        [&](auto&... k) { return deviations<W>(st, e, st.s1, st.s2, st.s3, st.s4, st.run, st.peak, k...); },
        st.comps());
    // A shift of ordinary magnitude starts at the scale 1; one of 0 or far
    // from 1 leaves the scale to the first deviation other than 0 (NaN until
    // then, when every finite value of the window equals c: its deviations,
    // and the sums, are 0 in any scale).
    const P one = vx::splat<double, W>(1.0);
    if (__builtin_expect(vx::any(h.fresh), 0)) {
      const P ac = vx::abs(st.c);
      const auto usual = vx::both(ac >= vx::splat<double, W>(0x1p-128), ac <= vx::splat<double, W>(0x1p128));
      st.sc = vx::select(h.fresh, vx::select(usual, one, vx::splat<double, W>(kNaN)), st.sc);
    }
    P dx = ux * st.sc, dz = uz * st.sc;
    P qx = dx * dx;
    // a scale still to take, or a deviation far beyond the scale (0, 1e-100,
    // 1), which takes the sums to its own, where the small ones are lost to
    // rounding anyway (the scale is taken from ux: the scaled value may have
    // overflowed)
    const auto rescale = vx::negate(qx <= vx::splat<double, W>(0x1p256));
    if (__builtin_expect(vx::any(rescale), 0)) {
      const auto unset = st.sc != st.sc;
      const auto take = vx::both(unset, ux != zero);
      const auto far = vx::both(vx::negate(unset), rescale);
      const P sc = vx::select(vx::either(take, far), unit_scale_of<W>(ux), st.sc);
      const P r = vx::select(far, sc / st.sc, one), r2 = r * r, r3 = r2 * r, r4 = r2 * r2;
      st.sc = sc;
      const P scd = vx::select(sc != sc, zero, sc);
      dx = ux * scd;
      dz = uz * scd;
      qx = dx * dx;
      st.s1 = st.s1 * r, st.s2 = st.s2 * r2, st.s3 = st.s3 * r3, st.s4 = st.s4 * r4;
      if constexpr (Stable) {
        st.k1a = st.k1a * r, st.k1r = st.k1r * r;
        st.k2a = st.k2a * r2, st.k2r = st.k2r * r2;
        st.k3a = st.k3a * r3, st.k3r = st.k3r * r3;
        st.k4a = st.k4a * r4, st.k4r = st.k4r * r4;
      }
      st.peak = st.peak * r4;
    }
    const P qz = dz * dz, q4 = qx * qx;
    if constexpr (Stable) {
      move_sum<W>(true, st.s1, st.k1a, st.k1r, dx, e.finx, dz, e.fino);
      move_sum<W>(true, st.s2, st.k2a, st.k2r, qx, e.finx, qz, e.fino);
      move_sum<W>(true, st.s3, st.k3a, st.k3r, dx * qx, e.finx, dz * qz, e.fino);
      move_sum<W>(true, st.s4, st.k4a, st.k4r, q4, e.finx, qz * qz, e.fino);
    } else {
      st.s1 += dx - dz;  // dx and dz are 0 where not finite
      st.s2 += qx - qz;
      st.s3 += dx * qx - dz * qz;
      st.s4 += q4 - qz * qz;
    }
    st.peak = vx::select(q4 > st.peak, q4, st.peak);
    extend_run<W>(st.prev, st.run, e.xv, e.finx);
    // drifted: the window's mean more than two standard deviations from c
    // (5 s1^2 > 4 n s2); windows that hold infinities after the step are
    // left alone (n counts them), but the step that takes the last one out
    // is not: its value is read from this state, so a shift left far off
    // while the infinity was in would cost it the digits of its powers
    // (slot by slot: a slot never depends on its neighbours)
    const P N = vx::count_to_f64<W>(e.n);
    const auto off = (st.s1 * st.s1) * 5.0 > (N * st.s2) * 4.0;
    if (__builtin_expect(vx::any(off), 0)) {
      auto drifted = vx::both(off, vx::either(e.finx, vx::negate(e.okx)));
      if (__builtin_expect(e.inf, 0)) {
        Count<double, W> fx{}, fo{};
        vx::count_if(fx, e.finx);
        vx::count_if(fo, e.fino);
        drifted = vx::both(drifted, e.nf0 + fx - fo == e.n);
      }
      if (vx::any(drifted)) {
        // A value that leaves beside a missing one can leave the window far
        // from c too: c moves to the window's mean there (no value enters to
        // take), and a move that cancels too much rebuilds (peak)
        const P cm = st.c + (st.s1 / N) / st.sc;
        const P dm = (cm - st.c) * st.sc;
        anchor(st, drifted, vx::select(e.finx, e.xv, cm), vx::select(e.finx, dx, dm), N);
      }
      // a far-out first value that has left (1e30 before values near 1): the
      // window's deviations are all equal to its distance, as the spreads
      // find them, and the window is rebuilt (the shift's test implies off)
      st.peak = vx::select(shift_far<W>(st.s1, st.s2, e.n), vx::splat<double, W>(kInf), st.peak);
    }
  }
  // A window of M values (finite or missing) in one go, the plain form
  // only: the deviations from the first valid value, their mean, and the
  // sums of powers of the deviations from that mean (two passes: no
  // cancellation for the value to undo), scaled by a power of two where the
  // largest would leave the range in its fourth power.  The shift kept is
  // the window's mean, whose magnitude the floor of no spread takes; a
  // window of equal values has sums of 0, which give what the run would.
  template <size_t M, int W>
    requires(!Stable)
  [[gnu::always_inline]] void afresh(State<W>& st, const Pack<double, W>* x, Count<double, W> n, bool) const {
    using P = Pack<double, W>;
    const P zero = vx::splat<double, W>(0.0), one = vx::splat<double, W>(1.0);
    P c = x[M - 1];
    for (size_t v = M - 1; v-- > 0;) c = vx::select(vx::not_nan(x[v]), x[v], c);
    P d[M];
    P s = zero;
    for (size_t v = 0; v < M; ++v) {
      d[v] = vx::select(vx::not_nan(x[v]), x[v] - c, zero);
      s += d[v];
    }
    const P N = vx::count_to_f64<W>(n);
    const P m = vx::select(N > zero, s / N, zero);
    P big = zero;
    for (size_t v = 0; v < M; ++v) {
      d[v] = vx::select(vx::not_nan(x[v]), d[v] - m, zero);
      const P a = vx::abs(d[v]);
      big = a > big ? a : big;
    }
    P sc = one;
    const auto odd = vx::both(big > zero, vx::either(big < vx::splat<double, W>(0x1p-200),
                                                     big > vx::splat<double, W>(0x1p200)));
    if (__builtin_expect(vx::any(odd), 0)) sc = vx::select(odd, unit_scale_of<W>(big), one);
    P s1 = zero, s2 = zero, s3 = zero, s4 = zero;
    for (size_t v = 0; v < M; ++v) {
      const P e = d[v] * sc, q = e * e;
      s1 += e;
      s2 += q;
      s3 += e * q;
      s4 += q * q;
    }
    st.c = c + m;
    st.sc = sc;
    st.s1 = s1;
    st.s2 = s2;
    st.s3 = s3;
    st.s4 = s4;
    st.prev = c;
    st.peak = zero;
    st.run = Count<double, W>{};
  }
  // Moves the shift of the slots in m to the value x that just entered (d =
  // x - c, exact wherever c is far from zero, x being close to it): the sums
  // of powers of the deviations from x follow from the binomial expansion,
  // so the powers never magnify a distance the level has travelled.
  template <int W, class M>
  [[gnu::always_inline]] void anchor(State<W>& st, M m, Pack<double, W> x, Pack<double, W> d,
                                     Pack<double, W> N) const {
    using P = Pack<double, W>;
    const P zero = vx::splat<double, W>(0.0);
    P s1 = st.s1, s2 = st.s2, s3 = st.s3, s4 = st.s4;
    if constexpr (Stable) {
      s1 = (s1 - st.k1a) - st.k1r;
      s2 = (s2 - st.k2a) - st.k2r;
      s3 = (s3 - st.k3a) - st.k3r;
      s4 = (s4 - st.k4a) - st.k4r;
    }
    const P t = vx::select(m, d, zero);
    const P nt = N * t;
    st.s4 = vx::select(m, s4 - t * ((4.0 * s3) - t * ((6.0 * s2) - t * ((4.0 * s1) - nt))), st.s4);
    st.s3 = vx::select(m, s3 - t * ((3.0 * s2) - t * ((3.0 * s1) - nt)), st.s3);
    st.s2 = vx::select(m, s2 - t * ((2.0 * s1) - nt), st.s2);
    st.s1 = vx::select(m, s1 - nt, st.s1);
    st.c = vx::select(m, x, st.c);
    // the move cancels as much as its largest terms, and heals nothing
    // cancelled before it
    const P moved = N * ((t * t) * (t * t));
    st.peak = vx::select(vx::both(m, moved > st.peak), moved, st.peak);
    std::apply([&](auto&... k) { zero_where(m, k...); }, st.comps());
  }
  // A far-out value that has left takes the window's own fourth powers with
  // it (see SpreadStat); the sums of lower powers then hold too.
  template <int W>
  [[gnu::always_inline]] Mask<double, W> ok(const State<W>& st) const {
    return vx::both(vx::finite(st.s4), st.s4 >= st.peak * 0x1p-20);
  }
  // The reductions' skewness and kurtosis, a pack of windows at once; a
  // window of equal values has no spread (0) whatever residue its sums hold.
  template <int W>
  [[gnu::always_inline]] Pack<double, W> value(const State<W>& st, Count<double, W> n) const {
    using P = Pack<double, W>;
    const P N = vx::count_to_f64<W>(n);
    const P mag = vx::abs(st.c) * vx::select(st.sc != st.sc, vx::splat<double, W>(0.0), st.sc);
    const bool skew = kind == Shape3::Skew;
    const P r = skew ? reduce::skew_of(N, st.s1, st.s2, st.s3, mag)
                 : reduce::kurt_of(N, st.s1, st.s2, st.s3, st.s4, mag);
    const auto few = n < vx::splat<vx::int_of<double>, W>(skew ? 3 : 4);
    return vx::select(few, vx::splat<double, W>(kNaN), vx::select(st.run >= n, P{}, r));
  }
};

// ---------------------------------------------------------------- the least-squares line

enum class Line : uint8_t { Fit, Forecast, Slope, Intercept };

// The line through the window's valid values against their ranks 1 .. n
// (a missing value takes no rank).  Sums Sy of d and Sxy of rank * d;
// removing the oldest value (rank 1) lowers every other rank by one: Sxy -=
// Sy.  With kbar = (n + 1) / 2 and Sxx = n (n^2 - 1) / 12 (the centred sum
// of squared ranks, in closed form), slope = (Sxy - kbar Sy) / Sxx,
// intercept = mean - slope kbar (the line at rank 0), the fit at rank n and
// the forecast at rank n + 1.
struct LineStat : MomentStat<Line> {
  // sxy is kept times this power of two: it weighs each deviation by its
  // rank, so it would leave the range w times before the deviations do
  // (1e306 among 250 values), and ranks up to 65,536 times it stay below 1.
  // A power of two scales every rounding exactly, so the line keeps its
  // bits but where k d 2^-16 falls below the normal doubles (deviations
  // under about 1e-303).  (A constant: a member of the statistic is read
  // again after every store of the walk, which cost the line a sixth.)
  static constexpr double rank_scale = 0x1p-16;
  template <int W>
  struct State {
    Pack<double, W> c, sy, sxy, kya, kyr, kxya, kxyr, s2, peak;
    auto fields() { return std::tie(c, sy, sxy, kya, kyr, kxya, kxyr, s2, peak); }
  };
  template <int W>
  [[gnu::always_inline]] void step(State<W>& st, const Step<W>& e) const {
    using P = Pack<double, W>;
    const P zero = vx::splat<double, W>(0.0);
    const auto [dx, dz, h] = deviations<W>(st, e, st.sy, st.sxy, st.kya, st.kyr, st.kxya, st.kxyr, st.s2, st.peak);
    // the window's sum of d^2 and the largest d^2 since the state was built,
    // for the checks alone (plain additions are enough): a far-out value
    // that has left takes the window's own sums with it (see SpreadStat),
    // and a shift far from the window's values (a far-out first value)
    // makes the slope's sums cancel as the spread's do
    const P sq = dx * dx;
    st.s2 = st.s2 + (sq - dz * dz);
    st.peak = vx::select(sq > st.peak, sq, st.peak);
    // the entering value takes rank n (valid values after the step, infinities included)
    const P wx = dx * (vx::count_to_f64<W>(e.n) * rank_scale);
    const P sy = st.sy;
    if (stable) {
      kahan_add(st.sxy, st.kxyr, -(sy * rank_scale), e.oko);
      kahan_add(st.sy, st.kyr, -dz, e.fino);
      kahan_add(st.sxy, st.kxya, wx, e.finx);
      kahan_add(st.sy, st.kya, dx, e.finx);
    } else {
      st.sxy += wx - vx::select(e.oko, sy * rank_scale, zero);
      st.sy = sy + (dx - dz);
    }
    st.peak = vx::select(shift_far<W>(st.sy, st.s2, e.n), vx::splat<double, W>(kInf), st.peak);
  }
  template <int W>
  [[gnu::always_inline]] Mask<double, W> ok(const State<W>& st) const {
    // (2^-40 of the largest square: the sums are linear in d, so they keep
    // the bits of 2^-20 of the largest |d|; a sum of squares that overflowed
    // tells nothing, as a far-out shift left the window's deviations all
    // equal to it: the window is rebuilt while it lasts)
    return vx::both(vx::both(vx::finite(st.sxy + st.sy), st.s2 < vx::splat<double, W>(kInf)),
                    st.s2 >= st.peak * 0x1p-40);
  }
  // A window held broken (its squares overflow from any shift; see the
  // frame's Holds) steps on while the sums the line reads are finite and
  // none of the values that broke it has left: its far values outweigh the
  // rest in either sums, stepped or rebuilt, but one that leaves takes the
  // bits of those nearer 0 with it (1e243 leaving beside 1e188), and turns
  // the sum of squares from inf to NaN.
  double step_broken_within(size_t) const { return kInf; }
  template <int W>
  [[gnu::always_inline]] Mask<double, W> held(const State<W>& st) const {
    return vx::both(vx::both(vx::finite(st.sy), vx::finite(st.sxy)), st.s2 == vx::splat<double, W>(kInf));
  }
  // The state of the window [u0, pos] summed from the shift c.
  template <int W, class At>
  [[gnu::always_inline]] State<W> summed_from(Pack<double, W> c, size_t u0, size_t pos, At&& at) const {
    using P = Pack<double, W>;
    const P zero = vx::splat<double, W>(0.0), one = vx::splat<double, W>(1.0);
    State<W> t{};
    t.c = c;
    // (a value's rank counts the valid values up to it, infinities included,
    // as the steps give it)
    P rank = zero;
    for (size_t u = u0; u <= pos; ++u) {
      const P x = at(u);
      rank += vx::select(vx::not_nan(x), one, zero);
      const P d = vx::select(vx::finite(x), x - t.c, zero);
      const P sq = d * d;
      t.sy += d;
      t.sxy += d * (rank * rank_scale);
      t.s2 += sq;
      t.peak = sq > t.peak ? sq : t.peak;
    }
    return t;
  }
  // A rebuilt window whose sums the line reads overflow from its shift (a
  // first value of 1e300 among ordinary ones: every deviation is about
  // -1e300, and their sum weighted by rank leaves the range past some 19,000
  // values, where the line itself is finite) sums again from the mean of its
  // finite values; slots whose sums stay out of range keep theirs.
  static constexpr bool recentres = true;
  template <int W, class At>
  [[gnu::always_inline]] void recentre(State<W>& st, Mask<double, W> redo, size_t u0, size_t pos, At&& at) const {
    redo = vx::both(redo, vx::negate(held(st)));
    if (!vx::any(redo)) return;
    State<W> t = summed_from<W>(finite_mean<W>(u0, pos, at), u0, pos, at);
    select_state(vx::both(redo, held(t)), st, t);
  }
  // A window that starts a hold sums again from its newest finite value, as
  // ComoveStat::reshift does.
  template <int W, class At>
  [[gnu::always_inline]] Mask<double, W> reshift(State<W>& st, Mask<double, W> m, size_t u0, size_t pos,
                                                 At&& at) const {
    using P = Pack<double, W>;
    P c = vx::splat<double, W>(kNaN);
    for (size_t u = pos + 1; u-- > u0;) {
      const P x = at(u);
      c = vx::select(vx::both(vx::finite(x), vx::negate(vx::not_nan(c))), x, c);
    }
    State<W> t = summed_from<W>(c, u0, pos, at);
    const auto keep = vx::both(m, held(t));
    select_state(keep, st, t);
    return keep;
  }
  template <int W>
  [[gnu::always_inline]] Pack<double, W> value(const State<W>& st, Count<double, W> n) const {
    using P = Pack<double, W>;
    const P N = vx::count_to_f64<W>(n);
    const P kbar = (N + 1.0) * 0.5;
    const P sxx = (N * (N * N - 1.0)) / 12.0;
    const P slope = ((st.sxy - (kbar * rank_scale) * st.sy) / sxx) * (1.0 / rank_scale);
    const P mean = st.sy / N;
    P r;
    switch (kind) {
      case Line::Slope: r = slope; break;
      case Line::Intercept: r = (mean - slope * kbar) + st.c; break;
      case Line::Fit: r = (mean + slope * (N - kbar)) + st.c; break;
      default: r = (mean + slope * ((N + 1.0) - kbar)) + st.c; break;
    }
    return vx::select(n < vx::splat<vx::int_of<double>, W>(2), vx::splat<double, W>(kNaN), r);
  }
};

// ---------------------------------------------------------------- covariance and correlation

enum class Comove : uint8_t { Cov, Corr };

// (sxy - sx sy / n) / (n - 1) with sx sy taken as the product of their
// mantissas and a power of two: sums in range whose product is not (a value
// near the largest double beside small ones) give the covariance, often
// back in range, instead of inf.
inline double cov_scaled(double sxy, double sx, double sy, double n) {
  int ex = 0, ey = 0;
  const double mx = std::frexp(sx, &ex), my = std::frexp(sy, &ey);
  const int e = ex + ey;
  return std::ldexp((std::ldexp(sxy, -e) - (mx * my) / n) / (n - 1.0), e);
}

// A covariance of two or more pairs that came out inf or NaN.  Sums beyond
// the range (of finite values: the frame answers for infinities) cannot tell
// a covariance beyond it from one within it (inf - inf, or inf of a sum the
// difference would bring back): NaN.  From sums within it, the product or
// the difference overflowed: taken again by cov_scaled.
inline double cov_beyond_range(double sxy, double sx, double sy, double n) {
  if (!(std::isfinite(sxy) && std::isfinite(sx) && std::isfinite(sy))) return kNaN;
  return cov_scaled(sxy, sx, sy, n);
}

// Pairs (x, y): valid when neither is missing.  Sums of dx, dy, dx^2, dy^2
// and dx dy, each side with its own shift.  Covariance with divisor n - 1;
// correlation NaN where either side has no spread (the correlation keeps
// a run of equal values per side).  The state of the plain form carries no
// compensations (as the spreads' does not): thirteen fields, where the
// stable form carries twenty-three.
template <int W, bool Stable>
struct ComoveState {
  Pack<double, W> c, cy, sx, sy, sxx, syy, sxy, px, py, peakx, peaky;
  Count<double, W> rx, ry;
  auto fields() { return std::tie(c, cy, sx, sy, sxx, syy, sxy, px, py, peakx, peaky, rx, ry); }
  auto comps() { return std::tuple<>{}; }
};
template <int W>
struct ComoveState<W, true> {
  Pack<double, W> c, cy, sx, sy, sxx, syy, sxy;
  Pack<double, W> kxa, kxr, kya, kyr, kxxa, kxxr, kyya, kyyr, kxya, kxyr, px, py, peakx, peaky;
  Count<double, W> rx, ry;
  auto fields() {
    return std::tie(c, cy, sx, sy, sxx, syy, sxy, kxa, kxr, kya, kyr, kxxa, kxxr, kyya, kyyr, kxya, kxyr, px, py,
                    peakx, peaky, rx, ry);
  }
  auto comps() { return std::tie(kxa, kxr, kya, kyr, kxxa, kxxr, kyya, kyyr, kxya, kxyr); }
};

template <bool Stable>
struct ComoveStat : MomentStat<Comove> {
  static constexpr int inputs = 2;
  static constexpr size_t direct_max = 4;  // (see MomentStat)
  static constexpr bool stable = Stable;
  template <int W>
  using State = ComoveState<W, Stable>;
  template <int W>
  [[gnu::always_inline]] void step(State<W>& st, const Step2<W>& e) const {
    using P = Pack<double, W>;
    const P zero = vx::splat<double, W>(0.0);
    const auto [dx, dz, h] = std::apply(
        [&](auto&... k) {
          return deviations<W>(st, e, st.sx, st.sy, st.sxx, st.syy, st.sxy, k..., st.peakx, st.peaky);
        },
        st.comps());
    // the second side's shift enters with the first's
    st.cy = vx::select(vx::both(h.fresh, e.finx), e.yv, st.cy);
    const P ex = vx::select(e.finx, e.yv - st.cy, zero), ez = vx::select(e.fino, e.oy - st.cy, zero);
    const P qx = dx * dx, qy = ex * ex;
    if constexpr (Stable) {
      move_sum<W>(true, st.sx, st.kxa, st.kxr, dx, e.finx, dz, e.fino);
      move_sum<W>(true, st.sy, st.kya, st.kyr, ex, e.finx, ez, e.fino);
      move_sum<W>(true, st.sxx, st.kxxa, st.kxxr, qx, e.finx, dz * dz, e.fino);
      move_sum<W>(true, st.syy, st.kyya, st.kyyr, qy, e.finx, ez * ez, e.fino);
    } else {
      st.sx += dx - dz;  // the deviations are 0 where not finite
      st.sy += ex - ez;
      st.sxx += qx - dz * dz;
      st.syy += qy - ez * ez;
    }
    // (each side's own: a window held broken by one side still checks the
    // other's shift, see held)
    const P topx = vx::select(qx > st.peakx, qx, st.peakx), topy = vx::select(qy > st.peaky, qy, st.peaky);
    st.peakx = vx::select(shift_far<W>(st.sx, st.sxx, topx, e.n), vx::splat<double, W>(kInf), topx);
    st.peaky = vx::select(shift_far<W>(st.sy, st.syy, topy, e.n), vx::splat<double, W>(kInf), topy);
    if constexpr (Stable)
      move_sum<W>(true, st.sxy, st.kxya, st.kxyr, dx * ex, e.finx, dz * ez, e.fino);
    else
      st.sxy += dx * ex - dz * ez;
    if (kind == Comove::Corr) {
      extend_run<W>(st.px, st.rx, e.xv, e.finx);
      extend_run<W>(st.py, st.ry, e.yv, e.finx);
    }
  }
  // Sums in range (|sxy| <= (sxx + syy) / 2, halved: each side may lie
  // near the largest double), sx^2 and sy^2 too (see SpreadStat::ok); a
  // far-out value that has left (see SpreadStat)
  template <int W>
  [[gnu::always_inline]] Mask<double, W> ok(const State<W>& st) const {
    const Pack<double, W> x2 = st.sxx + st.sx * st.sx, y2 = st.syy + st.sy * st.sy;
    return vx::both(vx::finite(x2 * 0.5 + y2 * 0.5),
                    vx::both(st.sxx >= st.peakx * 0x1p-20, st.syy >= st.peaky * 0x1p-20));
  }
  // A window held broken (a side's squares overflow from any shift; see the
  // frame's Holds) steps on while the sums the covariance reads are finite
  // and each side keeps its checks: a side that did not break has lost no
  // far-out value and its shift is not far, and a broken side, whose far
  // values outweigh the rest, has lost none of them (its sum of squares is
  // inf, NaN once one has left: the hold may rest on the other side); the
  // correlation is NaN there however it got there.
  template <int W>
  [[gnu::always_inline]] Mask<double, W> held(const State<W>& st) const {
    if (kind == Comove::Corr) return vx::finite(vx::splat<double, W>(0.0));
    const Pack<double, W> inf = vx::splat<double, W>(kInf);
    const auto kept_x = vx::either(st.sxx == inf, st.sxx >= st.peakx * 0x1p-20);
    const auto kept_y = vx::either(st.syy == inf, st.syy >= st.peaky * 0x1p-20);
    return vx::both(vx::both(vx::finite(st.sx), vx::finite(st.sy)),
                    vx::both(vx::finite(st.sxy), vx::both(kept_x, kept_y)));
  }
  // The state of the window [u0, pos] summed from the shifts c, cy (the
  // runs as st holds them: they do not turn on the shifts).
  template <int W, class At>
  [[gnu::always_inline]] State<W> summed_from(const State<W>& st, Pack<double, W> c, Pack<double, W> cy, size_t u0,
                                              size_t pos, At&& at) const {
    using P = Pack<double, W>;
    const P zero = vx::splat<double, W>(0.0);
    State<W> t = st;
    t.c = c;
    t.cy = cy;
    t.sx = t.sy = t.sxx = t.syy = t.sxy = t.peakx = t.peaky = zero;
    std::apply([&](auto&... k) { ((k = zero), ...); }, t.comps());
    for (size_t u = u0; u <= pos; ++u) {
      const auto v = at(u);
      const auto fin = vx::both(vx::finite(v.x), vx::finite(v.y));
      const P dx = vx::select(fin, v.x - t.c, zero), dy = vx::select(fin, v.y - t.cy, zero);
      const P qx = dx * dx, qy = dy * dy;
      t.sx += dx;
      t.sy += dy;
      t.sxx += qx;
      t.syy += qy;
      t.sxy += dx * dy;
      t.peakx = qx > t.peakx ? qx : t.peakx;
      t.peaky = qy > t.peaky ? qy : t.peaky;
    }
    return t;
  }
  // A rebuilt window whose squared deviations overflow from its shifts (a
  // side's first value far from the rest) sums again from the means of the
  // finite pairs, as SpreadStat::recentre does.
  static constexpr bool recentres = true;
  template <int W, class At>
  [[gnu::always_inline]] void recentre(State<W>& st, Mask<double, W> redo, size_t u0, size_t pos, At&& at) const {
    using P = Pack<double, W>;
    const P zero = vx::splat<double, W>(0.0);
    P sx = zero, sy = zero;
    Count<double, W> n{};
    for (size_t u = u0; u <= pos; ++u) {
      const auto v = at(u);
      const auto fin = vx::both(vx::finite(v.x), vx::finite(v.y));
      sx += vx::select(fin, v.x, zero);
      sy += vx::select(fin, v.y, zero);
      vx::count_if(n, fin);
    }
    const P N = vx::count_to_f64<W>(n);
    State<W> t = summed_from(st, sx / N, sy / N, u0, pos, at);
    // (means beyond the range leave those slots as they were; a window whose
    // squares overflow from any shift takes its mean where the covariance's
    // sums from the first value left the range and those from the mean do
    // not: 1e306 first among ordinary values)
    const auto better = vx::both(held(t), vx::negate(held(st)));
    select_state(vx::both(redo, vx::either(ok(t), better)), st, t);
  }
  // A window that starts a hold (see held) sums again from its newest
  // finite pair, which stays in it while the hold lasts: a shift that
  // leaves (the window's first value, far out) would leave every deviation
  // of the others off by itself.  Returns the slots of m that take it and
  // stay held.
  template <int W, class At>
  [[gnu::always_inline]] Mask<double, W> reshift(State<W>& st, Mask<double, W> m, size_t u0, size_t pos,
                                                 At&& at) const {
    using P = Pack<double, W>;
    P c = vx::splat<double, W>(kNaN), cy = c;
    for (size_t u = pos + 1; u-- > u0;) {
      const auto v = at(u);
      const auto take = vx::both(vx::both(vx::finite(v.x), vx::finite(v.y)), vx::negate(vx::not_nan(c)));
      c = vx::select(take, v.x, c);
      cy = vx::select(take, v.y, cy);
    }
    State<W> t = summed_from(st, c, cy, u0, pos, at);
    const auto keep = vx::both(m, held(t));
    select_state(keep, st, t);
    return keep;
  }
  // A side whose sum of squares overflowed gives a correlation of NaN
  // however it got there; the covariance steps on while `held`.
  double step_broken_within(size_t) const { return kInf; }
  template <int W>
  [[gnu::always_inline]] Pack<double, W> value(const State<W>& st, Count<double, W> n) const {
    using P = Pack<double, W>;
    const P nan = vx::splat<double, W>(kNaN);
    const P N = vx::count_to_f64<W>(n);
    const auto few = n < vx::splat<vx::int_of<double>, W>(2);
    if (kind == Comove::Cov) {
      P r = vx::select(few, nan, (st.sxy - (st.sx * st.sy) / N) / (N - 1.0));
      // A finite covariance comes from finite sums; the rare rest is
      // settled slot by slot (cov_beyond_range).
      const auto redo = vx::both(vx::negate(vx::finite(r)), vx::negate(few));
      if (__builtin_expect(vx::any(redo), 0)) {
        if constexpr (vx::is_vec_v<P>) {
          for (size_t k = 0; k < sizeof(P) / sizeof(double); ++k)
            if (redo[k]) r[k] = cov_beyond_range(st.sxy[k], st.sx[k], st.sy[k], N[k]);
        } else {
          r = cov_beyond_range(st.sxy, st.sx, st.sy, N);
        }
      }
      return r;
    }
    // with the means mx, my and the sums of squared deviations from them
    // qx = sxx - sx mx, qy = syy - sy my (n times the population variances),
    // the correlation is (sxy - sx my) / (sqrt(qx) sqrt(qy)): three
    // divisions, and no product larger than the sums themselves
    const P mx = st.sx / N, my = st.sy / N;
    const P qx = st.sxx - st.sx * mx, qy = st.syy - st.sy * my;
    // A side without spread is one whose valid values are all equal, which
    // the runs find exactly; values a few units in the last place apart
    // (integers near 1e15 one apart) have a spread that the deviations from
    // the shift hold exactly, and correlate as the whole lane does
    const auto flat = vx::either(st.rx >= n, st.ry >= n);
    // A side whose squared deviations left the range of doubles has lost its
    // spread: below the normal range (values within about 1e-154 of their
    // mean) each square keeps only the bits above 2^-1074, so a sum under
    // n 2^-1035 may be off from its twelfth digit on, and far below it in its
    // first (a perfect correlation came out 0.5 or 1.24); an infinite one
    // (values beyond about 1e154) made a finite covariance over it 0.
    // (2^64 times both sides, as for the single spreads)
    const P lost = N * 0x1p-971;
    const auto beyond =
        vx::either(vx::either(qx * 0x1p64 < lost, qy * 0x1p64 < lost), vx::negate(vx::finite(qx * 0.5 + qy * 0.5)));
    const auto none = vx::either(vx::either(few, flat), beyond);
    P r = (st.sxy - st.sx * my) / (sqrt_of(qx) * sqrt_of(qy));
    // (rounding takes a perfect correlation a unit or so past 1: within
    // [-1, 1], as numpy and pandas give it)
    const P one = vx::splat<double, W>(1.0), minus = vx::splat<double, W>(-1.0);
    r = vx::select(r > one, one, vx::select(r < minus, minus, r));
    return vx::select(none, nan, r);
  }
};

// ---------------------------------------------------------------- product

enum class Product : uint8_t { Prod, GeoMean };

// std::frexp without the library call for normal numbers (the walks call it
// three times a step); zeros, subnormals, infinities and NaN go to the library.
[[gnu::always_inline]] inline double split_exponent(double x, int* e) {
  const uint64_t bits = std::bit_cast<uint64_t>(x);
  const uint64_t biased = (bits >> 52) & 0x7ff;
  if (biased == 0 || biased == 0x7ff) [[unlikely]]
    return std::frexp(x, e);
  *e = static_cast<int>(biased) - 1022;
  return std::bit_cast<double>((bits & ~(uint64_t{0x7ff} << 52)) | (uint64_t{1022} << 52));
}

// The product of the window's valid values kept as the products of the
// values that entered and of those that left since the restart, each a
// mantissa in [0.5, 1) (by magnitude) and a power of two, so neither
// overflows or underflows and the state recovers by itself when large or
// small values leave; the two chains of multiplications run side by side
// and the one division a step is off them.  Zeros are counted apart (their
// leaving needs no division), the negative ones too, for the sign of a zero
// product; an infinity gives +-inf by the sign of the other values, NaN
// beside a zero.  An empty window's product is 1 and has
// no geometric mean.  The geometric mean of a negative product of two or
// more values is NaN.  Scalar walks only.
struct ProductStat {
  static constexpr bool nan_with_infinities = false;
  static constexpr bool packs = false;
  static constexpr size_t direct_max = 8;
  static constexpr size_t restart_windows = 8;  // products of many roundings: restart often
  Product kind = Product::Prod;
  double empty_value() const { return kind == Product::Prod ? 1.0 : kNaN; }

  template <int W>
  struct State {
    static_assert(W == 1);
    double in, in_expo, out, out_expo;  // mantissa 0: the empty product (1)
    uint64_t zeros, negative_zeros;
    auto fields() { return std::tie(in, in_expo, out, out_expo, zeros, negative_zeros); }
  };
  // m *= x as mantissa and exponent (m 0 stands for 1).
  [[gnu::always_inline]] static void times(double& m, double& expo, double x) {
    int k = 0;
    const double t = (m == 0.0 ? 1.0 : m) * split_exponent(x, &k);
    int j = 0;
    m = split_exponent(t, &j);
    expo += k + j;
  }
  template <int W>
  [[gnu::always_inline]] void step(State<W>& st, const Step<W>& e) const {
    if (e.finx) {
      if (e.xv == 0.0) {
        ++st.zeros;
        st.negative_zeros += std::signbit(e.xv);
      } else {
        times(st.in, st.in_expo, e.xv);
      }
    }
    if (e.fino) {
      if (e.ov == 0.0) {
        --st.zeros;
        st.negative_zeros -= std::signbit(e.ov);
      } else {
        times(st.out, st.out_expo, e.ov);
      }
    }
  }
  double finish(uint64_t n, double mant, double expo) const;
  template <int W>
  [[gnu::always_inline]] double value(const State<W>& st, uint64_t n) const {
    if (st.zeros) {
      // a product with a zero factor is a zero signed as the product of the signs
      const bool neg = ((st.in < 0.0) != (st.out < 0.0)) != (st.negative_zeros % 2 == 1);
      return kind == Product::Prod && neg ? -0.0 : 0.0;
    }
    const double a = st.in == 0.0 ? 1.0 : st.in, b = st.out == 0.0 ? 1.0 : st.out;
    return finish(n, a / b, st.in_expo - st.out_expo);
  }
  template <int W>
  [[gnu::always_inline]] double with_infinities(const State<W>& st, uint64_t n, uint64_t, uint64_t ninf) const {
    if (st.zeros) return kNaN;  // 0 * inf
    const bool neg = ((st.in < 0.0) != (st.out < 0.0)) != (ninf % 2 == 1);
    if (kind == Product::Prod) return neg ? -kInf : kInf;
    if (neg) return n == 1 ? -kInf : kNaN;
    return kInf;
  }
};

}  // namespace vornix::rolling
