// Whole-array casts: layout, pass-through, the per-type rules, missing
// values, failures, the date-time unit cast, the name table and Python objects.
#include <cmath>
#include <cstring>

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "check.hpp"
#include "zandor/elementwise/cast.hpp"
#include "zandor/datatype/element_cast.hpp"
#include "zandor/datatype/civil.hpp"
#include "zandor/datatype/element_text.hpp"

using namespace vornix;

namespace {

// The smallest 64-bit count does double duty in these tests: it is an ordinary integer for the
// number casts and the count that stands for NaT wherever date-times or time-deltas are involved.
constexpr int64_t kI64Min = std::numeric_limits<int64_t>::min();
constexpr int64_t kI64Max = std::numeric_limits<int64_t>::max();
constexpr uint64_t kU64Max = std::numeric_limits<uint64_t>::max();
const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

// Builds a one-dimensional, contiguous array and wraps it for the casts. Call sites that pass a
// braced list have to name T, as in arr<int64_t>({-1}), because a bare list gives nothing to
// deduce it from.
template <class T>
ArrOk arr(std::vector<T> v) {
  return ArrOk(NdArray<T>::from_vector(std::move(v)));
}
// Copies the elements out in row-major order, whatever the strides are. Two arrays with equal
// values but different layouts therefore compare equal here, which is why the layout tests check
// strides() separately.
template <class T>
std::vector<T> values(const ArbArray<T>& a) {
  std::vector<T> out;
  for_each_ptr(a.view(), [&](const T* p) { out.push_back(*p); });
  return out;
}
// T is named by the caller and S follows from the argument. The result is copied into a vector
// before the temporary arrays die, so nothing returned here refers to their memory.
template <class T, class S>
std::vector<T> cast_values(std::vector<S> v) {
  return values(cast_arr<T>(arr(std::move(v))));
}
// Seconds since 1970 plus nanoseconds that count forward from them, also before the epoch. For
// example at(1969, 12, 31, 23, 59, 59, 999999000) is -86400 + 86399 = -1 second plus 999999000 ns,
// one microsecond before 1970.
OptDateTime at(int64_t y, unsigned mo, unsigned d, int h = 0, int mi = 0, int s = 0, int32_t ns = 0) {
  return OptDateTime::from_parts(civil::days_from_civil(y, mo, d) * 86400 + h * 3600 + mi * 60 + s, ns);
}
// Nanoseconds count forward from the seconds, so a negative length borrows a second: td(0, -1,
// 999999000) is minus one microsecond, and td(0, -2, 500000000) is minus one and a half seconds.
TimeDelta td(int32_t months, int64_t secs, int32_t nanos = 0) { return TimeDelta{months, secs, nanos}; }

}  // namespace

// numpy datetime64 and pandas nullable arrays on random data with missing values.
namespace {
// Paired by index with us_texts; a kI64Min here must stand opposite a "NaT" there. Adding or
// removing an entry means changing both tables.
const int64_t us_counts[] = {3490795451832556LL, kI64Min, -6684403962282548LL, -6953255097636070LL, kI64Min, 6362227907372893LL, -5367975580072686LL, kI64Min, 3898523446624490LL, -527405927953048LL, kI64Min, -2715339515082849LL, -7850632443413543LL, -816009013591953LL, -3573840967205805LL, -1996618440769167LL};
const char* us_texts[] = {"2080-08-13T17:24:11.832556", "NaT", "1758-03-07T05:07:17.717452", "1749-08-29T12:15:02.363930", "NaT", "2171-08-11T21:31:47.372893", "1799-11-23T15:40:19.927314", "NaT", "2093-07-15T19:10:46.624490", "1953-04-15T18:21:12.046952", "NaT", "1883-12-15T11:01:24.917151", "1721-03-23T04:45:56.586457", "1944-02-22T10:49:46.408047", "1856-10-01T02:23:52.794195", "1906-09-24T23:45:59.230833"};
// Paired by index with ns_to_ms_texts, which holds each instant floored to its millisecond. The
// first entry is -8672087595.982558516 s; flooring gives -8672087595.983, hence the fraction .017,
// while cutting toward zero would give .018.
const int64_t ns_counts[] = {-8672087595982558516LL, 2776628695178231749LL, kI64Min, 6324138235551390408LL, 7902526426128334218LL, -8769183867524866469LL, 5909909363817100085LL, -4440169967711031549LL, kI64Min, 4759530483328624014LL, kI64Min, 7930852504092655272LL, 2424698052632929575LL, 6465753683749452053LL, -41422754245383529LL, -4799504707341999435LL};
const char* ns_to_ms_texts[] = {"1695-03-11T14:46:44.017000000", "2057-12-26T21:44:55.178000000", "NaT", "2170-05-28T01:03:55.551000000", "2220-06-03T10:13:46.128000000", "1692-02-11T19:35:32.475000000", "2157-04-11T17:29:23.817000000", "1829-04-19T03:27:12.288000000", "NaT", "2120-10-28T03:48:03.328000000", "NaT", "2221-04-27T06:35:04.092000000", "2046-11-01T15:14:12.632000000", "2174-11-22T02:41:23.749000000", "1968-09-08T13:40:45.754000000", "1817-11-29T04:14:52.658000000"};
// The magnitudes stay far below 2^53, so each count has an exact double and the expected table can
// be compared with ==.
const Opt<int64_t> nullable_i64[] = {539537836435LL, std::nullopt, 398633603281LL, -823940031866LL, std::nullopt, -57397619726LL, 718720525219LL, 503412908568LL, 617229173264LL, -256707853263LL, -856300842002LL, std::nullopt, std::nullopt, -222903134021LL, 1082898986592LL, std::nullopt};
const Opt<double> nullable_i64_to_f64[] = {539537836435.0, std::nullopt, 398633603281.0, -823940031866.0, std::nullopt, -57397619726.0, 718720525219.0, 503412908568.0, 617229173264.0, -256707853263.0, -856300842002.0, std::nullopt, std::nullopt, -222903134021.0, 1082898986592.0, std::nullopt};
// The expected integers are cut toward zero: -142200.93 becomes -142200, where flooring would give
// -142201.
const Opt<double> nullable_f64[] = {std::nullopt, -142200.93149203353, std::nullopt, std::nullopt, -3859277.514716476, -1308398.340087321, std::nullopt, std::nullopt, std::nullopt, 608259.7078488055, -591657.5081322901, -361004.09352785297, -431439.5016547614, -134698.39560367825, std::nullopt, std::nullopt};
const Opt<int64_t> nullable_f64_to_i64[] = {std::nullopt, -142200LL, std::nullopt, std::nullopt, -3859277LL, -1308398LL, std::nullopt, std::nullopt, std::nullopt, 608259LL, -591657LL, -361004LL, -431439LL, -134698LL, std::nullopt, std::nullopt};
// A plain NaN has no separate missing state, so it is expected to arrive as a missing cell in the
// nullable result, not as a present NaN.
const double f64_with_nan[] = {kNaN, -14.398268099452578, -4.671738791781496, 3.341363029795037, -7.788386330876441, -15.63151986385478, 10.453300853245672, kNaN, 0.27424727629300244, -2.339434134157457, -5.401185262342673, 6.017587397889112, kNaN, 0.2872729430077221, kNaN, -16.387657921658814};
const Opt<double> f64_with_nan_to_opt[] = {std::nullopt, -14.398268099452578, -4.671738791781496, 3.341363029795037, -7.788386330876441, -15.63151986385478, 10.453300853245672, std::nullopt, 0.27424727629300244, -2.339434134157457, -5.401185262342673, 6.017587397889112, std::nullopt, 0.2872729430077221, std::nullopt, -16.387657921658814};

// Taking the table by reference lets N be deduced from its length, so tables can grow without a
// count to keep in step.
template <class T, size_t N>
std::vector<T> vec(const T (&a)[N]) { return std::vector<T>(a, a + N); }
}  // namespace

// Checks the casts against fixed tables of expected results, in both directions for microsecond
// counts, then through a change of unit, then between nullable columns.
TEST(cast_with_missing_values_matches_numpy_and_pandas) {
  // microsecond counts to date-times (NaT stays missing), as datetime64[us]
  std::vector<OptDateTime> d = cast_values<OptDateTime>(vec(us_counts));
  // The loop runs over the result, so the table of texts must be at least as long. The mismatch is
  // thrown by hand to name the element and show both texts.
  for (size_t i = 0; i < d.size(); ++i) {
    std::string got = DateTime::strftime(d[i], "%Y-%m-%dT%H:%M:%S.%6f");
    if (got != us_texts[i]) throw check::Failure("element " + std::to_string(i) + ": " + got + " vs " + us_texts[i]);
  }
  // The way back is exact because the instants came from whole microseconds, and a missing
  // date-time returns as kI64Min, the count it was made from.
  CHECK((cast_values<int64_t>(d) == vec(us_counts)));
  // nanosecond date-times cast to the millisecond unit, as datetime64[ns] -> [ms]
  std::vector<OptDateTime> ns = values(cast_datetime_unit(arr(vec(ns_counts)), TimeUnit::Nanosecond));
  std::vector<OptDateTime> ms = values(cast_datetime_unit(arr(ns), TimeUnit::Millisecond));
  for (size_t i = 0; i < ms.size(); ++i) {
    // Nine digits are printed so that anything left below the millisecond would show up as
    // non-zero digits at the end.
    std::string got = DateTime::strftime(ms[i], "%Y-%m-%dT%H:%M:%S.%9f");
    if (got != ns_to_ms_texts[i]) throw check::Failure("element " + std::to_string(i) + ": " + got + " vs " + ns_to_ms_texts[i]);
  }
  // pandas Int64 -> Float64, Float64 (truncated) -> Int64, float64 with NaN -> Float64
  CHECK((cast_values<Opt<double>>(vec(nullable_i64)) == vec(nullable_i64_to_f64)));
  CHECK((cast_values<Opt<int64_t>>(vec(nullable_f64)) == vec(nullable_f64_to_i64)));
  CHECK((cast_values<Opt<double>>(vec(f64_with_nan)) == vec(f64_with_nan_to_opt)));
}

// A source that fills its stretch of memory without gaps keeps its strides in the result,
// including reversed and column-major ones. A source with gaps or repeated cells gets a fresh
// row-major result.
TEST(cast_keeps_contiguous_layouts) {
  // The rows are {0, 1}, {2, 3}, {4, 5}. Reversing the axes gives a 2 x 3 view of the same memory
  // with strides (1, 2), whose rows read 0, 2, 4 and 1, 3, 5.
  NdArray<int32_t> a = NdArray<int32_t>::uninit(Shape{3, 2});
  for (int i = 0; i < 6; ++i) a.data()[i] = i;
  // column-major 2 x 3
  ArbArray<int32_t> t = ArbArray<int32_t>::borrowed(a.view.as_const().reversed_axes(), a.buf);
  // The element type changes, so the result must own new memory although its source was borrowed;
  // the strides (1, 2) carry over because the six cells are contiguous.
  ArbArray<int64_t> r = cast_i64(ArrOk(t));
  CHECK(r.is_owned());
  CHECK(r.strides() == (Strides{1, 2}));
  CHECK((values(r) == std::vector<int64_t>{0, 2, 4, 1, 3, 5}));
  // reversed one axis
  NdView<const int32_t> flat(a.data(), Shape{6});
  // The slice starts at 5 and walks down with step -1 to an exclusive end of -1, so that element 0
  // is included. The result keeps the stride -1.
  ArbArray<double> rev = cast_f64(ArrOk(ArbArray<int32_t>::borrowed(flat.slice_axis(0, 5, -1, -1), a.buf)));
  CHECK(rev.strides() == (Strides{-1}));
  CHECK((values(rev) == std::vector<double>{5, 4, 3, 2, 1, 0}));
  // every second element, and a broadcast axis: row-major results
  ArbArray<float> step = cast_f32(ArrOk(ArbArray<int32_t>::borrowed(flat.slice_axis(0, 0, 6, 2), a.buf)));
  CHECK(step.strides() == (Strides{1}));
  CHECK((values(step) == std::vector<float>{0, 2, 4}));
  // Stride 0 makes the three rows read the same two cells. The result needs six cells of its own,
  // so it gets the row-major strides (2, 1) instead of the source's.
  NdView<const int32_t> bc(a.data(), Shape{3, 2}, Strides{0, 1});
  ArbArray<int64_t> b = cast_i64(ArrOk(ArbArray<int32_t>::borrowed(bc, a.buf)));
  CHECK(b.strides() == (Strides{2, 1}));
  CHECK((values(b) == std::vector<int64_t>{0, 1, 0, 1, 0, 1}));
  // a 3 x 1 source with strides (1, 5) counts as contiguous
  NdView<const int32_t> odd(a.data(), Shape{3, 1}, Strides{1, 5});
  CHECK(cast_i64(ArrOk(ArbArray<int32_t>::borrowed(odd, a.buf))).strides() == (Strides{1, 5}));
  // empty and zero-dimensional sources
  ArbArray<double> e = cast_f64(ArrOk(NdArray<int64_t>::uninit(Shape{0, 3})));
  CHECK(e.shape() == (Shape{0, 3}));
  ArbArray<int32_t> z = cast_i32(ArrOk(NdArray<double>::scalar(2.7)));
  CHECK(z.ndim() == 0);
  CHECK_EQ(z.view().ptr[0], 2);
  CHECK(cast_bool(ArrOk(NdArray<int64_t>::uninit(Shape{0}))).size() == 0);
}

// Casting to the type an array already has normally returns the same memory without a copy. Bool
// makes a fresh array, and the time types are rewritten because their casts cut to microseconds.
TEST(cast_same_type_passes_through_except_bool_and_time) {
  NdArray<double> a = NdArray<double>::from_vector({1.5, 2.5});
  ArbArray<double> v = ArbArray<double>::borrowed(a.view.as_const(), a.buf);
  ArbArray<double> r = cast_f64(ArrOk(v));
  // A kind of View and the same data pointer together show that nothing was copied; equal values
  // alone could not tell a copy from a pass-through.
  CHECK(r.kind() == StorageKind::View);
  CHECK(r.view().ptr == a.data());
  ArrOk r2 = cast_to(ArrOk(v), DataType::F64);
  CHECK(r2.kind() == StorageKind::View);
  NdArray<std::string> s = NdArray<std::string>::from_vector({"x"});
  CHECK(cast_string(ArrOk(ArbArray<std::string>::borrowed(s.view.as_const(), s.buf))).view().ptr == s.data());
  // The present NaN must not be turned into a missing cell on a same-type cast. Comparing the
  // pointers avoids comparing NaN with itself, which would be false.
  NdArray<Opt<double>> o = NdArray<Opt<double>>::from_vector({std::nullopt, kNaN});
  ArbArray<Opt<double>> ro = cast_opt_f64(ArrOk(ArbArray<Opt<double>>::borrowed(o.view.as_const(), o.buf)));
  CHECK(ro.view().ptr == o.data());

  NdArray<bool> b = NdArray<bool>::from_vector({true, false});
  // A bool source is copied even though the type does not change, so the result owns its memory
  // and has a different address.
  ArbArray<bool> rb = cast_bool(ArrOk(ArbArray<bool>::borrowed(b.view.as_const(), b.buf)));
  CHECK(rb.is_owned());
  CHECK(rb.view().ptr != b.data());
  CHECK((values(rb) == std::vector<bool>{true, false}));

  // DateTime and TimeDelta targets cut to whole microseconds; cast_to passes them through
  ArrOk dts = arr<OptDateTime>({at(2023, 1, 31, 9, 30, 0, 123456789), OptDateTime::none()});
  CHECK((values(cast_datetime(dts)) == std::vector<OptDateTime>{at(2023, 1, 31, 9, 30, 0, 123456000), OptDateTime::none()}));
  CHECK(cast_to(dts, DataType::DateTime).get<OptDateTime>().view().ptr == dts.get<OptDateTime>().view().ptr);
  // Time-deltas are cut toward zero: td(0, -1, 999998500) is -1.5 microseconds and becomes -1, and
  // td(0, -1, 999999999) is -1 ns and becomes 0. Date-times are floored instead when they are cut.
  CHECK((cast_values<TimeDelta>(std::vector<TimeDelta>{td(0, 1, 1999), td(0, -1, 999998500), td(0, -1, 999999999),
                                                       TimeDelta::nat()}) ==
         std::vector<TimeDelta>{td(0, 1, 1000), td(0, -1, 999999000), td(0, 0), TimeDelta::nat()}));
}

// A value converts to bool only if it is 0 or 1 after any truncation the source type calls for;
// anything else is refused with that value in the message.
TEST(cast_to_bool_tests_the_whole_value) {
  CHECK((cast_values<bool>(std::vector<int64_t>{0, 1}) == std::vector<bool>{false, true}));
  // 4294967297 is 2^32 + 1, whose low 32 bits are 1, and the next case has low bits of 0.
  // Narrowing to 32 bits before the test would wrongly accept them as true and false.
  CHECK_THROWS(StrError, "can not cast 4294967297 to bool", cast_bool(arr<int64_t>({4294967297LL})));
  CHECK_THROWS(StrError, "can not cast 4294967296 to bool", cast_bool(arr<int64_t>({4294967296LL})));
  CHECK_THROWS(StrError, "can not cast -1 to bool", cast_bool(arr<int64_t>({-1})));
  CHECK_THROWS(StrError, "can not cast 18446744073709551615 to bool", cast_bool(arr<uint64_t>({kU64Max})));
  CHECK_THROWS(StrError, "can not cast 4294967297 to bool", cast_bool(arr<Opt<int64_t>>({4294967297LL})));
  CHECK_THROWS(StrError, "can not cast 2 to bool", cast_bool(arr<int32_t>({0, 2})));
  // floats: truncated into 32 bits first
  CHECK((cast_values<bool>(std::vector<double>{0.0, -0.0, 0.9, -0.9, kNaN, 1.0, 1.5, 1.999}) ==
         std::vector<bool>{false, false, false, false, false, true, true, true}));
  // The message carries the value after truncation, 2 and not 2.5. In the next cases out-of-range
  // floats show the 32-bit limit they are clamped to, so infinity reports 2147483647.
  CHECK_THROWS(StrError, "can not cast 2 to bool", cast_bool(arr<double>({2.5})));
  CHECK_THROWS(StrError, "can not cast -1 to bool", cast_bool(arr<double>({-1.0})));
  CHECK_THROWS(StrError, "can not cast 2147483647 to bool", cast_bool(arr<double>({kInf})));
  CHECK_THROWS(StrError, "can not cast -2147483648 to bool", cast_bool(arr<double>({-kInf})));
  CHECK_THROWS(StrError, "can not cast 2147483647 to bool", cast_bool(arr<float>({3e9f})));
  // missing values have no truth value
  CHECK_THROWS(StrError, "can not cast None to bool", cast_bool(arr<Opt<double>>({std::nullopt})));
  CHECK_THROWS(StrError, "can not cast None to bool", cast_bool(arr<Opt<uint64_t>>({std::nullopt})));
  CHECK_THROWS(StrError, "can not cast None to bool", cast_bool(arr<OptDateTime>({OptDateTime::none()})));
  // A present NaN in a nullable float follows the plain float rule and gives false; it is not
  // treated like a missing cell, which throws.
  CHECK((cast_values<bool>(std::vector<Opt<double>>{kNaN}) == std::vector<bool>{false}));
  // date-times and time-deltas through their microseconds
  CHECK((cast_values<bool>(std::vector<OptDateTime>{at(1970, 1, 1), at(1970, 1, 1, 0, 0, 0, 1000)}) ==
         std::vector<bool>{false, true}));
  // 1 h 11 min 34.967296 s is 4294.967296 s, a count of 2^32 microseconds. Its low 32 bits are 0,
  // so this catches a narrowing before the test on the date-time path.
  CHECK_THROWS(StrError, "can not cast 4294967296 to bool", cast_bool(arr<OptDateTime>({at(1970, 1, 1, 1, 11, 34, 967296000)})));
  CHECK_THROWS(StrError, "can not cast 1000000 to bool", cast_bool(arr<OptDateTime>({at(1970, 1, 1, 0, 0, 1)})));
  // 999 ns is less than one microsecond and is cut to 0, so it reads as false.
  CHECK((cast_values<bool>(std::vector<TimeDelta>{td(0, 0), td(0, 0, 1000), td(0, 0, 999)}) ==
         std::vector<bool>{false, true, false}));
  CHECK_THROWS(StrError, "can not cast -1 to bool", cast_bool(arr<TimeDelta>({td(0, -1, 999999000)})));
  // the months check covers the whole array before any value is tested
  CHECK_THROWS(StrError, "months is not zero", cast_bool(arr<TimeDelta>({td(0, 5), td(1, 0)})));
  // a missing time-delta has no length: refused for its own reason
  CHECK_THROWS(StrError, "can not cast a missing TimeDelta", cast_bool(arr<TimeDelta>({TimeDelta::nat()})));
  // the first failure in element (row-major) order decides, whatever the layout
  NdArray<int32_t> m = NdArray<int32_t>::from_vector({0, 2, 3, 1});
  NdView<const int32_t> rm(m.data(), Shape{2, 2});
  CHECK_THROWS(StrError, "can not cast 2 to bool", cast_bool(ArrOk(ArbArray<int32_t>::borrowed(rm, m.buf))));
  // The same matrix stored by columns has 3 before 2 in memory. The expected message still names
  // 2, so the failing walk has to follow element order and not memory order.
  NdArray<int32_t> c = NdArray<int32_t>::from_vector({0, 3, 2, 1});  // [[0,2],[3,1]] column-major
  NdView<const int32_t> cm(c.data(), Shape{2, 2}, Strides{1, 2});
  CHECK_THROWS(StrError, "can not cast 2 to bool", cast_bool(ArrOk(ArbArray<int32_t>::borrowed(cm, c.buf))));
}

// What happens to a missing value depends on both source and target: it stays missing, becomes
// NaN, becomes a fixed integer, or throws. The cases below pin each choice.
TEST(cast_keeps_missing_values_missing) {
  const OptDateTime nat = OptDateTime::none();
  // NaT into targets that have a missing value
  CHECK(std::isnan(cast_values<double>(std::vector<OptDateTime>{nat})[0]));
  CHECK(std::isnan(cast_values<float>(std::vector<OptDateTime>{nat})[0]));
  CHECK(!cast_values<Opt<int64_t>>(std::vector<OptDateTime>{nat})[0].has_value());
  CHECK(!cast_values<Opt<uint64_t>>(std::vector<OptDateTime>{nat})[0].has_value());
  CHECK(!cast_values<Opt<int32_t>>(std::vector<OptDateTime>{nat})[0].has_value());
  CHECK(!cast_values<Opt<double>>(std::vector<OptDateTime>{nat})[0].has_value());
  CHECK(cast_values<TimeDelta>(std::vector<OptDateTime>{nat})[0].is_nat());
  CHECK_EQ(cast_values<std::string>(std::vector<OptDateTime>{nat})[0], std::string("NaT"));
  // ... and that text reads back as a missing date-time
  CHECK(cast_values<OptDateTime>(std::vector<std::string>{"NaT"})[0].is_none());
  // ... and into the integer targets as the NaT count, as numpy does
  CHECK((cast_values<int64_t>(std::vector<OptDateTime>{nat}) == std::vector<int64_t>{kI64Min}));
  // The NaT count is -2^63, whose low 32 bits are all zero, so narrowing it to 32 bits gives 0.
  CHECK((cast_values<int32_t>(std::vector<OptDateTime>{nat}) == std::vector<int32_t>{0}));
  // nat time-deltas
  CHECK(std::isnan(cast_values<double>(std::vector<TimeDelta>{TimeDelta::nat(), td(0, 1)})[0]));
  CHECK(cast_values<OptDateTime>(std::vector<TimeDelta>{TimeDelta::nat()})[0].is_none());
  CHECK(!cast_values<Opt<int64_t>>(std::vector<TimeDelta>{TimeDelta::nat()})[0].has_value());
  // Unlike a missing date-time, which becomes kI64Min, a missing time-delta is refused by the
  // plain 64-bit integer target.
  CHECK_THROWS(StrError, "can not cast a missing TimeDelta", cast_i64(arr<TimeDelta>({TimeDelta::nat()})));
  CHECK_THROWS(StrError, "months is not zero", cast_f64(arr<TimeDelta>({td(1, 0)})));
  // NaN into date-times, time-deltas and nullable integers
  CHECK(cast_values<OptDateTime>(std::vector<double>{kNaN})[0].is_none());
  // A nullable source has two ways to hold no number, a missing cell and a present NaN. A present
  // NaN also becomes missing here, since a date-time cannot hold NaN.
  CHECK(cast_values<OptDateTime>(std::vector<Opt<double>>{kNaN})[0].is_none());
  CHECK(cast_values<TimeDelta>(std::vector<float>{std::nanf("")})[0].is_nat());
  CHECK(!cast_values<Opt<int64_t>>(std::vector<double>{kNaN})[0].has_value());
  CHECK(!cast_values<Opt<int32_t>>(std::vector<Opt<float>>{std::nanf("")})[0].has_value());
  CHECK(!cast_values<Opt<uint64_t>>(std::vector<Opt<double>>{kNaN})[0].has_value());
  // A NaN from a plain float becomes a missing cell, while the next case, starting from a nullable
  // float, keeps it as a present NaN. The source type decides, not the value.
  CHECK(!cast_values<Opt<double>>(std::vector<double>{kNaN})[0].has_value());
  // a present NaN in a nullable float stays a present NaN there
  Opt<float> pn = cast_values<Opt<float>>(std::vector<Opt<double>>{kNaN})[0];
  CHECK(pn.has_value() && std::isnan(*pn));
  // missing nullable integers read as floats
  CHECK(std::isnan(cast_values<double>(std::vector<Opt<int64_t>>{std::nullopt, 3})[0]));
  CHECK(std::isnan(cast_values<float>(std::vector<Opt<int32_t>>{std::nullopt})[0]));
  CHECK(std::isnan(cast_values<double>(std::vector<Opt<uint64_t>>{std::nullopt})[0]));
  // targets without a missing value
  CHECK((cast_values<uint64_t>(std::vector<Opt<uint64_t>>{std::nullopt, 5}) == std::vector<uint64_t>{0, 5}));
  CHECK((cast_values<int32_t>(std::vector<Opt<double>>{std::nullopt, 3.9}) == std::vector<int32_t>{0, 3}));
  CHECK_THROWS(StrError, "can not cast None to I64", cast_i64(arr<Opt<int64_t>>({1, std::nullopt})));
  CHECK_THROWS(StrError, "can not cast None to Usize", cast_usize(arr<Opt<int32_t>>({std::nullopt})));
  CHECK((cast_values<std::string>(std::vector<Opt<double>>{std::nullopt, 2.5, kNaN}) ==
         std::vector<std::string>{"None", "2.5", "NaN"}));
  // nullable to nullable
  CHECK((cast_values<Opt<int64_t>>(std::vector<Opt<int32_t>>{std::nullopt, -5}) == std::vector<Opt<int64_t>>{std::nullopt, -5}));
  // A negative integer wraps into the unsigned target: -5 becomes 2^64 - 5 = 18446744073709551611.
  CHECK((cast_values<Opt<uint64_t>>(std::vector<Opt<int32_t>>{-5}) == std::vector<Opt<uint64_t>>{18446744073709551611ULL}));
  // Integers narrow by keeping their low 32 bits, so 2^32 + 1 becomes 1. Floats clamp instead: in
  // the next case 1e10 becomes 2147483647.
  CHECK((cast_values<Opt<int32_t>>(std::vector<Opt<int64_t>>{4294967297LL, std::nullopt}) ==
         std::vector<Opt<int32_t>>{1, std::nullopt}));
  CHECK((cast_values<Opt<int32_t>>(std::vector<Opt<double>>{std::nullopt, 3.9, 1e10}) ==
         std::vector<Opt<int32_t>>{std::nullopt, 3, 2147483647}));
}

TEST(cast_text_to_values) {
  // "None", "nan" and "NaN" mean missing for a nullable integer. A leading plus is accepted, and
  // "-0" is plain 0 because integers have no negative zero.
  CHECK((cast_values<Opt<int64_t>>(std::vector<std::string>{"1", "None", "nan", "NaN", "+12", "-0", "9223372036854775807"}) ==
         std::vector<Opt<int64_t>>{1, std::nullopt, std::nullopt, std::nullopt, 12, 0, kI64Max}));
  // `kind` is the part of the message that names the cause; the prefix shared by the rows is
  // checked on its own.
  struct Bad { DataType target; const char* text; const char* kind; };
  // Spelling is exact: "none" and "None " with a trailing blank are errors and not missing values.
  // "99999999999x" reports that the number is too large and not that it has a bad digit, so
  // overflow is noticed before the final x.
  const Bad bad[] = {
      {DataType::OptI64, "none", "invalid digit found in string"},   {DataType::OptI64, "None ", "invalid digit found in string"},
      {DataType::OptI64, "", "cannot parse integer from empty string"},              {DataType::OptI64, "9223372036854775808", "number too large to fit in target type"},
      {DataType::OptI64, "-9223372036854775809", "number too small to fit in target type"}, {DataType::OptUsize, "-1", "invalid digit found in string"},
      {DataType::OptUsize, "18446744073709551616", "number too large to fit in target type"}, {DataType::I32, "nan", "invalid digit found in string"},
      {DataType::I32, "2147483648", "number too large to fit in target type"}, {DataType::I32, "1.0", "invalid digit found in string"},
      {DataType::I32, "0x10", "invalid digit found in string"},      {DataType::I32, "1_000", "invalid digit found in string"},
      {DataType::I64, " 1", "invalid digit found in string"},        {DataType::OptI32, "99999999999x", "number too large to fit in target type"},
      {DataType::F64, "None", "invalid float literal"},           {DataType::F64, "1e", "invalid float literal"},
      {DataType::F64, "e5", "invalid float literal"},             {DataType::F64, " 1", "invalid float literal"},
      {DataType::F64, "", "cannot parse float from empty string"},                 {DataType::OptF32, "", "cannot parse float from empty string"},
      {DataType::F32, "infinit", "invalid float literal"},        {DataType::F64, ".", "invalid float literal"},
      {DataType::F64, "nan(1)", "invalid float literal"},         {DataType::Usize, "+", "invalid digit found in string"},
  };
  // Each row is cast twice, once to check the common prefix and once, in the next loop, to check
  // the specific cause. Both expected texts are parts of the same message.
  for (const Bad& b : bad) CHECK_THROWS(StrError, std::string("Parse string error: ") , cast_to(arr<std::string>({b.text}), b.target));
  for (const Bad& b : bad) CHECK_THROWS(StrError, b.kind, cast_to(arr<std::string>({b.text}), b.target));
  // Numbers out of range are not errors for floats: "1e400" gives infinity and "1e-400" gives
  // zero. A digit may be absent on one side of the point, though "." alone is refused above.
  std::vector<double> f = cast_values<double>(std::vector<std::string>{"nan", "-inf", "Infinity", ".5", "5.", "1e400", "1e-400", "-0", "1e3", "+1.5"});
  CHECK(std::isnan(f[0]) && f[1] == -kInf && f[2] == kInf && f[3] == 0.5 && f[4] == 5.0 && f[5] == kInf && f[6] == 0.0);
  // -0.0 == 0.0 is true, so the sign that "-0" must keep needs signbit to be seen.
  CHECK(f[7] == 0.0 && std::signbit(f[7]) && f[8] == 1000.0 && f[9] == 1.5);
  CHECK(std::signbit(cast_values<double>(std::vector<std::string>{"-1e-400"})[0]));
  CHECK(std::signbit(cast_values<double>(std::vector<std::string>{"-nan"})[0]));
  // 2^53 + 1 lies exactly between two doubles; the tie goes to the even one, 2^53.
  CHECK((cast_values<double>(std::vector<std::string>{"9007199254740993"}) == std::vector<double>{9007199254740992.0}));
  // The fourth text lies just above the midpoint of 1 and the next float, so it rounds up. Reading
  // it as a double first would land exactly on the midpoint and then round down to 1, so this case
  // catches rounding twice.
  std::vector<float> g = cast_values<float>(std::vector<std::string>{"3.4e39", "16777217", "0.1", "1.0000000596046448", "3.4028235e38"});
  CHECK(g[0] == INFINITY && g[1] == 16777216.0f && g[2] == 0.1f && g[3] == 1.00000011920928955078125f &&
        g[4] == std::numeric_limits<float>::max());
  // The unsigned spelling "NaN" is a missing marker for nullable floats, but a sign in front makes
  // it a number: "-nan" and "+NaN" arrive as present NaNs.
  std::vector<Opt<double>> of = cast_values<Opt<double>>(std::vector<std::string_view>{"NaN", "-nan", "+NaN", "inf", "None"});
  CHECK(!of[0] && of[1] && std::isnan(*of[1]) && of[2] && std::isnan(*of[2]) && *of[3] == kInf && !of[4]);
  CHECK((cast_values<bool>(std::vector<std::string_view>{"true", "false"}) == std::vector<bool>{true, false}));
  // The spelling must be exactly `true` or `false`. Even "1" and "0", which are what the cast from
  // bool to text writes, are refused.
  for (const char* t : {"True", "FALSE", "1", "0", "", " true"})
    CHECK_THROWS(StrError, "Parse string error: provided string was not `true` or `false`", cast_bool(arr<std::string>({t})));
  // the first failing text in memory order decides
  CHECK_THROWS(StrError, "empty string", cast_i64(arr<std::string>({"1", "", "x"})));
  CHECK((cast_values<uint64_t>(std::vector<std::string>{"18446744073709551615", "007", "+42"}) ==
         std::vector<uint64_t>{kU64Max, 7, 42}));
  // The smallest 32-bit value is written as -2147483647 - 1 because 2147483648 alone does not fit
  // an int.
  CHECK((cast_values<int32_t>(std::vector<std::string_view>{"-2147483648"}) == std::vector<int32_t>{-2147483647 - 1}));
  // text to date-times and time-deltas
  CHECK((cast_values<OptDateTime>(std::vector<std::string>{"2020-01-31 12:30:45", "2020-01-31"}) ==
         std::vector<OptDateTime>{at(2020, 1, 31, 12, 30, 45), at(2020, 1, 31)}));
  CHECK_THROWS(StrError, "can not parse datetime from string: yesterday", cast_datetime(arr<std::string_view>({"yesterday"})));
  // An empty text is a time-delta of zero length, not an error and not a missing value. Months are
  // kept in their own field and are not turned into seconds.
  CHECK((cast_values<TimeDelta>(std::vector<std::string>{"2h", "1mo", ""}) ==
         std::vector<TimeDelta>{td(0, 7200), td(1, 0), td(0, 0)}));
  CHECK_THROWS(StrError, "expected a unit in the duration string", cast_timedelta(arr<std::string>({"1 d"})));
  // "None" has no special meaning for time-deltas and fails like any other text without a leading
  // number.
  CHECK_THROWS(StrError, "cannot parse integer", cast_timedelta(arr<std::string>({"None"})));
  // Str to String copies the texts
  CHECK((cast_values<std::string>(std::vector<std::string_view>{"", "é"}) == std::vector<std::string>{"", "é"}));
}

TEST(cast_values_to_text) {
  // Floats are written without an exponent, with the fewest digits that read back to the same
  // value: 0.1 + 0.2 needs seventeen significant digits, while 0.1 needs one.
  CHECK((cast_values<std::string>(std::vector<double>{1.0, 0.1, 1e20, kNaN, -kInf, -0.0, 1e-7, 0.1 + 0.2}) ==
         std::vector<std::string>{"1", "0.1", "100000000000000000000", "NaN", "-inf", "-0", "0.0000001", "0.30000000000000004"}));
  // Floats get the shortest text at their own precision. Widening 0.1f to double first would print
  // 0.10000000149011612.
  CHECK((cast_values<std::string>(std::vector<float>{0.1f, 16777216.0f, -0.0f}) == std::vector<std::string>{"0.1", "16777216", "-0"}));
  CHECK((cast_values<std::string>(std::vector<bool>{true, false}) == std::vector<std::string>{"1", "0"}));
  CHECK((cast_values<std::string>(std::vector<uint64_t>{kU64Max, 0}) == std::vector<std::string>{"18446744073709551615", "0"}));
  CHECK((cast_values<std::string>(std::vector<Opt<int64_t>>{std::nullopt, kI64Min}) ==
         std::vector<std::string>{"None", "-9223372036854775808"}));
  // Date-times and time-deltas turn into their microsecond counts, not into calendar text; a
  // missing one is written as "NaT".
  CHECK((cast_values<std::string>(std::vector<OptDateTime>{at(1970, 1, 1, 0, 0, 1), at(1969, 12, 31, 23, 59, 59, 999999000)}) ==
         std::vector<std::string>{"1000000", "-1"}));
  CHECK((cast_values<std::string>(std::vector<TimeDelta>{td(0, 86400), TimeDelta::nat()}) ==
         std::vector<std::string>{"86400000000", "NaT"}));
  CHECK_THROWS(StrError, "months is not zero", cast_string(arr<TimeDelta>({td(1, 0)})));
  // The smallest positive double is written out in full: "0." is 2 characters, then 323 zeros and
  // the final 5, which makes 326.
  CHECK_EQ(cast_values<std::string>(std::vector<double>{5e-324})[0].size(), 326u);
}

// Plain numbers are counts of microseconds since 1970 for date-times, or of elapsed microseconds
// for time-deltas.
TEST(cast_numbers_to_date_times_and_time_deltas) {
  CHECK((cast_values<OptDateTime>(std::vector<int64_t>{0, -1, 1500000, -1000000, 86400000000LL}) ==
         std::vector<OptDateTime>{at(1970, 1, 1), at(1969, 12, 31, 23, 59, 59, 999999000), at(1970, 1, 1, 0, 0, 1, 500000000),
                                  at(1969, 12, 31, 23, 59, 59), at(1970, 1, 2)}));
  // The first count is the earliest instant that can be held and the second is one microsecond
  // before it, hence missing. The third is the first instant past the end of the year 262143.
  CHECK((cast_values<OptDateTime>(std::vector<int64_t>{-8334632851200000000LL, -8334632851200000001LL, 8210298412800000000LL,
                                                       kI64Min, kI64Max}) ==
         std::vector<OptDateTime>{at(-262144, 1, 1), OptDateTime::none(), OptDateTime::none(), OptDateTime::none(),
                                  OptDateTime::none()}));
  // -2147483648 microseconds is -2147.483648 s, held as second -2148 plus 516352000 ns. Counted
  // back from midnight that is 23:24:12.516352.
  CHECK((cast_values<OptDateTime>(std::vector<int32_t>{-2147483647 - 1, 2147483647}) ==
         std::vector<OptDateTime>{at(1969, 12, 31, 23, 24, 12, 516352000), at(1970, 1, 1, 0, 35, 47, 483647000)}));
  // Unsigned counts are read as signed with the same bits: 2^63 becomes kI64Min and so missing,
  // and the largest value becomes -1.
  CHECK((cast_values<OptDateTime>(std::vector<uint64_t>{1ULL << 63, kU64Max}) ==
         std::vector<OptDateTime>{OptDateTime::none(), at(1969, 12, 31, 23, 59, 59, 999999000)}));
  // Fractions of a microsecond are cut toward zero, so -1.9 is one microsecond before the epoch
  // and not two. The infinities clamp to the ends of the 64-bit range, which lie outside the years
  // a date-time can hold.
  CHECK((cast_values<OptDateTime>(std::vector<double>{1.9, -1.9, kInf, -kInf, 0.5}) ==
         std::vector<OptDateTime>{at(1970, 1, 1, 0, 0, 0, 1000), at(1969, 12, 31, 23, 59, 59, 999999000), OptDateTime::none(),
                                  OptDateTime::none(), at(1970, 1, 1)}));
  CHECK((cast_values<OptDateTime>(std::vector<bool>{false, true}) == std::vector<OptDateTime>{at(1970, 1, 1), at(1970, 1, 1, 0, 0, 0, 1000)}));
  // The second length is -1 ns. It is cut to 0 microseconds, so it lands on the epoch itself.
  CHECK((cast_values<OptDateTime>(std::vector<TimeDelta>{td(0, 86400), td(0, -1, 999999999)}) ==
         std::vector<OptDateTime>{at(1970, 1, 2), at(1970, 1, 1)}));
  CHECK((cast_values<OptDateTime>(std::vector<Opt<int64_t>>{std::nullopt, -1000001}) ==
         std::vector<OptDateTime>{OptDateTime::none(), at(1969, 12, 31, 23, 59, 58, 999999000)}));
  // time-deltas from microsecond counts
  CHECK((cast_values<TimeDelta>(std::vector<int64_t>{0, 1, -1, 1500000, kI64Min}) ==
         std::vector<TimeDelta>{td(0, 0), td(0, 0, 1000), td(0, -1, 999999000), td(0, 1, 500000000), TimeDelta::nat()}));
  CHECK((cast_values<TimeDelta>(std::vector<int32_t>{-2147483647 - 1}) == std::vector<TimeDelta>{td(0, -2148, 516352000)}));
  CHECK((cast_values<TimeDelta>(std::vector<uint64_t>{1ULL << 63, kU64Max}) == std::vector<TimeDelta>{TimeDelta::nat(), td(0, -1, 999999000)}));
  // The clamping is lopsided for time-deltas: 1e300 becomes the largest count, a present value,
  // while -1e300 becomes kI64Min, the count that means missing.
  CHECK((cast_values<TimeDelta>(std::vector<double>{2.9, -2.9, 1e300, -1e300}) ==
         std::vector<TimeDelta>{td(0, 0, 2000), td(0, -1, 999998000), timedelta_from_micros(kI64Max), TimeDelta::nat()}));
  CHECK((cast_values<TimeDelta>(std::vector<OptDateTime>{at(1970, 1, 1, 0, 0, 1, 500000000), at(1969, 12, 31, 23, 59, 59)}) ==
         std::vector<TimeDelta>{td(0, 1, 500000000), td(0, -1)}));
  // microsecond counts of date-times and time-deltas
  CHECK((cast_values<int64_t>(std::vector<TimeDelta>{td(0, 1, 500000000), td(0, -2, 500000000), td(0, -1, 999998500),
                                                     td(0, 16000000LL * 604800)}) ==
         std::vector<int64_t>{1500000, -1500000, -1, kI64Min}));
  // The second instant is 1 ns before the epoch and floors to -1. A time-delta of the same size
  // would be cut to 0.
  CHECK((cast_values<int64_t>(std::vector<OptDateTime>{at(2000, 1, 1), at(1969, 12, 31, 23, 59, 59, 999999999)}) ==
         std::vector<int64_t>{946684800000000LL, -1}));
}

TEST(cast_rejects_objects_and_index_vectors) {
  // The sources are empty, so the refusal must come from the pair of types and cannot depend on
  // meeting an element.
  for (DataType t : {DataType::Bool, DataType::F64, DataType::I64, DataType::String, DataType::DateTime, DataType::TimeDelta,
                     DataType::OptF64, DataType::OptUsize})
    CHECK_THROWS(StrError, "Cast to this dtype is unimplemented", cast_to(ArrOk(NdArray<VecUsize>::uninit(Shape{0})), t));
  CHECK_THROWS(StrError, "Cast to this dtype is unimplemented", cast_f64(ArrOk(NdArray<PyObj>::uninit(Shape{0}))));
  // The text-view target takes text views only; owned strings are refused, and the last line of
  // this test shows the one source that is accepted.
  CHECK_THROWS(StrError, "Cast to str is unimplemented", cast_to_str(arr<std::string>({"a"})));
  CHECK_THROWS(StrError, "Cast to pyobject is unimplemented", cast_to_object(arr<double>({1.0})));
  CHECK_THROWS(StrError, "is unimplemented", cast_to_vec_usize(arr<double>({1.0})));
  CHECK(cast_to_str(arr<std::string_view>({"a"})).size() == 1);
}

TEST(cast_datetime_unit_converts_counts_and_date_times) {
  using U = TimeUnit;
  auto unit_values = [](ArrOk a, U u) { return values(cast_datetime_unit(a, u)); };
  CHECK((unit_values(arr<int64_t>({1, -1}), U::Second) == std::vector<OptDateTime>{at(1970, 1, 1, 0, 0, 1), at(1969, 12, 31, 23, 59, 59)}));
  // -1500 ms is held as second -2 plus 500000000 ns, which reads 23:59:58.5 on the day before the
  // epoch.
  CHECK((unit_values(arr<int64_t>({1, -1500}), U::Millisecond) ==
         std::vector<OptDateTime>{at(1970, 1, 1, 0, 0, 0, 1000000), at(1969, 12, 31, 23, 59, 58, 500000000)}));
  // The largest count still fits and lands in the year 2262; the smallest means missing for
  // integer input in any unit tried here.
  CHECK((unit_values(arr<int64_t>({-1, kI64Max, kI64Min}), U::Nanosecond) ==
         std::vector<OptDateTime>{at(1969, 12, 31, 23, 59, 59, 999999999), at(2262, 4, 11, 23, 47, 16, 854775807), OptDateTime::none()}));
  // The pairs straddle both ends of the range: the last second of the year 262143 and the one
  // after it, then the first second of the year -262144 and the one before it.
  CHECK((unit_values(arr<int64_t>({8210298412799LL, 8210298412800LL, -8334632851200LL, -8334632851201LL}), U::Second) ==
         std::vector<OptDateTime>{at(262143, 12, 31, 23, 59, 59), OptDateTime::none(), at(-262144, 1, 1), OptDateTime::none()}));
  CHECK((unit_values(arr<uint64_t>({kU64Max}), U::Second) == std::vector<OptDateTime>{at(1969, 12, 31, 23, 59, 59)}));
  CHECK((unit_values(arr<int32_t>({2147483647, -2147483647 - 1}), U::Second) ==
         std::vector<OptDateTime>{at(2038, 1, 19, 3, 14, 7), at(1901, 12, 13, 20, 45, 52)}));
  // Fractional counts are cut toward zero before they are read in the unit, so -1.5 seconds is -1
  // and gives 23:59:59. The floor rule applies to cutting date-times, not to counts.
  CHECK((unit_values(arr<double>({1.9, -1.5, kNaN, -kInf}), U::Second) ==
         std::vector<OptDateTime>{at(1970, 1, 1, 0, 0, 1), at(1969, 12, 31, 23, 59, 59), OptDateTime::none(), OptDateTime::none()}));
  CHECK((unit_values(arr<double>({1500.7}), U::Millisecond) == std::vector<OptDateTime>{at(1970, 1, 1, 0, 0, 1, 500000000)}));
  CHECK((unit_values(arr<float>({1.5e9f, std::nanf("")}), U::Second) ==
         std::vector<OptDateTime>{at(2017, 7, 14, 2, 40), OptDateTime::none()}));
  // date-times keep their instant, cut to the unit (floored, as numpy does)
  ArrOk d = arr<OptDateTime>({at(2000, 1, 1, 0, 0, 0, 1500), at(1969, 12, 31, 23, 59, 59, 999500000), OptDateTime::none()});
  // 999500000 ns is a whole number of microseconds and survives this cut. The millisecond cut
  // floors it to 999 ms, and the second cut drops the fraction, leaving 23:59:59 and not midnight
  // of 1970.
  CHECK((unit_values(d, U::Microsecond) == std::vector<OptDateTime>{at(2000, 1, 1, 0, 0, 0, 1000), at(1969, 12, 31, 23, 59, 59, 999500000), OptDateTime::none()}));
  CHECK((unit_values(d, U::Millisecond) == std::vector<OptDateTime>{at(2000, 1, 1), at(1969, 12, 31, 23, 59, 59, 999000000), OptDateTime::none()}));
  CHECK((unit_values(d, U::Second) == std::vector<OptDateTime>{at(2000, 1, 1), at(1969, 12, 31, 23, 59, 59), OptDateTime::none()}));
  CHECK((unit_values(d, U::Nanosecond) == values(d.get<OptDateTime>())));
  // An unknown unit is refused even when there is nothing to convert, so the argument is checked
  // independently of the elements.
  CHECK_THROWS(StrError, "not support datetime unit", cast_datetime_unit(arr<int64_t>({}), static_cast<U>(4)));
  CHECK_THROWS(StrError, "Not supported dtype", cast_datetime_unit(arr<bool>({true}), U::Millisecond));
  CHECK_THROWS(StrError, "Not supported dtype", cast_datetime_unit(arr<Opt<double>>({1.0}), U::Millisecond));
  CHECK(cast_datetime_unit(ArrOk(NdArray<int64_t>::uninit(Shape{0, 3})), U::Second).shape() == (Shape{0, 3}));
}

TEST(cast_type_names) {
  // `unit` has a meaning only when kind is DateTimeUnit; the other rows carry Microsecond merely
  // to fill the field.
  struct Case { const char* name; CastTarget::Kind kind; DataType dtype; TimeUnit unit; };
  const Case cases[] = {
      {"F64", CastTarget::Dtype, DataType::F64, TimeUnit::Microsecond},
      {"Float", CastTarget::Dtype, DataType::F64, TimeUnit::Microsecond},
      {"int", CastTarget::Dtype, DataType::I32, TimeUnit::Microsecond},
      {"uint", CastTarget::Dtype, DataType::Usize, TimeUnit::Microsecond},
      {"str", CastTarget::Dtype, DataType::String, TimeUnit::Microsecond},
      {"Option<F64>", CastTarget::Dtype, DataType::OptF64, TimeUnit::Microsecond},
      {"DateTime(MS)", CastTarget::DateTimeUnit, DataType::DateTime, TimeUnit::Millisecond},
      {"datetime(ns)", CastTarget::DateTimeUnit, DataType::DateTime, TimeUnit::Nanosecond},
      {"OBJECT", CastTarget::Object, DataType::Object, TimeUnit::Microsecond},
  };
  // The unit is compared just for the names that carry one, so a change in what the other targets
  // leave in that field does not fail the test.
  for (const Case& c : cases) {
    auto t = cast_target_from_name(c.name);
    CHECK(t.has_value());
    CHECK(t->kind == c.kind && t->dtype == c.dtype);
    if (c.kind == CastTarget::DateTimeUnit) CHECK(t->unit == c.unit);
  }
  // Names are not trimmed, so a blank on either side makes them unknown, and "datetime(m)" is
  // refused for its unit. "string" is unknown as well: the name for that type is "str".
  for (const char* bad : {"string", "optf64", "", " f64", "f64 ", "datetime(m)"}) CHECK(!cast_target_from_name(bad));
  CHECK(cast_unknown_name_message("String").starts_with("cast to type: String is not implemented; the names cast takes"));
}

// Each source type has a fixed promotion. Float moves up to F64 instead of staying as it is, and
// int32_t goes to F32, so the result is not always wide enough to hold the source exactly.
TEST(cast_kind_promotion) {
  CHECK(cast_to_float_kind(arr<int32_t>({1})).dtype() == DataType::F32);
  CHECK(cast_to_float_kind(arr<float>({1})).dtype() == DataType::F64);
  CHECK(cast_to_float_kind(arr<Opt<int64_t>>({std::nullopt, 3})).dtype() == DataType::OptF64);
  CHECK(cast_to_float_kind(arr<Opt<int32_t>>({3})).dtype() == DataType::OptF32);
  // Opt<uint64_t> promotes to plain F64 while Opt<int64_t> goes to OptF64, so its missing cell has
  // to become NaN.
  CHECK(std::isnan(values(cast_to_float_kind(arr<Opt<uint64_t>>({std::nullopt, 3})).get<double>())[0]));
  CHECK(cast_to_int_kind(arr<float>({1})).dtype() == DataType::I32);
  CHECK(cast_to_int_kind(arr<Opt<double>>({1})).dtype() == DataType::OptI64);
  CHECK(cast_to_int_kind(arr<Opt<float>>({1})).dtype() == DataType::OptI32);
  CHECK(cast_to_int_kind(arr<bool>({true})).dtype() == DataType::I64);
  NdArray<uint64_t> u = NdArray<uint64_t>::from_vector({1});
  // uint64_t already counts as an integer kind and is passed through as the same view, not
  // converted to I64.
  CHECK(cast_to_int_kind(ArrOk(ArbArray<uint64_t>::borrowed(u.view.as_const(), u.buf))).kind() == StorageKind::View);
  // Opt<int64_t> promotes to plain I64, which cannot hold a missing cell, so the cast throws,
  // while Opt<double> goes to OptI64.
  CHECK_THROWS(StrError, "can not cast None to I64", cast_to_int_kind(arr<Opt<int64_t>>({std::nullopt})));
}

namespace {
PyObject* make_dt(const OptDateTime& d) { return PyUnicode_FromString(d.is_none() ? "dt:NaT" : "dt"); }
PyObject* make_td(const TimeDelta& t) { return PyLong_FromLong(t.is_nat() ? -1 : static_cast<long>(t.secs)); }
// The UTF-8 text belongs to the repr object, so it is copied into the string before that object is
// released.
std::string repr(const PyObj& o) {
  PyObject* r = PyObject_Repr(o.get());
  std::string s = PyUnicode_AsUTF8(r);
  Py_DECREF(r);
  return s;
}
}  // namespace

TEST(cast_object_makes_python_values) {
  // The makers have to be in place before the date-time and time-delta cases below, which expect
  // exactly the values these two functions produce.
  pyobj::set_time_makers(&make_dt, &make_td);
  auto reprs = [](ArrOk a) {
    std::vector<std::string> out;
    for (const PyObj& o : values(cast_object(a))) out.push_back(repr(o));
    return out;
  };
  // Python has only double-precision floats, so 0.1f is widened and shows its extra digits, unlike
  // the cast to text, which gives "0.1".
  CHECK((reprs(arr<float>({0.1f})) == std::vector<std::string>{"0.10000000149011612"}));
  CHECK((reprs(arr<double>({kNaN, -kInf})) == std::vector<std::string>{"nan", "-inf"}));
  CHECK((reprs(arr<uint64_t>({kU64Max})) == std::vector<std::string>{"18446744073709551615"}));
  CHECK((reprs(arr<int32_t>({-1})) == std::vector<std::string>{"-1"}));
  CHECK((reprs(arr<bool>({true, false})) == std::vector<std::string>{"True", "False"}));
  // A missing cell becomes None and a present NaN becomes a float nan, so the difference survives
  // in Python.
  CHECK((reprs(arr<Opt<double>>({std::nullopt, kNaN})) == std::vector<std::string>{"None", "nan"}));
  CHECK((reprs(arr<std::string_view>({"é"})) == std::vector<std::string>{"'é'"}));
  CHECK((reprs(arr<VecUsize>({{}, {1, 2}})) == std::vector<std::string>{"[]", "[1, 2]"}));
  CHECK((reprs(arr<OptDateTime>({OptDateTime::none(), at(2020, 1, 1)})) == std::vector<std::string>{"'dt:NaT'", "'dt'"}));
  CHECK((reprs(arr<TimeDelta>({TimeDelta::nat(), td(0, 5)})) == std::vector<std::string>{"-1", "5"}));
  // objects are shared, one reference more per element
  PyObj lst = PyObj::steal(PyList_New(0));
  Py_ssize_t before = Py_REFCNT(lst.get());
  {
    // The source array is a temporary and is gone by the end of this statement. The two extra
    // references counted below therefore belong to the result alone.
    ArbArray<PyObj> o = cast_object(arr<PyObj>({lst, lst}));
    CHECK(values(o)[0].get() == lst.get());
    CHECK_EQ(Py_REFCNT(lst.get()), before + 2);  // the result holds one reference per element
  }
  // The inner scope has ended and destroyed the result, so an unchanged count shows that each
  // reference it took was given back.
  CHECK_EQ(Py_REFCNT(lst.get()), before);
  CHECK(cast_object(ArrOk(NdArray<double>::uninit(Shape{2, 0}))).shape() == (Shape{2, 0}));
  NdArray<int64_t> m = NdArray<int64_t>::from_vector({1, 2, 3, 4, 5, 6});
  NdView<const int64_t> cm(m.data(), Shape{2, 3}, Strides{1, 2});
  CHECK(cast_object(ArrOk(ArbArray<int64_t>::borrowed(cm, m.buf))).strides() == (Strides{1, 2}));
}

// Every (source, target) pair of the array cast against the element rule
// (cast_element), cell by cell: values (float bits included), missing cells
// and failures, one cell at a time and whole arrays in four layouts.
namespace {

template <class T>
bool same_cell(const T& a, const T& b) {
  if constexpr (std::is_floating_point_v<T>) {
    return std::memcmp(&a, &b, sizeof a) == 0;
  } else if constexpr (is_opt_v<T>) {
    // Being missing is compared first, then the contents by the same strict rule, so a present NaN
    // never passes for a missing cell.
    if (a.has_value() != b.has_value()) return false;
    return !a.has_value() || same_cell(*a, *b);
  } else if constexpr (std::is_same_v<T, TimeDelta>) {
    // The fields are compared one by one, so two values that merely mean the same length do not
    // pass.
    return a.months == b.months && a.secs == b.secs && a.nanos == b.nanos;
  } else if constexpr (std::is_same_v<T, OptDateTime>) {
    return a.secs == b.secs && a.nanos == b.nanos;
  } else {
    return a == b;
  }
}

// The outcome of one cell: its value, or the failure's text.
template <class T>
struct Outcome {
  // Empty exactly when the conversion threw; then `error` holds the text, which starts with the
  // kind of exception. Code that finds no error may therefore read the value.
  std::optional<T> value;
  std::string error;
};
// Failures become data here so that two conversions can be compared even when both fail. The
// prefix keeps a Panic and a StrError with the same message apart. Other exceptions pass through
// and end the test.
template <class T, class F>
Outcome<T> outcome(F&& f) {
  try {
    return {f(), ""};
  } catch (const Panic& e) {
    return {std::nullopt, std::string("Panic: ") + e.what()};
  } catch (const StrError& e) {
    return {std::nullopt, std::string("StrError: ") + e.what()};
  }
}

// A mix in which each target finds both texts it accepts and texts it refuses, such as
// "-9223372036854775809", which is one below the 64-bit range but still a valid float.
const char* kTexts[] = {"0", "1", "-7", "2.5", "true", "False", "None", "nan", "NaN", "1e400", "-0",
                        "4294967296", "-9223372036854775809", "18446744073709551615", "2024-01-02 03:04:05",
                        "1d", "3mo", "", " 1", "abc"};

// Edge values per source type. The branches are chosen at compile time because a list such as
// {false, true} or a braced time value would not compile for the other types.
template <class S>
std::vector<S> samples() {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  if constexpr (std::is_same_v<S, bool>) {
    return {false, true};
  } else if constexpr (is_text_v<S>) {
    std::vector<S> v;
    for (const char* t : kTexts) v.push_back(S(t));
    return v;
  } else if constexpr (std::is_same_v<S, OptDateTime>) {
    return {at(2024, 1, 2, 3, 4, 5, 123456789), OptDateTime::none(), at(1969, 12, 31, 23, 59, 59, 999999999),
            at(1970, 1, 1), at(-200000, 1, 1), at(1677, 9, 21)};
  } else if constexpr (std::is_same_v<S, TimeDelta>) {
    // None of these has months: one such cell makes the cast of the whole array fail, so
    // check_pair adds it separately.
    return {td(0, 5, 500000000), TimeDelta::nat(), td(0, -1, 5), td(0, 0, 0), td(0, kI64Max, 0), td(0, -86400 * 365, 999)};
  } else if constexpr (is_opt_v<S>) {
    // A missing cell followed by each sample of the inner type, so nullable floats also get a
    // present NaN and the infinities.
    std::vector<S> v{std::nullopt};
    for (const value_t<S>& x : samples<value_t<S>>()) v.push_back(x);
    return v;
  } else if constexpr (std::is_floating_point_v<S>) {
    // Values around the points where conversions change behavior: -9.3e18 is below the signed
    // 64-bit range, and 1.8e19 is above it but still inside the unsigned one.
    return {S(0.0), S(-0.0), S(1.0), S(0.5), S(-2.9), S(nan), S(kInf), S(-kInf), S(3e9), S(-3e9), S(1e20),
            S(16777217.0), S(9007199254740993.0), S(-9.3e18), S(1.8e19), S(2147483647.5), S(1e300), S(1e-300)};
  } else if constexpr (std::is_same_v<S, uint64_t>) {
    return {0, 1, 2, 12345, uint64_t(1) << 63, kU64Max, 9007199254740993ULL, 4294967295ULL};
  } else if constexpr (std::is_same_v<S, int32_t>) {
    return {0, 1, -1, 2, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max(), 16777217};
  } else {
    // Among the listed sources this branch is reached by int64_t alone. A new source type without
    // its own branch would also land here.
    return {0, 1, -1, 2, kI64Min, kI64Max, 9007199254740993LL, -4294967296LL};
  }
}

template <class S>
ArrOk one_cell(const S& x) {
  NdArray<S> a = NdArray<S>::uninit(Shape{1});
  a.data()[0] = x;
  return ArrOk(std::move(a));
}

// Compares the array cast with cast_element, which serves as the reference, so this proves
// agreement and not correct values; those are pinned by the tests above. Single cells come first,
// then whole arrays built from the cells that converted.
template <class T, class S>
void check_pair() {
  const std::vector<S> xs = samples<S>();
  // One bad cell makes the cast of a whole array throw, so the layout checks can use just the
  // cells that convert. `want` runs parallel to this vector.
  std::vector<S> fine;  // the cells that convert
  std::vector<T> want;
  for (const S& x : xs) {
    const Outcome<T> e = outcome<T>([&]() -> T { return cast_element<T>(x); });
    // The return type is spelled out because indexing a std::vector<bool> yields a proxy into the
    // vector. With T = bool a deduced return type would carry that proxy past the end of the
    // temporary.
    const Outcome<T> a = outcome<T>([&]() -> T { return values(cast_arr<T>(one_cell(x)))[0]; });
    const std::string what = std::string(dtype_name(dtype_of<S>)) + " " + element_text(x) + " -> " + dtype_name(dtype_of<T>);
    // The failure texts are compared first. Once they are equal, either both outcomes hold a value
    // or neither does, so reading a.value below needs no test of its own.
    if (e.error != a.error) throw check::Failure(what + ": '" + a.error + "' instead of '" + e.error + "'");
    if (e.value && !same_cell(*e.value, *a.value))
      throw check::Failure(what + ": " + element_text(*a.value) + " instead of " + element_text(*e.value));
    if (e.value) {
      fine.push_back(x);
      want.push_back(*e.value);
    }
  }
  if constexpr (std::is_same_v<S, TimeDelta>) {
    // months fail the whole array before any cell is converted
    if (!fine.empty()) {
      // The cell with months goes last, behind cells known to convert. Getting the months message
      // shows that the array is checked as a whole and the cast does not simply stop at the first
      // cell.
      std::vector<S> with_months = fine;
      with_months.push_back(td(1, 0));
      const Outcome<T> a = outcome<T>([&]() -> T { return values(cast_arr<T>(arr(with_months)))[0]; });
      if (a.error != std::string("StrError: ") + kTimeDeltaMonthsMsg) throw check::Failure("months: " + a.error);
    }
  }
  // whole arrays: contiguous, reversed (memory order), every other cell of
  // two copies (row-major walk) and a column-major 2-d view of two copies
  const size_t n = fine.size();
  // With no convertible cell there is nothing to lay out, and the reversed view below would start
  // before the buffer.
  if (n == 0) return;
  // Each cell is stored twice in a row, a, a, b, b, so one buffer can serve a stride of 2 in
  // either direction and a two-row view.
  std::vector<S> twice;
  for (const S& x : fine) {
    twice.push_back(x);
    twice.push_back(x);
  }
  NdArray<S> base = NdArray<S>::from_vector(twice);
  const S* p = base.data();
  // `pos` tells, for each cell in row-major order, which entry of `want` it must equal.
  struct Layout {
    NdView<const S> v;
    std::vector<size_t> pos;  // row-major cells as positions in `fine`
  };
  std::vector<Layout> layouts;
  {
    NdArray<S> c = NdArray<S>::from_vector(fine);
    std::vector<size_t> pos(n);
    for (size_t i = 0; i < n; ++i) pos[i] = i;
    const std::vector<T> got = values(cast_arr<T>(ArrOk(c)));
    // T is named explicitly because with bool the elements of a vector may be proxies, from which
    // same_cell could not deduce one common type.
    for (size_t i = 0; i < n; ++i)
      if (!same_cell<T>(got[i], want[i])) throw check::Failure("contiguous cell " + std::to_string(i));
  }
  // Starts at the last copy and steps back by 2: with n = 3 it reads cells 5, 3 and 1, which are
  // fine[2], fine[1] and fine[0].
  layouts.push_back({NdView<const S>(p + 2 * n - 1, Shape{n}, Strides{-2}), {}});
  layouts.push_back({NdView<const S>(p, Shape{n}, Strides{2}), {}});
  // Row r, column i is at r + 2 * i, so each row reads the full list through its own copies and
  // together they cover the buffer without gaps, in column-major order.
  layouts.push_back({NdView<const S>(p, Shape{2, n}, Strides{1, 2}), {}});
  // The positions are filled in by index, so these three loops must stay in the order in which the
  // layouts were pushed above.
  for (size_t i = 0; i < n; ++i) layouts[0].pos.push_back(n - 1 - i);
  for (size_t i = 0; i < n; ++i) layouts[1].pos.push_back(i);
  for (size_t r = 0; r < 2; ++r)
    for (size_t i = 0; i < n; ++i) layouts[2].pos.push_back(i);
  for (const Layout& l : layouts) {
    const ArbArray<T> got = cast_arr<T>(ArrOk(ArbArray<S>::borrowed(l.v, base.buf)));
    // The shape is checked before the cells because `pos` is indexed by the number of cells in the
    // result.
    CHECK(got.shape() == l.v.shape);
    const std::vector<T> cells = values(got);
    for (size_t i = 0; i < cells.size(); ++i)
      if (!same_cell<T>(cells[i], want[l.pos[i]]))
        throw check::Failure(std::string(dtype_name(dtype_of<S>)) + " -> " + dtype_name(dtype_of<T>) + ": layout cell " +
                             std::to_string(i));
  }
}

using CastSources = TypeList<bool, uint64_t, Opt<uint64_t>, float, double, int32_t, int64_t, std::string,
                             std::string_view, OptDateTime, TimeDelta, Opt<double>, Opt<float>, Opt<int32_t>,
                             Opt<int64_t>>;
using CastTargets = TypeList<bool, uint64_t, float, double, int32_t, int64_t, std::string, OptDateTime, TimeDelta,
                             Opt<double>, Opt<float>, Opt<int32_t>, Opt<int64_t>, Opt<uint64_t>>;

// Runs one target against each source in order, by folding over the type list. A mismatch throws,
// so the first failing pair hides those after it.
template <class T, class... Ss>
void check_target(TypeList<Ss...>) {
  (check_pair<T, Ss>(), ...);
}
// Crosses 14 targets with 15 sources, 210 pairs; std::string_view appears as a source only. A type
// added to CastSources also needs suitable values from samples().
template <class... Ts>
void check_all(TypeList<Ts...>) {
  (check_target<Ts>(CastSources{}), ...);
}

}  // namespace

// The work happens in the templates above. A failure names the pair of types for single cells and
// for the strided layouts, with the cell's value or position.
TEST(cast_every_pair_follows_the_element_rule) { check_all(CastTargets{}); }
