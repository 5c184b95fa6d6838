"""Orderings along short lanes (argsort, rank, split_group, partition,
arg_partition, median, quantile).

Short lanes take their own kernel; every lane must come out as the sort of a
long lane gives it.  The oracle of each lane is a one-dimensional call on the
lane with missing values appended up to a long lane: appended missing values
change no valid value's place, rank or quantile and come after the lane's own
missing ones, so the first values of the result are the long path's answer
for the lane.  Every result is also checked against numpy, bottleneck and
scipy where they compute the same thing, and is the same, bit for bit, in
every layout and with par on and off."""
import itertools

import numpy as np
import pytest
import bottleneck as bn
import pandas as pd
from scipy import stats

from conftest import in_both_walks, layouts, layouts_all_axes
from vornix import PyExpr

LONG = 40  # a lane of this length takes the sort of long lanes
LENGTHS = list(range(1, 18))
SHAPES = [(1,), (2,), (7,), (600,)]  # lane counts (600: more than one run of lanes)


def short_lanes(count, n, seed):
    """count lanes of n floats (lanes along axis 1): many ties, signed zeros,
    infinities, NaN and an all-NaN lane."""
    rng = np.random.default_rng(seed)
    a = rng.integers(-3, 4, (count, n)).astype(float) / 2
    a[rng.random(a.shape) < 0.1] = -0.0
    a[rng.random(a.shape) < 0.05] = np.inf
    a[rng.random(a.shape) < 0.05] = -np.inf
    a[rng.random(a.shape) < 0.15] = np.nan
    if count > 1:
        a[1] = np.nan
    return a


def every_layout(a):
    out = dict(layouts(a))
    out["transposed"] = np.ascontiguousarray(a.T).T
    out["reversed both axes"] = np.ascontiguousarray(a[::-1, ::-1])[::-1, ::-1]
    return out


def kinds(a):
    """(name, array-to-expression, reference floats): the values as several element types."""
    finite = np.where(np.isfinite(a), a * 2, 9)
    ints = finite.astype(np.int64)
    return [
        ("f64", lambda x: PyExpr(x), a),
        ("f32", lambda x: PyExpr(x.astype(np.float32)), a),
        ("optf64", lambda x: PyExpr(x).cast("option<f64>"), a),
        ("i64", lambda x: PyExpr(np.where(np.isfinite(x), x * 2, 9).astype(np.int64)), ints.astype(float)),
        ("i32", lambda x: PyExpr(np.where(np.isfinite(x), x * 2, 9).astype(np.int32)), ints.astype(float)),
        ("usize", lambda x: PyExpr(np.where(np.isfinite(x), x * 2, 9).astype(np.int64) + 10).cast("usize"),
         (ints + 10).astype(float)),
    ]


CALLS = {
    "argsort": lambda e, axis, par: e.argsort(axis=axis, par=par),
    "argsort rev": lambda e, axis, par: e.argsort(rev=True, axis=axis, par=par),
    "rank": lambda e, axis, par: e.rank(axis=axis, par=par),
    "rank pct rev": lambda e, axis, par: e.rank(pct=True, rev=True, axis=axis, par=par),
    "split_group": lambda e, axis, par: e.split_group(3, axis=axis, par=par),
    "split_group rev": lambda e, axis, par: e.split_group(4, rev=True, axis=axis, par=par),
    "median": lambda e, axis, par: e.median(axis=axis, par=par),
    "quantile": lambda e, axis, par: e.quantile(0.3, axis=axis, par=par),
    "quantile lower": lambda e, axis, par: e.quantile(0.7, method="lower", axis=axis, par=par),
    "quantile midpoint": lambda e, axis, par: e.quantile(0.45, method="midpoint", axis=axis, par=par),
    # (kth 20: beyond every short lane, which keeps all of it)
    "partition 0": lambda e, axis, par: e.partition(0, axis=axis, par=par),
    "partition 1 rev": lambda e, axis, par: e.partition(1, rev=True, axis=axis, par=par),
    "partition 3 unsorted": lambda e, axis, par: e.partition(3, sort=False, axis=axis, par=par),
    "partition 7 unsorted rev": lambda e, axis, par: e.partition(7, sort=False, rev=True, axis=axis, par=par),
    "partition 20": lambda e, axis, par: e.partition(20, axis=axis, par=par),
    "arg_partition 0 unsorted": lambda e, axis, par: e.arg_partition(0, sort=False, axis=axis, par=par),
    "arg_partition 2": lambda e, axis, par: e.arg_partition(2, axis=axis, par=par),
    "arg_partition 4 rev": lambda e, axis, par: e.arg_partition(4, rev=True, axis=axis, par=par),
    "arg_partition 6 unsorted rev": lambda e, axis, par: e.arg_partition(6, sort=False, rev=True, axis=axis, par=par),
    "arg_partition 20 unsorted": lambda e, axis, par: e.arg_partition(20, sort=False, axis=axis, par=par),
}
PER_VALUE = {"median", "quantile", "quantile lower", "quantile midpoint"}


def long_path(name, lane):
    """The long lanes' answer for one lane of floats: the lane with NaN appended, cut back
    (a partition of a lane keeps at most the lane's length)."""
    padded = np.concatenate([lane, np.full(LONG - len(lane), np.nan)])
    got = CALLS[name](PyExpr(padded), 0, False).value()
    return got if name in PER_VALUE else got[: len(lane)]


def same_bits(x, y):
    x, y = np.asarray(x), np.asarray(y)
    return x.dtype == y.dtype and x.shape == y.shape and np.ascontiguousarray(x).tobytes() == np.ascontiguousarray(y).tobytes()


def run_everywhere(make, a, name, axis):
    """The call on every layout of a (lanes along `axis`) and with par on and off: one result, bitwise."""
    results = {}
    for lay, arr in every_layout(a).items():
        for par in (False, True):
            results[lay, par] = CALLS[name](make(arr), axis, par).value()
    first = next(iter(results.values()))
    for key, r in results.items():
        assert same_bits(r, first), (name, key)
    return first


@pytest.mark.parametrize("n", LENGTHS)
@pytest.mark.parametrize("count", [s[0] for s in SHAPES])
def test_short_lanes_are_the_long_lanes_answer_in_every_layout(n, count):
    a = short_lanes(count, n, seed=100 * n + count)
    for kind, make, ref in kinds(a):
        for name in CALLS:
            got = run_everywhere(make, a, name, axis=1)
            # the same lanes along axis 0 of the transpose
            along0 = run_everywhere(make, np.ascontiguousarray(a.T), name, axis=0)
            assert same_bits(along0 if name in PER_VALUE else along0.T, got), (kind, name)
            want = np.array([long_path(name, lane) for lane in ref]).astype(got.dtype)
            assert same_bits(got, want.reshape(got.shape)), (kind, name, n, count)


@pytest.mark.parametrize("count", [15, 16, 17, 33])
@pytest.mark.parametrize("n", [1, 4, 5, 12, 13, 16])
def test_short_lanes_across_a_batch_of_lanes_are_the_long_lanes_answer(n, count):
    # the keys of 16 lanes are taken before any lane is ordered: the last batch of a run is cut short
    a = short_lanes(count, n, seed=1000 + 40 * n + count)
    for kind, make, ref in kinds(a):
        for name in CALLS:
            got = run_everywhere(make, a, name, axis=1)
            want = np.array([long_path(name, lane) for lane in ref]).astype(got.dtype)
            assert same_bits(got, want.reshape(got.shape)), (kind, name, n, count)


@pytest.mark.parametrize("shape", [(4, 5, 6), (3, 1, 7), (1, 6, 2), (2, 3, 1, 5), (4, 5, 1), (7, 1)], ids=str)
@pytest.mark.parametrize("name", list(CALLS))
def test_short_lanes_along_every_axis_of_more_dimensions(shape, name):
    a = short_lanes(int(np.prod(shape[:-1])), shape[-1], seed=len(name)).reshape(shape)
    for axis in range(a.ndim):
        results = [CALLS[name](PyExpr(arr), axis, par).value() for arr in layouts_all_axes(a).values()
                   for par in (False, True)]
        for r in results[1:]:
            assert same_bits(r, results[0]), (name, axis)
        lanes = np.moveaxis(a, axis, -1)
        want = np.array([long_path(name, lane) for lane in lanes.reshape(-1, a.shape[axis])])
        if name in PER_VALUE:
            want = want.reshape(lanes.shape[:-1])
        else:
            want = np.moveaxis(want.reshape(lanes.shape[:-1] + (-1,)), -1, axis)
        assert same_bits(results[0], want.astype(results[0].dtype)), (name, axis)
    # a 0-d array is one lane of one value
    got = np.asarray(CALLS[name](PyExpr(np.array(2.5)), 0, False).value())
    assert same_bits(got, np.asarray(long_path(name, np.array([2.5]))).reshape(()).astype(got.dtype)), name


@pytest.mark.parametrize("n", LENGTHS)
def test_short_lanes_match_numpy_bottleneck_and_scipy(n):
    a = short_lanes(300, n, seed=n)
    e = PyExpr(a)
    valid = (~np.isnan(a)).sum(axis=1, keepdims=True)
    with np.errstate(invalid="ignore", divide="ignore"):
        # stable sorts: equal values (-0.0 with 0.0) and NaN keep their lane order
        np.testing.assert_array_equal(e.argsort(axis=1).value(), np.argsort(a, axis=1, kind="stable"))
        np.testing.assert_array_equal(e.argsort(rev=True, axis=1).value(), np.argsort(-a, axis=1, kind="stable"))
        ranks = bn.nanrankdata(a, axis=1)
        np.testing.assert_array_equal(e.rank(axis=1).value(), ranks)
        np.testing.assert_array_equal(e.rank(axis=1).value(), stats.rankdata(a, axis=1, nan_policy="omit"))
        np.testing.assert_array_equal(e.rank(pct=True, rev=True, axis=1).value(), bn.nanrankdata(-a, axis=1) / valid)
        np.testing.assert_array_equal(e.split_group(3, axis=1).value(),
                                      np.where(np.isnan(a), 0, np.ceil(3 * ranks / valid)).astype(np.int32))
    with np.errstate(invalid="ignore"), pytest.warns(RuntimeWarning):
        np.testing.assert_array_equal(e.median(axis=1).value(), np.nanmedian(a, axis=1))
    with pytest.warns(RuntimeWarning):
        np.testing.assert_array_equal(e.quantile(0.7, method="lower", axis=1).value(),
                                      np.nanquantile(a, 0.7, axis=1, method="lower"))


@pytest.mark.parametrize(
    "lane, want_argsort, want_rank, want_median",
    [([0.0, -0.0], [0, 1], [1.5, 1.5], 0.0), ([-0.0, 0.0], [0, 1], [1.5, 1.5], -0.0),
     ([np.nan, -0.0, 0.0], [1, 2, 0], [np.nan, 1.5, 1.5], -0.0), ([np.nan, np.nan], [0, 1], [np.nan, np.nan], np.nan),
     ([np.inf, -np.inf, np.nan, 1.0], [1, 3, 0, 2], [3.0, 1.0, np.nan, 2.0], 1.0),
     ([np.inf, -np.inf], [1, 0], [2.0, 1.0], np.nan), ([np.inf, np.inf, 2.0], [2, 0, 1], [2.5, 2.5, 1.0], np.inf),
     ([2.0, 2.0, 2.0, -1.0], [3, 0, 1, 2], [3.0, 3.0, 3.0, 1.0], 2.0)],
)
def test_short_lane_hand_cases(lane, want_argsort, want_rank, want_median):
    # the one of two equal zeros a median picks is the one a stable sort puts in the middle
    a = np.array(lane)
    np.testing.assert_array_equal(PyExpr(a).argsort().value(), want_argsort)
    np.testing.assert_array_equal(PyExpr(a).rank().value(), want_rank)
    with np.errstate(invalid="ignore"):
        assert same_bits(PyExpr(a).median().value(), np.float64(want_median)) or (
            np.isnan(want_median) and np.isnan(PyExpr(a).median().value()))
    two = np.stack([a, a])
    np.testing.assert_array_equal(PyExpr(two).argsort(axis=1).value(), [want_argsort] * 2)
    assert same_bits(PyExpr(two).median(axis=1).value(), np.array([PyExpr(a).median().value()] * 2))


PARTITIONS = {
    "partition": lambda e, kth, sort, rev, par=False: e.partition(kth, sort=sort, rev=rev, axis=1, par=par),
    "arg_partition": lambda e, kth, sort, rev, par=False: e.arg_partition(kth, sort=sort, rev=rev, axis=1, par=par),
}
SORT_REV = [(sort, rev) for sort in (True, False) for rev in (False, True)]


def pad_lanes(a, fill):
    """The lanes of a (along axis 1) with `fill` appended up to a long lane."""
    return np.concatenate([a, np.full((a.shape[0], LONG - a.shape[1]), fill, dtype=a.dtype)], axis=1)


@pytest.mark.parametrize("n", LENGTHS)
def test_short_partitions_at_every_kth_are_the_long_lanes_answer(n):
    # kth n and n + 1 are beyond the lane: all of it is kept
    a = short_lanes(600, n, seed=7 * n)
    for kind, make, ref in kinds(a):
        e, long_e = make(a), PyExpr(pad_lanes(ref, np.nan))
        for op, call in PARTITIONS.items():
            for kth in range(n + 2):
                for sort, rev in SORT_REV:
                    got = call(e, kth, sort, rev).value()
                    assert got.shape == (600, min(kth, n - 1) + 1)
                    want = call(long_e, kth, sort, rev).value()[:, : got.shape[1]].astype(got.dtype)
                    assert same_bits(got, want), (kind, op, kth, sort, rev)
                    assert same_bits(call(e, kth, sort, rev, par=True).value(), got), (kind, op, kth, sort, rev)


def opt_int_lanes(count, n, seed):
    """OptI64 lanes (axis 1) with missing cells, ties and the extreme values, with
    the same lanes padded with missing cells up to a long lane."""
    rng = np.random.default_rng(seed)
    v = rng.integers(-3, 4, (count, n)).astype(object)
    v[rng.random(v.shape) < 0.1] = 2**63 - 1
    v[rng.random(v.shape) < 0.1] = -(2**63)
    v[rng.random(v.shape) < 0.2] = None

    def expr(cells):
        return PyExpr(pd.array(cells.ravel().tolist(), dtype="Int64")).reshape(list(cells.shape))

    return expr(v), expr(pad_lanes(v, None))


@pytest.mark.parametrize("n", LENGTHS)
def test_short_partitions_of_nullable_integers(n):
    # missing cells next to the largest and smallest values in both orders
    e, long_e = opt_int_lanes(300, n, seed=n)
    for op, call in PARTITIONS.items():
        for kth in range(n + 1):
            for sort, rev in SORT_REV:
                got = call(e, kth, sort, rev).cast("object").value()
                want = call(long_e, kth, sort, rev).cast("object").value()[:, : got.shape[1]]
                assert got.tolist() == want.tolist(), (op, kth, sort, rev)


def take(a, pos):
    """The values of a (along axis 1) at pos, NaN where pos is -1."""
    return np.where(pos < 0, np.nan, np.take_along_axis(a, np.maximum(pos, 0), axis=1))


@pytest.mark.parametrize("n", LENGTHS)
def test_short_partitions_match_numpy(n):
    a = short_lanes(300, n, seed=3 * n)
    e = PyExpr(a)
    for kth in range(n):
        k = kth + 1
        for rev in (False, True):
            # stable sorts: equal values (-0.0 with 0.0) and NaN keep their lane order
            keys = -a if rev else a
            order = np.argsort(keys, axis=1, kind="stable")[:, :k]
            sorted_vals = np.take_along_axis(a, order, axis=1)
            assert same_bits(e.partition(kth, rev=rev, axis=1).value(), sorted_vals), (kth, rev)
            np.testing.assert_array_equal(e.arg_partition(kth, rev=rev, axis=1).value(),
                                          np.where(np.isnan(sorted_vals), -1, order))
            # unsorted: the same values, the kth one in its place (numpy's partition)
            for op in ("partition", "arg_partition"):
                got = PARTITIONS[op](e, kth, False, rev).value()
                vals = got if op == "partition" else take(a, got)
                np.testing.assert_array_equal(np.sort(vals, axis=1), np.sort(sorted_vals, axis=1))
        np.testing.assert_array_equal(e.partition(kth, axis=1).value()[:, kth], np.partition(a, kth, axis=1)[:, kth])
        np.testing.assert_array_equal(np.sort(e.partition(kth, sort=False, axis=1).value(), axis=1),
                                      np.sort(np.partition(a, kth, axis=1)[:, :k], axis=1))
        np.testing.assert_array_equal(np.sort(take(a, e.arg_partition(kth, sort=False, axis=1).value()), axis=1),
                                      np.sort(take(a, np.argpartition(a, kth, axis=1)[:, :k]), axis=1))


@pytest.mark.parametrize(
    "lane, kth, sort, rev, want, want_pos",
    [([0.0, -0.0], 0, True, False, [0.0], [0]), ([-0.0, 0.0], 0, True, True, [-0.0], [0]),
     ([1.0, -0.0, 0.0], 1, False, False, [-0.0, 0.0], [1, 2]),
     ([np.nan, 1.0, np.nan], 2, True, False, [1.0, np.nan, np.nan], [1, -1, -1]),
     ([np.nan, 1.0, np.nan], 1, False, True, [1.0, np.nan], [1, -1]),
     ([3.0, np.nan, 1.0, 2.0], 3, False, False, [3.0, 1.0, 2.0, np.nan], [0, 2, 3, -1]),
     ([3.0, np.nan, 1.0, 2.0], 3, True, False, [1.0, 2.0, 3.0, np.nan], [2, 3, 0, -1]),
     ([3.0, 1.0, 2.0], 1, False, False, [1.0, 2.0], [1, 2]),
     ([1.0, 3.0, np.nan, 3.0], 1, True, True, [3.0, 3.0], [1, 3]),
     ([np.inf, -np.inf, 2.0], 5, False, True, [np.inf, -np.inf, 2.0], [0, 1, 2])],
)
def test_short_partition_hand_cases(lane, kth, sort, rev, want, want_pos):
    # kept lanes with every valid value in them stay in lane order when not sorted
    two = np.stack([np.array(lane)] * 2)
    got = PyExpr(two).partition(kth, sort=sort, rev=rev, axis=1).value()
    assert same_bits(got, np.array([want] * 2)), got
    np.testing.assert_array_equal(PyExpr(two).arg_partition(kth, sort=sort, rev=rev, axis=1).value(), [want_pos] * 2)
    assert same_bits(PyExpr(np.array(lane)).partition(kth, sort=sort, rev=rev).value(), np.array(want))


@pytest.mark.parametrize("n", [1, 3, 4, 5, 8, 11, 16])
def test_short_partitions_without_avx2_give_the_same_bits(n):
    # the short kernel compiled for any processor, beside the one for AVX2
    a = short_lanes(600, n, seed=11 * n)

    def every_form():
        return [PARTITIONS[op](make(a), kth, sort, rev).value() for _, make, _ in kinds(a) for op in PARTITIONS
                for kth in sorted({0, n // 2, n - 1}) for sort, rev in SORT_REV]

    vector, scalar = in_both_walks(every_form)
    assert len(vector) == len(scalar)
    for v, s in zip(vector, scalar):
        assert same_bits(v, s)


@pytest.mark.parametrize("n", [1, 2, 3, 4, 5, 8, 11, 13, 16])
def test_short_orderings_without_avx2_give_the_same_bits(n):
    # argsort, rank, split_group and the quantiles compiled for any processor, beside the ones for AVX2
    a = short_lanes(600, n, seed=13 * n)
    names = [name for name in CALLS if "partition" not in name]

    def every_form():
        return [CALLS[name](make(a), 1, False).value() for _, make, _ in kinds(a) for name in names]

    vector, scalar = in_both_walks(every_form)
    assert len(vector) == len(scalar) == len(names) * len(kinds(a))
    for v, s in zip(vector, scalar):
        assert same_bits(v, s)


TINY_VALUES = [-np.inf, -1.5, -0.0, 0.0, 2.0, np.inf, np.nan]
QUANTILE_METHODS = ["linear", "lower", "higher", "midpoint"]


@pytest.mark.parametrize("n", [2, 3])
def test_quantiles_of_every_lane_of_two_or_three_values_are_the_long_lanes_answer(n):
    # lanes of two or three values are put in order by exchanges, with +inf in the slots of missing
    # values: every lane of a few values (equal zeros of both signs, infinities beside missing values,
    # missing values anywhere) at every level and method
    lanes = np.array(list(itertools.product(TINY_VALUES, repeat=n)))
    for dtype in (np.float64, np.float32):
        a = lanes.astype(dtype)
        long_e = PyExpr(pad_lanes(a, np.nan))
        for q in (0.0, 0.25, 0.3, 0.5, 0.7, 1.0):
            for method in QUANTILE_METHODS:
                want = long_e.quantile(q, method=method, axis=1).value()
                for lay, arr in every_layout(a).items():
                    for par in (False, True):
                        got = PyExpr(arr).quantile(q, method=method, axis=1, par=par).value()
                        assert same_bits(got, want), (dtype, q, method, lay, par)
        assert same_bits(PyExpr(a).median(axis=1).value(), long_e.median(axis=1).value()), dtype
        # the same lanes along axis 0
        assert same_bits(PyExpr(np.ascontiguousarray(a.T)).median(axis=0).value(), long_e.median(axis=1).value())
