// The AVX2 pieces of pdq_sort over the 64-bit position words of an
// ordering (sort_positions.hpp): a sorting network in registers for short
// runs, where an insertion sort spent most of a short lane's sort (a branch
// that mispredicts at about every other word), and a partition four words a
// turn in place of the block partition.  Words that compare equal are
// equal, so any correct sort gives the same result: these pieces and the
// plain ones they stand in for agree bit for bit.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vornix::sorting {

// Runs from 9 to this many words go through the network (shorter ones cost
// an insertion sort less than the network's fixed 16 or 32 slots).
inline constexpr size_t kNetworkMin = 9;
inline constexpr size_t kNetworkMax = 32;
// Ranges up to this many words are partitioned four a turn (through a
// buffer of this size on the stack, 8 KiB: a thread's stack may be as small
// as 32 KiB).
inline constexpr size_t kVectorPartitionMax = 1024;

// Sorts p[0, n) ascending and returns true, for kNetworkMin <= n <=
// kNetworkMax on a processor with AVX2 (and the vector walks not switched
// off); otherwise returns false, having changed nothing.
bool network_sort_words(uint64_t* p, size_t n);

// Partitions [begin, end) around the pivot at begin, as pdq_sort's
// partition_right does: the words less than the pivot before it, the others
// after it, and returns the pivot's new place; for 2 <= end - begin <=
// kVectorPartitionMax on a processor with AVX2.  Otherwise returns nullptr,
// having changed nothing.
uint64_t* partition_words(uint64_t* begin, uint64_t* end);

}  // namespace vornix::sorting
