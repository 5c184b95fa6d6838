"""Oracles of the axis reductions, and of the two-input reductions (covariance
and correlations of pairs of lanes)."""
import warnings

import bottleneck as bn
import numpy as np
import pandas as pd

from oracles import along, quiet


def count(a, axis):
    return np.sum(~np.isnan(a), axis=axis)


def ref_sum(a, axis):
    s = np.nansum(a, axis=axis)
    return np.where(count(a, axis) == 0, np.nan, s)


def ref_prod(a, axis):
    p = np.nanprod(a, axis=axis)
    return np.where(count(a, axis) == 0, np.nan, p)


def ref_var(a, axis, ddof=1):
    return quiet(lambda: np.nanvar(a, axis=axis, ddof=ddof))


def shape_moment(stat, least):
    """pandas' skew or kurt, and 0 for a lane of at least `least` valid values
    without spread (population variance at most 1e-14), where pandas gives NaN."""
    def ref(a, axis):
        got = along(lambda x: getattr(pd.Series(x), stat)(), a, axis)
        flat = (count(a, axis) >= least) & (ref_var(a, axis, ddof=0) <= 1e-14)
        return np.where(flat, 0.0, got)
    return ref


def valid_end(last):
    def f(x):
        v = x[~np.isnan(x)]
        return (v[-1] if last else v[0]) if v.size else np.nan
    return f


# name -> reference of the reduction of a float64 array along an axis
REFERENCES = {
    "sum": ref_sum,
    "mean": lambda a, ax: quiet(lambda: np.nanmean(a, axis=ax)),
    "var": ref_var,
    "std": lambda a, ax: np.sqrt(ref_var(a, ax)),
    "skew": shape_moment("skew", 3),
    "kurt": shape_moment("kurt", 4),
    "prod": ref_prod,
    "max": lambda a, ax: quiet(lambda: bn.nanmax(a, axis=ax)) if count(a, ax).all() else quiet(lambda: np.nanmax(a, axis=ax)),
    "min": lambda a, ax: quiet(lambda: np.nanmin(a, axis=ax)),
    "count_nan": lambda a, ax: np.isnan(a).sum(axis=ax),
    "count_notnan": count,
    "valid_first": lambda a, ax: along(valid_end(False), a, ax),
    "valid_last": lambda a, ax: along(valid_end(True), a, ax),
}


def pandas_pair(x, y, method):
    """cov, or the pearson / spearman correlation, of two lanes by pandas."""
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)
        x, y = pd.Series(np.asarray(x, dtype=float)), pd.Series(np.asarray(y, dtype=float))
        if method == "cov":
            return x.cov(y)
        # a lane of one repeated value has no correlation; pandas' centring can
        # leave rounding residue there and report a number instead
        pairs = x.notna() & y.notna()
        if x[pairs].nunique() == 1 or y[pairs].nunique() == 1:
            return np.nan
        return x.corr(y, method=method)


def pair_reference(a, b, method, axis):
    """pandas on every pair of lanes along axis (operands broadcast first)."""
    a, b = np.broadcast_arrays(np.asarray(a, dtype=float), np.asarray(b, dtype=float))
    if a.ndim == 0:
        return np.array(pandas_pair(a[None], b[None], method))
    a, b = np.moveaxis(a, axis, -1), np.moveaxis(b, axis, -1)
    out = np.empty(a.shape[:-1])
    for idx in np.ndindex(out.shape):
        out[idx] = pandas_pair(a[idx], b[idx], method)
    return out
