"""The single-instrument back-test against a plain Python reference of the
same row arithmetic, on random paths, with every option and layout."""
import math

import numpy as np
import pytest

import vornix
from conftest import layouts

rng = np.random.default_rng(48)


def sgn(x):
    if math.isnan(x):
        return x
    return -1.0 if math.copysign(1.0, x) < 0 else 1.0


def reference(pos, opening, closing, spread=None, signal=None, init_cash=1000000, multiplier=1, leverage=1.0,
              slippage=0.0, ticksize=0.0, c_rate=3e-4, blowup=False, commission="percent"):
    m = float(multiplier)
    cash, contracts, last_pos, last_close = float(init_cash), 0.0, 0.0, float(closing[0])
    out = []
    for i in range(len(pos)):
        if blowup and cash <= 0.0:
            out.append(0.0)
            continue
        p, o, c = float(pos[i]), float(opening[i]), float(closing[i])
        change = bool(signal[i]) if signal is not None else False
        if not change and contracts != 0.0:
            cash = (((contracts * (o - last_close)) * m) * sgn(last_pos)) + cash
        if change or not (p == last_pos):
            with np.errstate(all="ignore"):
                nc = float(np.floor((np.float64(abs(p)) * (cash * leverage)) / np.float64(o * m))) if not (
                    cash < 0) else 0.0
            t = abs(contracts) + abs(nc) if change else abs((sgn(p) * nc) - (sgn(last_pos) * contracts))
            u = slippage * ticksize if spread is None else float(spread[i])
            a = (slippage * m) * ticksize if spread is None else float(spread[i]) * m
            cost = (t * m) * ((o * c_rate) + u) if commission == "percent" else t * (c_rate + a)
            cash = cash - cost
            contracts = float(nc)
            last_pos = p
        if contracts != 0.0:
            cash = (((contracts * (c - o)) * m) * sgn(last_pos)) + cash
        last_close = c
        out.append(cash)
    return np.array(out)


def path(n):
    close = 100.0 * np.exp(np.cumsum(rng.normal(0, 0.01, n)))
    opening = close * np.exp(rng.normal(0, 0.003, n))
    pos = np.round(rng.uniform(-1, 1, n), 1)
    pos[rng.random(n) < 0.6] = np.nan  # carried forward below: few trades
    pos = np.array([next(x for x in pos[i::-1] if not math.isnan(x)) if any(~np.isnan(pos[: i + 1])) else 0.0
                    for i in range(n)])
    return pos, opening, close


def test_worked_example():
    r = vornix.calc_ret_single(np.array([1.0, 1, -1]), np.array([100.0, 102, 104]), np.array([101.0, 103, 102]))
    np.testing.assert_allclose(r.value(), [1009700.0, 1029700.0, 1059070.0936], rtol=1e-15)


@pytest.mark.parametrize("options", [
    {},
    {"multiplier": 10, "leverage": 2.0, "slippage": 1.0, "ticksize": 0.2},
    {"c_rate": 5.0, "commission": "absolute", "slippage": 2.0, "ticksize": 0.5},
    {"blowup": True, "leverage": 50.0, "c_rate": 0.01},
    {"init_cash": 12345, "multiplier": 3},
], ids=["defaults", "slippage", "absolute", "blowup", "small"])
@pytest.mark.parametrize("with_signal", [False, True])
def test_matches_reference_on_random_paths(options, with_signal):
    n = 300
    pos, opening, close = path(n)
    signal = rng.random(n) < 0.03 if with_signal else None
    kw = {k: v for k, v in options.items() if k != "commission"}
    commission = options.get("commission", "percent")
    want = reference(pos, opening, close, signal=signal, commission=commission, **kw)
    for lay in layouts(pos).values():
        got = vornix.calc_ret_single(lay, opening[::-1].copy()[::-1], close, commision_type=commission,
                                     contract_change_signal=signal, **kw).value()
        np.testing.assert_allclose(got, want, rtol=1e-12, atol=1e-6)
    # the spread form with a constant spread equals slippage x ticksize
    sp_kw = {k: v for k, v in kw.items() if k not in ("slippage", "ticksize")}
    spread = np.full(n, kw.get("slippage", 0.0) * kw.get("ticksize", 0.0))
    got = vornix.calc_ret_single_with_spread(pos, opening, close, spread, commision_type=commission,
                                             contract_change_signal=signal, **sp_kw).value()
    want_sp = reference(pos, opening, close, spread=spread, signal=signal, commission=commission, **sp_kw)
    np.testing.assert_allclose(got, want_sp, rtol=1e-12, atol=1e-6)


def spoiled(a, share=0.06):
    """A copy with NaN, infinities and signed zeros at random rows."""
    a = np.array(a, dtype=float)
    mask = rng.random(a.size) < share
    a[mask] = rng.choice([np.nan, np.inf, -np.inf, 0.0, -0.0], mask.sum())
    return a


@pytest.mark.parametrize("trial", range(40))
def test_non_finite_prices_and_every_option_match_the_reference(trial):
    # NaN, infinite and zero prices and positions, spreads with gaps, negative
    # and zero starting cash, each series in another layout
    n = int(rng.integers(1, 60))
    pos, opening, close = (spoiled(a) for a in path(n))
    signal = rng.random(n) < 0.15 if trial % 3 else None
    kw = dict(init_cash=int(rng.choice([1000, 1000000, -5, 0])), multiplier=int(rng.choice([1, 3, 10])),
              leverage=float(rng.choice([0.5, 1.0, 3.0, 50.0])), c_rate=float(rng.choice([0.0, 3e-4, 0.05, 2.0])),
              blowup=bool(trial % 2))
    commission = ["percent", "absolute"][trial % 4 // 2]
    lays = list(layouts(pos).keys())
    lay = lambda a, i: layouts(a)[lays[(trial + i) % len(lays)]]  # noqa: E731
    if trial % 5 == 4:
        spread = spoiled(rng.uniform(0, 0.5, n), 0.1)
        want = reference(pos, opening, close, spread=spread, signal=signal, commission=commission, **kw)
        got = vornix.calc_ret_single_with_spread(lay(pos, 0), lay(opening, 1), lay(close, 2), lay(spread, 3),
                                                 commision_type=commission, contract_change_signal=signal, **kw)
    else:
        costs = dict(slippage=float(rng.choice([0.0, 1.0])), ticksize=float(rng.choice([0.0, 0.25])))
        want = reference(pos, opening, close, signal=signal, commission=commission, **kw, **costs)
        got = vornix.calc_ret_single(lay(pos, 0), lay(opening, 1), lay(close, 2), commision_type=commission,
                                     contract_change_signal=signal, **kw, **costs)
    np.testing.assert_allclose(got.value(), want, rtol=1e-12, atol=1e-6)


def test_nullable_series_read_missing_as_nan():
    # None in a price or position series is NaN, as in the reference
    pos, opening, close = [1.0, 1.0, 0.5], [10.0, 10.0, 11.0], [11.0, 12.0, 13.0]
    for i, series in enumerate((pos, opening, close)):
        args = [list(pos), list(opening), list(close)]
        args[i] = series[:1] + [None] + series[2:]
        want = reference(*[np.array([np.nan if v is None else v for v in a]) for a in args])
        np.testing.assert_allclose(vornix.calc_ret_single(*args).value(), want, rtol=1e-12)


def test_negative_account_never_turns_a_long_target_short():
    # a large loss with leverage drives the account below zero without the blowup rule
    pos = np.array([1.0, 1.0, 0.5, 1.0])
    opening = np.array([100.0, 10.0, 10.0, 10.0])
    close = np.array([100.0, 10.0, 11.0, 12.0])
    got = vornix.calc_ret_single(pos, opening, close, leverage=5.0, c_rate=0.0).value()
    assert got[1] < 0
    # an account worth less than nothing holds nothing: no gain or loss from the rising price
    assert got[2] == got[1] and got[3] == got[1]


def test_a_roll_closes_the_old_contracts_and_opens_the_new():
    pos = np.array([1.0, 1.0, 0.0])
    opening = np.array([100.0, 100.0, 100.0])
    close = np.array([100.0, 100.0, 100.0])
    signal = np.array([False, True, True])
    got = vornix.calc_ret_single(pos, opening, close, c_rate=0.001, contract_change_signal=signal).value()
    first = 1000000 - 10000 * 100 * 0.001
    nc = math.floor(first / 100)
    second = first - (10000 + nc) * 100 * 0.001  # old contracts closed, new ones opened
    third = second - nc * 100 * 0.001  # a roll to a flat position still pays for closing
    np.testing.assert_allclose(got, [first, second, third])


def test_edges_and_rules():
    # a first row with position 0 trades nothing
    assert vornix.calc_ret_single([0.0, 0.0], [10.0, 11.0], [10.0, 12.0]).value().tolist() == [1e6, 1e6]
    # +0.0 after -0.0 is no change; NaN positions make every later value NaN
    r = vornix.calc_ret_single([1.0, np.nan, 1.0], [10.0, 10.0, 10.0], [10.0, 10.0, 10.0]).value()
    assert np.isnan(r[1:]).all()
    # blowup: the row that reaches zero writes its value, every later row 0.0
    r = vornix.calc_ret_single([1.0, 1.0, 1.0, 1.0], [100.0, 100.0, 1.0, 1.0], [100.0, 0.0, 1.0, 2.0],
                               c_rate=0.0, blowup=True).value()
    assert r[1] <= 0.0 and r[2] == 0.0 and r[3] == 0.0
    # upper-case commission names, integer and boolean inputs, a 0/1 integer signal
    r = vornix.calc_ret_single(np.array([1, 1], dtype=np.int64), [10, 11], [10, 12], commision_type="ABSOLUTE",
                               contract_change_signal=np.array([0, 1], dtype=np.int64))
    assert r.value().shape == (2,)
    # an empty position series gives an empty result
    assert vornix.calc_ret_single(np.zeros(0), np.zeros(0), np.zeros(0)).value().shape == (0,)
    # the result keeps the name of the position expression
    assert vornix.calc_ret_single(vornix.PyExpr([1.0], name="w"), [1.0], [1.0]).name == "w"


def test_bad_input_is_reported():
    with pytest.raises(TypeError, match="blowup"):
        vornix.calc_ret_single([1.0], [1.0], [1.0], blowup=1)
    with pytest.raises(TypeError, match="init_cash"):
        vornix.calc_ret_single([1.0], [1.0], [1.0], init_cash=1e6)
    with pytest.raises(TypeError, match="commision_type"):
        vornix.calc_ret_single([1.0], [1.0], [1.0], commision_type=3)
    with pytest.raises(ValueError, match="commision_type"):
        vornix.calc_ret_single([1.0], [1.0], [1.0], commision_type="fixed")
    with pytest.raises(OverflowError):
        vornix.calc_ret_single([1.0], [1.0], [1.0], multiplier=2**40)
    # mismatched or empty series raise instead of reading out of bounds
    with pytest.raises(ValueError, match="opening_cost"):
        vornix.calc_ret_single(np.ones(5), np.ones(1), np.ones(5)).eval()
    with pytest.raises(ValueError, match="closing_cost"):
        vornix.calc_ret_single(np.ones(5), np.ones(5), np.zeros(0)).eval()
    with pytest.raises(ValueError, match="contract_change_signal"):
        vornix.calc_ret_single(np.ones(5), np.ones(5), np.ones(5), contract_change_signal=np.ones(4, bool)).eval()
    with pytest.raises(ValueError, match="incompatible shapes"):
        vornix.calc_ret_single(np.ones((2, 2)), np.ones(4), np.ones(4)).eval()
    # integers beyond their parameter's type name the argument
    with pytest.raises(OverflowError, match="^argument 'init_cash': "):
        vornix.calc_ret_single([1.0], [1.0], [1.0], init_cash=2**63)
    with pytest.raises(OverflowError, match="^argument 'multiplier': "):
        vornix.calc_ret_single_with_spread([1.0], [1.0], [1.0], [0.0], multiplier=-(2**31) - 1)


@pytest.mark.parametrize("fn, bad, shape", [
    ("calc_ret_single", "pos", (2, 2)), ("calc_ret_single", "opening_cost", (4, 1)),
    ("calc_ret_single", "closing_cost", (1, 4)), ("calc_ret_single", "contract_change_signal", (2, 2)),
    ("calc_ret_single_with_spread", "spread", (4, 1, 1)), ("calc_ret_single_with_spread", "pos", (1, 4)),
])
def test_a_series_of_more_axes_is_named_with_its_shape(fn, bad, shape):
    args = {"pos": np.ones(4), "opening_cost": np.ones(4), "closing_cost": np.ones(4)}
    if fn.endswith("spread"):
        args["spread"] = np.zeros(4)
    args[bad] = np.ones(shape, dtype=bool if bad == "contract_change_signal" else float)
    with pytest.raises(ValueError) as info:
        getattr(vornix, fn)(**args).eval()
    assert str(info.value) == (f"{fn}: ShapeError/IncompatibleShape: incompatible shapes: {bad} must be a series of "
                               f"at most one axis, not one of shape {shape}")
    # a single opening price with a single position is fine
    assert vornix.calc_ret_single([1.0], np.float64(10.0), [11.0]).value().shape == (1,)
