// Broadcasting of two shapes and two views, the memory order of results,
// and the comparison, logic and power kernels with par and in every layout.
#include "util.hpp"
#include "check.hpp"
#include "zandor/elementwise/binary.hpp"
#include "zandor/elementwise/compare.hpp"
#include "zandor/elementwise/logic.hpp"
#include "zandor/elementwise/power.hpp"

using namespace vornix;
using namespace testutil;

// Each case holds two shapes and the common shape they should give, with `nullopt` where the call
// must throw instead.
TEST(co_broadcast_shapes) {
  struct Case {
    Shape a, b;
    std::optional<Shape> want;
  };
  // Lengths are matched from the right and only a 1 stretches. For {5, 1, 7} and {4, 1}: 7 with 1
  // gives 7, 1 with 4 gives 4, and the 5 has no partner and stays, so {5, 4, 7}. A 0 counts as an
  // ordinary length: it pairs with 1 and gives 0, but clashes with 3.
  for (const Case& c : std::vector<Case>{{{3, 1}, {4}, Shape{3, 4}},
                                         {{4}, {3, 1}, Shape{3, 4}},
                                         {{2, 3}, {3}, Shape{2, 3}},
                                         {{2, 3}, {2}, std::nullopt},
                                         {{5, 1, 7}, {4, 1}, Shape{5, 4, 7}},
                                         {{1, 1}, {1}, Shape{1, 1}},
                                         {{}, {5, 6}, Shape{5, 6}},
                                         {{}, {}, Shape{}},
                                         {{0}, {1}, Shape{0}},
                                         {{1}, {0}, Shape{0}},
                                         {{0}, {3}, std::nullopt},
                                         {{6, 2, 3, 4, 5}, {3, 1, 5}, Shape{6, 2, 3, 4, 5}},
                                         {{2, 3, 4}, {7, 3, 4}, std::nullopt}}) {
    if (c.want) {
      CHECK(co_broadcast(c.a, c.b) == *c.want);
    } else {
      CHECK_THROWS(StrError, "IncompatibleShape in co_broadcast", co_broadcast(c.a, c.b));
    }
  }
}

TEST(broadcast_with_views) {
  NdArray<double> a = make<double>({1, 2, 3}, Shape{3});
  NdArray<int32_t> b = make<int32_t>({1, 2, 3, 4, 5, 6}, Shape{2, 3});
  auto [va, vb] = broadcast_with(a.view.as_const(), b.view.as_const());
  // The new leading axis gets stride 0, so both rows read the same three elements of `a` and
  // nothing is copied.
  CHECK(va.shape == (Shape{2, 3}) && va.strides == (Strides{0, 1}));
  CHECK(vb.ptr == b.data() && vb.strides == b.view.strides);  // unchanged
  // the order of the pair follows the arguments
  auto [wb, wa] = broadcast_with(b.view.as_const(), a.view.as_const());
  CHECK(wb.ptr == b.data() && wa.strides == (Strides{0, 1}));
  NdArray<double> c = make<double>({1, 2}, Shape{2, 1});
  NdArray<double> d = make<double>({1, 2, 3}, Shape{1, 3});
  auto [vc, vd] = broadcast_with(c.view.as_const(), d.view.as_const());
  // Both sides stretch here, each getting stride 0 on its own axis of length 1.
  CHECK(vc.strides == (Strides{1, 0}) && vd.strides == (Strides{0, 1}));
  // a common shape holding more than 2^63 - 1 elements
  const size_t k = size_t(1) << 32;
  // Zero strides let these views claim 2^32 elements over a buffer of three, since every index
  // lands on the first one. Their common shape {k, k} would hold 2^64 elements, a product that
  // wraps to 0 in a 64-bit `size_t`, so a plain multiplication would not notice the excess.
  NdView<const double> tall(a.data(), Shape{k, 1}, Strides{0, 0}), wide(a.data(), Shape{1, k}, Strides{0, 0});
  CHECK_THROWS(StrError, "IncompatibleShape in broadcast_with", broadcast_with(tall, wide));
  // lengths of 0 do not count, the others do even when the result is empty
  NdView<const double> zero(a.data(), Shape{k, 0}, Strides{0, 0}), zero1(a.data(), Shape{1, 0}, Strides{0, 0});
  // Leaving out the 0, the product is 2^32, which is within the limit.
  CHECK(broadcast_with(zero, zero1).first.shape == (Shape{k, 0}));
  // The common shape is {k, k, 0}. It holds no elements, but its other lengths multiply to 2^64,
  // so it is refused.
  NdView<const double> e1(a.data(), Shape{k, 1, 0}, Strides{0, 0, 0}), e2(a.data(), Shape{1, k, 0}, Strides{0, 0, 0});
  CHECK_THROWS(StrError, "IncompatibleShape in broadcast_with", broadcast_with(e1, e2));
  // Column 0 of `c` has shape {2}, which cannot meet the {3} of `a`. The message names
  // `co_broadcast`, so its error passes through `broadcast_with` unchanged, with the shapes in
  // argument order.
  CHECK_THROWS(StrError, "IncompatibleShape in co_broadcast: the shapes (3,) and (2,) do not broadcast together",
               broadcast_with(a.view.as_const(), c.view.as_const().index_axis(1, 0).broadcast_to(Shape{2}).value()));
}

TEST(result_memory_order) {
  NdArray<double> c = make<double>(std::vector<double>(12, 0), Shape{3, 4});
  const NdView<const double> cv = c.view;
  // Column-major strides for 3 x 4: one step down a column, three steps to the next column.
  const NdView<const double> fv(c.data(), Shape{3, 4}, Strides{1, 3});
  const NdView<const double> row(c.data(), Shape{1, 4}, Strides{4, 1});
  const NdView<const double> rev(c.data() + 11, Shape{12}, Strides{-1});
  // Neither this view nor the next is contiguous: column-major strides for {3, 2} would be {1, 3},
  // and row-major ones for {2, 3} would be {3, 1}. The order then follows the axis with the
  // smaller stride.
  const NdView<const double> lean_f(c.data(), Shape{3, 2}, Strides{1, 6});
  const NdView<const double> lean_c(c.data(), Shape{2, 3}, Strides{8, 1});
  CHECK(result_order(cv, cv) == Order::C);
  CHECK(result_order(fv, fv) == Order::F);
  // A tie goes to C.
  CHECK(result_order(cv, fv) == Order::C);  // +2 and -2 cancel
  CHECK(result_order(row, fv.slice_axis(0, 0, 1, 1)) == Order::C);
  CHECK(result_order(rev, rev) == Order::C);
  CHECK(result_order(lean_f, lean_f) == Order::F);
  // Reversing the axes turns `lean_f` into shape {2, 3} with strides {6, 1}, so both operands now
  // lean towards C.
  CHECK(result_order(lean_c, lean_f.reversed_axes()) == Order::C);
  // {1, 0} is what column-major strides work out to for shape {0, 3}, yet an empty operand still
  // gives C.
  const NdView<const double> empty(c.data(), Shape{0, 3}, Strides{1, 0});
  CHECK(result_order(empty, empty) == Order::C);
}

namespace {

// Values with repeats and NaN, in a (rows x cols) row-major array.
NdArray<double> sample(size_t rows, size_t cols, uint64_t seed) {
  // The standard fixes the output of `mt19937_64` for a given seed, so every run sees the same
  // values.
  std::mt19937_64 rng(seed);
  NdArray<double> a = NdArray<double>::uninit(Shape{rows, cols});
  for (size_t i = 0; i < a.size(); ++i) {
    const uint64_t r = rng();
    // About one value in 11 is NaN and the rest are whole numbers from -3 to 3, so equal pairs are
    // common. The cast comes before the subtraction because `r % 7` is unsigned: 0 - 3 would wrap
    // to a huge number.
    a.data()[i] = r % 11 == 0 ? nan() : static_cast<double>(r % 7) - 3;
  }
  return a;
}

template <class T>
std::vector<T> flat(const ArrOk& a) {
  return values<T>(a);
}

}  // namespace

TEST(comparisons_do_not_depend_on_par_or_layout) {
  // large enough for the pool to split the work
  NdArray<double> a = sample(300, 700, 1), b = sample(300, 700, 2), row = sample(1, 700, 3);
  for (Cmp op : {Cmp::Lt, Cmp::Le, Cmp::Eq, Cmp::Ne, Cmp::Gt, Cmp::Ge}) {
    // The serial result on layout 0 is the reference for all 32 combinations of two layouts and
    // `par` below. NaN in the inputs does no harm to the `==` on results, which are plain bools.
    const auto want = flat<bool>(compare(op, in_layout(a, 0), in_layout(b, 0), false));
    const auto want_row = flat<bool>(compare(op, in_layout(a, 0), ArrOk(row), false));
    for (int la = 0; la < 4; ++la)
      for (int lb = 0; lb < 4; ++lb)
        for (bool par : {false, true}) {
          CHECK(flat<bool>(compare(op, in_layout(a, la), in_layout(b, lb), par)) == want);
          CHECK(flat<bool>(compare(op, in_layout(a, la), in_layout(row, lb), par)) == want_row);
        }
    // the layout of a result never depends on par
    ArrOk f = compare(op, in_layout(a, 1), in_layout(b, 1), true);
    // Strides {1, 300} mean a column-major result of 300 x 700, even though the work ran with
    // `par`.
    CHECK(f.strides() == (Strides{1, 300}));
  }
  // mixed types, strings and time-deltas take the same frame
  std::vector<int64_t> big(100000);
  std::vector<double> fl(100000);
  // `big` holds whole numbers from -500 to 499 and `fl` steps by halves from -250 to 249.5. At i =
  // 3 they are 257 and -248.5, so `Le` is false there.
  for (size_t i = 0; i < big.size(); ++i) big[i] = int64_t(i) * 7919 % 1000 - 500, fl[i] = (double(i % 1000) - 500) / 2;
  auto m1 = flat<bool>(compare(Cmp::Le, owned1(big), owned1(fl), false));
  CHECK(m1 == flat<bool>(compare(Cmp::Le, owned1(big), owned1(fl), true)));
  // Swapping the operands and turning `Le` into `Ge` must give the same answers.
  CHECK(m1 == flat<bool>(compare(Cmp::Ge, owned1(fl), owned1(big), true)));
}

TEST(comparison_element_rules) {
  const double inf_ = inf(), n = nan();
  auto one = [](Cmp op, ArrOk l, ArrOk r) { return flat<bool>(compare(op, l, r)); };
  // Negative and positive zero are equal, so neither is less, and NaN on either side makes `Lt`
  // false.
  CHECK(one(Cmp::Lt, owned1<double>({-0.0, n, -inf_}), owned1<double>({0.0, n, n})) ==
        std::vector<bool>({false, false, false}));
  CHECK(one(Cmp::Le, owned1<double>({-0.0, inf_}), owned1<double>({0.0, inf_})) == std::vector<bool>({true, true}));
  CHECK(one(Cmp::Ne, owned1<double>({n, 1}), owned1<double>({n, 1})) == std::vector<bool>({true, false}));
  // Read as signed, these two values would be negative and both answers would turn false.
  CHECK(one(Cmp::Gt, owned1<uint64_t>({uint64_t(1) << 63, ~0ull}), owned1<uint64_t>({1, 0})) ==
        std::vector<bool>({true, true}));
  CHECK(one(Cmp::Gt, owned1<int64_t>({-1}), owned1<int64_t>({0})) == std::vector<bool>({false}));
  // exact: 2^53 + 1 against the double 2^53, Usize against a negative integer
  CHECK(one(Cmp::Gt, owned1<int64_t>({(int64_t(1) << 53) + 1}), owned1<double>({9007199254740992.0})) ==
        std::vector<bool>({true}));
  // C++'s own conversion would turn -1 into 2^64 - 1, making this false and the `Eq` below true.
  CHECK(one(Cmp::Lt, owned1<int32_t>({-1}), owned1<uint64_t>({0})) == std::vector<bool>({true}));
  CHECK(one(Cmp::Eq, owned1<uint64_t>({~0ull}), owned1<int64_t>({-1})) == std::vector<bool>({false}));
  // Cut down to 32 bits, 2^32 would become 0, so the narrower side has to be widened.
  CHECK(one(Cmp::Lt, owned1<int32_t>({1}), owned1<int64_t>({int64_t(1) << 32})) == std::vector<bool>({true}));
  CHECK(compare(Cmp::Lt, owned1<int32_t>({1}), owned1<int64_t>({2})).dtype() == DataType::Bool);
  // date-times: missing first, equal to missing
  const OptDateTime none = OptDateTime::none(), t0 = OptDateTime::from_parts(0, 0), t1 = OptDateTime::from_parts(0, 1);
  CHECK(one(Cmp::Lt, owned1<OptDateTime>({none, none, t0, t0}), owned1<OptDateTime>({none, t0, none, t1})) ==
        std::vector<bool>({false, true, false, true}));
  CHECK(one(Cmp::Le, owned1<OptDateTime>({none}), owned1<OptDateTime>({none})) == std::vector<bool>({true}));
  // time-deltas: months first; a missing one makes < and <= false on either side and > and >= false
  // on the left, a present one is greater than a missing one, and two missing ones are equal (one
  // with seconds left in it too)
  const TimeDelta nat = TimeDelta::nat(), odd_nat{TimeDelta::kNatMonths, 5, 0}, month{1, 0, 0},
                  days40{0, 40 * 86400, 0}, neg{-5, 0, 0};
  // `days40` has 0 months, so it sorts below `month` despite its 3,456,000 seconds.
  const ArrOk left = owned1<TimeDelta>({nat, days40, nat, neg}),
              right = owned1<TimeDelta>({neg, month, nat, nat});
  CHECK(one(Cmp::Lt, left, right) == std::vector<bool>({false, true, false, false}));
  // For two missing values `Le` and `Ge` are both false although `Eq` is true, so no operator here
  // can be derived by negating another or by adding equality to it.
  CHECK(one(Cmp::Le, left, right) == std::vector<bool>({false, true, false, false}));
  CHECK(one(Cmp::Gt, left, right) == std::vector<bool>({false, false, false, true}));
  CHECK(one(Cmp::Ge, left, right) == std::vector<bool>({false, false, false, true}));
  CHECK(one(Cmp::Eq, owned1<TimeDelta>({nat, nat}), owned1<TimeDelta>({nat, odd_nat})) ==
        std::vector<bool>({true, true}));
  CHECK_THROWS(StrError, "can not cmp this type of expression",
               compare(Cmp::Lt, owned1<bool>({true}), owned1<bool>({false})));
  CHECK_THROWS(StrError, "can not cmp this type of expression",
               compare(Cmp::Eq, owned1<std::string>({"a"}), owned1<std::string_view>({"a"})));
  CHECK_THROWS(StrError, "can not cmp this type of expression",
               compare(Cmp::Eq, owned1<std::string_view>({"a"}), owned1<std::string_view>({"a"})));
  // Operands of different types can fail in the cast, which has its own message.
  CHECK_THROWS(StrError, "not implemented: Cast to this dtype is unimplemented",
               compare(Cmp::Eq, owned1<VecUsize>({VecUsize{1}}), owned1<int64_t>({1})));
}

TEST(logic_in_place_par_and_layouts) {
  std::mt19937_64 rng(4);
  NdArray<bool> a = NdArray<bool>::uninit(Shape{300, 400}), b = NdArray<bool>::uninit(Shape{300, 400});
  for (size_t i = 0; i < a.size(); ++i) a.data()[i] = rng() & 1, b.data()[i] = rng() & 1;
  const auto want = flat<bool>(logical_and(in_layout(a, 0), in_layout(b, 0)));
  for (int la = 0; la < 4; ++la)
    for (int lb = 0; lb < 4; ++lb)
      for (bool par : {false, true}) CHECK(flat<bool>(logical_and(in_layout(a, la), in_layout(b, lb), par)) == want);
  // an owned left operand nobody else holds takes the result
  NdArray<bool> own = NdArray<bool>::full(Shape{3}, true);
  // The address is taken before `own` is moved from, so it can be compared with the result's
  // buffer afterwards.
  bool* buf = own.data();
  // The single `false` is broadcast over the three elements of the left operand.
  ArrOk r = logical_or(ArrOk(std::move(own)), owned1<bool>({false}));
  CHECK(r.get<bool>().view().ptr == buf);
  ArrOk n = logical_not(std::move(r), true);
  CHECK(n.get<bool>().view().ptr == buf && flat<bool>(n) == std::vector<bool>({false, false, false}));
  CHECK_THROWS(StrError, "not implemented: Not supported dtype in match_exprs", logical_and(owned1<double>({1}), owned1<bool>({true})));
  CHECK_THROWS(StrError, "not implemented: Not supported dtype in match_exprs", logical_not(owned1<int32_t>({1})));
  // The trailing lengths 3 and 2 clash, and the logic functions report this with a text of their
  // own.
  CHECK_THROWS(StrError, "incompatible shapes", logical_or(owned<bool>({true, true, true, true, true, true}, Shape{2, 3}),
                                                        owned1<bool>({true, false})));
}

TEST(power_does_not_depend_on_par_or_layout) {
  NdArray<double> a = sample(300, 400, 5);
  NdArray<int64_t> e = make<int64_t>(std::vector<int64_t>(400), Shape{400});
  // Exponents run from -4 to 4, one for each column, and are broadcast over the 300 rows.
  for (size_t i = 0; i < 400; ++i) e.data()[i] = int64_t(i % 9) - 4;
  const auto want = flat<double>(power(in_layout(a, 0), ArrOk(e), false));
  for (int la = 0; la < 4; ++la)
    for (bool par : {false, true}) {
      auto got = flat<double>(power(in_layout(a, la), in_layout(e, la), par));
      CHECK_EQ(got.size(), want.size());
      // Bits are compared because the samples contain NaN, which `==` would report as different
      // from itself.
      for (size_t i = 0; i < got.size(); ++i) CHECK(same_bits(got[i], want[i]));
    }
  // one exponent: the block path and the element path agree bit for bit
  for (int64_t k : std::vector<int64_t>{0, 1, 2, 3, 5, 8, 13, -1, -6, int64_t(1) << 40}) {
    // A scalar exponent takes the block path, while the full array of equal exponents on the next
    // line takes the element path.
    auto block = flat<double>(power(in_layout(a, 0), ArrOk(NdArray<int64_t>::scalar(k)), true));
    auto elem = flat<double>(power(in_layout(a, 0), ArrOk(NdArray<int64_t>::full(Shape{300, 400}, k))));
    for (size_t i = 0; i < block.size(); ++i) CHECK(same_bits(block[i], elem[i]));
  }
  // Integers have no value for 1/0, so this throws, whereas the double samples above raise zeros
  // to negative powers without an error.
  CHECK_THROWS(StrError, kZeroNegativePower, power(owned1<int32_t>({0}), owned1<int32_t>({-1})));
  CHECK_THROWS(StrError, "IncompatibleShape in co_broadcast", power(owned1<double>({1, 2, 3}), owned1<double>({1, 2})));
}

TEST(large_buffers_are_reused) {
  // 8 MiB of doubles, which is 1,048,576 elements.
  const size_t n = (size_t(8) << 20) / sizeof(double);
  double* first;
  {
    // The inner scope releases this buffer before `b` asks for the same size. Afterwards `first`
    // serves only as an address to compare and is not read through.
    NdArray<double> a = NdArray<double>::uninit(Shape{n});
    first = a.data();
  }
  NdArray<double> b = NdArray<double>::uninit(Shape{n});
  CHECK(b.data() == first);
  // another size is a block of its own
  NdArray<double> c = NdArray<double>::uninit(Shape{n + (size_t(4) << 20)});
  // `c` asks for 40 MiB while `b` still holds the first block.
  CHECK(c.data() != first);
}
