"""The operators + - * /, their reflected and in-place forms, and unary minus,
against numpy with broadcasting in every layout."""
import operator

import numpy as np
import pytest

from conftest import layouts, layouts_all_axes, wide_ints
import vornix
from vornix import PyExpr

rng = np.random.default_rng(3)

OPS = [operator.add, operator.sub, operator.mul, operator.truediv]


def values(shape):
    a = rng.normal(0, 10, shape)
    a[rng.random(shape) < 0.1] = np.nan
    return a


@pytest.mark.parametrize("op", OPS, ids=lambda f: f.__name__)
@pytest.mark.parametrize("sa, sb", [((4, 5), (4, 5)), ((4, 5), (5,)), ((5,), (4, 5)), ((3, 1), (1, 4)),
                                    ((2, 3, 4), (3, 1)), ((4, 5), ()), ((0, 3), (1, 3))], ids=str)
def test_broadcasting_matches_numpy_in_every_layout(op, sa, sb):
    a, b = values(sa), values(sb)
    want = op(a, b)
    for la in layouts(a).values():
        for lb in layouts(b).values():
            got = op(PyExpr(la), PyExpr(lb)).value()
            assert got.shape == want.shape
            np.testing.assert_array_equal(got, want)
    # the operands' memory is never written
    a2 = a.copy()
    op(PyExpr(a), PyExpr(b)).eval()
    np.testing.assert_array_equal(a, a2)


@pytest.mark.parametrize("op", OPS, ids=lambda f: f.__name__)
def test_python_and_numpy_operands_on_either_side(op):
    a = values((3, 4))
    e = PyExpr(a)
    np.testing.assert_array_equal(op(e, 2.5).value(), op(a, 2.5))
    np.testing.assert_array_equal(op(2.5, e).value(), op(2.5, a))
    np.testing.assert_array_equal(op(np.arange(4.0), e).value(), op(np.arange(4.0), a))
    with np.errstate(divide="ignore", invalid="ignore"):
        np.testing.assert_array_equal(op(e, np.arange(4.0)).value(), op(a, np.arange(4.0)))


def test_in_place_forms_extend_the_receiver():
    e = PyExpr(np.arange(3.0))
    alias = e
    e += 1
    e *= 2
    e -= 1
    e /= 2
    assert alias is e
    np.testing.assert_array_equal(e.value(), ((np.arange(3.0) + 1) * 2 - 1) / 2)


@pytest.mark.parametrize("dtype", [np.int64, np.int32, np.uint64], ids=lambda t: t.__name__)
@pytest.mark.parametrize("op", [operator.add, operator.sub, operator.mul], ids=lambda f: f.__name__)
def test_integer_rows_wrap_like_numpy_on_long_operands(dtype, op):
    """Whole vector turns, their tails and stretched operands; both walks."""
    from conftest import in_both_walks

    info = np.iinfo(dtype)
    a = rng.integers(info.min, info.max, (9, 301), dtype=dtype, endpoint=True)
    b = rng.integers(info.min, info.max, (9, 301), dtype=dtype, endpoint=True)
    a.flat[:4] = [info.min, info.max, 0, 1]
    b.flat[:4] = [info.max, info.max, info.min, info.min]
    pairs = [(la, lb) for la, lb in zip(layouts(a).values(), layouts(b).values())] + [(a, b[0]), (a, b[:, :1])]

    def every_form():
        if dtype == np.uint64:
            return [op(PyExpr(x.view(np.int64)).cast("usize"), PyExpr(y.view(np.int64)).cast("usize")).value().tobytes()
                    for x, y in pairs]
        return [np.ascontiguousarray(op(PyExpr(x), PyExpr(y)).value()).tobytes() for x, y in pairs]

    vector, scalar = in_both_walks(every_form)
    assert vector == scalar
    with np.errstate(over="ignore"):
        assert vector == [np.ascontiguousarray(op(x, y)).tobytes() for x, y in pairs]


@pytest.mark.parametrize(
    "da, db, dtype",
    [(np.int32, np.float32, "F32"), (np.int32, np.int64, "I64"), (np.float32, np.int64, "F32"),
     (np.int64, np.float64, "F64"), (np.int32, np.int32, "I32")],
)
def test_promotion_ladder(da, db, dtype):
    a = np.array([7, -3], dtype=da)
    b = np.array([2, 5], dtype=db)
    for op in (operator.add, operator.sub, operator.mul):
        r = op(PyExpr(a), PyExpr(b)).eval()
        assert r.dtype == dtype
        np.testing.assert_allclose(r.value(), op(a.astype(np.float64), b.astype(np.float64)))
    q = (PyExpr(a) / PyExpr(b)).eval()
    assert q.dtype == ("F32" if "F32" == dtype else "F64")
    np.testing.assert_allclose(q.value(), a / b, rtol=1e-6)


def test_integer_overflow_wraps_and_division_is_float():
    big = np.array([np.iinfo(np.int64).max], dtype=np.int64)
    assert (PyExpr(big) + PyExpr(np.array([1], dtype=np.int64))).value()[0] == np.iinfo(np.int64).min
    assert (PyExpr(np.array([7], dtype=np.int64)) / PyExpr(np.array([2], dtype=np.int64))).value()[0] == 3.5
    assert (PyExpr(np.array([1], dtype=np.int32)) / PyExpr(np.array([0], dtype=np.int32))).value()[0] == np.inf


def test_text_concatenation():
    assert (PyExpr(["ab", "x"]) + PyExpr(["cd", ""])).value().tolist() == ["abcd", "x"]


def test_negation():
    a = np.array([1.0, -0.0, np.inf, np.nan])
    n = (-PyExpr(a)).value()
    np.testing.assert_array_equal(n, -a)
    assert np.signbit(n[1]) == False  # noqa: E712 - -(-0.0) is +0.0
    i = np.array([np.iinfo(np.int32).min, 5], dtype=np.int32)
    np.testing.assert_array_equal((-PyExpr(i)).value(), [np.iinfo(np.int32).min, -5])
    t = np.arange(6.0).reshape(2, 3).T
    np.testing.assert_array_equal((-PyExpr(t)).value(), -t)
    np.testing.assert_array_equal(t, np.arange(6.0).reshape(2, 3).T)  # input unchanged


@pytest.mark.parametrize("dtype", [np.float64, np.float32, np.int64, np.int32])
def test_negation_in_every_layout_of_borrowed_and_owned_input(dtype):
    a = values((5, 8))
    a.flat[:3] = [np.inf, -np.inf, -0.0]
    a = a.astype(dtype) if np.issubdtype(dtype, np.floating) else np.nan_to_num(a, nan=3, posinf=9, neginf=-9).astype(dtype)
    for layout, v in layouts(a).items():
        before = v.copy()
        want = -v
        for e in (PyExpr(v), PyExpr(v).copy()):   # numpy's memory, and an array of its own
            got = (-e).eval().view
            assert got.dtype == want.dtype
            assert np.ascontiguousarray(got).tobytes() == np.ascontiguousarray(want).tobytes(), layout
        assert np.array_equal(v, before, equal_nan=True), layout  # numpy's memory is never written


def test_errors():
    with pytest.raises(ValueError, match=r"incompatible shapes: the shapes \(2, 3\) and \(2,\)"):
        (PyExpr(np.ones((2, 3))) + PyExpr(np.ones(2))).eval()
    with pytest.raises(TypeError, match="not yet implemented"):
        (PyExpr(np.array([True])) + PyExpr(np.array([True]))).eval()
    with pytest.raises(TypeError, match="not implemented: Not supported dtype in match_exprs"):
        (-PyExpr(np.array([True]))).eval()


def test_results_never_write_memory_someone_else_sees():
    a = values((4, 5))
    # an evaluated array handed out as a numpy view keeps its values
    e = PyExpr(a).copy().eval()
    seen = e.view
    before = seen.copy()
    r = (e + 1).eval().view
    np.testing.assert_array_equal(seen, before)
    np.testing.assert_array_equal(r, a + 1)
    # a chain of operations, each on the previous result, and an operand used twice
    np.testing.assert_array_equal((((PyExpr(a) + 1) * 2 - a) / 4).eval().view, ((a + 1) * 2 - a) / 4)
    np.testing.assert_array_equal((e + e).eval().view, a + a)


@pytest.mark.parametrize("order", ["C", "F"])
def test_results_keep_the_left_operands_layout(order):
    a = np.asarray(values((30, 40)), order=order)
    r = (PyExpr(a) * PyExpr(np.asarray(values((30, 40)), order=order))).eval().view
    assert r.flags.c_contiguous if order == "C" else r.flags.f_contiguous
    assert (PyExpr(a) + 1.0).eval().view.flags[order + "_CONTIGUOUS"]


@pytest.mark.parametrize("dtype", [np.float64, np.float32, np.int64, np.int32], ids=lambda t: t.__name__)
@pytest.mark.parametrize("n", [0, 1, 10, 4096, 4097])
def test_a_zero_dimensional_right_operand_in_every_layout(dtype, n):
    # short operands meet a scalar in a loop of their own, longer ones in the
    # broadcasting walk: both give numpy's values, in the result's own type
    a = values((n,))
    a = np.nan_to_num(a, nan=-7.0).astype(dtype) if np.dtype(dtype).kind == "i" else a.astype(dtype)
    scalars = [3, 2.5, np.array(1.5, dtype=np.float32), np.array(-4, dtype=np.int32), np.array(6, dtype=np.int64),
               np.array(0.25)]
    for la in layouts(a).values():
        before = la.copy()
        for s in scalars:
            for op in OPS:
                for chain in (False, True):
                    # a chain hands the operation an owned left operand, written in place
                    e = PyExpr(la) * 1 if chain else PyExpr(la)
                    got = op(e, s).eval().view
                    with np.errstate(all="ignore"):
                        want = op(la.astype(got.dtype), np.asarray(s).astype(got.dtype))
                    assert got.shape == want.shape
                    np.testing.assert_array_equal(got, want, err_msg=f"{op.__name__} {s!r} {chain}")
        np.testing.assert_array_equal(la, before)


# A stretched axis costs no memory, so two small views can name a common shape
# whose element count passes a signed 64-bit number; the product would wrap to a
# small buffer under a huge shape, which later reads walk out of.
@pytest.mark.parametrize("sa, sb", [((32, 1), (1, 2**59)), ((2**32, 1), (1, 2**32))], ids=str)
@pytest.mark.parametrize(
    "build",
    [operator.add, operator.sub, operator.mul, operator.truediv, operator.lt,
     lambda a, b: b + a,
     lambda a, b: a.pow(b),
     lambda a, b: vornix.where_(PyExpr(np.array([True])), a, b),
     lambda a, b: a.ts_cov(b, 2),
     lambda a, b: a.corr(b, axis=0)],
    ids=["add", "sub", "mul", "div", "lt", "radd", "pow", "where_", "ts_cov", "corr"],
)
def test_shapes_beyond_a_64_bit_count_do_not_broadcast(sa, sb, build):
    a = PyExpr(np.broadcast_to(np.float64(0.5), sa))
    b = PyExpr(np.broadcast_to(np.float64(0.25), sb))
    with pytest.raises(ValueError, match="IncompatibleShape in broadcast_with"):
        build(a, b).eval()


PANDAS_OPS = [operator.add, operator.sub, operator.mul, operator.truediv, operator.lt, operator.le, operator.eq,
              operator.ne, operator.gt, operator.ge]


@pytest.mark.parametrize("op", PANDAS_OPS, ids=lambda f: f.__name__)
def test_pandas_operands_on_the_left_hand_over_to_the_expression(op):
    # pandas would otherwise read the expression as an array of its own and
    # fail on its element type (or, for a DataFrame, on iterating it)
    pd = pytest.importorskip("pandas")
    a, b = values((7,)), values((7,))
    b[2] = np.inf
    s = pd.Series(b)
    with np.errstate(divide="ignore", invalid="ignore"):
        got = op(s, PyExpr(a))
        assert isinstance(got, PyExpr)
        np.testing.assert_array_equal(got.value(), op(s, pd.Series(a)).to_numpy())
        # the written order holds on the other side too
        np.testing.assert_array_equal(op(PyExpr(a), s).value(), op(pd.Series(a), s).to_numpy())
        frame = pd.DataFrame({"x": b, "y": a})
        got = op(frame, PyExpr(a[:2]))
        assert isinstance(got, PyExpr)
        np.testing.assert_array_equal(got.value(), op(frame.to_numpy(), a[:2]))


def test_pandas_operands_on_the_left_of_the_other_operators():
    pd = pytest.importorskip("pandas")
    s = pd.Series([True, False, True, False])
    m = PyExpr(np.array([True, True, False, False]))
    assert (s & m).value().tolist() == [True, False, False, False]
    assert (s | m).value().tolist() == [True, True, True, False]
    # no power with an expression exponent, as for a number on the left
    with pytest.raises(TypeError):
        pd.Series([1.0]) ** PyExpr(np.array([2.0]))


def usize(a):
    """A uint64 array reaches vornix as Usize through an int64 view."""
    return PyExpr(np.asarray(a, np.uint64).view(np.int64)).cast("usize")


# Usize meets I32 in I64 (as in the matrix product): in I32 an index past 32
# bits lost its high bits (2**40 + 1 plus 0 gave 1).  Against I64 the Usize
# bits are read as I64, against Bool the row stays Usize; integers wrap.
@pytest.mark.parametrize(
    "other, dtype, np_type",
    [(np.array([0, 1, -1, 2**31 - 1, -(2**31), 7], np.int32), "I64", np.int64),
     (np.array([0, 1, -1, 2**62, -(2**63), 7], np.int64), "I64", np.int64),
     (np.array([True, False, True, True, False, True]), "Usize", np.uint64)],
    ids=["i32", "i64", "bool"],
)
def test_usize_with_other_integers(other, dtype, np_type):
    u = np.array([2**40 + 1, 2**63 + 5, 2**64 - 1, 0, 3, 2**32], np.uint64)
    bits = 64 if np_type == np.uint64 else None
    for op in (operator.add, operator.sub, operator.mul):
        for left, right in ((u, other), (other, u)):
            got = op(usize(left) if left is u else PyExpr(left), usize(right) if right is u else PyExpr(right)).eval()
            assert got.dtype == dtype, op.__name__
            # exact integers, wrapped to 64 bits and read in the result's type
            want = [op(int(x), int(y)) % 2**64 for x, y in zip(left, right)]
            want = np.array(want, np.uint64) if bits else np.array(want, np.uint64).view(np.int64)
            np.testing.assert_array_equal(np.asarray(got.view).view(np_type), want, err_msg=op.__name__)
    got = (usize(u) / PyExpr(other)).eval()
    assert got.dtype == "F64"
    with np.errstate(divide="ignore", invalid="ignore"):
        np.testing.assert_array_equal(got.view, u.astype(np.float64) / other.astype(np.float64))


# ---------------------------------------------------------------- every pair of numeric element types

KINDS = ["bool", "i32", "i64", "u64", "f32", "f64"]
NP_TYPES = {"bool": np.bool_, "i32": np.int32, "i64": np.int64, "u64": np.uint64, "f32": np.float32, "f64": np.float64}
NAMES = {"i32": "I32", "i64": "I64", "u64": "Usize", "f32": "F32", "f64": "F64"}


def row_type(op, x, y):
    """The element type two operands meet in: the first of F64, F32, I64, I32, Usize that either is (I32
    with Usize in I64); true division of integers in F64; None where no row takes the pair."""
    if op is not operator.truediv and {x, y} == {"i32", "u64"}:
        return "i64"
    for t in ("f64", "f32", "i64", "i32", "u64"):
        if t in (x, y):
            return "f64" if op is operator.truediv and t in ("i64", "i32", "u64") else t
    return None


def cells(kind, shape):
    """Random cells of a kind: integers with their extremes, floats with NaN, infinities and zeros."""
    n = int(np.prod(shape))
    if kind == "bool":
        return rng.random(shape) < 0.5
    if kind in ("i32", "i64", "u64"):
        info = np.iinfo(NP_TYPES[kind])
        a = rng.integers(-50 if info.min else 0, 50, n).astype(NP_TYPES[kind])
        if n > 3:
            a[:2] = [info.max, info.min if info.min else 2**63]
        return rng.permutation(a).reshape(shape)
    a = rng.normal(0, 10, n)
    r = rng.random(n)
    a[r < 0.1], a[(r > 0.1) & (r < 0.15)], a[(r > 0.15) & (r < 0.2)], a[(r > 0.2) & (r < 0.25)] = np.nan, np.inf, -np.inf, 0
    return a.astype(NP_TYPES[kind]).reshape(shape)


def expr_of(a):
    return usize(a) if a.dtype == np.uint64 else PyExpr(a)


@pytest.mark.parametrize("op", OPS, ids=lambda f: f.__name__)
@pytest.mark.parametrize("x, y", [(x, y) for x in KINDS for y in KINDS if (x, y) != ("bool", "bool")], ids=str)
def test_every_pair_of_numeric_types_in_its_row(op, x, y):
    # integers wrap in their row, floats follow IEEE in their precision:
    # numpy computing in the row's type gives the same bits
    t = row_type(op, x, y)
    for sa, sb in [((4, 5), (5,)), ((3, 1), (1, 4)), ((), (3,)), ((0, 2), (1, 2))]:
        a, b = np.asarray(cells(x, sa)), np.asarray(cells(y, sb))
        with np.errstate(all="ignore"):
            want = op(a.astype(NP_TYPES[t]), b.astype(NP_TYPES[t]))
        for la in (layouts(a).values() if a.ndim else [a]):
            for chain in (False, True):
                e = expr_of(la) * 1 if chain and x != "bool" else expr_of(la)
                got = op(e, expr_of(b)).eval()
                assert got.dtype == NAMES[t]
                view = np.asarray(got.view, dtype=NP_TYPES[t])
                assert view.shape == want.shape
                np.testing.assert_array_equal(view, want, err_msg=f"{sa} {sb} {chain}")


WIDENED_PAIRS = [("f32", "f64", "f64"), ("i32", "f64", "f64"), ("i32", "i64", "i64")]


@pytest.mark.parametrize("narrow, wide, cast", WIDENED_PAIRS, ids=str)
@pytest.mark.parametrize("shape", [(37, 53), (70_001,)], ids=str)
def test_a_narrower_operand_widened_in_the_walk_gives_what_its_cast_gives(narrow, wide, cast, shape):
    # an F32 or I32 array meets an F64 or I64 one cell by cell: the bits and
    # the layout of the result are those of casting it first, on either side,
    # whichever layouts the two have
    a, b = cells(narrow, shape), cells(wide, shape)
    if narrow == "f32":
        # NaN of either sign and with a payload (x86 makes -NaN of inf - inf): the
        # cast gives each the missing NaN, so the walk must too
        where = np.flatnonzero(np.isnan(a))
        a.reshape(-1)[where[::3]] = np.copysign(np.float32(np.nan), np.float32(-1))
        a.reshape(-1)[where[1::3]] = np.array([0xFFC00001], np.uint32).view(np.float32)[0]
    ops = OPS if cast == "f64" else [op for op in OPS if op is not operator.truediv]
    for la_name, la in layouts(a).items():
        for lb_name, lb in layouts(b).items():
            for op in ops:
                with np.errstate(all="ignore"):
                    for x, y, cx, cy in [(la, lb, PyExpr(la).cast(cast), PyExpr(lb)),
                                         (lb, la, PyExpr(lb), PyExpr(la).cast(cast))]:
                        got = op(PyExpr(x), PyExpr(y)).eval().view
                        want = op(cx, cy).eval().view
                        assert got.dtype == want.dtype and got.strides == want.strides, (la_name, lb_name, op)
                        assert got.tobytes() == want.tobytes(), (la_name, lb_name, op)


# ---------------------------------------------------------------- date-times and time-deltas

def stamps(shape):
    """Date-times over four millennia to the microsecond, about 15% missing."""
    n = int(np.prod(shape))
    d = np.datetime64("2000-01-01", "us") + rng.integers(-10**16, 10**16, n).astype("m8[us]")
    d[rng.random(n) < 0.15] = np.datetime64("NaT", "us")
    return d.reshape(shape)


def durations(shape):
    """Signed durations in microseconds (up to about four centuries), about 15% missing (NaN)."""
    n = int(np.prod(shape))
    t = rng.integers(-10**16, 10**16, n).astype(np.float64)
    t[rng.random(n) < 0.15] = np.nan
    return t.reshape(shape)


def as_m8(t):
    t = np.asarray(t)
    out = np.where(np.isnan(t), 0, t).astype(np.int64).astype("m8[us]")
    out[np.isnan(t)] = np.timedelta64("NaT", "us")
    return out


def same_stamps(got, want):
    got = np.asarray(got if got is not None else np.datetime64("NaT", "us"), dtype=want.dtype)
    assert got.shape == want.shape
    np.testing.assert_array_equal(got, want)


@pytest.mark.parametrize("sa, sb", [((4, 5), (4, 5)), ((4, 5), (5,)), ((5,), (4, 5)), ((3, 1), (1, 4)),
                                    ((4, 5), ()), ((), ()), ((0, 3), (1, 3))], ids=str)
def test_date_times_and_durations_broadcast_in_every_layout(sa, sb):
    # the exact part moves a date-time by elapsed time; a missing date-time or
    # duration gives a missing result (numpy's NaT)
    d, t = stamps(sa), durations(sb)
    cases = [(lambda de, te: de + te, as_m8(t) + d), (lambda de, te: te + de, as_m8(t) + d),
             (lambda de, te: de - te, d - as_m8(t))]
    for ld in (layouts(d).values() if d.ndim else [d]):
        for lt in (layouts(t).values() if t.ndim else [t]):
            for chain in (False, True):
                de = PyExpr(ld) + vornix.timedelta("0s") if chain else PyExpr(ld)
                te = PyExpr(lt).cast("timedelta")
                for build, want in cases:
                    same_stamps(build(de, te).value(), want)
    # durations with durations, read back as microseconds (missing: NaN)
    t1 = durations(sa)
    for op in (operator.add, operator.sub):
        want = op(as_m8(t1), as_m8(t)).astype(np.float64)
        want = np.where(np.isnat(op(as_m8(t1), as_m8(t))), np.nan, want)
        for l1 in (layouts(t1).values() if t1.ndim else [t1]):
            got = op(PyExpr(l1).cast("timedelta"), PyExpr(t).cast("timedelta")).cast("f64").value()
            np.testing.assert_array_equal(np.asarray(got), want)


@pytest.mark.parametrize(
    "left, right, op, want",
    [("600ms", "700ms", operator.add, "1s300ms"), ("1s", "500ms", operator.sub, "500ms"),
     ("0s", "1ns", operator.sub, "-1ns"), ("-1ns", "1ns", operator.add, "0s"), ("1mo", "2mo", operator.add, "3mo"),
     ("1mo", "30d", operator.sub, "1mo-30d"), ("999999999ns", "1ns", operator.add, "1s"),
     ("-1s", "999999999ns", operator.sub, "-1s-999999999ns")],
    ids=str,
)
def test_durations_carry_nanoseconds_into_seconds(left, right, op, want):
    got = op(vornix.timedelta(left), vornix.timedelta(right))
    assert (got == vornix.timedelta(want)).eval().view
    assert (got != vornix.timedelta("0s") if want != "0s" else got == vornix.timedelta("0s")).eval().view


@pytest.mark.parametrize(
    "start, rule, want",
    [("2024-01-31T10:00", "1mo", "2024-02-29T10:00"), ("2023-01-31", "1mo", "2023-02-28"),
     ("2024-03-31", "-1mo", "2024-02-29"), ("2024-01-30", "1mo1d", "2024-03-01"), ("2024-02-29", "1y", "2025-02-28"),
     ("2024-03-10T12:00", "-1h", "2024-03-10T11:00"), ("2024-03-10T23:30", "1h", "2024-03-11T00:30"),
     ("1900-01-31", "1mo", "1900-02-28"), ("2000-01-31", "1mo", "2000-02-29"),
     ("2024-12-31T23:59:59.999999", "1us", "2025-01-01")],
    ids=str,
)
def test_calendar_months_then_elapsed_time(start, rule, want):
    d = PyExpr(np.array([start, "NaT"], "M8[us]"))
    got = (d + vornix.timedelta(rule)).value()
    assert got[0] == np.datetime64(want, "us") and np.isnat(got[1])


def test_date_time_pairs_without_a_row():
    d = PyExpr(np.array(["2024-01-01"], "M8[us]"))
    with pytest.raises(TypeError, match="not yet implemented: addition of DateTime and DateTime"):
        (d + d).eval()
    with pytest.raises(TypeError, match="not yet implemented: subtraction of TimeDelta and DateTime"):
        (vornix.timedelta("1d") - d).eval()
    with pytest.raises(TypeError, match="not yet implemented: multiplication of DateTime and TimeDelta"):
        (d * vornix.timedelta("1d")).eval()
    # the difference of two date-times does not broadcast
    with pytest.raises(ValueError, match=r"the shapes \(2,\) and \(1,\) differ"):
        (PyExpr(np.array(["2024-01-01", "NaT"], "M8[us]")) - d).eval()


# A short one-axis operand meeting a number keeps its own direction when its
# elements fill one block (reversed included, and a single element whatever
# its stride); a strided one gives a fresh dense result.  Values as numpy's.
@pytest.mark.parametrize("dtype", [np.float64, np.float32, np.int64], ids=lambda t: t.__name__)
@pytest.mark.parametrize(
    "cut, strides",
    [(slice(None), (1,)), (slice(None, None, -1), (-1,)), (slice(None, None, 2), (1,)),
     (slice(None, None, -3), (1,)), (slice(4, 5), (1,)), (slice(4, 3, -1), (-1,)), (slice(7, 2, -1), (-1,))],
    ids=["dense", "reversed", "step 2", "step -3", "one", "one reversed", "reversed inside"],
)
def test_short_operand_and_number_layout(dtype, cut, strides):
    base = values((12,))
    base = np.nan_to_num(base, nan=-7.0).astype(dtype) if np.dtype(dtype).kind == "i" else base.astype(dtype)
    v = base[cut]
    for op in OPS:
        for chain in (False, True):
            e = PyExpr(v) * 1 if chain else PyExpr(v)
            got = op(e, 3).eval().view
            with np.errstate(all="ignore"):
                want = op(v.astype(got.dtype), np.asarray(3).astype(got.dtype))
            np.testing.assert_array_equal(got, want, err_msg=f"{op.__name__} {chain}")
            if not chain:
                assert got.strides == tuple(s * got.itemsize for s in strides), op.__name__


# Operators over more than a few MiB are shared out by the worker pool: the
# pieces meet at arbitrary offsets of rows, of stretched operands and of
# layouts walked in other orders than C.
LARGE_OPS = [operator.add, operator.sub, operator.mul, operator.truediv, operator.lt, operator.eq, operator.ge]


@pytest.mark.parametrize("dtype", [np.float64, np.float32, np.int64], ids=lambda t: t.__name__)
@pytest.mark.parametrize("op", LARGE_OPS, ids=lambda f: f.__name__)
def test_large_operands_shared_by_the_pool_match_numpy(op, dtype):
    shape = (602, 1003)
    if dtype == np.int64:
        a, b = rng.integers(-50, 50, shape), rng.integers(1, 50, shape)
    else:
        a, b = values(shape).astype(dtype), values(shape).astype(dtype)
        b[0, :7] = [0.0, -0.0, np.inf, -np.inf, np.nan, 1e-300, 3.0]
    pairs = list(zip(layouts(a).values(), layouts(b).values())) + [(a, b[0]), (a, b[:, :1]), (a[::2], b[1::2])]
    with np.errstate(all="ignore"):
        for x, y in pairs:
            got = op(PyExpr(x), y).value()
            want = op(x, y)
            assert got.dtype == want.dtype
            np.testing.assert_array_equal(got, want)
            # a left operand of its own takes the result in place
            np.testing.assert_array_equal(op(PyExpr(x).copy(), PyExpr(y)).value(), want)
            np.testing.assert_array_equal(op(PyExpr(x), 2).value(), op(x, dtype(2)))


@pytest.mark.parametrize("dtype", [np.float64, np.float32], ids=lambda t: t.__name__)
def test_large_powers_shared_by_the_pool_keep_the_bits_of_one_walk(dtype):
    shape = (602, 1003)
    a = np.abs(values(shape)).astype(dtype)
    a[0, :6] = [0.0, -0.0, np.inf, np.nan, 1e-30, -2.0]
    b = rng.uniform(-3, 3, shape).astype(dtype)
    pairs = list(zip(layouts(a).values(), layouts(b).values())) + [(a, b[0]), (a[::2], b[1::2])]
    for x, y in pairs + [(a, 2.5), (a, 3), (a, -1)]:
        shared = (PyExpr(x) ** y).value()
        alone = PyExpr(x).pow(y, par=False).value()
        assert shared.dtype == alone.dtype
        assert np.ascontiguousarray(shared).tobytes() == np.ascontiguousarray(alone).tobytes()


@pytest.mark.parametrize("dtype", [np.float64, np.float32, np.int64, np.int32], ids=lambda t: t.__name__)
def test_two_operands_lying_alike_in_one_block(dtype):
    # two arrays of one type, shape and strides filling a block of memory take
    # one loop over the blocks: the same bits as numpy in every width, laid
    # out like the left operand (any axis order, reversed included), written
    # into the left operand's own buffer when nobody else holds it
    a, b = operand_pair(dtype, 1200, 41)
    cases = []
    for start in (0, 3):
        for m in (1, 2, 15, 16, 17, 33, 64, 1001):
            cases.append((a[start:start + m], b[start:start + m]))
    x, y = a[:600].reshape(20, 30), b[:600].reshape(20, 30)
    for lx, ly in zip(layouts_all_axes(x).values(), layouts_all_axes(y).values()):
        cases.append((lx, ly))
    cases.append((x, np.asfortranarray(y)))
    ops = arith_ops(dtype)
    widest = same_bits_as_numpy_in_every_width(cases, ops)
    k = 0
    for lx, ly in cases:
        for op in ops:
            if lx.strides == ly.strides and fills_block(lx):
                assert widest[k].strides == lx.strides and widest[k + 1].strides == lx.strides
            k += 2


def operand_pair(dtype, n, seed):
    """Two operands of n cells: for floats NaN in the first only (no NaN meets
    a NaN, whose sign would follow the order of the operands), infinities in
    both, -0 and subnormals in the second; integers of every width."""
    if not np.issubdtype(dtype, np.floating):
        return wide_ints((n,), dtype, seed), wide_ints((n,), dtype, seed + 1)
    r = np.random.default_rng(seed)
    a = (r.standard_normal(n) * 4).astype(dtype)
    b = (r.standard_normal(n) * 4).astype(dtype)
    a[r.random(n) < 0.1] = np.nan
    b[r.random(n) < 0.1] = -0.0
    a[r.random(n) < 0.05] = np.inf
    b[r.random(n) < 0.05] = np.inf
    b[r.random(n) < 0.05] = np.finfo(dtype).tiny / 4  # subnormal
    return a, b


def arith_ops(dtype):
    return [operator.add, operator.sub, operator.mul] + ([operator.truediv] if np.issubdtype(dtype, np.floating) else [])


def same_bits_as_numpy_in_every_width(cases, ops):
    """Each operator over each pair (x, y), into a new array and into the left
    operand's own buffer, gives numpy's bits in every vector width; the widest
    walk's results, two a pair and operator."""
    from conftest import in_every_width

    def every_form():
        out = []
        for lx, ly in cases:
            for op in ops:
                out.append(op(PyExpr(lx), PyExpr(ly)).eval().view)
                out.append(op(PyExpr(lx) * 1, PyExpr(ly)).eval().view)  # an owned left operand
        return out

    with np.errstate(all="ignore"):
        widest, scalar, avx2 = in_every_width(every_form)
        k = 0
        for lx, ly in cases:
            for op in ops:
                want = op(lx, ly)
                for got in (widest[k], scalar[k], avx2[k], widest[k + 1], scalar[k + 1], avx2[k + 1]):
                    assert got.dtype == want.dtype and got.shape == want.shape
                    assert np.ascontiguousarray(got).tobytes() == want.tobytes(), (lx.shape, ly.shape, op.__name__)
                k += 2
    return widest


def fills_block(v):
    """Whether a view's cells fill one block of memory in some order of its axes."""
    expect = v.itemsize
    for s, n in sorted((abs(s), n) for n, s in zip(v.shape, v.strides) if n > 1):
        if s != expect:
            return False
        expect *= n
    return True


@pytest.mark.parametrize("dtype", [np.float64, np.float32, np.int64, np.int32], ids=lambda t: t.__name__)
def test_short_rows_against_a_block(dtype):
    # short rows of a block whose rows follow each other in memory meet the
    # other operand's rows gathered into stretches, in runs of whole rows: a
    # row or a column stretched down or across the block on either side,
    # another block column-major or reversed, into a new array and into the
    # left operand's own buffer; row lengths up to and past the longest so
    # taken, row counts around one stretch and several, in every width
    r = np.random.default_rng(43)

    def cells(shape):
        if not np.issubdtype(dtype, np.floating):
            return wide_ints(shape, dtype, int(r.integers(1 << 30)))
        v = (r.standard_normal(shape) * 4).astype(dtype)
        v[r.random(shape) < 0.1] = -0.0
        v[r.random(shape) < 0.05] = np.inf
        return v

    cases = []
    for width in (1, 3, 10, 31, 63, 64, 65):
        per = 512 // width
        for rows in (1, 2, per - 1, per, per + 1, 3 * per + 2):
            x, row, col = cells((rows, width)), cells((width,)), cells((rows, 1))
            if np.issubdtype(dtype, np.floating):
                x[r.random(x.shape) < 0.1] = np.nan  # (the other operands hold none: no NaN meets a NaN)
            cases += [(x, row), (row, x), (x, col), (col, x), (x, np.asfortranarray(cells(x.shape))),
                      (x, cells(x.shape)[::-1]), (x, cells(x.shape)[:, ::-1])]
    same_bits_as_numpy_in_every_width(cases, arith_ops(dtype))


@pytest.mark.parametrize("dtype", [np.float64, np.float32, np.int64, np.int32], ids=lambda t: t.__name__)
def test_an_operand_walking_back_against_a_fresh_result(dtype):
    # x[::-1] + y: the AVX2 walk reads the reversed operand in packs too, on
    # either side, at lengths about the packs, from several offsets, and as
    # the rows of a block
    a, b = operand_pair(dtype, 1300, 47)
    cases = []
    for start in (0, 1, 5):
        for m in (1, 2, 3, 7, 8, 9, 15, 16, 17, 31, 32, 33, 100, 1001):
            x, y = a[start:start + m], b[start + 2:start + 2 + m]
            cases += [(x[::-1], y), (y, x[::-1]), (x, y[::-1]), (y[::-1], x)]
    x, y = a[:600].reshape(20, 30), b[:600].reshape(20, 30)
    cases += [(x[:, ::-1], y), (y, x[:, ::-1]), (x[::-1, ::-1], y)]
    same_bits_as_numpy_in_every_width(cases, arith_ops(dtype))


@pytest.mark.parametrize("dtype", [np.float64, np.float32], ids=lambda t: t.__name__)
def test_two_nans_meeting_give_the_same_bits_in_every_walk(dtype):
    # The machine keeps the NaN its instruction reads first and the compiler
    # orders the operands of + and * as it likes: two NaNs give their bitwise
    # or (quiet) in every layout, width, walk and operand order.
    from conftest import in_every_width

    bits = np.uint64 if dtype == np.float64 else np.uint32
    quiet = bits(1 << (np.finfo(dtype).nmant - 1))
    r = np.random.default_rng(11)
    n = 600
    signs = np.array([np.nan, -np.nan], dtype=dtype).view(bits)
    a = (r.choice(signs, n) | r.integers(0, 256, n).astype(bits)).view(dtype)
    b = (r.choice(signs, n) | (r.integers(0, 256, n).astype(bits) << bits(8))).view(dtype)
    a[r.random(n) < 0.2] = 1.5
    both = np.isnan(a) & np.isnan(b)
    want = np.where(both, a.view(bits) | b.view(bits) | quiet, 0).reshape(20, 30)
    x, y = a.reshape(20, 30), b.reshape(20, 30)
    alike = [(lx, ly) for lx in layouts_all_axes(x).values() for ly in layouts_all_axes(y).values()]
    # broadcast rows and columns, a wider operand and a number: the same bits
    # in every width
    other = [(x, y[:1]), (x[:1], y), (x[:, :1], y), (x.astype(np.float64), y), (y, x.astype(np.float64))]

    def every_form():
        out = []
        for lx, ly in alike + other:
            for op in (operator.add, operator.mul):
                out += [op(PyExpr(lx), PyExpr(ly)).eval().view, op(PyExpr(ly), PyExpr(lx)).eval().view,
                        op(PyExpr(lx) * 1, PyExpr(ly)).eval().view]
            out.append((PyExpr(lx) + float(ly.flat[0])).eval().view)
        return out

    widest, scalar, avx2 = in_every_width(every_form)
    for w, s, v in zip(widest, scalar, avx2):
        assert w.tobytes() == s.tobytes() == v.tobytes()
    k = 0
    for _ in alike:
        for got in widest[k:k + 6]:
            assert np.isnan(got[both.reshape(20, 30)]).all()
            assert (np.ascontiguousarray(got).view(bits)[want != 0] == want[want != 0]).all()
        k += 7
    assert both.sum() > 100


# numpy lets an array start anywhere in a byte buffer (a view of raw bytes, a
# field of a packed record); the runs and the maps must read such operands
# with unaligned loads.  Lengths about the 32-element turns and the
# 4096-cell block of the short paths; reversed and strided views of them too.
@pytest.mark.parametrize("dtype", [np.float64, np.float32, np.int64, np.int32, np.bool_], ids=lambda t: t.__name__)
def test_operands_off_their_element_boundary(dtype):
    from conftest import in_every_width, unaligned

    r = np.random.default_rng(41)
    cases = []
    for n in (1, 7, 31, 32, 33, 65, 4095, 4097):
        if dtype == np.bool_:
            a, b = r.random(n) < 0.5, r.random(n) < 0.5
        else:
            a, b = r.normal(0, 10, n).astype(dtype), r.normal(0, 10, n).astype(dtype)
            if a.dtype.kind == "f":
                a[r.random(n) < 0.1] = np.nan
        ua, ub = unaligned(a), unaligned(b)
        assert ua.itemsize == 1 or ua.ctypes.data % ua.itemsize and ub.ctypes.data % ub.itemsize
        cases += [(ua, ub), (ua[::-1], ub), (ua[::2], ub[::2]), (ua, b), (ua, b[0].item())]
    if dtype == np.bool_:
        ops = [operator.and_, operator.or_, operator.eq, operator.ne]
    else:
        ops = [operator.add, operator.mul, operator.truediv, operator.lt, operator.eq]

    def every_form():
        out = [op(PyExpr(x), PyExpr(y) if isinstance(y, np.ndarray) else y).eval().view for x, y in cases for op in ops]
        if dtype == np.bool_:
            return out + [(~PyExpr(x)).eval().view for x, _ in cases]
        return out + [getattr(PyExpr(x), f)().eval().view for x, _ in cases for f in ("exp", "sqrt", "floor", "is_nan")]

    widest, scalar, avx2 = in_every_width(every_form)
    for w, s, v in zip(widest, scalar, avx2):
        assert w.tobytes() == s.tobytes() == v.tobytes()
    with np.errstate(all="ignore"):
        # integers divide as doubles
        want = [op(x.astype(np.float64), np.float64(y)) if op is operator.truediv and x.dtype.kind == "i" else op(x, y)
                for x, y in cases for op in ops]
        if dtype == np.bool_:
            want += [~x for x, _ in cases]
        else:
            want += [f(x.astype(np.float64) if f is not np.isnan else x) for x, _ in cases
                     for f in (np.exp, np.sqrt, np.floor, np.isnan)]
    for got, w in zip(widest, want):
        w = np.asarray(w)
        assert got.shape == w.shape
        if w.dtype.kind == "f":
            np.testing.assert_allclose(got, w, rtol=1e-15, atol=0)
        else:
            np.testing.assert_array_equal(got, w)
