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
//
// Only the two passes that read the lane are compiled per element type; the
// layout of the words, the sort, the repair of runs and what the operations
// make of the sorted words are compiled once (sort_positions.cpp).
#pragma once

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <vector>

#include "order_lanes.hpp"
#include "zandor/base/cpu.hpp"
#include "zandor/base/interrupt_pace.hpp"
#include "zandor/base/pack.hpp"

namespace vornix::order {

// Lanes at least this long sort their words by radix: 8-bit digits, or
// 11-bit ones from kWideDigitsMin words on (a pass then reads fewer times
// than its buckets cost to set up), and from kFewerPassesMin words on when
// the wider digits save a pass (the scattered words still fit in L1/L2).
// Below it pdq_sort runs: on 300 to 2000 random doubles the radix sort of
// 8-bit digits took 1.2 to 1.4 times as long.
inline constexpr size_t kPackedRadixMin = 2048;
inline constexpr size_t kWideDigitsMin = 65536;
inline constexpr size_t kFewerPassesMin = 2048;

inline constexpr int kMaxDigits = 8;
inline constexpr size_t kMaxBuckets = 2048;

// The sorted valid values of one lane.
struct SortedLane {
  // The full image (order.hpp, widened to 64 bits) of the value at lane position pos.
  using ImageAt = uint64_t (*)(const void* lane, ptrdiff_t stride, uint32_t pos, uint64_t flip);
  const void* lane = nullptr;
  ptrdiff_t stride = 0;
  ImageAt image_at = nullptr;
  uint64_t flip = 0;  // the ordering (order.hpp image)
  const uint64_t* words = nullptr;
  size_t m = 0;       // valid values
  int b = 0;          // bits of the lane position
  bool exact = true;  // equal words above b mean equal values
  // With positions_only, a lane without missing values that is already in
  // order (1) or in reverse (-1) gets no words: its sorted positions are
  // 0 .. m-1 or m-1 .. 0.
  int run = 0;
  // No two neighbours agree in their kept bits: every value differs from
  // the others (set by sort_words).
  bool distinct = false;

  uint32_t position(size_t k) const { return static_cast<uint32_t>(words[k] & ((uint64_t(1) << b) - 1)); }
  uint64_t full_image(size_t k) const { return image_at(lane, stride, position(k), flip); }
  // Whether the values at sorted places k - 1 and k are equal.
  bool same_as_previous(size_t k) const {
    if ((words[k] >> b) != (words[k - 1] >> b)) return false;
    return exact || full_image(k) == full_image(k - 1);
  }
};

// How the words of a lane are laid out, from the range of its images.
struct WordLayout {
  int b = 0;      // bits of the lane position
  int shift = 0;  // image bits dropped below the kept ones
  int kbits = 0;  // image bits kept
  bool exact = true;
};
WordLayout word_layout(size_t n, size_t m, uint64_t mn, uint64_t mx, uint64_t diff);

// Sorts the m words of r (s.words) and repairs runs that the dropped bits
// may leave out of order; sets r.words.
void sort_words(SortedLane& r, const WordLayout& w, bool in_order, bool in_reverse, PackedScratch& s);

template <class T>
uint64_t image_at(const void* lane, ptrdiff_t stride, uint32_t pos, uint64_t flip) {
  using K = image_t<value_t<T>>;
  const T& x = static_cast<const T*>(lane)[static_cast<ptrdiff_t>(pos) * stride];
  return image(value(x), static_cast<K>(flip));
}

// What the first pass over a lane learns: the least and greatest image of
// its valid values, the OR and the AND of those images, its missing values.
struct ImageSums {
  uint64_t mn = ~uint64_t(0), mx = 0, any = 0, all = ~uint64_t(0);
  size_t nm = 0;
};

// Room for `need` missing positions in `missing` (at most n, the lane's
// length): it grows by doubling, so that a lane never holds a position for
// every cell when few are missing.  Returns its data.
[[gnu::noinline]] inline uint32_t* missing_room(std::vector<uint32_t>& missing, size_t need, size_t n) {
  missing.resize(std::min(n, std::max({need, 2 * missing.size(), size_t(64)})));
  return missing.data();
}

// The first pass over the first n - n % 4 doubles of a lane of stride 1,
// four a turn: the image of every cell into words, the positions of
// missing ones into `missing` (in lane order; its size is the room it has,
// as many as it finds are written).  It finds what the plain pass finds.
[[gnu::target("avx2"), gnu::flatten]] inline ImageSums double_images_avx2(const double* x, size_t n, uint64_t flip,
                                                                          uint64_t* words,
                                                                          std::vector<uint32_t>& missing) {
  using U = vx::Pack<uint64_t, 4>;
  using I = vx::Pack<int64_t, 4>;
  using D = vx::Pack<double, 4>;
  const U top = vx::splat<uint64_t, 4>(uint64_t(1) << 63), flips = vx::splat<uint64_t, 4>(flip);
  U mn = vx::splat<uint64_t, 4>(~uint64_t(0)), mx{}, any{}, all = mn;
  size_t nm = 0, room = missing.size();
  uint32_t* at = missing.data();
  for (size_t i = 0; i + 4 <= n; i += 4) {
    const D v = vx::load<double, 4>(x + i);
    const U ok = reinterpret_cast<U>(v == v);
    // radix_key: the bits of v + 0 with the sign bit set, or all flipped where it was
    const U b = reinterpret_cast<U>(v + 0.0);
    const U k = b ^ (reinterpret_cast<U>(reinterpret_cast<I>(b) < 0) | top) ^ flips;
    vx::store<uint64_t, 4>(words + i, k);
    const U lo = k | ~ok, hi = k & ok;
    mn = lo < mn ? lo : mn;
    mx = hi > mx ? hi : mx;
    any |= hi;
    all &= lo;
    if (vx::any(~ok)) [[unlikely]] {
      if (nm + 4 > room) {
        at = missing_room(missing, nm + 4, n);
        room = missing.size();
      }
      for (int q = 0; q < 4; ++q) {
        at[nm] = static_cast<uint32_t>(i + q);
        nm += ok[q] == 0;
      }
    }
  }
  ImageSums r;
  r.nm = nm;
  for (int q = 0; q < 4; ++q) {
    r.mn = std::min<uint64_t>(r.mn, mn[q]);
    r.mx = std::max<uint64_t>(r.mx, mx[q]);
    r.any |= any[q];
    r.all &= all[q];
  }
  return r;
}

// The second pass over the images of a lane (kept in words by the first),
// four a turn, as far as whole turns go: each image k becomes the word
// ((k - mn) & kmask) >> shift << b | its position, written over the words
// at the next place j <= its own where k is an image of a valid value
// ((k - mn) & kmask at most span).  Returns how far it read and wrote.
struct WordsMade {
  size_t i = 0, j = 0;
};
[[gnu::target("avx2"), gnu::flatten]] inline WordsMade words_avx2(uint64_t* words, size_t n, uint64_t mn,
                                                                  uint64_t span, uint64_t kmask, int shift, int b) {
  using U = vx::Pack<uint64_t, 4>;
  const U mns = vx::splat<uint64_t, 4>(mn), spans = vx::splat<uint64_t, 4>(span),
          kmasks = vx::splat<uint64_t, 4>(kmask);
  U pos = U{0, 1, 2, 3};
  const U four = vx::splat<uint64_t, 4>(4);
  size_t i = 0, j = 0;
  for (; i + 4 <= n; i += 4, pos += four) {
    const U d = (vx::load<uint64_t, 4>(words + i) - mns) & kmasks;
    const U w = (d >> shift) << b | pos;
    const U ok = reinterpret_cast<U>(d <= spans);
    if (!vx::any(~ok)) [[likely]] {
      vx::store<uint64_t, 4>(words + j, w);
      j += 4;
    } else {
      for (int q = 0; q < 4; ++q) {
        words[j] = w[q];
        j += ok[q] != 0;
      }
    }
  }
  return {i, j};
}

template <class T>
SortedLane sort_positions(Lane<const T> l, bool desc, PackedScratch& s, bool positions_only = false) {
  using K = image_t<value_t<T>>;
  const K flip = flip_of<value_t<T>>(desc);
  SortedLane r;
  r.lane = l.ptr;
  r.stride = l.stride();
  r.image_at = &image_at<T>;
  r.flip = flip;
  const size_t n = l.len;
  // Cells that are never missing, and floats, which tell a missing value by
  // a comparison, give every cell an image (a NaN's lies outside those of
  // every valid value, -inf to inf, either way): their first pass keeps the
  // images in the words' buffer, which the second reads back, and neither
  // branches on a missing value (which would mispredict at each of them).
  // Other nullable cells skip theirs.
  constexpr bool every_image = !is_nullable_v<T> || std::is_floating_point_v<T>;
  s.missing.clear();
  uint32_t* missing = s.missing.data();
  size_t room = 0;  // positions that fit in missing
  uint64_t* words = s.words.get(std::max<size_t>(n, 1));
  // 1. the range of the images, the bits they all share (those where any
  // image differs from the first are the bits where the OR and the AND of
  // them all differ), the missing positions
  K mn = ~K(0), mx = 0, any = 0, all = ~K(0);
  size_t nm = 0, i0 = 0;
  if constexpr (std::is_same_v<T, double>) {
    if (l.stride() == 1 && n >= 16 && simd::has_avx2()) {
      const ImageSums h = double_images_avx2(l.ptr, n, flip, words, s.missing);
      missing = s.missing.data();
      room = s.missing.size();
      mn = h.mn, mx = h.mx, any = h.any, all = h.all, nm = h.nm;
      i0 = n - n % 4;
    }
  }
  for (size_t i = i0; i < n; ++i) {
    const T& x = l[i];
    K ok = ~K(0);  // all ones where x is valid
    if constexpr (every_image) {
      if constexpr (is_nullable_v<T>) {
        ok = K(0) - static_cast<K>(x == x);
        if (nm == room) [[unlikely]] {
          missing = missing_room(s.missing, nm + 1, n);
          room = s.missing.size();
        }
        missing[nm] = static_cast<uint32_t>(i);
        nm += ok == 0;
      }
    } else if (!valid(x)) {
      s.missing.push_back(static_cast<uint32_t>(i));
      continue;
    }
    const K k = image(value(x), flip);
    if constexpr (every_image) words[i] = k;
    const K lo = k | ~ok, hi = k & ok;
    mn = std::min(mn, lo);
    mx = std::max(mx, hi);
    any |= hi;
    all &= lo;
  }
  // Whether the lane is already sorted (nothing to do after the words are
  // made), or strictly sorted the other way (the words are made back to
  // front; ties go the ordinary way, so that equal values keep their lane
  // order): read only while either may hold, a few values of most lanes.
  bool in_order = true, in_reverse = true;
  {
    K prev = 0;
    bool seen = false;
    for (size_t i = 0; i < n && (in_order || in_reverse); ++i) {
      const T& x = l[i];
      if (!valid(x)) continue;
      const K k = image(value(x), flip);
      in_order &= k >= prev;
      in_reverse &= !seen || k < prev;
      prev = k;
      seen = true;
    }
  }
  if constexpr (every_image && is_nullable_v<T>) s.missing.resize(nm);
  const size_t m = n - s.missing.size();
  r.m = m;
  if (m == 0) return r;
  if (positions_only && m == n && (in_order || in_reverse)) {
    r.run = in_order ? 1 : -1;
    return r;
  }
  if (n >= pool::kInterruptWork) pool::check_interrupt();
  // 2. the word layout
  const WordLayout w = word_layout(n, m, mn, mx, any ^ all);
  const int b = w.b, shift = w.shift;
  const K span = mx - mn;
  const auto word_of = [&](K k, size_t i) { return static_cast<uint64_t>(static_cast<K>(k - mn) >> shift) << b | i; };
  // 3. the words
  if (in_reverse && !in_order) {
    for (size_t i = 0, j = m; i < n; ++i)
      if (valid(l[i])) words[--j] = word_of(image(value(l[i]), flip), i);
  } else if constexpr (every_image) {
    // (in place: the word of the value at i goes to j <= i; a missing
    // value's is written over by the next valid one's)
    size_t i = 0, j = 0;
    if (n >= 16 && simd::has_avx2()) {
      const WordsMade h = words_avx2(words, n, mn, span, K(~K(0)), shift, b);
      i = h.i, j = h.j;
    }
    for (; i < n; ++i) {
      const K k = static_cast<K>(words[i]);
      words[j] = word_of(k, i);
      j += static_cast<K>(k - mn) <= span;
    }
  } else {
    for (size_t i = 0, j = 0; i < n; ++i)
      if (valid(l[i])) words[j++] = word_of(image(value(l[i]), flip), i);
  }
  // 4. sort, 5. repair
  sort_words(r, w, in_order, in_reverse, s);
  return r;
}

// ceil(v) as I32, saturated; NaN gives 0 (a group number of split_group).
inline int32_t group_number(double v) {
  if (std::isnan(v)) return 0;
  const double c = std::ceil(v);
  if (c <= -2147483648.0) return std::numeric_limits<int32_t>::min();
  if (c >= 2147483647.0) return std::numeric_limits<int32_t>::max();
  return static_cast<int32_t>(c);
}

// What the operations make of a sorted lane (missing: the lane positions of
// its missing values, in lane order).
void argsort_out(const SortedLane& r, const std::vector<uint32_t>& missing, Lane<int32_t> out);
void rank_out(const SortedLane& r, const std::vector<uint32_t>& missing, Lane<double> out, bool pct);
void split_group_out(const SortedLane& r, const std::vector<uint32_t>& missing, Lane<int32_t> out, double group);

}  // namespace vornix::order
