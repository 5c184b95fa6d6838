"""64-bit integers against doubles and doubles into integers at the values
where a double stops holding every integer: the doubles nearest 2^53, 2^63
and 2^64 on both sides against the integers around them, compared exactly
(Python's int and float comparison) and cast by the rule (toward zero, the
ends of the range beyond it, NaN as 0), in vector runs and tails, at
unaligned starts, in every layout and both walks."""
import math
import operator

import numpy as np
import pytest

from conftest import in_both_walks, layouts_all_axes
from vornix import PyExpr

OPS = [operator.lt, operator.le, operator.eq, operator.ne, operator.gt, operator.ge]
rng = np.random.default_rng(23)


def around(*points):
    """Each point and the doubles next to it on either side."""
    out = []
    for p in points:
        p = float(p)
        out += [p, float(np.nextafter(p, np.inf)), float(np.nextafter(p, -np.inf))]
    return out


BIG = 2**53
INTS = {
    np.int64: [0, 1, -1, BIG - 1, BIG, BIG + 1, -BIG - 1, 2**62 + 1, 2**63 - 1, 2**63 - 1024, 2**63 - 1025,
               -(2**63), -(2**63) + 1, -(2**63) + 1024],
    np.uint64: [0, 1, BIG, BIG + 1, 2**63 - 1, 2**63, 2**63 + 1, 2**64 - 1, 2**64 - 2048, 2**64 - 2049],
}
DOUBLES = [0.0, -0.0, 0.5, -0.5, 1.5, math.nan, math.inf, -math.inf, 5e-324, -5e-324] + around(
    BIG, -BIG, 2.0**63, -(2.0**63), 2.0**64, 1.0)


def as_expr(a):
    return PyExpr(a.view(np.int64)).cast("usize") if a.dtype == np.uint64 else PyExpr(a)


def pick(values, shape, dtype):
    return np.array(rng.choice(np.array(values, dtype=object), int(np.prod(shape))).tolist(), dtype=dtype).reshape(shape)


@pytest.mark.parametrize("dtype", [np.int64, np.uint64], ids=lambda t: t.__name__)
@pytest.mark.parametrize("shape", [(7,), (31,), (33,), (65,), (3, 33), (33, 3), (2, 3, 31)], ids=str)
def test_integers_against_doubles_compare_exactly(dtype, shape):
    ints, dbls = pick(INTS[dtype], shape, dtype), pick(DOUBLES, shape, np.float64)
    io, do = ints.astype(object), dbls.astype(object)
    stretched = np.broadcast_to(dbls[..., :1], shape)

    def every_form():
        out = []
        for x in layouts_all_axes(ints).values():
            for y in (dbls, np.asfortranarray(dbls), dbls[::-1][::-1], stretched):
                out += [np.asarray(op(as_expr(x), PyExpr(y)).eval().view) for op in OPS]
                out += [np.asarray(op(PyExpr(y), as_expr(x)).eval().view) for op in OPS]
        return out

    def exact(op, a, b):
        with np.errstate(invalid="ignore"):
            return np.frompyfunc(lambda p, q: op(int(p), float(q)), 2, 1)(a, b).astype(bool)

    want = []
    for _ in layouts_all_axes(ints):
        for y in (do, do, do, stretched.astype(object)):
            want += [exact(op, io, y) for op in OPS]
            want += [exact(lambda p, q: op(q, p), io, y) for op in OPS]
    for got in in_both_walks(every_form):
        for g, w in zip(got, want):
            np.testing.assert_array_equal(g, w)


@pytest.mark.parametrize("dtype", [np.int64, np.uint64], ids=lambda t: t.__name__)
@pytest.mark.parametrize("n", [1, 31, 32, 33, 65])
def test_one_integer_against_doubles_compares_exactly(dtype, n):
    dbls = pick(DOUBLES, (n + 3,), np.float64)[3:]  # an unaligned start
    for x in INTS[dtype]:
        one = np.array(x, dtype=dtype)
        for op in OPS:
            want = [op(x, float(y)) for y in dbls]
            assert np.asarray(op(as_expr(one), PyExpr(dbls)).eval().view).tolist() == want, (x, op.__name__)
            want = [op(float(y), x) for y in dbls]
            assert np.asarray(op(PyExpr(dbls), as_expr(one)).eval().view).tolist() == want, (x, op.__name__)


RANGES = {"i32": (-(2**31), 2**31 - 1), "i64": (-(2**63), 2**63 - 1), "usize": (0, 2**64 - 1)}
# about the point where the vector turn hands a cell to the element rule (2^51)
# and the ends of each integer type, with half steps
CAST_EDGES = [0.0, -0.0, 0.5, -0.5, 1.5, -1.5, 2.5, math.nan, -math.nan, math.inf, -math.inf, 5e-324, 1e300,
              2.0**51 + 0.5, -(2.0**51 + 0.5), 2.0**52 + 0.5, 2.0**51 - 0.5] + around(
    2**31, 2**31 - 1, -(2**31), -(2**31) - 1, 2**51, -(2**51), 2**52, 2**53, 2**63, -(2**63), 2**64)


def saturated(x, target):
    lo, hi = RANGES[target]
    if math.isnan(x):
        return 0
    if math.isinf(x):
        return hi if x > 0 else lo
    return min(max(int(x), lo), hi)


@pytest.mark.parametrize("dtype", [np.float64, np.float32], ids=lambda t: t.__name__)
@pytest.mark.parametrize("target", ["i32", "i64", "usize"])
@pytest.mark.parametrize("n", [1, 7, 31, 32, 33, 63, 65, 1003])
def test_floats_into_integers_at_the_edges(dtype, target, n):
    with np.errstate(over="ignore"):
        src = np.array(rng.choice(CAST_EDGES, n + 3), dtype=dtype)
    want = [saturated(float(x), target) for x in src]
    forms = {f"start {s}": src[s:] for s in (0, 1, 3)}
    forms["reversed"], forms["strided"] = src[::-1], src[::2]
    wants = {f"start {s}": want[s:] for s in (0, 1, 3)}
    wants["reversed"], wants["strided"] = want[::-1], want[::2]

    def every_form():
        return {k: [int(v) for v in PyExpr(x).cast(target).value()] for k, x in forms.items()}

    for got in in_both_walks(every_form):
        for k in forms:
            assert got[k] == wants[k], k


@pytest.mark.parametrize("dtype", [np.float64, np.float32, np.int64, np.int32, np.uint64], ids=lambda t: t.__name__)
@pytest.mark.parametrize("n", [1, 31, 32, 33, 65])
def test_a_cell_refused_by_bool_is_refused_anywhere(dtype, n):
    # floats are truncated first (docs: NaN and fractions below 1 read as 0);
    # whatever is left other than 0 and 1 is refused in a vector turn or a tail
    bad = {np.float64: [2.0, -1.0, 1e300, math.inf, -math.inf], np.float32: [2.0, -1.0, 3e38, math.inf, -math.inf],
           np.int64: [2, -1, 2**32, 2**32 + 1, -(2**63)], np.int32: [2, -1, -(2**31)],
           np.uint64: [2, 2**32 + 1, 2**63, 2**64 - 1]}[dtype]
    flags = rng.integers(0, 2, n)

    def refusals():
        out = []
        for pos in sorted({0, n // 2, n - 1}):
            for v in bad:
                cells = np.array(flags, dtype=object)
                cells[pos] = v
                a = np.array(cells.tolist(), dtype=dtype)
                try:
                    as_expr(a).cast("bool").value()
                    out.append((pos, v))
                except ValueError:
                    pass
        return out, as_expr(flags.astype(dtype)).cast("bool").value().tolist()

    for not_refused, plain in in_both_walks(refusals):
        assert not_refused == []
        assert plain == [bool(f) for f in flags]
