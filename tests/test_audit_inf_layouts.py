"""Reductions, transforms and rolling statistics of floats holding
runs of NaN, +inf and -inf (a lane all missing, a lane all +inf, a lane all
-inf, both infinities in one window) against numpy / pandas / window-by-window
references, in every layout (C, F, strided, negative strides, broadcast), with
empty and one-value lanes, along every axis, with and without par: the same
bits whatever the layout and par; integer lanes in the same layouts."""
import numpy as np
import pandas as pd
import pytest

from conftest import every_layout, in_both_walks, special_values
from oracles import quiet, same_bits
from oracles.reduce import REFERENCES
from oracles.rolling import by_window, weighted, window_references
from oracles.transform import cases as transform_cases
from vornix import PyExpr

SHAPES = [(41,), (17, 6), (4, 5, 9), (0, 5), (5, 0), (1, 6), (6, 1), (3, 0, 2)]
DTYPES = [np.float64, np.float32, np.int64, np.int32]


def read(e):
    return np.asarray(e.value())


def check_every_layout(call, a, axis, want=None, rtol=1e-9, atol=1e-9):
    """call(expr, axis, par) in every layout and both par, and from the
    scalar walks: the bits of the contiguous values' result, and want's values
    (float32 to its precision)."""
    if a.dtype == np.float32:
        rtol = atol = max(rtol, 1e-5)
    base, scalar = in_both_walks(lambda: read(call(PyExpr(np.ascontiguousarray(a)), axis, False)))
    assert same_bits(base, scalar), ("scalar walks", axis, base, scalar)
    for label, (arr, plain) in every_layout(a).items():
        ref = base if label != "broadcast" else read(call(PyExpr(plain), axis, False))
        for par in (False, True):
            got = read(call(PyExpr(arr), axis - a.ndim if par else axis, par))
            assert same_bits(got, ref), (label, par, axis, got, ref)
    if want is not None:
        np.testing.assert_allclose(np.asarray(base, dtype=np.float64), want, rtol=rtol, atol=atol,
                                   err_msg=f"axis={axis}")


def lanes(f, a, axis):
    """f (lane -> lane or scalar) on every lane of a as float64, empty axes kept."""
    a = np.asarray(a, dtype=np.float64)
    if a.size == 0:
        return None
    return quiet(lambda: np.apply_along_axis(f, axis, a))


def limit_quantile(q, method="linear"):
    """numpy's quantile of the valid values by method, a linear one taken as
    the limit beside an infinity (an interpolation towards +inf from a finite
    value is +inf), where numpy's arithmetic gives NaN; +inf against -inf
    stays NaN."""
    def f(x):
        v = np.sort(x[~np.isnan(x)])
        if v.size == 0:
            return np.nan
        pos = q * (v.size - 1)
        lo, hi = int(np.floor(pos)), int(np.ceil(pos))
        t = pos - lo
        a, b = v[lo], v[hi]
        if method != "linear":
            return {"lower": a, "higher": b, "midpoint": a * 0.5 + b * 0.5}[method]
        if t == 0 or a == b:
            return a
        if np.isinf(a) or np.isinf(b):
            return np.nan if np.isinf(a) and np.isinf(b) else (a if np.isinf(a) else b)
        return a + t * (b - a)
    return f


# name -> (vornix call, reference of the whole array along an axis or None)
REDUCTIONS = {}
for _name, _ref in REFERENCES.items():
    REDUCTIONS[_name] = ((lambda n: lambda e, ax, par: getattr(e, n)(axis=ax, par=par))(_name), _ref)
for _name in ("sum", "mean", "var", "std"):
    REDUCTIONS[f"{_name} stable"] = ((lambda n: lambda e, ax, par: getattr(e, n)(stable=True, axis=ax, par=par))(_name),
                                     REFERENCES[_name])
for _q, _m in [(0.0, "linear"), (0.25, "linear"), (0.5, "linear"), (0.9, "linear"), (1.0, "linear"),
               (0.3, "lower"), (0.3, "higher"), (0.3, "midpoint"), (0.5, "midpoint")]:
    REDUCTIONS[f"quantile {_q} {_m}"] = (
        (lambda q, m: lambda e, ax, par: e.quantile(q, method=m, axis=ax, par=par))(_q, _m),
        (lambda q, m: lambda a, ax: lanes(limit_quantile(q, m), a, ax))(_q, _m))
REDUCTIONS["median"] = (lambda e, ax, par: e.median(axis=ax, par=par),
                        lambda a, ax: lanes(limit_quantile(0.5), a, ax))
for _v in (np.inf, -np.inf):
    REDUCTIONS[f"count_value {_v}"] = ((lambda v: lambda e, ax, par: e.count_value(v, axis=ax, par=par))(_v),
                                       (lambda v: lambda a, ax: (a == v).sum(axis=ax))(_v))


@pytest.mark.parametrize("dtype", DTYPES, ids=lambda d: d.__name__)
@pytest.mark.parametrize("shape", SHAPES, ids=str)
@pytest.mark.parametrize("name", list(REDUCTIONS))
def test_reductions_with_infinities_in_every_layout(name, shape, dtype):
    call, ref = REDUCTIONS[name]
    a = special_values(shape, dtype)
    integers = np.issubdtype(dtype, np.integer)
    for axis in range(a.ndim):
        if integers and name in ("max", "min") and a.shape[axis] == 0:
            with pytest.raises(ValueError, match="zero-size"):  # an integer has no missing value to give
                call(PyExpr(a), axis, False).value()
            continue
        if integers and name == "prod":  # a product of integers wraps in its type
            want = np.prod(a, axis=axis, dtype=dtype)
        else:
            want = quiet(lambda: ref(a.astype(np.float64), axis)) if a.size else None
        check_every_layout(call, a, axis, want)


def pandas_lane(f):
    return lambda x: f(pd.Series(x)).to_numpy(dtype=np.float64)


def winsorized(method, k, truncate=False):
    """A lane clamped to its quantile or sigma bounds (truncated toward zero),
    or left as it is where the bounds are not defined: no values, a quantile
    between -inf and +inf (either bound), equal bounds, a spread an infinity
    leaves undefined."""
    def f(x):
        v = x[~np.isnan(x)]
        if method == "quantile":
            lo, hi = limit_quantile(k)(x), limit_quantile(1 - k)(x)
            if np.isnan(lo) or np.isnan(hi) or lo == hi:
                return x
        else:
            if v.size < 2 or np.isinf(v).any():
                return x
            sd = v.std(ddof=1)
            lo, hi = v.mean() - k * sd, v.mean() + k * sd
        return np.clip(x, np.trunc(lo), np.trunc(hi)) if truncate else np.clip(x, lo, hi)
    return f


TRANSFORMS = {name: (call, pandas_lane(ref)) for name, (call, ref) in transform_cases(2).items()}
TRANSFORMS.update({f"{name} back": (call, pandas_lane(ref)) for name, (call, ref) in transform_cases(-1).items()
                   if name in ("diff", "pct_change", "shift")})
TRANSFORMS.update({
    "ffill": (lambda e, **k: e.fillna("ffill", **k), pandas_lane(lambda s: s.ffill())),
    "bfill": (lambda e, **k: e.fillna("bfill", **k), pandas_lane(lambda s: s.bfill())),
    "fill -inf": (lambda e, **k: e.fillna(value=-np.inf, **k), pandas_lane(lambda s: s.fillna(-np.inf))),
    "rank": (lambda e, **k: e.rank(**k), pandas_lane(lambda s: s.rank())),
    "rank pct rev": (lambda e, **k: e.rank(pct=True, rev=True, **k),
                     pandas_lane(lambda s: s.rank(pct=True, ascending=False))),
    "clip below": (lambda e, **k: e.clip(-np.inf, 1.0, **k), lambda x: np.clip(x, -np.inf, 1.0)),
    "clip above": (lambda e, **k: e.clip(-1.0, np.inf, **k), lambda x: np.clip(x, -1.0, np.inf)),
    "clip none": (lambda e, **k: e.clip(-np.inf, np.inf, **k), lambda x: x),
    # a stable sort puts equal values (0.0 and -0.0 among them) in their order, NaN last
    "argsort": (lambda e, **k: e.argsort(**k), lambda x: np.argsort(x, kind="stable")),
})
WINSORIZE = {"winsorize quantile 0.1": ("quantile", 0.1), "winsorize quantile 0.3": ("quantile", 0.3),
             "winsorize sigma 1": ("sigma", 1.0)}
TRANSFORMS.update({name: ((lambda m, k: lambda e, **kw: e.winsorize(m, k, **kw))(m, k), winsorized(m, k))
                   for name, (m, k) in WINSORIZE.items()})


@pytest.mark.parametrize("dtype", DTYPES, ids=lambda d: d.__name__)
@pytest.mark.parametrize("shape", SHAPES, ids=str)
@pytest.mark.parametrize("name", list(TRANSFORMS))
def test_transforms_with_infinities_in_every_layout(name, shape, dtype):
    call, ref = TRANSFORMS[name]
    a = special_values(shape, dtype, seed=1)
    for axis in range(a.ndim):
        # running values and changes of float32 are float32's own arithmetic
        lane_in = a if a.dtype == np.float32 and name.split()[0] in ("cumsum", "cumprod", "diff") else a.astype(
            np.float64)
        want = quiet(lambda: np.apply_along_axis(ref, axis, lane_in)).astype(np.float64) if a.size else None
        if np.issubdtype(dtype, np.integer) and name == "cumprod":  # wraps in its type
            want = np.cumprod(a, axis=axis, dtype=dtype)
        if np.issubdtype(dtype, np.integer) and name in WINSORIZE and a.size:  # bounds truncated toward zero
            want = np.apply_along_axis(winsorized(*WINSORIZE[name], truncate=True), axis, lane_in)
        check_every_layout(lambda e, ax, par: call(e, axis=ax, par=par), a, axis, want)


def window_sum(mean):
    return lambda v, ok, y: ok.mean() if mean else ok.sum()


def rolling_references(minp):
    refs = window_references(minp)
    refs["ts_sum"] = by_window(window_sum(False), minp, 0)
    refs["ts_mean"] = by_window(window_sum(True), minp, 1)
    refs["ts_ewm"], refs["ts_wma"] = weighted("ewm", minp), weighted("wma", minp)
    return refs


ROLLING = ["ts_sum", "ts_mean", "ts_var", "ts_std", "ts_skew", "ts_kurt", "ts_min", "ts_max", "ts_argmin",
           "ts_argmax", "ts_rank", "ts_rank pct", "ts_minmaxnorm", "ts_prod", "ts_prod_mean", "ts_ewm", "ts_wma",
           "ts_stable", "ts_meanstdnorm", "ts_reg", "ts_reg_slope", "ts_reg_intercept", "ts_tsf"]
WITH_STABLE = {"ts_sum", "ts_mean", "ts_var", "ts_std", "ts_skew", "ts_kurt", "ts_ewm", "ts_wma", "ts_stable",
               "ts_meanstdnorm", "ts_reg", "ts_reg_slope", "ts_reg_intercept", "ts_tsf"}
# (window, min_periods): one value, min_periods 0 (empty windows), above 1,
# equal to the window, and a window past every lane
WINDOWS = [(1, 1), (3, 0), (4, 2), (5, 5), (1000, 1)]


def rolling_call(name, window, minp, stable):
    method, _, opt = name.partition(" ")
    kw = {"pct": True} if opt == "pct" else {}
    if stable:
        kw["stable"] = True
    return lambda e, ax, par: getattr(e, method)(window, min_periods=minp, axis=ax, par=par, **kw)


@pytest.mark.parametrize("shape", SHAPES, ids=str)
@pytest.mark.parametrize("name", ROLLING)
def test_rolling_statistics_with_infinities_in_every_layout(name, shape):
    # infinities entering and leaving windows, both signs in one window, a
    # window all +inf; moments are NaN while an infinity is in the window
    for dtype in (np.float64, np.float32, np.int64):
        a = special_values(shape, dtype, seed=2)
        for window, minp in WINDOWS:
            ref = rolling_references(minp)[name]
            for axis in range(a.ndim):
                want = (quiet(lambda: np.apply_along_axis(lambda x: ref(x, window), axis, a.astype(np.float64)))
                        if a.size else None)
                for stable in ([False, True] if name in WITH_STABLE else [False]):
                    check_every_layout(rolling_call(name, window, minp, stable), a, axis, want, rtol=1e-7,
                                       atol=1e-7)


@pytest.mark.parametrize("name", ["ts_cov", "ts_corr"])
def test_rolling_pairs_with_infinities_in_every_layout(name):
    from oracles.rolling import pair_windows
    for shape in [(41,), (17, 6), (4, 5, 9)]:
        a = special_values(shape, np.float64, seed=3)
        for window, minp in WINDOWS:
            ref = pair_windows(name[3:], minp)
            for axis in range(a.ndim):
                # the other lane: the values one place later, halved and moved
                other = np.moveaxis(np.moveaxis(a * 0.5 + 1, axis, 0)[np.r_[1:a.shape[axis], 0]], 0, axis)
                other = np.moveaxis(other, axis, -1).copy()
                other[..., -1] = np.nan
                want = np.empty(a.shape)
                am, wm = np.moveaxis(a, axis, -1), np.moveaxis(want, axis, -1)
                for idx in np.ndindex(am.shape[:-1]):
                    wm[idx] = ref(am[idx], other[idx], window)

                def call(e, ax, par):
                    return getattr(e, name)((e * 0.5 + 1).shift(-1, axis=ax), window, min_periods=minp, axis=ax,
                                            par=par)
                check_every_layout(call, a, axis, want, rtol=1e-7, atol=1e-7)
