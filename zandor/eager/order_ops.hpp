// Operations that order the values of every lane along an axis: positions
// (argsort, arg_partition), ranks (rank, split_group), selections
// (partition, quantile, median) and the lane normalisations that rest on
// them (winsorize, zscore).
//
// Each takes an array of one of the ten numeric element types (others stop
// with "not implemented: Not supported dtype in match_exprs").  A 0-d array
// is one lane of length 1; otherwise a negative axis counts from the end and
// an axis out of range is a StrError.  Missing values (NaN, None, a present
// NaN in a nullable float cell) come after every valid value in ascending
// and in descending order.  Positions and counts are 32-bit: a lane of 2^31
// elements or more is refused with a StrError.  `par` spreads the lanes over
// the worker pool and never changes a value.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "zandor/core/arrok.hpp"

namespace vornix {

struct OrderAxis {
  int32_t axis = 0;
  bool par = false;
};

// I32 positions that sort every lane (missing values last).
ArrOk order_argsort(const ArrOk& arr, bool rev, OrderAxis ap);

// F64 ranks: 1 for the first value in the order, ties share the mean of
// their positions, missing values NaN; `pct` divides by the lane's number of
// valid values.
ArrOk order_rank(const ArrOk& arr, bool pct, bool rev, OrderAxis ap);

// The ranks of a one-dimensional I32, I64, F32 or F64 array (the ranks of
// rank correlation) into `out`, a lane of at least its length: rank with
// `pct` and `rev` false.  A shorter `out` stops with a panic; an input of
// another rank is a StrError.
void spearman_rank(const ArrOk& arr, Lane<double> out);

// I32 group numbers: ceil(group * rank / valid count), 0 for missing values.
ArrOk order_split_group(const ArrOk& arr, uint64_t group, bool rev, OrderAxis ap);

// The kth + 1 first values of every lane in the order (the whole lane when
// kth is beyond it), sorted when `sort`; the input's element type.
ArrOk order_partition(const ArrOk& arr, uint64_t kth, bool sort, bool rev, OrderAxis ap);

// Their I32 positions; -1 where the lane has no further valid value.
ArrOk order_arg_partition(const ArrOk& arr, uint64_t kth, bool sort, bool rev, OrderAxis ap);

// How a quantile between two order statistics a <= b is taken.
enum class QuantileMethod : uint8_t { Linear, Lower, Higher, Midpoint };
// "linear", "lower", "higher", "midpoint" in any letter case; None: Linear.
QuantileMethod parse_quantile_method(std::optional<std::string_view> text);

// F64 q-quantile of the valid values of every lane (NaN for a lane without
// one); q outside [0, 1] is a StrError.
ArrOk order_quantile(const ArrOk& arr, double q, QuantileMethod method, OrderAxis ap);
ArrOk order_median(const ArrOk& arr, OrderAxis ap);

enum class WinsorizeMethod : uint8_t { Quantile, Median, Sigma };
// "quantile", "median", "sigma" in any letter case; None: Quantile.
WinsorizeMethod parse_winsorize_method(std::optional<std::string_view> text);

// Pulls the valid values of every lane in to bounds taken from the lane, in
// place: the quantiles at p and 1 - p (p default 0.01), the median -/+ k times
// the median absolute deviation, or the mean -/+ k sample standard deviations
// (k default 3).  The element type stays.
ArrOk order_winsorize(ArrOk arr, WinsorizeMethod method, std::optional<double> param, bool stable, OrderAxis ap);

// (x - mean) / sample standard deviation of every lane, as F64 (F32 for F32
// and OptF32 input); missing values stay missing (NaN).
ArrOk order_zscore(ArrOk arr, bool stable, OrderAxis ap);

}  // namespace vornix
