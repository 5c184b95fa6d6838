"""Element-wise power (** and pow): the routes by element type, exact integer
powers (wrapping, whole 64-bit exponents, negative exponents), float powers
against the C library, broadcasting in every layout and par."""
import math

import numpy as np
import pandas as pd
import pytest

from conftest import in_both_walks, in_every_width, layouts
from vornix import PyExpr

rng = np.random.default_rng(21)


def wrap(v, bits, signed=True):
    v %= 2 ** bits
    return v - 2 ** bits if signed and v >= 2 ** (bits - 1) else v


def int_power(b, e, bits, signed=True):
    """The exact power modulo 2^bits; a negative power truncated toward zero."""
    if e < 0:
        return 1 if b == 1 else (-1) ** (e % 2) if b == -1 else 0
    return wrap(pow(b, e, 2 ** bits), bits, signed)


def usize(a):
    return PyExpr(np.asarray(a, np.uint64).view(np.int64)).cast("usize")


@pytest.mark.parametrize("dtype, bits", [(np.int64, 64), (np.int32, 32)], ids=str)
def test_integer_powers_are_exact_and_wrap(dtype, bits):
    base = np.array([2, 3, -3, 0, 1, -1, 7, -2, 2 ** 20 + 1, 5], dtype)
    exps = np.array([0, 1, 2, 31, 32, 63, 64, 2 ** 32 + 2, 2 ** 40 + 3, 100, -1, -2, -3, -(2 ** 40)], np.int64)
    nz = base[base != 0]
    got = (PyExpr(nz[:, None]) ** PyExpr(exps[None, :])).eval()
    assert got.dtype == ("I64" if bits == 64 else "I32")
    assert got.view.tolist() == [[int_power(int(b), int(e), bits) for e in exps] for b in nz]
    # one exponent for every element takes another path: the same values
    for e in exps:
        one = (PyExpr(nz) ** np.array(e)).eval().view.tolist()
        assert one == [int_power(int(b), int(e), bits) for b in nz], e
    # zero to a non-negative power
    assert (PyExpr(base) ** 3).eval().view.tolist() == [int_power(int(b), 3, bits) for b in base]


def test_usize_powers():
    b = [0, 1, 2, 3, 2 ** 63, 2 ** 64 - 1]
    e = [0, 1, 63, 64, 2, 3]
    got = (usize(b) ** usize(e)).eval()
    assert got.dtype == "Usize"
    assert got.view.astype(np.uint64).tolist() == [int_power(x, y, 64, False) for x, y in zip(b, e)]
    # a Usize exponent is read whole, a signed one may be negative
    assert (usize([3]) ** usize([2 ** 32 + 2])).eval().view.astype(np.uint64).tolist() == [pow(3, 2 ** 32 + 2, 2 ** 64)]
    assert (usize([1, 2]) ** -1).eval().view.tolist() == [1, 0]
    assert (PyExpr(np.array([3], np.int32)) ** usize([2 ** 63 + 1])).eval().view.tolist() == [
        int_power(3, 2 ** 63 + 1, 32)]


def test_zero_to_a_negative_power_raises():
    with pytest.raises(ValueError, match="zero cannot be raised to a negative integer power"):
        (PyExpr(np.array([2, 0])) ** -1).eval()
    with pytest.raises(ValueError, match="zero cannot be raised to a negative integer power"):
        (PyExpr(np.array([2, 0])) ** np.array([1, -2])).eval()
    assert (PyExpr(np.array([0.0])) ** -1).eval().view.tolist() == [np.inf]


def test_float_base_integer_exponent():
    x = rng.normal(0, 2, 1000)
    x[::17] = np.nan
    x[::23] = 0.0
    for e in [0, 1, 2, 3, 7, -1, -2, 10, -11]:
        got = (PyExpr(x) ** e).eval()
        assert got.dtype == "F64"
        with np.errstate(divide="ignore", invalid="ignore"):
            np.testing.assert_allclose(got.view, np.power(x, float(e)), rtol=1e-14)
        # one exponent and an exponent array give the same bits
        per_element = PyExpr(x).pow(np.full(x.shape, e)).eval().view
        np.testing.assert_array_equal(got.view.view(np.int64), per_element.view(np.int64))
    # NaN to the power 0 is 1; the exponent is read whole, not cut to 32 bits
    assert (PyExpr(np.array([np.nan])) ** 0).eval().view.tolist() == [1.0]
    big = (PyExpr(np.array([2.0, 0.5, -1.0])) ** np.array([2 ** 32 + 1] * 3)).eval().view.tolist()
    assert big == [np.inf, 0.0, -1.0]
    f = (PyExpr(np.array([1.5, -2.0], np.float32)) ** 3).eval()
    assert f.dtype == "F32" and f.view.tolist() == [3.375, -8.0]


def ulps_apart(a, b):
    """Units in the last place between doubles of the same sign (0 where both are NaN)."""
    a, b = np.asarray(a, np.float64), np.asarray(b, np.float64)
    both_nan = np.isnan(a) & np.isnan(b)
    ia, ib = a.view(np.int64), b.view(np.int64)
    ia = np.where(ia < 0, np.int64(-(2**63)) - ia, ia)
    ib = np.where(ib < 0, np.int64(-(2**63)) - ib, ib)
    return np.where(both_nan, 0, np.abs(ia - ib))


def c_pow(a, b):
    try:
        return math.pow(a, b)
    except ValueError:  # a negative base with a fractional exponent
        return math.nan


def test_float_exponent_matches_the_c_library():
    # within one unit in the last place of the C library's pow (numpy's vectorised power may
    # differ from it by as much on some processors), and the same bits in every layout
    x = np.abs(rng.normal(0, 3, (40, 30)))
    y = rng.normal(0, 2, (40, 30))
    x[::7, ::3] = np.nan
    y[::5, ::4] = np.nan
    x[1, :] = -2.0
    y[:, 2] = 0.0
    want = np.array([c_pow(a, b) for a, b in zip(x.ravel(), y.ravel())]).reshape(x.shape)
    first = PyExpr(x).pow(y).eval().view
    assert ulps_apart(first, want).max() <= 1
    for lx in layouts(x).values():
        for ly in layouts(y).values():
            assert PyExpr(lx).pow(ly).eval().view.tobytes() == first.tobytes()
    np.testing.assert_array_equal((PyExpr(np.array([4, 9])) ** 0.5).eval().view, [2.0, 3.0])
    assert np.isnan((PyExpr(np.array([-8.0])) ** (1 / 3)).eval().view[0])
    assert (PyExpr(np.array([1.0])) ** np.nan).eval().view.tolist() == [1.0]


@pytest.mark.parametrize(
    "base, exponent, dtype",
    [(np.array([2], np.int32), 2, "I32"), (np.array([2], np.int64), 2, "I64"), (np.array([2.0], np.float32), 2, "F32"),
     (np.array([2.0]), 2, "F64"), (np.array([4], np.int64), 0.5, "F64"), (np.array([2.0], np.float32), np.float32(2), "F64"),
     (np.array([True, False]), 2.0, "F64"), (np.array([2.0]), np.array([True]), "F64"),
     (np.array([4], np.int32), np.array([2.0], np.float32), "F64")],
    ids=str,
)
def test_routes_by_element_type(base, exponent, dtype):
    got = PyExpr(base).pow(exponent).eval()
    assert got.dtype == dtype
    np.testing.assert_allclose(got.view, np.power(base.astype(np.float64), np.float64(exponent)))


def test_unsupported_bases_are_type_errors():
    with pytest.raises(TypeError, match="not implemented: Not supported dtype in match_exprs"):
        (PyExpr(np.array([True])) ** 2).eval()
    # a nullable base takes part as the plain type that holds it, missing as NaN
    opt = PyExpr(np.array([2.0, np.nan])).cast("option<f64>")
    for exponent in (2, 2.0):
        got = (opt ** exponent).eval()
        assert got.dtype == "F64" and got.view[0] == 4.0 and np.isnan(got.view[1])
    assert (PyExpr(["2.5"]) ** 2.0).eval().view.tolist() == [6.25]


@pytest.mark.parametrize("sb, se", [((2, 3), (2, 3)), ((2, 3), ()), ((3,), (2, 1)), ((3, 1), (4,)), ((), (5,)),
                                    ((0,), ()), ((4, 1, 3), (2, 1))], ids=str)
def test_broadcasting_layouts_and_par(sb, se):
    b = rng.normal(0, 2, sb)
    e = rng.integers(-4, 5, se)
    want = PyExpr(np.ascontiguousarray(b)).pow(np.ascontiguousarray(e)).eval().view
    assert np.shape(want) == np.broadcast_shapes(sb, se)
    with np.errstate(divide="ignore", invalid="ignore"):
        np.testing.assert_allclose(want, np.power(b, e.astype(np.float64)), rtol=1e-14)
    forms_b = list(layouts(b).values()) if b.ndim else [b]
    forms_e = list(layouts(e).values()) if e.ndim else [e]
    for lb in forms_b:
        for le in forms_e:
            for par in (False, True):
                got = PyExpr(lb).pow(le, par=par).eval().view
                np.testing.assert_array_equal(np.asarray(got).view(np.int64), np.asarray(want).view(np.int64))


def test_par_on_large_arrays_gives_the_same_bits():
    x = np.abs(rng.normal(0, 2, (300, 500)))
    y = rng.normal(0, 2, 500)
    for exp in (y, 3, np.arange(500) % 7 - 3):
        seq = PyExpr(x).pow(exp).eval().view
        par = PyExpr(x).pow(exp, par=True).eval().view
        np.testing.assert_array_equal(seq.view(np.int64), par.view(np.int64))
    i = rng.integers(-5, 5, 200_000)
    np.testing.assert_array_equal(PyExpr(i).pow(3, par=True).eval().view, i ** 3)
    # the operator shares a float power from a few thousand cells, in small pieces
    for n in (5_000, 70_001):
        b, e = np.abs(rng.normal(0, 2, n)), rng.normal(0, 2, n)
        b[::11] = np.nan
        for exp in (e, 2.5):
            seq = PyExpr(b).pow(exp).eval().view
            np.testing.assert_array_equal((PyExpr(b) ** exp).eval().view.view(np.int64), seq.view(np.int64))
            np.testing.assert_array_equal(PyExpr(b).pow(exp, par=True).eval().view.view(np.int64), seq.view(np.int64))


def test_operator_forms_and_arguments():
    x = np.array([1.0, 2.0, 3.0])
    e = PyExpr(x)
    np.testing.assert_array_equal((e ** 2).eval().view, e.pow(2).eval().view)
    # no modular power: refused as numpy refuses it, not computed without the modulus
    for mod in (7, 2.0, e):
        with pytest.raises(TypeError, match=r"pow\(\)"):
            pow(e, 2, mod)
    np.testing.assert_array_equal(pow(e, 2, None).eval().view, x ** 2)
    np.testing.assert_array_equal(e.pow(e).eval().view, x ** x)
    with pytest.raises(TypeError):
        2 ** e
    with pytest.raises(TypeError, match="argument 'par'"):
        e.pow(2, par=1)
    with pytest.raises(TypeError, match="argument 'par'"):
        e.pow(2, par=None)
    assert PyExpr.pow.__text_signature__ == "($self, other, par=False)"


def test_incompatible_shapes_are_refused():
    with pytest.raises(ValueError, match=r"^pow: IncompatibleShape in co_broadcast: the shapes \(3,\) and \(4,\)"):
        PyExpr(np.ones(3)).pow(np.ones(4)).eval()


@pytest.mark.parametrize("dtype", [np.int32, np.int64, np.uint64, np.float32, np.float64], ids=str)
def test_one_exponent_on_strided_bases_matches_an_exponent_array(dtype):
    # a strided base takes the element-by-element path of the one-exponent walk
    full = np.arange(-7, 13).astype(dtype)
    n = full[::3].shape[0]

    def base():
        return (usize(full) if dtype == np.uint64 else PyExpr(full))[::3]

    cases = [(usize([5]), usize([5] * n)), (usize([2 ** 63 + 1]), usize([2 ** 63 + 1] * n)),
             (np.array([5]), np.full(n, 5)), (np.array([-2]), np.full(n, -2)), (np.array([0]), np.zeros(n, np.int64))]
    for one, many in cases:
        got = (base() ** one).eval().view
        want = (base() ** many).eval().view
        assert got.dtype == want.dtype
        np.testing.assert_array_equal(got.view(np.uint8), want.view(np.uint8))


@pytest.mark.parametrize("signed, want", [(True, [1.0, 1.0, 0.0, np.inf, np.inf, np.inf, np.nan, 0.0]),
                                          (False, [1.0, 1.0, np.inf, 0.0, 0.0, 0.0, np.nan, np.inf])])
def test_an_exponent_of_magnitude_two_to_the_63(signed, want):
    # the highest bit alone: the squarings of every lower bit, then nothing more
    x = np.array([1.0, -1.0, 3.0, 0.5, 0.0, -0.0, np.nan, -np.inf])
    one, many = ((np.array([-2 ** 63]), np.full(len(x), -2 ** 63)) if signed
                 else (usize([2 ** 63]), usize([2 ** 63] * len(x))))
    for layout, b in layouts(x).items():
        got = (PyExpr(b) ** one).eval().view
        np.testing.assert_array_equal(got, want, err_msg=layout)
        np.testing.assert_array_equal(got.view(np.int64), (PyExpr(b) ** many).eval().view.view(np.int64))
    # the integer list with missing values a fuzzer found it with
    got = (PyExpr([1, None, 3, 4, None, 6]) ** -2 ** 63).value()
    np.testing.assert_array_equal(got, [1.0, np.nan, 0.0, 0.0, np.nan, 0.0])


def float_bases(n, dtype):
    """Bases of every kind: around 1 (where high powers stay finite), spread over many
    exponents, negative, subnormal, and NaN, both infinities and both zeros."""
    a = np.concatenate([1 + rng.uniform(-1e-3, 1e-3, n), rng.uniform(0.5, 2, n) * rng.choice([-1, 1], n),
                        10.0 ** rng.uniform(-30, 30, n) * rng.choice([-1, 1], n)]).astype(dtype)
    tiny = np.array([5e-324, -1e-310, 2.0 ** -1030], dtype) if dtype == np.float64 else np.array([1e-45, -1e-40], dtype)
    return np.concatenate([a, tiny, np.array([np.nan, np.inf, -np.inf, 0.0, -0.0, 1.0, -1.0], dtype)])


def exact_power(x, n, dtype):
    """x ** n rounded to the element type (NaN, infinities and zeros as the C library gives them)."""
    mp = pytest.importorskip("mpmath")
    if x != x:
        return math.nan if n else 1.0
    if x == 0 or math.isinf(x):
        v = 1.0 if n == 0 else math.inf if (n > 0) == math.isinf(x) else 0.0
        return dtype(-v if math.copysign(1, x) < 0 and n % 2 else v)
    with mp.workprec(256):
        v = float(mp.mpf(float(x)) ** n)  # (correctly rounded, infinities and zeros past the range)
    with np.errstate(over="ignore"):
        return dtype(v)


def type_ulps(a, b, dtype):
    """Units in the last place of the element type between two arrays (0 where both are NaN)."""
    it = np.int64 if dtype == np.float64 else np.int32
    ia = np.asarray(a, dtype).view(it).astype(np.int64)
    ib = np.asarray(b, dtype).view(it).astype(np.int64)
    top = np.int64(-(2 ** 63)) if dtype == np.float64 else np.int64(-(2 ** 31))
    ia, ib = np.where(ia < 0, top - ia, ia), np.where(ib < 0, top - ib, ib)
    both_nan = np.isnan(np.asarray(a, np.float64)) & np.isnan(np.asarray(b, np.float64))
    return np.where(both_nan, 0, np.abs(ia - ib))


# (base type, exponents): one exponent for every element, small and large, of either sign
# (-310 and -1074: x^-n a subnormal where x^n overflows), or an exponent per element
@pytest.mark.parametrize("dtype, exponents", [
    (np.float64, [3, 5, -2, 17, -33, 100, 1000, -1000, 100_000, 310, -310, -1074, 2 ** 20 + 1, 2 ** 32 - 1,
                  -(2 ** 32 + 3)]),
    (np.float32, [1, -1, 2, 3, 5, -2, 17, -33, 100, 1000, -1000, 100_000, 149, -149, 2 ** 26 - 1, -(2 ** 26 + 1)]),
    (np.float64, "per element"),
    (np.float32, "per element"),
], ids=["f64 one", "f32 one", "f64 per element", "f32 per element"])
def test_float_base_to_an_integer_power_within_a_unit_of_the_exact_value(dtype, exponents):
    # as numpy's pow gives them: a unit in the last place at most, whatever the exponent
    x = float_bases(40, dtype)
    cases = ([(np.array(n), np.full(x.shape, n)) for n in exponents] if exponents != "per element" else
             [(e, e) for e in [rng.integers(-400, 400, x.shape), rng.integers(-40, 40, x.shape)]])
    for e, full in cases:
        got = (PyExpr(x) ** e).eval()
        assert got.dtype == ("F64" if dtype == np.float64 else "F32")
        want = np.array([exact_power(float(a), int(n), dtype) for a, n in zip(x, full)], dtype)
        assert type_ulps(got.view, want, dtype).max() <= 1, e
        assert np.array_equal(np.signbit(got.view), np.signbit(want)) or np.isnan(want).any()
        # one exponent or an array of it, any layout: the same bits
        per_element = PyExpr(x).pow(full).eval().view
        assert per_element.tobytes() == got.view.tobytes()
        for v in layouts(np.stack([x, x[::-1]])).values():
            both = (PyExpr(v) ** e).eval().view
            assert both[0].tobytes() == got.view.tobytes(), e


def test_float_base_to_an_exponent_beyond_two_to_the_53():
    # the exponent read whole: its parity gives the sign, and a base next to 1 stays finite
    x = np.array([-1.0, 1.0, -(1 + 2.0 ** -52), 1 + 2.0 ** -52, 1 - 2.0 ** -53, 2.0, -0.5, -0.0, 0.0, np.nan, -np.inf])
    for n in [2 ** 53 + 1, 2 ** 53 + 2, -(2 ** 53 + 1), 2 ** 62 + 3, 2 ** 63 - 1, -(2 ** 63), 2 ** 64 - 1]:
        e = usize([n]) if n >= 2 ** 63 else np.array(n)
        got = (PyExpr(x) ** e).eval().view
        want = np.array([exact_power(a, n, np.float64) for a in x])
        assert type_ulps(got, want, np.float64).max() <= 2, n
        assert np.array_equal(np.signbit(got[~np.isnan(want)]), np.signbit(want[~np.isnan(want)])), n


@pytest.mark.parametrize("values, dtype, want", [
    (pd.Series([1.5, None, -2.0], dtype="Float32"), "F32", [2.25, np.nan, 4.0]),
    (pd.Series([1.5, None, -2.0], dtype="Float64"), "F64", [2.25, np.nan, 4.0]),
    (pd.Series([1, 2, -3], dtype="Int64"), "I64", [1, 4, 9]),
    (pd.Series([1, None, -3], dtype="Int64"), "F64", [1.0, np.nan, 9.0]),
], ids=["opt f32", "opt f64", "opt i64", "opt i64 missing"])
def test_nullable_bases_to_an_integer_power_take_the_type_that_holds_them(values, dtype, want):
    for e in (2, np.full(3, 2)):
        got = (PyExpr(values) ** e).eval()
        assert got.dtype == dtype
        np.testing.assert_array_equal(got.view, want)


def ulp_error(got, x, n, dtype):
    """|got - x ** n| in units in the last place of got's type (mpmath, 256 bits)."""
    mp = pytest.importorskip("mpmath")
    with mp.workprec(256):
        exact = mp.mpf(float(x)) ** n
        return float(abs(mp.mpf(float(got)) - exact) / mp.mpf(float(np.spacing(dtype(abs(got))))))


def bases_near(dtype, targets, n, count):
    """Bases whose n-th power lands near 2 ** t for each target t (where the range ends), either sign."""
    t = np.repeat(np.asarray(targets, np.float64), count)
    x = 2.0 ** (t / n) * (1 + rng.uniform(-1e-6, 1e-6, t.size)) * rng.choice([-1, 1], t.size)
    return x.astype(dtype)


# (base type, exponent, where the powers land as powers of two): next to overflow, past it, at the
# edge of the normal numbers, in the subnormals and past the smallest; and bases next to 1 for
# exponents in the billions
@pytest.mark.parametrize("dtype, n, targets", [
    (np.float64, 3, [1023.99, 1024.01, 960.1, 959.9, -959.9, -960.1, -1021.9, -1030, -1074.2, -1076]),
    (np.float64, -3, [1023.99, 1024.01, 960.1, 959.9, -959.9, -960.1, -1021.9, -1030, -1074.2, -1076]),
    (np.float64, 17, [1023.99, 1024.01, -1021.9, -1050, -1076]),
    (np.float64, -64, [1023.99, 1024.01, 960.1, -960.1, -1050, -1076]),
    (np.float64, 2 ** 31 + 1, [-3, -0.5, 0.25, 2]),
    (np.float64, -(2 ** 31 - 1), [-3, -0.5, 0.25, 2]),
    (np.float32, 3, [127.99, 128.01, -125.9, -140, -149.2, -151]),
    (np.float32, -17, [127.99, 128.01, -125.9, -140, -149.2, -151]),
    (np.float32, 2 ** 20 + 1, [-3, -0.5, 0.25, 2]),
], ids=str)
def test_float_powers_at_the_ends_of_the_range_are_rounded_once(dtype, n, targets):
    # overflow, underflow and subnormal results as the exact value rounded to the type, and
    # where they are normal numbers the result is the exact value rounded once (a unit in the
    # last place has room for the squarings' own error only in its last few bits)
    x = bases_near(dtype, targets, n, 8)
    got = (PyExpr(x) ** np.array(n)).eval().view
    want = np.array([exact_power(float(a), n, dtype) for a in x], dtype)
    assert type_ulps(got, want, dtype).max() <= 1
    assert np.array_equal(np.signbit(got), np.signbit(want))
    tiny = np.finfo(dtype).tiny
    normal = np.isfinite(want) & (np.abs(want) >= (tiny * 2.0 ** 62 if dtype == np.float64 else tiny))
    errors = [ulp_error(g, a, n, dtype) for g, a in zip(got[normal], x[normal])]
    assert max(errors) < 0.501
    # the subnormals of a float32 are exact in double: rounded once there too
    if dtype == np.float32:
        sub = (want != 0) & (np.abs(want) < tiny)
        assert all(ulp_error(g, a, n, dtype) < 0.501 for g, a in zip(got[sub], x[sub]))
    # one exponent and an exponent per element: the same bits
    assert (PyExpr(x) ** np.full(x.shape, n)).eval().view.tobytes() == got.tobytes()


@pytest.mark.parametrize("shape", [(5_000,), (70, 90), (3, 40, 50), (0, 4), (1, 3000), (3000, 1)], ids=str)
@pytest.mark.parametrize("kinds", [(np.float64, np.float64), (np.float32, np.float64), (np.float64, np.float32)],
                         ids=lambda k: f"{k[0].__name__} ** {k[1].__name__}")
def test_operands_dense_in_one_order_as_in_the_walk(shape, kinds):
    # both operands filling a block in the same order: the result laid out as the walk
    # lays it out, with the bits of a walked (strided) copy, within a unit of the C library
    x = np.abs(rng.normal(0, 3, shape)) * 10.0 ** rng.integers(-5, 5, shape)
    y = rng.normal(0, 3, shape)
    x.ravel()[::13] = np.nan
    x.ravel()[5::17] = -0.0
    x.ravel()[7::19] = np.inf
    x.ravel()[9::23] = -2.0
    y.ravel()[3::11] = np.nan
    y.ravel()[4::29] = 2.0
    x, y = x.astype(kinds[0]), y.astype(kinds[1])

    def strided(a):
        big = np.zeros(a.shape[:-1] + (2 * a.shape[-1],), a.dtype)
        big[..., ::2] = a
        return big[..., ::2]

    def c99_pow(a, b):
        # (Python's math.pow raises where C99's pow gives a zero base's pole or an overflow)
        odd = math.isfinite(b) and b % 2 == 1
        try:
            return math.pow(a, b)
        except ValueError:
            return math.copysign(math.inf, a) if odd else math.inf if a == 0 else math.nan
        except OverflowError:
            return -math.inf if a < 0 and odd else math.inf

    walked = PyExpr(strided(x)).pow(PyExpr(strided(y))).eval().view
    want = np.array([c99_pow(a, b) for a, b in zip(x.astype(np.float64).ravel(), y.astype(np.float64).ravel())])
    assert ulps_apart(walked.ravel(), want).max(initial=0) <= 1
    for order in "CF":
        xo, yo = np.asarray(x, order=order), np.asarray(y, order=order)
        for par in (False, True):
            got = PyExpr(xo).pow(PyExpr(yo), par=par).eval().view
            assert got.shape == shape and got.dtype == np.float64
            assert got.flags.c_contiguous if order == "C" else got.flags.f_contiguous
            np.testing.assert_array_equal(got.view(np.int64), walked.view(np.int64))
        got = (PyExpr(xo) ** PyExpr(yo)).eval().view
        np.testing.assert_array_equal(got.view(np.int64), walked.view(np.int64))
    # one operand in each order: the walk's own layout choice, the same bits
    mixed = PyExpr(np.asarray(x, order="C")).pow(PyExpr(np.asarray(y, order="F"))).eval().view
    np.testing.assert_array_equal(mixed.view(np.int64), walked.view(np.int64))


def test_float_powers_are_the_same_in_every_walk_and_par():
    # the vector and the scalar walks, contiguous and strided runs, par: the same bits
    x = np.concatenate([rng.uniform(0.5, 2, 3000), 10.0 ** rng.uniform(-200, 200, 3000), rng.normal(0, 3, 3000)])
    x[rng.random(x.size) < 0.03] = np.nan
    x[rng.random(x.size) < 0.01] = np.inf
    x[rng.random(x.size) < 0.01] = -0.0
    rng.shuffle(x)
    with np.errstate(over="ignore"):
        f32 = x.astype(np.float32)
    cases = [(x, e) for e in (3, -2, 5, 17, -33, 1000, -1074)] + [(f32, e) for e in (2, -1, 3, -2, 17, 149)]

    def run():
        out = []
        for a, e in cases:
            for v in list(layouts(a).values()) + [a[:: -3]]:
                for par in (False, True):
                    out.append(PyExpr(v).pow(e, par=par).eval().view.tobytes())
        return out

    vector, scalar = in_both_walks(run)
    assert vector == scalar
    for a, e in cases:
        one = PyExpr(a).pow(e).eval().view
        for v in layouts(a).values():
            assert PyExpr(v).pow(e, par=True).eval().view.tobytes() == one.tobytes()


@pytest.mark.parametrize("dtype", [np.float64, np.float32], ids=str)
def test_an_exponent_array_with_some_exponents_past_two_to_the_53(dtype):
    # the exponents a double holds take their own route, so an odd power that overflows or
    # underflows keeps its sign beside an exponent of 2^53 or more
    big = 1e200 if dtype == np.float64 else 1e30
    x = np.array([-big, -1 / big, -0.0, -3.0, -1.5, 2.0, np.nan, -np.inf], dtype)
    e = np.array([2 ** 53 + 1, 3, 5, 7, -3, 2 ** 60, 4, -5], np.int64)
    got = (PyExpr(x) ** e).eval().view
    want = np.array([exact_power(float(a), int(n), dtype) for a, n in zip(x, e)], dtype)
    assert type_ulps(got, want, dtype).max() <= 1
    assert np.array_equal(np.signbit(got), np.signbit(want))


@pytest.mark.parametrize("dtype", [np.float64, np.float32], ids=str)
def test_an_exponent_per_element_gives_what_each_exponent_alone_gives(dtype):
    # mixed exponents side by side (the exact forms 0, 1, 2 and -1, small and large ones, past
    # 2^32 and 2^53) on every kind of base: each element as that exponent for the whole array
    x = float_bases(60, dtype)
    choices = np.array([0, 1, 2, -1, -2, 3, -3, 5, 17, -33, 64, 1000, -1074, 2 ** 26 + 1, 2 ** 32 + 1, -(2 ** 33),
                        2 ** 53 + 1, -(2 ** 62)])
    e = rng.choice(choices, x.size)

    def run():
        return [(PyExpr(v) ** f).eval().view.tobytes() for v, f in
                [(x, e), (x[::-1], e[::-1]), (x[::2], e[::2])]]

    vector, scalar = in_both_walks(run)
    assert vector == scalar
    got = np.frombuffer(vector[0], dtype)
    alone = {n: (PyExpr(x) ** np.array(n)).eval().view for n in np.unique(e)}
    want = np.array([alone[n][i] for i, n in enumerate(e)], dtype)
    assert got.tobytes() == want.tobytes()
    assert np.frombuffer(vector[1], dtype).tobytes() == want[::-1].tobytes()
    assert np.frombuffer(vector[2], dtype).tobytes() == want[::2].tobytes()


def exponent_operand(values, kind):
    """Whole-number exponents as an operand of the element type `kind`."""
    if kind == "usize":
        return usize(np.asarray(values, dtype=object).astype(np.uint64))
    return np.asarray(values, {"i32": np.int32, "i64": np.int64}[kind])


# (base type, exponent type, exponents drawn from): small ones of either sign, the exact forms
# beside the squarings, and magnitudes past 2^32, 2^53 and (Usize) 2^63
@pytest.mark.parametrize("dtype, kind, choices", [
    (np.float64, "i32", [0, 1, 2, -1, -2, 3, 7, -33, 310, -1074, 2 ** 31 - 1, -(2 ** 31)]),
    (np.float64, "i64", [0, 1, -1, 2, 5, -17, 2 ** 32 + 1, -(2 ** 40), 2 ** 53 + 1, 2 ** 63 - 1, -(2 ** 63)]),
    (np.float64, "usize", [0, 1, 2, 3, 1000, 2 ** 33 + 1, 2 ** 63, 2 ** 63 + 1, 2 ** 64 - 1]),
    (np.float32, "i32", [0, 1, 2, -1, -2, 3, 17, -149, 2 ** 26 + 1, -(2 ** 31)]),
    (np.float32, "i64", [0, 1, -1, 5, -40, 2 ** 26 - 1, 2 ** 40 + 3, -(2 ** 53 + 1), -(2 ** 63)]),
    (np.float32, "usize", [0, 2, 3, 149, 2 ** 26, 2 ** 63 + 1, 2 ** 64 - 1]),
], ids=["f64 i32", "f64 i64", "f64 usize", "f32 i32", "f32 i64", "f32 usize"])
def test_exponent_arrays_of_every_integer_type_in_every_layout(dtype, kind, choices):
    # per element and broadcast along either axis: the exact power rounded to the base's type
    # within a unit in the last place, with its sign, and the same bits in every layout and par
    x = float_bases(6, dtype)
    e = rng.choice(np.array(choices, dtype=object), x.size)
    got = (PyExpr(x) ** exponent_operand(e, kind)).eval().view
    want = np.array([exact_power(float(a), int(n), dtype) for a, n in zip(x, e)], dtype)
    assert type_ulps(got, want, dtype).max() <= 1
    assert np.array_equal(np.signbit(got[~np.isnan(want)]), np.signbit(want[~np.isnan(want)]))
    assert np.array_equal(np.isnan(got), np.isnan(want))
    panel, exps = np.stack([x, x[::-1]]), np.stack([e, e[::-1]])
    for lb in layouts(panel).values():
        for le in layouts(exps).values():
            for par in (False, True):
                both = PyExpr(lb).pow(exponent_operand(le, kind), par=par).eval().view
                assert both[0].tobytes() == got.tobytes() and both[1][::-1].tobytes() == got.tobytes()
    # one exponent a row, one a column: each as that exponent for the whole array
    rows = np.array(choices[:3], dtype=object)[:, None]
    by_row = (PyExpr(np.stack([x] * 3)) ** exponent_operand(rows, kind)).eval().view
    for r, n in enumerate(rows[:, 0]):
        assert by_row[r].tobytes() == (PyExpr(x) ** exponent_operand([n], kind)).eval().view.tobytes()
    by_col = (PyExpr(np.stack([x] * 3)) ** exponent_operand(e[None, :], kind)).eval().view
    assert all(row.tobytes() == got.tobytes() for row in by_col)


# Up to 4096 cells, a base that fills a block of memory meets a number in one
# run of its own; longer ones take the planned walk.  Both give the same bits
# (the short values read again inside a long lane), in the walk's layout.
@pytest.mark.parametrize("dtype", [np.float64, np.float32], ids=str)
@pytest.mark.parametrize("exponent", [2, 3, -2, 17, 0, 2.0, 0.5, -1.0, 1.0, 1.7, -0.3], ids=repr)
@pytest.mark.parametrize("shape", [(1,), (7,), (4096,), (40, 50)], ids=str)
def test_short_bases_to_a_number_as_in_a_long_walk(dtype, exponent, shape):
    n = math.prod(shape)
    x = np.concatenate([rng.uniform(0.5, 2, n), 10.0 ** rng.uniform(-300, 300, n), rng.normal(0, 3, n)])
    x[rng.random(x.size) < 0.05] = np.nan
    x[rng.random(x.size) < 0.03] = np.inf
    x[rng.random(x.size) < 0.03] = -np.inf
    x[rng.random(x.size) < 0.03] = -0.0
    with np.errstate(over="ignore"):
        x = x.astype(dtype)
    a = rng.choice(x, n).reshape(shape)
    long_lane = np.concatenate([a.ravel(), x])  # past the short loop's size
    want = PyExpr(long_lane).pow(exponent).eval().view[:n].reshape(shape)
    for name, v in list(layouts(a).items()) + [("every third", np.repeat(a, 3, axis=-1)[..., ::3])]:
        for form in (lambda e: e.pow(exponent), lambda e: e ** exponent):
            got = form(PyExpr(v)).eval().view
            assert got.dtype == want.dtype
            np.testing.assert_array_equal(np.ascontiguousarray(got).view(np.uint8), want.view(np.uint8), err_msg=name)
            if len(shape) == 2 and name in ("c", "f"):
                assert got.flags[name.upper() + "_CONTIGUOUS"], name


def f32_power_cases(n, seed):
    """F32 bases and exponents: ordinary values, whole and half exponents,
    zeros of both signs, subnormals, infinities and NaN."""
    r = np.random.default_rng(seed)
    x = (r.normal(0, 3, n) * np.exp(r.normal(0, 4, n))).astype(np.float32)
    y = r.normal(0, 4, n).astype(np.float32)
    y[::7] = np.round(y[::7])
    y[::13] = np.round(y[::13] * 2) / 2
    special = np.array([0.0, -0.0, np.inf, -np.inf, np.nan, 1.0, -1.0, 2.0 ** -149, 0.5, 2.0], np.float32)
    x[::17] = special[np.arange(x[::17].size) % special.size]
    y[::19] = special[np.arange(y[::19].size) % special.size]
    return x, y


def test_f32_powers_are_the_f64_power_of_the_cells():
    # a float power of an F32 base is F64, a Python float exponent not rounded to F32
    x, y = f32_power_cases(20_000, 3)
    exponents = [y] + [np.full(x.size, v, np.float32) for v in (2.5, 2.0, 0.5, -1.0, 3.0)]
    for e in exponents:
        with np.errstate(all="ignore"):
            # (in long double: numpy's own double power may be a vector one)
            want = (x.astype(np.longdouble) ** e.astype(np.longdouble)).astype(np.float64)
        forms = [PyExpr(e)]
        if (e == e[0]).all():
            forms += [PyExpr(e[:1].reshape(())), float(e[0])]  # one exponent for every base
        for got in ((PyExpr(x) ** f).eval().view for f in forms):
            assert got.dtype == np.float64
            np.testing.assert_array_equal(np.isnan(got), np.isnan(want))
            ok = ~np.isnan(want)
            np.testing.assert_array_max_ulp(got[ok], want[ok], maxulp=1)
    # an F32 base to a whole-number power keeps F32
    got = (PyExpr(x) ** 3).eval()
    assert got.dtype == "F32"


def test_f32_powers_give_the_same_bits_on_any_layout_and_with_par():
    x, y = f32_power_cases(70_001, 4)
    want = PyExpr(x).pow(PyExpr(y)).eval().view
    for name, xs in layouts(x).items():
        for _, ys in layouts(y).items():
            for got in ((PyExpr(xs) ** PyExpr(ys)).eval().view, PyExpr(xs).pow(PyExpr(ys), par=True).eval().view):
                np.testing.assert_array_equal(got.view(np.int32), want.view(np.int32), err_msg=name)


def ordinal(v):
    """Doubles as integers in their order (-0.0 as 0.0, inf one past the
    largest finite), so that neighbours differ by one: units in the last
    place across subnormals and the ends of the range alike."""
    i = np.asarray(v, np.float64).view(np.int64)
    return np.where(i < 0, -(i & 0x7FFFFFFFFFFFFFFF), i)


def f32_power_exactly(x, y):
    """The power of two F32 cells, exactly, rounded once to the nearest double."""
    mp = pytest.importorskip("mpmath")
    with mp.workprec(400):
        v = mp.power(mp.mpf(float(x)), mp.mpf(float(y)))
        return float(mp.nstr(v, 40, strip_zeros=False))


# F32 bases and exponents where a power is hard: subnormal bases, results near
# the ends of the double range (and past them), bases next to 1 to huge
# exponents, negative bases to whole exponents
F32_HARD_POWERS = {
    "subnormal bases": ([2.0 ** -149, 3 * 2.0 ** -140, 1e-40, 2.0 ** -126 * (1 - 2.0 ** -23)],
                        [0.5, 1.5, -0.75, 3.3, 7.0, 7.2, -2.5, -7.25]),
    "near the top": ([3.4e38, 1.8e19, 2.0 ** 127 * 1.5, 1e10], [8.0, 8.06, 16.1, 30.8, 31.0, -32.0]),
    "near the bottom": ([1e-38, 2.0 ** -100, 1e-20, 1e-10], [7.9, 8.2, 10.5, 10.7, 53.9, 107.4]),
    "next to one": ([1 - 2.0 ** -24, 1 + 2.0 ** -23, 1 - 2.0 ** -20, 1 + 2.0 ** -10],
                    [1e9, -1e9, 2.0 ** 30 + 64, 7.3e8, 1.5e12, 6.5e7, -4.4e10]),
    "negative bases": ([-2.5, -1e-30, -3e20, -(1 - 2.0 ** -24), -1e-45],
                       [3.0, -3.0, 16777215.0, 2.0 ** 24, -5.0, 11.0, 2.5, 1e7 + 1]),
}


@pytest.mark.parametrize("name", list(F32_HARD_POWERS), ids=str)
def test_f32_powers_near_their_hard_cases_are_within_a_unit_in_every_width(name):
    xs, ys = F32_HARD_POWERS[name]
    x = np.repeat(np.array(xs, np.float32), len(ys))
    y = np.tile(np.array(ys, np.float32), len(xs))
    # enough cells for whole packs, the tail of each shorter than one
    x, y = np.tile(x, 3)[:-5], np.tile(y, 3)[:-5]
    with np.errstate(all="ignore"):
        want = np.array([f32_power_exactly(a, b) if (a > 0 or b == np.round(b)) else np.nan for a, b in zip(x, y)])

    def every_form():
        got = [(PyExpr(x) ** PyExpr(y)).eval().view]
        for v in sorted(set(ys)):
            pick = y == np.float32(v)
            got.append((PyExpr(x[pick]) ** float(np.float32(v))).eval().view)
        return [g.tobytes() for g in got], got

    widths = in_every_width(every_form)
    for bits, got in widths:
        assert bits == widths[0][0]
        np.testing.assert_array_equal(np.isnan(got[0]), np.isnan(want))
        ok = ~np.isnan(want)
        assert np.abs(ordinal(got[0][ok]) - ordinal(want[ok])).max() <= 1, name
        for v, g in zip(sorted(set(ys)), got[1:]):
            pick = y == np.float32(v)
            np.testing.assert_array_equal(g.view(np.int64), got[0][pick].view(np.int64))


@pytest.mark.parametrize("mix", ["f32 ** f32", "f32 ** f64", "f64 ** f32"], ids=str)
def test_f32_operands_give_the_bits_of_their_f64_values(mix):
    # F32 cells widened lose nothing: the power of the F64 arrays of the same
    # values, bit for bit, in every width and layout and with one exponent
    x, y = f32_power_cases(4099, 5)
    x[rng.random(x.size) < 0.05] = np.nan
    x = x * np.where(rng.random(x.size) < 0.3, np.float32(-1), np.float32(1))
    y[::11] = np.float32(2.5)
    bx = x if mix.startswith("f32") else x.astype(np.float64)
    by = y if mix.endswith("f32") else y.astype(np.float64)

    def every_form():
        out = []
        for name, lx in layouts(bx).items():
            for ey in (PyExpr(layouts(by)[name]), PyExpr(by[0].reshape(())), float(by[0]), PyExpr(by[11:12])):
                out.append((PyExpr(lx) ** ey).eval().view.tobytes())
        return out

    def want_form():
        out = []
        x64, y64 = x.astype(np.float64), y.astype(np.float64)
        for _ in layouts(bx):
            for ey in (PyExpr(y64), PyExpr(y64[0].reshape(())), float(y64[0]), PyExpr(y64[11:12])):
                out.append((PyExpr(x64) ** ey).eval().view.tobytes())
        return out

    # every width gives the bits of the widest (FMA's exact errors of
    # products where the processor has it, Dekker's in the scalar walk)
    runs = list(in_every_width(every_form)) + list(in_every_width(want_form))
    for run in runs:
        assert run == runs[0]


def test_an_f64_operand_beside_an_f32_one_in_any_layout():
    # the F64 side read in place (any step, a bare number's step 0) while the F32 side is
    # widened in chunks: the bits of the F64 arrays of the same values, in every width
    x, y = f32_power_cases(5000, 6)
    x = np.abs(x)
    x64, y64 = x.astype(np.float64), y.astype(np.float64)
    cases = [(x64, y), (x, y64), (x64[7:8].reshape(()), y), (x, y64[3:4].reshape(()))]

    def every_form():
        out = []
        for a, b in cases:
            forms_a = layouts(a).values() if a.ndim else [a]
            forms_b = layouts(b).values() if b.ndim else [b]
            for la in forms_a:
                for lb in forms_b:
                    out.append((PyExpr(la) ** PyExpr(lb)).eval().view.tobytes())
        return out

    def want_form():
        out = []
        for a, b in cases:
            for _ in range(len(layouts(a)) if a.ndim else 1):
                for _ in range(len(layouts(b)) if b.ndim else 1):
                    out.append((PyExpr(a.astype(np.float64)) ** PyExpr(b.astype(np.float64))).eval().view.tobytes())
        return out

    runs = list(in_every_width(every_form)) + list(in_every_width(want_form))
    for run in runs:
        assert run == runs[0]
