"""Owned-array operations (fillna, clip, dropna, select, filter, first, last,
where_, put_mask, if_then, concat, stack, full, arange, copy) against numpy and
pandas on random data with missing values, along every axis and layout."""
import re

import numpy as np
import pandas as pd
import pytest

import vornix
from conftest import layouts
from vornix import PyExpr

rng = np.random.default_rng(13)
SHAPES = [(23,), (7, 9), (3, 4, 5)]


def data(shape, nan_frac=0.3, inf=True):
    a = rng.normal(0, 3, shape).round(2)
    a[rng.random(shape) < nan_frac] = np.nan
    if inf and a.size > 4:
        flat = a.reshape(-1)
        flat[1], flat[3] = np.inf, -np.inf
    if a.ndim >= 2:
        a[(slice(None),) * (a.ndim - 1) + (0,)] = np.nan  # an all-missing lane
    return a


def ev(e):
    return e.eval().view


def same_bits(x, y):
    x, y = np.asarray(x), np.asarray(y)
    return x.dtype == y.dtype and x.shape == y.shape and x.tobytes() == y.tobytes()


def objects(e):
    """An expression's values as Python objects (None for missing)."""
    return e.cast("object").eval().view.tolist()


def cases(shapes=SHAPES):
    """(shape, axis, layout) over every axis of every shape, axes given both ways."""
    out = []
    for shape in shapes:
        for axis in range(len(shape)):
            for ax in {axis, axis - len(shape)}:
                for lay in ["c", "f", "reversed", "strided"]:
                    out.append((shape, ax, lay))
    return out


def lane_apply(f, a, axis):
    """f on every 1-d lane along axis (f returns a lane of the same length)."""
    return np.apply_along_axis(lambda x: np.asarray(f(x), dtype=a.dtype), axis, a)


# ---------------------------------------------------------------- fillna

FILLS = {
    "ffill": lambda x: pd.Series(x).ffill().to_numpy(),
    "bfill": lambda x: pd.Series(x).bfill().to_numpy(),
}


@pytest.mark.parametrize("shape, axis, lay", cases())
@pytest.mark.parametrize("method", ["ffill", "bfill"])
def test_fillna_matches_pandas(shape, axis, lay, method):
    a = data(shape)
    want = lane_apply(FILLS[method], a, axis % a.ndim)
    x = layouts(a)[lay]
    before = x.copy()
    got = ev(PyExpr(x).fillna(method, axis=axis))
    np.testing.assert_array_equal(got, want)
    assert same_bits(got, ev(PyExpr(x).fillna(method, axis=axis, par=True)))
    assert same_bits(x, before)  # the caller's buffer is never written


@pytest.mark.parametrize("shape, axis, lay", cases([(7, 9)]))
def test_fillna_value_and_layouts_agree_bitwise(shape, axis, lay):
    a = data(shape)
    got = ev(PyExpr(layouts(a)[lay]).fillna(value=-1.5, axis=axis))
    np.testing.assert_array_equal(got, np.where(np.isnan(a), -1.5, a))
    for method in ["ffill", "bfill"]:
        ref = ev(PyExpr(a).fillna(method, axis=axis))
        assert same_bits(np.ascontiguousarray(ev(PyExpr(layouts(a)[lay]).fillna(method, axis=axis))), ref)


def test_fillna_time_major_panel_matches_pandas():
    # axis 0 of a C-order panel walks rows with one carried value per column
    a = data((400, 1500), nan_frac=0.5)
    want = pd.DataFrame(a).ffill().to_numpy()
    for par in [False, True]:
        np.testing.assert_array_equal(ev(PyExpr(a).fillna(axis=0, par=par)), want)
    want_b = pd.DataFrame(a).bfill(axis=1).to_numpy()
    np.testing.assert_array_equal(ev(PyExpr(np.asfortranarray(a)).fillna("BFILL", axis=1, par=True)), want_b)


@pytest.mark.parametrize(
    "values, kw, want",
    [
        ([np.nan, 1.0, np.nan, np.nan, 3.0, np.nan], {}, [np.nan, 1, 1, 1, 3, 3]),
        ([np.nan, 1.0, np.nan, np.nan, 3.0, np.nan], {"method": "bfill"}, [1, 1, 3, 3, 3, np.nan]),
        ([np.nan, 1.0, np.nan], {"value": 0}, [0, 1, 0]),
        ([np.nan, 1.0, np.nan], {"method": "ffill", "value": 7}, [7, 1, 7]),  # a value wins over the method
        ([np.nan, 1.0, np.nan], {"method": "bfill", "value": [4.0, 9.0]}, [4, 1, 4]),  # first element of a list
        ([np.nan, 1.0, np.nan], {"value": PyExpr(2.0) * 3.0}, [6, 1, 6]),
        ([np.nan, np.inf, np.nan], {}, [np.nan, np.inf, np.inf]),  # infinities are values
        ([np.nan, np.nan], {}, [np.nan, np.nan]),
        ([], {"method": "bfill"}, []),
    ],
)
def test_fillna_cases(values, kw, want):
    np.testing.assert_array_equal(ev(PyExpr(np.array(values, dtype=float)).fillna(**kw)), np.array(want, dtype=float))


def test_fillna_of_nullable_and_integer_arrays():
    assert objects(PyExpr([None, 1, None, None, 4, None]).fillna()) == [None, 1, 1, 1, 4, 4]
    assert objects(PyExpr([None, 1, None, None, 4, None]).fillna("bfill")) == [1, 1, 4, 4, 4, None]
    assert objects(PyExpr([None, 5, None]).fillna(value=2.9)) == [2, 5, 2]
    assert objects(PyExpr([None, 5, None]).fillna(value=-3.7)) == [-3, 5, -3]
    assert objects(PyExpr([None, 5]).fillna(value=1e30)) == [2**63 - 1, 5]
    # a present NaN in a nullable float cell is missing too
    assert PyExpr([1.5, None, np.nan]).dtype == "OptF64"
    assert objects(PyExpr([1.5, None, np.nan, None]).fillna()) == [1.5] * 4
    assert objects(PyExpr([None, np.nan, 2.0]).fillna("bfill")) == [2.0] * 3
    i = np.array([[3, 1], [2, 4]])
    for m in ["ffill", "bfill"]:
        np.testing.assert_array_equal(ev(PyExpr(i).fillna(m, axis=1)), i)
    np.testing.assert_array_equal(ev(PyExpr(i).fillna(value=0)), i)


@pytest.mark.parametrize("fill, want", [
    # an integer fill is taken as it is (it used to go through a double: 2**62 + 1 gave 2**62)
    (2**62 + 1, 2**62 + 1), (-(2**62) - 3, -(2**62) - 3), (2**63 - 1, 2**63 - 1), (-(2**63), -(2**63)),
    (np.array([2**53 + 1, 5]), 2**53 + 1), (np.int32(-7), -7),
    # a float fill is truncated toward zero and saturated, NaN gives 0
    (2.9, 2), (-2.9, -2), (1e30, 2**63 - 1), (-1e30, -(2**63)), (np.nan, 0), ("7", 7), (True, 1),
])
def test_fillna_of_nullable_integers_keeps_integer_fills_exact(fill, want):
    vals = [2**60 + 1, None, -3, None]
    assert objects(PyExpr(vals).fillna(value=fill)) == [2**60 + 1, want, -3, want]
    if type(fill) is int:
        s = pd.Series(pd.array(vals, dtype="Int64")).fillna(fill)
        assert objects(PyExpr(vals).fillna(value=fill)) == s.tolist()


@pytest.mark.parametrize("dtype", ["Float32", "Float64"])
def test_fillna_of_pandas_nullable_floats(dtype):
    # NA and a present NaN are both missing; the fill keeps the element type
    # and a fill value is rounded to it
    a = data((200,))
    na = rng.random(200) < 0.2
    a[:2] = np.nan
    e = PyExpr(pd.Series(pd.arrays.FloatingArray(a.astype(dtype.lower()), na)))
    lane = np.where(na, np.nan, a).astype(dtype.lower())
    for kw, want in [({}, pd.Series(lane).ffill()), ({"method": "bfill"}, pd.Series(lane).bfill()),
                     ({"value": 0.1}, pd.Series(lane).fillna(np.float32(0.1) if dtype == "Float32" else 0.1))]:
        got = e.fillna(**kw)
        assert got.eval().dtype == {"Float32": "OptF32", "Float64": "OptF64"}[dtype]
        assert same_bits(got.cast("f64").value(), want.to_numpy().astype(np.float64)), kw


# (label, call, pandas reference on one lane): the fills and the clip of
# panels whose lanes are walked by the nullable and the F32 kernels
PANEL_FILLS = [
    ("ffill", lambda e, ax, p: e.fillna("ffill", axis=ax, par=p), lambda s: s.ffill()),
    ("bfill", lambda e, ax, p: e.fillna("bfill", axis=ax, par=p), lambda s: s.bfill()),
    ("value", lambda e, ax, p: e.fillna(value=-0.75, axis=ax, par=p), lambda s: s.fillna(-0.75)),
    ("clip", lambda e, ax, p: e.clip(-1.5, 2.25, axis=ax, par=p), lambda s: s.clip(-1.5, 2.25)),
]


@pytest.mark.parametrize("kind", ["F32", "OptF64"])
@pytest.mark.parametrize("label, call, ref", PANEL_FILLS, ids=[c[0] for c in PANEL_FILLS])
@pytest.mark.parametrize("shape", [(7, 9), (3, 4, 5)], ids=str)
def test_fills_and_clip_of_f32_and_nullable_panels_match_pandas(kind, label, call, ref, shape):
    from conftest import layouts_all_axes

    a = data(shape).astype(np.float32 if kind == "F32" else np.float64)
    for axis in range(a.ndim):
        want = lane_apply(lambda x: ref(pd.Series(x)).to_numpy(), a, axis)
        for lay, x in layouts_all_axes(a).items():
            for par in (False, True):
                e = PyExpr(x) if kind == "F32" else PyExpr(x).cast("option<f64>")
                got = call(e, axis - a.ndim * par, par)
                assert got.eval().dtype == kind
                np.testing.assert_array_equal(got.cast("f64").value(), want.astype(np.float64),
                                              err_msg=f"{lay} axis {axis} par {par}")


def test_fillna_zero_dimensional():
    assert ev(PyExpr(np.array(np.nan)).fillna(value=7, axis=5)) == 7.0
    assert np.isnan(ev(PyExpr(np.array(np.nan)).fillna(axis=3)))


@pytest.mark.parametrize(
    "a, kw, match",
    [
        (np.array([1.0, np.nan]), {"method": "vfill"}, "Fill value must be pass when using value to fillna"),
        (np.array([1, 2]), {"method": "vfill"}, "Fill value must be pass"),  # integer arrays too
        (np.zeros((3, 0)), {"method": "vfill"}, "Fill value must be pass"),  # whatever the lanes
        (np.zeros(0), {"method": "vfill"}, "Fill value must be pass"),
        (np.zeros((2, 2)), {"axis": 2}, "axis 2 is out of bounds"),
        (np.zeros((2, 2)), {"axis": -3}, "axis -3 is out of bounds"),
        (np.zeros(3), {"value": np.zeros((2, 2))}, "ShapeError/IncompatibleShape: incompatible shapes"),
        (np.zeros(3), {"value": np.zeros(0)}, "empty"),
        (np.zeros(3), {"value": PyExpr(np.zeros(2)).select(5)}, "out of bounds"),
    ],
)
def test_fillna_errors_are_value_errors(a, kw, match):
    with pytest.raises(ValueError, match=match):
        ev(PyExpr(a).fillna(**kw))


def test_fillna_argument_errors():
    with pytest.raises(ValueError, match="Not support method: pad in fillna"):
        PyExpr([1.0]).fillna("PAD")
    with pytest.raises(TypeError, match="argument 'method'"):
        PyExpr([1.0]).fillna(1)
    with pytest.raises(TypeError, match="argument 'par'"):
        PyExpr([1.0]).fillna(par=1)
    with pytest.raises(TypeError, match="Not supported dtype"):
        ev(PyExpr(["a", "b"]).fillna())


# ---------------------------------------------------------------- clip

@pytest.mark.parametrize("shape, axis, lay", cases())
def test_clip_matches_numpy(shape, axis, lay):
    a = data(shape)
    x = layouts(a)[lay]
    before = x.copy()
    got = ev(PyExpr(x).clip(-1.25, 2.5, axis=axis))
    np.testing.assert_array_equal(got, np.clip(a, -1.25, 2.5))
    assert same_bits(got, ev(PyExpr(x).clip(-1.25, 2.5, axis=axis, par=True)))
    assert same_bits(x, before)


@pytest.mark.parametrize("dtype", [np.int32, np.int64])
@pytest.mark.parametrize(
    "lo, hi",
    [(0.7, 3.2), (-2.5, -0.5), (-1e30, 4.9), (-3.0, 3.0), (2.1, 2.9), (-np.inf, np.inf), (5.5, 6.25), (1e19, 1e20),
     (-1e20, -1e19), (-1e10, 1e10)],
)
def test_integer_clip_rounds_bounds_inward(dtype, lo, hi):
    a = rng.integers(-6, 7, 50).astype(dtype)
    info = np.iinfo(dtype)
    if np.floor(hi) < np.ceil(lo) or np.ceil(lo) > info.max or np.floor(hi) < info.min:
        with pytest.raises(ValueError, match="lies between min"):
            ev(PyExpr(a).clip(lo, hi))
        return
    got = ev(PyExpr(a).clip(lo, hi))
    assert got.dtype == dtype
    assert (got >= lo).all() and (got <= hi).all()
    clo = max(np.ceil(lo), np.iinfo(dtype).min)
    chi = min(np.floor(hi), np.iinfo(dtype).max)
    np.testing.assert_array_equal(got, np.clip(a, clo, chi))


@pytest.mark.parametrize(
    "lo, hi",
    [(0, 2**62 + 2), (-2**62 - 2, 2**62 + 2), (-2**62 - 1, 2**62 + 1), (-2**70, 2**70), (-2**63, 2**63 - 1),
     (2**53 + 1, 2**53 + 3), (np.int64(-2**62 - 2), np.int64(2**62 + 2)), (True, 2**62 + 2)],
)
def test_integer_bounds_clip_64_bit_integers_exactly(lo, hi):
    # as doubles, 2**62 + 2 is 2**62, which would move values that lie inside the bounds
    base = np.array([2**62 + 1, 5, -2**62 - 1, 2**63 - 1, -2**63, 2**53 + 2, 2**53 + 1, 2**53 + 4, 0], dtype=np.int64)
    a = np.concatenate([base, rng.integers(-2**63, 2**63 - 1, 40, dtype=np.int64)])
    want = np.clip(a, max(int(lo), -2**63), min(int(hi), 2**63 - 1))
    np.testing.assert_array_equal(ev(PyExpr(a).clip(lo, hi)), want)
    np.testing.assert_array_equal(ev(PyExpr(a.astype(np.float64)).clip(lo, hi)),
                                  np.clip(a.astype(np.float64), float(lo), float(hi)))
    with pytest.raises(ValueError, match="min must smaller than max in clamp|lies between"):
        ev(PyExpr(a).clip(int(hi) + 1, int(hi)))


# Integer bounds beyond I64 but within 2**64 of zero are exact too: as doubles
# 2**63 + 1 is 2**63 and 2**64 - 1 is 2**64, above every Usize, and one just
# below -2**63 is -2**63, which lies inside I64.
@pytest.mark.parametrize(
    "lo, hi",
    [(2**63 + 1, 2**63 + 1), (3, 2**63 + 1), (2**63 + 1, 2**64 - 1), (2**64 - 3, 2**64 - 1), (2**64 - 1, 2**64 - 1),
     (np.uint64(2**63 + 1), np.uint64(2**64 - 2)), (-2**63 - 1, 2**63 + 3), (-2**70, 2**64), (2**63 + 5, 2**70),
     (2**64, 2**70), (-2**64, -1)],
)
def test_integer_bounds_clip_usize_exactly(lo, hi):
    base = np.array([0, 5, 2**63, 2**63 + 1, 2**63 + 2, 2**64 - 3, 2**64 - 2, 2**64 - 1], dtype=np.uint64)
    a = np.concatenate([base, rng.integers(0, 2**64 - 1, 40, dtype=np.uint64, endpoint=True)])
    usize = PyExpr(a.view(np.int64)).cast("usize")
    if int(lo) > 2**64 - 1 or int(hi) < 0:
        with pytest.raises(ValueError, match="lies between"):
            ev(usize.clip(lo, hi))
        return
    want = np.array([min(max(int(x), int(lo)), int(hi)) for x in a], dtype=np.uint64)
    for par in (False, True):
        got = usize.clip(lo, hi, par=par).eval()
        assert got.dtype == "Usize"
        np.testing.assert_array_equal(np.asarray(got.view).view(np.uint64), want)
    # the bounds of a float array are the doubles nearest them
    np.testing.assert_array_equal(ev(PyExpr(a.astype(np.float64)).clip(lo, hi)),
                                  np.clip(a.astype(np.float64), float(lo), float(hi)))


@pytest.mark.parametrize("dtype, lo, hi, message", [
    (np.int64, -2**64, -2**63 - 1, " and max -9223372036854775809 in clamp"),
    (np.int64, 2**63, 2**63 + 1, "no value of I64 lies between min 9223372036854775808 and max 9223372036854775809"),
    (np.uint64, 2**64 - 1, 2**64 - 1, None),
    (np.int32, 2**31, 2**63 + 1, "no value of I32 lies between min 2147483648 and max 9223372036854775809"),
])
def test_integer_bounds_beyond_the_type_are_named_exactly(dtype, lo, hi, message):
    a = np.array([1, 2], dtype=dtype)
    e = PyExpr(a.view(np.int64)).cast("usize") if dtype == np.uint64 else PyExpr(a)
    if message is None:
        assert np.asarray(ev(e.clip(lo, hi))).view(np.uint64).tolist() == [2**64 - 1] * 2
        return
    with pytest.raises(ValueError, match=re.escape(message)):
        ev(e.clip(lo, hi))


@pytest.mark.parametrize("dtype", [np.float64, np.float32, np.int64, np.int32, np.uint64])
def test_clip_of_an_array_of_its_own_rewrites_it_as_numpy_clips(dtype):
    from conftest import in_both_walks

    if dtype in (np.float64, np.float32):
        a = (data((7, 45)) * 4).astype(dtype)
    else:
        a = rng.integers(0 if dtype == np.uint64 else -20, 21, (7, 45)).astype(dtype)
    # the sum (the cast for Usize) is an array of the engine's own, which clip then writes in place
    own = (lambda: PyExpr(a.astype(np.int64)).cast("usize")) if dtype == np.uint64 else (lambda: PyExpr(a) + 0)
    vector, scalar = in_both_walks(lambda: [ev(own().clip(3, 15.5))])
    np.testing.assert_array_equal(vector[0], np.clip(a, 3, 15 if a.dtype.kind in "iu" else 15.5))
    assert same_bits(vector[0], scalar[0])


def test_clip_of_other_element_types():
    assert objects(PyExpr([None, 7, -7, 0]).clip(-1, 1)) == [None, 1, -1, 0]
    assert objects(PyExpr([None, 0.5, 3.0]).clip(0, 1)) == [None, 0.5, 1.0]
    f = np.array([1e38, -5.0, np.nan], dtype=np.float32)
    got = ev(PyExpr(f).clip(-1, 1e300))  # the upper bound becomes +inf as a 32-bit float
    assert got.dtype == np.float32
    np.testing.assert_array_equal(got, np.array([1e38, -1.0, np.nan], dtype=np.float32))
    u = ev(PyExpr(np.array([0, 5, 9])).cast("usize").clip(-10, 3.5))
    np.testing.assert_array_equal(u, [0, 3, 3])
    with pytest.raises(ValueError, match="no value of Usize lies between min -2 and max -1"):
        ev(PyExpr(np.array([0, 5])).cast("usize").clip(-2, -1))
    assert ev(PyExpr(np.array(7.5)).clip(0, 1, axis=4)) == 1.0
    np.testing.assert_array_equal(ev(PyExpr(np.array([-0.0, 2.0])).clip(0.0, 2.0)), [-0.0, 2.0])
    np.testing.assert_array_equal(ev(PyExpr(np.array([1.0, -4.0, 9.0])).clip(2, 2)), [2.0, 2.0, 2.0])


@pytest.mark.parametrize(
    "a, lo, hi, match",
    [
        (np.zeros(3), 3, 1, "min must smaller than max in clamp"),
        (np.zeros(3), np.nan, 1, "min and max should not be NaN in clamp"),
        (np.zeros(3, dtype=np.int64), np.nan, 5, "min and max should not be NaN in clamp"),
        (np.zeros(3, dtype=np.int64), 3, 1, "min must smaller than max in clamp"),
        (np.zeros((3, 0)), 3, 1, "min must smaller than max"),  # whatever the lanes
        (np.zeros(3, dtype=np.int32), 0.2, 0.7, "no value of I32 lies between min 0.2 and max 0.7"),
    ],
)
def test_clip_bound_errors_leave_the_array(a, lo, hi, match):
    before = a.copy()
    with pytest.raises(ValueError, match=match):
        ev(PyExpr(a).clip(lo, hi))
    assert same_bits(a, before)


def test_clip_errors():
    with pytest.raises(ValueError, match="axis 2 is out of bounds"):
        ev(PyExpr(np.zeros((2, 2))).clip(0, 1, axis=2))
    with pytest.raises(TypeError, match="Not supported dtype"):
        ev(PyExpr([True, False]).clip(0, 1))
    with pytest.raises(TypeError, match="argument 'min'"):
        PyExpr([1.0]).clip("a", 1)
    with pytest.raises(OverflowError):
        PyExpr([1.0]).clip(0, 1, axis=2**40)


def test_clip_writes_its_own_buffer_in_place():
    e = PyExpr(np.arange(5.0)) * 1.0  # an owned result nobody else holds
    out = e.clip(1, 3).eval()
    np.testing.assert_array_equal(out.view, [1, 1, 2, 3, 3])
    # a result that was handed out to numpy is not rewritten under its holder
    held = e.eval().view.copy()
    seen = e.view
    e.clip(0, 0.5).eval()
    np.testing.assert_array_equal(seen, held)


# ---------------------------------------------------------------- dropna

def ref_dropna(a, axis, how):
    if a.ndim == 1:
        return a[~np.isnan(a)]
    return pd.DataFrame(a).dropna(axis=axis, how=how).to_numpy()


@pytest.mark.parametrize("shape, axis, lay", cases([(31,), (8, 6)]))
@pytest.mark.parametrize("how", ["any", "all"])
def test_dropna_matches_pandas(shape, axis, lay, how):
    a = data(shape, nan_frac=0.15)
    if a.ndim == 2:
        a[2] = np.nan  # an all-missing row
    x = layouts(a)[lay]
    got = ev(PyExpr(x).dropna(axis=axis, how=how))
    want = ref_dropna(a, axis % a.ndim, how)
    np.testing.assert_array_equal(got, want)
    assert got.shape == want.shape
    assert same_bits(np.ascontiguousarray(got), np.ascontiguousarray(ev(PyExpr(x).dropna(axis, how, par=True))))


def test_dropna_wide_panel_along_both_axes():
    a = data((200, 700), nan_frac=0.003, inf=False)
    for axis in [0, 1]:
        for lay in ["c", "f"]:
            want = pd.DataFrame(a).dropna(axis=axis).to_numpy()
            for par in [False, True]:
                np.testing.assert_array_equal(ev(PyExpr(layouts(a)[lay]).dropna(axis=axis, par=par)), want)


@pytest.mark.parametrize(
    "a, kw, shape",
    [
        (np.zeros((4, 0)), {"axis": 0}, (4, 0)),
        (np.zeros((4, 0)), {"axis": 0, "how": "all"}, (0, 0)),
        (np.zeros((0, 3)), {"axis": 1}, (0, 3)),
        (np.zeros((0, 3)), {"axis": 1, "how": "ALL"}, (0, 0)),
        (np.array([[1, 2], [3, 4]]), {"axis": 1, "how": "all"}, (2, 2)),
        (np.full(5, np.nan), {}, (0,)),
        (np.array([np.nan, 1.0]), {"axis": 17}, (1,)),  # a 1-d array ignores the axis
        (np.array([[1.0, np.nan]]), {"axis": PyExpr([1, 0])}, (1, 1)),  # the first element of a list
        (np.array([[1.0, np.nan]]), {"axis": -1}, (1, 1)),
    ],
)
def test_dropna_shapes(a, kw, shape):
    assert ev(PyExpr(a).dropna(**kw)).shape == shape


def test_dropna_of_nullable_arrays_and_errors():
    assert objects(PyExpr([None, 5, 7]).dropna()) == [5, 7]
    assert objects(PyExpr([1.0, None, np.nan, 2.0]).dropna()) == [1.0, 2.0]
    for a, match in [
        (np.zeros((2, 2, 2)), "dropna only support 1d and 2d array currently, but the array is dim 3"),
        (np.array(1.0), "but the array is dim 0"),
    ]:
        with pytest.raises(ValueError, match=match):
            ev(PyExpr(a).dropna())
    with pytest.raises(ValueError, match="axis should be 0 or 1"):
        ev(PyExpr(np.zeros((2, 2))).dropna(axis=2))
    with pytest.raises(ValueError, match="Not supported dropna method: some"):
        PyExpr([1.0]).dropna(how="Some")
    with pytest.raises(TypeError, match="argument 'how'"):
        PyExpr([1.0]).dropna(how=1)
    with pytest.raises(TypeError, match="Not supported dtype"):
        ev(PyExpr(["a"]).dropna())


# ---------------------------------------------------------------- select

@pytest.mark.parametrize("shape, axis, lay", cases())
def test_select_positions_match_numpy_take(shape, axis, lay):
    a = data(shape)
    n = shape[axis]
    idx = rng.integers(-n, n, 2 * n)
    x = layouts(a)[lay]
    for index in [idx, idx.astype(np.int32), list(map(int, idx))]:
        np.testing.assert_array_equal(ev(PyExpr(x).select(index, axis=axis)), np.take(a, idx, axis=axis))
    mask = rng.random(n) < 0.5
    np.testing.assert_array_equal(ev(PyExpr(x).select(mask, axis=axis)), np.compress(mask, a, axis=axis))
    np.testing.assert_array_equal(ev(PyExpr(x).select(-1, axis=axis)), np.take(a, -1, axis=axis))


@pytest.mark.parametrize(
    "index, kw, want",
    [
        ([2, 0, 2], {}, [30.0, 10.0, 30.0]),
        (-1, {}, 30.0),  # one position: the axis goes
        ([-1], {}, [30.0]),  # a one-element list keeps it
        (np.array(1), {}, 20.0),
        ([], {}, []),
        # floats truncate toward zero, then name positions as integers do (from the end when negative)
        ([1.7, -2.0], {}, [20.0, 20.0]),
        (np.array([2.0, -3.0, -0.5], np.float32), {}, [30.0, 10.0, 10.0]),
        (np.array(-1.0), {}, 30.0),
        ([True, False, True], {}, [10.0, 30.0]),
        ([1, 0], {"check": False}, [20.0, 10.0]),
    ],
)
def test_select_cases(index, kw, want):
    got = ev(PyExpr(np.array([10.0, 20.0, 30.0])).select(index, **kw))
    np.testing.assert_array_equal(got, want)
    assert np.ndim(got) == np.ndim(want)


def test_select_keeps_or_removes_the_axis_like_numpy():
    a = np.arange(24.0).reshape(4, 6)
    for key in [3, [3], [3, 3], np.array([1]), np.array(2)]:
        np.testing.assert_array_equal(ev(PyExpr(a).select(key)), a[key])
        np.testing.assert_array_equal(ev(PyExpr(a).select(key, axis=-1)), a[:, key])
    np.testing.assert_array_equal(ev(PyExpr(a).select([1, 0], axis=PyExpr([1, 0]))), a[:, [1, 0]])
    s = np.array(["a", "bb", "ccc"], dtype=object).astype(str)
    assert ev(PyExpr(list(s)).select([2, 0])).tolist() == ["ccc", "a"]


@pytest.mark.parametrize(
    "index, kw, match",
    [
        ([3], {}, "index 3 is out of bounds for axis 0 with size 3"),
        ([-4], {}, "index -4 is out of bounds for axis 0 with size 3"),
        ([-1], {"check": False}, "index -1 is out of bounds"),  # without check no count from the end
        (np.array(5), {}, "index 5 is out of bounds"),
        (np.array([2**40]), {}, "is out of bounds"),
        # NaN and None name no position (the unsigned cast read NaN and -1.0 as 0)
        ([0.0, np.nan], {}, "a missing index names no position"),
        ([1.0, None], {}, "a missing index names no position"),
        ([1, None], {}, "can not cast None to Usize"),
        ([-np.inf], {}, "index -inf is out of bounds for axis 0 with size 3"),
        ([1e300], {}, "index 1e300 is out of bounds"),
        ([-1.0], {"check": False}, "index -1 is out of bounds"),
        ([True, False], {}, "Number of elements on the axis must equal to the length of mask array"),
        (np.zeros((2, 2), dtype=np.int64), {}, "The slice must be dim 0 or dim 1 when select on axis"),
        ([0], {"axis": 1}, "axis 1 is out of bounds for array of dimension 1"),
        ([0], {"axis": np.zeros((1, 1))}, "ShapeError/IncompatibleShape: incompatible shapes"),
    ],
)
def test_select_errors_are_value_errors(index, kw, match):
    with pytest.raises(ValueError, match=match) as info:
        ev(PyExpr(np.array([10.0, 20.0, 30.0])).select(index, **kw))
    assert str(info.value).startswith("select: ")


# an axis given as a value of its own (select, filter, dropna) must name an axis: the cast to
# I32 read NaN as axis 0 and wrapped 2**32 to it
@pytest.mark.parametrize("axis, match", [
    (np.nan, "the axis must be a number, got NaN"), ([None, 1], "got NaN"),
    (2**32, "axis 4294967296 is out of bounds for array of dimension 2"),
    (-(2**40), "axis -1099511627776 is out of bounds"), (np.inf, "axis inf is out of bounds"),
])
@pytest.mark.parametrize("call", ["select([0], axis=axis)", "filter([True, False], axis=axis)", "dropna(axis=axis)"])
def test_an_axis_value_that_names_no_axis_is_refused(axis, match, call):
    m = PyExpr(np.array([[np.nan, 1.0], [2.0, 3.0]]))
    with pytest.raises(ValueError, match=match) as info:
        ev(eval("m." + call, {"m": m, "axis": axis}))
    assert str(info.value).startswith(call.split("(")[0] + ": ")
    # numbers of any type name their axis (floats truncated toward zero, as the cast does)
    want = ev(eval("m." + call, {"m": m, "axis": 1}))
    for same in [1.0, 1.9, np.int32(1), [1], np.array([1.0]), -1, True]:
        np.testing.assert_array_equal(ev(eval("m." + call, {"m": m, "axis": same})), want)


# ---------------------------------------------------------------- filter

@pytest.mark.parametrize("shape, axis, lay", cases())
def test_filter_matches_numpy_compress(shape, axis, lay):
    a = data(shape)
    mask = rng.random(shape[axis]) < 0.6
    x = layouts(a)[lay]
    want = np.compress(mask, a, axis=axis)
    got = ev(PyExpr(x).filter(mask, axis=axis))
    np.testing.assert_array_equal(got, want)
    np.testing.assert_array_equal(ev(PyExpr(x).filter(mask.astype(np.int64), axis=axis, par=True)), want)


def test_filter_reads_any_non_zero_mask_byte_as_true():
    raw = np.array([0, 2, 1, 255, 0], dtype=np.uint8).view(np.bool_)
    a = np.arange(5.0)
    np.testing.assert_array_equal(ev(PyExpr(a).filter(raw)), [1.0, 2.0, 3.0])
    m2 = np.tile(raw, (3, 1)).T.copy()[:, 0]
    np.testing.assert_array_equal(ev(PyExpr(np.arange(10.0).reshape(5, 2)).filter(m2)), [[2, 3], [4, 5], [6, 7]])


@pytest.mark.parametrize(
    "values, mask, want",
    [
        (["a", "bb", "c"], [True, False, True], ["a", "c"]),
        ([1, 2, 3], [False, False, False], []),
        ([1, 2, 3], [True, True, True], [1, 2, 3]),
        ([{"x": 1}, None, (2,)], [False, True, True], [None, (2,)]),
    ],
)
def test_filter_of_every_kind_of_element(values, mask, want):
    assert ev(PyExpr(values).filter(mask)).tolist() == want


def test_filter_shapes_and_errors():
    a = np.arange(6.0).reshape(2, 3)
    assert ev(PyExpr(a).filter([False, False, False], axis=-1)).shape == (2, 0)
    assert ev(PyExpr(np.zeros((0, 5))).filter([1, 0, 1, 0, 1], axis=1)).shape == (0, 3)
    np.testing.assert_array_equal(ev(PyExpr(np.array([[7.0, 8.0]])).filter(True)), [[7.0, 8.0]])
    for mask, kw, match in [
        ([True, False, True], {}, "Number of elements on the axis must equal to the length of mask array"),
        (True, {"axis": 1}, "Number of elements on the axis"),
        (np.ones((1, 2), bool), {}, "ShapeError/IncompatibleShape: incompatible shapes"),
        ([True, False], {"axis": 2}, "axis 2 is out of bounds"),
        ([True], {"axis": np.zeros((1, 1))}, "ShapeError/IncompatibleShape"),
    ]:
        with pytest.raises(ValueError, match=match):
            ev(PyExpr(a).filter(mask, **kw))
    with pytest.raises(ValueError, match="Not support this type of Pyobject"):
        PyExpr(a).filter(None)


# ---------------------------------------------------------------- first / last

@pytest.mark.parametrize("shape, axis, lay", cases())
def test_first_and_last_are_views_of_slices(shape, axis, lay):
    a = data(shape)
    x = layouts(a)[lay]
    for method, i in [("first", 0), ("last", -1)]:
        e = getattr(PyExpr(x), method)(axis=axis).eval()
        np.testing.assert_array_equal(e.view, np.take(a, i, axis=axis))
        assert not e.is_owned()
        if a.ndim > 1:
            assert np.shares_memory(e.view, x)


def test_first_and_last_edges():
    assert ev(PyExpr(np.array([7.0, 8.0, 9.0])).first()) == 7.0
    assert ev(PyExpr(np.array([7.0, 8.0, 9.0])).last()) == 9.0
    nested = ev(PyExpr(np.arange(24.0).reshape(2, 3, 4)).first(axis=1).last())
    np.testing.assert_array_equal(nested, np.arange(24.0).reshape(2, 3, 4)[-1, 0])
    assert ev(PyExpr(["a", "b"]).last()) == "b"
    for a, kw, match in [
        (np.zeros((2, 0)), {"axis": 1}, "index 0 is out of bounds for axis 1 with size 0"),
        (np.array(1.0), {}, "out of bounds for array of dimension 0"),
        (np.zeros((2, 2)), {"axis": -3}, "axis -3 is out of bounds"),
    ]:
        with pytest.raises(ValueError, match=match):
            ev(PyExpr(a).first(**kw))


# ---------------------------------------------------------------- every element type

def typed(dtype, shape):
    a = rng.normal(0, 5, shape)
    if dtype == np.bool_:
        return a > 0
    if np.issubdtype(dtype, np.floating):
        a[rng.random(shape) < 0.25] = np.nan
    return a.astype(dtype)


@pytest.mark.parametrize("dtype", [np.int32, np.int64, np.float32, np.bool_])
@pytest.mark.parametrize("shape", [(7,), (4, 5), (3, 4, 2)])
def test_positions_and_joins_of_every_numeric_type(dtype, shape):
    from conftest import layouts_all_axes

    a = typed(dtype, shape)
    for lay, x in layouts_all_axes(a).items():
        for axis in range(a.ndim):
            n = a.shape[axis]
            idx, mask = rng.integers(-n, n, 5), rng.random(n) < 0.5
            for got, want in [
                (PyExpr(x).select(idx, axis=axis), np.take(a, idx, axis=axis)),
                (PyExpr(x).filter(mask, axis=axis, par=True), np.compress(mask, a, axis=axis)),
                (PyExpr(x).first(axis=axis), np.take(a, 0, axis=axis)),
                (PyExpr(x).last(axis=axis), np.take(a, -1, axis=axis)),
                (vornix.concat([x, a, x], axis=axis - a.ndim), np.concatenate([a, a, a], axis=axis)),
            ]:
                got = np.asarray(ev(got))
                np.testing.assert_array_equal(got, want, err_msg=f"{lay} axis {axis}")
                assert got.dtype == want.dtype or want.ndim == 0
        for axis in range(-a.ndim - 1, a.ndim + 1):
            np.testing.assert_array_equal(ev(vornix.stack([x, a], axis=axis)), np.stack([a, a], axis=axis))
        assert same_bits(ev(PyExpr(x).copy()), a)


# ---------------------------------------------------------------- concat / stack

# (1, 3, 4): a row-major part is one stretch of the output along axes 1 and 2 too
@pytest.mark.parametrize("shape", [(5,), (3, 4), (2, 3, 4), (1, 3, 4)])
def test_concat_and_stack_match_numpy(shape):
    for axis in range(len(shape)):
        parts = []
        for k in range(3):
            s = list(shape)
            s[axis] = k + 1
            parts.append(data(tuple(s)))
        lays = [layouts(p)[lay] for p, lay in zip(parts, ["c", "f", "strided"])]
        for ax in {axis, axis - len(shape)}:
            want = np.concatenate(parts, axis=ax)
            np.testing.assert_array_equal(ev(vornix.concat(lays, axis=ax)), want)
            np.testing.assert_array_equal(ev(PyExpr(lays[0]).concat(lays[1:], axis=ax)), want)
    same = [data(shape) for _ in range(4)]
    for axis in range(-len(shape) - 1, len(shape) + 1):
        want = np.stack(same, axis=axis)
        np.testing.assert_array_equal(ev(vornix.stack([layouts(p)["reversed"] for p in same], axis=axis)), want)


@pytest.mark.parametrize(
    "inputs, dtype, want",
    [
        ([np.array([1, 2]), np.array([3.5])], "F64", [1.0, 2.0, 3.5]),  # floats after integers
        ([np.array([3.5]), np.array([1, 2])], "F64", [3.5, 1.0, 2.0]),
        ([np.array([1], dtype=np.int32), np.array([2**40])], "I64", [1, 2**40]),
        ([np.array([1.5], dtype=np.float32), np.array([True])], "F32", [1.5, 1.0]),
        ([np.array([1.5], dtype=np.float32), np.array([2], dtype=np.int32)], "F64", [1.5, 2.0]),
        ([[1, None], [2.5]], "OptF64", [1.0, None, 2.5]),
        ([["a"], np.array([1, 2])], "String", ["a", "1", "2"]),
        ([5, [6, 7]], "I64", [5, 6, 7]),  # a number without axes is one element
        ([[6, 7], 5, 8.5], "F64", [6.0, 7.0, 5.0, 8.5]),  # every one of them
    ],
)
def test_concat_gives_the_common_type(inputs, dtype, want):
    e = vornix.concat(inputs).eval()
    assert e.dtype == dtype
    assert objects(e) == want


def test_stack_promotes_every_number():
    np.testing.assert_array_equal(ev(vornix.stack([1.0, 2.0])), [[1.0], [2.0]])
    np.testing.assert_array_equal(ev(vornix.stack([1, 2.5], axis=1)), [[1.0, 2.5]])
    assert ev(vornix.stack([np.array(3)])).shape == (1, 1)
    np.testing.assert_array_equal(ev(vornix.stack([np.array([1, 2]), np.array([3.5, 4])])), [[1, 2], [3.5, 4]])


def test_join_keeps_date_times_exactly():
    t = np.array(["2024-01-02T03:04:05.123456789", "NaT"], dtype="datetime64[ns]")
    e = vornix.concat([t, t]).eval()
    np.testing.assert_array_equal(e.value(unit="ns"), np.concatenate([t, t]))


@pytest.mark.parametrize("join", [vornix.concat, vornix.stack])
def test_join_of_date_times_parses_the_texts_after_them(join):
    # date-times first: the texts become date-times, not the date-times text
    t = np.array(["2024-01-02T03:04:05.123456789", "NaT"], dtype="datetime64[ns]")
    texts = ["2022-01-01", "2023-02-03 04:05:06"]
    for other in [texts, PyExpr(texts).cast("str")]:
        e = join([t, other]).eval()
        assert e.dtype == "DateTime"
        want = (np.concatenate if join is vornix.concat else np.stack)([t, np.array(texts, dtype="datetime64[ns]")])
        np.testing.assert_array_equal(e.value(unit="ns"), want)
    with pytest.raises(ValueError, match="can not parse datetime from string: x"):
        join([t, ["2022-01-01", "x"]]).eval()


@pytest.mark.parametrize(
    "f, inputs, kw, match",
    [
        # the message names the shapes or the axis at fault
        (vornix.concat, [np.zeros((2, 3)), np.zeros((1, 3))], {"axis": 1}, r"IncompatibleShape.*\(2, 3\) and \(1, 3\)"),
        (vornix.concat, [np.zeros(2), np.zeros((1, 2))], {}, r"IncompatibleShape.*\(2,\) and \(1, 2\)"),
        (vornix.concat, [np.zeros((2, 3)), np.zeros((2, 3))], {"axis": 2},
         "ShapeError/OutOfBounds: axis 2 is out of bounds for an array of dimension 2"),
        (vornix.concat, [np.zeros((2, 3))], {"axis": -3}, "ShapeError/OutOfBounds: axis -3 .* dimension 2"),
        (vornix.stack, [np.zeros(2), np.zeros(3)], {}, r"IncompatibleShape.*\(2,\) and \(3,\)"),
        (vornix.stack, [np.zeros(2), 1.0], {}, "IncompatibleShape"),
        (vornix.stack, [np.zeros(2)], {"axis": 2}, "ShapeError/OutOfBounds: axis 2 .* dimension 2"),
        (vornix.stack, [np.zeros(2)], {"axis": -3}, "ShapeError/OutOfBounds: axis -3 .* dimension 2"),
        (vornix.concat, [], {}, "at least one expression"),
        (vornix.stack, [], {}, "at least one expression"),
        (vornix.concat, [np.zeros(2), PyExpr(np.zeros(2)).select(9)], {}, "out of bounds"),
        (vornix.concat, [np.array([1]), PyExpr(np.array([-1])).cast("usize")], {}, "out of range for I64"),
    ],
)
def test_join_errors_are_value_errors(f, inputs, kw, match):
    with pytest.raises(ValueError, match=match):
        ev(f(inputs, **kw))


def test_join_argument_errors():
    with pytest.raises(TypeError, match="argument 'exprs'"):
        vornix.concat("ab")
    with pytest.raises(TypeError, match="argument 'axis'"):
        vornix.concat([1.0], axis=1.5)
    with pytest.raises(ValueError, match="Not support this type of Pyobject"):
        vornix.stack([1.0, None])
    with pytest.raises(TypeError, match="Not supported dtype"):
        ev(vornix.concat([np.zeros(1), vornix.timedelta("1d")]))


def test_concat_evaluates_the_others_side_by_side():
    base = PyExpr(np.arange(1000.0))
    others = [base * float(k) for k in range(8)]
    got = ev(base.concat(others))
    np.testing.assert_array_equal(got, np.concatenate([np.arange(1000.0) * k for k in [1] + list(range(8))]))


# ---------------------------------------------------------------- full / arange

@pytest.mark.parametrize(
    "shape, value, want",
    [
        (3, 1.5, np.full(3, 1.5)),
        ([2, 3], 0.5, np.full((2, 3), 0.5)),
        (np.array([], dtype=np.int64), 4.0, np.array(4.0)),
        (0, 1.0, np.zeros(0)),
        ([3, 0], 1.0, np.zeros((3, 0))),
        (3, [7, 8], np.array([7, 7, 7])),
        (2.9, 1, np.array([1, 1], dtype=np.int32)),
        (PyExpr([2, 2]) * 1, "x", np.array([["x", "x"], ["x", "x"]], dtype=object)),
        (2, np.nan, np.full(2, np.nan)),
    ],
)
def test_full(shape, value, want):
    got = np.asarray(ev(vornix.full(shape, value)))
    np.testing.assert_array_equal(got, want)
    assert got.shape == want.shape


def test_full_of_missing_and_objects():
    assert objects(vornix.full(3, PyExpr([None, 1]))) == [None, None, None]
    obj = object()
    got = ev(vornix.full(2, [obj, 1]))
    assert got[0] is obj and got[1] is obj
    for shape, value, match in [
        (np.zeros((2, 2)), 1.0, "The dim of shape should not be greater than 1"),
        (3, np.zeros((2, 2)), "ShapeError/IncompatibleShape"),
        (3, np.zeros(0), "empty"),
        (-1, 1.0, "negative dimensions are not allowed"),
        ([2, -3], 1.0, "negative dimensions are not allowed"),
        ([2**62, 2**62], 1.0, "ShapeError/Overflow"),
        # a missing length would otherwise become 0 and give a quietly empty array
        (np.nan, 1.0, "a dimension of the shape is NaN"),
        ([2.0, np.nan], 1.0, "a dimension of the shape is NaN"),
        (PyExpr([2.0, None]), 1.0, "a dimension of the shape is missing"),
        (PyExpr([None, 2]), 1.0, "a dimension of the shape is missing"),
    ]:
        with pytest.raises(ValueError, match=match):
            ev(vornix.full(shape, value))


@pytest.mark.parametrize(
    "shape, match",
    [
        ([np.nan, 3], "a dimension of the shape is NaN"),
        (PyExpr([3.0, None]), "a dimension of the shape is missing"),
        (PyExpr([None, -1]), "negative dimensions are not allowed"),  # wherever it stands
    ],
)
def test_shapes_with_a_missing_length_are_refused(shape, match):
    # the same reading of a shape serves full and broadcast
    for e in [vornix.full(shape, 1.0), PyExpr(np.arange(3.0)).broadcast(shape)]:
        with pytest.raises(ValueError, match=match):
            e.eval()


@pytest.mark.parametrize(
    "args, want",
    [
        ((5,), np.arange(5.0)),
        ((2, 5), np.arange(2.0, 5.0)),
        ((0, 1, 0.25), np.arange(0, 1, 0.25)),
        ((5, None, 2), np.arange(0.0, 5.0, 2.0)),
        ((3, 0, -1), np.arange(3.0, 0.0, -1.0)),
        ((0.5, 0), np.zeros(0)),
        ((4, 4, 3), np.zeros(0)),
        ((5, 0), np.zeros(0)),  # behind the start: empty, as numpy
        ((0, 1, np.inf), np.zeros(0)),
        (([2], np.array([4.5])), np.array([2.0, 3.0, 4.0])),
    ],
)
def test_arange_matches_numpy(args, want):
    got = ev(vornix.arange(*args))
    assert got.dtype == np.float64
    np.testing.assert_array_equal(got, want)


def test_arange_computes_each_element_from_its_index():
    got = ev(vornix.arange(0, 1, 0.1))
    assert len(got) == 10 and got[6] == 6 * 0.1 and got[8] == 0.8


@pytest.mark.parametrize(
    "args, match",
    [
        ((0, 1, 0), "step must not be zero"),
        ((0, np.inf), "finite"),
        ((np.nan,), "NaN"),
        ((0, 1, np.nan), "NaN"),
        ((0, 1e17), "too many elements"),
        ((0, 1e300, 1e-300), "too many elements"),
        ((-1e308, 1e308), "too many elements"),
        ((-np.inf, 0), "finite"),
        ((0, np.zeros((2, 2))), "ShapeError/IncompatibleShape"),
        ((np.zeros((2, 2)), 3), "ShapeError/IncompatibleShape"),
    ],
)
def test_arange_errors(args, match):
    with pytest.raises(ValueError, match=match):
        ev(vornix.arange(*args))
    with pytest.raises(TypeError, match="argument 'step'"):
        vornix.arange(1, step="a")


# ---------------------------------------------------------------- where_

BROADCASTS = [((6,), (6,), (6,)), ((4, 5), (5,), ()), ((3, 1), (4,), (1, 4)), ((5,), (2, 5), (5,)), ((2, 3, 4), (3, 1), (4,))]


@pytest.mark.parametrize("sa, sm, sv", BROADCASTS)
@pytest.mark.parametrize("lay", ["c", "f", "reversed", "strided"])
def test_where_matches_numpy(sa, sm, sv, lay):
    a, v = data(sa), data(sv) if sv else np.array(2.5)
    m = rng.random(sm) < 0.5
    x = layouts(a)[lay] if a.ndim else a
    want = np.where(m, a, v)
    got = ev(vornix.where_(m, x, v))
    np.testing.assert_array_equal(got, want)
    assert same_bits(got, ev(PyExpr(x).where_(m, v, par=True)))


@pytest.mark.parametrize(
    "orders, fortran",
    [
        ("fff", True),  # all column-major: the output too
        ("ff0", True),  # a scalar value leans nowhere
        ("f10", True),  # nor does a one-dimensional mask
        ("ffc", True),
        ("fcc", False),
        ("ccc", False),
        ("c10", False),
    ],
)
@pytest.mark.parametrize("par", [False, True])
def test_where_keeps_a_column_major_order(orders, fortran, par):
    a = data((6, 7))
    v = data((6, 7))
    m = rng.random((6, 7)) < 0.5

    def laid(x, o):
        return {"f": np.asfortranarray(x), "c": np.ascontiguousarray(x), "1": x[0], "0": x[0, 0]}[o]

    x, k, y = laid(a, orders[0]), laid(m, orders[1]), laid(v, orders[2])
    got = ev(PyExpr(x).where_(k, y, par=par))
    np.testing.assert_array_equal(got, np.where(k, x, y))
    assert got.flags.f_contiguous == fortran and got.flags.c_contiguous == (not fortran)


def test_where_large_contiguous_and_par():
    a = data((300, 500))
    m = rng.random((300, 500)) < 0.5
    want = np.where(m, a, -1.0)
    for par in [False, True]:
        assert same_bits(ev(PyExpr(a).where_(m, -1.0, par=par)), want)
        np.testing.assert_array_equal(ev(PyExpr(np.asfortranarray(a)).where_(m.T.copy().T, -1.0, par=par)), want)


@pytest.mark.parametrize(
    "arr, value, dtype, want",
    [
        (np.array([1, 2**24 + 1], dtype=np.int32), 0.5, np.float64, [0.5, 2**24 + 1]),  # F64, not F32
        (np.array([1, 2], dtype=np.int64), 0.0, np.float64, [0.0, 2.0]),
        (np.array([1, 2], dtype=np.int64), 7, np.int64, [7, 2]),
        (np.array([1, 2], dtype=np.int32), np.array([2**40, 2**40]), np.int64, [2**40, 2]),  # widened, not wrapped
        # a date-time or time-delta value is its count of microseconds, which I32 would wrap
        (np.array([1, 2], dtype=np.int32), np.datetime64("2021-01-01"), np.int64, [1609459200000000, 2]),
        (np.array([1, 2], dtype=np.int32), np.array(["2021-01-01", "1900-01-01"], dtype="M8[s]"), np.int64,
         [1609459200000000, 2]),
        (np.array([1, 2], dtype=np.int32), PyExpr(np.array(["2021-01-02"], dtype="M8[s]")) -
         PyExpr(np.array(["2021-01-01"], dtype="M8[s]")), np.int64, [86400000000, 2]),
        (np.array([1.0, 2.0], dtype=np.float32), 0.5, np.float32, [0.5, 2.0]),
        (np.array([True, True]), 0, np.bool_, [False, True]),
    ],
)
def test_where_value_types(arr, value, dtype, want):
    got = ev(PyExpr(arr).where_([False, True], value))
    assert got.dtype == dtype
    np.testing.assert_array_equal(got, want)


def test_where_of_other_element_types():
    assert objects(PyExpr([1, None, 3]).where_([True, False, False], 1.5)) == [1.0, 1.5, 1.5]
    assert ev(PyExpr(["a", "b"]).where_([True, False], "z")).tolist() == ["a", "z"]
    t = np.array(["2024-01-02T03:04:05.123456789", "2024-01-02"], dtype="datetime64[ns]")
    got = PyExpr(t).where_([False, True], PyExpr(t).first()).eval().value(unit="ns")
    np.testing.assert_array_equal(got, [t[0], t[1]])  # nanoseconds kept
    np.testing.assert_array_equal(ev(PyExpr(np.arange(3.0)).where_(np.array([1, 0, 1]), 9.0)), [0.0, 9.0, 2.0])
    np.testing.assert_array_equal(ev(PyExpr(np.arange(3.0)).where_(True, 9.0)), [0.0, 1.0, 2.0])
    u = PyExpr(np.array([1, 2])).cast("usize")
    with pytest.raises(ValueError, match="value -1 is out of range for Usize"):
        ev(u.where_([True, False], -1))
    with pytest.raises(ValueError, match="IncompatibleShape in co_broadcast"):
        ev(PyExpr(np.zeros(3)).where_(np.ones(4, bool), 1.0))
    with pytest.raises(ValueError, match="IncompatibleShape in co_broadcast"):
        ev(PyExpr(np.zeros((3, 2))).where_(np.ones(3, bool), 1.0))
    with pytest.raises(ValueError, match=r"^where_: the mask \(I64\) must hold booleans: can not cast 2 to bool"):
        ev(PyExpr(np.zeros(2)).where_([1, 2], 1.0))
    with pytest.raises(ValueError, match="can not cast None to bool"):
        ev(PyExpr(np.zeros(2)).where_([1, None], 1.0))
    with pytest.raises(TypeError, match="Not supported dtype"):
        ev(vornix.timedelta("1d").where_(True, 1))
    with pytest.raises(TypeError, match="argument 'par'"):
        vornix.where_(True, 1, 2, par=None)



def left_join_column(picks, n):
    """An OptUsize column as a left join gives it: the position of each pick
    among 0..n-1 of the right side, None where it has none (picks of n)."""
    return PyExpr(np.asarray(picks, dtype=np.int64))._get_left_join_idx(None, [np.arange(n, dtype=np.int64)])


@pytest.mark.parametrize("arr_dtype, value_kind, result", [
    ("int64", "Int64", "OptI64"),
    ("int32", "Int64", "OptI64"),
    ("uint64", "OptUsize", "OptUsize"),
    ("int64", "Float64", "F64"),
    ("int32", "Float64", "F64"),
], ids=str)
def test_where_of_plain_integers_with_a_nullable_value_matches_pandas(arr_dtype, value_kind, result):
    arr_dtype = np.dtype(arr_dtype).type
    # pandas' where keeps the value's NA at the places the mask rejects; a
    # missing value is neither refused nor read as 0
    shape = (7, 3)
    a = rng.integers(0, 50, shape).astype(arr_dtype)
    if arr_dtype == np.int64 and result == "OptI64":
        a[0, 0] = 2**60 + 1  # beyond doubles: kept exactly
    cells = rng.integers(0, 6, shape)
    na = rng.random(shape) < 0.4
    mask = rng.random(shape) < 0.5
    if value_kind == "OptUsize":
        value = left_join_column(np.where(na, 6, cells).ravel(), 6).reshape(list(shape))
    elif value_kind == "Int64":
        value = PyExpr(pd.array(np.where(na, None, cells).ravel().tolist(), dtype="Int64")).reshape(list(shape))
    else:
        value = PyExpr(pd.arrays.FloatingArray(cells.ravel().astype(np.float64), na.ravel())).reshape(list(shape))
    want = [pd.Series(pd.array(a[:, j].tolist(), dtype="Int64")).where(
        mask[:, j], pd.Series(pd.array(np.where(na[:, j], None, cells[:, j]).tolist(), dtype="Int64")))
        for j in range(shape[1])]
    want = np.array([[None if pd.isna(w[i]) else int(w[i]) for w in want] for i in range(shape[0])], dtype=object)
    for label, arr in layouts(a).items():
        e = PyExpr(arr.view(np.int64)).cast("usize") if arr_dtype == np.uint64 else PyExpr(arr)
        for par in (False, True):
            got = e.where_(mask, value, par=par).eval()
            assert got.dtype == result, label
            cells_got = got.cast("object").value() if result.startswith("Opt") else got.value().astype(object)
            if result == "F64":  # a missing value as NaN
                cells_got = np.array([[None if np.isnan(x) else int(x) for x in row] for row in cells_got], dtype=object)
            np.testing.assert_array_equal(np.asarray(cells_got, dtype=object), want, err_msg=f"{label} par {par}")



NULLABLE_VALUES = {
    "OptI64": lambda: PyExpr(pd.array([7, None, 9], dtype="Int64")),
    "OptF64": lambda: PyExpr(pd.array([7.0, None, 9.0], dtype="Float64")),
    "OptUsize": lambda: left_join_column([7, 10, 9], 10),
}


@pytest.mark.parametrize("target", ["I64", "I32", "Usize"])
@pytest.mark.parametrize("value", NULLABLE_VALUES, ids=str)
def test_put_mask_of_a_missing_value_into_plain_integers_is_refused(target, value):
    # a plain integer array has no place for a missing value: never a silent 0
    def arr():
        a = PyExpr(np.array([1, 2, 3], dtype=np.int32 if target == "I32" else np.int64))
        return a.cast("usize") if target == "Usize" else a
    assert objects(NULLABLE_VALUES[value]()) == [7, None, 9]
    with pytest.raises(ValueError, match=f"^put_mask: can not cast None to {target}: fill the missing values first"):
        ev(arr().put_mask([True, True, False], NULLABLE_VALUES[value]()))
    # the nullable form of the array keeps it
    nullable = arr().where_([True, True, True], PyExpr(pd.array([None], dtype="Int64")))
    assert objects(nullable.put_mask([True, True, False], NULLABLE_VALUES[value]())) == [7, None, 3]


# Every reader of truth values refuses a float that is neither 0 nor 1: the
# cast to Bool truncates, so 0.5 would otherwise read as False in silence.
@pytest.mark.parametrize("mask", [np.array([0.0, 0.5, 1.0, 1.0]), np.array([1.0, -0.25, 0.0, np.nan], np.float32),
                                  np.array([0.0, 1.0, 1.0, 1.5])[::-1]])
@pytest.mark.parametrize("use", [
    lambda m: PyExpr(np.arange(4.0)).where_(m, -1.0),
    lambda m: vornix.where_(m, PyExpr(np.arange(4.0)), -1.0),
    lambda m: PyExpr(np.arange(4.0)).filter(m),
    lambda m: PyExpr(np.arange(4.0)).put_mask(m, 9.0),
    lambda m: PyExpr(m).any(),
    lambda m: PyExpr(m.reshape(2, 2)).all(axis=0),
])
def test_fractional_masks_are_refused(mask, use):
    with pytest.raises(ValueError, match=r"can not cast -?[0-9.]+ to bool \(only 0 and 1 are booleans\)"):
        ev(use(mask))
    ok = np.nan_to_num(mask.astype(np.float64)).round().clip(0, 1)  # the same positions, 0 and 1 only
    ev(use(ok.astype(mask.dtype)))


# ... and so does a boolean array that a float value is written into
@pytest.mark.parametrize("value", [0.5, np.array([1.0, 0.25]), PyExpr([1.5, None])])
@pytest.mark.parametrize("use", [
    lambda v: PyExpr(np.array([True, False])).where_([False, False], v),
    lambda v: PyExpr(np.array([True, False])).where_(np.array([False, False]), v, par=True),
    lambda v: PyExpr(np.array([True, False])).put_mask([True, True], v),
])
def test_fractional_values_into_booleans_are_refused(value, use):
    with pytest.raises(ValueError, match=r"can not cast [0-9.]+ to bool \(only 0 and 1 are booleans\)"):
        ev(use(value))
    np.testing.assert_array_equal(ev(use(np.array([1.0, 0.0]))), [True, False])


def test_where_never_writes_its_operands():
    a, v = np.arange(4.0), np.full(4, -1.0)
    ev(PyExpr(a).where_([True, False, True, False], v))
    np.testing.assert_array_equal(a, np.arange(4.0))
    np.testing.assert_array_equal(v, -1.0)


# ---------------------------------------------------------------- put_mask

@pytest.mark.parametrize(
    "arr, mask, value, want",
    [
        ([1, 2, 3], [True, False, True], [10, 20, 30], [10, 2, 30]),  # position by position
        ([1, 2, 3], [True, False, True], [7], [7, 2, 7]),  # broadcast
        ([1, 2, 3], [True, False, True], [10, 20], [10, 2, 20]),  # a list taken in order
        ([1, 2, 3], [False, False, False], [], [1, 2, 3]),
        ([1.0, 2.0, 3.0], [True, False, False], 2.9, [2.9, 2.0, 3.0]),
        ([1, 2, 3], [True, False, False], 2.9, [2, 2, 3]),  # a float into integers keeps their type
        (["a", "b"], [False, True], "z", ["a", "z"]),
    ],
)
def test_put_mask_cases(arr, mask, value, want):
    a = np.array(arr)
    got = ev(PyExpr(a if a.dtype.kind != "U" else arr).put_mask(mask, value))
    assert got.tolist() == want
    if a.dtype.kind != "U":
        assert got.dtype == a.dtype


def test_put_mask_two_dimensional():
    a = np.arange(12).reshape(3, 4)
    got = ev(PyExpr(a).put_mask([True, False, True], [5, 6]))
    np.testing.assert_array_equal(got, [[5] * 4, [4, 5, 6, 7], [6] * 4])
    np.testing.assert_array_equal(ev(PyExpr(a).put_mask([True, False, True], [5, 6], par=True)), got)
    got = ev(PyExpr(np.zeros((2, 3))).put_mask([False, True, True], 1.0))
    np.testing.assert_array_equal(got, [[0, 1, 1], [0, 1, 1]])
    m = rng.random((40, 30)) < 0.5
    b = data((40, 30))
    for lay in ["c", "f", "strided"]:
        x = layouts(b)[lay]
        before = x.copy()
        want = np.where(m, -7.0, b)
        for par in [False, True]:
            np.testing.assert_array_equal(ev(PyExpr(x).put_mask(m, -7.0, par=par)), want)
        assert same_bits(x, before)  # never written
    assert ev(PyExpr(np.array(5)).put_mask(True, [8])) == 8


@pytest.mark.parametrize("dtype", [np.float64, np.float32, np.int32, np.bool_, np.str_], ids=lambda t: t.__name__)
def test_put_mask_along_one_axis_for_every_cell_size(dtype):
    """Cells of 8, 4 and 1 bytes are chosen by masks, texts one by one: long
    runs of unit steps, strided ones, a value standing still or one per
    position, with and without par."""
    n = 1001
    a = (rng.normal(0, 100, 2 * n) > 0 if dtype == np.bool_ else rng.integers(-50, 50, 2 * n)).astype(dtype)
    v = (rng.normal(0, 100, 2 * n) > 0 if dtype == np.bool_ else rng.integers(100, 200, 2 * n)).astype(dtype)
    m = rng.random(2 * n) < 0.5
    cases = [(a[:n], m[:n], v[:n]), (a[::2], m[::2], v[1::2]), (a[:n], m[:n], v[:1]), (a[::-2], m[:n], v[0])]
    for x, k, y in cases:
        before = x.copy()
        want = np.where(k, y, x)
        for par in [False, True]:
            src = PyExpr(x) if dtype != np.str_ else PyExpr(x.tolist())
            val = y if dtype != np.str_ else (y.tolist() if np.ndim(y) else str(y))
            got = ev(src.put_mask(k, val, par=par))
            assert got.tolist() == want.tolist()
        assert np.array_equal(x, before)  # never written


def test_put_mask_inplace():
    e = PyExpr(np.array([1.0, 2.0, 3.0]))
    older = e * 1.0
    assert e.put_mask([True, False, False], 9.0, inplace=True) is None
    np.testing.assert_array_equal(ev(e), [9.0, 2.0, 3.0])
    np.testing.assert_array_equal(ev(older), [1.0, 2.0, 3.0])
    f = PyExpr(np.array([1.0, 2.0]))
    g = f.put_mask([True, True], 0.0)
    np.testing.assert_array_equal(ev(g), [0.0, 0.0])
    np.testing.assert_array_equal(ev(f), [1.0, 2.0])


@pytest.mark.parametrize(
    "arr, mask, value, kw, match",
    [
        ([1, 2, 3], [True, False, True], [10, 20, 30, 40], {}, "number of value are not equal to number of true mask"),
        ([1, 2, 3], [True, False, True, False], [10, 20], {}, "the mask has 4 entries but the array has 3"),
        ([1, 2, 3], [True, True], [8, 9], {}, "the mask has 2 entries"),
        (np.zeros((3, 2)), [True, False, True], [5, 6], {}, "does not broadcast to the array's shape"),
        (np.zeros((3, 4)), [True, False, True], [5, 6], {"axis": 1}, "written along axis 0, not axis 1"),
        (np.zeros((3, 4)), [True, False, True], [5, 6], {"axis": -1}, "written along axis 0, not axis -1"),
        ([1.0, 2.0], [True, False], ["x"], {}, 'invalid float literal: "x"'),
        ([1, 2, 3], np.ones((2, 2), bool), [8, 9], {}, "ShapeError/IncompatibleShape"),
        (np.array([1, 2], dtype=np.int32), [True, False], np.array([2**40, 1]), {}, "out of range for I32"),
        (np.array([1, 2]), [True, False], 1e30, {}, "out of range for I64"),
        (np.array([1, 2]), [True, False], np.nan, {}, "NaN is out of range for I64"),
        (np.array([1, 2]), [True, False], [2**63], {}, None),
        # an axis past the array's is refused whether or not a list of values is read along it
        (np.zeros((3, 2)), [True, False], 5.0, {"axis": 7}, r"^put_mask: axis 7 is out of bounds for array of dimension 2$"),
        (np.asfortranarray(np.ones((3, 2)))[::-1], np.array([[True], [False], [True]]), [np.nan], {"axis": -3},
         r"^put_mask: axis -3 is out of bounds for array of dimension 2$"),
        (np.array([1.0, -0.0, np.inf]), [True, False, True], [5.0, 6.0], {"axis": 1},
         r"^put_mask: axis 1 is out of bounds for array of dimension 1$"),
        (np.array(5.0), True, 8.0, {"axis": 1}, r"^put_mask: axis 1 is out of bounds for array of dimension 0$"),
    ],
)
def test_put_mask_errors(arr, mask, value, kw, match):
    a = np.array(arr)
    before = a.copy()
    # named once, like every other operation, whichever step refused the call
    with pytest.raises(ValueError, match="^put_mask: (?!put_mask)") as info:
        ev(PyExpr(a).put_mask(mask, value, **kw))
    assert re.search(match or "out of range", str(info.value)), str(info.value)  # (2**63 becomes a float)
    assert same_bits(a, before)
    # the same through the receiver itself
    e = PyExpr(a)
    e.put_mask(mask, value, inplace=True, **kw)
    with pytest.raises(ValueError, match="^put_mask: "):
        ev(e)


def test_put_mask_argument_errors():
    with pytest.raises(TypeError, match="argument 'inplace'"):
        PyExpr([1.0]).put_mask([True], 1.0, inplace=1)
    with pytest.raises(OverflowError):
        PyExpr([1.0]).put_mask([True], 1.0, axis=2**40)
    with pytest.raises(TypeError, match="Cast to this dtype is unimplemented"):
        ev(PyExpr([1.0]).put_mask([object()], 1.0))


# ---------------------------------------------------------------- if_then, copy

def test_if_then():
    e = PyExpr(np.array([1.0, 2.0, 3.0]))
    np.testing.assert_array_equal(ev(e.if_then(True, np.ones((2, 2)))), np.ones((2, 2)))
    np.testing.assert_array_equal(ev(e.if_then(False, np.ones((2, 2)))), [1.0, 2.0, 3.0])
    np.testing.assert_array_equal(ev(e.if_then([True], [9])), [9])
    np.testing.assert_array_equal(ev(e.if_then(np.array([0]), [9])), [1.0, 2.0, 3.0])
    # a branch that is not taken is not evaluated
    np.testing.assert_array_equal(ev(e.if_then(False, PyExpr([1.0]).select(5))), [1.0, 2.0, 3.0])
    with pytest.raises(ValueError, match="out of bounds"):
        ev(e.if_then(True, PyExpr([1.0]).select(5)))
    with pytest.raises(ValueError, match="ShapeError/IncompatibleShape"):
        ev(e.if_then(np.ones((1, 1), bool), 1.0))
    with pytest.raises(ValueError, match="empty"):
        ev(e.if_then(np.zeros(0, bool), 1.0))


@pytest.mark.parametrize(
    "con, taken",
    [(True, True), (False, False), (np.array(True), True), (np.array([False]), False), ([1], True),
     (np.array([1.0]), True), (PyExpr(np.array([3.0])) > 2, True), (PyExpr(np.array([3.0, 1.0])).sum() < 2, False)],
    ids=repr,
)
def test_if_then_decides_by_one_element(con, taken):
    e = PyExpr(np.array([1.0, 2.0, 3.0]))
    np.testing.assert_array_equal(ev(e.if_then(con, [9])), [9] if taken else [1.0, 2.0, 3.0])


@pytest.mark.parametrize(
    "con",
    [[True, False], [False, True], np.array([0, 1]), np.ones(3, bool), np.zeros((2, 2), bool),
     PyExpr(np.array([3.0, 1.0])) > 2, PyExpr(np.arange(6.0).reshape(2, 3)) > 9],
    ids=repr,
)
def test_if_then_refuses_a_condition_of_several_elements(con):
    # numpy refuses the truth value of such an array; reading its first element would ignore the rest
    with pytest.raises(ValueError, match="truth value of an array with more than one element is ambiguous"):
        ev(PyExpr(np.array([1.0, 2.0])).if_then(con, [9]))


def test_copy_detaches_and_keeps_the_layout():
    a = np.asfortranarray(np.arange(6.0).reshape(2, 3))
    c = PyExpr(a).copy().eval()
    a[0, 0] = 99.0
    assert c.view[0, 0] == 0.0 and c.view.flags.f_contiguous and c.is_owned()
    s = np.arange(12.0).reshape(4, 3)[::2]
    assert PyExpr(s).copy().eval().view.flags.c_contiguous


def test_module_exports_in_order():
    assert vornix.__all__[:10] == ["PyExpr", "PyDataDict", "expr_register", "concat", "stack", "eval_exprs",
                                   "eval_dicts", "where_", "full", "arange"]


def test_object_elements_are_shared_and_released():
    import gc
    import sys

    obj = object()
    a = np.empty((3, 4), dtype=object)
    a[:] = obj
    base = sys.getrefcount(obj)
    for par in [False, True]:
        got = ev(PyExpr(a).filter([True, False, True, True], axis=1, par=par))
        assert got.shape == (3, 3) and all(x is obj for x in got.ravel())
        assert sys.getrefcount(obj) == base + 9
        del got
        gc.collect()
        assert sys.getrefcount(obj) == base
    got = ev(PyExpr(a).select([0, 0], axis=0))
    assert got.shape == (2, 4) and sys.getrefcount(obj) == base + 8
    del got
    assert sys.getrefcount(obj) == base


def test_object_buffers_give_back_every_reference_when_freed():
    # An engine buffer of objects is freed through the numpy array viewing it,
    # or inside the engine (on pool threads with par=True).
    import gc
    import sys
    import weakref

    class Cell:
        pass

    for par in [False, True]:
        cells = [Cell() for _ in range(5000)]
        refs = [weakref.ref(c) for c in cells]
        shared = object()
        base = sys.getrefcount(shared)
        a = np.empty((2, 5000), dtype=object)
        a[0] = cells
        a[1] = shared
        a[1, :10] = None
        keep = np.ones(5000, dtype=bool)
        keep[1::2] = False
        got = PyExpr(a).filter(keep, axis=1, par=par).eval().view
        assert got.shape == (2, 2500) and got[1, 0] is None and got[1, 5] is shared
        kept = got[0, 1]
        del a, cells, got
        gc.collect()
        assert sys.getrefcount(shared) == base
        assert kept is refs[2]() and sum(r() is not None for r in refs) == 1
        # intermediates freed inside one evaluation
        a = np.array([[shared] * 1000] * 3, dtype=object)
        got = ev(PyExpr(a).filter(keep[:1000], axis=1, par=par).select([2, 0], axis=0))
        assert got.shape == (2, 500) and got[1, 0] is shared
        del a, got
        gc.collect()
        assert sys.getrefcount(shared) == base


def test_integer_arrays_come_back_whole_from_dropna():
    i = np.arange(12).reshape(3, 4)
    for axis in [0, 1, -1]:
        for how in ["any", "all"]:
            np.testing.assert_array_equal(ev(PyExpr(i).dropna(axis=axis, how=how)), i)


def test_select_by_left_join_positions_marks_unmatched_rows():
    keys = PyExpr(np.array([3, 1, 9]))
    idx = keys._get_left_join_idx(None, [PyExpr(np.array([1, 3]))])  # [1, 0, None]
    names = PyExpr(np.array(["one", "three"]))
    assert ev(names.select(idx)).tolist() == ["three", "one", "None"]
    assert ev(PyExpr(np.array([1.5, 3.5])).select(idx)).tolist()[:2] == [3.5, 1.5]
    assert np.isnan(ev(PyExpr(np.array([1.5, 3.5])).select(idx))[2])
    with pytest.raises(ValueError, match="a missing position has no value in an array of Usize"):
        ev(PyExpr(np.array([1.0, 3.0])).cast("usize").select(idx))


# Calls with par share their walk over the pool only from 1 MiB and 2**17
# elements (smaller ones walk on the caller): these inputs are past that, so
# the pieces the pool hands out are checked against numpy and one core.
LARGE = {"1-d": (400_001,), "C panel": (700, 401)}
LARGE_CASES = {
    "fillna value": (lambda e, p: e.fillna(value=0.5, par=p), lambda a: np.where(np.isnan(a), 0.5, a)),
    "fillna ffill": (lambda e, p: e.fillna("ffill", axis=0, par=p),
                     lambda a: pd.DataFrame(a.reshape(a.shape[0], -1)).ffill().to_numpy().reshape(a.shape)),
    "clip": (lambda e, p: e.clip(-1.25, 2.5, par=p), lambda a: np.clip(a, -1.25, 2.5)),
    "where_": (lambda e, p: e.where_(PyExpr(np.isfinite(e.eval().view) & (e.eval().view > 0)), -1.0, par=p),
               lambda a: np.where(np.isfinite(a) & (a > 0), a, -1.0)),
    "put_mask": (lambda e, p: PyExpr(e.eval().view.copy()).put_mask(e.eval().view > 1, 9.0, par=p),
                 lambda a: np.where(a > 1, 9.0, a)),
    "cumsum": (lambda e, p: e.cumsum(axis=0, par=p),
               lambda a: pd.DataFrame(a.reshape(a.shape[0], -1)).cumsum().to_numpy().reshape(a.shape)),
    "count_value": (lambda e, p: e.count_value(0.5, axis=0, par=p), lambda a: (a == 0.5).sum(axis=0)),
    "any": (lambda e, p: (e > 5).any(axis=0, par=p), lambda a: (a > 5).any(axis=0)),
    "filter": (lambda e, p: e.filter(PyExpr(np.arange(e.eval().view.shape[0]) % 3 != 1), axis=0, par=p),
               lambda a: a[np.arange(a.shape[0]) % 3 != 1]),
}


@pytest.mark.parametrize("name", sorted(LARGE_CASES))
@pytest.mark.parametrize("shape", sorted(LARGE), ids=str)
def test_large_inputs_shared_by_the_pool_match_numpy_and_one_core(name, shape):
    call, want = LARGE_CASES[name]
    a = data(LARGE[shape]).round(1)
    for label, arr in {"c": a, "f": np.asfortranarray(a), "reversed": a[::-1]}.items():
        with np.errstate(invalid="ignore"):  # inf - inf in the oracle's sums
            ref = want(arr)
        seq, par = ev(call(PyExpr(arr), False)), ev(call(PyExpr(arr), True))
        assert same_bits(seq, par), (label,)
        np.testing.assert_allclose(np.asarray(seq, dtype=float), np.asarray(ref, dtype=float), rtol=1e-12, atol=1e-9,
                                   err_msg=label)
