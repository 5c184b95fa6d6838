// The positions of a lane's valid values in sorted order (argsort, rank,
// split_group), as one array of packed 64-bit words.
//
// A first pass over the lane finds the range of the values' images (order.hpp)
// and the low bits they all share.  Each valid value then becomes the word
// ((image - min) >> shift) << b | j, j its number among the valid values
// (b bits), so that ordering the words orders the values and equal values
// stay in lane order.  When the significant bits of the images and b do not
// fit in 64 bits, the lowest image bits are dropped and runs of equal words
// are put in order afterwards by their full images (rare: values that agree
// in their top 40-odd bits).  Long lanes sort the words by radix over the
// image bits only (11 bits a pass, passes whose digit is the same in every
// word skipped), short lanes by pdq_sort.  4-byte types always fit.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "order_lanes.hpp"

namespace vornix::order {

// A buffer that grows without initialising its elements (every use writes
// before it reads).
template <class E>
struct RawBuf {
  std::unique_ptr<E[]> p;
  size_t cap = 0;
  E* get(size_t n) {
    if (n > cap) {
      p.reset(new E[n]);
      cap = n;
    }
    return p.get();
  }
};

struct PackedScratch {
  RawBuf<uint64_t> words, tmp;
  RawBuf<uint32_t> pos;           // lane position of valid value j (lanes with missing values)
  std::vector<uint32_t> missing;  // lane positions of missing values, in lane order
  std::vector<std::pair<uint64_t, uint64_t>> run;  // (image, word) of a run being repaired
  std::unique_ptr<uint32_t[]> counts;
};

// Lanes at least this long sort their words by radix.
inline constexpr size_t kPackedRadixMin = 1024;
inline constexpr int kDigitBits = 11;
inline constexpr uint32_t kDigitMask = (1u << kDigitBits) - 1;
inline constexpr int kMaxDigits = (64 + kDigitBits - 1) / kDigitBits;

// The sorted valid values of one lane.
template <class T, bool Desc>
struct SortedLane {
  Lane<const T> lane;
  const uint64_t* words = nullptr;
  size_t m = 0;            // valid values
  int b = 0;               // bits of j
  bool exact = true;       // equal words above b mean equal values
  const uint32_t* pos = nullptr;  // nullptr: valid value j is at lane position j

  uint32_t position(size_t k) const {
    const uint32_t j = static_cast<uint32_t>(b == 0 ? 0 : words[k] & ((uint64_t(1) << b) - 1));
    return pos ? pos[j] : j;
  }
  auto full_image(size_t k) const { return image<value_t<T>, Desc>(value(lane[position(k)])); }
  // Whether the values at sorted places k - 1 and k are equal.
  bool same_as_previous(size_t k) const {
    if ((words[k] >> b) != (words[k - 1] >> b)) return false;
    return exact || full_image(k) == full_image(k - 1);
  }
};

namespace detail {

// Sorts w[0, m) by bits [lo, lo + nbits), stable; returns where the result is.
inline uint64_t* radix_words(uint64_t* w, uint64_t* tmp, size_t m, int lo, int nbits, uint32_t* counts) {
  const int digits = (nbits + kDigitBits - 1) / kDigitBits;
  uint64_t* src = w;
  uint64_t* dst = tmp;
  for (int d = 0; d < digits; ++d) {
    uint32_t* c = counts + (static_cast<size_t>(d) << kDigitBits);
    const int shift = lo + d * kDigitBits;
    if (c[(src[0] >> shift) & kDigitMask] == m) continue;  // one digit everywhere
    uint32_t sum = 0;
    for (uint32_t q = 0; q <= kDigitMask; ++q) {
      const uint32_t t = c[q];
      c[q] = sum;
      sum += t;
    }
    for (size_t i = 0; i < m; ++i) {
      const uint64_t e = src[i];
      dst[c[(e >> shift) & kDigitMask]++] = e;
    }
    std::swap(src, dst);
  }
  return src;
}

}  // namespace detail

template <bool Desc, class T>
SortedLane<T, Desc> sort_positions(Lane<const T> l, PackedScratch& s) {
  using K = image_t<value_t<T>>;
  SortedLane<T, Desc> r;
  r.lane = l;
  const size_t n = l.len;
  s.missing.clear();
  // 1. the range of the images, the low bits they share, the missing positions
  K mn = ~K(0), mx = 0, k0 = 0, diff = 0;
  size_t m = 0;
  for (size_t i = 0; i < n; ++i) {
    const T& x = l[i];
    if constexpr (is_nullable_v<T>) {
      if (!valid(x)) {
        s.missing.push_back(static_cast<uint32_t>(i));
        continue;
      }
    }
    const K k = image<value_t<T>, Desc>(value(x));
    if (m == 0) k0 = k;
    mn = k < mn ? k : mn;
    mx = k > mx ? k : mx;
    diff |= k ^ k0;
    ++m;
  }
  r.m = m;
  if (m == 0) return r;
  const bool dense = m == n;
  uint64_t* words = s.words.get(m);
  uint32_t* pos = dense ? nullptr : s.pos.get(m);
  // 2. the word layout
  const int b = std::bit_width(static_cast<uint64_t>(m - 1));
  const int tz = diff == 0 ? 0 : std::countr_zero(diff);
  const uint64_t span = static_cast<uint64_t>(mx - mn) >> tz;
  const int w = std::bit_width(span);
  const int drop = w + b > 64 ? w + b - 64 : 0;
  const int shift = tz + drop, kbits = w - drop;
  r.b = b;
  r.exact = drop == 0;
  r.pos = pos;
  // 3. the words, with the digit counts of long lanes
  const bool radix = m >= kPackedRadixMin && kbits > 0;
  uint32_t* counts = nullptr;
  if (radix) {
    if (!s.counts) s.counts.reset(new uint32_t[static_cast<size_t>(kMaxDigits) << kDigitBits]);
    counts = s.counts.get();
    std::memset(counts, 0, (static_cast<size_t>(kMaxDigits) << kDigitBits) * sizeof(uint32_t));
  }
  const int digits = (kbits + kDigitBits - 1) / kDigitBits;
  auto fill = [&](auto with_counts) {
    size_t j = 0;
    for (size_t i = 0; i < n; ++i) {
      const T& x = l[i];
      if constexpr (is_nullable_v<T>)
        if (!valid(x)) continue;
      const uint64_t v = static_cast<uint64_t>(static_cast<K>(image<value_t<T>, Desc>(value(x)) - mn)) >> shift;
      if constexpr (decltype(with_counts)::value)
        for (int d = 0; d < digits; ++d) ++counts[(static_cast<size_t>(d) << kDigitBits) | ((v >> (d * kDigitBits)) & kDigitMask)];
      words[j] = (v << b) | j;
      if (!dense) pos[j] = static_cast<uint32_t>(i);
      ++j;
    }
  };
  if (radix)
    fill(std::true_type{});
  else
    fill(std::false_type{});
  // 4. sort
  if (kbits > 0) {
    if (radix)
      words = detail::radix_words(words, s.tmp.get(m), m, b, kbits, counts);
    else
      sorting::pdq_sort(words, words + m, std::less<uint64_t>{});
  }
  r.words = words;
  // 5. runs that agree in the kept bits but may differ below them
  if (!r.exact) {
    size_t i = 0;
    while (i < m) {
      size_t e = i + 1;
      while (e < m && (words[e] >> b) == (words[i] >> b)) ++e;
      if (e - i > 1) {
        s.run.clear();
        for (size_t k = i; k < e; ++k) s.run.emplace_back(r.full_image(k), words[k]);
        sorting::pdq_sort(s.run.begin(), s.run.end(),
                          [](const auto& x, const auto& y) { return x.first < y.first; });
        for (size_t k = i; k < e; ++k) words[k] = s.run[k - i].second;
      }
      i = e;
    }
  }
  return r;
}

}  // namespace vornix::order
