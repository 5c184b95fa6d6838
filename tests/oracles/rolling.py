"""Oracles of the rolling statistics: pandas where it computes the same
statistic, else the statistic of every window from scratch. A lane reference
is a function of (lane, window) giving the lane's outputs."""
import numpy as np
import pandas as pd


def along(f, a, axis, window):
    """The lane reference f on every lane of a along axis."""
    return np.apply_along_axis(lambda x: f(x, window), axis, a)


def windows(x, window):
    """The window ending at every position: (all values, valid values, newest)."""
    w = min(window, len(x))
    for i in range(len(x)):
        v = x[max(0, i - w + 1):i + 1]
        yield v, v[~np.isnan(v)], x[i]


def by_window(f, min_periods, least=1):
    """A lane reference: f(values, valid, newest) where the window holds at
    least max(min_periods, least) valid values, else NaN."""
    def lane(x, window):
        out = np.full(len(x), np.nan)
        for i, (v, ok, y) in enumerate(windows(x, window)):
            if len(ok) >= max(min_periods, least):
                with np.errstate(all="ignore"):
                    out[i] = f(v, ok, y)
        return out
    return lane


def pandas_lane(stat, min_periods):
    def lane(x, window):
        r = pd.Series(x).rolling(window, min_periods=min_periods)
        return getattr(r, stat)().to_numpy()
    return lane


def weighted(kind, min_periods):
    """The mean of the window's valid values with exponential (alpha = 2 / w)
    or linear weights over the counted values, newest weighted most."""
    def lane(x, window):
        w = min(window, len(x))
        out = np.full(len(x), np.nan)
        for i in range(len(x)):
            vals = x[max(0, i - w + 1):i + 1]
            vals = vals[~np.isnan(vals)]
            n = len(vals)
            if n < min_periods or n == 0:
                continue
            if kind == "ewm":
                q = 1.0 - 2.0 / w
                wts = q ** np.arange(n - 1, -1, -1, dtype=float)
            else:
                wts = np.arange(1, n + 1, dtype=float)
            out[i] = (wts * vals).sum() / wts.sum()
        return out
    return lane


def exact_sums(kind, min_periods):
    """ts_sum, ts_mean, ts_ewm or ts_wma of every window from its counted values,
    infinities included (one sign wins, both give NaN); the sum of a window
    without values is 0; a window of two weighs only its newest value."""
    def lane(x, window):
        w = min(window, len(x))
        out = np.full(len(x), np.nan)
        for i in range(len(x)):
            xs = x[i + 1 - min(w, i + 1):i + 1].astype(np.float64)
            xs = xs[~np.isnan(xs)]
            if len(xs) < min_periods:
                continue
            if kind == "ewm" and w == 2 and len(xs) == 2:
                xs = xs[1:]
            if len(xs) == 0:
                out[i] = 0.0 if kind == "sum" else np.nan
            elif np.isposinf(xs).any() and np.isneginf(xs).any():
                out[i] = np.nan
            elif np.isinf(xs).any():
                out[i] = xs[np.isinf(xs)][0]
            else:
                age = np.arange(len(xs) - 1, -1, -1)  # 0 for the newest
                wts = ((1.0 - 2.0 / w) ** age if kind == "ewm" else age[::-1] + 1.0 if kind == "wma"
                       else np.ones(len(xs)))
                out[i] = xs.sum() if kind == "sum" else (wts * xs).sum() / wts.sum()
        return out
    return lane


def arg_extreme_places(x, window, largest, min_periods=1):
    """The place of every window's extreme, 1 for the window's oldest row,
    stepped as the extreme is kept: while the window fills from the lane
    start an equal value leaves the extreme found first; then an entering
    value equal to or beyond the extreme takes its place, and a window that
    lost its extreme looks for the newest of its equal extremes. -0.0 and
    0.0 are equal; NaN where the window has no valid value or fewer than
    min_periods. x: an array, or a list of Python numbers (compared exactly)
    and None."""
    x = [None if v is None or v != v else v for v in (x.tolist() if isinstance(x, np.ndarray) else x)]
    n = len(x)
    w = min(window, n)
    out = np.full(n, np.nan)
    beyond = (lambda a, b: a > b) if largest else (lambda a, b: a < b)
    valid = np.array([v is not None for v in x], dtype=bool)
    pos = None
    for i in range(n):
        s = max(0, i - w + 1)
        if i < w - 1:
            if valid[i] and (pos is None or beyond(x[i], x[pos])):
                pos = i
        elif pos is None or pos < s:
            pos = None
            for k in range(s, i + 1):
                if valid[k] and (pos is None or not beyond(x[pos], x[k])):
                    pos = k
        elif valid[i] and not beyond(x[pos], x[i]):
            pos = i
        if pos is not None and valid[s:i + 1].sum() >= max(min_periods, 1):
            out[i] = pos - s + 1
    return out


def arg_extreme_lane(largest, min_periods):
    return lambda x, window: arg_extreme_places(x, window, largest, min_periods)


def minmaxnorm(v, ok, y):
    lo, hi = ok.min(), ok.max()
    return np.nan if np.isnan(y) or lo == hi else (y - lo) / (hi - lo)


def rank(pct):
    def f(v, ok, y):
        if np.isnan(y):
            return np.nan
        r = (ok < y).sum() + 1 + ((ok == y).sum() - 1) * 0.5
        return r / len(ok) if pct else r
    return f


def spread(kind):
    """ts_stable and ts_meanstdnorm: NaN without spread (population variance
    at most 1e-14) and for fewer than two values."""
    def f(v, ok, y):
        if np.isinf(ok).any() or ok.var() <= 1e-14:
            return np.nan
        m, s = ok.mean(), ok.std(ddof=1)
        return m / s if kind == "stable" else (y - m) / s
    return f


def line(kind):
    """The least-squares line through the valid values against their ranks."""
    def f(v, ok, y):
        if np.isinf(ok).any():
            return np.nan
        n = len(ok)
        k = np.arange(1, n + 1.0)
        slope = ((k - k.mean()) * (ok - ok.mean())).sum() / ((k - k.mean()) ** 2).sum()
        icpt = ok.mean() - slope * k.mean()
        return {"slope": slope, "intercept": icpt, "fit": icpt + slope * n, "forecast": icpt + slope * (n + 1)}[kind]
    return f


def prod(v, ok, y):
    return np.prod(ok)


def geomean(v, ok, y):
    if len(ok) == 0:
        return np.nan
    p = np.prod(ok)
    if p < 0:
        return p if len(ok) == 1 else np.nan
    return p ** (1.0 / len(ok))


def sums(min_periods):
    """The sums and the means, plain and weighted: method -> lane reference."""
    mp = min_periods
    return {
        "ts_sum": pandas_lane("sum", mp),
        "ts_mean": pandas_lane("mean", mp),
        "ts_sma": pandas_lane("mean", mp),
        "ts_ewm": weighted("ewm", mp),
        "ts_wma": weighted("wma", mp),
    }


def moment(kind):
    """var, std, skew or kurt of the valid values: NaN with an infinity in the
    window, 0 for skew and kurt without spread (population variance at most 1e-14)."""
    def f(v, ok, y):
        if np.isinf(ok).any():
            return np.nan
        n = len(ok)
        d = ok - ok.mean()
        m2, m3, m4 = (d ** 2).mean(), (d ** 3).mean(), (d ** 4).mean()
        if kind in ("var", "std"):
            var = m2 * n / (n - 1)
            return var if kind == "var" else np.sqrt(var)
        if m2 <= 1e-14:
            return 0.0
        if kind == "skew":
            return np.sqrt(n * (n - 1)) / (n - 2) * m3 / m2 ** 1.5
        b = m4 / (m2 * m2)
        return ((n + 1) * (b - 3) + 6) * (n - 1) / ((n - 2) * (n - 3))
    return f


# method: (reference of a lane for min_periods, extra keyword arguments)
def references(min_periods):
    mp = min_periods
    return {
        "ts_min": (by_window(lambda v, ok, y: ok.min(), mp), {}),
        "ts_max": (by_window(lambda v, ok, y: ok.max(), mp), {}),
        "ts_argmin": (arg_extreme_lane(False, mp), {}),
        "ts_argmax": (arg_extreme_lane(True, mp), {}),
        "ts_minmaxnorm": (by_window(minmaxnorm, mp), {}),
        "ts_rank": (by_window(rank(False), mp, 0), {"pct": False}),
        "ts_rank pct": (by_window(rank(True), mp, 0), {"pct": True}),
        "ts_var": (pandas_lane("var", mp), {}),
        "ts_std": (pandas_lane("std", mp), {}),
        "ts_skew": (pandas_lane("skew", mp), {}),
        "ts_kurt": (pandas_lane("kurt", mp), {}),
        "ts_stable": (by_window(spread("stable"), mp, 2), {}),
        "ts_meanstdnorm": (by_window(spread("norm"), mp, 2), {}),
        "ts_reg": (by_window(line("fit"), mp, 2), {}),
        "ts_tsf": (by_window(line("forecast"), mp, 2), {}),
        "ts_reg_slope": (by_window(line("slope"), mp, 2), {}),
        "ts_reg_intercept": (by_window(line("intercept"), mp, 2), {}),
    }


def from_starts(stat, x, starts):
    """The statistic of every window [min(start, i), i], each from scratch."""
    x = np.asarray(x, dtype=np.float64)
    out = np.empty(len(x))
    for i in range(len(x)):
        w = x[min(int(starts[i]), i) : i + 1]
        w = w[~np.isnan(w)]
        if stat in ("var", "std"):
            if len(w) < 2 or np.isinf(w).any():
                out[i] = np.nan
            else:
                v = np.var(w, ddof=1)
                out[i] = np.sqrt(v) if stat == "std" else v
        elif len(w) == 0:
            out[i] = np.nan
        else:
            with np.errstate(invalid="ignore"):
                out[i] = {"sum": np.sum, "mean": np.mean, "min": np.min, "max": np.max}[stat](w)
    return out


def window_references(min_periods):
    """references(), each statistic of every window from scratch (the moments
    too, where pandas reads a window without spread differently), and the
    products: method -> lane reference."""
    mp = min_periods
    out = {name: ref for name, (ref, _) in references(mp).items()}
    out.update({
        "ts_var": by_window(moment("var"), mp, 2),
        "ts_std": by_window(moment("std"), mp, 2),
        "ts_skew": by_window(moment("skew"), mp, 3),
        "ts_kurt": by_window(moment("kurt"), mp, 4),
        "ts_prod": by_window(prod, mp, 0),
        "ts_prod_mean": by_window(geomean, mp, 1),
    })
    return out


def pair_windows(stat, min_periods):
    """ts_cov or ts_corr of every window of two lanes from its pairs with both
    values present: NaN with an infinity in the window, and a correlation is
    NaN where either side has no spread (population variance at most 1e-14)."""
    def lanes(x, y, window):
        w = min(window, len(x))
        out = np.full(len(x), np.nan)
        for i in range(len(x)):
            xs, ys = x[max(0, i - w + 1):i + 1], y[max(0, i - w + 1):i + 1]
            ok = ~np.isnan(xs) & ~np.isnan(ys)
            xs, ys = xs[ok], ys[ok]
            n = len(xs)
            if n < max(min_periods, 2) or np.isinf(xs).any() or np.isinf(ys).any():
                continue
            dx, dy = xs - xs.mean(), ys - ys.mean()
            sxy, sxx, syy = (dx * dy).sum(), (dx * dx).sum(), (dy * dy).sum()
            if stat == "cov":
                out[i] = sxy / (n - 1)
            elif sxx / n > 1e-14 and syy / n > 1e-14:
                out[i] = sxy / np.sqrt(sxx * syy)
        return out
    return lanes
