// Internal checks that run inside the installed extension: the BLAS/LAPACK
// library is linked and callable, and the worker pool behaves.  Used by the
// test suite only.
#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include <atomic>
#include <cmath>
#include <stdexcept>
#include <vector>

#include "zandor/base/blas.hpp"
#include "zandor/base/cpu.hpp"
#include "zandor/base/pool.hpp"
#include "zandor/eager/group.hpp"

namespace nb = nanobind;
using namespace vornix;

namespace {

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("selftest failed: ") + what);
}

void blas_selftest() {
  // [[1,2],[3,4]] @ [[5,6],[7,8]] = [[19,22],[43,50]]
  double a[] = {1, 2, 3, 4}, b[] = {5, 6, 7, 8}, c[4] = {};
  scipy_cblas_dgemm(VornixRowMajor, VornixNoTrans, VornixNoTrans, 2, 2, 2, 1.0, a, 2, b, 2, 0.0, c, 2);
  check(c[0] == 19 && c[1] == 22 && c[2] == 43 && c[3] == 50, "dgemm");
  // least squares of y = 1 + 2 x on three points, column-major
  int m = 3, n = 2, nrhs = 1, lda = 3, ldb = 3, rank = 0, info = 0, lwork = -1;
  double A[] = {1, 1, 1, 0, 1, 2}, B[] = {1, 3, 5}, s[2], rcond = -1, wq;
  int iwq;
  scipy_dgelsd_(&m, &n, &nrhs, A, &lda, B, &ldb, s, &rcond, &rank, &wq, &lwork, &iwq, &info);
  lwork = static_cast<int>(wq);
  std::vector<double> work(lwork);
  std::vector<int> iwork(std::max(1, iwq));
  scipy_dgelsd_(&m, &n, &nrhs, A, &lda, B, &ldb, s, &rcond, &rank, work.data(), &lwork, iwork.data(), &info);
  check(info == 0 && rank == 2 && std::fabs(B[0] - 1) < 1e-12 && std::fabs(B[1] - 2) < 1e-12, "dgelsd");
  // singular values of diag(3, 2)
  double M[] = {3, 0, 0, 2}, sv[2], u[4], vt[4];
  int two = 2, lw = -1;
  char job = 'A';
  scipy_dgesvd_(&job, &job, &two, &two, M, &two, sv, u, &two, vt, &two, &wq, &lw, &info, 1, 1);
  lw = static_cast<int>(wq);
  std::vector<double> w2(lw);
  scipy_dgesvd_(&job, &job, &two, &two, M, &two, sv, u, &two, vt, &two, w2.data(), &lw, &info, 1, 1);
  check(info == 0 && std::fabs(sv[0] - 3) < 1e-12 && std::fabs(sv[1] - 2) < 1e-12, "dgesvd");
}

void pool_selftest() {
  // every index visited exactly once
  const size_t n = 100000;
  std::vector<std::atomic<int>> seen(n);
  pool::parallel_for(n, [&](size_t b, size_t e) {
    for (size_t i = b; i < e; ++i) seen[i].fetch_add(1);
  });
  for (auto& s : seen) check(s.load() == 1, "parallel_for coverage");
  // nested loops
  std::atomic<long> total{0};
  pool::parallel_for(64, [&](size_t b, size_t e) {
    for (size_t i = b; i < e; ++i)
      pool::parallel_for(1000, [&](size_t b2, size_t e2) { total.fetch_add(static_cast<long>(e2 - b2)); });
  });
  check(total.load() == 64000, "nested parallel_for");
  // an exception in one chunk reaches the caller after every chunk has ended
  std::atomic<int> finished{0};
  bool caught = false;
  try {
    pool::parallel_for(1000, [&](size_t b, size_t e) {
      if (b <= 500 && 500 < e) throw std::runtime_error("boom");
      finished.fetch_add(static_cast<int>(e - b));
    });
  } catch (const std::runtime_error& ex) {
    caught = std::string(ex.what()) == "boom";
  }
  check(caught, "exception carried back");
  check(finished.load() < 1000, "failing chunk skipped");
  check(pool::num_threads() >= 1, "pool size");
}

}  // namespace

void register_selftest(nb::module_& m) {
  m.def("_selftest", [](const std::string& what) -> size_t {
    if (what == "blas") {
      blas_selftest();
      return 1;
    }
    if (what == "scalar" || what == "vector") {
      // every walk in its scalar form, or back to the widest vector ones
      simd::use_vectors(what == "vector");
      simd::use_avx512(what == "vector");
      return simd::has_avx2() ? 1 : 0;
    }
    if (what == "avx2") {
      // the vector walks no wider than AVX2; returns whether the widest
      // ones would have been wider
      const bool wider = simd::has_avx512();
      simd::use_vectors(true);
      simd::use_avx512(false);
      return wider ? 1 : 0;
    }
    if (what.rfind("hash_bits=", 0) == 0) {
      // group keys and tables keep only this many bits of their hashes, so
      // that different keys collide; returns the previous width
      return static_cast<size_t>(group::set_hash_bits(std::stoi(what.substr(10))));
    }
    if (what == "pool") {
      nb::gil_scoped_release unlocked;
      pool_selftest();
      return pool::num_threads();
    }
    throw std::invalid_argument("unknown selftest: " + what);
  });
}
