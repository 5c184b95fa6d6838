"""cov and corr (Pearson and Spearman) along an axis against pandas on random
data with missing values, along every axis and memory layout, for every pair
of element types; bit-identical across layouts and par."""
import itertools

import numpy as np
import pandas as pd
import pytest

import vornix
from conftest import layouts
from oracles import same_bits
from oracles.reduce import pair_reference as reference, pandas_pair
from vornix import PyExpr

rng = np.random.default_rng(34)
METHODS = ["cov", "pearson", "spearman"]


def ev(e):
    return np.asarray(e.eval().view)


def op(a, b, method, **kw):
    if method == "cov":
        return PyExpr(a).cov(b, **kw)
    return PyExpr(a).corr(b, method=method, **kw)


def close(got, want, tol=1e-10):
    assert got.shape == np.shape(want)
    np.testing.assert_array_equal(np.isnan(got), np.isnan(want))
    np.testing.assert_allclose(got, want, rtol=tol, atol=tol * 1e-3)


def data(shape, nan_frac=0.15, offset=0.0):
    a = rng.normal(0, 2, shape) + offset
    a[rng.random(shape) < nan_frac] = np.nan
    if a.ndim >= 2:
        a[(slice(None),) * (a.ndim - 1) + (0,)] = np.nan  # lanes without valid pairs
    return a


def cases(shapes):
    out = []
    for shape in shapes:
        for axis in range(len(shape)):
            for ax in sorted({axis, axis - len(shape)}):
                for lay in ["c", "f", "reversed", "strided"]:
                    out.append((shape, ax, lay))
    return out


@pytest.mark.parametrize("shape, axis, lay", cases([(301,), (23, 9), (4, 5, 37), (600, 40)]))
@pytest.mark.parametrize("method", METHODS)
def test_matches_pandas_in_every_layout(shape, axis, lay, method):
    # far from zero: a one-pass formula would lose most digits here
    a = data(shape, offset=1e6)
    b = 0.5 * (a - 1e6) + data(shape)
    want = reference(a, b, method, axis)
    got = ev(op(layouts(a)[lay], layouts(b)[lay], method, axis=axis))
    close(got, want, 1e-9)
    assert same_bits(got, ev(op(a, b, method, axis=axis)))  # the layout never shows
    assert same_bits(got, ev(op(layouts(a)[lay], layouts(b)[lay], method, axis=axis, par=True)))
    stable = ev(op(layouts(a)[lay], layouts(b)[lay], method, axis=axis, stable=True))
    close(stable, want, 1e-9)
    assert same_bits(stable, ev(op(a, b, method, axis=axis, stable=True, par=True)))


@pytest.mark.parametrize("lanes", [2, 15, 16, 17, 31, 33, 49, 63, 65, 81, 130])
@pytest.mark.parametrize("method", ["cov", "pearson"])
def test_neighbouring_lanes_read_together(lanes, method):
    # lanes strided in memory but next to each other are summed side by side
    # in groups: every count of lanes left over in the last group counts
    a = data((300, lanes), offset=10.0)
    b = 0.5 * a + data((300, lanes))
    got = ev(op(a, b, method))
    close(got, reference(a, b, method, 0))
    assert same_bits(got, ev(op(np.asfortranarray(a), np.asfortranarray(b), method)))


DTYPES = [np.float32, np.float64, np.int32, np.int64]


def typed(values, dtype):
    v = np.asarray(values)
    if np.issubdtype(dtype, np.integer):
        return np.nan_to_num(v, nan=3).round().astype(dtype)
    return v.astype(dtype)


@pytest.mark.parametrize("ta, tb", list(itertools.product(DTYPES, DTYPES)))
@pytest.mark.parametrize("method", METHODS)
def test_every_pair_of_element_types(ta, tb, method):
    a = typed(data((30, 4)) * 5, ta)
    b = typed(data((30, 4)) * 5, tb)
    b[:, 1] = typed(a[:, 1].astype(float) * 2 + 1, tb)  # a related pair of lanes
    for axis in [0, 1]:
        got = ev(op(a, b, method, axis=axis))
        assert got.dtype == np.float64
        close(got, reference(a, b, method, axis), 1e-6 if np.float32 in (ta, tb) else 1e-10)
        assert same_bits(got, ev(op(np.asfortranarray(a), b[::-1][::-1], method, axis=axis, par=True)))
        # the result does not depend on which operand comes first
        swapped = ev(op(b, a, method, axis=axis))
        close(swapped, got, 1e-12)


@pytest.mark.parametrize(
    "a, b, axis, shape",
    [
        (np.ones((3, 4)), np.arange(4.0), 0, (4,)),
        (np.ones((3, 4)), np.arange(4.0), 1, (3,)),
        (np.arange(3.0)[:, None], np.arange(4.0)[None, :] ** 2, 1, (3,)),
        (np.arange(3.0)[:, None], np.arange(4.0)[None, :] ** 2, 0, (4,)),
        (np.array(2.0), np.arange(6.0).reshape(2, 3), 1, (2,)),
    ],
)
@pytest.mark.parametrize("method", METHODS)
def test_operands_are_broadcast(a, b, axis, shape, method):
    if np.ndim(a):  # (a 0-d a is a constant lane: kept at 2.0, whose mean numpy's reference takes exactly)
        a = a + rng.normal(size=np.shape(a))
    got = ev(op(a, b, method, axis=axis))
    assert got.shape == shape
    close(got, reference(a, b, method, axis), 1e-10)


@pytest.mark.parametrize("method", METHODS)
def test_zero_dimensional_and_empty_operands(method):
    assert np.isnan(ev(op(np.array(1.0), np.array(2.0), method, axis=7)))
    got = ev(op(np.ones((0, 3)), np.ones((0, 3)), method))
    assert got.shape == (3,) and np.isnan(got).all()
    assert ev(op(np.ones((3, 0)), np.ones((3, 0)), method, par=True)).shape == (0,)
    assert np.isnan(ev(op(np.ones((1, 5)), np.ones((1, 5)), method))).all()  # lanes of one position
    assert ev(op(np.arange(5.0), np.arange(5.0), method)).shape == ()


def _column_major(v):
    return v.flags.f_contiguous and not v.flags.c_contiguous


# (receiver, other, axis, column-major result): the result is laid out as the
# operands' lane starts lean, as an element-wise result of them would be
_F = np.asfortranarray
_ORDER_CASES = [
    ("f, f along the last axis", _F, _F, 2, True),
    ("f, f along the middle", _F, _F, 1, True),
    ("f, f along the first", _F, _F, 0, False),
    ("c, c", np.ascontiguousarray, np.ascontiguousarray, 1, False),
    ("c against f along the last axis", np.ascontiguousarray, _F, 2, True),
    ("c against f along the first", np.ascontiguousarray, _F, 0, False),
    ("f against c along the middle", _F, np.ascontiguousarray, 1, False),
    ("f against a broadcast row", _F, lambda a: a[:1], 2, True),
    # neighbouring lanes read together, their results a column apart
    ("c against lanes first", np.ascontiguousarray, lambda a: np.ascontiguousarray(a.transpose(1, 2, 0)).transpose(2, 0, 1), 1, True),
]


@pytest.mark.parametrize("name, lay_a, lay_b, axis, fortran", _ORDER_CASES, ids=[c[0] for c in _ORDER_CASES])
@pytest.mark.parametrize("method", METHODS)
@pytest.mark.parametrize("par", [False, True])
def test_result_memory_order_follows_the_operands(name, lay_a, lay_b, axis, fortran, method, par):
    a, b = data((6, 70, 5)), data((6, 70, 5))
    x, y = lay_a(a), lay_b(b)
    got = ev(op(x, y, method, axis=axis, par=par))
    assert _column_major(got) == fortran
    close(got, reference(a, y, method, axis))


@pytest.mark.parametrize(
    "method, a, b, want",
    [
        ("cov", [1.0, 2.0, np.nan, 4.0], [np.nan, 1.0, 2.0, 3.0], 2.0),
        ("cov", [1, 2, 3], [2, 4, 7], 2.5),
        ("cov", [1e8 + 1, 1e8 + 2, 1e8 + 3], [1e8 + 1, 1e8 + 2, 1e8 + 3], 1.0),  # no cancellation
        ("cov", np.array([10**9, 10**9 + 1, 10**9 + 2], dtype=np.int32), None, 1.0),  # wide centring sum
        ("cov", np.array([2**62, 2**62 + 2**11, 2**62 + 2**12], dtype=np.int64), None, 2.0**22),
        ("cov", [1.0, np.nan], [1.0, 2.0], np.nan),  # one valid pair
        ("cov", [1.7e308, 1.7e308, 0.0], [1e-10, 2e-10, 3e-10], -1.7e298 / 2),  # the sums overflow
        ("cov", [1.7e308, -1.7e308, 1.7e308], [0.0, 0.0, 0.0], 0.0),
        ("cov", [1e300, 2e300, np.inf], [1.0, 2.0, 3.0], np.nan),
        ("pearson", [1.0, 2.0, 3.0, 4.0], [1.0, 4.0, 9.0, 16.0], 0.9843740386976972),
        ("spearman", [1.0, 2.0, 3.0, 4.0], [1.0, 4.0, 9.0, 16.0], 1.0),
        ("pearson", [1.0, 2.0], [3.0, 1.0], -1.0),
        ("pearson", [1.0, 2.0, 3.0], [3.0, 2.0, 1.0], -1.0),
        ("pearson", [5.0, 5.0, 5.0], [1.0, 2.0, 3.0], np.nan),  # no spread
        ("pearson", [0.1] * 7, [1.0, 2.0, 3.0, 4.0, 5.0, 6.0, 7.0], np.nan),  # no spread, inexact mean
        ("spearman", [5.0, 5.0, 5.0], [1.0, 2.0, 3.0], np.nan),
        ("pearson", [1e-7, 2e-7, 3e-7], [1.0, 2.0, 3.0], 1.0),  # small values still correlate
        ("pearson", [1e300, 2e300, 3e300], [1.0, 2.0, 3.0], 1.0),  # squares overflow
        ("pearson", [0.0, 1e-300, 2e-300], [3.0, 2.0, 1.0], -1.0),  # squares underflow to zero
        ("pearson", [1.7e308, -1.7e308], [1e-300, 2e-300], -1.0),  # even the means overflow
        ("pearson", [1.0, 2.0, np.nan, 4.0], [2.0, 1.0, 5.0, 3.0], 0.6546536707079766),
        ("pearson", [1.0, 2.0, np.inf], [1.0, 2.0, 3.0], np.nan),
        ("spearman", [1.0, 2.0, np.inf], [1.0, 2.0, 3.0], 1.0),
        ("spearman", [1.0, 2.0, 2.0, 3.0], [1.0, 2.0, 3.0, 4.0], 0.9486832980505138),
        ("spearman", [-0.0, 0.0, 1.0], [1.0, 2.0, 3.0], 0.8660254037844387),  # -0 and +0 tie
        ("spearman", np.array([10, 20, 30, 40], dtype=np.int64), np.array([np.nan, 1, 3, 2], np.float32), 0.5),
        # ranks compare I64 values exactly, beyond what a double holds
        ("spearman", np.array([2**60 + 3, 2**60 + 1, 2**60 + 2], dtype=np.int64), [3.0, 1.0, 2.0], 1.0),
    ],
)
def test_cases(method, a, b, want):
    a = np.asarray(a)
    b = a if b is None else np.asarray(b)
    for stable in [False, True]:
        got = ev(op(a, b, method, stable=stable))
        if np.isnan(want):
            assert np.isnan(got)
        else:
            np.testing.assert_allclose(got, want, rtol=1e-14)


def test_far_from_zero_keeps_its_digits():
    # values around 1e9 with a spread of 1: exact references from the shifted data
    base = rng.normal(size=(5000, 3))
    a, b = base + 1e9, base[::-1] * 0.3 + base + 1e9
    want_cov = reference(base, base[::-1] * 0.3 + base, "cov", 0)
    want_corr = reference(base, base[::-1] * 0.3 + base, "pearson", 0)
    for stable in [False, True]:
        # what is left is the rounding of the inputs themselves (1e9 + x)
        close(ev(PyExpr(a).cov(b, stable=stable)), want_cov, 1e-8)
        close(ev(PyExpr(a).corr(b, stable=stable)), want_corr, 1e-8)
    ints = (base * 1000).round().astype(np.int64) + 4 * 10**15
    close(ev(PyExpr(ints).cov(ints)), reference(ints - 4 * 10**15, ints - 4 * 10**15, "cov", 0), 1e-13)


@pytest.mark.parametrize("scale", [1e290, 1e-290, 1e160, 1e-160])
def test_sums_beyond_the_double_range(scale):
    # the sums of squares overflow or sink into subnormals; the correlation
    # does not depend on the scale, so the unscaled data gives the answer
    base, other = data((40, 30)), data((40, 30))
    for axis in [0, 1]:
        want = reference(base, other, "pearson", axis)
        for lay in ["c", "f", "reversed"]:
            for stable in [False, True]:
                got = ev(PyExpr(layouts(base * scale)[lay]).corr(layouts(other)[lay], axis=axis, stable=stable))
                close(got, want, 1e-12)
                assert same_bits(got, ev(PyExpr(base * scale).corr(other, axis=axis, stable=stable, par=True)))
        # scaled by powers of two (exact): the sums of x overflow, the covariance does not
        u = 0.5 + 0.5 * np.abs(base) / np.nanmax(np.abs(base))
        got = ev(PyExpr(layouts(u * 2.0**1023)[lay]).cov(layouts(other * 2.0**-1000)[lay], axis=axis))
        close(got / 2.0**23, reference(u, other, "cov", axis), 1e-12)
    flat = np.full(5, 1.7e308)
    assert np.isnan(ev(PyExpr(flat).corr(np.arange(5.0))))  # no spread, even where sums overflow
    assert np.isnan(ev(PyExpr([1e300, 2e300, np.inf]).corr([1.0, 2.0, 3.0])))


@pytest.mark.parametrize("method", METHODS)
def test_many_lanes_split_over_the_pool(method):
    a, b = data((50, 2000)), data((50, 2000))
    for axis in [0, 1]:
        want = ev(op(a, b, method, axis=axis))
        assert same_bits(ev(op(a, b, method, axis=axis, par=True)), want)
        assert same_bits(ev(op(np.asfortranarray(a), np.asfortranarray(b), method, axis=axis, par=True)), want)
    got = vornix.eval_exprs([op(a, b, method, par=True), op(a, b, method, axis=1, par=True)])
    assert same_bits(got[0].view, ev(op(a, b, method)))


def test_corr_matches_pandas_corrwith():
    a, b = data((300, 12)), data((300, 12))
    da, db = pd.DataFrame(a), pd.DataFrame(b)
    close(ev(PyExpr(a).corr(b)), da.corrwith(db).to_numpy(), 1e-12)
    close(ev(PyExpr(a).corr(b, method="spearman")), da.corrwith(db, method="spearman").to_numpy(), 1e-12)


@pytest.mark.parametrize("method", ["pearson", "PEARSON", "Spearman", None])
def test_method_names(method):
    a, b = rng.normal(size=20), rng.normal(size=20)
    name = "pearson" if method is None else method.lower()
    np.testing.assert_allclose(ev(PyExpr(a).corr(b, method=method)), pandas_pair(a, b, name), rtol=1e-12)


def test_argument_and_operand_errors():
    a = np.ones((3, 4))
    with pytest.raises(ValueError, match="Not supported method: kendall in correlation"):
        PyExpr(a).corr(a, method="Kendall")
    with pytest.raises(TypeError, match="argument 'method'"):
        PyExpr(a).corr(a, method=1)
    for name in ["stable", "par"]:
        with pytest.raises(TypeError, match=f"argument '{name}'"):
            PyExpr(a).cov(a, **{name: 1})
    with pytest.raises(ValueError, match="IncompatibleShape in co_broadcast"):
        ev(PyExpr(a).corr(np.ones(3)))
    with pytest.raises(ValueError, match="out of bounds"):
        ev(PyExpr(a).cov(a, axis=2))
    with pytest.raises(ValueError, match="out of bounds"):
        ev(PyExpr(a).cov(a, axis=-3))
    for bad in [np.ones((3, 4), dtype=bool), PyExpr([[1.0, None, 2.0, 3.0]] * 3), PyExpr([["a"] * 4] * 3)]:
        e = PyExpr(bad).cov(a)  # builds
        with pytest.raises(TypeError, match="Not supported dtype"):
            ev(e)
        with pytest.raises(TypeError, match="Not supported dtype"):
            ev(PyExpr(a).corr(bad))
    failing = PyExpr(a).lstsq(np.ones(2)).params()  # evaluating other fails first
    with pytest.raises(ValueError, match="Invalid shape in least_squares"):
        ev(PyExpr(a).cov(failing))


@pytest.mark.parametrize(
    "method, a, b, want",
    [
        ("pearson", [1.0, 2.0, 3.0], [3.0, 2.0, 1.0], -1.0),
        ("pearson", [1.0, 2.0], [3.0, 1.0], -1.0),
        ("pearson", [0.1, 0.7, np.nan, 2.9, -4.3], [0.1, 0.7, 5.0, 2.9, -4.3], 1.0),
        ("spearman", [1.0, 2.0, 3.0, 4.0], [1.0, 4.0, 9.0, 16.0], 1.0),
        ("spearman", [1.0, 2.0, np.inf], [1.0, 2.0, 3.0], 1.0),
        ("spearman", [4.0, 3.0, 2.0, 1.0, 0.0], [0.0, 1.0, 4.0, 9.0, 16.0], -1.0),
    ],
)
def test_a_side_and_its_mirror_correlate_exactly(method, a, b, want):
    # exactly, as numpy's corrcoef gives it, not a unit in the last place short
    for stable in [False, True]:
        assert ev(op(np.array(a), np.array(b), method, stable=stable)) == want


@pytest.mark.parametrize("method", ["pearson", "spearman"])
def test_a_lane_and_its_image_correlate_within_one(method):
    # rounding took one lane in eight a unit past 1 in size; numpy clips there
    x = rng.normal(size=(40, 500))
    for y, sign in [(x, 1.0), (2.0 * x + 1.0, 1.0), (-3.0 * x + 7.0, -1.0), (1e-3 * x + 5.0, 1.0)]:
        for stable in (False, True):
            got = ev(op(x, y, method, stable=stable))
            assert not (np.abs(got) > 1.0).any()
            np.testing.assert_allclose(got, sign, rtol=1e-12)


@pytest.mark.parametrize("method", ["cov", "corr"])
def test_other_is_evaluated_before_the_receiver(method):
    # when both sides fail, the failure of `other` is the one raised
    a = np.ones((3, 4))
    receiver = PyExpr(a).ts_sum(2, axis=5)
    with pytest.raises(ValueError, match="ts_mean: axis 7"):
        ev(getattr(receiver, method)(PyExpr(a).ts_mean(2, axis=7)))
    with pytest.raises(ValueError, match="ts_sum: axis 5"):
        ev(getattr(receiver, method)(a))
