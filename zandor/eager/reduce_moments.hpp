// The moments along an axis, one pass or (stable) two.
//
// Every element type is read as doubles (a missing cell as NaN) and folded
// by the one F64 instantiation of the power sums; only the centre of a lane
// depends on the element type: its first valid value, or (stable) its mean
// in the first pass, exact for integers.
#pragma once

#include "reduce.hpp"
#include "reduce_ops.hpp"

namespace vornix::reduce {

// The lane means that centre the stable moments, into out in the output's
// memory order (lane L at out[L]): exact wide sums for integers, double sums
// for floats.  (In reduce_sums.cpp, with the kernels of the sums.)
void centre_means(const Input& in, int32_t axis, bool par, double* out);

// A moment's output, the grid of its lanes, its cells read as doubles, the
// centre of every lane (by lane number) and the element type's finite_pair
// (1 where a lane holds two or more valid values, all finite).  The one-pass
// form's centres of lanes of one block, the lanes' first valid values, are
// taken by first_valid as the fold seeds the lanes, while their cells are in
// cache (a pass of its own read the whole input once more), and not kept;
// null: the centres are set.
struct MomentRun {
  NdArray<double> out;
  Grid grid;
  Cells cells;
  std::vector<double> centres;
  RunFn finite_pair = nullptr;
  RunFn first_valid = nullptr;
  // cells read as NaN exactly where they hold no valid value (no nullable
  // type): lanes taken from first_valid may be centred by the kernels
  bool nan_where_missing = false;
};
MomentRun moment_run(const ArrOk& arr, const ReduceArgs& r);

// A variance or standard deviation left NaN or +inf by sums that are not
// finite (deviations from the centre, the lane's first value, beyond the
// range; or squares that are: a far first value) is taken again from the
// values where its lane holds two or more, all finite, as numpy takes it:
// +inf only where the sum of squared deviations from the mean leaves the
// range; it stays NaN beside an infinity.  Run only when a lane's result was
// left undecided, and then on those lanes alone.
void settle_beyond_range(MomentRun& run, Moment m);

// A skewness or kurtosis whose power sums lost the range (range_lost: the
// deviations scaled by the power of two of the centre, the lane's first
// value or its mean, overflow when the centre is far smaller than the values
// around it, and underflow in their cubes and fourth powers when they are
// far smaller than 1 for that scale) is NaN, and, where its lane holds enough
// values, all finite, is taken again with its deviations scaled by the power
// of two of the largest one, in lane order with compensated sums.  Run only
// when a lane's result was left undecided, on lanes without a finite result.
void settle_rescaled(MomentRun& run, Moment m);

template <class Op>
void centred_seeds(void* ctx, size_t L, size_t count, void* states) {
  MomentRun& run = *static_cast<MomentRun*>(ctx);
  State1<Op>* st = static_cast<State1<Op>*>(states);
  if (!run.first_valid) {
    const double* c = run.centres.data() + L;
    for (size_t i = 0; i < count; ++i) Op::centre(st[i], c[i]);
    return;
  }
  // (first valid values a few dozen at a time: no array of every lane's
  // centre to clear and fill)
  constexpr size_t kAtOnce = 64;
  double c[kAtOnce];
  for (size_t i0 = 0; i0 < count; i0 += kAtOnce) {
    const size_t m = std::min(kAtOnce, count - i0);
    run.first_valid(run.grid.lane(L + i0), run.grid.n, run.grid.s, run.grid.is, m, reinterpret_cast<char*>(c));
    for (size_t i = 0; i < m; ++i) Op::centre(st[i0 + i], c[i]);
  }
}

template <int Pow, bool Compensated>
void fold_moment(MomentRun& run, Moment m, bool par) {
  using Op = PowerSumsOp<Pow, Compensated>;
  std::atomic<bool> undecided{false};
  Op op;
  op.m = m;
  op.undecided = &undecided;
  Ends ends;
  ends.seed_of = &centred_seeds<Op>;
  ends.seed_ctx = &run;
  ends.sink = &finish_into<Op, Op>;
  ends.ctx = &op;
  ends.own_finish = true;
  ends.first_valid_seeds = run.first_valid && run.nan_where_missing;
  fold_grid(kernels_v<Op, double>, &op, run.cells, run.grid, par, ends);
  if (undecided.load(std::memory_order_relaxed)) {
    if (m == Moment::Var || m == Moment::Std)
      settle_beyond_range(run, m);
    else
      settle_rescaled(run, m);
  }
}

template <int Pow>
ArrOk moment(const ArrOk& arr, const ReduceArgs& r, Moment m) {
  MomentRun run = moment_run(arr, r);
  if (run.out.size() > 0) {
    if (r.stable)
      fold_moment<Pow, true>(run, m, r.par);
    else
      fold_moment<Pow, false>(run, m, r.par);
  }
  return ArrOk(std::move(run.out));
}

}  // namespace vornix::reduce
