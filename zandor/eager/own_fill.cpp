// fillna and clip: lane walks that rewrite an array in place, or write a new
// buffer in the same pass when the array's memory is not ours alone.
#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "own.hpp"
#include "zandor/base/apply.hpp"
#include "zandor/base/cpu.hpp"
#include "zandor/base/lane_plan.hpp"
#include "zandor/datatype/element_cast.hpp"
#include "zandor/elementwise/binary.hpp"
#include "zandor/elementwise/cells.hpp"

namespace vornix {

namespace {

// The output of a rewriting kernel: the input's own buffer when nobody else
// holds it, else a new buffer of the input's layout.
template <class T>
struct Target {
  NdView<const T> in;
  NdView<T> out;
  std::optional<NdArray<T>> fresh;

  ArrOk finish(ArbArray<T>&& a) {
    if (fresh) return ArrOk(std::move(*fresh));
    return ArrOk(std::move(a));
  }
};

template <class T>
Target<T> target_of(ArbArray<T>& a) {
  Target<T> t;
  t.in = a.view();
  if (a.owns_exclusively()) {
    t.out = a.view_mut();  // our own buffer, which nobody else sees: written in place
  } else {
    t.fresh = alloc_like<T>(as_cells(t.in));
    t.out = t.fresh->view;
  }
  return t;
}

// The per-element work of a kernel, on a run of n cells: contiguous, or
// strided (in and out apart by si and so).  The walks below see cells of
// the element's size and are compiled once per size.
template <class C>
struct RunKernel {
  const void* ctx;
  void (*contig)(const void* ctx, const C* in, C* out, size_t n);
  void (*strided)(const void* ctx, const C* in, ptrdiff_t si, C* out, ptrdiff_t so, size_t n);
};

// The run kernel of an element function f(const T&) -> T.
template <class T, class F>
RunKernel<cell_t<T>> run_kernel(const F& f) {
  using C = cell_t<T>;
  return {&f,
          [](const void* ctx, const C* in, C* out, size_t n) {
            const F& g = *static_cast<const F*>(ctx);
            const T* s = elem_ptr<const T>(in);
            T* d = elem_ptr<T>(out);
            for (size_t i = 0; i < n; ++i) d[i] = g(s[i]);
          },
          [](const void* ctx, const C* in, ptrdiff_t si, C* out, ptrdiff_t so, size_t n) {
            const F& g = *static_cast<const F*>(ctx);
            const T* s = elem_ptr<const T>(in);
            T* d = elem_ptr<T>(out);
            for (size_t i = 0; i < n; ++i) d[static_cast<ptrdiff_t>(i) * so] = g(s[static_cast<ptrdiff_t>(i) * si]);
          }};
}

// out = f(in) element by element (the two views have one shape).
template <class C>
void map_elements(const NdView<const C>& in, const NdView<C>& out, bool par, const RunKernel<C>& k) {
  const size_t n = in.size();
  if (n == 0) return;
  auto ilo = in.contiguous_block();
  auto olo = out.contiguous_block();
  if (ilo && olo && in.strides == out.strides) {
    const C* s = *ilo;
    C* d = *olo;
    flat_range(n, par, [&](size_t b, size_t e) { k.contig(k.ctx, s + b, d + b, e - b); });
    return;
  }
  if (in.ndim() == 0) return k.contig(k.ctx, in.ptr, out.ptr, 1);
  auto rows = [&](NdView<const C> x, NdView<C> y) {
    if (x.ndim() == 0) return k.contig(k.ctx, x.ptr, y.ptr, 1);
    const size_t m = x.shape.back();
    const ptrdiff_t sx = x.strides.back(), sy = y.strides.back();
    // the first elements of the rows: the views without their last axis
    x.shape.pop_back(), x.strides.pop_back(), y.shape.pop_back(), y.strides.pop_back();
    zip_for_each_ptr(x, y, [&](const C* p, C* q) { k.strided(k.ctx, p, sx, q, sy, m); });
  };
  if (in.ndim() >= 2)
    outer_split(in.shape[0], par, [&](size_t i) { rows(in.index_axis(0, i), out.index_axis(0, i)); });
  else
    rows(in, out);
}

// ---------------------------------------------------------------- lane walks

// Neighbouring lanes: n positions along the lane axis (strides si, so) by m
// lanes side by side (strides ci, co).
template <class T>
struct Block {
  const T* in;
  T* out;
  size_t n;
  ptrdiff_t si, so;
  size_t m;
  ptrdiff_t ci, co;
};

constexpr size_t kSweepCols = 512;

// The work of a lane walk: a lane (as a run) or a run of neighbouring lanes.
template <class C>
struct LaneKernel {
  RunKernel<C> lane;
  void (*sweep)(const void* ctx, const Block<C>& b, size_t j0, size_t j1);
};

// Calls the lane kernel for every lane along `axis`; when the lanes are
// strided and their neighbours lie next to each other in memory, calls the
// sweep for runs of neighbouring lanes instead, which walk the memory row by
// row.  Each lane is handled by one call, so `par` (lanes, or runs of lanes,
// over the pool) never changes a result.
template <class C>
void walk_lanes(const NdView<const C>& in, const NdView<C>& out, size_t axis, bool par, const LaneKernel<C>& k) {
  const RunKernel<C>& lane = k.lane;
  if (in.ndim() == 0) {
    lane.strided(lane.ctx, in.ptr, 0, out.ptr, 0, 1);
    return;
  }
  if (in.empty()) return;
  const size_t n = in.shape[axis];
  const ptrdiff_t si = in.strides[axis], so = out.strides[axis];
  const LanePlan pl = plan_lanes(in.shape, axis, {&in.strides}, true);
  if (pl.rows()) {
    const size_t c = pl.side, m = pl.m;
    const size_t runs = (m + kSweepCols - 1) / kSweepCols;
    for_each_lane_index(pl.others * runs, par, [&](size_t t) {
      const size_t b = t / runs, j0 = (t % runs) * kSweepCols;
      const Block<C> blk{in.ptr + pl.offset(b, in.strides), out.ptr + pl.offset(b, out.strides), n, si, so, m,
                         in.strides[c], out.strides[c]};
      k.sweep(lane.ctx, blk, j0, std::min(m, j0 + kSweepCols));
    });
    return;
  }
  const size_t lanes = pl.lanes;
  const size_t per = lanes_per_unit(n, 4096);
  const size_t tasks = (lanes + per - 1) / per;
  const bool contig = (si == 1 && so == 1) || n <= 1;
  for_each_lane_index(tasks, par, [&](size_t t) {
    for (size_t j = t * per, e = std::min(lanes, j + per); j < e; ++j) {
      const C* pi = in.lane_start(axis, j);
      C* po = out.lane_start(axis, j);
      if (contig)
        lane.contig(lane.ctx, pi, po, n);
      else
        lane.strided(lane.ctx, pi, si, po, so, n);
    }
  });
}

// ---------------------------------------------------------------- fillna

// Forward fill of one lane read forward (bfill reads it backward).
template <class T, class In, class Out>
void fill_lane(In in, Out out, bool backward) {
  const size_t n = in.size();
  auto at = [&](size_t r) { return backward ? n - 1 - r : r; };
  size_t r = 0;
  for (; r < n && !is_valid(in[at(r)]); ++r) out[at(r)] = in[at(r)];
  if (r == n) return;
  T last = in[at(r)];
  for (; r < n; ++r) {
    const size_t i = at(r);
    const T x = in[i];
    last = is_valid(x) ? x : last;
    out[i] = last;
  }
}

// The same for a run of neighbouring lanes, row by row, one carried value per lane.
template <bool Contig, class T>
void fill_block(const Block<T>& b, size_t j0, size_t j1, bool backward) {
  const size_t k = j1 - j0;
  std::vector<T> carry(k);
  std::vector<uint8_t> has(k, 0);
  const ptrdiff_t ci = Contig ? 1 : b.ci, co = Contig ? 1 : b.co;
  for (size_t r = 0; r < b.n; ++r) {
    const ptrdiff_t i = static_cast<ptrdiff_t>(backward ? b.n - 1 - r : r);
    const T* pi = b.in + i * b.si + static_cast<ptrdiff_t>(j0) * b.ci;
    T* po = b.out + i * b.so + static_cast<ptrdiff_t>(j0) * b.co;
    for (size_t j = 0; j < k; ++j) {
      const T x = pi[static_cast<ptrdiff_t>(j) * ci];
      const bool v = is_valid(x);
      carry[j] = v ? x : carry[j];
      has[j] |= v;
      po[static_cast<ptrdiff_t>(j) * co] = has[j] ? carry[j] : x;
    }
  }
}

// The fill value as an element: floats of their own width, integers exact
// from an integer fill, else truncated toward zero; both saturated (NaN
// gives 0).
template <class T>
T fill_element(const FillValue& v) {
  using V = value_t<T>;
  if constexpr (std::is_floating_point_v<V>) {
    return T(static_cast<V>(v.number));
  } else {
    if (!v.whole) return T(saturating_trunc<V>(v.number));
    const __int128 lo = std::numeric_limits<V>::min(), hi = std::numeric_limits<V>::max();
    return T(static_cast<V>(std::clamp(*v.whole, lo, hi)));
  }
}

template <class T>
ArrOk fillna_typed(ArbArray<T>&& a, FillMethod method, std::optional<FillValue> value, int32_t axis, bool par) {
  const size_t ax = a.ndim() == 0 ? 0 : norm_axis(axis, a.ndim());
  if constexpr (!is_nullable_v<T>) {
    return ArrOk(std::move(a));  // nothing is ever missing
  } else {
    Target<T> t = target_of(a);
    using C = cell_t<T>;
    if (method == FillMethod::Vfill) {
      const T fill = fill_element<T>(*value);
      const auto f = [fill](const T& x) { return is_valid(x) ? x : fill; };
      map_elements(as_cells(t.in), as_cells(t.out), par, run_kernel<T>(f));
      return t.finish(std::move(a));
    }
    const bool backward = method == FillMethod::Bfill;
    const LaneKernel<C> k{
        {&backward,
         [](const void* ctx, const C* in, C* out, size_t n) {
           fill_lane<T>(ContigLane<const T>(elem_ptr<const T>(in), n, 1), ContigLane<T>(elem_ptr<T>(out), n, 1),
                        *static_cast<const bool*>(ctx));
         },
         [](const void* ctx, const C* in, ptrdiff_t si, C* out, ptrdiff_t so, size_t n) {
           fill_lane<T>(Lane<const T>(elem_ptr<const T>(in), n, si), Lane<T>(elem_ptr<T>(out), n, so),
                        *static_cast<const bool*>(ctx));
         }},
        [](const void* ctx, const Block<C>& c, size_t j0, size_t j1) {
          const Block<T> b{elem_ptr<const T>(c.in), elem_ptr<T>(c.out), c.n, c.si, c.so, c.m, c.ci, c.co};
          const bool backward = *static_cast<const bool*>(ctx);
          if (b.ci == 1 && b.co == 1)
            fill_block<true>(b, j0, j1, backward);
          else
            fill_block<false>(b, j0, j1, backward);
        }};
    walk_lanes(as_cells(t.in), as_cells(t.out), ax, par, k);
    return t.finish(std::move(a));
  }
}

// ---------------------------------------------------------------- clip

// A bound as a message shows it: an integer one exactly (as a double,
// 2**64 - 1 would show as 18446744073709552000), a float one as its digits.
std::string bound_text(const ClipBound& b) {
  if (!b.whole) return float_text_plain(b.number);
  const __int128 w = *b.whole;  // within 2**64 of zero
  const auto magnitude = static_cast<uint64_t>(w < 0 ? -w : w);
  return (w < 0 ? "-" : "") + std::to_string(magnitude);
}

// The bounds as elements of T.
template <class T>
std::pair<value_t<T>, value_t<T>> clip_bounds(ClipBound lo, ClipBound hi) {
  using V = value_t<T>;
  if constexpr (std::is_floating_point_v<V>) {
    return {static_cast<V>(lo.number), static_cast<V>(hi.number)};
  } else {
    // inward: the smallest integer >= min, the largest <= max, which must
    // enclose a value of V for every result to lie within [min, max]; an
    // integer bound is taken as it is
    const auto inward = [](const ClipBound& b, bool up) -> __int128 {
      if (b.whole) return *b.whole;
      const double r = std::clamp(up ? std::ceil(b.number) : std::floor(b.number), -0x1p100, 0x1p100);
      return static_cast<__int128>(r);
    };
    const __int128 l = inward(lo, true), h = inward(hi, false);
    const __int128 vmin = std::numeric_limits<V>::min(), vmax = std::numeric_limits<V>::max();
    if (l > h || l > vmax || h < vmin)
      throw StrError("no value of " + std::string(dtype_name(dtype_of<T>)) + " lies between min " + bound_text(lo) +
                     " and max " + bound_text(hi) + " in clamp");
    return {static_cast<V>(std::max(l, vmin)), static_cast<V>(std::min(h, vmax))};
  }
}

// The contiguous run of clip with AVX2 (64-bit integers have no vector
// comparison on the baseline); in place through one pointer, which the
// compiler vectorises where two equal ones look like an overlap.
template <class T, class F>
[[gnu::target("avx2"), gnu::flatten]] void clip_contig_avx2(const void* ctx, const cell_t<T>* in, cell_t<T>* out,
                                                           size_t n) {
  const F& f = *static_cast<const F*>(ctx);
  const T* s = elem_ptr<const T>(in);
  T* d = elem_ptr<T>(out);
  if (s == d) {
    for (size_t i = 0; i < n; ++i) d[i] = f(d[i]);
  } else {
    for (size_t i = 0; i < n; ++i) d[i] = f(s[i]);
  }
}

template <class T>
ArrOk clip_typed(ArbArray<T>&& a, ClipBound min, ClipBound max, int32_t axis, bool par) {
  if (a.ndim() > 0) norm_axis(axis, a.ndim());
  const auto [lo, hi] = clip_bounds<T>(min, max);
  Target<T> t = target_of(a);
  if constexpr (is_opt_v<T>) {
    const auto f = [lo, hi](const T& x) -> T {
      if (!x) return x;
      return *x > hi ? T(hi) : *x < lo ? T(lo) : x;
    };
    map_elements(as_cells(t.in), as_cells(t.out), par, run_kernel<T>(f));
  } else {
    // a NaN fails both tests and stays; two choices one after the other (lo <=
    // hi), so that neither comparison waits on the other and the loop vectorises
    const auto f = [lo, hi](T x) {
      x = x > hi ? hi : x;
      return x < lo ? lo : x;
    };
    RunKernel<cell_t<T>> k = run_kernel<T>(f);
    if (simd::has_avx2()) k.contig = &clip_contig_avx2<T, decltype(f)>;
    map_elements(as_cells(t.in), as_cells(t.out), par, k);
  }
  return t.finish(std::move(a));
}

}  // namespace

FillMethod fill_method_from_name(std::string_view name) {
  std::string s(name);
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (s == "ffill") return FillMethod::Ffill;
  if (s == "bfill") return FillMethod::Bfill;
  if (s == "vfill") return FillMethod::Vfill;
  throw StrError("Not support method: " + escaped(s) + " in fillna");
}

FillValue fill_value_of(const ArrOk& value) {
  FillValue f{single_value<double>(value, "fill value"), std::nullopt};
  dispatch(value, [&](const auto& a) {
    using S = typename std::decay_t<decltype(a)>::value_type;
    if constexpr (is_int_v<S>) {
      const S& x = *a.first_cell();
      if constexpr (is_opt_v<S>) {
        if (x) f.whole = *x;
      } else {
        f.whole = x;
      }
    }
  });
  return f;
}

// fills and clips are light passes: the pool only pays from its bound (pool.hpp)
template <class T>
static bool light_share(bool par, const ArbArray<T>& a) {
  return par && pool::worth_sharing(a.size(), a.size() * 2 * sizeof(T));
}

ArrOk fillna(ArrOk arr, FillMethod method, std::optional<FillValue> value, int32_t axis, bool par) {
  if (value) method = FillMethod::Vfill;
  return dispatch<NumericTypes>(std::move(arr), [&]<class T>(ArbArray<T>&& a) -> ArrOk {
    if (method == FillMethod::Vfill && !value) throw StrError("Fill value must be pass when using value to fillna");
    const bool share = light_share(par, a);
    return fillna_typed(std::move(a), method, value, axis, share);
  });
}

ArrOk clip(ArrOk arr, ClipBound min, ClipBound max, int32_t axis, bool par) {
  return dispatch<NumericTypes>(std::move(arr), [&]<class T>(ArbArray<T>&& a) -> ArrOk {
    if (std::isnan(min.number) || std::isnan(max.number)) throw StrError("min and max should not be NaN in clamp");
    if (min.whole && max.whole ? *min.whole > *max.whole : min.number > max.number)
      throw StrError("min must smaller than max in clamp");
    const bool share = light_share(par, a);
    return clip_typed(std::move(a), min, max, axis, share);
  });
}

}  // namespace vornix
