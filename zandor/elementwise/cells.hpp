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
#include <type_traits>

#include "zandor/base/ndview.hpp"

namespace vornix {

// N bytes, aligned no more than the element types of that size need.
template <size_t N>
struct alignas(N < 4 ? N : 4) Cell {
  unsigned char b[N];
};

template <class T>
inline constexpr bool cell_like_v = std::is_trivially_copyable_v<T>;

template <class T>
using cell_t = Cell<sizeof(T)>;

template <class T>
NdView<const cell_t<T>> as_cells(const NdView<const T>& v) {
  static_assert(cell_like_v<T>);
  return NdView<const cell_t<T>>(reinterpret_cast<const cell_t<T>*>(v.ptr), v.shape, v.strides);
}
template <class T>
NdView<cell_t<T>> as_cells(const NdView<T>& v)
  requires(!std::is_const_v<T>)
{
  static_assert(cell_like_v<T>);
  return NdView<cell_t<T>>(reinterpret_cast<cell_t<T>*>(v.ptr), v.shape, v.strides);
}

// A lane of cells read as the elements it holds.
template <class T, size_t N, bool Contig>
Lane<const T, Contig> typed(Lane<const Cell<N>, Contig> l) {
  static_assert(sizeof(T) == N);
  return Lane<const T, Contig>(reinterpret_cast<const T*>(l.ptr), l.len, l.stride());
}
template <class T, size_t N, bool Contig>
Lane<T, Contig> typed(Lane<Cell<N>, Contig> l)
  requires(!std::is_const_v<T>)
{
  static_assert(sizeof(T) == N);
  return Lane<T, Contig>(reinterpret_cast<T*>(l.ptr), l.len, l.stride());
}

}  // namespace vornix
