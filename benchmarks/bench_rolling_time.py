"""Times rolling by time and by start index against pandas time-based rolling
on the same data and prints vornix / pandas, with each target:

    start indices + statistic <= 1.5x pandas rolling("3D").<stat>() at 1e6 rows
    start indices + statistic <= 1.0x polars rolling_<stat>_by("t", "3d") at 1e6 rows
    rolling_apply_with_start  <= 0.1x pandas rolling("3D").apply(f, raw=True)

Run with the OpenBLAS overrides of the machine unset (they slow numpy):
    env -u OPENBLAS_CORETYPE -u OPENBLAS_L2_SIZE python benchmarks/bench_rolling_time.py [--quick]

Data: float64 with 5% NaN on irregular ascending time stamps (exponential gaps,
about 430 per 3-day window).  A vornix case evaluates the whole chain: the
start indices from the time stamps, then the statistic.  "(starts given)"
rows reuse start indices computed once, as several statistics over one time
window would.  rolling_apply_with_start runs on 1e5 rows without NaN (pandas calls Python
once per window) and compares a template that takes the window's mean with
pandas calling np.mean on every window.
"""
import warnings

import numpy as np
import pandas as pd
import polars as pl

from timing import best, data, target_row
from vornix import PyExpr, context

warnings.simplefilter("ignore", RuntimeWarning)


def stamps(n, seed=3):
    rng = np.random.default_rng(seed)
    gaps = rng.exponential(600, n).astype("int64") + 1
    return (np.datetime64("2020-01-01T00:00:00", "s") + np.cumsum(gaps)).astype("datetime64[ns]")


def cases():
    out = []
    n = 1_000_000
    t = stamps(n)
    x = data(n)
    s = pd.Series(x, index=pd.DatetimeIndex(t))
    # polars' windows (t - 3d, t] are the same; NaN becomes null so that both skip it
    pdf = pl.DataFrame({"t": t, "x": pl.Series(x, nan_to_null=True)})
    tx = PyExpr(t)
    starts = tx._get_time_rolling_idx("3d").eval()
    # name, target, vornix, peer name, peer
    out.append(("starts 3d 1e6", None, lambda: tx._get_time_rolling_idx("3d").eval().view, "-", None))
    for stat in ["sum", "mean", "std", "var", "min", "max"]:
        meth = f"_rolling_select_{stat}"
        out.append((f"{stat} 3d 1e6", 1.5,
                    lambda meth=meth: getattr(PyExpr(x), meth)(tx._get_time_rolling_idx("3d")).eval().view,
                    "pandas", lambda stat=stat: getattr(s.rolling("3D"), stat)()))
        out.append(("", 1.0,
                    lambda meth=meth: getattr(PyExpr(x), meth)(tx._get_time_rolling_idx("3d")).eval().view,
                    "polars", lambda stat=stat: pdf.select(getattr(pl.col("x"), f"rolling_{stat}_by")("t", "3d"))))
    for stat in ["mean", "std", "max"]:
        meth = f"_rolling_select_{stat}"
        out.append((f"{stat} 3d 1e6 (starts given)", None,
                    lambda meth=meth: getattr(PyExpr(x), meth)(starts).eval().view,
                    "pandas", lambda stat=stat: getattr(s.rolling("3D"), stat)()))
    m = 100_000
    xa = np.random.default_rng(4).random(m)  # no NaN: np.mean and the template agree
    sm = pd.Series(xa, index=pd.DatetimeIndex(t[:m]))
    xm = PyExpr(xa, name="x")
    sm_starts = PyExpr(t[:m])._get_time_rolling_idx("3d")
    out.append(("apply mean 3d 1e5", 0.1,
                lambda: xm.rolling_apply_with_start(context("x").mean(), sm_starts).eval().view,
                "pandas apply", lambda: sm.rolling("3D").apply(np.mean, raw=True)))
    out.append(("apply max-min 3d 1e5", 0.1,
                lambda: xm.rolling_apply_with_start(context("x").max() - context("x").min(), sm_starts).eval().view,
                "pandas apply", lambda: sm.rolling("3D").apply(lambda w: np.max(w) - np.min(w), raw=True)))
    return out


def main():
    print(f"{'case':32s} {'vornix ms':>9s} {'peer':>13s} {'peer ms':>9s} {'ratio':>6s} {'target':>6s}")
    missed = 0
    for name, target, mine_f, peer, peer_f in cases():
        mine = best(mine_f)
        if peer_f is None:
            print(f"{name:32s} {mine * 1e3:9.2f}")
            continue
        theirs = best(peer_f)
        missed += target_row(name, mine, peer, theirs, target, width=32)
    print(f"\n{missed} case(s) over target")


if __name__ == "__main__":
    main()
