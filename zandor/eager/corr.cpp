#include "corr.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>
#include <vector>

#include "zandor/base/cpu.hpp"
#include "zandor/base/pack.hpp"
#include "zandor/eager/reduce_frame.hpp"

namespace vornix {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kEps = std::numeric_limits<double>::epsilon();

// A lane pair's blocks (see the pair reductions in reduce_frame.hpp) are
// summed for their means, then summed again centred on them while the block
// sits in cache; the block moments join the lane's running moments in block
// order (the pairwise update of Chan, Golub and LeVeque), so values far from
// zero keep their precision without a second trip through memory.  Partial k
// of a block sums the positions the frame gives it (k, k + W, ...), and the
// partials merge in a fixed order.  A lone lane's block is read as rows of W
// positions (partial k is column k); lanes side by side are summed kGroup at
// a time, W partials each.  Both give every lane the same sums in the same
// order.
using reduce::kPairBlock;
using reduce::PairLane;
using reduce::PairTile;
constexpr size_t W = reduce::kParts;
constexpr size_t kGroup = 16;  // lanes summed side by side
constexpr size_t kAcc = W * kGroup;

// Average ranks of chosen positions of one lane, compared in the lane's own
// element type (I64 values beyond 2^53 stay distinct).  The ranking the
// rank-based correlation needs, kept here: a sort of (value, position) pairs.
template <class T>
void average_ranks(const T* p, ptrdiff_t ls, const size_t* idx, size_t m, double* out) {
  std::vector<std::pair<T, size_t>> v(m);
  for (size_t j = 0; j < m; ++j) v[j] = {p[static_cast<ptrdiff_t>(idx[j]) * ls], j};
  std::sort(v.begin(), v.end(), [](const auto& x, const auto& y) { return x.first < y.first; });
  for (size_t s = 0; s < m;) {
    size_t e = s + 1;
    while (e < m && !(v[s].first < v[e].first)) ++e;  // equal values (-0 and +0 too) tie
    const double r = (static_cast<double>(s + 1) + static_cast<double>(e)) / 2.0;
    for (size_t j = s; j < e; ++j) out[v[j].second] = r;
    s = e;
  }
}

// ---------------------------------------------------------------- sums over a block

template <bool Stable, class P>
VX_INLINE void add_to(P& s, P& c, P v) {
  if constexpr (Stable) {  // Kahan: c holds what the sum lost
    const P y = v - c;
    const P t = s + y;
    c = (t - s) - y;
    s = t;
  } else {
    s = s + v;
  }
}

// First pass: count of valid pairs and the sums of both sides.  W partials per lane.
struct First {
  alignas(64) double n[kAcc], sx[kAcc], sy[kAcc], cx[kAcc], cy[kAcc];
};

// Second pass: sums of the centred values, their squares (Var) and products.
struct Second {
  alignas(64) double xy[kAcc], xx[kAcc], yy[kAcc], dx[kAcc], dy[kAcc];
  alignas(64) double cxy[kAcc], cxx[kAcc], cyy[kAcc], cdx[kAcc], cdy[kAcc];
};

// The values of a block: rows of `cols` values, position r of a lane in row
// r (see first_block for where a partial's rows are).
struct Block {
  const double* x;
  const double* y;
  size_t nr;    // positions
  size_t ng;    // lanes
  size_t cols;  // values per row
};

// Per column of a block: the shifts of the lane (kx, ky) and, in the second
// pass, the block's means of the shifted values (mx, my).
struct Centres {
  const double* kx;
  const double* ky;
  const double* mx = nullptr;
  const double* my = nullptr;
};

// PW neighbouring columns from column c of rows [r0, r1) of a tile of rows of
// `cols` values, summed in registers and stored at index `at` of the partial
// arrays (or added to what is there when `fresh` is false).
struct Columns {
  const double* x;
  const double* y;
  size_t cols, c, r0, r1;
  bool fresh;
  size_t at;
};

// Every slot of a pack does the scalar operations in the same order, so the
// pack width never shows.
template <bool Stable, int PW>
VX_INLINE void first_column(const Columns& q, const Centres& k, First& a) {
  using P = vx::Pack<double, PW>;
  const size_t at = q.at;
  const P zero = vx::splat<double, PW>(0.0), one = vx::splat<double, PW>(1.0);
  const P kxv = vx::load<double, PW>(k.kx + q.c), kyv = vx::load<double, PW>(k.ky + q.c);
  P n = zero, sx = zero, sy = zero, cx = zero, cy = zero;
  if (!q.fresh) {
    n = vx::load<double, PW>(a.n + at), sx = vx::load<double, PW>(a.sx + at), sy = vx::load<double, PW>(a.sy + at);
    cx = vx::load<double, PW>(a.cx + at), cy = vx::load<double, PW>(a.cy + at);
  }
  for (size_t r = q.r0; r < q.r1; ++r) {
    const P xv = vx::load<double, PW>(q.x + r * q.cols + q.c), yv = vx::load<double, PW>(q.y + r * q.cols + q.c);
    const auto ok = vx::not_nan(xv) & vx::not_nan(yv);
    n = n + vx::select(ok, one, zero);
    add_to<Stable>(sx, cx, vx::select(ok, xv - kxv, zero));
    add_to<Stable>(sy, cy, vx::select(ok, yv - kyv, zero));
  }
  vx::store<double, PW>(a.n + at, n), vx::store<double, PW>(a.sx + at, sx), vx::store<double, PW>(a.sy + at, sy);
  vx::store<double, PW>(a.cx + at, cx), vx::store<double, PW>(a.cy + at, cy);
}

// The values are shifted by kx, ky and centred on mx, my.
template <bool Stable, bool Var, int PW>
VX_INLINE void second_column(const Columns& q, const Centres& k, Second& a) {
  using P = vx::Pack<double, PW>;
  const size_t at = q.at;
  const P zero = vx::splat<double, PW>(0.0);
  P xy = zero, xx = zero, yy = zero, dx = zero, dy = zero;
  P cxy = zero, cxx = zero, cyy = zero, cdx = zero, cdy = zero;
  if (!q.fresh) {
    xy = vx::load<double, PW>(a.xy + at), dx = vx::load<double, PW>(a.dx + at), dy = vx::load<double, PW>(a.dy + at);
    cxy = vx::load<double, PW>(a.cxy + at), cdx = vx::load<double, PW>(a.cdx + at);
    cdy = vx::load<double, PW>(a.cdy + at);
    if constexpr (Var) {
      xx = vx::load<double, PW>(a.xx + at), yy = vx::load<double, PW>(a.yy + at);
      cxx = vx::load<double, PW>(a.cxx + at), cyy = vx::load<double, PW>(a.cyy + at);
    }
  }
  const P mxv = vx::load<double, PW>(k.mx + q.c), myv = vx::load<double, PW>(k.my + q.c);
  const P kxv = vx::load<double, PW>(k.kx + q.c), kyv = vx::load<double, PW>(k.ky + q.c);
  for (size_t r = q.r0; r < q.r1; ++r) {
    const P xv = vx::load<double, PW>(q.x + r * q.cols + q.c), yv = vx::load<double, PW>(q.y + r * q.cols + q.c);
    const auto ok = vx::not_nan(xv) & vx::not_nan(yv);
    const P ex = vx::select(ok, (xv - kxv) - mxv, zero), ey = vx::select(ok, (yv - kyv) - myv, zero);
    add_to<Stable>(xy, cxy, ex * ey);
    if constexpr (Var) {
      add_to<Stable>(xx, cxx, ex * ex);
      add_to<Stable>(yy, cyy, ey * ey);
    }
    add_to<Stable>(dx, cdx, ex);
    add_to<Stable>(dy, cdy, ey);
  }
  vx::store<double, PW>(a.xy + at, xy), vx::store<double, PW>(a.dx + at, dx), vx::store<double, PW>(a.dy + at, dy);
  vx::store<double, PW>(a.cxy + at, cxy), vx::store<double, PW>(a.cdx + at, cdx);
  vx::store<double, PW>(a.cdy + at, cdy);
  if constexpr (Var) {
    vx::store<double, PW>(a.xx + at, xx), vx::store<double, PW>(a.yy + at, yy);
    vx::store<double, PW>(a.cxx + at, cxx), vx::store<double, PW>(a.cyy + at, cyy);
  }
}

// One pass (`column`: first_column or second_column over PW or 1 columns)
// over a block.  Lanes side by side: partial k of lane g (at k * ng + g)
// sums rows k, k + W, ..., which the frame put one after another
// (residue_row).  A lone lane (ng == 1): the block is rows of W positions,
// partial k (at k) is column k, and the last, shorter row adds to the first
// partials.  The lone lane's passes are compiled apart (Lone), its sizes
// known.
template <int PW, bool Lone, class Column>
VX_INLINE void block_pass(const Block& b, Column&& column) {
  if constexpr (Lone) {
    const size_t rows = b.nr / W, tail = b.nr - rows * W;
    for (size_t c = 0; c < W; c += PW) column.template operator()<PW>(Columns{b.x, b.y, W, c, 0, rows, true, c});
    for (size_t j = 0; j < tail; ++j)
      column.template operator()<1>(Columns{b.x, b.y, W, j, rows, rows + 1, false, j});
    return;
  }
  const size_t R = reduce::residue_rows(b.nr);
  for (size_t k = 0; k < W; ++k) {
    const double* x = b.x + k * R * b.cols;
    const double* y = b.y + k * R * b.cols;
    const size_t rows = b.nr > k ? (b.nr - k + W - 1) / W : 0;
    size_t c = 0;
    for (; c + PW <= b.ng; c += PW)
      column.template operator()<PW>(Columns{x, y, b.cols, c, 0, rows, true, k * b.ng + c});
    for (; c < b.ng; ++c) column.template operator()<1>(Columns{x, y, b.cols, c, 0, rows, true, k * b.ng + c});
  }
}

template <bool Stable, bool Lone, int PW>
VX_INLINE void first_block(const Block& b, const Centres& k, First& a) {
  block_pass<PW, Lone>(b, [&]<int N>(const Columns& q) { first_column<Stable, N>(q, k, a); });
}
template <bool Stable, bool Var, bool Lone, int PW>
VX_INLINE void second_block(const Block& b, const Centres& k, Second& a) {
  block_pass<PW, Lone>(b, [&]<int N>(const Columns& q) { second_column<Stable, Var, N>(q, k, a); });
}

template <bool Stable, bool Lone>
[[gnu::target("avx2"), gnu::flatten]] void first_block_avx2(const Block& b, const Centres& k, First& a) {
  first_block<Stable, Lone, 4>(b, k, a);
}
template <bool Stable, bool Lone>
[[gnu::flatten]] void first_block_base(const Block& b, const Centres& k, First& a) {
  first_block<Stable, Lone, 2>(b, k, a);
}
template <bool Stable, bool Var, bool Lone>
[[gnu::target("avx2"), gnu::flatten]] void second_block_avx2(const Block& b, const Centres& k, Second& a) {
  second_block<Stable, Var, Lone, 4>(b, k, a);
}
template <bool Stable, bool Var, bool Lone>
[[gnu::flatten]] void second_block_base(const Block& b, const Centres& k, Second& a) {
  second_block<Stable, Var, Lone, 2>(b, k, a);
}

// The W partials of one lane, at s[0], s[step], ..., merged in a fixed order
// (compensated: the partials' corrections too).
template <bool Stable>
double merge(const double* s, const double* c, size_t step) {
  double t = 0.0, comp = 0.0;
  for (size_t k = 0; k < W; ++k) {
    if constexpr (Stable) {
      add_to<true>(t, comp, s[k * step]);
      add_to<true>(t, comp, -c[k * step]);
    } else {
      t += s[k * step];
    }
  }
  return t - comp;
}

// ---------------------------------------------------------------- moments of a lane pair

// The running moments of one lane pair: valid pairs, the shifts (the mean of
// the first block with a valid pair: every later value is read as its
// distance from them, so means far from zero lose no digits), the means of
// the shifted values, centred sums of squares and products, with their
// compensations.
struct Moments {
  double n = 0, kx = 0, ky = 0, mx = 0, my = 0, xx = 0, yy = 0, xy = 0;
  double kxx = 0, kyy = 0, kxy = 0;

  // Adds the moments of a block b (centred on its own means, no shifts or
  // compensations): the difference of the means joins the cross terms.
  template <bool Stable>
  void join(const Moments& b) {
    if (!(b.n > 0)) return;
    if (n == 0) {
      n = b.n, mx = b.mx, my = b.my, xx = b.xx, yy = b.yy, xy = b.xy;
      return;
    }
    const double total = n + b.n, w = b.n / total;
    const double dx = b.mx - mx, dy = b.my - my, f = n * w;
    add_to<Stable>(xx, kxx, b.xx);
    add_to<Stable>(xx, kxx, dx * dx * f);
    add_to<Stable>(yy, kyy, b.yy);
    add_to<Stable>(yy, kyy, dy * dy * f);
    add_to<Stable>(xy, kxy, b.xy);
    add_to<Stable>(xy, kxy, dx * dy * f);
    mx += dx * w;
    my += dy * w;
    n = total;
  }
};

// Working memory of one thread.
struct Work {
  First first;
  Second second;
  // a lane pair read again, a block at a time
  double bx[kPairBlock], by[kPairBlock];
};

// The moments of one block (nr positions of ng <= kGroup lanes, row r =
// position r of every lane) joined into out[0..ng); Lone: one lane.
template <bool Stable, bool Var, bool Lone>
void block_moments(const Block& b, Work& sc, Moments* out) {
  First& f = sc.first;
  Second& s = sc.second;
  const bool avx2 = simd::has_avx2();
  const size_t ng = Lone ? 1 : b.ng;
  constexpr bool lone = Lone;
  const size_t step = lone ? 1 : ng;
  // per column of the passes: a lone lane's W partial columns share its values
  double kx[kGroup], ky[kGroup], mx[kGroup], my[kGroup], nb[kGroup];
  auto spread = [&](double* v) {
    if (lone) std::fill_n(v + 1, W - 1, v[0]);
  };
  for (size_t g = 0; g < ng; ++g) kx[g] = out[g].kx, ky[g] = out[g].ky;
  spread(kx), spread(ky);
  if (avx2)
    first_block_avx2<Stable, Lone>(b, Centres{kx, ky}, f);
  else
    first_block_base<Stable, Lone>(b, Centres{kx, ky}, f);
  for (size_t g = 0; g < ng; ++g) {
    double cnt = 0.0;
    for (size_t k = 0; k < W; ++k) cnt += f.n[g + k * step];
    nb[g] = cnt;
    mx[g] = merge<Stable>(f.sx + g, f.cx + g, step) / cnt;
    my[g] = merge<Stable>(f.sy + g, f.cy + g, step) / cnt;
    if (out[g].n == 0 && cnt > 0) {  // the lane's first values: they fix its shifts
      out[g].kx = kx[g] = mx[g];
      out[g].ky = ky[g] = my[g];
      mx[g] = my[g] = 0.0;
    }
  }
  spread(kx), spread(ky), spread(mx), spread(my);
  const Centres centres{kx, ky, mx, my};
  if (avx2)
    second_block_avx2<Stable, Var, Lone>(b, centres, s);
  else
    second_block_base<Stable, Var, Lone>(b, centres, s);
  for (size_t g = 0; g < ng; ++g) {
    const double n = nb[g];
    if (!(n > 0)) continue;
    // the centred sums' own sums refine the block means
    const double dx = merge<Stable>(s.dx + g, s.cdx + g, step), dy = merge<Stable>(s.dy + g, s.cdy + g, step);
    Moments m;
    m.n = n;
    m.mx = mx[g] + dx / n;
    m.my = my[g] + dy / n;
    m.xy = merge<Stable>(s.xy + g, s.cxy + g, step) - dx * dy / n;
    if constexpr (Var) {
      m.xx = merge<Stable>(s.xx + g, s.cxx + g, step) - dx * dx / n;
      m.yy = merge<Stable>(s.yy + g, s.cyy + g, step) - dy * dy / n;
    }
    out[g].join<Stable>(m);
  }
}

// A tile of the frame, kGroup lanes after kGroup lanes.
template <bool Stable, bool Var>
void tile_moments(const PairTile& t, Work& sc, Moments* out) {
  if (t.ng == 1) return block_moments<Stable, Var, true>(Block{t.x, t.y, t.nr, 1, 1}, sc, out);
  for (size_t g0 = 0; g0 < t.ng; g0 += kGroup)
    block_moments<Stable, Var, false>(Block{t.x + g0, t.y + g0, t.nr, std::min(kGroup, t.ng - g0), t.ng}, sc, out + g0);
}

// Calls f(x, y) for every valid pair of a lane pair.
template <class F>
void each_pair(const PairLane& lane, Work& sc, F&& f) {
  lane.for_blocks(sc.bx, sc.by, [&](const PairTile& t) {
    for (size_t i = 0; i < t.nr; ++i)
      if (!std::isnan(t.x[i]) && !std::isnan(t.y[i])) f(t.x[i], t.y[i]);
  });
}

// Whether the valid pairs of a lane pair leave a side without spread (all its
// values equal).  Asked only when a centred sum of squares is at rounding
// level, so the common case reads each lane once.
bool flat_side(const PairLane& lane, Work& sc) {
  bool seen = false, xvar = false, yvar = false;
  double x0 = 0.0, y0 = 0.0;
  each_pair(lane, sc, [&](double x, double y) {
    if (!seen) {
      x0 = x, y0 = y, seen = true;
    } else {
      xvar |= x != x0;
      yvar |= y != y0;
    }
  });
  return !xvar || !yvar;
}

// sqrt(xx * yy): one root of the product rounds once less than the product
// of two roots, and a side that is the other's mirror (xx == yy == |xy|)
// gives exactly 1 or -1, as numpy and pandas give it.  The two roots where
// the product leaves the normal range.
inline double spread(double xx, double yy) {
  const double p = xx * yy;
  return std::isnormal(p) ? std::sqrt(p) : std::sqrt(xx) * std::sqrt(yy);
}

// The moments of a lane pair whose sums left the range of a double (values
// beyond about 1e154 overflow the squares, near the largest double even the
// sums; below about 1e-146 the squares sink into subnormals): each side is
// scaled by a power of two that brings its largest magnitude to [1, 2),
// which changes no digit, and the moments are taken again.  The covariance
// is scaled back; the correlation does not depend on the scale.  Rare:
// plain sums suffice.
template <bool Corr>
double rescaled(const PairLane& lane, Work& sc) {
  double ax = 0.0, ay = 0.0;
  each_pair(lane, sc, [&](double x, double y) { ax = std::max(ax, std::abs(x)), ay = std::max(ay, std::abs(y)); });
  if (!std::isfinite(ax) || !std::isfinite(ay)) return kNaN;  // an infinite value
  const int ex = ax > 0.0 ? -std::ilogb(ax) : 0, ey = ay > 0.0 ? -std::ilogb(ay) : 0;
  double n = 0.0, sx = 0.0, sy = 0.0;
  each_pair(lane, sc, [&](double x, double y) { n += 1.0, sx += std::ldexp(x, ex), sy += std::ldexp(y, ey); });
  if (!(n >= 2.0)) return kNaN;
  const double mx = sx / n, my = sy / n;
  double dx = 0.0, dy = 0.0, xx = 0.0, yy = 0.0, xy = 0.0;
  each_pair(lane, sc, [&](double x, double y) {
    const double u = std::ldexp(x, ex) - mx, v = std::ldexp(y, ey) - my;
    dx += u, dy += v, xx += u * u, yy += v * v, xy += u * v;
  });
  xx -= dx * dx / n, yy -= dy * dy / n, xy -= dx * dy / n;
  if constexpr (!Corr) return std::ldexp(xy / (n - 1.0), -ex - ey);
  if (!(xx > 0.0) || !(yy > 0.0)) return kNaN;
  return std::clamp(xy / spread(xx, yy), -1.0, 1.0);
}

// The sample covariance; the sums are taken again when they left the range
// of a double (an infinite value gives NaN there too).
double cov_value(const Moments& m, const PairLane& lane, Work& sc) {
  if (!(m.n >= 2)) return kNaN;
  const double c = (m.xy - m.kxy) / (m.n - 1.0);
  return std::isfinite(c) ? c : rescaled<false>(lane, sc);
}

// Pearson's coefficient; a side without spread gives NaN, and the sums are
// taken again when the sums of squares left the range of a double.
double corr_value(const Moments& m, const PairLane& lane, Work& sc) {
  if (!(m.n >= 2)) return kNaN;
  const double xx = m.xx - m.kxx, yy = m.yy - m.kyy, xy = m.xy - m.kxy;
  // out of range: an infinite value, or finite values whose squares overflow
  const bool in_range = std::isfinite(xx) && std::isfinite(yy) && std::isfinite(xy);
  // a side of equal values leaves only rounding in its sum of squares
  auto rounding = [&](double shift, double mean) {
    const double r = 64.0 * kEps * (std::abs(shift) + std::abs(mean));
    return m.n * r * r;
  };
  if ((!in_range || xx <= rounding(m.kx, m.mx) || yy <= rounding(m.ky, m.my)) && flat_side(lane, sc)) return kNaN;
  // below this the squares of the spread were subnormal or lost entirely
  constexpr double kTiny = 0x1p-900;
  if (!in_range || !(xx >= kTiny) || !(yy >= kTiny)) return rescaled<true>(lane, sc);
  // (rounding may take a perfect correlation a unit past 1, as in rescaled)
  return std::clamp(xy / spread(xx, yy), -1.0, 1.0);
}

// ---------------------------------------------------------------- the ops

// Covariance (Var false) or Pearson's coefficient, over the pair frame.
// Every kind of sum is its own op, so that a lone lane's short blocks go
// straight to their sums.
template <bool Stable, bool Var>
struct MomentsOp {
  using State = Moments;
  using Scratch = Work;
  void block(const PairTile& t, Moments* out, Work& sc) const { tile_moments<Stable, Var>(t, sc, out); }
  double finish(const Moments& m, const PairLane& lane, Work& sc) const {
    return Var ? corr_value(m, lane, sc) : cov_value(m, lane, sc);
  }
};

// Spearman's coefficient: Pearson's of the average ranks of the valid pairs.
template <bool Stable>
struct RankOp {
  static constexpr size_t cost = 8;  // a sort of each side
  struct Scratch {
    Work moments;
    std::vector<double> lx, ly, rx, ry;
    std::vector<size_t> idx;
  };
  double lane(const PairLane& lane, Scratch& sc) const {
    const size_t len = lane.n;
    sc.lx.resize(std::max(sc.lx.size(), len));
    sc.ly.resize(std::max(sc.ly.size(), len));
    const PairTile t = lane.block(0, len, sc.lx.data(), sc.ly.data());
    sc.idx.clear();
    for (size_t i = 0; i < len; ++i)
      if (!std::isnan(t.x[i]) && !std::isnan(t.y[i])) sc.idx.push_back(i);
    const size_t m = sc.idx.size();
    if (m < 2) return kNaN;
    sc.rx.resize(m);
    sc.ry.resize(m);
    reduce::with_pair_cells(lane.a, [&](const auto* p) { average_ranks(p, lane.a.s, sc.idx.data(), m, sc.rx.data()); });
    reduce::with_pair_cells(lane.b, [&](const auto* p) { average_ranks(p, lane.b.s, sc.idx.data(), m, sc.ry.data()); });
    constexpr size_t kF64 = reduce::type_pos<double, reduce::PairTypes>;
    const PairLane ranks{{reinterpret_cast<const char*>(sc.rx.data()), 1, kF64},
                         {reinterpret_cast<const char*>(sc.ry.data()), 1, kF64}, m};
    const MomentsOp<Stable, true> pearson;
    Moments mom;
    ranks.for_blocks(sc.moments.bx, sc.moments.by,
                     [&](const PairTile& b) { pearson.block(b, &mom, sc.moments); });
    return corr_value(mom, ranks, sc.moments);
  }
};

// The reduction by Op<Stable, ...> picked at run time.
template <template <bool...> class Op, bool... Kind>
ArrOk pairs_by(const ArrOk& a, const ArrOk& b, bool stable, int32_t axis, bool par) {
  if (stable) return ArrOk(reduce::reduce_pairs(a, b, axis, par, Op<true, Kind...>{}));
  return ArrOk(reduce::reduce_pairs(a, b, axis, par, Op<false, Kind...>{}));
}

}  // namespace

ArrOk cov_axis(const ArrOk& a, const ArrOk& b, bool stable, int32_t axis, bool par) {
  return pairs_by<MomentsOp, false>(a, b, stable, axis, par);
}

ArrOk corr_axis(const ArrOk& a, const ArrOk& b, CorrMethod method, bool stable, int32_t axis, bool par) {
  if (method == CorrMethod::Spearman) return pairs_by<RankOp>(a, b, stable, axis, par);
  return pairs_by<MomentsOp, true>(a, b, stable, axis, par);
}

}  // namespace vornix
