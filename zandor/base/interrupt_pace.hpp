// How often long loops ask whether to stop (pool::check_interrupt): about
// once per kInterruptWork elements of work, so that Ctrl-C is felt within a
// fraction of a second while the asking costs nothing measurable.
#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>

#include "pool.hpp"

namespace vornix::pool {

inline constexpr size_t kInterruptWork = size_t(1) << 16;

// A mask m for items of `work` elements each: asking when (i & m) == 0 asks
// about once per kInterruptWork elements (every item when items are large).
inline size_t interrupt_mask(size_t work) {
  const size_t per = kInterruptWork / std::max<size_t>(work, 1);
  return per <= 1 ? 0 : std::bit_floor(per) - 1;
}

// Asks for items i of `work` elements each, paced as above.
inline void check_interrupt_every(size_t i, size_t mask) {
  if ((i & mask) == 0) check_interrupt();
}

}  // namespace vornix::pool
