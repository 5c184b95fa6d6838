"""Times vornix element-wise mathematics, predicates, rounding, counting,
all / any and the distribution functions against numpy and scipy.special on
the same data, and prints vornix / peer.

Run with the OpenBLAS overrides of the machine unset (they slow numpy):
    env -u OPENBLAS_CORETYPE -u OPENBLAS_L2_SIZE python benchmarks/bench_math.py [--quick]

Cases: 1e7 float64 with 5% NaN (values in [-1, 3), for the powers in
[0.5, 4.5), for asin and acos in [-1, 1)) for the element-wise functions (1e6 for the t and F distribution functions, whose peers are slow);
the powers, ln_1p and tan again on clean data from 8 to 1e6 values;
a 2000 x 5000 array along axis 0 and 1 for count_value, all and any, against
(a == v).sum(axis) and np.all / np.any.

With --avx2 the walks are capped at AVX2 (vornix._selftest), as on a processor
without AVX-512.
"""
import sys
import warnings

import numpy as np
import scipy.special as sp

import vornix
from timing import best, best_per_call, data
from vornix import PyExpr

warnings.simplefilter("ignore", RuntimeWarning)
if "--avx2" in sys.argv:
    vornix._selftest("avx2")


def vx(method, *args, **kw):
    """A vornix call evaluated into a zero-copy view."""
    return lambda a: getattr(PyExpr(a), method)(*args, **kw).eval().view


# name: (vornix(a), numpy(a), target ratio)
ELEMENTWISE = {
    "sqrt": (vx("sqrt"), np.sqrt, 1.2),
    "abs": (vx("abs"), np.abs, 1.2),
    "ceil": (vx("ceil"), np.ceil, 1.2),
    "floor": (vx("floor"), np.floor, 1.2),
    "trunc": (vx("trunc"), np.trunc, 1.2),
    "round(2)": (vx("round", 2), lambda a: np.round(a, 2), 1.2),
    "is_nan": (vx("is_nan"), np.isnan, 1.2),
    "not_nan": (vx("not_nan"), lambda a: ~np.isnan(a), 1.2),
    "is_finite": (vx("is_finite"), np.isfinite, 1.2),
    "is_inf": (vx("is_inf"), np.isinf, 1.2),
    "exp": (vx("exp"), np.exp, 1.0),
    "exp2": (vx("exp2"), np.exp2, 1.0),
    "ln": (vx("ln"), np.log, 1.0),
    "log2": (vx("log2"), np.log2, 1.0),
    "log10": (vx("log10"), np.log10, 1.0),
    "sin": (vx("sin"), np.sin, 1.0),
    "cos": (vx("cos"), np.cos, 1.0),
    "tan": (vx("tan"), np.tan, 1.0),
    "atan": (vx("atan"), np.arctan, 2.0),
    "asin": (vx("asin"), np.arcsin, 1.2),
    "acos": (vx("acos"), np.arccos, 1.2),
    "cbrt": (vx("cbrt"), np.cbrt, 1.0),
    "exp_m1": (vx("exp_m1"), np.expm1, 1.0),
    # positive bases (and NaN): x ** 1.7, and a power with an exponent per element
    "pow(1.7)": (lambda a: (PyExpr(a) ** 1.7).eval().view, lambda a: a ** 1.7, 1.0),
    "pow(x, x)": (lambda a: (PyExpr(a) ** PyExpr(a)).eval().view, lambda a: a ** a, 1.0),
    "ln_1p": (vx("ln_1p"), np.log1p, 1.0),
    "norm_cdf": (vx("norm_cdf"), sp.ndtr, 1.0),
}
SLOW = {
    "t_cdf(1)": (vx("t_cdf", 1.0), lambda a: sp.stdtr(1.0, a), 1.0),
    "t_cdf(2)": (vx("t_cdf", 2.0), lambda a: sp.stdtr(2.0, a), 1.0),
    "t_cdf(5)": (vx("t_cdf", 5.0), lambda a: sp.stdtr(5.0, a), 1.0),
    "t_cdf(50)": (vx("t_cdf", 50.0), lambda a: sp.stdtr(50.0, a), 1.0),
    "t_cdf(1000)": (vx("t_cdf", 1000.0), lambda a: sp.stdtr(1000.0, a), 1.0),
    "f_cdf(1, 1)": (vx("f_cdf", 1.0, 1.0), lambda a: sp.fdtr(1.0, 1.0, a), 1.0),
    "f_cdf(2, 5)": (vx("f_cdf", 2.0, 5.0), lambda a: sp.fdtr(2.0, 5.0, a), 1.0),
    "f_cdf(3, 7)": (vx("f_cdf", 3.0, 7.0), lambda a: sp.fdtr(3.0, 7.0, a), 1.0),
    "f_cdf(5, 50)": (vx("f_cdf", 5.0, 50.0), lambda a: sp.fdtr(5.0, 50.0, a), 1.0),
    "f_cdf(50, 1000)": (vx("f_cdf", 50.0, 1000.0), lambda a: sp.fdtr(50.0, 1000.0, a), 1.0),
    "f_cdf(1000, 1000)": (vx("f_cdf", 1000.0, 1000.0), lambda a: sp.fdtr(1000.0, 1000.0, a), 1.0),
}


def row(name, ours, peer, target, note=""):
    ratio = ours / peer
    flag = "" if ratio <= target else "  <-- above target"
    print(f"{name:24s} {ours * 1e3:9.2f} ms {peer * 1e3:9.2f} ms {ratio:6.2f}x  (target {target}x){note}{flag}")


def main():
    n = 10**6 if "--quick" in sys.argv else 10**7
    a = data(n) * 4 - 1
    print(f"{'operation':24s} {'vornix':>12s} {'peer':>12s}  ratio")
    pos = a + 1.5
    unit = (a + 1) / 2 - 1
    for name, (ours, peer, target) in ELEMENTWISE.items():
        x = pos if name.startswith("pow") else unit if name in ("asin", "acos") else a
        row(name, best(lambda: ours(x)), best(lambda: peer(x)), target)
    # float32 cells give F64 results: against numpy's float32 loop (half the
    # bytes written, float precision) and numpy on the widened doubles
    a32 = a.astype(np.float32)
    for name in ("exp", "exp2", "sqrt", "ln", "sin", "cbrt", "atan"):
        ours, peer, target = ELEMENTWISE[name]
        x = a32 if name != "sqrt" else np.abs(a32)
        wide = best(lambda: peer(x.astype(np.float64)))
        row(f"{name} float32", best(lambda: ours(x)), best(lambda: peer(x)), 9.9,
            f"  (numpy on the doubles {wide * 1e3:.2f} ms)")
    # the power, ln_1p and tan on clean data in cache (1e4, 1e5) and beyond, and
    # one pack's worth (8 values): the cost of a call, which binds at 1e4
    for m in (8, 10**4, 10**5, 10**6):
        c = np.random.default_rng(3).random(m) * 4 - 1
        for name in ("pow(x, x)", "pow(1.7)", "ln_1p", "tan"):
            ours, peer, target = ELEMENTWISE[name]
            x = c + 1.5 if name.startswith("pow") else c
            number = max(1, 10**5 // m)
            t_ours, t_peer = best_per_call(lambda: ours(x), number), best_per_call(lambda: peer(x), number)
            row(f"{name} n={m}", t_ours, t_peer, target, f"  ({t_ours * 1e6:.2f} us, {t_peer * 1e6:.2f} us)")
    b = a[: n // 10]
    for name, (ours, peer, target) in SLOW.items():
        row(name, best(lambda: ours(b)), best(lambda: peer(b)), target, f"  ({len(b)} elements)")

    m = data((2000, 5000)).round(1)
    for axis in (0, 1):
        row(f"count_value axis={axis}", best(lambda: vx("count_value", 0.5, axis=axis)(m)),
            best(lambda: (m == 0.5).sum(axis)), 1.0)
    # all / any: the mask as an expression already (as in a chain), and, last
    # column, the whole call from a numpy bool array (its bytes are checked
    # for 0 / 1 when it is wrapped)
    masks = {"random": m > 0.05, "all-true": np.ones((2000, 5000), dtype=bool)}
    for kind, mask in masks.items():
        e, ne = PyExpr(mask), PyExpr(~mask)
        for axis in (0, 1):
            wrapped = best(lambda: vx("all", axis=axis)(mask))
            row(f"all {kind} axis={axis}", best(lambda: e.all(axis=axis).eval().view), best(lambda: np.all(mask, axis)),
                1.0, f"  (from numpy {wrapped * 1e3:.2f} ms)")
            wrapped = best(lambda: vx("any", axis=axis)(~mask))
            row(f"any {kind} axis={axis}", best(lambda: ne.any(axis=axis).eval().view),
                best(lambda: np.any(~mask, axis)), 1.0, f"  (from numpy {wrapped * 1e3:.2f} ms)")


if __name__ == "__main__":
    main()
