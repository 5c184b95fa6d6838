"""Times vornix reductions and rolling sums/means against numpy, bottleneck,
pandas and polars on the same data and prints vornix / fastest peer.

Run with the OpenBLAS overrides of the machine unset (they slow numpy):
    env -u OPENBLAS_CORETYPE -u OPENBLAS_L2_SIZE python benchmarks/bench_core.py [--quick]

Cases: 1e7 float64 with 5% NaN; a 2000 x 5000 array along axis 0 and 1
(everything single-threaded: polars is held to one thread); and the speed-up
of par=True over par=False on a 16 x 1e6 array along the long axis.
"""
import os
import sys
import warnings

os.environ.setdefault("POLARS_MAX_THREADS", "1")

import bottleneck as bn  # noqa: E402
import numpy as np  # noqa: E402
import pandas as pd  # noqa: E402
import polars as pl  # noqa: E402

from timing import best, data  # noqa: E402
from vornix import PyExpr  # noqa: E402

warnings.simplefilter("ignore", RuntimeWarning)
WINDOW = 20


def vx(method, *args, **kw):
    """A vornix call evaluated into a zero-copy view."""
    return lambda a: getattr(PyExpr(a), method)(*args, **kw).eval().view


# name: (vornix(a, axis), {peer: f(a, axis, prepared)})
def reductions():
    return {
        "sum": ("sum", {"numpy": lambda a, ax, p: np.nansum(a, axis=ax), "bottleneck": lambda a, ax, p: bn.nansum(a, axis=ax),
                        "pandas": lambda a, ax, p: p["pd"].sum(axis=ax) if ax is not None else p["pd"].sum(),
                        "polars": lambda a, ax, p: p["pl"].sum() if ax is None else None}),
        "mean": ("mean", {"numpy": lambda a, ax, p: np.nanmean(a, axis=ax), "bottleneck": lambda a, ax, p: bn.nanmean(a, axis=ax),
                          "pandas": lambda a, ax, p: p["pd"].mean(axis=ax) if ax is not None else p["pd"].mean(),
                          "polars": lambda a, ax, p: p["pl"].mean() if ax is None else None}),
        "var": ("var", {"numpy": lambda a, ax, p: np.nanvar(a, axis=ax, ddof=1),
                        "bottleneck": lambda a, ax, p: bn.nanvar(a, axis=ax, ddof=1),
                        "pandas": lambda a, ax, p: p["pd"].var(axis=ax) if ax is not None else p["pd"].var(),
                        "polars": lambda a, ax, p: p["pl"].var() if ax is None else None}),
        "std": ("std", {"numpy": lambda a, ax, p: np.nanstd(a, axis=ax, ddof=1),
                        "bottleneck": lambda a, ax, p: bn.nanstd(a, axis=ax, ddof=1),
                        "pandas": lambda a, ax, p: p["pd"].std(axis=ax) if ax is not None else p["pd"].std(),
                        "polars": lambda a, ax, p: p["pl"].std() if ax is None else None}),
        "skew": ("skew", {"pandas": lambda a, ax, p: p["pd"].skew(axis=ax) if ax is not None else p["pd"].skew(),
                          "polars": lambda a, ax, p: p["pl"].skew(bias=False) if ax is None else None}),
        "kurt": ("kurt", {"pandas": lambda a, ax, p: p["pd"].kurt(axis=ax) if ax is not None else p["pd"].kurt(),
                          "polars": lambda a, ax, p: p["pl"].kurtosis(bias=False) if ax is None else None}),
        "max": ("max", {"numpy": lambda a, ax, p: np.nanmax(a, axis=ax), "bottleneck": lambda a, ax, p: bn.nanmax(a, axis=ax),
                        "pandas": lambda a, ax, p: p["pd"].max(axis=ax) if ax is not None else p["pd"].max(),
                        "polars": lambda a, ax, p: p["pl"].max() if ax is None else None}),
        "min": ("min", {"numpy": lambda a, ax, p: np.nanmin(a, axis=ax), "bottleneck": lambda a, ax, p: bn.nanmin(a, axis=ax),
                        "pandas": lambda a, ax, p: p["pd"].min(axis=ax) if ax is not None else p["pd"].min(),
                        "polars": lambda a, ax, p: p["pl"].min() if ax is None else None}),
        "prod": ("prod", {"numpy": lambda a, ax, p: np.nanprod(a, axis=ax),
                          "pandas": lambda a, ax, p: p["pd"].prod(axis=ax) if ax is not None else p["pd"].prod(),
                          "polars": lambda a, ax, p: p["pl"].product() if ax is None else None}),
        # (polars keeps a null count with the series, so it is no peer here)
        "count_nan": ("count_nan", {"numpy": lambda a, ax, p: np.isnan(a).sum(axis=ax),
                                    "pandas": lambda a, ax, p: p["pd"].isna().sum(axis=ax) if ax is not None else p["pd"].isna().sum()}),
    }


def rollings():
    w = WINDOW
    return {
        "ts_sum": ({"bottleneck": lambda a, ax, p: bn.move_sum(a, w, min_count=1, axis=ax or 0),
                    "pandas": lambda a, ax, p: p["pdr"](ax).rolling(w, min_periods=1).sum(),
                    "polars": lambda a, ax, p: p["pl"].rolling_sum(w, min_samples=1) if ax is None else None}),
        "ts_mean": ({"bottleneck": lambda a, ax, p: bn.move_mean(a, w, min_count=1, axis=ax or 0),
                     "pandas": lambda a, ax, p: p["pdr"](ax).rolling(w, min_periods=1).mean(),
                     "polars": lambda a, ax, p: p["pl"].rolling_mean(w, min_samples=1) if ax is None else None}),
        # pandas and polars weight the whole history, not a window: the closest peers there are
        "ts_ewm": ({"pandas": lambda a, ax, p: p["pdr"](ax).ewm(alpha=2.0 / w, ignore_na=True).mean(),
                    "polars": lambda a, ax, p: p["pl"].ewm_mean(alpha=2.0 / w, ignore_nulls=True) if ax is None else None}),
    }


def prepared(a, ax):
    p = {}
    if a.ndim == 1:
        p["pd"] = pd.Series(a)
        p["pl"] = pl.Series(a).fill_nan(None)
        p["pdr"] = lambda axis: p["pd"]
    else:
        df = pd.DataFrame(a)
        p["pd"] = df
        # DataFrame.rolling runs down the rows; along axis 1 it gets the transpose
        dft = pd.DataFrame(np.ascontiguousarray(a.T))
        p["pdr"] = lambda axis: df if axis == 0 else dft
    return p


def row(label, mine, peers):
    times = {k: v for k, v in peers.items() if v is not None}
    fastest = min(times, key=times.get)
    ratio = mine / times[fastest]
    flag = "" if ratio <= 1.0 else "  <-- slower"
    print(f"{label:28s} {mine * 1e3:9.2f} {fastest:>11s} {times[fastest] * 1e3:9.2f} {ratio:7.2f}{flag}")
    return ratio


def main():
    one = data(10_000_000)
    two = data((2000, 5000), seed=2)
    print(f"{'case':28s} {'vornix ms':>9s} {'peer':>11s} {'peer ms':>9s} {'ratio':>7s}")
    ratios = []
    for a, axes in ((one, [None]), (two, [0, 1])):
        for ax in axes:
            p = prepared(a, ax)
            where = "1e7" if ax is None else f"2000x5000 ax{ax}"
            for name, (method, peers) in reductions().items():
                kw = {} if ax is None else {"axis": ax}
                mine = best(lambda: vx(method, **kw)(a))
                pt = {}
                for peer, f in peers.items():
                    if f(a, ax, p) is None:
                        continue
                    pt[peer] = best(lambda: f(a, ax, p))
                ratios.append(row(f"{name} {where}", mine, pt))
            for name, peers in rollings().items():
                kw = {} if ax is None else {"axis": ax}
                mine = best(lambda: vx(name, WINDOW, **kw)(a))
                pt = {}
                for peer, f in peers.items():
                    if f(a, ax, p) is None:
                        continue
                    pt[peer] = best(lambda: f(a, ax, p))
                ratios.append(row(f"{name} {where}", mine, pt))

    print()
    wide = data((16, 1_000_000), seed=3)
    import vornix  # noqa: F401

    cores = os.cpu_count()
    print(f"par=True speed-up on 16 x 1e6 along axis 1 ({cores} cores, target {0.7 * cores:.1f}x)")
    for method, args in [("sum", ()), ("mean", ()), ("std", ()), ("max", ()), ("ts_sum", (WINDOW,)),
                         ("ts_mean", (WINDOW,)), ("ts_ewm", (WINDOW,))]:
        seq = best(lambda: vx(method, *args, axis=1, par=False)(wide))
        par = best(lambda: vx(method, *args, axis=1, par=True)(wide))
        print(f"{method:10s} seq {seq * 1e3:8.2f} ms  par {par * 1e3:8.2f} ms  x{seq / par:5.2f}")
    print()
    print(f"worst ratio {max(ratios):.2f}; {sum(r > 1.0 for r in ratios)} of {len(ratios)} cases slower than the fastest peer")


if __name__ == "__main__":
    main()
