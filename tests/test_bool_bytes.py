"""numpy bool arrays whose bytes hold values other than 0 and 1 (made
through a uint8 view), in every layout, read by the logic and by every other
reader of bools: each reads a non-zero byte as true, as numpy does, and
gives 0 / 1."""
import numpy as np
import pytest

import vornix
from conftest import in_every_width, layouts
from vornix import PyExpr


def raw_bools(shape, seed):
    """Bools whose true bytes are any of 1..255, a third of them 0."""
    r = np.random.default_rng(seed)
    n = int(np.prod(shape, dtype=np.int64))
    raw = np.where(r.integers(0, 3, n) == 0, 0, r.integers(1, 256, n)).astype(np.uint8).reshape(shape)
    return raw


def bool_layouts(shape, seed):
    """(name, numpy bool view of raw bytes, truth of each) over every layout."""
    raw = raw_bools(shape, seed)
    return [(name, v.view(np.bool_), v != 0) for name, v in layouts(raw).items()]


SHAPES = {"0-d": (), "empty": (0,), "empty rows": (0, 3), "1": (1,), "101": (101,), "1000": (1000,),
          "4 x 37": (4, 37), "130 x 3": (130, 3)}


def along(f, truth):
    """numpy's reduction as vornix's runs it: along the first axis, or the
    one value of a 0-d array."""
    return f(truth, axis=0) if truth.ndim else f(truth)


# (name, what vornix computes from the bools m, the numpy operand x and the
# other bools y, what numpy gives from their truth)
READERS = [
    ("~", lambda m, x, y: ~PyExpr(m), lambda t, x, y: ~t),
    ("&", lambda m, x, y: PyExpr(m) & PyExpr(y), lambda t, x, y: t & y),
    ("| numpy", lambda m, x, y: PyExpr(y) | m, lambda t, x, y: y | t),
    ("& itself", lambda m, x, y: PyExpr(m) & m, lambda t, x, y: t),
    ("any", lambda m, x, y: PyExpr(m).any(), lambda t, x, y: along(np.any, t)),
    ("all", lambda m, x, y: PyExpr(m).all(), lambda t, x, y: along(np.all, t)),
    ("sum", lambda m, x, y: PyExpr(m).cast("i64").sum(), lambda t, x, y: along(np.sum, t)),
    ("count", lambda m, x, y: PyExpr(m).count_value(True), lambda t, x, y: along(np.count_nonzero, t)),
    ("as f64", lambda m, x, y: PyExpr(m).cast("f64"), lambda t, x, y: t.astype(np.float64)),
    ("itself", lambda m, x, y: PyExpr(m), lambda t, x, y: t),
    ("where_ PyExpr", lambda m, x, y: PyExpr(x).where_(PyExpr(m), -1.0), lambda t, x, y: np.where(t, x, -1.0)),
    ("where_ numpy", lambda m, x, y: PyExpr(x).where_(m, -1.0), lambda t, x, y: np.where(t, x, -1.0)),
    ("module where_", lambda m, x, y: vornix.where_(m, x, 2.0), lambda t, x, y: np.where(t, x, 2.0)),
    ("put_mask", lambda m, x, y: PyExpr(x).put_mask(m, 9.0), lambda t, x, y: np.where(t, 9.0, x)),
    ("after ~", lambda m, x, y: (lambda e: (~e, e.any())[1])(PyExpr(m)), lambda t, x, y: along(np.any, t)),
]


@pytest.mark.parametrize("shape", SHAPES.values(), ids=SHAPES.keys())
def test_every_reader_of_bools_reads_stray_bytes_as_true(shape):
    r = np.random.default_rng(3)
    # (numpy's Fortran copy of a 0-d array has one axis: the operands take its shape)
    cases = [(name, m, t, r.random(m.shape), r.random(m.shape) < 0.5, m.view(np.uint8).copy())
             for name, m, t in bool_layouts(shape, len(shape) * 7 + sum(shape))]

    def every_form():
        out = []
        for _, m, _, x, y, _ in cases:
            for _, mine, _ in READERS:
                got = mine(m, x, y).eval().view
                out.append(np.asarray(got))
        return out

    want = [np.asarray(theirs(t, x, y)) for _, _, t, x, y, _ in cases for _, _, theirs in READERS]
    names = [f"{case[0]} {reader}" for case in cases for reader, _, _ in READERS]
    for got_all in in_every_width(every_form):
        for got, w, name in zip(got_all, want, names):
            assert got.shape == w.shape, name
            if got.dtype == np.bool_:
                assert got.view(np.uint8).max(initial=0) <= 1, name
            np.testing.assert_array_equal(got, w, err_msg=name)
    for _, m, _, _, _, before in cases:
        np.testing.assert_array_equal(m.view(np.uint8), before)  # numpy's bytes are never written


def test_filter_by_stray_bytes():
    for _, m, t in bool_layouts((257,), 11):
        x = np.arange(257.0)
        np.testing.assert_array_equal(PyExpr(x).filter(m).eval().view, x[t])
        np.testing.assert_array_equal(PyExpr(x).filter(PyExpr(m)).eval().view, x[t])
