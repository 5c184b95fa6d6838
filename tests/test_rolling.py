"""Rolling sums and means against pandas and bottleneck, and the weighted
means against a window-by-window reference, along every axis and layout."""
import warnings

import bottleneck as bn
import numpy as np
import pandas as pd
import pytest

from conftest import in_every_width, layouts, layouts_all_axes, small_cells, wide_ints, window_sweep
from oracles import check_layouts, same_bits
from oracles.rolling import along, exact_sums, pandas_lane, sums
from vornix import PyExpr

rng = np.random.default_rng(5)


def data(shape, nan_frac=0.2):
    a = rng.normal(50, 10, shape).round(3)
    a[rng.random(shape) < nan_frac] = np.nan
    return a


CASES = [(1, 1), (3, 1), (3, 3), (7, 2), (30, 1)]


@pytest.mark.parametrize("shape", [(60,), (25, 7), (4, 9, 5)], ids=str)
@pytest.mark.parametrize("method", ["ts_sum", "ts_mean", "ts_sma", "ts_ewm", "ts_wma"])
def test_rolling_matches_peers_in_every_layout(method, shape):
    a = data(shape)
    for window, minp in CASES:
        ref = sums(minp)[method]
        for axis in range(a.ndim):
            want = along(ref, a, axis, window)
            for label, arr in layouts(a).items():
                for stable in (False, True):
                    m = getattr(PyExpr(arr), method)
                    seq = m(window, minp, stable, axis, False).value()
                    par = m(window, min_periods=minp, stable=stable, axis=axis - a.ndim, par=True).value()
                    assert seq.tobytes() == par.tobytes() and seq.shape == a.shape, (label, axis)
                    np.testing.assert_allclose(seq, want, rtol=1e-9, atol=1e-9,
                                               err_msg=f"{method} w={window} minp={minp} {label} axis={axis}")


@pytest.mark.parametrize("dtype", [np.float64, np.float32, np.int64, np.int32], ids=lambda d: d.__name__)
@pytest.mark.parametrize("method", ["ts_sum", "ts_mean", "ts_ewm", "ts_wma"])
def test_element_types_match_window_references_in_every_layout(method, dtype):
    # small windows, windows longer than the lane, min_periods 0 (empty windows)
    # and infinities entering and leaving, along every axis
    for a, window, minp, axis in window_sweep(dtype, 0, 50):
        want = along(exact_sums(method[3:], minp), a, axis, window)
        check_layouts(lambda arr, ax, par, stable: getattr(PyExpr(arr), method)(window, minp, stable, ax, par).value(),
                      layouts_all_axes(a), axis, want, [False, True], f"w={window} minp={minp}")
    # the output walks like the input: row-major exactly when the input is
    for shape in [(6, 17), (3, 4, 11)]:
        for label, arr in layouts_all_axes(small_cells(shape, dtype, 0, 0, 50)).items():
            for axis in range(len(shape)):
                got = getattr(PyExpr(arr), method)(3, 1, False, axis).value()
                assert got.flags.c_contiguous == (label == "c"), (label, axis)


@pytest.mark.parametrize("method", ["ts_sum", "ts_mean", "ts_ewm", "ts_wma"])
def test_nullable_panels_match_window_references_in_every_layout(method):
    # the same sweep read through nullable cells: a missing cell (NaN cast to
    # None) is skipped as a NaN is, in every layout and with par
    for a, window, minp, axis in window_sweep(np.float64, 0, 50):
        if a.ndim < 2:
            continue
        want = along(exact_sums(method[3:], minp), a, axis, window)
        check_layouts(lambda arr, ax, par, stable: getattr(PyExpr(arr).cast("option<f64>"), method)(
                          window, minp, stable, ax, par).value(),
                      layouts_all_axes(a), axis, want, [False, True], f"w={window} minp={minp}")


def test_long_lanes_with_gaps_and_infinities():
    # long enough for the vectorised walk, with runs of NaN that empty the
    # window and infinities that enter and leave it
    r = np.random.default_rng(9).integers(0, 1000, 3000)
    v = np.where(r < 150, np.nan, np.where(r < 155, np.inf, np.where(r < 158, -np.inf, (r % 97) - 40.0)))
    v[1000:1100] = np.nan
    for method in ("ts_sum", "ts_mean"):
        for window in (5, 50):
            for minp in (0, 1, 3):
                got = getattr(PyExpr(v), method)(window, minp).value()
                np.testing.assert_allclose(got, exact_sums(method[3:], minp)(v, window), rtol=1e-12, atol=1e-9,
                                           err_msg=f"{method} w={window} minp={minp}")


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


@pytest.mark.parametrize("kind", ["i64 near the ends", "i64 above 2^53", "usize past 2^63", "i32 extremes"])
def test_wide_integers_are_each_read_as_the_nearest_double(kind):
    """Integers at the ends of their range: each is read as the nearest
    double (2^64 - 1 as 2^64, 2^53 + 1 as 2^53), and nothing wraps; the sums
    and means of every window are the exact ones of those doubles, rounded
    once (the stable shift of the spreads sums integers far beyond 64 bits)."""
    from fractions import Fraction
    r = np.random.default_rng(24)
    n = 40
    if kind == "i64 near the ends":
        v = r.integers(2**62, 2**63 - 1, n, dtype=np.int64) * r.choice([-1, 1], n)
        v[:3] = [2**63 - 1, -(2**63), 2**63 - 1]
        e = PyExpr(v)
    elif kind == "i64 above 2^53":
        v = 2**53 + r.integers(0, 9, n).astype(np.int64)
        e = PyExpr(v)
    elif kind == "usize past 2^63":
        v = r.integers(2**62, 2**63 - 1, n, dtype=np.int64).astype(np.uint64) * np.uint64(2)
        v[r.random(n) < 0.3] = np.uint64(2**64 - 1)
        e = PyExpr(v.view(np.int64)).cast("usize")
    else:
        v = r.integers(-(2**31), 2**31 - 1, n, dtype=np.int64).astype(np.int32)
        v[:2] = [2**31 - 1, -(2**31)]
        e = PyExpr(v)
    vals = [Fraction(float(int(x))) for x in v]
    for window in (1, 2, 5, 9, 100):
        w = min(window, n)
        wins = [vals[max(0, i - w + 1):i + 1] for i in range(n)]
        mean = [sum(x) / len(x) for x in wins]
        var = [sum((y - m) ** 2 for y in x) / (len(x) - 1) if len(x) > 1 else None for x, m in zip(wins, mean)]
        want = {"ts_sum": [float(sum(x)) for x in wins], "ts_mean": [float(m) for m in mean],
                "ts_var": [np.nan if q is None else float(q) for q in var]}
        for stable in (False, True):
            for method, ref in want.items():
                got = getattr(e, method)(window, 1, stable).value()
                np.testing.assert_allclose(got, ref, rtol=1e-12 if method != "ts_var" else 1e-9, atol=0,
                                           err_msg=f"{kind} {method} w={window} stable={stable}")


@pytest.mark.parametrize("dtype", [np.int64, np.int32], ids=lambda d: d.__name__)
@pytest.mark.parametrize("shape", [(0,), (1,), (7,), (13,), (1003,), (20_001,), (9, 13), (130, 3)], ids=str)
def test_integers_roll_as_their_nearest_doubles_in_every_layout(dtype, shape):
    # each cell is converted to its nearest double (in packs where the lane
    # is contiguous, one by one elsewhere) before the walks: the bits are
    # those of the same statistic over a float64 copy
    a = wide_ints(shape, dtype, seed=len(shape) + shape[0])
    f = a.astype(np.float64)
    calls = {"ts_sum 3": lambda e, k: e.ts_sum(3, **k), "ts_mean 20": lambda e, k: e.ts_mean(20, **k),
             "ts_std 5": lambda e, k: e.ts_std(5, **k), "ts_max 4": lambda e, k: e.ts_max(4, **k)}
    for axis in range(a.ndim):
        for name, call in calls.items():
            for par in (False, True):
                k = {"axis": axis, "par": par}
                want = call(PyExpr(f), k).value()
                for label, arr in layouts_all_axes(a).items():
                    np.testing.assert_array_equal(call(PyExpr(arr), k).value(), want,
                                                  err_msg=f"{name} {label} axis {axis} par {par}")


@pytest.mark.parametrize("dtype", [np.int64, np.int32], ids=lambda d: d.__name__)
@pytest.mark.parametrize("shape, axis", [
    ((70_001,), 0),     # one lane past the pace of a series: converted stretch by stretch
    ((200_003,), 0),    # with par, ranges of the lane on the pool
    ((3, 40_011), 1),   # fewer lanes than a pack: each walked alone, in several stretches
    ((9, 3_001), 1),    # lanes four to a pack, one left over
    ((6, 40), 1),       # short lanes: the short windows' sums in tiles
    ((3_001, 9), 0),    # neighbouring lanes walked row by row
], ids=str)
def test_integers_roll_as_their_nearest_doubles_in_long_and_split_lanes(dtype, shape, axis):
    # cells converted just before the walks read them: every walk of every
    # stretch sees its own values and its windows' look-back, with the bits of
    # the float64 copy, whatever the layout, window, min_periods or par
    a = wide_ints(shape, dtype, seed=shape[0])
    f = a.astype(np.float64)
    calls = [(m, w, p) for w in (*range(1, 10), 20, 250) for p in sorted({1, min(3, w), w})
             for m in ("ts_sum", "ts_mean", "ts_std")]
    calls += [(m, 20, 1) for m in ("ts_skew", "ts_ewm", "ts_wma", "ts_prod", "ts_reg")]
    arrays = layouts_all_axes(a)
    for method, window, minp in calls:
        want = getattr(PyExpr(f), method)(window, minp, axis=axis).value()
        for label, arr in arrays.items():
            for par in (False, True):
                got = getattr(PyExpr(arr), method)(window, minp, axis=axis, par=par).value()
                assert same_bits(got, want), f"{method}({window}, {minp}) {label} par={par}"


def reach_of(window):
    """2^k with 2 max(window, 4) 2^k <= 2^53: integers in [-2^k, 2^k) keep
    every partial sum of a window exact in a scan of packs of four."""
    return 2 ** (52 - (max(window, 4) - 1).bit_length())


def integer_series(dtype, n, pool, window, r):
    """A series of integers of `pool` kind (see the test below) for this window."""
    info = np.iinfo(dtype)
    if pool == "small":
        v = r.integers(-1000, 1000, n)
        v[r.random(n) < 0.2] = 0  # runs of zeros and windows that cancel to zero
        v[n // 2:n // 2 + 30] = 0
        if n > 8:
            v[1:5] = [7, -7, 7, -7]
        return v.astype(dtype) if info.min < 0 else np.abs(v).astype(dtype)
    if info.bits == 32:
        lo, hi = info.min, info.max  # always within reach of windows up to 2^20
        far = None
    else:
        hi = min(reach_of(window) - 1, info.max)
        lo = -hi - 1 if info.min < 0 else 0
        far = (hi + 1, lo - 1) if pool == "one beyond reach" else None
    v = r.integers(lo, hi, n, endpoint=True, dtype=np.int64 if info.min < 0 else np.uint64)
    v[: min(n, 3)] = hi  # at the edge of reach, and at the lane start
    v[n - min(n, 3):] = lo
    if far is not None:
        # a single cell past reach: at a block boundary, in the middle, or near the end
        at = [2048, n // 2, n - 2][int(r.integers(0, 3))] % n
        v[at] = far[0] if info.min == 0 or r.random() < 0.5 else far[1]
    if pool == "type limits" and info.bits == 64:
        v[r.integers(0, n, max(1, n // 50))] = info.max if info.min == 0 else info.min
    return v.astype(dtype)


@pytest.mark.parametrize("dtype", [np.int64, np.int32, np.uint64], ids=lambda d: d.__name__)
@pytest.mark.parametrize("pool", ["small", "within reach", "one beyond reach", "type limits"])
def test_integer_series_sums_and_means_keep_the_bits_of_their_float64_copy(dtype, pool):
    """Sums and means of an integer series, which are summed exactly where
    every window sum of its values is an exact double (and by the frame
    otherwise): the bits of the float64 copy for lengths across the blocks
    of that pass and the packs of four, windows 1 to 250 and the whole lane,
    min_periods 1, 3 and the window, cells at the edge of what keeps the
    sums exact and one cell past it, and the integer limits; where every
    value is within reach, also the exact sums of the integers."""
    r = np.random.default_rng(17 + len(pool))
    lengths = (1, 3, 4, 5, 9, 2047, 2048, 2049, 4099, 6147)
    windows = (*range(1, 10), 20, 64, 250, 10**9)
    for n in lengths:
        for window in windows:
            w = min(window, n)
            v = integer_series(dtype, n, pool, w, r)
            f = v.astype(np.float64)
            e = PyExpr(v.view(np.int64)).cast("usize") if dtype == np.uint64 else PyExpr(v)
            exact = pool in ("small", "within reach")
            if exact:
                c = np.concatenate([[0], np.cumsum(v.astype(object))])
                want_sum = np.array([float(c[i + 1] - c[max(0, i + 1 - w)]) for i in range(n)])
            for minp in sorted({1, min(3, w), w}):
                for method in ("ts_sum", "ts_mean"):
                    got = getattr(e, method)(window, minp).value()
                    want = getattr(PyExpr(f), method)(window, minp).value()
                    assert same_bits(got, want), f"{method}({window}, {minp}) n={n}"
                    if exact and method == "ts_sum":
                        counts = np.minimum(np.arange(1, n + 1), w)
                        np.testing.assert_array_equal(got, np.where(counts >= minp, want_sum, np.nan))
    # past the pace of an interrupt: the pass asks between its stretches
    v = integer_series(dtype, 1_100_003, pool, 20, r)
    e = PyExpr(v.view(np.int64)).cast("usize") if dtype == np.uint64 else PyExpr(v)
    for method in ("ts_sum", "ts_mean"):
        assert same_bits(getattr(e, method)(20, 3).value(), getattr(PyExpr(v.astype(np.float64)), method)(20, 3).value())


STRIDED_SERIES_STATS = ("ts_sum", "ts_mean", "ts_std", "ts_var", "ts_min", "ts_max", "ts_skew", "ts_kurt", "ts_ewm",
                        "ts_wma", "ts_prod", "ts_stable", "ts_meanstdnorm", "ts_reg")


@pytest.mark.parametrize("n, width", [
    (1_000, 10),    # a column of a small matrix: copied, or read in place for a sum's short window
    (1_001, 2),     # every other cell, forwards and backwards: copied four cells a store from pairs of packs
    (16_001, 2),    # a copy whose pieces between the lane's ends go in packs, not edge walks
    (253, 2),       # a short one: one stretch, its last cells fewer than a pack
    (2_001, 2),     # a copy too long for the stack
    (1_003, 37),    # cells spread wide: read in place by the pieces side by side
    (9_999, 10),    # cells spanning more than the second-level cache: read in place
    (70_001, 3),    # past the pace of a series: its stretches walked in place
], ids=str)
def test_strided_series_give_the_bits_of_their_contiguous_copy(n, width):
    """A series whose cells lie apart (a column of a C-order matrix, forwards
    and backwards, with par) against its contiguous copy, bit for bit, for
    every statistic, windows 1 to 9, 20 and 250 and several min_periods, with
    infinities, a missing stretch and a sum that overflows; as float64 and as
    the other element types (their cells converted from the same column)."""
    m = data((n, width), nan_frac=0.05)
    col = width // 2
    m[n // 3, col] = np.inf
    m[n // 2:n // 2 + 40, col] = np.nan
    m[2 * n // 3, col] = -np.inf
    m[n - n // 5:n - n // 5 + 2, col] = [1.5e308, 1.5e308]
    ints = rng.integers(-10**6, 10**6, (n, width))
    with np.errstate(over="ignore"):
        f32 = m.astype(np.float32)
    mats = {"f64": m, "f32": f32, "i64": ints.astype(np.int64), "i32": ints.astype(np.int32)}
    calls = [(st, w, p) for w in (*range(1, 10), 20, 250) for p in sorted({1, min(3, w), w})
             for st in ("ts_sum", "ts_mean", "ts_std", "ts_var", "ts_min", "ts_max")]
    calls += [(st, w, 1) for w in (3, 20, 250) for st in STRIDED_SERIES_STATS]
    for kind, mat in mats.items():
        forwards, backwards = mat[:, col], mat[::-1, col]
        assert forwards.strides[0] > mat.itemsize and backwards.strides[0] < -mat.itemsize
        for st, window, minp in calls:
            for label, series in {"forwards": forwards, "backwards": backwards}.items():
                want = getattr(PyExpr(np.ascontiguousarray(series)), st)(window, minp).value()
                for par in (False, True):
                    with np.errstate(over="ignore", invalid="ignore"):
                        got = getattr(PyExpr(series), st)(window, minp, par=par).value()
                    assert same_bits(got, want), f"{kind} {st}({window}, {minp}) {label} n={n} par={par}"
        if kind == "f64":
            for window in (3, 20, 250):
                want = bn.move_mean(np.where(np.isinf(forwards), np.nan, forwards), window, min_count=1)
                got = PyExpr(forwards).ts_mean(window).value()
                fin = np.isfinite(want) & np.isfinite(got)
                np.testing.assert_allclose(got[fin], want[fin], rtol=1e-9, atol=1e-6)


def long_strided_series(layout, n):
    """n values with missing ones, a run that empties long windows, infinities,
    -0, subnormals and a pair whose sum overflows, laid out as `layout`."""
    x = rng.normal(0, 1, n) * 10.0 ** rng.integers(-3, 4, n)
    x[rng.random(n) < 0.05] = np.nan
    x[n // 4:n // 4 + 3000] = np.nan
    x[rng.integers(0, n, 4)] = np.inf
    x[rng.integers(0, n, 4)] = -np.inf
    x[rng.integers(0, n, 50)] = -0.0
    x[rng.integers(0, n, 50)] = 3e-310
    x[n - n // 5:n - n // 5 + 2] = [1.5e308, 1.5e308]
    if layout == "reversed":
        return x[::-1].copy()[::-1]
    if layout == "every other":
        spread = np.full(2 * n, 7.0)
        spread[::2] = x
        return spread[::2]
    if layout == "backwards by three":
        spread = np.full(3 * n, 7.0)
        spread[::-3] = x
        return spread[::-3]
    if layout == "row of an F matrix":
        m = np.asfortranarray(np.full((9, n), 7.0))
        m[4] = x
        return m[4]
    m = np.full((n, 32), 7.0)  # a column whose cells lie a line apart over more than 16 MiB
    m[:, 5] = x
    return m[:, 5]


@pytest.mark.parametrize("layout", ["reversed", "every other", "backwards by three", "row of an F matrix",
                                    "column of a wide matrix"])
def test_long_strided_series_give_the_bits_of_their_contiguous_copy_in_every_width(layout):
    """A float64 series past the pace of a call (2^16 values) whose cells are
    not next to each other, copied a stretch at a time for some walks (a
    reversed lane, windows of up to 8, cells a line apart) and read
    in place for others: bit for bit its contiguous copy's, in the widest, the
    scalar and the AVX2 walks and with par, for every statistic, windows on
    both sides of those the copy is for, several min_periods; and near
    bottleneck where both are finite."""
    x = long_strided_series(layout, 70_001)
    assert not x.flags.c_contiguous
    dense = np.ascontiguousarray(x)
    calls = [(st, w, p) for w in (2, 3, 8, 9, 20, 65, 250) for p in sorted({1, w})
             for st in ("ts_sum", "ts_mean", "ts_std", "ts_var")]
    calls += [(st, w, 1) for w in (2, 20, 250) for st in STRIDED_SERIES_STATS if st not in ("ts_min", "ts_max")]

    def every_call():
        with np.errstate(over="ignore", invalid="ignore"):
            return [(getattr(PyExpr(x), st)(w, p).value(), getattr(PyExpr(x), st)(w, p, par=True).value())
                    for st, w, p in calls]

    with np.errstate(over="ignore", invalid="ignore"):
        want = [getattr(PyExpr(dense), st)(w, p).value() for st, w, p in calls]
    for width, got in zip(("widest", "scalar", "avx2"), in_every_width(every_call)):
        for (st, w, p), (alone, par), ref in zip(calls, got, want):
            assert same_bits(alone, ref), f"{st}({w}, {p}) {layout} {width}"
            assert same_bits(par, ref), f"{st}({w}, {p}) {layout} {width} par"
    far = ~np.isnan(dense) & ~(np.abs(dense) < 1e300)
    for w in (3, 20):
        win = np.lib.stride_tricks.sliding_window_view(np.concatenate([np.full(w - 1, np.nan), dense]), w)
        near = ~np.lib.stride_tricks.sliding_window_view(np.concatenate([np.zeros(w - 1, bool), far]), w).any(1)
        valid = (~np.isnan(win)).sum(1)
        with np.errstate(all="ignore"), warnings.catch_warnings():
            warnings.simplefilter("ignore", RuntimeWarning)  # numpy's empty and overflowing windows
            for st, ref, least in (("ts_mean", np.nanmean(win, 1), 1), ("ts_std", np.nanstd(win, 1, ddof=1), 2)):
                got = getattr(PyExpr(x), st)(w).value()
                keep = near & (valid >= least)
                keep[len(x) - len(x) // 5:] = False  # (a sum that overflowed stays so up to a restart point)
                assert keep.sum() > len(x) // 2
                # (a running state keeps the rounding of the values since its last rebuild)
                scale = pd.Series(np.abs(np.where(far, np.nan, dense))).rolling(4096, min_periods=1).max().to_numpy()
                off = np.abs(got[keep] - ref[keep]) > 1e-9 * scale[keep] + 1e-6 * np.abs(ref[keep])
                assert not off.any(), (st, w, got[keep][off][:3], ref[keep][off][:3])


@pytest.mark.parametrize("shape", [(130, 4), (1000, 10), (203, 37)], ids=str)
def test_panels_of_lanes_beside_each_other_give_the_bits_of_their_contiguous_copy(shape):
    """Sums and means of short windows down a C-order panel taken every other
    row (forwards and backwards, and with every other column too): lanes
    beside each other in the input but not in the output, which is F order.
    Bit for bit against the contiguous copy, with infinities in one stretch
    of rows, a sum that overflows, a missing stretch and with par; and
    against bottleneck where the windows are finite."""
    m = data(shape, nan_frac=0.1)
    m[shape[0] // 3, 1] = np.inf
    m[shape[0] // 3 + 2, 2] = -np.inf
    m[shape[0] // 2:shape[0] // 2 + 70, 3] = np.nan
    m[-9:-7, 0] = [1.5e308, 1.5e308]
    views = {"every other row": m[::2], "backwards": m[::-2], "every other row and column": m[::2, ::2],
             "from the second row": m[1::2]}
    for label, v in views.items():
        assert not v.flags.c_contiguous and not v.flags.f_contiguous
        for method in ("ts_sum", "ts_mean"):
            for window in (*range(1, 10), 20):
                for minp in sorted({1, min(3, window), window}):
                    want = getattr(PyExpr(np.ascontiguousarray(v)), method)(window, minp).value()
                    for par in (False, True):
                        with np.errstate(over="ignore", invalid="ignore"):
                            got = getattr(PyExpr(v), method)(window, minp, axis=0, par=par).value()
                        assert same_bits(got, want), f"{label} {method}({window}, {minp}) par={par}"
            if method == "ts_mean":
                for window in (2, 3, 8):
                    # (the first column, whose far values leave bottleneck's
                    # running sum with their cancellation, is left out)
                    fin = np.where(np.isfinite(v), v, np.nan)
                    peer = bn.move_mean(fin, window, min_count=1, axis=0)[:, 1:]
                    got = PyExpr(v).ts_mean(window).value()[:, 1:]
                    keep = np.isfinite(peer) & np.isfinite(got)
                    np.testing.assert_allclose(got[keep], peer[keep], rtol=1e-12, atol=1e-9)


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


def test_ewm_is_pandas_ewm_over_each_window():
    """ts_ewm is pandas' adjusted ewm with alpha = 2 / w (1 for a window of one)
    whose missing values take no weight (ignore_na), taken over each window."""
    r = np.random.default_rng(23)
    x = r.normal(0, 1, 120)
    x[r.random(120) < 0.3] = np.nan
    x[40:55] = np.nan  # (pandas has no sign rule for infinities: they are tested above)
    for window in (1, 2, 3, 7, 30, 200):
        alpha = min(2.0 / min(window, len(x)), 1.0)
        for minp in (0, 1, 3):
            want = np.array([pd.Series(x[max(0, i - window + 1):i + 1]).ewm(
                alpha=alpha, adjust=True, ignore_na=True, min_periods=minp).mean().iloc[-1] for i in range(len(x))])
            for stable in (False, True):
                got = PyExpr(x).ts_ewm(window, minp, stable).value()
                np.testing.assert_allclose(got, want, rtol=1e-12, atol=1e-15, err_msg=f"w={window} minp={minp}")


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


N, INF, Q = np.nan, np.inf, 1 - 2 / 5
HAND = [
    # (method, values, window, min_periods, stable, want): None is a place left unchecked
    ("ts_mean", [1, N, 3, N, N, 6], 3, 2, False, [N, N, 2, N, N, N]),
    ("ts_sum", [1, N, 3, N, N, 6], 3, 2, False, [N, N, 4, N, N, N]),
    # plain running sums lose the ones next to 1e16; compensated ones keep them
    ("ts_sum", [1e16, 1, 1, 1, 1], 3, 1, False, [1e16, 1e16, 1e16, None, None]),
    ("ts_sum", [1e16, 1, 1, 1, 1], 3, 1, True, [1e16, 1e16, 1.0000000000000002e16, 3, 3]),
    ("ts_mean", [1e16, 1, 1, 1, 1], 3, 1, True, [1e16, 5e15, 3.3333333333333340e15, 1, 1]),
    ("ts_sum", [1, 2, 3, 4, 5], 50, 1, False, [1, 3, 6, 10, 15]),  # a window longer than the lane expands
    ("ts_mean", [1, 2, 3, 4, 5], 3, 4, False, [N] * 5),
    # an infinity leaves the weighted means too
    ("ts_ewm", [1, INF, 1, 1, 1], 3, 1, False, [None, INF, INF, INF, 1]),
    ("ts_ewm", [1, INF, 1, 1, 1], 3, 1, True, [None, INF, INF, INF, 1]),
    ("ts_wma", [1, INF, 1, 1, 1], 2, 1, False, [None, INF, INF, 1, 1]),
    ("ts_wma", [1, INF, 1, 1, 1], 2, 1, True, [None, INF, INF, 1, 1]),
    # empty windows with min_periods 0: the sum is 0, the means have none
    ("ts_sum", [0.1, 0.2, N, N], 2, 0, False, [0.1, 0.30000000000000004, 0.2, 0.0]),
    ("ts_mean", [0.1, 0.2, N, N], 2, 0, False, [0.1, 0.15000000000000002, 0.2, N]),
    ("ts_ewm", [0.1, 0.2, N, N], 2, 0, False, [None, None, None, N]),
    ("ts_wma", [0.1, 0.2, N, N], 2, 0, False, [None, None, None, N]),
    ("ts_ewm", [1, 2, 3], 0, 0, False, [N] * 3), ("ts_wma", [1, 2, 3], 0, 0, False, [N] * 3),
    # the weights
    ("ts_ewm", [1, 2, 3, 4], 3, 1, False, [1, 1.75, 34 / 13, 47 / 13]),
    ("ts_wma", [1, 2, 3, 4], 3, 1, False, [1, 5 / 3, 7 / 3, 10 / 3]),
    ("ts_ewm", [1, N, 3], 3, 1, False, [None, None, 2.5]), ("ts_wma", [1, N, 3], 3, 1, False, [None, None, 7 / 3]),
    ("ts_ewm", [3, N, 5, 7], 1, 1, False, [3, N, 5, 7]), ("ts_ewm", [3, N, 5, 7], 2, 1, False, [3, 3, 5, 7]),
    ("ts_ewm", [1, 2, 3, 4, 5], 10, 1, False, [None, (2 + Q) / (1 + Q), None, None, None]),  # smoothed by its length
    ("ts_wma", [4, 4, 4, 4, 4], 3, 1, False, [4] * 5),
]


@pytest.mark.parametrize("method, values, window, minp, stable, want", HAND, ids=lambda v: str(v)[:24])
def test_hand_table(method, values, window, minp, stable, want):
    lane = np.array(values, dtype=np.float64)
    for x in (lane, lane.astype(np.int64)) if np.isfinite(lane).all() and (lane == lane.round()).all() else (lane,):
        got = getattr(PyExpr(x), method)(window, minp, stable).value()
        keep = np.array([w is not None for w in want])
        np.testing.assert_allclose(got[keep], np.array([w for w in want if w is not None], dtype=float),
                                   rtol=1e-14, atol=0, err_msg=str(x.dtype))


@pytest.mark.parametrize("arr, axis", [(np.ones((2, 2)), -3), (np.float64(1.0), 0), (np.ones((2, 2)), 2)])
def test_axes_out_of_bounds(arr, axis):
    for method in ("ts_sum", "ts_mean", "ts_ewm", "ts_wma"):
        with pytest.raises(ValueError, match="out of bounds"):
            getattr(PyExpr(arr), method)(2, axis=axis).eval()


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
    # missing values skipped, long lanes (walked in stretches), the mean too
    c = rng.normal(0, 1, 3000)
    c[rng.random(3000) < 0.1] = np.nan
    c[[0, 1, 2, 1500, 1501, 1502, 1503]] = np.nan
    for w in (4, 5, 8):
        want, count = [], []
        for i in range(len(c)):
            s, k = 0.0, 0
            for v in c[max(0, i - w + 1):i + 1]:
                if not np.isnan(v):
                    s, k = s + v, k + 1
            want.append(s if k else np.nan)
            count.append(k)
        want, count = np.array(want), np.array(count)
        assert PyExpr(c).ts_sum(w).value().tobytes() == want.tobytes(), w
        assert PyExpr(c).ts_mean(w).value().tobytes() == (want / np.where(count, count, 1)).tobytes(), w


@pytest.mark.parametrize("method", ["ts_sum", "ts_mean", "ts_std", "ts_skew", "ts_ewm", "ts_prod", "ts_cov"])
def test_short_lanes_match_the_row_walk_bit_for_bit(method):
    """A lane walked alone (its pieces side by side, the lane's ends among
    them) gives the bits of the same values walked row by row as a column
    of a panel, with and without par; lengths around restart points, the
    lane starting with missing values and an infinity near its start, and
    in its middle an infinity and a value whose square overflows (the rare
    steps inside walks that take several steps at once)."""
    for n in (50, 1000, 2047, 2049, 5000, 9000, 20_000):
        a = data((n,))
        a[:3] = np.nan
        a[min(7, n - 1)] = np.inf
        a[n // 2] = -np.inf
        a[n // 3] = 1e200
        b = data((n,))
        for window in (2, 8, 9, 20, 250):
            args = (b, window) if method == "ts_cov" else (window,)
            alone = [getattr(PyExpr(a), method)(*args, par=par).value() for par in (False, True)]
            # the lane beside two others in a C-order panel: rows walked in step
            panel = np.ascontiguousarray(np.stack([a, a[::-1], a * 2], axis=1))
            other = np.ascontiguousarray(np.stack([b, b[::-1], b * 2], axis=1))
            pargs = (other, window) if method == "ts_cov" else (window,)
            rows = getattr(PyExpr(panel), method)(*pargs, axis=0).value()[:, 0]
            for got in alone:
                assert got.tobytes() == rows.tobytes(), (n, window)


def assert_every_walk_gives_the_lane_its_bits(method, x, window, where):
    """The contiguous lane x against the same values strided, as a column of
    a panel walked row by row, and with par."""
    alone = getattr(PyExpr(x), method)(window).value()
    spread = np.empty(2 * len(x))
    spread[::2] = x
    panel = np.ascontiguousarray(np.stack([x, x[::-1]], axis=1))
    others = {
        "strided": getattr(PyExpr(spread[::2]), method)(window).value(),
        "panel rows": getattr(PyExpr(panel), method)(window, axis=0).value()[:, 0],
        "par": getattr(PyExpr(x), method)(window, par=True).value(),
    }
    for how, got in others.items():
        assert got.tobytes() == alone.tobytes(), (*where, how)


@pytest.mark.parametrize("method", ["ts_sum", "ts_mean", "ts_var", "ts_skew", "ts_ewm"])
def test_windows_summed_afresh_give_the_lane_end_the_bits_of_every_walk(method):
    """Windows up to 8 over a contiguous lane go four positions a pack, the
    last positions in a pack over the last of the one before: every length
    past the first window by one to four positions, the lane ending in a
    missing value, an infinity or a run of equal values, against the same
    values strided, as a column of a panel walked row by row and with par."""
    for window in range(2, 9):
        for n in range(window, window + 12):
            base = data((n,))
            ends = {"plain": base}
            for label, tail in {"missing": [np.nan], "infinity": [np.inf, 1.0], "equal": [2.5] * 5}.items():
                x = base.copy()
                x[max(0, n - len(tail)):] = tail[: min(n, len(tail))]
                ends[label] = x
            for label, x in ends.items():
                assert_every_walk_gives_the_lane_its_bits(method, x, window, (window, n, label))


@pytest.mark.parametrize("method", ["ts_sum", "ts_mean"])
def test_first_windows_of_a_lane_give_the_bits_of_every_walk(method):
    """The windows that start before a contiguous lane (and the whole of a
    lane of up to 256 positions) are summed from the values with NaN before
    the lane: lanes shorter than the window, lengths about that bound, a
    lane starting with missing values, negative zeros and an infinity near
    the start, every min_periods; against the same values strided and
    bottleneck (whose running sum turns an infinity that has left into NaN)."""
    for window in range(1, 9):
        for n in list(range(1, 13)) + [255, 256, 257, 262]:
            base = data((n,))
            starts = {"plain": base}
            for label, head in {"missing": [np.nan] * 5, "negative zeros": [-0.0, np.nan, -0.0],
                                "infinity": [1.0, np.inf]}.items():
                x = base.copy()
                x[: min(n, len(head))] = head[: min(n, len(head))]
                starts[label] = x
            for label, x in starts.items():
                spread = np.empty(2 * n)
                spread[::2] = x
                for minp in sorted({0, 1, min(window, n), window}):
                    alone = getattr(PyExpr(x), method)(window, min_periods=minp).value()
                    strided = getattr(PyExpr(spread[::2]), method)(window, min_periods=minp).value()
                    assert alone.tobytes() == strided.tobytes(), (window, n, label, minp)
                    if 1 <= minp <= window <= n and label != "infinity":  # (its running sum keeps inf - inf)
                        want = getattr(bn, "move_" + method[3:])(x, window, min_count=minp)
                        np.testing.assert_allclose(alone, want, rtol=1e-12, atol=1e-12,
                                                   err_msg=f"{window} {n} {label} {minp}")


@pytest.mark.parametrize("method", ["ts_sum", "ts_mean", "ts_std", "ts_var"])
@pytest.mark.parametrize("n", [1, 2, 3, 5, 10, 17, 23, 24, 40, 63, 64, 65, 100])
def test_short_windows_over_many_short_lanes_give_each_lane_its_own_bits(method, n):
    """Short windows over panels of short contiguous lanes (four lanes to a
    tile, each lane alone, or lanes side by side), and down the rows of the
    transposed panel, give every lane the bits it has alone; with missing
    values, negative zeros, a lane all missing and one with an infinity."""
    for lanes in (3, 4, 9):
        x = data((lanes, n))
        x[0, : min(n, 3)] = -0.0
        x[1] = np.nan
        if lanes > 4:
            x[5, n // 2] = np.inf
        for window in range(1, 9):
            for minp in sorted({1, min(window, n), window}):
                alone = np.array([getattr(PyExpr(x[j].copy()), method)(window, min_periods=minp).value()
                                  for j in range(lanes)])
                forms = {"rows": x, "columns": np.asfortranarray(x), "strided": layouts(x)["strided"]}
                for label, a in forms.items():
                    for par in (False, True):
                        got = getattr(PyExpr(a), method)(window, min_periods=minp, axis=1, par=par).value()
                        assert got.tobytes() == alone.tobytes(), (label, lanes, window, minp, par)
                down = getattr(PyExpr(np.ascontiguousarray(x.T)), method)(window, min_periods=minp, axis=0).value()
                assert down.T.tobytes() == alone.tobytes(), (lanes, window, minp)


@pytest.mark.parametrize("method", ["ts_sum", "ts_mean", "ts_std"])
def test_short_lanes_in_packs_give_every_walk_the_same_bits(method):
    """A short contiguous lane, its pieces walked side by side (read and
    written in place, NaN read before its start and past its end), against
    the same values strided, reversed and as a column of a panel walked row
    by row: lengths where the last piece ends at, before and past the lane
    end, windows rebuilt at restart points that hold an infinity, a missing
    stretch, or two finite values whose sum overflows, an infinity in the
    lane's first window (where nothing leaves the first piece); sums and
    means also against every window's own sum."""
    for n in (37, 255, 999, 1000, 1024, 1031, 4100, 8192):
        for window in (9, 20, 250, 300):
            a = data((n,))
            a[: min(n, 5)] = np.nan
            want = exact_sums(method[3:], 1)(a, window) if method != "ts_std" else None
            cases = {"plain": a}
            b = a.copy()
            b[n // 4] = np.inf  # near a restart point of four pieces
            b[n // 2 - 12:n // 2 + 3] = np.nan
            b[min(n - 1, 3 * n // 4 - 2)] = -np.inf
            b[min(n - 1, window // 2)] = np.inf  # in the first window
            cases["infinities"] = b
            c = a.copy()
            c[n // 2 - 3:n // 2 - 1] = [1.5e308, 1.5e308]
            cases["overflow"] = c
            for label, x in cases.items():
                alone = getattr(PyExpr(x), method)(window).value()
                spread = np.empty(2 * n)
                spread[::2] = x
                with np.errstate(over="ignore"):
                    panel = np.ascontiguousarray(np.stack([x, x[::-1], x * 2], axis=1))
                others = {
                    "strided": getattr(PyExpr(spread[::2]), method)(window).value(),
                    "reversed": getattr(PyExpr(x[::-1].copy()[::-1]), method)(window).value(),
                    "panel rows": getattr(PyExpr(panel), method)(window, axis=0).value()[:, 0],
                    "par": getattr(PyExpr(x), method)(window, par=True).value(),
                }
                for how, got in others.items():
                    assert got.tobytes() == alone.tobytes(), (n, window, label, how)
                if label != "overflow" and method != "ts_std":
                    ref = want if label == "plain" else exact_sums(method[3:], 1)(x, window)
                    np.testing.assert_allclose(alone, ref, rtol=1e-9, atol=1e-9,
                                               err_msg=f"{method} n={n} w={window} {label}")


@pytest.mark.parametrize("method", ["ts_sum", "ts_mean", "ts_std", "ts_ewm", "ts_wma"])
@pytest.mark.parametrize("window", [2, 5, 9, 40])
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
                            want = along(pandas_lane(stat, 1), np.where(np.isinf(a), np.nan, a), 0, window)
                            fin = np.isfinite(want) & np.isfinite(got)
                            np.testing.assert_allclose(got[fin], want[fin], rtol=1e-9, atol=1e-9)
                    assert got.tobytes() == first.tobytes(), (label, lay, par, stable)


@pytest.mark.parametrize("method", ["ts_sum", "ts_mean", "ts_var", "ts_std", "ts_skew", "ts_kurt"])
def test_last_piece_cut_short_by_every_amount_gives_every_walk_the_same_bits(method):
    """A contiguous lane whose last piece ends short of the others by every
    amount up to the rounding of the cut (every remainder of four and of the
    piece length), walked with its pieces side by side, against the same
    values strided, as a column of a panel walked row by row and with par;
    the lane ending plain, in an infinity or in missing values, with an
    infinity near the start of the last piece."""
    for window, lengths in ((9, range(961, 1025)), (20, range(961, 1025)), (20, range(40, 90)),
                            (33, range(1985, 2049))):
        for n in lengths:
            a = data((n,))
            ends = {"plain": a}
            b = a.copy()
            b[n - 3] = np.inf
            b[3 * n // 4] = -np.inf
            ends["infinity"] = b
            c = a.copy()
            c[n - 5:] = np.nan
            ends["missing"] = c
            for label, x in ends.items():
                assert_every_walk_gives_the_lane_its_bits(method, x, window, (window, n, label))


def window_sums_in_lane_order(x, window, min_periods, mean):
    """Each window's finite values added one by one in lane order from +0
    (the arithmetic of every walk of windows up to 8), an infinity by the
    sign rule, NaN below min_periods: numpy adds whole arrays slot by slot,
    so each position gets exactly those operations."""
    n = len(x)
    pad = np.concatenate([np.full(window - 1, np.nan), x])
    s = np.zeros(n)
    with np.errstate(over="ignore", invalid="ignore"):
        for v in range(window):
            cell = pad[v:v + n]
            s = s + np.where(np.isfinite(cell), cell, 0.0)
    def counted(mask):
        c = np.concatenate([[0], np.cumsum(mask)])
        return c[1:] - c[np.maximum(0, np.arange(1, n + 1) - window)]
    valid, pinf, ninf = counted(~np.isnan(x)), counted(x == np.inf), counted(x == -np.inf)
    with np.errstate(invalid="ignore", divide="ignore"):
        value = s / valid if mean else s
    value = np.where(pinf > 0, np.where(ninf > 0, np.nan, np.inf), np.where(ninf > 0, -np.inf, value))
    return np.where(valid < min_periods, np.nan, value)


@pytest.mark.parametrize("method", ["ts_sum", "ts_mean"])
def test_long_windows_over_a_short_series_give_the_bits_of_the_row_walk(method):
    """Windows past 8 over series of 17 to 2049 values (their pieces side by
    side in one pack, each rebuilt at its start: where the processor has
    AVX-512, from one pass that finds the values and counts of the whole
    series), every min_periods, with few missing values, runs of missing
    values that empty windows (across a piece's start too), negative zeros,
    sums that overflow and an infinity: bit for bit against the same values
    as a column of a C-order panel walked row by row, strided, reversed,
    from an offset and in every vector width; and near bottleneck."""
    r = np.random.default_rng(29)
    for n in (17, 40, 99, 100, 255, 256, 257, 999, 1000, 1001, 1023, 1537, 2047, 2048, 2049):
        base = r.standard_normal(n) * 10.0 ** r.integers(-3, 4)
        kinds = {"few missing": np.where(r.random(n) < 0.05, np.nan, base),
                 "negative zeros": np.where(r.random(n) < 0.4, -0.0, np.where(r.random(n) < 0.1, np.nan, base))}
        x = kinds["few missing"].copy()
        for start in (0, n // 4 - 7, n // 2 - 30, 3 * n // 4 - 1, n - 40):
            x[max(0, start):max(0, start) + 35] = np.nan
        kinds["empty windows"] = x
        kinds["overflow"] = np.where(r.random(n) < 0.5, 1.5e308, -1.2e308)
        x = kinds["few missing"].copy()
        x[n // 3] = np.inf
        kinds["infinity"] = x
        for label, x in kinds.items():
            panel = np.ascontiguousarray(np.stack([x, x[::-1], x + 1.0], axis=1))
            shifted = np.concatenate([[0.0], x])[1:]
            for window in (9, 13, 20, 64, 250, 333, 700):
                if window > n:
                    continue
                for minp in sorted({0, 1, window // 2, window}):
                    call = lambda a, axis=-1: getattr(PyExpr(a), method)(window, min_periods=minp, axis=axis).value()
                    where = (n, label, window, minp)
                    with np.errstate(over="ignore", invalid="ignore"):
                        want = call(panel, 0)[:, 0]
                        got = {"strided": call(np.repeat(x, 3)[::3]), "reversed": call(np.ascontiguousarray(x[::-1])[::-1]),
                               "offset": call(shifted)}
                        for width, g in zip(("widest", "scalar", "avx2"), in_every_width(lambda: call(x))):
                            got[width] = g
                    for how, g in got.items():
                        assert same_bits(g, want), (*where, how)
                    if label == "few missing" and minp >= 1:
                        peer = getattr(bn, "move_" + method[3:])(x, window, min_count=minp)
                        scale = 1e-12 * window * np.nanmax(np.abs(x))
                        np.testing.assert_allclose(got["widest"], peer, rtol=1e-9, atol=scale, err_msg=str(where))


@pytest.mark.parametrize("method", ["ts_sum", "ts_mean"])
def test_short_windows_over_a_series_are_their_values_added_in_lane_order(method):
    """Windows 1 to 8 over series of 1 to 6150 values (in stretches of up to
    2048 in packs of eight where the processor has AVX-512, else packs of
    four, else one by one), every min_periods, with few and many missing
    values, a missing start, negative zeros, an infinity (also among the last
    cells of a stretch, which the next one's first windows reach), and sums
    that overflow,
    bit for bit against the values added in lane order; contiguous, strided,
    reversed, a column of a C-order matrix, rows of a matrix along axis 1 and
    from an offset, in every vector width; and against bottleneck."""
    r = np.random.default_rng(17)
    mean = method == "ts_mean"
    for n in (1, 5, 15, 16, 17, 23, 24, 31, 64, 100, 255, 256, 257, 1000, 1001, 1023, 2047, 2048, 2049, 4103, 6150):
        base = r.standard_normal(n) * 10.0 ** r.integers(-3, 4)
        kinds = {"few missing": np.where(r.random(n) < 0.05, np.nan, base),
                 "many missing": np.where(r.random(n) < 0.6, np.nan, base),
                 "negative zeros": np.where(r.random(n) < 0.4, -0.0, np.where(r.random(n) < 0.1, np.nan, base))}
        x = kinds["few missing"].copy()
        x[: min(n, 11)] = np.nan
        kinds["missing start"] = x
        x = kinds["few missing"].copy()
        x[n // 2] = np.inf
        kinds["infinity"] = x
        if n > 2048:
            x = kinds["few missing"].copy()
            x[2044] = -np.inf
            kinds["infinity before a stretch"] = x
        kinds["overflow"] = np.where(r.random(n) < 0.5, 1.5e308, -1.2e308)
        for label, x in kinds.items():
            spread = np.empty((n, 7))
            spread[:, 3] = x
            rows = np.ascontiguousarray(np.stack([x, x[::-1], x + 1.0]))
            shifted = np.concatenate([[0.0], x])[1:]
            for window in range(1, 9):
                for minp in sorted({0, 1, min(3, window), window}):
                    want = window_sums_in_lane_order(x, min(window, n), minp, mean)
                    call = lambda a, axis=-1: getattr(PyExpr(a), method)(window, min_periods=minp, axis=axis).value()
                    where = (n, label, window, minp)
                    with np.errstate(over="ignore", invalid="ignore"):
                        got = {"contiguous": call(x), "strided": call(np.repeat(x, 3)[::3]),
                               "reversed": call(np.ascontiguousarray(x[::-1])[::-1]), "column": call(spread[:, 3]),
                               "rows": call(rows)[0], "offset": call(shifted)}
                        for width, g in zip(("widest", "scalar", "avx2"), in_every_width(lambda: call(x))):
                            got[width] = g
                    for how, g in got.items():
                        assert same_bits(g, want), (*where, how)
                    if label in ("few missing", "missing start") and 1 <= minp <= window <= n and n > 11:
                        peer = getattr(bn, "move_" + method[3:])(x, window, min_count=minp)
                        # (bottleneck's running sum keeps the rounding of values that left)
                        scale = 1e-12 * window * np.nanmax(np.abs(x))
                        np.testing.assert_allclose(got["contiguous"], peer, rtol=1e-9, atol=scale, err_msg=str(where))


@pytest.mark.parametrize("method", ["ts_sum", "ts_mean"])
@pytest.mark.parametrize("n", [9, 300, 1000, 2500])
def test_an_infinity_anywhere_in_a_series_reaches_the_windows_that_hold_it(method, n):
    """One infinity (or a pair of opposite ones) at each place a stretch of
    short windows reads: the first and last cells, the cells about the
    starts of later stretches of 256 outputs (which the earlier stretch's
    last windows and the later one's first windows both reach), and the
    cells left over after the packs of four, with missing values about it;
    bit for bit against the values added in lane order, in every width."""
    r = np.random.default_rng(29)
    base = np.where(r.random(n) < 0.1, np.nan, r.standard_normal(n))
    spots = {0, 1, 2, 3, n - 4, n - 3, n - 2, n - 1}
    for start in range(256, n, 256):
        spots |= set(range(max(0, start - 9), min(n, start + 4)))
    for at in sorted(spots):
        for values in ([np.inf], [-np.inf], [np.inf, -np.inf]):
            x = base.copy()
            x[at:at + len(values)] = values[:n - at]
            for window in (2, 3, 5, 8):
                minp = 1
                want = window_sums_in_lane_order(x, min(window, n), minp, method == "ts_mean")
                got = in_every_width(lambda: getattr(PyExpr(x), method)(window, min_periods=minp).value())
                for width, g in zip(("widest", "scalar", "avx2"), got):
                    assert same_bits(g, want), (n, at, values, window, width)


@pytest.mark.parametrize("method", ["ts_sum", "ts_mean"])
def test_short_windows_down_narrow_panels_are_each_lanes_values_added_in_lane_order(method):
    """Windows 1 to 8 down the rows of C-order panels of 1 to 33 lanes (eight
    lanes a pack and the rest masked where the processor has AVX-512, a
    stretch of rows at a time), shorter than, as long as and longer than the
    window and than a stretch, every min_periods, with missing values,
    negative zeros, sums that overflow and infinities (one row's, or one
    lane's alone near a stretch's end): bit for bit against each lane's
    values added in lane order, in every vector width, with par, from rows
    further apart, backwards and beside another panel; and near
    bottleneck's running sums."""
    r = np.random.default_rng(41)
    mean = method == "ts_mean"
    for lanes in (1, 2, 4, 7, 8, 9, 10, 15, 16, 17, 30, 33):
        for n in (1, 3, 8, 9, 70, 205, 460):
            base = r.standard_normal((n, lanes)) * 10.0 ** r.integers(-3, 4)
            kinds = {"few missing": np.where(r.random((n, lanes)) < 0.05, np.nan, base),
                     "negative zeros": np.where(r.random((n, lanes)) < 0.4, -0.0,
                                                np.where(r.random((n, lanes)) < 0.2, np.nan, base))}
            x = kinds["few missing"].copy()
            x[n // 2, :] = np.inf
            x[n // 2, lanes // 2] = -np.inf
            kinds["infinite row"] = x
            x = kinds["few missing"].copy()
            x[min(n - 1, 203), lanes - 1] = -np.inf  # (the last lane of a masked pack)
            kinds["one infinity"] = x
            if n == 70:
                kinds["overflow"] = np.where(r.random((n, lanes)) < 0.5, 1.5e308, -1.2e308)
            for label, x in kinds.items():
                wider = np.full((n, lanes + 5), np.inf)
                wider[:, 2:2 + lanes] = x
                apart = np.repeat(x, 2, axis=0)[::2]
                with np.errstate(over="ignore"):
                    beside = np.ascontiguousarray(np.stack([x * 2.0, x], axis=1))  # (rows 2 lanes apart)
                backwards = np.ascontiguousarray(x[::-1])[::-1]
                for window in range(1, 9):
                    for minp in sorted({0, 1, min(3, window), window}):
                        want = np.stack([window_sums_in_lane_order(x[:, j], min(window, n), minp, mean)
                                         for j in range(lanes)], axis=1)
                        call = lambda a, par=False: getattr(PyExpr(a), method)(window, min_periods=minp, axis=0,
                                                                                par=par).value()
                        where = (lanes, n, label, window, minp)
                        with np.errstate(over="ignore", invalid="ignore"):
                            got = dict(zip(("widest", "scalar", "avx2"), in_every_width(lambda: call(x))))
                            got.update({"par": call(x, True), "inside a wider panel": call(wider[:, 2:2 + lanes]),
                                        "rows apart": call(apart), "backwards": call(backwards),
                                        "beside another panel": call(beside)[:, 1]})
                        for how, g in got.items():
                            assert same_bits(g, want), (*where, how)
                        if label == "few missing" and 1 <= minp <= window <= n:
                            peer = getattr(bn, "move_" + method[3:])(x, window, min_count=minp, axis=0)
                            scale = 1e-12 * window * np.nanmax(np.abs(x))
                            np.testing.assert_allclose(got["widest"], peer, rtol=1e-9, atol=scale, err_msg=str(where))


@pytest.mark.parametrize("method", ["ts_std", "ts_var", "ts_skew", "ts_kurt", "ts_ewm", "ts_cov"])
def test_rows_of_a_panel_give_every_lane_its_bits(method):
    """Down the rows of C-order panels (the lanes left over from the packs
    walked in one more pack over part of the one before; windows built in
    one go from the last rows held, a stretch of rows at a time), short
    windows and windows past 8, lanes shorter than a window and longer than
    a stretch, with missing values, infinities and far values in the lanes
    shared by two packs: every lane the bits it has alone, in every vector
    width and with par; and near pandas."""
    r = np.random.default_rng(43)
    for lanes in (4, 5, 6, 7, 8, 10, 11, 14):
        for n in (6, 130, 700):
            x = r.standard_normal((n, lanes)) * 10.0 ** r.integers(-3, 4)
            x[r.random((n, lanes)) < 0.1] = np.nan
            y = np.where(r.random((n, lanes)) < 0.1, np.nan, r.standard_normal((n, lanes)))
            infinite = x.copy()
            infinite[n // 2, lanes - 3:] = [np.inf, -np.inf, np.inf]
            infinite[n // 3, lanes - 4] = 1e200  # (squares that overflow)
            for label, a in {"plain": x, "infinities": infinite}.items():
                for window in (2, 3, 5, 8, 20):
                    def call(v, par=False, w=window):
                        args = (y if v.shape == y.shape else y[:, 0], w) if method == "ts_cov" else (w,)
                        return getattr(PyExpr(v), method)(*args, min_periods=1, axis=0, par=par).value()
                    with np.errstate(over="ignore", invalid="ignore"):
                        alone = np.stack([call(np.ascontiguousarray(a[:, j])) if method != "ts_cov" else
                                          getattr(PyExpr(a[:, j].copy()), method)(y[:, j].copy(), window, min_periods=1)
                                          .value() for j in range(lanes)], axis=1)
                        got = dict(zip(("widest", "scalar", "avx2"), in_every_width(lambda: call(a))))
                        got["par"] = call(a, True)
                    for how, g in got.items():
                        assert same_bits(g, alone), (lanes, n, label, window, how)
                    if label == "plain" and method in ("ts_std", "ts_var") and n > window:
                        want = getattr(pd.DataFrame(x).rolling(window, min_periods=1), method[3:])()
                        np.testing.assert_allclose(got["widest"], want.to_numpy(), rtol=1e-9, atol=1e-12,
                                                   err_msg=f"{lanes} {n} {window}")
