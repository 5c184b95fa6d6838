/*
 * Turns a position series and its price, spread and signal operands into one back-test pass.
 * Building the operation packs the operands into a flat list whose layout depends on which
 * optional ones were given. Running it converts them to F64 (the signal to Bool), checks axes and
 * lengths, and hands the lanes to backtest_rows, which fills a new array. The lanes only point at
 * elements, so the arrays behind them must stay alive until the pass ends.
 */
#include "impl_backtest.hpp"

#include <string>

#include "zandor/elementwise/cast.hpp"

namespace vornix::ops {

namespace {

// A series of at most one axis; the message names the argument and its shape.
template <class T>
Lane<const T> series_of(const NdView<const T>& v, const char* name) {
  if (v.ndim() > 1)
    throw StrError(std::string(kIncompatibleShape) + ": " + name + " must be a series of at most one axis, not one of shape " +
                   shape_tuple_text(v.shape));
  return to_series(v);
}

// An operand evaluated under the running context, as an F64 series; `keep`
// holds a converted copy while the pass runs.
Lane<const double> f64_series(const Expr& e, const Context& ctx, ArbArray<double>& keep, const char* name) {
  keep = cast_f64(e.view_arr(ctx).view());
  return series_of<double>(keep.view(), name);
}

[[noreturn]] void length_mismatch(const char* name, size_t got, size_t n) {
  throw StrError("the series must have one length: pos has " + std::to_string(n) + " elements but " + name +
                 " has " + std::to_string(got));
}

}  // namespace

Expr::Op backtest(const BacktestParams& params, Expr opening, Expr closing, std::optional<Expr> spread,
                  std::optional<Expr> signal) {
  // held in this order: opening, closing, then the spread and the signal given
  const bool has_spread = spread.has_value(), has_signal = signal.has_value();
  std::vector<Expr> operands{std::move(opening), std::move(closing)};
  if (spread) operands.push_back(std::move(*spread));
  if (signal) operands.push_back(std::move(*signal));
  return Expr::Op(
      [params, has_spread, has_signal](Data&& d, const Operands& held, const Context& ctx) -> Data {
        const Expr* spread = has_spread ? &held[2] : nullptr;
        // The signal comes after the spread: with both given it is held[3], with the signal alone
        // it is held[2].
        const Expr* signal = has_signal ? &held[has_spread ? 3 : 2] : nullptr;
        ArrOk in = d.view_arr(ctx);
        // The positions are not converted as the operands are: any element type but F64 panics.
        if (!in.is<double>()) panic_dtype();
        const Lane<const double> pos = series_of<double>(in.get<double>().view(), "pos");
        ArbArray<double> open_keep, close_keep, spread_keep;
        const Lane<const double> open = f64_series(held[0], ctx, open_keep, "opening_cost");
        const Lane<const double> close = f64_series(held[1], ctx, close_keep, "closing_cost");
        Lane<const double> spr;
        if (spread) spr = f64_series(*spread, ctx, spread_keep, "spread");
        const size_t n = pos.len;
        // Empty positions give an empty result before any length is compared and before the signal
        // is evaluated. The prices and the spread have been evaluated by then, so their failures
        // still surface.
        if (n == 0) return Data(NdArray<double>::uninit(Shape{0}));
        if (close.len == 0) throw StrError("closing_cost is empty");
        ArbArray<bool> signal_keep;
        Lane<const uint8_t> sig;
        if (signal) {
          signal_keep = cast_bool(signal->view_arr(ctx).view());
          const Lane<const bool> b = series_of<bool>(signal_keep.view(), "contract_change_signal");
          // read as bytes: any non-zero byte is true
          sig = Lane<const uint8_t>(reinterpret_cast<const uint8_t*>(b.ptr), b.len, b.stride());
        }
        // Nothing is stretched to fit: 5 positions with a closing series of length 1 throw here.
        // Past these checks one row index is valid for every lane.
        if (open.len != n) length_mismatch("opening_cost", open.len, n);
        if (close.len != n) length_mismatch("closing_cost", close.len, n);
        if (spread && spr.len != n) length_mismatch("spread", spr.len, n);
        if (signal && sig.len != n) length_mismatch("contract_change_signal", sig.len, n);
        // The storage starts uninitialised, so backtest_rows has to write all n results.
        NdArray<double> out = NdArray<double>::uninit(Shape{n});
        BacktestSeries s{pos, open, close, spread ? &spr : nullptr, signal ? &sig : nullptr};
        backtest_rows(s, params, Lane<double>(out.data(), n, 1));
        return Data(std::move(out));
      },
      std::move(operands))
      .named(has_spread ? "calc_ret_single_with_spread" : "calc_ret_single");
}

}  // namespace vornix::ops
