"""Arithmetic and comparisons of two arrays of different element types that
both lie densely in one order (one loop over their blocks, the other type's
cells taken by the cast's rule), and of an array with a bare number (one loop
over its block at any length): numpy's values and types, the walk's layout,
and the same bits as operands the walk takes (strided copies) at every vector
width."""

import operator

import numpy as np
import pytest

from conftest import in_every_width
from test_dense_pairs import ARITH, CMP, bits, cells, in_order, laid_out, walked
from vornix import PyExpr

rng = np.random.default_rng(20270105)

# (left, right) element types of the pairs
PAIRS = [
    (np.float32, np.float64),
    (np.int32, np.int64),
    (np.int64, np.float64),
    (np.int32, np.float64),
    (np.bool_, np.float64),
    (np.bool_, np.float32),
    (np.bool_, np.int64),
    (np.bool_, np.int32),
    (np.float32, np.int32),
    (np.float32, np.int64),
]
PAIRS += [(b, a) for a, b in PAIRS]
SHAPES = [(0,), (1,), (10,), (37,), (1000,), (1500,), (4, 5), (3, 1, 4), (2, 0), (6, 1)]


def some(shape, dtype):
    if dtype == np.bool_:
        return rng.random(shape) < 0.5
    return cells(shape, dtype)


def nonzero(y):
    # (a whole divisor mostly: integer division by zero gives NaN and inf on either side)
    return np.where(y == 0, 1, y).astype(y.dtype) if y.dtype.kind == "i" and rng.random() < 0.5 else y


@pytest.mark.parametrize("ta,tb", PAIRS, ids=lambda t: np.dtype(t).name)
@pytest.mark.parametrize("shape", SHAPES, ids=str)
def test_mixed_pairs_lying_alike(ta, tb, shape):
    x, y = some(shape, ta), nonzero(some(shape, tb))
    for name, a, b in laid_out(shape, x, y):
        for op in ARITH + CMP:
            def every_form():
                return op(PyExpr(a), PyExpr(b)).eval().view, op(PyExpr(walked(a)), PyExpr(walked(b))).eval().view

            with np.errstate(all="ignore"):
                want = op(a, b)
                if op in ARITH and np.float32 in (ta, tb) and {ta, tb} & {np.int32, np.int64}:
                    # (F32 with integers is F32 arithmetic, where numpy takes F64)
                    want = op(a.astype(np.float32), b.astype(np.float32))
            for got, through_walk in in_every_width(every_form):
                msg = f"{name} {op.__name__}"
                np.testing.assert_array_equal(got, want, err_msg=msg)
                assert got.dtype == want.dtype and got.shape == shape, msg
                # the bits of the walk's cells, NaNs of both signs included
                assert bits(got) == bits(through_walk), msg
                if op in CMP:
                    in_order(got, name == "f")
                elif got.size:
                    # laid out like the left operand (its strides in cells)
                    assert [s // got.itemsize for s in got.strides] == [s // a.itemsize for s in a.strides], msg
        np.testing.assert_array_equal(a, x if name != "f" else np.asfortranarray(x))


def test_mixed_pairs_exact_beyond_doubles():
    # I64 against F64 compares exactly, as the ladder does: 2**53 + 1 is above 2**53
    x = np.array([2**53 + 1, 2**53, -(2**63), 2**63 - 1, 3, -3], np.int64)
    y = np.array([2.0**53, 2.0**53, -(2.0**63), 2.0**63, 3.0, np.nan])
    want = {
        operator.lt: [False, False, False, True, False, False],
        operator.le: [False, True, True, True, True, False],
        operator.eq: [False, True, True, False, True, False],
        operator.ne: [True, False, False, True, False, True],
        operator.gt: [True, False, False, False, False, False],
        operator.ge: [True, True, True, False, True, False],
    }
    for op, w in want.items():
        for got in in_every_width(lambda: op(PyExpr(x), PyExpr(y)).eval().view):
            assert got.tolist() == w, op.__name__
        mirrored = {operator.lt: operator.gt, operator.le: operator.ge, operator.gt: operator.lt,
                    operator.ge: operator.le}.get(op, op)
        assert mirrored(PyExpr(y), PyExpr(x)).eval().view.tolist() == w, op.__name__


@pytest.mark.parametrize("shape", [(1000,), (37,), (25, 40)], ids=str)
def test_long_i64_against_f64_beyond_doubles(shape):
    # integers near and beyond 2**53 against their own doubles and the
    # neighbours of those, at every width and in every order of the operands
    n = int(np.prod(shape))
    x = rng.integers(2**52, 2**63 - 1, n, dtype=np.int64) * rng.choice(np.array([-1, 1], np.int64), n)
    x[rng.random(n) < 0.05] = np.iinfo(np.int64).max
    x[rng.random(n) < 0.05] = np.iinfo(np.int64).min
    small = rng.random(n) < 0.1
    x[small] = rng.integers(-5, 5, small.sum())
    y = x.astype(np.float64)
    step = rng.random(n)
    y = np.where(step < 0.25, np.nextafter(y, np.inf), np.where(step < 0.5, np.nextafter(y, -np.inf), y))
    y[rng.random(n) < 0.05] = np.nan
    y[rng.random(n) < 0.03] = np.inf
    y[rng.random(n) < 0.03] = -np.inf
    x, y = x.reshape(shape), y.reshape(shape)
    # (Python compares an int with a float exactly; numpy rounds the int first)
    exact = {op: np.array([op(int(i), float(j)) for i, j in zip(x.ravel(), y.ravel())]).reshape(shape) for op in CMP}
    layouts = laid_out(shape, x, y) + [("strided", walked(x), walked(y))]
    for name, a, b in layouts:
        for op in CMP:
            def every_form():
                return op(PyExpr(a), PyExpr(b)).eval().view, op(PyExpr(b), PyExpr(a)).eval().view

            for got, mirrored in in_every_width(every_form):
                msg = f"{name} {op.__name__}"
                np.testing.assert_array_equal(got, exact[op], err_msg=msg)
                np.testing.assert_array_equal(mirrored, exact[op] if op in (operator.eq, operator.ne) else
                                              exact[{operator.lt: operator.gt, operator.le: operator.ge,
                                                     operator.gt: operator.lt, operator.ge: operator.le}[op]],
                                              err_msg=msg)
                if name != "reversed":
                    in_order(got, name == "f")


def test_long_mixed_pairs_shared_over_the_pool():
    n = (1 << 18) + 37
    for ta, tb in [(np.float32, np.float64), (np.bool_, np.int64), (np.int64, np.float64), (np.int32, np.float32)]:
        x, y = some((n,), ta), nonzero(some((n,), tb))
        for op in ARITH + CMP:
            with np.errstate(all="ignore"):
                want = op(x, y) if ta != np.int32 or op in CMP else op(x.astype(np.float32), y)
            got = op(PyExpr(x), PyExpr(y)).eval().view
            np.testing.assert_array_equal(got, want)
            assert bits(got) == bits(op(PyExpr(walked(x)), PyExpr(walked(y))).eval().view)
    x = cells((n,), np.int64)
    for op in ARITH:
        got = op(PyExpr(x), 2.5).eval().view
        np.testing.assert_array_equal(got, op(x, 2.5))
        assert bits(got) == bits(op(PyExpr(walked(x)), 2.5).eval().view)


NUMBER_TYPES = [np.float64, np.float32, np.int64, np.int32, np.bool_]
NUMBERS = [2.5, 3, -0.0, float("nan"), 2**40]


@pytest.mark.parametrize("dtype", NUMBER_TYPES, ids=lambda d: np.dtype(d).name)
@pytest.mark.parametrize("shape", [(0,), (7,), (1000,), (5000,), (40000,), (3, 4), (2, 3, 4)], ids=str)
def test_array_with_a_number(dtype, shape):
    x = some(shape, dtype)
    for name, a, _ in laid_out(shape, x, x):
        for op in ARITH:
            for k in NUMBERS:
                def every_form():
                    return op(PyExpr(a), k).eval().view, op(PyExpr(walked(a)), k).eval().view

                for got, through_walk in in_every_width(every_form):
                    msg = f"{name} {op.__name__} {k}"
                    # in the type of the result (the promotion rules are vornix's own)
                    with np.errstate(all="ignore"):
                        want = op(a.astype(got.dtype), np.array(k).astype(got.dtype))
                    np.testing.assert_array_equal(got, want, err_msg=msg)
                    assert got.shape == shape
                    assert bits(got) == bits(through_walk), msg
                    if got.size:
                        assert [s // got.itemsize for s in got.strides] == [s // a.itemsize for s in a.strides], msg
        for op in CMP:
            for k in NUMBERS:
                def every_form():
                    return op(PyExpr(a), k).eval().view, op(PyExpr(walked(a)), k).eval().view

                # (whole numbers and halves: exact in F64 for every type here)
                want = op(a.astype(np.float64), float(k))
                for got, through_walk in in_every_width(every_form):
                    msg = f"{name} {op.__name__} {k}"
                    np.testing.assert_array_equal(got, want, err_msg=msg)
                    assert got.dtype == np.bool_ and got.shape == shape
                    assert bits(got) == bits(through_walk), msg
                    if name != "reversed":
                        in_order(got, name == "f")


def test_an_owned_array_with_a_number_in_place():
    # an array the engine made (no one else holds it) is written over
    x = cells((6000,), np.float64)
    got = ((PyExpr(x) * 1.0) + 2.5).eval().view
    np.testing.assert_array_equal(got, x * 1.0 + 2.5)
    k = cells((6000,), np.int32)
    got = ((PyExpr(k) + 1) * 3).eval().view
    np.testing.assert_array_equal(got, (k + 1) * 3)
    assert got.dtype == np.int32


@pytest.mark.parametrize("dtype", NUMBER_TYPES, ids=lambda d: np.dtype(d).name)
@pytest.mark.parametrize("shape", [(0,), (1,), (7,), (1000,), (5000,), (3, 4), (4, 1), (1, 5), (2, 3, 4), (3, 0, 2)],
                         ids=str)
def test_a_number_on_the_left(dtype, shape):
    # 3 - x: the values and type of x - 3's row, the walk's layout and bits
    x = some(shape, dtype)
    layouts = laid_out(shape, x, x)
    if len(shape) == 1:
        layouts.append(("strided", np.repeat(x, 2)[::2], None))
    if len(shape) >= 2:
        layouts.append(("transposed", x.T, None))
    for name, a, _ in layouts:
        for op in ARITH:
            for k in NUMBERS:
                def every_form():
                    return op(k, PyExpr(a)).eval().view, op(k, PyExpr(walked(a))).eval().view

                for got, through_walk in in_every_width(every_form):
                    msg = f"{name} {op.__name__} {k}"
                    assert got.dtype == op(PyExpr(a), k).eval().view.dtype, msg
                    with np.errstate(all="ignore"):
                        want = op(np.array(k).astype(got.dtype), a.astype(got.dtype))
                    np.testing.assert_array_equal(got, want, err_msg=msg)
                    assert got.shape == a.shape, msg
                    assert bits(got) == bits(through_walk), msg
                    if got.size and op in (operator.sub, operator.truediv):
                        # laid out as the walk lays out a stretched number and the array:
                        # column-major where the array lies so and not row-major
                        f = a.flags.f_contiguous and not a.flags.c_contiguous
                        assert got.strides == np.empty(a.shape, got.dtype, order="F" if f else "C").strides, msg
        np.testing.assert_array_equal(a, x.T if name == "transposed" else x)


def near_edges(dtype, n):
    """Values of an element type about the edges where floats and integers part:
    2**24, 2**31, 2**53, 2**63, 2**64 and the type's extremes, with NaN, +-inf
    and -0.0 for floats (the floats near integers of those sizes)."""
    if dtype == np.bool_:
        return rng.random(n) < 0.5
    if np.issubdtype(dtype, np.integer):
        info = np.iinfo(dtype)
        edges = [e for e in (2**24, 2**31, 2**53, 2**63, 2**64) if e - 3 <= info.max]
        k = rng.choice(np.array(edges, dtype=object), n)
        off = rng.integers(-3, 4, n)
        sign = rng.choice([-1, 1], n) if info.min < 0 else np.ones(n, int)
        v = [min(max(int(s) * (int(e) + int(o)), info.min), info.max) for s, e, o in zip(sign, k, off)]
        small = rng.random(n) < 0.2
        v = [int(rng.integers(-3, 4)) if s and info.min < 0 else int(rng.integers(0, 4)) if s else x
             for x, s in zip(v, small)]
        v = np.array(v, dtype=object)
        v[rng.random(n) < 0.08] = info.max
        v[rng.random(n) < 0.08] = info.min
        return np.array([int(x) for x in v], dtype=dtype)
    ints = near_edges(np.int64, n).astype(np.float64)
    ints[rng.random(n) < 0.1] = 2.0**64
    f = ints.astype(dtype)
    step = rng.random(n)
    f = np.where(step < 0.25, np.nextafter(f, dtype(np.inf)), np.where(step < 0.5, np.nextafter(f, dtype(-np.inf)), f))
    for value, share in ((np.nan, 0.05), (-np.nan, 0.03), (np.inf, 0.03), (-np.inf, 0.03), (-0.0, 0.05), (0.5, 0.03)):
        f[rng.random(n) < share] = value
    return f.astype(dtype)


def as_expr(a):
    if a.dtype == np.uint64:
        return PyExpr(a.view(np.int64)).cast("usize")
    return PyExpr(a)


def exact(op, x, y):
    # Python compares an int with a float exactly (numpy rounds the int first)
    def py(v):
        return bool(v) if isinstance(v, np.bool_) else float(v) if isinstance(v, np.floating) else int(v)

    return np.array([op(py(i), py(j)) for i, j in zip(x.ravel(), y.ravel())], bool).reshape(x.shape)


MIRRORED = {operator.lt: operator.gt, operator.le: operator.ge, operator.gt: operator.lt, operator.ge: operator.le,
            operator.eq: operator.eq, operator.ne: operator.ne}
EXACT_PAIRS = [
    (np.float32, np.int32),
    (np.float32, np.int64),
    (np.uint64, np.float64),
    (np.uint64, np.float32),
    (np.uint64, np.int64),
    (np.uint64, np.int32),
    (np.uint64, np.bool_),
    (np.int64, np.float64),
]


@pytest.mark.parametrize("ta,tb", EXACT_PAIRS, ids=lambda t: np.dtype(t).name)
@pytest.mark.parametrize("shape", [(0,), (1,), (37,), (1000,), (1500,), (25, 40), (3, 1, 4)], ids=str)
def test_exact_mixed_comparisons(ta, tb, shape):
    # pairs no type holds both of (or F32 with an integer, met in F64) compare
    # exactly, in either order, laid out as the walk lays them out
    n = int(np.prod(shape))
    x, y = near_edges(ta, n).reshape(shape), near_edges(tb, n).reshape(shape)
    # (equal values often: the float operand a copy of the integer one in places)
    same = rng.random(n).reshape(shape) < 0.3
    if ta == np.float32 or ta == np.float64:
        x = np.where(same, y.astype(ta), x).astype(ta)
    elif tb in (np.float32, np.float64):
        y = np.where(same, x.astype(tb), y).astype(tb)
    want = {op: exact(op, x, y) for op in CMP}
    layouts = laid_out(shape, x, y) + ([("strided", walked(x), walked(y))] if n else [])
    for name, a, b in layouts:
        for op in CMP:
            def every_form():
                return op(as_expr(a), as_expr(b)).eval().view, MIRRORED[op](as_expr(b), as_expr(a)).eval().view

            for got, mirrored in in_every_width(every_form):
                msg = f"{name} {op.__name__}"
                np.testing.assert_array_equal(got, want[op], err_msg=msg)
                np.testing.assert_array_equal(mirrored, want[op], err_msg=msg)
                assert got.dtype == np.bool_ and got.shape == shape, msg
                if name != "reversed":
                    in_order(got, name == "f")


USIZE_PARTNERS = [np.float64, np.float32, np.int64, np.int32, np.bool_]


def usize_row(other, op):
    # the row of Usize arithmetic: a float partner's type, true division in
    # F64, else I64 beside a signed integer (I32 included), else Usize
    if other in (np.float64, np.float32):
        return other
    if op is operator.truediv:
        return np.float64
    return np.int64 if other in (np.int64, np.int32) else np.uint64


@pytest.mark.parametrize("other", USIZE_PARTNERS, ids=lambda t: np.dtype(t).name)
@pytest.mark.parametrize("usize_left", [True, False], ids=["usize-left", "usize-right"])
@pytest.mark.parametrize("shape", [(0,), (1,), (37,), (1000,), (4, 5), (3, 1, 4)], ids=str)
def test_usize_arithmetic_lying_alike(other, usize_left, shape):
    n = int(np.prod(shape))
    u = near_edges(np.uint64, n).reshape(shape)
    u = np.where(rng.random(shape) < 0.4, rng.integers(0, 7, shape).astype(np.uint64), u)
    v = near_edges(other, n).reshape(shape) if rng.random() < 0.5 else some(shape, other)
    x, y = (u, v) if usize_left else (v, u)
    for name, a, b in laid_out(shape, x, y):
        for op in ARITH:
            row = usize_row(other, op)

            def every_form():
                return (op(as_expr(a), as_expr(b)).eval().view,)

            with np.errstate(all="ignore"):
                want = op(a.astype(row), b.astype(row))
            for (got,) in in_every_width(every_form):
                msg = f"{name} {op.__name__}"
                assert got.dtype == want.dtype and got.shape == shape, msg
                np.testing.assert_array_equal(got, want, err_msg=msg)
                if got.size:
                    # laid out like the left operand (its strides in cells)
                    assert [s // got.itemsize for s in got.strides] == [s // a.itemsize for s in a.strides], msg


def twice_rounded_traps(dtype, n):
    """64-bit integers about the midpoints between neighbouring F32 values
    (2**54 and up, where F64 has no room for them either): just off a
    midpoint, F64 rounds them onto it, so taken to F32 by way of F64 they
    would round twice and land on the even neighbour instead of the nearest."""
    top = 63 if dtype == np.uint64 else 62
    e = rng.integers(54, top + 1, n)
    out = []
    for k, sign in zip(e.tolist(), rng.choice([-1, 1], n).tolist()):
        step = 1 << (k - 23)  # F32's step in [2**k, 2**(k + 1))
        mid = (1 << k) + int(rng.integers(0, 1 << 23)) * step + step // 2
        off = int(rng.choice([1, -1, (1 << (k - 53)) - 1, 1 - (1 << (k - 53)), 0]))
        v = mid + off
        out.append(v if dtype == np.uint64 or sign > 0 else -v)
    return np.array(out, dtype=dtype)


@pytest.mark.parametrize("ta", [np.int64, np.uint64], ids=lambda t: np.dtype(t).name)
@pytest.mark.parametrize("int_left", [True, False], ids=["int-left", "int-right"])
@pytest.mark.parametrize("shape", [(37,), (1000,), (25, 40)], ids=str)
def test_wide_integers_reach_f32_in_one_rounding(ta, int_left, shape):
    # beside an F32 array a 64-bit integer array's row is F32, its cells
    # taken by the cast's rule: rounded once, as numpy's astype
    n = int(np.prod(shape))
    u = twice_rounded_traps(ta, n).reshape(shape)
    v = rng.choice(np.array([0.0, -0.0, 1.0, -1.0, 0.5, 2.0, np.nan, np.inf], np.float32), shape)
    x, y = (u, v) if int_left else (v, u)
    layouts = laid_out(shape, x, y) + [("strided", walked(x), walked(y))]
    for name, a, b in layouts:

        def every_form():
            return [op(as_expr(a), as_expr(b)).eval().view for op in ARITH + CMP] + [as_expr(u).cast("f32").eval().view]

        with np.errstate(all="ignore"):
            want = [op(a.astype(np.float32), b.astype(np.float32)) for op in ARITH]
        want += [exact(op, a, b) for op in CMP] + [u.astype(np.float32)]
        for got in in_every_width(every_form):
            for g, w, what in zip(got, want, [op.__name__ for op in ARITH + CMP] + ["cast"]):
                assert g.dtype == w.dtype and g.shape == w.shape, (name, what)
                np.testing.assert_array_equal(g, w, err_msg=f"{name} {what}")
