"""Ranks, partitions, quantiles, winsorize and rolling order statistics of
broadcast inputs (a stride of 0 along the lane, across the lanes, or both):
every element of such a lane may be the one cell in memory, so the lanes are
all ties or repeat each other.  The result must be that of the same values
in contiguous memory, whatever the axis and `par`, and match pandas / numpy."""
import warnings

import bottleneck as bn
import numpy as np
import pandas as pd
import pytest

from vornix import PyExpr

rng = np.random.default_rng(23)


def messy(shape):
    a = rng.integers(-4, 4, shape).astype(float)
    a[rng.random(shape) < 0.05] = -0.0
    a[rng.random(shape) < 0.04] = np.inf
    a[rng.random(shape) < 0.04] = -np.inf
    a[rng.random(shape) < 0.2] = np.nan
    return a


# (name, source shape, broadcast shape): the zero strides fall on axis 0,
# on the last axis, on both, and on the middle axis of a 3-d array
BROADCASTS = [
    ("rows repeated", (1, 40), (30, 40)),
    ("columns repeated", (300, 1), (300, 5)),
    ("one cell", (1, 1), (260, 3)),
    ("3-d middle axis", (4, 1, 9), (4, 6, 9)),
]


def nanquantile_exact(a, q, axis, method):
    # numpy's interpolation turns a step between equal infinities into NaN;
    # the order statistics themselves are what matter here
    s = np.moveaxis(np.sort(a, axis=axis), axis, -1)
    n = (~np.isnan(s)).sum(-1)
    h = (np.maximum(n, 1) - 1) * q
    lo = np.take_along_axis(s, np.floor(h).astype(np.intp)[..., None], -1)[..., 0]
    hi = np.take_along_axis(s, np.ceil(h).astype(np.intp)[..., None], -1)[..., 0]
    if method == "lower":
        out = lo
    elif method == "higher":
        out = hi
    else:
        out = np.where(lo == hi, lo, (lo + hi) / 2)
    return np.where(n == 0, np.nan, out)


CALLS = {
    "rank": (lambda e, ax, par: e.rank(axis=ax, par=par),
             lambda a, ax: pd.DataFrame(np.moveaxis(a, ax, 0).reshape(a.shape[ax], -1)).rank().to_numpy()),
    "rank pct rev": (lambda e, ax, par: e.rank(pct=True, rev=True, axis=ax, par=par),
                     lambda a, ax: pd.DataFrame(np.moveaxis(a, ax, 0).reshape(a.shape[ax], -1))
                     .rank(pct=True, ascending=False).to_numpy()),
    "median": (lambda e, ax, par: e.median(axis=ax, par=par), lambda a, ax: np.nanmedian(a, axis=ax)),
    "quantile lower": (lambda e, ax, par: e.quantile(0.3, method="lower", axis=ax, par=par),
                       lambda a, ax: nanquantile_exact(a, 0.3, ax, "lower")),
    "quantile midpoint": (lambda e, ax, par: e.quantile(0.8, method="midpoint", axis=ax, par=par),
                          lambda a, ax: nanquantile_exact(a, 0.8, ax, "midpoint")),
    "partition": (lambda e, ax, par: e.partition(2, axis=ax, par=par),
                  lambda a, ax: np.take(np.sort(a, axis=ax), range(min(3, a.shape[ax])), axis=ax)),
    "partition rev": (lambda e, ax, par: e.partition(10**9, rev=True, axis=ax, par=par),
                      lambda a, ax: -np.sort(-a, axis=ax)),
    "winsorize": (lambda e, ax, par: e.winsorize("quantile", 0.2, axis=ax, par=par), None),
    "ts_rank": (lambda e, ax, par: e.ts_rank(4, 2, axis=ax, par=par), None),
    "ts_rank long": (lambda e, ax, par: e.ts_rank(257, 1, pct=True, axis=ax, par=par), None),
    "ts_min": (lambda e, ax, par: e.ts_min(3, axis=ax, par=par), None),
    "ts_max": (lambda e, ax, par: e.ts_max(20, 0, axis=ax, par=par), None),
    "ts_argmin": (lambda e, ax, par: e.ts_argmin(5, axis=ax, par=par), None),
    "ts_argmax": (lambda e, ax, par: e.ts_argmax(11, 3, axis=ax, par=par), None),
    "ts_minmaxnorm": (lambda e, ax, par: e.ts_minmaxnorm(6, axis=ax, par=par), None),
}


def rolling_reference(name, a, ax):
    # pandas treats an infinity as missing in rolling ranks and extremes; here
    # it is a value (bottleneck's extremes agree)
    x = np.moveaxis(a, ax, 0).reshape(a.shape[ax], -1)
    df = pd.DataFrame(np.clip(x, -1e300, 1e300))
    if name == "ts_rank":
        return df.rolling(4, min_periods=2).rank().to_numpy()
    if name == "ts_rank long":
        return df.rolling(257, min_periods=1).rank(pct=True).to_numpy()
    if name == "ts_min":
        return bn.move_min(x, min(3, len(x)), min_count=1, axis=0)
    if name == "ts_max":
        # (a window longer than the lane is the lane's expanding window)
        return bn.move_max(x, min(20, len(x)), min_count=1, axis=0)
    return None


@pytest.mark.parametrize("name", list(CALLS))
@pytest.mark.parametrize("label, src, shape", BROADCASTS, ids=[b[0] for b in BROADCASTS])
def test_broadcast_inputs_rank_like_their_values(label, src, shape, name):
    call, ref = CALLS[name]
    b = np.broadcast_to(messy(src), shape)
    dense = np.ascontiguousarray(b)
    for ax in range(-b.ndim, b.ndim):
        want = call(PyExpr(dense), ax, False).value()
        for par in (False, True):
            np.testing.assert_array_equal(call(PyExpr(b), ax, par).value(), want, err_msg=f"{label} axis={ax}")
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", RuntimeWarning)  # all-NaN lanes
            expected = ref(dense, ax) if ref else rolling_reference(name, dense, ax)
        if expected is None:
            continue
        if name.startswith("rank") or name.startswith("ts_"):
            got = np.moveaxis(want, ax, 0).reshape(dense.shape[ax], -1)
        else:
            got = want
        np.testing.assert_allclose(got, expected, rtol=1e-12, equal_nan=True, err_msg=f"{label} axis={ax}")
