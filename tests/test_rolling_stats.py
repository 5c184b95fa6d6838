"""Rolling extremes, ranks, products, moments, normalisations, regression,
covariance and correlation against pandas and window-by-window references,
along every axis and layout, with missing values and infinities."""
import bottleneck as bn
import numpy as np
import pandas as pd
import pytest

from conftest import in_both_walks, in_every_width, layouts, layouts_all_axes, small_cells, window_sweep
from oracles import check_layouts
from oracles.rolling import (along, arg_extreme_places, by_window, geomean, pair_windows, prod, rank, references,
                             window_references, windows)
from vornix import PyDataDict, PyExpr, context

rng = np.random.default_rng(11)


def data(shape, nan_frac=0.2, inf_frac=0.0):
    a = rng.normal(50, 10, shape).round(3)
    a[rng.random(shape) < nan_frac] = np.nan
    if inf_frac:
        r = rng.random(shape)
        a[r < inf_frac] = np.inf
        a[(r >= inf_frac) & (r < 1.5 * inf_frac)] = -np.inf
    return a


STABLE = {"ts_var", "ts_std", "ts_skew", "ts_kurt", "ts_stable", "ts_meanstdnorm", "ts_reg", "ts_tsf",
          "ts_reg_slope", "ts_reg_intercept"}
CASES = [(1, 1), (2, 0), (3, 1), (3, 3), (7, 2), (30, 1), (80, 4)]


def call(name, arr, window, minp, axis, par, stable=False):
    method, _, opt = name.partition(" ")
    kw = dict(min_periods=minp, axis=axis, par=par)
    if name in STABLE:
        kw["stable"] = stable
    if method == "ts_rank":
        kw["pct"] = opt == "pct"
    return getattr(PyExpr(arr), method)(window, **kw).value()


@pytest.mark.parametrize("shape", [(60,), (25, 7), (4, 9, 5)], ids=str)
@pytest.mark.parametrize("name", list(references(1)))
def test_matches_references_in_every_layout(name, shape):
    a = data(shape)
    for window, minp in CASES:
        ref = references(minp)[name][0]
        for axis in range(a.ndim):
            check_layouts(lambda arr, ax, par, stable: call(name, arr, window, minp, ax, par, stable), layouts(a),
                          axis, along(ref, a, axis, window), [False, True] if name in STABLE else [False],
                          f"{name} w={window} minp={minp}")


@pytest.mark.parametrize("dtype", [np.float64, np.float32, np.int64, np.int32], ids=lambda d: d.__name__)
@pytest.mark.parametrize("name", list(window_references(1)))
def test_element_types_match_window_references_in_every_layout(name, dtype):
    # values 1 to 7 (many ties and windows without spread), infinities in
    # floats, windows of one value and longer than the lane, min_periods 0
    for a, window, minp, axis in window_sweep(dtype, 1, 7):
        want = along(window_references(minp)[name], a.astype(np.float64), axis, window)
        check_layouts(lambda arr, ax, par, stable: call(name, arr, window, minp, ax, par, stable), layouts_all_axes(a),
                      axis, want, [False, True] if name in STABLE else [False], f"w={window} minp={minp}")


ORDER = ["ts_min", "ts_max", "ts_argmin", "ts_argmax", "ts_rank", "ts_rank pct"]


def nullable_or_unsigned(a, kind):
    """The values of a (NaN missing) as an expression of the same shape: OptI64
    (whole numbers, missing as None), OptF64 (None and NaN both missing,
    infinities kept), OptF32 (from a pandas Float32 column, missing as None)
    or Usize (no missing value)."""
    if kind == "usize":
        return PyExpr(a.astype(np.int64)).cast("usize")
    if kind == "opt_f32":
        a = a.copy()
        a.flat[0] = np.nan
        return PyExpr(pd.Series(a.ravel(), dtype="Float32")).reshape(list(a.shape))
    cells = [None if np.isnan(v) and (kind == "opt_i64" or k % 2) else int(v) if kind == "opt_i64" else float(v)
             for k, v in enumerate(a.ravel())]
    cells[0] = None  # a list without None would be read as a plain type
    return PyExpr(cells).reshape(list(a.shape))


@pytest.mark.parametrize("kind", ["usize", "opt_i64", "opt_f64", "opt_f32"])
@pytest.mark.parametrize("name", ORDER)
def test_order_statistics_of_nullable_and_unsigned_inputs_match_window_references(name, kind):
    # values 1 to 7 (ties everywhere), missing values (None, and NaN in
    # nullable floats), windows of one value to longer than the lane,
    # min_periods 0 to 3, along every axis, also of the transposed array
    for seed, shape in enumerate([(40,), (6, 17), (3, 4, 11)]):
        a = small_cells(shape, np.float64, seed, 1, 7)
        if kind != "opt_f64":
            a[np.isinf(a)] = np.nan
        if kind == "usize":
            a = np.nan_to_num(a, nan=4.0)
        e = nullable_or_unsigned(a, kind)
        assert e.eval().dtype == {"usize": "Usize", "opt_i64": "OptI64", "opt_f64": "OptF64", "opt_f32": "OptF32"}[kind]
        if kind != "usize":
            a.flat[0] = np.nan  # the None put first
        method, _, opt = name.partition(" ")
        kw = {"pct": opt == "pct"} if method == "ts_rank" else {}
        for window in (1, 2, 3, 7, 100):
            for minp in (0, 1, 3):
                ref = window_references(minp)[name]
                for axis in range(a.ndim):
                    want = along(ref, a, axis, window)
                    for par in (False, True):
                        got = getattr(e, method)(window, minp, axis=axis, par=par, **kw).value()
                        np.testing.assert_array_equal(got, want, err_msg=f"w={window} minp={minp} axis={axis}")
                        if a.ndim > 1:  # the same lanes read across the transposed layout
                            flipped = getattr(e.t(), method)(window, minp, axis=a.ndim - 1 - axis, par=par, **kw)
                            np.testing.assert_array_equal(flipped.value().T, want)


@pytest.mark.parametrize("window, minp", [(1, 1), (2, 1), (3, 2), (10, 1), (50, 3), (50, 50), (400, 1)])
def test_order_statistics_match_bottleneck(window, minp):
    # few distinct values (ties everywhere), missing values and infinities,
    # lanes along axis 0; bottleneck counts places from the newest value (0)
    # and takes the newest of equal extremes, and ranks the newest value as
    # 2 (rank - 1) / (count - 1) - 1, 0 for a window of one value
    r = np.random.default_rng(32)
    a = r.integers(0, 5, (3000, 3)).astype(float)
    a[r.random(a.shape) < 0.2] = np.nan
    a[r.random(a.shape) < 0.02] = np.inf
    a[r.random(a.shape) < 0.02] = -np.inf
    e = PyExpr(a)
    np.testing.assert_array_equal(e.ts_min(window, minp).value(), bn.move_min(a, window, minp, axis=0))
    np.testing.assert_array_equal(e.ts_max(window, minp).value(), bn.move_max(a, window, minp, axis=0))
    # (bottleneck counts from the newest, even in a short window, and puts a
    # window of infinities and missing values at its newest place: finite
    # values here; its newest of equal extremes is ours once an extreme found
    # while the first window filled has left, from position 2 window - 2 on)
    full = np.arange(len(a)) >= max(window - 1, 2 * window - 2)
    f = np.where(np.isinf(a), 2.0, a)
    for name, theirs in (("ts_argmin", bn.move_argmin), ("ts_argmax", bn.move_argmax)):
        mine = getattr(PyExpr(f), name)(window, minp).value()
        np.testing.assert_array_equal(mine[full], window - theirs(f, window, minp, axis=0)[full])
    rank, pct = e.ts_rank(window, minp).value(), e.ts_rank(window, minp, pct=True).value()
    with np.errstate(invalid="ignore", divide="ignore"):
        count = np.round(rank / pct)
        norm = np.where(count > 1, 2 * (rank - 1) / np.maximum(count - 1, 1) - 1, np.where(np.isnan(rank), np.nan, 0.0))
    np.testing.assert_allclose(norm, bn.move_rank(a, window, minp, axis=0), rtol=1e-12, atol=1e-12)


def exact_order(cells, window, name):
    """ts_min/ts_max/ts_argmin/ts_argmax/ts_rank of one lane of Python ints or
    None, window by window in exact integer arithmetic (NaN for a missing
    newest value in ranks)."""
    out = []
    for i, y in enumerate(cells):
        lo = max(0, i - window + 1)
        win = [(k, v) for k, v in enumerate(cells[lo:i + 1], lo) if v is not None]
        if not win or (name.startswith("ts_rank") and y is None):
            out.append(np.nan)
            continue
        vals = [v for _, v in win]
        if name.startswith("ts_rank"):
            r = 1 + sum(v < y for v in vals) + (sum(v == y for v in vals) - 1) * 0.5
            out.append(r / len(vals) if name.endswith("pct") else r)
            continue
        best = min(vals) if name in ("ts_min", "ts_argmin") else max(vals)
        out.append(float(best))
    if name in ("ts_argmin", "ts_argmax"):
        return arg_extreme_places(cells, window, name == "ts_argmax")
    return np.array(out)


@pytest.mark.parametrize("kind", ["i64", "usize", "opt_i64"])
@pytest.mark.parametrize("name", ORDER)
def test_order_statistics_of_integers_beyond_doubles(name, kind):
    # a few neighbours of 2**62 (I64) or 2**63 (Usize: the top bit set) that
    # a double cannot tell apart, and the extreme values of the type; short
    # windows and windows long enough to be ranked in sorted stretches
    r = np.random.default_rng(5)
    if kind == "usize":
        cells = [int(v) for v in np.uint64(2**63) + r.integers(0, 6, 3000).astype(np.uint64)]
        cells[::97] = [2**64 - 1] * len(cells[::97])
        cells[50::89] = [0] * len(cells[50::89])
        e = PyExpr(np.array(cells, dtype=np.uint64).view(np.int64)).cast("usize")
    else:
        cells = [2**62 + int(v) for v in r.integers(0, 6, 3000)]
        cells[::97] = [2**63 - 1] * len(cells[::97])
        cells[50::89] = [-(2**63)] * len(cells[50::89])
        if kind == "opt_i64":
            cells = [None if m < 0.1 else v for m, v in zip(r.random(3000), cells)]
        e = PyExpr(cells) if kind == "opt_i64" else PyExpr(np.array(cells, dtype=np.int64))
    method, _, opt = name.partition(" ")
    kw = {"pct": opt == "pct"} if method == "ts_rank" else {}
    for window in (3, 40, 150, 1000):
        got = getattr(e, method)(window, 0, **kw).value()
        np.testing.assert_array_equal(got, exact_order(cells, window, name), err_msg=f"w={window}")


@pytest.mark.parametrize("name", ["ts_argmin", "ts_argmax", "ts_rank", "ts_rank pct"])
def test_places_and_ranks_of_neighbouring_integer_lanes_beyond_doubles_in_every_width(name):
    # lanes side by side (taken four at a time by the scans and ranks of
    # longer windows) of neighbours of 2**53 and 2**62 that a double cannot
    # tell apart, and the type's extremes: the exact order in every lane,
    # every width, with par, and along either axis of the transposed copy
    r = np.random.default_rng(53)
    near = np.array([2**53, 2**53 + 1, 2**53 - 1, 2**62, 2**62 + 1, 2**63 - 1, 2**63 - 2, -(2**63), -(2**63) + 1],
                    np.int64)
    a = r.choice(near, (90, 9))
    method, _, opt = name.partition(" ")
    kw = {"pct": opt == "pct"} if method == "ts_rank" else {}
    for window, minp in ((3, 1), (13, 1), (14, 5), (33, 0)):
        want = np.stack([exact_order([int(v) for v in a[:, j]], window, name) for j in range(a.shape[1])], axis=1)
        if minp > 1:
            counts = np.minimum(np.arange(1, len(a) + 1), window)
            want[counts < minp] = np.nan
        for par in (False, True):
            def every_form():
                return (getattr(PyExpr(a), method)(window, minp, par=par, **kw).value(),
                        getattr(PyExpr(np.ascontiguousarray(a.T)), method)(window, minp, axis=1, par=par, **kw).value().T)
            for forms in in_every_width(every_form):
                for got in forms:
                    np.testing.assert_array_equal(got, want, err_msg=f"w={window} minp={minp} par={par}")


@pytest.mark.parametrize("name", list(references(1)))
def test_infinities_enter_and_leave(name):
    # infinities are values: extremes and ranks order them, moments and
    # lines are NaN while one is in the window and recover once it has left
    a = data((300,), inf_frac=0.03)
    for window, minp in [(2, 1), (5, 2), (40, 1)]:
        ref = references(minp)[name][0]
        want = ref(a, window)
        got = call(name, a, window, minp, 0, False)
        if name in ("ts_var", "ts_std", "ts_skew", "ts_kurt"):
            # (pandas reads a window with an infinity as NaN, as here)
            want = np.where([np.isinf(v).any() for v, _, _ in windows(a, window)], np.nan, want)
        np.testing.assert_allclose(got, want, rtol=1e-9, atol=1e-9, err_msg=f"{name} w={window}")


def far_shift_beside_an_infinity(n, window, far):
    """A sparse lane whose first value, far from the rest, is the shift of the
    sums; an infinity enters before that value leaves and leaves itself when
    the window holds 1, 0, 0, 0."""
    p = window - 3
    x = np.full(n, np.nan)
    x[0], x[5], x[p] = far, 0.0, -np.inf
    x[p + 5] = 1.0
    x[p + window - 2:p + window + 1] = 0.0
    return x


@pytest.mark.parametrize("name", ["ts_skew", "ts_kurt"])
@pytest.mark.parametrize("window, n", [(9, 40), (9, 1000), (15, 100), (30, 1000)])
@pytest.mark.parametrize("far", [-414.0, 100.0])
@pytest.mark.parametrize("stable", [False, True])
def test_moments_where_the_last_infinity_leaves_a_window_far_from_the_shift(name, window, n, far, stable):
    # the step taking the infinity out is the first whose state may move its
    # shift to the window's values: read about the far shift, the fourth
    # powers had kept only a few digits (kurtosis 4.0012 for 4)
    x = far_shift_beside_an_infinity(n, window, far)
    want = window_references(1)[name](x, window)
    for a in (x, np.repeat(x[:, None], 5, axis=1)):
        got = getattr(PyExpr(a), name)(window, stable=stable).value()
        np.testing.assert_allclose(got, want if a.ndim == 1 else np.repeat(want[:, None], 5, axis=1),
                                   rtol=1e-12, atol=1e-12)


@pytest.mark.parametrize("name", ["ts_prod", "ts_prod_mean"])
def test_products_match_window_references(name):
    f = prod if name == "ts_prod" else geomean
    a = 1 + rng.normal(0, 0.3, (40, 6)).round(3)
    a[rng.random(a.shape) < 0.2] = np.nan
    a[3, 1] = 0.0
    a[10, 2] = -0.0
    a[20, 3] = np.inf
    a[25, 4] = -np.inf
    for window, minp in CASES:
        for axis in (0, 1):
            want = along(by_window(f, minp, 0 if name == "ts_prod" else 1), a, axis, window)
            for label, arr in layouts(a).items():
                seq = getattr(PyExpr(arr), name)(window, minp, axis, False).value()
                par = getattr(PyExpr(arr), name)(window, min_periods=minp, axis=axis - 2, par=True).value()
                assert seq.tobytes() == par.tobytes(), (label, axis)
                np.testing.assert_allclose(seq, want, rtol=1e-10, atol=0, err_msg=f"w={window} {label} {axis}")


@pytest.mark.parametrize("name", ["ts_cov", "ts_corr"])
def test_pairs_match_pandas(name):
    a, b = data((50, 5)), data((50, 5))
    stat = name[3:]
    for window, minp in CASES:
        want = np.column_stack([
            getattr(pd.Series(a[:, j]).rolling(window, min_periods=minp), stat)(pd.Series(b[:, j])).to_numpy()
            for j in range(5)])
        for la, x in layouts(a).items():
            for lb, y in layouts(b).items():
                for stable in (False, True):
                    seq = getattr(PyExpr(x), name)(y, window, minp, stable, 0, False).value()
                    par = getattr(PyExpr(x), name)(PyExpr(y), window, min_periods=minp, stable=stable, axis=-2,
                                                   par=True).value()
                    assert seq.tobytes() == par.tobytes(), (la, lb)
                    np.testing.assert_allclose(seq, want, rtol=1e-9, atol=1e-9,
                                               err_msg=f"{name} w={window} minp={minp} {la}/{lb}")
        # along axis 1 the lanes are the rows
        got = getattr(PyExpr(a.T), name)(b.T, window, minp, axis=1).value()
        np.testing.assert_allclose(got, want.T, rtol=1e-9, atol=1e-9)


@pytest.mark.parametrize("name", ["ts_cov", "ts_corr"])
def test_short_windows_of_pairs_missing_on_one_side(name):
    # windows up to 4 are rebuilt at every position: a pair missing on one
    # side only is missing, a window may start empty or empty out, and an
    # infinity makes every window that holds it NaN, in each slot of a pack
    # alone (beside a missing value it is a missing pair); the lone lane and
    # the lanes side by side give the same bits
    a, b = data((400, 6), nan_frac=0.15), data((400, 6), nan_frac=0.15)
    a[:9, 1] = np.nan  # windows empty at the lane start
    b[100:120, 2] = np.nan
    a[[50, 200], 3] = np.inf
    b[[51, 300], 4] = -np.inf
    # (each window from its own pairs: pandas' running sums lose digits where
    # a window's pairs lie nearly on a line, 2e-8 of a correlation of -1)
    stat = name[3:]
    for window in (1, 2, 3, 4):
        for minp in sorted({1, min(2, window)}):
            want = np.column_stack([pair_windows(stat, minp)(a[:, j], b[:, j], window) for j in range(6)])
            for la, x in layouts(a).items():
                got = getattr(PyExpr(x), name)(b, window, minp).value()
                np.testing.assert_allclose(got, want, rtol=1e-9, atol=1e-9,
                                           err_msg=f"{name} w={window} minp={minp} {la}")
                for j in range(6):
                    lone = getattr(PyExpr(x[:, j].copy()), name)(b[:, j].copy(), window, minp).value()
                    assert lone.tobytes() == np.ascontiguousarray(got[:, j]).tobytes(), (la, j, window)


@pytest.mark.parametrize("scale, shift", [(1.0, 0.0), (2.0, 1.0), (-3.0, 1e3), (1e-3, 5.0)])
@pytest.mark.parametrize("window", [3, 8, 50])
def test_a_lane_and_its_image_correlate_within_one(scale, shift, window):
    # rounding took half of these windows a unit past 1 (1.0000000000000002):
    # never past 1 in size, as pandas and numpy give them, in every walk
    x = data((3000, 2))
    y = scale * x + shift
    want = np.where(np.isnan(pd.DataFrame(x).rolling(window, min_periods=2).corr(pd.DataFrame(y)).to_numpy()),
                    np.nan, np.sign(scale))
    for stable in (False, True):
        lone = [PyExpr(x[:, 0].copy()).ts_corr(y[:, 0].copy(), window, 2, stable).value()[:, None]]
        for got in [PyExpr(x).ts_corr(y, window, 2, stable).value()] + lone:
            assert not (np.abs(got) > 1.0).any()
            np.testing.assert_allclose(got, want[:, :got.shape[1]], rtol=1e-9, atol=0)


@pytest.mark.parametrize("name", ["ts_cov", "ts_corr"])
@pytest.mark.parametrize("offset", [0.0, 1e6])
def test_pairs_after_far_values_have_left(name, offset):
    # values near the offset with far ones (1e12 to 1e15) in either lane:
    # once they have left, the windows after them are as exact as windows
    # summed afresh, in both modes
    r = np.random.default_rng(31)
    x = offset + r.normal(size=1500)
    y = 0.5 * x + r.normal(size=1500)
    x[r.random(1500) < 0.1] = np.nan
    x[500:503] = 1e15
    y[900] = -3e12
    x[1200] = 1e12
    for window in (3, 50):
        want = pair_windows(name[3:], 1)(x, y, window)
        for stable in (False, True):
            got = getattr(PyExpr(x), name)(y, window, stable=stable).value()
            np.testing.assert_allclose(got, want, rtol=1e-8, atol=0, err_msg=f"w={window} stable={stable}")


@pytest.mark.parametrize("ta, tb", [(np.float64, np.float64), (np.float32, np.int64), (np.int32, np.float64),
                                    (np.int64, np.int32)], ids=lambda d: d.__name__)
def test_pairs_of_element_types_match_window_references_in_every_layout(ta, tb):
    a, b = small_cells((5, 23), ta, 3, 1, 7), small_cells((5, 23), tb, 4, 1, 7)
    for window in (1, 2, 5, 100):
        for minp in (0, 2):
            for stat in ("cov", "corr"):
                ref = pair_windows(stat, minp)
                want = np.stack([ref(x, y, window) for x, y in zip(a.astype(float), b.astype(float))])
                for la, x in layouts_all_axes(a).items():
                    for lb, y in layouts_all_axes(b).items():
                        for stable in (False, True):
                            m = getattr(PyExpr(x), "ts_" + stat)
                            seq = m(y, window, minp, stable, 1, False).value()
                            par = m(y, window, min_periods=minp, stable=stable, axis=-1, par=True).value()
                            assert seq.tobytes() == par.tobytes(), (la, lb)
                            np.testing.assert_allclose(seq, want, rtol=1e-9, atol=1e-9,
                                                       err_msg=f"{stat} w={window} minp={minp} {la}/{lb}")


def test_pairs_broadcast_and_follow_the_receiver():
    a = data((30, 4))
    col = data((30, 1))
    want = np.column_stack([pd.Series(a[:, j]).rolling(5, 1).cov(pd.Series(col[:, 0])).to_numpy() for j in range(4)])
    np.testing.assert_allclose(PyExpr(a).ts_cov(col, 5).value(), want, rtol=1e-9, atol=1e-9)
    # a lane of the receiver's rows against a matching 1-d operand, along axis 1
    row = data((4,))
    got = PyExpr(a).ts_corr(row, 3, axis=1).value()
    want = np.vstack([pd.Series(a[i]).rolling(3, min_periods=1).corr(pd.Series(row)).to_numpy() for i in range(30)])
    np.testing.assert_allclose(got, want, rtol=1e-9, atol=1e-9)
    assert PyExpr(np.asfortranarray(a)).ts_cov(a, 3).value().flags.f_contiguous
    assert PyExpr(a).ts_cov(np.asfortranarray(a), 3).value().flags.c_contiguous
    # element types mix; an operand given as a list works like an array
    i32 = np.arange(10, dtype=np.int32)
    f32 = (np.arange(10) ** 2).astype(np.float32)
    np.testing.assert_allclose(PyExpr(i32).ts_corr(f32, 4).value(),
                               pd.Series(i32, dtype=float).rolling(4, 1).corr(pd.Series(f32, dtype=float)))
    np.testing.assert_allclose(PyExpr(i32).ts_cov(list(range(10)), 3).value()[2:], 1.0)
    e = PyExpr(data((20,)))
    np.testing.assert_allclose(e.ts_cov(e, 4).value(), e.ts_var(4).value(), rtol=1e-12, equal_nan=True)
    # a single value as the operand: no covariance, no correlation
    x = data((20,), nan_frac=0) + 1e6
    for other in (3.0, np.float64(3.0), PyExpr(np.array(2.5))):
        for stable in (False, True):
            cov = PyExpr(x).ts_cov(other, 4, 1, stable).value()
            assert np.isnan(cov[0]) and (cov[1:] == 0).all()
            assert np.isnan(PyExpr(x).ts_corr(other, 4, 1, stable).value()).all()


@pytest.mark.parametrize("dtype", [np.int32, np.int64])
@pytest.mark.parametrize("name", ["ts_cov", "ts_corr"])
def test_pairs_of_extreme_integers_do_not_wrap(name, dtype):
    # the centre of integer values is taken as a double: no wrap-around
    info = np.iinfo(np.int32)  # (beyond 2^53 an int64 is not a double anyway)
    a = rng.choice([info.min, info.max, 0, -7, 12], 200).astype(dtype)
    b = rng.choice([info.min, info.max, 3, 5], 200).astype(dtype)
    stat = name[3:]
    for window in (2, 5, 40):
        want = getattr(pd.Series(a, dtype=float).rolling(window, 1), stat)(pd.Series(b, dtype=float)).to_numpy()
        for stable in (False, True):
            got = getattr(PyExpr(a), name)(b, window, 1, stable).value()
            np.testing.assert_allclose(got, want, rtol=1e-9, atol=1e-9 * (1 if name == "ts_corr" else 2.0**62),
                                       err_msg=f"w={window} stable={stable}")


def test_pairs_of_empty_operands_need_no_axis():
    for name in ("ts_cov", "ts_corr"):
        assert getattr(PyExpr(np.zeros((0, 5))), name)(np.zeros((0, 5)), 3, axis=7).value().shape == (0, 5)


def test_pair_errors():
    with pytest.raises(ValueError, match="IncompatibleShape"):
        PyExpr(np.ones(3)).ts_cov(np.ones(4), 2).eval()
    for other in (PyExpr([1.0, None]), np.array([True, False]), PyExpr(np.arange(2)).cast("usize")):
        with pytest.raises(TypeError, match="not implemented: Not supported dtype in match_exprs"):
            PyExpr(np.ones(2)).ts_corr(other, 2).eval()
    with pytest.raises(TypeError, match="Not supported dtype"):
        PyExpr([1.0, None]).ts_cov(np.ones(2), 2).eval()
    # a bad window is reported before the operand is looked at
    with pytest.raises(OverflowError):
        PyExpr(np.ones(2)).ts_cov(object(), -2)
    with pytest.raises(TypeError, match="stable"):
        PyExpr(np.ones(2)).ts_corr(np.ones(2), 2, 1, 1)
    with pytest.raises(TypeError, match="window"):
        PyExpr(np.ones(2)).ts_cov(np.ones(2))
    assert PyExpr.ts_cov.__text_signature__ == "($self, other, window, min_periods=1, stable=False, axis=0, par=False)"


@pytest.mark.parametrize("method,args,sig", [
    ("ts_min", (), "($self, window, min_periods=1, axis=0, par=False)"),
    ("ts_rank", (), "($self, window, min_periods=1, pct=False, axis=0, par=False)"),
    ("ts_prod_mean", (), "($self, window, min_periods=1, axis=0, par=False)"),
    ("ts_meanstdnorm", (), "($self, window, min_periods=1, stable=False, axis=0, par=False)"),
    ("ts_corr", (np.ones(3),), "($self, other, window, min_periods=1, stable=False, axis=0, par=False)"),
])
def test_signatures_and_bad_arguments(method, args, sig):
    assert getattr(PyExpr, method).__text_signature__ == sig
    m = getattr(PyExpr(np.ones(3)), method)
    with pytest.raises(OverflowError):
        m(*args, -1)
    with pytest.raises(TypeError, match="window"):
        m(*args, 2.5)
    with pytest.raises(TypeError, match="par"):
        m(*args, 2, par=1)
    with pytest.raises(ValueError, match="out of bounds"):
        m(*args, 2, axis=1).eval()
    with pytest.raises(TypeError, match="not implemented: Not supported dtype in match_exprs"):
        getattr(PyExpr(np.array([True, False, True])), method)(*args, 2).eval()
    assert m(*args, 2, axis=-1).eval().dtype == "F64"


ALL = ["ts_min", "ts_max", "ts_argmin", "ts_argmax", "ts_minmaxnorm", "ts_rank", "ts_prod", "ts_prod_mean",
       "ts_var", "ts_std", "ts_skew", "ts_kurt", "ts_stable", "ts_meanstdnorm", "ts_reg", "ts_tsf", "ts_reg_slope",
       "ts_reg_intercept"]


@pytest.mark.parametrize("method", ALL)
def test_degenerate_windows_and_empty_inputs(method):
    m = getattr(PyExpr(np.arange(5.0)), method)
    assert np.isnan(m(0).value()).all()  # window 0
    assert np.isnan(m(3, 4).value()).all()  # min_periods above the window
    assert np.isnan(m(9, 6).value()).all()  # ... and above the lane
    got = m(0, 0).value()  # a window of no position: the empty window's value
    assert (got == 1.0).all() if method == "ts_prod" else np.isnan(got).all()
    assert getattr(PyExpr(np.zeros((0, 4))), method)(3, axis=7).value().shape == (0, 4)
    # a window longer than the lane is the lane's expanding window
    x = data((12,), nan_frac=0)
    np.testing.assert_array_equal(getattr(PyExpr(x), method)(50).value(), getattr(PyExpr(x), method)(12).value())


@pytest.mark.parametrize("method", ALL)
def test_element_types(method):
    ints = np.array([5, 3, 3, 7, 1, 4, 9, 2], dtype=np.int64)
    want = getattr(PyExpr(ints.astype(float)), method)(3).value()
    for arr in (ints.astype(np.int32), ints, ints.astype(np.float32), PyExpr(ints).cast("usize"),
                PyExpr(list(ints)), PyExpr([float(v) for v in ints])):
        e = arr if isinstance(arr, PyExpr) else PyExpr(arr)
        got = getattr(e, method)(3).eval()
        assert got.dtype == "F64"
        np.testing.assert_allclose(got.value(), want, rtol=1e-12, equal_nan=True)
    # None is a missing value like NaN
    holes = [5.0, None, 3.0, 7.0, None, 4.0]
    nans = np.array([5.0, np.nan, 3.0, 7.0, np.nan, 4.0])
    np.testing.assert_array_equal(getattr(PyExpr(holes), method)(3).value(), getattr(PyExpr(nans), method)(3).value())
    np.testing.assert_array_equal(getattr(PyExpr([5, None, 3, 7, None, 4]), method)(3).value(),
                                  getattr(PyExpr(nans), method)(3).value())


def test_integers_compare_exactly():
    # beyond 2^53 the values differ only as integers
    i = np.array([2**62 + 1, 2**62, 2**62 + 3, 2**62 + 3], dtype=np.int64)
    np.testing.assert_array_equal(PyExpr(i).ts_argmin(3).value(), [1, 2, 2, 1])
    np.testing.assert_array_equal(PyExpr(i).ts_rank(4).value(), [1, 1, 3, 3.5])
    np.testing.assert_array_equal(PyExpr(i).ts_minmaxnorm(3).value(), [np.nan, 0, 1, 1])
    big = np.array([-(2**63), 2**63 - 1, 0], dtype=np.int64)
    np.testing.assert_array_equal(PyExpr(big).ts_minmaxnorm(3).value(), [np.nan, 1, 0.5])
    np.testing.assert_array_equal(PyExpr(np.array([-2000000000, 2000000000, 0], dtype=np.int32))
                                  .ts_minmaxnorm(3).value(), [np.nan, 1, 0.5])
    np.testing.assert_array_equal(PyExpr(big).ts_max(2).value(), [-(2.0**63), 2.0**63, 2.0**63])


def test_extremes_hand_cases():
    x = np.array([3, 1, 2, 1, 4, 5, 6, 0.5])
    np.testing.assert_array_equal(PyExpr(x).ts_min(3).value(), [3, 1, 1, 1, 1, 1, 4, 0.5])
    np.testing.assert_array_equal(PyExpr(x).ts_max(3).value(), [3, 3, 3, 2, 4, 5, 6, 6])
    np.testing.assert_array_equal(PyExpr(x).ts_argmin(3).value(), [1, 2, 2, 3, 2, 1, 1, 3])
    np.testing.assert_array_equal(PyExpr(x).ts_argmax(3).value(), [1, 1, 1, 2, 3, 3, 3, 2])
    # among equal extremes: while the window fills the first found stays; then
    # an entering equal value takes over, and a window that lost its extreme
    # finds the newest of them
    ties = np.array([2.0, 2, 1, 2, 3, 3])
    for values, method, window, minp, want in [
            (ties, "ts_argmax", 4, 1, [1, 1, 1, 4, 4, 4]),
            (ties, "ts_argmin", 4, 1, [1, 1, 3, 3, 2, 1]),
            (np.full(5, 5.0), "ts_argmax", 3, 1, [1, 1, 3, 3, 3]),
            (np.full(5, 5.0), "ts_argmin", 9, 1, [1, 1, 1, 1, 5]),  # the window clamped to the lane
            (np.array([2.0, 2, 9, 9, 9, 9]), "ts_argmin", 4, 1, [1, 1, 1, 1, 1, 4]),  # the first 2 while it stays
            (np.array([1.0, np.nan, 3, np.nan, 2, 2]), "ts_argmin", 3, 2, [np.nan, np.nan, 1, np.nan, 3, 3]),
            (np.array([0.0, -0.0]), "ts_argmin", 2, 1, [1, 2]),
            (np.array([-0.0, 0.0, -0.0]), "ts_argmax", 3, 1, [1, 1, 3])]:
        for arr in (values, values.astype(np.float32), values[::-1].copy()[::-1]):
            got = getattr(PyExpr(arr), method)(window, minp).value()
            np.testing.assert_array_equal(got, want, err_msg=f"{method} {values} {window}")
        if not np.isnan(values).any():
            got = getattr(PyExpr(values.astype(np.int64)), method)(window, minp).value()
            np.testing.assert_array_equal(got, want, err_msg=f"{method} {values} {window} i64")
    # infinities are the extremes they are; a window without a valid value has none
    inf = np.inf
    np.testing.assert_array_equal(PyExpr(np.array([inf, inf, inf])).ts_min(2).value(), [inf, inf, inf])
    np.testing.assert_array_equal(PyExpr(np.array([-inf, 1.0])).ts_max(2).value(), [-inf, 1])
    np.testing.assert_array_equal(PyExpr(np.array([np.nan, np.nan, 1.0])).ts_argmin(2, 0).value(),
                                  [np.nan, np.nan, 2])
    np.testing.assert_array_equal(PyExpr(np.array([np.nan, 2.0])).ts_min(1, 0).value(), [np.nan, 2])
    # signed zeros: -0 below +0, as in the reductions, whatever their order
    mins = PyExpr(np.array([0.0, -0.0, 5.0, 0.0, -0.0, 0.0])).ts_min(2).value()
    assert list(np.signbit(mins)) == [False, True, True, False, True, True]
    maxs = PyExpr(np.array([-0.0, 0.0, -0.0])).ts_max(2).value()
    assert list(np.signbit(maxs)) == [True, False, False]
    np.testing.assert_array_equal(PyExpr(np.array([3.0, 1, 2, 5, 4, 4])).ts_minmaxnorm(3).value(),
                                  [np.nan, 0, 0.5, 1, 2 / 3, 0])
    np.testing.assert_array_equal(PyExpr(np.array([1.0, np.inf, 2])).ts_minmaxnorm(3).value(), [np.nan, np.nan, 0])


@pytest.mark.parametrize("window", [2, 3, 4, 7, 10, 11, 16, 17, 40])
def test_extremes_of_a_long_lane_with_ties_match_numpy(window):
    """One lane long enough to be read in several stretches, of few distinct
    values (ties everywhere) and missing values: the extremes of every
    window and their places (counted from 1 at the window's first
    position), whether the windows are compared one by one or by blocks."""
    a = rng.integers(0, 6, 70_000).astype(float)
    a[rng.random(a.size) < 0.1] = np.nan
    a[:5] = np.nan
    for sign, ext, arg in ((1, "ts_min", "ts_argmin"), (-1, "ts_max", "ts_argmax")):
        want, place = extremes_of_windows(a, window, sign)
        np.testing.assert_array_equal(getattr(PyExpr(a), ext)(window).value(), want, err_msg=ext)
        np.testing.assert_array_equal(getattr(PyExpr(a), arg)(window).value(), place, err_msg=arg)


def extremes_of_windows(a, window, sign):
    """The extremes (sign 1: minima, -1: maxima) of the windows of one lane
    and their places (counted from 1 at the window's first position), NaN
    where a window holds no value."""
    win = np.lib.stride_tricks.sliding_window_view(np.concatenate([np.full(window - 1, np.nan), a]), window)
    valid = ~np.isnan(win)
    some = valid.any(axis=1)
    keyed = np.where(valid, sign * win, np.inf)
    want = np.where(some, sign * keyed.min(axis=1), np.nan)
    place = arg_extreme_places(a, window, sign < 0)
    return want, place


@pytest.mark.parametrize("window", [8, 9, 11, 12, 13, 15, 17, 22, 26, 27, 30, 31, 32, 45, 53, 56, 57, 64, 250, 999, 1500])
def test_extremes_of_one_lane_by_blocks_match_numpy_in_every_width(window):
    """One lane compared by blocks or by eights of rows (windows of every
    length modulo eight, on both sides of where the walks change), of lengths
    around whole blocks and eights and longer than one stretch of keys, with
    runs of missing values that empty windows, both infinities and signed
    zeros (-0 below +0), every min_periods: the extremes numpy gives, the same
    in every vector width and layout and with par, and as an int64 copy gives
    them."""
    r = np.random.default_rng(window)
    longer = {70001} if window <= 57 else set()
    for n in sorted({1, 7, 8, 9, window - 1, window, window + 1, 2 * window - 3, 2 * window + 8, 1000, 1100} | longer):
        if n < 1:
            continue
        a = r.standard_normal(n).round(1)  # (ties)
        a[r.random(n) < 0.05] = np.nan
        start = r.integers(0, n)
        a[start:start + window + 3] = np.nan
        a[r.random(n) < 0.02] = np.inf
        a[r.random(n) < 0.02] = -np.inf
        a[r.random(n) < 0.1] = 0.0
        a[r.random(n) < 0.1] = -0.0
        # (numpy's minimum of the two zeros is either: -0 as the smallest
        # negative subnormal, in an oracle of values without them)
        keyed = np.where((a == 0) & np.signbit(a), -5e-324, a)
        for sign, ext in ((1, "ts_min"), (-1, "ts_max")):
            for minp in sorted({0, 1, 5, window}):
                with np.errstate(invalid="ignore"):
                    want, _ = extremes_of_windows(keyed, window, sign)
                    counts = np.convolve(~np.isnan(a), np.ones(window), "full")[:n]
                want = np.where(want == -5e-324, -0.0, want)
                want = np.where(counts >= max(minp, 1), want, np.nan)
                call = lambda x: getattr(PyExpr(x), ext)(window, minp).value()
                got = {"contiguous": call(a), "strided": call(np.repeat(a, 3)[::3]), "reversed": call(a[::-1].copy()[::-1]),
                       "column": call(np.asfortranarray(np.stack([a, a], axis=1)))[:, 0],
                       "par": getattr(PyExpr(a), ext)(window, minp, par=True).value()}
                got.update(zip(("widest", "scalar", "avx2"), in_every_width(lambda: call(a))))
                for how, g in got.items():
                    assert g.tobytes() == want.tobytes(), (n, ext, minp, how)
                ints = np.where(np.isnan(a), 0, np.where(np.isinf(a), np.sign(a) * 2**62, a * 10)).astype(np.int64)
                ints[np.isnan(a)] = 2**63 - 1 if sign == 1 else -2**63
                w_int = getattr(PyExpr(ints), ext)(window, minp).value()
                with np.errstate(invalid="ignore"):
                    ref, _ = extremes_of_windows(np.where(np.isnan(a), np.nan, ints.astype(float)), window, sign)
                full = counts >= max(minp, 1)
                np.testing.assert_array_equal(w_int[full], ref[full], err_msg=f"int64 {n} {ext} {minp}")


@pytest.mark.parametrize("window", [2, 3, 4, 7])
@pytest.mark.parametrize("lanes", [3, 8, 13])
def test_extremes_of_neighbouring_lanes_with_ties_match_numpy(window, lanes):
    """Lanes beside each other in memory, read row by row (short windows are
    compared directly, longer ones by blocks; lane counts around the width
    of a vector): every lane's extremes and places as it alone gives them."""
    a = rng.integers(0, 4, (3000, lanes)).astype(float)
    a[rng.random(a.shape) < 0.15] = np.nan
    a[:4, 0] = np.nan
    for sign, ext, arg in ((1, "ts_min", "ts_argmin"), (-1, "ts_max", "ts_argmax")):
        got = getattr(PyExpr(a), ext)(window, axis=0).value()
        places = getattr(PyExpr(a), arg)(window, axis=0).value()
        for j in range(lanes):
            want, place = extremes_of_windows(a[:, j], window, sign)
            np.testing.assert_array_equal(got[:, j], want, err_msg=f"{ext} lane {j}")
            np.testing.assert_array_equal(places[:, j], place, err_msg=f"{arg} lane {j}")


def test_rank_hand_cases():
    x = [1.0, 3, 2, 2, None, 2, 5]
    np.testing.assert_array_equal(PyExpr(x).ts_rank(3).value(), [1, 2, 2, 1.5, np.nan, 1.5, 2])
    np.testing.assert_allclose(PyExpr(x).ts_rank(3, pct=True).value(), [1, 1, 2 / 3, 0.5, np.nan, 0.75, 1])
    np.testing.assert_array_equal(PyExpr(x).ts_rank(3, 2).value(), [np.nan, 2, 2, 1.5, np.nan, 1.5, 2])
    np.testing.assert_array_equal(PyExpr(np.full(5, 4.0)).ts_rank(5).value(), [1, 1.5, 2, 2.5, 3])
    np.testing.assert_array_equal(PyExpr(np.array([0.0, -0.0])).ts_rank(2).value(), [1, 1.5])
    # the same in windows long enough to be compared as doubles
    z = np.tile([0.0, -0.0, np.nan, -np.inf, np.inf, 1.0], 50)
    for window in (30, 120):
        got = PyExpr(z).ts_rank(window).value()
        np.testing.assert_array_equal(got, by_window(rank(False), 1, 0)(z, window))
        assert got.tobytes() == PyExpr(z.astype(np.float32)).ts_rank(window).value().tobytes()
        assert got.tobytes() == PyExpr(np.tile(z, (3, 1)).T).ts_rank(window).value()[:, 1].tobytes()


@pytest.mark.parametrize("window", [5, 40, 150, 300, 2000])
def test_rank_of_long_windows_matches_pandas(window):
    # long windows are ranked by counting in sorted stretches, short ones
    # directly (as integer keys, or as doubles from about 100 values on)
    x = rng.integers(0, 50, 6000).astype(float)  # many ties
    x[rng.random(6000) < 0.1] = np.nan
    s = pd.Series(x).rolling(window, min_periods=1)
    got = PyExpr(x).ts_rank(window).value()
    want = s.rank().to_numpy().copy()
    want[np.isnan(x)] = np.nan
    np.testing.assert_allclose(got, want, rtol=1e-12)
    pct = s.rank(pct=True).to_numpy().copy()
    pct[np.isnan(x)] = np.nan
    np.testing.assert_allclose(PyExpr(x).ts_rank(window, pct=True).value(), pct, rtol=1e-12)


def test_moments_hand_cases():
    np.testing.assert_allclose(PyExpr(np.array([0.0, 0, 0, 1])).ts_skew(4).value(), [np.nan, np.nan, 0, 2])
    np.testing.assert_allclose(PyExpr(np.array([0.0, 0, 0, 1])).ts_kurt(4).value()[3], 4.0)
    np.testing.assert_allclose(PyExpr(np.array([1.0, 2, 3, 4])).ts_kurt(4).value()[3], -1.2)
    # a window of equal values has no spread: exactly 0, also after other values
    x = np.array([1.3, 5.7, 2.2, 2.2, 2.2, 2.2])
    assert (PyExpr(x).ts_var(3).value()[4:] == 0).all()
    assert (PyExpr(x).ts_std(3, stable=True).value()[4:] == 0).all()
    assert np.isnan(PyExpr(x).ts_stable(3).value()[4:]).all()
    assert np.isnan(PyExpr(x).ts_meanstdnorm(3).value()[4:]).all()
    np.testing.assert_allclose(PyExpr(np.array([1.0, 2, 3, np.nan, 5])).ts_stable(3, 2).value(),
                               [np.nan, 2.1213203435596424, 2, 3.5355339059327373, 2.82842712474619])
    np.testing.assert_allclose(PyExpr(np.array([1.0, 2, 3, np.nan, 5])).ts_meanstdnorm(3, 2).value(),
                               [np.nan, 0.7071067811865475, 1, np.nan, 0.7071067811865475])


@pytest.mark.parametrize("window", [3, 6, 13])
def test_equal_values_among_missing_values_and_infinities(window):
    # runs of equal values far from zero, broken by missing values and
    # infinities, in lanes whose windows start empty (the first values to
    # enter are missing or infinite): a window whose finite values are all
    # equal has no spread exactly, a window with an infinity is NaN, and the
    # others are the spread of their values (short lanes walk alone, long
    # ones in pieces side by side)
    for n in (40, 400):
        x = 1e9 + np.repeat(rng.choice([2.5, 7.0], n), rng.integers(1, 16, n))[:n]
        x[:4] = [np.nan, np.inf, np.nan, -np.inf]
        r = rng.random(n)
        x[4:][r[4:] < 0.15] = np.nan
        x[4:][r[4:] > 0.97] = np.inf
        want = np.full(n, np.nan)
        for i, (v, ok, _) in enumerate(windows(x, window)):
            if len(ok) >= 2 and not np.isinf(v).any():
                want[i] = np.var(ok - 1e9, ddof=1)
        for stable in (False, True):
            got = PyExpr(x).ts_var(window, 1, stable).value()
            np.testing.assert_array_equal(np.isnan(got), np.isnan(want), err_msg=f"n={n} stable={stable}")
            assert (got[want == 0] == 0).all(), (n, stable)
            np.testing.assert_allclose(got, want, rtol=1e-9, equal_nan=True, err_msg=f"n={n} stable={stable}")
            flat = np.isnan(PyExpr(x).ts_stable(window, 1, stable).value())
            np.testing.assert_array_equal(flat, np.isnan(want) | (want == 0))


def test_line_hand_cases():
    x = np.array([1.0, 2, 4, 7, 11])
    np.testing.assert_allclose(PyExpr(x).ts_reg(3).value(), [np.nan, 2, 23 / 6, 41 / 6, 65 / 6])
    np.testing.assert_allclose(PyExpr(x).ts_tsf(3).value(), [np.nan, 3, 16 / 3, 28 / 3, 43 / 3])
    np.testing.assert_allclose(PyExpr(x).ts_reg(10).value(), [np.nan, 2, 23 / 6, 6.5, 10])
    y = np.array([3.0, 1, 4, 1, 5])
    np.testing.assert_allclose(PyExpr(y).ts_reg_slope(3, 2).value(), [np.nan, -2, 0.5, 0, 0.5], atol=1e-15)
    np.testing.assert_allclose(PyExpr(y).ts_reg_intercept(3, 2).value(), [np.nan, 5, 5 / 3, 2, 7 / 3])
    # a missing value takes no rank
    np.testing.assert_allclose(PyExpr(np.array([1.0, np.nan, 3])).ts_reg_slope(3).value()[2], 2)
    np.testing.assert_allclose(PyExpr([1.0, None, np.nan, 4]).ts_reg_intercept(4).value()[3], -2)
    # a count beyond 2^26: the centred sum of squared ranks in closed form
    long = np.arange(1, 60001, dtype=float)
    assert PyExpr(long).ts_reg_slope(60000).value()[-1] == pytest.approx(1, rel=1e-12)
    assert PyExpr(long).ts_reg_intercept(60000).value()[-1] == pytest.approx(0, abs=1e-6)


def test_product_hand_cases():
    np.testing.assert_array_equal(PyExpr(np.array([1.0, 2, 4, 8])).ts_prod(3).value(), [1, 2, 8, 64])
    np.testing.assert_allclose(PyExpr(np.array([1.0, 2, 4, 8])).ts_prod_mean(3).value(), [1, 2**0.5, 2, 4])
    np.testing.assert_array_equal(PyExpr(np.array([2.0, 0, 3, 4, 5])).ts_prod(3).value(), [2, 0, 0, 0, 60])
    np.testing.assert_array_equal(PyExpr(np.array([-2.0, 8])).ts_prod_mean(3).value(), [-2, np.nan])
    inf = np.inf
    np.testing.assert_array_equal(PyExpr(np.array([2.0, inf, -3, 4, 5])).ts_prod(3).value(),
                                  [2, inf, -inf, -inf, -60])
    np.testing.assert_array_equal(PyExpr(np.array([2.0, inf, 0, 4])).ts_prod(2).value(), [2, inf, np.nan, 0])
    np.testing.assert_array_equal(PyExpr(np.array([np.nan, np.nan])).ts_prod(2, 0).value(), [1, 1])
    # integers are multiplied as doubles: no wrap-around
    np.testing.assert_array_equal(PyExpr(np.array([2**40, 2**40], dtype=np.int64)).ts_prod(2).value(),
                                  [2.0**40, 2.0**80])


@pytest.mark.parametrize("lane", [
    [-0.0, 2.0, 3.0],
    [-1.0, 0.0, 2.0, -0.0, -3.0, 4.0],
    [0.0, -0.0, -0.0, 5.0, -0.0],
    [np.nan, -0.0, np.nan, -2.0, 0.0, np.nan],
    # long enough for windows that slide rather than being multiplied afresh
    np.random.default_rng(7).choice([0.0, -0.0, 1.0, -1.0, 2.0, -0.5, np.nan], 80),
])
def test_products_with_a_zero_are_zeros_signed_as_numpy_multiplies(lane):
    a = np.column_stack([lane, -np.array(lane), np.array(lane)[::-1]])
    for window in (1, 2, 3, 4, 11, 30):
        for axis in (0, 1):
            want = along(by_window(prod, 0, 0), a, axis, window)
            for label, arr in layouts_all_axes(a).items():
                for par in (False, True):
                    got = PyExpr(arr).ts_prod(window, 0, axis=axis, par=par).value()
                    np.testing.assert_array_equal(got, want)
                    np.testing.assert_array_equal(np.signbit(got), np.signbit(want), err_msg=f"{window} {axis} {label}")


def test_geometric_mean_over_the_whole_exponent_range():
    # products far beyond the double range, values of one window's mean exact
    x = 10.0 ** rng.uniform(-300, 300, 600)
    x[rng.random(600) < 0.1] = np.nan
    assert PyExpr(x).ts_prod_mean(1).value().tobytes() == x.tobytes()
    logs = pd.Series(np.log(x))
    for window in (2, 7, 50):
        want = np.exp(logs.rolling(window, min_periods=1).mean().to_numpy())
        np.testing.assert_allclose(PyExpr(x).ts_prod_mean(window).value(), want, rtol=1e-11)
    assert PyExpr(np.array([5e-324, 3.0])).ts_prod_mean(1).value().tolist() == [5e-324, 3.0]


# ---------------------------------------------------------------- the faults of running sums


def test_fewer_values_than_a_statistic_needs_give_nan():
    # one valid value left after removals: no spread, no line, no pair
    x = np.array([3.3, 10.1, np.nan, np.nan, 5.0, np.nan])
    for method in ["ts_var", "ts_std", "ts_stable", "ts_meanstdnorm", "ts_reg", "ts_tsf", "ts_reg_slope",
                   "ts_reg_intercept"]:
        for stable in (False, True):
            got = getattr(PyExpr(x), method)(2, 1, stable).value()
            assert np.isnan(got[[0, 2, 4, 5]]).all(), (method, stable, got)
        assert not np.isnan(getattr(PyExpr(x), method)(2).value()[1]), method
    for method in ["ts_cov", "ts_corr"]:
        got = getattr(PyExpr(x), method)(x * 2 + 1, 2).value()
        assert np.isnan(got[[0, 2, 3, 4, 5]]).all(), (method, got)
    assert np.isnan(PyExpr(np.array([1.0, np.nan, np.nan, 4, 5])).ts_skew(4).value()).all()
    assert np.isnan(PyExpr(np.array([1.0, 2, 3, np.nan, 5, 6])).ts_kurt(5).value()[:4]).all()


def shifted_spread(v):
    """The variance of the valid values v as a window summed afresh: the
    deviations from the first value and their squares added in lane order,
    then (n s2 - s1^2) / (n (n - 1)) (NaN below two values)."""
    if len(v) < 2:
        return np.nan
    s1 = s2 = 0.0
    for t in v:
        d = t - v[0]
        s1 += d
        s2 += d * d
    n = float(len(v))
    q = s2 * n - s1 * s1
    return (0.0 if q < 0 else q) / (n * (n - 1))


# method: the power of the scale that its value carries
SCALED = {"ts_sum": 1, "ts_mean": 1, "ts_ewm": 1, "ts_wma": 1, "ts_var": 2, "ts_std": 1, "ts_skew": 0, "ts_kurt": 0, "ts_stable": 0, "ts_meanstdnorm": 0, "ts_reg": 1,
          "ts_tsf": 1, "ts_prod_mean": 1, "ts_minmaxnorm": 0}


@pytest.mark.parametrize("method", list(SCALED))
def test_scaling_by_a_power_of_two_changes_no_bit(method):
    """Data in small units (a spread of 1e-18, far below any fixed floor)
    has the statistics of the same data in large ones: what counts as no
    spread is relative to the data, never an absolute amount."""
    x = rng.normal(3, 1, 2000)
    x[rng.random(2000) < 0.2] = np.nan
    x[500:600] = np.nan
    x[700:720] = 4.25  # a stretch without spread
    k = SCALED[method]
    for window in (3, 9, 50):
        for stable in (False, True) if method in STABLE else (False,):
            base = call(method, x, window, 1, 0, False, stable)
            for e in (-60, -30, 30, 200):
                got = call(method, x * 2.0**e, window, 1, 0, False, stable)
                assert got.tobytes() == (base * 2.0 ** (k * e)).tobytes(), (window, stable, e)


@pytest.mark.parametrize("window", [2, 3, 4])
def test_short_spread_windows_are_their_shifted_sums(window):
    """Windows of up to four values are summed afresh, in one go where the
    window holds no infinity: the bits of the shifted sums whichever walk
    takes them (a long lane in stretches, its head and tail, strided and
    reversed lanes, a panel's rows, the scalar walks), scaled over seven
    decades, with equal values among missing ones, signed zeros and values
    far from zero; an infinity near them takes the steps one by one."""
    n = 3001
    x = rng.normal(0, 1, n) * 10.0 ** rng.integers(-3, 4, n)
    x[rng.random(n) < 0.2] = np.nan
    x[100:140] = 2.5
    x[110] = np.nan
    x[200:204] = [-0.0, 0.0, -0.0, np.nan]
    x[300:306] = 1e9 + np.array([0.0, 1, np.nan, 2, 3, 1])
    x[2000] = np.inf
    want = np.array([shifted_spread([t for t in x[max(0, i - window + 1):i + 1] if np.isfinite(t)])
                     for i in range(n)])
    want[2000:2000 + window] = np.nan  # the windows that hold the infinity

    def every_form():
        got = [getattr(PyExpr(arr), "ts_var")(window, 1).value() for arr in layouts(x).values()]
        panel = np.ascontiguousarray(np.stack([x, x[::-1], x], axis=1))
        got.append(PyExpr(panel).ts_var(window, 1, axis=0).value()[:, 2])
        got.append(PyExpr(panel.T.copy()).ts_var(window, 1, axis=1, par=True).value()[0])
        return got

    for got in sum(in_both_walks(every_form), []):
        assert got.tobytes() == want.tobytes()
    np.testing.assert_array_equal(PyExpr(x).ts_std(window, 1).value(), np.sqrt(want))


@pytest.mark.parametrize("method", ["ts_var", "ts_std", "ts_skew", "ts_kurt", "ts_stable", "ts_meanstdnorm",
                                    "ts_reg", "ts_tsf", "ts_reg_slope", "ts_reg_intercept", "ts_cov", "ts_corr"])
def test_offset_data_does_not_cancel(method):
    # 1e9 + small integers: raw power sums keep no trace of the spread
    k = rng.integers(0, 20, 400).astype(float)
    k[rng.random(400) < 0.1] = np.nan
    other = rng.integers(0, 9, 400).astype(float)
    for window in (3, 25):
        for stable in (False, True):
            def run(x, o):
                m = getattr(PyExpr(x), method)
                return (m(o, window, 1, stable) if method in ("ts_cov", "ts_corr") else m(window, 1, stable)).value()
            shifted = run(k, other)
            got = run(1e9 + k, 1e9 + other)
            if method in ("ts_stable",):
                continue  # the mean itself moves with the offset
            if method in ("ts_reg", "ts_tsf", "ts_reg_intercept"):
                got = got - 1e9
            np.testing.assert_allclose(got, shifted, rtol=1e-7, atol=1e-6, err_msg=f"{method} w={window}")
    np.testing.assert_array_equal(PyExpr(1e9 + np.arange(5.0)).ts_var(3).value(), [np.nan, 0.5, 1, 1, 1])
    assert np.isnan(PyExpr(np.full(3, 123456789.123)).ts_stable(3).value()).all()
    np.testing.assert_array_equal(PyExpr(np.array([1e9, 1e9, 1e9, 1e9 + 1])).ts_skew(4).value()[3], 2.0)
    np.testing.assert_array_equal(PyExpr(np.array([1e9, 1e9, 1e9, 1e9 + 1])).ts_kurt(4).value()[3], 4.0)


def test_running_state_recovers():
    # an infinity that has left the window leaves no NaN behind
    x = np.array([1.0, 2, np.inf, 4, 5, 6, 7])
    for stable in (False, True):
        np.testing.assert_allclose(PyExpr(x).ts_meanstdnorm(2, 1, stable).value(),
                                   [np.nan, 0.7071067811865475, np.nan, np.nan, 0.7071067811865475,
                                    0.7071067811865475, 0.7071067811865475])
        np.testing.assert_allclose(PyExpr(x).ts_reg_slope(2, 1, stable).value()[4:], 1)
    # sums of squares that overflowed are summed afresh once the values left
    big = np.array([1e200, -1e200, 1, 2, 3, 4])
    np.testing.assert_allclose(PyExpr(big).ts_var(2).value()[3:], [0.5, 0.5, 0.5])
    np.testing.assert_allclose(PyExpr(np.array([1e80, -1e80, 1, 2, 3, 4, 5])).ts_kurt(4).value()[-1], -1.2)
    np.testing.assert_allclose(PyExpr(big).ts_cov(big, 2).value()[3:], [0.5, 0.5, 0.5])
    # a product that overflowed or underflowed comes back
    p = np.array([1e200, 1e200, 1e-300, 1e-300, 1e-300, 2, 3, 4])
    np.testing.assert_allclose(PyExpr(p).ts_prod(2).value(), [1e200, np.inf, 1e-100, 0, 0, 2e-300, 6, 12])
    np.testing.assert_allclose(PyExpr(p).ts_prod_mean(2).value(),
                               [1e200, 1e200, 1e-50, 1e-300, 1e-300, (2e-300) ** 0.5, 6**0.5, 12**0.5])
    q = np.full(3000, 1e10)
    q[-3:] = [2, 3, 4]
    assert PyExpr(q).ts_prod(3).value()[-1] == 24
    np.testing.assert_allclose(PyExpr(q).ts_prod_mean(500).value()[-4], 1e10, rtol=1e-12)


@pytest.mark.parametrize("method", ["ts_var", "ts_std", "ts_stable", "ts_meanstdnorm", "ts_skew", "ts_kurt",
                                    "ts_cov", "ts_corr", "ts_reg", "ts_tsf", "ts_reg_slope", "ts_reg_intercept"])
def test_windows_after_a_far_out_value_stay_exact(method):
    # a bad tick of 1e8 to 1e12 among N(0, 1) values: once it has left, the
    # windows of ordinary values come out as if it had never been there
    from numpy.lib.stride_tricks import sliding_window_view
    from scipy import stats
    for big in (1e8, 2.0**31, 1e12):
        x, y = rng.normal(size=600), rng.normal(size=600)
        x[rng.choice(600, 12, replace=False)] = big * rng.choice([-1, 1], 12)
        x[0] = big  # the first value sets where the sums are taken from
        for window in (10, 50):
            win, other = sliding_window_view(x, window), sliding_window_view(y, window)
            sd, mean = win.std(axis=1, ddof=1), win.mean(axis=1)
            cov = ((win - mean[:, None]) * (other - other.mean(axis=1)[:, None])).sum(axis=1) / (window - 1)
            # the least-squares line against the ranks 1 .. window
            ranks = np.arange(1.0, window + 1) - (window + 1) / 2
            slope = ((win - mean[:, None]) * ranks).sum(axis=1) / (ranks**2).sum()
            want = {"ts_var": sd**2, "ts_std": sd, "ts_stable": mean / sd, "ts_meanstdnorm": (win[:, -1] - mean) / sd,
                    "ts_skew": stats.skew(win, axis=1, bias=False),
                    "ts_kurt": stats.kurtosis(win, axis=1, bias=False),
                    "ts_cov": cov, "ts_corr": cov / (sd * other.std(axis=1, ddof=1)),
                    "ts_reg_slope": slope, "ts_reg_intercept": mean - slope * (window + 1) / 2,
                    "ts_reg": mean + slope * (window - 1) / 2, "ts_tsf": mean + slope * (window + 1) / 2}[method]
            for stable in (False, True):
                m = getattr(PyExpr(x), method)
                got = (m(y, window, window, stable) if method in ("ts_cov", "ts_corr")
                       else m(window, window, stable)).value()[window - 1:]
                if method.startswith(("ts_reg", "ts_tsf")):
                    # a line through a window that holds the far-out value is
                    # exact to the rounding of that value
                    scale = np.maximum(np.abs(win).max(axis=1), 1.0)
                    np.testing.assert_array_less(np.abs(got - want), 1e-9 * (np.abs(want) + scale),
                                                 err_msg=f"big={big} w={window} stable={stable}")
                    continue
                np.testing.assert_allclose(got, want, rtol=1e-9, atol=1e-9,
                                           err_msg=f"big={big} w={window} stable={stable}")


def far_after_a_shift_some_way_off(first_at, far_at, n=40):
    """N(0, 3) values, then a value 1e3 off where the sums are taken from
    and a far-out one soon after it."""
    x = np.round(np.random.default_rng(first_at).normal(0, 3, n), 2)
    x[first_at], x[far_at] = -1e3, 1e6
    return x


def exact_spread_and_corr(x, y, window):
    """Each window's sample variance, mean, newest value and correlation with
    y, from exact rational sums (one rounding at the end, and a square root)."""
    from fractions import Fraction

    var, mean, corr = (np.full(len(x), np.nan) for _ in range(3))
    for i in range(1, len(x)):
        lo = max(0, i - window + 1)
        a = [Fraction(float(v)) for v in x[lo:i + 1]]
        b = [Fraction(float(v)) for v in y[lo:i + 1]]
        n = len(a)
        ma, mb = sum(a) / n, sum(b) / n
        qa, qb = sum((v - ma) ** 2 for v in a), sum((v - mb) ** 2 for v in b)
        var[i], mean[i] = float(qa / (n - 1)), float(ma)
        if qa:  # (a window without spread has no correlation)
            corr[i] = float(sum((u - ma) * (v - mb) for u, v in zip(a, b)) / qa) * float(qa / qb) ** 0.5
    return var, mean, corr


# A far-out value that has left leaves a residue in the sum of squares
# (taken from the shift) that is small against that sum but not against the
# window's own spread when the shift lies some way off the window: the
# variance of 32000 after a value of 6e7 came out 7e-7 off, one of 10 after
# 1e6 5e-6 off, where pandas gives them exactly.
FAR_AFTER_AN_OFF_SHIFT = {
    "6e7 after a shift 5e4 off": (np.array([0.0] * 12 + [-5e4] + [0.0] * 4 + [6e7, 0, 0, 400, 0, 1.6e-5] + [0.0] * 7), 5),
    "1e6 three after the shift": (far_after_a_shift_some_way_off(0, 3), 7),
    "1e6 three after a shift inside": (far_after_a_shift_some_way_off(11, 14), 6),
    "1e6 next to the shift": (far_after_a_shift_some_way_off(8, 9), 9),
}


@pytest.mark.parametrize("case", list(FAR_AFTER_AN_OFF_SHIFT))
def test_windows_after_a_far_out_value_beside_a_shift_some_way_off(case):
    x, window = FAR_AFTER_AN_OFF_SHIFT[case]
    y = np.cos(np.arange(len(x)) * 0.7)
    var, mean, corr = exact_spread_and_corr(x, y, window)
    sd = np.sqrt(var)
    spread = np.where(var > 0, sd, np.nan)  # (the ratios have none without spread)
    want = {"ts_var": var, "ts_std": sd, "ts_stable": mean / spread, "ts_meanstdnorm": (x - mean) / spread,
            "ts_corr": corr}
    for stable in (False, True):
        for method, w in want.items():
            m = getattr(PyExpr(x), method)
            def every_form():
                return (m(y, window, stable=stable) if method == "ts_corr" else m(window, stable=stable)).value()
            for got in in_every_width(every_form):
                np.testing.assert_allclose(got[1:], w[1:], rtol=1e-9, atol=0, err_msg=f"{method} stable={stable}")


@pytest.mark.parametrize("method", ["ts_var", "ts_std", "ts_stable", "ts_meanstdnorm", "ts_skew", "ts_kurt", "ts_reg",
                                    "ts_tsf", "ts_reg_slope", "ts_reg_intercept"])
def test_windows_after_a_value_whose_square_overflows(method):
    """A first value of 1e200 (or 1e300) is where the sums are taken from, and
    its square overflows: the sums of squares then tell nothing (the line's
    sums held the window's values as deviations all equal to -1e200, so the
    fit was 0 for every window up to the next restart point). Once it has
    left, every window is its own values again, in every walk."""
    r = np.random.default_rng(31)
    for big in (1e200, -1e300):
        x = r.normal(0, 1, 900)
        x[r.random(900) < 0.3] = np.nan
        x[0] = np.nan
        x[1] = big
        x[r.choice(np.arange(300, 900), 3, replace=False)] = big
        for window in (9, 20, 250):
            want = window_references(3)[method](x, window)
            held = np.array([(np.abs(v) > 1e100).any() for v, _, _ in windows(x, window)])
            panel = np.ascontiguousarray(np.stack([x, x[::-1], x], axis=1))
            for stable in (False, True):
                alone = call(method, x, window, 3, 0, False, stable)
                rows = call(method, panel, window, 3, 0, True, stable)[:, 2]
                assert alone.tobytes() == rows.tobytes(), (big, window, stable)
                np.testing.assert_allclose(alone[~held], want[~held], rtol=1e-8, atol=1e-10,
                                           err_msg=f"big={big} w={window} stable={stable}")


# (x's far values, the other side's large ones; 1e300 beside 1e12 would take
# the covariance's products past the range)
HELD_CASES = {
    "1e300 sentinels": (1e3, lambda n: [(np.arange(0, n, 97), 1e300), (np.arange(5, n, 131), -1e300 / 3)]),
    "large values leave meanwhile": (1e12, lambda n: [(np.arange(0, n, 97), -1e200),
                                                      (np.arange(5, n, 131), 1e200 / 3)]),
    # a far first value, here and at the start of a window rebuilt at a
    # restart point: the line's ranked sums from it leave the range, and
    # nearer the largest double the covariance's sum of deviations
    "far first values": (1e3, lambda n: [(np.array([0, 751, 1551]), 1e304)]),
    "far first values near the largest": (1e3, lambda n: [(np.array([0, 751, 1551]), 1e306)]),
    # a far value that leaves beside a smaller far one (the sums lose the
    # bits of the smaller), once as the shift of the window that holds both
    "a far value leaves beside a nearer one": (1e3, lambda n: [(np.arange(100, n, 400), 1.5e258),
                                                               (np.arange(104, n, 400), -1.4e189),
                                                               (np.arange(300, n, 400), -2e220),
                                                               (np.arange(330, n, 400), 3e160)]),
}


@pytest.mark.parametrize("case", list(HELD_CASES))
@pytest.mark.parametrize("method", ["ts_cov", "ts_reg", "ts_tsf", "ts_reg_slope", "ts_reg_intercept"])
def test_windows_that_hold_values_whose_squares_overflow(method, case):
    """Far values among N(0, 1) values (a sentinel for missing data, say)
    keep every window that holds them from summing its squares: the
    covariance and the line step on there, as near numpy's two-pass values
    as a window summed afresh, in every walk.  A large value of the other
    side that leaves meanwhile still has its window rebuilt."""
    r = np.random.default_rng(47)
    n = 3000
    large, where = HELD_CASES[case]
    x, y = r.normal(size=n), r.normal(size=n)
    x[r.random(n) < 0.1] = np.nan
    for at, value in where(n):
        x[at] = value
    y[r.choice(n, 6, replace=False)] = large
    pair = method == "ts_cov"
    for window in (9, 17, 50, 250, n):
        want, scale = np.full(n, np.nan), np.zeros(n)  # scale: the tolerance beside want's
        with np.errstate(all="ignore"):
            for i, (v, _, _) in enumerate(windows(x, window)):
                ys = y[i + 1 - len(v):i + 1]
                ok = ~np.isnan(v)
                if ok.sum() < 2:
                    continue
                if pair:
                    dx, dy = v[ok] - v[ok].mean(), ys[ok] - ys[ok].mean()
                    want[i] = (dx * dy).sum() / (ok.sum() - 1)
                    scale[i] = (1e-9 * np.abs(dx).max()) * np.abs(dy).max()  # (in range)
                else:
                    # against the ranks 1 .. m of the m valid values
                    m, mean = ok.sum(), v[ok].mean()
                    ranks = np.arange(1.0, m + 1) - (m + 1) / 2
                    slope = ((v[ok] - mean) * ranks).sum() / (ranks**2).sum()
                    want[i] = {"ts_reg_slope": slope, "ts_reg_intercept": mean - slope * (m + 1) / 2,
                               "ts_reg": mean + slope * (m - 1) / 2, "ts_tsf": mean + slope * (m + 1) / 2}[method]
                    scale[i] = 1e-9 * np.abs(v[ok]).max()
        panel = np.asfortranarray(np.stack([x, x[::-1], x], axis=1))
        for stable in (False, True):
            if pair:
                lanes = [PyExpr(x).ts_cov(y, window, 2, stable).value(),
                         PyExpr(panel).ts_cov(np.stack([y, y, y], axis=1), window, 2, stable, par=True).value()[:, 2]]
            else:
                lanes = [call(method, x, window, 2, 0, False, stable),
                         call(method, np.ascontiguousarray(panel), window, 2, 0, True, stable)[:, 2]]
            assert lanes[0].tobytes() == lanes[1].tobytes(), (window, stable)
            inside = np.isfinite(want) & np.isfinite(scale) & (scale > 0)
            assert inside.sum() > 100
            np.testing.assert_array_less(np.abs(lanes[0] - want)[inside], (1e-9 * np.abs(want) + scale)[inside],
                                         err_msg=f"w={window} stable={stable}")


def line_or_cov_of_window(method, xs, ys, minp):
    """numpy's two-pass value of one window of the covariance or the line,
    and a tolerance of a billionth of its terms (NaN where it has no value)."""
    if method == "ts_cov":
        ok = ~np.isnan(xs) & ~np.isnan(ys)
        xs, ys = xs[ok], ys[ok]
        if len(xs) < max(minp, 2) or np.isinf(xs).any() or np.isinf(ys).any():
            return np.nan, 0.0
        dx, dy = xs - xs.mean(), ys - ys.mean()
        want = (dx * dy).sum() / (len(xs) - 1)
        return want, 1e-8 * abs(want) + (1e-9 * np.abs(dx).max()) * np.abs(dy).max()
    v = xs[~np.isnan(xs)]
    m = len(v)
    if m < max(minp, 2) or np.isinf(v).any():
        return np.nan, 0.0
    mean = v.mean()
    ranks = np.arange(1.0, m + 1) - (m + 1) / 2
    slope = ((v - mean) * ranks).sum() / (ranks**2).sum()
    want = {"ts_reg_slope": slope, "ts_reg_intercept": mean - slope * (m + 1) / 2,
            "ts_reg": mean + slope * (m - 1) / 2, "ts_tsf": mean + slope * (m + 1) / 2}[method]
    return want, 1e-8 * abs(want) + 1e-9 * np.abs(v).max() * (1 if method == "ts_reg_slope" else m)


@pytest.mark.parametrize("method", ["ts_cov", "ts_reg", "ts_tsf", "ts_reg_slope", "ts_reg_intercept"])
def test_random_lanes_with_far_values_of_many_sizes(method):
    """Random lanes with missing values, a few infinities and a few far
    values of magnitudes from 1e150 to 1e307 (a far value leaving beside a
    smaller one, a far first value that leaves as the shift): numpy's
    two-pass values within a billionth of their terms, and the same bits in
    every layout."""
    r = np.random.default_rng(53)
    for trial in range(25):
        n = int(r.integers(5, 600))
        x, y = r.normal(size=n), r.normal(size=n)
        for a in (x, y):
            a[r.random(n) < r.uniform(0, 0.3)] = np.nan
            at = r.choice(n, min(n, int(r.integers(0, 6))), replace=False)
            a[at] = r.choice([1, -1], len(at)) * 10.0 ** r.uniform(150, 307.5, len(at))
            if r.random() < 0.2:
                a[r.integers(n)] = r.choice([np.inf, -np.inf])
        window, minp, stable = int(r.choice([5, 9, 17, 50, 200, n])), int(r.integers(0, 4)), bool(r.random() < 0.3)

        def run(xa, ya, **kw):
            m = getattr(PyExpr(xa), method)
            return (m(ya, window, minp, stable, **kw) if method == "ts_cov" else m(window, minp, stable, **kw)).value()

        alone = run(x, y)
        panel, other = np.stack([x[::-1], x, y], axis=1), np.stack([y[::-1], y, x], axis=1)
        for got in (run(np.ascontiguousarray(panel), np.ascontiguousarray(other))[:, 1],
                    run(np.asfortranarray(panel), np.asfortranarray(other), par=True)[:, 1],
                    run(np.ascontiguousarray(panel.T), np.ascontiguousarray(other.T), axis=1)[1],
                    run(np.repeat(x, 2)[::2], np.repeat(y, 2)[::2])):
            assert got.tobytes() == alone.tobytes(), (trial, window, minp, stable)
        with np.errstate(all="ignore"):
            for i in range(n):
                lo = max(0, i - window + 1)
                want, tol = line_or_cov_of_window(method, x[lo:i + 1], y[lo:i + 1], minp)
                if np.isfinite(want) and np.isfinite(tol):
                    assert abs(alone[i] - want) <= tol, (trial, window, minp, stable, i, alone[i], want)


def test_missing_newest_value_has_no_place():
    # a missing newest value gives NaN in the z-score and the place between
    # the extremes, whatever the element type
    for x in ([1, 3, None], [1.0, 3.0, None], np.array([1.0, 3.0, np.nan])):
        assert np.isnan(PyExpr(x).ts_meanstdnorm(3).value()[2])
        assert np.isnan(PyExpr(x).ts_minmaxnorm(3).value()[2])
        assert np.isnan(PyExpr(x).ts_rank(3).value()[2])


LONG = ["ts_min", "ts_argmax", "ts_minmaxnorm", "ts_rank", "ts_prod", "ts_var", "ts_skew", "ts_meanstdnorm",
        "ts_reg", "ts_reg_intercept"]


@pytest.mark.parametrize("method", LONG + ["ts_cov"])
@pytest.mark.parametrize("window", [2, 9, 40, 300])
def test_layout_and_par_never_change_a_bit(method, window):
    """Long lanes (cut at restart points or into stretches), panels walked
    row by row and lanes walked alone all give the same bits, with and
    without par."""
    lanes = {
        "long 1-d": data((70_000,), inf_frac=0.0005),
        "time-major panel": data((20_000, 9)),
        "wide panel": data((300, 700)),
    }
    if method == "ts_prod":
        lanes = {k: 1 + (v - 50) / 1000 for k, v in lanes.items()}
    for label, a in lanes.items():
        first = None
        for lay, arr in layouts(a).items():
            for par in (False, True):
                if method == "ts_cov":
                    got = PyExpr(arr).ts_cov(a[::-1].copy()[::-1], window, 1, False, 0, par).value()
                else:
                    got = getattr(PyExpr(arr), method)(window, 1, axis=0, par=par).value()
                if first is None:
                    first = got
                assert got.tobytes() == first.tobytes(), (label, lay, par)


@pytest.mark.parametrize("method", ["ts_sum", "ts_mean", "ts_var", "ts_std", "ts_stable", "ts_meanstdnorm"])
def test_a_lane_keeps_its_bits_beside_lanes_with_infinities(method):
    """A window is rebuilt at a restart slot by slot: a lane of 1e3 alone
    (its pieces side by side) gives the bits of the same values as a column
    of a (1000, 7) panel in C and F order whose other columns hold
    infinities where it holds none (and the other way round), and the values
    pandas gives where its window holds no infinity."""
    n = 1000
    a = data((n,))
    a[[130, 777]] = [np.inf, -np.inf]
    others = data((n, 7), inf_frac=0.004)
    others[:, 3] = a
    peer = {"ts_sum": "sum", "ts_mean": "mean", "ts_var": "var", "ts_std": "std"}.get(method)
    for window in (5, 9, 20, 250, 999):
        alone = getattr(PyExpr(a), method)(window, min_periods=1).value()
        for arr in (np.ascontiguousarray(others), np.asfortranarray(others)):
            got = getattr(PyExpr(arr), method)(window, min_periods=1, axis=0).value()[:, 3]
            assert got.tobytes() == alone.tobytes(), (window, arr.flags.c_contiguous)
        if peer:
            want = getattr(pd.Series(np.where(np.isinf(a), np.nan, a)).rolling(window, min_periods=1), peer)()
            want = want.to_numpy()
            fin = np.isfinite(want) & np.isfinite(alone)
            assert np.array_equal(np.isnan(alone[fin]), np.isnan(want[fin]))
            np.testing.assert_allclose(alone[fin], want[fin], rtol=1e-9, atol=1e-9, err_msg=str(window))


# (window, lane lengths): where a lane starts to be cut into pieces side by
# side (two, three and four windows long: two and three pieces for all but
# sums, then four), and around lengths where its pieces grow more (1024 to
# 16384 positions apart for these statistics and windows)
CUTS = [(20, [39, 40, 41, 59, 60, 61, 79, 80, 81, 1023, 1025, 4095, 4097, 8191, 8193]),
        (250, [499, 500, 501, 749, 750, 751, 999, 1000, 1001, 8191, 8193, 16383, 16385])]


@pytest.mark.parametrize("method", ["ts_var", "ts_sum", "ts_skew", "ts_cov"])
@pytest.mark.parametrize("window, lengths", CUTS, ids=lambda v: str(v)[:12])
def test_lanes_around_their_cut_give_the_same_bits(method, window, lengths):
    """A lane is cut into pieces by its length and window alone: one lane in
    every layout, the same values as a column of a time-major panel (rows
    walked in step) and as a row of a lane-major one (lanes side by side),
    with and without par, give the same bits, and the values pandas gives."""
    peer = {"ts_var": "var", "ts_sum": "sum"}.get(method)
    for n in lengths:
        a = data((n,))
        a[n // 2] = np.inf
        b = data((n,))

        def run(x, y, axis, par):
            args = (y, window) if method == "ts_cov" else (window,)
            return getattr(PyExpr(x), method)(*args, min_periods=1, axis=axis, par=par).value()

        def panel(v, axis):
            return np.ascontiguousarray(np.stack([v * 2, v, v[::-1], v + 1, v], axis=axis))

        first = run(a, b, 0, False)
        for lay, arr in layouts(a).items():
            for par in (False, True):
                assert run(arr, b, 0, par).tobytes() == first.tobytes(), (n, lay, par)
        for par in (False, True):
            for label, axis in [("time-major", 0), ("lane-major", 1)]:
                got = np.moveaxis(run(panel(a, 1 - axis), panel(b, 1 - axis), axis, par), axis, 0)
                for j in (1, 4):
                    assert got[:, j].tobytes() == first.tobytes(), (n, label, par, j)
        if peer:
            want = getattr(pd.Series(np.where(np.isinf(a), np.nan, a)).rolling(window, min_periods=1), peer)()
            fin = np.isfinite(first) & np.isfinite(want.to_numpy())
            np.testing.assert_allclose(first[fin], want.to_numpy()[fin], rtol=1e-9, atol=1e-9, err_msg=str(n))


def lone_lanes(n, w):
    """Lanes shorter than two windows (walked alone) that reach every turn of
    a step of the spreads: missing values, a lane that starts missing (the
    shift taken at a later step), a window emptied and filled again, runs of
    equal values (signed zeros among them), values near 1e15, a far-out
    value (its window rebuilt once it has left) and squares that overflow."""
    base = rng.normal(50, 10, n).round(3)
    lanes = {}
    a = base.copy()
    a[rng.random(n) < 0.2] = np.nan
    lanes["missing"] = a
    for lead in (1, 2, 3, 5, 37):
        a = base.copy()
        a[:lead] = np.nan
        lanes[f"{lead} missing first"] = a
    a = base.copy()
    a[n // 4:n // 4 + w + 2] = np.nan
    lanes["window emptied"] = a
    runs = np.repeat(rng.integers(0, 3, n // 6 + 1).astype(float), 6)[:n]
    lanes["runs"] = runs
    lanes["signed zeros"] = np.where(rng.random(n) < 0.5, -0.0, 0.0) + np.where(rng.random(n) < 0.1, 1.0, 0.0)
    lanes["near 1e15"] = 1e15 + rng.integers(0, 40, n).astype(float)
    a = base.copy()
    a[n // 5] = 1e12
    lanes["far out"] = a
    a = base.copy()
    a[n // 3] = 1e300
    lanes["overflow"] = a
    return lanes


@pytest.mark.parametrize("method", ["ts_var", "ts_std", "ts_stable", "ts_meanstdnorm"])
@pytest.mark.parametrize("window, lengths", [(20, [9, 20, 27, 39]), (250, [180, 250, 251, 400, 499])])
def test_lone_lanes_of_the_spreads_give_the_bits_of_panels(method, window, lengths):
    """A lane shorter than two windows steps alone, four steps at a time
    where nothing rare happens in them; every turn of a step gives the bits
    of the same lane as a column of a panel walked row by row, in the vector
    and the scalar walks, and the values pandas gives."""
    for n in lengths:
        for label, a in lone_lanes(n, window).items():
            def every_form():
                alone = getattr(PyExpr(a), method)(window, min_periods=1).value()
                panel = np.ascontiguousarray(np.stack([a[::-1], a, a * 2, a, a + 1], axis=1))
                col = getattr(PyExpr(panel), method)(window, min_periods=1, axis=0).value()
                return [alone, col[:, 1], col[:, 3]]
            forms = sum(in_both_walks(every_form), [])
            for got in forms[1:]:
                assert got.tobytes() == forms[0].tobytes(), (n, label)
            peer = {"ts_var": "var", "ts_std": "std"}.get(method)
            if peer:
                # (a spread does not move with the level: pandas' own sums lose
                # the digits of values near 1e15)
                low = 0.0 if np.isnan(a).all() else np.nanmin(a)
                want = getattr(pd.Series(a - low).rolling(window, min_periods=1), peer)().to_numpy()
                fin = np.isfinite(want) & (np.abs(a).max() < 1e100)
                np.testing.assert_allclose(forms[0][fin], want[fin], rtol=1e-7, atol=1e-9, err_msg=f"{n} {label}")


@pytest.mark.parametrize("method", ["ts_cov", "ts_corr"])
def test_pairs_evaluate_other_before_the_receiver(method):
    # `other` is read first: when both sides fail, its failure is the one raised
    grid = np.ones((4, 3))
    receiver = PyExpr(grid).ts_sum(2, axis=5)
    other = PyExpr(grid).ts_mean(2, axis=7)
    with pytest.raises(ValueError, match="ts_mean: axis 7"):
        getattr(receiver, method)(other, 2).eval()
    with pytest.raises(ValueError, match="ts_mean: axis 7"):  # a chain that only if_then holds
        PyExpr(grid).if_then(True, getattr(receiver * 2.0, method)(other, 2)).eval()
    with pytest.raises(ValueError, match="ts_sum: axis 5"):
        getattr(receiver, method)(grid, 2).eval()
    # the same through a context, kept or not, and below other operations
    dd = PyDataDict([grid, grid], columns=["a", "b"])
    for freeze in (True, False):
        receiver, other = context("a").ts_sum(2, axis=5), context("b").ts_mean(2, axis=7)
        for e in (getattr(receiver, method)(other, 2), getattr((receiver + 1.0).abs(), method)(other * 2.0, 2)):
            with pytest.raises(ValueError, match="ts_mean: axis 7"):
                e.eval(inplace=True, context=dd, freeze=freeze)
    # a receiver that is its own other is evaluated once and read twice
    x = np.random.default_rng(4).normal(size=(20, 3))
    e = PyExpr(x).ts_mean(3)
    want = getattr(PyExpr(e.value()), method)(e.value(), 5).value()
    e = PyExpr(x).ts_mean(3)
    np.testing.assert_array_equal(getattr(e, method)(e, 5).value(), want)


@pytest.mark.parametrize("method", ["ts_skew", "ts_kurt", "ts_meanstdnorm", "ts_stable"])
@pytest.mark.parametrize("offset", [0.0, 1e15, 3e15, 2.0**53 - 4096])
@pytest.mark.parametrize("dtype", [np.float64, np.int64])
@pytest.mark.parametrize("stable", [False, True])
def test_spreads_of_values_far_from_zero_are_kept(method, offset, dtype, stable):
    """Whole numbers a few dozen apart on a large offset are exact doubles
    with a real spread (about 1e-14 of their mean): every statistic that
    divides by the spread gives what pandas gives on the values less the
    offset (the mean over the spread the offset's share too), not the value
    of a window without spread."""
    rs = np.random.default_rng(11)
    x = rs.integers(0, 50, 200).astype(np.float64)
    if dtype == np.float64:
        x[rs.random(200) < 0.1] = np.nan
    r = pd.Series(x).rolling(20, min_periods=5)
    want = {
        "ts_skew": lambda: r.skew(),
        "ts_kurt": lambda: r.kurt(),
        "ts_meanstdnorm": lambda: (pd.Series(x) - r.mean()) / r.std(),
        "ts_stable": lambda: (r.mean() + offset) / r.std(),
    }[method]().to_numpy()
    xs = x.astype(np.int64) + int(offset) if dtype == np.int64 else x + offset
    for par in (False, True):
        got = getattr(PyExpr(xs), method)(20, 5, stable, par=par).value()
        np.testing.assert_array_equal(np.isnan(got), np.isnan(want))
        np.testing.assert_allclose(got, want, rtol=1e-8, atol=1e-10, err_msg=f"{method} {offset} par={par}")


@pytest.mark.parametrize("method", ["ts_var", "ts_std", "ts_skew", "ts_mean", "ts_stable"])
@pytest.mark.parametrize("window, minp", [(5, 1), (8, 6), (20, 1), (250, 40)])
def test_columns_of_narrow_panels_keep_the_bits_of_lone_lanes(method, window, minp):
    """A narrow time-major panel (4 to 33 columns: packs of four, and the
    one or two columns left over walked as pieces side by side) gives each
    column the bits of that column rolled alone, in every layout whose
    columns sit side by side, with infinities, far-out values and -0; and
    bottleneck's values where the window holds no infinity."""
    n = 2000
    for lanes in (4, 5, 6, 7, 9, 10, 13, 33):
        a = rng.standard_normal((n, lanes)) * 10.0 ** rng.integers(-3, 4, lanes)
        a[rng.random(a.shape) < 0.1] = np.nan
        r = rng.random(a.shape)
        a[r < 0.001] = np.inf
        a[(r >= 0.001) & (r < 0.002)] = -np.inf
        a[(r >= 0.002) & (r < 0.004)] = -0.0
        a[(r >= 0.004) & (r < 0.0045)] = 1e200
        a[n // 2:n // 2 + 3 * window] = np.nan  # a column emptied for a while
        alone = np.stack([getattr(PyExpr(a[:, j].copy()), method)(window, minp).value() for j in range(lanes)],
                         axis=1)
        spread = np.repeat(a, 3, axis=0)[::3]  # (rows further apart)
        for label, arr in {**layouts(a), "rows apart": spread}.items():
            for par in (False, True):
                got = getattr(PyExpr(arr), method)(window, minp, axis=0, par=par).value()
                assert got.tobytes() == alone.tobytes(), (lanes, label, par)
        forms = in_every_width(lambda: getattr(PyExpr(a), method)(window, minp, axis=0).value())
        for got in forms:
            assert got.tobytes() == alone.tobytes(), lanes
        peer = {"ts_var": bn.move_var, "ts_std": bn.move_std, "ts_mean": bn.move_mean}.get(method)
        if peer:
            kw = {} if method == "ts_mean" else {"ddof": 1}
            tame = np.where(np.abs(a) > 1e100, np.nan, a)
            want = peer(tame, window, minp, axis=0, **kw)
            got = getattr(PyExpr(tame), method)(window, minp, axis=0).value()
            fin = np.isfinite(want)
            np.testing.assert_allclose(got[fin], want[fin], rtol=1e-8, atol=1e-12 * np.nanmax(np.abs(tame)) ** 2)
            assert np.array_equal(np.isnan(got), ~fin | np.isnan(got)), lanes
