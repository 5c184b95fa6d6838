// Sums and means over windows given by start indices.
#include "select_walk.hpp"

namespace vornix {

namespace {

using select::CompSum;
using select::kNaN;
using select::valid;
using select::value;

// Floating-point cells: a compensated sliding sum of the finite values, with
// the infinities counted apart (they never enter the arithmetic, so one
// leaving cannot leave NaN behind).  The sum restarts from zero whenever no
// finite value is left in the window.
template <class T>
struct FloatSum {
  // Compensated: the rounding of values gone stays far below the sum's own.
  static constexpr size_t kRefresh = 4;
  Lane<const T> x;
  CompSum sum;
  uint64_t n = 0, finite = 0, pinf = 0, ninf = 0;

  void reset() {
    sum = {};
    n = finite = pinf = ninf = 0;
  }
  void add(size_t j) {
    const T& c = x[j];
    if (!valid(c)) return;
    const double v = static_cast<double>(value(c));
    ++n;
    if (std::isinf(v)) {
      ++(v > 0 ? pinf : ninf);
      return;
    }
    ++finite;
    sum.add(v);
  }
  void remove(size_t j) {
    const T& c = x[j];
    if (!valid(c)) return;
    const double v = static_cast<double>(value(c));
    --n;
    if (std::isinf(v)) {
      --(v > 0 ? pinf : ninf);
      return;
    }
    if (--finite == 0)
      sum = {};
    else
      sum.add(-v);
  }
  // A sum that overflowed cannot come back by subtraction.
  bool dirty() const { return !std::isfinite(sum.s); }

  double total() const {
    if (n == 0) return kNaN;
    if (pinf && ninf) return kNaN;
    if (pinf) return std::numeric_limits<double>::infinity();
    if (ninf) return -std::numeric_limits<double>::infinity();
    return sum.get();
  }
  T sum_cell() const {
    const double t = total();
    using V = value_t<T>;
    if constexpr (is_opt_v<T>) {
      if (n == 0) return std::nullopt;
      return static_cast<V>(t);
    } else {
      return static_cast<V>(t);
    }
  }
  double mean() const { return n == 0 ? kNaN : total() / static_cast<double>(n); }
};

// Integer cells: the sum wraps in the element type, exactly as summing the
// window afresh would; additions and removals commute modulo 2^bits.
template <class T>
struct IntSum {
  using V = value_t<T>;
  using U = std::make_unsigned_t<V>;
  static constexpr size_t kRefresh = 0;
  Lane<const T> x;
  U s = 0;
  uint64_t n = 0;

  void reset() { s = 0, n = 0; }
  void add(size_t j) {
    const T& c = x[j];
    if (!valid(c)) return;
    s = static_cast<U>(s + static_cast<U>(value(c)));
    ++n;
  }
  void remove(size_t j) {
    const T& c = x[j];
    if (!valid(c)) return;
    s = static_cast<U>(s - static_cast<U>(value(c)));
    --n;
  }
  bool dirty() const { return false; }
  T sum_cell() const {
    if constexpr (is_opt_v<T>) {
      if (n == 0) return std::nullopt;
    }
    return static_cast<V>(s);
  }
};

// The mean of integer cells from their exact sum (128 bits hold the sum of
// any window of 64-bit values), so a window never wraps into a wrong mean.
template <class T>
struct IntMean {
  static constexpr size_t kRefresh = 0;
  Lane<const T> x;
  __int128 s = 0;
  uint64_t n = 0;

  void reset() { s = 0, n = 0; }
  void add(size_t j) {
    const T& c = x[j];
    if (!valid(c)) return;
    s += static_cast<__int128>(value(c));
    ++n;
  }
  void remove(size_t j) {
    const T& c = x[j];
    if (!valid(c)) return;
    s -= static_cast<__int128>(value(c));
    --n;
  }
  bool dirty() const { return false; }
  double mean() const { return n == 0 ? kNaN : static_cast<double>(s) / static_cast<double>(n); }
};

}  // namespace

ArrOk select_sum(const ArrOk& arr, Lane<const uint64_t> starts, bool /*stable: always compensated*/) {
  return dispatch<NumericTypes>(arr, [&]<class T>(const ArbArray<T>& a) -> ArrOk {
    const Lane<const T> x = select::series(a);
    select::check_lengths(x.len, starts.len);
    NdArray<T> out = NdArray<T>::uninit(Shape{x.len});
    T* o = out.data();
    if constexpr (is_float_v<T>) {
      FloatSum<T> st{x};
      select::walk(x.len, starts, st, [&](size_t i) { o[i] = st.sum_cell(); });
    } else {
      IntSum<T> st{x};
      select::walk(x.len, starts, st, [&](size_t i) { o[i] = st.sum_cell(); });
    }
    return ArrOk(std::move(out));
  });
}

ArrOk select_mean(const ArrOk& arr, Lane<const uint64_t> starts, bool /*stable: always compensated*/) {
  return dispatch<NumericTypes>(arr, [&]<class T>(const ArbArray<T>& a) -> ArrOk {
    const Lane<const T> x = select::series(a);
    select::check_lengths(x.len, starts.len);
    NdArray<double> out = NdArray<double>::uninit(Shape{x.len});
    double* o = out.data();
    if constexpr (is_float_v<T>) {
      FloatSum<T> st{x};
      select::walk(x.len, starts, st, [&](size_t i) { o[i] = st.mean(); });
    } else {
      IntMean<T> st{x};
      select::walk(x.len, starts, st, [&](size_t i) { o[i] = st.mean(); });
    }
    return ArrOk(std::move(out));
  });
}

}  // namespace vornix
