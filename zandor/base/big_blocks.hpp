// Large element buffers (4 MiB and up) are recycled for a short while.
//
// A fresh block of that size costs more in page faults (the kernel zeroes
// every page on first touch) than most kernels spend filling it: writing a
// new 80 MB result takes about twice as long as writing into memory touched
// before.  A freed block therefore waits a little (at most a few blocks, a
// bounded total, a couple of seconds) to serve the next request of about its
// size: a chain of operations, or the same operation in a loop, reuses its
// intermediate results' memory, as allocators that keep freed pages do.
#pragma once

#include <cstddef>

namespace vornix::big_blocks {

// Blocks of at least this many bytes go through the recycler.
inline constexpr size_t kMinBytes = size_t(4) << 20;

struct Block {
  void* ptr = nullptr;
  size_t bytes = 0;  // capacity
};

// A block of at least `bytes` (>= kMinBytes), 2 MiB aligned, asking for
// transparent huge pages; its contents are undefined.  Throws std::bad_alloc
// (OutOfMemory), at once for more than machine_bytes().
Block take(size_t bytes);
// The machine's memory and swap together, in bytes: more can never be had.
size_t machine_bytes();
// Returns a block from take.
void give(Block b) noexcept;
// The bytes of the blocks waiting to be taken again.
size_t idle_bytes();

}  // namespace vornix::big_blocks
