// Unique, sorted-unique and left-join indices.
#include "zandor/lazy/expr_core/impls/impl_group.hpp"
#include "zandor/lazy/expr_core/op_table.hpp"

namespace vornix {

namespace {

// keep is a str; omitted, it is "first" (the signature shows "...").
constexpr Param SortedUniqueIdx[] = {{"keep", ArgKind::Str, "..."}};
constexpr Param UniqueIdx[] = {{"others", ArgKind::OptExprList, "None"}, {"keep", ArgKind::Str, "..."}};
// Neither list has a default text here, unlike `others` of UniqueIdx.
constexpr Param LeftJoinIdx[] = {{"left_other", ArgKind::OptExprList}, {"right", ArgKind::ExprList}};

// The text is passed on as given; no spelling is checked or lowercased here.
std::string keep_of(const Args& a) { return a.opt_str("keep").value_or("first"); }

// Folds an absent list into an empty one, so the callee cannot tell the two apart.
std::vector<Expr> exprs_or_none(const Args& a, std::string_view name) {
  return a.opt_exprs(name).value_or(std::vector<Expr>{});
}

Expr::Op sorted_unique_idx(const Args& a) { return group::sorted_unique_idx_op(keep_of(a)); }
Expr::Op sorted_unique(const Args&) { return group::sorted_unique_op(); }
Expr::Op unique_idx(const Args& a) { return group::unique_idx_op(exprs_or_none(a, "others"), keep_of(a)); }
// left_other stays optional on its way to the operation, so an absent list remains distinct from
// an empty one, which unique_idx does not preserve for `others`.
Expr::Op left_join_idx(const Args& a) {
  return group::left_join_idx_op(a.opt_exprs("left_other"), a.exprs("right"));
}

}  // namespace

std::vector<OpRow> group_rows() {
  return {
      {"_get_sorted_unique_idx", SortedUniqueIdx, &sorted_unique_idx},
      {"sorted_unique", params::None, &sorted_unique},
      {"_get_unique_idx", UniqueIdx, &unique_idx},
      {"_get_left_join_idx", LeftJoinIdx, &left_join_idx},
  };
}

}  // namespace vornix
