"""Rolling sums and means against pandas and bottleneck, and the weighted
means against a window-by-window reference, along every axis and layout."""
import bottleneck as bn
import numpy as np
import pandas as pd
import pytest

from conftest import layouts
from vornix import PyExpr

rng = np.random.default_rng(5)


def data(shape, nan_frac=0.2):
    a = rng.normal(50, 10, shape).round(3)
    a[rng.random(shape) < nan_frac] = np.nan
    return a


def along(func, a, axis):
    """func on every 1-d lane along axis, returning arrays of the lane's length."""
    return np.apply_along_axis(func, axis, a)


def pandas_rolling(stat, window, min_periods):
    def f(x):
        r = pd.Series(x).rolling(window, min_periods=min_periods)
        return getattr(r, stat)().to_numpy()
    return f


def weighted_ref(kind, window, min_periods):
    """The mean of the window's valid values with exponential (alpha = 2 / w)
    or linear weights over the counted values, newest weighted most."""
    def f(x):
        w = min(window, len(x))
        out = np.full(len(x), np.nan)
        for i in range(len(x)):
            vals = x[max(0, i - w + 1):i + 1]
            vals = vals[~np.isnan(vals)]
            n = len(vals)
            if n < min_periods or n == 0:
                continue
            if kind == "ewm":
                q = 1.0 - 2.0 / w
                wts = q ** np.arange(n - 1, -1, -1, dtype=float)
            else:
                wts = np.arange(1, n + 1, dtype=float)
            out[i] = (wts * vals).sum() / wts.sum()
        return out
    return f


CASES = [(1, 1), (3, 1), (3, 3), (7, 2), (30, 1)]


@pytest.mark.parametrize("shape", [(60,), (25, 7), (4, 9, 5)], ids=str)
@pytest.mark.parametrize("method", ["ts_sum", "ts_mean", "ts_sma", "ts_ewm", "ts_wma"])
def test_rolling_matches_peers_in_every_layout(method, shape):
    a = data(shape)
    for window, minp in CASES:
        if method == "ts_sum":
            ref = pandas_rolling("sum", window, minp)
        elif method in ("ts_mean", "ts_sma"):
            ref = pandas_rolling("mean", window, minp)
        else:
            ref = weighted_ref(method[3:], window, minp)
        for axis in range(a.ndim):
            want = along(ref, a, axis)
            for label, arr in layouts(a).items():
                for stable in (False, True):
                    m = getattr(PyExpr(arr), method)
                    seq = m(window, minp, stable, axis, False).value()
                    par = m(window, min_periods=minp, stable=stable, axis=axis - a.ndim, par=True).value()
                    assert seq.tobytes() == par.tobytes() and seq.shape == a.shape, (label, axis)
                    np.testing.assert_allclose(seq, want, rtol=1e-9, atol=1e-9,
                                               err_msg=f"{method} w={window} minp={minp} {label} axis={axis}")


def test_rolling_matches_bottleneck():
    a = data((500, 4))
    for window, minp in CASES:
        np.testing.assert_allclose(PyExpr(a).ts_sum(window, minp).value(),
                                   bn.move_sum(a, window, min_count=minp, axis=0), rtol=1e-9, atol=1e-9)
        np.testing.assert_allclose(PyExpr(a).ts_mean(window, minp, axis=0).value(),
                                   bn.move_mean(a, window, min_count=minp, axis=0), rtol=1e-9)


def test_integer_and_nullable_inputs():
    i = np.arange(1, 6, dtype=np.int32)
    np.testing.assert_array_equal(PyExpr(i).ts_sum(3, 2).value(), [np.nan, 3, 6, 9, 12])
    np.testing.assert_array_equal(PyExpr(i).ts_mean(3, 2).value(), [np.nan, 1.5, 2, 3, 4])
    assert PyExpr(i).ts_wma(3).eval().dtype == "F64"
    np.testing.assert_array_equal(PyExpr([5, None, 9]).ts_sum(2).value(), [5, 5, 9])
    big = np.array([2**62] * 3, dtype=np.int64)
    np.testing.assert_array_equal(PyExpr(big).ts_sum(3).value(), [2.0**62, 2.0**63, 1.5 * 2.0**63])


@pytest.mark.parametrize("method", ["ts_sum", "ts_mean", "ts_ewm", "ts_wma"])
@pytest.mark.parametrize("stable", [False, True])
def test_every_element_type_reads_as_doubles(method, stable):
    # every cell is read as a double: the same bits as the doubles themselves
    ints = np.random.default_rng(6).integers(-500, 500, (30, 4))
    holes = np.random.default_rng(7).random(30) < 0.25
    cases = [(ints.astype(np.int32), ints), (ints, ints), (np.asfortranarray(ints), ints),
             (ints.astype(np.float32) / 8, ints.astype(np.float32) / 8), (PyExpr(np.abs(ints)).cast("usize"), np.abs(ints)),
             (PyExpr([None if h else int(v) for v, h in zip(ints[:, 0], holes)]), np.where(holes, np.nan, ints[:, 0])),
             (PyExpr([None if h else float(v) for v, h in zip(ints[:, 1], holes)]), np.where(holes, np.nan, ints[:, 1]))]
    for arr, values in cases:
        e = arr if isinstance(arr, PyExpr) else PyExpr(arr)
        want = getattr(PyExpr(np.asarray(values, dtype=np.float64)), method)(5, 2, stable).value()
        got = getattr(e, method)(5, 2, stable).eval()
        assert got.dtype == "F64"
        np.testing.assert_array_equal(got.value(), want)


def test_infinities_leave_the_window():
    a = np.array([1, np.inf, 1, 1, 1])
    for stable in (False, True):
        np.testing.assert_array_equal(PyExpr(a).ts_sum(2, stable=stable).value(), [1, np.inf, np.inf, 2, 2])
        np.testing.assert_array_equal(PyExpr(a).ts_mean(2, stable=stable).value(), [1, np.inf, np.inf, 1, 1])
        np.testing.assert_allclose(PyExpr(a).ts_ewm(3, stable=stable).value()[-1], 1.0)
    np.testing.assert_array_equal(PyExpr(np.array([np.inf, -np.inf, 2, 4])).ts_sum(2).value(),
                                  [np.inf, np.nan, -np.inf, 6])


@pytest.mark.parametrize(
    "values, want",
    [
        # a window of two weighs only its newest value: an older infinity has no say
        ([1, -np.inf, -1.5, 2, 3], [1, -np.inf, -1.5, 2, 3]),
        ([np.inf, -np.inf, 1, np.nan, np.inf, np.nan, np.nan, 2], [np.inf, -np.inf, 1, 1, np.inf, np.inf, np.nan, 2]),
        ([-np.inf, np.inf, np.nan, 0], [-np.inf, np.inf, np.inf, 0]),
    ],
)
def test_ewm_of_a_window_of_two_is_its_newest_value(values, want):
    a = np.array(values, dtype=float)
    for dtype in (np.float64, np.float32):
        for label, arr in layouts(a.astype(dtype)).items():
            for stable in (False, True):
                seq = PyExpr(arr).ts_ewm(2, stable=stable).value()
                par = PyExpr(arr).ts_ewm(2, stable=stable, par=True).value()
                np.testing.assert_array_equal(seq, want, err_msg=f"{label} {dtype}")
                assert seq.tobytes() == par.tobytes()
    # panels walked row by row give the same
    panel = np.tile(a[:, None], (1, 9))
    np.testing.assert_array_equal(PyExpr(panel).ts_ewm(2, axis=0).value(), np.tile(np.array(want)[:, None], (1, 9)))


def test_empty_windows():
    a = np.array([0.1, 0.2, np.nan, np.nan])
    s = PyExpr(a).ts_sum(2, 0).value()
    assert s[-1] == 0.0
    m = PyExpr(a).ts_mean(2, 0).value()
    assert np.isnan(m[-1])  # an empty window has no mean
    np.testing.assert_array_equal(PyExpr(np.ones(3)).ts_sum(0, 0).value(), [0, 0, 0])
    assert np.isnan(PyExpr(np.ones(3)).ts_mean(0, 0).value()).all()
    assert np.isnan(PyExpr(np.ones(3)).ts_mean(0).value()).all()
    assert np.isnan(PyExpr(np.ones(3)).ts_mean(2, 5).value()).all()
    assert PyExpr(np.zeros((0, 4))).ts_mean(3, axis=7).value().shape == (0, 4)


def test_output_layout_follows_input():
    a = data((6, 4))
    assert PyExpr(a).ts_sum(2).value().flags.c_contiguous
    assert PyExpr(np.asfortranarray(a)).ts_sum(2).value().flags.f_contiguous


def test_bad_arguments():
    with pytest.raises(TypeError, match="not implemented: Not supported dtype in match_exprs"):
        PyExpr(np.array([True])).ts_sum(2).eval()
    with pytest.raises(ValueError, match="out of bounds"):
        PyExpr(np.ones((2, 2))).ts_mean(2, axis=2).eval()
    with pytest.raises(OverflowError):
        PyExpr(np.ones(2)).ts_sum(-1)
    with pytest.raises(TypeError, match="min_periods"):
        PyExpr(np.ones(2)).ts_sum(2, None)
    with pytest.raises(TypeError, match="stable"):
        PyExpr(np.ones(2)).ts_ewm(2, 1, 1)
    assert PyExpr.ts_sma.__text_signature__ == "($self, window, min_periods=1, stable=False, axis=0, par=False)"


def test_small_windows_return_each_value_exactly():
    # a running add-and-remove sum would leave the last value one unit off
    a = np.array([0.008196721311475436, -0.01626016260162607, 0.012396694214876205])
    assert PyExpr(a).ts_mean(1).value().tobytes() == a.tobytes()
    assert PyExpr(a).ts_sum(1).value().tobytes() == a.tobytes()
    # windows of a few positions are their values added in lane order
    b = rng.normal(0, 1, 50)
    got = PyExpr(b).ts_sum(3).value()
    want = [b[0], b[0] + b[1]] + [(b[i - 2] + b[i - 1]) + b[i] for i in range(2, 50)]
    assert got.tobytes() == np.array(want).tobytes()


@pytest.mark.parametrize("method", ["ts_sum", "ts_mean", "ts_std", "ts_skew", "ts_ewm", "ts_prod", "ts_cov"])
def test_short_lanes_match_the_row_walk_bit_for_bit(method):
    """A lane walked alone (its pieces side by side, the lane's ends among
    them) gives the bits of the same values walked row by row as a column
    of a panel, with and without par; lengths around restart points, the
    lane starting with missing values and an infinity near its start, and
    in its middle an infinity and a value whose square overflows (the rare
    steps inside walks that take several steps at once)."""
    for n in (50, 1000, 2047, 2049, 5000, 9000):
        a = data((n,))
        a[:3] = np.nan
        a[min(7, n - 1)] = np.inf
        a[n // 2] = -np.inf
        a[n // 3] = 1e200
        b = data((n,))
        for window in (2, 9, 20, 250):
            args = (b, window) if method == "ts_cov" else (window,)
            alone = [getattr(PyExpr(a), method)(*args, par=par).value() for par in (False, True)]
            # the lane beside two others in a C-order panel: rows walked in step
            panel = np.ascontiguousarray(np.stack([a, a[::-1], a * 2], axis=1))
            other = np.ascontiguousarray(np.stack([b, b[::-1], b * 2], axis=1))
            pargs = (other, window) if method == "ts_cov" else (window,)
            rows = getattr(PyExpr(panel), method)(*pargs, axis=0).value()[:, 0]
            for got in alone:
                assert got.tobytes() == rows.tobytes(), (n, window)


@pytest.mark.parametrize("method", ["ts_sum", "ts_mean", "ts_ewm", "ts_wma"])
@pytest.mark.parametrize("window", [2, 9, 40])
def test_layout_and_par_never_change_a_bit(method, window):
    """Long lanes (cut at restart points), panels walked row by row and lanes
    walked alone all give the same bits, with and without par."""
    lanes = {
        "long 1-d": data((70_000,)),
        "time-major panel": data((20_000, 9)),
        "wide panel": data((300, 700)),
    }
    lanes["long 1-d"][[5, 40_000]] = [np.inf, -np.inf]
    for label, a in lanes.items():
        for stable in (False, True):
            first = None
            for lay, arr in layouts(a).items():
                for par in (False, True):
                    got = getattr(PyExpr(arr), method)(window, 1, stable, 0, par).value()
                    if first is None:
                        first = got
                        if method in ("ts_sum", "ts_mean"):
                            stat = "sum" if method == "ts_sum" else "mean"
                            want = along(pandas_rolling(stat, window, 1), np.where(np.isinf(a), np.nan, a), 0)
                            fin = np.isfinite(want) & np.isfinite(got)
                            np.testing.assert_allclose(got[fin], want[fin], rtol=1e-9, atol=1e-9)
                    assert got.tobytes() == first.tobytes(), (label, lay, par, stable)
