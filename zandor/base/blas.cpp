#include "blas.hpp"

#include <cmath>
#include <mutex>

#include "pool.hpp"

namespace vornix {

int lapack_work_size(double reported) {
  if (!(reported >= 1.0)) return 1;  // NaN or nothing asked for
  if (reported > static_cast<double>(std::numeric_limits<int>::max()))
    throw StrError("the LAPACK workspace the problem needs is too large for 32-bit sizes");
  return static_cast<int>(std::ceil(reported));
}

namespace {
std::mutex g_blas_mutex;
int g_blas_holders = 0;  // scopes alive on pool threads
int g_blas_saved = 0;    // OpenBLAS's thread count before the first of them
}  // namespace

BlasCallScope::BlasCallScope() {
  if (!pool::in_parallel_loop()) return;
  std::lock_guard<std::mutex> lk(g_blas_mutex);
  if (g_blas_holders++ == 0) {
    g_blas_saved = scipy_openblas_get_num_threads();
    if (g_blas_saved != 1) scipy_openblas_set_num_threads(1);
  }
  held_ = true;
}

BlasCallScope::~BlasCallScope() {
  if (!held_) return;
  std::lock_guard<std::mutex> lk(g_blas_mutex);
  if (--g_blas_holders == 0 && g_blas_saved != 1) scipy_openblas_set_num_threads(g_blas_saved);
}

}  // namespace vornix
