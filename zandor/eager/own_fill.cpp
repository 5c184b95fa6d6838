// fillna and clip: lane walks that rewrite an array in place, or write a new
// buffer in the same pass when the array's memory is not ours alone.
#include <cmath>
#include <cstdlib>

#include "own.hpp"
#include "zandor/base/apply.hpp"
#include "zandor/datatype/element_cast.hpp"
#include "zandor/elementwise/binary.hpp"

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
  if (a.owns_exclusively()) {
    t.out = a.view_mut();
    t.in = t.out.as_const();
  } else {
    t.in = a.view();
    t.fresh = alloc_like<T>(t.in);
    t.out = t.fresh->view;
  }
  return t;
}

// out = f(in) element by element (the two views have one shape).
template <class T, class F>
void map_elements(const NdView<const T>& in, const NdView<T>& out, bool par, F&& f) {
  const size_t n = in.size();
  if (n == 0) return;
  auto ilo = in.contiguous_block();
  auto olo = out.contiguous_block();
  if (ilo && olo && in.strides == out.strides) {
    const T* s = *ilo;
    T* d = *olo;
    flat_range(n, par, [&](size_t b, size_t e) {
      for (size_t i = b; i < e; ++i) d[i] = f(s[i]);
    });
    return;
  }
  auto step = [&](const T* x, T* y) { *y = f(*x); };
  if (in.ndim() >= 2)
    outer_split(in.shape[0], par, [&](size_t i) { zip_for_each_ptr(in.index_axis(0, i), out.index_axis(0, i), step); });
  else
    zip_for_each_ptr(in, out, step);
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

// Calls lane(in_lane, out_lane) for every lane along `axis`; when the lanes
// are strided and their neighbours lie next to each other in memory, calls
// sweep(block, j0, j1) instead for runs of neighbouring lanes, which walk
// the memory row by row.  Each lane is handled by one call, so `par`
// (lanes, or runs of lanes, over the pool) never changes a result.
template <class T, class LaneF, class SweepF>
void walk_lanes(const NdView<const T>& in, const NdView<T>& out, size_t axis, bool par, LaneF&& lane,
                SweepF&& sweep) {
  if (in.ndim() == 0) {
    lane(Lane<const T>(in.ptr, 1, 0), Lane<T>(out.ptr, 1, 0));
    return;
  }
  if (in.empty()) return;
  const size_t n = in.shape[axis];
  const ptrdiff_t si = in.strides[axis], so = out.strides[axis];
  size_t c = in.ndim();
  for (size_t k = 0; k < in.ndim(); ++k)
    if (k != axis && in.shape[k] > 1 && (c == in.ndim() || std::abs(in.strides[k]) < std::abs(in.strides[c]))) c = k;
  if (c < in.ndim() && n > 1 && std::abs(in.strides[c]) == 1 && std::abs(si) > 1) {
    NdView<const T> rest = in;
    NdView<T> orest = out;
    const size_t hi = std::max(axis, c), lo = std::min(axis, c);
    for (size_t k : {hi, lo}) {
      rest.shape.erase(k), rest.strides.erase(k);
      orest.shape.erase(k), orest.strides.erase(k);
    }
    const size_t blocks = rest.size(), m = in.shape[c];
    const size_t runs = (m + kSweepCols - 1) / kSweepCols;
    for_each_lane_index(blocks * runs, par, [&](size_t t) {
      const size_t b = t / runs, j0 = (t % runs) * kSweepCols;
      const Block<T> blk{&rest.at_flat(b), &orest.at_flat(b), n, si, so, m, in.strides[c], out.strides[c]};
      sweep(blk, j0, std::min(m, j0 + kSweepCols));
    });
    return;
  }
  const size_t lanes = in.lane_count(axis);
  const size_t per = std::max<size_t>(1, 4096 / std::max<size_t>(n, 1));
  const size_t tasks = (lanes + per - 1) / per;
  const bool contig = (si == 1 && so == 1) || n <= 1;
  for_each_lane_index(tasks, par, [&](size_t t) {
    for (size_t j = t * per, e = std::min(lanes, j + per); j < e; ++j) {
      const T* pi = in.lane_start(axis, j);
      T* po = out.lane_start(axis, j);
      if (contig)
        lane(ContigLane<const T>(pi, n, 1), ContigLane<T>(po, n, 1));
      else
        lane(Lane<const T>(pi, n, si), Lane<T>(po, n, so));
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

// The fill value as an element: floats of their own width, integers
// truncated toward zero and saturated (NaN gives 0).
template <class T>
T fill_element(double v) {
  using V = value_t<T>;
  if constexpr (std::is_floating_point_v<V>)
    return T(static_cast<V>(v));
  else
    return T(saturating_trunc<V>(v));
}

template <class T>
ArrOk fillna_typed(ArbArray<T>&& a, FillMethod method, std::optional<double> value, int32_t axis, bool par) {
  const size_t ax = a.ndim() == 0 ? 0 : norm_axis(axis, a.ndim());
  if constexpr (!is_nullable_v<T>) {
    return ArrOk(std::move(a));  // nothing is ever missing
  } else {
    Target<T> t = target_of(a);
    if (method == FillMethod::Vfill) {
      const T fill = fill_element<T>(*value);
      map_elements(t.in, t.out, par, [&](const T& x) { return is_valid(x) ? x : fill; });
      return t.finish(std::move(a));
    }
    const bool backward = method == FillMethod::Bfill;
    walk_lanes(
        t.in, t.out, ax, par, [&](auto in, auto out) { fill_lane<T>(in, out, backward); },
        [&](const Block<T>& b, size_t j0, size_t j1) {
          if (b.ci == 1 && b.co == 1)
            fill_block<true>(b, j0, j1, backward);
          else
            fill_block<false>(b, j0, j1, backward);
        });
    return t.finish(std::move(a));
  }
}

// ---------------------------------------------------------------- clip

// The bounds as elements of T.
template <class T>
std::pair<value_t<T>, value_t<T>> clip_bounds(double lo, double hi) {
  using V = value_t<T>;
  if constexpr (std::is_floating_point_v<V>) {
    return {static_cast<V>(lo), static_cast<V>(hi)};
  } else {
    // inward: the smallest integer >= min, the largest <= max, which must
    // enclose a value of V for every result to lie within [min, max]
    const double l = std::ceil(lo), h = std::floor(hi);
    const double vmin = static_cast<double>(std::numeric_limits<V>::min());
    const double vmax_excl = static_cast<double>(std::numeric_limits<V>::max()) + 1.0;
    if (l > h || l >= vmax_excl || h < vmin)
      throw StrError("no value of " + std::string(dtype_name(dtype_of<T>)) + " lies between min " +
                     float_text_plain(lo) + " and max " + float_text_plain(hi) + " in clamp");
    return {saturating_trunc<V>(l), saturating_trunc<V>(h)};
  }
}

template <class T>
ArrOk clip_typed(ArbArray<T>&& a, double min, double max, int32_t axis, bool par) {
  if (a.ndim() > 0) norm_axis(axis, a.ndim());
  const auto [lo, hi] = clip_bounds<T>(min, max);
  Target<T> t = target_of(a);
  if constexpr (is_opt_v<T>) {
    map_elements(t.in, t.out, par, [lo, hi](const T& x) -> T {
      if (!x) return x;
      return *x > hi ? T(hi) : *x < lo ? T(lo) : x;
    });
  } else {
    // a NaN fails both tests and stays
    map_elements(t.in, t.out, par, [lo, hi](T x) { return x > hi ? hi : x < lo ? lo : x; });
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

ArrOk fillna(ArrOk arr, FillMethod method, std::optional<double> value, int32_t axis, bool par) {
  if (value) method = FillMethod::Vfill;
  return dispatch<NumericTypes>(std::move(arr), [&]<class T>(ArbArray<T>&& a) -> ArrOk {
    if (method == FillMethod::Vfill && !value) throw StrError("Fill value must be pass when using value to fillna");
    return fillna_typed(std::move(a), method, value, axis, par);
  });
}

ArrOk clip(ArrOk arr, double min, double max, int32_t axis, bool par) {
  return dispatch<NumericTypes>(std::move(arr), [&]<class T>(ArbArray<T>&& a) -> ArrOk {
    if (std::isnan(min) || std::isnan(max)) throw StrError("min and max should not be NaN in clamp");
    if (min > max) throw StrError("min must smaller than max in clamp");
    return clip_typed(std::move(a), min, max, axis, par);
  });
}

}  // namespace vornix
