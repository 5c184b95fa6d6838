"""Minimal cases reduced from random call chains over the PyExpr methods (random
element types, shapes and layouts), run under AddressSanitizer and UBSan: each
row is a call that once read or moved memory it did not own, or failed in an
unclear way.  In a plain build most of these pass by luck; the sanitizer build
turns the old fault into a report."""
import numpy as np
import pytest

import vornix
from vornix import PyExpr


def empty_reversed(shape, dtype=np.float64):
    # A computed result over this keeps the reversed strides but has no buffer.
    return np.zeros(0, dtype).reshape(shape)[::-1]


# (call on the engine, the same on numpy)
EMPTY_CASES = [
    ("last of an empty reversed result",
     lambda: PyExpr(empty_reversed((8, 0), np.int32)[::2]).sqrt().last(),
     lambda: np.sqrt(empty_reversed((8, 0), np.int32)[::2])[-1]),
    ("first of an empty reversed result",
     lambda: PyExpr(empty_reversed((4, 0, 3))).sin().first(),
     lambda: np.sin(empty_reversed((4, 0, 3)))[0]),
    ("subscript of an empty reversed result",
     lambda: PyExpr(empty_reversed((5, 0))).abs()[2],
     lambda: np.abs(empty_reversed((5, 0)))[2]),
    ("put_mask on the last axis of an empty reversed array",
     lambda: PyExpr(empty_reversed((10, 0, 1, 2), np.int32)[:, ::-1]).put_mask(
         np.zeros((10, 0, 1, 2), bool), 1.0, axis=3),
     lambda: empty_reversed((10, 0, 1, 2), np.int32)[:, ::-1].copy()),
    ("put_mask of a 1-d mask over an empty reversed array",
     lambda: PyExpr(empty_reversed((7, 4, 0, 7))).put_mask(np.ones(7, bool), 1.0),
     lambda: empty_reversed((7, 4, 0, 7)).copy()),
    ("put_mask of an empty value cast to the type of an empty index result",
     lambda: PyExpr(np.zeros(0))._get_unique_idx().put_mask(PyExpr(np.zeros(0)) > 0, PyExpr(np.zeros(0))),
     lambda: np.zeros(0, np.uint64)),
]


@pytest.mark.parametrize("name, call, want", EMPTY_CASES, ids=[c[0] for c in EMPTY_CASES])
def test_empty_views_without_a_buffer(name, call, want):
    got = call().eval().view
    expected = want()
    assert got.shape == expected.shape
    assert got.dtype == expected.dtype


# A list item that is no expression: the item's own message, without the engine's diagnostic wrapper.
@pytest.mark.parametrize("items, message", [
    ([1, None], "Not support this type of Pyobject <class 'NoneType'>"),
    ([1, 2 + 3j], "Not support this type of Pyobject <class 'complex'>: complex numbers are not supported"),
    ([np.zeros(2, complex)],
     "Not support this type of Pyobject: complex numbers are not supported: numpy array of dtype complex128"),
])
def test_list_items_that_are_no_expression(items, message):
    with pytest.raises(ValueError) as info:
        vornix.parse_expr_list(items)
    assert str(info.value) == message
    with pytest.raises(ValueError) as info:
        PyExpr(np.arange(3.0))._get_left_join_idx(None, items).eval()
    assert "StrError" not in str(info.value)


def test_sort_of_more_rows_than_memory_holds():
    with pytest.raises(MemoryError, match="^Unable to allocate .* for 4611686018427387904 elements of 8 bytes$"):
        PyExpr(1.0).broadcast((2**62,)).sort(by=1.0).eval()


# A lane of more blocks than memory holds partial sums for: the reductions say how much
# they asked for, as the sort does.
@pytest.mark.parametrize("reduce", [
    lambda e: e.sum(), lambda e: e.mean(par=True), lambda e: e.max(), lambda e: e.var(),
    lambda e: e.prod(), lambda e: e.skew(),
], ids=["sum", "mean par", "max", "var", "prod", "skew"])
@pytest.mark.parametrize("shape", [(2**62,), (2**63 - 1, 1)], ids=["1-d", "column"])
def test_reductions_of_more_blocks_than_memory_holds(reduce, shape):
    with pytest.raises(MemoryError, match=r"^Unable to allocate .* for \d+ elements of \d+ bytes$"):
        reduce(PyExpr(1.0).broadcast(shape)).eval()
