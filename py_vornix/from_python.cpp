// Python objects to expressions: PyExpr, pandas / polars frames and series,
// numpy arrays, sequences and scalars.
#include "numpy_api.hpp"

#include <cstring>
#include <limits>
#include <type_traits>

#include "args.hpp"
#include "convert.hpp"
#include "errors.hpp"
#include "pydatadict.hpp"
#include "pyexpr.hpp"
#include "zandor/base/code_points.hpp"
#include "zandor/core/views.hpp"
#include "zandor/elementwise/logic.hpp"

namespace vornix::py {

namespace {

static_assert(sizeof(PyObj) == sizeof(PyObject*), "Object elements are laid out like numpy's object pointers");

std::string class_text(nb::handle obj) { return str_text(obj.type().ptr()); }

// ------------------------------------------------------------ numpy arrays

// The array as a strided view in elements, or nullopt when numpy's layout
// cannot be read in place (misaligned data or strides that are not whole
// elements): such arrays are copied.
template <class T>
std::optional<NdView<const T>> numpy_view(PyArrayObject* arr) {
  const int nd = PyArray_NDIM(arr);
  const npy_intp* dims = PyArray_DIMS(arr);
  const npy_intp* bstrides = PyArray_STRIDES(arr);
  if (!PyArray_ISALIGNED(arr)) return std::nullopt;
  Shape shape;
  Strides strides;
  for (int i = 0; i < nd; ++i) {
    if (bstrides[i] % static_cast<npy_intp>(sizeof(T)) != 0) return std::nullopt;
    shape.push_back(static_cast<size_t>(dims[i]));
    strides.push_back(static_cast<ptrdiff_t>(bstrides[i] / static_cast<npy_intp>(sizeof(T))));
  }
  return NdView<const T>(static_cast<const T*>(PyArray_DATA(arr)), std::move(shape), std::move(strides));
}

// A copy of the bools as 0 / 1 where some byte of theirs is neither, laid
// out as they are; nullopt where all are 0 or 1.  One series of adjacent
// bytes, the usual array, is looked at as it lies (a view of its bytes
// copied the shape and strides: on 1e3 bools, half the cost of the look).
std::optional<ArrOk> bools_as_zero_or_one(const bool* first, const Shape& shape, const Strides& strides) {
  const auto* p = reinterpret_cast<const uint8_t*>(first);
  const bool series = shape.size() == 1 && strides[0] == 1;
  if (series ? only_zero_or_one(p, shape[0]) : only_zero_or_one(NdView<const uint8_t>(p, shape, strides)))
    return std::nullopt;
  NdView<const uint8_t> bytes(p, shape, strides);
  return ArrOk(map_keep_layout<bool>(bytes, [](uint8_t b) { return b != 0; }));
}
std::optional<ArrOk> bools_as_zero_or_one(const NdView<const bool>& v) {
  return bools_as_zero_or_one(v.ptr, v.shape, v.strides);
}

// numpy's own copy into an aligned C-order array, for layouts we do not read in place.
nb::object aligned_copy(PyArrayObject* arr) {
  PyObject* c = PyArray_NewCopy(arr, NPY_CORDER);
  if (!c) throw nb::python_error();
  return nb::steal(c);
}

// `check`: whether a bool array's bytes are looked at (see unchecked_bool_leaf).
template <class T>
ArrOk wrap_numpy(nb::handle obj, bool copy, bool check = true) {
  auto* arr = reinterpret_cast<PyArrayObject*>(obj.ptr());
  std::optional<NdView<const T>> v = numpy_view<T>(arr);
  if (!v) {
    nb::object c = aligned_copy(arr);
    auto* carr = reinterpret_cast<PyArrayObject*>(c.ptr());
    return ArrOk(copy_view(*numpy_view<T>(carr)));
  }
  if constexpr (std::is_same_v<T, bool>) {
    // numpy bools may hold bytes other than 0 and 1: normalise them in a copy
    // rather than read them through a C++ bool.
    if (check)
      if (std::optional<ArrOk> clean = bools_as_zero_or_one(*v)) return std::move(*clean);
  }
  if (copy) return ArrOk(copy_view(*v));
  std::shared_ptr<void> owner = py_owner(obj.ptr());
  if (PyArray_ISWRITEABLE(arr))
    return ArrOk(ArbArray<T>::borrowed_mut(NdView<T>(const_cast<T*>(v->ptr), std::move(v->shape), std::move(v->strides)),
                                           std::move(owner)));
  return ArrOk(ArbArray<T>::borrowed(std::move(*v), std::move(owner)));
}

// numpy casts the array into a new C-order array of ours, of numpy type
// `type` (T's).
template <class T>
ArrOk cast_into_owned(PyArrayObject* arr, int type) {
  const int nd = PyArray_NDIM(arr);
  const npy_intp* dims = PyArray_DIMS(arr);
  NdArray<T> out = NdArray<T>::uninit(Shape(dims, dims + nd));
  if (out.size() == 0) return ArrOk(std::move(out));
  PyObject* into = PyArray_NewFromDescr(&PyArray_Type, PyArray_DescrFromType(type), nd, const_cast<npy_intp*>(dims),
                                        nullptr, out.data(), NPY_ARRAY_CARRAY, nullptr);
  if (!into) throw nb::python_error();
  const int rc = PyArray_CopyInto(reinterpret_cast<PyArrayObject*>(into), arr);
  Py_DECREF(into);
  if (rc < 0) throw nb::python_error();
  return ArrOk(std::move(out));
}

// numpy's fixed-width texts (dtype '<U'), read from their code points in
// C order: an element ends before its trailing NULs, as numpy's own str of
// it does.  Nothing where a code point is no character (a lone surrogate):
// the element-by-element path then raises what Python's encoder says.
std::optional<ArrOk> texts_from_numpy(PyArrayObject* arr) {
  const int nd = PyArray_NDIM(arr);
  const npy_intp* dims = PyArray_DIMS(arr);
  NdArray<std::string> out = NdArray<std::string>::uninit(Shape(dims, dims + nd));
  const size_t n = out.size(), width = static_cast<size_t>(PyArray_ITEMSIZE(arr)) / sizeof(uint32_t);
  if (n == 0) return ArrOk(std::move(out));
  nb::object keep;
  if (!PyArray_IS_C_CONTIGUOUS(arr) || !PyArray_ISALIGNED(arr)) {
    keep = aligned_copy(arr);
    arr = reinterpret_cast<PyArrayObject*>(keep.ptr());
  }
  if (!code_points::to_utf8(static_cast<const uint32_t*>(PyArray_DATA(arr)), width, n, out.data()))
    return std::nullopt;
  return ArrOk(std::move(out));
}

// numpy arrays of dtypes we do not hold (int8, uint32, float16...) are
// converted by numpy into the nearest type we do, straight into our memory.
std::optional<ArrOk> convert_other_numpy(PyArrayObject* arr) {
  PyArray_Descr* d = PyArray_DESCR(arr);
  if (d->type_num == NPY_UNICODE) return texts_from_numpy(arr);
  if (PyDataType_ISBOOL(d)) return cast_into_owned<bool>(arr, NPY_BOOL);
  if (PyDataType_ISINTEGER(d)) return cast_into_owned<int64_t>(arr, NPY_INT64);
  if (PyDataType_ISFLOAT(d))
    return PyArray_ITEMSIZE(arr) == 4 ? cast_into_owned<float>(arr, NPY_FLOAT32)
                                      : cast_into_owned<double>(arr, NPY_FLOAT64);
  return std::nullopt;
}

}  // namespace

std::shared_ptr<void> py_owner(PyObject* obj) { return pyobj::owner(obj); }

ArrOk datetime_from_numpy(nb::handle obj) {
  // numpy names the unit and its multiple: ("m", 5) for datetime64[5m].
  nb::tuple meta = nb::borrow<nb::tuple>(nb::module_::import_("numpy").attr("datetime_data")(obj.attr("dtype")));
  const std::string unit = str_text(meta[0].ptr());
  const int64_t step = nb::cast<int64_t>(meta[1]);
  static const std::pair<const char*, CountUnit> kUnits[] = {
      {"Y", CountUnit::Year},    {"M", CountUnit::Month},  {"W", CountUnit::Week},   {"D", CountUnit::Day},
      {"h", CountUnit::Hour},    {"m", CountUnit::Minute}, {"s", CountUnit::Second}, {"ms", CountUnit::Milli},
      {"us", CountUnit::Micro},  {"ns", CountUnit::Nano},  {"ps", CountUnit::Pico},  {"fs", CountUnit::Femto},
      {"as", CountUnit::Atto}};
  std::optional<CountUnit> cu;
  for (const auto& [name, u] : kUnits)
    if (unit == name) cu = u;
  // Without a unit numpy holds nothing but NaT.
  if (!cu && unit != "generic") throw StrError("not implemented: datetime64 unit " + escaped(unit) + " is not supported");
  if (step < 1) throw StrError("not implemented: datetime64 unit multiple " + std::to_string(step) + " is not supported");

  auto* arr = reinterpret_cast<PyArrayObject*>(obj.ptr());
  std::optional<NdView<const int64_t>> v = numpy_view<int64_t>(arr);
  nb::object keep;
  if (!v) {
    keep = aligned_copy(arr);
    v = numpy_view<int64_t>(reinterpret_cast<PyArrayObject*>(keep.ptr()));
  }
  if (!cu) return ArrOk(map_keep_layout<OptDateTime>(*v, [](int64_t) { return OptDateTime::none(); }));
  return with_count_unit(*cu, [&](auto u) {
    return ArrOk(map_keep_layout<OptDateTime>(
        *v, [step](int64_t count) { return datetime_from_count_in<decltype(u)::value>(count, step); }));
  });
}

namespace {

// The array as `make` takes it (the ArrOk moved in once), or `make`'s type
// made empty for dtypes read another way.
template <class Make>
auto from_numpy(nb::handle obj, bool copy, Make make) -> decltype(make(ArrOk())) {
  using Out = decltype(make(ArrOk()));
  auto* arr = reinterpret_cast<PyArrayObject*>(obj.ptr());
  PyArray_Descr* d = PyArray_DESCR(arr);
  // Neither has an element type that holds every value: refused rather
  // than cut to a part of each value.
  if (PyDataType_ISUNSIGNED(d) && PyArray_ITEMSIZE(arr) == 8)
    throw StrError("numpy arrays of dtype uint64 are not supported: cast them to int64 or float64");
  if (PyDataType_ISCOMPLEX(d))
    throw StrError("complex numbers are not supported: numpy array of dtype " +
                   str_text(reinterpret_cast<PyObject*>(d)));
  if (!PyArray_ISNBO(d->byteorder)) {
    // the same values in native byte order, so they take the element type of
    // their dtype (a big-endian int32 stays I32, a datetime64 keeps its unit)
    nb::object native = obj.attr("astype")(obj.attr("dtype").attr("newbyteorder")("="));
    return from_numpy(native, true, make);
  }
  const int itemsize = static_cast<int>(PyArray_ITEMSIZE(arr));
  const int t = d->type_num;
  if (t == NPY_BOOL) return make(wrap_numpy<bool>(obj, copy));
  if (t == NPY_FLOAT32) return make(wrap_numpy<float>(obj, copy));
  if (t == NPY_FLOAT64) return make(wrap_numpy<double>(obj, copy));
  if (PyDataType_ISSIGNED(d) && itemsize == 4) return make(wrap_numpy<int32_t>(obj, copy));
  if (PyDataType_ISSIGNED(d) && itemsize == 8) return make(wrap_numpy<int64_t>(obj, copy));
  if (t == NPY_OBJECT) return make(wrap_numpy<PyObj>(obj, copy));
  if (t == NPY_DATETIME) return make(datetime_from_numpy(obj));
  if (std::optional<ArrOk> a = convert_other_numpy(arr)) return make(std::move(*a));
  return Out();
}

}  // namespace

std::optional<ArrOk> array_from_numpy(nb::handle obj, bool copy) {
  return from_numpy(obj, copy, [](ArrOk&& a) { return std::optional<ArrOk>(std::move(a)); });
}

namespace {

// ------------------------------------------------------------ sequences

// Complex numbers (Python's, numpy's complex scalars) are refused wherever
// they come in: a float conversion would keep only the real part.
bool is_complex(PyObject* o) { return PyComplex_Check(o) || PyArray_IsScalar(o, ComplexFloating); }

// numpy's date-time and time-delta scalars convert to numbers (a count in
// their own unit): read as such they would be a count whose meaning depends on
// the unit, so they never count as numbers here.
bool is_numpy_time(PyObject* o) { return PyArray_IsScalar(o, Datetime) || PyArray_IsScalar(o, Timedelta); }

// numpy's booleans are booleans, as Python's are.
bool is_true(PyObject* o) { return o == Py_True || (PyArray_IsScalar(o, Bool) && PyObject_IsTrue(o) == 1); }
bool is_bool(PyObject* o) { return PyBool_Check(o) || PyArray_IsScalar(o, Bool); }

[[noreturn]] void refuse_complex(nb::handle obj) {
  throw StrError("Not support this type of Pyobject " + class_text(obj) + ": complex numbers are not supported");
}

// pandas' missing markers (pd.NA, pd.NaT) count as missing, like None.
// Their types are looked up once pandas has been imported (before that no
// such object exists).
struct PandasMissing {
  PyTypeObject* na = nullptr;
  PyTypeObject* nat = nullptr;
  bool is(PyObject* o) const { return na && (Py_TYPE(o) == na || Py_TYPE(o) == nat); }
};

PandasMissing pandas_missing() {
  static PandasMissing found;  // written under the interpreter lock
  if (found.na) return found;
  PyObject* pd = PyImport_GetModule(nb::str("pandas").ptr());
  if (!pd) {
    PyErr_Clear();
    return found;
  }
  nb::object mod = nb::steal(pd);
  PyObject* na = PyObject_GetAttrString(pd, "NA");
  PyObject* nat = na ? PyObject_GetAttrString(pd, "NaT") : nullptr;
  if (na && nat) {
    // the types live as long as the interpreter: keep a reference to each
    found.nat = Py_TYPE(nat);
    Py_INCREF(reinterpret_cast<PyObject*>(found.nat));
    found.na = Py_TYPE(na);
    Py_INCREF(reinterpret_cast<PyObject*>(found.na));
  }
  Py_XDECREF(na);
  Py_XDECREF(nat);
  PyErr_Clear();
  return found;
}

struct Classified {
  bool all_bool = true, all_int = true, all_int_or_none = true, all_float = true, all_float_or_none = true,
       all_str = true;
};

ArrOk sequence_to_array(nb::handle obj) {
  std::vector<nb::object> items = sequence_items(obj);
  const size_t n = items.size();
  std::vector<int64_t> ints(n);
  std::vector<double> floats(n);
  std::vector<uint8_t> is_none(n);
  Classified c;
  const PandasMissing pd_missing = pandas_missing();
  for (size_t i = 0; i < n; ++i) {
    PyObject* o = items[i].ptr();
    bool none = o == Py_None;
    // Python's own ints, floats, texts, bools and None, and floats of any
    // class (numpy's float64 too), are none of numpy's bool, time or complex
    // scalars nor pandas' markers: their reads below take no look at those types.
    const bool exact_int = PyLong_CheckExact(o), exact_float = PyFloat_CheckExact(o);
    const bool builtin = none || exact_int || PyFloat_Check(o) || PyUnicode_CheckExact(o) || PyBool_Check(o);
    if (!builtin) {
      if (is_complex(o)) refuse_complex(items[i]);
      if (pd_missing.is(o)) {
        // read as None from here on (an Object result holds None for it)
        none = true;
        items[i] = nb::none();
        o = Py_None;
      }
    }
    is_none[i] = none;
    const bool boolean = PyBool_Check(o) || (!builtin && is_bool(o));
    const bool time = !builtin && is_numpy_time(o);
    c.all_bool &= boolean;
    c.all_str &= PyUnicode_Check(o) != 0;
    bool is_int = false;
    if (boolean) {
      is_int = true;
      ints[i] = is_true(o) ? 1 : 0;
    } else if (exact_int && (c.all_int || c.all_int_or_none)) {
      int overflow = 0;
      const long long v = PyLong_AsLongLongAndOverflow(o, &overflow);
      if (!overflow) {
        is_int = true;
        ints[i] = v;
      }
    } else if (!none && !time && !exact_float && (c.all_int || c.all_int_or_none)) {
      if (std::optional<int64_t> v = exact_int64(o)) {
        is_int = true;
        ints[i] = *v;
      }
    }
    c.all_int &= is_int;
    c.all_int_or_none &= is_int || none;
    bool is_float = false;
    if (boolean || (exact_int && is_int)) {
      // (the int's nearest double, as Python's float() rounds it)
      is_float = true;
      floats[i] = static_cast<double>(ints[i]);
    } else if (exact_float) {
      is_float = true;
      floats[i] = PyFloat_AsDouble(o);
    } else if (!none && !time && (c.all_float || c.all_float_or_none)) {
      double v = PyFloat_AsDouble(o);
      if (!(v == -1.0 && PyErr_Occurred())) {
        is_float = true;
        floats[i] = v;
      } else {
        drop_failed_try();
      }
    }
    c.all_float &= is_float;
    c.all_float_or_none &= is_float || none;
  }
  if (c.all_bool) {
    NdArray<bool> a = NdArray<bool>::uninit(Shape{n});
    for (size_t i = 0; i < n; ++i) a.data()[i] = ints[i] != 0;
    return ArrOk(std::move(a));
  }
  if (c.all_int) return ArrOk(NdArray<int64_t>::from_vector(std::move(ints)));
  if (c.all_int_or_none) {
    NdArray<Opt<int64_t>> a = NdArray<Opt<int64_t>>::uninit(Shape{n});
    for (size_t i = 0; i < n; ++i) a.data()[i] = is_none[i] ? Opt<int64_t>() : Opt<int64_t>(ints[i]);
    return ArrOk(std::move(a));
  }
  if (c.all_float) return ArrOk(NdArray<double>::from_vector(std::move(floats)));
  if (c.all_float_or_none) {
    NdArray<Opt<double>> a = NdArray<Opt<double>>::uninit(Shape{n});
    for (size_t i = 0; i < n; ++i) a.data()[i] = is_none[i] ? Opt<double>() : Opt<double>(floats[i]);
    return ArrOk(std::move(a));
  }
  if (c.all_str) {
    NdArray<std::string> a = NdArray<std::string>::uninit(Shape{n});
    for (size_t i = 0; i < n; ++i) {
      Py_ssize_t size = 0;
      const char* s = PyUnicode_AsUTF8AndSize(items[i].ptr(), &size);
      if (!s) throw nb::python_error();
      a.data()[i].assign(s, static_cast<size_t>(size));
    }
    return ArrOk(std::move(a));
  }
  NdArray<PyObj> a = NdArray<PyObj>::uninit(Shape{n});
  for (size_t i = 0; i < n; ++i) a.data()[i] = PyObj::steal(items[i].release().ptr());
  return ArrOk(std::move(a));
}

// The elements of a 1-d owned array in the given shape (row-major).
ArrOk in_shape(ArrOk flat, PyArrayObject* like) {
  Shape shape;
  for (int i = 0; i < PyArray_NDIM(like); ++i) shape.push_back(static_cast<size_t>(PyArray_DIMS(like)[i]));
  return reshaped_copy(flat, shape);
}

// A numpy masked array with masked elements: those are missing, as numpy's
// masked reductions and pandas read them, never the data under the mask.
// Floats and date-times take NaN / NaT there, objects None; other dtypes
// read element by element with None there (integers become nullable). Nothing when no
// element is masked: the array is then read like any other.
std::optional<ArrOk> masked_array(nb::handle obj) {
  if (PyArray_CheckExact(obj.ptr())) return std::nullopt;
  nb::module_ ma = nb::module_::import_("numpy.ma");
  if (!nb::isinstance(obj, ma.attr("MaskedArray"))) return std::nullopt;
  nb::object mask = ma.attr("getmaskarray")(obj);
  const int any_masked = PyObject_IsTrue(mask.attr("any")().ptr());
  if (any_masked < 0) throw nb::python_error();
  if (!any_masked) return std::nullopt;
  auto* arr = reinterpret_cast<PyArrayObject*>(obj.ptr());
  PyArray_Descr* d = PyArray_DESCR(arr);
  nb::object np = nb::module_::import_("numpy");
  if (PyDataType_ISFLOAT(d)) return array_from_numpy(obj.attr("filled")(np.attr("nan")), true);
  if (d->type_num == NPY_DATETIME)
    return array_from_numpy(obj.attr("filled")(np.attr("datetime64")("NaT", "ns")), true);
  if (d->type_num == NPY_OBJECT) return array_from_numpy(np.attr("where")(mask, nb::none(), obj.attr("data")), true);
  // dtypes refused whatever the mask (uint64, complex) are refused here too
  if (PyDataType_ISCOMPLEX(d) || (PyDataType_ISUNSIGNED(d) && PyArray_ITEMSIZE(arr) == 8))
    return array_from_numpy(obj, true);
  return in_shape(sequence_to_array(obj.attr("ravel")().attr("tolist")()), arr);
}

// The first class in obj's class hierarchy that makes it a frame: one
// named DataFrame or Series (so subclasses of pandas frames count), or a
// pandas Index or ExtensionArray; with the first component of its module.
struct FrameClass {
  std::string kind, library;
};

std::optional<FrameClass> frame_class(nb::handle obj) {
  PyObject* o = obj.ptr();
  if (PyLong_CheckExact(o) || PyFloat_CheckExact(o) || PyUnicode_CheckExact(o) || PyList_CheckExact(o) ||
      PyTuple_CheckExact(o) || PyArray_CheckExact(o) || o == Py_None)
    return std::nullopt;
  nb::tuple mro = nb::borrow<nb::tuple>(obj.type().attr("__mro__"));
  for (nb::handle cls : mro) {
    nb::object qual = attr_or(cls, "__qualname__", nb::none());
    if (!PyUnicode_Check(qual.ptr())) continue;
    std::string name = str_text(qual.ptr());
    const bool frame = name == "DataFrame" || name == "Series";
    if (!frame && name != "Index" && name != "ExtensionArray") continue;
    std::string module = str_text(attr_or(cls, "__module__", nb::str("")).ptr());
    module = module.substr(0, module.find('.'));
    if (!frame && module != "pandas") continue;
    return FrameClass{std::move(name), std::move(module)};
  }
  return std::nullopt;
}

std::optional<Expr> frame_like(nb::handle obj, bool copy) {
  std::optional<FrameClass> fc = frame_class(obj);
  if (!fc) return std::nullopt;
  const std::string& lib = fc->library;
  if (lib == "pandas") {
    // A series or index of a numpy dtype through its numpy values (a series'
    // `to_numpy()`, the same array, is the quicker call); its dtype is asked
    // for once.
    if (fc->kind == "Series" || fc->kind == "Index") {
      nb::object dtype = attr_or(obj, "dtype", nb::none());
      if (PyArray_DescrCheck(dtype.ptr()))
        return parse_expr(fc->kind == "Series" ? obj.attr("to_numpy")() : obj.attr("values"), copy);
    }
    // Nullable, text and time-zone columns by their dtypes; the rest (and
    // indexes such as a DatetimeIndex) through their numpy `values`.
    if (std::optional<ArrOk> a = pandas_nullable_array(obj, fc->kind == "DataFrame"))
      return Expr::leaf(Data(std::move(*a)));
    if (fc->kind == "ExtensionArray") return std::nullopt;  // read as a sequence
    // A series or index of another pandas dtype (period, interval, ...) by its
    // pandas array: its `values` would be an object array pandas warns about.
    if (fc->kind != "DataFrame") {
      nb::object dtype = attr_or(obj, "dtype", nb::none());
      if (!dtype.is_none() && !PyArray_DescrCheck(dtype.ptr())) return parse_expr(obj.attr("array"), copy);
    }
    return parse_expr(obj.attr("values"), copy);
  }
  if (lib == "polars") {
    nb::object arr = obj.attr("to_numpy")(nb::arg("writable") = false);
    return parse_expr(arr, copy);
  }
  throw StrError(fc->kind + " of module " + lib + " is not supported");
}

// obj as a number leaf (a Python number leaf when `python_number`), or
// nothing when it is no number.
std::optional<Expr> number_leaf(nb::handle obj, bool python_number) {
  // the number's array is made in place inside the leaf's data
  auto leaf = [&](Data&& a) { return python_number ? Expr::python_number(std::move(a)) : Expr::leaf(std::move(a)); };
  // A plain float has no index: skip the TypeError that asking for one would build.
  if (PyFloat_CheckExact(obj.ptr())) return leaf(Data(NdArray<double>::scalar(PyFloat_AsDouble(obj.ptr()))));
  if (PyArray_IsScalar(obj.ptr(), Bool))
    return leaf(Data(NdArray<int32_t>::scalar(is_true(obj.ptr()) ? 1 : 0)));
  if (is_numpy_time(obj.ptr())) return std::nullopt;
  if (std::optional<int64_t> v = exact_int64(obj.ptr())) {
    // I32 when the value fits there, else I64: a 64-bit integer keeps every digit
    if (*v >= std::numeric_limits<int32_t>::min() && *v <= std::numeric_limits<int32_t>::max())
      return leaf(Data(NdArray<int32_t>::scalar(static_cast<int32_t>(*v))));
    return leaf(Data(NdArray<int64_t>::scalar(*v)));
  }
  double f = PyFloat_AsDouble(obj.ptr());
  if (!(f == -1.0 && PyErr_Occurred())) return leaf(Data(NdArray<double>::scalar(f)));
  drop_failed_try();
  return std::nullopt;
}

}  // namespace

std::optional<Expr> unchecked_bool_leaf(nb::handle obj, bool copy) {
  if (copy || !PyArray_CheckExact(obj.ptr())) return std::nullopt;
  auto* arr = reinterpret_cast<PyArrayObject*>(obj.ptr());
  if (PyArray_TYPE(arr) != NPY_BOOL || !PyArray_ISALIGNED(arr)) return std::nullopt;
  return Expr::leaf(wrap_numpy<bool>(obj, false, false));
}

Expr checked_bool_leaf(const Expr& leaf) {
  const ArrOk* a = leaf.node().settled_array();
  if (!a || !a->is<bool>()) return leaf;
  const ArbArray<bool>& b = a->get<bool>();
  if (std::optional<ArrOk> clean = bools_as_zero_or_one(b.first_cell(), b.shape(), b.strides()))
    return Expr::leaf(std::move(*clean));
  return leaf;
}

Expr parse_logic_operand(nb::handle obj) {
  if (PyArray_CheckExact(obj.ptr())) {
    auto* arr = reinterpret_cast<PyArrayObject*>(obj.ptr());
    if (PyArray_TYPE(arr) == NPY_BOOL)
      if (std::optional<NdView<const bool>> v = numpy_view<bool>(arr))
        return Expr::leaf(Data(ArrOk(ArbArray<bool>::borrowed(std::move(*v), py_owner(obj.ptr())))));
  } else if (is_pyexpr(obj)) {
    return operand_over(pyexpr_ref(obj).logic_operand());
  }
  return parse_expr(obj, false);
}

Expr parse_expr(nb::handle obj, bool copy) {
  // An exact int or float, the commonest operand of an operator, is none of
  // the kinds asked about below: straight to its leaf.
  if (PyFloat_CheckExact(obj.ptr()) || PyLong_CheckExact(obj.ptr()))
    if (std::optional<Expr> e = number_leaf(obj, true)) return std::move(*e);
  // A numpy array itself (no subclass) is no expression, frame or masked array.
  const bool plain_array = PyArray_CheckExact(obj.ptr());
  if (!plain_array) {
    if (is_pyexpr(obj)) return pyexpr_ref(obj).expr().new_child();
    if (std::optional<Expr> e = frame_like(obj, copy)) return *e;
  }
  if (PyArray_Check(obj.ptr())) {
    if (!plain_array)
      if (std::optional<ArrOk> a = masked_array(obj)) return Expr::leaf(Data(std::move(*a)));
    // (the array moved once, into its node)
    if (Expr e = from_numpy(obj, copy, [](ArrOk&& a) { return Expr::leaf(std::move(a)); }); e.valid()) return e;
    // Other dtypes (texts, bytes, records, time-deltas) element by element,
    // keeping the array's shape: read as a sequence, a 0-d array would not
    // iterate and the rows of an n-d one would become objects.
    auto* arr = reinterpret_cast<PyArrayObject*>(obj.ptr());
    // no element to tell the type by: an empty text array is still one of texts
    if (PyArray_TYPE(arr) == NPY_UNICODE && PyArray_SIZE(arr) == 0) {
      Shape shape;
      for (int i = 0; i < PyArray_NDIM(arr); ++i) shape.push_back(static_cast<size_t>(PyArray_DIMS(arr)[i]));
      return Expr::leaf(Data(ArrOk(NdArray<std::string>::uninit(shape))));
    }
    if (PyArray_NDIM(arr) != 1) return Expr::leaf(Data(in_shape(sequence_to_array(obj.attr("reshape")(-1)), arr)));
  }
  // numpy's date-time scalar as a zero-dimensional date-time, whatever its unit.
  if (PyArray_IsScalar(obj.ptr(), Datetime)) {
    PyObject* zero_d = PyArray_FromAny(obj.ptr(), nullptr, 0, 0, 0, nullptr);
    if (!zero_d) throw nb::python_error();
    return Expr::leaf(Data(datetime_from_numpy(nb::steal(zero_d))));
  }
  if (PySequence_Check(obj.ptr()) && !PyUnicode_Check(obj.ptr()) && !nb::isinstance<PyDataDict>(obj))
    return Expr::leaf(Data(sequence_to_array(obj)));
  if (is_complex(obj.ptr())) refuse_complex(obj);
  // A bare Python int or float (bool included, numpy's scalars not) takes
  // its partner's type in operators, as numpy does with Python scalars.
  const bool python_number =
      PyLong_Check(obj.ptr()) || (PyFloat_Check(obj.ptr()) && !PyArray_IsScalar(obj.ptr(), Generic));
  if (std::optional<Expr> e = number_leaf(obj, python_number)) return std::move(*e);
  if (PyUnicode_Check(obj.ptr())) {
    Py_ssize_t size = 0;
    const char* s = PyUnicode_AsUTF8AndSize(obj.ptr(), &size);
    if (!s) throw nb::python_error();
    return Expr::leaf(Data(NdArray<std::string>::scalar(std::string(s, static_cast<size_t>(size)))));
  }
  throw StrError("Not support this type of Pyobject " + class_text(obj));
}

// A Python int or a numpy unsigned scalar from 2**63 to 2**64 - 1 fits
// Usize alone: its leaf holds it so, exactly, and it becomes F64 against any
// other type when the operation runs (python_number_as), as every Python int
// beyond I64 does; read as F64 here, u == 2**64 - 1 would be False.  One
// below INT64_MIN is the F64 it rounds to, marked so that comparisons still
// find it below INT64_MIN (the F64 -2**63 the ints just below round to).
namespace {

// The leaves of the Python numbers last met as operands: a loop of `x + 1`
// or `x > 0` meets the same few, and a leaf found here is handed out again
// instead of a new node and buffer (with their release, about a tenth of such
// a call).  A python-number leaf is never changed once shared, and the table
// holds a handle of each, so any number of expressions, on any thread, may
// hold one.  Guarded by the interpreter lock (nothing kept where the
// interpreter runs without one); never destroyed, as the leaves hold no
// Python object.
struct KeptNumber {
  uint64_t bits = 0;
  uint8_t kind = 0;  // 0 (empty), or the element type's index below
  Expr leaf;
};
#ifdef Py_GIL_DISABLED
constexpr size_t kKeptNumbers = 0;
#else
constexpr size_t kKeptNumbers = 16;
#endif

template <class T>
Expr number_operand(T value) {
  constexpr uint8_t kind = std::is_same_v<T, double> ? 1 : std::is_same_v<T, int64_t> ? 2 : 3;
  if constexpr (kKeptNumbers == 0) {
    return Expr::python_number(Data(NdArray<T>::scalar(value)));
  } else {
    static KeptNumber* const kept = new KeptNumber[kKeptNumbers];
    uint64_t bits = 0;
    std::memcpy(&bits, &value, sizeof value);
    // (the bits themselves: -0.0 is not 0.0, nor 1.0 the integer 1)
    KeptNumber& k = kept[((bits + kind) * 0x9E3779B97F4A7C15ull) >> 60];
    static_assert(kKeptNumbers == 16);
    if (k.kind == kind && k.bits == bits) return k.leaf;
    Expr leaf = Expr::python_number(Data(NdArray<T>::scalar(value)));
    k.bits = bits;
    k.kind = kind;
    k.leaf = leaf;
    return leaf;
  }
}

}  // namespace

// An unnamed settled node (a PyExpr over an array: nothing changes it once
// shared) gives its array to the operand's leaf, which the operation reads
// without locking a node.
Expr operand_over(const Expr& e) {
  const Node& n = e.node();
  if (const ArrOk* a = n.settled_array(); a && !n.named.load(std::memory_order_acquire)) return Expr::leaf(ArrOk(*a));
  return e.new_child();
}

Expr parse_operand(nb::handle obj) {
  // An exact float or int that fits 64 bits, the commonest operand, as
  // parse_expr would read it (F64; I32 where it fits, else I64).
  if (PyFloat_CheckExact(obj.ptr())) return number_operand(PyFloat_AsDouble(obj.ptr()));
  if (PyLong_CheckExact(obj.ptr())) {
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(obj.ptr(), &overflow);
    if (!overflow) {
      if (v >= std::numeric_limits<int32_t>::min() && v <= std::numeric_limits<int32_t>::max())
        return number_operand(static_cast<int32_t>(v));
      return number_operand(static_cast<int64_t>(v));
    }
  }
  // the other commonest operand, before the look for numpy's unsigned scalars
  if (is_pyexpr(obj)) return operand_over(pyexpr_ref(obj).expr());
  const bool unsigned_scalar = PyArray_IsScalar(obj.ptr(), UnsignedInteger);
  if (PyLong_CheckExact(obj.ptr()) || unsigned_scalar) {
    nb::object n = unsigned_scalar ? nb::steal(PyNumber_Index(obj.ptr())) : nb::borrow(obj);
    if (!n.is_valid()) throw nb::python_error();
    int overflow = 0;
    (void)PyLong_AsLongLongAndOverflow(n.ptr(), &overflow);
    if (overflow > 0) {
      const unsigned long long u = PyLong_AsUnsignedLongLong(n.ptr());
      if (!(u == static_cast<unsigned long long>(-1) && PyErr_Occurred()))
        return Expr::python_number(Data(NdArray<uint64_t>::scalar(static_cast<uint64_t>(u))));
      PyErr_Clear();
    } else if (overflow < 0) {
      const double f = PyLong_AsDouble(n.ptr());
      if (!(f == -1.0 && PyErr_Occurred())) return Expr::python_number(Data(NdArray<double>::scalar(f)), true);
      PyErr_Clear();
    }
  }
  return parse_expr(obj, false);
}

std::vector<Expr> parse_expr_list(nb::handle obj, bool copy) {
  if (PyList_Check(obj.ptr()) || PyTuple_Check(obj.ptr())) {
    std::vector<Expr> out;
    for (nb::handle item : nb::borrow<nb::sequence>(obj)) {
      try {
        out.push_back(parse_expr(item, copy));
      } catch (const StrError& e) {
        // the item's own message says what it is (and names it) already
        constexpr std::string_view kNotSupported = "Not support this type of Pyobject";
        if (e.message().starts_with(kNotSupported)) throw;
        throw StrError(std::string(kNotSupported) + ": " + e.message());
      } catch (nb::python_error& e) {
        // an interrupt or an exit request goes on as it came
        if (!e.matches(PyExc_Exception)) throw;
        throw StrError(std::string("Not support this type of Pyobject: ") + e.what());
      }
    }
    return out;
  }
  // A data dictionary: its columns, as new nodes over them.
  if (nb::object dd = datadict_of(obj); dd.is_valid()) {
    DataDict d = datadict_copy(nb::cast<PyDataDict&>(dd));
    return d.columns();
  }
  try {
    return {parse_expr(obj, copy)};
  } catch (const StrError&) {
  } catch (nb::python_error& e) {
    if (!e.matches(PyExc_Exception)) throw;
  }
  throw StrError("Can't parse the Object to a vector of expr");
}

Context context_from_py(nb::handle obj) {
  if (obj.is_none()) return nullptr;
  nb::object dd = datadict_of(obj);
  if (!dd.is_valid()) throw StrError("Cannot extract a Context from the object");
  return datadict_context(nb::cast<PyDataDict&>(dd));
}

}  // namespace vornix::py
