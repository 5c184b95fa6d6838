// The moment statistics of rolling_moments.hpp along an axis, one
// instantiation of the frame each (statistics that differ only in their last
// step share it): ts_var, ts_std, ts_stable and ts_meanstdnorm; ts_reg,
// ts_tsf, ts_reg_slope and ts_reg_intercept; ts_cov and ts_corr of two
// arrays (over pairs of doubles); and the conversions of numeric arrays to
// doubles the statistics of the frame share (skewness and kurtosis, whose
// frames take longest to compile, are rolling_shape.cpp's).
#include "rolling.hpp"
#include "rolling_input.hpp"
#include "rolling_moments.hpp"
#include "zandor/eager/reduce_ops.hpp"

namespace vornix {

namespace rolling {

namespace {

// (lane_to_f64<T>: the only per-type code of the conversion)
template <class T>
void lane_to_f64(const char* p, ptrdiff_t s, size_t n, double* out) {
  const T* c = reinterpret_cast<const T*>(p);
#if defined(__x86_64__) && defined(__GNUC__)
  if constexpr (std::is_same_v<T, float> || std::is_same_v<T, int32_t> || std::is_same_v<T, int64_t>)
    if (s == 1 && simd::has_avx2()) return vx::widen_to_f64_avx2(c, n, out);
#endif
  for (size_t i = 0; i < n; ++i) out[i] = cell_f64(c[static_cast<ptrdiff_t>(i) * s]);
}

#if defined(__x86_64__) && defined(__GNUC__)
// The window sums of integer cells (see LaneWindowSums): each difference of
// the entering and leaving cells taken in 64 bits, widened exactly through
// the mantissa of 1.5 2^52, and the differences added up in packs of four
// (a scan within the pack, the running sum carried from the pack before).
// Every partial sum on the way is a sum or difference of at most
// 2 max(w, 4) cells, so cells within `reach` keep all of them exact.
template <class T>
[[gnu::target("avx2"), gnu::flatten]] bool window_sums_avx2(const T* c, size_t lo, size_t hi, size_t w, double& sum,
                                                            double* out) {
  using U = vx::Pack<uint64_t, 4>;
  using I = vx::Pack<int64_t, 4>;
  using P = vx::Pack<double, 4>;
  const int k = 52 - std::bit_width(std::max<size_t>(w, 4) - 1);  // cells of magnitude up to 2^k
  if (k < 1) return false;
  const uint64_t reach = uint64_t(1) << k;
  // (x + reach lies in [0, 2 reach) for signed cells within reach, x in [0, reach) for unsigned ones)
  const uint64_t bias = std::is_signed_v<T> ? reach : 0;
  const uint64_t beyond = ~((std::is_signed_v<T> ? 2 * reach : reach) - 1);
  // (32-bit cells are within reach of windows up to 2^20, and converted as
  // they are; 64-bit ones take their difference modulo 2^64 first: cells
  // beyond reach give sums that the check throws away)
  if (sizeof(T) == 4 && reach < (uint64_t(1) << 31)) return false;
  U seen{};
  P carry = vx::splat<double, 4>(sum);
  size_t i = lo;
  auto pack = [&](const T* x, const T* o) __attribute__((always_inline)) {
    P d;
    if constexpr (sizeof(T) == 4) {
      // (the builtin: the compiler's own conversion took the halves apart)
      d = __builtin_ia32_cvtdq2pd256(vx::load<T, 4>(x));
      if (o) d = d - __builtin_ia32_cvtdq2pd256(vx::load<T, 4>(o));
    } else {
      const U u = reinterpret_cast<U>(vx::load<T, 4>(x));
      seen |= u + bias;
      const U bits = (o ? u - reinterpret_cast<U>(vx::load<T, 4>(o)) : u) + uint64_t(0x4338000000000000);
      std::memcpy(&d, &bits, sizeof d);  // in the mantissa of 1.5 2^52 (|d| <= 2^51)
      d = d - 6755399441055744.0;
    }
    // (one permutation and a blend: the compiler's shuffle took two permutations)
    P t = d + __builtin_ia32_blendpd256(__builtin_ia32_permdf256(d, 0x90), P{}, 1);
    t = t + __builtin_shuffle(t, P{}, I{4, 5, 0, 1});
    vx::store<double, 4>(out + i, t + carry);
    carry = carry + __builtin_shuffle(t, I{3, 3, 3, 3});
    i += 4;
  };
  auto one = [&]() __attribute__((always_inline)) {
    const uint64_t x = static_cast<uint64_t>(static_cast<int64_t>(c[i]));
    const uint64_t o = i >= w ? static_cast<uint64_t>(static_cast<int64_t>(c[i - w])) : 0;
    seen[0] |= x + bias;
    const double s = carry[0] + static_cast<double>(static_cast<int64_t>(x - o));
    out[i++] = s;
    carry = vx::splat<double, 4>(s);
  };
  // windows that start at the lane start (nothing leaves), then the others
  const size_t head = std::min(hi, w);
  while (i + 4 <= head) pack(c + i, nullptr);
  while (i < head) one();
  while (i + 4 <= hi) pack(c + i, c + i - w);
  while (i < hi) one();
  sum = carry[0];
  if (sizeof(T) == 4) return true;
  return ((seen[0] | seen[1] | seen[2] | seen[3]) & beyond) == 0;
}
#endif

template <class T>
bool window_sums(const char* p, size_t lo, size_t hi, size_t w, double& sum, double* out) {
#if defined(__x86_64__) && defined(__GNUC__)
  if constexpr (std::is_same_v<T, int32_t> || std::is_same_v<T, int64_t> || std::is_same_v<T, uint64_t>)
    if (simd::has_avx2()) return window_sums_avx2(reinterpret_cast<const T*>(p), lo, hi, w, sum, out);
#endif
  return false;
}

// The cells of v (cells of `cell` bytes, strides in cells) as doubles, in
// v's C order, into o.
void fill_f64(const NdView<const char>& v, size_t cell, LaneToF64 lane, double* o) {
  const size_t nd = v.ndim();
  if (v.empty()) return;
  if (nd == 0) return lane(v.ptr, 0, 1, o);
  const size_t n = v.shape[nd - 1];
  Shape shape(nd - 1, 0);
  Strides bytes(nd - 1, 0);
  for (size_t k = 0; k + 1 < nd; ++k) {
    shape[k] = v.shape[k];
    bytes[k] = v.strides[k] * static_cast<ptrdiff_t>(cell);
  }
  for_each_ptr(NdView<const char>(v.ptr, shape, bytes), [&](const char* p) {
    lane(p, v.strides[nd - 1], n, o);
    o += n;
  });
}

}  // namespace

#if defined(__x86_64__) && defined(__GNUC__)
[[gnu::target("avx2")]] static void f64_cells_avx2(const double* p, ptrdiff_t s, size_t n, double* out) {
  transform::gather_lane<double, 4>(p, s, n, out);
}
#endif

void f64_cells(const char* p, ptrdiff_t s, size_t n, double* out) {
  const double* c = reinterpret_cast<const double*>(p);
#if defined(__x86_64__) && defined(__GNUC__)
  if (simd::has_avx2()) return f64_cells_avx2(c, s, n, out);
#endif
  for (size_t i = 0; i < n; ++i) out[i] = c[static_cast<ptrdiff_t>(i) * s];
}

NumericCells numeric_cells(const ArrOk& arr) {
  NumericCells r;
  const char* ptr = nullptr;
  dispatch<NumericTypes>(arr, [&]<class T>(const ArbArray<T>& a) {
    if constexpr (std::is_same_v<T, double>) {
      r.f64 = a.view();
    } else {
      ptr = reinterpret_cast<const char*>(a.first_cell());
      r.cell = static_cast<ptrdiff_t>(sizeof(T));
      r.lane = &lane_to_f64<T>;
      if constexpr (std::is_same_v<T, int32_t> || std::is_same_v<T, int64_t> || std::is_same_v<T, uint64_t>)
        r.sums = &window_sums<T>;
    }
  });
  if (!r.lane) return r;
  r.bytes = NdView<const char>(ptr, arr.shape(), arr.strides());
  for (auto& s : r.bytes.strides) s *= r.cell;
  return r;
}

AsF64 numeric_as_f64(const ArrOk& arr) {
  AsF64 r;
  const char* ptr = nullptr;
  size_t cell = 0;
  LaneToF64 lane = nullptr;
  dispatch<NumericTypes>(arr, [&]<class T>(const ArbArray<T>& a) {
    if constexpr (std::is_same_v<T, double>) {
      r.view = a.view();
      r.row = r.view.is_c_contiguous();
    } else {
      ptr = reinterpret_cast<const char*>(a.first_cell());
      cell = sizeof(T);
      lane = &lane_to_f64<T>;
    }
  });
  if (!lane) return r;  // doubles are read in place
  const Shape& shape = arr.shape();
  const NdView<const char> v(ptr, shape, arr.strides());
  r.row = v.is_c_contiguous();
  r.owned = NdArray<double>::with_layout(shape, r.row ? c_strides(shape) : f_strides(shape), 0);
  // the new array filled in its own memory order
  fill_f64(r.row ? v : v.reversed_axes(), cell, lane, r.owned.data());
  r.view = r.owned.view;
  return r;
}

AsF64 plain_as_f64(const ArrOk& arr) {
  // (the conversions of numeric_as_f64, once the type is checked)
  dispatch<TypeList<float, double, int32_t, int64_t>>(arr, [](const auto&) {});
  return numeric_as_f64(arr);
}

}  // namespace rolling

namespace {

// A statistic of one array of the given kind over its values as doubles.
template <class Stat>
ArrOk moment(const ArrOk& arr, const RollingArgs& r, decltype(Stat::kind) kind) {
  Stat stat;
  stat.kind = kind;
  stat.stable = r.stable;
  return ArrOk(rolling::roll_numeric(arr, r.axis, r.par, stat, r.window, r.min_periods));
}

ArrOk spread(const ArrOk& arr, const RollingArgs& r, rolling::Spread kind) {
  auto roll = [&]<bool Stable>() {
    rolling::SpreadStat<Stable> stat;
    stat.kind = kind;
    return ArrOk(rolling::roll_numeric(arr, r.axis, r.par, stat, r.window, r.min_periods));
  };
  return r.stable ? roll.template operator()<true>() : roll.template operator()<false>();
}

}  // namespace

ArrOk ts_var(const ArrOk& arr, const RollingArgs& r) { return spread(arr, r, rolling::Spread::Var); }
ArrOk ts_std(const ArrOk& arr, const RollingArgs& r) { return spread(arr, r, rolling::Spread::Std); }
ArrOk ts_stable(const ArrOk& arr, const RollingArgs& r) { return spread(arr, r, rolling::Spread::Stable); }
ArrOk ts_meanstdnorm(const ArrOk& arr, const RollingArgs& r) { return spread(arr, r, rolling::Spread::Norm); }

// ---------------------------------------------------------------- the least-squares line

namespace {

ArrOk line(const ArrOk& arr, const RollingArgs& r, rolling::Line kind) {
  return moment<rolling::LineStat>(arr, r, kind);
}

}  // namespace

ArrOk ts_reg(const ArrOk& arr, const RollingArgs& r) { return line(arr, r, rolling::Line::Fit); }
ArrOk ts_tsf(const ArrOk& arr, const RollingArgs& r) { return line(arr, r, rolling::Line::Forecast); }
ArrOk ts_reg_slope(const ArrOk& arr, const RollingArgs& r) { return line(arr, r, rolling::Line::Slope); }
ArrOk ts_reg_intercept(const ArrOk& arr, const RollingArgs& r) { return line(arr, r, rolling::Line::Intercept); }

// ---------------------------------------------------------------- covariance and correlation

namespace {

ArrOk comove(const ArrOk& arr, const ArrOk& other, const RollingArgs& r, rolling::Comove kind) {
  // both element types are checked before anything is converted
  dispatch<TypeList<float, double, int32_t, int64_t>>(arr, [](const auto&) {});
  dispatch<TypeList<float, double, int32_t, int64_t>>(other, [](const auto&) {});
  const rolling::AsF64 x = rolling::plain_as_f64(arr), y = rolling::plain_as_f64(other);
  // the output is row-major when the receiver is, whatever `other` is
  const bool row = x.view.is_c_contiguous();
  NdView<const double> a = x.view, b = y.view;
  if (a.shape != b.shape) {
    const auto common = broadcast_shapes(a.shape, b.shape);
    if (!common) shapes_do_not_broadcast("IncompatibleShape in co_broadcast", a.shape, b.shape);
    if (!shape_count_fits(*common)) throw StrError("IncompatibleShape in broadcast_with");
    a = *a.broadcast_to(*common);
    b = *b.broadcast_to(*common);
  }
  auto roll = [&]<bool Stable>() {
    rolling::ComoveStat<Stable> stat;
    stat.kind = kind;
    return ArrOk(rolling::roll_inputs(rolling::In2{a, b, row}, r.axis, r.par, stat, r.window, r.min_periods));
  };
  return r.stable ? roll.template operator()<true>() : roll.template operator()<false>();
}

}  // namespace

ArrOk ts_cov(const ArrOk& arr, const ArrOk& other, const RollingArgs& r) {
  return comove(arr, other, r, rolling::Comove::Cov);
}
ArrOk ts_corr(const ArrOk& arr, const ArrOk& other, const RollingArgs& r) {
  return comove(arr, other, r, rolling::Comove::Corr);
}

}  // namespace vornix
