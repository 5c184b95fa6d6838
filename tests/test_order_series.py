"""Order statistics of a lone series (one lane in the call): lengths on both
sides of the lanes that are keyed on the stack in one stretch (1024), windows
up to past the lane, every min_periods, each element type, checked against
the window-by-window oracle and bottleneck, and the same bits in every layout
(contiguous, reversed, strided, a lane of a 2-d array along either axis) and
with par on and off."""
import numpy as np
import pytest
import bottleneck as bn

from conftest import in_every_width
from oracles import same_bits
from oracles.rolling import references
from vornix import PyExpr

LENGTHS = [1, 2, 9, 10, 11, 63, 1023, 1024, 1025, 1100]
OPS = ["ts_min", "ts_max", "ts_argmin", "ts_argmax", "ts_minmaxnorm", "ts_rank", "ts_rank pct"]
BOTTLENECK = {"ts_min": bn.move_min, "ts_max": bn.move_max}


def series(n, seed):
    """n floats with many ties, signed zeros, infinities and NaN (a run of
    NaN longer than the short windows too)."""
    rng = np.random.default_rng(seed)
    a = rng.integers(-4, 5, n).astype(float) / 2
    a[rng.random(n) < 0.1] = -0.0
    a[rng.random(n) < 0.04] = np.inf
    a[rng.random(n) < 0.04] = -np.inf
    a[rng.random(n) < 0.2] = np.nan
    if n > 40:
        a[n // 3:n // 3 + 12] = np.nan
    return a


def kinds(a):
    """(name, the cells as that element type, the floats they stand for)."""
    ints = np.where(np.isfinite(a), a * 2, 9)
    return [
        ("f64", a, a),
        ("f32", a.astype(np.float32), a),
        ("i64", ints.astype(np.int64), ints),
        ("i32", ints.astype(np.int32), ints),
        ("i64 far", ints.astype(np.int64) * 2**40 + 2**62, None),
    ]


def placements(x):
    """The series as the only lane of arrays of several layouts: (label, array, axis)."""
    rev = np.ascontiguousarray(x[::-1])[::-1]
    strided = np.repeat(x, 3)[1::3]
    col = np.asfortranarray(x[:, None])
    return [("contiguous", x, 0), ("reversed", rev, 0), ("strided", strided, 0),
            ("row of 2-d", x[None, :], 1), ("column of 2-d", col, 0),
            ("strided column", np.repeat(x[:, None], 2, axis=1)[:, 1:], 0)]


def call(op, arr, w, mp, axis, par):
    kw = {"pct": op.endswith("pct")} if op.startswith("ts_rank") else {}
    return getattr(PyExpr(arr), op.split()[0])(w, min_periods=mp, axis=axis, par=par, **kw).eval().view


@pytest.mark.parametrize("op", OPS)
@pytest.mark.parametrize("n", LENGTHS)
def test_a_lone_series_matches_the_oracles_in_every_layout(n, op):
    a = series(n, seed=n)
    for w in sorted({1, 2, 3, 10, 11, 17, 257, n, n + 5}):
        for mp in sorted({0, 1, 3, min(w, n)}):
            ref_lane, _ = references(mp)[op]
            for name, cells, floats in kinds(a):
                got = {}
                for lay, arr, axis in placements(cells):
                    for par in (False, True):
                        got[lay, par] = np.ravel(call(op, arr, w, mp, axis, par))
                first = got["contiguous", False]
                for key, r in got.items():
                    assert same_bits(r, first), (op, name, w, mp, key)
                if floats is not None:
                    want = ref_lane(floats, w)
                    np.testing.assert_allclose(first, want, rtol=1e-12, atol=0, err_msg=f"{op} {name} w={w} mp={mp}")
                if op in BOTTLENECK and name == "f64" and mp <= w <= n:
                    want = BOTTLENECK[op](a, w, min_count=min(max(mp, 1), w))
                    np.testing.assert_array_equal(first, want, err_msg=f"{op} w={w} mp={mp}")


@pytest.mark.parametrize("n", [10, 1000, 1024, 1025])
def test_a_lone_series_is_the_same_in_every_width(n):
    a = series(n, seed=7 + n)
    for op in OPS:
        for w in (3, 8, 20, 250):
            results = in_every_width(lambda: call(op, a, w, 1, 0, False))
            for r in results[1:]:
                assert same_bits(r, results[0]), (op, w)


@pytest.mark.parametrize("op", ["ts_argmin", "ts_argmax"])
def test_rows_of_extremes_of_longer_windows_match_the_oracle(op):
    """Windows of every length modulo four and eight, short ones compared
    directly (in packs of four or eight windows side by side, lanes ending
    inside a pack) and longer ones by blocks that end inside a four or an
    eight of their scans (the two ways meet at different windows in each
    width), over lanes a few blocks long and longer than one stretch of keys
    (64Ki rows), with
    ties, signed zeros, infinities and a run of NaN longer than the window,
    in each element type: the oracle's places, and the same bits at every
    width and with par."""
    for n, w in [(1000, 2), (37, 3), (1001, 5), (999, 8), (1003, 9), (1000, 10), (40, 11), (1000, 11), (1002, 12),
                 (13, 12), (70001, 7), (70001, 12),
                 (1000, 13), (999, 14), (1000, 15), (1000, 16), (1000, 17), (1000, 18), (999, 19), (1000, 20),
                 (1001, 21), (1000, 23), (998, 24), (1003, 29), (997, 33), (1100, 64), (300, 250), (1000, 251),
                 (70001, 21), (70001, 250), (45, 14), (30, 15), (1005, 15), (70001, 15), (70001, 19),
                 (14, 11), (33, 27), (1000, 25), (1002, 27), (1000, 28), (70001, 27)]:
        a = series(n, seed=n + w)
        a[n // 2:n // 2 + 2 * w] = np.nan
        for name, cells, floats in kinds(a)[:4] if n < 5000 else kinds(a)[:3:2]:
            for mp in (0, 1, w):
                ref_lane, _ = references(mp)[op]
                results = in_every_width(lambda: call(op, cells, w, mp, 0, False))
                results += (call(op, cells, w, mp, 0, True), call(op, cells[::-1].copy()[::-1], w, mp, 0, False))
                for r in results[1:]:
                    assert same_bits(r, results[0]), (op, name, n, w, mp)
                np.testing.assert_array_equal(results[0], ref_lane(floats, w), err_msg=f"{op} {name} n={n} w={w} mp={mp}")
