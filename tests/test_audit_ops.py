"""Arithmetic, comparisons, power and casts across element types, shapes and memory layouts,
against numpy (values computed in the element type vornix reports), Python's exact int/float
comparisons and pandas for nullable columns."""
import itertools
import operator
import zlib

import numpy as np
import pandas as pd
import pytest

import vornix
from vornix import PyExpr

# the samples hold doubles beyond the float32 range on purpose
pytestmark = pytest.mark.filterwarnings("ignore:overflow encountered in cast:RuntimeWarning")

NUMPY = {"F64": np.float64, "F32": np.float32, "I64": np.int64, "I32": np.int32, "Usize": np.uint64,
         "Bool": np.bool_}
ARITH = {"+": operator.add, "-": operator.sub, "*": operator.mul, "/": operator.truediv}
COMPARE = {"<": operator.lt, "<=": operator.le, ">": operator.gt, ">=": operator.ge, "==": operator.eq,
           "!=": operator.ne}
SHAPE_PAIRS = [((3, 4), (3, 4)), ((3, 4), (4,)), ((4,), (3, 4)), ((3, 1), (1, 4)), ((), (5,)), ((5,), ()),
               ((0, 3), (3,)), ((2, 0), (1, 1)), ((), ()), ((2, 3, 4), (3, 1))]


def sample(kind, shape, rng):
    """Values of `kind` with NaN, infinities, signed zeros and huge values (floats) or the extremes
    of the type (integers)."""
    n = int(np.prod(shape))
    if kind in ("F64", "F32"):
        a = rng.normal(0, 10, n)
        pick = rng.random(n)
        a[pick < .1] = np.nan
        a[(pick >= .1) & (pick < .15)] = np.inf
        a[(pick >= .15) & (pick < .2)] = -np.inf
        a[(pick >= .2) & (pick < .25)] = -0.0
        a[(pick >= .25) & (pick < .3)] = 0.0
        a[(pick >= .3) & (pick < .33)] = 1e300
        with np.errstate(over="ignore"):
            a = a.astype(NUMPY[kind])
    elif kind == "Bool":
        a = rng.random(n) < .5
    else:
        info = np.iinfo(NUMPY[kind])
        a = rng.integers(0 if kind == "Usize" else -20, 40, n).astype(NUMPY[kind])
        pick = rng.random(n)
        a[pick < .1] = info.max
        a[(pick >= .1) & (pick < .2)] = info.min
        a[(pick >= .2) & (pick < .3)] = 0
    return a.reshape(shape)


def seed(*names):
    return zlib.crc32(repr(names).encode())


def layouts(a):
    """The same values in C and F order, as a view with gaps, as a view with negative strides and,
    where the first axis allows it, as a broadcast view."""
    yield "C", np.ascontiguousarray(a)
    yield "F", np.asfortranarray(a)
    if a.ndim and a.shape[-1]:
        yield "gaps", np.repeat(a, 2, axis=-1)[..., ::2]
        yield "reversed", a[..., ::-1].copy()[..., ::-1]
    if a.ndim == 2 and a.shape[0]:
        yield "broadcast", np.broadcast_to(a[:1], a.shape)


def wrap(a, kind):
    # numpy uint64 arrays are refused at the door: Usize comes from a cast
    return PyExpr(a.astype(np.int64)).cast("usize") if kind == "Usize" else PyExpr(a)


def same_floats(got, want, rtol):
    zeros = want == 0
    return (np.allclose(got, want, rtol=rtol, atol=0, equal_nan=True)
            and np.array_equal(np.signbit(got[zeros]), np.signbit(want[zeros])))


# Element type of a two-operand arithmetic result for the plain numeric types.
PROMOTION = {
    ("F64", "F32"): "F64", ("F64", "I64"): "F64", ("F64", "I32"): "F64", ("F64", "Usize"): "F64", ("F64", "Bool"): "F64",
    ("F32", "I64"): "F32", ("F32", "I32"): "F32", ("F32", "Usize"): "F32", ("F32", "Bool"): "F32",
    ("I64", "I32"): "I64", ("I64", "Usize"): "I64", ("I64", "Bool"): "I64",
    ("I32", "Usize"): "I64", ("I32", "Bool"): "I32", ("Usize", "Bool"): "Usize",
}


def promoted(op, left, right):
    if left == right:
        want = left
    else:
        want = PROMOTION.get((left, right)) or PROMOTION[(right, left)]
    if op == "/" and want not in ("F64", "F32"):
        want = "F64"
    return want


@pytest.mark.parametrize("op", list(ARITH))
@pytest.mark.parametrize("left, right", [p for p in itertools.product(NUMPY, NUMPY) if p != ("Bool", "Bool")])
def test_arithmetic_of_every_pair_in_every_layout_follows_numpy_in_the_promoted_type(op, left, right):
    rng = np.random.default_rng(seed((op, left, right)))
    for left_shape, right_shape in SHAPE_PAIRS:
        a0, b0 = sample(left, left_shape, rng), sample(right, right_shape, rng)
        for (la, a), (lb, b) in itertools.product(layouts(a0), layouts(b0)):
            got = ARITH[op](wrap(a, left), wrap(b, right)).eval()
            kind = promoted(op, left, right)
            assert got.dtype == kind
            t = NUMPY[kind]
            with np.errstate(all="ignore"):
                want = np.asarray(ARITH[op](a.astype(t), b.astype(t))).astype(t)
            value = np.asarray(got.value())
            where = (op, left_shape, right_shape, la, lb)
            assert value.shape == want.shape, where
            if kind in ("F64", "F32"):
                assert same_floats(value, want, 1e-6 if kind == "F32" else 1e-12), where
            else:  # integers wrap as numpy's do
                np.testing.assert_array_equal(value, want, err_msg=str(where))


@pytest.mark.parametrize("op", list(ARITH))
def test_two_bools_are_refused_as_numbers(op):
    with pytest.raises(TypeError, match="not yet implemented"):
        ARITH[op](PyExpr(np.array([True])), PyExpr(np.array([False]))).eval()


def exactly(op, a, b):
    """Python compares ints with floats exactly; numbers taken as Python objects."""
    a, b = np.broadcast_arrays(np.asarray(a, dtype=object), np.asarray(b, dtype=object))
    out = np.empty(a.shape, dtype=bool)
    for idx in np.ndindex(a.shape):
        x, y = a[idx], b[idx]
        out[idx] = op(int(x) if isinstance(x, (bool, np.bool_, np.integer)) else float(x),
                      int(y) if isinstance(y, (bool, np.bool_, np.integer)) else float(y))
    return out


@pytest.mark.parametrize("op", list(COMPARE))
@pytest.mark.parametrize("left, right", [p for p in itertools.product(NUMPY, NUMPY)
                                         if p != ("Bool", "Bool")])
def test_comparisons_of_every_pair_in_every_layout_are_exact(op, left, right):
    rng = np.random.default_rng(seed((op, left, right, "cmp")))
    for left_shape, right_shape in SHAPE_PAIRS[:6]:
        a0, b0 = sample(left, left_shape, rng), sample(right, right_shape, rng)
        for (la, a), (lb, b) in itertools.product(layouts(a0), layouts(b0)):
            want = exactly(COMPARE[op], a, b)
            got = COMPARE[op](wrap(a, left), wrap(b, right)).eval()
            assert got.dtype == "Bool"
            np.testing.assert_array_equal(np.asarray(got.value()), want, err_msg=str((left_shape, right_shape, la, lb)))


@pytest.mark.parametrize("op, want", [("==", [True, False]), ("!=", [False, True])])
def test_two_bools_compare_for_equality_only(op, want):
    a, b = PyExpr(np.array([True, False])), PyExpr(np.array([True, True]))
    np.testing.assert_array_equal(COMPARE[op](a, b).value(), want)
    with pytest.raises(TypeError, match="can not cmp"):
        (a < b).eval()


@pytest.mark.parametrize("left, right, op", [
    ((2, 3), (2,), "+"), ((2, 3), (2,), "<"), ((2, 3), (2,), "&"), ((2, 3), (2,), "**"),
    ((2**33, 1), (1, 2**33), "+"), ((2**33, 1), (1, 2**33), "=="), ((2**33, 1), (1, 2**33), "**"),
])
def test_shapes_that_do_not_broadcast_or_overflow_raise(left, right, op):
    # the huge pairs are stride-0 views: only the shape of the result would be too large
    dtype = bool if op == "&" else float
    a = np.broadcast_to(np.zeros((1,) * len(left), dtype), left)
    b = np.broadcast_to(np.zeros((1,) * len(right), dtype), right)
    f = {"+": operator.add, "<": operator.lt, "&": operator.and_, "**": operator.pow, "==": operator.eq}[op]
    with pytest.raises(ValueError):
        f(PyExpr(a), PyExpr(b)).eval()


@pytest.mark.parametrize("make", [
    lambda e: e.cast("f32"), lambda e: e + 1, lambda e: -e, lambda e: e < 1])
def test_a_result_too_large_for_memory_raises_memory_error(make):
    huge = np.broadcast_to(np.zeros(1), (2**50,))
    with pytest.raises(MemoryError):
        make(PyExpr(huge)).eval()


# ---------------------------------------------------------------- operands of other kinds

@pytest.mark.parametrize("dtype", ["i1", "u1", "i2", "u2", "u4", "f2", ">f8", ">i4", "<i8", "=f4"])
@pytest.mark.parametrize("op", list(ARITH) + list(COMPARE))
def test_numpy_arrays_of_other_dtypes_take_part_by_value(dtype, op):
    rng = np.random.default_rng(3)
    kind = np.dtype(dtype).kind
    a = (rng.normal(0, 50, 7) if kind == "f" else rng.integers(-100, 100, 7)).astype(dtype)
    read = np.asarray(PyExpr(a).value())  # the element type the values arrive in
    f = {**ARITH, **COMPARE}[op]
    for other in [np.arange(7.0) - 3, np.arange(7) - 3, np.float32(2.5), 3, 2.5]:
        for flip in (False, True):
            got = np.asarray((f(other, PyExpr(a)) if flip else f(PyExpr(a), other)).value())
            with np.errstate(all="ignore"):
                want = np.asarray(f(other, read) if flip else f(read, other))
            if got.dtype.kind == "f":
                np.testing.assert_allclose(got, want, rtol=1e-6)
            else:
                np.testing.assert_array_equal(got, want)


@pytest.mark.parametrize("make, want", [
    (lambda x: [10, 20] - x, [9.0, 18.0]),
    (lambda x: np.array([10, 20]) / x, [10.0, 10.0]),
    (lambda x: pd.Series([10.0, 20.0]) - x, [9.0, 18.0]),
    (lambda x: 1 - x, [0.0, -1.0]),
    (lambda x: np.array([2.0, 1.0]) < x, [False, True]),
    (lambda x: 3 * x, [3.0, 6.0]),
])
def test_left_operands_of_other_kinds_keep_the_written_order(make, want):
    np.testing.assert_array_equal(make(PyExpr(np.array([1.0, 2.0]))).value(), want)


@pytest.mark.parametrize("make, kind, want", [
    (lambda: PyExpr(np.array([2**63 - 1])) + 1, "I64", [-2**63]),
    (lambda: PyExpr(np.array([2**31 - 1], np.int32)) + 1, "I32", [-2**31]),
    (lambda: PyExpr(np.array([-2**31], np.int32)) * -1, "I32", [-2**31]),
    (lambda: PyExpr(np.array([1])).cast("usize") - PyExpr(np.array([2])).cast("usize"), "Usize", [2**64 - 1]),
    (lambda: PyExpr(np.array([1, 2, 3])).cast("usize") * 2**63, "Usize", [2**63, 0, 2**63]),
    (lambda: (2**64 - 1) - PyExpr(np.array([1])).cast("usize"), "Usize", [2**64 - 2]),
    (lambda: PyExpr(np.array([2**31 - 1], np.int32)) + 2**31, "I64", [2**32 - 1]),
    (lambda: PyExpr(np.array([7, 1, 0, -1])) / PyExpr(np.array([2, 0, 0, 0])), "F64", [3.5, np.inf, np.nan, -np.inf]),
    (lambda: PyExpr(np.array([1, -1, 0], np.float32)) / 0, "F32", [np.inf, -np.inf, np.nan]),
    (lambda: PyExpr(np.array([-1.0, 1.0, 0.0])) / -0.0, "F64", [np.inf, -np.inf, np.nan]),
    (lambda: PyExpr(np.array([2**53 + 1])) / 1, "F64", [2.0**53]),
    (lambda: PyExpr(np.array([1, 2])) + 2**70, "F64", [2.0**70, 2.0**70]),
])
def test_overflow_and_division_by_zero(make, kind, want):
    got = make().eval()
    assert got.dtype == kind
    np.testing.assert_array_equal(np.asarray(got.value()), np.array(want, dtype=NUMPY[kind]))


@pytest.mark.parametrize("kind", ["F64", "F32", "I64", "I32"])
def test_negation_in_every_layout(kind):
    rng = np.random.default_rng(11)
    a0 = sample(kind, (3, 4), rng)
    for name, a in layouts(a0):
        kept = a.copy()
        got = (-PyExpr(a)).eval()
        assert got.dtype == kind
        with np.errstate(all="ignore"):
            want = -a
        value = np.asarray(got.value())
        np.testing.assert_array_equal(value, want, err_msg=name)
        if kind.startswith("F"):
            assert np.array_equal(np.signbit(value), np.signbit(want)), name
        np.testing.assert_array_equal(a, kept)


@pytest.mark.parametrize("kind", ["Usize", "Bool"])
def test_negation_of_unsigned_and_bool_is_refused(kind):
    with pytest.raises(TypeError, match="Not supported dtype"):
        (-wrap(np.array([1, 0]).astype(NUMPY[kind]), kind)).eval()


# ---------------------------------------------------------------- aliasing and in-place forms

@pytest.mark.parametrize("op", list(ARITH) + ["<"])
def test_an_expression_on_both_sides_is_read_before_it_is_written(op):
    f = {**ARITH, "<": operator.lt}[op]
    x = np.arange(6.0).reshape(2, 3)
    base = np.cumsum(x, axis=1)
    with np.errstate(all="ignore"):
        want = f(base, base)
    evaluated = PyExpr(x.copy()).cumsum(axis=1)
    evaluated.eval(inplace=True)
    lazy = PyExpr(x.copy()).cumsum(axis=1)
    for e in (evaluated, lazy):
        np.testing.assert_array_equal(f(e, e).value(), want)
        np.testing.assert_array_equal(f(e + 0, e).value(), want)
        np.testing.assert_array_equal(e.value(), base)
    # a short evaluated operand broadcast against a larger one, on either side
    short = PyExpr(np.arange(3.0)).cumsum()
    short.eval(inplace=True)
    ones = np.ones((2, 3))
    with np.errstate(all="ignore"):
        np.testing.assert_array_equal(f(short, PyExpr(ones)).value(), f(np.cumsum(np.arange(3.0)), ones))
        np.testing.assert_array_equal(f(PyExpr(ones), short).value(), f(ones, np.cumsum(np.arange(3.0))))
    np.testing.assert_array_equal(short.value(), np.cumsum(np.arange(3.0)))


@pytest.mark.parametrize("op", list(ARITH))
def test_in_place_forms_leave_other_holders_and_numpy_memory_alone(op):
    src = np.arange(1.0, 7.0).reshape(2, 3)
    kept = src.copy()
    e = PyExpr(src)
    before = e + 0
    same = PyExpr(e)
    alias = e
    if op == "+":
        e += e
    elif op == "-":
        e -= e
    elif op == "*":
        e *= e
    else:
        e /= e
    assert e is alias
    np.testing.assert_array_equal(e.value(), ARITH[op](kept, kept))
    np.testing.assert_array_equal(before.value(), kept)
    np.testing.assert_array_equal(same.value(), kept)
    np.testing.assert_array_equal(src, kept)


def test_overlapping_views_of_one_buffer():
    buf = np.arange(1.0, 11.0)
    for f in ARITH.values():
        np.testing.assert_array_equal(f(PyExpr(buf[1:]), PyExpr(buf[:-1])).value(), f(buf[1:], buf[:-1]))
        np.testing.assert_array_equal(f(PyExpr(buf[::-1]), PyExpr(buf)).value(), f(buf[::-1], buf))
    np.testing.assert_array_equal(buf, np.arange(1.0, 11.0))


# ---------------------------------------------------------------- power

def power_layouts(a):
    yield from layouts(a)
    yield "transposed", a.T.copy().T


@pytest.mark.parametrize("par", [False, True])
@pytest.mark.parametrize("base_kind, exponent_kind", [("F64", "I32"), ("F64", "F64"), ("I64", "I64"),
                                                     ("F32", "I32")])
def test_power_in_every_layout_and_par(base_kind, exponent_kind, par):
    rng = np.random.default_rng(13)
    shape = (300, 70)
    if base_kind.startswith("F"):
        base = rng.normal(0, 3, shape)
        base[rng.random(shape) < .1] = np.nan
        base[rng.random(shape) < .02] = np.inf
        base[rng.random(shape) < .02] = -0.0
        base = base.astype(NUMPY[base_kind])
    else:
        base = rng.integers(-9, 9, shape)
    if exponent_kind == "F64":
        exponent = rng.normal(0, 2, shape)
        exponent[rng.random(shape) < .05] = np.nan
    elif base_kind.startswith("I"):
        exponent = rng.integers(0, 12, shape)
    else:
        exponent = rng.integers(-5, 6, shape).astype(np.int32)
    for (lb, b), (le, e) in itertools.product(power_layouts(base), power_layouts(exponent)):
        got = PyExpr(b).pow(PyExpr(e), par=par).eval()
        assert got.dtype == base_kind
        value = np.asarray(got.value())
        with np.errstate(all="ignore"):
            if base_kind.startswith("I"):
                np.testing.assert_array_equal(value, np.power(b, e), err_msg=f"{lb} {le}")
                continue
            want = np.power(b.astype(np.float64), e.astype(np.float64))
        np.testing.assert_allclose(value, want, rtol=1e-5 if base_kind == "F32" else 1e-13,
                                   err_msg=f"{lb} {le}")


@pytest.mark.parametrize("base_shape, exponent_shape", [((3,), (2, 1)), ((0,), ()), ((2, 3), ()), ((), (4,)),
                                                        ((1, 3), (2, 1)), ((2, 0), (1,))])
@pytest.mark.parametrize("par", [False, True])
def test_power_broadcasts_either_side(base_shape, exponent_shape, par):
    rng = np.random.default_rng(17)
    base = rng.normal(size=base_shape)
    exponent = rng.integers(-3, 4, exponent_shape)
    got = np.asarray(PyExpr(base).pow(PyExpr(exponent), par=par).value())
    want = np.power(base, exponent.astype(float))
    assert got.shape == want.shape
    np.testing.assert_allclose(got, want)


# ---------------------------------------------------------------- casts

CAST_NAMES = {"F64": "f64", "F32": "f32", "I64": "i64", "I32": "i32", "Usize": "usize", "Bool": "bool"}
CAST_VALUES = {
    "F64": [0.0, -0.0, 1.0, 2.9, -2.9, np.nan, np.inf, -np.inf, 1e300, -1e300, 3e9, -3e9, 1e19, 2.0**63, 0.5,
            2147483647.5, -2147483648.9, 4294967296.0, 2.0**64, 2.0**63 - 1024, 5e-324],
    "I64": [0, 1, -1, 2**63 - 1, -2**63, 2**40, 7, 2**53 + 1, 2**24 + 1, -255],
    "I32": [0, 1, -1, 2**31 - 1, -2**31, 7, 2**24 + 1],
    "Usize": [0, 1, 7, 2**40, 2**62 + 1],
    "Bool": [True, False],
}
CAST_VALUES["F32"] = CAST_VALUES["F64"]


def saturated(values, kind):
    """Floats to integers: truncated toward zero, saturating at the ends, NaN as 0."""
    info = np.iinfo(NUMPY[kind])
    out = []
    for v in values.astype(np.float64).ravel().tolist():
        out.append(0 if v != v else info.max if v >= info.max else info.min if v <= info.min else int(v))
    return np.array(out, dtype=NUMPY[kind]).reshape(values.shape)


def cast_oracle(a, source, target):
    if target in ("F64", "F32"):
        return a.astype(NUMPY[target])
    if target == "Bool":
        truncated = np.trunc(np.nan_to_num(a.astype(np.float64), nan=0.0, posinf=2, neginf=-2))
        if np.any((truncated != 0) & (truncated != 1)):
            return None  # refused
        return truncated.astype(bool)
    if source in ("F64", "F32"):
        return saturated(a, target)
    return a.astype(NUMPY[target])  # integers wrap as numpy's astype does


@pytest.mark.parametrize("source, target", list(itertools.product(NUMPY, NUMPY)))
def test_casts_between_every_pair_in_every_layout(source, target):
    rng = np.random.default_rng(seed((source, target)))
    pool = np.array(CAST_VALUES[source], dtype=NUMPY[source])
    for shape in [(3, 4), (5,), (), (0, 3), (1, 1)]:
        a0 = rng.choice(pool, size=shape) if shape else np.array(rng.choice(pool), dtype=NUMPY[source])
        for name, a in layouts(np.asarray(a0, dtype=NUMPY[source])):
            want = cast_oracle(a, source, target)
            e = wrap(a, source).cast(CAST_NAMES[target])
            if want is None:
                with pytest.raises(ValueError, match="to bool"):
                    e.eval()
                continue
            got = e.eval()
            assert got.dtype == target
            value = np.asarray(got.value())
            assert value.shape == want.shape, (shape, name)
            np.testing.assert_array_equal(value, want, err_msg=str((shape, name)))
            if want.dtype.kind == "f":
                assert np.array_equal(np.signbit(value), np.signbit(want)), (shape, name)


@pytest.mark.parametrize("kind", ["F64", "F32", "I64", "I32", "Usize"])
def test_numbers_to_text_and_back_in_every_layout(kind):
    rng = np.random.default_rng(19)
    pool = np.array(CAST_VALUES[kind], dtype=NUMPY[kind])
    a0 = rng.choice(pool, size=(3, 4))
    for name, a in layouts(a0):
        text = np.asarray(wrap(a, kind).cast("str").value())
        assert all("e" not in t or t in ("inf", "-inf") for t in text.ravel().tolist()), name  # never exponent form
        back = np.asarray(PyExpr(text.ravel().tolist()).cast(CAST_NAMES[kind]).value()).reshape(text.shape)
        np.testing.assert_array_equal(back, a, err_msg=name)
        if kind.startswith("F"):
            assert np.array_equal(np.signbit(back), np.signbit(a)), name


@pytest.mark.parametrize("text, target, want", [
    ("+1", "i64", 1), ("-0", "f64", -0.0), ("1e3", "f64", 1000.0), ("inf", "f32", np.inf), ("NaN", "f64", np.nan),
    ("9223372036854775807", "i64", 2**63 - 1), ("9223372036854775808", "usize", 2**63),
    ("1.5e400", "f64", np.inf), ("-1e-400", "f64", -0.0), ("true", "bool", True),
])
def test_text_to_numbers(text, target, want):
    got = PyExpr([text]).cast(target).value()[0]
    if isinstance(want, float) and want != want:
        assert got != got
    else:
        assert got == want
        if isinstance(want, float):
            assert np.signbit(got) == np.signbit(want)


@pytest.mark.parametrize("text, target", [
    (" 1", "f64"), ("1 ", "i64"), ("0x10", "i64"), ("1_000", "f64"), ("", "f64"), ("1e3", "i64"),
    ("9223372036854775808", "i64"), ("2147483648", "i32"), ("-1", "usize"), ("1.0", "i32"), ("x", "bool"),
])
def test_text_that_is_not_a_number_of_the_type_raises(text, target):
    with pytest.raises(ValueError):
        PyExpr([text]).cast(target).eval()


NULLABLE = [pd.Series([1, None, -3, 2**40], dtype="Int64"), pd.Series([1, None, -3], dtype="Int32"),
            pd.Series([1.5, None, -2.5], dtype="Float64"), pd.Series([1.5, None, -2.5], dtype="Float32"),
            pd.Series([True, None, False], dtype="boolean")]


@pytest.mark.parametrize("series", NULLABLE, ids=lambda s: str(s.dtype))
@pytest.mark.parametrize("op", list(ARITH) + list(COMPARE))
@pytest.mark.parametrize("other", [2, 1.5, np.array([2.0, -1.0, 0.5, 4.0])])
def test_nullable_columns_meet_numbers_with_missing_cells_as_nan(series, op, other):
    if isinstance(other, np.ndarray):
        other = other[:len(series)]
    f = {**ARITH, **COMPARE}[op]
    with np.errstate(all="ignore"):
        want = np.asarray(f(series.astype("float64").to_numpy(na_value=np.nan), other))
    got = np.asarray(f(PyExpr(series), other).value())
    if op in ARITH:
        np.testing.assert_allclose(got.astype(np.float64), want, rtol=1e-6)
    else:  # a missing cell compares as NaN: only != holds
        np.testing.assert_array_equal(got, want)


@pytest.mark.parametrize("series", NULLABLE, ids=lambda s: str(s.dtype))
@pytest.mark.parametrize("target", ["f64", "f32", "option<f64>"])
def test_nullable_columns_cast_to_floats_with_missing_cells_as_nan(series, target):
    want = series.astype("float64").to_numpy(na_value=np.nan)
    np.testing.assert_allclose(np.asarray(PyExpr(series).cast(target).value(), dtype=np.float64), want,
                               rtol=1e-7)


@pytest.mark.parametrize("series", [s for s in NULLABLE if s.dtype.kind in "iub"], ids=lambda s: str(s.dtype))
@pytest.mark.parametrize("target", ["i64", "i32", "usize", "bool"])
def test_a_missing_integer_cell_refuses_an_integer_cast(series, target):
    with pytest.raises(ValueError, match="None"):
        PyExpr(series).cast(target).eval()


# ---------------------------------------------------------------- text

TEXTS = ["", "a", "b", "A", "é", "e\u0301", "\x00a", "a\x00b", "zz", "ß", "日本", "\U0001F600", "10", "9"]


@pytest.mark.parametrize("op", ["+"] + list(COMPARE))
@pytest.mark.parametrize("shape", [(3, 4), (0, 2), (5, 1)])
def test_text_concatenation_and_comparison_in_every_layout(op, shape):
    rng = np.random.default_rng(23)
    pick = lambda: np.array(rng.choice(np.array(TEXTS, dtype=object), size=shape).tolist(), dtype=str).reshape(shape)
    a0, b0 = pick(), pick()
    f = {"+": operator.add, **COMPARE}[op]
    for (la, a), (lb, b) in itertools.product(power_layouts(a0), power_layouts(b0)):
        want = np.frompyfunc(f, 2, 1)(a.astype(object), b.astype(object))
        got = np.asarray(f(PyExpr(a), PyExpr(b)).value())
        assert got.shape == want.shape
        assert (got == want).all(), (la, lb)


# ---------------------------------------------------------------- logic

@pytest.mark.parametrize("dtype", [bool, np.int64, np.int32, np.float64, np.float32])
@pytest.mark.parametrize("left_shape, right_shape", [((3, 4), (3, 4)), ((3, 4), (4,)), ((3, 1), (1, 4)),
                                                     ((2, 3), ()), ((0, 3), (1, 3))])
def test_and_or_invert_of_zeros_and_ones_in_every_layout(dtype, left_shape, right_shape):
    rng = np.random.default_rng(29)
    a0 = (rng.random(left_shape) < .5).astype(dtype)
    b0 = (rng.random(right_shape) < .5).astype(dtype)
    for (la, a), (lb, b) in itertools.product(layouts(a0), layouts(b0) if b0.ndim else [("0-d", b0)]):
        for f, oracle in [(operator.and_, np.logical_and), (operator.or_, np.logical_or)]:
            got = np.asarray(f(PyExpr(a), PyExpr(b)).value())
            want = oracle(a, b)
            assert got.shape == want.shape
            np.testing.assert_array_equal(got, want, err_msg=f"{f.__name__} {la} {lb}")
        np.testing.assert_array_equal(np.asarray((~PyExpr(a)).value()), ~a.astype(bool), err_msg=la)


@pytest.mark.parametrize("make, want", [
    (lambda e: ~e, [True, False, False, False, True, False]),
    (lambda e: e & True, [False, True, True, True, False, True]),
    (lambda e: e | False, [False, True, True, True, False, True]),
    (lambda e: e == PyExpr(np.ones(6, bool)), [False, True, True, True, False, True]),
    (lambda e: e.cast("f64"), [0, 1, 1, 1, 0, 1]),
    (lambda e: e + 0, [0, 1, 1, 1, 0, 1]),
])
@pytest.mark.parametrize("step", [1, 2])
def test_numpy_bools_stored_as_other_bytes_read_as_true(make, want, step):
    raw = np.repeat(np.array([0, 1, 2, 255, 0, 7], dtype=np.uint8), step).view(bool)[::step]
    np.testing.assert_array_equal(np.asarray(make(PyExpr(raw)).value()), want)


# ---------------------------------------------------------------- time-deltas

def timedelta_order(op, x, y):
    """x, y: microseconds or None (missing).  A missing time-delta is never below, at most or at least
    another; a present left one is greater than a missing right one; two missing ones are equal."""
    if op in ("<", "<="):
        return x is not None and y is not None and COMPARE[op](x, y)
    if op in (">", ">="):
        return x is not None and (y is None or COMPARE[op](x, y))
    same = (x is None and y is None) or (x is not None and y is not None and x == y)
    return same if op == "==" else not same


def timedeltas(micros):
    return PyExpr(micros).cast("timedelta")


@pytest.mark.parametrize("op", list(COMPARE))
@pytest.mark.parametrize("left_shape, right_shape", [((3, 4), (3, 4)), ((3, 4), (4,)), ((4,), (3, 4)),
                                                     ((3, 1), (1, 4)), ((3, 4), ()), ((), (3, 4)), ((0, 4), (4,))])
def test_time_deltas_with_missing_ones_in_every_layout(op, left_shape, right_shape):
    rng = np.random.default_rng(seed(op, left_shape, right_shape))

    def draw(shape):
        a = np.asarray(rng.integers(-3, 4, shape), dtype=np.float64) * 1e6
        return np.where(rng.random(shape) < .3, np.nan, a)

    a0, b0 = draw(left_shape), draw(right_shape)
    for (la, a), (lb, b) in itertools.product(layouts(a0), layouts(b0)):
        x, y = np.broadcast_arrays(a, b)
        want = np.array([timedelta_order(op, None if p != p else p, None if q != q else q)
                         for p, q in zip(x.ravel().tolist(), y.ravel().tolist())], dtype=bool).reshape(x.shape)
        got = COMPARE[op](timedeltas(a), timedeltas(b)).eval()
        assert got.dtype == "Bool"
        np.testing.assert_array_equal(np.asarray(got.value()), want, err_msg=f"{la} {lb}")
        if a.ndim == 2 and b.ndim == 2:  # transposed operands
            got = COMPARE[op](timedeltas(a).permuted_axes([1, 0]), timedeltas(b).permuted_axes([1, 0]))
            np.testing.assert_array_equal(np.asarray(got.value()), want.T, err_msg=f"T {la} {lb}")


@pytest.mark.parametrize("op, want", [("<", [True, False, False]), ("<=", [True, False, False]),
                                      (">", [False, True, False]), (">=", [False, True, False])])
def test_a_missing_time_delta_is_not_below_one_value(op, want):
    e = timedeltas(np.array([0, 2 * 86400e6, np.nan]))
    np.testing.assert_array_equal(COMPARE[op](e, vornix.timedelta("1d")).value(), want)


PLAIN_PARTNERS = {"F64": np.array([1.0, 2.0, np.nan]), "F32": np.array([1, 2, 3], np.float32),
                  "I64": np.array([1, 2, -3]), "I32": np.array([1, 2, 3], np.int32),
                  "Bool": np.array([True, False, True])}


@pytest.mark.parametrize("series", NULLABLE + [pd.Series([1, 2, -3], dtype="Int64")], ids=lambda s: f"{s.dtype}")
@pytest.mark.parametrize("partner", list(PLAIN_PARTNERS) + ["nullable"])
@pytest.mark.parametrize("op", ["+", "-", "*", "/", "<", ">=", "==", "!="])
def test_nullable_columns_against_arrays_of_every_type_on_either_side(series, partner, op):
    series = series[:3].reset_index(drop=True)
    other = pd.Series([2.5, None, 1.0], dtype="Float64") if partner == "nullable" else PLAIN_PARTNERS[partner]
    mine = series.astype("float64").to_numpy(na_value=np.nan)
    theirs = other.astype("float64").to_numpy(na_value=np.nan) if partner == "nullable" else other.astype(np.float64)
    f = {**ARITH, **COMPARE}[op]
    for flip in (False, True):
        got = f(PyExpr(other), PyExpr(series)) if flip else f(PyExpr(series), PyExpr(other))
        with np.errstate(all="ignore"):
            want = np.asarray(f(theirs, mine) if flip else f(mine, theirs), dtype=np.float64)
        np.testing.assert_allclose(np.asarray(got.value(), dtype=np.float64), want, rtol=1e-6, err_msg=str(flip))
