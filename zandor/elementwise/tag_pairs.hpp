// Two operands' element types found by one test of both tags, for the short
// paths of arithmetic and comparisons (arith.cpp, compare.cpp): a pair of
// types out of a list, the cells of a typed operand, and one cell of one
// plain number type as another by the casts' rule.
#pragma once

#include <cstdint>
#include <type_traits>
#include <variant>

#include "cast.hpp"
#include "float_cells.hpp"
#include "map.hpp"
#include "zandor/base/pack.hpp"
#include "zandor/core/arrok.hpp"
#include "zandor/datatype/element_cast.hpp"

namespace vornix {

template <class A, class B>
struct TypePair {
  using first = A;
  using second = B;
};

// The plain number types, alike and mixed, that the short paths take: one
// type, F32 with F64, I32 with I64 or F64, I64 with F64, and Bool with any
// signed number type, in either order (the commonest first).
using ShortPathPairs =
    TypeList<TypePair<double, double>, TypePair<float, float>, TypePair<int64_t, int64_t>,
             TypePair<int32_t, int32_t>, TypePair<uint64_t, uint64_t>, TypePair<float, double>,
             TypePair<double, float>, TypePair<int32_t, int64_t>, TypePair<int64_t, int32_t>,
             TypePair<int64_t, double>, TypePair<double, int64_t>, TypePair<int32_t, double>,
             TypePair<double, int32_t>, TypePair<bool, double>, TypePair<double, bool>, TypePair<bool, float>,
             TypePair<float, bool>, TypePair<bool, int64_t>, TypePair<int64_t, bool>, TypePair<bool, int32_t>,
             TypePair<int32_t, bool>>;

template <class List, class... More>
struct append_pairs;
template <class... Ps, class... More>
struct append_pairs<TypeList<Ps...>, More...> {
  using type = TypeList<Ps..., More...>;
};

// Arithmetic's pairs: those and F32 with an I32 or I64 array, whose row F32
// takes the integer's cells by the cast's rule (comparisons meet such a pair
// in F64: ComparePairs), and Usize with F64, F32, I64, I32 or Bool, in the
// row numeric_row_of gives (I64 for I32 with Usize), either order.
using ArithPairs =
    append_pairs<ShortPathPairs, TypePair<float, int32_t>, TypePair<int32_t, float>, TypePair<float, int64_t>,
                 TypePair<int64_t, float>, TypePair<uint64_t, double>, TypePair<double, uint64_t>,
                 TypePair<uint64_t, float>, TypePair<float, uint64_t>, TypePair<uint64_t, int64_t>,
                 TypePair<int64_t, uint64_t>, TypePair<uint64_t, int32_t>, TypePair<int32_t, uint64_t>,
                 TypePair<uint64_t, bool>, TypePair<bool, uint64_t>>::type;

// Comparisons' pairs: those and F32 with I32 or I64 (compared in F64, the
// 64-bit integer exactly), and Usize with F64, F32, I64, I32 or Bool (exactly),
// in either order.
using ComparePairs =
    append_pairs<ShortPathPairs, TypePair<float, int32_t>, TypePair<int32_t, float>, TypePair<float, int64_t>,
                 TypePair<int64_t, float>, TypePair<uint64_t, double>, TypePair<double, uint64_t>,
                 TypePair<uint64_t, float>, TypePair<float, uint64_t>, TypePair<uint64_t, int64_t>,
                 TypePair<int64_t, uint64_t>, TypePair<uint64_t, int32_t>, TypePair<int32_t, uint64_t>,
                 TypePair<uint64_t, bool>, TypePair<bool, uint64_t>>::type;

namespace detail {

inline constexpr size_t kTagCount = std::variant_size_v<ArrOk::Variant>;

template <class P>
inline constexpr size_t pair_key_v = tag_of_v<typename P::first> * kTagCount + tag_of_v<typename P::second>;

template <class R, class F, class Else, class P, class... Ps>
[[gnu::always_inline]] inline R on_pair_chain(size_t key, F& f, Else& otherwise) {
  if (key == pair_key_v<P>) return f(P{});
  if constexpr (sizeof...(Ps) > 0)
    return on_pair_chain<R, F, Else, Ps...>(key, f, otherwise);
  else
    return otherwise();
}

}  // namespace detail

// f(TypePair<A, B>{}) when the tags (ta, tb) name a pair of the list, else
// otherwise(); both return R, made where it is returned (no optional of an
// array in between).
template <class R, class... Ps, class F, class Else>
[[gnu::always_inline]] inline R on_tag_pair(TypeList<Ps...>, size_t ta, size_t tb, F&& f, Else&& otherwise) {
  return detail::on_pair_chain<R, F, Else, Ps...>(ta * detail::kTagCount + tb, f, otherwise);
}

// The storage of an operand whose tag names T (checked by the caller).
template <class T>
const ArbArray<T>& cells_of(const ArrOk& a) {
  return *std::get_if<detail::tag_of_v<T>>(&a.variant());
}
template <class T>
ArbArray<T>& cells_of(ArrOk& a) {
  return *std::get_if<detail::tag_of_v<T>>(&a.variant());
}

// What a walk reads a cell of T as: Bool as its byte (numpy's bools may hold
// any byte, non-zero being true), other types as themselves.
template <class T>
using cell_read_t = std::conditional_t<std::is_same_v<T, bool>, uint8_t, T>;

template <class T>
const cell_read_t<T>* read_cells(const T* p) {
  return reinterpret_cast<const cell_read_t<T>*>(p);
}

// One cell read as cell_read_t<S>, as U by the rule cast_arr<U> follows
// (plain_cast, cast_impl.hpp): a float as float_cell gives it, a Bool byte
// as 0 or 1, an integer by the element rule; so a walk that widens cells in
// place of the cast gives the cast's bits.
template <class U, class S>
[[gnu::always_inline]] inline U cell_as(cell_read_t<S> x) {
  if constexpr (std::is_same_v<S, U>) return x;
  else if constexpr (std::is_same_v<S, bool>) return cast_element<U>(x != 0);
  else if constexpr (std::is_floating_point_v<S> && std::is_floating_point_v<U>) return float_cell<U>(x);
  else return cast_element<U>(x);
}

// The widest vector walks allowed: 2 AVX-512, 1 AVX2, 0 scalar.
inline int vector_width() { return simd::has_avx512() ? 2 : simd::has_avx2() ? 1 : 0; }

// k cells of S (read as cell_read_t<S>) as U into `out`, by cell_as's rule,
// in the build of `width` (vector_width): F32 and I64 into F64 by the casts'
// own block loops (AVX2 converts neither in one step: the compiler's build
// took a 64-bit integer at a time), other pairs by map.hpp's block loops.
template <class U, class S>
void stage_cells(const cell_read_t<S>* in, U* out, size_t k, int width) {
  if constexpr (std::is_same_v<U, double> && std::is_same_v<S, float>) {
    if (width == 2) return float_cells_avx512<U, S>(in, out, k);
    if (width == 1) return float_cells_avx2<U, S>(in, out, k);
  } else if constexpr (std::is_same_v<U, double> && std::is_same_v<S, int64_t>) {
    if (width == 1) return vx::widen_to_f64_avx2(in, k, out);
  }
  const auto rule = [](cell_read_t<S> x) { return cell_as<U, S>(x); };
  using C = cell_read_t<S>;
  if (width == 2) return map_block_avx512<U, C, decltype(rule)>(in, out, k, rule);
  if (width == 1) return map_block_avx2<U, C, decltype(rule)>(in, out, k, rule);
  map_block_base<U, C, decltype(rule)>(in, out, k, rule);
}

}  // namespace vornix
