"""Date-times and time-deltas against numpy, pandas, polars and Python's
datetime: datetime64 input in every unit and multiple, value() in each unit,
strftime / strptime, casts with a unit, calendar arithmetic, comparisons and
the start indices of time windows, on random stamps inside and outside
1678-2261, with missing values, in every memory layout."""
import calendar
import datetime as pydt

import warnings

import numpy as np
import pandas as pd
import polars as pl
import pytest

import vornix
from conftest import layouts
from vornix import PyExpr

NAT = np.iinfo(np.int64).min
# The calendar's ends in microseconds: -262144-01-01 and the last microsecond of 262143.
MIN_US, MAX_US = -8334632851200000000, 8210298412799999999


def ev(e):
    return e.eval().view


def us_stamps(rs, n, lo="1678-01-01", hi="2261-12-31", missing=0.15):
    lo_c = np.datetime64(lo, "us").astype(np.int64)
    hi_c = np.datetime64(hi, "us").astype(np.int64)
    c = rs.integers(lo_c, hi_c, n)
    c[rs.random(n) < missing] = NAT
    return c


def days_from_civil(y, m, d):
    y -= m <= 2
    era = y // 400
    yoe = y - era * 400
    doy = (153 * (m + (-3 if m > 2 else 9)) + 2) // 5 + d - 1
    return era * 146097 + yoe * 365 + yoe // 4 - yoe // 100 + doy - 719468


def count_to_ns(count, unit, step):
    """The exact instant of a datetime64 count in nanoseconds (a Python int),
    None for NaT or an instant outside the calendar."""
    if count == NAT:
        return None
    n = count * step
    if unit in ("Y", "M"):
        months = n * 12 if unit == "Y" else n
        year, month = 1970 + months // 12, months % 12 + 1
        if not -262144 <= year <= 262143:
            return None
        ns = days_from_civil(year, month, 1) * 86400 * 10**9
    else:
        per = {"W": 7 * 86400 * 10**9, "D": 86400 * 10**9, "h": 3600 * 10**9, "m": 60 * 10**9, "s": 10**9,
               "ms": 10**6, "us": 10**3, "ns": 1}
        ns = n * per[unit] if unit in per else n // {"ps": 10**3, "fs": 10**6, "as": 10**9}[unit]
    return ns if MIN_US * 1000 <= ns <= MAX_US * 1000 + 999 else None


# ------------------------------------------------------------ datetime64 in, value() out

@pytest.mark.parametrize("unit", ["Y", "M", "W", "D", "h", "m", "s", "ms", "us", "ns", "ps", "fs", "as"])
@pytest.mark.parametrize("step", [1, 3, 250])
def test_datetime64_every_unit_and_multiple_reads_back_in_each_unit(unit, step):
    rs = np.random.default_rng(hash((unit, step)) % 2**32)
    # counts inside the nanosecond range, anywhere in 64 bits, and near the epoch
    near = rs.integers(-10**6, 10**6, 12)
    wide = rs.integers(-2**62, 2**62, 12)
    inside = (rs.integers(-2**62, 2**62, 12) // (step * 10**6)) if unit in ("ps", "fs", "as", "ns", "us") else near
    c = np.concatenate([near, wide, inside, [NAT, -1, 0, 1]])
    c[rs.random(c.size) < 0.1] = NAT
    a = c.view(f"M8[{step}{unit}]").reshape(8, 5)
    exact = np.vectorize(lambda x: count_to_ns(int(x), unit, step), otypes=[object])(a.astype(np.int64))
    for name, arr in layouts(a).items():
        e = PyExpr(arr)
        for out, per in [("ms", 10**6), ("us", 10**3)]:
            got = e.value(out)
            assert got.dtype == np.dtype(f"M8[{out}]") and got.shape == arr.shape, (name, out)
            want = np.array([NAT if v is None else v // per for v in exact.ravel()], dtype=np.int64).reshape(arr.shape)
            np.testing.assert_array_equal(got.astype(np.int64), want, err_msg=f"{name} {out}")
        fits = all(v is None or -(2**63) < v < 2**63 for v in exact.ravel())
        if fits:
            want = np.array([NAT if v is None else v for v in exact.ravel()], dtype=np.int64).reshape(arr.shape)
            np.testing.assert_array_equal(e.value("ns").astype(np.int64), want, err_msg=name)
        else:
            with pytest.raises(ValueError, match="nanosecond precision"):
                e.value("ns")


def test_datetime64_shapes_and_odd_buffers():
    a = np.array(["2020-01-01T00:00:00.123456789", "NaT", "1677-09-21T00:12:43.145224193"], dtype="M8[ns]")
    np.testing.assert_array_equal(PyExpr(np.broadcast_to(a[:1], (3, 2))).value("ns"), np.broadcast_to(a[:1], (3, 2)))
    assert PyExpr(a[:0]).value("ns").shape == (0,)
    assert PyExpr(np.zeros((0, 3), dtype="M8[ns]")).value("ns").shape == (0, 3)
    unaligned = np.zeros(8 * 3 + 1, np.uint8)[1:].view("M8[ns]")
    unaligned[:] = a
    np.testing.assert_array_equal(PyExpr(unaligned).value("ns"), a)
    np.testing.assert_array_equal(PyExpr(a.astype(">M8[ns]")).value("ns"), a)
    with warnings.catch_warnings():  # numpy deprecates the unit-less form, which holds nothing but NaT
        warnings.simplefilter("ignore", DeprecationWarning)
        generic = np.array(["NaT", "NaT"], dtype="M8")
    np.testing.assert_array_equal(PyExpr(generic).value(), np.array(["NaT"] * 2, "M8[us]"))
    assert PyExpr(np.array(a[0])).value("ns") == a[0].astype(np.int64)  # 0-d, as numpy's item()


def test_time_zones_give_the_utc_instants():
    naive = pd.to_datetime(["2020-03-08 01:30", None, "1900-01-01 00:00:00.123456789"], format="mixed")
    s = pd.Series(naive.tz_localize("US/Eastern"))
    want = s.dt.tz_convert("UTC").dt.tz_localize(None).values.astype("M8[ns]")
    np.testing.assert_array_equal(PyExpr(s).value("ns"), want)
    np.testing.assert_array_equal(PyExpr(pd.DatetimeIndex(s)).value("ns"), want)
    np.testing.assert_array_equal(PyExpr(s.dt.as_unit("s")).value("ns"), want.astype("M8[s]").astype("M8[ns]"))
    p = pl.Series([pydt.datetime(2020, 1, 1, 5, 6, 7, 8), None, pydt.datetime(1600, 1, 1)])
    np.testing.assert_array_equal(PyExpr(p).value("us"), p.to_numpy())
    tokyo = p.dt.replace_time_zone("Asia/Tokyo")
    np.testing.assert_array_equal(PyExpr(tokyo).value("us"), tokyo.dt.convert_time_zone("UTC").dt.replace_time_zone(None).to_numpy())
    np.testing.assert_array_equal(PyExpr(pl.Series([pydt.date(1, 1, 1), None])).value(),
                                  np.array(["0001-01-01", "NaT"], dtype="M8[us]"))


# ------------------------------------------------------------ strftime

DIRECTIVES = ["%Y", "%m", "%d", "%H", "%M", "%S", "%f", "%y", "%j", "%b", "%B", "%a", "%A", "%p", "%I", "%%", "%e",
              "%h", "%F", "%T", "%D", "%R"]


@pytest.mark.parametrize("seed", range(6))
def test_strftime_matches_python(seed):
    rs = np.random.default_rng(seed)
    c = us_stamps(rs, 60, "1000-01-01", "9999-12-31")
    a = c.view("M8[us]").reshape(6, 10)
    fmt = "".join(rs.choice(DIRECTIVES, 5)) + rs.choice(["", " at ", "-", "T", "é日"])
    want = np.array(["NaT" if v is None else v.strftime(fmt) for v in a.ravel().tolist()], dtype=object).reshape(a.shape)
    for name, arr in layouts(a).items():
        got = PyExpr(arr).strftime(fmt).value()
        assert got.tolist() == want.tolist(), (fmt, name)


@pytest.mark.parametrize("seed", range(4))
def test_strftime_matches_polars_to_the_nanosecond(seed):
    rs = np.random.default_rng(100 + seed)
    us = us_stamps(rs, 80)
    c = np.where(us == NAT, NAT, us * 1000 + rs.integers(0, 1000, 80))
    a = c.view("M8[ns]")
    fmt = "".join(rs.choice([d for d in DIRECTIVES if d != "%f"], 4)) + ".%9f"
    want = pl.Series(a).dt.strftime(fmt).fill_null("NaT").to_list()
    for name, arr in layouts(a).items():
        assert PyExpr(arr).strftime(fmt).value().tolist() == want, (fmt, name)


@pytest.mark.parametrize(
    "stamp, fmt, text",
    [
        ("2024-01-02T03:04:05", None, "2024-01-02 03:04:05"),
        ("2024-01-02T03:04:05.500", None, "2024-01-02 03:04:05.500"),
        ("2024-01-02T03:04:05.001500", None, "2024-01-02 03:04:05.001500"),
        ("2024-01-02T03:04:05.000000001", None, "2024-01-02 03:04:05.000000001"),
        ("1969-12-31T23:59:59.999999999", None, "1969-12-31 23:59:59.999999999"),
        ("2024-01-02T03:04:05", "%Y-%m-%d", "2024-01-02"),
        ("2024-01-02T03:04:05", "", ""),
        ("2024-01-02T00:04:05", "%I %p", "12 AM"),
        ("2024-01-02T12:04:05", "%I %p", "12 PM"),
        ("2024-01-02T03:04:05.123456789", "%3f|%6f|%9f|%f", "123|123456|123456789|123456"),
        ("1969-12-31T23:59:58.5", "%s", "-2"),
        ("2024-01-05T03:04:05", "%e|%j|%a|%A|%b|%B", " 5|005|Fri|Friday|Jan|January"),
    ],
)
def test_strftime_table(stamp, fmt, text):
    a = np.array([stamp, "NaT"], dtype="M8[ns]")
    assert PyExpr(a).strftime(fmt).value().tolist() == [text, "NaT"]


@pytest.mark.parametrize(
    "year, text",
    [(-262144, "-262144"), (-10000, "-10000"), (-1, "-0001"), (0, "0000"), (1, "0001"), (999, "0999"),
     (9999, "9999"), (10000, "+10000"), (262143, "+262143")],
)
def test_strftime_years_outside_four_digits(year, text):
    c = np.array([days_from_civil(year, 3, 4) * 86400 * 10**6 + 5 * 3600 * 10**6 + 8], dtype=np.int64)
    e = PyExpr(c.view("M8[us]"))
    assert e.strftime().value().tolist() == [f"{text}-03-04 05:00:00.000008"]
    assert e.strftime("%Y|%y").value().tolist() == [f"{text}|{year % 100:02d}"]


def test_strftime_rejects_unknown_directives_only_when_a_value_is_present():
    a = np.array(["2020-01-05", "NaT"], dtype="M8[ns]")
    for fmt, shown in [("%Q", "%Q"), ("%", "%"), ("%-d", "%-"), ("%é", "%é"), ("%日x", "%日")]:
        with pytest.raises(ValueError, match=f"unsupported directive {shown};"):
            PyExpr(a).strftime(fmt).value()
    assert PyExpr(a[1:]).strftime("%Q").value().tolist() == ["NaT"]
    with pytest.raises(TypeError):
        PyExpr(a).strftime(3)


def test_strftime_keeps_a_contiguous_layout():
    a = np.array(["2020-01-01", "NaT", "1900-02-03", "2200-04-05"], dtype="M8[ns]").reshape(2, 2)
    got = PyExpr(np.asfortranarray(a)).strftime("%Y").eval().view
    assert got.flags["F_CONTIGUOUS"] and got.tolist() == [["2020", "NaT"], ["1900", "2200"]]
    assert PyExpr(a[:, ::-1]).strftime("%Y").value().tolist() == [["NaT", "2020"], ["2200", "1900"]]


# ------------------------------------------------------------ strptime

STRPTIME_FORMATS = ["%Y-%m-%d %H:%M:%S", "%Y-%m-%d %H:%M:%S.%f", "%d/%m/%Y %H:%M", "%Y%m%d%H%M%S",
                    "%y-%m-%d %H:%M", "%j %Y %H:%M", "%b %d %Y %I:%M %p", "%B %d %Y %H:%M:%S", "%m/%d/%y %I:%M:%S %p"]


@pytest.mark.parametrize("fmt", STRPTIME_FORMATS)
def test_strptime_matches_pandas_coerce(fmt):
    rs = np.random.default_rng(len(fmt))
    c = us_stamps(rs, 300, "1900-01-01", "2100-01-01", missing=0)
    strs = []
    for x in c.view("M8[us]"):
        ts = pd.Timestamp(x)
        s = ts.strftime(fmt.replace("%f", "@")).replace("@", f"{ts.microsecond:06d}"[: int(rs.integers(1, 7))])
        r = rs.random()
        if r < 0.05:
            s += " "
        elif r < 0.1:
            s = s[:-1] + "x"
        elif r < 0.13:
            s = "garbage"
        elif r < 0.16:
            s = s.replace("1", "3", 1)
        elif r < 0.18:
            s = ""
        elif r < 0.2:
            s = s.upper()
        strs.append(s)
    want = pd.to_datetime(pd.Series(strs), format=fmt, errors="coerce").values.astype("M8[us]")
    for name, arr in layouts(np.array(strs)).items():
        got = PyExpr(arr).strptime(fmt).value("us")
        np.testing.assert_array_equal(got, want, err_msg=name)
    np.testing.assert_array_equal(PyExpr(strs).strptime(fmt).value("us"), want)


@pytest.mark.parametrize(
    "text, fmt, want",
    [
        ("2024-01-02 03:04:05", "%Y-%m-%d %H:%M:%S", "2024-01-02T03:04:05"),
        ("2024-01-02 03:04:05 x", "%Y-%m-%d %H:%M:%S", "NaT"),
        ("no date", "%Y-%m-%d %H:%M:%S", "NaT"),
        ("2024-01-02 03:04:05.123456789", "%Y-%m-%d %H:%M:%S.%f", "2024-01-02T03:04:05.123456789"),
        ("2024-01-02 03:04:05.5", "%Y-%m-%d %H:%M:%S.%f", "2024-01-02T03:04:05.5"),
        ("2024-01-02 03:04:05.1234567891", "%Y-%m-%d %H:%M:%S.%f", "NaT"),
        ("2024-02-30 00:00", "%Y-%m-%d %H:%M", "NaT"),
        ("2024-01-05 03:04:60", "%Y-%m-%d %H:%M:%S", "NaT"),
        ("2024-01-01 13:05 pm", "%Y-%m-%d %I:%M %p", "NaT"),
        ("2024-01-01 12:05 am", "%Y-%m-%d %I:%M %p", "2024-01-01T00:05"),
        ("2020 366 01:00", "%Y %j %H:%M", "2020-12-31T01:00"),
        ("2019 366 01:00", "%Y %j %H:%M", "NaT"),
        ("Fri 05 Jan 2024 10:00", "%a %d %b %Y %H:%M", "2024-01-05T10:00"),
        ("Mon 05 Jan 2024 10:00", "%a %d %b %Y %H:%M", "NaT"),  # the weekday contradicts the date
        ("1577934245", "%s", "2020-01-02T03:04:05"),
        ("1577934245.5", "%s.%f", "2020-01-02T03:04:05.5"),
        ("99999999999999999999", "%s", "NaT"),
        ("+10000-01-01 00:00", "%Y-%m-%d %H:%M", "+10000-01-01T00:00"),
        ("-0001-01-01 00:00", "%Y-%m-%d %H:%M", "-0001-01-01T00:00"),
        ("2024-01-01 00:00", "%Y-%m-%d %H:%M%Q", "NaT"),  # a directive the reader does not know
        ("", "", "NaT"),
        ("2024-1-2  03:04:05", "%Y-%m-%d %H:%M:%S", "2024-01-02T03:04:05"),  # as long, numbers not at full width
        ("2024-01-02\t03:04:05", "%Y-%m-%d %H:%M:%S", "2024-01-02T03:04:05"),
        ("680102 12:00", "%y%m%d %I:%M", "2068-01-02T00:00"),
        ("690102 12:00", "%y%m%d %I:%M", "1969-01-02T00:00"),
        ("2020-01-02 1999", "%Y-%m-%d %Y", "1999-01-02"),  # the last year read holds
        ("2020 060", "%Y %j", "2020-02-29"),
        (" 5.01.2020 %", "%e.%m.%Y %%", "2020-01-05"),
        ("05.01.2020 x", "%e.%m.%Y %%", "NaT"),
        ("2020-02-30", "%Y-%m-%d", "NaT"),
        ("03-04 10:30", "%m-%d %H:%M", "NaT"),  # no year
        ("Fri 10:30", "%a %H:%M", "NaT"),
        # AM or PM beside a 24-hour clock or a count of seconds must agree with it
        ("2024-01-01 13:05 am", "%Y-%m-%d %H:%M %p", "NaT"),
        ("2024-01-01 00:05 PM", "%Y-%m-%d %H:%M %p", "NaT"),
        ("2024-01-01 13:05 PM", "%Y-%m-%d %H:%M %p", "2024-01-01T13:05"),
        ("2024-01-01 11:05 AM", "%Y-%m-%d %H:%M %p", "2024-01-01T11:05"),
        ("1577934245 PM", "%s %p", "NaT"),
        ("1577934245 AM", "%s %p", "2020-01-02T03:04:05"),
        # the day of the year fixes the date; a month or a day beside it must agree
        ("2024 03 065 10:00", "%Y %m %j %H:%M", "2024-03-05T10:00"),
        ("2024 3 065 10:00", "%Y %m %j %H:%M", "2024-03-05T10:00"),
        ("2024 04 065 10:00", "%Y %m %j %H:%M", "NaT"),
        ("2024 05 065 10:00", "%Y %d %j %H:%M", "2024-03-05T10:00"),
        ("2024 6 065 10:00", "%Y %d %j %H:%M", "NaT"),
        ("Mar 2024 065 10:00", "%b %Y %j %H:%M", "2024-03-05T10:00"),
        ("2024 13 366 10:00", "%Y %m %j %H:%M", "NaT"),
    ],
)
def test_strptime_table(text, fmt, want):
    got = PyExpr([text, "junk"]).strptime(fmt).value("us")
    np.testing.assert_array_equal(got, np.array([want, "NaT"], dtype="M8[us]"))


FULL_WIDTH_FORMATS = ["%Y-%m-%d %H:%M:%S", "%Y%m%d", "%d/%m/%y %I:%M", "%Y %j %H:%M", "%y%m%d%H%M%S",
                      "%Y-%m-%d %H:%M %Y", "%e.%m.%Y %%", "%Y-%m-%d\t%H"]


@pytest.mark.parametrize("fmt", FULL_WIDTH_FORMATS)
def test_strptime_texts_of_the_full_width_length_read_as_any_other(fmt):
    # Texts as long as the pattern with every number at full width are read
    # at fixed places first.  The same texts after two blanks, read with a
    # blank before the pattern (each pattern starts with a number, which
    # skips blanks anyway), are as long as no such text: what the two reads
    # give must agree, on texts near the pattern's own.
    rs = np.random.default_rng(sum(map(ord, fmt)))
    stamps = us_stamps(rs, 400, "1950-01-01", "2060-01-01", missing=0)
    pieces = list("0123456789 \t-+:/.%x")
    texts = []
    for x in stamps.view("M8[us]"):
        t = list(pd.Timestamp(x).strftime(fmt.replace("%e", "%d")))
        for _ in range(int(rs.integers(0, 3))):
            t[int(rs.integers(len(t)))] = pieces[int(rs.integers(len(pieces)))]
        texts.append("".join(t))
    texts += ["2024-1-2  03:04:05", "2024-01-02  3:4:5", " 2024-01-02 03:04"]
    got = PyExpr(texts).strptime(fmt).value("us")
    want = PyExpr(["  " + t for t in texts]).strptime(" " + fmt).value("us")
    np.testing.assert_array_equal(got, want)
    assert np.isnat(got).mean() < 0.9  # most texts still read


def test_strptime_empty_zero_d_and_argument_errors():
    assert PyExpr(np.array([], dtype=str)).strptime("%Y").value().shape == (0,)
    assert PyExpr(np.array("2020-01-01 00:00")).strptime("%Y-%m-%d %H:%M").value() == pydt.datetime(2020, 1, 1)
    with pytest.raises(TypeError):
        PyExpr(["2020"]).strptime(None)


@pytest.mark.parametrize(
    "fmt",
    ["%Y-%m-%d %H:%M:%S.%f", "%d/%m/%Y %H:%M:%S.%6f", "%s.%6f", "%Y %j %H:%M:%S.%f", "%a %d %B %Y %I:%M:%S.%f %p",
     "%F %T.%f"],
)
def test_strftime_then_strptime_round_trips_the_whole_calendar(fmt):
    rs = np.random.default_rng(7)
    c = rs.integers(MIN_US, MAX_US, 400)
    c[:4] = [MIN_US, MAX_US, 0, -1]
    c[rs.random(400) < 0.1] = NAT
    e = PyExpr(c.view("M8[us]"))
    np.testing.assert_array_equal(e.strftime(fmt).strptime(fmt).value("us").astype(np.int64), c)
    present = c[c != NAT]
    shown = PyExpr(present.view("M8[us]")).strftime().value().tolist()
    np.testing.assert_array_equal(PyExpr(shown).cast("datetime").value("us").astype(np.int64), present)


# ------------------------------------------------------------ casts

@pytest.mark.parametrize(
    "text, want",
    [
        ("2020-01-31 12:30:45", "2020-01-31T12:30:45"),
        ("2020-01-31 12:30:45.123456789", "2020-01-31T12:30:45.123456789"),
        ("2020-01-31", "2020-01-31"),
        ("20200131", "2020-01-31"),
        ("20200131 123045", "2020-01-31T12:30:45"),
        ("31/01/2020", "2020-01-31"),
        ("31/01/2020 123045", "2020-01-31T12:30:45"),
        ("20200131123045", "2020-01-31T12:30:45"),
        ("31/01/2020123045", "2020-01-31T12:30:45"),
    ],
)
def test_cast_text_to_datetime_by_the_built_in_patterns(text, want):
    for src in ([text], np.array([text])):
        np.testing.assert_array_equal(PyExpr(src).cast("datetime").value("ns"), np.array([want], dtype="M8[ns]"))


@pytest.mark.parametrize("text", ["2020-13-01", "abc", "", "None", "nan", "2020-01-31 25:00:00", "2020-02-30"])
def test_cast_text_that_is_no_date_fails(text):
    with pytest.raises(ValueError, match="can not parse datetime from string"):
        PyExpr([text]).cast("datetime").value()


@pytest.mark.parametrize("unit, per", [("s", 1), ("ms", 10**3), ("us", 10**6), ("ns", 10**9)])
@pytest.mark.parametrize("dtype", ["i64", "f64", "i32", "f32"])
def test_cast_numbers_with_a_unit(unit, per, dtype):
    rs = np.random.default_rng(per % 97 + len(dtype))
    n = 40
    if dtype == "i64":
        x = rs.integers(-(2**63) + 1, 2**63 - 1, n) if unit == "ns" else rs.integers(-(2**40) * per // 1000, 2**40 * per // 1000, n)
        x[:2] = [-1, 1]
    elif dtype == "i32":
        x = rs.integers(-(2**31), 2**31, n).astype(np.int32)
    elif dtype == "f64":
        x = rs.normal(0, 1e9, n) * per / 10
        x[:5] = [np.nan, np.inf, -np.inf, 1.9, -1.9]
    else:
        x = (rs.normal(0, 1e6, n) * per / 1e3).astype(np.float32)
        x[:2] = [np.nan, -1.9]
    floats = dtype.startswith("f")
    counts = [None if floats and np.isnan(v) else (int(np.trunc(v)) if floats and np.isfinite(v) else (
        None if floats else int(v))) for v in x]
    want = []
    for k in counts:
        us = None if k is None else k * 10**6 // per
        want.append(NAT if us is None or not MIN_US <= us <= MAX_US else us)
    for name, arr in layouts(x).items():
        got = PyExpr(arr).cast(f"datetime({unit})").value("us").astype(np.int64)
        np.testing.assert_array_equal(got, np.array(want, dtype=np.int64), err_msg=name)


def test_cast_datetime_to_numbers_and_back():
    rs = np.random.default_rng(3)
    c = us_stamps(rs, 60).reshape(6, 10)
    a = c.view("M8[us]")
    for name, arr in layouts(a).items():
        e = PyExpr(arr)
        np.testing.assert_array_equal(ev(e.cast("i64")), arr.astype(np.int64), err_msg=name)
        f = np.where(np.isnat(arr), np.nan, arr.astype(np.int64).astype(np.float64))
        np.testing.assert_array_equal(ev(e.cast("f64")), f, err_msg=name)
        np.testing.assert_array_equal(PyExpr(arr.astype(np.int64)).cast("datetime").value("us"), arr, err_msg=name)
        np.testing.assert_array_equal(e.cast("datetime(us)").value("us"), arr, err_msg=name)


# ------------------------------------------------------------ arithmetic and comparisons

OFFSETS = [("1d", pd.Timedelta(days=1)), ("3h", pd.Timedelta(hours=3)), ("-2h30m", pd.Timedelta(minutes=-90)),
           ("1500ms", pd.Timedelta(milliseconds=1500)), ("7us", pd.Timedelta(microseconds=7)), ("2w", pd.Timedelta(weeks=2)),
           ("1mo", pd.DateOffset(months=1)), ("-1mo", pd.DateOffset(months=-1)), ("1y", pd.DateOffset(months=12)),
           ("1mo1d", pd.DateOffset(months=1, days=1))]


@pytest.mark.parametrize("rule, offset", OFFSETS)
def test_offset_and_subtract_a_rule_like_pandas(rule, offset):
    rs = np.random.default_rng(len(rule))
    c = us_stamps(rs, 40, "1700-01-01", "2200-01-01").reshape(5, 8)
    a = c.view("M8[us]")
    s = pd.Series(a.ravel())
    plus = (s + offset).values.astype("M8[us]").reshape(a.shape)
    minus = (s - offset).values.astype("M8[us]").reshape(a.shape)
    for name, arr in layouts(a).items():
        e = PyExpr(arr)
        np.testing.assert_array_equal(e.offset_by(rule).value("us"), plus, err_msg=name)
        np.testing.assert_array_equal((e - vornix.timedelta(rule)).value("us"), minus, err_msg=name)
        np.testing.assert_array_equal((e + vornix.timedelta(rule)).value("us"), plus, err_msg=name)


@pytest.mark.parametrize(
    "stamp, rule, want",
    [("2020-01-31", "1mo", "2020-02-29"), ("2020-01-31", "-1mo", "2019-12-31"), ("2020-01-31", "1mo1d", "2020-03-01"),
     ("2020-03-31", "-1mo", "2020-02-29"), ("2019-02-28T10:00", "1y", "2020-02-28T10:00"),
     ("2020-02-29", "1y", "2021-02-28"), ("1969-12-31T23:59:59.999999", "1us", "1970-01-01"),
     ("2020-01-01", "-1ns", "2019-12-31T23:59:59.999999999")],
)
def test_calendar_steps(stamp, rule, want):
    a = np.array([stamp, "NaT"], dtype="M8[ns]")
    np.testing.assert_array_equal(PyExpr(a).offset_by(rule).value("ns"), np.array([want, "NaT"], dtype="M8[ns]"))


def test_offset_out_of_the_calendar_fails():
    a = np.array(["262143-12-15"], dtype="M8[us]")
    for rule in ["1mo", "1000000y", "9223372036854775s"]:
        with pytest.raises(ValueError, match="out of range|overflowed"):
            PyExpr(a).offset_by(rule).value()


@pytest.mark.parametrize("seed", range(3))
def test_differences_and_time_delta_arithmetic_like_numpy(seed):
    rs = np.random.default_rng(seed)
    a, b, c, d = [us_stamps(rs, 30, "1700-01-01", "2200-01-01").view("M8[us]") for _ in range(4)]
    base = np.full(30, np.datetime64("2000-01-01", "us"))
    d1, d2 = PyExpr(a) - PyExpr(b), PyExpr(c) - PyExpr(d)
    n1, n2 = a - b, c - d
    np.testing.assert_array_equal((PyExpr(base) + (d1 + d2)).value("us"), base + (n1 + n2))
    np.testing.assert_array_equal((PyExpr(base) + (d1 - d2)).value("us"), base + (n1 - n2))
    np.testing.assert_array_equal((d1 + PyExpr(base)).value("us"), base + n1)
    np.testing.assert_array_equal((PyExpr(a) - d2).value("us"), a - n2)
    present = ~np.isnat(n1)
    np.testing.assert_array_equal(
        ev((PyExpr(a[present]) - PyExpr(b[present])).cast("i64")), n1[present].astype(np.int64))
    # time-deltas order as numpy's where both are present; a missing left one is never greater
    i1, i2 = n1.astype(np.int64), n2.astype(np.int64)
    both = (i1 != NAT) & (i2 != NAT)
    for got, op in [(d1 > d2, np.greater), (d1 < d2, np.less), (d1 == d2, np.equal), (d1 <= d2, np.less_equal)]:
        np.testing.assert_array_equal(ev(got)[both], op(i1, i2)[both])
    gt = ev(d1 > d2)
    assert not gt[(i1 == NAT)].any() and gt[(i1 != NAT) & (i2 == NAT)].all()


def test_date_time_difference_needs_equal_shapes():
    a = np.array(["2020-01-01", "2021-01-01"], dtype="M8[us]")
    with pytest.raises(ValueError, match="incompatible shapes"):
        (PyExpr(a) - PyExpr(a[:1])).value()


@pytest.mark.parametrize("seed", range(3))
def test_date_time_comparisons_put_missing_first(seed):
    rs = np.random.default_rng(seed)
    a = us_stamps(rs, 40).reshape(5, 8)
    b = us_stamps(rs, 40).reshape(5, 8)
    b.ravel()[::3] = a.ravel()[::3]  # equal pairs, missing pairs among them
    # a missing date-time orders before every date-time and equals another missing one
    ops = [(lambda x, y: x < y), (lambda x, y: x <= y), (lambda x, y: x > y), (lambda x, y: x >= y),
           (lambda x, y: x == y), (lambda x, y: x != y)]
    for name, arr in layouts(a.view("M8[us]")).items():
        for op in ops:
            np.testing.assert_array_equal(ev(op(PyExpr(arr), PyExpr(b.view("M8[us]")))),
                                          op(arr.astype(np.int64), b), err_msg=name)
    row = PyExpr(a[0].view("M8[us]"))
    np.testing.assert_array_equal(ev(PyExpr(a.view("M8[us]")) < row), a < a[0])


# ------------------------------------------------------------ time-delta rules

@pytest.mark.parametrize(
    "rule, months, secs, nanos",
    [("", 0, 0, 0), ("1h30m", 0, 5400, 0), ("1y2mo", 14, 0, 0), ("1mo1d", 1, 86400, 0), ("-1d", 0, -86400, 0),
     ("-1ns", 0, -1, 999999999), ("1d-2h", 0, 79200, 0), ("+3w", 0, 1814400, 0), ("1500ms", 0, 1, 500000000),
     ("3000ms", 0, 3, 0), ("-3000ms", 0, -3, 0), ("1d1d", 0, 172800, 0), ("1y-12mo", 0, 0, 0)],
)
def test_time_delta_rules(rule, months, secs, nanos):
    assert str(vornix.timedelta(rule)).strip() == (
        f"ArrayOwned(TimeDelta {{ months: {months}, inner: Duration {{ secs: {secs}, nanos: {nanos} }} }})")


@pytest.mark.parametrize(
    "rule, message",
    [("1D", "unit: 'D' not supported"), ("1mon", "unit: 'mon' not supported"), ("1.5h", "expected a unit"),
     ("1 d", "expected a unit"), ("1é", "expected a unit"), ("1d 2h", "invalid digit"), ("15", "expected a unit"),
     ("9223372036854775807s", "out of bounds"), ("1" * 40 + "d", "too large")],
)
def test_malformed_time_delta_rules(rule, message):
    with pytest.raises(ValueError, match=message):
        vornix.timedelta(rule)


# ------------------------------------------------------------ time-window start indices

def trailing_starts(stamps, span):
    """The window of position i as the walk of the rule defines it: the start
    moves forward to the first position j with dt[i] < dt[j] + span (a missing
    date-time orders before every date-time)."""
    key = [None if x == NAT else int(x) for x in stamps]

    def ge(x, y):
        return (y is None) if x is None else (y is None or x >= y)

    out, start, anchor = [], 0, key[0] if key else None
    for i, t in enumerate(key):
        if ge(t, None if anchor is None else anchor + span):
            for j in range(start + 1, i + 1):
                anchor = key[j]
                if not ge(t, None if key[j] is None else key[j] + span):
                    start = j
                    break
        out.append(start)
    return out


RULES = {"1d": 86400 * 10**9, "3d": 3 * 86400 * 10**9, "2h": 7200 * 10**9, "90s": 90 * 10**9,
         "1500ms": 1500 * 10**6, "1ns": 1, "1w": 604800 * 10**9}


@pytest.mark.parametrize("seed", range(8))
def test_trailing_time_window_starts(seed):
    rs = np.random.default_rng(seed)
    base = np.datetime64("2000-01-01", "ns").astype(np.int64)
    for rule, span in RULES.items():
        n = int(rs.integers(0, 60))
        kind = seed % 4
        if kind == 0:  # ascending, random gaps
            c = base + np.cumsum(rs.exponential(span, n).astype(np.int64))
        elif kind == 1:  # long runs of equal stamps
            c = base + np.sort(rs.integers(0, 5, n)) * span
        elif kind == 2:  # missing values inside
            c = base + np.cumsum(rs.integers(0, 3 * span, n))
            c[rs.random(n) < 0.2] = NAT
        else:  # unsorted
            c = base + rs.integers(0, 10 * span, n)
        if seed >= 4 and kind in (0, 1):  # at the top of the nanosecond range
            c = c - c.max(initial=0) + np.iinfo(np.int64).max if n else c
        a = c.view("M8[ns]")
        want = trailing_starts(c, span)
        for name, arr in layouts(a).items():
            got = ev(PyExpr(arr)._get_time_rolling_idx(rule))
            assert got.dtype == np.uint64 and got.tolist() == want, (rule, kind, name)
        if kind in (0, 1) and n:
            s = pd.Series(np.arange(n, dtype=float), index=pd.DatetimeIndex(a))
            first = s.rolling(pd.Timedelta(span, "ns")).apply(lambda w: w[0], raw=True).astype(int)
            assert first.tolist() == want, rule


def test_trailing_starts_beyond_the_nanosecond_range():
    rs = np.random.default_rng(9)
    c = np.datetime64("3000-01-01", "us").astype(np.int64) + np.cumsum(rs.integers(0, 3 * 86400 * 10**6, 50))
    want = trailing_starts(c * 1000, 86400 * 10**9)
    assert ev(PyExpr(c.view("M8[us]"))._get_time_rolling_idx("1d")).tolist() == want


@pytest.mark.parametrize("seed", range(3))
def test_time_window_statistics_like_pandas(seed):
    rs = np.random.default_rng(seed)
    n = 150
    t = np.datetime64("2024-01-01", "ns") + np.cumsum(rs.choice([0, 3600, 7 * 3600, 86400, 3 * 86400], n) * 10**9).astype("m8[ns]")
    x = rs.normal(0, 10, n).round(3)
    x[rs.random(n) < 0.2] = np.nan
    starts = PyExpr(t)._get_time_rolling_idx("3d")
    r = pd.Series(x, index=pd.DatetimeIndex(t)).rolling("3D", min_periods=1)
    for name in ["mean", "sum", "std", "var", "min", "max"]:
        got = ev(getattr(PyExpr(x), f"_rolling_select_{name}")(starts))
        np.testing.assert_allclose(got, getattr(r, name)().values, rtol=1e-9, atol=1e-9, err_msg=name)


def shift_months(ns, k):
    if k == 0:
        return ns
    days, rest = divmod(ns, 86400 * 10**9)
    day = pydt.date(1970, 1, 1) + pydt.timedelta(days=days)
    y, m = divmod(day.year * 12 + day.month - 1 + k, 12)
    d = min(day.day, calendar.monthrange(y, m + 1)[1])
    return days_from_civil(y, m + 1, d) * 86400 * 10**9 + rest


def bucket_starts(stamps, months, exact):
    def trunc(ns):
        if ns is None:
            return None
        if months:
            day = pydt.date(1970, 1, 1) + pydt.timedelta(days=ns // (86400 * 10**9))
            k = (12 * day.year + day.month) % months
            ns = shift_months(ns, -k) if k else ns
            if not exact:
                return ns
        return ns - ns % exact

    def end(b):
        return None if b is None else shift_months(b, months) + exact

    out, start = [], 0
    key = [None if x == NAT else int(x) for x in stamps]
    bound = end(trunc(key[0]))
    for i, t in enumerate(key):
        if (bound is None) if t is None else (bound is None or t >= bound):
            bound, start = end(trunc(t)), i
        out.append(start)
    return out


@pytest.mark.parametrize("rule, months, exact", [("1d", 0, 86400 * 10**9), ("3h", 0, 3 * 3600 * 10**9), ("7us", 0, 7000),
                                                 ("1mo", 1, 0), ("3mo", 3, 0), ("1y", 12, 0),
                                                 ("1mo1d", 1, 86400 * 10**9), ("1500ms", 0, 1500 * 10**6)])
def test_bucket_time_window_starts(rule, months, exact):
    rs = np.random.default_rng(months * 31 + exact % 1000)
    span = exact or 30 * 86400 * 10**9
    for _ in range(20):
        n = int(rs.integers(1, 40))
        base = int(rs.integers(np.datetime64("1700-01-01", "ns").astype(np.int64), np.datetime64("2200-01-01", "ns").astype(np.int64)))
        c = base + np.cumsum(rs.integers(0, 2 * span // max(n // 4, 1) + 1, n))
        c[rs.random(n) < 0.15] = NAT
        got = ev(PyExpr(c.view("M8[ns]"))._get_time_rolling_idx(rule, "DS"))
        assert got.tolist() == bucket_starts(c, months, exact), rule


def test_time_window_start_examples():
    t = np.array(["2000-01-03T10:00", "2000-01-03T15:00", "2000-01-04T09:00", "2000-01-04T20:00", "2000-01-06T01:00"],
                 dtype="M8[ns]")
    assert ev(PyExpr(t)._get_time_rolling_idx("1d")).tolist() == [0, 0, 0, 2, 4]
    assert ev(PyExpr(t)._get_time_rolling_idx("1d", "duration_start")).tolist() == [0, 0, 2, 2, 4]
    days = lambda *d: np.array([f"2000-01-{x:02d}" for x in d], dtype="M8[ns]")
    lists = lambda e: [list(x) for x in e.cast("object").view]
    assert lists(PyExpr(days(3, 4, 6, 7))._get_time_rolling_offset_idx("2d", "1d")) == [[0], [0, 1], [1, 2], [2, 3]]
    assert lists(PyExpr(days(3, 4, 5, 6))._get_time_rolling_offset_idx("2d", "1d")) == [[0], [0, 1], [0, 1, 2], [1, 2, 3]]
    assert ev(PyExpr(days(3, 4)[:0])._get_time_rolling_offset_idx("2d", "1d")).shape == (0,)
    # time axes given as numbers (microseconds) or as text
    assert ev(PyExpr(np.array([0, 86400 * 10**6, 2 * 86400 * 10**6]))._get_time_rolling_idx("1d")).tolist() == [0, 1, 2]
    assert ev(PyExpr(["2020-01-01", "2020-01-02 00:00:00", "2020-01-02 12:00:00"])._get_time_rolling_idx("1d")).tolist() == [0, 1, 1]


@pytest.mark.parametrize(
    "call, error, message",
    [(lambda e: e._get_time_rolling_idx("1d", "start"), ValueError, "start_by method: start"),
     (lambda e: e._get_time_rolling_idx("0s"), ValueError, "positive"),
     (lambda e: e._get_time_rolling_idx("-1d"), ValueError, "positive"),
     (lambda e: e._get_time_rolling_idx("3D"), ValueError, "unit: 'D' not supported"),
     (lambda e: e._get_time_rolling_idx("1d", 3), TypeError, "start_by"),
     (lambda e: e._get_time_rolling_offset_idx("1d", "2d"), ValueError, "window >= offset"),
     (lambda e: e._get_time_rolling_offset_idx("2mo", "1mo").eval(), ValueError, "fixed time span"),
     (lambda e: e.reshape((1, 2))._get_time_rolling_idx("1d").eval(), ValueError, "incompatible shapes")],
)
def test_time_window_errors(call, error, message):
    e = PyExpr(np.array(["2000-01-03", "2000-01-04"], dtype="M8[ns]"))
    with pytest.raises(error, match=message):
        call(e)


@pytest.mark.parametrize("rule, exact", [("1500ms", 1500 * 10**6), ("7us", 7000), ("3d", 3 * 86400 * 10**9), ("90s", 90 * 10**9)])
@pytest.mark.parametrize("lo", [MIN_US, -5 * 10**17, -10**11, 10**17, MAX_US - 10**14])
def test_time_window_starts_across_the_whole_calendar(rule, exact, lo):
    # beyond the nanosecond range, and within one span of the epoch
    rs = np.random.default_rng(abs(lo) % 2**32 + exact % 1000)
    c = lo + np.cumsum(rs.integers(0, 2 * exact // 1000, 50))
    c = c[c <= MAX_US]
    e = PyExpr(c.view("M8[us]"))
    ns = [int(x) * 1000 for x in c]
    assert ev(e._get_time_rolling_idx(rule, "ds")).tolist() == bucket_starts(ns, 0, exact)
    assert ev(e._get_time_rolling_idx(rule)).tolist() == trailing_starts(ns, exact)


def test_strptime_days_across_the_calendar():
    # the ends of months, leap days and the turns of centuries and eras, with
    # years of every sign and size %Y reads (four digits, or a sign and up to
    # six), against numpy's days
    years = [1, 2, 3, 4, 99, 100, 101, 399, 400, 401, 1600, 1700, 1899, 1900, 1970, 2000, 2100, 2400, 9999,
             0, -1, -4, -100, -400, -401, -99999, -200000, -262143, -262144]
    years += np.random.default_rng(8).integers(-262144, 10000, 40).tolist()
    leap = [(y % 4 == 0 and y % 100 != 0) or y % 400 == 0 for y in years]
    month_days = [31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31]
    texts, yday_texts, want = [], [], []
    for y, lp in zip(years, leap):
        for m, d in [(1, 1), (1, 31), (2, 1), (2, 28), (2, 29), (3, 1), (6, 30), (12, 31), (4, 31)]:
            texts.append(f"{y:04d}-{m:02d}-{d:02d}")
            ok = d <= month_days[m - 1] + (m == 2 and lp)
            day = np.datetime64(f"{y:04d}-{m:02d}-01", "D") + np.timedelta64(d - 1, "D")
            want.append(day.astype("M8[ms]") if ok else np.datetime64("NaT", "ms"))
        for j in (1, 59, 60, 365, 366):
            yday_texts.append(f"{y:04d} {j:03d}")
    got = PyExpr(np.array(texts)).strptime("%Y-%m-%d").value("ms")
    np.testing.assert_array_equal(got, np.array(want, dtype="M8[ms]"))
    want_yday = [np.datetime64(f"{y:04d}-01-01", "D").astype("M8[ms]") + np.timedelta64(j - 1, "D")
                 if j <= 365 + lp else np.datetime64("NaT", "ms") for y, lp in zip(years, leap) for j in (1, 59, 60, 365, 366)]
    np.testing.assert_array_equal(PyExpr(np.array(yday_texts)).strptime("%Y %j").value("ms"),
                                  np.array(want_yday, dtype="M8[ms]"))
