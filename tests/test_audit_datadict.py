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


# ---------------------------------------------------------------- pandas round trips


N = 200


def with_missing(rng, values, missing):
    out = pd.Series(values)
    out[rng.random(len(out)) < 0.15] = missing
    return out


def times(rng, unit):
    stamps = rng.integers(-(10**17), 10**17, N).view("M8[ns]").astype(f"M8[{unit}]")
    return with_missing(rng, stamps, pd.NaT)


def as_objects(s):
    return [None if pd.isna(v) else v for v in s]


# kind: (a column with missing values, what to_pd gives back for it)
KINDS = {
    "float64": (lambda r: with_missing(r, r.normal(size=N), np.nan), lambda s: s),
    "float32": (lambda r: with_missing(r, r.normal(size=N).astype(np.float32), np.nan), lambda s: s),
    "int64": (lambda r: pd.Series(r.integers(-(2**62), 2**62, N)), lambda s: s),
    "int32": (lambda r: pd.Series(r.integers(-(2**31), 2**31, N, dtype=np.int32)), lambda s: s),
    "int16": (lambda r: pd.Series(r.integers(-(2**15), 2**15, N, dtype=np.int16)), lambda s: s.astype(np.int64)),
    "uint32": (lambda r: pd.Series(r.integers(0, 2**32, N, dtype=np.uint32)), lambda s: s.astype(np.int64)),
    "bool": (lambda r: pd.Series(r.random(N) < 0.5), lambda s: s),
    # date-times come back in microseconds, floored as numpy and pandas floor them
    "datetime ns": (lambda r: times(r, "ns"), lambda s: s.astype("M8[us]")),
    "datetime us": (lambda r: times(r, "us"), lambda s: s),
    "datetime ms": (lambda r: times(r, "ms"), lambda s: s.astype("M8[us]")),
    "datetime tz": (lambda r: times(r, "us").dt.tz_localize("UTC").dt.tz_convert("Asia/Tokyo"),
                    lambda s: s.dt.tz_convert(None)),
    "text": (lambda r: with_missing(r, r.choice(["a", "bé", "", "long text"], N).astype(object), None), as_objects),
    "objects": (lambda r: with_missing(r, np.array([(i, "t") for i in range(N)] + [None], dtype=object)[:-1], None),
                as_objects),
    "Int64": (lambda r: with_missing(r, pd.array(r.integers(-1000, 1000, N), dtype="Int64"), pd.NA),
              lambda s: s.astype(np.float64)),
    "Float64": (lambda r: with_missing(r, pd.array(r.normal(size=N), dtype="Float64"), pd.NA),
                lambda s: s.astype(np.float64)),
    "Float32": (lambda r: with_missing(r, pd.array(r.normal(size=N).astype(np.float32), dtype="Float32"), pd.NA),
                lambda s: s.astype(np.float32)),
    "boolean": (lambda r: with_missing(r, pd.array(r.random(N) < 0.5, dtype="boolean"), pd.NA),
                lambda s: s.astype(np.float64)),
    "category": (lambda r: pd.Series(pd.Categorical(r.choice(["p", "q"], N))), lambda s: as_objects(s.astype(object))),
}


def assert_column(got, want, name):
    if isinstance(want, list):
        assert as_objects(got) == want, name
    else:
        pd.testing.assert_series_equal(got.reset_index(drop=True), want.reset_index(drop=True), check_names=False, obj=name)


@pytest.mark.parametrize("kind", list(KINDS))
def test_from_pandas_and_back_against_pandas(kind):
    make, expected = KINDS[kind]
    rng = np.random.default_rng(len(kind))
    frame = pd.DataFrame({"a": make(rng), "b": make(rng)}, index=np.arange(N)[::-1])
    d = vornix.from_pandas(frame)
    assert d.columns == ["a", "b"] and "Unknown" not in d.dtypes.values()
    for got in (d.to_pd(), pd.DataFrame(d.to_dict()), PyDataDict(d).to_pd(), d.copy().to_pd()):
        for c in "ab":
            assert_column(got[c], expected(frame[c]), f"{kind} {c}")


def test_a_frame_of_every_kind_in_every_layout():
    rng = np.random.default_rng(7)
    numbers = rng.normal(size=(N, 3))
    numbers[rng.random(numbers.shape) < 0.15] = np.nan
    for layout, block in layouts(numbers).items():
        frame = pd.DataFrame(block, columns=["n0", "n1", "n2"])
        for kind, (make, _) in KINDS.items():
            frame[kind] = make(rng)
        d = vornix.from_pandas(frame)
        assert d.columns == list(frame.columns)
        got = d.to_pd()
        assert list(got.columns) == list(frame.columns)
        for c in frame.columns:
            want = KINDS[c][1](frame[c]) if c in KINDS else frame[c]
            assert_column(got[c], want, f"{layout} {c}")
        # a column read through the dictionary gives the same values as the frame
        d["m"] = vornix.context("n1") + vornix.context("n2")
        np.testing.assert_array_equal(d.to_dict()["m"], frame["n1"] + frame["n2"])


# ---------------------------------------------------------------- numpy memory changed under the columns


@pytest.mark.parametrize("copy", [False, True])
@pytest.mark.parametrize("layout", ["c", "f", "reversed", "strided"])
def test_columns_over_numpy_memory_the_caller_changes(layout, copy):
    rng = np.random.default_rng(3)
    start = rng.normal(size=(6, 2))
    start[rng.random(start.shape) < 0.2] = np.nan
    block = layouts(start)[layout]
    column = block[:, 1]  # a view into the caller's block
    # the flag copies arrays; an expression is taken as it is
    d = PyDataDict([column, PyExpr(column, copy=copy) * 2, vornix.context("a") + 1], columns=["a", "b", "c"], copy=copy)
    before = column.copy()
    block[:, 1] = np.arange(6.0)  # changed before anything is evaluated
    seen = before if copy else np.arange(6.0)
    out = d.to_dict()
    np.testing.assert_array_equal(out["a"], seen)
    np.testing.assert_array_equal(out["b"], seen * 2)
    np.testing.assert_array_equal(out["c"], seen + 1)
    assert set(d.obj_map) == (set() if copy else {"a"})  # b and c own their results now
    block[:, 1] = -1.0  # changed after the evaluation
    out = d.to_dict()
    np.testing.assert_array_equal(out["a"], seen if copy else np.full(6, -1.0))  # a reads the memory
    np.testing.assert_array_equal(out["b"], seen * 2)  # b and c keep what they computed
    np.testing.assert_array_equal(out["c"], seen + 1)
    assert not np.shares_memory(out["a"], block)


# ---------------------------------------------------------------- copies changed after the copy


CHANGES = {
    "new column": lambda d: d.__setitem__("w", 5.0),
    "replaced column": lambda d: d.__setitem__("y", 5.0),
    "by position": lambda d: d.__setitem__(1, np.full(3, 5.0)),
    "deleted": lambda d: d.__delitem__("x"),
    "dropped by pattern": lambda d: d.drop("^[xy]$"),
    "renamed": lambda d: setattr(d, "columns", ["p", "q", "r"]),
    "names swapped": lambda d: setattr(d, "columns", ["z", "y", "x"]),
    "with_columns": lambda d: d.with_columns([PyExpr(5.0, name="x"), PyExpr(6.0, name="n")]),
    "apply": lambda d: d.apply(lambda e: e + 100),
    "eval_all": lambda d: d.eval_all(),
}

COPIES = {
    "copy": lambda d: d.copy(),
    "constructor": lambda d: PyDataDict(d),
    "eval_dicts": lambda d: vornix.eval_dicts([d], inplace=False)[0],
}


def state(d):
    return d.columns, d.map, values(d)


@pytest.mark.parametrize("change", list(CHANGES))
@pytest.mark.parametrize("how", list(COPIES))
@pytest.mark.parametrize("changed", ["copy", "original"])
def test_a_change_to_a_copy_or_its_original_stays_in_it(changed, how, change):
    d = xyz()
    c = COPIES[how](d)
    target, other = (c, d) if changed == "copy" else (d, c)
    before = state(other)
    CHANGES[change](target)
    assert state(other) == before
    assert target.map == {n: i for i, n in enumerate(target.columns)}
    changed_alone = xyz()
    CHANGES[change](changed_alone)
    assert state(target) == state(changed_alone)


@pytest.mark.parametrize("first", ["copy", "original"])
def test_a_copy_reads_its_own_columns_through_the_context(first):
    d = PyDataDict([PyExpr(np.arange(3.0)), vornix.context("x") * 2], columns=["x", "y"])
    c = d.copy()
    c["x"] = np.full(3, 10.0)  # y of the copy reads the copy's x
    for which in ((c, d) if first == "copy" else (d, c)):
        which.eval_all()
    assert values(c) == {"x": [10.0] * 3, "y": [20.0] * 3}
    assert values(d) == {"x": [0.0, 1.0, 2.0], "y": [0.0, 2.0, 4.0]}


# ---------------------------------------------------------------- one template in several dictionaries


def x_of(k):
    return np.arange(4.0) + 10 * k


# template: (the expression, what it gives where x is x_of(k))
TEMPLATES = {
    "selector with operations": (lambda: vornix.context("x").ts_sum(2) * 2,
                                 lambda x: pd.Series(x).rolling(2, min_periods=1).sum().to_numpy() * 2),
    "operand": (lambda: PyExpr(np.ones(4)) + vornix.context("x"), lambda x: x + 1),
    "operand under an operation": (lambda: (PyExpr(np.ones(4)) - vornix.context(0)).abs(), lambda x: np.abs(1 - x)),
    "a list of one": (lambda: vornix.context(["x"]) + 0.5, lambda x: x + 0.5),
    "a pattern": (lambda: vornix.context("^x$") * 3, lambda x: x * 3),
    "a bare selector": (lambda: vornix.context("x"), lambda x: x),
    "over a shared part": (lambda: SHARED.ts_mean(2) + vornix.context("x"),
                           lambda x: pd.Series(np.arange(4.0)).rolling(2, min_periods=1).mean().to_numpy() + x),
}
SHARED = PyExpr(np.arange(4.0)) * 1  # a part that reads no context, shared by every dictionary

PUT_IN = {
    "constructor": lambda t, k: PyDataDict([x_of(k), t], columns=["x", "y"]),
    "item assignment": lambda t, k: (lambda d: (d.__setitem__("y", t), d)[1])(PyDataDict([x_of(k)], columns=["x"])),
    "with_columns": lambda t, k: (lambda d: (d.with_columns([PyExpr(t, name="y")]), d)[1])(
        PyDataDict([x_of(k)], columns=["x"])),
    "select": lambda t, k: PyDataDict([]).select([PyExpr(x_of(k), name="x"), PyExpr(t, name="y")]),
    "apply": lambda t, k: (lambda d: (d.apply(lambda e: t if e.name == "y" else e), d)[1])(
        PyDataDict([x_of(k), np.zeros(4)], columns=["x", "y"])),
    "another dictionary": lambda t, k: PyDataDict(PyDataDict([x_of(k), t], columns=["x", "y"])),
}

EVALUATE = {
    "eval_all": lambda ds: [d.eval_all() for d in ds],
    "eval y": lambda ds: [d.eval("y") for d in ds],
    "to_dict": lambda ds: [d.to_dict() for d in ds],
    "read through the context": lambda ds: [(vornix.context("y") * 1).value(context=d) for d in ds],
    "eval_dicts": lambda ds: vornix.eval_dicts(ds),
}


@pytest.mark.parametrize("evaluate", list(EVALUATE))
@pytest.mark.parametrize("put_in", list(PUT_IN))
@pytest.mark.parametrize("template", list(TEMPLATES))
def test_one_template_in_several_dictionaries_reads_each_ones_columns(template, put_in, evaluate):
    make, expected = TEMPLATES[template]
    t = make()
    steps = t.step
    dicts = [PUT_IN[put_in](t, k) for k in range(4)]
    EVALUATE[evaluate](dicts)
    for k, d in enumerate(dicts):
        np.testing.assert_allclose(d["y"].value(), expected(x_of(k)), rtol=1e-14, err_msg=f"dictionary {k}")
    # the template itself was left to be read under any context
    assert t.step == steps
    np.testing.assert_allclose(t.value(context=PyDataDict([x_of(7)], columns=["x"])), expected(x_of(7)), rtol=1e-14)


# ---------------------------------------------------------------- the empty dictionary


@pytest.mark.parametrize(
    "call, result",
    [
        (lambda d: d[[]], []),
        (lambda d: d["^a$"], []),
        (lambda d: d[()], []),
        (lambda d: d.eval([]), None),
        (lambda d: d.eval("^.*$"), None),
        (lambda d: d.eval(), None),
        (lambda d: d.drop("a"), None),
        (lambda d: d.drop([]), None),
        (lambda d: d.__delitem__("^.*$"), None),
        (lambda d: d.__setitem__("^.*$", []), None),
        (lambda d: d.__setitem__([], []), None),
        (lambda d: setattr(d, "columns", []), None),
        (lambda d: d.with_columns([]), None),
        (lambda d: d.select([]).columns, []),
        (lambda d: d.copy().columns, []),
        (lambda d: vornix.eval_dicts([d, d], inplace=False)[1].columns, []),
        (lambda d: vornix.parse_expr_list(d), []),
        (lambda d: list(d.to_pd().columns), []),
    ],
)
def test_the_empty_dictionary(call, result):
    d = PyDataDict([])
    assert call(d) == result
    assert (d.columns, d.map, d.obj_map, repr(d)) == ([], {}, {}, "{}")


@pytest.mark.parametrize(
    "key, message",
    [(0, "Select index of ot bound"), (-1, "Column doesn't exist!"), ("a", "Column a doesn't exist!"),
     ([0], "Select index of ot bound"), (["a"], "Column a doesn't exist!")],
)
def test_the_empty_dictionary_has_no_column_to_look_up(key, message):
    d = PyDataDict([])
    for call in (lambda: d[key], lambda: d.eval(key), lambda: (vornix.context(key) + 1).value(context=d)):
        with pytest.raises(ValueError, match=f"{re.escape(message)}$"):
            call()


def test_an_operand_shared_by_dictionaries_evaluated_at_once_reads_each_ones_columns():
    # The operand is evaluated apart under each dictionary; another
    # dictionary's evaluation of it on another thread, between that and its
    # reader's read, used to give the reader the other dictionary's values.
    n = 100_000
    for _ in range(4):
        shared = vornix.context("x").ts_mean(20).ts_mean(20)
        dicts = [PyDataDict([np.full(n, float(k)), PyExpr(np.zeros(n)) + shared, (PyExpr(np.zeros(n)) - shared).abs()],
                            columns=["x", "y", "z"]) for k in range(8)]
        vornix.eval_dicts(dicts)
        for k, d in enumerate(dicts):
            out = d.to_dict()
            np.testing.assert_allclose(out["y"], np.full(n, float(k)), rtol=1e-14, err_msg=f"dictionary {k}")
            np.testing.assert_allclose(out["z"], np.full(n, float(k)), rtol=1e-14, err_msg=f"dictionary {k}")


def test_one_expression_read_under_several_dictionaries_from_several_threads():
    n = 100_000
    shared = vornix.context("x").ts_mean(20).ts_mean(20)
    reader = PyExpr(np.zeros(n)) + shared
    dicts = [PyDataDict([np.full(n, float(k))], columns=["x"]) for k in range(6)]
    wrong = []

    def read(k):
        for _ in range(5):
            got = reader.value(context=dicts[k])
            if not np.allclose(got, k, rtol=1e-14):
                wrong.append(k)

    threads = [threading.Thread(target=read, args=(k,)) for k in range(len(dicts))]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert wrong == []
    assert reader.step == 1 and shared.step == 2  # both are left for the next context


# ---------------------------------------------------------------- one dictionary, several threads


def test_a_dictionary_used_from_several_threads_while_it_is_evaluated():
    """While one thread evaluates (and lets the interpreter lock go while it
    waits on the pool), others reading, changing, copying or evaluating the
    same dictionary either do so or are refused with the borrow error; the
    evaluation's results stay right."""
    a = np.random.default_rng(5).random(100_000)
    want = pd.Series(a).rolling(30, min_periods=1).mean().rolling(30, min_periods=1).mean().to_numpy()

    def build():
        return PyDataDict([PyExpr(a).ts_mean(30).ts_mean(30) + k for k in range(6)]
                          + [(vornix.context("column_0") * 2).alias("r")])

    box = {"d": build()}
    calls = [
        lambda d: d.columns, lambda d: d["column_0"], lambda d: len(d), lambda d: repr(d), lambda d: d.dtypes,
        lambda d: d.map, lambda d: d.obj_map, lambda d: d.raw_data, lambda d: d.copy(), lambda d: d.is_empty(),
        lambda d: d.__setitem__("extra", 1.0), lambda d: d.__delitem__("extra"), lambda d: d.eval("column_1"),
        lambda d: vornix.eval_dicts([d]), lambda d: (vornix.context("r") + 1).value(context=d),
        lambda d: d.with_columns([PyExpr(2.0, name="extra")]), lambda d: d.to_dict(), lambda d: PyDataDict(d),
    ]
    stop = threading.Event()
    other = []

    def use():
        i = 0
        while not stop.is_set():
            try:
                calls[i % len(calls)](box["d"])
            except RuntimeError as e:
                assert str(e) in ("Already borrowed", "Already mutably borrowed")
            except BaseException as e:  # noqa: BLE001 - reported on the main thread
                other.append(e)
            i += 1

    threads = [threading.Thread(target=use) for _ in range(3)]
    for t in threads:
        t.start()
    try:
        for _ in range(6):
            box["d"] = d = build()
            while True:
                try:
                    d.eval_all()
                    break
                except RuntimeError as e:
                    assert str(e) in ("Already borrowed", "Already mutably borrowed")
    finally:
        stop.set()
        for t in threads:
            t.join()
    assert other == []
    while True:
        try:
            out = d.to_dict()
            break
        except RuntimeError:
            pass
    for k in range(6):
        np.testing.assert_allclose(out[f"column_{k}"], want + k, rtol=1e-12)
    np.testing.assert_allclose(out["r"], want * 2, rtol=1e-12)
