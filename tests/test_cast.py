"""cast(), strftime / strptime, offset_by, datetime() and timedelta()."""
import re
import warnings

import numpy as np
import pandas as pd
import pytest

from conftest import layouts
from oracles import same_bits
import vornix
from vornix import PyExpr

rng = np.random.default_rng(7)


def with_nans(n=200, scale=1e6):
    a = rng.normal(0, scale, n)
    a[rng.random(n) < 0.1] = np.nan
    return a


# ---------------------------------------------------------------- names

@pytest.mark.parametrize(
    "ty, dtype",
    [("f64", "F64"), ("Float", "F64"), ("FLOAT", "F64"), (float, "F64"), ("f32", "F32"),
     ("int", "I32"), (int, "I32"), ("i32", "I32"), ("i64", "I64"), ("uint", "Usize"), ("usize", "Usize"),
     ("bool", "Bool"), (bool, "Bool"), ("str", "String"), (str, "String"), ("datetime", "DateTime"),
     ("DateTime(MS)", "DateTime"), ("timedelta", "TimeDelta"), ("option<f64>", "OptF64")],
)
def test_cast_names(ty, dtype):
    e = PyExpr(np.array([0, 1], dtype=np.int64)).cast(ty)
    assert e.step == 1
    assert e.eval().dtype == dtype


@pytest.mark.parametrize("name", ["string", "optf64", "", " f64", "float64"])
def test_unknown_cast_names_raise_at_the_call(name):
    with pytest.raises(ValueError, match=f"^cast: cast to type: {re.escape(name)} is not implemented; the names cast "
                                         "takes .*: bool, f32, f64, .*, object$"):
        PyExpr(1).cast(name)


CAST_NAMES = ("; the names cast takes (in any case): bool, f32, f64, float, i32, int, i64, usize, uint, str, datetime, "
              "timedelta, option<f64>, datetime(s), datetime(ms), datetime(us), datetime(ns), object")


class _IndexFails:
    def __index__(self):
        raise TypeError("bad\0index")


@pytest.mark.parametrize(
    "call, kind, message",
    [(lambda: PyExpr(1).cast("f64\0junk"), "value", "cast: cast to type: f64\\0junk is not implemented" + CAST_NAMES),
     (lambda: PyExpr(["a\0b"]).cast("i64").value(), "value",
      'cast: Parse string error: invalid digit found in string: "a\\0b"'),
     (lambda: PyExpr(["1\0"]).cast("f64").value(), "value", 'cast: Parse string error: invalid float literal: "1\\0"'),
     (lambda: PyExpr(['x"\x7f']).cast("bool").value(), "value",
      'cast: Parse string error: provided string was not `true` or `false`: "x\\"\\u{7f}"'),
     (lambda: PyExpr(["a\0b"]).cast("datetime").value(), "value", "cast: can not parse datetime from string: a\\0b"),
     (lambda: vornix.datetime("x\0y", "%Y\0"), "value",
      "datetime: can not parse datetime from string: x\\0y with format: %Y\\0"),
     (lambda: PyExpr(np.array(["2020-01-01"], dtype="M8[us]")).strftime("%Y%\0").value(), "value",
      "strftime: unsupported directive %\\0; the directives: "
      "%Y %y %m %d %e %H %I %p %M %S %f %3f %6f %9f %j %b %h %B %a %A %s %F %T %D %R %%"),
     (lambda: PyExpr(np.arange(3.0)).ts_mean(_IndexFails()), "type", "argument 'window': bad\0index")],
)
def test_messages_keep_the_whole_text(call, kind, message, Panic):
    # user text shows escaped; nothing after a NUL is lost
    exc = {"value": ValueError, "panic": Panic, "type": TypeError}[kind]
    with pytest.raises(exc) as info:
        call()
    assert type(info.value) is exc and str(info.value) == message


def test_cast_of_a_non_name_is_a_type_error():
    with pytest.raises(TypeError, match="argument 'ty': Incorrect type for casting"):
        PyExpr(1).cast(3)


def test_cast_to_the_own_type_copies_nothing():
    a = np.arange(5.0)
    r = PyExpr(a).cast("f64").eval()
    assert np.shares_memory(r.view, a)


# ---------------------------------------------------------------- against numpy

@pytest.mark.parametrize("target, np_type", [("f32", np.float32), ("f64", np.float64)])
def test_float_and_int_casts_match_numpy(target, np_type):
    for src in [np.arange(-50, 50, dtype=np.int64), np.arange(-50, 50, dtype=np.int32), with_nans()]:
        np.testing.assert_array_equal(PyExpr(src).cast(target).value(), src.astype(np_type))


I64_EDGES = [0, -1, 2**31, 2**32 + 5, 2**53 + 1, -(2**63) + 1, 2**63 - 1]
U64_EDGES = [2**63, 2**64 - 1, 2**53 + 1, 2**24 + 1]
F64_EDGES = [2.9, -2.9, 0.5, -0.5, 2147483647.9, -2147483648.9, 1e-50, -0.0]


@pytest.mark.parametrize("source, target, np_type", [
    ("i64", "i32", np.int32), ("i64", "usize", np.uint64), ("i64", "f64", np.float64), ("i64", "f32", np.float32),
    ("usize", "f64", np.float64), ("usize", "f32", np.float32), ("usize", "i32", np.int32),
    ("f64", "i64", np.int64), ("f64", "f32", np.float32), ("f64", "i32", np.int32)])
def test_casts_over_the_whole_range_match_numpy(source, target, np_type):
    # integers wrap, integers round to the nearest float, floats truncate
    # toward zero (within the target's range) and round to F32
    rs = np.random.default_rng(29)
    if source == "i64":
        src = np.append(rs.integers(-(2**63), 2**63 - 1, 12, dtype=np.int64, endpoint=True), I64_EDGES)
        e = PyExpr(src)
    elif source == "usize":
        src = np.append(rs.integers(0, 2**64 - 1, 10, dtype=np.uint64, endpoint=True), np.array(U64_EDGES, np.uint64))
        e = PyExpr(src.view(np.int64)).cast("usize")
    else:
        bound = 2**31 - 1 if target == "i32" else 2**62
        src = np.append(rs.uniform(-bound, bound, 14), F64_EDGES + ([1e300] if target == "f32" else []))
        if target == "i32":
            src = src[np.abs(src) < 2**31 - 1]
        e = PyExpr(src)
    with np.errstate(over="ignore"):
        want = src.astype(np_type)
    got = e.cast(target).value()
    assert got.dtype == want.dtype
    assert got.tobytes() == want.tobytes()


@pytest.mark.parametrize("target, np_type", [("i64", np.int64), ("i32", np.int32)])
def test_float_to_int_truncates_and_saturates(target, np_type):
    src = np.array([1.7, -1.7, 0.0, 1e300, -1e300, np.inf, -np.inf, np.nan])
    info = np.iinfo(np_type)
    expected = [1, -1, 0, info.max, info.min, info.max, info.min, 0]
    assert PyExpr(src).cast(target).value().tolist() == expected
    finite = rng.normal(0, 1e6, 100)
    np.testing.assert_array_equal(PyExpr(finite).cast(target).value(), finite.astype(np_type))


I64_MIN, I64_MAX_, U64_MAX = -(2**63), 2**63 - 1, 2**64 - 1
SATURATING = [
    # (values, their type, target, want): NaN as 0, out of range to the nearest end, truncation toward zero
    ([np.nan, 1e10, -1e10, np.inf, -np.inf, -2.9, 2147483647.0, -2147483648.0], np.float64, "i32",
     [0, 2**31 - 1, -(2**31), 2**31 - 1, -(2**31), -2, 2**31 - 1, -(2**31)]),
    ([np.nan, 3e9, -3e9, np.inf, -np.inf, -2.9, 2147483648.0, -2147483648.0, 2147483520.0], np.float32, "i32",
     [0, 2**31 - 1, -(2**31), 2**31 - 1, -(2**31), -2, 2**31 - 1, -(2**31), 2147483520]),
    ([np.nan, 1e19, -np.inf, 9223372036854774784.0, -9223372036854775808.0], np.float64, "i64",
     [0, I64_MAX_, I64_MIN, 9223372036854774784, I64_MIN]),
    ([-3.0, -0.5, np.nan, np.inf, 1e20, 3.99], np.float32, "usize", [0, 0, 0, U64_MAX, U64_MAX, 3]),
    ([18446744073709549568.0, 9223372036854777856.0, 18446744073709551616.0], np.float64, "usize",
     [18446744073709549568, 9223372036854777856, U64_MAX]),
    ([3e9, 9223371487098961920.0, 9223372036854775808.0], np.float32, "i64", [3000000000, 9223371487098961920, I64_MAX_]),
    # one rounding from 64-bit integers to single precision
    ([(1 << 60) + (1 << 36) + 1], np.int64, "f32", [float.fromhex("0x1.000002p+60")]),
    ([16777217, 2147483647], np.int32, "f32", [16777216.0, 2147483648.0]),
]


@pytest.mark.parametrize("pad", [0, 45])
@pytest.mark.parametrize("values, dtype, target, want", SATURATING, ids=lambda v: str(v)[:20])
def test_casts_saturate_and_round_once(values, dtype, target, want, pad):
    # padded with zeros, the values fall inside the turns of 32 cells of the AVX2 walk
    values, want = [0] * pad + values + [0] * pad, [0] * pad + want + [0] * pad
    assert PyExpr(np.array(values, dtype=dtype)).cast(target).value().tolist() == want


def test_cast_to_bool_tests_the_whole_value():
    assert PyExpr(np.array([0, 1, 1], dtype=np.int64)).cast("bool").value().tolist() == [False, True, True]
    with pytest.raises(ValueError, match="can not cast 4294967297 to bool"):
        PyExpr(np.array([2**32 + 1])).cast("bool").value()
    with pytest.raises(ValueError, match="can not cast 2 to bool"):
        PyExpr(np.array([2])).cast("bool").value()


def plain_sources():
    """Long arrays of every plain number type with the values a float cast can
    get wrong: NaN of either sign and any payload, infinities, values that
    overflow or round to F32's subnormals, integers beyond 2^24 and 2^53."""
    rs = np.random.default_rng(31)
    nans = np.array([0x7FF8000000000000, 0xFFF8000000000000, 0x7FF0000000000001, 0xFFF4000000000123],
                    dtype=np.uint64).view(np.float64)
    f = np.concatenate([rs.normal(0, 1e3, 600), nans, [np.inf, -np.inf, 1e300, -1e300, 1e-45, -1e-46, 3.4028235e38,
                                                       3.4028236e38, 0.0, -0.0, 2.0**-149 * 1.5]])
    rs.shuffle(f)
    # (the edges first: the tests cut the tail to fill their rows)
    i = np.concatenate([[2**24 + 1, 2**53 + 1, -(2**63), 2**63 - 1], rs.integers(-(2**63), 2**63 - 1, 600, endpoint=True)])
    with np.errstate(all="ignore"):
        f32 = f.astype(np.float32)
    u = np.concatenate([np.array([2**63, 2**64 - 1, 2**53 + 1, 2**32], np.uint64), i[4:].view(np.uint64)])
    return {"f64": f, "f32": f32, "i64": i, "i32": (i >> 33).astype(np.int32), "bool": rs.random(611) < 0.5,
            "usize": u}


NP_TYPES = {"f64": np.float64, "f32": np.float32, "i64": np.int64, "i32": np.int32, "usize": np.uint64, "bool": np.bool_}


def saturated(x, np_type):
    """Floats into integers by the rule: toward zero, the ends of the range beyond it, NaN as 0."""
    info = np.iinfo(np_type)
    with np.errstate(all="ignore"):
        t = np.trunc(x.astype(np.float64))
        inside = (t > float(info.min) - 1) & (t < 2.0 ** info.bits * (0.5 if info.min < 0 else 1.0))
        out = np.where(inside, t, 0).astype(np_type)
    out[t >= 2.0 ** info.bits * (0.5 if info.min < 0 else 1.0)] = info.max
    out[t <= float(info.min) - 1] = info.min
    out[np.isnan(x)] = 0
    return out


def plain_reference(src, target):
    np_type = NP_TYPES[target]
    if target == "bool":
        return np.trunc(src.astype(np.float64)) != 0 if src.dtype.kind == "f" else src != 0
    if src.dtype.kind == "f" and target not in ("f32", "f64"):
        return saturated(src, np_type)
    with np.errstate(all="ignore"):
        return src.astype(np_type)


def plain_expr(v):
    """v as an expression of its own element type (Usize through its bits as I64)."""
    return PyExpr(v.view(np.int64)).cast("usize") if v.dtype == np.uint64 else PyExpr(v)


def dense_float_specials(np_type, n, seed):
    """n floats of np_type with a NaN (either sign, any payload), an infinity,
    a signed zero or a value beyond F32's range or below its subnormals about
    every third cell, the rest ordinary."""
    rs = np.random.default_rng(seed)
    nans = np.array([0x7FF8000000000000, 0xFFF8000000000000, 0x7FF0000000000001, 0xFFF4000000000123],
                    dtype=np.uint64).view(np.float64)
    specials = np.concatenate([nans, [np.inf, -np.inf, 0.0, -0.0, 1e300, -1e300, 1e-46, -1e-300, 2.0**-149 * 1.5]])
    f = rs.normal(0, 1e3, n)
    at = rs.random(n) < 0.35
    f[at] = rs.choice(specials, int(at.sum()))
    with np.errstate(all="ignore"):
        return f.astype(np_type)


@pytest.mark.parametrize("source, target", [("f32", "f64"), ("f64", "f32")])
def test_float_casts_of_every_length_and_start_in_every_width(source, target):
    # the widest build of the loop turns sixteen or eight cells at a time
    # after a head to no boundary: every tail and start, against numpy
    from conftest import in_every_width

    np_t = NP_TYPES[target]
    src = dense_float_specials(NP_TYPES[source], 700, 5)
    views = [src[b:b + n] for n in [*range(40), 47, 63, 64, 65, 127, 128, 129, 255, 257, 600] for b in (0, 1, 3)]
    views += [src[::-1], src[1:][::-1], src[:640].reshape(16, 40), np.asfortranarray(src[:640].reshape(16, 40))]
    nan_bits = np.array(np.nan, np_t).tobytes()

    def every_form():
        return [np.ascontiguousarray(PyExpr(v).cast(target).value()) for v in views]

    for got in in_every_width(every_form):
        for g, v in zip(got, views):
            with np.errstate(all="ignore"):
                want = np.ascontiguousarray(v.astype(np_t))
            nan = np.isnan(want)
            assert g.dtype == np_t and g.shape == want.shape, (v.shape, g.shape)
            assert np.array_equal(np.isnan(g), nan), v.shape
            assert g[~nan].tobytes() == want[~nan].tobytes(), v.shape
            # the missing value is the target's own NaN whatever the source's sign and payload
            assert all(x.tobytes() == nan_bits for x in g[nan]), v.shape


def test_i64_into_f64_either_side_of_2_51_in_every_layout_and_width():
    # packs of cells below 2^51 in magnitude convert in a quick form, the
    # others rounded to nearest: every mix, tail, start and layout against
    # numpy's conversion
    from conftest import in_every_width, ints_about_2_51, unaligned

    src = ints_about_2_51(700, 9)
    src[5] = 0
    grid = src[:640].reshape(16, 40)
    views = [src[b:b + n] for n in [*range(20), 31, 32, 33, 63, 64, 65, 600] for b in (0, 1, 3)]
    views += [src[::-1], src[::3], grid, np.asfortranarray(grid), grid[:, ::-2], unaligned(src)]

    def every_form():
        return [PyExpr(v).cast("f64").value() for v in views]

    for got in in_every_width(every_form):
        for g, v in zip(got, views):
            assert same_bits(g, v.astype(np.float64)), v.shape


# (a cast to the own type hands the array back; Usize into signed integers wraps)
@pytest.mark.parametrize("source, target", [
    (s, t) for s in ["f64", "f32", "i64", "i32", "bool", "usize"] for t in NP_TYPES if s != t])
def test_plain_numbers_into_one_another_in_every_layout_and_both_walks(source, target):
    from conftest import in_both_walks, layouts

    src = plain_sources()[source]
    if target == "bool":
        # only the truth values 0 and 1 (floats truncated) become booleans
        src = np.abs(np.nan_to_num(src, nan=0.5, posinf=1, neginf=0)) % 2 if source[0] == "f" else np.abs(src % 2)
        src = src.astype(NP_TYPES[source])
    src = src[: src.size // 13 * 13].reshape(13, -1)
    want = plain_reference(src, target)

    def every_form():
        return [np.ascontiguousarray(plain_expr(v).cast(target).value()) for v in layouts(src).values()]

    vector, scalar = in_both_walks(every_form)
    for got, again in zip(vector, scalar):
        assert got.dtype == want.dtype and got.tobytes() == again.tobytes()
        if want.dtype.kind != "f":
            assert got.tobytes() == want.tobytes()
            continue
        nan = np.isnan(want)
        assert np.array_equal(np.isnan(got), nan)
        assert got[~nan].tobytes() == want[~nan].tobytes()
        # a NaN is the missing value: the target's own NaN, whatever its sign and payload
        assert all(x.tobytes() == np.array(np.nan, dtype=want.dtype).tobytes() for x in got[nan])
    # a block of memory keeps its layout, one with gaps becomes row-major
    for layout, v in layouts(src).items():
        r = plain_expr(v).cast(target).eval().view
        if layout == "strided":
            assert r.flags.c_contiguous
        else:
            assert [x // r.itemsize for x in r.strides] == [x // v.itemsize for x in v.strides], layout


@pytest.mark.parametrize(
    "layout", ["c", "f", "reversed", "strided"]
)
def test_casts_keep_values_in_every_layout(layout):
    from conftest import layouts

    a = layouts(rng.normal(size=(6, 8)))[layout]
    np.testing.assert_array_equal(PyExpr(a).cast("f32").value(), a.astype(np.float32))
    np.testing.assert_array_equal(PyExpr(a).cast("i64").value(), a.astype(np.int64))


def test_strings_parse_to_numbers_and_booleans():
    assert PyExpr(["1.5", "-2", "nan"]).cast("f64").value().tolist()[:2] == [1.5, -2.0]
    assert PyExpr(["true", "false"]).cast("bool").value().tolist() == [True, False]
    assert PyExpr(np.array([1.5, 2.0])).cast("str").value().tolist() == ["1.5", "2"]


EMPTY_INT, DIGIT, TOO_BIG, TOO_SMALL = ("cannot parse integer from empty string", "invalid digit found in string",
                                         "number too large to fit in target type", "number too small to fit in target type")
EMPTY_FLOAT, BAD_FLOAT, BAD_BOOL = ("cannot parse float from empty string", "invalid float literal",
                                    "provided string was not `true` or `false`")
TEXT_CASTS = [
    # (text, target, the value, or the failure's description): the whole text
    # is read, nothing trimmed; a sign, leading zeros, "inf"/"nan" words only
    # where the grammar has them
    ("42", "i32", 42), ("+42", "i64", 42), ("007", "usize", 7), ("-0", "i64", 0), ("-42", "i32", -42),
    ("2147483647", "i32", 2**31 - 1), ("2147483648", "i32", TOO_BIG), ("-2147483648", "i32", -(2**31)),
    ("-2147483649", "i32", TOO_SMALL), ("9223372036854775807", "i64", 2**63 - 1),
    ("+9223372036854775808", "i64", TOO_BIG), ("-9223372036854775808", "i64", -(2**63)),
    ("-9223372036854775809", "i64", TOO_SMALL), ("18446744073709551615", "usize", 2**64 - 1),
    ("18446744073709551616", "usize", TOO_BIG), ("-1", "usize", DIGIT), ("-0", "usize", DIGIT), ("+", "usize", DIGIT),
    ("-", "i64", DIGIT), ("", "i32", EMPTY_INT), ("", "usize", EMPTY_INT), (" 1", "i64", DIGIT), ("1 ", "i32", DIGIT),
    ("1_000", "i64", DIGIT), ("1,000", "i64", DIGIT), ("1.0", "i64", DIGIT), ("1e3", "i32", DIGIT), ("0x10", "i64", DIGIT),
    ("+-1", "i64", DIGIT), ("None", "i64", DIGIT), ("nan", "i32", DIGIT), ("inf", "usize", DIGIT), ("١", "i64", DIGIT),
    ("9" * 21 + "x", "i64", TOO_BIG), ("9x" + "9" * 20, "i64", DIGIT),  # the first fault decides
    ("1.5", "f64", 1.5), ("+1.5", "f32", 1.5), ("0005", "f64", 5.0), ("5.", "f64", 5.0), (".5", "f32", 0.5),
    ("1E3", "f64", 1000.0), ("1e+3", "f32", 1000.0), ("1e-3", "f64", 0.001), ("-0", "f64", -0.0), ("-0", "f32", -0.0),
    ("1e-400", "f64", 0.0), ("-1e-400", "f32", -0.0), ("1e400", "f64", np.inf), ("1e39", "f32", np.inf),
    ("1e39", "f64", 1e39), ("3.4028235e38", "f32", float(np.finfo(np.float32).max)), ("3.4028236e38", "f32", np.inf),
    ("9007199254740993", "f64", 9007199254740992.0), ("16777217", "f32", 16777216.0), ("16777219", "f32", 16777220.0),
    ("1.0000000596046448", "f32", 1.00000011920928955078125),  # rounded once, at single precision
    ("0.1", "f32", float(np.float32(0.1))), ("inf", "f64", np.inf), ("INFINITY", "f32", np.inf),
    ("+Inf", "f64", np.inf), ("-Infinity", "f32", -np.inf), ("nan", "f64", np.nan), ("NaN", "f32", np.nan),
    ("1e", "f64", BAD_FLOAT), ("1e+", "f32", BAD_FLOAT), ("e3", "f64", BAD_FLOAT), (".", "f64", BAD_FLOAT),
    ("+", "f32", BAD_FLOAT), ("-", "f64", BAD_FLOAT), ("", "f64", EMPTY_FLOAT), ("", "option<f64>", EMPTY_FLOAT),
    (" 1", "f64", BAD_FLOAT), ("1 ", "f32", BAD_FLOAT), ("1 000", "f64", BAD_FLOAT), ("1,5", "f64", BAD_FLOAT),
    ("1_000", "f32", BAD_FLOAT), ("0x10", "f64", BAD_FLOAT), ("infinit", "f64", BAD_FLOAT), ("nan1", "f64", BAD_FLOAT),
    ("None", "f64", BAD_FLOAT), ("none", "option<f64>", BAD_FLOAT), (" None", "option<f64>", BAD_FLOAT),
    ("nan ", "option<f64>", BAD_FLOAT), ("１", "f64", BAD_FLOAT),
    ("true", "bool", True), ("false", "bool", False), ("True", "bool", BAD_BOOL), ("TRUE", "bool", BAD_BOOL),
    ("1", "bool", BAD_BOOL), ("0", "bool", BAD_BOOL), ("", "bool", BAD_BOOL), ("true ", "bool", BAD_BOOL),
]


@pytest.mark.parametrize("text, target, want", TEXT_CASTS, ids=lambda v: repr(v)[:24])
def test_text_casts_follow_the_number_grammar(text, target, want):
    e = PyExpr([text, text]).cast(target)
    if isinstance(want, str):
        with pytest.raises(ValueError) as info:
            e.value()
        assert str(info.value) == f"cast: Parse string error: {want}: {text!r}".replace("'", '"'), str(info.value)
        return
    got = e.value()
    if isinstance(want, float):
        assert got.dtype == (np.float32 if target == "f32" else np.float64)
        np.testing.assert_array_equal(got, [want, want])
        assert np.signbit(got).tolist() == [np.signbit(want)] * 2  # -0 keeps its sign
    else:
        assert got.tolist() == [want, want]


def test_text_to_nullable_float_tells_missing_from_nan():
    # "None" and "nan" in any case are missing; a signed "nan" is a present NaN
    texts = ["None", "nan", "NaN", "nAn", "-nan", "+nan", "inf", "-0", "2.5"]
    got = PyExpr(texts).cast("option<f64>")
    assert got.cast(str).value().tolist() == ["None", "None", "None", "None", "NaN", "NaN", "inf", "-0", "2.5"]
    assert np.signbit(PyExpr(["-nan", "nan"]).cast("f64").value()).tolist() == [True, False]


@pytest.mark.parametrize("texts, message", [
    (["1", "", "x"], EMPTY_INT + ': ""'), (["1", "x", ""], DIGIT + ': "x"'),
    (np.array([["1", "x"], ["", "2"]]).T, EMPTY_INT + ': ""'),  # the order of the elements, not of memory
])
def test_the_first_failing_text_decides(texts, message):
    with pytest.raises(ValueError, match="^cast: Parse string error: " + re.escape(message) + "$"):
        PyExpr(texts).cast("i64").value()


@pytest.mark.parametrize("layout", ["c", "f", "reversed", "strided"])
def test_text_casts_in_every_layout(layout):
    from conftest import layouts

    x = rng.normal(0, 1e5, (4, 6))
    x[rng.random(x.shape) < 0.2] = np.nan
    texts = np.array([np.format_float_positional(v, unique=True, trim="-") if not np.isnan(v) else "nan"
                      for v in x.ravel()]).reshape(x.shape)
    src = layouts(texts)[layout]
    want = layouts(x)[layout]
    np.testing.assert_array_equal(PyExpr(src).cast("f64").value(), want)
    np.testing.assert_array_equal(PyExpr(src).cast("f32").value(), want.astype(np.float32))
    back = PyExpr(src).cast("f64").cast(str).value()
    np.testing.assert_array_equal(back, np.where(np.isnan(want), "NaN", np.asarray(src)))
    ints = layouts(rng.integers(-(2**62), 2**62, (4, 6)).astype(str))[layout]
    np.testing.assert_array_equal(PyExpr(ints).cast("i64").value(), np.asarray(ints).astype(np.int64))


# ---------------------------------------------------------------- nullable sources


def nullable_series(dtype, n=300, seed=3):
    rs = np.random.default_rng(seed)
    if dtype.startswith("Int"):
        v = rs.integers(-(2**31), 2**31 - 1, n)
    else:
        v = rs.normal(0, 1e6, n)
        special = rs.random(n) < 0.05
        v[special] = rs.choice([np.inf, -np.inf, 0.5, -0.0, 1e19, -1e19], special.sum())
    s = pd.Series(v, dtype=dtype)
    s[rs.random(n) < 0.15] = pd.NA
    return s


@pytest.mark.parametrize("dtype", ["Int64", "Int32", "Float64", "Float32"])
def test_nullable_sources_match_pandas(dtype):
    s = nullable_series(dtype)
    e = PyExpr(s)
    missing = s.isna().to_numpy()
    as_float = s.to_numpy(dtype=np.float64, na_value=np.nan)
    np.testing.assert_array_equal(e.cast("f64").value(), as_float)
    np.testing.assert_array_equal(e.cast("option<f64>").value(), as_float)
    np.testing.assert_array_equal(e.cast("f32").value(), s.to_numpy(dtype=np.float32, na_value=np.nan))
    texts = e.cast(str).value()
    assert [t for t, m in zip(texts, missing) if m] == ["None"] * missing.sum()
    present = s[~missing]
    if dtype.startswith("Int"):
        assert [t for t, m in zip(texts, missing) if not m] == [str(v) for v in present]
        for target in ("i64", "i32", "usize"):  # a missing integer has no plain value
            with pytest.raises(ValueError, match="can not cast None to "):
                e.cast(target).value()
        filled = PyExpr(present)
        np.testing.assert_array_equal(filled.cast("i64").value(), present.astype("int64").to_numpy())
        np.testing.assert_array_equal(filled.cast("usize").value(), present.to_numpy().astype(np.int64).view(np.uint64))
    else:
        width = np.float32 if dtype == "Float32" else np.float64
        assert [float(width(t)) for t, m in zip(texts, missing) if not m] == present.astype(float).tolist()
        # a missing float reads as NaN, and NaN as 0, in an integer target
        big = np.abs(as_float) >= 2.0**63
        want = np.where(np.isnan(as_float) | big, 0, np.trunc(np.where(big, 0, as_float))).astype(np.int64)
        want[big] = np.where(as_float[big] > 0, 2**63 - 1, -(2**63))
        np.testing.assert_array_equal(e.cast("i64").value(), want)


# ---------------------------------------------------------------- to bool

BOOL_CASTS = [
    # (values, their type, the booleans, or the value the failure shows)
    ([0, 1, 1, 0], np.int64, [False, True, True, False]), ([0, 1], np.int32, [False, True]),
    ([2], np.int32, "2"), ([-1], np.int64, "-1"), ([2**32], np.int64, "4294967296"),  # the whole value decides
    ([0.5, 0.999, -0.5, -0.0, np.nan, 1.0, 1.9], np.float64, [False, False, False, False, False, True, True]),
    ([0.5, -0.0, np.nan, 1.0, 1.9], np.float32, [False, False, False, True, True]),
    ([1.0, 2.75], np.float64, "2"), ([-1.0], np.float32, "-1"), ([np.inf], np.float64, "2147483647"),
    ([-1e300], np.float64, "-2147483648"), ([1.0, 5.0, 7.0], np.float64, "5"),  # the first failure decides
    ([True, False], np.bool_, [True, False]),
]


@pytest.mark.parametrize("pad", [0, 45])
@pytest.mark.parametrize("values, dtype, want", BOOL_CASTS, ids=lambda v: str(v)[:24])
def test_only_zero_and_one_become_booleans(values, dtype, want, pad):
    # padded with zeros, the values fall inside the turns of 32 cells of the AVX2 walk
    values = [0] * pad + values + [0] * pad
    if not isinstance(want, str):
        want = [False] * pad + want + [False] * pad
    e = PyExpr(np.array(values, dtype=dtype)).cast("bool")
    if isinstance(want, str):
        with pytest.raises(ValueError, match=f"^cast: can not cast {re.escape(want)} to bool"):
            e.value()
    else:
        assert e.value().tolist() == want


@pytest.mark.parametrize("values", [[1.0, None, 5.0], [1, None], [None, 0]])
def test_a_missing_value_is_no_boolean(values):
    with pytest.raises(ValueError, match="^cast: can not cast None to bool$"):
        PyExpr(values).cast("bool").value()


def expr_layouts(cells):
    """The 2-d `cells` (a list of rows) as expressions over storage laid out in
    several ways, built by the engine's own views (text and nullable cells
    cannot come from a numpy buffer)."""
    a = np.array(cells, dtype=object)

    def leaf(c):
        return PyExpr(c.ravel().tolist()).reshape(list(c.shape))

    wide = np.repeat(np.repeat(a, 2, axis=0), 3, axis=1)
    return {
        "c": lambda: leaf(a),
        "f": lambda: leaf(a.T).t(),
        "reversed": lambda: leaf(a[::-1, ::-1])[::-1, ::-1],
        "rows reversed": lambda: leaf(a[::-1])[::-1],
        "strided": lambda: leaf(wide)[::2, ::3],
        "strided backwards": lambda: leaf(wide[::-1, ::-1])[::-2, ::-3],
        "f reversed": lambda: leaf(a.T[::-1])[::-1].t(),
    }


# (cells, their numpy type or None for cells read from a list, target, what the refusal shows).
# Every grid holds two refused cells, the later one (row-major) first in column-major memory.
FIRST_REFUSALS = [
    ([[0, 1, 2], [7, 1, 0]], np.float64, "bool", "can not cast 2 to bool"),
    ([[0, 1, 2], [7, 1, 0]], np.float32, "bool", "can not cast 2 to bool"),
    ([[0, 1, -3], [7, 1, 0]], np.int64, "bool", "can not cast -3 to bool"),
    ([[0, 1, 2], [7, 1, 0]], np.int32, "bool", "can not cast 2 to bool"),
    ([[1.0, 2.0], [None, 0.0]], None, "bool", "can not cast 2 to bool"),
    ([[1, None], [5, 0]], None, "bool", "can not cast None to bool"),
    ([["1", "x"], ["y", "2"]], None, "f64", 'invalid float literal: "x"'),
    ([["1", "x"], ["y", "2"]], None, "i32", '"x"'),
    ([["true", "maybe"], ["nope", "false"]], None, "bool", '"maybe"'),
    ([["2020-01-01", "not a date"], ["neither", "2020-01-02"]], None, "datetime", "not a date"),
]
# with 40 columns the refused cells lie inside the 32-cell turns of the vector walks too
FIRST_REFUSALS += [([r + [0] * 40 for r in cells], dt, target, shown)
                   for cells, dt, target, shown in FIRST_REFUSALS if dt is not None]


@pytest.mark.parametrize("cells, dtype, target, shown", FIRST_REFUSALS, ids=lambda v: str(v)[:24])
def test_a_refused_cast_names_the_first_refused_cell_in_element_order(cells, dtype, target, shown):
    from conftest import layouts_all_axes

    forms = {} if dtype is None else {k: (lambda v=v: PyExpr(v)) for k, v in layouts_all_axes(np.array(cells, dtype)).items()}
    forms.update(expr_layouts(cells if dtype is None else np.array(cells, dtype).tolist()))
    for layout, make in forms.items():
        with pytest.raises(ValueError) as info:
            make().cast(target).eval()
        assert str(info.value).startswith("cast: ") and shown in str(info.value), (layout, str(info.value))


# ---------------------------------------------------------------- numbers to text

F32_MAX = np.finfo(np.float32).max
F64_MAX = np.finfo(np.float64).max


@pytest.mark.parametrize(
    "x, dtype, text",
    [(1e23, np.float64, "1" + "0" * 23), (1.5e300, np.float64, "15" + "0" * 299),
     (F64_MAX, np.float64, "17976931348623157" + "0" * 292), (1e16, np.float64, "1" + "0" * 16),
     (1e21, np.float64, "1" + "0" * 21), (2.0, np.float64, "2"), (100.0, np.float64, "100"),
     (-2.5, np.float64, "-2.5"), (0.1, np.float64, "0.1"), (0.1 + 0.2, np.float64, "0.30000000000000004"),
     (123456789.125, np.float64, "123456789.125"), (1e-7, np.float64, "0.0000001"),
     (5e-324, np.float64, "0." + "0" * 323 + "5"), (0.0, np.float64, "0"), (-0.0, np.float64, "-0"),
     (np.nan, np.float64, "NaN"), (-np.nan, np.float64, "NaN"), (np.inf, np.float64, "inf"),
     (-np.inf, np.float64, "-inf"),
     (1e20, np.float32, "1" + "0" * 20), (F32_MAX, np.float32, "340282350000000000000000000000000000000"),
     (-F32_MAX, np.float32, "-340282350000000000000000000000000000000"), (0.1, np.float32, "0.1"),
     (1 / 3, np.float32, "0.33333334"), (16777217.0, np.float32, "16777216"), (-0.0, np.float32, "-0"),
     (1e-45, np.float32, "0." + "0" * 44 + "1"), (np.nan, np.float32, "NaN"), (-np.inf, np.float32, "-inf")],
)
def test_float_text_is_shortest_and_positional(x, dtype, text):
    assert PyExpr(np.array([x], dtype=dtype)).cast(str).value().tolist() == [text]


@pytest.mark.parametrize("dtype, bits", [(np.float64, np.uint64), (np.float32, np.uint32)])
def test_float_text_matches_numpy_shortest_positional(dtype, bits):
    # random bit patterns reach every exponent, subnormals included
    x = rng.integers(0, np.iinfo(bits).max, 3000, dtype=bits, endpoint=True).view(dtype)
    x = x[np.isfinite(x)]
    got = PyExpr(x).cast(str).value().tolist()
    assert got == [np.format_float_positional(v, unique=True, trim="-") for v in x]
    assert all(dtype(t) == v for t, v in zip(got, x))
    assert all("e" not in t for t in got)


def test_random_doubles_give_the_digits_of_repr():
    from decimal import Decimal

    x = rng.normal(0, 1, 500) * 10.0 ** rng.integers(-30, 30, 500)
    for v, t in zip(x, PyExpr(x).cast(str).value().tolist()):
        assert float(t) == v and Decimal(t) == Decimal(repr(float(v)))


def test_nullable_float_text_is_positional():
    e = PyExpr([1e23, None, 0.5, -0.0])
    assert e.cast(str).value().tolist() == ["1" + "0" * 23, "None", "0.5", "-0"]
    assert "1" + "0" * 23 in repr(e)


# ---------------------------------------------------------------- missing values survive

def test_missing_values_are_kept_across_casts():
    nat = np.array(["2020-01-01", "NaT"], dtype="M8[us]")
    f = PyExpr(nat).cast("f64").value()
    assert f[0] == pd.Timestamp("2020-01-01").value / 1000 and np.isnan(f[1])
    back = PyExpr(np.array([0.0, np.nan])).cast("datetime").value()
    assert back[0] == np.datetime64("1970-01-01") and np.isnat(back[1])
    opt = PyExpr(np.array([1.0, np.nan])).cast("option<f64>").cast("f64").value()
    assert opt[0] == 1.0 and np.isnan(opt[1])


# ---------------------------------------------------------------- date-times

def test_datetime_unit_casts():
    assert PyExpr(np.array([0, 86400])).cast("datetime(s)").value().astype(str).tolist() == [
        "1970-01-01T00:00:00.000000", "1970-01-02T00:00:00.000000"]
    assert PyExpr(np.array([1500.7])).cast("datetime(ms)").value(unit="ms")[0] == np.datetime64(
        "1970-01-01T00:00:01.500")
    ns = PyExpr(np.array([-1])).cast("datetime(ns)").value(unit="ns")[0]
    assert ns == np.datetime64("1969-12-31T23:59:59.999999999")
    # a date-time array cast with a unit is converted, not reinterpreted
    d = np.array(["2020-01-01T00:00:01.123456", "NaT"], dtype="M8[us]")
    got = PyExpr(d).cast("datetime(ms)").value()
    assert got[0] == np.datetime64("2020-01-01T00:00:01.123") and np.isnat(got[1])


# seconds in one count of each datetime64 unit (years and months at their longest)
UNIT_SECONDS = {"Y": 366 * 86400, "M": 31 * 86400, "W": 7 * 86400, "D": 86400, "h": 3600, "m": 60, "s": 1,
                "ms": 1e-3, "us": 1e-6, "ns": 1e-9, "ps": 1e-12, "fs": 1e-15, "as": 1e-18}
I64_MAX = np.iinfo(np.int64).max
MAX_DAY = 95026601  # 262143-12-31
MIN_DAY = -96465658  # -262144-01-01


@pytest.mark.parametrize("unit", list(UNIT_SECONDS) + ["5m", "3M", "2W", "7s", "100as", "250ms"])
def test_datetime64_of_every_unit_matches_numpy(unit):
    base, step = np.datetime_data(np.dtype(f"M8[{unit}]"))
    # counts across the whole calendar range (numpy holds it in microseconds);
    # numpy's own unit change overflows next to the 64-bit ends
    bound = int(min(2**62, 8e12 / (UNIT_SECONDS[base] * step)))
    counts = np.append(rng.integers(-bound, bound, 300, endpoint=True), [0, 1, -1, bound, -bound])
    a = counts.view(f"M8[{unit}]")
    a[3] = np.datetime64("NaT", "ns")
    np.testing.assert_array_equal(PyExpr(a).value(), a.astype("M8[us]"))
    # to the nanosecond where numpy's nanosecond range allows
    us = a.astype("M8[us]").view("i8")
    near = a[(us > -9e15) & (us < 9e15)]
    np.testing.assert_array_equal(PyExpr(near).value(unit="ns"), near.astype("M8[ns]"))
    # any layout and byte order
    np.testing.assert_array_equal(PyExpr(a[::-3]).value(), a[::-3].astype("M8[us]"))
    swapped = a.astype(a.dtype.newbyteorder(">"))
    np.testing.assert_array_equal(PyExpr(swapped).value(), a.astype("M8[us]"))


@pytest.mark.parametrize(
    "counts, unit",
    [([10**12, -(10**12), I64_MAX], "D"), ([I64_MAX, -I64_MAX], "s"), ([I64_MAX, -I64_MAX, 2**62], "ms"),
     ([262144 - 1970, -262145 - 1970, I64_MAX], "Y"), ([(262144 - 1970) * 12, I64_MAX, -I64_MAX], "M"),
     ([I64_MAX // 7 + 1, 10**8], "W"), ([I64_MAX, 10**11, -(10**11)], "h"), ([I64_MAX // 5 + 1, -I64_MAX], "5m"),
     ([MAX_DAY + 1, MIN_DAY - 1], "D")],
)
def test_datetime64_out_of_range_becomes_missing(counts, unit):
    got = PyExpr(np.array(counts, dtype=np.int64).view(f"M8[{unit}]")).value()
    assert np.isnat(got).all()


def test_datetime64_calendar_edges_are_kept():
    edges = {"D": [MIN_DAY, MAX_DAY], "Y": [-262144 - 1970, 262143 - 1970], "M": [(262143 - 1970) * 12 + 11]}
    for unit, counts in edges.items():
        a = np.array(counts, dtype=np.int64).view(f"M8[{unit}]")
        np.testing.assert_array_equal(PyExpr(a).value(), a.astype("M8[us]"))
    assert PyExpr(np.array([I64_MAX], dtype=np.int64).view("M8[as]")).value(unit="ns")[0] == np.datetime64(
        "1970-01-01T00:00:09.223372036", "ns")
    with warnings.catch_warnings():  # numpy deprecates the generic unit this reads
        warnings.simplefilter("ignore", DeprecationWarning)
        generic = np.array(["NaT"], dtype="M8")
    assert np.isnat(PyExpr(generic).value()).all()


NS_MIN_PRESENT = -(2**63) + 1  # numpy's earliest nanosecond stamp, 1677-09-21T00:12:43.145224193


def test_nanosecond_stamps_round_trip_over_the_whole_range():
    # before 1970 a stamp's whole seconds scaled to nanoseconds may pass the
    # 64-bit bound that the stamp with its fraction is back within
    rs = np.random.default_rng(31)
    counts = np.append(rs.integers(-(2**63) + 1, 2**63 - 1, 500, endpoint=True),
                       [NS_MIN_PRESENT, NS_MIN_PRESENT + 1, -9_223_372_036_000_000_001, -9_223_372_036_000_000_000,
                        -9_223_372_036_854_775_000, 2**63 - 1, -1, 0])
    a = counts.view("M8[ns]")
    a[rs.random(a.size) < 0.1] = np.datetime64("NaT", "s")
    for src in (a, a[::-2], a[::3]):
        np.testing.assert_array_equal(PyExpr(src).value(unit="ns"), src)
        # the coarser units floor, as numpy's own floor division of the stamps does
        for unit, k in (("us", 1000), ("ms", 10**6)):
            want = np.where(np.isnat(src), np.iinfo(np.int64).min, np.floor_divide(src.view("i8"), k))
            np.testing.assert_array_equal(PyExpr(src).value(unit=unit), want.view(f"M8[{unit}]"))
    # the same instants reached from microseconds and from numbers
    us = np.array(["1677-09-21T00:12:43.145225", "1677-09-21T00:12:43.5", "1677-09-21T00:12:44"], dtype="M8[us]")
    np.testing.assert_array_equal(PyExpr(us).value(unit="ns"), us.astype("M8[ns]"))
    edge = np.array([NS_MIN_PRESENT, 2**63 - 1])
    np.testing.assert_array_equal(PyExpr(edge).cast("datetime(ns)").value(unit="ns"), edge.view("M8[ns]"))


@pytest.mark.parametrize("text", ["1677-09-21 00:12:43.145224192", "1677-09-21 00:12:43.1", "2262-04-11 23:47:16.854775808",
                                  "1600-01-01 00:00:00"])
def test_instants_without_a_nanosecond_stamp_are_refused(text):
    # the first is the smallest 64-bit count, numpy's NaT: never a present value
    e = PyExpr([text]).cast("datetime")
    assert e.value()[0] == np.datetime64(text.replace(" ", "T")[:26])
    with pytest.raises(ValueError, match=r"^value can not be represented in a timestamp with nanosecond precision\.$"):
        e.value(unit="ns")


def test_strings_to_datetimes_match_pandas():
    texts = ["2020-01-31 12:30:45", "2020-01-31 12:30:45.5", "2020-01-31", "20200131", "31/01/2020"]
    got = PyExpr(texts).cast("datetime").value()
    expected = [pd.Timestamp("2020-01-31 12:30:45"), pd.Timestamp("2020-01-31 12:30:45.5"),
                pd.Timestamp("2020-01-31"), pd.Timestamp("2020-01-31"), pd.Timestamp("2020-01-31")]
    assert [pd.Timestamp(x) for x in got] == expected


def test_unparseable_datetime_text_is_refused():
    with pytest.raises(ValueError, match="cast: can not parse datetime from string: 2020-13-01"):
        PyExpr(["2020-13-01"]).cast("datetime").value()
    # "NaT", as a missing date-time is written, is one; other spellings are refused
    assert np.isnat(PyExpr(["NaT", "2020-01-01"]).cast("datetime").value()).tolist() == [True, False]
    for text in ["nat", "NaN", "None", " NaT"]:
        with pytest.raises(ValueError, match="can not parse datetime from string"):
            PyExpr([text]).cast("datetime").value()


def test_strftime_and_strptime():
    stamps = pd.date_range("1999-12-30 23:00", periods=50, freq="7h13min").to_numpy()
    d = PyExpr(stamps)
    fmt = "%Y/%m/%d %H:%M:%S"
    assert d.strftime(fmt).value().tolist() == pd.DatetimeIndex(stamps).strftime(fmt).tolist()
    assert PyExpr(np.array(["NaT"], dtype="M8[us]")).strftime().value().tolist() == ["NaT"]
    assert PyExpr(np.array(["2020-01-31T12:30:45.25"], dtype="M8[us]")).strftime().value().tolist() == [
        "2020-01-31 12:30:45.250"]
    parsed = PyExpr(["2020-01-31 10:00:00", "nope"]).strptime("%Y-%m-%d %H:%M:%S").value()
    assert parsed[0] == np.datetime64("2020-01-31T10:00") and np.isnat(parsed[1])
    # no date, and no digits for the seconds: nothing to read
    assert np.isnat(PyExpr([".5"]).strptime("%S%f").value()).tolist() == [True]
    frac = PyExpr(["2020-01-01 00:00:00.5"]).strptime("%Y-%m-%d %H:%M:%S.%f").value()
    assert frac[0] == np.datetime64("2020-01-01T00:00:00.500")
    # a pattern the reader cannot read is a failure of every string, not an error
    for fmt in ("%Y-%m-%Q", "%Y-%m-%d %H:%M %", "%z %Y-%m-%d %H:%M"):
        assert np.isnat(PyExpr(["2020-01-01 10:00", "2020-01-01"]).strptime(fmt).value()).all()
    with pytest.raises(TypeError, match="argument 'fmt'"):
        PyExpr(["x"]).strptime(3)


STRFTIME_DIRECTIVES = ["%Y", "%y", "%m", "%d", "%e", "%H", "%I", "%M", "%S", "%f", "%p", "%j", "%b", "%h", "%B",
                       "%a", "%A", "%F", "%T", "%D", "%R", "%%"]


def _random_stamps(n, lo, hi, unit, seed):
    rng = np.random.default_rng(seed)
    lo, hi = np.datetime64(lo, unit).astype(np.int64), np.datetime64(hi, unit).astype(np.int64)
    t = rng.integers(lo, hi, n).astype(f"M8[{unit}]")
    t[rng.random(n) < 0.05] = np.datetime64("NaT", unit)
    return t


@pytest.mark.parametrize("fmt", STRFTIME_DIRECTIVES + ["%Y-%m-%d %H:%M:%S.%f", "%a %d %b %Y %I:%M:%S %p (%j) %B %A",
                                                        "x%%y\t%e|%D %R", "%F %T"])
def test_strftime_matches_python_on_random_datetimes(fmt):
    from datetime import datetime

    # years 1000..9999: where Python's %Y also gives four digits; with leap days and ends of months
    t = _random_stamps(2000, "1000-01-01", "9999-12-31T23:59:59.999999", "us", seed=len(fmt))
    t[:6] = np.array(["2000-02-29T23:59:59.999999", "2024-02-29", "1900-02-28T12:00", "1600-12-31T23:59:59",
                      "2023-03-01T00:00:00.000001", "NaT"], dtype="M8[us]")
    expected = ["NaT" if np.isnat(x) else x.astype(datetime).strftime(fmt) for x in t]
    assert PyExpr(t).strftime(fmt).value().tolist() == expected


def test_strftime_matches_pandas_on_nanosecond_stamps():
    t = _random_stamps(3000, "1678-01-01", "2261-12-31", "ns", seed=11)
    fmt = "%Y-%m-%d %H:%M:%S.%f %j %a %I%p"
    expected = pd.DatetimeIndex(t).strftime(fmt).fillna("NaT").tolist()
    assert PyExpr(t).strftime(fmt).value().tolist() == expected


def test_strftime_fractions_and_epoch_seconds():
    t = _random_stamps(3000, "1678-01-01", "2261-12-31", "ns", seed=12)
    ns = t.astype(np.int64)
    secs, frac = np.floor_divide(ns, 10**9), np.mod(ns, 10**9)
    got = PyExpr(t).strftime("%s|%3f|%6f|%9f|%f").value().tolist()
    expected = ["NaT" if np.isnat(x) else f"{s}|{f // 10**6:03d}|{f // 1000:06d}|{f:09d}|{f // 1000:06d}"
                for x, s, f in zip(t, secs, frac)]
    assert got == expected


def test_strftime_beyond_four_digit_years():
    from datetime import datetime, timedelta

    # Years outside 1..9999 (negative ones too): the calendar repeats every 400
    # years (a whole number of weeks), so the same date moved into Python's
    # range gives every field but the year; the year shows a sign and at least four digits.
    t = _random_stamps(2000, "-262143-01-01", "262142-12-31", "s", seed=13)
    t[:5] = np.array(["-0004-02-29T01:02:03", "0000-02-29", "-0001-12-31T23:59:59", "10000-01-01", "NaT"], dtype="M8[s]")
    fmt = "%Y %y %m %d %e %H %I %M %S %p %j %b %B %a %A %F %T %D %s"
    cycle = 146097 * 86400
    expected = []
    for x in t:
        if np.isnat(x):
            expected.append("NaT")
            continue
        s, year = int(x.astype(np.int64)), int(x.astype("M8[Y]").astype(np.int64)) + 1970
        moved = datetime(1970, 1, 1) + timedelta(seconds=s + (5000 - year) // 400 * cycle)
        ytext = f"{year:04d}" if 0 <= year <= 9999 else f"{year:+05d}"
        text = moved.strftime(fmt.replace("%Y", "@Y@").replace("%F", "@Y@-%m-%d").replace("%s", "@s@"))
        expected.append(text.replace("@Y@", ytext).replace("@s@", str(s)))
    assert PyExpr(t).strftime(fmt).value().tolist() == expected
    assert PyExpr(t).strftime().value().tolist()[:4] == ["-0004-02-29 01:02:03", "0000-02-29 00:00:00",
                                                         "-0001-12-31 23:59:59", "+10000-01-01 00:00:00"]


def test_strftime_unknown_directive():
    with pytest.raises(ValueError, match="unsupported directive %Q"):
        PyExpr(np.array(["2020-01-01"], dtype="M8[s]")).strftime("%Y %Q").value()
    # no present value: nothing is formatted
    assert PyExpr(np.array(["NaT"], dtype="M8[s]")).strftime("%Q").value().tolist() == ["NaT"]


@pytest.mark.parametrize("fmt", ["%Y-%m-%d %H:%M:%S.%f", "%d/%m/%Y %H:%M", "%Y%m%d %H%M%S", "%b %d %Y %I:%M%p",
                                 "%Y-%m-%dT%H:%M:%S", "%A %d %B %Y %H:%M:%S"])
def test_strptime_matches_pandas_on_random_datetimes(fmt):
    # texts of nanosecond stamps on both sides of 1970, missing ones written NaT, and
    # texts that are not date-times of the pattern (no such day, no such month, other text)
    t = _random_stamps(2000, "1678-01-01", "2261-12-31", "ns", seed=len(fmt) + 40)
    texts = pd.DatetimeIndex(t).strftime(fmt)
    texts = np.array([x if isinstance(x, str) else "NaT" for x in texts], dtype=object)
    if "%f" in fmt:  # pandas writes microseconds: the nanoseconds in full
        frac = t.astype(np.int64) % 10**9
        texts = np.array([x if x == "NaT" else x[:-6] + f"{f:09d}" for x, f in zip(texts, frac)], dtype=object)
    texts[:4] = ["2021-02-30 10:00:00.5", "31/13/2020 10:00", "x", ""]
    texts = texts.astype(str)
    got = PyExpr(texts).strptime(fmt).value(unit="ns")
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        expected = pd.to_datetime(texts, format=fmt, errors="coerce").to_numpy()
    np.testing.assert_array_equal(got, expected)
    assert np.isnat(got[:4]).all() and np.isnat(got).sum() > 50


@pytest.mark.parametrize(
    "text, fmt",
    [("2020-01-01 10:00:0525", "%Y-%m-%d %H:%M:%S%f"), ("2020-01-01 10:00:05.5", "%Y-%m-%d %H:%M:%S.%f"),
     ("2020-01-01 10:00:05.05", "%Y-%m-%d %H:%M:%S.%f"), ("1999-12-31 23:59:59.999999", "%Y-%m-%d %H:%M:%S.%f"),
     ("2020-02-29 00:00:00.000001", "%Y-%m-%d %H:%M:%S.%f"), ("20200131 1230457", "%Y%m%d %H%M%S%f")],
)
def test_strptime_fraction_matches_python(text, fmt):
    # %f reads its digits as a fraction of a second: ".5" is half a second
    from datetime import datetime

    assert PyExpr([text]).strptime(fmt).value()[0] == np.datetime64(datetime.strptime(text, fmt))


@pytest.mark.parametrize(
    "text, expected",
    [("2020-01-01 10:00:05.123456789", "2020-01-01T10:00:05.123456789"),
     ("2020-01-01 10:00:05.0000001", "2020-01-01T10:00:05.000000100"),
     ("2020-01-01 10:00:05.1234567891", "NaT"), ("2020-01-01 10:00:05.", "NaT"), ("05.5", "NaT")],
)
def test_strptime_fraction_to_nanoseconds(text, expected):
    got = PyExpr([text]).strptime("%Y-%m-%d %H:%M:%S.%f" if "-" in text else "%S.%f").value(unit="ns")[0]
    np.testing.assert_array_equal(got, np.datetime64(expected, "ns"))


def test_offset_by_moves_calendar_months_first():
    d = PyExpr(np.array(["2020-01-31", "NaT"], dtype="M8[us]"))
    got = d.offset_by("1mo").value()
    assert got[0] == np.datetime64("2020-02-29") and np.isnat(got[1])
    assert d.offset_by("1mo1d").value()[0] == np.datetime64("2020-03-01")
    assert d.offset_by("-1mo").value()[0] == np.datetime64("2019-12-31")
    days = pd.date_range("2020-01-01", periods=20, freq="37D").to_numpy()
    np.testing.assert_array_equal(PyExpr(days).offset_by("3d12h").value(), days + np.timedelta64(84, "h"))


def _stamps_with_nat(n, lo, hi, unit, seed):
    rs = np.random.default_rng(seed)
    lo, hi = np.datetime64(lo, unit).astype(np.int64), np.datetime64(hi, unit).astype(np.int64)
    t = rs.integers(lo, hi, n).astype(f"M8[{unit}]")
    # month ends and leap days, where calendar months clamp the day
    ends = np.array(["2020-01-31T10:00", "2020-02-29T23:59:59.999999", "2019-02-28", "2000-02-29", "1900-02-28",
                     "2021-03-31", "2024-12-31T00:00:00.5", "1999-11-30", "2100-01-31"], dtype=f"M8[{unit}]")
    t[: ends.size] = ends
    t[rs.random(n) < 0.1] = np.datetime64("NaT", "s")
    return t


@pytest.mark.parametrize("rule, offset", [
    ("1mo", dict(months=1)), ("-1mo", dict(months=-1)), ("13mo", dict(months=13)), ("-25mo", dict(months=-25)),
    ("1y", dict(years=1)), ("-4y", dict(years=-4)), ("1y-1mo", dict(months=11)), ("1mo1d", dict(months=1, days=1)),
    ("-1mo-1d", dict(months=-1, days=-1)), ("2mo-3h", dict(months=2, hours=-3)), ("1w2d3h4m5s", dict(days=9, hours=3, minutes=4, seconds=5)),
    ("-1ms", dict(microseconds=-1000)), ("1mo-1us", dict(months=1, microseconds=-1)), ("0d", dict(days=0)),
])
def test_offset_by_matches_pandas_offsets(rule, offset):
    # months first, the day clamped to the end of the target month, then the exact part
    t = _stamps_with_nat(3000, "1700-01-01", "2200-01-01", "us", seed=len(rule))
    want = (pd.DatetimeIndex(t) + pd.DateOffset(**offset)).to_numpy().astype("M8[us]")
    np.testing.assert_array_equal(PyExpr(t).offset_by(rule).value(), want)
    np.testing.assert_array_equal((PyExpr(t) + vornix.timedelta(rule)).value(), want)
    back = (pd.DatetimeIndex(t) - pd.DateOffset(**offset)).to_numpy().astype("M8[us]")
    np.testing.assert_array_equal((PyExpr(t) - vornix.timedelta(rule)).value(), back)


@pytest.mark.parametrize("lo, hi, unit", [("1000-01-01", "3000-01-01", "us"), ("1700-01-01", "2250-01-01", "ns")])
def test_differences_of_date_times_match_numpy(lo, hi, unit):
    a = _stamps_with_nat(3000, lo, hi, unit, seed=41)
    b = _stamps_with_nat(3000, lo, hi, unit, seed=42)[::-1]
    d = PyExpr(a) - PyExpr(b)
    missing = np.isnat(a) | np.isnat(b)
    # the exact difference (Python integers: numpy's 64-bit nanoseconds overflow
    # past 292 years), read as whole microseconds toward zero
    per_us = 1000 if unit == "ns" else 1
    exact = [0 if m else int(x) - int(y) for m, x, y in zip(missing, a.view("i8"), b.view("i8"))]
    want = np.array([np.nan if m else float(abs(e) // per_us * (1 if e >= 0 else -1)) for m, e in zip(missing, exact)])
    np.testing.assert_array_equal(d.cast("f64").value(), want)
    # a date-time plus the difference gives the other back, missing where either is
    np.testing.assert_array_equal((PyExpr(b) + d).value(unit=unit), np.where(missing, np.datetime64("NaT", unit), a))
    np.testing.assert_array_equal((d + PyExpr(b)).value(unit=unit), np.where(missing, np.datetime64("NaT", unit), a))
    np.testing.assert_array_equal((PyExpr(a) - d).value(unit=unit), np.where(missing, np.datetime64("NaT", unit), b))


def test_date_times_read_as_numbers_match_numpy():
    t = _stamps_with_nat(2000, "1700-01-01", "2250-01-01", "ns", seed=43)
    us = t.astype("M8[us]")  # numpy floors to the microsecond, as the integer form does
    np.testing.assert_array_equal(PyExpr(t).cast("i64").value(), us.astype(np.int64))
    np.testing.assert_array_equal(PyExpr(t).cast("f64").value(), np.where(np.isnat(t), np.nan, us.astype(np.int64)))
    np.testing.assert_array_equal(PyExpr(t).cast("datetime").value(unit="ns"), t)
    np.testing.assert_array_equal(PyExpr(us.astype(np.int64)).cast("datetime").value(), us)
    for unit in ("s", "ms", "us"):
        counts = t.astype(f"M8[{unit}]").astype(np.int64)
        np.testing.assert_array_equal(PyExpr(counts).cast(f"datetime({unit})").value(), t.astype(f"M8[{unit}]").astype("M8[us]"))
        np.testing.assert_array_equal(PyExpr(t).cast(f"datetime({unit})").value(), t.astype(f"M8[{unit}]").astype("M8[us]"))


def test_offset_by_rule_errors_at_the_call():
    with pytest.raises(ValueError, match="expected a unit in the duration string"):
        PyExpr(1).offset_by("15")
    with pytest.raises(ValueError, match="unit: 'x' not supported"):
        PyExpr(1).offset_by("1x")


@pytest.mark.parametrize("rule, message", [
    ("1é", 'expected a unit in the duration string after "1", found "é"'),
    ("1中d", 'expected a unit in the duration string after "1", found "中"'),
    ("2h1\U0001F600", 'expected a unit in the duration string after "1", found "\U0001F600"'),
    ("1\u212a", 'expected a unit in the duration string after "1", found "\u212a"'),  # the Kelvin sign is no ASCII K
    ("1.5h", 'expected a unit in the duration string after "1", found "."'),
    ("1 d", 'expected a unit in the duration string after "1", found " "'),
])
def test_rule_errors_name_the_whole_character(rule, message):
    with pytest.raises(ValueError) as info:
        vornix.timedelta(rule)
    assert str(info.value).startswith("timedelta: " + message + " in the duration ")


def test_module_datetime_and_timedelta():
    d = vornix.datetime("2020-01-02 03:04:05", "%Y-%m-%d %H:%M:%S")
    assert d.dtype == "DateTime" and d.value() == np.datetime64("2020-01-02T03:04:05")
    with pytest.raises(ValueError, match="can not parse datetime"):
        vornix.datetime("2020-01-02 xx", "%Y-%m-%d %H:%M:%S")
    td = vornix.timedelta("1h30m")
    assert td.dtype == "TimeDelta"
    with pytest.raises(TypeError, match="argument 'rule'"):
        vornix.timedelta(5)
    with pytest.raises(ValueError, match="unit: 'D' not supported"):
        vornix.timedelta("1D")


def test_time_value_classes():
    td = vornix.timedelta("1d").view
    cls = type(td)
    assert cls.__name__ == "PyTimeDelta" and not hasattr(vornix, "PyTimeDelta")
    assert type(cls.parse("1h30m")) is cls and type(cls.parse(rule="2d")) is cls
    with pytest.raises(TypeError):
        cls()
    with pytest.raises(TypeError):
        cls.parse(1)
    objs = PyExpr(np.array(["2020-01-01", "NaT"], dtype="M8[us]")).cast("object")
    assert objs.step == 0 and objs.dtype == "Object"
    assert all(type(o).__name__ == "PyDateTime" for o in objs.view)


def test_cast_object_evaluates_at_the_call():
    ok = PyExpr(np.arange(3.0)).copy().cast("object")
    assert ok.step == 0 and ok.view.tolist() == [0.0, 1.0, 2.0]
    with pytest.raises(ValueError, match="The context is not provided"):
        vornix.context("a").copy().cast("object")


@pytest.mark.parametrize("hold", ["e = PyExpr(np.array([f, 1], dtype=object)).cast('object')",
                                  "v = PyExpr(np.array([f], dtype=object)).cast('object').view",
                                  "e = PyExpr(np.array([[f]], dtype=object)).eval()"])
def test_objects_held_at_exit_are_finalised(tmp_path, hold):
    # an array still holding objects when the interpreter exits gives them
    # back: a buffered file is flushed and closed, and nothing is reported leaked
    import os
    import subprocess
    import sys

    path = tmp_path / "out.txt"
    code = ("import numpy as np, vornix\nfrom vornix import PyExpr\n"
            f"f = open({str(path)!r}, 'w', buffering=1 << 20)\nf.write('kept')\n"
            "d = PyExpr(np.array(['2020-01-01', 'NaT'], dtype='M8[us]')).cast('object')\n"
            "t = (PyExpr(np.array(['NaT'], dtype='M8[us]')) - PyExpr(np.array(['NaT'], dtype='M8[us]'))).cast('object')\n"
            f"{hold}\ndel f\n")
    out = subprocess.run([sys.executable, "-c", code], env=dict(os.environ), capture_output=True, text=True, timeout=120)
    assert out.returncode == 0, out.stderr
    assert path.read_text() == "kept"
    assert "leaked" not in out.stderr, out.stderr


@pytest.mark.parametrize("unit", ["s", "ms", "us", "ns"])
def test_datetime_unit_casts_of_floats_beyond_every_count(unit):
    # counts no 64-bit integer holds are missing in every unit, not the last
    # nanosecond of 2262; the rest read as their truncated counts
    x = np.array([np.inf, -np.inf, np.nan, 1e30, -1e30, 2.0**63, -(2.0**63), 1.5, -1.5, 9.2e18])
    got = PyExpr(x).cast(f"datetime({unit})").value(unit="ns" if unit == "ns" else "us")
    assert np.isnat(got[:6]).all()
    want = np.array([-(2**63), 1, -1, 9_200_000_000_000_000_000], dtype=np.int64).view(f"M8[{unit}]")
    if unit == "ns":
        np.testing.assert_array_equal(got[6:], want)
    else:  # -2**63 is NaT in numpy and out of the calendar here; the rest within it
        assert np.isnat(got[6])
        np.testing.assert_array_equal(got[7:9], want[1:3].astype("M8[us]"))
    assert np.isnat(PyExpr(np.array([np.inf, 1e30], np.float32)).cast(f"datetime({unit})").value()).all()


# ---------------------------------------------------------------- large arrays on the pool

LARGE_PAIRS = [(np.float64, "f32", np.float32), (np.float64, "i64", np.int64), (np.float64, "int", np.int32),
               (np.float32, "int", np.int32), (np.float32, "f64", np.float64), (np.int64, "f64", np.float64),
               (np.int64, "int", np.int32), (np.int32, "i64", np.int64), (np.bool_, "f64", np.float64),
               (np.bool_, "i64", np.int64)]


@pytest.mark.parametrize("src, target, want", LARGE_PAIRS, ids=lambda v: getattr(v, "__name__", v))
def test_large_casts_shared_by_the_pool_match_numpy_in_every_layout(src, target, want):
    """From 1 MiB a cast is shared out in pieces: every layout that fills a
    block of memory gives numpy's values (integers truncated, in range)."""
    shape = (700, 1003)
    rs = np.random.default_rng(11)
    if src == np.bool_:
        a = rs.random(shape) < 0.5
    elif np.issubdtype(src, np.integer):
        a = rs.integers(-2**31, 2**31, shape).astype(src)
    else:
        a = (rs.normal(0, 1e6, shape)).astype(src)
    for layout, v in layouts(a).items():
        got = PyExpr(v).cast(target).value()
        np.testing.assert_array_equal(got, v.astype(want), err_msg=layout)
    x = rs.normal(0, 10, shape)
    x[rs.random(shape) < 0.05] = np.nan
    for v in layouts(x).values():
        np.testing.assert_array_equal(abs(PyExpr(v)).value(), np.abs(v))
        np.testing.assert_array_equal((-PyExpr(v)).value(), -v)
        np.testing.assert_array_equal((-PyExpr(v).copy()).value(), -v)
        np.testing.assert_array_equal(PyExpr(v).sign().value(), np.sign(v))


@pytest.mark.parametrize("dtype", [np.float64, np.float32, np.int64], ids=lambda t: t.__name__)
def test_a_refused_large_cast_names_its_first_refused_cell(dtype):
    """Two refused cells in different pieces of the pool's walk: the one first
    in element order is named, whatever the layout."""
    a = (np.random.default_rng(12).random((700, 1003)) < 0.5).astype(dtype)
    a[650, 900] = 7
    a[3, 1000] = 5
    for layout, v in layouts(a).items():
        with pytest.raises(ValueError, match="can not cast 5 to bool") as info:
            PyExpr(v).cast("bool").eval()
        assert "7" not in str(info.value), layout


class _SubExpr(PyExpr):
    pass


def _cast_outcome(call):
    try:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")  # (nanobind's warning about an instance whose __init__ never ran)
            r = call()
        return type(r).__name__, r.dtype, r.eval().value().tolist()
    except Exception as e:  # noqa: BLE001 - the outcome is compared
        return type(e).__name__, str(e)


@pytest.mark.parametrize("ty", ["f64", float, "F32", "i64", "bool", "str", "object", "datetime(ms)", "f65", 3, None])
@pytest.mark.parametrize("receiver", ["expr", "sub", "raw"])
def test_cast_by_position_is_cast_by_keyword(ty, receiver):
    # (by position alone the call skips nanobind's matching; the outcome is the same)
    a = np.array([1.5, -0.0, 3.0], dtype=np.float32)
    make = {"expr": lambda: PyExpr(a), "sub": lambda: _SubExpr(a), "raw": lambda: PyExpr.__new__(PyExpr)}[receiver]
    by_position = _cast_outcome(lambda: make().cast(ty))
    assert by_position == _cast_outcome(lambda: PyExpr.cast(make(), ty))
    if receiver == "raw":  # refused by nanobind, which names the keywords it was given
        assert by_position[0] == "TypeError" and "incompatible function arguments" in by_position[1]
    else:
        assert by_position == _cast_outcome(lambda: make().cast(ty=ty))


@pytest.mark.parametrize("layout", ["c", "f", "reversed", "strided"])
def test_float32_to_float64_by_position_matches_numpy(layout):
    rs = np.random.default_rng(3)
    a = (rs.normal(size=(30, 7)) * 1e3).astype(np.float32)
    a.flat[::5] = np.nan
    a.flat[1::9] = np.inf
    a.flat[2::11] = -np.inf
    a.flat[3::13] = -0.0
    a.flat[4::17] = np.float32(1e-45)
    a = layouts(a)[layout]
    got = PyExpr(a).cast("f64").eval().view
    want = a.astype(np.float64)
    assert got.dtype == np.float64 and np.array_equal(np.signbit(got), np.signbit(want))
    np.testing.assert_array_equal(got, want)
