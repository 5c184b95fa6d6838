"""Comparisons and arithmetic of two arrays of one element type that both lie
densely in one order (one run over their blocks, without the walk's plan):
numpy's values, the walk's layout, and the same bits as operands the walk
takes (strided copies) at every vector width."""

import operator

import numpy as np
import pytest

from conftest import in_every_width
from vornix import PyExpr

rng = np.random.default_rng(20270104)

CMP = [operator.lt, operator.le, operator.eq, operator.ne, operator.gt, operator.ge]
ARITH = [operator.add, operator.sub, operator.mul, operator.truediv]
DTYPES = [np.float64, np.float32, np.int64, np.int32, np.uint64]
SHAPES = [(0,), (1,), (10,), (37,), (1000,), (4, 5), (3, 1, 4), (1, 1), (2, 0), (6, 1)]


def cells(shape, dtype):
    """Few distinct values (so equality happens); floats with NaN of both
    signs, infinities and -0.0."""
    n = int(np.prod(shape))
    a = rng.integers(-3, 4, n).astype(dtype)
    if np.issubdtype(dtype, np.floating):
        a /= 2
        a[rng.random(n) < 0.1] = np.nan
        a[rng.random(n) < 0.05] = -np.nan
        a[rng.random(n) < 0.05] = np.inf
        a[rng.random(n) < 0.05] = -np.inf
        a[rng.random(n) < 0.1] = -0.0
    return a.reshape(shape)


def expr(a):
    if a.dtype == np.uint64:
        return PyExpr(a.view(np.int64)).cast("usize")
    return PyExpr(a)


def walked(a):
    """The same values in every other cell of a larger block: the walk's operand."""
    big = np.empty(a.shape[:-1] + (2 * a.shape[-1],), a.dtype)
    w = big[..., ::2]
    w[...] = a
    return w


def laid_out(shape, x, y):
    """(name, x, y) of two operands that lie alike: both row-major, both
    column-major, both reversed (one block each, read backwards)."""
    out = [("c", x, y)]
    if len(shape) >= 2:
        out.append(("f", np.asfortranarray(x), np.asfortranarray(y)))
    if len(shape) == 1:
        out.append(("reversed", np.ascontiguousarray(x[::-1])[::-1], np.ascontiguousarray(y[::-1])[::-1]))
    return out


def pairs(shape, dtype):
    return laid_out(shape, cells(shape, dtype), cells(shape, dtype))


def bits(a):
    return np.ascontiguousarray(a).view(np.uint8).tobytes()


def in_order(got, want_f):
    # the walk lays a result out row-major, column-major where both operands are
    if got.ndim >= 2 and sum(n > 1 for n in got.shape) >= 2:
        assert got.flags["F_CONTIGUOUS" if want_f else "C_CONTIGUOUS"]


@pytest.mark.parametrize("dtype", DTYPES, ids=lambda d: np.dtype(d).name)
@pytest.mark.parametrize("shape", SHAPES, ids=str)
def test_comparisons_of_arrays_lying_alike(dtype, shape):
    for name, x, y in pairs(shape, dtype):
        for op in CMP:
            def every_form():
                return op(expr(x), expr(y)).eval().view, op(expr(walked(x)), expr(walked(y))).eval().view

            for got, through_walk in in_every_width(every_form):
                np.testing.assert_array_equal(got, op(x, y), err_msg=f"{name} {op.__name__}")
                assert got.dtype == np.bool_ and got.shape == shape
                assert bits(got) == bits(through_walk)
                in_order(got, name == "f")
        # the same array on both sides
        for op in CMP:
            np.testing.assert_array_equal(op(expr(x), expr(x)).eval().view, op(x, x))


@pytest.mark.parametrize("dtype", DTYPES, ids=lambda d: np.dtype(d).name)
@pytest.mark.parametrize("shape", SHAPES, ids=str)
def test_arithmetic_of_arrays_lying_alike(dtype, shape):
    for name, x, y in pairs(shape, dtype):
        if np.issubdtype(dtype, np.integer):
            y = np.where(y == 0, 1, y).astype(dtype)
        for op in ARITH:
            def every_form():
                return op(expr(x), expr(y)).eval().view, op(expr(walked(x)), expr(walked(y))).eval().view

            with np.errstate(all="ignore"):
                want = op(x, y)
            for got, through_walk in in_every_width(every_form):
                np.testing.assert_array_equal(got, want, err_msg=f"{name} {op.__name__}")
                assert got.dtype == want.dtype and got.shape == shape
                # the bits of the walk's cells, NaNs of both signs included
                assert bits(got) == bits(through_walk), f"{name} {op.__name__}"
                # laid out like the left operand (its strides in cells)
                if got.size:
                    assert [s // got.itemsize for s in got.strides] == [s // x.itemsize for s in x.strides]
            np.testing.assert_array_equal(x, x.copy())


@pytest.mark.parametrize("dtype", [np.float64, np.int32], ids=lambda d: np.dtype(d).name)
def test_long_pairs_shared_over_the_pool(dtype):
    # past the bound at which the operators share their work out
    n = (1 << 18) + 37
    x, y = cells((n,), dtype), cells((n,), dtype)
    y = np.where(y == 0, 1, y).astype(dtype)
    for op in CMP:
        np.testing.assert_array_equal(op(PyExpr(x), PyExpr(y)).eval().view, op(x, y))
    for op in ARITH:
        with np.errstate(all="ignore"):
            want = op(x, y)
        got = op(PyExpr(x), PyExpr(y)).eval().view
        np.testing.assert_array_equal(got, want)
        assert bits(got) == bits(op(PyExpr(walked(x)), PyExpr(walked(y))).eval().view)


def test_pairs_that_do_not_lie_alike_keep_the_walk():
    # one row-major and one column-major operand, shapes that differ, a
    # strided one, types that differ: the walk and the ladder, as before
    x, y = cells((4, 5), np.float64), cells((4, 5), np.float64)
    cases = [(x, np.asfortranarray(y)), (x, y[0]), (walked(x), y), (x, y.astype(np.float32)),
             (cells((4, 5), np.int32), cells((4, 5), np.int64))]
    for a, b in cases:
        for op in CMP + ARITH:
            with np.errstate(all="ignore"):
                want = op(a, b)
            np.testing.assert_array_equal(op(PyExpr(a), PyExpr(b)).eval().view, want)
    with pytest.raises(Exception):
        (PyExpr(x) < PyExpr(cells((5, 4), np.float64))).eval()
    with pytest.raises(Exception):
        (PyExpr(x) + PyExpr(cells((5, 4), np.float64))).eval()


@pytest.mark.parametrize("dtype", DTYPES, ids=lambda d: np.dtype(d).name)
def test_shifted_views_of_one_buffer(dtype):
    # two views of one buffer with the same shape and strides but different
    # first cells lie alike; neither owns the buffer alone, so the result
    # must not be written over either of them, whether the node they view
    # is pending, evaluated or already dropped by Python
    x = cells((1001,), dtype)
    if np.issubdtype(dtype, np.integer):
        x = np.where(x == 0, 1, x).astype(dtype)
    xx = x * x
    views = {
        "next": (lambda c: (c[1:], c[:-1]), (xx[1:], xx[:-1])),
        "previous": (lambda c: (c[:-1], c[1:]), (xx[:-1], xx[1:])),
        "reversed": (lambda c: (c[::-1][1:], c[::-1][:-1]), (xx[::-1][1:], xx[::-1][:-1])),
        "rows": (lambda c: (c[1:].reshape([2, 500])[0], c[1:].reshape([2, 500])[1]), (xx[1:501], xx[501:])),
        "columns": (lambda c: (c[1:].reshape([500, 2])[1:], c[1:].reshape([500, 2])[:-1]),
                    (xx[1:].reshape(500, 2)[1:], xx[1:].reshape(500, 2)[:-1])),
    }
    for how in ("pending", "evaluated", "dropped"):
        for name, (pick, (want_l, want_r)) in views.items():
            for op in ARITH + CMP:
                if np.issubdtype(dtype, np.integer) and op is operator.truediv:
                    continue
                c = expr(x) * expr(x)
                if how != "pending":
                    c.eval()
                left, right = pick(c)
                out = op(op(left, right), right) if op in ARITH else op(left, right)
                again = op(left, right)
                if how == "dropped":
                    del c
                with np.errstate(all="ignore"):
                    want = op(op(want_l, want_r), want_r) if op in ARITH else op(want_l, want_r)
                    np.testing.assert_array_equal(out.eval().view, want, err_msg=f"{how} {name} {op.__name__}")
                    np.testing.assert_array_equal(again.eval().view, op(want_l, want_r))
                np.testing.assert_array_equal(left.eval().view, want_l)
                np.testing.assert_array_equal(right.eval().view, want_r)
