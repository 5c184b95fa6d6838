"""Sharing and buffer reuse: an operation takes its input's buffer only when
that buffer is ours alone, so a caller's numpy array is never written, a view
handed out keeps its values whatever runs later, and one node read several
times (in one expression, in columns of a dictionary, on several threads)
gives what separate copies of it give."""
import gc
import os
import subprocess
import sys
import textwrap

import numpy as np
import pandas as pd
import pytest

import vornix
from vornix import PyDataDict, PyExpr, context
from conftest import layouts
from oracles import quiet, same_bits


def cells(shape, seed=0):
    """Normal values with NaN, +-inf and -0.0 among them."""
    rs = np.random.default_rng(seed)
    a = rs.normal(size=shape)
    flat = a.reshape(-1)
    r = rs.random(flat.size)
    flat[r < 0.15] = np.nan
    flat[(r >= 0.15) & (r < 0.18)] = np.inf
    flat[(r >= 0.18) & (r < 0.21)] = -np.inf
    flat[(r >= 0.21) & (r < 0.24)] = -0.0
    return a


def writable_broadcast(row, rows):
    """A writable array whose rows all share one row's memory."""
    row = np.array(row)
    return np.lib.stride_tricks.as_strided(row, shape=(rows, row.size), strides=(0, row.strides[0]), writeable=True)


def caller_layouts(a):
    """The caller's arrays an operation may meet: label -> array (2-d)."""
    big = np.zeros((a.shape[0] * 2, a.shape[1] * 3), dtype=a.dtype)
    big[::2, ::3] = a
    return {
        "C": np.ascontiguousarray(a),
        "F": np.asfortranarray(a),
        "strided": big[::2, ::3],
        "reversed": np.ascontiguousarray(a[::-1, ::-1])[::-1, ::-1],
        "writable broadcast": writable_broadcast(a[0], a.shape[0]),
        "read-only": (lambda b: (b.setflags(write=False), b)[1])(a.copy()),
    }


def frame(a):
    return pd.DataFrame(a)


def rolling_mean(a, window):
    """The mean of the valid values of each trailing window along axis 0
    (min_periods=1), each window summed on its own (pandas' running sums
    carry an infinity on into later windows)."""
    a = np.asarray(a, dtype=np.float64)
    pad = np.concatenate([np.full((window - 1,) + a.shape[1:], np.nan), a])
    win = np.lib.stride_tricks.sliding_window_view(pad, window, axis=0)
    return quiet(lambda: np.nanmean(win, axis=-1))


def zscore(a, axis):
    """pandas' z-score (sample deviation); a lane without spread gives 0."""
    f = frame(a) if axis == 0 else frame(a).T
    z = quiet(lambda: ((f - f.mean()) / f.std()).to_numpy())
    z = np.where((f.std() == 0).to_numpy()[None, :] & ~np.isnan(f.to_numpy()), 0.0, z)
    return z if axis == 0 else z.T


# name -> (vornix, numpy/pandas oracle): every family of operations that may
# write its input's buffer in place, and a few that read it twice
IN_PLACE_FAMILIES = {
    "add": (lambda e: e + 1.5, lambda a: a + 1.5),
    "sub self": (lambda e: e - e, lambda a: a - a),
    "mul self": (lambda e: e * e, lambda a: a * a),
    "div": (lambda e: e / 3.0, lambda a: a / 3.0),
    "reflected sub": (lambda e: 2.0 - e, lambda a: 2.0 - a),
    "neg": (lambda e: -e, lambda a: -a),
    "abs": (lambda e: e.abs(), np.abs),
    # 0.0 and -0.0 carry their sign bit (the reference says so)
    "sign": (lambda e: e.sign(), lambda a: np.where(np.isnan(a), np.nan, np.copysign(1.0, a))),
    "cast to its own type": (lambda e: e.cast("f64") * 2.0, lambda a: a * 2.0),
    "cast to f32": (lambda e: e.cast("f32"), lambda a: a.astype(np.float32)),
    "fillna value": (lambda e: e.fillna(value=0.0), lambda a: np.where(np.isnan(a), 0.0, a)),
    "fillna ffill": (lambda e: e.fillna("ffill"), lambda a: frame(a).ffill().to_numpy()),
    "clip": (lambda e: e.clip(-1.0, 1.0), lambda a: np.clip(a, -1.0, 1.0)),
    "put_mask": (lambda e: e.put_mask(e > 0, 0.0), lambda a: np.where(a > 0, 0.0, a)),
    "where_": (lambda e: e.where_(e > 0, -e), lambda a: np.where(a > 0, a, -a)),
    "cumsum": (lambda e: e.cumsum(), lambda a: frame(a).cumsum().to_numpy()),
    "diff": (lambda e: e.diff(), lambda a: frame(a).diff().to_numpy()),
    "shift": (lambda e: e.shift(1), lambda a: frame(a).shift(1).to_numpy()),
    "ts_mean": (lambda e: e.ts_mean(3), lambda a: rolling_mean(a, 3)),
    "rank": (lambda e: e.rank(axis=1), lambda a: frame(a).rank(axis=1).to_numpy()),
    "zscore": (lambda e: e.zscore(axis=0), lambda a: zscore(a, 0)),
    "winsorize": (lambda e: e.fillna(value=0.0).winsorize("quantile", 0.2, axis=0), None),
    "round": (lambda e: e.round(1), lambda a: np.round(a, 1)),
    "is_nan and": (lambda e: e.is_nan() & (e > 0), lambda a: np.isnan(a) & (a > 0)),
    "not": (lambda e: ~(e > 0), lambda a: ~(a > 0)),
    "concat with itself": (lambda e: vornix.concat([e, e], axis=1), lambda a: np.concatenate([a, a], axis=1)),
    "sort a column": (lambda e: e[:, 0].sort(e[:, 1]),
                      lambda a: a[:, 0][np.argsort(np.where(np.isnan(a[:, 1]), np.inf, a[:, 1]), kind="stable")]),
}


def numpy_says(oracle, *arrays):
    """The oracle on copies of the arrays, without numpy's warnings for NaN and inf."""
    if oracle is None:
        return None
    with np.errstate(all="ignore"):
        return quiet(lambda: oracle(*(x.copy() for x in arrays)))


def check_oracle(got, want, label):
    got = np.asarray(got)
    if want is None:
        return
    want = np.asarray(want)
    if want.dtype == bool:
        np.testing.assert_array_equal(got, want, err_msg=label)
    else:
        np.testing.assert_allclose(got, want.astype(got.dtype), rtol=1e-6, atol=1e-12, equal_nan=True, err_msg=label)


@pytest.mark.parametrize("family", IN_PLACE_FAMILIES)
def test_operations_never_write_the_callers_array(family):
    build, oracle = IN_PLACE_FAMILIES[family]
    a = cells((9, 4), seed=len(family))
    if family == "sort a column":
        a[:, 1] = np.where(np.isnan(a[:, 1]), 0.5, a[:, 1])  # keys without missing values: no tie order to agree on
    for label, arr in caller_layouts(a).items():
        before = arr.copy()
        want = numpy_says(oracle, arr)
        e = PyExpr(arr)
        r = build(e)
        got = r.value()
        check_oracle(got, want, f"{family} {label}")
        # and once more over the same nodes, evaluated in place, with a child after
        r.eval(inplace=True)
        (r.cast("f64") + 1.0).eval() if r.dtype in ("F64", "F32") else r.eval()
        np.testing.assert_array_equal(r.value(), got, err_msg=f"{family} {label}")
        assert same_bits(arr, before), f"{family} {label}: the caller's array was written"


@pytest.mark.parametrize("shape", [(), (0,), (5,)])
@pytest.mark.parametrize("family", ["add", "neg", "abs", "clip", "fillna value", "put_mask", "cast to its own type"])
def test_operations_never_write_small_and_empty_arrays(family, shape):
    build, oracle = IN_PLACE_FAMILIES[family]
    a = np.array(-0.0) if shape == () else cells(shape, seed=3)
    before = a.copy()
    got = build(PyExpr(a)).value()
    check_oracle(got, numpy_says(oracle, a), family)
    assert same_bits(a, before)


# the in-place operators: (statement, numpy's statement doing the same, bool operands)
IN_PLACE_OPERATORS = {
    "+=": ("e += 2.0", "a = a + 2.0", False),
    "-= itself": ("e -= e", "a = a - a", False),
    "*= itself": ("e *= e", "a = a * a", False),
    "/=": ("e /= 4.0", "a = a / 4.0", False),
    "&=": ("e &= e", "a = a & a", True),
    "|=": ("e |= ~e", "a = a | ~a", True),
}


@pytest.mark.parametrize("op", IN_PLACE_OPERATORS)
def test_in_place_operators_follow_python_names(op):
    stmt, np_stmt, boolean = IN_PLACE_OPERATORS[op]
    base = cells((7, 3), seed=11)
    for label, arr in caller_layouts(base > 0 if boolean else base).items():
        before = arr.copy()
        e = PyExpr(arr)
        e.eval(inplace=True)
        same_object = e
        other = PyExpr(e)  # a new node over e's: keeps e's value
        earlier = (e | False) if boolean else e + 0.0
        v = e.view
        ns = {"e": e}
        exec(stmt, ns)
        e = ns["e"]
        want_ns = {"a": arr.copy()}
        with np.errstate(all="ignore"):
            exec(np_stmt, want_ns)
        assert e is same_object  # as numpy's in-place operators: every name of the object sees it
        np.testing.assert_array_equal(same_object.value(), want_ns["a"], err_msg=label)
        np.testing.assert_array_equal(other.value(), arr, err_msg=label)
        np.testing.assert_array_equal(earlier.value(), arr, err_msg=label)
        e.eval(inplace=True)
        assert same_bits(v, before) and same_bits(arr, before), label


def owned(a):
    e = PyExpr(a) * 1.0
    e.eval(inplace=True)
    return e


# what may run on an expression after a view of it was taken
LATER = {
    "child": lambda e: (e + 1.0).eval(),
    "abs child": lambda e: e.abs().eval(),
    "put_mask in place": lambda e: (e.put_mask(e > 0, 0.0, inplace=True), e.eval(inplace=True)),
    "+= in place": lambda e: (e.__iadd__(e), e.eval(inplace=True)),
    "/= then eval_exprs": lambda e: (e.__itruediv__(2.0), vornix.eval_exprs([e, e - 1.0], inplace=True)),
    "neg of itself": lambda e: (-e).eval(inplace=True),
    "clip": lambda e: e.clip(-0.1, 0.1).eval(inplace=True),
    "fillna": lambda e: e.fillna(value=1.0).eval(inplace=True),
    "winsorize": lambda e: e.winsorize("sigma", 1.0, axis=0).eval(inplace=True),
    "zscore": lambda e: e.zscore(axis=1).eval(inplace=True),
    "a dictionary over it": lambda e: (lambda d: (d.__setitem__("y", context("e") * 2.0), d.eval_all()))(
        PyDataDict([e.alias("e")])),
    "dropped": lambda e: None,
}


@pytest.mark.parametrize("later", LATER)
@pytest.mark.parametrize("made", ["owned result", "caller's array", "copy", "view of a result"])
def test_views_keep_their_values(made, later):
    a = cells((30, 4), seed=5)
    src = a.copy()
    e = {"owned result": lambda: owned(src), "caller's array": lambda: PyExpr(src),
         "copy": lambda: PyExpr(src, copy=True), "view of a result": lambda: owned(src)[::-1, 1:]}[made]()
    e.eval(inplace=True)
    v = e.view
    r = e.eval()
    w = r.view
    kept = v.copy()
    LATER[later](e)
    LATER[later](r)
    del e, r
    gc.collect()
    assert same_bits(v, kept) and same_bits(w, kept)
    assert same_bits(src, a)
    want = a if made != "view of a result" else a[::-1, 1:]
    np.testing.assert_array_equal(v, want)


# one sub-expression read twice: (vornix over e and f, numpy over a and b)
TWICE = {
    "e + e": (lambda e, f: e + f, lambda a, b: a + b),
    "e * e.shift(1)": (lambda e, f: e * f.shift(1), lambda a, b: a * frame(b).shift(1).to_numpy()),
    "e.ts_mean(3) - e": (lambda e, f: e.ts_mean(3) - f, lambda a, b: rolling_mean(a, 3) - b),
    "concat of e with itself": (lambda e, f: vornix.concat([e, f]), lambda a, b: np.concatenate([a, b])),
    "e & e": (lambda e, f: (e > 0) & (f < 1), lambda a, b: (a > 0) & (b < 1)),
    "where_(e > 0, e, -e)": (lambda e, f: e.where_(f > 0, -f), lambda a, b: np.where(b > 0, a, -b)),
    "(e - e) - e": (lambda e, f: (e - f) - e, lambda a, b: (a - b) - a),
    "-(e + e) - e": (lambda e, f: -(e + f) - e, lambda a, b: -(a + b) - a),
    "e.abs() * e": (lambda e, f: e.abs() * f, lambda a, b: np.abs(a) * b),
    "e.clip() + e": (lambda e, f: e.clip(-1, 1) + f, lambda a, b: np.clip(a, -1, 1) + b),
    "e.fillna() / e": (lambda e, f: e.fillna(value=0.0) / f, lambda a, b: np.where(np.isnan(a), 0.0, a) / b),
    "e.cumsum() - e": (lambda e, f: e.cumsum() - f, lambda a, b: frame(a).cumsum().to_numpy() - b),
    "e.put_mask(e > 0) + e": (lambda e, f: e.put_mask(f > 0, 0.0) + f, lambda a, b: np.where(b > 0, 0.0, a) + b),
    "e / e.sum()": (lambda e, f: e / f.sum(axis=0), lambda a, b: a / np.nansum(b, axis=0)),
    "stack of e, e, e": (lambda e, f: vornix.stack([e, f, e], axis=1), lambda a, b: np.stack([a, b, a], axis=1)),
    "e.ts_corr(e)": (lambda e, f: e.ts_corr(f, 5), None),
    "e.rank() + e": (lambda e, f: e.rank(axis=1) + f, lambda a, b: frame(a).rank(axis=1).to_numpy() + b),
    "e ** e.abs()": (lambda e, f: e ** f.abs(), lambda a, b: a ** np.abs(b)),
}


def shared_sources(a):
    """How the sub-expression read twice is made: label -> maker."""
    def evaluated(e):
        e.eval(inplace=True)
        return e
    return {
        "caller's array": lambda: PyExpr(a),
        "pending": lambda: PyExpr(a).abs() * np.sign(a),
        "evaluated in place": lambda: evaluated(PyExpr(a) * 1.0),
        "eval result": lambda: (PyExpr(a) + 0.0).eval(),
        "copy": lambda: PyExpr(a, copy=True),
    }


def evaluated_twice_ways(build, e):
    """The same expression over one node evaluated in every way: label -> result."""
    out = {}
    r = build(e, e)
    out["value"] = r.value()
    r.eval(inplace=True)
    out["again"] = r.value()
    out["eval_exprs"] = vornix.eval_exprs([build(e, e), build(e, e), r])[0].value()
    for par in (False, True):
        d = PyDataDict([e.alias("e")])
        d["r"] = build(context("e"), context("e"))
        d["mixed"] = build(e, context("e"))
        d["copy"] = context("r")
        if par:
            d.eval_all()
        else:
            for name in ("r", "mixed", "copy"):
                d.eval([name])
        d.eval_all()
        got = d.to_dict()
        for name in ("r", "mixed", "copy"):
            out[f"dict {name} par={par}"] = got[name]
    return out


@pytest.mark.parametrize("twice", TWICE)
def test_a_node_read_twice_gives_what_separate_copies_give(twice):
    build, oracle = TWICE[twice]
    a = cells((25, 4), seed=7)
    for source, make in shared_sources(a).items():
        separate = build(make(), make()).value()
        if source != "pending":
            check_oracle(separate, numpy_says(oracle, a, a), f"{twice} {source}")
        for how, got in evaluated_twice_ways(build, make()).items():
            assert same_bits(got, separate), f"{twice}: {source}, {how}"
    assert same_bits(a, cells((25, 4), seed=7))


SHARED_RUN = textwrap.dedent("""
    import numpy as np, vornix
    from vornix import PyExpr, PyDataDict, context
    rs = np.random.default_rng(1)
    a = rs.normal(size=(3000, 90))
    a[rs.random(a.shape) < 0.1] = np.nan
    a[0, 0], a[1, 1], a[2, 2] = np.inf, -np.inf, -0.0
    builds = [lambda s: s + s, lambda s: s.ts_mean(5) - s, lambda s: (s + 1.0).cumsum() * s, lambda s: -s + s.abs(),
              lambda s: s.fillna(value=0.0) * s, lambda s: s.rank(axis=1, par=True) - s,
              lambda s: s.where_(s > 0, -s), lambda s: s.put_mask(s > 1, 0.0) / s, lambda s: s.ts_std(9, par=True) + s]
    def sub():
        return PyExpr(a).abs() * 1.0
    separate = [b(sub()).value() for b in builds]
    s = sub()
    shared = [r.value() for r in vornix.eval_exprs([b(s) for b in builds] * 2)]
    d = PyDataDict([s.alias("s")])
    for i, b in enumerate(builds):
        d[f"c{i}"] = b(context("s"))
        d[f"x{i}"] = b(s)
        d[f"y{i}"] = context(f"c{i}") - context(f"x{i}")
    vornix.eval_dicts([d, d.copy()])
    got = d.to_dict()
    def same(x, y):
        return x.dtype == y.dtype and x.shape == y.shape and x.tobytes() == y.tobytes()
    for i, want in enumerate(separate):
        assert same(shared[i], want) and same(shared[i + len(builds)], want), i
        assert same(got[f"c{i}"], want) and same(got[f"x{i}"], want), i
        assert same(got[f"y{i}"], want - want), i
    print("ok")
""")


@pytest.mark.parametrize("threads", ["1", "3"])
def test_shared_nodes_on_the_worker_pool(threads):
    out = subprocess.run([sys.executable, "-c", SHARED_RUN], capture_output=True, text=True, timeout=600,
                         env={**os.environ, "VORNIX_NUM_THREADS": threads, "PYTHONPATH": os.pathsep.join(sys.path)})
    assert out.returncode == 0 and out.stdout.strip() == "ok", out.stderr[-2000:]


# results that pass a caller's array on unchanged, and their numpy oracle
PASSED_ON = {
    "the array itself": (lambda e: e, lambda a: a),
    "cast to its own type": (lambda e: e.cast("f64"), lambda a: a),
    "if_then false": (lambda e: e.if_then(False, 0.0), lambda a: a),
    "if_then true": (lambda e: PyExpr(np.zeros(3)).if_then(True, e), lambda a: a),
    "alias": (lambda e: e.alias("x"), lambda a: a),
    "eval": (lambda e: e.eval(), lambda a: a),
    "a bare column": (lambda e: context("x").eval(context=PyDataDict([e.alias("x")])), lambda a: a),
}


@pytest.mark.parametrize("writeable", [False, True])
@pytest.mark.parametrize("passed", PASSED_ON)
def test_views_over_a_callers_array_are_as_writable_as_it(passed, writeable):
    # a result that passes the caller's array on is that memory, as a numpy
    # view of it would be: read-only over a read-only array
    build, oracle = PASSED_ON[passed]
    a = np.array([1.5, np.nan, -0.0])
    a.flags.writeable = writeable
    e = PyExpr(a)
    v = build(e).eval().view
    np.testing.assert_array_equal(v, oracle(a))
    assert v.flags.writeable == writeable
    if not writeable:
        with pytest.raises(ValueError):
            v[0] = 99.0
    assert a[0] == 1.5
    # a result of our own stays writable, and a write reaches it alone
    r = (build(e) * 1.0).eval()
    w = r.view
    assert w.flags.writeable
    w[0] = 99.0
    assert r.value()[0] == 99.0 and e.value()[0] == 1.5 and a[0] == 1.5


def test_lazy_reads_see_the_array_as_it_is_when_evaluated():
    # documented: PyExpr(array) reads the caller's buffer in place; a result
    # computed before a write keeps its value, one computed after sees it
    a = cells((12, 3), seed=9)
    e = PyExpr(a)
    pending = (e * 2.0).ts_mean(2)
    done = (e * 2.0).ts_mean(2)
    done.eval(inplace=True)
    before = done.value()
    a[0, :] = 7.0
    with np.errstate(all="ignore"):
        want = rolling_mean(a * 2.0, 2)
    np.testing.assert_allclose(pending.value(), want, rtol=1e-12, equal_nan=True)
    assert same_bits(done.value(), before)
    np.testing.assert_array_equal(e.value(), a)


def test_rolling_templates_shared_by_parallel_evaluations():
    n = 50
    x = cells((n,), seed=13)
    y = cells((n,), seed=14)
    starts = np.maximum(np.arange(n) - 4, 0)
    template = (context("x") * context("y")).sum() + (context("x") - context("x").mean()).last()
    xs = PyExpr(x, name="x")
    ys = PyExpr(y, name="y")
    runs = vornix.eval_exprs([xs.rolling_apply_with_start(template, starts, [ys]) for _ in range(6)])
    want = []
    np_err = np.seterr(all="ignore")
    for i, s in enumerate(starts):
        wx, wy = x[s:i + 1], y[s:i + 1]
        prod = wx * wy
        total = np.nansum(prod)
        mean = quiet(lambda: np.nanmean(wx))
        want.append(total + (wx[-1] - mean))
    np.seterr(**np_err)
    first = runs[0].value()
    np.testing.assert_allclose(first, want, rtol=1e-12, equal_nan=True)
    for r in runs[1:]:
        assert same_bits(r.value(), first)
    assert same_bits(x, cells((n,), seed=13))


# expressions over a context column, and what numpy computes from its data
OVER_A_COLUMN = {
    "x + 1": (lambda: context("x") + 1.0, lambda a: a + 1.0),
    "cumsum": (lambda: context("x").cumsum(), lambda a: frame(a).cumsum().to_numpy()),
    "x * x.shift(1)": (lambda: context("x") * context("x").shift(1), lambda a: a * frame(a).shift(1).to_numpy()),
    "fillna then abs": (lambda: context("x").fillna(value=0.0).abs(), lambda a: np.abs(np.where(np.isnan(a), 0.0, a))),
}

def dictionaries_of_x(k, seed):
    """k arrays of cells and a dictionary holding each as column x."""
    data = [cells((8, 2), seed=seed + i) for i in range(k)]
    return data, [PyDataDict([PyExpr(a, name="x")]) for a in data]


# how the result under a context is read
READERS = {
    "value": lambda e, d: e.value(context=d),
    "eval kept apart, then view_in": lambda e, d: (e.eval(inplace=True, context=d, freeze=False), e.view_in(context=d))[1],
    "child of a kept-apart eval": lambda e, d: e.eval(context=d, freeze=False).view_in(context=d),
}


@pytest.mark.parametrize("reader", READERS)
@pytest.mark.parametrize("over", OVER_A_COLUMN)
def test_one_node_read_under_several_contexts(over, reader):
    # the kept-apart output is the last evaluation's, under whichever context:
    # a read under another context must give that context's result
    build, oracle = OVER_A_COLUMN[over]
    read = READERS[reader]
    data, dicts = dictionaries_of_x(3, seed=20)
    wants = [numpy_says(oracle, a) for a in data]
    e = build()
    e.eval(inplace=True, context=dicts[0], freeze=False)
    for i in (1, 0, 2, 2, 1, 0):
        got = read(e, dicts[i])
        np.testing.assert_allclose(got, wants[i], rtol=1e-12, equal_nan=True, err_msg=f"{over} {reader} dict {i}")
    assert e.step > 0  # never frozen by a read
    held = [read(e, d) for d in dicts]  # views handed out keep their context's values
    for v, want in zip(held, wants):
        np.testing.assert_allclose(v, want, rtol=1e-12, equal_nan=True)


@pytest.mark.parametrize("over", OVER_A_COLUMN)
def test_view_in_reads_the_last_evaluation_under_a_context(over):
    # view_in runs nothing: it hands out the output of the node's last
    # evaluation under a context, and refuses a node never evaluated
    build, oracle = OVER_A_COLUMN[over]
    data, dicts = dictionaries_of_x(2, seed=50)
    e = build()
    with pytest.raises(ValueError, match="Do not view array before evaluate the expression"):
        e.view_in(context=dicts[0])
    e.eval(inplace=True, context=dicts[0], freeze=False)
    for d in dicts:
        np.testing.assert_allclose(e.view_in(d), numpy_says(oracle, data[0]), rtol=1e-12, equal_nan=True)
    e.value(context=dicts[1])
    np.testing.assert_allclose(e.view_in(context=dicts[0]), numpy_says(oracle, data[1]), rtol=1e-12, equal_nan=True)


def kept_apart(case, seed):
    # the receiver, its oracle, three dictionaries of x and what
    # eval(context=d, freeze=False) returned under each
    build, oracle = case
    data, dicts = dictionaries_of_x(3, seed=seed)
    e = build()
    return e, oracle, data, dicts, [e.eval(context=d, freeze=False) for d in dicts]


@pytest.mark.parametrize("over", OVER_A_COLUMN)
def test_eval_kept_apart_hands_out_that_contexts_result(over):
    # eval(context=d, freeze=False) returns an expression over d's result,
    # which later evaluations of the same node under other contexts leave alone
    e, oracle, data, dicts, results = kept_apart(OVER_A_COLUMN[over], seed=30)
    views = [r.view for r in results]
    e.eval(inplace=True, context=dicts[0], freeze=False)
    e.value(context=dicts[1])
    for r, v, a in zip(results, views, data):
        want = numpy_says(oracle, a)
        assert r.step == 0
        np.testing.assert_allclose(r.value(), want, rtol=1e-12, equal_nan=True, err_msg=over)
        np.testing.assert_allclose(v, want, rtol=1e-12, equal_nan=True, err_msg=over)
        np.testing.assert_allclose((r + 1.0).value(), want + 1.0, rtol=1e-12, equal_nan=True, err_msg=over)
    assert e.step > 0


# expressions with no operations of their own, which read what is below
# them, and what numpy computes from column x
PASSING_ON = {
    "bare name": (lambda: context("x"), lambda a: a),
    "position": (lambda: context(0), lambda a: a),
    "pattern finding one": (lambda: context("^x$"), lambda a: a),
    "list of one name": (lambda: context(["x"]), lambda a: a),
    "named selector": (lambda: context("x").alias("y"), lambda a: a),
    "named chain": (lambda: (context("x") * 2.0).alias("y"), lambda a: a * 2.0),
    "wrapped chain": (lambda: PyExpr(context("x").cumsum()), lambda a: frame(a).cumsum().to_numpy()),
    "wrapped twice": (lambda: PyExpr(PyExpr(context("x") + 1.0, name="y")), lambda a: a + 1.0),
}


@pytest.mark.parametrize("over", PASSING_ON)
def test_eval_kept_apart_hands_out_what_passes_through(over):
    # the expression returned by eval(context=d, freeze=False) holds d's
    # result also when the receiver only names, wraps or selects
    e, oracle, data, dicts, results = kept_apart(PASSING_ON[over], seed=40)
    for r, a in zip(results, data):
        want = numpy_says(oracle, a)
        np.testing.assert_allclose(r.value(), want, rtol=1e-12, equal_nan=True, err_msg=over)
        np.testing.assert_allclose(r.view, want, rtol=1e-12, equal_nan=True, err_msg=over)
        assert r.name == e.name
    for d, a in zip(dicts, data):  # the receiver still reads each context afresh
        np.testing.assert_allclose(e.value(context=d), numpy_says(oracle, a), rtol=1e-12, equal_nan=True)
    with pytest.raises(ValueError, match="The context is not provided"):
        e.value()


# columns reading each other, and what pandas computes from column a
COLUMNS = {
    "m": (lambda: context("a").ts_mean(3), lambda f: pd.DataFrame(rolling_mean(f["a"].to_numpy(), 3))[0]),
    "gap": (lambda: context("a") - context("m"), lambda f: f["a"] - f["m"]),
    "cum": (lambda: context("gap").cumsum(), lambda f: f["gap"].cumsum()),
    "same": (lambda: context("cum"), lambda f: f["cum"]),
}


def dictionary_over(a):
    d = PyDataDict([PyExpr(a, name="a")])
    for name, (build, _) in COLUMNS.items():
        d[name] = build()
    return d


def columns_from(a):
    f = pd.DataFrame({"a": a})
    with np.errstate(all="ignore"):
        for name, (_, oracle) in COLUMNS.items():
            f[name] = np.asarray(oracle(f))
    return f


# ways of evaluating into new dictionaries: (given dictionaries) -> new ones
INTO_NEW = {
    "copy then eval_all": lambda ds: [(lambda c: (c.eval_all(), c)[1])(d.copy()) for d in ds],
    "copy then eval_dicts": lambda ds: (lambda cs: (vornix.eval_dicts(cs), cs)[1])([d.copy() for d in ds]),
}


@pytest.mark.parametrize("into_new", INTO_NEW)
def test_evaluating_into_new_dictionaries_leaves_the_given_ones(into_new):
    a, b = cells((20,), seed=40), cells((20,), seed=41)
    d = dictionary_over(a)
    new = INTO_NEW[into_new]([d, d])
    assert all(d[name].step > 0 for name in ("m", "gap", "cum"))
    d["a"] = PyExpr(b, name="a")  # the given dictionary's columns read the new column
    d.eval_all()
    for got, src in ((d, b), (new[0], a), (new[1], a)):
        want = columns_from(src)
        for name, values in got.to_dict().items():
            np.testing.assert_allclose(values, want[name].to_numpy(), rtol=1e-12, equal_nan=True,
                                       err_msg=f"{into_new} {name}")


def test_eval_dicts_into_new_dictionaries_evaluates_the_given_ones_too():
    # the new dictionaries' columns are new nodes over the given columns,
    # which are evaluated in place under them
    a = cells((20,), seed=42)
    d = dictionary_over(a)
    (new,) = vornix.eval_dicts([d], inplace=False)
    assert all(d[name].step == 0 for name in ("m", "gap", "cum"))
    want = columns_from(a)
    for got in (d, new):
        for name, values in got.to_dict().items():
            np.testing.assert_allclose(values, want[name].to_numpy(), rtol=1e-12, equal_nan=True, err_msg=name)


def other_operands(b):
    """The kinds of PyExpr an operator reads on its other side: label -> maker over b."""
    return {**shared_sources(b), "named": lambda: PyExpr(b, name="b")}


def same_values(got, want, label):
    """The same element type and values, -0.0 apart from 0.0 and any NaN as NaN."""
    assert got.dtype == want.dtype, label
    np.testing.assert_array_equal(got, want, err_msg=label)
    assert np.array_equal(np.signbit(got), np.signbit(want)), label


def in_place(e):
    """e evaluated in place: a node holding its array, read without evaluating."""
    e.eval(inplace=True)
    return e


# vornix over x and y (PyExprs), numpy over a and b
OTHER_SIDE = {
    "x + y": (lambda x, y: x + y, lambda a, b: a + b),
    "x - y": (lambda x, y: x - y, lambda a, b: a - b),
    "x / y": (lambda x, y: x / y, lambda a, b: a / b),
    "x * y": (lambda x, y: x * y, lambda a, b: a * b),
    "x < y": (lambda x, y: x < y, lambda a, b: a < b),
    "x == y": (lambda x, y: x == y, lambda a, b: a == b),
    "x >= y": (lambda x, y: x >= y, lambda a, b: a >= b),
    "2.5 - y": (lambda x, y: 2.5 - y, lambda a, b: 2.5 - b),
    "1 / y": (lambda x, y: 1 / y, lambda a, b: 1 / b),
    "y - y": (lambda x, y: y - y, lambda a, b: b - b),
    "y * x": (lambda x, y: y * x, lambda a, b: b * a),
    "(x > 0) & (y > 0)": (lambda x, y: (x > 0) & (y > 0), lambda a, b: (a > 0) & (b > 0)),
    "(y > 0) | (x < 0)": (lambda x, y: (y > 0) | (x < 0), lambda a, b: (b > 0) | (a < 0)),
    "x.where_(y > 0, y)": (lambda x, y: x.where_(y > 0, y), lambda a, b: np.where(b > 0, a, b)),
    "(x > 0) & mask of y": (lambda x, y: (x > 0) & in_place(y > 0), lambda a, b: (a > 0) & (b > 0)),
    "mask of y | (x < 0)": (lambda x, y: in_place(y > 0) | (x < 0), lambda a, b: (b > 0) | (a < 0)),
    "~mask of y == mask of x": (lambda x, y: ~in_place(y > 0) == in_place(x > 0), lambda a, b: ~(b > 0) == (a > 0)),
}


@pytest.mark.parametrize("case", OTHER_SIDE)
def test_operators_read_every_kind_of_other_operand_in_every_layout(case):
    # An operand over an array is read where it lies: the result is numpy's,
    # and neither side (the caller's arrays, the operand's own values) changes.
    build, oracle = OTHER_SIDE[case]
    a_cells, b_cells = cells((6, 5), seed=11), cells((6, 5), seed=12)
    for la, a in layouts(a_cells).items():
        for lb, b in layouts(b_cells).items():
            for kind, make in other_operands(b).items():
                label = f"{case}: a {la}, b {lb}, {kind}"
                y_cells = make().value()  # (b's, but for the sign of a zero some makers change)
                y = make()
                np.testing.assert_array_equal(y_cells, b_cells, err_msg=label)
                with np.errstate(all="ignore"):
                    want = oracle(a_cells, y_cells)
                same_values(build(PyExpr(a), y).eval().view, want, label)
                same_values(y.eval().view, y_cells, label)
            assert same_bits(a, a_cells) and same_bits(b, b_cells), f"{case}: a {la}, b {lb}"
