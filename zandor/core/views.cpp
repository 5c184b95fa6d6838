/*
 * Works out new shapes, strides and offsets on plain numbers, then lays them over existing
 * elements or copies the elements into new storage. A chain starts with geometry_of at offset 0;
 * each step passes the offset on or adds to it, and restrided finally applies it to the first
 * cell's pointer. restrided does not compare the geometry with the buffer, so the steps before it
 * must stay inside. Bad axes and indexes throw StrError, while reshape_strides and
 * broadcast_geometry return nullopt and leave the choice to the caller.
 */
#include "views.hpp"

#include <cstring>
#include <limits>

namespace vornix {

namespace {

std::string str(int64_t v) { return std::to_string(v); }

[[noreturn]] void incompatible_shape() { throw StrError(kIncompatibleShape); }

// Product of the non-zero extents; nullopt when it exceeds the largest signed 64-bit count.
std::optional<uint64_t> nonzero_product(const Shape& s) {
  uint64_t p = 1;
  for (size_t d : s) {
    // Zero extents are skipped so that they cannot hide an oversized shape: [0, 2^40, 2^40] has no
    // elements but is still refused.
    if (d == 0) continue;
    if (__builtin_mul_overflow(p, static_cast<uint64_t>(d), &p)) return std::nullopt;
  }
  // The multiplication only catches overflow of the unsigned type; 2^63 passes it, yet does not
  // fit the signed strides and offsets.
  if (p > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
  return p;
}

}  // namespace

Geometry geometry_of(const ArrOk& arr) { return Geometry{arr.shape(), arr.strides(), 0}; }

ArrOk restrided(const ArrOk& arr, const Geometry& g) {
  return dispatch(arr, [&]<class T>(const ArbArray<T>& a) {
    // An empty array may have no buffer (a null pointer), which no offset may move.
    const T* base = a.first_cell();
    return ArrOk(a.derive_view(NdView<const T>(base ? base + g.offset : base, g.shape, g.strides)));
  });
}

ArrOk reshaped_copy(const ArrOk& arr, const Shape& shape) {
  return dispatch(arr, [&]<class T>(const ArbArray<T>& a) {
    NdArray<T> c;
    // Other element types, such as strings and Python references, must go through their copy
    // constructors.
    if constexpr (std::is_trivially_copyable_v<T>) {
      // cells moved by their bytes: one copy routine for every element type
      const NdView<const T> v = a.view();
      c = NdArray<T>::uninit(v.shape);
      detail::copy_cells_row_major(c.buf->data(), v.ptr, sizeof(T), v.shape, v.strides);
    } else {
      c = map_row_major<T>(a.view(), [](const T& x) { return x; });
    }
    // The cells now lie densely in row-major order, so the requested shape can simply be laid over
    // them: six cells copied from [2, 3] read equally well as [3, 2]. The counts must agree; this
    // is not checked here.
    c.view = NdView<T>(c.buf->data(), shape);
    return ArrOk(std::move(c));
  });
}

namespace {

// Copies in[..., positions[j], ...] to out[..., j, ...] along axis `a`, row by
// row of the last axis; the views are given in the order the output lies in
// memory, so the output is written in order.
template <class T>
void gather(const NdView<const T>& in, const NdView<T>& out, size_t a, const uint64_t* positions) {
  const size_t nd = out.ndim();
  // The loop below copies a row before it tests any index, so an empty output must leave here.
  if (out.empty()) return;
  if (nd == 1) {
    for (size_t j = 0; j < out.shape[0]; ++j) out.ptr[static_cast<ptrdiff_t>(j) * out.strides[0]] =
        in.ptr[static_cast<ptrdiff_t>(positions[j]) * in.strides[0]];
    return;
  }
  const size_t last = nd - 1, inner = out.shape[last];
  const ptrdiff_t is = in.strides[last], os = out.strides[last];
  SmallVec<size_t, 4> idx(nd - 1, 0);
  while (true) {
    ptrdiff_t io = 0, oo = 0;
    for (size_t d = 0; d < last; ++d) {
      // `positions` applies to axis `a` only; when `a` is the last axis this test never holds and
      // the row loop looks the positions up instead.
      io += static_cast<ptrdiff_t>(d == a ? positions[idx[d]] : idx[d]) * in.strides[d];
      oo += static_cast<ptrdiff_t>(idx[d]) * out.strides[d];
    }
    const T* src = in.ptr + io;
    T* dst = out.ptr + oo;
    if (a == last)
      for (size_t j = 0; j < inner; ++j) dst[static_cast<ptrdiff_t>(j) * os] = src[static_cast<ptrdiff_t>(positions[j]) * is];
    else
      for (size_t j = 0; j < inner; ++j) dst[static_cast<ptrdiff_t>(j) * os] = src[static_cast<ptrdiff_t>(j) * is];
    // Steps the outer indexes like an odometer, last one first. For an output of [2, 3, 4], idx
    // runs (0,0), (0,1), (0,2), (1,0) and so on; after (1,2) both wrap to 0 and the carry out of
    // axis 0 ends the copy.
    size_t d = last;
    while (true) {
      if (d == 0) return;
      --d;
      if (++idx[d] < out.shape[d]) break;
      idx[d] = 0;
    }
  }
}

}  // namespace

ArrOk take_along(const ArrOk& arr, size_t axis, std::span<const uint64_t> positions) {
  const Shape& shape = arr.shape();
  const Strides& strides = arr.strides();
  const size_t nd = shape.size();
  // the input's axes from the largest stride to the smallest (axis order on ties)
  std::vector<size_t> order(nd);
  for (size_t i = 0; i < nd; ++i) order[i] = i;
  // Absolute values rank a reversed axis by its distance in memory, not its direction.
  std::stable_sort(order.begin(), order.end(),
                   [&](size_t x, size_t y) { return std::abs(strides[x]) > std::abs(strides[y]); });
  Shape out_shape = shape;
  // `axis` must be below the dimension count, as it indexes the shape directly.
  out_shape[axis] = positions.size();
  Strides out_strides(nd, 0);
  ptrdiff_t step = 1;
  // Hands out dense strides from the innermost axis outwards. Shape [3, 4] with strides [1, 3] has
  // order [1, 0]; taking 2 positions along axis 1 gives shape [3, 2] and strides [1, 3]. An extent
  // of 0 counts as 1 so that the step never becomes 0.
  for (size_t k = nd; k-- > 0;) {
    out_strides[order[k]] = step;
    step *= static_cast<ptrdiff_t>(std::max<size_t>(out_shape[order[k]], 1));
  }
  // gather sees the axes in `order`, so it needs the place of `axis` in that list: 0 in the
  // example above.
  const size_t a = static_cast<size_t>(std::find(order.begin(), order.end(), axis) - order.begin());
  return dispatch(arr, [&]<class T>(const ArbArray<T>& src) {
    NdArray<T> out = NdArray<T>::with_layout(out_shape, out_strides, 0);
    gather(src.view().permuted(order), out.view.permuted(order), a, positions.data());
    return ArrOk(std::move(out));
  });
}

// ------------------------------------------------------------ axis moves

Geometry transposed(Geometry g) {
  std::reverse(g.shape.begin(), g.shape.end());
  std::reverse(g.strides.begin(), g.strides.end());
  return g;
}

Geometry swapped(Geometry g, int64_t a, int64_t b) {
  const size_t i = norm_axis(a, g.shape.size()), j = norm_axis(b, g.shape.size());
  std::swap(g.shape[i], g.shape[j]);
  std::swap(g.strides[i], g.strides[j]);
  return g;
}

Geometry permuted(Geometry g, std::span<const int64_t> axes) {
  const size_t n = g.shape.size();
  std::vector<size_t> seen(n, 0);
  Geometry out;
  out.offset = g.offset;
  for (int64_t a : axes) {
    const size_t i = norm_axis(a, n);
    // Counted after normalizing, so two names for one axis collide: [1, -1] on two axes counts
    // axis 1 twice and is refused.
    ++seen[i];
    out.shape.push_back(g.shape[i]);
    out.strides.push_back(g.strides[i]);
  }
  if (axes.size() != n) throw StrError("each axis must be listed exactly once");
  for (size_t c : seen)
    if (c != 1) throw StrError("each axis must be listed exactly once");
  return out;
}

Geometry with_new_axis(Geometry g, int64_t axis) {
  const int64_t n = static_cast<int64_t>(g.shape.size());
  const int64_t p = axis < 0 ? axis + n : axis;
  // p may equal n, which appends: with two axes, 2 adds at the end, -1 inserts at 1 and -3 is
  // refused.
  if (p < 0 || p > n)
    throw StrError("axis " + str(axis) + " is out of bounds for inserting an axis into an array of dimension " +
                   str(n));
  g.shape.insert(static_cast<size_t>(p), 1);
  g.strides.insert(static_cast<size_t>(p), 0);
  return g;
}

Geometry without_axis(Geometry g, int64_t axis) {
  const size_t p = norm_axis(axis, g.shape.size());
  // Dropping an axis of length 0 would turn an empty geometry into one that claims elements, as
  // [0, 3] would become [3].
  if (g.shape[p] == 0) throw StrError("axis " + str(axis) + " has length 0: there is no first sub-array to keep");
  g.shape.erase(p);
  g.strides.erase(p);
  return g;
}

// One step along the diagonal is one step along every axis at once, so the strides add up: [3, 4]
// with strides [4, 1] gives 3 elements with stride 5. Without axes, the single element is the
// diagonal.
Geometry diagonal(Geometry g) {
  size_t len = 1;
  ptrdiff_t stride = 0;
  if (!g.shape.empty()) {
    len = *std::min_element(g.shape.begin(), g.shape.end());
    for (ptrdiff_t s : g.strides) stride += s;
  }
  return Geometry{Shape{len}, Strides{stride}, g.offset};
}

// ------------------------------------------------------------ indexing

SliceSpan slice_span(int64_t start, int64_t stop, int64_t step, size_t n) {
  const int64_t len = static_cast<int64_t>(n);
  // For a negative step, -1 stands for "before the first element", so index 0 can still be
  // reached. With n = 5, start 10, stop -10 and step -2, the bounds become 4 and -1, and the count
  // is 4 / 2 + 1 = 3: elements 4, 2, 0.
  auto adjust = [&](int64_t& v) {
    if (v < 0) {
      v += len;
      if (v < 0) v = step < 0 ? -1 : 0;
    } else if (v >= len) {
      v = step < 0 ? len - 1 : len;
    }
  };
  adjust(start);
  adjust(stop);
  size_t count = 0;
  if (step < 0) {
    if (stop < start) count = static_cast<size_t>((start - stop - 1) / (-step)) + 1;
  } else if (start < stop) {
    count = static_cast<size_t>((stop - start - 1) / step) + 1;
  }
  return {start, count};
}

size_t checked_position(int64_t pos, size_t axis, size_t n) {
  const int64_t len = static_cast<int64_t>(n);
  // Unlike slice bounds, a position never clips: with n = 5, -1 becomes 4 but -6 throws, quoting
  // the number as given.
  const int64_t p = pos < 0 ? pos + len : pos;
  if (p < 0 || p >= len)
    throw StrError("index " + str(pos) + " is out of bounds for axis " + std::to_string(axis) + " with size " +
                   std::to_string(n));
  return static_cast<size_t>(p);
}

Geometry indexed(const Geometry& g, std::span<const IndexEntry> key) {
  const size_t n = g.shape.size();
  size_t named = 0;
  // New axes consume no input axis. Checking the rest up front keeps g.shape[ax] in range in the
  // loop below.
  for (const IndexEntry& e : key) named += e.kind != IndexEntry::NewAxis;
  if (named > n)
    throw StrError("too many indices for array: array is " + std::to_string(n) + "-dimensional, but " +
                   std::to_string(named) + " were indexed");
  Geometry out;
  out.offset = g.offset;
  size_t ax = 0;
  for (const IndexEntry& e : key) {
    switch (e.kind) {
      case IndexEntry::NewAxis:
        out.shape.push_back(1);
        out.strides.push_back(0);
        break;
      case IndexEntry::Range: {
        const SliceSpan s = slice_span(e.start, e.stop, e.step, g.shape[ax]);
        // An empty range may start at the axis length or at -1, so its first index must not move
        // the offset.
        if (s.count > 0) out.offset += static_cast<ptrdiff_t>(s.first) * g.strides[ax];
        out.shape.push_back(s.count);
        // a step beyond the axis leaves at most one element, whose stride is never used
        out.strides.push_back(s.count > 1 ? g.strides[ax] * static_cast<ptrdiff_t>(e.step) : 0);
        ++ax;
        break;
      }
      case IndexEntry::Position:
        // Adds to the offset and emits no axis. On [3, 4] with strides [4, 1], position 1 followed
        // by range 0 to 4 step 2 gives offset 4, shape [2], strides [2].
        out.offset += static_cast<ptrdiff_t>(checked_position(e.pos, ax, g.shape[ax])) * g.strides[ax];
        ++ax;
        break;
      case IndexEntry::Items:
        out.shape.push_back(g.shape[ax]);
        out.strides.push_back(g.strides[ax]);
        ++ax;
        break;
    }
  }
  for (; ax < n; ++ax) {
    out.shape.push_back(g.shape[ax]);
    out.strides.push_back(g.strides[ax]);
  }
  return out;
}

// ------------------------------------------------------------ reshape and broadcast

void check_reshape_count(const Shape& shape, size_t n) {
  // The overflow test comes first: in plain 64-bit arithmetic 2^32 by 2^32 wraps to 0 and could
  // pass for an empty array.
  if (!nonzero_product(shape) || shape_size(shape) != n) incompatible_shape();
}

// Groups of old and new axes that cover the same elements are matched from
// the front; a group of old axes must be evenly strided to be regrouped, and
// the new axes of the group then take strides from its innermost stride out.
std::optional<Strides> reshape_strides(const Geometry& g, const Shape& shape) {
  const size_t newnd = shape.size();
  // With no elements any strides will do, and a zero extent would keep the products below from
  // ever meeting.
  if (shape_size(g.shape) == 0) return c_strides(shape);
  Shape od;
  Strides os;
  for (size_t i = 0; i < g.shape.size(); ++i)
    if (g.shape[i] != 1) {
      od.push_back(g.shape[i]);
      os.push_back(g.strides[i]);
    }
  const size_t oldnd = od.size();
  Strides ns(newnd, 0);
  size_t oi = 0, oj = 1, ni = 0, nj = 1;
  while (ni < newnd && oi < oldnd) {
    size_t np = shape[ni], op = od[oi];
    // Grows whichever group is smaller until both cover the same count. This ends inside both
    // shapes only because the total counts agree.
    while (np != op) {
      if (np < op)
        np *= shape[nj++];
      else
        op *= od[oj++];
    }
    // Old axes merge only if each outer stride spans the whole inner axis: [3, 2] with strides [1,
    // 3] cannot become [6], since 1 is not 2 * 3.
    for (size_t ok = oi; ok + 1 < oj; ++ok)
      if (os[ok] != static_cast<ptrdiff_t>(od[ok + 1]) * os[ok + 1]) return std::nullopt;
    // Regrouping [2, 6] with strides [6, 1] as [2, 2, 3] gives the second group strides 1, then 1
    // * 3 = 3, so [6, 3, 1] in all.
    ns[nj - 1] = os[oj - 1];
    for (size_t nk = nj - 1; nk > ni; --nk) ns[nk - 1] = ns[nk] * static_cast<ptrdiff_t>(shape[nk]);
    ni = nj++;
    oi = oj++;
  }
  // trailing axes of extent 1
  const ptrdiff_t last = ni >= 1 ? ns[ni - 1] : 1;
  for (size_t nk = ni; nk < newnd; ++nk) ns[nk] = last;
  return ns;
}

std::optional<Geometry> broadcast_geometry(const Geometry& g, const Shape& target) {
  if (!nonzero_product(target)) return std::nullopt;
  const size_t n = g.shape.size(), m = target.size();
  if (m < n) return std::nullopt;
  // Strides start at 0, which repeats an element; only axes of matching extent, paired from the
  // end, get a real one. [3, 1] with strides [1, 1] broadcast to [2, 3, 4] gives [0, 1, 0].
  Geometry out{target, Strides(m, 0), g.offset};
  for (size_t i = 0; i < n; ++i) {
    const size_t d = g.shape[n - 1 - i], t = target[m - 1 - i];
    if (d == t)
      out.strides[m - 1 - i] = g.strides[n - 1 - i];
    else if (d != 1)
      return std::nullopt;
  }
  return out;
}

std::string shape_text(const Shape& s) {
  std::string out = "[";
  for (size_t i = 0; i < s.size(); ++i) out += (i ? ", " : "") + std::to_string(s[i]);
  return out + "]";
}

}  // namespace vornix
