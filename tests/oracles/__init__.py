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
