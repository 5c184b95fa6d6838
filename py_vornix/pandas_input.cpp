// pandas objects whose values numpy cannot hold in a typed array: nullable
// integer, float and boolean columns (pd.NA), text columns and date-times
// with a time zone.  Their `values` would be object arrays, so they are read
// through pandas' own `to_numpy` and `isna` into the nullable element types.
#include "numpy_api.hpp"

#include <algorithm>
#include <limits>
#include <string>
#include <vector>

#include "args.hpp"
#include "convert.hpp"
#include "errors.hpp"
#include "zandor/base/error.hpp"

namespace vornix::py {

namespace pandas_input {

enum class Kind { Bool, Int, Float32, Float64, Text, DateTime, Other };

struct Column {
  Kind kind = Kind::Other;
  int unit = 0;  // date-times: 0 s, 1 ms, 2 us, 3 ns
};

bool has_base(nb::handle obj, const char* name) {
  nb::tuple mro = nb::borrow<nb::tuple>(obj.type().attr("__mro__"));
  for (nb::handle cls : mro) {
    nb::object qual = attr_or(cls, "__qualname__", nb::none());
    if (PyUnicode_Check(qual.ptr()) && str_text(qual.ptr()) == name) return true;
  }
  return false;
}

int unit_rank(const std::string& unit) {
  static const char* kUnits[] = {"s", "ms", "us", "ns"};
  for (int i = 0; i < 4; ++i)
    if (unit == kUnits[i]) return i;
  return -1;
}

// A numpy dtype's kind; uint64 and complex columns are refused.
Column numpy_kind(PyArray_Descr* d) {
  Column c;
  const int size = static_cast<int>(PyDataType_ELSIZE(d));
  switch (d->kind) {
    case 'b': c.kind = Kind::Bool; break;
    case 'i': c.kind = Kind::Int; break;
    case 'u':
      if (size == 8) throw StrError("pandas columns of dtype uint64 are not supported: cast them to int64 or float64");
      c.kind = Kind::Int;
      break;
    case 'f': c.kind = size == 4 ? Kind::Float32 : Kind::Float64; break;
    case 'c':
      throw StrError("complex numbers are not supported: pandas column of dtype " +
                     str_text(reinterpret_cast<PyObject*>(d)));
    case 'M': {
      nb::tuple meta = nb::borrow<nb::tuple>(
          nb::module_::import_("numpy").attr("datetime_data")(nb::handle(reinterpret_cast<PyObject*>(d))));
      c.kind = Kind::DateTime;
      c.unit = unit_rank(str_text(meta[0].ptr()));
      if (c.unit < 0) c.kind = Kind::Other;
      break;
    }
    default: break;
  }
  return c;
}

Column column_kind(nb::handle dtype) {
  if (PyArray_DescrCheck(dtype.ptr())) return numpy_kind(reinterpret_cast<PyArray_Descr*>(dtype.ptr()));
  Column c;
  if (has_base(dtype, "BaseMaskedDtype")) {
    nb::object nd = dtype.attr("numpy_dtype");
    if (!PyArray_DescrCheck(nd.ptr())) return c;
    c.kind = numpy_kind(reinterpret_cast<PyArray_Descr*>(nd.ptr())).kind;
    if (c.kind == Kind::DateTime) c.kind = Kind::Other;
  } else if (has_base(dtype, "StringDtype")) {
    c.kind = Kind::Text;
  } else if (has_base(dtype, "DatetimeTZDtype")) {
    c.kind = Kind::DateTime;
    c.unit = unit_rank(str_text(dtype.attr("unit").ptr()));
    if (c.unit < 0) c.kind = Kind::Other;
  }
  return c;
}

// numpy's C-order copy (or the array itself when it already is one).
nb::object c_order(nb::object a) {
  PyObject* c = PyArray_FROMANY(a.ptr(), NPY_NOTYPE, 0, 0, NPY_ARRAY_C_CONTIGUOUS | NPY_ARRAY_ALIGNED);
  if (!c) throw nb::python_error();
  return nb::steal(c);
}

Shape shape_of(PyArrayObject* a) {
  Shape s;
  for (int i = 0; i < PyArray_NDIM(a); ++i) s.push_back(static_cast<size_t>(PyArray_DIMS(a)[i]));
  return s;
}

nb::object to_numpy(nb::handle obj, const char* dtype, nb::handle na_value) {
  nb::object a = obj.attr("to_numpy")(nb::arg("dtype") = dtype, nb::arg("na_value") = na_value);
  if (!PyArray_Check(a.ptr())) throw StrError("pandas to_numpy gave no numpy array");
  return c_order(std::move(a));
}

// The missing cells, in C order, as bytes (1 for missing).
std::vector<uint8_t> missing_cells(nb::handle obj, size_t n) {
  nb::object np = nb::module_::import_("numpy");
  nb::object m = c_order(np.attr("asarray")(obj.attr("isna")(), nb::arg("dtype") = "bool"));
  auto* arr = reinterpret_cast<PyArrayObject*>(m.ptr());
  if (static_cast<size_t>(PyArray_SIZE(arr)) != n) throw StrError("pandas isna gave a mask of another shape");
  const auto* p = static_cast<const uint8_t*>(PyArray_DATA(arr));
  return std::vector<uint8_t>(p, p + n);
}

// Values of a plain type as the nullable type, missing where `miss` says.
template <class T>
ArrOk nullable(nb::handle obj, const char* dtype, nb::handle na_value) {
  nb::object v = to_numpy(obj, dtype, na_value);
  auto* arr = reinterpret_cast<PyArrayObject*>(v.ptr());
  const size_t n = static_cast<size_t>(PyArray_SIZE(arr));
  std::vector<uint8_t> miss = missing_cells(obj, n);
  const T* p = static_cast<const T*>(PyArray_DATA(arr));
  NdArray<Opt<T>> out = NdArray<Opt<T>>::uninit(shape_of(arr));
  Opt<T>* o = out.data();
  for (size_t i = 0; i < n; ++i) o[i] = miss[i] ? Opt<T>() : Opt<T>(p[i]);
  return ArrOk(std::move(out));
}

ArrOk numeric(nb::handle obj, Kind kind) {
  nb::object nan = nb::float_(std::numeric_limits<double>::quiet_NaN());
  switch (kind) {
    case Kind::Float32: return nullable<float>(obj, "float32", nan);
    case Kind::Float64: return nullable<double>(obj, "float64", nan);
    case Kind::Int: return nullable<int64_t>(obj, "int64", nb::int_(0));
    default: break;
  }
  // Booleans: there is no nullable boolean element type, so missing values
  // make the column read as 0 / 1 integers, as a list of bools and None does.
  nb::object v = to_numpy(obj, "bool", nb::bool_(false));
  auto* arr = reinterpret_cast<PyArrayObject*>(v.ptr());
  const size_t n = static_cast<size_t>(PyArray_SIZE(arr));
  std::vector<uint8_t> miss = missing_cells(obj, n);
  bool any_missing = false;
  for (uint8_t m : miss) any_missing |= m != 0;
  if (any_missing) return nullable<int64_t>(obj, "int64", nb::int_(0));
  const auto* p = static_cast<const uint8_t*>(PyArray_DATA(arr));
  NdArray<bool> out = NdArray<bool>::uninit(shape_of(arr));
  for (size_t i = 0; i < n; ++i) out.data()[i] = p[i] != 0;
  return ArrOk(std::move(out));
}

// Text columns: String when every cell holds a text, else Object with None
// for the missing cells (as a list of texts and None reads).
ArrOk text(nb::handle obj) {
  nb::object v = to_numpy(obj, "object", nb::none());
  auto* arr = reinterpret_cast<PyArrayObject*>(v.ptr());
  const size_t n = static_cast<size_t>(PyArray_SIZE(arr));
  PyObject* const* p = static_cast<PyObject* const*>(PyArray_DATA(arr));
  bool all_text = true;
  for (size_t i = 0; i < n && all_text; ++i) all_text = PyUnicode_Check(p[i]) != 0;
  if (!all_text) {
    NdArray<PyObj> out = NdArray<PyObj>::uninit(shape_of(arr));
    for (size_t i = 0; i < n; ++i) out.data()[i] = PyObj::borrow(p[i]);
    return ArrOk(std::move(out));
  }
  NdArray<std::string> out = NdArray<std::string>::uninit(shape_of(arr));
  for (size_t i = 0; i < n; ++i) {
    Py_ssize_t size = 0;
    const char* s = PyUnicode_AsUTF8AndSize(p[i], &size);
    if (!s) throw nb::python_error();
    out.data()[i].assign(s, static_cast<size_t>(size));
  }
  return ArrOk(std::move(out));
}

}  // namespace pandas_input

std::optional<ArrOk> pandas_nullable_array(nb::handle obj, bool frame) {
  using namespace pandas_input;
  std::vector<nb::object> dtypes;
  if (frame) {
    nb::object it = nb::steal(PyObject_GetIter(obj.attr("dtypes").ptr()));
    if (!it.is_valid()) throw nb::python_error();
    while (PyObject* d = PyIter_Next(it.ptr())) dtypes.push_back(nb::steal(d));
    if (PyErr_Occurred()) throw nb::python_error();
  } else {
    dtypes.push_back(obj.attr("dtype"));
  }
  // Objects of numpy dtypes alone keep their `values` (read in place).
  bool all_numpy = true;
  for (const nb::object& d : dtypes) all_numpy &= PyArray_DescrCheck(d.ptr()) != 0;
  if (all_numpy) return std::nullopt;

  std::vector<Column> cols;
  for (const nb::object& d : dtypes) cols.push_back(column_kind(d));
  bool all_text = true, all_time = true, all_number = true, all_f32 = true, any_float = false, any_int = false;
  int unit = 0;
  for (const Column& c : cols) {
    all_text &= c.kind == Kind::Text;
    all_time &= c.kind == Kind::DateTime;
    all_number &= c.kind == Kind::Bool || c.kind == Kind::Int || c.kind == Kind::Float32 || c.kind == Kind::Float64;
    all_f32 &= c.kind == Kind::Float32;
    any_float |= c.kind == Kind::Float32 || c.kind == Kind::Float64;
    any_int |= c.kind == Kind::Int;
    if (c.kind == Kind::DateTime) unit = std::max(unit, c.unit);
  }
  if (all_text) return text(obj);
  if (all_time) {
    // the instants (a time zone only changes how they are shown), in the
    // finest unit of the columns
    static const char* kTypes[] = {"datetime64[s]", "datetime64[ms]", "datetime64[us]", "datetime64[ns]"};
    nb::object a = obj.attr("to_numpy")(nb::arg("dtype") = kTypes[unit]);
    return datetime_from_numpy(a);
  }
  if (all_number)
    return numeric(obj, any_float ? (all_f32 ? Kind::Float32 : Kind::Float64) : any_int ? Kind::Int : Kind::Bool);
  return std::nullopt;
}

}  // namespace vornix::py
