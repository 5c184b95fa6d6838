"""PyDataDict at its edges: interrupts inside calls into Python, patterns over
many columns against Python's re, pandas round trips of every kind of column
with missing values, numpy memory changed under the columns, copies changed
after the copy, empty dictionaries and use from several threads."""
import re
import threading

import numpy as np
import pandas as pd
import pytest

import vornix
from vornix import PyDataDict, PyExpr

from conftest import layouts


def xyz():
    """Columns x, y, z holding 0, 1 and 2 (three values each)."""
    return PyDataDict([PyExpr(np.full(3, float(i)), name=n) for i, n in enumerate("xyz")])


def values(d):
    return {k: np.asarray(v).tolist() for k, v in d.to_dict().items()}


XYZ = {"x": [0.0] * 3, "y": [1.0] * 3, "z": [2.0] * 3}


# ---------------------------------------------------------------- interrupts


def raising(exc):
    def f(*args, **kwargs):
        raise exc("boom")

    return f


class IndexRaises:
    def __init__(self, exc):
        self.exc = exc

    def __index__(self):
        raise self.exc("boom")


class IterRaises(list):
    def __init__(self, exc):
        super().__init__([0])
        self.exc = exc

    def __iter__(self):
        raise self.exc("boom")


# An interrupt or an exit request is no failure of the function or of the
# selector: it goes on as it came.  An ordinary exception is the failure the
# call reports.
PASSED_ON = [KeyboardInterrupt, SystemExit, vornix.PanicException]
REPORTED = [ValueError, TypeError, ZeroDivisionError, MemoryError]


@pytest.mark.parametrize("exc", PASSED_ON + REPORTED, ids=lambda e: e.__name__)
def test_exceptions_of_the_function_given_to_apply(exc):
    d = xyz()
    if exc in PASSED_ON:
        with pytest.raises(exc, match="^boom$"):
            d.apply(raising(exc))
    else:
        with pytest.raises(ValueError, match="^Call python function error!$") as info:
            d.apply(raising(exc))
        assert type(info.value.__cause__) is exc
    assert values(d) == XYZ
    d.eval_all()  # the dictionary is free again


@pytest.mark.parametrize("exc", PASSED_ON + REPORTED, ids=lambda e: e.__name__)
@pytest.mark.parametrize("key", [IndexRaises, IterRaises, lambda exc: [IndexRaises(exc)]], ids=["index", "iteration", "item"])
@pytest.mark.parametrize(
    "use",
    [
        lambda d, k: d[k],
        lambda d, k: d.__setitem__(k, 1.0),
        lambda d, k: d.__delitem__(k),
        lambda d, k: d.drop(k),
        lambda d, k: d.eval(k),
        lambda d, k: vornix.context(k),
    ],
    ids=["get", "set", "del", "drop", "eval", "context"],
)
def test_exceptions_while_reading_a_selector(use, key, exc):
    d = xyz()
    if exc in PASSED_ON:
        with pytest.raises(exc, match="^boom$"):
            use(d, key(exc))
    else:
        with pytest.raises(ValueError, match="^Invalid column selector$"):
            use(d, key(exc))
    assert values(d) == XYZ
