#include "dot.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <immintrin.h>

#include "zandor/base/big_blocks.hpp"
#include "zandor/base/blas.hpp"
#include "zandor/base/cpu.hpp"
#include "zandor/base/pack.hpp"
#include "zandor/base/pool.hpp"
#include "cast.hpp"
#include "operand_kind.hpp"

namespace vornix {

namespace {

constexpr const char* kDotDims = "dot for this dim is not suppported";

// Integer products with at least this many multiply-adds run on the pool in
// blocks of rows.
constexpr size_t kSplitWork = size_t(1) << 22;
// A float product is cut into pieces for the pool, each one BLAS call that
// packs its own rows of A and columns of B again: a piece gets at least
// kPieceWork multiply-adds to pay for that, and there are at most kMaxPieces.
constexpr double kPieceWork = double(size_t(1) << 19);
// Below this many multiply-adds (about 185^3) a product is one BLAS call when
// the cut must not depend on the threads: the pieces' packing and the calls
// one after another on one thread cost more than the threads win elsewhere.
constexpr double kShareWork = double(size_t(6) << 20);
constexpr size_t kMaxPieces = 8;
// Pieces are whole multiples of this many rows or columns, so each starts on
// a 64-byte boundary of an aligned operand.
constexpr size_t kGranule = 16;
// Copies of operands with at least this many elements run on the pool.
constexpr size_t kSplitElems = size_t(1) << 16;
// Matrix-vector products of at least this many bytes / elements run on the
// pool, walked along the rows / down the columns (below, one thread finishes
// before the pool's threads would have started), the rows in tasks of about
// kRowTask elements, so that a product just above the bound wakes only a few
// threads.  Along the rows the bytes decide, for float32 as for float64.  On
// two threads, 500 x 500 float64 and 1000 x 1000 float32 took 0.6-0.7 of one
// thread's time, and the walk down the columns of 700 x 700 and 1000 x 1000
// 0.7-0.8.
constexpr size_t kMatVecRowBytes = size_t(2) << 20;
constexpr size_t kMatVecCols = size_t(1) << 18;
constexpr size_t kRowTask = size_t(1) << 16;
// Vectors at least this long are summed in pieces of kDotPiece on the pool.
constexpr size_t kDotSplit = size_t(1) << 20;
constexpr size_t kDotPiece = size_t(1) << 16;

std::string dims_text(const Shape& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) out += (i ? " × " : "") + std::to_string(s[i]);
  return out;
}

[[noreturn]] void mismatch(const Shape& a, const Shape& b) {
  throw StrError("inputs " + dims_text(a) + " and " + dims_text(b) +
                 " are not compatible for matrix multiplication: the left's last axis (" + std::to_string(a.back()) +
                 ") must match the right's first axis (" + std::to_string(b[0]) + ")");
}

// The length of the blocks a dimension is cut into: a function of the
// dimension alone, so the cut (and with it every bit) never depends on the
// number of threads.
size_t block_of(size_t dim) { return std::max<size_t>(64, ((dim + 63) / 64 + 7) / 8 * 8); }

// ---------------------------------------------------------------- BLAS

template <class T>
struct Blas;
template <>
struct Blas<double> {
  static void gemm(int m, int n, int k, const double* a, int lda, const double* b, int ldb, double* c, int ldc) {
    scipy_cblas_dgemm(VornixRowMajor, VornixNoTrans, VornixNoTrans, m, n, k, 1.0, a, lda, b, ldb, 0.0, c, ldc);
  }
};
template <>
struct Blas<float> {
  static void gemm(int m, int n, int k, const float* a, int lda, const float* b, int ldb, float* c, int ldc) {
    scipy_cblas_sgemm(VornixRowMajor, VornixNoTrans, VornixNoTrans, m, n, k, 1.0f, a, lda, b, ldb, 0.0f, c, ldc);
  }
};

// Rows [r0, r1) of a row-major copy of a matrix, a strip of columns at a
// time: the strip holds as many columns as one cache line holds elements, so
// a column-major source is read a line per column and every line of the copy
// is written whole (reading it row by row instead would touch a new page, and
// with power-of-two strides the same cache set, per element).
template <class T>
void copy_rows(const NdView<const T>& v, T* o, size_t r0, size_t r1) {
  const size_t cols = v.shape[1];
  const ptrdiff_t s0 = v.strides[0], s1 = v.strides[1];
  if (s1 == 1 || cols <= 1) {
    for (size_t i = r0; i < r1; ++i)
      std::copy(v.ptr + static_cast<ptrdiff_t>(i) * s0, v.ptr + static_cast<ptrdiff_t>(i) * s0 + cols, o + i * cols);
    return;
  }
  constexpr size_t kStrip = std::max<size_t>(1, 64 / sizeof(T));
  for (size_t j0 = 0; j0 < cols; j0 += kStrip) {
    const size_t j1 = std::min(cols, j0 + kStrip);
    for (size_t i = r0; i < r1; ++i) {
      const T* src = v.ptr + static_cast<ptrdiff_t>(i) * s0;
      for (size_t j = j0; j < j1; ++j) o[i * cols + j] = src[static_cast<ptrdiff_t>(j) * s1];
    }
  }
}

template <class T>
NdArray<T> row_major_copy(const NdView<const T>& v) {
  NdArray<T> out = NdArray<T>::uninit(Shape{v.shape[0], v.shape[1]});
  copy_rows(v, out.data(), 0, v.shape[0]);
  return out;
}

// BLAS kernels pick their paths, and with them the order of their sums, by
// the step between rows.  So every operand reaches BLAS in one canonical
// form: rows next to each other (the step between rows is the row length);
// anything else is copied into that form first.  A result then depends on the
// values alone, never on the operands' layout.  Where the rows start does not
// matter: gemm packs its operands into its own buffers before it sums (the
// Haswell, Sandybridge, Nehalem and generic kernels gave the same bits at
// every offset of A, B and C), so an operand off a 64-byte boundary is read
// in place (its copy cost 3-8% of a product of 64 to 160).

// Room for a row-major copy of an operand.  Copies of a quarter of a MiB and
// more come from the recycler of large blocks, so products in a loop copy
// into memory touched before (in huge pages) rather than paying a page fault
// every 4 KiB of a fresh buffer.
constexpr size_t kRecycledCopy = size_t(1) << 18;

template <class T>
class CopyRoom {
 public:
  explicit CopyRoom(size_t n) {
    if (n * sizeof(T) >= kRecycledCopy) {
      big_ = big_blocks::take(std::max(n * sizeof(T), big_blocks::kMinBytes));
      p_ = static_cast<T*>(big_.ptr);
    } else {
      small_ = NdArray<T>::uninit(Shape{n});
      p_ = small_.data();
    }
  }
  CopyRoom(const CopyRoom&) = delete;
  CopyRoom& operator=(const CopyRoom&) = delete;
  ~CopyRoom() { big_blocks::give(big_); }
  T* data() const { return p_; }

 private:
  big_blocks::Block big_;
  NdArray<T> small_;
  T* p_ = nullptr;
};

// A matrix as BLAS reads it: row-major and contiguous.
template <class T>
struct Mat {
  const T* p = nullptr;
  size_t rows = 0, cols = 0, ld = 1;
  std::unique_ptr<CopyRoom<T>> held;
};

// The matrices as BLAS reads them; operands not in that form are copied,
// large ones in blocks of rows on the pool.
template <class T>
std::pair<Mat<T>, Mat<T>> as_mats(const NdView<const T>& a, const NdView<const T>& b) {
  std::pair<Mat<T>, Mat<T>> out;
  const NdView<const T>* src[2] = {&a, &b};
  Mat<T>* dst[2] = {&out.first, &out.second};
  size_t blocks[3] = {0, 0, 0};  // where each operand's copy blocks start
  const size_t kRows = 64;
  bool large = false;
  for (int t = 0; t < 2; ++t) {
    const NdView<const T>& v = *src[t];
    Mat<T>& m = *dst[t];
    m.rows = v.shape[0];
    m.cols = v.shape[1];
    m.p = v.ptr;
    m.ld = std::max<size_t>(m.cols, 1);
    // steps along axes of length 1 never matter
    const bool rows_next = m.cols <= 1 || v.strides[1] == 1;
    const bool no_gaps = m.rows <= 1 || v.strides[0] == static_cast<ptrdiff_t>(m.ld);
    size_t nb = 0;
    if (!(rows_next && no_gaps)) {
      m.held = std::make_unique<CopyRoom<T>>(m.rows * m.cols);
      m.p = m.held->data();
      nb = (m.rows + kRows - 1) / kRows;
      large |= m.rows * m.cols >= kSplitElems;
    }
    blocks[t + 1] = blocks[t] + nb;
  }
  auto copy = [&](size_t i) {
    const int t = i < blocks[1] ? 0 : 1;
    const size_t r0 = (i - blocks[t]) * kRows, r1 = std::min(dst[t]->rows, r0 + kRows);
    copy_rows(*src[t], dst[t]->held->data(), r0, r1);
  };
  if (large)
    pool::parallel_tasks(blocks[2], copy);
  else
    for (size_t i = 0; i < blocks[2]; ++i) copy(i);
  return out;
}

// A vector with unit step (copied when it has another).
template <class T>
struct Vec {
  const T* p = nullptr;
  size_t n = 0;
  NdArray<T> held;
};
template <class T>
Vec<T> as_vec(const NdView<const T>& v) {
  Vec<T> out;
  out.n = v.shape[0];
  if (out.n <= 1 || v.strides[0] == 1) {
    out.p = v.ptr;
  } else {
    out.held = map_row_major<T>(v, [](const T& x) { return x; });
    out.p = out.held.data();
  }
  return out;
}

// Runs f(begin, end) over blocks of [0, dim) on the pool when the work is large.
template <class F>
void in_blocks(size_t dim, size_t work, F&& f) {
  const size_t bs = block_of(dim);
  if (work < kSplitWork || dim < 2 * bs) {
    f(size_t(0), dim);
    return;
  }
  const size_t nb = (dim + bs - 1) / bs;
  pool::parallel_for(nb, [&](size_t b, size_t e) {
    for (size_t i = b; i < e; ++i) f(i * bs, std::min(dim, (i + 1) * bs));
  });
}

// ---------------------------------------------------------------- sums of products
//
// Inner products, and the matrix-vector products made of them, are summed
// here rather than by BLAS, whose path depends on where the operands start in
// memory: position j of a sum goes to running sum j mod 16, and the sums meet
// in a fixed tree.  Every layout gives the same bits without an aligned copy
// (a copy would cost more than the product, which reads each element once).

constexpr size_t kSums = 16;

// A NaN sum carries the sign of whichever NaN operand an addition met first,
// and the walk along the rows and the one down the columns add in other
// operand orders (an input NaN against inf - inf): every NaN is written as
// the positive quiet NaN (the cast's rule, `float_cell`), so the layout never
// shows in the bits, and a row times a vector keeps the bits of the inner
// product of two vectors.  Each output is so written as it is stored (a pass
// over C after the small products took 15% of a 32 x 32 product); for a pack,
// `positive_nan_pack`.
template <class T, int W>
VX_INLINE vx::Pack<T, W> positive_nan_pack(vx::Pack<T, W> v) {
  auto nan = v != v;
  // (built for AVX-512, GCC takes the narrower packs' comparison apart slot
  // by slot unless the mask is hidden from it, as vx::held does for eights)
  if constexpr (vx::is_vec_v<decltype(nan)>) asm("" : "+v"(nan));
  return vx::select(nan, vx::splat<T, W>(missing_v<T>()), v);
}

// The running sums in packs of W slots, each slot the scalar code's
// operations (a multiply, then an add), so every width gives the same bits.
// Each slot's sum is one chain of additions, one step per kSums elements:
// the fewer instructions a step takes, the nearer the walk comes to the
// adder's latency, which bounds it.
template <class T, int W>
VX_INLINE T stretch_inner_w(const T* x, const T* y, size_t n) {
  using P = vx::Pack<T, W>;
  constexpr size_t Q = kSums / W;
  P s[Q];
  for (size_t q = 0; q < Q; ++q) s[q] = vx::splat<T, W>(T(0));
  size_t i = 0;
  for (; i + kSums <= n; i += kSums)
    for (size_t q = 0; q < Q; ++q) s[q] += vx::load<T, W>(x + i + q * W) * vx::load<T, W>(y + i + q * W);
  T acc[kSums];
  for (size_t q = 0; q < Q; ++q) vx::store<T, W>(acc + q * W, s[q]);
  for (size_t j = 0; i + j < n; ++j) acc[j] += x[i + j] * y[i + j];
  for (size_t w = kSums / 2; w >= 1; w /= 2)
    for (size_t j = 0; j < w; ++j) acc[j] += acc[j + w];
  return acc[0];
}
template <class T>
[[gnu::target(VX_AVX512), gnu::flatten]] T stretch_inner_avx512(const T* x, const T* y, size_t n) {
  return stretch_inner_w<T, 64 / sizeof(T)>(x, y, n);
}
template <class T>
[[gnu::target("avx2"), gnu::flatten]] T stretch_inner_avx2(const T* x, const T* y, size_t n) {
  return stretch_inner_w<T, 32 / sizeof(T)>(x, y, n);
}
template <class T>
[[gnu::flatten]] T stretch_inner_base(const T* x, const T* y, size_t n) {
  return stretch_inner_w<T, 16 / sizeof(T)>(x, y, n);
}
template <class T>
T stretch_inner(const T* x, const T* y, size_t n) {
  if (simd::has_avx512()) return stretch_inner_avx512(x, y, n);
  if (simd::has_avx2()) return stretch_inner_avx2(x, y, n);
  return stretch_inner_base(x, y, n);
}

template <class T>
T vector_inner(const Vec<T>& x, const Vec<T>& y) {
  const size_t n = x.n;
  if (n < kDotSplit) return float_cell<T>(stretch_inner(x.p, y.p, n));
  // fixed pieces summed in order: the same bits whatever the pool does
  const size_t np = (n + kDotPiece - 1) / kDotPiece;
  std::vector<T> part(np);
  pool::parallel_for(np, [&](size_t b, size_t e) {
    for (size_t i = b; i < e; ++i) {
      const size_t s = i * kDotPiece, len = std::min(kDotPiece, n - s);
      part[i] = stretch_inner(x.p + s, y.p + s, len);
    }
  });
  T acc = 0;
  for (T v : part) acc += v;
  return float_cell<T>(acc);
}

// How row_group reads the last n mod 16 products of a row.  Each comes in
// as -0 where it is not a product (adding -0 leaves every sum as it is, +0
// and -0 included), so the tail and the tree run in packs too: x's tail
// padded with +0 in xt, and the row's either read whole from memory after
// it and masked by `keep` (slots below n mod 16), or copied into a padded
// buffer where that memory may not belong to the matrix.
template <class T, int W>
struct RowTail {
  static constexpr size_t Q = kSums / W;
  T xt[kSums];
  vx::Mask<T, W> keep[Q];
  bool read_past = false;  // rows other than `last` may read past their end
  size_t last = 0;         // the row at the highest address
};

// The slots' levels of the tree for two rows' packs at once, the same
// additions a[j] + a[j + w] as slot by slot: the first level puts each row's
// low half plus its high half side by side in one pack, and each level after
// adds a copy of that pack shifted by w slots (the slots beyond a level's
// sums are left over).  The shuffles' slots are lists of constants (masks
// built slot by slot in a loop were built anew for every pair).
template <class I, int W, int H, size_t... K>
VX_INLINE constexpr I halves_of(std::index_sequence<K...>) {
  return I{(int(K) < H ? int(K) : W + int(K) - H)...};
}
template <class I, int W, int By, size_t... K>
VX_INLINE constexpr I shifted_by(std::index_sequence<K...>) {
  return I{((int(K) + By) % W)...};
}

template <class T, int W, int By = W / 4>
VX_INLINE vx::Pack<T, W> slot_levels(vx::Pack<T, W> u) {
  if constexpr (By >= 1) {
    using I = vx::Pack<vx::int_of<T>, W>;
    constexpr I by = shifted_by<I, W, By>(std::make_index_sequence<W>());
    return slot_levels<T, W, By / 2>(u + __builtin_shuffle(u, by));
  } else {
    return u;
  }
}

template <class T, int W>
VX_INLINE void slot_tree_pair(vx::Pack<T, W> r0, vx::Pack<T, W> r1, T* y) {
  using I = vx::Pack<vx::int_of<T>, W>;
  constexpr int H = W / 2;
  constexpr I lo = halves_of<I, W, H>(std::make_index_sequence<W>());
  constexpr I hi = lo + H;
  const vx::Pack<T, W> u = slot_levels<T, W>(__builtin_shuffle(r0, r1, lo) + __builtin_shuffle(r0, r1, hi));
  y[0] = float_cell<T>(u[0]);
  y[1] = float_cell<T>(u[H]);
}

// The most bytes a group of rows may hold for row_group to read the next
// group ahead of its walk: the lines read ahead wait in the L1 cache beside
// the group's own, and more would push those out (at 16 KiB the walk took
// 40% longer; at up to 10 KiB it gained 3-15% over leaving it to the
// processor's own prefetch, which starts late on each new row).  Groups of
// 10-12 KiB gain too: float32's 900 x 900 to 1024 x 1024 took 0.82-0.88 of
// the time of the reads of the rows' starts alone, float64's 470 x 470 to
// 512 x 512 0.98 with AVX-512 and 0.82-0.86 capped at AVX2.  float32's
// groups gain up to 16 KiB, where float64's lose: the bound goes by the
// element size (float32's 1300 x 1300 took 0.92-0.94 of its time at 12 KiB,
// at AVX-512 and capped at AVX2; at 20 KiB 1500 x 1500 gained nothing and
// 1700 x 1700 took 1.03-1.07 times as long).
template <class T>
inline constexpr size_t kAheadBytes = size_t(sizeof(T) == 4 ? 16 : 12) << 10;

// Groups too large for that read, in bytes of each of the next group's
// rows, the first kStartBytes while the walk covers the last kStartBytes of
// its own rows, where the processor's own prefetch would start late (2-6%
// less time at 2000 x 2000 and 3000 x 3000, float32 and float64; 1024 bytes
// cost float32 up to 5% at 1000 x 1000).
constexpr size_t kStartBytes = 512;

constexpr size_t kAheadEightsBytes = size_t(1) << 20;

// What row_group reads ahead: nothing, the whole next group, or the starts
// of the next group's rows.
enum class Ahead { None, Group, Starts };

// G rows of y = M x from row i on, where M's rows have unit step (row i at
// p + i rs): each row summed as stretch_inner sums it, W slots at a time and
// G rows together, so that each load of x serves several rows.  With
// Ahead::Group, the G rows after these follow them in memory, and each step
// reads the next G kSums of their elements into the cache; with
// Ahead::Starts, the G rows after these exist.
//
// With InPlace, a group none of whose rows ends the matrix reads all its
// tails in place in one unrolled pass, skipping packs of the tail that hold
// no product (they would add only -0): the sums stay in registers, where
// beside the copy of the last row's tail they all went to the stack (at
// 100 x 100 float64 the walk took 1.2 times as long with AVX-512).
template <class T, int W, size_t G, Ahead A = Ahead::None, bool InPlace = false>
VX_INLINE void row_group(const T* p, ptrdiff_t rs, size_t i, const T* x, const RowTail<T, W>& tail, size_t n, T* y) {
  using P = vx::Pack<T, W>;
  constexpr size_t Q = kSums / W;  // packs of running sums a row
  const size_t whole = n / kSums * kSums;
  const T* row[G];
  P s[G][Q];
  for (size_t g = 0; g < G; ++g) {
    row[g] = p + static_cast<ptrdiff_t>(i + g) * rs;
    for (size_t q = 0; q < Q; ++q) s[g][q] = vx::splat<T, W>(T(0));
  }
  auto step = [&](size_t j) {
    for (size_t q = 0; q < Q; ++q) {
      const P xv = vx::load<T, W>(x + j + q * W);
      for (size_t g = 0; g < G; ++g) s[g][q] += vx::load<T, W>(row[g] + j + q * W) * xv;
    }
  };
  if constexpr (A == Ahead::Group) {
    const char* next = reinterpret_cast<const char*>(p + static_cast<ptrdiff_t>(i + G) * rs);
    for (size_t j = 0; j < whole; j += kSums) {
      for (size_t o = 0; o < G * kSums * sizeof(T); o += 64) __builtin_prefetch(next + j * G * sizeof(T) + o);
      step(j);
    }
  } else if constexpr (A == Ahead::Starts) {
    const size_t lead = whole - std::min(whole, kStartBytes / sizeof(T) / kSums * kSums);
    size_t j = 0;
    for (; j < lead; j += kSums) step(j);
    // element j - lead of row g + G, in step with element j of row g
    const ptrdiff_t ahead = static_cast<ptrdiff_t>(G) * rs - static_cast<ptrdiff_t>(lead);
    for (; j < whole; j += kSums) {
      for (size_t g = 0; g < G; ++g)
        for (size_t o = 0; o < kSums * sizeof(T); o += 64)
          __builtin_prefetch(reinterpret_cast<const char*>(row[g] + ahead + static_cast<ptrdiff_t>(j)) + o);
      step(j);
    }
  } else {
    for (size_t j = 0; j < whole; j += kSums) step(j);
  }
  // Two rows' slots finish in one pack (slot_tree_pair) in AVX2's eights of
  // float32 only: 100 x 40 to 200 x 200 took 0.97-0.99 of their time;
  // float64's eights lost up to 3% with it, and AVX2's fours of float64 took
  // 1.07 times as long even where only the loops over the rows were split.
  constexpr bool kPairedTree = vx::is_vec_v<P> && W == 8 && sizeof(T) == 4 && G >= 2;
  const size_t rest = n - whole;
  const bool in_place = InPlace && rest > 0 && tail.read_past && (tail.last < i || tail.last >= i + G);
  if (in_place)
    for (size_t g = 0; g < G; ++g)
      for (size_t q = 0; q < Q; ++q)
        if (q * W < rest)
          s[g][q] += vx::select(tail.keep[q], vx::load<T, W>(row[g] + whole + q * W), vx::splat<T, W>(T(-0.0))) *
                     vx::load<T, W>(tail.xt + q * W);
  for (size_t g = 0; g < G; ++g) {
    P* f = s[g];
    if (whole < n && !in_place) {
      if (tail.read_past && i + g != tail.last) {
        for (size_t q = 0; q < Q; ++q)
          f[q] += vx::select(tail.keep[q], vx::load<T, W>(row[g] + whole + q * W), vx::splat<T, W>(T(-0.0))) *
                  vx::load<T, W>(tail.xt + q * W);
      } else {
        T rt[kSums];
        std::fill(rt, rt + kSums, T(-0.0));
        std::copy(row[g] + whole, row[g] + n, rt);
        for (size_t q = 0; q < Q; ++q) f[q] += vx::load<T, W>(rt + q * W) * vx::load<T, W>(tail.xt + q * W);
      }
    }
    // the tree: levels that pair whole packs, then the slots of one
    for (size_t w = kSums / 2; w >= size_t(W); w /= 2)
      for (size_t q = 0; q < w / W; ++q) f[q] += f[q + w / W];
    if constexpr (!kPairedTree) {
      T a[W];
      vx::store<T, W>(a, f[0]);
      for (size_t w = W / 2; w >= 1; w /= 2)
        for (size_t j = 0; j < w; ++j) a[j] += a[j + w];
      y[i + g] = float_cell<T>(a[0]);
    }
  }
  if constexpr (kPairedTree) {
    size_t g = 0;
    for (; g + 2 <= G; g += 2) slot_tree_pair<T, W>(s[g][0], s[g + 1][0], y + i + g);
    if (g < G) {
      T a[W];
      vx::store<T, W>(a, s[g][0]);
      for (size_t w = W / 2; w >= 1; w /= 2)
        for (size_t j = 0; j < w; ++j) a[j] += a[j + w];
      y[i + g] = float_cell<T>(a[0]);
    }
  }
}

// Rows [r0, r1) of the m rows of y = M x, as many rows at a time as keep
// their running sums in 12 registers (3 rows of four packs with AVX2's
// float64), and at most 4 (float32 ran faster with 4 rows than with 6).
// Groups that read the next ahead hold at most 3 rows: AVX2's float32 at
// 500 x 500 and 700 x 700 took 4-6% less time than with 4 (and at 700 the
// group of 3 is small enough to read ahead at all).
template <class T, int W>
VX_INLINE void set_tail(RowTail<T, W>& tail, ptrdiff_t rs, size_t m, const T* x, size_t n) {
  using I = vx::int_of<T>;
  const size_t whole = n / kSums * kSums;
  std::fill(tail.xt, tail.xt + kSums, T(0));
  std::copy(x + whole, x + n, tail.xt);
  for (size_t q = 0; q < RowTail<T, W>::Q; ++q) {
    vx::Pack<I, W> slot;
    for (int k = 0; k < W; ++k) slot[k] = static_cast<I>(q * W + static_cast<size_t>(k));
    tail.keep[q] = slot < vx::splat<I, W>(static_cast<I>(n - whole));
  }
  // The 16 elements from a row's tail on end inside the next row up in
  // memory when rows do not overlap and hold at least 16 elements (all
  // between two rows belongs to the matrix's block).
  const size_t step = static_cast<size_t>(rs < 0 ? -rs : rs);
  tail.read_past = m > 1 && n >= kSums && step >= n;
  tail.last = rs < 0 ? 0 : m - 1;
}

template <class T, int W>
VX_INLINE void row_sums_w(const T* p, ptrdiff_t rs, size_t m, size_t r0, size_t r1, const T* x, size_t n, T* y) {
  constexpr size_t G = std::max<size_t>(1, std::min<size_t>(4, 12 / (kSums / W)));
  constexpr size_t GA = std::min<size_t>(G, 3);
  RowTail<T, W> tail;
  set_tail(tail, rs, m, x, n);
  size_t i = r0;
  // The eights leave a matrix of at most kAheadEightsBytes to the
  // processor's own prefetch (it then sits in the L2 cache, or streams well
  // enough; near_row_sums_w reads ahead for groups of 2-4 KiB): at 100 x 100
  // to 250 x 250 float64 the reads ahead here cost them 6-10%, where AVX2's
  // fours took 10-20% longer without them.
  const bool ahead = W * sizeof(T) < 64 || m * n * sizeof(T) > kAheadEightsBytes;
  if (ahead && rs == static_cast<ptrdiff_t>(n) && GA * n * sizeof(T) <= kAheadBytes<T>)
    for (; i + 2 * GA <= r1; i += GA) row_group<T, W, GA, Ahead::Group, true>(p, rs, i, x, tail, n, y);
  else if (rs == static_cast<ptrdiff_t>(n))
    for (; i + 2 * G <= r1; i += G) row_group<T, W, G, Ahead::Starts>(p, rs, i, x, tail, n, y);
  for (; i + G <= r1; i += G) row_group<T, W, G>(p, rs, i, x, tail, n, y);
  for (; i < r1; ++i) row_group<T, W, 1>(p, rs, i, x, tail, n, y);
}

// All m rows of y = M x for a matrix the eights leave to the processor's own
// prefetch (at most kAheadEightsBytes), the tails in place.  A walk of its
// own, so that the larger matrices' walk keeps its code.  Only where a group
// holds 2-4 KiB of rows and the matrix is out of the L1 cache does it read the
// next group ahead (at 100 x 100 and 120 x 120 float64 that took 0.96-0.98 of
// the time; a matrix in the L1 cache, 100 x 40, took 1.07 times as long, and
// longer rows, 250 x 250, 1.03).
constexpr size_t kNearAheadLeast = size_t(2) << 10, kNearAheadMost = size_t(4) << 10;
constexpr size_t kNearAheadMatrix = size_t(64) << 10;

inline bool near_reads_ahead(size_t group_bytes, size_t bytes) {
  return group_bytes >= kNearAheadLeast && group_bytes <= kNearAheadMost && bytes > kNearAheadMatrix;
}

template <class T, int W>
VX_INLINE void near_row_sums_w(const T* p, ptrdiff_t rs, size_t m, const T* x, size_t n, T* y) {
  constexpr size_t G = std::max<size_t>(1, std::min<size_t>(4, 12 / (kSums / W)));
  RowTail<T, W> tail;
  set_tail(tail, rs, m, x, n);
  size_t i = 0;
  if (rs == static_cast<ptrdiff_t>(n) && near_reads_ahead(G * n * sizeof(T), m * n * sizeof(T)))
    for (; i + 2 * G <= m; i += G) row_group<T, W, G, Ahead::Group, true>(p, rs, i, x, tail, n, y);
  for (; i + G <= m; i += G) row_group<T, W, G, Ahead::None, true>(p, rs, i, x, tail, n, y);
  for (; i < m; ++i) row_group<T, W, 1, Ahead::None, true>(p, rs, i, x, tail, n, y);
}

// The last rows of a pass below one pack, in packs of half as many slots and
// less down to pairs (the same operations slot by slot as the scalar steps):
// at 100 x 100 float32 (4 rows left over a pass) v @ A took 0.96-0.97 of the
// time of the scalar steps.
template <class T, int H, size_t U>
VX_INLINE void column_tail(T* a, const T* const* col, const T* xs, size_t h, size_t& i) {
  if constexpr (H >= 2) {
    using PH = vx::Pack<T, H>;
    if (h - i >= size_t(H)) {
      PH v = vx::load<T, H>(a + i);
      for (size_t u = 0; u < U; ++u) v += vx::load<T, H>(col[u] + i) * vx::splat<T, H>(xs[u]);
      vx::store<T, H>(a + i, v);
      i += H;
    }
    column_tail<T, H / 2, U>(a, col, xs, h, i);
  }
}

// Columns of M from j on into the running sums `acc` (kSums x h) of
// column_sums_w: for each running sum r in [r0, r1), its U columns j + r,
// j + r + kSums, ... in order, so each pass reads and writes the sums once
// for U columns.
template <class T, int W, size_t U>
VX_INLINE void column_round(const T* p, ptrdiff_t cs, size_t j, const T* x, size_t h, T* acc, size_t r0 = 0,
                            size_t r1 = kSums) {
  using P = vx::Pack<T, W>;
  const size_t hw = h / W * W;
  for (size_t r = r0; r < r1; ++r) {
    T* a = acc + r * h;
    const T* col[U];
    T xs[U];
    P xv[U];
    for (size_t u = 0; u < U; ++u) {
      col[u] = p + static_cast<ptrdiff_t>(j + r + u * kSums) * cs;
      xs[u] = x[j + r + u * kSums];
      xv[u] = vx::splat<T, W>(xs[u]);
    }
    // two packs a step: each pack's U additions form one chain, and two
    // chains side by side keep the adders busy
    size_t i = 0;
    for (; i + 2 * W <= hw; i += 2 * W) {
      P v0 = vx::load<T, W>(a + i), v1 = vx::load<T, W>(a + i + W);
      for (size_t u = 0; u < U; ++u) {
        v0 += vx::load<T, W>(col[u] + i) * xv[u];
        v1 += vx::load<T, W>(col[u] + i + W) * xv[u];
      }
      vx::store<T, W>(a + i, v0);
      vx::store<T, W>(a + i + W, v1);
    }
    for (; i < hw; i += W) {
      P v = vx::load<T, W>(a + i);
      for (size_t u = 0; u < U; ++u) v += vx::load<T, W>(col[u] + i) * xv[u];
      vx::store<T, W>(a + i, v);
    }
    column_tail<T, W / 2, U>(a, col, xs, h, i);
    for (; i < h; ++i) {
      T v = a[i];
      for (size_t u = 0; u < U; ++u) v += col[u][i] * xs[u];
      a[i] = v;
    }
  }
}

// The last columns of M from j on (fewer than 8 kSums): u of them for the
// running sums [r0, r1), by column_round's code for u.
template <class T, int W>
VX_INLINE void column_rest(const T* p, ptrdiff_t cs, size_t j, const T* x, size_t h, T* acc, size_t u, size_t r0,
                           size_t r1) {
  switch (u) {
    case 1: return column_round<T, W, 1>(p, cs, j, x, h, acc, r0, r1);
    case 2: return column_round<T, W, 2>(p, cs, j, x, h, acc, r0, r1);
    case 3: return column_round<T, W, 3>(p, cs, j, x, h, acc, r0, r1);
    case 4: return column_round<T, W, 4>(p, cs, j, x, h, acc, r0, r1);
    case 5: return column_round<T, W, 5>(p, cs, j, x, h, acc, r0, r1);
    case 6: return column_round<T, W, 6>(p, cs, j, x, h, acc, r0, r1);
    case 7: return column_round<T, W, 7>(p, cs, j, x, h, acc, r0, r1);
    case 8: return column_round<T, W, 8>(p, cs, j, x, h, acc, r0, r1);
    default: return;
  }
}

// h rows of y = M x where M's columns have unit step (element (i, j) at
// p[i + j cs]): the rows' running sums side by side in `acc` (kSums x h), so
// each column is read as one stretch; the same sums in the same order as
// stretch_inner along each row.  Rounds of 8 columns a running sum (8 cost
// 5-10% less than 4), then one round for the rest: e of the running sums
// take one column more than the others, rather than a pass of their own.
// The walk is bound by how many columns it streams at once: at 300 x 300 to
// 1000 x 1000 each of these took 3-60% longer, in float32 and float64 alike:
// 2 or 4 running sums a pass (more columns at once), 2-4 rounds of one sum
// in turn (its sums stay in the L1 cache, but twice the columns stream),
// a last round of up to 16 columns, blocks of rows shorter than the columns,
// reading the columns 256-2048 bytes ahead.  A first round that starts the
// sums from +0 rather than the fill took 4% longer at 300 and 500 (5% less
// at 1000); a pack over the last W rows, in place of their scalar steps,
// gained nothing measurable.
template <class T, int W>
VX_INLINE void column_sums_w(const T* p, ptrdiff_t cs, size_t n, const T* x, T* y, size_t h, T* acc) {
  std::fill(acc, acc + kSums * h, T(0));
  size_t j = 0;
  for (; j + 8 * kSums <= n; j += 8 * kSums) column_round<T, W, 8>(p, cs, j, x, h, acc);
  const size_t c = (n - j) / kSums, e = (n - j) % kSums;
  column_rest<T, W>(p, cs, j, x, h, acc, c + 1, 0, e);
  column_rest<T, W>(p, cs, j, x, h, acc, c, e, kSums);
  // the tree a pack of rows at a time, its levels in registers (the same
  // additions lo[i] += hi[i] as level by level over all of acc, which read
  // and wrote it four times)
  using P = vx::Pack<T, W>;
  size_t i = 0;
  for (; i + W <= h; i += W) {
    P t[kSums];
    for (size_t r = 0; r < kSums; ++r) t[r] = vx::load<T, W>(acc + r * h + i);
    for (size_t w = kSums / 2; w >= 1; w /= 2)
      for (size_t r = 0; r < w; ++r) t[r] += t[r + w];
    vx::store<T, W>(y + i, positive_nan_pack<T, W>(t[0]));
  }
  for (; i < h; ++i) {
    T t[kSums];
    for (size_t r = 0; r < kSums; ++r) t[r] = acc[r * h + i];
    for (size_t w = kSums / 2; w >= 1; w /= 2)
      for (size_t r = 0; r < w; ++r) t[r] += t[r + w];
    y[i] = float_cell<T>(t[0]);
  }
}

// Both walks in two builds, the baseline's vectors and AVX2's: every slot
// does the scalar code's operations, so the two give the same bits.
template <class T>
[[gnu::target("avx2"), gnu::flatten]] void row_sums_avx2(const T* p, ptrdiff_t rs, size_t m, size_t r0, size_t r1,
                                                         const T* x, size_t n, T* y) {
  row_sums_w<T, 32 / sizeof(T)>(p, rs, m, r0, r1, x, n, y);
}
template <class T>
[[gnu::flatten]] void row_sums_base(const T* p, ptrdiff_t rs, size_t m, size_t r0, size_t r1, const T* x, size_t n,
                                    T* y) {
  row_sums_w<T, 16 / sizeof(T)>(p, rs, m, r0, r1, x, n, y);
}
// Eights of float64 where AVX-512 is: the same 16 running sums and tree, so
// the same bits again (5-15% less time from 200 x 200 to 1000 x 1000;
// sixteens of float32 took up to 1.2 times the fours' time).
template <class T>
inline constexpr bool kWideMatVec = sizeof(T) == 8;
template <class T>
[[gnu::target(VX_AVX512), gnu::flatten]] void row_sums_avx512(const T* p, ptrdiff_t rs, size_t m, size_t r0,
                                                              size_t r1, const T* x, size_t n, T* y) {
  row_sums_w<T, 64 / sizeof(T)>(p, rs, m, r0, r1, x, n, y);
}
template <class T>
[[gnu::target(VX_AVX512), gnu::flatten]] void near_row_sums_avx512(const T* p, ptrdiff_t rs, size_t m, const T* x,
                                                                   size_t n, T* y) {
  near_row_sums_w<T, 64 / sizeof(T)>(p, rs, m, x, n, y);
}
template <class T>
[[gnu::target(VX_AVX512), gnu::flatten]] void column_sums_avx512(const T* p, ptrdiff_t cs, size_t n, const T* x,
                                                                 T* y, size_t h, T* acc) {
  column_sums_w<T, 64 / sizeof(T)>(p, cs, n, x, y, h, acc);
}
template <class T>
[[gnu::target("avx2"), gnu::flatten]] void column_sums_avx2(const T* p, ptrdiff_t cs, size_t n, const T* x, T* y,
                                                            size_t h, T* acc) {
  column_sums_w<T, 32 / sizeof(T)>(p, cs, n, x, y, h, acc);
}
template <class T>
[[gnu::flatten]] void column_sums_base(const T* p, ptrdiff_t cs, size_t n, const T* x, T* y, size_t h, T* acc) {
  column_sums_w<T, 16 / sizeof(T)>(p, cs, n, x, y, h, acc);
}

// The most rows of y = M x whose running sums a walk down the columns keeps
// side by side: 128 KiB of sums, which stay in the L2 cache (1024 rows of
// float64, 2048 of float32: float32's v @ A at 1500 x 1500 and 2000 x 2000
// took 0.9-0.95 of its time in blocks of 1024 rows, at AVX-512 and capped
// at AVX2, as each row of A is then read in one stretch).
template <class T>
inline constexpr size_t kColBlock = (size_t(128) << 10) / (kSums * sizeof(T));
constexpr size_t kColMin = 256;

// y = M x for an m x n matrix M of any layout: rows of unit step are summed
// in place, columns of unit step a block of rows at a time, and any other
// layout is copied row-major first.  Blocks of rows run on the pool; each
// output is one sum, so the cut never changes a bit.
template <class T>
NdArray<T> mat_vec(const NdView<const T>& mv, const NdView<const T>& xv) {
  const size_t m = mv.shape[0], n = mv.shape[1];
  NdArray<T> y = NdArray<T>::uninit(Shape{m});
  if (m == 0) return y;
  if (n == 0) {
    std::fill(y.data(), y.data() + m, T(0));
    return y;
  }
  const Vec<T> x = as_vec(xv);
  // steps along axes of length 1 never matter
  ptrdiff_t rs = m <= 1 ? 1 : mv.strides[0], cs = n <= 1 ? 1 : mv.strides[1];
  const T* p = mv.ptr;
  NdArray<T> held;
  if (cs != 1 && rs != 1) {
    held = row_major_copy(mv);
    p = held.data();
    rs = static_cast<ptrdiff_t>(n);
    cs = 1;
  }
  T* py = y.data();
  const bool avx2 = simd::has_avx2(), avx512 = simd::has_avx512();
  if (cs == 1) {
    if constexpr (kWideMatVec<T>)
      if (avx512 && m * n * sizeof(T) <= kAheadEightsBytes) {
        near_row_sums_avx512(p, rs, m, x.p, n, py);
        return y;
      }
    const bool par = m * n * sizeof(T) >= kMatVecRowBytes;
    const size_t per = std::max<size_t>(16, kRowTask / n);  // rows a task
    const size_t nb = (m + per - 1) / per;
    auto rows = [&](size_t b, size_t e) {
      const size_t r0 = b * per, r1 = std::min(m, e * per);
      if constexpr (kWideMatVec<T>)
        if (avx512) return row_sums_avx512(p, rs, m, r0, r1, x.p, n, py);
      if (avx2)
        row_sums_avx2(p, rs, m, r0, r1, x.p, n, py);
      else
        row_sums_base(p, rs, m, r0, r1, x.p, n, py);
    };
    if (!par || nb == 1)
      rows(0, nb);
    else
      pool::parallel_for(nb, rows);
    return y;
  }
  // a block a thread, each as long as the cache allows and at least
  // kColMin long (shorter strips of the columns stream poorly)
  const bool par = m * n >= kMatVecCols;
  const size_t tasks = par ? pool::num_threads() : 1;
  const size_t h = std::min(kColBlock<T>, std::max<size_t>(kColMin, ((m + tasks - 1) / tasks + 15) / 16 * 16));
  const size_t nb = (m + h - 1) / h;
  auto blocks = [&](size_t b, size_t e) {
    // column_sums_w sets the sums itself; a small product's sums on the
    // stack (the allocation took 7-12% of v @ A at 50 x 50 and 100 x 100)
    constexpr size_t kStackSums = size_t(16) << 10;
    alignas(64) T local[kStackSums / sizeof(T)];
    const size_t need = kSums * std::min(h, m);
    const std::unique_ptr<T[]> held(need * sizeof(T) <= kStackSums ? nullptr : new T[need]);
    T* const acc = held ? held.get() : local;
    for (size_t i = b; i < e; ++i) {
      const size_t r0 = i * h, len = std::min(h, m - r0);
      if constexpr (kWideMatVec<T>)
        if (avx512) {
          column_sums_avx512(p + static_cast<ptrdiff_t>(r0), cs, n, x.p, py + r0, len, acc);
          continue;
        }
      if (avx2)
        column_sums_avx2(p + static_cast<ptrdiff_t>(r0), cs, n, x.p, py + r0, len, acc);
      else
        column_sums_base(p + static_cast<ptrdiff_t>(r0), cs, n, x.p, py + r0, len, acc);
    }
  };
  if (!par || nb == 1)
    blocks(0, nb);
  else
    pool::parallel_for(nb, blocks);
  return y;
}

// The cut of a large product into pieces for the pool: blocks of rows of A
// times blocks of columns of B.  `want` pieces (a power of two), laid out so
// that the pieces together pack as little as they can (each packs its rows
// of A and its columns of B).
struct Cut {
  size_t rows = 0, cols = 0;  // block lengths
};

Cut cut_into(size_t m, size_t n, size_t want) {
  const size_t gm = (m + kGranule - 1) / kGranule, gn = (n + kGranule - 1) / kGranule;
  Cut best{gm * kGranule, gn * kGranule};
  size_t best_pieces = 1, best_pack = m + n;
  for (size_t r = 1; r <= want; r *= 2) {
    const size_t c = want / r;
    const size_t rl = (gm + r - 1) / r, cl = (gn + c - 1) / c;  // block lengths in granules
    const size_t pieces = ((gm + rl - 1) / rl) * ((gn + cl - 1) / cl);
    const size_t pack = std::min(m, rl * kGranule) + std::min(n, cl * kGranule);
    if (pieces > best_pieces || (pieces == best_pieces && pack < best_pack)) {
      best = Cut{rl * kGranule, cl * kGranule};
      best_pieces = pieces;
      best_pack = pack;
    }
  }
  return best;
}

// The cut that fixes the bits: a power of two of pieces, each with at least
// kPieceWork multiply-adds, a function of the shape alone, so the bits never
// depend on the number of threads.
Cut cut_of(size_t m, size_t n, size_t k) {
  const double work = static_cast<double>(m) * static_cast<double>(n) * static_cast<double>(k);
  size_t want = 1;
  while (work >= kShareWork && want < kMaxPieces && work / kPieceWork >= static_cast<double>(2 * want)) want *= 2;
  return cut_into(m, n, want);
}

// The OpenBLAS kernel that runs here.
std::string core_name() {
  const char* core = scipy_openblas_get_corename();
  return core ? core : "";
}

// Whether a float64 product may be cut by the threads there are instead of
// by cut_of: the kernels named here sum every c(i, j) along k in the same
// order wherever its tile lies, so one call, or any cut into pieces, gives
// the bits of cut_of's pieces (checked against every cut_of cut of 70 shapes
// of 2 to 1200, and edges of one row or column, on each kernel).  The AVX-512
// ones have paths for small products (the size of a piece) that sum in
// another order: they keep one call's bits only in the pieces of
// avx512_row_cut_keeps_bits below; other kernels keep cut_of's cut.
bool whole_product_keeps_bits() {
  static const bool keeps = [] {
    const std::string name = core_name();
    return name == "Haswell" || name == "Sandybridge" || name == "Nehalem" || name == "Katmai";
  }();
  return keeps;
}

// float32's Haswell kernel sums the columns of C in another order near the
// end of a call than elsewhere, so any cut into blocks of columns changes
// bits; blocks of rows that are multiples of 12 give one call's bits (checked
// on 60 random shapes of 2 to 900 and thin ones, blocks of 12 to 252 rows).
// Where that holds a float32 product of at least kRowCutMin32 rows is cut by
// rows alone, in blocks of a multiple of 12 rows (where a block starts does
// not matter, as gemm packs its operands first; multiples of 48 left two
// pieces of 256 rows at 144 and 112, and took 1.05 times cut_of's pieces).
constexpr size_t kRowGranule32 = 12;
constexpr size_t kRowCutMin32 = 96;

bool row_cut_keeps_bits_f32() {
  static const bool keeps = core_name() == "Haswell";
  return keeps;
}

// The cut of a product where the cut may follow the threads: one call on one
// thread (pieces run one after another would each pack their operands
// again: at 256^3 they took 1.23 times one call, at 512^3 1.10); else a piece
// a thread, up to kMaxPieces, from kShareKeptWork multiply-adds (80^3) on: a
// power of two of pieces, each with at least kPieceKeptWork (64^3, below
// which a piece costs more on the pool than it saves).  On two threads
// float64's 100^3 took 0.88 of one call, 128^3 0.74, 256^3 and 512^3 0.93 of
// cut_of's eight pieces.
constexpr double kShareKeptWork = double(size_t(1) << 19);
constexpr double kPieceKeptWork = double(size_t(1) << 18);

size_t pieces_for_threads(double work) {
  const size_t threads = pool::num_threads();
  size_t want = 1;
  if (threads > 1 && work >= kShareKeptWork)
    while (want < kMaxPieces && want < threads && work / kPieceKeptWork >= static_cast<double>(2 * want)) want *= 2;
  return want;
}

// OpenBLAS's SkylakeX kernels (its AVX-512 ones) sum a product of at most
// 100^3 multiply-adds by a path of their own, in another order, and
// float64's the rows of a tile of C that it does not fill in yet another: a
// cut into blocks of columns, or into blocks of rows of a multiple of 4, 8
// or 16, changed bits.  Blocks of rows that are multiples of 12 with at
// least kRowPieceWork multiply-adds each (the last one too) gave one call's
// bits on 3000 cuts of 120 random shapes of 2 to 2000 in float64, and 2400
// cuts of 105 shapes in float32.  There the cut follows the threads again, by
// rows alone: one call on one thread, where cut_of's pieces took 1.13-1.18
// times numpy's product from 256^3 to 512^3 (float32 1.08-1.18).
constexpr size_t kRowGranuleAvx512 = 12;
constexpr double kRowPieceWork = double(size_t(1) << 21);

bool avx512_row_cut_keeps_bits() {
  static const bool keeps = core_name() == "SkylakeX";
  return keeps;
}

// Blocks of rows (a multiple of `granule`) for up to `want` pieces, halved
// until every piece, the last included, has at least `least` multiply-adds.
Cut row_cut(size_t m, size_t n, size_t k, size_t want, size_t granule, double least) {
  const size_t g = (m + granule - 1) / granule;
  const double row_work = static_cast<double>(n) * static_cast<double>(k);
  for (; want > 1; want /= 2) {
    const size_t rows = (g + want - 1) / want * granule;
    const size_t last = m - (m - 1) / rows * rows;
    if (static_cast<double>(last) * row_work >= least) return Cut{rows, n};
  }
  return Cut{m, n};
}

template <class T>
Cut cut_for(size_t m, size_t n, size_t k) {
  const double work = static_cast<double>(m) * static_cast<double>(n) * static_cast<double>(k);
  // only products the pool may share ask it (asking starts its threads)
  if (work < kShareKeptWork) return Cut{m, n};
  if constexpr (std::is_same_v<T, double>) {
    if (whole_product_keeps_bits()) return cut_into(m, n, pieces_for_threads(work));
  } else {
    if (m >= kRowCutMin32 && row_cut_keeps_bits_f32()) return row_cut(m, n, k, pieces_for_threads(work), kRowGranule32, 0);
  }
  if (avx512_row_cut_keeps_bits())
    return row_cut(m, n, k, pieces_for_threads(work), kRowGranuleAvx512, kRowPieceWork);
  return cut_of(m, n, k);
}

// ---------------------------------------------------------------- small products
//
// A product of at most kDirectWork multiply-adds costs less summed here than
// a BLAS call with the copies it may need: each c(i, j) is the sum over k in
// order, for tiles of up to kTileRows rows of C and two packs of its columns
// (every slot does the scalar code's operations, each step one fused
// multiply-add rounded once, so no bit depends on the width or the
// processor), with A read in place in any layout and B in place when its rows
// have unit step.  Rows and columns that do not fill a last tile are summed
// by a tile that overlaps the one before: it computes some elements again,
// to the same bits, instead of a narrow or scalar pass.
constexpr size_t kDirectWork = size_t(3) << 16;
constexpr size_t kTileRows = 6;  // direct_strip takes the 1 to 5 rows below one tile as a tile of their own

// An element of A in every slot.  AVX2 reads it straight into all slots (one
// instruction that the load unit runs); the generic splat of a loaded value
// takes GCC three, on the same ports as the products.  Called only from
// code built for AVX2 (the kernel is flattened into it).
template <class T, int W>
struct SplatLoad {
  VX_INLINE static vx::Pack<T, W> at(const T* p) { return vx::splat<T, W>(*p); }
};
template <class T, int W>
struct SplatLoadAvx2 {
  [[gnu::target("avx2")]] static inline vx::Pack<T, W> at(const T* p) {
    if constexpr (sizeof(T) == 8)
      return reinterpret_cast<vx::Pack<T, W>>(_mm256_broadcast_sd(p));
    else
      return reinterpret_cast<vx::Pack<T, W>>(_mm256_broadcast_ss(p));
  }
};
template <class T, int W>
struct SplatLoadAvx512 {
  [[gnu::target(VX_AVX512)]] static inline vx::Pack<T, W> at(const T* p) {
    if constexpr (sizeof(T) == 8)
      return reinterpret_cast<vx::Pack<T, W>>(_mm512_set1_pd(*p));
    else
      return reinterpret_cast<vx::Pack<T, W>>(_mm512_set1_ps(*p));
  }
};
// s + a b rounded once.  Where AVX-512 is, a separate multiply and add took
// 1.05-1.12 times the time of OpenBLAS's fused kernels from 32 x 32 to
// 57 x 57.  The walk without vectors calls std::fma lane by lane for the same
// bits (the processor's instruction behind a call, about 12 times the time of
// that walk's separate multiply and add; only processors without AVX2 and FMA,
// and the tests' scalar cap, take it).
template <class T, int W>
struct Madd {
  VX_INLINE static vx::Pack<T, W> at(vx::Pack<T, W> s, vx::Pack<T, W> a, vx::Pack<T, W> b) {
    if constexpr (W == 1) {
      return std::fma(a, b, s);
    } else {
      for (int i = 0; i < W; ++i) s[i] = std::fma(a[i], b[i], s[i]);
      return s;
    }
  }
};
template <class T, int W>
struct MaddAvx2 {
  using P = vx::Pack<T, W>;
  [[gnu::target("avx2,fma")]] static inline P at(P s, P a, P b) {
    if constexpr (sizeof(T) == 8)
      return reinterpret_cast<P>(_mm256_fmadd_pd(reinterpret_cast<__m256d>(a), reinterpret_cast<__m256d>(b),
                                                 reinterpret_cast<__m256d>(s)));
    else
      return reinterpret_cast<P>(_mm256_fmadd_ps(reinterpret_cast<__m256>(a), reinterpret_cast<__m256>(b),
                                                 reinterpret_cast<__m256>(s)));
  }
};
template <class T, int W>
struct MaddAvx512 {
  using P = vx::Pack<T, W>;
  [[gnu::target(VX_AVX512)]] static inline P at(P s, P a, P b) {
    if constexpr (sizeof(T) == 8)
      return reinterpret_cast<P>(_mm512_fmadd_pd(reinterpret_cast<__m512d>(a), reinterpret_cast<__m512d>(b),
                                                 reinterpret_cast<__m512d>(s)));
    else
      return reinterpret_cast<P>(_mm512_fmadd_ps(reinterpret_cast<__m512>(a), reinterpret_cast<__m512>(b),
                                                 reinterpret_cast<__m512>(s)));
  }
};
template <class T, int W>
using MaddOf = std::conditional_t<W * sizeof(T) == 64, MaddAvx512<T, W>,
                                  std::conditional_t<W * sizeof(T) == 32, MaddAvx2<T, W>, Madd<T, W>>>;

template <class T, int W>
using SplatOf = std::conditional_t<W * sizeof(T) == 64, SplatLoadAvx512<T, W>,
                                   std::conditional_t<W * sizeof(T) == 32, SplatLoadAvx2<T, W>, SplatLoad<T, W>>>;

// R rows x NP packs of C (row stride ldc) from R rows of A and NP packs of
// columns of B.
template <class T, int W, size_t R, size_t NP>
VX_INLINE void direct_tile(const T* a, ptrdiff_t ar, ptrdiff_t ak, size_t k, const T* b, ptrdiff_t bs, T* c,
                           size_t ldc) {
  using P = vx::Pack<T, W>;
  P s[R][NP];
  for (size_t r = 0; r < R; ++r)
    for (size_t q = 0; q < NP; ++q) s[r][q] = vx::splat<T, W>(T(0));
  for (size_t kk = 0; kk < k; ++kk, a += ak, b += bs) {
    P bv[NP];
    for (size_t q = 0; q < NP; ++q) bv[q] = vx::load<T, W>(b + q * W);
    for (size_t r = 0; r < R; ++r) {
      const P av = SplatOf<T, W>::at(a + static_cast<ptrdiff_t>(r) * ar);
      for (size_t q = 0; q < NP; ++q) s[r][q] = MaddOf<T, W>::at(s[r][q], av, bv[q]);
    }
  }
  for (size_t r = 0; r < R; ++r)
    for (size_t q = 0; q < NP; ++q) vx::store<T, W>(c + r * ldc + q * W, positive_nan_pack<T, W>(s[r][q]));
}

// Rows [i, i + R) and columns [j, j + NP W) of C.
template <class T, int W, size_t R, size_t NP>
VX_INLINE void direct_at(const NdView<const T>& a, const T* b, ptrdiff_t bs, size_t n, size_t i, size_t j, T* c) {
  const ptrdiff_t ar = a.strides[0];
  direct_tile<T, W, R, NP>(a.ptr + static_cast<ptrdiff_t>(i) * ar, ar, a.strides[1], a.shape[1], b + j, bs,
                           c + i * n + j, n);
}

// Columns [j, j + NP W) of every row of C.
template <class T, int W, size_t NP>
VX_INLINE void direct_strip(const NdView<const T>& a, const T* b, ptrdiff_t bs, size_t n, size_t j, T* c) {
  const size_t m = a.shape[0];
  size_t i = 0;
  for (; i + kTileRows <= m; i += kTileRows) direct_at<T, W, kTileRows, NP>(a, b, bs, n, i, j, c);
  if (i == m) return;
  if (i > 0) {
    if (m - i > 4)
      direct_at<T, W, kTileRows, NP>(a, b, bs, n, m - kTileRows, j, c);
    else
      direct_at<T, W, 4, NP>(a, b, bs, n, m - 4, j, c);
    return;
  }
  // fewer rows than one tile: one tile of them all, so that each step along
  // k has as many sums as rows in flight (a chain of fused steps waits on
  // each one; a row at a time took up to 1.2 times as long at k = 100)
  static_assert(kTileRows == 6);
  switch (m) {
    case 1: return direct_at<T, W, 1, NP>(a, b, bs, n, 0, j, c);
    case 2: return direct_at<T, W, 2, NP>(a, b, bs, n, 0, j, c);
    case 3: return direct_at<T, W, 3, NP>(a, b, bs, n, 0, j, c);
    case 4: return direct_at<T, W, 4, NP>(a, b, bs, n, 0, j, c);
    default: return direct_at<T, W, 5, NP>(a, b, bs, n, 0, j, c);
  }
}

template <class T, int W>
VX_INLINE void direct_w(const NdView<const T>& a, const T* b, ptrdiff_t bs, size_t n, T* c) {
  if constexpr (W > 1) {
    // fewer columns than one pack holds: narrower packs
    if (n < size_t(W)) return direct_w<T, W / 2>(a, b, bs, n, c);
  }
  constexpr size_t S = 2 * W;
  size_t j = 0;
  for (; j + S <= n; j += S) direct_strip<T, W, 2>(a, b, bs, n, j, c);
  if (j == n) return;
  if (n - j <= size_t(W)) {
    direct_strip<T, W, 1>(a, b, bs, n, n - W, c);
  } else if (n >= S) {
    direct_strip<T, W, 2>(a, b, bs, n, n - S, c);
  } else {
    direct_strip<T, W, 1>(a, b, bs, n, 0, c);
    direct_strip<T, W, 1>(a, b, bs, n, n - W, c);
  }
}
// Each build starts on a 64-byte boundary: where its loops fell in memory
// moved the time of products of 16 to 56 by up to 10% when code before them
// changed.
template <class T>
[[gnu::target("avx2,fma"), gnu::flatten, gnu::aligned(64)]] void direct_avx2(const NdView<const T>& a, const T* b,
                                                                           ptrdiff_t bs, size_t n, T* c) {
  direct_w<T, 32 / sizeof(T)>(a, b, bs, n, c);
}
// Eights (sixteens of float32) where AVX-512 is: the same sums, each c(i, j)
// along k in order, so the bits are those of the narrower walks.
template <class T>
[[gnu::target(VX_AVX512), gnu::flatten, gnu::aligned(64)]] void direct_avx512(const NdView<const T>& a, const T* b,
                                                                                ptrdiff_t bs, size_t n, T* c) {
  direct_w<T, 64 / sizeof(T)>(a, b, bs, n, c);
}
template <class T>
[[gnu::flatten, gnu::aligned(64)]] void direct_base(const NdView<const T>& a, const T* b, ptrdiff_t bs, size_t n,
                                                    T* c) {
  direct_w<T, 16 / sizeof(T)>(a, b, bs, n, c);
}

// The AVX2 walk fuses its steps: a processor with AVX2 and without FMA takes
// the walk without vectors.
bool has_fma() {
  static const bool yes = __builtin_cpu_supports("fma");
  return yes;
}

// C (m x n) = A (m x k) B (k x n) for products of at most kDirectWork.
template <class T>
NdArray<T> direct_gemm(const NdView<const T>& a, const NdView<const T>& bv) {
  const size_t m = a.shape[0], k = a.shape[1], n = bv.shape[1];
  NdArray<T> c = NdArray<T>::uninit(Shape{m, n});
  if (m == 0 || n == 0) return c;
  // B in place when its rows have unit step (steps along axes of length 1
  // never matter)
  const bool in_place = n <= 1 || bv.strides[1] == 1;
  const NdArray<T> held = in_place ? NdArray<T>() : row_major_copy(bv);
  const T* b = in_place ? bv.ptr : held.data();
  const ptrdiff_t bs = !in_place || k <= 1 ? static_cast<ptrdiff_t>(n) : bv.strides[0];
  if (simd::has_avx512())
    direct_avx512(a, b, bs, n, c.data());
  else if (simd::has_avx2() && has_fma())
    direct_avx2(a, b, bs, n, c.data());
  else
    direct_base(a, b, bs, n, c.data());
  // each width's build orders the operands of a NaN times a NaN in its own
  // way (and so does the walk over A in each layout): the tiles write NaNs
  // as the matrix-vector products write them
  return c;
}

// C (m x n) = A (m x k) B (k x n), row-major.
template <class T>
NdArray<T> blas_gemm(const NdView<const T>& av, const NdView<const T>& bv) {
  const size_t m = av.shape[0], k = av.shape[1], n = bv.shape[1];
  NdArray<T> c = NdArray<T>::uninit(Shape{m, n});
  if (m == 0 || n == 0) return c;
  if (k == 0) {
    std::fill(c.data(), c.data() + m * n, T(0));
    return c;
  }
  blas_int(static_cast<int64_t>(m));
  blas_int(static_cast<int64_t>(n));
  blas_int(static_cast<int64_t>(k));
  const auto [a, b] = as_mats(av, bv);
  const int ik = static_cast<int>(k), lda = static_cast<int>(a.ld), ldb = static_cast<int>(b.ld);
  const int ldc = static_cast<int>(n);
  const Cut cut = cut_for<T>(m, n, k);
  const size_t nr = (m + cut.rows - 1) / cut.rows, nc = (n + cut.cols - 1) / cut.cols;
  auto piece = [&](size_t i) {
    const size_t r0 = (i / nc) * cut.rows, r1 = std::min(m, r0 + cut.rows);
    const size_t c0 = (i % nc) * cut.cols, c1 = std::min(n, c0 + cut.cols);
    Blas<T>::gemm(static_cast<int>(r1 - r0), static_cast<int>(c1 - c0), ik, a.p + r0 * a.ld, lda, b.p + c0, ldb,
                  c.data() + r0 * n + c0, ldc);
  };
  if (nr * nc == 1)
    piece(0);
  else
    pool::parallel_tasks(nr * nc, piece);
  return c;
}

// ---------------------------------------------------------------- integers
//
// Sums and products wrap (unsigned arithmetic modulo 2^N), so any order of
// the sums gives the same result.

template <class T>
using Wrap = std::make_unsigned_t<T>;

template <class T>
T int_inner(const T* a, ptrdiff_t sa, const T* b, ptrdiff_t sb, size_t n) {
  Wrap<T> acc = 0;
  for (size_t i = 0; i < n; ++i) {
    const ptrdiff_t j = static_cast<ptrdiff_t>(i);
    acc = static_cast<Wrap<T>>(acc + static_cast<Wrap<T>>(a[j * sa]) * static_cast<Wrap<T>>(b[j * sb]));
  }
  return static_cast<T>(acc);
}

template <class T>
NdArray<T> int_gemv(const NdView<const T>& a, const NdView<const T>& x) {
  const size_t m = a.shape[0], k = a.shape[1];
  NdArray<T> y = NdArray<T>::uninit(Shape{m});
  T* py = y.data();
  in_blocks(m, m * k, [&](size_t r0, size_t r1) {
    for (size_t i = r0; i < r1; ++i)
      py[i] = int_inner(a.ptr + static_cast<ptrdiff_t>(i) * a.strides[0], a.strides[1], x.ptr, x.strides[0], k);
  });
  return y;
}

template <class T>
NdArray<T> int_gemm(const NdView<const T>& a, const NdView<const T>& bv) {
  const size_t m = a.shape[0], k = a.shape[1], n = bv.shape[1];
  NdArray<T> c = NdArray<T>::uninit(Shape{m, n});
  if (m == 0 || n == 0) return c;
  // rows of B adjacent in memory, so the innermost loop runs along them
  const NdArray<T> b = bv.is_c_contiguous() ? NdArray<T>() : row_major_copy(bv);
  const T* pbv = bv.is_c_contiguous() ? bv.ptr : b.data();
  Wrap<T>* pc = reinterpret_cast<Wrap<T>*>(c.data());
  const Wrap<T>* pb = reinterpret_cast<const Wrap<T>*>(pbv);
  in_blocks(m, m * n * k, [&](size_t r0, size_t r1) {
    for (size_t i = r0; i < r1; ++i) {
      Wrap<T>* row = pc + i * n;
      std::fill(row, row + n, Wrap<T>(0));
      for (size_t kk = 0; kk < k; ++kk) {
        const Wrap<T> aik = static_cast<Wrap<T>>(
            a.ptr[static_cast<ptrdiff_t>(i) * a.strides[0] + static_cast<ptrdiff_t>(kk) * a.strides[1]]);
        const Wrap<T>* brow = pb + kk * n;
        for (size_t j = 0; j < n; ++j) row[j] = static_cast<Wrap<T>>(row[j] + aik * brow[j]);
      }
    }
  });
  return c;
}

// ---------------------------------------------------------------- operand types

[[noreturn]] void cannot_dot() { refuse_type("can not dot this type of expression"); }

using Kind = OperandKind;

template <class T>
ArrOk dot_as(const ArrOk& l, const ArrOk& r) {
  // an operand of the type already is read where it is (no storage copied)
  std::optional<ArbArray<T>> cl, cr;
  const ArbArray<T>& a = l.is<T>() ? l.get<T>() : cl.emplace(cast_arr<T>(l.view()));
  const ArbArray<T>& b = r.is<T>() ? r.get<T>() : cr.emplace(cast_arr<T>(r.view()));
  return ArrOk(dot<T>(a.view(), b.view()));
}

}  // namespace

template <class T>
NdArray<T> dot(const NdView<const T>& a, const NdView<const T>& b) {
  const size_t da = a.ndim(), db = b.ndim();
  if (da < 1 || da > 2 || db < 1 || db > 2) throw StrError(kDotDims);
  constexpr bool blas = std::is_floating_point_v<T>;
  if constexpr (blas) blas_one_thread();
  if (da == 1 && db == 1) {
    if (a.shape[0] != b.shape[0]) mismatch(a.shape, b.shape);
    if constexpr (blas)
      return NdArray<T>::scalar(vector_inner(as_vec(a), as_vec(b)));
    else
      return NdArray<T>::scalar(int_inner(a.ptr, a.strides[0], b.ptr, b.strides[0], a.shape[0]));
  }
  if (da == 2 && db == 1) {
    if (a.shape[1] != b.shape[0]) mismatch(a.shape, b.shape);
    if constexpr (blas)
      return mat_vec(a, b);
    else
      return int_gemv(a, b);
  }
  if (da == 1) {
    // x (k) . B (k x n) = B^T x
    if (a.shape[0] != b.shape[0]) mismatch(a.shape, b.shape);
    if constexpr (blas)
      return mat_vec(b.reversed_axes(), a);
    else
      return int_gemv(b.reversed_axes(), a);
  }
  if (a.shape[1] != b.shape[0]) mismatch(a.shape, b.shape);
  if constexpr (blas) {
    // A (m x k) . b (k x 1) and a (1 x k) . B (k x n) are matrix-vector
    // products: summed as with a vector operand (the same bits), without the
    // operand copies and the call that BLAS would cost
    auto shaped = [](NdArray<T> y, Shape s) {
      y.view = NdView<T>(y.data(), std::move(s));
      return y;
    };
    if (b.shape[1] == 1) return shaped(mat_vec(a, b.index_axis(1, 0)), Shape{a.shape[0], 1});
    if (a.shape[0] == 1) return shaped(mat_vec(b.reversed_axes(), a.index_axis(0, 0)), Shape{1, b.shape[1]});
    const double work = static_cast<double>(a.shape[0]) * static_cast<double>(a.shape[1]) * static_cast<double>(b.shape[1]);
    if (work <= static_cast<double>(kDirectWork)) return direct_gemm(a, b);
    return blas_gemm(a, b);
  } else {
    return int_gemm(a, b);
  }
}

template NdArray<double> dot<double>(const NdView<const double>&, const NdView<const double>&);
template NdArray<float> dot<float>(const NdView<const float>&, const NdView<const float>&);
template NdArray<int32_t> dot<int32_t>(const NdView<const int32_t>&, const NdView<const int32_t>&);
template NdArray<int64_t> dot<int64_t>(const NdView<const int64_t>&, const NdView<const int64_t>&);
template NdArray<uint64_t> dot<uint64_t>(const NdView<const uint64_t>&, const NdView<const uint64_t>&);

ArrOk matmul(const ArrOk& left, const ArrOk& right) {
  const DataType a = left.dtype(), b = right.dtype();
  const bool na = dtype_is_int(a) || dtype_is_float(a), nb = dtype_is_int(b) || dtype_is_float(b);
  if (!na && !nb) cannot_dot();
  const bool floats = dtype_is_float(a) || dtype_is_float(b);
  Kind ka = operand_kind(left, floats), kb = operand_kind(right, floats);
  if (ka == Kind::Bool) ka = kb;
  if (kb == Kind::Bool) kb = ka;
  if (ka == Kind::F64 || kb == Kind::F64 || ((ka == Kind::F32) != (kb == Kind::F32)))
    return dot_as<double>(left, right);
  if (ka == Kind::F32) return dot_as<float>(left, right);
  if (ka == kb) {
    if (ka == Kind::I32) return dot_as<int32_t>(left, right);
    if (ka == Kind::U64) return dot_as<uint64_t>(left, right);
  }
  // I32 with I64, and Usize with a signed integer: I64 (the bits of a
  // wrapping product are the same read either way)
  return dot_as<int64_t>(left, right);
}

}  // namespace vornix
