"""Axis transforms (cumsum, cumprod, diff, pct_change, shift) and the
rewriting operations (clip, fillna, dropna) against numpy and pandas, lane by
lane, on random data with missing values, infinities, -0.0 and huge values,
in every memory layout, along every axis, with and without par."""
import math

import numpy as np
import pandas as pd
import pytest

from vornix import PyExpr

rng = np.random.default_rng(20261228)


def floats(shape, dtype=np.float64, seed=0):
    """Normal values with NaN, +-inf, -0.0, 0.0 and a huge value sprinkled in."""
    rs = np.random.default_rng(seed)
    a = rs.normal(0, 3, shape)
    r = rs.random(shape)
    a[r < 0.15] = np.nan
    a[(r > 0.20) & (r < 0.21)] = np.inf
    a[(r > 0.21) & (r < 0.22)] = -np.inf
    a[(r > 0.22) & (r < 0.24)] = -0.0
    a[(r > 0.24) & (r < 0.25)] = 1e300 if dtype == np.float64 else 1e30
    a[(r > 0.25) & (r < 0.27)] = 0.0
    return a.astype(dtype)


def ints(shape, dtype, seed=0, wide=False):
    rs = np.random.default_rng(seed)
    v = rs.integers(-(2**62), 2**62, shape) if wide else rs.integers(-3, 4, shape)
    return v.astype(dtype)


def values(kind, shape, seed=0):
    if kind == "f64":
        return floats(shape, np.float64, seed)
    if kind == "f32":
        return floats(shape, np.float32, seed)
    if kind == "i64 wide":
        return ints(shape, np.int64, seed, wide=True)
    return ints(shape, {"i64": np.int64, "i32": np.int32}[kind], seed)


def layouts(a):
    """The same values in C and F order, reversed on every axis, strided on
    every axis and broadcast along the first axis."""
    out = {"c": np.ascontiguousarray(a), "f": np.asfortranarray(a)}
    every = (slice(None, None, -1),) * a.ndim
    out["reversed"] = np.ascontiguousarray(a[every])[every]
    big = np.zeros(tuple(2 * n for n in a.shape), a.dtype)
    big[(slice(None, None, 2),) * a.ndim] = a
    out["strided"] = big[(slice(None, None, 2),) * a.ndim]
    out["broadcast"] = np.broadcast_to(a[:1], a.shape)
    return out


def per_lane(f, a, axis):
    return np.apply_along_axis(f, axis, a)


def assert_same(got, want, rtol=0.0):
    """Equal values (NaN where NaN, the sign of zeros kept) of one dtype."""
    got, want = np.asarray(got), np.asarray(want)
    assert got.shape == want.shape and got.dtype == want.dtype, (got.shape, got.dtype, want.shape, want.dtype)
    if got.dtype.kind != "f":
        np.testing.assert_array_equal(got, want)
        return
    g, w = got.astype(np.float64), want.astype(np.float64)
    close = (g == w) | (np.isnan(g) & np.isnan(w))
    if rtol:
        with np.errstate(all="ignore"):
            close |= np.isfinite(w) & (np.abs(g - w) <= rtol * np.abs(w))
    close &= np.isnan(g) | (np.signbit(g) == np.signbit(w)) | (w != 0)
    bad = np.argwhere(~close)
    assert not bad.size, f"at {tuple(bad[0])}: got {got[tuple(bad[0])]!r}, want {want[tuple(bad[0])]!r}"


# references of one lane -------------------------------------------------------


def running(x, kind):
    """pandas' cumsum/cumprod with skipna of a float lane (the running value
    passes over a missing one, which stays missing), numpy's wrapping
    accumulation of an integer one."""
    with np.errstate(all="ignore"):
        if x.dtype.kind != "f":
            return (np.cumsum if kind == "cumsum" else np.cumprod)(x, dtype=x.dtype)
        s = getattr(pd.Series(x), kind)(skipna=True).to_numpy().astype(x.dtype)
    if kind == "cumsum":
        s[(s == 0) & ~np.isnan(x)] = 0.0  # a running sum starts from +0: 0 + -0.0 is +0.0
    return s


def lagged(x, n, kind):
    """x[i] - x[i - n] (x[i] / x[i - n] - 1) as F64; NaN where no partner.
    Floats subtract in their own width; integers exactly, rounded once."""
    L, m = len(x), abs(n)
    out = np.full(L, np.nan)
    if m >= L and n:
        return out
    if n >= 0:
        a, b, at = x[n:], x[: L - n], slice(n, None)
    else:
        a, b, at = x[: L - m], x[m:], slice(0, L - m)
    with np.errstate(all="ignore"):
        if kind == "pct_change":
            out[at] = a.astype(np.float64) / b.astype(np.float64) - 1
        elif x.dtype.kind == "f":
            out[at] = (a - b).astype(np.float64)
        else:
            out[at] = [float(int(p) - int(q)) for p, q in zip(a, b)]
    return out


def pandas_lagged(x, n, kind):
    s = pd.Series(x.astype(np.float64))
    return s.diff(n).to_numpy() if kind == "diff" else s.pct_change(n, fill_method=None).to_numpy()


KINDS = ["f64", "f32", "i64", "i32", "i64 wide"]
SHAPES = [(1,), (17,), (1000,), (7, 9), (33, 257), (2, 600), (4, 5, 6)]


def layout_cases(shapes=SHAPES, kinds=KINDS):
    for shape in shapes:
        for kind in kinds:
            for axis in range(-len(shape), len(shape)):
                yield pytest.param(shape, kind, axis, id=f"{shape}-{kind}-ax{axis}")


# cumsum / cumprod -------------------------------------------------------------


@pytest.mark.parametrize("shape, kind, axis", list(layout_cases()))
@pytest.mark.parametrize("op", ["cumsum", "cumprod"])
def test_running_values_match_pandas_in_every_layout(op, shape, kind, axis):
    base = values(kind, shape, seed=len(shape) * 31 + axis)
    for name, a in layouts(base).items():
        want = per_lane(lambda x: running(x, op), a, axis)
        for par in (False, True):
            got = getattr(PyExpr(a), op)(axis=axis, par=par).eval().view
            assert_same(got, want, rtol=1e-12 if kind.startswith("f") else 0)


@pytest.mark.parametrize("dtype, eps", [(np.float64, 2.0**-52), (np.float32, 2.0**-23)])
def test_stable_cumsum_is_within_kahans_bound_of_the_exact_sum(dtype, eps):
    for t in range(40):
        n = int(rng.integers(1, 400))
        x = (rng.normal(0, 1, n) * 10.0 ** rng.integers(-6, 7, n)).astype(dtype)
        x[rng.random(n) < 0.1] = np.nan
        for a in layouts(x.reshape(n, 1)).values():
            got = PyExpr(a).cumsum(stable=True, par=bool(t % 2)).eval().view[:, 0].astype(np.float64)
            x = a[:, 0]
            z = np.where(np.isnan(x), 0.0, x).astype(np.float64)
            exact = np.array([math.fsum(z[: i + 1]) for i in range(n)])
            bound = 2 * eps * np.cumsum(np.abs(z)) + 1e-300
            ok = np.isnan(x) | (np.abs(got - exact) <= bound)
            assert ok.all() and (np.isnan(got) == np.isnan(x)).all()


@pytest.mark.parametrize("op, x, stable, want", [
    # a NaN passes over, an infinity stays, inf - inf is NaN from there on
    ("cumsum", [1.0, np.inf, 1.0, -np.inf, 2.0], True, [1.0, np.inf, np.inf, np.nan, np.nan]),
    ("cumsum", [1.0, np.inf, 1.0, -np.inf, 2.0], False, [1.0, np.inf, np.inf, np.nan, np.nan]),
    ("cumsum", [np.nan, -1e308, -1e308, 1.0], False, [np.nan, -1e308, -np.inf, -np.inf]),
    ("cumsum", [1e308, 1e308, np.nan], True, [1e308, np.inf, np.nan]),
    ("cumprod", [0.0, np.inf, 2.0], False, [0.0, np.nan, np.nan]),
    ("cumprod", [-0.0, np.nan, 3.0], False, [-0.0, np.nan, -0.0]),
    ("cumprod", [1e200, 1e200, np.nan, -1.0], False, [1e200, np.inf, np.nan, -np.inf]),
])
def test_running_values_of_infinities_and_overflow(op, x, stable, want):
    kw = {"stable": stable} if op == "cumsum" else {}
    assert_same(getattr(PyExpr(np.array(x)), op)(**kw).eval().view, np.array(want))
    with np.errstate(all="ignore"):
        ref = getattr(pd.Series(x), op)(skipna=True).to_numpy()
    assert_same(ref, np.array(want))


@pytest.mark.parametrize("dtype, x, op, want", [
    (np.int32, [2**31 - 1, 1], "cumsum", [2**31 - 1, -(2**31)]),
    (np.int64, [2**63 - 1, 1], "cumsum", [2**63 - 1, -(2**63)]),
    (np.int32, [2**16, 2**16, 7], "cumprod", [2**16, 0, 0]),
    (np.int64, [2**62, 4, 3], "cumprod", [2**62, 0, 0]),
])
def test_integer_running_values_wrap_as_numpy_does(dtype, x, op, want):
    a = np.array(x, dtype=dtype)
    for stable in (False, True):
        kw = {"stable": stable} if op == "cumsum" else {}
        got = getattr(PyExpr(a), op)(**kw).eval().view
        assert_same(got, np.array(want, dtype=dtype))
        with np.errstate(over="ignore"):
            assert_same(got, getattr(np, op)(a, dtype=dtype))


# diff / pct_change ------------------------------------------------------------


@pytest.mark.parametrize("shape, kind, axis", list(layout_cases()))
@pytest.mark.parametrize("op", ["diff", "pct_change"])
def test_lagged_changes_match_references_in_every_layout(op, shape, kind, axis):
    base = values(kind, shape, seed=len(shape) * 7 + axis)
    L = base.shape[axis]
    for n in sorted({1, 2, -1, -3, L - 1, L, -L, L + 5, 2**31 - 1, -(2**31)}):
        if kind != "i64 wide" and abs(n) < L:
            # pandas agrees where its integer difference cannot wrap
            assert_same(per_lane(lambda x: lagged(x, n, op), base, axis),
                        per_lane(lambda x: pandas_lagged(x, n, op), base, axis),
                        rtol=1e-6 if kind == "f32" else 0)  # pandas subtracts F32 in F64
        for name, a in layouts(base).items():
            want = per_lane(lambda x: lagged(x, n, op), a, axis)
            for par in (False, True):
                got = getattr(PyExpr(a), op)(n, axis=axis, par=par).eval().view
                assert_same(got, want)


def side_by_side_lanes(base, step):
    """base's rows as lanes of stride step (reversed for a negative one) whose
    results lie next to one another: column-major outputs."""
    g, L = base.shape
    parent = np.full((g, abs(step) * L + 3), 99.0, base.dtype)
    at = slice(1, 1 + step * L, step) if step > 0 else slice(abs(step) * L, 0, step)
    parent[:, at] = base
    return parent[:, at]


@pytest.mark.parametrize("g, L", [(4, 37), (5, 300), (6, 257), (7, 1030), (8, 2051), (30, 1500)])
@pytest.mark.parametrize("step", [1, -1, 2, -2])
@pytest.mark.parametrize("kind", ["f64", "f32", "i32"])
def test_lanes_side_by_side_with_outputs_next_to_one_another(g, L, step, kind):
    """Four to eight lanes of stride +-1 or +-2 (a group, or the last one
    overlapping the one before) and the wide tiles' groups of eight, against
    each lane alone, in every width."""
    from conftest import in_every_width

    a = side_by_side_lanes(values(kind, (g, L), seed=g * 11 + L), step)
    assert a.strides[1] == step * a.itemsize
    for n in (1, -1, 3, -4, 16, -17, 200):
        for op in ("diff", "pct_change", "shift"):
            def run():
                return [np.asarray(getattr(PyExpr(a), op)(n, axis=1, par=par).eval().view) for par in (False, True)]

            for got in in_every_width(run):
                for r in got:
                    assert r.strides == (r.itemsize, g * r.itemsize)
                    if op == "shift":
                        out = a.dtype if a.dtype.kind == "f" else np.float64
                        want = np.stack([pd.Series(x.astype(out)).shift(max(min(n, L), -L)).to_numpy() for x in a]).astype(out)
                    else:
                        want = np.stack([lagged(x, n, op) for x in a])
                    assert_same(r, want)


@pytest.mark.parametrize("shape, step", [((30, 100_000), -1), ((6, 450_000), -1), ((8, 300_000), -2), ((32, 70_000), 1)])
def test_large_outputs_of_lanes_side_by_side(shape, step):
    """Outputs of 16 MiB and more: bands of rows, streamed where the rows'
    packs are aligned (32 lanes), stored where not (30 and 6 lanes)."""
    base = floats(shape, seed=shape[0])
    a = side_by_side_lanes(base, step)
    for n in (1, -2):
        want = np.stack([lagged(x, n, "diff") for x in a])
        for par in (False, True):
            assert_same(PyExpr(a).diff(n, axis=1, par=par).eval().view, want)
        with np.errstate(all="ignore"):
            want = np.stack([lagged(x, n, "pct_change") for x in a])
        assert_same(PyExpr(a).pct_change(n, axis=1).eval().view, want)


@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("op", ["diff", "pct_change"])
def test_a_step_of_zero_compares_every_element_with_itself_as_pandas_does(op, kind):
    a = values(kind, (40,), seed=3)
    want = pandas_lagged(a, 0, op)
    if a.dtype.kind != "f" and op == "diff":
        want = np.zeros(len(a))
    assert_same(getattr(PyExpr(a), op)(0).eval().view, want)


@pytest.mark.parametrize("x, n, want", [
    # integers differ exactly, then round once: no wrap
    (np.array([-(2**63), 2**63 - 1]), 1, [np.nan, 2.0**64]),
    (np.array([2**63 - 1, -(2**63)]), -1, [2.0**64, np.nan]),
    (np.array([-(2**31), 1], dtype=np.int32), 1, [np.nan, 2.0**31 + 1]),
    (np.array([0, 2**53 + 1]), 1, [np.nan, 2.0**53]),
    # F32 subtracts in F32
    (np.array([1.0, 1e-8], dtype=np.float32), 1, [np.nan, -1.0]),
    (np.array([np.inf, np.inf, -np.inf]), 1, [np.nan, np.nan, -np.inf]),
])
def test_differences_of_extreme_values(x, n, want):
    assert_same(PyExpr(x).diff(n).eval().view, np.array(want))


def test_percentage_changes_of_zeros_match_pandas():
    x = np.array([0.0, 0.0, 1.0, -1.0, -0.0, 2.0, np.inf, np.inf])
    want = pd.Series(x).pct_change(fill_method=None).to_numpy()
    assert_same(PyExpr(x).pct_change().eval().view, want)
    i = np.array([0, 0, 3, -3, 0, 5])
    assert_same(PyExpr(i).pct_change().eval().view, pd.Series(i).pct_change(fill_method=None).to_numpy())


# shift ------------------------------------------------------------------------


@pytest.mark.parametrize("shape, kind, axis", list(layout_cases(shapes=[(17,), (7, 9), (2, 600), (4, 5, 6)])))
@pytest.mark.parametrize("fill", [None, 7.5])
def test_shift_matches_pandas_in_every_layout(shape, kind, axis, fill):
    base = values(kind, shape, seed=axis + 11)
    L = base.shape[axis]
    out_dtype = base.dtype if base.dtype.kind == "f" else np.float64
    for n in sorted({0, 1, -2, L - 1, -L, L + 3, 2**31 - 1, -(2**31)}):
        def ref(x):
            s = pd.Series(x.astype(out_dtype))
            return s.shift(max(min(n, L), -L), fill_value=fill).to_numpy()

        for a in layouts(base).values():
            want = per_lane(ref, a, axis).astype(out_dtype)
            for par in (False, True):
                assert_same(PyExpr(a).shift(n, fill=fill, axis=axis, par=par).eval().view, want)


# clip -------------------------------------------------------------------------


@pytest.mark.parametrize("shape, kind, axis", list(layout_cases(shapes=[(1000,), (7, 9), (33, 257), (4, 5, 6)])))
@pytest.mark.parametrize("lo, hi", [(-1.5, 2.5), (0.0, 0.0), (-np.inf, np.inf), (-1e300, 1e300), (2.0, 2.5)])
def test_clip_matches_numpy_in_every_layout(shape, kind, axis, lo, hi):
    base = values(kind, shape, seed=axis + 5)
    if base.dtype.kind == "f":
        with np.errstate(over="ignore"):
            blo, bhi = base.dtype.type(lo), base.dtype.type(hi)
    else:
        info = np.iinfo(base.dtype)
        blo = max(math.ceil(lo), info.min) if np.isfinite(lo) else info.min
        bhi = min(math.floor(hi), info.max) if np.isfinite(hi) else info.max
        if blo > bhi:
            return
    for a in layouts(base).values():
        want = np.clip(a, blo, bhi).astype(base.dtype)
        for par in (False, True):
            assert_same(PyExpr(a).clip(lo, hi, axis=axis, par=par).eval().view, want)


@pytest.mark.parametrize("x, lo, hi, message", [
    (np.ones(3), np.nan, 1.0, "NaN"),
    (np.ones(3), 0.0, np.nan, "NaN"),
    (np.ones(3), 3.0, 1.0, "min must smaller than max"),
    (np.ones(3, dtype=np.int64), 3, 1, "in clamp"),
    (np.ones(3, dtype=np.int32), 0.2, 0.7, "in clamp"),  # no integer lies between
])
def test_clip_refuses_bounds_that_enclose_nothing(x, lo, hi, message):
    with pytest.raises(ValueError, match=message):
        PyExpr(x).clip(lo, hi).eval()


# fillna -----------------------------------------------------------------------


@pytest.mark.parametrize("shape, kind, axis", list(layout_cases(shapes=[(1000,), (7, 9), (33, 257), (2, 600), (4, 5, 6)],
                                                                kinds=["f64", "f32"])))
def test_fillna_matches_pandas_in_every_layout(shape, kind, axis):
    base = values(kind, shape, seed=axis + 17)
    for a in layouts(base).values():
        wants = {
            "ffill": per_lane(lambda x: pd.Series(x).ffill().to_numpy(), a, axis),
            "bfill": per_lane(lambda x: pd.Series(x).bfill().to_numpy(), a, axis),
        }
        filled = np.where(np.isnan(a), a.dtype.type(-2.5), a)
        for par in (False, True):
            for method, want in wants.items():
                assert_same(PyExpr(a).fillna(method, axis=axis, par=par).eval().view, want)
                # a value wins over the method
                assert_same(PyExpr(a).fillna(method, value=-2.5, axis=axis, par=par).eval().view, filled)


@pytest.mark.parametrize("kind", ["i64", "i32"])
def test_fillna_leaves_plain_integers_as_they_are(kind):
    base = values(kind, (7, 9), seed=1)
    for a in layouts(base).values():
        for method in ("ffill", "bfill"):
            assert_same(PyExpr(a).fillna(method, axis=1).eval().view, np.ascontiguousarray(a))
        assert_same(PyExpr(a).fillna(value=3).eval().view, np.ascontiguousarray(a))


def test_fillna_and_clip_never_write_the_callers_buffer():
    base = floats((9, 8), seed=4)
    for a in layouts(base).values():
        keep = a.copy()
        PyExpr(a).fillna(value=0.0, axis=1).eval()
        PyExpr(a).fillna("bfill", axis=0).eval()
        PyExpr(a).clip(-1, 1, axis=1).eval()
        assert_same(a, keep)
    # nor the data of another expression the fill reads
    e = PyExpr(base) + 0
    e.eval()
    before = e.view.copy()
    e.fillna(value=0.0).eval()
    e.clip(0, 0).eval()
    assert_same(e.eval().view, before)


# dropna -----------------------------------------------------------------------


@pytest.mark.parametrize("shape", [(0,), (1,), (40,), (0, 3), (3, 0), (7, 9), (9, 7), (300, 4), (4, 300)])
@pytest.mark.parametrize("kind", ["f64", "f32", "i64", "i32"])
def test_dropna_matches_pandas_in_every_layout(shape, kind):
    base = values(kind, shape, seed=sum(shape))
    if base.ndim == 2 and base.size and base.dtype.kind == "f":
        base[:, 0] = np.nan  # an all-missing column
    for a in (layouts(base).values() if base.size else [base]):
        for par in (False, True):
            if base.ndim == 1:
                want = a[~np.isnan(a)] if a.dtype.kind == "f" else a
                assert_same(PyExpr(a).dropna(par=par).eval().view, np.ascontiguousarray(want))
                continue
            for axis in (0, 1, -1, -2):
                for how in ("any", "all"):
                    want = pd.DataFrame(a).dropna(axis=axis % 2, how=how).to_numpy().astype(a.dtype)
                    got = PyExpr(a).dropna(axis=axis, how=how, par=par).eval().view
                    assert_same(got, want)


# nullable element types -------------------------------------------------------


NULLABLE = ["Float64", "Int64", "Int32", "Float32"]


def nullable_panel(dtype, shape, seed):
    rs = np.random.default_rng(seed)
    v = rs.integers(-4, 5, shape).astype(np.float64)
    v[rs.random(shape) < 0.25] = np.nan
    if dtype.startswith("Float"):
        v[rs.random(shape) < 0.05] = np.inf
    return v


def as_cells(v, dtype):
    return pd.array([None if np.isnan(x) else (x if dtype.startswith("Float") else int(x)) for x in v], dtype=dtype)


def as_objects(values):
    out = np.empty(np.shape(values), dtype=object)
    for i, x in np.ndenumerate(np.asarray(values, dtype=object)):
        out[i] = None if x is None or x is pd.NA or (isinstance(x, float) and np.isnan(x)) else float(x)
    return out


def assert_cells(got, want):
    got, want = as_objects(got), as_objects(want)
    assert got.shape == want.shape
    for i in np.ndindex(got.shape):
        g, w = got[i], want[i]
        assert (g is None) == (w is None) and (g is None or g == w or abs(g - w) <= 1e-12 * abs(w)), (i, g, w)


NULLABLE_OPS = [
    ("cumsum", lambda e, ax, p: e.cumsum(axis=ax, par=p), lambda s: s.cumsum(), True),
    ("cumprod", lambda e, ax, p: e.cumprod(axis=ax, par=p), lambda s: s.cumprod(), True),
    ("diff 1", lambda e, ax, p: e.diff(1, axis=ax, par=p), lambda s: s.diff(1), False),
    ("diff -2", lambda e, ax, p: e.diff(-2, axis=ax, par=p), lambda s: s.diff(-2), False),
    ("pct_change 2", lambda e, ax, p: e.pct_change(2, axis=ax, par=p),
     lambda s: s.astype("Float64").pct_change(2, fill_method=None), False),
    ("shift 2", lambda e, ax, p: e.shift(2, axis=ax, par=p), lambda s: s.shift(2), True),
    ("shift -1 fill", lambda e, ax, p: e.shift(-1, fill=3, axis=ax, par=p), lambda s: s.shift(-1, fill_value=3), True),
    ("ffill", lambda e, ax, p: e.fillna("ffill", axis=ax, par=p), lambda s: s.ffill(), True),
    ("bfill", lambda e, ax, p: e.fillna("bfill", axis=ax, par=p), lambda s: s.bfill(), True),
    ("value", lambda e, ax, p: e.fillna(value=2, axis=ax, par=p), lambda s: s.fillna(2), True),
    ("clip", lambda e, ax, p: e.clip(-1, 2, axis=ax, par=p), lambda s: s.clip(-1, 2), True),
]


@pytest.mark.parametrize("dtype", NULLABLE)
@pytest.mark.parametrize("label, op, ref, nullable_out", NULLABLE_OPS, ids=[o[0] for o in NULLABLE_OPS])
@pytest.mark.parametrize("shape", [(40,), (13, 7), (7, 13)])
def test_nullable_lanes_match_pandas(dtype, label, op, ref, nullable_out, shape):
    v = nullable_panel(dtype, shape, seed=len(label) + shape[0])
    forms = {}
    if dtype == "Float64":
        forms["c"] = PyExpr(v).cast("option<f64>")
        forms["f"] = PyExpr(np.asfortranarray(v)).cast("option<f64>")
    forms["reshaped"] = PyExpr(as_cells(v.reshape(-1), dtype)).reshape(list(v.shape))
    if v.ndim == 2:
        forms["transposed"] = PyExpr(as_cells(v.T.reshape(-1), dtype)).reshape(list(v.shape[::-1])).t()
    for axis in range(v.ndim):
        with np.errstate(all="ignore"):
            want = np.apply_along_axis(lambda x: np.asarray(ref(pd.Series(as_cells(x, dtype))).astype(object)), axis, v)
        for e in forms.values():
            for par in (False, True):
                out = op(e, axis, par)
                got = out.cast("object").eval().view if nullable_out else out.eval().view
                assert_cells(got, want)


@pytest.mark.parametrize("dtype", NULLABLE)
def test_nullable_dropna_matches_pandas(dtype):
    v = nullable_panel(dtype, (12, 5), seed=2)
    v[3] = np.nan
    e = PyExpr(as_cells(v.reshape(-1), dtype)).reshape(list(v.shape))
    df = pd.DataFrame({j: as_cells(v[:, j], dtype) for j in range(v.shape[1])})
    for axis in (0, 1):
        for how in ("any", "all"):
            got = e.dropna(axis=axis, how=how).cast("object").eval().view
            assert_cells(got, df.dropna(axis=axis, how=how).astype(object).to_numpy())
    flat = v[:, 1]
    got = PyExpr(as_cells(flat, dtype)).dropna().cast("object").eval().view
    assert_cells(got, flat[~np.isnan(flat)])


# errors -----------------------------------------------------------------------


@pytest.mark.parametrize("op", ["cumsum", "cumprod", "diff", "pct_change", "shift", "fillna", "clip"])
@pytest.mark.parametrize("x, axis, error", [
    (np.array(3.0), 0, ValueError),                  # no axis to walk
    (np.ones((2, 3)), 2, ValueError),
    (np.ones((2, 3)), -3, ValueError),
    (np.array([True, False]), 0, (TypeError, ValueError)),
    (np.array(["a", "b"]), 0, (TypeError, ValueError)),
])
def test_bad_axes_and_element_types_raise(op, x, axis, error):
    call = {
        "cumsum": lambda e: e.cumsum(axis=axis), "cumprod": lambda e: e.cumprod(axis=axis),
        "diff": lambda e: e.diff(1, axis=axis), "pct_change": lambda e: e.pct_change(1, axis=axis),
        "shift": lambda e: e.shift(1, axis=axis), "fillna": lambda e: e.fillna("ffill", axis=axis),
        "clip": lambda e: e.clip(0, 1, axis=axis),
    }[op]
    if x.ndim == 0 and op in ("fillna", "clip"):
        # a single value is one lane of one element
        assert np.shape(call(PyExpr(x)).eval().view) == ()
        return
    if op == "shift" and x.dtype.kind == "U":
        assert call(PyExpr(x)).eval().view.tolist() == ["None", "a"]
        return
    with pytest.raises(error):
        call(PyExpr(x)).eval()


@pytest.mark.parametrize("op", ["cumsum", "cumprod", "diff", "pct_change", "shift"])
@pytest.mark.parametrize("shape", [(0,), (0, 3), (3, 0), (2, 0, 4)])
def test_empty_arrays_keep_their_shape_along_any_axis(op, shape):
    a = np.zeros(shape)
    for axis in range(len(shape)):
        out = getattr(PyExpr(a), op)(axis=axis).eval().view
        assert out.shape == shape and out.dtype == np.float64


@pytest.mark.parametrize("call, error", [
    (lambda e: e.cumsum(axis=1.5), TypeError),
    (lambda e: e.cumsum(par=1), TypeError),
    (lambda e: e.diff(2**40), OverflowError),
    (lambda e: e.shift(2**40), OverflowError),
    (lambda e: e.fillna("pad"), ValueError),
    (lambda e: e.fillna("vfill"), ValueError),
    (lambda e: e.fillna(value=np.ones((2, 2))), ValueError),
    (lambda e: e.fillna(value=np.ones(0)), ValueError),
    (lambda e: e.fillna(value="abc"), ValueError),
    (lambda e: e.shift(1, fill="x"), ValueError),
    (lambda e: e.dropna(how="x"), ValueError),
    (lambda e: e.reshape([1, 3]).dropna(axis=5), ValueError),
    (lambda e: e.reshape([1, 1, 3]).dropna(), ValueError),
])
def test_bad_arguments_raise_python_errors(call, error):
    with pytest.raises(error):
        call(PyExpr(np.array([np.nan, 1.0, 2.0]))).eval()


# contiguous integer and F32 lanes, in every width ------------------------------


def full_range(kind, shape, seed):
    """Integers over the whole range of the type, its extremes included; F32
    with NaN, +-inf, -0.0, subnormals and the largest finite values."""
    rs = np.random.default_rng(seed)
    if kind == "f32":
        a = rs.normal(0, 3, shape).astype(np.float32)
        r = rs.random(shape)
        tiny = np.finfo(np.float32).smallest_subnormal
        big = np.finfo(np.float32).max
        for (lo, hi), v in zip([(0, .1), (.1, .12), (.12, .14), (.14, .17), (.17, .2), (.2, .22), (.22, .24)],
                               [np.nan, np.inf, -np.inf, -0.0, tiny * 3, -tiny, big]):
            a[(r >= lo) & (r < hi)] = v
        return a
    t = np.iinfo(kind)
    a = rs.integers(t.min, t.max, shape, dtype=kind, endpoint=True)
    r = rs.random(shape)
    a[r < 0.05] = t.min
    a[(r > 0.05) & (r < 0.1)] = t.max
    a[(r > 0.1) & (r < 0.3)] = rs.integers(-3, 4, a[(r > 0.1) & (r < 0.3)].shape)
    return a


def views_of_lanes(a):
    """Lanes of stride 1 along the last axis: the array, and the same values
    one element into a wider buffer (packs that start off their alignment)."""
    wider = np.zeros(a.shape[:-1] + (a.shape[-1] + 1,), a.dtype)
    wider[..., 1:] = a
    return {"c": a, "offset": wider[..., 1:]}


CONTIGUOUS = [(kind, L) for kind in ("int64", "int32", "f32") for L in (8, 9, 15, 16, 17, 31, 64, 1001)]


@pytest.mark.parametrize("kind, L", CONTIGUOUS + [("int64", 100_003), ("f32", 100_003)])
def test_lag_changes_of_contiguous_lanes_in_every_width(kind, L):
    """diff, pct_change and shift of lanes of stride 1 (one lane, and rows of
    a C-order panel along axis 1) against each lane's reference, from the
    widest walks, the scalar ones and AVX2's, with and without par."""
    from conftest import in_every_width

    base = full_range(kind, (3, L), seed=L)
    for label, v in views_of_lanes(base).items():
        for n in (1, -1, 7, -8, 1000):
            for op in ("diff", "pct_change", "shift"):
                if op == "shift":
                    out = v.dtype if v.dtype.kind == "f" else np.float64
                    want = np.stack([pd.Series(x.astype(out)).shift(max(min(n, L), -L)).to_numpy() for x in v]).astype(out)
                else:
                    want = np.stack([lagged(x, n, op) for x in v])

                def run():
                    return [np.asarray(getattr(PyExpr(x), op)(n, axis=-1, par=par).eval().view)
                            for x in (v, v[1]) for par in (False, True)]

                for got in in_every_width(run):
                    for r in got:
                        assert_same(r, want if r.ndim == 2 else want[1]), (label, n, op)


@pytest.mark.parametrize("kind", ["int64", "int32"])
@pytest.mark.parametrize("shape", [(1,), (7,), (8,), (9,), (23,), (1001,), (100_003,), (5, 17), (33, 9), (8, 1000), (300, 41)])
@pytest.mark.parametrize("op", ["cumsum", "cumprod"])
def test_integer_running_values_wrap_in_every_layout_and_width(kind, shape, op):
    """cumsum and cumprod of full-range integers wrap as numpy's do, along
    every axis of every layout, in every width: lanes of stride 1 and rows of
    neighbouring lanes run in packs give the bits of the walk one by one.
    (Odd factors too: a product of even ones is soon 0 modulo 2^64.)"""
    from conftest import in_every_width

    a = full_range(kind, shape, seed=sum(shape))
    for v in [x for x in layouts(a).values()] + ([layouts(a | 1)["c"]] if op == "cumprod" else []):
        for axis in range(v.ndim):
            with np.errstate(all="ignore"):
                want = getattr(np, op)(v, axis=axis, dtype=v.dtype)

            def run():
                return [getattr(PyExpr(v), op)(axis=axis, par=par).eval().view for par in (False, True)]

            for got in in_every_width(run):
                for r in got:
                    assert_same(r, want), (v.strides, axis)
