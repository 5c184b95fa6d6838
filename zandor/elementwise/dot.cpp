#include "dot.hpp"

#include <algorithm>
#include <string>
#include <type_traits>

#include "zandor/base/blas.hpp"
#include "zandor/base/pool.hpp"
#include "cast.hpp"
#include "operand_kind.hpp"

namespace vornix {

namespace {

constexpr const char* kDotDims = "dot for this dim is not suppported";

// Products at least this large (multiply-adds) are cut into blocks for the
// pool; matrix-vector products, which read each element once, earlier.
constexpr size_t kSplitWork = size_t(1) << 22;
constexpr size_t kSplitVector = size_t(1) << 19;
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
  static void gemv(int trans, int m, int n, const double* a, int lda, const double* x, double* y) {
    scipy_cblas_dgemv(VornixRowMajor, trans, m, n, 1.0, a, lda, x, 1, 0.0, y, 1);
  }
};
template <>
struct Blas<float> {
  static void gemm(int m, int n, int k, const float* a, int lda, const float* b, int ldb, float* c, int ldc) {
    scipy_cblas_sgemm(VornixRowMajor, VornixNoTrans, VornixNoTrans, m, n, k, 1.0f, a, lda, b, ldb, 0.0f, c, ldc);
  }
  static void gemv(int trans, int m, int n, const float* a, int lda, const float* x, float* y) {
    scipy_cblas_sgemv(VornixRowMajor, trans, m, n, 1.0f, a, lda, x, 1, 0.0f, y, 1);
  }
};

// A row-major copy of a matrix, a strip of columns at a time: the strip
// holds as many columns as one cache line holds elements, so a
// column-major source is read a line per column and every line of the
// copy is written whole (reading it row by row instead would touch a new
// page, and with power-of-two strides the same cache set, per element).
template <class T>
NdArray<T> row_major_copy(const NdView<const T>& v) {
  const size_t rows = v.shape[0], cols = v.shape[1];
  NdArray<T> out = NdArray<T>::uninit(Shape{rows, cols});
  constexpr size_t kStrip = std::max<size_t>(1, 64 / sizeof(T));
  T* o = out.data();
  const ptrdiff_t s0 = v.strides[0], s1 = v.strides[1];
  for (size_t j0 = 0; j0 < cols; j0 += kStrip) {
    const size_t j1 = std::min(cols, j0 + kStrip);
    for (size_t i = 0; i < rows; ++i) {
      const T* src = v.ptr + static_cast<ptrdiff_t>(i) * s0;
      for (size_t j = j0; j < j1; ++j) o[i * cols + j] = src[static_cast<ptrdiff_t>(j) * s1];
    }
  }
  return out;
}

// BLAS kernels pick their paths, and with them the order of their sums, by
// the step between rows and by the alignment of the memory they are handed.
// So every operand reaches BLAS in one canonical form: rows next to each other
// (the step between rows is the row length) starting on a 64-byte boundary,
// as our own buffers do; anything else is copied into that form first.  A
// result then depends on the values alone, never on the operands' layout.
constexpr uintptr_t kBlasAlign = 64;

template <class T>
bool blas_aligned(const T* p) {
  return reinterpret_cast<uintptr_t>(p) % kBlasAlign == 0;
}

// A matrix as BLAS reads it: row-major, contiguous, aligned.
template <class T>
struct Mat {
  const T* p = nullptr;
  size_t rows = 0, cols = 0, ld = 1;
  NdArray<T> held;
};

template <class T>
Mat<T> as_mat(const NdView<const T>& v) {
  Mat<T> m;
  m.rows = v.shape[0];
  m.cols = v.shape[1];
  m.p = v.ptr;
  m.ld = std::max<size_t>(m.cols, 1);
  // steps along axes of length 1 never matter
  const bool rows_next = m.cols <= 1 || v.strides[1] == 1;
  const bool no_gaps = m.rows <= 1 || v.strides[0] == static_cast<ptrdiff_t>(m.ld);
  if (!(rows_next && no_gaps && blas_aligned(v.ptr))) {
    m.held = row_major_copy(v);
    m.p = m.held.data();
  }
  return m;
}

// A vector with unit step, aligned for BLAS unless `any_start` (copied when it
// is not).
template <class T>
struct Vec {
  const T* p = nullptr;
  size_t n = 0;
  NdArray<T> held;
};
template <class T>
Vec<T> as_vec(const NdView<const T>& v, bool any_start = false) {
  Vec<T> out;
  out.n = v.shape[0];
  if ((out.n <= 1 || v.strides[0] == 1) && (any_start || blas_aligned(v.ptr))) {
    out.p = v.ptr;
  } else {
    out.held = map_row_major<T>(v, [](const T& x) { return x; });
    out.p = out.held.data();
  }
  return out;
}

// Runs f(begin, end) over blocks of [0, dim) on the pool when the work is large.
template <class F>
void in_blocks(size_t dim, size_t work, F&& f, size_t threshold = kSplitWork) {
  const size_t bs = block_of(dim);
  if (work < threshold || dim < 2 * bs) {
    f(size_t(0), dim);
    return;
  }
  const size_t nb = (dim + bs - 1) / bs;
  pool::parallel_for(nb, [&](size_t b, size_t e) {
    for (size_t i = b; i < e; ++i) f(i * bs, std::min(dim, (i + 1) * bs));
  });
}

// The inner product of a stretch of two vectors of unit step: position i goes
// to running sum i mod 16, and the sums meet in a fixed tree.  Summed here
// rather than by BLAS, whose path depends on where the vectors start in
// memory, so a vector anywhere gives the same bits without an aligned copy
// (a copy would cost more than the product).
template <class T>
T stretch_inner(const T* x, const T* y, size_t n) {
  constexpr size_t kSums = 16;
  T acc[kSums] = {};
  size_t i = 0;
  for (; i + kSums <= n; i += kSums)
    for (size_t j = 0; j < kSums; ++j) acc[j] += x[i + j] * y[i + j];
  for (size_t j = 0; i + j < n; ++j) acc[j] += x[i + j] * y[i + j];
  for (size_t w = kSums / 2; w >= 1; w /= 2)
    for (size_t j = 0; j < w; ++j) acc[j] += acc[j + w];
  return acc[0];
}

template <class T>
T vector_inner(const Vec<T>& x, const Vec<T>& y) {
  const size_t n = x.n;
  if (n < kDotSplit) return stretch_inner(x.p, y.p, n);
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
  return acc;
}

// y = A x (m), or with `trans` y = A^T x (n), A being m x n.  Large
// products run on the pool: A x in blocks of rows of A (each a part of y);
// A^T x as sums over blocks of rows of A, each block giving a whole partial
// y, added in block order (each block then reads whole rows).
template <class T>
NdArray<T> blas_gemv(const Mat<T>& a, const Vec<T>& x, bool trans) {
  const size_t m = a.rows, n = a.cols;
  const size_t out = trans ? n : m, inner = trans ? m : n;
  NdArray<T> y = NdArray<T>::uninit(Shape{out});
  if (out == 0) return y;
  if (inner == 0) {
    std::fill(y.data(), y.data() + out, T(0));
    return y;
  }
  blas_int(static_cast<int64_t>(m));
  blas_int(static_cast<int64_t>(n));
  blas_int(static_cast<int64_t>(a.ld));
  const int lda = static_cast<int>(a.ld);
  if (!trans) {
    in_blocks(m, m * n, [&](size_t r0, size_t r1) {
      Blas<T>::gemv(VornixNoTrans, static_cast<int>(r1 - r0), static_cast<int>(n), a.p + r0 * a.ld, lda, x.p,
                    y.data() + r0);
    }, kSplitVector);
    return y;
  }
  const size_t bs = block_of(m);
  if (m * n < kSplitVector || m < 2 * bs) {
    Blas<T>::gemv(VornixTrans, static_cast<int>(m), static_cast<int>(n), a.p, lda, x.p, y.data());
    return y;
  }
  const size_t nb = (m + bs - 1) / bs;
  NdArray<T> partials = NdArray<T>::uninit(Shape{nb * n});  // aligned, as BLAS's output
  T* part = partials.data();
  pool::parallel_for(nb, [&](size_t b, size_t e) {
    for (size_t i = b; i < e; ++i) {
      const size_t r0 = i * bs, r1 = std::min(m, r0 + bs);
      Blas<T>::gemv(VornixTrans, static_cast<int>(r1 - r0), static_cast<int>(n), a.p + r0 * a.ld, lda, x.p + r0,
                    part + i * n);
    }
  });
  T* py = y.data();
  std::copy(part, part + n, py);
  for (size_t i = 1; i < nb; ++i) {
    const T* pp = part + i * n;
    for (size_t j = 0; j < n; ++j) py[j] += pp[j];
  }
  return y;
}

// C (m x n) = A (m x k) B (k x n), row-major.
template <class T>
NdArray<T> blas_gemm(const Mat<T>& a, const Mat<T>& b) {
  const size_t m = a.rows, k = a.cols, n = b.cols;
  NdArray<T> c = NdArray<T>::uninit(Shape{m, n});
  if (m == 0 || n == 0) return c;
  if (k == 0) {
    std::fill(c.data(), c.data() + m * n, T(0));
    return c;
  }
  blas_int(static_cast<int64_t>(m));
  blas_int(static_cast<int64_t>(n));
  blas_int(static_cast<int64_t>(k));
  const int ik = static_cast<int>(k), lda = static_cast<int>(a.ld), ldb = static_cast<int>(b.ld);
  const int ldc = static_cast<int>(n);
  const size_t work = m * n * k;
  if (m >= n) {
    in_blocks(m, work, [&](size_t r0, size_t r1) {
      Blas<T>::gemm(static_cast<int>(r1 - r0), static_cast<int>(n), ik, a.p + r0 * a.ld, lda, b.p, ldb,
                    c.data() + r0 * n, ldc);
    });
  } else {
    in_blocks(n, work, [&](size_t c0, size_t c1) {
      Blas<T>::gemm(static_cast<int>(m), static_cast<int>(c1 - c0), ik, a.p, lda, b.p + c0, ldb, c.data() + c0, ldc);
    });
  }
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
  const ArbArray<T> a = cast_arr<T>(l.view()), b = cast_arr<T>(r.view());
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
      return NdArray<T>::scalar(vector_inner(as_vec(a, true), as_vec(b, true)));
    else
      return NdArray<T>::scalar(int_inner(a.ptr, a.strides[0], b.ptr, b.strides[0], a.shape[0]));
  }
  if (da == 2 && db == 1) {
    if (a.shape[1] != b.shape[0]) mismatch(a.shape, b.shape);
    if constexpr (blas)
      return blas_gemv(as_mat(a), as_vec(b), false);
    else
      return int_gemv(a, b);
  }
  if (da == 1) {
    // x (k) . B (k x n) = B^T x
    if (a.shape[0] != b.shape[0]) mismatch(a.shape, b.shape);
    if constexpr (blas)
      return blas_gemv(as_mat(b), as_vec(a), true);
    else
      return int_gemv(b.reversed_axes(), a);
  }
  if (a.shape[1] != b.shape[0]) mismatch(a.shape, b.shape);
  if constexpr (blas)
    return blas_gemm(as_mat(a), as_mat(b));
  else
    return int_gemm(a, b);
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
