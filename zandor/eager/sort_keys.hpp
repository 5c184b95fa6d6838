// The row order of a sort by key arrays: the rows 0 .. n-1 ordered key by
// key, the most significant key first, stably (rows that tie on every key
// keep their order).
//
// Every key compares valid values by value (integers by their signedness,
// floats by IEEE order with -0.0 equal to +0.0, strings byte-wise with a
// proper prefix first, date-times in time order), ascending, or descending
// with `rev`, and puts its missing values (NaN, None, a present NaN in a
// nullable float cell, a missing date-time) after every valid value in both
// directions; two missing values tie.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "zandor/core/arrok.hpp"

namespace vornix {

// The rows of a sort in order.  With n >= 2 every key is checked first: a
// key of two or more dimensions, or a one-dimensional key shorter than n, is
// a StrError; a 0-d key ties every row; an element type other than the ten
// numeric ones, String and DateTime stops with "not implemented: Not
// supported dtype in match_exprs".  A longer key contributes its first n
// elements.
std::vector<uint64_t> sort_rows_by_keys(std::span<const ArrOk> keys, size_t n, bool rev);

}  // namespace vornix
