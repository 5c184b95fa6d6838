import numpy as np
import pytest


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


def in_both_walks(every_form):
    """every_form() from the vector walks and from the scalar ones."""
    import vornix

    vector = every_form()
    vornix._selftest("scalar")
    try:
        return vector, every_form()
    finally:
        vornix._selftest("vector")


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
