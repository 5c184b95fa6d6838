"""Python ints at and past the ends of the 64-bit types against every operand
type, on either side of a comparison and in count_value: the integer types
compare exactly (Python's int comparison), and so do the float types with an
int that fits I64; one beyond I64 they meet as the F64 it rounds to (then F32
against F32), as numpy does and docs/reference.md says."""
import operator

import numpy as np
import pandas as pd
import pytest

from vornix import PyExpr

OPS = [operator.lt, operator.le, operator.eq, operator.ne, operator.gt, operator.ge]

NUMBERS = [2**63 - 1, 2**63, 2**63 + 1, 2**64 - 2, 2**64 - 1, 2**64, 2**64 + 1, 2**65, -(2**63), -(2**63) + 1,
           -1, 0, 1, 2**53 + 1, 2**31, -(2**31) - 1]
# below INT64_MIN: held as the F64 they round to (-2**63 for the first two)
BELOW_I64 = [-(2**63) - 1, -(2**63) - 1024, -(2**63) - 1025, -(2**64)]


def as_float(p):
    return p if -(2**63) <= p < 2**63 else float(p)


def as_f32(p):
    return p if -(2**63) <= p < 2**63 else float(np.float32(float(p)))


def usize(values):
    return PyExpr(np.array(values, dtype=np.uint64).view(np.int64)).cast("usize")


# (name, the expression, its cells as Python numbers, how a Python int is read against it)
OPERANDS = [
    ("usize", lambda: usize([0, 1, 2**63 - 1, 2**63, 2**63 + 1, 2**64 - 2, 2**64 - 1] * 5),
     [0, 1, 2**63 - 1, 2**63, 2**63 + 1, 2**64 - 2, 2**64 - 1] * 5, int),
    ("i64", lambda: PyExpr(np.array([0, 1, -1, 2**63 - 1, -(2**63) + 1, 2**53 + 1] * 6, np.int64)),
     [0, 1, -1, 2**63 - 1, -(2**63) + 1, 2**53 + 1] * 6, int),
    ("i32", lambda: PyExpr(np.array([0, 1, -1, 2**31 - 1, -(2**31)] * 7, np.int32)),
     [0, 1, -1, 2**31 - 1, -(2**31)] * 7, int),
    ("bool", lambda: PyExpr(np.array([True, False, True] * 11)), [1, 0, 1] * 11, int),
    ("Int64 without a missing cell", lambda: PyExpr(pd.Series([0, 1, 2**63 - 1, -(2**63) + 1], dtype="Int64")),
     [0, 1, 2**63 - 1, -(2**63) + 1], int),
    ("f64", lambda: PyExpr(np.array([0.0, 1.0, 2.0**63, 2.0**64, np.nan, np.inf, -np.inf, -(2.0**63),
                                     float(np.nextafter(2.0**63, 0)), float(np.nextafter(2.0**64, 0))] * 4)),
     [0.0, 1.0, 2.0**63, 2.0**64, float("nan"), float("inf"), float("-inf"), -(2.0**63),
      float(np.nextafter(2.0**63, 0)), float(np.nextafter(2.0**64, 0))] * 4, as_float),
    ("f32", lambda: PyExpr(np.array([0.0, 1.0, 2.0**63, 2.0**64, np.nan, np.inf, -(2.0**63)] * 5, np.float32)),
     [0.0, 1.0, 2.0**63, 2.0**64, float("nan"), float("inf"), -(2.0**63)] * 5, as_f32),
    ("Float64 with a missing cell", lambda: PyExpr(pd.Series([0.0, 1.0, None, 2.0**63, 2.0**64], dtype="Float64")),
     [0.0, 1.0, float("nan"), 2.0**63, 2.0**64], as_float),
    ("Int64 with a missing cell", lambda: PyExpr(pd.Series([0, 1, None, 2**62, -(2**62)], dtype="Int64")),
     [0, 1, float("nan"), 2**62, -(2**62)], as_float),
    ("boolean with a missing cell", lambda: PyExpr(pd.Series([True, False, None], dtype="boolean")),
     [1, 0, float("nan")], as_float),
]


def check(make, cells, read, number):
    p = read(int(number))
    for op in OPS:
        got = np.asarray(op(make(), number).eval().view).tolist()
        assert got == [op(c, p) for c in cells], (op.__name__, "receiver first")
        got = np.asarray(op(number, make()).eval().view).tolist()
        assert got == [op(p, c) for c in cells], (op.__name__, "number first")
    assert int(make().count_value(number).value()) == sum(c == p for c in cells)


@pytest.mark.parametrize("number", NUMBERS, ids=repr)
@pytest.mark.parametrize("name, make, cells, read", OPERANDS, ids=[o[0] for o in OPERANDS])
def test_wide_ints_against_every_operand_type(name, make, cells, read, number):
    check(make, cells, read, number)


@pytest.mark.parametrize("number", [2**63, 2**63 + 1, 2**64 - 2, 2**64 - 1], ids=repr)
@pytest.mark.parametrize("name, make, cells, read", OPERANDS, ids=[o[0] for o in OPERANDS])
def test_numpy_unsigned_scalars_as_the_ints_they_hold(name, make, cells, read, number):
    # np.uint64(2**64 - 1) was read as the F64 2**64: u == it found nothing,
    # and np.uint64(2**63 + 1) found 2**63
    check(make, cells, read, np.uint64(number))


@pytest.mark.parametrize("number", BELOW_I64, ids=repr)
@pytest.mark.parametrize("name, make, cells, read", OPERANDS, ids=[o[0] for o in OPERANDS])
def test_ints_below_i64_against_every_operand_type(name, make, cells, read, number):
    check(make, cells, read, number)


@pytest.mark.parametrize("number", BELOW_I64, ids=repr)
def test_ints_below_i64_against_int64_min(number):
    # the ints just below INT64_MIN round to the F64 -2**63, which INT64_MIN
    # equals; they still compare below it, as Python's ints do
    cells = [-(2**63), 0, -(2**63) + 1] * 11  # (vector turns and a tail)
    check(lambda: PyExpr(np.array(cells, np.int64)), cells, int, number)
    check(lambda: PyExpr(pd.Series([-(2**63), 0], dtype="Int64")), [-(2**63), 0], int, number)


def test_ints_below_i64_against_other_i64_cells():
    # every I64 cell above INT64_MIN compares exactly with them
    cells = [-(2**63) + 1, 0, 2**63 - 1]
    for number in BELOW_I64:
        check(lambda: PyExpr(np.array(cells * 11, np.int64)), cells * 11, int, number)
