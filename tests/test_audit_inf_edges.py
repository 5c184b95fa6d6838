"""Edges of the values and of the arguments: element-wise maths of infinities,
signed zeros, subnormals and NaN against numpy in every layout; orderings and
uniques of NaN, infinities and -0.0; windows, min_periods, axes and shift
lengths from 0 past the lane and the type's ends (a result or a clear Python
error, never a crash)."""
import numpy as np
import pandas as pd
import pytest

from conftest import every_layout, special_values
from oracles import quiet, same_bits
from vornix import PyExpr

DTYPES = [np.float64, np.float32]


def pandas_lane(f):
    return lambda x: f(pd.Series(x)).to_numpy(dtype=np.float64)


SPECIALS = np.array([0.0, -0.0, 1.0, -1.0, 0.5, 2.0, 1e-310, -1e-310, 1e308, -1e308, 710.0, -746.0, 3.0e38,
                     1e16, -1e16, np.inf, -np.inf, np.nan])
# name -> numpy's function: the limits IEEE fixes (exp(-inf) 0, ln(0) -inf,
# atan(inf) pi/2 ...) and finite values to a few units in the last place
MATHS = {"sqrt": np.sqrt, "cbrt": np.cbrt, "exp": np.exp, "exp2": np.exp2, "exp_m1": np.expm1, "ln": np.log,
         "ln_1p": np.log1p, "log2": np.log2, "log10": np.log10, "sin": np.sin, "cos": np.cos, "tan": np.tan,
         "asin": np.arcsin, "acos": np.arccos, "atan": np.arctan, "ceil": np.ceil, "floor": np.floor,
         "trunc": np.trunc, "abs": np.abs, "fract": lambda x: x - np.trunc(x), "sign": lambda x: np.where(
             np.isnan(x), np.nan, np.copysign(1.0, x)), "is_finite": np.isfinite, "is_inf": np.isinf,
         "is_nan": np.isnan, "not_nan": lambda x: ~np.isnan(x)}


@pytest.mark.parametrize("dtype", DTYPES, ids=lambda d: d.__name__)
@pytest.mark.parametrize("name", list(MATHS))
def test_elementwise_maths_of_infinities_in_every_layout(name, dtype):
    rs = np.random.default_rng(4)
    with np.errstate(over="ignore"):  # the doubles past float32's range are its infinities
        x = np.concatenate([SPECIALS, rs.normal(0, 4, 120), rs.choice(SPECIALS, 120)]).astype(dtype)
    grid = x[: 256].reshape(16, 16)
    with np.errstate(all="ignore"):
        want = MATHS[name](x.astype(np.float64) if name not in ("abs", "sign") else x)
    got = getattr(PyExpr(x), name)().value()
    assert np.array_equal(np.isnan(got), np.isnan(want.astype(np.float64)))
    if want.dtype != bool:
        g, w = got.astype(np.float64), want.astype(np.float64)
        assert np.array_equal(g[np.isinf(w)], w[np.isinf(w)])  # an infinity of the right sign
        np.testing.assert_allclose(g, w, rtol=1e-13, atol=1e-15)
    else:
        assert np.array_equal(got, want)
    # every layout: the same bits as the contiguous values
    for label, (arr, plain) in every_layout(grid).items():
        assert same_bits(getattr(PyExpr(arr), name)().value(), getattr(PyExpr(plain), name)().value()), label


def test_sorting_and_uniques_of_nan_infinities_and_signed_zeros():
    rs = np.random.default_rng(5)
    pool = np.array([0.0, -0.0, np.inf, -np.inf, np.nan, 1.0, -1.0, 2.5])
    for dtype in DTYPES:
        for n in (0, 1, 2, 7, 16, 33, 200):
            x = rs.choice(pool, n).astype(dtype)
            order = np.argsort(x, kind="stable")  # NaN last, 0.0 and -0.0 equal
            valid = int((~np.isnan(x)).sum())
            for label, (arr, _) in every_layout(x).items():
                if label == "broadcast":
                    continue
                assert np.array_equal(PyExpr(arr).sort(PyExpr(arr), return_idx=True).value(), order), label
                got = PyExpr(arr).sort(PyExpr(arr)).value()
                assert same_bits(got, x[order]), label
                down = PyExpr(arr).sort(PyExpr(arr), rev=True).value()
                assert (down[1:valid] <= down[:valid - 1]).all() and np.isnan(down[valid:]).all(), label
                pos = PyExpr(arr).argsort(rev=True).value()
                assert np.array_equal(np.sort(pos), np.arange(n)) and same_bits(x[pos], down), label
                # one position for every distinct value, NaN one value, 0.0 and -0.0 one
                first = np.unique(np.where(x == 0, 0.0, x), return_index=True)[1]
                assert sorted(PyExpr(arr)._get_unique_idx().cast("object").value()) == sorted(first), label
            s = np.sort(x)
            keep = np.r_[True, (s[1:] != s[:-1]) & ~(np.isnan(s[1:]) & np.isnan(s[:-1]))][: s.size]
            if n:
                assert same_bits(PyExpr(s).sorted_unique().value(), s[keep])


ROLLING_METHODS = ["ts_sum", "ts_mean", "ts_var", "ts_std", "ts_skew", "ts_kurt", "ts_min", "ts_max", "ts_rank",
                   "ts_argmin", "ts_argmax", "ts_prod", "ts_prod_mean", "ts_ewm", "ts_wma", "ts_stable",
                   "ts_meanstdnorm", "ts_minmaxnorm", "ts_reg", "ts_tsf", "ts_reg_slope", "ts_reg_intercept"]
HUGE = [2**31, 2**32 + 1, 2**63 - 1, 2**63, 2**64 - 1]


@pytest.mark.parametrize("method", ROLLING_METHODS)
def test_window_and_min_periods_extremes(method):
    # windows 0, 1, n, n + 1 and past any length; min_periods 0, above the
    # window, at the ends of the type; negative axes; a Python error, never a
    # crash or a hang
    a = special_values((9, 4), np.float64, seed=6)
    m = lambda *args, **kw: getattr(PyExpr(a), method)(*args, **kw).value()  # noqa: E731
    assert np.isnan(m(0)).all() and m(1).shape == a.shape
    whole = m(9)
    for w in [10] + HUGE:
        assert same_bits(m(w), whole), w
    for minp in [10, 2**63, 2**64 - 1]:
        assert np.isnan(m(3, min_periods=minp)).all(), minp
    assert same_bits(m(3, axis=-2), m(3, axis=0)) and same_bits(m(3, axis=-1), m(3, axis=1))
    for axis in (2, -3, 2**63):
        with pytest.raises((ValueError, OverflowError)):
            m(3, axis=axis)
    for bad in (-1, 2**64):
        with pytest.raises(OverflowError):
            m(bad)
        with pytest.raises(OverflowError):
            m(3, min_periods=bad)
    with pytest.raises(TypeError):
        m(3.5)


LANE_CHANGES = {"shift": lambda s, n: s.shift(n), "diff": lambda s, n: s.diff(n),
                "pct_change": lambda s, n: s / s.shift(n) - 1}


@pytest.mark.parametrize("n", [0, 1, 3, 4, 5, 2**31 - 1, -1, -5, -(2**31)])
@pytest.mark.parametrize("method", list(LANE_CHANGES))
def test_shifts_by_any_length(method, n):
    # shifts at and past the lane length (every position without a partner)
    a = special_values((4, 3), np.float64, seed=7)
    got = getattr(PyExpr(a), method)(n).value()
    k = int(np.clip(n, -5, 5))
    want = np.apply_along_axis(pandas_lane(lambda s: LANE_CHANGES[method](s, k)), 0, a)
    np.testing.assert_allclose(got, quiet(lambda: want), rtol=1e-12, err_msg=method)
    with pytest.raises(OverflowError):  # n is a 32-bit integer
        getattr(PyExpr(a), method)(2**31 if n >= 0 else -(2**31) - 1)


# lanes whose quantile bounds fall between -inf and +inf, the lower or the
# upper: left as they are, as a lane without values, beside a clamped lane
UNDEFINED_QUANTILE_BOUNDS = [
    ([-np.inf, -np.inf, np.inf, np.nan], 0.25),  # the upper (a whole array was refused)
    ([-np.inf, np.inf, np.inf, np.nan], 0.25),  # the lower
    ([np.inf, -np.inf, 3.0, -np.inf], 0.3),
    ([-np.inf, np.inf, np.nan, np.nan], 0.1),
]


@pytest.mark.parametrize("lane, p", UNDEFINED_QUANTILE_BOUNDS, ids=str)
def test_winsorize_leaves_lanes_whose_quantiles_lie_between_the_infinities(lane, p):
    finite = np.array([1.0, 2.0, 3.0, 40.0])
    a = np.array([finite, lane])
    lo, hi = np.quantile(finite, p), np.quantile(finite, 1 - p)
    for axis, arr in ((1, a), (0, np.asfortranarray(a.T)), (0, a.T[::-1].copy()[::-1])):
        for par in (False, True):
            got = PyExpr(arr).winsorize("quantile", p, axis=axis, par=par).value()
            got = got if axis == 1 else got.T
            np.testing.assert_array_equal(got[1], lane)
            np.testing.assert_allclose(got[0], np.clip(finite, lo, hi), rtol=1e-15)
