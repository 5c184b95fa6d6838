// Rolling over windows given by start indices (see select_window.hpp): the
// start indices of fixed and time-span windows and the lists of positions a
// whole number of offsets back; sums and means (one walk per kind of
// arithmetic: float cells read as doubles, integer cells as 64-bit values),
// variance and standard deviation (cells read as doubles), minimum and
// maximum (one walk per kind of comparison).
#include <vector>

#include "select_walk.hpp"
#include "zandor/base/pool.hpp"

namespace vornix {

// ---------------------------------------------------------------- start indices

namespace {

constexpr int64_t kNanosPerSec = 1'000'000'000;

// The order of the time windows: a missing date-time comes before every
// present one, and two missing ones are equal.
bool before(const OptDateTime& a, const OptDateTime& b) {
  if (a.is_none()) return !b.is_none();
  if (b.is_none()) return false;
  return a.secs < b.secs || (a.secs == b.secs && a.nanos < b.nanos);
}

bool zero_span(const TimeDelta& d) { return d.months == 0 && d.secs == 0 && d.nanos == 0; }

// dt + span, the end of a window that opens at dt, for a positive span: past
// the calendar's last day it is a bound after every date-time, so a series
// that reaches the end of the calendar still has windows.
OptDateTime window_end(const OptDateTime& dt, const TimeDelta& span) {
  try {
    return DateTime::add_delta(dt, span);
  } catch (const StrError&) {
    return OptDateTime::from_parts(std::numeric_limits<int64_t>::max(), 0);
  }
}

// m offsets of a fixed length, as one exact span.
TimeDelta times(const TimeDelta& offset, int64_t m) {
  const __int128 total = static_cast<__int128>(*offset.exact_nanos()) * m;
  __int128 secs = total / kNanosPerSec, nanos = total % kNanosPerSec;
  if (nanos < 0) {
    nanos += kNanosPerSec;
    secs -= 1;
  }
  if (secs > std::numeric_limits<int64_t>::max() || secs < std::numeric_limits<int64_t>::min())
    throw StrError("`DateTime + TimeDelta` overflowed");
  return TimeDelta{0, static_cast<int64_t>(secs), static_cast<int32_t>(nanos)};
}

// The trailing starts of present, ascending date-times (the usual series)
// whose nanoseconds since the epoch fit in 64 bits, as do those less a
// fixed duration: the start of position i is the first j with
// dt[i] - duration < dt[j], as the general walk finds it.  A first pass
// checks the date-times and writes their nanoseconds into the output; a
// second, from the end, finds the starts (they ascend with i, so from the
// end each lies at or before the one after it, and every position it reads
// lies before i: not yet overwritten).  The start moves by up to two
// positions a step without a branch (how many positions leave a window is
// the data's: as a branch it is mispredicted about once a step), by a loop
// beyond that.  False where the date-times are not such (o is then partly
// written).
bool ascending_starts(Lane<const OptDateTime> dt, const TimeDelta& duration, uint64_t* o) {
  const size_t n = dt.len;
  const std::optional<int64_t> span = duration.exact_nanos();
  if (duration.months != 0 || !span || *span <= 0) return false;
  // (seconds within this bound: their nanoseconds fit in 64 bits)
  constexpr int64_t kMostSecs = std::numeric_limits<int64_t>::max() / kNanosPerSec - 1;
  int64_t last = std::numeric_limits<int64_t>::min();
  for (size_t j = 0; j < n; ++j) {
    const OptDateTime& t = dt[j];
    if (t.is_none() || t.secs > kMostSecs || t.secs < -kMostSecs) return false;
    const int64_t key = t.secs * kNanosPerSec + t.nanos;
    if (key < last) return false;
    last = key;
    o[j] = static_cast<uint64_t>(key);
  }
  const auto key = [&](size_t j) { return static_cast<int64_t>(o[j]); };
  int64_t lowest;
  if (__builtin_sub_overflow(key(0), *span, &lowest)) return false;
  size_t s = n - 1;
  for (size_t i = n; i-- > 0;) {
    // j has left the window of i where key(j) <= edge; i itself has not
    const int64_t edge = key(i) - *span;
    s = std::min(s, i);
    if (s > 2) {
      const bool one = key(s - 1) > edge;
      const bool two = one & (key(s - 2) > edge);
      const bool three = two & (key(s - 3) > edge);
      s -= static_cast<size_t>(one) + static_cast<size_t>(two);
      if (three)
        while (s > 0 && key(s - 1) > edge) --s;
    } else {
      while (s > 0 && key(s - 1) > edge) --s;
    }
    o[i] = s;
  }
  return true;
}

}  // namespace

void check_positive_span(const TimeDelta& d, const char* what, std::string_view rule) {
  // A zero span divides by zero in the bucket truncation and gives no
  // window; a negative one, windows that end before they start.
  if (d.is_nat() || d.months < 0 || d.secs < 0 || zero_span(d))
    throw StrError(std::string(what) + " must be a positive time span, got " + escaped_quoted(rule));
}

void check_fixed_span(const TimeDelta& d, const char* what, std::string_view rule) {
  check_positive_span(d, what, rule);
  // Months have no fixed length: one span cannot count how often another fits.
  if (d.months != 0)
    throw StrError(std::string(what) + " must be a fixed time span (no months or years), got " + escaped_quoted(rule));
  if (!d.exact_nanos()) throw StrError(std::string(what) + " is too long: " + escaped_quoted(rule));
}

NdArray<uint64_t> fixed_window_starts(uint64_t n, uint64_t window) {
  NdArray<uint64_t> out = NdArray<uint64_t>::uninit(Shape{static_cast<size_t>(n)});
  uint64_t* o = out.data();
  for (uint64_t i = 0; i < n; ++i) o[i] = i + 1 > window ? i + 1 - window : 0;
  return out;
}

NdArray<uint64_t> time_window_starts(Lane<const OptDateTime> dt, const TimeDelta& duration, bool buckets) {
  const size_t n = dt.len;
  NdArray<uint64_t> out = NdArray<uint64_t>::uninit(Shape{n});
  if (n == 0) return out;
  uint64_t* o = out.data();
  size_t start = 0;
  if (buckets) {
    // Each run starts at the first date-time at or past the end of the
    // bucket (the truncated date-time plus the duration) of the run before.
    OptDateTime end = window_end(DateTime::truncate(dt[0], duration), duration);
    for (size_t i = 0; i < n; ++i) {
      const OptDateTime& t = dt[i];
      if (!before(t, end)) {
        end = window_end(DateTime::truncate(t, duration), duration);
        start = i;
      }
      o[i] = start;
    }
    return out;
  }
  // Trailing: the start moves forward over the positions after it until one
  // is within the duration of dt[i] (t before dt[j] + duration).  With a
  // positive duration dt[i] itself always is, so the start only moves
  // forward and every position is passed once.  The bound dt[j] + duration
  // is formed once for each position the start reaches, and each step
  // compares against it.
  const auto walk = [&](auto&& bound_of, auto&& within) {
    auto bound = bound_of(dt[0]);
    for (size_t i = 0; i < n; ++i) {
      const OptDateTime& t = dt[i];
      if (!within(t, bound)) {
        for (size_t j = start + 1; j <= i; ++j) {
          const auto b = bound_of(dt[j]);
          if (within(t, b)) {
            start = j;
            bound = b;
            break;
          }
        }
      }
      o[i] = start;
    }
  };
  if (duration.months != 0) {
    walk([&](const OptDateTime& a) { return window_end(a, duration); },
         [](const OptDateTime& t, const OptDateTime& end) { return before(t, end); });
    return out;
  }
  if (ascending_starts(dt, duration, o)) return out;
  // A fixed length: t - a < duration, that is t < a + duration compared
  // exactly as (seconds, nanosecond), with no calendar step.  A bound past
  // the 64-bit seconds lies after every date-time; a missing a has no bound
  // (a + duration is missing: nothing comes before it).
  struct Bound {
    int64_t secs;
    int32_t nanos;  // negative: a missing start
  };
  const auto bound_of = [&](const OptDateTime& a) -> Bound {
    if (a.is_none()) return {0, -1};
    int32_t ns = a.nanos + duration.nanos;
    int64_t carry = 0;
    if (ns >= kNanosPerSec) {
      ns -= static_cast<int32_t>(kNanosPerSec);
      carry = 1;
    }
    int64_t secs;
    if (__builtin_add_overflow(a.secs, duration.secs, &secs) || __builtin_add_overflow(secs, carry, &secs))
      return {std::numeric_limits<int64_t>::max(), std::numeric_limits<int32_t>::max()};
    return {secs, ns};
  };
  walk(bound_of, [](const OptDateTime& t, const Bound& b) {
    if (b.nanos < 0) return false;
    if (t.is_none()) return true;  // a missing t comes before every date-time
    return t.secs < b.secs || (t.secs == b.secs && t.nanos < b.nanos);
  });
  return out;
}

ArrOk time_offset_lists(Lane<const OptDateTime> dt, const TimeDelta& window, const TimeDelta& offset) {
  const size_t n = dt.len;
  if (n == 0) return ArrOk(NdArray<uint64_t>::uninit(Shape{0}));
  if (offset.months != 0 || window.months != 0 || !offset.exact_nanos())
    panic("internal error: offset lists need spans of a fixed length");
  const int64_t k = TimeDelta::div(window, offset);
  if (k < 0) throw StrError("window // offset < 0!");
  // Present date-times in ascending order: once one lies past dt[i] +
  // window, no later one can match position i, so the scan stops there.
  bool ascending = true;
  {
    const OptDateTime* prev = nullptr;
    for (size_t j = 0; j < n && ascending; ++j) {
      if (dt[j].is_none()) continue;
      if (prev && before(dt[j], *prev)) ascending = false;
      prev = &dt[j];
    }
  }
  std::vector<VecUsize> lists(n);
  for (size_t i = 0; i < n; ++i) {
    if (!ascending || (i & 1023) == 0) pool::check_interrupt();
    lists[i].push_back(i);
    const OptDateTime& di = dt[i];
    // A missing date-time lies no whole number of offsets from anything.
    if (di.is_none()) continue;
    const OptDateTime end = window_end(di, window);
    OptDateTime at = di;  // dt[i] + m offsets
    int64_t m = 0;
    for (size_t j = i + 1; j < n; ++j) {
      const OptDateTime& cur = dt[j];
      if (cur.is_none()) continue;
      // Past the window nothing matches: m never exceeds k, so a date-time
      // exactly one offset after `at` is still inside it.
      if (before(end, cur)) {
        if (m == k || ascending) break;
        continue;
      }
      const TimeDelta diff = DateTime::diff(cur, at);
      if (!diff.at_least(offset)) continue;
      if (diff == offset) {
        lists[j].push_back(i);
        ++m;
        at = DateTime::add_delta(di, times(offset, m));
        continue;
      }
      m += TimeDelta::div(diff, offset);
      at = DateTime::add_delta(di, times(offset, m));
      if (cur == at) lists[j].push_back(i);
    }
  }
  return ArrOk(NdArray<VecUsize>::from_vector(std::move(lists)));
}

// ---------------------------------------------------------------- sums and means

namespace {

using select::CompSum;
using select::kNaN;
using select::valid;
using select::value;

// Floating-point cells, read as doubles (NaN: missing): a compensated
// sliding sum of the finite values, with the infinities counted apart (they
// never enter the arithmetic, so one leaving cannot leave NaN behind).  The
// sum restarts from zero whenever no finite value is left in the window.
struct FloatSum {
  // Compensated: the rounding of values gone stays far below the sum's own.
  static constexpr size_t kRefresh = 4;
  Lane<const double> x;
  CompSum sum;
  uint64_t n = 0, finite = 0, pinf = 0, ninf = 0;

  void reset() {
    sum = {};
    n = finite = pinf = ninf = 0;
  }
  void add(size_t j) {
    const double v = x[j];
    if (!valid(v)) return;
    ++n;
    if (std::isinf(v)) {
      ++(v > 0 ? pinf : ninf);
      return;
    }
    ++finite;
    sum.add(v);
  }
  void remove(size_t j) {
    const double v = x[j];
    if (!valid(v)) return;
    --n;
    if (std::isinf(v)) {
      --(v > 0 ? pinf : ninf);
      return;
    }
    if (--finite == 0)
      sum = {};
    else
      sum.add(-v);
  }
  // A sum that overflowed cannot come back by subtraction.
  bool dirty() const { return !std::isfinite(sum.s); }

  double total() const {
    if (n == 0) return kNaN;
    if (pinf && ninf) return kNaN;
    if (pinf) return std::numeric_limits<double>::infinity();
    if (ninf) return -std::numeric_limits<double>::infinity();
    return sum.get();
  }
  double mean() const { return n == 0 ? kNaN : total() / static_cast<double>(n); }
};

// Integer cells as 64-bit values (`uns`: unsigned ones) and whether each
// counts (`ok`, none: all do).
struct IntCells {
  Lane<const int64_t> v;
  const uint8_t* ok;
  bool uns;
  bool valid(size_t j) const { return !ok || ok[j]; }
  __int128 wide(size_t j) const {
    return uns ? static_cast<__int128>(static_cast<uint64_t>(v[j])) : static_cast<__int128>(v[j]);
  }
};

// Integer cells, a sliding sum in S.  uint64_t: the sum wraps modulo 2^64,
// exactly as summing the window afresh would (additions and removals commute
// modulo 2^bits); the output keeps the low bits of its element type, which is
// the sum wrapped in it.  __int128: the exact sum (128 bits hold the sum of
// any window of 64-bit values), so a mean never wraps into a wrong one.
template <class S>
struct IntSlide {
  static constexpr size_t kRefresh = 0;
  IntCells x;
  S s = 0;
  uint64_t n = 0;

  S term(size_t j) const {
    if constexpr (std::is_same_v<S, uint64_t>)
      return static_cast<uint64_t>(x.v[j]);
    else
      return x.wide(j);
  }
  void reset() { s = 0, n = 0; }
  void add(size_t j) {
    if (!x.valid(j)) return;
    s += term(j);
    ++n;
  }
  void remove(size_t j) {
    if (!x.valid(j)) return;
    s -= term(j);
    --n;
  }
  bool dirty() const { return false; }
  double mean() const { return n == 0 ? kNaN : static_cast<double>(s) / static_cast<double>(n); }
};
using IntSum = IntSlide<uint64_t>;
using IntMean = IntSlide<__int128>;

// The walks, compiled once: o[i] the window's total (sum) or mean, and, where
// none is given, none[i] whether the window holds no valid value.
void float_walk(Lane<const double> x, Lane<const uint64_t> starts, bool mean, double* o, uint8_t* none) {
  FloatSum st{x};
  select::walk(x.len, starts, st, [&](size_t i) {
    o[i] = mean ? st.mean() : st.total();
    if (none) none[i] = st.n == 0;
  });
}
void int_sum_walk(const IntCells& x, size_t n, Lane<const uint64_t> starts, uint64_t* o, uint8_t* none) {
  IntSum st{x};
  select::walk(n, starts, st, [&](size_t i) {
    o[i] = st.s;
    none[i] = st.n == 0;
  });
}
void int_mean_walk(const IntCells& x, size_t n, Lane<const uint64_t> starts, double* o) {
  IntMean st{x};
  select::walk(n, starts, st, [&](size_t i) { o[i] = st.mean(); });
}

// A numeric series as doubles: read in place when it holds doubles, else
// converted into `owned` (missing: NaN).
template <class T>
Lane<const double> float_cells(const Lane<const T>& s, std::vector<double>& owned) {
  if constexpr (std::is_same_v<T, double>) {
    return s;
  } else {
    owned.resize(s.len);
    for (size_t i = 0; i < s.len; ++i) owned[i] = cell_f64(s[i]);
    return Lane<const double>(owned.data(), owned.size(), 1);
  }
}

// The sums of a series as its element type: none[i] marks a window without a
// valid value, which is missing where the type has a missing value.
template <class T, class S>
void put_sums(const std::vector<S>& t, const std::vector<uint8_t>& none, T* o) {
  using V = value_t<T>;
  for (size_t i = 0; i < t.size(); ++i) {
    if constexpr (is_opt_v<T>)
      o[i] = none[i] ? T(std::nullopt) : T(static_cast<V>(t[i]));
    else
      o[i] = static_cast<V>(t[i]);
  }
}

// An integer series as 64-bit values: read in place for plain 64-bit
// integers, else converted into `owned` (and `ok` for nullable types).
template <class T>
IntCells int_cells(const Lane<const T>& s, std::vector<int64_t>& owned, std::vector<uint8_t>& ok) {
  using V = value_t<T>;
  constexpr bool uns = std::is_unsigned_v<V>;
  if constexpr (!is_opt_v<T> && sizeof(V) == 8) {
    // (the signed type reads an unsigned one's bits)
    return {Lane<const int64_t>(reinterpret_cast<const int64_t*>(s.ptr), s.len, s.stride()), nullptr, uns};
  } else {
    owned.resize(s.len);
    if constexpr (is_opt_v<T>) ok.resize(s.len);
    for (size_t i = 0; i < s.len; ++i) {
      const bool good = valid(s[i]);
      owned[i] = good ? static_cast<int64_t>(value(s[i])) : 0;
      if constexpr (is_opt_v<T>) ok[i] = good;
    }
    return {Lane<const int64_t>(owned.data(), owned.size(), 1), is_opt_v<T> ? ok.data() : nullptr, uns};
  }
}

}  // namespace

ArrOk select_sum(const ArrOk& arr, Lane<const uint64_t> starts, bool /*stable: always compensated*/) {
  return dispatch<NumericTypes>(arr, [&]<class T>(const ArbArray<T>& a) -> ArrOk {
    const Lane<const T> x = select::series(a);
    select::check_lengths(x.len, starts.len);
    NdArray<T> out = NdArray<T>::uninit(Shape{x.len});
    T* o = out.data();
    std::vector<uint8_t> none(is_opt_v<T> || !is_float_v<T> ? x.len : 0);
    if constexpr (is_float_v<T>) {
      std::vector<double> owned;
      const Lane<const double> cells = float_cells(x, owned);
      if constexpr (std::is_same_v<T, double>) {
        float_walk(cells, starts, false, o, nullptr);
      } else {
        std::vector<double> t(x.len);
        float_walk(cells, starts, false, t.data(), is_opt_v<T> ? none.data() : nullptr);
        put_sums(t, none, o);
      }
    } else {
      std::vector<int64_t> owned;
      std::vector<uint8_t> ok;
      const IntCells cells = int_cells(x, owned, ok);
      std::vector<uint64_t> t(x.len);
      int_sum_walk(cells, x.len, starts, t.data(), none.data());
      put_sums(t, none, o);
    }
    return ArrOk(std::move(out));
  });
}

ArrOk select_mean(const ArrOk& arr, Lane<const uint64_t> starts, bool /*stable: always compensated*/) {
  return dispatch<NumericTypes>(arr, [&]<class T>(const ArbArray<T>& a) -> ArrOk {
    const Lane<const T> x = select::series(a);
    select::check_lengths(x.len, starts.len);
    NdArray<double> out = NdArray<double>::uninit(Shape{x.len});
    double* o = out.data();
    if constexpr (is_float_v<T>) {
      std::vector<double> owned;
      float_walk(float_cells(x, owned), starts, true, o, nullptr);
    } else {
      std::vector<int64_t> owned;
      std::vector<uint8_t> ok;
      int_mean_walk(int_cells(x, owned, ok), x.len, starts, o);
    }
    return ArrOk(std::move(out));
  });
}

// ---------------------------------------------------------------- variance and standard deviation

namespace {

// Compensated sliding sums of d and d^2 with d = x - c, c the value of the
// window nearest to its mean when the state was built: data far from zero
// (prices, time stamps) keeps its digits instead of cancelling in
// sum(x^2) - sum(x)^2 / n.  The walk rebuilds the state about every two
// window lengths, so the centre never drifts far from the window's values,
// and at once when the spread left is too small for the sums to carry its
// digits: a far value that has left (its square dwarfed the others and
// left its rounding behind) or a centre far from what is left.
// Infinities are counted apart; a run of equal values is tracked so that a
// window of equal values gives exactly 0.  The cells are doubles (NaN:
// missing).
struct Moments {
  // The centre must stay near the window's values (the check of dirty()
  // rebuilds at once where it has not).
  static constexpr size_t kRefresh = 2;
  // The sums are good to a few units in the last place of the largest of
  // them and of the squares they took in; the spread keeps about 10 digits
  // while it is at least 2^-20 of those.
  static constexpr double kCancel = 0x1p20;
  Lane<const double> x;
  CompSum s1, s2;
  double centre = 0;
  bool centred = false;  // centre set for the window being built
  double big = 0;        // the largest square taken in since the last build
  uint64_t n = 0, finite = 0, infs = 0;
  // Equal valid values ending at the newest one, counted since the last
  // rebuild: the window's valid values are all equal when run >= n.
  double last = 0;
  uint64_t run = 0;

  void reset() {
    s1 = {}, s2 = {};
    n = finite = infs = run = 0;
    big = 0;
    centred = false;
  }
  // The centre: the finite value of [lo, hi] nearest to their mean (none
  // without one: then the first finite value added).  A value of the window
  // lies within one standard deviation of the mean, so the sums start at no
  // more than twice the spread, and deviations from a value of the window
  // are exact for values near it.
  void centre_on(size_t lo, size_t hi) {
    CompSum sum;
    uint64_t k = 0;
    for (size_t j = lo; j <= hi; ++j) {
      const double& c = x[j];
      if (!valid(c)) continue;
      const double v = static_cast<double>(value(c));
      if (std::isinf(v)) continue;
      sum.add(v);
      ++k;
    }
    if (k == 0) return;
    const double m = sum.get() / static_cast<double>(k);
    double best = std::numeric_limits<double>::infinity();
    for (size_t j = lo; j <= hi; ++j) {
      const double& c = x[j];
      if (!valid(c)) continue;
      const double v = static_cast<double>(value(c));
      if (std::isinf(v)) continue;
      const double gap = std::fabs(v - m);
      if (gap < best || !centred) {  // (a sum that overflowed: the first one)
        best = gap;
        centre = v;
        centred = true;
      }
    }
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
    if (finite++ == 0 && !centred) centre = v;
    const double d = v - centre;
    const double dd = d * d;
    s1.add(d);
    s2.add(dd);
    if (dd > big) big = dd;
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
      big = 0;
      centred = false;
      return;
    }
    const double d = v - centre;
    s1.add(-d);
    s2.add(-(d * d));
  }
  // The check after each change finds the variance too (the walk checks
  // before every output): the sums of squared deviations from the mean
  // once a step.  Fewer than two values have no sample variance; then an
  // infinity spreads without bound and a window of equal values not at all.
  double variance = kNaN;
  bool dirty() {
    if (n < 2 || infs) {
      variance = kNaN;
      return !(std::isfinite(s1.s) && std::isfinite(s2.s));  // (NaN whatever the sums)
    }
    if (run >= n) {
      variance = 0.0;
      return !(std::isfinite(s1.s) && std::isfinite(s2.s));
    }
    // n == finite.  Squares that overflowed: the variance lies beyond the
    // range (and the window is summed afresh, which tells whether it is its
    // own)
    if (!(std::isfinite(s1.s) && std::isfinite(s2.s))) {
      variance = std::numeric_limits<double>::infinity();
      return true;
    }
    // the sum of squared deviations from the mean, then one division: fewer
    // roundings than scaling the population variance by n / (n - 1)
    const double d1 = s1.s + s1.c, sq = s2.s + s2.c;
    const double nn = static_cast<double>(n);
    const double m2 = sq - d1 * (d1 / nn);
    variance = m2 <= 0.0 ? 0.0 : m2 / (nn - 1);  // (rounding below zero: 0)
    return !(m2 * kCancel >= std::max(sq, big));
  }
  double var() const { return variance; }
};

ArrOk moments(const ArrOk& arr, Lane<const uint64_t> starts, bool sd) {
  // Every cell is read as a double (missing: NaN), so one instantiation
  // serves every element type: other types are converted once.
  std::vector<double> owned;
  const Lane<const double> x = dispatch<NumericTypes>(
      arr, [&]<class T>(const ArbArray<T>& a) { return float_cells(select::series(a), owned); });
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

// ---------------------------------------------------------------- minimum and maximum

namespace {

// A monotonic queue of positions: values strictly improving from the back
// to the front, the front the window's extreme.  No start value stands in
// for "nothing yet", so an infinity or a type's largest value is a value
// like any other, and an empty queue is a window without a valid value.
// The cells are doubles (NaN: missing) for float types and 64-bit integers
// in the order of the values (`ok`: which count, none: all) for integer
// types: one instantiation for each kind of comparison.
template <class V, bool Max>
struct Extreme {
  static constexpr size_t kRefresh = 0;
  Lane<const V> x;
  const uint8_t* ok;
  std::vector<size_t> q;  // positions, q[head, tail)
  std::vector<V> qv;      // their values
  size_t head = 0, tail = 0;

  Extreme(Lane<const V> x_, const uint8_t* ok_) : x(x_), ok(ok_), q(x_.len), qv(x_.len) {}

  static bool better(V a, V b) {
    if constexpr (Max)
      return a > b;
    else
      return a < b;
  }
  bool counts(size_t j) const {
    if constexpr (std::is_same_v<V, double>)
      return valid(x[j]);
    else
      return !ok || ok[j];
  }
  void reset() { head = tail = 0; }
  void add(size_t j) {
    if (!counts(j)) return;
    const V v = x[j];
    while (tail > head && !better(qv[tail - 1], v)) --tail;
    q[tail] = j;
    qv[tail++] = v;
  }
  // Positions leave oldest first, so only the front can be the one leaving.
  void remove(size_t j) {
    if (tail > head && q[head] == j) ++head;
  }
  bool dirty() const { return false; }
};

// The extreme of every window: o[i] (NaN for a window without a valid value
// of doubles; none[i] marks one of integers).
template <bool Max>
void float_extremes(Lane<const double> x, Lane<const uint64_t> starts, double* o) {
  Extreme<double, Max> st(x, nullptr);
  select::walk(x.len, starts, st, [&](size_t i) {
    o[i] = st.tail == st.head ? std::numeric_limits<double>::quiet_NaN() : st.qv[st.head];
  });
}
template <bool Max>
void int_extremes(Lane<const int64_t> x, const uint8_t* ok, Lane<const uint64_t> starts, int64_t* o, uint8_t* none) {
  Extreme<int64_t, Max> st(x, ok);
  select::walk(x.len, starts, st, [&](size_t i) {
    const bool empty = st.tail == st.head;
    none[i] = empty;
    o[i] = empty ? 0 : st.qv[st.head];
  });
}

constexpr uint64_t kSign = uint64_t{1} << 63;

ArrOk extremes(const ArrOk& arr, Lane<const uint64_t> starts, bool max) {
  const auto float_walk = max ? &float_extremes<true> : &float_extremes<false>;
  const auto int_walk = max ? &int_extremes<true> : &int_extremes<false>;
  return dispatch<NumericTypes>(arr, [&]<class T>(const ArbArray<T>& a) -> ArrOk {
    using V = value_t<T>;
    const Lane<const T> x = select::series(a);
    select::check_lengths(x.len, starts.len);
    const size_t n = x.len;
    NdArray<T> out = NdArray<T>::uninit(Shape{n});
    T* o = out.data();
    if constexpr (std::is_same_v<T, double>) {
      float_walk(x, starts, o);
    } else if constexpr (is_float_v<T>) {
      // float values widen exactly and compare as they did
      std::vector<double> owned, t(n);
      float_walk(float_cells(x, owned), starts, t.data());
      for (size_t i = 0; i < n; ++i) o[i] = std::isnan(t[i]) ? missing_v<T>() : T(static_cast<V>(t[i]));
    } else {
      // unsigned values with the top bit flipped: the order of signed ones
      constexpr bool uns = std::is_unsigned_v<V>;
      std::vector<int64_t> keys(n), t(n);
      std::vector<uint8_t> ok(is_opt_v<T> ? n : 0), none(n);
      for (size_t i = 0; i < n; ++i) {
        const bool good = valid(x[i]);
        const V v = good ? value(x[i]) : V{};
        keys[i] = uns ? static_cast<int64_t>(static_cast<uint64_t>(v) ^ kSign) : static_cast<int64_t>(v);
        if constexpr (is_opt_v<T>) ok[i] = good;
      }
      int_walk(Lane<const int64_t>(keys.data(), n, 1), is_opt_v<T> ? ok.data() : nullptr, starts, t.data(),
               none.data());
      for (size_t i = 0; i < n; ++i) {
        // never missing for plain integers: position i itself counts
        if (none[i]) {
          o[i] = missing_v<T>();
          continue;
        }
        o[i] = T(uns ? static_cast<V>(static_cast<uint64_t>(t[i]) ^ kSign) : static_cast<V>(t[i]));
      }
    }
    return ArrOk(std::move(out));
  });
}

}  // namespace

ArrOk select_min(const ArrOk& arr, Lane<const uint64_t> starts) { return extremes(arr, starts, false); }
ArrOk select_max(const ArrOk& arr, Lane<const uint64_t> starts) { return extremes(arr, starts, true); }

}  // namespace vornix
