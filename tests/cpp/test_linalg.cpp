// The linear-algebra kernels below the expression layer: OpenBLAS's one
// thread, and the svd paths in which a factor takes the input's
// place.
#include <cmath>
#include <random>

#include "check.hpp"
#include "zandor/base/blas.hpp"
#include "zandor/base/pool.hpp"
#include "zandor/eager/linalg.hpp"

using namespace vornix;

namespace {

NdArray<double> random_colmajor(size_t rows, size_t cols, unsigned seed) {
  std::mt19937_64 rng(seed);
  std::normal_distribution<double> d;
  NdArray<double> a = NdArray<double>::with_layout(Shape{rows, cols}, Strides{1, static_cast<ptrdiff_t>(rows)}, 0);
  for (size_t i = 0; i < rows * cols; ++i) a.data()[i] = d(rng);
  return a;
}

double at(const NdArray<double>& a, size_t i, size_t j) {
  return a.view.ptr[static_cast<ptrdiff_t>(i) * a.view.strides[0] + static_cast<ptrdiff_t>(j) * a.view.strides[1]];
}

}  // namespace

TEST(blas_runs_one_thread_on_every_thread_once_linear_algebra_has_run) {
  // OpenBLAS's bits change with its thread count: a decomposition on the
  // calling thread and one on the pool must see the same count
  linalg::svd(ArbArray<double>(random_colmajor(6, 4, 1)), false, false);
  CHECK_EQ(scipy_openblas_get_num_threads(), 1);
  std::vector<int> seen(64, -1);
  pool::parallel_for(64, [&](size_t b, size_t e) {
    for (size_t i = b; i < e; ++i) {
      linalg::svd(ArbArray<double>(random_colmajor(3, 2, static_cast<unsigned>(i))), false, false);
      seen[i] = scipy_openblas_get_num_threads();
    }
  });
  for (int s : seen) CHECK_EQ(s, 1);
  CHECK_EQ(scipy_openblas_get_num_threads(), 1);
}

TEST(svd_economy_factors_in_the_input_storage_reproduce_it) {
  for (auto [rows, cols] : {std::pair<size_t, size_t>{7, 3}, {3, 7}, {4, 4}}) {
    NdArray<double> a = random_colmajor(rows, cols, rows * 10 + cols);
    NdArray<double> keep = copy_view(a.view.as_const());
    const double* storage = a.data();
    linalg::SvdOutput r = linalg::svd(ArbArray<double>(std::move(a)), false, true);
    const size_t k = std::min(rows, cols);
    // the input nobody else held became u (tall) or vt (wide and square)
    CHECK(r.u->data() == storage || r.vt->data() == storage);
    for (size_t i = 0; i < rows; ++i)
      for (size_t j = 0; j < cols; ++j) {
        double s = 0.0;
        for (size_t l = 0; l < k; ++l) s += at(*r.u, i, l) * r.s.data()[l] * at(*r.vt, l, j);
        CHECK(std::abs(s - at(keep, i, j)) < 1e-12);
      }
  }
}

TEST(svd_of_a_shared_array_leaves_it_alone) {
  NdArray<double> a = random_colmajor(5, 3, 7);
  NdArray<double> keep = copy_view(a.view.as_const());
  ArbArray<double> shared(a);  // a second holder of the buffer
  linalg::SvdOutput r = linalg::svd(shared, false, true);
  CHECK(r.u->data() != a.data());
  for (size_t i = 0; i < 15; ++i) CHECK_EQ(a.data()[i], keep.data()[i]);
}
