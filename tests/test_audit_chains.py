"""Random chains of two to five operations (arithmetic, comparisons and logic,
element-wise maths, casts, fills, shifts and changes, running and rolling
statistics, reductions, ranks, normalisations, sorts, joins, masks and views)
on random inputs of every element type, 1-d and 2-d, with NaN, infinities,
-0.0, runs of NaN and all-NaN lanes, in C, Fortran, strided, reversed and
broadcast layouts and as pandas and polars columns.  Every step is compared
with a numpy / pandas oracle of the same rules (vornix's where they are its
own: min_periods 1, ts_ewm's window, a running sum from +0, integer bounds of
winsorize truncated, C's pow of -inf and -0.0, the floors of no spread); the
whole chain as one expression must give the bits of the chain
evaluated step by step (each result wrapped again), and par=True those of
par=False, and every prefix of the chain evaluated together (eval_exprs) the
bits of its step.  A failing seed prints the chain it built."""
import numpy as np
import pandas as pd
import pytest
from numpy.lib.stride_tricks import sliding_window_view

import vornix
from oracles.rolling import arg_extreme_places
from vornix import PyExpr

pytestmark = pytest.mark.filterwarnings("ignore")

F64, F32, I64, I32, B = (np.dtype(t) for t in ("f8", "f4", "i8", "i4", "?"))
FLOATS = (F64, F32)
INTS = (I64, I32)


# ---------------------------------------------------------------- inputs
def make_values(rs, shape, dtype):
    n = int(np.prod(shape))
    kind = rs.integers(0, 3)
    if dtype == B:
        return rs.integers(0, 2, shape).astype(bool)
    if dtype in INTS:
        return rs.integers(-20, 21, shape).astype(dtype)
    if kind == 0:  # small quarters: exact sums and comparisons
        a = rs.integers(-40, 41, n) / 4.0
    elif kind == 1:
        a = rs.normal(size=n) * 10.0 ** rs.integers(-2, 4)
    else:  # repeated values: ties and flat windows
        a = rs.choice([-1.0, 0.0, -0.0, 0.5, 2.0], n)
    r = rs.random(n)
    p_nan = rs.choice([0.0, 0.05, 0.3])
    a = np.where(r < p_nan, np.nan, a)
    a = np.where((r > 0.98) & (r < 0.985), np.inf, a)
    a = np.where((r > 0.985) & (r < 0.99), -np.inf, a)
    a = np.where((r > 0.99), -0.0, a)
    if n > 10 and rs.random() < 0.5:  # a run of NaN
        s = rs.integers(0, n - 5)
        a[s:s + rs.integers(2, 40)] = np.nan
    a = a.reshape(shape)
    if len(shape) == 2 and shape[0] and shape[1] and rs.random() < 0.4:  # an all-NaN lane
        if rs.random() < 0.5:
            a[:, rs.integers(0, shape[1])] = np.nan
        else:
            a[rs.integers(0, shape[0]), :] = np.nan
    return a.astype(dtype)


# below and above the lengths where the rolling walks and the pool change their plans
LENGTHS = [0, 1, 2, 7, 100, 5000]
# past the 2^17 elements from which the element-wise walks share the pool
BIG_LENGTH = 300000


def make_input(rs, big=False):
    dtype = [F64, F64, F64, F32, I64, I32, B][rs.integers(0, 7)]
    n = LENGTHS[rs.integers(0, len(LENGTHS))]
    if big:
        n = BIG_LENGTH
    if rs.random() < 0.5:
        shape = (n,)
    else:
        m = int(rs.choice([1, 2, 3, 5]))
        shape = (n, m) if rs.random() < 0.6 else (m, n)
        if n == 5000 and m == 5:
            shape = (n, 3) if shape[0] == n else (3, n)
    a = make_values(rs, shape, dtype)
    layouts = ["c", "f", "strided", "reversed", "broadcast"]
    if a.ndim == 1 and dtype in (F64, I64, B):
        layouts += ["pandas", "polars"]
    return a, layouts[rs.integers(0, len(layouts))]


def laid_out(a, layout):
    """What the engine is given: the values of a in a layout."""
    if layout == "c":
        return np.ascontiguousarray(a)
    if layout == "f":
        return np.asfortranarray(a)
    if layout == "strided":
        big = np.zeros(tuple(2 * s for s in a.shape), a.dtype)
        sl = (slice(None, None, 2),) * a.ndim
        big[sl] = a
        return big[sl]
    if layout == "reversed":
        every = (slice(None, None, -1),) * a.ndim
        return np.ascontiguousarray(a[every])[every]
    if layout == "broadcast":
        return a  # made so by make_broadcast
    if layout == "pandas":
        return pd.Series(a)
    if layout == "polars":
        import polars as pl
        return pl.Series(a)
    raise ValueError(layout)


def make_broadcast(a):
    """An input whose rows (or whole 1-d array) are one row broadcast."""
    if a.ndim == 1:
        return np.broadcast_to(a[:1], a.shape) if a.size else a
    return np.broadcast_to(a[:1], a.shape)


# ---------------------------------------------------------------- helpers
def lanes_apply(a, axis, f):
    """f on a 2-d (lanes, n) array of the lanes of a along axis, back in place."""
    a = np.moveaxis(a, axis, -1)
    shp = a.shape
    flat = a.reshape(int(np.prod(shp[:-1])), shp[-1])
    out = f(flat)
    return np.moveaxis(out.reshape(shp[:-1] + out.shape[1:]), -1, axis) if out.ndim == 2 else out.reshape(shp[:-1])


def win_views(flat, w, s=0, e=None):
    """(lanes, e - s, w) views of the windows ending at positions s .. e - 1, NaN padded."""
    L, n = flat.shape
    e = n if e is None else e
    lo = max(0, s - w + 1)
    pad = np.full((L, w - 1 - (s - lo)), np.nan)
    return sliding_window_view(np.concatenate([pad, flat[:, lo:e].astype(np.float64)], axis=1), w, axis=1)


BUDGET = 2_000_000  # window cells an oracle holds at once


def window_blocks(L, n, w):
    """(lanes, positions) blocks whose windows hold about BUDGET cells."""
    lanes = max(1, BUDGET // max(1, n * w))
    span = n if lanes > 1 or n * w <= BUDGET else max(1, BUDGET // w)
    for l0 in range(0, L, lanes):
        for s in range(0, n, span):
            yield slice(l0, l0 + lanes), s, min(n, s + span)


def rolling(a, axis, window, mp, stat, pct=False):
    ax = axis % a.ndim
    n = a.shape[ax]

    def f(flat):
        L = flat.shape[0]
        if n == 0 or window == 0:
            return np.full((L, n), np.nan)
        w = min(window, n)
        if stat in ("argmin", "argmax"):
            # where the extreme of each window lies: stepped along the lane
            out = np.empty((L, n))
            for k, x in enumerate(flat):
                out[k] = arg_extreme_places(x, w, stat == "argmax", mp)
            return out
        out = np.empty((L, n))
        for ls, s, e in window_blocks(L, n, w):
            out[ls, s:e] = window_stat(win_views(flat[ls], w, s, e), w, mp, stat, pct, s)
        return out
    return lanes_apply(a.astype(np.float64), ax, f)


def rolling_pair(a, b, axis, window, mp, stat):
    """ts_cov / ts_corr of a with b (broadcast to a's shape) over the pairs of each window with both present."""
    ax = axis % a.ndim
    n = a.shape[ax]
    b = np.broadcast_to(b, a.shape).astype(np.float64)
    if n == 0 or window == 0:
        return np.full(a.shape, np.nan)
    w = min(window, n)
    fa = np.moveaxis(a.astype(np.float64), ax, -1)
    fb = np.moveaxis(b, ax, -1)
    shp = fa.shape
    fa, fb = fa.reshape(-1, n), fb.reshape(-1, n)
    out = np.empty(fa.shape)
    for ls, s, e in window_blocks(fa.shape[0], n, w):
        out[ls, s:e] = pair_stat(win_views(fa[ls], w, s, e), win_views(fb[ls], w, s, e), mp, stat)
    return np.moveaxis(out.reshape(shp), -1, ax)


def pair_stat(X, Y, mp, stat):
    ok = ~np.isnan(X) & ~np.isnan(Y)
    cnt = ok.sum(-1)
    X, Y = np.where(ok, X, 0.0), np.where(ok, Y, 0.0)
    anyinf = (np.isinf(X) | np.isinf(Y)).any(-1)
    mx = X.sum(-1) / np.maximum(cnt, 1)
    my = Y.sum(-1) / np.maximum(cnt, 1)
    dx = np.where(ok, X - mx[..., None], 0.0)
    dy = np.where(ok, Y - my[..., None], 0.0)
    sxy, sxx, syy = (dx * dy).sum(-1), (dx * dx).sum(-1), (dy * dy).sum(-1)
    if stat == "cov":
        r = sxy / np.maximum(cnt - 1, 1)
    else:
        # a population variance within rounding of the mean (1e-15 of it) is no spread
        flatx = np.nanmax(np.where(ok, X, np.nan), -1) == np.nanmin(np.where(ok, X, np.nan), -1)
        flaty = np.nanmax(np.where(ok, Y, np.nan), -1) == np.nanmin(np.where(ok, Y, np.nan), -1)
        nospread = (flatx | flaty | (sxx / np.maximum(cnt, 1) <= (1e-15 * np.abs(mx)) ** 2)
                    | (syy / np.maximum(cnt, 1) <= (1e-15 * np.abs(my)) ** 2))
        r = np.where(nospread, np.nan, sxy / np.sqrt(sxx * syy))
        # squared deviations beyond the range: a correlation is NaN (as pandas gives it)
        r = np.where(np.isinf(sxx) | np.isinf(syy), np.nan, r)
    return np.where(anyinf | (cnt < max(mp, 2)), np.nan, r)


def window_stat(W, w, mp, stat, pct, s=0):
    ok = ~np.isnan(W)
    cnt = ok.sum(-1)
    Z = np.where(ok, W, 0.0)
    if stat == "sum":
        s = np.nansum(W, -1)
        out = np.where(cnt >= mp, s, np.nan)
        return out
    if stat == "mean":
        return np.where((cnt >= max(mp, 1)), np.nansum(W, -1) / np.maximum(cnt, 1), np.nan)
    if stat in ("var", "std"):
        anyinf = np.isinf(W).any(-1)
        m = np.nansum(W, -1) / np.maximum(cnt, 1)
        d = np.where(ok, W - m[..., None], 0.0)
        v = (d * d).sum(-1) / np.maximum(cnt - 1, 1)
        v = np.where(anyinf | (cnt < max(mp, 2)), np.nan, v)
        return np.sqrt(v) if stat == "std" else v
    if stat in ("min", "max"):
        r = np.nanmin(W, -1) if stat == "min" else np.nanmax(W, -1)
        return np.where(cnt >= max(mp, 1), r, np.nan)
    if stat == "rank":
        y = W[..., -1]
        less = (W < y[..., None]).sum(-1)
        eq = (W == y[..., None]).sum(-1)
        r = less + 1 + (eq - 1) * 0.5
        if pct:
            r = r / cnt
        return np.where(np.isnan(y) | (cnt < mp), np.nan, r)
    if stat == "minmaxnorm":
        y = W[..., -1]
        lo, hi = np.nanmin(W, -1), np.nanmax(W, -1)
        r = np.where(lo == hi, np.nan, (y - lo) / (hi - lo))
        return np.where(np.isnan(y) | (cnt < max(mp, 1)), np.nan, r)
    if stat == "wma":
        wts = np.where(ok, np.cumsum(ok, -1), 0).astype(float)
        num = np.where(wts != 0, wts * Z, 0.0).sum(-1)
        return np.where(cnt >= max(mp, 1), num / wts.sum(-1), np.nan)
    if stat == "meanstdnorm":
        y = W[..., -1]
        anyinf = np.isinf(W).any(-1)
        m = np.nansum(W, -1) / np.maximum(cnt, 1)
        d = np.where(ok, W - m[..., None], 0.0)
        sd = np.sqrt((d * d).sum(-1) / np.maximum(cnt - 1, 1))
        flat = (np.nanmax(W, -1) == np.nanmin(W, -1)) | ((d * d).sum(-1) / np.maximum(cnt, 1) <= (1e-15 * np.abs(m)) ** 2)
        r = (y - m) / sd
        return np.where(anyinf | flat | np.isnan(y) | (cnt < max(mp, 2)), np.nan, r)
    if stat == "ewm":
        q = 1.0 - 2.0 / w
        age = np.cumsum(ok[..., ::-1], -1)[..., ::-1] - 1  # among valid ones, 0 newest
        wts = np.where(ok, np.power(q, np.where(ok, age, 0).astype(float)), 0.0)
        prod = np.where(wts != 0, wts * Z, 0.0)
        num = prod.sum(-1)
        den = wts.sum(-1)
        return np.where((cnt >= max(mp, 1)) & (cnt > 0), num / den, np.nan)
    raise ValueError(stat)


def quantile(v, q, limit=True):
    """The linear q-quantile, where an infinity beside a value wins (both: NaN)
    with `limit` (the median, the winsorize bounds), else numpy's arithmetic
    decides (inf - inf: NaN); a level on an order statistic is that value."""
    v = np.sort(v)
    n = len(v)
    if n == 1:
        return v[0]
    h = (n - 1) * q
    i, j = int(np.floor(h)), min(n - 1, int(np.ceil(h)))
    a, b, t = v[i], v[j], h - np.floor(h)
    if i == j:
        return b
    if not limit and (np.isinf(a) or np.isinf(b)):
        return np.quantile(v, q)
    if a == b:
        return a
    if np.isinf(a) or np.isinf(b):
        return np.nan if np.isinf(a) and np.isinf(b) else (a if np.isinf(a) else b)
    return a + (b - a) * t


def view_of(a, kind):
    if kind == "t":
        return a.T
    if kind == "rev":
        return a[::-1]
    if kind == "rev_last":
        return a[:, ::-1]
    if kind == "step2":
        return a[1::2]
    if kind == "tail":
        return a[1:]


def promote(x, y, div=False):
    if x == B and y == B and not div:
        return None
    if F64 in (x, y):
        return F64
    if F32 in (x, y):
        return F32
    if div:
        return F64
    if I64 in (x, y):
        return I64
    if I32 in (x, y):
        return I32
    return I32  # Bool with bool handled above


def scalar_type(dt, c):
    """The element type a Python scalar takes against dt."""
    if isinstance(c, float):
        return F32 if dt == F32 else F64
    return I32


def arith(a, b, op, bdt=None):
    """a op b with vornix's promotion; b array or Python scalar."""
    adt = a.dtype
    if isinstance(b, np.ndarray):
        bdt = b.dtype
    out = promote(adt, bdt, div=(op in ("div", "rdiv")))
    if out is None:
        return None
    with np.errstate(all="ignore"):
        aa = a.astype(out)
        bb = b.astype(out) if isinstance(b, np.ndarray) else out.type(b)
        if op == "add":
            r = aa + bb
        elif op == "sub":
            r = aa - bb
        elif op == "mul":
            r = aa * bb
        elif op == "rsub":
            r = bb - aa
        elif op == "div":
            r = aa / bb
        elif op == "rdiv":
            r = bb / aa
    return np.asarray(r, dtype=out)


def cast_to(a, t):
    if t == "f64":
        return a.astype(F64)
    if t == "f32":
        return a.astype(F32)
    it = {"i64": I64, "i32": I32}[t]
    if a.dtype in FLOATS:
        info = np.iinfo(it)
        with np.errstate(all="ignore"):
            x = np.trunc(a.astype(F64))
            hi = x >= float(info.max)
            lo = x <= float(info.min)
            mid = np.where(np.isnan(x) | hi | lo, 0.0, x).astype(it)
            return np.where(hi, info.max, np.where(lo, info.min, mid)).astype(it)
    return a.astype(it)


# ---------------------------------------------------------------- operations
# An operation: (name, params); `apply(e, op, par)` builds it on the engine,
# `oracle(a, op)` computes it on numpy.  `gen(rs, a)` picks a parameterised
# operation applicable to a (or None).

def reduce_oracle(a, name, axis):
    with np.errstate(all="ignore"):
        a64 = a.astype(F64)
        cnt = np.sum(~np.isnan(a64), axis=axis)
        if name == "sum":
            if a.dtype in INTS:
                return np.sum(a, axis=axis, dtype=a.dtype)
            r = np.nansum(a, axis=axis, dtype=a.dtype)
            return np.asarray(np.where(cnt == 0, np.nan, r), dtype=a.dtype)
        if name == "mean":
            return np.asarray(np.nanmean(a64, axis=axis), F64)
        if name == "std":
            return np.asarray(np.sqrt(np.nanvar(a64, axis=axis, ddof=1)), F64)
        if name in ("max", "min"):
            if a.shape[axis] == 0 and a.dtype in FLOATS:
                return np.full(a.shape[:axis] + a.shape[axis + 1:], np.nan, a.dtype)
            f = np.nanmax if name == "max" else np.nanmin
            if a.dtype in INTS:
                return (np.max if name == "max" else np.min)(a, axis=axis)
            return np.asarray(f(a, axis=axis), a.dtype)
        if name == "count":
            return np.asarray(cnt, I32)


def reduce2(a, p):
    st, ax = p["stat"], p["axis"] % a.ndim
    x = a.astype(F64)
    if st == "count_nan":
        return np.isnan(x).sum(axis=ax).astype(I32)
    if st in ("valid_first", "valid_last"):
        def lane(v):
            ok = v[~np.isnan(v.astype(F64))] if a.dtype in FLOATS else v
            if ok.size == 0:
                return np.nan if a.dtype in FLOATS else 0
            return ok[0] if st == "valid_first" else ok[-1]
        if a.size == 0:
            return np.full(a.shape[:ax] + a.shape[ax + 1:], np.nan if a.dtype in FLOATS else 0, a.dtype)
        return np.apply_along_axis(lane, ax, a).astype(a.dtype)
    if st == "first":
        return np.take(a, 0, axis=ax)
    if st == "last":
        return np.take(a, -1, axis=ax)
    if st in ("median", "quantile"):
        q = 0.5 if st == "median" else p["q"]
        def lane(v):
            v = v[~np.isnan(v)]
            return quantile(v, q, limit=st == "median") if v.size else np.nan
        if a.size == 0:
            return np.full(a.shape[:ax] + a.shape[ax + 1:], np.nan)
        return np.apply_along_axis(lane, ax, x).astype(F64)
    if st == "prod":
        if a.dtype in INTS:
            return np.prod(a, axis=ax, dtype=a.dtype)
        r = np.nanprod(a, axis=ax, dtype=a.dtype)
        return np.asarray(np.where(np.isnan(x).all(axis=ax), np.nan, r), a.dtype)
    raise ValueError(st)


def oracle(a, op):
    name, p = op
    with np.errstate(all="ignore"):
        if name in ("add", "sub", "mul", "div", "rsub", "rdiv"):
            other = p["other"]
            if isinstance(other, np.ndarray):
                return arith(a, other, name)
            return arith(a, other, name, scalar_type(a.dtype, other))
        if name == "neg":
            return -a
        if name == "abs":
            return np.abs(a)
        if name in ("sqrt", "exp", "ln"):
            f = {"sqrt": np.sqrt, "exp": np.exp, "ln": np.log}[name]
            return f(a.astype(F64))
        if name == "clip":
            lo, hi = p["lo"], p["hi"]
            if a.dtype in INTS:
                return np.clip(a, int(np.ceil(lo)), int(np.floor(hi))).astype(a.dtype)
            return np.where(np.isnan(a), a, np.clip(a, a.dtype.type(lo), a.dtype.type(hi))).astype(a.dtype)
        if name == "cmp":
            c = p["c"]
            ct = scalar_type(a.dtype, c)
            x = a.astype(F64) if a.dtype != F32 else a
            c = ct.type(c)
            return {"gt": x > c, "lt": x < c, "ge": x >= c, "le": x <= c, "eq": x == c, "ne": x != c}[p["op"]]
        if name == "view":
            return view_of(a, p["kind"])
        if name == "pow":
            k = p["k"]
            if isinstance(k, int):
                return (a ** k).astype(a.dtype) if a.dtype in INTS else (a ** a.dtype.type(k)).astype(a.dtype)
            # a float power is F64, of an F32 base too
            out = F64
            r = a.astype(out) ** out.type(k)
            # C's pow: -inf and -0.0 to a positive power that is no odd integer are +inf and +0.0
            r = np.where(np.isneginf(a) & (k > 0), np.inf, r)
            return np.where((a == 0) & (k > 0), 0.0, r).astype(out)
        if name == "round":
            x = a.astype(F64)
            s = 10.0 ** p["n"]
            return np.where(np.isfinite(x), np.copysign(np.floor(np.abs(x) * s + 0.5) / s, x), x)
        if name == "sign":
            if a.dtype in INTS:
                return np.sign(a)
            return np.where(np.isnan(a), a, np.where(np.signbit(a), -1, 1)).astype(a.dtype)
        if name == "floor":
            return np.floor(a.astype(F64))
        if name == "isnan":
            return np.isnan(a.astype(F64)) if p["neg"] is False else ~np.isnan(a.astype(F64))
        if name in ("ts_cov", "ts_corr"):
            return rolling_pair(a, p["other"], p["axis"], p["window"], p["mp"], name[3:])
        if name == "reduce2":
            return reduce2(a, p)
        if name == "filter":
            return np.compress(p["mask"], a, axis=p["axis"] % a.ndim)
        if name == "select":
            return np.take(a, p["idx"], axis=p["axis"] % a.ndim)
        if name == "dropna":
            return a[~np.isnan(a)] if a.dtype in FLOATS else a.copy()
        if name == "stack_self":
            return np.stack([a, a], axis=p["axis"])
        if name == "between":
            x = a.astype(F64) if a.dtype != F32 else a
            lo, hi = scalar_type(a.dtype, p["lo"]).type(p["lo"]), scalar_type(a.dtype, p["hi"]).type(p["hi"])
            return ((x > lo) & (x <= hi)) if p["op"] == "and" else ((x <= lo) | (x > hi))
        if name == "demean":
            m = rolling(a, p["axis"], p["window"], 1, "mean")
            return arith(a, m, "sub")
        if name == "square":
            return arith(a, a, "mul") if a.dtype != B else None
        if name == "logic":
            m = p["mask"]
            return {"and": a & m, "or": a | m}[p["op"]]
        if name == "invert":
            return ~a
        if name == "cast":
            return cast_to(a, p["to"])
        if name == "where":
            m = p["mask_c"]
            mask = oracle(a, ("cmp", {"op": "gt", "c": m}))
            v = p["value"]
            if a.dtype in INTS and isinstance(v, float):
                return np.where(mask, a.astype(F64), v)
            return np.where(mask, a, a.dtype.type(v)).astype(a.dtype)
        if name == "if_then":
            return p["then"] if p["con"] else a
        if name == "fillna":
            ax = p["axis"]
            if a.dtype in INTS:
                return a.copy()
            if p["method"] == "value":
                return np.where(np.isnan(a), a.dtype.type(p["value"]), a)
            return lanes_apply(a, ax % a.ndim, lambda fl: pd.DataFrame(fl.T).ffill().to_numpy(a.dtype).T
                               if p["method"] == "ffill" else pd.DataFrame(fl.T).bfill().to_numpy(a.dtype).T) \
                if a.shape[ax % a.ndim] else a.copy()
        if name in ("shift", "diff", "pct_change"):
            ax = p["axis"] % a.ndim
            n = p["n"]
            src = a if a.dtype == F32 else a.astype(F64)
            def f(fl):
                df = pd.DataFrame(fl.T)
                if name == "shift":
                    r = df.shift(n) if p.get("fill") is None else df.shift(n, fill_value=p["fill"])
                    return r.to_numpy(src.dtype).T
                if name == "diff":
                    return df.diff(n).to_numpy(src.dtype).T.astype(F64)
                d64 = pd.DataFrame(fl.T.astype(F64))
                return (d64 / d64.shift(n) - 1).to_numpy(F64).T
            if a.shape[ax] == 0:
                return np.zeros(a.shape, src.dtype if name == "shift" else F64)
            return lanes_apply(src, ax, f)
        if name == "cumsum":
            ax = p["axis"] % a.ndim
            if a.dtype in INTS:
                return np.cumsum(a, axis=ax, dtype=a.dtype)
            if a.shape[ax] == 0:
                return a.copy()
            r = lanes_apply(a, ax, lambda fl: pd.DataFrame(fl.T).cumsum().to_numpy(a.dtype).T)
            return np.where(r == 0, a.dtype.type(0), r)  # a running sum starts from +0
        if name == "cumprod":
            ax = p["axis"] % a.ndim
            if a.dtype in INTS:
                return np.cumprod(a, axis=ax, dtype=a.dtype)
            if a.shape[ax] == 0:
                return a.copy()
            return lanes_apply(a, ax, lambda fl: pd.DataFrame(fl.T).cumprod().to_numpy(a.dtype).T)
        if name == "rank":
            ax = p["axis"] % a.ndim
            if a.shape[ax] == 0:
                return np.zeros(a.shape)
            return lanes_apply(a.astype(F64), ax, lambda fl: pd.DataFrame(fl.T).rank(
                method="average", ascending=not p["rev"], pct=p["pct"]).to_numpy(F64).T)
        if name.startswith("ts_"):
            stat = name[3:]
            return rolling(a, p["axis"], p["window"], p["mp"], stat, p.get("pct", False))
        if name == "reduce":
            return reduce_oracle(a, p["stat"], p["axis"] % a.ndim)
        if name == "zscore":
            ax = p["axis"] % a.ndim
            if a.size == 0:
                return a.astype(F32 if a.dtype == F32 else F64)
            x = a.astype(F64)
            m = np.nanmean(x, axis=ax, keepdims=True)
            s = np.sqrt(np.nanvar(x, axis=ax, ddof=1, keepdims=True))
            r = (x - m) / s
            flat = ((np.nanmax(x, axis=ax, keepdims=True) == np.nanmin(x, axis=ax, keepdims=True))
                    & (np.sum(~np.isnan(x), axis=ax, keepdims=True) >= 2))
            r = np.where(flat & ~np.isnan(x) & np.isfinite(m), 0.0, r)
            return r.astype(F32 if a.dtype == F32 else F64)
        if name == "winsorize":
            ax = p["axis"] % a.ndim
            k = p["param"]
            def lane(x):
                x = x.astype(F64)
                v = x[~np.isnan(x)]
                if v.size == 0:
                    return x
                if p["method"] == "quantile":
                    lo, hi = quantile(v, k), quantile(v, 1 - k)
                    if np.isnan(lo) or np.isnan(hi) or lo == hi:
                        return x
                elif p["method"] == "median":
                    med = quantile(v, 0.5)
                    if np.isnan(med):
                        return x
                    mad = quantile(np.abs(v - med), 0.5)
                    lo, hi = med - k * mad, k * mad + med
                else:
                    if v.size < 2:
                        return x
                    m = v.mean()
                    var = v.var(ddof=1)
                    if np.isnan(m) or not np.isfinite(var):
                        return x
                    lo, hi = m - k * np.sqrt(var), m + k * np.sqrt(var)
                if np.isnan(lo) or np.isnan(hi):
                    return x
                if a.dtype in INTS:
                    lo, hi = np.trunc(lo), np.trunc(hi)  # the engine truncates integer bounds toward zero
                return np.where(x < lo, lo, np.where(x > hi, hi, x))
            if a.size == 0:
                return a.copy()
            r = np.apply_along_axis(lane, ax, a)
            if a.dtype in INTS:  # the cells a bound leaves alone keep their integers (beyond 2^53 too)
                return np.where(r == a.astype(F64), a, np.nan_to_num(r).astype(a.dtype))
            return r.astype(a.dtype)
        if name == "sort":
            key = -a.astype(F64) if p["rev"] else a
            idx = np.argsort(key, kind="stable")
            return a[idx]
        if name == "concat":
            return np.concatenate([a, p["other"]], axis=p["axis"] % a.ndim)
        if name == "concat_self":
            return np.concatenate([a, a], axis=p["axis"] % a.ndim)
        if name == "put_mask":
            r = a.copy()
            if p["full"]:
                r[p["mask"]] = p["value"]
            else:
                ax = p["axis"] % a.ndim
                sl = [slice(None)] * a.ndim
                sl[ax] = p["mask"]
                r[tuple(sl)] = p["value"]
            return r
    raise ValueError(name)


def apply(e, op, par, ref=None):
    """op on the engine's expression e (ref: the expression masks read)."""
    name, p = op
    if ref is None:
        ref = e
    kp = {"par": par}
    if name in ("add", "sub", "mul", "div") and isinstance(p["other"], np.ndarray):
        o = laid_out(p["other"], p.get("olayout", "c"))
        o = PyExpr(o) if p.get("wrap") else o
        return {"add": lambda: e + o, "sub": lambda: e - o, "mul": lambda: e * o, "div": lambda: e / o}[name]()
    if name == "add":
        return e + p["other"]
    if name == "sub":
        return e - p["other"]
    if name == "mul":
        return e * p["other"]
    if name == "div":
        return e / p["other"]
    if name == "rsub":
        return p["other"] - e if not isinstance(p["other"], np.ndarray) else PyExpr(p["other"]) - e
    if name == "rdiv":
        return p["other"] / e if not isinstance(p["other"], np.ndarray) else PyExpr(p["other"]) / e
    if name == "neg":
        return -e
    if name == "abs":
        return e.abs() if p.get("method") else abs(e)
    if name == "sqrt":
        return e.sqrt()
    if name == "exp":
        return e.exp()
    if name == "ln":
        return e.ln()
    if name == "clip":
        return e.clip(p["lo"], p["hi"], **kp)
    if name == "cmp":
        c = p["c"]
        return {"gt": e > c, "lt": e < c, "ge": e >= c, "le": e <= c, "eq": e == c, "ne": e != c}[p["op"]]
    if name == "pow":
        return e ** p["k"] if p["op"] else e.pow(p["k"], par=par)
    if name == "round":
        return e.round(p["n"])
    if name == "sign":
        return e.sign()
    if name == "floor":
        return e.floor()
    if name == "isnan":
        return e.not_nan() if p["neg"] else e.is_nan()
    if name in ("ts_cov", "ts_corr"):
        o = PyExpr(p["other"]) if p["wrap"] else p["other"]
        return getattr(e, name)(o, p["window"], min_periods=p["mp"], stable=p["stable"], axis=p["axis"], par=par)
    if name == "reduce2":
        st = p["stat"]
        if st in ("first", "last"):
            return getattr(e, st)(axis=p["axis"])
        if st == "quantile":
            return e.quantile(p["q"], method="linear", axis=p["axis"], par=par)
        return getattr(e, st)(axis=p["axis"], par=par)
    if name == "filter":
        return e.filter(p["mask"], axis=p["axis"], par=par)
    if name == "select":
        return e.select(list(p["idx"]), axis=p["axis"])
    if name == "dropna":
        return e.dropna(par=par)
    if name == "stack_self":
        return e.stack([ref], axis=p["axis"])
    if name == "view":
        k = p["kind"]
        if k == "t":
            return e.t()
        if k == "rev":
            return e[::-1] if p["nd"] == 1 else e[::-1, :]
        if k == "rev_last":
            return e[:, ::-1]
        if k == "step2":
            return e[1::2]
        if k == "tail":
            return e[1:]
    if name == "between":
        lo, hi = p["lo"], p["hi"]
        return ((e > lo) & (e <= hi)) if p["op"] == "and" else ((e <= lo) | (e > hi))
    if name == "demean":
        return e - e.ts_mean(p["window"], axis=p["axis"], par=par)
    if name == "square":
        return e * e
    if name == "logic":
        m = p["mask"]
        return e & m if p["op"] == "and" else e | m
    if name == "invert":
        return ~e
    if name == "cast":
        return e.cast(p["to"])
    if name == "where":
        return e.where_(ref > p["mask_c"], p["value"], **kp)
    if name == "if_then":
        return e.if_then(p["con"], PyExpr(p["then"]))
    if name == "fillna":
        if p["method"] == "value":
            return e.fillna(value=p["value"], axis=p["axis"], **kp)
        return e.fillna(p["method"], axis=p["axis"], **kp)
    if name == "shift":
        return e.shift(p["n"], fill=p.get("fill"), axis=p["axis"], **kp)
    if name == "diff":
        return e.diff(p["n"], axis=p["axis"], **kp)
    if name == "pct_change":
        return e.pct_change(p["n"], axis=p["axis"], **kp)
    if name == "cumsum":
        return e.cumsum(stable=p["stable"], axis=p["axis"], **kp)
    if name == "cumprod":
        return e.cumprod(axis=p["axis"], **kp)
    if name == "rank":
        return e.rank(pct=p["pct"], rev=p["rev"], axis=p["axis"], **kp)
    if name.startswith("ts_"):
        kw = dict(min_periods=p["mp"], axis=p["axis"], **kp)
        if name == "ts_rank":
            kw["pct"] = p["pct"]
        if name in ("ts_sum", "ts_mean", "ts_std", "ts_var", "ts_ewm", "ts_wma", "ts_meanstdnorm"):
            kw["stable"] = p["stable"]
        return getattr(e, name)(p["window"], **kw)
    if name == "reduce":
        st = p["stat"]
        if st == "count":
            return e.count_notnan(axis=p["axis"], **kp)
        kw = dict(axis=p["axis"], **kp)
        if st in ("sum", "mean", "std"):
            kw["stable"] = p["stable"]
        return getattr(e, st)(**kw)
    if name == "zscore":
        return e.zscore(stable=p["stable"], axis=p["axis"], **kp)
    if name == "winsorize":
        return e.winsorize(p["method"], p["param"], axis=p["axis"], **kp)
    if name == "sort":
        return e.sort(ref, rev=p["rev"])
    if name == "concat":
        return e.concat([PyExpr(p["other"])], axis=p["axis"])
    if name == "concat_self":
        return vornix.concat([e, ref], axis=p["axis"])
    if name == "put_mask":
        return e.put_mask(p["mask"], p["value"], axis=p.get("axis", 0), **kp)
    raise ValueError(name)


def gen(rs, a):
    """A random operation applicable to a."""
    dt = a.dtype
    nd = a.ndim
    num = dt != B
    choices = []

    def axis():
        if nd == 1:
            return int(rs.choice([0, -1]))
        return int(rs.choice([0, 1, -1, -2]))

    def lane_len(ax):
        return a.shape[ax % nd]

    def scalar():
        if dt in INTS and rs.random() < 0.6:
            return int(rs.integers(-3, 4))
        return float(rs.choice([0.5, -1.25, 2.0, 0.0, 3.0, -0.0, 1e-3]))

    def other_array():
        odt = [F64, F32, I64, I32, B, dt, dt][rs.integers(0, 7)]
        shp = a.shape
        k = rs.integers(0, 3)
        if nd == 2 and k == 1:
            shp = (1, a.shape[1])
        elif nd == 2 and k == 2:
            shp = (a.shape[0], 1)
        elif nd == 1 and k == 1:
            shp = (1,)
        return make_values(rs, shp, odt)

    if nd == 0:
        return None
    if num:
        for opn in ("add", "sub", "mul", "div", "rsub", "rdiv"):
            choices.append(lambda opn=opn: (opn, {"other": scalar() if rs.random() < 0.5 else other_array()}))
        if dt != B:
            choices += [lambda: ("neg", {}), lambda: ("abs", {"method": bool(rs.integers(0, 2))})]
        choices += [lambda: (str(rs.choice(["sqrt", "exp", "ln"])), {})]
        choices += [lambda: ("clip", {"lo": float(rs.choice([-2.0, -0.5, 0.0])), "hi": float(rs.choice([0.5, 1.0, 3.0]))})]
        choices += [lambda: ("cmp", {"op": str(rs.choice(["gt", "lt", "ge", "le", "eq", "ne"])), "c": scalar()})] * 2
        choices += [lambda: ("cast", {"to": str(rs.choice(["f64", "f32", "i64", "i32"]))})]
        choices += [lambda: ("between", {"op": str(rs.choice(["and", "or"])), "lo": scalar(), "hi": scalar()})]
        choices += [lambda: ("demean", {"axis": axis(), "window": int(rs.choice([2, 5, 20, 300]))})]
        choices += [lambda: ("square", {})]
        choices += [lambda: ("where", {"mask_c": scalar(), "value": scalar()})]
        choices += [lambda: ("fillna", {"method": str(rs.choice(["ffill", "bfill", "value"])), "value": scalar(),
                                        "axis": axis()})]
        choices += [lambda: ("shift", {"n": int(rs.choice([1, 2, -1, 3, 0, 10])), "fill": None if rs.random() < 0.6 else float(rs.choice([0.0, -1.5])),
                                       "axis": axis()})]
        choices += [lambda: (str(rs.choice(["diff", "pct_change"])), {"n": int(rs.choice([1, 2, -1, 5])), "axis": axis()})]
        choices += [lambda: ("cumsum", {"stable": bool(rs.integers(0, 2)), "axis": axis()})]
        if dt in FLOATS:
            choices += [lambda: ("cumprod", {"axis": axis()})]
        choices += [lambda: ("rank", {"pct": bool(rs.integers(0, 2)), "rev": bool(rs.integers(0, 2)), "axis": axis()})]

        def ts():
            st = str(rs.choice(["ts_sum", "ts_mean", "ts_std", "ts_var", "ts_min", "ts_max", "ts_rank", "ts_ewm",
                                "ts_argmin", "ts_argmax", "ts_minmaxnorm", "ts_wma", "ts_meanstdnorm"]))
            ax = axis()
            n = lane_len(ax)
            w = int(rs.choice([1, 2, 3, 5, 8, 9, 20, 64, 250, 700, 6000]))
            if nd == 2 and w > 300 and n >= 1000:
                w = 250
            mp = int(rs.choice([1, 1, 0, 2, max(1, w // 2), w, w + 1]))
            return (st, {"window": w, "mp": mp, "axis": ax, "pct": bool(rs.integers(0, 2)), "stable": bool(rs.integers(0, 2))})
        choices += [ts] * 4

        def red():
            st = str(rs.choice(["sum", "mean", "std", "max", "min", "count"]))
            ax = axis()
            if st in ("max", "min") and dt in INTS and lane_len(ax) == 0:
                st = "sum"
            return ("reduce", {"stat": st, "axis": ax, "stable": bool(rs.integers(0, 2))})
        choices += [red]
        choices += [lambda: ("zscore", {"axis": axis(), "stable": bool(rs.integers(0, 2))})]
        if dt != B:
            choices += [lambda: ("pow", {"k": [2, 3, 0.5, 2.0][rs.integers(0, 4)], "op": bool(rs.integers(0, 2))})]
            choices += [lambda: ("sign", {})]
        choices += [lambda: ("round", {"n": int(rs.choice([0, 1, 2]))}), lambda: ("floor", {}),
                    lambda: ("isnan", {"neg": bool(rs.integers(0, 2))})]
        if dt in (F64, F32, I64, I32):
            def pair():
                ax = axis()
                w = int(rs.choice([2, 3, 5, 9, 20, 250]))
                shp = a.shape if rs.random() < 0.7 or nd == 1 else ((1, a.shape[1]) if ax % 2 == 1 else (a.shape[0], 1))
                return (str(rs.choice(["ts_cov", "ts_corr"])), {"other": make_values(rs, shp, F64), "window": w,
                        "mp": int(rs.choice([1, 2, w])), "axis": ax, "stable": bool(rs.integers(0, 2)),
                        "wrap": bool(rs.integers(0, 2))})
            choices += [pair]

        def red2():
            ax = axis()
            st = str(rs.choice(["count_nan", "valid_first", "valid_last", "first", "last", "median", "quantile", "prod"]))
            if st in ("first", "last") and lane_len(ax) == 0:
                st = "count_nan"
            return ("reduce2", {"stat": st, "axis": ax, "q": float(rs.choice([0.0, 0.1, 0.5, 0.9, 1.0]))})
        choices += [red2]
        if nd == 1 and dt in FLOATS:
            choices += [lambda: ("dropna", {})]

        def wins():
            m = str(rs.choice(["quantile", "median", "sigma"]))
            return ("winsorize", {"method": m, "param": float(rs.choice([0.05, 0.25])) if m == "quantile" else float(rs.choice([1.0, 2.0])),
                                  "axis": axis()})
        choices += [wins]
        if nd == 1:
            choices += [lambda: ("sort", {"rev": bool(rs.integers(0, 2))})]
    else:
        choices += [lambda: ("logic", {"op": str(rs.choice(["and", "or"])), "mask": make_values(rs, a.shape, B)})]
        choices += [lambda: ("invert", {})]
        choices += [lambda: ("cast", {"to": str(rs.choice(["f64", "f32", "i64", "i32"]))})] * 2
        choices += [lambda: ("add", {"other": other_array() if rs.random() < 0.3 else int(rs.integers(-2, 3))})]
    # any type
    def filt():
        ax = axis()
        return ("filter", {"mask": make_values(rs, (lane_len(ax),), B), "axis": ax})

    def sel():
        ax = axis()
        n = lane_len(ax)
        idx = rs.integers(-n, n, int(rs.integers(0, 6))) if n else np.zeros(0, int)
        return ("select", {"idx": [int(i) for i in idx], "axis": ax})
    choices += [filt, sel]
    if nd == 1:
        choices += [lambda: ("stack_self", {"axis": int(rs.integers(0, 2))})]
    kinds = ["rev", "step2", "tail"] + (["t", "rev_last"] if nd == 2 else [])
    choices += [lambda: ("view", {"kind": str(rs.choice(kinds)), "nd": nd})] * 2
    choices += [lambda: ("if_then", {"con": bool(rs.integers(0, 2)), "then": make_values(rs, a.shape, dt)})]

    def cat():
        ax = axis()
        shp = list(a.shape)
        shp[ax % nd] = int(rs.choice([0, 1, 3]))
        return ("concat", {"other": make_values(rs, tuple(shp), dt), "axis": ax})
    choices += [cat, lambda: ("concat_self", {"axis": axis()})]

    def pm():
        if rs.random() < 0.5:
            return ("put_mask", {"full": True, "mask": make_values(rs, a.shape, B), "value": scalar() if dt != B else True})
        ax = nd - 1
        return ("put_mask", {"full": False, "axis": ax, "mask": make_values(rs, (a.shape[ax],), B),
                             "value": scalar() if dt != B else True})
    choices += [pm]
    op = choices[rs.integers(0, len(choices))]()
    if op[0] in ("add", "sub", "mul", "div", "rsub", "rdiv") and isinstance(op[1]["other"], np.ndarray):
        if op[1]["other"].dtype == B and dt == B:
            op = ("add", {"other": 1})
    if op[0] in ("add", "sub", "mul", "div") and isinstance(op[1]["other"], np.ndarray):
        o = op[1]["other"]
        lays = ["c", "f", "strided", "reversed"] + (["pandas"] if o.ndim == 1 and o.dtype in (F64, I64) else [])
        op[1]["olayout"] = lays[rs.integers(0, len(lays))]
        op[1]["wrap"] = bool(rs.integers(0, 2))
    if op[0] == "put_mask" and dt in INTS and isinstance(op[1]["value"], float):
        op[1]["value"] = int(op[1]["value"])
    return op


# ---------------------------------------------------------------- comparing
def check_close(got, want, rtol=1e-7, loose_ints=False):
    """None when got matches want, else a reason."""
    want = np.asarray(want)
    if np.ndim(got) == 0 and not isinstance(got, np.ndarray):
        got = np.asarray(got).astype(want.dtype)
    got = np.asarray(got)
    if got.shape != want.shape:
        return f"shape {got.shape} != {want.shape}"
    if got.dtype != want.dtype:
        return f"dtype {got.dtype} != {want.dtype}"
    if want.dtype in FLOATS:
        g, w = got.astype(F64), want.astype(F64)
        if (np.isnan(g) != np.isnan(w)).any():
            i = np.flatnonzero((np.isnan(g) != np.isnan(w)).ravel())[0]
            return f"nan mask at {np.unravel_index(i, g.shape)}: {g.ravel()[i]} vs {w.ravel()[i]}"
        ok = ~np.isnan(w)
        fin = np.isfinite(w) & np.isfinite(g)
        if ((np.isinf(g) | np.isinf(w)) & ok & (g != w)).any():
            i = np.flatnonzero(((np.isinf(g) | np.isinf(w)) & ok & (g != w)).ravel())[0]
            return f"inf at {np.unravel_index(i, g.shape)}: {g.ravel()[i]} vs {w.ravel()[i]}"
        if fin.any():
            tol = (1e-4 if want.dtype == F32 else rtol)
            scale = np.abs(w[fin]).max()
            bad = np.abs(g[fin] - w[fin]) > tol * (np.abs(w[fin]) + 1e-3 * scale + 1e-12)
            if bad.any():
                i = np.flatnonzero(bad)[0]
                return f"value {g[fin][i]!r} vs {w[fin][i]!r}"
        return None
    if loose_ints and want.dtype in INTS:
        # integer bounds of a winsorize are truncated doubles: a value on a
        # bound may move by one with the bound's rounding
        if (np.abs(got.astype(F64) - want.astype(F64)) > 1).any():
            return "integer winsorize beyond one"
        return None
    if not np.array_equal(got, want):
        i = np.flatnonzero((got != want).ravel())[0]
        return f"value at {np.unravel_index(i, got.shape)}: {got.ravel()[i]} vs {want.ravel()[i]}"
    return None


def same_bits(x, y):
    x, y = np.asarray(x), np.asarray(y)
    return (x.dtype == y.dtype and x.shape == y.shape
            and np.ascontiguousarray(x).tobytes() == np.ascontiguousarray(y).tobytes())


# ---------------------------------------------------------------- chains
def build_chain(seed, big=False):
    rs = np.random.default_rng(seed)
    a, layout = make_input(rs, big)
    if layout == "broadcast":
        a = np.ascontiguousarray(make_broadcast(a))
    k = int(rs.integers(2, 6))
    ops, wants = [], []
    cur = a
    for _ in range(k):
        op = gen(rs, cur)
        if op is None:
            break
        want = oracle(cur, op)
        if want is None:
            break
        if op[0] in ("exp", "ln"):
            # numpy's vectorised exp and log round differently by processor:
            # checked against numpy within tolerance here, the chain goes on
            # from the engine's bits (the same on every processor), so that
            # exact steps after it (comparisons, casts) never turn on numpy's
            own = np.asarray(apply(PyExpr(cur), op, False).eval().view)
            if check_close(own, np.asarray(want)) is None:
                want = own
        ops.append(op)
        wants.append(np.asarray(want))
        cur = np.asarray(want)
    return a, layout, ops, wants


def engine_input(a, layout):
    return make_broadcast(a) if layout == "broadcast" else laid_out(a, layout)


def run_chain(a, layout, ops, par):
    """The chain as one expression."""
    src = engine_input(a, layout)
    e = PyExpr(src)
    for op in ops:
        e = apply(e, op, par)
    return e.eval().view


def run_steps(a, layout, ops, par):
    """The chain evaluated after every operation, each result wrapped again."""
    src = engine_input(a, layout)
    e = PyExpr(src)
    outs = []
    for op in ops:
        e = apply(e, op, par).eval()
        v = e.view
        outs.append(v)
        e = PyExpr(v)
    return outs


def describe(a, layout, ops):
    def p(v):
        if isinstance(v, np.ndarray):
            return f"<{v.dtype} {v.shape}>"
        return repr(v)
    return f"input {a.dtype} {a.shape} {layout}; " + " -> ".join(
        n + "(" + ", ".join(f"{k}={p(v)}" for k, v in pr.items()) + ")" for n, pr in ops)


def check_seed(seed, big=False, with_oracle=True):
    """None, or (kind, message)."""
    a, layout, ops, wants = build_chain(seed, big)
    if not ops:
        return None
    try:
        steps = run_steps(a, layout, ops, False)
    except Exception as exc:  # noqa: BLE001
        return ("raise", f"{type(exc).__name__}: {exc}")
    for i, (g, w) in enumerate(zip(steps, wants) if with_oracle else ()):
        loose = ops[i][0] == "winsorize" and np.asarray(w).dtype in INTS
        why = check_close(g, w, loose_ints=loose)
        if why:
            return ("oracle", f"step {i} {ops[i][0]}: {why}")
        if loose and not same_bits(g, w):
            break  # the steps after it start from other integers
    whole = run_chain(a, layout, ops, False)
    if not same_bits(whole, steps[-1]):
        return ("chain", "one chain differs from step by step")
    whole_par = run_chain(a, layout, ops, True)
    if not same_bits(whole, whole_par):
        return ("par", "par=True differs from par=False")
    # every prefix of the chain, the longer ones built on the shorter, evaluated together on the pool
    e = PyExpr(engine_input(a, layout))
    prefixes = []
    for op in ops:
        e = apply(e, op, False)
        prefixes.append(e)
    for i, r in enumerate(vornix.eval_exprs(prefixes)):
        if not same_bits(r.view, steps[i]):
            return ("eval_exprs", f"prefix {i} evaluated with the others differs from its step")
    return None


# ---------------------------------------------------------------- tests
SAMPLE = 400
BATCH = 25

# Seeds of the sample whose oracle comparison turns on rounding alone (the
# bits of the chain against its steps and par are still checked): ranks of
# values equal but for their last bits, a z-score of a lane equal but for
# its last bits, a value on an integer bound.
ROUNDING = set()


def failures(seeds, big=False):
    out = []
    for seed in seeds:
        why = check_seed(seed, big, with_oracle=seed not in ROUNDING)
        if why:
            a, layout, ops, _ = build_chain(seed, big)
            out.append(f"seed {seed} ({why[0]}): {why[1]}\n    {describe(a, layout, ops)}")
    return out


@pytest.mark.parametrize("first", range(0, SAMPLE, BATCH))
def test_random_chains(first):
    bad = failures(range(first, first + BATCH))
    assert not bad, "\n".join(bad)


# Chains over 300000 elements: the element-wise walks share the pool there.
@pytest.mark.parametrize("seed", [0, 1, 2, 3])
def test_random_chains_past_the_pool_threshold(seed):
    bad = failures([seed], big=True)
    assert not bad, "\n".join(bad)


# Seeds of the generator above that found a fault, kept as they were found.
FAULT_SEEDS = [
    # zscore(stable=True) of a lane of one infinity repeated: 0, not NaN
    1557,   # broadcast rows of one infinity, along axis 0
    9781,   # a cumulative sum that reached -inf, stacked with itself
    13004,  # an F-order panel, along axis 0
    17353,  # an int32 panel subtracted from rows with infinities
    # ts_argmin / ts_argmax took -0.0 for below 0.0: not the newest of equal extremes
    4876,   # a reversed panel along axis 0, window 2
    18068,  # a pandas column, window 2
    20815,  # float32, window 3
    26744,  # a strided panel along axis 0 (3 rows), window 64
    31139,  # a column times -0.0, window 250
    8925,   # float32 after a filter and a clip, window 3
]


@pytest.mark.parametrize("seed", FAULT_SEEDS)
def test_chains_that_found_a_fault(seed):
    bad = failures([seed])
    assert not bad, "\n".join(bad)


# A lane whose valid values are one infinity repeated has no deviations from
# its mean (inf - inf): its z-scores are NaN with either summation, as numpy
# and pandas give them, and as a lane holding an infinity among other values.
@pytest.mark.parametrize("lane", [
    [np.inf, np.inf], [-np.inf, np.nan, -np.inf], [np.inf], [np.nan, -np.inf, -np.inf, -np.inf],
    [np.inf, np.inf, 1.0], [np.inf, -np.inf],
], ids=repr)
@pytest.mark.parametrize("dtype", [np.float64, np.float32])
@pytest.mark.parametrize("stable", [False, True])
def test_zscore_of_infinite_lanes(lane, dtype, stable):
    x = np.array(lane, dtype)
    two = np.stack([x, np.arange(len(x), dtype=dtype)], axis=1)
    for axis, arr in [(0, x), (0, two), (1, two.T.copy()), (-1, np.asfortranarray(two.T)), (0, two[::-1])]:
        got = PyExpr(arr).zscore(stable=stable, axis=axis).eval().view
        with np.errstate(all="ignore"):
            m = np.nanmean(arr.astype(np.float64), axis=axis, keepdims=True)
            s = np.nanstd(arr.astype(np.float64), axis=axis, ddof=1, keepdims=True)
            want = (arr - m) / s
        lanes = np.moveaxis(got, axis, -1)
        wants = np.moveaxis(want, axis, -1)
        # the lane of infinities: NaN throughout, as numpy gives it
        assert np.isnan(lanes[..., :][np.isinf(np.moveaxis(arr, axis, -1)).any(-1)]).all(), (axis, got)
        np.testing.assert_allclose(lanes[~np.isinf(np.moveaxis(arr, axis, -1)).any(-1)],
                                   wants[~np.isinf(np.moveaxis(arr, axis, -1)).any(-1)], rtol=1e-6)
        assert got.dtype == dtype


# -0.0 and 0.0 are equal values for the place of a window's extreme, as in
# ts_rank, ts_max and numpy; the short windows, the long ones and both element
# types take different walks.
@pytest.mark.parametrize("window", [2, 3, 9, 64, 700])
@pytest.mark.parametrize("dtype", [np.float64, np.float32])
@pytest.mark.parametrize("method", ["ts_argmin", "ts_argmax"])
def test_rolling_arg_extremes_of_signed_zeros(window, dtype, method):
    rs = np.random.default_rng(window)
    n = 1500
    base = rs.choice([0.0, -0.0, np.nan, 1.0, -1.0], size=(n, 3), p=[0.4, 0.4, 0.1, 0.05, 0.05]).astype(dtype)
    want = np.stack([arg_extreme_places(base[:, j], window, method == "ts_argmax") for j in range(3)], axis=1)
    for label, arr in {"c": base, "f": np.asfortranarray(base), "reversed": base[::-1].copy()[::-1],
                       "strided": np.repeat(base, 2, axis=0)[::2]}.items():
        seq = getattr(PyExpr(arr), method)(window, axis=0).eval().view
        par = getattr(PyExpr(arr), method)(window, axis=-2, par=True).eval().view
        assert np.ascontiguousarray(seq).tobytes() == np.ascontiguousarray(par).tobytes(), label
        np.testing.assert_array_equal(seq, want, err_msg=label)
        lanes = getattr(PyExpr(np.ascontiguousarray(arr.T)), method)(window, axis=1).eval().view
        np.testing.assert_array_equal(lanes, want.T, err_msg=label)
