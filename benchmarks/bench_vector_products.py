"""Times products with a vector, both operands wrapped every call and the
result built, evaluated and viewed, against numpy's on one BLAS thread:
A @ v (the walk along the rows), v @ A (the walk down the columns) and u @ w,
in float64 and float32.  Prints microseconds a call and vornix / numpy.

    env -u OPENBLAS_CORETYPE -u OPENBLAS_L2_SIZE taskset -c 1 python benchmarks/bench_vector_products.py [--quick] [--avx2]

Each case alternates the two sides for several rounds in one process and
keeps each side's best (numpy's own time moves by several percent from one
process to the next on a shared machine).  --avx2 caps vornix's walks at
AVX2.  Compare builds by running this in alternating processes.
"""
import os
import sys
import timeit

os.environ["OPENBLAS_NUM_THREADS"] = "1"

import numpy as np  # noqa: E402

import vornix  # noqa: E402
from timing import QUICK  # noqa: E402
from vornix import PyExpr  # noqa: E402

ROUNDS = 5 if QUICK else 15
SQUARES = (300, 700, 1000) if QUICK else (100, 300, 500, 700, 1000, 1300, 1500, 2000)


def times(x, y):
    ours_f = lambda: (PyExpr(x) @ PyExpr(y)).eval().view  # noqa: E731
    theirs_f = lambda: x @ y  # noqa: E731
    number = max(20, int(1e6 / max(x.size, y.size, 1) * 4 / x.itemsize))
    ours_f(), theirs_f()
    ours = theirs = float("inf")
    for _ in range(ROUNDS):
        ours = min(ours, timeit.timeit(ours_f, number=number) / number)
        theirs = min(theirs, timeit.timeit(theirs_f, number=number) / number)
    return ours, theirs


def main():
    if "--avx2" in sys.argv:
        vornix._selftest("avx2")
    print(f"OPENBLAS_CORETYPE={os.environ.get('OPENBLAS_CORETYPE', '(unset)')}")
    print(f"{'case':26s} {'vornix us':>10s} {'numpy us':>10s} {'ratio':>6s}")
    rng = np.random.default_rng(5)
    for dtype in (np.float32, np.float64):
        name = np.dtype(dtype).name
        cases = []
        for n in SQUARES:
            a, v = rng.random((n, n)).astype(dtype), rng.random(n).astype(dtype)
            cases += [(f"A({n}x{n}) @ v {name}", a, v), (f"v @ A({n}x{n}) {name}", v, a)]
        for n in (10_000, 100_000, 1_000_000):
            cases.append((f"u @ w {n:.0e} {name}", rng.random(n).astype(dtype), rng.random(n).astype(dtype)))
        for label, x, y in cases:
            ours, theirs = times(x, y)
            print(f"{label:26s} {ours * 1e6:10.2f} {theirs * 1e6:10.2f} {ours / theirs:6.3f}", flush=True)


if __name__ == "__main__":
    main()
