// all and any along an axis.
#include <algorithm>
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

// All: a lane is true until a 0 byte is met.  Any: false until a non-0 byte.
template <bool All>
struct TruthKernel {
  using Acc = uint8_t;
  Acc seed() const { return All ? 1 : 0; }
  Acc lane(const uint8_t* p, ptrdiff_t s, size_t n) const {
    if (s == 1) {
      if constexpr (All)
        return std::memchr(p, 0, n) == nullptr;
      else
        return any_nonzero(p, n);
    }
    for (size_t i = 0; i < n; ++i)
      if ((p[static_cast<ptrdiff_t>(i) * s] != 0) != All) return !All;
    return All;
  }
  void rows(Acc* acc, const uint8_t* p, ptrdiff_t s, size_t h, size_t m) const {
    if (simd::has_avx2())
      rows_avx2(acc, p, s, h, m);
    else
      rows_base(acc, p, s, h, m);
  }
  // Eight rows per pass: the smallest byte of eight is 0 exactly when one of
  // them is (all); their or is not 0 exactly when one is not (any).
  [[gnu::always_inline]] static inline void rows_loop(Acc* acc, const uint8_t* p, ptrdiff_t s, size_t h, size_t m) {
    size_t r = 0;
    for (; r + 8 <= h; r += 8) {
      const uint8_t* q0 = p + static_cast<ptrdiff_t>(r) * s;
      const uint8_t *q1 = q0 + s, *q2 = q1 + s, *q3 = q2 + s, *q4 = q3 + s, *q5 = q4 + s, *q6 = q5 + s, *q7 = q6 + s;
      for (size_t j = 0; j < m; ++j) {
        uint8_t v;
        if constexpr (All)
          v = std::min(std::min(std::min(q0[j], q1[j]), std::min(q2[j], q3[j])),
                       std::min(std::min(q4[j], q5[j]), std::min(q6[j], q7[j])));
        else
          v = static_cast<uint8_t>((q0[j] | q1[j]) | (q2[j] | q3[j]) | (q4[j] | q5[j]) | (q6[j] | q7[j]));
        if constexpr (All)
          acc[j] &= v != 0;
        else
          acc[j] |= v != 0;
      }
    }
    for (; r < h; ++r) {
      const uint8_t* q = p + static_cast<ptrdiff_t>(r) * s;
      if constexpr (All)
        for (size_t j = 0; j < m; ++j) acc[j] &= q[j] != 0;
      else
        for (size_t j = 0; j < m; ++j) acc[j] |= q[j] != 0;
    }
  }
  static void rows_base(Acc* acc, const uint8_t* p, ptrdiff_t s, size_t h, size_t m) { rows_loop(acc, p, s, h, m); }
  [[gnu::target("avx2"), gnu::flatten]] static void rows_avx2(Acc* acc, const uint8_t* p, ptrdiff_t s, size_t h,
                                                              size_t m) {
    rows_loop(acc, p, s, h, m);
  }
  // every lane of the block decided
  bool settled(const Acc* acc, size_t m) const { return std::memchr(acc, All ? 1 : 0, m) == nullptr; }
  bool out(Acc a) const { return a != 0; }
};

template <bool All>
ArrOk truth(const ArrOk& arr, int32_t axis, bool par) {
  auto run = [&](const ArbArray<bool>& a) {
    const NdView<const bool> v = a.view();
    // bytes, not C++ bools: a Bool cell from numpy may hold any non-0 byte
    const NdView<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(v.ptr), v.shape, v.strides);
    return ArrOk(lanes::reduce(bytes, axis, par, TruthKernel<All>{}));
  };
  if (arr.is<bool>()) return run(arr.get<bool>());
  refuse_fractions(arr);
  return run(cast_bool(arr.view()));
}

}  // namespace

ArrOk lanes_all(const ArrOk& arr, int32_t axis, bool par) { return truth<true>(arr, axis, par); }
ArrOk lanes_any(const ArrOk& arr, int32_t axis, bool par) { return truth<false>(arr, axis, par); }

}  // namespace vornix
