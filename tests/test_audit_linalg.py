"""Linear algebra on operands that reach the operation as views made inside
the expression (transposed, stepped, reversed, swapped), against numpy; and
the rolling pair statistics over a window as long as the lane against the
reductions along the axis, on random data with missing values."""
import numpy as np
import pytest

import vornix
from vornix import PyExpr

rng = np.random.default_rng(2031)


def close(got, want, tol=1e-10):
    got, want = np.asarray(got, dtype=float), np.asarray(want, dtype=float)
    assert got.shape == want.shape
    np.testing.assert_allclose(got, want, rtol=tol, atol=tol * max(1.0, np.abs(want).max(initial=0.0)))


# the same values as an expression whose value is a view of another array
FORMS = {
    "transposed back": lambda a: PyExpr(np.ascontiguousarray(a.T)).t(),
    "axes swapped back": lambda a: PyExpr(np.ascontiguousarray(a.T)).swap_axes(0, 1),
    "every other column": lambda a: PyExpr(np.repeat(a, 2, axis=1))[:, ::2],
    "every other row": lambda a: PyExpr(np.repeat(a, 2, axis=0))[::2],
    "rows reversed back": lambda a: PyExpr(np.ascontiguousarray(a[::-1]))[::-1],
    "both axes reversed back": lambda a: PyExpr(np.ascontiguousarray(a[::-1, ::-1]))[::-1, ::-1],
    "leading columns": lambda a: PyExpr(np.hstack([a, a]))[:, : a.shape[1]],
    "fortran product": lambda a: PyExpr(np.asfortranarray(a)) * 1.0,
}


@pytest.mark.parametrize("form", list(FORMS))
@pytest.mark.parametrize("shape", [(7, 3), (3, 5)])
def test_linear_algebra_of_views_made_in_the_expression(form, shape):
    make = FORMS[form]
    a = rng.normal(size=shape)
    m = shape[0]
    y, ys = rng.normal(size=m), rng.normal(size=(m, 2))
    close(make(a).lstsq(y).params().value(), np.linalg.lstsq(a, y, rcond=None)[0])
    close(make(a).lstsq(make(ys)).params().value(), np.linalg.lstsq(a, ys, rcond=None)[0])
    close(make(a).lstsq(y).fitted_values().value(), a @ np.linalg.lstsq(a, y, rcond=None)[0])
    s_want = np.linalg.svd(a, compute_uv=False)
    for full in (True, False):
        u, s, vt = (e.value() for e in make(a).svd(full=full))
        k = s.size
        close(s, s_want)
        close((u[:, :k] * s) @ vt[:k], a)
    close(make(a).pinv().value(), np.linalg.pinv(a))
    e, lag = rng.normal(size=m), 2
    z = a * e[:, None]
    want = z.T @ z
    for l in range(1, min(lag, m - 1) + 1):
        g = z[l:].T @ z[:-l]
        want = want + (1 - l / (lag + 1)) * (g + g.T)
    got = vornix.get_newey_west_adjust_s(make(a), PyExpr(e[::-1].copy())[::-1], PyExpr(np.array(lag))).value()
    close(got, want)


@pytest.mark.parametrize(
    "rolling, along",
    [
        (lambda a, b, st, par: PyExpr(a).ts_cov(b, 10_000, 2, st, axis=1, par=par), lambda a, b: PyExpr(a).cov(b, axis=1)),
        (lambda a, b, st, par: PyExpr(a).ts_corr(b, 10_000, 2, st, axis=1, par=par), lambda a, b: PyExpr(a).corr(b, axis=1)),
    ],
    ids=["cov", "corr"],
)
@pytest.mark.parametrize("stable", [False, True])
def test_a_window_as_long_as_the_lane_ends_on_the_lane_statistic(rolling, along, stable):
    a, b = rng.normal(size=(5, 60)) * 3 + 40, rng.normal(size=(5, 60))
    b += 0.4 * a
    a[rng.random(a.shape) < 0.2] = np.nan
    b[rng.random(b.shape) < 0.2] = np.nan
    a[4, 1:] = np.nan  # a lane with at most one valid pair: NaN in both
    want = along(a, b).value()
    for par in (False, True):
        got = rolling(a, b, stable, par).value()[:, -1]
        close(got, want, 1e-9)
    assert np.isnan(want[4])


@pytest.mark.parametrize("offset", [0.0, 1e15, 3e15, 2.0**53 - 4096])
@pytest.mark.parametrize("dtype", [np.float64, np.int64])
@pytest.mark.parametrize("stable", [False, True])
@pytest.mark.parametrize("spread", [100, 3])  # a few dozen apart, or at most two
def test_rolling_correlation_of_values_far_from_zero_keeps_their_spread(offset, dtype, stable, spread):
    # whole numbers on a large offset are exact doubles with a real spread,
    # however small beside the offset: the correlation is the one of the
    # values less the offset
    import pandas as pd

    rs = np.random.default_rng(7)
    x, y = rs.integers(0, spread, (2, 150)).astype(np.float64)
    y += x // 2  # whole numbers: exact on every offset below 2**53
    if dtype == np.float64:
        x[rs.random(150) < 0.1] = np.nan
    want = pd.Series(x).rolling(20, min_periods=5).corr(pd.Series(y)).to_numpy()
    if dtype == np.int64:
        xs, ys = x.astype(np.int64) + int(offset), y.astype(np.int64) + int(offset)
    else:
        xs, ys = x + offset, y + offset
    for par in (False, True):
        got = PyExpr(xs).ts_corr(ys, 20, 5, stable, par=par).value()
        np.testing.assert_array_equal(np.isnan(got), np.isnan(want))
        np.testing.assert_allclose(got, want, rtol=1e-9, atol=1e-12)
    lane = PyExpr(xs).ts_corr(ys, 150, 5, stable).value()[-1]
    np.testing.assert_allclose(lane, PyExpr(xs).corr(ys).value(), rtol=1e-9)
