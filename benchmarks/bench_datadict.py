"""Times the evaluation of a data dictionary's columns on the worker pool
against evaluating them one after another on the calling thread, and
against pandas doing the same work column by column.

Run with the OpenBLAS overrides of the machine unset (they slow numpy):
    env -u OPENBLAS_CORETYPE -u OPENBLAS_L2_SIZE python benchmarks/bench_datadict.py [--quick]

Case: 100 columns of 1e6 float64 (5% NaN), each column a rolling statistic
of its own array (par=False inside a column: the columns are the unit of
parallel work).  Prints the speed-up of eval_all over the sequential loop and
what it is as a share of the pool's thread count (the target is 0.7), the
CPU time of the parallel run over the sequential one's (extra work of going
parallel), the cores the parallel run had on average (on a shared machine the
speed-up is bounded by the cores it gets: the scheduler shares the machine
between sessions) and the speed-up per core it had (1.0: every core it got
did useful work); then bottleneck doing the same work on as many threads
(its moving windows release the GIL) and eval_all over it.
"""
import os
import sys
import warnings

from concurrent.futures import ThreadPoolExecutor

import bottleneck as bn
import numpy as np
import pandas as pd

import time

from timing import REPEAT, best, data
import vornix
from vornix import PyDataDict, PyExpr

warnings.simplefilter("ignore", RuntimeWarning)
COLS = 20 if "--quick" in sys.argv else 100
ROWS = 1_000_000
WINDOW = 20

CASES = {
    "ts_mean": (lambda e: e.ts_mean(WINDOW), lambda s: s.rolling(WINDOW, min_periods=1).mean(),
                lambda a: bn.move_mean(a, WINDOW, min_count=1)),
    "ts_ewm": (lambda e: e.ts_ewm(WINDOW), None, None),
    "ts_mean(ts_sum)": (lambda e: e.ts_sum(WINDOW).ts_mean(WINDOW),
                        lambda s: s.rolling(WINDOW, min_periods=1).sum().rolling(WINDOW, min_periods=1).mean(),
                        lambda a: bn.move_mean(bn.move_sum(a, WINDOW, min_count=1), WINDOW, min_count=1)),
}


def main():
    arrays = [data(ROWS, seed=i) for i in range(COLS)]
    frame = pd.DataFrame({f"c{i}": a for i, a in enumerate(arrays)})
    threads = int(os.environ.get("VORNIX_NUM_THREADS", os.cpu_count()))
    print(f"{COLS} columns x {ROWS} rows, pool of {threads} threads, load average {os.getloadavg()[0]:.1f}")
    print(f"{'case':18} {'sequential':>11} {'eval_all':>9} {'speed-up':>9} {'/threads':>9} {'pandas':>9}"
          f" {'cpu':>6} {'cores':>6} {'per core':>9} {'bn threads':>10} {'ratio':>6}")
    pool = ThreadPoolExecutor(threads)

    for name, (build, pandas_f, bn_f) in CASES.items():
        def fresh():
            return PyDataDict([build(PyExpr(a)) for a in arrays], columns=list(frame.columns))

        def timed(evaluate):
            """The best wall time of evaluate(d) over fresh dictionaries (building one is not
            timed), and the process CPU time of that run."""
            runs = []
            for _ in range(REPEAT):
                d = fresh()
                t, c = time.perf_counter(), time.process_time()
                evaluate(d)
                runs.append((time.perf_counter() - t, time.process_time() - c))
            return min(runs)

        def sequential(d):
            for i in range(COLS):
                d.eval(i)

        # The same results both ways, bit for bit.
        d1, d2 = fresh(), fresh()
        for i in range(COLS):
            d1.eval(i)
        d2.eval_all()
        for (k1, v1), (k2, v2) in zip(d1.to_dict().items(), d2.to_dict().items()):
            assert k1 == k2 and v1.tobytes() == v2.tobytes()

        (t_seq, c_seq), (t_par, c_par) = timed(sequential), timed(lambda d: d.eval_all())
        t_pd = best(lambda: {c: pandas_f(frame[c]) for c in frame.columns}) if pandas_f else float("nan")
        t_bn = best(lambda: list(pool.map(bn_f, arrays))) if bn_f else float("nan")
        speed = t_seq / t_par
        # cpu: CPU seconds of the parallel run over those of the sequential one (1.0: no extra
        # work); cores: how many cores the parallel run had on average (the machine is shared).
        print(f"{name:18} {t_seq:10.3f}s {t_par:8.3f}s {speed:8.2f}x {speed / threads:9.2f} {t_pd:8.3f}s"
              f" {c_par / c_seq:6.2f} {c_par / t_par:6.1f} {speed / (c_par / t_par):9.2f}"
              f" {t_bn:9.3f}s {t_par / t_bn:6.2f}")
    print("vornix", vornix.get_version())


if __name__ == "__main__":
    main()
