"""Rolling statistics of windows holding runs of NaN, +inf and -inf
(infinities entering and leaving, both signs in one window, a window all
+inf, a lane all missing) and of integers against window-by-window
references, in every layout (C, F, strided, negative strides, broadcast),
with empty and one-value lanes, along every axis, plain and compensated, with
and without par and from the scalar walks: the same bits everywhere."""
import numpy as np
import pytest

from conftest import check_every_layout, special_values
from oracles import quiet
from oracles.rolling import by_window, pair_windows, weighted, window_references

SHAPES = [(41,), (17, 6), (4, 5, 9), (0, 5), (5, 0), (1, 6), (6, 1), (3, 0, 2)]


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
