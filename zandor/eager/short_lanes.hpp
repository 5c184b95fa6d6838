// The orderings of lanes of at most kShortLane values (order_lanes.hpp),
// with nothing set up per lane: argsort, rank, split_group and the
// quantiles write what their sorts of longer lanes write, bit for bit.
//
// A lane's valid values are held on the stack with their positions, and the
// place of each in their stable order is counted over every pair of them:
// no branch on a comparison, where a sort of a few values mispredicts about
// every other one.
#pragma once

#include <cstdint>
#include <cstring>
#include <limits>

#include "order_lanes.hpp"
#include "quantile.hpp"

namespace vornix::order {

// The place of each of m keys in their stable ascending order: of every two
// keys, the later one in the lane goes after the other unless it is less.
// Each pair is compared once.
template <class C>
[[gnu::always_inline]] inline void stable_places(const C* k, size_t m, uint8_t* place) {
  for (size_t i = 0; i < m; ++i) place[i] = 0;
  for (size_t i = 0; i < m; ++i) {
    const C ki = k[i];
    unsigned p = place[i];
    for (size_t j = i + 1; j < m; ++j) {
      const unsigned before = k[j] < ki;
      p += before;
      place[j] = static_cast<uint8_t>(place[j] + (1 - before));
    }
    place[i] = static_cast<uint8_t>(p);
  }
}

// stable_places four keys a vector (GCC vector extensions: one source for
// any instruction set; a kernel compiled for AVX2 compares four at once).
// Key j's place is j, less one for every earlier key greater than it, plus
// one for every later key less than it: a key i sets a whole vector of keys
// after it or before it apart from its own vector with one comparison.  k
// holds 4 * ceil(m / 4) readable keys; those at m and beyond take no part.
using KeysX4 = int64_t __attribute__((vector_size(32)));
using KeysX4Loose = int64_t __attribute__((vector_size(32), aligned(8), may_alias));  // loads from uint64_t[]

template <int V>
[[gnu::always_inline]] inline void stable_places_x4(const uint64_t* k, size_t m, uint8_t* place) {
  constexpr uint64_t top = uint64_t(1) << 63;  // unsigned order as signed
  const KeysX4 lanes{0, 1, 2, 3};
  KeysX4 key[V], at[V];
#pragma GCC unroll 4
  for (int v = 0; v < V; ++v) {
    // (one load of the four keys: copies of halves to the stack first stalled the load)
    key[v] = *reinterpret_cast<const KeysX4Loose*>(k + 4 * v) ^ static_cast<int64_t>(top);
    at[v] = lanes + 4 * v;
  }
#pragma GCC unroll 4
  for (int u = 0; u < V; ++u) {
    for (size_t r = 0; r < 4 && 4 * u + r < m; ++r) {
      const KeysX4 ki = KeysX4{} + static_cast<int64_t>(k[4 * u + r] ^ top);
      const KeysX4 later = lanes > static_cast<int64_t>(r);  // the keys of its own vector after it
#pragma GCC unroll 4
      for (int v = 0; v < V; ++v) {
        // (comparisons give -1 where true)
        if (v < u) {
          at[v] -= key[v] > ki;
        } else if (v > u) {
          at[v] += ki > key[v];
        } else {
          at[v] += (ki > key[v]) & later;
          at[v] -= (key[v] > ki) & ~later;
        }
      }
    }
  }
  int64_t out[4 * V];
  std::memcpy(out, at, sizeof(out));
  for (size_t j = 0; j < m && j < 4 * V; ++j) place[j] = static_cast<uint8_t>(out[j]);
}

[[gnu::always_inline]] inline void stable_places_wide(const uint64_t* k, size_t m, uint8_t* place) {
  static_assert(kShortLane <= 16);
  switch ((m + 3) / 4) {
    case 0: return;
    case 1: return stable_places_x4<1>(k, m, place);
    case 2: return stable_places_x4<2>(k, m, place);
    case 3: return stable_places_x4<3>(k, m, place);
    default: return stable_places_x4<4>(k, m, place);
  }
}

// For m keys: lt[i] keys less than key i, le[i] keys at most it (itself
// included).  A tied run at 0-based places lt .. le - 1.
template <class C>
[[gnu::always_inline]] inline void tie_bounds(const C* k, size_t m, uint8_t* lt, uint8_t* le) {
  for (size_t i = 0; i < m; ++i) lt[i] = 0, le[i] = 1;
  for (size_t i = 0; i < m; ++i) {
    const C ki = k[i];
    unsigned l = lt[i], e = le[i];
    for (size_t j = i + 1; j < m; ++j) {
      const unsigned less = k[j] < ki, at_most = k[j] <= ki;  // (keys are totally ordered)
      l += less;
      e += at_most;
      lt[j] = static_cast<uint8_t>(lt[j] + (1 - at_most));
      le[j] = static_cast<uint8_t>(le[j] + (1 - less));
    }
    lt[i] = static_cast<uint8_t>(l);
    le[i] = static_cast<uint8_t>(e);
  }
}

// A short lane split as keyed_valid splits one: the images (order.hpp) of
// its valid values with their positions, in lane order, and the positions
// of its missing values, in lane order.
struct ShortKeys {
  uint64_t key[kShortLane];
  uint8_t pos[kShortLane];
  uint8_t missing[kShortLane];
  size_t m = 0, nm = 0;
};
static_assert(kShortLane % 4 == 0);  // (stable_places_wide reads key[] four at a time)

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
}

template <class T, size_t NO>
inline void short_argsort(LaneRun<const Cell<sizeof(T)>> in, LaneRun<Cell<NO>> out, bool desc) {
  const uint64_t flip = flip_of<value_t<T>>(desc);
  ShortKeys s;
  uint8_t place[kShortLane];
  for (size_t r = 0; r < in.count; ++r) {
    short_keys(typed<T>(in[r]), flip, s);
    stable_places(s.key, s.m, place);
    const Lane<int32_t> o = typed<int32_t>(out[r]);
    for (size_t i = 0; i < s.m; ++i) o[place[i]] = s.pos[i];
    for (size_t k = 0; k < s.nm; ++k) o[s.m + k] = s.missing[k];
  }
}

// The keys a partition orders a short lane by (partition_order).  Float
// lanes keep every cell in its place, a missing one with a key above every
// valid value's (no float's image is all ones), so that their stable order
// puts the missing ones last in lane order; other lanes are split as
// short_keys splits them (64-bit integers leave no key free).  s.m counts
// the valid values.
template <class T>
inline constexpr bool keys_missing_in_place_v = std::is_floating_point_v<value_t<T>>;

template <class T>
[[gnu::always_inline]] inline void partition_keys(Lane<const T> l, uint64_t flip, ShortKeys& s) {
  if constexpr (keys_missing_in_place_v<T>) {
    using K = image_t<value_t<T>>;
    const size_t n = l.len;
    size_t m = 0;
    for (size_t i = 0; i < n; ++i) {
      const T& x = l[i];
      const bool ok = valid(x);
      if constexpr (std::is_floating_point_v<T>)  // (a NaN's image is taken, then covered: no branch)
        s.key[i] = uint64_t{image(x, static_cast<K>(flip))} | (uint64_t{0} - !ok);
      else
        s.key[i] = ok ? uint64_t{image(value(x), static_cast<K>(flip))} : ~uint64_t{0};
      m += ok;
    }
    s.m = m;
    s.nm = n - m;
  } else {
    short_keys(l, flip, s);
  }
}

// The order in which a partition keeps the cells of a short lane whose keys
// are in s: put(slot, position) for every cell.  The valid values take
// slots 0 .. s.m - 1 in their stable order (what the selection of fewer than
// kInsertionMax values, an insertion sort, leaves), or in lane order when
// they need not be sorted and all of them are kept (at most `kept`); the
// missing values follow in lane order.  s.key must have been initialised
// once (stable_places_wide reads slots beyond the lane's keys).
template <class T, class Put>
[[gnu::always_inline]] inline void partition_order(size_t n, const ShortKeys& s, size_t kept, bool sort, Put&& put) {
  static_assert(kShortLane < sorting::kInsertionMax);
  const bool lane_order = !sort && kept >= s.m;
  uint8_t place[kShortLane];
  if constexpr (keys_missing_in_place_v<T>) {
    if (lane_order) {
      size_t w = 0, u = s.m;
      for (size_t i = 0; i < n; ++i) {
        const bool ok = s.key[i] != ~uint64_t{0};
        put(ok ? w : u, i);
        w += ok;
        u += !ok;
      }
      return;
    }
    stable_places_wide(s.key, n, place);
    for (size_t i = 0; i < n; ++i) put(place[i], i);
  } else {
    stable_places_wide(s.key, s.m, place);
    for (size_t i = 0; i < s.m; ++i) put(lane_order ? i : place[i], s.pos[i]);
    for (size_t k = 0; k < s.nm; ++k) put(s.m + k, s.missing[k]);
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
  uint8_t lt[kShortLane], le[kShortLane];
  for (size_t r = 0; r < in.count; ++r) {
    short_keys(typed<T>(in[r]), flip, s);
    tie_bounds(s.key, s.m, lt, le);
    const Lane<U> o = typed<U>(out[r]);
    const double cnt = static_cast<double>(s.m);
    // (first + last + 2 of the run's 0-based places)
    for (size_t i = 0; i < s.m; ++i) o[s.pos[i]] = of(static_cast<double>(size_t(lt[i]) + le[i] + 1) * 0.5, cnt);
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
  uint8_t place[kShortLane];
  for (size_t r = 0; r < in.count; ++r) {
    const size_t m = gather_valid(typed<T>(in[r]), vals, [](auto v) { return static_cast<double>(v); });
    stable_places(vals, m, place);
    for (size_t i = 0; i < m; ++i) sorted[place[i]] = vals[i];
    out[static_cast<ptrdiff_t>(r) * step] = m == 0 ? kNaN : quantile_at(sorted, places.at[m], method, false);
  }
}

}  // namespace vornix::order
