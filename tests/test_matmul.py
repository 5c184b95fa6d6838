"""The matrix product @: vectors and matrices against numpy, every layout
(the same bits whatever the layout), large products cut into blocks, the
element type both operands are multiplied in, and the errors."""
import operator

import numpy as np
import pytest

from conftest import layouts
from vornix import PyExpr

rng = np.random.default_rng(8)

SHAPES = [((5,), (5,)), ((4, 5), (5,)), ((5,), (5, 3)), ((4, 5), (5, 3)), ((1, 1), (1, 1)), ((0, 3), (3, 2)),
          ((2, 0), (0, 3)), ((0,), (0,)), ((3,), (3, 0)), ((1, 7), (7, 1)), ((7, 1), (1, 7))]


def bits(a):
    a = np.asarray(a)
    return a.view(np.int64 if a.dtype == np.float64 else np.int32)


def at_offset(x, k):
    """A C-order copy of x starting k elements past a 64-byte boundary."""
    x = np.asarray(x)
    raw = np.empty(x.size + 64 // x.itemsize + k, x.dtype)
    start = (-raw.ctypes.data % 64) // x.itemsize + k
    out = raw[start:start + x.size].reshape(x.shape)
    out[...] = x
    return out


def aligned_and_not(x):
    return [at_offset(x, k) for k in (0, 1, 3)]


@pytest.mark.parametrize("sa, sb", SHAPES, ids=str)
def test_float_products_match_numpy_and_every_layout_gives_the_same_bits(sa, sb):
    a, b = rng.normal(size=sa), rng.normal(size=sb)
    want = a @ b
    first = np.asarray((PyExpr(a) @ PyExpr(b)).eval().view)
    assert first.shape == np.shape(want)
    np.testing.assert_allclose(first, want, rtol=1e-12, atol=1e-12)
    def padded(x):
        # rows further apart than their length
        if x.ndim < 2:
            return x
        wide = np.zeros((x.shape[0], x.shape[1] + 3))
        wide[:, :x.shape[1]] = x
        return wide[:, :x.shape[1]]

    for la in [*layouts(a).values(), padded(a), *aligned_and_not(a)]:
        for lb in [*layouts(b).values(), padded(b), *aligned_and_not(b)]:
            got = np.asarray((PyExpr(la) @ PyExpr(lb)).eval().view)
            np.testing.assert_array_equal(bits(got), bits(first))
    f = (PyExpr(a.astype(np.float32)) @ PyExpr(b.astype(np.float32))).eval()
    assert f.dtype == "F32"
    np.testing.assert_allclose(np.asarray(f.view), want, rtol=1e-4, atol=1e-4)


@pytest.mark.parametrize("sa, sb", SHAPES, ids=str)
@pytest.mark.parametrize("dtype", [np.int64, np.int32], ids=str)
def test_integer_products_are_exact_and_wrap(sa, sb, dtype):
    a = rng.integers(-2 ** 40, 2 ** 40, sa).astype(dtype)
    b = rng.integers(-2 ** 40, 2 ** 40, sb).astype(dtype)
    with np.errstate(over="ignore"):
        want = a @ b  # numpy's integer products wrap as well
    for la in layouts(a).values():
        for lb in layouts(b).values():
            got = (PyExpr(la) @ PyExpr(lb)).eval()
            assert got.dtype == ("I64" if dtype == np.int64 else "I32")
            np.testing.assert_array_equal(np.asarray(got.view), want)


@pytest.mark.parametrize("m, k, n", [(300, 200, 250), (40, 500, 300), (700, 64, 3), (3, 64, 700), (600, 700, 1)])
def test_large_products_in_blocks(m, k, n):
    a, b = rng.normal(size=(m, k)), rng.normal(size=(k, n))
    first = (PyExpr(a) @ PyExpr(b)).eval().view
    np.testing.assert_allclose(first, a @ b, rtol=1e-11, atol=1e-11)
    for la in layouts(a).values():
        got = (PyExpr(la) @ PyExpr(np.asfortranarray(b))).eval().view
        np.testing.assert_array_equal(bits(got), bits(first))
    i = rng.integers(-100, 100, (m, k))
    j = rng.integers(-100, 100, (k, n))
    np.testing.assert_array_equal((PyExpr(i) @ PyExpr(j)).eval().view, i @ j)


def test_long_vectors():
    u, w = rng.normal(size=3_000_001), rng.normal(size=3_000_001)
    got = (PyExpr(u) @ w).eval().view
    np.testing.assert_allclose(got, u @ w, rtol=1e-10)
    again = (PyExpr(u[::-1].copy()[::-1]) @ w).eval().view
    assert np.float64(got).view(np.int64) == np.float64(again).view(np.int64)
    m = rng.normal(size=(2000, 800))
    mv = (PyExpr(m) @ m[0]).eval().view
    vm = (PyExpr(m[:, 0]) @ m).eval().view
    np.testing.assert_allclose(mv, m @ m[0], rtol=1e-11)
    np.testing.assert_allclose(vm, m[:, 0] @ m, rtol=1e-11)
    for lm in [*layouts(m).values(), *aligned_and_not(m)]:
        np.testing.assert_array_equal(bits((PyExpr(lm) @ m[0]).eval().view), bits(mv))
        np.testing.assert_array_equal(bits((PyExpr(m[:, 0]) @ lm).eval().view), bits(vm))
    for lu in aligned_and_not(u):
        assert np.float64((PyExpr(lu) @ w).eval().view).view(np.int64) == np.float64(got).view(np.int64)


@pytest.mark.parametrize(
    "da, db, dtype",
    [(np.int32, np.int64, "I64"), (np.int64, np.int32, "I64"), (np.int32, np.float64, "F64"),
     (np.float32, np.int32, "F64"), (np.float32, np.float32, "F32"), (np.float32, np.float64, "F64"),
     (np.bool_, np.float64, "F64"), (np.bool_, np.int32, "I32"), (np.int32, np.int32, "I32")],
    ids=str,
)
def test_both_operands_decide_the_element_type(da, db, dtype):
    a = np.array([[1, 2], [3, 4]]).astype(da)
    b = np.array([2, 5]).astype(db)
    got = (PyExpr(a) @ PyExpr(b)).eval()
    assert got.dtype == dtype
    np.testing.assert_array_equal(np.asarray(got.view), a.astype(np.float64) @ b.astype(np.float64))
    # values that a 32-bit or single-precision type would lose survive
    big = (PyExpr(np.array([1, 1], np.int32)) @ PyExpr(np.array([2 ** 40, 1], np.int64))).eval().view
    assert big == 2 ** 40 + 1
    fine = (PyExpr(np.array([1], np.int32)) @ PyExpr(np.array([1 + 2 ** -30]))).eval().view
    assert fine == 1 + 2 ** -30


def test_python_operands_keep_the_written_order():
    a = rng.normal(size=(3, 4))
    b = rng.normal(size=(4, 2))
    np.testing.assert_allclose((a @ PyExpr(b)).eval().view, a @ b)
    np.testing.assert_allclose((PyExpr(a) @ b).eval().view, a @ b)
    np.testing.assert_allclose(([1.0, 2.0, 3.0] @ PyExpr(a)).eval().view, np.array([1.0, 2.0, 3.0]) @ a)
    e = PyExpr(a)
    alias = e
    e @= b
    assert e is not alias  # no in-place form: Python rebinds the name to a new expression
    np.testing.assert_allclose(e.eval().view, a @ b)


def test_errors():
    with pytest.raises(ValueError, match="dot for this dim is not suppported"):
        (PyExpr(np.ones((2, 2, 2))) @ np.ones(2)).eval()
    with pytest.raises(ValueError, match="dot for this dim is not suppported"):
        (PyExpr(np.ones(2)) @ 3.0).eval()
    with pytest.raises(ValueError, match="^matmul: inputs 2 × 3 and 2 × 3 are not compatible for matrix multiplication"):
        (PyExpr(np.ones((2, 3))) @ np.ones((2, 3))).eval()
    with pytest.raises(ValueError, match="inputs 3 and 4 are not compatible"):
        (PyExpr(np.ones(3)) @ np.ones(4)).eval()
    with pytest.raises(TypeError, match="can not dot this type of expression"):
        (PyExpr(np.array([True])) @ np.array([True])).eval()
    with pytest.raises(TypeError, match="can not dot this type of expression"):
        (PyExpr(["a"]) @ PyExpr(["b"])).eval()
