// argsort, rank and split_group: the positions of every lane sorted by value.
//
// The positions of a lane's valid values are sorted by value
// (sort_positions.hpp); the positions of missing values follow in lane
// order.  Ranks walk the sorted pairs once,
// ties (equal images) sharing the mean of their positions.
#include "order_ops.hpp"
#include "short_lanes.hpp"
#include "sort_positions.hpp"

namespace vornix {

using namespace order;

namespace {

// A new U array of the input's shape, every lane written by the kernel, or
// by short_kernel when lanes are short (compiled once per element size and
// output type).
template <class U, size_t N>
NdArray<U> sorted_lanes(const NdView<const Cell<N>>& view, OrderAxis ap, PairKernel<N, sizeof(U)> kernel,
                        PairRunKernel<N, sizeof(U)> short_kernel) {
  // nothing to order, whatever the axis (as the shifts and running sums)
  if (view.ndim() > 0 && view.size() == 0) return alloc_same_shape<U>(view);
  const Lanes<const Cell<N>> lanes(view, ap.axis);
  check_lane_len(lanes.len());
  NdArray<U> out = alloc_same_shape<U>(view);
  const auto ov = as_cells(lane_view(out, lanes));
  if (lanes.len() >= 1 && lanes.len() <= kShortLane)
    walk_lane_pair_runs<N, sizeof(U)>(lanes.v, ov, lanes.axis, ap.par, short_kernel);
  else
    walk_lane_pairs<N, sizeof(U)>(lanes.v, ov, lanes.axis, ap.par, kernel);
  return out;
}

// Runs kernel(scratch, in_lane, out_lane) over every lane of `arr`, into a
// new U array of its shape; short lanes run short_kernel(type_identity<T>,
// in_run, out_run) instead (short_lanes.hpp).
template <class U, class Kernel, class Short>
ArrOk map_sorted_lanes(const ArrOk& arr, OrderAxis ap, Kernel&& kernel, Short&& short_kernel) {
  return dispatch<NumericTypes>(arr, [&]<class T>(const ArbArray<T>& a) {
    constexpr size_t N = sizeof(T), NO = sizeof(U);
    return ArrOk(sorted_lanes<U, N>(
        as_cells(a.view()), ap,
        [&](OrderScratch& s, Lane<const Cell<N>> in, Lane<Cell<NO>> o) { kernel(s.packed, typed<T>(in), typed<U>(o)); },
        [&](OrderScratch&, LaneRun<const Cell<N>> in, LaneRun<Cell<NO>> o) {
          short_kernel(std::type_identity<T>{}, in, o);
        }));
  });
}

}  // namespace

ArrOk order_argsort(const ArrOk& arr, bool rev, OrderAxis ap) {
  return map_sorted_lanes<int32_t>(
      arr, ap,
      [rev](PackedScratch& s, auto in, Lane<int32_t> o) {
        argsort_out(sort_positions(in, rev, s, true), s.missing, o);
      },
      [rev]<class T>(std::type_identity<T>, auto in, auto o) { short_argsort<T>(in, o, rev); });
}

ArrOk order_rank(const ArrOk& arr, bool pct, bool rev, OrderAxis ap) {
  constexpr double nan = std::numeric_limits<double>::quiet_NaN();
  return map_sorted_lanes<double>(
      arr, ap,
      [rev, pct](PackedScratch& s, auto in, Lane<double> o) { rank_out(sort_positions(in, rev, s), s.missing, o, pct); },
      [rev, pct]<class T>(std::type_identity<T>, auto in, auto o) {
        if (pct)
          short_ranks<T, double>(in, o, rev, nan, [](double rank, double cnt) { return rank / cnt; });
        else
          short_ranks<T, double>(in, o, rev, nan, [](double rank, double) { return rank; });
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
    rank_out(sort_positions(Lane<const T>(view.ptr, n, view.strides[0]), false, s), s.missing,
             Lane<double>(out.ptr, n, out.stride()), false);
  });
}

ArrOk order_split_group(const ArrOk& arr, uint64_t group, bool rev, OrderAxis ap) {
  const double g = static_cast<double>(group);
  return map_sorted_lanes<int32_t>(
      arr, ap,
      [rev, g](PackedScratch& s, auto in, Lane<int32_t> o) { split_group_out(sort_positions(in, rev, s), s.missing, o, g); },
      [rev, g]<class T>(std::type_identity<T>, auto in, auto o) {
        short_ranks<T, int32_t>(in, o, rev, 0, [g](double rank, double cnt) { return group_number((g * rank) / cnt); });
      });
}

}  // namespace vornix
