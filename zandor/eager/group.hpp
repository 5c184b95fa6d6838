// Group keys, unique indices, left-join indices and the runs of sorted arrays.
//
// Every key element becomes a 64-bit image: booleans 0 / 1, integers widened
// (I32 with its sign), floats by bit pattern with every NaN made one pattern
// and -0.0 made +0.0, texts by a seeded hash, date-times by their nanoseconds
// since 1970 (missing: the smallest 64-bit integer).  Equal keys always have
// equal images.  Images of numbers are the keys themselves; images of texts
// (and of date-times too far from 1970 for a 64-bit nanosecond count) are not,
// so rows whose images agree are compared by their texts or date-times before
// they count as one key.  Keys of different kinds (numbers, texts, date-times)
// never match.
//
// A join compares each pair of key columns in their common key type: when
// either side holds floats, both sides are seen as doubles (integers rounded
// to the nearest double, F32 widened), so 3 meets 3.0 and 3.5 meets no
// integer; integers against integers compare by their exact values, so a
// negative signed key never meets an unsigned one of the same bits.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zandor/core/arrok.hpp"

namespace vornix::group {

enum class KeyKind : uint8_t { Number, Text, Time };
// How the images of a number column read: the elements' values as doubles
// (the float key of a join), or as signed or unsigned integers (booleans
// count as either).
enum class NumberImage : uint8_t { Double, Signed, Unsigned, Either };

// One key array as a column of images, row i standing for element i.
class KeyColumn {
 public:
  KeyColumn() = default;
  // The column of an array of one or no dimension of a key type (others stop
  // with the unsupported-type panic); `dim_error` is the message for more
  // dimensions.  With `as_double` the images of numbers are those of their
  // values as doubles.
  KeyColumn(const ArrOk& arr, const char* dim_error, bool as_double = false);

  size_t size() const { return len_; }
  uint64_t image(size_t i) const { return img_[static_cast<ptrdiff_t>(i) * stride_]; }
  const uint64_t* images() const { return img_; }
  ptrdiff_t stride() const { return stride_; }
  KeyKind kind() const { return kind_; }
  NumberImage number_image() const { return number_; }
  // Equal images mean equal keys.
  bool exact() const { return exact_; }
  // The keys of two rows (of this column and of `o`) are equal, given that their images are.
  bool same_key(size_t i, const KeyColumn& o, size_t j) const;

 private:
  std::string_view text(size_t i) const;
  OptDateTime time(size_t i) const;

  const uint64_t* img_ = nullptr;
  ptrdiff_t stride_ = 1;
  size_t len_ = 0;
  std::shared_ptr<void> own_;  // the image buffer, when the images are not the elements themselves
  KeyKind kind_ = KeyKind::Number;
  NumberImage number_ = NumberImage::Either;
  bool exact_ = true;
  uint8_t src_type_ = 0;  // 0 String, 1 Str, 2 DateTime: how src_ is read
  const void* src_ = nullptr;
  ptrdiff_t src_stride_ = 0;
  ArrOk keep_;  // the key array the images and src_ refer to
};

// The key columns of several key arrays and their common number of rows.
struct GroupbyKeys {
  std::vector<KeyColumn> keys;
  size_t len = 0;
};

// Key arrays of one or no dimension and equal lengths (0-d: one row).
GroupbyKeys groupby_keys(const std::vector<ArrOk>& arrays);

// The keys of the two sides of a join (as many arrays on each side), every
// pair of number columns in its common key type: doubles when either side
// holds floats.  The left side is read first.
std::pair<GroupbyKeys, GroupbyKeys> join_keys(const std::vector<ArrOk>& left, const std::vector<ArrOk>& right);

// The seeded hash of a text key, and of the images of one row of several key columns.
uint64_t hash_str_key(std::string_view s);
uint64_t hash_key_row(std::span<const uint64_t> images);

// Positions of the first (or, with `last`, the last) row of each distinct
// key, increasing.  Every column has `n` rows.
NdArray<uint64_t> unique_idx(const std::vector<KeyColumn>& keys, size_t n, bool last);

// For every left row, a right row with the same key, or none.  The right rows
// of one key are handed out from the highest down, one per left row, until
// the lowest is left, which then serves every further left row of that key.
NdArray<Opt<uint64_t>> left_join_idx(const GroupbyKeys& left, const GroupbyKeys& right);

// Runs of equal neighbours in an array of one or no dimension: the first (or
// last) position of every run, and the first element of every run.  Missing
// values of one kind (NaN, None) form one run.
NdArray<uint64_t> sorted_unique_idx(const ArrOk& arr, bool last);
ArrOk sorted_unique(const ArrOk& arr);

inline constexpr const char* kKeepMessage = "keep must be either first or last";
inline constexpr const char* kKeyLengths = "All of the groupby keys should have the same shape";
inline constexpr const char* kKeyDim = "groupby key should be dim1";
inline constexpr const char* kJoinColumns = "the number of columns given as join key should be equal";

// For tests: keeps only the low `bits` bits (0 to 64) of every hash the keys
// and tables use, so that different keys collide.  Returns the previous width.
int set_hash_bits(int bits);

}  // namespace vornix::group
