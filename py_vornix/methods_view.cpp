// The `shape` property and the subscript e[key].
//
// A key is read as Python and numpy read one: a tuple lists one entry per
// axis, anything else is a key of one entry.  Slices follow Python's slice
// rule (bounds clip, negative steps walk backwards), None adds an axis, an
// integer takes one position and removes its axis; these give a view.  Any
// other entry (a list, a numpy array, a PyExpr) selects along its axis by
// positions or by a boolean mask and keeps the axis, giving a new array.
#include "numpy_api.hpp"

#include <limits>

#include "args.hpp"
#include "convert.hpp"
#include "pyexpr.hpp"
#include "zandor/lazy/expr_core/impls/impl_view.hpp"

namespace vornix::py {

namespace {

// numpy's unsigned positions, which expressions do not hold otherwise.
ArrOk unsigned_positions(nb::handle arr) {
  nb::object c = nb::steal(PyArray_FROMANY(arr.ptr(), NPY_UINT64, 0, 0, NPY_ARRAY_CARRAY_RO));
  if (!c.is_valid()) throw nb::python_error();
  auto* a = reinterpret_cast<PyArrayObject*>(c.ptr());
  Shape shape;
  for (int i = 0; i < PyArray_NDIM(a); ++i) shape.push_back(static_cast<size_t>(PyArray_DIMS(a)[i]));
  NdArray<uint64_t> out = NdArray<uint64_t>::uninit(shape);
  std::copy_n(static_cast<const uint64_t*>(PyArray_DATA(a)), out.size(), out.data());
  return ArrOk(std::move(out));
}

struct Key {
  std::vector<IndexEntry> entries;
  std::vector<Expr> items;

  void add_items(Expr e) {
    entries.push_back(IndexEntry::items(items.size()));
    items.push_back(std::move(e));
  }

  void add(nb::handle o) {
    PyObject* p = o.ptr();
    if (PySlice_Check(p)) {
      Py_ssize_t start = 0, stop = 0, step = 0;
      if (PySlice_Unpack(p, &start, &stop, &step) < 0) throw nb::python_error();
      entries.push_back(IndexEntry::range(start, stop, step));
    } else if (PyBool_Check(p) || PyArray_IsScalar(p, Bool)) {
      // numpy reads a lone boolean as a mask over a new axis, Python as 0 or 1:
      // refused rather than read either way
      throw StrError("a boolean index must have one axis, not a single value");
    } else if (o.is_none()) {
      entries.push_back(IndexEntry::new_axis());
    } else if (nb::isinstance<PyExpr>(o)) {
      add_items(parse_expr(o, false));  // read when evaluated
    } else if (!PyArray_Check(p) && PyIndex_Check(p)) {
      nb::object i = nb::steal(PyNumber_Index(p));
      if (!i.is_valid()) throw nb::python_error();
      int overflow = 0;
      long long v = PyLong_AsLongLongAndOverflow(i.ptr(), &overflow);
      if (v == -1 && PyErr_Occurred()) throw nb::python_error();
      // beyond the signed 64-bit range: out of bounds on every axis
      if (overflow) v = overflow > 0 ? std::numeric_limits<long long>::max() : std::numeric_limits<long long>::min();
      entries.push_back(IndexEntry::position(v));
    } else if (PyArray_Check(p) && PyDataType_ISUNSIGNED(PyArray_DESCR(reinterpret_cast<PyArrayObject*>(p))) &&
               PyArray_ITEMSIZE(reinterpret_cast<PyArrayObject*>(p)) == 8) {
      ArrOk idx = unsigned_positions(o);
      ops::check_index_array(idx);
      add_items(Expr::leaf(Data(std::move(idx))));
    } else if (PyList_Check(p) && PyList_Size(p) == 0) {
      add_items(Expr::leaf(Data(NdArray<int64_t>::uninit(Shape{0}))));  // no positions (not an empty mask)
    } else {
      Expr e = parse_expr(o, false);
      ops::check_index_array(e.view_arr(nullptr));
      add_items(std::move(e));
    }
  }
};

}  // namespace

void register_view_methods(nb::class_<PyExpr>& cls) {
  // A name for the node: a new child carrying it, or (in place) the
  // receiver's own node, which every PyExpr holding that node then shows.
  cls.def(
      "alias",
      [](PyExpr& self, nb::args args, nb::kwargs kwargs) -> nb::object {
        auto [name, inplace] = match_arguments("PyExpr.alias", {"name", "inplace"}, {nb::handle(), Py_False}, args, kwargs);
        std::string nm = arg_str(name, "name");
        if (arg_bool(inplace, "inplace")) {
          self.expr().set_name(std::move(nm));
          return nb::none();
        }
        PyExpr out = self.clone();
        out.expr().set_name(std::move(nm));
        return nb::cast(std::move(out));
      },
      nb::sig("def alias(self, name, inplace=False)"));

  cls.def_prop_ro(
      "shape", [](const PyExpr& s) { return s.then(ops::shape()); },
      "Return the shape of the array as a usize Expr.");

  cls.def(
      "__getitem__",
      [](const PyExpr& self, nb::handle key) {
        Key k;
        if (PyTuple_Check(key.ptr())) {
          for (nb::handle item : nb::borrow<nb::tuple>(key)) k.add(item);
        } else {
          k.add(key);
        }
        return self.then(ops::index(std::move(k.entries), std::move(k.items)));
      },
      nb::arg("key").none());
  // Not iterable: indexing never runs out, so Python's fallback iteration
  // over __getitem__ would build items without end.  Raised here rather than
  // left to Python, whose text names the type in full under the stable ABI.
  cls.def("__iter__", [](nb::handle) -> nb::object { throw nb::type_error("'PyExpr' object is not iterable"); });
}

}  // namespace vornix::py
