// Python objects reachable from an expression, for the binding: the objects
// whose memory a chain reads in place, and the references the cycle
// collector may count as held by one Python object.
#pragma once

#include <vector>

#include "expr.hpp"
#include "zandor/datatype/pyobj.hpp"

namespace vornix {

// The Python objects whose memory the chain of `e` reads in place (numpy
// arrays viewed without copying), each once, in the order met: the node, its
// base chain and the operands of the operations on the way.  Each node is
// read under its lock.
std::vector<PyObj> borrowed_objects(const Expr& e);

// CPython's visitproc, spelled without Python.h.
using PyVisit = int (*)(PyObject*, void*);

// Calls visit on every Python reference that `e` holds through objects no
// other holder can reach: the handle and every handle, operation and buffer
// on the way held once, and no node on the way locked.  Object elements of
// owned buffers and the owners of borrowed numpy memory are visited.  What is
// shared, locked or busy is skipped, so the cycle collector never counts a
// reference that is not this holder's (a cycle through shared parts is then
// not collected, which is safe).  Visits nothing on a thread that holds node
// locks.  Returns the first non-zero result of visit, else 0.
int visit_exclusive_refs(const Expr& e, PyVisit visit, void* arg);

}  // namespace vornix
