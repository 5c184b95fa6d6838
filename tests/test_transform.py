"""Lane transforms (cumsum, cumprod, diff, pct_change, shift) against pandas on
random data with missing values, along every axis and in every memory layout;
the element types, the edge cases, the mended faults and the errors."""
import warnings

import numpy as np
import pandas as pd
import pytest

from conftest import in_both_walks, in_every_width, layouts, layouts_all_axes, small_cells, wide_ints
from oracles import same_bits
from oracles.transform import along, cases, kahan_cumsum, lane_transforms
from vornix import PyExpr

rng = np.random.default_rng(12)


def data(shape, nan_frac=0.2, lo=0.5, hi=1.5):
    """Values with NaNs and, in two dimensions and up, one all-NaN lane along the last axis."""
    a = rng.uniform(lo, hi, shape).round(4)
    a[rng.random(shape) < nan_frac] = np.nan
    if a.ndim >= 2:
        a[(0,) * (a.ndim - 1)] = np.nan
    return a


SHAPES = [(40,), (9, 13), (4, 5, 6)]


@pytest.mark.parametrize("n", [1, 3, -2, 0, 13, -40])
@pytest.mark.parametrize("shape", SHAPES, ids=str)
def test_matches_pandas_in_every_layout(shape, n):
    a = data(shape)
    a.flat[5] = np.inf
    a.flat[7] = -np.inf
    for name, (call, ref) in cases(n).items():
        if name.startswith("cum") and n != 1:
            continue
        for axis in range(a.ndim):
            want = along(ref, a, axis)
            first = None
            for label, arr in layouts(a).items():
                seq = call(PyExpr(arr), axis=axis).value()
                par = call(PyExpr(arr), axis=axis - a.ndim, par=True).value()
                assert seq.dtype == np.float64 and seq.shape == a.shape
                assert seq.tobytes() == par.tobytes(), (name, label, axis)
                if first is None:
                    first = seq
                    np.testing.assert_array_equal(seq, want, err_msg=f"{name} n={n} axis={axis}")
                # every layout gives the same bits
                assert seq.tobytes() == first.tobytes(), (name, label, axis)


@pytest.mark.parametrize("shape", SHAPES, ids=str)
def test_stable_cumsum_is_compensated_in_every_layout(shape):
    a = data(shape, lo=-1e6, hi=1e6) + rng.uniform(0, 1e-6, shape)
    for axis in range(a.ndim):
        want = along(lambda s: s.cumsum(), a, axis)
        first = None
        for label, arr in layouts(a).items():
            got = PyExpr(arr).cumsum(stable=True, axis=axis).value()
            par = PyExpr(arr).cumsum(True, axis, True).value()
            assert got.tobytes() == par.tobytes(), (label, axis)
            first = got if first is None else first
            assert got.tobytes() == first.tobytes(), (label, axis)
            np.testing.assert_allclose(got, want, rtol=1e-12, atol=1e-6)


# (method, arguments, input, expected); inputs and outputs F64 unless numpy typed.
NaN, inf = np.nan, np.inf
EDGES = [
    ("cumsum", {}, [1.0, NaN, 2.0], [1.0, NaN, 3.0]),
    ("cumsum", {"stable": True}, [1.0, NaN, 2.0], [1.0, NaN, 3.0]),
    ("cumsum", {}, [NaN, 1.0, 2.0], [NaN, 1.0, 3.0]),
    ("cumsum", {}, [1.0, inf, 1.0], [1.0, inf, inf]),
    # an infinite sum stays infinite with the compensation too
    ("cumsum", {"stable": True}, [1.0, inf, 1.0, 2.0], [1.0, inf, inf, inf]),
    ("cumsum", {"stable": True}, [inf, -inf, 5.0], [inf, NaN, NaN]),
    ("cumsum", {}, [2.0**53, 1.0, 1.0], [2.0**53] * 3),
    ("cumsum", {"stable": True}, [2.0**53, 1.0, 1.0], [2.0**53, 2.0**53, 2.0**53 + 2]),
    ("cumsum", {}, np.float32([16777216.0, 1.0, 1.0]), np.float32([16777216.0] * 3)),
    ("cumsum", {"stable": True}, np.float32([16777216.0, 1.0, 1.0]), np.float32([16777216.0, 16777216.0, 16777218.0])),
    ("cumsum", {}, np.int32([2147483647, 1]), np.int32([2147483647, -2147483648])),
    ("cumsum", {"stable": True}, np.int64([2**63 - 1, 1]), np.int64([2**63 - 1, -(2**63)])),
    ("cumprod", {}, [2.0, NaN, 3.0, 0.5], [2.0, NaN, 6.0, 3.0]),
    ("cumprod", {}, [0.0, inf, 2.0], [0.0, NaN, NaN]),
    ("cumprod", {}, [inf, 0.0, 5.0], [inf, NaN, NaN]),
    ("cumprod", {}, np.int32([65536, 65536, 7]), np.int32([65536, 0, 0])),
    ("cumprod", {}, np.int32([-1, -1, -1]), np.int32([-1, 1, -1])),
    ("cumprod", {}, np.int64([2**62, 4, 3]), np.int64([2**62, 0, 0])),
    ("cumprod", {}, np.float32([1e20, 1e20]), np.float32([1e20, inf])),
    ("diff", {}, [1.0, 4.0, 9.0], [NaN, 3.0, 5.0]),
    ("diff", {"n": -1}, [1.0, 4.0, 9.0], [-3.0, -5.0, NaN]),
    ("diff", {"n": 2}, [1.0, 4.0, 9.0], [NaN, NaN, 8.0]),
    ("diff", {"n": 3}, [1.0, 4.0, 9.0], [NaN, NaN, NaN]),
    ("diff", {"n": -2**31}, [1.0, 4.0, 9.0], [NaN, NaN, NaN]),
    ("diff", {"n": 2**31 - 1}, [1.0, 4.0, 9.0], [NaN, NaN, NaN]),
    # diff(0) of a missing or infinite value is NaN, as pandas gives
    ("diff", {"n": 0}, [NaN, 1.0, inf, -0.0], [NaN, 0.0, NaN, 0.0]),
    ("diff", {}, [inf, inf], [NaN, NaN]),
    ("diff", {}, np.float32([1.0, 1e-8]), [NaN, -1.0]),
    ("diff", {}, np.int64([1, 4, 9]), [NaN, 3.0, 5.0]),
    ("diff", {}, np.int64([0, 2**53 + 1]), [NaN, 2.0**53]),
    # integer differences are exact, then rounded: no wrap-around
    ("diff", {}, np.int32([-2147483648, 2147483647]), [NaN, 4294967295.0]),
    ("diff", {}, np.int64([-(2**63), 2**63 - 1]), [NaN, 2.0**64]),
    ("diff", {}, np.int64([2**63 - 1, -(2**63)]), [NaN, -(2.0**64)]),
    ("pct_change", {}, [3.0, 7.0], [NaN, 1.3333333333333335]),
    ("pct_change", {"n": -1}, [3.0, 7.0], [-0.5714285714285714, NaN]),
    ("pct_change", {}, [1.7e308, -1.7e308], [NaN, -2.0]),
    ("pct_change", {}, [0.0, 5.0, 0.0], [NaN, inf, -1.0]),
    ("pct_change", {}, [0.0, 0.0], [NaN, NaN]),
    ("pct_change", {"n": 0}, [NaN, 0.0, 5.0, inf], [NaN, NaN, 0.0, NaN]),
    ("pct_change", {"n": 1}, [1.0, 2.0, 3.0], [NaN, 1.0, 0.5]),
    ("pct_change", {"n": 2}, [1.0, 2.0, 3.0], [NaN, NaN, 2.0]),
    # F32 values are widened before the division
    ("pct_change", {}, np.float32([3.0, 7.0]), [NaN, 1.3333333333333335]),
    ("pct_change", {}, np.int32([2, 3, 6]), [NaN, 0.5, 1.0]),
    ("shift", {}, [1.0, 2.0, 3.0, 4.0], [NaN, 1.0, 2.0, 3.0]),
    ("shift", {"n": -1}, [1.0, 2.0, 3.0, 4.0], [2.0, 3.0, 4.0, NaN]),
    ("shift", {"n": 2, "fill": 0.0}, [1.0, 2.0, 3.0, 4.0], [0.0, 0.0, 1.0, 2.0]),
    ("shift", {"n": 4}, [1.0, 2.0, 3.0, 4.0], [NaN] * 4),
    ("shift", {"n": -7}, [1.0, 2.0, 3.0, 4.0], [NaN] * 4),
    ("shift", {"n": -2**31}, [1.0, 2.0, 3.0, 4.0], [NaN] * 4),
    ("shift", {"n": 3}, [1.0, 2.0, 3.0, 4.0], [NaN, NaN, NaN, 1.0]),
    ("shift", {"n": -3}, [1.0, 2.0, 3.0, 4.0], [4.0, NaN, NaN, NaN]),
    # integers are shifted as F64
    ("shift", {}, np.int64([1, 2, 3]), [NaN, 1.0, 2.0]),
    ("shift", {"fill": 7}, np.int32([1, 2, 3]), [7.0, 1.0, 2.0]),
    ("shift", {"n": 1, "fill": False}, np.array([True, False]), np.array([False, True])),
    ("shift", {"n": -2, "fill": True}, np.array([True, False, True]), np.array([True, True, True])),
    ("shift", {}, ["a", "b", "c"], np.array(["None", "a", "b"], dtype=object)),
    ("shift", {"n": -1, "fill": "x"}, ["a", "b", "c"], np.array(["b", "c", "x"], dtype=object)),
    ("shift", {"fill": 2.5}, ["a", "b"], np.array(["2.5", "a"], dtype=object)),
]


@pytest.mark.parametrize("method,kw,x,want", EDGES)
def test_edge_cases(method, kw, x, want):
    got = getattr(PyExpr(x), method)(**kw).value()
    want = np.asarray(want)
    assert got.dtype == want.dtype
    if got.dtype.kind == "f":
        assert got.tobytes() == want.tobytes() or np.array_equal(got, want, equal_nan=True), got
        assert not np.signbit(got[np.isnan(got)]).any()  # the positive quiet NaN
        np.testing.assert_array_equal(np.signbit(got), np.signbit(want))
    else:
        np.testing.assert_array_equal(got, want)


def test_missing_outputs_are_the_positive_quiet_nan():
    neg = -np.float64(np.nan)
    a = np.array([1.0, neg, 2.0])
    for method in ("cumsum", "cumprod", "diff", "pct_change"):
        got = getattr(PyExpr(a), method)().value()
        assert (got.view(np.uint64)[np.isnan(got)] == 0x7FF8000000000000).all(), method
    # shift moves cells bit for bit
    b = np.array([neg, -0.0, 1.0])
    assert PyExpr(b).shift(0).value().tobytes() == b.tobytes()


def test_ten_tenths():
    a = np.full(10, 0.1)
    assert PyExpr(a).cumsum().value()[-1] == 0.9999999999999999
    assert PyExpr(a).cumsum(stable=True).value()[-1] == 1.0
    b = np.concatenate([[1.0], np.full(10_000, 1e-16)])
    assert PyExpr(b).cumsum().value()[-1] == 1.0
    assert PyExpr(b).cumsum(stable=True).value()[-1] == 1.000000000001
    assert not np.signbit(PyExpr(np.array([-0.0])).cumsum().value()[0])
    assert np.signbit(PyExpr(np.array([-0.0])).cumprod().value()[0])


def usize(values):
    return PyExpr(np.array(values, dtype=np.int64)).cast("usize")


def test_unsigned_values():
    # a decrease is a negative difference (it used to be about 1.8e19)
    np.testing.assert_array_equal(usize([5, 3]).diff().value(), [NaN, -2.0])
    np.testing.assert_array_equal(usize([5, 3]).diff(-1).value(), [2.0, NaN])
    np.testing.assert_array_equal(usize([0, -1]).diff().value(), [NaN, 2.0**64])
    np.testing.assert_array_equal(usize([-1, 0]).diff().value(), [NaN, -(2.0**64)])
    np.testing.assert_array_equal(usize([5, 3]).pct_change().value(), [NaN, -0.4])
    big = 2**64 - 1
    assert usize([-1, 1]).cumsum().value().tolist() == [big, 0]
    assert usize([-(2**63), 2]).cumprod().value().tolist() == [2**63, 0]
    got = usize([5, 6]).shift(1).value()
    assert got.dtype == np.uint64 and got.tolist() == [0, 5]


def nullable(values):
    """An OptI64 expression (a list with None)."""
    return PyExpr(list(values))


@pytest.mark.parametrize("method,kw,want", [
    ("cumsum", {}, [NaN, 5.0, NaN, 7.0]),
    ("cumprod", {}, [NaN, 5.0, NaN, 10.0]),
    # missing values in nullable integers give NaN (they used to stop with a panic)
    ("diff", {}, [NaN, NaN, NaN, NaN]),
    ("diff", {"n": 2}, [NaN, NaN, NaN, -3.0]),
    ("diff", {"n": 0}, [NaN, 0.0, NaN, 0.0]),
    ("pct_change", {}, [NaN, NaN, NaN, NaN]),
    ("pct_change", {"n": 0}, [NaN, 0.0, NaN, 0.0]),
    ("shift", {}, [NaN, NaN, 5.0, NaN]),
    ("shift", {"fill": 7}, [7.0, NaN, 5.0, NaN]),
    ("shift", {"fill": [None]}, [NaN, NaN, 5.0, NaN]),
    ("shift", {"fill": NaN}, [NaN, NaN, 5.0, NaN]),
])
def test_nullable_integers(method, kw, want):
    e = getattr(nullable([None, 5, None, 2]), method)(**kw)
    got = e.cast("f64").value() if method in ("cumsum", "cumprod", "shift") else e.value()
    np.testing.assert_array_equal(got, want)
    # the output type: nullable for the running values and shifts, F64 for the changes
    e.eval(inplace=True)
    assert e.dtype == ("OptI64" if method in ("cumsum", "cumprod", "shift") else "F64")


def test_nullable_integers_match_pandas():
    vals = [None if rng.random() < 0.3 else int(v) for v in rng.integers(-50, 50, 200)]
    s = pd.Series(pd.array(vals, dtype="Int64"))
    for n in (1, 2, -3):
        want = s.diff(n).astype("float64").to_numpy(na_value=np.nan)
        np.testing.assert_array_equal(nullable(vals).diff(n).value(), want)
        want = (s / s.shift(n) - 1).astype("float64").to_numpy(na_value=np.nan)
        np.testing.assert_array_equal(nullable(vals).pct_change(n).value(), want)
    np.testing.assert_array_equal(nullable(vals).cumsum().cast("f64").value(),
                                  s.cumsum().astype("float64").to_numpy(na_value=np.nan))


def test_nullable_floats():
    x = PyExpr(np.array([1.0, NaN, 4.0, 2.0])).cast("option<f64>")
    np.testing.assert_array_equal(x.diff().value(), [NaN, NaN, NaN, -2.0])
    np.testing.assert_array_equal(x.diff(2).value(), [NaN, NaN, 3.0, NaN])
    np.testing.assert_array_equal(x.pct_change(0).value(), [0.0, NaN, 0.0, 0.0])
    np.testing.assert_array_equal(x.cumsum(stable=True).cast("f64").value(), [1.0, NaN, 5.0, 7.0])
    np.testing.assert_array_equal(x.cumprod().cast("f64").value(), [1.0, NaN, 4.0, 8.0])
    np.testing.assert_array_equal(x.shift(-1).cast("f64").value(), [NaN, 4.0, 2.0, NaN])


@pytest.mark.parametrize("dtype", ["Float32", "Float64"])
@pytest.mark.parametrize("n", [1, 2, -3, 0])
def test_pandas_nullable_floats(dtype, n):
    # NA and a present NaN both make a missing difference; an F32 difference
    # is rounded to F32 as for plain floats
    a = data((60,))
    na = rng.random(60) < 0.2
    e = PyExpr(pd.Series(pd.arrays.FloatingArray(a.astype(dtype.lower()), na)))
    lane = pd.Series(np.where(na, np.nan, a).astype(dtype.lower()))
    np.testing.assert_array_equal(e.diff(n).value(), lane.diff(n).to_numpy().astype(np.float64))
    wide = lane.astype(np.float64)
    with np.errstate(all="ignore"):
        np.testing.assert_array_equal(e.pct_change(n).value(), (wide / wide.shift(n) - 1).to_numpy())
    shifted = e.shift(n)
    assert shifted.eval().dtype == {"Float32": "OptF32", "Float64": "OptF64"}[dtype]
    np.testing.assert_array_equal(shifted.cast("f64").value(), wide.shift(n).to_numpy())


def nullable_column(dtype, n, seed):
    """A pandas column of a nullable dtype with NA and, for floats, present NaNs
    and infinities; and the same values as a plain float lane (NaN for both)."""
    rs = np.random.default_rng(seed)
    na = rs.random(n) < 0.2
    if dtype.startswith("Float"):
        a = rs.uniform(0.5, 1.5, n).round(3).astype(dtype.lower())
        a[rs.random(n) < 0.1] = np.nan
        a[3], a[11] = np.inf, -np.inf
        col = pd.Series(pd.arrays.FloatingArray(a, na))
    else:
        a = rs.integers(-4, 5, n).astype(dtype.lower())
        col = pd.Series(pd.arrays.IntegerArray(a, na))
    return col, pd.Series(np.where(na, np.nan, a).astype(np.float32 if dtype == "Float32" else np.float64))


# the running values of a nullable column: a missing cell (NA or a present NaN)
# stays missing and leaves the running value as it was; the changes and shifts
# read missing cells as NaN
NULLABLE_CASES = [
    ("cumsum", {}, lambda s: s.cumsum()),
    ("cumsum", {"stable": True}, lambda s: pd.Series(kahan_cumsum(s.to_numpy()))),
    ("cumprod", {}, lambda s: s.cumprod()),
    ("pct_change", {"n": 1}, lambda s: s.astype(np.float64) / s.astype(np.float64).shift(1) - 1),
    ("pct_change", {"n": -3}, lambda s: s.astype(np.float64) / s.astype(np.float64).shift(-3) - 1),
    ("pct_change", {"n": 0}, lambda s: s.astype(np.float64) / s.astype(np.float64) - 1),
    ("shift", {"n": 2}, lambda s: s.shift(2)),
    ("shift", {"n": -1, "fill": 0.25}, lambda s: s.shift(-1, fill_value=0.25)),
]


@pytest.mark.parametrize("dtype", ["Float32", "Float64", "Int32", "Int64"])
@pytest.mark.parametrize("method,kw,ref", NULLABLE_CASES, ids=lambda c: str(c) if isinstance(c, (str, dict)) else "")
def test_nullable_columns_match_pandas(dtype, method, kw, ref):
    col, lane = nullable_column(dtype, 80, seed=len(dtype) + len(method))
    if not dtype.startswith("Float") and "fill" in kw:
        kw = {**kw, "fill": 7}
        want = lane.shift(kw["n"], fill_value=7).to_numpy()
    else:
        with np.errstate(all="ignore"):
            want = ref(lane).to_numpy()
    got = getattr(PyExpr(col), method)(**kw)
    if method == "pct_change":
        np.testing.assert_array_equal(got.value(), want)
        return
    # the running values and the shifts keep the nullable type
    kind = {"Float32": "OptF32", "Float64": "OptF64"}.get(dtype, "OptI64")
    assert got.eval().dtype == kind
    np.testing.assert_array_equal(got.value().astype(want.dtype), want)


# The shifted-in value of an OptF32 lane is a local 4-byte-aligned value that
# the walk once read in place as an 8-byte cell (UndefinedBehaviorSanitizer:
# misaligned reference): shifts by none, some and more than the whole lane,
# with and without a fill, both walks, values and mask in several layouts.
@pytest.mark.parametrize("n", [0, 1, -2, 12, 13, -13, 40])
@pytest.mark.parametrize("fill", [None, 0.25, float("nan")])
def test_shift_of_nullable_f32_puts_the_edge_where_it_belongs(n, fill):
    col, lane = nullable_column("Float32", 13, seed=n + 40)
    kw = {} if fill is None else {"fill": fill}
    want = lane.shift(n, fill_value=np.nan if fill is None else fill).to_numpy()
    values, mask = col.array._data, col.array._mask
    for label, v in layouts(values).items():
        m = layouts(mask)[label]
        for par in (False, True):
            got = PyExpr(pd.Series(pd.arrays.FloatingArray(v, m))).shift(n, par=par, **kw)
            assert got.eval().dtype == "OptF32"
            np.testing.assert_array_equal(got.value().astype(np.float32), want, err_msg=f"{label} par={par}")


@pytest.mark.parametrize("method,kw", [(m, k) for m, k, _ in NULLABLE_CASES])
def test_nullable_panels_in_every_layout(method, kw):
    a = data((9, 14))
    a[2, 3], a[6, 0] = np.inf, -np.inf
    for axis in range(a.ndim):
        want = getattr(PyExpr(a), method)(axis=axis, **kw).value()
        for label, arr in layouts_all_axes(a).items():
            for par in (False, True):
                got = getattr(PyExpr(arr).cast("option<f64>"), method)(axis=axis - 2 * par, par=par, **kw).value()
                np.testing.assert_array_equal(got, want, err_msg=f"{label} axis {axis} par {par}")


def test_missing_unsigned_indices():
    # an OptUsize column, as a left join gives it: None reads as NaN in the
    # changes (not as 0), and the running values skip it
    e = lambda: PyExpr(np.array([9, 4, 8, 2, 7, 4]))._get_left_join_idx(None, [np.array([2, 7, 4, 1])])  # noqa: E731
    lane = pd.Series([np.nan, 2.0, np.nan, 0.0, 1.0, 2.0])
    assert e().eval().dtype == "OptUsize"
    with np.errstate(all="ignore"):
        for n in (1, -1, 2, 0):
            np.testing.assert_array_equal(e().pct_change(n).value(), (lane / lane.shift(n) - 1).to_numpy())
    np.testing.assert_array_equal(e().cumsum().value(), lane.cumsum().to_numpy())
    np.testing.assert_array_equal(e().cumprod().value(), lane.cumprod().to_numpy())
    np.testing.assert_array_equal(e().shift(2).value().astype(float), lane.shift(2).to_numpy())
    np.testing.assert_array_equal(e().shift(-2, fill=5).value().astype(float), lane.shift(-2, fill_value=5).to_numpy())
    assert e().cumsum().eval().dtype == e().shift(1).eval().dtype == "OptUsize"


@pytest.mark.parametrize("dtype", [np.float32, np.float64, np.int32, np.int64])
@pytest.mark.parametrize("axis", [0, 1])
def test_element_types_match_pandas(dtype, axis):
    floats = np.issubdtype(dtype, np.floating)
    if floats:
        a = data((30, 7)).astype(dtype)
    else:
        a = rng.integers(-1000, 1000, (30, 7)).astype(dtype)
        a[a == 0] = 1
    for label, arr in layouts(a).items():
        for method in ("cumsum", "cumprod", "diff", "pct_change", "shift"):
            got = getattr(PyExpr(arr), method)(axis=axis).value()
            if method in ("cumsum", "cumprod") and not floats:
                # integers wrap in their own width, as numpy's do
                with np.errstate(over="ignore"):
                    want = getattr(np, method)(a, axis=axis, dtype=dtype)
            elif method in ("cumsum", "cumprod") or (method == "shift" and floats):
                want = along(lambda s: getattr(s, method)(), a, axis)
            elif method == "diff" and floats:
                # an F32 difference is rounded to F32, then widened
                want = along(lambda s: s.diff(), a, axis).astype(np.float64)
            elif method == "pct_change":
                want = along(lambda s: s / s.shift(1) - 1, a.astype(np.float64), axis)
            else:
                want = along(lambda s: getattr(s, method)(), a.astype(np.float64), axis)
            assert got.dtype == want.dtype, (method, label)
            np.testing.assert_array_equal(got, want, err_msg=f"{method} {label}")


@pytest.mark.parametrize("dtype", [np.float64, np.float32, np.int64, np.int32], ids=lambda d: d.__name__)
def test_element_types_match_lane_references_in_every_layout(dtype):
    # small whole numbers (exact running sums), missing values and infinities
    # in floats, every axis, layout and lag, with and without par
    calls = {"cumsum": lambda e, n, **k: e.cumsum(**k), "cumsum stable": lambda e, n, **k: e.cumsum(stable=True, **k),
             "cumprod": lambda e, n, **k: e.cumprod(**k), "diff": lambda e, n, **k: e.diff(n, **k),
             "pct_change": lambda e, n, **k: e.pct_change(n, **k), "shift": lambda e, n, **k: e.shift(n, **k)}
    for seed, shape in enumerate([(50,), (13, 9), (4, 6, 5)]):
        a = small_cells(shape, dtype, seed, 1, 7)
        for axis in range(a.ndim):
            for n in (1, 2, -3, 0, 60):
                for name, want in lane_transforms(a, axis, n).items():
                    method = name.split(" ")[0] if name.split(" ")[-1].lstrip("-").isdigit() else name
                    for label, arr in layouts_all_axes(a).items():
                        for par in (False, True):
                            got = calls[method](PyExpr(arr), n, axis=axis - a.ndim if par else axis, par=par).value()
                            assert got.dtype == want.dtype, (name, label)
                            np.testing.assert_array_equal(got, want, err_msg=f"{name} {label} axis {axis} par {par}")


def exact_lag_references(a, axis, n):
    """diff, pct_change and shift of integer lanes, from Python's exact integers
    (a difference rounded once to a double) and numpy's IEEE operations."""
    x = np.moveaxis(a, axis, -1)
    wide = x.astype(object)
    f = x.astype(np.float64)
    diff, pct, shift = (np.full(x.shape, np.nan) for _ in range(3))
    m = x.shape[-1]
    if abs(n) < m:
        cur, old = (slice(n, None), slice(None, m - n)) if n >= 0 else (slice(None, m + n), slice(-n, None))
        diff[..., cur] = (wide[..., cur] - wide[..., old]).astype(np.float64)
        with np.errstate(all="ignore"):
            pct[..., cur] = f[..., cur] / f[..., old] - 1
        shift[..., cur] = f[..., old]
    return {k: np.moveaxis(v, -1, axis) for k, v in {"diff": diff, "pct_change": pct, "shift": shift}.items()}


@pytest.mark.parametrize("dtype", [np.int64, np.int32], ids=lambda d: d.__name__)
@pytest.mark.parametrize("shape", [(0,), (1,), (3,), (5,), (8,), (37,), (1001,), (2, 0), (1, 9), (6, 11), (300, 5), (5, 300)])
def test_lag_transforms_of_wide_integers_are_exact_in_every_layout(dtype, shape):
    # the vector walks convert the integers in packs: every cell, whatever
    # its pack, layout or lag, gets the double of its exact difference
    a = wide_ints(shape, dtype, seed=sum(shape))
    for axis in range(a.ndim):
        for n in (1, -1, 3, -7, 40, 400):
            want = exact_lag_references(a, axis, n)
            for label, arr in layouts_all_axes(a).items():
                for par in (False, True):
                    for method, w in want.items():
                        got = getattr(PyExpr(arr), method)(n, axis=axis, par=par).value()
                        assert got.dtype == np.float64
                        np.testing.assert_array_equal(got, w, err_msg=f"{method} {n} {label} axis {axis} par {par}")


def test_lag_transforms_of_wide_integers_are_exact_in_long_lanes():
    # long enough to be shared out with par, to stream the output, and to
    # take the gathered walks of strided lanes
    a = wide_ints((2_500_000,), np.int64, seed=3)
    want = exact_lag_references(a, 0, 5)
    for label, arr in {"c": a, "strided": np.repeat(a, 2)[::2], "reversed": a[::-1].copy()[::-1]}.items():
        for par in (False, True):
            for method, w in want.items():
                got = getattr(PyExpr(arr), method)(5, par=par).value()
                np.testing.assert_array_equal(got, w, err_msg=f"{method} {label} par {par}")


@pytest.mark.parametrize("shape", [(1001,), (37, 13), (6, 5, 40)])
def test_lag_transforms_of_integers_either_side_of_2_51_in_every_layout_and_width(shape):
    # packs whose cells are all below 2^51 in magnitude take a quick form of
    # the exact difference and conversion, the others the checked one: every
    # mix of the two, axis, layout and lag against exact integers, with the
    # positive quiet NaN where there is no partner
    from conftest import ints_about_2_51, unaligned

    a = ints_about_2_51(shape, sum(shape))
    forms = {**layouts_all_axes(a), "unaligned": unaligned(a)}
    for axis in range(a.ndim):
        for n in (1, -1, 4, -9):
            want = {m: np.where(np.isnan(w), np.nan, w) for m, w in exact_lag_references(a, axis, n).items()}

            def every_form():
                return {(label, m, par): getattr(PyExpr(arr), m)(n, axis=axis, par=par).value()
                        for label, arr in forms.items() for m in want for par in (False, True)}

            for got in in_every_width(every_form):
                for (label, m, par), g in got.items():
                    assert same_bits(g, want[m]), (m, n, label, axis, par)


# positions of the one odd cell in a long series of small ones: each end,
# pack edges, the edges of runs of 64 and 128 cells tested at once, and the
# tail past the last whole run
ODD_AT = [0, 1, 7, 8, 9, 63, 64, 65, 127, 128, 129, 1000, 2047, 2048, 2997, 2999]
ODD_CELLS = {np.int64: [2**63 - 1, -(2**63), 2**51, -(2**51) - 1, 2**53 + 1],
             np.int32: [2**31 - 1, -(2**31)], np.float32: [np.inf, -np.inf, np.nan, -0.0, 3.4e38]}


@pytest.mark.parametrize("dtype", list(ODD_CELLS), ids=lambda d: d.__name__)
def test_lag_transforms_of_long_series_with_one_odd_cell(dtype):
    # the walks take a run of packs of I64 cells in their usual case
    # (small values, no wrap) and test the run once: a run holding one odd
    # cell anywhere, at any alignment of the series, in every width and
    # layout, gives the exact values (I32 / F32 alongside, as numpy gives
    # them)
    r = np.random.default_rng(11)
    small = r.integers(-1000, 1000, 3000).astype(dtype)
    for odd in ODD_CELLS[dtype]:
        forms = {}
        for at in ODD_AT:
            series = small.copy()
            series[at] = odd
            for start in (0, 1, 3, 5):  # the series' alignment
                buf = np.empty(3000 + 8, dtype)
                buf[start:start + 3000] = series
                forms[(at, start)] = buf[start:start + 3000]
            forms[(at, "reversed")] = series[::-1].copy()[::-1]
        for n in (1, -2, 9):
            want = {}
            for key, a in forms.items():
                ref = exact_lag_references(a, 0, n) if dtype != np.float32 else float_lag_references(a, n)
                want[key] = {m: np.where(np.isnan(ref[m]), np.nan, ref[m]) for m in ("diff", "pct_change")}

            def every_form():
                return {(key, m, par): getattr(PyExpr(a), m)(n, par=par).value()
                        for key, a in forms.items() for m in ("diff", "pct_change") for par in (False, True)}

            for got in in_every_width(every_form):
                for (key, m, par), g in got.items():
                    assert same_bits(g, want[key][m]), (odd, n, key, m, par)


def float_lag_references(a, n):
    """diff, pct_change and shift of float lanes (along a's last axis) by
    numpy's IEEE operations: a difference in the element's own precision,
    then widened; a ratio of the values widened first; shifted cells of the
    element type."""
    m = a.shape[-1]
    diff, pct = np.full(a.shape, np.nan), np.full(a.shape, np.nan)
    shift = np.full(a.shape, np.nan, dtype=a.dtype)
    if abs(n) < m:
        cur, old = (slice(n, None), slice(None, m - n)) if n >= 0 else (slice(None, m + n), slice(-n, None))
        f = a.astype(np.float64)
        with np.errstate(all="ignore"):
            diff[..., cur] = (a[..., cur] - a[..., old]).astype(np.float64)
            pct[..., cur] = f[..., cur] / f[..., old] - 1
        shift[..., cur] = a[..., old]
    return {"diff": diff, "pct_change": pct, "shift": shift}


def check_reversed_lane(a, down, n, want):
    """Each lag transform of the lane a laid out forwards gives its reference
    want[method], and the same lane running down through memory (down) gives
    its bits, with and without par."""
    for method, w in want.items():
        forwards = getattr(PyExpr(a), method)(n).value()
        np.testing.assert_array_equal(forwards, w, err_msg=f"{method} {n}")
        for par in (False, True):
            got = getattr(PyExpr(down), method)(n, par=par).value()
            assert got.dtype == forwards.dtype and got.tobytes() == forwards.tobytes(), (method, n, par)


# lengths about the packs (4 doubles; 8 F32 or I32 cells), and past every
# lag up to 300 either way
REVERSED_LENGTHS = [1, 2, 3, 4, 5, 7, 8, 9, 17, 33, 301, 602]


@pytest.mark.parametrize("dtype", [np.float64, np.float32, np.int64, np.int32], ids=lambda d: d.__name__)
@pytest.mark.parametrize("m", REVERSED_LENGTHS)
def test_lag_transforms_of_reversed_lanes_at_every_lag(dtype, m):
    """A lane of stride -1 is read down through memory in packs: every lag
    (partners before and after, near and far, none at all), missing values,
    infinities, signed zeros and integers over the whole range give the
    values of the lane's references and the bits of the same lane laid out
    forwards."""
    if np.issubdtype(dtype, np.floating):
        a = small_cells((m,), dtype, m, -3, 7)
        a[np.random.default_rng(m).random(m) < 0.1] = -0.0
        refs = float_lag_references
    else:
        a = wide_ints((m,), dtype, seed=m)
        refs = lambda x, n: exact_lag_references(x, 0, n)  # noqa: E731
    down = np.ascontiguousarray(a[::-1])[::-1]
    assert m == 1 or down.strides[0] < 0
    lags = range(-300, 301) if m > 300 else range(-m - 1, m + 2)
    for n in lags:
        check_reversed_lane(a, down, n, refs(a, n))


@pytest.mark.parametrize("dtype", [np.float64, np.float32], ids=lambda d: d.__name__)
def test_lag_transforms_of_long_reversed_lanes(dtype):
    # long enough to be shared out with par and to stream the output, from
    # positions whose outputs start off a pack's alignment
    a = small_cells((2_300_003,), dtype, 5, -3, 7)
    a[::97] = -0.0
    down = np.ascontiguousarray(a[::-1])[::-1]
    for n in (1, -3, 7, 300, -300):
        check_reversed_lane(a, down, n, float_lag_references(a, n))


def lag_test_cells(shape, dtype, seed):
    """Floats with missing values, infinities and signed zeros, or integers
    over the whole range."""
    if np.issubdtype(dtype, np.floating):
        a = small_cells(shape, dtype, seed, -3, 7)
        a[np.random.default_rng(seed).random(shape) < 0.1] = -0.0
        return a
    return wide_ints(shape, dtype, seed=seed)


def lane_references(a, axis, n):
    """The lag transforms' references of every lane of a along axis."""
    if not np.issubdtype(a.dtype, np.floating):
        return exact_lag_references(a, axis, n)
    return {k: np.moveaxis(v, -1, axis) for k, v in float_lag_references(np.moveaxis(a, axis, -1), n).items()}


def strided_copy(a, step):
    """The values of the lane a at every step-th cell of a buffer that ends
    with its last cell (stride -2 and below: that begins with it)."""
    big = np.zeros((a.size - 1) * abs(step) + 1 if a.size else 0, dtype=a.dtype)
    lane = big[::step]
    lane[:] = a
    return lane


@pytest.mark.parametrize("dtype", [np.float64, np.float32, np.int64, np.int32], ids=lambda d: d.__name__)
@pytest.mark.parametrize("step", [2, -2, 3])
@pytest.mark.parametrize("m", REVERSED_LENGTHS)
def test_lag_transforms_of_strided_lanes_at_every_lag(dtype, step, m):
    """A lane of stride 2 or -2 is gathered a pair of packs at a time: every
    lag gives the lane's references and the bits of the lane laid out
    forwards, whatever the stride."""
    a = lag_test_cells((m,), dtype, m)
    lane = strided_copy(a, step)
    assert lane.strides[0] == step * a.itemsize
    lags = range(-300, 301) if m > 300 else range(-m - 1, m + 2)
    for n in lags:
        check_reversed_lane(a, lane, n, lane_references(a, 0, n))


@pytest.mark.parametrize("dtype", [np.float64, np.float32, np.int64, np.int32], ids=lambda d: d.__name__)
@pytest.mark.parametrize("axis", [0, 1])
@pytest.mark.parametrize("lanes", [9, 15, 16, 30, 141])
@pytest.mark.parametrize("length", [45, 301])
def test_lag_transforms_of_many_lanes_side_by_side_in_every_type(dtype, axis, lanes, length):
    """A slice of the rows (axis 0) or of the columns (axis 1) of a C-order
    panel goes as wide tiles of up to 128 lanes (141: 128 and 13), whose
    cells or outputs are turned over four by four (long lanes of a slice of
    the columns: 128 positions of one lane after another, 301 = 2 128 + 45;
    of stride 1, -1, 2 or -2 eight lanes at a time, tiles of 30 and 13
    lanes ending on a group taken again in part, the lags 0, 2, 4, -5
    leaving runs of every remainder of four): every type, every stride of
    the lane's own cells, near and far partners and lengths off the blocks
    give the lanes' references and the bits of the C layout."""
    shape = (length, lanes) if axis == 0 else (lanes, length)
    a = lag_test_cells(shape, dtype, 7 + axis)
    def along_axis(step):
        return (slice(None, None, step), slice(None)) if axis == 0 else (slice(None), slice(None, None, step))
    cut, flip = along_axis(2), along_axis(-1)
    slices = {"strided": np.repeat(a, 2, axis=axis)[cut], "reversed": np.ascontiguousarray(a[flip])[flip],
              "strided down": np.ascontiguousarray(np.repeat(a, 2, axis=axis)[along_axis(-1)])[along_axis(-2)],
              "step 3": np.repeat(a, 3, axis=axis)[along_axis(3)],
              "strided across": np.repeat(a, 2, axis=1 - axis)[cut[::-1]]}
    for n in (1, -1, 0, 2, 4, -5, 3, -7, 16, -16, 17, 40, -44):
        want = lane_references(a, axis, n)
        for method, w in want.items():
            c = getattr(PyExpr(a), method)(n, axis=axis).value()
            np.testing.assert_array_equal(c, w, err_msg=f"{method} {n}")
            for label, arr in slices.items():
                for par in (False, True):
                    got = getattr(PyExpr(arr), method)(n, axis=axis, par=par).value()
                    assert got.dtype == c.dtype and np.ascontiguousarray(got).tobytes() == c.tobytes(), \
                        (method, n, label, par)


def lanes_of_step(a, axis, step):
    """a's values in lanes along axis whose cells are step apart (step 1: a
    slice of a longer block, so that the lanes are not one block)."""
    n = a.shape[axis]
    shape = list(a.shape)
    shape[axis] = n + 3 if step == 1 else (n - 1) * abs(step) + 1
    big = np.zeros(shape, dtype=a.dtype)
    cut = [slice(None)] * a.ndim
    cut[axis] = slice(0, n) if step == 1 else slice(None, None, step)
    lanes = big[tuple(cut)]
    lanes[...] = a
    return lanes


# (lanes, positions, strides of the lanes' cells)
LARGE_OUTPUTS = [
    (144, 14600, (2, -2, 1, -1)),  # 16 MiB of output, every row's lines whole: all streamed
    (141, 14601, (2,)),  # rows whose packs are not aligned: stored one by one
    (100, 14000, (2, -2)),  # streamed only from 32 MiB read and written together
    (100, 21000, (1, -1)),  # rows half a line off every other row: whole lines streamed, the others stored
    (140, 15000, (-2, -1)),  # a last tile of 12 lanes, its group of eight taken again in part
    (128, 16400, (-1,)),  # rows 1 KiB apart: by bands of rows, nothing streamed
]


@pytest.mark.parametrize("dtype", [np.float64, np.float32, np.int32], ids=lambda d: d.__name__)
@pytest.mark.parametrize("axis", [0, 1])
def test_large_outputs_of_many_lanes_side_by_side(dtype, axis):
    # outputs of 16 MiB and up go out streamed past the caches where their
    # packs are aligned, one by one where not; long lanes of a slice of the
    # columns stream smaller outputs too, from 32 MiB read and written
    # together, and eight lanes at a time go by bands of rows and stream
    # the parts of rows that are whole lines (LARGE_OUTPUTS)
    for lanes, length, steps in LARGE_OUTPUTS:
        shape = (length, lanes) if axis == 0 else (lanes, length)
        a = lag_test_cells(shape, dtype, lanes)
        for method, n in [("diff", 1), ("pct_change", -16), ("shift", 5), ("diff", 40)]:
            want = lane_references(a, axis, n)[method]
            for step in steps:
                arr = lanes_of_step(a, axis, step)
                for par in (False, True):
                    got = getattr(PyExpr(arr), method)(n, axis=axis, par=par).value()
                    # (row-major stays row-major, the rest is column-major)
                    assert got.dtype == want.dtype
                    assert got.flags.c_contiguous if arr.flags.c_contiguous else got.flags.f_contiguous
                    np.testing.assert_array_equal(got, want, err_msg=f"{method} {n} {lanes} step {step} par {par}")


# (lanes, positions, strides of the lanes' cells): few enough lanes that
# each tile holds every lane, so its positions' outputs are one block (run
# a few KiB at a time into a buffer, its whole lines streamed, for fewer
# than eight lanes and rows over two lines long not streamed as they are)
WHOLE_ROW_OUTPUTS = [
    (30, 70001, (1, -1, 2, -2)),  # groups of four lanes, the last taken again in part
    (4, 530003, (1, -2)),  # one group, rows half a line
    (7, 300007, (-1, 2)),
    (17, 123503, (1,)),  # rows of 136 bytes: lines straddle rows
    (9, 233113, (1,)),  # rows of up to two lines: by bands of rows
    (128, 16400, (-1, 2)),  # the widest tile: a few rows to the buffer
]


@pytest.mark.parametrize("dtype", [np.float64, np.float32, np.int64, np.int32], ids=lambda d: d.__name__)
@pytest.mark.parametrize("lanes,length,steps", WHOLE_ROW_OUTPUTS, ids=str)
def test_large_outputs_of_whole_rows_in_every_width(dtype, lanes, length, steps):
    # long lanes of a slice of the columns whose tile covers the output's
    # rows, the output 16 MiB and up: the lanes' references, with and
    # without par, from the widest packs, the AVX2 ones and the scalar walk
    a = lag_test_cells((lanes, length), dtype, lanes)
    for method, n in [("diff", 1), ("pct_change", -3), ("shift", 5), ("diff", -16), ("diff", 7)]:
        want = lane_references(a, 1, n)[method]
        for step in steps:
            arr = lanes_of_step(a, 1, step)
            for par in (False, True):
                widest, *others = in_every_width(lambda: getattr(PyExpr(arr), method)(n, axis=1, par=par).value())
                assert widest.dtype == want.dtype and widest.flags.f_contiguous
                np.testing.assert_array_equal(widest, want, err_msg=f"{method} {n} {lanes} step {step} par {par}")
                if widest.dtype.kind == "f":  # (and the signs of zeros)
                    assert np.array_equal(np.signbit(widest), np.signbit(want) & ~np.isnan(want))
                for got in others:
                    assert got.tobytes(order="A") == widest.tobytes(order="A"), (method, n, lanes, step, par)


def test_shift_of_datetimes():
    import vornix
    dt = PyExpr(np.array(["2024-01-01", "2024-01-02", "NaT"], dtype="datetime64[ms]"))
    want = np.array(["2024-01-02", "NaT", "NaT"], dtype="datetime64[us]")
    np.testing.assert_array_equal(dt.shift(-1).value(), want)
    want = np.array(["2023-12-31", "2024-01-01", "2024-01-02"], dtype="datetime64[us]")
    for fill in ("2023-12-31", vornix.datetime("2023-12-31", "%Y-%m-%d"),
                 np.array(["2023-12-31"], dtype="datetime64[ms]")):
        np.testing.assert_array_equal(dt.shift(1, fill=fill).value(), want)


FILLS = [
    # (input, fill, expected first element)
    (np.int64([5, 6]), 2.7, 2),
    (np.int64([5, 6]), -3.5, 0),
    (np.int64([5, 6]), NaN, 0),
    (np.int64([5, 6]), 1e30, 2**64 - 1),
    (np.int64([5, 6]), np.int32(-1), 2**64 - 1),
    (np.int64([5, 6]), [5, 6], 5),
    (np.int64([5, 6]), np.array([[3]])[0], 3),
]


@pytest.mark.parametrize("x,fill,want", FILLS)
def test_fill_converts_to_the_element_type(x, fill, want):
    got = PyExpr(x).cast("usize").shift(1, fill=fill).value()
    assert got.dtype == np.uint64 and int(got[0]) == want


@pytest.mark.parametrize("fill,want", [(0.9, False), (1.0, True), ("true", True), ("false", False), (1, True)])
def test_fill_of_booleans(fill, want):
    got = PyExpr(np.array([True, True])).shift(1, fill=fill).value()
    assert got.dtype == np.bool_ and got.tolist() == [want, True]


@pytest.mark.parametrize("fill,want", [("nan", NaN), ("1e3", 1000.0), (np.float32(0.1), float(np.float32(0.1))),
                                       (True, 1.0), ([None], NaN)])
def test_fill_of_floats(fill, want):
    got = PyExpr(np.array([1.0, 2.0])).shift(1, fill=fill).value()
    np.testing.assert_array_equal(got, [want, 1.0])


@pytest.mark.parametrize("fill,want", [
    (np.array([True]), "true"), (np.array([False]), "false"),
    (np.array(["2020-01-02T03:04:05.5"], dtype="datetime64[us]"), "2020-01-02 03:04:05.500"),
    (np.array(["2020-01-02T03:04:05"], dtype="datetime64[ms]"), "2020-01-02 03:04:05"),
    (np.array(["1969-12-31T23:59:59.000001"], dtype="datetime64[us]"), "1969-12-31 23:59:59.000001"),
    (np.array(["2020-01-02T00:00:00.000000001"], dtype="datetime64[ns]"), "2020-01-02 00:00:00.000000001"),
    (np.array(["NaT"], dtype="datetime64[us]"), "NaT"),
    (1.5, "1.5"), (3.0, "3"), (np.int64(-5), "-5"), ("x", "x"), ([None, 1.0], "None"),
])
def test_fill_of_texts(fill, want):
    # a fill reads as its own text: a boolean as true / false, a date-time as it displays
    got = PyExpr(["a", "b"]).shift(1, fill=fill).value()
    assert got.tolist() == [want, "a"]
    got = PyExpr(np.array([["a", "b"], ["c", "d"]])).shift(-1, fill=fill, axis=1).value()
    assert got.tolist() == [["b", want], ["d", want]]


def test_fill_is_an_expression_evaluated_when_the_shift_runs():
    fill = PyExpr(np.array([2.0, 3.0])).sum()  # 5.0, computed at evaluation
    e = PyExpr(np.array([1.0, 2.0, 3.0])).shift(-2, fill=fill)
    np.testing.assert_array_equal(e.value(), [3.0, 5.0, 5.0])
    # a fill that fails to evaluate is the failure of the shift
    with pytest.raises(ValueError, match="out of bounds"):
        PyExpr(np.ones(3)).shift(1, fill=PyExpr(np.ones(3)).sum(axis=4)).value()


def test_bad_fills():
    with pytest.raises(ValueError, match="incompatible shapes"):
        PyExpr(np.ones(3)).shift(1, fill=np.ones((2, 1))).value()
    with pytest.raises(ValueError, match="empty"):
        PyExpr(np.ones(3)).shift(1, fill=np.ones(0)).value()
    with pytest.raises(ValueError, match="^shift: can not cast 2 to bool"):
        PyExpr(np.array([True])).shift(1, fill=2.0).value()
    with pytest.raises(ValueError, match="Parse string error"):
        PyExpr(np.array([True])).shift(1, fill="True").value()
    with pytest.raises(TypeError, match="Not supported dtype"):
        PyExpr(np.ones(2)).shift(1, fill=np.array([object()])).value()
    # Bool has no missing value: a fill is needed, unless there is nothing to shift
    with pytest.raises(ValueError, match="^shift: Can not cast None to bool"):
        PyExpr(np.array([True, False])).shift(0).value()
    assert PyExpr(np.zeros(0, dtype=bool)).shift(1).value().shape == (0,)


@pytest.mark.parametrize("method", ["cumsum", "cumprod", "diff", "pct_change", "shift"])
def test_shapes_axes_and_errors(method):
    call = getattr(PyExpr, method)
    a = data((2, 3))
    # an array without elements gives an empty one, whatever the axis
    for shape in [(0, 3), (4, 0)]:
        got = call(PyExpr(np.zeros(shape)), axis=7).value()
        assert got.shape == shape
    with pytest.raises(ValueError, match="axis 2 is out of bounds for array of dimension 2"):
        call(PyExpr(a), axis=2).value()
    with pytest.raises(ValueError, match="axis -3 is out of bounds"):
        call(PyExpr(a), axis=-3).value()
    with pytest.raises(ValueError, match="dimension 0"):
        call(PyExpr(np.float64(1.0))).value()
    unsupported = [np.array([object()])]
    if method != "shift":
        unsupported += [np.array([True, False]), ["a", "b"], np.array(["2024-01-01"], dtype="datetime64[ms]")]
    for x in unsupported:
        with pytest.raises(TypeError, match="not implemented: Not supported dtype in match_exprs"):
            call(PyExpr(x)).value()
    with pytest.raises(TypeError, match="par"):
        call(PyExpr(a), axis=0, par=1)
    with pytest.raises(OverflowError):
        call(PyExpr(a), axis=2**40)
    # outputs follow the input's layout: row-major stays row-major, the rest is column-major
    assert call(PyExpr(a)).value().flags.c_contiguous
    assert call(PyExpr(np.asfortranarray(a))).value().flags.f_contiguous
    assert call(PyExpr(a[:, ::2])).value().flags.f_contiguous


def test_signatures():
    assert PyExpr.cumsum.__text_signature__ == "($self, stable=False, axis=0, par=False)"
    assert PyExpr.cumprod.__text_signature__ == "($self, axis=0, par=False)"
    assert PyExpr.diff.__text_signature__ == "($self, n=1, axis=0, par=False)"
    assert PyExpr.pct_change.__text_signature__ == "($self, n=1, axis=0, par=False)"
    assert PyExpr.shift.__text_signature__ == "($self, n=1, fill=None, axis=0, par=False)"
    with pytest.raises(OverflowError):
        PyExpr(np.ones(2)).diff(2**31)
    with pytest.raises(TypeError, match="n"):
        PyExpr(np.ones(2)).shift(1.5)
    # positional arguments in signature order
    a = data((5, 4))
    np.testing.assert_array_equal(PyExpr(a).cumsum(False, 1).value(), PyExpr(a).cumsum(axis=1).value())
    np.testing.assert_array_equal(PyExpr(a).shift(2, 0.0, 1, True).value(), PyExpr(a).shift(2, fill=0.0, axis=1).value())


@pytest.mark.parametrize("method,kw", [("cumsum", {}), ("cumsum", {"stable": True}), ("cumprod", {}),
                                       ("diff", {"n": 3}), ("pct_change", {"n": -2}), ("shift", {"n": 5}),
                                       ("shift", {"n": -1, "fill": 0.5})])
def test_layout_par_and_vectors_never_change_a_bit(method, kw):
    """Long lanes, time-major panels walked row by row, wide panels and
    lanes walked side by side give the same bits in every layout, with and
    without par, with vector and with scalar walks."""
    arrays = {
        "long 1-d": data((70_000,), lo=0.99, hi=1.01),
        "time-major panel": data((20_000, 9), lo=0.99, hi=1.01),
        "wide panel": data((300, 700), lo=0.99, hi=1.01),
        "long rows": data((303, 701), lo=0.99, hi=1.01),
        "short rows": data((20_000, 5), lo=0.99, hi=1.01),
        "3-d": data((40, 30, 20), lo=0.99, hi=1.01),
    }
    arrays["long 1-d"][[5, 40_000]] = [np.inf, -np.inf]

    def run():
        out = []
        for label, a in arrays.items():
            for axis in range(a.ndim):
                first = None
                for lay, arr in layouts(a).items():
                    for par in (False, True):
                        got = getattr(PyExpr(arr), method)(axis=axis, par=par, **kw).value()
                        first = got if first is None else first
                        assert got.tobytes() == first.tobytes(), (label, lay, axis, par)
                out.append(first.tobytes())
        return out

    vector, scalar = in_both_walks(run)
    assert vector == scalar
    # and the values are right on the long lanes and the short rows
    a, b = arrays["time-major panel"], arrays["short rows"]
    if method == "cumsum" and not kw:
        np.testing.assert_array_equal(PyExpr(a).cumsum().value(), pd.DataFrame(a).cumsum().to_numpy())
        c = arrays["long rows"]
        np.testing.assert_array_equal(PyExpr(c).cumsum(par=True).value(), pd.DataFrame(c).cumsum().to_numpy())
    if method == "diff":
        np.testing.assert_array_equal(PyExpr(b).diff(3, axis=1, par=True).value(), pd.DataFrame(b).diff(3, axis=1).to_numpy())
    if method == "shift" and "fill" in kw:
        np.testing.assert_array_equal(PyExpr(b).shift(-1, 0.5, 1, True).value(),
                                      pd.DataFrame(b).shift(-1, axis=1, fill_value=0.5).to_numpy())


def test_float32_lanes_side_by_side():
    a = data((500, 37)).astype(np.float32)
    for method in ("cumsum", "cumprod"):
        want = along(lambda s: getattr(s, method)(), a, 1)
        for arr in layouts(a).values():
            got = getattr(PyExpr(arr), method)(axis=1).value()
            assert got.dtype == np.float32
            np.testing.assert_array_equal(got, want)


def test_float32_lag_transforms_of_many_lanes_side_by_side():
    """Lanes whose cells (a slice of the rows of a C-order panel) or whose
    outputs (a slice of its columns, along the rows) sit next to one another
    go many at a time; each gives the bits of the C layout."""
    a = data((260, 300)).astype(np.float32)
    a[7, 150], a[8, 151] = np.inf, -np.inf
    for axis, slices in [(0, (np.repeat(a, 2, axis=0)[::2], np.ascontiguousarray(a[::-1])[::-1])),
                         (1, (np.repeat(a, 2, axis=1)[:, ::2], np.ascontiguousarray(a[:, ::-1])[:, ::-1]))]:
        for method, kw in [("diff", {"n": 1}), ("diff", {"n": -7}), ("pct_change", {"n": 16}),
                           ("pct_change", {"n": 20}), ("shift", {"n": 3})]:
            want = np.ascontiguousarray(getattr(PyExpr(a), method)(axis=axis, **kw).value())
            for arr in slices:
                for par in (False, True):
                    got = getattr(PyExpr(arr), method)(axis=axis, par=par, **kw).value()
                    assert got.dtype == want.dtype and got.tobytes() == want.tobytes(), (axis, method, kw)


def test_chains_and_context_free_reuse():
    a = data((50, 3))
    e = PyExpr(a).cumsum().diff()
    np.testing.assert_allclose(e.value(), pd.DataFrame(a).cumsum().diff().to_numpy(), rtol=1e-12)
    # the input is never written
    b = a.copy()
    PyExpr(a).shift(1).cumprod(par=True).value()
    assert a.tobytes() == b.tobytes()


@pytest.mark.parametrize("shape", [(2_300_001,), (300_001, 8), (250_001, 9), (2_003, 1_200)], ids=str)
def test_large_outputs(shape):
    """Outputs large enough to be written past the caches (aligned or not)
    hold the same values as small ones would."""
    a = data(shape)
    frame = pd.DataFrame(a) if a.ndim == 2 else pd.Series(a)
    want = {
        "cumsum": frame.cumsum().to_numpy(),
        "diff": frame.diff(3).to_numpy(),
        "pct_change": frame.pct_change(-2, fill_method=None).to_numpy(),
        "shift": frame.shift(5).to_numpy(),
    }
    args = {"cumsum": (), "diff": (3,), "pct_change": (-2,), "shift": (5,)}
    for method, w in want.items():
        got = getattr(PyExpr(a), method)(*args[method]).value()
        np.testing.assert_array_equal(got, w, err_msg=method)
        par = getattr(PyExpr(np.asfortranarray(a)), method)(*args[method], par=True).value()
        assert got.tobytes() == np.ascontiguousarray(par).tobytes(), method
    f32 = a.astype(np.float32)
    got = PyExpr(np.concatenate([f32.ravel(), f32.ravel()])).shift(-1).value()
    assert got.dtype == np.float32
    np.testing.assert_array_equal(got[:-1], np.concatenate([f32.ravel(), f32.ravel()])[1:])


@pytest.mark.parametrize("shape,dtype", [((700_001, 3), np.float64), ((150_001, 17), np.float64),
                                         ((1_400_001, 3), np.float32)], ids=str)
@pytest.mark.parametrize("n", [1, -2, 3])
def test_large_outputs_of_short_rows(shape, dtype, n):
    """Short lanes along the last axis of a large row-major array (written
    past the caches): the ends of every lane hold the edge value."""
    a = data(shape).astype(dtype)
    frame = pd.DataFrame(a)
    wide = pd.DataFrame(a.astype(np.float64))
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)
        want = {
            "diff": frame.diff(n, axis=1).to_numpy(np.float64),
            "pct_change": (wide / wide.shift(n, axis=1) - 1).to_numpy(),
            "shift": frame.shift(n, axis=1).to_numpy(),
        }
    for method, w in want.items():
        got = getattr(PyExpr(a), method)(n, axis=1).value()
        np.testing.assert_array_equal(got, w, err_msg=method)
        par = getattr(PyExpr(a), method)(n, axis=1, par=True).value()
        assert got.tobytes() == par.tobytes(), method
    got = PyExpr(a).shift(n, fill=0.25, axis=1, par=True).value()
    np.testing.assert_array_equal(got, frame.shift(n, axis=1, fill_value=0.25).to_numpy())


@pytest.mark.parametrize("dtype", [np.int32, np.float32], ids=lambda d: d.__name__)
@pytest.mark.parametrize("length", [2_500_001, 3_000_003, 4_400_001])
def test_large_outputs_of_narrow_cells(dtype, length):
    """F64 outputs of 20 to 35 MB from I32 / F32 series, either side of where
    their stores start to go past the caches (on one thread or several):
    every layout of the lane gives its reference, with and without par."""
    a = lag_test_cells((length,), dtype, length % 97)
    unaligned = np.zeros(length + 1, dtype)[1:]
    unaligned[:] = a
    rows = a[: length // 3 * 3].reshape(-1, 3)
    lanes = [("c", a), ("unaligned", unaligned), ("reversed", np.ascontiguousarray(a[::-1])[::-1]), ("short rows", rows)]
    for n in (1, -3, 5):
        want_lane, want_rows = lane_references(a, 0, n), lane_references(rows, 1, n)
        for label, arr in lanes:
            for method, w in (want_rows if arr is rows else want_lane).items():
                for par in (False, True):
                    got = getattr(PyExpr(arr), method)(n, axis=arr.ndim - 1, par=par).value()
                    np.testing.assert_array_equal(got, w, err_msg=f"{method} {n} {label} par {par}")
                    if got.dtype.kind == "f":  # (and the signs of zeros)
                        assert np.array_equal(np.signbit(got), np.signbit(w) & ~np.isnan(w)), (method, n, label, par)
