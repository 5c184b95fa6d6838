// Strided views, storage kinds, the array of any element type and its text form.
#include <numeric>

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "check.hpp"
#include "zandor/base/apply.hpp"
#include "zandor/core/arrok.hpp"

using namespace vornix;

namespace {

// Fills the buffer in memory order with 1, 2, 3 and so on, so a value tells where its element
// sits: in shape {2, 3, 4} the element at i, j, k is 1 + 12i + 4j + k. Many expected numbers below
// come from this formula.
NdArray<double> iota_array(Shape shape) {
  NdArray<double> a = NdArray<double>::uninit(shape);
  std::iota(a.data(), a.data() + a.size(), 1.0);
  return a;
}

// Lists the elements in the view's logical order with the last axis fastest, whatever the strides
// are. Two views with different memory layouts but equal elements therefore give equal vectors.
template <class T>
std::vector<T> row_major(const NdView<const T>& v) {
  std::vector<T> out;
  for_each_ptr(v, [&](const T* p) { out.push_back(*p); });
  return out;
}

}  // namespace

TEST(broadcast_shapes_follows_numpy) {
  // Shapes line up at their last axis: {4} is read as {1, 4}, and each axis of length 1 stretches
  // to the other's length, which gives {3, 4}.
  auto s = broadcast_shapes(Shape{3, 1}, Shape{4});
  CHECK(s && *s == (Shape{3, 4}));
  // 3 and 4 differ and neither is 1, so the result is empty; it has to be tested before it is
  // dereferenced.
  CHECK(!broadcast_shapes(Shape{3}, Shape{4}));
  CHECK(*broadcast_shapes(Shape{}, Shape{2, 2}) == (Shape{2, 2}));
  // An axis of length 1 also stretches to 0, so the result is {0} and not the larger length.
  CHECK(*broadcast_shapes(Shape{0}, Shape{1}) == (Shape{0}));
}

TEST(smallvec_spills_past_four_axes) {
  Shape s{1, 2, 3, 4, 5, 6};
  // The copy needs storage of its own: t grows to seven entries and is then moved from, while s
  // must still hold six entries whose product is 720.
  Shape t = s;
  t.push_back(7);
  CHECK_EQ(s.size(), 6u);
  CHECK_EQ(t.size(), 7u);
  CHECK_EQ(t[6], 7u);
  Shape moved = std::move(t);
  CHECK_EQ(moved[5], 6u);
  CHECK_EQ(shape_size(s), 720u);
}

TEST(views_slice_permute_and_reverse) {
  NdArray<double> a = iota_array(Shape{2, 3});  // [[1,2,3],[4,5,6]]
  NdView<const double> v = a.view;
  CHECK(v.is_c_contiguous());
  CHECK(!v.is_f_contiguous());
  // Reversing the axes swaps shape and strides and moves no data: {2, 3} with strides {3, 1}
  // becomes {3, 2} with strides {1, 3}, so the same buffer now reads 1, 4, 2, 5, 3, 6.
  NdView<const double> t = v.reversed_axes();
  CHECK(t.is_f_contiguous());
  CHECK((row_major(t) == std::vector<double>{1, 4, 2, 5, 3, 6}));
  // The arguments are axis, start, stop and step. Here a stop of -1 means one place before the
  // first element, not the last element as in Python, so the walk visits columns 2, 1, 0.
  NdView<const double> rev = v.slice_axis(1, 2, -1, -1);  // columns reversed
  CHECK((row_major(rev) == std::vector<double>{3, 2, 1, 6, 5, 4}));
  // A reversed axis still covers its memory without gaps, so a contiguous block exists. Step 2
  // below leaves out the values 2 and 5 inside the span, so there is none.
  CHECK(rev.contiguous_block().has_value());
  NdView<const double> every_other = v.slice_axis(1, 0, 3, 2);
  CHECK((row_major(every_other) == std::vector<double>{1, 3, 4, 6}));
  CHECK(!every_other.contiguous_block().has_value());
  auto b = NdView<const double>(v.ptr, Shape{3}, Strides{1}).broadcast_to(Shape{2, 3});
  CHECK(b && (row_major(*b) == std::vector<double>{1, 2, 3, 1, 2, 3}));
  // The last axis has length 3 and cannot stretch to 4, so the result is empty; above, a new
  // leading axis only repeats the same three elements.
  CHECK(!NdView<const double>(v.ptr, Shape{3}, Strides{1}).broadcast_to(Shape{2, 4}));
}

TEST(lanes_along_every_axis) {
  NdArray<double> a = iota_array(Shape{2, 3, 4});
  NdView<const double> v = a.view;
  // A lane runs along one axis, so the number of lanes is the product of the other lengths: 3 * 4
  // = 12 for axis 0 and 2 * 3 = 6 for axis 2.
  CHECK_EQ(v.lane_count(0), 12u);
  CHECK_EQ(v.lane_count(2), 6u);
  // Lanes are numbered in row-major order over the remaining axes. Along axis 1 these are i and k
  // with lengths 2 and 4, so lane 5 is 1 * 4 + 1; it holds 14, 18, 22.
  Lane<const double> l = v.lane(1, 5);  // i=1, k=1
  CHECK_EQ(l.size(), 3u);
  CHECK_EQ(l[0], 14.0);
  CHECK_EQ(l[2], 22.0);
  // lane sums along axis 0 equal numpy's a.sum(0)
  NdArray<double> s = reduce_lanes<double>(v, 0, false, [](auto lane) {
    double t = 0;
    for (size_t i = 0; i < lane.size(); ++i) t += lane[i];
    return t;
  });
  CHECK(s.shape() == (Shape{3, 4}));
  // Lane 0 along axis 0 joins the elements at 0,0,0 and 1,0,0, which lie 12 places apart.
  CHECK_EQ(s.data()[0], 1.0 + 13.0);
  NdArray<double> p = reduce_lanes<double>(v, 0, true, [](auto lane) {
    // The total is local to each call, so lanes share no state and the result must not depend on
    // the flag, which is the only difference from the reduction above.
    double t = 0;
    for (size_t i = 0; i < lane.size(); ++i) t += lane[i];
    return t;
  });
  CHECK(row_major(s.view.as_const()) == row_major(p.view.as_const()));
}

TEST(map_lanes_keeps_layout_and_matches_parallel) {
  NdArray<double> a = iota_array(Shape{3, 4});
  NdView<const double> f = a.view.as_const().reversed_axes();  // Fortran-order 4x3
  auto cumsum = [](auto in, auto out) {
    double t = 0;
    // The assignment groups from the right: t is increased first and the new total is then stored,
    // so a lane 1, 5, 9 becomes 1, 6, 15.
    for (size_t i = 0; i < in.size(); ++i) out[i] = t += in[i];
  };
  NdArray<double> seq = map_lanes<double>(f, 1, false, cumsum);
  NdArray<double> par = map_lanes<double>(f, 1, true, cumsum);
  // The result takes over the input's strides {1, 4} and so stays column-major. Comparing elements
  // alone would not notice a switch to row-major.
  CHECK(seq.view.strides == f.strides);
  CHECK((row_major(seq.view.as_const()) == std::vector<double>{1, 6, 15, 2, 8, 18, 3, 10, 21, 4, 12, 24}));
  CHECK(row_major(seq.view.as_const()) == row_major(par.view.as_const()));
}

TEST(copies_keep_contiguous_layouts_else_row_major) {
  NdArray<double> a = iota_array(Shape{2, 3});
  ArbArray<double> view = ArbArray<double>::borrowed(a.view.reversed_axes(), a.buf);
  NdArray<double> t = view.to_owned();
  // The transposed view has no gaps, so the copy may keep its layout with strides {1, 3}.
  CHECK(t.view.strides == (Strides{1, 3}));
  ArbArray<double> cols = ArbArray<double>::borrowed(a.view.slice_axis(1, 0, 3, 2), a.buf);
  NdArray<double> c = cols.to_owned();
  // Taking columns 0 and 2 leaves gaps in memory. The copy packs the four elements in row-major
  // order, so strides {3, 2} become {2, 1}.
  CHECK(c.view.strides == (Strides{2, 1}));
  CHECK((row_major(c.view.as_const()) == std::vector<double>{1, 3, 4, 6}));
  ArbArray<double> rev = ArbArray<double>::borrowed(a.view.slice_axis(1, 2, -1, -1), a.buf);
  // A reversed axis counts as contiguous, so the copy keeps the stride of -1. Code that receives
  // such an array can't assume that its first element has the lowest address.
  CHECK(rev.to_owned().view.strides == (Strides{3, -1}));
}

TEST(into_owned_moves_owned_buffers_and_copies_views) {
  NdArray<double> a = iota_array(Shape{4});
  const double* p = a.data();
  ArbArray<double> owned(std::move(a));
  NdArray<double> moved = std::move(owned).into_owned();
  // The array was moved into owned, which leaves one holder of the buffer, so the buffer is handed
  // on and the address stays the same. In the borrowed case below, moved still holds the buffer
  // and a copy has to be made.
  CHECK_EQ(moved.data(), p);
  ArbArray<double> view = ArbArray<double>::borrowed(moved.view, moved.buf);
  NdArray<double> copied = std::move(view).into_owned();
  CHECK(copied.data() != p);
}

TEST(view_mut_never_writes_borrowed_memory) {
  NdArray<double> a = iota_array(Shape{3});
  ArbArray<double> view = ArbArray<double>::borrowed(a.view, a.buf);
  // Asking for a mutable view first replaces the borrow with an owned copy. The write lands in
  // that copy, the kind changes to Owned, and a keeps its 1.0.
  view.view_mut().ptr[0] = 100;
  CHECK_EQ(a.data()[0], 1.0);
  CHECK(view.kind() == StorageKind::Owned);
  // a writable borrow is not written either: the caller's memory stays as it was
  ArbArray<double> wview = ArbArray<double>::borrowed_mut(a.view, a.buf);
  wview.view_mut().ptr[0] = 100;
  CHECK_EQ(a.data()[0], 1.0);
  CHECK(wview.kind() == StorageKind::Owned);
  // a broadcast view on a base becomes a fresh dense array
  NdArray<double> one = NdArray<double>::full(Shape{1}, 7.0);
  // All six logical elements share one address here. Writing through this view would change every
  // one of them, so view_mut has to lay out six separate elements before the caller writes the
  // first.
  NdView<const double> bview = *one.view.as_const().broadcast_to(Shape{2, 3});
  ArbArray<double> on_base = ArbArray<double>::view_on_base(ArbArray<double>(one), bview);
  NdView<double> w = on_base.view_mut();
  w.ptr[0] = 1;
  CHECK(w.strides == (Strides{3, 1}));
  CHECK((row_major(on_base.view()) == std::vector<double>{1, 7, 7, 7, 7, 7}));
}

TEST(owned_buffer_shared_with_a_reader_is_copied_before_writing) {
  ArbArray<double> owned(iota_array(Shape{3}));
  std::shared_ptr<void> reader = owned.keep_alive();  // a numpy array handed out earlier
  const double* before = owned.view().ptr;
  // The buffer is owned but has a second holder, so view_mut must copy before writing. The reader
  // has to live to the end of the test: it keeps the old buffer alive, which makes the read
  // through before valid.
  owned.view_mut().ptr[0] = 50;
  CHECK(owned.view().ptr != before);
  CHECK_EQ(before[0], 1.0);
}

TEST(fortran_copy_is_always_column_major) {
  NdArray<double> a = iota_array(Shape{2, 3});
  ArbArray<double> view = ArbArray<double>::borrowed(a.view, a.buf);
  NdArray<double> f = std::move(view).into_fortran_owned();
  CHECK(f.view.strides == (Strides{1, 2}));
  // The raw buffer is read here instead of calling row_major, because the order in memory is what
  // is being checked; row_major would give the same list for any layout.
  CHECK((std::vector<double>(f.data(), f.data() + 6) == std::vector<double>{1, 4, 2, 5, 3, 6}));
  // reversed rows must not keep a negative stride
  ArbArray<double> rev = ArbArray<double>::borrowed(a.view.slice_axis(0, 1, -1, -1), a.buf);
  NdArray<double> g = std::move(rev).into_fortran_owned();
  CHECK(g.view.strides == (Strides{1, 2}));
  // The reversed rows are [[4, 5, 6], [1, 2, 3]], and reading them column by column gives 4, 1, 5,
  // 2, 6, 3.
  CHECK((std::vector<double>(g.data(), g.data() + 6) == std::vector<double>{4, 1, 5, 2, 6, 3}));
  ArbArray<double> owned(iota_array(Shape{2, 3}));
  // Owning the buffer isn't enough to hand it on unchanged: this array starts out row-major and
  // still has to come back column-major.
  CHECK(std::move(owned).into_fortran_owned().view.is_f_contiguous());
}

TEST(arrok_reports_types_and_sizes) {
  // The length is the product of the axes, so a single zero axis makes it 0 while the array keeps
  // three axes. A scalar has no axes, and the empty product gives it length 1.
  ArrOk a(NdArray<int64_t>::full(Shape{3, 0, 2}, 0));
  CHECK_EQ(a.len(), 0u);
  CHECK_EQ(a.ndim(), 3u);
  ArrOk s(NdArray<double>::scalar(1.5));
  CHECK_EQ(s.len(), 1u);
  CHECK_EQ(s.ndim(), 0u);
  CHECK_EQ(std::string(ArrOk(NdArray<std::string>::scalar("a")).dtype_name()), "String");
  CHECK_EQ(std::string(ArrOk(NdArray<std::string_view>::scalar("a")).dtype_name()), "Str");
  CHECK_EQ(std::string(ArrOk(NdArray<Opt<uint64_t>>::scalar(1)).dtype_name()), "OptUsize");
  // The tag equals the index of the held alternative in the variant, as the move test below
  // checks, so reordering the alternatives would change this number.
  CHECK_EQ(ArrOk(NdArray<VecUsize>::scalar({})).tag(), 12u);
  CHECK(dtype_is_int(DataType::OptUsize) && !dtype_is_int(DataType::Bool) && !dtype_is_int(DataType::VecUsize));
  CHECK(dtype_is_float(DataType::OptF32) && !dtype_is_float(DataType::I32));
}

TEST(arrok_moves_carry_shape_strides_and_owner) {
  // moves relocate the bytes: shapes held inline and on the heap (past four
  // axes), owned and borrowed storage, elements that own memory
  auto owner = std::make_shared<std::vector<double>>(64, 2.5);
  const std::vector<ArrOk> cases = {
      ArrOk(NdArray<double>::scalar(1.5)),
      ArrOk(iota_array(Shape{3, 4})),
      ArrOk(iota_array(Shape{2, 1, 3, 1, 2, 2})),
      ArrOk(ArbArray<double>::borrowed(NdView<const double>(owner->data(), Shape{2, 2, 2, 2, 2, 2}), owner)),
      ArrOk(NdArray<std::string>::full(Shape{5}, std::string(40, 'x'))),
  };
  for (const ArrOk& c : cases) {
    // The moves run on a copy, so c stays untouched and supplies the expected shape, strides, kind
    // and text after each step.
    ArrOk src = c;
    const auto held = c.variant().index();
    ArrOk dst(std::move(src));
    CHECK_EQ(dst.tag(), held);
    CHECK(dst.shape() == c.shape() && dst.strides() == c.strides());
    CHECK_EQ(dst.kind(), c.kind());
    CHECK_EQ(arrok_text(dst), arrok_text(c));
    // the source is left an empty borrow that owns nothing
    CHECK_EQ(src.kind(), StorageKind::View);
    CHECK_EQ(src.ndim(), 0u);
    // assigning over a held array releases it; assigning to itself keeps it
    ArrOk other(iota_array(Shape{7}));
    other = std::move(dst);
    CHECK_EQ(arrok_text(other), arrok_text(c));
    ArrOk& alias = other;
    // This is a move assignment onto itself. An assignment that released its target before reading
    // the source would lose the array here.
    other = std::move(alias);
    CHECK_EQ(arrok_text(other), arrok_text(c));
    // src was emptied by the first move and must still accept a new array.
    src = std::move(other);
    CHECK_EQ(arrok_text(src), arrok_text(c));
  }
  // the borrowed case's owner is held once by the table, and by nothing moved
  CHECK_EQ(owner.use_count(), 2);
  std::vector<ArrOk> grown;
  for (int i = 0; i < 40; ++i) grown.push_back(ArrOk(iota_array(Shape{2, 3, 1, 1, 2})));  // reallocations move
  for (const ArrOk& a : grown) CHECK_EQ(arrok_text(a), arrok_text(ArrOk(iota_array(Shape{2, 3, 1, 1, 2}))));
}

TEST(dispatch_stops_on_unsupported_types) {
  ArrOk b(NdArray<bool>::full(Shape{2}, true));
  // bool is not among the NumericTypes, so dispatch throws and the callback isn't run; for the
  // double array below it returns the callback's result.
  CHECK_THROWS(StrError, "not implemented: Not supported dtype in match_exprs",
               dispatch<NumericTypes>(b, [](const auto& a) { return a.size(); }));
  ArrOk f(NdArray<double>::full(Shape{2}, 1.0));
  CHECK_EQ(dispatch<NumericTypes>(f, [](const auto& a) { return a.size(); }), 2u);
}

TEST(missing_value_rules) {
  CHECK(is_missing(std::numeric_limits<double>::quiet_NaN()));
  // An optional is missing only when it is empty. A NaN held inside it counts as a present value,
  // whereas a plain double NaN is missing.
  CHECK(!is_missing(Opt<double>(std::numeric_limits<double>::quiet_NaN())));
  // The months field alone marks a missing duration; the 5 in the seconds field doesn't make it
  // present.
  CHECK(is_missing(TimeDelta{TimeDelta::kNatMonths, 5, 0}));
  // An empty unsigned optional becomes 0, while the signed ones throw. Code that must tell None
  // from 0 has to test before calling plain_value.
  CHECK_EQ(plain_value(Opt<uint64_t>()), 0u);
  CHECK_THROWS(StrError, "dtype i64 can not be None", plain_value(Opt<int64_t>()));
  CHECK_THROWS(StrError, "dtype i32 can not be None", plain_value(Opt<int32_t>()));
  CHECK_THROWS(StrError, "Can not cast None to bool", missing_v<bool>());
  CHECK_THROWS(Panic, "This type of number doesn't have NaN value", missing_v<int64_t>());
}

TEST(text_form_of_arrays) {
  NdArray<double> f = NdArray<double>::from_vector({1.0, 2.5});
  CHECK_EQ(arrok_text(ArrOk(f)), "ArrayOwned([1.0, 2.5])");
  CHECK_EQ(arrok_text(ArrOk(ArbArray<double>::borrowed(f.view, f.buf))), "ArrayView([1.0, 2.5])");
  CHECK_EQ(arrok_text(ArrOk(NdArray<int64_t>::scalar(7))), "ArrayOwned(7)");
  CHECK_EQ(values_text(ArrOk(NdArray<double>::uninit(Shape{0}))), "[]");
  // An empty array prints one pair of brackets per axis, so shape {3, 0} gives "[[]]" and not
  // three empty rows.
  CHECK_EQ(values_text(ArrOk(NdArray<double>::uninit(Shape{3, 0}))), "[[]]");
  NdArray<int64_t> big = NdArray<int64_t>::uninit(Shape{500});
  std::iota(big.data(), big.data() + 500, 0);
  CHECK_EQ(values_text(ArrOk(big)), "[0, 1, 2, 3, 4, ..., 495, 496, 497, 498, 499]");
  NdArray<int64_t> m = NdArray<int64_t>::from_vector({1, 2, 3, 4});
  // from_vector gives a single axis. Replacing the view reads the same four elements as two rows,
  // so the new shape must not span more elements than the buffer holds.
  m.view = NdView<int64_t>(m.data(), Shape{2, 2});
  CHECK_EQ(values_text(ArrOk(m)), "[[1, 2],\n [3, 4]]");
  NdArray<int64_t> cube = NdArray<int64_t>::uninit(Shape{2, 1, 2});
  std::iota(cube.data(), cube.data() + 4, 0);
  // Rows are parted by a comma and a line break, blocks by one more blank line, and each continued
  // line is indented by the number of brackets still open.
  CHECK_EQ(values_text(ArrOk(cube)), "[[[0, 1]],\n\n [[2, 3]]]");
  CHECK_EQ(values_text(ArrOk(NdArray<Opt<int64_t>>::from_vector({std::nullopt, 3}))), "[None, 3]");
  // Optional doubles print differently from plain ones: 2.0 appears as 2, and 1e20 is written out
  // in full digits, while a plain double keeps its ".0" and uses an exponent at 1e16.
  CHECK_EQ(values_text(ArrOk(NdArray<Opt<double>>::from_vector({2.0, std::nullopt}))), "[2, None]");
  CHECK_EQ(values_text(ArrOk(NdArray<Opt<double>>::from_vector({1e20, 0.1}))), "[100000000000000000000, 0.1]");
  CHECK_EQ(values_text(ArrOk(NdArray<double>::from_vector({1e16, 1.5e-5, -2e20, 0.5}))), "[1e16, 1.5e-5, -2e20, 0.5]");
  CHECK_EQ(values_text(ArrOk(NdArray<bool>::from_vector({true, false}))), "[true, false]");
  CHECK_EQ(values_text(ArrOk(NdArray<VecUsize>::from_vector({VecUsize{1, 2}}))), "[[1, 2]]");
  // an element's own text never cuts the array text short
  CHECK_EQ(values_text(ArrOk(NdArray<std::string>::from_vector({"a, shape=b", "c"}))), "[\"a, shape=b\", \"c\"]");
  // The element is a q, a double quote and a backslash; the text puts a backslash before each of
  // the last two.
  CHECK_EQ(values_text(ArrOk(NdArray<std::string>::from_vector({"q\"\\"}))), "[\"q\\\"\\\\\"]");
  CHECK_EQ(values_text(ArrOk(NdArray<TimeDelta>::from_vector({TimeDelta{0, 86400, 0}}))),
           "[TimeDelta { months: 0, inner: Duration { secs: 86400, nanos: 0 } }]");
  OptDateTime dt{1675157400, 250000000};  // 2023-01-31 09:30:00.250
  CHECK_EQ(values_text(ArrOk(NdArray<OptDateTime>::from_vector({dt, OptDateTime::none()}))),
           "[2023-01-31 09:30:00.250, None]");
}

TEST(text_elides_large_arrays_per_axis) {
  NdArray<int64_t> cube = NdArray<int64_t>::uninit(Shape{20, 20, 20});
  std::iota(cube.data(), cube.data() + 8000, 0);
  std::string t = values_text(ArrOk(cube));
  // 3 + 3 blocks, each with 5 + 5 rows of 5 + 5 elements
  size_t blocks = 0, pos = 0;
  while ((pos = t.find("\n\n", pos)) != std::string::npos) ++blocks, ++pos;
  CHECK_EQ(blocks, 6u);  // 7 entries (3, "...", 3) give 6 separators
  CHECK(t.find("[[[0, 1, 2, 3, 4, ..., 15, 16, 17, 18, 19],") == 0);
  // A row of ten is exactly the 5 + 5 elements that an elided row would show, so it prints whole.
  NdArray<int64_t> small = NdArray<int64_t>::uninit(Shape{10, 10, 10});
  std::iota(small.data(), small.data() + 1000, 0);
  std::string s = values_text(ArrOk(small));
  CHECK(s.find("[[[0, 1, 2, 3, 4, 5, 6, 7, 8, 9],") == 0);
}

TEST(select_along_axis_checks_bounds_and_copies) {
  NdArray<int64_t> a = NdArray<int64_t>::from_vector({10, 20, 30});
  // Indices may repeat and come in any order; the result follows the list, so its length is that
  // of idx and not of the source axis.
  std::vector<uint64_t> idx{2, 0, 2};
  ArrOk r = select_along_axis(ArrOk(a), 0, idx);
  CHECK_EQ(values_text(r), "[30, 10, 30]");
  // 3 is the first invalid index for an axis of length 3.
  std::vector<uint64_t> bad{3};
  CHECK_THROWS(Panic, "index out of bounds", select_along_axis(ArrOk(a), 0, bad));
  CHECK_THROWS(Panic, "axis", select_along_axis(ArrOk(a), 1, idx));
  // reversed source: index 0 is its first element in view order
  ArbArray<int64_t> rev = ArbArray<int64_t>::borrowed(a.view.slice_axis(0, 2, -1, -1), a.buf);
  std::vector<uint64_t> zero{0, 1};
  CHECK_EQ(values_text(select_along_axis(ArrOk(rev), 0, zero)), "[30, 20]");
  NdArray<int64_t> m = NdArray<int64_t>::uninit(Shape{2, 3});
  std::iota(m.data(), m.data() + 6, 0);
  std::vector<uint64_t> cols{2, 0};
  CHECK_EQ(values_text(select_along_axis(ArrOk(m), 1, cols)), "[[2, 0],\n [5, 3]]");
  std::vector<uint64_t> none;
  // An empty index list is valid and shrinks only the chosen axis, leaving shape {2, 0}.
  CHECK(select_along_axis(ArrOk(m), 1, none).shape() == (Shape{2, 0}));
  std::vector<uint64_t> rows{1, 1, 1};
  CHECK_EQ(values_text(select_along_axis(ArrOk(m), 0, rows)), "[[3, 4, 5],\n [3, 4, 5],\n [3, 4, 5]]");
  // The rank is added to negative axes only and nothing is checked: -1 + 3 is 2, 5 passes through,
  // and -4 + 3 wraps to the largest unsigned value. Callers must compare the result with the rank
  // before using it.
  CHECK_EQ(norm_axis_unchecked(-1, 3), 2u);
  CHECK_EQ(norm_axis_unchecked(5, 3), 5u);
  CHECK_EQ(norm_axis_unchecked(-4, 3), UINT64_MAX);
}

TEST(slice_1d_follows_python_ranges) {
  ArrOk a(NdArray<double>::from_vector({10, 20, 30, 40, 50}));
  CHECK_EQ(values_text(slice_1d(a, 1, 4, 1)), "[20.0, 30.0, 40.0]");
  // A slice of one element gets stride 0, since no second element is ever reached.
  CHECK_EQ(slice_1d(a, 0, 1, 1).strides()[0], 0);
  CHECK_EQ(slice_1d(a, 3, 3, 1).len(), 0u);
  // A start behind the stop gives an empty slice, not an error.
  CHECK_EQ(slice_1d(a, 4, 2, 1).len(), 0u);
  CHECK_EQ(values_text(slice_1d(a, -2, std::nullopt, 1)), "[40.0, 50.0]");
  CHECK_EQ(values_text(slice_1d(a, 0, std::nullopt, 2)), "[10.0, 30.0, 50.0]");
  // Start and stop bound the range first, and the sign of the step then sets the direction. A
  // negative step therefore begins at the range's last element: step -2 over all five gives 50,
  // 30, 10.
  CHECK_EQ(values_text(slice_1d(a, 0, std::nullopt, -1)), "[50.0, 40.0, 30.0, 20.0, 10.0]");
  CHECK_EQ(values_text(slice_1d(a, 0, std::nullopt, -2)), "[50.0, 30.0, 10.0]");
  CHECK(slice_1d(a, 0, 2, 1).kind() == StorageKind::View);
  // For five elements, bounds of 6 and -6 lie outside the array and fail instead of being clamped;
  // a step of 0 fails too.
  CHECK_THROWS(Panic, "", slice_1d(a, 6, std::nullopt, 1));
  CHECK_THROWS(Panic, "", slice_1d(a, -6, std::nullopt, 1));
  CHECK_THROWS(Panic, "", slice_1d(a, 0, -6, 1));
  CHECK_THROWS(Panic, "", slice_1d(a, 0, std::nullopt, 0));
}

TEST(flatten_arrays_iterates_views_in_order) {
  NdArray<int64_t> a = NdArray<int64_t>::from_vector({1, 2, 3, 4});
  std::vector<ArrOk> list;
  list.emplace_back(ArbArray<int64_t>::borrowed(a.view.slice_axis(0, 3, -1, -1), a.buf));  // 4 3 2 1
  list.emplace_back(NdArray<int64_t>::scalar(9));
  list.emplace_back(ArbArray<int64_t>::borrowed(a.view.slice_axis(0, 1, 3, 1), a.buf));  // hidden ends stay hidden
  list.emplace_back(NdArray<int64_t>::uninit(Shape{0}));
  // The four arrays add 4, 3, 2, 1, then 9, then 2, 3, then nothing. A scalar counts as one
  // element and an empty array as none.
  CHECK((flatten_arrays<int64_t>(std::move(list)) == std::vector<int64_t>{4, 3, 2, 1, 9, 2, 3}));
  std::vector<ArrOk> mixed;
  mixed.emplace_back(NdArray<double>::scalar(1.0));
  // No conversion takes place: one array of another element type makes the whole call fail.
  CHECK_THROWS(Panic, "unreachable", flatten_arrays<int64_t>(std::move(mixed)));
}

TEST(object_elements_count_references) {
  // CPython shares small integers, so their counts could not be pinned down; a large value gets an
  // object of its own.
  PyObject* o = PyLong_FromLong(123456789);
  Py_ssize_t before = Py_REFCNT(o);
  {
    NdArray<PyObj> arr = NdArray<PyObj>::full(Shape{3}, PyObj::borrow(o));
    CHECK_EQ(Py_REFCNT(o), before + 3);
    ArbArray<PyObj> view = ArbArray<PyObj>::borrowed(arr.view, arr.buf);
    NdArray<PyObj> copy = view.to_owned();
    // Each array element holds one reference: three in arr and three more in the copy. The
    // borrowed view adds none, and leaving the block must give all six back.
    CHECK_EQ(Py_REFCNT(o), before + 6);
  }
  CHECK_EQ(Py_REFCNT(o), before);
  Py_DECREF(o);
}

#include "zandor/datatype/equality.hpp"

TEST(consecutive_duplicates_are_dropped) {
  std::vector<std::string> s{"a", "a", "b", "a", "", ""};
  Lane<const std::string> lane(s.data(), s.size(), 1);
  // Only neighbours are compared, so the "a" after "b" is kept although "a" came before, and the
  // two empty strings at the end become one.
  CHECK((keep_if_changed(lane) == std::vector<std::string>{"a", "b", "a", ""}));
  std::vector<VecUsize> v{{1, 2}, {1, 2}, {2, 1}, {}};
  CHECK((keep_if_changed(Lane<const VecUsize>(v.data(), v.size(), 1)) == std::vector<VecUsize>{{1, 2}, {2, 1}, {}}));
  CHECK(keep_if_changed(Lane<const std::string>(s.data(), 0, 1)).empty());
}

TEST(python_object_equality) {
  PyObj one = PyObj::steal(PyLong_FromLong(1)), one_f = PyObj::steal(PyFloat_FromDouble(1.0));
  PyObj nan1 = PyObj::steal(PyFloat_FromDouble(NAN)), nan2 = PyObj::steal(PyFloat_FromDouble(NAN));
  CHECK(py_object_eq(one, one_f));
  // These are two separate NaN objects, and Python's equality says they differ. In the lane below,
  // 1 and 1.0 merge while both NaNs stay, which leaves three elements.
  CHECK(!py_object_eq(nan1, nan2));
  std::vector<PyObj> lane{one, one_f, nan1, nan2};
  CHECK_EQ(keep_if_changed(Lane<const PyObj>(lane.data(), lane.size(), 1)).size(), 3u);
  PyRun_SimpleString("class _Bad:\n    def __eq__(self, o): raise ValueError('no')\n");
  PyObject* main = PyImport_AddModule("__main__");
  PyObj bad = PyObj::steal(PyObject_CallObject(PyObject_GetAttrString(main, "_Bad"), nullptr));
  // The exception of __eq__ travels as it was raised.
  CHECK_THROWS(PyException, "ValueError: no", py_object_eq(bad, one));
  // The error now lives in the C++ exception, so Python's own error indicator has to be empty;
  // otherwise later API calls would run with an error pending.
  CHECK(!PyErr_Occurred());
  try {
    // With the int on the left, its own comparison declines, so Python tries the reflected __eq__
    // of the right operand, and that one raises.
    py_object_eq(one, bad);
  } catch (const PyException& e) {
    // restore puts the error back into Python's indicator, which PyErr_ExceptionMatches reads; it
    // is cleared afterwards so that it doesn't leak into later tests.
    e.restore();
  }
  CHECK(PyErr_ExceptionMatches(PyExc_ValueError));
  PyErr_Clear();
}
