#include "sort_keys.hpp"

#include "zandor/base/pool.hpp"

namespace vornix {

std::vector<ArrOk> eval_sort_keys(const std::vector<Expr>& keys, const Context& ctx) {
  std::vector<ArrOk> views(keys.size());
  auto one = [&](size_t i) { views[i] = keys[i].view_arr(ctx).view(); };
  if (keys.size() <= 1) {
    for (size_t i = 0; i < keys.size(); ++i) one(i);
  } else {
    pool::parallel_tasks(keys.size(), one);
  }
  return views;
}

}  // namespace vornix
