// The unstable sort and the selection of the k-th element, written once over
// a random-access iterator and a strict weak order `less` (order.hpp gives
// the orderings).
//
// pdq_sort is a pattern-defeating quicksort: insertion sort for short runs
// (over 64-bit words, a sorting network and a partition in AVX2 registers:
// word_sort.hpp),
// median-of-three or pseudo-median-of-nine pivots, a branch-free block
// partition, a partition that puts the run of elements equal to a previous
// pivot aside, a partial insertion sort for runs that look sorted, swaps that
// break patterns after an unbalanced partition, and heapsort once too many
// partitions were unbalanced (O(n log n) in every case).
//
// select_nth rearranges a range so that position nth holds what a sort would
// put there, nothing before it comes after it and nothing after it comes
// before it; it uses the same steps and falls back to sorting the range that
// is left when partitions keep coming out unbalanced.
//
// Nothing here allocates or draws on a random source: for one input sequence
// the result, the order of equivalent elements included, is always the same.
// Ranges of a million elements or more ask for an interrupt before they are
// partitioned (pool::check_interrupt may throw Interrupted).
#pragma once

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <iterator>
#include <type_traits>
#include <utility>

#include <immintrin.h>

#include "zandor/base/cpu.hpp"
#include "zandor/base/pool.hpp"
#include "zandor/eager/order.hpp"
#include "zandor/eager/word_sort.hpp"

namespace vornix::sorting {

inline constexpr ptrdiff_t kInsertionMax = 24;  // shorter runs are insertion sorted
inline constexpr ptrdiff_t kNintherMin = 128;   // longer runs take the pseudo-median of nine
inline constexpr size_t kPartialInsertionMoves = 8;
inline constexpr size_t kBlock = 64;  // offsets per block of the block partition
inline constexpr ptrdiff_t kAskMin = ptrdiff_t(1) << 20;  // longer ranges ask for an interrupt

namespace detail {

template <class It>
using value_of = typename std::iterator_traits<It>::value_type;

// Sorts [begin, end) by insertion; equivalent elements keep their order.
template <class It, class Less>
inline void insertion_sort(It begin, It end, Less& less) {
  if (begin == end) return;
  for (It cur = begin + 1; cur != end; ++cur) {
    It sift = cur, sift_1 = cur - 1;
    if (less(*sift, *sift_1)) {
      value_of<It> tmp = std::move(*sift);
      do {
        *sift-- = std::move(*sift_1);
      } while (sift != begin && less(tmp, *--sift_1));
      *sift = std::move(tmp);
    }
  }
}

// The same when the element before begin is not greater than any in the
// range (it stops every shift).
template <class It, class Less>
inline void unguarded_insertion_sort(It begin, It end, Less& less) {
  if (begin == end) return;
  for (It cur = begin + 1; cur != end; ++cur) {
    It sift = cur, sift_1 = cur - 1;
    if (less(*sift, *sift_1)) {
      value_of<It> tmp = std::move(*sift);
      do {
        *sift-- = std::move(*sift_1);
      } while (less(tmp, *--sift_1));
      *sift = std::move(tmp);
    }
  }
}

// Insertion sort that gives up (false) after a few moves: finishes runs that
// are nearly sorted.
template <class It, class Less>
inline bool partial_insertion_sort(It begin, It end, Less& less) {
  if (begin == end) return true;
  size_t moves = 0;
  for (It cur = begin + 1; cur != end; ++cur) {
    It sift = cur, sift_1 = cur - 1;
    if (less(*sift, *sift_1)) {
      value_of<It> tmp = std::move(*sift);
      do {
        *sift-- = std::move(*sift_1);
      } while (sift != begin && less(tmp, *--sift_1));
      *sift = std::move(tmp);
      moves += static_cast<size_t>(cur - sift);
    }
    if (moves > kPartialInsertionMoves) return false;
  }
  return true;
}

template <class It, class Less>
[[gnu::always_inline]] inline void sort2(It a, It b, Less& less) {
  if (less(*b, *a)) std::iter_swap(a, b);
}

template <class It, class Less>
[[gnu::always_inline]] inline void sort3(It a, It b, It c, Less& less) {
  sort2(a, b, less);
  sort2(b, c, less);
  sort2(a, b, less);
}

// Moves the pivot to begin: median of three, or of three medians of three on
// long runs.  Afterwards end - 1 holds an element not less than the pivot.
template <class It, class Less>
inline void choose_pivot(It begin, It end, Less& less) {
  const ptrdiff_t size = end - begin, s2 = size / 2;
  if (size > kNintherMin) {
    sort3(begin, begin + s2, end - 1, less);
    sort3(begin + 1, begin + (s2 - 1), end - 2, less);
    sort3(begin + 2, begin + (s2 + 1), end - 3, less);
    sort3(begin + (s2 - 1), begin + s2, begin + (s2 + 1), less);
    std::iter_swap(begin, begin + s2);
  } else {
    sort3(begin + s2, begin, end - 1, less);
  }
}

// Exchanges the elements at the offsets of two blocks (the left ones count
// up from first, the right ones down from last).  With equal counts plain
// swaps keep descending input linear; otherwise one cyclic move.
template <class It>
inline void swap_offsets(It first, It last, const unsigned char* offsets_l, const unsigned char* offsets_r, size_t num,
                         bool use_swaps) {
  if (use_swaps) {
    for (size_t i = 0; i < num; ++i) std::iter_swap(first + offsets_l[i], last - offsets_r[i]);
  } else if (num > 0) {
    It l = first + offsets_l[0], r = last - offsets_r[0];
    value_of<It> tmp(std::move(*l));
    *l = std::move(*r);
    for (size_t i = 1; i < num; ++i) {
      l = first + offsets_l[i];
      *r = std::move(*l);
      r = last - offsets_r[i];
      *l = std::move(*r);
    }
    *r = std::move(tmp);
  }
}

// Partitions [begin, end) around the pivot at begin: elements less than the
// pivot to its left, the others to its right, without a branch per element
// (offsets of misplaced elements are collected in blocks, then swapped).
// Returns the pivot's final position and whether nothing had to move.
// For each mask of eight lanes, the numbers of the lanes it holds in order, a
// byte each from the low byte (zero bytes after them).
struct ByteCompress {
  uint64_t at[256];
};
constexpr ByteCompress make_byte_compress() {
  ByteCompress t{};
  for (int m = 0; m < 256; ++m) {
    int k = 0;
    for (int j = 0; j < 8; ++j)
      if ((m >> j) & 1) t.at[m] |= uint64_t(j) << (8 * k++);
  }
  return t;
}
inline constexpr ByteCompress kByteCompress = make_byte_compress();
inline constexpr uint64_t kEveryByte = 0x0101010101010101;

// The block partition's offsets of a whole block of doubles under a < b,
// eight a turn with AVX2: the same offsets as its scalar loops, whose store
// of each waited on the count before it.  A turn stores eight bytes at the
// count, which is at most the turn's first offset, so it stays in the block.
// Left: the offsets i of first[i] not less than the pivot; right: the offsets
// i + 1 of last[-1 - i] less than it.  Return the number of offsets.
[[gnu::target("avx2")]] inline size_t double_offsets_left(const double* first, double pivot, unsigned char* offsets) {
  const __m256d p = _mm256_set1_pd(pivot);
  size_t num = 0;
  for (size_t i = 0; i < kBlock; i += 8) {
    const unsigned lo = static_cast<unsigned>(_mm256_movemask_pd(_mm256_cmp_pd(_mm256_loadu_pd(first + i), p, _CMP_NLT_UQ)));
    const unsigned hi = static_cast<unsigned>(_mm256_movemask_pd(_mm256_cmp_pd(_mm256_loadu_pd(first + i + 4), p, _CMP_NLT_UQ)));
    const unsigned m = lo | hi << 4;
    const uint64_t at = kByteCompress.at[m] + i * kEveryByte;
    std::memcpy(offsets + num, &at, sizeof at);
    num += static_cast<size_t>(std::popcount(m));
  }
  return num;
}
[[gnu::target("avx2")]] inline size_t double_offsets_right(const double* last, double pivot, unsigned char* offsets) {
  // the four lanes of a vector in reverse: last[-1 - i] is lane 3 - i of the
  // vector loaded at last - 4
  constexpr unsigned char kReverse4[16] = {0, 8, 4, 12, 2, 10, 6, 14, 1, 9, 5, 13, 3, 11, 7, 15};
  const __m256d p = _mm256_set1_pd(pivot);
  size_t num = 0;
  for (size_t i = 0; i < kBlock; i += 8) {
    const double* top = last - i;
    const unsigned near = static_cast<unsigned>(_mm256_movemask_pd(_mm256_cmp_pd(_mm256_loadu_pd(top - 4), p, _CMP_LT_OQ)));
    const unsigned far = static_cast<unsigned>(_mm256_movemask_pd(_mm256_cmp_pd(_mm256_loadu_pd(top - 8), p, _CMP_LT_OQ)));
    const unsigned m = unsigned{kReverse4[near]} | unsigned{kReverse4[far]} << 4;
    const uint64_t at = kByteCompress.at[m] + (i + 1) * kEveryByte;
    std::memcpy(offsets + num, &at, sizeof at);
    num += static_cast<size_t>(std::popcount(m));
  }
  return num;
}

// Doubles in ascending order of values (the selections of partition and the
// quantiles), whose block offsets take the AVX2 loops.
template <class It, class Less>
inline constexpr bool double_offsets_v =
    std::is_same_v<It, double*> && std::is_same_v<std::remove_const_t<Less>, order::ValueLess<double, false>>;

template <class It, class Less>
inline std::pair<It, bool> partition_right(It begin, It end, Less& less) {
  value_of<It> pivot(std::move(*begin));
  It first = begin, last = end;
  // the pivot choice left an element not less than the pivot at end - 1
  while (less(*++first, pivot)) {
  }
  if (first - 1 == begin)
    while (first < last && !less(*--last, pivot)) {
    }
  else
    while (!less(*--last, pivot)) {
    }
  const bool already_partitioned = first >= last;
  if (!already_partitioned) {
    std::iter_swap(first, last);
    ++first;
    alignas(64) unsigned char offsets_l[kBlock];
    alignas(64) unsigned char offsets_r[kBlock];
    It offsets_l_base = first, offsets_r_base = last;
    size_t num_l = 0, num_r = 0, start_l = 0, start_r = 0;
    while (first < last) {
      const size_t num_unknown = static_cast<size_t>(last - first);
      const size_t left_split = num_l == 0 ? (num_r == 0 ? num_unknown / 2 : num_unknown) : 0;
      const size_t right_split = num_r == 0 ? (num_unknown - left_split) : 0;
      bool vector_offsets = false;
      if constexpr (double_offsets_v<It, Less>) vector_offsets = simd::has_avx2();
      if (left_split >= kBlock && vector_offsets) {
        if constexpr (double_offsets_v<It, Less>) {
          num_l = double_offsets_left(first, pivot, offsets_l);
          first += kBlock;
        }
      } else if (left_split >= kBlock) {
        for (size_t i = 0; i < kBlock;) {
#pragma GCC unroll 8
          for (int u = 0; u < 8; ++u) {
            offsets_l[num_l] = static_cast<unsigned char>(i++);
            num_l += !less(*first, pivot);
            ++first;
          }
        }
      } else {
        for (size_t i = 0; i < left_split;) {
          offsets_l[num_l] = static_cast<unsigned char>(i++);
          num_l += !less(*first, pivot);
          ++first;
        }
      }
      if (right_split >= kBlock && vector_offsets) {
        if constexpr (double_offsets_v<It, Less>) {
          num_r = double_offsets_right(last, pivot, offsets_r);
          last -= kBlock;
        }
      } else if (right_split >= kBlock) {
        for (size_t i = 0; i < kBlock;) {
#pragma GCC unroll 8
          for (int u = 0; u < 8; ++u) {
            offsets_r[num_r] = static_cast<unsigned char>(++i);
            num_r += less(*--last, pivot);
          }
        }
      } else {
        for (size_t i = 0; i < right_split;) {
          offsets_r[num_r] = static_cast<unsigned char>(++i);
          num_r += less(*--last, pivot);
        }
      }
      const size_t num = std::min(num_l, num_r);
      swap_offsets(offsets_l_base, offsets_r_base, offsets_l + start_l, offsets_r + start_r, num, num_l == num_r);
      num_l -= num;
      num_r -= num;
      start_l += num;
      start_r += num;
      if (num_l == 0) {
        start_l = 0;
        offsets_l_base = first;
      }
      if (num_r == 0) {
        start_r = 0;
        offsets_r_base = last;
      }
    }
    // what is left of one block goes to the boundary
    if (num_l) {
      const unsigned char* ol = offsets_l + start_l;
      while (num_l--) std::iter_swap(offsets_l_base + ol[num_l], --last);
      first = last;
    }
    if (num_r) {
      const unsigned char* orr = offsets_r + start_r;
      while (num_r--) std::iter_swap(offsets_r_base - orr[num_r], first), ++first;
      last = first;
    }
  }
  It pivot_pos = first - 1;
  *begin = std::move(*pivot_pos);
  *pivot_pos = std::move(pivot);
  return {pivot_pos, already_partitioned};
}

// A sort of 64-bit words in their plain order (the position words), which
// takes the AVX2 pieces of word_sort.hpp.
template <class It, class Less>
inline constexpr bool sorts_words_v = std::is_same_v<It, uint64_t*> && std::is_same_v<Less, std::less<uint64_t>>;

// partition_right, four words a turn over 64-bit words where the processor
// has AVX2 (which reports nothing as already partitioned: a lane already in
// order is never sorted).
template <class It, class Less>
inline std::pair<It, bool> partition_of(It begin, It end, Less& less) {
  if constexpr (sorts_words_v<It, Less>)
    if (uint64_t* p = partition_words(begin, end)) return {p, false};
  return partition_right(begin, end, less);
}

// Partitions around the pivot at begin, which no element of the range is
// less than: the elements equivalent to it go left, the greater ones right.
// Returns the last position of the equivalent run.
template <class It, class Less>
inline It partition_left(It begin, It end, Less& less) {
  value_of<It> pivot(std::move(*begin));
  It first = begin, last = end;
  while (less(pivot, *--last)) {
  }
  if (last + 1 == end)
    while (first < last && !less(pivot, *++first)) {
    }
  else
    while (!less(pivot, *++first)) {
    }
  while (first < last) {
    std::iter_swap(first, last);
    while (less(pivot, *--last)) {
    }
    while (!less(pivot, *++first)) {
    }
  }
  It pivot_pos = last;
  *begin = std::move(*pivot_pos);
  *pivot_pos = std::move(pivot);
  return pivot_pos;
}

// After an unbalanced partition: a few deterministic swaps break the pattern
// that produced it (sorted runs, organ pipes, ...).
template <class It>
inline void break_patterns(It begin, It pivot_pos, It end) {
  const ptrdiff_t l_size = pivot_pos - begin, r_size = end - (pivot_pos + 1);
  if (l_size >= kInsertionMax) {
    std::iter_swap(begin, begin + l_size / 4);
    std::iter_swap(pivot_pos - 1, pivot_pos - l_size / 4);
    if (l_size > kNintherMin) {
      std::iter_swap(begin + 1, begin + (l_size / 4 + 1));
      std::iter_swap(begin + 2, begin + (l_size / 4 + 2));
      std::iter_swap(pivot_pos - 2, pivot_pos - (l_size / 4 + 1));
      std::iter_swap(pivot_pos - 3, pivot_pos - (l_size / 4 + 2));
    }
  }
  if (r_size >= kInsertionMax) {
    std::iter_swap(pivot_pos + 1, pivot_pos + (1 + r_size / 4));
    std::iter_swap(end - 1, end - r_size / 4);
    if (r_size > kNintherMin) {
      std::iter_swap(pivot_pos + 2, pivot_pos + (2 + r_size / 4));
      std::iter_swap(pivot_pos + 3, pivot_pos + (3 + r_size / 4));
      std::iter_swap(end - 2, end - (1 + r_size / 4));
      std::iter_swap(end - 3, end - (2 + r_size / 4));
    }
  }
}

template <class It, class Less>
inline void heap_sort(It begin, It end, Less& less) {
  std::make_heap(begin, end, less);
  std::sort_heap(begin, end, less);
}

// The main loop.  `leftmost`: no element before begin belongs to the range's
// left (else *(begin - 1) is a previous pivot, not greater than the range).
template <class It, class Less>
void pdq_loop(It begin, It end, Less& less, int bad_allowed, bool leftmost) {
  while (true) {
    const ptrdiff_t size = end - begin;
    if constexpr (sorts_words_v<It, Less>)
      if (size <= static_cast<ptrdiff_t>(kNetworkMax) && network_sort_words(begin, static_cast<size_t>(size))) return;
    if (size < kInsertionMax) {
      if (leftmost)
        insertion_sort(begin, end, less);
      else
        unguarded_insertion_sort(begin, end, less);
      return;
    }
    if (size >= kAskMin) pool::check_interrupt();
    choose_pivot(begin, end, less);
    // equal to the previous pivot: the run of equal elements is done
    if (!leftmost && !less(*(begin - 1), *begin)) {
      begin = partition_left(begin, end, less) + 1;
      continue;
    }
    auto [pivot_pos, already_partitioned] = partition_of(begin, end, less);
    const ptrdiff_t l_size = pivot_pos - begin, r_size = end - (pivot_pos + 1);
    if (l_size < size / 8 || r_size < size / 8) {
      if (--bad_allowed == 0) {
        heap_sort(begin, end, less);
        return;
      }
      break_patterns(begin, pivot_pos, end);
    } else if (already_partitioned && partial_insertion_sort(begin, pivot_pos, less) &&
               partial_insertion_sort(pivot_pos + 1, end, less)) {
      return;
    }
    pdq_loop(begin, pivot_pos, less, bad_allowed, leftmost);
    begin = pivot_pos + 1;
    leftmost = false;
  }
}

inline int log2_floor(size_t n) { return n == 0 ? 0 : static_cast<int>(std::bit_width(n)) - 1; }

}  // namespace detail

// Sorts [begin, end) by the strict weak order `less`; unstable.
template <class It, class Less>
void pdq_sort(It begin, It end, Less less) {
  if (end - begin < 2) return;
  detail::pdq_loop(begin, end, less, detail::log2_floor(static_cast<size_t>(end - begin)) + 1, true);
}

// Longer ranges take their selection pivot from a selected sub-range.
inline constexpr ptrdiff_t kSampleMin = 2048;

// Rearranges [begin, end) so that nth holds the element a sort would put
// there, no element before it is greater and none after it is less.
//
// Long ranges first select nth within a sub-range about it (Floyd and
// Rivest), so that one partition of the whole range puts the pivot close to
// nth and what is left is small; a partition that comes out unbalanced
// breaks patterns as pdq_sort does, and too many of them sort what is left.
template <class It, class Less>
void select_nth(It begin, It nth, It end, Less less) {
  using namespace detail;
  if (nth >= end || end - begin < 2) return;
  int bad_allowed = log2_floor(static_cast<size_t>(end - begin)) + 1;
  bool leftmost = true;
  while (true) {
    const ptrdiff_t size = end - begin;
    if (size < kInsertionMax) {
      if (leftmost)
        insertion_sort(begin, end, less);
      else
        unguarded_insertion_sort(begin, end, less);
      return;
    }
    if (size >= kAskMin) pool::check_interrupt();
    if (nth == end - 1) {  // the largest: one scan (the last of equal maxima)
      It m = begin;
      for (It i = begin + 1; i != end; ++i)
        if (!less(*i, *m)) m = i;
      std::iter_swap(m, nth);
      return;
    }
    if (nth == begin) {  // the smallest: one scan (the first of equal minima)
      It m = begin;
      for (It i = begin + 1; i != end; ++i)
        if (less(*i, *m)) m = i;
      std::iter_swap(m, nth);
      return;
    }
    bool sampled = false;
    if (size >= kSampleMin) {
      const double n = static_cast<double>(size), i = static_cast<double>(nth - begin) + 1.0;
      const double z = std::log(n), s = 0.5 * std::exp(2.0 * z / 3.0);
      const double sd = 0.5 * std::sqrt(z * s * (n - s) / n) * (i < n / 2 ? -1.0 : 1.0);
      const ptrdiff_t lo = std::max<ptrdiff_t>(0, static_cast<ptrdiff_t>(i - 1 - i * s / n + sd));
      const ptrdiff_t hi = std::min<ptrdiff_t>(size - 1, static_cast<ptrdiff_t>(i - 1 + (n - i) * s / n + sd));
      if (lo < nth - begin && nth - begin < hi) {
        select_nth(begin + lo, nth, begin + hi + 1, less);
        // the pivot goes first; an element not less than it guards the end
        std::iter_swap(end - 1, begin + hi);
        std::iter_swap(begin, nth);
        sampled = true;
      }
    }
    if (!sampled) choose_pivot(begin, end, less);
    if (!leftmost && !less(*(begin - 1), *begin)) {
      It last_equal = partition_left(begin, end, less);
      if (nth <= last_equal) return;  // all of [begin, last_equal] are equivalent
      begin = last_equal + 1;
      continue;
    }
    auto [pivot_pos, already_partitioned] = partition_right(begin, end, less);
    (void)already_partitioned;
    if (pivot_pos == nth) return;
    const ptrdiff_t l_size = pivot_pos - begin, r_size = end - (pivot_pos + 1);
    if (l_size < size / 8 || r_size < size / 8) {
      // (a sampled pivot near an end of the range is unbalanced by design,
      // but leaves little; counting it too bounds every input)
      if (--bad_allowed == 0) {
        // partitions keep failing: sorting what is left is O(n log n) at worst
        if (nth < pivot_pos)
          pdq_loop(begin, pivot_pos, less, log2_floor(static_cast<size_t>(l_size)) + 1, leftmost);
        else
          pdq_loop(pivot_pos + 1, end, less, log2_floor(static_cast<size_t>(r_size)) + 1, false);
        return;
      }
      if (!sampled) break_patterns(begin, pivot_pos, end);
    }
    if (nth < pivot_pos) {
      end = pivot_pos;
    } else {
      begin = pivot_pos + 1;
      leftmost = false;
    }
  }
}

// ---------------------------------------------------------------- positions

// A lane position with the unsigned image of its value (order.hpp); packed,
// so that a pair of an 8-byte image moves as 12 bytes.
template <class K>
struct [[gnu::packed]] Keyed {
  K key;
  uint32_t pos;
};

// Orders Keyed elements by their image.
struct KeyLess {
  template <class K>
  [[gnu::always_inline]] bool operator()(const Keyed<K>& a, const Keyed<K>& b) const {
    return K(a.key) < K(b.key);
  }
};

}  // namespace vornix::sorting
