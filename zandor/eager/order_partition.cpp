// partition and arg_partition: the kth + 1 first values of every lane in the
// order, or their positions.
//
// The valid values of a lane (or their (image, position) pairs) are
// gathered; when more of them than kth + 1 exist, select_nth brings the kth
// one into place and the kth + 1 first ones are kept (sorted when asked).
// Otherwise every valid value is kept, in lane order or sorted, followed by
// the lane's missing values (partition) or by -1 (arg_partition).
#include <immintrin.h>

#include <bit>
#include <cstring>

#include "order_ops.hpp"
#include "quantile.hpp"
#include "short_lanes.hpp"
#include "sort_positions.hpp"
#include "zandor/base/cpu.hpp"

namespace vornix {

using namespace order;
using sorting::Keyed;

namespace {

// Brings the kth + 1 first of vals[0, nv) (ascending) to the front, sorted
// when `sort`; with fewer, sorts them all when `sort`.  Compiled once per
// ordering type (order.hpp ordered_t).
template <class C>
void select_first(C* vals, size_t nv, size_t kth, bool sort) {
  const ValueLess<C, false> less;
  if (kth + 1 < nv) {
    sorting::select_nth(vals, vals + kth, vals + nv, less);
    if (sort) sorting::pdq_sort(vals, vals + kth + 1, less);
  } else if (sort) {
    sorting::pdq_sort(vals, vals + nv, less);
  }
}

// The valid doubles of a contiguous lane, negated when `negate`, into b (room
// for n), eight a turn; returns their number.  The same values in the same
// order as gather_valid: the scalar gather's store of each cell waited on the
// count of the cells before it, and took a quarter of a long lane's partition.
// (Each turn stores all eight slots at b + m; m <= i keeps them inside b.)
[[gnu::target(VX_AVX512)]] size_t gather_valid_doubles_avx512(const double* p, size_t n, double* b, bool negate) {
  const __m512d sign = _mm512_castsi512_pd(_mm512_set1_epi64(negate ? INT64_MIN : 0));
  size_t m = 0, i = 0;
  for (; i + 8 <= n; i += 8) {
    const __m512d x = _mm512_loadu_pd(p + i);
    const __mmask8 ok = _mm512_cmp_pd_mask(x, x, _CMP_ORD_Q);
    _mm512_storeu_pd(b + m, _mm512_maskz_compress_pd(ok, _mm512_xor_pd(x, sign)));
    m += static_cast<size_t>(std::popcount(static_cast<unsigned>(ok)));
  }
  for (; i < n; ++i) {
    const double x = p[i];
    b[m] = negate ? -x : x;
    m += x == x;
  }
  return m;
}

template <class T>
size_t gather_ordered(Lane<const T> in, ordered_t<value_t<T>>* vals, bool desc) {
  if constexpr (std::is_same_v<T, double>)
    if (in.stride() == 1 && in.len >= 8 && simd::has_avx512())
      return gather_valid_doubles_avx512(in.ptr, in.len, vals, desc);
  return gather_valid(in, vals, [desc](value_t<T> v) { return to_ordered(v, desc); });
}

template <class T>
void partition_lane(OrderScratch& s, Lane<const T> in, Lane<T> out, size_t kth, bool sort, bool desc) {
  using V = value_t<T>;
  using C = ordered_t<V>;
  const size_t n = in.len;
  C* vals = s.vals_as<C>(n);
  const size_t nv = gather_ordered(in, vals, desc);
  select_first(vals, nv, kth, sort);
  const size_t m = out.len;  // kth + 1 (the caller clamps kth below n)
  size_t w = 0;
  if constexpr (std::is_same_v<T, C>)
    if (!desc && out.stride() == 1) {  // the ordered values are the cells
      w = std::min(nv, m);
      std::memcpy(out.ptr, vals, w * sizeof(T));
    }
  for (; w < nv && w < m; ++w) out[w] = T(from_ordered<V>(vals[w], desc));
  if constexpr (is_nullable_v<T>)
    for (size_t i = 0; i < n && w < m; ++i)
      if (!valid(in[i])) out[w++] = in[i];
}

// keyed_valid of a contiguous double lane, eight cells a turn where all eight
// are valid: their images and positions are interleaved into eight packed
// (image, position) pairs, 96 bytes, by two permutes (the scalar loop's
// image, strided load and 12-byte store per cell took 40% of arg_partition).
// A turn with a missing value goes cell by cell, as keyed_valid does.
[[gnu::target(VX_AVX512)]] size_t keyed_valid_doubles_avx512(const double* p, size_t n, bool desc, KeyedScratch& s) {
  const uint64_t flip = flip_of<double>(desc);
  s.missing.clear();
  sorting::Keyed<uint64_t>* keyed = s.keyed.get(n);
  char* bytes = reinterpret_cast<char*>(keyed);
  static_assert(sizeof(sorting::Keyed<uint64_t>) == 12);
  // dwords of the pairs: image low, image high, position; positions come
  // from the second operand (16 + lane)
  const __m512i first_pairs = _mm512_setr_epi32(0, 1, 16, 2, 3, 17, 4, 5, 18, 6, 7, 19, 8, 9, 20, 10);
  const __m512i last_pairs = _mm512_setr_epi32(11, 21, 12, 13, 22, 14, 15, 23, 0, 0, 0, 0, 0, 0, 0, 0);
  const __m512i top = _mm512_set1_epi64(static_cast<int64_t>(uint64_t(1) << 63));
  const __m512i flips = _mm512_set1_epi64(static_cast<int64_t>(flip));
  const __m512i eight = _mm512_set1_epi32(8);
  __m512i pos = _mm512_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7, 0, 0, 0, 0, 0, 0, 0, 0);
  size_t m = 0, i = 0;
  auto one = [&](size_t j) {
    const double x = p[j];
    if (x != x)
      s.missing.push_back(static_cast<uint32_t>(j));
    else
      keyed[m++] = {static_cast<uint64_t>(image(x, flip)), static_cast<uint32_t>(j)};
  };
  for (; i + 8 <= n; i += 8, pos = _mm512_add_epi32(pos, eight)) {
    const __m512d x = _mm512_loadu_pd(p + i);
    if (_mm512_cmp_pd_mask(x, x, _CMP_ORD_Q) != 0xFF) {
      for (size_t j = i; j < i + 8; ++j) one(j);
      continue;
    }
    // radix_key: the bits of x + 0 (no -0), all flipped when negative, else
    // the top bit set; then the direction's flip
    const __m512i b = _mm512_castpd_si512(_mm512_add_pd(x, _mm512_setzero_pd()));
    const __m512i key = _mm512_xor_si512(_mm512_xor_si512(b, _mm512_or_si512(_mm512_srai_epi64(b, 63), top)), flips);
    _mm512_storeu_si512(bytes + 12 * m, _mm512_permutex2var_epi32(key, first_pairs, pos));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(bytes + 12 * m + 64),
                        _mm512_castsi512_si256(_mm512_permutex2var_epi32(key, last_pairs, pos)));
    m += 8;
  }
  for (; i < n; ++i) one(i);
  return m;
}

template <class T>
size_t keyed_valid_of(Lane<const T> in, bool desc, KeyedScratch& s) {
  if constexpr (std::is_same_v<T, double>)
    if (in.stride() == 1 && in.len >= 8 && simd::has_avx512())
      return keyed_valid_doubles_avx512(in.ptr, in.len, desc, s);
  return keyed_valid(in, desc, s);
}

// The positions of the kth + 1 first valid values of a lane whose (image,
// position) pairs are in s.keyed; -1 beyond the valid values.
void arg_partition_keyed(KeyedScratch& s, size_t nv, Lane<int32_t> out, size_t kth, bool sort) {
  const size_t m = out.len;
  auto* kv = s.keyed.data();
  const sorting::KeyLess less;
  size_t w = 0;
  if (kth + 1 < nv) {
    sorting::select_nth(kv, kv + kth, kv + nv, less);
    if (sort) sorting::pdq_sort(kv, kv + kth + 1, less);
    for (; w < m; ++w) out[w] = static_cast<int32_t>(kv[w].pos);
    return;
  }
  if (sort) sorting::pdq_sort(kv, kv + nv, less);
  for (; w < nv && w < m; ++w) out[w] = static_cast<int32_t>(kv[w].pos);
  for (; w < m; ++w) out[w] = -1;
}

// Every valid value kept, in order: the sorted positions, then -1.
void arg_partition_sorted(const SortedLane& r, Lane<int32_t> out) {
  const size_t m = out.len;
  size_t w = 0;
  for (; w < r.m && w < m; ++w) out[w] = static_cast<int32_t>(r.position(w));
  for (; w < m; ++w) out[w] = -1;
}

template <class T>
void arg_partition_lane(OrderScratch& s, Lane<const T> in, Lane<int32_t> out, size_t kth, bool sort, bool rev) {
  if (sort && kth + 1 >= in.len)  // every valid value is kept, in order
    return arg_partition_sorted(sort_positions(in, rev, s.packed), out);
  arg_partition_keyed(s.keyed, keyed_valid_of(in, rev, s.keyed), out, kth, sort);
}

// Lanes of at most kShortLane values, a run at a time (short_lanes.hpp):
// the cells at the first kth + 1 slots of stable_order, or (Arg) their
// positions and -1 beyond the valid values.  The valid values are kept in
// lane order when they need not be sorted and all of them are kept.
template <class T, bool Arg, size_t NO>
void short_partition(LaneRun<const Cell<sizeof(T)>> in, LaneRun<Cell<NO>> out, bool sort, bool desc) {
  const size_t n = in.len, m = out.len;
  counted([&] {
    keyed_lanes<T>(in, flip_of<value_t<T>>(desc), [&](size_t r, const ShortKeys& s) {
      const bool in_lane_order = !sort && m >= s.m;
      if constexpr (Arg) {
        uint8_t at[kShortLane];
        stable_order<T>(n, s, in_lane_order, [&](size_t slot, size_t i) { at[slot] = static_cast<uint8_t>(i); });
        const Lane<int32_t> o = typed<int32_t>(out[r]);
        for (size_t w = 0; w < m; ++w) o[w] = w < s.m ? int32_t{at[w]} : -1;
      } else {
        // (the cells go to their slots as they are read: a read of each kept
        // one at its position waited for the position; when a contiguous
        // output lane keeps every slot, the slots are the output's.  One
        // ordering for both: a second copy of it made the lanes that keep
        // part of their slots slower)
        const Lane<const T> l = typed<T>(in[r]);
        const Lane<T> o = typed<T>(out[r]);
        T slots[kShortLane];
        const bool straight = m == n && o.stride() == 1;
        T* to = straight ? o.ptr : slots;
        stable_order<T>(n, s, in_lane_order, [&](size_t slot, size_t i) { to[slot] = l[i]; });
        if (straight) return;
        for (size_t w = 0; w < m; ++w) {
          o[w] = slots[w];
          asm("" : "+r"(w));  // (a copy of a few cells, not a call to memmove)
        }
      }
    });
  });
}

// The output of a partition: the input's shape with kth + 1 (at most the
// lane length) along the axis; row-major for row-major input, else
// column-major.
template <class U, class T>
NdArray<U> partition_output(const NdView<const T>& view, const Lanes<const T>& lanes, size_t& kth) {
  const size_t n = lanes.len();
  if (n > 0) kth = std::min<uint64_t>(kth, n - 1);
  if (lanes.zero_d) return NdArray<U>::uninit(Shape{});
  Shape shape = view.shape;
  shape[lanes.axis] = n == 0 ? 0 : kth + 1;
  return alloc_row_or_col<U>(view, std::move(shape));
}

}  // namespace

ArrOk order_partition(const ArrOk& arr, uint64_t kth, bool sort, bool rev, OrderAxis ap) {
  return dispatch<NumericTypes>(arr, [&]<class T>(const ArbArray<T>& a) {
    const NdView<const T> view = a.view();
    const Lanes<const T> lanes(view, ap.axis);
    check_lane_len(lanes.len());
    size_t k = kth;
    NdArray<T> out = partition_output<T>(view, lanes, k);
    if (lanes.len() == 0) return ArrOk(std::move(out));
    const NdView<T> ov = lane_view(out, lanes);
    if (lanes.len() <= kShortLane) {
      constexpr size_t N = sizeof(T);
      walk_lane_pair_runs<N, N>(as_cells(lanes.v), as_cells(ov), lanes.axis, ap.par,
                                [&](OrderScratch&, LaneRun<const Cell<N>> i, LaneRun<Cell<N>> o) {
                                  short_partition<T, false>(i, o, sort, rev);
                                });
      return ArrOk(std::move(out));
    }
    for_lane_pairs(lanes.v, ov, lanes.axis, ap.par, [&](OrderScratch& s, Lane<const T> in, Lane<T> o) {
      partition_lane(s, in, o, k, sort, rev);
    });
    return ArrOk(std::move(out));
  });
}

ArrOk order_arg_partition(const ArrOk& arr, uint64_t kth, bool sort, bool rev, OrderAxis ap) {
  return dispatch<NumericTypes>(arr, [&]<class T>(const ArbArray<T>& a) {
    const NdView<const T> view = a.view();
    const Lanes<const T> lanes(view, ap.axis);
    check_lane_len(lanes.len());
    size_t k = kth;
    NdArray<int32_t> out = partition_output<int32_t>(view, lanes, k);
    if (lanes.len() == 0) return ArrOk(std::move(out));
    const NdView<int32_t> ov = lane_view(out, lanes);
    if (lanes.len() <= kShortLane) {
      constexpr size_t N = sizeof(T);
      walk_lane_pair_runs<N, 4>(as_cells(lanes.v), as_cells(ov), lanes.axis, ap.par,
                                [&](OrderScratch&, LaneRun<const Cell<N>> i, LaneRun<Cell<4>> o) {
                                  short_partition<T, true>(i, o, sort, rev);
                                });
      return ArrOk(std::move(out));
    }
    for_lane_pairs(lanes.v, ov, lanes.axis, ap.par, [&](OrderScratch& s, Lane<const T> in, Lane<int32_t> o) {
      arg_partition_lane(s, in, o, k, sort, rev);
    });
    return ArrOk(std::move(out));
  });
}

}  // namespace vornix
