"""Times date-time text against polars and pandas on the same data and prints
vornix / polars (and / pandas), with each target:

    strftime of 1e6 date-times          <= 1.0x polars dt.strftime(fmt)
    the same, as numpy objects (view)   <= 1.0x polars dt.strftime(fmt).to_numpy()

and strptime of 1e4 to 1e6 texts from a numpy str array (wrapped in the call)
against polars str.strptime on its own column of them (no target).

Run with the OpenBLAS overrides of the machine unset (they slow numpy):
    env -u OPENBLAS_CORETYPE -u OPENBLAS_L2_SIZE python benchmarks/bench_dates.py [--quick]

Data: random nanosecond date-times between 1990 and 2030 with 5% NaT.  The
plain rows compare the evaluated text array with polars' string column; the
"view" rows also make the numpy object array of str on both sides (most of
that time is spent making the Python strings).  pandas gives an Index of str.
"""
import numpy as np
import pandas as pd
import polars as pl

from timing import best, target_row
from vornix import PyExpr


def stamps(n, seed=5):
    rng = np.random.default_rng(seed)
    lo = np.datetime64("1990-01-01", "ns").astype(np.int64)
    hi = np.datetime64("2030-01-01", "ns").astype(np.int64)
    t = rng.integers(lo, hi, n).astype("M8[ns]")
    t[rng.random(n) < 0.05] = np.datetime64("NaT")
    return t


def cases():
    n = 1_000_000
    t = stamps(n)
    ps = pl.Series(t)
    pdx = pd.DatetimeIndex(t)
    out = []
    for fmt in ["%Y-%m-%d %H:%M:%S", "%Y-%m-%d", "%d/%m/%Y %H:%M:%S.%f", "%a %d %b %Y %I:%M %p"]:
        out.append((f"strftime {fmt!r} 1e6", 1.0, lambda fmt=fmt: PyExpr(t).strftime(fmt).eval(),
                    "polars", lambda fmt=fmt: ps.dt.strftime(fmt), lambda fmt=fmt: pdx.strftime(fmt)))
        out.append((f"  + view", 1.0, lambda fmt=fmt: PyExpr(t).strftime(fmt).eval().view,
                    "polars", lambda fmt=fmt: ps.dt.strftime(fmt).to_numpy(), None))
    out.append(("strftime default 1e6", 1.0, lambda: PyExpr(t).strftime().eval(), "polars",
                lambda: ps.dt.to_string(), None))
    # texts in a numpy str array, wrapped in the call; polars' own column of them made before
    for k in (10_000, 100_000, 1_000_000):
        for fmt in ["%Y-%m-%d %H:%M:%S", "%d/%m/%Y"]:
            u = np.array(ps[:k].dt.strftime(fmt).fill_null("NaT").to_list())
            pu = pl.Series(u.tolist())
            out.append((f"strptime {fmt!r} {k:.0e}", None, lambda u=u, fmt=fmt: PyExpr(u).strptime(fmt).eval(),
                        "polars", lambda pu=pu, fmt=fmt: pu.str.strptime(pl.Datetime("us"), fmt, strict=False),
                        lambda u=u, fmt=fmt: pd.to_datetime(u, format=fmt, errors="coerce")))
    return out


def main():
    print(f"{'case':40s} {'vornix ms':>9s} {'peer':>14s} {'peer ms':>9s} {'ratio':>6s} {'target':>6s} {'/pandas':>8s}")
    missed = 0
    for name, target, mine_f, peer, peer_f, pandas_f in cases():
        mine = best(mine_f)
        theirs = best(peer_f)
        missed += target_row(name, mine, peer, theirs, target, width=40)
        if pandas_f is not None:
            print(f"{'':40s} {'':9s} {'pandas':>14s} {best(pandas_f) * 1e3:9.2f} {mine / best(pandas_f):6.2f}")
    print(f"\n{missed} case(s) over target")


if __name__ == "__main__":
    main()
