// Rows sorted by key arrays: one stable sort per key, the least significant
// key first, each with the key's ordering compiled in (order.hpp), so a
// comparison never dispatches on an element type.
#include "sort_keys.hpp"

#include <algorithm>
#include <numeric>
#include <string>

#include "order.hpp"
#include "sort_positions.hpp"
#include "zandor/base/big_blocks.hpp"
#include "zandor/base/error.hpp"

namespace vornix {

namespace {

// Rows (row numbers into img and ok) stably: those with ok first, by image.
void sort_rows_by_images(std::vector<uint64_t>& rows, const std::vector<uint64_t>& img,
                         const std::vector<uint8_t>& ok) {
  const auto valid_end =
      std::stable_partition(rows.begin(), rows.end(), [&](uint64_t r) { return ok[r] != 0; });
  std::stable_sort(rows.begin(), valid_end, [&](uint64_t a, uint64_t b) { return img[a] < img[b]; });
}

using KeyTypes = TypeList<uint64_t, Opt<uint64_t>, float, double, int32_t, int64_t, std::string, OptDateTime,
                          Opt<double>, Opt<float>, Opt<int32_t>, Opt<int64_t>>;

void check_key(const ArrOk& key, size_t n) {
  if (key.ndim() >= 2)
    throw StrError("Currently only 1 dim array can be sort key: a key of " + std::to_string(key.ndim()) +
                   " dimensions");
  // the rows are read without a bound: a short key is refused here, and a
  // long one too, since it is not a column of the rows being sorted
  if (key.ndim() == 1 && key.len() != n)
    throw StrError("sort key of length " + std::to_string(key.len()) + " is " +
                   (key.len() < n ? "shorter" : "longer") + " than the " + std::to_string(n) + " rows to sort");
  dispatch<KeyTypes>(key, [](const auto&) {});
}

// A stable sort of the rows by a key of numbers: missing values after the
// valid ones (a stable partition), the valid ones by their images under the
// ordering (order.hpp: the value order as unsigned integers, descending
// flipped).  A stable sort's result is fixed by the ordering alone, so this
// is the order a comparison of the values gives.
//
// Rows that fit a lane of the orderings (order_lanes.hpp) sort as one: the
// key read in the rows' present order (as it lies, while that is 0 .. n-1)
// has its positions sorted as argsort sorts them, equal values in lane order
// (sort_positions.hpp), which is the stable order; the rows are taken in
// that order.  An indirect comparison sort of the rows read the key at
// random and ran at 2.3 times polars' time.
template <class T>
void stable_sort_numbers(std::vector<uint64_t>& rows, const NdView<const T>& v, bool desc, bool in_row_order) {
  const T* p = v.ptr;
  const ptrdiff_t s = v.strides[0];
  const size_t n = rows.size();
  if (n <= order::kMaxLane) {
    std::vector<T> gathered;
    Lane<const T> lane(p, n, s);
    if (!in_row_order) {
      gathered.resize(n);
      for (size_t r = 0; r < n; ++r) gathered[r] = p[static_cast<ptrdiff_t>(rows[r]) * s];
      lane = Lane<const T>(gathered.data(), n, 1);
    }
    order::PackedScratch scratch;
    const order::SortedLane sorted = order::sort_positions<T>(lane, desc, scratch);
    auto take = [&](uint64_t* out, auto row_at) {
      for (size_t k = 0; k < sorted.m; ++k) out[k] = row_at(sorted.position(k));
      for (size_t k = 0; k < scratch.missing.size(); ++k) out[sorted.m + k] = row_at(scratch.missing[k]);
    };
    if (in_row_order) {
      take(rows.data(), [](uint32_t pos) { return uint64_t{pos}; });
    } else {
      std::vector<uint64_t> taken(n);
      take(taken.data(), [&](uint32_t pos) { return rows[pos]; });
      rows.swap(taken);
    }
    return;
  }
  const auto flip = order::flip_of<value_t<T>>(desc);
  std::vector<uint64_t> img(n);
  std::vector<uint8_t> ok(n);
  for (size_t r = 0; r < n; ++r) {
    const T& x = p[static_cast<ptrdiff_t>(r) * s];
    ok[r] = order::valid(x);
    img[r] = ok[r] ? static_cast<uint64_t>(order::image(order::value(x), flip)) : 0;
  }
  sort_rows_by_images(rows, img, ok);
}

// The same for any key, by its ordering (String, DateTime).
template <class T>
void stable_sort_cells(std::vector<uint64_t>& rows, const NdView<const T>& v, bool desc) {
  const T* p = v.ptr;
  const ptrdiff_t s = v.strides[0];
  auto by = [&]<bool Desc>() {
    const order::MissingLast<T, Desc> less;
    std::stable_sort(rows.begin(), rows.end(), [&](uint64_t a, uint64_t b) {
      return less(p[static_cast<ptrdiff_t>(a) * s], p[static_cast<ptrdiff_t>(b) * s]);
    });
  };
  if (desc)
    by.template operator()<true>();
  else
    by.template operator()<false>();
}

}  // namespace

std::vector<uint64_t> sort_rows_by_keys(std::span<const ArrOk> keys, size_t n, bool rev) {
  // A broadcast input may have more rows than memory has room for positions.
  if (n > big_blocks::machine_bytes() / sizeof(uint64_t)) throw OutOfMemory(n, sizeof(uint64_t));
  std::vector<uint64_t> rows(n);
  std::iota(rows.begin(), rows.end(), uint64_t{0});
  if (n < 2) return rows;  // no two rows are compared: the keys are not looked at
  for (const ArrOk& k : keys) check_key(k, n);
  bool in_row_order = true;  // rows is still 0 .. n-1
  for (size_t i = keys.size(); i-- > 0;) {
    const ArrOk& key = keys[i];
    if (key.ndim() == 0) continue;  // one value for every row: a tie
    dispatch<KeyTypes>(key, [&]<class T>(const ArbArray<T>& a) {
      if constexpr (is_numeric_v<T>)
        stable_sort_numbers(rows, a.view(), rev, in_row_order);
      else
        stable_sort_cells(rows, a.view(), rev);
    });
    in_row_order = false;
  }
  return rows;
}

}  // namespace vornix
