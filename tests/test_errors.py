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
    ("vornix.datetime('2020-13-01', '%Y-%m-%d')", ValueError,
     ["datetime: can not parse datetime from string: 2020-13-01 with format: %Y-%m-%d"]),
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
    ("PyExpr(np.arange(3.0)).where_(np.array([1.0, 2.0, 0.5]), 0.0).eval()", ValueError,
     ["where_: ", "the mask (F64) must hold booleans", "can not cast 2 to bool"]),
    ("vornix.where_(np.array([0.0, 3.0]), PyExpr(np.arange(2.0)), 0.0).eval()", ValueError,
     ["where_: ", "the mask (F64) must hold booleans"]),
    # the first cell that is no truth value, in element order, whatever refuses it
    ("PyExpr(np.arange(2.0)).where_(np.array([0.5, 2.0]), 0.0).eval()", ValueError, ["where_: ", "can not cast 0.5 "]),
    ("PyExpr(np.arange(3.0)).where_([1.0, None, 0.5], 0.0).eval()", ValueError, ["where_: ", "can not cast None "]),
    ("PyExpr(np.arange(2.0)).put_mask([0.5, None], 0.0).eval()", ValueError,
     ["put_mask: the mask (OptF64) must hold booleans: can not cast 0.5 to bool"]),
    ("PyExpr(np.zeros((2, 2))).where_(np.array([[1.0, 3.0], [0.5, 1.0]]).T, 0.0).eval()", ValueError,
     ["where_: ", "can not cast 0.5 "]),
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
    # element types an operation does not take: TypeError, as numpy refuses a ufunc for unsupported types
    ("PyExpr(['a', 'b']).sum().eval()", TypeError, ["sum: not implemented: Not supported dtype in match_exprs"]),
    ("PyExpr(np.array(['2020-01-01'], 'M8[us]')).sum().eval()", TypeError, ["sum: ", "Not supported dtype"]),
    ("(PyExpr(np.array([True])) + np.array([True])).eval()", TypeError,
     ["add: not yet implemented: addition of Bool and Bool"]),
    ("(PyExpr(np.array([True])) < np.array([True])).eval()", TypeError, ["lt: can not cmp this type of expression"]),
    ("(PyExpr(np.array([True, False])) @ np.array([True, False])).eval()", TypeError,
     ["matmul: can not dot this type of expression"]),
    ("(-PyExpr(np.array([True]))).eval()", TypeError, ["neg: not implemented: Not supported dtype in match_exprs"]),
    ("abs(PyExpr(['a'])).eval()", TypeError, ["abs: not implemented: Not supported dtype in match_exprs"]),
    ("PyExpr(np.array([object()])).cast('f64').eval()", TypeError,
     ["cast: not implemented: Cast to this dtype is unimplemented"]),
    ("PyExpr(np.arange(4.0))._get_time_rolling_offset_idx('2d', '1d').value()", TypeError,
     ["not implemented: Not supported dtype in match_exprs"]),
    ("PyExpr(['a']).ts_mean(2).eval()", TypeError, ["ts_mean: ", "Not supported dtype"]),
    ("PyExpr([1.0]).put_mask([object()], 1.0).eval()", TypeError,
     ["put_mask: ", "the mask (Object)", "Cast to this dtype"]),
    ("PyExpr(['x', 'y'], name='a').rolling_apply_with_start(vornix.context('a').mean(), [0, 0]).eval()", TypeError,
     ["rolling_apply_with_start: not implemented: Not supported dtype"]),
    # values an operation cannot take
    ("PyExpr(np.array([], np.int64)).max().eval()", ValueError,
     ["max: zero-size array to reduction operation maximum which has no identity"]),
    ("PyExpr(np.zeros((2, 0), np.int32)).min(axis=1).eval()", ValueError,
     ["min: zero-size array to reduction operation minimum which has no identity"]),
    ("PyExpr(np.array([True, False])).shift(1).eval()", ValueError, ["shift: ", "give a fill value"]),
    ("PyExpr(np.array([0.0, 0.5])).any().eval()", ValueError, ["any: can not cast 0.5 to bool", "only 0 and 1"]),
    ("PyExpr(np.array([1.0, -1.0], np.float32)).all().eval()", ValueError, ["all: can not cast -1 to bool"]),
    ("PyExpr([1.0, 1.5, None]).all().eval()", ValueError, ["all: can not cast 1.5 to bool"]),
    ("vornix.timedelta('1mo').cast('i64').eval()", ValueError, ["cast: ", "months is not zero"]),
    # a missing time-delta has no count of microseconds: its own reason, not the months'
    *[(f"((PyExpr(np.array(['2020-01-02', 'NaT'], 'M8[us]')) - PyExpr(np.array(['2020-01-01'] * 2, 'M8[us]'))){tail})"
       ".eval()", ValueError, [f"{head}: ", "can not cast a missing TimeDelta to i64", "cast('f64')"])
      for tail, head in [(".cast('i64')", "cast"), (".cast('i32')", "cast"), (".cast('usize')", "cast"),
                         (".cast('bool')", "cast"), (" < 5", "lt"), (" + 1", "add")]],
    ("vornix.parse_expr_list([1, {}])", ValueError, ["Not support this type of Pyobject", "dict"]),
    # NaN where a number is needed names nothing (the cast read it as 0); 0.5 is no truth value
    ("PyExpr(np.ones((2, 3))).permuted_axes([1.0, np.nan]).eval()", ValueError,
     ["permuted_axes: an axis must be a number, got NaN"]),
    ("PyExpr(np.ones(3)).if_then(0.5, 1).eval()", ValueError, ["if_then: can not cast 0.5 to bool"]),
    ("PyExpr(np.ones(3)).if_then(np.array([-1.0]), 1).eval()", ValueError, ["if_then: can not cast -1 to bool"]),
    ("PyExpr([1.0, 2.0]).put_mask([True, True, True], [1.0, 2.0, 3.0]).eval()", ValueError,
     ["put_mask: the mask has 3 entries but the array has 2"]),
    ("PyExpr(np.ones(2), name='a').rolling_apply_with_start(vornix.context('a').mean(), [0, 0], [PyExpr([1.0, 1.0])])"
     ".eval()", ValueError, ["rolling_apply_with_start: every expression in others needs a name"]),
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


@pytest.mark.parametrize("code, head, kind", [
    ("x.lstsq(y).sum()", "sum", "a least-squares result"),
    ("x.lstsq(y).ts_mean(2) * 2", "ts_mean", "a least-squares result"),
    ("m.svd(split=False).ts_mean(3)", "ts_mean", "a list of 3 arrays"),
    ("m.pinv(return_s=True, split=False) + 1", "add", "a list of 2 arrays"),
    ("m.svd(split=False).cast('f32')", "cast", "a list of 3 arrays"),
])
def test_an_output_of_the_wrong_kind_is_named_not_printed(code, head, kind):
    rs = np.random.default_rng(5)
    x = PyExpr(rs.normal(size=400) + 1 / 3)
    y = PyExpr(rs.normal(size=400))
    m = PyExpr(rs.normal(size=(40, 10)) + 1 / 3)
    with pytest.raises(ValueError) as info:
        eval(code).eval()
    assert str(info.value) == f"{head}: The output of the expression is not an array, {kind}"


SHAPES = [(), (1,), (3,), (4,), (2, 3), (3, 1), (1, 3), (2, 1, 3), (4, 1, 1), (0,), (0, 3), (2, 0), (5, 2, 3)]


@pytest.mark.parametrize("op", ["+", "-", "*", "/", "<", "==", "**"])
def test_broadcasting_fails_where_numpy_does_and_names_both_shapes(op):
    rng = np.random.default_rng(7)
    for a in SHAPES:
        for b in SHAPES:
            x = rng.normal(size=a)
            y = rng.uniform(1, 2, size=b)
            try:
                with np.errstate(invalid="ignore"):  # a negative base to a fractional power is NaN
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



# One sample of each element type, and operations that take only some of them.
SAMPLES = {
    "F64": "np.array([1.0, 2.0])", "I32": "np.array([1, 2], np.int32)", "Bool": "np.array([True, False])",
    "OptF64": "[1.0, None]", "OptI64": "[1, None]", "String": "['a', 'b']",
    "Object": "np.array([object(), 1], dtype=object)", "DateTime": "np.array(['2020-01-01', 'NaT'], 'M8[us]')",
    "TimeDelta": "[vornix.timedelta('1d'), vornix.timedelta('2h')]",
    "VecUsize": "PyExpr(np.array([1.0, 2.0]))._get_fix_window_rolling_idx(2)",
}
CALLS = ["sum()", "mean()", "max()", "min()", "abs()", "sqrt()", "sign()", "cumsum()", "diff()", "shift(1)",
         "rank()", "argsort()", "quantile(0.5)", "ts_sum(2)", "ts_std(2)", "ts_rank(2)", "ts_corr(x, 2)",
         "fillna(value=0)", "clip(0, 1)", "zscore()", "count_value(1)", "all()", "any()", "cast('f64')",
         "round(1)", "offset_by('1d')", "strftime()", "dropna()", "_get_unique_idx()", "t_cdf(3)",
         "__add__(x)", "__mul__(x)", "__truediv__(x)", "__lt__(x)", "__eq__(x)", "__pow__(2)", "__matmul__(x)",
         "__and__(x)", "__neg__()"]


@pytest.mark.parametrize("kind", SAMPLES)
def test_refused_element_types_are_exceptions_not_panics(kind):
    for call in CALLS:
        x = run(f"PyExpr({SAMPLES[kind]})")
        try:
            got = eval(f"x.{call}", {"x": x, "vornix": vornix})
            if isinstance(got, PyExpr):
                got.eval()
                if got.dtype != "VecUsize":
                    got.value()
        except Exception as exc:  # a PanicException is a BaseException: it escapes and fails the test
            assert type(exc) in (TypeError, ValueError), (call, exc)
            if type(exc) is TypeError:
                assert not str(exc).startswith("argument"), (call, exc)


@pytest.mark.parametrize("unit", ["us", "s", "D"])
@pytest.mark.parametrize("number", [1, -7, 2**40, np.int32(5), np.uint64(3), np.int64(-(2**40))])
def test_date_times_meet_integers_as_microseconds_without_wrapping(unit, number):
    rng = np.random.default_rng(11)
    t = np.datetime64("1900-01-01", unit) + rng.integers(0, 10**6, 8).astype(f"m8[{unit}]")
    t[2] = np.datetime64("NaT", unit)
    micros = t.astype("M8[us]").astype(np.int64)
    valid = ~np.isnat(t)
    for op in ["+", "-", "*"]:
        got = eval(f"PyExpr(t) {op} number").value()
        want = eval(f"micros {op} np.int64(number)")
        assert got.dtype == np.int64, (op, got.dtype)
        np.testing.assert_array_equal(got[valid], want[valid])
    # the time-deltas the same way (a missing one has no microseconds)
    d = PyExpr(t[valid]) - PyExpr(np.array(["1970-01-01"] * int(valid.sum()), "M8[us]"))
    np.testing.assert_array_equal((d + number).value(), micros[valid] + np.int64(number))
    # a float partner keeps the float row
    np.testing.assert_array_equal((PyExpr(t) + 0.5).value()[valid], micros[valid].astype(np.float64) + 0.5)


# Objects a fuzzer hands in: each is refused with a clear exception, never a crash or a RuntimeError.
RAW_EXPR = "PyExpr.__new__(PyExpr)"
RAW_DICT = "vornix.PyDataDict.__new__(vornix.PyDataDict)"
ODD_INPUT_CASES = [
    # instances whose __init__ never ran
    (f"PyExpr(np.ones(2)) + {RAW_EXPR}", TypeError, "before its __init__ ran"),
    (f"PyExpr({RAW_EXPR})", TypeError, "before its __init__ ran"),
    (f"{RAW_EXPR}.sum()", TypeError, "before its __init__ ran"),
    (f"{RAW_EXPR}.eval()", TypeError, "before its __init__ ran"),
    (f"{RAW_EXPR}.value()", TypeError, "before its __init__ ran"),
    (f"{RAW_EXPR}.view", TypeError, "before its __init__ ran"),
    (f"PyExpr(np.ones(2)) * {RAW_EXPR}", TypeError, "before its __init__ ran"),
    (f"vornix.eval_exprs([{RAW_EXPR}])", TypeError, "before its __init__ ran"),
    (f"vornix.concat([{RAW_EXPR}])", TypeError, "before its __init__ ran"),
    (f"PyExpr(np.ones(3)).sort([{RAW_EXPR}])", TypeError, "before its __init__ ran"),
    (f"PyExpr(np.ones(3)).ts_corr({RAW_EXPR}, 2)", TypeError, "before its __init__ ran"),
    (f"vornix.PyDataDict([{RAW_EXPR}])", TypeError, "before its __init__ ran"),
    (f"PyExpr(np.ones(3)).eval(context={RAW_DICT})", TypeError, "before its __init__ ran"),
    (f"vornix.eval_dicts([{RAW_DICT}])", TypeError, "before its __init__ ran"),
    # results numpy cannot hold
    ("PyExpr(np.arange(6.0))[(None,) * 70].value()", ValueError, "too many dimensions for numpy: 71"),
    ("PyExpr(np.zeros((1,) * 60))[(None,) * 5].eval().view", ValueError, "too many dimensions for numpy: 65"),
    # more memory than any machine has: refused before the allocator is asked
    # (a block is asked for in bytes: the message counts bytes, not elements of one byte)
    ("vornix.full((2**40,), 1.0).eval()", MemoryError, "Unable to allocate 8.00 TiB (8796093022208 bytes)"),
    ("PyExpr(np.arange(6.0)).broadcast((2**40, 6)).copy().eval()", MemoryError,
     "Unable to allocate 48.00 TiB (52776558133248 bytes)"),
    ("PyExpr(range(10**13))", MemoryError, "Unable to allocate"),
    ("vornix.concat(range(10**13))", MemoryError, "Unable to allocate"),
    ("PyExpr(range(10**20))", MemoryError, "too long to read"),
]


@pytest.mark.filterwarnings("ignore:nanobind")  # nanobind warns of the uninitialised instance too
@pytest.mark.parametrize("code,exc,fragment", ODD_INPUT_CASES, ids=[c[0][:60] for c in ODD_INPUT_CASES])
def test_odd_inputs_raise_clear_exceptions(code, exc, fragment):
    with pytest.raises(Exception) as info:  # a PanicException would escape this and fail the test
        run(code)
    assert type(info.value) is exc, repr(info.value)
    assert fragment in str(info.value)


@pytest.mark.parametrize("evaluate", [
    lambda first, second: vornix.eval_exprs([first, second]),
    lambda first, second: vornix.concat([PyExpr(np.ones(1)), first, second]).eval(),
    lambda first, second: PyExpr(np.ones(1)).sort([first, second]).eval(),
    lambda first, second: vornix.PyDataDict([first.alias("a"), second.alias("b")]).eval(),
    lambda first, second: vornix.eval_dicts([vornix.PyDataDict([first.alias("a")]),
                                             vornix.PyDataDict([second.alias("b")])]),
], ids=["eval_exprs", "concat", "sort keys", "PyDataDict", "eval_dicts"])
def test_of_several_failures_the_first_in_order_is_raised_whatever_the_threads(evaluate):
    # the first expression works a while before it fails, the second fails at once:
    # on the pool the second's failure comes first in time
    x = np.random.default_rng(2).normal(size=1_000_000)
    for _ in range(4):
        first = PyExpr(x).cumsum().ts_mean(5).sum(axis=3)
        second = PyExpr(np.ones(3)).sum(axis=4)
        with pytest.raises(ValueError, match="^sum: axis 3 is out of bounds"):
            evaluate(first, second)
