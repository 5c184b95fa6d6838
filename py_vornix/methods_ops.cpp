// The arithmetic operators + - * /, their reflected and in-place forms, and
// unary minus.  The other operand is anything parse_expr converts.
#include "args.hpp"
#include "convert.hpp"
#include "pyexpr.hpp"
#include "zandor/lazy/expr_core/impls/impl_ops.hpp"
#include "zandor/lazy/expr_core/op_table.hpp"

namespace vornix::py {

namespace {

using BinaryOp = Expr::Op (*)(Expr);

// receiver OP other, appended to a new child of the receiver.
PyExpr forward(const PyExpr& self, nb::handle other, BinaryOp op) {
  Expr right = parse_expr(other, false);
  return self.then(op(std::move(right)));
}

// other OP receiver, keeping the written order: the converted left operand
// gets the operation, the receiver (a new child of it) is captured.
PyExpr reflected(const PyExpr& self, nb::handle other, BinaryOp op) {
  Expr left = parse_expr(other, false);
  return PyExpr{left.then(op(self.expr.new_child()))};
}

void def_binary(nb::class_<PyExpr>& cls, const char* name, const char* rname, const char* iname, BinaryOp op,
                bool commutes) {
  cls.def(name, [op](const PyExpr& self, nb::handle other) { return forward(self, other, op); },
          nb::arg("other").none());
  // * keeps the expression on the left: the ladder and the element operation are symmetric.
  if (commutes)
    cls.def(rname, [op](const PyExpr& self, nb::handle other) { return forward(self, other, op); },
            nb::arg("other").none());
  else
    cls.def(rname, [op](const PyExpr& self, nb::handle other) { return reflected(self, other, op); },
            nb::arg("other").none());
  // The in-place forms extend the receiver's own chain: every name bound to
  // it sees the longer chain.
  cls.def(iname,
          [op](nb::object self, nb::handle other) {
            PyExpr& s = nb::cast<PyExpr&>(self);
            s = forward(s, other, op);
            return self;
          },
          nb::arg("other").none());
}

}  // namespace

void register_ops_methods(nb::class_<PyExpr>& cls) {
  def_binary(cls, "__add__", "__radd__", "__iadd__", ops::add, false);
  def_binary(cls, "__sub__", "__rsub__", "__isub__", ops::sub, false);
  def_binary(cls, "__mul__", "__rmul__", "__imul__", ops::mul, true);
  def_binary(cls, "__truediv__", "__rtruediv__", "__itruediv__", ops::truediv, false);
  cls.def("__neg__", [](const PyExpr& self) { return self.then(ops::neg()); });
  // abs(e) appends what e.abs() appends
  cls.def("__abs__", [](const PyExpr& self) {
    static const OpRow* abs_row = [] {
      for (const OpRow& row : method_table())
        if (std::string_view(row.name) == "abs") return &row;
      panic("internal error: the method table has no abs");
    }();
    return self.then(abs_row->build(Args(abs_row->params, {})));
  });
  // numpy arrays and scalars on the left hand the operation to the
  // reflected forms above instead of looping over their elements.
  cls.attr("__array_ufunc__") = nb::none();
}

}  // namespace vornix::py
