import numpy as np
import pytest


def panic_type():
    """The exception type that engine panics become."""
    import vornix

    try:
        vornix.PyExpr(np.arange(2, dtype=np.uint64))
    except BaseException as e:  # noqa: BLE001 - the panic type derives from BaseException
        return type(e)
    raise AssertionError("uint64 input did not panic")


@pytest.fixture(scope="session")
def Panic():
    return panic_type()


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
