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
template <class T, bool Max>
struct Extreme {
  using V = value_t<T>;
  static constexpr size_t kRefresh = 0;
  Lane<const T> x;
  std::vector<size_t> q;  // positions, q[head, tail)
  std::vector<V> qv;      // their values
  size_t head = 0, tail = 0;

  explicit Extreme(Lane<const T> x_) : x(x_), q(x_.len), qv(x_.len) {}

  static bool better(V a, V b) {
    if constexpr (Max)
      return a > b;
    else
      return a < b;
  }
  void reset() { head = tail = 0; }
  void add(size_t j) {
    const T& c = x[j];
    if (!valid(c)) return;
    const V v = value(c);
    while (tail > head && !better(qv[tail - 1], v)) --tail;
    q[tail] = j;
    qv[tail++] = v;
  }
  // Positions leave oldest first, so only the front can be the one leaving.
  void remove(size_t j) {
    if (tail > head && q[head] == j) ++head;
  }
  bool dirty() const { return false; }
  T cell() const {
    if (tail == head) return missing_v<T>();  // never for plain integers: position i itself counts
    return T(qv[head]);
  }
};

template <bool Max>
ArrOk extremes(const ArrOk& arr, Lane<const uint64_t> starts) {
  return dispatch<NumericTypes>(arr, [&]<class T>(const ArbArray<T>& a) -> ArrOk {
    const Lane<const T> x = select::series(a);
    select::check_lengths(x.len, starts.len);
    NdArray<T> out = NdArray<T>::uninit(Shape{x.len});
    T* o = out.data();
    Extreme<T, Max> st(x);
    select::walk(x.len, starts, st, [&](size_t i) { o[i] = st.cell(); });
    return ArrOk(std::move(out));
  });
}

}  // namespace

ArrOk select_min(const ArrOk& arr, Lane<const uint64_t> starts) { return extremes<false>(arr, starts); }
ArrOk select_max(const ArrOk& arr, Lane<const uint64_t> starts) { return extremes<true>(arr, starts); }

}  // namespace vornix
