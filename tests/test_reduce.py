"""Axis reductions against numpy, pandas, scipy and bottleneck on random data
with missing values, along every axis and in every memory layout."""
import re
from fractions import Fraction

import bottleneck as bn
import numpy as np
import pandas as pd
import pytest
from scipy import stats

from conftest import in_both_walks, layouts, layouts_all_axes, wide_ints
from oracles import quiet, same_bits
from oracles.reduce import REFERENCES
from vornix import PyExpr

rng = np.random.default_rng(11)


def price_data(shape, nan_frac=0.2):
    """Price-level values (far from zero, small spread) with NaNs and one all-NaN lane."""
    a = 100.0 + rng.normal(0, 1, shape).round(4)
    a[rng.random(shape) < nan_frac] = np.nan
    if a.ndim >= 2:
        a[(slice(None),) * (a.ndim - 1) + (0,)] = np.nan
    return a


SHAPES = [(40,), (9, 13), (4, 5, 6)]


STABLE = {"sum", "mean", "var", "std", "skew", "kurt"}


def call(e, name, axis, par, stable=False):
    m = getattr(e, name)
    if name in STABLE:
        return m(stable=stable, axis=axis, par=par).value()
    return m(axis=axis, par=par).value()


@pytest.mark.parametrize("name", sorted(REFERENCES))
@pytest.mark.parametrize("shape", SHAPES, ids=str)
def test_reductions_match_peers_in_every_layout(name, shape):
    a = price_data(shape)
    if name == "prod":
        a = 1.0 + (a - 100.0) / 100.0  # keep products in range
    for axis in range(a.ndim):
        want = REFERENCES[name](a, axis)
        for label, arr in layouts(a).items():
            for stable in ([False, True] if name in STABLE else [False]):
                seq = call(PyExpr(arr), name, axis, False, stable)
                par = call(PyExpr(arr), name, axis - a.ndim, True, stable)
                # par never changes a bit
                assert same_bits(seq, par), (label, axis)
                np.testing.assert_allclose(seq, want, rtol=1e-9, atol=1e-11, err_msg=f"{name} {label} axis {axis}")


def typed_data(shape, dtype, seed):
    """Cents from 100 to 120, about 15% missing in floats; integers take the whole part."""
    rs = np.random.default_rng(seed)
    a = 100.0 + np.floor(rs.random(shape) * 2000) / 100
    if np.issubdtype(dtype, np.floating):
        a[rs.random(shape) < 0.15] = np.nan
    return a.astype(dtype)


@pytest.mark.parametrize("dtype", [np.float64, np.float32, np.int64, np.int32], ids=lambda d: d.__name__)
@pytest.mark.parametrize("name", sorted(set(REFERENCES) - {"prod"}))
def test_element_types_match_peers_in_every_layout(name, dtype):
    # sums and extremes keep the element type; the moments are taken in doubles
    exact = name in {"max", "min", "count_nan", "count_notnan", "valid_first", "valid_last"}
    rtol = 1e-6 if dtype == np.float32 else 1e-9
    for seed, shape in enumerate([(37,), (9, 21), (5, 4, 19), (300, 3)]):
        a = typed_data(shape, dtype, seed)
        for axis in range(a.ndim):
            want = REFERENCES[name](a.astype(np.float64), axis)
            for label, arr in layouts_all_axes(a).items():
                for stable in ([False, True] if name in STABLE else [False]):
                    seq = call(PyExpr(arr), name, axis, False, stable)
                    par = call(PyExpr(arr), name, axis - a.ndim, True, stable)
                    assert same_bits(seq, par), (label, axis)
                    if a.ndim > 1 and name in {"sum", "max", "min", "valid_first", "valid_last"}:
                        assert seq.dtype == dtype
                    msg = f"{name} {label} axis {axis} stable {stable}"
                    if exact:
                        np.testing.assert_array_equal(np.asarray(seq, dtype=np.float64), want, err_msg=msg)
                    else:
                        np.testing.assert_allclose(seq, want, rtol=rtol, atol=1e-9, err_msg=msg)


@pytest.mark.parametrize("name", ["var", "std", "skew", "kurt"])
def test_moments_are_accurate_far_from_zero(name):
    # 1e9 + small integers: raw power sums cancel completely here.  The
    # reference works on the exactly shifted values (scipy itself loses
    # digits on the unshifted ones).
    shifted = rng.integers(0, 20, (6, 200)).astype(float)
    a = 1e9 + shifted
    want = {"var": lambda x: x.var(axis=1, ddof=1), "std": lambda x: x.std(axis=1, ddof=1),
            "skew": lambda x: stats.skew(x, axis=1, bias=False),
            "kurt": lambda x: stats.kurtosis(x, axis=1, bias=False)}[name](shifted)
    for stable in (False, True):
        got = getattr(PyExpr(a), name)(stable=stable, axis=1).value()
        np.testing.assert_allclose(got, want, rtol=1e-10)


def test_output_types_and_shapes():
    i32 = np.arange(12, dtype=np.int32).reshape(3, 4)
    assert PyExpr(i32).sum().eval().dtype == "I32"
    assert PyExpr(i32).mean().eval().dtype == "F64"
    assert PyExpr(i32).max(axis=1).eval().dtype == "I32"
    assert PyExpr(i32).count_nan().eval().dtype == "I32"
    assert PyExpr(np.float32([1, 2])).sum().eval().dtype == "F32"
    assert PyExpr(np.arange(3.0)).sum().value() == 3.0  # 0-d result
    np.testing.assert_array_equal(PyExpr(i32).sum(axis=-1).value(), i32.sum(axis=1))
    # integer means are taken from wide sums
    big = np.array([2**31 - 1, 1], dtype=np.int32)
    assert PyExpr(big).mean().value() == 1073741824.0
    assert PyExpr(np.array([2**63 - 1] * 2, dtype=np.int64)).mean().value() == float(2**63 - 1)


def test_nullable_inputs():
    # nullable results are read back through a cast: None becomes NaN
    e = PyExpr([1.5, None, 4.5])
    assert e.dtype == "OptF64"
    assert e.sum().eval().dtype == "OptF64"
    assert e.sum().cast("f64").value() == 6.0
    assert e.mean().value() == 3.0
    assert e.count_nan().value() == 1
    assert np.isnan(PyExpr([None, None]).cast("option<f64>").max().cast("f64").value())
    assert PyExpr([3, None, 7]).max().cast("f64").value() == 7.0


def test_hand_cases():
    assert np.isnan(PyExpr(np.full(10, np.nan)).sum().value())
    assert np.isnan(PyExpr(np.full(10, np.nan)).sum(stable=True).value())
    assert PyExpr(np.array([-np.inf])).max().value() == -np.inf
    assert PyExpr(np.array([np.iinfo(np.int32).min], dtype=np.int32)).max().value() == np.iinfo(np.int32).min
    assert PyExpr(np.array([1e16, 1.0, 1.0, -1e16])).sum(stable=True).value() == 2.0
    np.testing.assert_allclose(PyExpr(np.array([1e4, 1e4 + 1e-4])).var().value(), 5e-9, rtol=1e-6)


N, INF = np.nan, np.inf
HAND = [
    # (method, values, want): every row on a contiguous, a reversed and a strided lane, stable or not
    ("var", [1, 2, 3, 4], 1.6666666666666667), ("var", [1, N, 3], 2.0), ("var", [5.0], N), ("var", [5.0, N], N),
    ("var", [5.0, 5.0, 5.0], 0.0), ("var", [], N), ("var", [N, N], N),
    ("var", [1.0, 1.0 + 1e-8], 4.9999999392252905e-17), ("var", [0.0, 1e-7], 5e-15), ("var", [0.0, 1e-6], 5e-13),
    ("var", [INF, 1.0], N), ("std", [7.0], N), ("std", [2, 2, 2], 0.0),
    ("skew", [0, 0, 0, 1], 2.0), ("kurt", [0, 0, 0, 1], 4.0),
    ("skew", [1, 2, 3, 10], 1.763632614803888), ("kurt", [1, 2, 3, 10], 3.2280000000000015),
    ("skew", [2, 8, 0, 4, 1, 9, 9, 0], 0.3305821804079746), ("kurt", [2, 8, 0, 4, 1, 9, 9, 0], -2.098602258096087),
    ("skew", [1, 2, 10], 1.6523167403329908), ("kurt", [1, 2, 10], N),
    ("skew", [1, N, 2, 10], 1.6523167403329908), ("kurt", [1, N, 2, 10], N),
    ("skew", [1, 2], N), ("kurt", [1, 2], N), ("skew", [5, 5, 5, 5], 0.0), ("kurt", [5, 5, 5, 5], 0.0),
    ("skew", [1, INF, 2, 3], N), ("kurt", [1, INF, 2, 3], N), ("skew", [], N), ("kurt", [], N),
    ("skew", [1, 2, 3], "stable 0.0"),
    # raw power sums cancel at a price level; shifted sums keep the moments
    ("skew", [1e9, 1e9 + 1, 1e9 + 3, 1e9 + 10], 1.5705422412411905),
    ("kurt", [1e9, 1e9 + 1, 1e9 + 3, 1e9 + 10], 2.4170921795216334),
    ("sum", [1.0, N, 2.0], 3.0), ("sum", [1e16, 1.0, 1.0, -1e16], "stable 2.0"), ("sum", [-0.0, -0.0], 0.0),
    ("sum", [N] * 10, N), ("sum", [], N), ("mean", [1.0, N, 2.0], 1.5),
    ("prod", [2.0, N, 3.0], 6.0), ("prod", [N, N], N), ("prod", [1, 1, INF, 1, 1, 1, 1, 0.0, 1, 1], N),
    # extremes: found flags, infinities, the lowest double, the sign of zero
    ("max", [1.0, N, 3.0], 3.0), ("min", [1.0, N, 3.0], 1.0), ("max", [N, N], N), ("min", [], N),
    ("max", [-INF], -INF), ("min", [INF], INF), ("max", [-INF, -INF], -INF), ("min", [-INF, -INF], -INF),
    ("max", [-1.7976931348623157e308], -1.7976931348623157e308), ("max", [-INF, 1.0], 1.0),
    ("min", [-INF, 1.0], -INF), ("max", [INF, N], INF), ("min", [INF, N], INF),
    ("max", [-0.0, 0.0], 0.0), ("max", [0.0, -0.0], 0.0), ("min", [-0.0, 0.0], -0.0), ("min", [0.0, -0.0], -0.0),
    ("max", [-0.0, -0.0], -0.0),
    ("count_nan", [1.0, N, INF, N], 2), ("count_notnan", [1.0, N, INF, N], 2),
    ("valid_first", [N, 2.0, N, 5.0, N], 2.0), ("valid_last", [N, 2.0, N, 5.0, N], 5.0),
    ("valid_first", [-0.0, INF, N], -0.0), ("valid_last", [-N, -N], N),
]


@pytest.mark.parametrize("method, values, want", HAND, ids=lambda v: str(v)[:30])
def test_hand_table(method, values, want):
    stables = [False, True] if method in STABLE else [False]
    if isinstance(want, str):  # a row for the compensated sum only
        stables, want = [True], float(want.split()[1])
    lane = np.array(values, dtype=np.float64)
    lanes = {"c": lane, "reversed": np.ascontiguousarray(lane[::-1])[::-1], "strided": np.repeat(lane, 2)[::2]}
    for label, x in lanes.items():
        for stable in stables:
            got = np.float64(call(PyExpr(x), method, 0, False, stable))
            if method in ("max", "min", "sum", "valid_first", "valid_last", "count_nan", "count_notnan"):
                assert same_bits(got, np.float64(want)), (label, stable, got)  # a missing result is the positive NaN
            elif np.isnan(want):
                assert np.isnan(got), (label, stable, got)
            else:
                np.testing.assert_allclose(got, want, rtol=1e-9, err_msg=f"{label} stable {stable}")


def test_shapes_and_memory_order_of_results():
    m = np.array([[1, 2], [3, np.nan]])
    np.testing.assert_array_equal(PyExpr(m).sum(axis=0).value(), [4, 2])
    np.testing.assert_array_equal(PyExpr(m).sum(axis=1).value(), [3, 3])
    # a 0-d input is one lane of length 1 whatever the axis
    assert PyExpr(np.float64(2.5)).sum(axis=7).value() == 2.5
    assert np.isnan(PyExpr(np.float64(2.5)).var(axis=-5).value())  # one value: no sample variance
    # the result keeps the input's memory order
    a = np.arange(60.0).reshape(3, 4, 5)
    assert PyExpr(np.asfortranarray(a)).mean(axis=1).value().flags.f_contiguous
    assert PyExpr(a).mean(axis=1).value().flags.c_contiguous
    # means of integers are taken from wide sums; an empty lane has none
    u = PyExpr(np.array([-1, -1], dtype=np.int64)).cast("usize")
    assert u.mean(stable=True).value() == 18446744073709551615.0
    assert np.isnan(PyExpr(np.zeros(0, dtype=np.int32)).mean().value())


# reduction -> (arguments, its value for a lane of one value x of a 0-d input)
LONE_VALUE_LANES = {
    "sum": ({}, lambda x: x), "mean": ({}, float), "prod": ({}, lambda x: x),
    "var": ({}, lambda x: np.nan), "std": ({}, lambda x: np.nan),
    "skew": ({}, lambda x: np.nan), "kurt": ({}, lambda x: np.nan),
    "max": ({}, lambda x: x), "min": ({}, lambda x: x), "median": ({}, float),
    "quantile": ({"q": 0.3}, float), "count_nan": ({}, lambda x: int(x != x)),
    "count_notnan": ({}, lambda x: int(x == x)), "valid_first": ({}, lambda x: x),
    "valid_last": ({}, lambda x: x), "count_value": ({"value": 4}, lambda x: int(x == 4)),
    "all": ({}, bool), "any": ({}, bool),
}


@pytest.mark.parametrize("name", LONE_VALUE_LANES)
@pytest.mark.parametrize("cell", [np.float64(-2.5), np.float32(np.nan), np.int64(4), np.int32(-7), np.float64(1.0),
                                  np.int64(0)], ids=repr)
def test_a_0d_input_is_one_lane_whatever_the_axis(name, cell):
    """A 0-d input reduces as one lane of length 1 and never reads the axis
    (any value, in range for a 1-d input or not); a 1-d input refuses an axis
    past its one."""
    kw, lane = LONE_VALUE_LANES[name]
    if name in ("all", "any") and cell not in (0, 1):
        return  # only 0 and 1 are booleans: refused by the cast, as for any shape
    want = lane(cell.item())
    for axis in (0, -1, 1, 5, -7, 2**31 - 1, -2**31):
        for par in (False, True):
            got = getattr(PyExpr(cell), name)(axis=axis, par=par, **kw).value()
            assert np.ndim(got) == 0 and same_bits(np.float64(got), np.float64(want)), (axis, par, got, want)
    for axis in (1, -2, 5):
        with pytest.raises(ValueError, match=f"^{name}: axis {axis} is out of bounds for array of dimension 1$"):
            getattr(PyExpr(np.array([cell])), name)(axis=axis, **kw).eval()


@pytest.mark.parametrize("name", ["sum", "max", "count_nan"])
def test_booleans_are_refused(name):
    with pytest.raises(TypeError, match="not implemented: Not supported dtype in match_exprs"):
        getattr(PyExpr(np.array([True, False])), name)().eval()


@pytest.mark.parametrize("axis", [2, -3])
def test_axes_out_of_bounds(axis):
    with pytest.raises(ValueError, match="out of bounds"):
        PyExpr(np.ones((2, 2))).mean(axis=axis).eval()


def test_a_failure_in_a_parallel_run_reaches_the_caller():
    with pytest.raises(ValueError, match="zero-size array"):
        PyExpr(np.zeros((0, 500), dtype=np.int32)).max(par=True).eval()


def test_bad_input_is_reported():
    with pytest.raises(TypeError, match="not implemented: Not supported dtype in match_exprs"):
        PyExpr(np.array([True, False])).sum().eval()
    with pytest.raises(ValueError, match="^max: zero-size array to reduction operation maximum which has no identity"):
        PyExpr(np.zeros((0, 3), dtype=np.int64)).max().eval()
    with pytest.raises(ValueError, match="out of bounds"):
        PyExpr(np.ones((2, 2))).mean(axis=2).eval()
    with pytest.raises(TypeError, match="par"):
        PyExpr(np.ones(2)).sum(par=1)
    with pytest.raises(OverflowError):
        PyExpr(np.ones(2)).max(axis=2**40)
    # a single positional argument of sum is `stable`
    assert PyExpr(np.ones((2, 3))).sum(True).value().shape == (3,)


@pytest.mark.parametrize("name", sorted(REFERENCES))
def test_long_lanes_are_the_same_in_every_layout_and_with_par(name):
    """Lanes longer than a block are folded block by block and merged in a
    fixed tree: neither the layout nor par changes a bit."""
    # large enough for par to share them out (smaller calls walk on the caller)
    cases = {"long 1-d": price_data((300_000,), 0.05), "time-major panel": price_data((60_000, 5), 0.05),
             "wide panel": price_data((100, 3_000), 0.05)}
    for label, a in cases.items():
        if name == "prod":
            a = 1.0 + (a - 100.0) / 1e4
        for stable in ([False, True] if name in STABLE else [False]):
            first = None
            for lay, arr in layouts(a).items():
                for par in (False, True):
                    got = np.asarray(call(PyExpr(arr), name, 0, par, stable))
                    if first is None:
                        first = got
                        np.testing.assert_allclose(got, REFERENCES[name](a, 0), rtol=1e-8, atol=1e-8)
                    assert same_bits(got, first), (label, lay, par, stable)


def test_stable_sums_count_infinities():
    assert PyExpr(np.array([np.inf, 1.0])).sum(stable=True).value() == np.inf
    assert PyExpr(np.array([-np.inf, 1.0, 2.0])).mean(stable=True).value() == -np.inf
    assert np.isnan(PyExpr(np.array([np.inf, -np.inf, 1.0])).sum(stable=True).value())
    a = np.ones(20_000)
    a[17] = np.inf
    assert PyExpr(a).sum(stable=True).value() == np.inf
    assert PyExpr(np.float32([np.inf, 1.0])).sum(stable=True).value() == np.inf


def test_vector_and_scalar_walks_give_the_same_bits():
    cases = [price_data((30_000,), 0.05), price_data((3_000, 24), 0.05), price_data((24, 3_000), 0.05)]
    names = sorted(REFERENCES)

    def run():
        out = []
        for a in cases:
            for name in names:
                for stable in ([False, True] if name in STABLE else [False]):
                    out.append(np.asarray(call(PyExpr(a), name, 0, False, stable)).tobytes())
            for m in ("ts_sum", "ts_mean", "ts_ewm", "ts_wma"):
                for w in (3, 30):
                    out.append(getattr(PyExpr(a), m)(w, 1, False, 0, False).value().tobytes())
        return out

    vector, scalar = in_both_walks(run)
    assert vector == scalar


def test_extremes_of_zeros_nan_and_infinities_across_blocks():
    """max prefers +0 to -0 and min -0 to +0 wherever the zeros sit; lanes
    without a value give NaN; infinities are values.  Blocks of several
    thousand positions settle these cases apart from ordinary values, so each
    sits in one block, across block edges, and in every layout and walk."""
    import vornix

    n = 20_000
    rs = np.random.default_rng(3)

    def make(kind, dtype):
        a = -rs.random(n) - 1.0
        a[rs.random(n) < 0.05] = np.nan
        if kind == "signed zeros in one block":
            a[9000:9100] = np.where(rs.random(100) < 0.5, 0.0, -0.0)
        elif kind == "only -0":
            a[:] = -0.0
        elif kind == "zeros across block edges":
            a = np.where(rs.random(n) < 0.5, 0.0, -0.0)
        elif kind == "all missing":
            a[:] = np.nan
        elif kind == "-inf and missing":
            a[:] = -np.inf
            a[rs.random(n) < 0.5] = np.nan
        elif kind == "+inf and missing":
            a[:] = np.inf
            a[rs.random(n) < 0.5] = np.nan
        elif kind == "one block missing":
            a[8192:16384] = np.nan
        return a.astype(dtype)

    def expected(a, f):
        v = a[~np.isnan(a)]
        if v.size == 0:
            return np.nan, False
        best = v.max() if f == "max" else v.min()
        if best == 0:
            plus = (v == 0) & ~np.signbit(v)
            minus = (v == 0) & np.signbit(v)
            return 0.0, bool(minus.any()) if f == "min" else not plus.any()
        return best, bool(np.signbit(best))

    kinds = ["signed zeros in one block", "only -0", "zeros across block edges", "all missing",
             "-inf and missing", "+inf and missing", "one block missing"]
    for dtype in (np.float64, np.float32):
        for kind in kinds:
            a = make(kind, dtype)
            for f in ("max", "min"):
                want, neg = expected(a, f)
                seen = []
                for walk in ("vector", "scalar"):
                    vornix._selftest(walk)
                    try:
                        for lay, arr in layouts(np.stack([a, a[::-1]], axis=1)).items():
                            for par in (False, True):
                                got = np.asarray(getattr(PyExpr(arr), f)(axis=0, par=par).value())
                                seen.append(got.tobytes())
                    finally:
                        vornix._selftest("vector")
                    one = np.asarray(getattr(PyExpr(a), f)().value())
                    if np.isnan(want):
                        assert np.isnan(one), (kind, f)
                    else:
                        assert one == want and bool(np.signbit(one)) == neg, (kind, f, dtype)
                assert len(set(seen)) == 1, (kind, f, dtype)


def column_slices(a):
    """layouts(a), plus slices of the columns of larger panels: columns 3
    apart, reversed, 2 apart and reversed, and 2 apart with the rows reversed."""
    out = layouts(a)
    out["columns 3 apart"] = np.repeat(a, 3, axis=1)[:, ::3]
    out["columns reversed"] = np.ascontiguousarray(a[:, ::-1])[:, ::-1]
    out["columns 2 apart, reversed"] = np.repeat(a[:, ::-1], 2, axis=1)[:, ::-2]
    out["columns 2 apart, rows reversed"] = np.repeat(a[::-1], 2, axis=1)[::-1, ::2]
    return out


@pytest.mark.parametrize("rows, lanes", [(1, 16), (3, 9), (4, 8), (7, 13), (9, 4100), (6, 1029), (1027, 520),
                                         (4101, 8), (8195, 521), (43, 31), (43, 32), (43, 64), (43, 65)])
def test_extremes_of_panels_along_their_rows(rows, lanes):
    """Panels reduced along axis 0 walk many lanes side by side, several rows
    at a time (rows of lanes apart from each other read where they lie):
    signed zeros, missing values and infinities in each lane give the lane's
    own extreme (max prefers +0, min -0; no value gives NaN), in every
    layout, walk and with par, rows past a block included."""
    import vornix

    rs = np.random.default_rng(rows * 7919 + lanes)
    cells = np.array([-1.5, -0.0, 0.0, 2.5, np.nan, np.inf, -np.inf])
    base = cells[rs.choice(7, size=(rows, lanes), p=[0.2, 0.2, 0.2, 0.2, 0.14, 0.03, 0.03])]
    base[:, 0] = np.nan  # a lane without a value
    base[:, 1] = -0.0  # a lane of negative zeros only
    # lanes whose extreme, or the zero that wins the tie, is in the last row only
    base[:, 2], base[-1, 2] = -1.5, 2.5
    base[:, 3], base[-1, 3] = 2.5, -1.5
    base[:, 4], base[-1, 4] = -0.0, 0.0
    base[:, 5], base[-1, 5] = 0.0, -0.0
    for dtype in (np.float64, np.float32):
        a = base.astype(dtype)
        for f in ("max", "min"):
            want = quiet(lambda: np.nanmax(a, axis=0) if f == "max" else np.nanmin(a, axis=0))
            zero = want == 0
            has_plus = ((a == 0) & ~np.signbit(a)).any(axis=0)
            has_minus = ((a == 0) & np.signbit(a)).any(axis=0)
            negative = has_minus if f == "min" else ~has_plus
            want = np.where(zero, np.where(negative, -0.0, 0.0), want).astype(dtype)
            for walk in ("vector", "scalar"):
                vornix._selftest(walk)
                try:
                    for lay, arr in column_slices(a).items():
                        for par in (False, True):
                            got = np.asarray(getattr(PyExpr(arr), f)(axis=0, par=par).value())
                            assert same_bits(got, want), (dtype, f, walk, lay, par)
                finally:
                    vornix._selftest("vector")


@pytest.mark.parametrize("rows", [1, 2, 3, 5, 8, 9, 17, 64, 65])
def test_short_columns_of_panels_give_each_lane_its_own_bits(rows):
    """Sums and moments down few rows of many lanes (the row walk merges four
    lanes' partials at once) give each lane the bits it has alone, in every
    layout, with and without par: missing values, negative zeros and an
    infinity among them."""
    rs = np.random.default_rng(rows)
    for lanes in (4, 9, 300):
        a = rs.normal(0, 1e3, (rows, lanes)).round(3)
        a[rs.random(a.shape) < 0.2] = np.nan
        a[:, 0] = -0.0
        a[:, 1] = np.nan
        if lanes > 4:
            a[rows // 2, 5] = np.inf
        for name in ("sum", "mean", "var", "std", "skew", "kurt"):
            for stable in (False, True):
                alone = np.array([call(PyExpr(a[:, j].copy()), name, 0, False, stable) for j in range(lanes)])
                for label, arr in layouts(a).items():
                    for par in (False, True):
                        got = np.asarray(call(PyExpr(arr), name, 0, par, stable))
                        assert same_bits(got, alone), (name, stable, lanes, label, par)


# Short lanes are folded several at a time, a pack holding one position of
# neighbouring lanes: lengths about the eight partials and the packs, and
# counts of lanes about the pack width, with a lane left alone past the last
# whole pack.
SHORT_LENGTHS = list(range(1, 18)) + [33, 65]
SHORT_COUNTS = [1, 3, 4, 5, 9, 300]
SHORT_OPS = ["sum", "mean", "var", "std", "skew", "kurt", "prod", "max", "min", "count_nan", "count_notnan",
             "valid_first", "valid_last"]


def short_lanes(count, n, dtype, rs):
    """count lanes of n cells (one lane a row): floats with missing values,
    negative zeros, infinities and lanes without a value; integers over the
    whole range of their type."""
    if not np.issubdtype(dtype, np.floating):
        return wide_ints((count, n), dtype, int(rs.integers(1 << 30)))
    a = rs.normal(0, 1e3, (count, n)).round(3)
    a[rs.random(a.shape) < 0.2] = np.nan
    a[rs.random(a.shape) < 0.05] = -0.0
    specials = [np.full(n, -0.0), np.full(n, np.nan), np.where(rs.random(n) < 0.5, -0.0, np.nan),
                np.where(np.arange(n) == n // 2, np.inf, a[0]), np.where(np.arange(n) % 2 == 0, -np.inf, np.inf)]
    for j, lane in enumerate(specials[: max(count - 1, 1)]):
        a[j] = lane
    return a.astype(dtype)


def short_lane_layouts(a):
    """The lanes (rows of a, reduced along axis 1) in every layout: rows of
    unit step, lanes next to each other (Fortran), steps of 2 along and across
    the lanes, and steps of -1 along them and across them."""
    out = layouts(a)
    out["lanes reversed"] = np.ascontiguousarray(a[:, ::-1])[:, ::-1]
    out["lanes apart"] = np.repeat(a, 2, axis=0)[::2]
    out["fortran, lanes apart"] = np.asfortranarray(np.repeat(a, 2, axis=0))[::2]
    return out


def short_lane_results(arr):
    return {(name, stable, par): np.asarray(call(PyExpr(arr), name, 1, par, stable))
            for name in SHORT_OPS for stable in ([False, True] if name in STABLE else [False]) for par in (False, True)}


@pytest.mark.parametrize("dtype", [np.float64, np.float32, np.int64, np.int32], ids=lambda d: d.__name__)
@pytest.mark.parametrize("n", SHORT_LENGTHS)
def test_short_lanes_give_each_lane_its_own_bits(n, dtype):
    """Every reduction of short lanes (several folded at once) gives each lane
    the bits it has alone as a contiguous series, in every layout, with and
    without par, in the vector and the scalar walks: missing values, negative
    zeros, infinities and lanes without a value among them."""
    rs = np.random.default_rng(n * 31 + np.dtype(dtype).itemsize)
    for count in SHORT_COUNTS:
        a = short_lanes(count, n, dtype, rs)
        alone = {}
        for name in SHORT_OPS:
            for stable in ([False, True] if name in STABLE else [False]):
                alone[name, stable] = [call(PyExpr(np.ascontiguousarray(a[j])), name, 0, False, stable)
                                       for j in range(count)]

        def run():
            return {label: short_lane_results(arr) for label, arr in short_lane_layouts(a).items()}

        for walk in in_both_walks(run):
            for label, results in walk.items():
                for (name, stable, par), got in results.items():
                    # (a lane alone comes back as a Python number)
                    want = np.array(alone[name, stable], dtype=got.dtype)
                    assert same_bits(got, want), (name, stable, par, count, label)


@pytest.mark.parametrize("n", [1, 3, 7, 10])
def test_many_short_lanes_with_par_give_each_lane_its_own_bits(n):
    """Enough short lanes for par to share them out: the lanes of a few
    hundred, tiled, have their own bits in every layout and with par."""
    rs = np.random.default_rng(n)
    for dtype in (np.float64, np.float32):
        base = short_lanes(300, n, dtype, rs)
        alone = {(name, stable): np.asarray(call(PyExpr(base), name, 1, False, stable))
                 for name in SHORT_OPS for stable in ([False, True] if name in STABLE else [False])}
        reps = -(-300_000 // base.size)
        a = np.tile(base, (reps, 1))
        for label, arr in short_lane_layouts(a).items():
            for (name, stable), want in alone.items():
                for par in (False, True):
                    got = np.asarray(call(PyExpr(arr), name, 1, par, stable))
                    assert same_bits(got, np.tile(want, reps)), (name, stable, dtype, label, par)


@pytest.mark.parametrize("n", [2, 3, 5, 8, 10, 31])
def test_short_lanes_match_peers(n):
    """Short lanes of random data with missing values and infinities against
    numpy and bottleneck, in every layout, along axis 1 and (transposed) 0."""
    a = rng.normal(0, 10, (257, n))
    a[rng.random(a.shape) < 0.1] = np.nan
    a[rng.random(a.shape) < 0.01] = np.inf
    a[3] = np.nan
    for name in ("sum", "mean", "var", "std", "prod", "max", "min", "count_nan"):
        want = REFERENCES[name](a, 1)
        for label, arr in short_lane_layouts(a).items():
            for stable in ([False, True] if name in STABLE else [False]):
                for got in (call(PyExpr(arr), name, 1, False, stable), call(PyExpr(arr.T), name, 0, False, stable)):
                    np.testing.assert_allclose(got, want, rtol=1e-10, atol=1e-10, err_msg=f"{name} {label} {stable}")
    # (bottleneck sums a lane without a value to 0)
    some = ~np.isnan(a).all(axis=1)
    want = {"sum": bn.nansum(a, axis=1), "mean": quiet(lambda: bn.nanmean(a, axis=1)),
            "std": quiet(lambda: bn.nanstd(a, axis=1, ddof=1)), "var": quiet(lambda: bn.nanvar(a, axis=1, ddof=1))}
    for name, w in want.items():
        got = call(PyExpr(a), name, 1, False)
        np.testing.assert_allclose(got[some], w[some], rtol=1e-10, atol=1e-10, err_msg=name)


@pytest.mark.parametrize("cells, shape, axis, want", [
    ([None, 5, None, None], (4,), 0, {"valid_first": 5, "valid_last": 5}),
    ([None, None], (2,), 0, {"valid_first": None, "valid_last": None}),
    ([None, 1, None, None, None, 2], (2, 3), 1, {"valid_first": [1, 2], "valid_last": [1, 2]}),
    ([None, 1, None, None, None, 2], (2, 3), 0, {"valid_first": [None, 1, 2], "valid_last": [None, 1, 2]}),
    ([None, None, 7, None], (2, 2), 0, {"valid_first": [7, None], "valid_last": [7, None]}),
])
def test_valid_ends_of_nullable_integers_without_a_value_are_missing(cells, shape, axis, want):
    # a lane of None cells has no first value: None, not a 0 it never held
    e = PyExpr(cells).reshape(list(shape))
    for name, expected in want.items():
        for par in (False, True):
            got = getattr(e, name)(axis=axis, par=par).eval()
            assert got.dtype == "OptI64"
            assert np.asarray(got.cast("object").value(), dtype=object).tolist() == expected, (name, par)
    # so is every lane of a reduced axis of length 0
    empty = PyExpr([None, 1]).select(np.zeros(0, dtype=np.int64))
    assert empty.valid_first().cast("object").value() is None


@pytest.mark.parametrize("method", ["valid_first", "valid_last"])
def test_valid_ends_of_lanes_without_a_value_are_missing(method):
    # as max and min give it: a lane of missing cells has no value to give,
    # not a present 0
    cases = [
        (PyExpr([None, None]), None),  # OptI64
        (PyExpr(["None", "nan"]).cast("option<f64>"), None),
        (PyExpr([0, None]), 0),  # a present 0 is a value
        (PyExpr([None, 0]), 0),
        (PyExpr(np.array([np.nan, np.nan])).cast("option<f64>"), None),  # present NaNs are not values either
    ]
    for e, want in cases:
        assert getattr(e, method)().cast("object").value() == want


# Lanes of small steps on a large offset: (offset, steps).  The deviations
# from a lane value are exact, so their skewness and kurtosis are those of the
# steps alone, as pandas takes them; only a spread within a few units in the
# last place of the offset counts as none (scipy's floor, 1e-15 of the mean).
# A kurtosis near zero is the difference of terms of a few units: both sides
# round there, so it is compared to a few units in the last place of those.
OFFSET_LANES = [
    (10**15, [0, 3, 1, 12, 5, 2, 9, 0, 4, 7]),  # integers near 1e15: 0.125 apart as doubles
    (2**52, [0, 10, 10, 30, 80, 20, 50]),  # whole doubles, 1 apart
    (-5 * 10**14, [3, 0, 0, 1, 7, 2, 2, 11]),
    (1.7e12, [0, 0.25, 0.25, 0.75, 2.0, 0.5, 0.5, 1.25]),  # epoch milliseconds, a quarter apart
    (1e9, [k * 2.0**-20 for k in (0, 1, 4, 1, 9, 2)]),  # a millionth apart, 8 ulps of 1e9
]


@pytest.mark.parametrize("offset, steps", OFFSET_LANES, ids=lambda v: str(v)[:12])
def test_shape_of_small_steps_on_a_large_offset(offset, steps):
    steps = np.array(steps, dtype=np.float64)
    n = len(steps)
    # a panel: every column the steps in another order, one cell missing
    cols = [rng.permutation(steps) for _ in range(3)]
    panel_steps = np.stack(cols, axis=1)
    values = panel_steps + offset
    assert np.array_equal(values - offset, panel_steps)  # the offset values hold the steps exactly
    missing = np.zeros(values.shape, dtype=bool)
    missing[rng.integers(0, n), 1] = True
    kinds = {"F64": np.where(missing, np.nan, values)}
    if float(offset).is_integer() and np.all(steps == np.round(steps)):
        ints = (np.int64(offset) + panel_steps.astype(np.int64))
        kinds["I64"] = ints
        kinds["OptI64"] = ints
    for name in ("skew", "kurt"):
        for kind, a in kinds.items():
            gaps = missing if kind in ("F64", "OptI64") else np.zeros_like(missing)
            shifted = np.where(gaps, np.nan, panel_steps)
            want = getattr(pd.DataFrame(shifted), name)(axis=0).to_numpy()
            for stable in (False, True):
                if kind == "OptI64":
                    for j in range(3):
                        col = pd.Series(pd.array(np.where(gaps[:, j], None, a[:, j]), dtype="Int64"))
                        got = getattr(PyExpr(col), name)(stable=stable).value()
                        np.testing.assert_allclose(got, want[j], rtol=1e-12, atol=1e-13, err_msg=f"{name} {kind} {j}")
                    continue
                for label, arr in layouts(a).items():
                    got = getattr(PyExpr(arr), name)(stable=stable, axis=0).value()
                    np.testing.assert_allclose(got, want, rtol=1e-12, atol=1e-13,
                                               err_msg=f"{name} {kind} {label} {stable}")


@pytest.mark.parametrize("lane", [
    [0.3, 0.1 + 0.2, 0.3, 0.3, 0.3],  # one value an ulp apart
    [1e9, 1e9 + 2**-23, 1e9, 1e9 - 2**-23, 1e9],  # within two ulps of 1e9
    [5.0] * 6,
    [123456789.123] * 11,
    [0.0, -0.0, N, 0.0, -0.0],  # zeros about a centre of 0 are left to the values, which have no spread
    [5e-324] * 5,
])
def test_spread_within_rounding_of_the_values_is_none(lane):
    for name in ("skew", "kurt"):
        for stable in (False, True):
            assert getattr(PyExpr(np.array(lane)), name)(stable=stable).value() == 0.0, (name, stable)


def pandas_reduction(df, name, axis):
    """A reduction of a pandas nullable frame as vornix gives it: NaN (the
    cast of None) where a lane has no value."""
    if name in ("valid_first", "valid_last"):
        def end(s):
            at = s.first_valid_index() if name == "valid_first" else s.last_valid_index()
            return np.nan if at is None else s[at]
        return df.apply(end, axis=axis).to_numpy(np.float64, na_value=np.nan)
    if name == "count_nan":
        return df.isna().sum(axis=axis).to_numpy(np.float64)
    if name == "count_notnan":
        return df.count(axis=axis).to_numpy(np.float64)
    kw = {"min_count": 1} if name in ("sum", "prod") else {}
    return getattr(df, name)(axis=axis, **kw).to_numpy(np.float64, na_value=np.nan)


NULLABLE_NAMES = ["sum", "prod", "mean", "var", "std", "skew", "kurt", "max", "min", "median",
                  "count_nan", "count_notnan", "valid_first", "valid_last"]


def nullable_series(cells, na, dtype):
    """A pandas nullable Series of the cells (row-major), NA where `na`; a NaN
    cell of a float type stays a present NaN."""
    if dtype == "Int64":
        return pd.Series(pd.array(np.where(na, None, cells).reshape(-1).tolist(), dtype="Int64"))
    return pd.Series(pd.arrays.FloatingArray(cells.reshape(-1).astype(dtype.lower()), na.reshape(-1)))


@pytest.mark.parametrize("dtype", ["Int64", "Float64", "Float32"])
def test_nullable_panels_match_pandas(dtype):
    # pandas' nullable columns: NA missing, and in the float types a present
    # NaN missing too; a lane without a value gives None (read back as NaN)
    rs = np.random.default_rng(5)
    floats = dtype != "Int64"
    for shape in [(7, 5), (1, 4), (12, 3)]:
        cells = rs.integers(-6, 7, shape).astype(np.float64) + (0.5 if floats else 0.0)
        na = rs.random(shape) < 0.25
        na[:, 0] = True  # a column without a value
        if floats:
            cells[(rs.random(shape) < 0.1) & ~na] = np.nan
        forms = {"rows": PyExpr(nullable_series(cells, na, dtype)).reshape(list(shape)),
                 "columns": PyExpr(nullable_series(cells.T, na.T, dtype)).reshape([shape[1], shape[0]]).t()}
        ref = pd.DataFrame(np.where(na, np.nan, cells.astype(dtype.lower() if floats else np.float64)).astype(np.float64))
        for name in NULLABLE_NAMES:
            for axis in (0, 1):
                want = pandas_reduction(ref, name, axis)
                for label, e in forms.items():
                    assert e.eval().dtype == {"Int64": "OptI64", "Float64": "OptF64", "Float32": "OptF32"}[dtype]
                    got = []
                    for par in (False, True):
                        g = getattr(e, name)(axis=axis, par=par).eval()
                        got.append(np.asarray((g.cast("f64") if g.dtype.startswith("Opt") else g).value(), np.float64))
                    assert same_bits(got[0], got[1]), (name, label)
                    np.testing.assert_allclose(got[0], want, rtol=1e-6 if dtype == "Float32" else 1e-12, atol=1e-12,
                                               err_msg=f"{name} {dtype} {label} axis {axis}")


def int_expr(a):
    """An I32, I64 or Usize expression of an int32, int64 or uint64 array (uint64
    arrays are refused on input: their bits go in as int64 and are cast)."""
    if a.dtype == np.uint64:
        return PyExpr(a.view(np.int64)).cast("usize")
    return PyExpr(a)


def exact_var(a, axis):
    """The sample variance of the values as doubles, in exact arithmetic."""
    def lane(x):
        v = [Fraction(float(t)) for t in x]
        if len(v) < 2:
            return np.nan
        m = sum(v) / len(v)
        return float(sum((t - m) ** 2 for t in v) / (len(v) - 1))
    return np.apply_along_axis(lane, axis, a)


@pytest.mark.parametrize("dtype", [np.int32, np.int64, np.uint64], ids=lambda d: d.__name__)
def test_integer_lanes_over_the_whole_range(dtype):
    # sums and products wrap in the element's width (numpy's, given the
    # element type as the accumulator's); means are exact; extremes and order
    # statistics compare the integers themselves, unsigned for Usize
    info = np.iinfo(dtype)
    rs = np.random.default_rng(8)
    for shape in [(9, 4), (3, 17)]:
        a = rs.integers(info.min, info.max, shape, dtype=dtype, endpoint=True)
        a[0, 0], a[-1, -1] = info.max, info.min
        if shape[1] > 2:
            a[:, 1] = rs.integers(0, 50, shape[0]).astype(dtype)  # small values beside huge ones
        for axis in (0, 1):
            with np.errstate(over="ignore"):
                want = {
                    "sum": np.sum(a, axis=axis, dtype=dtype),
                    "prod": np.prod(a, axis=axis, dtype=dtype),
                    "max": a.max(axis=axis), "min": a.min(axis=axis),
                    "mean": np.apply_along_axis(lambda x: float(Fraction(sum(int(t) for t in x), len(x))), axis, a),
                    "var": exact_var(a, axis),
                    "median": np.median(a.astype(np.float64), axis=axis),
                }
            for label, arr in layouts(a).items():
                for name, w in want.items():
                    for par in (False, True):
                        got = getattr(int_expr(arr), name)(axis=axis, par=par).value()
                        if name in ("sum", "prod", "max", "min"):
                            assert got.dtype == dtype and np.array_equal(got, w), (name, label, axis)
                        else:
                            np.testing.assert_allclose(got, w, rtol=1e-14, err_msg=f"{name} {label} {axis}")
                for q in (0.0, 0.3, 1.0):
                    for m in ("lower", "higher"):
                        got = int_expr(arr).quantile(q, m, axis=axis).value()
                        assert np.array_equal(got, np.quantile(a, q, axis=axis, method=m).astype(np.float64)), (q, m)


def offset_view(a):
    """The values of a in C order, starting one cell into their buffer (off the vector alignment)."""
    buf = np.empty(a.size + 1, a.dtype)
    buf[1:] = a.ravel()
    return buf[1:].reshape(a.shape)


def full_range(dtype, shape):
    """Random integers over the whole range of the type, seeded by the shape."""
    info = np.iinfo(dtype)
    rs = np.random.default_rng(len(shape) * 1000 + shape[0])
    return rs.integers(info.min, info.max, shape, dtype=dtype, endpoint=True)


def in_every_walk(a, reduce):
    """reduce(expression, axis, par) over the integers a in every layout (and
    one cell off the vector alignment), along every axis, with and without
    par: {(layout, axis, par): result} from the vector walks and from the
    scalar ones."""
    forms = dict(layouts_all_axes(a), offset=offset_view(a))

    def run():
        return {(label, axis, par): reduce(int_expr(arr), axis, par)
                for label, arr in forms.items() for axis in range(a.ndim) for par in (False, True)}

    return in_both_walks(run)


# lengths about the vector widths (4 and 8 cells a pack, 32 a turn) and past a
# block; shapes give whole lanes, lanes side by side, rows past a block and
# rows about the width from which the row walk keeps one accumulator a lane
EXTREME_SHAPES = [(1,), (3,), (31,), (33,), (100_003,), (31, 3), (3, 33), (33, 1), (9000, 40), (3, 2000), (5, 1030),
                  (43, 15), (43, 16), (43, 32), (43, 33)]


@pytest.mark.parametrize("dtype", [np.int64, np.int32, np.uint64], ids=lambda d: d.__name__)
@pytest.mark.parametrize("shape", EXTREME_SHAPES, ids=str)
def test_integer_extremes_match_numpy_in_every_walk(dtype, shape):
    # the type's limits at the ends of the data (the tail of the last lane,
    # the head of the first), 0 and random values over the whole range
    # between; a lane of the limit alone still has it as its extreme
    info = np.iinfo(dtype)
    a = full_range(dtype, shape)
    a.flat[-1], a.flat[0] = info.max, info.min
    a.flat[a.size // 2] = 0
    if a.ndim == 2 and a.shape[1] > 1:
        a[:, 1] = info.min
        a[:, -1] = info.max
    extremes = lambda e, axis, par: {n: getattr(e, n)(axis=axis, par=par).value() for n in ("max", "min")}  # noqa: E731
    for walk in in_every_walk(a, extremes):
        for (label, axis, par), got in walk.items():
            for name, g in got.items():
                want = getattr(a, name)(axis=axis)
                # a lane's extreme comes back as a Python int, lanes as an array of the type
                assert np.array_equal(g, want) and (np.ndim(g) == 0 or g.dtype == dtype), (label, axis, par, name)


def exact_int_mean(a, axis):
    """The mean of each lane as the engine defines it: the exact sum of the
    integers rounded to a double, over the count (NaN for an empty lane)."""
    def lane(x):
        return float(sum(x.tolist())) / len(x) if len(x) else np.nan
    if a.ndim == 1:
        return np.float64(lane(a))
    if a.size == 0:
        return np.full(a.shape[:axis] + a.shape[axis + 1:], np.nan)
    return np.apply_along_axis(lane, axis, a)


# lengths about the packs (4 and 8 cells, 16 and 32 a turn), about a block
# (8192 positions), one lane long enough for the pool to share its blocks,
# lanes side by side (axis 0) and rows past a block
SUM_SHAPES = [(0,), (1,), (3,), (4,), (5,), (15,), (17,), (33,), (8191,), (8193,), (300_001,),
              (0, 5), (31, 3), (3, 33), (33, 1), (9000, 40), (3, 2000)]


I64_MAX, I64_MIN, U64_MAX, I32_MAX, I32_MIN = 2**63 - 1, -(2**63), 2**64 - 1, 2**31 - 1, -(2**31)

# Short lanes whose exact sums round at the edges: ties to even past 2^53,
# sums just past the 64-bit range either way, runs of a limit (the high
# halves of the split sums at their largest), a limit beside small values.
ROUNDING_EDGE_LANES = [
    (np.int64, [2**53, 1]), (np.int64, [2**53, 3]), (np.int64, [2**53 + 1, 2**53, -1]),
    (np.int64, [2**62, 2**62, 2**62]), (np.int64, [I64_MAX, 1]), (np.int64, [I64_MIN, -1]),
    (np.int64, [I64_MIN, I64_MAX]), (np.int64, [I64_MAX] * 4), (np.int64, [I64_MIN] * 5),
    (np.int64, [I64_MAX, -(2**62), 5, 2**53 + 1]), (np.int64, [I64_MAX] * 31 + [I64_MIN]),
    (np.int64, [-(2**53) - 1, -(2**53) - 2, 2**10]), (np.int64, [2**63 - 2**10, 2**63 - 2**9, 3]),
    (np.uint64, [U64_MAX] * 5), (np.uint64, [2**63, 2**63]), (np.uint64, [2**53, 1]),
    (np.uint64, [U64_MAX, 1, 2**32 - 1]), (np.uint64, [U64_MAX] * 32),
    (np.int32, [I32_MAX] * 32), (np.int32, [I32_MIN] * 31), (np.int32, [I32_MIN, I32_MAX, 1]),
    (np.int32, [I32_MAX, I32_MAX, -7]),
]


@pytest.mark.parametrize("dtype, lane", ROUNDING_EDGE_LANES, ids=str)
def test_means_of_short_integer_lanes_round_their_exact_sums_once(dtype, lane):
    # the lane among neighbours over the whole range (several lanes a pack,
    # and lanes past the last whole pack), in every layout, along both axes,
    # with and without par, in the vector and the scalar walks: the exact
    # sum rounded to the nearest double, over the count
    lane = np.array(lane, dtype=dtype)
    others = full_range(dtype, (9, lane.size))
    a = np.where((np.arange(9) % 3 == 0)[:, None], lane, others)
    a[4] = lane[::-1]
    want = {1: exact_int_mean(a, 1), 0: exact_int_mean(a.T, 0)}
    forms = dict(short_lane_layouts(a), offset=offset_view(a))

    def run():
        return {(label, axis, par): int_expr(arr if axis == 1 else arr.T).mean(axis=axis, par=par).value()
                for label, arr in forms.items() for axis in (0, 1) for par in (False, True)}

    for walk in in_both_walks(run):
        for (label, axis, par), got in walk.items():
            assert same_bits(got, want[axis]), (label, axis, par)


@pytest.mark.parametrize("dtype", [np.int64, np.uint64, np.int32], ids=lambda d: d.__name__)
@pytest.mark.parametrize("shape", SUM_SHAPES, ids=str)
def test_integer_sums_and_means_match_numpy_in_every_walk(dtype, shape):
    # runs of the type's limits make the partial sums leave the type: sums
    # wrap in its width, as numpy's in the element type; means are of the
    # exact sums, whatever the layout, the walk and par
    info = np.iinfo(dtype)
    a = full_range(dtype, shape)
    flat = a.reshape(-1)
    flat[: flat.size // 3] = info.max
    flat[flat.size - flat.size // 5:] = info.min if info.min else info.max - 1
    want = {}
    for axis in range(a.ndim):
        with np.errstate(over="ignore"):
            want[axis] = (np.sum(a, axis=axis, dtype=dtype), exact_int_mean(a, axis))
    for walk in in_every_walk(a, lambda e, axis, par: (e.sum(axis=axis, par=par).value(),
                                                       e.mean(axis=axis, par=par).value())):
        for (label, axis, par), (total, mean) in walk.items():
            assert np.array_equal(total, want[axis][0]) and (np.ndim(total) == 0 or total.dtype == dtype), (
                label, axis, par)
            assert np.array_equal(mean, want[axis][1], equal_nan=True), (label, axis, par)


@pytest.mark.parametrize("dtype", [np.int64, np.int32, np.float64, np.float32], ids=lambda d: d.__name__)
def test_extremes_from_every_start_within_a_cache_line(dtype):
    # the first pass starts its packs at a cache line: the cells before it, the
    # packs and the tail each hold the extreme in turn, from every start in a
    # line (forwards and backwards) and for lanes shorter than the cells before one
    buf = np.zeros(64 // np.dtype(dtype).itemsize + 300, dtype)
    step = 64 // buf.itemsize
    lo, hi = (np.iinfo(dtype).min, np.iinfo(dtype).max) if buf.dtype.kind in "iu" else (-np.inf, np.inf)
    for start in range(step):
        for n in (1, step - 1, step + 3, 5 * step + 1, 300):
            for at in {0, min(n - 1, step), n // 2, n - 1}:
                a = buf[start:start + n]
                a[:] = 7
                a[at], a[n - 1 - at] = hi, lo
                for arr in (a, a[::-1]):
                    for walk in in_both_walks(lambda: (PyExpr(arr).max().value(), PyExpr(arr).min().value())):
                        assert walk == (arr.max(), arr.min()), (start, n, at)


@pytest.mark.parametrize("dtype", [np.int64, np.int32, np.uint64], ids=lambda d: d.__name__)
@pytest.mark.parametrize("shape, axis", [((0,), 0), ((0, 5), 0), ((5, 0), 1), ((0, 5), 1), ((5, 0), 0)], ids=str)
@pytest.mark.parametrize("name", ["max", "min"])
def test_integer_extremes_of_empty_lanes(dtype, shape, axis, name):
    # a plain integer lane without values is refused as numpy refuses it; no
    # lane at all gives an empty result
    a = np.zeros(shape, dtype)
    if a.shape[axis] == 0:
        with pytest.raises(ValueError, match="zero-size array"):
            getattr(int_expr(a), name)(axis=axis).eval()
    else:
        got = getattr(int_expr(a), name)(axis=axis).value()
        assert got.shape == getattr(a, name)(axis=axis).shape == (0,)


def exact_float(total, like=np.float64):
    """A Fraction rounded to the element type, an infinity of its sign beyond the range."""
    with np.errstate(over="ignore"):
        try:
            return like(float(total))
        except OverflowError:
            return like(np.inf if total > 0 else -np.inf)


BIG = 1.7e308
# compensated sums of finite values whose partial sums leave the range: the
# sum is the values' own (an infinity only where it lies beyond the range)
OVERFLOWING_SUMS = [
    ([1e308, 1e308], np.float64),
    ([-1e308, -1e308, 5.0], np.float64),
    ([1e308, 1e308, -1e308], np.float64),
    ([BIG, -BIG, BIG, -BIG, 3.0], np.float64),
    ([BIG, BIG, -BIG, -BIG, 3.0], np.float64),
    ([BIG] * 3 + [2.5] * 7 + [-BIG] * 3 + [N] * 4, np.float64),
    ([3e38, 3e38, -3e38], np.float32),
    ([3e38, 3e38, 1.0], np.float32),
    # random lanes whose partial sums leave the range and come back many times
    (np.where(rng.random(60) < 0.2, N, rng.uniform(-1, 1, 60) * BIG).tolist(), np.float64),
    ((rng.choice([-1, 1], 60) * 10.0 ** rng.uniform(-300, 308.2, 60)).tolist(), np.float64),
    (np.where(rng.random(60) < 0.2, N, rng.uniform(-1, 1, 60) * 3.4e38).tolist(), np.float32),
]


@pytest.mark.parametrize("values, dtype", OVERFLOWING_SUMS, ids=lambda v: str(v)[:40])
def test_compensated_sums_of_finite_values_beyond_the_range(values, dtype):
    lane = np.array(values, dtype=dtype)
    valid = [Fraction(float(x)) for x in lane if not np.isnan(x)]
    want_sum = exact_float(sum(valid), dtype)
    want_mean = exact_float(sum(valid) / len(valid))
    lanes = {"c": lane, "reversed": np.ascontiguousarray(lane[::-1])[::-1], "strided": np.repeat(lane, 2)[::2],
             "panel": np.stack([lane, lane[::-1]], axis=1)}
    assert PyExpr(lane).sum(stable=True).eval().dtype == ("F32" if dtype == np.float32 else "F64")
    for label, x in lanes.items():
        for par in (False, True):
            s = np.asarray(PyExpr(x).sum(stable=True, par=par).value())
            m = np.asarray(PyExpr(x).mean(stable=True, par=par).value())
            np.testing.assert_allclose(s, want_sum, rtol=1e-6 if dtype == np.float32 else 1e-15, err_msg=label)
            np.testing.assert_allclose(m, want_mean, rtol=1e-7 if dtype == np.float32 else 1e-15, err_msg=label)
    # a nullable lane the same, and infinities in a lane still decide it
    opt = PyExpr([None if np.isnan(v) else float(v) for v in lane] + [None])
    if dtype == np.float64:
        assert opt.sum(stable=True).cast("f64").value() == want_sum
        assert opt.mean(stable=True).value() == want_mean
    for extra, want in ((np.inf, np.inf), (-np.inf, -np.inf)):
        with_inf = np.append(lane, dtype(extra))
        assert PyExpr(with_inf).sum(stable=True).value() == want
    assert np.isnan(PyExpr(np.append(lane, dtype([np.inf, -np.inf]))).sum(stable=True).value())


def with_infinities(shape, seed):
    """Values with about 20% missing and 6% infinite of either sign."""
    rs = np.random.default_rng(seed)
    a = rs.normal(0, 10, shape).round(2)
    r = rs.random(shape)
    a[r < 0.2] = np.nan
    a[(r >= 0.2) & (r < 0.23)] = np.inf
    a[(r >= 0.23) & (r < 0.26)] = -np.inf
    return a


INF_REFERENCES = dict(REFERENCES)
INF_REFERENCES["median"] = lambda a, ax: quiet(lambda: np.nanmedian(a, axis=ax))
for _m in ("lower", "higher"):  # the order statistics themselves (numpy's interpolation is NaN beside an infinity)
    for _q in (0.0, 0.3, 0.5, 0.8, 1.0):
        INF_REFERENCES[f"quantile {_q} {_m}"] = (
            lambda q, m: lambda a, ax: quiet(lambda: np.nanquantile(a, q, axis=ax, method=m)))(_q, _m)


def reduce_by_name(e, name, axis, par, stable):
    if name.startswith("quantile"):
        _, q, m = name.split()
        return e.quantile(float(q), m, axis=axis, par=par).value()
    return call(e, name, axis, par, stable)


@pytest.mark.parametrize("name", sorted(INF_REFERENCES))
def test_reductions_with_infinities_match_peers(name):
    # infinities are values: extremes and order statistics take them, sums
    # and products follow IEEE (inf - inf and inf * 0 are NaN), the moments
    # of a lane holding one are NaN
    for seed, shape in enumerate([(23,), (8, 11), (3, 4, 9)]):
        a = with_infinities(shape, seed)
        if name == "prod":
            a = np.where(np.isfinite(a), 1.0 + a / 100.0, a)
        for axis in range(a.ndim):
            want = quiet(lambda: INF_REFERENCES[name](a, axis))
            for label, arr in layouts_all_axes(a).items():
                for stable in ([False, True] if name in STABLE else [False]):
                    seq = np.asarray(reduce_by_name(PyExpr(arr), name, axis, False, stable))
                    par = np.asarray(reduce_by_name(PyExpr(arr), name, axis - a.ndim, True, stable))
                    assert same_bits(seq, par), (label, axis)
                    np.testing.assert_allclose(seq, want, rtol=1e-9, atol=1e-12,
                                               err_msg=f"{name} {label} axis {axis} stable {stable}")


# Lanes whose power sums leave the range on the way: the one-pass form scales
# the deviations by the power of two of the lane's first value, so a tiny
# first value before ordinary ones overflowed them (NaN where pandas has the
# value), and tiny values after a first value of 0 underflowed them (0 or
# NaN); values near 1e300 or 1e-170 keep the shape of the values scaled into
# the range.
SHAPE_BASE = [5.0, -3, 12, 7, -20, 4, 9, 0.5]


@pytest.mark.parametrize("lane, scaled", [
    ([1e-120] + SHAPE_BASE, None),
    ([1e-200] + SHAPE_BASE, None),
    ([5e-324] + SHAPE_BASE, None),  # the least subnormal
    ([N, 1e-310] + SHAPE_BASE + [N], None),
    (SHAPE_BASE[:3] + [1e-250] + SHAPE_BASE[3:], None),
    ([3.0] + [1e297 * v for v in SHAPE_BASE], [3e-297] + SHAPE_BASE),
    # values near 1e-170 centred on a first value of 0: their squares underflow unscaled
    ([0.0] + [1e-170 * v for v in SHAPE_BASE], [0.0] + SHAPE_BASE),
    ([-0.0, N] + [7.05e-259 + 1e-262 * v for v in SHAPE_BASE], [0.0, N] + [7050.0 + v for v in SHAPE_BASE]),
    # subnormal values about a centre of 0 (the first value, or the stable
    # mean) whose sum cancels and whose squares underflow: every sum is 0,
    # which had been taken for no spread
    (np.ldexp([0.0, 200, -100, 300, -400], -1074).tolist(), [0.0, 200, -100, 300, -400]),
    (np.ldexp([300.0, -100, -0.0, -200, 0.0, N], -1074).tolist(), [300.0, -100, -0.0, -200, 0.0, N]),
], ids=lambda v: str(v)[:24])
def test_shape_of_lanes_whose_power_sums_leave_the_range(lane, scaled):
    lane = np.array(lane)
    ref = pd.Series(np.array(scaled) if scaled is not None else lane)
    for name in ("skew", "kurt"):
        want = getattr(ref, name)()
        assert np.isfinite(want)
        panel = np.stack([lane, lane[::-1]], axis=1)
        for label, arr in layouts(panel).items():
            for stable in (False, True):
                for par in (False, True):
                    got = getattr(PyExpr(arr), name)(stable=stable, axis=0, par=par).value()
                    np.testing.assert_allclose(got, [want, want], rtol=1e-12, err_msg=f"{name} {label} {stable}")
    # an infinity still leaves the lane without a shape
    assert np.isnan(PyExpr(np.append(lane, np.inf)).skew().value())


@pytest.mark.parametrize("lane", [
    [1e-120] + SHAPE_BASE, [5e-324] + SHAPE_BASE, [N, 1e-310] + SHAPE_BASE + [N],
    [0.0] + [1e-170 * v for v in SHAPE_BASE], np.ldexp([0.0, 200, -100, 300, -400], -1074).tolist(),
], ids=lambda v: str(v)[:24])
def test_short_lanes_whose_power_sums_leave_the_range_have_their_own_bits(lane):
    # several such lanes a pack (centred on their first valid values as they
    # are folded) and past the last whole pack, beside ordinary ones: each
    # has the bits it has alone, when its power sums are taken again
    lane = np.array(lane)
    rs = np.random.default_rng(lane.size)
    a = rs.normal(0, 10, (9, lane.size))
    a[::2] = lane
    a[3] = lane[::-1]
    for name in ("skew", "kurt", "var", "std"):
        want = np.array([getattr(PyExpr(np.ascontiguousarray(row)), name)().value() for row in a])
        assert np.isfinite(want[0])
        for label, arr in short_lane_layouts(a).items():
            for par in (False, True):
                got = getattr(PyExpr(arr), name)(axis=1, par=par).value()
                assert same_bits(got, want), (name, label, par)


@pytest.mark.parametrize("dtype", [np.float64, np.float32, np.int64], ids=lambda d: d.__name__)
def test_a_series_has_the_bits_of_a_lone_column(dtype):
    """A series up to a block and just past it, in C order, reversed and two
    cells apart (empty ones too), gives the bits of the same cells as the one
    column of a matrix, and what numpy gives within rounding."""
    rs = np.random.default_rng(np.dtype(dtype).itemsize)
    for n in (0, 1, 2, 10, 1000, 8192, 8193):
        a = short_lanes(1, n, dtype, rs)[0]
        series = {"c": a, "reversed": np.ascontiguousarray(a[::-1])[::-1], "2 apart": np.repeat(a, 2)[::2]}
        for label, s in series.items():
            for name in SHORT_OPS:
                for stable in ([False, True] if name in STABLE else [False]):
                    try:
                        got = np.asarray(call(PyExpr(s), name, 0, False, stable))
                    except ValueError as e:  # (the extremes of no integer: the same error either way)
                        with pytest.raises(ValueError, match=f"^{re.escape(str(e))}$"):
                            call(PyExpr(s[:, None]), name, 0, False, stable)
                        continue
                    column = np.asarray(call(PyExpr(s[:, None]), name, 0, False, stable))
                    # (a series comes back as a Python number)
                    want = np.asarray(column[0]).astype(got.dtype)
                    assert got.shape == () and same_bits(got, want), (name, stable, n, label)
                    if n and name in REFERENCES and np.issubdtype(dtype, np.floating):
                        want = REFERENCES[name](s.astype(np.float64), 0)
                        np.testing.assert_allclose(np.float64(got), want, rtol=1e-4, atol=1e-300,
                                                   equal_nan=True, err_msg=f"{name} {stable} {n} {label}")
