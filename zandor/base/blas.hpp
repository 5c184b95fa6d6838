// BLAS and LAPACK from the scipy-openblas32 library (32-bit integers,
// symbols prefixed with scipy_).  Sizes are checked before they are narrowed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>

#include "error.hpp"

extern "C" {
enum VornixCblasOrder { VornixRowMajor = 101, VornixColMajor = 102 };
enum VornixCblasTranspose { VornixNoTrans = 111, VornixTrans = 112 };

void scipy_cblas_dgemm(int order, int transa, int transb, int m, int n, int k, double alpha, const double* a,
                       int lda, const double* b, int ldb, double beta, double* c, int ldc);
void scipy_cblas_sgemm(int order, int transa, int transb, int m, int n, int k, float alpha, const float* a,
                       int lda, const float* b, int ldb, float beta, float* c, int ldc);
void scipy_cblas_dgemv(int order, int trans, int m, int n, double alpha, const double* a, int lda,
                       const double* x, int incx, double beta, double* y, int incy);
void scipy_cblas_sgemv(int order, int trans, int m, int n, float alpha, const float* a, int lda, const float* x,
                       int incx, float beta, float* y, int incy);

void scipy_dgelsd_(const int* m, const int* n, const int* nrhs, double* a, const int* lda, double* b,
                   const int* ldb, double* s, const double* rcond, int* rank, double* work, const int* lwork,
                   int* iwork, int* info);
// Fortran character arguments carry hidden lengths after the listed ones.
void scipy_dgesvd_(const char* jobu, const char* jobvt, const int* m, const int* n, double* a, const int* lda,
                   double* s, double* u, const int* ldu, double* vt, const int* ldvt, double* work,
                   const int* lwork, int* info, size_t jobu_len, size_t jobvt_len);
void scipy_openblas_set_num_threads(int n);
int scipy_openblas_get_num_threads(void);
char* scipy_openblas_get_corename(void);
}

namespace vornix {

// OpenBLAS runs single-threaded, from before the first BLAS or LAPACK call
// on: parallel work goes through our pool, whose threads would otherwise
// compete with OpenBLAS's own, and OpenBLAS's bits change with its thread
// count (a decomposition on the main thread would differ from the same one
// on the pool, or after a product had set the count).
inline void blas_one_thread() {
  static const bool once = (scipy_openblas_set_num_threads(1), true);
  (void)once;
}

// A size handed to BLAS or LAPACK, which take 32-bit integers.
inline int blas_int(int64_t n) {
  if (n < 0 || n > std::numeric_limits<int>::max())
    throw StrError("array dimension " + std::to_string(n) + " is too large for BLAS/LAPACK");
  return static_cast<int>(n);
}

// The workspace size a LAPACK query reports (a double), as the 32-bit count
// the routine takes; at least 1.
int lapack_work_size(double reported);

}  // namespace vornix
