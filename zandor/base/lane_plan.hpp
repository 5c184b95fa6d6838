// The lane plan: how the lanes of an array along an axis are walked.  Every
// frame that walks lanes (reductions, transforms, fills, order-free lane
// reductions, rolling statistics) asks it which axis the neighbouring lanes
// sit along in memory, where the lanes of a position start, and how to cut the
// work into units for the pool; each frame keeps only its walks.  None of it
// changes a result: every frame's arithmetic depends on the lane alone.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <initializer_list>

#include "ndview.hpp"
#include "pool.hpp"

namespace vornix {

// Offset (in `strides`) of position r of the axes of `shape` other than
// `skip1` and `skip2`, counted row-major over them.
inline ptrdiff_t position_offset(size_t r, const Shape& shape, const Strides& strides, size_t skip1 = size_t(-1),
                                 size_t skip2 = size_t(-1)) {
  ptrdiff_t off = 0;
  for (size_t k = shape.size(); k-- > 0;) {
    if (k == skip1 || k == skip2) continue;
    const size_t idx = r % shape[k];
    r /= shape[k];
    off += static_cast<ptrdiff_t>(idx) * strides[k];
  }
  return off;
}

// The axis other than `a` along which neighbouring lanes lie next to each
// other in every view given (stride 1; -1 too with `reversed`), or ndim when
// none does or the lanes need no such walk (a lane of the first view, the
// input, with stride +-1, or of one position).  The last such axis wins.
inline size_t side_axis(const Shape& shape, size_t a, std::initializer_list<const Strides*> views,
                        bool reversed = false) {
  const size_t nd = shape.size();
  auto unit = [&](ptrdiff_t s) { return s == 1 || (reversed && s == -1); };
  if (shape[a] <= 1) return nd;
  if (std::abs((**views.begin())[a]) == 1) return nd;
  size_t g = nd;
  for (size_t k = 0; k < nd; ++k) {
    if (k == a || shape[k] <= 1) continue;
    bool all = true;
    for (const Strides* v : views) all = all && unit((*v)[k]);
    if (all) g = k;
  }
  return g;
}

// The side axis of a walk that converts blocks of neighbouring lanes into
// tiles a row at a time (the pair reductions): the last axis other than `a`,
// when the lanes of some view are strided and some view's lanes along that
// axis lie at most one cell apart (a row then reads consecutive cells of at
// least one view); else ndim, every lane walked alone.
inline size_t tile_side_axis(const Shape& shape, size_t a, std::initializer_list<const Strides*> views) {
  const size_t nd = shape.size();
  if (nd < 2) return nd;
  const size_t g = a == nd - 1 ? nd - 2 : nd - 1;
  bool strided = false, rows = false;
  for (const Strides* v : views) {
    strided = strided || std::abs((*v)[a]) > 1;
    rows = rows || std::abs((*v)[g]) <= 1;
  }
  return shape[g] > 1 && strided && rows ? g : nd;
}

// The lanes of an array of `shape` along axis `a`, with neighbouring lanes
// along `side` (ndim: none, every lane walked alone).
struct LanePlan {
  Shape shape;
  size_t axis = 0;    // the lanes run along it
  size_t n = 0;       // lane length
  size_t side = 0;    // the axis of neighbouring lanes (row walk), or ndim
  size_t m = 1;       // lanes along side
  size_t others = 1;  // positions of the axes other than axis and side
  size_t lanes = 0;   // all lanes

  LanePlan() = default;
  LanePlan(const Shape& sh, size_t a, size_t g) : shape(sh), axis(a), n(sh[a]), side(g), lanes(1) {
    for (size_t k = 0; k < sh.size(); ++k)
      if (k != a) lanes *= sh[k];
    if (rows()) {
      m = sh[g];
      for (size_t k = 0; k < sh.size(); ++k)
        if (k != a && k != g) others *= sh[k];
    }
  }
  bool rows() const { return side < shape.size(); }
  // Offset (in `strides`) of the first lane at position r of the axes other
  // than the lane axis and the side axis.
  ptrdiff_t offset(size_t r, const Strides& strides) const { return position_offset(r, shape, strides, axis, side); }
};

// A plan whose side axis is the last one along which neighbouring lanes are
// adjacent in every view given (see side_axis).
inline LanePlan plan_lanes(const Shape& shape, size_t a, std::initializer_list<const Strides*> views,
                           bool reversed = false) {
  return LanePlan(shape, a, side_axis(shape, a, views, reversed));
}

// ---------------------------------------------------------------- units of work

// Units of work the pool gets per thread at least, so units of uneven cost
// still share out.
inline constexpr size_t kUnitsPerThread = 4;

// Units of work wanted for `par`: 1 without it.
inline size_t pool_units(bool par) { return par ? kUnitsPerThread * pool::num_threads() : 1; }

// Lanes per block of a row walk over `total` neighbouring lanes: `cap`
// without par; with par enough blocks to share out, each whole cache lines of
// output (a multiple of 8 lanes) and at least `least_bytes` of a row of
// `elem`-byte cells (shorter stretches of a row defeat the prefetcher).
inline size_t row_block(size_t total, bool par, size_t elem, size_t least_bytes, size_t cap) {
  if (!par) return cap;
  const size_t units = pool_units(par);
  const size_t want = (total + units - 1) / units;
  const size_t least = std::max<size_t>(8, least_bytes / elem);
  return std::min(cap, std::max((want + 7) / 8 * 8, least));
}

// Elements a unit of work for the pool holds at least: handing a unit to the
// pool costs about as much as walking a few thousand elements, so a call on
// fewer elements runs on the calling thread, and ranges along lanes are not
// cut shorter.
inline constexpr size_t kLeastUnitElems = size_t(1) << 15;

// Ranges along the lanes each of `units` units of lanes is cut into: 1,
// unless with par there are fewer units than the pool wants; then enough to
// make them up, at most `most`.
inline size_t along_chunks(size_t units, size_t most, bool par) {
  const size_t want = pool_units(par);
  if (!par || units >= want) return 1;
  return std::max<size_t>(1, std::min(most, (want + units - 1) / std::max<size_t>(units, 1)));
}

// along_chunks for units of `unit_elems` elements: no range holds fewer than
// kLeastUnitElems of them.
inline size_t along_chunks_of(size_t units, size_t most, size_t unit_elems, bool par) {
  return along_chunks(units, std::min(most, std::max<size_t>(1, unit_elems / kLeastUnitElems)), par);
}

// Lanes of n positions per unit of work: about `elems` elements.
inline size_t lanes_per_unit(size_t n, size_t elems) { return std::max<size_t>(1, elems / std::max<size_t>(n, 1)); }

}  // namespace vornix
