// Lane transforms of the element types Python cannot lay out (usize and the
// nullable ones) against a plain lane-by-lane reference, bit for bit, in every
// layout, along every axis, with and without par; and the hand cases of the
// cells: None against a present NaN, fills, strings.
#include "util.hpp"
#include "check.hpp"
#include "zandor/eager/transform.hpp"

using namespace vornix;
using namespace testutil;

namespace {

enum class Kind { CumSum, CumSumStable, CumProd, Diff, Pct, Shift };

ArrOk call(Kind k, const ArrOk& a, int32_t n, int32_t axis, bool par) {
  switch (k) {
    case Kind::CumSum: return transform_cumsum(a, {false, 1, axis, par});
    case Kind::CumSumStable: return transform_cumsum(a, {true, 1, axis, par});
    case Kind::CumProd: return transform_cumprod(a, {false, 1, axis, par});
    case Kind::Diff: return transform_diff(a, {false, n, axis, par});
    case Kind::Pct: return transform_pct_change(a, {false, n, axis, par});
    case Kind::Shift: return transform_shift(a, n, nullptr, axis, par);
  }
  return a;
}

template <class F>
F canon(F x) {
  return x == x ? x : std::numeric_limits<F>::quiet_NaN();
}

// The running sum / product of a lane, plainly (Kahan for the stable sum).
template <class T>
std::vector<T> ref_scan(Kind k, const std::vector<T>& x) {
  using A = value_t<T>;
  std::vector<T> out;
  A s = k == Kind::CumProd ? A(1) : A(0), c = A(0);
  for (const T& cell : x) {
    if (!is_valid(cell)) {
      out.push_back(missing_v<T>());
      continue;
    }
    const A v = cell_value(cell);
    A w;
    if constexpr (std::is_integral_v<A>) {
      using UA = std::make_unsigned_t<A>;
      s = k == Kind::CumProd ? A(UA(s) * UA(v)) : A(UA(s) + UA(v));
      w = s;
    } else {
      if (k == Kind::CumProd) {
        s = s * v;
      } else if (k == Kind::CumSumStable) {
        const A y = v - c, t = s + y;
        c = std::isfinite(t) ? (t - s) - y : A(0);
        s = t;
      } else {
        s = s + v;
      }
      w = canon(s);
    }
    out.push_back(T(w));
  }
  return out;
}

// x[i] against x[i - n], plainly.
template <class T>
std::vector<double> ref_lag(Kind k, const std::vector<T>& x, int64_t n) {
  std::vector<double> out;
  const int64_t L = static_cast<int64_t>(x.size());
  for (int64_t i = 0; i < L; ++i) {
    const int64_t j = i - n;
    if (j < 0 || j >= L || is_missing(x[i]) || is_missing(x[j])) {
      out.push_back(nan());
      continue;
    }
    using A = value_t<T>;
    const A a = cell_value(x[i]), b = cell_value(x[j]);
    if (k == Kind::Pct) {
      out.push_back(canon(static_cast<double>(a) / static_cast<double>(b) - 1.0));
    } else if constexpr (std::is_floating_point_v<A>) {
      out.push_back(canon(static_cast<double>(static_cast<A>(a - b))));
    } else {
      out.push_back(static_cast<double>(static_cast<long double>(a) - static_cast<long double>(b)));
    }
  }
  return out;
}

template <class T>
std::vector<T> ref_shift(const std::vector<T>& x, int64_t n) {
  std::vector<T> out;
  const int64_t L = static_cast<int64_t>(x.size());
  for (int64_t i = 0; i < L; ++i) {
    const int64_t j = i - n;
    if (j >= 0 && j < L)
      out.push_back(x[j]);
    else if constexpr (std::is_same_v<T, uint64_t>)
      out.push_back(0);
    else
      out.push_back(missing_v<T>());
  }
  return out;
}

// The lane of `src` (row-major) along axis at lane index j.
template <class T>
std::vector<T> lane_of(const NdArray<T>& src, size_t axis, size_t j) {
  std::vector<T> v;
  const Lane<T> l = src.view.lane(axis, j);
  for (size_t i = 0; i < l.size(); ++i) v.push_back(l[i]);
  return v;
}

template <class T, class U>
void check_lanes(const char* what, const ArrOk& got, const NdArray<T>& src, size_t axis,
                 const std::function<std::vector<U>(const std::vector<T>&)>& ref) {
  const NdView<const U> v = got.get<U>().view();
  CHECK(v.shape == src.shape());
  for (size_t j = 0; j < src.view.lane_count(axis); ++j) {
    const std::vector<U> want = ref(lane_of(src, axis, j));
    const Lane<const U> l = v.lane(axis, j);
    for (size_t i = 0; i < want.size(); ++i)
      if (!same_bits(l[i], want[i]))
        throw check::Failure(std::string(what) + ": lane " + std::to_string(j) + " position " + std::to_string(i));
  }
}

template <class T>
void check_type() {
  for (Shape shape : {Shape{50}, Shape{13, 9}, Shape{4, 6, 5}}) {
    const NdArray<T> src = random_small_cells<T>(shape, 7 + shape.size(), 1, 7);
    for (int layout = 0; layout < 4; ++layout) {
      const ArrOk a = in_layout(src, layout);
      for (size_t axis = 0; axis < shape.size(); ++axis) {
        for (bool par : {false, true}) {
          const int32_t ax = par ? static_cast<int32_t>(axis) - static_cast<int32_t>(shape.size()) : static_cast<int32_t>(axis);
          for (Kind k : {Kind::CumSum, Kind::CumSumStable, Kind::CumProd})
            check_lanes<T, T>("scan", call(k, a, 1, ax, par), src, axis,
                              [&](const std::vector<T>& x) { return ref_scan(k, x); });
          for (int32_t n : {1, 2, -3, 0, 60}) {
            for (Kind k : {Kind::Diff, Kind::Pct})
              check_lanes<T, double>("lag", call(k, a, n, ax, par), src, axis,
                                     [&](const std::vector<T>& x) { return ref_lag(k, x, n); });
            if constexpr (in_list_v<T, ValueTypes> && !std::is_same_v<T, int32_t> && !std::is_same_v<T, int64_t>)
              check_lanes<T, T>("shift", call(Kind::Shift, a, n, ax, par), src, axis,
                                [&](const std::vector<T>& x) { return ref_shift(x, n); });
          }
        }
      }
    }
  }
}

}  // namespace

// The element types numpy holds are swept from Python (tests/test_transform.py);
// these are the ones Python builds only as C-ordered copies, if at all.
TEST(transform_every_numeric_type_matches_its_reference) {
  check_type<uint64_t>();
  check_type<Opt<double>>();
  check_type<Opt<float>>();
  check_type<Opt<int32_t>>();
  check_type<Opt<int64_t>>();
  check_type<Opt<uint64_t>>();
}

TEST(transform_nullable_cells) {
  using OF = Opt<double>;
  // a present NaN is missing: None out, the running value carried over it
  CHECK(values<OF>(transform_cumsum(owned1<OF>({1.0, std::nullopt, nan(), 2.0}), {})) ==
        std::vector<OF>({1.0, std::nullopt, std::nullopt, 3.0}));
  CHECK(values<OF>(transform_cumprod(owned1<OF>({2.0, nan(), std::nullopt, 5.0}), {})) ==
        std::vector<OF>({2.0, std::nullopt, std::nullopt, 10.0}));
  // a NaN the product makes is a present NaN
  auto p = values<OF>(transform_cumprod(owned1<OF>({0.0, inf(), 2.0}), {}));
  CHECK(p[0] == OF(0.0) && p[1].has_value() && std::isnan(*p[1]) && p[2].has_value() && std::isnan(*p[2]));
  using OI = Opt<int32_t>;
  CHECK(values<OI>(transform_cumprod(owned1<OI>({std::nullopt, 4, 5, std::nullopt}), {})) ==
        std::vector<OI>({std::nullopt, 4, 20, std::nullopt}));
  CHECK(values<OI>(transform_cumsum(owned1<OI>({2147483647, std::nullopt, 1}), {})) ==
        std::vector<OI>({2147483647, std::nullopt, -2147483647 - 1}));
  // missing OptUsize values give NaN (they used to read as 0), and a decrease is negative
  using OU = Opt<uint64_t>;
  auto d = values<double>(transform_diff(owned1<OU>({5, std::nullopt, 7, 3}), {false, 1, 0, false}));
  CHECK(std::isnan(d[0]) && std::isnan(d[1]) && std::isnan(d[2]) && d[3] == -4.0);
  auto q = values<double>(transform_pct_change(owned1<OU>({std::nullopt, 5, 4}), {false, 1, 0, false}));
  CHECK(std::isnan(q[0]) && std::isnan(q[1]) && q[2] == 4.0 / 5.0 - 1.0);
  // OptI32 / OptI64 None no longer stop the difference
  auto e = values<double>(transform_diff(owned1<OI>({1, std::nullopt, 4}), {false, 1, 0, false}));
  CHECK(std::isnan(e[1]) && std::isnan(e[2]));
  auto z = values<double>(transform_diff(owned1<OI>({1, std::nullopt, 4}), {false, 0, 0, false}));
  CHECK(z[0] == 0.0 && std::isnan(z[1]) && z[2] == 0.0);
}

TEST(transform_shift_cells_and_fills) {
  using OF = Opt<float>;
  const ArrOk x = owned1<OF>({1.5f, std::nullopt, 2.5f});
  CHECK(values<OF>(transform_shift(x, 1, nullptr, 0, false)) == std::vector<OF>({std::nullopt, 1.5f, std::nullopt}));
  const ArrOk none = ArrOk(NdArray<OF>::scalar(std::nullopt));
  CHECK(values<OF>(transform_shift(x, 1, &none, 0, false)) == std::vector<OF>({std::nullopt, 1.5f, std::nullopt}));
  const ArrOk half = ArrOk(NdArray<double>::scalar(0.5));
  CHECK(values<OF>(transform_shift(x, 1, &half, 0, false)) == std::vector<OF>({0.5f, 1.5f, std::nullopt}));
  // an F64 fill of an OptI64 array is truncated; a None fill gives None
  using OL = Opt<int64_t>;
  const ArrOk seven = ArrOk(NdArray<double>::scalar(7.9));
  CHECK(values<OL>(transform_shift(owned1<OL>({1, std::nullopt, 3}), 2, &seven, 0, false)) ==
        std::vector<OL>({7, 7, 1}));
  // strings: copies, "None" without a fill
  const ArrOk s = owned1<std::string>({"a", "b", "c"});
  CHECK(values<std::string>(transform_shift(s, 1, nullptr, 0, true)) == std::vector<std::string>({"None", "a", "b"}));
  const ArrOk xs = ArrOk(NdArray<std::string>::scalar("x"));
  CHECK(values<std::string>(transform_shift(s, -2, &xs, 0, false)) == std::vector<std::string>({"c", "x", "x"}));
  // date-times: cells moved whole, missing without a fill
  const ArrOk dt = owned1<OptDateTime>({DateTime::from_micros(1), DateTime::from_micros(2)});
  auto got = values<OptDateTime>(transform_shift(dt, -1, nullptr, 0, false));
  CHECK(got[0] == DateTime::from_micros(2) && got[1].is_none());
  // a 2-d fill does not convert; an empty one holds nothing
  const ArrOk two = owned<double>({1, 2}, Shape{1, 2});
  CHECK_THROWS(StrError, "incompatible shapes", transform_shift(x, 1, &two, 0, false));
  const ArrOk empty = owned<double>({}, Shape{0});
  CHECK_THROWS(StrError, "empty", transform_shift(x, 1, &empty, 0, false));
  CHECK_THROWS(StrError, "Can not cast None to bool", transform_shift(owned1<bool>({true}), 1, nullptr, 0, false));
}

TEST(transform_shift_refuses_time_deltas) {
  CHECK_THROWS(StrError, "Not supported dtype", transform_shift(owned1<TimeDelta>({TimeDelta{}}), 1, nullptr, 0, false));
}
