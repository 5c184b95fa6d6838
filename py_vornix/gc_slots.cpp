/*
 * Lets Python's cycle collector find and break reference cycles that run through PyExpr and
 * PyDataDict. The traverse functions report the type and the references held by the value; the
 * clear functions swap in an empty value and let the old one die. All four return before touching
 * the C++ value of an instance that is not ready.
 */
#include "gc_slots.hpp"

#include <utility>

#include "errors.hpp"
#include "pydatadict.hpp"
#include "pyexpr.hpp"
#include "zandor/lazy/expr_core/py_refs.hpp"

namespace vornix::py {

namespace {

int pyexpr_traverse(PyObject* self, visitproc visit, void* arg) {
  // An instance of a heap type owns a reference to its type, so the type is visited even before
  // the value is ready.
  Py_VISIT(Py_TYPE(self));
  if (!nb::inst_ready(self)) return 0;
  return visit_exclusive_refs(nb::inst_ptr<PyExpr>(self)->logic_operand(), visit, arg);
}

// Drops the expression (a collected cycle runs through it), leaving an empty one.
int pyexpr_clear(PyObject* self) {
  if (!nb::inst_ready(self)) return 0;
  try {
    // The old value is destroyed at the end of this block, when the empty leaf is already in
    // place, so code run by that destruction finds a valid expression.
    Expr old = nb::inst_ptr<PyExpr>(self)->replace(Expr::leaf(Data()));
  } catch (...) {
    set_python_error_from_current_exception();
    return -1;
  }
  return 0;
}

int datadict_traverse(PyObject* self, visitproc visit, void* arg) {
  Py_VISIT(Py_TYPE(self));
  if (!nb::inst_ready(self)) return 0;
  const PyDataDict& d = *nb::inst_ptr<PyDataDict>(self);
  if (d.borrow < 0) return 0;  // a call is changing it
  for (size_t i = 0; i < d.dd.len(); ++i) {
    if (const KeptObjects& kept = d.dd.kept(i))
      for (const PyObj& o : *kept) Py_VISIT(o.get());
    if (int r = visit_exclusive_refs(d.dd.columns()[i], visit, arg)) return r;
  }
  return 0;
}

// Drops the columns and their kept objects: a cycle runs through them.
int datadict_clear(PyObject* self) {
  if (!nb::inst_ready(self)) return 0;
  PyDataDict& d = *nb::inst_ptr<PyDataDict>(self);
  // Any outstanding borrow refuses the clear, whereas traverse skips only a negative one.
  if (d.borrow != 0) {
    PyErr_SetString(PyExc_RuntimeError, "Already borrowed");
    return -1;
  }
  try {
    DataDict old = std::exchange(d.dd, DataDict());
  } catch (...) {
    set_python_error_from_current_exception();
    return -1;
  }
  return 0;
}

PyType_Slot kPyExprSlots[] = {{Py_tp_traverse, reinterpret_cast<void*>(pyexpr_traverse)},
                              {Py_tp_clear, reinterpret_cast<void*>(pyexpr_clear)},
                              {0, nullptr}};
PyType_Slot kDataDictSlots[] = {{Py_tp_traverse, reinterpret_cast<void*>(datadict_traverse)},
                                {Py_tp_clear, reinterpret_cast<void*>(datadict_clear)},
                                {0, nullptr}};

}  // namespace

const PyType_Slot* pyexpr_gc_slots() { return kPyExprSlots; }
const PyType_Slot* datadict_gc_slots() { return kDataDictSlots; }

}  // namespace vornix::py
