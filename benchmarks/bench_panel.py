"""Time-major panels (T rows of time x N assets, C order, along axis 0) and
single long series: vornix with par=True against polars on its own column
frame (built beforehand; only the expression is timed), and vornix with
par=False against bottleneck and pandas single-threaded.  Prints ratios.

    env -u OPENBLAS_CORETYPE -u OPENBLAS_L2_SIZE python benchmarks/bench_panel.py [--quick]
"""
import os
import sys
import warnings

import bottleneck as bn  # noqa: E402
import numpy as np  # noqa: E402
import pandas as pd  # noqa: E402
import polars as pl  # noqa: E402

from timing import best, data  # noqa: E402
from vornix import PyExpr  # noqa: E402

warnings.simplefilter("ignore", RuntimeWarning)
W = 20


def vx(a, method, *args, par, **kw):
    return lambda: getattr(PyExpr(a), method)(*args, axis=0, par=par, **kw).eval().view


POLARS = {
    "ts_sum": lambda: pl.all().rolling_sum(W, min_samples=1),
    "ts_mean": lambda: pl.all().rolling_mean(W, min_samples=1),
    "ts_ewm": lambda: pl.all().ewm_mean(alpha=2.0 / W, ignore_nulls=True),
    "sum": lambda: pl.all().sum(),
    "mean": lambda: pl.all().mean(),
    "std": lambda: pl.all().std(),
    "max": lambda: pl.all().max(),
}
SINGLE = {
    "ts_sum": [("bottleneck", lambda a, p: bn.move_sum(a, W, min_count=1, axis=0)),
               ("pandas", lambda a, p: p.rolling(W, min_periods=1).sum())],
    "ts_mean": [("bottleneck", lambda a, p: bn.move_mean(a, W, min_count=1, axis=0)),
                ("pandas", lambda a, p: p.rolling(W, min_periods=1).mean())],
    "ts_ewm": [("pandas", lambda a, p: p.ewm(alpha=2.0 / W, ignore_na=True).mean())],
    "sum": [("bottleneck", lambda a, p: bn.nansum(a, axis=0)), ("pandas", lambda a, p: p.sum())],
    "mean": [("bottleneck", lambda a, p: bn.nanmean(a, axis=0)), ("pandas", lambda a, p: p.mean())],
    "std": [("bottleneck", lambda a, p: bn.nanstd(a, axis=0, ddof=1)), ("pandas", lambda a, p: p.std())],
    "max": [("bottleneck", lambda a, p: bn.nanmax(a, axis=0)), ("pandas", lambda a, p: p.max())],
}


def main():
    cores = os.cpu_count()
    print(f"{cores} cores; vornix par=True vs polars (all threads), par=False vs bottleneck/pandas (one thread)")
    print(f"{'case':30s} {'par ms':>8s} {'polars':>8s} {'ratio':>6s}   {'seq ms':>8s} {'peer':>10s} {'ms':>8s} {'ratio':>6s}")
    shapes = [(625_000, 16), (100_000, 100), (2_500, 4_000)]
    for shape in shapes:
        a = data(shape)
        df = pl.DataFrame({str(i): a[:, i] for i in range(a.shape[1])}).fill_nan(None)
        pdf = pd.DataFrame(a)
        for name in POLARS:
            args = (W,) if name.startswith("ts_") else ()
            par = best(vx(a, name, *args, par=True))
            seq = best(vx(a, name, *args, par=False))
            expr = POLARS[name]()
            plt = best(lambda: df.select(expr))
            peers = {peer: best(lambda: f(a, pdf)) for peer, f in SINGLE[name]}
            peer = min(peers, key=peers.get)
            print(f"{name + ' ' + 'x'.join(map(str, shape)):30s} {par * 1e3:8.2f} {plt * 1e3:8.2f} {par / plt:6.2f}"
                  f"   {seq * 1e3:8.2f} {peer:>10s} {peers[peer] * 1e3:8.2f} {seq / peers[peer]:6.2f}")
    print()
    one = data(10_000_000, seed=3)
    print("1-d 1e7: par=True speed-up")
    for name, args in [("ts_mean", (W,)), ("sum", ())]:
        seq = best(vx(one, name, *args, par=False))
        par = best(vx(one, name, *args, par=True))
        print(f"  {name:8s} seq {seq * 1e3:7.2f} ms  par {par * 1e3:7.2f} ms  x{seq / par:5.2f}")
    print()
    print("axis-0 walk of a C-order panel against the same values as contiguous lanes (par=False)")
    for shape in shapes:
        a = data(shape)
        f = np.asfortranarray(a)
        for name, args in [("ts_mean", (W,)), ("sum", ()), ("std", ())]:
            c = best(vx(a, name, *args, par=False))
            l = best(vx(f, name, *args, par=False))
            print(f"  {name:8s} {'x'.join(map(str, shape)):14s} C {c * 1e3:7.2f} ms  lanes {l * 1e3:7.2f} ms  ratio {c / l:5.2f}")


if __name__ == "__main__":
    main()
