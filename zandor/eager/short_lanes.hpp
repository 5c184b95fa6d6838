// The orderings of lanes of at most kShortLane values (order_lanes.hpp),
// with nothing set up per lane: argsort, rank, split_group and the
// quantiles write what their sorts of longer lanes write, bit for bit.
//
// A lane's valid values are held on the stack with their positions, and the
// place of each in their stable order is counted over every pair of them
// (how many are less, how many equal ones come before it): no branch on a
// comparison, where a sort of a few values mispredicts about every other one.
#pragma once

#include <cstdint>
#include <limits>

#include "order_lanes.hpp"
#include "quantile.hpp"

namespace vornix::order {

// For m keys: lt[i] keys less than key i, eq[i] keys equal to it (itself
// included), before[i] equal ones at places before i.  lt + before is the
// place of key i in their stable ascending order.
template <class C>
[[gnu::always_inline]] inline void count_places(const C* k, size_t m, uint8_t* lt, uint8_t* eq, uint8_t* before) {
  for (size_t i = 0; i < m; ++i) {
    const C ki = k[i];
    unsigned l = 0, e = 0, b = 0;
    for (size_t j = 0; j < m; ++j) {
      l += k[j] < ki;
      e += k[j] == ki;
      b += (k[j] == ki) & (j < i);
    }
    lt[i] = static_cast<uint8_t>(l);
    eq[i] = static_cast<uint8_t>(e);
    before[i] = static_cast<uint8_t>(b);
  }
}

// A short lane split as keyed_valid splits one: the images (order.hpp) of
// its valid values with their positions, in lane order, and the positions
// of its missing values, in lane order.
struct ShortKeys {
  uint64_t key[kShortLane];
  uint8_t pos[kShortLane];
  uint8_t missing[kShortLane];
  uint8_t lt[kShortLane], eq[kShortLane], before[kShortLane];
  size_t m = 0, nm = 0;
};

template <class T>
[[gnu::always_inline]] inline void short_keys(Lane<const T> l, uint64_t flip, ShortKeys& s) {
  using K = image_t<value_t<T>>;
  const size_t n = l.len;
  size_t m = 0, nm = 0;
  for (size_t i = 0; i < n; ++i) {
    const T& x = l[i];
    if constexpr (std::is_floating_point_v<T>) {
      // (every cell has an image: a NaN's is written over by the next valid value's)
      const bool ok = x == x;
      s.key[m] = image(x, static_cast<K>(flip));
      s.pos[m] = static_cast<uint8_t>(i);
      s.missing[nm] = static_cast<uint8_t>(i);
      m += ok;
      nm += !ok;
    } else {
      if (!valid(x)) {
        s.missing[nm++] = static_cast<uint8_t>(i);
        continue;
      }
      s.key[m] = image(value(x), static_cast<K>(flip));
      s.pos[m++] = static_cast<uint8_t>(i);
    }
  }
  s.m = m;
  s.nm = nm;
  count_places(s.key, m, s.lt, s.eq, s.before);
}

template <class T, size_t NO>
inline void short_argsort(LaneRun<const Cell<sizeof(T)>> in, LaneRun<Cell<NO>> out, bool desc) {
  const uint64_t flip = flip_of<value_t<T>>(desc);
  ShortKeys s;
  for (size_t r = 0; r < in.count; ++r) {
    short_keys(typed<T>(in[r]), flip, s);
    const Lane<int32_t> o = typed<int32_t>(out[r]);
    for (size_t i = 0; i < s.m; ++i) o[s.lt[i] + s.before[i]] = s.pos[i];
    for (size_t k = 0; k < s.nm; ++k) o[s.m + k] = s.missing[k];
  }
}

// o[position] = of(rank, valid count) for every valid value of every lane,
// `missing` for missing ones: a tied run at 1-based places a..b ranks
// (a + b) / 2, computed as walk_ranks computes it (sort_positions.cpp).
template <class T, class U, class Of>
inline void short_ranks(LaneRun<const Cell<sizeof(T)>> in, LaneRun<Cell<sizeof(U)>> out, bool desc, U missing,
                        Of&& of) {
  const uint64_t flip = flip_of<value_t<T>>(desc);
  ShortKeys s;
  for (size_t r = 0; r < in.count; ++r) {
    short_keys(typed<T>(in[r]), flip, s);
    const Lane<U> o = typed<U>(out[r]);
    const double cnt = static_cast<double>(s.m);
    for (size_t i = 0; i < s.m; ++i) {
      const size_t first = s.lt[i], last = first + s.eq[i] - 1;  // 0-based places of its run
      o[s.pos[i]] = of(static_cast<double>(first + last + 2) * 0.5, cnt);
    }
    for (size_t k = 0; k < s.nm; ++k) o[s.missing[k]] = missing;
  }
}

// The places of a q-quantile of every count of valid values a short lane
// may have.
struct ShortQuantile {
  QuantilePlaces at[kShortLane + 1];
  explicit ShortQuantile(double q) {
    for (size_t m = 1; m <= kShortLane; ++m) at[m] = quantile_places(m, q);
  }
};

// The quantile of every lane of the run into out[k * step]: the lane's
// valid values as doubles (gather_doubles), in the order insertion sorting
// leaves them in quantile_of, which picks the same of two equal zeros.
template <class T>
inline void short_quantiles(LaneRun<const Cell<sizeof(T)>> in, double* out, ptrdiff_t step, const ShortQuantile& places,
                            QuantileMethod method) {
  double vals[kShortLane], sorted[kShortLane];
  uint8_t lt[kShortLane], eq[kShortLane], before[kShortLane];
  for (size_t r = 0; r < in.count; ++r) {
    const size_t m = gather_valid(typed<T>(in[r]), vals, [](auto v) { return static_cast<double>(v); });
    count_places(vals, m, lt, eq, before);
    for (size_t i = 0; i < m; ++i) sorted[lt[i] + before[i]] = vals[i];
    out[static_cast<ptrdiff_t>(r) * step] = m == 0 ? kNaN : quantile_at(sorted, places.at[m], method, false);
  }
}

}  // namespace vornix::order
