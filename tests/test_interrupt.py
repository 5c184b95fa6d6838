"""Ctrl-C during a long evaluation: the signal handler's exception is raised
between operations or while waiting on the worker pool, and the expression is
left to be evaluated again."""
import signal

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
        signal.setitimer(signal.ITIMER_REAL, 0.05)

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
    "waiting on parallel lanes": (
        lambda: [smoothing(np.zeros((250, 2_000)), par=True)],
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
