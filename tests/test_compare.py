"""The six comparisons: lazy Bool expressions, against numpy on random data
with NaN across broadcasting shapes and layouts, exact mixed-type
comparisons, text, date-times and time-deltas, and the errors."""
import operator

import numpy as np
import pandas as pd
import pytest

import vornix
from conftest import guarded_bytes, layouts
from vornix import PyExpr

rng = np.random.default_rng(11)

OPS = [operator.lt, operator.le, operator.eq, operator.ne, operator.gt, operator.ge]
SHAPES = [((4, 5), (4, 5)), ((4, 5), (5,)), ((5,), (4, 5)), ((3, 1), (1, 4)), ((2, 3, 4), (3, 1)),
          ((4, 5), ()), ((), (4, 5)), ((0, 3), (1, 3)), ((), ())]


def forms(a):
    """The layouts of an array (np.ascontiguousarray would make a 0-d array 1-d)."""
    return layouts(a).values() if a.ndim else [a]


def values(shape, dtype=np.float64):
    """Few distinct values (so equality happens), NaN and infinities for floats."""
    n = int(np.prod(shape))
    a = rng.integers(-3, 4, n).astype(dtype)
    if np.issubdtype(dtype, np.floating):
        a /= 2
        a[rng.random(n) < 0.15] = np.nan
        a[rng.random(n) < 0.05] = np.inf
        a[rng.random(n) < 0.05] = -np.inf
    return a.reshape(shape)


@pytest.mark.parametrize("op", OPS, ids=lambda f: f.__name__)
@pytest.mark.parametrize("sa, sb", SHAPES, ids=str)
def test_matches_numpy_in_every_layout(op, sa, sb):
    a, b = values(sa), values(sb)
    want = op(a, b)
    for la in forms(a):
        for lb in forms(b):
            r = op(PyExpr(la), PyExpr(lb)).eval()
            assert r.dtype == "Bool"
            got = np.asarray(r.view)
            assert got.shape == np.shape(want)
            np.testing.assert_array_equal(got, want)


@pytest.mark.parametrize("da, db", [(np.float32, np.float32), (np.int32, np.int32), (np.int64, np.int64),
                                    (np.uint64, np.uint64), (np.int32, np.int64), (np.int32, np.float64),
                                    (np.float32, np.float64), (np.int64, np.float64), (np.float32, np.int64),
                                    (np.uint64, np.int32), (np.int64, np.uint64), (np.uint64, np.float32),
                                    (np.bool_, np.int64), (np.float64, np.bool_)], ids=str)
def test_element_types_against_numpy(da, db):
    # uint64 arrays are read through int64 views cast to Usize
    def expr(a):
        if a.dtype == np.uint64:
            return PyExpr(a.astype(np.int64)).cast("usize")
        return PyExpr(a)

    a = values((6, 7), da) if da != np.uint64 else rng.integers(0, 4, (6, 7)).astype(np.uint64)
    b = values((7,), db) if db != np.uint64 else rng.integers(0, 4, 7).astype(np.uint64)
    for op in OPS:
        np.testing.assert_array_equal(op(expr(a), expr(b)).eval().view, op(a, b))
        np.testing.assert_array_equal(op(expr(b), expr(a)).eval().view, op(b, a))


@pytest.mark.parametrize("dtype", [np.float64, np.int64, np.uint64, np.float32, np.int32], ids=str)
def test_long_runs_against_numpy(dtype):
    # runs long enough for whole blocks of packs, each length of the tail after
    # them, unaligned starts, and a stretched single value on either side
    def expr(v):
        return PyExpr(v.astype(np.int64)).cast("usize") if v.dtype == np.uint64 else PyExpr(v)

    a, b = values((1100,), dtype), values((1100,), dtype)
    for start in (0, 3):
        for n in (31, 32, 33, 64, 95, 1001):
            x, y, one = a[start:start + n], b[start:start + n], b[start:start + 1].reshape(())
            for op in OPS:
                np.testing.assert_array_equal(op(expr(x), expr(y)).eval().view, op(x, y))
                np.testing.assert_array_equal(op(expr(x), expr(one)).eval().view, op(x, one))
                np.testing.assert_array_equal(op(expr(one), expr(x)).eval().view, op(one, x))


@pytest.mark.parametrize("dtype, n", [(np.float64, 1_100_004), (np.float32, 2_200_004)], ids=str)
def test_large_outputs_against_numpy(dtype, n):
    # large enough for the output to go past the caches, in rows that start
    # off the 32-byte boundary (one byte at a time up to it)
    a, b = values((2, n), dtype), values((2, n), dtype)
    # (whole arrays and rows lying alike take one run, split over the pool)
    for x, y in ((a[:, 1:], b[:, 1:]), (a[:, 1:], b[:1, :1]), (a[:1, 1:], b[:, 1:]), (a, b), (a[1, 3:], b[0, 3:])):
        for op in OPS:
            np.testing.assert_array_equal(op(PyExpr(x), PyExpr(y)).eval().view, op(x, y))


BIG = 2 ** 53


@pytest.mark.parametrize(
    "left, right",
    [
        # the left operand used to decide the common type
        (np.array([1], np.int32), np.array([2 ** 32], np.int64)),
        (np.array([16777217], np.int32), np.array([16777216.0])),
        (np.array([0.1], np.float32), np.array([0.1])),
        (np.array([-1], np.int64), np.array([2 ** 63], np.uint64)),
        (np.array([-1], np.int32), np.array([2 ** 64 - 1], np.uint64)),
        # no common float holds a 64-bit integer
        (np.array([BIG + 1, BIG, -BIG - 1, 2 ** 63 - 1, -2 ** 63], np.int64),
         np.array([float(BIG), float(BIG), -float(BIG), 2.0 ** 63, -2.0 ** 63])),
        (np.array([2 ** 64 - 1, 2 ** 63, 0, 5], np.uint64), np.array([2.0 ** 64, 2.0 ** 63, -0.5, 5.5])),
        (np.array([3, 3, -3], np.int64), np.array([2.5, 3.0, -2.5], np.float32)),
    ],
    ids=lambda v: str(v.dtype),
)
@pytest.mark.parametrize("reps", [1, 13])
def test_mixed_types_compare_exactly(left, right, reps):
    # 13 copies: whole runs of 32 elements compare in vectors, the rest one by one
    left = np.tile(left, reps)
    right = right if len(right) == 1 else np.tile(right, reps)

    def expr(a):
        if a.dtype == np.uint64:
            return PyExpr(a.view(np.int64)).cast("usize")
        return PyExpr(a)

    # exact reference: Python ints and floats compare exactly
    lv = [int(x) if left.dtype.kind in "iu" else float(x) for x in left]
    rv = [int(x) if right.dtype.kind in "iu" else float(x) for x in right]
    if len(rv) == 1:
        rv = rv * len(lv)
    for op in OPS:
        want = [op(x, y) for x, y in zip(lv, rv)]
        assert op(expr(left), expr(right)).eval().view.tolist() == want, op.__name__
        back = [op(y, x) for x, y in zip(lv, rv)]
        assert op(expr(right), expr(left)).eval().view.tolist() == back, op.__name__


EDGE_DOUBLES = [0.0, -0.0, 0.5, -0.5, 3.0, -3.0, 2.5, float(BIG), float(BIG) + 2, 2.0**63, -2.0**63, 2.0**64,
                -2.0**64, 9.2233720368547748e18, np.inf, -np.inf, np.nan, 1e300]


@pytest.mark.parametrize("dtype", [np.int64, np.uint64], ids=lambda t: t.__name__)
@pytest.mark.parametrize("y", EDGE_DOUBLES)
def test_integers_against_one_double_compare_exactly(dtype, y):
    # an integer array against one double compares as integers against an integer near it
    info = np.iinfo(dtype)
    ints = [0, 1, 2, 3, -3, BIG, BIG + 1, BIG + 2, 2**63 - 1, 2**63, -(2**63), info.max, info.min]
    a = np.array([v for v in ints if info.min <= v <= info.max] * 5, dtype=dtype)
    x = usize_or_plain(a)
    for op in OPS:
        assert op(x, y).eval().view.tolist() == [op(int(v), y) for v in a], op.__name__
        assert op(y, x).eval().view.tolist() == [op(y, int(v)) for v in a], op.__name__
        assert op(x, PyExpr(np.array(y))).eval().view.tolist() == [op(int(v), y) for v in a], op.__name__


@pytest.mark.parametrize("narrow, wide, cast", [("f32", "f64", "f64"), ("i32", "f64", "f64"), ("i32", "i64", "i64")],
                         ids=str)
@pytest.mark.parametrize("shape", [(37, 53), (70_001,), (6, 1)], ids=str)
def test_a_narrower_array_widened_in_the_walk_compares_as_its_cast(narrow, wide, cast, shape):
    # an F32 or I32 array against an F64 or I64 one, cell by cell: the
    # answers and the layout are those of casting it first, on either side,
    # in any pair of layouts and against a broadcast row
    a, b = cells(narrow, shape), cells(wide, shape)
    partners = {**layouts(b), "broadcast": b[:1]}
    for la_name, la in layouts(a).items():
        for lb_name, lb in partners.items():
            for op in OPS:
                for x, y, cx, cy in [(la, lb, PyExpr(la).cast(cast), PyExpr(lb)),
                                     (lb, la, PyExpr(lb), PyExpr(la).cast(cast))]:
                    got = op(PyExpr(x), PyExpr(y)).eval().view
                    want = op(cx, cy).eval().view
                    assert got.strides == want.strides, (la_name, lb_name, op.__name__)
                    np.testing.assert_array_equal(got, want, err_msg=f"{la_name} {lb_name} {op.__name__}")
                    np.testing.assert_array_equal(got, op(x.astype(np.float64) if cast == "f64" else x,
                                                          y.astype(np.float64) if cast == "f64" else y))


# a bare number against an array of another kind: (number, its 0-d form or
# None for a Python number, the array's type)
NUMBER_AGAINST_ARRAY = [
    *[(y, form, t) for y in [0, 3, -7, 2**24, 2**24 + 1, -(2**24) - 1, 2**53 + 1, 2**63 - 1, -(2**63)]
      for form in (None, np.int64) for t in (np.float32, np.float64)],
    *[(y, np.int32, t) for y in [5, -(2**31), 2**24 + 3] for t in (np.float32, np.float64)],
    (2**64 - 1, "usize", np.float32), (2**64 - 1, "usize", np.float64), (2**63 + 2048, "usize", np.float64),
    (-(2**64), None, np.float64),
    *[(y, form, np.int32) for y in [0.0, -0.0, 2.5, -2.5, 3.0, 2.0**31 - 0.5, 2.0**31, -2.0**31, -2.0**31 - 0.5,
                                    1e300, np.inf, -np.inf, np.nan] for form in (None, np.float64)],
    *[(y, np.float32, np.int32) for y in [2.5, -3.0, 2.0**31, np.nan]],
    *[(y, form, np.int32) for y in [2**31, -(2**31) - 1, 2**40] for form in (None, np.int64)],
    (2**64 - 1, None, np.int32), (2**70, None, np.int32),
    (2**63 + 1, "usize", np.int32),
]


def cells_near(y, dtype):
    """Cells of `dtype` at and around the number y, the type's extremes, NaN and infinities for floats."""
    if np.issubdtype(dtype, np.floating):
        c = dtype(y) if abs(y) < 1e38 or dtype == np.float64 else dtype(np.inf)
        near = [c, np.nextafter(c, dtype(np.inf)), np.nextafter(c, dtype(-np.inf)), -c, 0, np.nan, np.inf, -np.inf]
        return np.array(near, dtype)
    info = np.iinfo(dtype)
    near = [info.min, info.max, 0, 1, -1]
    if y == y and abs(y) < 2**40:
        near += [int(np.floor(y)) + d for d in (-1, 0, 1, 2)]
    return np.array([v for v in near if info.min <= v <= info.max], dtype)


@pytest.mark.parametrize("y, form, dtype", NUMBER_AGAINST_ARRAY, ids=str)
def test_a_number_against_an_array_of_another_kind_compares_exactly(y, form, dtype):
    # the number meets the array in the array's own type where that type holds
    # it (or, for I32 cells, as an integer bound); long enough for the vector runs
    a = np.tile(cells_near(y, dtype), 600)
    if form is None:
        number = y
    elif form == "usize":
        number = PyExpr(np.array(y, np.uint64).view(np.int64)).cast("usize")
    else:
        number = PyExpr(np.array(y, form))
    exact_y = float(np.float32(y)) if form is np.float32 else y
    py = [float(v) if dtype != np.int32 else int(v) for v in a.tolist()]
    for name, la in layouts(a).items():
        for op in OPS:
            assert op(PyExpr(la), number).eval().view.tolist() == [op(v, exact_y) for v in py], (name, op.__name__)
            back = op(number, PyExpr(la)) if form is not None else op(y, PyExpr(la))
            assert back.eval().view.tolist() == [op(exact_y, v) for v in py], (name, op.__name__)


def test_missing_nullable_cells_compare_as_nan():
    a = PyExpr(np.array([1.0, np.nan, 3.0])).cast("option<f64>")
    b = np.array([1.0, 1.0, 2.0])
    assert (a == b).eval().view.tolist() == [True, False, False]
    assert (a != b).eval().view.tolist() == [False, True, True]
    assert (PyExpr(b) >= a).eval().view.tolist() == [True, False, False]


def test_python_operands_and_reflection():
    a = values((3, 4))
    e = PyExpr(a)
    for op in OPS:
        np.testing.assert_array_equal(op(e, 0.5).eval().view, op(a, 0.5))
        np.testing.assert_array_equal(op(0.5, e).eval().view, op(0.5, a))
        np.testing.assert_array_equal(op(np.arange(4.0), e).eval().view, op(np.arange(4.0), a))
        np.testing.assert_array_equal(op(e, [0, 1, 2, 3]).eval().view, op(a, [0, 1, 2, 3]))
    # a lazy expression, not a Python bool; the receiver is not changed
    r = e == e
    assert isinstance(r, PyExpr) and r.step == 1 and e.step == 0
    with pytest.raises(ValueError, match="Not support this type of Pyobject"):
        e == None  # noqa: E711
    a2 = a.copy()
    (e < 1).eval()
    np.testing.assert_array_equal(a, a2)


def test_bool_arrays():
    a, b = np.array([True, False, True, False]), np.array([True, True, False, False])
    assert (PyExpr(a) == b).eval().view.tolist() == (a == b).tolist()
    assert (PyExpr(a) != b).eval().view.tolist() == (a != b).tolist()
    # long runs in every layout, and a stretched row
    x, y = rng.random((7, 301)) < 0.5, rng.random((7, 301)) < 0.5
    for lx, ly in zip(layouts(x).values(), layouts(y).values()):
        for op in (operator.eq, operator.ne):
            np.testing.assert_array_equal(op(PyExpr(lx), PyExpr(ly)).eval().view, op(lx, ly))
            np.testing.assert_array_equal(op(PyExpr(lx), PyExpr(y[0])).eval().view, op(lx, y[0]))
    # bytes other than 0 and 1 are true
    raw = np.array([2, 1, 0, 255], np.uint8).view(np.bool_)
    assert (PyExpr(raw) == np.array([True, True, False, True])).eval().view.tolist() == [True] * 4
    # against a number Bool is 0 or 1
    assert (PyExpr(a) < np.array([1, 1, 1, 1])).eval().view.tolist() == [False, True, False, True]


def test_bool_ordering_and_other_pairs_are_type_errors():
    a = np.array([True, False])
    with pytest.raises(TypeError, match="can not cmp this type of expression"):
        (PyExpr(a) < a).eval()
    with pytest.raises(TypeError, match="can not cmp this type of expression"):
        (PyExpr(["a"]) == PyExpr(a)).eval()
    dt = np.array(["2020-01-01"], "M8[us]")
    with pytest.raises(TypeError, match="can not cmp this type of expression"):
        (PyExpr(dt) < vornix.timedelta("1d")).eval()


_UNBROADCASTABLE = {
    "f64": (np.ones((2, 3)), np.ones(2)),
    "i32": (np.ones((2, 3), np.int32), np.ones(2, np.int32)),
    "i32 with f64": (np.ones((2, 3), np.int32), np.ones(2)),
    "f64 with bool": (np.ones((2, 3)), np.array([True, False])),
    "str": (np.full((2, 3), "a"), np.full(2, "a")),
    "datetime": (np.full((2, 3), "2020-01-01", "M8[us]"), np.full(2, "2020-01-01", "M8[us]")),
}


@pytest.mark.parametrize("kind", _UNBROADCASTABLE)
@pytest.mark.parametrize("op", OPS, ids=lambda f: f.__name__)
def test_incompatible_shapes_are_refused(kind, op):
    # the message names the shapes in the order of the operands, whichever operator
    left, right = _UNBROADCASTABLE[kind]
    name = op.__name__.strip("_")
    with pytest.raises(ValueError, match=rf"^{name}: IncompatibleShape in co_broadcast: the shapes \(2, 3\) and \(2,\)"):
        op(PyExpr(left), PyExpr(right)).eval()
    with pytest.raises(ValueError, match=r"IncompatibleShape in co_broadcast: the shapes \(0,\) and \(3,\)"):
        op(PyExpr(np.ones(0)), np.ones(3)).eval()


# ---------------------------------------------------------------- text

STRINGS = ["", "a", "ab", "abc", "abd", "abcz", "Z", "B", "é", "z", "e\u0301", "\uff61", "\U0001f600", "éa", "éb",
           "a\x00"]


@pytest.mark.parametrize("op", OPS, ids=lambda f: f.__name__)
def test_strings_order_by_code_points(op):
    left = np.array([s for s in STRINGS for _ in STRINGS], dtype=object)
    right = np.array([t for _ in STRINGS for t in STRINGS], dtype=object)
    want = [op(s.encode(), t.encode()) for s, t in zip(left, right)]
    got = op(PyExpr(list(left)), PyExpr(list(right))).eval().view.tolist()
    assert got == want
    # one Python string against many
    assert op(PyExpr(STRINGS), "ab").eval().view.tolist() == [op(s.encode(), b"ab") for s in STRINGS]


# texts read as the number type they meet: (partner type, texts, their values in that type)
TEXT_AGAINST_NUMBERS = [
    (np.float32, ["0.1", "-2.5", "16777217", "1e39", "nan", "-inf", "3.4028235e38", "-0"],
     np.array([0.1, -2.5, 16777216.0, np.inf, np.nan, -np.inf, 3.4028235e38, -0.0], np.float32)),
    (np.uint64, ["0", "5", "9223372036854775808", "18446744073709551615", "9007199254740993"],
     np.array([0, 5, 2**63, 2**64 - 1, 2**53 + 1], np.uint64)),
    (np.float64, ["0.1", "-2.5", "nan", "1e308", "-0"], np.array([0.1, -2.5, np.nan, 1e308, -0.0])),
    (np.int64, ["-9223372036854775808", "7", "9007199254740993"], np.array([-(2**63), 7, 2**53 + 1])),
]


@pytest.mark.parametrize("dtype, texts, read", TEXT_AGAINST_NUMBERS, ids=lambda v: getattr(v, "__name__", None))
def test_text_meets_a_number_as_that_numbers_type(dtype, texts, read):
    # the partner's cells are the texts' own values (so equality happens), in
    # every layout, on either side, against a 2-d text array and a bare str
    def number(a):
        return PyExpr(a.view(np.int64)).cast("usize") if dtype == np.uint64 else PyExpr(a)

    pick = rng.integers(0, len(texts), (6, 7))
    cells = read[rng.integers(0, len(texts), (6, 7))]
    words = np.array(texts)[pick]
    want_read = read[pick]
    for name, a in layouts(cells).items():
        for op in OPS:
            got = op(number(a), PyExpr(words)).eval().view
            np.testing.assert_array_equal(got, op(a, want_read), err_msg=f"{name} {op.__name__}")
            got = op(PyExpr(words), number(a)).eval().view
            np.testing.assert_array_equal(got, op(want_read, a), err_msg=f"{name} {op.__name__}")
            got = op(number(a), texts[1]).eval().view
            np.testing.assert_array_equal(got, op(a, read[1]), err_msg=f"{name} {op.__name__} bare")


def test_text_that_does_not_read_as_the_partners_type_raises():
    u = PyExpr(np.array([1, 2])).cast("usize")
    for left, right in [(u, PyExpr(["-1", "2"])), (PyExpr(["-1", "2"]), u), (u, "1.5")]:
        with pytest.raises(ValueError, match="^eq: Parse string error"):
            (left == right).eval()


# ---------------------------------------------------------------- date-times and time-deltas

def test_datetimes_order_missing_first():
    d = np.array(["NaT", "NaT", "2020-01-01", "2020-01-02T00:00:00", "2020-01-01T23:59:59.999999"], "M8[us]")
    e = np.array(["NaT", "2020-01-01", "NaT", "2020-01-01T23:59:59.999999", "2020-01-01T23:59:59.999999"], "M8[us]")
    # numpy treats NaT as unordered; here it is the smallest value and equals itself
    key = lambda v: (not np.isnat(v), v.astype(np.int64) if not np.isnat(v) else 0)  # noqa: E731
    for op in OPS:
        want = [op(key(x), key(y)) for x, y in zip(d, e)]
        assert op(PyExpr(d), PyExpr(e)).eval().view.tolist() == want, op.__name__


US = 1_000_000
DAY = 86400 * US


def timedelta_expr(item):
    """One time-delta: None (missing) or (months, microseconds)."""
    if item is None:
        return PyExpr(np.array([np.nan])).cast("timedelta")
    months, micros = item
    e = PyExpr(np.array([micros])).cast("timedelta")
    return e + vornix.timedelta(f"{months}mo") if months else e


@pytest.mark.parametrize(
    "left, right",
    [(None, None), (None, (0, 5 * US)), ((-5, 0), None), ((1, 0), (0, 40 * DAY)), ((-1, 0), (0, -400 * DAY)),
     ((1, US), (1, 0)), ((0, 1), (0, 0)), ((0, 2 * US), (0, 2 * US)), ((0, -1), (0, 0))],
    ids=str,
)
def test_timedeltas_order_missing_first_and_months_first(left, right):
    # a missing time-delta orders before every present one and equals another
    # missing one, but is never at least another (>= of two missing ones is
    # false) and never below or at most another, on either side; months
    # decide before the exact part
    key = lambda t: (0,) if t is None else (1, t[0], t[1])  # noqa: E731

    def want(op, x, y):
        if op in (operator.lt, operator.le) and (x is None or y is None):
            return False
        return op(key(x), key(y)) and not (op is operator.ge and x is None)

    a, b = timedelta_expr(left), timedelta_expr(right)
    for op in OPS:
        assert op(a, b).eval().view.tolist() == [want(op, left, right)], op.__name__
        assert op(b, a).eval().view.tolist() == [want(op, right, left)], op.__name__


def test_timedeltas_against_one_value():
    e = PyExpr(np.array([0, 2 * DAY, np.nan])).cast("timedelta")
    assert (e > vornix.timedelta("1d")).eval().view.tolist() == [False, True, False]
    assert (e <= vornix.timedelta("1d")).eval().view.tolist() == [True, False, False]


def test_results_are_laid_out_as_the_operands_lean():
    a = values((30, 40))
    c = (PyExpr(a) < PyExpr(a)).eval().view
    f = (PyExpr(np.asfortranarray(a)) < PyExpr(np.asfortranarray(a))).eval().view
    mixed = (PyExpr(a) < PyExpr(np.asfortranarray(a))).eval().view
    assert c.flags.c_contiguous and f.flags.f_contiguous and not f.flags.c_contiguous
    assert mixed.flags.c_contiguous
    np.testing.assert_array_equal(c, f)


def usize_or_plain(a):
    """uint64 arrays reach vornix as Usize through int64 views."""
    return PyExpr(a.astype(np.int64)).cast("usize") if a.dtype == np.uint64 else PyExpr(a)


@pytest.mark.parametrize("dtype", [np.float64, np.float32, np.int64, np.int32, np.uint64], ids=lambda t: t.__name__)
@pytest.mark.parametrize("shape", [(0,), (1,), (10,), (4096,), (4097,), (64, 64), (3, 1366)], ids=str)
def test_a_zero_dimensional_operand_in_every_layout(dtype, shape):
    # short operands meet a bare number in one run of their own, longer ones
    # (and those that do not lie row- or column-major) in the broadcasting
    # walk: both give numpy's values and lay the result out alike
    a = values(shape, dtype) if dtype != np.uint64 else rng.integers(0, 4, shape).astype(np.uint64)
    scalars = [0, -1, 1.5, np.array(1.5, np.float32), np.array(2, np.int32), np.array(-2, np.int64),
               np.array(np.nan), np.array(1, np.uint64)]
    for name, la in layouts(a).items():
        before = la.copy()
        for s in scalars:
            with np.errstate(invalid="ignore"):
                for op in OPS:
                    want = op(la, s)
                    got = op(usize_or_plain(la), usize_or_plain(s) if isinstance(s, np.ndarray) else s).eval().view
                    np.testing.assert_array_equal(got, want, err_msg=f"{name} {op.__name__} {s!r}")
                    back = op(usize_or_plain(np.asarray(s)), usize_or_plain(la)).eval().view
                    np.testing.assert_array_equal(back, op(np.asarray(s), la), err_msg=f"{name} {op.__name__} {s!r}")
                    if la.ndim == 2 and name in ("c", "f"):
                        # the operand's own order, as the walk gives it against a stretched number
                        assert got.flags[name.upper() + "_CONTIGUOUS"] and back.flags[name.upper() + "_CONTIGUOUS"]
        np.testing.assert_array_equal(la, before)


@pytest.mark.parametrize("n", [3, 4097])
def test_other_element_types_against_one_value(n):
    # Bool, text and date-times against a 0-d operand of their own type
    flags = rng.random(n) < 0.5
    for s in (True, False):
        for op in (operator.eq, operator.ne):
            assert op(PyExpr(flags), PyExpr(np.array(s))).eval().view.tolist() == op(flags, s).tolist()
            assert op(PyExpr(np.array(s)), PyExpr(flags)).eval().view.tolist() == op(s, flags).tolist()
    words = [STRINGS[i] for i in rng.integers(0, len(STRINGS), n)]
    days = np.array("2020-01-01", "M8[us]") + rng.integers(0, 5, n).astype("m8[D]")
    one_day = np.array("2020-01-03", "M8[us]")
    for op in OPS:
        assert op(PyExpr(words), "ab").eval().view.tolist() == [op(w.encode(), b"ab") for w in words]
        assert op(PyExpr(days), PyExpr(one_day)).eval().view.tolist() == op(days, one_day).tolist()
        assert op(PyExpr(one_day), PyExpr(days)).eval().view.tolist() == op(one_day, days).tolist()


# ---------------------------------------------------------------- every pair of numeric element types

KINDS = ["bool", "i32", "i64", "u64", "f32", "f64"]


def cells(kind, shape):
    """Few distinct values (so equality happens) with each type's extremes; floats with NaN and infinities."""
    n = int(np.prod(shape))
    if kind == "bool":
        return rng.random(shape) < 0.5
    if kind == "u64":
        a = rng.integers(0, 4, n).astype(np.uint64)
        a[:2] = [2**64 - 1, 2**63] if n > 3 else a[:2]
        return a.reshape(shape)
    if kind in ("i32", "i64"):
        info = np.iinfo(np.int32 if kind == "i32" else np.int64)
        a = rng.integers(-3, 4, n).astype(info.dtype)
        a[:2] = [info.max, info.min] if n > 3 else a[:2]
        return a.reshape(shape)
    return values(shape, np.float32 if kind == "f32" else np.float64)


@pytest.mark.parametrize("x, y", [(x, y) for x in KINDS for y in KINDS if (x, y) != ("bool", "bool")], ids=str)
def test_every_pair_of_numeric_types_compares_exactly(x, y):
    # Python compares ints and floats exactly (NaN: only != holds); so do the
    # operators, whichever side holds the wider type
    for sa, sb in [((4, 5), (5,)), ((3, 1), (1, 4)), ((), (3,))]:
        a, b = np.asarray(cells(x, sa)), np.asarray(cells(y, sb))
        pa, pb = np.broadcast_arrays(a.astype(object), b.astype(object))
        exact = {op: np.array([op(int(p) if isinstance(p, (bool, np.bool_)) else p, int(q) if isinstance(q, (bool, np.bool_)) else q)
                               for p, q in zip(pa.ravel().tolist(), pb.ravel().tolist())], bool).reshape(pa.shape)
                 for op in OPS}
        for la in forms(a):
            for op in OPS:
                got = np.asarray(op(usize_or_plain(la), usize_or_plain(b)).eval().view, dtype=bool)
                np.testing.assert_array_equal(got, exact[op], err_msg=f"{op.__name__} {sa} {sb}")



# ---------------------------------------------------------------- nullable integers with missing cells

def int64_frame(a, na):
    """A pandas frame of Int64 columns holding the 2-d cells `a`, NA where `na`."""
    return pd.DataFrame({j: pd.array([None if m else int(v) for v, m in zip(a[:, j].tolist(), na[:, j].tolist())],
                                     dtype="Int64") for j in range(a.shape[1])})


def nullable_int_forms(a, na):
    """OptI64 expressions of the 2-d cells `a` (NA where `na`): row-major, as the
    transpose of a column-major read, reversed along the rows, and strided."""
    def cells(x, m):
        return pd.array([None if mm else int(v) for v, mm in zip(x.ravel().tolist(), m.ravel().tolist())], dtype="Int64")
    r, c = a.shape
    big = np.zeros((2 * r, 2 * c), a.dtype)
    big_na = np.ones((2 * r, 2 * c), bool)
    big[::2, 1::2], big_na[::2, 1::2] = a, na
    return {
        "rows": PyExpr(cells(a, na)).reshape([r, c]),
        "columns": PyExpr(cells(a.T, na.T)).reshape([c, r]).t(),
        "reversed": PyExpr(cells(a[::-1], na[::-1])).reshape([r, c])[::-1],
        "strided": PyExpr(cells(big, big_na)).reshape([2 * r, 2 * c])[::2, 1::2],
    }


def near_2_60(shape):
    """Values a few apart around 2**60 and its negative (beyond 2**53 neighbours share a double)."""
    return (rng.integers(-3, 4, shape) + rng.choice([-(2**60), 2**60], shape)).astype(np.int64)


def some_equal(a):
    """Cells equal to those of `a` at about half the places, near them elsewhere."""
    return np.where(rng.random(a.shape) < 0.5, a, near_2_60(a.shape))


# the partner of an OptI64 operand: (its cells, their missing places or None)
NULLABLE_INT_PARTNERS = {
    "python int": lambda a: (int(a[0, 0]), None),
    "I64 row": lambda a: (near_2_60(a.shape[1:]), None),
    "I64 same shape": lambda a: (some_equal(a), None),
    "I32 column": lambda a: (rng.integers(-3, 4, (a.shape[0], 1)).astype(np.int32), None),
    "OptI64 same shape": lambda a: (some_equal(a), rng.random(a.shape) < 0.3),
    "F64 row": lambda a: (near_2_60(a.shape[1:]).astype(np.float64), None),
    "Usize row": lambda a: (np.abs(near_2_60(a.shape[1:])).astype(np.uint64), None),
}
MIRRORED = {operator.lt: operator.gt, operator.le: operator.ge, operator.eq: operator.eq,
            operator.ne: operator.ne, operator.gt: operator.lt, operator.ge: operator.le}


@pytest.mark.parametrize("partner", NULLABLE_INT_PARTNERS, ids=str)
def test_nullable_integers_with_missing_cells_compare_exactly(partner):
    # pandas' Int64 comparisons are exact and give NA at a missing cell; here a
    # missing cell answers as NaN does (only != holds), on either side
    a = near_2_60((6, 4))
    na = rng.random(a.shape) < 0.3
    other, other_na = NULLABLE_INT_PARTNERS[partner](a)
    full = np.broadcast_to(np.asarray(other), a.shape)
    if other_na is not None:
        operand = nullable_int_forms(other, other_na)["columns"]
    elif partner == "Usize row":
        operand = PyExpr(other.view(np.int64)).cast("usize")
    elif partner == "python int":
        operand = other
    else:
        operand = PyExpr(other)
    left = int64_frame(a, na)

    def oracle(op):
        if full.dtype.kind == "f":  # exact, as Python compares an int with a float (pandas would round the ints)
            return np.array([[op is operator.ne if na[i, j] else op(int(a[i, j]), float(full[i, j]))
                              for j in range(a.shape[1])] for i in range(a.shape[0])])
        gaps = np.zeros(a.shape, bool) if other_na is None else other_na
        if full.dtype == np.uint64:  # beyond Int64: exact Python ints
            return np.array([[op is operator.ne if na[i, j] else op(int(a[i, j]), int(full[i, j]))
                              for j in range(a.shape[1])] for i in range(a.shape[0])])
        return op(left, int64_frame(full, gaps)).fillna(op is operator.ne).to_numpy(dtype=bool)

    for op in OPS:
        want = oracle(op)
        for label, e in nullable_int_forms(a, na).items():
            assert e.eval().dtype == "OptI64"
            got = np.asarray(op(e, operand).eval().view, dtype=bool)
            np.testing.assert_array_equal(got, want, err_msg=f"{op.__name__} {label}")
            if not isinstance(operand, int):
                got = np.asarray(MIRRORED[op](operand, e).eval().view, dtype=bool)
                np.testing.assert_array_equal(got, want, err_msg=f"reflected {op.__name__} {label}")


@pytest.mark.parametrize("number", [-2**63 - 1, -2**63, -2**63 + 1, 2**63 - 1, 2**63, 2**64 - 1, -2**70, 2**70], ids=str)
def test_nullable_integers_with_missing_cells_against_wide_python_ints(number):
    # Python compares the ints exactly; a missing cell answers as NaN does,
    # and count_value counts the present cells equal to the number
    cells = [-2**63, None, -2**63 + 1, 2**63 - 1, None, 0, -2**63]
    e = lambda: PyExpr(pd.array(cells, dtype="Int64"))  # noqa: E731
    for op in OPS:
        want = [op is operator.ne if c is None else op(c, number) for c in cells]
        assert (op(e(), number)).eval().view.tolist() == want, op.__name__
        assert (MIRRORED[op](number, e())).eval().view.tolist() == want, f"reflected {op.__name__}"
    assert e().count_value(number).value() == sum(c == number for c in cells if c is not None)


@pytest.mark.parametrize("dtype", [np.float64, np.float32, np.int64, np.int32, np.uint64], ids=lambda t: t.__name__)
def test_two_arrays_lying_alike_in_every_width(dtype):
    # two arrays of one type and shape, both row-major or both column-major,
    # take one run without the walk's plan: every length around the 32-element
    # turns from several offsets, 2-d blocks in either order, and shapes with
    # axes of length 1 and 0, in every vector width; the other layouts still
    # walk and must agree
    base_a = values((1200,), dtype) if dtype != np.uint64 else rng.integers(0, 4, 1200).astype(np.uint64)
    base_b = values((1200,), dtype) if dtype != np.uint64 else rng.integers(0, 4, 1200).astype(np.uint64)
    if np.issubdtype(dtype, np.floating):
        base_b[rng.random(1200) < 0.1] = -0.0
        base_a[rng.random(1200) < 0.1] = 0.0
    cases = []
    # every start within 32 bytes: the runs first step up to a 32-byte boundary
    for start in range(8):
        for n in (0, 1, 2, 3, 7, 31, 32, 33, 63, 64, 65, 97, 1000):
            cases.append((base_a[start:start + n], base_b[start:start + n]))
            cases.append((base_a[start:start + n], base_b[start + 1:start + 1 + n]))
    for shape in ((3, 40), (40, 3), (1, 33), (33, 1), (2, 1, 17), (0, 4)):
        m = int(np.prod(shape))
        x, y = base_a[:m].reshape(shape), base_b[7:7 + m].reshape(shape)
        cases += [(x, y), (np.asfortranarray(x), np.asfortranarray(y)), (x, np.asfortranarray(y))]
    cases += [(base_a[::-1], base_b[::-1]), (base_a[::2], base_b[::2])]

    widest = match_numpy_in_every_width(cases)
    k = 0
    for x, y in cases:
        for op in OPS:
            if x.ndim == 2 and min(x.shape) > 1:
                # laid out as the operands lean
                both_f = x.flags.f_contiguous and y.flags.f_contiguous and not x.flags.c_contiguous
                assert widest[k].flags.f_contiguous if both_f else widest[k].flags.c_contiguous
            k += 1


def match_numpy_in_every_width(cases):
    """Every comparison of each pair (x, y) against numpy's, in every vector width;
    the widest walk's results, pair by pair, operator by operator."""
    from conftest import in_every_width

    def every_form():
        return [op(usize_or_plain(x), usize_or_plain(y)).eval().view for x, y in cases for op in OPS]

    widest, scalar, avx2 = in_every_width(every_form)
    k = 0
    for x, y in cases:
        for op in OPS:
            want = op(x, y)
            for got in (widest[k], scalar[k], avx2[k]):
                assert got.dtype == np.bool_ and got.shape == want.shape
                np.testing.assert_array_equal(got, want, err_msg=f"{x.shape} {x.strides} {np.shape(y)} {op.__name__}")
            k += 1
    return widest


@pytest.mark.parametrize("dtype", [np.float64, np.float32, np.int64, np.int32, np.uint64], ids=lambda t: t.__name__)
def test_reversed_operands_in_every_width(dtype):
    # an operand walking back through memory against a fresh result takes the
    # vector runs too (its packs loaded upward and reversed): either side or
    # both reversed, or against a stretched single value, at every length
    # around the 32-element turns and the alignment step of long runs, from
    # several offsets, in every vector width
    def cells(seed):
        v = values((1300,), dtype) if dtype != np.uint64 else rng.integers(0, 4, 1300).astype(np.uint64)
        if np.issubdtype(dtype, np.floating):
            v[rng.random(1300) < 0.1] = -0.0
        return v

    base_a, base_b = cells(1), cells(2)
    cases = []
    for start in (0, 1, 5):
        for n in (1, 2, 31, 32, 33, 64, 127, 128, 129, 200, 1001):
            x, y = base_a[start:start + n], base_b[start + 3:start + 3 + n]
            one = y[:1].reshape(())
            cases += [(x[::-1], y), (x, y[::-1]), (x[::-1], y[::-1]), (x[::-1], one), (one, x[::-1])]
    m = rng.random((9, 40)) < 2  # (a block to take rows and columns from)
    x2 = base_a[:360].reshape(m.shape)
    cases += [(x2[::-1, ::-1], base_b[:360].reshape(m.shape)), (x2[:, ::-1], base_b[:40])]

    match_numpy_in_every_width(cases)


@pytest.mark.parametrize("dtype", [np.float64, np.float32, np.int64, np.int32, np.uint64], ids=lambda t: t.__name__)
def test_short_rows_against_a_block_in_every_width(dtype):
    # short rows of a block whose rows follow each other in memory meet the
    # other operand's rows gathered into stretches, in runs of whole rows: a
    # row or a column stretched down or across the block (X < r, r < X,
    # X < c), another block reversed, column-major or reversed along its
    # rows; row lengths up to and past the longest so taken, row counts around
    # one stretch and several, and the layouts that walk row by row instead
    cases = []
    for width in (1, 3, 10, 31, 32, 33, 63, 64, 65):
        per = 512 // width
        for rows in (1, 2, per - 1, per, per + 1, 3 * per + 2):
            x = values((rows, width), dtype) if dtype != np.uint64 else rng.integers(0, 4, (rows, width)).astype(np.uint64)
            r = values((width,), dtype) if dtype != np.uint64 else rng.integers(0, 4, width).astype(np.uint64)
            cases += [(x, r), (r, x), (x, r[None, :])]
            cases += [(x, x[:, :1]), (x[:, 1:2], x), (x, np.asfortranarray(x)), (x[::-1], x), (x, x[:, ::-1])]
        cases += [(x[::-1], r), (np.asfortranarray(x), r), (x, r[::-1]), (x[:, ::-1], r)]

    match_numpy_in_every_width(cases)


@pytest.mark.parametrize("dtype", [np.float64, np.float32, np.int64, np.int32, np.uint64], ids=lambda t: t.__name__)
def test_runs_either_side_of_the_mask_register_bound_in_every_width(dtype):
    # runs reading up to 384 KiB of an operand compare into mask registers
    # with AVX-512, longer ones in AVX2's packs: lengths at and around that
    # bound, and around the 32-element turns (a forward run's last turn reads
    # and writes only its live slots) against a stretched value on either
    # side, with NaN, infinities, -0 and subnormal numbers
    bound = (384 << 10) // np.dtype(dtype).itemsize

    def cells(n, seed):
        if dtype == np.uint64:
            return np.random.default_rng(seed).integers(0, 4, n).astype(np.uint64)
        v = values((n,), dtype)
        if np.issubdtype(dtype, np.floating):
            r = np.random.default_rng(seed).random(n)
            v[r < 0.05] = -0.0
            v[(r >= 0.05) & (r < 0.1)] = np.finfo(dtype).smallest_subnormal * 3
            v[(r >= 0.1) & (r < 0.12)] = -np.finfo(dtype).smallest_subnormal
        return v

    long_a, long_b = cells(bound + 40, 1), cells(bound + 40, 2)
    cases = []
    for n in (bound - 33, bound - 1, bound, bound + 1, bound + 33):
        cases += [(long_a[:n], long_b[3:3 + n]), (long_a[:n], long_b[:1].reshape(())), (long_a[1:n + 1][::-1], long_b[:n])]
    short_a, short_b = cells(200, 3), cells(200, 4)
    for start in (0, 1, 3):
        for n in (1, 5, 8, 15, 16, 17, 31, 32, 33, 47, 63, 64, 65, 100):
            x, y = short_a[start:start + n], short_b[start + 2:start + 2 + n]
            one = short_b[start:start + 1].reshape(())
            cases += [(x, y), (x, one), (one, x), (x[:, None], y[:, None])]

    match_numpy_in_every_width(cases)


@pytest.mark.parametrize("dtype", [np.float64, np.float32, np.int64, np.int32], ids=lambda t: t.__name__)
def test_runs_read_nothing_past_the_first_and_last_element(dtype):
    # operands whose first and last elements are the first and last cells of
    # their memory, forward and reversed, against each other and a stretched
    # value, at lengths around the 32-element turns: the last, partly live
    # turn of a forward run reads its live slots only
    item = np.dtype(dtype).itemsize
    x_mem, y_mem = guarded_bytes(2).view(dtype), guarded_bytes(2).view(dtype)
    x_mem[:] = values(x_mem.shape, dtype)
    y_mem[:] = values(y_mem.shape, dtype)
    for n in (1, 3, 8, 15, 16, 17, 31, 33, 63, 100, 1000):
        x_end, y_end, x_start, y_start = x_mem[-n:], y_mem[-n:], x_mem[:n], y_mem[:n]
        one = y_end[-1:].reshape(())
        for x, y in ((x_end, y_end), (x_end, one), (one, x_end), (x_start[::-1], y_start[::-1]),
                     (x_start[::-1], y_end), (x_end, y_start[::-1]), (x_start[::-1], one)):
            for op in OPS:
                np.testing.assert_array_equal(op(PyExpr(x), PyExpr(y)).eval().view, op(x, y),
                                              err_msg=f"{n} {x.strides} {np.shape(y)} {op.__name__} {item}")
