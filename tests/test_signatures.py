"""Every public function and method reports its text signature, as builtins do."""
import inspect
import re

import numpy as np
import pytest

import vornix
from vornix import PyDataDict, PyExpr


def public_callables():
    for cls in (PyExpr, PyDataDict):
        for name, member in vars(cls).items():
            if not name.startswith("_") and callable(member):
                yield f"{cls.__name__}.{name}", member
    for name in vornix.__all__:
        obj = getattr(vornix, name)
        if not isinstance(obj, type):
            yield name, obj


@pytest.mark.parametrize("name, obj", list(public_callables()), ids=lambda x: x if isinstance(x, str) else "")
def test_signature_is_readable(name, obj):
    inspect.signature(obj)


@pytest.mark.parametrize("obj, text", [
    (PyExpr.sort, "($self, by, rev=False, return_idx=False)"),
    (PyExpr.alias, "($self, name, inplace=False)"),
    (PyExpr.put_mask, "($self, mask, value, axis=0, par=False, inplace=False)"),
    (PyExpr.mean, "($self, stable=False, axis=0, par=False)"),
    (vornix.eval_exprs, "(exprs, inplace=False, freeze=True)"),
    (vornix.parse_expr, "(obj, copy=False)"),
    (PyExpr, "(expr, name=None, copy=False)"),
    (PyDataDict, "(data, columns=None, copy=False)"),
    (PyExpr._get_fix_window_rolling_idx, "($self, window)"),
])
def test_text_signatures(obj, text):
    assert obj.__text_signature__ == text


@pytest.mark.parametrize("name", [n for cls in (PyExpr, PyDataDict) for n, m in vars(cls).items()
                                  if n.startswith("_") and not n.startswith("__") and callable(m)])
def test_private_methods_have_text_signatures(name):
    cls = PyExpr if name in vars(PyExpr) else PyDataDict
    assert getattr(cls, name).__text_signature__.startswith("($self")
    assert list(inspect.signature(getattr(cls, name)).parameters)[0] == "self"


def test_forwarding_keeps_conversion_errors_and_results():
    e = PyExpr(np.array([2.0, 1.0]))
    with pytest.raises(TypeError, match="argument 'rev'"):
        e.sort(e, rev=1)
    with pytest.raises(TypeError):
        e.sort()
    assert e.sort(by=e, return_idx=True).value().tolist() == [1, 0]
    assert vornix.parse_expr.__doc__.startswith("A util function")


def test_operator_methods_read_as_nanobind_reports_them():
    # & | * go through Python's slot by name: their methods are forwarded
    # builtins, with nanobind's doc (naming the package's class) and its
    # refusals, and the same results whichever way they are called.
    x = np.array([1.0, np.nan, -0.0, 2.0])
    m = np.array([True, False, True, False])
    n = np.array([3, 0, 1, 0], np.uint8).view(np.bool_)  # bytes other than 0 and 1
    for name in ["__and__", "__rand__", "__or__", "__ror__", "__mul__", "__rmul__"]:
        method = getattr(PyExpr, name)
        assert method.__doc__ == f"{name}(self, other: object | None) -> vornix.PyExpr", name
        assert getattr(method, "__text_signature__", None) is None, name
        operand = x if "mul" in name else m
        for other in [operand, PyExpr(operand), 2 if "mul" in name else True]:
            e = PyExpr(x if "mul" in name else n)
            got = getattr(e, name)(other).eval().view
            want = getattr(PyExpr(x if "mul" in name else n), name)(other).value()
            np.testing.assert_array_equal(got, want)
        with pytest.raises(TypeError, match=f"^{name}\\(\\): incompatible function arguments"):
            getattr(PyExpr(m), name)()
        with pytest.raises(TypeError, match=f"^{name}\\(\\): incompatible function arguments"):
            getattr(PyExpr(m), name)(m, m)
        np.testing.assert_array_equal(getattr(PyExpr(operand), name)(other=operand).value(),
                                      getattr(PyExpr(operand), name)(operand).value())
    np.testing.assert_array_equal((PyExpr(n) & m).eval().view, np.logical_and(n, m))
    np.testing.assert_array_equal((m | PyExpr(n)).eval().view, np.logical_or(n, m))
    np.testing.assert_array_equal((PyExpr(x) * x).eval().view, x * x)


def test_every_public_name_has_a_stub():
    import ast
    import pathlib

    stubs = pathlib.Path(__file__).resolve().parent.parent / "py_vornix" / "vornix" / "__init__.pyi"
    tree = ast.parse(stubs.read_text())
    names = [n.name for n in tree.body if isinstance(n, (ast.FunctionDef, ast.ClassDef))]
    assert len(names) == len(set(names)), "a name is declared twice"
    assert set(vornix.__all__) <= set(names)


NP_BOOL = "numpy." + type(np.bool_(True)).__name__  # 'numpy.bool' (numpy 1: 'numpy.bool_')


@pytest.mark.parametrize("call, message", [
    (lambda e: e.log(), "PyExpr.log() missing 1 required positional argument: 'base'"),
    (lambda e: e.ts_cov(), "PyExpr.ts_cov() missing 2 required positional arguments: 'other' and 'window'"),
    (lambda e: e.ts_cov(e), "PyExpr.ts_cov() missing 1 required positional argument: 'window'"),
    (lambda e: e.ts_cov(window=2), "PyExpr.ts_cov() missing 1 required positional argument: 'other'"),
    (lambda e: e.clip(), "PyExpr.clip() missing 2 required positional arguments: 'min' and 'max'"),
    (lambda e: e._get_left_join_idx(),
     "PyExpr._get_left_join_idx() missing 2 required positional arguments: 'left_other' and 'right'"),
    # binding comes before conversion: a bad window does not hide the missing operand
    (lambda e: e.ts_cov(window=-1), "PyExpr.ts_cov() missing 1 required positional argument: 'other'"),
    (lambda e: e.swap_axes(ax=1.5), "PyExpr.swap_axes() missing 1 required positional argument: 'bx'"),
    # the methods bound one by one follow the same rules
    (lambda e: e.sort(), "PyExpr.sort() missing 1 required positional argument: 'by'"),
    (lambda e: e.put_mask(), "PyExpr.put_mask() missing 2 required positional arguments: 'mask' and 'value'"),
    (lambda e: e.put_mask(axis=1.5, inplace=1),
     "PyExpr.put_mask() missing 2 required positional arguments: 'mask' and 'value'"),
    (lambda e: e.rolling_apply_with_start(),
     "PyExpr.rolling_apply_with_start() missing 2 required positional arguments: 'agg_expr' and 'roll_start'"),
    (lambda e: e.cast(), "PyExpr.cast() missing 1 required positional argument: 'ty'"),
    (lambda e: e.alias(inplace=True), "PyExpr.alias() missing 1 required positional argument: 'name'"),
    (lambda e: e.svd(True, True, True, True), "PyExpr.svd() takes 4 positional arguments but 5 were given"),
    (lambda e: e.abs(1), "PyExpr.abs() takes 1 positional argument but 2 were given"),
    (lambda e: e.pinv(rcond=0.1), "PyExpr.pinv() got an unexpected keyword argument 'rcond'"),
    (lambda e: e.sort(e, by=e), "PyExpr.sort() got multiple values for argument 'by'"),
    (lambda e: e.strftime("%Y", fmt="%Y"), "PyExpr.strftime() got multiple values for argument 'fmt'"),
    (lambda e: e.ts_mean(2, window=3), "PyExpr.ts_mean() got multiple values for argument 'window'"),
    (lambda e: e.ts_mean(2, windows=3), "PyExpr.ts_mean() got an unexpected keyword argument 'windows'"),
    # a type of an extension module is named with its module, as Python names it
    (lambda e: e.sum(par=np.bool_(True)), f"argument 'par': '{NP_BOOL}' object cannot be converted to 'PyBool'"),
    (lambda e: e.alias("a", inplace=np.bool_(False)),
     f"argument 'inplace': '{NP_BOOL}' object cannot be converted to 'PyBool'"),
    (lambda e: e.sort(e, rev=np.float64(1.0)), "argument 'rev': 'numpy.float64' object cannot be converted to 'PyBool'"),
    (lambda e: e.quantile(0.5, method=np.str_("linear").encode()),
     "argument 'method': 'bytes' object cannot be converted to 'PyString'"),
    (lambda e: e.sum(par=e), "argument 'par': 'vornix.PyExpr' object cannot be converted to 'PyBool'"),
    # by position, after the arguments before it were read: the fifth is held apart from the first four
    (lambda e: e.ts_mean(3, 1, 1), "argument 'stable': 'int' object cannot be converted to 'PyBool'"),
    (lambda e: e.ts_mean(3, 1, False, 0, 1), "argument 'par': 'int' object cannot be converted to 'PyBool'"),
])
def test_binding_errors_read_as_pythons_own(call, message):
    e = PyExpr(np.array([1.0, 2.0]))
    with pytest.raises(TypeError) as info:
        call(e)
    assert str(info.value) == message


@pytest.mark.parametrize("call, message", [
    (lambda e: e.ts_mean(-1), "argument 'window': can't convert negative int to unsigned"),
    (lambda e: e.ts_mean(2**70), "argument 'window': int too big to convert"),
    (lambda e: e.ts_mean(3, min_periods=-2), "argument 'min_periods': can't convert negative int to unsigned"),
    (lambda e: e.ts_mean(3, -2), "argument 'min_periods': can't convert negative int to unsigned"),
    (lambda e: e.ts_sum(3, 1, False, 2**40), "argument 'axis': out of range integral type conversion attempted"),
    (lambda e: e.partition(-1), "argument 'kth': can't convert negative int to unsigned"),
    (lambda e: e.shift(2**70), "argument 'n': out of range integral type conversion attempted"),
    (lambda e: e.round(2**31), "argument 'precision': out of range integral type conversion attempted"),
    (lambda e: e.sum(axis=2**40), "argument 'axis': out of range integral type conversion attempted"),
])
def test_integers_out_of_range_name_the_argument(call, message):
    with pytest.raises(OverflowError) as info:
        call(PyExpr(np.array([1.0, 2.0])))
    assert str(info.value) == message


@pytest.mark.parametrize("name, args, kwargs", [
    ("sort", (), {"by": [np.array([2.0, 1.0])], "rev": True}),
    ("put_mask", (np.array([True, False]), [5.0]), {"inplace": False, "axis": 0}),
    ("alias", ("n",), {}),
    ("cast", (), {"ty": "i64"}),
    ("svd", (), {"calc_uvt": False, "split": False}),
    ("pinv", (False,), {"r_cond": 0.5}),
    ("_get_fix_window_rolling_idx", (), {"window": 1}),
    ("ts_sum", (3,), {"min_periods": 2, "stable": True, "par": True}),
])
def test_arguments_by_position_and_by_keyword_agree(name, args, kwargs):
    a = np.array([[1.0, 2.0], [3.0, 5.0]]) if name in ("svd", "pinv") else np.array([1.0, 2.0])
    params = list(inspect.signature(getattr(PyExpr, name)).parameters.values())[1:]
    by_keyword = getattr(PyExpr(a), name)(*args, **kwargs).value()
    # the same call with every argument by position, the defaults written out
    positional = list(args) + [kwargs.get(p.name, p.default) for p in params[len(args):]]
    np.testing.assert_array_equal(getattr(PyExpr(a), name)(*positional).value(), by_keyword)


class _Str(str):
    """A str of its own type: a keyword Python matches by its text."""


def _joined(*parts):
    # a name made at run time: a str of the same text, but not the interned object
    return "".join(parts)


# Python functions of the same signatures, whose errors are the ones expected
def _ts_mean(self, window, min_periods=1, stable=False, axis=0, par=False): pass
def _sum(self, stable=False, axis=0, par=False): pass
def _shift(self, n=1, fill=None, axis=0, par=False): pass


_PEERS = {"ts_mean": _ts_mean, "sum": _sum, "shift": _shift}
for _name, _peer in _PEERS.items():
    _peer.__qualname__ = "PyExpr." + _name


@pytest.mark.parametrize("name, args, kwargs", [
    ("ts_mean", (3,), {_joined("p", "ar"): True}),
    ("ts_mean", (3,), {_Str("stable"): True, "par": False}),
    ("ts_mean", (), {_joined("win", "dow"): 3, _joined("min_", "periods"): 2}),
    ("ts_mean", (3,), {"axis": 0, "min_periods": 2, "par": True, "stable": True}),
    ("sum", (), {"par": True, _joined("ax", "is"): 0}),
    ("shift", (2,), {_Str("fill"): 0.5}),
    ("shift", (), {"par": False, "n": -1}),
    # every kind of failure, in the order Python finds them
    ("ts_mean", (3,), {"windows": 3}),
    ("ts_mean", (3,), {_joined("wind", "ows"): 3}),
    ("ts_mean", (3,), {_Str("windows"): 3}),
    ("ts_mean", (3,), {"window": 3}),
    ("ts_mean", (3,), {_joined("win", "dow"): 3}),
    ("ts_mean", (3,), {_Str("window"): 3}),
    ("ts_mean", (3, 1), {"par": True, "min_periods": 2}),
    ("ts_mean", (3,), {"window": 1, "bad": 2}),
    ("ts_mean", (3,), {"bad": 2, "window": 1}),
    ("ts_mean", (), {"par": True}),
    ("ts_mean", (), {"bad": 1}),
    ("ts_mean", (), {"\ud800": 1}),
    ("ts_mean", (3,), {"pa\udcffr": 1}),
    ("sum", (), {"p\u00e4r": True}),
    ("sum", (), {"\u00e9": True}),
    ("sum", (), {"": True}),
    ("sum", (), {"par ": True}),
    ("sum", (), {"PAR": True}),
    ("shift", (1,), {"it's": 1}),
    ("shift", (1,), {"n": 2}),
])
def test_keywords_match_as_pythons_own(name, args, kwargs):
    x = np.array([1.0, np.nan, -0.0, np.inf, 2.0, -np.inf, 3.0])
    e = PyExpr(x)
    try:
        _PEERS[name](e, *args, **kwargs)
    except TypeError as expected:
        with pytest.raises(TypeError) as info:
            getattr(e, name)(*args, **kwargs)
        # (Python 3.13 adds "Did you mean ...?" to a near miss; the engine words
        # its errors as Python did before)
        assert str(info.value) == re.sub(r"\. Did you mean '[^']*'\?$", "", str(expected))
        return
    # matched: the same as every argument given by position
    params = list(inspect.signature(_PEERS[name]).parameters.values())[1:]
    given = dict(zip((p.name for p in params), args))
    given.update({str(k): v for k, v in kwargs.items()})
    positional = [given.get(p.name, p.default) for p in params]
    got = getattr(e, name)(*args, **kwargs).eval().view
    np.testing.assert_array_equal(got, getattr(e, name)(*positional).eval().view)


@pytest.mark.parametrize("key, message", [
    ("\ud800", "expr_register() got an unexpected keyword argument '\ud800'"),
    ("f\udcff", "expr_register() got an unexpected keyword argument 'f\udcff'"),
    (_joined("na", "me"), "expr_register() got multiple values for argument 'name'"),
])
def test_keywords_of_module_functions_match_as_pythons_own(key, message):
    with pytest.raises(TypeError) as info:
        vornix.expr_register("g", **{key: 1})
    assert str(info.value) == message
