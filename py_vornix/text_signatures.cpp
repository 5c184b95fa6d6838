// Builtin entry points for the hand-bound functions and methods, so that
// `__text_signature__` and `inspect.signature` report them as they report
// the table's methods ("sort($self, by, rev=False, return_idx=False)").
//
// nanobind's function objects carry their signature only in `__doc__`,
// which inspect cannot read.  Each public nanobind function of the module
// and method of the classes is replaced by a builtin whose doc string holds
// the text signature and which forwards its arguments, unchanged, to the
// nanobind function: conversions, errors and results stay as they were.
#include <array>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nanobind/stl/string.h>

#include "pyexpr.hpp"

namespace vornix::py {

namespace {

constexpr size_t kMaxMethods = 64;

struct Forward {
  nb::object target;  // the nanobind function
  std::string name, doc;
  PyMethodDef def{};
};

std::vector<std::unique_ptr<Forward>>& forwards() {
  static auto* all = new std::vector<std::unique_ptr<Forward>>();  // lives as long as the functions
  return *all;
}
std::array<PyObject*, kMaxMethods>& method_targets() {
  static std::array<PyObject*, kMaxMethods> targets{};
  return targets;
}
// The bare calls of the methods that have one, by entry point.
std::array<BareCall, kMaxMethods>& bare_targets() {
  static std::array<BareCall, kMaxMethods> targets{};
  return targets;
}
// The calls with one positional argument of the PyExpr methods that have one, by entry point.
std::array<OneArgMethodCall, kMaxMethods>& one_arg_method_targets() {
  static std::array<OneArgMethodCall, kMaxMethods> targets{};
  return targets;
}
std::vector<std::pair<std::string, OneArgMethodCall>>& one_arg_method_entries() {
  static auto* all = new std::vector<std::pair<std::string, OneArgMethodCall>>();
  return *all;
}
struct BareEntry {
  std::string cls, method;
  BareCall call;
};
std::vector<BareEntry>& bare_entries() {
  static auto* all = new std::vector<BareEntry>();
  return *all;
}

// The calls with one positional argument of the functions that have one, by
// the nanobind function they stand in for (a few: looked through in order).
struct OneArgEntry {
  std::string function;
  OneArgCall call;
  PyObject* target = nullptr;  // set when the function is forwarded
};
std::vector<OneArgEntry>& one_arg_entries() {
  static auto* all = new std::vector<OneArgEntry>();
  return *all;
}

// A module function: `self` is the nanobind function.
PyObject* call_function(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  if (nargs == 1 && !kwnames)
    for (const OneArgEntry& e : one_arg_entries())
      if (e.target == self) return e.call(args[0]);
  return PyObject_Vectorcall(self, args, static_cast<size_t>(nargs), kwnames);
}

// A method: the receiver goes first, as the nanobind method takes it.
template <size_t I>
PyObject* call_method(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  if (nargs == 0 && !kwnames)
    if (BareCall bare = bare_targets()[I]) return bare(self);
  if (nargs == 1 && !kwnames)
    if (OneArgMethodCall one = one_arg_method_targets()[I])
      if (Py_TYPE(self) == pyexpr_class() && nb::inst_ready(self)) return one(self, args[0]);
  const Py_ssize_t nkw = kwnames ? PyTuple_Size(kwnames) : 0;
  const size_t total = static_cast<size_t>(nargs + nkw + 1);
  // the usual few arguments need no allocation
  PyObject* few[8];
  std::vector<PyObject*> many;
  PyObject** all = few;
  if (total > std::size(few)) {
    many.resize(total);
    all = many.data();
  }
  all[0] = self;
  for (Py_ssize_t i = 0; i < nargs + nkw; ++i) all[static_cast<size_t>(i + 1)] = args[i];
  return PyObject_Vectorcall(method_targets()[I], all, static_cast<size_t>(nargs + 1), kwnames);
}

using FastWithKeywords = PyObject* (*)(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);
template <size_t... I>
constexpr std::array<FastWithKeywords, sizeof...(I)> method_entries(std::index_sequence<I...>) {
  return {&call_method<I>...};
}
constexpr auto kMethodEntries = method_entries(std::make_index_sequence<kMaxMethods>{});

bool is_nanobind_function(nb::handle h) {
  nb::handle type = nb::handle(reinterpret_cast<PyObject*>(Py_TYPE(h.ptr())));
  nb::object module = nb::getattr(type, "__module__", nb::none());
  if (!PyUnicode_Check(module.ptr()) || nb::cast<std::string>(module) != "nanobind") return false;
  const std::string name = nb::cast<std::string>(type.attr("__name__"));
  return name == "nb_func" || name == "nb_method";
}

// "name(a, b=1)\n--\n\n" plus the docstring, from nanobind's doc string
// ("name(a, b=1)" and the docstring after an empty line); "" when the first
// line is anything else (overloads): such functions keep their nanobind form.
std::string builtin_doc(nb::handle fn, std::string_view name, bool method) {
  nb::object doc = nb::getattr(fn, "__doc__", nb::none());
  if (!PyUnicode_Check(doc.ptr())) return {};
  const std::string text = nb::cast<std::string>(doc);
  const size_t end = text.find('\n');
  std::string sig = text.substr(0, end);
  std::string rest = end == std::string::npos ? "" : text.substr(end);
  if (sig.rfind(std::string(name) + "(", 0) != 0 || sig.back() != ')') return {};
  if (!rest.empty()) {
    if (rest.rfind("\n\n", 0) != 0) return {};
    rest = rest.substr(2);
  }
  if (method) {
    // the receiver is positional only, as in the table's methods
    const std::string self = std::string(name) + "(self";
    if (sig.rfind(self, 0) != 0) return {};
    sig = std::string(name) + "($self" + sig.substr(self.size());
  }
  return sig + "\n--\n\n" + rest;
}

void forward_functions(nb::module_& m) {
  nb::dict names = nb::borrow<nb::dict>(PyModule_GetDict(m.ptr()));
  for (auto [key, value] : names) {
    const std::string name = nb::cast<std::string>(key);
    if (name.empty() || name[0] == '_' || !is_nanobind_function(value)) continue;
    std::string doc = builtin_doc(value, name, false);
    if (doc.empty()) continue;
    auto f = std::make_unique<Forward>();
    f->target = nb::borrow(value);
    for (OneArgEntry& e : one_arg_entries())
      if (e.function == name) e.target = f->target.ptr();
    f->name = name;
    f->doc = std::move(doc);
    f->def = {f->name.c_str(), reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&call_function)),
              METH_FASTCALL | METH_KEYWORDS, f->doc.c_str()};
    nb::object builtin = nb::steal(PyCFunction_NewEx(&f->def, f->target.ptr(), nb::str("vornix").ptr()));
    if (!builtin.is_valid()) throw nb::python_error();
    forwards().push_back(std::move(f));
    m.attr(name.c_str()) = builtin;
  }
}

// The operator methods of PyExpr that Python's generic number slot calls
// by name (& | * keep that slot: see methods_ops.cpp), forwarded like the
// other methods so that their one-argument call skips nanobind's dispatch.
// They keep nanobind's doc as it is: the slot's order of asking, the
// errors and the doc stay the same.
bool is_forwarded_operator(std::string_view cls_name, std::string_view name) {
  if (cls_name != "PyExpr") return false;
  for (std::string_view op : {"__and__", "__rand__", "__or__", "__ror__", "__mul__", "__rmul__"})
    if (name == op) return true;
  return false;
}

// nanobind's doc of such a method as nanobind reports it once the class is
// the package's (vornix.PyExpr, see module.cpp): nanobind writes it when
// asked, and it is asked here before the class is renamed.
std::string operator_doc(nb::handle fn) {
  std::string doc = nb::cast<std::string>(fn.attr("__doc__"));
  constexpr std::string_view kInner = "vornix._vornix.", kOuter = "vornix.";
  for (size_t at = doc.find(kInner); at != std::string::npos; at = doc.find(kInner, at + kOuter.size()))
    doc.replace(at, kInner.size(), kOuter);
  return doc;
}

void forward_methods(const char* cls_name, nb::handle cls, size_t& used) {
  auto* type = reinterpret_cast<PyTypeObject*>(cls.ptr());
  std::vector<std::pair<std::string, nb::object>> found;
  // a copy of the class's own attributes (a read-only mapping)
  nb::object own = nb::handle(reinterpret_cast<PyObject*>(&PyDict_Type))(cls.attr("__dict__"));
  for (auto [key, value] : nb::borrow<nb::dict>(own)) {
    const std::string name = nb::cast<std::string>(key);
    // Private methods too (users call some of them); the slots (`__bool__`) stay as they are.
    if (name.empty() || !is_nanobind_function(value)) continue;
    if (name.rfind("__", 0) == 0 && !is_forwarded_operator(cls_name, name)) continue;
    found.emplace_back(name, nb::borrow(value));
  }
  for (auto& [name, fn] : found) {
    std::string doc = is_forwarded_operator(cls_name, name) ? operator_doc(fn) : builtin_doc(fn, name, true);
    if (doc.empty()) continue;
    if (used == kMaxMethods) panic("internal error: more hand-bound methods than entry points");
    auto f = std::make_unique<Forward>();
    f->target = fn;
    f->name = name;
    f->doc = std::move(doc);
    method_targets()[used] = f->target.ptr();
    for (const BareEntry& e : bare_entries())
      if (e.cls == cls_name && e.method == name) bare_targets()[used] = e.call;
    if (std::string_view(cls_name) == "PyExpr")
      for (const auto& [method, call] : one_arg_method_entries())
        if (method == name) one_arg_method_targets()[used] = call;
    f->def = {f->name.c_str(), reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(kMethodEntries[used])),
              METH_FASTCALL | METH_KEYWORDS, f->doc.c_str()};
    ++used;
    nb::object descr = nb::steal(PyDescr_NewMethod(type, &f->def));
    if (!descr.is_valid()) throw nb::python_error();
    forwards().push_back(std::move(f));
    if (PyObject_SetAttrString(cls.ptr(), name.c_str(), descr.ptr()) != 0) throw nb::python_error();
  }
}

}  // namespace

void set_bare_call(const char* cls, const char* method, BareCall call) {
  bare_entries().push_back({cls, method, call});
}

void set_one_arg_method(const char* method, OneArgMethodCall call) { one_arg_method_entries().emplace_back(method, call); }

void set_one_arg_call(const char* function, OneArgCall call) { one_arg_entries().push_back({function, call}); }

void give_text_signatures(nb::module_& m) {
  size_t used = 0;
  for (const char* cls : {"PyExpr", "PyDataDict"})
    if (nb::hasattr(m, cls)) forward_methods(cls, m.attr(cls), used);
  forward_functions(m);
}

}  // namespace vornix::py
