"""Times views, reshape and subscripts against numpy on the same data and
prints vornix / numpy.

Run with the OpenBLAS overrides of the machine unset (they slow numpy):
    env -u OPENBLAS_CORETYPE -u OPENBLAS_L2_SIZE python benchmarks/bench_views.py [--quick]

Every vornix call is built, evaluated and read as a numpy array (`.view`).
Views cost a few microseconds whatever the size (building the expression and
handing the array to numpy); the rows that move data are reshapes that must
copy and selections by positions or masks, on a 2000 x 5000 float64 array in
C and in Fortran order.  Views feeding a reduction show that a view costs the
kernel nothing.
"""
import numpy as np

from timing import best, data
from vornix import PyExpr


def cases():
    a = data((2000, 5000))
    f = np.asfortranarray(a)
    small = data((30, 40))
    rng = np.random.default_rng(0)
    rows = rng.integers(0, a.shape[0], 1000)
    cols = rng.integers(0, a.shape[1], 2500)
    mrow = rng.random(a.shape[0]) < 0.5
    mcol = rng.random(a.shape[1]) < 0.5
    n = a.size

    def vx(x, build):
        return lambda: build(PyExpr(x)).eval().view

    return [
        ("t (30 x 40)", vx(small, lambda e: e.t()), lambda: small.T),
        ("[1:, ::-2] (30 x 40)", vx(small, lambda e: e[1:, ::-2]), lambda: small[1:, ::-2]),
        ("reshape view (30 x 40)", vx(small, lambda e: e.reshape([40, 30])), lambda: small.reshape(40, 30)),
        ("broadcast (30 x 40)", vx(small, lambda e: e.broadcast([2, 30, 40])), lambda: np.broadcast_to(small, (2, 30, 40))),
        ("reshape copy F", vx(f, lambda e: e.reshape([n])), lambda: f.reshape(n)),
        ("reshape copy t", vx(a, lambda e: e.t().reshape([n])), lambda: a.T.reshape(n)),
        ("rows [idx] C", vx(a, lambda e: e[rows]), lambda: a[rows]),
        ("rows [idx] F", vx(f, lambda e: e[rows]), lambda: f[rows]),
        ("cols [:, idx] C", vx(a, lambda e: e[:, cols]), lambda: a[:, cols]),
        ("cols [:, idx] F", vx(f, lambda e: e[:, cols]), lambda: f[:, cols]),
        ("rows [mask] C", vx(a, lambda e: e[mrow]), lambda: a[mrow]),
        ("cols [:, mask] C", vx(a, lambda e: e[:, mcol]), lambda: a[:, mcol]),
        ("cols [:, mask] F", vx(f, lambda e: e[:, mcol]), lambda: f[:, mcol]),
        ("t().max(axis=1)", vx(a, lambda e: e.t().max(axis=1)), lambda: np.nanmax(a.T, axis=1)),
        ("[::2].sum(axis=0)", vx(a, lambda e: e[::2].sum(axis=0)), lambda: np.nansum(a[::2], axis=0)),
    ]


def main():
    print(f"{'case':28s} {'vornix':>12s} {'numpy':>12s} {'ratio':>7s}")
    for name, v, ref in cases():
        tv, tn = best(v), best(ref)
        unit, scale = ("us", 1e6) if tv < 1e-3 else ("ms", 1e3)
        print(f"{name:28s} {tv * scale:9.2f} {unit} {tn * scale:9.2f} {unit} {tv / tn:7.2f}")


if __name__ == "__main__":
    main()
