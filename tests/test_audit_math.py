"""Element-wise maths and the distribution functions at the edges of their
domains: F with a tiny degree of freedom where one argument of the incomplete
beta has left the normal range, the distribution functions' monotony over the
whole double range, and tables of special inputs of the logarithm to a base,
rounding, the predicates and the power against numpy and the C library."""
import numpy as np
import pytest

from conftest import in_both_walks, layouts
from test_math_accuracy import c_pow
from vornix import PyExpr

rng = np.random.default_rng(71)


def ev(e):
    return np.asarray(e.eval().view)


def f_cdf_exact(mp, d1, d2, v):
    """F(v; d1, d2) from mpmath: I_s(p, q) = s^p (1 - s)^q / (p B(p, q)) 2F1(p + q, 1; p + 1; s) on the
    side whose argument s is at most 1/2, the other as its complement, in enough digits for the
    complement of a value within a tiny degree of freedom of 1."""
    if v <= 0:
        return mp.mpf(0)
    small = min(d1, d2) / 2
    digits = 40 + (int(-mp.log10(small)) if small < 1 else 0)
    with mp.workdps(digits):
        x, n1, n2 = mp.mpf(v), mp.mpf(d1), mp.mpf(d2)
        z, y = n1 * x / (n1 * x + n2), n2 / (n1 * x + n2)
        a, b = n1 / 2, n2 / 2

        def side(s, t, p, q):  # I_s(p, q), t = 1 - s
            return mp.exp(p * mp.log(s) + q * mp.log(t) - mp.log(p) - mp.log(mp.beta(p, q))) * mp.hyp2f1(p + q, 1, p + 1, s)

        return +side(z, y, a, b) if z <= 0.5 else 1 - side(y, z, b, a)


# A df2 far below 1 with d1 x / d2 past 2^1000 (so 1 - z has underflowed):
# the probability is about df2 ln(d1 x / d2) / 2, and the complement of the
# large side left 0, 1e-14 or eight digits of it.  Next to it, 1 - z just
# below 2^-1000 with df1 / 2 from 15 up (where the expansion stopped), and
# the mirror: a tiny df1 with z below 2^-1000.
F_EDGE_CASES = [
    (1, 1e-300, 1e10), (1, 1e-300, 1e300), (1, 1e-300, 1.7e308), (0.5, 1e-300, 1e100), (1, 1e-100, 1e250),
    (1, 1e-30, 1e300), (3, 1e-10, 1e300), (100, 1e-10, 1e305), (1e4, 1e-100, 1e200), (3, 1e-100, 1e300),
    (30, 1e-300, 1.0), (100, 1e-300, 1.0), (100, 1e-300, 1e300), (1e4, 1e-300, 1.7e308), (1, 1e-320, 1.0),
    (5, 1e-7, 1e305), (0.4, 0.01, 1e308), (1e-300, 1, 1e-300), (1e-10, 3, 1e-310), (1e-3, 50, 5e-324),
    (1e-20, 40, 1e-250), (1e-300, 1e-300, 1e300),
]


@pytest.mark.parametrize("df1,df2,x", F_EDGE_CASES, ids=str)
def test_f_cdf_with_a_tiny_df_where_one_argument_has_underflowed(df1, df2, x):
    mp = pytest.importorskip("mpmath")

    def every_walk():
        return ev(PyExpr(np.array([x, 0.0, np.nan])).f_cdf(df1, df2))

    vector, scalar = in_both_walks(every_walk)
    assert vector.tobytes() == scalar.tobytes()
    got, zero, nan = vector
    assert zero == 0.0 and np.isnan(nan)
    want = f_cdf_exact(mp, df1, df2, x)
    # a few units of the last place (the subnormal case: of the smallest), times the value's
    # condition |ln F|: the value comes from its logarithm
    unit = mp.ldexp(1, max(int(mp.floor(mp.log(want, 2))) - 52, -1074))
    assert abs(mp.mpf(got) - want) <= 8 * (1 + abs(mp.log(want))) * unit, (got, float(want))


DFS = [1e-300, 1e-20, 1e-6, 0.05, 0.49, 0.5, 1, 2, 3, 30, 1e3, 1e8, 1e100, 1e300]


@pytest.mark.parametrize("df1", DFS)
def test_f_cdf_rises_over_the_whole_double_range(df1):
    # a distribution function never falls: sorted arguments from the smallest
    # subnormal to the largest double give non-decreasing values in [0, 1]
    x = np.concatenate([[-np.inf, -1.0, 0.0], np.sort(10.0 ** rng.uniform(-323, 308.2, 600)), [np.inf]])
    for df2 in DFS:
        got = ev(PyExpr(x).f_cdf(df1, df2))
        assert ((got >= 0) & (got <= 1)).all(), (df2, got)
        assert got[0] == got[1] == got[2] == 0.0 and got[-1] == 1.0
        fell = np.nonzero(got[1:] < got[:-1] * (1 - 1e-12))[0]
        assert not fell.size, (df2, x[fell[0]], got[fell[0]], x[fell[0] + 1], got[fell[0] + 1])


@pytest.mark.parametrize("df", DFS + [np.inf])
def test_t_cdf_rises_and_is_symmetric_over_the_whole_double_range(df):
    half = np.sort(10.0 ** rng.uniform(-323, 308.2, 400))
    x = np.concatenate([[-np.inf], -half[::-1], [-0.0, 0.0], half, [np.inf]])
    got = ev(PyExpr(x).t_cdf(df))
    assert got[0] == 0.0 and got[-1] == 1.0 and got[len(half) + 1] == got[len(half) + 2] == 0.5
    fell = np.nonzero(got[1:] < got[:-1] * (1 - 1e-12))[0]
    assert not fell.size, (x[fell[0]], got[fell[0]], x[fell[0] + 1], got[fell[0] + 1])
    # F(-x) = 1 - F(x): the lower tail is computed directly, the upper as its complement
    lower, upper = got[1:len(half) + 1][::-1], got[len(half) + 3:-1]
    np.testing.assert_allclose(upper, 1 - lower, rtol=0, atol=2.3e-16)


# ---------------------------------------------------------------- special inputs against numpy

SPECIAL = np.array([0.0, -0.0, 5e-324, 0.5, 1.0, 2.0, 8.0, 1000.0, 1e308, np.inf, -1.0, -np.inf, np.nan])


@pytest.mark.parametrize("base", [0.0, -0.0, 1.0, -2.0, 0.5, 2.0, 10.0, np.e, np.inf, -np.inf, np.nan, 5e-324, 1e308])
def test_log_to_any_base_is_the_quotient_of_natural_logarithms(base):
    # in every layout, and for F32 on the widened value; zeros and infinities
    # with their IEEE signs (base 0, 1 and infinity included)
    with np.errstate(over="ignore"):
        f32 = SPECIAL.astype(np.float32)  # (1e308 becomes inf)
    cases = [(v, v) for v in layouts(np.stack([SPECIAL, SPECIAL[::-1]])).values()] + [(f32, f32.astype(np.float64))]
    for v, as_f64 in cases:
        got = ev(PyExpr(v).log(base))
        assert got.dtype == np.float64
        with np.errstate(all="ignore"):
            want = np.log(as_f64) / np.log(base)
        np.testing.assert_array_equal(np.isnan(got), np.isnan(want))
        np.testing.assert_array_equal(np.signbit(got[~np.isnan(want)]), np.signbit(want[~np.isnan(want)]))
        np.testing.assert_allclose(got, want, rtol=4e-16, atol=0)


@pytest.mark.parametrize("base,error", [(PyExpr(2.0), TypeError), ("2", TypeError), (10**400, OverflowError),
                                        (None, TypeError)])
def test_log_base_must_be_a_number(base, error):
    with pytest.raises(error, match="argument 'base'"):
        PyExpr(SPECIAL).log(base)


def round_half_away(x, p):
    """The rounding rule on doubles, exactly: x 10^p rounded half away from zero, over 10^p."""
    s = 10.0**p
    y = x * s
    with np.errstate(invalid="ignore"):
        n = np.trunc(y + np.copysign(0.49999999999999994, y))
    return n / s


@pytest.mark.parametrize("values,p,want", [
    ([0.5, -0.5, 1.5, 2.5, -2.5, 0.49999999999999994, 4503599627370497.0, -0.3, -0.0], 0,
     [1.0, -1.0, 2.0, 3.0, -3.0, 0.0, 4503599627370497.0, -0.0, -0.0]),
    ([2.675, 1.005, 0.125, -1234.5678], 2, [2.68, 1.0, 0.13, -1234.57]),
    # whole tens, hundreds, ...: halves away from zero, the sign of a zero kept
    ([15.0, 25.0, -15.0, -4.0, 4.0, 123456.789], -1, [20.0, 30.0, -20.0, -0.0, 0.0, 123460.0]),
    ([150.0, -249.9, 1e300, 4503599627370497.0], -2, [200.0, -200.0, 1e300, 4503599627370500.0]),
    ([-987.654, 4e22, 6e22], -23, [-0.0, 0.0, 1e23]),
    # no place left: every finite double rounds to a zero of its sign
    ([1e300, -1e300, 1.7976931348623157e308, np.inf, -np.inf, np.nan], -309, [0.0, -0.0, 0.0, np.inf, -np.inf, np.nan]),
    # a product past the doubles leaves the value as it is, as does the place below the last digit
    ([1e300, 1.7976931348623157e308, 5e-324, 0.49999999999999994], 30, [1e300, 1.7976931348623157e308, 0.0,
                                                                        0.49999999999999994]),
    ([5e-324, -5e-324], 400, [5e-324, -5e-324]),
    ([np.nan, np.inf, -np.inf, 0.0, -0.0], 2**31 - 1, [np.nan, np.inf, -np.inf, 0.0, -0.0]),
    ([np.nan, np.inf, -np.inf, 7.0, -7.0], -(2**31), [np.nan, np.inf, -np.inf, 0.0, -0.0]),
], ids=str)
def test_round_at_every_kind_of_place(values, p, want):
    a = np.array(values)
    for v in layouts(a).values():
        got = ev(PyExpr(v).round(p))
        np.testing.assert_array_equal(got, want)
        np.testing.assert_array_equal(np.signbit(got), np.signbit(np.array(want)))


@pytest.mark.parametrize("dtype", [np.int64, np.int32, np.uint64, np.float32, np.bool_])
@pytest.mark.parametrize("p", [-3, -1, 0, 1, 5])
def test_round_of_every_number_type_is_the_rule_on_its_double(dtype, p):
    if dtype == np.bool_:
        a = rng.random(40) < 0.5
    elif dtype == np.float32:
        a = (rng.normal(0, 1e4, 40)).astype(np.float32)
    else:
        a = rng.integers(0 if dtype == np.uint64 else -10**6, 10**6, 40).astype(dtype)
    e = PyExpr(a) if dtype != np.uint64 else PyExpr(a.astype(np.int64)).cast("usize")
    got = ev(e.round(p))
    assert got.dtype == np.float64
    x = a.astype(np.float64)
    if p >= 0:
        np.testing.assert_array_equal(got, round_half_away(x, p))
    else:
        s = 10.0**-p
        np.testing.assert_array_equal(got, np.trunc(x / s + np.copysign(0.49999999999999994, x / s)) * s)


@pytest.mark.parametrize("values,pred,want", [
    ([None, 1.0, float("nan"), float("inf")], "is_nan", [True, False, True, False]),
    ([None, 1.0, float("nan"), float("inf")], "not_nan", [False, True, False, True]),
    ([None, 1.0, float("nan"), float("-inf")], "is_finite", [False, True, False, False]),
    ([None, 1.0, float("nan"), float("-inf")], "is_inf", [False, False, False, True]),
    ([None, 3, -2], "is_nan", [True, False, False]),
    ([None, 3, -2], "is_finite", [False, True, True]),
], ids=str)
def test_predicates_of_nullable_cells(values, pred, want):
    assert ev(getattr(PyExpr(values), pred)()).tolist() == want


POW_SPECIAL = [0.0, -0.0, 1.0, -1.0, 2.0, -2.0, 0.5, -0.5, np.inf, -np.inf, np.nan, 5e-324, 1e308, -8.0]


@pytest.mark.parametrize("exponent", POW_SPECIAL + [3.0, -3.0, 1 / 3, 1e20, -1e20, 2.0**53 + 2, 1075.0, -1075.0])
def test_float_power_of_special_values_in_every_operand_form(exponent):
    # as C's pow gives them (numpy's power takes -0.0 ** 0.5 and -inf ** 0.5
    # to sqrt's -0.0 and NaN, C's to +0.0 and +inf)
    base = np.array(POW_SPECIAL)
    want = np.array([c_pow(b, exponent) for b in POW_SPECIAL])

    def every_form():
        return [ev(PyExpr(base) ** exponent), ev(PyExpr(base).pow(np.full(base.shape, exponent))),
                ev(PyExpr(np.broadcast_to(base, (3, base.size))) ** exponent)[2]]

    for got in sum(in_both_walks(every_form), []):
        np.testing.assert_array_equal(np.signbit(got[~np.isnan(want)]), np.signbit(want[~np.isnan(want)]))
        np.testing.assert_allclose(got, want, rtol=2.3e-16, atol=0)


@pytest.mark.parametrize("base,exponent,want,dtype", [
    ([0, 2, -3], 0, [1, 1, 1], "I64"),
    ([2, -1, 1], -1, [0, -1, 1], "I64"),
    ([-1, -1], np.array([-3, -4]), [-1, 1], "I64"),
    ([2], 63, [-(2**63)], "I64"),
    ([3], 2**40, [pow(3, 2**40, 2**64) - (2**64 if pow(3, 2**40, 2**64) >= 2**63 else 0)], "I64"),
    ([0.0, -0.0], np.array([-1, -3]), [np.inf, -np.inf], "F64"),
    ([0.5, 2.0, -1.0], np.array([-(2**63), -(2**63), -(2**63)]), [np.inf, 0.0, 1.0], "F64"),
    ([4, 9, -4], 0.5, [2.0, 3.0, np.nan], "F64"),
    ([10], 400.0, [np.inf], "F64"),
], ids=str)
def test_integer_and_float_bases_to_integer_powers(base, exponent, want, dtype):
    got = PyExpr(np.array(base)).pow(exponent).eval()
    assert got.dtype == dtype
    np.testing.assert_array_equal(np.asarray(got.view), np.array(want, dtype=np.asarray(got.view).dtype))


def test_zero_to_a_negative_integer_power_is_refused_in_every_form():
    for e in (-1, np.array([-2]), -(2**40)):
        with pytest.raises(ValueError, match="zero cannot be raised to a negative integer power"):
            (PyExpr(np.array([3, 0, 2])) ** e).eval()


@pytest.mark.parametrize("method", ["exp", "exp2", "exp_m1", "sqrt", "cbrt", "ln", "ln_1p", "log2", "log10", "sin",
                                    "cos", "tan", "asin", "acos", "atan", "ceil", "floor", "trunc", "fract"])
def test_functions_of_broadcast_and_negative_stride_views_are_those_of_the_copy(method):
    a = rng.normal(0, 3, (5, 9))
    a.flat[rng.random(a.size) < 0.15] = np.nan
    a.flat[:6] = [np.inf, -np.inf, 0.0, -0.0, 5e-324, -2.2e-308]
    views = [np.broadcast_to(a[1], (4, 9)), np.broadcast_to(a[:, :1], (5, 6)), a[::-2, ::-3], a.T[::-1], np.array(a[2, 3])]

    def every_form():
        return [ev(getattr(PyExpr(v), method)()) for v in views]

    vector, scalar = in_both_walks(every_form)
    for v, g, s in zip(views, vector, scalar):
        want = ev(getattr(PyExpr(np.ascontiguousarray(v)), method)())
        assert g.shape == v.shape and g.dtype == np.float64
        assert g.tobytes() == np.ascontiguousarray(want).tobytes() == np.ascontiguousarray(s).tobytes()
