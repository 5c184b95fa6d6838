// The one whole-array cast template, instantiated for every target type in
// cast_cells.cpp.
//
// A cast does not compile one loop per (source, target) pair.  A reader of
// the source type (one per type, compiled once in cast_cells.cpp) copies the
// cells into a small block of one of five kinds: 64-bit integers (Bool, I32,
// I64, OptI32, OptI64, date-times as microseconds, time-deltas as their exact
// microseconds), Usize values, doubles, F32 values or texts, with a mark for
// each missing cell.  A writer of the target type for that kind (five per
// target) turns the block into target cells by the element rules of
// datatype/element_cast.hpp.  The element rules give the same result for a
// value read at its own width and at the kind's (an I32 as an I64, ...), so
// every pair keeps its bits; F32 stays F32 for the texts it prints.
#pragma once

#include <immintrin.h>

#include <bit>
#include <cstring>
#include <limits>

#include "zandor/datatype/element_cast.hpp"
#include "cast.hpp"
#include "float_cells.hpp"
#include "map.hpp"
#include "mask_bytes.hpp"

namespace vornix::cast_impl {

// Whether a source of the target's own type is handed back as it is.
template <class T>
inline constexpr bool passes_through_v =
    !std::is_same_v<T, bool> && !std::is_same_v<T, OptDateTime> && !std::is_same_v<T, TimeDelta>;

enum class Kind : uint8_t { I64, U64, F64, F32, Text };

// What the missing cells of a source become: the rule of a representative
// source type (F64 and F32 alike, OptF64 and OptF32 alike; see from_missing).
enum class Miss : uint8_t { Float, OptFloat, OptUsize, OptI32, OptI64, DateTime, TimeDelta };

// Cells per block: the block stays in L1 between reader and writer.
inline constexpr size_t kBlock = 512;

// n cells of kind k from `vals` into `out`; `missing` marks missing cells, or
// is null when the block holds none.
using Writer = void (*)(const void* vals, const uint8_t* missing, size_t n, void* out, Miss miss);

struct Writers {
  Writer by_kind[5];
};

// Compiled once (cast_cells.cpp).  Checks that `src` can be cast (Object
// and VecUsize stop with the cast panic; a time-delta with months stops
// unless it is nat and `nat_ok`), and returns the offset of its lowest cell
// from its first when its cells fill one block of memory (the output then
// copies its strides), else nullopt (a row-major output).
std::optional<ptrdiff_t> prepare(const ArrOk& src, bool nat_ok);

// Reads every cell of `src` and writes the converted cells to `out` in order:
// memory order from the lowest cell `lo` when given, else row-major.
void convert(const ArrOk& src, std::optional<ptrdiff_t> lo, const Writers& w, void* out, size_t out_size);

template <class T, class V>
inline T from_value(const V& v) {
  using namespace cast_detail;
  if constexpr (std::is_same_v<V, std::string_view>) return from_text<T>(v);
  else if constexpr (std::is_floating_point_v<V>) return from_float<T>(v);
  else return from_int<T>(v);
}

template <class T>
[[gnu::noinline]] T missing_cell(Miss m) {
  using namespace cast_detail;
  switch (m) {
    case Miss::Float: return from_missing<T, double>();
    case Miss::OptFloat: return from_missing<T, Opt<double>>();
    case Miss::OptUsize: return from_missing<T, Opt<uint64_t>>();
    case Miss::OptI32: return from_missing<T, Opt<int32_t>>();
    case Miss::OptI64: return from_missing<T, Opt<int64_t>>();
    case Miss::DateTime: return from_missing<T, OptDateTime>();
    case Miss::TimeDelta: return from_missing<T, TimeDelta>();
  }
  panic("internal error: entered unreachable code");
}

template <class T, class V>
void write_cells(const void* vals, const uint8_t* missing, size_t n, void* out, Miss miss) {
  const V* v = static_cast<const V*>(vals);
  T* o = static_cast<T*>(out);
  if constexpr (std::is_same_v<V, std::string_view>) {
    for (size_t i = 0; i < n; ++i) o[i] = from_value<T>(v[i]);  // texts are never missing
  } else {
    if (!missing) {
      for (size_t i = 0; i < n; ++i) o[i] = from_value<T>(v[i]);
      return;
    }
    // Every missing cell becomes one value, taken at the first of them (its
    // rule may refuse it, after the cells before it were written).
    size_t i = 0;
    for (; i < n && !missing[i]; ++i) o[i] = from_value<T>(v[i]);
    if (i == n) return;
    const T fill = missing_cell<T>(miss);
    for (; i < n; ++i) o[i] = missing[i] ? fill : from_value<T>(v[i]);
  }
}

template <class T>
inline constexpr Writers writers_v{{&write_cells<T, int64_t>, &write_cells<T, uint64_t>, &write_cells<T, double>,
                                    &write_cells<T, float>, &write_cells<T, std::string_view>}};

// The nearest double of a 64-bit integer (its element rule), in a form the
// compiler vectorises (AVX2 has no such conversion): the high half, signed,
// times 2^32 and the low half, unsigned, are exact doubles, so their sum is
// the one rounding of the integer.
inline double i64_to_f64(int64_t x) {
  const double hi = static_cast<double>(static_cast<int32_t>(x >> 32)) * 4294967296.0;
  const uint64_t lo_bits = (static_cast<uint64_t>(x) & 0xFFFFFFFFu) | 0x4330000000000000u;  // 2^52 + low half
  double lo;
  std::memcpy(&lo, &lo_bits, sizeof lo);
  return hi + (lo - 4503599627370496.0);
}

// A cell into Bool by the element rule: 0 and 1 are the truth values, any
// other value is refused by the rule itself (one branch that is never taken
// where the rule compares twice).
template <class S>
inline bool to_bool(S x) {
  if constexpr (std::is_floating_point_v<S>) {
    const int32_t n = saturating_trunc<int32_t>(x);
    if (static_cast<uint32_t>(n) > 1) [[unlikely]] return cast_element<bool>(x);
    return n != 0;
  } else {
    if (static_cast<std::make_unsigned_t<S>>(x) > 1) [[unlikely]] return cast_element<bool>(x);
    return x != 0;
  }
}

// 32 cells at a time with AVX2 (map_plain_wide), each turn telling whether
// a cell needs its element rule.  Into Bool: a float is true within [1, 2)
// and refused at or below -1 and from 2 on (NaN reads as 0); an integer
// other than 0 and 1 is refused, and 0 and 1 narrow as the masks of a
// comparison do (mask_bytes.hpp).
template <class S>
struct BoolWide {
  [[gnu::target("avx2"), gnu::always_inline]] static bool run(const S* in, bool* out) {
    constexpr int K = static_cast<int>(sizeof(S));  // vectors a turn
    constexpr int W = 32 / K;                       // cells a vector
    __m256i m[K], odd = _mm256_setzero_si256();
#pragma GCC unroll 8
    for (int k = 0; k < K; ++k) {
      if constexpr (std::is_same_v<S, double>) {
        const __m256d v = _mm256_loadu_pd(in + W * k);
        m[k] = _mm256_castpd_si256(_mm256_cmp_pd(v, _mm256_set1_pd(1.0), _CMP_GE_OQ));
        odd = _mm256_or_si256(odd, _mm256_castpd_si256(_mm256_or_pd(_mm256_cmp_pd(v, _mm256_set1_pd(-1.0), _CMP_LE_OQ),
                                                                     _mm256_cmp_pd(v, _mm256_set1_pd(2.0), _CMP_GE_OQ))));
      } else if constexpr (std::is_same_v<S, float>) {
        const __m256 v = _mm256_loadu_ps(in + W * k);
        m[k] = _mm256_castps_si256(_mm256_cmp_ps(v, _mm256_set1_ps(1.0f), _CMP_GE_OQ));
        odd = _mm256_or_si256(odd, _mm256_castps_si256(_mm256_or_ps(_mm256_cmp_ps(v, _mm256_set1_ps(-1.0f), _CMP_LE_OQ),
                                                                     _mm256_cmp_ps(v, _mm256_set1_ps(2.0f), _CMP_GE_OQ))));
      } else {
        m[k] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + W * k));
        const __m256i low = sizeof(S) == 8 ? _mm256_set1_epi64x(1) : _mm256_set1_epi32(1);
        odd = _mm256_or_si256(odd, _mm256_andnot_si256(low, m[k]));
      }
    }
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), mask_bytes_avx2(m));
    return !_mm256_testz_si256(odd, odd);
  }
};

// F64 or F32 into I32, I64 or Usize (truncation towards zero, saturating,
// NaN as 0).  Into I32 the processor's conversion as it is: it gives INT_MIN
// for NaN and for every value out of range, so a turn with an INT_MIN among
// its results (an exact -2^31 too, rarely) goes to the rule.  Into I64 and
// Usize (AVX2 has no conversion to 64-bit integers), read as doubles (exact),
// NaN made 0, truncated by the processor's rounding and placed in the low
// bits of 2^52 + 2^51, exact within +-2^51; larger magnitudes and the
// infinities go to the rule.
template <class I, class S>
struct IntWide {
  [[gnu::target("avx2"), gnu::always_inline]] static bool run(const S* in, I* out) {
    if constexpr (std::is_same_v<I, int32_t>) {
      constexpr int W = 32 / static_cast<int>(sizeof(S));  // cells a vector
      __m256i odd = _mm256_setzero_si256();
#pragma GCC unroll 8
      for (int k = 0; k < 32 / W; ++k) {
        __m256i c;
        if constexpr (std::is_same_v<S, float>)
          c = _mm256_cvttps_epi32(_mm256_loadu_ps(in + W * k));
        else
          c = _mm256_castsi128_si256(_mm256_cvttpd_epi32(_mm256_loadu_pd(in + W * k)));
        odd = _mm256_or_si256(odd, _mm256_cmpeq_epi32(c, _mm256_set1_epi32(std::numeric_limits<int32_t>::min())));
        if constexpr (std::is_same_v<S, float>)
          _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + W * k), c);
        else
          _mm_storeu_si128(reinterpret_cast<__m128i*>(out + W * k), _mm256_castsi256_si128(c));
      }
      // (the upper halves of a double's results are zeros, never INT_MIN)
      return !_mm256_testz_si256(odd, odd);
    } else {
      const __m256d magic = _mm256_set1_pd(0x1.8p52);
      __m256i far = _mm256_setzero_si256();
#pragma GCC unroll 8
      for (int k = 0; k < 8; ++k) {
        __m256d v;
        if constexpr (std::is_same_v<S, float>)
          v = _mm256_cvtps_pd(_mm_loadu_ps(in + 4 * k));
        else
          v = _mm256_loadu_pd(in + 4 * k);
        v = _mm256_and_pd(v, _mm256_cmp_pd(v, v, _CMP_EQ_OQ));
        if constexpr (std::is_unsigned_v<I>) v = _mm256_max_pd(v, _mm256_setzero_pd());  // below 0 saturates to 0
        const __m256d mag = _mm256_andnot_pd(_mm256_set1_pd(-0.0), v);
        far = _mm256_or_si256(far, _mm256_castpd_si256(_mm256_cmp_pd(mag, _mm256_set1_pd(0x1p51), _CMP_GE_OQ)));
        const __m256d t = _mm256_round_pd(v, _MM_FROUND_TO_ZERO | _MM_FROUND_NO_EXC);
        const __m256i i = _mm256_sub_epi64(_mm256_castpd_si256(_mm256_add_pd(t, magic)), _mm256_castpd_si256(magic));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 4 * k), i);
      }
      return !_mm256_testz_si256(far, far);
    }
  }
};

template <class T>
inline constexpr bool is_plain_number_v = std::is_same_v<T, bool> || std::is_same_v<T, int32_t> ||
                                          std::is_same_v<T, int64_t> || std::is_same_v<T, uint64_t> ||
                                          std::is_floating_point_v<T>;

// A block of memory of cells through run(in, out, n), the output keeping
// its strides; nullopt for any other layout.
template <class T, class S>
std::optional<NdArray<T>> block_cells(const NdView<const S>& src, void (*run)(const S*, T*, size_t)) {
  const auto lo = src.contiguous_block();
  if (!lo) return std::nullopt;
  NdArray<T> out = NdArray<T>::with_layout(src.shape, src.strides, src.ptr - *lo);
  const S* in = *lo;
  T* o = out.buf->data();
  plain_pieces(src.size(), sizeof(T) + sizeof(S), [&](size_t b, size_t e) { run(in + b, o + b, e - b); });
  return out;
}
template <class T, class S>
std::optional<NdArray<T>> float_cells_wide(const NdView<const S>& src) {
  const bool wide = simd::has_avx512();
  if (!wide && !simd::has_avx2()) return std::nullopt;
  return block_cells<T, S>(src, wide ? &float_cells_avx512<T, S> : &float_cells_avx2<T, S>);
}

// Plain numbers (Bool, I32, I64, Usize, F32, F64) into one another: one loop
// per pair over the cells as they are, each by its element rule (so the
// cells the blocks would give), laid out as they would lay it out; a block
// of memory has an AVX2 build of its loop too (map_plain), where the blocks'
// readers and writers, compiled once for every pair, went one cell at a time.
// `row_major`: the cells are visited in row-major order whatever the layout.
template <class T>
std::optional<ArbArray<T>> plain_cast(const ArrOk& src, bool row_major) {
  return std::visit(
      [row_major](const auto& a) -> std::optional<ArbArray<T>> {
        using S = typename std::decay_t<decltype(a)>::value_type;
        const auto walk = [row_major]<class V>(const NdView<const V>& v, const auto& f) {
          return row_major ? map_row_major<T>(v, f) : map_plain<T>(v, f);
        };
        if constexpr (!is_plain_number_v<S> || std::is_same_v<S, T>) {
          return std::nullopt;
        } else if constexpr (std::is_floating_point_v<S> && std::is_floating_point_v<T>) {
          if (!row_major)
            if (std::optional<NdArray<T>> out = float_cells_wide<T, S>(a.view())) return ArbArray<T>(std::move(*out));
          return ArbArray<T>(walk(a.view(), [](S x) { return float_cell<T>(x); }));
        } else if constexpr (std::is_same_v<S, bool>) {
          // read as bytes (the compiler does not vectorise loads of bool), 0 or 1
          const NdView<const bool> v = a.view();
          const NdView<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(v.ptr), v.shape, v.strides);
          return ArbArray<T>(walk(bytes, [](uint8_t b) { return cast_element<T>(b != 0); }));
        } else if constexpr (std::is_same_v<S, int64_t> && std::is_same_v<T, double>) {
          // a block of memory eight cells a turn through vx::to_f64 (cells
          // below 2^51 in magnitude, the usual case, placed in the mantissa
          // of 1.5 2^52: one test a pack, where the compiler's build of
          // i64_to_f64 split every cell in halves); the same nearest doubles
          const auto run = [](const int64_t* in, double* o, size_t n) { vx::widen_to_f64_avx2(in, n, o); };
          if (!row_major && simd::has_avx2())
            if (std::optional<NdArray<T>> out = block_cells<T, S>(a.view(), run)) return ArbArray<T>(std::move(*out));
          return ArbArray<T>(walk(a.view(), [](S x) { return i64_to_f64(x); }));
        } else if constexpr (std::is_same_v<T, bool>) {
          const auto rule = [](S x) { return to_bool(x); };
          if (row_major) return ArbArray<T>(map_row_major<T>(a.view(), rule));
          return ArbArray<T>(map_plain_wide<T, BoolWide<S>>(a.view(), rule));
        } else if constexpr (std::is_floating_point_v<S>) {
          const auto rule = [](S x) { return cast_element<T>(x); };
          if (row_major) return ArbArray<T>(map_row_major<T>(a.view(), rule));
          return ArbArray<T>(map_plain_wide<T, IntWide<T, S>>(a.view(), rule));
        } else {
          return ArbArray<T>(walk(a.view(), [](S x) { return cast_element<T>(x); }));
        }
      },
      src.variant());
}

// The cells of `src` as T: in memory order when they fill one block of
// memory (the output keeps their strides), else, or with `row_major`, in
// row-major order.
template <class T>
ArbArray<T> converted(const ArrOk& src, bool row_major) {
  if constexpr (is_plain_number_v<T>)
    if (std::optional<ArbArray<T>> out = plain_cast<T>(src, row_major)) return std::move(*out);
  std::optional<ptrdiff_t> lo = prepare(src, is_nullable_v<T> || std::is_same_v<T, std::string>);
  if (row_major) lo.reset();
  NdArray<T> out = lo ? NdArray<T>::with_layout(src.shape(), src.strides(), -*lo) : NdArray<T>::uninit(src.shape());
  convert(src, lo, writers_v<T>, out.buf->data(), sizeof(T));
  return ArbArray<T>(std::move(out));
}

// Takes the caller's array by reference: a second relocation of its bytes
// on the way in costs as much as the cast of a few values.
template <class T>
ArbArray<T> cast_arr_impl(ArrOk&& src) {
  if constexpr (passes_through_v<T>)
    if (src.is<T>()) return std::move(src.get<T>());
  try {
    return converted<T>(src, false);
  } catch (const StrError&) {
    // A refusal names the first refused cell in row-major order, whatever
    // order the layout walked: the walk is taken again row-major, which stops
    // at that cell.  (Refusals are rare; the walks that succeed lose nothing.)
    if (!NdView<const char>(nullptr, src.shape(), src.strides()).is_c_contiguous()) (void)converted<T>(src, true);
    throw;
  }
}

}  // namespace vornix::cast_impl

namespace vornix {

// Instantiated once per target, in cast_cells.cpp.
template <class T>
ArbArray<T> cast_arr(ArrOk src) {
  return cast_impl::cast_arr_impl<T>(std::move(src));
}

}  // namespace vornix
