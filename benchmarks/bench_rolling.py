"""The rolling statistics beyond sums and means against bottleneck move_*,
pandas rolling and polars rolling_*, in one run; prints vornix / fastest
peer (below 1.0: vornix is faster).

    env -u OPENBLAS_CORETYPE -u OPENBLAS_L2_SIZE python benchmarks/bench_rolling.py [--quick] [--avx2] [--panel | --sizes] [names]

Without --panel: 1e7 float64 with 5% NaN, windows 20 and 250, one thread
everywhere (polars held to one thread).  With --panel: the time-major panels
of bench_panel.py (625000x16, 100000x100, 2500x4000, along axis 0), vornix
with par=True against polars on its own column frame with all threads.
Names (ts_min, ts_rank, ...) pick statistics.  With --sizes: one lane of
1e3, 1e4, 1e5 and 1e7 values and windows 2, 3, 5, 8, 20 and 250, the
running sums, spreads, extremes and pairs against the fastest single-threaded peer
(short lanes show the walk and the cost of a call together; a row times runs
of 3e6 / n calls, 3000 for a lane of 1e3, whose single calls of a few
microseconds are below the timer's grain; --quick leaves out 1e7).

With --avx2 the walks are capped at AVX2 (vornix._selftest), as on a processor
without AVX-512.

Statistics a peer has no single call for are compared with the peer's
composition of calls (ts_minmaxnorm: (x - min) / (max - min); ts_stable:
mean / std; ts_meanstdnorm: (x - mean) / std).  bottleneck's move_rank is
timed on the first 1e6 values and scaled by 10 (it is linear in the length
and takes seconds); polars' and pandas' ranks likewise.
"""
import os
import sys
import warnings

PANEL = "--panel" in sys.argv
if not PANEL:
    os.environ.setdefault("POLARS_MAX_THREADS", "1")

import bottleneck as bn  # noqa: E402
import numpy as np  # noqa: E402
import pandas as pd  # noqa: E402
import polars as pl  # noqa: E402

from timing import QUICK, best, best_per_call, data  # noqa: E402
from vornix import PyExpr  # noqa: E402

warnings.simplefilter("ignore", RuntimeWarning)
if "--avx2" in sys.argv:
    import vornix  # noqa: E402

    vornix._selftest("avx2")
NAMES = [a for a in sys.argv[1:] if not a.startswith("--")]


def wanted(name):
    return not NAMES or name in NAMES


def vx(a, method, *args, par=False, **kw):
    return lambda: getattr(PyExpr(a), method)(*args, par=par, **kw).eval().view


def long_peers(w, a, b, s, t, p, q):
    """name: (vornix call, {peer: call}); a, b: arrays, s, t: pandas, p, q: polars series."""
    r = s.rolling(w, min_periods=1)
    pq = pl.DataFrame({"a": p, "b": q})
    small = 1_000_000
    a1, s1, p1 = a[:small], s[:small], p[:small]
    scale = len(a) / small
    # (peer calls return a function and a scale for the time)
    return {
        "ts_min": (vx(a, "ts_min", w), {"bottleneck": lambda: bn.move_min(a, w, min_count=1), "pandas": r.min,
                                        "polars": lambda: p.rolling_min(w, min_samples=1)}),
        "ts_max": (vx(a, "ts_max", w), {"bottleneck": lambda: bn.move_max(a, w, min_count=1), "pandas": r.max,
                                        "polars": lambda: p.rolling_max(w, min_samples=1)}),
        "ts_argmin": (vx(a, "ts_argmin", w), {"bottleneck": lambda: bn.move_argmin(a, w, min_count=1)}),
        "ts_argmax": (vx(a, "ts_argmax", w), {"bottleneck": lambda: bn.move_argmax(a, w, min_count=1)}),
        "ts_rank": (vx(a, "ts_rank", w), {
            "bottleneck": (lambda: bn.move_rank(a1, w, min_count=1), scale),
            "pandas": (lambda: s1.rolling(w, min_periods=1).rank(), scale),
            "polars": (lambda: p1.rolling_rank(w, min_samples=1), scale)}),
        "ts_var": (vx(a, "ts_var", w), {"bottleneck": lambda: bn.move_var(a, w, min_count=1, ddof=1), "pandas": r.var,
                                        "polars": lambda: p.rolling_var(w, min_samples=1)}),
        "ts_std": (vx(a, "ts_std", w), {"bottleneck": lambda: bn.move_std(a, w, min_count=1, ddof=1), "pandas": r.std,
                                        "polars": lambda: p.rolling_std(w, min_samples=1)}),
        "ts_skew": (vx(a, "ts_skew", w), {"pandas": r.skew, "polars": lambda: p.rolling_skew(w, min_samples=1)}),
        "ts_kurt": (vx(a, "ts_kurt", w), {"pandas": r.kurt, "polars": lambda: p.rolling_kurtosis(w, min_samples=1)}),
        "ts_cov": (vx(a, "ts_cov", b, w), {"pandas": lambda: r.cov(t),
                                            "polars": lambda: pq.select(pl.rolling_cov("a", "b", window_size=w, min_samples=1))}),
        "ts_corr": (vx(a, "ts_corr", b, w), {"pandas": lambda: r.corr(t),
                                              "polars": lambda: pq.select(pl.rolling_corr("a", "b", window_size=w, min_samples=1))}),
        "ts_minmaxnorm": (vx(a, "ts_minmaxnorm", w), {
            "bottleneck": lambda: (lambda lo: (a - lo) / (bn.move_max(a, w, min_count=1) - lo))(bn.move_min(a, w, min_count=1)),
            "polars": lambda: (lambda lo: (p - lo) / (p.rolling_max(w, min_samples=1) - lo))(p.rolling_min(w, min_samples=1))}),
        "ts_stable": (vx(a, "ts_stable", w), {
            "bottleneck": lambda: bn.move_mean(a, w, min_count=1) / bn.move_std(a, w, min_count=1, ddof=1),
            "polars": lambda: p.rolling_mean(w, min_samples=1) / p.rolling_std(w, min_samples=1)}),
        "ts_meanstdnorm": (vx(a, "ts_meanstdnorm", w), {
            "bottleneck": lambda: (a - bn.move_mean(a, w, min_count=1)) / bn.move_std(a, w, min_count=1, ddof=1),
            "polars": lambda: (p - p.rolling_mean(w, min_samples=1)) / p.rolling_std(w, min_samples=1)}),
        "ts_prod": (vx(a, "ts_prod", w), {}),
        "ts_prod_mean": (vx(a, "ts_prod_mean", w), {}),
        "ts_reg": (vx(a, "ts_reg", w), {}),
        "ts_reg_slope": (vx(a, "ts_reg_slope", w), {}),
    }


def timed(f, number=1):
    f, scale = f if isinstance(f, tuple) else (f, 1.0)
    return (best(f) if number == 1 else best_per_call(f, number)) * scale


def run_long():
    print("1e7 float64, 5% NaN, one thread; ms and vornix / fastest peer")
    print(f"{'case':22s} {'vornix':>9s} {'peer':>11s} {'peer ms':>9s} {'ratio':>6s}")
    a = data(10_000_000, seed=3)
    b = data(10_000_000, seed=4)
    s, t = pd.Series(a), pd.Series(b)
    p, q = pl.Series(a).fill_nan(None), pl.Series(b).fill_nan(None)
    for w in (20, 250):
        for name, (mine, peers) in long_peers(w, a, b, s, t, p, q).items():
            if not wanted(name):
                continue
            tv = best(mine)
            times = {k: timed(f) for k, f in peers.items()}
            if times:
                peer = min(times, key=times.get)
                print(f"{name + ' w=' + str(w):22s} {tv * 1e3:9.2f} {peer:>11s} {times[peer] * 1e3:9.2f} "
                      f"{tv / times[peer]:6.2f}", flush=True)
                if name == "ts_rank":
                    print(f"{'':22s} {'':9s} {'bottleneck':>11s} {times['bottleneck'] * 1e3:9.2f} "
                          f"{tv / times['bottleneck']:6.2f} ({times['bottleneck'] / tv:.1f}x faster)", flush=True)
            else:
                print(f"{name + ' w=' + str(w):22s} {tv * 1e3:9.2f} {'-':>11s}", flush=True)


W = 20
POLARS = {
    "ts_min": lambda: pl.all().rolling_min(W, min_samples=1),
    "ts_max": lambda: pl.all().rolling_max(W, min_samples=1),
    "ts_var": lambda: pl.all().rolling_var(W, min_samples=1),
    "ts_std": lambda: pl.all().rolling_std(W, min_samples=1),
    "ts_skew": lambda: pl.all().rolling_skew(W, min_samples=1),
    "ts_kurt": lambda: pl.all().rolling_kurtosis(W, min_samples=1),
    "ts_rank": lambda: pl.all().rolling_rank(W, min_samples=1),
    "ts_minmaxnorm": lambda: (pl.all() - pl.all().rolling_min(W, min_samples=1))
    / (pl.all().rolling_max(W, min_samples=1) - pl.all().rolling_min(W, min_samples=1)),
    "ts_meanstdnorm": lambda: (pl.all() - pl.all().rolling_mean(W, min_samples=1)) / pl.all().rolling_std(W, min_samples=1),
}


def run_panel():
    cores = os.cpu_count()
    print(f"time-major panels along axis 0, window {W}; vornix par=True vs polars on its own frame ({cores} threads)")
    print(f"{'case':30s} {'par ms':>8s} {'polars':>8s} {'ratio':>6s}")
    for shape in [(625_000, 16), (100_000, 100), (2_500, 4_000)]:
        a = data(shape)
        b = data(shape, seed=2)
        df = pl.DataFrame({str(i): a[:, i] for i in range(a.shape[1])}).fill_nan(None)
        dg = pl.DataFrame({str(i): b[:, i] for i in range(b.shape[1])}).fill_nan(None)
        both = pl.concat([df, dg.rename({c: "o" + c for c in dg.columns})], how="horizontal")
        cases = dict(POLARS)
        cases["ts_corr"] = lambda: [pl.rolling_corr(str(i), "o" + str(i), window_size=W, min_samples=1)
                                    for i in range(a.shape[1])]
        for name, expr in cases.items():
            if not wanted(name):
                continue
            args = (b, W) if name == "ts_corr" else (W,)
            par = best(vx(a, name, *args, par=True, axis=0))
            frame = both if name == "ts_corr" else df
            plt = best(lambda: frame.select(expr()))
            print(f"{name + ' ' + 'x'.join(map(str, shape)):30s} {par * 1e3:8.2f} {plt * 1e3:8.2f} {par / plt:6.2f}",
                  flush=True)


SIZES_STATS = {
    "ts_sum": (lambda w, a: bn.move_sum(a, w, min_count=1), lambda w, s: s.rolling(w, min_periods=1).sum,
               lambda w, p: p.rolling_sum(w, min_samples=1)),
    "ts_mean": (lambda w, a: bn.move_mean(a, w, min_count=1), lambda w, s: s.rolling(w, min_periods=1).mean,
                lambda w, p: p.rolling_mean(w, min_samples=1)),
    "ts_var": (lambda w, a: bn.move_var(a, w, min_count=1, ddof=1), lambda w, s: s.rolling(w, min_periods=1).var,
               lambda w, p: p.rolling_var(w, min_samples=1)),
    "ts_std": (lambda w, a: bn.move_std(a, w, min_count=1, ddof=1), lambda w, s: s.rolling(w, min_periods=1).std,
               lambda w, p: p.rolling_std(w, min_samples=1)),
    "ts_min": (lambda w, a: bn.move_min(a, w, min_count=1), lambda w, s: s.rolling(w, min_periods=1).min,
               lambda w, p: p.rolling_min(w, min_samples=1)),
    "ts_max": (lambda w, a: bn.move_max(a, w, min_count=1), lambda w, s: s.rolling(w, min_periods=1).max,
               lambda w, p: p.rolling_max(w, min_samples=1)),
}


# pairs: no bottleneck call; pandas and polars on the two columns
SIZES_PAIRS = {
    "ts_cov": (lambda w, s, t: lambda: s.rolling(w, min_periods=1).cov(t),
               lambda w, f: lambda: f.select(pl.rolling_cov("a", "b", window_size=w, min_samples=1))),
    "ts_corr": (lambda w, s, t: lambda: s.rolling(w, min_periods=1).corr(t),
                lambda w, f: lambda: f.select(pl.rolling_corr("a", "b", window_size=w, min_samples=1))),
}


def run_sizes():
    print("one lane of n float64 values, 5% NaN, one thread; ms and vornix / fastest peer")
    print(f"{'case':26s} {'vornix':>9s} {'peer':>11s} {'peer ms':>9s} {'ratio':>6s}")
    for n in (1_000, 10_000, 100_000) + (() if QUICK else (10_000_000,)):
        a, b = data(n, seed=3), data(n, seed=4)
        calls = max(1, 3_000_000 // n)
        s, p = pd.Series(a), pl.Series(a).fill_nan(None)
        t, f = pd.Series(b), pl.DataFrame({"a": p, "b": pl.Series(b).fill_nan(None)})
        for _ in range(10):  # the first calls of a new size pay for the allocator settling
            vx(a, "ts_sum", 2)()
        for w in (2, 3, 5, 8, 20, 250):
            cases = {name: ((w,), {"bottleneck": lambda fb=fb: fb(w, a), "pandas": fs(w, s),
                                   "polars": lambda fp=fp: fp(w, p)})
                     for name, (fb, fs, fp) in SIZES_STATS.items()}
            cases.update({name: ((b, w), {"pandas": fs(w, s, t), "polars": fp(w, f)})
                          for name, (fs, fp) in SIZES_PAIRS.items()})
            for name, (args, peers) in cases.items():
                if not wanted(name):
                    continue
                tv = timed(vx(a, name, *args), calls)
                times = {k: timed(f, calls) for k, f in peers.items()}
                peer = min(times, key=times.get)
                print(f"{name + ' n=' + f'{n:.0e}' + ' w=' + str(w):26s} {tv * 1e3:9.4f} {peer:>11s} "
                      f"{times[peer] * 1e3:9.4f} {tv / times[peer]:6.2f}", flush=True)


def main():
    if "--sizes" in sys.argv:
        run_sizes()
    else:
        run_panel() if PANEL else run_long()


if __name__ == "__main__":
    main()
