"""Axis reductions, partitions and normalisations at the edges: float products
whose partial products leave the range while the lane's product does not,
integer winsorizing (bounds truncated toward zero), and a differential sweep of the family against numpy and
pandas over element types, layouts, axes and par."""
import warnings
from fractions import Fraction

import numpy as np
import pandas as pd
import pytest

from conftest import layouts
from oracles import same_bits
from vornix import PyExpr

TINY, HUGE = 1e-200, 1e200


def exact_prod(values):
    """The product of the non-NaN values, rounded once (IEEE rules for zeros and infinities)."""
    v = [float(x) for x in values if x == x]
    if not v:
        return np.nan
    zero = any(x == 0 for x in v)
    inf = any(np.isinf(x) for x in v)
    sign = -1.0 if sum(np.signbit(x) for x in v) % 2 else 1.0
    if zero and inf:
        return np.nan
    if inf:
        return sign * np.inf
    if zero:
        return sign * 0.0
    f = Fraction(1)
    for x in v:
        f *= Fraction(x)
    if abs(f) >= Fraction(2) ** 1024:
        return sign * np.inf
    return float(f) if f else sign * 0.0


def value_of(e):
    r = e.eval()
    if r.dtype.startswith("Opt"):
        r = r.cast("f64")
    return np.asarray(r.value())


def every_lane_form(a):
    """A 1-d lane as numpy gives it in place: contiguous, reversed, strided, and
    as the rows or columns of a 2-d array."""
    out = dict(layouts(a))
    out["reversed view"] = np.ascontiguousarray(a[::-1])[::-1]
    return out


# Partial products of interleaved positions multiply the tiny values together
# and the huge ones together: 0 * inf was NaN, inf alone a wrong infinity.
PRODUCT_LANES = [
    [TINY, HUGE, TINY, HUGE],
    [HUGE, TINY, HUGE, TINY, 3.0],
    [TINY, HUGE] * 9,
    [-3.8955347363813106e-187, -5.439981304035021e+142, -3.637038490501321e-115,
     -1.0540027955565342e-64, 3.741618064648528e+154, -1.1794309331731631e+179],
    [1e-160, 1e160, 1e-160, 1e300, 1e-100, 1e-100],
    [2.0] * 1100 + [0.5] * 1100,  # a run above the range before the one that brings it back
    [0.5] * 1100 + [2.0] * 1100,
    [TINY, np.nan, HUGE, np.nan, TINY, HUGE, -1.0],
    [5e-324, 2.0 ** 1000, 4.0],  # a subnormal factor
    [1e-310, 1e-10],  # a subnormal result
    [HUGE, HUGE, -HUGE],  # beyond the range: -inf
    [TINY, TINY, TINY],  # below it: +0
    [-TINY, TINY, TINY],  # below it, negative: -0
    [HUGE, 0.0, HUGE, TINY],  # a zero
    [np.inf, TINY, TINY, 2.0],  # an infinity
    [np.inf, 0.0, TINY, HUGE],  # both: NaN
    [np.nan, np.nan],
]


@pytest.mark.parametrize("lane", PRODUCT_LANES, ids=range(len(PRODUCT_LANES)))
def test_products_of_values_far_apart_are_the_lanes_product(lane):
    a = np.array(lane)
    want = exact_prod(a)
    got = {}
    for label, arr in every_lane_form(a).items():
        for par in (False, True):
            got[label, par] = PyExpr(arr).prod(par=par).value()
    first = next(iter(got.values()))
    for key, g in got.items():
        assert same_bits(g, first), key  # the layout and par change no bit
    if np.isnan(want):
        assert np.isnan(first)
    else:
        assert first == want or abs(first - want) <= 4e-16 * abs(want) * len(lane), (first, want)
        assert np.signbit(first) == np.signbit(want)
    # the same lane as a column and as a row of a 2-d array, and as nullable cells
    col = np.stack([a, np.ones_like(a)], axis=1)
    for arr in (col, np.asfortranarray(col)):
        assert same_bits(PyExpr(arr).prod(axis=0).value()[0], first)
        assert same_bits(PyExpr(arr.T.copy()).prod(axis=1).value()[0], first)
    nullable = pd.Series(pd.arrays.FloatingArray(np.where(np.isnan(a), 1.0, a), np.isnan(a)))
    assert same_bits(value_of(PyExpr(nullable).prod())[()], first)


def test_float32_products_of_values_far_apart():
    for lane in ([1e20, 1e-20, 1e20, 1e-20, 3.0], [1e30, 1e30, 1e-30, 1e-30], [1e-30, 1e30] * 7):
        a = np.array(lane, dtype=np.float32)
        want = np.float32(exact_prod(a.astype(np.float64)))
        for label, arr in every_lane_form(a).items():
            got = PyExpr(arr).prod().eval()
            assert got.dtype == "F32"
            got = got.value()
            assert abs(float(got) - float(want)) <= 1e-6 * abs(float(want)), (label, got, want)


@pytest.mark.parametrize("seed", range(4))
def test_random_products_match_the_exact_product(seed):
    rs = np.random.default_rng(seed)
    for _ in range(150):
        n = int(rs.integers(1, 40))
        a = rs.choice([-1.0, 1.0], n) * 10.0 ** rs.uniform(-300, 300, n)
        a[rs.random(n) < 0.2] = np.nan
        want = exact_prod(a)
        got = PyExpr(a).prod().value()
        if np.isnan(want):
            assert np.isnan(got)
        elif got == want:
            pass
        elif abs(want) < 1e-290:  # subnormal: the last digits go
            assert abs(got - want) <= 1e-300
        else:
            assert abs(got - want) <= 1e-14 * abs(want), (a.tolist(), got, want)


@pytest.mark.parametrize("n", [8191, 8193, 70001])
def test_long_products_of_powers_of_two_are_exact(n):
    """Lanes over several blocks (and the pool's ranges of one lane): the
    running exponent crosses the range many times and the product is exact."""
    rs = np.random.default_rng(n)
    half = rs.integers(-300, 301, n // 2)
    k = rs.permutation(np.concatenate([half, -half, [5]]))  # the product is 2 ** 5
    a = np.ldexp(rs.choice([-1.0, 1.0], n), k)
    want = 32.0 * np.prod(np.sign(a))
    for label, arr in every_lane_form(a).items():
        for par in (False, True):
            assert PyExpr(arr).prod(par=par).value() == want, (label, par)
    b = np.stack([a, a[::-1]], axis=1)
    for arr in (b, np.asfortranarray(b)):
        for par in (False, True):
            np.testing.assert_array_equal(PyExpr(arr).prod(axis=0, par=par).value(), [want, want])


def test_ordinary_products_keep_their_bits_and_peers_values():
    rs = np.random.default_rng(3)
    a = rs.uniform(0.5, 1.5, (300, 17))
    a[rs.random(a.shape) < 0.1] = np.nan
    for axis in (0, 1):
        want = np.nanprod(a, axis=axis)
        outs = [PyExpr(arr).prod(axis=axis, par=par).value() for arr in layouts(a).values() for par in (False, True)]
        for o in outs:
            assert same_bits(o, outs[0])
        np.testing.assert_allclose(outs[0], want, rtol=1e-13)
    ints = rs.integers(-3, 4, (50, 9))
    np.testing.assert_array_equal(PyExpr(ints).prod(axis=0).value(), np.prod(ints, axis=0))  # wraps like numpy


# ---------------------------------------------------------------- integer winsorize

# Integer lanes take their bounds truncated toward zero (a positive lower
# bound and a negative upper one so move outward), held to the type's range.
@pytest.mark.parametrize("values, method, k, want", [
    ([1, 2, 3, 4, 5], "quantile", 0.1, [1, 2, 3, 4, 4]),  # bounds 1.4 and 4.6
    ([-5, -4, -3, -2, -1], "quantile", 0.1, [-4, -4, -3, -2, -1]),  # -4.6 and -1.4
    ([-2, 5, 2, 4], "quantile", 0.2, [0, 4, 2, 4]),  # 0.4 and 4.4
    ([4, 5], "quantile", 0.2, [4, 4]),  # 4.2 and 4.8
    ([0, 0, 10], "quantile", 0.25, [0, 0, 5]),  # 0 and 5: whole bounds
    ([1, 2, 3, 4, 100], "median", 1.0, [2, 2, 3, 4, 4]),
    ([10, 14, 15, 16, 20], "sigma", 1.0, [11, 14, 15, 16, 18]),  # 11.39 and 18.61
    ([-10, -14, -15, -16, -20], "sigma", 1.0, [-11, -14, -15, -16, -18]),
])
def test_integer_winsorize_truncates_its_bounds(values, method, k, want):
    a = np.array(values)
    for dtype in (np.int64, np.int32):
        for label, arr in layouts(a.astype(dtype)).items():
            for par in (False, True):
                got = PyExpr(arr).winsorize(method, k, par=par).value()
                assert got.dtype == dtype and got.tolist() == want, (dtype, label, par)
    nullable = pd.Series(pd.array(values + [None], dtype="Int64"))
    np.testing.assert_array_equal(value_of(PyExpr(nullable).winsorize(method, k)), want + [np.nan])
    if min(values) >= 0:
        got = PyExpr(a).cast("usize").winsorize(method, k).value()
        assert got.dtype == np.uint64 and got.tolist() == want


def float_bounds(v, method, k):
    if method == "quantile":
        return np.quantile(v, k), np.quantile(v, 1 - k)
    if method == "median":
        m = np.median(v)
        mad = np.median(np.abs(v - m))
        return m - k * mad, m + k * mad
    return v.mean() - k * v.std(ddof=1), v.mean() + k * v.std(ddof=1)


@pytest.mark.parametrize("method, k", [("quantile", 0.1), ("quantile", 0.3), ("median", 1.0), ("sigma", 0.7)])
def test_integer_winsorize_matches_the_float_bounds_truncated(method, k):
    rs = np.random.default_rng(17)
    for _ in range(30):
        a = rs.integers(-20, 21, (int(rs.integers(2, 9)), int(rs.integers(2, 9))))
        for axis in (0, 1):
            want = np.empty(a.shape)
            for idx in np.ndindex(*(n for i, n in enumerate(a.shape) if i != axis)):
                sl = list(idx)
                sl.insert(axis, slice(None))
                lane = a[tuple(sl)].astype(float)
                lo, hi = float_bounds(lane, method, k)
                if method == "quantile" and lo == hi:
                    want[tuple(sl)] = lane
                    continue
                # bounds a rounding away from a whole number: leave that lane out
                if min(abs(lo - round(lo)), abs(hi - round(hi))) < 1e-9:
                    want[tuple(sl)] = np.nan
                    continue
                want[tuple(sl)] = np.clip(lane, np.trunc(lo), np.trunc(hi))
            for label, arr in layouts(a).items():
                got = PyExpr(arr).winsorize(method, k, axis=axis, par=True).value()
                keep = ~np.isnan(want)
                np.testing.assert_array_equal(got[keep], want[keep], err_msg=f"{label} {axis} {a.tolist()}")


def test_float_winsorize_is_unchanged():
    a = np.array([1.0, 2.0, 3.0, 4.0, 100.0])
    np.testing.assert_allclose(PyExpr(a).winsorize("quantile", 0.1).value(), [1.4, 2, 3, 4, 61.6])
    np.testing.assert_allclose(PyExpr(a).winsorize("sigma", 1.0).value(), [1, 2, 3, 4, 65.6177], rtol=1e-6)


# ---------------------------------------------------------------- differential sweep

def special_lanes(shape, seed):
    rs = np.random.default_rng(seed)
    a = rs.normal(0, 10, shape).round(int(rs.integers(0, 3)))
    pick = rs.random(shape)
    a = np.where(pick < 0.25, np.nan, a)
    a = np.where((pick > 0.97), -0.0, a)
    if a.ndim >= 2:
        a[(slice(None),) * (a.ndim - 1) + (0,)] = np.nan  # a lane all missing
    return a


def exact_quantile(x, q, method):
    v = np.sort(x[~np.isnan(x)])
    if v.size == 0:
        return np.nan
    h = (v.size - 1) * q
    i, j = int(np.floor(h)), int(np.ceil(h))
    lo, hi = v[i], v[j]
    return {"linear": lo + (hi - lo) * (h - i), "lower": lo, "higher": hi, "midpoint": (lo + hi) / 2}[method]


def along(f, a, axis):
    m = np.moveaxis(a, axis, -1)
    out = np.empty(m.shape[:-1])
    for idx in np.ndindex(m.shape[:-1]):
        out[idx] = f(m[idx])
    return out


def references(a, axis):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        count = (~np.isnan(a)).sum(axis=axis)
        return {
            "sum": np.where(count == 0, np.nan, np.nansum(a, axis=axis)),
            "mean": np.nanmean(a, axis=axis),
            "var": np.nanvar(a, axis=axis, ddof=1),
            "std": np.nanstd(a, axis=axis, ddof=1),
            "max": np.where(count == 0, np.nan, np.nanmax(np.where(np.isnan(a), -np.inf, a), axis=axis)),
            "min": np.where(count == 0, np.nan, np.nanmin(np.where(np.isnan(a), np.inf, a), axis=axis)),
            "median": np.nanmedian(a, axis=axis),
            "count_nan": np.isnan(a).sum(axis=axis),
            "count_notnan": count,
            "skew": along(lambda x: pd.Series(x).skew(), a, axis),
            "kurt": along(lambda x: pd.Series(x).kurt(), a, axis),
        }


@pytest.mark.parametrize("shape", [(7,), (6, 5), (3, 4, 5)], ids=str)
def test_family_matches_peers_in_every_layout(shape):
    a = special_lanes(shape, sum(shape))
    for axis in range(a.ndim):
        refs = references(a, axis)
        for label, arr in layouts(a).items():
            for par in (False, True):
                ax = axis if par else axis - a.ndim
                for name, want in refs.items():
                    got = getattr(PyExpr(arr), name)(axis=ax, par=par).value()
                    np.testing.assert_allclose(got, want, rtol=1e-9, atol=1e-12, err_msg=f"{name} {label} {axis}")
                for q in (0.0, 0.2, 0.5, 0.75, 1.0):
                    for method in ("linear", "lower", "higher", "midpoint"):
                        got = PyExpr(arr).quantile(q, method=method, axis=ax, par=par).value()
                        want = along(lambda x: exact_quantile(x, q, method), a, axis)
                        np.testing.assert_allclose(got, want, rtol=1e-12, err_msg=f"{q} {method} {label}")
                for kth in (0, 2, 99):
                    for rev in (False, True):
                        got = PyExpr(arr).partition(kth, rev=rev, axis=ax, par=par).value()
                        pos = PyExpr(arr).arg_partition(kth, rev=rev, axis=ax, par=par).value()
                        k = min(kth, a.shape[axis] - 1) + 1
                        for idx in np.ndindex(*(n for i, n in enumerate(a.shape) if i != axis)):
                            sl = list(idx)
                            sl.insert(axis, slice(None))
                            lane = a[tuple(sl)]
                            v = np.sort(lane[~np.isnan(lane)])
                            v = np.concatenate([v[::-1] if rev else v, np.full(np.isnan(lane).sum(), np.nan)])[:k]
                            np.testing.assert_array_equal(got[tuple(sl)], v)
                            p = pos[tuple(sl)]
                            np.testing.assert_array_equal(np.where(p >= 0, lane[np.maximum(p, 0)], np.nan), v)


@pytest.mark.parametrize("dtype", ["Int64", "Float64", "Float32"])
def test_nullable_lanes_match_pandas_through_views(dtype):
    rs = np.random.default_rng(5)
    vals = rs.integers(-4, 5, 30).astype(float)
    na = rs.random(30) < 0.35
    if dtype == "Int64":
        s = pd.Series(pd.array(np.where(na, None, vals.astype(int)).tolist(), dtype="Int64"))
    else:
        s = pd.Series(pd.arrays.FloatingArray(vals.astype(dtype.lower()), na))
    src = np.where(na, np.nan, vals).reshape(5, 6)
    e = PyExpr(s).reshape([5, 6])
    for ev, m in ((e, src), (e.t(), src.T), (e[::-1, ::-2], src[::-1, ::-2])):
        for axis in (0, 1):
            df = pd.DataFrame(m)
            for name in ("sum", "prod", "mean", "var", "std", "max", "min", "median"):
                kw = {"min_count": 1} if name in ("sum", "prod") else {}
                want = getattr(df, name)(axis=axis, **kw).to_numpy(float)
                for par in (False, True):
                    np.testing.assert_allclose(value_of(getattr(ev, name)(axis=axis, par=par)), want,
                                               rtol=1e-6 if dtype == "Float32" else 1e-12, err_msg=name)
            np.testing.assert_array_equal(value_of(ev.count_nan(axis=axis)), df.isna().sum(axis=axis))
            want_q = along(lambda x: exact_quantile(x, 0.3, "midpoint"), m, axis)
            np.testing.assert_allclose(value_of(ev.quantile(0.3, method="midpoint", axis=axis)), want_q)
