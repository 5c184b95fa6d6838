// Rolling sums and means: ts_sum, ts_sma, ts_mean, ts_ewm and ts_wma.
#include <deque>
#include <string>

#include "args.hpp"
#include "pyexpr.hpp"
#include "zandor/lazy/expr_core/impls/impl_window.hpp"

namespace vornix::py {

namespace {

using RollingOp = Expr::Op (*)(uint64_t, uint64_t, bool, int32_t, bool);

void def_rolling(nb::class_<PyExpr>& cls, const char* name, RollingOp op) {
  // push_back on a deque leaves the earlier strings where they are, so the c_str() pointers
  // already passed to nb::sig stay valid as further methods are added.
  static std::deque<std::string> sigs;  // kept for the life of the module
  // Pushed before cls.def, which takes its text from sigs.back(). The defaults here repeat those
  // in the nb::arg list and must match them; window has none, so a call must give it.
  sigs.push_back(std::string("def ") + name + "(self, window, min_periods=1, stable=False, axis=0, par=False)");
  cls.def(
      name,
      [op](const PyExpr& self, nb::handle window, nb::handle min_periods, nb::handle stable, nb::handle axis,
           nb::handle par) {
        return self.then(op(arg_u64(window, "window"), arg_u64(min_periods, "min_periods"),
                            arg_bool(stable, "stable"), arg_i32(axis, "axis"), arg_bool(par, "par")));
      },
      nb::arg("window").none(), nb::arg("min_periods").none() = 1, nb::arg("stable").none() = false,
      nb::arg("axis").none() = 0, nb::arg("par").none() = false, nb::sig(sigs.back().c_str()));
}

}  // namespace

void register_window_methods(nb::class_<PyExpr>& cls) {
  def_rolling(cls, "ts_sum", ops::ts_sum);
  // Shares ops::ts_mean with the next method, so a change to that operation reaches both names.
  def_rolling(cls, "ts_sma", ops::ts_mean);
  def_rolling(cls, "ts_mean", ops::ts_mean);
  def_rolling(cls, "ts_ewm", ops::ts_ewm);
  def_rolling(cls, "ts_wma", ops::ts_wma);
}

}  // namespace vornix::py
