// The cycle collector's slots (traverse and clear) of PyExpr and PyDataDict.
#pragma once

#include <nanobind/nanobind.h>

namespace vornix::py {

const PyType_Slot* pyexpr_gc_slots();
const PyType_Slot* datadict_gc_slots();

}  // namespace vornix::py
