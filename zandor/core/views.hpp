// Views of an array under another geometry: transposition, axis moves,
// slicing, broadcasting, diagonals and reshaping.
//
// The geometry rules are written once, on extents and strides alone, so that
// every element type shares them; one small routine per element type then
// lays the new geometry over the same elements.  A view keeps the memory of
// its input alive and is read-only (writers copy first, see arbarray.hpp).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "arrok.hpp"

namespace vornix {

// Extents, strides in elements, and where the first element lies relative to
// the input's first element.
struct Geometry {
  Shape shape;
  Strides strides;
  ptrdiff_t offset = 0;
};

Geometry geometry_of(const ArrOk& arr);

// The same elements under geometry g (which must stay inside them): a
// read-only view that keeps the input's memory alive.
ArrOk restrided(const ArrOk& arr, const Geometry& g);

// The elements in logical row-major order, copied into new owned storage of
// the given shape (same element count).
ArrOk reshaped_copy(const ArrOk& arr, const Shape& shape);

// The sub-arrays at `positions` (each below the axis length) along `axis`, in
// list order, copied into new owned storage whose axes lie in memory in the
// order of the input's (so the copy walks both arrays mostly in order).
ArrOk take_along(const ArrOk& arr, size_t axis, std::span<const uint64_t> positions);

// ------------------------------------------------------------ axis moves
// Axis numbers count from the end when negative; out of range is a StrError.

Geometry transposed(Geometry g);
Geometry swapped(Geometry g, int64_t a, int64_t b);
// Output axis j is input axis axes[j]; every axis named exactly once.
Geometry permuted(Geometry g, std::span<const int64_t> axes);
// A new axis of extent 1 before axis `axis` (0 to ndim; a negative axis counts
// from the end of the input's axes, so -1 inserts before the last axis).
Geometry with_new_axis(Geometry g, int64_t axis);
// The first sub-array along `axis` (its length need not be 1, but not 0).
Geometry without_axis(Geometry g, int64_t axis);
// Element i is the input's (i, i, ..., i), for as long as every axis has one.
Geometry diagonal(Geometry g);

// ------------------------------------------------------------ indexing

// One entry of a subscript.  Range holds what Python's slice unpacking gives
// (start, stop, step, with None already replaced by the defaults for the
// step's sign and the step never 0); Position an integer; Items a selection
// by an index array, applied by the caller (here it keeps its axis whole).
struct IndexEntry {
  enum Kind : uint8_t { Range, NewAxis, Position, Items };
  Kind kind = Range;
  int64_t start = 0, stop = 0, step = 1;  // Range
  int64_t pos = 0;                        // Position
  size_t item = 0;                        // Items: which index array

  static IndexEntry full() { return {Range, 0, INT64_MAX, 1, 0, 0}; }
  static IndexEntry range(int64_t start, int64_t stop, int64_t step) { return {Range, start, stop, step, 0, 0}; }
  static IndexEntry new_axis() { return {NewAxis, 0, 0, 1, 0, 0}; }
  static IndexEntry position(int64_t p) { return {Position, 0, 0, 1, p, 0}; }
  static IndexEntry items(size_t i) { return {Items, 0, INT64_MAX, 1, 0, i}; }
};

// Python's slice rule on an axis of n elements: (first index, count) of
// start, start+step, ... (out-of-range bounds clip, as for lists).
struct SliceSpan {
  int64_t first;
  size_t count;
};
SliceSpan slice_span(int64_t start, int64_t stop, int64_t step, size_t n);

// A position counted from the end when negative, checked against the axis.
size_t checked_position(int64_t pos, size_t axis, size_t n);

// Applies ranges, new axes and positions in key order; Items entries keep
// their axis whole.  Axes the key does not reach are kept whole.
Geometry indexed(const Geometry& g, std::span<const IndexEntry> key);

// ------------------------------------------------------------ reshape and broadcast

// The strides under which the elements, read in row-major order, take the
// requested shape without moving; nullopt when no such strides exist (the
// caller copies).  The element counts must agree.
std::optional<Strides> reshape_strides(const Geometry& g, const Shape& shape);

// Checks the element count of a requested shape against n; the shape-error
// text when it differs or its product does not fit.
void check_reshape_count(const Shape& shape, size_t n);

// The input repeated along new leading axes and along axes of extent 1;
// nullopt when it does not fit the target (or the target is too large).
std::optional<Geometry> broadcast_geometry(const Geometry& g, const Shape& target);

// "[3, 4]": a shape as the broadcast error shows it.
std::string shape_text(const Shape& s);

}  // namespace vornix
