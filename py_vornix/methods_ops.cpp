// The operators: + - * / @ & | and their reflected and in-place forms, the
// six comparisons, ** and unary minus and inversion.  The other operand is
// anything parse_operand converts.
#include <iterator>
#include <utility>

#include "args.hpp"
#include "errors.hpp"
#include "convert.hpp"
#include "pyexpr.hpp"
#include "zandor/lazy/expr_core/impls/impl_ops.hpp"
#include "zandor/lazy/expr_core/op_table.hpp"

namespace vornix::py {

namespace {

// The operation with its right operand; `left_number`: the left operand is
// a bare Python number (a reflected operator), which adapts to the right.
using BinaryOp = Expr::Op (*)(Expr, bool left_number);

// receiver OP other, appended to a new child of the receiver.
PyExpr forward(const PyExpr& self, nb::handle other, BinaryOp op) {
  Expr right = parse_operand(other);
  return self.then(op(std::move(right), false));
}

// other OP receiver, keeping the written order: the converted left operand
// gets the operation, the receiver (a new child of it) is captured.
PyExpr reflected(const PyExpr& self, nb::handle other, BinaryOp op) {
  Expr left = parse_operand(other);
  const bool number = left.is_python_number();
  return PyExpr{left.then(op(operand_over(self.expr()), number))};
}

// receiver & other, receiver | other: the receiver's side is cast to Bool
// on the new node, the other side when the operation runs.  Both are read
// as the logic reads them: a numpy bool array's bytes are not looked at.
PyExpr logical(const PyExpr& self, nb::handle other, BinaryOp op) {
  Expr right = parse_logic_operand(other);
  Expr child = self.logic_operand().then(ops::shared_cast_bool());
  child.append(op(std::move(right), false));
  return PyExpr{std::move(child)};
}

using Builder = PyExpr (*)(const PyExpr&, nb::handle, BinaryOp);

// -e and ~e (the receiver cast to Bool on the new node first).
Expr negated(const PyExpr& self) { return self.expr().then(ops::neg()); }
Expr inverted(const PyExpr& self) {
  Expr child = self.logic_operand().then(ops::shared_cast_bool());
  child.append(ops::shared_logical_not());
  return child;
}

// The receiver of a binary operator's method.  One whose __init__ never ran
// is refused in the words an operand of that kind gets, so that the refusal
// does not depend on which method Python asks first (with a subclass of
// PyExpr on the right, the 3.11 build's own slots ask the subclass's
// reflected method first, Python's generic slot the left operand's method).
const PyExpr& receiver(nb::handle self) {
  if (!is_pyexpr(self)) throw nb::next_overload();
  return pyexpr_ref(self);
}

void def_binary(nb::class_<PyExpr>& cls, const char* name, const char* rname, const char* iname, BinaryOp op,
                Builder build, bool commutes) {
  cls.def(
      name,
      [op, build](nb::handle self, nb::handle other) {
        return hand_out(build(receiver(self), other, op).expr());
      },
      nb::arg("other").none());
  // * & | keep the expression on the left: the ladder and the element operation are symmetric.
  if (commutes)
    cls.def(
        rname,
        [op, build](nb::handle self, nb::handle other) {
          return hand_out(build(receiver(self), other, op).expr());
        },
        nb::arg("other").none());
  else
    cls.def(
        rname,
        [op](nb::handle self, nb::handle other) {
          return hand_out(reflected(receiver(self), other, op).expr());
        },
        nb::arg("other").none());
  // The in-place forms extend the receiver's own chain: every name bound to
  // it sees the longer chain.
  if (iname)
    cls.def(iname,
            [op, build](nb::object self, nb::handle other) {
              PyExpr& s = nb::cast<PyExpr&>(self);
              s = build(s, other, op);
              return self;
            },
            nb::arg("other").none());
}

Expr::Op add_op(Expr right, bool left_number) { return ops::add(std::move(right), left_number); }
Expr::Op sub_op(Expr right, bool left_number) { return ops::sub(std::move(right), left_number); }
Expr::Op mul_op(Expr right, bool left_number) { return ops::mul(std::move(right), left_number); }
Expr::Op div_op(Expr right, bool left_number) { return ops::truediv(std::move(right), left_number); }
Expr::Op matmul_op(Expr right, bool) { return ops::matmul(std::move(right)); }
Expr::Op and_op(Expr right, bool) { return ops::logical_and(std::move(right)); }
Expr::Op or_op(Expr right, bool) { return ops::logical_or(std::move(right)); }

template <Cmp C>
Expr::Op compare_op(Expr right, bool) {
  return ops::compare(C, std::move(right), false);
}

// e & x, e | x, e * x and their reflected forms (the expression kept on the
// left) on an exact PyExpr whose __init__ ran, as their methods build them,
// without nanobind's dispatch: Python's generic slot calls them by name.
template <BinaryOp Op, Builder Build>
PyObject* commuting_one_arg(PyObject* self, PyObject* other) {
  return as_nanobind_entry(
      [&] { return hand_out(Build(*nb::inst_ptr<PyExpr>(self), other, Op).expr()).release().ptr(); });
}

// e ** b as __pow__ builds it (the exponent read as an operator's operand:
// a PyExpr over an array in place, without a node of its own to lock).
PyExpr powered(const PyExpr& self, nb::handle other) {
  // (a wider int than 64 bits takes parse_expr's reading, not parse_operand's Usize)
  int overflow = 0;
  const bool as_operand = PyFloat_CheckExact(other.ptr()) || is_pyexpr(other) ||
                          (PyLong_CheckExact(other.ptr()) &&
                           (PyLong_AsLongLongAndOverflow(other.ptr(), &overflow), !overflow));
  Expr right = as_operand ? parse_operand(other) : parse_expr(other, false);
  return self.then(ops::power(std::move(right), false, true));
}

#ifndef Py_LIMITED_API
// The number slots of + - / @, which Python fills from the methods above
// with its generic slot (a look-up of the method by name, then nanobind's
// dispatch), taken over once the class is complete.  Such a slot is found
// on PyExpr itself only (a subclass made in Python gets Python's), so one
// side is an exact PyExpr: a receiver whose __init__ ran is handled here as
// its method would handle it, anything else by calling the method, as
// Python's slot does.  (Operators that commute keep Python's slot: with a
// subclass on the right Python would then ask the reflected method first,
// and the operands would be read in the other order.)
struct SlotOp {
  binaryfunc PyNumberMethods::* slot;
  BinaryOp op;
  const char* name;
  const char* rname;
  PyObject* name_obj = nullptr;
  PyObject* rname_obj = nullptr;
};
SlotOp kSlotOps[] = {
    {&PyNumberMethods::nb_add, add_op, "__add__", "__radd__"},
    {&PyNumberMethods::nb_subtract, sub_op, "__sub__", "__rsub__"},
    {&PyNumberMethods::nb_true_divide, div_op, "__truediv__", "__rtruediv__"},
    {&PyNumberMethods::nb_matrix_multiply, matmul_op, "__matmul__", "__rmatmul__"},
};

template <size_t I>
PyObject* binary_slot(PyObject* a, PyObject* b) {
  const SlotOp& s = kSlotOps[I];
  const bool left = Py_TYPE(a) == pyexpr_class();
  PyObject* self = left ? a : b;
  PyObject* other = left ? b : a;
  if (!nb::inst_ready(self)) {
    PyObject* args[] = {self, other};
    return PyObject_VectorcallMethod(left ? s.name_obj : s.rname_obj, args, 2, nullptr);
  }
  return as_nanobind_entry([&] {
    const PyExpr& e = *nb::inst_ptr<PyExpr>(self);
    return hand_out((left ? forward(e, other, s.op) : reflected(e, other, s.op)).expr()).release().ptr();
  });
}

template <size_t... I>
void take_slots(PyNumberMethods* number, std::index_sequence<I...>) {
  ((number->*kSlotOps[I].slot = binary_slot<I>), ...);
}

// The power's number slot likewise.  Python's own slot calls `__pow__` of
// the left operand alone (there is no `__rpow__`), and with a modulus only
// where the left operand's class has that slot; so here: an exact PyExpr on
// the left whose __init__ ran and no modulus is handled as its method would
// handle it, any other exact PyExpr on the left by the method, and the rest
// is not ours.
PyObject* pow_name = nullptr;
PyObject* power_slot(PyObject* a, PyObject* b, PyObject* mod) {
  if (Py_TYPE(a) != pyexpr_class()) Py_RETURN_NOTIMPLEMENTED;
  if (mod != Py_None || !nb::inst_ready(a)) {
    PyObject* args[] = {a, b, mod};
    return PyObject_VectorcallMethod(pow_name, args, mod == Py_None ? 2 : 3, nullptr);
  }
  return as_nanobind_entry([&] { return hand_out(powered(*nb::inst_ptr<PyExpr>(a), b).expr()).release().ptr(); });
}

// The unary slots of - and ~ likewise: an exact PyExpr whose __init__ ran is
// handled here as its method would handle it, anything else by the method.
struct UnarySlotOp {
  unaryfunc PyNumberMethods::* slot;
  Expr (*build)(const PyExpr&);
  const char* name;
  PyObject* name_obj = nullptr;
};
UnarySlotOp kUnarySlotOps[] = {
    {&PyNumberMethods::nb_negative, negated, "__neg__"},
    {&PyNumberMethods::nb_invert, inverted, "__invert__"},
};

template <size_t I>
PyObject* unary_slot(PyObject* self) {
  const UnarySlotOp& s = kUnarySlotOps[I];
  if (Py_TYPE(self) != pyexpr_class() || !nb::inst_ready(self))
    return PyObject_VectorcallMethod(s.name_obj, &self, 1, nullptr);
  return as_nanobind_entry([&] { return hand_out(s.build(*nb::inst_ptr<PyExpr>(self))).release().ptr(); });
}

template <size_t... I>
void take_unary_slots(PyNumberMethods* number, std::index_sequence<I...>) {
  ((number->*kUnarySlotOps[I].slot = unary_slot<I>), ...);
}

// The comparisons' slot likewise: Python calls it with the exact PyExpr
// first (a reflected comparison as the reflected operator), so it is the
// receiver's method.
PyObject* kCompareNames[6] = {};  // by Python's operator number (Py_LT ... Py_GE)
constexpr BinaryOp kCompareOps[6] = {compare_op<Cmp::Lt>, compare_op<Cmp::Le>, compare_op<Cmp::Eq>,
                                     compare_op<Cmp::Ne>, compare_op<Cmp::Gt>, compare_op<Cmp::Ge>};

PyObject* compare_slot(PyObject* self, PyObject* other, int op) {
  if (op < Py_LT || op > Py_GE) Py_RETURN_NOTIMPLEMENTED;
  if (Py_TYPE(self) != pyexpr_class() || !nb::inst_ready(self)) {
    PyObject* args[] = {self, other};
    return PyObject_VectorcallMethod(kCompareNames[op], args, 2, nullptr);
  }
  return as_nanobind_entry(
      [&] { return hand_out(forward(*nb::inst_ptr<PyExpr>(self), other, kCompareOps[op]).expr()).release().ptr(); });
}
#endif

}  // namespace

void install_operator_slots(nb::handle cls) {
#ifndef Py_LIMITED_API
  PyNumberMethods* number = reinterpret_cast<PyTypeObject*>(cls.ptr())->tp_as_number;
  for (SlotOp& s : kSlotOps) {
    if (!number || !(number->*s.slot)) panic("internal error: an operator of PyExpr has no number slot");
    // interned, and kept for the life of the process, as the class is
    s.name_obj = PyUnicode_InternFromString(s.name);
    s.rname_obj = PyUnicode_InternFromString(s.rname);
    if (!s.name_obj || !s.rname_obj) throw nb::python_error();
  }
  take_slots(number, std::make_index_sequence<std::size(kSlotOps)>{});
  if (!number->nb_power) panic("internal error: an operator of PyExpr has no number slot");
  if (!(pow_name = PyUnicode_InternFromString("__pow__"))) throw nb::python_error();  // (kept, as the class is)
  number->nb_power = power_slot;
  for (UnarySlotOp& s : kUnarySlotOps) {
    if (!(number->*s.slot)) panic("internal error: an operator of PyExpr has no number slot");
    if (!(s.name_obj = PyUnicode_InternFromString(s.name))) throw nb::python_error();  // (kept, as the class is)
  }
  take_unary_slots(number, std::make_index_sequence<std::size(kUnarySlotOps)>{});
  static_assert(Py_LT == 0 && Py_LE == 1 && Py_EQ == 2 && Py_NE == 3 && Py_GT == 4 && Py_GE == 5);
  const char* compare_names[6] = {"__lt__", "__le__", "__eq__", "__ne__", "__gt__", "__ge__"};
  for (int i = 0; i < 6; ++i)
    if (!(kCompareNames[i] = PyUnicode_InternFromString(compare_names[i]))) throw nb::python_error();
  reinterpret_cast<PyTypeObject*>(cls.ptr())->tp_richcompare = compare_slot;
#else
  (void)cls;
#endif
}

void register_ops_methods(nb::class_<PyExpr>& cls) {
  def_binary(cls, "__add__", "__radd__", "__iadd__", add_op, forward, false);
  def_binary(cls, "__sub__", "__rsub__", "__isub__", sub_op, forward, false);
  def_binary(cls, "__mul__", "__rmul__", "__imul__", mul_op, forward, true);
  def_binary(cls, "__truediv__", "__rtruediv__", "__itruediv__", div_op, forward, false);
  // no in-place matrix product: Python falls back to the plain form
  def_binary(cls, "__matmul__", "__rmatmul__", nullptr, matmul_op, forward, false);
  def_binary(cls, "__and__", "__rand__", "__iand__", and_op, logical, true);
  def_binary(cls, "__or__", "__ror__", "__ior__", or_op, logical, true);
  for (const char* name : {"__and__", "__rand__"}) set_one_arg_method(name, commuting_one_arg<and_op, logical>);
  for (const char* name : {"__or__", "__ror__"}) set_one_arg_method(name, commuting_one_arg<or_op, logical>);
  for (const char* name : {"__mul__", "__rmul__"}) set_one_arg_method(name, commuting_one_arg<mul_op, forward>);

  // Comparisons build Bool expressions; x < e reaches e > x through Python's reflection.
  static constexpr std::pair<const char*, BinaryOp> kCompare[] = {
      {"__lt__", compare_op<Cmp::Lt>}, {"__le__", compare_op<Cmp::Le>}, {"__eq__", compare_op<Cmp::Eq>},
      {"__ne__", compare_op<Cmp::Ne>}, {"__gt__", compare_op<Cmp::Gt>}, {"__ge__", compare_op<Cmp::Ge>}};
  for (const auto& [name, op] : kCompare)
    cls.def(
        name,
        [op](const PyExpr& self, nb::handle other) {
          return hand_out(forward(self, other, op).expr());
        },
        nb::arg("other").none());

  // e ** b; a number ** e is not supported.  pow(e, b, m) is refused as it
  // is for numpy arrays (Python's TypeError for unsupported operand types):
  // there is no modular power, and leaving the modulus out would be wrong.
  cls.def(
      "__pow__",
      [](const PyExpr& self, nb::handle other, nb::handle mod) -> PyExprObject {
        if (!mod.is_none()) return nb::borrow<PyExprObject>(Py_NotImplemented);
        return hand_out(powered(self, other).expr());
      },
      nb::arg("other").none(), nb::arg("mod").none() = nb::none());

  cls.def("__neg__", [](const PyExpr& self) { return hand_out(negated(self)); });
  // abs(e) appends what e.abs() appends
  cls.def("__abs__", [](const PyExpr& self) {
    static const OpRow* abs_row = [] {
      for (const OpRow& row : method_table())
        if (std::string_view(row.name) == "abs") return &row;
      panic("internal error: the method table has no abs");
    }();
    return self.then(abs_row->build(Args(abs_row->params, {})).named(abs_row->name));
  });
  cls.def("__invert__", [](const PyExpr& self) { return hand_out(inverted(self)); });
  // numpy arrays and scalars on the left hand the operation to the
  // reflected forms above instead of looping over their elements.
  cls.attr("__array_ufunc__") = nb::none();
  // pandas Series and DataFrames on the left likewise: pandas hands the
  // operation back to an operand of higher priority (a DataFrame's is 4000)
  // instead of reading the expression as an array of its own.
  cls.attr("__pandas_priority__") = 5000;
}

}  // namespace vornix::py
