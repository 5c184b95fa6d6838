/*
 * Wraps element-type casts and date-time conversions as operations that run when the expression is
 * evaluated, each holding its own copy of the target, unit, pattern or delta. The exception is
 * cast_object_now, which evaluates at once and rewrites the node's base.
 */
#include "impl_cast.hpp"

#include "zandor/datatype/dt_format.hpp"
#include "zandor/datatype/time.hpp"

namespace vornix::ops {

Expr::Op cast(DataType target) {
  return Expr::Op([target](Data&& d, const Context& ctx) -> Data {
           // (an array held here is looked at in place: a copy of it, to read its type, cost two counts)
           const ArrOk* held = std::get_if<ArrOk>(&d.v);
           // On a match d itself is passed on. When d does not hold an array directly, it is
           // viewed as one first, just to learn its type.
           if ((held ? held->dtype() : d.view_arr(ctx).dtype()) == target) return std::move(d);
           return std::move(d).with_arr(ctx, [target](ArrOk&& a) { return Data(cast_to(std::move(a), target)); });
         })
      .named("cast");
}

Expr::Op cast_datetime_unit(TimeUnit unit) {
  return Expr::Op([unit](Data&& d, const Context& ctx) -> Data { return Data(cast_datetime_unit(d.view_arr(ctx), unit)); })
      .named("cast");
}

Expr::Op strftime(std::optional<std::string> fmt) {
  return Expr::Op([fmt = std::move(fmt)](Data&& d, const Context& ctx) -> Data {
    ArrOk a = d.view_arr(ctx);
    if (!a.is<OptDateTime>()) panic_dtype();
    // Left empty when no pattern was given, which selects the default form; otherwise it points
    // into the operation's own fmt.
    std::optional<std::string_view> f;
    if (fmt) f = *fmt;
    return Data(strftime_array(a.get<OptDateTime>().view(), f));
  }).named("strftime");
}

Expr::Op strptime(std::string fmt) {
  return Expr::Op([fmt = std::move(fmt)](Data&& d, const Context& ctx) -> Data {
    ArrOk a = d.view_arr(ctx);
    if (!a.is<std::string>()) panic_dtype();
    return Data(strptime_array(a.get<std::string>().view(), fmt));
  }).named("strptime");
}

Expr::Op offset_by(TimeDelta delta) {
  return Expr::Op([delta](Data&& d, const Context& ctx) -> Data {
    ArrOk a = d.view_arr(ctx);
    if (a.is<OptDateTime>())
      return Data(map_keep_layout<OptDateTime>(a.get<OptDateTime>().view(), [&](const OptDateTime& x) {
        return datetime_add_timedelta(x, delta);
      }));
    if (a.is<TimeDelta>())
      return Data(map_keep_layout<TimeDelta>(a.get<TimeDelta>().view(), [&](const TimeDelta& x) {
        return timedelta_add(x, delta);
      }));
    panic_dtype();
  }).named("offset_by");
}

void cast_object_now(Expr& e) {
  ExprInner& inner = e.make_unique();
  inner.eval(nullptr, false);
  // Operations still pending would later run on the Python objects instead of their intended
  // input, so such a node is refused.
  if (!inner.ops.empty()) throw StrError("Can not view array before evaluate the expression");
  ArbArray<PyObj> objects = cast_object(inner.base.view_arr(nullptr));
  // The conversion is finished before the lock is taken: the lock covers just the swap, and a
  // failed conversion leaves the old base in place.
  NodeLock lk(e.node());
  inner.base = Data(ArrOk(std::move(objects)));
}

}  // namespace vornix::ops
