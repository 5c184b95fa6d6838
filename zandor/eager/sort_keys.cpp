// Rows sorted by key arrays: one stable sort per key, the least significant
// key first, each with the key's ordering compiled in (order.hpp), so a
// comparison never dispatches on an element type.
#include "sort_keys.hpp"

#include <algorithm>
#include <numeric>
#include <string>

#include "order.hpp"

namespace vornix {

namespace {

using KeyTypes = TypeList<uint64_t, Opt<uint64_t>, float, double, int32_t, int64_t, std::string, OptDateTime,
                          Opt<double>, Opt<float>, Opt<int32_t>, Opt<int64_t>>;

void check_key(const ArrOk& key, size_t n) {
  if (key.ndim() >= 2)
    throw StrError("Currently only 1 dim array can be sort key: a key of " + std::to_string(key.ndim()) +
                   " dimensions");
  // the rows are read without a bound: a short key is refused here
  if (key.ndim() == 1 && key.len() < n)
    throw StrError("sort key of length " + std::to_string(key.len()) + " is shorter than the " + std::to_string(n) +
                   " rows to sort");
  dispatch<KeyTypes>(key, [](const auto&) {});
}

template <class T, bool Desc>
void stable_sort_by(std::vector<uint64_t>& rows, const NdView<const T>& v) {
  const T* p = v.ptr;
  const ptrdiff_t s = v.strides[0];
  const order::MissingLast<T, Desc> less;
  std::stable_sort(rows.begin(), rows.end(), [&](uint64_t a, uint64_t b) {
    return less(p[static_cast<ptrdiff_t>(a) * s], p[static_cast<ptrdiff_t>(b) * s]);
  });
}

}  // namespace

std::vector<uint64_t> sort_rows_by_keys(std::span<const ArrOk> keys, size_t n, bool rev) {
  std::vector<uint64_t> rows(n);
  std::iota(rows.begin(), rows.end(), uint64_t{0});
  if (n < 2) return rows;  // no two rows are compared: the keys are not looked at
  for (const ArrOk& k : keys) check_key(k, n);
  for (size_t i = keys.size(); i-- > 0;) {
    const ArrOk& key = keys[i];
    if (key.ndim() == 0) continue;  // one value for every row: a tie
    dispatch<KeyTypes>(key, [&]<class T>(const ArbArray<T>& a) {
      if (rev)
        stable_sort_by<T, true>(rows, a.view());
      else
        stable_sort_by<T, false>(rows, a.view());
    });
  }
  return rows;
}

}  // namespace vornix
