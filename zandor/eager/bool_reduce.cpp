// all and any along an axis.
#include <cstring>

#include "lane_counts.hpp"
#include "lane_reduce.hpp"
#include "zandor/base/cpu.hpp"
#include "zandor/elementwise/cast.hpp"

namespace vornix {

namespace {

// Whether some byte of [p, p+n) is not 0, a word at a time.
inline bool any_nonzero(const uint8_t* p, size_t n) {
  size_t i = 0;
  for (; i + 32 <= n; i += 32) {
    uint64_t w[4];
    std::memcpy(w, p + i, 32);
    if ((w[0] | w[1] | w[2] | w[3]) != 0) return true;
  }
  for (; i < n; ++i)
    if (p[i]) return true;
  return false;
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
  [[gnu::always_inline]] static inline void rows_loop(Acc* acc, const uint8_t* p, ptrdiff_t s, size_t h, size_t m) {
    size_t r = 0;
    for (; r + 4 <= h; r += 4) {
      const uint8_t *p0 = p + static_cast<ptrdiff_t>(r) * s, *p1 = p0 + s, *p2 = p1 + s, *p3 = p2 + s;
      if constexpr (All)
        for (size_t j = 0; j < m; ++j) acc[j] &= (p0[j] != 0) & (p1[j] != 0) & (p2[j] != 0) & (p3[j] != 0);
      else
        for (size_t j = 0; j < m; ++j) acc[j] |= (p0[j] != 0) | (p1[j] != 0) | (p2[j] != 0) | (p3[j] != 0);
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
  return run(cast_bool(arr.view()));
}

}  // namespace

ArrOk lanes_all(const ArrOk& arr, int32_t axis, bool par) { return truth<true>(arr, axis, par); }
ArrOk lanes_any(const ArrOk& arr, int32_t axis, bool par) { return truth<false>(arr, axis, par); }

}  // namespace vornix
