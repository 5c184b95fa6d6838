"""PyExpr.sort: rows reordered along axis 0 by key expressions, against pandas' stable sort."""
import numpy as np
import pandas as pd
import pytest

import vornix
from vornix import PyExpr

rng = np.random.default_rng(43)


def random_key(kind, n):
    if kind == "f64":
        k = rng.integers(0, 5, n).astype(float)
        k[rng.random(n) < 0.2] = np.nan
        return k
    if kind == "i64":
        return rng.integers(-3, 3, n)
    if kind == "str":
        return np.array(["", "a", "ab", "b"], dtype=object)[rng.integers(0, 4, n)].astype(str)
    k = np.datetime64("2024-01-01", "ns") + rng.integers(0, 4, n).astype("m8[D]")
    k[rng.random(n) < 0.2] = np.datetime64("NaT", "ns")
    return k


@pytest.mark.parametrize("kinds", [["f64"], ["i64", "f64"], ["str", "dt"], ["dt", "i64", "str"]])
@pytest.mark.parametrize("rev", [False, True])
def test_matches_a_stable_pandas_sort(kinds, rev):
    n = 500
    keys = [random_key(k, n) for k in kinds]
    values = rng.normal(size=n)
    frame = pd.DataFrame({f"k{i}": k for i, k in enumerate(keys)})
    expected = frame.sort_values(list(frame.columns), ascending=not rev, kind="stable", na_position="last").index
    idx = PyExpr(values).sort([PyExpr(k) for k in keys], rev=rev, return_idx=True).value()
    np.testing.assert_array_equal(idx, expected.to_numpy())
    sorted_values = PyExpr(values).sort([PyExpr(k) for k in keys], rev=rev).value()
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
