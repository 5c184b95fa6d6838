"""Failures caused by the caller's input: ValueError (TypeError for a wrong
argument type), a message that says what is wrong, and the name of the
operation that failed in front of it."""
import re

import numpy as np
import pandas as pd
import pytest

import vornix
from vornix import PyExpr

D31 = "PyExpr(np.array(['2020-01-31'], dtype='M8[us]'))"
DAYS = "PyExpr(pd.date_range('2024-01-01', periods=6, freq='9h').values)"
UNITS = "ns, us, ms, s, m, h, d, w, mo, y"


def run(code):
    return eval(code, {"np": np, "pd": pd, "vornix": vornix, "PyExpr": PyExpr})


# (call, exception, fragments the message holds, in order)
CASES = [
    # shapes
    ("(PyExpr(np.ones((2, 3))) + np.ones(2)).eval()", ValueError,
     ["add: ", "incompatible shapes", "(2, 3) and (2,)"]),
    ("(PyExpr(np.ones((2, 3))) - PyExpr(np.ones((4, 1, 2)))).eval()", ValueError,
     ["sub: ", "incompatible shapes", "(2, 3) and (4, 1, 2)"]),
    ("(PyExpr(np.ones(3)) * np.ones(4)).eval()", ValueError, ["mul: ", "(3,) and (4,)"]),
    ("(PyExpr(np.ones(3)) / np.ones(4)).eval()", ValueError, ["truediv: ", "(3,) and (4,)"]),
    ("(np.ones(4) - PyExpr(np.ones(3))).eval()", ValueError, ["sub: ", "(4,) and (3,)"]),
    ("(PyExpr(np.ones((2, 3))) < np.ones(2)).eval()", ValueError,
     ["lt: ", "IncompatibleShape in co_broadcast", "(2, 3) and (2,)"]),
    ("(PyExpr(np.ones((2, 3))) == np.ones(2)).eval()", ValueError, ["eq: ", "(2, 3) and (2,)"]),
    ("(PyExpr(np.ones((2, 3), bool)) & np.ones(2, bool)).eval()", ValueError,
     ["and: ", "incompatible shapes", "(2, 3) and (2,)"]),
    ("(PyExpr(np.ones((2, 3), bool)) | np.ones(2, bool)).eval()", ValueError, ["or: ", "(2, 3) and (2,)"]),
    ("(PyExpr(np.ones(3)) ** np.ones(4)).eval()", ValueError,
     ["pow: ", "IncompatibleShape in co_broadcast", "(3,) and (4,)"]),
    ("PyExpr(np.zeros(3)).where_(np.ones(4, bool), 1.0).eval()", ValueError,
     ["where_: ", "IncompatibleShape in co_broadcast", "(4,) and (3,)"]),
    ("(PyExpr(['a', 'b']) + PyExpr(['c'])).eval()", ValueError, ["add: ", "(2,) and (1,)", "does not broadcast"]),
    ("(PyExpr(np.array(['2020-01-01'] * 2, 'M8[us]')) - PyExpr(np.array(['2020-01-01'], 'M8[us]'))).eval()",
     ValueError, ["sub: ", "(2,) and (1,)"]),
    ("(PyExpr(np.ones((2, 3))) @ np.ones((2, 3))).eval()", ValueError,
     ["matmul: ", "inputs 2 × 3 and 2 × 3 are not compatible for matrix multiplication", "(3)", "(2)"]),
    ("(PyExpr(np.ones(3)) @ np.ones(4)).eval()", ValueError, ["matmul: ", "inputs 3 and 4 are not compatible"]),
    # durations: the part at fault, the rule and the units
    (D31 + ".offset_by('1D')", ValueError, ["offset_by: ", "unit: 'D' not supported", '"1D"', UNITS]),
    (D31 + ".offset_by('1 month')", ValueError,
     ["offset_by: ", "expected a unit in the duration string", '"1"', '" "', '"1 month"', UNITS]),
    (D31 + ".offset_by('bogus')", ValueError,
     ["offset_by: ", "cannot parse integer from empty string", '"bogus"', UNITS]),
    (D31 + ".offset_by('15')", ValueError, ["offset_by: ", "expected a unit in the duration string", '"15"']),
    (D31 + ".offset_by('1d+x')", ValueError, ["offset_by: ", "invalid digit found in string", '"+x"', '"1d+x"']),
    (D31 + ".offset_by('1min')", ValueError, ["unit: 'min' not supported", UNITS]),
    (D31 + ".offset_by('9999999999999999999d')", ValueError, ["number too large", '"9999999999999999999d"']),
    (D31 + ".offset_by('99999999999999999d')", ValueError, ["TimeDelta::seconds out of bounds"]),
    (DAYS + "._get_time_rolling_idx('3D')", ValueError, ["_get_time_rolling_idx: ", "unit: 'D' not supported", UNITS]),
    (DAYS + "._get_time_rolling_offset_idx('1x', '1d')", ValueError,
     ["_get_time_rolling_offset_idx: ", "unit: 'x' not supported"]),
    (DAYS + "._get_time_rolling_offset_idx('1d', '2d')", ValueError,
     ["_get_time_rolling_offset_idx: ", "window >= offset", '"1d"', '"2d"']),
    ("vornix.timedelta('bogus')", ValueError, ["timedelta: ", "cannot parse integer from empty string", UNITS]),
    (D31 + ".value(unit='m')", ValueError, ["value: ", "not support datetime unit", '"m"', "ms, us, ns"]),
    (D31 + ".value(unit='s')", ValueError, ["value: ", "not support datetime unit", "ms, us, ns"]),
    # casts and element values
    ("PyExpr([1.0]).cast(3)", TypeError, ["argument 'ty'", "Incorrect type for casting", "int"]),
    ("PyExpr([1.0]).cast('float128')", ValueError,
     ["cast: ", "cast to type: float128 is not implemented", "bool, f32, f64", "datetime(ns), object"]),
    ("PyExpr(np.array([2.0])).cast('bool').eval()", ValueError, ["cast: ", "can not cast 2 to bool", "0 and 1"]),
    ("PyExpr([1, None]).cast('i64').eval()", ValueError, ["cast: ", "can not cast None to I64", "fillna"]),
    ("PyExpr(['1', 'x']).cast('f64').eval()", ValueError, ["cast: ", "invalid float literal", '"x"']),
    ("PyExpr(['2020-13-01']).cast('datetime').eval()", ValueError, ["cast: ", "can not parse datetime from string"]),
    ("PyExpr(np.arange(3.0)).where_(np.array([0.5, 1.0, 2.0]), 0.0).eval()", ValueError,
     ["where_: ", "the mask (F64) must hold booleans", "can not cast 2 to bool"]),
    ("vornix.where_(np.array([0.0, 3.0]), PyExpr(np.arange(2.0)), 0.0).eval()", ValueError,
     ["where_: ", "the mask (F64) must hold booleans"]),
    ("PyExpr([1.0, np.nan]).fillna(value='a').eval()", ValueError,
     ["fillna: ", "the fill value must be a number", '"a"']),
    (D31 + ".strftime('%Q').eval()", ValueError, ["strftime: ", "unsupported directive %Q", "%Y %y %m"]),
    (D31 + ".strftime('%z').eval()", ValueError, ["strftime: ", "unsupported directive %z"]),
    ("(PyExpr(np.array([2.0])) & True).eval()", ValueError, ["can not cast 2 to bool"]),
    # date-times out of the calendar
    ("(PyExpr(np.array(['2262-01-31'], dtype='M8[us]')) + vornix.timedelta('300000y')).eval()", ValueError,
     ["add: ", "date out of range"]),
    ("PyExpr(np.array(['2500-01-01'], dtype='M8[ms]')).value(unit='ns')", ValueError, ["nanosecond precision"]),
    # options
    ("vornix.calc_ret_single(np.array([1.0]), np.array([1.0]), np.array([1.0]), commision_type='pct')", ValueError,
     ["calc_ret_single: ", "不支持的手续费类型: pct", "'percent'或'absolute'"]),
    # evaluation names the operation that failed
    ("PyExpr(np.ones((3, 3))).ts_std(2, axis=3).eval()", ValueError,
     ["ts_std: axis 3 is out of bounds for array of dimension 2"]),
    ("PyExpr(np.ones((3, 3))).cumsum().ts_mean(2).ts_std(2, axis=3).abs().sum().eval()", ValueError,
     ["ts_std: axis 3"]),
    ("PyExpr(np.ones((3, 3))).sum(axis=-3).eval()", ValueError, ["sum: axis -3 is out of bounds"]),
]


@pytest.mark.parametrize("code,exc,fragments", CASES, ids=[c[0][:60] for c in CASES])
def test_input_errors_say_what_is_wrong(code, exc, fragments):
    with pytest.raises(Exception) as info:  # a PanicException would escape this and fail the test
        run(code)
    assert type(info.value) is exc, repr(info.value)
    msg = str(info.value)
    pos = 0
    for f in fragments:
        at = msg.find(f, pos)
        assert at >= 0, f"{f!r} not in order in {msg!r}"
        pos = at + len(f)
    # the operation's name is put in front once, however deep the failure
    head = msg.split(": ", 1)[0]
    assert not msg.startswith(f"{head}: {head}: ")


SHAPES = [(), (1,), (3,), (4,), (2, 3), (3, 1), (1, 3), (2, 1, 3), (4, 1, 1), (0,), (0, 3), (2, 0), (5, 2, 3)]


@pytest.mark.parametrize("op", ["+", "-", "*", "/", "<", "==", "**"])
def test_broadcasting_fails_where_numpy_does_and_names_both_shapes(op):
    rng = np.random.default_rng(7)
    for a in SHAPES:
        for b in SHAPES:
            x = rng.normal(size=a)
            y = rng.uniform(1, 2, size=b)
            try:
                want = eval(f"x {op} y")
            except ValueError:
                want = None
            if want is None:
                with pytest.raises(ValueError) as info:
                    eval(f"(PyExpr(x) {op} y).eval()")
                assert f"{a} and {b}" in str(info.value), (a, b, str(info.value))
            else:
                got = eval(f"(PyExpr(x) {op} y)").value()
                np.testing.assert_allclose(np.asarray(got, dtype=float), np.asarray(want, dtype=float), rtol=1e-12)


def test_duration_texts_that_parse_keep_their_meaning():
    d = PyExpr(np.array(["2020-01-31T00:00"], dtype="M8[us]"))
    for rule, delta in [("1d12h", pd.Timedelta("1D12h")), ("-90m", pd.Timedelta("-90min")), ("", pd.Timedelta(0)),
                        ("1w2s3ms", pd.Timedelta(weeks=1, seconds=2, milliseconds=3)), ("+5us", pd.Timedelta("5us"))]:
        got = d.offset_by(rule).value()[0]
        assert got == np.datetime64("2020-01-31T00:00") + delta.to_timedelta64(), rule
    assert d.offset_by("1mo").value()[0] == np.datetime64("2020-02-29T00:00")


def test_float_masks_of_zeros_and_ones_still_choose_like_numpy():
    rng = np.random.default_rng(3)
    x = rng.normal(size=20)
    x[::5] = np.nan
    m = (rng.uniform(size=20) > 0.5).astype(float)
    np.testing.assert_array_equal(PyExpr(x).where_(m, -1.0).value(), np.where(m.astype(bool), x, -1.0))


def test_a_text_fill_value_that_reads_as_a_number_still_fills():
    x = np.array([1.0, np.nan, 3.0])
    np.testing.assert_array_equal(PyExpr(x).fillna(value="2.5").value(), pd.Series(x).fillna(2.5).to_numpy())


def test_a_failed_evaluation_leaves_the_chain_usable_and_names_the_failing_step():
    e = PyExpr(np.arange(6.0).reshape(2, 3)).cumsum() + PyExpr(np.ones(2))
    for _ in range(2):  # the node is left as it was: the same error again
        with pytest.raises(ValueError, match=r"^add: .*\(2, 3\) and \(2,\)"):
            e.eval()
    assert e.step > 0


def test_failures_through_a_context_name_the_innermost_operation():
    d = vornix.PyDataDict([PyExpr(np.ones((3, 2)), name="a")])
    e = vornix.context("a").ts_sum(2, axis=5) * 2
    with pytest.raises(ValueError, match=r"^ts_sum: axis 5 is out of bounds"):
        e.eval(context=d)

