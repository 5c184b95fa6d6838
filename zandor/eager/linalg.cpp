#include "linalg.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>

#include "zandor/base/blas.hpp"
#include "zandor/base/cpu.hpp"
#include "zandor/base/pack.hpp"

namespace vornix::linalg {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kEps = std::numeric_limits<double>::epsilon();

std::string shape_text(const Shape& s) {
  std::string out = "[";
  for (size_t i = 0; i < s.size(); ++i) out += (i ? ", " : "") + std::to_string(s[i]);
  return out + "]";
}

// One axis read as a single column.
NdView<const double> as_matrix(const NdView<const double>& v) {
  if (v.ndim() == 1) return NdView<const double>(v.ptr, Shape{v.shape[0], 1}, Strides{v.strides[0], 1});
  return v;
}

// The exponent bits of a double plus one at their lowest place: the carry
// reaches the sign bit exactly when they are all ones (NaN or infinite).  An
// integer and, add and or, which vectorise on every x86-64 (a 64-bit
// comparison needs SSE4.1).
constexpr uint64_t kExpBits = 0x7ff0000000000000ull;
inline uint64_t nonfinite_mark(double x) {
  uint64_t bits;
  std::memcpy(&bits, &x, sizeof bits);
  return (bits & kExpBits) + (uint64_t{1} << 52);
}
inline bool marks_finite(uint64_t marks) { return (marks >> 63) == 0; }

uint64_t block_marks(const double* p, size_t n) {
  uint64_t bad = 0;
  for (size_t i = 0; i < n; ++i) bad |= nonfinite_mark(p[i]);
  return bad;
}

// True when no element is NaN or infinite.
bool all_finite(const NdView<const double>& v) {
  if (v.empty()) return true;
  if (auto lo = v.contiguous_block()) return marks_finite(block_marks(*lo, v.size()));
  uint64_t bad = 0;
  for_each_ptr(v, [&](const double* p) { bad |= nonfinite_mark(*p); });
  return marks_finite(bad);
}

// Rows of unit step turned into columns in W x W tiles (a load per row, a
// transpose, a store per column), the marks of every value or-ed into `bad`.
// Columns go in chunks of kChunk, so that the output lines being filled stay
// in the caches while the rows are read in order.  Rows and columns beyond
// whole tiles are left to the caller.
template <int W>
[[gnu::always_inline]] inline void rows_to_columns(const double* src, ptrdiff_t rs, size_t rows, size_t cols,
                                                   double* dst, size_t ld, uint64_t& bad) {
  using P = vx::Pack<double, W>;
  using U = vx::Pack<uint64_t, W>;
  constexpr size_t kChunk = 64;
  U marks{};
  for (size_t j0 = 0; j0 < cols; j0 += kChunk) {
    const size_t j1 = std::min(cols, j0 + kChunk);
    for (size_t i = 0; i + W <= rows; i += W) {
      const double* r0 = src + static_cast<ptrdiff_t>(i) * rs;
      for (size_t j = j0; j < j1; j += W) {
        P t[W];
        for (int k = 0; k < W; ++k) t[k] = vx::load<double, W>(r0 + k * rs + static_cast<ptrdiff_t>(j));
        vx::transpose<double, W>(t);
        for (int k = 0; k < W; ++k) {
          vx::store<double, W>(dst + (j + static_cast<size_t>(k)) * ld + i, t[k]);
          U bits;
          std::memcpy(&bits, &t[k], sizeof bits);
          marks |= (bits & kExpBits) + (uint64_t{1} << 52);
        }
      }
    }
  }
  for (int k = 0; k < W; ++k) bad |= marks[k];
}

[[gnu::target("avx2"), gnu::flatten]] void rows_to_columns_avx2(const double* src, ptrdiff_t rs, size_t rows,
                                                                  size_t cols, double* dst, size_t ld, uint64_t& bad) {
  rows_to_columns<4>(src, rs, rows, cols, dst, ld, bad);
}
void rows_to_columns_base(const double* src, ptrdiff_t rs, size_t rows, size_t cols, double* dst, size_t ld,
                          uint64_t& bad) {
  rows_to_columns<2>(src, rs, rows, cols, dst, ld, bad);
}

// Copies a rows x cols view into a column-major buffer with leading dimension
// ld; true when every element copied is finite (the test rides on the copy,
// so the input is read once).  Rows of unit step are turned in tiles; other
// row-major sources are read a few columns at a time so that both sides stay
// sequential.
bool copy_colmajor(const NdView<const double>& v, double* dst, size_t ld) {
  const size_t rows = v.shape[0], cols = v.shape[1];
  const ptrdiff_t rs = v.strides[0], cs = v.strides[1];
  uint64_t bad = 0;
  if (rs == 1 || cols == 1) {
    for (size_t j = 0; j < cols; ++j) {
      const double* src = v.ptr + static_cast<ptrdiff_t>(j) * cs;
      double* d = dst + j * ld;
      if (rs == 1) {
        std::memcpy(d, src, rows * sizeof(double));
        bad |= block_marks(d, rows);
      } else {
        for (size_t i = 0; i < rows; ++i) {
          const double x = src[static_cast<ptrdiff_t>(i) * rs];
          d[i] = x;
          bad |= nonfinite_mark(x);
        }
      }
    }
    return marks_finite(bad);
  }
  // the part in whole tiles, then the rest element by element
  size_t tr = 0, tc = 0;
  if (cs == 1) {
    const size_t w = simd::has_avx2() ? 4 : 2;
    tr = rows / w * w;
    tc = cols / w * w;
    if (tr && tc) {
      if (w == 4)
        rows_to_columns_avx2(v.ptr, rs, tr, tc, dst, ld, bad);
      else
        rows_to_columns_base(v.ptr, rs, tr, tc, dst, ld, bad);
    }
  }
  auto rest = [&](size_t i0, size_t i1, size_t c0, size_t c1) {
    constexpr size_t kCols = 8;
    for (size_t j0 = c0; j0 < c1; j0 += kCols) {
      const size_t nj = std::min(kCols, c1 - j0);
      for (size_t i = i0; i < i1; ++i) {
        const double* src = v.ptr + static_cast<ptrdiff_t>(i) * rs + static_cast<ptrdiff_t>(j0) * cs;
        for (size_t jj = 0; jj < nj; ++jj) {
          const double x = src[static_cast<ptrdiff_t>(jj) * cs];
          dst[i + (j0 + jj) * ld] = x;
          bad |= nonfinite_mark(x);
        }
      }
    }
  };
  rest(0, rows, tc, cols);  // the columns beyond whole tiles (all of them without tiles)
  rest(tr, rows, 0, tc);    // the rows beyond whole tiles
  return marks_finite(bad);
}

// A dense column-major owned copy of a two-dimensional view.
NdArray<double> fortran_copy(const NdView<const double>& v) {
  const size_t rows = v.shape[0], cols = v.shape[1];
  NdArray<double> out =
      NdArray<double>::with_layout(Shape{rows, cols}, Strides{1, static_cast<ptrdiff_t>(std::max<size_t>(rows, 1))}, 0);
  if (rows && cols) copy_colmajor(v, out.data(), rows);
  return out;
}

// A dense column-major matrix: the array itself when it is one that nobody
// else holds, else a copy; nothing when an element is NaN or infinite.
std::optional<NdArray<double>> finite_fortran(ArbArray<double> a) {
  const NdView<const double> v = a.view();
  if (a.owns_exclusively() && v.is_f_contiguous() && v.contiguous_block() == v.ptr) {
    if (!all_finite(v)) return std::nullopt;
    return std::move(a).into_owned();
  }
  const size_t rows = v.shape[0], cols = v.shape[1];
  NdArray<double> out =
      NdArray<double>::with_layout(Shape{rows, cols}, Strides{1, static_cast<ptrdiff_t>(std::max<size_t>(rows, 1))}, 0);
  if (rows && cols && !copy_colmajor(v, out.data(), rows)) return std::nullopt;
  return out;
}

NdArray<double> nan_array(Shape shape) { return NdArray<double>::full(std::move(shape), kNaN); }

NdArray<double> identity(size_t n) {
  NdArray<double> out = NdArray<double>::full(Shape{n, n}, 0.0);
  for (size_t i = 0; i < n; ++i) out.data()[i * n + i] = 1.0;
  return out;
}

// A column-major array over a buffer that a LAPACK call filled.
NdArray<double> colmajor_over(std::shared_ptr<Buffer<double>> buf, double* first, size_t rows, size_t cols,
                              size_t ld) {
  NdArray<double> out;
  out.buf = std::move(buf);
  out.view = NdView<double>(first, Shape{rows, cols}, Strides{1, static_cast<ptrdiff_t>(std::max<size_t>(ld, 1))});
  return out;
}

NdArray<double> colmajor_uninit(size_t rows, size_t cols) {
  return NdArray<double>::with_layout(Shape{rows, cols}, Strides{1, static_cast<ptrdiff_t>(std::max<size_t>(rows, 1))},
                                      0);
}

}  // namespace

// ---------------------------------------------------------------- least squares

LstsqOutput least_squares(const NdView<const double>& x_in, const NdView<const double>& y) {
  if (x_in.ndim() == 0 || x_in.ndim() > 2) throw StrError("Too much dimension in lstsq");
  const NdView<const double> x = as_matrix(x_in);
  const size_t m = x.shape[0], n = x.shape[1];
  if (y.ndim() == 0 || y.ndim() > 2) throw StrError("Invalid dimension in least squares");
  if (y.shape[0] != m)
    throw StrError("Invalid shape in least_squares, x shape: " + shape_text(x.shape) +
                   ", y shape: " + shape_text(y.shape));
  const bool y2 = y.ndim() == 2;
  const size_t k = y2 ? y.shape[1] : 1;
  const Shape sol_shape = y2 ? Shape{n, k} : Shape{n};
  const Shape rss_shape = y2 ? Shape{k} : Shape{};

  LstsqOutput out;
  if (m == 0) {  // nothing observed: nothing is known about the coefficients
    out.solution = nan_array(sol_shape);
    out.residual_sum_of_squares = nan_array(rss_shape);
    out.singular_values = NdArray<double>::uninit(Shape{0});
    return out;
  }
  const size_t ldb = std::max(m, n);
  const int M = blas_int(static_cast<int64_t>(m)), N = blas_int(static_cast<int64_t>(n));
  const int LDB = blas_int(static_cast<int64_t>(ldb));
  // No right-hand side still yields the singular values and the rank: solve one column of zeros.
  const size_t kb = std::max<size_t>(k, 1);
  const int NRHS = blas_int(static_cast<int64_t>(kb));
  constexpr const char* kBadX = "lstsq: x contains NaN or infinite values";
  constexpr const char* kBadY = "lstsq: y contains NaN or infinite values";
  const NdView<const double> y_mat = y2 ? y : as_matrix(y);

  if (n == 0) {  // no regressor: everything is residual
    if (!all_finite(y)) throw StrError(kBadY);
    out.solution = NdArray<double>::uninit(sol_shape);
    out.residual_sum_of_squares = NdArray<double>::uninit(rss_shape);
    for (size_t j = 0; j < k; ++j) {
      double s = 0.0;
      for (size_t i = 0; i < m; ++i) {
        const double v = y_mat.at(std::array<size_t, 2>{i, j});
        s += v * v;
      }
      out.residual_sum_of_squares.data()[j] = s;
    }
    out.singular_values = NdArray<double>::uninit(Shape{0});
    return out;
  }

  // The copies LAPACK works on test the values as they go.
  Buffer<double> a(m * n);
  if (!copy_colmajor(x, a.data(), m)) throw StrError(kBadX);
  Buffer<double> b(ldb * kb);
  if (k == 0) {
    std::fill(b.data(), b.data() + ldb, 0.0);
  } else {
    if (!copy_colmajor(y_mat, b.data(), ldb)) throw StrError(kBadY);
    if (ldb > m)  // rows m.. are room for the solution only
      for (size_t j = 0; j < k; ++j) std::fill(b.data() + j * ldb + m, b.data() + (j + 1) * ldb, 0.0);
  }
  const size_t kmin = std::min(m, n);
  NdArray<double> s = NdArray<double>::uninit(Shape{kmin});
  // Singular values up to max(m, n) times the machine epsilon of the largest
  // count as zero (numpy's default): at machine precision alone, collinear
  // columns keep a rounding-level singular value and get huge coefficients.
  const double rcond = static_cast<double>(std::max(m, n)) * kEps;
  int rank = 0, info = 0, lwork = -1, iwork_query = 0;
  double work_query = 0.0;
  {
    blas_one_thread();
    scipy_dgelsd_(&M, &N, &NRHS, a.data(), &M, b.data(), &LDB, s.data(), &rcond, &rank, &work_query, &lwork,
                  &iwork_query, &info);
    if (info < 0) panic("lstsq error: info = " + std::to_string(info));
    lwork = lapack_work_size(work_query);
    Buffer<double> work(static_cast<size_t>(lwork));
    Buffer<int> iwork(static_cast<size_t>(std::max(iwork_query, 1)));
    info = 0;
    rank = 0;
    scipy_dgelsd_(&M, &N, &NRHS, a.data(), &M, b.data(), &LDB, s.data(), &rcond, &rank, work.data(), &lwork,
                  iwork.data(), &info);
  }
  if (info < 0) panic("lstsq error: info = " + std::to_string(info));
  if (info > 0) throw StrError("lstsq error: info = " + std::to_string(info));

  out.solution = NdArray<double>::uninit(sol_shape);
  double* sol = out.solution.data();
  for (size_t i = 0; i < n; ++i)
    for (size_t j = 0; j < k; ++j) sol[i * k + j] = b.data()[i + j * ldb];
  out.residual_sum_of_squares = NdArray<double>::uninit(rss_shape);
  const bool full_rank = m >= n && static_cast<int64_t>(rank) == static_cast<int64_t>(n);
  for (size_t j = 0; j < k; ++j) {
    double r = kNaN;
    if (full_rank) {
      r = 0.0;
      for (size_t i = n; i < m; ++i) r += b.data()[i + j * ldb] * b.data()[i + j * ldb];
    }
    out.residual_sum_of_squares.data()[j] = r;
  }
  out.singular_values = std::move(s);
  out.rank = rank;
  return out;
}

// ---------------------------------------------------------------- singular value decomposition

// The decompositions take a matrix: the message names the shape given.
void require_matrix(const Shape& shape) {
  if (shape.size() != 2)
    throw StrError(std::string(kIncompatibleShape) + ": a two-dimensional array is needed, not one of shape " +
                   shape_tuple_text(shape));
}

SvdOutput svd(ArbArray<double> a, bool full, bool calc_uvt) {
  require_matrix(a.shape());
  const size_t P = a.shape()[0], Q = a.shape()[1], K = std::min(P, Q);
  const int M = blas_int(static_cast<int64_t>(P)), N = blas_int(static_cast<int64_t>(Q));
  SvdOutput out;
  out.s = NdArray<double>::uninit(Shape{K});
  if (K == 0) {  // nothing to decompose; complete factors of an empty matrix are identities
    if (calc_uvt) {
      out.u = full ? identity(P) : colmajor_uninit(P, 0);
      out.vt = full ? identity(Q) : colmajor_uninit(0, Q);
    }
    return out;
  }
  std::optional<NdArray<double>> finite = finite_fortran(std::move(a));
  if (!finite) throw StrError("the input contains NaN or infinite values");
  NdArray<double> A = std::move(*finite);

  char jobu = 'N', jobvt = 'N';
  int ldu = 1, ldvt = 1;
  std::shared_ptr<Buffer<double>> ubuf, vtbuf;
  if (calc_uvt) {
    if (full) {
      jobu = jobvt = 'A';
      ldu = M;
      ldvt = N;
      ubuf = std::make_shared<Buffer<double>>(P * P);
      vtbuf = std::make_shared<Buffer<double>>(Q * Q);
    } else if (P > Q) {  // u (P x K) takes the input's place
      jobu = 'O';
      jobvt = 'S';
      ldu = M;
      ldvt = blas_int(static_cast<int64_t>(K));
      vtbuf = std::make_shared<Buffer<double>>(K * Q);
    } else {  // vt (K x Q, K = P) takes the input's place
      jobu = 'S';
      jobvt = 'O';
      ldu = M;
      ubuf = std::make_shared<Buffer<double>>(P * K);
    }
  }
  double dummy = 0.0;
  double* u = ubuf ? ubuf->data() : &dummy;
  double* vt = vtbuf ? vtbuf->data() : &dummy;
  int info = 0, lwork = -1;
  double work_query = 0.0;
  {
    blas_one_thread();
    scipy_dgesvd_(&jobu, &jobvt, &M, &N, A.data(), &M, out.s.data(), u, &ldu, vt, &ldvt, &work_query, &lwork, &info,
                  1, 1);
    if (info < 0) panic("SVD error: info = " + std::to_string(info));
    lwork = lapack_work_size(work_query);
    Buffer<double> work(static_cast<size_t>(lwork));
    info = 0;
    scipy_dgesvd_(&jobu, &jobvt, &M, &N, A.data(), &M, out.s.data(), u, &ldu, vt, &ldvt, work.data(), &lwork, &info,
                  1, 1);
  }
  if (info < 0) panic("SVD error: info = " + std::to_string(info));
  if (info > 0) throw StrError("SVD error: info = " + std::to_string(info));
  if (!calc_uvt) return out;
  if (full) {
    out.u = colmajor_over(ubuf, ubuf->data(), P, P, P);
    out.vt = colmajor_over(vtbuf, vtbuf->data(), Q, Q, Q);
  } else if (P > Q) {
    out.u = colmajor_over(A.buf, A.data(), P, K, P);
    out.vt = colmajor_over(vtbuf, vtbuf->data(), K, Q, K);
  } else {
    out.u = colmajor_over(ubuf, ubuf->data(), P, K, P);
    out.vt = colmajor_over(A.buf, A.data(), K, Q, P);
  }
  return out;
}

PinvOutput pinv(ArbArray<double> a, std::optional<double> rcond) {
  require_matrix(a.shape());
  const size_t P = a.shape()[0], Q = a.shape()[1], K = std::min(P, Q);
  PinvOutput out;
  if (K == 0) {
    blas_int(static_cast<int64_t>(P));
    blas_int(static_cast<int64_t>(Q));
    out.pinv = NdArray<double>::uninit(Shape{Q, P});
    out.reciprocals = NdArray<double>::uninit(Shape{0});
    return out;
  }
  SvdOutput d = svd(std::move(a), false, true);
  const double rc = rcond ? *rcond : static_cast<double>(std::max(P, Q)) * kEps;
  // the largest singular value, NaN when there is none
  double smax = std::numeric_limits<double>::lowest();
  for (size_t i = 0; i < K; ++i)
    if (d.s.data()[i] > smax) smax = d.s.data()[i];
  if (smax == std::numeric_limits<double>::lowest()) smax = kNaN;
  const double cutoff = rc * smax;
  out.reciprocals = NdArray<double>::uninit(Shape{K});
  double* r = out.reciprocals.data();
  for (size_t i = 0; i < K; ++i) r[i] = d.s.data()[i] > cutoff ? 1.0 / d.s.data()[i] : 0.0;
  // pinv = vt' diag(r) u': scale the rows of vt (ours to write), then one product
  double* vt = d.vt->data();
  const size_t ldvt = static_cast<size_t>(d.vt->view.strides[1]);
  for (size_t j = 0; j < Q; ++j)
    for (size_t i = 0; i < K; ++i) vt[i + j * ldvt] *= r[i];
  out.pinv = colmajor_uninit(Q, P);
  const size_t ldu = static_cast<size_t>(d.u->view.strides[1]);
  blas_one_thread();
  scipy_cblas_dgemm(VornixColMajor, VornixTrans, VornixTrans, static_cast<int>(Q), static_cast<int>(P),
                    static_cast<int>(K), 1.0, vt, static_cast<int>(ldvt), d.u->data(), static_cast<int>(ldu), 0.0,
                    out.pinv.data(), static_cast<int>(Q));
  return out;
}

// ---------------------------------------------------------------- products

NdArray<double> matmul(const NdView<const double>& a_in, const NdView<const double>& b) {
  if (a_in.ndim() == 0 || a_in.ndim() > 2 || b.ndim() == 0 || b.ndim() > 2)
    throw StrError("dot for this dim is not suppported");
  const NdView<const double> a = as_matrix(a_in);
  const size_t m = a.shape[0], n = a.shape[1];
  if (b.shape[0] != n)
    throw StrError("matrix product: " + shape_text(a.shape) + " and " + shape_text(b.shape) + " do not fit");
  const bool b2 = b.ndim() == 2;
  const size_t k = b2 ? b.shape[1] : 1;
  const int M = blas_int(static_cast<int64_t>(m)), N = blas_int(static_cast<int64_t>(n));
  const int Kc = blas_int(static_cast<int64_t>(k));
  if (m == 0 || k == 0 || n == 0) {
    NdArray<double> z = b2 ? NdArray<double>::full(Shape{m, k}, 0.0) : NdArray<double>::full(Shape{m}, 0.0);
    return z;
  }
  const NdArray<double> af = fortran_copy(a);
  const NdArray<double> bf = fortran_copy(b2 ? b : as_matrix(b));
  blas_one_thread();
  if (!b2) {
    NdArray<double> out = NdArray<double>::uninit(Shape{m});
    scipy_cblas_dgemv(VornixColMajor, VornixNoTrans, M, N, 1.0, af.data(), M, bf.data(), 1, 0.0, out.data(), 1);
    return out;
  }
  NdArray<double> out = colmajor_uninit(m, k);
  scipy_cblas_dgemm(VornixColMajor, VornixNoTrans, VornixNoTrans, M, Kc, N, 1.0, af.data(), M, bf.data(), N, 0.0,
                    out.data(), M);
  return out;
}

// ---------------------------------------------------------------- Newey-West

NdArray<double> newey_west_s(const NdView<const double>& x_in, const NdView<const double>& resid, int64_t lag) {
  if (x_in.ndim() == 0 || x_in.ndim() > 2) throw StrError("dot for this dim is not suppported");
  const NdView<const double> x = as_matrix(x_in);
  const size_t T = x.shape[0], k = x.shape[1];
  if (resid.ndim() != 1) throw StrError(kIncompatibleShape);
  const size_t ne = resid.shape[0];
  if (ne != T && ne != 1)
    throw StrError("the residuals have " + std::to_string(ne) + " values but x has " + std::to_string(T) + " rows");
  if (lag < 0) throw StrError("lag must not be negative, got " + std::to_string(lag));
  if (static_cast<uint64_t>(lag) > T)
    throw StrError("lag " + std::to_string(lag) + " is larger than the number of observations " + std::to_string(T));
  const int Ti = blas_int(static_cast<int64_t>(T)), ki = blas_int(static_cast<int64_t>(k));
  NdArray<double> S = NdArray<double>::full(Shape{k, k}, 0.0);
  if (T == 0 || k == 0) return S;

  // scores z_t = x_t e_t, column-major T x k; beside them (lag > 0) the
  // weighted past h_t = sum over l = 1..min(lag, t) of w_l z_{t-l}, so that
  // the lagged terms sum_l w_l z[l:]' z[:T-l] are the one product z' h: one
  // BLAS call in place of lag + 1, each of which packed all of z again
  const size_t blocks = lag > 0 ? 2 : 1;
  Buffer<double> z(T * k * blocks);
  copy_colmajor(x, z.data(), T);
  const ptrdiff_t es = ne == 1 ? 0 : resid.strides[0];
  for (size_t j = 0; j < k; ++j) {
    double* col = z.data() + j * T;
    for (size_t t = 0; t < T; ++t) col[t] *= resid.ptr[static_cast<ptrdiff_t>(t) * es];
  }
  const size_t L = static_cast<size_t>(lag);
  if (lag > 0) {
    const double L1 = static_cast<double>(lag) + 1.0;
    // each h_t adds its terms in the order of l; the rows go in blocks that
    // stay in the first-level cache while every lag passes over them
    constexpr size_t kRows = 512;
    for (size_t j = 0; j < k; ++j) {
      const double* zc = z.data() + j * T;
      double* hc = z.data() + (k + j) * T;
      for (size_t t0 = 0; t0 < T; t0 += kRows) {
        const size_t t1 = std::min(T, t0 + kRows);
        std::fill(hc + t0, hc + t1, 0.0);
        for (size_t l = 1; l <= L && l < t1; ++l) {
          const double w = 1.0 - static_cast<double>(l) / L1;
          for (size_t t = std::max(t0, l); t < t1; ++t) hc[t] += w * zc[t - l];
        }
      }
    }
  }
  // c = z' [z h]: k x k blocks, column-major
  Buffer<double> c(k * k * blocks);
  blas_one_thread();
  scipy_cblas_dgemm(VornixColMajor, VornixTrans, VornixNoTrans, ki, blas_int(static_cast<int64_t>(k * blocks)), Ti,
                    1.0, z.data(), Ti, z.data(), Ti, 0.0, c.data(), ki);
  // one triangle of z' z decides and g + g' is symmetric term by term: S is exactly symmetric
  const double* zz = c.data();
  const double* g = c.data() + k * k;
  double* s = S.data();  // symmetric: row- and column-major alike
  for (size_t j = 0; j < k; ++j)
    for (size_t i = 0; i < k; ++i) {
      const double d = i <= j ? zz[i + j * k] : zz[j + i * k];
      s[i + j * k] = lag > 0 ? d + (g[i + j * k] + g[j + i * k]) : d;
    }
  return S;
}

}  // namespace vornix::linalg
