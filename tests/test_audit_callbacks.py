"""Python code the engine runs (an Object's ==, __del__ of released cells, the
function of PyDataDict.apply) and Object operands: results against Python
loops, failures that reach the caller unchanged, re-entry and the collector
inside that code, and the worker pool (run apart, with a timeout: a deadlock
would hang).  Then rolling statistics on long lanes: the same bits in every
layout, axis and par, and the stable weighted mean after a far-out value."""
import operator
import os
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import vornix
from vornix import PyDataDict, PyExpr, context

OPS = [operator.lt, operator.le, operator.eq, operator.ne, operator.gt, operator.ge]


def objects():
    return PyExpr(np.array([1, "a", 2.5], dtype=object))


def index_lists():
    t = np.array(["2024-01-01", "2024-01-02", "2024-01-03"], "M8[us]")
    return PyExpr(t)._get_time_rolling_offset_idx("2d", "1d")


CAST = "not implemented: Cast to this dtype is unimplemented"  # (the number's side asks for a cast)
CMP = "can not cmp this type of expression"


@pytest.mark.parametrize("op", OPS, ids=lambda f: f.__name__)
@pytest.mark.parametrize("left, right, message", [
    (objects, lambda: 1, CAST),
    (objects, lambda: 1.5, CAST),
    (objects, lambda: 2**70, CAST),
    (objects, lambda: PyExpr(np.arange(3.0)), CAST),
    (lambda: PyExpr(np.arange(3, dtype=np.int32)), objects, CAST),
    (objects, lambda: PyExpr(np.array([True, False, True])), CMP),
    (objects, lambda: "a", CMP),
    (objects, objects, CMP),
    (index_lists, lambda: 1, CAST),
    (lambda: PyExpr(np.arange(3.0)), index_lists, CAST),
], ids=["obj-int", "obj-float", "obj-bigint", "obj-f64", "i32-obj", "obj-bool", "obj-str", "obj-obj", "lists-int",
        "f64-lists"])
def test_objects_and_index_lists_refuse_every_comparison(left, right, message, op):
    # a TypeError naming the operator, never a crash or a result
    with pytest.raises(TypeError, match=f"^{op.__name__}: {message}$"):
        op(left(), right()).eval()


def run_apart(code, timeout=120):
    run = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True,
                         timeout=timeout, env={**os.environ, "VORNIX_NUM_THREADS": "4", "PYTHONPATH": ":".join(sys.path)})
    assert run.returncode == 0 and run.stdout.strip().endswith("ok"), run.stdout + run.stderr


def test_object_windows_of_rolling_apply_run_python_equality_that_reenters():
    # __eq__ collects garbage and evaluates other expressions while the
    # windows are walked, on the caller and on the pool (eval_exprs)
    run_apart("""
        import gc
        import numpy as np
        import vornix
        from vornix import PyExpr, context

        class Key:
            def __init__(self, k):
                self.k = k
            def __eq__(self, other):
                gc.collect()
                assert PyExpr(np.arange(3.0)).ts_mean(2).value().tolist() == [0.0, 0.5, 1.5]
                return self.k == other.k
            __hash__ = object.__hash__

        keys = [Key(i // 3) for i in range(40)]
        objs = PyExpr(np.array(keys, dtype=object), name="o")
        x = PyExpr(np.arange(40.0), name="v")
        starts = x._get_fix_window_rolling_idx(5)
        agg = context("o")._get_sorted_unique_idx().cast("f64").sum()
        want = []
        for i in range(40):
            w = keys[max(0, i - 4):i + 1]
            want.append(float(sum(j for j in range(len(w)) if j == 0 or w[j].k != w[j - 1].k)))
        got = x.rolling_apply_with_start(agg, starts, [objs]).value()
        assert got.tolist() == want, (got, want)
        firsts = x.rolling_apply_with_start(context("o").first(), starts, [objs]).value()
        assert [f is keys[max(0, i - 4)] for i, f in enumerate(firsts)] == [True] * 40
        out = vornix.eval_exprs([x.rolling_apply_with_start(agg, starts, [objs]) for _ in range(6)])
        assert all(o.value().tolist() == want for o in out)
        print("ok")
    """)


def test_rolling_apply_over_objects_whose_equality_raises_keeps_the_expression():
    class Raises:
        def __eq__(self, other):
            raise LookupError("no equality here")

        __hash__ = object.__hash__

    objs = PyExpr(np.array([Raises() for _ in range(4)], dtype=object), name="o")
    x = PyExpr(np.arange(4.0), name="v")
    e = x.rolling_apply_with_start(context("o").sorted_unique().first(), [0, 0, 1, 2], [objs])
    for evaluate in (e.eval, lambda: vornix.eval_exprs([e, x.ts_mean(2)])):
        with pytest.raises(LookupError, match="^no equality here$"):
            evaluate()
        assert e.step == 1
    # the first window has one element, so nothing is compared
    assert x.rolling_apply_with_start(context("v").sum(), [0, 0, 1, 2]).value().tolist() == [0.0, 1.0, 3.0, 5.0]


def test_del_of_cells_released_on_worker_threads_may_evaluate_and_collect():
    # buffers of objects held only by expressions evaluated on the pool:
    # their __del__ runs wherever the last reference goes and re-enters the module
    run_apart("""
        import gc
        import numpy as np
        import vornix
        from vornix import PyExpr

        ran = []
        class Reenter:
            def __del__(self):
                gc.collect()
                a, b = vornix.eval_exprs([PyExpr(np.arange(3.0)) + 1, PyExpr(np.arange(3.0)).ts_sum(2)])
                ran.append(a.value().sum() + b.value().sum())

        for _ in range(3):
            es = [PyExpr(np.array([Reenter() for _ in range(20)], dtype=object), copy=True).select([0, 1]).first()
                  for _ in range(8)]
            out = vornix.eval_exprs(es)
            del es, out
            gc.collect()
        assert ran == [10.0] * 480, (len(ran), set(ran))
        print("ok")
    """)


@pytest.mark.parametrize("inner", ["gc", "evaluate", "nested apply"])
def test_function_of_apply_may_reenter(inner):
    d = PyDataDict([PyExpr(np.arange(4.0), name="a"), PyExpr(np.arange(4.0) * 2, name="b")])

    def f(e):
        if inner == "gc":
            import gc
            gc.collect()
        elif inner == "evaluate":
            assert e.eval().value().shape == (4,)
        else:
            other = PyDataDict([PyExpr(np.ones(2), name="z")])
            other.apply(lambda q: q * 3)
            assert other.to_dict()["z"].tolist() == [3.0, 3.0]
        return e.ts_mean(2)

    d.apply(f)
    d.eval_all()
    got = d.to_dict()
    assert got["a"].tolist() == [0.0, 0.5, 1.5, 2.5] and got["b"].tolist() == [0.0, 1.0, 3.0, 5.0]


@pytest.mark.parametrize("result, dtype, want", [
    (np.float32(2.5), "F64", 2.5),
    (np.int64(7), "I32", 7),
    (float("nan"), "F64", None),
    (2**70, "F64", float(2**70)),
    ("x", "String", "x"),
])
def test_function_of_apply_may_return_any_scalar(result, dtype, want):
    d = PyDataDict([PyExpr(np.arange(3.0), name="a")])
    d.apply(lambda e: result)
    d.eval_all()
    assert d.dtypes == {"a": dtype} and d.columns == ["a"]
    got = d.to_dict()["a"]
    assert np.isnan(got) if want is None else got == want


# ---------------------------------------------------------------- rolling statistics on long lanes

def long_lanes(dtype):
    rs = np.random.default_rng(5)
    out = {}
    for label, shape in [("long 1-d", (70_000,)), ("time-major panel", (20_000, 9)), ("wide panel", (300, 700))]:
        a = rs.normal(50, 10, shape).round(3)
        r = rs.random(shape)
        a[r < 0.2] = np.nan
        a[r > 0.9995] = np.inf
        a[(r > 0.999) & (r < 0.9993)] = -np.inf
        if np.issubdtype(dtype, np.integer):
            a = np.nan_to_num(a, nan=7, posinf=90, neginf=-90)
        out[label] = a.astype(dtype)
    return out


@pytest.mark.parametrize("dtype", [np.float64, np.float32, np.int64, np.int32], ids=lambda d: d.__name__)
@pytest.mark.parametrize("method", ["ts_ewm", "ts_wma", "ts_sma", "ts_prod_mean", "ts_tsf", "ts_argmin", "ts_argmax",
                                    "ts_minmaxnorm"])
def test_long_lanes_give_the_same_bits_in_every_layout_axis_and_par(method, dtype):
    # long lanes are cut into stretches and panels into blocks of lanes on the pool
    for label, a in long_lanes(dtype).items():
        if method == "ts_prod_mean" and np.issubdtype(dtype, np.floating):
            a = (1 + (a.astype(np.float64) - 50) / 1000).astype(dtype)
        for window in (2, 9, 300):
            for axis in range(a.ndim):
                first = None
                for lay, arr in {"c": a, "f": np.asfortranarray(a), "reversed": np.ascontiguousarray(a[::-1])[::-1],
                                 "strided": np.repeat(a, 2, axis=-1)[..., ::2]}.items():
                    for par in (False, True):
                        got = getattr(PyExpr(arr), method)(window, 1, axis=axis, par=par).value()
                        if first is None:
                            first = got
                        assert got.tobytes() == first.tobytes(), (label, window, axis, lay, par)


# the weights of the counted values of a window, oldest first
FAR_OUT_WEIGHTS = {
    "ts_wma": lambda n, window: np.arange(1, n + 1, dtype=float),
    "ts_ewm": lambda n, window: (1 - 2 / window) ** np.arange(n - 1, -1, -1, dtype=float),
}


@pytest.mark.parametrize("method", sorted(FAR_OUT_WEIGHTS))
@pytest.mark.parametrize("big", [1e8, 2.0**31 + 0.3, 1e12 + 0.7, 1e15 + 0.3, 1e17])
@pytest.mark.parametrize("window", [3, 10, 50, 250])
def test_stable_weighted_means_forget_a_far_out_value_once_it_has_left(method, big, window):
    # the rounding of a bad tick, in the plain sum and in its weighted
    # products, used to stay in the weighted sum until the next restart
    rs = np.random.default_rng(int(big) % 1000 + window)
    x = rs.normal(size=3000)
    x[rs.random(3000) < 0.1] = np.nan
    ticks = rs.choice(np.arange(100, 2900), 6, replace=False)
    x[ticks] = big * rs.choice([-1, 1], 6)
    got = getattr(PyExpr(x), method)(window, stable=True).value()
    want = np.full(len(x), np.nan)
    for i in range(len(x)):
        v = x[max(0, i - window + 1):i + 1]
        v = v[~np.isnan(v)]
        if len(v):
            weights = FAR_OUT_WEIGHTS[method](len(v), window)
            want[i] = (weights * v).sum() / weights.sum()
    clean = np.array([not (np.abs(x[max(0, i - window + 1):i + 1]) > 1e6).any() for i in range(len(x))])
    np.testing.assert_allclose(got[clean], want[clean], rtol=1e-12, atol=1e-12)
    # windows that hold it are exact to its rounding
    np.testing.assert_allclose(got[~clean], want[~clean], rtol=1e-12, atol=1e-12 * big)
