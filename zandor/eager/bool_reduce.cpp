// all and any along an axis.
#include <algorithm>
#include <atomic>
#include <cstring>

#include "lane_counts.hpp"
#include "lane_reduce.hpp"
#include "zandor/base/cpu.hpp"
#include "zandor/elementwise/cast.hpp"
#include "zandor/elementwise/where.hpp"

namespace vornix {

namespace {

// Whether some byte of [p, p+n) is not 0: blocks of 256 bytes or-ed
// together (a vector loop), stopping at the first block that has one.
[[gnu::always_inline]] inline bool any_nonzero_loop(const uint8_t* p, size_t n) {
  size_t i = 0;
  for (; i + 256 <= n; i += 256) {
    uint8_t v = 0;
    for (size_t j = 0; j < 256; ++j) v |= p[i + j];
    if (v) return true;
  }
  uint8_t v = 0;
  for (; i < n; ++i) v |= p[i];
  return v != 0;
}
bool any_nonzero_base(const uint8_t* p, size_t n) { return any_nonzero_loop(p, n); }
[[gnu::target("avx2"), gnu::flatten]] bool any_nonzero_avx2(const uint8_t* p, size_t n) {
  return any_nonzero_loop(p, n);
}
inline bool any_nonzero(const uint8_t* p, size_t n) {
  return simd::has_avx2() ? any_nonzero_avx2(p, n) : any_nonzero_base(p, n);
}

// How a cell reads as a truth value, as flags in the cell's width (so a pack
// of cells gives a pack of flags; a flag is set when it is not 0).  A byte of
// a Bool array: any byte other than 0 is true (numpy may hold others than 1),
// none is refused.  A number: 1 is true, 0 and NaN are false, anything else
// is refused (the cast's rule: the cast is run again then, to name the first
// refused cell), so the cells are tested and reduced in one read, with no
// Bool copy between.  The refusals of a stretch of cells fold into one value
// (`kClean` while none is): of floats the and of whole-mask "a truth value"
// flags, of integers the or of the bits above the lowest.
template <class T>
struct TruthOf {
  static constexpr bool kBytes = std::is_same_v<T, uint8_t>;
  static constexpr bool kFloat = std::is_floating_point_v<T>;
  using U = std::conditional_t<sizeof(T) == 8, uint64_t, std::conditional_t<sizeof(T) == 4, uint32_t, uint8_t>>;
  static constexpr U kClean = kFloat ? ~U(0) : U(0);
  // a false cell (for all), a true one (for any)
  template <bool All>
  [[gnu::always_inline]] static inline U decides(T x) {
    if constexpr (kBytes)
      return All ? x == 0 : x != 0;
    else if constexpr (kFloat)
      return (All ? x != T(1) : x == T(1)) ? ~U(0) : U(0);  // (NaN is no 1)
    else
      return All ? static_cast<U>(x) ^ 1u : static_cast<U>(x);
  }
  [[gnu::always_inline]] static inline U fold(U seen, T x) {
    if constexpr (kBytes)
      return seen;
    else if constexpr (kFloat)
      return seen & (((x == T(0)) | (x != x) | (x == T(1))) ? ~U(0) : U(0));  // no branch
    else
      return seen | (static_cast<U>(x) & ~U(1));
  }
};

// A lane is decided by a false cell (all) or a true one (any).  Each
// accumulator says whether its lane met one.  Lanes of bytes stop once
// decided; lanes of numbers are read whole, as every cell may be refused.
template <class T, bool All>
struct TruthKernel {
  using C = TruthOf<T>;
  using U = typename C::U;
  using Acc = U;
  mutable std::atomic<bool> refused{false};  // some cell is no truth value

  [[gnu::always_inline]] static inline U decides(T x) { return C::template decides<All>(x); }

  Acc seed() const { return 0; }

  // whether a byte of [p, p + n) decides the lane
  static bool decided_run(const uint8_t* p, size_t n) {
    return All ? std::memchr(p, 0, n) != nullptr : any_nonzero(p, n);
  }

  // [p, p + n) of numbers, read whole
  [[gnu::always_inline]] static inline U run_loop(const T* p, size_t n, bool& bad) {
    U d = 0, b = C::kClean;
    for (size_t i = 0; i < n; ++i) {
      d |= decides(p[i]);
      b = C::fold(b, p[i]);
    }
    bad |= b != C::kClean;
    return d;
  }
  static U run_base(const T* p, size_t n, bool& bad) { return run_loop(p, n, bad); }
  [[gnu::target("avx2"), gnu::flatten]] static U run_avx2(const T* p, size_t n, bool& bad) {
    return run_loop(p, n, bad);
  }

  // a strided lane, copied a stretch at a time into a run (the packs of the
  // run's test then take the place of a test a cell); a byte lane stops at
  // the first stretch that decides it
  [[gnu::always_inline]] static inline U strided_loop(const T* p, ptrdiff_t s, size_t n, bool& bad) {
    constexpr size_t kStretch = 256;
    T run[kStretch];
    U d = 0;
    for (size_t i = 0; i < n; i += kStretch) {
      const size_t k = std::min(kStretch, n - i);
      lanes::gather_of<T>(reinterpret_cast<const char*>(p + static_cast<ptrdiff_t>(i) * s), s, k,
                          reinterpret_cast<char*>(run));
      if constexpr (C::kBytes) {
        if (decided_run(run, k)) return 1;
      } else {
        d |= run_loop(run, k, bad);
      }
    }
    return d;
  }
  static U strided_base(const T* p, ptrdiff_t s, size_t n, bool& bad) { return strided_loop(p, s, n, bad); }
  [[gnu::target("avx2"), gnu::flatten]] static U strided_avx2(const T* p, ptrdiff_t s, size_t n, bool& bad) {
    return strided_loop(p, s, n, bad);
  }

  Acc lane(const T* p, ptrdiff_t s, size_t n) const {
    bool bad = false;
    U d;
    if (s == 1) {
      if constexpr (C::kBytes) return decided_run(p, n);  // stops at the first deciding byte
      d = simd::has_avx2() ? run_avx2(p, n, bad) : run_base(p, n, bad);
    } else {
      d = simd::has_avx2() ? strided_avx2(p, s, n, bad) : strided_base(p, s, n, bad);
    }
    note(bad);
    return d;
  }

  void rows(Acc* acc, const T* p, ptrdiff_t s, size_t h, size_t m) const {
    note(simd::has_avx2() ? rows_avx2<1>(acc, p, s, h, m) : rows_base<1>(acc, p, s, h, m));
  }
  // rows whose cells are two apart (the columns of a [:, ::2] slice), read in
  // place: the loop's known step gives shuffles of packs
  void rows2(Acc* acc, const T* p, ptrdiff_t s, size_t h, size_t m) const {
    note(simd::has_avx2() ? rows_avx2<2>(acc, p, s, h, m) : rows_base<2>(acc, p, s, h, m));
  }
  // Eight rows per pass, lane j at cell J * j of a row.  Of bytes, the
  // smallest of eight is 0 exactly when one of them is (all), their or is not
  // 0 exactly when one is not (any).  Short rows of numbers (at most
  // kShortRow bytes) that follow each other in memory go one at a time, as
  // one stream: eight such rows at once are eight streams too short for the
  // prefetcher (F-order 200 x 100 x 500 F64 along axis 1: 1.1 of numpy's
  // time, 0.8 one row at a time).  Rows read downward keep the passes of
  // eight (one at a time is slower there).
  static constexpr size_t kShortRow = 2048;
  template <size_t J>
  [[gnu::always_inline]] static inline bool rows_loop(Acc* acc, const T* p, ptrdiff_t s, size_t h, size_t m) {
    U seen = C::kClean;
    size_t r = 0;
    const bool short_rows = !C::kBytes && s == static_cast<ptrdiff_t>(J * m) && m * sizeof(T) <= kShortRow;
    for (; !short_rows && r + 8 <= h; r += 8) {
      const T* q0 = p + static_cast<ptrdiff_t>(r) * s;
      const T *q1 = q0 + s, *q2 = q1 + s, *q3 = q2 + s, *q4 = q3 + s, *q5 = q4 + s, *q6 = q5 + s, *q7 = q6 + s;
      for (size_t j = 0; j < m; ++j) {
        const size_t c = J * j;
        if constexpr (C::kBytes) {
          if constexpr (All)
            acc[j] |= std::min(std::min(std::min(q0[c], q1[c]), std::min(q2[c], q3[c])),
                               std::min(std::min(q4[c], q5[c]), std::min(q6[c], q7[c]))) == 0;
          else
            acc[j] |= static_cast<uint8_t>((q0[c] | q1[c]) | (q2[c] | q3[c]) | (q4[c] | q5[c]) | (q6[c] | q7[c])) != 0;
        } else {
          acc[j] |= (decides(q0[c]) | decides(q1[c])) | (decides(q2[c]) | decides(q3[c])) |
                    (decides(q4[c]) | decides(q5[c])) | (decides(q6[c]) | decides(q7[c]));
          seen = C::fold(C::fold(C::fold(C::fold(C::fold(C::fold(C::fold(C::fold(seen, q0[c]), q1[c]), q2[c]), q3[c]),
                                                 q4[c]), q5[c]), q6[c]), q7[c]);
        }
      }
    }
    for (; r < h; ++r) {
      const T* q = p + static_cast<ptrdiff_t>(r) * s;
      for (size_t j = 0; j < m; ++j) {
        acc[j] |= decides(q[J * j]);
        seen = C::fold(seen, q[J * j]);
      }
    }
    return seen != C::kClean;
  }
  template <size_t J>
  static bool rows_base(Acc* acc, const T* p, ptrdiff_t s, size_t h, size_t m) { return rows_loop<J>(acc, p, s, h, m); }
  template <size_t J>
  [[gnu::target("avx2"), gnu::flatten]] static bool rows_avx2(Acc* acc, const T* p, ptrdiff_t s, size_t h, size_t m) {
    return rows_loop<J>(acc, p, s, h, m);
  }

  // every lane of the block decided (numbers never settle: a refused cell
  // may come later)
  bool settled(const Acc* acc, size_t m) const {
    if constexpr (C::kBytes)
      return std::memchr(acc, 0, m) == nullptr;
    else
      return false;
  }
  bool out(Acc a) const { return All ? a == 0 : a != 0; }

  void note(bool bad) const {
    if (bad) refused.store(true, std::memory_order_relaxed);
  }
};

template <bool All, class T>
NdArray<bool> truth_lanes(const NdView<const T>& v, int32_t axis, bool par, bool& refused) {
  TruthKernel<T, All> k;
  NdArray<bool> out = lanes::reduce(v, axis, par, k);
  refused = k.refused.load(std::memory_order_relaxed);
  return out;
}

template <bool All>
ArrOk truth(const ArrOk& arr, int32_t axis, bool par) {
  bool refused = false;
  // (Bool cells as bytes, not C++ bools: one from numpy may hold any non-0 byte)
  if (arr.is<bool>()) return ArrOk(truth_lanes<All>(mask_bytes(arr.get<bool>().view()), axis, par, refused));
  if (arr.is<double>() || arr.is<float>() || arr.is<int64_t>() || arr.is<int32_t>() || arr.is<uint64_t>()) {
    ArrOk out = dispatch<TypeList<double, float, int64_t, int32_t, uint64_t>>(arr, [&]<class T>(const ArbArray<T>& a) {
      return ArrOk(truth_lanes<All>(a.view(), axis, par, refused));
    });
    if (!refused) return out;
  }
  // the other types, and numbers with a cell that is no truth value: the
  // checks and the cast (which raise for the first refused cell)
  refuse_fractions(arr);
  const ArbArray<bool> cast = cast_bool(arr.view());
  return ArrOk(truth_lanes<All>(mask_bytes(cast.view()), axis, par, refused));
}

}  // namespace

ArrOk lanes_all(const ArrOk& arr, int32_t axis, bool par) { return truth<true>(arr, axis, par); }
ArrOk lanes_any(const ArrOk& arr, int32_t axis, bool par) { return truth<false>(arr, axis, par); }

}  // namespace vornix
