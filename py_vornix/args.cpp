#include "args.hpp"

#include <limits>

#include "errors.hpp"
#include "zandor/base/big_blocks.hpp"
#include "zandor/base/error.hpp"

namespace vornix::py {

namespace {
constexpr const char* kIntOutOfRange = "out of range integral type conversion attempted";
}  // namespace

std::string cannot_convert(nb::handle obj, const char* target) {
  return "'" + str_text(nb::type_name(obj.type()).ptr()) + "' object cannot be converted to '" + target + "'";
}

void raise_arg_type_error(const char* name, const std::string& reason) {
  set_error(PyExc_TypeError, "argument '" + std::string(name) + "': " + reason);
  throw nb::python_error();
}

namespace {

// Re-raises a pending TypeError with the argument prefix; other errors pass unchanged.
[[noreturn]] void reraise_prefixed(const char* name) {
  if (PyErr_ExceptionMatches(PyExc_TypeError)) {
    nb::python_error err;
    std::string msg = str_text(err.value().ptr());
    raise_arg_type_error(name, msg);
  }
  throw nb::python_error();
}

// The integer value of an object with an integer index, as a Python int.
nb::object index_of(nb::handle h, const char* name) {
  PyObject* idx = PyNumber_Index(h.ptr());
  if (!idx) reraise_prefixed(name);
  return nb::steal(idx);
}

}  // namespace

bool arg_bool(nb::handle h, const char* name) {
  if (h.ptr() == Py_True) return true;
  if (h.ptr() == Py_False) return false;
  raise_arg_type_error(name, cannot_convert(h, "PyBool"));
}

int64_t arg_i64(nb::handle h, const char* name) {
  nb::object idx = index_of(h, name);
  int overflow = 0;
  long long v = PyLong_AsLongLongAndOverflow(idx.ptr(), &overflow);
  if (overflow || (v == -1 && PyErr_Occurred())) {
    PyErr_Clear();
    PyErr_SetString(PyExc_OverflowError, kIntOutOfRange);
    throw nb::python_error();
  }
  return v;
}

int32_t arg_i32(nb::handle h, const char* name) {
  int64_t v = arg_i64(h, name);
  if (v < std::numeric_limits<int32_t>::min() || v > std::numeric_limits<int32_t>::max()) {
    PyErr_SetString(PyExc_OverflowError, kIntOutOfRange);
    throw nb::python_error();
  }
  return static_cast<int32_t>(v);
}

uint64_t arg_u64(nb::handle h, const char* name) {
  nb::object idx = index_of(h, name);
  unsigned long long v = PyLong_AsUnsignedLongLong(idx.ptr());
  if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) throw nb::python_error();  // OverflowError
  return v;
}

double arg_f64(nb::handle h, const char* name) {
  double v = PyFloat_AsDouble(h.ptr());
  if (v == -1.0 && PyErr_Occurred()) reraise_prefixed(name);
  return v;
}

std::string arg_str(nb::handle h, const char* name) {
  if (!PyUnicode_Check(h.ptr())) raise_arg_type_error(name, cannot_convert(h, "PyString"));
  Py_ssize_t size = 0;
  const char* s = PyUnicode_AsUTF8AndSize(h.ptr(), &size);
  if (!s) throw nb::python_error();
  return std::string(s, static_cast<size_t>(size));
}

std::optional<std::string> arg_opt_str(nb::handle h, const char* name) {
  if (h.is_none()) return std::nullopt;
  return arg_str(h, name);
}

std::optional<double> arg_opt_f64(nb::handle h, const char* name) {
  if (h.is_none()) return std::nullopt;
  return arg_f64(h, name);
}


// What one item read costs at least: our reference and the object's own head.
constexpr size_t kMinItemBytes = 3 * sizeof(void*);

std::vector<nb::object> sequence_items(nb::handle h, const char* name) {
  std::vector<nb::object> out;
  nb::object it = nb::steal(PyObject_GetIter(h.ptr()));
  if (!it.is_valid()) {
    // Indexable but not iterable (a PyExpr): no sequence of items.
    if (!name || !PyErr_ExceptionMatches(PyExc_TypeError)) throw nb::python_error();
    PyErr_Clear();
    raise_arg_type_error(name, cannot_convert(h, "PySequence"));
  }
  // A length the machine cannot hold (range(10**12)) is refused at once, as list() does, instead of
  // read until memory runs out; any other length is not trusted (nor a failing or missing __len__ heeded).
  const Py_ssize_t hint = PyObject_Size(h.ptr());
  if (hint < 0) {
    if (PyErr_ExceptionMatches(PyExc_OverflowError)) {  // range(10**20)
      PyErr_Clear();
      PyErr_SetString(PyExc_MemoryError, "the sequence is too long to read: its length does not fit in an index");
      throw nb::python_error();
    }
    PyErr_Clear();
  } else if (static_cast<size_t>(hint) > big_blocks::machine_bytes() / kMinItemBytes)
    throw OutOfMemory(static_cast<size_t>(hint), kMinItemBytes);
  while (PyObject* item = PyIter_Next(it.ptr())) {
    out.push_back(nb::steal(item));
    // an endless iterator stays interruptible
    if ((out.size() & 0xFFFF) == 0 && PyErr_CheckSignals() < 0) throw nb::python_error();
  }
  if (PyErr_Occurred()) throw nb::python_error();
  return out;
}

std::vector<nb::object> sequence_arg(nb::handle h, const char* name) {
  if (PyUnicode_Check(h.ptr())) raise_arg_type_error(name, "Can't extract `str` to `Vec`");
  if (!PySequence_Check(h.ptr())) raise_arg_type_error(name, cannot_convert(h, "PySequence"));
  return sequence_items(h, name);
}

}  // namespace vornix::py
