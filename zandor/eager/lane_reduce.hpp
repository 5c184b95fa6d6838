// The walk of the order-free lane reductions (count_value, all, any): every
// lane along an axis reduced to one small exact value, so any order of the
// elements gives the same result and the walk is free to follow memory.
//
// A kernel K supplies, for element type T and accumulator K::Acc:
//   Acc lane(const T* p, ptrdiff_t s, size_t n) const      one whole lane (n >= 1: the
//                                                          walk gives empty lanes out(seed()))
//   Acc seed() const                                       the empty accumulator
//   void rows(Acc* acc, const T* p, ptrdiff_t s, size_t h, size_t m) const
//                                                          acc[j] += element j of rows
//                                                          p, p+s, ..., p+(h-1)s
//   void rows2(...) const (optional)                       rows as above, element j at
//                                                          p[2j] (every second column)
//   bool settled(const Acc* acc, size_t m) const           nothing more can change
//   Out out(Acc) const                                     the result element
// The walk:
//   - lanes of stride 1 or -1 (and short ones) go whole to `lane`, read
//     upward in memory;
//   - when another axis has stride 1 or -1 (axis 0 of C-order data), the
//     lanes are taken side by side: the rows along that axis are added into a
//     block of accumulators, stopping early once the block is settled;
//   - else, when the lanes lie closer to each other than their cells do (the
//     columns of a strided slice), a stretch of rows is copied side by side
//     and added as above, or, two cells apart, given to `rows2` in place;
//   - any other lane goes whole to `lane` with its stride;
//   - with `par`, lanes or blocks of side-by-side lanes go to the worker pool.
// The output has the input's shape without `axis`, row-major or column-major
// as the reductions of reduce_frame.hpp lay theirs out; a 0-d input is one
// lane of its one element, whatever `axis` is.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "zandor/base/apply.hpp"
#include "zandor/base/ndarray.hpp"

namespace vornix::lanes {

// Bytes of accumulators per block of side-by-side lanes (stays in L1).
inline constexpr size_t kRowBytes = 8192;
// Bytes of accumulators a block may hold when it then takes the rows whole:
// memory is read in one stream, where blocks of kRowBytes read each row in
// stripes (a step-2 slice of 2000 x 5000 int64 in three).
inline constexpr size_t kWholeRowBytes = 32768;
// Bytes of cells copied at a time for lanes whose rows are strided (stays in L2).
inline constexpr size_t kGatherBytes = 65536;

// A kernel as the walk (lane_reduce.cpp, compiled once) reaches it:
// accumulators and cells are bytes, the kernel object is `k`.
struct Walk {
  const void* k;
  size_t elem;      // bytes per cell
  size_t acc;       // bytes per accumulator (at most 8, so kRowBytes hold them aligned)
  size_t out_elem;  // bytes per output element
  void (*lane)(const void* k, const char* p, ptrdiff_t s, size_t n, char* out);  // out(lane(...))
  void (*seed)(const void* k, char* acc, size_t m);
  void (*rows)(const void* k, char* acc, const char* p, ptrdiff_t s, size_t h, size_t m);
  // rows as above of cells two apart (every second column); null when the
  // kernel has none
  void (*rows2)(const void* k, char* acc, const char* p, ptrdiff_t s, size_t h, size_t m);
  bool (*settled)(const void* k, const char* acc, size_t m);
  void (*out)(const void* k, const char* acc, char* out);  // out(acc[0])
  // out(acc[c]) for c < m, to out + c * step bytes (one call a block: a call
  // an element had cost a wide block as much as its rows)
  void (*outs)(const void* k, const char* acc, size_t m, char* out, ptrdiff_t step);
  // m cells s apart from p, copied side by side to dst; null for cells
  // that are not plain bytes (text)
  void (*gather)(const char* p, ptrdiff_t s, size_t m, char* dst);
};

// Strides of the output of a reduction of (shape, strides) along axis `ax`
// (at least one axis), as the reductions of reduce_frame.hpp lay theirs out
// (`axis_out`).
Strides out_strides(const Shape& shape, const Strides& strides, size_t ax);

// Reduces the lanes of (p, shape, strides) along `axis` into `out`, laid out
// by `out_strides` over the shape without the axis.
void walk(const Walk& w, const char* p, const Shape& shape, const Strides& strides, int32_t axis, bool par,
          char* out);

template <class T, class K>
void lane_of(const void* k, const char* p, ptrdiff_t s, size_t n, char* out) {
  const K& kk = *static_cast<const K*>(k);
  using Out = decltype(kk.out(kk.seed()));
  *reinterpret_cast<Out*>(out) = kk.out(kk.lane(reinterpret_cast<const T*>(p), s, n));
}
template <class K>
void seed_of(const void* k, char* acc, size_t m) {
  using Acc = typename K::Acc;
  const Acc s = static_cast<const K*>(k)->seed();
  for (size_t c = 0; c < m; ++c) reinterpret_cast<Acc*>(acc)[c] = s;
}
template <class T, class K>
void rows_of(const void* k, char* acc, const char* p, ptrdiff_t s, size_t h, size_t m) {
  static_cast<const K*>(k)->rows(reinterpret_cast<typename K::Acc*>(acc), reinterpret_cast<const T*>(p), s, h, m);
}
template <class T, class K>
void rows2_of(const void* k, char* acc, const char* p, ptrdiff_t s, size_t h, size_t m) {
  static_cast<const K*>(k)->rows2(reinterpret_cast<typename K::Acc*>(acc), reinterpret_cast<const T*>(p), s, h, m);
}
template <class K>
bool settled_of(const void* k, const char* acc, size_t m) {
  return static_cast<const K*>(k)->settled(reinterpret_cast<const typename K::Acc*>(acc), m);
}
template <class K>
void out_of(const void* k, const char* acc, char* out) {
  const K& kk = *static_cast<const K*>(k);
  using Out = decltype(kk.out(kk.seed()));
  *reinterpret_cast<Out*>(out) = kk.out(*reinterpret_cast<const typename K::Acc*>(acc));
}

template <class K>
void outs_of(const void* k, const char* acc, size_t m, char* out, ptrdiff_t step) {
  const K& kk = *static_cast<const K*>(k);
  using Out = decltype(kk.out(kk.seed()));
  const auto* a = reinterpret_cast<const typename K::Acc*>(acc);
  for (size_t c = 0; c < m; ++c) *reinterpret_cast<Out*>(out + static_cast<ptrdiff_t>(c) * step) = kk.out(a[c]);
}

template <class T>
void gather_of(const char* p, ptrdiff_t s, size_t m, char* dst) {
  const T* q = reinterpret_cast<const T*>(p);
  T* d = reinterpret_cast<T*>(dst);
  if (s == 2) {
    // (every second cell, the columns of a slice [:, ::2]: a known step the
    // compiler turns into shuffles of packs)
    for (size_t c = 0; c < m; ++c) d[c] = q[2 * c];
    return;
  }
  for (size_t c = 0; c < m; ++c) d[c] = q[static_cast<ptrdiff_t>(c) * s];
}

template <class T, class K>
auto reduce(const NdView<const T>& v, int32_t axis, bool par, const K& k) {
  using Out = decltype(k.out(k.seed()));
  using Acc = typename K::Acc;
  static_assert(sizeof(Acc) <= 8 && kRowBytes % sizeof(Acc) == 0);
  par = par && pool::worth_sharing(v.size(), v.size() * sizeof(T));  // a light pass (pool.hpp)
  decltype(Walk::rows2) rows2 = nullptr;
  if constexpr (requires(Acc* a, const T* q) { k.rows2(a, q, ptrdiff_t{}, size_t{}, size_t{}); }) rows2 = &rows2_of<T, K>;
  const Walk w{&k,          sizeof(T),      sizeof(Acc), sizeof(Out),    &lane_of<T, K>, &seed_of<K>,
               &rows_of<T, K>, rows2,       &settled_of<K>, &out_of<K>,  &outs_of<K>,
               std::is_trivially_copyable_v<T> ? &gather_of<T> : nullptr};
  NdArray<Out> out = NdArray<Out>::scalar(Out{});
  if (v.ndim() > 0) {
    const size_t ax = norm_axis(axis, v.ndim());
    out = NdArray<Out>::with_layout(remove_axis(v.shape, ax), out_strides(v.shape, v.strides, ax), 0);
  }
  if (out.size() > 0) walk(w, reinterpret_cast<const char*>(v.ptr), v.shape, v.strides, axis, par, reinterpret_cast<char*>(out.data()));
  return out;
}

}  // namespace vornix::lanes
