"""Selection, masks, joining of arrays, grouping and uniqueness against numpy
and pandas on random data with NaN, infinities, -0.0 and huge values, in every
memory layout (C, F, strided, reversed, broadcast, 0-size), every element type
the operation takes, every axis and both values of `par`."""
import numpy as np
import pandas as pd
import pytest

import vornix as vx
from vornix import PyExpr

DTYPES = ["f8", "f4", "i8", "i4", "bool", "str", "datetime"]
NUMERIC = ["f8", "f4", "i8", "i4", "bool"]


def make(dtype, shape, seed):
    rng = np.random.default_rng(seed)
    n = int(np.prod(shape))
    if dtype in ("f8", "f4"):
        big = 1e300 if dtype == "f8" else 1e30
        pool = np.array([np.nan, np.inf, -np.inf, -0.0, 0.0, big, -big], dtype=dtype)
        a = np.where(rng.random(n) < 0.4, rng.choice(pool, n), rng.integers(-3, 4, n)).astype(dtype)
    elif dtype in ("i8", "i4"):
        a = rng.integers(-4, 5, n).astype(dtype)
    elif dtype == "bool":
        a = rng.random(n) < 0.5
    elif dtype == "str":
        a = rng.choice(np.array(["a", "b", "ab", "", "zz"]), n)
    else:
        days = rng.integers(0, 5, n).astype("timedelta64[D]")
        a = (np.datetime64("2020-01-01") + days).astype("datetime64[ns]")
        a[rng.random(n) < 0.2] = np.datetime64("NaT", "ns")
    return a.reshape(shape)


def layouts(a):
    out = {"C": np.ascontiguousarray(a), "F": np.asfortranarray(a)}
    if a.ndim and a.shape[0]:
        out["strided"] = np.concatenate([a, a], axis=0)[::2]
        out["reversed"] = np.ascontiguousarray(a[::-1])[::-1]
    if a.ndim == 2 and a.shape[1]:
        out["broadcast rows"] = np.broadcast_to(a[:1], a.shape)
    return out


def assert_same(got, exp):
    got, exp = np.asarray(got), np.asarray(exp)
    assert got.shape == exp.shape
    if exp.dtype.kind == "f":
        np.testing.assert_array_equal(got.astype("f8"), exp.astype("f8"))
        assert np.array_equal(np.signbit(got.astype("f8")), np.signbit(exp.astype("f8")))
    elif exp.dtype.kind == "M":
        assert np.array_equal(got.astype("datetime64[ns]"), exp, equal_nan=True)
    else:
        assert got.tolist() == exp.tolist()


SHAPES = [(7,), (0,), (4, 5), (0, 3), (3, 0), (1, 6)]
CASES = [(dt, shape, seed) for seed, (dt, shape) in enumerate((d, s) for d in DTYPES for s in SHAPES)]


def arrays(dtype, shape, seed):
    for name, a in layouts(make(dtype, shape, seed)).items():
        yield name, a


@pytest.mark.parametrize("dtype,shape,seed", CASES)
def test_filter_select_first_last_against_numpy(dtype, shape, seed):
    rng = np.random.default_rng(1000 + seed)
    for name, a in arrays(dtype, shape, seed):
        for axis in range(-a.ndim, a.ndim):
            n = a.shape[axis]
            mask = rng.random(n) < 0.5
            for par in (False, True):
                assert_same(PyExpr(a).filter(mask, axis=axis, par=par).eval().view, np.compress(mask, a, axis=axis))
            idx = rng.integers(-n, n, 6) if n else np.array([], dtype=np.int64)
            assert_same(PyExpr(a).select(idx, axis=axis).eval().view, np.take(a, idx, axis=axis))
            assert_same(PyExpr(a).select(mask, axis=axis).eval().view, np.compress(mask, a, axis=axis))
            if n:
                assert_same(PyExpr(a).first(axis=axis).eval().view, np.take(a, 0, axis=axis))
                assert_same(PyExpr(a).last(axis=axis).eval().view, np.take(a, -1, axis=axis))


@pytest.mark.parametrize("dtype,shape,seed", CASES)
def test_concat_and_stack_against_numpy(dtype, shape, seed):
    for name, a in arrays(dtype, shape, seed):
        b = make(dtype, shape, seed + 1)[::-1]
        for axis in range(-a.ndim, a.ndim):
            assert_same(PyExpr(a).concat([b, a], axis=axis).eval().view, np.concatenate([a, b, a], axis=axis))
            assert_same(vx.concat([a, b], axis=axis).eval().view, np.concatenate([a, b], axis=axis))
        for axis in range(-a.ndim - 1, a.ndim + 1):
            assert_same(PyExpr(a).stack([b], axis=axis).eval().view, np.stack([a, b], axis=axis))


@pytest.mark.parametrize("dtype,shape,seed", [c for c in CASES if c[0] in NUMERIC])
def test_where_put_mask_if_then_against_numpy(dtype, shape, seed):
    rng = np.random.default_rng(2000 + seed)
    for name, a in arrays(dtype, shape, seed):
        val = make(dtype, (), seed + 7)[()]
        masks = [rng.random(a.shape) < 0.5]
        if a.ndim == 2:
            masks.append(rng.random(a.shape[1]) < 0.5)  # broadcast along the rows
        for mask in masks:
            for par in (False, True):
                assert_same(PyExpr(a).where_(mask, val, par=par).eval().view, np.where(mask, a, val))
                assert_same(vx.where_(mask, a, val, par=par).eval().view, np.where(mask, a, val))
                exp = np.array(a, copy=True)
                exp[..., mask] = val
                assert_same(PyExpr(a).put_mask(mask, val, par=par).eval().view, exp)
        for con in (True, False):
            assert_same(PyExpr(a).if_then(con, a[::-1]).eval().view, a[::-1] if con else a)


@pytest.mark.parametrize("shape", [(100003,), (513, 301), (3, 40001)])
@pytest.mark.parametrize("dtype", NUMERIC)
def test_parallel_paths_on_large_arrays(shape, dtype):
    rng = np.random.default_rng(7)
    base = make(dtype, shape, 3)
    for name, a in layouts(base).items():
        for axis in range(a.ndim):
            mask = rng.random(a.shape[axis]) < 0.5
            for par in (False, True):
                assert_same(PyExpr(a).filter(mask, axis=axis, par=par).eval().view, np.compress(mask, a, axis=axis))
        full_mask = rng.random(a.shape) < 0.5
        val = base.ravel()[1]
        exp = np.array(a, copy=True)
        exp[full_mask] = val
        for par in (False, True):
            assert_same(PyExpr(a).where_(full_mask, val, par=par).eval().view, np.where(full_mask, a, val))
            assert_same(PyExpr(a).put_mask(full_mask, val, par=par).eval().view, exp)


def split_group_oracle(a, group, rev, axis):
    lanes = np.moveaxis(a, axis, 0)
    flat = lanes.reshape(lanes.shape[0], int(np.prod(lanes.shape[1:]))).astype("f8")
    ranks = pd.DataFrame(flat).rank(ascending=not rev).to_numpy()
    valid = (~np.isnan(flat)).sum(axis=0)
    with np.errstate(invalid="ignore", divide="ignore"):
        v = np.ceil(group * ranks / valid)
    out = np.where(np.isnan(v), 0, v).astype("i4").reshape(lanes.shape)
    return np.moveaxis(out, 0, axis)


@pytest.mark.parametrize("dtype", ["f8", "f4", "i8", "i4"])
@pytest.mark.parametrize("shape", [(9,), (6, 5), (1, 7), (0, 4)])
@pytest.mark.parametrize("group", [1, 2, 3, 10])
def test_split_group_against_pandas_rank(dtype, shape, group):
    for name, a in arrays(dtype, shape, group):
        for axis in range(-a.ndim, a.ndim):
            for rev in (False, True):
                exp = split_group_oracle(a, group, rev, axis)
                for par in (False, True):
                    got = PyExpr(a).split_group(group, rev=rev, axis=axis, par=par).eval().view
                    assert got.dtype == np.int32
                    assert_same(got, exp)


def key_series(x):
    """pandas keys equal where vornix's keys are: -0.0 is 0.0, every NaN one key."""
    if x.dtype.kind == "f":
        y = x.astype("f8") + 0.0
        return pd.Series([("nan",) if v != v else v for v in y], dtype=object)
    if x.dtype.kind == "M":
        return pd.Series([("nat",) if v != v else v for v in x.astype("datetime64[ns]").view("i8")], dtype=object)
    return pd.Series(list(x), dtype=object)


def one_dim(dtype, n, seed):
    a = make(dtype, (n,), seed)
    return {"C": a, "strided": np.concatenate([a, a])[::2], "reversed": np.ascontiguousarray(a[::-1])[::-1]}


@pytest.mark.parametrize("keep", ["first", "last"])
@pytest.mark.parametrize("dtype", DTYPES)
@pytest.mark.parametrize("n", [0, 1, 9, 40])
def test_unique_idx_against_drop_duplicates(dtype, n, keep):
    other_kinds = [k for k in DTYPES if k != dtype][:2]
    for name, a in one_dim(dtype, n, n).items():
        exp = np.flatnonzero(~key_series(a).duplicated(keep=keep).to_numpy())
        assert_same(PyExpr(a)._get_unique_idx(keep=keep).eval().view, exp)
        others = [one_dim(k, n, n + 5)["reversed"] for k in other_kinds]
        frame = pd.DataFrame({i: key_series(c) for i, c in enumerate([a] + others)})
        exp = np.flatnonzero(~frame.duplicated(keep=keep).to_numpy())
        assert_same(PyExpr(a)._get_unique_idx(others=others, keep=keep).eval().view, exp)


def left_join_oracle(left, right):
    """For each left row the right row vornix hands out: the right rows of a key
    go from the highest down, one per left row, until the lowest is left."""
    lkeys = list(zip(*[key_series(c) for c in left]))
    rkeys = list(zip(*[key_series(c) for c in right]))
    rows = {}
    for j, k in enumerate(rkeys):
        rows.setdefault(k, []).append(j)
    out = []
    for k in lkeys:
        js = rows.get(k)
        out.append(np.nan if js is None else (js.pop() if len(js) > 1 else js[0]))
    return np.array(out, dtype="f8")


@pytest.mark.parametrize("dtype", DTYPES)
@pytest.mark.parametrize("n,m", [(0, 3), (5, 0), (8, 6), (30, 12)])
@pytest.mark.parametrize("columns", [1, 2])
def test_left_join_idx_against_key_matching(dtype, n, m, columns):
    left = [one_dim(dtype, n, n)["strided"]] + [one_dim("i8", n, n + 1)["reversed"]][: columns - 1]
    right = [one_dim(dtype, m, m + 2)["reversed"]] + [one_dim("i8", m, m + 3)["C"]][: columns - 1]
    got = PyExpr(left[0])._get_left_join_idx(left[1:] or None, right).eval().view
    assert_same(np.asarray(got, dtype="f8"), left_join_oracle(left, right))


def test_left_join_matches_pandas_merge_when_right_keys_are_unique():
    rng = np.random.default_rng(11)
    left = rng.choice(np.array([np.nan, -0.0, 0.0, 1.5, np.inf, -np.inf, 3.0]), 200)
    right = np.array([0.0, np.nan, 3.0, np.inf, 7.0])
    merged = pd.merge(
        pd.DataFrame({"k": left, "i": np.arange(200)}),
        pd.DataFrame({"k": right, "j": np.arange(5)}), on="k", how="left").sort_values("i")
    got = PyExpr(left)._get_left_join_idx(None, [right]).eval().view
    assert_same(np.asarray(got, dtype="f8"), merged["j"].to_numpy(dtype="f8"))


@pytest.mark.parametrize("keep", ["first", "last"])
@pytest.mark.parametrize("dtype", ["f8", "f4", "i8", "i4", "bool", "str"])
@pytest.mark.parametrize("n", [0, 1, 12, 50])
def test_sorted_unique_against_numpy_unique(dtype, n, keep):
    a = np.sort(make(dtype, (n,), n))
    if dtype in ("f8", "f4"):
        a = a[~np.isnan(a)]  # runs of NaN are covered below
    exp_values, first, counts = np.unique(a, return_index=True, return_counts=True)
    exp_idx = first if keep == "first" else first + counts - 1
    for name, v in {"C": a, "strided": np.repeat(a, 2)[::2]}.items():
        assert_same(PyExpr(v)._get_sorted_unique_idx(keep).eval().view, exp_idx)
        assert_same(PyExpr(v).sorted_unique().eval().view, exp_values)
    rev = a[::-1]
    r_first = len(a) - 1 - (first + counts - 1)
    r_idx = np.sort(r_first if keep == "first" else len(a) - 1 - first)
    assert_same(PyExpr(rev)._get_sorted_unique_idx(keep).eval().view, r_idx)


@pytest.mark.parametrize("values,keep,expected", [
    ([0.0, -0.0, 1.0], "first", [0, 2]),
    ([1.0, np.nan, np.nan], "first", [0, 1]),
    ([1.0, np.nan, np.nan], "last", [0, 2]),
    ([3, 3, 5, 7, 7, 7], "first", [0, 2, 3]),
    ([3, 3, 5, 7, 7, 7], "last", [1, 2, 5]),
    ([1, 2, 1], "first", [0, 1, 2]),
])
def test_sorted_unique_idx_runs(values, keep, expected):
    assert PyExpr(np.array(values))._get_sorted_unique_idx(keep).eval().view.tolist() == expected


@pytest.mark.parametrize("shape,value", [
    ([2, 3], 1.5), ([], 2.5), ((0, 4), 3.0), ([3], np.nan), ([2, 2], -0.0), ([4], "ab"), ([2], 7),
])
def test_full_against_numpy(shape, value):
    got = vx.full(shape, value).eval().view
    exp = np.full(tuple(shape), value)
    if exp.dtype.kind == "U":
        assert got.tolist() == exp.tolist()
    else:
        assert_same(got, exp)


# Bad input: a clear Python exception, never a crash or a silently wrong result.
BAD_INPUT = [
    ("filter mask shorter", lambda: PyExpr(np.arange(4.0)).filter(np.array([True, False]))),
    ("filter mask longer", lambda: PyExpr(np.arange(2.0)).filter(np.array([True, False, True]))),
    ("filter axis beyond", lambda: PyExpr(np.ones((2, 3))).filter(np.array([True, False, True]), axis=2)),
    ("select index beyond", lambda: PyExpr(np.arange(3.0)).select(np.array([5]))),
    ("select negative beyond", lambda: PyExpr(np.arange(3.0)).select(np.array([-4]))),
    ("select unchecked beyond", lambda: PyExpr(np.arange(3.0)).select(np.array([5]), check=False)),
    ("select from empty", lambda: PyExpr(np.array([])).select(np.array([0]))),
    ("first of empty axis", lambda: PyExpr(np.ones((3, 0))).first(axis=1)),
    ("last of 0-d", lambda: PyExpr(np.array(1.0)).last()),
    ("concat shapes", lambda: PyExpr(np.ones((2, 3))).concat([np.ones((2, 2))])),
    ("concat axis", lambda: PyExpr(np.ones((2, 3))).concat([np.ones((2, 3))], axis=2)),
    ("stack shapes", lambda: PyExpr(np.ones((2, 3))).stack([np.ones(4)])),
    ("where mask shape", lambda: PyExpr(np.ones((2, 3))).where_(np.array([True, False]), 0.0)),
    ("put_mask count", lambda: PyExpr(np.arange(3)).put_mask([True, False, True], [1, 2, 3, 4])),
    ("put_mask mask longer", lambda: PyExpr(np.arange(3)).put_mask([False, False, False, True, True], [8, 9])),
    ("put_mask mask shorter", lambda: PyExpr(np.arange(4)).put_mask([True, True], [8, 9])),
    ("put_mask NaN into ints", lambda: PyExpr(np.arange(3)).put_mask([True, False, True], np.nan)),
    ("full negative", lambda: vx.full([-1], 1.5)),
    ("full overflow", lambda: vx.full([2**40, 2**40], 1.0)),
    ("split_group axis", lambda: PyExpr(np.ones((2, 3))).split_group(2, axis=2)),
    ("unique keep", lambda: PyExpr(np.arange(3))._get_unique_idx(keep="First")),
    ("unique 2-d", lambda: PyExpr(np.ones((2, 3)))._get_unique_idx()),
    ("unique other longer", lambda: PyExpr(np.arange(3))._get_unique_idx(others=[np.arange(10)])),
    ("unique other shorter", lambda: PyExpr(np.arange(10))._get_unique_idx(others=[np.arange(3)])),
    ("join columns", lambda: PyExpr(np.arange(3))._get_left_join_idx([np.arange(3)], [np.arange(3)])),
    ("join key lengths", lambda: PyExpr(np.arange(3))._get_left_join_idx([np.arange(10)], [np.arange(2), np.arange(2)])),
    ("join 2-d key", lambda: PyExpr(np.ones((2, 3)))._get_left_join_idx(None, [np.arange(3)])),
    ("sorted_unique 2-d", lambda: PyExpr(np.ones((2, 2))).sorted_unique()),
    ("sorted_unique keep", lambda: PyExpr(np.arange(3))._get_sorted_unique_idx("Last")),
]


@pytest.mark.parametrize("name,build", BAD_INPUT, ids=[c[0] for c in BAD_INPUT])
def test_bad_input_raises(name, build):
    with pytest.raises((ValueError, TypeError, OverflowError)):
        build().eval()


def test_inplace_put_mask_leaves_numpy_memory_alone():
    a = np.arange(5.0)
    e = PyExpr(a)
    e.put_mask(a > 2, 0.0, inplace=True)
    e.eval()
    assert a.tolist() == [0.0, 1.0, 2.0, 3.0, 4.0]
    assert e.view.tolist() == [0.0, 1.0, 2.0, 0.0, 0.0]


def optional_positions(positions, length):
    """An index array with missing cells (None where a position is negative), as a left join yields it."""
    keys = np.array([p if p >= 0 else -1 for p in positions])
    return PyExpr(keys)._get_left_join_idx(None, [np.arange(length)])


@pytest.mark.parametrize("dtype,missing", [
    ("f8", np.nan), ("f4", np.nan), ("i8", np.nan), ("i4", np.nan), ("str", "None"), ("datetime", np.datetime64("NaT", "ns")),
])
@pytest.mark.parametrize("shape", [(5,), (4, 3), (3, 4)])
def test_select_by_optional_positions_against_numpy_take(dtype, missing, shape):
    rng = np.random.default_rng(len(shape) * 10 + DTYPES.index(dtype))
    for name, a in arrays(dtype, shape, 5):
        for axis in range(-a.ndim, a.ndim):
            n = a.shape[axis]
            positions = [int(p) for p in rng.integers(-2, n, 7)]
            got = PyExpr(a).select(optional_positions(positions, n), axis=axis).eval().view
            picked = np.take(a, [max(p, 0) for p in positions], axis=axis)
            if picked.dtype.kind in "iu":
                picked = picked.astype("f8")
            if picked.dtype.kind == "U":
                picked = picked.astype(object)
            absent = np.array([p < 0 for p in positions])
            index = [slice(None)] * a.ndim
            index[axis] = absent
            picked[tuple(index)] = missing
            assert_same(got, picked)


@pytest.mark.parametrize("dtype,missing", [
    ("f8", np.nan), ("f4", np.nan), ("i8", np.nan), ("i4", np.nan), ("str", "None"), ("datetime", np.datetime64("NaT", "ns")),
])
@pytest.mark.parametrize("shape,axis", [((0,), 0), ((0, 3), 0), ((3, 0), 1), ((3, 0), -1), ((2, 0, 2), 1)])
def test_select_by_missing_positions_along_an_empty_axis(dtype, missing, shape, axis):
    """An axis of length 0 has only missing positions to give: every cell of the
    result is missing, also for an empty input copied on the way in (a
    big-endian array), whose memory may be no memory at all (the sanitizer
    build sees a read through it)."""
    base = make(dtype, shape, 0)
    inputs = [base] + ([base.astype(base.dtype.newbyteorder(">"))] if base.dtype.kind in "fi" else [])
    out_shape = list(shape)
    out_shape[axis] = 3
    expected = np.full(out_shape, missing, dtype=object if dtype == "str" else None)
    for a in inputs:
        got = PyExpr(a).select(optional_positions([-1, -1, -1], 0), axis=axis).eval().view
        assert_same(got, expected)


def test_select_by_optional_positions_refuses_bool_and_positions_beyond_the_axis():
    with pytest.raises(ValueError):
        PyExpr(np.array([True, False])).select(optional_positions([1, -1], 2)).eval()
    with pytest.raises(ValueError):
        PyExpr(np.arange(3.0)).select(PyExpr(np.array([5, 1]))._get_left_join_idx(None, [np.arange(10)])).eval()
