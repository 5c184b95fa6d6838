"""The back-test row pass against a numba loop of the same arithmetic (when
numba is installed), on 1e7 rows.

    env -u OPENBLAS_CORETYPE -u OPENBLAS_L2_SIZE python bench_backtest.py [--quick]
"""
import math

import numpy as np

import vornix
from timing import best


def numba_pass():
    try:
        import numba
    except ImportError:
        return None

    @numba.njit(cache=False)
    def rows(pos, opening, closing, init_cash, m, leverage, c_rate, u):
        n = pos.shape[0]
        out = np.empty(n)
        cash, contracts, last_pos, last_close = float(init_cash), 0.0, 0.0, closing[0]
        for i in range(n):
            p, o, c = pos[i], opening[i], closing[i]
            s_last = -1.0 if math.copysign(1.0, last_pos) < 0 else 1.0
            if contracts != 0.0:
                cash = (((contracts * (o - last_close)) * m) * s_last) + cash
            if not (p == last_pos):
                nc = math.floor((abs(p) * (cash * leverage)) / (o * m)) if not cash < 0 else 0.0
                s_p = -1.0 if math.copysign(1.0, p) < 0 else 1.0
                t = abs((s_p * nc) - (s_last * contracts))
                cash = cash - (t * m) * ((o * c_rate) + u)
                contracts = nc
                last_pos = p
                s_last = s_p
            if contracts != 0.0:
                cash = (((contracts * (c - o)) * m) * s_last) + cash
            last_close = c
            out[i] = cash
        return out

    return rows


def main():
    n = 10_000_000
    rng = np.random.default_rng(7)
    close = 100.0 * np.exp(np.cumsum(rng.normal(0, 0.001, n)))
    opening = close * np.exp(rng.normal(0, 0.0005, n))
    pos = np.sign(rng.normal(size=n // 20)).repeat(20)[:n]
    mine = best(lambda: vornix.calc_ret_single(pos, opening, close).eval())
    print(f"calc_ret_single 1e7 rows: {mine * 1e3:8.2f} ms ({mine / n * 1e9:.2f} ns/row)")
    rows = numba_pass()
    if rows is not None:
        peer = best(lambda: rows(pos, opening, close, 1000000, 1.0, 1.0, 3e-4, 0.0))
        print(f"numba loop             : {peer * 1e3:8.2f} ms   ratio {mine / peer:.2f}")


if __name__ == "__main__":
    main()
