// The element functions of math.hpp on the map frame.
#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>

#include "map.hpp"
#include "mask_bytes.hpp"
#include "math.hpp"
#include "vec_math.hpp"
#include "zandor/base/cpu.hpp"

namespace vornix {

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

// Functions the processor does in a few instructions: inlined into the loop,
// which then runs on vectors.
struct SqrtOp {
  using Out = double;
  double operator()(double x) const { return std::sqrt(x); }
};
// Rounding to whole numbers: packs of the baseline and the scalar tail round
// by arithmetic (vx::round_whole), the AVX2 walk's fours by the processor's
// rounding (`lanes`), which gives the same bits.
template <int Dir>  // 0 trunc, -1 floor, +1 ceil
constexpr int kRoundMode =
    (Dir < 0 ? _MM_FROUND_TO_NEG_INF : Dir > 0 ? _MM_FROUND_TO_POS_INF : _MM_FROUND_TO_ZERO) | _MM_FROUND_NO_EXC;

template <int Dir>
struct WholeOp {
  template <int W>
  VX_INLINE static vmath::D<W> pack(vmath::D<W> x) {
    return vx::round_whole<Dir>(x);
  }
  [[gnu::target("avx2"), gnu::always_inline]] static __m256d lanes(__m256d x) {
    return _mm256_round_pd(x, kRoundMode<Dir>);
  }
};
// x - trunc(x): exact for finite x; +-0.0 for integers gives +0.0, infinities NaN.
struct FractOp {
  template <int W>
  VX_INLINE static vmath::D<W> pack(vmath::D<W> x) {
    return x - vx::round_whole<0>(x);
  }
  [[gnu::target("avx2"), gnu::always_inline]] static __m256d lanes(__m256d x) {
    return _mm256_sub_pd(x, _mm256_round_pd(x, kRoundMode<0>));
  }
};

template <class Op>
[[gnu::target("avx2"), gnu::flatten]] void lanes_avx2(const double* in, double* out, size_t n, const void* c) {
  const Op& op = *static_cast<const Op*>(c);
  size_t i = 0;
  for (; i + 4 <= n; i += 4) _mm256_storeu_pd(out + i, op.lanes(_mm256_loadu_pd(in + i)));
  for (; i < n; ++i) out[i] = op.template pack<1>(in[i]);
}
template <class Op>
BlockKernel<double> lanes_kernel(const Op& op) {
  return {&pack_base<Op>, &lanes_avx2<Op>, &op};
}
template <class Op>
BlockKernel<double> lanes_kernel() {
  static constexpr Op op{};
  return lanes_kernel(op);
}
struct LogBaseOp {
  using Out = double;
  double lb;
  // one division by the logarithm of the base, not a product with its inverse
  double operator()(double x) const { return std::log(x) / lb; }
};

// Functions of our own over packs (vec_math.hpp): the same bits from the
// baseline loop (pairs) and the AVX2 one (fours).
template <class F>
BlockKernel<double> vec_kernel() {
  static constexpr F f{};
  return pack_kernel(f);
}

// ---------------------------------------------------------------- rounding

// Halves away from zero: adding the largest double below one half with the
// sign of y and truncating is exact for every double (adding 0.5 is not:
// 0.49999999999999994 would go to 1).
template <int W>
VX_INLINE vmath::D<W> round_half_away(vmath::D<W> y) {
  return vx::round_whole<0>(y + vx::with_sign_of(vx::splat<double, W>(0.49999999999999994), y));
}
[[gnu::target("avx2"), gnu::always_inline]] inline __m256d round_half_away_lanes(__m256d y) {
  const __m256d half = _mm256_or_pd(_mm256_and_pd(y, _mm256_set1_pd(-0.0)), _mm256_set1_pd(0.49999999999999994));
  return _mm256_round_pd(_mm256_add_pd(y, half), kRoundMode<0>);
}

// 0 to 22 places: the scale 10^p is exact in a double.  A product that
// overflows leaves the value as it is; from 10 places on, so does a product
// of 2^53 or more (the value has no digits there).  Between 2^52 and 2^53 the
// product is integral but was rounded to the nearest integer on the way, so
// y / s is the value rounded to p places, which x need not be.
struct RoundOp {
  double s;
  bool keep_integral;
  template <int W>
  VX_INLINE vmath::D<W> pack(vmath::D<W> x) const {
    const vmath::D<W> y = x * s;
    const vmath::D<W> r = round_half_away<W>(y) / s;
    if (keep_integral) return vx::select(vx::abs(y) < 9007199254740992.0, r, x);
    return vx::select(vx::both(vx::abs(y) == kInf, vx::abs(x) != kInf), x, r);
  }
  [[gnu::target("avx2"), gnu::always_inline]] __m256d lanes(__m256d x) const {
    const __m256d y = _mm256_mul_pd(x, _mm256_set1_pd(s));
    const __m256d r = _mm256_div_pd(round_half_away_lanes(y), _mm256_set1_pd(s));
    const __m256d ay = _mm256_andnot_pd(_mm256_set1_pd(-0.0), y);
    if (keep_integral) return _mm256_blendv_pd(x, r, _mm256_cmp_pd(ay, _mm256_set1_pd(9007199254740992.0), _CMP_LT_OQ));
    const __m256d ax = _mm256_andnot_pd(_mm256_set1_pd(-0.0), x);
    const __m256d keep = _mm256_and_pd(_mm256_cmp_pd(ay, _mm256_set1_pd(kInf), _CMP_EQ_OQ),
                                       _mm256_cmp_pd(ax, _mm256_set1_pd(kInf), _CMP_NEQ_UQ));
    return _mm256_blendv_pd(r, x, keep);
  }
};

// 0 places: a scaling by 1 changes no value (and the addition in the rounding
// quiets a signalling NaN as the product would), so there is none.
struct RoundHalfOp {
  template <int W>
  VX_INLINE static vmath::D<W> pack(vmath::D<W> x) {
    return round_half_away<W>(x);
  }
  [[gnu::target("avx2"), gnu::always_inline]] static __m256d lanes(__m256d x) { return round_half_away_lanes(x); }
};

// -22 to -1 places: whole units of 10^-p.
struct RoundTensOp {
  double s;
  template <int W>
  VX_INLINE vmath::D<W> pack(vmath::D<W> x) const {
    return round_half_away<W>(x / s) * s;
  }
  [[gnu::target("avx2"), gnu::always_inline]] __m256d lanes(__m256d x) const {
    return _mm256_mul_pd(round_half_away_lanes(_mm256_div_pd(x, _mm256_set1_pd(s))), _mm256_set1_pd(s));
  }
};

// Places beyond 22 either way: 10^|p| is no longer exact in a double, so the
// scaling is done in extended precision (a 64-bit mantissa and a far wider
// range), which keeps the result within half a unit of the place.
struct RoundFarOp {
  using Out = double;
  bool places;    // p > 0: decimal places; else units of 10^-p
  long double s;  // 10^|p|, |p| at most 400
  double operator()(double x) const {
    if (places) {
      const long double y = static_cast<long double>(x) * s;
      if (!(std::fabs(y) < 9007199254740992.0L)) return x;
      return static_cast<double>(std::round(y) / s);  // roundl: halves away from zero
    }
    if (!std::isfinite(x)) return x;
    return static_cast<double>(std::round(static_cast<long double>(x) / s) * s);
  }
};

// ---------------------------------------------------------------- predicates
//
// Each has its scalar test and the same test on four doubles at once (a
// compare whose lanes are all ones or zero); the vector loop narrows eight
// such masks to 32 bytes of 0 / 1 (mask_bytes.hpp).

struct IsFiniteOp {
  using Out = bool;
  bool operator()(double x) const { return std::fabs(x) < kInf; }
  [[gnu::target("avx2")]] static __m256d lanes(__m256d v) {
    const __m256d abs = _mm256_andnot_pd(_mm256_set1_pd(-0.0), v);
    return _mm256_cmp_pd(abs, _mm256_set1_pd(kInf), _CMP_LT_OQ);
  }
  [[gnu::target("avx2")]] static __m256 lanes(__m256 v) {
    const __m256 abs = _mm256_andnot_ps(_mm256_set1_ps(-0.0f), v);
    return _mm256_cmp_ps(abs, _mm256_set1_ps(static_cast<float>(kInf)), _CMP_LT_OQ);
  }
};
struct IsInfOp {
  using Out = bool;
  bool operator()(double x) const { return std::fabs(x) == kInf; }
  [[gnu::target("avx2")]] static __m256d lanes(__m256d v) {
    const __m256d abs = _mm256_andnot_pd(_mm256_set1_pd(-0.0), v);
    return _mm256_cmp_pd(abs, _mm256_set1_pd(kInf), _CMP_EQ_OQ);
  }
  [[gnu::target("avx2")]] static __m256 lanes(__m256 v) {
    const __m256 abs = _mm256_andnot_ps(_mm256_set1_ps(-0.0f), v);
    return _mm256_cmp_ps(abs, _mm256_set1_ps(static_cast<float>(kInf)), _CMP_EQ_OQ);
  }
};
struct IsNanOp {
  using Out = bool;
  bool operator()(double x) const { return x != x; }
  [[gnu::target("avx2")]] static __m256d lanes(__m256d v) { return _mm256_cmp_pd(v, v, _CMP_UNORD_Q); }
  [[gnu::target("avx2")]] static __m256 lanes(__m256 v) { return _mm256_cmp_ps(v, v, _CMP_UNORD_Q); }
};
struct NotNanOp {
  using Out = bool;
  bool operator()(double x) const { return x == x; }
  [[gnu::target("avx2")]] static __m256d lanes(__m256d v) { return _mm256_cmp_pd(v, v, _CMP_ORD_Q); }
  [[gnu::target("avx2")]] static __m256 lanes(__m256 v) { return _mm256_cmp_ps(v, v, _CMP_ORD_Q); }
};

// (the loops ask for lines ahead: is_nan of 1e6 F32 in 0.8 of the time)
constexpr size_t kAhead = simd::kPrefetchAhead;

template <class Op>
[[gnu::target("avx2")]] void predicate_avx2(const double* in, bool* out, size_t n, const void* c) {
  const Op& op = *static_cast<const Op*>(c);
  size_t i = 0;
  for (; i + 32 <= n; i += 32) {
#pragma GCC unroll 4
    for (int at = 0; at < 256; at += 64) __builtin_prefetch(reinterpret_cast<const char*>(in + i) + kAhead + at);
    __m256i m[8];
#pragma GCC unroll 8
    for (int k = 0; k < 8; ++k) m[k] = _mm256_castpd_si256(Op::lanes(_mm256_loadu_pd(in + i + 4 * k)));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i), mask_bytes_avx2(m));
  }
  for (; i < n; ++i) out[i] = op(in[i]);
}

// The same on F32 cells, eight a compare: four masks narrowed to 32 bytes
// (the compiler's narrowing of the element loop took twice the instructions).
template <class Op>
[[gnu::target("avx2")]] void predicate_f32_avx2(const float* in, bool* out, size_t n) {
  size_t i = 0;
  for (; i + 32 <= n; i += 32) {
    __builtin_prefetch(reinterpret_cast<const char*>(in + i) + kAhead);
    __builtin_prefetch(reinterpret_cast<const char*>(in + i) + kAhead + 64);
    __m256i m[4];
#pragma GCC unroll 4
    for (int k = 0; k < 4; ++k) m[k] = _mm256_castps_si256(Op::lanes(_mm256_loadu_ps(in + i + 8 * k)));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i), mask_bytes_avx2(m));
  }
  for (; i < n; ++i) out[i] = Op{}(in[i]);  // widened exactly: the same class
}

template <class Op>
BlockKernel<bool> predicate_kernel(const Op& op) {
  return {&block_loop_base<Op>, &predicate_avx2<Op>, &op};
}

// ---------------------------------------------------------------- abs and sign

// 10^p for 0 <= p <= 22, exactly.
double pow10_exact(int32_t p) {
  double s = 1.0;
  for (int32_t i = 0; i < p; ++i) s *= 10.0;  // every partial product is exact
  return s;
}

template <class T>
T abs_of(T x) {
  if constexpr (std::is_floating_point_v<T>) {
    return std::fabs(x);
  } else {
    using U = std::make_unsigned_t<T>;
    return x < 0 ? static_cast<T>(U(0) - static_cast<U>(x)) : x;
  }
}

template <class T>
T sign_of(T x) {
  if constexpr (std::is_floating_point_v<T>)
    return x != x ? std::numeric_limits<T>::quiet_NaN() : std::copysign(T(1), x);
  else
    return static_cast<T>((x > 0) - (x < 0));
}

template <class T, class F>
ArrOk same_type_map(const ArbArray<T>& a, F f) {
  return ArrOk(map_plain<T>(a.view(), f));
}

}  // namespace

// The costs given the kernels of series and library functions are their
// time an element on one core against a rounding's, to a power of two.
ArrOk math_map(ArrOk arr, MathFn f) {
  switch (f) {
    case MathFn::Sqrt: {
      static constexpr SqrtOp op{};
      return ArrOk(map_numeric_f64(std::move(arr), block_kernel(op, true)));
    }
    case MathFn::Ceil: return ArrOk(map_numeric_f64(std::move(arr), lanes_kernel<WholeOp<1>>()));
    case MathFn::Floor: return ArrOk(map_numeric_f64(std::move(arr), lanes_kernel<WholeOp<-1>>()));
    case MathFn::Trunc: return ArrOk(map_numeric_f64(std::move(arr), lanes_kernel<WholeOp<0>>()));
    case MathFn::Fract: return ArrOk(map_numeric_f64(std::move(arr), lanes_kernel<FractOp>()));
    case MathFn::Exp: return ArrOk(map_numeric_f64(std::move(arr), costing(vec_kernel<vmath::ExpFn<false>>(), 4)));
    case MathFn::Exp2: return ArrOk(map_numeric_f64(std::move(arr), costing(vec_kernel<vmath::ExpFn<true>>(), 4)));
    case MathFn::Ln: return ArrOk(map_numeric_f64(std::move(arr), costing(vec_kernel<vmath::LnFn<0>>(), 8)));
    case MathFn::Ln1p: return ArrOk(map_numeric_f64(std::move(arr), costing(vec_kernel<vmath::Ln1pFn>(), 16)));
    case MathFn::Log2: return ArrOk(map_numeric_f64(std::move(arr), costing(vec_kernel<vmath::LnFn<2>>(), 8)));
    case MathFn::Log10: return ArrOk(map_numeric_f64(std::move(arr), costing(vec_kernel<vmath::LnFn<10>>(), 8)));
    case MathFn::ExpM1: return ArrOk(map_numeric_f64(std::move(arr), costing(vec_kernel<vmath::ExpM1Fn>(), 8)));
    case MathFn::Cbrt: return ArrOk(map_numeric_f64(std::move(arr), costing(vec_kernel<vmath::CbrtFn>(), 16)));
    case MathFn::Sin: return ArrOk(map_numeric_f64(std::move(arr), costing(vec_kernel<vmath::TrigFn<0>>(), 16)));
    case MathFn::Cos: return ArrOk(map_numeric_f64(std::move(arr), costing(vec_kernel<vmath::TrigFn<1>>(), 16)));
    case MathFn::Tan: return ArrOk(map_numeric_f64(std::move(arr), costing(vec_kernel<vmath::TrigFn<2>>(), 16)));
    case MathFn::Atan: return ArrOk(map_numeric_f64(std::move(arr), costing(vec_kernel<vmath::AtanFn>(), 8)));
    case MathFn::Asin: return ArrOk(map_numeric_f64(std::move(arr), costing(vec_kernel<vmath::AsinFn>(), 8)));
    case MathFn::Acos: return ArrOk(map_numeric_f64(std::move(arr), costing(vec_kernel<vmath::AcosFn>(), 8)));
    default: panic("internal error: not an element-wise function");
  }
}

ArrOk log_base(ArrOk arr, double base) {
  const LogBaseOp op{std::log(base)};
  return ArrOk(map_numeric_f64(std::move(arr), costing(block_kernel(op, false), 16)));
}

ArrOk round_places(ArrOk arr, int32_t precision) {
  if (precision == 0) return ArrOk(map_any_f64(std::move(arr), lanes_kernel<RoundHalfOp>()));
  if (precision > 0 && precision <= 22) {
    const RoundOp op{pow10_exact(precision), precision >= 10};
    return ArrOk(map_any_f64(std::move(arr), lanes_kernel(op)));
  }
  if (precision < 0 && precision >= -22) {
    const RoundTensOp op{pow10_exact(-precision)};
    return ArrOk(map_any_f64(std::move(arr), lanes_kernel(op)));
  }
  // Beyond 400 places every double is unchanged (10^400 times the smallest
  // subnormal is past 2^52), and beyond 400 tens every finite double is 0.
  const int32_t m = precision > 0 ? std::min(precision, 400) : std::max(precision, -400);
  const RoundFarOp op{m > 0, std::pow(10.0L, static_cast<long double>(m > 0 ? m : -m))};
  return ArrOk(map_any_f64(std::move(arr), block_kernel(op, false)));
}

// The test on F32 cells that fill a block of memory, or on integer cells, in
// their own type: a float widened to F64 keeps its class (NaN, infinite,
// finite), and an integer is finite and never NaN, so these answer as the F64
// kernels do without the widening.  (F32 cells apart from each other take
// the widening walk, whose gather into blocks feeds the vector kernel.)
template <class T>
std::optional<ArrOk> predicate_in_place(const ArbArray<T>& a, Predicate p) {
  if constexpr (std::is_floating_point_v<T>) {
    const NdView<const T> v = a.view();
    const auto lo = v.contiguous_block();
    if (!lo) return std::nullopt;
    if constexpr (std::is_same_v<T, float>)
      if (simd::has_avx2()) {
        NdArray<bool> out = NdArray<bool>::with_layout(v.shape, v.strides, v.ptr - *lo);
        const auto run = p == Predicate::IsFinite ? &predicate_f32_avx2<IsFiniteOp>
                         : p == Predicate::IsInf  ? &predicate_f32_avx2<IsInfOp>
                         : p == Predicate::IsNan  ? &predicate_f32_avx2<IsNanOp>
                                                  : &predicate_f32_avx2<NotNanOp>;
        const float* in = *lo;
        bool* o = out.buf->data();
        plain_pieces(v.size(), sizeof(float) + 1, [&](size_t b, size_t e) { run(in + b, o + b, e - b); });
        return ArrOk(std::move(out));
      }
    switch (p) {
      case Predicate::IsFinite: return ArrOk(map_plain<bool>(a.view(), [](T x) { return std::fabs(x) < T(kInf); }));
      case Predicate::IsInf: return ArrOk(map_plain<bool>(a.view(), [](T x) { return std::fabs(x) == T(kInf); }));
      case Predicate::IsNan: return ArrOk(map_plain<bool>(a.view(), [](T x) { return x != x; }));
      case Predicate::NotNan: return ArrOk(map_plain<bool>(a.view(), [](T x) { return x == x; }));
    }
  }
  // Every cell gets the same answer: the output laid out as map_plain lays
  // it out, filled by memset (a loop of 32-byte stores took a third longer
  // over 1 MB), the cells never read.
  const bool answer = p == Predicate::IsFinite || p == Predicate::NotNan;
  const NdView<const T> v = a.view();
  const auto lo = v.contiguous_block();
  NdArray<bool> out = lo ? NdArray<bool>::with_layout(v.shape, v.strides, v.ptr - *lo) : NdArray<bool>::uninit(v.shape);
  bool* o = out.buf->data();
  if (const size_t n = v.size())  // (an empty buffer's data may be null)
    plain_pieces(n, 1, [&](size_t b, size_t e) { std::memset(o + b, answer, e - b); });
  return ArrOk(std::move(out));
}

ArrOk predicate_map(const ArrOk& arr, Predicate p) {
  std::optional<ArrOk> own;
  if (arr.is<float>()) own = predicate_in_place(arr.get<float>(), p);
  if (arr.is<int32_t>()) own = predicate_in_place(arr.get<int32_t>(), p);
  if (arr.is<int64_t>()) own = predicate_in_place(arr.get<int64_t>(), p);
  if (arr.is<uint64_t>()) own = predicate_in_place(arr.get<uint64_t>(), p);
  if (own) return std::move(*own);
  switch (p) {
    case Predicate::IsFinite: {
      static constexpr IsFiniteOp op{};
      return ArrOk(map_numeric_bool(arr, predicate_kernel(op)));
    }
    case Predicate::IsInf: {
      static constexpr IsInfOp op{};
      return ArrOk(map_numeric_bool(arr, predicate_kernel(op)));
    }
    case Predicate::IsNan: {
      static constexpr IsNanOp op{};
      return ArrOk(map_numeric_bool(arr, predicate_kernel(op)));
    }
    case Predicate::NotNan: {
      static constexpr NotNanOp op{};
      return ArrOk(map_numeric_bool(arr, predicate_kernel(op)));
    }
  }
  panic("internal error: unknown predicate");
}

ArrOk abs_map(const ArrOk& arr) {
  return dispatch<TypeList<float, double, int32_t, int64_t>>(
      arr, [&]<class T>(const ArbArray<T>& a) { return same_type_map(a, [](T x) { return abs_of(x); }); });
}

ArrOk sign_map(const ArrOk& arr) {
  return dispatch<TypeList<float, double, int32_t, int64_t>>(
      arr, [&]<class T>(const ArbArray<T>& a) { return same_type_map(a, [](T x) { return sign_of(x); }); });
}

}  // namespace vornix
