"""Sorting and selection: argsort, rank, median, partition and quantile
against numpy, pandas and polars.  Prints the time of each and the ratio to
the peer that the target names (lower is better).

    env -u OPENBLAS_CORETYPE -u OPENBLAS_L2_SIZE python benchmarks/bench_sort.py [--quick]

Single-threaded polars runs in a child process started with
POLARS_MAX_THREADS=1 (the pool size is fixed when polars is imported).
"""
import json
import os
import subprocess
import sys
import warnings

import numpy as np
import pandas as pd

from timing import best, data
from vornix import PyExpr

warnings.simplefilter("ignore", RuntimeWarning)
N = 1_000_000
PANELS = [(100_000, 100), (2_500, 4_000)]


def polars_times(single):
    """Times of polars rank: one series, and every column of each panel."""
    import polars as pl

    out = {}
    s = pl.Series(data(N)).fill_nan(None)
    out["series"] = best(lambda: s.rank())
    if not single:
        for shape in PANELS:
            a = data(shape)
            df = pl.DataFrame({str(i): a[:, i] for i in range(a.shape[1])}).fill_nan(None)
            out[str(shape)] = best(lambda: df.select(pl.all().rank()))
    return out


def polars_single():
    env = dict(os.environ, POLARS_MAX_THREADS="1")
    args = [sys.executable, __file__, "--polars-child"] + (["--quick"] if "--quick" in sys.argv else [])
    res = subprocess.run(args, env=env, capture_output=True, text=True, check=True)
    return json.loads(res.stdout)


def row(name, t_vx, peer, t_peer, target):
    ratio = t_vx / t_peer
    mark = "ok" if ratio <= target else "OVER"
    print(f"{name:44s} {t_vx * 1e3:9.2f} {peer:>22s} {t_peer * 1e3:9.2f} {ratio:7.2f}  <= {target:<4} {mark}")


def main():
    print(f"{os.cpu_count()} cores; times in ms, the best of several runs")
    print(f"{'case':44s} {'vornix':>9s} {'peer':>22s} {'ms':>9s} {'ratio':>7s}  target")
    clean = np.random.default_rng(3).random(N)
    with_nan = data(N)

    for label, a in (("argsort 1e6 float64", clean), ("argsort 1e6 float64, 5% NaN", with_nan)):
        row(label, best(lambda: PyExpr(a).argsort().eval()), "np.argsort", best(lambda: np.argsort(a)), 1.2)

    ascending = np.sort(clean)
    for label, a in (("argsort 1e6 float64, in order", ascending), ("argsort 1e6 float64, in reverse", ascending[::-1].copy())):
        row(label, best(lambda: PyExpr(a).argsort().eval()), "np.argsort", best(lambda: np.argsort(a)), 1.2)

    single = polars_single()
    t = best(lambda: PyExpr(with_nan).rank().eval())
    t_pd = best(lambda: pd.Series(with_nan).rank())
    fastest = min(t_pd, single["series"])
    row("rank 1e6, 5% NaN, one thread", t, "pandas" if t_pd < single["series"] else "polars (1 thread)", fastest, 1.0)

    multi = polars_times(single=False)
    for shape in PANELS:
        a = data(shape)
        t_par = best(lambda: PyExpr(a).rank(axis=0, par=True).eval())
        row(f"rank {shape} axis 0, par=True", t_par, "polars frame", multi[str(shape)], 0.5)

    b = data((1000, 1000))
    row("median 1000x1000 axis 1", best(lambda: PyExpr(b).median(axis=1).eval()), "np.nanmedian",
        best(lambda: np.nanmedian(b, axis=1)), 0.5)
    row("median 1000x1000 axis 0", best(lambda: PyExpr(b).median(axis=0).eval()), "np.nanmedian",
        best(lambda: np.nanmedian(b, axis=0)), 0.5)

    for kth in (N // 2, 100):
        row(f"partition 1e6 kth={kth} sort=False", best(lambda: PyExpr(clean).partition(kth, sort=False).eval()),
            "np.partition", best(lambda: np.partition(clean, kth)), 1.5)
    for axis in (0, 1):
        row(f"partition 1000x1000 axis {axis} kth=300 sort=False",
            best(lambda: PyExpr(b).partition(300, sort=False, axis=axis).eval()), "np.partition",
            best(lambda: np.partition(b, 300, axis=axis)), 1.5)
    row("arg_partition 1e6 kth=500000 sort=False",
        best(lambda: PyExpr(clean).arg_partition(N // 2, sort=False).eval()), "np.argpartition",
        best(lambda: np.argpartition(clean, N // 2)), 1.5)

    for q in (0.3, 0.9):
        row(f"quantile 1e6, 5% NaN, q={q}", best(lambda: PyExpr(with_nan).quantile(q).eval()), "np.nanquantile",
            best(lambda: np.nanquantile(with_nan, q)), 1.0)
    row("quantile 1000x1000 axis 1, q=0.3", best(lambda: PyExpr(b).quantile(0.3, axis=1).eval()), "np.nanquantile",
        best(lambda: np.nanquantile(b, 0.3, axis=1)), 1.0)


if __name__ == "__main__":
    if "--polars-child" in sys.argv:
        print(json.dumps(polars_times(single=True)))
    else:
        main()
