"""Oracles of the lane transforms (cumsum, cumprod, diff, pct_change, shift):
pandas on every lane."""
import warnings

import numpy as np
import pandas as pd


def along(func, a, axis):
    """func (a pandas Series -> Series) on every lane along axis."""
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)
        return np.apply_along_axis(lambda x: func(pd.Series(x)).to_numpy(dtype=a.dtype), axis, a)


# name -> (vornix call, pandas reference on one lane)
def cases(n):
    return {
        "cumsum": (lambda e, **k: e.cumsum(**k), lambda s: s.cumsum()),
        "cumprod": (lambda e, **k: e.cumprod(**k), lambda s: s.cumprod()),
        "diff": (lambda e, **k: e.diff(n, **k), lambda s: s.diff(n)),
        "pct_change": (lambda e, **k: e.pct_change(n, **k), lambda s: s.pct_change(n, fill_method=None)),
        "shift": (lambda e, **k: e.shift(n, **k), lambda s: s.shift(n)),
        "shift_fill": (lambda e, **k: e.shift(n, fill=-1.5, **k), lambda s: s.shift(n, fill_value=-1.5)),
    }


def kahan_cumsum(x):
    """The compensated running sum of a lane in its own float type; missing
    values stay missing and leave the sum as it was."""
    t = x.dtype.type
    s, c = t(0), t(0)
    out = np.full(len(x), np.nan, dtype=x.dtype)
    with np.errstate(invalid="ignore", over="ignore"):
        for i, v in enumerate(x):
            if np.isnan(v):
                continue
            y = v - c
            u = s + y
            c = (u - s) - y if np.isfinite(u) else t(0)
            s = u
            out[i] = s
    return out


def lane_transforms(a, axis, n):
    """name -> what the transform gives on a along axis: running values in the
    element type (integers wrap), changes and shifts of integers in doubles."""
    floats = np.issubdtype(a.dtype, np.floating)
    wide = a.astype(np.float64)
    with np.errstate(over="ignore"):
        out = {"cumsum": along(lambda s: s.cumsum(), a, axis) if floats else np.cumsum(a, axis=axis, dtype=a.dtype),
               "cumprod": along(lambda s: s.cumprod(), a, axis) if floats else np.cumprod(a, axis=axis, dtype=a.dtype)}
    out["cumsum stable"] = np.apply_along_axis(kahan_cumsum, axis, a) if floats else out["cumsum"]
    # an F32 difference is rounded to F32, then widened
    out[f"diff {n}"] = along(lambda s: s.diff(n), a if floats else wide, axis).astype(np.float64)
    out[f"pct_change {n}"] = along(lambda s: s / s.shift(n) - 1, wide, axis)
    out[f"shift {n}"] = along(lambda s: s.shift(n), a if floats else wide, axis)
    return out
