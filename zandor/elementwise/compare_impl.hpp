// The comparison kernels behind compare(): one frame (common shape, result
// layout, the walk) and the element rules, instantiated per element type in
// compare_num.cpp and compare_other.cpp.
#pragma once

#include <array>
#include <cmath>
#include <cstring>
#include <string>

#include "binary.hpp"
#include "compare.hpp"

namespace vornix::cmp_impl {

// The outcome of comparing a left element with a right one.
enum Ord : uint8_t { Less = 0, Equal = 1, Greater = 2, Unordered = 3 };

// The outcomes for which an operator holds.
inline std::array<bool, 4> truth(Cmp op) {
  switch (op) {
    case Cmp::Lt: return {true, false, false, false};
    case Cmp::Le: return {true, true, false, false};
    case Cmp::Eq: return {false, true, false, false};
    case Cmp::Ne: return {true, false, true, true};
    case Cmp::Gt: return {false, false, true, false};
    case Cmp::Ge: return {false, true, true, false};
  }
  return {};
}

// pred(left element, right element) over the common shape into a new Bool
// array; shapes that do not broadcast stop with the failed-result panic.
// A short operand against a 0-d one is one run (run_with_0d).
// Avx2: the walk has an AVX2 form too (plain numbers).
template <bool Avx2 = false, class A, class B, class Pred>
NdArray<bool> frame(const NdView<const A>& a, const NdView<const B>& b, bool par, Pred pred) {
  auto run = [&](bool* o, const A* x, ptrdiff_t sx, const B* y, ptrdiff_t sy, size_t n) {
    if constexpr (Avx2) {
      if (simd::has_avx2()) return detail::run3_avx2(o, 1, x, sx, y, sy, n, pred);
    }
    detail::run3(o, 1, x, sx, y, sy, n, pred);
  };
  if (std::optional<NdArray<bool>> out = run_with_0d<bool>(a, b, run)) return std::move(*out);
  if (a.shape == b.shape) return map_pair_ordered<bool, Avx2>(a, b, par, pred);
  auto [va, vb] = broadcast_with(a, b);
  return map_pair_ordered<bool, Avx2>(va, vb, par, pred);
}

// Two arrays of one number type (compare_num.cpp).
template <class T>
NdArray<bool> same(Cmp op, const NdView<const T>& a, const NdView<const T>& b, bool par);

// The same for two arrays of `shape` whose cells from x and y on both lie in
// `order` (alike_order), without a walk: the result lies in that order.
template <class T>
NdArray<bool> same_alike(Cmp op, const T* x, const T* y, const Shape& shape, Order order, bool par);

// The same for a mixed pair of ShortPathPairs in the kernels' order (F32 or
// I32 against F64, I32 against I64, I64 against F64, Bool against a signed
// number type), each pair compared as the ladder of `numeric` compares it:
// widened, exactly (int_double's predicates) or in the partner's type.
template <class A, class B>
NdArray<bool> mixed_alike(Cmp op, const A* x, const B* y, const Shape& shape, Order order, bool par);

// An array of `shape` whose cells from x on lie in `order` (at most
// kScalarLoopCells of them) against one number y, x op y: one run, the
// result in that order, as same() gives it.
template <class T>
NdArray<bool> same_number(Cmp op, const T* x, T y, const Shape& shape, Order order);

// Two arrays of String, DateTime or TimeDelta (compare_other.cpp).  A name of
// its own: one template defined differently in two units would be two
// definitions of one function, and a unity batch holding both would pick one.
template <class T>
NdArray<bool> ordered(Cmp op, const NdView<const T>& a, const NdView<const T>& b, bool par);

// Two Bool arrays, equality and inequality only (bytes read as truth values).
NdArray<bool> bools(Cmp op, const NdView<const bool>& a, const NdView<const bool>& b, bool par);

// Exact comparison of I64 against Usize (compare_other.cpp).
NdArray<bool> mixed(Cmp op, const NdView<const int64_t>& a, const NdView<const uint64_t>& b, bool par);

// An array of A against one of W, a type that holds every A exactly (F32 or
// I32 against F64, I32 against I64): each cell of a widened in the walk
// (compare_num.cpp).
template <class A, class W>
NdArray<bool> widened(Cmp op, const NdView<const A>& a, const NdView<const W>& b, bool par);

// Exact comparison of I64 or Usize against F64 (compare_num.cpp).
template <class I>
NdArray<bool> int_double(Cmp op, const NdView<const I>& a, const NdView<const double>& b, bool par);

}  // namespace vornix::cmp_impl
