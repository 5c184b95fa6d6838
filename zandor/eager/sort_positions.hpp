// The positions of a lane's valid values in sorted order (argsort, rank,
// split_group), as one array of packed 64-bit words.
//
// A first pass over the lane finds the range of the values' images (order.hpp)
// and the low bits they all share.  Each valid value then becomes the word
// ((image - min) >> shift) << b | i, i its lane position (b bits), so that
// ordering the words orders the values and equal values stay in lane order.  When the significant bits of the images and b do not
// fit in 64 bits, the lowest image bits are dropped and runs of equal words
// are put in order afterwards by their full images (rare: values that agree
// in their top 40-odd bits).  Long lanes sort the words by radix over the
// image bits only (11 bits a pass, passes whose digit is the same in every
// word skipped), short lanes by pdq_sort.  4-byte types always fit.
#pragma once

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "order_lanes.hpp"

namespace vornix::order {

struct PackedScratch {
  RawBuf<uint64_t> words, tmp;
  std::vector<uint32_t> missing;  // lane positions of missing values, in lane order
  std::vector<std::pair<uint64_t, uint64_t>> run;  // (image, word) of a run being repaired
  std::unique_ptr<uint32_t[]> counts;
};

// Lanes at least this long sort their words by radix: 8-bit digits, or
// 11-bit ones from kWideDigitsMin words on (a pass then reads fewer times
// than its buckets cost to set up), and from kFewerPassesMin words on when
// the wider digits save a pass (the scattered words still fit in L1/L2).
inline constexpr size_t kPackedRadixMin = 256;
inline constexpr size_t kWideDigitsMin = 65536;
inline constexpr size_t kFewerPassesMin = 2048;

inline int digit_bits(size_t m, int kbits) {
  if (m >= kWideDigitsMin) return 11;
  if (m >= kFewerPassesMin && (kbits + 10) / 11 < (kbits + 7) / 8) return 11;
  return 8;
}
inline constexpr int kMaxDigits = 8;
inline constexpr size_t kMaxBuckets = 2048;

// The sorted valid values of one lane.
template <class T>
struct SortedLane {
  Lane<const T> lane;
  image_t<value_t<T>> flip = 0;  // the ordering (order.hpp image)
  const uint64_t* words = nullptr;
  size_t m = 0;            // valid values
  int b = 0;               // bits of the lane position
  bool exact = true;       // equal words above b mean equal values
  // With positions_only, a lane without missing values that is already in
  // order (1) or in reverse (-1) gets no words: its sorted positions are
  // 0 .. m-1 or m-1 .. 0.
  int run = 0;

  uint32_t position(size_t k) const { return static_cast<uint32_t>(words[k] & ((uint64_t(1) << b) - 1)); }
  auto full_image(size_t k) const { return image(value(lane[position(k)]), flip); }
  // Whether the values at sorted places k - 1 and k are equal.
  bool same_as_previous(size_t k) const {
    if ((words[k] >> b) != (words[k - 1] >> b)) return false;
    return exact || full_image(k) == full_image(k - 1);
  }
};

namespace detail {

// counts[d * 2^DB + v]: how many of w[0, m) have digit d (bits lo + d DB
// and up) equal to v; D digits.
template <int DB, int D>
void count_digits_of(const uint64_t* w, size_t m, int lo, uint32_t* counts) {
  constexpr uint64_t mask = (uint64_t(1) << DB) - 1;
  std::memset(counts, 0, (size_t(D) << DB) * sizeof(uint32_t));
  for (size_t i = 0; i < m; ++i) {
    const uint64_t v = w[i] >> lo;
#pragma GCC unroll 8
    for (int d = 0; d < D; ++d) ++counts[(size_t(d) << DB) | ((v >> (d * DB)) & mask)];
  }
}

template <int DB, int... D>
void count_digits_n(const uint64_t* w, size_t m, int lo, int digits, uint32_t* counts,
                    std::integer_sequence<int, D...>) {
  ((digits == D + 1 ? count_digits_of<DB, D + 1>(w, m, lo, counts) : void()), ...);
}

inline void count_digits(const uint64_t* w, size_t m, int lo, int dbits, int digits, uint32_t* counts) {
  if (dbits == 8)
    count_digits_n<8>(w, m, lo, digits, counts, std::make_integer_sequence<int, 8>{});
  else
    count_digits_n<11>(w, m, lo, digits, counts, std::make_integer_sequence<int, 6>{});
}

// Sorts w[0, m) by bits [lo, lo + nbits), stable, `dbits` bits a pass;
// counts[d * 2^dbits + v] holds how many words have digit d equal to v.
// Returns where the result is.
inline uint64_t* radix_words(uint64_t* w, uint64_t* tmp, size_t m, int lo, int nbits, int dbits, uint32_t* counts) {
  const int digits = (nbits + dbits - 1) / dbits;
  const uint64_t mask = (uint64_t(1) << dbits) - 1;
  uint64_t* src = w;
  uint64_t* dst = tmp;
  for (int d = 0; d < digits; ++d) {
    uint32_t* c = counts + (static_cast<size_t>(d) << dbits);
    const int shift = lo + d * dbits;
    if (c[(src[0] >> shift) & mask] == m) continue;  // one digit everywhere
    uint32_t sum = 0;
    for (uint64_t q = 0; q <= mask; ++q) {
      const uint32_t t = c[q];
      c[q] = sum;
      sum += t;
    }
    for (size_t i = 0; i < m; ++i) {
      const uint64_t e = src[i];
      dst[c[(e >> shift) & mask]++] = e;
    }
    std::swap(src, dst);
  }
  return src;
}

}  // namespace detail

template <class T>
SortedLane<T> sort_positions(Lane<const T> l, bool desc, PackedScratch& s, bool positions_only = false) {
  using K = image_t<value_t<T>>;
  const K flip = flip_of<value_t<T>>(desc);
  SortedLane<T> r;
  r.lane = l;
  r.flip = flip;
  const size_t n = l.len;
  s.missing.clear();
  // 1. the range of the images, the low bits they share, the missing positions
  K mn = ~K(0), mx = 0, k0 = 0, diff = 0, prev = 0;
  bool in_order = true;  // already sorted: nothing to do after the words are made
  // strictly sorted the other way: the words are made back to front (ties
  // go the ordinary way, so that equal values keep their lane order)
  bool in_reverse = true;
  size_t m = 0;
  for (size_t i = 0; i < n; ++i) {
    const T& x = l[i];
    if constexpr (is_nullable_v<T>) {
      if (!valid(x)) {
        s.missing.push_back(static_cast<uint32_t>(i));
        continue;
      }
    }
    const K k = image(value(x), flip);
    if (m == 0) k0 = k;
    mn = k < mn ? k : mn;
    mx = k > mx ? k : mx;
    diff |= k ^ k0;
    in_order &= k >= prev;
    in_reverse &= m == 0 || k < prev;
    prev = k;
    ++m;
  }
  r.m = m;
  if (m == 0) return r;
  if (positions_only && m == n && (in_order || in_reverse)) {
    r.run = in_order ? 1 : -1;
    return r;
  }
  uint64_t* words = s.words.get(m);
  // 2. the word layout
  const int b = std::bit_width(static_cast<uint64_t>(n - 1));
  const int tz = diff == 0 ? 0 : std::countr_zero(diff);
  const uint64_t span = static_cast<uint64_t>(mx - mn) >> tz;
  const int w = std::bit_width(span);
  // bits enough to tell m random values apart almost always; the rare ties
  // they leave are repaired below
  const int enough = std::max(2 * static_cast<int>(std::bit_width(static_cast<uint64_t>(m))) + 8, 24);
  const int drop = std::max({0, w + b - 64, w - enough});
  const int shift = tz + drop, kbits = w - drop;
  r.b = b;
  r.exact = drop == 0;
  // 3. the words
  const bool backwards = in_reverse && !in_order;
  size_t j = 0;
  for (size_t i = 0; i < n; ++i) {
    const T& x = l[i];
    if constexpr (is_nullable_v<T>)
      if (!valid(x)) continue;
    const uint64_t v = static_cast<uint64_t>(static_cast<K>(image(value(x), flip) - mn)) >> shift;
    words[backwards ? m - 1 - j : j] = (v << b) | i;
    ++j;
  }
  const bool radix = m >= kPackedRadixMin && kbits > 0;
  const int dbits = digit_bits(m, kbits);
  // 4. sort
  if (kbits > 0 && !in_order && !in_reverse) {
    if (radix) {
      if (!s.counts) s.counts.reset(new uint32_t[kMaxDigits * kMaxBuckets]);
      const int digits = (kbits + dbits - 1) / dbits;
      detail::count_digits(words, m, b, dbits, digits, s.counts.get());
      words = detail::radix_words(words, s.tmp.get(m), m, b, kbits, dbits, s.counts.get());
    }
    else
      sorting::pdq_sort(words, words + m, std::less<uint64_t>{});
  }
  r.words = words;
  // 5. runs that agree in the kept bits but may differ below them
  if (!r.exact && !in_order) {
    size_t i = 0;
    while (i < m) {
      size_t e = i + 1;
      while (e < m && (words[e] >> b) == (words[i] >> b)) ++e;
      if (e - i > 1) {
        s.run.clear();
        for (size_t k = i; k < e; ++k) s.run.emplace_back(r.full_image(k), words[k]);
        sorting::pdq_sort(s.run.begin(), s.run.end(),
                          [](const auto& x, const auto& y) { return x < y; });  // ties by position
        for (size_t k = i; k < e; ++k) words[k] = s.run[k - i].second;
      }
      i = e;
    }
  }
  return r;
}

}  // namespace vornix::order
