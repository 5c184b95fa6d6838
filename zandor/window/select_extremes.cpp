// Minimum and maximum over windows given by start indices.
#include <vector>

#include "select_walk.hpp"

namespace vornix {

namespace {

using select::valid;
using select::value;

// A monotonic queue of positions: values strictly improving from the back
// to the front, the front the window's extreme.  No start value stands in
// for "nothing yet", so an infinity or a type's largest value is a value
// like any other, and an empty queue is a window without a valid value.
// The cells are doubles (NaN: missing) for float types and 64-bit integers
// in the order of the values (`ok`: which count, none: all) for integer
// types: one instantiation for each kind of comparison.
template <class V, bool Max>
struct Extreme {
  static constexpr size_t kRefresh = 0;
  Lane<const V> x;
  const uint8_t* ok;
  std::vector<size_t> q;  // positions, q[head, tail)
  std::vector<V> qv;      // their values
  size_t head = 0, tail = 0;

  Extreme(Lane<const V> x_, const uint8_t* ok_) : x(x_), ok(ok_), q(x_.len), qv(x_.len) {}

  static bool better(V a, V b) {
    if constexpr (Max)
      return a > b;
    else
      return a < b;
  }
  bool counts(size_t j) const {
    if constexpr (std::is_same_v<V, double>)
      return valid(x[j]);
    else
      return !ok || ok[j];
  }
  void reset() { head = tail = 0; }
  void add(size_t j) {
    if (!counts(j)) return;
    const V v = x[j];
    while (tail > head && !better(qv[tail - 1], v)) --tail;
    q[tail] = j;
    qv[tail++] = v;
  }
  // Positions leave oldest first, so only the front can be the one leaving.
  void remove(size_t j) {
    if (tail > head && q[head] == j) ++head;
  }
  bool dirty() const { return false; }
};

// The extreme of every window: o[i] (NaN for a window without a valid value
// of doubles; none[i] marks one of integers).
template <bool Max>
void float_extremes(Lane<const double> x, Lane<const uint64_t> starts, double* o) {
  Extreme<double, Max> st(x, nullptr);
  select::walk(x.len, starts, st, [&](size_t i) {
    o[i] = st.tail == st.head ? std::numeric_limits<double>::quiet_NaN() : st.qv[st.head];
  });
}
template <bool Max>
void int_extremes(Lane<const int64_t> x, const uint8_t* ok, Lane<const uint64_t> starts, int64_t* o, uint8_t* none) {
  Extreme<int64_t, Max> st(x, ok);
  select::walk(x.len, starts, st, [&](size_t i) {
    const bool empty = st.tail == st.head;
    none[i] = empty;
    o[i] = empty ? 0 : st.qv[st.head];
  });
}

constexpr uint64_t kSign = uint64_t{1} << 63;

ArrOk extremes(const ArrOk& arr, Lane<const uint64_t> starts, bool max) {
  const auto float_walk = max ? &float_extremes<true> : &float_extremes<false>;
  const auto int_walk = max ? &int_extremes<true> : &int_extremes<false>;
  return dispatch<NumericTypes>(arr, [&]<class T>(const ArbArray<T>& a) -> ArrOk {
    using V = value_t<T>;
    const Lane<const T> x = select::series(a);
    select::check_lengths(x.len, starts.len);
    const size_t n = x.len;
    NdArray<T> out = NdArray<T>::uninit(Shape{n});
    T* o = out.data();
    if constexpr (std::is_same_v<T, double>) {
      float_walk(x, starts, o);
    } else if constexpr (is_float_v<T>) {
      // float values widen exactly and compare as they did
      std::vector<double> cells(n), t(n);
      for (size_t i = 0; i < n; ++i)
        cells[i] = valid(x[i]) ? static_cast<double>(value(x[i])) : std::numeric_limits<double>::quiet_NaN();
      float_walk(Lane<const double>(cells.data(), n, 1), starts, t.data());
      for (size_t i = 0; i < n; ++i) o[i] = std::isnan(t[i]) ? missing_v<T>() : T(static_cast<V>(t[i]));
    } else {
      // unsigned values with the top bit flipped: the order of signed ones
      constexpr bool uns = std::is_unsigned_v<V>;
      std::vector<int64_t> keys(n), t(n);
      std::vector<uint8_t> ok(is_opt_v<T> ? n : 0), none(n);
      for (size_t i = 0; i < n; ++i) {
        const bool good = valid(x[i]);
        const V v = good ? value(x[i]) : V{};
        keys[i] = uns ? static_cast<int64_t>(static_cast<uint64_t>(v) ^ kSign) : static_cast<int64_t>(v);
        if constexpr (is_opt_v<T>) ok[i] = good;
      }
      int_walk(Lane<const int64_t>(keys.data(), n, 1), is_opt_v<T> ? ok.data() : nullptr, starts, t.data(),
               none.data());
      for (size_t i = 0; i < n; ++i) {
        // never missing for plain integers: position i itself counts
        if (none[i]) {
          o[i] = missing_v<T>();
          continue;
        }
        o[i] = T(uns ? static_cast<V>(static_cast<uint64_t>(t[i]) ^ kSign) : static_cast<V>(t[i]));
      }
    }
    return ArrOk(std::move(out));
  });
}

}  // namespace

ArrOk select_min(const ArrOk& arr, Lane<const uint64_t> starts) { return extremes(arr, starts, false); }
ArrOk select_max(const ArrOk& arr, Lane<const uint64_t> starts) { return extremes(arr, starts, true); }

}  // namespace vornix
