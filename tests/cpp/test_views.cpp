// Views under another geometry: the geometry rules, and the subscript and
// reshape operations over every element type.
#include <Python.h>

#include "check.hpp"
#include "zandor/datatype/equality.hpp"
#include "zandor/lazy/expr_core/impls/impl_view.hpp"

using namespace vornix;

namespace {

// Element number i of a test array of element type T.
template <class T>
T make(int i) {
  if constexpr (std::is_same_v<T, bool>) {
    return i % 3 == 0;
  } else if constexpr (std::is_same_v<T, std::string>) {
    // Strings stay short here, so this branch exercises the type and not long text.
    return "s" + std::to_string(i);
  } else if constexpr (std::is_same_v<T, std::string_view>) {
    static const char* const names[] = {"a", "b", "c", "d", "e", "f", "g", "h", "i", "j", "k", "l"};
    // The table has twelve names, so i must lie in 0 ... 11. The literals have static storage, so
    // the returned view never dangles.
    return names[i];
  } else if constexpr (std::is_same_v<T, PyObj>) {
    // PyLong_FromLong returns a new reference, which the wrapper has to take over; calling it
    // needs a running interpreter.
    return PyObj::steal(PyLong_FromLong(i));
  } else if constexpr (std::is_same_v<T, OptDateTime>) {
    return OptDateTime::from_parts(i * 60, i);
  } else if constexpr (std::is_same_v<T, TimeDelta>) {
    return TimeDelta{i, i, 0};
  } else if constexpr (std::is_same_v<T, VecUsize>) {
    return VecUsize(static_cast<size_t>(i % 3), static_cast<uint64_t>(i));
  } else if constexpr (is_opt_v<T>) {
    // Elements 1, 5 and 9 are missing, so the expected orders also check where empty cells end up.
    return i % 4 == 1 ? T() : T(static_cast<value_t<T>>(i));
  } else {
    return static_cast<T>(i);
  }
}

// A row-major 3 x 4 array of elements 0 ... 11.
template <class T>
NdArray<T> grid() {
  NdArray<T> a = NdArray<T>::uninit(Shape{3, 4});
  // Filling the buffer linearly puts number 4 * r + c at row r, column c, e.g. 11 at (2, 3). The
  // expected lists below are worked out from this.
  for (int i = 0; i < 12; ++i) a.data()[i] = make<T>(i);
  return a;
}

// Whether the elements, in row-major order, are those of grid() numbered `want`.
template <class T>
bool holds(const ArrOk& arr, const std::vector<int>& want) {
  size_t k = 0;
  bool ok = arr.size() == want.size();
  // The sizes are compared first because want[k++] would run past the end of a shorter list.
  if (ok)
    for_each_ptr(arr.get<T>().view(), [&](const T* p) { ok &= elements_equal(*p, make<T>(want[k++])); });
  return ok;
}

ArrOk evaluate(const ArrOk& in, Expr::Op op) { return Expr::leaf(Data(in)).then(std::move(op)).view_arr(nullptr); }

// Runs one set of view, reshape and subscript checks for element type T. `name` goes into the
// failure text, since the same lines run for many types.
template <class T>
void every_geometry_of(const char* name) {
  const ArrOk a(grid<T>());
  // The checks go from shape to element type to values: holds() reads the array as T, so the type
  // has to be settled before it.
  auto same = [&](const ArrOk& got, std::vector<int> want, Shape shape) {
    if (!(got.shape() == shape)) throw check::Failure(std::string(name) + ": shape");
    if (!got.is<T>()) throw check::Failure(std::string(name) + ": element type");
    if (!holds<T>(got, want)) throw check::Failure(std::string(name) + ": values");
  };
  // Strides {4, 1} become {1, 4} over shape {4, 3}, so the first row reads 0, 4, 8 from the
  // unchanged buffer.
  const ArrOk tr = restrided(a, transposed(geometry_of(a)));
  CHECK(tr.kind() == StorageKind::ViewOnBase);
  same(tr, {0, 4, 8, 1, 5, 9, 2, 6, 10, 3, 7, 11}, Shape{4, 3});
  // a transposed array in row-major order: copied
  same(reshaped_copy(tr, Shape{2, 6}), {0, 4, 8, 1, 5, 9, 2, 6, 10, 3, 7, 11}, Shape{2, 6});
  // No single stride walks 0, 4, 8, 1, ..., so this reshape has to end in a buffer of its own.
  CHECK(reshaped_copy(tr, Shape{12}).kind() == StorageKind::Owned);
  // One step along the diagonal is 4 + 1 = 5 elements, and the shorter axis limits it to three.
  same(restrided(a, diagonal(geometry_of(a))), {0, 5, 10}, Shape{3});
  // Rows run 2, 0, with INT64_MIN as a stop that lets a backward range reach the first row.
  // items(0) refers to the first expression in the list passed beside the key.
  const std::vector<IndexEntry> key = {IndexEntry::range(2, INT64_MIN, -2), IndexEntry::items(0)};
  const Expr cols = Expr::leaf(Data(NdArray<int64_t>::from_vector({3, -4, 3})));
  // Column -4 counts from the end and means 0, and a repeated column is allowed: row 2 gives 8 +
  // 3, 8 + 0, 8 + 3, then row 0 gives 3, 0, 3.
  same(evaluate(a, ops::index(key, {cols})), {11, 8, 11, 3, 0, 3}, Shape{2, 3});
  const Expr mask = Expr::leaf(Data(NdArray<bool>::from_vector({false, true, true})));
  // The mask keeps rows 1 and 2. A position removes its axis, so the last column leaves a
  // one-dimensional result.
  same(evaluate(a, ops::index({IndexEntry::items(0), IndexEntry::position(-1)}, {mask})), {7, 11}, Shape{2});
  CHECK_EQ(evaluate(a, ops::ndim()).get<uint64_t>().view().ptr[0], 2u);
}

}  // namespace

TEST(views_serve_every_element_type) {
  every_geometry_of<bool>("Bool");
  every_geometry_of<uint64_t>("Usize");
  every_geometry_of<Opt<uint64_t>>("OptUsize");
  every_geometry_of<float>("F32");
  every_geometry_of<double>("F64");
  every_geometry_of<int32_t>("I32");
  every_geometry_of<int64_t>("I64");
  every_geometry_of<std::string>("String");
  every_geometry_of<std::string_view>("Str");
  every_geometry_of<PyObj>("Object");
  every_geometry_of<OptDateTime>("DateTime");
  every_geometry_of<TimeDelta>("TimeDelta");
  every_geometry_of<VecUsize>("VecUsize");
  every_geometry_of<Opt<double>>("OptF64");
  every_geometry_of<Opt<float>>("OptF32");
  every_geometry_of<Opt<int32_t>>("OptI32");
  every_geometry_of<Opt<int64_t>>("OptI64");
}

TEST(slice_span_follows_python) {
  struct Case {
    int64_t start, stop, step;
    size_t n;
    int64_t first;
    size_t count;
  };
  // The extreme values play the part of omitted bounds: {hi, lo, -1} over 6 elements is Python's
  // [::-1].
  const int64_t lo = INT64_MIN, hi = INT64_MAX;
  // Worked rows: start -2 of 6 becomes 4 and leaves two elements; {hi, lo, -4} starts at 5 and
  // then takes 1. The rows with steps of hi and -hi take one element, and adding such a step to an
  // index could overflow.
  const Case cases[] = {
      {0, hi, 1, 6, 0, 6},  {hi, lo, -1, 6, 5, 6}, {3, lo, -1, 6, 3, 4}, {hi, 1, -1, 6, 5, 4},
      {7, hi, 1, 6, 6, 0},  {-100, hi, 1, 6, 0, 6}, {6, 5, -1, 6, 5, 0}, {0, -7, 1, 6, 0, 0},
      {1, 4, -1, 6, 1, 0},  {-2, hi, 1, 6, 4, 2},  {0, hi, 4, 6, 0, 2}, {hi, lo, -4, 6, 5, 2},
      {0, hi, 1, 0, 0, 0},  {hi, lo, -1, 0, -1, 0}, {lo, hi, hi, 3, 0, 1}, {hi, lo, -hi, 3, 2, 1},
  };
  for (const Case& c : cases) {
    const SliceSpan s = slice_span(c.start, c.stop, c.step, c.n);
    CHECK_EQ(s.count, c.count);
    // An empty span has no first element to agree on, so the value listed in such rows is not
    // compared.
    if (c.count) CHECK_EQ(s.first, c.first);
  }
}

TEST(reshape_keeps_a_view_where_strides_allow) {
  const Geometry c{Shape{3, 4}, Strides{4, 1}, 0};
  CHECK(*reshape_strides(c, Shape{12}) == (Strides{1}));
  CHECK(*reshape_strides(c, Shape{2, 6}) == (Strides{6, 1}));
  CHECK(*reshape_strides(c, Shape{3, 2, 2}) == (Strides{4, 2, 1}));
  // An axis of extent 1 gets the extent times the stride of the axis after it: 4 * 1 = 4 in the
  // middle and 3 * 4 = 12 in front.
  CHECK(*reshape_strides(c, Shape{1, 3, 1, 4, 1}) == (Strides{12, 4, 4, 1, 1}));
  // Column-major: row-major order visits offsets 0, 3, 6, 9 and then jumps back to 1, which one
  // stride cannot express.
  const Geometry f{Shape{3, 4}, Strides{1, 3}, 0};
  CHECK(!reshape_strides(f, Shape{12}));
  CHECK(!reshape_strides(f, Shape{4, 3}));
  CHECK(*reshape_strides(f, Shape{3, 1, 4}) == (Strides{1, 12, 3}));  // an axis of extent 1 takes any stride
  // a reversed axis splits; every other column of a row-major array regroups its rows
  CHECK(*reshape_strides(Geometry{Shape{6}, Strides{-1}, 5}, Shape{2, 3}) == (Strides{-3, -1}));
  // Splitting the four rows into 2 x 2 gives the new outer axis a step of 2 * 8 = 16.
  CHECK(*reshape_strides(Geometry{Shape{4, 3}, Strides{8, 2}, 0}, Shape{2, 2, 3}) == (Strides{16, 8, 2}));
  // A row ends at offset 4 and the next begins at 8, a jump of 4 where the columns step by 2, so
  // the axes cannot merge. With a row stride of 6, as in the next check, 3 * 2 = 6 and they can.
  CHECK(!reshape_strides(Geometry{Shape{4, 3}, Strides{8, 2}, 0}, Shape{12}));
  CHECK(*reshape_strides(Geometry{Shape{4, 3}, Strides{6, 2}, 0}, Shape{12}) == (Strides{2}));  // evenly strided
  CHECK(*reshape_strides(Geometry{Shape{}, Strides{}, 0}, Shape{1, 1}) == (Strides{1, 1}));
  // With no elements nothing is ever addressed, so the odd strides do not matter and only success
  // is checked.
  CHECK(reshape_strides(Geometry{Shape{0, 3}, Strides{7, 9}, 0}, Shape{3, 0}).has_value());
  CHECK_THROWS(StrError, "incompatible shapes", check_reshape_count(Shape{4, 4}, 12));
  // The count 0 matches, yet an extent of 2^63 is still refused: a zero extent does not hide an
  // oversized one. The call after it shows 2^62 passing, simply by not throwing.
  CHECK_THROWS(StrError, "incompatible shapes", check_reshape_count(Shape{uint64_t(1) << 63, 0}, 0));
  check_reshape_count(Shape{0, uint64_t(1) << 62}, 0);
}

TEST(broadcast_and_diagonal_geometry) {
  const Geometry g{Shape{3, 1}, Strides{2, 1}, 1};
  // Axes are matched from the last one backwards. The added axis and the stretched one get stride
  // 0, so they repeat the same elements, while the offset stays.
  const Geometry b = *broadcast_geometry(g, Shape{2, 3, 4});
  CHECK(b.shape == (Shape{2, 3, 4}));
  CHECK(b.strides == (Strides{0, 2, 0}));
  CHECK_EQ(b.offset, 1);
  CHECK(!broadcast_geometry(g, Shape{3}));
  // Matched from the end, 1 stretches to 4, but 3 cannot become 2.
  CHECK(!broadcast_geometry(g, Shape{2, 4}));
  CHECK(broadcast_geometry(Geometry{Shape{1, 3}, Strides{3, 1}, 0}, Shape{0, 3})->shape == (Shape{0, 3}));
  // The nonzero extents multiply to 2^63, beyond a signed 64-bit offset, and this is refused
  // although the array would be empty.
  CHECK(!broadcast_geometry(Geometry{Shape{}, Strides{}, 0}, Shape{uint64_t(1) << 62, 2, 0}));
  CHECK_EQ(shape_text(Shape{1, 4}), "[1, 4]");
  CHECK_EQ(shape_text(Shape{}), "[]");
  // The strides add up to 12 + 4 + 1 = 17, and the smallest extent, 2, bounds the length.
  const Geometry d = diagonal(Geometry{Shape{2, 3, 4}, Strides{12, 4, 1}, 0});
  CHECK(d.shape == (Shape{2}));
  CHECK(d.strides == (Strides{17}));
  CHECK(diagonal(Geometry{}).shape == (Shape{1}));
}

TEST(axis_moves_check_their_axes) {
  const Geometry g{Shape{2, 3, 4}, Strides{12, 4, 1}, 0};
  CHECK(swapped(g, -1, 0).strides == (Strides{1, 4, 12}));
  CHECK_THROWS(StrError, "axis 3 is out of bounds for array of dimension 3", swapped(g, 0, 3));
  // Entry k names the source axis that becomes axis k, so extents {2, 3, 4} turn into {4, 2, 3}.
  const int64_t order[] = {2, 0, 1};
  CHECK(permuted(g, order).shape == (Shape{4, 2, 3}));
  // The length is right but axis 0 comes twice and axis 2 is lost, so a check of length and range
  // alone would accept it.
  const int64_t twice[] = {0, 0, 1};
  CHECK_THROWS(StrError, "each axis must be listed exactly once", permuted(g, twice));
  // A negative position counts over the existing axes: -1 means 2, so the new axis lands before
  // the last one, not after it. Appending takes position 3, one more than the last valid axis.
  CHECK(with_new_axis(g, -1).shape == (Shape{2, 3, 1, 4}));
  CHECK(with_new_axis(g, 3).shape == (Shape{2, 3, 4, 1}));
  CHECK_THROWS(StrError, "out of bounds for inserting", with_new_axis(g, 4));
  CHECK(without_axis(g, 1).strides == (Strides{12, 1}));
  // Dropping an axis needs an element to stay on, which an axis of length 0 does not have.
  CHECK_THROWS(StrError, "has length 0", without_axis(Geometry{Shape{0, 3}, Strides{3, 1}, 0}, 0));
  // Five entries, but the new axis uses up none of the array's own, so the message counts 4.
  const IndexEntry too_many[] = {IndexEntry::position(0), IndexEntry::new_axis(), IndexEntry::full(),
                                 IndexEntry::full(), IndexEntry::full()};
  CHECK_THROWS(StrError, "array is 3-dimensional, but 4 were indexed", indexed(g, too_many));
}

namespace {

// A view of `shape` over a fresh buffer of numbered elements, laid out by
// `how`: 0 row-major, 1 column-major, 2 every axis reversed, 3 every second
// element of every axis, 4 a new leading axis of stride 0 (broadcast).
template <class T>
ArbArray<T> laid_out(const Shape& shape, int how) {
  Shape full = shape;
  if (how == 3)
    for (size_t& d : full) d = 2 * d;
  NdArray<T> buf = NdArray<T>::uninit(full);
  // Numbers wrap at 12 because make() has just twelve string_view names, while the larger shapes
  // need more elements.
  for (size_t i = 0; i < buf.size(); ++i) buf.data()[i] = make<T>(static_cast<int>(i % 12));
  NdView<const T> v = buf.view.as_const();
  // The same buffer is read with other strides, so the logical order of the values changes;
  // callers take the expected values from the view itself.
  if (how == 1) v = NdView<const T>(buf.data(), shape, f_strides(shape));
  if (how == 2)
    for (size_t a = 0; a < v.ndim(); ++a)
      if (v.shape[a] > 0) {
        // The pointer moves to the last element of the axis before the stride is negated. For
        // shape {3, 4} it ends at 2 * 4 + 3 * 1 = 11 with strides {-4, -1}. Empty axes are skipped
        // because the unsigned extent minus 1 would wrap.
        v.ptr += static_cast<ptrdiff_t>(v.shape[a] - 1) * v.strides[a];
        v.strides[a] = -v.strides[a];
      }
  if (how == 3)
    for (size_t a = 0; a < v.ndim(); ++a) v = v.slice_axis(a, 0, static_cast<ptrdiff_t>(full[a]), 2);
  if (how == 4) {
    // The target only gains a leading axis of extent 3, so the broadcast has a result to
    // dereference.
    Shape target = shape;
    target.insert(0, 3);
    v = *v.broadcast_to(target);
  }
  // `buf` is local, so its buffer is passed along with the view that points into it.
  return ArbArray<T>::borrowed(v, buf.buf);
}

// Copies the values out in logical order, so arrays with different strides can be compared as
// plain lists.
template <class T>
std::vector<T> in_row_major(const NdView<const T>& v) {
  std::vector<T> out;
  for_each_ptr(v, [&](const T* p) { out.push_back(*p); });
  return out;
}

template <class T>
bool same_elements(const std::vector<T>& a, const std::vector<T>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (!elements_equal(a[i], b[i])) return false;
  return true;
}

// Every copy keeps the values in logical order; a copy of a source lying in
// one block keeps its strides, any other copy is row-major; the column-major
// copy is always dense column-major; a writable copy never writes the source.
template <class T>
void copies_of(const char* name) {
  // The list covers no axes at all, empty arrays, and extents of 1 at the ends and in the middle,
  // where strides are ambiguous.
  const std::vector<Shape> shapes = {Shape{}, Shape{0}, Shape{5}, Shape{3, 0}, Shape{3, 4}, Shape{1, 4, 1},
                                     Shape{2, 3, 1, 2, 2}, Shape{2, 1, 2, 1, 2, 3}};
  for (const Shape& shape : shapes)
    for (int how = 0; how < 5; ++how) {
      const ArbArray<T> src = laid_out<T>(shape, how);
      // Taken before any copy is made, so a copy that disturbed the source could not change the
      // expected values too.
      const std::vector<T> want = in_row_major(src.view());
      const bool block = contiguous_block_offset(src.shape(), src.strides()).has_value();
      auto fail = [&](const char* what) {
        throw check::Failure(std::string(name) + ": " + what + " of shape " + shape_tuple_text(shape) + " laid out " +
                             std::to_string(how));
      };
      const NdArray<T> c = src.to_owned();
      if (!(c.view.shape == src.shape()) || !same_elements(in_row_major(c.view.as_const()), want)) fail("to_owned");
      // In one block, a column-major {3, 4} source must keep strides {1, 3}; one taking every
      // second element must come out as {4, 1}.
      if (block ? !(c.view.strides == src.strides()) : !c.view.is_c_contiguous()) fail("to_owned layout");
      // The conversion is called on a copy of the handle, so `src` stays usable for the checks
      // below.
      const NdArray<T> f = ArbArray<T>(src).into_fortran_owned();
      if (!same_elements(in_row_major(f.view.as_const()), want) || !f.view.is_f_contiguous()) fail("fortran copy");
      // `w` starts out on the source's borrowed memory, so asking for a writable view has to give
      // it storage of its own.
      ArbArray<T> w = src;
      const NdView<T> wv = w.view_mut();
      if (!same_elements(in_row_major(wv.as_const()), want) || w.kind() != StorageKind::Owned) fail("view_mut");
      // Empty arrays are left out: with no element to write, equal pointers prove nothing.
      if (!wv.empty() && wv.ptr == src.view().ptr) fail("view_mut wrote into borrowed memory");
      const NdArray<T> o = ArbArray<T>::view_on_base(src, src.view()).into_owned();
      if (!same_elements(in_row_major(o.view.as_const()), want)) fail("into_owned of a view on a base");
    }
}

}  // namespace

TEST(copies_keep_values_for_every_layout_and_element_type) {
  copies_of<bool>("Bool");
  copies_of<uint64_t>("Usize");
  copies_of<float>("F32");
  copies_of<double>("F64");
  copies_of<int32_t>("I32");
  copies_of<std::string>("String");
  copies_of<std::string_view>("Str");
  copies_of<PyObj>("Object");
  copies_of<OptDateTime>("DateTime");
  copies_of<TimeDelta>("TimeDelta");
  copies_of<VecUsize>("VecUsize");
  copies_of<Opt<double>>("OptF64");
  copies_of<Opt<int32_t>>("OptI32");
  copies_of<Opt<uint64_t>>("OptUsize");
}
