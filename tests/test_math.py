"""Element-wise mathematics, rounding, predicates, abs and sign, count_value,
all / any and the distribution functions, against numpy and scipy on random
data with missing values, across element types and memory layouts."""
import math
import warnings

import numpy as np
import pytest
import scipy.special as sp
from scipy import stats

from conftest import in_both_walks, in_every_width, layouts
from vornix import PyExpr

rng = np.random.default_rng(16)


def same_bits(x, y):
    x, y = np.asarray(x), np.asarray(y)
    return x.dtype == y.dtype and x.shape == y.shape and np.ascontiguousarray(x).tobytes() == np.ascontiguousarray(y).tobytes()


def scalar(e):
    """The value of an expression that evaluates to a 0-d array."""
    return np.asarray(e.eval().view)[()]


def quiet(f):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)
        return f()


def sample(shape=(7, 11), lo=-3.0, hi=3.0):
    """Doubles with NaN, both infinities and both zeros."""
    a = rng.uniform(lo, hi, shape)
    flat = a.reshape(-1)
    flat[rng.random(flat.size) < 0.1] = np.nan
    flat[:6] = [np.inf, -np.inf, 0.0, -0.0, 1.0, -1.0]
    return a


# The input element types reachable from Python: (name, numpy data -> PyExpr, values as doubles).
def as_f64(a):
    return PyExpr(a), a


def as_f32(a):
    b = a.astype(np.float32)
    return PyExpr(b), b.astype(np.float64)


def as_i64(a):
    b = np.nan_to_num(a * 10, nan=0, posinf=7, neginf=-7).astype(np.int64)
    return PyExpr(b), b.astype(np.float64)


def as_i32(a):
    b = np.nan_to_num(a * 10, nan=0, posinf=7, neginf=-7).astype(np.int32)
    return PyExpr(b), b.astype(np.float64)


def as_usize(a):
    b = np.abs(np.nan_to_num(a * 10, nan=0, posinf=7, neginf=-7)).astype(np.int64)
    return PyExpr(b).cast("usize"), b.astype(np.float64)


def as_opt_f64(a):
    flat = a.reshape(-1)
    return PyExpr([None if np.isnan(x) else float(x) for x in flat]), flat


def as_opt_i64(a):
    flat = a.reshape(-1)
    ints = [None if np.isnan(x) else int(np.clip(x * 10, -99, 99)) for x in flat]
    return PyExpr(ints), np.array([np.nan if v is None else v for v in ints], dtype=np.float64)


TYPES = {"f64": as_f64, "f32": as_f32, "i64": as_i64, "i32": as_i32, "usize": as_usize,
         "opt_f64": as_opt_f64, "opt_i64": as_opt_i64}

# method -> numpy reference on doubles, exact (bitwise) or not
FUNCTIONS = {
    "sqrt": (np.sqrt, True), "cbrt": (np.cbrt, False), "exp": (np.exp, False), "exp2": (np.exp2, False),
    "exp_m1": (np.expm1, False), "ln": (np.log, False), "ln_1p": (np.log1p, False), "log2": (np.log2, False),
    "log10": (np.log10, False), "sin": (np.sin, False), "cos": (np.cos, False), "tan": (np.tan, False),
    "asin": (np.arcsin, False), "acos": (np.arccos, False), "atan": (np.arctan, False),
    "ceil": (np.ceil, True), "floor": (np.floor, True), "trunc": (np.trunc, True),
    "fract": (lambda x: x - np.trunc(x), True),
}


def check_close(got, want, exact):
    assert got.dtype == np.float64 and got.shape == want.shape
    if exact:
        # NaN payloads are the library's business: compare NaN-ness, then bits
        assert np.array_equal(np.isnan(got), np.isnan(want))
        ok = ~np.isnan(want)
        assert same_bits(got[ok], want[ok])
    else:
        np.testing.assert_allclose(got, want, rtol=2e-15, atol=0, equal_nan=True)
        assert np.array_equal(np.signbit(got[got == 0]), np.signbit(want[got == 0]))


@pytest.mark.parametrize("method", FUNCTIONS)
@pytest.mark.parametrize("ty", TYPES)
def test_functions_match_numpy_on_every_type(method, ty):
    e, x = TYPES[ty](sample())
    ref, exact = FUNCTIONS[method]
    got = getattr(e, method)().eval().view
    check_close(np.asarray(got).reshape(-1), quiet(lambda: ref(x.reshape(-1))), exact)


@pytest.mark.parametrize("method", ["sqrt", "exp", "floor", "fract"])
@pytest.mark.parametrize("layout", ["c", "f", "reversed", "strided"])
def test_functions_in_every_layout(method, layout):
    a = sample((6, 9))
    v = layouts(a)[layout]
    ref, exact = FUNCTIONS[method]
    got = getattr(PyExpr(v), method)().eval().view
    check_close(got, quiet(lambda: ref(v)), exact)
    if layout in ("c", "f", "reversed"):
        # a block of memory keeps its layout; a view with gaps becomes row-major
        assert got.strides == v.strides
    else:
        assert got.flags.c_contiguous


F32_EDGES = np.array([np.nan, np.inf, -np.inf, 0.0, -0.0, 1e-40, -1e-45, 3.4028235e38, -3.4028235e38, 1.0, -1.0,
                      88.7, -103.9, 0.5, 1e-8], dtype=np.float32)


@pytest.mark.parametrize("method", ["sqrt", "exp", "exp2", "asin", "acos", "ln", "sin", "cbrt", "atan", "floor",
                                    "norm_cdf"])
@pytest.mark.parametrize("n", [1, 7, 8, 15, 16, 17, 41, 4099])
def test_float32_cells_give_the_bits_of_their_doubles(method, n):
    # F32 cells are widened as they reach the kernel: every length around the
    # packs and the run loops, every layout and every width gives the bits the
    # same function gives the widened doubles, and numpy's values on them
    a = (rng.standard_normal(2 * n) * 4).astype(np.float32)
    a[rng.random(2 * n) < 0.1] = np.nan
    a[: min(len(F32_EDGES), 2 * n)] = F32_EDGES[: 2 * n]
    rng.shuffle(a)
    views = {"c": a[:n], "strided": a[::2], "reversed": a[n:][::-1], "0-d": a[0].reshape(()), "empty": a[:0]}
    if n == 4099:
        views["f"] = np.asfortranarray(a[:4098].reshape(2, 2049))
        views["rows"] = a[:4096].reshape(64, 64)[:, 3:]

    def run():
        return {k: np.asarray(getattr(PyExpr(v), method)().eval().view).copy() for k, v in views.items()}

    for got in in_every_width(run):
        for k, v in views.items():
            wide = v.astype(np.float64)
            assert same_bits(got[k], getattr(PyExpr(wide), method)().eval().view), k
            if method != "norm_cdf":
                ref, exact = FUNCTIONS[method]
                check_close(got[k], quiet(lambda: ref(wide)), exact)
            else:
                check_cdf(got[k], sp.ndtr(wide))


def test_the_input_is_not_written_and_the_result_is_new():
    a = sample()
    before = a.copy()
    e = PyExpr(a)
    out = e.sqrt().eval().view
    assert same_bits(a, before) and not np.shares_memory(out, a)


@pytest.mark.parametrize("method,values,expected", [
    ("sqrt", [-0.0, -1.0, np.inf], [-0.0, np.nan, np.inf]),
    ("cbrt", [-8.0, -0.0], [-2.0, -0.0]),
    ("exp", [710.0, -np.inf], [np.inf, 0.0]),
    ("exp2", [0.0, 1.0, -1.0, 10.0, np.nan, np.inf, -np.inf], [1.0, 2.0, 0.5, 1024.0, np.nan, np.inf, 0.0]),
    # e - 1 correctly rounded (the C library gives the double below)
    ("exp_m1", [0.0, -0.0, 1e-10, -np.inf, 1.0], [0.0, -0.0, 1.00000000005e-10, -1.0, float.fromhex("0x1.b7e151628aed3p+0")]),
    ("ln_1p", [1e-20, -1.0, -0.0], [1e-20, -np.inf, -0.0]),
    ("log10", [1.0, 0.0, -0.0, -1.0, np.inf], [0.0, -np.inf, -np.inf, np.nan, np.inf]),
    ("atan", [np.inf, -np.inf], [1.5707963267948966, -1.5707963267948966]),
    ("acos", [2.0, 1.0, 0.0, -1.0], [np.nan, 0.0, 1.5707963267948966, 3.141592653589793]),
    ("sin", [-0.0, np.inf], [-0.0, np.nan]),
    ("ceil", [-1.5, -0.5, -0.0, 0.3, 2.5], [-1.0, -0.0, -0.0, 1.0, 3.0]),
    ("floor", [-1.5, -0.5, 0.3, -2.5], [-2.0, -1.0, 0.0, -3.0]),
    ("trunc", [-0.7, 2.5, -2.5], [-0.0, 2.0, -2.0]),
    ("fract", [2.75, -2.75, -0.5, 3.0, -3.0, -0.0, 5e-324, np.inf], [0.75, -0.75, -0.5, 0.0, 0.0, 0.0, 5e-324, np.nan]),
])
def test_edge_values(method, values, expected):
    got = getattr(PyExpr(np.array(values)), method)().eval().view
    want = np.array(expected)
    assert np.array_equal(np.isnan(got), np.isnan(want))
    ok = ~np.isnan(want)
    assert same_bits(got[ok], want[ok]), (got, want)


def test_integers_are_converted_before_the_function():
    assert PyExpr(np.array([2**53 + 1], dtype=np.int64)).ceil().eval().view[0] == 2.0**53
    assert PyExpr(np.array([2**64 - 1], dtype=np.uint64).astype(np.int64)).cast("usize").log2().eval().view[0] == 64.0
    # F32 values are widened and computed in double precision
    got = PyExpr(np.array([0.1], dtype=np.float32)).exp().eval().view
    assert got.dtype == np.float64 and got[0] == math.exp(float(np.float32(0.1)))
    assert PyExpr(np.array([3, -2, 1024, -1075, -1074], dtype=np.int32)).exp2().eval().view.tolist() == \
        [8.0, 0.25, np.inf, 0.0, 5e-324]


@pytest.mark.parametrize("method", ["sqrt", "exp", "ln", "ceil", "fract", "cos"])
def test_none_in_nullable_integers_is_nan(method):
    # None has no value to stand for: every function gives NaN, as for a missing float
    got = getattr(PyExpr([None, 1, 4]), method)().eval().view
    assert np.isnan(got[0]) and not np.isnan(got[2])
    got = getattr(PyExpr([1, 2]), method)().eval().view
    want = getattr(PyExpr(np.array([1, 2])), method)().eval().view
    assert same_bits(got, want)


def test_log_with_a_base():
    x = np.array([1000.0, 8.0, 0.5, 0.0, -1.0, np.inf, np.nan, 1.0])
    for base in [10.0, 2, 0.5, 1.0, 0.0, np.inf, -2.0, np.nan]:
        got = PyExpr(x).log(base).eval().view
        with np.errstate(all="ignore"):
            want = np.array([math.log(v) if v > 0 else (-np.inf if v == 0 else np.nan) for v in x]) / \
                (math.log(base) if base > 0 else (-np.inf if base == 0 else np.nan))
        assert np.array_equal(np.isnan(got), np.isnan(want)) and same_bits(got[~np.isnan(want)], want[~np.isnan(want)])
    assert PyExpr(np.array([1000.0])).log(10).eval().view[0] == 2.9999999999999996
    assert same_bits(PyExpr(np.array([4.0])).log(base=2).eval().view, PyExpr(np.array([4.0])).log(2.0).eval().view)
    with pytest.raises(TypeError, match="argument 'base'"):
        PyExpr(x).log("2")


@pytest.mark.parametrize("dtype", ["Bool", "String", "DateTime"])
def test_unsupported_types_are_type_errors_at_evaluation(dtype):
    e = {"Bool": PyExpr(np.array([True])), "String": PyExpr(["a"]),
         "DateTime": PyExpr(np.array(["2020-01-01"], dtype="datetime64[ms]"))}[dtype]
    for method in ["sqrt", "floor", "is_nan", "sign"]:
        built = getattr(e, method)()
        with pytest.raises(TypeError, match="Not supported dtype in match_exprs"):
            built.eval()


def test_empty_and_zero_dimensional_inputs():
    for method in ["sqrt", "is_nan", "round"]:
        args = (1,) if method == "round" else ()
        out = getattr(PyExpr(np.zeros((0, 3))), method)(*args).eval().view
        assert out.shape == (0, 3)
        out = getattr(PyExpr(np.array(4.0)), method)(*args).eval().view
        assert np.ndim(out) == 0
    assert scalar(PyExpr(np.array(4.0)).sqrt()) == 2.0


def test_methods_document_themselves():
    assert PyExpr.sqrt.__doc__ == "Returns the square root of a number.\n\nReturns NaN if self is a negative number other than -0.0."
    assert PyExpr.asin.__doc__.startswith("Computes the arcsine of each element.")
    assert str(__import__("inspect").signature(PyExpr.log)) == "(self, /, base)"
    assert str(__import__("inspect").signature(PyExpr.round)) == "(self, /, precision)"
    assert str(__import__("inspect").signature(PyExpr.t_cdf)) == "(self, /, df, loc=None, scale=None)"
    assert str(__import__("inspect").signature(PyExpr.count_value)) == "(self, /, value, axis=0, par=False)"


# ---------------------------------------------------------------- predicates

PREDICATES = {"is_nan": np.isnan, "not_nan": lambda x: ~np.isnan(x), "is_finite": np.isfinite, "is_inf": np.isinf}


@pytest.mark.parametrize("method", PREDICATES)
@pytest.mark.parametrize("ty", TYPES)
def test_predicates_match_numpy_on_every_type(method, ty):
    e, x = TYPES[ty](sample())
    got = getattr(e, method)().eval().view
    assert got.dtype == np.bool_
    assert np.array_equal(np.asarray(got).reshape(-1), PREDICATES[method](x.reshape(-1)))


@pytest.mark.parametrize("dtype", [np.float64, np.float32, np.int64, np.int32])
@pytest.mark.parametrize("layout", ["c", "f", "reversed", "strided"])
def test_predicates_in_every_layout(layout, dtype):
    # F32 and integer cells that fill a block are tested in their own type;
    # the result is laid out as the F64 walk lays it out
    v64 = layouts(sample((5, 8)) * (1 if dtype in (np.float64, np.float32) else 1000))[layout]
    with np.errstate(invalid="ignore"):
        v = v64.astype(dtype) if dtype in (np.float64, np.float32) else np.nan_to_num(v64, posinf=7, neginf=-7).astype(dtype)
    v = layouts(v)[layout]
    for method, ref in PREDICATES.items():
        got = getattr(PyExpr(v), method)().eval().view
        assert np.array_equal(got, ref(v)), method
        if layout != "strided":
            assert got.strides == tuple(s // v.itemsize for s in v.strides), method


def test_predicates_at_every_start_and_length_in_both_walks():
    """Whole turns of 32 elements, their tails, any alignment; the vector and
    scalar walks agree with each other and with numpy."""
    x = sample((1, 300)).reshape(-1)

    def every_form():
        return [getattr(PyExpr(x[s:s + n]), method)().eval().view.tolist()
                for method in PREDICATES for s in range(4) for n in (5, 31, 32, 33, 64, 95, 296)]

    vector, scalar = in_both_walks(every_form)
    assert vector == scalar
    want = [PREDICATES[method](x[s:s + n]).tolist() for method in PREDICATES for s in range(4) for n in (5, 31, 32, 33, 64, 95, 296)]
    assert vector == want


def test_predicates_of_none_and_of_nan_bit_patterns():
    # None of any nullable type reads as NaN (nothing stops)
    assert PyExpr([None, 1]).is_nan().eval().view.tolist() == [True, False]
    assert PyExpr([None, 1]).not_nan().eval().view.tolist() == [False, True]
    assert PyExpr([None, 1]).is_finite().eval().view.tolist() == [False, True]
    assert PyExpr([None, 1]).is_inf().eval().view.tolist() == [False, False]
    bits = np.array([0x7FF8000000000000, 0xFFF8000000000001, 0x7FF0000000000001, 0x7FF0000000000000], dtype=np.uint64)
    x = bits.view(np.float64)
    assert PyExpr(x).is_nan().eval().view.tolist() == [True, True, True, False]
    with np.errstate(invalid="ignore"):
        x32 = x.astype(np.float32)
    assert PyExpr(x32).is_inf().eval().view.tolist() == [False, False, False, True]


# ---------------------------------------------------------------- rounding

def ref_round(x, p):
    """The rounding rule in numpy: halves away from zero on the product with 10^p."""
    s = 10.0 ** p
    with np.errstate(all="ignore"):
        y = x * s
        r = np.trunc(y + np.copysign(0.49999999999999994, y)) / s
    keep = ~(np.abs(y) < 2.0**53) if p >= 10 else (np.isinf(y) & ~np.isinf(x))
    return np.where(keep, x, r)


@pytest.mark.parametrize("p", [0, 1, 2, 3, 7, 9, 10, 12, 15, 22])
def test_round_matches_the_rule_bit_for_bit(p):
    x = np.concatenate([rng.normal(0, 1, 300) * 10.0 ** rng.integers(-12, 12, 300),
                        rng.integers(-999, 999, 100) / 8.0, [0.0, -0.0, np.nan, np.inf, -np.inf, 1e300, -1e300]])
    for layout, v in layouts(x).items():
        got = PyExpr(v).round(p).eval().view
        assert same_bits(np.nan_to_num(got, nan=7.0), np.nan_to_num(ref_round(v, p), nan=7.0)), layout


@pytest.mark.parametrize("p,values,expected", [
    (0, [0.5, -0.5, 1.5, 2.5, -2.5, 0.49999999999999994, 4503599627370497.0, 0.3, -0.3],
     [1.0, -1.0, 2.0, 3.0, -3.0, 0.0, 4503599627370497.0, 0.0, -0.0]),
    (1, [0.15, 1.45, 0.05, 0.25, -0.05, -0.04], [0.2, 1.5, 0.1, 0.3, -0.1, -0.0]),
    (2, [2.675, 1.005, 0.125, 0.045, 1234.5678, -1234.5678], [2.68, 1.0, 0.13, 0.05, 1234.57, -1234.57]),
    (9, [1.5e-9, 2.5e-9, 1e-10, 1.7e299], [2e-9, 3e-9, 0.0, 1.7e299]),
    (7, [-419237541.528662], [-419237541.5286621]),
    # a product that overflows leaves the value unchanged
    (9, [1e300, -1e300], [1e300, -1e300]),
    (1, [1.7976931348623157e308], [1.7976931348623157e308]),
    # tens, hundreds: halves away from zero
    (-1, [15.0, -25.0, 14.9], [20.0, -30.0, 10.0]),
    (-2, [1234.5, -50.0, 49.0], [1200.0, -100.0, 0.0]),
])
def test_round_edge_values(p, values, expected):
    got = PyExpr(np.array(values)).round(p).eval().view
    assert same_bits(got, np.array(expected)), (got, expected)


def whole_number_edges():
    """Doubles where rounding to a whole number can go wrong: halves, both
    sides of 2^52 and 2^53, subnormals, both zeros, infinities and NaN with
    payloads and either sign (one of them signalling), among random values."""
    big = 2.0**52
    edges = [0.5, -0.5, 1.5, -2.5, 0.49999999999999994, -0.49999999999999994, 1 - 2**-53, -(1 - 2**-53),
             big - 0.5, -(big - 0.5), big - 1.5, big, -big, big + 1, 2.0**53 - 1, 2.0**53, 1e300, -1e300,
             5e-324, -5e-324, 2.2250738585072014e-308, 0.0, -0.0, np.inf, -np.inf, 3.0, -3.0]
    nans = np.array([0x7FF8000000000000, 0xFFF8000000000001, 0x7FF0000000000123, 0x7FF8DEADBEEF0000],
                    dtype=np.uint64).view(np.float64)
    mixed = rng.uniform(-5, 5, 194) * 10.0 ** rng.integers(-3, 17, 194)
    return np.concatenate([edges, nans, mixed, np.trunc(mixed) + 0.5])


WHOLE_NUMBER_CASES = {
    "floor": (lambda e: e.floor(), np.floor),
    "ceil": (lambda e: e.ceil(), np.ceil),
    "trunc": (lambda e: e.trunc(), np.trunc),
    "fract": (lambda e: e.fract(), lambda x: x - np.trunc(x)),
    "round(0)": (lambda e: e.round(0), lambda x: ref_round(x, 0)),
    "round(2)": (lambda e: e.round(2), lambda x: ref_round(x, 2)),
    "round(12)": (lambda e: e.round(12), lambda x: ref_round(x, 12)),
    "round(-2)": (lambda e: e.round(-2), lambda x: np.where(np.isfinite(x), np.trunc(x / 100 + np.copysign(0.49999999999999994, x / 100)) * 100, x)),
}


@pytest.mark.parametrize("case", WHOLE_NUMBER_CASES)
def test_whole_numbers_in_every_width_layout_and_tail(case):
    """The vector walks round as the scalar one does, bit for bit (NaN
    payloads included), in every layout and at every start and length of a
    pack's tail; and as numpy does on every value but NaN."""
    f, ref = WHOLE_NUMBER_CASES[case]
    x = whole_number_edges()
    rng.shuffle(x)

    def run(v):
        return np.ascontiguousarray(f(PyExpr(v)).eval().view)

    def every_form():
        out = [run(v).tobytes() for v in layouts(np.resize(x, (12, 36))).values()]
        out += [run(x[s:s + n]).tobytes() for s in range(4) for n in range(10)]
        return out

    vector, scalar = in_both_walks(every_form)
    assert vector == scalar
    got = run(x)
    want = quiet(lambda: ref(x))
    assert np.array_equal(np.isnan(got), np.isnan(want))
    ok = ~np.isnan(want)
    assert same_bits(got[ok], want[ok])
    if case in ("floor", "ceil", "trunc", "round(0)"):
        # a NaN comes back quiet, with its payload and sign
        quiet_bits = x[np.isnan(x)].view(np.uint64) | np.uint64(1 << 51)
        assert got[np.isnan(x)].view(np.uint64).tolist() == quiet_bits.tolist()


def test_round_with_many_places_stays_within_half_a_unit():
    x = np.concatenate([rng.normal(0, 1, 200) * 10.0 ** rng.integers(-30, 5, 200), [1e-300, -3e-310, 5e-324]])
    for p in [10, 11, 16, 23, 30, 100, 320, 400, 2**31 - 1]:
        got = PyExpr(x).round(p).eval().view
        for v, r in zip(x, got):
            # the double nearest to v rounded to p places: never further than half a unit
            # of that place (plus the rounding of the result itself)
            assert abs(r - v) <= 0.5 * 10.0 ** -min(p, 323) + 2 * np.spacing(abs(v)), (p, v, r)
            if abs(v) * 10.0 ** min(p, 300) >= 2**53:
                assert r == v
    # values too large to have decimals there come back as they are
    big = np.array([1.2345678901234567e10, 2.0**60, -3.3e200])
    assert same_bits(PyExpr(big).round(12).eval().view, big)
    assert same_bits(PyExpr(big).round(2**31 - 1).eval().view, big)


def test_round_where_the_scaled_value_is_just_integral():
    # x * 10^p between 2^52 and 2^53 is integral only because the product was
    # rounded: the result is that integer over 10^p, Python's own rounding
    # (both round the exact product to the nearest integer, ties to even)
    for p in [10, 12, 15, 16, 20, 22]:
        x = np.ldexp(rng.uniform(1.0, 2.0, 300), 52) / 10.0**p * rng.choice([-1.0, 1.0], 300)
        x = x[(np.abs(x) * 10.0**p >= 2**52) & (np.abs(x) * 10.0**p < 2**53)]
        x = np.concatenate([x, [-509386.63578126486]] if p == 10 else [x])
        want = [round(float(v), p) for v in x]
        for got in in_every_width(lambda: PyExpr(x).round(p).eval().view):
            assert got.tolist() == want, p


def test_round_with_far_negative_places():
    x = np.array([1.5e300, -2.5, 0.0, np.inf, np.nan])
    got = PyExpr(x).round(-400).eval().view
    assert got[:3].tolist() == [0.0, -0.0, 0.0] and np.signbit(got[1]) and got[3] == np.inf and np.isnan(got[4])
    assert PyExpr(np.array([1.23456e40])).round(-38).eval().view[0] == pytest.approx(1.23e40, rel=1e-15)


def test_round_converts_any_number_like_type():
    assert PyExpr(np.array([True, False])).round(0).eval().view.tolist() == [1.0, 0.0]
    assert PyExpr(["1.25", "-2.5"]).round(1).eval().view.tolist() == [1.3, -2.5]
    assert PyExpr(np.array([2**53 + 1])).round(3).eval().view[0] == 2.0**53
    got = PyExpr([1.25, None]).round(1).eval().view
    assert got[0] == 1.3 and np.isnan(got[1])
    got = PyExpr([1, None]).round(1).eval().view
    assert got[0] == 1.0 and np.isnan(got[1])
    f32 = PyExpr(np.array([2.675, 0.1], dtype=np.float32))
    assert f32.round(2).eval().view[0] == 2.67 and f32.round(1).eval().view[1] == 0.1
    with pytest.raises(ValueError, match="Parse string error"):
        PyExpr(["abc"]).round(1).eval()


def test_builtin_round_and_its_arguments():
    x = np.array([2.675, -1.5])
    assert same_bits(round(PyExpr(x), 2).eval().view, PyExpr(x).round(precision=2).eval().view)
    with pytest.raises(TypeError):
        round(PyExpr(x))
    with pytest.raises(OverflowError):
        PyExpr(x).round(2**31)
    with pytest.raises(TypeError, match="precision"):
        PyExpr(x).round(1.5)


# ---------------------------------------------------------------- abs and sign

@pytest.mark.parametrize("dtype", [np.float64, np.float32, np.int64, np.int32])
def test_abs_and_sign_keep_the_type(dtype):
    a = sample() * 50
    if np.issubdtype(dtype, np.integer):
        a = np.nan_to_num(a, nan=0, posinf=5, neginf=-5)
    x = a.astype(dtype)
    for layout, v in layouts(x).items():
        got = abs(PyExpr(v)).eval().view
        assert same_bits(got, np.abs(v)) or np.array_equal(got, np.abs(v), equal_nan=True), layout
        assert same_bits(got, PyExpr(v).abs().eval().view)
        s = PyExpr(v).sign().eval().view
        want = np.sign(v)
        if np.issubdtype(dtype, np.floating):
            # zeros keep their sign as +-1.0; NaN stays NaN
            want = np.where(v == 0, np.copysign(1.0, v), want).astype(dtype)
        assert s.dtype == dtype and np.array_equal(s, want, equal_nan=np.issubdtype(dtype, np.floating)), layout


def test_abs_and_sign_edges():
    assert PyExpr(np.array([-2**31], dtype=np.int32)).abs().eval().view[0] == -2**31
    assert PyExpr(np.array([-2**63], dtype=np.int64)).abs().eval().view[0] == -2**63
    got = PyExpr(np.array([-0.0, -np.inf, -np.nan])).abs().eval().view
    assert not np.signbit(got).any() and got[1] == np.inf
    s = PyExpr(np.array([np.nan, -np.nan, 0.0, -0.0])).sign().eval().view
    assert s.view(np.uint64)[:2].tolist() == [0x7FF8000000000000] * 2 and s[2:].tolist() == [1.0, -1.0]
    for e in [PyExpr(np.array([1], dtype=np.int64)).cast("usize"), PyExpr([1.0, None])]:
        with pytest.raises(TypeError, match="Not supported dtype"):
            e.abs().eval()


def sign_reference(x):
    """numpy's sign, but +-1.0 for the zeros of floats by their sign, NaN as the plain NaN."""
    if x.dtype.kind != "f":
        return np.sign(x)
    return np.where(np.isnan(x), np.nan, np.copysign(1.0, x)).astype(x.dtype)


@pytest.mark.parametrize("dtype", [np.float64, np.float32, np.int64, np.int32], ids=lambda t: t.__name__)
@pytest.mark.parametrize("n", [7, 31, 33, 65, 1003])
def test_abs_negation_and_sign_of_extremes_inside_the_vector_runs(dtype, n):
    """The ends of each type's range, zeros of either sign and NaN anywhere in
    runs that fill whole vectors and leave tails, at starts not aligned."""
    rs = np.random.default_rng(n)
    if dtype in (np.float64, np.float32):
        edges = np.array([np.nan, -np.nan, np.inf, -np.inf, 0.0, -0.0, 5e-324, -1e-45, 3.4e38, -1.7e308], np.float64)
        base = rs.normal(0, 1e3, n + 3)
    else:
        info = np.iinfo(dtype)
        edges = np.array([info.min, info.max, info.min + 1, 0, -1, 1], dtype)
        base = rs.integers(info.min, info.max, n + 3, dtype=dtype, endpoint=True)
    with np.errstate(all="ignore"):
        a = base.astype(dtype)
        a[rs.integers(0, n + 3, 3 * len(edges))] = np.resize(edges, 3 * len(edges)).astype(dtype)
    for layout, v in {**layouts(a), "offset": a[3:], "grid": a[: n // 7 * 7].reshape(7, -1).T}.items():
        with np.errstate(all="ignore"):
            wants = [np.abs(v), -v, sign_reference(v)]

        def every_form(v=v):
            return [abs(PyExpr(v)).value(), (-PyExpr(v)).value(), PyExpr(v).sign().value()]

        for got in in_both_walks(every_form):
            for g, w in zip(got, wants):
                assert g.dtype == w.dtype and np.ascontiguousarray(g).tobytes() == np.ascontiguousarray(w).tobytes(), layout


# ---------------------------------------------------------------- count_value

def count_ref(a, v, axis):
    return (a == v).sum(axis=axis).astype(np.int32)


@pytest.mark.parametrize("shape", [(40,), (9, 13), (4, 5, 6), (3, 2500)])
@pytest.mark.parametrize("layout", ["c", "f", "reversed", "strided"])
def test_count_value_matches_numpy(shape, layout):
    a = rng.integers(0, 4, shape).astype(np.float64)
    a[rng.random(shape) < 0.1] = np.nan
    v = layouts(a)[layout]
    for axis in range(-len(shape), len(shape)):
        for value in [1.0, 3]:
            want = count_ref(v, value, axis)
            for par in (False, True):
                r = PyExpr(v).count_value(value, axis=axis, par=par).eval()
                assert r.dtype == "I32" and np.array_equal(r.view, want), (axis, value, par)


# element type: (numpy array of small values, the value counted)
COUNT_TYPES = {
    "f64": (lambda a: np.where(a == 3, np.nan, a - 1.0), -0.0),
    "f32": (lambda a: np.where(a == 3, np.nan, a * 0.5).astype(np.float32), 0.5),
    "i64": (lambda a: a.astype(np.int64) - 1, 1),
    "i32": (lambda a: a.astype(np.int32), 2),
    "bool": (lambda a: a > 1, True),
}


@pytest.mark.parametrize("ty", COUNT_TYPES)
@pytest.mark.parametrize("layout", ["c", "f", "reversed", "strided"])
def test_count_value_of_long_lanes_of_every_plain_type(ty, layout):
    make, value = COUNT_TYPES[ty]
    a = make(rng.integers(0, 4, (3, 1001)))
    v = layouts(a)[layout]
    for axis in (0, 1):
        want = (v == value).sum(axis=axis)
        exprs = [PyExpr(v)] + ([PyExpr(v).cast("usize")] if ty == "i32" else [])
        for e in exprs:
            assert np.array_equal(e.count_value(value, axis=axis).eval().view, want), (axis, e)


@pytest.mark.parametrize("values,value,counts", [
    # floats: NaN matches nothing, -0.0 matches 0.0
    (np.array([1.0, np.nan, 1.0, 2.0]), 1.0, 2),
    (np.array([1.0, np.nan, 1.0, 2.0]), np.nan, 0),
    (np.array([0.0, -0.0]), 0.0, 2),
    # compared exactly: an integer array holds no 2.7, but 2.0 is 2
    (np.array([2, 3, 2], dtype=np.int64), 2.7, 0),
    (np.array([2, 3, 2], dtype=np.int64), 2.0, 2),
    (np.array([2, 3, 2], dtype=np.int32), 2**32 + 2, 0),
    (np.array([2**53 + 1, 2**53], dtype=np.int64), float(2**53), 1),
    # a bare Python float meets float32 as float32 (numpy's rule); a numpy float64 keeps its precision
    (np.array([0.1, 0.1], dtype=np.float32), 0.1, 2),
    (np.array([0.1, 0.1], dtype=np.float32), np.float64(0.1), 0),
    (np.array([0.5, 0.1], dtype=np.float32), 0.5, 1),
    (np.array([16777216.0], dtype=np.float32), 16777217, 0),
    # booleans: 1 and 0 are the truth values, other numbers match nothing
    (np.array([True, False, True]), 1, 2),
    (np.array([True, False, True]), False, 1),
    (np.array([True, False, True]), 2, 0),
    (np.array([True, False, True]), 0.5, 0),
])
def test_count_value_compares_exactly(values, value, counts):
    assert scalar(PyExpr(values).count_value(value)) == counts


def test_count_value_of_nullable_text_and_date_time_arrays():
    e = PyExpr([None, 5, None, 7])
    assert scalar(e.count_value([None])) == 2
    assert scalar(e.count_value(5)) == 1
    assert scalar(e.count_value(0)) == 0
    assert scalar(e.count_value(5.5)) == 0
    assert scalar(e.count_value(np.nan)) == 0
    f = PyExpr([None, np.nan, 2.0, None])
    assert [scalar(f.count_value(v)) for v in ([None], np.nan, 2.0, 2)] == [2, 0, 1, 1]
    # None counts nothing where nothing is missing
    assert scalar(PyExpr(np.array([1.0, np.nan])).count_value([None])) == 0
    s = PyExpr(["ab", "abc", "AB", "ab", "true", "1.5"])
    assert [scalar(s.count_value(v)) for v in ("ab", [True], 1.5, "x")] == [2, 1, 1, 0]
    assert scalar(PyExpr(["", "x", ""]).count_value("")) == 2
    t = np.array(["1970-01-01T00:00:00", "NaT", "1970-01-01T00:00:00.000001", "1970-01-01"], dtype="datetime64[us]")
    d = PyExpr(t)
    assert scalar(d.count_value(0)) == 2
    assert scalar(d.count_value(1)) == 1
    assert scalar(d.count_value("1970-01-01 00:00:00")) == 2
    assert scalar(d.count_value(PyExpr(t[:1]))) == 2
    # text read by the array's grammar
    assert scalar(PyExpr(np.array([2, 3])).count_value("3")) == 1
    with pytest.raises(ValueError, match="count_value: Parse string error"):
        PyExpr(np.array([2, 3])).count_value("x").eval()


def test_count_value_value_shapes_axes_and_types():
    a = np.arange(12.0).reshape(3, 4) % 5
    e = PyExpr(a)
    assert np.array_equal(e.count_value(np.array([3.0, 4.0])).eval().view, count_ref(a, 3.0, 0))
    with pytest.raises(ValueError, match="ShapeError/IncompatibleShape: incompatible shapes"):
        e.count_value(np.ones((1, 1))).eval()
    with pytest.raises(ValueError, match="empty"):
        e.count_value(np.array([])).eval()
    assert e.count_value(3.0, axis=1).eval().view.shape == (3,)
    for axis in (2, -3):
        with pytest.raises(ValueError, match="out of bounds"):
            e.count_value(3.0, axis=axis).eval()
    assert scalar(PyExpr(np.array(3.0)).count_value(3.0, axis=7)) == 1
    assert np.array_equal(PyExpr(np.zeros((0, 3))).count_value(0.0).eval().view, [0, 0, 0])
    assert PyExpr(np.zeros((0, 3))).count_value(0.0, axis=1).eval().view.shape == (0,)
    # a broadcast lane counts its element once per position
    b = np.broadcast_to(np.array([[1.0], [2.0]]), (2, 5))
    assert np.array_equal(PyExpr(b).count_value(1.0, axis=1).eval().view, [5, 0])
    with pytest.raises(TypeError, match="Not supported dtype"):
        PyExpr(np.array([object()], dtype=object)).count_value(1).eval()
    with pytest.raises(TypeError, match="par"):
        e.count_value(1, par=1)


def test_count_value_value_is_evaluated_under_the_context():
    value = PyExpr(np.array([1.0, 2.0])).sum()
    a = np.array([3.0, 1.0, 3.0])
    assert scalar(PyExpr(a).count_value(value)) == 2


# ---------------------------------------------------------------- all and any

@pytest.mark.parametrize("shape", [(40,), (9, 13), (4, 5, 6), (3, 2500), (70, 3), (40, 9000)])
@pytest.mark.parametrize("layout", ["c", "f", "reversed", "strided"])
def test_all_and_any_match_numpy(shape, layout):
    for p in (0.02, 0.5, 0.98):
        m = rng.random(shape) < p
        v = layouts(m)[layout]
        for axis in range(-len(shape), len(shape)):
            for par in (False, True):
                r = PyExpr(v).all(axis=axis, par=par).eval()
                assert r.dtype == "Bool" and np.array_equal(r.view, np.all(v, axis=axis))
                assert np.array_equal(PyExpr(v).any(axis=axis, par=par).eval().view, np.any(v, axis=axis))


def test_all_and_any_edges():
    assert np.array_equal(PyExpr(np.zeros((0, 3), bool)).all().eval().view, [True] * 3)
    assert np.array_equal(PyExpr(np.zeros((0, 3), bool)).any().eval().view, [False] * 3)
    assert PyExpr(np.zeros((3, 0), bool)).all().eval().view.shape == (0,)
    assert scalar(PyExpr(np.array(True)).all(axis=7))
    assert not scalar(PyExpr(np.array([], bool)).any())
    for axis in (2, -3):
        with pytest.raises(ValueError, match="out of bounds"):
            PyExpr(np.ones((2, 2), bool)).all(axis=axis).eval()
    # numpy bools holding bytes other than 0 and 1 are true
    raw = np.array([0, 2, 255, 1], dtype=np.uint8).view(np.bool_)
    assert scalar(PyExpr(raw).all()) == np.all(raw)
    assert scalar(PyExpr(raw[1:]).all())
    # numbers convert by their whole value: 0 and 1 only
    assert scalar(PyExpr(np.array([0.0, 1.0])).any())
    assert not scalar(PyExpr(np.array([0, 1], dtype=np.int64)).all())
    assert scalar(PyExpr(["true", "false"]).any())
    with pytest.raises(ValueError, match="^all: can not cast 2 to bool"):
        PyExpr(np.array([2.0])).all().eval()
    with pytest.raises(ValueError, match="can not cast 4294967296 to bool"):
        PyExpr(np.array([2**32], dtype=np.int64)).any().eval()
    with pytest.raises(ValueError, match="can not cast None to bool"):
        PyExpr([1.0, None]).all().eval()


def test_all_and_any_of_broadcast_lanes():
    b = np.broadcast_to(np.array([[True], [False]]), (2, 6))
    assert np.array_equal(PyExpr(b).all(axis=1).eval().view, [True, False])
    assert np.array_equal(PyExpr(b).any(axis=1).eval().view, [True, False])


# ---------------------------------------------------------------- distributions

def xs(n=2000, scale=3.0):
    x = np.concatenate([rng.normal(0, scale, n), rng.normal(0, scale * 20, n // 10), [0.0, np.inf, -np.inf]])
    x[rng.random(x.size) < 0.05] = np.nan
    return x


def check_cdf(got, want, rtol=1e-12):
    """Relative agreement; far in a tail (a value of e^-k) the exponent's own
    rounding grows the tolerance with k; values that scipy takes to 0 below
    the normal range may be subnormal."""
    assert got.dtype == np.float64 and got.shape == want.shape
    assert np.array_equal(np.isnan(got), np.isnan(want))
    g, w = got[~np.isnan(want)], want[~np.isnan(want)]
    tol = rtol * np.maximum(1.0, np.abs(np.log(np.maximum(w, 1e-320))) / 50)
    close = np.abs(g - w) <= tol * np.abs(w) + 1e-300
    assert np.all(close), np.max(np.abs(g - w) / np.maximum(np.abs(w), 1e-300))


@pytest.mark.parametrize("mean,std", [(None, None), (1.0, 2.0), (-3.0, 0.1), (100.0, 50.0)])
def test_norm_cdf_matches_scipy(mean, std):
    x = xs()
    got = PyExpr(x).norm_cdf(mean, std).eval().view
    z = np.abs((x - (mean or 0.0)) / (std or 1.0))
    # far in the tails the rounding of the standardised value itself is
    # amplified (about z^2 eps): the two ways of forming it differ there
    near = ~(z > 20)
    check_cdf(got[near], stats.norm.cdf(x, mean or 0.0, std or 1.0)[near])
    check_cdf(got[~near], stats.norm.cdf(x, mean or 0.0, std or 1.0)[~near], rtol=1e-9)
    assert PyExpr(np.array([0.0, np.inf, -np.inf, np.nan])).norm_cdf().eval().view.tolist()[:3] == [0.5, 1.0, 0.0]


@pytest.mark.parametrize("df", [0.3, 1, 2, 2.5, 5, 30, 50, 1e3, 1e6, 1e12])
@pytest.mark.parametrize("loc,scale", [(None, None), (1.5, 0.5)])
def test_t_cdf_matches_scipy(df, loc, scale):
    x = xs()
    k = (x - (loc or 0.0)) / (scale or 1.0)
    got = PyExpr(x).t_cdf(df, loc, scale).eval().view
    want = sp.stdtr(df, k)
    # scipy loses digits next to the location; there the density gives the value
    far = ~(np.abs(k) < 1e-3)
    check_cdf(got[far], want[far], rtol=1e-12)


@pytest.mark.parametrize("df", [0.3, 1, 2, 5, 40, 1e4])
def test_t_cdf_next_to_the_location(df):
    k = np.array([1e-300, -1e-200, 1e-12, -3e-9, 1e-7, -2e-6])
    got = PyExpr(k).t_cdf(df).eval().view
    # 1/2 plus the density at the location times k: exact to double precision this close
    density0 = 1.0 / (math.sqrt(df) * sp.beta(df / 2, 0.5))
    np.testing.assert_allclose(got, 0.5 + density0 * k, rtol=0, atol=1.2e-16)
    np.testing.assert_allclose(PyExpr(k).t_cdf(df).eval().view + PyExpr(-k).t_cdf(df).eval().view, 1.0, rtol=0, atol=2e-16)


def test_t_cdf_with_infinite_df_is_the_normal():
    x = xs()
    assert same_bits(PyExpr(x).t_cdf(np.inf, 1.0, 2.0).eval().view, PyExpr(x).norm_cdf(1.0, 2.0).eval().view)
    assert PyExpr(np.array([0.0])).t_cdf(5).eval().view[0] == 0.5
    assert PyExpr(np.array([1.0])).t_cdf(1).eval().view[0] == 0.75


@pytest.mark.parametrize("df1,df2", [(1, 1), (2, 2), (3, 7), (10, 0.5), (0.7, 20), (50, 80), (1e4, 3e4), (2, 1e6)])
def test_f_cdf_matches_scipy(df1, df2):
    x = np.abs(xs())
    x[:5] = [-1.0, -np.inf, 0.0, 1e-300, 1e300]
    got = PyExpr(x).f_cdf(df1, df2).eval().view
    want = np.where(x < 0, 0.0, sp.fdtr(df1, df2, np.maximum(x, 0)))  # scipy: NaN below 0
    check_cdf(got, want, rtol=1e-12)
    assert PyExpr(np.array([0, 1, 3], dtype=np.int64)).f_cdf(2, 2).eval().view.tolist() == [0.0, 0.5, 0.75]


@pytest.mark.parametrize("call,message", [
    (lambda e: e.norm_cdf(std=0), "standard deviation must be positive, got 0"),
    (lambda e: e.norm_cdf(std=-1.0), "standard deviation must be positive"),
    (lambda e: e.norm_cdf(mean=np.nan), "mean must be a number"),
    (lambda e: e.norm_cdf(std=np.nan), "standard deviation must be positive, got NaN"),
    (lambda e: e.t_cdf(0), "degrees of freedom must be positive, got 0"),
    (lambda e: e.t_cdf(-1), "degrees of freedom must be positive"),
    (lambda e: e.t_cdf(np.nan), "degrees of freedom must be positive, got NaN"),
    (lambda e: e.t_cdf(3, scale=0), "scale must be positive"),
    (lambda e: e.t_cdf(3, loc=np.nan), "location must be a number"),
    (lambda e: e.f_cdf(0, 1), "df1 must be finite and positive"),
    (lambda e: e.f_cdf(1, np.inf), "df2 must be finite and positive"),
    (lambda e: e.f_cdf(np.nan, 1), "df1 must be finite and positive"),
])
def test_bad_distribution_parameters_raise_value_error(call, message):
    for data in (np.array([0.5, 1.0]), np.zeros(0)):
        built = call(PyExpr(data))  # nothing is checked at the call
        with pytest.raises(ValueError, match=message):
            built.eval()


def test_distribution_parameters_from_expressions():
    x = np.array([-1.0, 0.5, 2.0])
    want = PyExpr(x).t_cdf(3).eval().view
    assert same_bits(PyExpr(x).t_cdf(np.array([3.0, 7.0])).eval().view, want)
    assert same_bits(PyExpr(x).t_cdf(PyExpr(np.array([1.0, 2.0])).sum()).eval().view, want)
    with pytest.raises(ValueError, match="ShapeError"):
        PyExpr(x).t_cdf(np.ones((1, 1))).eval()
    with pytest.raises(ValueError, match="df is an empty array"):
        PyExpr(x).t_cdf(np.array([])).eval()
    assert same_bits(PyExpr(x).f_cdf(np.array([2.0, 7.0]), 3).eval().view, PyExpr(x).f_cdf(2, 3).eval().view)
    with pytest.raises(ValueError, match="ShapeError"):
        PyExpr(x).f_cdf(np.ones((2, 1)), 3).eval()
    # the input type is checked before the parameters
    with pytest.raises(TypeError, match="Cast to this dtype is unimplemented"):
        PyExpr(np.array([object()], dtype=object)).t_cdf(0).eval()


def test_distributions_of_other_element_types():
    assert PyExpr(np.array([True, False])).norm_cdf().eval().view.tolist() == [stats.norm.cdf(1.0), 0.5]
    got = PyExpr([None, 1.0]).t_cdf(4).eval().view
    assert np.isnan(got[0]) and got[1] == PyExpr(np.array([1.0])).t_cdf(4).eval().view[0]
    assert PyExpr(["1.5"]).f_cdf(2, 2).eval().view[0] == pytest.approx(0.6, rel=1e-15)
    got = PyExpr([None, 2]).norm_cdf().eval().view
    assert np.isnan(got[0])
    a = np.asfortranarray(rng.normal(size=(4, 6)))
    out = PyExpr(a).norm_cdf().eval().view
    assert out.flags.f_contiguous and np.allclose(out, stats.norm.cdf(a), rtol=1e-14)


def chi2_limit(df1, df2, x):
    """The F distribution function's limit where one df is huge and the other not, a chi-square
    distribution function (mpmath), to 1 / df."""
    mp = pytest.importorskip("mpmath")
    mp.mp.prec = 100
    if df1 >= 1e100:  # d2 / (chi2(d2) x) -> P(chi2(d2) >= d2 / x)
        cdf = lambda v: mp.gammainc(df2 / 2, df2 / (2 * mp.mpf(v)), mp.inf, regularized=True)
    else:  # chi2(d1) / (d1 x) -> P(chi2(d1) <= d1 x)
        cdf = lambda v: mp.gammainc(df1 / 2, 0, df1 * mp.mpf(v) / 2, regularized=True)
    return np.array([cdf(v) if v > 0 else 0.0 for v in x], dtype=float)


@pytest.mark.parametrize("df1,df2,where_scipy_fails", [
    (1e300, 1, [10]), (1, 1e300, [3, 5]), (1e300, 1e300, []), (1e200, 1e-3, [0]), (3e155, 7e154, []),
    (1e-10, 1e-10, [5]),
])
def test_f_cdf_with_extreme_degrees_of_freedom(df1, df2, where_scipy_fails):
    # huge parameters give 0 or 1 where the density has no mass, never NaN;
    # d1 x / d2 out of the range of doubles leaves the value what it is
    x = np.array([1e300, 50.0, 3.0, 1e-300, 0.0, 5e-324, 1e-10, 0.5, 2.0, 30.0, 1e10, np.inf])
    got = PyExpr(x).f_cdf(df1, df2).eval().view
    assert not np.isnan(got).any()
    # scipy gives 0 or 1 where d1 x / d2 leaves the range of doubles, though the value is neither
    scipy_ok = np.ones(x.size, dtype=bool)
    scipy_ok[where_scipy_fails] = False
    check_cdf(got[scipy_ok], sp.fdtr(df1, df2, x[scipy_ok]), rtol=1e-10)
    if (df1 >= 1e100) != (df2 >= 1e100):
        check_cdf(got, chi2_limit(df1, df2, x), rtol=1e-10)
    if df1 == df2 == 1e-10:
        # z = d1 x / d2 underflows: I_z(a, a) = z^a / 2 to first order in a
        assert got[5] == pytest.approx(0.5 * np.exp(0.5e-10 * np.log(5e-324)), rel=1e-12)


@pytest.mark.parametrize("df1,df2", [(0.1, 1e4), (1e-3, 40), (0.5, 1e6)])
def test_f_cdf_next_to_zero_with_a_tiny_df(df1, df2):
    # a tiny df and a subnormal x: the small side of the incomplete beta is
    # the one computed directly (not 1 less a value next to 1, which went
    # negative), and the expansion is not handed a subnormal 1 - x
    mp = pytest.importorskip("mpmath")
    mp.mp.prec = 160
    x = np.array([5e-324, 1e-310, 1e-300, 1e-100])
    got = PyExpr(x).f_cdf(df1, df2).eval().view
    n1, n2 = mp.mpf(df1), mp.mpf(df2)
    want = np.array([mp.betainc(n1 / 2, n2 / 2, 0, n1 * v / (n1 * v + n2), regularized=True) for v in map(mp.mpf, x)],
                    dtype=float)
    check_cdf(got, want, rtol=1e-13)


@pytest.mark.parametrize("df", [1e-300, 0.01, 0.3, 1, 2, 5, 1e15, 1e308])
def test_t_cdf_with_extreme_degrees_of_freedom(df):
    x = np.array([-1e300, -50.0, -3.0, -1e-300, 0.0, 1e-10, 0.5, 2.0, 30.0, 1e300, np.inf, -np.inf, -1.5e154, 2e200])
    got = PyExpr(x).t_cdf(df).eval().view
    assert not np.isnan(got).any()
    # beyond |x| = 1e154, where x^2 overflows, scipy gives 0 and 1 even where
    # the tail holds a few percent (df = 0.01); there mpmath gives the value
    far = np.isfinite(x) & (np.abs(x) > 1e154)
    check_cdf(got[~far], sp.stdtr(df, x[~far]), rtol=1e-10)
    mp = pytest.importorskip("mpmath")
    mp.mp.prec = 100
    nu = mp.mpf(df)
    tails = [mp.betainc(nu / 2, 0.5, 0, nu / (nu + mp.mpf(v) ** 2), regularized=True) / 2 for v in x[far]]
    want = np.array([float(t if v < 0 else 1 - t) for t, v in zip(tails, x[far])])
    check_cdf(got[far], want, rtol=1e-10)


@pytest.mark.parametrize("call", [lambda e: e.exp(), lambda e: e.sin(), lambda e: e.log(3.0), lambda e: e.round(3),
                                  lambda e: e.norm_cdf(0.5, 2.0), lambda e: e.t_cdf(4.5), lambda e: e.f_cdf(3, 5),
                                  lambda e: e.is_inf(), lambda e: e.sign()])
def test_results_do_not_depend_on_the_layout(call):
    a = sample((6, 9)) * 2
    base = np.asarray(call(PyExpr(np.ascontiguousarray(a))).eval().view)
    for layout, v in layouts(a).items():
        got = np.asarray(call(PyExpr(v)).eval().view)
        assert same_bits(np.ascontiguousarray(got), base), layout


def test_round_of_date_times_reads_microseconds():
    t = np.array(["1970-01-01T00:00:01.234567", "NaT"], dtype="datetime64[us]")
    got = PyExpr(t).round(-3).eval().view
    assert got[0] == 1235000.0 and np.isnan(got[1])  # a missing date-time is missing, not -2^63


# Views with gaps: short rows gathered into blocks, long strided rows, rows
# read backwards; every reachable element type through its reader.
VIEWS = [((7, 11), np.s_[::2]), ((7, 11), np.s_[:, ::-3]), ((3, 300), np.s_[:, ::2]), ((3, 300), np.s_[::-1, 1:])]


@pytest.mark.parametrize("ty", TYPES)
@pytest.mark.parametrize("shape, index", VIEWS)
@pytest.mark.parametrize("method", ["sqrt", "floor"])
def test_every_type_in_views_with_gaps(ty, shape, index, method):
    e, x = TYPES[ty](sample(shape))
    view = e.reshape(list(shape))[index]
    want = quiet(lambda: FUNCTIONS[method][0](x.reshape(shape)[index]))
    got = getattr(view, method)().eval().view
    check_close(got, want, True)


def test_count_value_of_a_date_time_in_text_reads_its_display():
    # the value as text is its display, as a missing one is "NaT", not its
    # count of microseconds
    s = PyExpr(["2024-01-02 03:04:05.250", "1704164645250000", "NaT", "2024-01-02 03:04:05", "2024-01-02"])
    cases = [("2024-01-02T03:04:05.250", 1), ("NaT", 1), ("2024-01-02T03:04:05", 1), ("2024-01-02", 0),
             ("2024-01-02T03:04:05.000001", 0)]
    for v, n in cases:
        assert scalar(s.count_value(np.array([v], "datetime64[us]"))) == n, v


# The element-wise maths are shared out by the pool in pieces of whole blocks,
# a light pass from 1 MiB and the costlier functions from fewer elements
# (the t and F distributions from 1024): a large array gives the bits its
# slices give one by one (each slice below the size the pool takes).
SHARED_CALLS = {
    "exp": lambda e: e.exp(), "ln": lambda e: e.ln(), "sin": lambda e: e.sin(), "tan": lambda e: e.tan(),
    "cbrt": lambda e: e.cbrt(), "floor": lambda e: e.floor(), "round 2": lambda e: e.round(2),
    "is_nan": lambda e: e.is_nan(), "norm_cdf": lambda e: e.norm_cdf(), "t_cdf 5": lambda e: e.t_cdf(5),
    "f_cdf 3 7": lambda e: e.f_cdf(3, 7), "abs": lambda e: abs(e), "sign": lambda e: e.sign(),
    "cast f32": lambda e: e.cast("f32"), "cast i64": lambda e: e.cast("i64"),
}


@pytest.mark.parametrize("call", SHARED_CALLS)
@pytest.mark.parametrize("dtype", [np.float64, np.float32], ids=lambda t: t.__name__)
def test_large_inputs_shared_by_the_pool_keep_the_bits_of_their_slices(call, dtype):
    f = SHARED_CALLS[call]
    rs = np.random.default_rng(21)
    n = 600_000 + 4321
    x = (rs.standard_cauchy(n) * 3).astype(dtype)
    x[rs.random(n) < 0.05] = np.nan
    x[:6] = [np.inf, -np.inf, 0.0, -0.0, 1e-40, 1e30]
    if call == "cast i64":
        x = np.nan_to_num(np.clip(x, -1e15, 1e15), nan=0.0)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        whole = f(PyExpr(x)).value()
        step = 1_000
        parts = np.concatenate([f(PyExpr(x[i:i + step])).value() for i in range(0, n, step)])
        assert whole.dtype == parts.dtype
        assert whole.tobytes() == parts.tobytes()
        rev = np.ascontiguousarray(x[::-1])[::-1]
        assert f(PyExpr(rev)).value().tobytes() == whole.tobytes()
