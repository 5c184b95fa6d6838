// Element buffers of 64 KiB and up are recycled for a short while.
//
// A fresh block of that size costs more in page faults (the kernel zeroes
// every page on first touch) than most kernels spend filling it: writing a
// new 80 MB result takes about twice as long as writing into memory touched
// before.  A freed block therefore waits a little (at most a few blocks, a
// bounded total, a couple of seconds) to serve the next request of about its
// size: a chain of operations, or the same operation in a loop, reuses its
// intermediate results' memory, as allocators that keep freed pages do.
// Blocks below 4 MiB would come from malloc, which gives the pages of a
// freed block back to the kernel whenever the free memory at the top of its
// heap passes a bound that moves with what was freed before: a loop holding
// two such blocks at once then faults on every page of both at every turn
// (a chain over 1e5 doubles took ten times as long).
#pragma once

#include <cstddef>

namespace vornix::big_blocks {

// Blocks of at least this many bytes are 2 MiB aligned and ask for
// transparent huge pages; from kMidBytes they go through the recycler.
inline constexpr size_t kMinBytes = size_t(4) << 20;
inline constexpr size_t kMidBytes = size_t(64) << 10;

// The name of the thread that frees the blocks that waited too long.
inline constexpr const char* kSweeperName = "vornix-sweep";

struct Block {
  void* ptr = nullptr;
  size_t bytes = 0;  // capacity
};

// A block of at least `bytes` (>= kMidBytes): from kMinBytes 2 MiB aligned,
// asking for transparent huge pages, below it 4 KiB aligned; its contents
// are undefined.  Throws std::bad_alloc
// (OutOfMemory), at once for more than machine_bytes().
Block take(size_t bytes);
// The machine's memory and swap together, in bytes: more can never be had.
size_t machine_bytes();
// Returns a block from take.
void give(Block b) noexcept;
// The bytes of the blocks waiting to be taken again.
size_t idle_bytes();

}  // namespace vornix::big_blocks
