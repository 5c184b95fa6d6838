"""How two operands of different element types meet in the operators and count_value:
bare Python numbers (numpy 2's rules for Python scalars), integers beyond 32 bits, and
nullable operands, against numpy."""
import operator
import warnings

import numpy as np
import pytest

from conftest import layouts
from vornix import PyExpr

rng = np.random.default_rng(26)

ARITH = [operator.add, operator.sub, operator.mul, operator.truediv]
COMPARE = [operator.lt, operator.le, operator.eq, operator.ne, operator.gt, operator.ge]
NAMES = {np.dtype(np.float32): "F32", np.dtype(np.float64): "F64", np.dtype(np.int32): "I32",
         np.dtype(np.int64): "I64", np.dtype(bool): "Bool"}
DTYPES = [np.float32, np.float64, np.int32, np.int64]
# bare Python numbers: floats of both precisions, small and large integers, a bool
NUMBERS = [0.1, 2.7, -0.0, 1e300, -3, 5, 2**31, 2**40, 2**60 + 1, -(2**63), True]


def sample(dtype, n=40):
    """Random values of `dtype` holding the numbers of NUMBERS that fit it, with NaN and infinities."""
    if np.dtype(dtype).kind == "f":
        a = rng.normal(0, 3, n).astype(dtype)
        a[rng.random(n) < 0.15] = np.nan
        a[:7] = np.array([0.1, 2.7, 0.0, -3, 5, np.inf, -np.inf]).astype(dtype)
    else:
        info = np.iinfo(dtype)
        a = rng.integers(-50, 50, n).astype(dtype)
        special = [-3, 5, 1, info.max, info.min] + ([2**31, 2**40, 2**60 + 1, 2**60] if info.bits == 64 else [])
        a[: len(special)] = special
    return rng.permutation(a)


def quiet(f):
    with np.errstate(all="ignore"), warnings.catch_warnings():
        warnings.simplefilter("ignore")
        return f()


def numpy_arith(op, a, number, flip):
    """numpy's result; where numpy refuses a Python int out of the array's range, the result in the common
    type of the array and that integer."""
    def run(x):
        return quiet(lambda: op(x, a) if flip else op(a, x))
    try:
        return run(number)
    except OverflowError:
        return run(np.int64(number))


def exact_compare(op, a, number, flip):
    """Element by element in exact arithmetic (Python compares ints and floats exactly), with a Python float
    against float32 first rounded to float32, as numpy does."""
    if a.dtype == np.float32 and isinstance(number, float):
        number = float(quiet(lambda: np.float32(number)))
    return np.array([op(number, x) if flip else op(x, number) for x in a.tolist()], dtype=bool)


def same_kind(a, number):
    return not isinstance(number, bool) and (a.dtype.kind == "f") == isinstance(number, float)


@pytest.mark.parametrize("number", NUMBERS, ids=repr)
@pytest.mark.parametrize("dtype", DTYPES, ids=lambda d: np.dtype(d).name)
def test_python_numbers_in_arithmetic_follow_numpy(dtype, number):
    a = sample(dtype)
    for op in ARITH:
        for flip in (False, True):
            want = numpy_arith(op, a, number, flip)
            got = (op(number, PyExpr(a)) if flip else op(PyExpr(a), number)).eval()
            assert got.dtype == NAMES[want.dtype], (op.__name__, flip)
            np.testing.assert_array_equal(got.view, want, err_msg=f"{op.__name__} flip={flip}")


@pytest.mark.parametrize("number", NUMBERS + [float("nan"), float("inf"), 2**70], ids=repr)
@pytest.mark.parametrize("dtype", DTYPES, ids=lambda d: np.dtype(d).name)
def test_python_numbers_in_comparisons_and_count_value(dtype, number):
    a = sample(dtype)
    for op in COMPARE:
        for flip in (False, True):
            want = exact_compare(op, a, number, flip)
            if same_kind(a, number):
                # there numpy computes exactly too
                np.testing.assert_array_equal(quiet(lambda: op(number, a) if flip else op(a, number)), want)
            got = (op(number, PyExpr(a)) if flip else op(PyExpr(a), number)).eval()
            np.testing.assert_array_equal(got.view, want, err_msg=f"{op.__name__} flip={flip}")
    assert PyExpr(a).count_value(number).value() == exact_compare(operator.eq, a, number, False).sum()


def test_many_numbers_met_in_turn_keep_their_own_value_and_kind():
    # Operands met over and over, interleaved, more than any handful kept
    # aside: integers and floats of one value (1 and 1.0 give results of
    # other types over integers), both zeros (x / -0.0 and x / 0.0 differ in
    # sign), NaN, integers each side of 2**31; each one's result against numpy
    # every time it comes back, whichever expression still holds an earlier one.
    ints = sample(np.int64)
    floats = sample(np.float64)
    numbers = [v for k in range(-40, 40) for v in (k, float(k))]
    numbers += [0.0, -0.0, float("nan"), float("inf"), 0.5, -0.5, 2**31 - 1, 2**31, -(2**31), -(2**31) - 1]
    held = []
    for rnd in range(3):
        order = rng.permutation(len(numbers))
        for i in order:
            number = numbers[i]
            for a in (ints, floats):
                for op in (operator.add, operator.truediv, operator.gt):
                    e = op(PyExpr(a), number)
                    want = quiet(lambda: op(a, number))
                    got = e.eval()
                    assert got.dtype == NAMES[want.dtype], (number, op.__name__)
                    np.testing.assert_array_equal(got.view, want, err_msg=f"{number!r} {op.__name__}")
                    if rnd == 0 and len(held) < 50:
                        held.append((e, want))
    for e, want in held:
        np.testing.assert_array_equal(e.eval().view, want)


def test_numbers_met_on_several_threads_at_once():
    import threading

    a = sample(np.float64, 200)
    failures = []

    def work(seed):
        numbers = [float(v) for v in np.random.default_rng(seed).integers(-5, 5, 300)] + [seed, -0.0, 0.0]
        try:
            for number in numbers:
                got = (PyExpr(a) * number > number).eval().view
                np.testing.assert_array_equal(got, quiet(lambda: a * number > number))
        except Exception as exc:  # noqa: BLE001 -- reported below
            failures.append(exc)

    threads = [threading.Thread(target=work, args=(s,)) for s in range(6)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert not failures, failures[0]


@pytest.mark.parametrize(
    "expr, want, dtype",
    [
        (lambda: PyExpr(np.array([0.1, 0.5, 0.1], np.float32)).count_value(0.1), 2, "I32"),
        (lambda: PyExpr(np.array([0.1, 0.5, 0.1], np.float32)) == 0.1, [True, False, True], "Bool"),
        (lambda: 0.1 != PyExpr(np.array([0.1, 0.5], np.float32)), [False, True], "Bool"),
        (lambda: PyExpr(np.array([0.1, 0.5], np.float32)) + 0.1, np.float32([0.1, 0.5]) + np.float32(0.1), "F32"),
        # numpy scalars and 0-d arrays keep their own type
        (lambda: PyExpr(np.array([0.1, 0.5], np.float32)) == np.float64(0.1), [False, False], "Bool"),
        (lambda: PyExpr(np.array([0.1, 0.5], np.float32)) == np.array(0.1), [False, False], "Bool"),
        (lambda: PyExpr(np.array([0.1, 0.5], np.float32)) == PyExpr(0.1), [False, False], "Bool"),
        (lambda: PyExpr(np.array([0.1, 0.5], np.float32)).count_value(np.float64(0.1)), 0, "I32"),
        (lambda: PyExpr(np.array([0.1, 0.5], np.float32)) + np.float64(0.1), np.float32([0.1, 0.5]) + np.float64(0.1), "F64"),
        # integers beyond 32 bits keep every digit
        (lambda: PyExpr(np.array([2**60, 2**60 + 1])) == 2**60 + 1, [False, True], "Bool"),
        (lambda: PyExpr(np.array([2**60, 2**60 + 1])) - 2**60, [0, 1], "I64"),
        (lambda: PyExpr(np.array([2**60, 2**60 + 1])) - np.int64(2**60), [0, 1], "I64"),
        (lambda: 2**60 + 1 - PyExpr(np.array([2**60, 2**60 + 1])), [1, 0], "I64"),
        (lambda: PyExpr(np.array([2**60, 2**60 + 1])).count_value(2**60 + 1), 1, "I32"),
        (lambda: PyExpr(np.array([1, 2], np.int32)) + 2**40, [2**40 + 1, 2**40 + 2], "I64"),
        (lambda: PyExpr(np.array([1, 2], np.int32)) + 2**70, [2.0**70, 2.0**70], "F64"),
        # arrays against arrays keep the exact common type
        (lambda: PyExpr(np.array([1], np.int32)) < np.array([2**32]), [True], "Bool"),
        (lambda: PyExpr(np.array([1], np.int32)) < np.int64(2**32), [True], "Bool"),
        (lambda: PyExpr(np.array([1, 2], np.int32)) + 2.7, [3.7, 4.7], "F64"),
        (lambda: PyExpr(np.array([2**53 + 1])) == 2.0**53, [False], "Bool"),
    ],
    ids=range(20),
)
def test_documented_cases(expr, want, dtype):
    got = expr().eval()
    assert got.dtype == dtype
    np.testing.assert_array_equal(got.view, want)


@pytest.mark.parametrize("op", ARITH + COMPARE, ids=lambda f: f.__name__)
def test_python_float_against_float32_in_every_layout(op):
    a = rng.normal(0, 1, (4, 6)).astype(np.float32)
    a[rng.random(a.shape) < 0.3] = np.float32(0.1)
    a[0, 0] = np.nan
    want = quiet(lambda: op(a, 0.1))
    for la in layouts(a).values():
        got = op(PyExpr(la), 0.1).eval()
        assert got.dtype == NAMES[want.dtype]
        np.testing.assert_array_equal(got.view, want)
    counts = PyExpr(a).count_value(0.1, axis=1).value()
    np.testing.assert_array_equal(counts, (a == 0.1).sum(axis=1))


@pytest.mark.parametrize(
    "obj, dtype, value",
    [(2**31 - 1, "I32", 2**31 - 1), (-(2**31), "I32", -(2**31)), (2**31, "I64", 2**31), (-(2**31) - 1, "I64", -(2**31) - 1),
     (2**63 - 1, "I64", 2**63 - 1), (-(2**63), "I64", -(2**63)), (2**63, "F64", 2.0**63), (np.int64(2**40), "I64", 2**40),
     (np.int64(7), "I32", 7)],
    ids=repr,
)
def test_integers_take_the_narrowest_type_that_holds_them(obj, dtype, value):
    e = PyExpr(obj).eval()
    assert e.dtype == dtype
    assert e.value() == value and type(e.value()) is type(value)


# ---------------------------------------------------------------- nullable operands

NULLABLE = [[1.5, None, -2.25, 4.0], [1, None, -4, 2**40], [None, None, None, None], [3, 0, None, -1]]


def with_nan(items):
    return np.array([np.nan if v is None else v for v in items], dtype=np.float64)


def others(n):
    return [1, 2, -3, 0.5, 2.0, np.array([2, 0, -1, 3], np.int32)[:n], np.array([1.5, np.nan, 0.0, 2.0])[:n],
            np.array([2.0, 1.0, np.nan, 0.5], np.float32)[:n], np.array([7, -2, 0, 2**40])[:n]]


@pytest.mark.parametrize("items", NULLABLE, ids=repr)
def test_nullable_operands_meet_in_a_type_that_holds_both(items):
    ref = with_nan(items)
    for other in others(len(items)):
        for op in ARITH + COMPARE:
            for flip in (False, True):
                other_ref = other.astype(np.float64) if isinstance(other, np.ndarray) else other
                want = quiet(lambda: op(other_ref, ref) if flip else op(ref, other_ref))
                e = PyExpr(list(items))
                got = quiet(lambda: (op(other, e) if flip else op(e, other)).eval())
                assert got.dtype == NAMES[want.dtype], (op.__name__, flip, other)
                np.testing.assert_array_equal(got.view, want, err_msg=f"{op.__name__} flip={flip} {other!r}")


@pytest.mark.parametrize("left", NULLABLE[:2], ids=repr)
@pytest.mark.parametrize("right", NULLABLE, ids=repr)
def test_two_nullable_operands(left, right):
    for op in ARITH + COMPARE:
        want = quiet(lambda: op(with_nan(left), with_nan(right)))
        got = op(PyExpr(list(left)), PyExpr(list(right))).eval()
        assert got.dtype == NAMES[want.dtype]
        np.testing.assert_array_equal(got.view, want, err_msg=op.__name__)


@pytest.mark.parametrize("items", NULLABLE, ids=repr)
@pytest.mark.parametrize("exponent", [2, 3, 0, 0.5, 2.0, -1.5], ids=repr)
def test_nullable_bases_in_power(items, exponent):
    want = quiet(lambda: with_nan(items) ** exponent)
    got = quiet(lambda: (PyExpr(list(items)) ** exponent).eval())
    assert got.dtype == "F64"
    np.testing.assert_allclose(got.view, want, rtol=1e-15)


def test_nullable_exponents_in_power():
    base = np.array([2.0, 3.0, 0.5, -1.0])
    for items in NULLABLE:
        for b in (base, base.astype(np.int64)):
            got = quiet(lambda: (PyExpr(b) ** PyExpr(list(items))).eval())
            want = quiet(lambda: b.astype(np.float64) ** with_nan(items))
            assert got.dtype == "F64"
            np.testing.assert_allclose(got.view, want, rtol=1e-15)


@pytest.mark.parametrize(
    "base, exponent",
    [(np.float32, 0.5), (np.float32, 2), (np.float32, -1.5), (np.float64, 0.5), (np.int32, 2), (np.int64, 3),
     (np.int32, 0.5), (np.int64, 2.0)],
    ids=repr,
)
def test_python_number_exponents_follow_numpy(base, exponent):
    # but for a float power of an F32 base, which is F64 (numpy: float32)
    a = np.abs(sample(base)[:10]) if np.dtype(base).kind == "f" else np.arange(-4, 6).astype(base)
    widen = base == np.float32 and isinstance(exponent, float)
    want = quiet(lambda: (a.astype(np.float64) if widen else a) ** exponent)
    got = quiet(lambda: (PyExpr(a) ** exponent).eval())
    assert got.dtype == NAMES[want.dtype]
    np.testing.assert_allclose(got.view, want, rtol=1e-6 if want.dtype == np.float32 else 1e-15)


# ---------------------------------------------------------------- Usize operands

def usize(a):
    """A uint64 array reaches vornix as Usize through an int64 view."""
    return PyExpr(np.asarray(a, np.uint64).view(np.int64)).cast("usize")


def usize_sample(n=40):
    a = rng.integers(0, 50, n).astype(np.uint64)
    a[:6] = [0, 1, 2**31, 2**40 + 3, 2**63 + 5, 2**64 - 1]
    return rng.permutation(a)


# A Python integer used to meet Usize as an I32 number, which made the row I32
# and cut every index to its low 32 bits (2**40 + 1 became 1), and one past
# I64 as a float (u == 2**64 - 1 was False for the largest index).  A
# non-negative one that fits 64 bits meets Usize as Usize (numpy's uint64 rule:
# wrapping arithmetic); a negative one, which numpy refuses, meets it in the
# I64 row; one past 64 bits is a float.
@pytest.mark.parametrize("number", [0, 1, 7, True, 2**31, 2**40, 2**63 - 1, 2**63, 2**63 + 1, 2**64 - 1, 2**64,
                                    -1, -(2**40)], ids=repr)
def test_python_integers_against_usize(number):
    a = usize_sample()
    for op in (operator.add, operator.sub, operator.mul):
        for flip in (False, True):
            got = (op(number, usize(a)) if flip else op(usize(a), number)).eval()
            if number >= 2**64:
                # past 64 bits a Python integer is a float, and the row is F64
                f, x = float(number), a.astype(np.float64)
                want = quiet(lambda: op(f, x) if flip else op(x, f))
                assert got.dtype == "F64", (op.__name__, flip)
            elif number >= 0:
                n = np.uint64(number)
                want = quiet(lambda: op(n, a) if flip else op(a, n))
                assert got.dtype == "Usize", (op.__name__, flip)
            else:
                s = a.view(np.int64)
                want = quiet(lambda: op(np.int64(number), s) if flip else op(s, np.int64(number)))
                assert got.dtype == "I64", (op.__name__, flip)
            np.testing.assert_array_equal(np.asarray(got.view).view(want.dtype), want, err_msg=f"{op.__name__} {flip}")
    for flip in (False, True):
        want = quiet(lambda: a.astype(np.float64) / number if not flip else number / a.astype(np.float64))
        got = (number / usize(a) if flip else usize(a) / number).eval()
        assert got.dtype == "F64"
        np.testing.assert_array_equal(got.view, want)
    # comparisons and counting are exact either way
    for op in COMPARE:
        want = np.array([op(int(x), int(number)) for x in a])
        np.testing.assert_array_equal(op(usize(a), number).eval().view, want, err_msg=op.__name__)
        np.testing.assert_array_equal(op(number, usize(a)).eval().view, [op(int(number), int(x)) for x in a])
    assert usize(a).count_value(number).value() == sum(int(x) == int(number) for x in a)


def test_usize_powers_with_python_exponents():
    a = usize_sample()
    for exponent in (0, 1, 2, 3, 63, 64):
        got = (usize(a) ** exponent).eval()
        assert got.dtype == "Usize"
        np.testing.assert_array_equal(np.asarray(got.view).view(np.uint64),
                                      [pow(int(x), exponent, 2**64) for x in a])
