"""Times least squares, svd, pinv, the Newey-West matrix and cov / corr along
an axis against numpy / scipy / pandas on the same data and prints
vornix / peer, with each target:

    lstsq <= 1.2x numpy.linalg.lstsq, svd <= 1.1x scipy.linalg.svd(lapack_driver="gesvd"),
    corr <= 0.5x pandas DataFrame.corrwith (Pearson and Spearman),
    and, for information, pinv against numpy.linalg.pinv, cov against a
    numpy two-pass reference and the Newey-West matrix against numpy.

Run with the OpenBLAS overrides of the machine unset (they slow numpy):
    env -u OPENBLAS_CORETYPE -u OPENBLAS_L2_SIZE python benchmarks/bench_linalg.py [--quick] [--threads]

BLAS and LAPACK run on one thread on both sides (OPENBLAS_NUM_THREADS=1,
set before numpy loads) unless --threads is given; the machine is shared and
threaded timings are noise.  vornix timings include building and evaluating
the expression and reading the result.
"""
import os
import sys

if "--threads" not in sys.argv:
    os.environ["OPENBLAS_NUM_THREADS"] = "1"

import warnings  # noqa: E402

import numpy as np  # noqa: E402
import pandas as pd  # noqa: E402
import scipy.linalg  # noqa: E402

from timing import best, data  # noqa: E402
import vornix  # noqa: E402
from vornix import PyExpr  # noqa: E402

warnings.simplefilter("ignore", RuntimeWarning)


def vx(f):
    """A vornix expression evaluated into a zero-copy view."""
    return lambda: f().eval().view


def all_of(f):
    """Every expression of a split output evaluated and read."""
    return lambda: [e.eval().view for e in f()]


def newey_west(x, e, lag):
    z = x * e[:, None]
    s = z.T @ z
    for l in range(1, lag + 1):
        g = z[l:].T @ z[:-l]
        s += (1 - l / (lag + 1)) * (g + g.T)
    return s


def cov_ref(a, b):
    ok = ~(np.isnan(a) | np.isnan(b))
    n = ok.sum(0)
    a0, b0 = np.where(ok, a, 0), np.where(ok, b, 0)
    da = np.where(ok, a0 - a0.sum(0) / n, 0)
    db = np.where(ok, b0 - b0.sum(0) / n, 0)
    return (da * db).sum(0) / (n - 1)


def cases():
    rng = np.random.default_rng(3)
    out = []
    # name, target, vornix, peer name, peer
    for m, n in [(100, 5), (10_000, 20), (2000, 200)]:
        x, y = rng.normal(size=(m, n)), rng.normal(size=m)
        out.append((f"lstsq {m}x{n} params", 1.2, vx(lambda x=x, y=y: PyExpr(x).lstsq(y).params()),
                    "np.linalg.lstsq", lambda x=x, y=y: np.linalg.lstsq(x, y)))
    x, y = rng.normal(size=(10_000, 20)), rng.normal(size=(10_000, 5))
    out.append(("lstsq 10000x20, 5 columns", 1.2, vx(lambda x=x, y=y: PyExpr(x).lstsq(y).params()),
                "np.linalg.lstsq", lambda x=x, y=y: np.linalg.lstsq(x, y)))
    for m, n in [(300, 200), (2000, 100), (100, 2000)]:
        a = rng.normal(size=(m, n))
        gesvd = lambda a=a, full=True: scipy.linalg.svd(a, full_matrices=full, lapack_driver="gesvd")
        out.append((f"svd {m}x{n} full", 1.1, all_of(lambda a=a: PyExpr(a).svd()), "scipy gesvd", gesvd))
        out.append((f"svd {m}x{n} economy", 1.1, all_of(lambda a=a: PyExpr(a).svd(full=False)), "scipy gesvd",
                    lambda a=a: gesvd(a, False)))
        out.append((f"svd {m}x{n} values", 1.1, vx(lambda a=a: PyExpr(a).svd(calc_uvt=False)), "scipy gesvd",
                    lambda a=a: scipy.linalg.svd(a, compute_uv=False, lapack_driver="gesvd")))
    a = rng.normal(size=(2000, 100))
    out.append(("pinv 2000x100", None, vx(lambda a=a: PyExpr(a).pinv()), "np.linalg.pinv",
                lambda a=a: np.linalg.pinv(a)))
    x, e = rng.normal(size=(5000, 10)), rng.normal(size=5000)
    out.append(("newey-west 5000x10 lag 10", None,
                vx(lambda x=x, e=e: vornix.get_newey_west_adjust_s(PyExpr(x), PyExpr(e), PyExpr(10))), "numpy",
                lambda x=x, e=e: newey_west(x, e, 10)))
    for shape in [(2000, 1000), (250, 8000)]:
        a, b = data(shape, seed=4), data(shape, seed=5)
        da, db = pd.DataFrame(a), pd.DataFrame(b)
        out.append((f"corr {shape[0]}x{shape[1]} ax0 pearson", 0.5, vx(lambda a=a, b=b: PyExpr(a).corr(b)),
                    "pd.corrwith", lambda da=da, db=db: da.corrwith(db)))
        out.append((f"cov {shape[0]}x{shape[1]} ax0", None, vx(lambda a=a, b=b: PyExpr(a).cov(b)), "numpy 2-pass",
                    lambda a=a, b=b: cov_ref(a, b)))
    a, b = data((2000, 1000), seed=6), data((2000, 1000), seed=7)
    da, db = pd.DataFrame(a.T), pd.DataFrame(b.T)
    out.append(("corr 2000x1000 ax1 (rows) pearson", 0.5, vx(lambda a=a, b=b: PyExpr(a).corr(b, axis=1)),
                "pd.corrwith", lambda da=da, db=db: da.corrwith(db)))
    a, b = data((1000, 200), seed=8), data((1000, 200), seed=9)
    da, db = pd.DataFrame(a), pd.DataFrame(b)
    out.append(("corr 1000x200 ax0 spearman", 0.5, vx(lambda a=a, b=b: PyExpr(a).corr(b, method="spearman")),
                "pd.corrwith", lambda da=da, db=db: da.corrwith(db, method="spearman")))
    return out


def main():
    print(f"{'case':40s} {'vornix ms':>10s} {'peer ms':>10s}  {'ratio':>6s}  target  peer")
    for name, target, ours, peer_name, peer in cases():
        t_ours, t_peer = best(ours), best(peer)
        ratio = t_ours / t_peer
        mark = "" if target is None else (" ok" if ratio <= target else " MISS")
        tgt = "-" if target is None else f"{target:.1f}x"
        print(f"{name:40s} {t_ours * 1e3:10.3f} {t_peer * 1e3:10.3f}  {ratio:6.2f}  {tgt:>6s}{mark:5s} {peer_name}")


if __name__ == "__main__":
    main()
