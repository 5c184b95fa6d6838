"""Logical & | ~ and their reflected and in-place forms, against numpy with
broadcasting in every layout; operands of other element types are cast to
Bool first."""
import operator
import re

import numpy as np
import pytest

from conftest import layouts
from vornix import PyExpr

rng = np.random.default_rng(5)

OPS = [operator.and_, operator.or_]


def mask(shape):
    return rng.random(shape) < 0.5


@pytest.mark.parametrize("op", OPS, ids=lambda f: f.__name__)
@pytest.mark.parametrize("sa, sb", [((4, 5), (4, 5)), ((4, 5), (5,)), ((5,), (4, 5)), ((3, 1), (1, 4)),
                                    ((3,), (1, 3)), ((2, 3, 4), (3, 1)), ((0, 3), (1, 3))], ids=str)
def test_matches_numpy_in_every_layout(op, sa, sb):
    a, b = mask(sa), mask(sb)
    want = op(a, b)
    for la in layouts(a).values():
        for lb in layouts(b).values():
            r = op(PyExpr(la), PyExpr(lb)).eval()
            assert r.dtype == "Bool"
            np.testing.assert_array_equal(r.view, want)
    a2 = a.copy()
    op(PyExpr(a), PyExpr(b)).eval()
    np.testing.assert_array_equal(a, a2)  # the operand's memory is never written


def test_inversion_and_python_operands():
    a = mask((3, 4))
    for la in layouts(a).values():
        np.testing.assert_array_equal((~PyExpr(la)).eval().view, ~a)
    np.testing.assert_array_equal((~~PyExpr(a)).eval().view, a)
    e = PyExpr(a)
    np.testing.assert_array_equal((e & True).eval().view, a)
    np.testing.assert_array_equal((True & e).eval().view, a)
    np.testing.assert_array_equal((e | False).eval().view, a)
    np.testing.assert_array_equal((a[0] | e).eval().view, a[0] | a)
    assert (~PyExpr(np.zeros((0, 2), bool))).eval().view.shape == (0, 2)


def test_in_place_forms_extend_the_receiver():
    a, b, c = mask(6), mask(6), mask(6)
    e = PyExpr(a)
    alias = e
    e &= b
    e |= c
    assert alias is e
    np.testing.assert_array_equal(e.eval().view, (a & b) | c)


def test_bytes_other_than_zero_and_one_are_true():
    raw = np.array([0, 1, 2, 255, 0, 128], np.uint8).view(np.bool_)
    b = np.array([True, True, True, True, False, False])
    assert (PyExpr(raw) & b).eval().view.tolist() == [False, True, True, True, False, False]
    assert (PyExpr(b) | raw).eval().view.tolist() == [True, True, True, True, False, True]
    assert (~PyExpr(raw)).eval().view.tolist() == [True, False, False, False, True, False]
    # the results hold 0 and 1 only
    assert set((PyExpr(raw) | raw).eval().view.view(np.uint8).tolist()) <= {0, 1}


def test_other_element_types_are_cast_to_bool():
    f = np.array([0.0, 1.0, 1.0, np.nan])
    i = np.array([1, 0, 1, 1])
    assert (PyExpr(f) & i).eval().view.tolist() == [False, False, True, False]
    assert (PyExpr(i) | f).eval().view.tolist() == [True, True, True, True]
    assert (~PyExpr(f)).eval().view.tolist() == [True, False, False, True]
    # the other operand is cast on a node of its own: its expression keeps its type
    other = PyExpr(f)
    (PyExpr(i) & other).eval()
    other.eval(inplace=True)
    assert other.dtype == "F64"
    # only the whole values 0 and 1 become booleans
    with pytest.raises(ValueError, match="can not cast 2 to bool"):
        (PyExpr(np.array([2])) & True).eval()
    with pytest.raises(ValueError, match="can not cast 2 to bool"):
        (PyExpr(np.array([True])) | np.array([2])).eval()


# Floats that are neither 0 nor 1 are refused on either side, as masks refuse
# them: the cast to Bool truncates, so 0.5 would read as False in silence
# (numpy reads any non-zero number as True).
FRACTIONS = [
    ([0.0, 0.5, 1.0], "0.5"),
    ([1.0, 1.5], "1.5"),
    ([-0.25, 0.0], "-0.25"),
    ([np.inf, 1.0], "inf"),
    ([1.0, -np.inf], "-inf"),
    ([1.0, 2.0**-1074], None),
]


@pytest.mark.parametrize("values, bad", FRACTIONS, ids=str)
@pytest.mark.parametrize("dtype", [np.float64, np.float32])
@pytest.mark.parametrize("use", [
    lambda x: PyExpr(x) & True,
    lambda x: PyExpr(np.ones(len(x), bool)) & x,
    lambda x: PyExpr(x) | False,
    lambda x: False | PyExpr(x),
    lambda x: PyExpr(np.zeros(len(x), bool)) | PyExpr(x[::-1]),
    lambda x: ~PyExpr(x),
    lambda x: ~PyExpr(x).cast("option<f64>"),
], ids=["and", "and right", "or", "ror", "or strided", "invert", "invert nullable"])
def test_fractional_operands_are_refused(values, bad, dtype, use):
    x = np.array(values, dtype=dtype)
    if dtype == np.float32 and bad is None:
        x[-1] = np.float32(2.0**-149)
    match = "can not cast " + (re.escape(bad) if bad else "0[.]0+[1-9][0-9]*") + r" to bool \(only 0 and 1"
    with pytest.raises(ValueError, match=match):
        use(x).eval()
    whole = np.nan_to_num(x.astype(np.float64)).round().clip(0, 1).astype(dtype)  # the same places, 0 and 1 only
    got = use(whole).eval().view
    assert got.dtype == np.bool_
    np.testing.assert_array_equal(got, use(whole.astype(bool)).eval().view)


def test_incompatible_shapes_are_refused():
    with pytest.raises(ValueError, match=r"^and: .*incompatible shapes: the shapes \(2, 3\) and \(2,\)"):
        (PyExpr(mask((2, 3))) & mask(2)).eval()
