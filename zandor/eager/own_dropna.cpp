// dropna: the missing elements of a 1-d array, or the rows / columns of a
// 2-d array that its rule marks, through the mask filter.
#include <algorithm>
#include <cstdlib>
#include <vector>

#include "own.hpp"
#include "zandor/base/apply.hpp"

namespace vornix {

namespace {

// One flag per position along `keep_axis` of a 2-d view: whether every
// element of its lane is valid (all = false), or any is (all = true).  An
// empty lane gives true for the first rule and false for the second.
template <class T>
std::vector<uint8_t> lane_flags(const NdView<const T>& v, size_t keep_axis, bool all, bool par) {
  const size_t lanes = v.shape[keep_axis], other = 1 - keep_axis, n = v.shape[other];
  par = par && pool::worth_sharing(v.size(), v.size() * sizeof(T));  // a light pass (pool.hpp)
  std::vector<uint8_t> flags(lanes, all ? 0 : 1);
  if (n == 0 || !is_nullable_v<T>) {
    std::fill(flags.begin(), flags.end(), n == 0 ? !all : 1);
    return flags;
  }
  const ptrdiff_t s_lane = v.strides[other], s_next = v.strides[keep_axis];
  if (std::abs(s_lane) <= std::abs(s_next)) {
    // lanes lie along memory: each stops at the first element that decides it
    for_each_lane_index(lanes, par, [&](size_t i) {
      const T* p = v.ptr + static_cast<ptrdiff_t>(i) * s_next;
      bool f = !all;
      for (size_t j = 0; j < n; ++j, p += s_lane)
        if (is_valid(*p) == all) {
          f = all;
          break;
        }
      flags[i] = f;
    });
    return flags;
  }
  // lanes across memory: sweep the other axis, all lanes at once, in runs of lanes
  constexpr size_t kRun = 4096;
  const size_t runs = (lanes + kRun - 1) / kRun;
  for_each_lane_index(runs, par, [&](size_t r) {
    const size_t i0 = r * kRun, i1 = std::min(lanes, i0 + kRun);
    uint8_t* f = flags.data();
    for (size_t j = 0; j < n; ++j) {
      const T* p = v.ptr + static_cast<ptrdiff_t>(j) * s_lane;
      if (all)
        for (size_t i = i0; i < i1; ++i) f[i] |= static_cast<uint8_t>(is_valid(p[static_cast<ptrdiff_t>(i) * s_next]));
      else
        for (size_t i = i0; i < i1; ++i) f[i] &= static_cast<uint8_t>(is_valid(p[static_cast<ptrdiff_t>(i) * s_next]));
      // stop once every lane of the run is decided
      const uint8_t open = all ? 0 : 1;
      if (std::find(f + i0, f + i1, open) == f + i1) break;
    }
  });
  return flags;
}

// One flag per element of a 1-d view: whether it is valid.
template <class T>
std::vector<uint8_t> valid_flags(const NdView<const T>& v) {
  std::vector<uint8_t> flags(v.shape[0]);
  const ptrdiff_t s = v.strides[0];
  const T* p = v.ptr;
  uint8_t* f = flags.data();
  if (s == 1) {
    // (a loop the compiler vectorises)
    for (size_t i = 0; i < flags.size(); ++i) f[i] = is_valid(p[i]);
  } else {
    for (size_t i = 0; i < flags.size(); ++i) f[i] = is_valid(p[static_cast<ptrdiff_t>(i) * s]);
  }
  return flags;
}

}  // namespace

ArrOk dropna(const ArrOk& arr, int32_t axis, bool all, bool par) {
  int64_t ax = 0;
  std::vector<uint8_t> flags;
  dispatch<NumericTypes>(arr, [&]<class T>(const ArbArray<T>& a) {
    const NdView<const T> v = a.view();
    if (v.ndim() == 1) {
      flags = valid_flags(v);  // the valid elements, in order
      return;
    }
    if (v.ndim() != 2)
      throw StrError("dropna only support 1d and 2d array currently, but the array is dim " + std::to_string(v.ndim()));
    ax = axis < 0 ? int64_t{axis} + 2 : axis;
    if (ax != 0 && ax != 1) throw StrError("axis should be 0 or 1 and how should be any or all");
    flags = lane_flags(v, static_cast<size_t>(ax), all, par);
  });
  // nothing to drop from a 2-d array: one copy of the whole block
  if (arr.ndim() == 2 && std::all_of(flags.begin(), flags.end(), [](uint8_t f) { return f != 0; }))
    return arr.to_owned();
  const NdView<const uint8_t> mask(flags.data(), Shape{flags.size()});
  return filter_mask(arr, mask, static_cast<int32_t>(ax), arr.ndim() == 2 && par);
}

}  // namespace vornix
