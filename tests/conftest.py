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
