/*
 * ORs a byte range together; an empty range gives 0.
 */
#include "bytes.hpp"

namespace vornix {

uint8_t bytes_or(const uint8_t* p, size_t n) {
  uint8_t seen = 0;
  for (size_t i = 0; i < n; ++i) seen |= p[i];
  return seen;
}

}  // namespace vornix
