// Module start-up: classes and functions are added in a fixed order, and a
// second initialisation in the same process fails.
#define VORNIX_NUMPY_IMPORT
#include "numpy_api.hpp"

#include <nanobind/nanobind.h>

#include <atomic>

#include "errors.hpp"
#include "pydatadict.hpp"
#include "pyexpr.hpp"
#include "pytime.hpp"
#include "zandor/base/pool.hpp"
#include "zandor/datatype/pyobj.hpp"

namespace nb = nanobind;

void register_selftest(nb::module_& m);

namespace {

std::atomic<bool> g_initialised{false};

// A thread waiting on the worker pool lets go of the interpreter lock so that
// workers which touch Python objects can take it.
void* release_gil() { return vornix::pyobj::gil_held() ? PyEval_SaveThread() : nullptr; }
void reacquire_gil(void* state) {
  if (state) vornix::pyobj::restore_thread(state);
}

// Runs the signal handlers; true when one raised (KeyboardInterrupt for
// Ctrl-C), which stays pending until the call returns to Python.  Only a
// thread holding the interpreter lock can take signals.
bool interrupt_pending() { return vornix::pyobj::gil_held() && PyErr_CheckSignals() != 0; }

}  // namespace

// The extension is the package's private module vornix._vornix; the package
// re-exports its names.
NB_MODULE(_vornix, m) {
  if (g_initialised.exchange(true)) {
    PyErr_SetString(PyExc_ImportError,
                    "the vornix module may only be initialized once per interpreter process");
    throw nb::python_error();
  }
  if (_import_array() < 0) throw nb::python_error();
  vornix::pyobj::watch_interpreter_exit();
  // (registered first, so it runs after the atexit callbacks registered later)
  nb::module_::import_("atexit").attr("register")(nb::cpp_function([] { vornix::pyobj::note_exit_thread(); }));
  vornix::py::register_error_translators();
  vornix::pool::set_wait_hooks({release_gil, reacquire_gil});
  vornix::pool::set_interrupt_hook(interrupt_pending);

  vornix::py::register_pyexpr(m);
  vornix::py::register_pydatadict(m);
  vornix::py::register_time_classes(m);
  vornix::py::register_expr_functions(m);
  vornix::py::register_module_functions(m);
  vornix::py::register_backtest_functions(m);
  vornix::py::give_text_signatures(m);

  // __all__ lists the public names in the order they are added (names of
  // parts not built are skipped).
  nb::list all;
  for (const char* name : {"PyExpr", "PyDataDict", "expr_register", "concat", "stack", "eval_exprs", "eval_dicts",
                           "where_", "full", "arange", "datetime", "timedelta", "from_pandas",
                           "get_newey_west_adjust_s", "parse_expr", "parse_expr_list", "context", "get_version",
                           "calc_ret_single", "calc_ret_single_with_spread"})
    if (nb::hasattr(m, name)) all.append(name);
  m.attr("__all__") = all;
  // the classes are the package's: vornix.PyExpr, not vornix._vornix.PyExpr
  for (const char* name : {"PyExpr", "PyDataDict"})
    if (nb::hasattr(m, name)) nb::setattr(m.attr(name), "__module__", nb::str("vornix"));
  m.attr("PanicException") = nb::handle(vornix::py::panic_exception_type());
  vornix::py::install_attribute_lookup(m.attr("PyExpr"));
  vornix::py::install_operator_slots(m.attr("PyExpr"));

  register_selftest(m);
  vornix::py::register_stub_source(m);
}
