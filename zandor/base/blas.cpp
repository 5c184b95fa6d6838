/*
 * Checks a reported LAPACK workspace size before narrowing it.
 */
#include "blas.hpp"

#include <cmath>

namespace vornix {

int lapack_work_size(double reported) {
  if (!(reported >= 1.0)) return 1;  // NaN or nothing asked for
  if (reported > static_cast<double>(std::numeric_limits<int>::max()))
    throw StrError("the LAPACK workspace the problem needs is too large for 32-bit sizes");
  // INT_MAX is exact in a double, so ceil cannot overflow here.
  return static_cast<int>(std::ceil(reported));
}

}  // namespace vornix
