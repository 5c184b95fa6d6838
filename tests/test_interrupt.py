"""Ctrl-C during a long evaluation: the signal handler's exception is raised
between operations or while waiting on the worker pool, and the expression is
left to be evaluated again; inside one long kernel too."""
import os
import signal
import subprocess
import sys
import time

import numpy as np
import pytest

import vornix
from vornix import PyExpr

pytestmark = pytest.mark.skipif(not hasattr(signal, "setitimer"), reason="needs interval timers")

LEVELS = 300  # each a rolling mean and an addition: zeros come out as LEVELS


class Stop(Exception):
    pass


@pytest.fixture
def alarm():
    """arm(exc): SIGALRM fires shortly after, its handler raising exc as Ctrl-C's raises KeyboardInterrupt."""
    old = signal.getsignal(signal.SIGALRM)

    def arm(exc):
        def handler(signum, frame):
            raise exc

        signal.signal(signal.SIGALRM, handler)
        signal.setitimer(signal.ITIMER_REAL, 0.02)

    yield arm
    signal.setitimer(signal.ITIMER_REAL, 0)
    signal.signal(signal.SIGALRM, old)


def smoothing(x, par=False):
    e = PyExpr(x)
    for _ in range(LEVELS):
        e = e.ts_mean(3, par=par) + 1.0
    return e


CASES = {
    # name: (the expressions, how they are evaluated)
    "between operations": (lambda: [smoothing(np.zeros(500_000))], lambda es: es[0].value()),
    # (lanes enough that the pool's threads take longer than the alarm on a fast machine)
    "waiting on parallel lanes": (
        lambda: [smoothing(np.zeros((250, 8_000)), par=True)],
        lambda es: es[0].value(),
    ),
    "eval_exprs": (
        lambda: [smoothing(np.zeros(500_000)) for _ in range(4)],
        lambda es: vornix.eval_exprs(es, inplace=True),
    ),
}


@pytest.mark.parametrize(
    "case, exc",
    [(name, KeyboardInterrupt) for name in CASES] + [("between operations", Stop)],
)
def test_interrupt_stops_evaluation_and_leaves_the_expression_as_it_was(alarm, case, exc):
    build, evaluate = CASES[case]
    exprs = build()
    alarm(exc)
    with pytest.raises(exc):
        evaluate(exprs)
    for e in exprs:
        assert e.step > 0  # stopped before the end, with no result stored on top
        with pytest.raises(ValueError, match="^Do not view array before evaluate the expression$"):
            e.view
    evaluate(exprs)  # the pool works after being cut short
    for e in exprs:
        assert e.step == 0
        assert np.unique(e.view).tolist() == [float(LEVELS)]


# A child process evaluates one long kernel; SIGINT arrives while it runs.
# The child reports whether KeyboardInterrupt came out of the evaluation
# with the work cut short, and then evaluates the same expression again.
CHILD = r"""
import signal
import sys
import numpy as np
import vornix
from vornix import PyExpr, PyDataDict

x = np.random.default_rng(0).normal(size=int(sys.argv[2]))
x[::7] = np.nan
case = sys.argv[1]
# a launcher that ran the tests in the background may have left SIGINT ignored,
# and Python then installs no handler of its own
signal.signal(signal.SIGINT, signal.default_int_handler)
if case == "eval_all":
    d = PyDataDict([PyExpr(x).ts_rank(3000) for _ in range(4)], columns=list("abcd"))
    run = d.eval_all
    exprs = lambda: [d[c] for c in "abcd"]
else:
    e = {
        "argsort": lambda: PyExpr(x).argsort(),
        "rank": lambda: PyExpr(x).rank(),
        "ts_rank": lambda: PyExpr(x).ts_rank(3000),
        "ts_rank par": lambda: PyExpr(np.tile(x, (4, 1)).T).ts_rank(3000, par=True),
        "ts_kurt": lambda: PyExpr(x).ts_kurt(50),
        "median": lambda: PyExpr(x).median(),
        # a far-out pair every 97 rows: its product overflows from any shift,
        # so every step of the lane-long window rebuilds the covariance's sums
        "ts_cov far-out pairs": lambda: (lambda f: PyExpr(f).ts_cov(f, x.size))(
            np.where(np.arange(x.size) % 97 == 0, 1e300, x)),
    }[case]()
    run = e.eval
    exprs = lambda: [e]
print("ready", flush=True)
try:
    run()
except KeyboardInterrupt:
    # (columns of eval_all that ended before the signal keep their results)
    print("interrupted", any(f.step > 0 for f in exprs()), flush=True)
else:
    print("ran to the end", flush=True)
    sys.exit(0)
run()
print("again", all(f.step == 0 for f in exprs()), flush=True)
"""

KERNELS = {
    # case: elements (each takes well over a tenth of a second uninterrupted)
    "argsort": 6_000_000,
    "rank": 5_000_000,
    "ts_rank": 5_000_000,
    "ts_rank par": 3_000_000,
    "ts_kurt": 30_000_000,
    "median": 20_000_000,
    "ts_cov far-out pairs": 30_000,
    "eval_all": 2_000_000,
}


@pytest.mark.skipif(not hasattr(signal, "SIGINT") or os.name != "posix", reason="needs POSIX signals")
@pytest.mark.parametrize("case", KERNELS)
def test_ctrl_c_stops_a_long_kernel_and_the_expression_evaluates_again(case):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    # A fast machine may finish the kernel before the signal arrives (the
    # signal then lands after the evaluation or just as it returns, with
    # nothing left pending): then the same case runs again on twice as many
    # elements.
    for elements in (KERNELS[case] << k for k in range(4)):
        child = subprocess.Popen(
            [sys.executable, "-c", CHILD, case, str(elements)],
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
            text=True,
            env=env,
        )
        try:
            assert child.stdout.readline() == "ready\n"
            time.sleep(0.05)  # inside the kernel
            os.kill(child.pid, signal.SIGINT)
            sent = time.monotonic()
            line = child.stdout.readline()
            waited = time.monotonic() - sent
            out, err = child.communicate(timeout=300)
        finally:
            if child.poll() is None:
                child.kill()
                child.wait()
        if line not in ("ran to the end\n", "interrupted False\n"):
            break
    assert line == "interrupted True\n", (line, err)
    assert waited < 5.0  # far more than the interrupt needs, far less than the kernel takes
    assert out == "again True\n", err
    assert child.returncode == 0, err
