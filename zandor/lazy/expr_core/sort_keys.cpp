/*
 * Evaluates the key expressions of a sort and turns them into one index array. The operation
 * checks the rank of its input first, so a wrong rank is refused before any key is evaluated.
 */
#include "sort_keys.hpp"

#include "zandor/base/pool.hpp"

namespace vornix {

std::vector<ArrOk> eval_sort_keys(std::span<const Expr> keys, const Context& ctx) {
  std::vector<ArrOk> views(keys.size());
  // Each task writes only its own slot of the presized vector, so no lock is needed and key order
  // is kept.
  auto one = [&](size_t i) { views[i] = keys[i].view_arr(ctx).view(); };
  if (keys.size() <= 1) {
    for (size_t i = 0; i < keys.size(); ++i) one(i);
  } else {
    pool::parallel_tasks(keys.size(), one);
  }
  return views;
}

Expr::Op sort_index(std::vector<Expr> keys, bool rev) {
  return Expr::Op(
      [rev](Data&& d, const Operands& keys, const Context& ctx) -> Data {
        const ArrOk a = d.view_arr(ctx);
        if (a.ndim() != 1) throw StrError("Currently only 1 dim Expr can be sorted");
        const std::vector<ArrOk> views = eval_sort_keys(keys.all(), ctx);
        return Data(ArrOk(NdArray<uint64_t>::from_vector(sort_rows_by_keys(views, a.len(), rev))));
      },
      std::move(keys))
      .named("sort");
}

}  // namespace vornix
