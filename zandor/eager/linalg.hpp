// Linear algebra on F64 arrays through LAPACK and BLAS: least squares
// (dgelsd), singular value decomposition (dgesvd), the pseudo-inverse, matrix
// products and the Newey-West middle matrix.
//
// Every routine copies its operands into column-major buffers of its own
// before LAPACK sees them, so reversed, strided or row-major inputs give the
// same bits as column-major ones, and the caller's memory is never written.
// Input that LAPACK cannot take is refused with a StrError (ValueError):
// NaN or infinite values (on which the iterative decompositions may not
// finish), axis lengths beyond 32 bits, wrong numbers of axes.
#pragma once

#include <cstdint>
#include <optional>

#include "zandor/core/arbarray.hpp"

namespace vornix::linalg {

struct LstsqOutput {
  NdArray<double> solution;                 // n values (1-d y) or n x k
  NdArray<double> residual_sum_of_squares;  // zero-dimensional (1-d y) or k values
  NdArray<double> singular_values;          // min(m, n) values, largest first
  int32_t rank = 0;
};

// Minimum-norm least squares of y on the columns of x: x is m x n (one axis:
// a single regressor), y has m rows and one or two axes.  Singular values
// up to max(m, n) times the machine epsilon of the largest count as zero
// (numpy's default cut-off).  The residual sum
// of squares is NaN unless m >= n and x has full column rank.  With m = 0
// nothing is solved: the solution and the residual sums are NaN.
LstsqOutput least_squares(const NdView<const double>& x, const NdView<const double>& y);

struct SvdOutput {
  NdArray<double> s;                 // min(P, Q) singular values, largest first
  std::optional<NdArray<double>> u;  // P x P (full) or P x K
  std::optional<NdArray<double>> vt; // Q x Q (full) or K x Q
};

// a = u diag(s) vt for a two-dimensional a (consumed: an array nobody else
// holds may become one of the factors).  A zero-length axis gives no singular
// values, identity factors when `full`, empty ones otherwise.
SvdOutput svd(ArbArray<double> a, bool full, bool calc_uvt);

struct PinvOutput {
  NdArray<double> pinv;         // Q x P
  NdArray<double> reciprocals;  // 1 / s where s is above the cut-off, 0 elsewhere
};

// Moore-Penrose pseudo-inverse of a two-dimensional a: singular values at or
// below rcond times the largest are dropped; no rcond means max(P, Q) times
// the machine epsilon.
PinvOutput pinv(ArbArray<double> a, std::optional<double> rcond);

// a times b: a is m x n (one axis: a single column), b has n rows and one or
// two axes; the result has m rows and b's columns.
NdArray<double> matmul(const NdView<const double>& a, const NdView<const double>& b);

// The Newey-West middle matrix of regressors x (T x k; one axis: a single
// regressor), residuals e (T values, or one for every row) and lag L
// (0 <= L <= T): S = sum_t z_t z_t' + sum_{l=1..L} (1 - l/(L+1)) sum_{t>=l}
// (z_t z_{t-l}' + z_{t-l} z_t'), with z_t = x_t e_t.  S is k x k and exactly
// symmetric.
NdArray<double> newey_west_s(const NdView<const double>& x, const NdView<const double>& resid, int64_t lag);

}  // namespace vornix::linalg
