"""Sums and means of windows up to 8 and extremes of longer windows over one
lane: a series walked in stretches of its own, with the walks capped at AVX2
as well as at their widest and in scalar form. The sums are checked bit for
bit against each window added up in lane order from +0 (what every walk
promises), the extremes against the window's own minimum or maximum, across
layouts, lane lengths about the stretch bounds, min_periods and missing,
infinite and signed-zero values."""
import math

import numpy as np
import pytest

from conftest import in_every_width
from oracles import same_bits
from vornix import PyExpr


def lane(n, seed, kind):
    rs = np.random.default_rng(seed)
    a = rs.normal(0, 3, n)
    r = rs.random(n)
    a[r < 0.08] = np.nan
    if kind == "zeros":
        # runs of -0 and +0, whose windows sum to +0
        a[(r >= 0.08) & (r < 0.5)] = -0.0
        a[(r >= 0.5) & (r < 0.6)] = 0.0
    elif kind == "inf":
        # one infinity late in the lane: the stretches before it keep their walk
        a[(n * 7) // 8] = np.inf if seed % 2 else -np.inf
    elif kind == "gaps":
        # windows emptied of valid values
        a[rs.random(n) < 0.5] = np.nan
    elif kind == "far":
        a[r > 0.97] = 1e300 * np.sign(a[r > 0.97])
    elif kind == "tiny":
        # subnormal multiples of the least one: odd sums halve with rounding
        a = rs.integers(-1000, 1000, n) * 5e-324
        a[r < 0.08] = np.nan
    return a


def lane_sums(x, w, minp, mean):
    """Each window's valid values added in lane order from +0 (a sum with
    both infinities NaN, one of them that one); NaN below min_periods."""
    out = np.empty(len(x))
    for i in range(len(x)):
        s, c, pinf, ninf = 0.0, 0, False, False
        for v in x[max(0, i - w + 1):i + 1]:
            if math.isnan(v):
                continue
            c += 1
            if math.isinf(v):
                pinf, ninf = pinf or v > 0, ninf or v < 0
            else:
                s += v
        if c < minp:
            out[i] = math.nan
        elif pinf or ninf:
            out[i] = math.nan if pinf and ninf else (math.inf if pinf else -math.inf)
        elif mean:
            out[i] = s / c if c else math.nan
        else:
            out[i] = s
    return out


def lane_extremes(x, w, minp, largest):
    out = np.full(len(x), np.nan)
    for i in range(len(x)):
        v = x[max(0, i - w + 1):i + 1]
        v = v[~np.isnan(v)]
        if len(v) >= max(minp, 1):
            out[i] = v.max() if largest else v.min()
    return out


def same_values(got, want):
    """NaN where want is NaN (of any sign: 0 / 0 gives the processor's), the
    same bits elsewhere (-0 and +0 apart)."""
    nan = np.isnan(want)
    return (got.shape == want.shape and np.array_equal(np.isnan(got), nan)
            and got[~nan].tobytes() == want[~nan].tobytes())


def layouts(a):
    """The lane contiguous, reversed, every other cell, and as a column of an
    F-ordered pair (the series route and the general plan)."""
    rev = a[::-1].copy()[::-1]
    wide = np.empty(2 * len(a))
    wide[::2] = a
    pair = np.asfortranarray(np.stack([a, a[::-1]], axis=1))
    return {"c": (a, None), "reversed": (rev, None), "strided": (wide[::2], None), "column": (pair, 0)}


def run(arr, column, stat, w, minp):
    v = getattr(PyExpr(arr), stat)(w, min_periods=minp).eval().view
    return v if column is None else v[:, column]


def forms(a, stats, w, minp):
    """(stat, layout) -> the lane's outputs, in every width (widest, scalar, AVX2)."""
    def every_form():
        return {(stat, name): run(arr, col, stat, w, minp) for stat in stats for name, (arr, col) in layouts(a).items()}
    return in_every_width(every_form)


SUM_CASES = [
    # (n, window, min_periods)
    (1, 1, 1), (3, 2, 1), (5, 8, 1), (15, 3, 0), (16, 8, 2), (17, 5, 1), (100, 2, 1), (255, 7, 3), (511, 8, 1),
    (512, 3, 1), (513, 8, 8), (1000, 2, 1), (1000, 5, 0), (1030, 6, 2), (2049, 4, 1),
]


@pytest.mark.parametrize("kind", ["plain", "zeros", "inf", "gaps", "far", "tiny"])
@pytest.mark.parametrize("n,w,minp", SUM_CASES)
def test_short_window_sums_are_lane_order_sums_in_every_width_and_layout(n, w, minp, kind):
    a = lane(n, n * 31 + w, kind)
    want = {stat: lane_sums(a, w, minp, stat == "ts_mean") for stat in ("ts_sum", "ts_mean")}
    for form in forms(a, want, w, minp):
        for (stat, name), got in form.items():
            assert same_values(got, want[stat]), (stat, name, n, w, minp, kind)


@pytest.mark.parametrize("n,w", [(1, 1), (7, 2), (100, 1), (1000, 2), (1030, 2), (600, 3)])
def test_means_of_emptied_windows_are_the_same_nan_in_every_width_and_layout(n, w):
    # min_periods 0: an empty window's mean is 0 / 0, whose bits no width
    # nor layout may change
    a = lane(n, n + w, "gaps")
    widest, scalar, avx2 = forms(a, ["ts_mean"], w, 0)
    for form in (widest, avx2):
        for key, got in form.items():
            assert same_bits(got, scalar[key]), (key, n, w)
    assert same_values(scalar[("ts_mean", "c")], lane_sums(a, w, 0, True))


EXTREME_CASES = [
    # (n, window, min_periods): windows past those compared directly
    (10, 11, 1), (12, 11, 1), (100, 11, 3), (100, 20, 1), (257, 21, 0), (1000, 20, 1), (1000, 23, 5),
    (1000, 250, 1), (1000, 999, 1), (1001, 250, 100), (3000, 301, 1),
    # lanes of whole blocks only, the last one's suffix needed by none
    (500, 250, 1), (999, 333, 2), (1024, 256, 0),
]


@pytest.mark.parametrize("kind", ["plain", "zeros", "inf", "gaps"])
@pytest.mark.parametrize("n,w,minp", EXTREME_CASES)
def test_extremes_of_one_lane_in_every_width_and_layout(n, w, minp, kind):
    a = lane(n, n * 17 + w, kind)
    want = {stat: lane_extremes(a, w, minp, stat == "ts_max") for stat in ("ts_min", "ts_max")}
    widest, scalar, avx2 = forms(a, want, w, minp)
    for key, got in widest.items():
        # (the same bits in every width; the values of the windows, -0 and +0 alike)
        assert same_bits(got, scalar[key]) and same_bits(got, avx2[key]), key
        np.testing.assert_array_equal(got, want[key[0]], err_msg=str(key))
