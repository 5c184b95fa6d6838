// Reductions along an axis: sum, mean, var, std, skew, kurt, prod, max, min,
// count_nan, count_notnan, valid_first and valid_last.
#include "args.hpp"
#include "pyexpr.hpp"
#include "zandor/lazy/expr_core/impls/impl_reduce.hpp"

namespace vornix::py {

namespace {

using StableOp = Expr::Op (*)(bool, int32_t, bool);
using PlainOp = Expr::Op (*)(int32_t, bool);

// Binds a reduction whose first argument is the stable flag. The lambda copies the function
// pointer, so it outlives this call. The defaults shown to Python come from the sig text, while
// the ones applied come from the nb::arg list; a change to one must be made to both.
void def_stable(nb::class_<PyExpr>& cls, const char* name, StableOp op, const char* sig) {
  cls.def(
      name,
      [op](const PyExpr& self, nb::handle stable, nb::handle axis, nb::handle par) {
        // The arguments arrive as raw handles, and .none() lets None through nanobind's own check,
        // so the arg_ converters decide on each value and are given the parameter's name. C++
        // leaves the order of the three conversions open, but all finish before op runs.
        return self.then(op(arg_bool(stable, "stable"), arg_i32(axis, "axis"), arg_bool(par, "par")));
      },
      nb::arg("stable").none() = false, nb::arg("axis").none() = 0, nb::arg("par").none() = false, nb::sig(sig));
}

// Without a stable flag the first positional argument is the axis: prod(1) reduces along axis 1,
// whereas sum(1) hands the 1 to stable.
void def_plain(nb::class_<PyExpr>& cls, const char* name, PlainOp op, const char* sig) {
  cls.def(
      name,
      [op](const PyExpr& self, nb::handle axis, nb::handle par) {
        return self.then(op(arg_i32(axis, "axis"), arg_bool(par, "par")));
      },
      nb::arg("axis").none() = 0, nb::arg("par").none() = false, nb::sig(sig));
}

}  // namespace

void register_reduce_methods(nb::class_<PyExpr>& cls) {
  def_stable(cls, "sum", ops::sum, "def sum(self, stable=False, axis=0, par=False)");
  def_stable(cls, "mean", ops::mean, "def mean(self, stable=False, axis=0, par=False)");
  def_stable(cls, "var", ops::var, "def var(self, stable=False, axis=0, par=False)");
  def_stable(cls, "std", ops::std, "def std(self, stable=False, axis=0, par=False)");
  def_stable(cls, "skew", ops::skew, "def skew(self, stable=False, axis=0, par=False)");
  def_stable(cls, "kurt", ops::kurt, "def kurt(self, stable=False, axis=0, par=False)");
  def_plain(cls, "prod", ops::prod, "def prod(self, axis=0, par=False)");
  def_plain(cls, "max", ops::max, "def max(self, axis=0, par=False)");
  def_plain(cls, "min", ops::min, "def min(self, axis=0, par=False)");
  def_plain(cls, "count_nan", ops::count_nan, "def count_nan(self, axis=0, par=False)");
  def_plain(cls, "count_notnan", ops::count_notnan, "def count_notnan(self, axis=0, par=False)");
  def_plain(cls, "valid_first", ops::valid_first, "def valid_first(self, axis=0, par=False)");
  def_plain(cls, "valid_last", ops::valid_last, "def valid_last(self, axis=0, par=False)");
}

}  // namespace vornix::py
