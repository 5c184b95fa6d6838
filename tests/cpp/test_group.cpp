// Group keys, unique and left-join indices and sorted-unique runs on the
// element types Python cannot build (Str, the nullable types, TimeDelta,
// VecUsize), the key images themselves, and keys whose hashes collide.
#include <algorithm>
#include <bit>
#include <map>
#include <tuple>

#include "util.hpp"
#include "check.hpp"
#include "zandor/eager/group.hpp"

using namespace vornix;
using namespace vornix::group;
using namespace testutil;

namespace {

std::vector<uint64_t> images(const ArrOk& a) {
  KeyColumn c(a, kKeyDim);
  std::vector<uint64_t> out;
  for (size_t i = 0; i < c.size(); ++i) out.push_back(c.image(i));
  return out;
}

// unique_idx picks one row per distinct key, the last such row when `last` is set and otherwise
// the first. Rows come back in ascending order: 5, -3, 5, 9 gives 1, 2, 3 with `last`.
std::vector<uint64_t> uniq(const std::vector<ArrOk>& keys, bool last) {
  GroupbyKeys g = groupby_keys(keys);
  NdArray<uint64_t> r = unique_idx(g.keys, g.len, last);
  return std::vector<uint64_t>(r.data(), r.data() + r.size());
}

// Both sides go through join_keys together, because the type in which a pair of columns is
// compared depends on both. The result has one entry per left row: the matching right row, or
// nullopt.
std::vector<Opt<uint64_t>> join(const std::vector<ArrOk>& l, const std::vector<ArrOk>& r) {
  const auto [lk, rk] = join_keys(l, r);
  NdArray<Opt<uint64_t>> out = left_join_idx(lk, rk);
  return std::vector<Opt<uint64_t>>(out.data(), out.data() + out.size());
}

// Gives the positions where runs of equal neighbours begin, or where they end when `last` is set:
// None, None, 2, 2 gives 0, 2 or 1, 3.
std::vector<uint64_t> runs(const ArrOk& a, bool last) {
  NdArray<uint64_t> r = sorted_unique_idx(a, last);
  return std::vector<uint64_t>(r.data(), r.data() + r.size());
}

OptDateTime at(int64_t secs, int32_t nanos) { return OptDateTime::from_parts(secs, nanos); }

// Restores the full hash width when a test that narrowed it ends.
struct HashBits {
  // set_hash_bits hands back the width it replaces; keeping it in `old` lets the destructor
  // restore it even when the scope is left by an exception.
  explicit HashBits(int bits) : old(set_hash_bits(bits)) {}
  ~HashBits() { set_hash_bits(old); }
  int old;
};

using U = std::vector<uint64_t>;
using J = std::vector<Opt<uint64_t>>;

}  // namespace

TEST(key_images_by_element_type) {
  const double nan_payload = std::bit_cast<double>(uint64_t{0xfff8000000000123});
  // NaNs of any sign or payload share the quiet NaN image and -0.0 shares the image of 0.0, so
  // such values fall into one group although their bits differ.
  CHECK((images(owned1<double>({nan(), nan_payload, -0.0, 0.0, 1.5})) ==
         U{0x7ff8000000000000, 0x7ff8000000000000, 0, 0, std::bit_cast<uint64_t>(1.5)}));
  // A float keeps its own 32 bits, widened with zeros, so 1.0f and 1.0 have different images. A
  // join of the two types has to convert before it compares.
  CHECK((images(owned1<float>({1.0f, -0.0f, std::numeric_limits<float>::quiet_NaN()})) == U{0x3f800000, 0, 0x7fc00000}));
  CHECK((images(owned1<int32_t>({-1, 7})) == U{~uint64_t{0}, 7}));
  CHECK((images(owned1<int64_t>({-1})) == images(owned1<int32_t>({-1}))));
  CHECK((images(owned1<bool>({true, false})) == U{1, 0}));
  // The image alone cannot tell the largest uint64_t from -1; the join tests below expect these
  // two not to match.
  CHECK((images(owned1<uint64_t>({~uint64_t{0}})) == images(owned1<int64_t>({-1}))));
  // date-times: nanoseconds since 1970, nothing cut off; missing is the smallest integer
  CHECK((images(owned1<OptDateTime>({at(0, 1999), at(0, 1000), at(-1, 0), OptDateTime::none()})) ==
         U{1999, 1000, static_cast<uint64_t>(int64_t{-1000000000}), uint64_t{1} << 63}));
  // equal texts, owned or borrowed, have one image
  CHECK((images(owned1<std::string>({"abc", ""})) == images(owned1<std::string_view>({"abc", ""}))));
  // The image of a text is a hash, so equal images do not prove equal texts and the texts
  // themselves must still be compared.
  CHECK(hash_str_key("abc") == images(owned1<std::string>({"abc"}))[0]);
  CHECK(hash_str_key("abc") != hash_str_key("abd"));
  const uint64_t row[] = {1, 2};
  const uint64_t swapped[] = {2, 1};
  // The hash of a row depends on the order of its columns: (1, 2) and (2, 1) are different keys.
  CHECK(hash_key_row(row) == hash_key_row(row) && hash_key_row(row) != hash_key_row(swapped));
}

TEST(key_columns_read_every_layout) {
  NdArray<int32_t> src = make<int32_t>({5, -3, 5, 9, 0, 7}, Shape{6});
  const U want = images(ArrOk(src));
  for (int layout = 0; layout < 4; ++layout) CHECK((images(in_layout(src, layout)) == want));
  NdArray<int64_t> big = make<int64_t>({5, -3, 5, 9}, Shape{4});
  for (int layout = 0; layout < 4; ++layout)
    CHECK((uniq({in_layout(big, layout)}, true) == U{1, 2, 3}));
}

TEST(groupby_keys_shapes) {
  CHECK_EQ(groupby_keys({}).len, 0u);
  GroupbyKeys g = groupby_keys({owned1<int64_t>({}), owned1<double>({})});
  CHECK(g.len == 0 && g.keys.size() == 2);
  // A scalar counts as a column of one row, while the 1 x 1 array below is refused although it
  // also holds a single value.
  CHECK_EQ(groupby_keys({ArrOk(NdArray<double>::scalar(2.0))}).len, 1u);
  CHECK_THROWS(StrError, kKeyDim, groupby_keys({owned<double>({1.0}, Shape{1, 1})}));
  // An empty first column still fixes the length at 0, so a second column of 3 rows is a mismatch.
  CHECK_THROWS(StrError, kKeyLengths, groupby_keys({owned1<int64_t>({}), owned1<int64_t>({1, 2, 3})}));
  CHECK_THROWS(StrError, kNotSupportedDtype, groupby_keys({owned1<int64_t>({1}), owned1<Opt<double>>({1.0})}));
  CHECK_THROWS(StrError, kNotSupportedDtype, groupby_keys({owned1<TimeDelta>({TimeDelta{}})}));
}

TEST(unique_of_borrowed_texts_and_far_date_times) {
  CHECK((uniq({owned1<std::string_view>({"b", "a", "b", "", ""})}, false) == U{0, 1, 3}));
  CHECK((uniq({owned1<std::string_view>({"b", "a", "b", "", ""})}, true) == U{1, 2, 4}));
  // a year far beyond the 64-bit nanosecond range compares by value
  const int64_t far = int64_t{1000} * 365 * 86400;
  // `far` is 31,536,000,000 seconds, about 3.15e19 nanoseconds, past the int64_t limit of about
  // 9.22e18. Row 2 repeats row 0, and the single nanosecond between rows 0 and 1 must still
  // separate them.
  CHECK((uniq({owned1<OptDateTime>({at(far, 1), at(far, 2), at(far, 1), at(0, 1), OptDateTime::none()})}, false) ==
         U{0, 1, 3, 4}));
}

TEST(left_join_of_texts_owned_and_borrowed) {
  // "y" stands in right rows 0 and 2 and the join reports 2: among duplicates on the right, the
  // last row wins.
  CHECK((join({owned1<std::string>({"x", "y", "z"})}, {owned1<std::string_view>({"y", "x", "y"})}) ==
         J{1, 2, std::nullopt}));
  CHECK((join({owned1<int64_t>({1, 1}), owned1<std::string_view>({"a", "b"})},
              {owned1<int32_t>({1, 1}), owned1<std::string>({"b", "a"})}) == J{1, 0}));
  // texts never meet numbers or date-times
  CHECK((join({owned1<std::string>({"1"})}, {owned1<int64_t>({1})}) == J{std::nullopt}));
  // Both values have image 0, so the column types have to keep them apart.
  CHECK((join({owned1<OptDateTime>({at(0, 0)})}, {owned1<int64_t>({0})}) == J{std::nullopt}));
  CHECK_THROWS(StrError, kJoinColumns, left_join_idx(groupby_keys({owned1<int64_t>({1})}), groupby_keys({})));
}

TEST(left_join_compares_number_keys_in_their_common_type) {
  // a float side makes both sides doubles: F32 widened, integers rounded to the nearest double
  CHECK((join({owned1<float>({3.0f, 3.5f, 0.1f})}, {owned1<int32_t>({4, 3})}) == J{1, std::nullopt, std::nullopt}));
  // 0.5f widens exactly and finds right row 1; 0.1f widens to about 0.1000000015, which is not the
  // double 0.1.
  CHECK((join({owned1<float>({0.5f, 0.1f})}, {owned1<double>({0.1, 0.5})}) == J{1, std::nullopt}));
  CHECK((join({owned1<uint64_t>({uint64_t{1} << 63})}, {owned1<double>({9223372036854775808.0})}) == J{0}));
  CHECK((join({owned1<bool>({true, false})}, {owned1<float>({0.0f, 1.0f})}) == J{1, 0}));
  // The integer has the same bits as the double 1.0, so comparing raw images would give a false
  // match; as a number it is about 4.6e18.
  CHECK((join({owned1<int64_t>({0x3ff0000000000000})}, {owned1<double>({1.0})}) == J{std::nullopt}));
  // integers keep their exact values: the bits of -1 as unsigned are 2^64 - 1, another number
  CHECK((join({owned1<int64_t>({-1, 7})}, {owned1<uint64_t>({~uint64_t{0}, 7})}) == J{std::nullopt, 1}));
  CHECK((join({owned1<uint64_t>({~uint64_t{0}, 7})}, {owned1<int32_t>({-1, 7})}) == J{std::nullopt, 1}));
  // As doubles both sides would round to 2^53 and match; with no float column in the pair they
  // stay integers and differ.
  CHECK((join({owned1<int64_t>({(int64_t{1} << 53) + 1})}, {owned1<int64_t>({int64_t{1} << 53})}) == J{std::nullopt}));
  // each pair of columns on its own: the second pair stays integer
  CHECK((join({owned1<double>({2.0, 2.0}), owned1<int64_t>({-1, 5})},
              {owned1<int64_t>({2, 2}), owned1<uint64_t>({~uint64_t{0}, 5})}) == J{std::nullopt, 1}));
}

TEST(colliding_hashes_are_told_apart_by_key) {
  // One bit leaves at most two hash values, so the eight words must collide and only comparing the
  // keys can separate them.
  HashBits narrow(1);
  std::vector<std::string_view> texts;
  std::vector<std::string> owned_texts;
  const char* words[] = {"a", "b", "c", "d", "e", "f", "g", "h"};
  // 5 and 8 share no factor, so the index runs through all eight words before repeating, and any
  // eight consecutive rows hold each word once.
  for (int i = 0; i < 64; ++i) texts.push_back(words[(i * 5) % 8]);
  for (auto t : texts) owned_texts.emplace_back(t);
  // the first eight rows hold the eight words, in this order: 0 5 2 7 4 1 6 3
  CHECK((uniq({owned1<std::string_view>(texts)}, false) == U{0, 1, 2, 3, 4, 5, 6, 7}));
  CHECK((uniq({owned1<std::string_view>(texts)}, true) == U{56, 57, 58, 59, 60, 61, 62, 63}));
  CHECK((join({owned1<std::string>({"c", "q", "a"})}, {owned1<std::string_view>({"a", "b", "c"})}) ==
         J{2, std::nullopt, 0}));
  std::vector<int64_t> ints;
  for (int i = 0; i < 64; ++i) ints.push_back(i % 10);
  CHECK_EQ(uniq({owned1<int64_t>(ints)}, false).size(), 10u);
  // The numbers repeat every 10 rows and the words every 8, so the pairs repeat every 40, their
  // least common multiple; the 64 rows hold 40 distinct pairs.
  CHECK_EQ(uniq({owned1<int64_t>(ints), owned1<std::string>(owned_texts)}, false).size(), 40u);
}

TEST(sorted_unique_runs_of_every_element_type) {
  using O32 = Opt<int32_t>;
  CHECK((runs(owned1<O32>({std::nullopt, std::nullopt, 2, 2}), false) == U{0, 2}));
  CHECK((runs(owned1<O32>({std::nullopt, std::nullopt, 2, 2}), true) == U{1, 3}));
  CHECK((values<O32>(sorted_unique(owned1<O32>({std::nullopt, std::nullopt, 2, 2}))) == std::vector<O32>{std::nullopt, 2}));
  CHECK((runs(owned1<Opt<int64_t>>({std::nullopt, 5, 5}), true) == U{0, 2}));
  CHECK((runs(owned1<Opt<uint64_t>>({1, 1, std::nullopt}), false) == U{0, 2}));
  // None and a present NaN are two runs; NaNs are one
  CHECK((runs(owned1<Opt<double>>({std::nullopt, 1.0, nan(), nan()}), false) == U{0, 1, 2}));
  CHECK((runs(owned1<Opt<float>>({std::nullopt, std::nullopt, -0.0f, 0.0f}), true) == U{1, 3}));
  CHECK((runs(owned1<TimeDelta>({TimeDelta{1, 0, 0}, TimeDelta{0, 30 * 86400, 0}, TimeDelta::nat(), TimeDelta::nat()}),
              false) == U{0, 1, 2}));
  CHECK((runs(owned1<VecUsize>({{1, 2}, {1, 2}, {2, 1}, {}}), true) == U{1, 2, 3}));
  CHECK((runs(owned1<std::string_view>({"a", "a", "ab"}), false) == U{0, 2}));
  CHECK((runs(owned1<OptDateTime>({OptDateTime::none(), OptDateTime::none(), at(0, 1), at(0, 2)}), true) ==
         U{1, 2, 3}));
  CHECK((values<std::string_view>(sorted_unique(owned1<std::string_view>({"a", "a", "ab"}))) ==
         std::vector<std::string_view>{"a", "ab"}));
  // texts are copied: the result outlives its input
  ArrOk kept;
  {
    // Texts of 40 characters exceed the inline buffer of common std::string implementations, so
    // their characters live on the heap and go away with `src` at the end of this block.
    ArrOk src = owned1<std::string>({std::string(40, 'x'), std::string(40, 'x'), "y"});
    kept = sorted_unique(src);
  }
  CHECK((values<std::string>(kept) == std::vector<std::string>{std::string(40, 'x'), "y"}));
  CHECK(runs(owned1<VecUsize>({}), true).empty());
  CHECK(values<TimeDelta>(sorted_unique(owned1<TimeDelta>({}))).empty());
}

// Several key columns of many values each: their combinations outnumber the
// rows and are renumbered between columns; with narrowed hashes as well.
TEST(unique_of_several_wide_keys_matches_a_reference) {
  const size_t n = 3000;
  std::vector<int64_t> a, c;
  std::vector<double> b;
  std::vector<std::string> d;
  uint64_t state = 12345;
  auto draw = [&](uint64_t card) {
    // The unsigned product wraps modulo 2^64, and the fixed seed gives the same rows on each run.
    // The shift below drops the low bits, which have short periods in such a generator.
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    return (state >> 33) % card;
  };
  for (size_t i = 0; i < n; ++i) {
    a.push_back(static_cast<int64_t>(draw(40)));
    // Values run from -15 to 14 with no NaN, which would break the ordering std::map needs for its
    // keys.
    b.push_back(static_cast<double>(draw(30)) - 15.0);
    c.push_back(static_cast<int64_t>(draw(20)));
    d.push_back(std::string(1, static_cast<char>('a' + draw(3))));
  }
  for (bool last : {false, true}) {
    std::map<std::tuple<int64_t, double, int64_t, std::string>, size_t> seen;
    for (size_t k = 0; k < n; ++k) {
      const size_t i = last ? n - 1 - k : k;
      // emplace keeps the entry already present, so the first row visited wins. For `last` the
      // rows are visited from 2999 down, which makes that the last occurrence.
      seen.emplace(std::make_tuple(a[i], b[i], c[i], d[i]), i);
    }
    U want;
    for (auto& [key, i] : seen) want.push_back(i);
    // The map yields rows in key order, whereas unique_idx returns them ascending, so the
    // reference is sorted before comparing.
    std::sort(want.begin(), want.end());
    const std::vector<ArrOk> keys{owned1<int64_t>(a), owned1<double>(b), owned1<int64_t>(c), owned1<std::string>(d)};
    CHECK((uniq(keys, last) == want));
    // The same answer is expected with at most four hash values. The guard ends with this pass of
    // the loop, so the next one starts at full width again.
    HashBits narrow(2);
    CHECK((uniq(keys, last) == want));
  }
}
