// argsort, rank and split_group: the positions of every lane sorted by value.
//
// The positions of a lane's valid values are sorted by value
// (sort_positions.hpp); the positions of missing values follow in lane
// order.  Ranks walk the sorted pairs once,
// ties (equal images) sharing the mean of their positions.
#include <cmath>

#include "order_ops.hpp"
#include "sort_positions.hpp"

namespace vornix {

using namespace order;

namespace {

template <class T>
void argsort_lane(PackedScratch& s, Lane<const T> in, Lane<int32_t> out, bool rev) {
  const SortedLane<T> r = sort_positions(in, rev, s, true);
  if (r.run > 0)
    for (size_t k = 0; k < r.m; ++k) out[k] = static_cast<int32_t>(k);
  else if (r.run < 0)
    for (size_t k = 0; k < r.m; ++k) out[k] = static_cast<int32_t>(r.m - 1 - k);
  else
    for (size_t k = 0; k < r.m; ++k) out[k] = static_cast<int32_t>(r.position(k));
  for (size_t k = 0; k < s.missing.size(); ++k) out[r.m + k] = static_cast<int32_t>(s.missing[k]);
}

// Calls put(position, rank) for every valid value of a sorted lane; a tied
// run at 1-based places a..b gets (a + b) / 2.
template <class T, class Put>
void walk_ranks(const SortedLane<T>& r, Put&& put) {
  const size_t m = r.m;
  size_t j = 0;
  while (j < m) {
    size_t e = j;
    while (e + 1 < m && r.same_as_previous(e + 1)) ++e;
    const double rank = e == j ? static_cast<double>(j + 1) : static_cast<double>(j + e + 2) * 0.5;
    for (size_t k = j; k <= e; ++k) put(r.position(k), rank);
    j = e + 1;
  }
}

template <class T>
void rank_lane(PackedScratch& s, Lane<const T> in, Lane<double> out, bool rev, bool pct) {
  const SortedLane<T> r = sort_positions(in, rev, s);
  for (uint32_t p : s.missing) out[p] = std::numeric_limits<double>::quiet_NaN();
  if (pct) {
    const double cnt = static_cast<double>(r.m);
    walk_ranks(r, [&](uint32_t p, double rank) { out[p] = rank / cnt; });
  } else {
    walk_ranks(r, [&](uint32_t p, double rank) { out[p] = rank; });
  }
}

// ceil(v) as I32, saturated; NaN gives 0.
inline int32_t group_number(double v) {
  if (std::isnan(v)) return 0;
  const double c = std::ceil(v);
  if (c <= -2147483648.0) return std::numeric_limits<int32_t>::min();
  if (c >= 2147483647.0) return std::numeric_limits<int32_t>::max();
  return static_cast<int32_t>(c);
}

template <class T>
void split_group_lane(PackedScratch& s, Lane<const T> in, Lane<int32_t> out, bool rev, double group) {
  const SortedLane<T> r = sort_positions(in, rev, s);
  for (uint32_t p : s.missing) out[p] = 0;
  const double cnt = static_cast<double>(r.m);
  walk_ranks(r, [&](uint32_t p, double rank) { out[p] = group_number((group * rank) / cnt); });
}

// Runs kernel(scratch, in_lane, out_lane) over every lane of `arr`, into a
// new U array of its shape.
template <class U, class Kernel>
ArrOk map_sorted_lanes(const ArrOk& arr, OrderAxis ap, Kernel&& kernel) {
  return dispatch<NumericTypes>(arr, [&]<class T>(const ArbArray<T>& a) {
    const NdView<const T> view = a.view();
    const Lanes<const T> lanes(view, ap.axis);
    check_lane_len(lanes.len());
    NdArray<U> out = alloc_same_shape<U>(view);
    for_lane_pairs<PackedScratch>(lanes.v, lane_view(out, lanes), lanes.axis, ap.par,
                                  [&](PackedScratch& s, Lane<const T> in, Lane<U> o) { kernel(s, in, o); });
    return ArrOk(std::move(out));
  });
}

}  // namespace

ArrOk order_argsort(const ArrOk& arr, bool rev, OrderAxis ap) {
  return map_sorted_lanes<int32_t>(arr, ap, [rev](PackedScratch& s, auto in, Lane<int32_t> o) {
    argsort_lane(s, in, o, rev);
  });
}

ArrOk order_rank(const ArrOk& arr, bool pct, bool rev, OrderAxis ap) {
  return map_sorted_lanes<double>(arr, ap, [rev, pct](PackedScratch& s, auto in, Lane<double> o) {
    rank_lane(s, in, o, rev, pct);
  });
}

void spearman_rank(const ArrOk& arr, Lane<double> out) {
  using Ranked = TypeList<int32_t, int64_t, float, double>;
  dispatch<Ranked>(arr, [&]<class T>(const ArbArray<T>& a) {
    const NdView<const T> view = a.view();
    if (view.ndim() != 1) throw StrError("the array to rank must have one dimension");
    const size_t n = view.shape[0];
    if (out.len < n) panic("the length of the input array not equal to the length of the output array");
    check_lane_len(n);
    PackedScratch s;
    rank_lane(s, Lane<const T>(view.ptr, n, view.strides[0]), Lane<double>(out.ptr, n, out.stride()), false, false);
  });
}

ArrOk order_split_group(const ArrOk& arr, uint64_t group, bool rev, OrderAxis ap) {
  const double g = static_cast<double>(group);
  return map_sorted_lanes<int32_t>(arr, ap, [rev, g](PackedScratch& s, auto in, Lane<int32_t> o) {
    split_group_lane(s, in, o, rev, g);
  });
}

}  // namespace vornix
