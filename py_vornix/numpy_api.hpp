// numpy's C API, shared by every translation unit of the binding.  Exactly
// one unit (module.cpp) defines VORNIX_NUMPY_IMPORT and imports the table.
#pragma once

#define PY_ARRAY_UNIQUE_SYMBOL vornix_ARRAY_API
#ifndef VORNIX_NUMPY_IMPORT
#define NO_IMPORT_ARRAY
#endif
#include <Python.h>
#include <numpy/arrayobject.h>
