"""Least squares and its accessors, svd, pinv and the Newey-West matrix against
numpy, scipy and hand-written references, on random and rank-deficient inputs
in every memory layout."""
import numpy as np
import pytest
import scipy.linalg

import vornix
from conftest import in_both_walks, layouts
from vornix import PyExpr

rng = np.random.default_rng(20)
EPS = np.finfo(float).eps
LAYOUTS = ["c", "f", "reversed", "strided"]


def ev(e):
    return e.eval().view


def arr(e):
    return np.asarray(ev(e))


def same_bits(x, y):
    x, y = np.asarray(x), np.asarray(y)
    return x.dtype == y.dtype and x.shape == y.shape and np.ascontiguousarray(x).tobytes() == np.ascontiguousarray(
        y
    ).tobytes()


def min_norm(x, y):
    """The minimum-norm least-squares solution, from numpy's pseudo-inverse."""
    return np.linalg.pinv(x) @ y


def close(got, want, tol=1e-10):
    got, want = np.asarray(got, dtype=float), np.asarray(want, dtype=float)
    assert got.shape == want.shape
    np.testing.assert_allclose(got, want, rtol=tol, atol=tol * max(1.0, np.abs(want).max(initial=0.0)))


def rank_deficient(m, n):
    x = rng.normal(size=(m, n))
    x[:, -1] = x[:, 0]  # two equal columns
    return x


# ---------------------------------------------------------------- least squares

FITS = [
    ((50, 3), None),
    ((50, 3), 4),
    ((3, 5), None),  # fewer observations than regressors
    ((3, 5), 2),
    ((6, 6), None),
    ((40, 1), None),
    ((37, 10), 3),  # rows turned into columns in tiles, with rows and columns beyond them
]


@pytest.mark.parametrize("shape, k", FITS)
@pytest.mark.parametrize("lay", LAYOUTS)
def test_lstsq_matches_numpy_in_every_layout(shape, k, lay):
    m, n = shape
    x = rng.normal(size=shape)
    y = rng.normal(size=m if k is None else (m, k))
    fit = PyExpr(layouts(x)[lay]).lstsq(layouts(y)[lay])
    want, res, rank, sv = np.linalg.lstsq(x, y, rcond=None)
    close(arr(fit.params()), want)
    close(arr(fit.singular_values()), sv)
    assert fit.ols_rank().eval().dtype == "I32" and int(arr(fit.ols_rank())) == rank
    close(arr(fit.fitted_values()), x @ want)
    sse = arr(fit.sse())
    assert sse.shape == (() if k is None else (k,))
    if m > n:
        close(sse, res.reshape(sse.shape))
    elif m == n:
        close(sse, np.zeros(sse.shape), tol=1e-8)
    else:
        assert np.isnan(sse).all()
    # the same bits whatever the layout of either operand
    ref = PyExpr(x).lstsq(y)
    for acc in ["params", "singular_values", "sse", "fitted_values"]:
        assert same_bits(arr(getattr(fit, acc)()), arr(getattr(ref, acc)())), acc


@pytest.mark.parametrize("lay", LAYOUTS)
def test_lstsq_rank_deficient_gives_the_minimum_norm_solution(lay):
    x = rank_deficient(30, 4)
    y = rng.normal(size=(30, 2))
    fit = PyExpr(layouts(x)[lay]).lstsq(layouts(y)[lay])
    close(arr(fit.params()), min_norm(x, y))
    assert int(arr(fit.ols_rank())) == 3
    assert np.isnan(arr(fit.sse())).all()  # no residual sum without full column rank
    close(arr(fit.singular_values()), np.linalg.svd(x, compute_uv=False))
    close(arr(fit.fitted_values()), x @ min_norm(x, y))


@pytest.mark.parametrize("small", [3e-15, 5e-14, 1e-17])
def test_lstsq_cuts_small_singular_values_as_numpy_does(small):
    # singular values at or below max(m, n) x eps of the largest count as zero,
    # as numpy's default (rcond=None): 3e-15 lies between eps and 50 x eps
    q1, _ = np.linalg.qr(rng.normal(size=(50, 3)))
    q2, _ = np.linalg.qr(rng.normal(size=(3, 3)))
    x = q1 @ np.diag([1.0, 1e-3, small]) @ q2.T
    y = rng.normal(size=(50, 2))
    want, _, rank, sv = np.linalg.lstsq(x, y, rcond=None)
    fit = PyExpr(x).lstsq(y)
    assert int(arr(fit.ols_rank())) == rank
    if rank < 3:  # with the small value kept, the fit is too ill-conditioned to compare
        close(arr(fit.params()), want, 1e-6)
        close(arr(fit.fitted_values()), x @ want, 1e-6)
    close(arr(fit.singular_values()), sv)
    assert np.isnan(arr(fit.sse())).all() == (rank < 3)


def test_lstsq_underdetermined_reproduces_y():
    x, y = rng.normal(size=(2, 3)), rng.normal(size=2)
    fit = PyExpr(x).lstsq(y)
    close(arr(fit.params()), min_norm(x, y))
    close(arr(fit.fitted_values()), y)
    assert int(arr(fit.ols_rank())) == 2 and np.isnan(arr(fit.sse()))


def test_lstsq_reversed_y_is_solved_in_row_order():
    x = rng.normal(size=(25, 3))
    y = rng.normal(size=25)
    y_rev = np.ascontiguousarray(y[::-1])[::-1]  # same values, negative stride
    x_rev = np.ascontiguousarray(x[::-1, ::-1])[::-1, ::-1]
    want = np.linalg.lstsq(x, y, rcond=None)[0]
    close(arr(PyExpr(x).lstsq(y_rev).params()), want)
    close(arr(PyExpr(x_rev).lstsq(y).params()), want)
    close(arr(PyExpr(x[::-1]).lstsq(y[::-1]).params()), want)  # rows reordered alike: same fit
    close(arr(PyExpr(x.T.copy().T).lstsq(y).params()), want)


def test_lstsq_one_regressor():
    x = np.array([1.0, 2.0, 3.0])
    fit = PyExpr(x).lstsq(np.array([2.0, 4.0, 6.0]))
    close(arr(fit.params()), [2.0])
    assert int(arr(fit.ols_rank())) == 1
    close(arr(fit.singular_values()), [np.sqrt(14)])
    assert abs(float(arr(fit.sse()))) < 1e-20
    close(arr(fit.fitted_values()), [2.0, 4.0, 6.0])  # x times beta, not an inner product
    y2 = np.array([[2.0, 1.0], [4.0, 2.1], [6.0, 2.9]])
    fit2 = PyExpr(x).lstsq(y2)
    want = np.linalg.lstsq(x[:, None], y2, rcond=None)[0]
    close(arr(fit2.params()), want)
    close(arr(fit2.fitted_values()), x[:, None] @ want)


def test_lstsq_integer_operands_and_expressions():
    x = rng.integers(-5, 5, size=(20, 2))
    y = rng.integers(-5, 5, size=20).astype(np.int32)
    fit = PyExpr(x).lstsq(PyExpr(y) * 1)
    close(arr(fit.params()), np.linalg.lstsq(x.astype(float), y.astype(float), rcond=None)[0])
    assert arr(fit.params()).dtype == np.float64


@pytest.mark.parametrize(
    "x, y, params, sse",
    [
        (np.zeros((0, 3)), np.zeros(0), [np.nan] * 3, np.nan),  # nothing observed
        (np.zeros((0, 2)), np.zeros((0, 3)), np.full((2, 3), np.nan), [np.nan] * 3),
        (np.ones((4, 0)), np.arange(4.0), np.zeros(0), 14.0),  # no regressor: all residual
        (np.ones((4, 0)), np.arange(8.0).reshape(4, 2), np.zeros((0, 2)), [56.0, 84.0]),
    ],
)
def test_lstsq_zero_length_axes(x, y, params, sse):
    fit = PyExpr(x).lstsq(y)
    np.testing.assert_array_equal(arr(fit.params()), np.asarray(params, dtype=float))
    np.testing.assert_array_equal(arr(fit.sse()), np.asarray(sse, dtype=float))
    assert arr(fit.singular_values()).shape == (0,)
    assert int(arr(fit.ols_rank())) == 0


def test_lstsq_without_right_hand_sides_still_gives_the_decomposition():
    x = rng.normal(size=(6, 3))
    fit = PyExpr(x).lstsq(np.zeros((6, 0)))
    assert arr(fit.params()).shape == (3, 0) and arr(fit.sse()).shape == (0,)
    close(arr(fit.singular_values()), np.linalg.svd(x, compute_uv=False))
    assert int(arr(fit.ols_rank())) == 3


@pytest.mark.parametrize(
    "x, y, match",
    [
        (np.ones((2, 2, 2)), np.ones(2), "Too much dimension in lstsq"),
        (np.array(1.0), np.ones(1), "Too much dimension in lstsq"),
        (np.ones((3, 2)), np.ones((3, 1, 1)), "Invalid dimension in least squares"),
        (np.ones((3, 2)), np.array(1.0), "Invalid dimension in least squares"),
        (np.ones((4, 2)), np.ones(3), r"Invalid shape in least_squares, x shape: \[4, 2\], y shape: \[3\]"),
        (np.array([[1.0, np.nan], [2.0, 3.0]]), np.ones(2), "x contains NaN or infinite values"),
        (np.array([[1.0, np.inf], [2.0, 3.0]]), np.ones(2), "x contains NaN or infinite values"),
        (np.eye(2), np.array([1.0, -np.inf]), "y contains NaN or infinite values"),
        (np.eye(2), np.array([[1.0], [np.nan]]), "y contains NaN or infinite values"),
    ],
)
def test_lstsq_refuses_bad_input(x, y, match):
    with pytest.raises(ValueError, match=match):
        ev(PyExpr(x).lstsq(y).params())


@pytest.mark.parametrize("lay", LAYOUTS)
def test_a_value_that_is_not_finite_is_found_anywhere(lay):
    # every position of a matrix copied in tiles and in the rows and columns
    # beyond them, by the vector and the scalar copies; the largest finite
    # value and the smallest subnormal are finite
    base = rng.normal(size=(9, 7))
    base[0, 0], base[8, 6] = np.finfo(float).max, -5e-324

    def refusals():
        ev(PyExpr(layouts(base)[lay]).lstsq(base[:, :2]).params())
        ev(PyExpr(layouts(base)[lay]).svd(split=False))
        refused = 0
        for bad in [np.nan, np.inf, -np.inf]:
            for i, j in np.ndindex(base.shape):
                x = base.copy()
                x[i, j] = bad
                for e in (PyExpr(layouts(x)[lay]).lstsq(base[:, 0]).params(), PyExpr(layouts(x)[lay]).svd(split=False)):
                    with pytest.raises(ValueError, match="contains NaN or infinite values"):
                        ev(e)
                y = base[:, :2].copy()
                y[i, j % 2] = bad
                with pytest.raises(ValueError, match="y contains NaN or infinite values"):
                    ev(PyExpr(base).lstsq(layouts(y)[lay]).params())
                refused += 1
        return refused

    assert in_both_walks(refusals) == (3 * base.size, 3 * base.size)


def test_lstsq_refuses_sizes_beyond_32_bits():
    rows = 2**31  # a broadcast view: no memory behind it
    x = np.broadcast_to(np.zeros(1), (rows, 1))
    y = np.broadcast_to(np.zeros(1), (rows,))
    with pytest.raises(ValueError, match="too large for BLAS/LAPACK"):
        ev(PyExpr(x).lstsq(y).params())


@pytest.mark.parametrize("accessor", ["params", "singular_values", "ols_rank", "sse", "fitted_values"])
def test_accessors_need_a_least_squares_result(accessor):
    e = getattr(PyExpr(np.arange(3.0)), accessor)()  # builds
    with pytest.raises(ValueError, match="The output of the expression is not an OlsResult"):
        ev(e)
    with pytest.raises(ValueError, match="The output of the expression is not an OlsResult"):
        ev(getattr(PyExpr(np.eye(3)).svd(calc_uvt=False), accessor)())


def test_a_shared_fit_serves_every_accessor_and_stays_intact():
    x, y = rng.normal(size=(30, 3)), rng.normal(size=30)
    fit = PyExpr(x).lstsq(y)
    p, f = fit.params(), fit.fitted_values()
    got = vornix.eval_exprs([p, f, fit.sse(), fit.singular_values()])
    want = np.linalg.lstsq(x, y, rcond=None)[0]
    close(got[0].view, want)
    close(got[1].view, x @ want)
    fit.eval(inplace=True)  # the record now sits in a node other chains read
    v = arr(fit.params())
    v[:] = 0.0  # a copy of the record's field: the record does not change
    close(arr(fit.params()), want)
    close(arr(fit.fitted_values()), x @ want)
    with pytest.raises(ValueError, match="not an array"):
        fit.view


# ---------------------------------------------------------------- svd

SVD_SHAPES = [(6, 4), (4, 6), (5, 5), (1, 5), (5, 1)]


def aligned(u, vt, u_ref, vt_ref, k):
    """u and vt with the sign of each singular pair chosen like the reference."""
    u, vt = u[:, :k].copy(), vt[:k].copy()
    for i in range(k):
        if np.dot(u[:, i], u_ref[:, i]) < 0:
            u[:, i] *= -1
            vt[i] *= -1
    return u, vt


@pytest.mark.parametrize("shape", SVD_SHAPES)
@pytest.mark.parametrize("full", [True, False])
@pytest.mark.parametrize("lay", LAYOUTS)
def test_svd_matches_scipy_gesvd(shape, full, lay):
    a = rng.normal(size=shape)
    P, Q = shape
    K = min(shape)
    u, s, vt = (arr(e) for e in PyExpr(layouts(a)[lay]).svd(full=full))
    ur, sr, vtr = scipy.linalg.svd(a, full_matrices=full, lapack_driver="gesvd")
    assert u.shape == ((P, P) if full else (P, K)) and s.shape == (K,) and vt.shape == ((Q, Q) if full else (K, Q))
    close(s, sr)
    ua, vta = aligned(u, vt, ur, vtr, K)
    close(ua, ur[:, :K], 1e-9)
    close(vta, vtr[:K], 1e-9)
    close((u[:, :K] * s) @ vt[:K], a)
    close(u.T @ u, np.eye(u.shape[1]))
    close(vt @ vt.T, np.eye(vt.shape[0]))
    # layouts agree bit for bit
    ref = [arr(e) for e in PyExpr(a).svd(full=full)]
    for got, want in zip((u, s, vt), ref):
        assert same_bits(got, want)


def test_svd_outputs_and_split():
    a = rng.normal(size=(4, 3))
    parts = PyExpr(a).svd()
    assert isinstance(parts, list) and len(parts) == 3
    whole = PyExpr(a).svd(split=False).eval().view
    assert isinstance(whole, list) and [w.shape for w in whole] == [(4, 4), (3,), (3, 3)]
    for p, w in zip(parts, whole):
        assert same_bits(arr(p), w)
    s_only = PyExpr(a).svd(calc_uvt=False)
    assert isinstance(s_only, PyExpr)
    close(arr(s_only), np.linalg.svd(a, compute_uv=False))
    assert same_bits(arr(PyExpr(a).svd(calc_uvt=False, split=False)), arr(s_only))
    economy = [arr(e) for e in PyExpr(a).svd(full=False)]
    assert [e.shape for e in economy] == [(4, 3), (3,), (3, 3)]
    # evaluated together, the split outputs read one decomposition
    got = vornix.eval_exprs(PyExpr(a).svd())
    for g, w in zip(got, whole):
        assert same_bits(g.view, w)


@pytest.mark.parametrize(
    "shape, full, shapes",
    [
        ((3, 0), True, [(3, 3), (0,), (0, 0)]),
        ((0, 2), True, [(0, 0), (0,), (2, 2)]),
        ((3, 0), False, [(3, 0), (0,), (0, 0)]),
        ((0, 0), True, [(0, 0), (0,), (0, 0)]),
    ],
)
def test_svd_of_empty_matrices(shape, full, shapes):
    u, s, vt = (arr(e) for e in PyExpr(np.zeros(shape)).svd(full=full))
    assert [u.shape, s.shape, vt.shape] == shapes
    nu, ns, nvt = np.linalg.svd(np.zeros(shape), full_matrices=full)
    np.testing.assert_array_equal(u, nu)
    np.testing.assert_array_equal(vt, nvt)


def test_svd_of_integers_and_rank_deficient_input():
    a = rng.integers(-3, 4, size=(5, 3))
    close(arr(PyExpr(a).svd(calc_uvt=False)), np.linalg.svd(a.astype(float), compute_uv=False))
    r = rank_deficient(6, 4)
    u, s, vt = (arr(e) for e in PyExpr(r).svd(full=False))
    assert s[-1] < 1e-12 * s[0]
    close((u * s) @ vt, r)


@pytest.mark.parametrize(
    "a, match",
    [
        # the operation and the shape given are named
        (np.ones(3), r"incompatible shapes: a two-dimensional array is needed, not one of shape \(3,\)$"),
        (np.ones((2, 2, 2)), r"incompatible shapes: .* shape \(2, 2, 2\)$"),
        (np.array(1.0), r"incompatible shapes: .* shape \(\)$"),
        (np.array([[1.0, np.nan], [0.0, 1.0]]), "the input contains NaN or infinite values$"),
        (np.array([[1.0, 0.0], [np.inf, 1.0]]), "the input contains NaN or infinite values$"),
    ],
)
@pytest.mark.parametrize("op", ["svd", "pinv"])
def test_svd_and_pinv_refuse_bad_input(a, match, op):
    e = getattr(PyExpr(a), op)(split=False)
    with pytest.raises(ValueError, match=f"^{op}: .*{match}"):
        ev(e)


def test_svd_refuses_sizes_beyond_32_bits():
    a = np.broadcast_to(np.zeros(1), (3, 2**31))
    with pytest.raises(ValueError, match="too large for BLAS/LAPACK"):
        ev(PyExpr(a).svd(calc_uvt=False))


@pytest.mark.parametrize("kw", [{"full": 1}, {"calc_uvt": None}, {"split": "yes"}])
def test_svd_arguments_are_booleans(kw):
    name = next(iter(kw))
    with pytest.raises(TypeError, match=f"argument '{name}'"):
        PyExpr(np.eye(2)).svd(**kw)


# ---------------------------------------------------------------- pinv


def pinv_ref(a, rcond=None):
    u, s, vt = np.linalg.svd(a, full_matrices=False)
    rc = max(a.shape) * EPS if rcond is None else rcond
    r = np.where(s > rc * s.max(initial=-np.inf), 1.0 / np.where(s == 0, 1, s), 0.0)
    return vt.T @ (r[:, None] * u.T), r


@pytest.mark.parametrize("shape", [(6, 4), (4, 6), (5, 5), (1, 3)])
@pytest.mark.parametrize("lay", LAYOUTS)
def test_pinv_matches_numpy(shape, lay):
    a = rng.normal(size=shape)
    got = arr(PyExpr(layouts(a)[lay]).pinv())
    close(got, np.linalg.pinv(a, rtol=max(shape) * EPS), 1e-9)
    close(got, pinv_ref(a)[0], 1e-9)
    assert same_bits(got, arr(PyExpr(a).pinv()))


def test_pinv_of_rank_deficient_and_cut_values():
    r = rank_deficient(7, 4)
    close(arr(PyExpr(r).pinv()), np.linalg.pinv(r, rtol=7 * EPS), 1e-8)
    d = np.diag([4.0, 1.0])
    p, recip = (arr(e) for e in PyExpr(d).pinv(return_s=True, r_cond=0.5))
    np.testing.assert_array_equal(p, np.diag([0.25, 0.0]))
    np.testing.assert_array_equal(recip, [0.25, 0.0])  # reciprocals, 0 where cut
    inv = arr(PyExpr(np.array([[2.0, 1.0], [1.0, 3.0]])).pinv())
    close(inv, np.linalg.inv([[2.0, 1.0], [1.0, 3.0]]))
    left = rng.normal(size=(3, 2))
    close(arr(PyExpr(left).pinv()) @ left, np.eye(2))


def test_pinv_outputs_and_empty_input():
    a = rng.normal(size=(5, 3))
    single = PyExpr(a).pinv()
    assert isinstance(single, PyExpr)
    pair = PyExpr(a).pinv(return_s=True)
    assert isinstance(pair, list) and len(pair) == 2
    want, r = pinv_ref(a)
    close(arr(pair[0]), want, 1e-9)
    close(arr(pair[1]), r)
    whole = PyExpr(a).pinv(return_s=True, split=False).eval().view
    assert isinstance(whole, list) and len(whole) == 2
    for shape in [(3, 0), (0, 4)]:
        p, recip = (arr(e) for e in PyExpr(np.zeros(shape)).pinv(return_s=True))
        assert p.shape == shape[::-1] and recip.shape == (0,)
    with pytest.raises(TypeError, match="argument 'r_cond'"):
        PyExpr(a).pinv(r_cond="x")


# ---------------------------------------------------------------- Newey-West


def newey_west(x, e, lag):
    x = np.asarray(x, dtype=float)
    if x.ndim == 1:
        x = x[:, None]
    z = x * np.broadcast_to(np.asarray(e, dtype=float).reshape(-1), (x.shape[0],))[:, None]
    s = z.T @ z
    for l in range(1, lag + 1):
        g = z[l:].T @ z[: len(z) - l]
        s = s + (1 - l / (lag + 1)) * (g + g.T)
    return s


def nw(x, e, lag):
    return arr(vornix.get_newey_west_adjust_s(PyExpr(x), PyExpr(e), PyExpr(lag)))


@pytest.mark.parametrize("T, k", [(40, 3), (9, 1), (5, 5)])
@pytest.mark.parametrize("lag", [0, 1, 4, "T-1", "T"])
@pytest.mark.parametrize("lay", LAYOUTS)
def test_newey_west_matches_a_numpy_reference(T, k, lag, lay):
    lag = {"T-1": T - 1, "T": T}.get(lag, lag)
    x, e = rng.normal(size=(T, k)), rng.normal(size=T)
    got = nw(layouts(x)[lay], layouts(e)[lay], lag)
    close(got, newey_west(x, e, lag))
    assert got.shape == (k, k)
    np.testing.assert_array_equal(got, got.T)  # exactly symmetric
    assert same_bits(got, nw(x, e, lag))


@pytest.mark.parametrize("lag", [1, 7, 511, 600, 1099, 1100])
@pytest.mark.parametrize("lay", ["c", "f", "reversed"])
def test_newey_west_over_a_long_series(lag, lay):
    # lags past the blocks of rows the weighted past is summed in, and a NaN
    # that spoils only its own regressor's row and column
    T, k = 1100, 3
    x, e = rng.normal(size=(T, k)) + 2.0, rng.normal(size=T)
    x[700, 1] = np.nan
    got = nw(layouts(x)[lay], e, lag)
    want = newey_west(x, e, lag)
    assert np.array_equal(np.isnan(got), np.isnan(want)) and np.isnan(got).sum() == 2 * k - 1
    close(got, want)
    np.testing.assert_array_equal(got, got.T)


@pytest.mark.parametrize(
    "x, e, lag, want",
    [
        (np.ones((4, 1)), [1.0, -1.0, 1.0, -1.0], 1, [[1.0]]),
        (np.ones((4, 1)), [1.0, -1.0, 1.0, -1.0], 0, [[4.0]]),
        (np.ones((4, 1)), [1.0, -1.0, 1.0, -1.0], 4, [[0.8]]),  # lag = T: the last term is empty
        (np.ones((4, 1)), [1.0, -1.0, 1.0, -1.0], 2.7, [[4.0 - 2 / 3 * 6 + 1 / 3 * 4]]),  # truncated to 2
        (np.ones((3, 2)), 2.0, 0, [[12.0, 12.0], [12.0, 12.0]]),  # one residual for every row
        (np.ones((3, 2)), [2.0], 0, [[12.0, 12.0], [12.0, 12.0]]),
        (np.arange(1.0, 4.0), [1.0, 1.0, 1.0], 0, [[14.0]]),  # one axis: one regressor
        (np.zeros((0, 2)), np.zeros(0), 0, np.zeros((2, 2))),
    ],
)
def test_newey_west_cases(x, e, lag, want):
    close(nw(np.asarray(x), np.asarray(e), lag), np.asarray(want), 1e-4)


@pytest.mark.parametrize(
    "x, e, lag, match",
    [
        (np.ones((4, 1)), np.ones(3), 1, "the residuals have 3 values but x has 4 rows"),
        (np.ones((4, 1)), np.ones((4, 1)), 1, "incompatible shapes"),
        (np.ones((4, 1)), np.ones(4), -1, "lag must be a number of periods >= 0, got -1"),
        (np.ones((4, 1)), np.ones(4), np.nan, "lag must be a number of periods >= 0"),
        (np.ones((4, 1)), np.ones(4), 5, "lag 5 is larger than the number of observations 4"),
        (np.ones((4, 1)), np.ones(4), np.inf, "lag must be a finite number of periods, got inf"),
        (np.ones((4, 1)), np.ones(4), [[1]], "incompatible shapes"),
        (np.ones((2, 2, 2)), np.ones(2), 0, "dot for this dim is not suppported"),
        # the operation and the shape at fault are named
        (np.ones((4, 2)), np.ones((4, 2)), 1, r"^get_newey_west_adjust_s: .*incompatible shapes: the residuals must be "
                                              r"a series of at most one axis, not one of shape \(4, 2\)$"),
        (np.ones((4, 1)), np.ones(4), 7, "^get_newey_west_adjust_s: lag 7 is larger than the number of observations 4$"),
    ],
)
def test_newey_west_refuses_bad_operands(x, e, lag, match):
    with pytest.raises(ValueError, match=match):
        nw(x, e, np.asarray(lag))


@pytest.mark.parametrize("name", ["x", "resid", "lag"])
def test_newey_west_arguments_are_expressions(name):
    args = {"x": PyExpr(np.ones((3, 1))), "resid": PyExpr(np.ones(3)), "lag": PyExpr(1)}
    args[name] = np.ones(3)
    with pytest.raises(TypeError, match=f"argument '{name}'"):
        vornix.get_newey_west_adjust_s(**args)


def test_newey_west_inside_parallel_evaluation():
    # OpenBLAS runs on the pool's threads alone; results do not change
    xs = [rng.normal(size=(300, 4)) for _ in range(6)]
    es = [rng.normal(size=300) for _ in range(6)]
    exprs = [vornix.get_newey_west_adjust_s(PyExpr(x), PyExpr(e), PyExpr(3)) for x, e in zip(xs, es)]
    fits = [PyExpr(x).lstsq(e).params() for x, e in zip(xs, es)]
    got = vornix.eval_exprs(exprs + fits)
    for g, x, e in zip(got, xs, es):
        assert same_bits(g.view, nw(x, e, 3))
    for g, x, e in zip(got[6:], xs, es):
        assert same_bits(g.view, arr(PyExpr(x).lstsq(e).params()))


def test_blas_selftest():
    assert vornix._selftest("blas") == 1


FRESH_PROCESS_RUN = r"""
import hashlib, sys
import numpy as np
import vornix
from vornix import PyExpr

r = np.random.default_rng(3)
a, y = r.normal(size=(400, 300)), r.normal(size=(400, 3))
x, e = r.normal(size=(2000, 40)), r.normal(size=2000)
cases = {
    "singular values": lambda: PyExpr(a).svd(calc_uvt=False),
    "complete factors": lambda: PyExpr(a).svd(split=False),
    "reduced factors": lambda: PyExpr(a).svd(full=False, split=False),
    "reduced factors of the wide transpose": lambda: PyExpr(np.ascontiguousarray(a.T)).svd(full=False, split=False),
    "pseudo-inverse": lambda: PyExpr(a).pinv(return_s=True, split=False),
    "least squares": lambda: PyExpr(a).lstsq(PyExpr(y)).params(),
    "fitted values": lambda: PyExpr(x).lstsq(PyExpr(e)).fitted_values(),
    "newey-west": lambda: vornix.get_newey_west_adjust_s(PyExpr(x), PyExpr(e), PyExpr(4)),
}


def digest(e):
    v = e.value()
    parts = v if isinstance(v, list) else [v]
    return hashlib.sha1(b"".join(np.ascontiguousarray(p).tobytes() for p in parts)).hexdigest()


first = {k: digest(f()) for k, f in cases.items()}  # before anything else touched BLAS
exprs = [f() for f in cases.values()]
vornix.eval_exprs(exprs)  # on the worker pool
on_pool = dict(zip(cases, map(digest, exprs)))
(PyExpr(np.ones((2, 2))) @ PyExpr(np.ones(2))).value()  # a float product
after_product = {k: digest(f()) for k, f in cases.items()}
for k in cases:
    print(k, first[k] == on_pool[k], first[k] == after_product[k])
"""


def test_decompositions_keep_their_bits_on_the_pool_and_after_a_product():
    # OpenBLAS's results change with its thread count; only a fresh process
    # shows the calls made before anything set it, so the run happens in one,
    # with OpenBLAS offered several threads
    import os
    import subprocess
    import sys

    env = dict(os.environ, OPENBLAS_NUM_THREADS="4")
    out = subprocess.run([sys.executable, "-c", FRESH_PROCESS_RUN], env=env, capture_output=True, text=True,
                         timeout=300)
    assert out.returncode == 0, out.stderr
    rows = [line.rsplit(" ", 2) for line in out.stdout.splitlines()]
    assert len(rows) == 8
    differ = [(name, pool, after) for name, pool, after in rows if pool != "True" or after != "True"]
    assert differ == []
