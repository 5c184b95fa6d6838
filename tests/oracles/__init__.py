"""What the tests compare vornix against: the numpy, pandas, scipy and
bottleneck oracles of each family of operations (reduce, rolling, transform),
one module per family, and the few helpers they share."""
import warnings

import numpy as np


def same_bits(x, y):
    """The same element type, shape and bits."""
    x, y = np.asarray(x), np.asarray(y)
    return (x.dtype == y.dtype and x.shape == y.shape
            and np.ascontiguousarray(x).tobytes() == np.ascontiguousarray(y).tobytes())


def quiet(f):
    """f() without the RuntimeWarnings numpy gives for empty or all-NaN lanes."""
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)
        return f()


def along(func, a, axis):
    """func on every 1-d lane of a along axis."""
    return np.apply_along_axis(func, axis, a)


def check_layouts(run, layouts, axis, want, stables=(False,), msg="", rtol=1e-9, atol=1e-9):
    """run(arr, axis, par, stable) on every layout given (label -> array), with
    and without par (par with the axis counted from the end): par never changes
    a bit, and the values are want's."""
    for label, arr in layouts.items():
        for stable in stables:
            seq = run(arr, axis, False, stable)
            par = run(arr, axis - arr.ndim, True, stable)
            assert seq.tobytes() == par.tobytes() and seq.shape == arr.shape, (label, axis)
            np.testing.assert_allclose(seq, want, rtol=rtol, atol=atol, err_msg=f"{msg} {label} axis={axis}")
