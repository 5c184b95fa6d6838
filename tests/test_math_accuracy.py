"""Accuracy of the engine's own exp, exp2, exp_m1, ln, ln_1p, log2, log10, sin, cos, tan, atan, asin, acos, cbrt and
float powers: within one unit in the last place of the correctly rounded value (mpmath, where
installed) and of the C library's (math), on random and edge inputs; the special values as the C
library gives them; and the same bits in every layout, from the vector and the scalar walks, at
every length and offset of the tail."""
import math
import sys

import numpy as np
import pytest

from conftest import in_both_walks, in_every_width, layouts, wide_ints
import vornix
from vornix import PyExpr

rng = np.random.default_rng(27)
FUNCS = {"exp": math.exp, "exp2": lambda v: 2.0**v, "ln": math.log, "log2": math.log2, "log10": math.log10,
         "ln_1p": math.log1p, "exp_m1": math.expm1, "sin": math.sin, "cos": math.cos, "tan": math.tan,
         "atan": math.atan, "asin": math.asin, "acos": math.acos, "cbrt": lambda v: float(np.cbrt(np.float64(v)))}
LOGS = ["ln", "log2", "log10"]
TRIG = ["sin", "cos", "tan"]
# how far from ours the C library's own may be: its log10 is up to two units
# off near 1, its cbrt up to three (ours are within one of the exact value)
LIB_ULPS = {"log10": 2, "cbrt": 4}
# how far from the correctly rounded value ours may be, where we hold it
# below a unit (asin and acos measured up to 0.78 on millions of values,
# cbrt up to 0.503 on eight million)
EXACT_ULPS = {"asin": 0.95, "acos": 0.95, "cbrt": 0.52}


def lib(method, v):
    """The C library's value (NaN where math raises for the domain, inf for overflow)."""
    try:
        return FUNCS[method](v)
    except OverflowError:
        return math.inf
    except ValueError:
        return math.nan


def run(method, x):
    return np.asarray(getattr(PyExpr(np.asarray(x, dtype=np.float64)), method)().eval().view)


def ordered(b):
    """Bits of doubles as integers that count in units of the last place."""
    i = np.asarray(b, dtype=np.float64).view(np.int64)
    return np.where(i < 0, np.int64(-0x8000000000000000) - i, i)


def ulps_apart(a, b):
    return np.abs(ordered(a) - ordered(b))


def positive_doubles(n):
    """Positive finite doubles spread over every exponent, subnormals included."""
    return rng.integers(1, 0x7FF0000000000000, n, dtype=np.int64).view(np.float64)


def inexact_one_plus(n):
    """x with every exponent from -54 to 1023 (both signs below 1, where 1 + x stays positive), its
    mantissa's last bits set so that 1 + x rounds; the largest binades often (1 + x's exponent 1024)."""
    e = np.where(rng.random(n) < 0.2, rng.integers(1020, 1024, n), rng.integers(-54, 1024, n))
    m = (rng.integers(0, 2**52, n, dtype=np.int64) | 1).view(np.float64)  # subnormal bits: a random mantissa
    x = np.ldexp(1 + np.ldexp(m, 1022) * 0.5, e)
    x = np.where(rng.random(n) < 0.1, np.ldexp(1.0, e) * (1 + 2.0**-52), x)  # just above a power of two
    return np.where((e < 0) & (rng.random(n) < 0.5), -x, x)


def table_entry_edges(n, entries=32, exponents=(-1021, 1023)):
    """Positive doubles within a few units of where a table of the logarithm goes
    from one of its entries to the next, over the exponents given: r at its
    largest there, either sign.  The power's table has 32 entries (its mantissas
    start at 0x1.5cp-1), that of ln, ln_1p, log2 and log10 16 (from 0x1.58p-1)."""
    bits = entries.bit_length() - 1
    entry = rng.integers(0, entries + 1, n, dtype=np.int64)
    start = 0x3FE6000000000000 - (1 << (52 - bits - 1))
    near = start + (entry << (52 - bits)) + rng.integers(-4, 5, n)
    return (near + (rng.integers(*exponents, n) << 52)).view(np.float64)


# name -> inputs; each range taken where the functions take different paths
RANGES = {
    "exp": {
        "unit": lambda n: rng.uniform(-1, 1, n),
        "tiny": lambda n: rng.uniform(-1e-6, 1e-6, n),
        "whole": lambda n: rng.uniform(-745.2, 709.8, n),
        "near overflow": lambda n: rng.uniform(700, 709.78, n),
        "subnormal results": lambda n: rng.uniform(-745.13, -700, n),
        "integers": lambda n: rng.integers(-745, 710, n).astype(np.float64),
    },
    "exp2": {
        "unit": lambda n: rng.uniform(-1, 1, n),
        "tiny": lambda n: rng.uniform(-1e-6, 1e-6, n),
        "whole": lambda n: rng.uniform(-1075.5, 1024.5, n),
        "near overflow": lambda n: rng.uniform(1000, 1024, n),
        "subnormal results": lambda n: rng.uniform(-1075.5, -1000, n),
        "eighths": lambda n: rng.integers(-1075 * 8, 1024 * 8, n) / 8.0,
    },
    "ln": {
        "(0, 2)": lambda n: rng.uniform(0, 2, n),
        "near one": lambda n: 1 + rng.uniform(-2.0**-6, 2.0**-6, n),
        "very near one": lambda n: 1 + rng.uniform(-1e-9, 1e-9, n),
        "every exponent": positive_doubles,
        "subnormal": lambda n: rng.integers(1, 2**52, n, dtype=np.int64).view(np.float64),
        "powers of two": lambda n: np.ldexp(1.0, rng.integers(-1074, 1024, n)),
        "table entry edges": lambda n: table_entry_edges(n),
        "16-entry table edges": lambda n: table_entry_edges(n, 16),
        # 1.0's entry, where the result is r + p(r) alone and r reaches 2^-5
        "1.0's entry": lambda n: 1 + rng.uniform(-2.0**-6, 2.0**-5, n),
    },
}
RANGES["log2"] = RANGES["log10"] = RANGES["ln"]
RANGES["ln_1p"] = {
    "(-1, 1)": lambda n: rng.uniform(-1, 1, n),
    "small": lambda n: rng.uniform(-2.0**-6, 2.0**-6, n),
    "tiny": lambda n: rng.uniform(-1e-12, 1e-12, n),
    "around 2^-7 and 2^-54": lambda n: rng.choice([-1, 1], n) * np.ldexp(rng.uniform(0.9, 1.1, n),
                                                                          rng.choice([-7, -54, -53, -52], n)),
    "2^-60 to 2^-20": lambda n: rng.choice([-1, 1], n) * np.ldexp(rng.uniform(1, 2, n), rng.integers(-60, -20, n)),
    "near -1": lambda n: rng.uniform(-1, -0.99, n),
    "every exponent": positive_doubles,
    "every negative exponent": lambda n: -np.exp(rng.uniform(-745, 0, n)),
    # 1 + x rounded at each of its exponents (its error scaled by 2^-k, k up to 1024)
    "inexact 1 + x at every exponent": lambda n: inexact_one_plus(n),
    "just above -1 at every exponent": lambda n: -1 + np.ldexp(rng.uniform(1, 2, n), rng.integers(-53, 0, n)),
    # 1 + x at the edges of the table's entries (the exponents of 1 + x from -1 to 2)
    "1 + x at the table's edges": lambda n: table_entry_edges(n, 16, (-1, 3)) - 1,
    "1 + x in 1.0's entry": lambda n: rng.uniform(-2.0**-6, 2.0**-5, n),
}
RANGES["exp_m1"] = {
    "unit": lambda n: rng.uniform(-1, 1, n),
    "polynomial": lambda n: rng.uniform(-0.125, 0.125, n),
    "around 1/8": lambda n: rng.choice([-1, 1], n) * (0.125 + rng.uniform(-1e-3, 1e-3, n)),
    "tiny": lambda n: rng.uniform(-1e-9, 1e-9, n) * 10.0 ** rng.integers(-300, 1, n),
    "whole": lambda n: rng.uniform(-745, 709.78, n),
    "near overflow": lambda n: rng.uniform(500, 709.78, n),
    "towards -1": lambda n: rng.uniform(-60, -30, n),
}
PIO2 = math.pi / 2
RANGES["sin"] = RANGES["cos"] = RANGES["tan"] = {
    "unit": lambda n: rng.uniform(-4, 4, n),
    "tiny": lambda n: rng.uniform(-1e-8, 1e-8, n) * 10.0 ** rng.integers(-300, 1, n),
    "wide": lambda n: rng.uniform(-1e5, 1e5, n),
    # the doubles nearest to multiples of pi/2, where the reduction cancels most
    "near multiples of pi/2": lambda n: rng.integers(-60000, 60000, n) * PIO2,
    "around pi/4 steps": lambda n: (2 * rng.integers(-1000, 1000, n) + 1) * (math.pi / 4) + rng.uniform(-1e-6, 1e-6, n),
    "past the reduction": lambda n: rng.choice([-1, 1], n) * np.exp(rng.uniform(11.8, 700, n)),
    # x itself (sin, tan) or 1 (cos) below 2^-27
    "around 2^-27": lambda n: rng.choice([-1, 1], n) * 2.0**-27 * (1 + rng.uniform(-1e-3, 1e-3, n)),
    # r towards +-pi/4 in every quadrant, where tan r - r is largest beside tan r
    "towards pi/4 steps": lambda n: (2 * rng.integers(-3000, 3000, n) + 1) * (math.pi / 4) + rng.uniform(-0.06, 0.06, n),
    # results up to about 2^40: tan's reciprocal of a small r
    "just off odd multiples of pi/2": lambda n: (2 * rng.integers(-20000, 20000, n) + 1) * PIO2
    + rng.choice([-1, 1], n) * 2.0 ** rng.uniform(-40, -8, n),
}
RANGES["cbrt"] = {
    "(-10, 10)": lambda n: rng.uniform(-10, 10, n),
    "every exponent": lambda n: positive_doubles(n) * rng.choice([-1, 1], n),
    "subnormal": lambda n: rng.integers(1, 2**52, n, dtype=np.int64).view(np.float64) * rng.choice([-1, 1], n),
}
TAN_PI8, TAN_3PI8 = math.tan(math.pi / 8), math.tan(3 * math.pi / 8)
RANGES["atan"] = {
    "unit": lambda n: rng.uniform(-1, 1, n),
    "(-4, 4)": lambda n: rng.uniform(-4, 4, n),
    "every scale": lambda n: rng.uniform(-1, 1, n) * 10.0 ** rng.integers(-20, 21, n),
    "every exponent": lambda n: positive_doubles(n) * rng.choice([-1, 1], n),
    "subnormal": lambda n: rng.integers(1, 2**52, n, dtype=np.int64).view(np.float64) * rng.choice([-1, 1], n),
    # where the reductions take over: 0.66 (to pi/4 + ...) and tan(3pi/8) (to
    # pi/2 - ...), and tan(pi/8), where reducing to pi/4 would cancel
    "around 0.66": lambda n: rng.choice([-1, 1], n) * (0.66 + rng.uniform(-1e-3, 1e-3, n)),
    "around tan(pi/8)": lambda n: rng.choice([-1, 1], n) * (TAN_PI8 + rng.uniform(-1e-2, 1e-2, n)),
    "around tan(3pi/8)": lambda n: rng.choice([-1, 1], n) * (TAN_3PI8 + rng.uniform(-1e-2, 1e-2, n)),
    "(1, tan(3pi/8))": lambda n: rng.uniform(1, TAN_3PI8, n),
    "huge": lambda n: rng.choice([-1, 1], n) * np.exp(rng.uniform(36, 709.7, n)),
}
RANGES["asin"] = RANGES["acos"] = {
    "unit": lambda n: rng.uniform(-1, 1, n),
    "every scale": lambda n: rng.uniform(-1, 1, n) * 10.0 ** rng.integers(-20, 1, n),
    "every exponent": lambda n: rng.choice([-1, 1], n) * np.ldexp(rng.uniform(0.5, 1, n), rng.integers(-1073, 1, n)),
    "subnormal": lambda n: rng.integers(1, 2**52, n, dtype=np.int64).view(np.float64) * rng.choice([-1, 1], n),
    # where the forms change: 0.5 (to pi/2 - 2 asin sqrt((1 - |x|) / 2));
    # 0.975 and 0.625, where fdlibm's and Cephes' asin change theirs
    "around 0.5": lambda n: rng.choice([-1, 1], n) * (0.5 + rng.uniform(-1e-3, 1e-3, n)),
    "(0.5, 0.975)": lambda n: rng.choice([-1, 1], n) * rng.uniform(0.5, 0.975, n),
    "around 0.975": lambda n: rng.choice([-1, 1], n) * (0.975 + rng.uniform(-1e-3, 1e-3, n)),
    "around 0.625": lambda n: rng.choice([-1, 1], n) * (0.625 + rng.uniform(-1e-3, 1e-3, n)),
    "(0.975, 1)": lambda n: rng.choice([-1, 1], n) * rng.uniform(0.975, 1, n),
    "1 - 2^-k": lambda n: rng.choice([-1, 1], n) * (1 - rng.uniform(0.5, 1, n) * 2.0 ** -rng.integers(1, 54, n)),
    "beyond one": lambda n: rng.choice([-1, 1], n) * (1 + rng.uniform(0, 1, n) * 10.0 ** rng.integers(-15, 300, n)),
}
CASES = [(m, r) for m in RANGES for r in RANGES[m]]


def mp_cbrt(mp, v):
    return mp.sign(v) * mp.cbrt(abs(v))  # the real root (mpmath's is the principal one)


@pytest.mark.parametrize("method,rng_name", CASES)
def test_within_one_unit_of_the_correctly_rounded_value(method, rng_name):
    mp = pytest.importorskip("mpmath")
    mp.mp.prec = 120
    f = {"exp": mp.exp, "exp2": lambda v: mp.power(2, v), "ln": mp.log, "log2": lambda v: mp.log(v, 2),
         "log10": lambda v: mp.log(v, 10), "ln_1p": mp.log1p, "exp_m1": mp.expm1, "sin": mp.sin, "cos": mp.cos,
         "tan": mp.tan, "atan": mp.atan, "asin": mp.asin, "acos": mp.acos, "cbrt": lambda v: mp_cbrt(mp, v)}[method]
    if method in TRIG:
        mp.mp.prec = 1200  # enough for the reduction of the largest doubles
    x = RANGES[method][rng_name](2000)
    got = run(method, x)
    big = mp.mpf(sys.float_info.max)
    for xi, yi in zip(x.tolist(), got.tolist()):
        if method in ("asin", "acos") and abs(xi) > 1:
            assert math.isnan(yi), xi
            continue
        ex = f(mp.mpf(xi))
        if ex > big:
            assert yi == math.inf, xi
            continue
        if ex == 0:
            assert yi == 0.0, xi
            continue
        # a unit in the last place of the exact value (of the smallest subnormal below 2^-1022)
        ulp = mp.ldexp(1, max(int(mp.floor(mp.log(abs(ex), 2))) - 52, -1074))
        assert abs(mp.mpf(yi) - ex) <= EXACT_ULPS.get(method, 1) * ulp, (xi, yi, float((mp.mpf(yi) - ex) / ulp))


@pytest.mark.parametrize("method,rng_name", CASES)
def test_within_one_unit_of_the_c_library(method, rng_name):
    x = RANGES[method][rng_name](20000)
    got = run(method, x)
    want = np.array([lib(method, v) for v in x.tolist()])
    ok = np.isfinite(want)
    assert ulps_apart(got[ok], want[ok]).max() <= LIB_ULPS.get(method, 1)


EDGES = {
    "exp": [0.0, -0.0, 1.0, -1.0, 5e-324, -5e-324, 2.0**-54, -2.0**-54, 2.0**-1022, 0.5, 2.0, 512.0, -512.0,
            709.782712893384, 709.7827128933840, -708.3964185322641, -708.3964185322642, -745.1332191019411,
            -744.4400719213812, 1023.9, -1023.9, math.log(2), -math.log(2), 100 * math.log(2)],
    "exp2": [0.0, -0.0, 1.0, -1.0, 5e-324, 2.0**-54, 0.5, -0.5, 512.0, -512.0, 1023.0, 1023.9999999999999,
             -1022.0, -1022.5, -1074.0, -1074.5, -1074.9999999999998, 1e-300],
    "ln": [1.0, 2.0, 0.5, 5e-324, 1e-310, 2.2250738585072014e-308, 2.225073858507201e-308, 1.7976931348623157e308,
           1 + 2.0**-52, 1 - 2.0**-53, 1 + 2.0**-7, 1 - 2.0**-8, 1 - 2.0**-7, 0.6875, 1.375, math.e, 10.0,
           2.0**-1074 * 3, 1e300, 1e-300],
}


EDGES["log2"] = EDGES["log10"] = EDGES["ln"]
EDGES["exp_m1"] = [0.0, -0.0, 5e-324, -5e-324, 2.0**-54, -2.0**-54, 2.0**-53, 0.125, -0.125, 0.125 * (1 - 2.0**-53),
                   math.log(2) / 256, 1.0, -1.0, 37.0, -37.0, 40.0, 511.9, -511.9, 512.0, -512.0, 709.78, -745.2, 1e-300]
EDGES["sin"] = EDGES["cos"] = EDGES["tan"] = [
    0.0, -0.0, 5e-324, -5e-324, 1e-310, 2.0**-27, math.pi / 4, -math.pi / 4, math.pi / 4 * (1 + 2.0**-52), PIO2, math.pi,
    3 * PIO2, 2 * math.pi, 1e5 * PIO2, 2.0**17 - 1, 2.0**17, 2.0**17 + 1, 1e22, 1e300, 1.7976931348623157e308,
    6381956970095103 * 2.0**797, 5.0, 22.0, 355.0, 103993.0]
EDGES["cbrt"] = [0.0, -0.0, 5e-324, -5e-324, 1e-310, 2.2250738585072014e-308, 2.225073858507201e-308, 1.0, -1.0, 2.0,
                 4.0, 8.0, 1 + 2.0**-52, 1 - 2.0**-53, 3.0, 27.0, -27.0, 1e300, 1.7976931348623157e308, 1e-300]
EDGES["atan"] = [0.0, -0.0, 5e-324, -5e-324, 1e-310, 2.2250738585072014e-308, 2.0**-27, -(2.0**-26), 0.66,
                 0.6600000000000001, 0.6599999999999999, -0.66, TAN_PI8, TAN_3PI8, np.nextafter(TAN_3PI8, 3),
                 np.nextafter(TAN_3PI8, 0), -TAN_3PI8, 1.0, -1.0, 2.0**26, 2.0**53, 1e300, 1.7976931348623157e308,
                 -1.7976931348623157e308]
EDGES["asin"] = EDGES["acos"] = [
    0.0, -0.0, 5e-324, -5e-324, 1e-310, 2.2250738585072014e-308, 2.0**-27, -(2.0**-57), 1e-8, 0.5, -0.5,
    np.nextafter(0.5, 0), np.nextafter(0.5, 1), -np.nextafter(0.5, 1), 0.625, -0.625, 0.975, np.nextafter(0.975, 1),
    -np.nextafter(0.975, 0), 1.0, -1.0, np.nextafter(1.0, 0), -np.nextafter(1.0, 0), 1 - 2.0**-30, -(1 - 2.0**-30),
    math.sqrt(0.5), -math.sqrt(0.5)]
EDGES["ln_1p"] = [0.0, -0.0, 5e-324, -5e-324, 2.0**-54, -2.0**-54, 2.0**-53, 2.0**-7, -2.0**-7, 2.0**-7 * (1 - 2.0**-53),
                  -0.5, 1.0, 2.0, -0.9999999999999999, 1e-17, 1e300, 1.7976931348623157e308, 2.0**52, 2.0**53 + 2]


@pytest.mark.parametrize("method", EDGES)
def test_edge_inputs_against_the_c_library(method):
    x = np.array(EDGES[method])
    got = run(method, x)
    want = np.array([lib(method, v) for v in x.tolist()])
    assert ulps_apart(got, want).max() <= LIB_ULPS.get(method, 1), (got, want)


def cbrt_seams(rs):
    """Where cbrt's reduction changes: a few units either side of the edges of
    m's sixteenths (its polynomial's pieces) in every third of the exponent,
    at several scales (subnormals among them) and both signs, NaN between."""
    m = np.add.outer(1 + np.arange(17) / 16, np.arange(-3, 4) * 2.0**-52).ravel()
    e = np.concatenate([np.arange(-9, 10), [-1077, -1060, -1040, -1024, -1023, -1022, -1021, -1020, 1020, 1021, 1022]])
    x = np.multiply.outer(m[(m >= 1) & (m < 2)], np.ldexp(1.0, e)).ravel()
    x = x[np.isfinite(x) & (x > 0)]
    x *= rs.choice([-1, 1], x.size)
    x[::7] = np.nan
    return x


def test_cbrt_at_the_seams_of_its_reduction_in_every_walk():
    mp = pytest.importorskip("mpmath")
    mp.mp.prec = 120
    x = cbrt_seams(np.random.default_rng(81))
    got = np.frombuffer(same_in_every_walk(lambda: run("cbrt", x).tobytes()))
    ok = ~np.isnan(x)
    assert np.isnan(got[~ok]).all()
    for xi, yi in zip(x[ok].tolist(), got[ok].tolist()):
        ex = mp_cbrt(mp, mp.mpf(xi))
        ulp = mp.ldexp(1, int(mp.floor(mp.log(abs(ex), 2))) - 52)
        assert abs(mp.mpf(yi) - ex) <= EXACT_ULPS["cbrt"] * ulp, (xi, yi, float((mp.mpf(yi) - ex) / ulp))


def test_exact_values():
    assert run("exp", [0.0, -0.0, 5e-324, -5e-324]).tolist() == [1.0] * 4
    # powers of two come out exactly
    k = np.arange(-1074, 1024)
    assert run("exp2", k.astype(float)).tolist() == np.ldexp(1.0, k).tolist()
    assert run("exp2", [-1075.0, -1076.0, 1024.0]).tolist() == [0.0, 0.0, math.inf]
    one = run("ln", [1.0])[0]
    assert one == 0.0 and not np.signbit(one)
    # powers of two give k ln2 within a unit
    k = np.arange(-1074, 1024)
    got = run("ln", np.ldexp(1.0, k))
    assert ulps_apart(got[k != 0], [float(i) * math.log(2) for i in k[k != 0]]).max() <= 1
    # and in their own bases, exactly the power
    assert run("log2", np.ldexp(1.0, k)).tolist() == k.tolist()
    assert run("log10", [10.0**n for n in range(23)]).tolist() == list(range(23))
    # whole cubes give their roots exactly, whatever their sign and scale
    c = np.arange(-2000, 2001, dtype=np.float64)
    for s in (1.0, 2.0**-300, 2.0**300, 2.0**-340):
        assert run("cbrt", (c * s) ** 3).tolist() == (c * s).tolist()
    assert run("cbrt", [2.0**-1074, -(2.0**-1071)]).tolist() == [2.0**-358, -(2.0**-357)]


@pytest.mark.parametrize("method,values,expected", [
    ("exp", [-np.inf, np.inf, np.nan, 709.8, 1e308, -1e308, -746.0, -1024.0, 1024.0],
     [0.0, np.inf, np.nan, np.inf, np.inf, 0.0, 0.0, 0.0, np.inf]),
    ("exp2", [-np.inf, np.inf, np.nan, 1024.0, 1e308, -1e308, -1076.0, -2000.0],
     [0.0, np.inf, np.nan, np.inf, np.inf, 0.0, 0.0, 0.0]),
    *[(m, [0.0, -0.0, -1.0, -5e-324, -np.inf, np.inf, np.nan, -np.nan],
       [-np.inf, -np.inf, np.nan, np.nan, np.nan, np.inf, np.nan, np.nan]) for m in LOGS],
    ("ln_1p", [-1.0, -1.0000000000000002, -2.0, -np.inf, np.inf, np.nan, -0.0, 0.0, 5e-324],
     [-np.inf, np.nan, np.nan, np.nan, np.inf, np.nan, -0.0, 0.0, 5e-324]),
    ("exp_m1", [-np.inf, np.inf, np.nan, 709.8, 1e308, -1e308, -746.0, -40.0, -0.0, 0.0, 5e-324, -5e-324],
     [-1.0, np.inf, np.nan, np.inf, np.inf, -1.0, -1.0, -1.0, -0.0, 0.0, 5e-324, -5e-324]),
    *[(m, [np.inf, -np.inf, np.nan, -0.0, 0.0, -5e-324], [np.nan, np.nan, np.nan, *z]) for m, z in
      (("sin", [-0.0, 0.0, -5e-324]), ("tan", [-0.0, 0.0, -5e-324]), ("cos", [1.0, 1.0, 1.0]))],
    ("cbrt", [np.inf, -np.inf, np.nan, -0.0, 0.0, -8.0], [np.inf, -np.inf, np.nan, -0.0, 0.0, -2.0]),
    ("atan", [np.inf, -np.inf, np.nan, -np.nan, -0.0, 0.0, 5e-324, -5e-324, 1.0, -1.0],
     [PIO2, -PIO2, np.nan, np.nan, -0.0, 0.0, 5e-324, -5e-324, math.pi / 4, -math.pi / 4]),
    ("asin", [1.0, -1.0, -0.0, 0.0, 5e-324, -5e-324, 1e-310, 1.0000000000000002, -2.0, np.inf, -np.inf, np.nan,
              -np.nan], [PIO2, -PIO2, -0.0, 0.0, 5e-324, -5e-324, 1e-310, *[np.nan] * 6]),
    ("acos", [1.0, -1.0, -0.0, 0.0, 5e-324, -5e-324, 1.0000000000000002, -2.0, np.inf, -np.inf, np.nan, -np.nan],
     [0.0, math.pi, PIO2, PIO2, PIO2, PIO2, *[np.nan] * 6]),
])
def test_special_values(method, values, expected):
    got = run(method, values)
    want = np.array(expected)
    assert np.array_equal(np.isnan(got), np.isnan(want))
    ok = ~np.isnan(want)
    assert np.array_equal(got[ok], want[ok])
    assert np.array_equal(np.signbit(got[ok & (want == 0)]), np.signbit(want[ok & (want == 0)]))


def test_missing_values_and_nan_among_ordinary_ones():
    # a NaN or a negative in a vector of ordinary values leaves the others alone
    x = rng.uniform(-1, 3, 1001)
    x[rng.random(1001) < 0.2] = np.nan
    for method in FUNCS:
        got = run(method, x)
        alone = np.array([run(method, [v])[0] for v in x])
        assert got.tobytes() == alone.tobytes()


def test_float32_inputs_are_widened_then_computed():
    x32 = (rng.standard_normal(5000) * 30).astype(np.float32)
    for method in FUNCS:
        got = getattr(PyExpr(x32), method)().eval().view
        assert got.dtype == np.float64
        assert got.tobytes() == run(method, x32.astype(np.float64)).tobytes()
        want = np.array([lib(method, float(v)) for v in x32])
        ok = np.isfinite(want)
        assert ulps_apart(got[ok], want[ok]).max() <= LIB_ULPS.get(method, 1), method


def same_in_every_walk(every_form):
    """every_form() from the widest vector walks, checked to be the same from the scalar ones and
    from walks no wider than AVX2 (where the widest are AVX-512's)."""
    vector, scalar, avx2 = in_every_width(every_form)
    assert vector == scalar
    assert avx2 == vector
    return vector


@pytest.mark.parametrize("method", FUNCS)
def test_same_bits_in_every_layout_width_and_tail(method):
    a = rng.uniform(-20, 20, (7, 13)) if method not in LOGS + ["cbrt"] else np.exp(rng.uniform(-700, 700, (7, 13)))
    if method == "ln_1p":
        a = rng.uniform(-1, 1, (7, 13)) * 10.0 ** rng.integers(-20, 3, (7, 13))
    if method in ("asin", "acos"):  # in their domain, a few beyond
        a = rng.uniform(-1.1, 1.1, (7, 13))
    a[rng.random(a.shape) < 0.1] = np.nan
    a.flat[[3, 17, 40]] = [0.0, 5e-324, -np.inf]
    a.flat[[5, 60]] = {"exp": [709.9, -745.0], "exp2": [1023.5, -1074.5], "ln_1p": [-1.0, -0.0], "exp_m1": [600.0, -600.0],
                       "sin": [1e300, -0.0], "cos": [2.0**17, 1e-310], "tan": [-1e20, PIO2],
                       "cbrt": [-1e-310, -2.0], "atan": [-np.inf, TAN_3PI8], "asin": [-1.0, 0.975],
                       "acos": [1.0, -0.5]}.get(method, [1e-310, -2.0])

    def every_form():
        out = [run(method, v).tobytes() for v in layouts(a).values()]  # tobytes: in row-major order
        flat = a.reshape(-1)
        # every length and start: packs, the scalar tail, and packs made of rare inputs
        out += [run(method, flat[s:s + n]).tobytes() for s in range(4) for n in range(10)]
        return out

    vector = same_in_every_walk(every_form)
    assert len(set(vector[:4])) == 1
    whole = run(method, a.reshape(-1))
    pieces = np.concatenate([run(method, a.reshape(-1)[s:s + 5]) for s in range(0, a.size, 5)])
    assert whole.tobytes() == pieces.tobytes()


NEGATIVE_NAN = -np.float64(np.nan)
# values that take a pack's slow or special path somewhere: missing values of either sign,
# infinities, signed zeros, subnormals, the ends of the range, the edges of each function's paths
SLOT_PROBES = [np.nan, NEGATIVE_NAN, np.inf, -np.inf, 0.0, -0.0, 5e-324, -5e-324, 1e-310, -2.2250738585072014e-308,
               1.7976931348623157e308, -1e300, 1e-300, -1.0, 2.0**17, -(2.0**17 + 1), 1e22, 512.0, -745.5, 1100.0,
               1 + 2.0**-52, 2.0**-7, -2.0**-60]


def test_ln_1p_same_bits_in_every_width_where_one_plus_x_rounds():
    # the rounding error of 1 + x joins the reduced argument scaled by 2^-k: one scaling in eights,
    # two products in the narrower walks, the same value wherever it is kept
    top = [sys.float_info.max, float.fromhex("0x1.5cp1023"), float.fromhex("0x1.5bfffffffffffp1023")]
    a = np.concatenate([inexact_one_plus(4000), -1 + np.ldexp(rng.uniform(1, 2, 500), rng.integers(-53, 0, 500)), top,
                        [2.0**53 + 2, 2.0**-54, -(2.0**-54), np.nextafter(2.0**-54, 1), -1.0, np.nan, np.inf, -np.inf,
                         -0.0, 5e-324],
                        # x beyond 1, where x is the larger part of 1 + x (eights split the sum by the larger)
                        [1.0, np.nextafter(1.0, 2), np.nextafter(1.0, 0), 2.0**53 - 1, 2.0**53, 2.0**53 + 4, 2.0**54 + 2],
                        np.ldexp(rng.uniform(1, 2, 500), rng.integers(0, 64, 500)),
                        # past 2^53, where 1 + x is a tie or rounds by less than x's unit: its error, 1 or 2 units of
                        # 2^-k, still moves the last place at times
                        np.ldexp(rng.uniform(1, 2, 20000), rng.integers(53, 56, 20000))])
    same_in_every_walk(lambda: [run("ln_1p", a[s:]).tobytes() for s in range(8)])


def c_library():
    """The C library's own functions through ctypes (the bits of a NaN pass through unchanged)."""
    import ctypes
    import ctypes.util
    m = ctypes.CDLL(ctypes.util.find_library("m") or "libm.so.6")
    for name in ("log", "log2", "log10", "log1p", "cbrt", "sin", "cos", "tan"):
        getattr(m, name).restype, getattr(m, name).argtypes = ctypes.c_double, [ctypes.c_double]
    m.pow.restype, m.pow.argtypes = ctypes.c_double, [ctypes.c_double, ctypes.c_double]
    return m


# quiet and signalling NaNs with payloads, of either sign
NAN_PAYLOADS = np.array([0x7FF8000000000123, 0xFFF8000000000456, 0x7FF0000000000789, 0xFFF4000000000ABC,
                         0x7FFFFFFFFFFFFFFF], dtype=np.uint64).view(np.float64)
C_NAMES = {"ln": "log", "log2": "log2", "log10": "log10", "ln_1p": "log1p", "cbrt": "cbrt", "sin": "sin", "cos": "cos",
           "tan": "tan"}


@pytest.mark.parametrize("method", C_NAMES)
def test_nan_bit_for_bit_as_the_c_library_at_every_slot(method):
    # a missing value takes a masked operation, not the branch of the rare slots: alone among
    # ordinary values at each place of two packs and a tail, and in packs that also hold a zero,
    # a negative or a subnormal (which take the branch)
    lib = c_library()
    f = getattr(lib, C_NAMES[method])
    ordinary = np.random.default_rng(9).uniform(0.3, 3.0, 19)
    cases = []
    for v in NAN_PAYLOADS:
        for place in range(ordinary.size):
            for other in (None, 0.0, -2.0, 1e-310, -np.inf):
                a = ordinary.copy()
                if other is not None:
                    a[(place + 5) % a.size] = other
                a[place] = v
                cases.append(a)
    x = np.concatenate(cases)
    widest, scalar, avx2 = in_every_width(lambda: run(method, x))
    want = np.array([f(v) for v in x.tolist()])
    missing = np.isnan(x)
    assert widest.tobytes() == scalar.tobytes() == avx2.tobytes()
    assert widest[missing].view(np.uint64).tolist() == want[missing].view(np.uint64).tolist()
    ok = ~missing & np.isfinite(want)
    assert ulps_apart(widest[ok], want[ok]).max() <= LIB_ULPS.get(method, 1)
    assert np.array_equal(np.isnan(widest), np.isnan(want))


STAGED = ["ln", "log2", "log10", "ln_1p", "cbrt", "sin", "cos", "tan", "atan", "exp_m1"]


@pytest.mark.parametrize("method", STAGED)
def test_same_bits_at_every_length_and_start_of_the_staged_walk(method):
    # the walk runs the first stage of the next pack before the second of this one, two packs a
    # turn: every length up to six packs from every start (the turns of two, the last single pack,
    # the scalar tail), against each element alone; rare values among them
    r = np.random.default_rng(31)
    if method in LOGS:
        a = np.exp(r.uniform(-20, 20, 64))
    else:
        a = r.uniform(-1.5, 40.0, 64) if method in ("ln_1p", "cbrt") else r.uniform(-40.0, 40.0, 64)
    a[r.random(64) < 0.08] = np.nan
    a[[11, 30, 47]] = [0.0, -0.5, 1e-310]
    # the slot-by-slot paths: huge arguments of sin, cos and tan, exp_m1's |x| >= 512
    a[[20, 52]] = {"exp_m1": [600.0, -600.0], "atan": [np.inf, -1e300]}.get(method, [1e20, -3e5])
    alone = np.array([run(method, [v])[0] for v in a])

    def every_form():
        return [run(method, a[s:s + n]).tobytes() for s in range(9) for n in range(0, 56 - s)]

    vector = same_in_every_walk(every_form)
    k = 0
    for s in range(9):
        for n in range(0, 56 - s):
            assert vector[k] == alone[s:s + n].tobytes(), (s, n)
            k += 1


def test_staged_walks_one_after_another_in_one_expression():
    # an expression of several staged functions (its intermediate buffers may be reused for the
    # next result): the same bits as each step evaluated alone
    r = np.random.default_rng(32)
    x = r.uniform(0.1, 30.0, 1000)
    x[r.random(1000) < 0.05] = np.nan
    step = run("cbrt", run("ln_1p", run("ln", x)))
    both = np.asarray(PyExpr(x).ln().ln_1p().cbrt().eval().view)
    assert both.tobytes() == step.tobytes()
    p = np.asarray((PyExpr(x).ln_1p() ** PyExpr(x).cbrt()).eval().view)
    assert p.tobytes() == power(run("ln_1p", x), run("cbrt", x)).tobytes()


@pytest.mark.parametrize("method", FUNCS)
def test_same_bits_with_a_rare_value_in_every_slot(method):
    # one rare value among ordinary ones at each place of two packs of eight and a tail, in
    # every walk, and as views that step through memory backwards and with gaps
    ordinary = np.random.default_rng(5).uniform(0.3, 3.0, 19)
    cases = []
    for v in SLOT_PROBES:
        for place in range(ordinary.size):
            a = ordinary.copy()
            a[place] = v
            cases.append(a)
    pairs = np.array(SLOT_PROBES * 2)  # rare values side by side, every pack full of them

    def every_form():
        out = [run(method, a).tobytes() for a in cases]
        out += [run(method, pairs[s:s + n]).tobytes() for s in (0, 3) for n in (7, 8, 9, 15, 16, 17, 24, 33)]
        back = np.ascontiguousarray(cases[40][::-1])[::-1]
        gaps = np.repeat(cases[41], 3)[::3]
        out += [run(method, back).tobytes(), run(method, gaps).tobytes()]
        return out

    same_in_every_walk(every_form)
    # and each element as it comes alone
    alone = np.array([run(method, [v])[0] for v in SLOT_PROBES])
    assert run(method, SLOT_PROBES).tobytes() == alone.tobytes()


def test_trig_same_bits_in_every_width_where_the_products_must_be_exact():
    # r^2 and the quotient's remainder are taken from the eights' fused
    # product: only exact (the same as Dekker's) where r is at least 2^-40;
    # below 2^-27 x (or 1) is the correctly rounded value
    mp = pytest.importorskip("mpmath")
    mp.mp.prec = 1200
    r = np.random.default_rng(11)
    tiny = np.concatenate([np.ldexp(r.uniform(0.5, 1, 300), r.integers(-1073, -20, 300)),
                           2.0**-27 * (1 + r.uniform(-1e-6, 1e-6, 200)), [2.0**-27, np.nextafter(2.0**-27, 0)]])
    tiny = tiny * r.choice([-1, 1], tiny.size)
    # the doubles nearest multiples of pi/2 (r down to about 2^-60) and a step of 2^-40 off them
    k = r.integers(-60000, 60000, 300).astype(float)
    near = np.concatenate([k * PIO2, k * PIO2 + 2.0**-40 * r.uniform(1, 4, 300), k * PIO2 - 2.0**-38])
    x = np.concatenate([tiny, near, r.uniform(-4, 4, 200)])
    for method in TRIG:
        f = {"sin": mp.sin, "cos": mp.cos, "tan": mp.tan}[method]
        got = same_in_every_walk(lambda: [run(method, x).tobytes()])[0]
        got = np.frombuffer(got, dtype=np.float64)
        small = np.abs(x) < 2.0**-27
        assert got[small].tolist() == (np.ones(small.sum()) if method == "cos" else x[small]).tolist(), method
        for xi, yi in zip(x.tolist(), got.tolist()):
            ex = f(mp.mpf(xi))
            ulp = mp.ldexp(1, max(int(mp.floor(mp.log(abs(ex), 2))) - 52, -1074))
            assert abs(mp.mpf(yi) - ex) <= ulp, (method, xi, yi)


def test_asin_and_acos_same_bits_in_every_width_near_one():
    # sqrt z carried in two parts from the exact residual z - s^2: the eights'
    # fused product and Dekker's agree down to the smallest z (1 - |x| = 2^-53)
    mp = pytest.importorskip("mpmath")
    mp.mp.prec = 120
    r = np.random.default_rng(12)
    x = np.concatenate([1 - np.arange(1, 200) * 2.0**-53, 1 - r.uniform(0.5, 1, 400) * 2.0**-r.integers(1, 54, 400),
                        r.uniform(0.5, 1, 400), [0.5, np.nextafter(0.5, 1), 1.0]])
    x = x * r.choice([-1, 1], x.size)
    for method in ("asin", "acos"):
        f = {"asin": mp.asin, "acos": mp.acos}[method]
        got = np.frombuffer(same_in_every_walk(lambda: [run(method, x).tobytes()])[0], dtype=np.float64)
        for xi, yi in zip(x.tolist(), got.tolist()):
            ex = f(mp.mpf(xi))
            if ex == 0:
                assert yi == 0.0 and not math.copysign(1, yi) < 0, (method, xi, yi)
                continue
            ulp = mp.ldexp(1, max(int(mp.floor(mp.log(abs(ex), 2))) - 52, -1074))
            assert abs(mp.mpf(yi) - ex) <= EXACT_ULPS[method] * ulp, (method, xi, yi, float((mp.mpf(yi) - ex) / ulp))


def power(x, y):
    return np.asarray((PyExpr(np.asarray(x, dtype=np.float64)) ** PyExpr(np.asarray(y, dtype=np.float64))).eval().view)


def near_one_far_results(n):
    x = 1 + rng.choice([-1, 1], n) * rng.uniform(2.0**-9, 2.0**-6, n)
    return x, rng.choice([-1, 1], n) * rng.uniform(400, 511, n) / np.log(x)


def edge_bases_far_results(n):
    """Bases of mantissas at the logarithm's table edges (exponents -1, 0 and 1),
    to exponents that take the results up to e^+-511."""
    x = table_entry_edges(n)
    x = np.ldexp(np.frexp(x)[0], rng.integers(0, 3, n))
    x = x[np.abs(np.log(x)) > 1e-3]
    return x, rng.uniform(-511, 511, x.size) / np.log(x)


# name -> (bases, exponents)
POW_RANGES = {
    "unit": lambda n: (rng.uniform(0, 3, n), rng.uniform(-3, 3, n)),
    "every base": lambda n: (np.exp(rng.uniform(-700, 700, n)), rng.uniform(-1, 1, n)),
    "large results": lambda n: (rng.uniform(0.5, 2, n), rng.uniform(-1000, 1000, n)),
    "near one, huge exponents": lambda n: (1 + rng.uniform(-2.0**-7, 2.0**-7, n), rng.uniform(-6e4, 6e4, n)),
    "very near one": lambda n: (1 + rng.uniform(-1e-6, 1e-6, n), rng.uniform(-4e8, 4e8, n)),
    # the logarithm's largest r (1.0's entry reaches 2^-6), its error times y up to e^+-511
    "near one, results near e^+-511": lambda n: near_one_far_results(n),
    "table entry edges, large results": lambda n: edge_bases_far_results(n),
    "negative bases, whole exponents": lambda n: (rng.uniform(-10, 10, n), rng.integers(-300, 300, n).astype(float)),
    "subnormal bases": lambda n: (rng.integers(1, 2**52, n, dtype=np.int64).view(np.float64), rng.uniform(-0.3, 1, n)),
    "subnormal and overflowing results": lambda n: (rng.uniform(0.1, 10, n), rng.uniform(-400, 400, n) / 0.1),
}


@pytest.mark.parametrize("name", POW_RANGES)
def test_power_within_one_unit_of_the_correctly_rounded_value(name):
    mp = pytest.importorskip("mpmath")
    mp.mp.prec = 200
    x, y = POW_RANGES[name](1500)
    got = power(x, y)
    big = mp.mpf(sys.float_info.max)
    for xi, yi, gi in zip(x.tolist(), y.tolist(), got.tolist()):
        ex = mp.power(mp.mpf(xi), mp.mpf(yi))
        if abs(ex) > big:
            assert gi == math.copysign(math.inf, ex), (xi, yi)
            continue
        if ex == 0:
            assert gi == 0.0, (xi, yi)
            continue
        ulp = mp.ldexp(1, max(int(mp.floor(mp.log(abs(ex), 2))) - 52, -1074))
        assert abs(mp.mpf(gi) - ex) <= ulp, (xi, yi, gi, float((mp.mpf(gi) - ex) / ulp))


def c_pow(x, y):
    """The C library's pow, from math.pow and the cases it raises for."""
    try:
        return math.pow(x, y)
    except OverflowError:
        odd = x < 0 and y == int(y) and int(y) % 2 == 1
        return -math.inf if odd else math.inf
    except ValueError:
        if x == 0:  # zero to a negative power: the infinity of its sign for odd exponents
            return math.copysign(math.inf, x) if y == int(y) and int(y) % 2 == 1 else math.inf
        return math.nan


@pytest.mark.parametrize("name", POW_RANGES)
def test_power_within_one_unit_of_the_c_library(name):
    x, y = POW_RANGES[name](20000)
    got = power(x, y)
    want = np.array([c_pow(a, b) for a, b in zip(x.tolist(), y.tolist())])
    assert ulps_apart(got, want).max() <= 1


# every pair of these: the special cases of C's pow (zeros, infinities, NaN,
# one, negative bases with whole and fractional exponents, odd and even
# exponents past 2^53, overflow and underflow)
POW_EDGES = [0.0, -0.0, 1.0, -1.0, 2.0, -2.0, 0.5, -0.5, 3.0, 1e200, -1e-200, -3.0, math.inf, -math.inf, math.nan, 5e-324, -5e-324,
             1e-310, 1e308, -1e308, 1.5, -1.5, 2.0**53, -(2.0**53), 2.0**53 + 2, 2.0**52 + 1, 2.0**31, 2.0**31 + 1,
             -(2.0**31 + 1), 1e-300, 0.1, 1023.0, -1075.0, 1024.5, 1 - 2.0**-53, 1 + 2.0**-52, -(1 - 2.0**-53), 1e18]


def test_power_special_cases_as_the_c_library_gives_them():
    x, y = np.array([(a, b) for a in POW_EDGES for b in POW_EDGES]).T
    got = power(x, y)
    want = np.array([c_pow(a, b) for a, b in zip(x.tolist(), y.tolist())])
    assert np.array_equal(np.isnan(got), np.isnan(want))
    ok = ~np.isnan(want)
    assert ulps_apart(got[ok], want[ok]).max() <= 1
    exact = ok & (np.isinf(want) | (want == 0) | (x == 1) | (y == 0))
    assert got[exact].tobytes() == want[exact].tobytes()  # signs of zeros and infinities included


def test_power_same_bits_in_every_layout_width_and_tail():
    x = np.abs(rng.normal(0, 3, (9, 11)))
    y = rng.normal(0, 3, (9, 11))
    x[rng.random(x.shape) < 0.1] = np.nan
    x.flat[[3, 17, 40, 41]] = [0.0, 5e-324, -2.0, -np.inf]
    y.flat[[40, 41, 50, 70]] = [3.0, 2.5, 2000.0, np.nan]

    def every_form():
        out = [PyExpr(lx).pow(ly).eval().view.tobytes() for lx in layouts(x).values() for ly in layouts(y).values()]
        fx, fy = x.reshape(-1), y.reshape(-1)
        out += [power(fx[s:s + n], fy[s:s + n]).tobytes() for s in range(4) for n in range(10)]
        # one exponent (or one base) for every element
        out += [power(fx[s:s + n], e).tobytes() for e in (fy[7], 0.5) for s in range(3) for n in range(9)]
        out += [power(fx[2], fy[s:s + n]).tobytes() for s in range(3) for n in range(9)]
        return out

    vector = same_in_every_walk(every_form)
    assert len({v for v in vector[:16]}) == 1
    # and each element as it comes alone
    alone = np.array([power([a], [b])[0] for a, b in zip(x.reshape(-1), y.reshape(-1))])
    assert power(x, y).tobytes() == alone.reshape(x.shape).tobytes()


def test_power_of_nan_bases_and_exponents_bit_for_bit_as_the_c_library():
    # a NaN base beside a NaN exponent gives the base's, either alone its own (quietened),
    # each pair at every place of two packs and a tail, in every width
    lib = c_library()
    r = np.random.default_rng(14)
    bx, by = r.uniform(0.3, 3.0, 19), r.uniform(-3, 3, 19)
    pairs = [(a, b) for a in NAN_PAYLOADS for b in NAN_PAYLOADS] + [(a, 1.5) for a in NAN_PAYLOADS] + \
            [(0.7, b) for b in NAN_PAYLOADS] + [(-2.0, b) for b in NAN_PAYLOADS]
    xs, ys = [], []
    for a, b in pairs:
        for place in range(0, bx.size, 2):
            x, y = bx.copy(), by.copy()
            x[place], y[place] = a, b
            xs.append(x)
            ys.append(y)
    x, y = np.concatenate(xs), np.concatenate(ys)
    widest, scalar, avx2 = in_every_width(lambda: power(x, y))
    want = np.array([lib.pow(a, b) for a, b in zip(x.tolist(), y.tolist())])
    missing = np.isnan(x) | np.isnan(y)
    assert widest.tobytes() == scalar.tobytes() == avx2.tobytes()
    assert widest[missing].view(np.uint64).tolist() == want[missing].view(np.uint64).tolist()
    assert ulps_apart(widest[~missing], want[~missing]).max() <= 1


@pytest.mark.parametrize("cells", ["f64", "f32"])
def test_power_of_negative_bases_bit_for_bit_as_the_c_library(cells):
    # a negative base under an exponent that is not a whole number is the C library's NaN, bit
    # for bit, beside the negative bases and exponents whose results are numbers (zeros,
    # subnormals, infinities, NaN exponents, odd and even whole ones, fractions past 2^31 and
    # the exact forms), each pair at every place of two packs and a tail, in every width, F32
    # cells as their doubles
    lib = c_library()
    r = np.random.default_rng(15)
    bases = [-2.0, -0.75, -1.0, -3e5, -1e-300, -1e-310, -5e-324, -0.0, -np.inf, 1.5]
    exps = [0.5, -0.5, 1.5, -2.25, 1 / 3, 2.0**31 + 0.5, -(2.0**30 + 0.25), 2.0**52 + 1, -(2.0**51 + 0.5), 1e-300, 3.0, -2.0,
            1.0, -1.0, 2.0, 0.0, np.inf, -np.inf, np.nan, 2.0**53 + 2, 1e300]
    if cells == "f32":
        with np.errstate(over="ignore", under="ignore"):
            bases, exps = [float(np.float32(v)) for v in bases], [float(np.float32(v)) for v in exps]
    bx, by = -r.uniform(0.3, 3.0, 19), r.uniform(-3, 3, 19)
    bx[::3] *= -1
    xs, ys = [], []
    for a in bases:
        for b in exps:
            for place in range(0, bx.size, 3):
                x, y = bx.copy(), by.copy()
                x[place], y[place] = a, b
                xs.append(x)
                ys.append(y)
    x, y = np.concatenate(xs), np.concatenate(ys)
    dt = np.float64 if cells == "f64" else np.float32
    xc, yc = x.astype(dt), y.astype(dt)
    widest, scalar, avx2 = in_every_width(lambda: np.asarray((PyExpr(xc) ** PyExpr(yc)).eval().view))
    assert widest.tobytes() == scalar.tobytes() == avx2.tobytes()
    want = np.array([lib.pow(a, b) for a, b in zip(xc.astype(np.float64).tolist(), yc.astype(np.float64).tolist())])
    nan = np.isnan(want)
    assert widest[nan].view(np.uint64).tolist() == want[nan].view(np.uint64).tolist()
    assert ulps_apart(widest[~nan], want[~nan]).max() <= 1
    # one exponent for every element, and one base
    for b in exps:
        one = np.asarray((PyExpr(xc) ** dt(b)).eval().view)
        w = np.array([lib.pow(a, float(dt(b))) for a in xc.astype(np.float64).tolist()])
        assert one[np.isnan(w)].view(np.uint64).tolist() == w[np.isnan(w)].view(np.uint64).tolist(), b
    for a in bases:
        one = np.asarray((PyExpr(np.array([dt(a)])) ** PyExpr(yc)).eval().view)
        w = np.array([lib.pow(float(dt(a)), v) for v in yc.astype(np.float64).tolist()])
        assert one[np.isnan(w)].view(np.uint64).tolist() == w[np.isnan(w)].view(np.uint64).tolist(), a


def test_power_same_bits_at_every_length_start_and_step_of_the_staged_walk():
    # the power's walk runs the logarithm of packs ahead before the exponential of this one:
    # every length up to five packs from every start, with a step, one exponent for all, against
    # each pair alone
    r = np.random.default_rng(33)
    x, y = r.uniform(0.05, 4.0, 96), r.uniform(-4, 4, 96)
    x[r.random(96) < 0.08] = np.nan
    x[[9, 40]], y[[20, 41]] = [0.0, -2.0], [np.nan, 3.0]
    alone = np.array([power([a], [b])[0] for a, b in zip(x, y)])
    alone_one = np.array([power([a], [1.7])[0] for a in x])

    def every_form():
        out = [power(x[s:s + n], y[s:s + n]).tobytes() for s in range(9) for n in range(0, 44 - s)]
        out += [power(x[s:s + n], 1.7).tobytes() for s in range(9) for n in range(0, 44 - s)]
        out += [power(x[s::2][:n], y[s::2][:n]).tobytes() for s in range(2) for n in range(0, 44)]
        return out

    vector = same_in_every_walk(every_form)
    want = [alone[s:s + n].tobytes() for s in range(9) for n in range(0, 44 - s)]
    want += [alone_one[s:s + n].tobytes() for s in range(9) for n in range(0, 44 - s)]
    want += [alone[s::2][:n].tobytes() for s in range(2) for n in range(0, 44)]
    assert vector == want


def test_power_of_a_nan_exponent_bit_for_bit_as_the_c_library():
    # quiet NaN exponents with payloads of either sign, each at every place of
    # two packs and a tail among ordinary pairs (they take selects, not the
    # C library's slot-by-slot path): 1 for the base 1, else the exponent
    nans = np.array([0x7FF8000000000123, 0xFFF8000000000456, 0x7FF8000000000000, 0xFFFC00000000ABCD],
                    dtype=np.uint64).view(np.float64)
    bases = [1.0, -1.0, 2.0, 0.5, -2.0, 0.0, -0.0, np.inf, -np.inf, 5e-324, 1.3, np.nan, NEGATIVE_NAN]
    r = np.random.default_rng(8)
    bx, by = r.uniform(0.3, 3.0, 19), r.uniform(-3, 3, 19)
    cases = []
    for b in bases:
        for e in nans:
            for place in range(0, bx.size, 3):
                x, y = bx.copy(), by.copy()
                x[place], y[place] = b, e
                cases.append((x, y))
    x = np.concatenate([c[0] for c in cases])
    y = np.concatenate([c[1] for c in cases])
    widest, scalar, avx2 = in_every_width(lambda: power(x, y))
    want = np.array([c_pow(a, b) for a, b in zip(x.tolist(), y.tolist())])
    nan_y = np.isnan(y)
    for got in (widest, scalar, avx2):
        assert got[nan_y].view(np.uint64).tolist() == want[nan_y].view(np.uint64).tolist()
    assert widest.tobytes() == scalar.tobytes() == avx2.tobytes()
    # a signalling one: quietened even for the base 1, as the C library gives it
    # (Python's math.pow gives 1 there)
    snan = np.array([0x7FF0000000000789], dtype=np.uint64).view(np.float64)[0]
    x, y = bx.copy(), by.copy()
    x[5], y[5] = 1.0, snan
    for got in in_every_width(lambda: power(x, y)):
        assert got[5:6].view(np.uint64).tolist() == [0x7FF8000000000789]


POW_SLOT_PROBES = [(b, e) for b in (np.nan, NEGATIVE_NAN, np.inf, -np.inf, 0.0, -0.0, 5e-324, -1e-310, 1e300, -2.0,
                                     -0.5, 1.0)
                   for e in (1.7, 3.0, -3.0)]
POW_SLOT_PROBES += [(1.3, e) for e in (np.nan, np.inf, -np.inf, 0.0, -0.0, 2.0, 0.5, -1.0, 1.0, 2.0**31, 1e300, 2000.0,
                                      -2000.0, 5e-324)]


def test_power_same_bits_with_a_rare_pair_in_every_slot():
    # one rare base or exponent among ordinary pairs at each place of two packs of eight and a tail
    r = np.random.default_rng(6)
    bx, by = r.uniform(0.3, 3.0, 19), r.uniform(-3, 3, 19)
    cases = []
    for b, e in POW_SLOT_PROBES:
        for place in range(bx.size):
            x, y = bx.copy(), by.copy()
            x[place], y[place] = b, e
            cases.append((x, y))

    def every_form():
        out = [power(x, y).tobytes() for x, y in cases]
        # the same rare bases to one exponent for all
        out += [power(x, 2.5).tobytes() for x, _ in cases[::19]]
        return out

    same_in_every_walk(every_form)
    x, y = np.array(POW_SLOT_PROBES).T
    alone = np.array([power([a], [b])[0] for a, b in POW_SLOT_PROBES])
    assert power(x, y).tobytes() == alone.tobytes()


# one of each kind of pair the C library's pow takes (or an exact form), and
# pairs close to them that take the polynomials: the first test of a pack is
# looser than the per-slot one at the widest width
POW_GATE_PROBES = [(np.nan, 0.0), (np.nan, -0.0), (NEGATIVE_NAN, 0.0), (1.3, 0.0), (0.0, 1.7), (-0.0, -3.0),
                   (5e-324, 0.3), (-1e-310, 3.0), (2.2250738585072014e-308, -0.5), (np.inf, -1.5), (-np.inf, 3.0),
                   (-2.0, 0.5), (-2.0, 2.5), (-2.0, -3.0), (-0.7, 1e-300), (-1.5, 2.0**31), (1.5, -(2.0**31)),
                   (1.5, 2.0**31 - 1), (10.0, 222.0), (10.0, 223.0), (10.0, -223.0), (0.1, 223.0), (np.e, 511.9),
                   (np.e, 512.0), (1.3, 2.0), (1.3, 0.5), (1.3, -1.0), (1.3, 1.0), (1.3, -2.0), (1.3, -0.5),
                   (1.3, 4.0), (-1.3, np.nan), (1.0, np.nan),
                   # other powers of two and their negatives, which the eights' first test also takes
                   (1.3, 0.25), (1.3, 2.0**-30), (1.3, 2.0**30), (-1.3, 8.0), (-1.3, -0.25), (-1.3, 2.0**-1074),
                   (0.7, -16.0), (1.0, 2.0**-20), (1.0, NEGATIVE_NAN), (-1.0, 2.0**30), (np.nan, 4.0),
                   (NEGATIVE_NAN, 2.0**-3), (0.0, 4.0), (-0.0, -0.25)]


@pytest.mark.parametrize("one_exponent", [False, True])
def test_power_of_each_rare_pair_at_every_place_of_a_pack(one_exponent):
    r = np.random.default_rng(12)
    bx, by = r.uniform(0.3, 3.0, 19), r.uniform(-3, 3, 19)
    xs, ys = [], []
    for b, e in POW_GATE_PROBES:
        for place in range(bx.size):
            x = bx.copy()
            x[place] = b
            xs.append(x)
            if one_exponent:
                ys.append(e)
            else:
                y = by.copy()
                y[place] = e
                ys.append(y)
    widest, scalar, avx2 = in_every_width(lambda: [power(x, y).tobytes() for x, y in zip(xs, ys)])
    assert widest == scalar == avx2
    for got, x, y in zip(widest, xs, ys):
        got = np.frombuffer(got)
        y = np.broadcast_to(y, x.shape)
        want = np.array([c_pow(a, b) for a, b in zip(x.tolist(), y.tolist())])
        assert np.array_equal(np.isnan(got), np.isnan(want)), (x, y)
        ok = ~np.isnan(want)
        assert ulps_apart(got[ok], want[ok]).max(initial=0) <= 1, (x, y)
        exact = ok & (np.isinf(want) | (want == 0) | (want == 1))
        assert got[exact].tobytes() == want[exact].tobytes(), (x, y)


# ---------------------------------------------------------------- the normal distribution function

NORM_RANGES = {
    "centre": lambda n: rng.uniform(-3, 3, n),
    "tiny": lambda n: rng.uniform(-1e-6, 1e-6, n),
    "lower tail to the subnormals": lambda n: rng.uniform(-37.5, -3, n),
    "upper tail": lambda n: rng.uniform(3, 9, n),
    "interval edges": lambda n: -np.sqrt(2) * (rng.integers(0, 105, n) / 4 + rng.choice([-1e-12, 0, 1e-12], n)),
}


@pytest.mark.parametrize("name", NORM_RANGES)
@pytest.mark.parametrize("mean,std", [(0.0, 1.0), (1.5, 0.25)])
def test_norm_cdf_within_three_units_of_the_exact_value(name, mean, std):
    # exact for the standardised value as the engine forms it, (mean - x) / (std sqrt 2)
    mp = pytest.importorskip("mpmath")
    mp.mp.prec = 120
    x = NORM_RANGES[name](1500) * std + mean
    got = np.asarray(PyExpr(x).norm_cdf(mean, std).eval().view)
    z = (mean - x) / (std * math.sqrt(2))
    for zi, gi in zip(z.tolist(), got.tolist()):
        ex = mp.erfc(mp.mpf(zi)) / 2
        ulp = mp.ldexp(1, max(int(mp.floor(mp.log(ex, 2))) - 52, -1074))
        assert abs(mp.mpf(gi) - ex) <= 3 * ulp, (zi, gi, float((mp.mpf(gi) - ex) / ulp))


def test_norm_cdf_same_bits_in_every_layout_width_and_tail():
    a = rng.normal(0, 12, (7, 13))
    a[rng.random(a.shape) < 0.1] = np.nan
    a.flat[[3, 17, 40, 41]] = [np.inf, -np.inf, -40.0, 38.0]

    def every_form():
        out = [np.asarray(PyExpr(v).norm_cdf(0.5, 2.0).eval().view).tobytes() for v in layouts(a).values()]
        flat = a.reshape(-1)
        out += [PyExpr(flat[s:s + n]).norm_cdf(0.5, 2.0).eval().view.tobytes() for s in range(4) for n in range(10)]
        return out

    vector, scalar = in_both_walks(every_form)
    assert vector == scalar
    assert len(set(vector[:4])) == 1


def t_cdf_exact(mp, df, v):
    """Student's t distribution function at v, and its condition: |v f(v) / F(v)| (how far a relative
    change of v moves it, up to about df in the tails) plus |ln F(v)|."""
    if v == 0:
        return mp.mpf(0.5), 0.0
    k, nu = mp.mpf(v), mp.mpf(df)
    h, y = nu / (nu + k * k), k * k / (nu + k * k)
    # each side from the incomplete beta that converges there
    if h < (nu / 2 + 1) / (nu / 2 + 2.5):
        lower = mp.betainc(nu / 2, 0.5, 0, h, regularized=True) / 2
    else:
        lower = (1 - mp.betainc(0.5, nu / 2, 0, y, regularized=True)) / 2
    p = lower if v < 0 else 1 - lower
    density = mp.gamma((nu + 1) / 2) / (mp.sqrt(nu * mp.pi) * mp.gamma(nu / 2)) * (1 + k * k / nu) ** (-(nu + 1) / 2)
    return p, float(abs(k * density / p) + abs(mp.log(p)))


T_RANGES = {
    "centre": lambda df, n: rng.uniform(-3, 3, n),
    "where the sides and methods meet": lambda df, n: math.sqrt(df) * rng.uniform(-2.5, 2.5, n),
    "tails": lambda df, n: rng.normal(0, 3, n) * 10.0 ** rng.integers(1, 9, n),
}


@pytest.mark.parametrize("df", [0.3, 1, 2, 5, 50, 1000])
@pytest.mark.parametrize("name", T_RANGES)
def test_t_cdf_within_a_few_units_of_the_exact_value(name, df):
    # a few units of the last place, times the value's condition: forming
    # x^2 / df rounds, and so does the logarithm a far tail is built from
    mp = pytest.importorskip("mpmath")
    mp.mp.prec = 160
    x = T_RANGES[name](df, 25)
    got = np.asarray(PyExpr(x).t_cdf(df).eval().view)
    for xi, gi in zip(x.tolist(), got.tolist()):
        ex, cond = t_cdf_exact(mp, df, xi)
        ulp = mp.ldexp(1, max(int(mp.floor(mp.log(ex, 2))) - 52, -1074))
        assert abs(mp.mpf(gi) - ex) <= 16 * (1 + cond) * ulp, (xi, gi, float((mp.mpf(gi) - ex) / ulp), cond)


@pytest.mark.parametrize("df", [1, 2, 5, 50, 1000])
def test_t_cdf_same_bits_in_every_layout_width_and_tail(df):
    a = rng.normal(0, 4, (7, 13)) * 10.0 ** rng.integers(-3, 3, (7, 13))
    a[rng.random(a.shape) < 0.1] = np.nan
    a.flat[[3, 17, 40, 41, 60]] = [np.inf, -np.inf, -1e200, 0.0, 1e-300]

    def every_form():
        out = [np.asarray(PyExpr(v).t_cdf(df, 0.5, 2.0).eval().view).tobytes() for v in layouts(a).values()]
        flat = a.reshape(-1)
        out += [PyExpr(flat[s:s + n]).t_cdf(df, 0.5, 2.0).eval().view.tobytes() for s in range(4) for n in range(10)]
        return out

    vector, scalar = in_both_walks(every_form)
    assert vector == scalar
    assert len(set(vector[:4])) == 1


def f_cdf_exact(mp, d1, d2, v):
    """The F distribution function at v, and its condition: |v f(v) / F(v)| plus |ln F(v)|."""
    if v <= 0:
        return mp.mpf(0), 0.0
    x, n1, n2 = mp.mpf(v), mp.mpf(d1), mp.mpf(d2)
    z, y = n1 * x / (n1 * x + n2), n2 / (n1 * x + n2)
    a, b = n1 / 2, n2 / 2
    # each side from the incomplete beta that converges there
    if z * (b + 1) <= y * (a + 1):
        p = mp.betainc(a, b, 0, z, regularized=True)
    else:
        p = 1 - mp.betainc(b, a, 0, y, regularized=True)
    log_xf = a * mp.log(n1 * x) + b * mp.log(n2) - (a + b) * mp.log(n1 * x + n2) - mp.log(mp.beta(a, b))
    return p, float(abs(mp.exp(log_xf) / p) + abs(mp.log(p)))


F_RANGES = {
    "centre": lambda d1, d2, n: rng.uniform(0, 4, n),
    # z = d1 x / (d1 x + d2) across (0, 1): where the sides and the methods meet
    "across the unit interval": lambda d1, d2, n: (lambda z: d2 * z / (d1 * (1 - z)))(rng.uniform(0.01, 0.99, n)),
    "tails": lambda d1, d2, n: 10.0 ** rng.uniform(-40, 40, n),
}


# (1, 1) and (2, 5): small parameters; (2, 2), (4, 2) and (2, 1e-3): a or b one
# (with a tiny b, the side given by the value, not the fraction's mean); (31, 4.5),
# (1e4, 3) and (5, 50): the expansion, with b0 = 1/4, 1/2 and 1/2; (50, 1000)
# the expansion after a long recurrence, with b0 = 1; (40, 60) and
# (1000, 1000): the prefactor from the centre; (30, 1e-3), (1e-3, 30) and
# (30, 1e-10): one parameter tiny, where the small side is about that
# parameter on both sides of the fraction's mean (its complement would lose
# its digits) and the incomplete gamma of the expansion is 1 - P with P near 1;
# (1, 1e-3), (7, 1e-3), (1e-2, 3) and (0.1, 1e-3): the same with the other
# below 15 (raised to 15 by a sum of positive terms before the expansion);
# (1e-10, 1e-10) and (0.3, 0.2): B(a, b) about (a + b) / (ab), taken apart
# from its logarithm
F_DFS = [(1, 1), (2, 5), (0.7, 20), (2, 2), (4, 2), (31, 4.5), (1e4, 3), (5, 50), (50, 1000), (40, 60), (1000, 1000),
         (30, 1e-3), (1e-3, 30), (30, 1e-10), (1, 1e-3), (7, 1e-3), (1e-2, 3), (0.1, 1e-3), (1e-10, 1e-10), (0.3, 0.2),
         (2, 1e-3)]


@pytest.mark.parametrize("df1,df2", F_DFS)
@pytest.mark.parametrize("name", F_RANGES)
def test_f_cdf_within_a_few_units_of_the_exact_value(name, df1, df2):
    # a few units of the last place, times the value's condition (forming
    # d1 x / d2 rounds)
    mp = pytest.importorskip("mpmath")
    mp.mp.prec = 160
    x = F_RANGES[name](df1, df2, 20)
    got = np.asarray(PyExpr(x).f_cdf(df1, df2).eval().view)
    for xi, gi in zip(x.tolist(), got.tolist()):
        ex, cond = f_cdf_exact(mp, df1, df2, xi)
        ulp = mp.ldexp(1, max(int(mp.floor(mp.log(ex, 2))) - 52, -1074))
        assert abs(mp.mpf(gi) - ex) <= 16 * (1 + cond) * ulp, (xi, gi, float((mp.mpf(gi) - ex) / ulp), cond)


# Where the incomplete beta switches sides, x (b + 1) = y (a + 1), the
# continued fraction moves a hundred times faster with x than the result, and
# the prefactor's logarithms nearly cancel: (398, 1e4) and (1e4, 1995) large
# parameters; (16, 80), (80, 16) and (16, 2000) one from 1 to 8 and the other
# larger; (80, 400) and (80, 1e4) a b from 4 to 40 beside a large a (once the
# expansion after a long recurrence)
SWITCH_DFS = [(398.1071705534969, 1e4), (1e4, 1995.2623149688789), (15.84893192461111, 79.43282347242805),
              (79.43282347242805, 15.84893192461111), (15.84893192461111, 1995.2623149688789),
              (79.43282347242805, 398.1071705534969), (79.43282347242805, 1e4)]


@pytest.mark.parametrize("df1,df2", SWITCH_DFS)
def test_f_cdf_where_the_incomplete_beta_switches_sides(df1, df2):
    mp = pytest.importorskip("mpmath")
    mp.mp.prec = 160
    a, b = df1 / 2, df2 / 2
    z = (a + 1) / (a + b + 2) * (1 + rng.uniform(-0.05, 0.05, 30))
    x = df2 * z / (df1 * (1 - z))
    got = np.asarray(PyExpr(x).f_cdf(df1, df2).eval().view)
    for xi, gi in zip(x.tolist(), got.tolist()):
        ex, cond = f_cdf_exact(mp, df1, df2, xi)
        ulp = mp.ldexp(1, max(int(mp.floor(mp.log(ex, 2))) - 52, -1074))
        assert abs(mp.mpf(gi) - ex) <= 8 * (1 + cond) * ulp, (xi, gi, float((mp.mpf(gi) - ex) / ulp), cond)


@pytest.mark.parametrize("df1,df2", [(1e-310, 3), (1e-310, 1e-10), (1e100, 9), (1e300, 9), (1e100, 1e100), (1e20, 1e20),
                                     (1e300, 1e300)])
def test_f_cdf_stays_a_probability_with_extreme_degrees_of_freedom(df1, df2):
    # a subnormal df (the fraction over a huge 1 / a), a huge df beside a small
    # one (the expansion, where the fraction would not converge), both huge
    x = np.array([5e-324, 1e-300, 1e-30, 0.5, 1.0, 1.0000001, 2.0, 1e30, 1e300])
    got = np.asarray(PyExpr(x).f_cdf(df1, df2).eval().view)
    assert ((got >= 0) & (got <= 1)).all(), got
    if df1 == 1e100 and df2 == 9:
        assert got[3] == pytest.approx(0.03517354, rel=1e-6)  # chi-square's limit, as scipy gives it


def f_cdf_large_exact(mp, d1, d2, v):
    """The F distribution function at v, and its condition, for degrees of freedom too large for
    mpmath's betainc: the density's integral in t = x0 + sigma s (x0 = a / (a + b), sigma its standard
    deviation), its logarithm a ln(t / x0) + b ln((1 - t) / y0) from ln(1 + u) - u, u small, in
    enough digits for the cancellation."""
    a, b = mp.mpf(d1) / 2, mp.mpf(d2) / 2
    hp = mp.mp.dps + 30 + int(mp.log10(max(d1, d2)))
    with mp.workdps(hp):
        r = a + b
        x0, y0 = a / r, b / r
        sig = mp.sqrt(x0 * y0 / r)
        lc = a * mp.log(x0) + b * mp.log(y0) - mp.log(mp.beta(a, b))
        n1x = mp.mpf(d1) * mp.mpf(v)
        sx = +((n1x / (n1x + mp.mpf(d2)) - x0) / sig)

    def g(u):
        if u <= -1:  # (a node at the density's end, t = 0, past it by a rounding)
            return mp.ninf
        with mp.workdps(hp):
            return mp.log1p(u) - u

    def log_xf(s):  # ln(t^a (1 - t)^b / B(a, b))
        return lc + a * g(sig * s / x0) + b * g(-sig * s / y0)

    def dens(s):
        return mp.exp(log_xf(s)) * sig / ((x0 + sig * s) * (y0 - sig * s))

    lo, hi = max(-60, -x0 / sig), min(60, y0 / sig)
    if sx < 0:
        p = mp.quad(dens, [lo] + [c for c in (-20, -8) if lo < c < sx] + [sx])
    else:
        p = 1 - mp.quad(dens, [sx] + [c for c in (8, 20) if sx < c < hi] + [hi])
    return p, float(abs(mp.exp(log_xf(sx)) / p) + abs(mp.log(p)))


# Both degrees of freedom large (both above 2e5: the uniform expansion around
# the density's centre; where Lentz's ratios stopped before they settled,
# 0.893 for 0.5 at 1e16), or one huge beside a moderate one (the incomplete
# gamma limit), x within a few standard deviations of the centre
LARGE_DFS = [(4e5, 4e5), (1e14, 1e14), (1e15, 1e15), (1e16, 1e16), (1e20, 1e20), (1e15, 1e17), (1e17, 1e15),
             (1e6, 1e15), (1e15, 1e6), (2e5, 1e300), (1e300, 1e6), (1e5, 1e12), (1e4, 1e40)]


@pytest.mark.parametrize("df1,df2", LARGE_DFS)
def test_f_cdf_with_large_degrees_of_freedom_near_the_centre(df1, df2):
    mp = pytest.importorskip("mpmath")
    mp.mp.dps = 30
    sd = math.sqrt(2 / df1 + 2 / df2)  # of ln F
    x = np.exp(np.array([-5.0, -1.5, -0.2, 0.0, 0.7, 3.0]) * sd)
    got = np.asarray(PyExpr(x).f_cdf(df1, df2).eval().view)
    for xi, gi in zip(x.tolist(), got.tolist()):
        ex, cond = f_cdf_large_exact(mp, df1, df2, xi)
        ulp = mp.ldexp(1, int(mp.floor(mp.log(ex, 2))) - 52)
        assert abs(mp.mpf(gi) - ex) <= 8 * (1 + cond) * ulp, (xi, gi, float((mp.mpf(gi) - ex) / ulp), cond)


def chi2_limit(mp, d1, d2, v):
    """F(v) with d2 vast beside d1 (or d1 beside d2): d1 F is chi-square(d1), F(v) = P(d1/2, d1 v/2)
    (Q(d2/2, d2 / (2 v)) in the mirror), to terms of order d1 / d2; and the condition, w g(w) / F + |ln F|
    with g the gamma density at the argument w."""
    if d1 < d2:
        a, w = mp.mpf(d1) / 2, mp.mpf(d1) * mp.mpf(v) / 2
        p = mp.gammainc(a, 0, w, regularized=True)
    else:
        a, w = mp.mpf(d2) / 2, mp.mpf(d2) / (2 * mp.mpf(v))
        p = mp.gammainc(a, w, mp.inf, regularized=True)
    return p, float(mp.exp(a * mp.log(w) - w - mp.loggamma(a)) / p + abs(mp.log(p)))


# A moderate degree of freedom (40 to 2e5) beside one past 1e60, where the
# continued fraction's terms overflowed (errors of 1e15 units near the
# centre): the limit, exact there to far below a unit
VAST_DFS = [(1e3, 1e70), (5e4, 1e300), (1e70, 1e3), (1e300, 5e4), (41, 1e70), (100, 1e65), (80, 1e200),
            (2e5 - 2, 1e100), (3e3, 1e80)]


@pytest.mark.parametrize("df1,df2", VAST_DFS)
def test_f_cdf_with_a_vast_degree_of_freedom_against_the_chi_square_limit(df1, df2):
    mp = pytest.importorskip("mpmath")
    mp.mp.dps = 50
    sd = math.sqrt(2 / min(df1, df2))  # of ln F
    x = np.exp(np.concatenate([[0.0], rng.uniform(-4, 4, 12), rng.uniform(-30, 30, 6)]) * sd)
    x = np.concatenate([x, [np.nan]])
    got = np.asarray(PyExpr(x).f_cdf(df1, df2).eval().view)
    assert np.isnan(got[-1])
    for xi, gi in zip(x[:-1].tolist(), got[:-1].tolist()):
        ex, cond = chi2_limit(mp, df1, df2, xi)
        ulp = mp.ldexp(1, max(int(mp.floor(mp.log(ex, 2))) - 52, -1074))
        assert abs(mp.mpf(gi) - ex) <= 8 * (1 + cond) * ulp, (xi, gi, float((mp.mpf(gi) - ex) / ulp), cond)


# On either side of where the limit (with its term in 1 / nu^2) takes every
# argument, for a df of 16, 200, 1400 and 1e5 beside the larger, and further
# below, where it takes the arguments near the centre and the fraction and the
# expansion the others (those measured up to 9.8 units there, (16, 5.679e7) at
# 0.341): the finite degrees of freedom's own value (quadrature).  Each pair
# draws its points from a generator of its own, whatever ran before.
THRESHOLD_DFS = [(16, 5.679e7), (16, 5.794e7), (200, 2.255e8), (200, 2.301e8), (1.045e9, 1400), (1.066e9, 1400),
                 (1e5, 3.351e11), (1e5, 3.418e11), (16, 3e5), (16, 1e6), (16, 5.68e7), (41, 1e7), (200, 1e7),
                 (3e8, 1400), (1e5, 5e10)]


@pytest.mark.parametrize("df1,df2", THRESHOLD_DFS)
def test_f_cdf_where_the_chi_square_limit_takes_over(df1, df2):
    mp = pytest.importorskip("mpmath")
    mp.mp.dps = 50
    sd = math.sqrt(2 / df1 + 2 / df2)
    own = np.random.default_rng([int(df1), int(df2)])
    x = np.concatenate([np.exp(own.uniform(-4, 4, 8) * sd), [1.0], [0.341] if df1 == 16 else []])
    got = np.asarray(PyExpr(x).f_cdf(df1, df2).eval().view)
    for xi, gi in zip(x.tolist(), got.tolist()):
        ex, cond = f_cdf_large_exact(mp, df1, df2, xi)
        ulp = mp.ldexp(1, max(int(mp.floor(mp.log(ex, 2))) - 52, -1074))
        assert abs(mp.mpf(gi) - ex) <= 8 * (1 + cond) * ulp, (xi, gi, float((mp.mpf(gi) - ex) / ulp), cond)


@pytest.mark.parametrize("df1", [16, 41, 200])
def test_f_cdf_with_the_largest_df2_where_d1_x_over_d2_is_subnormal(df1):
    # d1 x / d2 below the normal range while d1 x / 2 is of order d1
    mp = pytest.importorskip("mpmath")
    mp.mp.dps = 50
    x = np.array([0.001, 0.01, 0.05, 0.1, 0.2, 0.5, 1.0, 2.0])
    got = np.asarray(PyExpr(x).f_cdf(df1, 1.7e308).eval().view)
    for xi, gi in zip(x.tolist(), got.tolist()):
        ex, cond = chi2_limit(mp, df1, 1.7e308, xi)
        ulp = mp.ldexp(1, max(int(mp.floor(mp.log(ex, 2))) - 52, -1074))
        assert abs(mp.mpf(gi) - ex) <= 8 * (1 + cond) * ulp, (xi, gi, float((mp.mpf(gi) - ex) / ulp), cond)


# df1 x past the doubles while x itself is moderate: d2 / (df1 x), the small
# one of 1 - z and the ratio, is taken from d2 / df1 (it was 0, and the
# results off by up to a quarter, or NaN with both degrees of freedom huge)
@pytest.mark.parametrize("df1,df2", [(1e308, 0.5), (1e308, 1), (1.7e308, 3), (1e308, 10), (1e300, 40)])
def test_f_cdf_where_df1_x_overflows(df1, df2):
    mp = pytest.importorskip("mpmath")
    mp.mp.dps = 50
    x = np.array([2.0, 3.0, 10.0, 1e3, 1e100]) * (1.8e308 / df1)
    got = np.asarray(PyExpr(x).f_cdf(df1, df2).eval().view)
    for xi, gi in zip(x.tolist(), got.tolist()):
        ex, _ = chi2_limit(mp, df1, df2, xi)
        assert abs(mp.mpf(gi) - ex) <= 1e-12 * ex, (xi, gi, float(ex))
    assert PyExpr(np.array([2.0, 1e300])).f_cdf(df1, df1).eval().view.tolist() == [1.0, 1.0]


# A vast parameter beside one below 1 (t_cdf's (nu/2, 1/2) too): the
# logarithms of its argument and of B(a, b), each about -b ln a, no longer
# cancel in doubles (they left some tens of units at 1e100)
VAST_BESIDE_SMALL = [("t", 1e50, None), ("t", 1e100, None), ("t", 1e300, None), ("f", 1e100, 1), ("f", 1e100, 0.5),
                     ("f", 1e30, 1), ("f", 1e50, 0.3), ("f", 1, 1e100), ("f", 0.5, 1e60), ("f", 1e100, 10)]


@pytest.mark.parametrize("kind,df1,df2", VAST_BESIDE_SMALL)
def test_cdfs_of_a_vast_parameter_beside_a_small_one(kind, df1, df2):
    mp = pytest.importorskip("mpmath")
    mp.mp.dps = 50
    own = np.random.default_rng([int(math.log10(df1) + 400), int(10 * (df2 or 0))])
    if kind == "t":  # the normal distribution, to terms of order 1 / df
        x = np.concatenate([[-8.0, -2.0, -1.0, -0.5, 0.5, 1.0, 3.0], own.uniform(-6, 6, 8)])
        got = np.asarray(PyExpr(x).t_cdf(df1).eval().view)
    else:
        sd = math.sqrt(2 / min(df1, df2))  # of ln F
        x = np.exp(np.concatenate([[-3.0, -0.5, 0.0, 0.5, 3.0], own.uniform(-4, 4, 8)]) * sd)
        got = np.asarray(PyExpr(x).f_cdf(df1, df2).eval().view)
    for xi, gi in zip(x.tolist(), got.tolist()):
        if kind == "t":
            ex = mp.ncdf(xi)
            cond = float(abs(xi * mp.npdf(xi) / ex) + abs(mp.log(ex)))
        else:
            ex, cond = chi2_limit(mp, df1, df2, xi)
        ulp = mp.ldexp(1, max(int(mp.floor(mp.log(ex, 2))) - 52, -1074))
        assert abs(mp.mpf(gi) - ex) <= 16 * (1 + cond) * ulp, (xi, gi, float((mp.mpf(gi) - ex) / ulp), cond)


@pytest.mark.parametrize("df", [4e5, 1e14, 1e15, 1e16, 1e20, 1e100, 1e300])
def test_f_cdf_at_one_with_equal_degrees_of_freedom_is_one_half(df):
    # I_(1/2)(a, a) = 1/2 exactly, however large a
    got = PyExpr(np.array([1.0])).f_cdf(df, df).eval().view[0]
    assert abs(got - 0.5) <= 2 * 2.0 ** -53, got


@pytest.mark.parametrize("df1,df2", [(1, 1), (3, 7), (31, 4.5), (50, 1000), (1000, 1000), (1e15, 1e15), (1e6, 1e300),
                                     (1e3, 1e70), (1e300, 5e4), (16, 1.7e308)])
def test_f_cdf_same_bits_in_every_layout_width_and_tail(df1, df2):
    a = np.abs(rng.normal(0, 4, (7, 13))) * 10.0 ** rng.integers(-3, 3, (7, 13))
    a[rng.random(a.shape) < 0.1] = np.nan
    a.flat[[3, 17, 40, 41, 60, 61]] = [np.inf, -np.inf, 1e300, 0.0, 1e-300, -2.0]
    # (near the centre, where large degrees of freedom leave anything but 0 and 1)
    a.flat[70:76] = 1.0 + np.array([0.0, -3e-8, 3e-8, 2e-3, -1e-7, 1e-9])

    def every_form():
        out = [np.asarray(PyExpr(v).f_cdf(df1, df2).eval().view).tobytes() for v in layouts(a).values()]
        flat = a.reshape(-1)
        out += [PyExpr(flat[s:s + n]).f_cdf(df1, df2).eval().view.tobytes() for s in range(4) for n in range(10)]
        return out

    vector, scalar = in_both_walks(every_form)
    assert vector == scalar
    assert len(set(vector[:4])) == 1


def c_sqrt(x):
    """pow(x, 0.5) as C gives it: the square root, but +0.0 for -0.0 and +inf for -inf."""
    with np.errstate(invalid="ignore"):
        return np.where(x == -np.inf, np.inf, np.where(x == 0, 0.0, np.sqrt(x)))


@pytest.mark.parametrize("y,exact", [(2.0, lambda x: x * x), (0.5, c_sqrt), (-1.0, lambda x: 1 / x), (1.0, lambda x: x)])
def test_power_exponents_with_an_exact_form(y, exact):
    # one correctly rounded operation, whether the exponent is one value or an array holding it
    x = rng.normal(0, 3, 500) * 10.0 ** rng.integers(-200, 200, 500)
    x = np.concatenate([x, [0.0, -0.0, np.inf, -np.inf, 5e-324, -5e-324, 1e300, -1e-300, np.nan]])
    with np.errstate(divide="ignore", over="ignore", under="ignore"):
        want = exact(x)
    ys = np.where(rng.random(x.size) < 0.5, y, 1.7)
    pick = ys == y
    for got, w in ((np.asarray((PyExpr(x) ** y).eval().view), want), (power(x, ys)[pick], want[pick])):
        assert np.array_equal(np.isnan(got), np.isnan(w))
        assert got[~np.isnan(w)].tobytes() == w[~np.isnan(w)].tobytes()


@pytest.mark.parametrize("method", ["atan", "asin", "acos"])
def test_keeps_the_nan_it_is_given(method):
    # quietened, its sign and payload kept, as the C library gives it
    x = np.array([0x7FF8000000000000, 0xFFF8000000000000, 0x7FF0000000000123, 0xFFF4000000000001, 0x7FF80000DEADBEEF],
                 dtype=np.uint64).view(np.float64)
    want = np.array([FUNCS[method](v) for v in x.tolist()])
    assert run(method, x).view(np.uint64).tolist() == want.view(np.uint64).tolist()


def test_asin_and_acos_beyond_one_give_the_c_librarys_nan():
    # its own positive quiet NaN, whatever the sign of x (the processor's
    # default NaN, from 0 / 0 or the root of a negative, is negative)
    x = np.array([1.0000000000000002, -1.0000000000000002, 2.0, -2.0, 1e300, -1.7976931348623157e308, np.inf, -np.inf])
    for method in ("asin", "acos"):
        assert run(method, x).view(np.uint64).tolist() == [0x7FF8000000000000] * len(x), method


def atan_cells(shape, seed):
    """Values over every scale with the cases atan takes apart: NaN, infinities, signed zeros,
    subnormals, huge values and the doubles around its reductions' thresholds."""
    r = np.random.default_rng(seed)
    a = r.uniform(-1, 1, shape) * 10.0 ** r.integers(-8, 9, shape)
    pool = np.array([np.nan, -np.nan, np.inf, -np.inf, 0.0, -0.0, 5e-324, -1e-310, 1e300, -1.7976931348623157e308,
                     0.66, -0.6600000000000001, TAN_PI8, TAN_3PI8, -np.nextafter(TAN_3PI8, 3), 1.0])
    pick = r.random(shape) < 0.3
    a[pick] = r.choice(pool, int(pick.sum()))
    return a


def arcsin_cells(shape, seed):
    """Values in [-1, 1] over every scale with the cases asin and acos take apart: NaN, infinities,
    signed zeros, subnormals, +-1, the doubles around their forms' thresholds, and some beyond one."""
    r = np.random.default_rng(seed)
    a = r.uniform(-1, 1, shape) * 10.0 ** r.integers(-6, 1, shape)
    pool = np.array([np.nan, -np.nan, np.inf, -np.inf, 0.0, -0.0, 5e-324, -1e-310, 1.0, -1.0, 0.5, -0.5,
                     np.nextafter(0.5, 0), -np.nextafter(0.5, 1), 0.975, np.nextafter(0.975, 1), -0.975, 0.625,
                     np.nextafter(1.0, 0), -np.nextafter(1.0, 0), 1.0000000000000002, -2.0, 1e300])
    pick = r.random(shape) < 0.3
    a[pick] = r.choice(pool, int(pick.sum()))
    return a


CELLS = {"atan": atan_cells, "asin": arcsin_cells, "acos": arcsin_cells}


def assert_within_one_unit_of_the_c_library(method, x, got):
    x = np.asarray(x, dtype=np.float64).reshape(-1)
    want = np.array([lib(method, v) for v in x.tolist()])
    got = np.asarray(got).reshape(-1)
    assert np.array_equal(np.isnan(got), np.isnan(want))
    ok = ~np.isnan(want)
    assert ulps_apart(got[ok], want[ok]).max(initial=0) <= 1
    assert np.array_equal(np.signbit(got[ok & (want == 0)]), np.signbit(want[ok & (want == 0)]))


@pytest.mark.parametrize("method", CELLS)
def test_in_every_layout_and_offset(method):
    a = CELLS[method]((9, 14), 5)
    views = {**layouts(a), "offset rows": a[1:, :], "offset columns": a[:, 3:], "offset F": np.asfortranarray(a)[2:, 1:],
             "step 3, reversed": a[::-1, ::-3], "transposed": a.T}

    def every_form():
        return {k: np.asarray(getattr(PyExpr(v), method)().eval().view) for k, v in views.items()}

    vector = same_in_every_walk(lambda: {k: r.tobytes() for k, r in every_form().items()})
    shaped = every_form()
    for k, v in views.items():
        # each element's value its own, whatever the layout, width or walk
        alone = np.array([run(method, [c])[0] for c in v.reshape(-1).tolist()]).reshape(v.shape)
        assert shaped[k].shape == v.shape and shaped[k].dtype == np.float64, k
        assert vector[k] == alone.tobytes(), k  # (in row-major order)
        assert_within_one_unit_of_the_c_library(method, v, shaped[k])


@pytest.mark.parametrize("method", CELLS)
@pytest.mark.parametrize("start", range(4))
def test_at_every_length_around_the_pack_widths(method, start):
    # the eights, fours and pairs of the vector walks and their scalar tails
    flat = CELLS[method](1004, start)
    lengths = [*range(21), 33, 1000]

    def every_form():
        return [run(method, flat[start:start + n]).tobytes() for n in lengths]

    vector = same_in_every_walk(every_form)
    alone = np.array([run(method, [c])[0] for c in flat[start:start + 1000].tolist()])
    for n, got in zip(lengths, vector):
        assert got == alone[:n].tobytes(), n
    assert_within_one_unit_of_the_c_library(method, flat[start:start + 1000], alone)


def of_cells(b):
    return PyExpr(b), b.astype(np.float64)


def f32_cells(cells):
    with np.errstate(over="ignore"):  # the huge ones become infinities
        return of_cells(cells(1000, 9).astype(np.float32))


def usize_cells(b):
    return PyExpr(b).cast("usize"), b.astype(np.float64)


# element type -> (the expression, its cells as doubles)
ATAN_TYPES = {
    "f32": lambda: f32_cells(atan_cells),
    "i32": lambda: of_cells(wide_ints(1000, np.int32, 9)),
    "i64": lambda: of_cells(wide_ints(1000, np.int64, 9)),
    "usize": lambda: usize_cells(np.abs(wide_ints(1000, np.int64, 9) // 2)),
    # a missing value is NaN
    "opt_i64": lambda: (PyExpr([None if k % 7 == 0 else k * 1000 - 300000 for k in range(600)]),
                        np.array([np.nan if k % 7 == 0 else k * 1000.0 - 300000 for k in range(600)])),
}
# integers in the domain are -1, 0 and 1: a few beyond among them, and the
# limits of the type
ARCSIN_TYPES = {
    "f32": lambda: f32_cells(arcsin_cells),
    "i32": lambda: of_cells(np.where(rng.random(1000) < 0.9, rng.integers(-1, 2, 1000),
                                     wide_ints(1000, np.int32, 9)).astype(np.int32)),
    "i64": lambda: of_cells(np.where(rng.random(1000) < 0.9, rng.integers(-1, 2, 1000), wide_ints(1000, np.int64, 9))),
    "usize": lambda: usize_cells(rng.integers(0, 3, 1000)),
    "opt_i64": lambda: (PyExpr([None if k % 7 == 0 else k % 3 - 1 for k in range(600)]),
                        np.array([np.nan if k % 7 == 0 else k % 3 - 1.0 for k in range(600)])),
}
TYPE_CASES = [("atan", t) for t in ATAN_TYPES] + [(m, t) for m in ("asin", "acos") for t in ARCSIN_TYPES]


@pytest.mark.parametrize("method,ty", TYPE_CASES)
def test_of_other_element_types_is_that_of_their_doubles(method, ty):
    e, x = (ATAN_TYPES if method == "atan" else ARCSIN_TYPES)[ty]()
    got = np.asarray(getattr(e, method)().eval().view)
    assert got.dtype == np.float64
    assert got.tobytes() == run(method, x).tobytes()
    assert_within_one_unit_of_the_c_library(method, x, got)
