// calc_ret_single and calc_ret_single_with_spread: a back-test of one
// instrument as a lazy expression over the position series.
#include <nanobind/stl/string.h>

#include <optional>
#include <string>

#include "args.hpp"
#include "convert.hpp"
#include "pyexpr.hpp"
#include "zandor/lazy/expr_core/impls/impl_backtest.hpp"
#include "zandor/lazy/expr_core/impls/impl_cast.hpp"

namespace vornix::py {

namespace {

// "percent" (the default, also for None) or "absolute", in any case.
CommissionType commission_type_of(nb::handle h, const char* fn) {
  // None is settled before the str check, so an omitted argument and an explicit None both mean
  // percent instead of raising TypeError.
  if (h.is_none()) return CommissionType::Percent;
  if (!PyUnicode_Check(h.ptr())) raise_arg_type_error("commision_type", cannot_convert(h, "PyString"));
  // str.lower of the text itself: a subclass's own lower() has no say
  nb::object lower =
      nb::steal(PyObject_CallMethod(reinterpret_cast<PyObject*>(&PyUnicode_Type), "lower", "O", h.ptr()));
  if (!lower.is_valid()) throw nb::python_error();
  // The text is compared as UTF-8 bytes, so a str that UTF-8 cannot write (a lone surrogate)
  // raises Python's encoding error here and never reaches the message below.
  const std::string text = arg_str(lower, "commision_type");
  if (text == "percent") return CommissionType::Percent;
  if (text == "absolute") return CommissionType::Absolute;
  // Both bindings share this check, so `fn` tells the user which one was called. The text shown is
  // the lowered one: 'Fixed' is reported as 'fixed'.
  throw StrError(std::string(fn) + ": 不支持的手续费类型: " + escaped(text) +
                 ", commision_type必须是'percent'或'absolute'");
}

// None becomes nullopt without going through parse_expr, so the pass sees no series at all. The
// other series have no such exception: a None given for them is handed to parse_expr.
std::optional<Expr> optional_series(nb::handle h) {
  if (h.is_none()) return std::nullopt;
  return parse_expr(h, false);
}

// The child of pos: pos cast to F64, then the pass.
PyExpr build(nb::handle pos, nb::handle opening, nb::handle closing, nb::handle spread, const BacktestParams& p,
             nb::handle signal) {
  // The series are parsed in a fixed order (pos, opening, closing, spread, signal) before any node
  // is built, so when several are bad the first in that order is the one reported.
  Expr pos_e = parse_expr(pos, false);
  Expr open_e = parse_expr(opening, false);
  Expr close_e = parse_expr(closing, false);
  std::optional<Expr> spread_e;
  // Only a null handle means that there is no spread. A Python None is a valid handle and is
  // parsed like any other object.
  if (spread.is_valid()) spread_e = parse_expr(spread, false);
  std::optional<Expr> signal_e = optional_series(signal);
  // The cast must come before the pass is appended, so that the pass reads F64 positions whatever
  // type the caller gave: an integer position 1 arrives as 1.0.
  Expr out = pos_e.then(ops::cast(DataType::F64));
  out.append(ops::backtest(p, std::move(open_e), std::move(close_e), std::move(spread_e), std::move(signal_e)));
  return PyExpr{std::move(out)};
}

}  // namespace

// Parameters arrive as raw handles and are converted by hand, which gives errors that name the
// argument. `.none()` lets None through nanobind's own matching to reach these converters; the
// defaults pass through them too.
void register_backtest_functions(nb::module_& m) {
  m.def(
      "calc_ret_single",
      [](nb::handle pos, nb::handle opening_cost, nb::handle closing_cost, nb::handle init_cash,
         nb::handle multiplier, nb::handle leverage, nb::handle slippage, nb::handle ticksize, nb::handle c_rate,
         nb::handle blowup, nb::handle commision_type, nb::handle contract_change_signal) {
        BacktestParams p;
        // Read through the integer index, so a float is refused with TypeError even when whole
        // (1000000.0).
        p.init_cash = arg_i64(init_cash, "init_cash");
        // Held in 32 bits: 2147483647 is accepted, 2147483648 raises OverflowError.
        p.multiplier = arg_i32(multiplier, "multiplier");
        p.leverage = arg_f64(leverage, "leverage");
        p.slippage = arg_f64(slippage, "slippage");
        p.ticksize = arg_f64(ticksize, "ticksize");
        p.c_rate = arg_f64(c_rate, "c_rate");
        // Takes only True and False themselves; 1 or a numpy bool raises TypeError.
        p.blowup = arg_bool(blowup, "blowup");
        p.commission = commission_type_of(commision_type, "calc_ret_single");
        // The scalars are converted by now, so a bad scalar is reported before a bad series. The
        // null handle tells build that this form has no spread.
        return build(pos, opening_cost, closing_cost, nb::handle(), p, contract_change_signal);
      },
      nb::arg("pos").none(), nb::arg("opening_cost").none(), nb::arg("closing_cost").none(),
      nb::arg("init_cash").none() = 1000000, nb::arg("multiplier").none() = 1, nb::arg("leverage").none() = 1.0,
      nb::arg("slippage").none() = 0.0, nb::arg("ticksize").none() = 0.0, nb::arg("c_rate").none() = 3e-4,
      nb::arg("blowup").none() = false, nb::arg("commision_type").none() = nb::none(),
      nb::arg("contract_change_signal").none() = nb::none(),
      nb::sig("def calc_ret_single(pos, opening_cost, closing_cost, init_cash=1000000, multiplier=1, leverage=1., "
              "slippage=0., ticksize=0., c_rate=3e-4, blowup=False, commision_type=..., "
              "contract_change_signal=None)"));

  m.def(
      "calc_ret_single_with_spread",
      [](nb::handle pos, nb::handle opening_cost, nb::handle closing_cost, nb::handle spread, nb::handle init_cash,
         nb::handle multiplier, nb::handle leverage, nb::handle c_rate, nb::handle blowup, nb::handle commision_type,
         nb::handle contract_change_signal) {
        // Slippage and ticksize are not parameters of this form and are not assigned here; the
        // spread series is passed to build instead.
        BacktestParams p;
        p.init_cash = arg_i64(init_cash, "init_cash");
        p.multiplier = arg_i32(multiplier, "multiplier");
        p.leverage = arg_f64(leverage, "leverage");
        p.c_rate = arg_f64(c_rate, "c_rate");
        p.blowup = arg_bool(blowup, "blowup");
        p.commission = commission_type_of(commision_type, "calc_ret_single_with_spread");
        return build(pos, opening_cost, closing_cost, spread, p, contract_change_signal);
      },
      nb::arg("pos").none(), nb::arg("opening_cost").none(), nb::arg("closing_cost").none(), nb::arg("spread").none(),
      nb::arg("init_cash").none() = 1000000, nb::arg("multiplier").none() = 1, nb::arg("leverage").none() = 1.0,
      nb::arg("c_rate").none() = 3e-4, nb::arg("blowup").none() = false,
      nb::arg("commision_type").none() = nb::none(), nb::arg("contract_change_signal").none() = nb::none(),
      nb::sig("def calc_ret_single_with_spread(pos, opening_cost, closing_cost, spread, init_cash=1000000, "
              "multiplier=1, leverage=1., c_rate=3e-4, blowup=False, commision_type=..., "
              "contract_change_signal=None)"));
}

}  // namespace vornix::py
