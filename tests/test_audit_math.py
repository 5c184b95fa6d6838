"""The distribution functions at the edges of their domains: F with a tiny
degree of freedom where one argument of the incomplete beta has left the
normal range, and their monotony over the whole double range."""
import numpy as np
import pytest

from conftest import in_both_walks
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
