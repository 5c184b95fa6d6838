"""Views and shape operations, and the subscript e[key]: values as numpy gives
them on every memory layout, and views that share the input's memory."""
import gc
import itertools
import re
import weakref

import numpy as np
import pandas as pd
import pytest

from conftest import layouts
from vornix import PyExpr


def data(shape, seed=3):
    rng = np.random.default_rng(seed)
    a = np.asarray(rng.standard_normal(shape))
    a[rng.random(shape) < 0.1] = np.nan
    if a.size > 2:
        a.flat[1] = np.inf
    return a


def evaluated(e):
    """The evaluated result as a numpy array (a 0-d result too)."""
    return np.asarray(e.eval().view)


def check_same(got, want):
    assert got.shape == want.shape
    assert got.dtype == want.dtype
    np.testing.assert_array_equal(got, want)


# ---------------------------------------------------------------- each operation against numpy

def diag_ref(a):
    if a.ndim == 0:
        return a.reshape(1)
    n = min(a.shape)
    return np.array([a[(i,) * a.ndim] for i in range(n)], dtype=a.dtype)


# name, operation on a PyExpr, the same on a numpy array; every one gives a view
VIEW_OPS = [
    ("t", lambda e: e.t(), lambda a: a.T),
    ("swap_axes(0, -1)", lambda e: e.swap_axes(0, -1), lambda a: np.swapaxes(a, 0, -1)),
    ("swap_axes(1, 1)", lambda e: e.swap_axes(1, 1), lambda a: a),
    ("permuted_axes(rev)", lambda e: e.permuted_axes(list(range(e.ndim().value()))[::-1]), lambda a: a.T),
    ("permuted_axes(roll)", lambda e: e.permuted_axes([-1] + list(range(e.ndim().value() - 1))),
     lambda a: np.moveaxis(a, -1, 0)),
    ("insert_axis(0)", lambda e: e.insert_axis(0), lambda a: a[None]),
    ("insert_axis(ndim)", lambda e: e.insert_axis(e.ndim().value()), lambda a: a[..., None]),
    # a negative axis counts against the input's axes: -1 inserts before the last one
    ("insert_axis(-1)", lambda e: e.insert_axis(-1), lambda a: np.expand_dims(a, a.ndim - 1)),
    ("remove_axis(0)", lambda e: e.remove_axis(0), lambda a: a[0]),
    ("remove_axis(-1)", lambda e: e.remove_axis(-1), lambda a: a[..., 0]),
    ("diag", lambda e: e.diag(), diag_ref),
    ("broadcast", lambda e: e.broadcast([2] + list(e.shape.value())), lambda a: np.broadcast_to(a, (2,) + a.shape)),
    ("reshape(same)", lambda e: e.reshape(e.shape), lambda a: a),
    ("reshape(1 + shape)", lambda e: e.reshape([1] + e.shape.value().tolist()), lambda a: a[None]),
    ("[::-1]", lambda e: e[::-1], lambda a: a[::-1]),
    ("[1:, ::2]", lambda e: e[1:, ::2], lambda a: a[1:, ::2]),
    ("[-1]", lambda e: e[-1], lambda a: a[-1]),
    ("[:, None, 1]", lambda e: e[:, None, 1], lambda a: a[:, None, 1]),
    ("[()]", lambda e: e[()], lambda a: a[()]),
]


@pytest.mark.parametrize("name, op, ref", VIEW_OPS, ids=[o[0] for o in VIEW_OPS])
@pytest.mark.parametrize("shape", [(4, 5), (3, 4, 2)])
def test_views_match_numpy_on_every_layout(name, op, ref, shape):
    for layout, a in layouts(data(shape)).items():
        got = evaluated(op(PyExpr(a)))
        check_same(got, ref(a))
        assert np.shares_memory(got, a), (name, layout)
        assert not got.flags.writeable


def test_views_read_the_buffer_of_a_wrapped_numpy_array_in_place():
    a = data((4, 5))
    e = PyExpr(a)
    for r in [e.t(), e[1:3], e.swap_axes(0, 1), e.diag(), e.reshape(20), e.insert_axis(1), e.broadcast([2, 4, 5])]:
        assert np.shares_memory(evaluated(r), a)
        r.eval(inplace=True)
        assert r.base_type == "View Array"
        assert not r.is_owned()
    # the receiver is held elsewhere and still read in place, not copied
    kept = PyExpr(a).t()
    assert np.shares_memory(evaluated(kept.t()), a)
    assert np.shares_memory(evaluated(kept), a)


def test_a_view_keeps_the_memory_it_reads_alive():
    e = PyExpr(np.arange(12.0).reshape(3, 4))[1:, ::-1].t().eval()
    gc.collect()
    check_same(np.asarray(e.view), np.arange(12.0).reshape(3, 4)[1:, ::-1].T)
    owned = (PyExpr(np.arange(6.0)) * 2.0)
    v = owned.reshape([2, 3]).eval()
    del owned
    gc.collect()
    check_same(np.asarray(v.view), (np.arange(6.0) * 2).reshape(2, 3))


def test_views_outlive_their_expressions_and_the_objects_made_after_them():
    # a freed PyExpr serves the next one made: the numpy arrays read from
    # the freed ones keep the results they were given
    views = []
    for i in range(300):
        e = PyExpr(np.arange(5.0)) * float(i)
        views.append(e.eval().view)
        del e
        for _ in range(3):
            (PyExpr(np.zeros(5)) - 1.0).eval().view.sum()
    gc.collect()
    for i, v in enumerate(views):
        check_same(v, np.arange(5.0) * i)


def test_chains_of_views_nest():
    a = data((3, 4, 5))
    e = PyExpr(a)
    check_same(evaluated(e.t().t()), a)
    check_same(evaluated(e.insert_axis(1).remove_axis(1)), a)
    r = e[::-1, 1:].swap_axes(0, 2)[::2].reshape([3, 3, 3]).t()
    want = np.swapaxes(a[::-1, 1:], 0, 2)[::2].reshape(3, 3, 3).T
    got = evaluated(r)
    check_same(got, want)
    assert np.shares_memory(got, a) == np.shares_memory(want, a)


def test_views_of_views_can_feed_other_operations():
    a = data((6, 4))
    e = PyExpr(a)
    np.testing.assert_allclose(e.t().sum(axis=1).value(), np.nansum(a.T, axis=1))
    np.testing.assert_allclose(e[::-2].mean(axis=0).value(), np.nanmean(a[::-2], axis=0))
    np.testing.assert_array_equal((e.broadcast([3, 6, 4]) + 1.0).value(), np.broadcast_to(a, (3, 6, 4)) + 1.0)
    # an operation writing its output never writes into a view's memory
    before = a.copy()
    (e.t() + 1.0).value()
    np.testing.assert_array_equal(a, before)


# ---------------------------------------------------------------- axes

@pytest.mark.parametrize(
    "shape, ax, bx",
    [((2, 3), 0, 1), ((2, 3, 4), -1, 0), ((2, 3, 4), 1, 1), ((2, 3, 4), 2, -2), ((5,), 0, -1)],
)
def test_swap_axes(shape, ax, bx):
    a = data(shape)
    check_same(evaluated(PyExpr(a).swap_axes(ax, bx)), np.swapaxes(a, ax, bx))


@pytest.mark.parametrize(
    "shape, axes",
    [((2, 3, 4), [2, 0, 1]), ((2, 3), [-1, 0]), ((5,), 0), ((5,), [0]), ((2, 3, 4), (1, 2, 0)),
     ((2, 3, 4), np.array([2, 1, 0])), ((2, 3, 4), np.array([2, 1, 0], dtype=np.int32)), ((), [])],
)
def test_permuted_axes(shape, axes):
    a = data(shape)
    want = np.transpose(a, np.atleast_1d(axes).tolist())
    check_same(evaluated(PyExpr(a).permuted_axes(axes)), want)


def test_permuted_axes_from_an_expression_and_a_strided_list():
    a = data((2, 3, 4))
    order = PyExpr(np.array([9, 1, 9, 2, 9, 0])[1::2])
    check_same(evaluated(PyExpr(a).permuted_axes(order)), np.transpose(a, (1, 2, 0)))
    check_same(evaluated(PyExpr(a).permuted_axes(np.array([0, 2, 1])[::-1])), np.transpose(a, (1, 2, 0)))


@pytest.mark.parametrize(
    "shape, axis, want_shape",
    [((3, 4), 0, (1, 3, 4)), ((3, 4), 1, (3, 1, 4)), ((3, 4), -1, (3, 1, 4)), ((3, 4), 2, (3, 4, 1)),
     ((3, 4), -2, (1, 3, 4)), ((), 0, (1,)), ((2, 3), 1, (2, 1, 3))],
)
def test_insert_axis(shape, axis, want_shape):
    a = data(shape)
    check_same(evaluated(PyExpr(a).insert_axis(axis)), a.reshape(want_shape))


@pytest.mark.parametrize(
    "shape, axis",
    [((3, 1), -1), ((1, 4), 0), ((3, 4), 0), ((3, 4), 1), ((2, 3, 4), 1), ((5,), 0)],
)
def test_remove_axis_keeps_the_first_sub_array(shape, axis):
    a = data(shape)
    check_same(evaluated(PyExpr(a).remove_axis(axis)), np.take(a, 0, axis=axis))


@pytest.mark.parametrize(
    "shape", [(3, 3), (2, 4), (4, 2), (2, 3, 4), (5,), (), (3, 0), (1, 1, 1)],
)
def test_diag(shape):
    a = data(shape)
    for layout, x in layouts(a).items() if a.ndim else [("c", a)]:
        check_same(evaluated(PyExpr(x).diag()), diag_ref(x))
        check_same(evaluated(PyExpr(x).t().diag()), diag_ref(x))


# ---------------------------------------------------------------- reshape

RESHAPES = [
    ((2, 3), [3, 2]), ((2, 3), 6), ((2, 3), [6]), ((2, 3), (1, 6, 1)), ((2, 3, 4), [4, 6]), ((2, 3, 4), [2, 12]),
    ((2, 3, 4), [24]), ((4, 6), [2, 2, 3, 2]), ((6,), [2, 3]), ((1,), []), ((), [1, 1]), ((0, 5), [5, 0]),
    ((0, 5), [0]), ((3, 1, 4), [3, 4]), ((3, 4), [3, 4, 1, 1]),
]


@pytest.mark.parametrize("shape, new", RESHAPES)
def test_reshape_reads_row_major_order_on_every_layout(shape, new):
    a = data(shape)
    for layout, x in layouts(a).items() if a.ndim else [("c", a)]:
        want = x.reshape(new)
        got = evaluated(PyExpr(x).reshape(new))
        check_same(got, want)
        # a view exactly where numpy gives one; a copy otherwise (0-d results read as Python scalars)
        if got.ndim:
            assert np.shares_memory(got, x) == np.shares_memory(want, x), layout


def test_reshape_of_a_fortran_array_reads_row_major_order():
    c = np.arange(12.0).reshape(3, 4)
    f = np.asfortranarray(c)
    for shape in ([12], [4, 3], [2, 6], [2, 2, 3]):
        check_same(evaluated(PyExpr(f).reshape(shape)), c.reshape(shape))
    # transposed input: its logical order, not its memory order
    t = np.array([[1, 2], [3, 4], [5, 6]])
    check_same(evaluated(PyExpr(t).t().reshape([6])), np.array([1, 3, 5, 2, 4, 6]))
    check_same(evaluated(PyExpr(t).t().reshape([3, 2])), np.array([[1, 3], [5, 2], [4, 6]]))


# Wide copies that transpose (the source contiguous along another axis than
# the last) go by tiles: sizes on either side of the tile edges, every cell size.
TILED_SHAPES = [(16, 16), (17, 65), (300, 33), (1, 40), (64, 1000), (3, 70, 257), (2, 31, 5, 19)]
CELL_KINDS = {
    "bool": lambda a: a > 0, "int32": lambda a: (a * 1e6).astype(np.int32), "float32": lambda a: a.astype(np.float32),
    "float64": lambda a: a,
    "datetime": lambda a: (a * 1e12).astype("int64").astype("datetime64[us]"),
    "nullable": lambda a: pd.array(np.where(a > 1.5, None, (a * 100).astype(np.int64)), dtype="Int64"),
}


@pytest.mark.parametrize("shape", TILED_SHAPES, ids=str)
@pytest.mark.parametrize("kind", list(CELL_KINDS))
def test_reshape_copies_of_transposed_and_fortran_layouts_keep_row_major_order(shape, kind):
    a = np.random.default_rng(len(shape) + shape[-1]).standard_normal(shape)
    if kind == "nullable":
        # a column of a data frame: one axis
        col = CELL_KINDS[kind](a.reshape(-1))
        got = evaluated(PyExpr(PyExpr(col).reshape(list(shape)).eval().view).t().reshape([a.size]))
        want = np.asarray(col.to_numpy(dtype=float, na_value=np.nan)).reshape(shape).T.reshape(-1)
        np.testing.assert_array_equal(np.asarray(got, dtype=float), want)
        return
    x = CELL_KINDS[kind](a)
    perms = [tuple(reversed(range(x.ndim))), tuple(range(1, x.ndim)) + (0,)]
    for name, v in [("F", np.asfortranarray(x)), ("F[::-1]", np.asfortranarray(x)[::-1]),
                    ("F[:, ::2]", np.asfortranarray(x)[:, ::2])] + [(f"transpose{p}", x.transpose(p)) for p in perms]:
        got = evaluated(PyExpr(v).reshape([v.size]))
        np.testing.assert_array_equal(got, v.reshape(-1), err_msg=name)
        assert got.dtype == v.dtype, name


def random_layout(rng, shape):
    """Numbers of the given shape under a random layout: C or Fortran order,
    then per axis a step of 1 to 3 and a direction, sometimes repeated along a
    new leading axis (stride 0)."""
    steps = [int(rng.integers(1, 4)) if n > 1 else 1 for n in shape]
    big = np.arange(float(np.prod([n * s for n, s in zip(shape, steps)]))).reshape([n * s for n, s in zip(shape, steps)])
    if rng.random() < 0.5:
        big = np.asfortranarray(big)
    x = big[tuple(slice(None, None, s) if rng.random() < 0.7 else slice(None, None, -s) for s in steps)]
    if rng.random() < 0.2:
        x = np.broadcast_to(x, (int(rng.integers(1, 4)),) + x.shape)
    return x


def factorings(n, k):
    if k == 1:
        return [[n]]
    return [[d] + rest for d in range(1, n + 1) if n % d == 0 for rest in factorings(n // d, k - 1)]


def test_reshape_of_random_layouts_matches_numpy():
    # values in row-major order, and a view exactly where numpy finds strides for one
    rng = np.random.default_rng(17)
    for _ in range(400):
        shape = [int(rng.choice([1, 1, 2, 3, 4])) for _ in range(int(rng.integers(1, 5)))]
        x = random_layout(rng, shape)
        targets = factorings(x.size, int(rng.integers(1, 5)))
        new = targets[int(rng.integers(len(targets)))]
        want = x.reshape(new)
        got = evaluated(PyExpr(x).reshape(new))
        check_same(got, want)
        assert np.shares_memory(got, x) == np.shares_memory(want, x), (x.shape, x.strides, new)


def test_reshape_copies_when_no_view_fits_whoever_holds_the_input():
    x = np.arange(8.0)
    s = PyExpr(x)[::2]
    held = evaluated(s.reshape([2, 2]))  # s still held
    free = evaluated(PyExpr(x)[::2].reshape([2, 2]))  # nothing else holds the slice
    check_same(held, x[::2].reshape(2, 2))
    check_same(free, held)
    check_same(evaluated(PyExpr(x)[::2].reshape([4])), x[::2])
    # a strided column regroups without a copy, as in numpy
    a = np.arange(24.0).reshape(4, 6)[:, ::2]
    got = evaluated(PyExpr(a).reshape([2, 2, 3]))
    check_same(got, a.reshape(2, 2, 3))
    assert np.shares_memory(got, a) == np.shares_memory(a.reshape(2, 2, 3), a)


@pytest.mark.parametrize(
    "shape",
    [[2, 3], (2, 3), np.array([2, 3]), np.array([2, 3], dtype=np.int32), np.array([2, 9, 3])[::2],
     np.array([3, 2])[::-1], PyExpr([2, 3]), PyExpr(np.array([2, 3])).cast("usize"),
     PyExpr(np.array([2, 0, 3])).cast("usize")[::2], [2.7, 3.2]],
    ids=["list", "tuple", "array", "int32", "strided", "reversed", "expr", "usize", "usize-strided", "floats"],
)
def test_reshape_accepts_every_form_of_shape(shape):
    a = data((6,))
    check_same(evaluated(PyExpr(a).reshape(shape)), a.reshape(2, 3))


def test_reshape_to_the_shape_of_another_expression():
    a, b = data((3, 4)), data((2, 6))
    check_same(evaluated(PyExpr(a).reshape(PyExpr(b).shape)), a.reshape(2, 6))
    check_same(evaluated(PyExpr(np.arange(3.0)).reshape(PyExpr(7).ndim() + 3)), np.arange(3.0))


@pytest.mark.parametrize(
    "shape, new, message",
    [((2, 3), [4, 2], "ShapeError/IncompatibleShape: incompatible shapes"),
     ((2, 3), [-1, 3], "ShapeError/IncompatibleShape: incompatible shapes"),
     ((6,), [], "ShapeError/IncompatibleShape: incompatible shapes"),
     ((6,), [2.0, -1.0], "ShapeError/IncompatibleShape: incompatible shapes"),
     ((0,), [2**62, 4, 0], "ShapeError/IncompatibleShape: incompatible shapes"),
     ((0,), [2**32, 2**31, 0], "ShapeError/IncompatibleShape: incompatible shapes"),
     ((6,), np.array([[2, 3]]), "shape must be 0 or 1 dim")],
)
def test_reshape_errors(shape, new, message):
    e = PyExpr(data(shape)).reshape(new)  # nothing is read before evaluation
    with pytest.raises(ValueError, match="^reshape: " + re.escape(message) + "$"):
        e.eval()


def test_reshape_of_an_empty_array_to_zero_extents():
    check_same(evaluated(PyExpr(np.zeros(0)).reshape([2.0, -1.0])), np.zeros((2, 0)))


def test_reshape_shape_of_python_objects_is_a_type_error():
    with pytest.raises(TypeError, match="Cast to this dtype is unimplemented"):
        PyExpr(np.arange(6.0)).reshape(np.array([2, 3], dtype=object)).eval()


# ---------------------------------------------------------------- broadcast

@pytest.mark.parametrize(
    "shape, target",
    [((3,), [2, 3]), ((3, 1), [3, 4]), ((), 5), ((), [2, 3]), ((1, 3), [0, 3]), ((2, 1, 3), [4, 2, 5, 3]),
     ((4,), 4), ((1,), 3), ((2, 3), [2, 3])],
)
def test_broadcast(shape, target):
    a = data(shape)
    want = np.broadcast_to(a, np.atleast_1d(target).tolist())
    for layout, x in layouts(a).items() if a.ndim else [("c", a)]:
        got = evaluated(PyExpr(x).broadcast(target))
        check_same(got, np.broadcast_to(x, want.shape))
        assert np.shares_memory(got, x) or got.size == 0
    check_same(evaluated(PyExpr(a).broadcast(PyExpr(np.atleast_1d(target)))), want)


@pytest.mark.parametrize(
    "shape, target, shown",
    [((2, 3), 3, "3"), ((2, 3), [3], "[3]"), ((2, 3), [0, 3], "[0, 3]"), ((3,), [2, 4], "[2, 4]"),
     ((2,), [2**62, 4, 0], "[4611686018427387904, 4, 0]"), ((3,), [], "[]")],
)
def test_broadcast_errors(shape, target, shown):
    e = PyExpr(data(shape)).broadcast(target)
    with pytest.raises(ValueError, match=r"^broadcast: Can not broadcast to shape: " + shown.replace("[", r"\[") + "$"):
        e.eval()


@pytest.mark.parametrize("target", [-1, [-1, 3], [2, -3], np.array([2, -1], np.int32), [2.0, -1.0],
                                    PyExpr([2, None, -1]), [-2**63, 3]])
def test_broadcast_refuses_negative_lengths(target):
    # not wrapped round to a length near 2**64
    e = PyExpr(data((3,))).broadcast(target)
    with pytest.raises(ValueError, match="^broadcast: negative dimensions are not allowed$"):
        e.eval()


def test_broadcast_shape_of_two_axes_fails():
    with pytest.raises(ValueError, match="^broadcast: shape must be 0 or 1 dim$"):
        PyExpr(data((3,))).broadcast(np.array([[2, 3]])).eval()


def test_broadcast_with_reads_only_the_shape_of_the_other():
    a = data((3, 1))
    other = PyExpr(np.array([["x"] * 4] * 2, dtype=object))
    check_same(evaluated(PyExpr(a[0]).broadcast_with(other)), np.broadcast_to(a[0], (2, 4)))
    check_same(evaluated(PyExpr(a).broadcast_with(np.zeros((2, 3, 5)))), np.broadcast_to(a, (2, 3, 5)))
    assert other.dtype == "Object"  # the other gained no operation
    with pytest.raises(ValueError, match=r"^broadcast_with: Can not broadcast to shape: \[1, 4\]$"):
        PyExpr(a).broadcast_with(np.zeros((1, 4))).eval()
    check_same(evaluated(PyExpr(np.float64(2.5)).broadcast_with(PyExpr(1.0))), np.array(2.5))
    with pytest.raises(ValueError, match=r"^broadcast_with: Can not broadcast to shape: \[\]$"):
        PyExpr(a).broadcast_with(PyExpr(1.0)).eval()


def test_a_broadcast_can_be_broadcast_again():
    a = data((3,))
    got = evaluated(PyExpr(a).broadcast([4, 3]).broadcast([2, 4, 3]))
    check_same(got, np.broadcast_to(a, (2, 4, 3)))
    assert got.strides == (0, 0, 8)


# ---------------------------------------------------------------- shape and ndim

def typed_inputs():
    """An expression of every element type reachable from Python, shape (2, 3)."""
    grid = np.arange(6).reshape(2, 3)
    return {
        "Bool": PyExpr(grid % 2 == 0),
        "Usize": PyExpr(grid).cast("usize"),
        "F32": PyExpr(grid.astype(np.float32)),
        "F64": PyExpr(grid.astype(np.float64)),
        "I32": PyExpr(grid.astype(np.int32)),
        "I64": PyExpr(grid),
        "String": PyExpr(grid).cast("str"),
        "Object": PyExpr(np.array([["a", 1, None], [2.5, "b", ()]], dtype=object)),
        "DateTime": PyExpr(grid.astype("M8[s]")),
        "TimeDelta": PyExpr(grid).cast("timedelta"),
        "OptF64": PyExpr(grid).cast("option<f64>"),
        "OptI64": PyExpr([1, None, 3, None, 5, 6]).reshape([2, 3]),
    }


def read(e):
    """The values of an expression of any element type, as numpy compares them."""
    e = e.eval()
    if e.dtype in ("Bool", "Usize", "F32", "F64", "I32", "I64", "Object"):
        return np.asarray(e.view)
    return np.asarray(e.cast("str").value())


TYPED_OPS = [
    ("t", lambda e: e.t(), lambda a: a.T),
    ("swap_axes", lambda e: e.swap_axes(1, 0), lambda a: a.T),
    ("permuted_axes", lambda e: e.permuted_axes([1, 0]), lambda a: a.T),
    ("insert_axis", lambda e: e.insert_axis(1), lambda a: a[:, None]),
    ("remove_axis", lambda e: e.remove_axis(0), lambda a: a[0]),
    ("reshape", lambda e: e.reshape([3, 2]), lambda a: a.reshape(3, 2)),
    ("reshape copy", lambda e: e.t().reshape([6]), lambda a: a.T.reshape(6)),
    ("broadcast", lambda e: e.broadcast([2, 2, 3]), lambda a: np.broadcast_to(a, (2, 2, 3))),
    ("diag", lambda e: e.diag(), lambda a: np.diagonal(a)),
    ("slice", lambda e: e[::-1, 1:], lambda a: a[::-1, 1:]),
    ("position", lambda e: e[1], lambda a: a[1]),
    ("positions", lambda e: e[:, [2, 0]], lambda a: a[:, [2, 0]]),
    ("mask", lambda e: e[[True, False]], lambda a: a[[True, False]]),
]


@pytest.mark.parametrize("dtype", list(typed_inputs()))
def test_every_element_type_takes_the_same_path(dtype):
    e = typed_inputs()[dtype]
    base = read(e)
    for name, op, ref in TYPED_OPS:
        r = op(e)
        got = read(r)
        check_same(got, ref(base))
        assert r.eval().dtype == e.eval().dtype, name
    assert e.shape.value().tolist() == [2, 3]
    assert e.ndim().value() == 2
    assert e[0].ndim().value() == 1
    assert e[0, 0].shape.value().tolist() == []


@pytest.mark.parametrize(
    "obj, shape",
    [(np.zeros((3, 4)), [3, 4]), (np.zeros((0, 5)), [0, 5]), (2.5, []), (np.zeros(7), [7]), (["a", "b"], [2])],
)
def test_shape_and_ndim(obj, shape):
    e = PyExpr(obj)
    assert e.shape.eval().dtype == "Usize"
    assert np.asarray(e.shape.value()).tolist() == shape
    assert e.ndim().eval().dtype == "Usize"
    assert e.ndim().value() == len(shape)
    assert PyExpr(np.zeros((2, 5))).t().shape.value().tolist() == [5, 2]
    assert PyExpr(np.zeros((2, 5)))[:, None].shape.value().tolist() == [2, 1, 5]


# ---------------------------------------------------------------- slicing: Python's rule

BOUNDS = [None, -100, -7, -6, -5, -2, -1, 0, 1, 2, 3, 5, 6, 7, 100]
STEPS = [None, 1, 2, 3, -1, -2, -3, 7, -7]


def test_slices_follow_python_on_every_bound_and_step():
    x = np.arange(6.0)
    e = PyExpr(x)
    vals = list(x)
    for start, stop, step in itertools.product(BOUNDS, BOUNDS, STEPS):
        got = evaluated(e[start:stop:step])
        want = np.array(vals[start:stop:step])
        assert got.tolist() == want.tolist(), (start, stop, step)


@pytest.mark.parametrize(
    "key, want",
    [(np.s_[3::-1], [3, 2, 1, 0]), (np.s_[:1:-1], [5, 4, 3, 2]), (np.s_[7:], []), (np.s_[-100:], [0, 1, 2, 3, 4, 5]),
     (np.s_[6:5:-1], []), (np.s_[0:-7], []), (np.s_[1:4], [1, 2, 3]), (np.s_[4:1:-1], [4, 3, 2]),
     (np.s_[1:4:-1], []), (np.s_[:100], [0, 1, 2, 3, 4, 5]), (np.s_[-2:], [4, 5]), (np.s_[2**70:], []),
     (np.s_[-(2**70):2], [0, 1]), (np.s_[::2**70], [0]), (np.s_[::-(2**70)], [5])],
)
def test_slice_edges(key, want):
    assert evaluated(PyExpr(np.arange(6.0))[key]).tolist() == want


def test_slices_on_every_axis_and_layout():
    a = data((5, 6, 4))
    keys = [np.s_[::-1, 1:5:2, ::-3], np.s_[:, -2::-2], np.s_[1:-1, :, 3:0:-1], np.s_[4:1:-2, 10:]]
    for layout, x in layouts(a).items():
        for key in keys:
            got = evaluated(PyExpr(x)[key])
            check_same(got, x[key])
            assert np.shares_memory(got, x) or got.size == 0


def test_slice_errors_raise_when_the_key_is_written():
    e = PyExpr(np.arange(6.0))
    with pytest.raises(TypeError):
        e[1.5:2]
    with pytest.raises(TypeError):
        e[:"a"]
    with pytest.raises(ValueError, match="slice step cannot be zero"):
        e[::0]


# ---------------------------------------------------------------- subscripts with positions, arrays and masks

SUBSCRIPTS = [
    2, -1, (2,), (0, 0), (-1, -1), np.s_[:, 0], np.s_[:, -1], [0, 2], [1], [-1, 0, -1], [],
    np.array([0, 2]), np.array([1]), np.array([2, 0], dtype=np.int32), np.array(1), np.int64(-2), np.int32(1),
    np.array([True, False, True]), [True, False, True], [False, False, False],
    np.s_[:, [True, False, True, False]], np.s_[1:3, [0, 2]], np.s_[[0, 2], 1:3], np.s_[[0, 1], 2],
    np.s_[:, [3, 1]], np.s_[::-1, [1]], np.array([2, 0], dtype=np.uint64), np.array([1], dtype=np.ulonglong), np.s_[:, np.array([3], dtype=np.uint32)], np.array([0, 1, 2, 1])[::2], np.array([2, 1, 0])[::-1],
    None, np.s_[None, 0], np.s_[:, None], np.s_[None, 0, :], np.s_[0, None], np.s_[None, :, None, 1],
    np.s_[None, [0, 2]], np.s_[:, None, [1, 3]], np.s_[None, [2], None, 1:], (),
]


@pytest.mark.parametrize("key", SUBSCRIPTS, ids=[repr(k) for k in SUBSCRIPTS])
def test_subscripts_match_numpy(key):
    a = data((3, 4))
    for layout, x in layouts(a).items():
        want = x[key]
        got = evaluated(PyExpr(x)[key])
        check_same(got, want)
        # positions, slices and new axes give views; arrays and masks copy
        basic = not any(isinstance(k, (list, np.ndarray)) and np.ndim(k) > 0
                        for k in (key if isinstance(key, tuple) else (key,)))
        if basic and got.ndim and got.size:
            assert np.shares_memory(got, x), layout


def random_key(rng, shape):
    """A key of slices (any bounds and steps), None, positions and at most one
    list of positions or booleans, for an array of this shape."""
    items, axis, listed = [], 0, False
    while axis < len(shape) and rng.random() < 0.85:
        n, r = shape[axis], rng.random()
        bound = lambda: None if rng.random() < 0.3 else int(rng.integers(-n - 3, n + 4))
        if r < 0.1:
            items.append(None)
            continue
        if r < 0.55 or not n:
            items.append(slice(bound(), bound(), [None, 1, 2, 3, -1, -2, -3, 7, -7][int(rng.integers(9))]))
        elif r < 0.75 or listed:
            items.append(int(rng.integers(-n, n)))
        elif r < 0.9:
            items.append([int(i) for i in rng.integers(-n, n, int(rng.integers(0, 4)))])
            listed = True
        else:
            items.append([bool(b) for b in rng.random(n) < 0.5])
            listed = True
        axis += 1
    return tuple(items)


def test_random_subscripts_of_views_match_numpy():
    # numpy moves the axes of a list ahead when a position stands apart from
    # it; subscripts select each item along its own axis, so keys here hold a
    # list or positions, not both
    rng = np.random.default_rng(23)
    views = [lambda e, a: (e.t(), a.T), lambda e, a: (e[::-1], a[::-1]),
             lambda e, a: (e.swap_axes(0, -1), np.swapaxes(a, 0, -1)), lambda e, a: (e.insert_axis(0), a[None])]
    for _ in range(600):
        shape = tuple(int(rng.choice([0, 1, 2, 3, 5] if rng.random() < 0.1 else [1, 2, 3, 5]))
                      for _ in range(int(rng.integers(1, 5))))
        a = data(shape, seed=int(rng.integers(1000)))
        if rng.random() < 0.5:
            a = np.asfortranarray(a)
        e = PyExpr(a)
        for _ in range(int(rng.integers(0, 3))):
            e, a = views[int(rng.integers(len(views)))](e, a)
        key = random_key(rng, a.shape)
        if any(isinstance(k, list) for k in key) and any(isinstance(k, int) for k in key):
            continue
        try:
            want = a[key]
        except IndexError:
            with pytest.raises(ValueError):
                e[key].eval()
            continue
        check_same(evaluated(e[key]), want)


def test_a_one_position_list_keeps_its_axis():
    a = data((3, 4))
    assert evaluated(PyExpr(a)[[1]]).shape == (1, 4)
    assert evaluated(PyExpr(a)[:, [1]]).shape == (3, 1)
    assert evaluated(PyExpr(a)[1]).shape == (4,)
    assert evaluated(PyExpr(a)[PyExpr([1])]).shape == (1, 4)
    assert evaluated(PyExpr(a)[PyExpr(1)]).shape == (4,)


def test_expressions_as_keys_are_read_when_evaluated():
    a = data((4, 3))
    e = PyExpr(a)
    check_same(evaluated(e[PyExpr(np.array([3, 0]))]), a[[3, 0]])
    check_same(evaluated(e[PyExpr(a[:, 0] > 0.0)]), a[a[:, 0] > 0.0])
    check_same(evaluated(e[:, PyExpr([1, 2]) - 1]), a[:, [0, 1]])
    check_same(evaluated(e[PyExpr(-1), PyExpr(2)]), np.asarray(a[-1, 2]))
    check_same(evaluated(e[None, PyExpr([0, 3])]), a[None, [0, 3]])


def test_new_axes_do_not_shift_the_axis_a_selection_names():
    # an index item applies to the input axis its place names, as in numpy
    x = np.arange(5.0)
    assert evaluated(PyExpr(x)[None, [0]]).shape == (1, 1)
    assert evaluated(PyExpr(x)[None, 0]).shape == (1,)
    a = data((3, 4))
    check_same(evaluated(PyExpr(a)[None, None, [2, 0], None, 1:]), a[None, None, [2, 0], None, 1:])
    check_same(evaluated(PyExpr(a)[None, 1, None, PyExpr([3])]), a[None, 1, None, [3]])


def test_several_arrays_select_each_along_its_own_axis():
    # each array selects along its own axis (an outer selection), as np.ix_ does
    a = data((4, 5))
    check_same(evaluated(PyExpr(a)[[0, 3], [1, 4, 2]]), a[np.ix_([0, 3], [1, 4, 2])])
    check_same(evaluated(PyExpr(a)[[True, False, True, True], [2]]), a[np.ix_([0, 2, 3], [2])])
    # an array keeps its place among the axes even when a slice separates it from a position
    b = data((2, 3, 4))
    check_same(evaluated(PyExpr(b)[0, :, [0, 3]]), b[0][:, [0, 3]])


def test_subscripts_of_three_axes():
    a = data((3, 4, 5))
    keys = [np.s_[1, :, ::-2], np.s_[:, 2], np.s_[-1, [0, 2]], np.s_[[2, 0], 1:3, 4], np.s_[None, :, 1, None],
            np.s_[1:, None, [3, 0], 2], np.s_[:, :, [True, False, True, False, True]]]
    for layout, x in layouts(a).items():
        for key in keys:
            check_same(evaluated(PyExpr(x)[key]), x[key])


@pytest.mark.parametrize(
    "key, message",
    [(3, "index 3 is out of bounds for axis 0 with size 3"), (-4, "index -4 is out of bounds for axis 0 with size 3"),
     (np.s_[:, 4], "index 4 is out of bounds for axis 1 with size 4"),
     ([0, 5], "index 5 is out of bounds for axis 0 with size 3"),
     (np.s_[0, [-5]], "index -5 is out of bounds for axis 1 with size 4"),
     (np.s_[None, 1:, [True]], "boolean index did not match indexed array along axis 1; size of axis is 4 but size "
                               "of corresponding boolean axis is 1"),
     (2**70, "index 9223372036854775807 is out of bounds for axis 0 with size 3"),
     (np.array([2**64 - 1], dtype=np.uint64), "index 9223372036854775807 is out of bounds for axis 0 with size 3"),
     ((0, 0, 0), "too many indices for array: array is 2-dimensional, but 3 were indexed"),
     ((0, None, 0, [0]), "too many indices for array: array is 2-dimensional, but 3 were indexed"),
     ([True, False], "boolean index did not match indexed array along axis 0; size of axis is 3 but size of "
                     "corresponding boolean axis is 2"),
     (PyExpr([1.0]), "arrays used as indices must be of integer (or boolean) type, not F64"),
     (PyExpr(np.array(True)), "a boolean index must have one axis, not a single value"),
     (PyExpr(np.zeros((2, 2), dtype=np.int64)), "The slice must be dim 0 or dim 1 when select on axis")],
)
def test_subscript_errors_when_evaluated(key, message):
    e = PyExpr(data((3, 4)))[key]
    with pytest.raises(ValueError) as info:
        e.eval()
    assert str(info.value) == message


@pytest.mark.parametrize(
    "key, message",
    [(1.5, "arrays used as indices must be of integer (or boolean) type, not F64"),
     ([1.5], "arrays used as indices must be of integer (or boolean) type, not F64"),
     (True, "a boolean index must have one axis, not a single value"),
     (np.False_, "a boolean index must have one axis, not a single value"),
     ("a", "arrays used as indices must be of integer (or boolean) type, not String"),
     ([1, None], "an index array must not hold missing values"),
     (np.zeros((2, 2), dtype=np.int64), "The slice must be dim 0 or dim 1 when select on axis"),
     (..., "Not support this type of Pyobject <class 'ellipsis'>"),
     ({}, "Not support this type of Pyobject <class 'dict'>")],
)
def test_subscript_errors_when_written(key, message):
    with pytest.raises(ValueError) as info:
        PyExpr(data((3, 4)))[key]
    assert str(info.value) == message


def test_bool_arrays_slice_and_select():
    e = PyExpr(np.array([True, False, True, True]))
    assert evaluated(e[0:1]).tolist() == [True]
    assert evaluated(e[0]) == np.True_
    assert evaluated(e[[3, 0]]).tolist() == [True, True]


def test_item_assignment_is_refused():
    e = PyExpr(np.zeros(3))
    with pytest.raises(TypeError):
        e[0] = 1.0


# ---------------------------------------------------------------- argument and axis errors

def test_integer_arguments_are_checked_when_the_method_is_called():
    e = PyExpr(data((2, 3)))
    with pytest.raises(OverflowError):
        e.swap_axes(2**31, 0)
    with pytest.raises(OverflowError):
        e.insert_axis(-(2**31) - 1)
    with pytest.raises(TypeError, match="argument 'axis'"):
        e.remove_axis(1.0)
    with pytest.raises(TypeError, match="missing 1 required positional argument: 'bx'"):
        e.swap_axes(0)
    with pytest.raises(ValueError, match="^Not support this type of Pyobject"):
        e.reshape({})


@pytest.mark.parametrize(
    "op, message",
    [(lambda e: e.swap_axes(0, 3), "axis 3 is out of bounds for array of dimension 3"),
     (lambda e: e.swap_axes(-4, 0), "axis -4 is out of bounds for array of dimension 3"),
     (lambda e: e.permuted_axes([0, 0, 1]), "each axis must be listed exactly once"),
     (lambda e: e.permuted_axes([0, 1]), "each axis must be listed exactly once"),
     (lambda e: e.permuted_axes([0, 1, 2, 0]), "each axis must be listed exactly once"),
     (lambda e: e.permuted_axes([0, 1, 3]), "axis 3 is out of bounds for array of dimension 3"),
     (lambda e: e.permuted_axes(np.array([[0, 1, 2]])), "ShapeError/IncompatibleShape: incompatible shapes"),
     (lambda e: e.insert_axis(4), "axis 4 is out of bounds for inserting an axis into an array of dimension 3"),
     (lambda e: e.insert_axis(-4), "axis -4 is out of bounds for inserting an axis into an array of dimension 3"),
     (lambda e: e.remove_axis(3), "axis 3 is out of bounds for array of dimension 3"),
     (lambda e: e.remove_axis(-4), "axis -4 is out of bounds for array of dimension 3"),
     (lambda e: e[:, 0:0].remove_axis(1), "axis 1 has length 0: there is no first sub-array to keep")],
)
def test_axis_errors_when_evaluated(op, message):
    r = op(PyExpr(data((2, 3, 4))))  # built without looking at the input
    with pytest.raises(ValueError) as info:
        r.eval()
    # the method that failed, then the message
    method = [n for n in op.__code__.co_names if n not in ("np", "array")][-1]
    assert str(info.value) == f"{method}: {message}"


def test_axis_rules_on_a_zero_dimensional_array():
    e = PyExpr(np.float64(1.5))
    check_same(evaluated(e.insert_axis(0)), np.array([1.5]))
    with pytest.raises(ValueError, match="out of bounds"):
        e.insert_axis(-1).eval()
    with pytest.raises(ValueError, match="axis 0 is out of bounds for array of dimension 0"):
        e.remove_axis(0).eval()
    check_same(evaluated(e.t()), np.array(1.5))
    check_same(evaluated(e.permuted_axes([])), np.array(1.5))


def test_an_input_that_fails_is_reported_before_the_operand():
    bad = PyExpr(np.zeros(3)).reshape([7])
    with pytest.raises(ValueError, match="IncompatibleShape"):
        bad.t().eval()
    with pytest.raises(ValueError, match="IncompatibleShape"):
        bad.reshape(PyExpr(np.zeros(2)).broadcast([3])).eval()
    with pytest.raises(ValueError, match="Can not broadcast"):
        PyExpr(np.zeros(6)).reshape(PyExpr(np.zeros(2)).broadcast([3])).eval()


def test_docstrings_and_signatures():
    assert PyExpr.t.__doc__ == "Return a transposed view of the array."
    assert PyExpr.swap_axes.__text_signature__ == "($self, ax, bx)"
    assert PyExpr.swap_axes.__doc__.startswith("Swap axes ax and bx.\n\nThis does not move any data, it just adjusts the array\u2019s")
    assert PyExpr.permuted_axes.__doc__.endswith("becomes self.permuted_axes()'s j-th axis")
    assert PyExpr.reshape.__text_signature__ == "($self, shape)"
    assert PyExpr.ndim.__doc__ == "Return the number of dimensions (axes) in the array"
    assert PyExpr.diag.__doc__.endswith("Safety\nthe data for the array view should exist")
    assert PyExpr.shape.__doc__ == "Return the shape of the array as a usize Expr."


def test_alias_names_a_child_or_the_node_itself():
    e = PyExpr(np.arange(3.0), name="a")
    before = e.sqrt()
    b = e.alias("b")
    assert (e.name, b.name) == ("a", "b")
    assert b.value().tolist() == [0.0, 1.0, 2.0]
    assert e.alias("c", inplace=True) is None
    assert (e.name, before.name, e.sqrt().name) == ("c", "a", "c")
    with pytest.raises(TypeError, match="argument 'name'"):
        e.alias(3)
    with pytest.raises(TypeError, match="argument 'inplace'"):
        e.alias("x", inplace=1)


def is_row_major(a):
    """Whether a's strides step row-major (axes of length 1 step any way, as numpy has it)."""
    step = a.itemsize
    for n, s in zip(reversed(a.shape), reversed(a.strides)):
        if n > 1 and s != step:
            return False
        step *= n
    return True


@pytest.mark.parametrize("shape", [(), (1,), (7,), (3, 5), (1, 6), (6, 1), (2, 3, 4), (0,), (3, 0), (0, 4)], ids=str)
def test_views_of_results_read_their_values_with_flags_that_match_their_strides(shape):
    # Whatever layout a result lies in (kept from a Fortran or reversed
    # operand, or row-major), its numpy view reads the right cells, and numpy's
    # flags say what its strides are.
    values = np.arange(1.0, 1.0 + np.prod(shape, dtype=int)).reshape(shape) - 3.5
    for name, a in layouts(values).items():
        for make, want in ((lambda e: e + 1.0, values + 1.0), (lambda e: e > 0, values > 0),
                           (lambda e: -e, -values), (lambda e: e, values)):
            got = make(PyExpr(a)).eval().view
            if not shape:
                assert got == want
                continue
            np.testing.assert_array_equal(got, want, err_msg=name)
            assert got.flags.c_contiguous == (got.size == 0 or is_row_major(got)), (name, got.strides)
            assert got.flags.aligned and got.base is not None, name
            copy = np.array(got, order="K")
            np.testing.assert_array_equal(copy, want)


def test_views_freed_while_another_view_is_being_freed():
    # The last view of an object array frees its cells, whose release runs
    # Python code that makes and frees views of its own: each view keeps its
    # own buffer, whichever objects behind them are reused.
    made = []

    class MakesViews:
        def __del__(self):
            for i in range(20):
                v = (PyExpr(np.arange(3.0)) + float(i)).eval().view
                made.append(v if i % 2 else v.copy())

    kept = []
    for i in range(30):
        cells = np.array([MakesViews(), i], dtype=object)
        v = PyExpr(cells, copy=True).eval().view  # the engine's own copy of the cells
        assert v.base is not None and v[1] == i
        del cells
        kept.append((PyExpr(np.arange(4.0)) * float(i)).eval().view)
        del v
        gc.collect()
    assert len(made) == 30 * 20
    for i, v in enumerate(made):
        check_same(v, np.arange(3.0) + float(i % 20))
    for i, v in enumerate(kept):
        check_same(v, np.arange(4.0) * i)


def odd_layouts(values):
    """layouts(values), plus strides numpy would never pick on axes of length 1 or 0, and a read-only one."""
    out = dict(layouts(values))
    itemsize = values.itemsize
    odd = np.lib.stride_tricks.as_strided(values, strides=tuple(
        s if n > 1 else 3 * itemsize for n, s in zip(values.shape, values.strides)))
    out["odd strides on short axes"] = odd
    read_only = np.array(values)
    read_only.flags.writeable = False
    out["read-only"] = read_only
    return out


@pytest.mark.parametrize("shape", [(), (1,), (7,), (3, 5), (1, 6), (6, 1), (1, 1), (2, 1, 3), (0,), (3, 0), (0, 4), (2, 0, 1)],
                         ids=str)
@pytest.mark.parametrize("dtype", [np.float64, np.float32, np.int32, np.int64, np.bool_])
def test_views_of_a_callers_array_keep_its_strides_and_flags(shape, dtype):
    values = np.asarray((np.arange(np.prod(shape, dtype=int)).reshape(shape) % 3).astype(dtype))
    for name, a in odd_layouts(values).items():
        got = PyExpr(a).view
        if not shape:
            assert got == a
            continue
        assert (got.shape, got.strides, got.dtype) == (a.shape, a.strides, a.dtype), name
        for flag in ("c_contiguous", "f_contiguous", "aligned", "writeable"):
            assert getattr(got.flags, flag) == getattr(a.flags, flag), (name, flag)
        np.testing.assert_array_equal(got, a)
        assert np.shares_memory(got, a) or a.size == 0, name


@pytest.mark.parametrize("dtype", [np.float64, np.float32, np.int32, np.int64, np.bool_])
def test_views_hold_the_owner_of_their_memory(dtype):
    """A view over a caller's array holds a numpy array over that memory (as numpy's own views do), and
    keeps it alive; a view over a result of ours holds our buffer, and outlives the expression."""
    values = np.asarray((np.arange(24).reshape(4, 6) % 3).astype(dtype))
    for name, a in layouts(values).items():
        e = PyExpr(a)
        readers = {"view": lambda: e.view, "evaluated": lambda: e.eval().view, "slice": lambda: e[1:].eval().view}
        for how, read in readers.items():
            got = read()
            assert isinstance(got.base, np.ndarray) and np.shares_memory(got, a), (name, how)
        owner = weakref.ref(got.base)
        want = a[1:].copy()
        del a, e, readers, read
        gc.collect()
        assert owner() is not None, name
        np.testing.assert_array_equal(got, want)

        a = layouts(values)[name]
        for how, made in {"result": (PyExpr(a) == PyExpr(a)).eval().view, "copy": PyExpr(a).value()}.items():
            gc.collect()
            assert type(made.base).__name__ == "BufferOwner" and not np.shares_memory(made, a), (name, how)
            assert made.flags.writeable, (name, how)
        np.testing.assert_array_equal(made, a)
