// Two-operand arithmetic with the promotion ladder and broadcasting, and negation.
#include "util.hpp"
#include "check.hpp"
#include "zandor/elementwise/arith.hpp"
#include "zandor/elementwise/cast.hpp"

using namespace vornix;
using namespace testutil;

namespace {

// Exercises add, sub, mul, truediv and neg on small arrays whose results are known by hand, and on
// random ones compared with a reference. The checks cover three things: the values, the element
// type the result takes, and whether an operand's buffer is reused or left alone. Refused
// combinations are checked through the text of the StrError they throw. The reference helper goes
// through broadcast views and a plain scalar function, so it does not call the operators under
// test.
const double N = std::numeric_limits<double>::quiet_NaN();

// Reference: every element of the broadcast shape from row-major values.
std::vector<double> ref_broadcast(const std::vector<double>& a, Shape sa, const std::vector<double>& b, Shape sb,
                                  double (*f)(double, double), Shape& out) {
  // The result is dereferenced unchecked, so callers must pass shapes that broadcast together.
  out = *broadcast_shapes(sa, sb);
  NdArray<double> A = make(a, sa), B = make(b, sb);
  auto va = *A.view.as_const().broadcast_to(out), vb = *B.view.as_const().broadcast_to(out);
  std::vector<double> r;
  // Values are appended in the order the cells are visited, which the caller compares index by
  // index with the operator's result.
  zip_for_each_ptr(va, vb, [&](const double* x, const double* y) { r.push_back(f(*x, *y)); });
  return r;
}

}  // namespace

TEST(arith_broadcasts_like_numpy_in_every_layout) {
  struct Case {
    Shape sa, sb;
  };
  // The fixed seed gives the same operands on every run, so a failure can be repeated.
  std::mt19937_64 rng(5);
  std::uniform_real_distribution<double> u(-5, 5);
  // Parallel to ops below: entry k of both must be the same operation.
  double (*fs[])(double, double) = {[](double x, double y) { return x + y; }, [](double x, double y) { return x - y; },
                                    [](double x, double y) { return x * y; }, [](double x, double y) { return x / y; }};
  ArrOk (*ops[])(ArrOk, const ArrOk&, bool) = {add, sub, mul, truediv};
  // The empty shape is a 0-d operand holding one value. {0, 3} with {1, 3} gives a result without
  // cells, and {3, 4, 5} with {4, 1} stretches the right side along both its missing first axis
  // and its last one.
  for (const Case& c : std::vector<Case>{{{2, 3}, {2, 3}},
                                         {{2, 3}, {3}},
                                         {{3}, {2, 3}},
                                         {{3, 1}, {1, 4}},
                                         {{4, 5}, {}},
                                         {{}, {4, 5}},
                                         {{0, 3}, {1, 3}},
                                         {{3, 4, 5}, {4, 1}},
                                         {{300, 200}, {300, 200}}}) {
    std::vector<double> a(shape_size(c.sa)), b(shape_size(c.sb));
    for (auto& x : a) x = u(rng);
    for (auto& x : b) x = u(rng);
    NdArray<double> A = make(a, c.sa), B = make(b, c.sb);
    // One reference per operation serves 32 runs: four layouts on each side, with the parallel
    // flag off and on.
    for (int k = 0; k < 4; ++k) {
      Shape so;
      auto want = ref_broadcast(a, c.sa, b, c.sb, fs[k], so);
      for (int la = 0; la < 4; ++la)
        for (int lb = 0; lb < 4; ++lb)
          for (bool par : {false, true}) {
            ArrOk r = ops[k](in_layout(A, la), in_layout(B, lb), par);
            CHECK(r.shape() == so);
            auto got = values<double>(r);
            CHECK_EQ(got.size(), want.size());
            // Bits are compared because == would accept -0.0 for 0.0 and reject equal NaNs. The
            // size check above keeps the index in range.
            for (size_t i = 0; i < got.size(); ++i) CHECK(same_bits(got[i], want[i]));
          }
    }
    // the operands are not changed
    CHECK(values<double>(ArrOk(A)) == a);
    CHECK(values<double>(ArrOk(B)) == b);
  }
}

// The buffer's address is noted before the array is moved away; finding it again in the result
// proves that no new buffer was made.
TEST(arith_writes_into_an_unshared_owned_left_operand) {
  NdArray<double> a = make<double>({1, 2, 3, 4, 5, 6}, Shape{2, 3});
  double* buf = a.data();
  ArrOk left(std::move(a));
  ArrOk r = sub(std::move(left), owned1<double>({1, 1, 1}));
  CHECK(r.get<double>().view().ptr == buf);
  CHECK(values<double>(r) == std::vector<double>({0, 1, 2, 3, 4, 5}));
  // a left operand someone else holds is copied first
  ArrOk kept = owned1<double>({1, 2});
  // The same array is on both sides, so writing in place would turn kept into {2, 4}.
  ArrOk r2 = add(kept, kept);
  CHECK(values<double>(kept) == std::vector<double>({1, 2}));
  CHECK(values<double>(r2) == std::vector<double>({2, 4}));
  // a view of borrowed memory is never written
  NdArray<double> src = make<double>({1, 2}, Shape{2});
  ArrOk r3 = mul(in_layout(src, 0), owned1<double>({3, 3}));
  CHECK(src.data()[0] == 1 && values<double>(r3) == std::vector<double>({3, 6}));
}

TEST(arith_promotion_ladder) {
  struct Case {
    ArrOk l, r;
    DataType add, div;
  };
  // The two types in each row are those expected of add (and mul) and of truediv. Integers divide
  // as F64, while a float32 operand keeps F32 even beside int64.
  std::vector<Case> cases;
  cases.push_back({owned1<int32_t>({1}), owned1<float>({1}), DataType::F32, DataType::F32});
  cases.push_back({owned1<int32_t>({1}), owned1<int64_t>({1}), DataType::I64, DataType::F64});
  cases.push_back({owned1<uint64_t>({1}), owned1<int32_t>({1}), DataType::I64, DataType::F64});
  cases.push_back({owned1<bool>({true}), owned1<double>({1}), DataType::F64, DataType::F64});
  cases.push_back({owned1<float>({1}), owned1<int64_t>({1}), DataType::F32, DataType::F32});
  cases.push_back({owned1<Opt<double>>({std::nullopt}), owned1<double>({1}), DataType::F64, DataType::F64});
  cases.push_back({owned1<uint64_t>({1}), owned1<uint64_t>({1}), DataType::Usize, DataType::F64});
  for (Case& c : cases) {
    CHECK(add(c.l, c.r).dtype() == c.add);
    // The operands are swapped here, so the common type must not depend on which side each is on.
    CHECK(mul(c.r, c.l).dtype() == c.add);
    CHECK(truediv(c.l, c.r).dtype() == c.div);
  }
  CHECK_EQ(scalar_of<double>(add(owned1<bool>({true}), owned1<double>({1.5}))), 2.5);
  CHECK(std::isnan(scalar_of<double>(add(owned1<Opt<double>>({std::nullopt}), owned1<double>({1.5})))));
  // Text beside a number is parsed: "2.5" + 1 gives 3.5, and text that is no number throws.
  CHECK_EQ(scalar_of<double>(add(owned1<std::string>({"2.5"}), owned1<double>({1}))), 3.5);
  CHECK_THROWS(StrError, "Parse string error", add(owned1<std::string>({"x"}), owned1<double>({1})));
  CHECK(std::isnan(scalar_of<double>(add(owned1<Opt<int64_t>>({std::nullopt}), owned1<double>({1})))));
  // Text pairs are left out of the add check below, since adding text concatenates.
  for (auto [l, r] : std::vector<std::pair<ArrOk, ArrOk>>{{owned1<bool>({true}), owned1<bool>({true})},
                                                          {owned1<std::string>({"a"}), owned1<std::string>({"b"})}}) {
    CHECK_THROWS(StrError, "not yet implemented", sub(l, r));
    CHECK_THROWS(StrError, "not yet implemented", mul(l, r));
  }
  CHECK_THROWS(StrError, "not yet implemented", add(owned1<bool>({true}), owned1<bool>({true})));
  CHECK_THROWS(StrError, "not yet implemented", truediv(owned1<bool>({true}), owned1<bool>({true})));
}

TEST(arith_integer_wraps_and_division_is_float) {
  CHECK_EQ(scalar_of<int64_t>(add(owned1<int64_t>({INT64_MAX}), owned1<int64_t>({1}))), INT64_MIN);
  // 65536 * 65536 is 2^32, whose low 32 bits are all zero.
  CHECK_EQ(scalar_of<int32_t>(mul(owned1<int32_t>({65536}), owned1<int32_t>({65536}))), 0);
  CHECK_EQ(scalar_of<uint64_t>(sub(owned1<uint64_t>({1}), owned1<uint64_t>({2}))), ~0ull);
  CHECK_EQ(scalar_of<double>(truediv(owned1<int64_t>({7}), owned1<int64_t>({2}))), 3.5);
  // Dividing as floats gives infinity or NaN for a zero divisor, where integer division would be
  // undefined.
  CHECK_EQ(scalar_of<double>(truediv(owned1<int32_t>({1}), owned1<int32_t>({0}))), inf());
  CHECK(std::isnan(scalar_of<double>(truediv(owned1<int32_t>({0}), owned1<int32_t>({0})))));
  CHECK(std::isnan(scalar_of<double>(add(owned1<double>({N}), owned1<double>({1})))));
  // float to integer conversion truncates and saturates, NaN as 0
  auto v = values<int32_t>(ArrOk(cast_arr<int32_t>(owned1<Opt<float>>({1.9f, -1.9f, 1e20f, (float)N}))));
  CHECK(v == std::vector<int32_t>({1, -1, INT32_MAX, 0}));
}

// The result type depends on the cells as well as the element types: nullable int64 {3, none} with
// int32 gives F64, so that NaN can mark the gap, but {3, 4} gives I64.
TEST(arith_nullable_operands_meet_in_a_type_that_holds_both) {
  struct Case {
    ArrOk l, r;
    DataType add, div;
  };
  const auto none = std::nullopt;
  std::vector<Case> cases;
  cases.push_back({owned1<Opt<double>>({1.5, none}), owned1<int32_t>({1, 2}), DataType::F64, DataType::F64});
  cases.push_back({owned1<Opt<double>>({1.5, none}), owned1<Opt<double>>({2.0, 1.0}), DataType::F64, DataType::F64});
  cases.push_back({owned1<Opt<float>>({1.5f, none}), owned1<int64_t>({1, 2}), DataType::F32, DataType::F32});
  cases.push_back({owned1<Opt<double>>({1.5, none}), owned1<float>({1, 2}), DataType::F64, DataType::F64});
  cases.push_back({owned1<Opt<int64_t>>({3, none}), owned1<int32_t>({1, 2}), DataType::F64, DataType::F64});
  cases.push_back({owned1<Opt<int32_t>>({3, none}), owned1<Opt<int64_t>>({1, none}), DataType::F64, DataType::F64});
  // no cell missing: the plain type
  cases.push_back({owned1<Opt<int64_t>>({3, 4}), owned1<int32_t>({1, 2}), DataType::I64, DataType::F64});
  cases.push_back({owned1<Opt<int32_t>>({3, 4}), owned1<int32_t>({1, 2}), DataType::I32, DataType::F64});
  cases.push_back({owned1<Opt<uint64_t>>({3, none}), owned1<uint64_t>({1, 2}), DataType::F64, DataType::F64});
  for (Case& c : cases) {
    // Each pair runs in both orders, as the nullable side may be either one.
    for (auto [x, y] : {std::pair(c.l, c.r), std::pair(c.r, c.l)}) {
      CHECK(add(x, y).dtype() == c.add);
      CHECK(sub(x, y).dtype() == c.add);
      CHECK(mul(x, y).dtype() == c.add);
      CHECK(truediv(x, y).dtype() == c.div);
    }
  }
  const std::vector<double> got = values<double>(add(owned1<Opt<double>>({1.5, none}), owned1<int32_t>({1, 1})));
  CHECK(got[0] == 2.5 && std::isnan(got[1]));
  const std::vector<double> prod = values<double>(mul(owned1<int32_t>({2, 2}), owned1<Opt<int64_t>>({3, none})));
  CHECK(prod[0] == 6.0 && std::isnan(prod[1]));
  // 2^60 + 1 needs more than a double's 53 bits, so this fails if the sum passes through floating
  // point.
  CHECK(values<int64_t>(add(owned1<Opt<int64_t>>({int64_t(1) << 60, 1}), owned1<int64_t>({1, 1}))) ==
        std::vector<int64_t>({(int64_t(1) << 60) + 1, 2}));
}

TEST(arith_shapes_that_do_not_broadcast_stop) {
  // The last axes are 3 and 2; neither is 1, so neither can stretch.
  CHECK_THROWS(StrError, "incompatible shapes", add(owned<double>({1, 2, 3, 4, 5, 6}, Shape{2, 3}), owned1<double>({1, 2})));
  // An axis of length 1 also stretches to length 0, giving an empty result instead of an error.
  CHECK(add(owned<double>({}, Shape{0}), owned1<double>({1})).shape() == (Shape{0}));
}

// Unlike numbers, text does not broadcast here: even a single element or a 0-d operand is refused
// beside a longer array.
TEST(arith_text_concatenation) {
  auto r = add(owned1<std::string>({"ab", "x"}), owned1<std::string>({"cd", ""}));
  CHECK(r.dtype() == DataType::String);
  CHECK(values<std::string>(r) == std::vector<std::string>({"abcd", "x"}));
  // Joined text needs memory of its own, so string_view operands give owned strings.
  auto s = add(owned1<std::string_view>({"a"}), owned1<std::string_view>({"b"}));
  CHECK(s.dtype() == DataType::String && values<std::string>(s)[0] == "ab");
  CHECK_THROWS(StrError, "incompatible shapes",
               add(owned1<std::string>({"a", "b"}), owned1<std::string>({"c"})));
  CHECK_THROWS(StrError, "incompatible shapes",
               add(ArrOk(NdArray<std::string>::scalar("a")), owned1<std::string>({"c", "d", "e"})));
  // many elements: filled in parallel, same result
  std::vector<std::string> big(10000, "q");
  auto b = values<std::string>(add(owned1(big), owned1(big), true));
  CHECK(b.size() == 10000 && b[9999] == "qq");
}

TEST(negation) {
  NdArray<double> a = make<double>({1.0, -0.0, 0.0, inf(), N}, Shape{5});
  double* buf = a.data();
  ArrOk r = neg(ArrOk(std::move(a)));
  CHECK(r.get<double>().view().ptr == buf);  // in place
  auto v = values<double>(r);
  // Negation must flip the sign bit, also of zeros and NaN; computing 0 - x would give 0.0 for 0.0
  // instead of -0.0.
  CHECK(v[0] == -1.0 && same_bits(v[1], 0.0) && same_bits(v[2], -0.0) && v[3] == -inf() && std::signbit(v[4]));
  auto back = values<double>(neg(r));
  CHECK(same_bits(back[1], -0.0) && std::isnan(back[4]) && !std::signbit(back[4]));
  // The smallest integer has no positive counterpart in its type, so it wraps to itself.
  CHECK_EQ(scalar_of<int64_t>(neg(owned1<int64_t>({INT64_MIN}))), INT64_MIN);
  CHECK_EQ(scalar_of<int32_t>(neg(owned1<int32_t>({INT32_MIN}))), INT32_MIN);
  // a borrowed, transposed view: new array, source unchanged
  NdArray<float> src = make<float>({1, 2, 3, 4, 5, 6}, Shape{2, 3});
  // Reversing the axes of {2, 3} makes a {3, 2} view that reads 1, 4, 2, 5, 3, 6. The buffer
  // handle passed along keeps the memory alive.
  ArrOk t(ArbArray<float>::borrowed(src.view.as_const().reversed_axes(), src.buf));
  auto n = neg(t);
  CHECK(values<float>(n) == std::vector<float>({-1, -4, -2, -5, -3, -6}));
  CHECK(src.data()[0] == 1);
  CHECK(neg(owned<double>({}, Shape{0, 2})).shape() == (Shape{0, 2}));
  CHECK(neg(ArrOk(NdArray<int32_t>::scalar(3))).ndim() == 0);
  // Unsigned, Bool and nullable elements are refused rather than converted.
  for (ArrOk x : {owned1<uint64_t>({1}), owned1<bool>({true}), owned1<Opt<double>>({1.0})})
    CHECK_THROWS(StrError, "not implemented: Not supported dtype in match_exprs", neg(x));
}

TEST(arith_date_time_rows) {
  const int64_t day = 86400;
  // 2024-01-31 10:00 and a missing date-time
  const OptDateTime jan31 = OptDateTime::from_parts(19753 * day + 36000, 0);
  ArrOk dts = owned1<OptDateTime>({jan31, OptDateTime::none()});
  // A 0-d delta applies to both rows, and the missing one stays missing.
  ArrOk month = ArrOk(NdArray<TimeDelta>::scalar(TimeDelta{1, 0, 0}));
  // January 31 plus a month has no day 31 to land on, so it stops at the last day of February and
  // keeps the time.
  auto r = values<OptDateTime>(add(dts, month));
  CHECK(r[0] == OptDateTime::from_parts(19782 * day + 36000, 0));  // 2024-02-29 10:00
  CHECK(r[1].is_none());
  // time-delta on the left gives the same date-times
  auto l = values<OptDateTime>(add(month, dts));
  CHECK(l[0] == r[0] && l[1].is_none());
  // Subtracting the month gives January 29, not 31: the day lost at the month's end does not come
  // back, so add and sub are not inverses.
  auto back = values<OptDateTime>(sub(ArrOk(NdArray<OptDateTime>::from_vector(r)), month));
  CHECK(back[0] == OptDateTime::from_parts(19751 * day + 36000, 0));  // 2024-01-29 10:00
  auto diff = values<TimeDelta>(sub(owned1<OptDateTime>({OptDateTime::from_parts(day, 0)}),
                                    owned1<OptDateTime>({OptDateTime::from_parts(day / 2, 0)})));
  CHECK(diff[0] == (TimeDelta{0, day / 2, 0}));
  // The nanoseconds sum to 1300000000, of which a full second is carried into the seconds field.
  auto td = values<TimeDelta>(add(owned1<TimeDelta>({TimeDelta{0, 0, 600000000}}),
                                  owned1<TimeDelta>({TimeDelta{0, 0, 700000000}})));
  CHECK(td[0] == (TimeDelta{0, 1, 300000000}));
  // One-element rows do not stretch between date-times, though the 0-d delta above did.
  CHECK_THROWS(StrError, "incompatible shapes", sub(owned1<OptDateTime>({jan31, jan31}), owned1<OptDateTime>({jan31})));
  // Order matters for sub: a date-time cannot be taken from a delta. Two date-times can be
  // subtracted but not added.
  CHECK_THROWS(StrError, "not yet implemented", sub(month, dts));
  CHECK_THROWS(StrError, "not yet implemented", add(dts, dts));
}
