#include "corr.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <utility>
#include <vector>

#include "zandor/base/cpu.hpp"
#include "zandor/base/lane_plan.hpp"
#include "zandor/base/pack.hpp"
#include "zandor/base/pool.hpp"

namespace vornix {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kEps = std::numeric_limits<double>::epsilon();

// Lanes are read once, in blocks of kBlock positions.  A block is loaded as
// doubles, summed for its means, then summed again centred on them while it
// sits in cache; the block moments join the lane's running moments in block
// order (the pairwise update of Chan, Golub and LeVeque), so values far from
// zero keep their precision without a second trip through memory.  Inside a
// block, position i goes to partial sum i % W and the partials merge in a
// fixed order.  A lane walked alone reads its block as rows of W neighbouring
// positions (partial k is column k); lanes walked side by side (the columns
// of a row-major panel) read a row of the panel at a time and keep W partials
// each.  Both give every lane the same sums in the same order, whatever the
// layout or `par`.
constexpr size_t W = 8;
constexpr size_t kGroup = 16;   // lanes summed side by side
constexpr size_t kRow = 64;     // lanes read a row at a time
constexpr size_t kBlock = 256;  // positions per block (a multiple of W)
constexpr size_t kAcc = W * kGroup;

// ---------------------------------------------------------------- operands

// Rows [i0, i0 + nr) of ng lanes as doubles: lane g starts g * gs elements
// after `base`, its positions are ls elements apart.  One lane: dst[r].
// Several lanes (i0 a multiple of W): row r at dst[residue_row(r, nr) * ng],
// so that the rows of one partial (r % W) lie together.  A lone contiguous
// F64 lane is read in place; anything else is converted into dst.
using Loader = const double* (*)(const char* base, ptrdiff_t ls, ptrdiff_t gs, size_t i0, size_t nr, size_t ng,
                                 double* dst);

// Rows of each residue class: ceil(nr / W); residue k holds rows k, k + W, ...
constexpr size_t residue_rows(size_t nr) { return (nr + W - 1) / W; }
constexpr size_t residue_row(size_t r, size_t nr) { return (r % W) * residue_rows(nr) + r / W; }
// Writes the average rank (ties share the mean of their positions, from 1) of
// the values at positions idx[0..m) of a lane into out[0..m).
using Ranker = void (*)(const char* base, ptrdiff_t ls, const size_t* idx, size_t m, double* out);

template <class T>
const double* load_tile(const char* base, ptrdiff_t ls, ptrdiff_t gs, size_t i0, size_t nr, size_t ng, double* dst) {
  const T* p = reinterpret_cast<const T*>(base) + static_cast<ptrdiff_t>(i0) * ls;
  if (ng == 1) {
    if constexpr (std::is_same_v<T, double>)
      if (ls == 1) return p;
    if (ls == 1)
      for (size_t r = 0; r < nr; ++r) dst[r] = static_cast<double>(p[r]);
    else
      for (size_t r = 0; r < nr; ++r) dst[r] = static_cast<double>(p[static_cast<ptrdiff_t>(r) * ls]);
    return dst;
  }
  for (size_t r = 0; r < nr; ++r) {
    const T* row = p + static_cast<ptrdiff_t>(r) * ls;
    double* d = dst + residue_row(r, nr) * ng;
    if (gs == 1)
      for (size_t g = 0; g < ng; ++g) d[g] = static_cast<double>(row[g]);
    else
      for (size_t g = 0; g < ng; ++g) d[g] = static_cast<double>(row[static_cast<ptrdiff_t>(g) * gs]);
  }
  return dst;
}

// Average ranks of chosen positions of one lane, compared in the lane's own
// element type (I64 values beyond 2^53 stay distinct).  The ranking the
// rank-based correlation needs, kept here: a sort of (value, position) pairs.
template <class T>
void average_ranks(const char* base, ptrdiff_t ls, const size_t* idx, size_t m, double* out) {
  const T* p = reinterpret_cast<const T*>(base);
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

// One operand: its memory, shape and strides (in elements), and its element
// type's loader and ranker.
struct Side {
  const char* ptr = nullptr;
  Shape shape;
  Strides strides;
  size_t elem = 0;
  Loader load = nullptr;
  Ranker rank = nullptr;
};

using PairTypes = TypeList<float, double, int32_t, int64_t>;

Side side_of(const ArrOk& arr) {
  return dispatch<PairTypes>(arr, []<class T>(const ArbArray<T>& a) {
    const NdView<const T> v = a.view();
    return Side{reinterpret_cast<const char*>(v.ptr), v.shape, v.strides, sizeof(T), &load_tile<T>, &average_ranks<T>};
  });
}

// One lane of an operand.
struct LaneRef {
  Loader load;
  const char* ptr;
  ptrdiff_t stride;
  ptrdiff_t elem;  // bytes per element
};

// Offset in elements of row-major position p of a grid.
ptrdiff_t grid_offset(const Shape& shape, const Strides& strides, size_t p) { return position_offset(p, shape, strides); }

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

// A block is a tile of rows of `cols` values.  A column pass sums PW
// neighbouring columns from column c over rows r0, r0 + rs, ... below nr, in
// registers, and stores the sums at index `at` of the partial arrays (or adds
// to what is there when `fresh` is false).  Every slot of a pack does the
// scalar operations in the same order, so the pack width never shows.
template <bool Stable, int PW>
VX_INLINE void first_column(const double* X, const double* Y, size_t cols, size_t c, size_t r0, size_t rs,
                            size_t nr, bool fresh, const double* kx, const double* ky, First& a, size_t at) {
  using P = vx::Pack<double, PW>;
  const P zero = vx::splat<double, PW>(0.0), one = vx::splat<double, PW>(1.0);
  const P kxv = vx::load<double, PW>(kx), kyv = vx::load<double, PW>(ky);
  P n = zero, sx = zero, sy = zero, cx = zero, cy = zero;
  if (!fresh) {
    n = vx::load<double, PW>(a.n + at), sx = vx::load<double, PW>(a.sx + at), sy = vx::load<double, PW>(a.sy + at);
    cx = vx::load<double, PW>(a.cx + at), cy = vx::load<double, PW>(a.cy + at);
  }
  for (size_t r = r0; r < nr; r += rs) {
    const P xv = vx::load<double, PW>(X + r * cols + c), yv = vx::load<double, PW>(Y + r * cols + c);
    const auto ok = vx::not_nan(xv) & vx::not_nan(yv);
    n = n + vx::select(ok, one, zero);
    add_to<Stable>(sx, cx, vx::select(ok, xv - kxv, zero));
    add_to<Stable>(sy, cy, vx::select(ok, yv - kyv, zero));
  }
  vx::store<double, PW>(a.n + at, n), vx::store<double, PW>(a.sx + at, sx), vx::store<double, PW>(a.sy + at, sy);
  vx::store<double, PW>(a.cx + at, cx), vx::store<double, PW>(a.cy + at, cy);
}

// The values are shifted by kx, ky and centred on mx, my (per column).
template <bool Stable, bool Var, int PW>
VX_INLINE void second_column(const double* X, const double* Y, size_t cols, size_t c, size_t r0, size_t rs,
                             size_t nr, bool fresh, const double* kx, const double* ky, const double* mx,
                             const double* my, Second& a, size_t at) {
  using P = vx::Pack<double, PW>;
  const P zero = vx::splat<double, PW>(0.0);
  P xy = zero, xx = zero, yy = zero, dx = zero, dy = zero;
  P cxy = zero, cxx = zero, cyy = zero, cdx = zero, cdy = zero;
  if (!fresh) {
    xy = vx::load<double, PW>(a.xy + at), dx = vx::load<double, PW>(a.dx + at), dy = vx::load<double, PW>(a.dy + at);
    cxy = vx::load<double, PW>(a.cxy + at), cdx = vx::load<double, PW>(a.cdx + at);
    cdy = vx::load<double, PW>(a.cdy + at);
    if constexpr (Var) {
      xx = vx::load<double, PW>(a.xx + at), yy = vx::load<double, PW>(a.yy + at);
      cxx = vx::load<double, PW>(a.cxx + at), cyy = vx::load<double, PW>(a.cyy + at);
    }
  }
  const P mxv = vx::load<double, PW>(mx), myv = vx::load<double, PW>(my);
  const P kxv = vx::load<double, PW>(kx), kyv = vx::load<double, PW>(ky);
  for (size_t r = r0; r < nr; r += rs) {
    const P xv = vx::load<double, PW>(X + r * cols + c), yv = vx::load<double, PW>(Y + r * cols + c);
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

// Both passes over a block of nr positions of ng lanes.  Lanes side by side:
// partial k of lane g (at k * ng + g) sums rows k, k + W, ..., which the
// loader put one after another (residue_row).  A lone lane
// (ng == 1): the block is rows of W positions, partial k (at k) is column k,
// and the last, shorter row adds to the first partials.
template <bool Stable, int PW>
VX_INLINE void first_block(const double* X, const double* Y, size_t nr, size_t ng, size_t cols, const double* kx,
                           const double* ky, First& a) {
  if (ng == 1) {
    const size_t rows = nr / W, tail = nr - rows * W;
    for (size_t c = 0; c < W; c += PW)
      first_column<Stable, PW>(X, Y, W, c, 0, 1, rows, true, kx + c, ky + c, a, c);
    for (size_t j = 0; j < tail; ++j)
      first_column<Stable, 1>(X, Y, W, j, rows, 1, rows + 1, false, kx + j, ky + j, a, j);
    return;
  }
  const size_t R = residue_rows(nr);
  for (size_t k = 0; k < W; ++k) {
    const double* x = X + k * R * cols;
    const double* y = Y + k * R * cols;
    const size_t rows = nr > k ? (nr - k + W - 1) / W : 0;
    size_t c = 0;
    for (; c + PW <= ng; c += PW)
      first_column<Stable, PW>(x, y, cols, c, 0, 1, rows, true, kx + c, ky + c, a, k * ng + c);
    for (; c < ng; ++c) first_column<Stable, 1>(x, y, cols, c, 0, 1, rows, true, kx + c, ky + c, a, k * ng + c);
  }
}

template <bool Stable, bool Var, int PW>
VX_INLINE void second_block(const double* X, const double* Y, size_t nr, size_t ng, size_t cols, const double* kx,
                            const double* ky, const double* mx, const double* my, Second& a) {
  if (ng == 1) {
    const size_t rows = nr / W, tail = nr - rows * W;
    for (size_t c = 0; c < W; c += PW)
      second_column<Stable, Var, PW>(X, Y, W, c, 0, 1, rows, true, kx + c, ky + c, mx + c, my + c, a, c);
    for (size_t j = 0; j < tail; ++j)
      second_column<Stable, Var, 1>(X, Y, W, j, rows, 1, rows + 1, false, kx + j, ky + j, mx + j, my + j, a, j);
    return;
  }
  const size_t R = residue_rows(nr);
  for (size_t k = 0; k < W; ++k) {
    const double* x = X + k * R * cols;
    const double* y = Y + k * R * cols;
    const size_t rows = nr > k ? (nr - k + W - 1) / W : 0;
    size_t c = 0;
    for (; c + PW <= ng; c += PW)
      second_column<Stable, Var, PW>(x, y, cols, c, 0, 1, rows, true, kx + c, ky + c, mx + c, my + c, a, k * ng + c);
    for (; c < ng; ++c)
      second_column<Stable, Var, 1>(x, y, cols, c, 0, 1, rows, true, kx + c, ky + c, mx + c, my + c, a, k * ng + c);
  }
}

template <bool Stable>
[[gnu::target("avx2"), gnu::flatten]] void first_block_avx2(const double* X, const double* Y, size_t nr, size_t ng,
                                                              size_t cols, const double* kx, const double* ky,
                                                              First& a) {
  first_block<Stable, 4>(X, Y, nr, ng, cols, kx, ky, a);
}
template <bool Stable>
[[gnu::flatten]] void first_block_base(const double* X, const double* Y, size_t nr, size_t ng, size_t cols,
                                       const double* kx, const double* ky, First& a) {
  first_block<Stable, 2>(X, Y, nr, ng, cols, kx, ky, a);
}
template <bool Stable, bool Var>
[[gnu::target("avx2"), gnu::flatten]] void second_block_avx2(const double* X, const double* Y, size_t nr,
                                                               size_t ng, size_t cols, const double* kx,
                                                               const double* ky, const double* mx, const double* my,
                                                               Second& a) {
  second_block<Stable, Var, 4>(X, Y, nr, ng, cols, kx, ky, mx, my, a);
}
template <bool Stable, bool Var>
[[gnu::flatten]] void second_block_base(const double* X, const double* Y, size_t nr, size_t ng, size_t cols,
                                        const double* kx, const double* ky, const double* mx, const double* my,
                                        Second& a) {
  second_block<Stable, Var, 2>(X, Y, nr, ng, cols, kx, ky, mx, my, a);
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

  // Adds a block's moments (each centred on the block's own means): the
  // difference of the means joins the cross terms.
  template <bool Stable>
  void join(double nb, double mxb, double myb, double xxb, double yyb, double xyb) {
    if (!(nb > 0)) return;
    if (n == 0) {
      n = nb, mx = mxb, my = myb, xx = xxb, yy = yyb, xy = xyb;
      return;
    }
    const double total = n + nb, w = nb / total;
    const double dx = mxb - mx, dy = myb - my, f = n * w;
    add_to<Stable>(xx, kxx, xxb);
    add_to<Stable>(xx, kxx, dx * dx * f);
    add_to<Stable>(yy, kyy, yyb);
    add_to<Stable>(yy, kyy, dy * dy * f);
    add_to<Stable>(xy, kxy, xyb);
    add_to<Stable>(xy, kxy, dx * dy * f);
    mx += dx * w;
    my += dy * w;
    n = total;
  }
};

// Working memory of one thread.
struct Scratch {
  First first;
  Second second;
  std::unique_ptr<double[]> x{new double[kBlock * kRow]}, y{new double[kBlock * kRow]};
  std::vector<double> lx, ly, rx, ry;
  std::vector<size_t> idx;
};

// The moments of one block (nr positions of ng lanes, row r = position r of
// every lane, rows `cols` values apart) joined into out[0..ng).
template <bool Stable, bool Var>
void block(const double* X, const double* Y, size_t nr, size_t ng, size_t cols, Scratch& sc, Moments* out) {
  First& f = sc.first;
  Second& s = sc.second;
  const bool avx2 = simd::has_avx2();
  const bool lone = ng == 1;
  const size_t step = lone ? 1 : ng;
  // per column of the passes: a lone lane's W partial columns share its values
  double kx[kRow], ky[kRow], mx[kRow], my[kRow], nb[kRow];
  auto spread = [&](double* v) {
    if (lone) std::fill_n(v + 1, W - 1, v[0]);
  };
  for (size_t g = 0; g < ng; ++g) kx[g] = out[g].kx, ky[g] = out[g].ky;
  spread(kx), spread(ky);
  if (avx2)
    first_block_avx2<Stable>(X, Y, nr, ng, cols, kx, ky, f);
  else
    first_block_base<Stable>(X, Y, nr, ng, cols, kx, ky, f);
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
  if (avx2)
    second_block_avx2<Stable, Var>(X, Y, nr, ng, cols, kx, ky, mx, my, s);
  else
    second_block_base<Stable, Var>(X, Y, nr, ng, cols, kx, ky, mx, my, s);
  for (size_t g = 0; g < ng; ++g) {
    if (!(nb[g] > 0)) continue;
    // the centred sums' own sums refine the block means
    const double dx = merge<Stable>(s.dx + g, s.cdx + g, step), dy = merge<Stable>(s.dy + g, s.cdy + g, step);
    const double xy = merge<Stable>(s.xy + g, s.cxy + g, step) - dx * dy / nb[g];
    double xx = 0.0, yy = 0.0;
    if constexpr (Var) {
      xx = merge<Stable>(s.xx + g, s.cxx + g, step) - dx * dx / nb[g];
      yy = merge<Stable>(s.yy + g, s.cyy + g, step) - dy * dy / nb[g];
    }
    out[g].join<Stable>(nb[g], mx[g] + dx / nb[g], my[g] + dy / nb[g], xx, yy, xy);
  }
}

template <bool Stable, bool Var>
Moments lone_lane(const LaneRef& a, const LaneRef& b, size_t len, Scratch& sc) {
  Moments m;
  for (size_t i0 = 0; i0 < len; i0 += kBlock) {
    const size_t nr = std::min(kBlock, len - i0);
    const double* X = a.load(a.ptr, a.stride, 0, i0, nr, 1, sc.x.get());
    const double* Y = b.load(b.ptr, b.stride, 0, i0, nr, 1, sc.y.get());
    block<Stable, Var>(X, Y, nr, 1, 1, sc, &m);
  }
  return m;
}

// ng <= kRow neighbouring lanes read a row at a time, a block of rows at a
// time, and summed kGroup lanes after kGroup lanes; lane g starts g * ga
// (g * gb) elements after the first.
template <bool Stable, bool Var>
void lane_group(const LaneRef& a, ptrdiff_t ga, const LaneRef& b, ptrdiff_t gb, size_t len, size_t ng, Scratch& sc,
                Moments* out) {
  std::fill_n(out, ng, Moments{});
  for (size_t i0 = 0; i0 < len; i0 += kBlock) {
    const size_t nr = std::min(kBlock, len - i0);
    const double* X = a.load(a.ptr, a.stride, ga, i0, nr, ng, sc.x.get());
    const double* Y = b.load(b.ptr, b.stride, gb, i0, nr, ng, sc.y.get());
    for (size_t g0 = 0; g0 < ng; g0 += kGroup)
      block<Stable, Var>(X + g0, Y + g0, nr, std::min(kGroup, ng - g0), ng, sc, out + g0);
  }
}

// Whether the valid pairs of a lane pair leave a side without spread (all its
// values equal).  Asked only when a centred sum of squares is at rounding
// level, so the common case reads each lane once.
bool flat_side(const LaneRef& a, const LaneRef& b, size_t len, Scratch& sc) {
  bool seen = false, xvar = false, yvar = false;
  double x0 = 0.0, y0 = 0.0;
  for (size_t i0 = 0; i0 < len; i0 += kBlock) {
    const size_t nr = std::min(kBlock, len - i0);
    const double* X = a.load(a.ptr, a.stride, 0, i0, nr, 1, sc.x.get());
    const double* Y = b.load(b.ptr, b.stride, 0, i0, nr, 1, sc.y.get());
    for (size_t i = 0; i < nr; ++i) {
      if (std::isnan(X[i]) || std::isnan(Y[i])) continue;
      if (!seen) {
        x0 = X[i], y0 = Y[i], seen = true;
      } else {
        xvar |= X[i] != x0;
        yvar |= Y[i] != y0;
      }
    }
  }
  return !xvar || !yvar;
}

// The moments of a lane pair whose sums left the range of a double (values
// beyond about 1e154 overflow the squares, near the largest double even the
// sums; below about 1e-146 the squares sink into subnormals): each side is
// scaled by a power of two that brings its largest magnitude to [1, 2),
// which changes no digit, and the moments are taken again.  The covariance
// is scaled back; the correlation does not depend on the scale.  Rare:
// plain sums suffice.
template <bool Corr>
double rescaled(const LaneRef& a, const LaneRef& b, size_t len, Scratch& sc) {
  auto each = [&](auto&& f) {
    for (size_t i0 = 0; i0 < len; i0 += kBlock) {
      const size_t nr = std::min(kBlock, len - i0);
      const double* X = a.load(a.ptr, a.stride, 0, i0, nr, 1, sc.x.get());
      const double* Y = b.load(b.ptr, b.stride, 0, i0, nr, 1, sc.y.get());
      for (size_t i = 0; i < nr; ++i)
        if (!std::isnan(X[i]) && !std::isnan(Y[i])) f(X[i], Y[i]);
    }
  };
  double ax = 0.0, ay = 0.0;
  each([&](double x, double y) { ax = std::max(ax, std::abs(x)), ay = std::max(ay, std::abs(y)); });
  if (!std::isfinite(ax) || !std::isfinite(ay)) return kNaN;  // an infinite value
  const int ex = ax > 0.0 ? -std::ilogb(ax) : 0, ey = ay > 0.0 ? -std::ilogb(ay) : 0;
  double n = 0.0, sx = 0.0, sy = 0.0;
  each([&](double x, double y) { n += 1.0, sx += std::ldexp(x, ex), sy += std::ldexp(y, ey); });
  if (!(n >= 2.0)) return kNaN;
  const double mx = sx / n, my = sy / n;
  double dx = 0.0, dy = 0.0, xx = 0.0, yy = 0.0, xy = 0.0;
  each([&](double x, double y) {
    const double u = std::ldexp(x, ex) - mx, v = std::ldexp(y, ey) - my;
    dx += u, dy += v, xx += u * u, yy += v * v, xy += u * v;
  });
  xx -= dx * dx / n, yy -= dy * dy / n, xy -= dx * dy / n;
  if constexpr (!Corr) return std::ldexp(xy / (n - 1.0), -ex - ey);
  if (!(xx > 0.0) || !(yy > 0.0)) return kNaN;
  return std::clamp(xy / (std::sqrt(xx) * std::sqrt(yy)), -1.0, 1.0);
}

// `rescaled` computes the covariance again when a sum left the range of a
// double (an infinite value gives NaN there too).
template <class R>
double cov_value(const Moments& m, R&& rescaled) {
  if (!(m.n >= 2)) return kNaN;
  const double c = (m.xy - m.kxy) / (m.n - 1.0);
  return std::isfinite(c) ? c : rescaled();
}

// `flat` answers whether a side has no spread; `rescaled` computes the
// correlation again when the sums of squares left the range of a double.
template <class F, class R>
double corr_value(const Moments& m, F&& flat, R&& rescaled) {
  if (!(m.n >= 2)) return kNaN;
  const double xx = m.xx - m.kxx, yy = m.yy - m.kyy, xy = m.xy - m.kxy;
  // out of range: an infinite value, or finite values whose squares overflow
  const bool in_range = std::isfinite(xx) && std::isfinite(yy) && std::isfinite(xy);
  // a side of equal values leaves only rounding in its sum of squares
  auto rounding = [&](double shift, double mean) {
    const double r = 64.0 * kEps * (std::abs(shift) + std::abs(mean));
    return m.n * r * r;
  };
  if ((!in_range || xx <= rounding(m.kx, m.mx) || yy <= rounding(m.ky, m.my)) && flat()) return kNaN;
  // below this the squares of the spread were subnormal or lost entirely
  constexpr double kTiny = 0x1p-900;
  if (!in_range || !(xx >= kTiny) || !(yy >= kTiny)) return rescaled();
  return xy / (std::sqrt(xx) * std::sqrt(yy));
}

// Spearman: Pearson of the average ranks of the valid pairs.
template <bool Stable>
double rank_lane(const Side& A, const char* pa, ptrdiff_t la, const Side& B, const char* pb, ptrdiff_t lb,
                 size_t len, Scratch& sc) {
  if (sc.lx.size() < len) {
    sc.lx.resize(len);
    sc.ly.resize(len);
  }
  const double* X = A.load(pa, la, 0, 0, len, 1, sc.lx.data());
  const double* Y = B.load(pb, lb, 0, 0, len, 1, sc.ly.data());
  sc.idx.clear();
  for (size_t i = 0; i < len; ++i)
    if (!std::isnan(X[i]) && !std::isnan(Y[i])) sc.idx.push_back(i);
  const size_t m = sc.idx.size();
  if (m < 2) return kNaN;
  sc.rx.resize(m);
  sc.ry.resize(m);
  A.rank(pa, la, sc.idx.data(), m, sc.rx.data());
  B.rank(pb, lb, sc.idx.data(), m, sc.ry.data());
  const LaneRef ra{&load_tile<double>, reinterpret_cast<const char*>(sc.rx.data()), 1, sizeof(double)};
  const LaneRef rb{&load_tile<double>, reinterpret_cast<const char*>(sc.ry.data()), 1, sizeof(double)};
  return corr_value(
      lone_lane<Stable, true>(ra, rb, m, sc), [&] { return flat_side(ra, rb, m, sc); },
      [&] { return rescaled<true>(ra, rb, m, sc); });
}

// ---------------------------------------------------------------- along an axis

enum class Kind : uint8_t { Cov, Pearson, Spearman };

// The sums of one kind and summation: the walk below is compiled once and
// picks them at run time.
struct PairFns {
  bool stable, var;
  Moments lone(const LaneRef& a, const LaneRef& b, size_t len, Scratch& sc) const {
    if (stable) return var ? lone_lane<true, true>(a, b, len, sc) : lone_lane<true, false>(a, b, len, sc);
    return var ? lone_lane<false, true>(a, b, len, sc) : lone_lane<false, false>(a, b, len, sc);
  }
  void group(const LaneRef& a, ptrdiff_t ga, const LaneRef& b, ptrdiff_t gb, size_t len, size_t ng, Scratch& sc,
             Moments* out) const {
    if (stable) {
      if (var) return lane_group<true, true>(a, ga, b, gb, len, ng, sc, out);
      return lane_group<true, false>(a, ga, b, gb, len, ng, sc, out);
    }
    if (var) return lane_group<false, true>(a, ga, b, gb, len, ng, sc, out);
    lane_group<false, false>(a, ga, b, gb, len, ng, sc, out);
  }
  double rank(const Side& A, const char* pa, ptrdiff_t la, const Side& B, const char* pb, ptrdiff_t lb, size_t len,
              Scratch& sc) const {
    return stable ? rank_lane<true>(A, pa, la, B, pb, lb, len, sc) : rank_lane<false>(A, pa, la, B, pb, lb, len, sc);
  }
};

NdArray<double> pair_axis(const ArrOk& a_arr, const ArrOk& b_arr, Kind kind, bool stable, int32_t axis, bool par) {
  const PairFns fns{stable, kind != Kind::Cov};
  Side A = side_of(a_arr);
  Side B = side_of(b_arr);
  if (A.shape != B.shape) {
    auto common = broadcast_shapes(A.shape, B.shape);
    if (!common) shapes_do_not_broadcast("IncompatibleShape in co_broadcast", A.shape, B.shape);
    for (Side* s : {&A, &B}) {
      auto v = NdView<const char>(s->ptr, s->shape, s->strides).broadcast_to(*common);
      if (!v) throw StrError("IncompatibleShape in broadcast_with");
      s->shape = v->shape;
      s->strides = v->strides;
    }
  }
  // lanes along the axis, and the grid of lane starts
  size_t len = 1;
  ptrdiff_t la = 0, lb = 0;
  Shape grid = A.shape;
  Strides ga = A.strides, gb = B.strides;
  if (!grid.empty()) {
    const size_t ax = norm_axis(axis, grid.size());
    len = grid[ax];
    la = ga[ax];
    lb = gb[ax];
    grid.erase(ax);
    ga.erase(ax);
    gb.erase(ax);
  }
  NdArray<double> out = NdArray<double>::uninit(grid);
  const size_t positions = out.size();
  double* o = out.data();
  if (positions == 0) return out;
  if (len < 2) {  // fewer than two pairs in every lane
    std::fill_n(o, positions, kNaN);
    return out;
  }
  const size_t run = grid.empty() ? 1 : grid.back();
  const ptrdiff_t ra = grid.empty() ? 0 : ga.back(), rb = grid.empty() ? 0 : gb.back();
  const bool lanes_contiguous = std::abs(la) <= 1 && std::abs(lb) <= 1;
  const bool rows_contiguous = std::abs(ra) <= 1 || std::abs(rb) <= 1;
  const bool spearman = kind == Kind::Spearman;
  const bool side_by_side = !spearman && run > 1 && !lanes_contiguous && rows_contiguous;
  const size_t per_task = side_by_side ? kRow : 1;
  const size_t groups = (run + per_task - 1) / per_task;
  const size_t tasks = positions / run * groups;
  const ptrdiff_t ea = static_cast<ptrdiff_t>(A.elem), eb = static_cast<ptrdiff_t>(B.elem);

  auto body = [&](size_t t0, size_t t1) {
    Scratch sc;
    Moments m[kRow];
    for (size_t t = t0; t < t1; ++t) {
      const size_t outer = t / groups, j0 = (t % groups) * per_task, p0 = outer * run + j0;
      const char* pa = A.ptr + (grid_offset(grid, ga, outer * run) + static_cast<ptrdiff_t>(j0) * ra) * ea;
      const char* pb = B.ptr + (grid_offset(grid, gb, outer * run) + static_cast<ptrdiff_t>(j0) * rb) * eb;
      if (spearman) {
        o[p0] = fns.rank(A, pa, la, B, pb, lb, len, sc);
        continue;
      }
      const size_t ng = side_by_side ? std::min(kRow, run - j0) : 1;
      const LaneRef a0{A.load, pa, la, ea}, b0{B.load, pb, lb, eb};
      if (side_by_side)
        fns.group(a0, ra, b0, rb, len, ng, sc, m);
      else
        m[0] = fns.lone(a0, b0, len, sc);
      for (size_t g = 0; g < ng; ++g) {
        const LaneRef ag{A.load, pa + static_cast<ptrdiff_t>(g) * ra * ea, la, ea};
        const LaneRef bg{B.load, pb + static_cast<ptrdiff_t>(g) * rb * eb, lb, eb};
        if (kind == Kind::Cov) {
          o[p0 + g] = cov_value(m[g], [&] { return rescaled<false>(ag, bg, len, sc); });
        } else {
          o[p0 + g] = corr_value(
              m[g], [&] { return flat_side(ag, bg, len, sc); }, [&] { return rescaled<true>(ag, bg, len, sc); });
        }
      }
    }
  };
  if (par && tasks > 1) {
    const size_t work = len * per_task * (spearman ? 8 : 1);
    pool::parallel_for(tasks, body, lanes_per_unit(work, size_t{1} << 15));
  } else {
    body(0, tasks);
  }
  return out;
}

}  // namespace

ArrOk cov_axis(const ArrOk& a, const ArrOk& b, bool stable, int32_t axis, bool par) {
  return ArrOk(pair_axis(a, b, Kind::Cov, stable, axis, par));
}

ArrOk corr_axis(const ArrOk& a, const ArrOk& b, CorrMethod method, bool stable, int32_t axis, bool par) {
  return ArrOk(pair_axis(a, b, method == CorrMethod::Spearman ? Kind::Spearman : Kind::Pearson, stable, axis, par));
}

}  // namespace vornix
