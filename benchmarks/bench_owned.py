"""Times the owned-array operations against their numpy / bottleneck / pandas
counterparts on the same data and prints vornix / peer, with each target:

    where_ <= 1.3x np.where, clip <= 1.3x np.clip, filter <= 1.5x np.compress,
    select (take) <= 1.5x np.take, fillna ffill <= 1.0x bottleneck.push,
    and, for information, dropna against pandas and concat against numpy.

Run with the OpenBLAS overrides of the machine unset (they slow numpy):
    env -u OPENBLAS_CORETYPE -u OPENBLAS_L2_SIZE python benchmarks/bench_owned.py [--quick]

Cases: 1e7 float64 with 5% NaN, and a 2000 x 5000 C-order array along each
axis; everything single-threaded.
"""
import warnings

import bottleneck as bn
import numpy as np
import pandas as pd

from timing import best, data, target_row
from vornix import PyExpr

warnings.simplefilter("ignore", RuntimeWarning)


def vx(f):
    """A vornix expression evaluated into a zero-copy view."""
    return lambda: f().eval().view


def cases():
    rng = np.random.default_rng(7)
    one = data(10_000_000)
    two = data((2000, 5000), seed=2)
    m1 = rng.random(one.shape) < 0.5
    m2 = rng.random(two.shape) < 0.5
    k1 = rng.random(one.shape[0]) < 0.5
    idx1 = rng.integers(0, one.shape[0], one.shape[0])
    out = []
    # name, target, vornix, peer name, peer
    out.append(("where_ 1e7 scalar", 1.3, vx(lambda: PyExpr(one).where_(m1, 0.0)), "np.where",
                lambda: np.where(m1, one, 0.0)))
    out.append(("where_ 1e7 array", 1.3, vx(lambda: PyExpr(one).where_(m1, one)), "np.where",
                lambda: np.where(m1, one, one)))
    out.append(("where_ 2000x5000 row mask", 1.3, vx(lambda: PyExpr(two).where_(m2[0], -1.0)), "np.where",
                lambda: np.where(m2[0], two, -1.0)))
    out.append(("clip 1e7", 1.3, vx(lambda: PyExpr(one).clip(0.2, 0.8)), "np.clip", lambda: np.clip(one, 0.2, 0.8)))
    out.append(("clip 2000x5000", 1.3, vx(lambda: PyExpr(two).clip(0.2, 0.8)), "np.clip",
                lambda: np.clip(two, 0.2, 0.8)))
    out.append(("filter 1e7", 1.5, vx(lambda: PyExpr(one).filter(k1)), "np.compress", lambda: np.compress(k1, one)))
    for ax in [0, 1]:
        k = rng.random(two.shape[ax]) < 0.5
        out.append((f"filter 2000x5000 ax{ax}", 1.5, vx(lambda k=k, ax=ax: PyExpr(two).filter(k, axis=ax)),
                    "np.compress", lambda k=k, ax=ax: np.compress(k, two, axis=ax)))
    out.append(("select 1e7 random", 1.5, vx(lambda: PyExpr(one).select(idx1)), "np.take", lambda: np.take(one, idx1)))
    for ax in [0, 1]:
        i = rng.integers(0, two.shape[ax], two.shape[ax])
        out.append((f"select 2000x5000 ax{ax}", 1.5, vx(lambda i=i, ax=ax: PyExpr(two).select(i, axis=ax)),
                    "np.take", lambda i=i, ax=ax: np.take(two, i, axis=ax)))
    out.append(("fillna ffill 1e7", 1.0, vx(lambda: PyExpr(one).fillna()), "bn.push", lambda: bn.push(one)))
    out.append(("fillna ffill 2000x5000 ax1", 1.0, vx(lambda: PyExpr(two).fillna(axis=1)), "bn.push",
                lambda: bn.push(two, axis=1)))
    out.append(("fillna ffill 2000x5000 ax0", 1.0, vx(lambda: PyExpr(two).fillna(axis=0)), "bn.push",
                lambda: bn.push(two, axis=0)))
    out.append(("fillna value 1e7", None, vx(lambda: PyExpr(one).fillna(value=0.0)), "np.nan_to_num",
                lambda: np.nan_to_num(one, nan=0.0)))
    s1 = pd.Series(one)
    out.append(("dropna 1e7", None, vx(lambda: PyExpr(one).dropna()), "pandas", lambda: s1.dropna()))
    df = pd.DataFrame(two)
    out.append(("dropna 2000x5000 ax1", None, vx(lambda: PyExpr(two).dropna(axis=1, how="all")), "pandas",
                lambda: df.dropna(axis=1, how="all")))
    parts = [two[:1000], two[1000:]]
    out.append(("concat 2 x 1000x5000 ax1", None, vx(lambda: PyExpr(parts[0]).concat([parts[1]], axis=1)),
                "np.concatenate", lambda: np.concatenate(parts, axis=1)))
    return out


def main():
    print(f"{'case':30s} {'vornix ms':>9s} {'peer':>14s} {'peer ms':>9s} {'ratio':>6s} {'target':>6s}")
    missed = 0
    for name, target, mine_f, peer, peer_f in cases():
        mine, theirs = best(mine_f), best(peer_f)
        missed += target_row(name, mine, peer, theirs, target, width=30)
    print(f"\n{missed} case(s) over target")


if __name__ == "__main__":
    main()
