// The orderings of lanes of at most kShortLane values (order_lanes.hpp),
// with nothing set up per lane: argsort, rank, split_group, partition,
// arg_partition and the quantiles write what their sorts and selections of
// longer lanes write, bit for bit.
//
// A lane's keys are held on the stack, and the place of each in their
// stable order is counted over every pair of them, four keys a vector: no
// branch on a comparison, where a sort of a few values mispredicts about
// every other one.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <type_traits>

#include "order_lanes.hpp"
#include "quantile.hpp"
#include "zandor/base/cpu.hpp"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace vornix::order {

// The place of each of m keys in their stable ascending order (of every
// two, the later one in the lane goes after the other unless it is less),
// four keys a vector (GCC vector extensions: one source for any
// instruction set; a kernel compiled for AVX2 compares four at once).
// Key j's place is j, less one for every earlier key greater than it, plus
// one for every later key less than it: a key i sets a whole vector of keys
// after it or before it apart from its own vector with one comparison.  k
// holds 4 * ceil(m / 4) readable keys; those at m and beyond take no part.
using KeysX4 = int64_t __attribute__((vector_size(32)));
using KeysX4Loose = int64_t __attribute__((vector_size(32), aligned(8)));  // loads from int64_t[]

template <int V>
[[gnu::always_inline]] inline void stable_places_x4(const int64_t* k, size_t m, uint8_t* place) {
  const KeysX4 lanes{0, 1, 2, 3};
  KeysX4 key[V], at[V];
#pragma GCC unroll 4
  for (int v = 0; v < V; ++v) {
    // (one load of the four keys: copies of halves to the stack first stalled the load)
    key[v] = *reinterpret_cast<const KeysX4Loose*>(k + 4 * v);
    at[v] = lanes + 4 * v;
  }
#pragma GCC unroll 4
  for (int u = 0; u < V; ++u) {
    for (size_t r = 0; r < 4 && 4 * u + r < m; ++r) {
      const KeysX4 ki = KeysX4{} + k[4 * u + r];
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

// f(std::integral_constant<int, V>{}) for the V vectors of four that hold
// m <= 16 keys (none for none).
template <class F>
[[gnu::always_inline]] inline void in_vectors(size_t m, F&& f) {
  static_assert(kShortLane <= 16);
  switch ((m + 3) / 4) {
    case 0: return;
    case 1: return f(std::integral_constant<int, 1>{});
    case 2: return f(std::integral_constant<int, 2>{});
    case 3: return f(std::integral_constant<int, 3>{});
    default: return f(std::integral_constant<int, 4>{});
  }
}

[[gnu::always_inline]] inline void stable_places_wide(const int64_t* k, size_t m, uint8_t* place) {
  in_vectors(m, [&]<class V>(V) { stable_places_x4<V::value>(k, m, place); });
}

// For each of m keys, lt + le: lt keys less than it, le keys at most it
// (itself included); a tied run at 0-based places lt .. le - 1.  Four keys a
// vector as stable_places_x4: lt + le is m plus, over every key, one if it
// is less, less one if it is greater, which needs no key's position.
// k holds 4 * ceil(m / 4) readable keys.
template <int V>
[[gnu::always_inline]] inline void tie_sums_x4(const int64_t* k, size_t m, uint8_t* sum) {
  KeysX4 key[V], at[V];
#pragma GCC unroll 4
  for (int v = 0; v < V; ++v) {
    key[v] = *reinterpret_cast<const KeysX4Loose*>(k + 4 * v);
    at[v] = KeysX4{} + static_cast<int64_t>(m);
  }
  for (size_t i = 0; i < m; ++i) {
    const KeysX4 ki = KeysX4{} + k[i];
#pragma GCC unroll 4
    for (int v = 0; v < V; ++v) at[v] += (ki > key[v]) - (key[v] > ki);  // (comparisons give -1 where true)
  }
  int64_t out[4 * V];
  std::memcpy(out, at, sizeof(out));
  for (size_t j = 0; j < m && j < 4 * V; ++j) sum[j] = static_cast<uint8_t>(out[j]);
}

[[gnu::always_inline]] inline void tie_sums_wide(const int64_t* k, size_t m, uint8_t* sum) {
  in_vectors(m, [&]<class V>(V) { tie_sums_x4<V::value>(k, m, sum); });
}

// The keys a short lane is ordered by, with the positions of its valid and
// missing values when they are split apart (stable_order).  Float lanes keep
// every cell in its place, a missing one with a key above every valid
// value's (no float's image is all ones, under either flip), so that their
// stable order puts the missing ones last in lane order; other lanes are
// split as keyed_valid splits them (64-bit integers leave no key free): the
// images (order.hpp) of the valid values with their positions, in lane
// order, and the positions of the missing values, in lane order.  m counts
// the valid values.
struct ShortKeys {
  int64_t key[kShortLane];  // images with the top bit flipped: their unsigned order as signed
  uint8_t pos[kShortLane];
  uint8_t missing[kShortLane];
  size_t m = 0, nm = 0;
};
static_assert(kShortLane % 4 == 0);  // (the counting reads key[] four at a time)

[[gnu::always_inline]] inline constexpr int64_t signed_key(uint64_t image) {
  return static_cast<int64_t>(image ^ (uint64_t(1) << 63));
}

template <class T>
inline constexpr bool keys_missing_in_place_v = std::is_floating_point_v<value_t<T>>;

template <class T>
[[gnu::always_inline]] inline void lane_keys(Lane<const T> l, uint64_t flip, ShortKeys& s) {
  using K = image_t<value_t<T>>;
  const size_t n = l.len;
  size_t m = 0;
  if constexpr (keys_missing_in_place_v<T>) {
    for (size_t i = 0; i < n; ++i) {
      const T& x = l[i];
      const bool ok = valid(x);
      if constexpr (std::is_floating_point_v<T>)  // (a NaN's image is taken, then covered: no branch)
        s.key[i] = signed_key(uint64_t{image(x, static_cast<K>(flip))} | (uint64_t{0} - !ok));
      else
        s.key[i] = signed_key(ok ? uint64_t{image(value(x), static_cast<K>(flip))} : ~uint64_t{0});
      m += ok;
    }
    s.nm = n - m;
  } else {
    size_t nm = 0;
    for (size_t i = 0; i < n; ++i) {
      const T& x = l[i];
      if (!valid(x)) {
        s.missing[nm++] = static_cast<uint8_t>(i);
        continue;
      }
      s.key[m] = signed_key(image(value(x), static_cast<K>(flip)));
      s.pos[m++] = static_cast<uint8_t>(i);
    }
    s.nm = nm;
  }
  s.m = m;
}

// Whether the cell at position i of a lane whose keys are in s is valid
// (for keys held in place).
[[gnu::always_inline]] inline bool key_valid(const ShortKeys& s, size_t i) { return s.key[i] != signed_key(~uint64_t{0}); }

// put(slot, position) for every cell of a lane of n whose keys are in s: the
// valid values take slots 0 .. s.m - 1 in their stable order (what a sort
// of positions, or the selection of fewer than kInsertionMax values, an
// insertion sort, leaves), or in lane order when `in_lane_order`; the
// missing values follow in lane order.  s.key must have been initialised
// once (the counting reads slots beyond the lane's keys).
template <class T, class Put>
[[gnu::always_inline]] inline void stable_order(size_t n, const ShortKeys& s, bool in_lane_order, Put&& put) {
  static_assert(kShortLane < sorting::kInsertionMax);
  uint8_t place[kShortLane];
  if constexpr (keys_missing_in_place_v<T>) {
    if (in_lane_order) {
      size_t w = 0, u = s.m;
      for (size_t i = 0; i < n; ++i) {
        const bool ok = key_valid(s, i);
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
    for (size_t i = 0; i < s.m; ++i) put(in_lane_order ? i : place[i], s.pos[i]);
    for (size_t k = 0; k < s.nm; ++k) put(s.m + k, s.missing[k]);
  }
}

// each(lane number, keys) for every lane of a run, in order.  The keys of a
// batch of lanes are written before any is ordered: read back at once, the
// stores of a lane's keys had not reached the cache and the 32-byte loads
// of the counting stalled.
template <class T, class Each>
[[gnu::always_inline]] inline void keyed_lanes(LaneRun<const Cell<sizeof(T)>> in, uint64_t flip, Each&& each) {
  constexpr size_t kBatch = 16;
  ShortKeys keys[kBatch]{};
  for (size_t r0 = 0; r0 < in.count; r0 += kBatch) {
    const size_t batch = std::min(kBatch, in.count - r0);
    for (size_t b = 0; b < batch; ++b) lane_keys(typed<T>(in[r0 + b]), flip, keys[b]);
    for (size_t b = 0; b < batch; ++b) each(r0 + b, keys[b]);
  }
}

// kernel() compiled for AVX2 when the processor has it (the counting then
// compares four keys at once), else as compiled for any processor.
#if defined(__x86_64__) && defined(__GNUC__)
template <class Kernel>
[[gnu::target("avx2"), gnu::flatten]] void counted_avx2(const Kernel& kernel) {
  kernel();
}
#endif

template <class Kernel>
[[gnu::always_inline]] inline void counted(const Kernel& kernel) {
#if defined(__x86_64__) && defined(__GNUC__)
  if (simd::has_avx2()) return counted_avx2(kernel);
#endif
  kernel();
}

template <class T, size_t NO>
inline void short_argsort(LaneRun<const Cell<sizeof(T)>> in, LaneRun<Cell<NO>> out, bool desc) {
  counted([&] {
    keyed_lanes<T>(in, flip_of<value_t<T>>(desc), [&](size_t r, const ShortKeys& s) {
      const Lane<int32_t> o = typed<int32_t>(out[r]);
      stable_order<T>(in.len, s, false, [&](size_t slot, size_t i) { o[slot] = static_cast<int32_t>(i); });
    });
  });
}

// o[position] = of(rank, valid count) for every valid value of every lane,
// `missing` for missing ones: a tied run at 1-based places a..b ranks
// (a + b) / 2, computed as walk_ranks computes it (sort_positions.cpp).
template <class T, class U, class Of>
inline void short_ranks(LaneRun<const Cell<sizeof(T)>> in, LaneRun<Cell<sizeof(U)>> out, bool desc, U missing,
                        Of&& of) {
  counted([&] {
    keyed_lanes<T>(in, flip_of<value_t<T>>(desc), [&](size_t r, const ShortKeys& s) {
      const Lane<U> o = typed<U>(out[r]);
      const double cnt = static_cast<double>(s.m);
      // (first + last + 2 of the run's 0-based places)
      const auto rank = [&](uint8_t sum) { return of(static_cast<double>(size_t(sum) + 1) * 0.5, cnt); };
      uint8_t sum[kShortLane];
      if constexpr (keys_missing_in_place_v<T>) {
        // (a missing key, above every valid one, adds one and takes one off a valid value's sum)
        const size_t n = in.len;
        tie_sums_wide(s.key, n, sum);
        for (size_t i = 0; i < n; ++i) o[i] = key_valid(s, i) ? rank(sum[i]) : missing;
      } else {
        tie_sums_wide(s.key, s.m, sum);
        for (size_t i = 0; i < s.m; ++i) o[s.pos[i]] = rank(sum[i]);
        for (size_t k = 0; k < s.nm; ++k) o[s.missing[k]] = missing;
      }
    });
  });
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
// valid values as doubles (gather_doubles) in their stable order by their
// images, which is the order insertion sorting leaves them in quantile_of
// but for values of one double (two equal zeros have one image, integers
// that round to one double are that double either way).
//
// Lanes of two or three values skip the keys: their valid values, gathered
// as doubles, are put in order by compare-exchanges of neighbours that swap
// only two values out of order (a stable sort, so the counting's order; the
// slots of missing values hold +inf, which passes no valid value).
template <class T, size_t N>
inline void tiny_quantiles(LaneRun<const Cell<sizeof(T)>> in, double* out, ptrdiff_t step, const ShortQuantile& places,
                           QuantileMethod method) {
  static_assert(N == 2 || N == 3);
  constexpr double inf = std::numeric_limits<double>::infinity();
  const auto exchange = [](double& a, double& b) {
#if defined(__SSE2__)
    // (b < a ? b : a and b < a ? a : b, as minsd and maxsd: the compiler's selects
    // were branches, mispredicted about every other lane)
    const __m128d va = _mm_set_sd(a), vb = _mm_set_sd(b);
    a = _mm_cvtsd_f64(_mm_min_sd(vb, va));
    b = _mm_cvtsd_f64(_mm_max_sd(va, vb));
#else
    const double lo = b < a ? b : a, hi = b < a ? a : b;
    a = lo;
    b = hi;
#endif
  };
  for (size_t r = 0; r < in.count; ++r) {
    double v[N];
    const size_t m = gather_valid(typed<T>(in[r]), v, [](auto x) { return static_cast<double>(x); });
    for (size_t k = 0; k < N; ++k) v[k] = k < m ? v[k] : inf;
    exchange(v[0], v[1]);
    if constexpr (N == 3) {
      exchange(v[1], v[2]);
      exchange(v[0], v[1]);
    }
    double q = kNaN;
    if (m > 0) {
      // y(j), and y(i) as quantile_at reads it: the first of the largest values before j
      const QuantilePlaces p = places.at[m];
      const double b = p.j == 0 ? v[0] : p.j == 1 ? v[1] : v[N - 1];
      const double a = p.j == 2 && v[0] < v[1] ? v[1] : v[0];
      q = p.i == p.j ? b : quantile_between(a, b, p.t, method, false);
    }
    out[static_cast<ptrdiff_t>(r) * step] = q;
  }
}

template <class T>
inline void short_quantiles(LaneRun<const Cell<sizeof(T)>> in, double* out, ptrdiff_t step, const ShortQuantile& places,
                            QuantileMethod method) {
  if (in.len == 2) return tiny_quantiles<T, 2>(in, out, step, places, method);
  if (in.len == 3) return tiny_quantiles<T, 3>(in, out, step, places, method);
  counted([&] {
    keyed_lanes<T>(in, flip_of<value_t<T>>(false), [&](size_t r, const ShortKeys& s) {
      const Lane<const T> l = typed<T>(in[r]);
      double sorted[kShortLane];
      stable_order<T>(in.len, s, false, [&](size_t slot, size_t i) {
        const T& x = l[i];
        if constexpr (is_opt_v<T>)  // (a missing cell's slot, beyond the valid ones, is not read)
          sorted[slot] = x.has_value() ? static_cast<double>(*x) : 0.0;
        else
          sorted[slot] = static_cast<double>(x);
      });
      out[static_cast<ptrdiff_t>(r) * step] = s.m == 0 ? kNaN : quantile_at(sorted, places.at[s.m], method, false);
    });
  });
}

}  // namespace vornix::order
