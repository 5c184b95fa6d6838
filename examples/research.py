"""A small research pipeline on a synthetic panel, written twice: with vornix and with pandas.

Prices of N assets over T days (seeded): daily returns, a rolling z-score of the returns, a
cross-sectional rank of the z-scores, the correlation of every asset with the market factor, a
least-squares fit of every asset on that factor, positions from the ranks, and a back-test of every
asset with commissions. The script prints a summary of the strategy, how far apart the two versions
are at each stage, and the time each version took.

    python examples/research.py                         # 2500 days x 500 assets
    python examples/research.py --days 300 --assets 40 --check
"""
import argparse
import math
import time

import numpy as np
import pandas as pd

import vornix

WINDOW = 20
C_RATE = 3e-4


def make_panel(days, assets, seed):
    """Open and close prices of a one-factor market, and the close as the signals see it, with
    about 2% of the quotes missing."""
    rng = np.random.default_rng(seed)
    market = rng.normal(2e-4, 0.01, days)
    beta = rng.uniform(0.4, 1.6, assets)
    log_ret = market[:, None] * beta + rng.normal(0.0, 0.015, (days, assets))
    close = rng.uniform(10.0, 200.0, assets) * np.exp(np.cumsum(log_ret, axis=0))
    opening = close * np.exp(rng.normal(0.0, 0.003, (days, assets)))
    quoted = close.copy()
    quoted[rng.random((days, assets)) < 0.02] = np.nan
    return opening, close, quoted


# ---------------------------------------------------------------------------------------------
# vornix: each stage is a lazy expression; the stages are evaluated together on the worker pool.


def signals_vornix(quoted):
    q = vornix.PyExpr(quoted, name="close")
    ret = q.pct_change(axis=0)
    z = ret.ts_meanstdnorm(WINDOW, min_periods=WINDOW, axis=0)
    score = (-z).rank(pct=True, axis=1)  # 1.0: the asset fell the furthest against its own history
    factor = ret.mean(axis=1)
    corr = ret.corr(factor.insert_axis(1).broadcast_with(ret), axis=0)
    design = vornix.stack([vornix.full(factor.shape, 1.0), factor.fillna(value=0.0)], axis=1)
    beta = design.lstsq(ret.fillna(value=0.0)).params()[1]
    # long the losers, short the winners, in steps of half the account; traded the next day
    pos = (((score - 0.5) * 4.0 + 0.5).floor() / 2.0).shift(1, axis=0).fillna(value=0.0)
    score, corr, beta, pos = vornix.eval_exprs([score, corr, beta, pos])
    return {"score": score.view, "corr": corr.view, "beta": beta.view, "positions": pos.view}


def backtest_vornix(positions, opening, close, init_cash):
    tests = [vornix.calc_ret_single(positions[:, j], opening[:, j], close[:, j], init_cash=init_cash, c_rate=C_RATE)
             for j in range(close.shape[1])]
    return np.column_stack([e.view for e in vornix.eval_exprs(tests)])


# ---------------------------------------------------------------------------------------------
# pandas: the same stages as a pandas user writes them; the back-test is a loop over the rows.


def signals_pandas(quoted):
    q = pd.DataFrame(quoted)
    ret = q / q.shift(1) - 1.0
    rolling = ret.rolling(WINDOW, min_periods=WINDOW)
    z = (ret - rolling.mean()) / rolling.std()
    score = (-z).rank(axis=1, pct=True)
    factor = ret.mean(axis=1)
    corr = ret.corrwith(factor)
    design = np.column_stack([np.ones(len(q)), factor.fillna(value=0.0).to_numpy()])
    beta = np.linalg.lstsq(design, ret.fillna(value=0.0).to_numpy(), rcond=None)[0][1]
    pos = (np.floor((score - 0.5) * 4.0 + 0.5) / 2.0).shift(1).fillna(value=0.0)
    return {"score": score.to_numpy(), "corr": corr.to_numpy(), "beta": beta, "positions": pos.to_numpy()}


def backtest_one(pos, opening, close, init_cash):
    """Cash of one account trading one asset: positions are fractions of the account, bought at the
    open in whole units, marked to the close, with a commission of C_RATE of the traded value."""
    cash, units, last_pos, last_close = float(init_cash), 0.0, 0.0, close[0]
    out = np.empty(len(pos))
    for i in range(len(pos)):
        p, o, c = pos[i], opening[i], close[i]
        if units != 0.0:
            cash += units * (o - last_close) * math.copysign(1.0, last_pos)
        if p != last_pos:
            new_units = math.floor(abs(p) * cash / o) if cash > 0.0 else 0.0
            traded = abs(math.copysign(1.0, p) * new_units - math.copysign(1.0, last_pos) * units)
            cash -= traded * (o * C_RATE)
            units, last_pos = new_units, p
        if units != 0.0:
            cash += units * (c - o) * math.copysign(1.0, last_pos)
        last_close = c
        out[i] = cash
    return out


def backtest_pandas(positions, opening, close, init_cash):
    return np.column_stack([backtest_one(positions[:, j].tolist(), opening[:, j].tolist(), close[:, j].tolist(),
                                         init_cash) for j in range(close.shape[1])])


# ---------------------------------------------------------------------------------------------


def timed(f, *args):
    start = time.perf_counter()
    out = f(*args)
    return out, time.perf_counter() - start


def max_gap(a, b):
    a, b = np.asarray(a, dtype=float), np.asarray(b, dtype=float)
    if not np.array_equal(np.isnan(a), np.isnan(b)):
        return math.inf
    both = ~np.isnan(a)
    return float(np.max(np.abs(a[both] - b[both]), initial=0.0))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--days", type=int, default=2500)
    parser.add_argument("--assets", type=int, default=500)
    parser.add_argument("--seed", type=int, default=7)
    parser.add_argument("--check", action="store_true", help="fail unless both versions agree")
    args = parser.parse_args()

    opening, close, quoted = make_panel(args.days, args.assets, args.seed)
    init_cash = 1_000_000 // args.assets

    vx, vx_signal_s = timed(signals_vornix, quoted)
    vx_equity, vx_test_s = timed(backtest_vornix, vx["positions"], opening, close, init_cash)
    pd_, pd_signal_s = timed(signals_pandas, quoted)
    pd_equity, pd_test_s = timed(backtest_pandas, pd_["positions"], opening, close, init_cash)

    equity = vx_equity.sum(axis=1)
    daily = np.diff(equity) / equity[:-1]
    sharpe = daily.mean() / daily.std() * math.sqrt(252)
    turnover = np.abs(np.diff(vx["positions"], axis=0)).sum(axis=1).mean()
    print(f"panel: {args.days} days x {args.assets} assets, seed {args.seed}, {np.isnan(quoted).mean():.1%} missing")
    print(f"strategy: final equity {equity[-1]:,.0f} from {init_cash * args.assets:,}, "
          f"Sharpe {sharpe:.2f}, mean daily turnover {turnover:.1f} positions")
    print(f"factor: mean correlation {np.nanmean(vx['corr']):.3f}, mean beta {np.mean(vx['beta']):.3f}")

    gaps = {name: max_gap(vx[name], pd_[name]) for name in ("score", "corr", "beta", "positions")}
    gaps["equity / init"] = max_gap(vx_equity, pd_equity) / init_cash
    print("largest difference between the two versions:",
          ", ".join(f"{name} {gap:.1e}" for name, gap in gaps.items()))

    print(f"{'stage':<12}{'vornix s':>10}{'pandas s':>10}{'speed-up':>10}")
    for stage, v, p in (("signals", vx_signal_s, pd_signal_s), ("back-test", vx_test_s, pd_test_s),
                        ("total", vx_signal_s + vx_test_s, pd_signal_s + pd_test_s)):
        print(f"{stage:<12}{v:>10.3f}{p:>10.3f}{p / v:>9.1f}x")

    if args.check:
        limits = {"score": 1e-12, "corr": 1e-9, "beta": 1e-9, "positions": 0.0, "equity / init": 1e-9}
        bad = {name: gap for name, gap in gaps.items() if not gap <= limits[name]}
        if bad:
            raise SystemExit(f"the two versions differ: {bad}")


if __name__ == "__main__":
    main()
