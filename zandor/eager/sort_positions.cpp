// The sort of packed words and what argsort, rank and split_group make of a
// sorted lane: compiled once for every element type.
#include "sort_positions.hpp"

#include <cmath>
#include <functional>

#include "zandor/base/interrupt_pace.hpp"

namespace vornix::order {

namespace {

int digit_bits(size_t m, int kbits) {
  if (m >= kWideDigitsMin) return 11;
  if (m >= kFewerPassesMin && (kbits + 10) / 11 < (kbits + 7) / 8) return 11;
  return 8;
}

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

void count_digits(const uint64_t* w, size_t m, int lo, int dbits, int digits, uint32_t* counts) {
  if (dbits == 8)
    count_digits_n<8>(w, m, lo, digits, counts, std::make_integer_sequence<int, 8>{});
  else
    count_digits_n<11>(w, m, lo, digits, counts, std::make_integer_sequence<int, 6>{});
}

inline constexpr size_t kScatterStretch = size_t(1) << 20;

// Sorts w[0, m) by bits [lo, lo + nbits), stable, `dbits` bits a pass;
// counts[d * 2^dbits + v] holds how many words have digit d equal to v.
// Returns where the result is.
uint64_t* radix_words(uint64_t* w, uint64_t* tmp, size_t m, int lo, int nbits, int dbits, uint32_t* counts) {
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
    // (in stretches, asking for an interrupt between them: a pass over a
    // long lane takes a while)
    for (size_t i0 = 0; i0 < m; i0 += kScatterStretch) {
      if (i0 > 0) pool::check_interrupt();
      const size_t i1 = std::min(m, i0 + kScatterStretch);
      for (size_t i = i0; i < i1; ++i) {
        const uint64_t e = src[i];
        dst[c[(e >> shift) & mask]++] = e;
      }
    }
    std::swap(src, dst);
  }
  return src;
}

// Calls put(position, rank) for every valid value of a sorted lane; a tied
// run at 1-based places a..b gets (a + b) / 2.  A lane without ties takes
// its places as its ranks; otherwise a place is settled once the place
// after it is read.
template <class Put>
void walk_ranks(const SortedLane& r, Put&& put) {
  const size_t m = r.m;
  for (size_t k0 = 0, j = 0; k0 < m; k0 += pool::kInterruptWork) {
    if (k0 > 0) pool::check_interrupt();
    const size_t k1 = std::min(m, k0 + pool::kInterruptWork);
    if (r.distinct) {
      for (size_t k = k0; k < k1; ++k) put(r.position(k), static_cast<double>(k + 1));
      continue;
    }
    // (j: the first place of the run being read)
    for (size_t k = k0; k < k1; ++k) {
      if (k + 1 < m && r.same_as_previous(k + 1)) continue;
      if (j == k) {
        put(r.position(k), static_cast<double>(k + 1));
      } else {
        const double rank = static_cast<double>(j + k + 2) * 0.5;
        for (size_t q = j; q <= k; ++q) put(r.position(q), rank);
      }
      j = k + 1;
    }
  }
}

}  // namespace

WordLayout word_layout(size_t n, size_t m, uint64_t mn, uint64_t mx, uint64_t diff) {
  WordLayout w;
  w.b = std::bit_width(static_cast<uint64_t>(n - 1));
  const int tz = diff == 0 ? 0 : std::countr_zero(diff);
  const uint64_t span = (mx - mn) >> tz;
  const int wb = std::bit_width(span);
  // bits enough to tell m random values apart almost always; the rare ties
  // they leave are repaired below
  const int enough = std::max(2 * static_cast<int>(std::bit_width(static_cast<uint64_t>(m))) + 8, 24);
  const int drop = std::max({0, wb + w.b - 64, wb - enough});
  w.shift = tz + drop;
  w.kbits = wb - drop;
  w.exact = drop == 0;
  return w;
}

void sort_words(SortedLane& r, const WordLayout& w, bool in_order, bool in_reverse, PackedScratch& s) {
  const size_t m = r.m;
  const int b = w.b, kbits = w.kbits;
  r.b = b;
  r.exact = w.exact;
  uint64_t* words = s.words.data();
  const bool radix = m >= kPackedRadixMin && kbits > 0;
  const int dbits = digit_bits(m, kbits);
  if (kbits > 0 && !in_order && !in_reverse) {
    if (radix) {
      if (!s.counts) s.counts.reset(new uint32_t[kMaxDigits * kMaxBuckets]);
      const int digits = (kbits + dbits - 1) / dbits;
      if (m >= pool::kInterruptWork) pool::check_interrupt();
      count_digits(words, m, b, dbits, digits, s.counts.get());
      words = radix_words(words, s.tmp.get(m), m, b, kbits, dbits, s.counts.get());
    } else {
      sorting::pdq_sort(words, words + m, std::less<uint64_t>{});
    }
    if (m >= pool::kInterruptWork) pool::check_interrupt();
  }
  r.words = words;
  // Whether any two neighbours agree in the kept bits (a tie, or values that
  // differ only in the dropped bits): a pass without branches, and most
  // lanes of values that are not whole numbers have none.
  bool shared = false;
  for (size_t k0 = 1; k0 < m; k0 += pool::kInterruptWork) {
    if (k0 > 1) pool::check_interrupt();
    const size_t k1 = std::min(m, k0 + pool::kInterruptWork);
    for (size_t k = k0; k < k1; ++k) shared |= ((words[k] ^ words[k - 1]) >> b) == 0;
  }
  r.distinct = !shared;
  // runs that agree in the kept bits but may differ below them
  if (!r.exact && shared && !in_order) {
    size_t i = 0, asked = 0;
    while (i < m) {
      if (i - asked >= pool::kInterruptWork) {
        pool::check_interrupt();
        asked = i;
      }
      size_t e = i + 1;
      while (e < m && (words[e] >> b) == (words[i] >> b)) ++e;
      if (e - i > 1) {
        s.run.clear();
        for (size_t k = i; k < e; ++k) s.run.emplace_back(r.full_image(k), words[k]);
        // (image, word) pairs by image, then by word: ties by position
        sorting::pdq_sort(s.run.begin(), s.run.end(), std::less<>{});
        for (size_t k = i; k < e; ++k) words[k] = s.run[k - i].second;
      }
      i = e;
    }
  }
}

// (The operations work on a local copy of the sorted lane: the 32-bit
// outputs they write could otherwise be its fields, read again every time.)
void argsort_out(const SortedLane& sorted, const std::vector<uint32_t>& missing, Lane<int32_t> out) {
  const SortedLane r = sorted;
  if (r.run > 0)
    for (size_t k = 0; k < r.m; ++k) out[k] = static_cast<int32_t>(k);
  else if (r.run < 0)
    for (size_t k = 0; k < r.m; ++k) out[k] = static_cast<int32_t>(r.m - 1 - k);
  else
    for (size_t k = 0; k < r.m; ++k) out[k] = static_cast<int32_t>(r.position(k));
  for (size_t k = 0; k < missing.size(); ++k) out[r.m + k] = static_cast<int32_t>(missing[k]);
}

void rank_out(const SortedLane& sorted, const std::vector<uint32_t>& missing, Lane<double> out, bool pct) {
  const SortedLane r = sorted;
  for (uint32_t p : missing) out[p] = std::numeric_limits<double>::quiet_NaN();
  if (pct) {
    const double cnt = static_cast<double>(r.m);
    walk_ranks(r, [&](uint32_t p, double rank) { out[p] = rank / cnt; });
  } else {
    walk_ranks(r, [&](uint32_t p, double rank) { out[p] = rank; });
  }
}

void split_group_out(const SortedLane& sorted, const std::vector<uint32_t>& missing, Lane<int32_t> out,
                     double group) {
  const SortedLane r = sorted;
  for (uint32_t p : missing) out[p] = 0;
  const double cnt = static_cast<double>(r.m);
  walk_ranks(r, [&](uint32_t p, double rank) { out[p] = group_number((group * rank) / cnt); });
}

}  // namespace vornix::order
