// Start indices of windows of a fixed count or a time span, and the lists of
// positions a whole number of offsets back.
#include "zandor/base/pool.hpp"
#include "select_window.hpp"

namespace vornix {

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

// m offsets of a fixed length, as one exact span.
TimeDelta times(const TimeDelta& offset, int64_t m) {
  const __int128 total = static_cast<__int128>(*offset.exact_nanos()) * m;
  __int128 secs = total / kNanosPerSec, nanos = total % kNanosPerSec;
  if (nanos < 0) {
    nanos += kNanosPerSec;
    secs -= 1;
  }
  if (secs > std::numeric_limits<int64_t>::max() || secs < std::numeric_limits<int64_t>::min())
    panic("`DateTime + TimeDelta` overflowed");
  return TimeDelta{0, static_cast<int64_t>(secs), static_cast<int32_t>(nanos)};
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
    OptDateTime end = DateTime::add_delta(DateTime::truncate(dt[0], duration), duration);
    for (size_t i = 0; i < n; ++i) {
      const OptDateTime& t = dt[i];
      if (!before(t, end)) {
        end = DateTime::add_delta(DateTime::truncate(t, duration), duration);
        start = i;
      }
      o[i] = start;
    }
    return out;
  }
  // Trailing: the start moves forward over the positions after it until one
  // is within the duration of dt[i] (t before dt[j] + duration).  With a
  // positive duration dt[i] itself always is, so the start only moves
  // forward and every position is passed once.
  const auto walk = [&](auto&& within) {
    for (size_t i = 0; i < n; ++i) {
      const OptDateTime& t = dt[i];
      if (!within(t, dt[start])) {
        for (size_t j = start + 1; j <= i; ++j)
          if (within(t, dt[j])) {
            start = j;
            break;
          }
      }
      o[i] = start;
    }
  };
  if (duration.months != 0) {
    walk([&](const OptDateTime& t, const OptDateTime& a) { return before(t, DateTime::add_delta(a, duration)); });
    return out;
  }
  // A fixed length: t - a < duration, compared exactly in nanoseconds, with
  // no calendar step (and no overflow at the calendar's end).
  const __int128 span = static_cast<__int128>(duration.secs) * kNanosPerSec + duration.nanos;
  walk([&](const OptDateTime& t, const OptDateTime& a) {
    if (a.is_none()) return false;     // a + duration is missing: nothing comes before it
    if (t.is_none()) return true;      // a missing t comes before every date-time
    const __int128 d = static_cast<__int128>(t.secs - a.secs) * kNanosPerSec + (t.nanos - a.nanos);
    return d < span;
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
    const OptDateTime end = DateTime::add_delta(di, window);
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

}  // namespace vornix
