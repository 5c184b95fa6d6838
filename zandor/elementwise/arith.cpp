#include "arith.hpp"

#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <type_traits>

#include "binary.hpp"
#include "cast.hpp"
#include "map.hpp"
#include "operand_kind.hpp"
#include "tag_pairs.hpp"

namespace vornix {

namespace {

// A pair of element types no row accepts; the message names them.
[[noreturn]] void not_yet(const char* what, DataType a, DataType b) {
  refuse_type(std::string("not yet implemented: ") + what + " of " + dtype_name(a) + " and " + dtype_name(b));
}

// ---------------------------------------------------------------- conversions

// The storage of an operand as element type U (the shared casts: a source
// already of type U is handed on unchanged, storage kind included).
template <class U>
ArbArray<U> as_type(ArrOk&& a) {
  if (a.is<U>()) return std::move(a.get<U>());  // (as the cast hands it on, without the call)
  return cast_arr<U>(std::move(a));
}
template <class U>
ArbArray<U> as_type(const ArrOk& a) {
  return cast_arr<U>(a.view());
}

// ---------------------------------------------------------------- numeric rows

enum class Op { Add, Sub, Mul, Div };

// Of two NaNs the machine keeps the one its instruction reads first, and the
// compiler orders the operands of + and * as it likes (they commute), so the
// kept sign and payload would follow the walk and the vector width: two NaNs
// give their bitwise or instead (quiet), the same in either order.
template <class U>
[[gnu::always_inline]] inline U either_nan(U a, U b, U r) {
  using Bits = std::conditional_t<sizeof(U) == 8, uint64_t, uint32_t>;
  Bits x, y;
  std::memcpy(&x, &a, sizeof x);
  std::memcpy(&y, &b, sizeof y);
  const Bits m = x | y | (Bits(1) << (std::numeric_limits<U>::digits - 2));
  U o;
  std::memcpy(&o, &m, sizeof o);
  return (a != a && b != b) ? o : r;
}

// (`OneNaN`: the caller knows that no two NaNs meet, a number beside the
// array, which needs no rule for them.)
template <class U, bool OneNaN = false>
U elem(Op o, U a, U b) {
  if constexpr (std::is_integral_v<U>) {
    // wrapping: unsigned arithmetic is defined modulo 2^N
    using W = std::make_unsigned_t<U>;
    const W x = static_cast<W>(a), y = static_cast<W>(b);
    switch (o) {
      case Op::Add: return static_cast<U>(static_cast<W>(x + y));
      case Op::Sub: return static_cast<U>(static_cast<W>(x - y));
      default: return static_cast<U>(static_cast<W>(x * y));
    }
  } else {
    switch (o) {
      case Op::Add: return OneNaN ? a + b : either_nan(a, b, a + b);
      case Op::Sub: return a - b;
      case Op::Mul: return OneNaN ? a * b : either_nan(a, b, a * b);
      default: return a / b;
    }
  }
}

// go(rule) with the element rule of o, as a lambda of its own (so that each
// walk inlines its operation); nothing for a division of integers, which
// runs in the F64 row (numeric_row_of): there is no integer loop for it.
template <class U, bool OneNaN = false, class Go>
std::optional<ArrOk> with_rule(Op o, Go&& go) {
  switch (o) {
    case Op::Add: return go([](U a, U b) { return elem<U, OneNaN>(Op::Add, a, b); });
    case Op::Sub: return go([](U a, U b) { return elem<U, OneNaN>(Op::Sub, a, b); });
    case Op::Mul: return go([](U a, U b) { return elem<U, OneNaN>(Op::Mul, a, b); });
    default:
      if constexpr (std::is_floating_point_v<U>) return go([](U a, U b) { return elem(Op::Div, a, b); });
      return std::nullopt;
  }
}

// The operands of a type that AVX2 (or its NaN rule) leaves to a loop of
// its own, taken as U before the operation (see alike_block).
constexpr size_t kStage = 512;

// (`NanRule`: an F32 operand is staged only for + and *, whose rule for two
// NaNs kept the fused loop slow; - and / fused took 0.75 of the staged time.)
template <class S, class U, bool NanRule = true>
constexpr bool staged_v = std::is_same_v<U, double> &&
                          ((NanRule && std::is_same_v<S, float>) || std::is_same_v<S, int64_t>);

// What the loop reads of an operand of S: U when staged, else its cells.
template <class S, class U, bool NanRule>
using loop_cell_t = std::conditional_t<staged_v<S, U, NanRule>, U, cell_read_t<S>>;

template <class U, class S, bool NanRule>
[[gnu::always_inline]] inline U loop_as(loop_cell_t<S, U, NanRule> x) {
  if constexpr (staged_v<S, U, NanRule>) return x;
  else return cell_as<U, S>(x);
}

// dst[i] = op(cell i of src as U, s) over n cells of a block (with_scalar).
template <class U, class A, class Op>
void scalar_loop(const cell_read_t<A>* src, U* dst, size_t n, U s, const Op& op, bool par) {
  using CA = cell_read_t<A>;
  if constexpr (staged_v<A, U>) {
    // the cells as U into the result first, kStage at a time, then the operation over them there
    const auto h = [s, &op](U a) { return op(a, s); };
    const int width = vector_width();
    const auto loop = width == 2   ? &update_block_avx512<U, decltype(h)>
                      : width == 1 ? &update_block_avx2<U, decltype(h)>
                                   : &update_block_base<U, decltype(h)>;
    flat_range(n, par, [&](size_t i, size_t e) {
      for (size_t at = i; at < e; at += kStage) {
        const size_t k = std::min(kStage, e - at);
        stage_cells<U, A>(src + at, dst + at, k, width);
        loop(dst + at, k, h);
      }
    });
  } else {
    const auto g = [s, &op](CA a) { return op(cell_as<U, A>(a), s); };
    const auto loop = simd::has_avx512() ? &map_block_avx512<U, CA, decltype(g)>
                      : simd::has_avx2() ? &map_block_avx2<U, CA, decltype(g)>
                                         : &map_block_base<U, CA, decltype(g)>;
    flat_range(n, par, [&](size_t i, size_t e) { loop(src + i, dst + i, e - i, g); });
  }
}

// An array of A filling a block of memory beside a bare number s of its row
// U: one loop over the block, each cell taken as U by the cast's rule
// (cell_as, as the cast of the array the ladder would make first), laid out
// like the operand as combine_into_left lays out a block (into its buffer
// when it is of U and ours alone); nothing for other layouts.  The block
// loops have AVX2 and AVX-512 builds: the same IEEE operation on every
// element at any width (on the baseline's pairs, 2000 cells took twice
// numpy's time), split over the pool as the walk splits its one run.  The
// result is built in its final place, as a call on a few values pays for
// every move of it (and returned, not written into an optional made empty
// first: that one would be cleared whole, every byte of the array, before it
// is written).  `Left`: the number is the left operand (3 - x), and the
// result takes the walk's layout, the order result_order gives a stretched
// number and the array: taken when the array lies densely in that order
// (then its block and the result's match cell for cell), else nothing.
template <class U, bool Left = false, class Arr, class F>
std::optional<ArrOk> with_scalar(Arr& l, U s, F f, bool par) {
  using A = typename std::remove_const_t<Arr>::value_type;
  using CA = cell_read_t<A>;
  const auto op = [&f](U a, U b) { return Left ? f(b, a) : f(a, b); };
  const auto g = [s, &op](CA a) { return op(cell_as<U, A>(a), s); };
  const size_t n = l.size();
  if constexpr (Left) {
    const Shape& shape = l.shape();
    // (result_order of the number stretched to the shape, all strides 0, and the array)
    const detail::Lean a = detail::lean_of_layout(shape, Strides(shape.size(), 0));
    const detail::Lean b = detail::lean_of_layout(shape, l.strides());
    const bool row_major = (a.c && b.c) || !((a.f && b.f) || a.score + b.score < 0);
    if (!dense_in_order(shape, l.strides(), row_major)) return std::nullopt;
    NdArray<U> res = alloc_in_order<U>(shape, row_major ? Order::C : Order::F);
    const CA* src = read_cells(l.first_cell());
    U* dst = res.view.ptr;
    scalar_loop<U, A>(src, dst, n, s, op, par);
    return std::optional<ArrOk>(std::in_place, std::move(res));
  }
  if constexpr (std::is_same_v<A, U> && !std::is_const_v<Arr>) {
    if (l.owns_exclusively()) {
      const NdView<U> v = l.view_mut();
      std::optional<U*> block = v.contiguous_block();
      if (!block) return std::nullopt;
      const auto loop = simd::has_avx512() ? &update_block_avx512<U, decltype(g)>
                        : simd::has_avx2() ? &update_block_avx2<U, decltype(g)>
                                           : &update_block_base<U, decltype(g)>;
      U* const p = *block;
      flat_range(n, par, [&](size_t i, size_t e) { loop(p + i, e - i, g); });
      return std::optional<ArrOk>(std::in_place, std::move(l));
    }
  }
  // (the layout read in place: a view of it would copy the shape and strides)
  const std::optional<ptrdiff_t> lo = contiguous_block_offset(l.shape(), l.strides());
  if (!lo) return std::nullopt;
  const CA* src = read_cells(l.first_cell() + *lo);
  const ptrdiff_t first = -*lo;  // the first element's place in the block
  NdArray<U> res = alloc_with_layout<U>(l.shape(), l.strides(), first, n);
  U* dst = res.view.ptr - first;
  scalar_loop<U, A>(src, dst, n, s, op, par);
  return std::optional<ArrOk>(std::in_place, std::move(res));
}

// with_scalar for a left operand of a type A that the row U casts (a pair
// of ArithPairs: Bool, F32, I32 or I64 for F64, I32 or I64 for F32, ...):
// its cells taken as U in the loop, not cast into an array first.  (`Left`:
// the number on the left, the array `left` of either type, U included.)
template <class U, bool Left = false, class Arr, class F>
std::optional<ArrOk> widened_with_scalar(Arr& left, U s, F f, bool par) {
  std::optional<ArrOk> out;
  [&]<class... As>(TypeList<As...>) {
    const auto one = [&]<class A>(std::type_identity<A>) {
      if constexpr ((Left || !std::is_same_v<A, U>) && in_list<TypePair<A, U>, ArithPairs>::value) {
        if (!left.template is<A>()) return false;
        out = with_scalar<U, Left>(cells_of<A>(left), s, f, par);
        return true;
      }
      return false;
    };
    (void)(one(std::type_identity<As>{}) || ...);
  }(TypeList<U, bool, float, int32_t, int64_t>{});
  return out;
}

// An operand array of a type R that U holds exactly (F32 or I32 in F64, I32
// in I64) meeting one of U: each of its cells widened in the walk by the
// cast's rule (a NaN of F32 as F64's missing NaN), not by a cast of its own
// first (the same bits, one pass over memory fewer).  The
// narrow array on the left takes the same walk from the right operand's side
// when both lie alike in memory (the result is then laid out as the cast
// would have laid it out).  Nothing for other pairs.
template <class U, class R>
std::optional<ArrOk> widened_pair(Op o, ArrOk& left, const ArrOk& right, bool par) {
  const bool narrow_right = left.is<U>() && right.is<R>() && right.ndim() != 0;
  const bool narrow_left = right.is<U>() && left.is<R>() && left.ndim() != 0 && left.shape() == right.shape() &&
                           left.strides() == right.strides();
  if (!narrow_right && !narrow_left) return std::nullopt;
  const auto widen = [](R x) {
    if constexpr (std::is_floating_point_v<R>) return float_cell<U>(x);
    else return static_cast<U>(x);
  };
  auto go = [&](auto f) {
    if (narrow_right) {
      const auto g = [f, widen](U a, R b) { return f(a, widen(b)); };
      return std::optional<ArrOk>(std::in_place, combine_into_left<U, R, decltype(g), true>(
                                                     std::move(left.get<U>()), right.get<R>().view(), par, g));
    }
    const auto g = [f, widen](U b, R a) { return f(widen(a), b); };
    return std::optional<ArrOk>(std::in_place, combine_into_left<U, R, decltype(g), true>(
                                                   as_type<U>(right), left.get<R>().view(), par, g));
  };
  return with_rule<U>(o, go);
}

template <class U>
std::optional<ArrOk> numeric_row(Op o, ArrOk&& left, const ArrOk& right, bool par) {
  if (left.ndim() == 0 && right.ndim() != 0) {
    // a bare number on the left: one loop over the array's block, as on the
    // right (a NaN of another float type is left to the cast's rule)
    const std::optional<U> s = scalar_as<U>(left);
    if (s && (*s == *s || left.is<U>())) {
      const auto walk = [&](auto f) { return widened_with_scalar<U, true>(right, *s, f, par); };
      const std::optional<ArrOk> out = *s == *s ? with_rule<U, true>(o, walk) : with_rule<U>(o, walk);
      if (out) return out;
    }
  }
  if constexpr (std::is_same_v<U, double>) {
    if (std::optional<ArrOk> out = widened_pair<double, float>(o, left, right, par)) return out;
    if (std::optional<ArrOk> out = widened_pair<double, int32_t>(o, left, right, par)) return out;
  } else if constexpr (std::is_same_v<U, int64_t>) {
    if (std::optional<ArrOk> out = widened_pair<int64_t, int32_t>(o, left, right, par)) return out;
  }
  const std::optional<U> s = scalar_as<U>(right);
  const bool number = s && *s == *s;  // beside which no two NaNs meet
  const auto rule_for = [&](auto&& go) { return number ? with_rule<U, true>(o, go) : with_rule<U>(o, go); };
  if (s && !left.is<U>()) {
    const auto widened_walk = [&](auto f) { return widened_with_scalar<U>(left, *s, f, par); };
    if (std::optional<ArrOk> out = rule_for(widened_walk)) return out;
  }
  ArbArray<U> l = as_type<U>(std::move(left));
  if (s) {
    const auto scalar_walk = [&](auto f) { return with_scalar<U>(l, *s, f, par); };
    if (std::optional<ArrOk> out = rule_for(scalar_walk)) return out;
  }
  ArbArray<U> r = as_type<U>(right);
  const NdView<const U> rv = r.view();
  // the same operations in every lane width: AVX2 changes no bit
  auto go = [&](auto f) {
    return std::optional<ArrOk>(std::in_place, combine_into_left<U, U, decltype(f), true>(std::move(l), rv, par, f));
  };
  if (std::optional<ArrOk> out = rule_for(go)) return out;
  panic("internal error: entered unreachable code");
}

// The numeric row of a pair of element types, or nothing.  (An optional, not
// an ArrOk to assign: a default ArrOk allocates an empty array.)
std::optional<ArrOk> numeric_row_of(Op o, DataType a, DataType b, ArrOk& left, const ArrOk& right, bool par) {
  auto either = [&](DataType t) { return a == t || b == t; };
  if (either(DataType::F64)) return numeric_row<double>(o, std::move(left), right, par);
  if (either(DataType::F32)) return numeric_row<float>(o, std::move(left), right, par);
  if (o == Op::Div) {
    if (either(DataType::I64) || either(DataType::I32) || either(DataType::Usize))
      return numeric_row<double>(o, std::move(left), right, par);
    return std::nullopt;
  }
  // I32 with Usize meets in I64, as in the matrix product: as I32 every
  // index would lose its high 32 bits
  if (either(DataType::I64) || (either(DataType::I32) && either(DataType::Usize)))
    return numeric_row<int64_t>(o, std::move(left), right, par);
  if (either(DataType::I32)) return numeric_row<int32_t>(o, std::move(left), right, par);
  if (either(DataType::Usize)) return numeric_row<uint64_t>(o, std::move(left), right, par);
  return std::nullopt;
}

// ---------------------------------------------------------------- text rows

ArrOk concat_text(ArrOk&& left, const ArrOk& right, bool par) {
  ArbArray<std::string> l = left.is<std::string>() ? std::move(left.get<std::string>())
                                                  : ArbArray<std::string>(map_keep_layout<std::string>(
                                                        left.get<std::string_view>().view(),
                                                        [](std::string_view s) { return std::string(s); }));
  const NdView<const std::string> lv = l.view();
  if (lv.shape != right.shape()) shapes_differ(kIncompatibleShape, lv.shape, right.shape());
  auto fill = [&](const auto& rv) {
    NdArray<std::string> out = NdArray<std::string>::uninit(lv.shape);
    const size_t n = out.size();
    std::string* o = out.data();
    flat_range(n, par || n >= 4096, [&](size_t b, size_t e) {
      for (size_t i = b; i < e; ++i) {
        const std::string& x = lv.at_flat(i);
        std::string_view y = rv.at_flat(i);
        o[i].reserve(x.size() + y.size());
        o[i].append(x).append(y);
      }
    });
    return ArrOk(std::move(out));
  };
  if (right.is<std::string>()) return fill(right.get<std::string>().view());
  return fill(right.get<std::string_view>().view());
}

// ---------------------------------------------------------------- date-time rows
//
// The element arithmetic of date-times and time-deltas (datatype/time.hpp),
// broadcast like the numeric rows.

template <class L, class R, class F>
ArrOk time_row(ArrOk&& left, const ArrOk& right, bool par, F f) {
  ArbArray<L> l = std::move(left.get<L>());
  return combine_into_left(std::move(l), right.get<R>().view(), par, f);
}

std::optional<ArrOk> time_row_of(Op o, DataType a, DataType b, ArrOk& left, const ArrOk& right, bool par) {
  using DT = OptDateTime;
  using TD = TimeDelta;
  if (o == Op::Add) {
    if (a == DataType::DateTime && b == DataType::TimeDelta)
      return time_row<DT, TD>(std::move(left), right, par, datetime_add_timedelta);
    if (a == DataType::TimeDelta && b == DataType::DateTime) {
      // the date-times own the result
      ArrOk r = right.to_owned();
      return time_row<DT, TD>(std::move(r), left, par, datetime_add_timedelta);
    }
    if (a == DataType::TimeDelta && b == DataType::TimeDelta)
      return time_row<TD, TD>(std::move(left), right, par, timedelta_add);
  }
  if (o == Op::Sub) {
    if (a == DataType::DateTime && b == DataType::DateTime) {
      const NdView<const DT> lv = left.get<DT>().view(), rv = right.get<DT>().view();
      if (lv.shape != rv.shape) shapes_differ(kIncompatibleShape, lv.shape, rv.shape);
      return ArrOk(map_pair<TD>(lv, rv, false, datetime_diff));
    }
    if (a == DataType::DateTime && b == DataType::TimeDelta)
      return time_row<DT, TD>(std::move(left), right, par, datetime_sub_timedelta);
    if (a == DataType::TimeDelta && b == DataType::TimeDelta)
      return time_row<TD, TD>(std::move(left), right, par, timedelta_sub);
  }
  return std::nullopt;
}

// Where two operands of one shape and the same strides fill a block of
// memory: the offset of the block's lowest cell from the first cell
// (contiguous_block_offset), nothing otherwise; a series is read in place.
std::optional<ptrdiff_t> alike_offset(const Shape& sa, const Strides& ta, const Shape& sb, const Strides& tb) {
  const size_t nd = sa.size();
  if (nd == 0 || nd != sb.size()) return std::nullopt;
  if (nd == 1) {
    const size_t n = sa[0];
    if (n != sb[0] || ta[0] != tb[0]) return std::nullopt;
    if (n <= 1 || ta[0] == 1) return 0;
    if (ta[0] == -1) return -static_cast<ptrdiff_t>(n - 1);
    return std::nullopt;
  }
  if (sa != sb || ta != tb) return std::nullopt;
  return contiguous_block_offset(sa, ta);
}

// The row type of arithmetic of A with B (numeric_row_of's ladder for the
// pairs of ArithPairs): F64, then F32, true division of integers in F64,
// then I64 (I32 with Usize included), I32, Usize.
template <class A, class B>
inline constexpr bool i64_row_v = std::is_same_v<A, int64_t> || std::is_same_v<B, int64_t> ||
                                  (std::is_same_v<A, int32_t> && std::is_same_v<B, uint64_t>) ||
                                  (std::is_same_v<A, uint64_t> && std::is_same_v<B, int32_t>);
template <class A, class B, bool Div>
using row_of_t = std::conditional_t<
    std::is_same_v<A, double> || std::is_same_v<B, double>, double,
    std::conditional_t<std::is_same_v<A, float> || std::is_same_v<B, float>, float,
                       std::conditional_t<Div, double,
                                          std::conditional_t<i64_row_v<A, B>,
                                                             int64_t,
                                                             std::conditional_t<std::is_same_v<A, int32_t> ||
                                                                                    std::is_same_v<B, int32_t>,
                                                                                int32_t, uint64_t>>>>>;

// Two arrays of plain number types A and B, of one shape and the same
// strides, that fill a block of memory (x + y of two series; `lo` from
// alike_offset): the row U of their types as one loop over the blocks, whose
// memory orders match cell for cell, into the left one's buffer when
// combine_into_left would write there (A is U and nobody else holds it),
// else into a new one laid out alike; the ladder of rows, the casts and the
// walk's plan are skipped, not its cells.  An operand of another type than U
// is taken as U by the cast's rule (cell_as) in the loop; an I64 one (and
// an F32 one for + and *) into F64 first kStage cells at a time into a
// stretch on the stack (stage_cells), which the loop then reads: fused into
// one loop, float_cell and the NaN rule of + kept F32 + F64 of 1e4 at twice
// numpy's time, and AVX2 converts I64 one cell at a time (I32 and Bool fused
// took 0.8-0.9 of the staged loops' time).  With AVX-512 the loops take 8 doubles a turn:
// the same IEEE operation (and NaN rule) on every cell at any width.
template <class U, class A, class B>
ArrOk alike_block(Op o, ArrOk& left, const ArrOk& right, ptrdiff_t lo, bool par) {
  using CA = cell_read_t<A>;
  const cell_read_t<B>* const b = read_cells(cells_of<B>(right).first_cell() + lo);
  const ArbArray<A>& l = cells_of<A>(left);
  const size_t n = l.size();
  const int width = vector_width();
  auto go = [&](auto f, auto nan_rule) {
    constexpr bool R = decltype(nan_rule)::value;
    using XA = loop_cell_t<A, U, R>;
    using XB = loop_cell_t<B, U, R>;
    const auto g = [f](XA x, XB y) { return f(loop_as<U, A, R>(x), loop_as<U, B, R>(y)); };
    using G = decltype(g);
    const auto zip = width == 2   ? &zip_block_avx512<U, XA, XB, G>
                     : width == 1 ? &zip_block_avx2<U, XA, XB, G>
                                  : &zip_block_base<U, XA, XB, G>;
    // the loop's cells of an operand of S: in place, or staged
    const auto cells = [width]<class S>(const cell_read_t<S>* p, U* stage, size_t k) -> const loop_cell_t<S, U, R>* {
      if constexpr (!staged_v<S, U, R>) {
        return p;
      } else {
        stage_cells<U, S>(p, stage, k, width);
        return stage;
      }
    };
    auto run = [&](U* out, const CA* a) {
      flat_range(n, par, [&](size_t i, size_t e) {
        if constexpr (!staged_v<A, U, R> && !staged_v<B, U, R>) {
          zip(out + i, a + i, b + i, e - i, g);
        } else {
          alignas(64) U sa[staged_v<A, U, R> ? kStage : 1];
          alignas(64) U sb[staged_v<B, U, R> ? kStage : 1];
          for (size_t at = i; at < e; at += kStage) {
            const size_t k = std::min(kStage, e - at);
            zip(out + at, cells.template operator()<A>(a + at, sa, k), cells.template operator()<B>(b + at, sb, k), k,
                g);
          }
        }
      });
    };
    if constexpr (std::is_same_v<A, U>) {
      if (l.owns_exclusively()) {
        U* const p = const_cast<U*>(l.first_cell()) + lo;
        run(p, p);
        return ArrOk(std::move(cells_of<A>(left)));
      }
    }
    auto fresh = [&] {
      NdArray<U> out = alloc_with_layout<U>(l.shape(), l.strides(), -lo, n);
      run(out.view.ptr + lo, read_cells(l.first_cell() + lo));
      return out;
    };
    return ArrOk(fresh());
  };
  switch (o) {
    case Op::Add: return go([](U a, U c) { return elem<U>(Op::Add, a, c); }, std::true_type{});
    case Op::Sub: return go([](U a, U c) { return elem<U>(Op::Sub, a, c); }, std::false_type{});
    case Op::Mul: return go([](U a, U c) { return elem<U>(Op::Mul, a, c); }, std::true_type{});
    default:
      if constexpr (std::is_floating_point_v<U>)
        return go([](U a, U c) { return elem<U>(Op::Div, a, c); }, std::false_type{});
      panic("internal error: entered unreachable code");
  }
}

ArrOk arith_ladder(Op o, ArrOk&& left, const ArrOk& right, bool par);

ArrOk arith(Op o, ArrOk&& left, const ArrOk& right, bool par) {
  // (a bare number takes the ladder's loop over the block: no pair to test)
  if (right.ndim() == 0) return arith_ladder(o, std::move(left), right, par);
  // one test of both tags for the types, and the result made in its place
  const auto otherwise = [&] { return arith_ladder(o, std::move(left), right, par); };
  const auto pair = [&]<class A, class B>(TypePair<A, B>) {
    const ArbArray<A>& a = cells_of<A>(left);
    const ArbArray<B>& b = cells_of<B>(right);
    if (std::optional<ptrdiff_t> lo = alike_offset(a.shape(), a.strides(), b.shape(), b.strides())) {
      if (o == Op::Div) return alike_block<row_of_t<A, B, true>, A, B>(o, left, right, *lo, par);
      return alike_block<row_of_t<A, B, false>, A, B>(o, left, right, *lo, par);
    }
    return otherwise();
  };
  return on_tag_pair<ArrOk>(ArithPairs{}, left.tag(), right.tag(), pair, otherwise);
}

ArrOk arith_ladder(Op o, ArrOk&& left, const ArrOk& right, bool par) {
  const DataType a = left.dtype(), b = right.dtype();
  // nullable numbers choose the row as the type that holds them (missing: NaN)
  DataType na = numeric_type(left), nb = numeric_type(right);
  // date-times and time-deltas meet a number as their microseconds, which an
  // I32 or Usize row would wrap: they take part as I64 there
  auto micros = [](DataType t) { return t == DataType::DateTime || t == DataType::TimeDelta; };
  auto narrow = [](DataType t) { return t == DataType::I32 || t == DataType::Usize; };
  if (micros(na) && narrow(nb)) na = DataType::I64;
  if (micros(nb) && narrow(na)) nb = DataType::I64;
  if (std::optional<ArrOk> out = numeric_row_of(o, na, nb, left, right, par)) return std::move(*out);
  if (o == Op::Add) {
    const bool ltext = a == DataType::String || a == DataType::Str;
    if (ltext && (b == DataType::String || b == DataType::Str)) return concat_text(std::move(left), right, par);
  }
  if (std::optional<ArrOk> out = time_row_of(o, a, b, left, right, par)) return std::move(*out);
  static const char* names[] = {"addition", "subtraction", "multiplication", "division"};
  not_yet(names[static_cast<int>(o)], a, b);
}

// ---------------------------------------------------------------- negation

template <class T>
ArrOk negate(ArbArray<T>&& a) {
  auto flip = [](T x) -> T {
    if constexpr (std::is_floating_point_v<T>) {
      // flip the sign bit, NaN included
      using Bits = std::conditional_t<sizeof(T) == 8, uint64_t, uint32_t>;
      Bits b;
      std::memcpy(&b, &x, sizeof b);
      b ^= Bits(1) << (sizeof(T) * 8 - 1);
      std::memcpy(&x, &b, sizeof b);
      return x;
    } else {
      using W = std::make_unsigned_t<T>;
      return static_cast<T>(static_cast<W>(W(0) - static_cast<W>(x)));
    }
  };
  // memory shared with others is read once into the result, not copied first and negated after
  if (!a.owns_exclusively()) return ArrOk(map_plain<T>(a.view(), flip));
  update_plain(a.view_mut(), flip);
  return ArrOk(std::move(a));
}

}  // namespace

ArrOk add(ArrOk left, const ArrOk& right, bool par) { return arith(Op::Add, std::move(left), right, par); }
ArrOk sub(ArrOk left, const ArrOk& right, bool par) { return arith(Op::Sub, std::move(left), right, par); }
ArrOk mul(ArrOk left, const ArrOk& right, bool par) { return arith(Op::Mul, std::move(left), right, par); }
ArrOk truediv(ArrOk left, const ArrOk& right, bool par) { return arith(Op::Div, std::move(left), right, par); }

ArrOk neg(ArrOk arr) {
  return dispatch<TypeList<float, double, int32_t, int64_t>>(
      std::move(arr), [](auto&& a) { return negate(std::move(a)); });
}

}  // namespace vornix
