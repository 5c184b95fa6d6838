"""Orderings along an axis (argsort, rank, split_group, partition,
arg_partition, quantile, median, winsorize, zscore) against numpy and pandas
on random data with missing values, ties and infinities, along every axis and
in every memory layout; par and layout never change a bit.  The order of
positions of equal values is left open, so positions are checked through the
values they point to."""
import inspect
import math
import warnings

import numpy as np
import pandas as pd
import pytest

from conftest import in_both_walks, in_every_width, layouts, layouts_all_axes
from vornix import PyExpr

rng = np.random.default_rng(14)


def messy(shape, nan_frac=0.15, infinities=True):
    """Floats with many ties, signed zeros, infinities, NaN and one all-NaN lane."""
    a = rng.integers(-12, 12, shape).astype(float) / 4
    a[rng.random(shape) < 0.05] = -0.0
    if infinities:
        a[rng.random(shape) < 0.03] = np.inf
        a[rng.random(shape) < 0.03] = -np.inf
    a[rng.random(shape) < nan_frac] = np.nan
    if a.ndim >= 2:
        a[(slice(None),) * (a.ndim - 1) + (0,)] = np.nan
    return a


def quiet(f):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)
        return f()


def same_bits(x, y):
    x, y = np.asarray(x), np.asarray(y)
    return x.dtype == y.dtype and x.shape == y.shape and np.ascontiguousarray(x).tobytes() == np.ascontiguousarray(y).tobytes()


# short lanes (insertion and pdq sorts) and long ones (radix sorts, sampled selection)
SHAPES = [(37,), (9, 13), (4, 5, 6), (3000,), (2600, 3)]


def kinds_of(a):
    """The same values as several element types: (name, expression, reference floats)."""
    out = [("f64", PyExpr(a), a), ("f32", PyExpr(a.astype(np.float32)), a.astype(np.float32).astype(float)),
           ("optf64", PyExpr(a).cast("option<f64>"), a)]
    ints = np.where(np.isfinite(a), a * 4, 99).astype(np.int64)
    out += [("i64", PyExpr(ints), ints.astype(float)), ("i32", PyExpr(ints.astype(np.int32)), ints.astype(float)),
            ("usize", PyExpr(ints + 100).cast("usize"), (ints + 100).astype(float))]
    if a.ndim == 1:
        vals = [None if math.isnan(x) else int(x * 4) if math.isfinite(x) else 7 for x in a]
        out.append(("opti64", PyExpr(vals), np.array([np.nan if v is None else v for v in vals], dtype=float)))
    return out


def sorted_nan_last(a, axis, rev):
    s = np.sort(a, axis=axis)
    return -np.sort(-a, axis=axis) if rev else s


def run_everywhere(a, name, *args, axis, **kw):
    """The method on every layout and with par on and off: one result, bitwise."""
    results = []
    for arr in layouts(a).values():
        for par in (False, True):
            results.append(getattr(PyExpr(arr), name)(*args, axis=axis, par=par, **kw).value())
    for r in results[1:]:
        assert same_bits(r, results[0]), name
    return results[0]


def values_at(a, idx, axis):
    return np.take_along_axis(a, np.where(idx < 0, 0, idx).astype(np.intp), axis)


# ---------------------------------------------------------------- argsort

@pytest.mark.parametrize("shape", SHAPES, ids=str)
@pytest.mark.parametrize("rev", [False, True])
def test_argsort_orders_every_lane(shape, rev):
    a = messy(shape)
    for axis in range(a.ndim):
        idx = run_everywhere(a, "argsort", rev=rev, axis=axis)
        assert idx.dtype == np.int32 and idx.shape == a.shape
        # a permutation of the positions of every lane
        n = a.shape[axis]
        perm = np.sort(idx, axis=axis)
        assert (perm == np.arange(n).reshape([-1 if k == axis else 1 for k in range(a.ndim)])).all()
        np.testing.assert_array_equal(values_at(a, idx, axis), sorted_nan_last(a, axis, rev))


@pytest.mark.parametrize("rev", [False, True])
def test_argsort_of_every_element_type(rev):
    a = messy((3001,))
    for name, e, ref in kinds_of(a):
        idx = e.argsort(rev=rev).value()
        np.testing.assert_array_equal(ref[idx], sorted_nan_last(ref, 0, rev), err_msg=name)


@pytest.mark.parametrize("n", [2, 17, 40, 3000, 70000])
@pytest.mark.parametrize("rev", [False, True])
def test_argsort_keeps_ties_in_lane_order_in_every_layout(n, rev):
    # the positions themselves, against pandas' stable sort (numpy's stable argsort when
    # ascending): equal values, -0.0 with 0.0 and the NaNs among themselves keep their order
    a = messy((n,))
    want = pd.Series(a).sort_values(ascending=not rev, kind="stable", na_position="last").index.to_numpy()
    if not rev:
        np.testing.assert_array_equal(want, np.argsort(a, kind="stable"))
    for dtype in (np.float64, np.float32):
        for name, arr in layouts(a.astype(dtype)).items():
            np.testing.assert_array_equal(PyExpr(arr).argsort(rev=rev).value(), want, err_msg=f"{dtype} {name}")
    ints = np.where(np.isfinite(a), a * 4, 99).astype(np.int64)
    want = pd.Series(ints).sort_values(ascending=not rev, kind="stable").index.to_numpy()
    np.testing.assert_array_equal(PyExpr(ints).argsort(rev=rev).value(), want)
    np.testing.assert_array_equal(PyExpr(ints.astype(np.int32)).argsort(rev=rev).value(), want)


@pytest.mark.parametrize(
    "values, rev, want",
    [([3.0, np.nan, 1.0, 2.0], False, [2, 3, 0, 1]), ([3.0, np.nan, 1.0, 2.0], True, [0, 3, 2, 1]),
     ([5, -1, 3], False, [1, 2, 0]), ([5, -1, 3], True, [0, 2, 1]), ([np.nan], False, [0]), ([], False, []),
     ([-1, 1], False, [0, 1]),
     # equal values keep their lane order, also in lanes that are otherwise in reverse
     ([5.0, 5.0, np.nan, -1.0], False, [3, 0, 1, 2]), ([1, 1, 3], True, [2, 0, 1]), ([3, 1, 3, 2], False, [1, 3, 0, 2])],
)
def test_argsort_hand_cases(values, rev, want):
    np.testing.assert_array_equal(PyExpr(np.array(values)).argsort(rev=rev).value(), want)


def ordered_lanes(n):
    """Lanes already in order, in reverse, with ties, NaN and values one unit apart."""
    base = np.sort(rng.integers(-50, 50, n) / 8)
    tight = np.nextafter(1.0, 2.0) + np.arange(n) * np.finfo(float).eps
    wide = np.sort(np.concatenate([[-1e300, 1e300], rng.standard_normal(n - 2)]))
    with_nan = base.copy()
    with_nan[::7] = np.nan
    return {"ties": base, "tight": tight, "wide": wide, "nan": with_nan, "constant": np.full(n, 2.5)}


def shuffled_lanes(n):
    """Lanes in no order: distinct values, a few ties among them, and values
    that agree in their top bits (a cluster one unit apart beside a far value)."""
    distinct = rng.standard_normal(n)
    distinct[rng.random(n) < 0.05] = np.nan
    few_ties = distinct.copy()
    few_ties[rng.integers(0, n, max(1, n // 50))] = few_ties[rng.integers(0, n, max(1, n // 50))]
    cluster = 1.0 + rng.permutation(n) * np.finfo(float).eps
    cluster[rng.integers(0, n)] = -1e300
    cluster[rng.random(n) < 0.05] = np.nan
    big = rng.integers(-2**62, 2**62, n)
    close = rng.random(n) < 0.5
    big[close] = 2**40 + rng.integers(0, 3, close.sum())
    return {"distinct": distinct, "few ties": few_ties, "cluster": cluster, "float32": distinct.astype(np.float32),
            "int64 far and close": big}


@pytest.mark.parametrize("n", [2, 7, 300, 2047, 2048, 5000])
def test_shuffled_lanes_rank_like_pandas(n):
    for name, a in shuffled_lanes(n).items():
        for rev in (False, True):
            s = pd.Series(a)
            for pct in (False, True):
                got = PyExpr(a).rank(pct=pct, rev=rev).value()
                np.testing.assert_array_equal(got, s.rank(pct=pct, ascending=not rev).to_numpy(), err_msg=name)
            idx = PyExpr(a).argsort(rev=rev).value()
            np.testing.assert_array_equal(idx, s.sort_values(ascending=not rev, kind="stable", na_position="last").index,
                                          err_msg=name)
            valid = s.notna().sum()
            want = np.ceil(4 * s.rank(ascending=not rev).to_numpy() / valid)
            np.testing.assert_array_equal(PyExpr(a).split_group(4, rev=rev).value(), np.nan_to_num(want, nan=0),
                                          err_msg=name)


def test_vector_and_scalar_passes_give_the_same_orders():
    """Lanes of every length about the vector pass's four cells a turn, missing
    values at the edges of its turns, signed zeros, infinities and NaN of
    either sign, in both walks and against pandas."""
    lanes = []
    for n in (15, 16, 17, 18, 19, 64, 1001, 2048, 3001):
        a = rng.standard_normal(n)
        a[rng.random(n) < 0.1] = np.nan
        a[[0, n - 1]] = np.nan
        a[rng.random(n) < 0.05] = -np.nan
        a[rng.random(n) < 0.05] = rng.choice([0.0, -0.0, np.inf, -np.inf])
        whole = np.round(np.nan_to_num(a, nan=0.0, posinf=9.0, neginf=-9.0) * 3)
        lanes += [a, np.where(np.isnan(a), np.nan, np.round(a)), a.astype(np.float32), whole.astype(np.int32),
                  whole.astype(np.int64) << 40]
    lanes.append(np.full(20, np.nan))

    def run():
        out = []
        for a in lanes:
            for rev in (False, True):
                out.append(PyExpr(a).rank(rev=rev).value())
                out.append(PyExpr(a).argsort(rev=rev).value())
                out.append(PyExpr(a).split_group(3, rev=rev).value())
        return out

    vector, scalar = in_both_walks(run)
    for v, sc in zip(vector, scalar):
        assert same_bits(v, sc)
    for i, a in enumerate(lanes):
        for j, rev in enumerate((False, True)):
            want = pd.Series(a).rank(ascending=not rev).to_numpy()
            np.testing.assert_array_equal(vector[6 * i + 3 * j], want)


@pytest.mark.parametrize("n", [5, 300, 3000, 70000])
@pytest.mark.parametrize("backwards", [False, True])
def test_lanes_already_in_order_either_way(n, backwards):
    for name, a in ordered_lanes(n).items():
        a = a[::-1].copy() if backwards else a
        for rev in (False, True):
            idx = PyExpr(a).argsort(rev=rev).value()
            assert (np.sort(idx) == np.arange(n)).all(), name
            np.testing.assert_array_equal(a[idx], sorted_nan_last(a, 0, rev), err_msg=name)
            for pct in (False, True):
                got = PyExpr(a).rank(pct=pct, rev=rev).value()
                np.testing.assert_array_equal(got, pd.Series(a).rank(pct=pct, ascending=not rev).to_numpy(), err_msg=name)
            want = np.ceil(4 * pd.Series(a).rank(ascending=not rev).to_numpy() / np.isfinite(a).sum())
            np.testing.assert_array_equal(PyExpr(a).split_group(4, rev=rev).value(), np.nan_to_num(want, nan=0), err_msg=name)


def test_argsort_compares_unsigned_and_signed_integers_at_their_width():
    big = PyExpr(np.array([-1, 1], dtype=np.int64)).cast("usize")  # -1 is the largest Usize
    assert list(big.argsort().value()) == [1, 0]
    assert list(PyExpr(np.array([-2**31, 2**31 - 1, 0], dtype=np.int32)).argsort(rev=True).value()) == [1, 2, 0]


# ---------------------------------------------------------------- rank and split_group

def pandas_rank(a, axis, pct, rev):
    return np.apply_along_axis(lambda x: pd.Series(x).rank(pct=pct, ascending=not rev).to_numpy(), axis, a)


@pytest.mark.parametrize("shape", SHAPES, ids=str)
@pytest.mark.parametrize("pct, rev", [(False, False), (True, False), (False, True), (True, True)])
def test_rank_matches_pandas(shape, pct, rev):
    a = messy(shape)
    for axis in range(a.ndim):
        got = run_everywhere(a, "rank", pct=pct, rev=rev, axis=axis)
        np.testing.assert_array_equal(got, pandas_rank(a, axis, pct, rev))


@pytest.mark.parametrize("pct", [False, True])
def test_rank_of_every_element_type(pct):
    a = messy((2999,))
    for name, e, ref in kinds_of(a):
        np.testing.assert_array_equal(e.rank(pct=pct).value(), pandas_rank(ref, 0, pct, False), err_msg=name)


def test_rank_hand_cases():
    r = lambda v, **kw: list(PyExpr(np.array(v, dtype=float)).rank(**kw).value())  # noqa: E731
    assert r([0.0, -0.0]) == [1.5, 1.5]
    assert r([3.0, 1.0, 3.0], pct=True) == [2.5 / 3, 1 / 3, 2.5 / 3]
    assert np.isnan(r([np.nan])[0]) and r([5.0]) == [1.0] and r([5.0], pct=True) == [1.0]
    assert np.isnan(r([np.nan, np.nan])).all()
    assert r([np.inf, 1.0, -np.inf]) == [3.0, 2.0, 1.0]
    assert PyExpr(np.array([5, 5, 5], dtype=np.int32)).rank(pct=True).value().tolist() == [6 / 9] * 3


def ref_split_group(a, group, axis, rev):
    r = pandas_rank(a, axis, False, rev)
    n = np.sum(~np.isnan(a), axis=axis, keepdims=True)
    with np.errstate(invalid="ignore", divide="ignore"):
        g = np.ceil((group * r) / n)
    return np.where(np.isnan(g), 0, np.clip(g, -2**31, 2**31 - 1)).astype(np.int32)


@pytest.mark.parametrize("shape", SHAPES, ids=str)
@pytest.mark.parametrize("group, rev", [(2, False), (5, True), (10, False), (0, False), (2**40, True)])
def test_split_group_is_the_ceiling_of_scaled_ranks(shape, group, rev):
    a = messy(shape)
    for axis in range(a.ndim):
        got = run_everywhere(a, "split_group", group, rev=rev, axis=axis)
        assert got.dtype == np.int32
        np.testing.assert_array_equal(got, ref_split_group(a, group, axis, rev))


@pytest.mark.parametrize(
    "values, group, rev, want",
    [([3.0, 1.0, 2.0], 2, False, [2, 1, 2]), ([3.0, 1.0, 2.0], 2, True, [1, 2, 2]), ([5, 5, 7], 2, False, [1, 1, 2]),
     ([np.nan, 1.0, 2.0], 2, True, [0, 2, 1]), ([7.0], 3, False, [3]), ([1, 2, 3], 10, False, [4, 7, 10]),
     ([1, 1, 1, 2], 2, False, [1, 1, 1, 2])],
)
def test_split_group_hand_cases(values, group, rev, want):
    assert PyExpr(np.array(values)).split_group(group, rev=rev).value().tolist() == want


# ---------------------------------------------------------------- partition and arg_partition

@pytest.mark.parametrize("shape", SHAPES, ids=str)
@pytest.mark.parametrize("rev", [False, True])
def test_partition_keeps_the_first_values_of_every_lane(shape, rev):
    a = messy(shape)
    for axis in range(a.ndim):
        n = a.shape[axis]
        want_all = sorted_nan_last(a, axis, rev)
        for kth in {0, 1, n // 3, n // 2, n - 2, n - 1, n + 5, 2**64 - 1}:
            k = min(kth, n - 1)
            want = np.take(want_all, np.arange(k + 1), axis=axis)
            got = run_everywhere(a, "partition", kth, sort=True, rev=rev, axis=axis)
            np.testing.assert_array_equal(got, want)
            unsorted = run_everywhere(a, "partition", kth, sort=False, rev=rev, axis=axis)
            np.testing.assert_array_equal(sorted_nan_last(unsorted, axis, rev), want)
            # where kth was selected, it is the last value kept
            selected = np.sum(~np.isnan(a), axis=axis, keepdims=True) > k + 1
            last, want_last = np.take(unsorted, [k], axis=axis), np.take(want, [k], axis=axis)
            np.testing.assert_array_equal(last[selected], want_last[selected])
            pos = run_everywhere(a, "arg_partition", kth, sort=True, rev=rev, axis=axis)
            assert pos.dtype == np.int32 and pos.shape == want.shape
            # -1 stands exactly where the lane has no further valid value
            np.testing.assert_array_equal(pos < 0, np.isnan(want))
            np.testing.assert_array_equal(np.where(pos < 0, np.nan, values_at(a, pos, axis)), want)
            upos = run_everywhere(a, "arg_partition", kth, sort=False, rev=rev, axis=axis)
            np.testing.assert_array_equal(
                sorted_nan_last(np.where(upos < 0, np.nan, values_at(a, upos, axis)), axis, rev), want)


def distinct_with_specials(shape, seed):
    """Mostly distinct values, with NaN, infinities, zeros of both signs and subnormals."""
    rng = np.random.default_rng(seed)
    a = rng.standard_normal(shape)
    u = rng.random(shape)
    a[u < 0.06] = np.nan
    a[(u >= 0.06) & (u < 0.08)] = np.inf
    a[(u >= 0.08) & (u < 0.10)] = -np.inf
    a[(u >= 0.10) & (u < 0.12)] = -0.0
    a[(u >= 0.12) & (u < 0.14)] = 0.0
    a[(u >= 0.14) & (u < 0.16)] *= 5e-324
    return a


@pytest.mark.parametrize("values", ["distinct", "ties"])
@pytest.mark.parametrize("shape", [(20000,), (3000, 3), (3, 700)], ids=str)
@pytest.mark.parametrize("rev", [False, True])
def test_unsorted_partition_is_the_same_at_every_width(values, shape, rev):
    """The order an unsorted partition leaves its values in, and the positions
    of arg_partition, are those of the scalar walk at every vector width and
    in every layout (long lanes: the selection partitions whole blocks)."""
    a = distinct_with_specials(shape, 5) if values == "distinct" else messy(shape)
    for axis in range(a.ndim):
        n = a.shape[axis]
        for kth in sorted({1, n // 3, n // 2, max(n - 40, 0)}):
            def every_form():
                out = []
                for arr in layouts_all_axes(a).values():
                    e = PyExpr(arr)
                    out.append(e.partition(kth, sort=False, rev=rev, axis=axis).value())
                    out.append(e.arg_partition(kth, sort=False, rev=rev, axis=axis).value())
                    out.append(e.quantile(0.3, axis=axis).value())
                return out
            scalar = in_every_width(every_form)[1]
            for form in in_every_width(every_form):
                for got, want in zip(form, scalar):
                    assert same_bits(got, want), (axis, kth)
            part = scalar[0]
            want = np.take(sorted_nan_last(a, axis, rev), np.arange(kth + 1), axis=axis)
            np.testing.assert_array_equal(sorted_nan_last(part, axis, rev), want)


def test_partition_of_every_element_type():
    a = messy((2500,))
    for name, e, ref in kinds_of(a):
        for kth in (7, 1400):
            want = np.sort(ref)[:kth + 1]
            got = e.partition(kth, sort=True).cast("f64").value()
            np.testing.assert_array_equal(got, want, err_msg=name)
            pos = e.arg_partition(kth, sort=False).value()
            np.testing.assert_array_equal(np.sort(ref[pos[pos >= 0]]), want[~np.isnan(want)], err_msg=name)


@pytest.mark.parametrize(
    "values, kth, sort, rev, want, want_pos",
    [([3, np.nan, 1, 2], 1, True, False, [1, 2], [2, 3]), ([3, np.nan, 1, 2], 1, False, True, [3, 2], [0, 3]),
     ([np.nan, 5, np.nan, 1, 2, np.nan], 2, False, False, [5, 1, 2], [1, 3, 4]),
     ([np.nan, 5, np.nan, 1, 2, np.nan], 2, True, False, [1, 2, 5], [3, 4, 1]),
     ([np.nan, 5, np.nan, 1, 2, np.nan], 4, True, True, [5, 2, 1, np.nan, np.nan], [1, 4, 3, -1, -1]),
     ([np.nan, 5, np.nan, 1, 2, np.nan], 4, False, False, [5, 1, 2, np.nan, np.nan], [1, 3, 4, -1, -1]),
     ([4, -1, 7], 2, False, False, [4, -1, 7], [0, 1, 2]), ([4, -1, 7], 2, True, True, [7, 4, -1], [2, 0, 1]),
     ([2, 1, 1], 0, True, False, [1], [1]), ([np.nan, np.nan], 5, True, False, [np.nan, np.nan], [-1, -1])],
)
def test_partition_hand_cases(values, kth, sort, rev, want, want_pos):
    e = PyExpr(np.array(values, dtype=float))
    np.testing.assert_array_equal(e.partition(kth, sort=sort, rev=rev).value(), want)
    np.testing.assert_array_equal(e.arg_partition(kth, sort=sort, rev=rev).value(), want_pos)


def test_partition_shapes_and_layouts():
    a = np.arange(12.0).reshape(3, 4)
    assert PyExpr(a).partition(1, axis=1).value().shape == (3, 2)
    assert PyExpr(a).partition(5, axis=0).value().shape == (3, 4)
    assert PyExpr(a).arg_partition(1, axis=-2).value().shape == (2, 4)
    assert PyExpr(np.zeros((3, 0))).partition(5, axis=0).value().shape == (3, 0)
    assert PyExpr(np.zeros((3, 0))).arg_partition(2, axis=1).value().shape == (3, 0)
    assert PyExpr(a).partition(1, axis=0).value().flags.c_contiguous
    assert PyExpr(np.asfortranarray(a)).partition(1, axis=0).value().flags.f_contiguous
    assert PyExpr(np.float64(3.0)).partition(0).value() == 3.0  # a 0-d array is one lane


# ---------------------------------------------------------------- quantile and median

QS = [0.0, 0.1, 0.25, 0.3, 0.5, 0.55, 0.7, 0.75, 0.9, 0.999, 1.0]


@pytest.mark.parametrize("shape", SHAPES, ids=str)
@pytest.mark.parametrize("method", ["linear", "lower", "higher", "midpoint"])
def test_quantile_matches_numpy(shape, method):
    a = messy(shape, infinities=False)
    for axis in range(a.ndim):
        for q in QS:
            got = run_everywhere(a, "quantile", q, method=method, axis=axis)
            want = quiet(lambda: np.nanquantile(a, q, axis=axis, method=method))
            if method in ("lower", "higher"):
                np.testing.assert_array_equal(got, want)  # the same order statistic
            else:
                np.testing.assert_allclose(got, want, rtol=1e-14, atol=1e-15)


# (numpy's midpoint is its linear arithmetic at 0.5: NaN between two equal
# infinities; ours is the mean of the two, that infinity)
@pytest.mark.parametrize("method", ["linear", "lower", "higher"])
def test_quantile_matches_numpy_beside_infinities(method):
    a = messy((400, 7), nan_frac=0.1)
    a[rng.random(a.shape) < 0.1] = np.inf
    a[rng.random(a.shape) < 0.1] = -np.inf
    for q in QS:
        got = run_everywhere(a, "quantile", q, method=method, axis=1)
        want = quiet(lambda: np.nanquantile(a, q, axis=1, method=method))
        # where the level falls on an order statistic it is that value
        # (numpy still weighs its neighbour by 0: inf * 0 gives NaN)
        ordered = np.sort(a, axis=1)
        n = (~np.isnan(a)).sum(axis=1)
        h = (n - 1) * q
        on = (n > 0) & (h == np.floor(h))
        want[on] = ordered[on, np.floor(h[on]).astype(int)]
        np.testing.assert_allclose(got, want, rtol=1e-14, atol=1e-15, err_msg=f"q={q}")


def test_quantile_of_every_element_type():
    a = messy((2501,), infinities=False)
    for name, e, ref in kinds_of(a):
        for q in (0.2, 0.5, 0.8):
            np.testing.assert_allclose(e.quantile(q).value(), np.nanquantile(ref, q), rtol=1e-14, err_msg=name)
        assert e.median().value() == np.nanmedian(ref), name


@pytest.mark.parametrize("shape", SHAPES, ids=str)
def test_median_matches_numpy_exactly(shape):
    a = messy(shape)
    for axis in range(a.ndim):
        got = run_everywhere(a, "median", axis=axis)
        np.testing.assert_array_equal(got, quiet(lambda: np.nanmedian(a, axis=axis)))


def test_quantile_counts_every_level_from_the_bottom():
    # a level above 0.5 picks the same order statistics as one below it
    e = PyExpr(np.arange(11.0))
    assert e.quantile(0.7).value() == 7.0
    assert e.quantile(0.7, method="higher").value() == 7.0 == e.quantile(0.7, method="lower").value()
    for n in range(2, 40):
        a = rng.permutation(n).astype(float)
        for q in np.linspace(0, 1, 41):
            for m in ("lower", "higher"):
                assert PyExpr(a).quantile(q, method=m).value() == np.quantile(a, q, method=m), (n, q, m)
    x = PyExpr(np.array([1.0, 2.0, 3.0, 4.0]))
    assert [x.quantile(0.75, method=m).value() for m in ("linear", "lower", "higher", "midpoint")] == [3.25, 3.0, 4.0, 3.5]
    assert x.quantile(0.55).value() == np.quantile([1.0, 2, 3, 4], 0.55)


def test_median_is_the_exact_mean_of_the_middle_values_without_overflow():
    m = lambda v: PyExpr(np.array(v, dtype=float)).median().value()  # noqa: E731
    assert m([0, 0, 1, 1]) == 0.5
    assert m([0, 0, 0, 1, 2, 9, 9, 9]) == 1.5
    assert m([-1e308, 1e308]) == 0.0
    assert m([1.7e308, 1.75e308]) == 1.725e308
    assert m([-1.7976931348623157e308, 0.0]) == -8.988465674311579e307
    assert m([np.inf, np.inf]) == np.inf and m([5.0, np.inf]) == np.inf and m([-np.inf, 5.0]) == -np.inf
    assert np.isnan(m([-np.inf, np.inf])) and np.isnan(m([])) and np.isnan(m([np.nan, np.nan]))
    assert PyExpr(np.array([1, 0, 5, 7])).cast("usize").median().value() == 3.0
    assert PyExpr(np.array([-2**31, 0], dtype=np.int32)).median().value() == -1073741824.0
    assert PyExpr(np.float32([0.1])).median().value() == float(np.float32(0.1))


def test_quantile_hand_cases():
    q = lambda v, *a, **k: PyExpr(np.array(v, dtype=float)).quantile(*a, **k).value()  # noqa: E731
    assert q([np.nan, 5.0], 0.3) == 5.0 and q([3.0, np.nan, 1.0, 2.0], 0.5) == 2.0
    assert np.isnan(q([], 0.3)) and np.isnan(q([np.nan], 1.0))
    assert q([-np.inf, -np.inf, 5.0], 0.25, method="lower") == -np.inf
    same = lambda x, want: np.isnan(x) if np.isnan(want) else x == want  # noqa: E731
    # beside an infinity the arithmetic decides, as numpy's does (from the
    # nearer end: inf - inf below the middle of [-inf, 5], above it of [5, inf])
    for level in (0.1, 0.25, 0.5, 0.75, 0.9):
        below = level < 0.5
        assert same(q([-np.inf, 5.0], level), np.nan if below else -np.inf)
        assert same(q([5.0, np.inf], level), np.inf if below else np.nan)
        assert np.isnan(q([-np.inf, np.inf], level)) and np.isnan(q([np.inf, np.inf], level))
        # a level on an order statistic is that value (0.25, 0.5, 0.75 here)
        on = {0.25: -np.inf, 0.5: 1.0, 0.75: np.inf}
        assert same(q([-np.inf, -np.inf, 1.0, np.inf, np.inf], level), on.get(level, np.nan))
    assert q([1.0, 2.0, np.inf], 0.5) == 2.0 and q([1.0, np.inf], 1.0) == np.inf and q([-np.inf, 1.0], 0.0) == -np.inf
    # the median is numpy's: the mean of the two middle values
    for lane in ([-np.inf, 5.0], [5.0, np.inf], [np.inf, np.inf], [-np.inf, np.inf], [1.0, 2.0, np.inf, np.inf]):
        assert same(PyExpr(np.array(lane)).median().value(), quiet(lambda: np.nanmedian(lane))), lane
    assert q([1.0, 2.0], 0.5, method="MidPoint") == 1.5 and q([1.0, 2.0], 1, method=None) == 2.0
    assert PyExpr([None, 3, None, 1]).quantile(0.5, method="higher").value() == 3.0


# ---------------------------------------------------------------- winsorize

def ref_winsorize(a, axis, method, k, stable=False):
    def lane(x):
        x = x.copy()
        ok = ~np.isnan(x)
        if not ok.any():
            return x
        if method == "quantile":
            lo, hi = np.quantile(x[ok], k), np.quantile(x[ok], 1 - k)
            if lo == hi:
                return x
        elif method == "median":
            med = np.median(x[ok])
            mad = np.median(np.abs(x[ok] - med))
            lo, hi = med - k * mad, med + k * mad
        else:
            if ok.sum() < 2:
                return x
            mu, sd = x[ok].mean(), x[ok].std(ddof=1)
            lo, hi = mu - k * sd, mu + k * sd
        return np.where(ok, np.clip(x, lo, hi), x)
    return np.apply_along_axis(lane, axis, a)


@pytest.mark.parametrize("shape", SHAPES, ids=str)
@pytest.mark.parametrize("method, k", [("quantile", 0.1), ("quantile", 0.3), ("median", 2.0), ("sigma", 1.0)])
def test_winsorize_matches_a_numpy_reference(shape, method, k):
    a = messy(shape, infinities=False) + 100.0
    for axis in range(a.ndim):
        for stable in ([False, True] if method == "sigma" else [False]):
            got = run_everywhere(a, "winsorize", method, k, stable=stable, axis=axis)
            np.testing.assert_allclose(got, ref_winsorize(a, axis, method, k), rtol=1e-12)


@pytest.mark.parametrize("p", [0.05, 0.1, 0.25, 0.4])
def test_winsorize_quantile_matches_scipy(p):
    # with 21 valid values per lane, p * 20 and int(p * 21) agree, so the
    # interpolated bounds are the values scipy's counted limits pick
    from scipy.stats import mstats
    lanes = np.full((6, 25), np.nan)
    for row in lanes:
        row[rng.choice(25, 21, replace=False)] = rng.integers(-30, 30, 21) / 2
    want = np.array([np.where(np.isnan(x), np.nan, np.asarray(mstats.winsorize(np.ma.masked_invalid(x), limits=(p, p))))
                     for x in lanes])
    np.testing.assert_array_equal(run_everywhere(lanes, "winsorize", "quantile", p, axis=1), want)
    np.testing.assert_array_equal(run_everywhere(lanes.T, "winsorize", "quantile", p, axis=0), want.T)


def test_winsorize_defaults_are_each_methods_own():
    assert str(inspect.signature(PyExpr.winsorize)) == \
        "(self, /, method=Ellipsis, method_params=None, stable=False, axis=0, par=False)"
    a = np.array([1, 2, 3, 4, 100.0])
    # median and sigma take k = 3 when method_params is left out or None
    np.testing.assert_array_equal(PyExpr(a).winsorize("median").value(), [1, 2, 3, 4, 6])
    np.testing.assert_array_equal(PyExpr(a).winsorize("median", None).value(), [1, 2, 3, 4, 6])
    b = np.concatenate([np.zeros(50), [1.0], np.full(49, -1.0), [40.0]])
    np.testing.assert_allclose(PyExpr(b).winsorize("sigma").value(), ref_winsorize(b, 0, "sigma", 3.0))
    # quantile takes 0.01
    c = np.arange(1.0, 101.0)
    got = PyExpr(c).winsorize().value()
    assert got[0] == 1.99 and got[-1] == 99.01 and (got[1:-1] == c[1:-1]).all()


@pytest.mark.parametrize(
    "values, method, k, want",
    [([1, 2, 3, 4, 100], "quantile", 0.25, [2, 2, 3, 4, 4]), ([10, 20, 30], "Quantile", 0.25, [15, 20, 25]),
     ([1, 2, 3, 4, 100], "median", 0.01, [2.99, 2.99, 3, 3.01, 3.01]), ([5, 5, 5, 1, 9], "MEDIAN", None, [5] * 5),
     ([1, 2, 3, 4, 5], "sigma", 1, [3 - 2.5**0.5, 2, 3, 4, 3 + 2.5**0.5]), ([1, 2, 3, 4, 5], "quantile", 0.5, [1, 2, 3, 4, 5]),
     ([np.nan, 7, np.nan], "sigma", 0, [np.nan, 7, np.nan]), ([np.nan, np.nan], "median", None, [np.nan, np.nan])],
)
def test_winsorize_hand_cases(values, method, k, want):
    got = PyExpr(np.array(values, dtype=float)).winsorize(method, k).value()
    np.testing.assert_allclose(got, want, rtol=1e-15)


# Bounds that a lane's infinities leave undefined (a median of inf has no
# deviation from it; a spread of inf times a k of 0) leave that lane as it is,
# as a lane without values is, instead of failing the whole array; the other
# lanes are clamped as numpy's reference clamps them.
UNDEFINED_BOUNDS = [
    ([np.inf, np.inf, 1.0, 4.0], "median", 1.0),
    ([-np.inf, -np.inf, -np.inf, 0.0], "median", 3.0),
    ([np.inf, np.inf, np.inf, np.inf], "median", 2.0),
    ([1.0, np.inf, -np.inf, np.inf], "median", 0.0),
    ([1e308, -1e308, 1e308, 5.0], "sigma", 0.0),
]


@pytest.mark.parametrize("lane, method, k", UNDEFINED_BOUNDS, ids=str)
def test_winsorize_leaves_lanes_without_bounds(lane, method, k):
    finite = np.array([1.0, 2.0, 3.0, 40.0])
    a = np.array([finite, lane, finite[::-1] * -2])
    for axis, arr in ((1, a), (0, a.T)):
        got = run_everywhere(arr, "winsorize", method, k, axis=axis)
        got = got if axis == 1 else got.T
        np.testing.assert_array_equal(got[1], lane)
        np.testing.assert_allclose(got[[0, 2]], ref_winsorize(a[[0, 2]], 1, method, k), rtol=1e-12)
    # a NaN k is refused whatever the lanes hold
    with pytest.raises(ValueError, match="^winsorize: min and max should not be NaN in clamp$"):
        PyExpr(np.array([np.nan])).winsorize(method, float("nan")).value()


def test_winsorize_keeps_the_element_type():
    e = PyExpr(np.array([1, 2, 3, 4, 100], dtype=np.int64)).winsorize("median")
    assert e.eval().dtype == "I64" and e.value().tolist() == [1, 2, 3, 4, 6]
    i = PyExpr(np.array([1, 2, 3, 4, 5], dtype=np.int32)).winsorize("quantile", 0.1)
    assert i.eval().dtype == "I32" and i.value().tolist() == [1, 2, 3, 4, 4]  # bounds 1.4 and 4.6 truncated
    f = PyExpr(np.float32([1, 2, 3, 4, 5])).winsorize("quantile", 0.1)
    assert f.eval().dtype == "F32" and f.value().tolist() == [np.float32(1.4), 2, 3, 4, np.float32(4.6)]
    o = PyExpr([None, 1.0, 2.0, 3.0, 100.0]).winsorize("quantile", 0.25)
    assert o.eval().dtype == "OptF64"
    np.testing.assert_array_equal(o.cast("f64").value(), [np.nan, 1.75, 2, 3, 27.25])


def test_winsorize_never_writes_the_callers_array():
    a = np.array([1.0, 2.0, 3.0, 4.0, 100.0])
    before = a.copy()
    PyExpr(a).winsorize("median").value()
    np.testing.assert_array_equal(a, before)


# ---------------------------------------------------------------- zscore

def ref_zscore(a, axis):
    def lane(x):
        ok = ~np.isnan(x)
        if ok.sum() < 2:
            return np.full(x.shape, np.nan)
        sd = x[ok].std(ddof=1)
        if sd == 0:
            return np.where(ok, 0.0, np.nan)
        return (x - x[ok].mean()) / sd
    return np.apply_along_axis(lane, axis, a)


@pytest.mark.parametrize("shape", SHAPES, ids=str)
@pytest.mark.parametrize("stable", [False, True])
def test_zscore_matches_a_numpy_reference(shape, stable):
    a = messy(shape, infinities=False)
    for axis in range(a.ndim):
        got = run_everywhere(a, "zscore", stable=stable, axis=axis)
        np.testing.assert_allclose(got, ref_zscore(a, axis), rtol=1e-12, atol=1e-13)


def test_zscore_faults_are_mended():
    z = lambda v, **k: PyExpr(np.array(v)).zscore(**k).value()  # noqa: E731
    # a constant lane keeps its missing values missing
    np.testing.assert_array_equal(z([1.0, np.nan, 1.0]), [0.0, np.nan, 0.0])
    # one value has no spread to measure; no value leaves NaN
    np.testing.assert_array_equal(z([5.0, np.nan, np.nan]), [np.nan] * 3)
    np.testing.assert_array_equal(z([np.nan, np.nan]), [np.nan] * 2)
    # integer lanes give F64 z-scores, not truncated ones
    e = PyExpr(np.array([1, 2, 4], dtype=np.int64)).zscore()
    assert e.eval().dtype == "F64"
    np.testing.assert_allclose(e.value(), ref_zscore(np.array([1.0, 2, 4]), 0), rtol=1e-15)
    np.testing.assert_allclose(z(np.array([1, 2, 3], dtype=np.int32)), [-1.0, 0.0, 1.0], rtol=1e-15)
    # no absolute floor: a small real spread is measured
    np.testing.assert_allclose(z([1.0, 1.00000001]), [-2**-0.5, 2**-0.5], rtol=1e-6)
    assert PyExpr(np.float32([1, 2, 3])).zscore().eval().dtype == "F32"
    assert PyExpr([None, 1, 3]).zscore().eval().dtype == "F64"


@pytest.mark.parametrize("stable", [False, True])
def test_zscore_is_accurate_far_from_zero(stable):
    # 1e9 + small integers: raw sums of squares cancel completely here
    shifted = rng.integers(0, 20, (6, 300)).astype(float)
    got = PyExpr(1e9 + shifted).zscore(stable=stable, axis=1).value()
    np.testing.assert_allclose(got, ref_zscore(shifted, 1), rtol=1e-9)
    got = PyExpr(1e9 + shifted).winsorize("sigma", 1.0, stable=stable, axis=1).value() - 1e9
    np.testing.assert_allclose(got, ref_winsorize(shifted, 1, "sigma", 1.0), atol=1e-6)


# finite values whose squared deviations (or deviations, or sum) leave the
# range: the spread is +inf, a distance from the mean over it 0, NaN where
# the mean's sum overflows; an infinity gives NaN
ZSCORE_BEYOND = {
    "far value": [1e200, 1.0, 2.0, np.nan, 3.0],
    "far value last": [1.0, 2.0, 3.0, -1e200],
    "far values of both signs": [1e200, -1e200, 1.0],
    "largest of both signs": [1.7e308, -1.7e308, 0.0, 1.0],
    "largest of both signs, first small": [1.0, 2.0, 1.7e308, -1.7e308],
    "sum beyond the range": [1.7e308, 1.7e308, 1.0, 2.0],
    "infinity beside a far value": [1e200, np.inf, 1.0],
}


@pytest.mark.parametrize("name", list(ZSCORE_BEYOND))
@pytest.mark.parametrize("stable", [False, True])
def test_zscore_over_a_spread_beyond_the_range(name, stable):
    a = np.array(ZSCORE_BEYOND[name])
    want = quiet(lambda: ref_zscore(a, 0))
    s = pd.Series(a)
    np.testing.assert_allclose(quiet(lambda: ((s - s.mean()) / s.std()).to_numpy()), want, rtol=1e-12)
    panel = np.stack([a, a[::-1]], axis=1)
    np.testing.assert_allclose(run_everywhere(panel, "zscore", stable=stable, axis=0),
                               np.stack([want, want[::-1]], axis=1), rtol=1e-12, atol=1e-13)
    # sigma bounds beyond every value leave the lane as it is
    np.testing.assert_array_equal(PyExpr(a).winsorize("sigma", 3.0, stable=stable).value(), a)
    np.testing.assert_array_equal(PyExpr(a).winsorize("sigma", 0.0, stable=stable).value(), a)


@pytest.mark.parametrize("stable", [False, True])
def test_float32_zscore_measures_the_spread_in_doubles(stable):
    # float32 values near their largest: their squares stay in the range of
    # a double, so the z-scores are the double ones (numpy's float32 mean and
    # std overflow to NaN and inf)
    for v in ([3e38, -3e38, 1.0, 2.0], [3e38, 3e38, 1.0, np.nan, 2.0], [1e20, 1.0, 2.0, 3.0]):
        a = np.array(v, dtype=np.float32)
        got = PyExpr(a).zscore(stable=stable).value()
        assert got.dtype == np.float32
        np.testing.assert_allclose(got, ref_zscore(a.astype(np.float64), 0).astype(np.float32), rtol=1e-6, atol=1e-30)


# ---------------------------------------------------------------- missing values of every form

def odd_nans(a):
    """a with its NaNs rewritten as NaNs of both signs and several payloads,
    which a sort keyed on the bits would put first or apart."""
    a = a.copy()
    bits = np.array([0xFFF8000000000000, 0xFFF0000000000001, 0x7FF0000000000001, 0x7FF8DEADBEEF0000,
                     0xFFFFFFFFFFFFFFFF], dtype=np.uint64).view(np.float64)
    where = np.flatnonzero(np.isnan(a))
    a.flat[where] = bits[np.arange(len(where)) % len(bits)]
    return a


ORDER_CALLS = {
    "argsort": lambda e, rev: e.argsort(rev=rev),
    "rank": lambda e, rev: e.rank(rev=rev),
    "rank pct": lambda e, rev: e.rank(pct=True, rev=rev),
    "split_group": lambda e, rev: e.split_group(3, rev=rev),
    "partition": lambda e, rev: e.partition(5, rev=rev),
    "partition of every value": lambda e, rev: e.partition(10**6, rev=rev),
    "arg_partition": lambda e, rev: e.arg_partition(5, rev=rev),
    "quantile": lambda e, rev: e.quantile(0.8 if rev else 0.3),
    "median": lambda e, rev: e.median(),
    "winsorize": lambda e, rev: e.winsorize("quantile", 0.2),
}


@pytest.mark.parametrize("n", [9, 3000])
@pytest.mark.parametrize("dtype", [np.float64, np.float32])
@pytest.mark.parametrize("name", list(ORDER_CALLS))
def test_every_nan_is_missing_whatever_its_sign_and_payload(name, dtype, n):
    # the NaNs of a lane in any bit pattern order, rank and select as the
    # quiet NaN does: after every value in both directions
    a = messy((n,))
    a[:3] = np.nan
    odd = odd_nans(a)
    assert np.array_equal(np.isnan(odd), np.isnan(a))
    for rev in (False, True):
        for lane in (odd, odd[::-1]):
            quiet_lane = np.where(np.isnan(lane), np.nan, lane)
            got = ORDER_CALLS[name](PyExpr(quiet(lambda: lane.astype(dtype))), rev).value()
            want = ORDER_CALLS[name](PyExpr(quiet_lane.astype(dtype)), rev).value()
            np.testing.assert_array_equal(got, want, err_msg=f"{name} rev={rev}")
    # and the quiet lane is what pandas gives
    idx = PyExpr(odd).argsort().value()
    np.testing.assert_array_equal(a[idx], sorted_nan_last(a, 0, False))
    np.testing.assert_array_equal(PyExpr(odd).rank(rev=True).value(), pandas_rank(a, 0, False, True))


def pandas_nullable(values, missing, dtype):
    """A pandas nullable float Series: NA where missing, the values elsewhere
    (a NaN value stays a present NaN)."""
    return pd.Series(pd.arrays.FloatingArray(values.astype(dtype.lower()), missing))


@pytest.mark.parametrize("n", [7, 21, 2500])
@pytest.mark.parametrize("dtype", ["Float32", "Float64"])
def test_nullable_float_lanes_order_like_floats(dtype, n):
    # NA and a present NaN are both missing, in every ordering operation
    a = messy((n,))
    na = rng.random(n) < 0.15
    e = PyExpr(pandas_nullable(a, na, dtype))
    assert e.eval().dtype == {"Float32": "OptF32", "Float64": "OptF64"}[dtype]
    ref = np.where(na, np.nan, a.astype(dtype.lower()).astype(float))
    valid = int((~np.isnan(ref)).sum())
    for rev in (False, True):
        want = sorted_nan_last(ref, 0, rev)
        idx = e.argsort(rev=rev).value()
        assert sorted(idx.tolist()) == list(range(n))
        np.testing.assert_array_equal(ref[idx], want)
        for pct in (False, True):
            np.testing.assert_array_equal(e.rank(pct=pct, rev=rev).value(), pandas_rank(ref, 0, pct, rev))
        np.testing.assert_array_equal(e.split_group(4, rev=rev).value(), ref_split_group(ref, 4, 0, rev))
        for kth in (0, n // 3, max(valid - 2, 0)):
            np.testing.assert_array_equal(e.partition(kth, rev=rev).cast("f64").value(), want[:kth + 1])
            pos = e.arg_partition(kth, rev=rev).value()  # -1 for a missing value
            np.testing.assert_array_equal(np.where(pos < 0, np.nan, ref[pos]), want[:kth + 1])
    # order statistics as of the float lane (which is checked against numpy above)
    for q in (0.1, 0.5, 0.75):
        assert same_bits(e.quantile(q).value(), PyExpr(ref).quantile(q).value()), q
    assert e.median().value() == np.nanmedian(ref)


@pytest.mark.parametrize("dtype", ["Float32", "Float64", "Int64"])
@pytest.mark.parametrize("method, k", [("quantile", 0.2), ("median", 1.0), ("sigma", 0.5)])
def test_zscore_and_winsorize_of_nullable_lanes(dtype, method, k):
    # NA (and a present NaN) is missing: it takes no part in the statistics and
    # is never written; integer bounds are cut toward zero
    m = messy((2, 60))
    a = np.where(np.isfinite(m), m, 1.0) * 8
    a[:, 0] = 3.0
    na = rng.random(a.shape) < 0.2
    floats = dtype.startswith("Float")
    cells = a.astype(dtype.lower()) if floats else a.astype(np.int64)
    ref = np.where(na, np.nan, cells.astype(float))
    for row in range(2):
        arr = pd.arrays.FloatingArray(cells[row], na[row]) if floats else pd.arrays.IntegerArray(cells[row], na[row])
        e = PyExpr(pd.Series(arr))
        z = e.zscore().value()
        np.testing.assert_allclose(z, ref_zscore(ref[row], 0), rtol=1e-6 if dtype == "Float32" else 1e-12)
        w = e.winsorize(method, k)
        assert w.eval().dtype == {"Float32": "OptF32", "Float64": "OptF64", "Int64": "OptI64"}[dtype]
        want = ref_winsorize(ref[row], 0, method, k)
        if not floats:
            lo, hi = np.nanmin(want), np.nanmax(want)
            want = np.where(np.isnan(ref[row]), np.nan, np.clip(ref[row], np.trunc(lo), np.trunc(hi)))
        # (sigma bounds are a mean and a spread summed in another order than
        # the reference's: a few units in the last place apart)
        np.testing.assert_allclose(w.cast("f64").value(), want, rtol=1e-6 if dtype == "Float32" else 1e-14)


# ---------------------------------------------------------------- errors and limits

def test_bad_arguments_are_value_errors():
    e = PyExpr(np.arange(5.0))
    for q in (1.5, -0.1, np.nan):
        with pytest.raises(ValueError, match="^quantile: q must be between 0 and 1$"):
            e.quantile(q).value()
        with pytest.raises(ValueError, match="^quantile: q must be between 0 and 1$"):
            PyExpr(np.zeros(0)).quantile(q).value()
    with pytest.raises(ValueError, match="^quantile: Not supported quantile method: nearest$"):
        e.quantile(0.5, method="NEAREST")
    with pytest.raises(ValueError, match="^winsorize: Not support mad method in winsorize$"):
        e.winsorize("Mad")
    with pytest.raises(ValueError, match="^winsorize: min must smaller than max in clamp$"):
        e.winsorize("quantile", 0.6).value()
    with pytest.raises(ValueError, match="^winsorize: q must be between 0 and 1$"):
        e.winsorize("quantile", 1.5).value()
    with pytest.raises(ValueError, match="^winsorize: min and max should not be NaN in clamp$"):
        e.winsorize("sigma", float("nan")).value()
    with pytest.raises(ValueError, match="out of bounds"):
        PyExpr(np.zeros((2, 3))).rank(axis=2).value()
    with pytest.raises(ValueError, match="out of bounds"):
        PyExpr(np.zeros((2, 3))).argsort(axis=-3).value()


@pytest.mark.parametrize("call", [lambda e: e.zscore(_warning=1), lambda e: e.rank(pct=1), lambda e: e.argsort(rev=None),
                                  lambda e: e.partition(-1), lambda e: e.split_group(2.0)])
def test_argument_types_are_checked(call):
    with pytest.raises((TypeError, OverflowError)):
        call(PyExpr(np.arange(3.0)))


@pytest.mark.parametrize("method, args", [("argsort", ()), ("rank", ()), ("split_group", (2,)), ("partition", (1,)),
                                          ("arg_partition", (1,)), ("quantile", (0.5,)), ("median", ()),
                                          ("winsorize", ()), ("zscore", ())])
def test_unsupported_element_types_stop(method, args):
    with pytest.raises(TypeError, match="Not supported dtype"):
        getattr(PyExpr(np.array([True, False])), method)(*args).value()


@pytest.mark.parametrize("call", [lambda e: e.argsort(), lambda e: e.rank(pct=True), lambda e: e.split_group(3),
                                  lambda e: e.partition(2), lambda e: e.arg_partition(2), lambda e: e.quantile(0.2),
                                  lambda e: e.median(), lambda e: e.winsorize()])
def test_lanes_of_2_31_elements_are_refused(call):
    # positions and counts are 32-bit; a broadcast view has the length without the memory
    big = np.broadcast_to(np.float64(1.0), (2**31,))
    with pytest.raises(ValueError, match=r"^\w+: lane of 2147483648 elements is too long"):
        call(PyExpr(big)).value()


def test_empty_and_zero_d_inputs():
    z = np.zeros((3, 0))
    assert PyExpr(z).argsort(axis=1).value().shape == (3, 0)
    assert PyExpr(z).rank(axis=0).value().shape == (3, 0)
    np.testing.assert_array_equal(PyExpr(z).median(axis=1).value(), [np.nan] * 3)
    assert PyExpr(z).median(axis=0).value().shape == (0,)
    assert PyExpr(z).zscore(axis=1).value().shape == (3, 0)
    s = PyExpr(np.float64(4.0))
    assert s.argsort().value() == 0 and s.rank().value() == 1.0 and s.median().value() == 4.0
    assert np.isnan(s.zscore().value()) and s.winsorize().value() == 4.0


def test_signatures():
    sig = lambda m: str(inspect.signature(getattr(PyExpr, m)))  # noqa: E731
    assert sig("argsort") == "(self, /, rev=False, axis=0, par=False)"
    assert sig("rank") == "(self, /, pct=False, rev=False, axis=0, par=False)"
    assert sig("split_group") == "(self, /, group, rev=False, axis=0, par=False)"
    assert sig("partition") == "(self, /, kth, sort=True, rev=False, axis=0, par=False)"
    assert sig("arg_partition") == "(self, /, kth, sort=True, rev=False, axis=0, par=False)"
    assert sig("quantile") == "(self, /, q, method=Ellipsis, axis=0, par=False)"
    assert sig("median") == "(self, /, axis=0, par=False)"
    assert sig("zscore") == "(self, /, stable=False, axis=0, par=False, _warning=True)"
