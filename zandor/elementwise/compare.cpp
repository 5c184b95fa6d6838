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

namespace vornix {

namespace {

[[noreturn]] void cannot_compare() { refuse_type("can not cmp this type of expression"); }

using Kind = OperandKind;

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
  constexpr double top = std::is_signed_v<I> ? 0x1p63 : 0x1p64, bottom = std::is_signed_v<I> ? -0x1p63 : 0.0;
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
  std::optional<IntGaps> gl = int_gaps(l, par), gr = int_gaps(r, par);
  if (gl || gr) return with_gaps(op, l, r, gl, gr, par);
  const bool floats = dtype_is_float(l.dtype()) || dtype_is_float(r.dtype());
  Kind a = operand_kind(l, floats), b = operand_kind(r, floats);
  // Bool takes its partner's type (0 and 1 fit every number).
  if (a == Kind::Bool) a = b;
  if (b == Kind::Bool) b = a;
  if (a == b) {
    switch (a) {
      case Kind::I32: return same_kind<int32_t>(op, l, r, par);
      case Kind::I64: return same_kind<int64_t>(op, l, r, par);
      case Kind::U64: return same_kind<uint64_t>(op, l, r, par);
      case Kind::F32: return same_kind<float>(op, l, r, par);
      default: return same_kind<double>(op, l, r, par);
    }
  }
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

}  // namespace

ArrOk compare(Cmp op, const ArrOk& left, const ArrOk& right, bool par) {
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

}  // namespace vornix
