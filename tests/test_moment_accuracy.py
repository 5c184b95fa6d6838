"""Skewness, kurtosis, ts_stable and correlation on hard data: lanes whose
level moves, values sharing a large offset, and data on any scale, against
exact rational arithmetic, pandas and scipy."""
from fractions import Fraction

import numpy as np
import pandas as pd
import pytest
from scipy import stats

from conftest import in_both_walks, layouts
from vornix import PyExpr

rng = np.random.default_rng(26)


def exact(values, kind):
    """The sample skewness / excess kurtosis of the valid values, from exact
    rational central moments (one rounding at the end, and a square root for
    the skewness)."""
    v = [Fraction(float(x)) for x in values if not np.isnan(x)]
    n = len(v)
    if n < (3 if kind == "skew" else 4):
        return np.nan
    m = sum(v) / n
    m2 = sum((x - m) ** 2 for x in v) / n
    if m2 == 0:
        return 0.0
    if kind == "skew":
        m3 = sum((x - m) ** 3 for x in v) / n
        return float(m3 / m2) / float(m2) ** 0.5 * ((n * (n - 1)) ** 0.5 / (n - 2))
    m4 = sum((x - m) ** 4 for x in v) / n
    return float((m4 / m2 ** 2 * (n * n - 1) - 3 * (n - 1) ** 2) / ((n - 2) * (n - 3)))


def rolling_exact(x, window, kind, at):
    return np.array([exact(x[max(0, i - window + 1):i + 1], kind) for i in at])


def drifting(n, nan_frac=0.0):
    x = 1.7e9 + np.arange(n) + rng.normal(0, 0.3, n)
    x[rng.random(n) < nan_frac] = np.nan
    return x


@pytest.mark.parametrize("kind", ["skew", "kurt"])
@pytest.mark.parametrize("stable", [False, True])
def test_drifting_level_every_window_is_exact(kind, stable):
    # the level travels 2000 while every window spreads over about 6
    x = drifting(2000)
    got = getattr(PyExpr(x), "ts_" + kind)(20, stable=stable).value()
    at = np.arange(19, 2000)
    want = rolling_exact(x, 20, kind, at)
    np.testing.assert_allclose(got[at], want, rtol=1e-8, atol=0)
    assert np.isnan(got[:2 if kind == "skew" else 3]).all()


@pytest.mark.parametrize("kind", ["skew", "kurt"])
@pytest.mark.parametrize("stable", [False, True])
@pytest.mark.parametrize("window", [9, 16, 40])
def test_level_that_leaves_beside_missing_values(kind, stable, window):
    # plateaus a standard deviation apart with a spread of 1e-3 inside each,
    # most values missing: an old plateau often leaves the window at a step
    # whose newest value is missing, so nothing enters to re-centre on
    n = 600
    x = np.repeat(rng.normal(0, 1, n // 6 + 1), 6)[:n] + rng.normal(0, 1e-3, n)
    x[rng.random(n) < 0.6] = np.nan
    want = rolling_exact(x, window, kind, np.arange(n))
    ok = ~np.isnan(want)
    # a lone lane, and the same lane beside another in a panel, in both walks
    panel = np.asfortranarray(np.stack([x, x[::-1]], 1))
    for got in in_both_walks(lambda: [getattr(PyExpr(x), "ts_" + kind)(window, stable=stable).value(),
                                      getattr(PyExpr(panel), "ts_" + kind)(window, stable=stable).value()[:, 0]]):
        for g in got:
            np.testing.assert_array_equal(np.isnan(g), ~ok)
            err = np.abs(g - want)[ok] / np.maximum(np.abs(want[ok]), 1e-2)
            assert err.max() < 1e-6, (err.max(), np.flatnonzero(ok)[np.argmax(err)])


@pytest.mark.parametrize("kind", ["skew", "kurt"])
@pytest.mark.parametrize("window", [20, 75])
def test_error_does_not_grow_along_long_lanes(kind, window):
    # a drifting level and a random walk far from zero, with missing values:
    # windows late in the lane are as good as early ones
    n = 30_000
    walk = 1e6 + np.cumsum(rng.normal(0, 1, n))
    walk[rng.random(n) < 0.05] = np.nan
    at = np.r_[np.arange(window + 5, 400, 7), np.arange(n - 400, n, 7)]
    for x in (drifting(n, 0.05), walk):
        for stable in (False, True):
            got = getattr(PyExpr(x), "ts_" + kind)(window, 4, stable=stable).value()[at]
            want = rolling_exact(x, window, kind, at)
            # skewness and excess kurtosis near 0 have no relative digits to
            # keep: 1e-8 of the statistic's own scale there
            err = np.abs(got - want) / np.maximum(np.abs(want), 1e-2)
            assert err.max() < 1e-8, (kind, window, stable, err.max(), at[np.argmax(err)])


@pytest.mark.parametrize("stable", [False, True])
def test_shared_offset_windows(stable):
    base = np.array([1, 2, 4, 7, 3, 5, 9, 2, 6, 8.0])
    for offset in (0.0, 1e6, 1e9, -5e8):
        x = base + offset
        assert abs(PyExpr(x).ts_kurt(10, stable=stable).value()[-1] / exact(x, "kurt") - 1) < 1e-12
        for kind in ("skew", "kurt"):
            for window in range(4, 11):
                got = getattr(PyExpr(x), "ts_" + kind)(window, stable=stable).value()
                want = rolling_exact(x, window, kind, range(len(x)))
                np.testing.assert_allclose(got, want, rtol=1e-12, atol=1e-13, err_msg=f"{kind} {window} {offset}")
            whole = getattr(PyExpr(x), kind)(stable=stable).value()
            np.testing.assert_allclose(whole, exact(x, kind), rtol=1e-12)
    # random values in [0, 1) sharing an offset of 5000, with missing values
    y = rng.random(3000) + 5000
    y[rng.random(3000) < 0.1] = np.nan
    at = np.arange(30, 3000, 13)
    for kind in ("skew", "kurt"):
        got = getattr(PyExpr(y), "ts_" + kind)(30, 4, stable=stable).value()[at]
        np.testing.assert_allclose(got, rolling_exact(y, 30, kind, at), rtol=1e-9, atol=1e-10)


def test_constant_windows_keep_their_value():
    # equal values after others: skew and kurt exactly 0, ts_stable and the
    # correlation NaN, on every scale (whatever the running sums kept)
    for scale in (1e-200, 1e-20, 1e-8, 1.0, 1e9, 1e150):
        x = np.array([1.3, 5.7, -2.2, 8.1, 2.2, 2.2, 2.2, 2.2, 2.2, 2.2]) * scale
        y = np.arange(10.0)
        for stable in (False, True):
            assert (PyExpr(x).ts_skew(5, stable=stable).value()[-2:] == 0).all(), scale
            assert (PyExpr(x).ts_kurt(5, stable=stable).value()[-2:] == 0).all(), scale
            assert np.isnan(PyExpr(x).ts_stable(5, stable=stable).value()[-2:]).all(), scale
            assert np.isnan(PyExpr(x).ts_meanstdnorm(5, stable=stable).value()[-2:]).all(), scale
            assert np.isnan(PyExpr(x).ts_corr(y, 5, stable=stable).value()[-2:]).all(), scale
            assert np.isnan(PyExpr(y).ts_corr(x, 5, stable=stable).value()[-2:]).all(), scale
        # long windows (running sums rather than a sum per window)
        z = np.r_[rng.normal(0, 1, 50), np.full(40, 0.1)] * scale
        assert (PyExpr(z).ts_skew(30).value()[-5:] == 0).all(), scale
        assert (PyExpr(z).ts_kurt(30, stable=True).value()[-5:] == 0).all(), scale
        assert np.isnan(PyExpr(z).ts_corr(np.arange(90.0), 30).value()[-5:]).all(), scale
    # whole lanes of equal values, centred on the first value or on the mean
    for v in (0.1, 1e9, 123456789.123, 1e-30, -7e200):
        lane = np.full(11, v)
        for stable in (False, True):
            assert PyExpr(lane).skew(stable=stable).value() == 0.0
            assert PyExpr(lane).kurt(stable=stable).value() == 0.0


def scaled_data(n=60):
    z = rng.normal(0, 1, n) + rng.exponential(1, n)
    z[rng.random(n) < 0.1] = np.nan
    return z


@pytest.mark.parametrize("stable", [False, True])
def test_whole_lane_moments_do_not_depend_on_the_scale(stable):
    z = scaled_data()
    ok = z[~np.isnan(z)]
    want = {"skew": stats.skew(ok, bias=False), "kurt": stats.kurtosis(ok, bias=False)}
    for k in range(-300, 301, 20):
        s = 10.0 ** k
        for kind, w in want.items():
            got = getattr(PyExpr(z * s), kind)(stable=stable).value()
            np.testing.assert_allclose(got, w, rtol=1e-9, err_msg=f"{kind} 1e{k}")
    # against scipy at a small scale (scipy's floor is relative too)
    small = z * 1e-20
    assert PyExpr(small).skew().value() == pytest.approx(stats.skew(small, bias=False, nan_policy="omit"), rel=1e-9)
    assert PyExpr(small).kurt().value() == pytest.approx(stats.kurtosis(small, bias=False, nan_policy="omit"),
                                                         rel=1e-9)


# The powers of ten at which a rolling statistic's power sums stay in the
# range of a double (squares for ts_stable and correlation, fourth powers for
# kurtosis).
ROLLING_SCALES = {"ts_skew": 90, "ts_kurt": 70, "ts_stable": 140, "ts_meanstdnorm": 140, "ts_corr": 140}


@pytest.mark.parametrize("method", list(ROLLING_SCALES))
@pytest.mark.parametrize("window", [6, 25])
def test_rolling_statistics_do_not_depend_on_the_scale(method, window):
    z = scaled_data(200)
    other = np.sin(np.arange(200.0)) + rng.normal(0, 0.5, 200)

    def run(x, stable):
        m = getattr(PyExpr(x), method)
        return (m(other, window, 3, stable) if method == "ts_corr" else m(window, 3, stable)).value()

    # pandas on the unscaled data (pandas keeps an absolute floor)
    r = pd.Series(z).rolling(window, min_periods=3)
    ref = {"ts_skew": r.skew, "ts_kurt": r.kurt, "ts_stable": lambda: r.mean() / r.std(),
           "ts_meanstdnorm": lambda: (pd.Series(z) - r.mean()) / r.std(),
           "ts_corr": lambda: r.corr(pd.Series(other))}[method]().to_numpy()
    lim = ROLLING_SCALES[method]
    for stable in (False, True):
        base = run(z, stable)
        np.testing.assert_allclose(base, ref, rtol=1e-7, atol=1e-9)
        for k in range(-lim, lim + 1, 10):
            s = 10.0 ** k
            got = run(z * s, stable)
            np.testing.assert_allclose(got, base, rtol=1e-8, atol=1e-10, err_msg=f"{method} 1e{k} {stable}")


@pytest.mark.parametrize("window", [6, 25])
def test_correlation_of_two_sides_on_one_scale(window):
    # both sides scaled alike: the product of their variances leaves the
    # range of a double long before either variance does
    z = scaled_data(200)
    other = np.sin(np.arange(200.0)) + rng.normal(0, 0.5, 200)
    other[rng.random(200) < 0.1] = np.nan
    want = pd.Series(z).rolling(window, min_periods=3).corr(pd.Series(other)).to_numpy()
    for stable in (False, True):
        for k in range(-140, 141, 20):
            s = 10.0 ** k
            got = PyExpr(z * s).ts_corr(other * s, window, 3, stable).value()
            np.testing.assert_allclose(got, want, rtol=1e-8, atol=1e-10, err_msg=f"1e{k} {stable}")


# Ratios over a spread whose squared deviations leave the normal doubles
# (values within about 1e-154 of their window mean, or beyond about 1e154):
# method -> the calls of one side on the scale s, the other unscaled.
BEYOND_SQUARES = {
    "ts_corr": lambda z, o, s, w, st: [PyExpr(z * s).ts_corr(o, w, stable=st), PyExpr(o).ts_corr(z * s, w, stable=st)],
    "ts_stable": lambda z, o, s, w, st: [PyExpr(z * s).ts_stable(w, stable=st)],
    "ts_meanstdnorm": lambda z, o, s, w, st: [PyExpr(z * s).ts_meanstdnorm(w, stable=st)],
}


@pytest.mark.parametrize("method", list(BEYOND_SQUARES))
@pytest.mark.parametrize("window", [2, 3, 6, 25])
def test_ratios_over_a_spread_beyond_the_range_of_its_squares(method, window):
    # every window's value is the unscaled one or NaN, never one off in its
    # leading digits, past +-1 for a correlation, infinite, or 0 over an
    # infinite spread of a correlation
    z = scaled_data(400)
    other = np.sin(np.arange(400.0)) + rng.normal(0, 0.5, 400)
    calls = BEYOND_SQUARES[method]
    want = calls(z, other, 1.0, window, False)[0].value()
    for stable in (False, True):
        for k in list(range(-320, -149, 5)) + (list(range(150, 306, 5)) if method == "ts_corr" else []):
            for e in calls(z, other, 10.0**k, window, stable):
                got = e.value()
                ok = ~np.isnan(got)
                np.testing.assert_allclose(got[ok], want[ok], rtol=1e-9, atol=1e-12, err_msg=f"1e{k} {stable}")
    if method == "ts_corr":
        # a side and its multiple: 1 or NaN (a side of 1e-160 gave 0.5 and 1.24)
        x = rng.normal(0, 1, 300)
        for s in (1e-155, 1e-160, 1e-170, 1e155, 1e160, 1e200):
            for stable in (False, True):
                got = PyExpr(x).ts_corr(3 * s * x, window, stable=stable).value()[1:]
                ok = ~np.isnan(got)
                np.testing.assert_allclose(got[ok], 1.0, rtol=1e-9, err_msg=f"{s} {stable}")


def test_layout_and_par_never_change_a_bit_on_a_moving_level():
    # the shift moves at points that depend on the lane alone
    n = 40_000
    x = drifting(n, 0.05)
    x[rng.random(n) < 0.0005] = np.inf
    x[rng.random(n) < 0.0005] = -np.inf
    panel = np.column_stack([drifting(5000, 0.05) for _ in range(6)])
    for a in (x, panel):
        for method in ("ts_skew", "ts_kurt", "ts_corr"):
            for window in (5, 40):
                for stable in (False, True):
                    first = None
                    for lay, arr in layouts(a).items():
                        for par in (False, True):
                            e = PyExpr(arr)
                            if method == "ts_corr":
                                got = e.ts_corr(a[::-1].copy()[::-1], window, 1, stable, 0, par).value()
                            else:
                                got = getattr(e, method)(window, 1, stable, axis=0, par=par).value()
                            if first is None:
                                first = got
                            assert got.tobytes() == first.tobytes(), (method, window, stable, lay, par)


# ---------------------------------------------------------------- variance beyond the range

def np_var(values):
    """numpy's sample variance of the valid values (NaN below two).  Finite
    values for which numpy gives NaN have partial sums of both signs beyond
    the range (inf - inf): their deviations leave it too, so the variance is
    infinite."""
    v = values[~np.isnan(values)]
    if len(v) < 2:
        return np.nan
    with np.errstate(over="ignore", invalid="ignore"):
        r = np.var(v, ddof=1)
    return np.inf if np.isnan(r) and np.isfinite(v).all() else r


# finite values whose squared deviations overflow have an infinite variance;
# an infinity among the values gives NaN; the rest keep their finite value
OVERFLOW_LANES = {
    "one far value": [1e200, 5, 3, 2],
    "far value last": [1.0, 2, 3, 1e200],
    "far values of both signs": [1e200, -1e200, 1.0, 2.0],
    "far value among missing": [np.nan, 1e200, np.nan, 5, np.nan, 3],
    "large but in range": [1e150, 1.0, 2.0, -1e150],
    "infinity beside a far value": [np.inf, 1e200, 2.0, 3.0],
    "far value alone": [np.nan, 1e200, np.nan, np.nan],
    # deviations themselves beyond the range (the largest doubles of both
    # signs), and sums of the values beyond it (the stable form's mean)
    "largest of both signs": [1.7e308, -1.7e308, 0.0],
    "largest of both signs, more": [1.7e308, -1.7e308, 0.0, 1.0, np.nan],
    "deviation beyond, sum within": [-1.7e308, 1.7e308, 1.7e308],
    "sum beyond the range": [1.7e308, 1.7e308, 1.0],
    "sum beyond the range, negative": [np.nan, -1.7e308, -1.7e308, 1.0, 2.0],
    "sum beyond of near values": [1.7e308, 1.6e308, 1.5e308],
    "infinity beside the largest of both signs": [1.7e308, -1.7e308, -np.inf, 0.0],
    "infinities of both signs": [1.7e308, np.inf, -np.inf],
    # squares of deviations from a far first value leave the range, those
    # from the mean do not: finite variances
    "a far first value": [1.5e154, 0.0, 0.0, 0.0],
    "a far first value among far ones": np.where(np.arange(1000) % 97 == 0, 1e153,
                                                 np.random.default_rng(8).normal(size=1000)),
}


@pytest.mark.parametrize("name", list(OVERFLOW_LANES))
@pytest.mark.parametrize("stable", [False, True])
def test_variance_of_finite_values_beyond_the_range_is_infinite(name, stable):
    x = np.array(OVERFLOW_LANES[name])
    want = np_var(x)
    with np.errstate(over="ignore", invalid="ignore"):
        assert np.isclose(pd.Series(x).var(), want, rtol=1e-12, equal_nan=True)
    np.testing.assert_allclose(PyExpr(x).var(stable=stable).value(), want, rtol=1e-12)
    np.testing.assert_allclose(PyExpr(x).std(stable=stable).value(), np.sqrt(want), rtol=1e-12)


@pytest.mark.parametrize("stable", [False, True])
@pytest.mark.parametrize("big", [1.7e308, -1.7e308, 1e300])
def test_equal_values_whose_sum_overflows_have_no_spread(stable, big):
    # the true variance, 0, as the one-pass form and pandas' rolling give it
    # (numpy's mean overflows, and its variance is inf)
    x = np.array([big, np.nan, big, big])
    with np.errstate(over="ignore", invalid="ignore"):
        assert pd.Series(x).rolling(4, min_periods=1).var().iloc[-1] == 0.0
    assert PyExpr(x).var(stable=stable).value() == 0.0
    assert PyExpr(x).std(stable=stable).value() == 0.0


@pytest.mark.parametrize("kind", ["skew", "kurt"])
def test_shape_of_values_whose_sum_overflows(kind):
    # the stable form's mean leaves the range; the moments are ratios, so
    # they are those of the values scaled into it (scipy's, there)
    x = np.array([1.7e308, np.nan, 1.7e308, 1.0, 2.0, 5.0, 3e307])
    want = getattr(stats, "skew" if kind == "skew" else "kurtosis")(x / 1e300, bias=False, nan_policy="omit")
    for stable in (False, True):
        assert getattr(PyExpr(x), kind)(stable=stable).value() == pytest.approx(want, rel=1e-9)


def overflow_panel(n=60, k=5, far=1e200):
    """A panel of small values with missing values, far values (1e200, their
    squares beyond the range; or values near the largest double, whose
    deviations and sums leave it too) in some cells and an infinity in one
    lane."""
    x = rng.normal(size=(n, k))
    x[rng.random((n, k)) < 0.1] = np.nan
    x[rng.random((n, k)) < 0.04] = far
    x[rng.random((n, k)) < 0.02] = -far
    x[7, 1] = np.inf
    x[:, 3] = np.where(rng.random(n) < 0.1, np.nan, rng.normal(size=n))  # a lane of small values alone
    return x


@pytest.mark.parametrize("stable", [False, True])
@pytest.mark.parametrize("axis", [0, 1])
@pytest.mark.parametrize("far", [1e200, 1.7e308])
def test_panel_variance_beyond_the_range_against_numpy_and_pandas(stable, axis, far):
    x = overflow_panel(far=far)
    if far > 1e300:
        # a lane whose deviations overflow, one whose sum does
        x[:4, 2], x[:4, 4] = [far, -far, 1.0, far], [far, far, np.nan, 2.0]
    want = np.apply_along_axis(np_var, axis, x)
    if far < 1e300:
        # (pandas gives NaN for some lanes whose deviations leave the range)
        with np.errstate(over="ignore", invalid="ignore"):
            np.testing.assert_allclose(pd.DataFrame(x).var(axis=axis).to_numpy(), want, rtol=1e-12)
    assert np.isinf(want).any() and np.isfinite(want).any() and np.isnan(want).any()
    first = None
    for lay, arr in layouts(x).items():
        for par in (False, True):
            got = PyExpr(arr).var(stable=stable, axis=axis, par=par).value()
            np.testing.assert_allclose(got, want, rtol=1e-12, err_msg=lay)
            sd = PyExpr(arr).std(stable=stable, axis=axis, par=par).value()
            np.testing.assert_allclose(sd, np.sqrt(want), rtol=1e-12, err_msg=lay)
            if first is None:
                first = got
            assert got.tobytes() == first.tobytes(), (lay, par)


def rolling_np_var(x, window, min_periods):
    """numpy's sample variance of every window along axis 0, NaN where it
    holds fewer than max(min_periods, 2) valid values or an infinity."""
    out = np.full(x.shape, np.nan)
    for i in range(x.shape[0]):
        w = x[max(0, i - window + 1):i + 1]
        for j in np.ndindex(x.shape[1:]):
            v = w[(slice(None),) + j]
            if np.count_nonzero(~np.isnan(v)) >= min_periods:
                out[(i,) + j] = np_var(v)
    return out


@pytest.mark.parametrize("stable", [False, True])
@pytest.mark.parametrize("window,min_periods", [(3, 1), (5, 3), (12, 2)])
def test_rolling_variance_beyond_the_range(stable, window, min_periods):
    # every window holding a far value has an infinite variance, those after
    # it their own finite one; a window holding an infinity stays NaN
    lane = np.array([1.0, 2, 3, 1e200, 5, 3, 2, 4, 6, 7, 1e200, -1e200, np.nan, 2, 8, np.inf, 1, 2, 3, 4, 5, 6])
    panel = overflow_panel(80, 4)
    for x in (lane, panel):
        want = rolling_np_var(x.reshape(len(x), -1), window, min_periods).reshape(x.shape)
        if x.ndim == 1:
            # pandas and bottleneck lose the windows after the far value;
            # pandas agrees up to there
            with np.errstate(over="ignore", invalid="ignore"):
                pd_want = pd.Series(x).rolling(window, min_periods=min_periods).var().to_numpy()
            np.testing.assert_allclose(pd_want[:4], want[:4], rtol=1e-12)
            assert np.isinf(want[3:3 + window]).all()
        first = None
        for lay, arr in layouts(x).items():
            for par in (False, True):
                got = PyExpr(arr).ts_var(window, min_periods, stable, par=par).value()
                np.testing.assert_allclose(got, want, rtol=1e-9, atol=1e-12, err_msg=lay)
                sd = PyExpr(arr).ts_std(window, min_periods, stable, par=par).value()
                np.testing.assert_allclose(sd, np.sqrt(want), rtol=1e-9, atol=1e-12, err_msg=lay)
                if first is None:
                    first = got
                assert got.tobytes() == first.tobytes(), (lay, par)


@pytest.mark.parametrize("stable", [False, True])
def test_float32_far_values_keep_the_double_variance(stable):
    # float32 squares overflow near 1e19; cells are read as doubles, so the
    # variance of such values is the double one (pandas' rolling agrees;
    # numpy's float32 var gives inf)
    x = np.array([1e20, 1, 2, np.nan, 3e19, 4, 5], dtype=np.float32)
    x64 = x.astype(np.float64)
    np.testing.assert_allclose(PyExpr(x).var(stable=stable).value(), np_var(x64), rtol=1e-12)
    want = pd.Series(x).rolling(3, min_periods=2).var().to_numpy()
    np.testing.assert_allclose(want, rolling_np_var(x64[:, None], 3, 2)[:, 0], rtol=1e-9)
    np.testing.assert_allclose(PyExpr(x).ts_var(3, 2, stable).value(), want, rtol=1e-9)
    # beyond even the double's range once cast back
    big = np.array([3e38, -3e38, 1.0], dtype=np.float32)
    np.testing.assert_allclose(PyExpr(big).var(stable=stable).value(), np_var(big.astype(np.float64)), rtol=1e-12)


def rolling_np_ratio(x, window, min_periods, method):
    """ts_stable (mean / std) or ts_meanstdnorm ((newest - mean) / std) of
    every window from numpy: NaN below max(min_periods, 2) valid values, with
    no spread, beside an infinity, or (the z-score) where the newest value is
    missing."""
    out = np.full(len(x), np.nan)
    for i in range(len(x)):
        w = x[max(0, i - window + 1):i + 1]
        v = w[~np.isnan(w)]
        if len(v) < max(min_periods, 2) or np.isinf(v).any() or (v == v[0]).all():
            continue
        with np.errstate(over="ignore", invalid="ignore"):
            m, sd = v.mean(), v.std(ddof=1)
            out[i] = m / sd if method == "ts_stable" else (x[i] - m) / sd
    return out


@pytest.mark.parametrize("method", ["ts_stable", "ts_meanstdnorm"])
@pytest.mark.parametrize("stable", [False, True])
@pytest.mark.parametrize("window,min_periods", [(3, 1), (5, 3), (12, 2)])
def test_rolling_ratios_over_a_spread_beyond_the_range(method, stable, window, min_periods):
    # a spread beyond the range is +inf: the mean, or the newest value's
    # distance from it, over it is 0, as numpy and pandas give it
    lane = np.array([1.0, 2, 3, 1e200, 5, 3, 2, 4, 6, 7, 1e200, -1e200, np.nan, 2, 8, np.inf, 1, 2, 3, 4, 5, 6,
                     -1e200, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3])
    want = rolling_np_ratio(lane, window, min_periods, method)
    s = pd.Series(lane)
    with np.errstate(over="ignore", invalid="ignore"):
        r = s.rolling(window, min_periods=max(min_periods, 2))
        pd_want = (r.mean() / r.std() if method == "ts_stable" else (s - r.mean()) / r.std()).to_numpy()
    # pandas agrees up to the first far value (its sums lose the windows
    # after it)
    np.testing.assert_allclose(pd_want[:4], want[:4], rtol=1e-9, atol=1e-12)
    assert (want[3:6] == 0).all()
    panel = np.stack([lane, lane[::-1], np.roll(lane, 5)], axis=1)
    first = None
    for lay, arr in layouts(panel).items():
        for par in (False, True):
            got = getattr(PyExpr(arr), method)(window, min_periods, stable, par=par).value()
            for j in range(panel.shape[1]):
                np.testing.assert_allclose(got[:, j], rolling_np_ratio(panel[:, j], window, min_periods, method),
                                           rtol=1e-9, atol=1e-12, err_msg=f"{lay} {j}")
            if first is None:
                first = got
            assert got.tobytes() == first.tobytes(), (lay, par)


def far_lane(n, far, every=None, frac=0.0, seed=0):
    """N(0, 1) values, 10% missing, with far values (of both signs where far
    is negative) every `every` rows or at a fraction of them."""
    r = np.random.default_rng(seed)
    x = r.normal(size=n)
    x[r.random(n) < 0.1] = np.nan
    at = np.arange(every // 2, n, every) if every else np.flatnonzero(r.random(n) < frac)
    x[at] = abs(far) * (r.choice([-1.0, 1.0], len(at)) if far < 0 else 1.0)
    return x


# lanes whose windows stay beyond the range for long stretches: far values
# densely spread, in bursts, alone near the ends, and far values whose squares
# overflow while no two of them lie far enough apart to tell it in advance
FAR_SPREADS = {
    "a far value every 97th": lambda n: far_lane(n, 1e300, every=97),
    # (squares in range whose sum times the count is not: finite variances)
    "squares near 1e305": lambda n: far_lane(n, 3e152, every=97),
    "far values of both signs": lambda n: far_lane(n, -1e200, frac=0.02, seed=1),
    "just past one square's reach": lambda n: far_lane(n, 2e154, frac=0.01, seed=2),
    "within one square's reach": lambda n: far_lane(n, 1.5e154, frac=0.01, seed=3),
    "bursts between clean stretches": lambda n: np.where((np.arange(n) // 400) % 3 == 1,
                                                         far_lane(n, -1e250, every=7, seed=4), far_lane(n, 0, seed=4)),
    "one near each end": lambda n: np.where(np.isin(np.arange(n), [3, n - 5]), 1e300, far_lane(n, 0, seed=5)),
    # (a far value as the shift of its windows: the first of the lane, and the
    # first after a gap longer than a window; their squared deviations from
    # it overflow, from the mean they do not)
    "a far first value": lambda n: np.where(np.arange(n) == 0, 1e154, far_lane(n, 0, seed=7)),
    "far values after gaps": lambda n: np.where(np.arange(n) % 500 < 40, np.nan,
                                                np.where(np.arange(n) % 500 == 40, -1.2e154, far_lane(n, 0, seed=8))),
    # (values near the largest end a hold on long windows: a rebuild's sum of
    # the values might overflow)
    "values near the largest": lambda n: np.where(np.arange(n) % 150 == 75, 3e304 * (-1) ** (np.arange(n) // 150),
                                                 far_lane(n, 2e154, frac=0.01, seed=6)),
}


def rolling_np_cov(x, y, window):
    """The sample covariance of every window's valid pairs from numpy: NaN
    below two."""
    out = np.full(len(x), np.nan)
    for i in range(len(x)):
        a, b = x[max(0, i - window + 1):i + 1], y[max(0, i - window + 1):i + 1]
        ok = ~np.isnan(a) & ~np.isnan(b)
        if ok.sum() >= 2:
            out[i] = np.cov(a[ok], b[ok])[0, 1]
    return out


# lanes whose covariances numpy gives within the range (the others' sums may
# leave it, where numpy and ours part: see the README)
COV_IN_RANGE = {"a far first value", "far values after gaps"}


def rolling_np_corr(x, y, window):
    """The correlation of every window's valid pairs from numpy: NaN below
    two, where a side has no spread, or where a side's squared deviations
    leave the range."""
    out = np.full(len(x), np.nan)
    for i in range(len(x)):
        a, b = x[max(0, i - window + 1):i + 1], y[max(0, i - window + 1):i + 1]
        ok = ~np.isnan(a) & ~np.isnan(b)
        a, b = a[ok], b[ok]
        if len(a) < 2 or (a == a[0]).all() or (b == b[0]).all() or not (np.isfinite(np_var(a)) and np.isfinite(np_var(b))):
            continue
        out[i] = np.corrcoef(a, b)[0, 1]
    return out


@pytest.mark.parametrize("name", list(FAR_SPREADS))
@pytest.mark.parametrize("window", [2, 4, 30, 700, 2000])
def test_windows_beyond_the_range_against_numpy(name, window):
    # windows that hold far values (short ones summed in one go, long ones
    # that stretch over most of the lane): every one is its own (inf, 0 over
    # it, NaN for the correlation), the windows after them their own finite
    # values, alike in every walk and layout
    n = 2000
    x = FAR_SPREADS[name](n)
    y = np.roll(x[::-1], 11)
    with np.errstate(over="ignore", invalid="ignore"):
        var = rolling_np_var(x[:, None], window, 2)[:, 0]
        want = {"ts_var": var, "ts_std": np.sqrt(var), "ts_stable": rolling_np_ratio(x, window, 2, "ts_stable"),
                "ts_meanstdnorm": rolling_np_ratio(x, window, 2, "ts_meanstdnorm"),
                "ts_corr": rolling_np_corr(x, y, window)}
        if name in COV_IN_RANGE:
            want["ts_cov"] = rolling_np_cov(x, y, window)
    panel = np.stack([x, x[::-1], np.roll(x, 5)], axis=1)
    others = np.stack([y, y[::-1], np.roll(y, 5)], axis=1)
    for method, expect in want.items():
        for stable in (False, True):
            def every_form():
                if method in ("ts_corr", "ts_cov"):
                    alone = getattr(PyExpr(x), method)(y, window, 2, stable).value()
                    forms = [getattr(PyExpr(arr), method)(others, window, 2, stable, 0, par).value()[:, 0]
                             for arr in layouts(panel).values() for par in (False, True)]
                else:
                    alone = getattr(PyExpr(x), method)(window, 2, stable).value()
                    forms = [getattr(PyExpr(arr), method)(window, 2, stable, par=par).value()[:, 0]
                             for arr in layouts(panel).values() for par in (False, True)]
                return [alone] + forms
            vector, scalar = in_both_walks(every_form)
            for got in vector + scalar:
                assert got.tobytes() == vector[0].tobytes(), (method, stable)
            np.testing.assert_allclose(vector[0], expect, rtol=1e-9, atol=1e-12, err_msg=f"{method} stable={stable}")


def exact_cov(a, b):
    """The sample covariance of the pairs valid on both sides from exact
    rational arithmetic (one rounding; +-inf beyond the range; NaN below two)."""
    ok = ~np.isnan(a) & ~np.isnan(b)
    u, v = [Fraction(float(t)) for t in a[ok]], [Fraction(float(t)) for t in b[ok]]
    n = len(u)
    if n < 2:
        return np.nan
    mu, mv = sum(u) / n, sum(v) / n
    r = sum((p - mu) * (q - mv) for p, q in zip(u, v)) / (n - 1)
    try:
        return float(r)
    except OverflowError:
        return np.inf if r > 0 else -np.inf


# windows of finite values whose sums of deviations stay in the range while
# their product (or the difference from it) leaves it
COV_IN_RANGE = {
    "largest value last": ([0.04, -0.29, -0.78, -0.26, 1.7e308], [0.91, -0.02, -1.25, -0.31, 0.05]),
    "negative largest in the middle": ([0.1, -1.7e308, 0.3, np.nan, 0.2], [0.3, 0.4, -0.1, 7.0, 0.2]),
    "largest on the other side": ([0.2, 0.9, -0.4, 0.5, 0.7], [0.5, 0.1, -0.3, 1.5e308, 0.2]),
    "beyond the range": ([0.0, 1.7e308, 0.0], [0.0, 0.0, 1.5e308]),
}


@pytest.mark.parametrize("name", list(COV_IN_RANGE))
@pytest.mark.parametrize("stable", [False, True])
def test_rolling_covariance_from_sums_whose_product_overflows(name, stable):
    a, b = (np.array(v) for v in COV_IN_RANGE[name])
    want = exact_cov(a, b)
    if np.isfinite(want):
        # numpy and pandas agree where the covariance lies within the range
        ok = ~np.isnan(a)
        with np.errstate(over="ignore", invalid="ignore"):
            assert np.cov(a[ok], b[ok])[0, 1] == pytest.approx(want, rel=1e-12)
            pd_got = pd.Series(a).rolling(len(a), min_periods=1).cov(pd.Series(b)).iloc[-1]
        assert pd_got == pytest.approx(want, rel=1e-12)
    for lay, arr in layouts(np.stack([a, a], axis=1)).items():
        got = PyExpr(arr).ts_cov(np.stack([b, b], axis=1), len(a), 1, stable).value()[-1]
        np.testing.assert_allclose(got, [want, want], rtol=1e-12, err_msg=lay)


@pytest.mark.parametrize("stable", [False, True])
@pytest.mark.parametrize("window", [3, 6, 20])
def test_rolling_covariance_beyond_the_range_is_never_a_wrong_value(stable, window):
    # where the running sums themselves leave the range, the covariance
    # cannot be told (it may lie within the range or beyond it): NaN; every
    # other window gives the exact value (numpy's own overflows in some)
    n = 300
    x = rng.normal(size=n)
    y = rng.normal(size=n) * 0.3
    x[rng.random(n) < 0.03] = 1.7e308
    x[rng.random(n) < 0.03] = -1.7e308
    y[rng.random(n) < 0.02] = 1e200
    x[rng.random(n) < 0.05] = np.nan
    vector, scalar = in_both_walks(lambda: [PyExpr(arr).ts_cov(y, window, 2, stable, par=par).value()
                                            for arr in layouts(x).values() for par in (False, True)])
    got = vector[0]
    for r in vector + scalar:
        assert r.tobytes() == got.tobytes()
    want = np.array([exact_cov(x[max(0, i - window + 1):i + 1], y[max(0, i - window + 1):i + 1]) for i in range(n)])
    far = np.array([(np.abs(x[max(0, i - window + 1):i + 1]) > 1e300).any() for i in range(n)])
    told = ~np.isnan(got)
    assert (told & far).sum() > 10
    np.testing.assert_allclose(got[told], want[told], rtol=1e-9, atol=1e-12)
    np.testing.assert_allclose(got[~far], want[~far], rtol=1e-9, atol=1e-12)


def exact_ratio(window_values, last, method):
    """The window's mean (ts_stable) or its newest value's distance from the
    mean (ts_meanstdnorm) over the sample standard deviation, from exact
    rational sums (NaN without a spread or below two values)."""
    v = [Fraction(float(t)) for t in window_values if not np.isnan(t)]
    if len(v) < 2:
        return np.nan
    m = sum(v) / len(v)
    q = sum((t - m) ** 2 for t in v)
    if q == 0:
        return np.nan
    sd = np.sqrt(float(q / (len(v) - 1)))
    if method == "ts_stable":
        return float(m) / sd
    return np.nan if np.isnan(last) else float(Fraction(float(last)) - m) / sd


@pytest.mark.parametrize("method", ["ts_stable", "ts_meanstdnorm"])
@pytest.mark.parametrize("stable", [False, True])
@pytest.mark.parametrize("offset,step", [(1e15, 1.0), (3e15, 1.0), (2.0**53 - 64, 2.0), (1.0, 2.0**-40),
                                         (0.0, 1e-8)])
def test_rolling_ratios_of_values_a_few_units_apart(method, stable, offset, step):
    # whole numbers of steps 0 to 3 on an offset are exact doubles whose
    # spread is real however small beside the offset (the standard deviation
    # gives it): the ratios are those of exact arithmetic, NaN only where the
    # window's values are all equal; far values come and go
    r = np.random.default_rng(41)
    x = offset + r.integers(0, 4, 400) * step
    far = r.random(400) < 0.03
    x[far] = offset * 1e8 + 1e10 * r.random(far.sum())
    x[r.random(400) < 0.05] = np.nan
    x[200:230] = offset  # a run of equal values
    for window in (2, 5, 9, 34):
        got = getattr(PyExpr(x), method)(window, stable=stable).value()
        want = np.array([exact_ratio(x[max(0, i - window + 1):i + 1], x[i], method) for i in range(len(x))])
        np.testing.assert_array_equal(np.isnan(got), np.isnan(want), err_msg=f"{window}")
        if method == "ts_stable":
            np.testing.assert_allclose(got, want, rtol=1e-9, err_msg=f"{window}")
        else:  # a z-score: near-zero ones are differences of nearly equal values
            np.testing.assert_allclose(got, want, rtol=1e-9, atol=1e-9, err_msg=f"{window}")


def moment_or_floor(values, kind, offset):
    """exact()'s moment above scipy's floor of no spread (a population
    variance within the square of the machine epsilon times the mean), 0
    below it, None near it; the values are whole numbers on the offset."""
    v = values[~np.isnan(values)] - offset  # exact: small whole numbers
    if len(v) < (3 if kind == "skew" else 4):
        return np.nan
    floor = (np.finfo(float).eps * abs(offset)) ** 2
    var = np.var(v)
    if var > 2 * floor:
        return exact(values, kind)
    return 0.0 if var < floor / 2 else None


@pytest.mark.parametrize("stable", [False, True])
@pytest.mark.parametrize("offset", [1e15, 2e15, -(2.0**51) + 8])
def test_moments_of_whole_numbers_a_unit_or_two_apart_on_an_offset(stable, offset):
    # integers near 1e15 a unit or two apart are exact doubles with a real
    # spread: skewness and kurtosis are exact arithmetic's wherever the
    # spread passes scipy's floor, whole lanes and windows alike
    r = np.random.default_rng(int(offset) % 997)
    lanes = [offset + np.array([0.0, 0, 0, 1, 0, 0, 2, 0])]
    lanes += [offset + r.choice([0.0, 0, 0, 1, 2], n) for n in (12, 40, 300)]
    for x in lanes:
        x[r.random(len(x)) < 0.05] = np.nan
        for kind in ("skew", "kurt"):
            want = moment_or_floor(x, kind, offset)
            if want is not None:
                got = getattr(PyExpr(x), kind)(stable=stable).value()
                np.testing.assert_allclose(got, want, rtol=1e-9, err_msg=f"{kind} of {len(x)}")
    x = lanes[-1]
    x[100:120] = offset  # a run of equal values
    for window in (5, 9, 34):
        for kind in ("skew", "kurt"):
            got = getattr(PyExpr(x), "ts_" + kind)(window, 1, stable).value()
            want = [moment_or_floor(x[max(0, i - window + 1):i + 1], kind, offset) for i in range(len(x))]
            keep = [i for i, w in enumerate(want) if w is not None]
            np.testing.assert_allclose(got[keep], np.array([want[i] for i in keep], float), rtol=1e-9,
                                       atol=1e-12, err_msg=f"ts_{kind}({window})")
