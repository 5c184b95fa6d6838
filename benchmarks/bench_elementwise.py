"""Times the vornix operators against numpy on the same data and prints
vornix / numpy: arithmetic (+ - * /), comparisons, logic (& | ~), power and
the matrix product.

Run with the OpenBLAS overrides of the machine unset (they slow numpy):
    env -u OPENBLAS_CORETYPE -u OPENBLAS_L2_SIZE python benchmarks/bench_elementwise.py [--quick] [--one-blas-thread]

--one-blas-thread holds numpy's OpenBLAS to one thread (vornix's always runs
single-threaded inside its own pool): on a busy machine numpy's spinning BLAS
threads make its timings meaningless.

Operands: 1e7 float64 with 5% NaN (contiguous); a 2000 x 5000 array against
a row (5000,) and a column (2000, 1) (broadcast); every other element of
two 2e7 arrays, and a C-order against an F-order 2000 x 5000 array
(strided).  The matrix product is timed on n x n float64 and float32
matrices, and n x n matrices times a vector (both sides, and as a column); numpy's OpenBLAS
uses its threads, vornix cuts large products into pieces for its pool.
"""
import operator
import os
import sys
import warnings

if "--one-blas-thread" in sys.argv:
    os.environ["OPENBLAS_NUM_THREADS"] = "1"

import numpy as np  # noqa: E402

from timing import best, data  # noqa: E402
from vornix import PyExpr  # noqa: E402

warnings.simplefilter("ignore", RuntimeWarning)
QUICK = "--quick" in sys.argv


def vx(f):
    """A vornix expression builder, evaluated into a zero-copy view."""
    return lambda *args: f(*[PyExpr(a) if i == 0 else a for i, a in enumerate(args)]).eval().view


def row(label, mine, peer, target):
    ratio = mine / peer
    flag = "" if ratio <= target else f"  <-- above {target}"
    print(f"{label:40s} {mine * 1e3:9.2f} {peer * 1e3:9.2f} {ratio:7.2f}{flag}")
    return ratio


def operands():
    x, y = data(10_000_000, seed=1), data(10_000_000, seed=2)
    big = data((2000, 5000), seed=3)
    xs, ys = data(20_000_000, seed=4)[::2], data(20_000_000, seed=5)[::2]
    return {
        "contiguous 1e7": (x, y),
        "broadcast 2000x5000 (5000,)": (big, data(5000, seed=6)),
        "broadcast 2000x5000 (2000,1)": (big, data((2000, 1), seed=7)),
        "scalar 1e7": (x, 0.5),
        "strided 1e7 [::2]": (xs, ys),
        "strided C with F 2000x5000": (big, np.asfortranarray(data((2000, 5000), seed=8))),
    }


def main():
    print(f"{'case':40s} {'vornix ms':>9s} {'numpy ms':>9s} {'ratio':>7s}")
    ratios = {}
    ops = operands()

    arith = [("+", operator.add), ("-", operator.sub), ("*", operator.mul), ("/", operator.truediv)]
    for where, (a, b) in ops.items():
        for sym, f in arith:
            ratios.setdefault("arith", []).append(row(f"x {sym} y {where}", best(lambda: vx(f)(a, b)), best(lambda: f(a, b)), 1.0))

    cmps = [("<", operator.lt), ("<=", operator.le), ("==", operator.eq), (">", operator.gt)]
    for where in ("contiguous 1e7", "scalar 1e7", "broadcast 2000x5000 (5000,)", "strided 1e7 [::2]"):
        a, b = ops[where]
        for sym, f in cmps:
            target = 1.3 if where.startswith(("contiguous", "scalar")) else 9.9
            ratios.setdefault("cmp", []).append(row(f"x {sym} y {where}", best(lambda: vx(f)(a, b)), best(lambda: f(a, b)), target))
    i, j = (np.random.default_rng(9).integers(0, 100, 10_000_000) for _ in range(2))
    ratios.setdefault("cmp", []).append(row("i64 < i64 contiguous 1e7", best(lambda: vx(operator.lt)(i, j)), best(lambda: i < j), 1.3))

    m1, m2 = ops["contiguous 1e7"][0] > 0.5, ops["contiguous 1e7"][1] > 0.5
    for sym, f in (("&", operator.and_), ("|", operator.or_)):
        ratios.setdefault("logic", []).append(row(f"m {sym} m contiguous 1e7", best(lambda: vx(f)(m1, m2)), best(lambda: f(m1, m2)), 1.3))
    ratios.setdefault("logic", []).append(row("~m contiguous 1e7", best(lambda: (~PyExpr(m1)).eval().view), best(lambda: ~m1), 1.3))
    # numpy bools are checked for bytes other than 0 and 1 when they become
    # expressions; with operands that already are, the operation alone
    e1, e2 = PyExpr(m1), PyExpr(m2)
    row("m & m operands already PyExpr", best(lambda: (e1 & e2).eval().view), best(lambda: m1 & m2), 1.3)
    row("~m operand already PyExpr", best(lambda: (~e1).eval().view), best(lambda: ~m1), 1.3)

    x, y = ops["contiguous 1e7"]
    xp, yp = np.abs(x), np.abs(y) + 0.5
    n = 2_000_000 if QUICK else 10_000_000
    xp, yp = xp[:n], yp[:n]
    for label, mine, peer in [
        ("pow(x, y) arrays", lambda: PyExpr(xp).pow(yp).eval().view, lambda: np.power(xp, yp)),
        ("pow(x, 2.5) scalar", lambda: PyExpr(xp).pow(2.5).eval().view, lambda: np.power(xp, 2.5)),
        ("x ** 2 (integer exponent)", lambda: (PyExpr(xp) ** 2).eval().view, lambda: np.power(xp, 2)),
        ("x ** 3 (integer exponent)", lambda: (PyExpr(xp) ** 3).eval().view, lambda: np.power(xp, 3)),
    ]:
        ratios.setdefault("pow", []).append(row(label, best(mine), best(peer), 1.2))
    ip = np.random.default_rng(10).integers(-50, 50, n)
    ratios.setdefault("pow", []).append(row("i64 ** 3", best(lambda: (PyExpr(ip) ** 3).eval().view), best(lambda: ip ** 3), 1.2))

    for n in (8, 32, 64, 128, 256, 384, 512, 1024) if not QUICK else (8, 32, 64, 256, 512):
        a, b = data((n, n), seed=11), data((n, n), seed=12)
        a[np.isnan(a)] = 0.25
        b[np.isnan(b)] = 0.75
        ratios.setdefault("matmul", []).append(row(f"A @ B {n}x{n}", best(lambda: vx(operator.matmul)(a, b)), best(lambda: a @ b), 1.0))
        a32, b32 = a.astype(np.float32), b.astype(np.float32)
        ratios.setdefault("matmul", []).append(row(f"A @ B {n}x{n} float32", best(lambda: vx(operator.matmul)(a32, b32)), best(lambda: a32 @ b32), 1.0))
        at = np.asfortranarray(a)
        ratios.setdefault("matmul", []).append(row(f"A(F) @ B {n}x{n}", best(lambda: vx(operator.matmul)(at, b)), best(lambda: at @ b), 1.0))
    for n in (100, 300, 500, 1000, 3000, 10_000) if not QUICK else (100, 300, 1000, 3000):
        a = data((n, n), seed=15)
        a[np.isnan(a)] = 0.25
        v = a[:, 0].copy()
        ratios.setdefault("matmul", []).append(row(f"A @ v {n}x{n}", best(lambda: vx(operator.matmul)(a, v)), best(lambda: a @ v), 1.0))
        ratios.setdefault("matmul", []).append(row(f"v @ A {n}x{n}", best(lambda: vx(operator.matmul)(v, a)), best(lambda: v @ a), 1.0))
        col = v[:, None].copy()
        ratios.setdefault("matmul", []).append(row(f"A @ v[:, None] {n}x{n}", best(lambda: vx(operator.matmul)(a, col)), best(lambda: a @ col), 1.0))
        a32, v32 = a.astype(np.float32), v.astype(np.float32)
        ratios.setdefault("matmul", []).append(row(f"A @ v {n}x{n} float32", best(lambda: vx(operator.matmul)(a32, v32)), best(lambda: a32 @ v32), 1.0))
        del a, a32
    u, w = data(10_000_000, seed=13), data(10_000_000, seed=14)
    u[np.isnan(u)] = 0.5
    w[np.isnan(w)] = 0.5
    ratios.setdefault("matmul", []).append(row("u @ w 1e7", best(lambda: vx(operator.matmul)(u, w)), best(lambda: u @ w), 1.1))

    print()
    for k, rs in ratios.items():
        print(f"{k:8s} worst {max(rs):5.2f}  median {sorted(rs)[len(rs) // 2]:5.2f}  ({len(rs)} cases)")


if __name__ == "__main__":
    main()
