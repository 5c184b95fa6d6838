// cumsum and cumprod along an axis: running values of a lane, in lane order.
#include "transform.hpp"
#include "transform_frame.hpp"

namespace vornix {

namespace {

using namespace transform;

// The running sum, from +0: a missing value adds nothing (s + 0 is s: the
// sum never becomes -0 from +0), so the sum's chain is one addition long.
template <class T>
struct CumSum {
  using Out = T;
  using A = V<T>;
  static constexpr Wrapping wrapping = std::is_integral_v<A> ? Wrapping::sum : Wrapping::none;
  template <int W>
  struct State {
    Pack<A, W> s;
  };
  template <int W>
  void init(State<W>& st) const {
    st.s = Pack<A, W>{};
  }
  template <int W>
  [[gnu::always_inline]] Pack<A, W> step(State<W>& st, Pack<A, W> x, Mask<A, W> ok) const {
    if constexpr (W == 1 && std::is_integral_v<A>)
      st.s = wrap_add(st.s, ok ? x : A(0));
    else
      st.s = st.s + vx::select(ok, x, Pack<A, W>{});
    return st.s;
  }
};

// Kahan's compensated running sum, in the element's own precision.  Once the
// sum is infinite the compensation stays 0 (it would be NaN and spoil every
// later sum: [1, inf, 1] runs 1, inf, inf).
template <class T>
struct CumSumKahan {
  using Out = T;
  using A = V<T>;
  template <int W>
  struct State {
    Pack<A, W> s, k;
  };
  template <int W>
  void init(State<W>& st) const {
    st.s = st.k = Pack<A, W>{};
  }
  template <int W>
  [[gnu::always_inline]] Pack<A, W> step(State<W>& st, Pack<A, W> x, Mask<A, W> ok) const {
    const Pack<A, W> y = x - st.k;
    const Pack<A, W> t = st.s + y;
    const Pack<A, W> c = vx::select(vx::finite(t), (t - st.s) - y, Pack<A, W>{});
    st.s = vx::select(ok, t, st.s);
    st.k = vx::select(ok, c, st.k);
    return t;
  }
};

// The running product, from 1: a missing value multiplies by 1, which keeps
// every product (NaN, infinities and signed zeros included) as it was.
template <class T>
struct CumProd {
  using Out = T;
  using A = V<T>;
  static constexpr Wrapping wrapping = std::is_integral_v<A> ? Wrapping::product : Wrapping::none;
  template <int W>
  struct State {
    Pack<A, W> p;
  };
  template <int W>
  void init(State<W>& st) const {
    st.p = vx::splat<A, W>(A(1));
  }
  template <int W>
  [[gnu::always_inline]] Pack<A, W> step(State<W>& st, Pack<A, W> x, Mask<A, W> ok) const {
    if constexpr (W == 1 && std::is_integral_v<A>)
      st.p = wrap_mul(st.p, ok ? x : A(1));
    else
      st.p = st.p * vx::select(ok, x, vx::splat<A, W>(A(1)));
    return st.p;
  }
};

}  // namespace

ArrOk transform_cumsum(const ArrOk& arr, const TransformArgs& r) {
  return dispatch<NumericTypes>(arr, [&]<class T>(const ArbArray<T>& a) {
    if constexpr (std::is_floating_point_v<V<T>>)
      if (r.stable) return ArrOk(cumulative_along_axis(a.view(), r.axis, r.par, CumSumKahan<T>{}));
    return ArrOk(cumulative_along_axis(a.view(), r.axis, r.par, CumSum<T>{}));
  });
}

ArrOk transform_cumprod(const ArrOk& arr, const TransformArgs& r) {
  return dispatch<NumericTypes>(arr, [&]<class T>(const ArbArray<T>& a) {
    return ArrOk(cumulative_along_axis(a.view(), r.axis, r.par, CumProd<T>{}));
  });
}

}  // namespace vornix
