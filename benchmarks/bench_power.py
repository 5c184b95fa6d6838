"""Times the float power x ** y against numpy on positive bases with 5% NaN
(values in [0, 1), exponents in [0.5, 1.5)), per call, in cache and beyond:
F64 ** F64, F32 ** F32 (F64 here, numpy's float32 power the peer) and x ** 1.7;
and x ** x of clean values in [0.5, 4.5).

    taskset -c <cpu> python benchmarks/bench_power.py [--quick] [--avx2]

--avx2 caps vornix's walks at AVX2 (vornix._selftest), as on processors
without AVX-512.
"""
import sys
import warnings

import numpy as np

from timing import best_per_call, data
import vornix
from vornix import PyExpr

warnings.simplefilter("ignore", RuntimeWarning)
QUICK = "--quick" in sys.argv


def main():
    if "--avx2" in sys.argv:
        vornix._selftest("avx2")
    sizes = (8, 1000, 10**4) if QUICK else (8, 1000, 10**4, 10**5, 10**6)
    print(f"{'case':34s} {'vornix us':>10s} {'numpy us':>10s} {'ratio':>6s}")
    for n in sizes:
        x, y = data(n, seed=5), data(n, seed=6) + 0.5
        c = np.random.default_rng(3).random(n) * 4 + 0.5
        number = max(3, 2 * 10**5 // n)
        for label, xs, ys in (("F64 ** F64", x, y), ("F32 ** F32", x.astype(np.float32), y.astype(np.float32)),
                              ("F64 ** 1.7", x, 1.7), ("clean F64 ** itself", c, c)):
            ex = PyExpr(xs)
            ey = PyExpr(ys) if isinstance(ys, np.ndarray) else ys
            mine = best_per_call(lambda: (ex ** ey).eval(), number)
            peer = best_per_call(lambda: np.power(xs, ys), number)
            print(f"{label + f' {n:g}':34s} {mine * 1e6:10.3f} {peer * 1e6:10.3f} {mine / peer:6.3f}")


if __name__ == "__main__":
    main()
