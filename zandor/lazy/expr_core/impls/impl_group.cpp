#include "impl_group.hpp"

#include "zandor/base/pool.hpp"
#include "zandor/eager/group.hpp"

namespace vornix::group {

namespace {

// Whether `keep` asks for the last row: only the exact texts "first" and "last" are read.
bool keep_last(const std::string& keep) {
  if (keep == "first") return false;
  if (keep == "last") return true;
  throw StrError(kKeepMessage);
}

// The key expressions evaluated, in order: two or more side by side on the pool.
std::vector<ArrOk> eval_keys(std::span<const Expr> keys, const Context& ctx) {
  std::vector<ArrOk> out(keys.size());
  if (keys.size() == 1)
    out[0] = keys[0].view_arr(ctx);
  else if (keys.size() > 1)
    pool::parallel_tasks(keys.size(), [&](size_t i) { out[i] = keys[i].view_arr(ctx); });
  return out;
}

}  // namespace

// The key expressions are held by the operation and evaluated here, side by side.
Expr::Op unique_idx_op(std::vector<Expr> others, std::string keep) {
  const size_t n_keys = others.size();
  auto fn = [keep = std::move(keep)](Data&& d, const Operands& others, const Context& ctx) -> Data {
    GroupbyKeys g = groupby_keys(eval_keys(others.all(), ctx));
    const ArrOk arr = d.view_arr(ctx);
    KeyColumn own(arr, kIncompatibleShape);
    // The receiver's rows are read alongside the others': it must have as many.
    if (!others.empty() && own.size() != g.len) throw StrError(kKeyLengths);
    const bool last = keep_last(keep);
    const size_t n = own.size();
    g.keys.push_back(std::move(own));
    return Data(ArrOk(unique_idx(g.keys, n, last)));
  };
  return Expr::Op(std::move(fn), std::move(others)).evaluates_last(n_keys);
}

Expr::Op left_join_idx_op(std::optional<std::vector<Expr>> left_other, std::vector<Expr> right) {
  const size_t n_left = left_other ? left_other->size() : 0;
  std::vector<Expr> keys = left_other.value_or(std::vector<Expr>{});
  keys.insert(keys.end(), right.begin(), right.end());
  const size_t n_keys = keys.size();
  auto fn = [n_left](Data&& d, const Operands& keys, const Context& ctx) -> Data {
    std::vector<ArrOk> arrs = eval_keys(keys.all(), ctx);
    std::vector<ArrOk> left{d.view_arr(ctx)};
    left.insert(left.end(), arrs.begin(), arrs.begin() + static_cast<ptrdiff_t>(n_left));
    const std::vector<ArrOk> right(arrs.begin() + static_cast<ptrdiff_t>(n_left), arrs.end());
    if (left.size() != right.size()) throw StrError(kJoinColumns);
    const auto [l, r] = join_keys(left, right);
    return Data(ArrOk(left_join_idx(l, r)));
  };
  return Expr::Op(std::move(fn), std::move(keys)).evaluates_last(n_keys);
}

Expr::Op sorted_unique_idx_op(std::string keep) {
  return [keep = std::move(keep)](Data&& d, const Context& ctx) -> Data {
    const ArrOk arr = d.view_arr(ctx);
    if (arr.ndim() > 1) throw StrError(kIncompatibleShape);
    // An empty array has no run to choose from: keep is not read.
    const bool last = arr.size() > 0 && keep_last(keep);
    return Data(ArrOk(sorted_unique_idx(arr, last)));
  };
}

Expr::Op sorted_unique_op() {
  return [](Data&& d, const Context& ctx) -> Data { return Data(sorted_unique(d.view_arr(ctx))); };
}

}  // namespace vornix::group
