/*
 * Runs least squares, SVD, the pseudo-inverse and the Newey-West matrix as expression operations.
 * lstsq produces one shared record with its inputs and the fit, and the accessors each derive one
 * array from it. They drop the flowing data's reference before reading, because field uses the
 * reference count to choose between sharing storage and copying. The other operations do not touch
 * the record and return plain arrays or lists of them.
 */
#include "impl_linalg.hpp"

#include <cmath>

#include "zandor/base/float_text.hpp"
#include "zandor/eager/linalg.hpp"
#include "zandor/eager/own.hpp"
#include "zandor/elementwise/cast.hpp"
#include "zandor/lazy/ols_result.hpp"

namespace vornix::linalg_ops {

namespace {

using OlsRes = std::shared_ptr<const OlsResult>;

// A field of the record: shared storage when the chain held the record's
// last reference (nobody else can see the record any more), a copy otherwise.
ArrOk field(const OlsRes& rec, const NdArray<double>& a) {
  // The caller's own rec is counted too, so 1 means that no one else holds the record, while an
  // expression node that still keeps it makes the count 2 or more.
  if (rec.use_count() == 1) return ArrOk(a);
  return ArrOk(ArbArray<double>(a).to_owned());
}

template <class F>
Expr::Op accessor(F f) {
  return [f](Data&& d, const Context& ctx) -> Data {
    OlsRes rec = std::move(d).into_ols_result(ctx);
    d = Data();  // the input's reference goes before the record is read
    return Data(f(rec));
  };
}

}  // namespace

Expr::Op lstsq(Expr y) {
  return Expr::Op(
      [](Data&& d, const Operands& held, const Context& ctx) -> Data {
        // x is evaluated and converted before y, so a failure in x is the one reported when both
        // would fail.
        ArbArray<double> x = cast_f64(std::move(d).into_arr(ctx));
        if (x.ndim() == 0 || x.ndim() > 2) throw StrError("Too much dimension in lstsq");
        ArbArray<double> yv = cast_f64(held[0].view_arr(ctx));
        linalg::LstsqOutput fit = linalg::least_squares(x.view(), yv.view());
        auto rec = std::make_shared<OlsResult>();
        // The inputs move into the record only after the fit has read them through views. They are
        // stored as F64, which fitted_values relies on when it reads x as double.
        rec->x = ArrOk(std::move(x));
        rec->y = ArrOk(std::move(yv));
        rec->singular_values = std::move(fit.singular_values);
        rec->solution = std::move(fit.solution);
        rec->rank = fit.rank;
        rec->residual_sum_of_squares = std::move(fit.residual_sum_of_squares);
        return Data(OlsRes(std::move(rec)));
      },
      {std::move(y)});
}

Expr::Op params() {
  return [](Data&& d, const Context& ctx) -> Data {
    // Here the record is fetched without moving d, so clearing d on the next line is what takes
    // its reference out of the count that field tests.
    OlsRes rec = d.ols_result(ctx);
    d = Data();
    return Data(field(rec, rec->solution));
  };
}

Expr::Op singular_values() {
  return accessor([](const OlsRes& rec) { return field(rec, rec->singular_values); });
}

Expr::Op ols_rank() {
  // The rank is copied into a new 0-d array, so it needs no decision about sharing storage.
  return accessor([](const OlsRes& rec) { return ArrOk(NdArray<int32_t>::scalar(rec->rank)); });
}

Expr::Op sse() {
  return accessor([](const OlsRes& rec) -> ArrOk {
    // The fit may come without this value; it has to be tested before the dereference below.
    if (!rec->residual_sum_of_squares) throw StrError("the least-squares result holds no residual sum of squares");
    return field(rec, *rec->residual_sum_of_squares);
  });
}

Expr::Op fitted_values() {
  // x as it was given times the solution: a 1-d x is one regressor column
  return accessor([](const OlsRes& rec) {
    return ArrOk(linalg::matmul(rec->x.get<double>().view(), rec->solution.view.as_const()));
  });
}

Expr::Op svd(bool full, bool calc_uvt) {
  return Expr::Op([=](Data&& d, const Context& ctx) -> Data {
    ArbArray<double> a = cast_f64(std::move(d).into_arr(ctx));
    d = Data();
    linalg::SvdOutput r = linalg::svd(std::move(a), full, calc_uvt);
    // u and vt are dereferenced only past this point, when they were asked for. The kind of value
    // changes as well: a single array here, a list of three below.
    if (!calc_uvt) return Data(std::move(r.s));
    std::vector<ArrOk> out;
    out.push_back(ArrOk(std::move(*r.u)));
    out.push_back(ArrOk(std::move(r.s)));
    out.push_back(ArrOk(std::move(*r.vt)));
    return Data(std::move(out));
  }).named("svd");
}

Expr::Op pinv(std::optional<double> r_cond, bool return_s) {
  return Expr::Op([=](Data&& d, const Context& ctx) -> Data {
    ArbArray<double> a = cast_f64(std::move(d).into_arr(ctx));
    d = Data();
    // An absent r_cond is passed on as absent, which leaves the choice of cutoff to linalg::pinv.
    linalg::PinvOutput r = linalg::pinv(std::move(a), r_cond);
    if (!return_s) return Data(std::move(r.pinv));
    std::vector<ArrOk> out;
    out.push_back(ArrOk(std::move(r.pinv)));
    out.push_back(ArrOk(std::move(r.reciprocals)));
    return Data(std::move(out));
  }).named("pinv");
}

Expr::Op newey_west(Expr resid, Expr lag) {
  return Expr::Op(
      [](Data&& d, const Operands& held, const Context& ctx) -> Data {
        ArbArray<double> x = cast_f64(std::move(d).into_arr(ctx));
        ArbArray<double> e = cast_f64(held[0].view_arr(ctx));
        const NdView<const double> ev = e.view();
        if (ev.ndim() > 1)
          throw StrError(std::string(kIncompatibleShape) +
                         ": the residuals must be a series of at most one axis, not one of shape " +
                         shape_tuple_text(ev.shape));
        // A residual without an axis is read as a series of length 1. Stride 0 is enough, since
        // index 0 is the only one.
        const NdView<const double> e1 =
            ev.ndim() == 1 ? ev : NdView<const double>(ev.ptr, Shape{1}, Strides{0});
        // Read as a double so that NaN, infinity and huge values are dealt with before the
        // conversion to int64, which is undefined outside that type's range. A fraction is cut
        // off, so 2.7 becomes 2; from 9.2e18, just under 2**63, INT64_MAX is used instead.
        const double l = single_value<double>(held[1].view_arr(ctx), "lag");
        // Written as a negated test so that NaN is refused too: l < 0 would be false for it and
        // let it through.
        if (!(l >= 0)) throw StrError("lag must be a number of periods >= 0, got " + float_text_plain(l));
        if (std::isinf(l)) throw StrError("lag must be a finite number of periods, got inf");
        // larger than any row count: refused as such below
        const int64_t lv = l >= 9.2e18 ? INT64_MAX : static_cast<int64_t>(l);
        return Data(linalg::newey_west_s(x.view(), e1, lv));
      },
      {std::move(resid), std::move(lag)})
      .named("get_newey_west_adjust_s");
}

}  // namespace vornix::linalg_ops
