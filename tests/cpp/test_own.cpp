// Owned-array kernels on the element types Python cannot build directly
// (OptI32, OptF32, OptUsize, OptUsize positions) and the list picking of the
// lazy layer.
#include "util.hpp"
#include "check.hpp"
#include "zandor/eager/own.hpp"
#include "zandor/elementwise/where.hpp"
#include "zandor/lazy/expr_core/impls/impl_own.hpp"

using namespace vornix;
using namespace testutil;

namespace {

template <class T>
using O = Opt<T>;

// Random nullable values: about a third missing, a present NaN now and then for floats.
template <class T>
std::vector<T> random_cells(size_t n, std::mt19937_64& rng) {
  using V = value_t<T>;
  // A draw divisible by 3 leaves the cell as the vector made it, a missing value. That is 33 of
  // the 101 possible draws, from -48 to 48.
  std::uniform_int_distribution<int> u(-50, 50);
  std::vector<T> v(n);
  for (auto& x : v) {
    const int r = u(rng);
    if (r % 3 == 0) continue;
    // Dividing by 4 gives quarters, which float and double both hold exactly, so bit comparisons
    // see no rounding. Unsigned types shift the draw by 50 into 0..100 rather than wrap negatives.
    if constexpr (std::is_floating_point_v<V>)
      x = r % 7 == 0 ? T(std::numeric_limits<V>::quiet_NaN()) : T(static_cast<V>(r) / 4);
    else
      x = T(static_cast<V>(std::is_unsigned_v<V> ? r + 50 : r));
  }
  return v;
}

// Forward (or backward) fill of a row-major array along an axis, one lane at a time.
template <class T>
std::vector<T> ref_fill(std::vector<T> v, const Shape& shape, size_t axis, bool backward) {
  // The view writes into the by-value parameter, so the caller's vector keeps its gaps and can
  // serve again for the next axis and direction.
  NdView<T> view(v.data(), shape);
  for (size_t j = 0; j < view.lane_count(axis); ++j) {
    Lane<T> l = view.lane(axis, j);
    // Starts empty for each lane, so no value leaks from one lane into the next. Cells before the
    // first valid one stay missing, because there is nothing to copy yet.
    std::optional<T> last;
    for (size_t r = 0; r < l.size(); ++r) {
      T& x = l[backward ? l.size() - 1 - r : r];
      if (is_valid(x))
        last = x;
      else if (last)
        x = *last;
    }
  }
  return v;
}

// Compares fillna with ref_fill over 6 shape-and-axis pairs, 2 directions, 4 layouts and both par
// settings, which makes 96 calls per element type.
template <class T>
void check_fill_type() {
  // The fixed seed makes a failure repeat with the same cells on the next run.
  std::mt19937_64 rng(3);
  for (Shape shape : {Shape{40}, Shape{6, 7}, Shape{3, 4, 5}}) {
    std::vector<T> v = random_cells<T>(shape_size(shape), rng);
    NdArray<T> src = make(v, shape);
    for (size_t axis = 0; axis < shape.size(); ++axis)
      for (bool backward : {false, true}) {
        // The reference is computed once from the plain row-major data, outside the layout loop,
        // so all four layouts are held to the same answer.
        const std::vector<T> want = ref_fill(v, shape, axis, backward);
        for (int lay = 0; lay < 4; ++lay)
          for (bool par : {false, true}) {
            ArrOk in = in_layout(src, lay);
            ArrOk got = fillna(in, backward ? FillMethod::Bfill : FillMethod::Ffill, std::nullopt,
                               static_cast<int32_t>(axis), par);
            const std::vector<T> g = values<T>(got);
            // Compared by bits because cells that stay unfilled may hold a present NaN, which ==
            // would report as different from itself.
            for (size_t i = 0; i < g.size(); ++i) CHECK(same_bits(g[i], want[i]));
            // the source is untouched
            const std::vector<T> again = values<T>(in);
            // A fill that wrote through its input would also spoil the data for the following
            // combinations, so the input is read back after each call.
            for (size_t i = 0; i < v.size(); ++i) CHECK(same_bits(again[i], v[i]));
          }
      }
  }
}

}  // namespace

TEST(fillna_of_every_nullable_type_in_every_layout) {
  check_fill_type<O<double>>();
  check_fill_type<O<float>>();
  check_fill_type<O<int32_t>>();
  check_fill_type<O<int64_t>>();
  check_fill_type<O<uint64_t>>();
}

TEST(fillna_value_converts_to_the_element_type) {
  const std::vector<O<int32_t>> lane = {std::nullopt, O<int32_t>(5), std::nullopt};
  // The method says Ffill, yet the given value wins: the last cell takes the value below and not
  // the 5 that stands before it.
  auto fill_i32 = [&](double v) { return values<O<int32_t>>(fillna(owned1(lane), FillMethod::Ffill, FillValue{v}, 0, false)); };
  // Conversion to an integer drops the fraction, 2.9 to 2, and the cell that was already valid
  // keeps its 5.
  CHECK(fill_i32(2.9)[0] == O<int32_t>(2) && fill_i32(2.9)[1] == O<int32_t>(5));
  // A value below the range stops at the smallest int32 instead of wrapping.
  CHECK(fill_i32(-1e20)[2] == O<int32_t>(INT32_MIN));
  // NaN has no integer counterpart and becomes a present 0, so the cell no longer counts as
  // missing.
  CHECK(fill_i32(nan())[0] == O<int32_t>(0));
  auto u = values<O<uint64_t>>(fillna(owned1(std::vector<O<uint64_t>>{std::nullopt}), FillMethod::Vfill, FillValue{-3.0}, 0, false));
  CHECK(u[0] == O<uint64_t>(0));
  // Both kinds of gap, the null and the present NaN, are filled, and the double 0.1 is rounded to
  // the nearest float.
  auto f = values<O<float>>(fillna(owned1(std::vector<O<float>>{std::nullopt, O<float>(nan())}), FillMethod::Vfill, FillValue{0.1}, 0, false));
  CHECK(f[0] == O<float>(0.1f) && f[1] == O<float>(0.1f));
  // a NaN fill value in a nullable float is a present NaN: still missing
  auto g = values<O<double>>(fillna(owned1(std::vector<O<double>>{std::nullopt}), FillMethod::Vfill, FillValue{nan()}, 0, false));
  CHECK(g[0].has_value() && std::isnan(*g[0]));
  // an integer fill reaches 64-bit integers exactly, saturated to the type's range
  const int64_t big = (int64_t(1) << 62) + 1;
  // The fill carries the number twice, as a double and as a wide integer. 2^62 + 1 has no exact
  // double and would round to 2^62, so the first check below passes only if the integer is used.
  auto fill_i64 = [&](__int128 w) {
    return values<O<int64_t>>(fillna(owned1(std::vector<O<int64_t>>{std::nullopt}), FillMethod::Vfill,
                                     FillValue{double(w), w}, 0, false))[0];
  };
  CHECK(fill_i64(big) == O<int64_t>(big));
  CHECK(fill_i64(__int128(1) << 70) == O<int64_t>(INT64_MAX));
  CHECK(fill_i64(-(__int128(1) << 70)) == O<int64_t>(INT64_MIN));
}

TEST(clip_of_nullable_and_unsigned_types) {
  // Clipping leaves gaps as they are: the null stays null and the present NaN stays a present NaN,
  // while -5 rises to 0 and 9 drops to 1.
  auto f32 = values<O<float>>(clip(owned1(std::vector<O<float>>{std::nullopt, O<float>(-5), O<float>(nan()), O<float>(0.5f), O<float>(9)}), 0, 1, 0, false));
  CHECK(!f32[0] && f32[1] == O<float>(0) && std::isnan(*f32[2]) && f32[3] == O<float>(0.5f) && f32[4] == O<float>(1));
  // Fractional bounds on an integer type act as the integers just inside them, so -1.5..3.7 works
  // as -1..3 and no result falls outside the asked range.
  auto i32 = values<O<int32_t>>(clip(owned1(std::vector<O<int32_t>>{std::nullopt, O<int32_t>(-5), O<int32_t>(2), O<int32_t>(9)}), -1.5, 3.7, 0, true));
  CHECK(!i32[0] && i32[1] == O<int32_t>(-1) && i32[2] == O<int32_t>(2) && i32[3] == O<int32_t>(3));
  // Bounds beyond both ends of the unsigned range leave all values alone. A wrapped -2 would
  // become a huge lower bound and lift the 0.
  auto u = values<O<uint64_t>>(clip(owned1(std::vector<O<uint64_t>>{O<uint64_t>(0), O<uint64_t>(7)}), -2, 1e30, 0, false));
  CHECK(u[0] == O<uint64_t>(0) && u[1] == O<uint64_t>(7));
  // The bounds are compared as doubles. Narrowed to float first, both would be 1 and the wrong
  // order would go unnoticed.
  CHECK_THROWS(StrError, "min must smaller than max", clip(owned1(std::vector<O<float>>{O<float>(1)}), 1.0000000001, 1.0, 0, false));
  // The array is empty, so the refusal comes from the bounds and the element type, not from a
  // cell.
  CHECK_THROWS(StrError, "no value of OptUsize lies between", clip(owned1(std::vector<O<uint64_t>>{}), -2, -1, 0, false));
}

TEST(dropna_and_where_of_nullable_types) {
  auto d = values<O<int32_t>>(dropna(owned1(std::vector<O<int32_t>>{std::nullopt, O<int32_t>(5), std::nullopt}), 0, false, false));
  CHECK(d.size() == 1 && d[0] == O<int32_t>(5));
  // Rows are {1, null} and {NaN, 2}: each row and each column has one gap and one value. Dropping
  // on a single gap empties the array, while dropping wholly missing columns removes none.
  ArrOk m = owned(std::vector<O<float>>{O<float>(1), std::nullopt, O<float>(nan()), O<float>(2)}, Shape{2, 2});
  CHECK(dropna(m, 0, false, false).shape() == Shape({0, 2}));
  CHECK(dropna(m, 1, true, true).shape() == Shape({2, 2}));
  // The mask is false throughout, so both cells come from the 0.5. The result type must hold a
  // null and a fraction, hence a nullable double.
  ArrOk w = where_(owned1(std::vector<O<int32_t>>{O<int32_t>(1), std::nullopt}), owned1(std::vector<bool>{false, false}),
                   ArrOk(NdArray<double>::scalar(0.5)), false);
  CHECK(w.dtype() == DataType::OptF64);
  CHECK(values<O<double>>(w)[0] == O<double>(0.5));
  // int32 with uint64 gives int64, and 2^40 shows that the other value is not squeezed through 32
  // bits.
  ArrOk wide = where_(owned1(std::vector<int32_t>{1, 2}), owned1(std::vector<bool>{true, false}),
                      ArrOk(NdArray<uint64_t>::scalar(uint64_t{1} << 40)), false);
  CHECK(wide.dtype() == DataType::I64 && values<int64_t>(wide)[1] == int64_t{1} << 40);
  ArrOk p = put_mask(owned1(std::vector<O<int32_t>>{O<int32_t>(1), O<int32_t>(2)}), owned1(std::vector<bool>{false, true}),
                     owned1(std::vector<O<int32_t>>{std::nullopt}), 0, false);
  CHECK(values<O<int32_t>>(p)[0] == O<int32_t>(1) && !values<O<int32_t>>(p)[1]);
}

TEST(select_with_optional_positions) {
  auto idx = [](std::vector<O<uint64_t>> v) { return owned1(std::move(v)); };
  const auto some = [](uint64_t x) { return O<uint64_t>(x); };
  ArrOk ints = owned1(std::vector<int64_t>{10, 20, 30});
  // An int64 cell cannot be missing, so a missing position turns the result into doubles with NaN
  // there.
  ArrOk got = select(ints, idx({some(1), std::nullopt, some(0)}), 0, true);
  CHECK(got.dtype() == DataType::F64);
  auto g = values<double>(got);
  CHECK(g[0] == 20 && std::isnan(g[1]) && g[2] == 10);
  // texts show an unmatched row as "None"; Usize and Bool refuse a missing position
  auto unmatched = values<std::string>(select(owned1(std::vector<std::string>{"ab", "c"}), idx({some(1), std::nullopt}), 0, true));
  CHECK(unmatched == (std::vector<std::string>{"c", "None"}));
  CHECK_THROWS(StrError, "in an array of Usize", select(owned1(std::vector<uint64_t>{5, 0, 7}), idx({std::nullopt, some(1)}), 0, true));
  CHECK_THROWS(StrError, "in an array of Bool", select(owned1(std::vector<bool>{true}), idx({std::nullopt}), 0, true));
  CHECK_THROWS(StrError, "index 3 is out of bounds for axis 0 with size 3", select(ints, idx({some(3)}), 0, true));
  // Without gaps, positions may repeat and come in free order, and the output follows them.
  auto s = values<std::string>(select(owned1(std::vector<std::string>{"ab", "c"}), idx({some(1), some(0), some(1)}), 0, true));
  CHECK(s == (std::vector<std::string>{"c", "ab", "c"}));
  // date-times and time-deltas take their missing value; a zero-dimensional index drops the axis
  ArrOk two = owned(std::vector<double>{1, 2, 3, 4, 5, 6}, Shape{2, 3});
  ArrOk single = select(two, ArrOk(NdArray<O<uint64_t>>::scalar(std::nullopt)), 1, true);
  CHECK(single.shape() == Shape({2}));
  CHECK(std::isnan(values<double>(single)[0]));
  // Axis -1 is the columns. Column 2 gives 3 and 6, the missing position gives a NaN column, so
  // the row-major result is 3, NaN, 6, NaN.
  ArrOk cols = select(two, idx({some(2), std::nullopt}), -1, true);
  auto c = values<double>(cols);
  CHECK(cols.shape() == Shape({2, 2}) && c[0] == 3 && std::isnan(c[1]) && c[2] == 6);
  auto td = values<TimeDelta>(select(owned1(std::vector<TimeDelta>{TimeDelta{}}), idx({std::nullopt}), 0, true));
  CHECK(td[0].is_nat());
}

TEST(filter_and_take_agree_across_par_and_layouts) {
  std::mt19937_64 rng(9);
  std::uniform_real_distribution<double> u(-1, 1);
  const Shape shape{30, 20, 9};
  std::vector<double> v(shape_size(shape));
  for (auto& x : v) x = u(rng);
  NdArray<double> src = make(v, shape);
  for (size_t axis = 0; axis < 3; ++axis) {
    std::vector<uint8_t> mask(shape[axis]);
    for (auto& b : mask) b = static_cast<uint8_t>(rng() % 3);  // 0, 1 and 2: any non-zero byte keeps
    const NdView<const uint8_t> mv(mask.data(), Shape{mask.size()});
    // The baseline is filter_mask itself, sequential on layout 0. The test therefore shows
    // agreement between the paths, not correctness against a separate reference.
    const std::vector<double> want = values<double>(filter_mask(in_layout(src, 0), mv, static_cast<int32_t>(axis), false));
    for (int lay = 0; lay < 4; ++lay) {
      ArrOk got = filter_mask(in_layout(src, lay), mv, static_cast<int32_t>(axis), true);
      const std::vector<double> g = values<double>(got);
      // Comes before the loop because want is indexed by the length of g.
      CHECK(g.size() == want.size());
      for (size_t i = 0; i < g.size(); ++i) CHECK(same_bits(g[i], want[i]));
    }
  }
}

namespace {

// An operation that ignores its input and counts its runs through the pointer, so the counter must
// outlive the expression. The two arrays differ in type and shape, so a mixed-up pick shows.
Expr::Op counting_list(int* runs) {
  return [runs](Data, const Context&) -> Data {
    ++*runs;
    std::vector<ArrOk> list;
    list.push_back(owned1(std::vector<double>{1, 2}));
    list.push_back(owned(std::vector<int64_t>{1, 2, 3, 4}, Shape{2, 2}));
    return Data(std::move(list));
  };
}

}  // namespace

TEST(split_outputs_pick_their_array_and_share_one_evaluation) {
  int runs = 0;
  Expr node = Expr::leaf(Data(owned1(std::vector<double>{0}))).then(counting_list(&runs));
  std::vector<Expr> parts = own::split_arr_vec(node, 2);
  CHECK_EQ(parts.size(), size_t{2});
  // The second part is evaluated first, so sharing cannot depend on asking for the parts in order.
  ArrOk b = parts[1].view_arr(nullptr);
  ArrOk a = parts[0].view_arr(nullptr);
  CHECK_EQ(runs, 1);
  CHECK(values<double>(a) == (std::vector<double>{1, 2}));
  CHECK(b.shape() == Shape({2, 2}) && b.kind() == StorageKind::Owned);
  // a single array counts as a list of one
  Expr one = Expr::leaf(Data(owned1(std::vector<double>{7}))).then(own::pick(0));
  CHECK(values<double>(one.view_arr(nullptr)) == std::vector<double>{7});
  // Building the expression with a position past the end succeeds. The error comes on evaluation
  // and reports position 1 as a need for 2 arrays.
  Expr beyond = Expr::leaf(Data(owned1(std::vector<double>{7}))).then(own::pick(1));
  CHECK_THROWS(StrError, "the output has 1 arrays, not 2", beyond.view_arr(nullptr));
}
