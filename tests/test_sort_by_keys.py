"""PyExpr.sort: rows reordered along axis 0 by key expressions, against pandas' stable sort."""
import numpy as np
import pandas as pd
import pytest

import vornix
from conftest import layouts
from vornix import PyExpr

rng = np.random.default_rng(43)


def random_key(kind, n):
    if kind in ("f64", "f32"):
        k = rng.integers(0, 5, n).astype(float) - 2
        pick = rng.random(n)
        k[pick < 0.2] = np.nan
        k[(pick >= 0.2) & (pick < 0.3)] = -0.0  # ties with 0.0
        k[(pick >= 0.3) & (pick < 0.35)] = -np.inf
        k[(pick >= 0.35) & (pick < 0.4)] = np.inf
        k[(pick >= 0.4) & (pick < 0.45)] = -np.nan  # a NaN with its sign bit set is missing too
        return k.astype(np.float32) if kind == "f32" else k
    if kind == "f64 close":
        # values that agree in their top bits beside values far apart: a sort
        # that keeps only the top bits of each value puts their ties right
        one = np.nextafter(1.0, 2.0)
        pool = np.array([1.0, one, np.nextafter(one, 2.0), 1e300, -1e300, 5e-324, -0.0, 0.0, np.nan])
        return pool[rng.integers(0, len(pool), n)]
    if kind == "i64":
        return rng.integers(-3, 3, n)
    if kind == "i64 ends":
        return np.array([np.iinfo(np.int64).min, -1, 0, np.iinfo(np.int64).max])[rng.integers(0, 4, n)]
    if kind == "i32":
        return rng.integers(-3, 3, n).astype(np.int32)
    if kind == "usize":
        return np.array([0, 1, 2**63, 2**64 - 1], dtype=np.uint64)[rng.integers(0, 4, n)]
    if kind == "optf64":
        return pd.array(np.where(rng.random(n) < 0.2, np.nan, rng.integers(0, 4, n) / 2), dtype="Float64")
    if kind == "opti64":
        return pd.array([None if r < 0.2 else int(v) for r, v in zip(rng.random(n), rng.integers(-2, 3, n))],
                        dtype="Int64")
    if kind == "str":
        return np.array(["", "a", "ab", "b"], dtype=object)[rng.integers(0, 4, n)].astype(str)
    k = np.datetime64("2024-01-01", "ns") + rng.integers(0, 4, n).astype("m8[D]")
    k[rng.random(n) < 0.2] = np.datetime64("NaT", "ns")
    return k


def key_expr(key):
    if isinstance(key, np.ndarray) and key.dtype == np.uint64:
        return PyExpr(key.astype(np.int64)).cast("usize")
    return PyExpr(key)


@pytest.mark.parametrize("kinds", [["f64"], ["i64", "f64"], ["str", "dt"], ["dt", "i64", "str"], ["f32"],
                                   ["i32", "f32"], ["i64 ends"], ["usize", "optf64"], ["opti64", "str"],
                                   ["optf64", "opti64", "f32", "usize"], ["f64 close"], ["i32", "f64 close"]])
@pytest.mark.parametrize("rev", [False, True])
def test_matches_a_stable_pandas_sort(kinds, rev):
    n = 500
    keys = [random_key(k, n) for k in kinds]
    values = rng.normal(size=n)
    frame = pd.DataFrame({f"k{i}": k for i, k in enumerate(keys)})
    expected = frame.sort_values(list(frame.columns), ascending=not rev, kind="stable", na_position="last").index
    idx = PyExpr(values).sort([key_expr(k) for k in keys], rev=rev, return_idx=True).value()
    np.testing.assert_array_equal(idx, expected.to_numpy())
    sorted_values = PyExpr(values).sort([key_expr(k) for k in keys], rev=rev).value()
    np.testing.assert_array_equal(sorted_values, values[expected.to_numpy()])


def test_keys_and_receiver_in_any_order():
    x = np.array([5.0, 1.0, 4.0, 2.0])
    e = PyExpr(x)
    one = e.sort(e)                  # a single key as itself
    idx = e.sort([e], return_idx=True)
    assert vornix.eval_exprs([idx, one, e])[1].value().tolist() == [1.0, 2.0, 4.0, 5.0]
    assert idx.value().tolist() == [1, 3, 2, 0]
    assert e.value().tolist() == x.tolist()
    assert PyExpr(x).sort(e.select(np.array([3, 0, 2, 1]))).value().tolist() == [2.0, 5.0, 4.0, 1.0]


def test_keys_read_through_a_context():
    d = vornix.from_pandas(pd.DataFrame({"v": [1.0, 2.0, 3.0], "k": [2, 0, 1]}))
    d["s"] = vornix.context("v").sort(vornix.context("k"))
    d.eval_all()
    assert d["s"].value().tolist() == [2.0, 3.0, 1.0]


@pytest.mark.parametrize("build, error, match", [
    (lambda: PyExpr(np.ones((2, 2))).sort(PyExpr(np.ones(2))), ValueError, "only 1 dim Expr can be sorted"),
    (lambda: PyExpr(np.ones(3)).sort(PyExpr(np.ones(2))), ValueError, "shorter than the 3 rows"),
    # a longer key is no column of these rows either: its first rows alone would decide
    (lambda: PyExpr(np.ones(2)).sort(PyExpr(np.array([3.0, 2.0, 1.0]))), ValueError, "length 3 is longer than the 2 rows"),
    (lambda: PyExpr(np.ones(3)).sort([PyExpr(np.arange(3)), PyExpr(np.arange(4))], return_idx=True), ValueError,
     "longer than the 3 rows"),
    (lambda: PyExpr(np.ones(2)).sort(PyExpr(np.ones((2, 2)))), ValueError, "only 1 dim array can be sort key"),
])
def test_bad_shapes_fail_at_evaluation(build, error, match):
    e = build()
    with pytest.raises(error, match=match):
        e.eval()


@pytest.mark.parametrize("kwargs", [{"rev": 1}, {"return_idx": None}])
def test_flags_must_be_booleans(kwargs):
    with pytest.raises(TypeError, match="argument '"):
        PyExpr(np.ones(2)).sort(PyExpr(np.ones(2)), **kwargs)


def test_empty_and_single_rows():
    assert PyExpr(np.zeros(0)).sort(PyExpr(np.zeros(0))).value().shape == (0,)
    assert PyExpr(np.array([7.0])).sort(PyExpr(np.array([1]))).value().tolist() == [7.0]


@pytest.mark.parametrize("build, error, match", [
    (lambda: PyExpr(np.ones((2, 2))).sort(PyExpr(np.ones(2))), ValueError, "^sort: Currently only 1 dim Expr"),
    (lambda: PyExpr(np.ones(3)).sort(PyExpr(np.ones(2)), return_idx=True), ValueError, "^sort: sort key of length 2"),
    (lambda: PyExpr(np.ones(2)).sort(PyExpr(np.array([True, False]))), TypeError, "^sort: not implemented"),
    (lambda: PyExpr(np.ones(2)).sort(vornix.context("k")), ValueError, "^sort: The context is not provided$"),
])
def test_failures_name_the_sort(build, error, match):
    # like every other operation, a failure inside the sort says where it happened
    with pytest.raises(error, match=match):
        build().eval()


def test_keys_and_receiver_in_every_layout_sort_alike():
    n = 300
    a, b, values = random_key("f64", n), random_key("i32", n), rng.normal(size=n)
    expected = pd.DataFrame({"a": a, "b": b}).sort_values(["a", "b"], kind="stable").index.to_numpy()
    for x in layouts(a).values():
        for y in layouts(b).values():
            assert PyExpr(np.zeros(n)).sort([PyExpr(x), PyExpr(y)], return_idx=True).value().tolist() == expected.tolist()
    for v in layouts(values).values():
        np.testing.assert_array_equal(PyExpr(v).sort([PyExpr(a), PyExpr(b)]).value(), values[expected])
