"""The matrix product @: vectors and matrices against numpy, every layout
(the same bits whatever the layout), large products cut into blocks, the
element type both operands are multiplied in, and the errors."""
import hashlib
import operator
import os
import subprocess
import sys
import textwrap
from fractions import Fraction

import numpy as np
import pytest

from conftest import in_both_walks, in_every_width, layouts
from vornix import PyExpr

rng = np.random.default_rng(8)

SHAPES = [((5,), (5,)), ((4, 5), (5,)), ((5,), (5, 3)), ((4, 5), (5, 3)), ((1, 1), (1, 1)), ((0, 3), (3, 2)),
          ((2, 0), (0, 3)), ((0,), (0,)), ((3,), (3, 0)), ((1, 7), (7, 1)), ((7, 1), (1, 7)), ((9, 13), (13, 21)),
          ((6, 50), (50, 37)), ((40, 41), (41, 39))]


def bits(a):
    a = np.asarray(a)
    return a.view(np.int64 if a.dtype == np.float64 else np.int32)


def at_offset(x, k):
    """A C-order copy of x starting k elements past a 64-byte boundary."""
    x = np.asarray(x)
    raw = np.empty(x.size + 64 // x.itemsize + k, x.dtype)
    start = (-raw.ctypes.data % 64) // x.itemsize + k
    out = raw[start:start + x.size].reshape(x.shape)
    out[...] = x
    return out


def aligned_and_not(x):
    return [at_offset(x, k) for k in (0, 1, 3)]


@pytest.mark.parametrize("sa, sb", SHAPES, ids=str)
def test_float_products_match_numpy_and_every_layout_gives_the_same_bits(sa, sb):
    a, b = rng.normal(size=sa), rng.normal(size=sb)
    want = a @ b
    first = np.asarray((PyExpr(a) @ PyExpr(b)).eval().view)
    assert first.shape == np.shape(want)
    np.testing.assert_allclose(first, want, rtol=1e-12, atol=1e-12)
    def padded(x):
        # rows further apart than their length
        if x.ndim < 2:
            return x
        wide = np.zeros((x.shape[0], x.shape[1] + 3))
        wide[:, :x.shape[1]] = x
        return wide[:, :x.shape[1]]

    for la in [*layouts(a).values(), padded(a), *aligned_and_not(a)]:
        for lb in [*layouts(b).values(), padded(b), *aligned_and_not(b)]:
            got = np.asarray((PyExpr(la) @ PyExpr(lb)).eval().view)
            np.testing.assert_array_equal(bits(got), bits(first))
    f = (PyExpr(a.astype(np.float32)) @ PyExpr(b.astype(np.float32))).eval()
    assert f.dtype == "F32"
    np.testing.assert_allclose(np.asarray(f.view), want, rtol=1e-4, atol=1e-4)


# Small products are summed in tiles of rows and packs of columns; a last
# tile that the rows or columns do not fill overlaps the one before it.
# Every remainder of rows and columns, and fewer columns than one pack.
SMALL_MN = [(m, n) for m in (2, 3, 4, 5, 7, 11, 13) for n in (2, 3, 5, 7, 9, 12, 15, 17, 23, 31, 33, 40, 47)]


@pytest.mark.parametrize("dtype", [np.float64, np.float32], ids=str)
def test_small_products_with_every_remainder_of_rows_and_columns(dtype):
    k = 6
    cases = []
    for m, n in SMALL_MN:
        a = with_some_nan(rng.normal(size=(m, k)), share=0.01, seed=m * n).astype(dtype)
        cases.append((a, rng.normal(size=(k, n)).astype(dtype)))
    tol = 1e-12 if dtype == np.float64 else 1e-5
    for a, b in cases:
        got = np.asarray((PyExpr(a) @ b).eval().view)
        assert got.shape == (a.shape[0], b.shape[1]) and got.dtype == dtype
        np.testing.assert_allclose(got, a.astype(np.float64) @ b, rtol=tol, atol=tol)

    def run():
        return [np.asarray((PyExpr(la) @ lb).eval().view).tobytes()
                for a, b in cases for la in (a, np.asfortranarray(a)) for lb in (b, np.asfortranarray(b))]

    vector, scalar = in_both_walks(run)
    assert vector == scalar
    assert all(len(set(vector[i:i + 4])) == 1 for i in range(0, len(vector), 4))


def rounded(exact, dtype):
    """The element of dtype nearest to a rational (ties to the even one)."""
    near = dtype(float(exact))
    cands = [near, np.nextafter(near, dtype(np.inf)), np.nextafter(near, dtype(-np.inf))]
    return min(cands, key=lambda c: (abs(Fraction(float(c)) - exact), int(bits(np.array([c]))[0]) & 1))


def fused_chain(a, b, dtype):
    """Each c(i, j) summed over k in order from +0, every step a b + s rounded once."""
    m, k = a.shape
    out = np.empty((m, b.shape[1]), dtype)
    fa = [[Fraction(float(x)) for x in row] for row in a]
    fb = [[Fraction(float(x)) for x in col] for col in b.T]
    for i in range(m):
        for j in range(b.shape[1]):
            s = dtype(0)
            for kk in range(k):
                s = rounded(fa[i][kk] * fb[j][kk] + Fraction(float(s)), dtype)
            out[i, j] = s
    return out


# m, k, n of products the engine sums itself (one row of A or one column of
# B makes a matrix-vector product): fewer rows than a tile, rows and columns
# that leave a last tile overlapping the one before, fewer columns than one
# pack, and the largest of them.
FUSED_SHAPES = [(2, 3, 2), (3, 7, 2), (5, 6, 9), (6, 16, 16), (7, 5, 31), (13, 33, 17), (20, 11, 57), (41, 9, 40),
                (57, 57, 4)]


@pytest.mark.parametrize("dtype", [np.float64, np.float32], ids=str)
def test_small_products_are_chains_of_fused_multiply_adds_in_every_walk(dtype):
    cases = []
    for m, k, n in FUSED_SHAPES:
        # magnitudes far apart, so that a product rounded before its sum shows
        a = (rng.normal(size=(m, k)) * 2.0 ** rng.integers(-20, 20, (m, k))).astype(dtype)
        b = (rng.normal(size=(k, n)) * 2.0 ** rng.integers(-20, 20, (k, n))).astype(dtype)
        cases.append((a, b, fused_chain(a, b, dtype)))

    def run():
        return [np.asarray((PyExpr(la) @ PyExpr(lb)).eval().view)
                for a, b, _ in cases for la in (a, np.asfortranarray(a), layouts(a)["strided"])
                for lb in (b, layouts(b)["reversed"])]

    for walk in in_every_width(run):
        for got, want in zip(walk, [w for _, _, w in cases for _ in range(6)]):
            assert got.dtype == dtype
            np.testing.assert_array_equal(bits(got), bits(want))


@pytest.mark.parametrize("sa, sb", SHAPES, ids=str)
@pytest.mark.parametrize("dtype", [np.int64, np.int32], ids=str)
def test_integer_products_are_exact_and_wrap(sa, sb, dtype):
    a = rng.integers(-2 ** 40, 2 ** 40, sa).astype(dtype)
    b = rng.integers(-2 ** 40, 2 ** 40, sb).astype(dtype)
    with np.errstate(over="ignore"):
        want = a @ b  # numpy's integer products wrap as well
    for la in layouts(a).values():
        for lb in layouts(b).values():
            got = (PyExpr(la) @ PyExpr(lb)).eval()
            assert got.dtype == ("I64" if dtype == np.int64 else "I32")
            np.testing.assert_array_equal(np.asarray(got.view), want)


@pytest.mark.parametrize("m, k, n", [(300, 200, 250), (40, 500, 300), (700, 64, 3), (3, 64, 700), (600, 700, 1)])
def test_large_products_in_blocks(m, k, n):
    a, b = rng.normal(size=(m, k)), rng.normal(size=(k, n))
    first = (PyExpr(a) @ PyExpr(b)).eval().view
    np.testing.assert_allclose(first, a @ b, rtol=1e-11, atol=1e-11)
    for la in layouts(a).values():
        got = (PyExpr(la) @ PyExpr(np.asfortranarray(b))).eval().view
        np.testing.assert_array_equal(bits(got), bits(first))
    i = rng.integers(-100, 100, (m, k))
    j = rng.integers(-100, 100, (k, n))
    np.testing.assert_array_equal((PyExpr(i) @ PyExpr(j)).eval().view, i @ j)


def with_some_nan(x, share=0.002, seed=0):
    """x with a few NaN: whole rows and columns of the product turn NaN, the rest stays finite."""
    x = np.array(x)
    x[np.random.default_rng(seed).random(x.shape) < share] = np.nan
    return x


# Products cut into pieces (2, 4, 6 and 8 pieces, ragged edges, one thin
# side), products just below the size that is cut, and matrix-vector products
# long enough for the pool.
CUT_SHAPES = [(100, 120, 100), (150, 100, 200), (40, 500, 300), (16, 16000, 32), (32, 8000, 32), (40, 6000, 30),
              (300, 200, 250), (256, 256, 256), (520, 300, 530), (1000, 100, 70), (33, 900, 700), (600, 700, 1)]


@pytest.mark.parametrize("m, k, n", CUT_SHAPES, ids=str)
@pytest.mark.parametrize("dtype", [np.float64, np.float32], ids=str)
def test_products_in_pieces_match_numpy_and_keep_their_bits_across_layouts(m, k, n, dtype):
    share = min(0.002, 0.5 / k)  # (long sums: few enough NaN that some outputs stay finite)
    a = with_some_nan(rng.normal(size=(m, k)), share, seed=m).astype(dtype)
    b = with_some_nan(rng.normal(size=(k, n)), share, seed=n).astype(dtype)
    first = np.asarray((PyExpr(a) @ PyExpr(b)).eval().view)
    assert first.dtype == dtype
    tol = 1e-11 if dtype == np.float64 else 2e-3
    np.testing.assert_allclose(first, a.astype(np.float64) @ b.astype(np.float64), rtol=tol, atol=tol)
    assert np.isnan(first).any() and not np.isnan(first).all()
    for la in [*layouts(a).values(), *aligned_and_not(a)]:
        for lb in [np.asfortranarray(b), *aligned_and_not(b)]:
            got = (PyExpr(la) @ PyExpr(lb)).eval().view
            np.testing.assert_array_equal(bits(got), bits(first))


# Matrix-vector products through both walks (rows of unit step, columns of
# unit step) with tails of every kind: fewer rows or columns than one pass
# takes, lengths that leave a few over, and products large enough for the pool.
MV_SHAPES = [(1, 130), (130, 1), (3, 17), (33, 67), (67, 33), (5, 200), (200, 5), (129, 131), (1100, 70), (70, 1100),
             (701, 450), (450, 701), (1300, 850), (300, 1001), (1001, 300)]


@pytest.mark.parametrize("m, n", MV_SHAPES, ids=str)
@pytest.mark.parametrize("dtype", [np.float64, np.float32], ids=str)
def test_matrix_vector_products_give_the_same_bits_in_every_layout(m, n, dtype):
    # (long rows: few enough NaN that some outputs stay finite)
    a = with_some_nan(rng.normal(size=(m, n)), share=min(0.01, 0.5 / n), seed=m + n).astype(dtype)
    v, w = rng.normal(size=n).astype(dtype), rng.normal(size=m).astype(dtype)
    av = np.asarray((PyExpr(a) @ v).eval().view)
    wa = np.asarray((PyExpr(w) @ a).eval().view)
    tol = 1e-11 if dtype == np.float64 else 2e-4
    np.testing.assert_allclose(av, a.astype(np.float64) @ v, rtol=tol, atol=tol)
    if m >= 16:
        assert np.isnan(av).any() and not np.isnan(av).all()
    np.testing.assert_allclose(wa, w @ a.astype(np.float64), rtol=tol, atol=tol)
    # the product of a row with v is the same sum as the inner product of two vectors
    np.testing.assert_array_equal(bits(np.asarray((PyExpr(a[0]) @ v).eval().view, dtype)), bits(av[0]))
    # rows with NaN and infinities between them, in either order in memory:
    # what lies past a row's end never enters its sum
    wide = np.full((m, n + 21), np.nan, dtype)
    wide[:, n + 1::2] = np.inf
    wide[:, :n] = a
    between = [wide[:, :n], wide[::-1, :n][::-1]]
    for la in [*layouts(a).values(), *aligned_and_not(a), *between]:
        for lv in [*layouts(v).values(), *aligned_and_not(v)]:
            np.testing.assert_array_equal(bits((PyExpr(la) @ lv).eval().view), bits(av))
        np.testing.assert_array_equal(bits((PyExpr(w) @ la).eval().view), bits(wa))
        np.testing.assert_array_equal(bits((PyExpr(la.T) @ w).eval().view), bits(wa))


# Rows are walked in groups and their sums finished several rows at a time:
# every count of rows left over by a block of eight, and rows of every length
# around a pass of 16 (a tail of each size, none, or no whole pass at all).
EDGE_ROWS = [1, 2, 3, 4, 5, 7, 8, 9, 12, 13, 16, 17, 95, 100, 103]
EDGE_COLS = [1, 2, 3, 4, 5, 7, 8, 9, 12, 15, 16, 17, 95, 96, 97, 100, 101, 104, 105]


def with_specials(a, seed):
    """a with NaN, +-inf and -0.0 in a few cells (rarely enough that most rows stay finite)."""
    a = np.array(a)
    r = np.random.default_rng(seed)
    pick = r.random(a.shape)
    share = min(0.02, 0.3 / a.shape[-1])
    for k, value in enumerate([np.nan, np.inf, -np.inf, -0.0]):
        a[(pick >= k * share) & (pick < (k + 1) * share)] = value
    return a


@pytest.mark.parametrize("kind", ["float64", "float32", "int64", "bool"])
def test_matrix_vector_products_at_the_edges_of_the_row_walk(kind):
    """A @ v and v @ A for every rows x width above, against numpy, with the
    same bits in every layout and in every width of the walks (float32,
    integer and bool matrices times a float64 vector are float64 products)."""
    cases = []
    for m in EDGE_ROWS:
        for n in EDGE_COLS:
            seed = 1000 * m + n
            r = np.random.default_rng(seed)
            if kind == "bool":
                a = r.random((m, n)) < 0.5
            elif kind == "int64":
                a = r.integers(-50, 50, (m, n))
            else:
                a = with_specials(r.normal(size=(m, n)), seed).astype(kind)
            cases.append((a, with_specials(r.normal(size=n), seed + 1), r.normal(size=m)))

    def run():
        out = []
        for a, v, w in cases:
            av = np.asarray((PyExpr(a) @ v).eval().view)
            wa = np.asarray((PyExpr(w) @ a).eval().view)
            for la in [*layouts(a).values(), *aligned_and_not(a)]:
                np.testing.assert_array_equal(bits((PyExpr(la) @ v).eval().view), bits(av))
                np.testing.assert_array_equal(bits((PyExpr(w) @ la).eval().view), bits(wa))
            out.append((av, wa))
        return out

    widest, scalar, avx2 = in_every_width(run)
    with np.errstate(invalid="ignore"):
        for (a, v, w), (av, wa), (sv, sw), (tv, tw) in zip(cases, widest, scalar, avx2):
            for got, want in [(av, a.astype(np.float64) @ v), (wa, w @ a.astype(np.float64))]:
                assert got.dtype == np.float64
                np.testing.assert_allclose(got, want, rtol=1e-12, atol=1e-12)
                # every NaN is the positive quiet one
                assert (bits(got[np.isnan(got)]) == bits(np.array([np.nan]))[0]).all()
            for other in (sv, tv):
                np.testing.assert_array_equal(bits(other), bits(av))
            for other in (sw, tw):
                np.testing.assert_array_equal(bits(other), bits(wa))


# Rows finish their sums in groups (two rows at once in some walks): counts
# of rows that leave one, two or three over, rows that fit in the L1 cache
# and rows that do not, with and without reads of the next group ahead.
ROW_TREE_SHAPES = [(2, 16), (3, 17), (5, 40), (7, 100), (9, 31), (100, 100), (101, 128), (130, 64), (41, 300)]


@pytest.mark.parametrize("dtype", [np.float64, np.float32], ids=str)
def test_every_row_of_a_matrix_vector_product_is_the_inner_product_of_that_row(dtype):
    cases = []
    for m, n in ROW_TREE_SHAPES:
        r = np.random.default_rng(m * 1000 + n)
        a = with_specials(r.normal(size=(m, n)) * 2.0 ** r.integers(-8, 8, (m, n)), m + n).astype(dtype)
        cases.append((a, r.normal(size=n).astype(dtype)))

    def run():
        out = []
        for a, v in cases:
            rows = np.array([np.asarray((PyExpr(a[i]) @ v).eval().view) for i in range(a.shape[0])], dtype)
            for la in (a, np.asfortranarray(a), *aligned_and_not(a)):
                got = np.asarray((PyExpr(la) @ v).eval().view)
                assert got.dtype == dtype
                np.testing.assert_array_equal(bits(got), bits(rows))
            out.append(rows)
        return out

    for walk in in_every_width(run):
        for (a, v), rows in zip(cases, walk):
            with np.errstate(invalid="ignore", over="ignore"):
                want = a.astype(np.float64) @ v.astype(np.float64)
            tol = 1e-10 if dtype == np.float64 else 1e-3
            scale = np.abs(np.where(np.isfinite(a), a, 0)).sum(axis=1).max()
            np.testing.assert_allclose(rows, want, rtol=tol, atol=tol * scale)


# float32 products with a vector of their own: v @ A with every count of
# columns left over by a pack (the walk down the columns finishes them in
# narrower packs) and with more columns than one block of its sums, and A @ v with rows long enough that a group of them is
# read ahead or only its rows' starts are (around 16 KiB a group of three).
F32_COLUMN_SHAPES = [(37, n) for n in (2, 3, 4, 5, 6, 7, 9, 11, 13, 15, 97, 98, 99, 100, 101, 102, 103, 1500, 2100)]
F32_ROW_SHAPES = [(13, 1100), (13, 1365), (14, 1366), (14, 1707), (8, 2000)]


def test_float32_products_with_a_vector_at_the_edges_of_both_walks():
    cases = []
    for m, n in F32_COLUMN_SHAPES + F32_ROW_SHAPES:
        r = np.random.default_rng(m * 10_000 + n)
        a = with_specials(r.normal(size=(m, n)), m + n).astype(np.float32)
        cases.append((a, with_specials(r.normal(size=n), n).astype(np.float32),
                      with_specials(r.normal(size=m), m).astype(np.float32)))

    def run():
        out = []
        for a, v, w in cases:
            av = np.asarray((PyExpr(a) @ v).eval().view)
            wa = np.asarray((PyExpr(w) @ a).eval().view)
            assert av.dtype == wa.dtype == np.float32
            rows = np.array([np.asarray((PyExpr(a[i]) @ v).eval().view) for i in range(a.shape[0])], np.float32)
            np.testing.assert_array_equal(bits(av), bits(rows))
            for la in [*layouts(a).values(), *aligned_and_not(a)]:
                np.testing.assert_array_equal(bits((PyExpr(la) @ v).eval().view), bits(av))
                np.testing.assert_array_equal(bits((PyExpr(w) @ la).eval().view), bits(wa))
            np.testing.assert_array_equal(bits((PyExpr(a.T) @ w).eval().view), bits(wa))
            out.append((av.tobytes(), wa.tobytes()))
        return out

    widest, scalar, avx2 = in_every_width(run)
    assert widest == scalar == avx2
    with np.errstate(invalid="ignore"):
        for (a, v, w), (av, wa) in zip(cases, widest):
            a64 = a.astype(np.float64)
            for got, want, scale in [(av, a64 @ v, np.abs(v).sum()), (wa, w @ a64, np.abs(w).sum())]:
                got = np.frombuffer(got, np.float32)
                np.testing.assert_allclose(got, want, rtol=1e-4, atol=1e-5 * scale)
                assert (bits(got[np.isnan(got)]) == bits(np.array([np.nan], np.float32))[0]).all()
    assert any(np.isnan(np.frombuffer(wa, np.float32)).any() for _, wa in widest)


@pytest.mark.parametrize("m, n", [(1, 1), (1, 130), (130, 1), (33, 67), (67, 33), (129, 131), (701, 450)], ids=str)
@pytest.mark.parametrize("dtype", [np.float64, np.float32], ids=str)
def test_a_column_or_row_operand_is_summed_as_a_vector(m, n, dtype):
    """A @ b with b of shape (n, 1), and w @ A with w of shape (1, m), give
    the bits of the vector operand's product, in every layout, as a column
    or a row."""
    a = with_some_nan(rng.normal(size=(m, n)), share=0.01, seed=m * n).astype(dtype)
    v, w = rng.normal(size=n).astype(dtype), rng.normal(size=m).astype(dtype)
    av = np.asarray((PyExpr(a) @ v).eval().view)
    wa = np.asarray((PyExpr(w) @ a).eval().view)
    tol = 1e-11 if dtype == np.float64 else 2e-4
    np.testing.assert_allclose(av, a.astype(np.float64) @ v, rtol=tol, atol=tol)
    for la in [*layouts(a).values(), *aligned_and_not(a)]:
        for col in [*layouts(v[:, None]).values(), *aligned_and_not(v[:, None])]:
            got = np.asarray((PyExpr(la) @ col).eval().view)
            assert got.shape == (m, 1) and got.dtype == dtype
            np.testing.assert_array_equal(bits(got[:, 0]), bits(av))
        for row in [*layouts(w[None, :]).values(), *aligned_and_not(w[None, :])]:
            got = np.asarray((PyExpr(row) @ la).eval().view)
            assert got.shape == (1, n) and got.dtype == dtype
            np.testing.assert_array_equal(bits(got[0]), bits(wa))
    # a row times a column is the inner product of two vectors
    one = np.asarray((PyExpr(a[:1]) @ v[:, None]).eval().view)
    np.testing.assert_array_equal(bits(one.reshape(-1)), bits(np.asarray((PyExpr(a[0]) @ v).eval().view, dtype)))


def test_scalar_and_vector_walks_give_the_same_bits():
    """Products with a vector, and small products of matrices, are summed in
    packs of AVX2's width or of the baseline's: both do the same sums in the
    same order."""
    cases = []
    for m, n in [(3, 17), (16, 16), (33, 67), (67, 33), (129, 131), (5, 200)]:
        for dtype in (np.float64, np.float32):
            cases.append((with_some_nan(rng.normal(size=(m, n)), share=0.01, seed=m).astype(dtype),
                          rng.normal(size=n).astype(dtype), rng.normal(size=m).astype(dtype)))

    def run():
        out = []
        for a, v, w in cases:
            for la in (a, np.asfortranarray(a)):
                out.append(np.asarray((PyExpr(la) @ v).eval().view).tobytes())
                out.append(np.asarray((PyExpr(w) @ la).eval().view).tobytes())
            out.append(np.asarray((PyExpr(v) @ v).eval().view).tobytes())
            out.append(np.asarray((PyExpr(a) @ a.T).eval().view).tobytes())
        return out

    vector, scalar = in_both_walks(run)
    assert vector == scalar


def sixteen_sums(x, y, dtype):
    """x . y as the engine sums it: product j (each rounded) into running sum
    j mod 16 in order, then the sums meet in a fixed tree (s[j] += s[j + w]
    for w = 8, 4, 2, 1)."""
    acc = np.zeros(16, dtype)
    whole = len(x) // 16 * 16
    for i in range(0, whole, 16):
        acc += x[i:i + 16] * y[i:i + 16]
    acc[:len(x) - whole] += x[whole:] * y[whole:]
    for w in (8, 4, 2, 1):
        acc[:w] += acc[w:2 * w]
    return acc[0]


def inner_product_rule(x, y, dtype, piece=1 << 16, split=1 << 20):
    if len(x) < split:
        return sixteen_sums(x, y, dtype)
    total = dtype(0)
    for s in range(0, len(x), piece):
        total += sixteen_sums(x[s:s + piece], y[s:s + piece], dtype)
    return total


@pytest.mark.parametrize("dtype", [np.float64, np.float32], ids=str)
def test_inner_products_are_sixteen_running_sums_and_a_tree_in_every_walk(dtype):
    """u @ w in every width and layout has the bits of the running sums
    above, for lengths with and without a tail and long enough for pieces."""
    cases = []
    for n in (1, 15, 16, 17, 40, 257, 1000, 4099, (1 << 20) + 37):
        r = np.random.default_rng(n)
        # magnitudes far apart, so that another order of the sums shows
        x = (r.normal(size=n) * 2.0 ** r.integers(-20, 20, n)).astype(dtype)
        y = (r.normal(size=n) * 2.0 ** r.integers(-20, 20, n)).astype(dtype)
        cases.append((x, y, inner_product_rule(x, y, dtype)))

    def run():
        # (a 0-d result comes back as a Python float: exact for float32)
        return [np.asarray((PyExpr(lx) @ PyExpr(ly)).eval().view, dtype)
                for x, y, _ in cases for lx in (x, layouts(x)["strided"], at_offset(x, 1))
                for ly in (y, layouts(y)["reversed"])]

    for walk in in_every_width(run):
        for got, want in zip(walk, [w for _, _, w in cases for _ in range(6)]):
            np.testing.assert_array_equal(bits(got), bits(np.asarray(want, dtype)))
    with np.errstate(invalid="ignore"):
        for x, y, want in cases:
            np.testing.assert_allclose(want, x.astype(np.float64) @ y, rtol=1e-4 if dtype == np.float32 else 1e-10,
                                       atol=1e-4 * np.abs(x.astype(np.float64) * y).sum())


# Products whose cut may follow the number of threads (one BLAS call on one
# thread, a piece a thread elsewhere): pieces whose last one holds a single
# row or column, or a few, beside the shapes cut above; products just large
# enough to be shared, float32 ones with just enough rows to be cut by rows,
# and one row more; and a matrix-vector product whose rows the pool shares
# out in tasks that end inside a group of rows.
# Float64 products that AVX-512 kernels cut by rows in multiples of 12: a
# last block of rows just below the least work a piece takes (fewer pieces
# then), one of a single row, and rows that are no multiple of 12.
THREAD_SHAPES = CUT_SHAPES + [(257, 300, 129), (129, 400, 257), (513, 200, 100), (100, 150, 513), (1000, 40, 600),
                              (17, 5000, 130), (1300, 850, 2), (81, 81, 81), (96, 300, 200), (97, 200, 300),
                              (145, 64, 90), (600, 300, 60), (1201, 100, 300), (385, 512, 384), (30, 2000, 2000),
                              (700, 70, 700)]


# OpenBLAS's kernel as the environment sets it, and the one it picks for
# this processor by itself (its AVX-512 kernel where there is one).
@pytest.mark.parametrize("own_kernel", [False, True], ids=["kernel as set", "kernel of the processor"])
def test_results_do_not_depend_on_the_number_of_threads(own_kernel):
    code = textwrap.dedent("""
        import hashlib, sys
        import numpy as np
        from vornix import PyExpr
        rng = np.random.default_rng(5)
        out = []
        for dtype in (np.float64, np.float32):
            for m, k, n in %r:
                a, b = rng.normal(size=(m, k)).astype(dtype), rng.normal(size=(k, n)).astype(dtype)
                for r in ((PyExpr(a) @ b), (PyExpr(a) @ b[:, 0]), (PyExpr(a[:, 0]) @ a), (PyExpr(b.T) @ a[0])):
                    out.append(hashlib.sha256(np.ascontiguousarray(r.eval().view).tobytes()).hexdigest())
                if dtype == np.float64:
                    np.testing.assert_allclose((PyExpr(a) @ b).eval().view, a @ b, rtol=1e-11, atol=1e-11 * k)
        print(" ".join(out))
    """ % (THREAD_SHAPES,))
    runs = []
    for threads in (None, "1", "3", "8"):
        unset = ("VORNIX_NUM_THREADS", "OPENBLAS_CORETYPE", "OPENBLAS_L2_SIZE") if own_kernel else ("VORNIX_NUM_THREADS",)
        env = {k: v for k, v in os.environ.items() if k not in unset}
        env["PYTHONPATH"] = os.pathsep.join(sys.path)
        if threads:
            env["VORNIX_NUM_THREADS"] = threads
        run = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=300, env=env)
        assert run.returncode == 0, run.stderr
        runs.append(run.stdout.split())
    assert runs[0] and all(run == runs[0] for run in runs[1:])


def test_long_vectors():
    u, w = rng.normal(size=3_000_001), rng.normal(size=3_000_001)
    got = (PyExpr(u) @ w).eval().view
    np.testing.assert_allclose(got, u @ w, rtol=1e-10)
    again = (PyExpr(u[::-1].copy()[::-1]) @ w).eval().view
    assert np.float64(got).view(np.int64) == np.float64(again).view(np.int64)
    m = rng.normal(size=(2000, 800))
    mv = (PyExpr(m) @ m[0]).eval().view
    vm = (PyExpr(m[:, 0]) @ m).eval().view
    # (an entry near 0 of sums of terms near 1 differs in its last few places
    # from BLAS's, which adds in another order: an absolute floor)
    np.testing.assert_allclose(mv, m @ m[0], rtol=1e-11, atol=1e-12)
    np.testing.assert_allclose(vm, m[:, 0] @ m, rtol=1e-11, atol=1e-12)
    for lm in [*layouts(m).values(), *aligned_and_not(m)]:
        np.testing.assert_array_equal(bits((PyExpr(lm) @ m[0]).eval().view), bits(mv))
        np.testing.assert_array_equal(bits((PyExpr(m[:, 0]) @ lm).eval().view), bits(vm))
    for lu in aligned_and_not(u):
        assert np.float64((PyExpr(lu) @ w).eval().view).view(np.int64) == np.float64(got).view(np.int64)


@pytest.mark.parametrize(
    "da, db, dtype",
    [(np.int32, np.int64, "I64"), (np.int64, np.int32, "I64"), (np.int32, np.float64, "F64"),
     (np.float32, np.int32, "F64"), (np.float32, np.float32, "F32"), (np.float32, np.float64, "F64"),
     (np.bool_, np.float64, "F64"), (np.bool_, np.int32, "I32"), (np.int32, np.int32, "I32")],
    ids=str,
)
def test_both_operands_decide_the_element_type(da, db, dtype):
    a = np.array([[1, 2], [3, 4]]).astype(da)
    b = np.array([2, 5]).astype(db)
    got = (PyExpr(a) @ PyExpr(b)).eval()
    assert got.dtype == dtype
    np.testing.assert_array_equal(np.asarray(got.view), a.astype(np.float64) @ b.astype(np.float64))
    # values that a 32-bit or single-precision type would lose survive
    big = (PyExpr(np.array([1, 1], np.int32)) @ PyExpr(np.array([2 ** 40, 1], np.int64))).eval().view
    assert big == 2 ** 40 + 1
    fine = (PyExpr(np.array([1], np.int32)) @ PyExpr(np.array([1 + 2 ** -30]))).eval().view
    assert fine == 1 + 2 ** -30


def test_python_operands_keep_the_written_order():
    a = rng.normal(size=(3, 4))
    b = rng.normal(size=(4, 2))
    np.testing.assert_allclose((a @ PyExpr(b)).eval().view, a @ b)
    np.testing.assert_allclose((PyExpr(a) @ b).eval().view, a @ b)
    np.testing.assert_allclose(([1.0, 2.0, 3.0] @ PyExpr(a)).eval().view, np.array([1.0, 2.0, 3.0]) @ a)
    e = PyExpr(a)
    alias = e
    e @= b
    assert e is not alias  # no in-place form: Python rebinds the name to a new expression
    np.testing.assert_allclose(e.eval().view, a @ b)


def test_operands_are_read_not_taken():
    # The product takes over the array its evaluation hands it; the node it
    # came from, a view already handed out and the other operand stay intact,
    # whether an operand is read in place (float64) or converted first.
    a = rng.normal(size=(4, 4))
    b = rng.normal(size=(4, 4))
    left = (PyExpr(a) + 0).eval()
    seen = left.view
    for right in (b, b.astype(np.float32), np.arange(16, dtype=np.int32).reshape(4, 4)):
        kept = right.copy()
        np.testing.assert_allclose((left @ right).eval().view, (a + 0) @ kept.astype(np.float64))
        np.testing.assert_array_equal(right, kept)
    np.testing.assert_allclose((left @ left).eval().view, a @ a)
    np.testing.assert_array_equal(left.view, a)
    assert np.shares_memory(left.view, seen)


def test_errors():
    with pytest.raises(ValueError, match="dot for this dim is not suppported"):
        (PyExpr(np.ones((2, 2, 2))) @ np.ones(2)).eval()
    with pytest.raises(ValueError, match="dot for this dim is not suppported"):
        (PyExpr(np.ones(2)) @ 3.0).eval()
    with pytest.raises(ValueError, match="^matmul: inputs 2 × 3 and 2 × 3 are not compatible for matrix multiplication"):
        (PyExpr(np.ones((2, 3))) @ np.ones((2, 3))).eval()
    with pytest.raises(ValueError, match="inputs 3 and 4 are not compatible"):
        (PyExpr(np.ones(3)) @ np.ones(4)).eval()
    with pytest.raises(TypeError, match="can not dot this type of expression"):
        (PyExpr(np.array([True])) @ np.array([True])).eval()
    with pytest.raises(TypeError, match="can not dot this type of expression"):
        (PyExpr(["a"]) @ PyExpr(["b"])).eval()


def with_gaps(shape, dtype):
    """Normal values with about 5% NaN, 3% infinities of either sign and 10% zeros."""
    a = rng.normal(size=shape)
    r = rng.random(shape)
    a[r < 0.05] = np.nan
    a[(r >= 0.05) & (r < 0.065)] = np.inf
    a[(r >= 0.065) & (r < 0.08)] = -np.inf
    a[(r >= 0.08) & (r < 0.18)] = 0.0
    return a.astype(dtype)


@pytest.mark.parametrize("sa, sb", [s for s in SHAPES if 0 not in s[0] + s[1]], ids=str)
@pytest.mark.parametrize("dtype", [np.float64, np.float32], ids=str)
def test_missing_values_and_infinities_propagate_as_in_numpy(sa, sb, dtype):
    # which cells are NaN or infinite does not depend on the order of the sum
    # (inf - inf and inf * 0 are NaN whatever comes before), so it is numpy's
    a, b = with_gaps(sa, dtype), with_gaps(sb, dtype)
    with np.errstate(invalid="ignore", over="ignore"):
        want = a @ b
    for la in layouts(a).values():
        for lb in layouts(b).values():
            r = (PyExpr(la) @ PyExpr(lb)).eval()
            assert r.dtype == ("F64" if dtype == np.float64 else "F32")
            got = np.asarray(r.view, dtype=dtype)
            assert got.shape == np.shape(want)
            np.testing.assert_array_equal(np.isnan(got), np.isnan(want))
            np.testing.assert_array_equal(np.isposinf(got), np.isposinf(want))
            np.testing.assert_array_equal(np.isneginf(got), np.isneginf(want))
            # (x86's inf - inf is a negative NaN: every NaN is written positive)
            assert (bits(got[np.isnan(got)]) == bits(np.array([np.nan], dtype))).all()
            finite = np.isfinite(want)
            np.testing.assert_allclose(got[finite], want[finite], rtol=1e-4 if dtype == np.float32 else 1e-10,
                                       atol=1e-3 if dtype == np.float32 else 1e-10)


# Rows where a NaN of the input meets inf - inf: the two NaN differ in sign,
# and which one a sum keeps followed the order of each walk's additions.
NAN_ROWS = [[-np.inf, np.nan, np.inf], [np.nan, np.inf, -np.inf, 1.0], [np.inf, 2.0, -np.inf, np.nan] * 5,
            [1.0] * 16 + [np.nan, -np.inf] + [1.0] * 15 + [np.inf]]


@pytest.mark.parametrize("row", NAN_ROWS, ids=range(len(NAN_ROWS)))
@pytest.mark.parametrize("m", [1, 3, 40], ids=str)
@pytest.mark.parametrize("dtype", [np.float64, np.float32], ids=str)
def test_nan_of_a_matrix_vector_product_has_the_same_bits_in_every_layout(row, m, dtype):
    a = np.tile(np.asarray(row, dtype), (m, 1))
    v, w = np.ones(a.shape[1], dtype), np.ones(m, dtype)
    with np.errstate(invalid="ignore"):
        assert np.isnan(a @ v).all()
    av = bits((PyExpr(a) @ v).eval().view)
    wa = bits((PyExpr(w) @ a).eval().view)
    # the product of a row with v is the inner product of two vectors, NaN too
    np.testing.assert_array_equal(bits(np.asarray((PyExpr(a[0]) @ v).eval().view, dtype)), av[0])
    for la in [*layouts(a).values(), *aligned_and_not(a)]:
        np.testing.assert_array_equal(bits((PyExpr(la) @ v).eval().view), av)
        np.testing.assert_array_equal(bits((PyExpr(la) @ v[:, None]).eval().view)[:, 0], av)
        np.testing.assert_array_equal(bits((PyExpr(w) @ la).eval().view), wa)
        np.testing.assert_array_equal(bits((PyExpr(w[None, :]) @ la).eval().view)[0], wa)
        np.testing.assert_array_equal(bits((PyExpr(la.T) @ w).eval().view), wa)


# Two NaN meeting in one product of a small matrix product (a NaN of A
# times a NaN of B): which one comes out followed each width's build and the
# walk over A in each layout, in the sign and in the payload.
def nan_bits(word, dtype):
    return np.array([word], np.uint64 if dtype == np.float64 else np.uint32).view(dtype)[0]


PAIRED_NANS = [("payload", "plain"), ("negative", "plain"), ("plain", "negative"), ("negative payload", "plain")]
NAN_WORDS = {np.float64: {"plain": 0x7FF8000000000000, "payload": 0x7FF8000000000001, "negative": 0xFFF8000000000000,
                          "negative payload": 0xFFF8000000000123},
             np.float32: {"plain": 0x7FC00000, "payload": 0x7FC00001, "negative": 0xFFC00000,
                          "negative payload": 0xFFC00123}}


@pytest.mark.parametrize("in_a, in_b", PAIRED_NANS, ids=str)
@pytest.mark.parametrize("dtype", [np.float64, np.float32], ids=str)
def test_nan_of_a_small_product_has_the_same_bits_in_every_walk_and_layout(in_a, in_b, dtype):
    cases = []
    for m, k, n in [(2, 2, 4), (3, 3, 8), (6, 4, 16), (7, 5, 9), (13, 6, 33)]:
        a, b = rng.normal(size=(m, k)).astype(dtype), rng.normal(size=(k, n)).astype(dtype)
        a[:, 0] = nan_bits(NAN_WORDS[dtype][in_a], dtype)
        b[0, ::2] = nan_bits(NAN_WORDS[dtype][in_b], dtype)
        cases.append((a, b))

    def run():
        return [bits((PyExpr(la) @ lb).eval().view).tobytes()
                for a, b in cases for la in layouts(a).values() for lb in (b, np.asfortranarray(b))]

    vector, scalar, avx2 = in_every_width(run)
    assert vector == scalar == avx2
    per_case = len(vector) // len(cases)
    assert all(len(set(vector[i:i + per_case])) == 1 for i in range(0, len(vector), per_case))
    for a, b in cases:
        got = np.asarray((PyExpr(a) @ b).eval().view)
        assert got.dtype == dtype and np.isnan(got).all()


def usize(a):
    return PyExpr(np.asarray(a, np.uint64).view(np.int64)).cast("usize")


@pytest.mark.parametrize("sa, sb", [((5,), (5,)), ((4, 5), (5,)), ((5,), (5, 3)), ((4, 5), (5, 3))], ids=str)
@pytest.mark.parametrize(
    "other, dtype",
    [(np.uint64, "Usize"), (np.bool_, "Usize"), (np.int32, "I64"), (np.int64, "I64")],
    ids=lambda v: str(v) if isinstance(v, str) else np.dtype(v).name,
)
def test_usize_products_wrap_modulo_two_to_the_64(sa, sb, other, dtype):
    a = rng.integers(0, 2**64, sa, dtype=np.uint64)
    b = (rng.integers(0, 2**64, sb, dtype=np.uint64) if other == np.uint64
         else rng.random(sb) < 0.5 if other == np.bool_ else rng.integers(-2**30, 2**30, sb).astype(other))
    exact = np.array(a.astype(object) @ (b.astype(int) if b.dtype == bool else b).astype(object), dtype=object)
    want = np.array(exact % 2**64, dtype=object).astype(np.uint64)
    for left, right, w in ((a, b, want), (b.T, a.T, want.T)):
        got = ((usize(left) if left.dtype == np.uint64 else PyExpr(left))
               @ (usize(right) if right.dtype == np.uint64 else PyExpr(right))).eval()
        assert got.dtype == dtype
        np.testing.assert_array_equal(np.asarray(got.view, dtype=np.uint64 if dtype == "Usize" else np.int64).view(np.uint64), w)
