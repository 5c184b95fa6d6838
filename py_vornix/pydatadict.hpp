// The Python-facing data dictionary.
#pragma once

#include <nanobind/nanobind.h>

#include "zandor/lazy/datadict/dict.hpp"

namespace vornix::py {

namespace nb = nanobind;

// A PyDataDict holds one dictionary.  `borrow` refuses re-entrant use (the
// function given to apply touching its own dictionary, a second thread while
// an evaluation waits with the interpreter lock let go): a call that changes
// or evaluates the dictionary holds it alone, the others read it.
struct PyDataDict {
  DataDict dd;
  int borrow = 0;  // > 0: that many readers; -1: one writer
};

void register_pydatadict(nb::module_& m);

// A column selector from a Python object: a str, an integer, or a sequence of
// either; None selects every column.
ColumnSelector selector_from_py(nb::handle obj);

// The PyDataDict object an object stands for: itself, or the "_dd" attribute
// of an object whose class is named "DataDict"; an invalid handle when it is
// neither.  A "_dd" that is no PyDataDict raises TypeError.
nb::object datadict_of(nb::handle obj);
// A copy of the dictionary for reading (columns are new nodes over its
// columns); RuntimeError while a call holds it alone.
DataDict datadict_copy(PyDataDict& d);
// The dictionary as an evaluation context (the same checks).
Context datadict_context(PyDataDict& d);

// A new PyDataDict over the columns, keeping the Python objects each reads in
// place; without names the columns keep their own.
nb::object new_datadict(std::vector<Expr> values, std::optional<std::vector<std::string>> names);

// The module functions eval_dicts and from_pandas (from_pandas.cpp).
nb::object eval_dicts(nb::handle dds, nb::handle inplace);
nb::object from_pandas(nb::handle df);

}  // namespace vornix::py
