"""Logical & | ~ and their reflected and in-place forms, against numpy with
broadcasting in every layout; operands of other element types are cast to
Bool first."""
import operator
import re

import numpy as np
import pytest

from conftest import guarded_bytes, in_both_walks, in_every_width, layouts, layouts_all_axes
from vornix import PyExpr

rng = np.random.default_rng(5)

OPS = [operator.and_, operator.or_]


def mask(shape):
    return rng.random(shape) < 0.5


@pytest.mark.parametrize("op", OPS, ids=lambda f: f.__name__)
@pytest.mark.parametrize("sa, sb", [((4, 5), (4, 5)), ((4, 5), (5,)), ((5,), (4, 5)), ((3, 1), (1, 4)),
                                    ((3,), (1, 3)), ((2, 3, 4), (3, 1)), ((0, 3), (1, 3))], ids=str)
def test_matches_numpy_in_every_layout(op, sa, sb):
    a, b = mask(sa), mask(sb)
    want = op(a, b)
    for la in layouts(a).values():
        for lb in layouts(b).values():
            r = op(PyExpr(la), PyExpr(lb)).eval()
            assert r.dtype == "Bool"
            np.testing.assert_array_equal(r.view, want)
    a2 = a.copy()
    op(PyExpr(a), PyExpr(b)).eval()
    np.testing.assert_array_equal(a, a2)  # the operand's memory is never written


def test_inversion_and_python_operands():
    a = mask((3, 4))
    for la in layouts(a).values():
        np.testing.assert_array_equal((~PyExpr(la)).eval().view, ~a)
    np.testing.assert_array_equal((~~PyExpr(a)).eval().view, a)
    e = PyExpr(a)
    np.testing.assert_array_equal((e & True).eval().view, a)
    np.testing.assert_array_equal((True & e).eval().view, a)
    np.testing.assert_array_equal((e | False).eval().view, a)
    np.testing.assert_array_equal((a[0] | e).eval().view, a[0] | a)
    assert (~PyExpr(np.zeros((0, 2), bool))).eval().view.shape == (0, 2)


def test_in_place_forms_extend_the_receiver():
    a, b, c = mask(6), mask(6), mask(6)
    e = PyExpr(a)
    alias = e
    e &= b
    e |= c
    assert alias is e
    np.testing.assert_array_equal(e.eval().view, (a & b) | c)


def test_bytes_other_than_zero_and_one_are_true():
    raw = np.array([0, 1, 2, 255, 0, 128], np.uint8).view(np.bool_)
    b = np.array([True, True, True, True, False, False])
    assert (PyExpr(raw) & b).eval().view.tolist() == [False, True, True, True, False, False]
    assert (PyExpr(b) | raw).eval().view.tolist() == [True, True, True, True, False, True]
    assert (~PyExpr(raw)).eval().view.tolist() == [True, False, False, False, True, False]
    # the results hold 0 and 1 only
    assert set((PyExpr(raw) | raw).eval().view.view(np.uint8).tolist()) <= {0, 1}


# Long operands: whole 32-byte turns of the vector walk, their heads and
# tails, operands standing still (stretched), rows that start anywhere in a
# line, and results large enough to be streamed past the caches.
LONG_CASES = {
    "31": ((31,), (31,), 0), "32": ((32,), (32,), 0), "33": ((33,), (33,), 0), "1000": ((1000,), (1000,), 0),
    "misaligned": ((97,), (97,), 3),
    "stretched": ((1000,), (1,), 0),
    "rows": ((40, 77), (77,), 0),
    "columns": ((77, 40), (77, 1), 0),
    "streamed": ((13_000_000,), (13_000_000,), 1),
    "streamed rows": ((1500, 6001), (6001,), 0),
}


@pytest.mark.parametrize("case", LONG_CASES)
def test_long_operands_match_numpy(case):
    shape_a, shape_b, start = LONG_CASES[case]
    a = mask(int(np.prod(shape_a)) + start)[start:].reshape(shape_a)
    b = mask(int(np.prod(shape_b)) + start)[start:].reshape(shape_b)
    for la in (layouts(a) if a.size < 10_000 else {"c": a}).values():
        for op in OPS:
            np.testing.assert_array_equal(op(PyExpr(la), PyExpr(b)).eval().view, op(la, b))
            # a left operand of its own takes the result in place
            np.testing.assert_array_equal(op(PyExpr(la).copy(), PyExpr(b)).eval().view, op(la, b))
        np.testing.assert_array_equal((~PyExpr(la)).eval().view, ~la)
        np.testing.assert_array_equal((~PyExpr(la).copy()).eval().view, ~la)


@pytest.mark.parametrize("at", ["first", "middle", "last"])
def test_a_stray_byte_anywhere_in_a_large_numpy_bool_array_is_true(at):
    """Large arrays are checked in pieces: a byte other than 0 and 1 in any
    of them still makes the array's bytes normalised before use."""
    raw = np.zeros(5 << 20, dtype=np.uint8)
    pos = {"first": 0, "middle": (5 << 20) // 2 + 12345, "last": (5 << 20) - 1}[at]
    raw[pos] = 2
    raw[7] = 1
    m = raw.view(np.bool_)
    got = (PyExpr(m) & m).eval().view
    assert got.view(np.uint8).max() == 1 and int(got.view(np.uint8).sum()) == (1 if pos == 7 else 2)
    assert PyExpr(m).eval().view.view(np.uint8)[pos] == 1
    assert int(PyExpr(m).count_value(True).eval().view) == (1 if pos == 7 else 2)


def test_a_stray_byte_at_any_place_of_a_block_is_found_in_every_walk():
    """The check of a block reads the bytes before its first cache line one
    by one, then whole turns of packs, then the tail: a byte other than 0
    and 1 (a high bit alone, or low bits) in any of them, from any start in a
    line, makes the wrapped array a normalised copy; without one it stays
    numpy's."""
    buf = np.zeros(64 + 1100, np.uint8)

    def every_form():
        out = []
        for start in (0, 1, 16, 63):
            for n in (1, 63, 64, 257, 1100 - 64):
                block = buf[start:start + n]
                out.append(np.shares_memory(PyExpr(block.view(np.bool_)).eval().view, block))
                for at in range(n):
                    for stray in (2, 128, 255):
                        block[at] = stray
                        got = PyExpr(block.view(np.bool_)).eval().view
                        out.append((np.shares_memory(got, block), got.view(np.uint8)[at], int(got.view(np.uint8).max())))
                        block[at] = at % 2
                block[:] = 0
        return out

    for got in in_every_width(every_form):
        assert got[0] is True and got.count(True) == 20  # the clean blocks only
        assert all(f == (False, 1, 1) for f in got if f is not True)


# (view of a raw byte buffer, position of a stray byte 2 in the buffer,
# whether that byte is an element of the view)
STRAY_CASES = {
    "step 2, in an element": (lambda r: r[::2], 10, True),
    "step 2, in a gap": (lambda r: r[::2], 11, False),
    "step -2, in an element": (lambda r: r[::-2], 9, True),
    "step -2, in a gap": (lambda r: r[::-2], 10, False),
    "step 7, in an element": (lambda r: r[::7], 14, True),
    "step 7, in a gap": (lambda r: r[::7], 15, False),
    "column, in an element": (lambda r: r.reshape(-1, 50)[:, 3], 53, True),
    "column, in a gap": (lambda r: r.reshape(-1, 50)[:, 3], 54, False),
    "rows with gaps, in an element": (lambda r: r.reshape(-1, 50)[:, :40], 130, True),
    "rows with gaps, in a gap": (lambda r: r.reshape(-1, 50)[:, :40], 145, False),
    # gaps that fill a quarter of the memory or more: gathered by shuffles,
    # and read one by one where wider
    "step 5, in an element": (lambda r: r[::5], 20, True),
    "step 5, in a gap": (lambda r: r[::5], 21, False),
    "step -8, in an element": (lambda r: r[-1::-8], 999 - 8 * 40, True),
    "step -8, in a gap": (lambda r: r[-1::-8], 999 - 8 * 40 - 3, False),
    "step 3 past the first pack, in a gap": (lambda r: r[::3], 3 * 40 + 1, False),
    "step 3 past the first pack, in an element": (lambda r: r[::3], 3 * 40, True),
    "step 16, in an element": (lambda r: r[::16], 160, True),
    "step 16, in a gap": (lambda r: r[::16], 161, False),
    "columns with gaps, in an element": (lambda r: r.reshape(-1, 50)[:, 2:40:6], 50 * 3 + 20, True),
    "columns with gaps, in a gap": (lambda r: r.reshape(-1, 50)[:, 2:40:6], 50 * 3 + 21, False),
}


@pytest.mark.parametrize("case", STRAY_CASES)
@pytest.mark.parametrize("size", [1000, 6_000_000])
def test_numpy_bool_views_with_gaps_are_checked_element_by_element(case, size):
    """A byte other than 0 and 1 in an element makes a normalised copy; one
    between the elements of a view changes nothing (the view stays numpy's)."""
    view, pos, inside = STRAY_CASES[case]
    raw = (np.arange(size) % 3 == 0).astype(np.uint8)
    raw[pos] = 2
    v = view(raw.view(np.bool_))
    want = view(raw) != 0
    got = PyExpr(v).eval().view
    assert got.view(np.uint8).max() <= 1
    np.testing.assert_array_equal(got, want)
    assert np.shares_memory(got, v) != inside
    np.testing.assert_array_equal((PyExpr(v) & v).eval().view, want)


def test_other_element_types_are_cast_to_bool():
    f = np.array([0.0, 1.0, 1.0, np.nan])
    i = np.array([1, 0, 1, 1])
    assert (PyExpr(f) & i).eval().view.tolist() == [False, False, True, False]
    assert (PyExpr(i) | f).eval().view.tolist() == [True, True, True, True]
    assert (~PyExpr(f)).eval().view.tolist() == [True, False, False, True]
    # the other operand is cast on a node of its own: its expression keeps its type
    other = PyExpr(f)
    (PyExpr(i) & other).eval()
    other.eval(inplace=True)
    assert other.dtype == "F64"
    # only the whole values 0 and 1 become booleans
    with pytest.raises(ValueError, match="can not cast 2 to bool"):
        (PyExpr(np.array([2])) & True).eval()
    with pytest.raises(ValueError, match="can not cast 2 to bool"):
        (PyExpr(np.array([True])) | np.array([2])).eval()


# Floats that are neither 0 nor 1 are refused on either side, as masks refuse
# them: the cast to Bool truncates, so 0.5 would read as False in silence
# (numpy reads any non-zero number as True).
FRACTIONS = [
    ([0.0, 0.5, 1.0], "0.5"),
    ([1.0, 1.5], "1.5"),
    ([-0.25, 0.0], "-0.25"),
    ([np.inf, 1.0], "inf"),
    ([1.0, -np.inf], "-inf"),
    ([1.0, 2.0**-1074], None),
]


@pytest.mark.parametrize("values, bad", FRACTIONS, ids=str)
@pytest.mark.parametrize("dtype", [np.float64, np.float32])
@pytest.mark.parametrize("use", [
    lambda x: PyExpr(x) & True,
    lambda x: PyExpr(np.ones(len(x), bool)) & x,
    lambda x: PyExpr(x) | False,
    lambda x: False | PyExpr(x),
    lambda x: PyExpr(np.zeros(len(x), bool)) | PyExpr(x[::-1]),
    lambda x: ~PyExpr(x),
    lambda x: ~PyExpr(x).cast("option<f64>"),
], ids=["and", "and right", "or", "ror", "or strided", "invert", "invert nullable"])
def test_fractional_operands_are_refused(values, bad, dtype, use):
    x = np.array(values, dtype=dtype)
    if dtype == np.float32 and bad is None:
        x[-1] = np.float32(2.0**-149)
    match = "can not cast " + (re.escape(bad) if bad else "0[.]0+[1-9][0-9]*") + r" to bool \(only 0 and 1"
    with pytest.raises(ValueError, match=match):
        use(x).eval()
    whole = np.nan_to_num(x.astype(np.float64)).round().clip(0, 1).astype(dtype)  # the same places, 0 and 1 only
    got = use(whole).eval().view
    assert got.dtype == np.bool_
    np.testing.assert_array_equal(got, use(whole.astype(bool)).eval().view)



# A long contiguous array is checked a pack at a time: one refused cell
# anywhere in it, first, inside the packs or in the cells after the last
# pack, is found; NaN (missing) and -0.0 pass and read as False.
@pytest.mark.parametrize("dtype", [np.float64, np.float32])
@pytest.mark.parametrize("at", [0, 1, 700, 2046, 2047])
@pytest.mark.parametrize("use", [
    lambda x: PyExpr(x).all(axis=1),
    lambda x: PyExpr(x).any(axis=0, par=True),
    lambda x: PyExpr(x) & True,
], ids=["all", "any par", "and"])
def test_one_fraction_in_a_long_array_is_refused(dtype, at, use):
    rng = np.random.default_rng(at)
    x = rng.integers(0, 2, 2048).astype(dtype)
    x[rng.random(x.size) < 0.1] = np.nan
    x[rng.random(x.size) < 0.1] = -0.0
    x[at] = 0.75
    for v in (x.reshape(2, 1024), np.asfortranarray(x.reshape(1024, 2))):
        with pytest.raises(ValueError, match=r"can not cast 0.75 to bool \(only 0 and 1"):
            use(v).eval()
    x[at] = 1.0
    v = x.reshape(2, 1024)
    np.testing.assert_array_equal(use(v).eval().view, use(np.where(np.isnan(v), 0, v).astype(bool)).eval().view)

def test_incompatible_shapes_are_refused():
    with pytest.raises(ValueError, match=r"^and: .*incompatible shapes: the shapes \(2, 3\) and \(2,\)"):
        (PyExpr(mask((2, 3))) & mask(2)).eval()


@pytest.mark.parametrize("size", [1000, 3_000_000], ids=["small", "shared by the pool"])
def test_a_numpy_right_operand_is_read_in_place_whatever_its_bytes(size):
    """The other operand of & and | is read where it lies, without the look at
    its bytes a wrapped array gets: every byte other than 0 counts as true, in
    every layout, stretched, and with the result written into the left one."""
    raw = rng.integers(0, 4, size).astype(np.uint8) * rng.integers(1, 128, size).astype(np.uint8)
    right = raw.view(np.bool_)
    truth, kept = raw != 0, raw.copy()
    left = mask(size)
    for op in OPS:
        want = op(left, truth)
        for lr in layouts(right).values():
            np.testing.assert_array_equal(op(PyExpr(left), lr).eval().view, want)
        got = op(PyExpr(left).copy(), right).eval().view
        assert got.view(np.uint8).max() <= 1
        np.testing.assert_array_equal(got, want)
        np.testing.assert_array_equal(op(right, PyExpr(left)).eval().view, want)
        np.testing.assert_array_equal(op(PyExpr(left.reshape(-1, 10)), right[:10]).eval().view,
                                      op(left.reshape(-1, 10), truth[:10]))
        e = PyExpr(left)
        e = op(e, right)
        e = op(e, right[::-1])
        np.testing.assert_array_equal(e.eval().view, op(want, truth[::-1]))
    np.testing.assert_array_equal(raw, kept)  # never written


# Views with gaps (steps, reversed, columns, 2-d slices) at lengths about
# the 32-byte packs, the stretches they are gathered in (512) and results
# large enough to be streamed past the caches: each a view of a buffer
# twice as long as its steps need, so that there are bytes before and after.
GAP_VIEWS = {
    "step 2": (lambda r, n: r[: 2 * n : 2], 2),
    "step 3": (lambda r, n: r[1 : 3 * n + 1 : 3], 3),
    "step 8": (lambda r, n: r[5 : 8 * n + 5 : 8], 8),
    "step 9": (lambda r, n: r[: 9 * n : 9], 9),
    "step 100": (lambda r, n: r[: 100 * n : 100], 100),
    "step -1": (lambda r, n: r[n - 1 :: -1] if n else r[:0], 1),
    "step -2": (lambda r, n: r[2 * n - 1 :: -2] if n else r[:0], 2),
    "step -3": (lambda r, n: r[3 * n + 1 : 1 : -3], 3),
    "step -8": (lambda r, n: r[8 * n + 2 : 2 : -8], 8),
    "step -17": (lambda r, n: r[17 * n : 0 : -17], 17),
    "column of a C-order array": (lambda r, n: r[: 7 * n].reshape(n, 7)[:, 4], 7),
    "2-d, every other column": (lambda r, n: r[: 16 * n].reshape(n, 16)[:, ::2], 8),
    "2-d, rows of 40 with step 2": (lambda r, n: r[: 100 * n].reshape(n, 100)[:, 3:83:2], 50),
    "2-d, rows and columns reversed": (lambda r, n: r[: 12 * n].reshape(n, 12)[::-1, ::-3], 6),
}
GAP_LENGTHS = [0, 1, 31, 32, 33, 63, 65, 513, 1000, 1056]


def raw_bytes(size, seed):
    """Bytes of every value, a third of them 0 (numpy's bool view of them
    is true for all the others)."""
    r = np.random.default_rng(seed)
    return (r.integers(0, 3, size) != 0).astype(np.uint8) * r.integers(1, 256, size).astype(np.uint8)


def gap_case(case, n, seed):
    """(a view of a clean mask, the same view of raw bytes, its truth)"""
    view, step = GAP_VIEWS[case]
    size = 2 * step * n + 8
    left = view(np.random.default_rng(seed).random(size) < 0.5, n)
    raw = raw_bytes(size, seed + 1)
    return left, view(raw.view(np.bool_), n), view(raw, n) != 0


def logic_forms(left, right, truth):
    """What every form of & | ~ gives, beside what numpy gives for it."""
    forms = []
    for op in OPS:
        want = op(left, truth)
        forms += [(op(PyExpr(left), right).eval().view, want),     # the raw operand read as it lies
                  (op(PyExpr(right), left).eval().view, want),     # wrapped: normalised first
                  (op(PyExpr(left), PyExpr(left)).eval().view, op(left, left)),
                  (op(PyExpr(left).copy(), right).eval().view, want)]  # into its own buffer
        if right.ndim == 1 and right.size:
            forms.append((op(PyExpr(left), right[::-1]).eval().view, op(left, truth[::-1])))
            forms.append((op(PyExpr(left), right[:1]).eval().view, op(left, truth[:1])))  # stretched
    forms += [((~PyExpr(left)).eval().view, ~left), ((~PyExpr(right)).eval().view, ~truth)]
    return forms


@pytest.mark.parametrize("n", GAP_LENGTHS)
@pytest.mark.parametrize("case", GAP_VIEWS)
def test_views_with_gaps_match_numpy(case, n):
    left, right, truth = gap_case(case, n, seed=n)
    vector, scalar = in_both_walks(lambda: logic_forms(left, right, truth))
    for (got, want), (plain, _) in zip(vector, scalar):
        assert got.dtype == np.bool_ and got.shape == want.shape
        assert got.view(np.uint8).max(initial=0) <= 1  # 0 and 1 only, whatever the operands held
        np.testing.assert_array_equal(got, want)
        assert got.strides == plain.strides
        np.testing.assert_array_equal(got.view(np.uint8), plain.view(np.uint8))


@pytest.mark.parametrize("case", ["step 2", "step -2", "step 3", "step -8", "step 9", "step -1"])
def test_large_views_with_gaps_are_streamed(case):
    """Results past the streaming bound (shared by the pool, in pieces that
    start anywhere in the views)."""
    n = 6_000_003
    left, right, truth = gap_case(case, n, seed=11)
    for op in OPS:
        want = op(left, truth)
        got = op(PyExpr(left), right).eval().view
        assert got.view(np.uint8).max() <= 1
        np.testing.assert_array_equal(got, want)
        np.testing.assert_array_equal(op(PyExpr(right), left).eval().view, want)
    np.testing.assert_array_equal((~PyExpr(left)).eval().view, ~left)
    np.testing.assert_array_equal((~PyExpr(right)).eval().view, ~truth)


@pytest.mark.parametrize("step", [2, 3, 5, 8, 9, -1, -2, -3, -8, -9])
def test_gathers_read_nothing_past_the_first_and_last_element(step):
    """Views whose first and last elements are the first and last bytes of
    their memory: the packs' gathers read between them only."""
    raw = guarded_bytes(4)
    raw[:] = raw_bytes(raw.size, 3)
    for n in (33, 64, 65, 100):
        length = (n - 1) * abs(step) + 1
        for start in (0, raw.size - length):
            seg = raw[start:start + length].view(np.bool_)
            view = seg[::step]
            assert view.size == n
            truth = raw[start:start + length][::step] != 0
            np.testing.assert_array_equal((PyExpr(view) & view).eval().view, truth)
            np.testing.assert_array_equal((PyExpr(truth) | view).eval().view, truth)
            np.testing.assert_array_equal((~PyExpr(view)).eval().view, ~truth)


def test_short_rows_against_a_block_in_every_width():
    # short rows of a block whose rows follow each other in memory meet the
    # other operand's rows gathered into stretches, in runs of whole rows: a
    # numpy row or column stretched down or across the block (read in place,
    # whatever its bytes), another block column-major or reversed, into a new
    # array and into the left operand's own buffer; row lengths up to and
    # past the longest so taken, row counts around one stretch and several
    cases = []
    for width in (1, 3, 10, 31, 63, 64, 65):
        per = 512 // width
        for rows in (1, 2, per - 1, per, per + 1, 3 * per + 2):
            x = mask((rows, width))
            row = raw_bytes(width, rows).view(np.bool_)
            col = raw_bytes(rows, width).reshape(rows, 1).view(np.bool_)
            other = raw_bytes(rows * width, 7).reshape(rows, width).view(np.bool_)
            cases += [(x, row), (x, col), (x, np.asfortranarray(other)), (x, other[::-1]), (x, other[:, ::-1])]

    def every_form():
        out = []
        for lx, ly in cases:
            for op in OPS:
                out.append(op(PyExpr(lx), ly).eval().view)
                out.append(op(PyExpr(lx).copy(), ly).eval().view)  # an owned left operand
        return out

    widest, scalar, avx2 = in_every_width(every_form)
    k = 0
    for lx, ly in cases:
        truth = ly.view(np.uint8) != 0
        for op in OPS:
            want = op(lx, truth)
            for got in (widest[k], scalar[k], avx2[k], widest[k + 1], scalar[k + 1], avx2[k + 1]):
                assert got.shape == want.shape and got.view(np.uint8).max(initial=0) <= 1
                np.testing.assert_array_equal(got, want, err_msg=f"{lx.shape} {ly.shape} {ly.strides} {op}")
            k += 2


def stray_layouts(n, at, stray):
    """Views of n bools in several layouts whose element `at` (in C order of
    the 1-d values) holds the byte `stray`, beside the truth of each."""
    raw = (np.arange(n) % 3 == 1).astype(np.uint8)
    if n:
        raw[at] = stray
    out = {}
    for name, v in layouts(raw).items():
        out[name] = (v.view(np.bool_), v != 0)
    if n >= 6:
        grid = raw[: n // 2 * 2].reshape(2, -1)
        out["2-d"] = (grid.view(np.bool_), grid != 0)
        out["2-d F"] = (np.asfortranarray(grid).view(np.bool_), grid != 0)
    if n == 1:
        zero_d = raw.reshape(())
        out["0-d"] = (zero_d.view(np.bool_), zero_d != 0)
    return out


# lengths about the 32- and 64-byte packs and the check's four-pack turns,
# strays at the edges of each
STRAY_SPOTS = [(n, at) for n in (0, 1, 31, 32, 33, 63, 64, 65, 257, 1000)
               for at in sorted({0, 31, 32, 33, 63, 64, 255, 256, n - 1} & set(range(max(n, 1))))]


@pytest.mark.parametrize("n, at", STRAY_SPOTS, ids=str)
def test_a_wrapped_array_read_by_the_logic_first_is_normalised_for_every_other_reader(n, at):
    """A PyExpr of a numpy bool array is read by ~ & | as it lies, its bytes
    looked at only when something else reads it: whatever the logic did with
    it first, every other reader sees 0 / 1, in a copy where some byte was
    neither, and numpy's own memory where none was."""

    def every_form():
        out = []
        for stray in (1, 2, 128, 255):
            for name, (v, truth) in stray_layouts(n, at, stray).items():
                other = np.random.default_rng(n + at).random(v.shape) < 0.5  # (the same in every width)
                e, e2 = PyExpr(v), PyExpr(v)
                got = [(~e).eval().view, (e & other).eval().view, (other | e).eval().view,
                       (e & e2).eval().view, (e | PyExpr(other)).eval().view, (~~e2).eval().view]
                want = [~truth, truth & other, other | truth, truth, truth | other, truth]
                seen = np.asarray(e.eval().view)  # after the logic
                assert seen.view(np.uint8).max(initial=0) <= 1, name
                np.testing.assert_array_equal(seen, truth)
                clean = v.view(np.uint8).max(initial=0) <= 1
                if v.ndim:  # (a 0-d one comes back as a Python bool; an empty one shares no memory)
                    assert np.shares_memory(seen, v) == (clean and v.size > 0), name
                assert np.sum(PyExpr(v).count_value(True).eval().view) == truth.sum()
                assert np.sum(e2.count_value(True).eval().view) == truth.sum()
                got += [(~e).eval().view, (e & other).eval().view]  # after the look
                want += [~truth, truth & other]
                got = [np.asarray(g) for g in got]
                for g, w in zip(got, want):
                    assert g.shape == w.shape and g.view(np.uint8).max(initial=0) <= 1, name
                    np.testing.assert_array_equal(g, w, err_msg=name)
                out.append([g.view(np.uint8) for g in got])
        return out

    widest, scalar, avx2 = in_every_width(every_form)
    for a, b, c in zip(widest, scalar, avx2):
        for x, y, z in zip(a, b, c):
            np.testing.assert_array_equal(x, y)
            np.testing.assert_array_equal(x, z)


def test_a_wrapped_array_is_looked_at_once_by_many_threads():
    """Threads that read one PyExpr of a large numpy bool array with stray
    bytes at once (the look at its bytes waits on the pool, letting go of the
    interpreter lock) all see the normalised copy."""
    import threading

    raw = (np.arange(3_000_000) % 5 == 0).astype(np.uint8)
    raw[1_234_567] = 7
    truth = raw != 0
    for _ in range(5):
        e = PyExpr(raw.view(np.bool_))
        seen, errors = [], []

        def read():
            try:
                seen.append(e.eval().view)
            except Exception as err:  # noqa: BLE001 -- reported below
                errors.append(err)

        threads = [threading.Thread(target=read) for _ in range(4)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        assert not errors and len(seen) == 4
        for s in seen:
            assert not np.shares_memory(s, raw)
            np.testing.assert_array_equal(s, truth)
        np.testing.assert_array_equal((~e).eval().view, ~truth)


# lengths about the 32- and 64-byte packs, a streamed output and one walk shared out
SERIES_LENGTHS = [1, 2, 31, 32, 33, 63, 64, 65, 95, 127, 128, 129, 1000, 32_771, 3_000_001]


@pytest.mark.parametrize("n", SERIES_LENGTHS)
def test_series_of_adjacent_bytes_match_numpy_into_new_and_owned_outputs(n):
    # one-dimensional operands of unit step, walked as one run: numpy's
    # arrays read in place (a right operand whatever its bytes), owned
    # results written over in place, a right operand broadcast from one cell
    x, y = mask(n), mask(n)
    stray = raw_bytes(n, 5).view(np.bool_)
    truth = stray.view(np.uint8) != 0
    one = np.array([True])

    def every_form():
        out = [(~PyExpr(x)).eval().view, (~(PyExpr(x) & PyExpr(y))).eval().view]
        for op in OPS:
            out += [op(PyExpr(x), PyExpr(y)).eval().view, op(PyExpr(x), stray).eval().view,
                    op(~PyExpr(x), PyExpr(y)).eval().view, op(PyExpr(x), one).eval().view,
                    op(PyExpr(x).copy(), stray).eval().view]
        return out

    widest, scalar, avx2 = in_every_width(every_form)
    want = [~x, ~(x & y)]
    for op in OPS:
        want += [op(x, y), op(x, truth), op(~x, y), op(x, one), op(x, truth)]
    for got_all in (widest, scalar, avx2):
        for k, (got, w) in enumerate(zip(got_all, want)):
            assert got.shape == w.shape and got.view(np.uint8).max(initial=0) <= 1, k
            np.testing.assert_array_equal(got, w, err_msg=str(k))


def test_series_read_nothing_outside_their_bytes():
    """Series of adjacent bytes whose first or last byte is the first or last
    readable one: the packs' last part of a turn reads their bytes only."""
    raw = guarded_bytes(1)
    raw[:] = raw_bytes(raw.size, 9)
    for n in (1, 7, 63, 64, 65, 100, 128, 191):
        for start in (0, raw.size - n):
            seg = raw[start:start + n]
            view, truth = seg.view(np.bool_), seg != 0

            def every_form():
                return [(~PyExpr(view)).eval().view, (PyExpr(view) & view).eval().view,
                        (PyExpr(truth) | view).eval().view]

            for got_all in in_every_width(every_form):
                for got, want in zip(got_all, [~truth, truth, truth]):
                    np.testing.assert_array_equal(got, want)


def odd_unit_axis(a):
    """The same values with an axis of one element given an odd step (numpy
    lets such a step be anything)."""
    return np.lib.stride_tricks.as_strided(a, (1,) + a.shape, (12345,) + a.strides)


@pytest.mark.parametrize("shape", [(10, 100), (3, 4, 5), (1, 7), (7, 1), (2, 33)], ids=str)
def test_blocks_of_one_layout_match_numpy_in_every_width(shape):
    # operands that each fill one block of memory, alike or not (C, F,
    # reversed along every axis, with gaps), into new and owned results, a
    # numpy right operand read whatever its bytes
    x, y = mask(shape), mask(shape)
    stray = raw_bytes(int(np.prod(shape)), 13).reshape(shape)
    xs = list(layouts_all_axes(x).values()) + [odd_unit_axis(x)]
    ys = list(layouts_all_axes(y).values()) + [odd_unit_axis(y)]
    strays = [v.view(np.bool_) for v in layouts_all_axes(stray).values()]

    def every_form():
        out = []
        for lx in xs:
            out += [(~PyExpr(lx)).eval().view, (~PyExpr(lx).copy()).eval().view]
            for op in OPS:
                for ly in ys:
                    out += [op(PyExpr(lx), PyExpr(ly)).eval().view, op(PyExpr(lx).copy(), ly).eval().view]
                for s in strays:
                    out.append(op(PyExpr(lx), s).eval().view)
        return out

    want = []
    for lx in xs:
        want += [~lx, ~lx]
        for op in OPS:
            for ly in ys:
                want += [op(lx, ly), op(lx, ly)]
            for s in strays:
                want.append(op(lx, s.view(np.uint8) != 0))
    for got_all in in_every_width(every_form):
        assert len(got_all) == len(want)
        for k, (got, w) in enumerate(zip(got_all, want)):
            assert got.shape == w.shape and got.view(np.uint8).max(initial=0) <= 1, k
            np.testing.assert_array_equal(got, w, err_msg=str(k))
