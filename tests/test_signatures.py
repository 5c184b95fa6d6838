"""Every public function and method reports its text signature, as builtins do."""
import inspect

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


def test_every_public_name_has_a_stub():
    import ast
    import pathlib

    stubs = pathlib.Path(__file__).resolve().parent.parent / "py_vornix" / "vornix" / "__init__.pyi"
    tree = ast.parse(stubs.read_text())
    names = [n.name for n in tree.body if isinstance(n, (ast.FunctionDef, ast.ClassDef))]
    assert len(names) == len(set(names)), "a name is declared twice"
    assert set(vornix.__all__) <= set(names)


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
])
def test_every_missing_argument_is_named(call, message):
    e = PyExpr(np.array([1.0, 2.0]))
    with pytest.raises(TypeError) as info:
        call(e)
    assert str(info.value) == message
