"""A method read from an expression behaves as a builtin bound method: its
name, docs, receiver, signature, repr, equality and hash, whichever object
the binding holds it in."""
import gc
import inspect
import re
import types
import weakref

import numpy as np
import pytest

from vornix import PyExpr


class Sub(PyExpr):
    pass


@pytest.fixture(params=[PyExpr, Sub], ids=["PyExpr", "subclass"])
def expr(request):
    return request.param(np.array([1.0, np.nan, 3.0, 4.0]))


@pytest.mark.parametrize("name", ["ts_mean", "sum", "eval", "sort", "alias"])
def test_reads_as_the_builtin_method(expr, name):
    m = getattr(expr, name)
    descr = getattr(PyExpr, name)
    assert m.__name__ == name
    assert m.__self__ is expr
    assert m.__doc__ == descr.__doc__
    assert m.__text_signature__ == descr.__text_signature__
    kind = type(expr).__name__
    assert m.__qualname__ == f"{kind}.{name}"
    assert isinstance(m, types.BuiltinMethodType)
    assert inspect.isbuiltin(m)
    params = list(inspect.signature(descr).parameters.values())[1:]
    assert list(inspect.signature(m).parameters.values()) == params
    assert re.fullmatch(rf"<built-in method {name} of (vornix._vornix.)?{kind} object at 0x[0-9a-f]+>", repr(m))
    assert str(m) == repr(m)


def test_equality_and_hash(expr):
    other = PyExpr(np.ones(2))
    assert expr.ts_mean == expr.ts_mean
    assert not (expr.ts_mean != expr.ts_mean)
    assert hash(expr.ts_mean) == hash(expr.ts_mean)
    assert expr.ts_mean != expr.ts_sum
    assert expr.ts_mean != other.ts_mean
    assert expr.ts_mean != getattr  # any other callable
    assert len({expr.ts_mean, expr.ts_mean, expr.ts_sum, other.ts_mean}) == 3


def test_a_held_method_keeps_its_receiver():
    m = PyExpr(np.array([1.0, 2.0, 4.0])).ts_mean
    gc.collect()
    assert m(2).eval().view.tolist() == [1.0, 1.5, 3.0]
    r = weakref.ref(m)
    assert r() is m
    del m
    assert r() is None


def test_many_methods_alive_at_once():
    # more at once than are kept for reuse, freed in any order, then made again
    for _ in range(3):
        es = [PyExpr(np.arange(5.0) + i) for i in range(40)]
        ms = [e.ts_sum for e in es] + [e.eval for e in es]
        del es
        ms = ms[::3] + ms[1::3] + ms[2::3]
        for m in ms:
            out = m(2) if m.__name__ == "ts_sum" else m()
            assert isinstance(out, PyExpr) and out.eval().view.shape == (5,)
        del ms


def test_calls_and_errors_through_a_held_method():
    e = PyExpr(np.array([3.0, 1.0, 2.0]))
    m, ev = e.sort, e.eval
    assert m(by=e).eval().view.tolist() == [1.0, 2.0, 3.0]
    assert ev(inplace=False).view.tolist() == [3.0, 1.0, 2.0]
    with pytest.raises(TypeError, match="unexpected keyword argument 'wrong'"):
        e.ts_mean(2, wrong=1)


def test_a_cycle_through_a_method_is_collected():
    holder = []
    e = PyExpr([holder, 1])
    holder.append(e.ts_mean)
    alive = weakref.ref(e)
    del e, holder
    gc.collect()
    assert alive() is None


def test_members_other_than_methods_read_as_before(expr):
    assert expr.dtype == "F64"
    assert expr.view.shape == (4,)
    assert expr.__class__ is type(expr)
    expr.name = "x"
    assert expr.name == "x"
    with pytest.raises(AttributeError, match="^'PyExpr' object has no attribute no_such_member$"):
        expr.no_such_member
