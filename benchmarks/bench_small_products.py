"""Times small matrix products, both operands wrapped every call and the
result built, evaluated and viewed, against numpy's a @ b on one BLAS thread:
A @ B from 16 x 16 to 57 x 57 (the products the engine sums itself) and
A(100 x 100) @ v, in float64 and float32.  Prints microseconds a call,
vornix / numpy, and each side's time beyond a 2 x 2 product of the same kind,
which is about the time of the sums alone (the fixed cost of a call set apart).

    env -u OPENBLAS_CORETYPE -u OPENBLAS_L2_SIZE python benchmarks/bench_small_products.py [--quick] [--avx2]

With the machine's OPENBLAS_CORETYPE set, numpy's OpenBLAS takes that kernel
instead of its own choice (on a Zen 5 EPYC, Haswell's took 1.7-1.9 times
SkylakeX's from 32 x 32 to 57 x 57).  --avx2 caps vornix's walks at AVX2.
Compare builds by running this in alternating processes, one pinned CPU each:
numpy's own time moves by a few percent from one process to the next.
"""
import os
import sys

os.environ["OPENBLAS_NUM_THREADS"] = "1"

import numpy as np  # noqa: E402

import vornix  # noqa: E402
from timing import QUICK, best_per_call  # noqa: E402
from vornix import PyExpr  # noqa: E402

NUMBER = 1_000 if QUICK else 3_000
SIZES = (16, 32, 48, 57) if QUICK else (16, 24, 32, 40, 48, 57)


def times(a, b):
    ours = min(best_per_call(lambda: (PyExpr(a) @ PyExpr(b)).eval().view, NUMBER) for _ in range(2))
    theirs = min(best_per_call(lambda: a @ b, NUMBER) for _ in range(2))
    return ours, theirs


def main():
    if "--avx2" in sys.argv:
        vornix._selftest("avx2")
    print(f"OPENBLAS_CORETYPE={os.environ.get('OPENBLAS_CORETYPE', '(unset)')}")
    print(f"{'case':24s} {'vornix us':>10s} {'numpy us':>10s} {'ratio':>6s}  {'beyond 2x2: vornix':>19s} {'numpy':>7s}")
    rng = np.random.default_rng(5)
    for dtype in (np.float64, np.float32):
        name = np.dtype(dtype).name
        base = times(*(rng.random((2, 2)).astype(dtype) for _ in range(2)))
        cases = [(f"A @ B {n}x{n} {name}", rng.random((n, n)).astype(dtype), rng.random((n, n)).astype(dtype))
                 for n in SIZES]
        cases.append((f"A(100x100) @ v {name}", rng.random((100, 100)).astype(dtype), rng.random(100).astype(dtype)))
        for label, a, b in cases:
            ours, theirs = times(a, b)
            print(f"{label:24s} {ours * 1e6:10.3f} {theirs * 1e6:10.3f} {ours / theirs:6.2f}  "
                  f"{(ours - base[0]) * 1e6:19.3f} {(theirs - base[1]) * 1e6:7.3f}", flush=True)


if __name__ == "__main__":
    main()
