// The walks of the lane transforms over arrays of cells, compiled once for
// every pair of element sizes (transform_frame.hpp).
#include "transform_frame.hpp"

#include "zandor/base/lane_plan.hpp"

namespace vornix::transform {

namespace {

// Whether an output of out_bytes, written from in_bytes of cells by
// `writers` threads, goes out with streaming stores: from kStreamBytes of
// output where it and the cells read pass the last-level cache, and with
// several threads writing only from as many bytes of cells (their plain
// stores into that cache outrun the memory the streamed ones share).  F64
// outputs of I32 / F32 cells: diff of 2.5e6 on one thread in 0.82-0.93 of
// the time, diff and shift of 3e6 - 4e6 on two in 0.62-0.84.  A heavy op
// (pct_change, bound by its division: 1.03-1.06 of the time on one thread
// with plain stores) streams from kStreamBytes of output whatever it reads.
bool stream_output(size_t out_bytes, size_t in_bytes, size_t writers, bool heavy) {
  if (out_bytes < kStreamBytes) return false;
  if (heavy) return true;
  return writers > 1 ? in_bytes >= kStreamBytes : out_bytes + in_bytes >= kStreamTouched;
}

// Positions [r0, r1) of one lane of n (first element p, stride s; output q,
// stride so).
template <class T, class U>
void lag_lane(const LagKernel<T, U>& k, const T* p, ptrdiff_t s, U* q, ptrdiff_t so, size_t n, int64_t lag, size_t r0,
              size_t r1, const U& edge, bool nt) {
  size_t c0, c1;
  partnered(n, lag, c0, c1);
  const size_t b = std::clamp(c0, r0, r1), e = std::clamp(c1, b, r1);  // [b, e): positions with a partner
  auto fill = [&](size_t f0, size_t f1) {
    if (so == 1)
      std::fill(q + f0, q + f1, edge);
    else
      for (size_t i = f0; i < f1; ++i) q[static_cast<ptrdiff_t>(i) * so] = edge;
  };
  fill(r0, b);
  if (b < e) {
    if (s == 1 && so == 1) {
      k.runs(k.op, p + b, 0, -static_cast<ptrdiff_t>(lag), q + b, 0, e - b, 1, nt);
    } else if (s == -1 && so == 1 && k.down) {
      k.down(k.op, p - static_cast<ptrdiff_t>(b), static_cast<ptrdiff_t>(lag), q + b, e - b, nt);
    } else {
      k.strided(k.op, p, s, -static_cast<ptrdiff_t>(lag) * s, q, so, b, e);
    }
  }
  fill(e, r1);
}

// The same for g lanes at once, ip / iq cells apart in input and output
// (k.tiled: the partner at most kLagChunk positions away).
template <class T, class U>
void lag_lanes_tiled(const LagKernel<T, U>& k, const T* p, ptrdiff_t s, ptrdiff_t ip, U* q, ptrdiff_t so,
                     ptrdiff_t iq, size_t g, size_t n, int64_t lag, size_t r0, size_t r1, const U& edge, bool nt) {
  size_t c0, c1;
  partnered(n, lag, c0, c1);
  const size_t b = std::clamp(c0, r0, r1), e = std::clamp(c1, b, r1);
  for (size_t l = 0; l < g; ++l) {
    U* o = q + static_cast<ptrdiff_t>(l) * iq;
    for (size_t i = r0; i < b; ++i) o[static_cast<ptrdiff_t>(i) * so] = edge;
    for (size_t i = e; i < r1; ++i) o[static_cast<ptrdiff_t>(i) * so] = edge;
  }
  if (b < e) k.tiled(k.op, p, s, ip, -static_cast<ptrdiff_t>(lag) * s, q, so, iq, g, b, e, nt);
}

// Rows [r0, r1) of b neighbouring lanes of n positions.
template <class T, class U>
void lag_rows(const LagKernel<T, U>& k, const T* p, ptrdiff_t s, U* q, ptrdiff_t so, size_t b, size_t n, int64_t lag,
              size_t r0, size_t r1, const U& edge, bool nt) {
  size_t c0, c1;
  partnered(n, lag, c0, c1);
  const size_t cb = std::clamp(c0, r0, r1), ce = std::clamp(c1, cb, r1);
  if (s == static_cast<ptrdiff_t>(b) && so == static_cast<ptrdiff_t>(b)) {
    // whole rows one after another (a C-order panel): the rows are one run
    std::fill(q + static_cast<ptrdiff_t>(r0) * so, q + static_cast<ptrdiff_t>(cb) * so, edge);
    if (cb < ce)
      k.runs(k.op, p + static_cast<ptrdiff_t>(cb) * s, 0, -static_cast<ptrdiff_t>(lag) * s,
                   q + static_cast<ptrdiff_t>(cb) * so, 0, (ce - cb) * b, 1, nt);
    std::fill(q + static_cast<ptrdiff_t>(ce) * so, q + static_cast<ptrdiff_t>(r1) * so, edge);
    return;
  }
  auto fill = [&](size_t f0, size_t f1) {
    for (size_t r = f0; r < f1; ++r) {
      U* o = q + static_cast<ptrdiff_t>(r) * so;
      std::fill(o, o + b, edge);
    }
  };
  fill(r0, cb);
  if (cb < ce)
    k.runs(k.op, p + static_cast<ptrdiff_t>(cb) * s, s, -static_cast<ptrdiff_t>(lag) * s,
                 q + static_cast<ptrdiff_t>(cb) * so, so, b, ce - cb, nt);
  fill(ce, r1);
}


// Lanes of a neighbouring block walked together (whole rows of most panels).
inline constexpr size_t kRowBlock = 4096;
// Elements of one task of `par`, at least.
inline constexpr size_t kTaskElems = size_t(1) << 15;

// The lanes along axis a, taken row by row where neighbouring lanes are
// adjacent in input and output.
template <class T, class U>
LanePlan make_plan(const NdView<const T>& in, const NdView<U>& out, size_t a) {
  return plan_lanes(in.shape, a, {&in.strides, &out.strides});
}

// The first elements of lanes [j0, j1) of a view along axis a, in lane order
// (row-major over the other axes), stepping along the innermost of them.
template <class E>
void lane_starts(const NdView<E>& v, size_t a, size_t j0, size_t j1, E** out) {
  if (j0 >= j1) return;
  size_t k = v.ndim() - 1;
  if (k == a) {
    if (k == 0) {
      out[0] = v.lane_start(a, j0);  // one axis: one lane
      return;
    }
    --k;
  }
  const size_t len = v.shape[k];
  const ptrdiff_t st = v.strides[k];
  E* p = v.lane_start(a, j0);
  size_t pos = j0 % len;
  for (size_t j = j0; j < j1; ++j) {
    out[j - j0] = p;
    if (++pos == len) {
      pos = 0;
      if (j + 1 < j1) p = v.lane_start(a, j + 1);
    } else {
      p += st;
    }
  }
}

// Lanes per block of the row walk: whole rows without par; with par stretches
// of rows of at least 2 KiB.
template <class T>
size_t rows_per_block(const LanePlan& pl, bool par) {
  return row_block(pl.m * pl.others, par, sizeof(T), 2048, kRowBlock);
}

}  // namespace

template <class T>
void scan_walk(const NdView<const T>& in, const NdView<T>& ov, size_t a, bool par, const ScanKernel<T>& k) {
  using U = T;
  par = par && pool::worth_sharing(in.size(), in.size() * 2 * sizeof(T));  // as lag_walk
  const LanePlan pl = make_plan(in, ov, a);
  const size_t n = pl.n;
  const ptrdiff_t si = in.strides[a], so = ov.strides[a];
  const bool nt = ov.size() * sizeof(U) >= kStreamBytes;

  if (pl.rows()) {
    const size_t block = rows_per_block<T>(pl, par);
    const size_t nb = (pl.m + block - 1) / block;
    const size_t units = pl.others * nb;
    for_each_lane_index(units, par && units > 1, [&](size_t u) {
      const ptrdiff_t io = pl.offset(u / nb, in.strides), oo = pl.offset(u / nb, ov.strides);
      const size_t j0 = (u % nb) * block;
      k.rows(k.op, in.ptr + io + static_cast<ptrdiff_t>(j0), si, ov.ptr + oo + static_cast<ptrdiff_t>(j0), so,
             std::min(block, pl.m - j0), n, nt);
    });
    return;
  }

  // W lanes side by side where there are enough of them, else one by one
  const bool slots = k.slots && wide() && pl.lanes >= kSlotW && n > 1;
  const size_t group = slots ? kSlotW : 1;
  const size_t groups = (pl.lanes + group - 1) / group;
  const size_t per = lanes_per_unit(n * group, kTaskElems);
  const size_t tasks = (groups + per - 1) / per;
  for_each_lane_index(tasks, par && tasks > 1, [&](size_t t) {
    const size_t j0 = t * per * group, j1 = std::min(pl.lanes, j0 + per * group);
    std::vector<const T*> lin(j1 - j0);
    std::vector<U*> lout(j1 - j0);
    lane_starts(in, a, j0, j1, lin.data());
    lane_starts(ov, a, j0, j1, lout.data());
    size_t done = 0;
    if (slots) {
      done = (j1 - j0) / kSlotW * kSlotW;
      k.slots(k.op, lin.data(), si, lout.data(), so, n, done / kSlotW, nt);
    }
    for (size_t j = done; j < j1 - j0; ++j) k.lane(k.op, lin[j], si, lout[j], so, n);
  });
}

template <class T, class U>
void lag_walk(const NdView<const T>& in, const NdView<U>& ov, size_t a, bool par, int64_t lag, const LagKernel<T, U>& k,
              const U& edge) {
  // one light pass: below the size where the pool pays, `par` walks on the caller
  par = par && pool::worth_sharing(in.size(), in.size() * (sizeof(T) + sizeof(U)));
  const LanePlan pl = make_plan(in, ov, a);
  const size_t n = pl.n;
  const ptrdiff_t si = in.strides[a], so = ov.strides[a];
  const bool nt =
      stream_output(ov.size() * sizeof(U), in.size() * sizeof(T), par ? pool::num_threads() : 1, k.heavy);

  // Ranges of rows of long lanes when there is too little else to share.
  auto row_chunks = [&](size_t units, size_t lane_elems) -> size_t {
    return along_chunks(units, std::min(std::max<size_t>(1, n * lane_elems / kTaskElems), n), par);
  };

  // Lanes that lie one after another in one block of memory, the output
  // alike (short rows of C-order data along the last axis): one run over
  // the block, then each lane's positions without a partner get the edge
  // value (the run gave them values from the neighbouring lane).
  if constexpr (std::is_trivially_copyable_v<T>) {
    if (si == 1 && pl.lanes > 1 && n < kRowBlock && in.strides == ov.strides &&
        in.contiguous_block() == std::optional<const T*>(in.ptr)) {
      const size_t total = in.size();
      size_t c0, c1;
      partnered(n, lag, c0, c1);
      const size_t per = lanes_per_unit(n, kTaskElems);
      const size_t tasks = (pl.lanes + per - 1) / per;
      for_each_lane_index(tasks, par && tasks > 1, [&](size_t t) {
        const size_t j0 = t * per, j1 = std::min(pl.lanes, j0 + per);
        if (c0 < c1) {
          // positions whose partner lies inside the block
          const size_t lo = std::max(j0 * n, c0), hi = std::min(j1 * n, total - (n - c1));
          if (lo < hi)
            k.runs(k.op, in.ptr + lo, 0, -static_cast<ptrdiff_t>(lag), ov.ptr + lo, 0, hi - lo, 1, nt);
        }
        for (size_t j = j0; j < j1; ++j) {
          U* q = ov.ptr + j * n;
          std::fill(q, q + c0, edge);
          std::fill(q + std::max(c0, c1), q + n, edge);
        }
      });
      return;
    }
  }

  if (pl.rows()) {
    const size_t block = rows_per_block<T>(pl, par);
    const size_t nb = (pl.m + block - 1) / block;
    const size_t lane_units = pl.others * nb;
    const size_t chunks = row_chunks(lane_units, std::min(block, pl.m));
    const size_t units = lane_units * chunks;
    for_each_lane_index(units, par && units > 1, [&](size_t u) {
      const size_t lu = u / chunks, c = u % chunks;
      const ptrdiff_t io = pl.offset(lu / nb, in.strides), oo = pl.offset(lu / nb, ov.strides);
      const size_t j0 = (lu % nb) * block;
      lag_rows(k, in.ptr + io + static_cast<ptrdiff_t>(j0), si, ov.ptr + oo + static_cast<ptrdiff_t>(j0),
               so, std::min(block, pl.m - j0), n, lag, c * n / chunks, (c + 1) * n / chunks, edge, nt);
    });
    return;
  }

  // Strided lanes next to others along the innermost other axis go a few
  // at a time (lag_tiled) where their partners are near.
  const size_t nd = in.ndim();
  const size_t side = nd < 2 ? 0 : a == nd - 1 ? nd - 2 : nd - 1;
  const size_t along = nd < 2 ? 1 : in.shape[side];
  const uint64_t far = lag < 0 ? uint64_t(0) - static_cast<uint64_t>(lag) : static_cast<uint64_t>(lag);
  const bool tiles = k.tiled && nd >= 2 && along > 1 && si != 0 && (si != 1 || so != 1) && far <= kLagChunk;
  // (many to a tile where more lanes' cells, or outputs, are next to one
  // another than a narrow tile takes)
  const bool wide_tiles = tiles && ((in.strides[side] == 1 && along > kTileLanes) ||
                                    (ov.strides[side] == 1 && along >= 2 * kTileLanes && far <= kWideFar));
  const size_t tile = wide_tiles ? std::min(kWideLanes, along) : kTileLanes;
  // Long lanes of a slice of the columns (lag_wide_lanes_out) stream their
  // output sooner: from where it and the lines read come to 32 MiB (this
  // processor's last-level cache), beside which it would not stay anyway;
  // each line it writes is then not read first.  (x[:, ::2] of 100 x 40000
  // C-order: 2.72 -> 2.16 ms, of 100 x 30000: 1.71 -> 1.54; at 100 x 20000,
  // 24 MiB in all, streaming lost.)
  const ptrdiff_t ip = nd < 2 ? 0 : in.strides[side];
  const bool lanes_out = wide_tiles && ip != 1 && ov.strides[side] == 1 && std::abs(si) < std::abs(ip) && n >= kWideLong;
  const size_t read = in.size() * sizeof(T) * std::min<size_t>(static_cast<size_t>(std::abs(si)), 64 / sizeof(T));
  const bool nt_tiles = nt || (lanes_out && ov.size() * sizeof(U) + read >= kStreamTouched);
  size_t per = lanes_per_unit(n, kTaskElems);
  if (tiles) per = (per + tile - 1) / tile * tile;  // (long lanes are cut along instead)
  const size_t lane_units = (pl.lanes + per - 1) / per;
  const size_t chunks = row_chunks(lane_units, 1);
  const size_t units = lane_units * chunks;
  for_each_lane_index(units, par && units > 1, [&](size_t u) {
    const size_t lu = u / chunks, c = u % chunks;
    const size_t r0 = c * n / chunks, r1 = (c + 1) * n / chunks;
    for (size_t j = lu * per, je = std::min(pl.lanes, j + per); j < je;) {
      const size_t g = tiles ? std::min({tile, je - j, along - j % along}) : 1;
      if (g > 1) {
        lag_lanes_tiled(k, in.lane_start(a, j), si, in.strides[side], ov.lane_start(a, j), so, ov.strides[side], g,
                        n, lag, r0, r1, edge, nt_tiles);
      } else {
        lag_lane(k, in.lane_start(a, j), si, ov.lane_start(a, j), so, n, lag, r0, r1, edge, nt);
      }
      j += g;
    }
  });
}

#define VORNIX_SCAN_DEF(C) \
  template void scan_walk<C>(const NdView<const C>&, const NdView<C>&, size_t, bool, const ScanKernel<C>&);
#define VORNIX_LAG_DEF(CI, CO)                                                                                    \
  template void lag_walk<CI, CO>(const NdView<const CI>&, const NdView<CO>&, size_t, bool, int64_t, \
                                 const LagKernel<CI, CO>&, const CO&);
VORNIX_SCAN_CELLS(VORNIX_SCAN_DEF)
VORNIX_LAG_CELLS(VORNIX_LAG_DEF)

}  // namespace vornix::transform
