// One loop binds every row of the method table as a method of PyExpr.
//
// Each row becomes a method descriptor of the class whose docstring carries
// the row's text signature, so Python reports its parameters and defaults
// (`__text_signature__`, `inspect.signature`).  All rows share one argument
// parser: positional and keyword arguments fill the row's parameters, omitted
// ones take their defaults, and each is converted by its kind.
#include <nanobind/stl/string.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <limits>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "args.hpp"
#include "convert.hpp"
#include "errors.hpp"
#include "pyexpr.hpp"
#include "zandor/lazy/expr_core/op_table.hpp"

namespace vornix::py {

namespace {

// Rows the binding can hold: one entry point per row is compiled.
constexpr size_t kMaxRows = 512;
// Parameters a row can have: which of them a call gives is one 64-bit word.
constexpr size_t kMaxParams = 64;
// The parameters before `n`, as bits.
constexpr uint64_t low_bits(size_t n) { return n >= kMaxParams ? ~uint64_t{0} : (uint64_t{1} << n) - 1; }

struct Bound {
  const OpRow* row;
  std::string doc;  // "name(self, ...)\n--\n\n" and the row's text
  std::string qualname;
  // Each parameter's default as a value, read from its text once.
  std::vector<ArgValue> defaults;
  std::vector<const ArgValue*> default_refs;  // into `defaults`
  // Each parameter's name as an interned str: a keyword of a call is mostly
  // the same object (Python interns the names in code), found by its address.
  // (Held for the life of the process: the rows outlive the interpreter.)
  std::vector<PyObject*> names;
  // and its hash, for a keyword that is another str of the same text
  std::vector<Py_hash_t> hashes;
  // Read once from the row, as bits by parameter: the required ones, and
  // those taking expression operands (converted after the others).
  uint64_t required = 0, converted_last = 0;
};
std::vector<std::unique_ptr<Bound>>& bound_rows() {
  static std::vector<std::unique_ptr<Bound>> rows;
  return rows;
}

// Expression operands are converted after every other argument (a bad window
// is reported before anything is made of an operand).
bool converted_last(ArgKind k) { return k == ArgKind::Expr || k == ArgKind::Operand || k == ArgKind::ExprList; }

ArgValue convert_arg(const Param& p, nb::handle h) {
  switch (p.kind) {
    case ArgKind::Bool: return arg_bool(h, p.name);
    case ArgKind::I32: return static_cast<int64_t>(arg_i32(h, p.name));
    case ArgKind::I64: return arg_i64(h, p.name);
    case ArgKind::U64: return arg_u64(h, p.name);
    case ArgKind::F64: return arg_f64(h, p.name);
    case ArgKind::Number:
      // an integer (int, bool, a numpy integer) exactly: one that fits 64
      // bits signed as it is, a wider one within 2**64 of zero (a Usize bound
      // up to 2**64 - 1, which a double rounds to 2**64) as a 128-bit number
      if (PyLong_Check(h.ptr()) || (PyIndex_Check(h.ptr()) && !PyFloat_Check(h.ptr())))
        if (std::optional<__int128> v = exact_int_within_2_64(h.ptr())) {
          if (*v >= std::numeric_limits<int64_t>::min() && *v <= std::numeric_limits<int64_t>::max())
            return static_cast<int64_t>(*v);
          return *v;
        }
      return arg_f64(h, p.name);
    case ArgKind::Str: return arg_str(h, p.name);
    case ArgKind::OptI32:
      if (h.is_none()) return std::monostate{};
      return static_cast<int64_t>(arg_i32(h, p.name));
    case ArgKind::OptU64:
      if (h.is_none()) return std::monostate{};
      return arg_u64(h, p.name);
    case ArgKind::OptF64:
      if (h.is_none()) return std::monostate{};
      return arg_f64(h, p.name);
    case ArgKind::OptStr:
      if (h.is_none()) return std::monostate{};
      return arg_str(h, p.name);
    case ArgKind::Expr: return parse_expr(h, false);
    case ArgKind::Operand: return parse_operand(h);
    case ArgKind::OptExpr:
      if (h.is_none()) return std::monostate{};
      return parse_expr(h, false);
    case ArgKind::ExprList: return parse_expr_list(h, false);
    case ArgKind::OptExprList:
      if (h.is_none()) return std::monostate{};
      return parse_expr_list(h, false);
  }
  return std::monostate{};
}

// The arguments of one call: those given, converted, and the row's defaults
// for the others, read in place (a call on a few values copied the texts
// among the defaults); rows have a handful of parameters, held here.
class Matched {
 public:
  explicit Matched(size_t n) : n_(n), refs_(few_refs_) {
    if (n > kRefs) {
      many_refs_.resize(n);
      refs_ = many_refs_.data();
    }
  }
  ~Matched() {
    for (size_t i = 0; i < used_; ++i) std::destroy_at(few(i));  // (used_ stops at kFew)
  }
  Matched(const Matched&) = delete;
  Matched& operator=(const Matched&) = delete;
  // A fresh place for the argument of a given parameter (places never
  // move), the value made in it by make() (no variant moved through and
  // destroyed); counted once made, as make() may throw.
  template <class F>
  ArgValue& slot_made(F&& make) {
    if (used_ < kFew) {
      ArgValue* p = new (few(used_)) ArgValue(make());
      ++used_;
      return *p;
    }
    if (many_.empty()) many_.reserve(n_);
    return many_.emplace_back(make());
  }
  const ArgValue*& ref(size_t i) { return refs_[i]; }
  std::span<const ArgValue* const> refs() const { return {refs_, n_}; }
  // The parameters from `from` on take their defaults.
  void defaults_from(size_t from, const std::vector<const ArgValue*>& defaults) {
    std::copy(defaults.begin() + static_cast<ptrdiff_t>(from), defaults.end(), refs_ + from);
  }

 private:
  // (the widest rows have 7 parameters: a call giving them all allocates nothing)
  static constexpr size_t kFew = 8, kRefs = 16;
  ArgValue* few(size_t i) { return std::launder(reinterpret_cast<ArgValue*>(few_ + i * sizeof(ArgValue))); }

  size_t n_, used_ = 0;
  const ArgValue** refs_;
  // built as they are taken: a call fills one or two, and building all of
  // them up front cleared the whole array on every call
  alignas(ArgValue) unsigned char few_[kFew * sizeof(ArgValue)];
  const ArgValue* few_refs_[kRefs];
  std::vector<ArgValue> many_;
  std::vector<const ArgValue*> many_refs_;
};

// Converts the arguments given (bit i of `filled`: parameter i's is
// given[i]) in parameter order, the expression operands last.
// (inlined: out of line, the call by position alone took longer)
[[gnu::always_inline]] inline void convert_given(const Bound& b, PyObject* const* given, uint64_t filled, Matched& m) {
  const Param* ps = b.row->params.data();
  for (uint64_t bits = filled & ~b.converted_last; bits; bits &= bits - 1) {
    const auto i = static_cast<size_t>(std::countr_zero(bits));
    m.ref(i) = &m.slot_made([&] { return convert_arg(ps[i], given[i]); });
  }
  for (uint64_t bits = filled & b.converted_last; bits; bits &= bits - 1) {
    const auto i = static_cast<size_t>(std::countr_zero(bits));
    m.ref(i) = &m.slot_made([&] { return convert_arg(ps[i], given[i]); });
  }
}

// The parameter the keyword `key` names, or the row's count when none: mostly
// the very object of its name (Python interns the names in code); another
// str of the same text is found by its hash and then its text.
size_t keyword_param(const Bound& b, PyObject* key) {
  const size_t n = b.names.size();
  for (size_t i = 0; i < n; ++i)
    if (b.names[i] == key) return i;
  if (!PyUnicode_CheckExact(key)) {
    // (a subclass's own hash is no guide: compared by text alone)
    size_t i = 0;
    while (i < n && !keyword_is(key, b.row->params[i].name)) ++i;
    return i;
  }
  const Py_hash_t h = PyObject_Hash(key);
  if (h == -1) throw nb::python_error();
  for (size_t i = 0; i < n; ++i)
    if (b.hashes[i] == h && PyUnicode_Compare(key, b.names[i]) == 0) return i;
  return n;
}

// Fills the row's parameters from a vectorcall argument list, as Python
// matches arguments to a signature.
void match_args(const Bound& b, PyObject* const* args, size_t nargs, PyObject* kwnames, Matched& m) {
  const std::span<const Param> ps = b.row->params;
  const std::string& fn = b.qualname;
  if (nargs > ps.size())
    raise_call_error(fn, too_many_positional_text(ps.size() + 1, nargs + 1));
  uint64_t filled = low_bits(nargs);
  m.defaults_from(nargs, b.default_refs);
  // the commonest call, by position alone with every required parameter
  // among them, converts the arguments where they lie
  if (!kwnames && !(b.required & ~filled)) return convert_given(b, args, filled, m);
  PyObject* given[kMaxParams];
  std::copy_n(args, nargs, given);
  if (kwnames) {
    // (a vectorcall's kwnames is always an exact tuple: read in place where the API allows)
#ifdef Py_LIMITED_API
    const Py_ssize_t nk = PyTuple_Size(kwnames);
#else
    const Py_ssize_t nk = PyTuple_GET_SIZE(kwnames);
#endif
    for (Py_ssize_t k = 0; k < nk; ++k) {
#ifdef Py_LIMITED_API
      PyObject* key = PyTuple_GetItem(kwnames, k);
#else
      PyObject* key = PyTuple_GET_ITEM(kwnames, k);
#endif
      const size_t i = keyword_param(b, key);
      if (i == ps.size()) raise_keyword_error(fn, "got an unexpected keyword argument", key);
      if (filled >> i & 1) raise_keyword_error(fn, "got multiple values for argument", key);
      given[i] = args[nargs + static_cast<size_t>(k)];
      filled |= uint64_t{1} << i;
    }
  }
  // every missing parameter is named at once, as Python names them, before
  // any argument is converted
  if (const uint64_t absent = b.required & ~filled) {
    std::vector<const char*> missing;
    for (uint64_t bits = absent; bits; bits &= bits - 1) missing.push_back(ps[std::countr_zero(bits)].name);
    raise_call_error(fn, missing_arguments_text(missing));
  }
  convert_given(b, given, filled, m);
}

// The row's operation, named after the method; a rule the row reads at the
// call (a duration, an option text) that fails names the method too.
Expr::Op build_named(const OpRow& row, const Args& a) {
  try {
    // named in place: the operation is returned as built, not moved once more
    Expr::Op op = row.build(a);
    std::move(op).named(row.name);
    return op;
  } catch (const StrError& e) {
    throw e.at(row.name);
  } catch (const Panic& e) {
    throw e.at(row.name);
  }
}

PyObject* call_row(size_t index, PyObject* self, PyObject* const* args, size_t nargs, PyObject* kwnames) noexcept {
  try {
    const Bound& b = *bound_rows()[index];
    const PyExpr& receiver = pyexpr_ref(self);
    Matched m(b.row->params.size());
    match_args(b, args, nargs, kwnames, m);
    const Args a(b.row->params, m.refs());
    return hand_out(receiver.expr().then(build_named(*b.row, a))).release().ptr();
  } catch (...) {
    set_python_error_from_current_exception();
    return nullptr;
  }
}

template <size_t I>
PyObject* entry(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return call_row(I, self, args, static_cast<size_t>(nargs), kwnames);
}

using FastWithKeywords = PyObject* (*)(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);

template <size_t... I>
constexpr std::array<FastWithKeywords, sizeof...(I)> make_entries(std::index_sequence<I...>) {
  return {&entry<I>...};
}
constexpr auto kEntries = make_entries(std::make_index_sequence<kMaxRows>{});

}  // namespace

void register_table_methods(nb::class_<PyExpr>& cls) {
  static std::vector<PyMethodDef> defs;  // the descriptors point into it for the life of the module
  const std::vector<OpRow>& table = method_table();
  if (table.size() > kMaxRows) panic("internal error: the method table outgrew its entry points");
  defs.resize(table.size());
  for (size_t i = 0; i < table.size(); ++i) {
    auto b = std::make_unique<Bound>();
    b->row = &table[i];
    b->doc = row_signature(table[i]) + "\n--\n\n" + (table[i].doc ? table[i].doc : "");
    b->qualname = std::string("PyExpr.") + table[i].name;
    if (table[i].params.size() > kMaxParams) panic("internal error: a row of the method table has too many parameters");
    for (const Param& p : table[i].params) {
      const uint64_t bit = uint64_t{1} << b->defaults.size();
      if (!p.fallback) b->required |= bit;
      if (converted_last(p.kind)) b->converted_last |= bit;
      b->defaults.push_back(parse_fallback(p));
      PyObject* name = PyUnicode_InternFromString(p.name);
      if (!name) throw nb::python_error();
      b->names.push_back(name);
      b->hashes.push_back(PyObject_Hash(name));
    }
    for (const ArgValue& v : b->defaults) b->default_refs.push_back(&v);
    PyMethodDef& d = defs[i];
    d.ml_name = table[i].name;
    d.ml_meth = reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(kEntries[i]));
    d.ml_flags = METH_FASTCALL | METH_KEYWORDS;
    d.ml_doc = b->doc.c_str();
    bound_rows().push_back(std::move(b));
    nb::object descr = nb::steal(PyDescr_NewMethod(reinterpret_cast<PyTypeObject*>(cls.ptr()), &d));
    if (!descr.is_valid()) throw nb::python_error();
    if (PyObject_SetAttrString(cls.ptr(), d.ml_name, descr.ptr()) != 0) throw nb::python_error();
  }
}

void register_stub_source(nb::module_& m) {
  // The stub lines of the table's methods, for tools/gen_stubs.py and the test that keeps
  // vornix.pyi in step with the table.
  m.def("_table_stubs", [] {
    std::string out;
    for (const OpRow& row : method_table()) out += row_stub(row) + "\n";
    return out;
  });
}

}  // namespace vornix::py
