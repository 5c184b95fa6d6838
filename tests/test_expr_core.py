"""Wrapping Python objects, evaluating, and reading results back."""
import enum
import gc
import os
import resource
import warnings

import numpy as np
import pandas as pd
import pytest

import vornix
from vornix import PyExpr

from conftest import layouts


# ---------------------------------------------------------------- conversions in

@pytest.mark.parametrize(
    "obj, dtype, value",
    [
        (True, "I32", 1),
        (7, "I32", 7),
        (2**40, "I64", 2**40),
        (2**70, "F64", float(2**70)),
        (1.5, "F64", 1.5),
        ("a", "String", "a"),
        ([True, False], "Bool", [True, False]),
        ([1, True], "I64", [1, 1]),
        ([1, 2.5], "F64", [1.0, 2.5]),
        ((1, 2), "I64", [1, 2]),
        (b"ab", "I64", [97, 98]),
        ([2**70], "F64", [float(2**70)]),
        (["x", "y"], "String", ["x", "y"]),
        ([], "Bool", []),
        (range(3), "I64", [0, 1, 2]),
        (np.array([1, 2], dtype=np.int8), "I64", [1, 2]),
        (np.array([1.5], dtype=np.float16), "F64", [1.5]),
        (np.array(5.0), "F64", 5.0),
        # numpy's booleans count as booleans, as Python's do
        (np.True_, "I32", 1),
        (np.False_, "I32", 0),
        ([np.True_, np.False_], "Bool", [True, False]),
        ([2, np.True_], "I64", [2, 1]),
        ([np.False_, 0.5], "F64", [0.0, 0.5]),
        # numpy's time scalars in a list stay objects, never counts in their unit
        ([np.datetime64("2020-01-01T00:00", "ns")], "Object", [np.datetime64("2020-01-01T00:00", "ns")]),
        ([np.timedelta64(5, "ns"), 1], "Object", [np.timedelta64(5, "ns"), 1]),
    ],
)
def test_python_values_become_typed_arrays(obj, dtype, value):
    e = PyExpr(obj)
    assert e.dtype == dtype
    got = e.value()
    if isinstance(value, list):
        assert got.tolist() == value
    else:
        assert got == value


# Elements by kind, for lists that mix them at random; the list's element type
# is the first of the kinds below that takes every element.
class _Level(enum.IntEnum):
    HIGH = 3


class _Hertz(float):
    pass


class _Word(str):
    pass


LIST_ELEMENTS = {
    "bool": [True, False, np.True_, np.False_],
    "int": [0, -5, 2**40, -(2**63), 2**63 - 1, 2**53 + 1, np.int8(3), np.int64(-7), np.uint32(9), _Level.HIGH],
    "missing": [None, pd.NA, pd.NaT],
    "float": [1.5, float("nan"), float("inf"), np.float32(0.25), np.float64(-2.0), 2**63, 2**70, _Hertz(0.75)],
    "str": ["a", "", "é", np.str_("z"), _Word("w")],
    "other": [object, (1,), b"x", np.datetime64("2020-01-01", "ns")],
}
LIST_TYPES = [("Bool", {"bool"}), ("I64", {"bool", "int"}), ("OptI64", {"bool", "int", "missing"}),
              ("F64", {"bool", "int", "float"}), ("OptF64", {"bool", "int", "float", "missing"}),
              ("String", {"str"})]


def test_mixed_lists_take_the_first_element_type_that_holds_every_element():
    rng = np.random.default_rng(8)
    kinds = list(LIST_ELEMENTS)
    for _ in range(1500):
        picked = rng.choice(kinds, size=int(rng.integers(1, 3)))
        items = [(k, LIST_ELEMENTS[k][int(rng.integers(len(LIST_ELEMENTS[k])))])
                 for k in rng.choice(picked, size=int(rng.integers(0, 6)))]
        present = {k for k, _ in items}
        want = next((t for t, allowed in LIST_TYPES if present <= allowed), "Object")
        e = PyExpr([x for _, x in items] if rng.random() < 0.5 else tuple(x for _, x in items))
        assert e.dtype == want, items
        got = e.value().tolist()
        if want == "String":
            assert got == [str(x) for _, x in items]
        elif want == "Object":
            assert all(g is (None if k == "missing" else x) or g == x for g, (k, x) in zip(got, items)), items
        else:
            ref = [np.nan if k == "missing" else float(x) for k, x in items]
            np.testing.assert_array_equal(np.asarray(got, dtype=float), ref, err_msg=str(items))


def test_nullable_and_object_lists():
    assert PyExpr([1, None]).dtype == "OptI64"
    assert PyExpr([None, None]).dtype == "OptI64"
    assert PyExpr([1.5, None]).dtype == "OptF64"
    e = PyExpr(["a", None])
    assert e.dtype == "Object"
    assert e.value().tolist() == ["a", None]
    assert PyExpr([[1, 2], [3]]).dtype == "Object"  # ragged lists stay objects


@pytest.mark.parametrize(
    "obj", [None, {}, {1: 2}, 1 + 2j, {1, 2}, object(), np.timedelta64(5, "ns"), np.timedelta64(5, "s"),
            np.timedelta64("NaT", "s")])
def test_unsupported_objects_raise_value_error(obj):
    with pytest.raises(ValueError, match=r"^Not support this type of Pyobject <class '"):
        PyExpr(obj)


@pytest.mark.parametrize("unit", ["D", "h", "s", "ms", "us", "ns"])
def test_numpy_datetime_scalars_are_date_times_in_every_unit(unit):
    rng = np.random.default_rng(5)
    counts = np.array([0, -1, 1234567, int(rng.integers(-10**6, 10**6))])
    a = np.concatenate([(counts * {"D": 1, "h": 1, "s": 10**4}.get(unit, 10**7)).astype(f"M8[{unit}]"),
                        np.array(["NaT"], dtype=f"M8[{unit}]")])
    for x in a:
        e = PyExpr(x)
        assert e.dtype == "DateTime" and e.base_type == "Owned Array"
        want = x.astype("M8[us]").item()  # datetime.datetime, or None for NaT
        assert e.value() == want and e.view == want
        np.testing.assert_array_equal(vornix.full([2], x).value(), np.array([x, x]).astype("M8[us]"))
    with warnings.catch_warnings():  # numpy deprecates NaT without a unit
        warnings.simplefilter("ignore", DeprecationWarning)
        try:
            generic_nat = np.datetime64("NaT")
        except (TypeError, ValueError):
            generic_nat = None
    if generic_nat is not None:
        assert PyExpr(generic_nat).value() is None
    # an operand in the element type of the array it meets, not a count in its unit
    arr = a[rng.permutation(len(a))]
    for x in a[:-1]:
        np.testing.assert_array_equal((PyExpr(arr) > x).value(), arr > x)
        np.testing.assert_array_equal((PyExpr(arr) == x).value(), arr == x)


# numpy arrays of dtypes no element type holds: element by element, in their own shape
@pytest.mark.parametrize(
    "a, dtype",
    [
        (np.array("ab"), "String"),
        (np.array([["a", "bc"], ["d", "é"]]), "String"),
        (np.asfortranarray(np.array([["a", "bc", "x"], ["d", "é", "y"]])), "String"),
        (np.array([["a", "bc", "x"], ["d", "é", "y"]])[::-1, ::2], "String"),
        (np.zeros((0, 3), dtype="U2"), "String"),
        (np.array([[b"a"], [b"bc"]]), "Object"),
        (np.arange(6).astype("m8[s]").reshape(2, 3), "Object"),
        (np.array(np.timedelta64(3, "ms")), "Object"),
        (np.zeros((2, 2), dtype=[("a", "f8"), ("b", "i4")]), "Object"),
    ],
)
def test_other_numpy_dtypes_keep_their_shape(a, dtype):
    e = PyExpr(a)
    assert e.dtype == dtype
    got = np.asarray(e.value())
    assert got.shape == a.shape
    assert list(got.ravel()) == list(a.ravel())


@pytest.mark.parametrize("dtype, vx_dtype", [(">i4", "I32"), (">i8", "I64"), (">f4", "F32"), (">f8", "F64"),
                                              (">i2", "I64"), (">M8[ms]", "DateTime"), (">M8[ns]", "DateTime")])
@pytest.mark.parametrize("layout", ["C", "F", "strided", "reversed", "0-d", "empty"])
def test_byte_swapped_arrays_keep_their_element_type(dtype, vx_dtype, layout):
    rng = np.random.default_rng(11)
    native = np.dtype(dtype).newbyteorder("=")
    if native.kind == "M":
        base = rng.integers(-10**12, 10**12, (6, 5)).astype(native)
        base[rng.random((6, 5)) < 0.3] = np.datetime64("NaT", "s")
    elif native.kind == "f":
        base = rng.normal(0, 1e3, (6, 5)).astype(native)
        base[rng.random((6, 5)) < 0.3] = np.nan
        base[0, 0] = -np.inf
    else:
        info = np.iinfo(native)
        base = rng.integers(info.min, info.max, (6, 5), dtype=native, endpoint=True)
    a = {"C": base, "F": np.asfortranarray(base), "strided": base[::2, 1::2], "reversed": base[::-1, ::-2],
         "0-d": base[1:2, 2].reshape(()), "empty": base[:0]}[layout].astype(dtype)
    e = PyExpr(a)
    assert e.dtype == vx_dtype
    got = e.value(unit="ns") if native.kind == "M" else e.value()
    want = a.astype("M8[ns]") if native.kind == "M" else a.astype(native if vx_dtype != "I64" else np.int64)
    if layout == "0-d":
        want = want.item()
        assert got == want or (got != got and want != want), (got, want)
    else:
        assert got.dtype == want.dtype
        np.testing.assert_array_equal(got, want)


def test_uint64_arrays_are_refused():
    with pytest.raises(ValueError, match="numpy arrays of dtype uint64 are not supported"):
        PyExpr(np.arange(3, dtype=np.uint64))


def test_constructor_argument_errors():
    with pytest.raises(TypeError, match="argument 'copy'"):
        PyExpr(1, copy=1)
    with pytest.raises(TypeError, match="argument 'name'"):
        PyExpr(1, name=3)
    incompatible = "__init__(): incompatible function arguments"
    for call, exc, fragment in [
        (lambda: PyExpr(), TypeError, incompatible),
        (lambda: PyExpr(1, None, False, 4), TypeError, incompatible),
        (lambda: PyExpr(1, nm="x"), TypeError, incompatible),
        (lambda: PyExpr(object()), ValueError, "Not support this type of Pyobject <class 'object'>"),
        (lambda: PyExpr(1 + 2j), ValueError, "complex numbers are not supported"),
        (lambda: PyExpr(range(10**20)), MemoryError, "too long to read"),
    ]:
        with pytest.raises(exc) as info:
            call()
        assert fragment in str(info.value)


@pytest.mark.filterwarnings("ignore:nanobind")  # nanobind warns of the uninitialised instance
def test_operators_with_either_operand_first():
    a = np.array([1.0, np.nan, 3.0, -2.0])
    b = np.array([2.0, 1.0, np.inf, 4.0])
    m = np.arange(4.0).reshape(2, 2)

    class Sub(PyExpr):
        pass

    class Declines:
        def __add__(self, other):
            return NotImplemented

        def __radd__(self, other):
            return "radd"

    cases = [
        (lambda: PyExpr(a) + 1, a + 1),
        (lambda: 1 + PyExpr(a), 1 + a),
        (lambda: 2.5 - PyExpr(a), 2.5 - a),
        (lambda: PyExpr(a) - b, a - b),
        (lambda: b - PyExpr(a), b - a),
        (lambda: np.float64(3) / PyExpr(a), 3 / a),
        (lambda: PyExpr(a) / PyExpr(b), a / b),
        (lambda: Sub(b) - PyExpr(a), b - a),
        (lambda: PyExpr(a) - Sub(b), a - b),
        (lambda: pd.Series(b) - PyExpr(a), b - a),
        (lambda: [1.0, 2.0, 3.0, 4.0] - PyExpr(a), np.array([1.0, 2.0, 3.0, 4.0]) - a),
        (lambda: PyExpr(m) @ m.T, m @ m.T),
        (lambda: m.T @ PyExpr(m), m.T @ m),
        (lambda: PyExpr(a) > 0, a > 0),
        (lambda: 1 < PyExpr(a), 1 < a),
        (lambda: PyExpr(a) <= b, a <= b),
        (lambda: b >= PyExpr(a), b >= a),
        (lambda: np.float64(3) == PyExpr(a), 3 == a),
        (lambda: PyExpr(a) != Sub(b), a != b),
        (lambda: [1.0, 2.0, 3.0, 4.0] != PyExpr(a), np.array([1.0, 2.0, 3.0, 4.0]) != a),
    ]
    for build, want in cases:
        got = build().eval().view
        np.testing.assert_array_equal(got, want)
    # an operand the expression cannot read is refused on either side, not handed to its own methods
    for call in [lambda: PyExpr(a) + Declines(), lambda: Declines() + PyExpr(a)]:
        with pytest.raises(ValueError, match="Not support this type of Pyobject"):
            call()
    raw = PyExpr.__new__(PyExpr)
    for call in [lambda: raw + 1, lambda: 1 - raw, lambda: raw / raw, lambda: PyExpr(a) @ raw, lambda: raw > 1,
                 lambda: 1 == raw, lambda: PyExpr(a) < raw]:
        with pytest.raises(TypeError):
            call()


class _ValueSub(PyExpr):
    pass


VALUE_FORM_CASES = [
    ("float sum", lambda: PyExpr(np.array([1.0, np.nan, -0.0, 2.5])).sum()),
    ("int array", lambda: PyExpr(np.arange(-3, 4)) * 2),
    ("bool array", lambda: PyExpr(np.array([True, False, True])) & np.array([True, True, False])),
    ("2-d reversed", lambda: PyExpr(np.arange(12.0).reshape(3, 4)[::-1, ::-2]) + np.inf),
    ("datetimes", lambda: PyExpr(np.array(["2020-01-02", "NaT"], "M8[s]"))),
    ("subclass", lambda: _ValueSub(np.array([3.0, -np.inf, 1.0])).max()),
    ("unevaluated chain", lambda: PyExpr(np.arange(5.0)).ts_mean(2).shift(1)),
]


@pytest.mark.parametrize("build", [c[1] for c in VALUE_FORM_CASES], ids=[c[0] for c in VALUE_FORM_CASES])
def test_value_without_arguments_is_value_with_its_defaults(build):
    bare, spelled = build().value(), build().value(unit=None, context=None)
    assert type(bare) is type(spelled)
    np.testing.assert_array_equal(bare, spelled)
    if isinstance(bare, np.ndarray):
        assert bare.dtype == spelled.dtype and bare.strides == spelled.strides
    # asked again, the evaluated node gives the same
    e = build()
    first = e.value()
    np.testing.assert_array_equal(e.value(), first)


def test_value_without_arguments_raises_what_the_evaluation_raises():
    for call in [lambda e: e.value(), lambda e: e.value(None, None)]:
        e = PyExpr(np.ones(2)) + np.ones(3)
        with pytest.raises(ValueError, match="shape"):
            call(e)
        with pytest.raises(ValueError, match="shape"):  # the node is left as it was
            call(e)


def test_constructor_forms_agree():
    a = np.array([1.0, np.nan, 3.0])

    class Sub(PyExpr):
        pass

    cases = [
        (lambda: PyExpr(a), PyExpr, None, False),
        (lambda: PyExpr(a, "x"), PyExpr, "x", False),
        (lambda: PyExpr(a, name="y", copy=True), PyExpr, "y", True),
        (lambda: PyExpr(expr=a), PyExpr, None, False),
        (lambda: PyExpr(a, None, True), PyExpr, None, True),
        (lambda: Sub(a), Sub, None, False),
        (lambda: Sub(a, name="s"), Sub, "s", False),
    ]
    for make, cls, name, owned in cases:
        e = make()
        assert type(e) is cls and e.name == name and e.is_owned() is owned
        np.testing.assert_array_equal(e.eval().view, a)
    # wrapping keeps the caller's memory; a copy does not share it
    assert np.shares_memory(PyExpr(a).eval().view, a)
    assert not np.shares_memory(PyExpr(a, copy=True).eval().view, a)


@pytest.mark.parametrize(
    "a",
    [
        np.arange(12.0).reshape(3, 4),
        np.asfortranarray(np.arange(12.0).reshape(3, 4)),
        np.arange(12.0)[::-1],
        np.arange(24.0).reshape(4, 6)[:, ::2],
        np.arange(24.0).reshape(4, 6)[::-2, ::-3],
        np.arange(6, dtype=np.int32).reshape(2, 3).T,
        np.array([True, False, True]),
        np.arange(5, dtype=np.float32),
        np.arange(5, dtype=np.int64),
        np.zeros((0, 3)),
        np.ones((1,) * 60),
    ],
)
def test_numpy_arrays_read_in_place_in_every_layout(a):
    e = PyExpr(a)
    v = e.view
    np.testing.assert_array_equal(v, a)
    assert v.dtype == a.dtype
    assert np.shares_memory(v, a) or a.size == 0
    c = e.value()
    np.testing.assert_array_equal(c, a)
    assert not np.shares_memory(c, a)


def test_view_of_input_sees_later_writes_unless_copied():
    a = np.arange(4.0)
    e, ec = PyExpr(a), PyExpr(a, copy=True)
    a[0] = 100.0
    assert e.value()[0] == 100.0
    assert ec.value()[0] == 0.0
    assert e.base_type == "ViewMut Array" and not e.is_owned()
    assert ec.base_type == "Owned Array" and ec.is_owned()
    a.flags.writeable = False
    assert PyExpr(a).base_type == "View Array"
    assert not PyExpr(a).view.flags.writeable


def test_misaligned_and_byte_swapped_arrays_are_copied():
    raw = np.zeros(8 * 4 + 1, dtype=np.uint8)
    mis = raw[1:].view(np.float64)
    mis[:] = [1.0, 2.0, 3.0, 4.0]
    np.testing.assert_array_equal(PyExpr(mis).value(), [1.0, 2.0, 3.0, 4.0])
    rec = np.zeros(3, dtype=[("a", "i1"), ("b", "<f8")])
    rec["b"] = [1.5, 2.5, 3.5]
    np.testing.assert_array_equal(PyExpr(rec["b"]).value(), [1.5, 2.5, 3.5])
    be = np.array([1.0, 2.0], dtype=">f8")
    np.testing.assert_array_equal(PyExpr(be).value(), [1.0, 2.0])


def test_bool_bytes_other_than_one_read_as_true():
    raw = np.array([0, 1, 2, 255], dtype=np.uint8)
    b = raw.view(np.bool_)
    assert PyExpr(b).value().tolist() == [False, True, True, True]


def test_datetime64_inputs_are_copied_with_nat_missing():
    for unit in ["ms", "us", "ns"]:
        a = np.array(["2020-01-02T03:04:05.123", "NaT", "1969-12-31T23:59:59.999"], dtype=f"M8[{unit}]")
        e = PyExpr(a)
        assert e.dtype == "DateTime" and e.base_type == "Owned Array"
        for out_unit in ["ms", "us", "ns", "MS"]:
            got = e.value(unit=out_unit)
            assert got.dtype == np.dtype(f"M8[{out_unit.lower()}]")
            np.testing.assert_array_equal(got, a.astype(f"M8[{out_unit.lower()}]"))
        assert e.view.dtype == np.dtype("M8[us]")


def test_datetime_unit_errors():
    e = PyExpr(np.array(["2020-01-01"], dtype="M8[ms]"))
    with pytest.raises(ValueError, match="not support datetime unit .*ms, us, ns"):
        e.value(unit="s")
    with pytest.raises(TypeError, match="argument 'unit'"):
        e.value(unit=1)
    far = PyExpr(np.array(["2500-01-01"], dtype="M8[ms]"))
    with pytest.raises(ValueError, match="nanosecond precision"):
        far.value(unit="ns")


def test_pandas_and_polars_inputs():
    s = pd.Series([1.5, None])
    np.testing.assert_array_equal(PyExpr(s).value(), [1.5, np.nan])
    df = pd.DataFrame({"a": [1.0, 2.0], "b": [3.0, 4.0]})
    np.testing.assert_array_equal(PyExpr(df).value(), df.values)

    class MyFrame(pd.DataFrame):
        pass

    np.testing.assert_array_equal(PyExpr(MyFrame(df)).value(), df.values)
    pl = pytest.importorskip("polars")
    np.testing.assert_array_equal(PyExpr(pl.Series([1.0, 2.0])).value(), [1.0, 2.0])


def test_frames_of_other_libraries_are_refused():
    DataFrame = type("DataFrame", (), {"__module__": "mylib.frame"})
    Series = type("Series", (), {"__module__": "other"})
    with pytest.raises(ValueError, match="^DataFrame of module mylib is not supported$"):
        PyExpr(DataFrame())
    with pytest.raises(ValueError, match="^Series of module other is not supported$"):
        PyExpr(Series())


def test_only_real_pyexpr_instances_are_expressions():
    Fake = type("PyExpr", (), {})
    with pytest.raises(ValueError, match="Not support this type"):
        PyExpr(Fake())


def test_sequence_that_changes_length_while_read():
    class Growing:
        def __init__(self):
            self.items = [1.0, 2.0]

        def __len__(self):
            return 1

        def __getitem__(self, i):
            if i >= len(self.items):
                raise IndexError
            if i == 1:
                self.items.append(3.0)
            return self.items[i]

    assert PyExpr(Growing()).value().tolist() == [1.0, 2.0, 3.0]


# ---------------------------------------------------------------- expressions and evaluation

def test_wrapping_an_expression_makes_a_new_node_with_its_name():
    e = PyExpr(np.arange(3.0), name="x")
    f = PyExpr(e)
    assert f.name == "x" and f.step == 0
    g = PyExpr(e, name="y")
    assert g.name == "y" and e.name == "x"
    c = f.copy()
    assert c.step == 1 and f.step == 0 and e.step == 0


@pytest.mark.parametrize(
    "text, shown",
    [("plain", '"plain"'), ('q"b\\', '"q\\"b\\\\"'), ("a\nb\tc\r", '"a\\nb\\tc\\r"'), ("nul\0", '"nul\\0"'),
     ("\x01\x1f\x7f", '"\\u{1}\\u{1f}\\u{7f}"'), ("é中", '"é中"')],
)
def test_text_elements_and_names_show_escaped(text, shown):
    assert repr(PyExpr([text])) == f"ArrayOwned([{shown}])\n"
    assert repr(PyExpr(np.arange(2.0), name=text).copy()) == f"Expr {{ name: {shown}, step: 1 }}"


def test_eval_view_value_and_getters():
    a = np.arange(6.0).reshape(2, 3)
    e = PyExpr(a).copy()
    assert (e.step, e.dtype, e.base_type) == (1, "Unknown", "Expr")
    assert repr(e) == "Expr { step: 1 }"
    assert repr(PyExpr(a, name='x"y').copy()) == 'Expr { name: "x\\"y", step: 1 }'
    with pytest.raises(ValueError, match="^Do not view array before evaluate the expression$"):
        e.view
    r = e.eval()
    assert e.step == 0 and r.step == 0
    assert r.base_type == "Expr" and e.base_type == "Owned Array" and e.is_owned()
    np.testing.assert_array_equal(r.view, a)
    assert np.shares_memory(r.view, e.view)
    assert e.eval(inplace=True) is None
    assert repr(e).endswith(")\n") and repr(e).startswith("ArrayOwned([[0.0, 1.0, 2.0],")
    with pytest.raises(TypeError, match="argument 'inplace'"):
        e.eval(inplace=1)
    with pytest.raises(TypeError, match="argument 'freeze'"):
        e.eval(freeze=0)


# eval() with no argument at all runs from its builtin; spelled out, the same
# defaults go through the argument parser: both give the same.
EVAL_FORMS = {
    "bare": lambda e: e.eval(),
    "defaults": lambda e: e.eval(False, None, True),
    "keywords": lambda e: e.eval(inplace=False, context=None, freeze=True),
    "unbound": lambda e: PyExpr.eval(e),
}


@pytest.mark.parametrize("form", EVAL_FORMS)
def test_eval_with_defaults_alike_in_every_form(form):
    run = EVAL_FORMS[form]

    class Mine(PyExpr):
        pass

    for make in (PyExpr, Mine):
        a = np.array([1.0, np.nan, 3.0])
        e = (make(a, name="x") + 1).ts_sum(2)
        r = run(e)
        assert (r.name, r.step, e.step) == ("x", 0, 0)
        np.testing.assert_array_equal(r.view, [2.0, 2.0, 4.0])
        assert np.shares_memory(r.view, e.view)
    bad = PyExpr(np.arange(3.0)).ts_std(2, axis=3)
    for _ in range(2):
        with pytest.raises(ValueError, match="^ts_std: axis 3 is out of bounds"):
            run(bad)
        assert bad.step == 1
    with pytest.raises(TypeError):
        PyExpr.eval(np.arange(3.0))


def test_value_evaluates_and_returns_an_independent_copy():
    a = np.arange(4.0)
    e = PyExpr(a).copy()
    v = e.value()
    assert e.step == 0
    v[0] = 99.0
    assert e.view[0] == 0.0


def test_view_writes_reach_owned_data_but_never_the_callers_array():
    a = np.arange(4.0)
    e = PyExpr(a).copy()
    e.eval(inplace=True)
    w = e.view
    assert w.flags.writeable
    w[1] = 50.0
    assert e.view[1] == 50.0
    assert a[1] == 1.0


def test_view_outlives_in_place_evaluation_of_its_expression():
    e = PyExpr(np.arange(1000.0)).copy()
    e.eval(inplace=True)
    v = e.view
    e2 = PyExpr(np.zeros(3)).copy()
    e2.eval(inplace=True)
    del e
    gc.collect()
    np.testing.assert_array_equal(v, np.arange(1000.0))


# A chain of nodes that nothing else holds runs with its data moved from one
# operation to the next, through the nodes' boundaries; a node someone holds,
# and the caller's arrays, must keep what they hold.
CHAINS_OF_NODES = [
    # (build from the held middle node and the input, numpy of the same)
    (lambda mid, x: ((mid + 1.0) * 3.0).abs() - mid, lambda a: np.abs((a * 2.0 + 1.0) * 3.0) - a * 2.0),
    (lambda mid, x: (x * x + x) / (mid + x), lambda a: (a * a + a) / (a * 2.0 + a)),
    (lambda mid, x: ((x - 1.0) * (x + 1.0)).sqrt() * mid, lambda a: np.sqrt((a - 1.0) * (a + 1.0)) * (a * 2.0)),
    (lambda mid, x: -((mid.abs() + x).floor()), lambda a: -np.floor(np.abs(a * 2.0) + a)),
    (lambda mid, x: ((x > 0.5) & (mid < 1.5)).cast("f64") * x, lambda a: ((a > 0.5) & (a * 2.0 < 1.5)) * a),
    # element-wise maths write over a buffer the chain made, never over one held
    (lambda mid, x: mid.sqrt() + mid.floor() * (x * 0.5).ceil(),
     lambda a: np.sqrt(a * 2.0) + np.floor(a * 2.0) * np.ceil(a * 0.5)),
    (lambda mid, x: ((x * 0.25).fract() - mid.abs().sqrt()).trunc(),
     lambda a: np.trunc((a * 0.25 - np.trunc(a * 0.25)) - np.sqrt(np.abs(a * 2.0)))),
    # operands that are expressions over expressions, plain data or not below
    (lambda mid, x: x * PyExpr(mid) - PyExpr(PyExpr(x)) / PyExpr(PyExpr(PyExpr(PyExpr(PyExpr(x))))),
     lambda a: a * (a * 2.0) - a / a),
]


@pytest.mark.parametrize("build, oracle", CHAINS_OF_NODES)
@pytest.mark.parametrize("mid_first", [False, True])
def test_chains_of_nodes_keep_what_others_hold(build, oracle, mid_first):
    rng = np.random.default_rng(11)
    base = rng.normal(size=(40, 30)) * 3
    base[rng.random(base.shape) < 0.05] = np.nan
    base[rng.random(base.shape) < 0.02] = np.inf
    for a in layouts(base).values():
        before = a.copy()
        x = PyExpr(a)
        mid = x * 2.0
        if mid_first:
            mid.eval()
        with np.errstate(all="ignore"):
            want = oracle(a)
        got = build(mid, x).eval().view
        np.testing.assert_array_equal(got, want)
        np.testing.assert_array_equal(mid.eval().view, before * 2.0)
        np.testing.assert_array_equal(x.eval().view, before)
        np.testing.assert_array_equal(a, before)


# A module function of PyExprs makes a node over a new node over each
# PyExpr's own: its input and operands are read through those nodes (a few
# levels deep without the evaluator, deeper through it), in every layout.
def test_functions_of_expressions_over_plain_data():
    rng = np.random.default_rng(12)
    base = rng.normal(size=(40, 30)) * 3
    base[rng.random(base.shape) < 0.05] = np.nan
    base[rng.random(base.shape) < 0.02] = -np.inf
    for a in layouts(base).values():
        before = a.copy()
        keep = a > 0.5
        x, m = PyExpr(a), PyExpr(keep)
        deep = x
        for _ in range(6):
            deep = PyExpr(deep)
        cases = [
            (vornix.where_(m, x, -1.0), np.where(keep, a, -1.0)),
            (vornix.where_(PyExpr(m), PyExpr(PyExpr(x)), x * 2.0), np.where(keep, a, a * 2.0)),
            (vornix.where_(m, deep, deep), a),
            (x.where_(m, 0.0).where_(PyExpr(m), x), a),
            (vornix.where_(m, x, 0.0) + vornix.where_(m, 0.0, x), a),
        ]
        for got, want in cases:
            np.testing.assert_array_equal((got * 1.0).eval().view, want)
            np.testing.assert_array_equal(got.eval().view, want)
        np.testing.assert_array_equal(x.eval().view, before)
        np.testing.assert_array_equal(m.eval().view, keep)
        np.testing.assert_array_equal(a, before)


def test_a_failed_chain_of_nodes_is_left_as_it_was():
    a = np.arange(6.0)
    e = ((PyExpr(a) * 2.0) + 1.0).ts_mean(3, axis=5)
    for evaluate in (lambda: e.eval(), lambda: e.eval(inplace=True)):
        with pytest.raises(ValueError, match="^ts_mean: axis 5 is out of bounds for array of dimension 1$"):
            evaluate()
        assert e.step == 3 and e.base_type == "Expr"
    ok = ((PyExpr(a) * 2.0) + 1.0).ts_mean(3)
    np.testing.assert_array_equal(ok.eval().view, pd.Series(a * 2.0 + 1.0).rolling(3, min_periods=1).mean())


def test_failed_evaluation_leaves_the_expression_as_it_was():
    e = vornix.context("a").copy()
    for _ in range(2):
        with pytest.raises(ValueError, match="^copy: The context is not provided$"):
            e.eval(inplace=True)
        assert e.step == 1 and e.base_type == "Expr"



@pytest.mark.parametrize("again", ["inplace", "child"])
def test_an_operation_evaluating_its_own_node_again_fails(again):
    # The elements' == runs while the operation does, and evaluates the node
    # that operation belongs to: a circle, not a recursion without end.
    reenter = []

    class Reenters:
        def __eq__(self, other):
            if reenter:
                reenter[0].eval(inplace=True) if again == "inplace" else reenter[0].eval()
            return True

        __hash__ = object.__hash__

    e = PyExpr(np.array([Reenters(), Reenters()], dtype=object)).sorted_unique()
    reenter.append(e)
    for evaluate in (lambda: e.eval(inplace=True), lambda: e.eval()):
        with pytest.raises(ValueError, match="^An expression reads itself in a circle through the context$"):
            evaluate()
        assert e.step == 1
    reenter.clear()
    assert len(e.eval().value()) == 1

def test_name_property():
    e = PyExpr(1)
    assert e.name is None
    e.name = "n"
    assert e.name == "n"
    for bad in (5, None, b"n"):
        with pytest.raises(TypeError, match=f"^'{type(bad).__name__}' object cannot be converted to 'PyString'$"):
            e.name = bad
    with pytest.raises(AttributeError, match="^can't delete attribute$"):
        del e.name
    assert e.name == "n"


def test_zero_dimensional_results_are_python_scalars():
    assert PyExpr(3).view == 3 and isinstance(PyExpr(3).view, int)
    assert isinstance(PyExpr(np.array(True)).view, bool)
    assert PyExpr("s").view == "s"


@pytest.mark.parametrize(
    "cell",
    [np.array(v, t) for t in (np.float64, np.float32) for v in (1.5, -0.0, np.nan, np.inf, 3e38)]
    + [np.array(v, t) for t in (np.int32, np.int64) for v in (0, -7, np.iinfo(t).min, np.iinfo(t).max)]
    + [np.array(False), np.array(2, np.uint8).view(np.bool_)],
    ids=lambda c: f"{c.dtype}-{c.view(np.uint8) if c.dtype == np.bool_ else c}",
)
def test_zero_dimensional_numbers_read_as_numpy_items(cell):
    # a 0-d number is made a Python object directly, as item() makes it
    want = cell.item()
    exprs = [PyExpr(cell)] + ([] if cell.dtype == np.bool_ else [(PyExpr(cell) * 1).eval()])  # a result too
    for e in exprs:
        got = e.view
        assert type(got) is type(want)
        assert repr(got) == repr(want)
    assert PyExpr(np.array([2**64 - 1]).view(np.int64)).cast("usize").sum().eval().view == 2**64 - 1


def test_nullable_results_are_viewed_as_copies():
    e = PyExpr([1.5, None])
    v = e.view
    np.testing.assert_array_equal(v, [1.5, np.nan])
    v[0] = 9.0
    np.testing.assert_array_equal(e.view, [1.5, np.nan])


# Operators, table methods and eval() on a receiver nothing else names (a
# temporary, or one only a bound method holds): the result is a new PyExpr
# node, the receiver never changes, and a weak reference to it dies with it.
TEMPORARY_STEPS = {
    "operator": (lambda e: e + 1, lambda a: a + 1),
    "reflected": (lambda e: 10 - e, lambda a: 10 - a),
    "comparison": (lambda e: e > 2, lambda a: a > 2),
    "table method": (lambda e: e.ts_sum(2), lambda a: pd.Series(a).rolling(2, min_periods=1).sum().to_numpy()),
    "eval": (lambda e: e.eval(), lambda a: a),
}

BOUND_FORMS = {
    "operator": ("__add__", (1,)),
    "reflected": ("__rsub__", (10,)),
    "comparison": ("__gt__", (2,)),
    "table method": ("ts_sum", (2,)),
    "eval": ("eval", ()),
}


@pytest.mark.parametrize("step", TEMPORARY_STEPS)
def test_results_made_from_a_temporary(step):
    import weakref

    class Mine(PyExpr):
        pass

    build, oracle = TEMPORARY_STEPS[step]
    a = np.array([1.0, np.nan, 3.0, 4.0])
    died = []

    def weakly_held(e):
        weakly_held.ref = weakref.ref(e, lambda _: died.append(True))
        return e

    receivers = {  # the receiver, and the operations in its chain
        "temporary": (lambda: PyExpr(a, name="t") + 0, 1),
        "subclass": (lambda: Mine(a, name="t") + 0, 1),
        "subclass itself": (lambda: Mine(a, name="t"), 0),
        "weakly held": (lambda: weakly_held(PyExpr(a, name="t") + 0), 1),
    }
    for case, (make, below) in receivers.items():
        r = build(make())
        assert type(r) is PyExpr, case
        assert r.name == ("t" if step != "reflected" else None), case
        steps = {"eval": 0, "reflected": 1}.get(step, below + 1)
        assert (r.step, r.base_type) == (steps, "Expr"), case
        np.testing.assert_array_equal(r.eval().view, oracle(a))
    assert died == [True] and weakly_held.ref() is None
    name, args = BOUND_FORMS[step]
    bound = getattr(PyExpr(a) + 0, name)  # the only holder of its receiver
    for _ in range(2):
        np.testing.assert_array_equal(bound(*args).eval().view, oracle(a))
    kept = PyExpr(a) + 0
    r = build(kept)
    assert r is not kept and kept.step == (0 if step == "eval" else 1)
    np.testing.assert_array_equal(r.eval().view, oracle(a))
    np.testing.assert_array_equal(kept.eval().view, a)


def test_freed_expressions_leave_nothing_to_those_made_after_them():
    # Freed PyExpr objects serve the next ones made (more of them than are
    # kept): a weak reference to a freed one stays dead, and each new one is
    # seen by the collector and weakly referenced afresh.
    import weakref

    a = np.arange(3.0)
    dead = [weakref.ref(PyExpr(a) + i) for i in range(300)]
    later = [PyExpr(a) + i for i in range(300)]
    assert all(r() is None for r in dead)
    assert all(gc.is_tracked(e) for e in later)
    refs = [weakref.ref(e) for e in later]
    assert all(r() is e for r, e in zip(refs, later))
    assert [e.eval().view[0] for e in later] == list(range(300))
    del later
    assert all(r() is None for r in refs)


def test_subclasses_of_pyexpr():
    class Mine(PyExpr):
        pass

    m = Mine(np.arange(3.0))
    assert isinstance(m, PyExpr)
    np.testing.assert_array_equal(PyExpr(m).value(), [0.0, 1.0, 2.0])


def trailing_nanmean(a, window):
    """numpy over each trailing window along axis 0: NaN skipped, +inf and -inf together NaN."""
    out = np.empty(a.shape)
    with np.errstate(invalid="ignore"), warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)
        for i in range(a.shape[0]):
            out[i] = np.nanmean(a[max(0, i - window + 1):i + 1], axis=0)
    return out


# How a call holds what it evaluates and reads: the node below an operation
# or below an evaluated node held by nothing but the node above (its PyExpr
# freed at once), or still shared with a live PyExpr.  Each returns the view
# and the objects it kept, each with whether it reads the input (else the result).
def _all_temporary(a, op):
    return op(PyExpr(a)).eval().view, []


def _wrapped_array_kept(a, op):
    x = PyExpr(a)
    return op(x).eval().view, [(x, True)]


def _operation_kept(a, op):
    y = op(PyExpr(a))
    return y.eval().view, [(y, False)]


def _both_kept(a, op):
    x = PyExpr(a)
    y = op(x)
    return y.eval().view, [(x, True), (y, False)]


def _result_kept_and_read_twice(a, op):
    r = op(PyExpr(a)).eval()
    first = r.view
    np.testing.assert_array_equal(first, r.view)
    return first, [(r, False)]


def _evaluated_in_place(a, op):
    y = op(PyExpr(a))
    y.eval(inplace=True)
    return y.view, [(y, False)]


def _result_of_a_result(a, op):
    return op(PyExpr(a)).eval().eval().view, []


HOLDS = [_all_temporary, _wrapped_array_kept, _operation_kept, _both_kept, _result_kept_and_read_twice,
         _evaluated_in_place, _result_of_a_result]
SHORT_CALLS = {
    # name: (operation, oracle, exact)
    "+ 1": (lambda e: e + 1, lambda a: a + 1, True),
    "> 0": (lambda e: e > 0, lambda a: a > 0, True),
    "ts_mean(3)": (lambda e: e.ts_mean(3), lambda a: trailing_nanmean(a, 3), False),
    "ts_mean(3, par=True)": (lambda e: e.ts_mean(3, par=True), lambda a: trailing_nanmean(a, 3), False),
    "(+ 1).ts_mean(2)": (lambda e: (e + 1).ts_mean(2), lambda a: trailing_nanmean(a + 1, 2), False),
}


@pytest.mark.parametrize("call", list(SHORT_CALLS))
@pytest.mark.parametrize("shape", [(10,), (1,), (7, 3)])
def test_short_calls_read_alike_however_their_nodes_are_held(call, shape):
    op, oracle, exact = SHORT_CALLS[call]
    r = np.random.default_rng(len(shape) * 10 + shape[0])
    base = r.normal(size=shape)
    pick = r.random(shape)
    base[pick < 0.2] = np.nan
    base[pick > 0.9] = np.inf
    base[(pick > 0.85) & (pick <= 0.9)] = -np.inf
    want = oracle(base)
    for layout, a in layouts(base).items():
        first = None
        for hold in HOLDS:
            got, kept = hold(a, op)
            where = f"{layout}, {hold.__name__}"
            assert got.dtype == want.dtype and got.shape == want.shape, where
            if exact:
                np.testing.assert_array_equal(got, want, err_msg=where)
            else:
                np.testing.assert_allclose(got, want, rtol=1e-12, atol=1e-12, err_msg=where)
            if first is None:
                first = got
            np.testing.assert_array_equal(got, first, err_msg=where)  # the same bits every way
            assert got.strides == first.strides, where
            for k, reads_input in kept:  # what was kept still reads as it did
                v = k.value()
                np.testing.assert_array_equal(v, a if reads_input else got, err_msg=where)
                assert v.dtype == (a if reads_input else got).dtype, where
        np.testing.assert_array_equal(a, layouts(base)[layout], err_msg=layout)  # the input untouched


# ---------------------------------------------------------------- long chains

# Each step adds 1.0: on the left the chain runs through the nodes' data, on
# the right through the operand each operation captures.
STEP_FORMS = {"e + 1.0": lambda e: e + 1.0, "1.0 + e": lambda e: 1.0 + e}


def chain(form, n, x):
    e = PyExpr(x)
    for _ in range(n):
        e = STEP_FORMS[form](e)
    return e


@pytest.mark.parametrize("n", [5_000, 100_000])
@pytest.mark.parametrize("form", STEP_FORMS)
def test_chains_longer_than_the_stack_evaluate(form, n):
    x = np.arange(3.0)
    e = chain(form, n, x)
    np.testing.assert_array_equal(e.value(), x + n)
    assert e.step == 0
    np.testing.assert_array_equal(e.view, x + n)


def test_step_counts_a_long_chain():
    e = chain("e + 1.0", 100_000, np.zeros(1))
    assert e.step == 100_000
    assert repr(e) == "Expr { step: 100000 }"
    assert chain("1.0 + e", 100_000, np.zeros(1)).step == 1  # the chain sits in the operand


def wrapped(e, n):
    for _ in range(n):
        e = PyExpr(e)  # a new node without operations over the last one
    return e


@pytest.mark.parametrize(
    "build",
    [
        pytest.param(lambda x: chain("e + 1.0", 100_000, x), id="through the data"),
        pytest.param(lambda x: chain("1.0 + e", 100_000, x), id="through operands"),
        pytest.param(lambda x: PyExpr(1.0) + chain("e + 1.0", 100_000, x), id="operand that is a chain"),
        pytest.param(lambda x: wrapped(PyExpr(x), 100_000), id="through nodes without operations"),
    ],
)
def test_unevaluated_long_chains_are_released(build):
    import sys

    x = np.arange(3.0)
    before = sys.getrefcount(x)
    e = build(x)  # the bottom node reads x in place and keeps it alive
    assert sys.getrefcount(x) > before
    del e
    gc.collect()
    assert sys.getrefcount(x) == before  # every node was freed


@pytest.mark.parametrize("threads", [1, 6])
def test_chains_dropped_on_several_threads_keep_the_links_held_elsewhere(threads):
    # Many chains share their lower links, some of which other handles still
    # hold: dropping the chains (on several threads at once) frees only what
    # nothing holds, the held links keep their values, and once they go too
    # every node is freed.
    import sys
    import threading

    rng = np.random.default_rng(21)
    x = rng.standard_normal(7)
    x[[1, 4]] = [np.nan, -0.0]
    before = sys.getrefcount(x)
    base = PyExpr(x)
    trunk = [base]
    for _ in range(60):
        trunk.append(trunk[-1] + 1.0)
    kept = {k: trunk[k] for k in range(0, 61, 7)}
    tops = [trunk[k] * float(k) for k in range(61) for _ in range(3)]
    del trunk, base
    barrier = threading.Barrier(threads)

    def drop(part):
        barrier.wait()
        part.clear()

    parts = [tops[i::threads] for i in range(threads)]
    del tops
    workers = [threading.Thread(target=drop, args=(p,)) for p in parts]
    for w in workers:
        w.start()
    for w in workers:
        w.join()
    gc.collect()
    want = [x.copy()]
    for _ in range(60):
        want.append(want[-1] + 1.0)
    for k, e in kept.items():
        np.testing.assert_array_equal(e.eval().view, want[k])
    assert sys.getrefcount(x) > before
    kept.clear()
    gc.collect()
    assert sys.getrefcount(x) == before


def test_a_chain_of_a_million_operations_builds_evaluates_and_drops():
    x = np.arange(3.0)

    def build():
        e = PyExpr(x)
        for _ in range(1_000_000):
            e = -e
        return e

    e = build()
    assert e.step == 1_000_000
    del e  # unevaluated
    e = build()
    np.testing.assert_array_equal(e.value(), x)
    assert e.step == 0
    del e


def test_reading_through_a_long_run_of_nodes_without_operations():
    x = np.arange(3.0)
    e = wrapped(PyExpr(x).copy(), 100_000)
    assert (e.step, e.dtype, e.base_type) == (1, "Unknown", "Expr")
    assert repr(e) == "Expr { step: 1 }" + "\n" * 100_000
    np.testing.assert_array_equal(e.view, x)  # reading evaluates the node at the bottom
    assert (e.step, e.dtype, e.is_owned()) == (0, "F64", True)
    assert not np.shares_memory(e.view, x)
    np.testing.assert_array_equal(e.value(), x)
    assert repr(e) == "ArrayOwned([0.0, 1.0, 2.0])" + "\n" * 100_001


# ---------------------------------------------------------------- module functions

def test_module_contents_and_version():
    import importlib.util

    assert vornix.get_version() == "0.4.3"
    assert vornix._vornix.__all__ == [
        "PyExpr", "PyDataDict", "expr_register", "concat", "stack", "eval_exprs", "eval_dicts", "where_", "full",
        "arange", "datetime", "timedelta", "from_pandas", "get_newey_west_adjust_s", "parse_expr",
        "parse_expr_list", "context", "get_version", "calc_ret_single", "calc_ret_single_with_spread"]
    assert vornix.__all__[0] == "PyExpr"
    with pytest.raises(TypeError):
        vornix.get_version(1)
    # the extension initialises once a process; loading it again is refused
    spec = importlib.util.spec_from_file_location("vornix._vornix", vornix._vornix.__file__)
    with pytest.raises(ImportError):
        spec.loader.exec_module(importlib.util.module_from_spec(spec))
    assert vornix.PyExpr(1).value() == 1


def test_parse_expr_and_parse_expr_list():
    a = np.arange(3.0)
    e = vornix.parse_expr(a, copy=True)
    a[0] = 5
    assert e.value()[0] == 0.0
    lst = vornix.parse_expr_list((1, [1, 2]))
    assert [x.dtype for x in lst] == ["I32", "I64"]
    assert len(vornix.parse_expr_list(5)) == 1
    with pytest.raises(ValueError, match="^Can't parse the Object to a vector of expr$"):
        vornix.parse_expr_list({})
    with pytest.raises(ValueError, match="Not support this type of Pyobject"):
        vornix.parse_expr_list([1, {}])


def test_context_selectors():
    assert vornix.context("col").name == "col"
    assert vornix.context("col").dtype == "Unknown"
    assert vornix.context(0).name is None
    assert vornix.context().name is None
    assert vornix.context([0, 1]).base_type == "Context"
    with pytest.raises(ValueError, match="^Invalid column selector$"):
        vornix.context(1.5)
    with pytest.raises(ValueError, match="^The context is not provided$"):
        vornix.context("a").value()
    with pytest.raises(ValueError, match="^Cannot extract a Context from the object$"):
        PyExpr(1).eval(context=5)


# ---------------------------------------------------------------- Python protocols

NOT_ITERABLE = "^'PyExpr' object is not iterable$"


@pytest.mark.parametrize("use, message", [
    (list, NOT_ITERABLE),
    (tuple, NOT_ITERABLE),
    (iter, NOT_ITERABLE),
    (lambda e: [v for v in e], NOT_ITERABLE),
    (lambda e: [*e], NOT_ITERABLE),
    (sum, NOT_ITERABLE),
    (sorted, NOT_ITERABLE),
    (lambda e: 99 in e, "^argument of type '(vornix\\._vornix\\.)?PyExpr' is not iterable$"),  # Python's text, full name under the stable ABI,
])
def test_an_expression_is_not_iterable(use, message):
    # Indexing never runs out, so iteration by __getitem__ would never end.
    e = PyExpr(np.arange(3.0))
    with pytest.raises(TypeError, match=message):
        use(e)
    np.testing.assert_array_equal(e[1].value(), 1.0)  # indexing itself is unchanged


@pytest.mark.parametrize("call, argument", [
    (lambda e: vornix.concat(e), "exprs"),
    (lambda e: vornix.concat(e, e), "exprs"),
    (lambda e: vornix.stack(e), "exprs"),
    (lambda e: vornix.stack(e, axis=0), "exprs"),
    (lambda e: vornix.eval_exprs(e), "exprs"),
    (lambda e: vornix.eval_exprs(e, inplace=True), "exprs"),
    (lambda e: vornix.eval_dicts(e), "dds"),
    (lambda e: vornix.PyDataDict([e], columns=e), "columns"),
])
def test_functions_taking_lists_refuse_an_expression_in_place_of_the_list(call, argument):
    e = PyExpr(np.arange(3.0))
    with pytest.raises(TypeError, match=f"^argument '{argument}': 'vornix.PyExpr' object cannot be converted to 'PySequence'$"):
        call(e)


def test_lists_of_expressions_still_work_where_one_expression_is_accepted():
    e = PyExpr(np.arange(3.0))
    np.testing.assert_array_equal(vornix.concat([e, e]).value(), np.tile(np.arange(3.0), 2))
    np.testing.assert_array_equal(vornix.stack((e, e), axis=1).value(), np.stack([np.arange(3.0)] * 2, axis=1))
    np.testing.assert_array_equal(e.concat(e).value(), np.tile(np.arange(3.0), 2))  # one expression as `other`
    assert len(vornix.parse_expr_list(e)) == 1


NO_TRUTH = r"^The truth value of a lazy expression is undefined: evaluate it first \(for example with \.value\(\)\)$"


def _if(e):
    if e:
        return 1
    return 0


@pytest.mark.parametrize("use", [
    bool,
    _if,
    lambda e: e and e,
    lambda e: e or e,
    lambda e: not e,
    lambda e: 1 < e < 3,  # a chained comparison asks the first one's truth
    lambda e: any([e]),
])
@pytest.mark.parametrize("expr", [
    lambda: PyExpr(np.arange(3.0)) > 10,
    lambda: PyExpr(True),
    lambda: PyExpr(np.zeros(0)),
    lambda: vornix.context("a"),
])
def test_an_expression_has_no_truth_value(use, expr):
    with pytest.raises(TypeError, match=NO_TRUTH):
        use(expr())


def test_evaluated_results_have_numpy_truth_values():
    e = PyExpr(np.arange(3.0))
    assert bool((e > 1).any().value()) and not bool((e > 5).any().value())
    with pytest.raises(ValueError, match="truth value of an array with more than one element is ambiguous"):
        bool((e > 1).value())


def test_eval_exprs_in_parallel():
    a = np.arange(5.0)
    es = [PyExpr(a).copy() for _ in range(7)]
    assert vornix.eval_exprs(es, inplace=True) is None
    assert all(e.step == 0 for e in es)
    es = [PyExpr(a).copy(), PyExpr(a * 2).copy()]
    out = vornix.eval_exprs(es)
    np.testing.assert_array_equal(out[1].view, a * 2)
    same = PyExpr(a).copy()
    r1, r2 = vornix.eval_exprs([same, same])
    np.testing.assert_array_equal(r1.view, r2.view)
    bad = [PyExpr(a).copy(), vornix.context("x").copy()]
    with pytest.raises(ValueError, match="The context is not provided"):
        vornix.eval_exprs(bad)
    with pytest.raises(TypeError, match="argument 'exprs': Can't extract `str` to `Vec`"):
        vornix.eval_exprs("ab")
    with pytest.raises(TypeError, match="argument 'exprs'"):
        vornix.eval_exprs([1])


def test_calls_that_fail_leave_no_reference_behind():
    # arguments refused when read, by position or by name, and operations
    # that fail when evaluated: every object they saw is released
    import sys

    a, other, bad = np.arange(6.0), np.arange(4.0), object()
    m, vals = np.array([True, False] * 3), np.array([1.0, 2.0])
    calls = [
        (lambda: PyExpr(a).ts_mean(bad), TypeError),
        (lambda: PyExpr(a).ts_mean(3, 1, bad), TypeError),
        (lambda: PyExpr(a).ts_mean(window=3, min_periods=bad), TypeError),
        (lambda: PyExpr(a).ts_mean(-1), OverflowError),
        (lambda: PyExpr(a).fillna(value=1.0, nonexistent=bad), TypeError),
        (lambda: PyExpr(a, name=bad), TypeError),
        (lambda: PyExpr(a).cast(bad), TypeError),
        (lambda: PyExpr(a) + bad, ValueError),
        (lambda: PyExpr(a).where_(m, bad).eval(), ValueError),
        (lambda: PyExpr(a).put_mask(m, vals).eval(), ValueError),
        (lambda: (PyExpr(a) + other).eval(), ValueError),
    ]
    held = [a, other, bad, m, vals]
    before = [sys.getrefcount(x) for x in held]
    for call, error in calls * 500:
        with pytest.raises(error):
            call()
    gc.collect()
    assert [sys.getrefcount(x) for x in held] == before


def test_memory_stays_flat_over_many_conversions_and_evaluations():
    if "libasan" in os.environ.get("LD_PRELOAD", ""):
        pytest.skip("the address sanitizer's allocator holds freed memory back in its quarantine")
    a = np.arange(100.0)

    def work(n):
        for _ in range(n):
            e = PyExpr(a).copy()
            e.eval(inplace=True)
            e.view
            e.value()
            PyExpr([1.0, None, 2.0]).dtype
            PyExpr(["x", "y"]).value()

    work(2000)
    gc.collect()
    before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    work(100000)
    gc.collect()
    after = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    assert after - before < 20_000  # kilobytes


@pytest.mark.parametrize(
    "chain",
    [
        lambda a, b, u, keys: ((PyExpr(a) - PyExpr(a).ts_mean(20)) / PyExpr(a).ts_std(20)).eval().view,
        lambda a, b, u, keys: (PyExpr(a) * b + a).eval().view,
        lambda a, b, u, keys: (PyExpr(u) + u).eval().view,
        lambda a, b, u, keys: PyExpr(keys[0])._get_left_join_idx(None, [PyExpr(keys[1])]).eval(),
        lambda a, b, u, keys: PyExpr(a).argsort().eval().view,
    ],
    ids=["rolling", "arithmetic", "converted-dtype", "join-table", "sort-scratch"],
)
def test_chains_in_a_loop_reuse_their_memory(chain):
    # several results of 0.1 to 1 MB alive at once, freed at every turn: the
    # memory is kept for the next turn rather than given back to the kernel
    # and faulted in again page by page (hundreds of faults a turn)
    if "libasan" in os.environ.get("LD_PRELOAD", ""):
        pytest.skip("the address sanitizer's allocator holds freed memory back and maps fresh pages")
    rng = np.random.default_rng(5)
    a, b = rng.random(100_000), rng.random(100_000)
    u = (a < 0.5).view(np.uint8)
    # the join's keys are numpy's temporaries, made once: whether those fault
    # turns on the state of malloc's heap (what ran before in the process),
    # not on the engine
    keys = (a * 40_000).astype(np.int64), b.argsort()
    for _ in range(20):
        chain(a, b, u, keys)
    before = resource.getrusage(resource.RUSAGE_SELF).ru_minflt
    for _ in range(200):
        chain(a, b, u, keys)
    faults = resource.getrusage(resource.RUSAGE_SELF).ru_minflt - before
    assert faults < 200 * 10


def test_object_arrays_evaluated_on_worker_threads_keep_reference_counts():
    import sys

    marker = object()
    before = sys.getrefcount(marker)
    objs = np.array([marker] * 50, dtype=object)
    es = [PyExpr(objs).copy() for _ in range(8)]
    out = vornix.eval_exprs(es)
    assert all(o.view[0] is marker for o in out)
    del es, out
    gc.collect()
    assert sys.getrefcount(marker) == before + 50  # only the numpy array's own references remain


def test_del_that_reenters_the_module_does_not_deadlock():
    results = []

    class Reenter:
        def __del__(self):
            results.append(PyExpr(np.arange(3.0)).copy().eval().value().sum())

    e = PyExpr(np.array([Reenter() for _ in range(3)], dtype=object)).copy()
    e.eval(inplace=True)
    del e
    gc.collect()
    assert results == [3.0, 3.0, 3.0]


def test_expressions_made_on_ending_threads_are_evaluated_and_freed_on_others():
    # nodes, operations and buffers made on one thread, freed on another,
    # some by threads that end right after: the values stay the numpy ones
    import threading

    rng = np.random.default_rng(5)
    a = rng.standard_normal((8, 10))
    a[rng.random(a.shape) < 0.1] = np.nan
    made, views = [], []

    def build(i):
        made.append((i, (PyExpr(a[i]) + float(i)) * 2.0))
        views.append((i, PyExpr(a[i]).ts_sum(3).eval().view))

    for _ in range(5):
        threads = [threading.Thread(target=build, args=(i,)) for i in range(8)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        for i, e in made:
            np.testing.assert_array_equal(e.eval().view, (a[i] + i) * 2.0)
        made.clear()
        gc.collect()
    want = pd.DataFrame(a.T).rolling(3, min_periods=1).sum().to_numpy().T
    for i, v in views:
        np.testing.assert_allclose(v, want[i], rtol=1e-12, equal_nan=True)


# An array read once, without the node's lock, and then given an operation in
# place: the next read sees the operation (refused until it is evaluated), and
# expressions built on the node before keep its former value.
@pytest.mark.parametrize(
    "make",
    [lambda a: PyExpr(a), lambda a: PyExpr(a) * 1.0, lambda a: PyExpr(a).eval(), lambda a: PyExpr(a, copy=True)],
    ids=["wrapped", "evaluated in place", "evaluated child", "copied"],
)
@pytest.mark.parametrize("built_before", [False, True])
def test_an_operation_appended_in_place_after_a_read_is_seen_by_the_next_read(make, built_before):
    a = np.array([1.5, -0.0, np.nan, np.inf, -np.inf, 5e-324])
    before = a.copy()
    e = make(a)
    if e.step:
        e.eval(inplace=True)
    np.testing.assert_array_equal(e.view, a)
    older = e + 0.0 if built_before else None
    e.put_mask(a > 1.0, 9.0, inplace=True)
    with pytest.raises(ValueError, match="^Do not view array before evaluate the expression$"):
        e.view
    e.eval(inplace=True)
    want = np.where(a > 1.0, 9.0, a)
    assert np.array_equal(e.view, want, equal_nan=True) and np.signbit(e.view[1])
    if built_before:
        assert np.array_equal(older.eval().view, a, equal_nan=True)
    assert np.array_equal(a, before, equal_nan=True)  # the caller's memory is never written


@pytest.mark.parametrize("dtype", [np.float64, np.float32, np.int64, np.bool_], ids=lambda d: np.dtype(d).name)
def test_outputs_around_the_sizes_kept_per_thread_are_whole_and_aligned(dtype):
    """Outputs of sizes about the bounds where their cells lie inside the
    array's buffer, past it in the same block, or in a block of their own
    start on a 64-byte boundary, hold what numpy computes, and outlive the
    expression and each other while blocks are taken and given back."""
    rs = np.random.default_rng(np.dtype(dtype).itemsize)
    width = np.dtype(dtype).itemsize
    sizes = sorted({1, 16, 17, 128 // width, 128 // width + 1, 1000, 15360 // width - 1, 15360 // width,
                    15360 // width + 1, 16384 // width, 16384 // width + 1, 65536 // width + 1})
    kept = []
    for n in sizes:
        if dtype is np.bool_:
            a = rs.random(n) < 0.5
            got, want = (~PyExpr(a)).eval().view, ~a
        else:
            a = (rs.random(n) * 100).astype(dtype)
            if np.issubdtype(dtype, np.floating):
                a[rs.random(n) < 0.1] = np.nan
            got, want = (PyExpr(a) + PyExpr(a[::-1])).eval().view, a + a[::-1]
        assert got.ctypes.data % 64 == 0, n
        np.testing.assert_array_equal(got, want)
        kept.append((got, want.copy()))
    gc.collect()
    for got, want in kept:
        np.testing.assert_array_equal(got, want)


def test_outputs_made_on_threads_that_ended_outlive_them():
    """Outputs whose blocks came from other threads' caches (cells inside the
    buffer, past it in its block, in a block of their own), kept after those
    threads ended and dropped on this one, keep their values while this
    thread takes and gives back blocks of the same sizes."""
    import threading

    sizes = [3, 17, 100, 1000, 1919, 1920, 1921, 3839, 3840, 3841, 5000]
    made = {}

    def work(seed):
        rs = np.random.default_rng(seed)
        out = []
        for n in sizes:
            for dtype in (np.float64, np.float32, np.int32):
                a = (rs.random(n) * 100).astype(dtype)
                out.append(((PyExpr(a) - PyExpr(a[::-1])).eval().view, a - a[::-1]))
            b = rs.random(n) < 0.5
            out.append(((PyExpr(b) == PyExpr(b[::-1])).eval().view, b == b[::-1]))
        made[seed] = out

    threads = [threading.Thread(target=work, args=(s,)) for s in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    kept = [pair for seed in sorted(made) for pair in made[seed]]
    made.clear()
    del kept[::2]  # half of them freed on this thread
    gc.collect()
    rs = np.random.default_rng(9)
    fresh = []
    for n in sizes:
        a = rs.random(n)
        fresh.append(((PyExpr(a) * PyExpr(a)).eval().view, a * a))
    for got, want in kept + fresh:
        np.testing.assert_array_equal(got, want)
