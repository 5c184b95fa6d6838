// PyExpr's methods bound to an instance, made from a few kept objects.
//
// PyExpr's attribute look-up is its own (it falls back to the registry), so
// Python 3.11 cannot call a method without first making a bound method: a
// builtin method object tracked by the collector, with its module and list of
// weak references, allocated and freed on every `e.ts_mean(3)` and `.eval()`.
// A MethodBinding holds the receiver and the method's descriptor, is taken
// from a short list of freed ones, and calls the method's entry point as the
// builtin does.  Everything else a user reads of it (`__name__`, `__doc__`,
// `__self__`, `__text_signature__`, `__class__`, the repr, and so what
// `inspect` reports) is read from the builtin bound method it stands for,
// made when asked; equality and hashing follow the builtin's rules.
#include "pyexpr.hpp"

#ifndef Py_LIMITED_API

#include <structmember.h>

#include <cstddef>

#include "kept_objects.hpp"

namespace vornix::py {

namespace {

struct MethodBinding {
  PyObject_HEAD
  vectorcallfunc vectorcall;
  PyObject* self;
  PyMethodDescrObject* descr;
  PyObject* weakrefs;
};

using MethodEntry = PyObject* (*)(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);

PyTypeObject* binding_type = nullptr;

KeptObjects<MethodBinding> kept_bindings;  // freed ones, for the next

PyObject* binding_call(PyObject* callable, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
  auto* b = reinterpret_cast<MethodBinding*>(callable);
  auto entry = reinterpret_cast<MethodEntry>(reinterpret_cast<void (*)()>(b->descr->d_method->ml_meth));
  return entry(b->self, args, PyVectorcall_NARGS(nargsf), kwnames);
}

// The builtin bound method this binding stands for (a new reference).
PyObject* builtin_method(MethodBinding* b) {
  PyObject* d = reinterpret_cast<PyObject*>(b->descr);
  return Py_TYPE(d)->tp_descr_get(d, b->self, reinterpret_cast<PyObject*>(Py_TYPE(b->self)));
}

// f(the builtin bound method), which lives for that call only.
template <class F>
PyObject* through_builtin(PyObject* o, F f) {
  PyObject* m = builtin_method(reinterpret_cast<MethodBinding*>(o));
  if (!m) return nullptr;
  PyObject* r = f(m);
  Py_DECREF(m);
  return r;
}

PyObject* binding_getattro(PyObject* o, PyObject* name) {
  return through_builtin(o, [name](PyObject* m) { return PyObject_GetAttr(m, name); });
}
PyObject* binding_repr(PyObject* o) { return through_builtin(o, PyObject_Repr); }

// As builtin methods compare: the same receiver (by identity) and the same method.
PyObject* binding_richcompare(PyObject* a, PyObject* b, int op) {
  if ((op != Py_EQ && op != Py_NE) || !Py_IS_TYPE(b, binding_type)) Py_RETURN_NOTIMPLEMENTED;
  auto* x = reinterpret_cast<MethodBinding*>(a);
  auto* y = reinterpret_cast<MethodBinding*>(b);
  const bool eq = x->self == y->self && x->descr->d_method->ml_meth == y->descr->d_method->ml_meth;
  return PyBool_FromLong(eq == (op == Py_EQ));
}

Py_hash_t binding_hash(PyObject* o) {
  auto* b = reinterpret_cast<MethodBinding*>(o);
  const auto x = reinterpret_cast<uintptr_t>(b->self);
  const auto y = reinterpret_cast<uintptr_t>(reinterpret_cast<void*>(b->descr->d_method->ml_meth));
  const auto h = static_cast<Py_hash_t>(((x >> 4) | (x << (8 * sizeof(x) - 4))) ^ y);
  return h == -1 ? -2 : h;
}

int binding_traverse(PyObject* o, visitproc visit, void* arg) {
  auto* b = reinterpret_cast<MethodBinding*>(o);
  Py_VISIT(Py_TYPE(o));
  Py_VISIT(b->self);
  Py_VISIT(reinterpret_cast<PyObject*>(b->descr));
  return 0;
}

void binding_dealloc(PyObject* o) {
  auto* b = reinterpret_cast<MethodBinding*>(o);
  PyObject_GC_UnTrack(o);
  if (b->weakrefs) PyObject_ClearWeakRefs(o);
  PyObject* self = b->self;
  Py_DECREF(reinterpret_cast<PyObject*>(b->descr));
  if (!kept_bindings.keep(b)) PyObject_GC_Del(o);
  Py_DECREF(reinterpret_cast<PyObject*>(binding_type));  // instances of a heap type hold a reference to it
  Py_DECREF(self);  // last: the receiver may be freed with it
}

PyMemberDef kMembers[] = {
    {"__vectorcalloffset__", T_PYSSIZET, offsetof(MethodBinding, vectorcall), READONLY, nullptr},
    {"__weaklistoffset__", T_PYSSIZET, offsetof(MethodBinding, weakrefs), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr}};

}  // namespace

void make_method_binding_type() {
  PyType_Slot slots[] = {{Py_tp_dealloc, reinterpret_cast<void*>(binding_dealloc)},
                         {Py_tp_traverse, reinterpret_cast<void*>(binding_traverse)},
                         {Py_tp_getattro, reinterpret_cast<void*>(binding_getattro)},
                         {Py_tp_repr, reinterpret_cast<void*>(binding_repr)},
                         {Py_tp_richcompare, reinterpret_cast<void*>(binding_richcompare)},
                         {Py_tp_hash, reinterpret_cast<void*>(binding_hash)},
                         {Py_tp_call, reinterpret_cast<void*>(PyVectorcall_Call)},
                         {Py_tp_members, kMembers},
                         {0, nullptr}};
  PyType_Spec spec{"vornix._vornix.PyExprMethod", static_cast<int>(sizeof(MethodBinding)), 0,
                   Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL |
                       Py_TPFLAGS_DISALLOW_INSTANTIATION,
                   slots};
  PyObject* t = PyType_FromSpec(&spec);
  if (!t) throw nb::python_error();
  binding_type = reinterpret_cast<PyTypeObject*>(t);  // kept for the life of the process
}

PyObject* bind_method(PyObject* self, PyObject* found) {
  if (!binding_type || !Py_IS_TYPE(found, &PyMethodDescr_Type)) return nullptr;
  auto* descr = reinterpret_cast<PyMethodDescrObject*>(found);
  if (descr->d_common.d_type != Py_TYPE(self) || descr->d_method->ml_flags != (METH_FASTCALL | METH_KEYWORDS))
    return nullptr;
  MethodBinding* b;
  if ((b = kept_bindings.take())) {
    PyObject_Init(reinterpret_cast<PyObject*>(b), binding_type);  // counts a reference to the type
  } else if (!(b = PyObject_GC_New(MethodBinding, binding_type))) {
    PyErr_Clear();  // the builtin way then reports it
    return nullptr;
  }
  b->vectorcall = binding_call;
  b->self = Py_NewRef(self);
  b->descr = reinterpret_cast<PyMethodDescrObject*>(Py_NewRef(found));
  b->weakrefs = nullptr;
  PyObject_GC_Track(b);
  return reinterpret_cast<PyObject*>(b);
}

}  // namespace vornix::py

#endif
