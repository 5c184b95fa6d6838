// sum, mean and prod along an axis.
#include <optional>

#include "reduce.hpp"
#include "reduce_moments.hpp"
#include "reduce_ops.hpp"

namespace vornix {

using namespace reduce;

namespace {

// Floats sum in their own type for sum and mean alike: one accumulator, two
// finishes.  Integers sum wrapping in their own width, or wide for a mean.
template <bool Mean>
struct SumPick {
  template <class T>
  static constexpr Fold fold() {
    using U = own_read_t<T>;
    using Fin = std::conditional_t<Mean, MeanOp<T>, SumOp<T>>;
    if constexpr (std::is_floating_point_v<V<T>>)
      return fold_of<U, SumOp<U>, Fin, T>();
    else
      return fold_of<U, Fin, Fin, T>();
  }
};

// Compensated sums of floats (other types take the plain sums).
template <bool Mean>
struct StableSumPick {
  template <class T>
  static constexpr Fold fold() {
    using U = own_read_t<T>;
    if constexpr (std::is_floating_point_v<V<T>>)
      return fold_of<U, StableSumOp<U, false>, StableSumOp<T, Mean>, T>();
    else
      return SumPick<Mean>::template fold<T>();
  }
};

struct ProdPick {
  template <class T>
  static constexpr Fold fold() {
    using U = own_read_t<T>;
    return fold_of<U, ProdOp<U>, ProdOp<T>, T>();
  }
};

// The means that centre the stable moments.
struct CentrePick {
  template <class T>
  static constexpr Fold fold() {
    if constexpr (is_int_v<T>)
      return fold_of<T, MeanOp<T>, MeanOp<T>, T>();
    else
      return fold_of<double, SumOp<double>, MeanOp<double>, T>();
  }
};

template <class T, bool Mean>
using SumOut = std::conditional_t<Mean, double, T>;

// Whether a lane's result is a present value that is not finite.
template <class T, bool Mean>
bool not_finite(const char* out) {
  const SumOut<T, Mean>& o = *reinterpret_cast<const SumOut<T, Mean>*>(out);
  if constexpr (is_opt_v<SumOut<T, Mean>>)
    return o && !std::isfinite(*o);
  else
    return !std::isfinite(o);
}

// A compensated sum of finite values whose partial sums left the range on
// the way (inf - inf in a compensation) is NaN, or an infinity the values
// need not make.  Such a lane is summed again in lane order with every value
// scaled by 2^-64 (exactly, but for values below 2^-958, which a sum of this
// size cannot see), so no partial sum can overflow; scaled back, the total is
// the sum, or an infinity of its sign where the sum itself lies beyond the
// range.  A lane holding an infinity keeps its result.
template <class T, bool Mean>
void resum_scaled(const char* p, size_t n, ptrdiff_t s, char* out) {
  using Out = SumOut<T, Mean>;
  Out& o = *reinterpret_cast<Out*>(out);
  const Lane<const T> l(reinterpret_cast<const T*>(p), n, s);
  double sum = 0.0, comp = 0.0;
  uint64_t count = 0;
  for (size_t i = 0; i < n; ++i) {
    if (!cell_ok(l[i])) continue;
    const double x = static_cast<double>(cell_value(l[i]));
    if (!std::isfinite(x)) return;
    vx::neumaier_add(sum, comp, x * 0x1p-64, true);
    ++count;
  }
  if (count == 0) return;
  const double total = sum + comp;
  if constexpr (Mean)
    o = total / static_cast<double>(count) * 0x1p64;
  else if constexpr (is_opt_v<Out>)
    o = Out(static_cast<V<Out>>(total * 0x1p64));
  else
    o = static_cast<Out>(total * 0x1p64);
}

struct Resum {
  bool (*check)(const char* out) = nullptr;
  LaneFn sum = nullptr;
};
template <class T, bool Mean>
constexpr Resum resum_of() {
  if constexpr (std::is_floating_point_v<V<T>>)
    return {&not_finite<T, Mean>, &resum_scaled<T, Mean>};
  else
    return {};
}
template <bool Mean>
constexpr auto kResum = []<class... Ts>(TypeList<Ts...>) {
  return std::array<Resum, sizeof...(Ts)>{resum_of<Ts, Mean>()...};
}(NumericTypes{});

template <bool Mean>
ArrOk sum_like(const ArrOk& arr, const ReduceArgs& r) {
  if (!r.stable) return reduce_with(arr, r.axis, r.par, fold_table<SumPick<Mean>>);
  const Input in = numeric_input(arr);
  const Fold& f = fold_table<StableSumPick<Mean>>[in.type];
  const AxisOut ao = axis_out(in.shape, in.strides, r.axis);
  char* data = nullptr;
  ArrOk out = f.alloc(ao, &data);
  if (ao.size() == 0) return out;
  fold_into(in, r.axis, r.par, f, data);
  const Resum& re = kResum<Mean>[in.type];
  if (!re.check) return out;
  std::optional<Grid> g;
  for (size_t L = 0; L < ao.size(); ++L) {
    char* o = data + L * f.out_elem;
    if (!re.check(o)) continue;
    if (!g) g = axis_grid(in.ptr, in.elem, in.shape, in.strides, r.axis, data, f.out_elem);
    re.sum(g->lane(L), g->n, g->s, o);
  }
  return out;
}

}  // namespace

ArrOk reduce_sum(const ArrOk& arr, const ReduceArgs& r) { return sum_like<false>(arr, r); }
ArrOk reduce_mean(const ArrOk& arr, const ReduceArgs& r) { return sum_like<true>(arr, r); }
ArrOk reduce_prod(const ArrOk& arr, const ReduceArgs& r) {
  return reduce_with(arr, r.axis, r.par, fold_table<ProdPick>);
}

namespace reduce {

// Integers keep their exact wide sums (the kernels of their mean); floats
// are summed as doubles (F32 values near the top of their range must not
// overflow), by the kernels of the F64 sum.
void centre_means(const Input& in, int32_t axis, bool par, double* out) {
  fold_into(in, axis, par, fold_table<CentrePick>[in.type], reinterpret_cast<char*>(out));
}

}  // namespace reduce

}  // namespace vornix
