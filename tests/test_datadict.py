"""PyDataDict: named expressions as columns, selected by name, position, list
or pattern, evaluated together; pandas frames in and out; dictionaries as
evaluation contexts; cycle collection."""
import gc
import threading
import weakref

import numpy as np
import pandas as pd
import pytest

import vornix
from vornix import PyDataDict, PyExpr

from conftest import layouts


def random_frame(rows=200, cols=4, seed=0):
    rng = np.random.default_rng(seed)
    a = rng.normal(size=(rows, cols))
    a[rng.random(a.shape) < 0.1] = np.nan
    return pd.DataFrame(a, columns=[f"c{i}" for i in range(cols)])


def xyz():
    """Columns x, y, z holding 0, 1 and 2 (three values each)."""
    return PyDataDict([PyExpr(np.full(3, float(i)), name=n) for i, n in enumerate("xyz")])


def values(d):
    return {k: v.tolist() for k, v in d.to_dict().items()}


def names_of(got):
    return [e.name for e in got] if isinstance(got, list) else got.name


def map_agrees(d):
    """The name map holds every name at the last position carrying it."""
    expected = {}
    for i, n in enumerate(d.columns):
        expected[n] = i
    return d.map == expected


# ---------------------------------------------------------------- construction


def test_an_empty_dictionary():
    d = PyDataDict([])
    assert (len(d), d.len, d.columns, d.dtypes, d.map, d.obj_map) == (0, 0, [], {}, {}, {})
    assert repr(d) == "{}" and d.is_empty()
    d.eval_all()
    assert d.to_dict() == {}
    assert d.to_pd().empty
    calls = []
    d.apply(lambda e: calls.append(e))
    assert calls == []


@pytest.mark.parametrize(
    "own, columns, names, mapping",
    [
        (["a", None, None], None, ["a", "column_0", "column_1"], {"a": 0, "column_0": 1, "column_1": 2}),
        ([None, "w", None], None, ["column_0", "w", "column_1"], {"column_0": 0, "w": 1, "column_1": 2}),
        ([None, "column_0"], None, ["column_0", "column_0"], {"column_0": 1}),
        ([None, None, "q"], ["a", "b", "a"], ["a", "b", "a"], {"a": 2, "b": 1}),
    ],
)
def test_construction_names_the_columns(own, columns, names, mapping):
    exprs = [PyExpr(np.arange(3.0), name=n) for n in own]
    d = PyDataDict(exprs, columns=columns)
    assert d.columns == names and d.map == mapping
    assert [e.name for e in exprs] == own  # the caller's expressions keep their names


@pytest.mark.parametrize(
    "kwargs, error, message",
    [
        (dict(columns=["a"]), ValueError, "^The length of names are not equal to the number of expressions$"),
        (dict(columns="ab"), TypeError, "argument 'columns'"),
        (dict(columns=[1, 2]), TypeError, "argument 'columns'"),
        (dict(copy=1), TypeError, "argument 'copy'"),
        (dict(copy=None), TypeError, "argument 'copy'"),
    ],
)
def test_construction_errors(kwargs, error, message):
    with pytest.raises(error, match=message):
        PyDataDict([PyExpr(1), PyExpr(2)], **kwargs)


def test_construction_from_other_inputs():
    a = np.arange(4.0)
    d = PyDataDict([PyExpr(a, name="a"), PyExpr(a * 2, name="b")])
    named = PyDataDict(d, columns=["p", "q"])
    assert named.columns == ["p", "q"] and d.columns == ["a", "b"]
    assert values(named) == {"p": a.tolist(), "q": (a * 2).tolist()}
    assert PyDataDict(a).columns == ["column_0"]
    assert PyDataDict((1, [1.0, 2.0])).dtypes == {"column_0": "I32", "column_1": "F64"}
    with pytest.raises(ValueError, match="^Can't parse the Object to a vector of expr$"):
        PyDataDict({})


@pytest.mark.parametrize("copy", [False, True])
def test_copy_flag_decides_whether_later_writes_are_seen(copy):
    a = np.arange(3.0)
    d = PyDataDict([a], columns=["a"], copy=copy)
    a[0] = 50.0
    assert d.to_dict()["a"][0] == (0.0 if copy else 50.0)


def test_class_shape():
    with pytest.raises(TypeError):
        type("Sub", (PyDataDict,), {})
    with pytest.raises(TypeError, match="not iterable"):
        iter(xyz())
    names = [n for n in vornix.__all__ if n in ("PyExpr", "PyDataDict", "eval_exprs", "eval_dicts", "from_pandas", "context")]
    assert names == ["PyExpr", "PyDataDict", "eval_exprs", "eval_dicts", "from_pandas", "context"]


# ---------------------------------------------------------------- selectors and lookup


@pytest.mark.parametrize(
    "key, names",
    [
        ("y", "y"),
        (1, "y"),
        (-1, "z"),
        (-3, "x"),
        (True, "y"),
        (False, "x"),
        (np.int64(2), "z"),
        (["y"], ["y"]),
        ([], []),
        ((2, 0, 2), ["z", "x", "z"]),
        (np.array([0, 1]), ["x", "y"]),
        (np.array(["z", "x"]), ["z", "x"]),
        ("^[xy]$", ["x", "y"]),
        ("^x|z$", ["x", "z"]),  # found anywhere in the name: either alternative
        ("^q$", []),
        (["z", "^[xy]$"], ["z", "x", "y"]),
    ],
)
def test_item_access(key, names):
    d = xyz()
    got = d[key]
    assert names_of(got) == names
    for e in got if isinstance(got, list) else [got]:
        assert e.value().tolist() == [float("xyz".index(e.name))] * 3


@pytest.mark.parametrize(
    "key, message",
    [
        (-4, "Column doesn't exist!"),
        (3, "Select index of ot bound"),
        ("w", "Column w doesn't exist!"),
        (["x", "w"], "Column w doesn't exist!"),
        ("^(x$", "Invalid regex!"),
        ([0, 7], "Select index of ot bound"),
        ([-4], "Column doesn't exist!"),
        (2**31, "Invalid column selector"),
        (-(2**31) - 1, "Invalid column selector"),
        (1.5, "Invalid column selector"),
        ({}, "Invalid column selector"),
        (None, "Invalid column selector"),
        (["a", 1], "Invalid column selector"),
        ([0, 2**31], "Invalid column selector"),
    ],
)
def test_item_access_errors(key, message):
    with pytest.raises(ValueError, match=f"^{message}$"):
        xyz()[key]


LONG = "a" * 100_000


@pytest.mark.parametrize(
    "pattern, names, selected",
    [
        # a name far longer than any stack could follow character by character
        ("^(a|b)*$", [LONG, "ab", "c"], [LONG, "ab"]),
        ("^[ab]*c$", [LONG, LONG + "c"], [LONG + "c"]),
        # a pattern that backtracks without end when tried one way at a time
        ("^(a*)*b$", [LONG, "aab"], ["aab"]),
        ("^col_[0-9]{2}$", ["col_12", "col_123", "col_1"], ["col_12"]),
        ("^" + "(" * 1000 + "a" + ")" * 1000 + "$", ["a", "b"], ["a"]),
        ("^(?=x)x.*$", ["xy", "y"], ["xy"]),
        ("^\\bx\\b.*$", ["x y", "xy"], ["x y"]),
    ],
)
def test_patterns_match_long_names_and_deep_patterns(pattern, names, selected):
    d = PyDataDict([np.arange(2.0)] * len(names), columns=names)
    assert names_of(d[pattern]) == selected
    # the same pattern read through the dictionary by columns evaluated on the pool
    d["n1"] = vornix.context(pattern) + 1
    d["n2"] = vornix.context(pattern) * 2
    if len(selected) == 1:
        d.eval_all()
        assert d["n1"].value().tolist() == [1.0, 2.0] and d["n2"].value().tolist() == [0.0, 2.0]


@pytest.mark.parametrize(
    "pattern",
    [
        "^(a)\\1$",  # back-references are refused: only backtracking matches them
        "^" + "(" * 100_000 + "a" + ")" * 100_000 + "$",  # more states than the engine takes
        "^(a?){100000}$",
    ],
)
def test_patterns_beyond_the_engine_are_invalid(pattern):
    d = PyDataDict([np.arange(2.0)], columns=["aa"])
    for _ in range(2):  # the refusal is remembered
        with pytest.raises(ValueError, match="^Invalid regex!$"):
            d[pattern]


@pytest.mark.parametrize("pattern, selected", [
    ("^" + "\\(" * 60_000 + "$", ["(" * 60_000]),  # escaped: no groups
    ("^" + "[(]" * 60_000 + "$", ["(" * 60_000]),  # in a class: no groups
    ("^x" + "(?:y)" * 3 + "$", ["xyyy"]),
    ("^" + "(a)" * 3 + "$", ["aaa"]),
])
def test_parentheses_that_open_no_group_do_not_count_against_the_engine(pattern, selected):
    names = ["(" * 60_000, "xyyy", "aaa", "(a)"]
    d = PyDataDict([np.arange(2.0)] * len(names), columns=names)
    assert [c.name for c in d[pattern]] == selected


def test_an_expression_is_no_selector():
    with pytest.raises(ValueError, match="^Invalid column selector$"):
        xyz()[PyExpr(1)]


def test_item_access_gives_new_expressions_over_the_column():
    a = np.arange(5.0)
    d = PyDataDict([PyExpr(a, name="a").ts_mean(2)])
    e = d["a"]
    f = e * 2
    assert f.value().tolist() == (pd.Series(a).rolling(2, min_periods=1).mean() * 2).tolist()
    assert d.dtypes == {"a": "F64"}  # reading it evaluated the column in place
    assert d["a"].step == 0 and d.columns == ["a"]
    e.name = "other"
    assert d.columns == ["a"]


# ---------------------------------------------------------------- assignment and removal


def v(x, name=None):
    return PyExpr(np.full(3, float(x)), name=name)


@pytest.mark.parametrize(
    "key, value, expected",
    [
        (1, v(10), {"x": 0, "y": 10, "z": 2}),
        (1, v(10, "w"), {"x": 0, "y": 1, "z": 2, "w": 10}),  # a named value goes under its own name
        (-1, v(10), {"x": 0, "y": 1, "z": 10}),
        ("y", v(10, "other"), {"x": 0, "y": 10, "z": 2}),
        ("w", v(10), {"x": 0, "y": 1, "z": 2, "w": 10}),
        (["x", "w"], [v(10), v(11)], {"x": 10, "y": 1, "z": 2, "w": 11}),
        ([2, 0], [v(10), v(11)], {"x": 11, "y": 1, "z": 10}),
        ("^[yz]$", [v(10), v(11)], {"x": 0, "y": 10, "z": 11}),
        ("^q$", [], {"x": 0, "y": 1, "z": 2}),
        ("y", np.full(3, 10.0), {"x": 0, "y": 10, "z": 2}),
    ],
)
def test_item_assignment_places_by_name(key, value, expected):
    d = xyz()
    d[key] = value
    assert values(d) == {k: [float(x)] * 3 for k, x in expected.items()}
    assert map_agrees(d)


@pytest.mark.parametrize(
    "key, value, message",
    [
        ("y", [v(1), v(2)], "The length of keys and values are not equal"),
        ([0, 1], [v(1), v(2), v(3)], "The length of keys and values are not equal"),
        ("^q$", v(1), "The length of keys and values are not equal"),
        (-4, v(1), "Column doesn't exist!"),
        (3, v(1), "Select index of ot bound"),
        ("^(q$", v(1), "Invalid regex!"),
        (1.5, v(1), "Invalid column selector"),
    ],
)
def test_item_assignment_errors_change_nothing(key, value, message):
    d = xyz()
    with pytest.raises(ValueError, match=f"^{message}$"):
        d[key] = value
    assert values(d) == {"x": [0.0] * 3, "y": [1.0] * 3, "z": [2.0] * 3}


def test_a_dictionary_takes_its_own_columns():
    d = xyz()
    d[["p", "q", "r"]] = d
    d.with_columns(d.select(d)[["x"]])
    assert values(d) == {k: [float("xyzpqr".index(k) % 3)] * 3 for k in "xyzpqr"}


def test_assignment_names_the_column_not_the_callers_expression():
    e = v(5)
    d = xyz()
    d["q"] = e
    assert e.name is None and d.columns[-1] == "q"


def test_assignment_keeps_objects_with_the_column_placed():
    d = xyz()
    y_objects = d.obj_map["y"]
    w_array = np.arange(3.0)
    d[1] = PyExpr(w_array, name="w")
    d["n"] = 5
    assert d.columns == ["x", "y", "z", "w", "n"]
    assert d.obj_map["w"][0] is w_array and d.obj_map["n"] is None
    assert d.obj_map["y"][0] is y_objects[0]
    d["y"] = 7
    assert d.obj_map["y"] is None


@pytest.mark.parametrize(
    "start, key, left",
    [
        ("xyz", "y", ["x", "z"]),
        ("xyz", "w", ["x", "y", "z"]),
        ("xyz", ["x", "zz"], ["y", "z"]),
        ("xyz", "^[xy]$", ["z"]),
        ("xyz", -1, ["x", "y"]),
        ("aba", "a", ["b"]),
    ],
)
def test_deletion_and_drop(start, key, left):
    for how in ("del", "drop"):
        d = PyDataDict([v(i) for i in range(len(start))], columns=list(start))
        if how == "del":
            del d[key]
        else:
            assert d.drop(key) is None
        assert d.columns == left and map_agrees(d)


@pytest.mark.parametrize("key, message", [(3, "Select index of ot bound"), (-4, "Column doesn't exist!"), (None, "Invalid column selector")])
def test_deletion_errors(key, message):
    d = xyz()
    with pytest.raises(ValueError, match=f"^{message}$"):
        del d[key]
    with pytest.raises(ValueError, match=f"^{message}$"):
        d.drop(key)
    assert d.columns == ["x", "y", "z"]


def test_columns_setter():
    a, b = np.arange(3.0), np.arange(3.0) + 10
    d = PyDataDict([a, b], columns=["a", "b"])
    d.columns = ["b", "a"]  # the columns swap names, each keeps its own objects
    assert d.columns == ["b", "a"] and d.map == {"b": 0, "a": 1}
    assert d.obj_map["b"][0] is a and d.obj_map["a"][0] is b
    assert values(d) == {"b": a.tolist(), "a": b.tolist()}
    with pytest.raises(ValueError, match="^The length of names are not equal to the number of expressions$"):
        d.columns = ["a"]
    with pytest.raises(TypeError):
        d.columns = "ab"
    with pytest.raises(TypeError):
        d.columns = [1, 2]
    with pytest.raises(AttributeError, match="^can't delete attribute$"):
        del d.columns
    assert d.columns == ["b", "a"]


# ---------------------------------------------------------------- attributes


def test_attributes():
    a = np.arange(4.0)
    d = PyDataDict([PyExpr(a, name="a"), PyExpr(a, name="m").ts_mean(2), PyExpr([1, 2], name="l")])
    assert d.dtypes == {"a": "F64", "m": "Unknown", "l": "I64"}
    assert d.len == len(d) == 3
    assert [e.name for e in d.raw_data] == ["a", "m", "l"]
    assert d.obj_map["a"] == [a] and d.obj_map["a"][0] is a and d.obj_map["l"] is None
    assert d.obj_map["m"][0] is a
    d.eval_all()
    assert d.dtypes == {"a": "F64", "m": "F64", "l": "I64"}
    # m owns its result now and reads no Python memory; a still views the array
    assert set(d.obj_map) == {"a"}


def test_repr():
    d = PyDataDict([PyExpr(np.array([1.0, 2.5]), name='q"\n', copy=True), PyExpr(np.arange(2.0)).ts_mean(2)])
    text = repr(d)
    assert text.startswith('{\n    "q\\"\\n": ')
    # a column is a node over the expression it was given, which shows through it
    assert text.endswith('    "column_0": Expr { step: 1 }\n    ,\n}')
    assert all(line.startswith("    ") for line in text.splitlines()[1:-1])
    assert "ArrayOwned([1.0, 2.5])" in text


# ---------------------------------------------------------------- evaluation


def test_eval_all_matches_pandas_in_every_layout():
    frame = random_frame()
    expected = frame.rolling(5, min_periods=1).mean()
    for name, arr in layouts(frame.to_numpy()).items():
        d = PyDataDict([PyExpr(arr[:, i]).ts_mean(5) for i in range(arr.shape[1])], columns=list(frame.columns))
        d.eval_all()
        got = d.to_pd()
        pd.testing.assert_frame_equal(got, expected, check_exact=False, rtol=1e-12, obj=name)


def test_parallel_and_sequential_evaluation_give_the_same_bits():
    frame = random_frame(rows=3000, cols=12)
    build = lambda: PyDataDict([PyExpr(frame[c].to_numpy()).ts_ewm(7).ts_sum(9) for c in frame.columns])
    par, seq = build(), build()
    par.eval_all()
    for i in range(len(seq)):
        seq.eval(i)
    for (k1, a1), (k2, a2) in zip(par.to_dict().items(), seq.to_dict().items()):
        assert k1 == k2 and a1.tobytes() == a2.tobytes()


@pytest.mark.parametrize(
    "cols, evaluated",
    [("b", "b"), (1, "b"), (-1, "c"), (["a", "c"], "ac"), ("^[ab]$", "ab"), (None, "abc"), ([], "")],
)
def test_eval_evaluates_the_selected_columns(cols, evaluated):
    a = np.arange(6.0)
    d = PyDataDict([PyExpr(a).ts_mean(2) for _ in range(3)], columns=["a", "b", "c"])
    assert d.eval(cols) is None
    assert d.dtypes == {n: "F64" if n in evaluated else "Unknown" for n in "abc"}


@pytest.mark.parametrize(
    "cols, message",
    [("w", "Column w doesn't exist!"), (3, "Select index of ot bound"), (-4, "Column doesn't exist!"), (["a", "w"], "Column w doesn't exist!"), (1.5, "Invalid column selector")],
)
def test_eval_errors_evaluate_nothing(cols, message):
    d = PyDataDict([PyExpr(np.arange(3.0)).ts_mean(2) for _ in range(3)], columns=["a", "b", "c"])
    with pytest.raises(ValueError, match=f"^{message}$"):
        d.eval(cols)
    assert set(d.dtypes.values()) == {"Unknown"}


@pytest.mark.parametrize("x_first", [False, True])
def test_columns_read_each_other_through_the_dictionary(x_first):
    a = np.array([1.0, np.nan, 3.0, 4.0])
    d = PyDataDict([PyExpr(a).ts_sum(2), vornix.context("x") * 2, vornix.context(0) + 1], columns=["x", "y", "z"])
    if x_first:
        d.eval("x")
    d.eval_all()
    x = pd.Series(a).rolling(2, min_periods=1).sum()
    assert values(d) == {"x": x.tolist(), "y": (x * 2).tolist(), "z": (x + 1).tolist()}


@pytest.mark.parametrize("order", ["abc", "cba", "bca"])
def test_chains_of_columns_read_through_the_dictionary_in_any_order(order):
    a = np.array([1.0, 2.0, np.nan, 4.0])
    build = {
        "a": PyExpr(a).ts_sum(2),
        "b": vornix.context("a") + 1,
        "c": vornix.context("b") * 10,
    }
    d = PyDataDict([build[k] for k in order], columns=list(order))
    d.eval_all()
    s = pd.Series(a).rolling(2, min_periods=1).sum()
    out = d.to_dict()
    np.testing.assert_array_equal(out["c"], (s + 1) * 10)
    np.testing.assert_array_equal(out["b"], s + 1)
    # an expression reading the end of the chain under a dictionary not evaluated yet
    fresh = PyDataDict([build[k] for k in order], columns=list(order))
    np.testing.assert_array_equal((vornix.context("c") - 1).value(context=fresh), (s + 1) * 10 - 1)


def test_a_column_reading_itself_fails():
    d = PyDataDict([vornix.context("x") + 1], columns=["x"])
    for f in (d.eval_all, lambda: (vornix.context("x") * 2).value(context=d)):
        # found while the columns a node reads are gathered, before any operation runs
        with pytest.raises(ValueError, match="^An expression reads itself in a circle through the context$"):
            f()


@pytest.mark.parametrize("columns", [
    {"x": vornix.context("x")},
    {"x": vornix.context(["x"])},
    {"x": vornix.context("^x$")},
    {"x": vornix.context("y"), "y": vornix.context("x")},
    {"x": vornix.context("y"), "y": vornix.context("z"), "z": vornix.context("x")},
    {"x": vornix.context("y") + 1, "y": vornix.context("z"), "z": vornix.context("x")},
], ids=["itself", "list", "pattern", "two", "three", "three with one operation"])
def test_bare_selectors_reading_each_other_in_a_circle_fail(columns):
    # columns that are only a selector, with no operation of their own, used to push each other for ever
    itself = "^An expression reads itself in a circle through the context$"
    waiting = "^Expressions wait on each other in a circle: columns read each other through the context$"
    d = PyDataDict([PyExpr(np.arange(3.0))] + list(columns.values()), columns=["a", *columns])
    for f in (lambda: d.eval("x"), lambda: vornix.context("x").value(context=d), d.eval_all):
        with pytest.raises(ValueError, match=f"{itself}|{waiting}"):
            f()


@pytest.mark.parametrize("evaluate", [lambda d: d.eval_all(), lambda d: d.eval("c"), lambda d: None],
                         ids=["eval_all", "eval", "read"])
def test_a_column_naming_another_reads_its_data(evaluate):
    # a column that is only context(name) had no data of its own once evaluated: reading it raised
    a = np.random.default_rng(4).normal(size=5)
    d = PyDataDict([PyExpr(a).ts_mean(2), vornix.context("a"), vornix.context("b"), vornix.context(0),
                    vornix.context(["e"]), vornix.context("^f$")], columns=["a", "b", "c", "e", "f", "g"])
    evaluate(d)
    out = d.to_dict()
    expected = pd.Series(a).rolling(2, min_periods=1).mean().to_numpy()
    np.testing.assert_allclose(out["a"], expected, rtol=1e-14)
    for k in "bcefg":
        np.testing.assert_array_equal(out[k], out["a"])
    assert d.dtypes == dict.fromkeys("abcefg", "F64")
    d = PyDataDict([PyExpr(a), vornix.context("nope")], columns=["a", "b"])
    with pytest.raises(ValueError, match="^Column nope doesn't exist!$"):
        d.eval_all()


DEEP = 10_000  # far beyond what nested evaluations of columns fit on a thread's stack


def deep_columns(n, reference, reverse=False):
    """Column k adds one to the column before it in the chain, read through the context."""
    names = [f"c{i}" for i in range(n)]
    exprs = [PyExpr(np.ones(3))] + [reference(names[i - 1]) + 1.0 for i in range(1, n)]
    if reverse:  # the chain runs against the column order
        names, exprs = names[::-1], exprs[::-1]
    return PyDataDict(exprs, columns=names)


@pytest.mark.parametrize("reverse", [False, True])
@pytest.mark.parametrize("reference, depth", [
    (vornix.context, DEEP),
    (lambda name: vornix.context([name]), DEEP),  # a list of one column
    (lambda name: vornix.context(name).ts_sum(1), DEEP),  # the column read by an operation of the selector's node
    (lambda name: PyExpr(np.zeros(3)) + vornix.context(name), DEEP),  # the column read as an operand
    # a pattern matching one column; every read scans all the names, so not as deep
    (lambda name: vornix.context(f"^{name}$"), 300),
], ids=["name", "list", "operation", "operand", "pattern"])
def test_columns_reading_each_other_thousands_deep(reference, depth, reverse):
    last, want = f"c{depth - 1}", np.full(3, float(depth))
    d = deep_columns(depth, reference, reverse)
    d.eval(last)
    np.testing.assert_array_equal(d[last].view, want)
    d = deep_columns(depth, reference, reverse)
    np.testing.assert_array_equal((vornix.context(last) * 2).value(context=d), want * 2)
    d = deep_columns(depth, reference, reverse)
    d.eval_all()
    out = d.to_dict()
    assert all(np.array_equal(out[f"c{i}"], np.full(3, i + 1.0)) for i in range(depth))


def test_a_deep_circle_of_columns_fails():
    n = 5_000
    d = PyDataDict([vornix.context(f"c{(i + 1) % n}") + 1.0 for i in range(n)], columns=[f"c{i}" for i in range(n)])
    itself = "^An expression reads itself in a circle through the context$"
    for f in (lambda: d.eval("c0"), lambda: vornix.context("c7").value(context=d)):
        with pytest.raises(ValueError, match=itself):
            f()
    # In parallel, threads that started on different columns of the circle may
    # meet first: either finding of the circle is right.
    waiting = "^Expressions wait on each other in a circle: columns read each other through the context$"
    with pytest.raises(ValueError, match=f"{itself}|{waiting}"):
        d.eval_all()
    assert all(d[f"c{i}"].dtype == "Unknown" for i in range(0, n, 500))  # nothing half-evaluated


def test_a_failing_column_raises_its_message():
    a = np.arange(4.0)
    d = PyDataDict([PyExpr(a).ts_mean(2), vornix.context("nope") + 1, PyExpr(a).ts_mean(3)], columns=["a", "b", "c"])
    with pytest.raises(ValueError, match="^add: Column nope doesn't exist!$"):
        d.eval_all()
    with pytest.raises(ValueError, match="^add: Column nope doesn't exist!$"):
        d.to_dict()
    assert d.dtypes["b"] == "Unknown"
    d.eval(["a", "c"])
    assert d.dtypes == {"a": "F64", "b": "Unknown", "c": "F64"}


def test_columns_reading_each_other_in_a_circle_fail_without_hanging():
    a = np.random.default_rng(1).random(300_000)
    for _ in range(5):
        # heavy enough for both columns to be under way at once
        x = PyExpr(a).ts_mean(50).ts_mean(50) + vornix.context("y")
        y = PyExpr(a).ts_mean(50).ts_mean(50) + vornix.context("x")
        d = PyDataDict([x, y], columns=["x", "y"])
        with pytest.raises(ValueError):
            d.eval_all()


def test_many_columns_reading_through_patterns_and_each_other_in_parallel():
    a = np.random.default_rng(3).random(100_000)
    x = pd.Series(a).rolling(40, min_periods=1).mean().rolling(40, min_periods=1).mean()
    for _ in range(10):
        d = PyDataDict(
            [PyExpr(a).ts_mean(40).ts_mean(40)]
            + [vornix.context("^x$") + k for k in range(6)]
            + [vornix.context(f"r{k}") * 2 for k in range(6)],
            columns=["x"] + [f"r{k}" for k in range(6)] + [f"s{k}" for k in range(6)],
        )
        d.eval_all()
        out = d.to_dict()
        for k in range(6):
            np.testing.assert_allclose(out[f"s{k}"], (x + k) * 2, rtol=1e-12)


def test_to_dict_and_to_pd_return_copies_in_column_order():
    frame = random_frame(rows=50)
    d = vornix.from_pandas(frame)
    out = d.to_dict()
    assert list(out) == list(frame.columns)
    for c in frame.columns:
        np.testing.assert_array_equal(out[c], frame[c].to_numpy())
        assert not np.shares_memory(out[c], frame[c].to_numpy())
    pd.testing.assert_frame_equal(d.to_pd(), frame)
    dup = PyDataDict([np.zeros(2), np.ones(2), np.full(2, 2.0)], columns=["a", "b", "a"])
    got = dup.to_dict()
    assert list(got) == ["a", "b"] and got["a"].tolist() == [2.0, 2.0]


# Columns that share a name come back to pandas each in its own place, as pandas keeps them.
@pytest.mark.parametrize("names, columns", [
    (["a", "a"], [np.arange(4.0), np.arange(4.0) * -1.5]),
    (["a", "b", "a"], [np.array([1.0, np.nan, -0.0, np.inf]), np.arange(4), np.array([np.nan, 2.0, 3.0, -np.inf])]),
    (["t", "x", "t", "t"], [np.arange(4).astype("M8[us]"), np.ones(4, bool), np.array([0.5, 1, 2, 3], np.float32),
                            np.array([4, 5, 6, 7], np.int32)]),
    (["k", "k"], [np.zeros(0), np.zeros(0, np.int64)]),
], ids=["two floats", "around another", "three of four of other types", "empty"])
def test_to_pd_keeps_columns_of_one_name(names, columns):
    want = pd.concat([pd.Series(c, name=n) for n, c in zip(names, columns)], axis=1)
    for form, arrays in [("as built", columns), ("reversed", [np.ascontiguousarray(c[::-1])[::-1] for c in columns])]:
        d = PyDataDict(arrays, columns=names)
        pd.testing.assert_frame_equal(d.to_pd(), want, check_index_type=False)
        back = vornix.from_pandas(want)
        pd.testing.assert_frame_equal(back.to_pd(), want, check_index_type=False)


# ---------------------------------------------------------------- pandas in, module functions


def test_from_pandas_views_the_frames_columns():
    frame = random_frame(rows=30)
    d = vornix.from_pandas(frame)
    assert d.columns == list(frame.columns) and map_agrees(d)
    for c in frame.columns:
        assert np.shares_memory(d.obj_map[c][0], frame[c].to_numpy())
    pd.testing.assert_frame_equal(d.to_pd(), frame)
    with pytest.raises(TypeError):
        vornix.from_pandas(pd.DataFrame({1: [1.0]}))
    # columns that share a name are each read on their own (read by name, each was the block of all of them)
    frame.columns = ["a", "b", "a"] + list(frame.columns[3:])
    d = vornix.from_pandas(frame)
    assert d.columns == list(frame.columns)
    for i in range(len(frame.columns)):
        np.testing.assert_array_equal(d[i].value(), frame.iloc[:, i].to_numpy())
    with pytest.raises(AttributeError):
        vornix.from_pandas(5)


class DataDict:
    """A wrapper of the kind the dictionary's Python side uses."""

    def __init__(self, dd):
        self._dd = dd


class Other:
    def __init__(self, dd):
        self._dd = dd


def test_eval_dicts():
    a = np.arange(5.0)
    d1 = PyDataDict([PyExpr(a).ts_mean(2)], columns=["m"])
    d2 = PyDataDict([PyExpr(a).ts_sum(2), vornix.context("s") + 1], columns=["s", "t"])
    assert vornix.eval_dicts([d1, DataDict(d2)]) is None
    assert d1.dtypes == {"m": "F64"} and d2["t"].value().tolist() == (pd.Series(a).rolling(2, min_periods=1).sum() + 1).tolist()
    e1 = PyDataDict([PyExpr(a).ts_mean(3)], columns=["m"])
    e2 = PyDataDict([PyExpr(a).ts_mean(4)], columns=["n"])
    out = vornix.eval_dicts((e1, e2), inplace=False)
    assert [o.columns for o in out] == [["m"], ["n"]]
    assert out[0].dtypes == {"m": "F64"} and e1.dtypes == {"m": "F64"}
    with pytest.raises(TypeError, match="^argument 'dds': 'int' object cannot be converted to 'PyDataDict'$"):
        vornix.eval_dicts([d1, 1])
    with pytest.raises(TypeError, match="argument 'dds'"):
        vornix.eval_dicts(Other(d1))
    with pytest.raises(ValueError, match="^add: Column q doesn't exist!$"):
        vornix.eval_dicts([d1, PyDataDict([vornix.context("q") + 1], columns=["r"])])


def test_context_function():
    assert vornix.context("col").name == "col" and vornix.context(np.int32(0)).name is None
    for bad in (1.5, ["a", 0], {}):
        with pytest.raises(ValueError, match="^Invalid column selector$"):
            vornix.context(bad)


# ---------------------------------------------------------------- dictionaries as contexts


@pytest.mark.parametrize("wrap", [lambda d: d, DataDict])
def test_dictionaries_are_evaluation_contexts(wrap):
    a = np.array([1.0, 2.0, np.nan])
    d = PyDataDict([PyExpr(a).ts_sum(2), PyExpr(a * 10)], columns=["x", "y"])
    ctx = wrap(d)
    expected = pd.Series(a).rolling(2, min_periods=1).sum() + 1
    assert (vornix.context("x") + 1).eval(context=ctx).value().tolist() == expected.tolist()
    np.testing.assert_array_equal((vornix.context(-1) * 2).value(context=ctx), a * 20)
    np.testing.assert_array_equal(vornix.context("y").view_in(context=ctx), a * 10)
    with pytest.raises(ValueError, match="^The output should not be a vector of expressions!$"):
        vornix.context("^[xy]$").value(context=ctx)
    kept = vornix.context("y") + 1
    kept.eval(inplace=True, context=ctx, freeze=False)
    assert kept.step == 1
    np.testing.assert_array_equal(kept.view_in(context=ctx), a * 10 + 1)
    assert [x.name for x in vornix.parse_expr_list(ctx)] == ["x", "y"]


def test_evaluations_under_a_context_leave_the_root_they_share_alone():
    """A chain evaluated under a context without freezing runs on the data at
    its root, which the root's node keeps: operations that write their input
    in place copy it first, so every evaluation gives the same values and the
    root keeps its own."""
    a = np.array([1.0, np.nan, -3.0, 4.0])
    root = PyExpr(a).abs()
    root.eval(inplace=True)  # an array of its own at the root
    ctx = PyDataDict([PyExpr(a)], columns=["x"])
    for start, values in ((root, np.abs(a)), (PyExpr(a), a)):
        chain = start.fillna(value=0.0).clip(0.0, 2.0)
        want = np.clip(np.nan_to_num(values), 0.0, 2.0)
        for _ in range(2):
            chain.eval(inplace=True, context=ctx, freeze=False)
            np.testing.assert_array_equal(chain.view_in(context=ctx), want)
    np.testing.assert_array_equal(root.value(), np.abs(a))
    np.testing.assert_array_equal(a, [1.0, np.nan, -3.0, 4.0])


def test_objects_that_are_no_dictionaries_are_no_contexts():
    d = PyDataDict([np.arange(2.0)])
    for bad in (5, Other(d), [d]):
        with pytest.raises(ValueError, match="^Cannot extract a Context from the object$"):
            PyExpr(1).eval(context=bad)
    with pytest.raises(TypeError, match="cannot be converted to 'PyDataDict'"):
        PyExpr(1).eval(context=DataDict(5))


# ---------------------------------------------------------------- column methods


def test_copy_shares_evaluation_but_not_columns():
    a = np.arange(4.0)
    d = PyDataDict([PyExpr(a).ts_mean(2)], columns=["m"])
    c = d.copy()
    c.eval_all()
    assert d.dtypes == {"m": "F64"}  # the copy evaluated the original's column in place
    c.columns = ["n"]
    c["extra"] = a
    del d["m"]
    assert d.columns == [] and c.columns == ["n", "extra"]


def test_select_and_with_columns():
    a = np.arange(4.0)
    d = PyDataDict([PyExpr(a, name="a"), PyExpr(a * 2, name="b")])
    s = d.select([d["a"].ts_mean(2), PyExpr(a)])
    assert s.columns == ["a", "column_0"] and d.columns == ["a", "b"]
    d.with_columns([PyExpr(a * 3, name="a"), PyExpr(a * 4, name="c")])
    assert values(d) == {"a": (a * 3).tolist(), "b": (a * 2).tolist(), "c": (a * 4).tolist()}
    with pytest.raises(ValueError, match="^The name of the value expression is None!$"):
        d.with_columns([PyExpr(a, name="e"), PyExpr(a)])
    assert d.columns == ["a", "b", "c", "e"]  # those before the nameless one went in


def test_apply():
    frame = random_frame(rows=40, cols=3)
    d = vornix.from_pandas(frame)
    assert d.apply(lambda e, window: e.ts_mean(window), window=3) is None
    assert set(d.dtypes.values()) == {"Unknown"}
    pd.testing.assert_frame_equal(d.to_pd(), frame.rolling(3, min_periods=1).mean(), check_exact=False, rtol=1e-12)


@pytest.mark.parametrize(
    "func, message",
    [(lambda e: 1 / 0, "Call python function error!"), (5, "Call python function error!"), (lambda e: {}, "Can not parse fucntion return as Expr")],
)
def test_apply_errors_leave_the_columns(func, message):
    d = xyz()
    with pytest.raises(ValueError, match=f"^{message}$"):
        d.apply(func)
    assert values(d) == {"x": [0.0] * 3, "y": [1.0] * 3, "z": [2.0] * 3}
    with pytest.raises(TypeError):
        d.apply()
    with pytest.raises(TypeError):
        d.apply(func, 1)


@pytest.mark.parametrize("result", [lambda e: PyExpr(e, name="other"), lambda e: PyExpr(7), lambda e: 7])
def test_apply_keeps_names_and_map_in_step(result):
    d = xyz()
    d.apply(result)
    assert d.columns == ["x", "y", "z"] and map_agrees(d)
    d.eval("y")
    assert d["y"].value() is not None
    assert set(d.to_dict()) == {"x", "y", "z"}


def test_a_dictionary_in_use_refuses_reentrant_calls():
    d = xyz()
    seen = []

    def reads(e):
        for f in (lambda: d.columns, lambda: d["x"], lambda: d.copy(), lambda: d.apply(lambda e: e), lambda: d.eval_all()):
            with pytest.raises(RuntimeError, match="^Already (mutably )?borrowed$"):
                f()
        seen.append(e.name)
        return e

    d.apply(reads)
    assert seen == ["x", "y", "z"]


# ---------------------------------------------------------------- kept objects


def test_columns_of_one_name_keep_their_own_memory():
    d = PyDataDict([np.arange(3.0), np.arange(3.0) + 10], columns=["a", "a"])
    gc.collect()
    assert [e.value().tolist() for e in d.raw_data] == [[0.0, 1.0, 2.0], [10.0, 11.0, 12.0]]
    assert [x.tolist() for x in d.obj_map["a"]] == [[0.0, 1.0, 2.0], [10.0, 11.0, 12.0]]
    d.eval_all()
    d.columns = ["a", "b"]
    assert d.obj_map["a"][0].tolist() == [0.0, 1.0, 2.0] and d.obj_map["b"][0].tolist() == [10.0, 11.0, 12.0]


def test_memory_of_a_dropped_dictionarys_columns_is_given_back():
    a = np.arange(10.0)
    ref = weakref.ref(a.base) if a.base is not None else None
    d = PyDataDict([a.view()], columns=["v"])
    w = weakref.ref(d)
    held = d["v"]
    del d
    assert w() is None
    assert held.value().tolist() == a.tolist()


# ---------------------------------------------------------------- cycle collection


class Holder(list):
    """A list that can be weakly referenced."""


def collected(make):
    refs = make()
    gc.collect()
    return all(r() is None for r in refs)


def test_cycles_through_expressions_are_collected():
    def object_array():
        h = Holder([1])
        e = PyExpr([h, 2])
        h.append(e)
        return [weakref.ref(e), weakref.ref(h)]

    def closure():
        box = {}
        f = lambda: box["e"]  # noqa: E731
        e = PyExpr([f, 1]).copy()
        box["e"] = e
        return [weakref.ref(e)]

    def numpy_owner():
        class A(np.ndarray):
            pass

        a = np.zeros(3).view(A)
        e = PyExpr(a) + 1
        a.e = e
        return [weakref.ref(e)]

    for make in (object_array, closure, numpy_owner):
        assert collected(make), make.__name__


def test_cycles_through_dictionaries_are_collected():
    def column():
        d = PyDataDict([])
        d["a"] = PyExpr([d, 1])
        return [weakref.ref(d)]

    def evaluated():
        h = Holder()
        d = PyDataDict([PyExpr([h, 1]), PyExpr(np.arange(3.0)).ts_mean(2)])
        d.eval_all()
        h.append(d)
        return [weakref.ref(d), weakref.ref(h)]

    for make in (column, evaluated):
        assert collected(make), make.__name__


def evaluated_in_place(e):
    e.eval(inplace=True)
    return e


# Operations whose operand closes the cycle: x (op) a, where a's attribute holds the result.
OPERAND_CYCLES = [
    ("add", lambda x, a: x + a),
    ("rsub", lambda x, a: a - x),
    ("compare", lambda x, a: x < a),
    ("pow", lambda x, a: x ** PyExpr(a)),
    ("and", lambda x, a: (x > 0) & (PyExpr(a) > 0)),
    ("where_ mask", lambda x, a: x.where_(PyExpr(a) > 0, 0.0)),
    ("where_ value", lambda x, a: x.where_(x > 0, a)),
    ("put_mask", lambda x, a: x.put_mask(x > 1, a)),
    ("if_then", lambda x, a: x.if_then(PyExpr(True), a)),
    ("if_then not chosen", lambda x, a: x.if_then(PyExpr(False), a)),
    ("concat", lambda x, a: x.concat([a])),
    ("stack", lambda x, a: x.stack([a])),
    ("fillna", lambda x, a: x.fillna(value=PyExpr(a).sum())),
    ("shift fill", lambda x, a: x.shift(1, fill=PyExpr(a).sum())),
    ("select", lambda x, a: x.select(PyExpr(a).cast("usize"))),
    ("filter", lambda x, a: x.filter(PyExpr(a) > 0)),
    ("ts_cov", lambda x, a: x.ts_cov(a, 2)),
    ("count_value", lambda x, a: x.count_value(PyExpr(a).first())),
    ("lstsq", lambda x, a: x.lstsq(a)),
    ("lstsq evaluated, y", lambda x, a: evaluated_in_place(x.lstsq(a))),
    ("lstsq evaluated, x", lambda x, a: evaluated_in_place(PyExpr(a).lstsq(x))),
    ("evaluated", lambda x, a: (x + a).eval()),
]


@pytest.mark.parametrize("name, make", OPERAND_CYCLES, ids=[c[0] for c in OPERAND_CYCLES])
def test_cycles_through_an_operand_are_collected(name, make):
    class A(np.ndarray):
        pass

    def cycle():
        a = np.arange(1.0, 5.0).view(A)
        a.e = make(PyExpr(np.arange(4.0)), a)
        return [weakref.ref(a)]

    assert collected(cycle)


def test_cycles_through_a_dictionary_in_an_operand_are_collected():
    def column():
        d = PyDataDict([])
        d["a"] = PyExpr(np.arange(2.0)) + PyExpr([d, 1])
        return [weakref.ref(d)]

    assert collected(column)


@pytest.mark.parametrize("name, make", OPERAND_CYCLES[:12], ids=[c[0] for c in OPERAND_CYCLES[:12]])
def test_an_operand_held_elsewhere_is_not_collected(name, make):
    class A(np.ndarray):
        pass

    a = np.arange(1.0, 5.0).view(A)
    expected = make(PyExpr(np.arange(4.0)), a.copy()).value().tolist()
    a.e = make(PyExpr(np.arange(4.0)), a)
    kept = a.e.copy()  # the operation is shared now: nothing below it is counted as a.e's
    w = weakref.ref(a)
    del a
    gc.collect()
    a = w()
    assert a is not None
    assert kept.value().tolist() == expected and a.e.value().tolist() == expected


def test_an_operand_shared_with_a_live_expression_is_not_collected():
    class A(np.ndarray):
        pass

    a = np.arange(1.0, 5.0).view(A)
    operand = PyExpr(a)  # its node is the operand of a.e and this handle's too
    a.e = PyExpr(np.arange(4.0)) + operand
    w = weakref.ref(a)
    del a
    gc.collect()
    assert w() is not None
    assert operand.value().tolist() == [1.0, 2.0, 3.0, 4.0]
    assert w().e.value().tolist() == [1.0, 3.0, 5.0, 7.0]


def test_objects_reachable_from_outside_are_not_collected():
    h = Holder()
    e = PyExpr([h, 1])
    shared = e.copy()  # the node is shared now: nothing below it is counted as e's
    h.append(e)
    d = PyDataDict([PyExpr([h, 2])])
    h.append(d)
    del e, d
    gc.collect()
    assert shared.value()[0] is h
    assert h[0].value()[0] is h and h[1].to_dict()["column_0"][0] is h

    # a numpy array reading an object buffer shares it: the buffer is not the expression's alone
    h2 = Holder()
    e = PyExpr([h2, 1]).copy()
    e.eval(inplace=True)
    view = e.view
    h2.append(e)
    del e, h2
    gc.collect()
    assert view[0][0].value()[0] is view[0]


def test_collection_while_an_evaluation_runs_on_another_thread():
    a = np.random.default_rng(2).random(200_000)
    d = PyDataDict([PyExpr(a).ts_mean(30).ts_mean(30) for _ in range(16)])
    stop = threading.Event()

    def collect():
        while not stop.is_set():
            gc.collect()

    t = threading.Thread(target=collect)
    t.start()
    try:
        for _ in range(3):
            d.copy().eval_all()
            # an expression held by nothing else, evaluated in place with waits on the pool
            e = PyExpr(a).ts_mean(30, par=True).ts_sum(5, par=True)
            e.eval(inplace=True)
            assert e.step == 0
    finally:
        stop.set()
        t.join()
    expected = pd.Series(a).rolling(30, min_periods=1).mean().rolling(30, min_periods=1).mean().to_numpy()
    np.testing.assert_allclose(d.to_dict()["column_0"], expected, rtol=1e-12)


def test_many_operands_read_through_the_context_in_one_evaluation():
    # more operands than one evaluation keeps track of in place, and one of
    # them met again and again: each is evaluated once under the context
    rng = np.random.default_rng(7)
    cols = {f"c{i}": rng.standard_normal(50) for i in range(12)}
    for v in cols.values():
        v[rng.random(50) < 0.1] = np.nan
    d = PyDataDict([PyExpr(v) for v in cols.values()], columns=list(cols))
    shared = vornix.context("c0").ts_mean(3)
    mean = {k: pd.Series(v).rolling(3, min_periods=1).mean() for k, v in cols.items()}
    e, want = shared, mean["c0"]
    for i in range(1, 12):
        e = e + vornix.context(f"c{i}").ts_mean(3) * shared
        want = want + mean[f"c{i}"] * mean["c0"]
    np.testing.assert_allclose(e.value(context=d), want, rtol=1e-12, equal_nan=True)
