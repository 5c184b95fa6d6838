"""Lane transforms (cumsum, cumprod, diff, pct_change, shift) on a long series
and on time-major panels (T rows of time x N assets, C order, along axis 0):

  - par=False against numpy (np.nancumsum / np.nancumprod) and pandas, one thread;
  - par=False and par=True against polars on its own column frame (built
    beforehand; only the expression is timed; polars uses all threads);
  - the axis-0 walk of a C-order panel against as many contiguous lanes of the
    same length in the same buffer (memory placement alone moves timings by
    10% on a loaded machine), par=False.

Ratios are vornix time over the peer's: below 1.0 vornix is faster.

    env -u OPENBLAS_CORETYPE -u OPENBLAS_L2_SIZE python benchmarks/bench_transform.py [--quick]
"""
import os
import warnings

import numpy as np
import pandas as pd
import polars as pl

from timing import best, data
from vornix import PyExpr

warnings.simplefilter("ignore", RuntimeWarning)
N = 1  # the lag of diff, pct_change and shift

METHODS = {
    "cumsum": ((), lambda x: np.nancumsum(x, axis=0), lambda p: p.cumsum(), lambda: pl.all().cum_sum()),
    "cumprod": ((), lambda x: np.nancumprod(x, axis=0), lambda p: p.cumprod(), lambda: pl.all().cum_prod()),
    "diff": ((N,), None, lambda p: p.diff(N), lambda: pl.all().diff(N)),
    "pct_change": ((N,), None, lambda p: p.pct_change(N, fill_method=None), lambda: pl.all().pct_change(N)),
    "shift": ((N,), None, lambda p: p.shift(N), lambda: pl.all().shift(N)),
}


def vx(a, method, args, par):
    return lambda: getattr(PyExpr(a), method)(*args, axis=0, par=par).eval().view


def frames(a):
    if a.ndim == 1:
        return pd.Series(a), pl.DataFrame({"0": a}).fill_nan(None)
    return pd.DataFrame(a), pl.DataFrame({str(i): a[:, i] for i in range(a.shape[1])}).fill_nan(None)


def main():
    print(f"{os.cpu_count()} cores; ratios are vornix / peer (below 1.0: vornix faster)")
    print(f"{'case':28s} {'seq ms':>7s} {'numpy':>7s} {'ratio':>6s} {'pandas':>7s} {'ratio':>6s}"
          f" {'polars':>7s} {'seq/pl':>6s} {'par ms':>7s} {'par/pl':>6s}")
    shapes = [(10_000_000,), (625_000, 16), (100_000, 100), (2_500, 4_000)]
    for shape in shapes:
        a = data(shape)
        pdf, pdl = frames(a)
        for name, (args, np_ref, pd_ref, pl_ref) in METHODS.items():
            seq = best(vx(a, name, args, False))
            par = best(vx(a, name, args, True))
            npt = best(lambda: np_ref(a)) if np_ref else None
            pdt = best(lambda: pd_ref(pdf))
            expr = pl_ref()
            plt = best(lambda: pdl.select(expr))
            nps = f"{npt * 1e3:7.2f} {seq / npt:6.2f}" if npt else f"{'':7s} {'':6s}"
            print(f"{name + ' ' + 'x'.join(map(str, shape)):28s} {seq * 1e3:7.2f} {nps} {pdt * 1e3:7.2f} {seq / pdt:6.2f}"
                  f" {plt * 1e3:7.2f} {seq / plt:6.2f} {par * 1e3:7.2f} {par / plt:6.2f}")
    print()
    print("polars' shift keeps its input and adds a block of nulls (no copy): against its result made")
    print("contiguous (rechunk), par=False and par=True")
    for shape in shapes:
        a = data(shape)
        _, pdl = frames(a)
        seq = best(vx(a, "shift", (N,), False))
        par = best(vx(a, "shift", (N,), True))
        plt = best(lambda: pdl.select(pl.all().shift(N)).rechunk())
        print(f"  shift {'x'.join(map(str, shape)):14s} {seq * 1e3:7.2f} ms  par {par * 1e3:7.2f} ms"
              f"  polars {plt * 1e3:7.2f} ms  ratio {seq / plt:5.2f}  par {par / plt:5.2f}")
    print()
    print("axis-0 walk of a C-order panel against contiguous lanes of the same size, in the same buffer")
    print("(T x N C-order, and the transpose of an N x T C-order array: N lanes of stride 1), par=False")
    one = data(10_000_000, seed=2)
    for shape in shapes[1:]:
        c = one.reshape(shape)
        f = one.reshape(shape[::-1]).T
        for name, (args, *_) in METHODS.items():
            tc = best(vx(c, name, args, False))
            tl = best(vx(f, name, args, False))
            print(f"  {name:10s} {'x'.join(map(str, shape)):14s} C {tc * 1e3:7.2f} ms  lanes {tl * 1e3:7.2f} ms"
                  f"  ratio {tc / tl:5.2f}")
    print()
    print("along contiguous lanes (axis 1 of the C-order panel), par=False, against numpy / pandas")
    for shape in shapes[1:]:
        a = data(shape)
        for name, ref in [("cumsum", lambda: np.nancumsum(a, axis=1)), ("diff", lambda: pd.DataFrame(a).diff(axis=1))]:
            t = best(lambda: getattr(PyExpr(a), name)(axis=1).eval().view)
            r = best(ref)
            print(f"  {name:10s} {'x'.join(map(str, shape)):14s} {t * 1e3:7.2f} ms  peer {r * 1e3:7.2f} ms  ratio {t / r:5.2f}")
    print()
    print("diff of integer and F32 series (numpy's output keeps the element type, vornix's is F64: also")
    print("against numpy's diff of the series widened first), and along axis 1 of slices of the columns")
    print("of C-order panels (a transpose into the column-major output), par=False, against np.diff")
    rng = np.random.default_rng(3)
    for dtype in (np.int32, np.int64, np.float32):
        s = (rng.integers(-10**6, 10**6, 1_000_000)).astype(dtype)
        t = best(lambda: PyExpr(s).diff(N).eval().view)
        r = best(lambda: np.diff(s, N))
        w = best(lambda: np.diff(s.astype(np.float64), N))
        print(f"  {np.dtype(dtype).name:8s} 1e6 {t * 1e3:7.3f} ms  numpy {r * 1e3:7.3f} ms  ratio {t / r:5.2f}"
              f"  widened first {w * 1e3:7.3f} ms  ratio {t / w:5.2f}")
    print("diff of I32 / F32 and pct_change of I64 (numpy: a[1:] / a[:-1] - 1), 1e4 and 1e6 values,")
    print("contiguous and every other cell, par=False")
    for n in (10_000, 1_000_000):
        for dtype, name, ref in ((np.int32, "diff", lambda v: v[1:] - v[:-1]), (np.float32, "diff", lambda v: v[1:] - v[:-1]),
                                 (np.int64, "pct_change", lambda v: v[1:] / v[:-1] - 1)):
            whole = rng.integers(1, 10**6, 2 * n).astype(dtype)
            for label, v in (("", whole[:n]), ("[::2]", whole[::2])):
                t = best(lambda: getattr(PyExpr(v), name)(N).eval().view)
                r = best(lambda: ref(v))
                print(f"  {name:10s} {np.dtype(dtype).name:8s} {n:8d}{label:6s} {t * 1e3:8.3f} ms  numpy {r * 1e3:8.3f} ms"
                      f"  ratio {t / r:5.2f}")
    for shape in [(100, 40000), (2000, 5000), (100, 4000)]:
        x = data(shape)
        for label, v in (("[:, ::2]", x[:, ::2]), ("[:, ::-1]", x[:, ::-1])):
            t = best(lambda: PyExpr(v).diff(N, axis=1).eval().view)
            r = best(lambda: np.diff(v, N, axis=1))
            print(f"  {'x'.join(map(str, shape)) + label:22s} {t * 1e3:7.2f} ms  numpy {r * 1e3:7.2f} ms  ratio {t / r:5.2f}")


if __name__ == "__main__":
    main()
