// The frame of the order statistics of a window: extremes, their positions,
// the place between the extremes, and ranks.
//
// These statistics are pure functions of the window's values: the smallest
// value (and, among equal ones, the newest), the count of smaller values.
// So no running state carries rounding from one position to the next, and
// a stretch of a lane can be computed from its own values and the w - 1
// before it, anywhere, in any order, with the same bits.  The frame cuts
// lanes into such stretches:
//   - each stretch of G lanes (G neighbouring lanes of axis 0 of C-order
//     data, or one lane) is read into a buffer of keys, rows x G;
//   - a kernel computes the outputs of the stretch from the buffer;
//   - with `par`, lanes, blocks of lanes and stretches of long lanes run on
//     the pool.
// Keys are int64 with the order of the values: floats by their bits (-0
// before +0, NaN missing), signed integers as they are, unsigned ones with
// the top bit flipped.  Values are compared in their own type (int64 values
// beyond 2^53 stay apart); a missing value has the key kMissing, above
// every float's.  The kernels do not depend on the element type: they are
// compiled once.
//
// A kernel of the frame is an OrderKernel: `run(block, arg, scratch)`
// writes the outputs of one Block (put_outputs applies min_periods, and
// with_key_types and value_of_key turn keys back into values), and two
// sizing callbacks say how many lanes and rows a stretch holds for a
// window; `roll_order` runs it over an array's lanes.  Extremes and ranks
// are such kernels (rolling_order.cpp); so is every statistic of the
// window's values (rolling_slice.hpp).
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

#include "rolling.hpp"
#include "rolling_frame.hpp"
#include "zandor/base/poison.hpp"

namespace vornix::rolling {

inline constexpr int64_t kMissing = std::numeric_limits<int64_t>::max();
inline constexpr int64_t kSignBit = std::numeric_limits<int64_t>::min();

// How keys read back as values.
enum class KeyKind : uint8_t { Float, Signed, Unsigned };
// How the kernels tell a missing value: never (plain integers), by its key
// (floats, 32-bit integers: no valid value has the key kMissing), or by a
// byte beside the keys (nullable 64-bit integers, whose largest value has
// the key kMissing too).
enum class Validity : uint8_t { All, Key, Bytes };

template <class T>
inline constexpr KeyKind key_kind_v =
    std::is_floating_point_v<value_t<T>> ? KeyKind::Float
    : std::is_signed_v<value_t<T>>       ? KeyKind::Signed
                                         : KeyKind::Unsigned;
template <class T>
inline constexpr Validity validity_v = !is_nullable_v<T>                       ? Validity::All
                                       : std::is_floating_point_v<value_t<T>>  ? Validity::Key
                                       : sizeof(value_t<T>) == 8               ? Validity::Bytes
                                                                                : Validity::Key;

[[gnu::always_inline]] inline int64_t float_key(double x) {
  int64_t b;
  std::memcpy(&b, &x, sizeof b);
  return b ^ ((b >> 63) & std::numeric_limits<int64_t>::max());
}

template <class T>
[[gnu::always_inline]] inline int64_t key_of(const T& x) {
  using V_ = value_t<T>;
  V_ v{};
  if constexpr (is_opt_v<T>) {
    if (!x.has_value()) return kMissing;
    v = *x;
  } else {
    v = x;
  }
  if constexpr (std::is_floating_point_v<V_>) {
    // NaN told by its bits, in integer arithmetic: a select, not a branch
    const double d = static_cast<double>(v);
    int64_t b;
    std::memcpy(&b, &d, sizeof b);
    const int64_t k = b ^ ((b >> 63) & std::numeric_limits<int64_t>::max());
    const bool nan = (b & std::numeric_limits<int64_t>::max()) > int64_t{0x7FF0000000000000};
    return nan ? kMissing : k;
  } else if constexpr (std::is_signed_v<V_>) {
    return static_cast<int64_t>(v);
  } else {
    return static_cast<int64_t>(static_cast<uint64_t>(v) ^ static_cast<uint64_t>(kSignBit));
  }
}

// The value of a valid key as a double, branch-free (a float's key and bits
// differ by the same flip of the low bits); the same double cell_f64 gives
// the cell.
template <KeyKind Kind>
[[gnu::always_inline]] inline double value_of_key(int64_t k) {
  if constexpr (Kind == KeyKind::Float) {
    const int64_t bits = k ^ ((k >> 63) & std::numeric_limits<int64_t>::max());
    double x;
    std::memcpy(&x, &bits, sizeof x);
    return x;
  } else if constexpr (Kind == KeyKind::Signed) {
    return static_cast<double>(k);
  } else {
    return static_cast<double>(static_cast<uint64_t>(k) ^ static_cast<uint64_t>(kSignBit));
  }
}

// One stretch of G lanes in a buffer: keys K (rows x G, row-major), the
// validity bytes V (Validity::Bytes only), buffer row 0 at lane position
// lo.  The outputs are those of rows [r0, R): every window of them lies in
// the buffer (r0 = w - 1, or lo = 0 and the windows start with the lane).
// The output of (row r, lane j) goes to q[(r - r0) qr + j qj].
struct Block {
  int64_t* K;
  const uint8_t* V;
  size_t R, G, r0, lo, w, minp;
  Validity val;
  KeyKind kind;
  double* q;
  ptrdiff_t qr, qj;
  bool valid(size_t r, size_t j) const {
    switch (val) {
      case Validity::All: return true;
      case Validity::Key: return K[r * G + j] != kMissing;
      default: return V[r * G + j] != 0;
    }
  }
};

// Buffers a kernel keeps from one stretch to the next (stretches of one
// unit of work reuse them: fresh large allocations cost page faults).
struct Scratch {
  std::vector<int64_t> i64[4];
  std::vector<uint32_t> u32[4];
  std::vector<uint8_t> u8[1];
  template <class T>
  static T* get(std::vector<T>& v, size_t n) {
    // the vector writes its whole length itself when it grows
    poison::clear(v.data(), v.size() * sizeof(T));
    if (v.size() < n) v.resize(n);
    // what an earlier, larger use left beyond n is not this use's
    poison::mark(v.data() + n, (v.size() - n) * sizeof(T));
    return v.data();
  }
};

// The buffers of a thread's units of work.
struct Buffers {
  std::vector<int64_t> keys;
  std::vector<uint8_t> valid;
  Scratch scratch;
  void trim() {
    size_t bytes = keys.capacity() * 8 + valid.capacity();
    for (auto& v : scratch.i64) bytes += v.capacity() * 8;
    for (auto& v : scratch.u32) bytes += v.capacity() * 4;
    for (auto& v : scratch.u8) bytes += v.capacity();
    if (bytes > (size_t{64} << 20)) *this = Buffers{};
  }
};

// What a kernel does with a block, and how long its stretches should be.
struct OrderKernel {
  void (*run)(const Block&, const void* arg, Scratch& scratch);
  const void* arg;
  // keys read in reverse order (~key for valid values: a maximum is the
  // minimum of reversed keys); missing keys stay kMissing
  bool reversed;
  // the most lanes a stretch holds for a window w, and the rows of one
  // stretch (buffer rows, lookback included) for a window w and G lanes
  size_t (*lanes)(size_t w);
  size_t (*rows)(size_t w, size_t G);
  // -0 and +0 read as one key (+0's): equal values for positions and ranks
  bool zeros_equal = false;
};

// Calls f.template operator()<Val, Kind>() with the block's validity and
// key kind as constants (the combinations the element types give), so a
// kernel's inner loops test neither.
template <class F>
[[gnu::always_inline]] inline void with_key_types(const Block& b, F&& f) {
  using enum Validity;
  using enum KeyKind;
  if (b.val == Key && b.kind == Float) return f.template operator()<Key, Float>();
  if (b.val == Key) return f.template operator()<Key, Signed>();
  if (b.val == All && b.kind == Signed) return f.template operator()<All, Signed>();
  if (b.val == All) return f.template operator()<All, Unsigned>();
  if (b.kind == Signed) return f.template operator()<Bytes, Signed>();
  f.template operator()<Bytes, Unsigned>();
}

// Writes f(i, r) for the outputs i = (r - r0) G + j of the block, or NaN where
// the window's count of valid values is below min_periods or 0.
template <Validity Val, class F>
[[gnu::always_inline]] inline void put_outputs(const Block& b, F&& f) {
  const size_t G = b.G, w = b.w, r0 = b.r0;
  const uint32_t minp = static_cast<uint32_t>(std::clamp<size_t>(b.minp, 1, UINT32_MAX));
  auto ok = [&](size_t i) -> uint32_t {
    if constexpr (Val == Validity::All) return 1;
    if constexpr (Val == Validity::Key) return b.K[i] != kMissing;
    return b.V[i] != 0;
  };
  if (G == 1 && b.qr == 1) {
    uint32_t c = 0;
    for (size_t r = 0; r < r0; ++r) c += ok(r);
    for (size_t r = r0; r < b.R; ++r) {
      c += ok(r);
      if (r > r0 && r >= w) c -= ok(r - w);
      b.q[r - r0] = c >= minp ? f(r - r0, r) : kNaN;
    }
    return;
  }
  std::vector<uint32_t> c(G, 0);
  for (size_t r = 0; r < r0; ++r)
    for (size_t j = 0; j < G; ++j) c[j] += ok(r * G + j);
  for (size_t r = r0; r < b.R; ++r) {
    if (r > r0 && r >= w) {
      for (size_t j = 0; j < G; ++j) c[j] += ok(r * G + j) - ok((r - w) * G + j);
    } else {
      for (size_t j = 0; j < G; ++j) c[j] += ok(r * G + j);
    }
    double* q = b.q + static_cast<ptrdiff_t>(r - r0) * b.qr;
    const size_t i0 = (r - r0) * G;
    for (size_t j = 0; j < G; ++j) q[static_cast<ptrdiff_t>(j) * b.qj] = c[j] >= minp ? f(i0 + j, r) : kNaN;
  }
}

// The key of a cell read reversed (see OrderKernel::reversed).
template <class T>
[[gnu::always_inline]] inline int64_t reversed_key_of(const T& x) {
  if constexpr (std::is_floating_point_v<T>) {
    // (no valid float has the key kMissing: the NaN test alone, as key_of's)
    const double d = static_cast<double>(x);
    int64_t b;
    std::memcpy(&b, &d, sizeof b);
    const int64_t k = b ^ ((b >> 63) & std::numeric_limits<int64_t>::max());
    const bool nan = (b & std::numeric_limits<int64_t>::max()) > int64_t{0x7FF0000000000000};
    return nan ? kMissing : ~k;
  }
  const int64_t k = key_of(x);
  if constexpr (validity_v<T> == Validity::All)
    return ~k;
  else if constexpr (validity_v<T> == Validity::Key)
    return k ^ -static_cast<int64_t>(k != kMissing);
  else
    return k ^ -static_cast<int64_t>(is_valid(x));
}

// The keys of doubles in contiguous runs (G lanes beside each other, or one
// contiguous lane), in vectors: 64-bit comparisons and shifts need AVX2.
// With Zeros, -0 + 0 is +0 (every other value its own sum): one key for both
// without a pass of its own over the keys.
template <bool Rev, bool Zeros>
[[gnu::always_inline]] inline void double_keys(const double* base, ptrdiff_t sr, size_t R, size_t G, int64_t* K) {
  const size_t run = G == 1 && sr == 1 ? R : G, rows = G == 1 && sr == 1 ? 1 : R;
  for (size_t r = 0; r < rows; ++r) {
    const double* row = base + static_cast<ptrdiff_t>(r) * sr;
    int64_t* k = K + r * run;
    for (size_t j = 0; j < run; ++j) {
      const double x = Zeros ? row[j] + 0.0 : row[j];
      k[j] = Rev ? reversed_key_of(x) : key_of(x);
    }
  }
}
#if defined(__x86_64__) && defined(__GNUC__)
[[gnu::target("avx2")]] inline void double_keys_avx2(const double* base, ptrdiff_t sr, size_t R, size_t G, int64_t* K,
                                                     bool rev, bool zeros) {
  if (zeros) return rev ? double_keys<true, true>(base, sr, R, G, K) : double_keys<false, true>(base, sr, R, G, K);
  rev ? double_keys<true, false>(base, sr, R, G, K) : double_keys<false, false>(base, sr, R, G, K);
}
// One strided lane of doubles: its cells made contiguous a stretch at a time
// (four a store), then keyed as a contiguous lane is, where a cell at a time
// held ts_min(20) over a[::2] of 1e3 values to half again a contiguous lane's
// time.
[[gnu::target("avx2")]] inline void strided_double_keys_avx2(const double* base, ptrdiff_t sr, size_t R, int64_t* K,
                                                             bool rev, bool zeros) {
  constexpr size_t kStretch = 512;
  alignas(32) double cells[kStretch];
  for (size_t r0 = 0; r0 < R; r0 += kStretch) {
    const size_t m = std::min(kStretch, R - r0);
    transform::gather_lane<double, 4>(base + static_cast<ptrdiff_t>(r0) * sr, sr, m, cells);
    double_keys_avx2(cells, 1, m, 1, K + r0, rev, zeros);
  }
}
#endif

// The keys of any element type, a cell at a time.
template <class T>
void read_keys_in(const T* base, ptrdiff_t sr, ptrdiff_t sj, size_t R, size_t G, int64_t* K, uint8_t* V, bool rev) {
  if (rev) {
    // (a second, reversing copy of the loops below)
    if (G == 1 && sr == 1) {
      for (size_t r = 0; r < R; ++r) K[r] = reversed_key_of(base[r]);
      if constexpr (validity_v<T> == Validity::Bytes)
        for (size_t r = 0; r < R; ++r) V[r] = is_valid(base[r]);
      return;
    }
    for (size_t r = 0; r < R; ++r) {
      const T* row = base + static_cast<ptrdiff_t>(r) * sr;
      for (size_t j = 0; j < G; ++j) K[r * G + j] = reversed_key_of(row[static_cast<ptrdiff_t>(j) * sj]);
      if constexpr (validity_v<T> == Validity::Bytes)
        for (size_t j = 0; j < G; ++j) V[r * G + j] = is_valid(row[static_cast<ptrdiff_t>(j) * sj]);
    }
    return;
  }
  if (G == 1 && sr == 1) {
    for (size_t r = 0; r < R; ++r) K[r] = key_of(base[r]);
    if constexpr (validity_v<T> == Validity::Bytes)
      for (size_t r = 0; r < R; ++r) V[r] = is_valid(base[r]);
    return;
  }
  for (size_t r = 0; r < R; ++r) {
    const T* row = base + static_cast<ptrdiff_t>(r) * sr;
    int64_t* k = K + r * G;
    if (G == 1 || sj == 1) {
      for (size_t j = 0; j < G; ++j) k[j] = key_of(row[j]);
    } else {
      for (size_t j = 0; j < G; ++j) k[j] = key_of(row[static_cast<ptrdiff_t>(j) * sj]);
    }
    if constexpr (validity_v<T> == Validity::Bytes) {
      uint8_t* v = V + r * G;
      for (size_t j = 0; j < G; ++j) v[j] = is_valid(row[static_cast<ptrdiff_t>(j) * sj]);
    }
  }
}

// The keys of -0 turned into those of +0 (`rev`: keys read reversed).
void merge_zero_keys(int64_t* K, size_t n, bool rev);

// `zeros`: OrderKernel::zeros_equal.
template <class T>
void read_keys(const T* base, ptrdiff_t sr, ptrdiff_t sj, size_t R, size_t G, int64_t* K, uint8_t* V, bool rev,
               bool zeros) {
#if defined(__x86_64__) && defined(__GNUC__)
  if constexpr (std::is_same_v<T, double>)
    if (simd::has_avx2()) {
      if (G == 1 ? sr == 1 : sj == 1) return double_keys_avx2(base, sr, R, G, K, rev, zeros);
      if (G == 1) return strided_double_keys_avx2(base, sr, R, K, rev, zeros);
    }
#endif
  read_keys_in(base, sr, sj, R, G, K, V, rev);
  if (key_kind_v<T> == KeyKind::Float && zeros) merge_zero_keys(K, R * G, rev);
}

// An array as the driver reads it: its cells' bytes, shape and strides (in
// cells), and the reader of keys of its element type.  Everything else the
// driver does is the same for every element type, so it is compiled once.
struct KeySource {
  const char* ptr;
  size_t cell;  // bytes per cell
  const Shape* shape;
  const Strides* strides;
  Validity val;
  KeyKind kind;
  // read_keys of the element type, from the cell at base
  void (*read)(const void* base, ptrdiff_t sr, ptrdiff_t sj, size_t R, size_t G, int64_t* K, uint8_t* V, bool rev,
               bool zeros);
};

template <class T>
void read_cells(const void* base, ptrdiff_t sr, ptrdiff_t sj, size_t R, size_t G, int64_t* K, uint8_t* V, bool rev,
                bool zeros) {
  read_keys(static_cast<const T*>(base), sr, sj, R, G, K, V, rev, zeros);
}

// The source of a view whose shape and strides outlive the call.
template <class T>
KeySource key_source(const T* ptr, const Shape& shape, const Strides& strides) {
  return {reinterpret_cast<const char*>(ptr), sizeof(T), &shape, &strides, validity_v<T>, key_kind_v<T>,
          &read_cells<T>};
}

// Runs the kernel over every lane of `in` along `axis`; the output has the
// input's shape, row-major when the input is C-contiguous, column-major
// otherwise.  A window of no position (window 0, or min_periods above the
// clamped window) gives NaN everywhere.
NdArray<double> order_axis(const KeySource& in, int32_t axis, bool par, size_t window, size_t min_periods,
                           const OrderKernel& kernel);

// order_axis over a numeric array with the rolling arguments (window,
// min_periods, axis, par); other element types stop with the
// unsupported-dtype panic.
ArrOk roll_order(const ArrOk& arr, const RollingArgs& r, const OrderKernel& kernel);

}  // namespace vornix::rolling
