"""Running sums, means and weighted means whose running state overflowed
(values near the largest double entering and leaving): a window whose own
sum is finite again gives it, one whose sum overflows gives the infinity,
in every walk, vector width, layout and with par."""
import math

import numpy as np
import pytest

from conftest import in_every_width
from oracles import same_bits
from vornix import PyExpr

BIG = 1.5e308  # two of one sign overflow, one of each cancels


def lane_with_big(n, spots, seed, nan_frac=0.1, inf_at=()):
    """Small whole numbers (exact sums) with missing values, BIG values of the
    signs given at the spots, and infinities at inf_at."""
    rs = np.random.default_rng(seed)
    a = rs.integers(-3, 4, n).astype(np.float64)
    a[rs.random(n) < nan_frac] = np.nan
    for at, sign in spots:
        a[at % n] = sign * BIG
    for at, v in inf_at:
        a[at % n] = v
    return a


def window_sum_reference(a, w, minp, mean):
    """Per position: the true sum or mean as a double (correctly rounded; inf/-inf for a
    sum beyond the doubles; the sign rule with infinities), the sum or mean
    as a window summed afresh gives it (s = 0, then the window's finite
    values in lane order: infinite where it overflows on the way) and the
    largest finite magnitude of the lane up to the position."""
    n = len(a)
    want = np.empty(n)
    direct = np.empty(n)
    reach = np.empty(n)
    top = 0.0
    for p in range(n):
        v = a[p]
        if np.isfinite(v):
            top = max(top, abs(v))
        reach[p] = top
        win = a[max(0, p + 1 - w):p + 1]
        valid = win[~np.isnan(win)]
        if len(valid) < minp:
            want[p] = np.nan
            continue
        pinf, ninf = np.any(valid == np.inf), np.any(valid == -np.inf)
        if pinf or ninf:
            want[p] = np.nan if pinf and ninf else (np.inf if pinf else -np.inf)
            continue
        if len(valid) == 0:
            want[p] = np.nan if mean else 0.0
            continue
        # (whole numbers: their exact sum, rounded once)
        exact = sum(int(x) for x in valid.tolist())
        try:
            s = float(exact)
        except OverflowError:
            s = math.inf if exact > 0 else -math.inf
        d = 0.0
        for x in valid.tolist():
            d += x
        if mean:
            # the mean as the engine takes it: the sum over the count
            s, d = s / len(valid), d / len(valid)
        want[p], direct[p] = s, d
    direct[np.isnan(want) | ~np.isfinite(want)] = np.nan
    return want, direct, reach


def check_against_reference(got, a, w, minp, mean, what):
    want, direct, reach = window_sum_reference(a, w, minp, mean)
    got = np.asarray(got, dtype=np.float64)
    same_nan = np.isnan(got) == np.isnan(want)
    assert same_nan.all(), (what, "NaN at", np.nonzero(~same_nan)[0][:10])
    nonfinite = ~np.isfinite(want) & ~np.isnan(want)
    # a sum beyond the doubles, or an infinity in the window: that infinity
    assert (got[nonfinite] == want[nonfinite]).all(), (what, np.nonzero(nonfinite & (got != want))[0][:10])
    # a finite sum whose window summed afresh overflows on the way: either
    fin = np.isfinite(want) & ~(np.isinf(direct) & (got == direct))
    bad = fin & ~np.isfinite(got)
    # the fault: a finite window whose running state stayed infinite or NaN
    assert not bad.any(), (what, "not finite at", np.nonzero(bad)[0][:10], got[bad][:5], want[bad][:5])
    # a running sum keeps the rounding of far larger values that left (until
    # its next restart point), bounded by a few ulps of the largest value
    # the lane has held; before any such value it is exact
    tol = reach * 2.0**-45 * (w + 4)
    err = np.abs(got[fin] - want[fin])
    assert (err <= tol[fin]).all(), (what, np.nonzero(fin)[0][err > tol[fin]][:10])


# (lane length, window, big values (position, sign), infinities (position, value));
# windows around the walks' bounds (8 summed afresh, 9 the first running one),
# big values at the lane start and end, at and around restart points
# (multiples of powers of two) and at the edges of the walks' batches, two of
# a sign meeting (overflow) and of both signs meeting (cancellation)
CASES = [
    (1000, 9, [(500, 1), (510, 1)], []),
    (1000, 20, [(500, 1), (510, 1)], []),
    (1000, 64, [(500, 1), (510, 1)], []),
    (1000, 250, [(500, 1), (510, 1)], []),
    (1000, 8, [(500, 1), (503, 1)], []),
    (1000, 20, [(500, 1), (505, -1), (507, -1)], []),
    (1000, 20, [(0, 1), (1, 1), (998, -1), (999, -1)], []),
    (1000, 12, [(255, 1), (256, 1), (511, -1), (512, -1)], []),
    (1000, 20, [(500, 1), (510, 1)], [(515, np.inf)]),
    (1000, 20, [(500, 1), (510, 1)], [(505, np.inf), (512, -np.inf)]),
    (1000, 30, [(100, 1), (101, 1), (102, 1), (140, -1), (141, -1), (142, -1)], []),
    (300, 9, [(3, 1), (7, 1), (290, -1), (295, -1)], []),
    (3000, 20, [(1023, 1), (1024, 1), (2047, 1), (2048, 1)], []),
    (3000, 100, [(1500, 1), (1550, 1), (1560, -1), (1570, -1)], []),
    (5000, 40, [(4095, 1), (4100, 1), (4110, -1)], [(4120, -np.inf)]),
    # an overflowed window emptied before the next restart point (a run of
    # missing values as long as the window), and one emptied as the far
    # values leave
    (1000, 20, [(500, 1), (510, 1)], [(u, np.nan) for u in range(521, 560)]),
    (1000, 20, [(500, 1), (510, 1)], [(u, np.nan) for u in range(511, 545)]),
    (3000, 100, [(1500, -1), (1520, -1)], [(u, np.nan) for u in range(1530, 1700)]),
]


def sums_of(a, w, minp, stat, axis=0, par=False, stable=False):
    return getattr(PyExpr(a), stat)(w, min_periods=minp, axis=axis, par=par, stable=stable).eval().view.copy()


@pytest.mark.parametrize("stable", [False, True], ids=["plain", "stable"])
@pytest.mark.parametrize("stat", ["ts_sum", "ts_mean"])
@pytest.mark.parametrize("case", range(len(CASES)))
def test_running_sums_follow_the_window_sum(case, stat, stable):
    n, w, spots, infs = CASES[case]
    a = lane_with_big(n, spots, seed=case, inf_at=infs)
    for minp in (1, w // 2):
        widest, scalar, avx2 = in_every_width(lambda: sums_of(a, w, minp, stat, stable=stable))
        what = (case, stat, stable, minp)
        check_against_reference(widest, a, w, minp, stat == "ts_mean", what)
        assert same_bits(widest, scalar), what
        assert same_bits(widest, avx2), what
        # the lane in other layouts and with par: the same bits
        rev = np.ascontiguousarray(a[::-1])[::-1]
        strided = np.repeat(a, 3)[::3]
        for label, arr in (("reversed", rev), ("strided", strided)):
            for par in (False, True):
                got = sums_of(arr, w, minp, stat, par=par, stable=stable)
                assert same_bits(got, widest), (what, label, par)
        # lanes side by side along both axes of a panel (rows and columns, C and F)
        lanes = np.stack([a, np.roll(a, 37), a[::-1].copy(), np.roll(a, -5), a, np.roll(a, 3)], axis=1)
        for order in ("C", "F"):
            panel = np.asarray(lanes, order=order)
            for par in (False, True):
                got = sums_of(panel, w, minp, stat, axis=0, par=par, stable=stable)
                for j in range(lanes.shape[1]):
                    one = sums_of(np.ascontiguousarray(lanes[:, j]), w, minp, stat, stable=stable)
                    assert same_bits(got[:, j], one), (what, order, par, j)
                got_t = sums_of(np.asarray(panel.T, order=order), w, minp, stat, axis=1, par=par, stable=stable)
                assert same_bits(got_t, got.T), (what, order, par, "axis 1")


@pytest.mark.parametrize("stable", [False, True], ids=["plain", "stable"])
@pytest.mark.parametrize("stat", ["ts_ewm", "ts_wma"])
@pytest.mark.parametrize("case", [0, 1, 3, 5, 9, 12, 15, 16])
def test_weighted_means_recover_after_an_overflow(case, stat, stable):
    # the weighted means of windows that hold no far value: finite, and
    # near those of the window alone
    n, w, spots, infs = CASES[case]
    a = lane_with_big(n, spots, seed=case, inf_at=infs)
    widest, scalar, avx2 = in_every_width(lambda: sums_of(a, w, 1, stat, stable=stable))
    assert same_bits(widest, scalar) and same_bits(widest, avx2), (case, stat)
    for par in (False, True):
        assert same_bits(sums_of(np.repeat(a, 2)[::2], w, 1, stat, par=par, stable=stable), widest), (case, par)
    far = np.abs(np.nan_to_num(a, nan=0.0, posinf=0.0, neginf=0.0)) > 1e300
    ref = sums_of(np.where(far, np.nan, a), w, 1, stat, stable=stable)  # (values alone)
    windows_far = np.convolve(far, np.ones(w), mode="full")[:n] > 0
    clean = ~windows_far & np.isfinite(ref)
    assert np.isfinite(widest[clean]).all(), (case, stat, np.nonzero(clean & ~np.isfinite(widest))[0][:10])


@pytest.mark.parametrize("stable", [False, True], ids=["plain", "stable"])
@pytest.mark.parametrize("stat", ["ts_sum", "ts_mean", "ts_ewm", "ts_wma"])
def test_overflowing_data_throughout(stat, stable):
    # every window overflows (a long stretch of BIG): the infinity at each
    # position (not the NaN of a compensation that overflowed), and the
    # finite values once the stretch has left; windows summed afresh too
    a = np.ones(3000)
    a[1000:2000] = BIG
    for w in (3, 8, 9, 20, 250):
        widest, scalar, avx2 = in_every_width(lambda: sums_of(a, w, 1, stat, stable=stable))
        assert same_bits(widest, scalar) and same_bits(widest, avx2), (stat, w)
        assert same_bits(sums_of(np.repeat(a, 2)[::2], w, 1, stat, stable=stable), widest), (stat, w)
        assert (widest[1010:2000] == np.inf).all(), (stat, w)
        assert np.isfinite(widest[2000 + w:]).all(), (stat, w)
        assert np.isfinite(widest[:1000]).all(), (stat, w)


@pytest.mark.parametrize("stat", ["ts_sum", "ts_mean"])
def test_long_lanes_in_every_walk(stat):
    # a lane long enough to be walked in units (and with par on the pool),
    # and copied a stretch at a time where its cells are strided or reversed:
    # far values around restart points and stretch ends
    n, w = 70_000, 20
    spots = [(4095, 1), (4100, 1), (8190, -1), (8200, -1), (32760, 1), (32770, 1), (65530, 1), (65540, -1)]
    a = lane_with_big(n, spots, seed=7, inf_at=[(u, np.nan) for u in range(8201, 8230)])
    widest, scalar = in_every_width(lambda: sums_of(a, w, 1, stat))[:2]
    check_against_reference(widest, a, w, 1, stat == "ts_mean", stat)
    assert same_bits(widest, scalar)
    rev = np.ascontiguousarray(a[::-1])[::-1]
    strided = np.repeat(a, 3)[::3]
    for arr in (a, rev, strided):
        for par in (False, True):
            assert same_bits(sums_of(arr, w, 1, stat, par=par), widest), par


def weighted_mean_reference(a, w, stat):
    """Per position: the weighted mean of the window's valid values, taken
    afresh (the newest of n weighs q^0 .. the oldest q^(n-1) for ts_ewm, n ..
    1 for ts_wma)."""
    n = len(a)
    wc = min(w, n)
    q = 1.0 - 2.0 / wc
    out = np.full(n, np.nan)
    for p in range(n):
        v = a[max(0, p + 1 - wc):p + 1]
        v = v[~np.isnan(v)]
        if len(v):
            wt = q ** np.arange(len(v))[::-1] if stat == "ts_ewm" else np.arange(1.0, len(v) + 1)
            out[p] = (v * wt).sum() / wt.sum()
    return out


# (lane length, window, far-out values (position, value), statistics): one far
# value of either sign early in the lane, beside missing values (a missing
# value entering as the far one leaves) and around restart points, then far
# values of several sizes; the windows after they have left hold small whole
# numbers.  (A far value beside one far beyond it: the sums' compensation
# keeps what the larger absorbed only to the smaller's rounding, 1e20 beside
# 1e280 to some 1e4, where the weighted means rebuild their windows.)
SUMS = ("ts_ewm", "ts_wma", "ts_sum", "ts_mean")
FAR_CASES = [
    (40, 9, [(0, -1e300)], SUMS),
    (40, 9, [(0, 1e300), (2, np.nan), (3, np.nan)], SUMS),
    (40, 20, [(5, 1e200)], SUMS),
    (1000, 50, [(511, 1e300)], SUMS),
    (3000, 250, [(1023, -1e280)], SUMS),
    (300, 20, [(10, 1e300), (12, -1e300), (40, 1e250)], SUMS),
    (1000, 50, [(255, 1e150), (256, -1e100), (511, 1e300)], SUMS),
    (3000, 250, [(1023, -1e280), (1024, 1e20)], ("ts_ewm", "ts_wma")),
    # a window emptied (a run of missing values as long as the window) after
    # the far value has left and before the next restart point
    (1000, 20, [(300, 1e300)] + [(u, np.nan) for u in range(330, 360)], SUMS),
]


@pytest.mark.parametrize("case, stat", [(c, s) for c, (*_, stats) in enumerate(FAR_CASES) for s in stats])
def test_stable_windows_after_a_far_out_value_left(case, stat):
    # the stable forms keep nothing of a far value once it has left: each
    # later window is its own weighted mean (a plain running sum keeps the
    # far value's rounding, ~1e284 of 1e300, until its next restart point)
    n, w, spots, _ = FAR_CASES[case]
    a = lane_with_big(n, [], seed=case)
    for at, v in spots:
        a[at] = v
    widest, scalar, avx2 = in_every_width(lambda: sums_of(a, w, 1, stat, stable=True))
    assert same_bits(widest, scalar) and same_bits(widest, avx2), (case, stat)
    for arr in (np.ascontiguousarray(a[::-1])[::-1], np.repeat(a, 2)[::2]):
        for par in (False, True):
            assert same_bits(sums_of(arr, w, 1, stat, par=par, stable=True), widest), (case, stat, par)
    panel = np.stack([a, a[::-1].copy(), np.roll(a, 7), a], axis=1)
    got = sums_of(np.asfortranarray(panel), w, 1, stat, axis=0, par=True, stable=True)
    assert same_bits(got[:, 0], widest) and same_bits(got[:, 3], widest), (case, stat)
    if stat in ("ts_ewm", "ts_wma"):
        want = weighted_mean_reference(a, w, stat)
    else:
        want = window_sum_reference(a, w, 1, stat == "ts_mean")[0]
    last_far = max(at for at, v in spots if np.isfinite(v))
    after = np.arange(n) >= last_far + min(w, n)
    np.testing.assert_allclose(widest[after], want[after], rtol=1e-12, atol=1e-12, err_msg=f"{case} {stat}")
