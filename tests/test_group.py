"""Unique, sorted-unique and left-join indices against pandas and a plain
Python reference, on random keys of every key type, in every layout, and with
hash collisions forced; the registry of user functions."""
import functools
import gc
import subprocess
import sys
import textwrap
import warnings

import numpy as np
import pandas as pd
import pytest

import vornix
from conftest import layouts
from vornix import PyExpr

KINDS = ["bool", "i32", "i64", "usize", "f32", "f64", "str", "datetime"]


def nan_with_payload(dtype, payload):
    """A quiet NaN of the float type whose mantissa carries `payload` (and the sign bit set for odd payloads)."""
    if dtype == np.float32:
        bits = np.uint32(0x7FC00000 | payload) | np.uint32(0x80000000 if payload % 2 else 0)
        return np.array([bits], np.uint32).view(np.float32)[0]
    bits = np.uint64(0x7FF8000000000000 | payload) | np.uint64(0x8000000000000000 if payload % 2 else 0)
    return np.array([bits], np.uint64).view(np.float64)[0]


def random_keys(kind, n, card, rng):
    """n random keys of a kind with about `card` distinct values, missing values,
    NaN payloads, signed zeros and date-times a nanosecond apart mixed in."""
    codes = rng.integers(0, card, n)
    if kind == "bool":
        return codes % 2 == 0
    if kind == "i32":
        return (codes - card // 2).astype(np.int32)
    if kind == "i64":
        return codes.astype(np.int64) * 1_000_003 - 7
    if kind == "usize":
        return codes.astype(np.int64) + 2**40
    if kind in ("f32", "f64"):
        dt = np.float32 if kind == "f32" else np.float64
        a = (codes - card // 2).astype(dt) / 4
        special = rng.random(n)
        a[special < 0.05] = -0.0
        a[(special >= 0.05) & (special < 0.1)] = 0.0
        for p, where in enumerate(np.flatnonzero((special >= 0.1) & (special < 0.15))):
            a[where] = nan_with_payload(dt, p % 5)
        a[special > 0.98] = np.inf
        return a
    if kind == "str":
        words = ["", "a", "b", "ab", "ba", "é", "a\x00b", "longer text of more than sixteen bytes"]
        return [words[c % len(words)] + str(c // len(words)) for c in codes]
    if kind == "datetime":
        a = (np.int64(1_700_000_000) * 10**9 + codes.astype(np.int64) * 1_000_000 + codes % 3).astype("M8[ns]")
        a[rng.random(n) < 0.05] = np.datetime64("NaT", "ns")
        return a
    raise AssertionError(kind)


def key_expr(kind, values):
    if kind == "usize":
        return PyExpr(np.asarray(values)).cast("usize")
    return PyExpr(values)


def pandas_series(kind, values):
    if kind == "usize":
        return pd.Series(np.asarray(values).astype(np.uint64))
    if kind == "str":
        return pd.Series(values, dtype=object)
    return pd.Series(values)


def canon(kind, x):
    """The key a value stands for: NaNs one key, -0.0 as 0.0, NaT one key."""
    if kind in ("f32", "f64"):
        return "nan" if x != x else float(x) + 0.0
    if kind == "datetime":
        return int(np.asarray(x).view(np.int64))
    if kind == "bool":
        return bool(x)
    if isinstance(x, str):
        return x
    return int(x)


def ref_join(left_rows, right_rows):
    """For every left row, the right row of its key: the right rows of a key are
    handed out from the highest down until the lowest is left, which stays."""
    groups = {}
    for j, k in enumerate(right_rows):
        groups.setdefault(k, []).append(j)
    out = []
    for k in left_rows:
        rows = groups.get(k)
        out.append(None if rows is None else rows.pop() if len(rows) > 1 else rows[0])
    return out


def positions(e):
    v = e.eval().value()
    assert v.dtype == np.uint64
    return v.tolist()


def join_cells(e):
    r = e.eval()
    assert r.dtype == "OptUsize"
    return r.cast("object").value().tolist()


def rows_of(kind_values):
    return list(zip(*[[canon(k, x) for x in v] for k, v in kind_values]))


@pytest.fixture
def collisions():
    """Every hash of the keys and tables cut to two bits: different keys collide all the time."""
    old = vornix._selftest("hash_bits=2")
    yield
    vornix._selftest(f"hash_bits={old}")


# ----------------------------------------------------------------- unique


@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("keep", ["first", "last"])
@pytest.mark.parametrize("n,card", [(0, 1), (1, 1), (2000, 50), (3000, 5000)])
def test_unique_matches_pandas(kind, keep, n, card):
    rng = np.random.default_rng(n + card + len(kind))
    vals = random_keys(kind, n, card, rng)
    expect = np.flatnonzero(~pandas_series(kind, vals).duplicated(keep=keep).to_numpy()).tolist()
    assert positions(key_expr(kind, vals)._get_unique_idx(keep=keep)) == expect
    # drop_duplicates keeps the same rows
    assert expect == pandas_series(kind, vals).drop_duplicates(keep=keep).index.tolist()


@pytest.mark.parametrize("kinds", [("i64", "f64"), ("str", "i32", "datetime"), ("bool", "f32"), ("usize", "str")])
@pytest.mark.parametrize("keep", ["first", "last"])
# with many values per key the combinations outnumber the rows and are renumbered on the way
@pytest.mark.parametrize("card", [12, 2000])
def test_unique_of_several_keys_matches_pandas(kinds, keep, card):
    rng = np.random.default_rng(len(kinds))
    n = 3000
    cols = [random_keys(k, n, card, rng) for k in kinds]
    frame = pd.DataFrame({f"c{i}": pandas_series(k, v) for i, (k, v) in enumerate(zip(kinds, cols))})
    expect = np.flatnonzero(~frame.duplicated(keep=keep).to_numpy()).tolist()
    others = [key_expr(k, v) for k, v in zip(kinds[1:], cols[1:])]
    assert positions(key_expr(kinds[0], cols[0])._get_unique_idx(others, keep=keep)) == expect


@pytest.mark.parametrize("kind", ["bool", "i32", "i64", "f32", "f64", "datetime"])
def test_unique_is_the_same_in_every_layout(kind):
    rng = np.random.default_rng(5)
    vals = random_keys(kind, 999, 40, rng)
    other = random_keys("i64", 999, 3, rng)
    for keep in ("first", "last"):
        want = positions(PyExpr(np.ascontiguousarray(vals))._get_unique_idx([other], keep=keep))
        for name, a in layouts(vals).items():
            for oname, o in layouts(other).items():
                assert positions(PyExpr(a)._get_unique_idx([o], keep=keep)) == want, (name, oname)
            assert positions(PyExpr(a)._get_unique_idx(keep=keep)) == positions(
                PyExpr(np.ascontiguousarray(vals))._get_unique_idx(keep=keep)), name


@pytest.mark.parametrize(
    "values,first,last",
    [
        ([3, 1, 3, 2, 1], [0, 1, 3], [2, 3, 4]),
        ([7, 7, 7, 7], [0], [3]),
        ([], [], []),
        # every NaN (any payload, any sign) is one key, and -0.0 is 0.0
        ([np.nan, -np.nan, 0.0, -0.0, 1.0], [0, 2, 4], [1, 3, 4]),
    ],
)
def test_unique_cases(values, first, last):
    a = np.array(values, dtype=np.float64 if any(isinstance(v, float) for v in values) else np.int64)
    assert positions(PyExpr(a)._get_unique_idx()) == first
    assert positions(PyExpr(a)._get_unique_idx(None, "last")) == last


def test_unique_nanosecond_date_times_stay_apart():
    a = np.array(["2024-01-01T00:00:00.000000001", "2024-01-01T00:00:00.000000002",
                  "2024-01-01T00:00:00.000000001", "NaT", "NaT"], dtype="M8[ns]")
    assert positions(PyExpr(a)._get_unique_idx()) == [0, 1, 3]
    # date-times beyond the nanosecond range of 64 bits are keys too
    far = np.array(["2600-01-01T00:00:00.000001", "1500-01-01", "2600-01-01T00:00:00.000001", "1500-01-01"],
                   dtype="M8[us]")
    assert positions(PyExpr(far)._get_unique_idx()) == [0, 1]


def test_unique_others_forms():
    base = np.array([1, 1, 1, 1])
    o = np.array([5, 6, 5, 6])
    want = [0, 1]
    assert positions(PyExpr(base)._get_unique_idx(o)) == want  # one key, not in a list
    assert positions(PyExpr(base)._get_unique_idx((o,))) == want
    assert positions(PyExpr(base)._get_unique_idx([PyExpr(o)])) == want
    assert positions(PyExpr(base)._get_unique_idx([])) == [0]
    assert positions(PyExpr(base)._get_unique_idx(others=None, keep="last")) == [3]
    # a zero-dimensional receiver is one row
    assert positions(PyExpr(5)._get_unique_idx()) == [0]


def test_unique_keys_live_after_the_caller_drops_them():
    base, o = np.array([1, 1, 2, 2]), np.array([1.0, 2.0, 1.0, 1.0])
    e = PyExpr(base)._get_unique_idx([o])
    del base, o
    gc.collect()
    assert positions(e) == [0, 1, 2]


@pytest.mark.parametrize(
    "build,error,match",
    [
        (lambda: PyExpr(np.arange(2))._get_unique_idx([np.arange(3)]), ValueError, "same shape"),
        (lambda: PyExpr(np.arange(3))._get_unique_idx([np.arange(3), np.arange(2)]), ValueError, "same shape"),
        (lambda: PyExpr(np.arange(4))._get_unique_idx([np.zeros((2, 2))]), ValueError, "groupby key should be dim1"),
        (lambda: PyExpr(np.zeros((2, 2)))._get_unique_idx(), ValueError, "ShapeError/IncompatibleShape"),
        (lambda: PyExpr(np.arange(2))._get_unique_idx(keep="First"), ValueError, "keep must be either first or last"),
        (lambda: PyExpr(np.arange(2))._get_unique_idx(keep="first "), ValueError, "keep must be"),
        # the receiver's own failure comes before the keep text
        (lambda: PyExpr([1.0, None])._get_unique_idx(keep="middle"), TypeError, "Not supported dtype"),
        (lambda: PyExpr(np.array([object()]))._get_unique_idx(), TypeError, "Not supported dtype"),
        (lambda: PyExpr(np.arange(2))._get_unique_idx([[1.0, None]]), TypeError, "Not supported dtype"),
    ],
)
def test_unique_errors(build, error, match):
    e = build()  # building never looks at the keys or keep
    with pytest.raises(error, match=match) as info:
        e.eval()
    assert type(info.value) is error


def test_unique_argument_errors():
    e = PyExpr(np.arange(3))
    with pytest.raises(TypeError, match="argument 'keep'"):
        e._get_unique_idx(keep=None)
    with pytest.raises(TypeError, match="argument 'keep'"):
        e._get_unique_idx(None, 1)
    with pytest.raises(ValueError, match="Can't parse the Object"):
        e._get_unique_idx(object())
    with pytest.raises(TypeError):
        e._get_unique_idx(None, "first", 1)


# ----------------------------------------------------------------- left join


@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("nl,nr,card", [(0, 5, 3), (5, 0, 3), (1500, 1200, 300), (2000, 100, 400)])
def test_left_join_matches_reference(kind, nl, nr, card):
    rng = np.random.default_rng(nl + nr + len(kind))
    left, right = random_keys(kind, nl, card, rng), random_keys(kind, nr, card, rng)
    want = ref_join(rows_of([(kind, left)]), rows_of([(kind, right)]))
    assert join_cells(key_expr(kind, left)._get_left_join_idx(None, [key_expr(kind, right)])) == want


@pytest.mark.parametrize("kind", ["i32", "i64", "usize", "f32", "f64", "str", "datetime"])
def test_left_join_of_distinct_right_keys_matches_get_indexer(kind):
    rng = np.random.default_rng(11)
    right = pandas_series(kind, random_keys(kind, 3000, 2000, rng)).drop_duplicates()
    left = random_keys(kind, 2500, 2400, rng)
    idx = pd.Index(right.to_numpy() if kind != "str" else right.tolist())
    want = [None if i < 0 else int(i) for i in idx.get_indexer(pandas_series(kind, left))]
    right_vals = right.tolist() if kind == "str" else right.to_numpy()
    if kind == "usize":
        right_vals = right_vals.astype(np.int64)
    assert join_cells(key_expr(kind, left)._get_left_join_idx(None, key_expr(kind, right_vals))) == want


@pytest.mark.parametrize("kinds", [("i64", "str"), ("f64", "datetime", "bool"), ("i32", "i32")])
def test_left_join_of_several_keys(kinds):
    rng = np.random.default_rng(len(kinds) + 7)
    nl, nr = 1500, 900
    lefts = [random_keys(k, nl, 6, rng) for k in kinds]
    rights = [random_keys(k, nr, 6, rng) for k in kinds]
    want = ref_join(rows_of(list(zip(kinds, lefts))), rows_of(list(zip(kinds, rights))))
    e = key_expr(kinds[0], lefts[0])._get_left_join_idx(
        [key_expr(k, v) for k, v in zip(kinds[1:], lefts[1:])], [key_expr(k, v) for k, v in zip(kinds, rights)])
    assert join_cells(e) == want


def test_keys_read_from_a_data_dictionary_match_pandas():
    # the keys are columns of the evaluation context, evaluated on the pool
    rng = np.random.default_rng(23)
    n = 600
    a = rng.integers(0, 5, n)
    b = random_keys("str", n, 4, rng)
    c = random_keys("f64", n, 6, rng)
    frame = pd.DataFrame({"a": a, "b": pd.Series(b, dtype=object), "c": c})
    dd = vornix.PyDataDict([a, b, c], columns=["a", "b", "c"])
    ctx = vornix.context
    for keep in ("first", "last"):
        dd["u"] = ctx("a")._get_unique_idx([ctx("b"), ctx("c")], keep=keep)
        dd.eval()
        assert dd["u"].value().tolist() == frame.drop_duplicates(keep=keep).index.tolist()
    # a left merge on distinct right rows gives the right row of every left row
    right = frame[["a", "b"]].drop_duplicates().sample(frac=1.0, random_state=1).iloc[:12].reset_index(drop=True)
    dd["j"] = ctx("a")._get_left_join_idx([ctx("b")], [right["a"].to_numpy(), right["b"].tolist()])
    dd.eval()
    merged = frame[["a", "b"]].merge(right.reset_index(), on=["a", "b"], how="left")
    assert join_cells(dd["j"]) == [None if v != v else int(v) for v in merged["index"]]


def test_left_join_is_the_same_in_every_layout():
    rng = np.random.default_rng(2)
    left, right = rng.integers(0, 30, 500), rng.integers(0, 30, 400)
    l2, r2 = rng.random(500) < 0.5, rng.random(400) < 0.5
    want = join_cells(PyExpr(left)._get_left_join_idx([l2], [right, r2]))
    for a in layouts(left).values():
        for b in layouts(right).values():
            for c in layouts(r2).values():
                assert join_cells(PyExpr(a)._get_left_join_idx([l2], [b, c])) == want


@pytest.mark.parametrize(
    "left,right,want",
    [
        ([1, 2, 3, 2], [2, 5, 2], [None, 2, None, 0]),
        ([7, 7, 7], [7, 7], [1, 0, 0]),
        ([4, 4, 4, 4], [9, 4, 4, 4], [3, 2, 1, 1]),
        ([1, 2], [], [None, None]),
        ([], [1, 2], []),
    ],
)
def test_left_join_cases(left, right, want):
    e = PyExpr(np.array(left, dtype=np.int64))
    r = PyExpr(np.array(right, dtype=np.int64))
    assert join_cells(e._get_left_join_idx(None, [r])) == want
    assert join_cells(e._get_left_join_idx([], r)) == want  # an empty left_other is None; one right key alone
    # a second run hands the right rows out afresh
    j = e._get_left_join_idx(None, [r])
    assert join_cells(j) == join_cells(j) == want


def test_left_join_two_keys_and_mixed_types():
    e = PyExpr(np.array([1, 1]))
    assert join_cells(e._get_left_join_idx([["a", "b"]], [np.array([1, 1]), ["b", "a"]])) == [1, 0]
    # I32 -1 is I64 -1; a float key meets an integer one as doubles (0.0 and -0.0 are 0, 1.0 is 1);
    # texts never meet numbers
    assert join_cells(PyExpr(np.array([-1], np.int32))._get_left_join_idx(None, np.array([5, -1]))) == [1]
    assert join_cells(PyExpr(np.array([0.0, -0.0, 1.0]))._get_left_join_idx(None, np.array([0, 1]))) == [0, 0, 1]
    assert join_cells(PyExpr(["1"])._get_left_join_idx(None, np.array([1]))) == [None]
    # missing date-times meet each other, and nanoseconds count
    t = np.array(["NaT", "2020-01-01T00:00:00.000000001"], dtype="M8[ns]")
    u = np.array(["2020-01-01T00:00:00.000000002", "2020-01-01T00:00:00.000000001", "NaT"], dtype="M8[ns]")
    assert join_cells(PyExpr(t)._get_left_join_idx(None, [u])) == [2, 1]


NUMBER_KINDS = ["bool", "i32", "i64", "usize", "f32", "f64"]


def mixed_number_keys(kind, n, rng):
    """Small keys of a number type that the other number types share in part:
    halves for floats (3.5 meets no integer), 2**53 and 2**53 + 1 (one double),
    negative integers and unsigned ones of 2**63 and more (the same bits), the
    bit patterns of 1.0 as integers, NaN, -0.0 and inf."""
    codes = rng.integers(-4, 5, n)
    pick = rng.random(n)
    if kind == "bool":
        return codes % 2 == 0
    if kind in ("f32", "f64"):
        dt = np.float32 if kind == "f32" else np.float64
        a = (codes / 2).astype(dt)
        for lo, v in [(0.0, -0.0), (0.05, np.nan), (0.1, np.inf), (0.15, 2.0**53), (0.2, 2.0**63)]:
            a[(pick >= lo) & (pick < lo + 0.05)] = v
        return a
    a = codes.astype(np.int64)
    for lo, v in [(0.0, 2**53), (0.05, 2**53 + 1), (0.1, 0x3F800000), (0.15, 0x3FF0000000000000)]:
        a[(pick >= lo) & (pick < lo + 0.05)] = v
    if kind == "i32":
        return a.astype(np.int32)  # the large ones wrap to other int32 values
    if kind == "usize":
        return a.astype(np.uint64)  # negatives become 2**64 - k
    return a


def number_expr(values):
    if values.dtype == np.uint64:
        return PyExpr(values.astype(np.int64)).cast("usize")
    return PyExpr(values)


def exact_integers(values):
    """Integer keys as Python ints: pandas merges int64 with uint64 as float64 only
    when some unsigned key lies beyond int64, and exactly otherwise."""
    return pd.Series([int(v) for v in values], dtype=object)


def merge_matches(lefts, rights):
    """For every left row, the set of right rows pandas' left merge pairs it with."""
    for c, (l, r) in enumerate(zip(lefts, rights)):
        if l.dtype.kind in "biu" and r.dtype.kind in "biu" and "u" in l.dtype.kind + r.dtype.kind:
            lefts[c], rights[c] = exact_integers(l), exact_integers(r)
    names = [f"k{c}" for c in range(len(lefts))]
    left = pd.DataFrame(dict(zip(names, lefts)))
    right = pd.DataFrame(dict(zip(names, rights)))
    right["right_row"] = np.arange(len(right))
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")  # pandas warns when it merges floats with integers
        merged = left.reset_index().merge(right, on=names, how="left")
    out = [set() for _ in range(len(left))]
    for i, j in zip(merged["index"], merged["right_row"]):
        if j == j:
            out[i].add(int(j))
    return out


def assert_join_agrees(cells, matches):
    """Each left row gets a right row pandas pairs it with, and none when pandas has none;
    a right row of a key is handed out at most once before the lowest one repeats."""
    for i, (c, m) in enumerate(zip(cells, matches)):
        assert (c is None) == (not m), (i, c, m)
        assert c is None or c in m, (i, c, m)
    for m in {frozenset(m) for m in matches if m}:
        used = [c for c, mi in zip(cells, matches) if frozenset(mi) == m]
        want = sorted(m, reverse=True)[:len(used)] + [min(m)] * max(0, len(used) - len(m))
        assert used == want, (sorted(m), used)


@pytest.mark.parametrize("left_kind", NUMBER_KINDS)
@pytest.mark.parametrize("right_kind", NUMBER_KINDS)
def test_left_join_of_mixed_number_types_matches_pandas_merge(left_kind, right_kind):
    # as pandas' merge: a float key against any number key compares as float64 on both
    # sides; integers against integers compare by their exact values
    rng = np.random.default_rng(NUMBER_KINDS.index(left_kind) * 7 + NUMBER_KINDS.index(right_kind))
    left, right = mixed_number_keys(left_kind, 400, rng), mixed_number_keys(right_kind, 150, rng)
    cells = join_cells(number_expr(left)._get_left_join_idx(None, [number_expr(right)]))
    assert_join_agrees(cells, merge_matches([left], [right]))
    if left_kind == right_kind:
        assert cells == ref_join(rows_of([(left_kind, left)]), rows_of([(left_kind, right)]))


@pytest.mark.parametrize("kinds", [("f64", "i64"), ("i32", "f32"), ("usize", "i64")])
def test_left_join_of_two_mixed_number_keys_matches_pandas_merge(kinds):
    # each pair of key columns in its own common type; with forced hash collisions too
    rng = np.random.default_rng(len(kinds[0]))
    lefts = [mixed_number_keys(kinds[0], 500, rng), mixed_number_keys(kinds[1], 500, rng)]
    rights = [mixed_number_keys(kinds[1], 300, rng), mixed_number_keys(kinds[0], 300, rng)]
    matches = merge_matches(list(lefts), list(rights))
    build = lambda: number_expr(lefts[0])._get_left_join_idx([number_expr(lefts[1])], [number_expr(r) for r in rights])
    assert_join_agrees(join_cells(build()), matches)
    old = vornix._selftest("hash_bits=2")
    try:
        assert_join_agrees(join_cells(build()), matches)
    finally:
        vornix._selftest(f"hash_bits={old}")


@pytest.mark.parametrize(
    "left,right,want",
    [
        (np.array([3, 4]), np.array([3.5, 3.0]), [1, None]),
        (np.array([3.0, 3.5, np.nan]), np.array([4, 3], np.int32), [1, None, None]),
        (np.array([2.0**53]), np.array([2**53 + 1]), [0]),  # 2**53 + 1 is the double 2**53
        (np.array([2**53 + 1]), np.array([2**53 + 1]), [0]),
        (np.array([2**53]), np.array([2**53 + 1]), [None]),  # integers compare exactly
        (np.array([np.float32(0.1)]), np.array([0.1]), [None]),  # the float32 widened is not 0.1
        (np.array([np.float32(0.5)]), np.array([0.5]), [0]),
        (np.array([16777217], np.int32), np.array([16777216.0], np.float32), [None]),
        (np.array([0x3FF0000000000000]), np.array([1.0]), [None]),  # the bits of 1.0 are not 1.0
        (np.array([0x3F800000]), np.array([1.0], np.float32), [None]),
        (np.array([True, False]), np.array([0.0, 1.0]), [1, 0]),
        (np.array([-1]), np.array([2**64 - 1], np.uint64), [None]),
        (np.array([2**64 - 1], np.uint64), np.array([-1, 2**63 - 1]), [None]),
        (np.array([2**63, 5], np.uint64), np.array([2.0**63, 5.0]), [0, 1]),
    ],
)
def test_left_join_common_key_type_cases(left, right, want):
    assert join_cells(number_expr(left)._get_left_join_idx(None, [number_expr(right)])) == want


@pytest.mark.parametrize(
    "build,error,match",
    [
        (lambda e: e._get_left_join_idx([np.arange(3)], [np.arange(3)]), ValueError, "number of columns"),
        (lambda e: e._get_left_join_idx(None, []), ValueError, "number of columns"),
        (lambda e: e._get_left_join_idx([np.arange(2)], [np.arange(3), np.arange(3)]), ValueError, "same shape"),
        (lambda e: e._get_left_join_idx(None, [np.zeros((3, 1))]), ValueError, "groupby key should be dim1"),
        (lambda e: e._get_left_join_idx(None, [np.array([1, 2], "M8[ns]"), np.arange(3)]), ValueError,
         "number of columns"),
        (lambda e: e._get_left_join_idx(None, [[1.0, None]]), TypeError, "Not supported dtype"),
    ],
)
def test_left_join_errors(build, error, match):
    e = build(PyExpr(np.arange(3)))
    with pytest.raises(error, match=match) as info:
        e.eval()
    assert type(info.value) is error


def test_left_join_memory_follows_the_data():
    # Two million distinct right keys: the index is sized by the keys there
    # are (a few tens of bytes each), not by a fixed room per key.
    code = textwrap.dedent("""
        import resource
        import numpy as np
        from vornix import PyExpr
        n = 2_000_000
        right = np.random.default_rng(5).permutation(n).astype(np.int64)
        left, r = PyExpr(right[::-1].copy()).eval(), PyExpr(right).eval()
        before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
        cells = left._get_left_join_idx(None, [r]).eval().cast("i64").value()
        grown = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before
        assert (cells == np.arange(n)[::-1]).all()
        print(grown // 1024)
    """)
    run = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120,
                         env={"PYTHONPATH": ":".join(sys.path)})
    assert run.returncode == 0, run.stderr
    assert int(run.stdout) < 200, run.stdout  # MB; a fixed 32 slots per key took over 500


def test_left_join_arguments():
    e = PyExpr(np.arange(3))
    with pytest.raises(TypeError):
        e._get_left_join_idx(None)
    with pytest.raises(TypeError):
        e._get_left_join_idx(None, [1], 2)
    with pytest.raises(ValueError, match="Can't parse the Object"):
        e._get_left_join_idx(object(), [np.arange(3)])
    assert join_cells(e._get_left_join_idx(right=[np.arange(3)], left_other=None)) == [0, 1, 2]


# ----------------------------------------------------------------- forced collisions


@pytest.mark.parametrize("kind", KINDS)
def test_colliding_hashes_never_merge_keys(kind, collisions):
    rng = np.random.default_rng(17)
    vals = random_keys(kind, 400, 120, rng)
    for keep in ("first", "last"):
        expect = np.flatnonzero(~pandas_series(kind, vals).duplicated(keep=keep).to_numpy()).tolist()
        assert positions(key_expr(kind, vals)._get_unique_idx(keep=keep)) == expect
    right = random_keys(kind, 300, 120, rng)
    want = ref_join(rows_of([(kind, vals)]), rows_of([(kind, right)]))
    assert join_cells(key_expr(kind, vals)._get_left_join_idx(None, [key_expr(kind, right)])) == want


def test_colliding_hashes_with_several_keys(collisions):
    rng = np.random.default_rng(19)
    kinds = ("str", "i64", "datetime")
    cols = [random_keys(k, 500, 9, rng) for k in kinds]
    frame = pd.DataFrame({f"c{i}": pandas_series(k, v) for i, (k, v) in enumerate(zip(kinds, cols))})
    for keep in ("first", "last"):
        expect = np.flatnonzero(~frame.duplicated(keep=keep).to_numpy()).tolist()
        e = key_expr("str", cols[0])._get_unique_idx([PyExpr(c) for c in cols[1:]], keep=keep)
        assert positions(e) == expect
    rights = [random_keys(k, 300, 9, rng) for k in kinds]
    want = ref_join(rows_of(list(zip(kinds, cols))), rows_of(list(zip(kinds, rights))))
    e = PyExpr(cols[0])._get_left_join_idx([PyExpr(c) for c in cols[1:]], [PyExpr(c) for c in rights])
    assert join_cells(e) == want
    far = np.array(["2600-01-01", "1500-01-01", "2600-01-01", "2600-01-01T00:00:00.000001"], dtype="M8[us]")
    assert positions(PyExpr(far)._get_unique_idx()) == [0, 1, 3]


# ----------------------------------------------------------------- sorted unique


def sorted_keys(kind, n, card, rng):
    vals = random_keys(kind, n, card, rng)
    if kind == "str":
        return sorted(vals)
    return np.sort(vals)


@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("n", [0, 1, 800])
def test_sorted_unique_matches_pandas(kind, n):
    rng = np.random.default_rng(n + 3)
    vals = sorted_keys(kind, n, 60, rng)
    s = pandas_series(kind, vals)
    for keep in ("first", "last"):
        want = s.drop_duplicates(keep=keep).index.tolist()
        assert positions(key_expr(kind, vals)._get_sorted_unique_idx(keep)) == want
    got = key_expr(kind, vals).sorted_unique().eval()
    want = s.drop_duplicates().to_numpy()
    if kind == "usize":
        want = want.astype(np.uint64)
    value = got.value() if kind != "datetime" else got.value(unit="ns")
    if kind in ("f32", "f64", "datetime"):
        np.testing.assert_array_equal(value, want)
    else:
        assert list(value) == list(want)


@pytest.mark.parametrize(
    "values,first,last,uniq",
    [
        ([10, 10, 20, 30, 30], [0, 2, 3], [1, 2, 4], [10, 20, 30]),
        ([1, 2, 1], [0, 1, 2], [0, 1, 2], [1, 2, 1]),  # only neighbours merge
        ([-0.0, 0.0, 0.0], [0], [2], [-0.0]),
        ([1.0, np.nan, -np.nan, 2.0], [0, 1, 3], [0, 2, 3], [1.0, np.nan, 2.0]),
        ([1.0, 2.0, np.nan], [0, 1, 2], [0, 1, 2], [1.0, 2.0, np.nan]),
        ([True, True, False, True], [0, 2, 3], [1, 2, 3], [True, False, True]),
    ],
)
def test_sorted_unique_cases(values, first, last, uniq):
    a = np.array(values)
    assert positions(PyExpr(a)._get_sorted_unique_idx()) == first
    assert positions(PyExpr(a)._get_sorted_unique_idx(keep="last")) == last
    got = PyExpr(a).sorted_unique().eval().value()
    np.testing.assert_array_equal(got, np.array(uniq, dtype=a.dtype))
    if a.dtype == np.float64:
        assert np.array_equal(np.signbit(got), np.signbit(np.array(uniq)))  # the run's first element is kept


def test_sorted_unique_of_every_layout_and_zero_dimensions():
    rng = np.random.default_rng(8)
    a = np.sort(rng.integers(0, 20, 300)).astype(np.float64)
    want = positions(PyExpr(a)._get_sorted_unique_idx("last"))
    for name, v in layouts(a).items():
        assert positions(PyExpr(v)._get_sorted_unique_idx("last")) == want, name
    assert positions(PyExpr(3.5)._get_sorted_unique_idx("last")) == [0]
    assert PyExpr(3.5).sorted_unique().eval().value().tolist() == [3.5]


def test_sorted_unique_errors():
    # an empty array never reads keep; a non-empty one fails at evaluation only
    assert positions(PyExpr(np.zeros(0))._get_sorted_unique_idx("LAST")) == []
    e = PyExpr(np.zeros(2))._get_sorted_unique_idx("Last")
    with pytest.raises(ValueError, match="keep must be either first or last"):
        e.eval()
    with pytest.raises(ValueError, match="ShapeError/IncompatibleShape"):
        PyExpr(np.zeros((2, 2)))._get_sorted_unique_idx().eval()
    with pytest.raises(ValueError, match="ShapeError/IncompatibleShape"):
        PyExpr(np.zeros((2, 2))).sorted_unique().eval()
    with pytest.raises(TypeError, match="argument 'keep'"):
        PyExpr(np.zeros(2))._get_sorted_unique_idx(keep=None)
    with pytest.raises(TypeError):
        PyExpr(np.zeros(2)).sorted_unique(1)


def test_sorted_unique_of_objects():
    objs = np.array([1, 1.0, "a", "a", None, None], dtype=object)
    assert positions(PyExpr(objs)._get_sorted_unique_idx()) == [0, 2, 4]
    assert positions(PyExpr(objs)._get_sorted_unique_idx("last")) == [1, 3, 5]
    got = PyExpr(objs).sorted_unique().eval().value()
    assert got.tolist() == [1, "a", None] and type(got[0]) is int


class EqRaises:
    def __eq__(self, other):
        raise LookupError("no equality here")

    __hash__ = object.__hash__


def test_an_exception_of_eq_surfaces_as_itself():
    objs = np.array([EqRaises(), EqRaises()], dtype=object)
    with pytest.raises(LookupError, match="no equality here"):
        PyExpr(objs).sorted_unique().eval()
    with pytest.raises(LookupError, match="no equality here"):
        vornix.eval_exprs([PyExpr(objs)._get_sorted_unique_idx(), PyExpr(objs).sorted_unique()])
    # the same inside a key evaluated on the worker pool
    key = PyExpr(objs)._get_sorted_unique_idx()
    with pytest.raises(LookupError, match="no equality here"):
        PyExpr(np.arange(2))._get_unique_idx([key, np.arange(2)]).eval()


def test_object_comparisons_on_the_worker_pool_do_not_deadlock():
    # Object keys compared by expressions evaluated side by side on the pool
    # while the caller waits; a deadlock would hang, so it runs apart with a timeout.
    code = textwrap.dedent("""
        import numpy as np
        import vornix
        from vornix import PyExpr
        objs = np.array([i // 2 for i in range(4000)], dtype=object)
        keys = [PyExpr(objs)._get_sorted_unique_idx(keep) for keep in ("first", "last") * 4]
        base = PyExpr(np.arange(2000))
        got = base._get_unique_idx(keys).eval().value()
        assert got.tolist() == list(range(2000)), got
        out = vornix.eval_exprs([PyExpr(objs).sorted_unique() for _ in range(8)])
        assert all(o.value().tolist() == list(range(2000)) for o in out)
        print("ok")
    """)
    run = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120,
                         env={"VORNIX_NUM_THREADS": "4", "PYTHONPATH": ":".join(sys.path)})
    assert run.stdout.strip() == "ok", run.stderr


# ----------------------------------------------------------------- registry


def test_registered_functions_become_methods():
    calls = []

    def double(e, k):
        calls.append(e)
        return e * k

    vornix.expr_register("double_it", double)
    e = PyExpr(np.array([1.0, 2.0]))
    assert e.double_it(3).eval().value().tolist() == [3.0, 6.0]
    assert calls[0] is e
    bound = e.double_it
    assert isinstance(bound, functools.partial) and bound.func is double and bound.args == (e,)
    assert hasattr(e, "double_it") and not hasattr(e, "no_such_name_at_all")


def test_registering_again_replaces_and_releases():
    import weakref

    class F:
        def __call__(self, e):
            return "first"

    f = F()
    ref = weakref.ref(f)
    vornix.expr_register("replaced_fn", f)
    assert PyExpr(1).replaced_fn() == "first"
    vornix.expr_register("replaced_fn", lambda e: "second")
    del f
    gc.collect()
    assert ref() is None
    assert PyExpr(1).replaced_fn() == "second"


def test_registry_never_hides_the_class_members():
    vornix.expr_register("sum", lambda e: "registered")
    e = PyExpr(np.array([1.0, 2.0]))
    assert e.sum().eval().value() == 3.0
    # a member whose lookup fails with another error fails with it
    vornix.expr_register("view", lambda e: "registered")
    with pytest.raises(ValueError, match="Do not view array before evaluate"):
        e.sum().view


def test_missing_attributes_and_bad_registrations():
    e = PyExpr(1)
    with pytest.raises(AttributeError) as info:
        e.certainly_not_registered
    assert str(info.value) == "'PyExpr' object has no attribute certainly_not_registered"
    with pytest.raises(TypeError, match="argument 'name'"):
        vornix.expr_register(1, lambda e: e)
    with pytest.raises(AttributeError):
        e.__getattr__("1")
    for call, message in [(lambda: vornix.expr_register("f"), "expr_register() missing 1 required positional argument: 'f'"),
                          (lambda: vornix.expr_register("f", len, 1), "expr_register() takes 2 positional arguments but 3 were given"),
                          (lambda: vornix.expr_register(name="f", func=len), "expr_register() got an unexpected keyword argument 'func'")]:
        with pytest.raises(TypeError) as info:
            call()
        assert str(info.value) == message
    vornix.expr_register(f=lambda e, k: k, name="by_keyword")
    assert e.by_keyword(4) == 4
    vornix.expr_register("not_callable", 5)
    with pytest.raises(TypeError):
        e.not_callable()


def test_attribute_reads_reach_members_then_the_registry():
    vornix.expr_register("looked_up_late", lambda e, k: k + 1)
    e = PyExpr(np.array([1.0, 2.0]))
    cases = [
        (lambda: getattr(e, "looked_up_late")(1), 2),
        (lambda: getattr(e, "not_registered_here", "fallback"), "fallback"),
        (lambda: hasattr(e, "not_registered_here"), False),
        (lambda: hasattr(e, "looked_up_late"), True),
        (lambda: e.dtype, "F64"),
        (lambda: e.eval().view.tolist(), [1.0, 2.0]),
    ]
    for read, expected in cases:
        assert read() == expected
    with pytest.raises(TypeError):
        getattr(e, 1)


def test_registered_functions_are_seen_by_the_cycle_collector():
    def f(e):
        return e

    vornix.expr_register("seen_by_gc", f)
    assert any(isinstance(r, dict) and r.get("seen_by_gc") is f for r in gc.get_referrers(f))
