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
