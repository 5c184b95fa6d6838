// The keys of a sort by key expressions: evaluated together, then the rows
// ordered by them (eager/sort_keys.hpp).
#pragma once

#include <span>
#include <vector>

#include "expr.hpp"
#include "zandor/eager/sort_keys.hpp"

namespace vornix {

// Evaluates the key expressions under the context, several at once on the
// worker pool, and returns a read-only view of each output, in key order.
// The first failure of a key (an error of its operations, an output that is
// not an array) is raised once every key has ended.
std::vector<ArrOk> eval_sort_keys(std::span<const Expr> keys, const Context& ctx);

// The sort-index operation: on a one-dimensional array of n elements, the
// positions 0 .. n-1 in the order of the keys (Usize).  Another rank is a
// StrError.
Expr::Op sort_index(std::vector<Expr> keys, bool rev);

}  // namespace vornix
