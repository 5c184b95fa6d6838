// Sorting and selection: the sort and selection templates against std::sort
// on many input patterns, the packed position sort on values that differ
// only in their last bits, the ordering operations on the nullable types
// that Python cannot build (OptF32, OptI32, OptUsize), and the row order of a
// sort by keys.
#include <algorithm>
#include <numeric>
#include <random>

#include "util.hpp"
#include "check.hpp"
#include "zandor/eager/order_lanes.hpp"
#include "zandor/eager/order_ops.hpp"
#include "zandor/eager/sort.hpp"
#include "zandor/eager/sort_positions.hpp"
#include "zandor/eager/word_sort.hpp"
#include "zandor/lazy/expr_core/sort_keys.hpp"

using namespace vornix;
using namespace testutil;

namespace {

// Makes one of eight input shapes, 0 to 7. Kinds 0, 4 and 7 draw from rng, so two calls with the
// same arguments can give different data. The organ pipe for n = 10 is 0 1 2 3 4 5 4 3 2 1.
std::vector<int64_t> pattern(int kind, size_t n, std::mt19937_64& rng) {
  std::vector<int64_t> v(n);
  for (size_t i = 0; i < n; ++i) {
    const int64_t ii = static_cast<int64_t>(i);
    switch (kind) {
      case 0: v[i] = static_cast<int64_t>(rng() % 1000000); break;        // random
      case 1: v[i] = ii; break;                                            // sorted
      case 2: v[i] = -ii; break;                                           // reversed
      case 3: v[i] = 7; break;                                             // all equal
      case 4: v[i] = static_cast<int64_t>(rng() % 4); break;               // few distinct
      case 5: v[i] = ii < static_cast<int64_t>(n / 2) ? ii : static_cast<int64_t>(n) - ii; break;  // organ pipe
      case 6: v[i] = ii % 17; break;                                       // sawtooth
      default: v[i] = ii + ((i % 100 == 0) ? static_cast<int64_t>(rng() % 50) : 0); break;  // nearly sorted
    }
  }
  return v;
}

// Several lengths come in threes, around 24, 128 and 2048, so that a change of method near such a
// length is run on both sides of it. Length 0 is included, and tests that need an element must
// skip it.
const size_t kSizes[] = {0, 1, 2, 3, 10, 23, 24, 25, 100, 127, 128, 129, 1000, 2047, 2048, 2049, 5000, 70000};

}  // namespace

TEST(pdq_sort_matches_std_sort_on_every_pattern) {
  std::mt19937_64 rng(1);
  for (size_t n : kSizes)
    for (int kind = 0; kind < 8; ++kind) {
      std::vector<int64_t> v = pattern(kind, n, rng), want = v;
      std::sort(want.begin(), want.end());
      sorting::pdq_sort(v.begin(), v.end(), std::less<int64_t>{});
      CHECK(v == want);
      // Descending order is run on fresh data; the true in ValueLess has to mean the same order as
      // std::greater. Equal integers cannot be told apart, so these checks say nothing about
      // stability.
      std::vector<int64_t> d = pattern(kind, n, rng), wd = d;
      std::sort(wd.begin(), wd.end(), std::greater<int64_t>{});
      sorting::pdq_sort(d.begin(), d.end(), order::ValueLess<int64_t, true>{});
      CHECK(d == wd);
    }
}

// Words for the AVX2 pieces of the word sort, which compare them signed
// with the top bit flipped: random, about the sign bit, at the ends of the
// range (the largest word is also the network's padding), ties, sorted,
// reversed.
namespace {
constexpr int kWordKinds = 6;
// Draws from rng for each cell, also for the kinds that ignore the draw, so the state of rng
// afterwards depends on n and not on the kind. Kind 1 runs from 2^63 - 8 to 2^63 + 7, which
// straddles the sign bit. Kind 2 mixes the largest word, zero and random words, about a third
// each.
std::vector<uint64_t> word_pattern(int kind, size_t n, std::mt19937_64& rng) {
  const uint64_t top = uint64_t(1) << 63;
  std::vector<uint64_t> v(n);
  for (size_t i = 0; i < n; ++i) {
    const uint64_t r = rng();
    switch (kind) {
      case 0: v[i] = r; break;
      case 1: v[i] = top - 8 + r % 16; break;
      case 2: v[i] = r % 3 == 0 ? ~uint64_t(0) : r % 3 == 1 ? 0 : r; break;
      case 3: v[i] = r % 4; break;
      case 4: v[i] = i; break;
      default: v[i] = ~uint64_t(0) - i; break;
    }
  }
  return v;
}
}  // namespace

// The network that sorts short runs of words.
TEST(word_sort_network_sorts_like_std_sort) {
  std::mt19937_64 rng(2);
  // The lengths go two past kNetworkMax, so the refusal of a run that is too long is covered as
  // well.
  for (size_t n = 0; n <= sorting::kNetworkMax + 2; ++n)
    for (int kind = 0; kind < kWordKinds; ++kind)
      for (int rep = 0; rep < 20; ++rep) {
        const std::vector<uint64_t> v = word_pattern(kind, n, rng);
        std::vector<uint64_t> want = v, got = v;
        std::sort(want.begin(), want.end());
        // A false return means the words were not sorted. They must then be exactly as before, so
        // that a caller can go on with another sort on the same range.
        if (sorting::network_sort_words(got.data(), n))
          CHECK(got == want);
        else
          CHECK(got == v);
        std::vector<uint64_t> viapdq = v;  // the network as pdq_sort's base case
        sorting::pdq_sort(viapdq.begin(), viapdq.end(), std::less<uint64_t>{});
        CHECK(viapdq == want);
      }
}

// The partition four words a turn: the words less than the pivot before it,
// the others after, none lost, at lengths about the vector width and up to
// its longest range; and pdq_sort over it against std::sort.
TEST(word_partition_splits_around_the_pivot) {
  std::mt19937_64 rng(3);
  std::vector<size_t> lengths;
  for (size_t n = 0; n <= 40; ++n) lengths.push_back(n);
  for (size_t n : {63, 64, 65, 100, 1000, 1024, 1025, 1026, 2047, 2048, 2049, 5000}) lengths.push_back(n);
  for (size_t n : lengths)
    for (int kind = 0; kind < kWordKinds; ++kind) {
      const std::vector<uint64_t> v = word_pattern(kind, n, rng);
      std::vector<uint64_t> got = v;
      // A null result is a refusal, and the range must then be untouched. The empty range is not
      // passed in at all, as it has no pivot.
      uint64_t* at = n ? sorting::partition_words(got.data(), got.data() + n) : nullptr;
      if (at) {
        // The first word of the input is the pivot, and the returned pointer is where it ends up.
        // For 5 3 9 the result is 3 5 9 with the pointer at index 1. Copies of the pivot belong
        // after it, hence < before and >= behind.
        const uint64_t pivot = v[0];
        CHECK(*at == pivot);
        for (uint64_t* q = got.data(); q < at; ++q) CHECK(*q < pivot);
        for (uint64_t* q = at + 1; q < got.data() + n; ++q) CHECK(*q >= pivot);
        // The two loops above would also accept a word written twice over another one. Comparing
        // the sorted contents rules that out.
        std::vector<uint64_t> a = got, b = v;
        std::sort(a.begin(), a.end());
        std::sort(b.begin(), b.end());
        CHECK(a == b);
      } else {
        CHECK(got == v);
      }
      std::vector<uint64_t> want = v, sorted = v;
      std::sort(want.begin(), want.end());
      sorting::pdq_sort(sorted.begin(), sorted.end(), std::less<uint64_t>{});
      CHECK(sorted == want);
    }
}

TEST(select_nth_places_the_kth_element_on_every_pattern) {
  std::mt19937_64 rng(2);
  for (size_t n : kSizes) {
    // An empty range has no kth element to select.
    if (n == 0) continue;
    for (int kind = 0; kind < 8; ++kind) {
      const std::vector<int64_t> base = pattern(kind, n, rng);
      std::vector<int64_t> sorted = base;
      std::sort(sorted.begin(), sorted.end());
      // For n = 1 the unsigned n - 2 wraps round to a huge number; the n - 2 < n test catches this
      // and takes 0 instead. The candidates may repeat, and one at or past the end, such as 1 for
      // n = 1, is skipped below.
      for (size_t k : {size_t(0), size_t(1), n / 3, n / 2, n - 2 < n ? n - 2 : 0, n - 1}) {
        if (k >= n) continue;
        std::vector<int64_t> v = base;
        sorting::select_nth(v.begin(), v.begin() + static_cast<ptrdiff_t>(k), v.end(), std::less<int64_t>{});
        CHECK_EQ(v[k], sorted[k]);
        // Elements equal to the kth may lie on either side of it, so neither comparison is strict.
        for (size_t i = 0; i < k; ++i) CHECK(v[i] <= v[k]);
        for (size_t i = k + 1; i < n; ++i) CHECK(v[i] >= v[k]);
        std::vector<int64_t> w = v;
        std::sort(w.begin(), w.end());
        CHECK(w == sorted);  // a permutation of the input
      }
    }
  }
}

TEST(missing_last_orders_put_nan_after_every_value_in_both_directions) {
  std::mt19937_64 rng(3);
  std::vector<double> v;
  for (int i = 0; i < 3000; ++i) {
    const uint64_t r = rng() % 10;
    // About a tenth each of NaN, -0.0, 0.0 and infinity; the rest are whole numbers from -25 to
    // 24, which gives many ties.
    v.push_back(r == 0 ? nan() : r == 1 ? -0.0 : r == 2 ? 0.0 : r == 3 ? inf() : static_cast<double>(rng() % 50) - 25);
  }
  for (bool desc : {false, true}) {
    std::vector<double> s = v;
    // The direction is a template argument, so a runtime flag has to choose between two
    // instantiations.
    if (desc)
      sorting::pdq_sort(s.begin(), s.end(), order::MissingLast<double, true>{});
    else
      sorting::pdq_sort(s.begin(), s.end(), order::MissingLast<double, false>{});
    size_t first_nan = 0;
    while (first_nan < s.size() && !std::isnan(s[first_nan])) ++first_nan;
    for (size_t i = first_nan; i < s.size(); ++i) CHECK(std::isnan(s[i]));
    // These comparisons take -0.0 and 0.0 as equal, so the two zeros may come out in any mixture.
    // Infinity counts as a value and stays before the NaNs.
    for (size_t i = 1; i < first_nan; ++i) CHECK(desc ? s[i - 1] >= s[i] : s[i - 1] <= s[i]);
    // The count of NaNs must match the input, which shows that none was lost or made while moving
    // elements.
    CHECK_EQ(s.size() - first_nan, static_cast<size_t>(std::count_if(v.begin(), v.end(), [](double x) { return std::isnan(x); })));
  }
  // None and a present NaN are both missing; neither is less than the other
  const order::MissingLast<Opt<double>, false> less;
  // A sort needs missing cells to be equivalent to one another. If less held both ways for a None
  // and a NaN, it would be no strict weak ordering and the sort could not rely on it.
  CHECK(!less(Opt<double>(nan()), std::nullopt));
  CHECK(!less(std::nullopt, Opt<double>(nan())));
  CHECK(less(Opt<double>(1.0), std::nullopt));
  CHECK(!less(Opt<double>(-0.0), Opt<double>(0.0)));
  CHECK(!less(Opt<double>(0.0), Opt<double>(-0.0)));
}

TEST(position_sort_is_exact_for_values_that_differ_in_their_last_bits) {
  // the images span the whole range, so the packed words keep only their top
  // bits: values one unit apart must still come out in order and untied
  std::mt19937_64 rng(4);
  std::vector<double> v;
  // Gives 37 distinct neighbours, from 1 + epsilon to 1 + 37 epsilon, with some 81 copies of each,
  // so real ties and near ties are mixed.
  for (int i = 0; i < 3000; ++i) v.push_back(std::nextafter(1.0, 2.0) + (i % 37) * std::numeric_limits<double>::epsilon());
  // Below 1.0 the doubles lie half an epsilon apart, so these 11 distinct values are two units in
  // the last place from one another.
  for (int i = 0; i < 3000; ++i) v.push_back(std::nextafter(1.0, 0.0) - (i % 11) * std::numeric_limits<double>::epsilon());
  // These two outliers stretch the range. Without them the remaining values would lie close
  // together, and the packed words could keep their low bits.
  v.push_back(-1e300);
  v.push_back(1e300);
  std::shuffle(v.begin(), v.end(), rng);
  const ArrOk a = owned1<double>(v);
  const auto idx = values<int32_t>(order_argsort(a, false, {}));
  // This checks the values through their positions; the order among equal values is left open
  // here.
  for (size_t k = 1; k < idx.size(); ++k) CHECK(v[static_cast<size_t>(idx[k - 1])] <= v[static_cast<size_t>(idx[k])]);
  const auto ranks = values<double>(order_rank(a, false, false, {}));
  std::vector<double> sorted = v;
  std::sort(sorted.begin(), sorted.end());
  for (size_t i = 0; i < v.size(); ++i) {
    // lo counts the smaller values and hi the smaller or equal ones, so the ties hold ranks lo + 1
    // to hi and share the mean of both ends. In 1 2 2 3 the value 2 has lo = 1 and hi = 3, which
    // gives 2.5.
    const auto lo = std::lower_bound(sorted.begin(), sorted.end(), v[i]) - sorted.begin();
    const auto hi = std::upper_bound(sorted.begin(), sorted.end(), v[i]) - sorted.begin();
    CHECK_EQ(ranks[i], static_cast<double>(lo + 1 + hi) * 0.5);
  }
  // short lanes sort their words with pdq_sort, long ones by radix: the same ranks
  std::vector<double> head(v.begin(), v.begin() + 600);
  const auto hr = values<double>(order_rank(owned1<double>(head), false, true, {}));
  // The ranks were taken in descending order, so the reference is sorted with std::greater, and
  // both bound searches must use that comparator too or they would search an order that is not
  // there.
  std::vector<double> hs = head;
  std::sort(hs.begin(), hs.end(), std::greater<double>());
  for (size_t i = 0; i < head.size(); ++i) {
    const auto lo = std::lower_bound(hs.begin(), hs.end(), head[i], std::greater<double>()) - hs.begin();
    const auto hi = std::upper_bound(hs.begin(), hs.end(), head[i], std::greater<double>()) - hs.begin();
    CHECK_EQ(hr[i], static_cast<double>(lo + 1 + hi) * 0.5);
  }
}

// ---------------------------------------------------------------- nullable types Python cannot build

namespace {
const auto None = std::nullopt;
// Folds None and a present NaN into one NaN, so expected lists can be written as plain doubles. A
// test that must tell the two apart has to read the cells as values<Opt<T>> instead.
template <class T>
std::vector<double> as_doubles(const ArrOk& a) {
  std::vector<double> out;
  for (const T& x : values<T>(a)) {
    if constexpr (is_opt_v<T>)
      out.push_back(x && !std::isnan(static_cast<double>(*x)) ? static_cast<double>(*x) : nan());
    else
      out.push_back(static_cast<double>(x));
  }
  return out;
}
// Compares with NaN equal to NaN and -0.0 equal to 0.0; it is a check of values, not of bits.
bool same(const std::vector<double>& a, const std::vector<double>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (!(a[i] == b[i] || (std::isnan(a[i]) && std::isnan(b[i])))) return false;
  return true;
}
}  // namespace

TEST(orderings_of_opt_f32_opt_i32_opt_usize) {
  // The three arrays hold the same cells in different types, with missing ones at 1 and 3. The
  // float array has None at one and a present NaN at the other, and both must behave alike.
  const ArrOk f = owned1<Opt<float>>({3.f, None, 1.f, nanf(""), 3.f, -0.f});
  const ArrOk i = owned1<Opt<int32_t>>({3, None, 1, None, 3, 0});
  const ArrOk u = owned1<Opt<uint64_t>>({3, None, 1, None, 3, 0});
  for (const ArrOk* a : {&f, &i, &u}) {
    // missing last in both directions; ties share their mean rank
    CHECK(same(values<double>(order_rank(*a, false, false, {})), {3.5, nan(), 2, nan(), 3.5, 1}));
    // Of the four present values 3, 1, 3 and 0, the two 3s take places 1 and 2 in descending order
    // and get 1.5 each. The fractions on the next line divide by these 4 values, not by the 6
    // cells.
    CHECK(same(values<double>(order_rank(*a, false, true, {})), {1.5, nan(), 3, nan(), 1.5, 4}));
    CHECK(same(values<double>(order_rank(*a, true, false, {})), {3.5 / 4, nan(), 0.5, nan(), 3.5 / 4, 0.25}));
    const auto idx = values<int32_t>(order_argsort(*a, false, {}));
    // Places 2 and 3 go to the tied 3s at positions 0 and 4, whose order is not checked. The
    // missing cells come last, in input order.
    CHECK_EQ(idx[0], 5);
    CHECK_EQ(idx[1], 2);
    CHECK((idx[4] == 1 && idx[5] == 3));
    // The smaller two values, 0 and 1, form group 1 and the two 3s group 2. Group 0 marks a
    // missing cell.
    CHECK(values<int32_t>(order_split_group(*a, 2, false, {})) == (std::vector<int32_t>{2, 0, 1, 0, 2, 1}));
    // k = 5 asks for k + 1 = 6 positions, but there are four values, so the last two are -1. The
    // largest come first, and the tied 3s at 0 and 4 may appear either way round.
    CHECK(values<int32_t>(order_arg_partition(*a, 5, true, true, {})) == (std::vector<int32_t>{0, 4, 2, 5, -1, -1}) ||
          values<int32_t>(order_arg_partition(*a, 5, true, true, {})) == (std::vector<int32_t>{4, 0, 2, 5, -1, -1}));
    // The median lies halfway between 1 and 3, the middle two of 0 1 3 3. The quantile at 1.0 is
    // the largest present value.
    CHECK_EQ(scalar_of<double>(order_median(*a, {})), 2.0);
    CHECK_EQ(scalar_of<double>(order_quantile(*a, 1.0, QuantileMethod::Linear, {})), 3.0);
  }
  CHECK(same(as_doubles<Opt<float>>(order_partition(f, 1, true, false, {})), {-0.0, 1}));
  // Without sorting, a k that takes in all the values leaves them in input order, and the places
  // left over are filled with missing cells.
  CHECK(same(as_doubles<Opt<uint64_t>>(order_partition(u, 5, false, true, {})), {3, 1, 3, 0, nan(), nan()}));
  // unsigned order: 2^63 and above are the largest
  const ArrOk big = owned1<Opt<uint64_t>>({uint64_t(1) << 63, 1, None});
  CHECK(values<int32_t>(order_argsort(big, false, {})) == (std::vector<int32_t>{1, 0, 2}));
}

TEST(winsorize_median_skips_missing_values_of_every_nullable_type) {
  // a None is not a value of 0: the deviations are those of 1, 2, 3, 4, 100
  const ArrOk u = owned1<Opt<uint64_t>>({None, None, None, 1, 2, 3, 4, 100, None});
  const ArrOk w = order_winsorize(u, WinsorizeMethod::Median, std::nullopt, false, {});
  // The median is 3 and the distances from it are 2, 1, 0, 1 and 97, whose median is 1. With no
  // parameter given the limits lie three such distances away, at 0 and 6, so 100 becomes 6 and the
  // others stay.
  CHECK(same(as_doubles<Opt<uint64_t>>(w), {nan(), nan(), nan(), 1, 2, 3, 4, 6, nan()}));
  // as_doubles cannot tell None from NaN, so the cells are read again in their own type.
  const auto cells = values<Opt<uint64_t>>(w);
  CHECK(!cells[0] && !cells[8]);  // missing cells stay None
  const ArrOk i = owned1<Opt<int32_t>>({None, 1, 2, 3, 4, 100, None, None, None});
  CHECK(same(as_doubles<Opt<int32_t>>(order_winsorize(i, WinsorizeMethod::Median, std::nullopt, false, {})),
             {nan(), 1, 2, 3, 4, 6, nan(), nan(), nan()}));
  const ArrOk f = owned1<Opt<float>>({None, 1, 2, 3, 4, 100, nanf("")});
  const auto fw = values<Opt<float>>(order_winsorize(f, WinsorizeMethod::Median, std::nullopt, false, {}));
  CHECK(!fw[0] && fw[6] && std::isnan(*fw[6]) && *fw[5] == 6.f);  // a present NaN stays a present NaN
}

TEST(zscore_of_nullable_types_keeps_missing_values_missing) {
  const ArrOk i = owned1<Opt<int32_t>>({None, 1, 3});
  const auto z = values<double>(order_zscore(i, false, {}));
  CHECK(std::isnan(z[0]));
  // The mean of 1 and 3 is 2, and their sample deviation, divided by n - 1, is the root of 2; that
  // gives -1 / 1.414 and 1 / 1.414. Dividing by n would give -1 and 1.
  CHECK(close(z[1], -0.7071067811865475, 1e-15) && close(z[2], 0.7071067811865475, 1e-15));
  const ArrOk c = owned1<Opt<uint64_t>>({5, None, 5});  // no spread
  // A zero deviation must give 0 for the present cells, where a plain 0 / 0 would give NaN and
  // look like a missing value.
  CHECK(same(values<double>(order_zscore(c, true, {})), {0, nan(), 0}));
  const ArrOk f = owned1<Opt<float>>({None, 1.f, 3.f});
  const ArrOk zf = order_zscore(f, false, {});
  // Float input keeps its type in the result, while the integer arrays above give doubles. The
  // expected numbers are therefore rounded to float before they are compared.
  CHECK(zf.dtype() == DataType::F32);
  CHECK(same(as_doubles<float>(zf), {nan(), static_cast<float>(-0.7071067811865475), static_cast<float>(0.7071067811865475)}));
}

// ---------------------------------------------------------------- sort by keys

namespace {
// Turns whole days into seconds, 86400 to a day: day(2) is built from 172800.
OptDateTime day(int64_t d) { return OptDateTime::from_parts(d * 86400, 0); }
}  // namespace

TEST(sort_keys_put_missing_date_times_last_in_both_directions) {
  const std::vector<ArrOk> keys{owned1<OptDateTime>({OptDateTime::none(), day(2), day(1)})};
  CHECK(sort_rows_by_keys(keys, 3, false) == (std::vector<uint64_t>{2, 1, 0}));
  // The result lists row numbers. Descending order is not the ascending list backwards: the two
  // dates swap, but row 0 with the missing one stays last.
  CHECK(sort_rows_by_keys(keys, 3, true) == (std::vector<uint64_t>{1, 2, 0}));
}

TEST(sort_keys_order_every_key_type) {
  auto rows = [](ArrOk k, bool rev) {
    // The length has to be read before the key is moved into the vector.
    const size_t n = k.len();
    return sort_rows_by_keys(std::vector<ArrOk>{std::move(k)}, n, rev);
  };
  using R = std::vector<uint64_t>;
  // Rows 0 and 2 are both NaN and keep their input order in either direction.
  CHECK(rows(owned1<double>({nan(), 1.0, nan(), 0.0}), false) == (R{3, 1, 0, 2}));
  CHECK(rows(owned1<double>({nan(), 1.0, nan(), 0.0}), true) == (R{1, 3, 0, 2}));
  CHECK(rows(owned1<Opt<int64_t>>({None, 5, 2}), false) == (R{2, 1, 0}));
  CHECK(rows(owned1<Opt<int64_t>>({None, 5, 2}), true) == (R{1, 2, 0}));
  // Strings compare by their characters' codes, so the capital B comes before the lower-case
  // letters, and ab comes before abc, which it begins.
  CHECK(rows(owned1<std::string>({"b", "abc", "ab", "B"}), false) == (R{3, 2, 1, 0}));
  CHECK(rows(owned1<uint64_t>({uint64_t(1) << 63, 1}), false) == (R{1, 0}));
  // A present NaN and a None tie as missing, so rows 0 and 1 stay in input order.
  CHECK(rows(owned1<Opt<double>>({Opt<double>(nan()), None, 0.5}), true) == (R{2, 0, 1}));
  // two keys: ties of the first are decided by the second, full ties keep their order
  const std::vector<ArrOk> two{owned1<double>({1, 0, 1, 0, -0.0}), owned1<int32_t>({5, 7, 5, 6, 6})};
  // Rows 1, 3 and 4 tie on the first key, as -0.0 equals 0.0; the second key, 7, 6 and 6, then
  // gives 3, 4, 1. Rows 0 and 2 agree in both keys and stay in order, also when the direction is
  // reversed.
  CHECK(sort_rows_by_keys(two, 5, false) == (R{3, 4, 1, 0, 2}));
  CHECK(sort_rows_by_keys(two, 5, true) == (R{0, 2, 1, 3, 4}));
  // a 0-d key ties every row; no key keeps the order
  CHECK(sort_rows_by_keys(std::vector<ArrOk>{ArrOk(NdArray<double>::scalar(1.0))}, 3, true) == (R{0, 1, 2}));
  CHECK(sort_rows_by_keys(std::vector<ArrOk>{}, 3, true) == (R{0, 1, 2}));
}

TEST(sort_keys_refuse_short_long_and_multi_dimensional_keys) {
  const std::vector<ArrOk> short_key{owned1<double>({1, 2})};
  CHECK_THROWS(StrError, "sort key of length 2 is shorter than the 3 rows to sort", sort_rows_by_keys(short_key, 3, false));
  const std::vector<ArrOk> flat{owned<double>({1, 2, 3, 4}, Shape{2, 2})};
  CHECK_THROWS(StrError, "Currently only 1 dim array can be sort key", sort_rows_by_keys(flat, 2, false));
  // Booleans are refused as a key type although the length fits.
  const std::vector<ArrOk> boolean{owned1<bool>({true, false})};
  CHECK_THROWS(StrError, "Not supported dtype", sort_rows_by_keys(boolean, 2, false));
  // with one row nothing is compared and the keys are not looked at
  CHECK(sort_rows_by_keys(short_key, 1, false) == (std::vector<uint64_t>{0}));
  // a longer key is refused too: it is no column of these rows
  CHECK_THROWS(StrError, "sort key of length 4 is longer than the 3 rows to sort",
               sort_rows_by_keys(std::vector<ArrOk>{owned1<double>({3, 2, 1, 0})}, 3, false));
}

TEST(sort_keys_are_evaluated_together_under_the_context) {
  std::vector<Expr> keys{Expr::leaf(Data(owned1<double>({2, 1, 2}))), Expr::leaf(Data(owned1<int64_t>({1, 9, 0})))};
  // These leaves already hold their data, so they evaluate with a null context.
  const std::vector<ArrOk> views = eval_sort_keys(keys, nullptr);
  CHECK_EQ(views.size(), size_t(2));
  // Row 1 has the smallest first key. Rows 0 and 2 tie on 2, and the second key, 1 against 0, puts
  // row 2 ahead.
  CHECK(sort_rows_by_keys(views, 3, false) == (std::vector<uint64_t>{1, 2, 0}));
  // The second leaf holds a list of arrays and not one array. The good key before it does not save
  // the call.
  std::vector<Expr> failing{keys[0], Expr::leaf(Data(std::vector<ArrOk>{}))};
  CHECK_THROWS(StrError, "not an array", eval_sort_keys(failing, nullptr));
}

// ---------------------------------------------------------------- layouts

namespace {
// Just 40 distinct values, so long lanes are full of ties: floats run from -5 to 4.75 in quarters,
// with about one in seven NaN, and integers from -20 to 19. The remainder is made signed before 20
// is taken off, as unsigned arithmetic would wrap.
template <class T>
std::vector<T> random_cells(size_t n, std::mt19937_64& rng) {
  std::vector<T> v(n);
  for (auto& x : v) {
    const uint64_t r = rng();
    if constexpr (std::is_floating_point_v<T>)
      x = r % 7 == 0 ? nan() : static_cast<T>(static_cast<int64_t>(r % 40) - 20) / 4;
    else
      x = static_cast<T>(static_cast<int64_t>(r % 40) - 20);
  }
  return v;
}

// Runs the ordering operations on one array and returns each result as raw words of type T.
// Comparing words lets equal NaNs match, which == on doubles would not, and tells -0.0 from 0.0.
template <class T>
std::vector<std::vector<T>> every_op(const ArrOk& a, int32_t axis, bool par) {
  const OrderAxis ap{axis, par};
  // The sizes asked for cover both cases: 700 lies inside a lane of 3000 and beyond the shorter
  // ones, while 3000 is past the last position of even the longest lane, so the result has to be
  // padded.
  std::vector<ArrOk> outs{order_argsort(a, false, ap),
                          order_rank(a, true, true, ap),
                          order_split_group(a, 3, false, ap),
                          order_partition(a, 7, false, true, ap),
                          order_partition(a, 700, true, false, ap),
                          order_arg_partition(a, 7, true, false, ap),
                          order_arg_partition(a, 3000, false, true, ap),
                          order_quantile(a, 0.3, QuantileMethod::Linear, ap),
                          order_median(a, ap),
                          order_winsorize(ArrOk(a.to_owned()), WinsorizeMethod::Median, std::nullopt, false, ap),
                          order_zscore(ArrOk(a.to_owned()), true, ap)};
  std::vector<std::vector<T>> bits;
  for (const ArrOk& o : outs) {
    std::vector<T> b;
    dispatch<AllTypes>(o, [&]<class U>(const ArbArray<U>& x) {
      if constexpr (std::is_trivially_copyable_v<U>)
        for_each_ptr(x.view(), [&](const U* p) {
          // Starting from zero matters for results narrower than T: a four-byte position fills
          // part of the word, and the remaining bytes must be equal from run to run.
          T t{};
          std::memcpy(&t, p, std::min(sizeof t, sizeof *p));
          b.push_back(t);
        });
    });
    bits.push_back(std::move(b));
  }
  return bits;
}
}  // namespace

TEST(every_ordering_gives_the_same_bits_in_every_layout_and_with_par) {
  // long strided lanes (grouped copies), short ones, and lanes of one row
  std::mt19937_64 rng(9);
  for (Shape shape : {Shape{3000, 5}, Shape{7, 300}, Shape{40, 3, 9}}) {
    const size_t n = shape_size(shape);
    const NdArray<double> f = make(random_cells<double>(n, rng), shape);
    const NdArray<int64_t> i = make(random_cells<int64_t>(n, rng), shape);
    for (int32_t axis = 0; axis < static_cast<int32_t>(shape.size()); ++axis) {
      // The reference is layout 0 without par. Since bits are compared, the positions given to
      // tied values must not depend on the layout or on par either.
      const auto fw = every_op<uint64_t>(in_layout(f, 0), axis, false);
      const auto iw = every_op<uint64_t>(in_layout(i, 0), axis, false);
      for (int layout = 0; layout < 4; ++layout)
        for (bool par : {false, true}) {
          CHECK(every_op<uint64_t>(in_layout(f, layout), axis, par) == fw);
          CHECK(every_op<uint64_t>(in_layout(i, layout), axis, par) == iw);
        }
    }
  }
}

// ---------------------------------------------------------------- ranks of rank correlation

namespace {
// The output starts as -7.0, which is no possible rank, so a cell that was not written shows up in
// the result.
template <class T>
std::vector<double> spearman(const std::vector<T>& v, size_t out_len) {
  std::vector<double> out(out_len, -7.0);
  spearman_rank(owned1<T>(v), Lane<double>(out.data(), out.size(), 1));
  return out;
}
}  // namespace

TEST(spearman_ranks_average_ties_and_leave_nan_missing) {
  // The two 20s hold places 2 and 3 and share 2.5. A NaN gets NaN as its rank and takes no place
  // from the others.
  CHECK(same(spearman<int32_t>({10, 20, 20, 30}, 4), {1.0, 2.5, 2.5, 4.0}));
  CHECK(same(spearman<double>({2.0, nan(), 1.0}, 3), {2.0, nan(), 1.0}));
  CHECK(same(spearman<float>({std::nanf(""), std::nanf("")}, 2), {nan(), nan()}));
  CHECK(same(spearman<float>({std::nanf("")}, 1), {nan()}));
  CHECK(same(spearman<float>({3.0f}, 1), {1.0}));
  CHECK(same(spearman<double>({}, 2), {-7.0, -7.0}));  // nothing written
  CHECK(same(spearman<double>({0.0, -0.0, 5.0}, 3), {1.5, 1.5, 3.0}));
  CHECK(same(spearman<int64_t>({-1, 1}, 2), {1.0, 2.0}));
  CHECK(same(spearman<int64_t>({5, 5}, 3), {1.5, 1.5, -7.0}));  // a longer lane keeps its tail
  // long lanes (radix sort) agree with the rank operation
  std::mt19937_64 rng(5);
  const std::vector<double> v = random_cells<double>(5000, rng);
  CHECK(same(spearman<double>(v, v.size()), values<double>(order_rank(owned1<double>(v), false, false, {}))));
  // a strided output lane
  std::vector<double> wide(8, -1.0);
  // The lane has four cells two apart, so the ranks land at 0, 2, 4 and 6, and the -1.0 in the
  // gaps must survive.
  spearman_rank(owned1<int32_t>({3, 1, 3, 2}), Lane<double>(wide.data(), 4, 2));
  CHECK(same(wide, {3.5, -1.0, 1.0, -1.0, 3.5, -1.0, 2.0, -1.0}));
}

TEST(spearman_ranks_refuse_short_outputs_and_other_types) {
  std::vector<double> out(2);
  // An output longer than the input is accepted above, but a shorter one has no room for the ranks
  // and must panic.
  CHECK_THROWS(Panic, "not equal to the length", spearman_rank(owned1<double>({1, 2, 3}), Lane<double>(out.data(), 2, 1)));
  CHECK_THROWS(StrError, "Not supported dtype", spearman_rank(owned1<uint64_t>({1, 2}), Lane<double>(out.data(), 2, 1)));
}

// The body is compiled in builds with the address sanitizer; elsewhere the test is empty and
// passes.
TEST(scratch_kept_across_lanes_ends_at_the_lane_to_the_address_sanitizer) {
#if defined(__SANITIZE_ADDRESS__)
  // a read past a short lane's end must not find what a longer lane left there
  order::RawBuf<double> buf;
  double* p = buf.get(100);
  std::fill_n(p, 100, 1.0);
  // The smaller request must reuse the same memory. The sanitizer then has to treat cells 10 to 99
  // as out of bounds though they are still allocated; the first and last of them are probed.
  CHECK(buf.get(10) == p);
  CHECK(!__asan_region_is_poisoned(p, 10 * sizeof(double)) && __asan_address_is_poisoned(p + 10) &&
        __asan_address_is_poisoned(p + 99));
  // Asking for 100 again must open the whole range once more, at the same address and with the old
  // contents still there.
  CHECK(buf.get(100) == p && !__asan_region_is_poisoned(p, 100 * sizeof(double)) && p[99] == 1.0);
#endif
}
