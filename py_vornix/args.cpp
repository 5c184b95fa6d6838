#include "args.hpp"

#include <cstring>
#include <limits>

#include "errors.hpp"
#include "zandor/base/big_blocks.hpp"
#include "zandor/base/error.hpp"

namespace vornix::py {

namespace {
constexpr const char* kIntOutOfRange = "out of range integral type conversion attempted";
}  // namespace

namespace {
// The type's name as Python's own messages give it: a type built into an
// extension module carries its module ('numpy.bool', not 'bool', which would
// read as Python's bool).
std::string type_text(nb::handle tp) {
  std::string name = str_text(nb::type_name(tp).ptr());
  const bool heap = PyType_GetFlags(reinterpret_cast<PyTypeObject*>(tp.ptr())) & Py_TPFLAGS_HEAPTYPE;
  if (heap || name.find('.') != std::string::npos) return name;
  nb::object module = nb::getattr(tp, "__module__", nb::none());
  if (!PyUnicode_Check(module.ptr())) return name;
  const std::string m = str_text(module.ptr());
  return m == "builtins" ? name : m + "." + name;
}
}  // namespace

std::string cannot_convert(nb::handle obj, const char* target) {
  return "'" + type_text(obj.type()) + "' object cannot be converted to '" + target + "'";
}

void raise_arg_type_error(const char* name, const std::string& reason) {
  set_error(PyExc_TypeError, "argument '" + std::string(name) + "': " + reason);
  throw nb::python_error();
}

namespace {

// Re-raises a pending TypeError or OverflowError (a number too large for
// its parameter) with the argument prefix, keeping its type; other errors
// pass unchanged.
[[noreturn]] void reraise_prefixed(const char* name) {
  if (PyErr_ExceptionMatches(PyExc_TypeError)) {
    nb::python_error err;
    std::string msg = str_text(err.value().ptr());
    raise_arg_type_error(name, msg);
  }
  if (PyErr_ExceptionMatches(PyExc_OverflowError)) {
    nb::python_error err;
    set_error(PyExc_OverflowError, "argument '" + std::string(name) + "': " + str_text(err.value().ptr()));
    throw nb::python_error();
  }
  throw nb::python_error();
}

// An integer beyond the parameter's type: OverflowError naming the argument.
[[noreturn]] void raise_out_of_range(const char* name) {
  set_error(PyExc_OverflowError, "argument '" + std::string(name) + "': " + kIntOutOfRange);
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
  // an int is its own index: read in place
  nb::object idx = PyLong_CheckExact(h.ptr()) ? nb::borrow(h) : index_of(h, name);
  int overflow = 0;
  long long v = PyLong_AsLongLongAndOverflow(idx.ptr(), &overflow);
  if (overflow || (v == -1 && PyErr_Occurred())) {
    PyErr_Clear();
    raise_out_of_range(name);
  }
  return v;
}

int32_t arg_i32(nb::handle h, const char* name) {
  int64_t v = arg_i64(h, name);
  if (v < std::numeric_limits<int32_t>::min() || v > std::numeric_limits<int32_t>::max()) raise_out_of_range(name);
  return static_cast<int32_t>(v);
}

uint64_t arg_u64(nb::handle h, const char* name) {
  nb::object idx = PyLong_CheckExact(h.ptr()) ? nb::borrow(h) : index_of(h, name);
  unsigned long long v = PyLong_AsUnsignedLongLong(idx.ptr());
  if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
    // (Python's own words, negative or too big, behind the argument's name)
    nb::python_error err;
    set_error(PyExc_OverflowError, "argument '" + std::string(name) + "': " + str_text(err.value().ptr()));
    throw nb::python_error();
  }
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

void drop_failed_try() {
  if (PyErr_Occurred() && !PyErr_ExceptionMatches(PyExc_Exception)) throw nb::python_error();
  PyErr_Clear();
}

nb::object attr_or(nb::handle h, const char* name, nb::handle fallback) {
  if (PyObject* v = PyObject_GetAttrString(h.ptr(), name)) return nb::steal(v);
  drop_failed_try();
  return nb::borrow(fallback);
}

std::optional<__int128> exact_int_within_2_64(PyObject* o) {
  std::optional<__int128> out;
  if (PyObject* idx = PyNumber_Index(o)) {
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(idx, &overflow);
    if (!overflow) {
      if (!(v == -1 && PyErr_Occurred())) out = v;
    } else {
      // the magnitude, which must fit 64 bits unsigned
      PyObject* m = overflow > 0 ? (Py_INCREF(idx), idx) : PyNumber_Negative(idx);
      if (m) {
        const unsigned long long u = PyLong_AsUnsignedLongLong(m);
        Py_DECREF(m);
        if (!(u == static_cast<unsigned long long>(-1) && PyErr_Occurred()))
          out = overflow > 0 ? static_cast<__int128>(u) : -static_cast<__int128>(u);
      }
    }
    Py_DECREF(idx);
  }
  drop_failed_try();
  return out;
}

std::optional<int64_t> exact_int64(PyObject* o) {
  const std::optional<__int128> v = exact_int_within_2_64(o);
  if (v && *v >= std::numeric_limits<int64_t>::min() && *v <= std::numeric_limits<int64_t>::max())
    return static_cast<int64_t>(*v);
  return std::nullopt;
}

std::string too_many_positional_text(size_t takes, size_t given) {
  return "takes " + std::to_string(takes) + " positional argument" + (takes == 1 ? "" : "s") + " but " +
         std::to_string(given) + (given == 1 ? " was" : " were") + " given";
}

std::string missing_arguments_text(const std::vector<const char*>& names) {
  const size_t n = names.size();
  std::string out = "missing " + std::to_string(n) + " required positional argument" + (n == 1 ? ": " : "s: ");
  for (size_t i = 0; i < n; ++i) {
    if (i > 0) out += n == 2 ? " and " : (i + 1 == n ? ", and " : ", ");
    out += "'" + std::string(names[i]) + "'";
  }
  return out;
}

void raise_call_error(std::string_view qualname, const std::string& what) {
  set_error(PyExc_TypeError, std::string(qualname) + "() " + what);
  throw nb::python_error();
}

bool keyword_is(PyObject* key, const char* name) {
  // (the limited API's compare reads the key in place and sets no error)
  return PyUnicode_Check(key) && PyUnicode_CompareWithASCIIString(key, name) == 0;
}

void raise_keyword_error(std::string_view qualname, const char* what, PyObject* key) {
  const std::string fn(qualname);
  PyErr_Format(PyExc_TypeError, "%s() %s '%S'", fn.c_str(), what, key);
  throw nb::python_error();
}

void match_arguments(const char* qualname, std::span<const char* const> names, std::span<const nb::handle> defaults,
                     const nb::args& args, const nb::kwargs& kwargs, std::span<nb::handle> out) {
  const size_t nargs = args.size();
  // a method ("PyExpr.sort") counts its receiver as Python does, a module function ("concat") does not
  const size_t self = std::strchr(qualname, '.') ? 1 : 0;
  if (nargs > names.size())
    raise_call_error(qualname, too_many_positional_text(names.size() + self, nargs + self));
  for (size_t i = 0; i < names.size(); ++i) out[i] = i < nargs ? nb::handle(args[i]) : nb::handle();
  for (auto [key, value] : kwargs)
    out[keyword_slot(
        qualname, key.ptr(), names.size(), [&](size_t i) { return names[i]; },
        [&](size_t i) { return out[i].is_valid(); })] = value;
  std::vector<const char*> missing;
  for (size_t i = 0; i < names.size(); ++i)
    if (!out[i]) {
      if (defaults[i]) out[i] = defaults[i];
      else missing.push_back(names[i]);
    }
  if (!missing.empty()) raise_call_error(qualname, missing_arguments_text(missing));
}

// What one item read costs at least: our reference and the object's own head.
constexpr size_t kMinItemBytes = 3 * sizeof(void*);

std::vector<nb::object> sequence_items(nb::handle h, const char* name) {
  std::vector<nb::object> out;
  if (PyList_CheckExact(h.ptr()) || PyTuple_CheckExact(h.ptr())) {
    // the items as they stand (no Python code runs while they are taken)
    const bool list = PyList_CheckExact(h.ptr());
    const Py_ssize_t n = list ? PyList_Size(h.ptr()) : PyTuple_Size(h.ptr());
    out.reserve(static_cast<size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i)
      out.push_back(nb::borrow(list ? PyList_GetItem(h.ptr(), i) : PyTuple_GetItem(h.ptr(), i)));
    return out;
  }
  nb::object it = nb::steal(PyObject_GetIter(h.ptr()));
  if (!it.is_valid()) {
    // Indexable but not iterable (a PyExpr): no sequence of items.
    if (!name || !PyErr_ExceptionMatches(PyExc_TypeError)) throw nb::python_error();
    PyErr_Clear();
    raise_arg_type_error(name, cannot_convert(h, "PySequence"));
  }
  // A length the machine cannot hold (range(10**12)) is refused at once, as list() does, instead of
  // read until memory runs out; any other length is not trusted (nor a failing or missing __len__
  // heeded, but for an interrupt).
  const Py_ssize_t hint = PyObject_Size(h.ptr());
  if (hint < 0) {
    if (PyErr_ExceptionMatches(PyExc_OverflowError)) {  // range(10**20)
      PyErr_Clear();
      PyErr_SetString(PyExc_MemoryError, "the sequence is too long to read: its length does not fit in an index");
      throw nb::python_error();
    }
    drop_failed_try();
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
