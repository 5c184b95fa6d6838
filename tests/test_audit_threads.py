"""Several Python threads using vornix at once: shared expressions and their
children evaluated together (the same bits as one thread gives, numpy's
values), dictionaries evaluated in copies, Python code the engine calls on
several threads, and Ctrl-C while a thread waits for another's evaluation.
Whatever may hang runs apart with a timeout, or on daemon threads joined
with one."""
import gc
import os
import subprocess
import sys
import textwrap
import threading
import weakref

import numpy as np
import pandas as pd
import pytest

import vornix
from vornix import PyDataDict, PyExpr, context

JOIN_TIMEOUT = 120  # a deadlock fails the test instead of hanging the suite


def run_threads(target, n):
    """Runs target(k) for k < n on daemon threads at once; their failures are returned."""
    failures = []
    start = threading.Barrier(n)

    def run(k):
        try:
            start.wait()
            target(k)
        except BaseException as e:  # noqa: BLE001 - reported on the main thread
            failures.append((k, repr(e)))

    threads = [threading.Thread(target=run, args=(k,), daemon=True) for k in range(n)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(JOIN_TIMEOUT)
    assert not any(t.is_alive() for t in threads), "threads still running: a deadlock"
    return failures


def run_apart(code, threads, timeout=120):
    env = {**os.environ, "VORNIX_NUM_THREADS": str(threads), "PYTHONPATH": ":".join(sys.path)}
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True,
                          timeout=timeout, env=env)


def panel(layout):
    rs = np.random.default_rng(11)
    a = rs.normal(size=(300, 8))
    r = rs.random(a.shape)
    a[r < 0.1] = np.nan
    a[r > 0.995] = np.inf
    a[(r > 0.99) & (r < 0.992)] = -np.inf
    a[5, 2] = -0.0
    if layout == "F":
        return np.asfortranarray(a)
    if layout == "strided":
        return np.repeat(a, 2, axis=1)[:, ::2]
    if layout == "negative strides":
        return np.ascontiguousarray(a[::-1, ::-1])[::-1, ::-1]
    return a


def rolling_nanmean(a, window):
    # numpy over each trailing window; NaN skipped, +inf and -inf together NaN
    out = np.empty(a.shape)
    with np.errstate(invalid="ignore"):
        for i in range(a.shape[0]):
            w = a[max(0, i - window + 1):i + 1]
            valid = ~np.isnan(w)
            n = valid.sum(axis=0)
            s = np.where(valid, w, 0.0).sum(axis=0)
            out[i] = np.where(n > 0, s / np.maximum(n, 1), np.nan)
    return out


def shared_graph(a, par):
    """A shared node, children of it and separate handles extended with +=."""
    shared = PyExpr(a).ts_mean(5, par=par)
    children = [shared + 1.0, (shared * 2.0).ts_mean(3, par=par), shared.rank(axis=1, par=par), shared.abs()]
    handles = [PyExpr(shared) for _ in range(3)]
    for k, h in enumerate(handles):
        h += float(k)
    return [shared] + children + handles


@pytest.mark.parametrize("layout", ["C", "F", "strided", "negative strides"])
@pytest.mark.parametrize("par", [False, True])
def test_a_shared_expression_evaluated_from_many_threads_gives_the_one_thread_bits(layout, par):
    a = panel(layout)
    want = [e.value() for e in shared_graph(a, par)]
    mean = rolling_nanmean(a, 5)
    np.testing.assert_allclose(want[0], mean, rtol=1e-12, atol=1e-12)
    np.testing.assert_allclose(want[1], mean + 1.0, rtol=1e-12, atol=1e-12)
    for k in range(3):
        np.testing.assert_allclose(want[5 + k], mean + k, rtol=1e-12, atol=1e-12)
    with np.errstate(invalid="ignore"):
        np.testing.assert_array_equal(want[3], pd.DataFrame(want[0]).rank(axis=1).to_numpy())
    np.testing.assert_array_equal(want[4], np.abs(want[0]))

    graph = shared_graph(a, par)  # one graph, every thread on it
    ways = [
        lambda es: [e.value() for e in es],
        lambda es: [e.eval().value() for e in reversed(es)][::-1],
        lambda es: [o.value() for o in vornix.eval_exprs(es)],
        lambda es: [vornix.eval_exprs(es, inplace=True), [e.view.copy() for e in es]][1],
    ]
    got = [None] * 8

    def evaluate(k):
        got[k] = ways[k % len(ways)](graph[k % 3:] + graph[:k % 3])

    assert run_threads(evaluate, 8) == []
    for k, out in enumerate(got):
        out = out[-(k % 3):] + out[:-(k % 3)] if k % 3 else out
        for i, (g, w) in enumerate(zip(out, want)):
            np.testing.assert_array_equal(g, w, err_msg=f"thread {k}, expression {i}")


def test_copies_of_a_dictionary_evaluated_on_many_threads_read_their_own_columns():
    rs = np.random.default_rng(12)
    a = rs.normal(size=5000)
    a[rs.random(a.size) < 0.1] = np.nan
    a[7] = np.inf
    m = rolling_nanmean(a, 10)
    with np.errstate(invalid="ignore"):
        want = {"m": m, "g": m - a * 2, "t": (m - a * 2) * 3}

    base = PyDataDict([PyExpr(a, name="a")])
    base["m"] = context("a").ts_mean(10)
    base["g"] = context("m") - context("a") * 2
    base["t"] = context("g") * 3
    base["p"] = context("q") + 1  # two columns reading each other: refused, never waited on
    base["q"] = context("p") + 1
    copies = [base.copy() if k % 2 else PyDataDict(base) for k in range(8)]
    ways = [
        lambda d: d.eval(["m", "g", "t"]),
        lambda d: [d.eval(c) for c in ("t", "g", "m")],
        lambda d: vornix.eval_dicts([d.select(["a", "m", "g", "t"])]) and d.eval(["t", "g", "m"]),
        lambda d: (context("t") + 0.0).value(context=d) is not None and d.eval(["t", "m", "g"]),
    ]

    def evaluate(k):
        d = copies[k]
        with pytest.raises(ValueError, match="circle"):
            d.eval_all()
        ways[k % len(ways)](d)

    assert run_threads(evaluate, len(copies)) == []
    for k, d in enumerate(copies):
        for name, w in want.items():
            np.testing.assert_allclose(d[name].view, w, rtol=1e-12, atol=1e-12, err_msg=f"copy {k}, column {name}")
    assert base.dtypes["m"] == "Unknown"  # the template is left unevaluated


class Key:
    """An object whose equality runs Python that evaluates on the pool and may raise."""

    def __init__(self, k, raising=False):
        self.k, self.raising = k, raising

    def __eq__(self, other):
        if self.raising and other.raising:
            raise LookupError("no equality here")
        inner = PyExpr(np.ones((64, 8))).ts_sum(3, par=True).value()  # a parallel evaluation inside the callback
        assert inner[-1].tolist() == [3.0] * 8
        return self.k == other.k

    __hash__ = object.__hash__


def key_windows(keys, window):
    x = PyExpr(np.arange(float(len(keys))), name="v")
    objs = PyExpr(np.array(keys, dtype=object), name="o")
    e = x.rolling_apply_with_start(context("o")._get_sorted_unique_idx().cast("f64").sum(),
                                   x._get_fix_window_rolling_idx(window), [objs])
    want = []
    for i in range(len(keys)):
        w = keys[max(0, i - window + 1):i + 1]
        want.append(float(sum(j for j in range(len(w)) if j == 0 or w[j].k != w[j - 1].k)))
    return e, want


def test_python_equality_on_several_threads_at_once_with_failures_among_them():
    keys = [Key(i // 3) for i in range(40)]
    held = sys.getrefcount(keys[4])

    def evaluate(k):
        for round_ in range(3):
            e, want = key_windows(keys, 4)
            bad, _ = key_windows([Key(0, raising=True) for _ in range(5)], 3)
            if (k + round_) % 2:
                with pytest.raises(LookupError, match="^no equality here$"):
                    vornix.eval_exprs([e, bad, PyExpr(np.arange(9.0)).ts_mean(2, par=True)])
                assert bad.step == 1
                assert e.value().tolist() == want
            else:
                out = vornix.eval_exprs([e, e.copy()])
                assert [o.value().tolist() for o in out] == [want, want]
                with pytest.raises(LookupError, match="^no equality here$"):
                    bad.eval()

    assert run_threads(evaluate, 6) == []
    gc.collect()  # (tracebacks of the failures hold frames in cycles)
    now = sys.getrefcount(keys[4])  # (read apart: a rewritten assert holds keys[4] while it counts)
    assert now == held


@pytest.mark.parametrize("threads", [1, 2, 3])
def test_ctrl_c_reaches_a_thread_waiting_for_an_expression_another_thread_evaluates(threads):
    # The other thread holds the expression inside an equality that returns
    # only once the main thread's wait has been interrupted: a wait that
    # looks at no signal never ends (the timeout fails the test).
    run = run_apart("""
        import signal, threading
        import numpy as np
        import vornix
        from vornix import PyExpr, context

        inside, release = threading.Event(), threading.Event()
        class Held:
            def __eq__(self, other):
                inside.set()
                release.wait()
                return True
            __hash__ = object.__hash__

        x = PyExpr(np.arange(4.0), name="v")
        objs = PyExpr(np.array([Held() for _ in range(4)], dtype=object), name="o")
        e = x.rolling_apply_with_start(context("o")._get_sorted_unique_idx().cast("f64").sum(), [0, 0, 1, 2], [objs])
        e = e + 1.0
        results = []
        other = threading.Thread(target=lambda: results.append(e.value().tolist()))
        other.start()
        inside.wait()
        armed = False
        def handler(signum, frame):
            if armed:
                raise KeyboardInterrupt
        signal.signal(signal.SIGALRM, handler)
        signal.setitimer(signal.ITIMER_REAL, 0.05, 0.05)
        try:
            armed = True
            e.value()
            print("not interrupted")
        except KeyboardInterrupt:
            armed = False
            print("interrupted")
        signal.setitimer(signal.ITIMER_REAL, 0)
        release.set()
        other.join()
        assert results == [[1.0, 1.0, 1.0, 1.0]], results
        assert e.value().tolist() == [1.0, 1.0, 1.0, 1.0]
        print("ok")
    """, threads)
    assert run.returncode == 0 and run.stdout.split() == ["interrupted", "ok"], run.stdout + run.stderr


class Tagged(np.ndarray):
    """An array that carries attributes, which the collector clears if it takes it for garbage."""


# What a second thread calls on the expression while the first evaluates it: each waits for the
# expression's node and takes it once the evaluation gives it back.
NODE_WAITERS = [
    ("step", lambda e: e.step),
    ("dtype", lambda e: e.dtype),
    ("value", lambda e: e.value()),
    ("eval", lambda e: e.eval()),
]


@pytest.mark.parametrize("name, wait", NODE_WAITERS, ids=[w[0] for w in NODE_WAITERS])
def test_a_thread_taking_a_node_during_a_collection_leaves_what_the_node_reads(name, wait):
    # The evaluation ends by giving e's node back and the collection right after it walks e, while
    # the waiting threads take the node.  `a`, which e reads in place, stays alive and whole.  (A
    # race: a fault shows in some of the tries, not in every one.)
    big = np.random.default_rng(0).random(1_000_000)
    gc.collect()
    gc.freeze()  # a short walk: the threads take the node inside the collection more often
    try:
        lost = 0
        for _ in range(60):
            a = np.arange(4.0).view(Tagged)
            a.tag = "alive"
            slow_false = PyExpr(big).ts_mean(30, par=True).sum() < -1
            e = PyExpr(a).if_then(slow_false, PyExpr(np.zeros(4)))  # evaluates to `a` itself
            alive = weakref.ref(a)
            del a, slow_false
            go = threading.Event()
            threads = [threading.Thread(target=lambda: (go.wait(), wait(e)), daemon=True) for _ in range(3)]
            for t in threads:
                t.start()
            go.set()
            e.eval(inplace=True)
            gc.collect()
            for t in threads:
                t.join(JOIN_TIMEOUT)
            a = alive()
            lost += a is None or getattr(a, "tag", None) != "alive"
            assert e.value().tolist() == [0.0, 1.0, 2.0, 3.0]
            del a
        assert lost == 0
    finally:
        gc.unfreeze()


NAPPING = """
    import threading, time
    import numpy as np
    import vornix
    from vornix import PyExpr, context

    class Napping:
        # Equality that lets go of the interpreter lock: the other threads run into the node held.
        def __init__(self, k):
            self.k = k
        def __eq__(self, other):
            time.sleep(0.0002)
            return self.k == other.k
        __hash__ = object.__hash__
"""

HANDOVER_ROUNDS = NAPPING + """
    def fresh(a, keys):
        # a fresh node whose evaluation calls the equality above, then a rolling mean over it
        x = PyExpr(a, name="v")
        objs = PyExpr(np.array([Napping(k) for k in keys], dtype=object), name="o")
        e = x.rolling_apply_with_start(context("o")._get_sorted_unique_idx().cast("f64").sum(),
                                       x._get_fix_window_rolling_idx(3), [objs])
        return (e + x).ts_mean(4)

    def rounds(threads, rounds_, seed):
        # Each round one fresh node that every thread reads at once: one evaluates it, the others
        # wait for its lock and are handed the node as it is given back (a release that missed a
        # waiter would leave it asleep until its nap ends: slow, but the bits stay right).
        rs = np.random.default_rng(seed)
        a = rs.normal(size=12)
        a[::5] = np.nan
        a[3] = -0.0
        keys = rs.integers(0, 3, size=12).tolist()
        want = (fresh(a, keys) * 2.0).ts_sum(3).value()
        got, bad = {}, []
        start = threading.Barrier(threads)
        shared = [None]

        def run(k):
            try:
                for r in range(rounds_):
                    if k == 0:
                        shared[0] = fresh(a, keys)
                    start.wait()
                    e = shared[0]
                    # (a chain over the shared node: the nodes below it are reached only through
                    # the ones above, the shared one by every thread)
                    out = (e * 2.0).ts_sum(3).eval().view if k % 2 else PyExpr(PyExpr(e) * 2.0).ts_sum(3).value()
                    got[(k, r)] = out
                    start.wait()
            except BaseException as ex:  # noqa: BLE001
                bad.append(repr(ex))
                start.abort()

        ts = [threading.Thread(target=run, args=(k,), daemon=True) for k in range(threads)]
        for t in ts:
            t.start()
        for t in ts:
            t.join(100)
        assert not any(t.is_alive() for t in ts), "threads still running"
        assert bad == [], bad
        assert len(got) == threads * rounds_
        for key, out in got.items():
            np.testing.assert_array_equal(out, want, err_msg=str(key))
"""


@pytest.mark.parametrize("threads", [2, 5])
def test_threads_reading_one_fresh_node_at_once_are_handed_it_in_turn(threads):
    scope = {}
    exec(textwrap.dedent(HANDOVER_ROUNDS), scope)
    scope["rounds"](threads, 40, threads)


def test_threads_of_a_forked_child_are_handed_a_node_in_turn():
    # The threads of a child forked after the parent's threads used the pool and the node locks
    # wait on each other's nodes as the parent's do.
    run = run_apart(HANDOVER_ROUNDS + """
    import os
    rounds(3, 10, 1)  # (the parent's threads first: the pool and the locks in use before the fork)
    pid = os.fork()
    if pid == 0:
        try:
            rounds(4, 30, 2)
            os._exit(0)
        except BaseException as ex:
            print(repr(ex))
            os._exit(1)
    _, status = os.waitpid(pid, 0)
    assert os.waitstatus_to_exitcode(status) == 0
    print("ok")
    """, 3)
    assert run.returncode == 0 and run.stdout.split() == ["ok"], run.stdout + run.stderr


def offset_view(a):
    """a's values in a C-order view that starts one element into its buffer."""
    buf = np.empty(a.size + 1)
    out = buf[1:].reshape(a.shape)
    out[...] = a
    return out


@pytest.mark.parametrize("layout", ["C", "F", "strided", "negative strides", "offset"])
def test_arrays_and_evaluated_nodes_read_by_many_threads_at_once_give_numpys_values(layout):
    # A wrapped array and an evaluated node, both shared, read by every
    # thread as operands and views (reads that take no node lock) while the
    # threads build and evaluate calls over them.
    a = offset_view(panel("C")) if layout == "offset" else panel(layout)
    b = np.ascontiguousarray(panel("C")[::-1]) * -0.5
    m = ~np.isnan(b) & (b < -0.2)
    x, mx = PyExpr(a), PyExpr(m)
    doubled = (x * 2.0).eval()
    with np.errstate(invalid="ignore"):  # (inf - inf in the oracles)
        cases = [
            ("x + b", lambda: (x + b).eval().view, a + b),
            ("b < x", lambda: (PyExpr(b) < x).eval().view, b < a),
            ("doubled - x", lambda: (doubled - x).eval().view, a * 2.0 - a),
            ("doubled.view", lambda: doubled.view, a * 2.0),
            ("x.view", lambda: x.view, a),
            ("~mx", lambda: (~mx).eval().view, ~m),
            ("mx & (x > 0)", lambda: (mx & (x > 0)).eval().view, m & (a > 0)),
            ("x.sum()", lambda: x.sum(axis=0).eval().view, np.nansum(a, axis=0)),
        ]
    def work(k):
        for turn in range(60):
            for name, f, want in cases[(k + turn) % len(cases):] + cases[:(k + turn) % len(cases)]:
                if name == "x.sum()":
                    np.testing.assert_allclose(f(), want, rtol=1e-13, err_msg=f"turn {turn}, {name}")
                else:
                    np.testing.assert_array_equal(f(), want, err_msg=f"turn {turn}, {name}")

    assert run_threads(work, 8) == []
    assert np.array_equal(x.view, a, equal_nan=True) and not np.shares_memory(doubled.view, a)


# What daemon threads keep evaluating while the interpreter exits: each takes the interpreter
# lock back at some point during the exit (a wait on the pool ending, Python equality run by a
# worker or by the calling thread, a wait for a node another thread evaluates).
EXIT_WORK = [
    ("the pool", """
        a = np.random.default_rng(1).normal(size=(2000, 200))
        def work(k):
            PyExpr(a).ts_rank(60, par=True).value()
    """),
    ("equality on the pool", """
        keys = [Napping(i % 5) for i in range(200)]
        x = PyExpr(np.arange(200.0), name="v")
        o = PyExpr(np.array(keys, dtype=object), name="o")
        e = x.rolling_apply_with_start(context("o")._get_sorted_unique_idx().cast("f64").sum(),
                                       x._get_fix_window_rolling_idx(30), [o])
        def work(k):
            vornix.eval_exprs([e.copy() for _ in range(6)])
    """),
    ("a node another thread evaluates", """
        a = np.random.default_rng(2).normal(size=(2000, 200))
        shared = [PyExpr(a).ts_rank(40, par=True)]
        def work(k):
            if k == 0:
                shared[0] = PyExpr(a).ts_rank(40, par=True)
            shared[0].value()
    """),
]


@pytest.mark.parametrize("name, work", EXIT_WORK, ids=[w[0] for w in EXIT_WORK])
def test_the_interpreter_exits_while_daemon_threads_evaluate(name, work):
    # Python ends a daemon thread that takes its lock during the exit by unwinding it where it
    # stands, which the engine's frames cannot take (the process aborted): they sleep instead.
    if name == "equality on the pool" and ".abi3." in vornix._vornix.__file__:
        # Built on the limited API, a worker cannot tell that a Python call it made lost the
        # lock to the exit (no thread state to compare), so that unwind may still abort.
        pytest.skip("a Python call ended by the exit is seen only with the full API")
    code = textwrap.dedent(NAPPING) + textwrap.dedent(work) + textwrap.dedent("""
        started = [threading.Event() for _ in range(4)]
        def loop(k):
            while True:
                work(k)
                started[k].set()
        for k in range(4):
            threading.Thread(target=loop, args=(k,), daemon=True).start()
        for s in started:
            s.wait()
        print("exiting")
    """)
    for _ in range(3):
        run = run_apart(code, 3)
        assert run.returncode == 0 and run.stdout.split() == ["exiting"], run.stdout + run.stderr
