// Elements seen as their bytes only.
//
// Walks that move elements without looking at them (copies, gathers, masked
// choices, rows copied into a lane buffer) depend on the element's size
// alone, so they are compiled once per size for every trivially copyable
// element type: the typed view is looked at as a view of cells of its size,
// with the same shape and strides.  Copying a cell copies the element's
// bytes, which is what copying the element does.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "zandor/base/ndarray.hpp"

namespace vornix {

// N bytes, aligned no more than the element types of that size need.  Cells
// of 1, 4 and 8 bytes hold one unsigned integer, which the compiler moves and
// selects without branches (8-byte elements of 4-byte alignment, OptF32 and
// OptI32, only live in the engine's own buffers, at multiples of 8 bytes);
// `may_alias`: a cell may be read where an element of another type was
// written.
template <size_t N>
struct [[gnu::may_alias]] alignas(N < 4 ? N : 4) Cell {
  unsigned char b[N];
};
template <>
struct [[gnu::may_alias]] Cell<1> {
  uint8_t v;
};
template <>
struct [[gnu::may_alias]] Cell<4> {
  uint32_t v;
};
template <>
struct [[gnu::may_alias]] Cell<8> {
  uint64_t v;
};

// The element pointer of a cell pointer, and back.
template <class T, class C>
T* elem_ptr(C* p) {
  return static_cast<T*>(static_cast<std::conditional_t<std::is_const_v<T>, const void*, void*>>(p));
}

template <class T>
inline constexpr bool cell_like_v = std::is_trivially_copyable_v<T>;

template <class T>
using cell_t = Cell<sizeof(T)>;

template <class T>
NdView<const cell_t<T>> as_cells(const NdView<const T>& v) {
  static_assert(cell_like_v<T>);
  return NdView<const cell_t<T>>(elem_ptr<const cell_t<T>>(v.ptr), v.shape, v.strides);
}
template <class T>
NdView<cell_t<T>> as_cells(const NdView<T>& v)
  requires(!std::is_const_v<T>)
{
  static_assert(cell_like_v<T>);
  return NdView<cell_t<T>>(elem_ptr<cell_t<T>>(v.ptr), v.shape, v.strides);
}

// What a walk that moves elements sees: a cell where the element is its
// bytes, else the element itself (a String); views and pointers over the same
// memory.
template <class T>
using cell_or_t = std::conditional_t<cell_like_v<T>, cell_t<T>, T>;

template <class T>
NdView<const cell_or_t<T>> cells_of(const NdView<const T>& v) {
  if constexpr (cell_like_v<T>)
    return as_cells(v);
  else
    return v;
}
template <class T>
NdView<cell_or_t<T>> cells_of(const NdView<T>& v)
  requires(!std::is_const_v<T>)
{
  if constexpr (cell_like_v<T>)
    return as_cells(v);
  else
    return v;
}
template <class T>
const cell_or_t<T>* cells_of(const T* p) {
  return elem_ptr<const cell_or_t<T>>(p);
}
template <class T>
cell_or_t<T>* cells_of(T* p)
  requires(!std::is_const_v<T>)
{
  return elem_ptr<cell_or_t<T>>(p);
}

// A lane of cells read as the elements it holds.
template <class T, size_t N, bool Contig>
Lane<const T, Contig> typed(Lane<const Cell<N>, Contig> l) {
  static_assert(sizeof(T) == N);
  return Lane<const T, Contig>(elem_ptr<const T>(l.ptr), l.len, l.stride());
}
template <class T, size_t N, bool Contig>
Lane<T, Contig> typed(Lane<Cell<N>, Contig> l)
  requires(!std::is_const_v<T>)
{
  static_assert(sizeof(T) == N);
  return Lane<T, Contig>(elem_ptr<T>(l.ptr), l.len, l.stride());
}

}  // namespace vornix
