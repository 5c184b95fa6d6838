"""Times the fixed cost of one call: wrapping a numpy array, and building,
evaluating and viewing (or, for a reduction, reading the value of) one
operation on 10 values and on 1000, against numpy doing the same on the same
arrays (bottleneck for the rolling mean and the integer sum).  Prints microseconds
a call and vornix / numpy.

    python benchmarks/bench_call.py [--quick]

Targets: one operation (build + eval + view) at most 3 us, wrapping an array
at most 1 us.  The data is float64 with 5% NaN, as in the other scripts.
"""
import warnings

import bottleneck as bn
import numpy as np

from timing import QUICK, best_per_call, data
from vornix import PyExpr

warnings.simplefilter("ignore", RuntimeWarning)
NUMBER = 5_000 if QUICK else 20_000


def main():
    a = data(10, seed=1)
    a8, b8 = data(8, seed=5), data(8, seed=6)
    e8, f8 = PyExpr(a8), PyExpr(b8)
    # arrays of 1000 values, where the call's fixed cost still outweighs the work
    x, y = data(1000, seed=2), data(1000, seed=3)
    rng = np.random.default_rng(4)
    ints = rng.integers(-1000, 1000, 1000)
    mask, mask2 = rng.random(1000) < 0.5, rng.random(1000) < 0.5
    grid = mask.reshape(10, 100)
    f32 = x.astype(np.float32)
    # (bottleneck refuses a window longer than the series: over 10 values a window
    # of 10 with min_count=1 gives what one of 20 would)
    cases = [
        # (case, vornix, peer name, peer, target in us)
        ("PyExpr(a)", lambda: PyExpr(a), "np.asarray", lambda: np.asarray(a), 1.0),
        ("(PyExpr(a) + 1).eval().view", lambda: (PyExpr(a) + 1).eval().view, "numpy", lambda: a + 1, 3.0),
        ("(PyExpr(a) > 0).eval().view", lambda: (PyExpr(a) > 0).eval().view, "numpy", lambda: a > 0, 3.0),
        ("PyExpr(a).sum().eval().view", lambda: PyExpr(a).sum().eval().view, "numpy", lambda: np.nansum(a), 3.0),
        ("PyExpr(a).ts_mean(3).eval().view", lambda: PyExpr(a).ts_mean(3).eval().view, "bottleneck",
         lambda: bn.move_mean(a, 3, min_count=1), 3.0),
        ("(PyExpr(a) + PyExpr(a)).eval().view", lambda: (PyExpr(a) + PyExpr(a)).eval().view, "numpy",
         lambda: a + a, 3.0),
        ("PyExpr(a).ts_mean(8).eval().view", lambda: PyExpr(a).ts_mean(8).eval().view, "bottleneck",
         lambda: bn.move_mean(a, 8, min_count=1), 3.0),
        # (the call of bench_rolling.py, keywords and all, and the power against the sum of two expressions)
        ("8 .ts_mean(20, par=False).eval().view", lambda: PyExpr(a8).ts_mean(20, par=False).eval().view,
         "bottleneck", lambda: bn.move_mean(a8, 8, min_count=1), 3.0),
        ("8 (e + f).eval().view", lambda: (e8 + f8).eval().view, "numpy", lambda: a8 + b8, 3.0),
        ("8 (e ** f).eval().view", lambda: (e8 ** f8).eval().view, "numpy", lambda: a8 ** b8, 3.0),
        ("PyExpr(a).ts_sum(20).eval().view", lambda: PyExpr(a).ts_sum(20).eval().view, "bottleneck",
         lambda: bn.move_sum(a, min(20, a.size), min_count=1), 3.0),
        ("1e3 (e + 1).eval().view", lambda: (PyExpr(x) + 1).eval().view, "numpy", lambda: x + 1, 3.0),
        ("1e3 .sum().eval().view", lambda: PyExpr(x).sum().eval().view, "numpy", lambda: np.nansum(x), 3.0),
        ("1e3 .ts_sum(20).eval().view", lambda: PyExpr(x).ts_sum(20).eval().view, "bottleneck",
         lambda: bn.move_sum(x, 20, min_count=1), 3.0),
        ("1e3 int64 .sum().value()", lambda: PyExpr(ints).sum().value(), "bottleneck", lambda: bn.nansum(ints), 3.0),
        ("1e3 bool (~e).eval().view", lambda: (~PyExpr(mask)).eval().view, "numpy", lambda: ~mask, 3.0),
        ("1e3 bool (e & f).eval().view", lambda: (PyExpr(mask) & PyExpr(mask2)).eval().view, "numpy",
         lambda: mask & mask2, 3.0),
        ("10x100 bool (~e).eval().view", lambda: (~PyExpr(grid)).eval().view, "numpy", lambda: ~grid, 3.0),
        ("1e3 f32 .cast('f64').eval().view", lambda: PyExpr(f32).cast("f64").eval().view, "numpy",
         lambda: f32.astype(np.float64), 3.0),
        ("1e3 (e < f).eval().view", lambda: (PyExpr(x) < PyExpr(y)).eval().view, "numpy", lambda: x < y, 3.0),
        ("1e3 (e + f).eval().view", lambda: (PyExpr(x) + PyExpr(y)).eval().view, "numpy", lambda: x + y, 3.0),
    ]
    print(f"{'case':36s} {'vornix us':>9s} {'peer':>12s} {'peer us':>8s} {'ratio':>6s} {'target':>6s}")
    over = 0
    for name, mine, peer, theirs, target in cases:
        m = best_per_call(mine, NUMBER) * 1e6
        p = best_per_call(theirs, NUMBER) * 1e6
        flag = "  <-- over target" if m > target else ""
        over += m > target
        print(f"{name:36s} {m:9.2f} {peer:>12s} {p:8.2f} {m / p:6.2f} {target:6.1f}{flag}")
    print(f"\n{over} case(s) over target")


if __name__ == "__main__":
    main()
