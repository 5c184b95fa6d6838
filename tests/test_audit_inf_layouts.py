"""Reductions and transforms of floats holding runs of NaN, +inf and -inf (a
lane all missing, a lane all +inf, a lane all -inf) and of integers against
numpy / pandas references, in every layout (C, F, strided, negative strides,
broadcast), with empty and one-value lanes, along every axis, with and
without par and from the scalar walks: the same bits everywhere."""
import numpy as np
import pandas as pd
import pytest

from conftest import check_every_layout, special_values
from oracles import quiet
from oracles.reduce import REFERENCES, pair_reference
from oracles.transform import cases as transform_cases
from vornix import PyExpr

SHAPES = [(41,), (17, 6), (4, 5, 9), (0, 5), (5, 0), (1, 6), (6, 1), (3, 0, 2)]
DTYPES = [np.float64, np.float32, np.int64, np.int32]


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
    stays NaN: the median (numpy's mean of the two middle values) and the
    winsorize bounds."""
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


def numpy_quantile(q, method="linear"):
    """numpy's quantile of the valid values, the arithmetic deciding beside an
    infinity (inf - inf: NaN), but the order statistic itself where the level
    falls on one (numpy weighs its neighbour by 0 there: inf * 0 is NaN), and
    the mean of the two for a midpoint (as limit_quantile)."""
    def f(x):
        v = np.sort(x[~np.isnan(x)])
        pos = q * (v.size - 1)
        if v.size == 0 or method != "linear" or pos == np.floor(pos):
            return limit_quantile(q, method)(x)
        return np.quantile(v, q)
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
        (lambda q, m: lambda a, ax: lanes(numpy_quantile(q, m), a, ax))(_q, _m))
REDUCTIONS["median"] = (lambda e, ax, par: e.median(axis=ax, par=par),
                        lambda a, ax: lanes(limit_quantile(0.5), a, ax))
def shifted_partner(a, axis):
    """a / 2 + 1 a place later along axis (NaN at the end): the partner lane
    of the pair reductions, holding the infinities at other places."""
    b = np.moveaxis(np.asarray(a, dtype=np.float64) * 0.5 + 1, axis, -1)
    b = np.concatenate([b[..., 1:], np.full(b.shape[:-1] + (min(1, b.shape[-1]),), np.nan)], axis=-1)
    return np.moveaxis(b, -1, axis)


for _m in ("cov", "pearson", "spearman"):
    REDUCTIONS[f"pairs {_m}"] = (
        (lambda m: lambda e, ax, par: (e.cov if m == "cov" else lambda o, **k: e.corr(o, method=m, **k))(
            (e * 0.5 + 1).shift(-1, axis=ax), axis=ax, par=par))(_m),
        (lambda m: lambda a, ax: pair_reference(a, shifted_partner(a, ax), m, ax))(_m))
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
