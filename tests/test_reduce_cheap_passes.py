"""Reductions whose blocks are first folded by a cheap pass: float extremes
down the rows of panels (a lane the pass cannot decide is read again, a chunk
of rows at a time), and integer sums, which wrap in the element's width in
any order.  Checked against numpy on random data in every layout and walk."""
import warnings

import numpy as np
import pytest

from conftest import in_every_width, layouts, unaligned
from vornix import PyExpr

CELLS = {
    "negative": lambda rs, n: -rs.random(n) - 0.5,
    "positive": lambda rs, n: rs.random(n) + 0.5,
    "signed zeros": lambda rs, n: np.where(rs.random(n) < 0.5, 0.0, -0.0),
    "-0 only": lambda rs, n: np.full(n, -0.0),
    "+0 only": lambda rs, n: np.full(n, 0.0),
    "missing": lambda rs, n: np.full(n, np.nan),
    "-inf, missing": lambda rs, n: np.where(rs.random(n) < 0.5, -np.inf, np.nan),
    "+inf, missing": lambda rs, n: np.where(rs.random(n) < 0.5, np.inf, np.nan),
    "mixed": lambda rs, n: rs.choice([-1.5, -0.0, 0.0, 2.5, np.nan, np.inf, -np.inf], n),
}


def panel(rows, lanes, seed):
    """Each lane a run of segments of one kind of cell each (see CELLS), the
    segments as long as a few rows or as several chunks of the walk, so that a
    lane may be undecided in one chunk and decided in the next, or the reverse."""
    rs = np.random.default_rng(seed)
    kinds = list(CELLS.values())
    a = np.empty((rows, lanes))
    for j in range(lanes):
        seg = int(rs.choice([3, 8, 33, 200, rows]))
        for r0 in range(0, rows, seg):
            n = min(seg, rows - r0)
            a[r0:r0 + n, j] = kinds[rs.integers(len(kinds))](rs, n)
        a[rs.random(rows) < 0.05, j] = np.nan
    return a


def extreme(a, f):
    """numpy's nanmax / nanmin along axis 0 with the tie rule of zeros: max
    prefers +0 to -0, min -0 to +0; a lane without a value is NaN."""
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)
        want = np.nanmax(a, axis=0) if f == "max" else np.nanmin(a, axis=0)
    has_plus = ((a == 0) & ~np.signbit(a)).any(axis=0)
    has_minus = ((a == 0) & np.signbit(a)).any(axis=0)
    negative = has_minus if f == "min" else ~has_plus
    return np.where(want == 0, np.where(negative, -0.0, 0.0), want).astype(a.dtype)


def offset_layouts(a):
    """layouts(a), plus copies starting 8, 24 and 40 bytes into a buffer (rows no
    longer start at a cache line)."""
    out = layouts(a)
    for k in (1, 3, 5):
        flat = np.empty(a.size + 8, dtype=a.dtype)[k:k + a.size]
        flat[...] = a.reshape(-1)
        out[f"offset {k}"] = flat.reshape(a.shape)
    return out


# rows x lanes about the walk's cut-offs: rows of 256 bytes and narrower (the
# eight partials below it), chunks of 256 KiB of rows (1024 rows of 32 doubles,
# 32 of 1000, 8 of a group of 4096 lanes), lanes past a whole pack, walks of
# more rows than the cheap step takes
@pytest.mark.parametrize("rows, lanes, dtype", [
    (2100, 32, np.float64), (1500, 31, np.float64), (2100, 64, np.float32), (1100, 63, np.float32),
    (100, 1000, np.float64), (97, 1003, np.float64), (30, 4100, np.float64), (9, 4096, np.float64),
    (70, 2000, np.float32), (1025, 33, np.float64), (8200, 40, np.float64),
    (1600, 600, np.float64), (2100, 600, np.float64),  # either side of 8 MiB of rows a walk
])
def test_extremes_down_panel_rows_match_numpy(rows, lanes, dtype):
    a = panel(rows, lanes, rows * 31 + lanes).astype(dtype)
    for f in ("max", "min"):
        want = extreme(a, f)
        for label, arr in offset_layouts(a).items():
            def run():
                return [np.asarray(getattr(PyExpr(arr), f)(axis=0, par=par).eval().view) for par in (False, True)]

            for got in (g for walk in in_every_width(run) for g in walk):
                assert got.dtype == want.dtype and got.tobytes() == want.tobytes(), (f, label)


def test_extremes_of_columns_read_in_place_match_numpy():
    """Columns a few cells apart (a slice of a wider panel) are read where they lie."""
    a = panel(300, 600, 5)
    for step in (2, 3, -2):
        wide = np.repeat(a, abs(step), axis=1)
        arr = wide[:, ::step] if step > 0 else wide[:, ::-1][:, ::-step][:, ::-1]
        for f in ("max", "min"):
            got = np.asarray(getattr(PyExpr(arr), f)(axis=0).eval().view)
            assert got.tobytes() == extreme(np.ascontiguousarray(arr), f).tobytes(), (step, f)


def wrapping_ints(n, dtype, seed):
    """Integers near the type's limits and small ones: sums wrap many times."""
    rs = np.random.default_rng(seed)
    info = np.iinfo(dtype)
    pools = [rs.integers(-1000, 1000, n) if info.min < 0 else rs.integers(0, 1000, n),
             rs.integers(info.min, info.max, n, endpoint=True, dtype=dtype),
             dtype(info.max) - rs.integers(0, 3, n).astype(dtype)]
    return np.choose(rs.integers(0, 3, n), [p.astype(dtype) for p in pools])


def expr(arr):
    """Usize cells come from int64 ones of the same bits (a C-order copy)."""
    return PyExpr(arr.view(np.int64)).cast("usize") if arr.dtype == np.uint64 else PyExpr(arr)


# lengths about the short lanes (32), a pass of eight packs (64 cells of eight
# bytes with AVX-512), a block (8192) and several blocks
@pytest.mark.parametrize("dtype", [np.int64, np.int32, np.uint64], ids=lambda d: d.__name__)
@pytest.mark.parametrize("n", [1, 31, 33, 63, 64, 65, 130, 8191, 8193, 50_000])
def test_integer_sums_wrap_as_numpy_in_every_layout(dtype, n):
    a = wrapping_ints(n, dtype, n)
    want = a.sum(dtype=dtype)
    for label, arr in offset_layouts(a).items():
        def run():
            return [int(np.asarray(expr(arr).sum(par=par).eval().view)) for par in (False, True)]

        for got in (g for walk in in_every_width(run) for g in walk):
            assert got == int(want), (label, got, want)


@pytest.mark.parametrize("dtype", [np.int64, np.int32, np.uint64], ids=lambda d: d.__name__)
@pytest.mark.parametrize("shape", [(9, 40), (40, 9), (3, 8193), (1000, 70), (70, 1000), (4, 5, 300)])
def test_integer_sums_of_lanes_wrap_as_numpy_in_every_layout(dtype, shape):
    a = wrapping_ints(int(np.prod(shape)), dtype, sum(shape)).reshape(shape)
    for axis in range(a.ndim):
        want = a.sum(axis=axis, dtype=dtype)
        for label, arr in offset_layouts(a).items():
            for par in (False, True):
                got = np.asarray(expr(arr).sum(axis=axis, par=par).eval().view)
                assert got.dtype == dtype and np.array_equal(got, want), (label, axis, par)


# Walks of 64 MiB and more read from memory and leave the fetching to the
# processor: the same blocks, partials and bits as walks from the cache.
FAR_CELLS = 2**23 + 37  # eight-byte cells: just past 64 MiB


@pytest.mark.parametrize("dtype,f", [(np.int64, "sum"), (np.uint64, "sum"), (np.int32, "sum"), (np.int64, "max"),
                                     (np.int32, "min"), (np.float64, "max"), (np.float64, "min")],
                         ids=lambda x: getattr(x, "__name__", x))
def test_reductions_of_walks_from_memory_match_numpy(dtype, f):
    n = FAR_CELLS * 8 // np.dtype(dtype).itemsize
    if np.dtype(dtype).kind == "f":
        a = panel(n, 1, 7).reshape(-1)
        want = extreme(a, f)
    else:
        a = wrapping_ints(n, dtype, 7)
        want = a.sum(dtype=dtype) if f == "sum" else getattr(a, f)()
    forms = {"C": a, "reversed": a[::-1], "unaligned": unaligned(a)}
    for label, arr in forms.items():
        def run():
            return [np.asarray(getattr(expr(arr), f)(par=par).eval().view) for par in (False, True)]

        for got in (g for walk in in_every_width(run) for g in walk):
            if a.dtype.kind == "f":
                assert got.tobytes() == np.asarray(want).tobytes(), (label, got, want)  # the sign of a zero too
            else:
                assert int(got) == int(want), (label, got, want)
