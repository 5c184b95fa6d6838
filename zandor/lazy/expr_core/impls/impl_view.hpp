// Operations that look at an array under another geometry (views), the
// geometry queries, and the subscript e[key].
#pragma once

#include <vector>

#include "zandor/core/views.hpp"
#include "zandor/lazy/expr_core/expr.hpp"

namespace vornix::ops {

// The extents as a one-axis Usize array (every element type).
Expr::Op shape();
// The number of axes as a zero-axis Usize array (every element type).
Expr::Op ndim();

// The subscript: ranges, new axes and positions give a view; each Items entry
// then selects along its axis by items[entry.item] (a zero-axis integer
// removes the axis, as a position does; a one-axis integer array takes those
// positions and keeps the axis; a one-axis Bool array is a mask).  An item's
// axis is the one its place in the key names, as in Python and numpy: new
// axes before it count, positions before it have removed theirs.
Expr::Op index(std::vector<IndexEntry> key, std::vector<Expr> items);

// Refuses an array that cannot serve as an index (its element type, its axes,
// missing values), so that a bad key fails when it is written.
void check_index_array(const ArrOk& idx);

}  // namespace vornix::ops
