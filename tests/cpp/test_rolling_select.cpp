// Statistics over windows given by start indices, for every numeric element
// type (the nullable ones are out of Python's reach), against a reference
// that takes every window afresh, in every memory layout.
#include "util.hpp"
#include "check.hpp"
#include "zandor/window/select_window.hpp"

using namespace vornix;
using namespace testutil;

namespace {

enum class St { Sum, Mean, Var, Min, Max };

NdArray<uint64_t> starts_of(std::vector<uint64_t> v) { return make(std::move(v), Shape{v.size()}); }

ArrOk call(St st, const ArrOk& a, const NdArray<uint64_t>& s) {
  const Lane<const uint64_t> lane = to_series(s.view.as_const());
  switch (st) {
    case St::Sum: return select_sum(a, lane, false);
    case St::Mean: return select_mean(a, lane, false);
    case St::Var: return select_var(a, lane, false);
    case St::Min: return select_min(a, lane);
    case St::Max: return select_max(a, lane);
  }
  return a;
}

// The counted values of window i.
template <class T>
std::vector<value_t<T>> window(const std::vector<T>& x, const std::vector<uint64_t>& s, size_t i) {
  std::vector<value_t<T>> out;
  for (size_t j = std::min<uint64_t>(s[i], i); j <= i; ++j)
    if (is_valid(x[j])) out.push_back(cell_value(x[j]));
  return out;
}

// Small integers: sums are exact, so every type must agree to the last bit
// with a plain sum of its window; about a quarter missing, start indices
// that mostly move forward and sometimes jump anywhere.
template <class T>
void check_type(uint64_t seed) {
  std::mt19937_64 rng(seed);
  const size_t n = 300;
  std::vector<T> x(n);
  std::vector<uint64_t> s(n);
  uint64_t cur = 0;
  for (size_t i = 0; i < n; ++i) {
    const int v = static_cast<int>(rng() % 100);
    if constexpr (is_nullable_v<T>) {
      if (rng() % 4 == 0) {
        x[i] = missing_v<T>();
        goto starts;
      }
    }
    x[i] = T(static_cast<value_t<T>>(v));
  starts:
    if (rng() % 10 == 0) cur += rng() % 8;
    s[i] = rng() % 20 == 0 ? rng() % (n + 5) : std::min<uint64_t>(cur, i);
  }
  const NdArray<T> src = make(x, Shape{n});
  const NdArray<uint64_t> starts = starts_of(s);
  for (St st : {St::Sum, St::Mean, St::Var, St::Min, St::Max}) {
    const ArrOk base = call(st, in_layout(src, 0), starts);
    for (int layout = 1; layout < 4; ++layout) {
      const ArrOk other = call(st, in_layout(src, layout), starts);
      dispatch<NumericTypes>(base, [&]<class R>(const ArbArray<R>&) {
        const auto a = values<R>(base), b = values<R>(other);
        for (size_t i = 0; i < n; ++i) CHECK(same_bits(a[i], b[i]));
      });
    }
    for (size_t i = 0; i < n; ++i) {
      const auto w = window(x, s, i);
      double sum = 0;
      for (auto v : w) sum += static_cast<double>(v);
      if (st == St::Mean || st == St::Var) {
        const double got = values<double>(base)[i];
        if (st == St::Mean) {
          CHECK(close(got, w.empty() ? nan() : sum / w.size()));
        } else {
          double m2 = 0;
          for (auto v : w) m2 += (v - sum / w.size()) * (v - sum / w.size());
          CHECK(close(got, w.size() < 2 ? nan() : m2 / (w.size() - 1), 1e-9, 1e-9));
        }
        continue;
      }
      const T got = values<T>(base)[i];
      if (w.empty()) {
        CHECK(!is_valid(got));  // NaN or None: no valid value in the window
        continue;
      }
      CHECK(is_valid(got));
      const double want = st == St::Sum ? sum
                          : st == St::Min ? static_cast<double>(*std::min_element(w.begin(), w.end()))
                                          : static_cast<double>(*std::max_element(w.begin(), w.end()));
      CHECK_EQ(static_cast<double>(cell_value(got)), want);
    }
  }
}

template <class... Ts>
void check_all(TypeList<Ts...>) {
  uint64_t seed = 1;
  (check_type<Ts>(seed++), ...);
}

}  // namespace

TEST(rolling_select_every_type_matches_reference) { check_all(NumericTypes{}); }

TEST(rolling_select_nullable_hand_cases) {
  using O = Opt<int64_t>;
  const ArrOk a = owned1<O>({std::nullopt, std::nullopt, O(2)});
  const NdArray<uint64_t> s = starts_of({0, 0, 1});
  const auto sum = values<O>(call(St::Sum, a, s));
  CHECK(!sum[0] && !sum[1] && sum[2] == 2);
  const auto mean = values<double>(call(St::Mean, a, s));
  CHECK(std::isnan(mean[0]) && std::isnan(mean[1]) && mean[2] == 2);
  const auto var = values<double>(call(St::Var, a, s));
  CHECK(std::isnan(var[0]) && std::isnan(var[2]));

  // A type's extreme values are values: no start value hides them.
  using U = Opt<uint64_t>;
  const auto zmax = values<U>(call(St::Max, owned1<U>({U(0), std::nullopt, U(0)}), starts_of({0, 0, 0})));
  CHECK(zmax[0] == U(0) && zmax[1] == U(0) && zmax[2] == U(0));
  using I = Opt<int32_t>;
  const auto top = values<I>(call(St::Min, owned1<I>({I(2147483647), std::nullopt}), starts_of({0, 0})));
  CHECK(top[0] == I(2147483647) && top[1] == I(2147483647));
  using F = Opt<double>;
  const auto fmin = values<F>(call(St::Min, owned1<F>({F(inf()), F(nan()), std::nullopt}), starts_of({0, 0, 0})));
  CHECK(fmin[0] == F(inf()) && fmin[2] == F(inf()));
  const auto none = values<F>(call(St::Max, owned1<F>({F(nan()), std::nullopt}), starts_of({0, 0})));
  CHECK(!none[0] && !none[1]);
}
