import numpy as np
import pytest

from oracles import same_bits


@pytest.fixture(scope="session")
def Panic():
    """The exception type that engine panics become."""
    import vornix

    return vornix.PanicException


def layouts(a):
    """The same values in several memory layouts: C, Fortran, reversed, strided."""
    a = np.asarray(a)
    out = {"c": np.ascontiguousarray(a), "f": np.asfortranarray(a)}
    if a.ndim >= 1:
        rev = np.ascontiguousarray(a[::-1])[::-1]
        out["reversed"] = rev
        big = np.repeat(a, 2, axis=-1)
        out["strided"] = big[..., ::2] if a.shape[-1] else a
    return out


def layouts_all_axes(a):
    """layouts(a), plus the values reversed along every axis and strided along every axis."""
    a = np.asarray(a)
    out = layouts(a)
    if a.ndim >= 1:
        every = (slice(None, None, -1),) * a.ndim
        out["reversed every axis"] = np.ascontiguousarray(a[every])[every]
        big = np.zeros(tuple(2 * n for n in a.shape), dtype=a.dtype)
        big[(slice(None, None, 2),) * a.ndim] = a
        out["strided every axis"] = big[(slice(None, None, 2),) * a.ndim]
    return out


def wide_ints(shape, dtype, seed):
    """Integers of every size: small ones, ones past 2^51 and 2^53 (where a
    double rounds) and ones at the type's limits (where a difference leaves
    the type)."""
    r = np.random.default_rng(seed)
    info = np.iinfo(dtype)
    n = int(np.prod(shape))
    pools = [r.integers(-1000, 1000, n), r.integers(info.min, info.max, n, endpoint=True),
             info.max - r.integers(0, 3, n), info.min + r.integers(0, 3, n)]
    if info.bits == 64:
        pools += [2**51 + r.integers(-3, 3, n), -(2**51) + r.integers(-3, 3, n), 2**53 + r.integers(-9, 9, n)]
    pick = r.integers(0, len(pools), n)
    return np.choose(pick, [p.astype(dtype) for p in pools]).reshape(shape)


def ints_about_2_51(shape, seed):
    """I64 cells mostly below 2^51 in magnitude, where packs convert to
    doubles in their quick form, about one in sixteen just either side of
    +-2^51, past 2^53 or at the type's ends: packs of every mix of the two."""
    r = np.random.default_rng(seed)
    n = int(np.prod(shape))
    edges = np.array([2**51 - 1, 2**51, 2**51 + 1, -(2**51), -(2**51) - 1, -(2**51) + 1, 2**53 + 1, -(2**53) - 3,
                      2**63 - 1, -(2**63), 2**62 + 12345], dtype=np.int64)
    a = r.integers(-(2**50), 2**50, n)
    a[r.random(n) < 0.5] //= 2**40  # small ones too
    at = r.random(n) < 1 / 16
    a[at] = r.choice(edges, int(at.sum()))
    return a.reshape(shape)


def unaligned(a):
    """a copied to an address one byte past an element boundary."""
    raw = np.zeros(a.nbytes + 1, np.uint8)
    u = raw[1:].view(a.dtype).reshape(a.shape)
    u[...] = a
    return u


def in_both_walks(every_form):
    """every_form() from the vector walks and from the scalar ones."""
    import vornix

    vector = every_form()
    vornix._selftest("scalar")
    try:
        return vector, every_form()
    finally:
        vornix._selftest("vector")


def in_every_width(every_form):
    """every_form() from the widest vector walks, from the scalar ones and from
    walks no wider than AVX2 (the same as the widest where the processor has no
    AVX-512)."""
    import vornix

    widest, scalar = in_both_walks(every_form)
    vornix._selftest("avx2")
    try:
        avx2 = every_form()
    finally:
        vornix._selftest("vector")
    return widest, scalar, avx2


def small_cells(shape, dtype, seed, lo, span):
    """Whole numbers lo .. lo + span - 1 (exact window sums and products) of an
    element type; floats about 20% missing and 3% infinite."""
    rs = np.random.default_rng(seed)
    r = rs.integers(0, 100, shape)
    a = (lo + rs.integers(0, span, shape)).astype(np.float64)
    if np.issubdtype(dtype, np.floating):
        a = np.where(r < 20, np.nan, np.where(r < 22, np.inf, np.where(r < 23, -np.inf, a)))
    return a.astype(dtype)


def window_sweep(dtype, lo, span):
    """(values, window, min_periods, axis) over the rolling sweeps' cases: small
    whole numbers of an element type in one, two and three dimensions, windows
    of one value to longer than the lane, min_periods 0 (empty windows) to 3."""
    for seed, shape in enumerate([(40,), (6, 17), (3, 4, 11)]):
        a = small_cells(shape, dtype, seed, lo, span)
        for window in (1, 2, 3, 7, 100):
            for minp in (0, 1, 3):
                for axis in range(a.ndim):
                    yield a, window, minp, axis


def special_values(shape, dtype, seed=0):
    """Normal values about 15% missing, 5% +inf, 5% -inf, with runs of each;
    along the last axis a lane all missing, one all +inf and one all -inf, and
    along the first a row all missing and a row all +inf.  Integer types:
    small whole numbers (exact in every reference) with many ties."""
    rs = np.random.default_rng(seed + 97 * len(shape) + sum(shape))
    if np.issubdtype(dtype, np.integer):
        return rs.integers(-6, 7, shape).astype(dtype)
    a = rs.normal(0, 3, shape).round(2)
    r = rs.random(shape)
    a[r < 0.15] = np.nan
    a[(r >= 0.15) & (r < 0.2)] = np.inf
    a[(r >= 0.2) & (r < 0.25)] = -np.inf
    flat = a.reshape(-1)
    if flat.size > 20:
        flat[3:9], flat[9:12], flat[12:15] = np.inf, np.nan, -np.inf
    if a.ndim >= 2 and a.shape[-1] > 3:
        a[..., 1], a[..., 2], a[..., 3] = np.nan, np.inf, -np.inf
    if a.ndim >= 2 and a.shape[0] > 3:
        a[1], a[2] = np.nan, np.inf
    return a.astype(dtype)


def every_layout(a):
    """label -> (array, the contiguous values vornix must give the same bits for)."""
    c = np.ascontiguousarray(a)
    every = (slice(None, None, -1),) * a.ndim
    out = {
        "C": c,
        "F": np.asfortranarray(a),
        "strided first axis": np.repeat(a, 2, axis=0)[::2],
        "strided last axis": np.repeat(a, 2, axis=-1)[..., ::2],
        "negative first axis": np.ascontiguousarray(a[::-1])[::-1],
        "negative every axis": np.ascontiguousarray(a[every])[every],
    }
    out = {label: (arr, c) for label, arr in out.items()}
    if a.shape[0]:
        b = np.broadcast_to(a[:1], a.shape)  # a zero stride along the first axis
        out["broadcast"] = (b, np.ascontiguousarray(b))
    return out


def read(e):
    return np.asarray(e.value())


def check_every_layout(call, a, axis, want=None, rtol=1e-9, atol=1e-9):
    """call(expr, axis, par) in every layout and both par, and from the
    scalar walks: the bits of the contiguous values' result, and want's values
    (float32 to its precision)."""
    from vornix import PyExpr

    if a.dtype == np.float32:
        rtol = atol = max(rtol, 1e-5)
    base, scalar = in_both_walks(lambda: read(call(PyExpr(np.ascontiguousarray(a)), axis, False)))
    assert same_bits(base, scalar), ("scalar walks", axis, base, scalar)
    for label, (arr, plain) in every_layout(a).items():
        ref = base if label != "broadcast" else read(call(PyExpr(plain), axis, False))
        for par in (False, True):
            got = read(call(PyExpr(arr), axis - a.ndim if par else axis, par))
            assert same_bits(got, ref), (label, par, axis, got, ref)
    if want is not None:
        np.testing.assert_allclose(np.asarray(base, dtype=np.float64), want, rtol=rtol, atol=atol,
                                   err_msg=f"axis={axis}")


def guarded_bytes(pages):
    """A numpy uint8 array over `pages` pages between two pages that may not
    be read: a read past either end of it faults."""
    import ctypes
    import mmap

    page = mmap.PAGESIZE
    buf = mmap.mmap(-1, (pages + 2) * page)
    base = ctypes.addressof(ctypes.c_char.from_buffer(buf))
    libc = ctypes.CDLL(None, use_errno=True)
    libc.mprotect.argtypes = [ctypes.c_void_p, ctypes.c_size_t, ctypes.c_int]
    for at in (base, base + (pages + 1) * page):
        assert libc.mprotect(at, page, 0) == 0
    _GUARDED.append(buf)  # the guard pages stay for the life of the process
    return np.frombuffer(buf, np.uint8, pages * page, page)


_GUARDED = []
