// Sums and means over windows given by start indices (one walk per kind of
// arithmetic: float cells read as doubles, integer cells as 64-bit values).
#include <vector>

#include "select_walk.hpp"

namespace vornix {

namespace {

using select::CompSum;
using select::kNaN;
using select::valid;
using select::value;

// Floating-point cells, read as doubles (NaN: missing): a compensated
// sliding sum of the finite values, with the infinities counted apart (they
// never enter the arithmetic, so one leaving cannot leave NaN behind).  The
// sum restarts from zero whenever no finite value is left in the window.
struct FloatSum {
  // Compensated: the rounding of values gone stays far below the sum's own.
  static constexpr size_t kRefresh = 4;
  Lane<const double> x;
  CompSum sum;
  uint64_t n = 0, finite = 0, pinf = 0, ninf = 0;

  void reset() {
    sum = {};
    n = finite = pinf = ninf = 0;
  }
  void add(size_t j) {
    const double v = x[j];
    if (!valid(v)) return;
    ++n;
    if (std::isinf(v)) {
      ++(v > 0 ? pinf : ninf);
      return;
    }
    ++finite;
    sum.add(v);
  }
  void remove(size_t j) {
    const double v = x[j];
    if (!valid(v)) return;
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
  double mean() const { return n == 0 ? kNaN : total() / static_cast<double>(n); }
};

// Integer cells as 64-bit values (`uns`: unsigned ones) and whether each
// counts (`ok`, none: all do).
struct IntCells {
  Lane<const int64_t> v;
  const uint8_t* ok;
  bool uns;
  bool valid(size_t j) const { return !ok || ok[j]; }
  __int128 wide(size_t j) const {
    return uns ? static_cast<__int128>(static_cast<uint64_t>(v[j])) : static_cast<__int128>(v[j]);
  }
};

// Integer cells: the sum wraps modulo 2^64, exactly as summing the window
// afresh would (additions and removals commute modulo 2^bits); the output
// keeps the low bits of its element type, which is the sum wrapped in it.
struct IntSum {
  static constexpr size_t kRefresh = 0;
  IntCells x;
  uint64_t s = 0;
  uint64_t n = 0;

  void reset() { s = 0, n = 0; }
  void add(size_t j) {
    if (!x.valid(j)) return;
    s += static_cast<uint64_t>(x.v[j]);
    ++n;
  }
  void remove(size_t j) {
    if (!x.valid(j)) return;
    s -= static_cast<uint64_t>(x.v[j]);
    --n;
  }
  bool dirty() const { return false; }
};

// The mean of integer cells from their exact sum (128 bits hold the sum of
// any window of 64-bit values), so a window never wraps into a wrong mean.
struct IntMean {
  static constexpr size_t kRefresh = 0;
  IntCells x;
  __int128 s = 0;
  uint64_t n = 0;

  void reset() { s = 0, n = 0; }
  void add(size_t j) {
    if (!x.valid(j)) return;
    s += x.wide(j);
    ++n;
  }
  void remove(size_t j) {
    if (!x.valid(j)) return;
    s -= x.wide(j);
    --n;
  }
  bool dirty() const { return false; }
  double mean() const { return n == 0 ? kNaN : static_cast<double>(s) / static_cast<double>(n); }
};

// The walks, compiled once: o[i] the window's total (sum) or mean, and, where
// none is given, none[i] whether the window holds no valid value.
void float_walk(Lane<const double> x, Lane<const uint64_t> starts, bool mean, double* o, uint8_t* none) {
  FloatSum st{x};
  select::walk(x.len, starts, st, [&](size_t i) {
    o[i] = mean ? st.mean() : st.total();
    if (none) none[i] = st.n == 0;
  });
}
void int_sum_walk(const IntCells& x, size_t n, Lane<const uint64_t> starts, uint64_t* o, uint8_t* none) {
  IntSum st{x};
  select::walk(n, starts, st, [&](size_t i) {
    o[i] = st.s;
    none[i] = st.n == 0;
  });
}
void int_mean_walk(const IntCells& x, size_t n, Lane<const uint64_t> starts, double* o) {
  IntMean st{x};
  select::walk(n, starts, st, [&](size_t i) { o[i] = st.mean(); });
}

// A float series as doubles: read in place when it holds doubles, else
// converted into `owned` (missing: NaN).
template <class T>
Lane<const double> float_cells(const Lane<const T>& s, std::vector<double>& owned) {
  if constexpr (std::is_same_v<T, double>) {
    return s;
  } else {
    owned.resize(s.len);
    for (size_t i = 0; i < s.len; ++i) owned[i] = valid(s[i]) ? static_cast<double>(value(s[i])) : kNaN;
    return Lane<const double>(owned.data(), owned.size(), 1);
  }
}

// An integer series as 64-bit values: read in place for plain 64-bit
// integers, else converted into `owned` (and `ok` for nullable types).
template <class T>
IntCells int_cells(const Lane<const T>& s, std::vector<int64_t>& owned, std::vector<uint8_t>& ok) {
  using V = value_t<T>;
  constexpr bool uns = std::is_unsigned_v<V>;
  if constexpr (!is_opt_v<T> && sizeof(V) == 8) {
    // (the signed type reads an unsigned one's bits)
    return {Lane<const int64_t>(reinterpret_cast<const int64_t*>(s.ptr), s.len, s.stride()), nullptr, uns};
  } else {
    owned.resize(s.len);
    if constexpr (is_opt_v<T>) ok.resize(s.len);
    for (size_t i = 0; i < s.len; ++i) {
      const bool good = valid(s[i]);
      owned[i] = good ? static_cast<int64_t>(value(s[i])) : 0;
      if constexpr (is_opt_v<T>) ok[i] = good;
    }
    return {Lane<const int64_t>(owned.data(), owned.size(), 1), is_opt_v<T> ? ok.data() : nullptr, uns};
  }
}

}  // namespace

ArrOk select_sum(const ArrOk& arr, Lane<const uint64_t> starts, bool /*stable: always compensated*/) {
  return dispatch<NumericTypes>(arr, [&]<class T>(const ArbArray<T>& a) -> ArrOk {
    const Lane<const T> x = select::series(a);
    select::check_lengths(x.len, starts.len);
    using V = value_t<T>;
    NdArray<T> out = NdArray<T>::uninit(Shape{x.len});
    T* o = out.data();
    std::vector<uint8_t> none(is_opt_v<T> || !is_float_v<T> ? x.len : 0);
    if constexpr (is_float_v<T>) {
      std::vector<double> owned;
      const Lane<const double> cells = float_cells(x, owned);
      if constexpr (std::is_same_v<T, double>) {
        float_walk(cells, starts, false, o, nullptr);
      } else {
        std::vector<double> t(x.len);
        float_walk(cells, starts, false, t.data(), is_opt_v<T> ? none.data() : nullptr);
        for (size_t i = 0; i < x.len; ++i) {
          if constexpr (is_opt_v<T>)
            o[i] = none[i] ? T(std::nullopt) : T(static_cast<V>(t[i]));
          else
            o[i] = static_cast<V>(t[i]);
        }
      }
    } else {
      std::vector<int64_t> owned;
      std::vector<uint8_t> ok;
      const IntCells cells = int_cells(x, owned, ok);
      std::vector<uint64_t> t(x.len);
      int_sum_walk(cells, x.len, starts, t.data(), none.data());
      for (size_t i = 0; i < x.len; ++i) {
        if constexpr (is_opt_v<T>)
          o[i] = none[i] ? T(std::nullopt) : T(static_cast<V>(t[i]));
        else
          o[i] = static_cast<V>(t[i]);
      }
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
      std::vector<double> owned;
      float_walk(float_cells(x, owned), starts, true, o, nullptr);
    } else {
      std::vector<int64_t> owned;
      std::vector<uint8_t> ok;
      int_mean_walk(int_cells(x, owned, ok), x.len, starts, o);
    }
    return ArrOk(std::move(out));
  });
}

}  // namespace vornix
