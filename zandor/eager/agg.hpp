// One-lane reductions that skip missing values: sums with counts, means,
// moments, extremes, products, counts and first/last valid values.
//
// Every reduction is an "op" object with one template per behaviour, serving
// all numeric element types through the traits of types.hpp:
//
//   Out lane(Lane<const T> l)        the value of one lane, whatever its stride
//
// and, for ops that can accumulate several lanes side by side (has_state):
//
//   State, init(State&, lane), passes(), add<P>(State&, x), end_pass(State&, P),
//   finish(State&)
//
// which the axis driver uses to walk neighbouring strided lanes row by row.
// lane() on a strided lane runs exactly that protocol, so both walks give
// the same bits.  Lanes of stride 1 or -1 go to an eight-way unrolled fold
// over their memory (run()), which the compiler can vectorise; that only
// changes the order of floating-point additions.
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <type_traits>

#include "zandor/base/ndview.hpp"
#include "zandor/datatype/types.hpp"
#include "simd_fold.hpp"

namespace vornix::agg {

// ---------------------------------------------------------------- elements

template <class T>
using V = value_t<T>;

// The value of a cell; a None cell reads as 0 (callers test validity first,
// and the select keeps unrolled loops branch-free).
template <class T>
inline V<T> val(const T& x) {
  if constexpr (is_opt_v<T>)
    return x.has_value() ? *x : V<T>(0);
  else
    return x;
}

template <class T>
inline constexpr bool can_miss_v = is_opt_v<T> || std::is_floating_point_v<T>;

template <class T>
inline bool ok(const T& x) {
  if constexpr (can_miss_v<T>)
    return is_valid(x);
  else
    return true;
}

template <class T>
inline double f64(const T& x) {
  return static_cast<double>(val(x));
}

// Element-width accumulator of a sum: the float itself, or the unsigned
// integer of the element's width (wrapping addition, no UB).
template <class V_, bool Float = std::is_floating_point_v<V_>>
struct sum_acc_of {
  using type = V_;
};
template <class V_>
struct sum_acc_of<V_, false> {
  using type = std::make_unsigned_t<V_>;
};
template <class T>
using sum_acc_t = typename sum_acc_of<V<T>>::type;

// Wide accumulator of a mean or a centring sum: integers cannot overflow it
// for any lane that fits in memory.
template <class V_>
struct wide_acc_of {
  using type = V_;
};
template <> struct wide_acc_of<int32_t> { using type = int64_t; };
template <> struct wide_acc_of<int64_t> { using type = __int128; };
template <> struct wide_acc_of<uint64_t> { using type = unsigned __int128; };
template <class T>
using wide_acc_t = typename wide_acc_of<V<T>>::type;

// The neutral term for an element left out of a sum: -0.0 leaves every
// float sum unchanged (+0.0 would turn a -0.0 sum positive).
template <class A>
inline constexpr A zero_term() {
  if constexpr (std::is_floating_point_v<A>)
    return A(-0.0);
  else
    return A(0);
}

template <class A>
struct Kahan {
  A s = A(0), c = A(0);
  void add(A x) {
    A y = x - c;
    A t = s + y;
    c = (t - s) - y;
    s = t;
  }
};

// Plain float runs have vectorised folds.
template <class T>
inline constexpr bool simd_v = std::is_same_v<T, double> || std::is_same_v<T, float>;

// Lanes accumulated side by side by the generic row walk (the per-op
// block() walks take any number, with state on the heap).
inline constexpr size_t kLaneBlock = 128;

// Scratch arrays for a block walk: one allocation per block of lanes.
template <class A>
using Scratch = std::unique_ptr<A[]>;
template <class A>
Scratch<A> scratch(size_t n) {
  return Scratch<A>(new A[n]);
}

// Sums (in A) and counts of b strided lanes p + j, each of n elements s
// apart, walked row by row; each lane is added in its own lane order.
template <class A, class T>
[[gnu::always_inline]] inline void sum_rows(const T* p, size_t b, size_t n, ptrdiff_t s, bool kahan, A* sum, uint64_t* cnt) {
  Scratch<A> comp_ = scratch<A>(b);
  A* comp = comp_.get();
  for (size_t j = 0; j < b; ++j) sum[j] = A(0), comp[j] = A(0), cnt[j] = 0;
  for (size_t i = 0; i < n; ++i) {
    const T* row = p + static_cast<ptrdiff_t>(i) * s;
    if constexpr (std::is_floating_point_v<A>) {
      if (kahan) {
        for (size_t j = 0; j < b; ++j) {
          const bool v = ok(row[j]);
          const A y = (v ? static_cast<A>(val(row[j])) : A(0)) - comp[j];
          const A t = sum[j] + y;
          const A c = (t - sum[j]) - y;
          sum[j] = v ? t : sum[j];
          comp[j] = v ? c : comp[j];
          cnt[j] += v;
        }
        continue;
      }
    }
    for (size_t j = 0; j < b; ++j) {
      const bool v = ok(row[j]);
      sum[j] += v ? static_cast<A>(val(row[j])) : zero_term<A>();
      cnt[j] += v;
    }
  }
}

template <class T>
inline T nan_or_none() {
  if constexpr (is_opt_v<T>)
    return std::nullopt;
  else
    return std::numeric_limits<T>::quiet_NaN();
}

// Runs the lane-order protocol of an op over one lane.
template <class Op, class T>
typename Op::Out lane_order(const Op& op, Lane<const T> l) {
  typename Op::State st;
  op.init(st, l);
  const size_t n = l.len;
  const ptrdiff_t s = l.stride();
  const T* p = l.ptr;
  for (int pass = 0; pass < op.passes(); ++pass) {
    if (pass == 0)
      for (size_t i = 0; i < n; ++i) op.template add<0>(st, p[static_cast<ptrdiff_t>(i) * s]);
    else
      for (size_t i = 0; i < n; ++i) op.template add<1>(st, p[static_cast<ptrdiff_t>(i) * s]);
    op.end_pass(st, pass);
  }
  return op.finish(st);
}

// A lane of stride 1 or -1 as the memory run (lowest address, count).
template <class T>
inline bool as_run(Lane<const T> l, const T*& lo) {
  if (l.len <= 1 || l.stride() == 1) {
    lo = l.ptr;
    return true;
  }
  if (l.stride() == -1) {
    lo = l.ptr - static_cast<ptrdiff_t>(l.len - 1);
    return true;
  }
  return false;
}

// An order-free fold of one lane: a lane of stride 1 or -1 is folded as its
// memory run, any other lane in lane order.
template <class Op, class T>
typename Op::Out fold_lane(const Op& op, Lane<const T> l) {
  const T* lo;
  if (as_run(l, lo)) return op.run(lo, l.len);
  return lane_order(op, l);
}

// ---------------------------------------------------------------- slice folds

template <class A>
struct SumCount {
  A sum;
  uint64_t count;
};

// Sum (in A) and count of the valid elements of a contiguous run, in eight
// interleaved partial sums combined in a fixed order, then the tail.
template <class A, class T>
SumCount<A> slice_sum_count(const T* p, size_t n) {
  A part[8];
  uint64_t cnt[8];
  for (int j = 0; j < 8; ++j) part[j] = A(0), cnt[j] = 0;
  const size_t m = n - n % 8;
  for (size_t i = 0; i < m; i += 8) {
    for (int j = 0; j < 8; ++j) {
      const T& x = p[i + j];
      const bool v = ok(x);
      part[j] += v ? static_cast<A>(val(x)) : zero_term<A>();
      cnt[j] += v;
    }
  }
  A acc = A(0);
  acc += part[0] + part[4];
  acc += part[1] + part[5];
  acc += part[2] + part[6];
  acc += part[3] + part[7];
  uint64_t c = 0;
  for (int j = 0; j < 8; ++j) c += cnt[j];
  for (size_t i = m; i < n; ++i) {
    if (ok(p[i])) {
      acc += static_cast<A>(val(p[i]));
      ++c;
    }
  }
  return {acc, c};
}

// ---------------------------------------------------------------- sum and mean

// A fold of the valid values into a sum and a count, accumulated in A;
// Finish::make(sum, count) turns them into the result.  Compensated sums
// follow lane order whatever the layout.
template <class T, class A, class Finish>
struct SumCountOp {
  using Out = decltype(Finish::make(A{}, uint64_t{}));
  static constexpr bool has_state = true;
  bool stable = false;

  struct State {
    Kahan<A> k;
    uint64_t n;
  };

  Out run(const T* p, size_t n) const {
    if constexpr (simd_v<T>) {
      auto r = simd::sum_count(p, n);
      return Finish::make(r.sum, r.count);
    }
    auto r = slice_sum_count<A>(p, n);
    return Finish::make(r.sum, r.count);
  }
  void init(State& st, Lane<const T>) const { st = State{}; }
  int passes() const { return 1; }
  template <int P>
  void add(State& st, const T& x) const {
    if (!ok(x)) return;
    const A v = static_cast<A>(val(x));
    if constexpr (std::is_floating_point_v<A>) {
      if (stable)
        st.k.add(v);
      else
        st.k.s += v;
    } else {
      st.k.s += v;
    }
    ++st.n;
  }
  void end_pass(State&, int) const {}
  Out finish(const State& st) const { return Finish::make(st.k.s, st.n); }

  [[gnu::always_inline]] void block(const T* p, size_t b, size_t n, ptrdiff_t s, Out* out, ptrdiff_t os) const {
    Scratch<A> sum = scratch<A>(b);
    Scratch<uint64_t> cnt = scratch<uint64_t>(b);
    sum_rows<A>(p, b, n, s, stable, sum.get(), cnt.get());
    for (size_t j = 0; j < b; ++j) out[static_cast<ptrdiff_t>(j) * os] = Finish::make(sum[j], cnt[j]);
  }

  Out lane(Lane<const T> l) const {
    // compensated sums follow lane order whatever the layout
    if (stable && std::is_floating_point_v<A>) return lane_order(*this, l);
    return fold_lane(*this, l);
  }
};

// Sum of the valid values in the element's own type: wrapping for integers,
// missing (NaN / None) for a lane without a valid value; empty plain-integer
// lanes sum to 0.
template <class T>
struct SumFinish {
  static T make(sum_acc_t<T> s, uint64_t n) {
    if constexpr (!can_miss_v<T>) {
      (void)n;
      return static_cast<T>(s);
    } else {
      if (n == 0) return nan_or_none<T>();
      return T(static_cast<V<T>>(s));
    }
  }
};
template <class T>
using SumOp = SumCountOp<T, sum_acc_t<T>, SumFinish<T>>;

// Mean of the valid values.  Integer sums are formed wide, so they cannot
// wrap; float sums keep the element's width (F32 in single precision).
template <class T>
struct MeanFinish {
  static double make(wide_acc_t<T> s, uint64_t n) {
    if (n == 0) return std::numeric_limits<double>::quiet_NaN();
    return static_cast<double>(s) / static_cast<double>(n);
  }
};
template <class T>
using MeanOp = SumCountOp<T, wide_acc_t<T>, MeanFinish<T>>;

// ---------------------------------------------------------------- moments

enum class Moment { Var, Std, Skew, Kurt };

// A population variance at or below this counts as no spread for skewness and kurtosis.
inline constexpr double kVarFloor = 1e-14;

// Sums of the deviations d = x - c and their powers over n values.
struct PowerSums {
  double n = 0, s1 = 0, s2 = 0, s3 = 0, s4 = 0;
};

// The sample variance.  Deviations are taken from a lane value, so a constant
// lane gives exactly 0 and no floor is needed: a small but real spread (data
// on a 1e-7 scale) keeps its variance, as numpy and pandas give it.  Fewer
// than two values have no sample variance.
inline double finish_var(const PowerSums& ps) {
  const double n = ps.n;
  if (n < 2) return std::numeric_limits<double>::quiet_NaN();
  const double p = ps.s2 / n - (ps.s1 / n) * (ps.s1 / n);
  if (p <= 0.0) return 0.0;  // rounding below zero
  return (p * n) / (n - 1);
}

inline double finish_skew(const PowerSums& ps, uint64_t n) {
  if (n < 3) return std::numeric_limits<double>::quiet_NaN();
  const double N = static_cast<double>(n);
  const double a = ps.s2 / N, b = ps.s1 / N;
  const double var = a - b * b;
  if (var <= kVarFloor) return 0.0;
  const double sd = std::sqrt(var);
  const double sd3 = sd * (sd * sd);
  const double t = ps.s3 / N;
  const double m = b / sd;
  const double g1 = ((t / sd3) + m * (-3.0)) - m * (m * m);
  if (g1 == 0.0 || std::isnan(g1)) return g1;
  const double k1 = static_cast<double>(n * (n - 1));
  const double k2 = static_cast<double>(n - 2);
  return (std::sqrt(k1) / k2) * g1;
}

inline double finish_kurt(const PowerSums& ps, uint64_t n) {
  if (n < 4) return std::numeric_limits<double>::quiet_NaN();
  const double N = static_cast<double>(n);
  const double m1 = ps.s1 / N, m2 = ps.s2 / N;
  const double z = m1 * m1;
  const double var = m2 - z;
  if (var <= kVarFloor) return 0.0;
  const double p = var * var;
  const double r = z / var;
  const double u = (ps.s3 / N) * (m1 * (-4.0));
  double beta = (ps.s4 / N + u) / p;
  beta = beta + r * 6.0;
  beta = beta + (r * r) * 3.0;
  if (beta == 0.0 || std::isnan(beta)) return beta;
  const double k3 = static_cast<double>((n - 2) * (n - 3));
  const double k4 = static_cast<double>(n * n - 1);
  const double k5 = static_cast<double>(3 * (n - 1) * (n - 1));
  return (1.0 / k3) * (beta * k4 - k5);
}

template <Moment M>
inline double finish_moment(const PowerSums& ps, uint64_t n) {
  if constexpr (M == Moment::Var) {
    if (n == 0) return std::numeric_limits<double>::quiet_NaN();
    return finish_var(ps);
  } else if constexpr (M == Moment::Std) {
    if (n == 0) return std::numeric_limits<double>::quiet_NaN();
    return std::sqrt(finish_var(ps));
  } else if constexpr (M == Moment::Skew) {
    return finish_skew(ps, n);
  } else {
    return finish_kurt(ps, n);
  }
}

// Variance, standard deviation, skewness and kurtosis of the valid values.
//
// Without `stable` one pass forms the power sums of the deviations from the
// lane's first valid value: as exact as the raw sums in theory, but free of
// their cancellation on data far from zero (prices).  With `stable` a first
// pass takes the mean (a wide sum for integers) and a second adds the
// deviations from it with Kahan compensation.
template <class T, Moment M>
struct MomentOp {
  using Out = double;
  using CA = std::conditional_t<std::is_floating_point_v<V<T>>, double, wide_acc_t<T>>;
  static constexpr int kPow = M == Moment::Skew ? 3 : M == Moment::Kurt ? 4 : 2;
  static constexpr bool has_state = true;
  bool stable = false;

  struct State {
    double c;  // centre: first valid value, or the mean under stable
    uint64_t n;
    CA sum;                    // first pass under stable
    Kahan<double> k1, k2, k3, k4;  // sums of d, d^2, d^3, d^4
    bool dead;                 // no centre (no valid value, or a NaN mean)
  };

  template <class S>
  static void add_powers(S& st, double d) {
    const double q = d * d;
    st.k1.s += d;
    st.k2.s += q;
    if constexpr (kPow >= 3) st.k3.s += d * q;
    if constexpr (kPow >= 4) st.k4.s += q * q;
  }
  static void add_powers_kahan(State& st, double d) {
    const double q = d * d;
    st.k1.add(d);
    st.k2.add(q);
    if constexpr (kPow >= 3) st.k3.add(d * q);
    if constexpr (kPow >= 4) st.k4.add(q * q);
  }
  static PowerSums sums_of(const State& st) {
    return {static_cast<double>(st.n), st.k1.s, st.k2.s, st.k3.s, st.k4.s};
  }

  // First valid value of a lane in lane order (0 when there is none).
  static double first_valid(Lane<const T> l) {
    for (size_t i = 0; i < l.len; ++i)
      if (ok(l[i])) return f64(l[i]);
    return 0.0;
  }

  void init(State& st, Lane<const T> l) const {
    st = State{};
    if (!stable) st.c = first_valid(l);
  }
  int passes() const { return stable ? 2 : 1; }
  template <int P>
  void add(State& st, const T& x) const {
    if (!ok(x)) return;
    if (stable && P == 0) {
      st.sum += static_cast<CA>(val(x));
      ++st.n;
      return;
    }
    const double d = f64(x) - st.c;
    if (stable) {
      add_powers_kahan(st, d);
    } else {
      add_powers(st, d);
      ++st.n;
    }
  }
  void end_pass(State& st, int pass) const {
    if (stable && pass == 0) {
      st.c = st.n == 0 ? std::numeric_limits<double>::quiet_NaN()
                       : static_cast<double>(st.sum) / static_cast<double>(st.n);
      st.dead = std::isnan(st.c);
    }
  }
  Out finish(const State& st) const {
    if (st.dead) return std::numeric_limits<double>::quiet_NaN();
    return finish_moment<M>(sums_of(st), st.n);
  }

  // Contiguous run: the same sums in eight interleaved partials.
  Out run(const T* p, size_t n) const {
    if (stable) {
      State st{};
      SumCount<CA> sc;
      if constexpr (std::is_same_v<T, double>) {
        auto r = simd::sum_count(p, n);
        sc = {r.sum, r.count};
      } else {
        sc = slice_sum_count<CA>(p, n);
      }
      st.sum = sc.sum;
      st.n = sc.count;
      end_pass(st, 0);
      if (st.dead) return std::numeric_limits<double>::quiet_NaN();
      for (size_t i = 0; i < n; ++i)
        if (ok(p[i])) add_powers_kahan(st, f64(p[i]) - st.c);
      return finish(st);
    }
    double c = 0.0;
    for (size_t i = 0; i < n; ++i)
      if (ok(p[i])) {
        c = f64(p[i]);
        break;
      }
    if constexpr (std::is_same_v<T, double>) {
      const simd::Powers r = simd::powers(p, n, c, kPow);
      return finish_moment<M>(PowerSums{static_cast<double>(r.n), r.s1, r.s2, r.s3, r.s4}, r.n);
    }
    double s1[8], s2[8], s3[8], s4[8];
    uint64_t cnt[8];
    for (int j = 0; j < 8; ++j) s1[j] = s2[j] = s3[j] = s4[j] = 0.0, cnt[j] = 0;
    const size_t m = n - n % 8;
    for (size_t i = 0; i < m; i += 8) {
      for (int j = 0; j < 8; ++j) {
        const T& x = p[i + j];
        const bool v = ok(x);
        const double d = v ? f64(x) - c : 0.0;
        const double q = d * d;
        s1[j] += d;
        s2[j] += q;
        if constexpr (kPow >= 3) s3[j] += d * q;
        if constexpr (kPow >= 4) s4[j] += q * q;
        cnt[j] += v;
      }
    }
    auto comb = [](const double* a) {
      double acc = 0.0;
      acc += a[0] + a[4];
      acc += a[1] + a[5];
      acc += a[2] + a[6];
      acc += a[3] + a[7];
      return acc;
    };
    PowerSums ps{0, comb(s1), comb(s2), comb(s3), comb(s4)};
    uint64_t total = 0;
    for (int j = 0; j < 8; ++j) total += cnt[j];
    for (size_t i = m; i < n; ++i) {
      if (!ok(p[i])) continue;
      const double d = f64(p[i]) - c;
      const double q = d * d;
      ps.s1 += d;
      ps.s2 += q;
      if constexpr (kPow >= 3) ps.s3 += d * q;
      if constexpr (kPow >= 4) ps.s4 += q * q;
      ++total;
    }
    ps.n = static_cast<double>(total);
    return finish_moment<M>(ps, total);
  }

  // Non-stable only: the compensated two-pass form goes lane by lane.
  bool has_block() const { return !stable; }
  [[gnu::always_inline]] void block(const T* p, size_t b, size_t n, ptrdiff_t s, Out* out, ptrdiff_t os) const {
    Scratch<double> buf = scratch<double>(5 * b);
    double *c = buf.get(), *s1 = c + b, *s2 = s1 + b, *s3 = s2 + b, *s4 = s3 + b;
    Scratch<uint64_t> cnt_ = scratch<uint64_t>(b);
    uint64_t* cnt = cnt_.get();
    for (size_t j = 0; j < b; ++j) {
      c[j] = first_valid(Lane<const T>(p + j, n, s));
      s1[j] = s2[j] = s3[j] = s4[j] = 0.0;
      cnt[j] = 0;
    }
    for (size_t i = 0; i < n; ++i) {
      const T* row = p + static_cast<ptrdiff_t>(i) * s;
      for (size_t j = 0; j < b; ++j) {
        const bool v = ok(row[j]);
        const double d = v ? f64(row[j]) - c[j] : 0.0;
        const double q = d * d;
        s1[j] += d;
        s2[j] += q;
        if constexpr (kPow >= 3) s3[j] += d * q;
        if constexpr (kPow >= 4) s4[j] += q * q;
        cnt[j] += v;
      }
    }
    for (size_t j = 0; j < b; ++j)
      out[static_cast<ptrdiff_t>(j) * os] =
          finish_moment<M>(PowerSums{static_cast<double>(cnt[j]), s1[j], s2[j], s3[j], s4[j]}, cnt[j]);
  }

  Out lane(Lane<const T> l) const { return fold_lane(*this, l); }
};

// ---------------------------------------------------------------- extremes

// Largest (IsMax) or smallest valid value.  A found flag, not a sentinel,
// tells an empty lane from one whose extreme is the type's limit: max of
// [-inf] is -inf and an INT_MIN lane has a maximum.  A lane without a valid
// value gives NaN / None; plain integer types have no missing value and stop.
template <class T, bool IsMax>
struct ExtremeOp {
  using Out = T;
  using Vt = V<T>;
  static constexpr bool has_state = true;

  static constexpr Vt start() {
    if constexpr (std::is_floating_point_v<Vt>)
      return IsMax ? -std::numeric_limits<Vt>::infinity() : std::numeric_limits<Vt>::infinity();
    else
      return IsMax ? std::numeric_limits<Vt>::lowest() : std::numeric_limits<Vt>::max();
  }
  // Strict: NaN never wins, an equal value never replaces the running one.
  static bool beats(Vt x, Vt r) {
    if constexpr (IsMax)
      return x > r;
    else
      return x < r;
  }

  struct State {
    Vt r;
    bool found;
  };

  static Out make(Vt r, bool found) {
    if (!found) return missing_v<T>();
    return T(r);
  }
  void init(State& st, Lane<const T>) const { st = State{start(), false}; }
  int passes() const { return 1; }
  template <int P>
  void add(State& st, const T& x) const {
    if (!ok(x)) return;
    st.found = true;
    const Vt v = val(x);
    if (beats(v, st.r)) st.r = v;
  }
  void end_pass(State&, int) const {}
  Out finish(const State& st) const { return make(st.r, st.found); }

  Out run(const T* p, size_t n) const {
    if constexpr (simd_v<T>) {
      auto r = IsMax ? simd::max(p, n) : simd::min(p, n);
      return make(r.value, r.found);
    }
    Vt acc[8];
    bool f[8];
    for (int j = 0; j < 8; ++j) acc[j] = start(), f[j] = false;
    const size_t m = n - n % 8;
    for (size_t i = 0; i < m; i += 8) {
      for (int j = 0; j < 8; ++j) {
        const T& x = p[i + j];
        const bool v = ok(x);
        const Vt y = val(x);
        acc[j] = (v && beats(y, acc[j])) ? y : acc[j];
        f[j] |= v;
      }
    }
    for (int j = 0; j < 4; ++j)
      if (beats(acc[j + 4], acc[j])) acc[j] = acc[j + 4];
    for (int j = 1; j < 4; ++j)
      if (beats(acc[j], acc[0])) acc[0] = acc[j];
    bool found = false;
    for (int j = 0; j < 8; ++j) found |= f[j];
    Vt r = acc[0];
    for (size_t i = m; i < n; ++i) {
      if (!ok(p[i])) continue;
      found = true;
      if (beats(val(p[i]), r)) r = val(p[i]);
    }
    return make(r, found);
  }
  [[gnu::always_inline]] void block(const T* p, size_t b, size_t n, ptrdiff_t s, Out* out, ptrdiff_t os) const {
    // same-width flags and no short-circuit keep the row loop vectorisable
    using F = std::conditional_t<sizeof(Vt) == 8, uint64_t, uint32_t>;
    Scratch<Vt> acc_ = scratch<Vt>(b);
    Scratch<F> found_ = scratch<F>(b);
    Vt* acc = acc_.get();
    F* found = found_.get();
    for (size_t j = 0; j < b; ++j) acc[j] = start(), found[j] = 0;
    if constexpr (std::is_floating_point_v<T>) {
      // NaN never beats, so only the extreme is tracked; a lane left at the
      // start value (no valid value, or only the infinity itself) is looked
      // at again afterwards
      for (size_t i = 0; i < n; ++i) {
        const T* row = p + static_cast<ptrdiff_t>(i) * s;
        for (size_t j = 0; j < b; ++j) acc[j] = beats(row[j], acc[j]) ? row[j] : acc[j];
      }
      for (size_t j = 0; j < b; ++j)
        if (acc[j] != start()) {
          found[j] = 1;
        } else {
          for (size_t i = 0; i < n && !found[j]; ++i) found[j] = ok(p[static_cast<ptrdiff_t>(i) * s + static_cast<ptrdiff_t>(j)]);
        }
    } else {
      for (size_t i = 0; i < n; ++i) {
        const T* row = p + static_cast<ptrdiff_t>(i) * s;
        for (size_t j = 0; j < b; ++j) {
          const F v = ok(row[j]);
          const Vt y = val(row[j]);
          acc[j] = (v & F(beats(y, acc[j]))) ? y : acc[j];
          found[j] |= v;
        }
      }
    }
    for (size_t j = 0; j < b; ++j) out[static_cast<ptrdiff_t>(j) * os] = make(acc[j], found[j]);
  }

  Out lane(Lane<const T> l) const { return fold_lane(*this, l); }
};

// ---------------------------------------------------------------- product

// Product of the valid values in the element's type (integers wrap); a lane
// without a valid value gives NaN / None, an empty plain-integer lane 1.
template <class T>
struct ProdOp {
  using Out = T;
  using A = sum_acc_t<T>;
  static constexpr bool has_state = true;

  struct State {
    A prod;
    uint64_t n;
  };
  static Out make(A p, uint64_t n) {
    if constexpr (!can_miss_v<T>) {
      (void)n;
      return static_cast<T>(p);
    } else {
      if (n == 0) return nan_or_none<T>();
      return T(static_cast<V<T>>(p));
    }
  }
  void init(State& st, Lane<const T>) const { st = State{A(1), 0}; }
  int passes() const { return 1; }
  template <int P>
  void add(State& st, const T& x) const {
    if (!ok(x)) return;
    st.prod = static_cast<A>(st.prod * static_cast<A>(val(x)));
    ++st.n;
  }
  void end_pass(State&, int) const {}
  Out finish(const State& st) const { return make(st.prod, st.n); }

  Out run(const T* p, size_t n) const {
    A part[8];
    uint64_t cnt[8];
    for (int j = 0; j < 8; ++j) part[j] = A(1), cnt[j] = 0;
    const size_t m = n - n % 8;
    for (size_t i = 0; i < m; i += 8) {
      for (int j = 0; j < 8; ++j) {
        const T& x = p[i + j];
        const bool v = ok(x);
        part[j] = static_cast<A>(part[j] * (v ? static_cast<A>(val(x)) : A(1)));
        cnt[j] += v;
      }
    }
    A q[4];
    for (int j = 0; j < 4; ++j) q[j] = static_cast<A>(part[j] * part[j + 4]);
    A acc = static_cast<A>(static_cast<A>(static_cast<A>(q[0] * q[1]) * q[2]) * q[3]);
    uint64_t c = 0;
    for (int j = 0; j < 8; ++j) c += cnt[j];
    for (size_t i = m; i < n; ++i) {
      if (!ok(p[i])) continue;
      acc = static_cast<A>(acc * static_cast<A>(val(p[i])));
      ++c;
    }
    return make(acc, c);
  }
  Out lane(Lane<const T> l) const { return fold_lane(*this, l); }
};

// ---------------------------------------------------------------- counts

// Number of missing (Nan = true) or valid elements, as I32.
template <class T, bool Nan>
struct CountOp {
  using Out = int32_t;
  static constexpr bool has_state = true;

  struct State {
    uint32_t n;
  };
  void init(State& st, Lane<const T>) const { st.n = 0; }
  int passes() const { return 1; }
  template <int P>
  void add(State& st, const T& x) const {
    st.n += static_cast<uint32_t>(ok(x) != Nan);
  }
  void end_pass(State&, int) const {}
  Out finish(const State& st) const { return static_cast<int32_t>(st.n); }

  Out run(const T* p, size_t n) const {
    if constexpr (simd_v<T>) {
      const uint64_t valid = simd::count_valid(p, n);
      return static_cast<int32_t>(static_cast<uint32_t>(Nan ? n - valid : valid));
    }
    uint32_t c = 0;
    for (size_t i = 0; i < n; ++i) c += static_cast<uint32_t>(ok(p[i]) != Nan);
    return static_cast<int32_t>(c);
  }
  [[gnu::always_inline]] void block(const T* p, size_t b, size_t n, ptrdiff_t s, Out* out, ptrdiff_t os) const {
    Scratch<uint32_t> cnt_ = scratch<uint32_t>(b);
    uint32_t* cnt = cnt_.get();
    for (size_t j = 0; j < b; ++j) cnt[j] = 0;
    for (size_t i = 0; i < n; ++i) {
      const T* row = p + static_cast<ptrdiff_t>(i) * s;
      for (size_t j = 0; j < b; ++j) cnt[j] += static_cast<uint32_t>(ok(row[j]) != Nan);
    }
    for (size_t j = 0; j < b; ++j) out[static_cast<ptrdiff_t>(j) * os] = static_cast<int32_t>(cnt[j]);
  }

  Out lane(Lane<const T> l) const {
    if constexpr (!can_miss_v<T>) return Nan ? 0 : static_cast<int32_t>(l.len);
    return fold_lane(*this, l);
  }
};

// ---------------------------------------------------------------- first / last valid

// The first (or last) valid element in lane order, stopping there.  A lane
// without one gives NaN for floats, a present NaN or a present 0 for nullable
// cells and 0 for plain integers.
template <class T, bool First>
struct ValidEndOp {
  using Out = T;
  static constexpr bool has_state = false;

  static Out fallback() {
    using Vt = V<T>;
    if constexpr (std::is_floating_point_v<Vt>)
      return T(std::numeric_limits<Vt>::quiet_NaN());
    else
      return T(Vt(0));
  }
  static Out present(const T& x) {
    if constexpr (is_opt_v<T>)
      return T(*x);
    else
      return x;
  }
  Out lane(Lane<const T> l) const {
    const size_t n = l.len;
    for (size_t k = 0; k < n; ++k) {
      const T& x = l[First ? k : n - 1 - k];
      if (ok(x)) return present(x);
    }
    return fallback();
  }
};

}  // namespace vornix::agg
