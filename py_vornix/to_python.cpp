// Evaluated arrays to numpy arrays and Python values.
#include "numpy_api.hpp"

#include <limits>

#include "convert.hpp"
#include "kept_objects.hpp"
#include "zandor/elementwise/cast.hpp"
#include "zandor/datatype/civil.hpp"

namespace vornix::py {

namespace {

// The base of a numpy array over vornix memory: a Python object holding the
// memory's owner inside it (one allocation, where a capsule took a second
// for the owner's handle).
struct OwnerObject {
  PyObject_HEAD
  std::shared_ptr<void> owner;
};

KeptObjects<OwnerObject> kept_owners;  // freed ones, for the next views

void owner_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  // (the owner's release may run Python code that makes or frees views: the
  // object is kept only once it holds nothing)
  reinterpret_cast<OwnerObject*>(self)->owner.~shared_ptr();
  if (!kept_owners.keep(reinterpret_cast<OwnerObject*>(self))) PyObject_Free(self);
  Py_DECREF(type);  // instances of a heap type hold a reference to it
}

PyTypeObject* owner_type() {
  static PyTypeObject* type = [] {
    PyType_Slot slots[] = {{Py_tp_dealloc, reinterpret_cast<void*>(owner_dealloc)}, {0, nullptr}};
    PyType_Spec spec{"vornix._vornix.BufferOwner", static_cast<int>(sizeof(OwnerObject)), 0, Py_TPFLAGS_DEFAULT,
                     slots};
    PyObject* t = PyType_FromSpec(&spec);
    if (!t) throw nb::python_error();
    return reinterpret_cast<PyTypeObject*>(t);
  }();
  return type;
}

// A new reference to an object keeping `owner` alive.
PyObject* new_owner_object(std::shared_ptr<void> owner) {
  PyTypeObject* type = owner_type();
  OwnerObject* o = kept_owners.take();
  if (!o) o = static_cast<OwnerObject*>(PyObject_Malloc(sizeof(OwnerObject)));
  if (!o) return PyErr_NoMemory();
  PyObject* self = PyObject_Init(reinterpret_cast<PyObject*>(o), type);  // counts a reference to the type
  new (&o->owner) std::shared_ptr<void>(std::move(owner));
  return self;
}

template <class T>
int npy_type() {
  if constexpr (std::is_same_v<T, bool>) return NPY_BOOL;
  if constexpr (std::is_same_v<T, uint64_t>) return NPY_UINT64;
  if constexpr (std::is_same_v<T, float>) return NPY_FLOAT32;
  if constexpr (std::is_same_v<T, double>) return NPY_FLOAT64;
  if constexpr (std::is_same_v<T, int32_t>) return NPY_INT32;
  if constexpr (std::is_same_v<T, int64_t>) return NPY_INT64;
  if constexpr (std::is_same_v<T, PyObj>) return NPY_OBJECT;
  return -1;
}

// A new reference to the descriptor of element type T, looked up once: numpy's
// builtin descriptors live as long as the process.
template <class T>
PyArray_Descr* builtin_descr() {
  static PyArray_Descr* const kept = PyArray_DescrFromType(npy_type<T>());
  if (!kept) return PyArray_DescrFromType(npy_type<T>());  // (never for a builtin type; the error is set again)
  Py_INCREF(reinterpret_cast<PyObject*>(kept));
  return kept;
}

PyArray_Descr* datetime_descr(const char* datetime_unit) {
  PyArray_Descr* d = nullptr;
  nb::str dtype_text((std::string("M8[") + datetime_unit + "]").c_str());
  if (!PyArray_DescrConverter(dtype_text.ptr(), &d)) throw nb::python_error();
  return d;
}

// A numpy array over memory that `owner` keeps alive.  The array's base is an
// object holding that owner, so the array stays valid whatever later happens
// to the expression it came from.
// (the layout read where the caller holds it: a view made for the call
// copied the shape and the strides)
// `borrowed`: the memory may be a Python object's (an array of ours owns its
// buffer, whose handle is never one).
template <class T>
nb::object numpy_over(T* first, const Shape& shape, const Strides& elem_strides, std::shared_ptr<void> owner,
                      bool writable, bool borrowed, const char* datetime_unit = nullptr) {
  const int nd = static_cast<int>(shape.size());
  // The engine takes any number of axes; numpy takes at most NPY_MAXDIMS.
  if (nd > NPY_MAXDIMS)
    throw StrError("array has too many dimensions for numpy: " + std::to_string(nd) + " (numpy takes at most " +
                   std::to_string(NPY_MAXDIMS) + ")");
  npy_intp dims[NPY_MAXDIMS], strides[NPY_MAXDIMS];
  // Row-major strides, the usual layout, are left to numpy, which then
  // writes them itself instead of working the flags out from given ones:
  // the same strides and flags.  (Not with an empty axis, whose strides
  // numpy fills otherwise.)
  bool row_major = true;
  ptrdiff_t next = 1;
  for (int i = nd; i-- > 0;) {
    dims[i] = static_cast<npy_intp>(shape[i]);
    strides[i] = static_cast<npy_intp>(elem_strides[i] * static_cast<ptrdiff_t>(sizeof(T)));
    row_major = row_major && shape[i] != 0 && elem_strides[i] == next;
    next *= static_cast<ptrdiff_t>(shape[i]);
  }
  PyArray_Descr* descr =
      datetime_unit ? datetime_descr(datetime_unit) : builtin_descr<std::remove_const_t<T>>();
  void* data = const_cast<void*>(static_cast<const void*>(first));
  PyObject* arr = PyArray_NewFromDescr(&PyArray_Type, descr, nd, dims, row_major ? nullptr : strides, data,
                                       writable ? NPY_ARRAY_WRITEABLE : 0, nullptr);
  if (!arr) throw nb::python_error();
  nb::object result = nb::steal(arr);
  // Memory a Python object owns (a numpy array viewed) has that object as
  // its base, as numpy gives its views; other memory an object of our own.
  PyObject* base = borrowed ? pyobj::owner_object(owner) : nullptr;
  if (base)
    Py_INCREF(base);
  else if (!(base = new_owner_object(std::move(owner))))
    throw nb::python_error();
  if (PyArray_SetBaseObject(reinterpret_cast<PyArrayObject*>(arr), base) < 0) throw nb::python_error();
  return result;
}

template <class T>
nb::object numpy_owning(NdArray<T> a, const char* datetime_unit = nullptr) {
  return numpy_over(a.view.ptr, a.view.shape, a.view.strides, std::move(a.buf), true, false, datetime_unit);
}

nb::object scalar_or_array(nb::object arr) {
  auto* a = reinterpret_cast<PyArrayObject*>(arr.ptr());
  if (PyArray_NDIM(a) == 0) return arr.attr("item")();
  return arr;
}

constexpr const char* kNotNanosecondTimestamp = "value can not be represented in a timestamp with nanosecond precision.";

int64_t datetime_count(const OptDateTime& d, int64_t per_sec) {
  if (d.is_none()) return std::numeric_limits<int64_t>::min();
  const int64_t nanos_per_unit = 1000000000 / per_sec;
  // The count as a whole, not its seconds alone: before 1970 the seconds
  // scaled to nanoseconds may pass the 64-bit bound that the count with its
  // fraction is back within (every nanosecond count numpy reads comes back).
  // The smallest count is numpy's NaT, never a present value.
  const __int128 count = static_cast<__int128>(d.secs) * per_sec + d.nanos / nanos_per_unit;
  if (count <= std::numeric_limits<int64_t>::min() || count > std::numeric_limits<int64_t>::max())
    throw StrError(kNotNanosecondTimestamp);
  return static_cast<int64_t>(count);
}

std::pair<int64_t, const char*> parse_unit(const std::optional<std::string>& unit) {
  std::string u = unit.value_or("us");
  for (char& c : u) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (u == "ms") return {1000, "ms"};
  if (u == "us") return {1000000, "us"};
  if (u == "ns") return {1000000000, "ns"};
  throw StrError(std::string("value: not implemented: ") + kDatetimeUnitUnsupported + " " + escaped_quoted(*unit) +
                 "; the units of date-times value takes (in any case): ms, us, ns");
}

template <class T>
nb::object strings_to_objects(const NdView<const T>& v) {
  return numpy_owning(map_keep_layout<PyObj>(v, [](const T& s) {
    PyObject* o = PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size()));
    if (!o) throw nb::python_error();
    return PyObj::steal(o);
  }));
}

// Nullable cells as pandas' to_numpy gives them: floats with NaN for the
// missing ones; integers in their own type when none is missing, else as
// floats with NaN.
template <class T>
nb::object nullable_to_numpy(const NdView<const T>& v) {
  using V = value_t<T>;
  constexpr double nan = std::numeric_limits<double>::quiet_NaN();
  if constexpr (std::is_floating_point_v<V>) {
    return numpy_owning(map_keep_layout<V>(v, [](const T& x) { return x ? *x : static_cast<V>(nan); }));
  } else {
    bool missing = false;
    NdArray<V> plain = map_keep_layout<V>(v, [&](const T& x) {
      missing |= !x.has_value();
      return x ? *x : V(0);
    });
    if (!missing) return numpy_owning(std::move(plain));
    return numpy_owning(map_keep_layout<double>(v, [](const T& x) { return cell_f64(x); }));
  }
}

using NumpyTypes = TypeList<bool, uint64_t, float, double, int32_t, int64_t, PyObj>;

}  // namespace

namespace {
// A 0-d plain number or Bool as the Python object numpy's item() gives for
// it (float, int, bool), made without the numpy array; nothing for other
// element types.
std::optional<nb::object> plain_scalar(const ArrOk& arr) {
  auto made = [](PyObject* o) {
    if (!o) throw nb::python_error();
    return std::optional<nb::object>(nb::steal(o));
  };
  switch (arr.dtype()) {
    case DataType::F64: return made(PyFloat_FromDouble(*arr.get<double>().view().ptr));
    case DataType::F32: return made(PyFloat_FromDouble(*arr.get<float>().view().ptr));
    case DataType::I32: return made(PyLong_FromLong(*arr.get<int32_t>().view().ptr));
    case DataType::I64: return made(PyLong_FromLongLong(*arr.get<int64_t>().view().ptr));
    case DataType::Usize: return made(PyLong_FromUnsignedLongLong(*arr.get<uint64_t>().view().ptr));
    // numpy bools may hold any byte: non-zero is true
    case DataType::Bool: return made(PyBool_FromLong(*reinterpret_cast<const uint8_t*>(arr.get<bool>().view().ptr) != 0));
    default: return std::nullopt;
  }
}
}  // namespace

nb::object array_to_python(const ArrOk& arr, bool copy, const std::optional<std::string>& unit) {
  if (arr.ndim() == 0)
    if (std::optional<nb::object> s = plain_scalar(arr)) return std::move(*s);
  return scalar_or_array(dispatch(arr, [&]<class T>(const ArbArray<T>& a) -> nb::object {
    if constexpr (in_list_v<T, NumpyTypes>) {
      if (copy) return numpy_owning(a.to_owned());
      return numpy_over(a.first_cell(), a.shape(), a.strides(), a.keep_alive(), a.memory_writable(), !a.is_owned());
    } else if constexpr (std::is_same_v<T, OptDateTime>) {
      auto [per_sec, name] = copy ? parse_unit(unit) : std::pair<int64_t, const char*>{1000000, "us"};
      return numpy_owning(map_keep_layout<int64_t>(a.view(), [&](const OptDateTime& d) { return datetime_count(d, per_sec); }), name);
    } else if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, std::string_view>) {
      return strings_to_objects(a.view());
    } else if constexpr (std::is_same_v<T, TimeDelta>) {
      return numpy_owning(cast_object(ArrOk(a)).into_owned());
    } else if constexpr (is_opt_v<T>) {
      return nullable_to_numpy(a.view());
    } else {
      panic_dtype();
    }
  }));
}

namespace {
// Whether evaluated data (possibly reached through evaluated nodes) is a list of arrays.
bool is_list_output(const Data& d, const Context& ctx) {
  // the nodes on the way, so none changes under the walk (mostly one: an
  // evaluated node handed out by eval, which needs no vector)
  std::optional<NodeLock> first;
  std::vector<NodeLock> more;
  const Data* cur = &d;
  while (const Expr* e = cur->as_expr()) {
    if (first)
      more.emplace_back(e->node());
    else
      first.emplace(e->node());
    const ExprInner& in = e->node().inner;
    if (in.ops.empty())
      cur = &in.base;
    else if (ctx && in.ctx_output)
      cur = &*in.ctx_output;
    else
      return false;
  }
  return std::holds_alternative<std::vector<ArrOk>>(cur->v);
}
}  // namespace

nb::object data_to_python(const Data& data, const Context& ctx, bool copy, const std::optional<std::string>& unit) {
  if (is_list_output(data, ctx)) {
    nb::list out;
    for (const ArrOk& a : data.view_arr_vec(ctx)) {
      dispatch<NumpyTypes>(a, [](const auto&) { return 0; });  // members must have a numpy counterpart
      out.append(array_to_python(a, copy, unit));
    }
    return out;
  }
  return array_to_python(data.view_arr(ctx), copy, unit);
}

}  // namespace vornix::py
