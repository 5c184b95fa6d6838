"""Rolling normalisation, regression, forecasts, weighted means, products,
ranks and shape statistics against pandas, numpy, bottleneck and
window-by-window loops: every element type and layout, missing values,
infinities, signed zeros, offsets near 1e15, and data far from 1 in scale."""
import math
from fractions import Fraction

import bottleneck as bn
import numpy as np
import pandas as pd
import pytest

from conftest import check_every_layout
from vornix import PyExpr

WITH_STABLE = ["ts_stable", "ts_meanstdnorm", "ts_reg", "ts_tsf", "ts_reg_slope", "ts_reg_intercept", "ts_wma",
               "ts_ewm", "ts_sma", "ts_skew", "ts_kurt"]
WITHOUT_STABLE = ["ts_minmaxnorm", "ts_prod", "ts_prod_mean", "ts_rank", "ts_rank pct"]
OPS = WITH_STABLE + WITHOUT_STABLE


def call(op, e, window, minp, axis=0, par=False, stable=False):
    if op.startswith("ts_rank"):
        return e.ts_rank(window, minp, op.endswith("pct"), axis, par)
    if op in WITHOUT_STABLE:
        return getattr(e, op)(window, minp, axis, par)
    return getattr(e, op)(window, minp, stable, axis, par)


# ---------------------------------------------------------------- window-by-window loops

def line(ok, n):
    k = np.arange(1, n + 1.0)
    slope = ((k - k.mean()) * (ok - ok.mean())).sum() / ((k - k.mean()) ** 2).sum()
    return slope, ok.mean() - slope * k.mean()


def window_value(op, ok, y, w):
    """The statistic of one window's valid values ok (oldest first), newest y."""
    n = len(ok)
    inf = np.isinf(ok).any()
    if op.startswith("ts_rank"):
        if np.isnan(y):
            return np.nan
        r = (ok < y).sum() + 1 + ((ok == y).sum() - 1) * 0.5
        return r / n if op.endswith("pct") else r
    if op == "ts_minmaxnorm":
        lo, hi = ok.min(), ok.max()
        return np.nan if np.isnan(y) or lo == hi else (y - lo) / (hi - lo)
    if op == "ts_prod":
        return np.prod(ok)  # 0 * inf is NaN, as numpy has it
    if op == "ts_prod_mean":
        p = np.prod(ok)
        return p if n == 1 else (np.nan if p < 0 else p ** (1.0 / n))
    if op in ("ts_sma", "ts_wma", "ts_ewm"):
        if op == "ts_ewm" and w == 2:
            ok = ok[-1:]  # the older value's weight is 0
        if np.isinf(ok).any():
            return np.nan if np.isposinf(ok).any() and np.isneginf(ok).any() else ok[np.isinf(ok)][0]
        m = len(ok)
        wts = (np.ones(m) if op == "ts_sma" else np.arange(1.0, m + 1) if op == "ts_wma"
               else (1.0 - 2.0 / w) ** np.arange(m - 1.0, -1, -1))
        return (wts * ok).sum() / wts.sum()
    least = {"ts_skew": 3, "ts_kurt": 4}.get(op, 2)
    if n < least or inf:
        return np.nan
    flat = (ok == ok[0]).all()
    if op in ("ts_skew", "ts_kurt"):
        if flat:
            return 0.0
        d = ok - ok.mean()
        m2, m3, m4 = (d ** 2).mean(), (d ** 3).mean(), (d ** 4).mean()
        if op == "ts_skew":
            return math.sqrt(n * (n - 1)) / (n - 2) * m3 / m2 ** 1.5
        return ((n + 1) * (m4 / m2 ** 2 - 3) + 6) * (n - 1) / ((n - 2) * (n - 3))
    if op in ("ts_stable", "ts_meanstdnorm"):
        if flat:
            return np.nan
        m, s = ok.mean(), ok.std(ddof=1)
        return m / s if op == "ts_stable" else (y - m) / s
    slope, icpt = line(ok, n)
    return {"ts_reg_slope": slope, "ts_reg_intercept": icpt, "ts_reg": icpt + slope * n,
            "ts_tsf": icpt + slope * (n + 1)}[op]


def loop_lane(op, minp):
    def lane(x, window):
        x = np.asarray(x, dtype=np.float64)
        w = min(window, len(x))
        out = np.full(len(x), np.nan)
        if w < minp or (w == 1 and op in ("ts_stable", "ts_meanstdnorm", "ts_minmaxnorm")):
            return out
        for i in range(len(x)):
            v = x[max(0, i - w + 1):i + 1]
            ok = v[~np.isnan(v)]
            if len(ok) >= max(minp, 0 if op in ("ts_prod",) or op.startswith("ts_rank") else 1) and len(ok):
                with np.errstate(all="ignore"):
                    out[i] = window_value(op, ok, x[i], w)
            elif op == "ts_prod" and len(ok) >= minp:
                out[i] = 1.0  # the empty product
        return out
    return lane


def along(f, a, axis, window):
    return np.apply_along_axis(lambda x: f(x, window), axis, a)


def cells(shape, dtype, seed):
    """Rounded normals with about 15% missing, 3% each of +inf and -inf and
    some signed zeros; integers: small whole numbers with many ties."""
    rs = np.random.default_rng(seed)
    if np.issubdtype(dtype, np.integer):
        return rs.integers(-6, 7, shape).astype(dtype)
    a = rs.normal(0, 3, shape).round(2)
    r = rs.random(shape)
    a[r < 0.15] = np.nan
    a[(r >= 0.15) & (r < 0.18)] = np.inf
    a[(r >= 0.18) & (r < 0.21)] = -np.inf
    a[(r >= 0.21) & (r < 0.24)] = -0.0
    return a.astype(dtype)


@pytest.mark.parametrize("dtype", [np.float64, np.float32, np.int64, np.int32], ids=lambda d: d.__name__)
@pytest.mark.parametrize("op", OPS)
def test_family_matches_window_loops_in_every_layout(op, dtype):
    a = cells((31, 5), dtype, 7)
    for window in (1, 2, 3, 5, 20, 250):
        for minp in sorted({0, 1, 3, window} - {w for w in (3,) if w > window}):
            ref = loop_lane(op, minp)
            for axis in (0, 1):
                want = along(ref, a.astype(np.float64), axis, window)
                for stable in (False, True) if op in WITH_STABLE else (False,):
                    check_every_layout(lambda e, ax, par: call(op, e, window, minp, ax, par, stable), a, axis, want)


# ---------------------------------------------------------------- long lanes against the peers

def polyfit_lane(kind):
    def lane(x, window, minp):
        out = np.full(len(x), np.nan)
        w = min(window, len(x))
        for i in range(len(x)):
            v = x[max(0, i - w + 1):i + 1]
            ok = v[~np.isnan(v)]
            if len(ok) >= max(minp, 2):
                slope, icpt = np.polyfit(np.arange(1.0, len(ok) + 1), ok, 1)
                n = len(ok)
                out[i] = {"ts_reg_slope": slope, "ts_reg_intercept": icpt, "ts_reg": icpt + slope * n,
                          "ts_tsf": icpt + slope * (n + 1)}[kind]
        return out
    return lane


def bn_rank(pct):
    def lane(x, window, minp):
        r = bn.move_rank(x, window, min_count=max(minp, 1))  # (rank - 1) / (n - 1) mapped to [-1, 1]
        n = bn.move_sum(~np.isnan(x) * 1.0, window, min_count=1)
        rank = np.where(np.isnan(r), np.nan, np.where(n > 1, (r + 1) / 2 * (n - 1) + 1, 1.0))
        return rank / n if pct else rank
    return lane


PEERS = {
    "ts_skew": lambda x, w, m: pd.Series(x).rolling(w, min_periods=max(m, 1)).skew().to_numpy(),
    "ts_kurt": lambda x, w, m: pd.Series(x).rolling(w, min_periods=max(m, 1)).kurt().to_numpy(),
    "ts_sma": lambda x, w, m: pd.Series(x).rolling(w, min_periods=max(m, 1)).mean().to_numpy(),
    "ts_rank": bn_rank(False),
    "ts_rank pct": bn_rank(True),
    "ts_reg": polyfit_lane("ts_reg"),
    "ts_tsf": polyfit_lane("ts_tsf"),
    "ts_reg_slope": polyfit_lane("ts_reg_slope"),
    "ts_reg_intercept": polyfit_lane("ts_reg_intercept"),
}


@pytest.mark.parametrize("op", list(PEERS))
def test_long_lanes_match_pandas_bottleneck_and_polyfit(op):
    rs = np.random.default_rng(11)
    x = rs.normal(10, 2, 1200)
    x[rs.random(1200) < 0.2] = np.nan
    x[400:430] = np.nan  # the window empties
    for window in (5, 20, 250):
        for minp in (1, 4, window):
            want = PEERS[op](x, window, minp)
            for stable in (False, True) if op in WITH_STABLE else (False,):
                got = call(op, PyExpr(x), window, minp, stable=stable).value()
                np.testing.assert_allclose(got, want, rtol=1e-9, atol=1e-9,
                                           err_msg=f"{op} w={window} minp={minp} stable={stable}")


# ---------------------------------------------------------------- offsets and scales

# how an op's value moves when the data moves by an offset: with it, or not at all
MOVES_WITH = {"ts_sma", "ts_wma", "ts_ewm", "ts_reg", "ts_tsf", "ts_reg_intercept"}
SHIFT_FREE = {"ts_meanstdnorm", "ts_minmaxnorm", "ts_rank", "ts_rank pct", "ts_skew", "ts_kurt", "ts_reg_slope"}


@pytest.mark.parametrize("offset", [1e15, -2e15])
@pytest.mark.parametrize("op", sorted(MOVES_WITH | SHIFT_FREE | {"ts_stable"}))
def test_offsets_near_1e15_keep_their_spread(op, offset):
    # whole numbers are exact up to 2^53, so the offset data holds the same
    # spread as the small values themselves; steps of 16 keep every window
    # that is not flat well above the floor of no spread (a standard
    # deviation of 1e-15 of the mean, as scipy has it)
    rs = np.random.default_rng(12)
    k = rs.integers(-40, 40, 700) * 16.0
    k[rs.random(700) < 0.15] = np.nan
    x = offset + k
    for window in (3, 20, 250):
        for stable in (False, True) if op in WITH_STABLE else (False,):
            got = call(op, PyExpr(x), window, 2, stable=stable).value()
            if op == "ts_stable":  # the offset mean over the spread of the small values
                with np.errstate(divide="ignore"):
                    want = (offset + loop_lane("ts_sma", 2)(k, window)) / PyExpr(k).ts_std(window, 2).value()
                want[np.isinf(want)] = np.nan  # flat windows
            else:
                want = loop_lane(op, 2)(k, window) + (offset if op in MOVES_WITH else 0.0)
            atol = 1e-9 if op in SHIFT_FREE | {"ts_stable"} else abs(offset) * 2 ** -50
            np.testing.assert_allclose(got, want, rtol=1e-9, atol=atol, err_msg=f"{op} w={window} stable={stable}")


@pytest.mark.parametrize("op", ["ts_skew", "ts_kurt"])
def test_shape_statistics_are_free_of_the_scale(op):
    # the fourth powers of data near 1e-80 underflow and those near 1e80
    # overflow, yet the statistics do not depend on the scale: a power of two
    # changes no bit, a power of ten only the rounding (pandas loses both)
    rs = np.random.default_rng(13)
    x = rs.normal(0, 1, 800)
    x[rs.random(800) < 0.2] = np.nan
    x[300:310] = 0.0  # a first value of 0 leaves the scale to the next one
    x[500:520] = np.nan
    for window in (4, 9, 50, 250):
        for stable in (False, True):
            base = call(op, PyExpr(x), window, 1, stable=stable).value()
            for e in (-1000, -600, -300, 300, 600, 900):
                got = call(op, PyExpr(x * 2.0**e), window, 1, stable=stable).value()
                assert got.tobytes() == base.tobytes(), (window, stable, e)
            for scale in (1e-300, 1e-100, 1e100, 1e300):
                got = call(op, PyExpr(x * scale), window, 1, stable=stable).value()
                np.testing.assert_allclose(got, base, rtol=1e-8, atol=1e-8, err_msg=f"{scale} w={window}")
    # (pandas: NaN for a window without spread, where the shape is 0)
    # every walk (packs of lanes, pieces of a lane, the scalar walks) scales alike
    panel = np.stack([x * 1e-300, x * 1e300, x, x[::-1] * 1e-150, np.where(np.isnan(x), 0.0, x) * 1e-200], axis=1)
    for window in (4, 9, 50):
        check_every_layout(lambda e, ax, par: call(op, e, window, 1, ax, par), panel, 0)
        check_every_layout(lambda e, ax, par: call(op, e, window, 1, ax, par, True), panel.T.copy(), 1)
    base = call(op, PyExpr(x), 9, 1).value()
    want = PEERS[op](x, 9, 1)
    flat = np.isnan(want) & ~np.isnan(base)
    assert flat.any() and (base[flat] == 0).all()
    np.testing.assert_allclose(np.where(flat, np.nan, call(op, PyExpr(x * 1e-200), 9, 1).value()), want, rtol=1e-8)


def exact_shape(op, vals):
    """Skewness or kurtosis of finite values by exact rational arithmetic."""
    n = len(vals)
    f = [Fraction(v) for v in vals]
    mean = sum(f) / n
    d = [t - mean for t in f]
    m2 = sum(t * t for t in d) / n
    m3 = sum(t ** 3 for t in d) / n
    m4 = sum(t ** 4 for t in d) / n
    if op == "ts_skew":
        g2 = m3 * m3 / (m2 ** 3)  # the square of m3 / m2^1.5
        g = math.copysign(math.sqrt(float(g2)), 1 if m3 >= 0 else -1)
        return math.sqrt(n * (n - 1)) / (n - 2) * g
    return ((n + 1) * (float(m4 / (m2 * m2)) - 3) + 6) * (n - 1) / ((n - 2) * (n - 3))


@pytest.mark.parametrize("op", ["ts_skew", "ts_kurt"])
@pytest.mark.parametrize("values", [
    [0.0, 1e-100, 1, 2, 3, 5, 7],              # a tiny first deviation before ordinary ones
    [1e-80, 1, 2, 3, 5, 1e-80, 7],             # a tiny first value
    [-8.2e-116, -4.8e-182, -9.8e194, 3, 4, 6],  # a deviation far beyond the first
    [0.0, 1e-300, 1e300, -1e300, 3, 4, 5, 6],  # cubes and fourth powers beyond the range
    [2.5e-300, -1e-300, 4e-300, 7e-301, 0.0, -3e-300, 1e-300],
], ids=["tiny-first-deviation", "tiny-first-value", "far-deviation", "beyond-range", "near-1e-300"])
def test_windows_of_far_apart_magnitudes(op, values):
    x = np.array(values)
    window = 5
    least = 3 if op == "ts_skew" else 4
    want = np.full(len(x), np.nan)
    for i in range(len(x)):
        v = x[max(0, i - window + 1):i + 1]
        if len(v) >= least:
            want[i] = exact_shape(op, v)
    for stable in (False, True):
        got = call(op, PyExpr(x), window, 1, stable=stable).value()
        np.testing.assert_allclose(got, want, rtol=1e-9, atol=1e-12, err_msg=f"stable={stable}")


@pytest.mark.parametrize("op", ["ts_skew", "ts_kurt"])
@pytest.mark.parametrize("big", [1e30, 1e60, 1e200, -1e300])
def test_windows_after_a_far_first_value_has_left(op, big):
    # the sums are taken about the first value; once a far one has left, the
    # window's deviations from it are all equal to its distance and say
    # nothing of the spread: the window is summed again, also where only
    # missing values enter after it (no step anchors the shift there)
    nan = np.nan
    x = np.array([nan, big, nan, nan, .77, .26, .78, .27, nan, nan, nan, nan, nan, nan, 1.5, nan, 2.5])
    for window in (9, 12):
        want = loop_lane(op, 3)(x, window)
        held = np.array([i - min(window, len(x)) < 1 <= i for i in range(len(x))])
        for stable in (False, True):
            got = call(op, PyExpr(x), window, 3, stable=stable).value()
            np.testing.assert_allclose(got[~held], want[~held], rtol=1e-9, atol=1e-12, err_msg=f"w={window}")


@pytest.mark.parametrize("op, bound", [("ts_skew", 4e-15), ("ts_kurt", 3e-14)])
@pytest.mark.parametrize("kind", ["normal", "scaled", "offset", "ties"])
def test_short_windows_within_a_few_units_of_the_exact_value(op, bound, kind):
    # windows up to 8 are summed in two passes (about their own mean): no
    # cancellation for the value to undo, on any scale and offset
    rs = np.random.default_rng(["normal", "scaled", "offset", "ties"].index(kind))
    least = 3 if op == "ts_skew" else 4
    for _ in range(40):
        n, window = int(rs.integers(5, 40)), int(rs.integers(3, 9))
        x = rs.normal(0, 1, n)
        x = {"normal": x, "scaled": x * 10.0 ** int(rs.integers(-250, 250)), "offset": 1e9 + x,
             "ties": np.round(x * 3)}[kind]
        x[rs.random(n) < 0.15] = np.nan
        got = call(op, PyExpr(x), window, 1).value()
        for i in range(n):
            v = x[max(0, i - window + 1):i + 1]
            v = v[~np.isnan(v)]
            if len(v) < least:
                assert np.isnan(got[i])
                continue
            want = 0.0 if np.all(v == v[0]) else exact_shape(op, v.tolist())
            assert abs(got[i] - want) <= bound * max(1.0, abs(want)), (window, i, got[i], want)


# ---------------------------------------------------------------- arguments and shapes

@pytest.mark.parametrize("op", OPS)
def test_degenerate_arguments(op):
    x = np.array([1.0, 2, 4, 7, 11])
    # window 0 and min_periods above the window: all NaN (the empty product is 1)
    empty = call(op, PyExpr(x), 0, 0).value()
    assert (empty == 1.0).all() if op == "ts_prod" else np.isnan(empty).all()
    assert np.isnan(call(op, PyExpr(x), 3, 4).value()).all()
    # a window longer than the lane is the whole lane
    assert call(op, PyExpr(x), 500, 1).value().tobytes() == call(op, PyExpr(x), 5, 1).value().tobytes()
    for shape in [(0,), (0, 3), (3, 0)]:
        assert call(op, PyExpr(np.zeros(shape)), 3, 1).value().shape == shape
    with pytest.raises(ValueError, match="out of bounds"):
        call(op, PyExpr(np.array(1.0)), 3, 1).value()
    with pytest.raises(ValueError, match="out of bounds"):
        call(op, PyExpr(np.ones((3, 4))), 3, 1, axis=2).value()
    with pytest.raises(TypeError, match="Not supported dtype"):
        call(op, PyExpr(np.array(["a", "b"])), 2, 1).value()
    with pytest.raises(OverflowError):
        call(op, PyExpr(x), -1, 1)
    with pytest.raises(TypeError):
        call(op, PyExpr(x), 3, 1, par=1)
