// Comparisons of text, date-times, time-deltas and Bool, and of I64 against
// Usize.  Each reduces a pair to
// one outcome (less, equal, greater, unordered) and looks the operator's
// answer up, so one walk per type serves all six operators.
#include "compare_impl.hpp"

namespace vornix::cmp_impl {

namespace {

template <class T>
Ord order3(const T& x, const T& y) {
  return x < y ? Less : (y < x ? Greater : Equal);
}

// Bytes compared as unsigned values, then the lengths (a prefix first).
Ord order_of(const std::string& x, const std::string& y) {
  const int c = x.compare(y);
  return c < 0 ? Less : (c > 0 ? Greater : Equal);
}

// A missing date-time orders before every present one and equals another.
Ord order_of(const OptDateTime& x, const OptDateTime& y) {
  if (x.is_none() || y.is_none()) {
    if (x.is_none() && y.is_none()) return Equal;
    return x.is_none() ? Less : Greater;
  }
  if (x.secs != y.secs) return order3(x.secs, y.secs);
  return order3(x.nanos, y.nanos);
}

// The same for time-deltas; present ones compare months first, then the
// exact duration (months are never turned into days).
Ord order_of(const TimeDelta& x, const TimeDelta& y) {
  if (x.is_nat() || y.is_nat()) {
    if (x.is_nat() && y.is_nat()) return Equal;
    return x.is_nat() ? Less : Greater;
  }
  if (x.months != y.months) return order3(x.months, y.months);
  if (x.secs != y.secs) return order3(x.secs, y.secs);
  return order3(x.nanos, y.nanos);
}

Ord order_of(int64_t x, uint64_t y) {
  if (x < 0) return Less;
  return order3(static_cast<uint64_t>(x), y);
}

template <class A, class B>
NdArray<bool> by_order(Cmp op, const NdView<const A>& a, const NdView<const B>& b, bool par) {
  const std::array<bool, 4> t = truth(op);
  return frame(a, b, par, [t](const A& x, const B& y) -> bool { return t[order_of(x, y)]; });
}

}  // namespace

template <class T>
NdArray<bool> ordered(Cmp op, const NdView<const T>& a, const NdView<const T>& b, bool par) {
  if constexpr (std::is_same_v<T, TimeDelta>) {
    // a missing time-delta is never at least another, a missing one
    // included, and never below or at most another, on either side
    // (>, == and != take the order above)
    if (op == Cmp::Ge)
      return frame(a, b, par, [](const TimeDelta& x, const TimeDelta& y) -> bool {
        return !x.is_nat() && order_of(x, y) != Less;
      });
    if (op == Cmp::Lt || op == Cmp::Le) {
      const bool at_most = op == Cmp::Le;
      return frame(a, b, par, [at_most](const TimeDelta& x, const TimeDelta& y) -> bool {
        if (x.is_nat() || y.is_nat()) return false;
        const Ord o = order_of(x, y);
        return o == Less || (at_most && o == Equal);
      });
    }
  }
  return by_order(op, a, b, par);
}

template NdArray<bool> ordered<std::string>(Cmp, const NdView<const std::string>&, const NdView<const std::string>&,
                                            bool);
template NdArray<bool> ordered<OptDateTime>(Cmp, const NdView<const OptDateTime>&, const NdView<const OptDateTime>&,
                                            bool);
template NdArray<bool> ordered<TimeDelta>(Cmp, const NdView<const TimeDelta>&, const NdView<const TimeDelta>&, bool);

NdArray<bool> bools(Cmp op, const NdView<const bool>& a, const NdView<const bool>& b, bool par) {
  const NdView<const uint8_t> x = bool_bytes(a), y = bool_bytes(b);
  if (op == Cmp::Eq) return frame<true>(x, y, par, [](uint8_t p, uint8_t q) -> bool { return (p != 0) == (q != 0); });
  return frame<true>(x, y, par, [](uint8_t p, uint8_t q) -> bool { return (p != 0) != (q != 0); });
}

NdArray<bool> mixed(Cmp op, const NdView<const int64_t>& a, const NdView<const uint64_t>& b, bool par) {
  return by_order(op, a, b, par);
}

}  // namespace vornix::cmp_impl
