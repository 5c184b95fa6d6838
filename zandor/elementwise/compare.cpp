// Bringing two operands of a comparison to kernels: the element type both
// are compared in, and the conversions that get them there.
#include "compare.hpp"

#include <cmath>
#include <limits>
#include <optional>
#include <utility>
#include <type_traits>

#include "cast.hpp"
#include "compare_impl.hpp"
#include "operand_kind.hpp"
#include "tag_pairs.hpp"

namespace vornix {

namespace {

[[noreturn]] void cannot_compare() { refuse_type("can not cmp this type of expression"); }

using Kind = OperandKind;

bool is_text(DataType t) { return t == DataType::String || t == DataType::Str; }

template <class T>
ArbArray<T> as(const ArrOk& a) {
  return cast_arr<T>(a.view());
}

// An operand read as T: an array of T in place, a bare number of a plain
// number type as a 0-d view of `cell` (no array is made for it), anything
// else cast into `keep` (an empty borrow until then: an empty optional of an
// array would be cleared byte by byte first).
template <class T>
NdView<const T> operand_as(const ArrOk& x, ArbArray<T>& keep, T& cell) {
  if (x.is<T>()) return x.get<T>().view();
  if constexpr (std::is_arithmetic_v<T>) {
    if (std::optional<T> s = scalar_as<T>(x)) {
      cell = *s;
      return NdView<const T>(&cell, Shape{}, Strides{});
    }
  }
  keep = as<T>(x);
  return keep.view();
}

template <class T>
ArrOk same_kind(Cmp op, const ArrOk& l, const ArrOk& r, bool par) {
  ArbArray<T> ka = ArbArray<T>::empty_borrow(), kb = ArbArray<T>::empty_borrow();
  T ca{}, cb{};
  if constexpr (std::is_arithmetic_v<T>) {
    return ArrOk(cmp_impl::same<T>(op, operand_as(l, ka, ca), operand_as(r, kb, cb), par));
  } else {
    return ArrOk(cmp_impl::ordered<T>(op, operand_as(l, ka, ca), operand_as(r, kb, cb), par));
  }
}

// The operator seen from the other side: a < b is b > a.
Cmp mirrored(Cmp op) {
  switch (op) {
    case Cmp::Lt: return Cmp::Gt;
    case Cmp::Le: return Cmp::Ge;
    case Cmp::Gt: return Cmp::Lt;
    case Cmp::Ge: return Cmp::Le;
    default: return op;
  }
}

// x op y for integers x of I and one double y as a comparison of x with one
// integer of I, with the same answers: x < y is x < ceil(y), x <= y is
// x <= floor(y), x == y needs a whole y; a y beyond I's range (or NaN)
// answers alike for every x, which x < min(I) or x >= min(I) gives.
template <class I>
std::pair<Cmp, I> as_integer_comparison(Cmp op, double y) {
  // [bottom, top): the doubles that lie in I's range (max() + 1 rounds to the
  // power of two above it for the 64-bit types)
  constexpr double top = static_cast<double>(std::numeric_limits<I>::max()) + 1.0;
  constexpr double bottom = static_cast<double>(std::numeric_limits<I>::min());
  constexpr I lowest = std::numeric_limits<I>::min();
  const std::pair<Cmp, I> none{Cmp::Lt, lowest}, every{Cmp::Ge, lowest};
  if (y != y) return op == Cmp::Ne ? every : none;
  // the answers for a y above and below I's range
  const bool above = op == Cmp::Lt || op == Cmp::Le || op == Cmp::Ne;
  const bool below = op == Cmp::Gt || op == Cmp::Ge || op == Cmp::Ne;
  const double k = op == Cmp::Lt || op == Cmp::Ge ? std::ceil(y) : std::floor(y);
  if ((op == Cmp::Eq || op == Cmp::Ne) && k != y) return op == Cmp::Ne ? every : none;
  if (k >= top) return above ? every : none;
  if (k < bottom) return below ? every : none;
  return {op, static_cast<I>(k)};
}

// A mixed pair (A, B) in the order the kernel takes it; `swap`: the operands
// arrive the other way round.  An integer array against one double compares
// as integers (as_integer_comparison).
template <class A, class B>
ArrOk mixed_pair(Cmp op, const ArrOk& first, const ArrOk& second, bool swap, bool par) {
  ArbArray<A> ka = ArbArray<A>::empty_borrow();
  ArbArray<B> kb = ArbArray<B>::empty_borrow();
  A ca{};
  B cb{};
  if (swap) op = mirrored(op);
  const NdView<const A> a = operand_as(first, ka, ca);
  const NdView<const B> b = operand_as(second, kb, cb);
  if constexpr (std::is_same_v<B, double>) {
    if (b.ndim() == 0) {
      const auto [o, k] = as_integer_comparison<A>(op, *b.ptr);
      return ArrOk(cmp_impl::same<A>(o, a, NdView<const A>(&k, Shape{}, Strides{}), par));
    }
    return ArrOk(cmp_impl::int_double<A>(op, a, b, par));
  } else {
    return ArrOk(cmp_impl::mixed(op, a, b, par));
  }
}

// A nullable integer operand with a missing cell, split into its values (a
// missing cell as 0) and where its cells are missing; nothing for any other
// operand.  Its values then compare exactly, in their own type (through F64
// a value beyond 2^53 would meet its neighbours), and a missing cell answers
// as NaN does.
struct IntGaps {
  ArrOk values;
  NdArray<bool> missing;
};

template <class O>
IntGaps split_gaps(const ArrOk& a, bool par) {
  const NdView<const O> v = a.get<O>().view();
  NdArray<value_t<O>> values = alloc_layout_of<value_t<O>>(v);
  NdArray<bool> missing = alloc_layout_of<bool>(v);
  map_into(values.view, v, par, [](const O& x) { return cell_value(x); });
  map_into(missing.view, v, par, [](const O& x) { return !x.has_value(); });
  return {ArrOk(std::move(values)), std::move(missing)};
}

template <class O>
std::optional<IntGaps> gaps_if_missing(const ArrOk& a, bool par) {
  if (!operand_detail::has_missing<O>(a)) return std::nullopt;
  return split_gaps<O>(a, par);
}

std::optional<IntGaps> int_gaps(const ArrOk& a, bool par) {
  switch (a.dtype()) {
    case DataType::OptI32: return gaps_if_missing<Opt<int32_t>>(a, par);
    case DataType::OptI64: return gaps_if_missing<Opt<int64_t>>(a, par);
    case DataType::OptUsize: return gaps_if_missing<Opt<uint64_t>>(a, par);
    default: return std::nullopt;
  }
}

ArrOk numeric(Cmp op, const ArrOk& l, const ArrOk& r, bool par);

// An array of F32 or I32 cells that fill a block of memory against an array
// of a type that holds them exactly (F64; I64 for I32): compared cell by
// cell, widened in the walk, not through a cast of the whole array first.
// (A block keeps its layout in the cast, so the result is laid out alike.)
std::optional<ArrOk> widened_pair(Cmp op, const ArrOk& l, const ArrOk& r, bool par) {
  if (l.ndim() == 0 || r.ndim() == 0) return std::nullopt;
  auto try_pair = [&]<class A, class W>(std::type_identity<A>, std::type_identity<W>) -> std::optional<ArrOk> {
    const bool left_narrow = l.is<A>() && r.is<W>(), right_narrow = r.is<A>() && l.is<W>();
    if (!left_narrow && !right_narrow) return std::nullopt;
    const NdView<const A> a = (left_narrow ? l : r).template get<A>().view();
    if (!a.contiguous_block()) return std::nullopt;
    const NdView<const W> w = (left_narrow ? r : l).template get<W>().view();
    return ArrOk(cmp_impl::widened<A, W>(left_narrow ? op : mirrored(op), a, w, par));
  };
  if (std::optional<ArrOk> out = try_pair(std::type_identity<float>{}, std::type_identity<double>{})) return out;
  if (std::optional<ArrOk> out = try_pair(std::type_identity<int32_t>{}, std::type_identity<double>{})) return out;
  return try_pair(std::type_identity<int32_t>{}, std::type_identity<int64_t>{});
}

// The value of a 0-d integer operand as F, when F holds it exactly.
template <class F>
std::optional<F> exactly_as(const ArrOk& number) {
  if (std::optional<int64_t> v = scalar_as<int64_t>(number); v && !number.is<uint64_t>()) {
    const F f = static_cast<F>(*v);
    if (f >= F(-0x1p63) && f < F(0x1p63) && static_cast<int64_t>(f) == *v) return f;
  } else if (number.is<uint64_t>()) {
    const uint64_t u = *number.get<uint64_t>().first_cell();
    const F f = static_cast<F>(u);
    if (f < F(0x1p64) && static_cast<uint64_t>(f) == u) return f;
  }
  return std::nullopt;
}

// A bare number against an array of another kind compared in the array's
// type, where that gives the answers of the exact comparison, so the array
// is not converted cell by cell: an integer that the array's float type
// holds exactly, or a double (or any number) against I32 cells, which
// becomes one I32 bound (as_integer_comparison).  `number_left`: the number
// is the left operand.
std::optional<ArrOk> number_against_array(Cmp op, const ArrOk& number, Kind nk, const ArrOk& array, Kind ak,
                                          bool number_left, bool par) {
  if (number.ndim() != 0 || array.ndim() == 0) return std::nullopt;
  auto in_order = [&]<class T>(const NdView<const T>& n, const NdView<const T>& a) {
    return number_left ? cmp_impl::same<T>(op, n, a, par) : cmp_impl::same<T>(op, a, n, par);
  };
  const bool integer = nk == Kind::I32 || nk == Kind::I64 || nk == Kind::U64;
  if (integer && (ak == Kind::F32 || ak == Kind::F64)) {
    auto in_float = [&]<class F>(std::type_identity<F>) -> std::optional<ArrOk> {
      const std::optional<F> f = exactly_as<F>(number);
      if (!f) return std::nullopt;
      ArbArray<F> keep = ArbArray<F>::empty_borrow();
      F cell{};
      return ArrOk(in_order(NdView<const F>(&*f, Shape{}, Strides{}), operand_as(array, keep, cell)));
    };
    return ak == Kind::F32 ? in_float(std::type_identity<float>{}) : in_float(std::type_identity<double>{});
  }
  if (ak == Kind::I32 && (nk == Kind::F32 || nk == Kind::F64 || nk == Kind::I64 || nk == Kind::U64)) {
    const std::optional<double> y = scalar_as<double>(number);
    if (!y) return std::nullopt;
    // an integer beyond I32 rounds to a double beyond it too, which answers alike for every cell
    const auto [o, k] = as_integer_comparison<int32_t>(number_left ? mirrored(op) : op, *y);
    ArbArray<int32_t> keep = ArbArray<int32_t>::empty_borrow();
    int32_t cell{};
    return ArrOk(cmp_impl::same<int32_t>(o, operand_as(array, keep, cell), NdView<const int32_t>(&k, Shape{}, Strides{}),
                                         par));
  }
  return std::nullopt;
}

// The comparison of the values, then every place a missing cell reaches
// given the answer of an unordered pair.
ArrOk with_gaps(Cmp op, const ArrOk& l, const ArrOk& r, std::optional<IntGaps>& gl, std::optional<IntGaps>& gr,
                bool par) {
  ArrOk out = numeric(op, gl ? gl->values : l, gr ? gr->values : r, par);
  const bool unordered = cmp_impl::truth(op)[cmp_impl::Unordered];
  for (std::optional<IntGaps>* g : {&gl, &gr}) {
    if (!*g) continue;
    out = ArrOk(cmp_impl::frame(out.get<bool>().view(), (*g)->missing.view.as_const(), par,
                                [unordered](bool x, bool gap) -> bool { return gap ? unordered : x; }));
  }
  return out;
}

ArrOk numeric(Cmp op, const ArrOk& l, const ArrOk& r, bool par) {
  // An F64 array against a bare F64 or I32 number (x > 0, x < 0.5), the
  // commonest comparison, goes straight to the kernel the ladder below takes
  // for that pair (an I32 number meets F64 cells as the double it is exactly).
  if (l.is<double>() && r.ndim() == 0 && l.ndim() != 0 && (r.is<double>() || r.is<int32_t>())) {
    const double y = r.is<double>() ? *r.get<double>().first_cell() : *r.get<int32_t>().first_cell();
    return ArrOk(cmp_impl::same<double>(op, l.get<double>().view(), NdView<const double>(&y, Shape{}, Strides{}), par));
  }
  std::optional<IntGaps> gl = int_gaps(l, par), gr = int_gaps(r, par);
  if (gl || gr) return with_gaps(op, l, r, gl, gr, par);
  const bool floats = dtype_is_float(l.dtype()) || dtype_is_float(r.dtype());
  Kind a = operand_kind(l, floats), b = operand_kind(r, floats);
  // Bool takes its partner's type (0 and 1 fit every number).
  if (a == Kind::Bool) a = b;
  if (b == Kind::Bool) b = a;
  // Text against F32 or Usize reads as that type, as arithmetic reads it:
  // read as F64 "0.1" would miss float32(0.1), and read as I64 a Usize
  // text beyond 2**63 would not parse.  (Against the other integers, I64
  // reads every text they could hold and compares it exactly.)
  if ((b == Kind::F32 || b == Kind::U64) && is_text(l.dtype())) a = b;
  if ((a == Kind::F32 || a == Kind::U64) && is_text(r.dtype())) b = a;
  if (a == b) {
    switch (a) {
      case Kind::I32: return same_kind<int32_t>(op, l, r, par);
      case Kind::I64: return same_kind<int64_t>(op, l, r, par);
      case Kind::U64: return same_kind<uint64_t>(op, l, r, par);
      case Kind::F32: return same_kind<float>(op, l, r, par);
      default: return same_kind<double>(op, l, r, par);
    }
  }
  if (std::optional<ArrOk> out = widened_pair(op, l, r, par)) return std::move(*out);
  if (std::optional<ArrOk> out = number_against_array(op, l, a, r, b, true, par)) return std::move(*out);
  if (std::optional<ArrOk> out = number_against_array(op, r, b, l, a, false, par)) return std::move(*out);
  auto pair = [&](Kind x, Kind y) { return (a == x && b == y) || (a == y && b == x); };
  auto is = [&](Kind k) { return a == k || b == k; };
  if (pair(Kind::I32, Kind::I64)) return same_kind<int64_t>(op, l, r, par);
  // F64 holds every F32 and I32 exactly
  if (pair(Kind::F32, Kind::F64) || pair(Kind::I32, Kind::F32) || pair(Kind::I32, Kind::F64))
    return same_kind<double>(op, l, r, par);
  // No common type holds both: Usize against a signed integer, 64-bit
  // integers against floats.  The kernel takes the signed integer, else the
  // integer, first.
  bool left_first;
  if (is(Kind::U64) && (is(Kind::I32) || is(Kind::I64))) {
    left_first = a != Kind::U64;
    return mixed_pair<int64_t, uint64_t>(op, left_first ? l : r, left_first ? r : l, !left_first, par);
  }
  if (is(Kind::I64)) {
    left_first = a == Kind::I64;
    return mixed_pair<int64_t, double>(op, left_first ? l : r, left_first ? r : l, !left_first, par);
  }
  left_first = a == Kind::U64;
  return mixed_pair<uint64_t, double>(op, left_first ? l : r, left_first ? r : l, !left_first, par);
}

// The mixed pairs of ShortPathPairs in the order the kernels take them: the
// narrower (or Bool, or the integer) operand first.
template <class A, class B>
constexpr bool kernel_order_v = std::is_same_v<A, bool> || (std::is_same_v<A, float> && std::is_same_v<B, double>) ||
                                (std::is_same_v<A, int32_t> && !std::is_same_v<B, bool>) ||
                                (std::is_same_v<A, int64_t> && !std::is_same_v<B, int32_t> && !std::is_same_v<B, bool>) ||
                                (std::is_same_v<A, uint64_t> && std::is_floating_point_v<B>);

ArrOk compare_ladder(Cmp op, const ArrOk& left, const ArrOk& right, bool par);

// The order of an array of at most kScalarLoopCells cells lying row- or
// column-major (short_run_order, the layout read in place), else nothing.
std::optional<Order> number_order(const Shape& shape, const Strides& strides) {
  if (shape.empty() || shape_size(shape) > kScalarLoopCells) return std::nullopt;
  if (dense_in_order(shape, strides, true)) return Order::C;
  if (dense_in_order(shape, strides, false)) return Order::F;
  return std::nullopt;
}

}  // namespace

ArrOk compare(Cmp op, const ArrOk& left, const ArrOk& right, bool par) {
  // Two arrays of plain number types that lie alike, compared as the ladder
  // of `numeric` would compare them (one type in it, a mixed pair by the
  // kernel it takes for them) without its tests, casts or the walk's plan;
  // one test of both tags for the types, and the result made in its place
  // (through no optional).
  const auto otherwise = [&] { return compare_ladder(op, left, right, par); };
  const auto pair = [&]<class A, class B>(TypePair<A, B>) {
    const ArbArray<A>& a = cells_of<A>(left);
    const ArbArray<B>& b = cells_of<B>(right);
    // A short array against a bare number of its type (or an F64 array
    // against an I32 one, which it holds exactly): one run, the array's
    // layout read in place, as numbers() takes it (run_with_0d).
    if constexpr (std::is_same_v<A, B> || (std::is_same_v<A, double> && std::is_same_v<B, int32_t>) ||
                  (std::is_same_v<A, int32_t> && std::is_same_v<B, double>)) {
      using T = std::conditional_t<std::is_same_v<A, int32_t>, B, A>;
      const bool number_left = a.ndim() == 0;
      if (number_left != (b.ndim() == 0)) {
        const auto& arr = [&]() -> const auto& {
          if constexpr (std::is_same_v<A, T>) {
            if constexpr (std::is_same_v<B, T>) return number_left ? b : a;
            else return a;
          } else {
            return b;
          }
        }();
        if (!std::is_same_v<A, B> && number_left != std::is_same_v<A, int32_t>) return otherwise();
        const std::optional<Order> order = number_order(arr.shape(), arr.strides());
        if (!order) return otherwise();
        const T y = number_left ? static_cast<T>(*a.first_cell()) : static_cast<T>(*b.first_cell());
        return ArrOk(cmp_impl::same_number<T>(number_left ? mirrored(op) : op, arr.first_cell(), y, arr.shape(),
                                              *order));
      }
    }
    const std::optional<Order> order = alike_order(a.shape(), a.strides(), b.shape(), b.strides());
    if (!order) return otherwise();
    if constexpr (std::is_same_v<A, B>)
      return ArrOk(cmp_impl::same_alike<A>(op, a.first_cell(), b.first_cell(), a.shape(), *order, par));
    else if constexpr (kernel_order_v<A, B>)
      return ArrOk(cmp_impl::mixed_alike<A, B>(op, a.first_cell(), b.first_cell(), a.shape(), *order, par));
    else
      return ArrOk(cmp_impl::mixed_alike<B, A>(mirrored(op), b.first_cell(), a.first_cell(), a.shape(), *order, par));
  };
  return on_tag_pair<ArrOk>(ComparePairs{}, left.tag(), right.tag(), pair, otherwise);
}

namespace {

ArrOk compare_ladder(Cmp op, const ArrOk& left, const ArrOk& right, bool par) {
  const DataType a = left.dtype(), b = right.dtype();
  const bool na = dtype_is_int(a) || dtype_is_float(a), nb = dtype_is_int(b) || dtype_is_float(b);
  if (na || nb) return numeric(op, left, right, par);
  if (a != b) cannot_compare();
  switch (a) {
    case DataType::String: return same_kind<std::string>(op, left, right, par);
    case DataType::DateTime:
      return ArrOk(cmp_impl::ordered<OptDateTime>(op, left.get<OptDateTime>().view(), right.get<OptDateTime>().view(), par));
    case DataType::TimeDelta:
      return ArrOk(cmp_impl::ordered<TimeDelta>(op, left.get<TimeDelta>().view(), right.get<TimeDelta>().view(), par));
    case DataType::Bool:
      if (op != Cmp::Eq && op != Cmp::Ne) cannot_compare();
      return ArrOk(cmp_impl::bools(op, left.get<bool>().view(), right.get<bool>().view(), par));
    default: cannot_compare();
  }
}

}  // namespace

}  // namespace vornix
