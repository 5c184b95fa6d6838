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


# ---------------------------------------------------------------- patterns over many columns


def random_names(n, seed):
    rng = np.random.default_rng(seed)
    stems = np.array(["f", "g", "col", "x_y"])
    return [f"{rng.choice(stems)}_{rng.integers(0, 10 ** rng.integers(1, 5))}" for _ in range(n)]


PATTERNS = [
    "^f_[0-9]{2}$",  # counted repetitions: tested on a thread of their own
    "^(col|g)_[0-9]{1,3}$",
    "^f_1[0-9]*$",
    "^x_y_" + "[0-9]?" * 40 + "$",  # a long pattern
    "^f_1|9$",  # alternatives: found anywhere in the name
    "^nothing{3}$",
]


@pytest.mark.parametrize("pattern", PATTERNS)
def test_patterns_over_many_columns_match_as_pythons_re_searches(pattern):
    names = random_names(3000, seed=len(pattern))
    want = [n for n in names if re.search(pattern, n)]
    d = PyDataDict([PyExpr(np.full(2, float(i))) for i in range(len(names))], columns=names)
    got = d[pattern]
    assert [e.name for e in got] == want
    # the matching names are selected by a list too, with a plain name before them
    assert [e.name for e in d[[names[0], pattern]]] == [names[0]] + want
    # evaluation by pattern and by a list holding it evaluates just those columns
    for key in (pattern, [pattern, names[1]]):
        e = PyDataDict([PyExpr(np.arange(3.0)).ts_mean(2) for _ in names], columns=names)
        e.eval(key)
        chosen = set(want) | ({names[1]} if isinstance(key, list) else set())
        assert {n for n, t in zip(names, e.raw_data) if t.dtype == "F64"} == chosen
    # reading them through the context: the one match, or the error of many
    r = d.copy()
    r["r"] = vornix.context(pattern) * 2
    if len(set(want)) == 1:
        np.testing.assert_array_equal(r["r"].value(), d[want[0]].value() * 2)
    else:
        with pytest.raises(ValueError):
            r.eval("r")
    # assigning and dropping by the pattern
    a = d.copy()
    a[pattern] = [float(i) for i in range(len(want))]
    assert a.columns[: len(names)] == names
    a.drop(pattern)
    assert a.columns == [n for n in names if n not in set(want)]
