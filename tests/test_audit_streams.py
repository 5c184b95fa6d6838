"""Streaming element-wise walks and lane folds on element types other than
float64, against numpy, in every layout and every vector width: the extremes
of plain integers (I64, I32, Usize), the predicates of integer arrays (one
answer for every cell), and ~ of numpy bool arrays, whose bytes may be
other than 0 and 1."""
import numpy as np
import pytest

import vornix
from vornix import PyExpr

from conftest import in_every_width

I64_MIN, I64_MAX = np.iinfo(np.int64).min, np.iinfo(np.int64).max
I32_MIN, I32_MAX = np.iinfo(np.int32).min, np.iinfo(np.int32).max
U64_MAX = np.iinfo(np.uint64).max

# lengths about the fold's blocks (8192 positions), its eight packs of 64
# bytes and the heads before a cache line
LENGTHS = [1, 2, 7, 8, 15, 16, 31, 63, 64, 65, 127, 129, 257, 1000, 8191, 8192, 8193, 20011]


def off_line(a, nbytes):
    """A copy of a whose first cell lies nbytes past a 64-byte boundary."""
    raw = np.empty(a.nbytes + 128, np.uint8)
    s = (-raw.ctypes.data) % 64 + nbytes
    b = raw[s:s + a.nbytes].view(a.dtype).reshape(a.shape)
    b[...] = a
    return b


def int_cells(dtype, n, seed, where_extreme=None):
    """Random cells of dtype with the type's limits and zeros among them; the
    extreme of the lane at `where_extreme` (a position) when given."""
    rs = np.random.default_rng(seed)
    info = np.iinfo(dtype)
    if dtype == np.uint64:
        a = rs.integers(0, 2**63, n, dtype=np.uint64) | (rs.integers(0, 2, n, dtype=np.uint64) << np.uint64(63))
    else:
        a = rs.integers(info.min, info.max, n, dtype=dtype, endpoint=True)
    k = max(1, n // 50)
    a[rs.integers(0, n, k)] = 0
    a[rs.integers(0, n, k)] = info.min
    a[rs.integers(0, n, k)] = info.max
    if where_extreme is not None:
        # a narrow range but for one far value: the extreme is found in one place
        a = rs.integers(-5, 6, n).astype(dtype) if dtype != np.uint64 else rs.integers(5, 16, n).astype(dtype)
        a[where_extreme] = info.max if where_extreme % 2 else info.min
    return a


def as_expr(a):
    """A PyExpr over a's cells (Usize through the cast of their int64 bits)."""
    if a.dtype == np.uint64:
        return PyExpr(a.view(np.int64)).cast("usize")
    return PyExpr(a)


DTYPE_NAMES = {np.dtype(np.int64): "I64", np.dtype(np.int32): "I32", np.dtype(np.uint64): "Usize"}


def extremes(a, axis):
    def every_form():
        out = []
        for op in ("max", "min"):
            e = getattr(as_expr(a), op)(axis=axis).eval()
            v = e.view
            # (a 0-d result is handed out as a Python int)
            out.append((e.dtype, np.array(v, dtype=a.dtype) if isinstance(v, int) else np.asarray(v).copy()))
        return out

    return in_every_width(every_form)


def check_extremes(a, axis=0):
    want = [a.max(axis=axis), a.min(axis=axis)]
    for got in extremes(a, axis):
        for (dtype, g), w in zip(got, want):
            assert dtype == DTYPE_NAMES[a.dtype] and g.shape == np.shape(w), (dtype, a.dtype, g.shape)
            if g.dtype != a.dtype:
                g = g.view(a.dtype)  # Usize cells handed out as int64 bits
            assert np.array_equal(g, w)


@pytest.mark.parametrize("dtype", [np.int64, np.int32, np.uint64])
@pytest.mark.parametrize("n", LENGTHS)
def test_integer_extremes_against_numpy(dtype, n):
    a = int_cells(dtype, n, n)
    check_extremes(a)
    check_extremes(a[::-1])
    if n > 2:
        check_extremes(a[::3])
        check_extremes(a[::-2])


@pytest.mark.parametrize("dtype", [np.int64, np.int32, np.uint64])
@pytest.mark.parametrize("n", [9, 100, 8200, 20011])
def test_integer_extremes_found_anywhere(dtype, n):
    # the one far value at every kind of place: the head before a cache line,
    # inside the packs, a block's end, the tail
    for at in sorted({p for p in (0, 1, 3, 7, 8, 15, 63, 64, n // 2, 8191 % n, 8192 % n, n - 9, n - 2, n - 1) if p < n}):
        a = int_cells(dtype, n, at, where_extreme=at)
        check_extremes(a)
        check_extremes(a[::-1])


@pytest.mark.parametrize("dtype", [np.int64, np.int32, np.uint64])
@pytest.mark.parametrize("offset", [0, 8, 16, 24, 32, 40, 48, 56])
def test_integer_extremes_off_a_cache_line(dtype, offset):
    if offset % np.dtype(dtype).itemsize:
        pytest.skip("not a whole cell")
    for n in (5, 70, 9001):
        a = off_line(int_cells(dtype, n, offset + n), offset)
        check_extremes(a)
        check_extremes(a[1:])
        check_extremes(a[::-1])


@pytest.mark.parametrize("dtype", [np.int64, np.int32, np.uint64])
def test_integer_extremes_of_panels(dtype):
    for shape in [(3, 5), (40, 300), (300, 40), (2, 9000), (9000, 2), (1, 17), (17, 1)]:
        a = int_cells(dtype, shape[0] * shape[1], shape[0]).reshape(shape)
        for v in (a, np.asfortranarray(a), a[::-1, ::2], a.T):
            for axis in (0, 1):
                check_extremes(v, axis)


@pytest.mark.parametrize("dtype", [np.int64, np.int32, np.uint64])
def test_integer_extremes_of_one_value_and_of_nothing(dtype):
    check_extremes(np.array([np.iinfo(dtype).min], dtype=dtype))
    check_extremes(np.array([np.iinfo(dtype).max], dtype=dtype))
    for op in ("max", "min"):
        with pytest.raises(ValueError):
            getattr(as_expr(np.array([], dtype=dtype)), op)().eval()


PREDICATES = {"is_nan": np.isnan, "not_nan": lambda x: ~np.isnan(x), "is_finite": np.isfinite, "is_inf": np.isinf}


def integer_layouts(dtype, seed):
    a = int_cells(dtype, 6 * 70, seed)
    m = a.reshape(6, 70)
    return [a, a[::-1], a[::3], a[:1], a[:0], off_line(a, 8)[1:], m, np.asfortranarray(m), m[::2, ::-3], m.T,
            m[:, :0], np.array(a[5])]


@pytest.mark.parametrize("name", sorted(PREDICATES))
@pytest.mark.parametrize("dtype", [np.int64, np.int32, np.uint64])
def test_integer_predicates_against_numpy(name, dtype):
    for v in integer_layouts(dtype, 7):
        want = PREDICATES[name](v.astype(np.float64))
        for got in in_every_width(lambda: np.asarray(getattr(as_expr(v), name)().eval().view).copy()):
            assert got.dtype == np.bool_ and got.shape == want.shape
            assert np.array_equal(got, want), (name, v.shape, v.strides)
            assert got.view(np.uint8).max(initial=0) <= 1


def test_integer_predicates_keep_the_layout_of_a_block():
    m = np.asfortranarray(np.arange(12, dtype=np.int64).reshape(3, 4))
    got = PyExpr(m).is_nan().eval().view
    assert got.flags.f_contiguous and not got.flags.c_contiguous
    got = PyExpr(m[::-1]).not_nan().eval().view
    assert got.strides[0] < 0 and got.all()


def odd_bools(n, seed):
    """numpy bools whose bytes are 0, 1 and others (2, 128, 255)."""
    rs = np.random.default_rng(seed)
    b = rs.integers(0, 2, n).astype(np.uint8)
    b[rs.integers(0, n, max(1, n // 20))] = rs.choice(np.array([2, 128, 255], np.uint8), max(1, n // 20))
    return b.view(np.bool_)


def bool_layouts(seed, n=6 * 91):
    clean = np.random.default_rng(seed).random(n) < 0.5
    odd = odd_bools(n, seed)
    out = []
    for a in (clean, odd):
        m = a.reshape(6, 91)
        out += [a, a[::-1], a[::3], a[::-7], a[1:], a[:0], m, np.asfortranarray(m), m[::2, ::-3], m.T, np.array(a[3])]
    return out


def test_invert_of_numpy_bools_against_numpy():
    for v in bool_layouts(3):
        want = ~(v.view(np.uint8) != 0) if v.ndim else ~np.bool_(v.view(np.uint8) != 0)
        for got in in_every_width(lambda: np.asarray((~PyExpr(v)).eval().view).copy()):
            assert got.dtype == np.bool_ and got.shape == np.shape(want)
            assert np.array_equal(got.view(np.uint8), np.asarray(want).view(np.uint8)), (v.shape, v.strides)


@pytest.mark.parametrize("n", [(12 << 20) - 64, (12 << 20) + 64 + 3])
def test_invert_of_large_bools_on_both_sides_of_streaming(n):
    # outputs that span 24 MiB with their operand are streamed past the caches
    v = odd_bools(n, 5)[1:]
    want = (v.view(np.uint8) == 0).view(np.bool_)
    got = (~PyExpr(v)).eval().view
    assert got.dtype == np.bool_ and got.shape == want.shape
    assert np.array_equal(got.view(np.uint8), want.view(np.uint8))
    m = (v.view(np.uint8) != 0).view(np.bool_)
    assert np.array_equal((~PyExpr(m)).eval().view.view(np.uint8), want.view(np.uint8))
    assert vornix._selftest("vector") in (0, 1)


def float_cells(dtype, n, seed):
    """Random floats of dtype with NaN (both signs), infinities, -0 and the type's limits."""
    rs = np.random.default_rng(seed)
    a = rs.standard_normal(n).astype(dtype)
    info = np.finfo(dtype)
    specials = np.array([np.nan, -np.nan, np.inf, -np.inf, -0.0, 0.0, info.max, -info.max, info.tiny, info.smallest_subnormal], dtype)
    k = max(1, n // 8)
    a[rs.integers(0, n, k)] = rs.choice(specials, k)
    return a


@pytest.mark.parametrize("name", sorted(PREDICATES))
@pytest.mark.parametrize("dtype", [np.float32, np.float64])
def test_float_predicates_against_numpy(name, dtype):
    for n in (1, 31, 32, 33, 95, 1000, 4099):
        a = float_cells(dtype, n, n)
        m = float_cells(dtype, 6 * 70, n).reshape(6, 70)
        for v in (a, a[::-1], a[::3], off_line(a, 4)[1:] if dtype == np.float32 else off_line(a, 8)[1:], a[:0], m,
                  np.asfortranarray(m), m[::2, ::-3], m.T):
            want = PREDICATES[name](v)
            for got in in_every_width(lambda: np.asarray(getattr(PyExpr(v), name)().eval().view).copy()):
                assert got.dtype == np.bool_ and got.shape == want.shape
                assert np.array_equal(got, want), (name, v.shape, v.strides)
                assert got.view(np.uint8).max(initial=0) <= 1


@pytest.mark.parametrize("n", [(8 << 20) - 64, (8 << 20) + 64 + 3])
def test_and_or_of_large_bools_on_both_sides_of_streaming(n):
    x = odd_bools(n, 6)[1:]
    y = odd_bools(n, 7)[:-1]
    xb, yb = x.view(np.uint8) != 0, y.view(np.uint8) != 0
    assert np.array_equal((PyExpr(x) & y).eval().view.view(np.uint8), (xb & yb).view(np.uint8))
    assert np.array_equal((PyExpr(x) | y).eval().view.view(np.uint8), (xb | yb).view(np.uint8))
