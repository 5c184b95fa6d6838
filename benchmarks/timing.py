"""What the benchmark scripts share: the best time of a call, and random
float64 data with 5% NaN."""
import sys
import timeit

import numpy as np

QUICK = "--quick" in sys.argv
REPEAT = 3 if QUICK else 7


def best(f):
    """The fastest of several runs of f, after one warm-up, in seconds."""
    f()
    return min(timeit.repeat(f, number=1, repeat=REPEAT))


def data(shape, seed=1):
    rng = np.random.default_rng(seed)
    a = rng.random(shape)
    a[rng.random(shape) < 0.05] = np.nan
    return a


def target_row(name, mine, peer, theirs, target, width=30):
    """Prints one case (seconds in, ms out) with its ratio; True when the ratio is over the target."""
    ratio = mine / theirs
    over = target is not None and ratio > target
    tgt = f"{target:.1f}" if target else "-"
    flag = "  <-- over target" if over else ""
    print(f"{name:{width}s} {mine * 1e3:9.2f} {peer:>14s} {theirs * 1e3:9.2f} {ratio:6.2f} {tgt:>6s}{flag}")
    return over


def best_per_call(f, number=20_000):
    """The fastest of several runs of `number` calls of f, in seconds a call:
    for calls of a few microseconds, where one call is below the timer's grain."""
    f()
    return min(timeit.repeat(f, number=number, repeat=REPEAT)) / number
