"""The back-test on the inputs its first tests leave out: zero and negative
leverage, zero accounts at zero or missing prices, every element type and
layout of the series, contract-change flags at the ends and in runs, and the
errors of bad arguments and series."""
import math

import numpy as np
import pandas as pd
import pytest

import vornix
from test_backtest import reference

NAN = math.nan


def run(pos, opening, closing, spread=None, **kw):
    if spread is None:
        return vornix.calc_ret_single(pos, opening, closing, **kw).value()
    return vornix.calc_ret_single_with_spread(pos, opening, closing, spread, **kw).value()


# A zero account, a zero leverage or a zero contract size makes a trading row's
# notional zero; with a zero or missing price the contract count is 0/0, which
# must reach the account as NaN.  A negative leverage holds the opposite side.
@pytest.mark.parametrize("pos, opening, closing, kw, want", [
    # no cash at a zero price: 0 / 0 contracts
    ([1.0], [0.0], [1.0], dict(init_cash=0, commision_type="absolute"), [NAN]),
    ([1.0], [0.0], [1.0], dict(init_cash=0), [NAN]),
    # zero leverage at a missing price, and with no contract size
    ([1.0, 1.0], [NAN, 10.0], [10.0, 11.0], dict(leverage=0.0, commision_type="absolute"), [NAN, NAN]),
    ([1.0], [10.0], [11.0], dict(leverage=0.0, multiplier=0, commision_type="absolute"), [NAN]),
    # an infinite target on a zero account
    ([math.inf], [10.0], [11.0], dict(init_cash=0, commision_type="absolute"), [NAN]),
    # zero leverage at finite prices holds nothing and pays nothing
    ([1.0, -1.0], [10.0, 12.0], [11.0, 9.0], dict(leverage=0.0), [1e6, 1e6]),
    # a zero account at a finite price buys nothing
    ([1.0, 1.0], [10.0, 12.0], [11.0, 9.0], dict(init_cash=0), [0.0, 0.0]),
    # leverage -1: floor(-1e6 / 100) = -10000 contracts against the long target, a short
    # holding: pays 300 commission, loses 10000 on the rise, gains 10000 twice on the falls
    ([1.0, 1.0], [100.0, 100.0], [101.0, 99.0], dict(leverage=-1.0), [989700.0, 1009700.0]),
    # leverage -0.5: floor(-5000.05) = -5001 contracts, 5001 paid in commission, 5001 lost
    ([1.0], [100.0], [101.0], dict(leverage=-0.5, init_cash=1000010, c_rate=1.0, commision_type="absolute"),
     [1000010.0 - 5001 - 5001]),
])
def test_zero_and_negative_notionals_follow_the_row_arithmetic(pos, opening, closing, kw, want):
    got = run(pos, opening, closing, **kw)
    np.testing.assert_allclose(got, want, rtol=1e-15)
    # the same rows through the spread form with a zero spread
    kw = {k: v for k, v in kw.items() if k not in ("slippage", "ticksize")}
    np.testing.assert_allclose(run(pos, opening, closing, spread=np.zeros(len(pos)), **kw), want, rtol=1e-15)


def test_a_negative_leverage_is_the_short_side_of_the_target():
    rng = np.random.default_rng(7)
    n = 200
    close = 100.0 * np.exp(np.cumsum(rng.normal(0, 0.01, n)))
    opening = close * np.exp(rng.normal(0, 0.003, n))
    pos = np.repeat(rng.choice([-1.0, 0.0, 0.5, 1.0], n // 10), 10)
    got = vornix.calc_ret_single(pos, opening, close, leverage=-2.0, c_rate=1e-4).value()
    np.testing.assert_allclose(got, reference(pos, opening, close, leverage=-2.0, c_rate=1e-4), rtol=1e-12)
    assert not np.array_equal(got, np.full(n, 1e6))


def spoiled(rng, a, share):
    """A float copy with NaN, infinities, zeros and negated values at random rows."""
    a = np.array(a, dtype=float)
    mask = rng.random(a.size) < share
    a[mask] = rng.choice([np.nan, np.inf, -np.inf, 0.0, -0.0, -a.mean() if a.size else -1.0], mask.sum())
    return a


def random_case(rng, n, share):
    close = 100.0 * np.exp(np.cumsum(rng.normal(0, 0.02, n)))
    opening = close * np.exp(rng.normal(0, 0.01, n))
    pos = rng.choice([-1.0, -0.5, -0.0, 0.0, 0.3, 1.0, 2.0], n)
    for i in range(1, n):  # holds, so that most rows do not trade
        if rng.random() < 0.6:
            pos[i] = pos[i - 1]
    return spoiled(rng, pos, share / 2), spoiled(rng, opening, share), spoiled(rng, close, share)


def random_flags(rng, n):
    kind = rng.integers(0, 5)
    if kind == 0:
        return None
    g = rng.random(n) < [0.1, 0.5, 1.0, 0.05][kind - 1]
    g[0] |= rng.random() < 0.5
    g[-1] |= rng.random() < 0.5
    return g


def as_layout(a, k):
    """The values of a as list, C, reversed, stepped and negatively stepped."""
    a = np.asarray(a)
    if k == 0:
        return a.tolist()
    if k == 1:
        return np.ascontiguousarray(a)
    if k == 2:
        return np.ascontiguousarray(a[::-1])[::-1]
    if k == 3:
        return np.repeat(a, 3)[::3]
    return np.ascontiguousarray(np.repeat(a, 2)[::-1])[::-2]


@pytest.mark.parametrize("seed", range(30))
def test_extreme_arguments_and_layouts_match_the_reference(seed):
    # zero, negative and non-finite commission, slippage, spread and leverage,
    # extreme contract sizes and starting cash, spoiled prices, flags at the
    # ends and in runs, each series in another layout
    rng = np.random.default_rng(1000 + seed)
    for _ in range(20):
        n = int(rng.choice([1, 2, 3, 7, 30]))
        pos, opening, close = random_case(rng, n, float(rng.choice([0.0, 0.05, 0.2])))
        signal = random_flags(rng, n)
        kw = dict(init_cash=int(rng.choice([0, 1, -1000, 10**6, 2**62, -(2**63)])),
                  multiplier=int(rng.choice([1, 0, -1, 10, 2**31 - 1, -(2**31)])),
                  leverage=float(rng.choice([1.0, 0.0, -1.0, 3.0, 1e-9, np.inf, np.nan])),
                  c_rate=float(rng.choice([3e-4, 0.0, -1e-3, 5.0, np.nan])),
                  blowup=bool(rng.random() < 0.5))
        commission = str(rng.choice(["percent", "absolute"]))
        lay = [int(k) for k in rng.integers(0, 5, 5)]
        sig = None if signal is None else as_layout(signal, lay[4])
        if rng.random() < 0.4:
            spread = spoiled(rng, rng.uniform(-0.1, 0.5, n), 0.1)
            want = reference(pos, opening, close, spread=spread, signal=signal, commission=commission, **kw)
            got = vornix.calc_ret_single_with_spread(
                as_layout(pos, lay[0]), as_layout(opening, lay[1]), as_layout(close, lay[2]),
                as_layout(spread, lay[3]), commision_type=commission, contract_change_signal=sig, **kw)
        else:
            kw.update(slippage=float(rng.choice([0.0, 1.0, -2.0, np.nan])),
                      ticksize=float(rng.choice([0.0, 0.25, np.inf])))
            want = reference(pos, opening, close, signal=signal, commission=commission, **kw)
            got = vornix.calc_ret_single(as_layout(pos, lay[0]), as_layout(opening, lay[1]),
                                         as_layout(close, lay[2]), commision_type=commission,
                                         contract_change_signal=sig, **kw)
        np.testing.assert_allclose(got.value(), want, rtol=1e-12, atol=1e-7)


def test_broadcast_series_read_the_one_value_on_every_row():
    # stride-0 views of one value: a constant price, spread and flag
    pos = np.array([1.0, 1.0, -1.0, 0.5])
    close = np.array([101.0, 103.0, 102.0, 99.0])
    flat = np.broadcast_to(np.float64(100.0), 4)
    flags = np.broadcast_to(np.True_, 4)
    got = vornix.calc_ret_single_with_spread(pos, flat, close, np.broadcast_to(np.float64(0.1), 4),
                                             contract_change_signal=flags).value()
    want = reference(pos, np.full(4, 100.0), close, spread=np.full(4, 0.1), signal=np.ones(4, bool))
    np.testing.assert_allclose(got, want, rtol=1e-15)
    got = vornix.calc_ret_single(np.broadcast_to(np.float64(0.5), 4), flat, close).value()
    np.testing.assert_allclose(got, reference(np.full(4, 0.5), np.full(4, 100.0), close), rtol=1e-15)


def typed(values, kind):
    """Float values (NaN for missing, in the kinds that have it) as one element type."""
    v = np.asarray(values, dtype=float)
    if kind == "Float64":
        return pd.Series(v, dtype="Float64").where(~np.isnan(v), pd.NA)
    if kind == "text":
        return np.array([repr(float(x)) for x in v])
    if kind == "bool":
        return v != 0
    return v.astype({"f32": np.float32, "i64": np.int64, "i32": np.int32, "u8": np.uint8}[kind])


def float_values(a):
    if isinstance(a, pd.Series):
        return a.to_numpy(dtype=float, na_value=np.nan)
    return np.asarray(a).astype(float)


@pytest.mark.parametrize("kind", ["f32", "i64", "i32", "u8", "bool", "Float64", "text"])
def test_every_element_type_reads_as_its_float_value(kind):
    rng = np.random.default_rng(5)
    n = 40
    pos = np.repeat(rng.choice([0.0, 1.0, 2.0] if kind == "u8" else [-2.0, 0.0, 1.0], n // 4), 4)
    opening = np.round(rng.uniform(5, 20, n)) + (0.3 if kind in ("f32", "Float64", "text") else 0.0)
    close = np.round(rng.uniform(5, 20, n))
    spread = np.round(rng.uniform(0, 2, n))
    if kind in ("Float64", "text"):  # missing cells (or "nan" texts) read as NaN
        opening[[7, 30]] = np.nan
        close[19] = np.nan
    series = [typed(a, kind) for a in (pos, opening, close, spread)]
    want = reference(*(float_values(a) for a in series[:3]), spread=float_values(series[3]), c_rate=1e-3)
    if kind in ("Float64", "text"):
        assert np.isnan(want[-1])
    got = vornix.calc_ret_single_with_spread(*series, c_rate=1e-3).value()
    np.testing.assert_allclose(got, want, rtol=1e-12)


@pytest.mark.parametrize("flags", [
    np.array([1, 0, 0, 1, 1, 0], dtype=np.int64),
    np.array([1.0, 0.0, 0.0, 1.0, 1.0, 0.0]),
    pd.Series([True, False, False, True, True, False], dtype="boolean"),
    [True, False, False, True, True, False],
    np.array(["true", "false", "false", "true", "true", "false"]),
    np.repeat([True, False, False, True, True, False], 2)[::2],
    np.array([False, True, True, False, False, True])[::-1],
], ids=["int", "float", "nullable", "list", "text", "stepped", "reversed"])
def test_contract_change_flags_of_every_type(flags):
    pos = np.array([1.0, 1.0, 1.0, 1.0, 0.0, -1.0])
    opening = np.array([100.0, 101.0, 99.0, 98.0, 97.0, 99.0])
    close = np.array([100.5, 100.0, 99.5, 97.0, 98.0, 100.0])
    want = reference(pos, opening, close, signal=[True, False, False, True, True, False], c_rate=1e-3)
    got = vornix.calc_ret_single(pos, opening, close, c_rate=1e-3, contract_change_signal=flags).value()
    np.testing.assert_allclose(got, want, rtol=1e-15)


def test_a_roll_on_every_row_and_on_the_last_row_only():
    pos = np.array([1.0, 1.0, -0.5, -0.5])
    opening = np.array([100.0, 90.0, 95.0, 80.0])
    close = np.array([91.0, 96.0, 81.0, 85.0])
    # every row rolls: no overnight gain ever, each row closes and reopens
    every = vornix.calc_ret_single(pos, opening, close, contract_change_signal=np.ones(4, bool)).value()
    cash, held, last = 1e6, 0.0, 0.0
    for p, o, c in zip(pos, opening, close):
        nc = math.floor(abs(p) * cash / o)
        cash -= (held + nc) * o * 3e-4
        held, last = nc, p
        cash += held * (c - o) * math.copysign(1.0, last)
    np.testing.assert_allclose(every[-1], cash, rtol=1e-12)
    # a roll on the last row only changes that row
    last_only = vornix.calc_ret_single(pos, opening, close, contract_change_signal=[False, False, False, True])
    plain = vornix.calc_ret_single(pos, opening, close).value()
    assert last_only.value()[:3].tolist() == plain[:3].tolist() and last_only.value()[3] != plain[3]


def test_a_second_context_runs_the_pass_afresh():
    def data(p):
        return vornix.PyDataDict([vornix.PyExpr(np.array(p), name="pos"),
                                  vornix.PyExpr(np.array([10.0, 12.0]), name="o")])
    e = vornix.calc_ret_single(vornix.context("pos"), vornix.context("o"), [11.0, 11.0],
                               contract_change_signal=vornix.context("pos") > 0.7)
    for p in ([1.0, 1.0], [0.5, -1.0], [1.0, 1.0]):
        ctx = data(p)
        e.eval(inplace=True, context=ctx, freeze=False)
        want = reference(p, [10.0, 12.0], [11.0, 11.0], signal=np.array(p) > 0.7)
        np.testing.assert_allclose(e.view_in(context=ctx), want, rtol=1e-15)


def test_the_commission_type_is_read_from_the_text_itself():
    class Loud(str):
        def lower(self):
            return "absolute"

    args = ([1.0], [100.0], [101.0])
    percent = vornix.calc_ret_single(*args).value()
    absolute = vornix.calc_ret_single(*args, commision_type="absolute").value()
    assert percent.tolist() != absolute.tolist()
    for text, want in (("PerCent", percent), (Loud("percent"), percent), (Loud("ABSOLUTE"), absolute), (None, percent)):
        assert vornix.calc_ret_single(*args, commision_type=text).value().tolist() == want.tolist()
        assert vornix.calc_ret_single_with_spread(*args, [0.0], commision_type=text).value().tolist() == want.tolist()


@pytest.mark.parametrize("fn, name", [
    ("calc_ret_single", "leverage"), ("calc_ret_single", "slippage"), ("calc_ret_single", "ticksize"),
    ("calc_ret_single", "c_rate"), ("calc_ret_single_with_spread", "leverage"),
    ("calc_ret_single_with_spread", "c_rate"),
])
def test_a_float_argument_beyond_floats_names_the_argument(fn, name):
    args = [[1.0], [1.0], [1.0]] + ([[0.0]] if fn.endswith("spread") else [])
    with pytest.raises(OverflowError, match=f"^argument '{name}': int too large to convert to float$"):
        getattr(vornix, fn)(*args, **{name: 10**400})
    with pytest.raises(TypeError, match=f"^argument '{name}': "):
        getattr(vornix, fn)(*args, **{name: "1"})


@pytest.mark.parametrize("kw, error, match", [
    (dict(contract_change_signal=[0, 2, 1]), ValueError, "can not cast 2 to bool"),
    (dict(contract_change_signal=pd.Series([True, None, False], dtype="boolean")), ValueError, "None to bool"),
    (dict(contract_change_signal=np.array(["true", "yes", "true"])), ValueError, "Parse string error"),
    (dict(opening_cost=np.array(["10", "x", "12"])), ValueError, "Parse string error"),
    (dict(opening_cost=np.array([10, 11, 12], dtype=object)), TypeError, "unimplemented"),
    (dict(closing_cost=np.array([10, 11, 12], dtype=object)), TypeError, "unimplemented"),
    (dict(pos=np.array([1, 1, 0], dtype=object)), TypeError, "unimplemented"),
    (dict(contract_change_signal=True), ValueError, "contract_change_signal has 1"),
    (dict(closing_cost=[1.0]), ValueError, "closing_cost has 1"),
    (dict(opening_cost=np.ones((3, 1))), ValueError, "opening_cost must be a series"),
])
def test_bad_series_raise_when_evaluated(kw, error, match):
    args = dict(pos=[1.0, 1.0, 0.0], opening_cost=[10.0, 11.0, 12.0], closing_cost=[11.0, 12.0, 13.0])
    args.update(kw)
    r = vornix.calc_ret_single(**args)  # building computes nothing
    with pytest.raises(error, match=match):
        r.value()


def test_an_empty_position_series_reads_no_flags_and_no_lengths():
    # the price series are still evaluated and must be series; the flags are not read
    assert vornix.calc_ret_single([], [1.0, 2.0], [3.0], contract_change_signal=[0, 2, 5]).value().shape == (0,)
    assert vornix.calc_ret_single_with_spread([], [], [], np.zeros(3)).value().shape == (0,)
    with pytest.raises(ValueError, match="spread must be a series"):
        vornix.calc_ret_single_with_spread([], [], [], np.zeros((0, 2))).value()
    # one row: a zero-dimensional price is a series of one
    got = vornix.calc_ret_single(np.float64(1.0), np.float64(100.0), np.float64(101.0)).value()
    np.testing.assert_allclose(got, [1009700.0], rtol=1e-15)
