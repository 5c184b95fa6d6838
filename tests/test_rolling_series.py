"""A contiguous float64 series short enough to walk on the calling thread
takes a route of its own to its lane walk: it must give, bit for bit, what
the same values give as a lane of a 2-d array (one column, and the first of
two columns side by side, which take the general plan), in every vector
width, and the same errors."""
import numpy as np
import pytest

from conftest import in_every_width, unaligned
from oracles import same_bits
from vornix import PyExpr

STATS = ["ts_sum", "ts_mean", "ts_sma", "ts_ewm", "ts_wma", "ts_std", "ts_var", "ts_skew", "ts_kurt",
         "ts_stable", "ts_meanstdnorm", "ts_prod", "ts_prod_mean", "ts_reg", "ts_tsf", "ts_reg_slope",
         "ts_reg_intercept"]
PLAIN = {"ts_prod", "ts_prod_mean"}  # (no `stable`)


def series(n, seed):
    """Normal values with NaN, +-inf, -0 and subnormals among them."""
    rs = np.random.default_rng(seed)
    a = rs.normal(0, 3, n)
    r = rs.random(n)
    a[r < 0.12] = np.nan
    a[(r >= 0.12) & (r < 0.14)] = np.inf
    a[(r >= 0.14) & (r < 0.16)] = -np.inf
    a[(r >= 0.16) & (r < 0.18)] = -0.0
    a[(r >= 0.18) & (r < 0.20)] = 5e-324 * rs.integers(1, 1000, n)[(r >= 0.18) & (r < 0.20)]
    return a


def finite_series(n, seed):
    a = np.random.default_rng(seed).normal(10, 3, n)
    a[np.random.default_rng(seed + 1).random(n) < 0.05] = np.nan
    return a


def call(arr, stat, window, minp, stable, axis, par):
    m = getattr(PyExpr(arr), stat)
    if stat in PLAIN:
        return m(window, minp, axis=axis, par=par).eval().view
    return m(window, minp, stable, axis, par).eval().view


def three_ways(a, stat, window, minp, stable, par=False):
    """The series itself, as the one column of an (n, 1) array and as the
    first of two columns of an F-ordered (n, 2) array."""
    one = a.reshape(-1, 1).copy()
    two = np.asfortranarray(np.stack([a, a[::-1]], axis=1))
    return (call(a, stat, window, minp, stable, 0, par),
            call(one, stat, window, minp, stable, 0, par)[:, 0],
            call(two, stat, window, minp, stable, 0, par)[:, 0])


CASES = [
    # (n, window, min_periods)
    (1, 1, 1), (1, 3, 0), (2, 2, 1), (7, 3, 2), (10, 8, 1), (10, 9, 1), (10, 20, 1), (10, 0, 0), (10, 0, 1),
    (10, 4, 5), (33, 5, 0), (100, 20, 3), (1000, 2, 1), (1000, 8, 1), (1000, 20, 1), (1000, 64, 10),
    (1000, 250, 1), (3000, 600, 1), (5000, 37, 1),
]


@pytest.mark.parametrize("stat", STATS)
def test_series_matches_lanes_of_arrays_in_every_width(stat):
    for k, (n, window, minp) in enumerate(CASES):
        for make in (series, finite_series):
            a = make(n, 11 * k + n)
            for stable in (False, True):
                def every():
                    return three_ways(a, stat, window, minp, stable)

                for ways in in_every_width(every):
                    for got in ways:
                        assert same_bits(got, ways[0]), (stat, n, window, minp, stable)
                widest, scalar, avx2 = (w[0] for w in in_every_width(every))
                assert same_bits(widest, scalar) and same_bits(widest, avx2), (stat, n, window, minp, stable)


@pytest.mark.parametrize("stat", ["ts_sum", "ts_mean", "ts_std"])
def test_series_near_the_edges_of_the_route(stat):
    # par shares a series from 2^15 values, and the frame asks for interrupts
    # from 2^16: either side of both gives the same bits as the lanes of an array
    for n in (2 ** 15 - 1, 2 ** 15, 2 ** 16 - 1, 2 ** 16):
        a = series(n, n)
        for window in (3, 50):
            ref = three_ways(a, stat, window, 1, False)[1]
            for par in (False, True):
                for got in three_ways(a, stat, window, 1, False, par):
                    assert same_bits(got, ref), (stat, n, window, par)


def test_series_short_sums_are_summed_afresh_in_lane_order():
    # windows up to 8 are each summed from +0 in lane order, missing values
    # left out: the bits of a plain loop, -0 included
    a = finite_series(200, 3)
    a[[5, 6, 40]] = -0.0
    a[100:110] = np.nan
    for w in range(1, 9):
        want = np.empty(a.size)
        for i in range(a.size):
            s, c = 0.0, 0
            for x in a[max(0, i + 1 - w):i + 1]:
                if x == x:
                    s, c = s + x, c + 1
            want[i] = s if c >= 1 else np.nan
        assert same_bits(PyExpr(a).ts_sum(w).eval().view, want), w
        mean = np.array([want[i] / max(1, np.count_nonzero(~np.isnan(a[max(0, i + 1 - w):i + 1])))
                         for i in range(a.size)])
        assert same_bits(PyExpr(a).ts_mean(w).eval().view, mean), w


def test_series_output_is_its_own_contiguous_array():
    a = finite_series(50, 4)
    before = a.copy()
    out = PyExpr(a).ts_mean(5).eval().view
    assert out.shape == (50,) and out.dtype == np.float64 and out.flags.c_contiguous
    assert not np.shares_memory(out, a) and same_bits(a, before)
    assert PyExpr(np.empty(0)).ts_mean(3).eval().view.shape == (0,)


@pytest.mark.parametrize("axis", [1, -2, 5])
def test_series_axis_out_of_range_raises(axis):
    a = finite_series(10, 5)
    for stat in ("ts_sum", "ts_mean", "ts_var"):
        with pytest.raises(ValueError, match=f"{stat}: axis"):
            getattr(PyExpr(a), stat)(3, axis=axis).eval()
    assert same_bits(PyExpr(a).ts_sum(3, axis=-1).eval().view, PyExpr(a).ts_sum(3, axis=0).eval().view)


def sums_case(n, seed, gap, edges):
    """Values of a wide spread with -0, a run of `gap` missing values (windows
    that empty and fill again), 5% more missing values scattered and, with
    `edges`, +-inf and a value too far out for a running sum to be trusted."""
    rs = np.random.default_rng(seed)
    a = rs.normal(0, 1, n) * 10.0 ** rs.integers(-3, 4, n)
    a[rs.random(n) < 0.05] = np.nan
    a[rs.random(n) < 0.03] = -0.0
    if gap:
        at = rs.integers(0, n)
        a[at:at + gap] = np.nan
    if edges:
        a[rs.random(n) < 0.01] = np.inf
        a[rs.random(n) < 0.01] = -np.inf
        a[rs.integers(0, n)] = 1e305
    return a


def window_sums(a, window, minp, mean):
    """Sums (means) of the windows' valid values; +-inf where a window holds
    infinities of one sign, NaN for both; NaN below minp valid values."""
    w = min(window, a.size)
    v = np.lib.stride_tricks.sliding_window_view(np.concatenate([np.full(w - 1, np.nan), a]), w)
    count = (~np.isnan(v)).sum(axis=1)
    s = np.where(np.isfinite(v), v, 0.0).sum(axis=1)
    with np.errstate(invalid="ignore", divide="ignore"):
        s = s / count if mean else s
    pinf, ninf = (v == np.inf).any(axis=1), (v == -np.inf).any(axis=1)
    s = np.where(pinf, np.where(ninf, np.nan, np.inf), np.where(ninf, -np.inf, s))
    return np.where(count < minp, np.nan, s)


# (n, window, min_periods, gap, edges): series of up to 2048 values in one
# to four pieces, the last one cut short or not, windows up to the piece
# length, and runs of missing values longer than the window
SUM_PIECES = [
    (20, 9, 1, 0, False), (23, 10, 1, 0, True), (30, 9, 0, 12, False), (64, 16, 1, 0, False),
    (65, 16, 2, 0, True), (99, 24, 1, 30, False), (250, 100, 1, 0, False), (1000, 20, 1, 0, False),
    (1000, 20, 1, 40, True), (1000, 250, 1, 0, False), (1000, 250, 0, 300, False), (1000, 250, 1, 0, True),
    (1001, 9, 5, 0, False), (1003, 64, 64, 0, False), (1024, 256, 1, 0, False), (1500, 37, 1, 100, True),
    (2047, 300, 3, 0, False), (2048, 50, 1, 0, False), (2049, 50, 1, 0, True),
    # windows of 4k + 3 values (a rebuilt window's first values fill three
    # of its four groups)
    (1000, 27, 1, 0, False), (1999, 99, 2, 120, True), (2040, 255, 1, 0, False),
    # min_periods near the window: batches of four steps whose windows all
    # hold enough values beside batches where some fall short
    (1000, 20, 19, 0, False), (1000, 250, 240, 0, True), (777, 40, 40, 60, False), (2048, 64, 63, 0, False),
    # lanes shorter than four windows: no restart point, one piece stepped
    # to the lane end (runs of missing values emptying its window, the
    # lane's end inside a batch, min_periods of the whole window)
    (17, 9, 9, 0, True), (300, 100, 100, 0, False), (500, 250, 0, 260, False), (999, 250, 1, 0, False),
    (1001, 251, 2, 252, True), (2048, 600, 1, 0, False), (2047, 1100, 500, 0, True),
]


@pytest.mark.parametrize("stat", ["ts_sum", "ts_mean"])
def test_series_sums_of_long_windows_in_every_width_and_layout(stat):
    for k, (n, window, minp, gap, edges) in enumerate(SUM_PIECES):
        a = sums_case(n, 7 * k + n, gap, edges)
        back = a[::-1].copy()
        wide = np.empty(2 * n + 1)
        wide[1::2] = a

        def every():
            # contiguous, unaligned, strided, reversed, and a column of an F panel
            panel = np.asfortranarray(np.stack([a, a[::-1]], axis=1))
            return [call(x, stat, window, minp, False, 0, par)
                    for x in (a, unaligned(a), wide[1::2], back[::-1]) for par in (False, True)] + \
                [call(panel, stat, window, minp, False, 0, False)[:, 0]]

        widest, scalar, avx2 = in_every_width(every)
        for got in widest + scalar + avx2:
            assert same_bits(got, widest[0]), (stat, n, window, minp)
        want = window_sums(a, window, minp, stat == "ts_mean")
        scale = np.nanmax(np.where(np.isfinite(a), np.abs(a), np.nan)) * window
        np.testing.assert_allclose(widest[0], want, rtol=1e-9, atol=1e-9 * scale)


@pytest.mark.parametrize("n, window", [(1000, 20), (1000, 27), (1000, 250), (1999, 99), (5000, 63), (20000, 250)])
def test_long_windows_of_zeros_sum_to_plus_zero_in_every_width_and_layout(n, window):
    # a window of -0, +0 and missing values sums from +0 (its rebuild's
    # groups as well as its steps): +0, and so is its mean
    rs = np.random.default_rng(n + window)
    a = np.where(rs.random(n) < 0.7, -0.0, 0.0)
    a[rs.random(n) < 0.1] = np.nan
    a[n // 3:n // 3 + window + 5] = -0.0
    wide = np.empty(2 * n)
    wide[::2] = a

    def every():
        panel = np.asfortranarray(np.stack([a, a[::-1]], axis=1))
        return [call(x, stat, window, 1, False, 0, par) for stat in ("ts_sum", "ts_mean")
                for x in (a, wide[::2], a[::-1].copy()[::-1]) for par in (False, True)] + \
            [call(panel, "ts_sum", window, 1, False, 0, False)[:, 0]]

    counts = np.convolve(~np.isnan(a), np.ones(window, dtype=int))[:n]
    want = np.where(counts > 0, 0.0, np.nan)
    for ways in in_every_width(every):
        for got in ways:
            assert same_bits(got, want), (n, window)
