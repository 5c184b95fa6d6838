// The frame of every running-window statistic along an axis.
//
// A statistic supplies only its window arithmetic:
//
//   template <int W> struct State;               with `auto fields()` tying its members
//   template <int W> void step(State<W>&, const Step<W>&) const;
//                                                one value enters, one leaves
//   template <int W> Pack<double, W> value(const State<W>&, Count<double, W> n) const;
//   double empty_value() const;                  the value of a window of 0 positions
//   static constexpr bool nan_with_infinities;   an infinity in the window gives NaN
//                                                (otherwise +inf, -inf, or NaN for both)
//   static constexpr size_t direct_max;          windows up to this long are summed afresh
//
// and, where it needs them, these optional members:
//
//   static constexpr int inputs = 2;             pairs of values from two arrays: step
//                                                gets a Step2 (x and y of each pair)
//   static constexpr bool packs = false;         scalar walks only (no vector clones)
//   static constexpr size_t restart_windows;     windows between restart points (64)
//   static constexpr size_t restart_least;       positions between them at least (1024;
//                                                4096 without vector walks)
//   template <int W> Mask<double, W> ok(const State<W>&) const;
//                                                false where the state is no longer
//                                                finite: the window is summed afresh
//   template <int W> Pack<double, W> with_infinities(const State<W>&, n, pinf, ninf) const;
//                                                the value of a window that holds
//                                                infinities (instead of the sign rule)
//   static constexpr bool adds_values;           a step where nothing leaves is
//                                                st.s += xv and nothing else (windows
//                                                summed afresh are added up by the frame)
//   template <size_t M, int W> void afresh(State<W>&, const Pack<double, W>* x,
//                                          Count<double, W> n, bool far) const;
//                                                a window of M values (up to direct_max,
//                                                finite or missing; n valid) built in one
//                                                go: every walk builds such windows so (a
//                                                slot with an infinity takes the steps,
//                                                the others keep this), so its bits need
//                                                not be those of the steps; far: some
//                                                value may lie beyond kSquaresFit
//   template <int W> struct Groups;              a long window rebuilt in four groups of
//   group(Groups<W>&, x, ok, integral_constant<A>), grouped(State<W>&, const Groups<W>&, n, newest)
//                                                sums (grouped_window): each value to
//                                                group A, the groups joined at the end
//
// and the frame owns the rest: reading cells as doubles (missing is NaN),
// counting valid values and infinities (which never enter the arithmetic),
// min_periods, windows emptied of valid values (the state starts afresh, so
// no rounding residue stays behind), the walks, the vector paths and `par`.
//
// Restart points fix the arithmetic of a lane whatever walks it: at every
// position p that is a multiple of B (chosen from the lane length and the
// window alone, restart_interval) the state is rebuilt from the values of
// the window ending at p, as if the lane started there (value by value, or
// for a statistic with Groups and a window longer than direct_max in four
// groups of sums, the value at u in group (p - u) mod 4); other positions
// step the state of p - 1.  So
// pieces of a lane cut at restart points can run anywhere, in any order, and
// give the same bits:
//   - one lane walked element by element;
//   - lanes that sit next to each other in memory (axis 0 of C-order data)
//     walked row by row, a pack holding neighbouring lanes;
//   - pieces of one lane side by side in the slots of a pack (the pieces at
//     the lane's ends too, reading NaN outside it: short lanes as well);
//   - with `par`, lanes, blocks of lanes and ranges of pieces on the pool.
// Short windows (up to direct_max) restart at every position: each value is
// the window's own values added up in lane order.  Long ones rebuild every
// B positions, at least a few windows and at most a power of two of
// restart_windows * w, a small cost that also bounds the drift of running
// sums.  A state that `ok` finds broken (a sum that
// overflowed) is rebuilt from its window at that position; whether that
// happens depends on the lane alone, so it too is the same in every walk.
#pragma once

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

#include "zandor/base/apply.hpp"
#include "zandor/base/interrupt_pace.hpp"
#include "zandor/base/cpu.hpp"
#include "zandor/base/lane_plan.hpp"
#include "zandor/base/ndarray.hpp"
#include "zandor/base/pack.hpp"
#include "zandor/base/poison.hpp"
#include "zandor/base/pool.hpp"
#include "zandor/datatype/types.hpp"
#include "zandor/eager/transform_frame.hpp"

namespace vornix::rolling {

using vx::Count;
using vx::Mask;
using vx::Pack;

inline constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
inline constexpr double kInf = std::numeric_limits<double>::infinity();

// ---------------------------------------------------------------- statistic traits

template <class Stat>
inline constexpr int inputs_v = [] {
  if constexpr (requires { Stat::inputs; })
    return Stat::inputs;
  else
    return 1;
}();
template <class Stat>
inline constexpr bool packs_v = [] {
  if constexpr (requires { Stat::packs; })
    return Stat::packs;
  else
    return true;
}();
template <class Stat>
inline constexpr size_t restart_windows_v = [] {
  if constexpr (requires { Stat::restart_windows; })
    return Stat::restart_windows;
  else
    return size_t{64};
}();
template <class Stat>
inline constexpr size_t restart_least_v = [] {
  if constexpr (requires { Stat::restart_least; })
    return Stat::restart_least;
  else if constexpr (packs_v<Stat>)
    return size_t{1024};  // short enough to put a short lane's pieces in packs
  else
    return size_t{4096};  // (scalar walks only: no packs to fill, fewer rebuilds)
}();
template <class Stat>
inline constexpr bool adds_values_v = [] {
  if constexpr (requires { Stat::adds_values; })
    return Stat::adds_values;
  else
    return false;
}();
// The statistic as the walks of a window longer than direct_max take it
// when it has Groups or sums short windows afresh: chosen once per call
// (roll_inputs), so the walks of each length keep only their own code (the
// code of a rebuild that never runs still costs the walk's loop registers).
template <class Stat>
struct LongWindows : Stat {
  static constexpr bool long_windows = true;
};
template <class Stat>
inline constexpr bool long_windows_v = requires { Stat::long_windows; };
template <class Stat>
concept has_afresh = requires(const Stat& s, typename Stat::template State<1>& st, const double* x, uint64_t n) {
  s.template afresh<1, 1>(st, x, n, false);
};
// Below this magnitude the squared deviations of a short window (up to 8
// values, about its first valid one) and the square of their sum stay in
// range: |d| < 2^509, so s2 < 7 * 2^1018 and s1^2 <= 7 s2.  The walks over
// stretches without larger values skip the tests for those sums.
inline constexpr double kSquaresFit = 0x1p508;
template <class Stat>
concept sums_afresh = has_afresh<Stat> && !long_windows_v<Stat>;
// A statistic that rebuilds a long window in four groups of sums
// (grouped_window).
template <class Stat>
concept grouped_v = requires { typename Stat::template Groups<1>; };
template <class Stat>
inline constexpr bool grouped_rebuilds_v = grouped_v<Stat> && long_windows_v<Stat>;
template <class Stat>
concept checks_state = requires(const Stat& s, const typename Stat::template State<1>& st) { s.ok(st); };
// A statistic whose windows, where a rebuild from the shift overflows, are
// summed again from their mean (recentre); not those it sums afresh, which
// no rebuild reads.
template <class Stat>
inline constexpr bool recentres_v = requires { Stat::recentres; } && !sums_afresh<Stat>;
// A running sum whose state, once it overflowed (or met its opposite
// overflow: NaN), stays broken through every later step, though the window's
// own sum may be finite again: `sound(state)`, false there.  Its walks test
// nothing a step: where a stretch between restart points (each rebuilt from
// its window) ends broken, they take it again with the steps that test the
// state and rebuild where it broke (`Checked`, `retake_stretch`); an emptied
// window keeps a broken state broken, so the test at the stretch's end sees
// it.
template <class Stat>
concept stays_broken = requires(const Stat& s, const typename Stat::template State<1>& st) { s.sound(st); };
// A statistic whose rebuild of a window that overflows sums it again
// plainly (`resum`): the stable sum's compensation would make it NaN.
template <class Stat>
concept resums = requires(const Stat& s, typename Stat::template State<1>& st, Mask<double, 1> m) {
  s.resum(st, m, size_t{}, size_t{}, [](size_t) { return 0.0; });
};
// The walks of a running sum that test its state each step.
template <class Stat>
struct Checked : Stat {
  template <int W>
  [[gnu::always_inline]] Mask<double, W> ok(const typename Stat::template State<W>& st) const {
    return this->sound(st);
  }
};
// Below this magnitude no running sum of a stretch overflows (a state is a
// window's sum moved by under 2^13 values): the walks that sum or step
// without testing the state take only stretches whose values lie below it.
inline constexpr double kRunningSumsFit = 0x1p1008;
// A statistic whose state, once broken by a sum of squared deviations that
// overflowed, gives what its rebuild would when it steps on instead (or, where
// it checks_held, a value as near the window's as the rebuild's), while
// every finite value of the window lies within step_broken_within(w) of 0
// (0: never).
template <class Stat>
concept steps_while_broken = requires(const Stat& s, size_t w) {
  { s.step_broken_within(w) } -> std::convertible_to<double>;
};
// A statistic that steps on while broken only where `held` finds its
// stepped state as good as a rebuild (the covariance and the line: the sums
// its value reads are finite, and the checks of a side that did not break
// still pass); elsewhere the hold ends and the window is rebuilt.
template <class Stat>
concept checks_held = requires(const Stat& s, const typename Stat::template State<1>& st) { s.held(st); };
// Two finite values this far apart make every window that holds both
// broken: its sum of squared deviations from any shift is at least half the
// square of their distance, which passes 2^1024 by more than the rounding
// of the distance and of n additions can take back.
inline constexpr double kBrokenRange = 0x1.6a8p512;
template <class Stat>
concept own_infinities = requires(const Stat& s, const typename Stat::template State<1>& st, uint64_t c) {
  s.with_infinities(st, c, c, c);
};

// What a statistic sees of one step, slot by slot.
template <int W>
struct Step {
  Pack<double, W> xv, ov;      // entering / leaving value, 0 unless valid and finite
  Pack<double, W> x;           // entering value as read (NaN when missing, infinities kept)
  Mask<double, W> okx, oko;    // entering / leaving value is valid (infinities are)
  Mask<double, W> finx, fino;  // ... valid and finite
  Count<double, W> nx, no;     // 1 where okx / oko
  Count<double, W> n0, n;      // valid values in the window before / after the step
  Count<double, W> nf0;        // finite values in the window before the step
  bool inf;                    // some slot's window held an infinity before the step
};
// A step of pairs: xv / ov are the first values, yv / oy the second; a pair
// is valid when neither value is missing, finite when both are.
template <int W>
struct Step2 : Step<W> {
  Pack<double, W> yv, oy;
};

// The cell of a two-input statistic.
template <int W>
struct Pair {
  Pack<double, W> x, y;
};
template <class Stat, int W>
using cell_t = std::conditional_t<inputs_v<Stat> == 2, Pair<W>, Pack<double, W>>;

template <class C>
[[gnu::always_inline]] inline C none_cell() {
  if constexpr (requires(C c) { c.y; }) {
    constexpr int W = sizeof(C) / sizeof(double) / 2;
    return C{vx::splat<double, W>(kNaN), vx::splat<double, W>(kNaN)};
  } else {
    constexpr int W = sizeof(C) / sizeof(double);
    return vx::splat<double, W>(kNaN);
  }
}

// s + v with Kahan compensation c, where `take`.
template <class P, class M>
[[gnu::always_inline]] inline void kahan_add(P& s, P& c, P v, M take) {
  const P y = v - c;
  const P t = s + y;
  const P nc = (t - s) - y;
  s = vx::select(take, t, s);
  c = vx::select(take, nc, c);
}

// Slot values of a table at per-slot indices.
template <int W>
[[gnu::always_inline]] inline Pack<double, W> gather(const double* table, Count<double, W> idx) {
  if constexpr (W == 1) {
    return table[idx];
  } else {
    Pack<double, W> r;
    for (int k = 0; k < W; ++k) r[k] = table[idx[k]];
    return r;
  }
}

// Pieces of a lane the cut aims at a multiple of: a pack's slots (four
// doubles under AVX2) take pieces side by side, so a lane cut into such a
// multiple leaves no piece to walk alone.  A constant, not the processor's
// width: the cut, and so the bits, never depend on the processor.
inline constexpr size_t kPieceGroup = 4;

// The positions between restart points of a lane of n positions: 1 (every
// position) for short windows; else the lane is cut into a multiple of
// kPieceGroup pieces of about equal length, each at most a power of two of
// at least `windows` windows and `least` positions, so that a short lane is
// not cut more than its packs need and a long one restarts as often as that
// bound says.  Pieces are whole multiples of eight positions (a cache line
// of doubles, two batches of four steps; the last piece takes what is
// left).  A lane too short for kPieceGroup pieces of a window each is cut
// into as many pieces as whole windows fit in it, two or three, side by
// side in one pack with idle slots: a pack's step costs about a lone one,
// and lanes side by side pay one rebuild of a window a piece, never more
// than a piece's own steps.  A statistic without vector walks (`cut`:
// false) and a lane shorter than two windows keep the bound: they walk
// alone; so does, with `short_only` (a state of a few sums, whose lone steps
// cost little against a pack's, and whose pieces below kPieceGroup walk
// alone anyway), a lane shorter than kPieceGroup windows.  (Long lanes of
// such states are cut into a multiple of kPieceGroup too: at the bound, a
// lane of 1e4 positions and a window of 20 left a last piece of 1808
// positions to walk alone, at twice a pack's cost a position.)
inline size_t restart_interval(size_t n, size_t w, size_t direct_max, size_t windows = 64, size_t least = 0,
                               bool cut = true, bool short_only = false) {
  if (w <= direct_max) return 1;
  const size_t most = std::bit_ceil(std::max<size_t>(windows * w, least));
  if (!cut) return most;
  if (n < kPieceGroup * w) {
    const size_t fit = n / w;
    if (short_only || fit < 2) return most;
    return ((n + fit - 1) / fit + 7) / 8 * 8;
  }
  const size_t group = kPieceGroup * most;
  const size_t pieces = (n + group - 1) / group * kPieceGroup;
  return ((n + pieces - 1) / pieces + 7) / 8 * 8;
}

// ---------------------------------------------------------------- inputs

// One input lane: element i at p[i * s].
template <class T>
struct Src1 {
  using elem = T;
  const T* p;
  ptrdiff_t s;
  // The lane k positions further on / the lane j elements further in memory.
  Src1 moved(size_t k) const { return {p + static_cast<ptrdiff_t>(k) * s, s}; }
  Src1 beside(size_t j) const { return {p + j, s}; }
  [[gnu::always_inline]] double at(size_t pos) const { return cell_f64(p[static_cast<ptrdiff_t>(pos) * s]); }
  // The values at pos of the W lanes j .. j + W - 1 (beside each other in memory).
  template <int W>
  [[gnu::always_inline]] Pack<double, W> row(size_t pos, size_t j) const {
    const T* r = p + static_cast<ptrdiff_t>(pos) * s + j;
    if constexpr (W == 1)
      return cell_f64(*r);
    else
      return vx::convert<double, W>(vx::load<T, W>(r));
  }
};

// Two input lanes of doubles read in pairs: x at p[i * s], y at q[i * t].
struct Src2 {
  using elem = double;
  const double* p;
  ptrdiff_t s;
  const double* q;
  ptrdiff_t t;
  Src2 moved(size_t k) const {
    return {p + static_cast<ptrdiff_t>(k) * s, s, q + static_cast<ptrdiff_t>(k) * t, t};
  }
  Src2 beside(size_t j) const { return {p + j, s, q + j, t}; }
  [[gnu::always_inline]] Pair<1> at(size_t pos) const {
    const ptrdiff_t i = static_cast<ptrdiff_t>(pos);
    return {p[i * s], q[i * t]};
  }
  template <int W>
  [[gnu::always_inline]] Pair<W> row(size_t pos, size_t j) const {
    const ptrdiff_t i = static_cast<ptrdiff_t>(pos);
    return {vx::load<double, W>(p + i * s + j), vx::load<double, W>(q + i * t + j)};
  }
};

// Whether the vector walks take a source: doubles and floats (and pairs).
template <class S>
inline constexpr bool src_packable_v = std::is_same_v<typename S::elem, double> || std::is_same_v<typename S::elem, float>;

// The cells at pos of W slots that read their own lanes.
template <int W, class S>
[[gnu::always_inline]] inline auto gather_cells(const S* src, size_t pos) {
  if constexpr (std::is_same_v<S, Src2>) {
    Pair<W> c;
    for (int j = 0; j < W; ++j) {
      const Pair<1> v = src[j].at(pos);
      vx::set(c.x, j, v.x);
      vx::set(c.y, j, v.y);
    }
    return c;
  } else {
    Pack<double, W> v;
    for (int j = 0; j < W; ++j) vx::set(v, j, src[j].at(pos));
    return v;
  }
}

// ---------------------------------------------------------------- the state of one walk

// The per-slot state of the frame around a statistic's own.
template <class Stat, int W>
struct Frame {
  typename Stat::template State<W> st;
  Count<double, W> n, pinf, ninf;
  bool inf;  // some slot's window holds an infinity
};

template <class Stat, int W>
[[gnu::always_inline]] inline void clear(Frame<Stat, W>& f) {
  // every statistic starts from zeros
  std::apply([](auto&... x) { ((x = std::remove_reference_t<decltype(x)>{}), ...); }, f.st.fields());
  f.n = f.pinf = f.ninf = Count<double, W>{};
  f.inf = false;
}

// The statistic's fields of `from` copied into `to` where m holds.
template <class M, class S>
[[gnu::always_inline]] inline void select_state(M m, S& to, S& from) {
  auto a = to.fields();
  auto b = from.fields();
  [&]<size_t... I>(std::index_sequence<I...>) {
    ((std::get<I>(a) = vx::select(m, std::get<I>(b), std::get<I>(a))), ...);
  }(std::make_index_sequence<std::tuple_size_v<decltype(a)>>{});
}

// The statistic's fields of `from` copied into `to`, field by field.
template <class S>
[[gnu::always_inline]] inline void take_state(S& to, S& from) {
  auto a = to.fields();
  auto b = from.fields();
  [&]<size_t... I>(std::index_sequence<I...>) {
    ((std::get<I>(a) = std::get<I>(b)), ...);
  }(std::make_index_sequence<std::tuple_size_v<decltype(a)>>{});
}

// The frame `from` copied into `to`, field by field.
template <class Stat, int W>
[[gnu::always_inline]] inline void take_frame(Frame<Stat, W>& to, Frame<Stat, W>&& from) {
  take_state(to.st, from.st);
  to.n = from.n;
  to.pinf = from.pinf;
  to.ninf = from.ninf;
  to.inf = from.inf;
}

// Slot i of the statistic's state `to` set to the lone state `from`.
template <class S4, class S1>
[[gnu::always_inline]] inline void set_state(S4& to, int i, S1& from) {
  auto a = to.fields();
  auto b = from.fields();
  [&]<size_t... I>(std::index_sequence<I...>) {
    (vx::set(std::get<I>(a), i, std::get<I>(b)), ...);
  }(std::make_index_sequence<std::tuple_size_v<decltype(a)>>{});
}

// Each field of the statistic's state less itself (or the state's own
// `drain`, for one whose other fields carry nothing of a broken state).
template <class S>
[[gnu::always_inline]] inline void drain_state(S& st) {
  if constexpr (requires { st.drain(); })
    st.drain();
  else
    std::apply([](auto&... x) { ((x = x - x), ...); }, st.fields());
}

// Whether any slot of a mask is set (the tests of the steps run once a step:
// a pack of four takes one test of the register, not a fold of its slots;
// packs of four live only in functions built for AVX2).
template <class M>
[[gnu::always_inline]] inline bool some(M m) {
#if defined(__x86_64__) && defined(__GNUC__)
  if constexpr (sizeof(M) == 32) {
    bool r;
    asm("vptest %1, %1" : "=@ccnz"(r) : "x"(m));
    return r;
  }
#endif
  return vx::any(m);
}

// The four slots of v moved K places up (slot i takes slot i - K), the first
// K taking fill's: a step of a scan over the four steps of a batch.
template <int K, class V>
[[gnu::always_inline]] inline V slots_up(V v, V fill) {
  static_assert(K == 1 || K == 2);
  using I = Count<double, 4>;
  if constexpr (K == 1)
    return __builtin_shuffle(v, fill, I{4, 0, 1, 2});
  else
    return __builtin_shuffle(v, fill, I{4, 5, 0, 1});
}

// The common tail of a step: the statistic's arithmetic; then the rare
// cases, found with one test of all slots: infinities to count (ix, io:
// entering / leaving infinities), windows emptied of valid values (they
// start afresh: no residue stays behind) and states that `ok` finds broken.
// Returns whether some slot's state is broken (the walk rebuilds it).
// (Without `MayEmpty` no slot's window can empty in this step: the caller
// knows every count is above the steps it takes.)
template <class Stat, int W, bool MayEmpty = true, class E, class M, class F>
[[gnu::always_inline]] inline bool step_tail(const Stat& stat, Frame<Stat, W>& f, const E& e, M ix, M io,
                                             F&& count_infinities) {
  using C = Count<double, W>;
  stat.step(f.st, e);
  if constexpr (!MayEmpty && !checks_state<Stat>) return false;
  const auto empty = e.n == C{};
  auto rare = MayEmpty ? vx::either(vx::either(ix, io), empty) : vx::either(ix, io);
  if constexpr (checks_state<Stat>) rare = vx::either(rare, vx::negate(stat.ok(f.st)));
  if (__builtin_expect(!some(rare), 1)) return false;
  if (some(vx::either(ix, io))) count_infinities();
  if constexpr (!MayEmpty) {
  } else if constexpr (stays_broken<Stat>) {
    // (x - x: +0 as a fresh state has, NaN for a broken one, which stays
    // broken: see stays_broken)
    if constexpr (W == 1) {
      if (empty) {
        drain_state(f.st);
        f.n = f.pinf = f.ninf = 0;
        f.inf = false;
      }
    } else if (some(empty)) {
      auto fresh = f.st;
      drain_state(fresh);
      select_state(empty, f.st, fresh);
    }
  } else if constexpr (W == 1) {
    if (empty) clear(f);
  } else {
    if (some(empty)) {
      Frame<Stat, W> fresh;
      clear(fresh);
      select_state(empty, f.st, fresh.st);
    }
  }
  if constexpr (checks_state<Stat>) return some(vx::negate(stat.ok(f.st)));
  return false;
}

// The values and counts of a step whose masks are set (x enters, o leaves);
// the frame's count moves on.
template <class Stat, int W>
[[gnu::always_inline]] inline void values_and_counts(Frame<Stat, W>& f, Step<W>& e, Pack<double, W> x,
                                                     Pack<double, W> o) {
  using C = Count<double, W>;
  const Pack<double, W> zero = vx::splat<double, W>(0.0);
  e.x = x;
  e.xv = vx::select(e.finx, x, zero);
  e.ov = vx::select(e.fino, o, zero);
  e.nx = e.no = C{};
  vx::count_if(e.nx, e.okx);
  vx::count_if(e.no, e.oko);
  e.n0 = f.n;
  e.n = f.n + e.nx - e.no;
  f.n = e.n;
}

// One step: x enters, o leaves (NaN slots: nothing there).  Returns whether
// some slot's state broke (see step_tail).
template <class Stat, int W>
[[gnu::always_inline]] inline bool step(const Stat& stat, Frame<Stat, W>& f, Pack<double, W> x, Pack<double, W> o) {
  using P = Pack<double, W>;
  using C = Count<double, W>;
  Step<W> e;
  const P inf = vx::splat<double, W>(kInf);
  e.okx = vx::not_nan(x);
  e.oko = vx::not_nan(o);
  e.finx = vx::finite(x);
  e.fino = vx::finite(o);
  values_and_counts(f, e, x, o);
  e.inf = f.inf;
  e.nf0 = f.inf ? e.n0 - f.pinf - f.ninf : e.n0;
  // infinities are rare: they go to the count on the rare path
  const auto ix = vx::both(e.okx, vx::negate(e.finx)), io = vx::both(e.oko, vx::negate(e.fino));
  return step_tail(stat, f, e, ix, io, [&] {
    C pi{}, po{}, ni{}, no{};
    vx::count_if(pi, x == inf);
    vx::count_if(po, o == inf);
    vx::count_if(ni, x == -inf);
    vx::count_if(no, o == -inf);
    f.pinf = f.pinf + pi - po;
    f.ninf = f.ninf + ni - no;
    f.inf = vx::any(vx::either(f.pinf != C{}, f.ninf != C{}));
  });
}

// A step where x enters (every slot finite) and nothing leaves, into a
// frame without infinities: step() with its masks known, so none of them
// is computed and no slot can take the rare path (a broken state is only
// found again by the steps that follow).
template <class Stat, int W>
[[gnu::always_inline]] inline void enter_finite(const Stat& stat, Frame<Stat, W>& f, Pack<double, W> x) {
  using C = Count<double, W>;
  Step<W> e;
  const Mask<double, W> z{};
  const auto yes = z == z, no = z != z;
  e.okx = e.finx = yes;
  e.oko = e.fino = no;
  e.x = e.xv = x;
  e.ov = vx::splat<double, W>(0.0);
  e.nx = e.no = C{};
  vx::count_if(e.nx, yes);
  e.n0 = e.nf0 = f.n;
  e.n = f.n + e.nx;
  f.n = e.n;
  e.inf = false;
  stat.step(f.st, e);
}

// A step where x enters (no slot holding an infinity; NaN slots: nothing
// there) and nothing leaves, into a frame without infinities: step() with
// the masks it can know, and, while `Empty` (some slot may still have no
// valid value), the reset of an empty window that step() does (nothing
// leaves, so once every slot holds a value none is empty again).  A
// statistic that only adds its values needs no reset: an empty window has
// added +0 for each missing value to a sum that started at +0.
// (the masks and counts of such a step once e.okx, e.finx and the values are set)
template <bool Empty, class Stat, int W, class E>
[[gnu::always_inline]] inline void enter_step(const Stat& stat, Frame<Stat, W>& f, E& e) {
  using C = Count<double, W>;
  const Mask<double, W> z{};
  e.oko = e.fino = z != z;
  e.nx = e.no = C{};
  vx::count_if(e.nx, e.okx);
  e.n0 = e.nf0 = f.n;
  e.n = f.n + e.nx;
  f.n = e.n;
  e.inf = false;
  stat.step(f.st, e);
  if constexpr (Empty && !adds_values_v<Stat>) {
    Frame<Stat, W> fresh;
    clear(fresh);
    select_state(e.n == C{}, f.st, fresh.st);
  }
}
template <bool Empty, class Stat, int W>
[[gnu::always_inline]] inline void enter_valid(const Stat& stat, Frame<Stat, W>& f, Pack<double, W> x) {
  Step<W> e;
  e.okx = e.finx = vx::not_nan(x);
  e.x = x;
  e.xv = vx::select(e.okx, x, vx::splat<double, W>(0.0));
  e.ov = vx::splat<double, W>(0.0);
  enter_step<Empty>(stat, f, e);
}

// enter_valid for pairs: a pair enters, valid where neither value is
// missing (no infinity in the window: valid pairs are finite), nothing leaves.
template <bool Empty, class Stat, int W>
[[gnu::always_inline]] inline void enter_valid(const Stat& stat, Frame<Stat, W>& f, Pair<W> x) {
  const Pack<double, W> zero = vx::splat<double, W>(0.0);
  Step2<W> e;
  e.okx = e.finx = vx::both(vx::not_nan(x.x), vx::not_nan(x.y));
  e.x = x.x;
  e.xv = vx::select(e.finx, x.x, zero);
  e.yv = vx::select(e.finx, x.y, zero);
  e.ov = e.oy = zero;
  enter_step<Empty>(stat, f, e);
}

// The frame of a window of M values (finite or missing) that the statistic
// builds in one go (sums_afresh).
template <size_t M, int W, class Stat>
[[gnu::always_inline]] inline Frame<Stat, W> afresh_frame(const Stat& stat, const Pack<double, W>* x, bool far) {
  using C = Count<double, W>;
  Frame<Stat, W> f;
  C n{};
  for (size_t v = 0; v < M; ++v) vx::count_if(n, vx::not_nan(x[v]));
  stat.template afresh<M, W>(f.st, x, n, far);
  f.n = n;
  f.pinf = f.ninf = C{};
  f.inf = false;
  return f;
}

// f(integral_constant<size_t, m>) for a run-time m in [1, Max].
template <size_t Max, class F>
[[gnu::always_inline]] inline void with_length(size_t m, F&& f) {
  // (inlined, as the callers' lambdas: code inside a function compiled for
  // AVX2 that is not inlined there is compiled without it)
  [&]<size_t... I>(std::index_sequence<I...>) __attribute__((always_inline)) {
    (void)((m == I + 1 ? (f(std::integral_constant<size_t, I + 1>{}), true) : false) || ...);
  }(std::make_index_sequence<Max>{});
}

// One step where neither x nor o holds an infinity, into a frame without
// infinities: step() with the masks of a missing value only (a valid value
// is finite), so no infinity is looked for or counted.
template <class Stat, int W, bool MayEmpty = true>
[[gnu::always_inline]] inline bool step_valid(const Stat& stat, Frame<Stat, W>& f, Pack<double, W> x,
                                              Pack<double, W> o) {
  Step<W> e;
  e.okx = e.finx = vx::not_nan(x);
  e.oko = e.fino = vx::not_nan(o);
  values_and_counts(f, e, x, o);
  e.nf0 = e.n0;
  e.inf = false;
  const Mask<double, W> none{};
  return step_tail<Stat, W, MayEmpty>(stat, f, e, none, none, [] {});
}

// The W steps of a transposed block (x[u], o[u]: step u) and their outputs
// r[u]; a block without infinities, into a frame without them (the usual
// case), takes step_valid, found by one test of the block.  A frame without
// infinities holds none of the values that leave in the block when the
// window w is at least W long (they sit in its window now), so then only
// the entering values are looked at; and while every slot counts more
// valid values than the block has steps, no window can empty in it.
template <class Stat, int W, class Repair>
[[gnu::always_inline]] inline void block_steps(const Stat& stat, Frame<Stat, W>& f, const Pack<double, W>* x,
                                               const Pack<double, W>* o, Pack<double, W>* r, size_t v, size_t w,
                                               Count<double, W> minp, Repair&& repair) {
  using P = Pack<double, W>;
  using C = Count<double, W>;
  // the largest magnitude of the values looked at (a NaN keeps what came
  // before: one maximum a value, one comparison for the block)
  P big = vx::splat<double, W>(0.0);
  for (int u = 0; u < W; ++u) {
    const P ax = vx::abs(x[u]);
    big = ax > big ? ax : big;
  }
  if (__builtin_expect(w < static_cast<size_t>(W), 0))
    for (int u = 0; u < W; ++u) {
      const P ao = vx::abs(o[u]);
      big = ao > big ? ao : big;
    }
  if (__builtin_expect(!f.inf && !some(big == vx::splat<double, W>(kInf)), 1)) {
    // (a statistic that checks its state tests each step anyway: a second
    // copy of its steps only costs it room)
    if (!checks_state<Stat> && !some(f.n <= C{} + W)) {
      for (int u = 0; u < W; ++u) {
        if (step_valid<Stat, W, false>(stat, f, x[u], o[u])) repair(f, v + u);
        r[u] = emit(stat, f, minp);
      }
      return;
    }
    for (int u = 0; u < W; ++u) {
      if (step_valid(stat, f, x[u], o[u])) repair(f, v + u);
      r[u] = emit(stat, f, minp);
    }
    return;
  }
  for (int u = 0; u < W; ++u) {
    if (step(stat, f, x[u], o[u])) repair(f, v + u);
    r[u] = emit(stat, f, minp);
  }
}

// One step of pairs.  A valid pair holding an infinity is counted in pinf
// (two-input statistics give NaN for such windows).
template <class Stat, int W>
[[gnu::always_inline]] inline bool step(const Stat& stat, Frame<Stat, W>& f, Pair<W> x, Pair<W> o) {
  static_assert(Stat::nan_with_infinities, "pairs with an infinity have no sign rule");
  using P = Pack<double, W>;
  using C = Count<double, W>;
  Step2<W> e;
  const P zero = vx::splat<double, W>(0.0);
  e.okx = vx::both(vx::not_nan(x.x), vx::not_nan(x.y));
  e.oko = vx::both(vx::not_nan(o.x), vx::not_nan(o.y));
  e.finx = vx::both(vx::finite(x.x), vx::finite(x.y));
  e.fino = vx::both(vx::finite(o.x), vx::finite(o.y));
  e.x = x.x;
  e.xv = vx::select(e.finx, x.x, zero);
  e.yv = vx::select(e.finx, x.y, zero);
  e.ov = vx::select(e.fino, o.x, zero);
  e.oy = vx::select(e.fino, o.y, zero);
  e.nx = e.no = C{};
  vx::count_if(e.nx, e.okx);
  vx::count_if(e.no, e.oko);
  e.n0 = f.n;
  e.n = f.n + e.nx - e.no;
  f.n = e.n;
  e.inf = f.inf;
  e.nf0 = f.inf ? e.n0 - f.pinf : e.n0;
  const auto ix = vx::both(e.okx, vx::negate(e.finx)), io = vx::both(e.oko, vx::negate(e.fino));
  return step_tail(stat, f, e, ix, io, [&] {
    C pi{}, po{};
    vx::count_if(pi, ix);
    vx::count_if(po, io);
    f.pinf = f.pinf + pi - po;
    f.inf = vx::any(f.pinf != C{});
  });
}

// The output of the window the frame holds.
template <class Stat, int W>
[[gnu::always_inline]] inline Pack<double, W> emit(const Stat& stat, const Frame<Stat, W>& f, Count<double, W> minp) {
  using P = Pack<double, W>;
  using C = Count<double, W>;
  P v = stat.value(f.st, f.n);
  if (__builtin_expect(f.inf, 0)) {
    const auto with_inf = vx::either(f.pinf != C{}, f.ninf != C{});
    P iv;
    if constexpr (own_infinities<Stat>) {
      iv = stat.with_infinities(f.st, f.n, f.pinf, f.ninf);
    } else if constexpr (Stat::nan_with_infinities) {
      iv = vx::splat<double, W>(kNaN);
    } else {
      const auto both = vx::both(f.pinf != C{}, f.ninf != C{});
      iv = vx::select(both, vx::splat<double, W>(kNaN),
                      vx::select(f.pinf != C{}, vx::splat<double, W>(kInf), vx::splat<double, W>(-kInf)));
    }
    v = vx::select(with_inf, iv, v);
  }
  return vx::select(f.n < minp, vx::splat<double, W>(kNaN), v);
}

// Whether a batch gives the values of its slots in rows (`row(u, j)`: slot
// j's values at positions u .. u + W - 1), where `rows()` says so.
template <class Batch>
inline constexpr bool rows_v = requires(const Batch& b) { b.rows(); };

// The values at positions [u0, pos] of W slots entered, in order, into the
// cleared frame f by the steps of values without infinities (enter_valid):
// the first (pos + 1 - u0) mod W positions a pack at a time (load(u)), then
// W positions of every slot with one load each (src.row(u, j)), transposed.
// False, f left half built, when some value was an infinity: the caller
// starts again with the general steps.  (A function of its own: inlined
// into the walks, whose batches need every register, it slowed them.)
template <class Stat, int W, class Load, class Rows>
#if defined(__x86_64__) && defined(__GNUC__)
[[gnu::target("avx2"), gnu::noinline]]
#endif
bool enter_rows(const Stat& stat, Frame<Stat, W>& f, size_t u0, size_t pos, Load&& load, const Rows& src) {
  using P = Pack<double, W>;
  using C = Count<double, W>;
  // the largest magnitude entered (a NaN keeps what came before)
  P big = vx::splat<double, W>(0.0);
  // some slot may hold no valid value yet (a slot at the lane start reads
  // NaN before it): asked after each pack of rows (a statistic that only
  // adds its values never asks: enter_valid resets nothing for it)
  bool empty = !adds_values_v<Stat>;
  auto enter = [&]<bool Empty>(P x) __attribute__((always_inline)) {
    // (a statistic that only adds its values is checked by its sum at the
    // end: an infinity that entered leaves it infinite or NaN)
    if constexpr (!adds_values_v<Stat>) {
      const P ax = vx::abs(x);
      big = ax > big ? ax : big;
    }
    enter_valid<Empty>(stat, f, x);
  };
  size_t u = u0;
  for (const size_t head = u0 + (pos + 1 - u0) % W; u < head; ++u) enter.template operator()<true>(load(u));
  empty = empty && some(f.n == C{});
  for (; u <= pos; u += W) {
    P x[W];
#pragma GCC unroll 8
    for (int j = 0; j < W; ++j) x[j] = src.row(u, j);
    vx::transpose<double, W>(x);
    if (empty) {
      for (int i = 0; i < W; ++i) enter.template operator()<true>(x[i]);
      empty = some(f.n == C{});
    } else {
      for (int i = 0; i < W; ++i) enter.template operator()<false>(x[i]);
    }
  }
  // (a sum that overflowed takes the general steps too: the same bits)
  if constexpr (adds_values_v<Stat>) return !some(vx::negate(vx::finite(f.st.s)));
  return !some(big == vx::splat<double, W>(kInf));
}

// The window [u0, pos] of W slots, without infinities, rebuilt by a
// statistic that keeps its sums in four groups (grouped_v): the value at u
// goes, in lane order, to group (pos - u) mod 4, and the groups are joined
// at the end (`grouped`), so that four chains of additions run at once
// instead of one.  The grouping follows the window's end alone: a walk
// that reads NaN before the lane start (a missing value adds +0 to sums
// that start at +0) gives the bits of one that starts there.  With `src`
// (rows_v), W positions of every slot take one load each, transposed.
// Slots whose window holds an infinity take the steps (slot by slot: every
// walk of a lane sees the same values, whichever lanes lie beside it).
template <class Stat, int W, class Load, class Rows>
[[gnu::always_inline]] inline void grouped_window_of(const Stat& stat, Frame<Stat, W>& f, size_t u0, size_t pos,
                                                   Load&& load, const Rows* src) {
  using P = Pack<double, W>;
  using C = Count<double, W>;
  typename Stat::template Groups<W> gr{};
  P big = vx::splat<double, W>(0.0);
  C n{};
  auto add = [&]<size_t A>(P x, std::integral_constant<size_t, A> a) __attribute__((always_inline)) {
    const P ax = vx::abs(x);
    big = ax > big ? ax : big;  // (a NaN keeps what came before)
    const auto ok = vx::not_nan(x);
    vx::count_if(n, ok);
    stat.group(gr, x, ok, a);
  };
  using I0 = std::integral_constant<size_t, 0>;
  using I1 = std::integral_constant<size_t, 1>;
  using I2 = std::integral_constant<size_t, 2>;
  using I3 = std::integral_constant<size_t, 3>;
  size_t u = u0;
  // one at a time up to a block of four that ends at pos (the first value of
  // a block goes to group 3)
  for (; u <= pos && (pos - u) % 4 != 3; ++u) {
    const P x = load(u);
    if ((pos - u) % 4 == 2)
      add(x, I2{});
    else if ((pos - u) % 4 == 1)
      add(x, I1{});
    else
      add(x, I0{});
  }
  for (; u + 3 <= pos; u += 4) {
    P x[4];
    if constexpr (W == 4 && rows_v<Rows>) {
      if (src) {
#pragma GCC unroll 4
        for (int j = 0; j < 4; ++j) x[j] = src->row(u, j);
        vx::transpose<double, 4>(x);
      } else {
        for (int i = 0; i < 4; ++i) x[i] = load(u + i);
      }
    } else {
      for (int i = 0; i < 4; ++i) x[i] = load(u + i);
    }
    add(x[0], I3{});
    add(x[1], I2{});
    add(x[2], I1{});
    add(x[3], I0{});
  }
  clear(f);
  f.n = n;
  stat.grouped(f.st, gr, n, load(pos));
  const auto inf = big == vx::splat<double, W>(kInf);
  if (__builtin_expect(!some(inf), 1)) return;
  Frame<Stat, W> t;
  clear(t);
  for (u = u0; u <= pos; ++u) step(stat, t, load(u), vx::splat<double, W>(kNaN));
  select_state(vx::negate(inf), t.st, f.st);
  take_frame(f, std::move(t));
}
// (A function of its own, out of the walks' code: packs of four in one
// built for AVX2, a lone slot in one built for any processor.  Pure: it
// writes nothing but the frame it returns, so the walk keeps what it
// holds in registers across the call.)
#if defined(__x86_64__) && defined(__GNUC__)
template <class Stat, int W, class Load, class Rows>
  requires(W == 4)
[[gnu::target("avx2"), gnu::noinline, gnu::pure]] Frame<Stat, W> grouped_window(const Stat& stat, size_t u0,
                                                                                size_t pos, Load&& load,
                                                                                const Rows* src) {
  Frame<Stat, W> f;
  grouped_window_of(stat, f, u0, pos, load, src);
  return f;
}
#endif
template <class Stat, int W, class Load, class Rows>
  requires(W != 4)
[[gnu::noinline, gnu::pure]] Frame<Stat, W> grouped_window(const Stat& stat, size_t u0, size_t pos, Load&& load,
                                                           const Rows* src) {
  Frame<Stat, W> f;
  grouped_window_of(stat, f, u0, pos, load, src);
  return f;
}

// The walk of G packs of W slots over steps [t0, t1) of their positions.
// load(pos, g) gives pack g with the values at the slots' positions when slot
// 0 stands at lane position pos; store(pos, g, v) writes the outputs there.
// All slots share their phase: a restart for one is a restart for all, and
// every slot's window starts at or after position 0 (callers see to that).
// pos(t) = a0 + t * dt is the position of slot 0 at step t.
struct Walk {
  size_t a0, dt, t0, t1, w, B, minp;
};

// No batches: every step goes through load and store.
struct NoBatch {
  static constexpr bool enabled = false;
};

// Whether a batch that covers a position covers every later one (`stays`).
template <class Batch>
inline constexpr bool stays_v = [] {
  if constexpr (requires { Batch::stays; })
    return Batch::stays;
  else
    return false;
}();

// A state that stays broken would be rebuilt at every step.  Where its
// rebuild stays broken because values of the window are known to keep every
// window that holds them broken (start), every window that still holds the
// earliest of them is broken too, and a statistic that steps_while_broken steps on there
// unrepaired while its values stay `within`: until[g W + slot] is the first
// position whose window no longer holds it (0: no hold).  Holds end at
// restart points, where every walk of a lane starts alike.  (The rare path,
// compiled apart from the walks: masks go through memory.)
struct NoHolds {};
template <class Stat, int W, bool One>
struct Holds {
  using P = Pack<double, W>;
  using M = Mask<double, W>;
  static constexpr int sides = inputs_v<Stat>;
  double within = 0.0;
  size_t* until = nullptr;
  bool any = false;
  // (a lone frame's holds sit in the walk: a walk of one frame keeps no
  // destructor in its loop, which cost its steps a fifth of their speed)
  std::conditional_t<One, std::array<size_t, W>, std::unique_ptr<size_t[]>> store{};

  template <class Cell>
  [[gnu::always_inline]] static void split(const Cell& c, P* x) {
    if constexpr (sides == 2) {
      x[0] = c.x;
      x[1] = c.y;
    } else {
      x[0] = c;
    }
  }
  // the finite values of a cell beyond `within`, slot by slot
  template <class Cell>
  [[gnu::always_inline]] M beyond(const Cell& c) const {
    P x[sides];
    split(c, x);
    const P inf = vx::splat<double, W>(kInf), lim = vx::splat<double, W>(within);
    M out{};
    for (int s = 0; s < sides; ++s) {
      const P a = vx::abs(x[s]);
      out = vx::either(out, vx::both(a > lim, a < inf));
    }
    return out;
  }
  void end(size_t G) {
    if (any) std::fill(until, until + G * W, size_t{0});
    any = false;
  }
  // The slots of group g held at pos.
  M on_at(size_t pos, size_t g) const {
    if constexpr (W == 1) {
      return until[g] > pos;
    } else {
      Count<double, W> u{};
      for (int j = 0; j < W; ++j) u[j] = static_cast<vx::int_of<double>>(until[g * W + j]);
      return u > vx::splat<vx::int_of<double>, W>(static_cast<int64_t>(pos));
    }
  }
  // Ends the holds of the slots `lost` of group g.
  [[gnu::always_inline]] void drop(const M& lost, size_t g) {
    if (!vx::any(lost)) return;
    for (int j = 0; j < W; ++j)
      if (vx::get(lost, j)) until[g * W + j] = 0;
  }
  // Whether every slot of `bad` in group g is held at pos, where any value
  // is within (the usual step of a hold, taken inline).
  [[gnu::always_inline]] bool hold_all(const M& bad, size_t pos, size_t g) const {
    if (within < kInf) return false;
    for (int j = 0; j < W; ++j)
      if (vx::get(bad, j) && until[g * W + j] <= pos) return false;
    return true;
  }
  // Takes the slots of group g held at pos (whose value there is within) out
  // of `bad` and ends the holds of the others there; false when none is left.
  template <class Load>
  [[gnu::noinline]] bool keep(M& bad, size_t pos, size_t g, Load& load) {
    M on;
    if constexpr (W == 1) {
      on = until[g] > pos;
    } else {
      Count<double, W> u{};
      for (int j = 0; j < W; ++j) u[j] = static_cast<vx::int_of<double>>(until[g * W + j]);
      on = u > vx::splat<vx::int_of<double>, W>(static_cast<int64_t>(pos));
    }
    if (within < kInf) on = vx::both(on, vx::negate(beyond(load(pos, g))));
    bad = vx::both(bad, vx::negate(on));
    for (int j = 0; j < W; ++j)
      if (vx::get(bad, j)) until[g * W + j] = 0;
    return vx::any(bad);
  }
  // Holds for the slots `still` (whose rebuild at pos stayed broken) of group
  // g: the window read from its end back to the latest value from which on
  // the values are known to keep every window that holds them broken (and on
  // to its start where values must be within).  Returns the values read.
  //   - Two of them lie kBrokenRange apart; or
  //   - their sum of squared deviations from their mean passes 2^1024 by
  //     more than rounding can take back, found from sums of deviations
  //     from the newest value, times 2^-600 (exact, and in range): with r
  //     the values' range, that sum is at least r^2 / 2 and the sums' error
  //     at most a few k r^2 eps for k values, so the sum is known to a
  //     relative 6 k^2 eps.  A window holding them has at least that sum
  //     from any shift, and its rebuild adds its squares within a relative
  //     w eps of it.
  template <class Load>
  [[gnu::noinline]] size_t start(const M& still, size_t pos, size_t g, size_t G, size_t w, Load& load) {
    if (!until) {
      if constexpr (One) {
        store.fill(0);
        until = store.data();
      } else {
        store.reset(new size_t[G * W]());
        until = store.get();
      }
    }
    const size_t u0 = pos + 1 >= w ? pos + 1 - w : 0;
    const P gap = vx::splat<double, W>(kBrokenRange);
    P hi[sides], lo[sides];
    for (int s = 0; s < sides; ++s) hi[s] = lo[s] = vx::splat<double, W>(kNaN);
    M open = still, wild{};
    Count<double, W> from{};
    // the shift (the newest finite value, NaN until then), and the count,
    // sum and sum of squares of the scaled deviations
    P shift[sides], k = vx::splat<double, W>(0.0), s1[sides], s2[sides];
    for (int s = 0; s < sides; ++s) {
      shift[s] = vx::splat<double, W>(kNaN);
      s1[s] = s2[s] = vx::splat<double, W>(0.0);
    }
    const P scale = vx::splat<double, W>(0x1p-600), zero = vx::splat<double, W>(0.0);
    const double bound = 0x1p-176 * (1.0 + 0x1p-10);  // 2^1024 (1 + 2^-10), scaled
    size_t u = pos + 1;
    while (u-- > u0) {
      const auto c = load(u, g);
      P x[sides];
      split(c, x);
      // (a pair enters the sums where both of its values are finite)
      auto fin = vx::finite(x[0]);
      for (int s = 1; s < sides; ++s) fin = vx::both(fin, vx::finite(x[s]));
      M far{};
      for (int s = 0; s < sides; ++s) {
        // (a NaN bound is no bound yet: the comparison fails and x is taken)
        hi[s] = vx::select(vx::both(fin, vx::negate(x[s] <= hi[s])), x[s], hi[s]);
        lo[s] = vx::select(vx::both(fin, vx::negate(x[s] >= lo[s])), x[s], lo[s]);
        far = vx::either(far, hi[s] - lo[s] >= gap);
      }
      k = k + vx::select(fin, vx::splat<double, W>(1.0), zero);
      // (the sum less 16 k^2 eps of it, while that is below a half: windows
      // up to about 2^24 values)
      const P keep = 1.0 - k * k * 0x1p-49;
      for (int s = 0; s < sides; ++s) {
        shift[s] = vx::select(vx::both(fin, shift[s] != shift[s]), x[s], shift[s]);
        const P d = vx::select(fin, (x[s] - shift[s]) * scale, zero);
        s1[s] = s1[s] + d;
        s2[s] = s2[s] + d * d;
        const P sum = s2[s] - s1[s] * (s1[s] / vx::select(k > zero, k, vx::splat<double, W>(1.0)));
        far = vx::either(far, vx::both(keep > 0.5, sum * keep >= vx::splat<double, W>(bound)));
      }
      const M now = vx::both(open, far);
      Count<double, W> here;
      if constexpr (W == 1)
        here = u;
      else
        here = vx::splat<vx::int_of<double>, W>(static_cast<int64_t>(u));
      from = vx::select(now, here, from);
      open = vx::both(open, vx::negate(now));
      if (within < kInf) {
        wild = vx::either(wild, beyond(c));
      } else if (!vx::any(open)) {
        break;
      }
    }
    const M take = vx::both(vx::both(still, vx::negate(open)), vx::negate(wild));
    for (int j = 0; j < W; ++j)
      if (vx::get(take, j)) {
        until[g * W + j] = static_cast<size_t>(vx::get(from, j)) + w;
        any = true;
      }
    return pos + 1 - std::min(u, pos + 1);
  }
};

// `batch`, when enabled, runs W whole steps (or its own `steps`) of one
// frame at once from position pos (dt = 1, no restart among them, and
// batch.covers(pos): every value the steps read lies where the batch reads
// it): batch(pos, frame, minp, repair), where repair(frame, p) mends a frame
// whose step at p broke its state (see walk).
template <class Batch, int W>
inline constexpr size_t batch_steps_v = [] {
  if constexpr (requires { Batch::steps; })
    return Batch::steps;
  else
    return static_cast<size_t>(W);
}();
//
// One (G = 1): the frame lives in a local that never leaves the function,
// so the compiler keeps it in registers from step to step (a frame in
// memory puts a store and a load on the chain of every running sum);
// rebuilds and repairs work on a copy.
template <int W, class Stat, class Load, class Store>
void retake_stretch(const Stat& stat, const Walk& k, size_t g, Load& load, Store& store);
template <class Stat, int W, bool One = false, class Load, class Store, class Batch = NoBatch>
[[gnu::always_inline]] inline void walk(const Stat& stat, size_t G, const Walk& k, Load&& load, Store&& store,
                                        Batch&& batch = {}) {
  using Cell = std::remove_cvref_t<decltype(load(size_t{}, size_t{}))>;
  using F = Frame<Stat, W>;
  std::unique_ptr<F[]> heap;
  F scratch;
  F* fr = &scratch;
  if constexpr (!One) {
    heap.reset(new F[G]);
    fr = heap.get();
  }
  F loc;
  // the frame of group g
  auto at = [&](size_t g) __attribute__((always_inline)) -> F& {
    if constexpr (One)
      return loc;
    else
      return fr[g];
  };
  const Cell none = none_cell<Cell>();
  const Count<double, W> minp = vx::splat<vx::int_of<double>, W>(static_cast<int64_t>(k.minp));
  // the state of the window ending at pos, from its own values (returned,
  // so that it is built in registers)
  auto built = [&](size_t pos, size_t g) __attribute__((always_inline)) {
    F f;
    clear(f);
    const size_t u0 = pos + 1 >= k.w ? pos + 1 - k.w : 0;
    if constexpr (std::is_same_v<Cell, Pack<double, W>> && grouped_rebuilds_v<Stat>) {
      // a long window of a statistic that keeps its sums in groups (the
      // other statistics and short windows keep the code below as it is)
      auto one = [&](size_t u) __attribute__((always_inline)) { return load(u, g); };
      using Bt = std::remove_reference_t<Batch>;
      const Bt* rows = nullptr;
      if constexpr (rows_v<Bt>)
        if (batch.rows()) rows = &batch;
      return grouped_window<Stat, W>(stat, u0, pos, one, rows);
    }
    if constexpr (std::is_same_v<Cell, Pack<double, W>> && sums_afresh<Stat>) {
      // a short window without infinities, built in one go
      if (k.w <= Stat::direct_max) {
        Cell x[Stat::direct_max];
        auto big = vx::splat<double, W>(0.0);
        for (size_t u = u0; u <= pos; ++u) {
          x[u - u0] = load(u, g);
          const auto ax = vx::abs(x[u - u0]);
          big = ax > big ? ax : big;
        }
        const bool far = vx::any(big >= vx::splat<double, W>(kSquaresFit));
        with_length<Stat::direct_max>(pos + 1 - u0, [&](auto m) {
          take_frame(f, afresh_frame<decltype(m)::value, W>(stat, x, far));
        });
        const auto inf = big == vx::splat<double, W>(kInf);
        if (!some(inf)) return f;
        // the slots with infinities take the steps, the others keep the
        // window built in one go: what a slot gives never depends on its
        // neighbours (a statistic's sums afresh need not be its steps' bits)
        F t = f;
        clear(f);
        for (size_t u = u0; u <= pos; ++u) step(stat, f, load(u, g), none);
        select_state(vx::negate(inf), f.st, t.st);
        return f;
      }
    }
    if constexpr (std::is_same_v<Cell, Pair<W>>) {
      // a short window of pairs without infinities (every position of a
      // short window is rebuilt): the steps with the masks they can know,
      // without the checks that only a step where values leave needs (a
      // rebuild's steps never report a broken state: the rebuild is what
      // mends one)
      if (k.w <= Stat::direct_max) {
        Cell x[Stat::direct_max];
        auto big = vx::splat<double, W>(0.0);
        for (size_t u = u0; u <= pos; ++u) {
          x[u - u0] = load(u, g);
          const auto ax = vx::abs(x[u - u0].x), ay = vx::abs(x[u - u0].y);
          big = ax > big ? ax : big;
          big = ay > big ? ay : big;
        }
        const size_t m = pos + 1 - u0;
        if (some(big == vx::splat<double, W>(kInf))) {
          for (size_t v = 0; v < m; ++v) step(stat, f, x[v], none);
          return f;
        }
        size_t v = 0;
        for (; v < m && some(f.n == Count<double, W>{}); ++v) enter_valid<true>(stat, f, x[v]);
        for (; v < m; ++v) enter_valid<false>(stat, f, x[v]);
        return f;
      }
    }
    if constexpr (std::is_same_v<Cell, Pack<double, W>>) {
      if constexpr (rows_v<std::remove_reference_t<Batch>>) {
        // slots whose values lie in blocks of memory: W positions of each
        // with one load, a window without infinities by its known masks
        auto row = [&](size_t u) __attribute__((always_inline)) { return load(u, g); };
        if (batch.rows() && enter_rows(stat, f, u0, pos, row, batch)) return f;
        clear(f);
      }
      // a window of finite values (the common case) takes the steps
      // without their masks: the same arithmetic, a few operations a value
      auto fin = vx::finite(load(u0, g));
      for (size_t u = u0 + 1; u <= pos; ++u) fin = vx::both(fin, vx::finite(load(u, g)));
      if (!vx::any(vx::negate(fin))) {
        for (size_t u = u0; u <= pos; ++u) enter_finite(stat, f, load(u, g));
        return f;
      }
    }
    for (size_t u = u0; u <= pos; ++u) step(stat, f, load(u, g), none);
    return f;
  };
  // (a rebuild, with the rare second pass of a statistic that recentres:
  // one function, as the rebuild was before it)
  auto rebuilt = [&](size_t pos, size_t g) {
    F f = built(pos, g);
    if constexpr (resums<Stat>) {
      const auto over = vx::negate(stat.sound(f.st));
      if (__builtin_expect(vx::any(over), 0)) {
        const size_t u0 = pos + 1 >= k.w ? pos + 1 - k.w : 0;
        stat.resum(f.st, over, u0, pos, [&](size_t u) { return load(u, g); });
      }
    }
    if constexpr (recentres_v<Stat> && std::is_same_v<Cell, cell_t<Stat, W>>) {
      const auto far = vx::negate(stat.ok(f.st));
      if (__builtin_expect(vx::any(far), 0)) {
        const size_t u0 = pos + 1 >= k.w ? pos + 1 - k.w : 0;
        stat.recentre(f.st, far, u0, pos, [&](size_t u) { return load(u, g); });
      }
    }
    return f;
  };
  // slots whose state broke in the step at pos take the rebuilt state; a
  // state that stays broken (a square that overflows, while its value is in
  // the window) is rebuilt at every step, w values a step (but see Holds),
  // so that work asks for an interrupt as the stretches between restart
  // points do
  size_t rebuilt_values = 0;
  std::conditional_t<steps_while_broken<Stat>, Holds<Stat, W, One>, NoHolds> holds;
  if constexpr (steps_while_broken<Stat>) holds.within = stat.step_broken_within(k.w);
  auto repair = [&](F& f, size_t pos, size_t g) __attribute__((always_inline)) {
    if constexpr (checks_state<Stat>) {
      auto bad = vx::negate(stat.ok(f.st));
      if constexpr (steps_while_broken<Stat>) {
        if constexpr (checks_held<Stat>)
          if (holds.any) holds.drop(vx::both(bad, vx::negate(stat.held(f.st))), g);
        if (holds.any && (holds.hold_all(bad, pos, g) || !holds.keep(bad, pos, g, load))) return;
      }
      rebuilt_values += k.w;
      if (rebuilt_values >= (size_t(1) << 20)) {
        rebuilt_values = 0;
        pool::check_interrupt();
      }
      F t = rebuilt(pos, g);
      if constexpr (steps_while_broken<Stat>) {
        if (holds.within > 0.0) {
          auto still = vx::both(bad, vx::negate(stat.ok(t.st)));
          if constexpr (checks_held<Stat>) still = vx::both(still, stat.held(t.st));
          if (vx::any(still)) {
            rebuilt_values += holds.start(still, pos, g, G, k.w, load);
            if constexpr (checks_held<Stat>) {
              // a slot that starts a hold steps on from a shift that stays
              // in its window (reshift)
              const auto fresh = vx::both(still, holds.on_at(pos, g));
              if (vx::any(fresh)) {
                Mask<double, W> kept{};  // none, unless reshift keeps them
                if constexpr (std::is_same_v<Cell, cell_t<Stat, W>>) {
                  const size_t u0 = pos + 1 >= k.w ? pos + 1 - k.w : 0;
                  kept = stat.reshift(t.st, fresh, u0, pos, [&](size_t u) { return load(u, g); });
                  rebuilt_values += pos + 1 - u0;
                }
                holds.drop(vx::both(fresh, vx::negate(kept)), g);
              }
            }
          }
        }
      }
      select_state(bad, f.st, t.st);
    }
  };
  // repair of the frame of group g, through a copy for the local one
  auto mend = [&](F& f, size_t pos, size_t g) __attribute__((always_inline)) {
    if constexpr (One) {
      scratch = f;
      repair(scratch, pos, g);
      f = scratch;
    } else {
      repair(f, pos, g);
    }
  };
  auto advance = [&](F& f, size_t pos, size_t g) __attribute__((always_inline)) {
    if (step(stat, f, load(pos, g), pos >= k.w ? load(pos - k.w, g) : none)) mend(f, pos, g);
  };
  // restart points are found by a mask where B is a power of two (a
  // division per step costs more than the step itself, and a test of the
  // kept next point runs slower in the batch loops), else at the kept next
  // point; the walk starts with a rebuild from the restart point at or
  // before its first position (walks that step more than one position at a
  // time restart at every position, B = 1)
  const bool pow2 = std::has_single_bit(k.B);
  const size_t mask = k.B - 1;
  size_t next = k.a0 + k.t0 * k.dt;
  size_t from = next / k.B * k.B;
  bool fresh = true;
  // a state that stays broken is tested where its stretch ends (at the next
  // restart point or the walk's end); the steps from the first stretch that
  // ended broken to the end of the last are taken again once the walk is
  // done (where every window is rebuilt, B = 1, a rebuild is the window's
  // own sum; else dt = 1 and a stretch starts at the restart point before
  // its end, or where the walk does).  The marks stay in memory: the
  // registers of the batch loops are worth more than a load a stretch.
  constexpr bool retakes = stays_broken<Stat> && !checks_state<Stat>;
  [[maybe_unused]] volatile size_t t_broken = k.t1, t_broken_end = k.t0;
  auto mark_broken = [&](size_t t_end) __attribute__((always_inline)) {
    if constexpr (retakes) {
      bool broke = false;
      for (size_t g = 0; g < G; ++g) broke |= vx::any(vx::negate(stat.sound(at(g).st)));
      if (__builtin_expect(broke, 0)) {
        const size_t start = (k.a0 + t_end - 1) / k.B * k.B;
        const size_t t_stretch = start > k.a0 + k.t0 ? start - k.a0 : k.t0;
        if (t_stretch < t_broken) t_broken = t_stretch;
        t_broken_end = t_end;
      }
    }
  };
  for (size_t t = k.t0; t < k.t1; ++t) {
    const size_t pos = k.a0 + t * k.dt;
    if (fresh || (pow2 ? (pos & mask) == 0 : pos == next)) {
      if constexpr (retakes)
        if (!fresh && k.B > 1) mark_broken(t);
      fresh = false;
      // rebuild from the window's own values, as if the lane began there
      const size_t r = k.B == 1 ? pos : from;
      from = next = r + k.B;
      // (field by field: a copy of the whole frame compiles to a slow
      // block copy, at every position where windows are summed afresh)
      for (size_t g = 0; g < G; ++g) take_frame(at(g), rebuilt(r, g));
      if constexpr (steps_while_broken<Stat>) holds.end(G);
      // a walk that starts between restart points resumes from the last one
      for (size_t u = r + 1; u <= pos; ++u)
        for (size_t g = 0; g < G; ++g) advance(at(g), u, g);
    } else {
      if constexpr (std::remove_reference_t<Batch>::enabled) {
        // several steps at once while no restart and no lane start is near,
        // batch after batch in a loop of their own (the checks of the walk
        // cost as much as a batch of a light statistic)
        constexpr size_t V = batch_steps_v<std::remove_reference_t<Batch>, W>;
        const size_t lim = std::min(k.a0 + k.t1, next);
        if (pos + V <= lim && batch.covers(pos)) {
          size_t p = pos;
          do {
            batch(p, at(0), minp, [&](F& f, size_t u) __attribute__((always_inline)) { mend(f, u, 0); });
            p += V;
          } while (p + V <= lim && (stays_v<std::remove_reference_t<Batch>> || batch.covers(p)));
          t += p - pos - 1;
          continue;
        }
      }
      for (size_t g = 0; g < G; ++g) advance(at(g), pos, g);
    }
    for (size_t g = 0; g < G; ++g) store(pos, g, emit(stat, at(g), minp));
  }
  if constexpr (retakes) {
    if (k.B > 1 && k.t0 < k.t1) mark_broken(k.t1);
    const size_t lo = t_broken, hi = t_broken_end;
    if (__builtin_expect(lo < hi, 0))
      for (size_t g = 0; g < G; ++g)
        retake_stretch<W>(stat, Walk{k.a0, k.dt, lo, hi, k.w, k.B, k.minp}, g, load, store);
  }
}

// Steps [t0, t1) of group g of a walk (whole stretches between restart
// points, but for the walk's own ends) taken again by the walk that tests the
// state each step and rebuilds a broken one: where nothing broke, the same
// bits.  (Out of line: in the hot walks it would cost room and registers.)
template <class Stat, int W, class Load, class Store>
[[gnu::noinline]] void retake_stretch_plain(const Stat& stat, const Walk& k, size_t g, Load& load, Store& store) {
  const Checked<Stat> checked{stat};
  walk<Checked<Stat>, W, true>(
      checked, 1, k, [&](size_t u, size_t) __attribute__((always_inline)) { return load(u, g); },
      [&](size_t p, size_t, auto v) __attribute__((always_inline)) { store(p, g, v); });
}
#if defined(__x86_64__) && defined(__GNUC__)
template <class Stat, int W, class Load, class Store>
[[gnu::noinline, gnu::target("avx2"), gnu::flatten]] void retake_stretch_avx2(const Stat& stat, const Walk& k,
                                                                              size_t g, Load& load, Store& store) {
  const Checked<Stat> checked{stat};
  walk<Checked<Stat>, W, true>(
      checked, 1, k, [&](size_t u, size_t) __attribute__((always_inline)) { return load(u, g); },
      [&](size_t p, size_t, auto v) __attribute__((always_inline)) { store(p, g, v); });
}
#endif
template <int W, class Stat, class Load, class Store>
void retake_stretch(const Stat& stat, const Walk& k, size_t g, Load& load, Store& store) {
#if defined(__x86_64__) && defined(__GNUC__)
  if constexpr (W == 4)
    retake_stretch_avx2<Stat, W>(stat, k, g, load, store);
  else
#endif
    retake_stretch_plain<Stat, W>(stat, k, g, load, store);
}

// ---------------------------------------------------------------- walks by layout

// A lane (source src; output q, stride so), steps [t0, t1) one by one.
template <class Stat, class S>
void lane_walk_scalar(const Stat& stat, const S& src, double* q, ptrdiff_t so, size_t t0, size_t t1, size_t w,
                      size_t B, size_t minp) {
  walk<Stat, 1, true>(
      stat, 1, Walk{0, 1, t0, t1, w, B, minp}, [&](size_t pos, size_t) { return src.at(pos); },
      [&](size_t pos, size_t, double v) { q[static_cast<ptrdiff_t>(pos) * so] = v; });
}

// W cells of a lane of doubles s apart from position at on: one vector
// load where they are contiguous (Strided false, s 1).
template <int W, bool Strided>
[[gnu::always_inline]] inline Pack<double, W> lane_run(const double* p, ptrdiff_t s, ptrdiff_t at) {
  if constexpr (!Strided) {
    return vx::load<double, W>(p + at);
  } else {
    const double* r = p + at * s;
    Pack<double, W> v;
    for (int u = 0; u < W; ++u) vx::set(v, u, r[u * s]);
    return v;
  }
}

// W positions of W slots of strided doubles (slot j's first cell at r[j],
// the next ones s apart), x[u] holding the u-th of every slot: the
// transposed rows of contiguous cells, gathered as columns (the same values).
template <int W>
[[gnu::always_inline]] inline void strided_block(const double* const* r, ptrdiff_t s, Pack<double, W> (&x)[W]) {
#pragma GCC unroll 8
  for (int j = 0; j < W; ++j)
#pragma GCC unroll 8
    for (int u = 0; u < W; ++u) vx::set(x[u], j, r[j][u * s]);
}

// Four steps of one lane at once over a contiguous F64 lane and output: the
// masks and counts of the four positions are found in one pack each and
// their outputs stored with one vector, so that only the statistic's own
// arithmetic runs step after step (it is a chain).  Four steps where an
// infinity enters or leaves, a window empties, or the frame holds an
// infinity go one by one as a lone step would.  The first w positions,
// where nothing leaves, go four at a time too (a long window's first steps
// would otherwise cost a short lane as much as the rest of it).
template <class Stat, bool Strided = false>
struct LaneBatch {
  static constexpr bool enabled = true;
  static constexpr size_t steps = 4;
  const Stat& stat;
  const double* p;
  double* q;
  size_t w;
  ptrdiff_t s;  // (cells s apart where Strided)
  bool covers(size_t pos) const { return pos >= w || pos + steps <= w; }
  template <class Repair>
  [[gnu::always_inline]] void operator()(size_t pos, Frame<Stat, 1>& f, Count<double, 1> minp,
                                         Repair&& repair) const {
    using P = Pack<double, 4>;
    using C = Count<double, 4>;
    const ptrdiff_t i = static_cast<ptrdiff_t>(pos), ow = static_cast<ptrdiff_t>(w);
    const P x = lane_run<4, Strided>(p, s, i);
    const P o = pos >= w ? lane_run<4, Strided>(p, s, i - ow) : vx::splat<double, 4>(kNaN);
    const C okx = vx::not_nan(x), oko = vx::not_nan(o);
    const C finx = vx::finite(x), fino = vx::finite(o);
    // valid values after each step: the frame's count plus the running
    // total of (entering - leaving); the count carried to the next batch
    // takes the total in one scalar addition (a chain through the vector
    // unit would cost more than the steps)
    const C z{};
    C d = oko - okx;
    d += slots_up<1>(d, z);
    d += slots_up<2>(d, z);
    const uint64_t n_in = f.n, n_out = n_in + static_cast<uint64_t>(d[3]);
    const C n = d + vx::splat<int64_t, 4>(static_cast<int64_t>(n_in));
    P r;  // (built in a register: four stores and a vector load would stall)
    if (__builtin_expect(f.inf || some((okx & ~finx) | (oko & ~fino) | (n == z)), 0)) {
      for (int i = 0; i < 4; ++i) {
        if (step(stat, f, x[i], o[i])) repair(f, pos + i);
        r[i] = emit(stat, f, minp);
      }
    } else {
      // the state after each step goes into a slot of a pack: the four
      // outputs are found at once
      Frame<Stat, 4> after;
      bool done = false;
      // (a statistic may take the four steps at once where nothing rare
      // happens in them)
      if constexpr (requires { stat.lane_steps(f.st, after.st, x, o, okx, oko, n_in, n); })
        done = stat.lane_steps(f.st, after.st, x, o, okx, oko, n_in, n);
      const P xv = vx::select(finx, x, P{}), ov = vx::select(fino, o, P{});
#pragma GCC unroll 4
      for (int i = 0; i < 4 && !done; ++i) {
        Step<1> e;
        e.x = x[i];
        e.xv = xv[i];
        e.ov = ov[i];
        e.okx = e.finx = okx[i] != 0;
        e.oko = e.fino = oko[i] != 0;
        e.nx = static_cast<uint64_t>(-okx[i]);
        e.no = static_cast<uint64_t>(-oko[i]);
        e.n0 = e.nf0 = i ? static_cast<uint64_t>(n[i - 1]) : n_in;
        e.n = f.n = static_cast<uint64_t>(n[i]);
        e.inf = false;
        stat.step(f.st, e);
        if constexpr (checks_state<Stat>)
          if (__builtin_expect(!stat.ok(f.st), 0)) repair(f, pos + i);
        set_state(after.st, i, f.st);
      }
      f.n = n_out;
      after.n = n;
      after.pinf = after.ninf = z;
      after.inf = false;
      r = emit(stat, after, vx::splat<int64_t, 4>(static_cast<int64_t>(minp)));
    }
    vx::store<double, 4>(q + pos, r);
  }
};

// W slots that read their own lanes: slot k's cell at position pos is
// src[k].at(pos), its output out[k][pos * so].  The slots are W different
// lanes, W pieces of one lane (src[k] = src.moved(k B), from a0 on), or, in
// direct mode, W consecutive positions (src[k] = src.moved(k), dt = W).
template <class Stat, class S, int W>
[[gnu::always_inline]] inline void slots_walk(const Stat& stat, const S* src, double* const* out, ptrdiff_t so,
                                              const Walk& k) {
  walk<Stat, W, true>(
      stat, 1, k, [&](size_t pos, size_t) __attribute__((always_inline)) { return gather_cells<W>(src, pos); },
      [&](size_t pos, size_t, Pack<double, W> v) __attribute__((always_inline)) {
        const ptrdiff_t off = static_cast<ptrdiff_t>(pos) * so;
        for (int j = 0; j < W; ++j) out[j][off] = v[j];
      });
}

// W steps of contiguous F64 slots at once: W positions of every slot loaded
// (and stored) with one vector each and transposed.
template <class Stat, int W, bool Strided = false>
struct DenseBatch {
  static constexpr bool enabled = true;
  static constexpr bool stays = true;
  const Stat& stat;
  const double* const* in;
  double* const* out;
  size_t w;
  ptrdiff_t s;  // (cells s apart where Strided)
  bool covers(size_t pos) const { return pos >= w; }
  bool rows() const { return true; }
  [[gnu::always_inline]] Pack<double, W> row(size_t u, int j) const {
    return lane_run<W, Strided>(in[j], s, static_cast<ptrdiff_t>(u));
  }
  template <class Repair>
  [[gnu::always_inline]] void operator()(size_t pos, Frame<Stat, W>& f, Count<double, W> minp, Repair&& repair) const {
    Pack<double, W> x[W], o[W], r[W];
    if constexpr (Strided) {
      // (gathered straight into columns)
      const ptrdiff_t i = static_cast<ptrdiff_t>(pos), ow = static_cast<ptrdiff_t>(w);
      const double *rx[W], *ro[W];
      for (int j = 0; j < W; ++j) rx[j] = in[j] + i * s, ro[j] = in[j] + (i - ow) * s;
      strided_block<W>(rx, s, x);
      strided_block<W>(ro, s, o);
    } else {
#pragma GCC unroll 8
      for (int j = 0; j < W; ++j) {
        x[j] = vx::load<double, W>(in[j] + pos);
        o[j] = vx::load<double, W>(in[j] + pos - w);
      }
      vx::transpose<double, W>(x);
      vx::transpose<double, W>(o);
    }
    block_steps(stat, f, x, o, r, pos, w, minp, repair);
    vx::transpose<double, W>(r);
    for (int j = 0; j < W; ++j) vx::store<double, W>(out[j] + pos, r[j]);
  }
};

// The slots walk over contiguous F64 lanes and outputs: away from restarts
// W steps go at once, their W positions of every slot loaded (and stored)
// with one vector each and transposed, instead of element by element.
template <class Stat, int W, bool Strided = false>
[[gnu::always_inline]] inline void slots_walk_dense(const Stat& stat, const Src1<double>* src, double* const* out,
                                                    const Walk& k) {
  const double* in[W];
  for (int j = 0; j < W; ++j) in[j] = src[j].p;
  const ptrdiff_t s = Strided ? src[0].s : 1;
  walk<Stat, W, true>(
      stat, 1, k,
      [&](size_t pos, size_t) __attribute__((always_inline)) {
        Pack<double, W> v;
        for (int j = 0; j < W; ++j) v[j] = in[j][static_cast<ptrdiff_t>(pos) * s];
        return v;
      },
      [&](size_t pos, size_t, Pack<double, W> v) __attribute__((always_inline)) {
        for (int j = 0; j < W; ++j) out[j][pos] = v[j];
      },
      DenseBatch<Stat, W, Strided>{stat, in, out, k.w, s});
}

// G packs of W neighbouring lanes (lane j at src.beside(j), output q + j),
// outputs so apart from one position to the next, steps [t0, t1).
template <class Stat, class S, int W, bool One = false>
[[gnu::always_inline]] inline void rows_walk(const Stat& stat, const S& src, double* q, ptrdiff_t so, size_t G,
                                             const Walk& k) {
  walk<Stat, W, One>(
      stat, G, k, [&](size_t pos, size_t g) __attribute__((always_inline)) { return src.template row<W>(pos, g * W); },
      [&](size_t pos, size_t g, Pack<double, W> v) __attribute__((always_inline)) {
        vx::store<double, W>(q + static_cast<ptrdiff_t>(pos) * so + g * W, v);
      });
}

// W steps of a pack of four neighbouring lanes of doubles (lane j at p + j,
// its cells s apart; output q + j, rows so apart), four rows at a time: the
// rows entering and leaving loaded with one vector each, already in the
// order of the steps (no transpose), and stepped as a block (block_steps).
// Before the first window is full nothing leaves (NaN), a block that
// straddles its end takes the walk's own steps.
template <class Stat>
struct RowsBatch {
  static constexpr bool enabled = true;
  const Stat& stat;
  const double* p;
  ptrdiff_t s;
  double* q;
  ptrdiff_t so;
  size_t w;
  bool covers(size_t pos) const { return pos >= w || pos + 4 <= w; }
  template <class Repair>
  [[gnu::always_inline]] void operator()(size_t pos, Frame<Stat, 4>& f, Count<double, 4> minp, Repair&& repair) const {
    using P = Pack<double, 4>;
    P x[4], o[4], r[4];
    const ptrdiff_t i = static_cast<ptrdiff_t>(pos), ow = static_cast<ptrdiff_t>(w);
    const bool leaves = pos >= w;
#pragma GCC unroll 4
    for (int u = 0; u < 4; ++u) {
      x[u] = vx::load<double, 4>(p + (i + u) * s);
      o[u] = leaves ? vx::load<double, 4>(p + (i + u - ow) * s) : vx::splat<double, 4>(kNaN);
    }
    block_steps(stat, f, x, o, r, pos, w, minp, repair);
#pragma GCC unroll 4
    for (int u = 0; u < 4; ++u) vx::store<double, 4>(q + (i + u) * so, r[u]);
  }
};

// The pack of doubles the vector walks use: 4 where the processor has AVX2
// (and the statistic has vector walks); elsewhere the scalar walks run (the
// bits are the same).
inline constexpr int kMaxW = 4;
template <class Stat>
inline int pack_width() {
  if constexpr (!packs_v<Stat>) {
    return 1;
  } else {
#if defined(__x86_64__) && defined(__GNUC__)
    if (simd::has_avx2()) return 4;
#endif
    return 1;
  }
}

#if defined(__x86_64__) && defined(__GNUC__)
// (the walks start on a cache line: their loops then keep their places in
// the fetch blocks whatever else moves in the unit; one that moved ran 10%
// slower)
template <class Stat, bool Strided>
[[gnu::aligned(64)]]
[[gnu::target("avx2"), gnu::flatten]] void lane_walk_avx2(const Stat& stat, const double* p, ptrdiff_t s, double* q,
                                                          size_t t0, size_t t1, size_t w, size_t B, size_t minp) {
  walk<Stat, 1, true>(
      stat, 1, Walk{0, 1, t0, t1, w, B, minp},
      [&](size_t pos, size_t) { return p[static_cast<ptrdiff_t>(pos) * (Strided ? s : 1)]; },
      [&](size_t pos, size_t, double v) { q[pos] = v; }, LaneBatch<Stat, Strided>{stat, p, q, w, s});
}
#endif
// A lane (source src; output q, stride so), steps [t0, t1): four at a time
// where the lane and output are contiguous doubles and the processor has
// AVX2, else one by one.
template <class Stat, class S>
void lane_walk(const Stat& stat, const S& src, double* q, ptrdiff_t so, size_t t0, size_t t1, size_t w, size_t B,
               size_t minp) {
#if defined(__x86_64__) && defined(__GNUC__)
  if constexpr (packs_v<Stat> && std::is_same_v<S, Src1<double>>) {
    if (so == 1 && pack_width<Stat>() == 4) {
      if (src.s == 1) return lane_walk_avx2<Stat, false>(stat, src.p, 1, q, t0, t1, w, B, minp);
      // (cells further apart, as the walks of a series read them in place)
      if (src.s > 1 || src.s < -1) return lane_walk_avx2<Stat, true>(stat, src.p, src.s, q, t0, t1, w, B, minp);
    }
  }
#endif
  lane_walk_scalar(stat, src, q, so, t0, t1, w, B, minp);
}

#if defined(__x86_64__) && defined(__GNUC__)
template <class Stat>
[[gnu::aligned(64)]]
[[gnu::target("avx2"), gnu::flatten, gnu::noinline]] void slots_walk_strided_avx2(const Stat& stat,
                                                                                 const Src1<double>* src,
                                                                                 double* const* out, const Walk& k) {
  slots_walk_dense<Stat, 4, true>(stat, src, out, k);
}
template <class Stat, class S>
[[gnu::aligned(64)]]
[[gnu::target("avx2"), gnu::flatten]] void slots_walk_avx2(const Stat& stat, const S* src, double* const* out,
                                                           ptrdiff_t so, const Walk& k) {
  if constexpr (std::is_same_v<S, Src1<double>>) {
    bool dense = so == 1 && k.dt == 1, strided = dense && (src[0].s > 1 || src[0].s < -1);
    for (int j = 0; j < 4; ++j) dense = dense && src[j].s == 1, strided = strided && src[j].s == src[0].s;
    if (dense) return slots_walk_dense<Stat, 4>(stat, src, out, k);
    // (pieces of a lane whose cells lie further apart, read in place)
    if (strided) return slots_walk_strided_avx2(stat, src, out, k);
  }
  slots_walk<Stat, S, 4>(stat, src, out, so, k);
}
template <class Stat, class S>
[[gnu::aligned(64)]]
[[gnu::target("avx2"), gnu::flatten]] void rows_walk_avx2(const Stat& stat, const S& src, double* q, ptrdiff_t so,
                                                          size_t G, const Walk& k) {
  // (one pack's frame in registers, as a lane walk keeps it)
  if (G == 1) return rows_walk<Stat, S, 4, true>(stat, src, q, so, 1, k);
  rows_walk<Stat, S, 4>(stat, src, q, so, G, k);
}
// One pack of four neighbouring lanes of doubles (lane j at src.beside(j),
// output q + j) over steps [t0, t1): its frame in registers, four rows a
// batch (RowsBatch).
template <class Stat>
[[gnu::aligned(64)]]
[[gnu::target("avx2"), gnu::flatten]] void rows_pack_walk_avx2(const Stat& stat, const Src1<double>& src, double* q,
                                                               ptrdiff_t so, const Walk& k) {
  walk<Stat, 4, true>(
      stat, 1, k, [&](size_t pos, size_t) __attribute__((always_inline)) { return src.template row<4>(pos, 0); },
      [&](size_t pos, size_t, Pack<double, 4> v) __attribute__((always_inline)) {
        vx::store<double, 4>(q + static_cast<ptrdiff_t>(pos) * so, v);
      },
      RowsBatch<Stat>{stat, src.p, src.s, q, so, k.w});
}
// The one or two lanes of doubles left over from the packs of four (lane
// l at p + l, cells s apart; output q + l, rows so apart) over rows [r0,
// r1), four slots a pack: slot j holds lane j % L of piece j / L, pieces
// of B rows side by side from piece k on (r0 + k B, so every slot restarts
// where the others do).  Walk position v stands for row v - B of the first
// piece (none negative; rows before 0, and rows from r1 on, read NaN: the
// bits are those of the lane's own walk) and only a slot's rows below r1
// are written.
template <class Stat, size_t L>
struct RowsPieces {
  static constexpr bool enabled = true;
  static constexpr size_t steps = 4;
  const Stat& stat;
  const double* p;
  ptrdiff_t s;
  double* q;
  ptrdiff_t so;
  size_t w, B, r1;
  ptrdiff_t first;  // (the first piece's first row less B)
  // the row of slot j at walk position v
  [[gnu::always_inline]] ptrdiff_t row(size_t v, int j) const {
    return first + static_cast<ptrdiff_t>(v + static_cast<size_t>(j) / L * B);
  }
  [[gnu::always_inline]] Pack<double, 4> cells(size_t v) const {
    Pack<double, 4> c = vx::splat<double, 4>(kNaN);
    for (int j = 0; j < 4; ++j) {
      const ptrdiff_t i = row(v, j);
      if (i >= 0 && i < static_cast<ptrdiff_t>(r1)) vx::set(c, j, p[i * s + j % static_cast<int>(L)]);
    }
    return c;
  }
  [[gnu::always_inline]] void put(size_t v, Pack<double, 4> r) const {
    for (int j = 0; j < 4; ++j) {
      const ptrdiff_t i = row(v, j);
      if (i < static_cast<ptrdiff_t>(r1)) q[i * so + j % static_cast<int>(L)] = r[j];
    }
  }
  // every read and write of the four steps from v inside the rows
  bool covers(size_t v) const {
    return row(v, 0) >= static_cast<ptrdiff_t>(w) && row(v + 3, 3) < static_cast<ptrdiff_t>(r1);
  }
  // (the slots of the pieces of a row: a vector of two lanes each, or one)
  [[gnu::always_inline]] Pack<double, 4> block_row(ptrdiff_t i) const {
    const double* c = p + i * s;
    const ptrdiff_t d = static_cast<ptrdiff_t>(B) * s;
    if constexpr (L == 2) {
      return Pack<double, 4>{c[0], c[1], c[d], c[d + 1]};
    } else {
      return Pack<double, 4>{c[0], c[d], c[2 * d], c[3 * d]};
    }
  }
  template <class Repair>
  [[gnu::always_inline]] void operator()(size_t v, Frame<Stat, 4>& f, Count<double, 4> minp, Repair&& repair) const {
    using P = Pack<double, 4>;
    P x[4], o[4], r[4];
    const ptrdiff_t i = row(v, 0), ow = static_cast<ptrdiff_t>(w);
#pragma GCC unroll 4
    for (int u = 0; u < 4; ++u) {
      x[u] = block_row(i + u);
      o[u] = block_row(i + u - ow);
    }
    block_steps(stat, f, x, o, r, v, w, minp, repair);
    const ptrdiff_t d = static_cast<ptrdiff_t>(B) * so, l = static_cast<ptrdiff_t>(L);
#pragma GCC unroll 4
    for (int u = 0; u < 4; ++u) {
      double* c = q + (i + u) * so;
      for (ptrdiff_t j = 0; j < 4; ++j) c[j / l * d + j % l] = r[u][j];
    }
  }
};
// The pieces k, k + 1, .. (4 / L of them) of the L lanes left over, as
// RowsPieces walks them (rows [r0, r1), r0 a restart point).
template <class Stat, size_t L>
[[gnu::aligned(64)]]
[[gnu::target("avx2"), gnu::flatten]] void rows_pieces_walk_avx2(const Stat& stat, const double* p, ptrdiff_t s,
                                                                 double* q, ptrdiff_t so, size_t r0, size_t r1,
                                                                 size_t k, size_t w, size_t B, size_t minp) {
  const size_t start = r0 + k * B;
  const RowsPieces<Stat, L> pieces{stat, p, s, q, so, w, B, r1,
                                   static_cast<ptrdiff_t>(start) - static_cast<ptrdiff_t>(B)};
  const size_t steps = std::min(B, r1 - start);
  walk<Stat, 4, true>(
      stat, 1, Walk{B, 1, 0, steps, w, B, minp},
      [&](size_t v, size_t) __attribute__((always_inline)) { return pieces.cells(v); },
      [&](size_t v, size_t, Pack<double, 4> r) __attribute__((always_inline)) { pieces.put(v, r); }, pieces);
}
#endif
// The slots walk with the processor's pack width (called only when it is
// above 1; the first pack_width() entries of src / out are used).
template <class Stat, class S>
void packed_walk(const Stat& stat, const S* src, double* const* out, ptrdiff_t so, const Walk& k) {
#if defined(__x86_64__) && defined(__GNUC__)
  if constexpr (packs_v<Stat> && src_packable_v<S>) slots_walk_avx2(stat, src, out, so, k);
#endif
}

// Slot j of a pack set to a cell of one lane.
template <int W>
[[gnu::always_inline]] inline void set_cell(Pack<double, W>& c, int j, double v) {
  vx::set(c, j, v);
}
template <int W>
[[gnu::always_inline]] inline void set_cell(Pair<W>& c, int j, Pair<1> v) {
  vx::set(c.x, j, v.x);
  vx::set(c.y, j, v.y);
}

// The batches of the edge walk over an F64 lane (contiguous, or cells s
// apart: Strided) and a contiguous output
// (`dense`): W steps at once, as DenseBatch does, once the first slot's
// piece has started; values before the lane start (the lane's first
// window, still filling) and past its end (a last piece cut short) read
// NaN, and only outputs inside the lane of the first `own` slots are
// written.  Everything is read and written in place: a copy of a short
// lane padded with NaN, walked as dense slots, took the lane, its output
// and the copy through the cache, more than it holds.
template <class Stat, int W, bool Strided = false>
struct EdgeBatch {
  static constexpr bool enabled = true;
  static constexpr bool stays = true;
  const Stat& stat;
  const double* p;
  double* q;
  ptrdiff_t base[W];  // (a copy: held in registers across the blocks)
  ptrdiff_t n;
  size_t own, w;
  bool dense;
  // (kept in the batch, so that a block tests one range: its reads lie
  // inside the lane for walk positions [lo, hi], and its writes too when
  // every slot is its own; in [early, lo - W], with the reads of the
  // others inside, the values leaving the first slot, and the slots that
  // repeat it, all lie before the lane start: the lane's first window
  // filling, most of a first piece at a window near the piece length); in
  // [lo, tail], past hi, only the last own slot reads past the lane end (a
  // last piece cut short)
  ptrdiff_t lo, hi, early, tail;
  bool full;
  ptrdiff_t s;  // (the cells' stride where Strided)
  EdgeBatch(const Stat& st, const double* p_, double* q_, const ptrdiff_t* b, ptrdiff_t n_, size_t own_, size_t w_,
            bool dense_, ptrdiff_t s_ = 1)
      : stat(st), p(p_), q(q_), n(n_), own(own_), w(w_), dense(dense_),
        lo(static_cast<ptrdiff_t>(w_) - b[0]), hi(n_ - W - b[own_ - 1]),
        early(own_ > 1 ? std::max(static_cast<ptrdiff_t>(w_) - b[1], -b[0]) : -b[0]),
        tail(own_ > 1 ? n_ - W - b[own_ - 2] : hi),
        full(own_ == static_cast<size_t>(W)), s(s_) {
    std::copy(b, b + W, base);
  }
  bool covers(size_t v) const { return dense && base[0] + static_cast<ptrdiff_t>(v) >= 0; }
  // the W values from lane position at on
  [[gnu::always_inline]] Pack<double, W> read(ptrdiff_t at) const {
    // (one unsigned comparison: at in [0, n - W]; a lane in pieces has more
    // than W positions)
    if (__builtin_expect(static_cast<size_t>(at) <= static_cast<size_t>(n - W), 1)) return lane_run<W, Strided>(p, s, at);
    if (at + W <= 0 || at >= n) return vx::splat<double, W>(kNaN);
    Pack<double, W> v;
    for (int u = 0; u < W; ++u) vx::set(v, u, at + u >= 0 && at + u < n ? p[(at + u) * (Strided ? s : 1)] : kNaN);
    return v;
  }
  bool rows() const { return dense; }
  [[gnu::always_inline]] Pack<double, W> row(size_t u, int j) const { return read(base[j] + static_cast<ptrdiff_t>(u)); }
  template <class Repair>
  [[gnu::always_inline]] void operator()(size_t v, Frame<Stat, W>& f, Count<double, W> minp, Repair&& repair) const {
    const ptrdiff_t i = static_cast<ptrdiff_t>(v);
    const ptrdiff_t ow = static_cast<ptrdiff_t>(w);
    // (one test for the usual block, every slot inside the lane; tested
    // side by side, the entering and leaving reads ran slower)
    const bool inside = i >= lo && i <= hi;
    const bool filling = !inside && i + W <= lo && i >= early && i <= hi;
    Pack<double, W> x[W], o[W], r[W];
    // (strided cells of the usual block gathered straight into columns)
    bool gathered = false;
    if constexpr (Strided) {
      if (__builtin_expect(inside, 1)) {
        const double *rx[W], *ro[W];
        for (int j = 0; j < W; ++j) rx[j] = p + (base[j] + i) * s, ro[j] = p + (base[j] + i - ow) * s;
        strided_block<W>(rx, s, x);
        strided_block<W>(ro, s, o);
        gathered = true;
      }
    }
    if (!gathered) {
      if (__builtin_expect(inside, 1)) {
#pragma GCC unroll 8
        for (int j = 0; j < W; ++j) {
          x[j] = lane_run<W, Strided>(p, s, base[j] + i);
          o[j] = lane_run<W, Strided>(p, s, base[j] + i - ow);
        }
      } else if (filling) {
#pragma GCC unroll 8
        for (int j = 0; j < W; ++j) {
          x[j] = lane_run<W, Strided>(p, s, base[j] + i);
          o[j] = j == 0 || static_cast<size_t>(j) >= own ? vx::splat<double, W>(kNaN)
                                                         : lane_run<W, Strided>(p, s, base[j] + i - ow);
        }
      } else if (i >= lo && i <= tail) {
        const size_t last = own - 1;
#pragma GCC unroll 8
        for (int j = 0; j < W; ++j) {
          if (static_cast<size_t>(j) == last) {
            x[j] = read(base[j] + i);
            o[j] = read(base[j] + i - ow);
          } else {
            x[j] = lane_run<W, Strided>(p, s, base[j] + i);
            o[j] = lane_run<W, Strided>(p, s, base[j] + i - ow);
          }
        }
      } else {
#pragma GCC unroll 8
        for (int j = 0; j < W; ++j) {
          x[j] = read(base[j] + i);
          o[j] = read(base[j] + i - ow);
        }
      }
      vx::transpose<double, W>(x);
      vx::transpose<double, W>(o);
    }
    block_steps(stat, f, x, o, r, v, w, minp, repair);
    vx::transpose<double, W>(r);
    if (__builtin_expect((inside || filling) && full, 1)) {
#pragma GCC unroll 8
      for (int j = 0; j < W; ++j) vx::store<double, W>(q + (base[j] + i), r[j]);
      return;
    }
    for (int j = 0; j < W; ++j) {
      const ptrdiff_t at = base[j] + i;
      if (static_cast<size_t>(j) >= own) break;
      if (__builtin_expect(at + W <= n, 1)) {
        vx::store<double, W>(q + at, r[j]);
      } else {
        alignas(32) double t[W];
        vx::store<double, W>(t, r[j]);
        for (int u = 0; u < W && at + u < n; ++u) q[at + u] = t[u];
      }
    }
  }
};

// The `own` pieces kk .. kk + own - 1 of one lane of n positions side by
// side in the first slots of a pack (the others repeat the first: they
// read only what it reads, and are never written); a piece may reach before
// the lane start or past its end, where its slot reads NaN.  The walk's
// positions are shifted by B (slot j at walk position v stands at lane
// position (kk + j - 1) B + v) so that none is negative and restart points
// stay multiples of B.
template <class Stat, class S, int W, bool Strided = false>
[[gnu::always_inline]] inline void edge_walk_w(const Stat& stat, const S& src, double* q, ptrdiff_t so, size_t n,
                                               size_t kk, size_t own, size_t w, size_t B, size_t minp) {
  using C = cell_t<Stat, W>;
  ptrdiff_t base[W];
  for (int j = 0; j < W; ++j)
    base[j] = static_cast<ptrdiff_t>((kk + (static_cast<size_t>(j) < own ? j : 0)) * B) - static_cast<ptrdiff_t>(B);
  const ptrdiff_t len = static_cast<ptrdiff_t>(n);
  const size_t steps = std::min(B, n - kk * B);
  auto batch = [&] {
    if constexpr (std::is_same_v<S, Src1<double>> && inputs_v<Stat> == 1)
      return EdgeBatch<Stat, W, Strided>(stat, src.p, q, base, len, own, w, Strided || (src.s == 1 && so == 1),
                                         Strided ? src.s : 1);
    else
      return NoBatch{};
  }();
  walk<Stat, W, true>(
      stat, 1, Walk{B, 1, 0, steps, w, B, minp},
      [&](size_t v, size_t) __attribute__((always_inline)) {
        C c = none_cell<C>();
        for (int j = 0; j < W; ++j) {
          const ptrdiff_t i = base[j] + static_cast<ptrdiff_t>(v);
          if (i >= 0 && i < len) set_cell<W>(c, j, src.at(static_cast<size_t>(i)));
        }
        return c;
      },
      [&](size_t v, size_t, Pack<double, W> r) __attribute__((always_inline)) {
        for (int j = 0; j < W; ++j) {
          const ptrdiff_t i = base[j] + static_cast<ptrdiff_t>(v);
          if (static_cast<size_t>(j) < own && i < len) q[i * so] = r[j];
        }
      },
      batch);
}

#if defined(__x86_64__) && defined(__GNUC__)
template <class Stat, class S>
[[gnu::aligned(64)]]
[[gnu::target("avx2"), gnu::flatten]] void edge_walk_avx2(const Stat& stat, const S& src, double* q, ptrdiff_t so,
                                                          size_t n, size_t kk, size_t own, size_t w, size_t B,
                                                          size_t minp) {
  edge_walk_w<Stat, S, 4>(stat, src, q, so, n, kk, own, w, B, minp);
}
// (the lane's cells further apart, read in place, into a contiguous output)
template <class Stat>
[[gnu::aligned(64)]]
[[gnu::target("avx2"), gnu::flatten]] void edge_walk_strided_avx2(const Stat& stat, const Src1<double>& src, double* q,
                                                                  size_t n, size_t kk, size_t own, size_t w, size_t B,
                                                                  size_t minp) {
  edge_walk_w<Stat, Src1<double>, 4, true>(stat, src, q, 1, n, kk, own, w, B, minp);
}
#endif
// The edge walk with the processor's pack width (called only when it is
// above 1).
template <class Stat, class S>
void edge_walk(const Stat& stat, const S& src, double* q, ptrdiff_t so, size_t n, size_t kk, size_t own, size_t w,
               size_t B, size_t minp) {
#if defined(__x86_64__) && defined(__GNUC__)
  if constexpr (packs_v<Stat> && src_packable_v<S>) {
    if constexpr (std::is_same_v<S, Src1<double>> && inputs_v<Stat> == 1)
      if (so == 1 && (src.s > 1 || src.s < -1)) return edge_walk_strided_avx2(stat, src, q, n, kk, own, w, B, minp);
    edge_walk_avx2(stat, src, q, so, n, kk, own, w, B, minp);
  }
#endif
}

// A state of a few sums (four fields at most): its lone steps cost little
// against a pack's, and two frames of it fit in the registers at once.  A
// statistic whose step is long beside its few fields opts out (heavy_step).
template <class Stat>
inline constexpr bool light_state_v =
    std::tuple_size_v<decltype(std::declval<typename Stat::template State<1>&>().fields())> <= 4 &&
    !requires { requires Stat::heavy_step; };

// How many pieces left at a lane's end walk alone rather than in a pack
// with idle slots: three for a light state (a lone step costs less than a
// third of a pack's at a lane's ends), one for larger states (about two
// thirds).
template <class Stat>
inline constexpr size_t lone_pieces_v = light_state_v<Stat> ? 3 : 1;

// The longest lanes whose short windows' sums go four lanes to a tile.
inline constexpr size_t kTileLaneMost = 64;
// The most positions series_sums_avx512 takes in one stretch (its buffers,
// on the stack, stay in the first-level cache beside the lane and its
// output).
inline constexpr size_t kSeriesSumsMost = 2048;
// The longest contiguous series whose sums and means go through it a
// stretch at a time (the direct walk reads and writes longer ones at the
// memory's pace, which the two passes of a stretch fall short of; a
// strided one it reads in place faster at any length).
inline constexpr size_t kSeriesStretchesMost = size_t(1) << 20;

#if defined(__x86_64__) && defined(__GNUC__)
// Direct mode over a lane contiguous in input and output: the W positions
// of a step lie side by side, one vector load and store each.
template <class Stat, class S>
[[gnu::always_inline]] inline void direct_walk_4(const Stat& stat, const S& src, double* q, const Walk& k) {
  walk<Stat, 4, true>(
      stat, 1, k, [&](size_t pos, size_t) __attribute__((always_inline)) { return src.template row<4>(pos, 0); },
      [&](size_t pos, size_t, Pack<double, 4> v) __attribute__((always_inline)) { vx::store<double, 4>(q + pos, v); });
}
// Packs of outputs the direct walk takes at a time: its sums keep two
// buffers of a stretch's values (16 bytes a value), which at 64 packs (4
// KiB) stay in the first-level data cache beside the lane and its output;
// at 256 a lane of 1e3 values took 16 KiB of them, and most of the lane's
// output missed that cache at every call.
inline constexpr size_t kDirectStretch = 64;
// The valid values among the first l + 1 of four slots, by their mask.
inline constexpr Count<double, 4> kRunningCounts4[16] = {
    {0, 0, 0, 0}, {1, 1, 1, 1}, {0, 1, 1, 1}, {1, 2, 2, 2}, {0, 0, 1, 1}, {1, 1, 2, 2}, {0, 1, 2, 2}, {1, 2, 3, 3},
    {0, 0, 0, 1}, {1, 1, 1, 2}, {0, 1, 1, 2}, {1, 2, 2, 3}, {0, 0, 1, 2}, {1, 1, 2, 3}, {0, 1, 2, 3}, {1, 2, 3, 4}};
// The valid values of four by the mask of four, in every slot (a running
// total kept in a pack moves by one addition, not a count, an addition and
// a broadcast from a scalar register).
inline constexpr Count<double, 4> kCounts4[16] = {
    {0, 0, 0, 0}, {1, 1, 1, 1}, {1, 1, 1, 1}, {2, 2, 2, 2}, {1, 1, 1, 1}, {2, 2, 2, 2}, {2, 2, 2, 2}, {3, 3, 3, 3},
    {1, 1, 1, 1}, {2, 2, 2, 2}, {2, 2, 2, 2}, {3, 3, 3, 3}, {2, 2, 2, 2}, {3, 3, 3, 3}, {3, 3, 3, 3}, {4, 4, 4, 4}};
// Windows summed afresh by a statistic that only adds its values
// (adds_values), over m values from p: the window of output i of q ends at
// p[w - 1 + i], for `packs` packs of four outputs.  The values with missing
// ones as 0 and the valid values before each position are found once, so a
// window takes a load and an addition a value; the additions run in the
// order enter_valid makes them (s = 0, then each value of the window in
// lane order, 0 for a missing one: the same bits), four packs at a time
// (four chains in flight).  False, with nothing written, where an infinity
// is among the values (their windows take the walks that count
// infinities): the pass that finds the valid values looks for it too.
template <class Stat>
[[gnu::always_inline]] inline bool direct_sums_avx2(const Stat& stat, const double* p, size_t m, double* q,
                                                    size_t packs, size_t w, Count<double, 4> minp) {
  using P = Pack<double, 4>;
  using C = Count<double, 4>;
  constexpr size_t kMost = kDirectStretch * 4 + 3 + 8;  // (a stretch, windows up to 8)
  alignas(32) double clean[kMost];
  alignas(32) int64_t before[kMost + 1];  // valid values in p[0, u)
  const P zero = vx::splat<double, 4>(0.0);
  const P inf = vx::splat<double, 4>(kInf);
  int64_t total = 0;  // (carried in a scalar: a chain of one addition)
  C rare{};
  size_t u = 0;
  before[0] = 0;
  for (; u + 4 <= m; u += 4) {
    const P x = vx::load<double, 4>(p + u);
    rare |= vx::abs(x) == inf;
    const P ok = reinterpret_cast<P>(vx::not_nan(x));
    vx::store<double, 4>(clean + u, vx::select(vx::not_nan(x), x, zero));
    const int bits = __builtin_ia32_movmskpd256(ok);
    const C run = kRunningCounts4[bits] + vx::splat<int64_t, 4>(total);
    std::memcpy(before + u + 1, &run, sizeof run);
    total += __builtin_popcount(static_cast<unsigned>(bits));
  }
  for (; u < m; ++u) {
    const bool ok = !std::isnan(p[u]);
    rare[0] |= -static_cast<int64_t>(std::isinf(p[u]));
    clean[u] = ok ? p[u] : 0.0;
    before[u + 1] = before[u] + ok;
  }
  if (some(rare)) return false;
  const Stat local = stat;  // (a member would be read again after every store)
  Frame<Stat, 4> f;
  clear(f);
  auto out = [&](size_t i, P s) __attribute__((always_inline)) {
    // outputs i .. i + 3: windows [i, i + w) of p
    C hi_n, lo_n;
    std::memcpy(&hi_n, before + i + w, sizeof hi_n);
    std::memcpy(&lo_n, before + i, sizeof lo_n);
    f.st.s = s;
    f.n = hi_n - lo_n;
    vx::store<double, 4>(q + i, emit(local, f, minp));
  };
  size_t i = 0;
  const size_t n_out = packs * 4;
  for (; i + 16 <= n_out; i += 16) {
    P a = zero, b = zero, c = zero, d = zero;
    for (size_t v = 0; v < w; ++v) {
      a += vx::load<double, 4>(clean + i + v);
      b += vx::load<double, 4>(clean + i + 4 + v);
      c += vx::load<double, 4>(clean + i + 8 + v);
      d += vx::load<double, 4>(clean + i + 12 + v);
    }
    out(i, a);
    out(i + 4, b);
    out(i + 8, c);
    out(i + 12, d);
  }
  for (; i < n_out; i += 4) {
    P a = zero;
    for (size_t v = 0; v < w; ++v) a += vx::load<double, 4>(clean + i + v);
    out(i, a);
  }
  return true;
}

// Over doubles the steps go in stretches of packs; a stretch whose values
// hold no infinity (one test of its values, the usual case) sums every
// window with the masks a missing value needs and nothing rarer, without a
// test per step; a stretch with an infinity takes the walk above, as does
// one with a value beyond kSquaresFit for a statistic whose windows' sums
// of squares might then overflow (its rebuilds sum them again).
template <class Stat, class S>
[[gnu::aligned(64)]]
[[gnu::target("avx2"), gnu::flatten]] void direct_walk_avx2(const Stat& stat, const S& src, double* q,
                                                            const Walk& k) {
  if constexpr (!std::is_same_v<S, Src1<double>> || inputs_v<Stat> != 1) {
    direct_walk_4(stat, src, q, k);
  } else {
    using P = Pack<double, 4>;
    using C = Count<double, 4>;
    const double* p = src.p;
    const C minp = vx::splat<vx::int_of<double>, 4>(static_cast<int64_t>(k.minp));
    constexpr double bound = sums_afresh<Stat> || recentres_v<Stat> ? kSquaresFit
                             : resums<Stat>                            ? kRunningSumsFit
                                                                       : kInf;
    const P far = vx::splat<double, 4>(bound);
    for (size_t t0 = k.t0; t0 < k.t1; t0 += kDirectStretch) {
      const size_t t1 = std::min(k.t1, t0 + kDirectStretch);
      // the values the stretch reads: [first window start, last position + 4)
      const size_t lo = k.a0 + t0 * k.dt + 1 - k.w, hi = k.a0 + (t1 - 1) * k.dt + 4;
      if constexpr (adds_values_v<Stat>) {
        // (its pass over the values looks for an infinity itself: nothing
        // else sends a sum's stretch to the general walk)
        static_assert(bound == kInf);
        if (k.dt == 4) {
          if (!direct_sums_avx2(stat, p + lo, hi - lo, q + (k.a0 + t0 * k.dt), t1 - t0, k.w, minp))
            direct_walk_4(stat, src, q, Walk{k.a0, k.dt, t0, t1, k.w, k.B, k.minp});
          continue;
        }
      }
      C rare{};
      size_t u = lo;
      for (; u + 4 <= hi; u += 4) rare |= vx::abs(vx::load<double, 4>(p + u)) >= far;
      for (; u < hi; ++u) rare[0] |= -static_cast<int64_t>(std::fabs(p[u]) >= bound);
      if (some(rare)) {
        direct_walk_4(stat, src, q, Walk{k.a0, k.dt, t0, t1, k.w, k.B, k.minp});
        continue;
      }
      size_t t = t0;
      const size_t dt = k.dt;
      if constexpr (sums_afresh<Stat>) {
        // the statistic builds each window in one go: the window's values
        // are its slots' values, one load each
        with_length<Stat::direct_max>(k.w, [&](auto m) __attribute__((always_inline)) {
          constexpr size_t M = decltype(m)::value;
          for (; t < t1; ++t) {
            const size_t pos = k.a0 + t * dt;
            P x[M];
            for (size_t v = 0; v < M; ++v) x[v] = vx::load<double, 4>(p + pos + 1 - M + v);
            vx::store<double, 4>(q + pos, emit(stat, afresh_frame<M, 4>(stat, x, false), minp));
          }
        });
        continue;
      }
      // a light state takes two packs (eight positions) at a time: two
      // chains of additions in flight
      if constexpr (light_state_v<Stat>)
        for (; t + 2 <= t1; t += 2) {
          const size_t pos = k.a0 + t * dt;
          Frame<Stat, 4> f, g;
          clear(f);
          clear(g);
          size_t v = pos + 1 - k.w;
          do {
            enter_valid<true>(stat, f, vx::load<double, 4>(p + v));
            enter_valid<true>(stat, g, vx::load<double, 4>(p + v + dt));
            ++v;
          } while (v <= pos && some((f.n == C{}) | (g.n == C{})));
          for (; v <= pos; ++v) {
            enter_valid<false>(stat, f, vx::load<double, 4>(p + v));
            enter_valid<false>(stat, g, vx::load<double, 4>(p + v + dt));
          }
          vx::store<double, 4>(q + pos, emit(stat, f, minp));
          vx::store<double, 4>(q + pos + dt, emit(stat, g, minp));
        }
      for (; t < t1; ++t) {
        const size_t pos = k.a0 + t * k.dt;
        Frame<Stat, 4> f;
        clear(f);
        size_t v = pos + 1 - k.w;
        do enter_valid<true>(stat, f, vx::load<double, 4>(p + v++));
        while (v <= pos && some(f.n == C{}));
        for (; v <= pos; ++v) enter_valid<false>(stat, f, vx::load<double, 4>(p + v));
        vx::store<double, 4>(q + pos, emit(stat, f, minp));
      }
    }
  }
}
// Outputs [t0, t1) of a lane of n contiguous doubles whose windows start
// before the lane (t0 < w - 1), for a statistic that only adds its values:
// the values with NaN before the lane start, summed as the direct walk sums
// (s = 0, then each value of the window in lane order, 0 for a missing one:
// the bits of a lane walk that starts at the lane start).  A short lane
// takes all its outputs so, in one call: its first windows would otherwise
// take a lane walk, a rebuild for each, and its last pack a direct walk of
// its own.  False, with nothing written, where an infinity is among the
// values (its windows take the walks that count infinities).
inline constexpr size_t kPaddedMost = kDirectStretch * 4;
template <class Stat>
[[gnu::target("avx2"), gnu::flatten]] bool padded_sums_avx2(const Stat& stat, const double* p, size_t n, double* q,
                                                            size_t t0, size_t t1, size_t w, size_t minp) {
  using P = Pack<double, 4>;
  const size_t packs = (t1 - t0 + 3) / 4;
  const size_t m = packs * 4 + w - 1;  // (at most kPaddedMost + 7 values)
  alignas(32) double x[kPaddedMost + 8];
  alignas(32) double out[kPaddedMost];
  // x[j] is the value at t0 + 1 - w + j: NaN before the lane and from t1 on
  const size_t lead = w - 1 - t0;  // (t0 < w - 1)
  const size_t have = std::min(n, t1);
  std::fill(x, x + lead, kNaN);
  std::copy(p, p + have, x + lead);
  std::fill(x + lead + have, x + m, kNaN);
  if (!direct_sums_avx2(stat, x, m, out, packs, w, vx::splat<vx::int_of<double>, 4>(static_cast<int64_t>(minp))))
    return false;
  std::copy(out, out + (t1 - t0), q + t0);
  return true;
}

// The values of the windows ending at [lo, hi) of a lane (w positions,
// clamped) from their sums, exact and in q already, in place: the frame's
// last step of a statistic that only adds its values.
template <class Stat>
[[gnu::target("avx2"), gnu::flatten]] void values_of_sums_avx2(const Stat& stat, double* q, size_t lo, size_t hi,
                                                               size_t w, size_t minp) {
  using C = Count<double, 4>;
  const Stat local = stat;  // (a member would be read again after every store)
  const C cw = vx::splat<vx::int_of<double>, 4>(static_cast<int64_t>(w));
  const C cm = vx::splat<vx::int_of<double>, 4>(static_cast<int64_t>(minp));
  typename Stat::template State<4> st{};
  typename Stat::template State<1> one{};
  size_t i = lo;
  auto single = [&]() __attribute__((always_inline)) {
    const uint64_t c = std::min<uint64_t>(i + 1, w);
    one.s = q[i];
    q[i] = c < minp ? kNaN : local.value(one, c);
    ++i;
  };
  // windows still filling, then full ones (w >= minp)
  for (const size_t full = std::min(hi, w - 1); i < full;) {
    if (i + 4 > full) {
      single();
      continue;
    }
    const C c = C{1, 2, 3, 4} + static_cast<int64_t>(i);
    st.s = vx::load<double, 4>(q + i);
    vx::store<double, 4>(q + i, vx::select(c < cm, vx::splat<double, 4>(kNaN), local.value(st, c)));
    i += 4;
  }
  for (; i + 4 <= hi; i += 4) {
    st.s = vx::load<double, 4>(q + i);
    vx::store<double, 4>(q + i, local.value(st, cw));
  }
  while (i < hi) single();
}

// Rows [t0, t1) of G packs of four neighbouring lanes of doubles, for a
// statistic that only adds its values and a short window (every position
// restarts): each window summed afresh as the direct walk sums it (s = 0,
// then each value of the window in lane order, 0 for a missing one: the
// bits of every other walk), a load and an addition a value, one pack of
// lanes at a time down the rows (its last w rows stay in the first-level
// cache).  False, with nothing written, where an infinity is among the
// values read (their windows take the walks that count infinities).
template <class Stat>
[[gnu::target("avx2"), gnu::flatten]] bool rows_sums_avx2(const Stat& stat, const Src1<double>& src, double* q,
                                                          ptrdiff_t so, size_t G, const Walk& k) {
  using P = Pack<double, 4>;
  using C = Count<double, 4>;
  const P zero = vx::splat<double, 4>(0.0);
  const size_t first = k.t0 + 1 >= k.w ? k.t0 + 1 - k.w : 0;
  P big = zero;
  for (size_t r = first; r < k.t1; ++r)
    for (size_t g = 0; g < G; ++g) {
      const P ax = vx::abs(src.row<4>(r, g * 4));
      big = ax > big ? ax : big;  // (a NaN keeps what came before)
    }
  if (some(big == vx::splat<double, 4>(kInf))) return false;
  const C minp = vx::splat<vx::int_of<double>, 4>(static_cast<int64_t>(k.minp));
  Frame<Stat, 4> f;
  clear(f);
  for (size_t g = 0; g < G; ++g)
    for (size_t t = k.t0; t < k.t1; ++t) {
      P sum = zero;
      C n{};
      for (size_t v = t + 1 >= k.w ? t + 1 - k.w : 0; v <= t; ++v) {
        const P x = src.row<4>(v, g * 4);
        sum += vx::select(vx::not_nan(x), x, zero);
        vx::count_if(n, vx::not_nan(x));
      }
      f.st.s = sum;
      f.n = n;
      vx::store<double, 4>(q + static_cast<ptrdiff_t>(t) * so + g * 4, emit(stat, f, minp));
    }
  return true;
}

// The cells of a stretch of rows that rows_ring_walk walks at a time
// (at least kRowsStretchLeast rows): they stay in the first-level cache for
// the stretch's next pack of lanes.
inline constexpr size_t kRowsStretchCells = 2048;
inline constexpr size_t kRowsStretchLeast = 32;
// Rows [t0, t1) of four neighbouring lanes of doubles (lane j at p + j, its
// cells s apart; output q + j, rows so apart) and a window of M positions
// (every position restarts), for a statistic that only adds its values:
// the last M rows, missing values as +0 and +0 before the lane start, held
// in registers, each window summed afresh from them (s = +0, then its values
// in lane order: the bits of every other walk) and its count kept by what
// enters and leaves.  One load and test a cell, where rows_sums_avx2 loads
// and tests each value again for every window that holds it.  Returns the
// largest magnitude read (a NaN keeps what came before).
template <size_t M, class Stat>
[[gnu::target("avx2"), gnu::always_inline]] inline Pack<double, 4> rows_ring_avx2(const Stat& stat, const double* p,
                                                                               ptrdiff_t s, double* q, ptrdiff_t so,
                                                                               size_t t0, size_t t1,
                                                                               Count<double, 4> minp) {
  using P = Pack<double, 4>;
  using C = Count<double, 4>;
  const P zero = vx::splat<double, 4>(0.0);
  P x[M];
  C ok[M];
  for (size_t v = 0; v < M; ++v) x[v] = zero, ok[v] = C{};
  C n{};
  P top = zero;
  // (a mask is -1 where its value is valid)
  auto enter = [&](size_t r) __attribute__((always_inline)) {
    const P c = vx::load<double, 4>(p + static_cast<ptrdiff_t>(r) * s);
    const C k = vx::not_nan(c);
    const P ac = vx::abs(c);
    top = ac > top ? ac : top;
    n = n + ok[0] - k;
    for (size_t v = 0; v + 1 < M; ++v) x[v] = x[v + 1], ok[v] = ok[v + 1];
    x[M - 1] = vx::select(k, c, zero);
    ok[M - 1] = k;
  };
  for (size_t r = t0 + 1 >= M ? t0 + 1 - M : 0; r < t0; ++r) enter(r);
  Frame<Stat, 4> f;
  clear(f);
  for (size_t t = t0; t < t1; ++t) {
    enter(t);
    P sum = zero;
    for (size_t v = 0; v < M; ++v) sum += x[v];
    f.st.s = sum;
    f.n = n;
    vx::store<double, 4>(q + static_cast<ptrdiff_t>(t) * so, emit(stat, f, minp));
  }
  return top;
}
// Rows [t0, t1) of four neighbouring lanes as rows_ring_avx2 walks them,
// t0 >= M - 1 (whole windows), for a statistic that builds a short window
// in one go (afresh): the last M rows held in registers as read, each
// window built from them as a rebuild builds it where no value lies beyond
// kSquaresFit or is infinite (the walk's `far` false: the caller walks a
// stretch holding one again).  Returns the largest magnitude read.
template <size_t M, class Stat>
[[gnu::target("avx2"), gnu::always_inline]] inline Pack<double, 4> rows_afresh_ring_avx2(
    const Stat& stat, const double* p, ptrdiff_t s, double* q, ptrdiff_t so, size_t t0, size_t t1,
    Count<double, 4> minp) {
  using P = Pack<double, 4>;
  P x[M];
  P top = vx::splat<double, 4>(0.0);
  auto enter = [&](size_t r) __attribute__((always_inline)) {
    const P c = vx::load<double, 4>(p + static_cast<ptrdiff_t>(r) * s);
    const P ac = vx::abs(c);
    top = ac > top ? ac : top;
    for (size_t v = 0; v + 1 < M; ++v) x[v] = x[v + 1];
    x[M - 1] = c;
  };
  for (size_t r = t0 + 1 - M; r < t0; ++r) enter(r);
  for (size_t t = t0; t < t1; ++t) {
    enter(t);
    vx::store<double, 4>(q + static_cast<ptrdiff_t>(t) * so, emit(stat, afresh_frame<M, 4>(stat, x, false), minp));
  }
  return top;
}
// Rows [t0, t1) of b >= 4 neighbouring lanes of doubles (lane j at
// src.beside(j), output q + j, rows so apart) by rows_ring_avx2, four lanes
// a pack, the last pack ending at the last lane over part of the one before
// (every position restarts: a lane's values are its own, written again with
// the same bits, where a lone lane walked after the packs cost as much as a
// pack); for a statistic built afresh, by rows_afresh_ring_avx2.  False
// where an infinity is among the values read (for one built afresh, a
// value beyond kSquaresFit): their windows take the rows walk, which
// writes every output of these rows again.
template <size_t M, class Stat>
[[gnu::target("avx2"), gnu::flatten]] bool rows_ring_packs_avx2(const Stat& stat, const Src1<double>& src, double* q,
                                                                ptrdiff_t so, size_t b, size_t t0, size_t t1,
                                                                size_t minp) {
  using P = Pack<double, 4>;
  const Stat local = stat;  // (a member would be read again after every store)
  const Count<double, 4> least = vx::splat<vx::int_of<double>, 4>(static_cast<int64_t>(minp));
  P top = vx::splat<double, 4>(0.0);
  for (size_t j = 0; j < b; j += 4) {
    const size_t at = std::min(j, b - 4);
    P big;
    if constexpr (adds_values_v<Stat>)
      big = rows_ring_avx2<M>(local, src.p + at, src.s, q + at, so, t0, t1, least);
    else
      big = rows_afresh_ring_avx2<M>(local, src.p + at, src.s, q + at, so, t0, t1, least);
    top = big > top ? big : top;
  }
  if constexpr (adds_values_v<Stat>)
    return !some(top == vx::splat<double, 4>(kInf));
  else
    return !some(top >= vx::splat<double, 4>(kSquaresFit));
}
// Rows [t0, t1) of b >= 4 neighbouring lanes and a window of w positions
// (every position restarts) from the last rows held in registers.
template <class Stat>
bool rows_ring_walk(const Stat& stat, const Src1<double>& src, double* q, ptrdiff_t so, size_t b, size_t t0,
                    size_t t1, size_t w, size_t minp) {
  bool done = false;
  with_length<Stat::direct_max>(w, [&](auto m) {
    done = rows_ring_packs_avx2<decltype(m)::value>(stat, src, q, so, b, t0, t1, minp);
  });
  return done;
}

// Four whole lanes of doubles of at most kTileLaneMost positions (any
// strides), for a statistic that only adds its values and a short window:
// their cells gathered into a tile of rows, four lanes side by side, summed
// as rows_sums_avx2 sums rows, and scattered to the lanes' outputs.  Lanes
// side by side otherwise gather four cells for each value of every window.
// False, with nothing written, where an infinity is among them.
template <class Stat>
[[gnu::target("avx2"), gnu::flatten]] bool tile_sums_avx2(const Stat& stat, const Src1<double>* src,
                                                          double* const* out, ptrdiff_t so, size_t n, size_t w,
                                                          size_t minp) {
  alignas(32) double tile[kTileLaneMost * 4], sums[kTileLaneMost * 4];
  for (size_t pos = 0; pos < n; ++pos)
    for (size_t j = 0; j < 4; ++j) tile[pos * 4 + j] = src[j].p[static_cast<ptrdiff_t>(pos) * src[j].s];
  if (!rows_sums_avx2(stat, Src1<double>{tile, 4}, sums, 4, 1, Walk{0, 1, 0, n, w, 1, minp})) return false;
  for (size_t pos = 0; pos < n; ++pos)
    for (size_t j = 0; j < 4; ++j) out[j][static_cast<ptrdiff_t>(pos) * so] = sums[pos * 4 + j];
  return true;
}

// How far the counts of series_sums_avx512, pieces_sums_avx512 and their
// AVX2 forms lie past the start of their 64-byte aligned buffers: the count
// up to a position (before[F + i + 1], F a multiple of 8) then starts a
// cache line for i a multiple of 8.
inline constexpr size_t kCountsShift = 7;
// The values of the windows ending at pos .. pos + 7 (those before n) from
// their sums, into q.  (before[i]: the valid values before position i.)
template <class Stat>
[[gnu::target(VX_AVX512), gnu::always_inline]] inline void series_values_avx512(const Stat& stat, const int64_t* before,
                                                                              size_t n, size_t w, size_t minp, double* q,
                                                                              size_t pos, __m512d sums) {
  const __m512i c = _mm512_sub_epi64(_mm512_loadu_si512(before + pos + 1), _mm512_loadu_si512(before + pos + 1 - w));
  typename Stat::template State<8> st{};
  st.s = reinterpret_cast<vx::Pack<double, 8>>(sums);
  const __m512d v = reinterpret_cast<__m512d>(stat.value(st, reinterpret_cast<vx::Pack<int64_t, 8>>(c)));
  const __mmask8 in = pos + 8 <= n ? __mmask8(0xFF) : __mmask8((1u << (n - pos)) - 1);
  const __mmask8 few = _mm512_cmplt_epi64_mask(c, _mm512_set1_epi64(static_cast<int64_t>(minp)));
  _mm512_mask_storeu_pd(q + pos, in, _mm512_mask_mov_pd(v, few, _mm512_set1_pd(kNaN)));
}
// The `back` cells before a stretch of a series (s apart, at most F - 1,
// those its first windows reach) into clean[F - j] (missing as +0, and -0
// as +0 too with PlusZero) and before[F - j] (less the valid values from
// there to the stretch; before[F] = 0).  False where one is an infinity.
template <bool PlusZero, size_t F>
[[gnu::always_inline]] inline bool series_cells_before(const double* p, ptrdiff_t s, size_t back, double* clean,
                                                       int64_t* before) {
  before[F] = 0;
  int64_t earlier = 0;
  for (size_t j = 1; j <= back; ++j) {
    const double x = p[-static_cast<ptrdiff_t>(j) * s];
    if (std::fabs(x) == kInf) return false;
    const bool ok = x == x;
    clean[F - j] = ok && (!PlusZero || x != 0.0) ? x : 0.0;
    earlier += ok;
    before[F - j] = -earlier;
  }
  // (a stretch near the lane start has fewer cells before it than its
  // windows reach: none there, so no more valid values)
  for (size_t j = back + 1; j < F; ++j) before[F - j] = -earlier;
  return true;
}
// Positions [lo, hi) of a series a stretch of up to Most positions at a
// time, each by sums(p, n, q, back) (back: the cells before it that its
// windows of w reach); false where a stretch holds an infinity (the
// stretches before it written, which the caller's walk writes again).
template <size_t Most, class Sums>
[[gnu::always_inline]] inline bool series_by_stretches(const Src1<double>& src, double* q, size_t lo, size_t hi,
                                                       size_t w, Sums&& sums) {
  for (size_t at = lo; at < hi; at += Most)
    if (!sums(src.p + static_cast<ptrdiff_t>(at) * src.s, std::min(hi - at, Most), q + at, std::min(at, w - 1)))
      return false;
  return true;
}
// Windows of M positions summed afresh from the values with missing ones as
// +0 (clean, 64-byte aligned, +0 before the lane start and readable 8
// before it): s = +0, then the window's values in lane order, eight windows
// a pack.  The values K back from eight positions come from the aligned
// eights before and at them (valignq): unaligned loads crossed a cache line
// 7 times in 8, and at a window of 8 they, not the additions, set the pace
// (ts_sum(8) of 1e3 values: 1.13 -> 1.02 of bottleneck's time).  (A pass
// that also summed the windows, without the buffers, took a tenth more:
// the chains of a window's additions and its division in each of its
// steps.)
template <int K>
[[gnu::target(VX_AVX512), gnu::always_inline]] inline __m512d back_by(__m512d cur, __m512d prev) {
  if constexpr (K == 0)
    return cur;
  else
    return reinterpret_cast<__m512d>(
        _mm512_alignr_epi64(reinterpret_cast<__m512i>(cur), reinterpret_cast<__m512i>(prev), 8 - K));
}
template <size_t M, class Stat>
[[gnu::target(VX_AVX512), gnu::always_inline]] inline void series_afresh_avx512(const Stat& stat, const double* clean,
                                                                              const int64_t* before, size_t n,
                                                                              size_t minp, double* q) {
  __m512d prev = _mm512_load_pd(clean - 8);
  for (size_t i = 0; i < n; i += 8) {
    const __m512d cur = _mm512_load_pd(clean + i);
    __m512d s = _mm512_setzero_pd();
    [&]<size_t... V>(std::index_sequence<V...>) __attribute__((target(VX_AVX512), always_inline)) {
      ((s = _mm512_add_pd(s, back_by<static_cast<int>(M - 1 - V)>(cur, prev))), ...);
    }(std::make_index_sequence<M>{});
    prev = cur;
    series_values_avx512(stat, before, n, M, minp, q, i, s);
  }
}
// the valid values among the first l + 1 of eight slots, by their mask
inline constexpr auto kRunningCounts = [] {
  std::array<std::array<uint8_t, 8>, 256> t{};
  for (unsigned m = 0; m < 256; ++m)
    for (unsigned l = 0; l < 8; ++l) t[m][l] = static_cast<uint8_t>(std::popcount(m & ((2u << l) - 1)));
  return t;
}();
// Eight cells x: their values with missing ones as +0 into clean, the
// valid values up to each (from total, carried on) into counts, and the
// largest magnitude so far in big (a NaN keeps what came before).
[[gnu::target(VX_AVX512), gnu::always_inline]] inline void series_cells_avx512(__m512d x, double* clean, int64_t* counts,
                                                                             int64_t& total, __m512d& big) {
  const __mmask8 ok = _mm512_cmp_pd_mask(x, x, _CMP_ORD_Q);
  _mm512_store_pd(clean, _mm512_maskz_mov_pd(ok, x));
  big = _mm512_max_pd(_mm512_abs_pd(x), big);
  const __m512i run = _mm512_cvtepu8_epi64(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(kRunningCounts[ok].data())));
  _mm512_storeu_si512(counts, _mm512_add_epi64(run, _mm512_set1_epi64(total)));
  total += std::popcount(static_cast<unsigned>(ok));
}
// The pass over n cells of a series (s apart) in eights: clean[i] the value
// at i with a missing one as +0 (clean 64-byte aligned), before[i + 1] the
// valid values up to i (from total, carried on), big the largest
// magnitude; the last eight read NaN past n and write their eight too.
[[gnu::target(VX_AVX512), gnu::always_inline]] inline void series_pass_avx512(const double* p, ptrdiff_t s, size_t n,
                                                                            double* clean, int64_t* before,
                                                                            int64_t& total, __m512d& big) {
  size_t i = 0;
  if (s == 1) {
    for (; i + 8 <= n; i += 8) series_cells_avx512(_mm512_loadu_pd(p + i), clean + i, before + i + 1, total, big);
    if (i < n)
      series_cells_avx512(_mm512_mask_loadu_pd(_mm512_set1_pd(kNaN), __mmask8((1u << (n - i)) - 1), p + i), clean + i,
                          before + i + 1, total, big);
  } else {
    // (cells further apart gathered in this pass: its arithmetic hides
    // their loads, which a copy of the lane first waited on)
    for (; i + 8 <= n; i += 8) {
      const double* c = p + static_cast<ptrdiff_t>(i) * s;
      const __m256d lo = _mm256_setr_pd(c[0], c[s], c[2 * s], c[3 * s]);
      const __m256d hi = _mm256_setr_pd(c[4 * s], c[5 * s], c[6 * s], c[7 * s]);
      series_cells_avx512(_mm512_insertf64x4(_mm512_castpd256_pd512(lo), hi, 1), clean + i, before + i + 1, total,
                          big);
    }
    if (i < n) {
      alignas(64) double last[8];
      for (size_t j = 0; j < 8; ++j) last[j] = i + j < n ? p[static_cast<ptrdiff_t>(i + j) * s] : kNaN;
      series_cells_avx512(_mm512_load_pd(last), clean + i, before + i + 1, total, big);
    }
  }
}
// A stretch of n positions of a series (up to kSeriesSumsMost; the `back`
// cells before it, at most 7, are those its first windows reach) and a
// short window (w <= 8, every position restarts), for a statistic that
// only adds its values, in eights with AVX-512 and the arithmetic of every
// other walk: one pass finds each value with a missing one as +0 and the
// valid values before each position (a window's count is a difference of
// two), then each window is summed afresh (s = +0, then its values in lane
// order, +0 before the lane start: the bits of the direct walk).  False,
// with nothing written, where the stretch or its cells before hold an
// infinity.
template <class Stat>
[[gnu::target(VX_AVX512), gnu::flatten]] bool series_sums_avx512(const Stat& stat, const double* p, ptrdiff_t s,
                                                                 size_t n, double* q, size_t w, size_t minp,
                                                                 size_t back) {
  const Stat local = stat;  // (a member would be read again after every store)
  constexpr size_t F = 8;   // positions before the stretch
  alignas(64) double clean[kSeriesSumsMost + 2 * F];
  // before[F + i]: valid values in [0, i), less those in [i, 0) for i < 0
  // (shifted as in pieces_sums_avx512, so the pass's stores and the loads
  // of the counts up to a position each keep to a cache line)
  alignas(64) int64_t counts[kSeriesSumsMost + 2 * F + kCountsShift];
  int64_t* const before = counts + kCountsShift;
  _mm512_store_pd(clean, _mm512_setzero_pd());
  _mm512_store_si512(counts, _mm512_setzero_si512());
  _mm512_store_si512(counts + 8, _mm512_setzero_si512());
  if (!series_cells_before<false, F>(p, s, back, clean, before)) return false;
  int64_t total = 0;
  __m512d big = _mm512_setzero_pd();
  series_pass_avx512(p, s, n, clean + F, before + F, total, big);
  if (_mm512_cmp_pd_mask(big, _mm512_set1_pd(kInf), _CMP_EQ_OQ)) return false;
  switch (w) {
    case 1: series_afresh_avx512<1>(local, clean + F, before + F, n, minp, q); break;
    case 2: series_afresh_avx512<2>(local, clean + F, before + F, n, minp, q); break;
    case 3: series_afresh_avx512<3>(local, clean + F, before + F, n, minp, q); break;
    case 4: series_afresh_avx512<4>(local, clean + F, before + F, n, minp, q); break;
    case 5: series_afresh_avx512<5>(local, clean + F, before + F, n, minp, q); break;
    case 6: series_afresh_avx512<6>(local, clean + F, before + F, n, minp, q); break;
    case 7: series_afresh_avx512<7>(local, clean + F, before + F, n, minp, q); break;
    case 8: series_afresh_avx512<8>(local, clean + F, before + F, n, minp, q); break;
    default: return false;
  }
  return true;
}
// Positions [lo, hi) of a series by series_sums_avx512 (series_by_stretches).
template <class Stat>
[[gnu::target(VX_AVX512)]] bool series_stretches_avx512(const Stat& stat, const Src1<double>& src, double* q,
                                                        size_t lo, size_t hi, size_t w, size_t minp) {
  return series_by_stretches<kSeriesSumsMost>(src, q, lo, hi, w,
                                              [&](const double* p, size_t n, double* at, size_t back) {
                                                return series_sums_avx512(stat, p, src.s, n, at, w, minp, back);
                                              });
}
// The longest series whose sums and means of long windows go through
// pieces_sums_avx512 (its buffers, on the stack, stay in the first-level
// cache beside the lane and its output).
inline constexpr size_t kPiecesSumsMost = 2048;
// 4 cells of a padded buffer from index i (F cells of zeros before index
// 0), zeros for a block wholly before them.
template <class P, size_t F, class T>
[[gnu::always_inline]] inline P padded_run(const T* buf, ptrdiff_t i) {
  P v{};
  if (i >= -static_cast<ptrdiff_t>(F)) std::memcpy(&v, buf + F + i, sizeof v);
  return v;
}
// Positions [t, t + M) of K pieces of B positions, each in a pack: d[j] the
// values entering less those leaving (missing ones as +0), c[j] the
// windows' counts; the first piece reads zeros before the lane start.
template <int M, size_t K, size_t F>
[[gnu::always_inline]] inline void piece_rows(const double* clean, const int64_t* before,
                                                                    size_t t, size_t w, size_t B, Pack<double, M>* d,
                                                                    Count<double, M>* c) {
  using P = Pack<double, M>;
  using C = Count<double, M>;
  const double* x0 = clean + F;
  const int64_t* c0 = before + F + 1;
  const ptrdiff_t ow = static_cast<ptrdiff_t>(w);
  {
    P x;
    C hi_n;
    std::memcpy(&x, x0 + t, sizeof x);
    std::memcpy(&hi_n, c0 + t, sizeof hi_n);
    d[0] = x - padded_run<P, F>(clean, static_cast<ptrdiff_t>(t) - ow);
    c[0] = hi_n - padded_run<C, F>(before, static_cast<ptrdiff_t>(t) + 1 - ow);
  }
#pragma GCC unroll 4
  for (size_t j = 1; j < K; ++j) {
    const size_t at = j * B + t;
    P x, o;
    C hi_n, lo_n;
    std::memcpy(&x, x0 + at, sizeof x);
    std::memcpy(&o, x0 + at - w, sizeof o);
    std::memcpy(&hi_n, c0 + at, sizeof hi_n);
    std::memcpy(&lo_n, c0 + at - w, sizeof lo_n);
    d[j] = x - o;
    c[j] = hi_n - lo_n;
  }
}
// The windows of w positions ending at the starts of pieces 1 .. K - 1 of B
// positions (slot j; slot 0 +0), from the values with missing ones as +0
// (w <= B: they start inside the series), in the groups of grouped_window:
// the value at u in group (pos - u) mod 4, each from +0 in lane order,
// joined as (g0 + g1) + (g2 + g3).  pos is a multiple of 4 in every slot,
// as B is, so a piece's four consecutive values fall one in each group:
// each piece's groups are summed in one pack (slot v group 3 - v) from its
// own loads, and turned into the slots' groups once at the end (a
// transpose of every four values took twice as long).  (K fixed: the
// blocks stay in registers, where a loop over the pieces took them
// through memory and the loop, not the chain of additions, set the pace.)
template <size_t K>
[[gnu::always_inline]] inline Pack<double, 4> piece_windows(const double* clean, size_t w,
                                                                                  size_t B) {
  using P = Pack<double, 4>;
  P g[4] = {};
  const size_t head = w % 4;
  if (head) {
    // the first `head` values, each to group head - 1 - u: slots 4 - head
    // .. 3 of the four that end there (the ones before them, inside the
    // series or its zeros before it, left out), added to +0 as a group
    // starts
    const P slot = {0.0, 1.0, 2.0, 3.0};
    const auto mine = slot >= vx::splat<double, 4>(static_cast<double>(4 - head));
#pragma GCC unroll 4
    for (size_t j = 1; j < K; ++j) {
      P x;
      std::memcpy(&x, clean + j * B + 1 - w + head - 4, sizeof(P));
      g[j] += vx::select(mine, x, P{});
    }
  }
  for (size_t u = head; u < w; u += 4) {
#pragma GCC unroll 4
    for (size_t j = 1; j < K; ++j) {
      P x;
      std::memcpy(&x, clean + j * B + 1 - w + u, sizeof(P));
      g[j] += x;
    }
  }
  vx::transpose<double, 4>(g);
  return (g[3] + g[2]) + (g[1] + g[0]);
}
// Four steps t .. t + 3 of K pieces of B positions for pieces_sums_avx2
// (slot j holds piece j), from and into their sums, as pieces_steps_avx512
// takes four (its masked additions and stores, which AVX2 lacks, blends
// here: the same bits): where no window empties the steps are plain
// additions and the values are taken piece by piece; else s = +0 where a
// window is empty, and the first piece's window at position 0 holds that
// value alone.  Where every window of the batch holds at least
// max(minp, 1) values (cmx), nothing empties and no value is NaN: the steps
// are plain additions and the values need no blend.  Tail: the last
// piece's outputs may end inside the batch (else all are stored whole, the
// packs kept in registers).
template <size_t K, size_t F, bool Tail, class Stat>
[[gnu::always_inline]] inline void pieces_batch4(const Stat& stat, const double* clean, const int64_t* before,
                                                 size_t n, double* q, size_t w, size_t B, Count<double, 4> cm,
                                                 Count<double, 4> cmx, Pack<double, 4>& sum, size_t t) {
  using P = Pack<double, 4>;
  using C = Count<double, 4>;
  const C none{};
  typename Stat::template State<4> st{};
  const size_t last = (K - 1) * B;
  const size_t inside = std::min(B, (n - last) / 4 * 4);
  P d[4] = {};
  C c[4];
  for (int j = 0; j < 4; ++j) c[j] = vx::splat<vx::int_of<double>, 4>(1);
  piece_rows<4, K, F>(clean, before, t, w, B, d, c);
  P v[4];
  C few = c[0] < cmx;
#pragma GCC unroll 4
  for (size_t j = 1; j < K; ++j) few |= c[j] < cmx;
  auto emptied = [&]() __attribute__((always_inline)) {
    C e = c[0] == none;
#pragma GCC unroll 4
    for (size_t j = 1; j < K; ++j) e |= c[j] == none;
    return some(e);
  };
  // (two copies of the plain steps, with and without the blends: one copy
  // testing a flag for its blends ran 5% slower at 1e3 values)
  auto plain = [&](auto blend) __attribute__((always_inline)) {
    vx::transpose<double, 4>(d);
#pragma GCC unroll 4
    for (int u = 0; u < 4; ++u) v[u] = sum += d[u];
    vx::transpose<double, 4>(v);
#pragma GCC unroll 4
    for (size_t j = 0; j < K; ++j) {
      st.s = v[j];
      if constexpr (decltype(blend)::value)
        v[j] = vx::select(c[j] < cm, vx::splat<double, 4>(kNaN), stat.value(st, c[j]));
      else
        v[j] = stat.value(st, c[j]);
    }
  };
  if (t > 0 && !some(few)) {
    plain(std::false_type{});
  } else if (t > 0 && !emptied()) {
    plain(std::true_type{});
  } else {
    vx::transpose<double, 4>(d);
    vx::transpose<int64_t, 4>(c);
#pragma GCC unroll 4
    for (int u = 0; u < 4; ++u) {
      if (t == 0 && u == 0)
        sum = vx::select(C{-1, 0, 0, 0} != none, sum + d[u], sum);
      else
        sum = vx::select(c[u] != none, sum + d[u], vx::splat<double, 4>(0.0));
      st.s = sum;
      v[u] = vx::select(c[u] < cm, vx::splat<double, 4>(kNaN), stat.value(st, c[u]));
    }
    vx::transpose<double, 4>(v);
  }
#pragma GCC unroll 4
  for (size_t j = 0; j + 1 < K; ++j) std::memcpy(q + j * B + t, &v[j], sizeof(P));
  if (!Tail || t < inside) {
    std::memcpy(q + last + t, &v[K - 1], sizeof(P));
  } else {
    for (size_t u = 0; last + t + u < n; ++u) q[last + t + u] = v[K - 1][u];
  }
}
// The steps of pieces_sums_avx512 for K pieces of B positions (slot j
// holds piece j; idle slots hold nothing), from their sums `sum` (the later
// pieces' rebuilt windows, +0 for the first), four steps a batch; x, c: the
// values with missing ones as +0 and the counts before each position of
// the series, F positions of zeros before it and its last piece's reach
// past n readable.
template <size_t K, size_t F, class Stat>
[[gnu::target(VX_AVX512), gnu::always_inline]] inline void pieces_steps_avx512(const Stat& stat, const double* clean,
                                                                             const int64_t* before, size_t n,
                                                                             double* q, size_t w, size_t B,
                                                                             size_t minp, Pack<double, 4> sum) {
  using P = Pack<double, 4>;
  using C = Count<double, 4>;
  const C cm = vx::splat<vx::int_of<double>, 4>(static_cast<int64_t>(minp));
  typename Stat::template State<4> st{};
  // batches whose outputs all lie inside the series, then those of the
  // last piece's end
  const size_t last = (K - 1) * B;
  const size_t inside = std::min(B, (n - last) / 4 * 4);
  auto batch4 = [&](size_t t) __attribute__((target(VX_AVX512), always_inline)) {
    P d[4] = {};
    C c[4];
    for (int j = 0; j < 4; ++j) c[j] = vx::splat<vx::int_of<double>, 4>(1);
    piece_rows<4, K, F>(clean, before, t, w, B, d, c);
    P v[4];
    __m256i fewest = reinterpret_cast<__m256i>(c[0]);
#pragma GCC unroll 4
    for (size_t j = 1; j < K; ++j) fewest = _mm256_min_epu64(fewest, reinterpret_cast<__m256i>(c[j]));
    if (t > 0 && !_mm256_cmpeq_epi64_mask(fewest, _mm256_setzero_si256())) {
      // (the usual batch: no window empties, so the steps are plain
      // additions, and the values are taken piece by piece)
      vx::transpose<double, 4>(d);
#pragma GCC unroll 4
      for (int u = 0; u < 4; ++u) v[u] = sum += d[u];
      vx::transpose<double, 4>(v);
#pragma GCC unroll 4
      for (size_t j = 0; j < K; ++j) {
        st.s = v[j];
        v[j] = vx::select(c[j] < cm, vx::splat<double, 4>(kNaN), stat.value(st, c[j]));
      }
    } else {
      vx::transpose<double, 4>(d);
      vx::transpose<int64_t, 4>(c);
#pragma GCC unroll 4
      for (int u = 0; u < 4; ++u) {
        const __m256d x = reinterpret_cast<__m256d>(d[u]), cur = reinterpret_cast<__m256d>(sum);
        if (t == 0 && u == 0) {
          // the first piece's window holds the value at position 0 alone;
          // the others hold their rebuilt windows
          sum = reinterpret_cast<P>(_mm256_mask_add_pd(cur, __mmask8(1), cur, x));
        } else {
          const __mmask8 held = _mm256_cmpneq_epi64_mask(reinterpret_cast<__m256i>(c[u]), _mm256_setzero_si256());
          sum = reinterpret_cast<P>(_mm256_maskz_add_pd(held, cur, x));
        }
        st.s = sum;
        v[u] = vx::select(c[u] < cm, vx::splat<double, 4>(kNaN), stat.value(st, c[u]));
      }
      vx::transpose<double, 4>(v);
    }
#pragma GCC unroll 4
    for (size_t j = 0; j + 1 < K; ++j) std::memcpy(q + j * B + t, &v[j], sizeof(P));
    if (t < inside) {
      std::memcpy(q + last + t, &v[K - 1], sizeof(P));
    } else if (last + t < n) {
      _mm256_mask_storeu_pd(q + last + t, __mmask8((1u << (n - last - t)) - 1), reinterpret_cast<__m256d>(v[K - 1]));
    }
  };
  // eight steps where no window empties: the rows of eight positions of
  // each piece in one pack each, turned into the packs of the steps and
  // back by two-source permutes (half the shuffles, loads and values of
  // two batches of four); false, with nothing written, where one empties
  using P8 = Pack<double, 8>;
  using C8 = Count<double, 8>;
  const __m512i cm8 = _mm512_set1_epi64(static_cast<int64_t>(minp));
  typename Stat::template State<8> st8{};
  const __m512i low = _mm512_setr_epi64(0, 1, 8, 9, 4, 5, 12, 13), high = _mm512_setr_epi64(2, 3, 10, 11, 6, 7, 14, 15);
  auto batch8 = [&](size_t t) __attribute__((target(VX_AVX512), always_inline)) -> bool {
    P8 d[4];
    C8 c[4];
    for (int j = 0; j < 4; ++j) d[j] = P8{}, c[j] = vx::splat<vx::int_of<double>, 8>(1);
    piece_rows<8, K, F>(clean, before, t, w, B, d, c);
    __m512i fewest = reinterpret_cast<__m512i>(c[0]);
#pragma GCC unroll 4
    for (size_t j = 1; j < K; ++j) fewest = _mm512_min_epu64(fewest, reinterpret_cast<__m512i>(c[j]));
    if (_mm512_cmpeq_epi64_mask(fewest, _mm512_setzero_si512())) return false;
    const __m512d d0 = reinterpret_cast<__m512d>(d[0]), d1 = reinterpret_cast<__m512d>(d[1]);
    const __m512d d2 = reinterpret_cast<__m512d>(d[2]), d3 = reinterpret_cast<__m512d>(d[3]);
    const __m512d ab_lo = _mm512_unpacklo_pd(d0, d1), ab_hi = _mm512_unpackhi_pd(d0, d1);
    const __m512d cd_lo = _mm512_unpacklo_pd(d2, d3), cd_hi = _mm512_unpackhi_pd(d2, d3);
    // steps u and u + 4 of the four pieces
    const __m512d s04 = _mm512_permutex2var_pd(ab_lo, low, cd_lo), s26 = _mm512_permutex2var_pd(ab_lo, high, cd_lo);
    const __m512d s15 = _mm512_permutex2var_pd(ab_hi, low, cd_hi), s37 = _mm512_permutex2var_pd(ab_hi, high, cd_hi);
    __m256d y[8] = {_mm512_castpd512_pd256(s04),    _mm512_castpd512_pd256(s15),    _mm512_castpd512_pd256(s26),
                    _mm512_castpd512_pd256(s37),    _mm512_extractf64x4_pd(s04, 1), _mm512_extractf64x4_pd(s15, 1),
                    _mm512_extractf64x4_pd(s26, 1), _mm512_extractf64x4_pd(s37, 1)};
    __m256d cur = reinterpret_cast<__m256d>(sum);
#pragma GCC unroll 8
    for (int u = 0; u < 8; ++u) y[u] = cur = _mm256_add_pd(cur, y[u]);
    sum = reinterpret_cast<P>(cur);
    const __m512d u04 = _mm512_insertf64x4(_mm512_castpd256_pd512(y[0]), y[4], 1);
    const __m512d u26 = _mm512_insertf64x4(_mm512_castpd256_pd512(y[2]), y[6], 1);
    const __m512d u15 = _mm512_insertf64x4(_mm512_castpd256_pd512(y[1]), y[5], 1);
    const __m512d u37 = _mm512_insertf64x4(_mm512_castpd256_pd512(y[3]), y[7], 1);
    const __m512d e_lo = _mm512_permutex2var_pd(u04, low, u26), f_lo = _mm512_permutex2var_pd(u04, high, u26);
    const __m512d e_hi = _mm512_permutex2var_pd(u15, low, u37), f_hi = _mm512_permutex2var_pd(u15, high, u37);
    const __m512d rows[4] = {_mm512_unpacklo_pd(e_lo, e_hi), _mm512_unpackhi_pd(e_lo, e_hi),
                             _mm512_unpacklo_pd(f_lo, f_hi), _mm512_unpackhi_pd(f_lo, f_hi)};
#pragma GCC unroll 4
    for (size_t j = 0; j < K; ++j) {
      st8.s = reinterpret_cast<P8>(rows[j]);
      // (a mask of its own: GCC 12 splits a select of 512-bit packs by a
      // compare slot by slot)
      const __mmask8 few = _mm512_cmplt_epi64_mask(reinterpret_cast<__m512i>(c[j]), cm8);
      const __m512d v = _mm512_mask_mov_pd(reinterpret_cast<__m512d>(stat.value(st8, c[j])), few, _mm512_set1_pd(kNaN));
      if (j + 1 < K || last + t + 8 <= n) {
        _mm512_storeu_pd(q + j * B + t, v);
      } else if (last + t < n) {
        _mm512_mask_storeu_pd(q + last + t, __mmask8((1u << (n - last - t)) - 1), v);
      }
    }
    return true;
  };
  for (size_t t = 0; t < B; t += 8) {
    if (t > 0 && batch8(t)) continue;
    batch4(t);
    batch4(t + 4);
  }
}
// The steps of one piece (a series without restart points), out of line:
// a fourth copy of the steps in pieces_sums_avx512 itself cost the walks of
// two to four pieces 5-8%.
template <size_t F, class Stat>
[[gnu::target(VX_AVX512), gnu::noinline]] void lone_piece_steps_avx512(const Stat& stat, const double* clean,
                                                                     const int64_t* before, size_t n, double* q,
                                                                     size_t w, size_t B, size_t minp) {
  pieces_steps_avx512<1, F>(stat, clean, before, n, q, w, B, minp, Pack<double, 4>{});
}
// A whole series of n positions (up to kPiecesSumsMost) cut into pieces of
// B positions (B > 1: the window is longer than direct_max), for a
// statistic that only adds its values: one pass finds each value with a
// missing one as +0 and the valid values before each position (a window's
// count is a difference of two); then the pieces (one to four) go side by
// side in the slots of a pack: a piece's window rebuilt at its start (s =
// +0, then its values in lane order), then s += x - o a step, s = +0 where
// the window is empty, eight or four steps a batch (pieces_steps_avx512),
// so that the chain of a step is one addition (the piece at the lane start
// steps from position 0, where its window holds one value).  The bits are those of every other
// walk.  A lane without restart points (a light state's lane shorter than
// four windows: B >= n) is one piece in one slot, stepped to its end: the
// lone walk of its steps took 1.5-1.8 times bottleneck's time over 300 to
// 999 values at a window of 250.  False, with nothing written, where the
// series holds an infinity.
template <class Stat>
[[gnu::target(VX_AVX512), gnu::flatten]] bool pieces_sums_avx512(const Stat& stat, const double* p, ptrdiff_t s,
                                                                 size_t n, double* q, size_t w, size_t B,
                                                                 size_t minp) {
  const Stat local = stat;  // (a member would be read again after every store)
  constexpr size_t F = 8;   // zeros before position 0
  const size_t pieces = (n + B - 1) / B;
  if (pieces == 1) B = (n + 7) / 8 * 8;  // (its steps end with the lane)
  if (pieces < 1 || pieces > 4 || n > kPiecesSumsMost || w > B || B % 8) return false;
  // the pieces step side by side, the last one's reach past n reading
  // zeros (each piece at most 8 positions longer than an even cut: at
  // most 32 past n)
  const size_t reach = pieces * B;
  constexpr size_t kMost = kPiecesSumsMost + 32;
  if (reach > kMost) return false;
  alignas(64) double clean[kMost + 3 * F];
  // before[F + i]: valid values in [0, i), at counts[F + 7 + i]: the
  // pass's stores of eight counts and the steps' loads of the counts up to
  // their positions fall on cache lines, where before[F + i + 1] of an
  // aligned array split every one of them over two
  alignas(64) int64_t counts[kMost + 3 * F + kCountsShift];
  int64_t* const before = counts + kCountsShift;
  _mm512_store_pd(clean, _mm512_setzero_pd());
  _mm512_store_si512(counts, _mm512_setzero_si512());
  _mm512_store_si512(counts + 8, _mm512_setzero_si512());
  int64_t total = 0;
  __m512d big = _mm512_setzero_pd();
  series_pass_avx512(p, s, n, clean + F, before + F, total, big);
  // (values so far out that a running sum of them might overflow take the
  // walks that test the state: the same bits)
  if (_mm512_cmp_pd_mask(big, _mm512_set1_pd(kRunningSumsFit), _CMP_GE_OQ)) return false;
  // past the series (from the pass's last eight on): zeros, and the count
  // of the whole series
  for (size_t u = (n + 7) / 8 * 8; u < reach + 4; ++u) {
    clean[F + u] = 0.0;
    before[F + u + 1] = total;
  }
  switch (pieces) {
    case 1: lone_piece_steps_avx512<F>(local, clean, before, n, q, w, B, minp); break;
    case 2: pieces_steps_avx512<2, F>(local, clean, before, n, q, w, B, minp, piece_windows<2>(clean + F, w, B)); break;
    case 3: pieces_steps_avx512<3, F>(local, clean, before, n, q, w, B, minp, piece_windows<3>(clean + F, w, B)); break;
    default: pieces_steps_avx512<4, F>(local, clean, before, n, q, w, B, minp, piece_windows<4>(clean + F, w, B)); break;
  }
  return true;
}
#endif
#if defined(__x86_64__) && defined(__GNUC__)
// pieces_sums_avx512 for processors without AVX-512: the same pass over the
// series, the same rebuilt windows and the same steps (s += x - o, s = +0
// where the window is empty), four a batch, blends for the masked
// additions and stores; so the same bits.  (Over a short series the general
// walk of the pieces took about ten instructions a value, its frame's tests
// and the loads of each piece's entering and leaving values apart: ts_sum(20)
// of 1e3 values 1.2 of bottleneck's time with the walks capped at AVX2.)
template <size_t K, size_t F, class Stat>
[[gnu::target("avx2"), gnu::always_inline]] inline void pieces_steps_avx2(const Stat& stat, const double* clean,
                                                                        const int64_t* before, size_t n, double* q,
                                                                        size_t w, size_t B, size_t minp,
                                                                        Pack<double, 4> sum) {
  const Count<double, 4> cm = vx::splat<vx::int_of<double>, 4>(static_cast<int64_t>(minp));
  const Count<double, 4> cmx = vx::splat<vx::int_of<double>, 4>(static_cast<int64_t>(std::max<size_t>(minp, 1)));
  // (the batches whose outputs all lie inside the series apart: the last
  // piece's partial store kept the others' packs in memory)
  const size_t inside = std::min(B, (n - (K - 1) * B) / 4 * 4);
  size_t t = 0;
  for (; t < inside; t += 4) pieces_batch4<K, F, false>(stat, clean, before, n, q, w, B, cm, cmx, sum, t);
  for (; t < B; t += 4) pieces_batch4<K, F, true>(stat, clean, before, n, q, w, B, cm, cmx, sum, t);
}
// The pass of series_pass_avx512 in fours: clean[i] the value at i with a
// missing one as +0, before[i + 1] the valid values up to i (from total,
// carried on), big the largest magnitude (a NaN keeps what came before);
// the last four read NaN past n and write their four too.  With PlusZero
// -0 goes in as +0 too: a window summed from +0 never holds -0, so it adds
// -0 as it adds +0, and its sum may start from its first value instead.
template <bool PlusZero = false>
[[gnu::target("avx2"), gnu::always_inline]] inline void series_pass_avx2(const double* p, ptrdiff_t s, size_t n,
                                                                       double* clean, int64_t* before,
                                                                       int64_t& total, Pack<double, 4>& big) {
  using P = Pack<double, 4>;
  const P zero = vx::splat<double, 4>(0.0);
  // (the running total in every slot of a pack: ts_sum(20) of 1e3 values
  // spent two fifths of its walk in this pass, a count, an addition and a
  // broadcast from a scalar register for every four values)
  Count<double, 4> tv = reinterpret_cast<Count<double, 4>>(_mm256_set1_epi64x(total));
  size_t u = 0;
  if (s == 1) {
    // eights of a contiguous lane: two chains of the largest magnitude (its
    // order does not matter) and half the loop's own steps (ts_sum(8) of
    // 1e3 values 1.02 -> 0.94 of bottleneck's time, ts_mean(8) 1.18 -> 1.09)
    P big2 = big;
    for (; u + 8 <= n; u += 8) {
      const P x0 = vx::load<double, 4>(p + u), x1 = vx::load<double, 4>(p + u + 4);
      const P a0 = vx::abs(x0), a1 = vx::abs(x1);
      big = vx::select(a0 > big, a0, big);
      big2 = vx::select(a1 > big2, a1, big2);
      const auto ok0 = vx::not_nan(x0), ok1 = vx::not_nan(x1);
      if constexpr (PlusZero) {
        vx::store<double, 4>(clean + u, vx::select(ok0 & (x0 != zero), x0, zero));
        vx::store<double, 4>(clean + u + 4, vx::select(ok1 & (x1 != zero), x1, zero));
      } else {
        vx::store<double, 4>(clean + u, vx::select(ok0, x0, zero));
        vx::store<double, 4>(clean + u + 4, vx::select(ok1, x1, zero));
      }
      const int b0 = __builtin_ia32_movmskpd256(reinterpret_cast<P>(ok0));
      const int b1 = __builtin_ia32_movmskpd256(reinterpret_cast<P>(ok1));
      const Count<double, 4> r0 = kRunningCounts4[b0] + tv;
      const Count<double, 4> mid = kCounts4[b0] + tv;
      const Count<double, 4> r1 = kRunningCounts4[b1] + mid;
      std::memcpy(before + u + 1, &r0, sizeof r0);
      std::memcpy(before + u + 5, &r1, sizeof r1);
      tv = kCounts4[b1] + mid;
    }
    big = vx::select(big2 > big, big2, big);
  }
  for (; u < n; u += 4) {
    P x;
    if (u + 4 <= n && s == 1) {
      x = vx::load<double, 4>(p + u);
    } else {
      // (cells further apart built into a pack here: this pass's arithmetic
      // hides their loads)
      x = vx::splat<double, 4>(kNaN);
      for (size_t j = 0; j < 4 && u + j < n; ++j) x[j] = p[static_cast<ptrdiff_t>(u + j) * s];
    }
    const P ax = vx::abs(x);
    big = vx::select(ax > big, ax, big);
    const auto ok = vx::not_nan(x);
    if constexpr (PlusZero)
      vx::store<double, 4>(clean + u, vx::select(ok & (x != zero), x, zero));
    else
      vx::store<double, 4>(clean + u, vx::select(ok, x, zero));
    const int bits = __builtin_ia32_movmskpd256(reinterpret_cast<P>(ok));
    const Count<double, 4> run = kRunningCounts4[bits] + tv;
    std::memcpy(before + u + 1, &run, sizeof run);
    tv = kCounts4[bits] + tv;
  }
  total = tv[0];
}
// The steps of one piece for pieces_sums_avx2, out of line (as
// lone_piece_steps_avx512).
template <size_t F, class Stat>
[[gnu::target("avx2"), gnu::noinline]] void lone_piece_steps_avx2(const Stat& stat, const double* clean,
                                                                 const int64_t* before, size_t n, double* q, size_t w,
                                                                 size_t B, size_t minp) {
  pieces_steps_avx2<1, F>(stat, clean, before, n, q, w, B, minp, Pack<double, 4>{});
}
template <class Stat>
[[gnu::target("avx2"), gnu::flatten]] bool pieces_sums_avx2(const Stat& stat, const double* p, size_t n, double* q,
                                                            size_t w, size_t B, size_t minp) {
  const Stat local = stat;  // (a member would be read again after every store)
  constexpr size_t F = 8;   // zeros before position 0
  const size_t pieces = (n + B - 1) / B;
  if (pieces == 1) B = (n + 7) / 8 * 8;  // (a lane without restart points: its steps end with it)
  if (pieces < 1 || pieces > 4 || n > kPiecesSumsMost || w > B || B % 4) return false;
  const size_t reach = pieces * B;
  constexpr size_t kMost = kPiecesSumsMost + 32;
  if (reach > kMost) return false;
  alignas(32) double clean[kMost + 3 * F];
  // before[F + i]: valid values in [0, i) (shifted as in pieces_sums_avx512)
  alignas(64) int64_t counts[kMost + 3 * F + kCountsShift];
  int64_t* const before = counts + kCountsShift;
  std::fill(clean, clean + F, 0.0);
  std::fill(before, before + F + 1, int64_t{0});
  int64_t total = 0;
  Pack<double, 4> big = vx::splat<double, 4>(0.0);
  series_pass_avx2(p, 1, n, clean + F, before + F, total, big);
  // (values so far out that a running sum of them might overflow take the
  // walks that test the state: the same bits)
  if (some(big >= vx::splat<double, 4>(kRunningSumsFit))) return false;
  // past the series: zeros, and the count of the whole series
  for (size_t u = (n + 3) / 4 * 4; u < reach + 4; ++u) {
    clean[F + u] = 0.0;
    before[F + u + 1] = total;
  }
  switch (pieces) {
    case 1: lone_piece_steps_avx2<F>(local, clean, before, n, q, w, B, minp); break;
    case 2: pieces_steps_avx2<2, F>(local, clean, before, n, q, w, B, minp, piece_windows<2>(clean + F, w, B)); break;
    case 3: pieces_steps_avx2<3, F>(local, clean, before, n, q, w, B, minp, piece_windows<3>(clean + F, w, B)); break;
    default: pieces_steps_avx2<4, F>(local, clean, before, n, q, w, B, minp, piece_windows<4>(clean + F, w, B)); break;
  }
  return true;
}
// series_sums_avx512 for processors without AVX-512, in fours: the same
// pass, then each window of M positions summed from +0 in lane order, its
// values loaded in place (the bits of every walk).  One call takes a whole
// stretch, where the direct walk took a padded copy for the windows that
// start before the lane, its stretches of 64 packs a pass each, and one
// more pack for the last positions; and the window's additions are
// unrolled.  Stretches of kSeriesSumsAvx2Most positions: the two buffers
// (8 KiB) stay in a first-level cache of 32 KiB beside the lane and its
// output.
inline constexpr size_t kSeriesSumsAvx2Most = 512;
template <size_t M, class Stat>
[[gnu::target("avx2"), gnu::always_inline]] inline void series_afresh_avx2(const Stat& stat, const double* clean,
                                                                         const int64_t* before, size_t n,
                                                                         size_t minp, double* q) {
  using P = Pack<double, 4>;
  using C = Count<double, 4>;
  constexpr ptrdiff_t back = static_cast<ptrdiff_t>(M) - 1;
  const C cm = vx::splat<vx::int_of<double>, 4>(static_cast<int64_t>(minp));
  const P nan = vx::splat<double, 4>(kNaN);
  typename Stat::template State<4> st{};
  auto pack = [&](size_t i) __attribute__((target("avx2"), always_inline)) {
    // (+0 + x is x: clean holds no -0)
    const double* x = clean + static_cast<ptrdiff_t>(i) - back;
    P s = vx::load<double, 4>(x);
    [&]<size_t... V>(std::index_sequence<V...>) __attribute__((target("avx2"), always_inline)) {
      ((s += vx::load<double, 4>(x + V + 1)), ...);
    }(std::make_index_sequence<M - 1>{});
    C hi, lo;
    std::memcpy(&hi, before + i + 1, sizeof hi);
    std::memcpy(&lo, before + static_cast<ptrdiff_t>(i) + 1 - static_cast<ptrdiff_t>(M), sizeof lo);
    const C c = hi - lo;
    st.s = s;
    return vx::select(c < cm, nan, stat.value(st, c));
  };
  size_t i = 0;
#pragma GCC unroll 4
  for (; i + 4 <= n; i += 4) vx::store<double, 4>(q + i, pack(i));
  if (i < n) {
    // (the pass wrote the last four, past n too)
    const P v = pack(i);
    for (size_t j = 0; i + j < n; ++j) q[i + j] = v[j];
  }
}
// A stretch of n positions of a series (up to kSeriesSumsAvx2Most; the
// `back` cells before it, at most 7, are those its first windows reach)
// and a short window (w <= 8), as series_sums_avx512 takes it.  False,
// with nothing written, where the stretch or its cells before hold an
// infinity.
template <class Stat>
[[gnu::target("avx2"), gnu::flatten]] bool series_sums_avx2(const Stat& stat, const double* p, ptrdiff_t s, size_t n,
                                                            double* q, size_t w, size_t minp, size_t back) {
  const Stat local = stat;  // (a member would be read again after every store)
  constexpr size_t F = 8;   // positions before the stretch
  alignas(32) double clean[kSeriesSumsAvx2Most + 2 * F];
  // before[F + i]: valid values in [0, i), less those in [i, 0) for i < 0
  // (shifted as in pieces_sums_avx512)
  alignas(64) int64_t counts[kSeriesSumsAvx2Most + 2 * F + kCountsShift];
  int64_t* const before = counts + kCountsShift;
  std::fill(clean, clean + F, 0.0);
  if (!series_cells_before<true, F>(p, s, back, clean, before)) return false;
  int64_t total = 0;
  Pack<double, 4> big = vx::splat<double, 4>(0.0);
  series_pass_avx2<true>(p, s, n, clean + F, before + F, total, big);
  if (some(big == vx::splat<double, 4>(kInf))) return false;
  switch (w) {
    case 1: series_afresh_avx2<1>(local, clean + F, before + F, n, minp, q); break;
    case 2: series_afresh_avx2<2>(local, clean + F, before + F, n, minp, q); break;
    case 3: series_afresh_avx2<3>(local, clean + F, before + F, n, minp, q); break;
    case 4: series_afresh_avx2<4>(local, clean + F, before + F, n, minp, q); break;
    case 5: series_afresh_avx2<5>(local, clean + F, before + F, n, minp, q); break;
    case 6: series_afresh_avx2<6>(local, clean + F, before + F, n, minp, q); break;
    case 7: series_afresh_avx2<7>(local, clean + F, before + F, n, minp, q); break;
    case 8: series_afresh_avx2<8>(local, clean + F, before + F, n, minp, q); break;
    default: return false;
  }
  return true;
}
// Positions [lo, hi) of a series by series_sums_avx2 (series_by_stretches).
template <class Stat>
[[gnu::target("avx2")]] bool series_stretches_avx2(const Stat& stat, const Src1<double>& src, double* q, size_t lo,
                                                   size_t hi, size_t w, size_t minp) {
  return series_by_stretches<kSeriesSumsAvx2Most>(src, q, lo, hi, w,
                                                  [&](const double* p, size_t n, double* at, size_t back) {
                                                    return series_sums_avx2(stat, p, src.s, n, at, w, minp, back);
                                                  });
}
#endif
// The direct walk where it applies (W = 4, contiguous lane and output);
// false where it does not.
template <class Stat, class S>
bool direct_walk(const Stat& stat, const S& src, double* q, ptrdiff_t so, const Walk& k) {
#if defined(__x86_64__) && defined(__GNUC__)
  if constexpr (packs_v<Stat> && src_packable_v<S>) {
    bool unit = so == 1 && src.s == 1;
    if constexpr (std::is_same_v<S, Src2>) unit = unit && src.t == 1;
    if (unit && pack_width<Stat>() == 4) {
      direct_walk_avx2(stat, src, q, k);
      return true;
    }
  }
#endif
  return false;
}

// Pieces [k0, k1) of one lane of n positions (piece i covers [iB, (i+1)B)).
// W pieces go at a time, one per slot, the lane's first piece among them
// and short lanes too: a group at an end of the lane reads NaN before its
// start and past its end (a NaN entering an empty window leaves it empty,
// so the bits are those of a walk that starts at the lane start) and drops
// the outputs that are not its own; the last lone_pieces_v pieces or fewer
// (a last piece cut well short not counted) walk alone.
template <class Stat, class S>
void lane_pieces(const Stat& stat, const S& src, double* q, ptrdiff_t so, size_t n, size_t k0, size_t k1, size_t w,
                 size_t B, size_t minp) {
  const size_t lo = std::min(n, k0 * B);
  const size_t hi = std::min(n, k1 * B);
  const size_t W = static_cast<size_t>(pack_width<Stat>());
#if defined(__x86_64__) && defined(__GNUC__)
  if constexpr (adds_values_v<Stat> && std::is_same_v<S, Src1<double>>) {
    // sums or means of short windows in eights
    if (B == 1 && w <= 8 && so == 1 && (src.s != 1 || n <= kSeriesStretchesMost) &&
        simd::has_avx512() &&
        series_stretches_avx512(stat, src, q, lo, hi, w, minp))
      return;
    if (B == 1 && w <= 8 && so == 1 && (src.s != 1 || n <= kSeriesStretchesMost) && !simd::has_avx512() &&
        simd::has_avx2() && series_stretches_avx2(stat, src, q, lo, hi, w, minp))
      return;
    // sums or means of long windows over a whole short series
    if (B > 1 && lo == 0 && hi == n && so == 1 && n <= kPiecesSumsMost && simd::has_avx512() &&
        pieces_sums_avx512(stat, src.p, src.s, n, q, w, B, minp))
      return;
    if (B > 1 && lo == 0 && hi == n && so == 1 && src.s == 1 && n <= kPiecesSumsMost && !simd::has_avx512() &&
        simd::has_avx2() && pieces_sums_avx2(stat, src.p, n, q, w, B, minp))
      return;
  }
#endif
  if constexpr (src_packable_v<S>) {
    if (W > 1) {
      S in[kMaxW];
      double* out[kMaxW];
      if (B == 1) {
        // direct mode: W consecutive positions per pack, once every slot's
        // window starts inside the lane
        size_t lo_done = lo;
        const size_t start = std::max(lo, std::min(hi, w - 1));
#if defined(__x86_64__) && defined(__GNUC__)
        if constexpr (adds_values_v<Stat> && std::is_same_v<S, Src1<double>>) {
          // windows that start before the lane, and a short lane whole
          const size_t upto = hi - lo <= kPaddedMost ? hi : start;
          if (lo < start && so == 1 && src.s == 1 && padded_sums_avx2(stat, src.p, n, q, lo, upto, w, minp)) {
            if (upto == hi) return;
            lo_done = start;
          }
        }
#endif
        if (lo_done < start) lane_walk(stat, src, q, so, lo_done, start, w, B, minp);
        const size_t steps = (hi - start) / W;
        const Walk k{start, W, 0, steps, w, B, minp};
        size_t done = start + steps * W;
        if (steps && !direct_walk(stat, src, q, so, k)) {
          for (size_t j = 0; j < W; ++j) in[j] = src.moved(j), out[j] = q + static_cast<ptrdiff_t>(j) * so;
          packed_walk(stat, in, out, so, k);
        } else if (steps && done < hi) {
          // the last positions in one more pack, over the last of the one
          // before: every position restarts, so a value is its window's
          // alone, written again with the same bits (a lane walk of the
          // few left costs its set-up, about two packs)
          direct_walk(stat, src, q, so, Walk{hi - W, W, 0, 1, w, B, minp});
          done = hi;
        }
        if (done < hi) lane_walk(stat, src, q, so, done, hi, w, B, minp);
        return;
      }
      for (size_t kk = k0; kk * B < hi; kk += W) {
        const size_t own = std::min({W, k1 - kk, (hi - kk * B + B - 1) / B});
        // pieces that fill a pack's B steps, a last piece cut short by the
        // lane end counted when at most a quarter short (as the cut of a
        // short lane leaves it); a last piece rides along in the pack of
        // others anyway, reading NaN past the end
        const size_t full = (kk + own) * B > n + B / 4 ? own - 1 : own;
        if (full <= lone_pieces_v<Stat>) {
          // a pack would carry these with idle slots: the lane walk costs less
          lane_walk(stat, src, q, so, kk * B, hi, w, B, minp);
          break;
        }
        if (kk == 0 || own < W || (kk + W) * B > n) {
          edge_walk(stat, src, q, so, n, kk, own, w, B, minp);
          continue;
        }
        for (size_t j = 0; j < W; ++j) {
          in[j] = src.moved(j * B);
          out[j] = q + static_cast<ptrdiff_t>(j * B) * so;
        }
        packed_walk(stat, in, out, so, Walk{kk * B, 1, 0, B, w, B, minp});
      }
      return;
    }
  }
  if (lo < hi) lane_walk(stat, src, q, so, lo, hi, w, B, minp);
}

// Lanes of a narrow panel walked a pack at a time (rows_block_walk): a
// stretch of rows (between restart points) is read again for each pack, so
// it must stay in the second-level cache, beside its outputs (ts_var(20)
// down 1e5 x 28: 8.5 ms -> 14 in packs of a stretch of 28000 cells, where
// 1e5 x 24 and 1e4 x 10, a stretch of 25000 at a window of 250, gained).
inline constexpr size_t kRowsPacksMost = 24;
inline constexpr size_t kRowsPacksCells = size_t(1) << 16;
// Rows [r0, r1) of b neighbouring lanes: packs of W lanes side by side,
// a lane left over alone.  Up to kRowsPacksMost lanes of doubles go a pack
// at a time, each with its frame in registers, stretch by stretch between
// restart points (at least kRowsStretchCells cells a stretch, at most
// kRowsPacksCells), the last pack ending at the last lane over part of the
// one before (its lanes' values are their own, written again with the same
// bits).
template <class Stat, class S>
void rows_block_walk(const Stat& stat, const S& src, double* q, ptrdiff_t so, size_t b, size_t r0, size_t r1,
                     size_t w, size_t B, size_t minp) {
  const Walk k{0, 1, r0, r1, w, B, minp};
  size_t done = 0;
#if defined(__x86_64__) && defined(__GNUC__)
  if constexpr (packs_v<Stat> && src_packable_v<S>) {
    const size_t W = static_cast<size_t>(pack_width<Stat>());
    if constexpr (std::is_same_v<S, Src1<double>>) {
      // (r0 is a restart point or the lane end)
      const size_t least = (kRowsStretchCells / std::max<size_t>(b, 1) + B - 1) / B * B;
      const size_t rows = std::max(B, least);
      if (W == 4 && b >= 4 && b <= kRowsPacksMost && b * rows <= kRowsPacksCells) {
        // one or two lanes left over (and pieces between restart points)
        // go as pieces side by side, four slots a pack, where a pack of the
        // last four lanes would walk two or three lanes again
        const size_t left = b % 4;
        const bool sides = B > 1 && (left == 1 || left == 2) && r1 - r0 > B;
        const size_t group = sides ? 4 / left : 1;
        const size_t span = std::max(rows, group * B) / (group * B) * (group * B);
        for (size_t t0 = r0; t0 < r1; t0 += span) {
          const size_t t1 = std::min(r1, t0 + span);
          for (size_t j = 0; j + (sides ? 3 : 0) < b; j += 4) {
            const size_t at = std::min(j, b - 4);
            rows_pack_walk_avx2(stat, src.beside(at), q + at, so, Walk{0, 1, t0, t1, w, B, minp});
          }
          if (sides) {
            const size_t at = b - left;
            for (size_t k = 0; t0 + k * B < t1; k += group) {
              if (left == 1)
                rows_pieces_walk_avx2<Stat, 1>(stat, src.p + at, src.s, q + at, so, t0, t1, k, w, B, minp);
              else
                rows_pieces_walk_avx2<Stat, 2>(stat, src.p + at, src.s, q + at, so, t0, t1, k, w, B, minp);
            }
          }
        }
        return;
      }
    }
    const size_t G = b / W;
    if (W == 4 && G) {
      rows_walk_avx2(stat, src, q, so, G, k);
      done = G * W;
      // two or three lanes left over in one more pack ending at the last
      // lane, over part of the one before: a lane's values are its own (the
      // same bits written again), and a pack costs about what a lone lane does
      if (b - done >= 2) {
        rows_walk_avx2(stat, src.beside(b - W), q + (b - W), so, 1, k);
        done = b;
      }
    }
  }
#endif
  if (done < b) rows_walk<Stat, S, 1>(stat, src.beside(done), q + done, so, b - done, k);
}

// Rows [r0, r1) of b neighbouring lanes.
template <class Stat, class S>
void rows_block(const Stat& stat, const S& src, double* q, ptrdiff_t so, size_t b, size_t r0, size_t r1, size_t w,
                size_t B, size_t minp) {
#if defined(__x86_64__) && defined(__GNUC__)
  if constexpr ((adds_values_v<Stat> || sums_afresh<Stat>) && std::is_same_v<S, Src1<double>>) {
    // short windows summed afresh: a stretch of rows at a time from the last
    // rows in registers (one holding an infinity, or a value far enough
    // for a short window's squares to overflow, walked again below); the
    // windows still filling, of fewer values, as the walk builds them
    if (B == 1 && w <= Stat::direct_max && b >= 4 && pack_width<Stat>() == 4) {
      const size_t rows = std::max(kRowsStretchLeast, kRowsStretchCells / b);
      if constexpr (!adds_values_v<Stat>) {
        const size_t filled = std::min(r1, std::max(r0, w - 1));
        if (r0 < filled) rows_block_walk(stat, src, q, so, b, r0, filled, w, B, minp);
        r0 = filled;
      }
      for (size_t t0 = r0; t0 < r1; t0 += rows) {
        const size_t t1 = std::min(r1, t0 + rows);
        if (!rows_ring_walk(stat, src, q, so, b, t0, t1, w, minp))
          rows_block_walk(stat, src, q, so, b, t0, t1, w, B, minp);
      }
      return;
    }
  }
#endif
  rows_block_walk(stat, src, q, so, b, r0, r1, w, B, minp);
}

// ---------------------------------------------------------------- the inputs of a call

// One array: lanes read as doubles; the output is row-major when `row` says
// so.  (The view is the caller's, which outlives the call.)
template <class T>
struct In1 {
  using S = Src1<T>;
  static constexpr bool nullable = is_opt_v<T>;
  const NdView<const T>& a;
  bool row;
  const Shape& shape() const { return a.shape; }
  bool c_order() const { return row; }
  S lane(size_t axis, size_t j) const { return {a.lane_start(axis, j), a.strides[axis]}; }
  // Lanes along axis k are next to each other in memory; lanes along k are
  // contiguous (either direction).
  bool unit(size_t k) const { return a.strides[k] == 1; }
  bool contiguous(size_t k) const { return a.strides[k] == 1 || a.strides[k] == -1; }
  // The lane along `axis` that passes through the multi-index idx.
  S at(const SmallVec<size_t, 4>& idx, size_t axis) const {
    ptrdiff_t off = 0;
    for (size_t k = 0; k < idx.size(); ++k) off += static_cast<ptrdiff_t>(idx[k]) * a.strides[k];
    return {a.ptr + off, a.strides[axis]};
  }
};

// Two arrays of doubles of one shape (broadcast beforehand), read in pairs;
// the output is row-major when `row_major` says so.
struct In2 {
  using S = Src2;
  static constexpr bool nullable = false;
  NdView<const double> a, b;
  bool row_major;
  const Shape& shape() const { return a.shape; }
  bool c_order() const { return row_major; }
  S lane(size_t axis, size_t j) const {
    return {a.lane_start(axis, j), a.strides[axis], b.lane_start(axis, j), b.strides[axis]};
  }
  bool unit(size_t k) const { return a.strides[k] == 1 && b.strides[k] == 1; }
  bool contiguous(size_t k) const {
    return (a.strides[k] == 1 || a.strides[k] == -1) && (b.strides[k] == 1 || b.strides[k] == -1);
  }
  S at(const SmallVec<size_t, 4>& idx, size_t axis) const {
    ptrdiff_t oa = 0, ob = 0;
    for (size_t k = 0; k < idx.size(); ++k) {
      oa += static_cast<ptrdiff_t>(idx[k]) * a.strides[k];
      ob += static_cast<ptrdiff_t>(idx[k]) * b.strides[k];
    }
    return {a.ptr + oa, a.strides[axis], b.ptr + ob, b.strides[axis]};
  }
};

// An input whose cells are not doubles converts them stretch by stretch,
// just before the walks read them (`stages`): `cells(axis, j, lo, hi, to)`
// writes positions [lo, hi) of lane j as doubles (missing as NaN), and
// `rows_whole(f)` calls f with an In1 of a whole converted copy, for the
// walks of neighbouring lanes.  The walks then read a small buffer that
// stays in the cache, where a copy of the whole array went out to memory
// and back.  (The values are those of the copy, so the bits are too.)
template <class In>
inline constexpr bool stages_v = requires { requires In::stages; };

// Positions converted at a time: the buffer, beside the lane's output,
// stays in the second-level cache.
inline constexpr size_t kStageElems = size_t(1) << 13;

// Scratch for converted cells, kept across the stretches of one unit of work
// (under AddressSanitizer a read before or past the cells asked for reports:
// the walks read only their stretch and its windows).
struct CellScratch {
  static constexpr size_t kGuard = 8;
  NdArray<double> buf;
  size_t cap = 0;
  CellScratch() = default;
  CellScratch(const CellScratch&) = delete;
  CellScratch& operator=(const CellScratch&) = delete;
  ~CellScratch() { poison::clear(buf.data(), (cap + 2 * kGuard) * sizeof(double)); }
  double* get(size_t m) {
    if (m > cap) {
      poison::clear(buf.data(), (cap + 2 * kGuard) * sizeof(double));
      buf = NdArray<double>::uninit(Shape{m + 2 * kGuard});
      cap = m;
    }
    double* p = buf.data();
    poison::mark(p, kGuard * sizeof(double));
    poison::clear(p + kGuard, m * sizeof(double));
    poison::mark(p + kGuard + m, (cap - m + kGuard) * sizeof(double));
    return p + kGuard;
  }
};

// Lanes of a neighbouring block walked together.
inline constexpr size_t kRowBlock = 4096;

// The shortest unit lanes that short windows walk one at a time, not side by side.
inline constexpr size_t kDirectLanesLeast = 24;

// The least series that a call copies when its cells are strided.
inline constexpr size_t kGatherLeast = 32;
// A strided series whose cells span this many bytes or more, or whose sums'
// windows are this short, is read in place by pieces side by side.
inline constexpr size_t kInPlaceSpan = size_t(1) << 18;
inline constexpr size_t kInPlaceSumWindow = 64;
// The stretch of a strided series of short windows copied at a time, and
// the positions before it its windows may reach.
inline constexpr size_t kSeriesStretch = 512;
inline constexpr size_t kSeriesStretchBack = 16;
// The longest strided series whose copy goes on the stack (8 KiB).
inline constexpr size_t kSeriesStack = 1024;

// Positions [lo, hi) of a strided series of doubles, contiguous from `to`:
// four cells a store under AVX2 (a shuffle of two packs for a stride of 2 or
// -2) where a cell a store held the copy to some two cycles a cell, a
// fifth of ts_var(20) over a[::2] of 1e3 values.  (A copy: the same values.)
#if defined(__x86_64__) && defined(__GNUC__)
[[gnu::target("avx2")]] inline void series_cells_avx2(const double* a, ptrdiff_t s, size_t span, double* to) {
  transform::gather_lane<double, 4>(a, s, span, to);
}
#endif
inline void series_cells(const Src1<double>& lane, size_t lo, size_t hi, double* to) {
  const double* a = lane.p + static_cast<ptrdiff_t>(lo) * lane.s;
#if defined(__x86_64__) && defined(__GNUC__)
  if (simd::has_avx2()) return series_cells_avx2(a, lane.s, hi - lo, to);
#endif
  for (size_t i = lo; i < hi; ++i) to[i - lo] = lane.at(i);
}

// An axis along which neighbouring lanes (along a) are adjacent in the input
// and in an output of strides os, the last such; the number of axes where
// none is (nullable cells, rare in bulk, keep to the lane walk: less code to
// build).
template <class In>
size_t neighbour_axis(const In& in, size_t a, const Strides& os) {
  const Shape& shape = in.shape();
  const size_t nd = shape.size();
  size_t g = nd;
  if (!In::nullable && shape[a] > 1 && !in.contiguous(a))
    for (size_t k = 0; k < nd; ++k)
      if (k != a && shape[k] > 1 && in.unit(k) && os[k] == 1) g = k;
  return g;
}

// One contiguous series of doubles too short to share or to ask for an
// interrupt: what roll_inputs does with it (the same walk of the same
// pieces, so the same bits), without the views, checks and plan of an
// array of any shape (a fifth of the fixed cost of a call on ten values).
template <class Stat>
NdArray<double> roll_series(const Stat& stat, const double* p, size_t n, size_t window, size_t min_periods) {
  const size_t w = std::min(window, n);
  if constexpr ((grouped_v<Stat> || has_afresh<Stat>) && !long_windows_v<Stat>) {
    if (w > Stat::direct_max) return roll_series(LongWindows<Stat>{stat}, p, n, window, min_periods);
  }
  NdArray<double> out = NdArray<double>::uninit(Shape{n});
  if (w < min_periods || w == 0) {
    std::fill(out.data(), out.data() + n, w < min_periods ? kNaN : stat.empty_value());
    return out;
  }
  const size_t B = restart_interval(n, w, Stat::direct_max, restart_windows_v<Stat>, restart_least_v<Stat>, packs_v<Stat>,
                                    light_state_v<Stat>);
  lane_pieces(stat, Src1<double>{p, 1}, out.data(), 1, n, 0, (n + B - 1) / B, w, B, min_periods);
  return out;
}
// Whether roll_inputs would take an array of n cells, one lane of stride 1
// along `axis` (0 or -1), as roll_series takes it.
inline bool series_route(size_t n, int32_t axis, bool par) {
  return n > 0 && n < pool::kInterruptWork && (!par || n < kLeastUnitElems) && (axis == 0 || axis == -1);
}

// Rolls `stat` along `axis` of the inputs with the window w (clamped to the
// lane length) and min_periods.  The output is row-major when the input is
// (the first input, for pairs), column-major otherwise.  An input without
// elements gives an empty output; a 0-d input has no axis to roll along.
template <class Stat, class In>
NdArray<double> roll_inputs(const In& in, int32_t axis, bool par, const Stat& stat, size_t window,
                            size_t min_periods) {
  const Shape& shape = in.shape();
  const size_t nd = shape.size();
  if constexpr ((grouped_v<Stat> || has_afresh<Stat>) && !long_windows_v<Stat>) {
    // (before the output is made: that call makes its own)
    if (nd > 0 && shape_size(shape) > 0 && std::min(window, shape[norm_axis(axis, nd)]) > Stat::direct_max)
      return roll_inputs(in, axis, par, LongWindows<Stat>{stat}, window, min_periods);
  }
  if constexpr (stages_v<In>) {
    // neighbouring lanes walked row by row (below) read a whole converted copy
    if (nd > 0 && shape_size(shape) > 0) {
      const size_t a = norm_axis(axis, nd);
      if (neighbour_axis(in, a, in.c_order() ? c_strides(shape) : f_strides(shape)) != nd)
        return in.rows_whole([&](const auto& whole) { return roll_inputs(whole, axis, par, stat, window, min_periods); });
    }
  }
  const bool row = in.c_order();
  NdArray<double> out = NdArray<double>::with_layout(shape, row ? c_strides(shape) : f_strides(shape), 0);
  if (nd > 0 && out.size() == 0) return out;
  const size_t a = norm_axis(axis, nd);
  const size_t n = shape[a];
  const NdView<double>& ov = out.view;
  const ptrdiff_t so = ov.strides[a];
  const size_t w = std::min(window, n);
  if (w < min_periods || w == 0) {
    const double v = w < min_periods ? kNaN : stat.empty_value();
    std::fill(out.data(), out.data() + out.size(), v);
    return out;
  }
  if (out.size() < kLeastUnitElems) par = false;
#if defined(__x86_64__) && defined(__GNUC__)
  if constexpr (stages_v<In> && adds_values_v<Stat>) {
    // a series of integers whose window sums are exact: summed in one pass
    // (which cannot overflow or round, so any order gives these bits) and
    // their values taken a block at a time while it is in the first-level cache
    if (!par && out.size() == n && ov.strides[a] == 1) {
      constexpr size_t kBlock = 2048;
      double* q = ov.lane_start(a, 0);
      double sum = 0.0;
      bool exact = true;
      for (size_t lo = 0; lo < n && exact; lo += kBlock) {
        const size_t hi = std::min(n, lo + kBlock);
        if (lo && n >= pool::kInterruptWork) pool::check_interrupt_every(lo / kBlock, 511);
        exact = in.window_sums(a, lo, hi, w, sum, q);
        if (exact) values_of_sums_avx2(stat, q, lo, hi, w, min_periods);
      }
      if (exact) return out;
    }
  }
#endif
  const size_t B = restart_interval(n, w, Stat::direct_max, restart_windows_v<Stat>, restart_least_v<Stat>, packs_v<Stat>,
                                    light_state_v<Stat>);
  const size_t pieces = (n + B - 1) / B;
  // one lane too short to share or to ask for an interrupt (a series): its
  // pieces in one run, as the plan below would give them to it
  if (!par && out.size() == n && out.size() < pool::kInterruptWork) {
    if constexpr (stages_v<In>) {
      CellScratch scratch;
      double* c = scratch.get(n);
      in.cells(a, 0, 0, n, c);
      lane_pieces(stat, Src1<double>{c, 1}, ov.lane_start(a, 0), so, n, 0, pieces, w, B, min_periods);
      return out;
    } else if constexpr (inputs_v<Stat> == 1) {
      // a strided series is read once into a copy of doubles, which the
      // walks made for a contiguous lane then take (the same values in the
      // same walk, so the same bits) instead of reading it cell by cell.
      // Pieces side by side (B > 1) read cells further apart in place
      // where a copy would wait on lines from beyond the second-level
      // cache (the walk's arithmetic hides their loads), or where a sum's
      // short window keeps the lines it reads again in the first
      const auto lane = in.lane(a, 0);
      const size_t span = n * static_cast<size_t>(lane.s < 0 ? -lane.s : lane.s) * sizeof(double);
      // (a short series of sums or means of short windows is read in place
      // by series_sums_avx512)
      const bool whole_sums = adds_values_v<Stat> && std::is_same_v<typename In::S, Src1<double>> && B == 1 &&
                              n <= kSeriesSumsMost && simd::has_avx512();
      const bool in_place = B > 1 && std::is_same_v<typename In::S, Src1<double>> && (lane.s > 1 || lane.s < -1) &&
                            !whole_sums && (span >= kInPlaceSpan || (adds_values_v<Stat> && w <= kInPlaceSumWindow));
      // (windows summed afresh restart at every position: their copy goes a
      // stretch at a time through a buffer that stays in the first-level
      // cache beside the cells and the output, where a copy of the whole lane
      // pushed them out of it)
      if (lane.s != 1 && n >= kGatherLeast && !in_place && !whole_sums && B == 1 && w <= kSeriesStretchBack + 1) {
        alignas(64) double buf[kSeriesStretch + kSeriesStretchBack];
        double* q = ov.lane_start(a, 0);
        for (size_t lo = 0; lo < n; lo += kSeriesStretch) {
          const size_t hi = std::min(n, lo + kSeriesStretch), first = lo + 1 >= w ? lo + 1 - w : 0;
          if constexpr (std::is_same_v<typename In::S, Src1<double>>)
            series_cells(lane, first, hi, buf);
          else
            for (size_t i = first; i < hi; ++i) buf[i - first] = lane.at(i);
          lane_pieces(stat, Src1<double>{buf - first, 1}, q, so, n, lo, hi, w, B, min_periods);
        }
        return out;
      }
      if (lane.s != 1 && n >= kGatherLeast && !in_place && !whole_sums) {
        // (a short one on the stack: the allocation and release of its copy
        // cost a fifth of copying 1e3 cells)
        alignas(64) double local[kSeriesStack];
        NdArray<double> copy;
        double* c = local;
        if (n > kSeriesStack) {
          copy = NdArray<double>::uninit(Shape{n});
          c = copy.data();
        }
        if constexpr (std::is_same_v<typename In::S, Src1<double>>)
          series_cells(lane, 0, n, c);
        else
          for (size_t i = 0; i < n; ++i) c[i] = lane.at(i);
        lane_pieces(stat, Src1<double>{c, 1}, ov.lane_start(a, 0), so, n, 0, pieces, w, B, min_periods);
        return out;
      }
    }
    if constexpr (!stages_v<In>) lane_pieces(stat, in.lane(a, 0), ov.lane_start(a, 0), so, n, 0, pieces, w, B, min_periods);
    return out;
  }
  constexpr bool packable = src_packable_v<typename In::S>;
  // Runs run(k0, k1) over pieces [p0, p1) of `width` lanes in stretches of
  // about a million elements (whole packs of pieces), asking for an
  // interrupt between them: pieces are restart points, so the cut changes
  // nothing in the results.  Unit u of the walks below asks before it
  // starts, paced by the work of a unit.
  const size_t pw = static_cast<size_t>(std::max(1, pack_width<Stat>()));
  // (a call of less work than one pace of asking does not ask: the
  // evaluator asks between operations)
  const bool asks = out.size() >= pool::kInterruptWork;
  auto in_stretches = [&](size_t u, size_t every, size_t p0, size_t p1, size_t width, auto&& run) {
    if (asks) pool::check_interrupt_every(u, every);
    if ((p1 - p0) * B * width <= (size_t(1) << 20)) return run(p0, p1);  // (most units: short lanes)
    size_t per = std::max<size_t>(1, (size_t(1) << 20) / std::max<size_t>(1, B * width));
    per = (per + pw - 1) / pw * pw;
    for (size_t k = p0; k < p1; k += per) {
      if (k != p0) pool::check_interrupt();
      run(k, std::min(p1, k + per));
    }
  };
  // Runs f(k0, k1, src) over pieces [p0, p1) of the `count` lanes from
  // lane0, src(j) the source of lane lane0 + j there: the lane itself, or
  // for an input that stages its cells, those the pieces read (their
  // windows reach w - 1 positions back) converted into the unit's scratch,
  // a few pieces at a time (of a lone lane, whole packs of them, as
  // in_stretches cuts: lane_pieces takes the same packs of pieces).
  using Scratch = std::conditional_t<stages_v<In>, CellScratch, std::monostate>;
  auto sourced = [&](Scratch& scratch, size_t lane0, size_t count, size_t p0, size_t p1, auto&& f) {
    if constexpr (!stages_v<In>) {
      (void)scratch;
      f(p0, p1, [&](size_t j) { return in.lane(a, lane0 + j); });
    } else {
      size_t per = std::max<size_t>(1, kStageElems / (B * count));
      if (count == 1) per = (per + pw - 1) / pw * pw;  // (whole packs of pieces of one lane)
      for (size_t s0 = p0; s0 < p1; s0 += per) {
        const size_t s1 = std::min(p1, s0 + per);
        const size_t lo = std::min(n, s0 * B), hi = std::min(n, s1 * B);
        const size_t first = lo + 1 >= w ? lo + 1 - w : 0, len = hi - first;
        double* c = scratch.get(len * count);
        for (size_t j = 0; j < count; ++j) in.cells(a, lane0 + j, first, hi, c + j * len);
        f(s0, s1, [&](size_t j) { return Src1<double>{c + j * len - first, 1}; });
      }
    }
  };

  const size_t g = neighbour_axis(in, a, ov.strides);

  if (g == nd) {
    const size_t lanes = shape_size(shape) / n;
    // W lanes side by side when there are enough of them, else pieces of a
    // lane side by side; long lanes are also cut into ranges of pieces when
    // there is too little else to share
    const size_t W = packable ? static_cast<size_t>(pack_width<Stat>()) : 1;
    // (short windows over unit lanes of kDirectLanesLeast or more take each
    // lane's direct walk instead: W positions of one lane a pack, one load a
    // value, where lanes side by side rebuild every window from reads across
    // the lanes; shorter lanes pay more in a walk's set-up than they save,
    // and sums of lanes shorter than kTileLaneMost are quicker in tiles)
    const bool direct =
        B == 1 && in.unit(a) && so == 1 && n >= (adds_values_v<Stat> ? kTileLaneMost : kDirectLanesLeast);
    const bool grouped = W > 1 && lanes >= W && !direct;
    const size_t units_of_lanes = grouped ? (lanes + W - 1) / W : lanes;
    const size_t chunks = along_chunks_of(units_of_lanes, pieces, n * (grouped ? W : 1), par);
    const size_t every = pool::interrupt_mask(n / chunks * (grouped ? W : 1));
    for_each_lane_index(units_of_lanes * chunks, par, [&](size_t u) {
      const size_t lu = u / chunks, c = u % chunks;
      const size_t c0 = c * pieces / chunks, c1 = (c + 1) * pieces / chunks;
      [[maybe_unused]] Scratch scratch;
      if (!grouped) {
        in_stretches(u, every, c0, c1, 1, [&](size_t k0, size_t k1) {
          sourced(scratch, lu, 1, k0, k1, [&](size_t s0, size_t s1, auto&& src) {
            lane_pieces(stat, src(0), ov.lane_start(a, lu), so, n, s0, s1, w, B, min_periods);
          });
        });
        return;
      }
      if constexpr (!packable) return;
      const size_t j0 = lu * W;
      if (j0 + W > lanes) {
        in_stretches(u, every, c0, c1, lanes - j0, [&](size_t k0, size_t k1) {
          sourced(scratch, j0, lanes - j0, k0, k1, [&](size_t s0, size_t s1, auto&& src) {
            for (size_t j = j0; j < lanes; ++j)
              lane_walk(stat, src(j - j0), ov.lane_start(a, j), so, std::min(n, s0 * B), std::min(n, s1 * B), w, B,
                        min_periods);
          });
        });
        return;
      }
      double* lout[kMaxW];
      for (size_t j = 0; j < W; ++j) lout[j] = ov.lane_start(a, j0 + j);
      // (the lanes' sources for pieces [k0, k1), whole lanes for the tiles)
      auto with_lanes = [&](size_t k0, size_t k1, auto&& f) {
        sourced(scratch, j0, W, k0, k1, [&](size_t s0, size_t s1, auto&& src) {
          std::remove_cvref_t<decltype(src(0))> lin[kMaxW];
          for (size_t j = 0; j < W; ++j) lin[j] = src(j);
          f(s0, s1, lin);
        });
      };
#if defined(__x86_64__) && defined(__GNUC__)
      if constexpr (adds_values_v<Stat> && std::is_same_v<typename In::S, Src1<double>>) {
        if (B == 1 && W == 4 && n <= kTileLaneMost && c0 == 0 && c1 == pieces) {
          if (asks) pool::check_interrupt_every(u, every);
          bool summed = false;
          // (one stretch: at most kTileLaneMost positions of four lanes)
          with_lanes(0, pieces, [&](size_t, size_t, const Src1<double>* lin) {
            summed = tile_sums_avx2(stat, lin, lout, so, n, w, min_periods);
          });
          if (summed) return;
        }
        if (B == 1 && W == 4 && n > kTileLaneMost) {
          // four lanes beside each other in the input but not in the output
          // (a view of every other row of a C-order panel): their rows summed
          // as rows_sums_avx2 sums rows, a stretch at a time into a tile that
          // is scattered to the lanes' outputs, where the walk of lanes side
          // by side gathered four cells for every value of every window
          in_stretches(u, every, c0, c1, W, [&](size_t k0, size_t k1) {
            with_lanes(k0, k1, [&](size_t s0, size_t s1, const Src1<double>* lin) {
              bool beside = true;
              for (size_t j = 1; j < 4; ++j) beside = beside && lin[j].p == lin[0].p + j && lin[j].s == lin[0].s;
              if (!beside) return packed_walk(stat, lin, lout, so, Walk{0, 1, s0, s1, w, B, min_periods});
              for (size_t t0 = s0; t0 < s1; t0 += kTileLaneMost) {
                const size_t t1 = std::min(s1, t0 + kTileLaneMost);
                alignas(32) double tile[kTileLaneMost * 4];
                if (!rows_sums_avx2(stat, lin[0], tile - static_cast<ptrdiff_t>(t0) * 4, 4, 1,
                                               Walk{0, 1, t0, t1, w, B, min_periods})) {
                  packed_walk(stat, lin, lout, so, Walk{0, 1, t0, t1, w, B, min_periods});
                  continue;
                }
                for (size_t t = t0; t < t1; ++t)
                  for (size_t j = 0; j < 4; ++j) lout[j][static_cast<ptrdiff_t>(t) * so] = tile[(t - t0) * 4 + j];
              }
            });
          });
          return;
        }
      }
#endif
      in_stretches(u, every, c0, c1, W, [&](size_t k0, size_t k1) {
        with_lanes(k0, k1, [&](size_t s0, size_t s1, const auto* lin) {
          packed_walk(stat, lin, lout, so, Walk{0, 1, std::min(n, s0 * B), std::min(n, s1 * B), w, B, min_periods});
        });
      });
    });
    return out;
  }

  if constexpr (!In::nullable && !stages_v<In>) {
    // blocks of neighbouring lanes along g, for every position of the other axes
    const size_t m = shape[g];
    size_t others = 1;
    for (size_t k = 0; k < nd; ++k)
      if (k != a && k != g) others *= shape[k];
    // with par, stretches of rows of at least 2 KiB: long lanes are shared by
    // ranges of pieces instead
    const size_t block = row_block(m * others, par, sizeof(typename In::S::elem), 2048, kRowBlock);
    const size_t nb = (m + block - 1) / block;
    const size_t chunks = along_chunks_of(others * nb, pieces, n * block, par);
    const size_t every = pool::interrupt_mask(n / chunks * block);
    for_each_lane_index(others * nb * chunks, par, [&](size_t u) {
      const size_t c = u % chunks;
      size_t r = u / chunks / nb;
      const size_t j0 = (u / chunks % nb) * block;
      const size_t b = std::min(block, m - j0);
      SmallVec<size_t, 4> idx(nd, 0);
      idx[g] = j0;
      ptrdiff_t ooff = static_cast<ptrdiff_t>(j0);
      for (size_t k = nd; k-- > 0;) {
        if (k == a || k == g) continue;
        idx[k] = r % shape[k];
        r /= shape[k];
        ooff += static_cast<ptrdiff_t>(idx[k]) * ov.strides[k];
      }
      in_stretches(u, every, c * pieces / chunks, (c + 1) * pieces / chunks, b, [&](size_t k0, size_t k1) {
        rows_block(stat, in.at(idx, a), ov.ptr + ooff, so, b, std::min(n, k0 * B), std::min(n, k1 * B), w, B,
                   min_periods);
      });
    });
  }
  return out;
}

}  // namespace vornix::rolling
