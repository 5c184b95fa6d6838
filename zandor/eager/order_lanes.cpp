// The lane walks of the orderings, compiled once per element size.
#include "order_lanes.hpp"

#include <cstring>

#include "zandor/base/interrupt_pace.hpp"

namespace vornix::order {

void check_lane_len(size_t n) {
  if (n > kMaxLane)
    throw StrError("lane of " + std::to_string(n) + " elements is too long: positions are 32-bit (at most " +
                   std::to_string(kMaxLane) + ")");
}

namespace {

// Runs body(scratch, j) for every j in [0, n): on the pool when `par` and
// there is more than one, each task with its own scratch.  Each j is about
// `work` elements of work (asking for an interrupt is paced by it).
template <class Scratch, class Body>
void lanes_with(size_t n, size_t work, bool par, Body&& body) {
  if (n == 0) return;
  const size_t every = pool::interrupt_mask(work);
  if (par && n > 1) {
    pool::parallel_for(n, [&](size_t b, size_t e) {
      Scratch s;
      for (size_t j = b; j < e; ++j) {
        pool::check_interrupt_every(j - b, every);
        body(s, j);
      }
    });
  } else {
    Scratch s;
    for (size_t j = 0; j < n; ++j) {
      pool::check_interrupt_every(j, every);
      body(s, j);
    }
  }
}

// The kernel's scratch with room for a group of lanes copied out of a
// strided layout.
template <class CI, class CO>
struct GroupScratch {
  OrderScratch s;
  RawBuf<CI> in;
  RawBuf<CO> out;
};

// Lanes copied at a time from neighbouring strided lanes: a cache line of
// each row (fewer when the lanes are long).
template <size_t N>
inline constexpr size_t kGroup = std::max<size_t>(8, 64 / N);

}  // namespace

void for_lanes(size_t n, size_t len, bool par, FunctionRef<void(OrderScratch&, size_t)> body) {
  lanes_with<OrderScratch>(n, len, par, body);
}

template <size_t NI, size_t NO>
void walk_lane_pairs(const NdView<const Cell<NI>>& in, const NdView<Cell<NO>>& out, size_t axis, bool par,
                     PairKernel<NI, NO> kernel) {
  using CI = Cell<NI>;
  using CO = Cell<NO>;
  const size_t n = in.shape[axis], m = out.shape[axis];
  if (n == 0 && m == 0) return;  // empty lanes: nothing to read or write
  const ptrdiff_t si = in.strides[axis], so = out.strides[axis];
  const size_t nd = in.ndim();
  const size_t inner = axis + 1 == nd ? nd - 2 : nd - 1;  // the axis along which lanes are numbered first
  // a group's copies stay within a few MiB a task: fewer lanes for long ones
  const size_t fit = (size_t(16) << 20) / std::max<size_t>(1, n * NI + m * NO);
  const size_t G = std::min(kGroup<NI>, fit);
  const bool grouped = nd >= 2 && n >= 2 && si != 1 && in.strides[inner] == 1 && out.strides[inner] == 1 &&
                       in.shape[inner] >= 2 && G >= 2;
  if (!grouped) {
    lanes_with<OrderScratch>(in.lane_count(axis), n, par, [&](OrderScratch& s, size_t j) {
      kernel(s, Lane<const CI>(in.lane_start(axis, j), n, si), Lane<CO>(out.lane_start(axis, j), m, so));
    });
    return;
  }
  const size_t width = in.shape[inner];        // neighbouring lanes in a row
  const size_t per_row = (width + G - 1) / G;  // groups in a row
  const size_t rows = in.lane_count(axis) / width;
  using GS = GroupScratch<CI, CO>;
  lanes_with<GS>(rows * per_row, G * n, par, [&](GS& gs, size_t u) {
    const size_t j0 = (u / per_row) * width + (u % per_row) * G;  // first lane of the group
    const size_t g = std::min(G, width - (u % per_row) * G);
    const CI* pi = in.lane_start(axis, j0);
    CO* po = out.lane_start(axis, j0);
    CI* ti = gs.in.get(G * n);
    CO* to = gs.out.get(G * m);
    for (size_t i = 0; i < n; ++i) {
      const CI* row = pi + static_cast<ptrdiff_t>(i) * si;
      for (size_t k = 0; k < g; ++k) ti[k * n + i] = row[k];
    }
    for (size_t k = 0; k < g; ++k) kernel(gs.s, Lane<const CI>(ti + k * n, n, 1), Lane<CO>(to + k * m, m, 1));
    for (size_t i = 0; i < m; ++i) {
      CO* row = po + static_cast<ptrdiff_t>(i) * so;
      for (size_t k = 0; k < g; ++k) row[k] = to[k * m + i];
    }
  });
}

template <size_t NI>
void walk_lane_values(const NdView<const Cell<NI>>& in, size_t axis, const NdView<double>& out, bool par,
                      FunctionRef<double(OrderScratch&, Lane<const Cell<NI>>)> kernel) {
  const size_t n = in.shape[axis];
  const ptrdiff_t si = in.strides[axis];
  lanes_with<OrderScratch>(in.lane_count(axis), n, par, [&](OrderScratch& s, size_t j) {
    // (an empty lane starts at the base: no pointer is formed from one that may be null)
    out.at_flat(j) = kernel(s, Lane<const Cell<NI>>(n == 0 ? in.ptr : in.lane_start(axis, j), n, si));
  });
}

// How the lanes of a view split into runs: lanes are numbered row-major over
// every axis but `axis`, and those along the last of the others longer than
// 1 (`inner`) follow each other at its stride.  A run is at most kRunLanes
// lanes of one row of them.
inline constexpr size_t kRunLanes = 512;
struct LaneRuns {
  size_t inner = 0;  // the axis of neighbouring lanes; none when width is 1
  size_t width = 1;  // lanes in a row
  size_t per_row = 1;
  size_t rows = 0;
  size_t count() const { return rows * per_row; }
  // the first lane of run u and its number of lanes
  std::pair<size_t, size_t> run(size_t u) const {
    const size_t c = u % per_row;
    return {(u / per_row) * width + c * kRunLanes, std::min(kRunLanes, width - c * kRunLanes)};
  }
};
static LaneRuns runs_of(const Shape& shape, size_t axis, size_t lanes) {
  LaneRuns r;
  const size_t nd = shape.size();
  for (size_t i = nd; i-- > 0;) {
    if (i == axis || shape[i] == 1) continue;
    r.inner = i;
    r.width = shape[i];
    break;
  }
  if (r.width == 0 || lanes == 0) return r;
  r.per_row = (r.width + kRunLanes - 1) / kRunLanes;
  r.rows = lanes / r.width;
  return r;
}

template <size_t NI, size_t NO>
void walk_lane_pair_runs(const NdView<const Cell<NI>>& in, const NdView<Cell<NO>>& out, size_t axis, bool par,
                         PairRunKernel<NI, NO> kernel) {
  const size_t n = in.shape[axis], m = out.shape[axis];
  const LaneRuns r = runs_of(in.shape, axis, in.lane_count(axis));
  const ptrdiff_t si = in.strides[axis], so = out.strides[axis];
  const ptrdiff_t di = r.width > 1 ? in.strides[r.inner] : 0, dout = r.width > 1 ? out.strides[r.inner] : 0;
  lanes_with<OrderScratch>(r.count(), kRunLanes * std::max<size_t>(n, 1), par, [&](OrderScratch& s, size_t u) {
    const auto [j0, g] = r.run(u);
    kernel(s, LaneRun<const Cell<NI>>{in.lane_start(axis, j0), n, si, di, g},
           LaneRun<Cell<NO>>{out.lane_start(axis, j0), m, so, dout, g});
  });
}

template <size_t NI>
void walk_lane_value_runs(const NdView<const Cell<NI>>& in, size_t axis, const NdView<double>& out, bool par,
                          ValueRunKernel<NI> kernel) {
  const size_t n = in.shape[axis];
  const LaneRuns r = runs_of(in.shape, axis, in.lane_count(axis));
  const ptrdiff_t si = in.strides[axis];
  const ptrdiff_t di = r.width > 1 ? in.strides[r.inner] : 0;
  // (out holds the shape without `axis`: inner is one axis lower beyond it)
  const ptrdiff_t dout = r.width > 1 ? out.strides[r.inner > axis ? r.inner - 1 : r.inner] : 0;
  lanes_with<OrderScratch>(r.count(), kRunLanes * std::max<size_t>(n, 1), par, [&](OrderScratch& s, size_t u) {
    const auto [j0, g] = r.run(u);
    // (an empty lane starts at the base: no pointer is formed from one that may be null)
    kernel(s, LaneRun<const Cell<NI>>{n == 0 ? in.ptr : in.lane_start(axis, j0), n, si, di, g}, &out.at_flat(j0), dout);
  });
}

#define VORNIX_ORDER_RUN_DEF(NI, NO)                                                                               \
  template void walk_lane_pair_runs<NI, NO>(const NdView<const Cell<NI>>&, const NdView<Cell<NO>>&, size_t, bool, \
                                            PairRunKernel<NI, NO>);
VORNIX_ORDER_PAIRS(VORNIX_ORDER_RUN_DEF)
#undef VORNIX_ORDER_RUN_DEF

#define VORNIX_ORDER_PAIR_DEF(NI, NO)                                                                               \
  template void walk_lane_pairs<NI, NO>(const NdView<const Cell<NI>>&, const NdView<Cell<NO>>&, size_t, bool, \
                                        PairKernel<NI, NO>);
VORNIX_ORDER_PAIRS(VORNIX_ORDER_PAIR_DEF)
#undef VORNIX_ORDER_PAIR_DEF
#define VORNIX_ORDER_VALUES_DEF(NI)                                                                           \
  template void walk_lane_values<NI>(const NdView<const Cell<NI>>&, size_t, const NdView<double>&, bool,     \
                                     FunctionRef<double(OrderScratch&, Lane<const Cell<NI>>)>);              \
  template void walk_lane_value_runs<NI>(const NdView<const Cell<NI>>&, size_t, const NdView<double>&, bool, \
                                         ValueRunKernel<NI>);
VORNIX_ORDER_SIZES(VORNIX_ORDER_VALUES_DEF)
#undef VORNIX_ORDER_VALUES_DEF

}  // namespace vornix::order
