"""Operators, comparisons, attribute reads and the class call of PyExpr dispatch
exactly as Python's generic slots do: every outcome (the result's type, element
type, values and name, or the exception and its message) is that of a model of
CPython's dispatch written with the operands' own methods, on either build, and
no call leaves a reference behind."""
import operator
import sys
import warnings

import numpy as np
import pandas as pd
import pytest

import vornix
from vornix import PyExpr

pytestmark = pytest.mark.filterwarnings("ignore:nanobind")  # the instances whose __init__ never ran

A = np.array([1.0, np.nan, 3.0, -2.0])
B = np.array([2.0, 1.0, np.inf, 4.0])
M = np.arange(4.0).reshape(2, 2)


class Sub(PyExpr):
    pass


class SubOwn(PyExpr):
    """A subclass with reflected methods and comparisons of its own."""

    def __radd__(self, other):
        return "SubOwn.__radd__"

    def __rsub__(self, other):
        return NotImplemented

    def __rtruediv__(self, other):
        return "SubOwn.__rtruediv__"

    def __rpow__(self, other):
        return "SubOwn.__rpow__"

    def __gt__(self, other):
        return "SubOwn.__gt__"

    def __lt__(self, other):
        return NotImplemented


class Declines:
    def __add__(self, other):
        return NotImplemented

    def __radd__(self, other):
        return "Declines.__radd__"

    def __rsub__(self, other):
        return "Declines.__rsub__"

    def __lt__(self, other):
        return "Declines.__lt__"

    def __gt__(self, other):
        return "Declines.__gt__"


class Raises:
    def __radd__(self, other):
        raise KeyError("radd")

    def __eq__(self, other):
        raise KeyError("eq")

    __hash__ = None


class Defers:
    """Declines numpy's element loop, takes the reflected subtraction."""

    __array_ufunc__ = None

    def __rsub__(self, other):
        return "Defers.__rsub__"


def raw():
    return PyExpr.__new__(PyExpr)


OPERANDS = {
    "expr": lambda: PyExpr(A, "a"), "named sub": lambda: Sub(B, "s"), "sub own": lambda: SubOwn(B),
    "raw": raw, "raw sub": lambda: Sub.__new__(Sub), "ndarray": lambda: B, "matrix": lambda: M,
    "0-d array": lambda: np.array(2.0), "np.float64": lambda: np.float64(2.5), "np.int32": lambda: np.int32(3),
    "np.uint64": lambda: np.uint64(7), "series": lambda: pd.Series(B), "frame": lambda: pd.DataFrame({"x": B}),
    "int": lambda: 3, "big int": lambda: 2 ** 70, "float": lambda: -1.5, "bool": lambda: True, "None": lambda: None,
    "object": object, "declines": Declines, "raises": Raises, "defers": Defers, "list": lambda: [1.0, 2.0, 3.0, 4.0],
    "str": lambda: "s", "complex": lambda: 1j,
}
BINARY = {"+": ("__add__", "__radd__"), "-": ("__sub__", "__rsub__"), "*": ("__mul__", "__rmul__"),
          "/": ("__truediv__", "__rtruediv__"), "@": ("__matmul__", "__rmatmul__"), "&": ("__and__", "__rand__"),
          "|": ("__or__", "__ror__"), "//": ("__floordiv__", "__rfloordiv__"), "**": ("__pow__", "__rpow__")}
FUNCS = {"+": operator.add, "-": operator.sub, "*": operator.mul, "/": operator.truediv, "@": operator.matmul,
         "&": operator.and_, "|": operator.or_, "//": operator.floordiv, "**": operator.pow}
INPLACE = {"+": ("__iadd__", operator.iadd), "-": ("__isub__", operator.isub), "*": ("__imul__", operator.imul),
           "/": ("__itruediv__", operator.itruediv), "@": ("__imatmul__", operator.imatmul),
           "&": ("__iand__", operator.iand)}
COMPARE = {"<": ("__lt__", "__gt__", operator.lt), "<=": ("__le__", "__ge__", operator.le),
           "==": ("__eq__", "__eq__", operator.eq), "!=": ("__ne__", "__ne__", operator.ne),
           ">": ("__gt__", "__lt__", operator.gt), ">=": ("__ge__", "__le__", operator.ge)}
SIDES = ("expr", "named sub", "sub own", "raw", "raw sub")


# ---------------------------------------------------------------- the model

def type_attr(tp, name):
    """What Python's look-up of a special method finds: the type's, never the instance's."""
    for k in tp.__mro__:
        if name in vars(k):
            return vars(k)[name]
    return None


def call_special(obj, name, other):
    f = type_attr(type(obj), name)
    if f is None:
        return NotImplemented
    return f(obj, other)


def class_name_in_messages():
    """PyExpr's name as Python's messages give it (the stable-ABI build's names its module)."""
    try:
        divmod(PyExpr(A), None)
    except TypeError as e:
        return str(e).split("'")[1]


def type_name(tp):
    """The type's name as Python's messages give it (the module too for a static type)."""
    if tp is PyExpr:
        return class_name_in_messages()
    if tp.__flags__ & (1 << 9) or tp.__module__ == "builtins":  # a heap type, or a builtin one
        return tp.__name__
    return f"{tp.__module__}.{tp.__qualname__}"


SEQUENCES = (list, tuple, str)  # their + and * are the sequence's, asked after the number slots


def model_binary(symbol, a, b):
    name, rname = BINARY[symbol]
    ta, tb = type(a), type(b)
    if ta in SEQUENCES and symbol in ("+", "*"):
        r = call_special(b, rname, a)
        if r is not NotImplemented:
            return r
        return FUNCS[symbol](a, b)  # the sequence's own refusal
    reflected_first = ta is not tb and issubclass(tb, ta) and type_attr(tb, rname) is not type_attr(ta, rname)
    if reflected_first:
        r = call_special(b, rname, a)
        if r is not NotImplemented:
            return r
    r = call_special(a, name, b)
    if r is not NotImplemented:
        return r
    if ta is not tb and not reflected_first:
        r = call_special(b, rname, a)
        if r is not NotImplemented:
            return r
    shown = "** or pow()" if symbol == "**" else symbol
    raise TypeError(f"unsupported operand type(s) for {shown}: '{type_name(ta)}' and '{type_name(tb)}'")


def model_inplace(symbol, a, b):
    r = call_special(a, INPLACE[symbol][0], b)
    if r is not NotImplemented:
        return r
    try:
        return model_binary(symbol, a, b)
    except TypeError as e:
        raise TypeError(str(e).replace(f"for {symbol}:", f"for {symbol}=:", 1)) from None


def model_compare(symbol, a, b):
    name, swapped, _ = COMPARE[symbol]
    ta, tb = type(a), type(b)
    reversed_first = ta is not tb and issubclass(tb, ta)
    if reversed_first:
        r = call_special(b, swapped, a)
        if r is not NotImplemented:
            return r
    r = call_special(a, name, b)
    if r is not NotImplemented:
        return r
    if not reversed_first:
        r = call_special(b, swapped, a)
        if r is not NotImplemented:
            return r
    if symbol in ("==", "!="):
        return (a is b) == (symbol == "==")
    raise TypeError(f"'{symbol}' not supported between instances of '{type_name(ta)}' and '{type_name(tb)}'")


def model_getattr(obj, name):
    try:
        return object.__getattribute__(obj, name)
    except AttributeError:
        hook = type_attr(type(obj), "__getattr__")
        if hook is None:
            raise
        return hook(obj, name)


def outcome(call):
    """What a call gives, as text: the exception and its message, or the result."""
    try:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            r = call()
    except Exception as e:
        return f"{type(e).__name__}: {e}"
    if isinstance(r, PyExpr):
        try:
            return f"{type(r).__name__} {r.name!r} {r.dtype} {r.eval().view.tolist()!r}"
        except Exception as e:
            return f"{type(r).__name__} unevaluated {type(e).__name__}: {e}"
    if isinstance(r, np.ndarray):
        return f"ndarray {r.dtype} {r.tolist()!r}"
    if isinstance(r, (pd.Series, pd.DataFrame)):
        return f"{type(r).__name__} {r.to_dict()!r}"
    if callable(r) and hasattr(r, "func"):  # a registered function bound to its receiver
        return f"{type(r).__name__} of {r.func.__name__} {len(r.args)} {type(r.args[0]).__name__}"
    # (a method reads as a builtin method by its __class__, as isinstance sees it, whatever object holds it)
    return f"{r.__class__.__name__} {r!r}"


def pairs():
    for left in OPERANDS:
        for right in OPERANDS:
            if left in SIDES or right in SIDES:
                yield left, right


# ---------------------------------------------------------------- operators

@pytest.mark.parametrize("symbol", list(BINARY))
def test_binary_operators_dispatch_as_pythons_slots(symbol):
    for left, right in pairs():
        got = outcome(lambda: FUNCS[symbol](OPERANDS[left](), OPERANDS[right]()))
        want = outcome(lambda: model_binary(symbol, OPERANDS[left](), OPERANDS[right]()))
        assert got == want, (left, symbol, right)


def model_power_with_modulus(a, b, m):
    # Python's three-argument power asks the left operand's __pow__ alone: there is no reflected form
    f = type_attr(type(a), "__pow__")
    if f is not None:
        r = f(a, b, m)
        if r is not NotImplemented:
            return r
    names = ", ".join(f"'{type_name(type(x))}'" for x in (a, b, m))
    raise TypeError(f"unsupported operand type(s) for ** or pow(): {names}")


def test_power_with_a_modulus_dispatches_as_pythons_slot():
    kinds = [*SIDES, "ndarray", "int"]  # (a float asked as the right operand refuses any modulus itself)
    for left in kinds:
        for right in kinds:
            for mod in ("int", "expr", "raw"):
                if left in SIDES or right in SIDES or mod in SIDES:
                    got = outcome(lambda: pow(OPERANDS[left](), OPERANDS[right](), OPERANDS[mod]()))
                    want = outcome(lambda: model_power_with_modulus(OPERANDS[left](), OPERANDS[right](), OPERANDS[mod]()))
                    assert got == want, (left, right, mod)


def test_power_reads_its_exponent_as_written():
    # a PyExpr exponent over an array, a named or evaluated one, Python numbers of every width, numpy scalars
    a = np.array([0.5, 2.0, -3.0, np.nan, np.inf, -0.0, 1.0, 4.0])
    b = np.array([2.0, -1.0, 3.0, 0.0, -0.5, 3.0, np.nan, 0.5])
    evaluated = (PyExpr(b) + 0).eval()
    cases = [(PyExpr(b), b), (PyExpr(b, "b"), b), (evaluated, b), (PyExpr(b) * 1, b), (Sub(b), b), (2, 2.0),
             (-1, -1.0), (0.5, 0.5), (2 ** 40, 2.0 ** 40), (2 ** 64 - 1, 2.0 ** 64), (-(2 ** 70), -(2.0 ** 70)),
             (np.float32(1.5), 1.5), (np.int64(3), 3.0), (True, 1.0), ([1.0, 2.0] * 4, np.array([1.0, 2.0] * 4))]
    for exponent, want in cases:
        with np.errstate(all="ignore"):
            expect = np.power(a, want)
        got = (PyExpr(a) ** exponent).eval().view
        np.testing.assert_allclose(got, expect, rtol=1e-15, atol=0, err_msg=repr(exponent))
    e, x = PyExpr(a), PyExpr(b)
    p = e ** x
    p **= 2  # no in-place form: rebinds to a new expression, e and x untouched
    assert type(p) is PyExpr
    with np.errstate(all="ignore"):
        np.testing.assert_allclose(p.eval().view, np.power(np.power(a, b), 2), rtol=1e-15, atol=0)
    np.testing.assert_array_equal(e.eval().view, a)
    np.testing.assert_array_equal(x.eval().view, b)
    ints = np.array([2, -3, 0, 5], np.int32)
    got = (PyExpr(ints) ** 3).eval().view
    assert got.dtype == np.int32 and np.array_equal(got, ints ** 3)


@pytest.mark.parametrize("symbol", list(INPLACE))
def test_in_place_operators_dispatch_as_pythons_slots(symbol):
    # (a sequence on the left repeats or concatenates before any number slot is asked)
    for left, right in pairs():
        if left not in SIDES:
            continue
        got = outcome(lambda: INPLACE[symbol][1](OPERANDS[left](), OPERANDS[right]()))
        want = outcome(lambda: model_inplace(symbol, OPERANDS[left](), OPERANDS[right]()))
        assert got == want, (left, symbol + "=", right)


@pytest.mark.parametrize("symbol", list(COMPARE))
def test_comparisons_dispatch_as_pythons_slots(symbol):
    for left, right in pairs():
        got = outcome(lambda: COMPARE[symbol][2](OPERANDS[left](), OPERANDS[right]()))
        want = outcome(lambda: model_compare(symbol, OPERANDS[left](), OPERANDS[right]()))
        assert got == want, (left, symbol, right)



UNARY = {"-": ("__neg__", operator.neg), "~": ("__invert__", operator.invert)}


class SubUnary(PyExpr):
    """A subclass with unary methods of its own."""

    def __neg__(self):
        return "SubUnary.__neg__"

    def __invert__(self):
        return NotImplemented


def model_unary(symbol, a):
    f = type_attr(type(a), UNARY[symbol][0])
    if f is None:
        raise TypeError(f"bad operand type for unary {symbol}: '{type_name(type(a))}'")
    return f(a)


@pytest.mark.parametrize("symbol", list(UNARY))
def test_unary_operators_dispatch_as_pythons_slots(symbol):
    receivers = {**{k: OPERANDS[k] for k in SIDES}, "sub unary": lambda: SubUnary(A),
                 "bool": lambda: PyExpr(A > 0, "m"), "int": lambda: PyExpr(np.array([1, -2, 0], np.int32)),
                 "texts": lambda: PyExpr(["a", "b"]), "dates": lambda: PyExpr(np.array(["2020-01-01"], "M8[D]"))}
    for name, make in receivers.items():
        got = outcome(lambda: UNARY[symbol][1](make()))
        want = outcome(lambda: model_unary(symbol, make()))
        assert got == want, (symbol, name)


@pytest.mark.parametrize("layout", ["C", "F", "strided", "reversed"])
def test_unary_operators_give_numpys_values(layout):
    rs = np.random.default_rng(5)
    a = rs.normal(size=(40, 6))
    a.flat[::7] = np.nan
    a.flat[1::11] = np.inf
    a.flat[2::13] = -np.inf
    a.flat[3::17] = -0.0
    a.flat[4::19] = 5e-324
    m = rs.random((40, 6)) < 0.5
    views = {"C": lambda x: x, "F": np.asfortranarray, "strided": lambda x: np.repeat(x, 2, axis=0)[::2],
             "reversed": lambda x: np.ascontiguousarray(x[::-1, ::-1])[::-1, ::-1]}
    a, m = views[layout](a), views[layout](m)
    neg = (-PyExpr(a)).eval().view
    assert neg.dtype == np.float64 and np.array_equal(np.signbit(neg), np.signbit(-a))
    np.testing.assert_array_equal(neg, -a)
    assert np.array_equal((~PyExpr(m)).eval().view, ~m)
    assert np.array_equal((~~PyExpr(m)).eval().view, m)
    np.testing.assert_array_equal((-PyExpr(m.astype(np.int32))).eval().view, -m.astype(np.int32))

def test_chained_and_reflected_comparisons_and_values():
    e = PyExpr(A)
    # a chain asks for the truth of its first link, as `and` does
    assert outcome(lambda: 0 < e < 2) == outcome(lambda: (0 < e) and (e < 2))
    assert outcome(lambda: e < 2 < e) == outcome(lambda: (e < 2) and (2 < e))
    cases = [
        (lambda: e < 2, A < 2), (lambda: 2 > e, A < 2), (lambda: B >= e, B >= A), (lambda: e != np.float64(3), A != 3),
        (lambda: pd.Series(B) <= e, B <= A), (lambda: e == Sub(B), A == B), (lambda: Sub(B) < e, B < A),
        (lambda: 1.5 - e, 1.5 - A), (lambda: np.int32(3) / e, 3 / A), (lambda: M.T @ PyExpr(M), M.T @ M),
        (lambda: [1.0, 2.0, 3.0, 4.0] - e, np.array([1.0, 2.0, 3.0, 4.0]) - A), (lambda: e - Sub(B), A - B),
        (lambda: Sub(B) / e, B / A),
    ]
    for build, want in cases:
        got = build()
        assert type(got) is PyExpr
        np.testing.assert_array_equal(got.eval().view, want)


# ---------------------------------------------------------------- attributes

NAMES = ["dtype", "eval", "sum", "registered_probe", "no_such_name", "__class__", "__dict__", "__weakref__",
         "_private", "__len__", "__foo__"]


@pytest.fixture(scope="module")
def registered():
    vornix.expr_register("registered_probe", lambda self, k=1: self + k)
    return "registered_probe"


@pytest.mark.parametrize("receiver", ["expr", "named sub", "raw", "raw sub"])
def test_attribute_reads_as_pythons_hook(registered, receiver):
    class Text(str):
        pass

    for name in NAMES + [Text("registered_probe"), Text("dtype"), "a" + chr(0xDC80), "a\x00b"]:
        obj = OPERANDS[receiver]()
        assert outcome(lambda: getattr(obj, name)) == outcome(lambda: model_getattr(obj, name)), name
        want = outcome(lambda: model_getattr(obj, name))
        has = outcome(lambda: hasattr(obj, name))
        if want.startswith("AttributeError"):
            assert has == "bool False", name
        elif not want.split(":")[0].endswith("Error"):
            assert has == "bool True", name
        else:
            assert has == want, name
    e = OPERANDS[receiver]()
    assert outcome(lambda: getattr(e, 3)) == "TypeError: attribute name must be string, not 'int'"


def test_registered_functions_are_bound_to_their_receiver(registered):
    for make in (lambda: PyExpr(A), lambda: Sub(A)):
        e = make()
        np.testing.assert_array_equal(e.registered_probe(2).eval().view, A + 2)
        assert e.registered_probe.args[0] is e


def test_setting_and_deleting_attributes(registered):
    for make in (lambda: PyExpr(A), raw):
        e = make()
        for name in ("x", "dtype", "registered_probe", "eval"):
            assert outcome(lambda: setattr(e, name, 1)) == outcome(lambda: object.__setattr__(e, name, 1)), name
            assert outcome(lambda: delattr(e, name)) == outcome(lambda: object.__delattr__(e, name)), name
    s = Sub(A)
    s.x = 5
    assert s.x == 5 and getattr(s, "x") == 5
    del s.x
    assert outcome(lambda: s.x) == outcome(lambda: model_getattr(s, "x"))


# ---------------------------------------------------------------- the class call

def test_class_call_forms_give_what_init_gives():
    """PyExpr(obj) is made in the class's own call; every form gives what
    allocating the instance and calling __init__ gives."""

    def via_init(cls, *args, **kwargs):
        obj = cls.__new__(cls)
        cls.__init__(obj, *args, **kwargs)
        return obj

    forms = [
        ((A,), {}), ((), {"expr": A}), ((), {}), ((1, None, False, 4), {}), ((1,), {"nm": "x"}), ((object(),), {}),
        ((1j,), {}), ((raw(),), {}), ((PyExpr(A, "p"),), {}), ((A, 3), {}), ((A,), {"copy": 1}),
        ((A,), {"expr": A}), ((None,), {}), (("text",), {}), (([1, 2],), {}), ((range(10 ** 20),), {}),
        ((A, "n", True), {}), ((3,), {}), ((2 ** 70,), {}), ((np.float32(1.5),), {}),
    ]
    for cls in (PyExpr, Sub):
        for args, kwargs in forms:
            got = outcome(lambda: cls(*args, **kwargs))
            want = outcome(lambda: via_init(cls, *args, **kwargs))
            # nanobind names the function it matched: __init__ in both
            assert got == want, (cls.__name__, args, kwargs)


# ---------------------------------------------------------------- references

def leaked_references(objects, run, times=20):
    run()  # (a first call may fill a cache of its own)
    before = [sys.getrefcount(o) for o in objects]
    for _ in range(times):
        run()
    after = [sys.getrefcount(o) for o in objects]
    return [a - b for a, b in zip(after, before)]


def test_no_references_left_behind(registered):
    e, s = PyExpr(A), Sub(B)
    operands = [B, M, np.float64(2.5), 1.5, 12345678, pd.Series(B), Declines(), object(), None, [1.0, 2.0, 3.0, 4.0]]
    r = raw()
    name = "registered_probe"
    missing = "no_such_name"

    def swallow(f):
        def run():
            try:
                f()
            except Exception:
                pass
        return run

    for other in operands:
        for f in (*FUNCS.values(), *(c[2] for c in COMPARE.values())):
            for a, b in ((e, other), (other, e), (s, other), (other, s)):
                assert leaked_references([e, s, other], swallow(lambda: f(a, b))) == [0, 0, 0], (f, type(other))
    for f in (operator.add, operator.sub, operator.truediv, operator.matmul, operator.lt, operator.eq):
        for a, b in ((e, r), (r, e), (r, r), (e, s), (s, e)):
            assert leaked_references([e, s, r], swallow(lambda: f(a, b))) == [0, 0, 0], f
    for obj in (e, s, r):
        for n in (name, missing, "dtype", "eval"):
            assert leaked_references([obj, n], swallow(lambda: getattr(obj, n))) == [0, 0], n
            assert leaked_references([obj, n], swallow(lambda: hasattr(obj, n))) == [0, 0], n
    for arg in (A, 3, 1.5, object(), r, e, None, "x"):
        assert leaked_references([arg], swallow(lambda: PyExpr(arg))) == [0], type(arg)
        assert leaked_references([arg], swallow(lambda: PyExpr(arg, name="n"))) == [0], type(arg)
        assert leaked_references([arg], swallow(lambda: Sub(arg))) == [0], type(arg)
