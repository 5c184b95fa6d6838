// Short runs of 64-bit words sorted by a sorting network in AVX2 registers:
// the base case of pdq_sort over the position words of an ordering, where
// an insertion sort spent most of a short lane's sort (a branch that
// mispredicts at about every other word).  Words that compare equal are
// equal, so any correct sort gives the same result: the network and the
// insertion sort agree bit for bit.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vornix::sorting {

// Runs from 9 to this many words go through the network (shorter ones cost
// an insertion sort less than the network's fixed 16 or 32 slots).
inline constexpr size_t kNetworkMin = 9;
inline constexpr size_t kNetworkMax = 32;

// Sorts p[0, n) ascending and returns true, for kNetworkMin <= n <=
// kNetworkMax on a processor with AVX2 (and the vector walks not switched
// off); otherwise returns false, having changed nothing.
bool network_sort_words(uint64_t* p, size_t n);

}  // namespace vornix::sorting
