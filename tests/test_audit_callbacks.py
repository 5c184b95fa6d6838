"""Python code the engine runs (an Object's ==, __del__ of released cells, the
function of PyDataDict.apply) and Object operands: results against Python
loops, failures that reach the caller unchanged, re-entry and the collector
inside that code, and the worker pool (run apart, with a timeout: a deadlock
would hang)."""
import operator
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


@pytest.mark.parametrize("op", OPS, ids=lambda f: f.__name__)
@pytest.mark.parametrize("left, right", [
    (objects, lambda: 1),
    (objects, lambda: 1.5),
    (objects, lambda: 2**70),
    (objects, lambda: PyExpr(np.arange(3.0))),
    (lambda: PyExpr(np.arange(3, dtype=np.int32)), objects),
    (objects, lambda: PyExpr(np.array([True, False, True]))),
    (objects, lambda: "a"),
    (objects, objects),
    (index_lists, lambda: 1),
    (lambda: PyExpr(np.arange(3.0)), index_lists),
], ids=["obj-int", "obj-float", "obj-bigint", "obj-f64", "i32-obj", "obj-bool", "obj-str", "obj-obj", "lists-int",
        "f64-lists"])
def test_objects_and_index_lists_refuse_every_comparison_as_such(left, right, op):
    # against a number they used to fail as a cast nobody asked for
    with pytest.raises(TypeError, match=f"^{op.__name__}: can not cmp this type of expression$"):
        op(left(), right()).eval()


def run_apart(code, timeout=120):
    run = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True,
                         timeout=timeout, env={"VORNIX_NUM_THREADS": "4", "PYTHONPATH": ":".join(sys.path)})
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
