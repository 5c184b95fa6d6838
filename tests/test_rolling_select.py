"""Rolling over windows given by start indices: the start indices of fixed
and time-span windows, the statistics over them (against pandas time-based
rolling and a window-by-window reference), and an expression evaluated on
every window."""
import warnings

import numpy as np
import pandas as pd
import pytest

from conftest import layouts
from oracles.rolling import from_starts
from vornix import PyExpr, context

STATS = ["sum", "mean", "var", "std", "min", "max"]
NS = np.datetime64(0, "ns")


def dt(*texts):
    return np.array(texts, dtype="datetime64[ns]")


def run(e):
    return e.eval().view


def starts_of(t, rule):
    # As int64: numpy uint64 arrays are not taken back as operands.
    return run(PyExpr(t)._get_time_rolling_idx(rule)).astype(np.int64)


def select(x, stat, starts, **kw):
    return run(getattr(PyExpr(x), "_rolling_select_" + stat)(starts, **kw))


def stamps(n, gap_s, seed, dup=0.0, start="2020-01-01"):
    """Irregular ascending time stamps (exponential gaps, some repeated)."""
    rng = np.random.default_rng(seed)
    gaps = (rng.exponential(gap_s, n) * 1e9).astype("int64") + 1
    gaps[rng.random(n) < dup] = 0
    return np.datetime64(start, "ns") + np.cumsum(gaps).astype("timedelta64[ns]")


def values(n, seed, nan=0.15, inf=0.0, dtype=np.float64):
    rng = np.random.default_rng(seed)
    x = rng.normal(size=n) * 10 + 3
    x[rng.random(n) < nan] = np.nan
    r = rng.random(n)
    x[r < inf / 2] = np.inf
    x[(r >= inf / 2) & (r < inf)] = -np.inf
    return x.astype(dtype)


def close(mine, ref, rtol=1e-9, atol=1e-9):
    np.testing.assert_allclose(np.asarray(mine, dtype=np.float64), ref, rtol=rtol, atol=atol, equal_nan=True)


# ------------------------------------------------------------ fixed windows


@pytest.mark.parametrize(
    "n, window, expected",
    [
        (6, 3, [0, 0, 0, 1, 2, 3]),
        (5, 3, [0, 0, 0, 1, 2]),
        (5, 5, [0] * 5),
        (5, 10, [0] * 5),
        (5, 0, [1, 2, 3, 4, 5]),
        (4, 1, [0, 1, 2, 3]),
        (0, 3, []),
    ],
)
def test_fixed_window_starts(n, window, expected):
    out = run(PyExpr(np.arange(float(n)))._get_fix_window_rolling_idx(window))
    assert out.dtype == np.uint64
    assert out.tolist() == expected


@pytest.mark.parametrize("window", [3, 3.0, np.array([3, 9]), PyExpr(np.array([3]))])
def test_fixed_window_from_any_value(window):
    assert run(PyExpr(np.arange(6.0))._get_fix_window_rolling_idx(window)).tolist() == [0, 0, 0, 1, 2, 3]


def test_fixed_window_leaves_the_window_expression_alone():
    w = PyExpr(np.array([2]), name="w")
    a = PyExpr(np.arange(4.0))._get_fix_window_rolling_idx(w)
    b = PyExpr(np.arange(6.0))._get_fix_window_rolling_idx(w)
    assert a.name == "w"
    assert run(a).tolist() == [0, 0, 1, 2]
    assert run(b).tolist() == [0, 0, 1, 2, 3, 4]
    assert run(w).tolist() == [2]


def test_fixed_window_counts_every_element():
    # The receiver's element count, not its first axis.
    out = run(PyExpr(np.zeros((2, 3), dtype=np.int32))._get_fix_window_rolling_idx(2))
    assert out.tolist() == [0, 0, 1, 2, 3, 4]


@pytest.mark.parametrize("window, message", [
    (np.ones((2, 2)), "IncompatibleShape"), (np.ones(0), "holds no value"),
    # a negative window had wrapped to a window over every row before; a fraction was cut
    (-1, "got -1"), (np.array([-2, 3]), "got -2"), (2.5, "got 2.5"), (np.nan, "got NaN"), (-np.inf, "got -inf"),
])
def test_fixed_window_bad_value(window, message):
    with pytest.raises(ValueError, match="^_get_fix_window_rolling_idx: .*" + message):
        run(PyExpr(np.arange(3.0))._get_fix_window_rolling_idx(window))


@pytest.mark.parametrize("stat", STATS)
@pytest.mark.parametrize("window", [1, 2, 7, 50])
def test_fixed_windows_match_pandas(stat, window):
    x = values(400, 1)
    starts = PyExpr(x)._get_fix_window_rolling_idx(window)
    ref = getattr(pd.Series(x).rolling(window, min_periods=1), stat)().to_numpy()
    close(select(x, stat, starts), ref)


# ------------------------------------------------------------ time windows


DAYS = dt("2020-01-01T10", "2020-01-01T15", "2020-01-02T09", "2020-01-02T20", "2020-01-04T01")


@pytest.mark.parametrize(
    "start_by, expected",
    [
        (None, [0, 0, 0, 2, 4]),
        ("full", [0, 0, 0, 2, 4]),
        ("FULL", [0, 0, 0, 2, 4]),
        ("ds", [0, 0, 2, 2, 4]),
        ("DS", [0, 0, 2, 2, 4]),
        ("DurationStart", [0, 0, 2, 2, 4]),
        ("duration_start", [0, 0, 2, 2, 4]),
    ],
)
def test_time_starts_modes(start_by, expected):
    e = PyExpr(DAYS)
    e = e._get_time_rolling_idx("1d") if start_by is None else e._get_time_rolling_idx("1d", start_by)
    out = run(e)
    assert out.dtype == np.uint64
    assert out.tolist() == expected


@pytest.mark.parametrize("start_by", ["start", "", "full "])
def test_time_starts_unknown_mode(start_by):
    with pytest.raises(ValueError, match="Not supported rolling by time start_by method: " + start_by.lower()):
        PyExpr(DAYS)._get_time_rolling_idx("1d", start_by)


def test_time_starts_mode_checked_before_duration():
    with pytest.raises(ValueError, match="start_by"):
        PyExpr(DAYS)._get_time_rolling_idx("1x", "start")


@pytest.mark.parametrize("duration", [1, None])
def test_time_starts_duration_must_be_text(duration):
    with pytest.raises(TypeError, match="duration"):
        PyExpr(DAYS)._get_time_rolling_idx(duration)


def test_time_starts_malformed_rule():
    with pytest.raises(ValueError, match="^_get_time_rolling_idx: unit: 'x' not supported"):
        PyExpr(DAYS)._get_time_rolling_idx("1x")


@pytest.mark.parametrize("duration", ["0d", "0s", "0mo", "-1d", "-2h"])
@pytest.mark.parametrize("start_by", ["full", "ds"])
def test_time_starts_need_a_positive_span(duration, start_by):
    # A zero span gives no window (and divides by zero in the bucket
    # truncation); a negative one ends before it starts.
    with pytest.raises(ValueError, match="positive"):
        PyExpr(DAYS)._get_time_rolling_idx(duration, start_by)


def test_time_starts_empty():
    assert run(PyExpr(dt())._get_time_rolling_idx("1d")).tolist() == []
    assert run(PyExpr(dt())._get_time_rolling_idx("1d", "ds")).tolist() == []


@pytest.mark.parametrize(
    "times, rule, start_by, expected",
    [
        # A missing date-time keeps the current start.
        (["2020-01-01", "NaT", "2020-01-01T01", "2020-01-03"], "1d", "full", [0, 0, 0, 3]),
        (["2020-01-01", "NaT", "2020-01-01T01", "2020-01-03"], "1d", "ds", [0, 0, 0, 3]),
        # A missing first one opens buckets until a present one starts one.
        (["NaT", "2020-01-01", "2020-01-01T05"], "1d", "ds", [0, 1, 1]),
        # Month buckets never move the truncated month: each opens a month on.
        (["2020-01-15", "2020-02-10", "2020-02-15", "2020-03-01", "2020-03-20"], "1mo", "ds", [0, 0, 2, 2, 4]),
        # Longer month buckets move back to a month whose 12 * year + month (January 1) they divide.
        (["2020-05-15", "2020-06-14", "2020-06-16"], "3mo", "ds", [0, 0, 2]),
        (["2020-05-15", "2020-12-14", "2020-12-16"], "1y", "ds", [0, 0, 2]),
        # A trailing window of one calendar month.
        (["2020-01-31", "2020-02-15", "2020-02-29", "2020-03-01", "2020-03-31"], "1mo", "full", [0, 0, 1, 1, 3]),
    ],
)
def test_time_starts_hand_cases(times, rule, start_by, expected):
    assert run(PyExpr(dt(*times))._get_time_rolling_idx(rule, start_by)).tolist() == expected


@pytest.mark.parametrize(
    "times, rule, start_by, expected",
    [
        # Windows that end past the calendar's last day take in every later date-time.
        (["262143-12-30T00", "262143-12-31T00", "262143-12-31T12"], "1d", "full", [0, 1, 1]),
        (["262143-12-30T00", "262143-12-31T00", "262143-12-31T12"], "1d", "ds", [0, 1, 1]),
        (["262143-11-15", "262143-12-14", "262143-12-16"], "1mo", "full", [0, 0, 1]),
        (["262143-11-15", "262143-12-14", "262143-12-16"], "1mo", "ds", [0, 0, 2]),
        (["262142-12-31T23:59:59", "262143-06-01", "262143-12-31T23:59:59"], "1y", "full", [0, 0, 1]),
    ],
)
def test_time_starts_at_the_end_of_the_calendar(times, rule, start_by, expected):
    t = np.array(times, dtype="M8[s]")
    assert run(PyExpr(t)._get_time_rolling_idx(rule, start_by)).tolist() == expected


def pandas_starts(t, rule):
    """The first position of pandas' window (t - rule, t] for every position."""
    pos = np.arange(len(t))
    s = pd.Series(pos, index=pd.DatetimeIndex(t)).rolling(rule).min()
    return s.to_numpy().astype(np.int64)


@pytest.mark.parametrize(
    "rule, pd_rule, gap, dup",
    [("3d", "3D", 3600 * 5, 0.0), ("1h", "1h", 300, 0.1), ("90m", "90min", 60, 0.3), ("45s", "45s", 20, 0.0),
     ("1ms", "1ms", 1e-4, 0.0), ("2w", "14D", 86400, 0.0)],
)
def test_time_starts_match_pandas(rule, pd_rule, gap, dup):
    t = stamps(3000, gap, seed=5, dup=dup)
    mine = run(PyExpr(t)._get_time_rolling_idx(rule))
    np.testing.assert_array_equal(mine.astype(np.int64), pandas_starts(t, pd_rule))


@pytest.mark.parametrize(
    "rule, offset",
    [("1mo", pd.DateOffset(months=1)), ("2mo", pd.DateOffset(months=2)), ("1y", pd.DateOffset(years=1)),
     ("1mo3d", pd.DateOffset(months=1, days=3)), ("1y12h", pd.DateOffset(years=1, hours=12))],
)
def test_calendar_starts_add_the_span_forward(rule, offset):
    # pandas' rolling takes no calendar spans: a row j stays in the window of
    # row i while t[j] + span is later than t[i], the span added as pandas
    # adds a DateOffset (month ends clamp); days near the ends of months.
    rng = np.random.default_rng(len(rule))
    days = np.sort(rng.choice(np.r_[np.arange(-1, 2), np.arange(27, 32)], 400) + 30 * rng.integers(0, 40, 400))
    t = np.datetime64("1968-12-01", "ns") + (days * 86400 + rng.integers(0, 3, 400) * 43200).astype("timedelta64[s]")
    t = np.sort(t)
    ends = (pd.DatetimeIndex(t) + offset).asi8
    ref = [int(np.argmax(ends > ti)) for ti in t.astype(np.int64)]
    np.testing.assert_array_equal(run(PyExpr(t)._get_time_rolling_idx(rule)).astype(np.int64), ref)


@pytest.mark.parametrize(
    "rule, pd_rule, start",
    [("1d", "1D", "2020-01-01"), ("6h", "6h", "1969-12-25"), ("1d", "1D", "1969-12-29"), ("7m", "7min", "1970-01-01"),
     ("1d", "1D", "1900-03-01")],
)
def test_bucket_starts_match_pandas_floor(rule, pd_rule, start):
    # Buckets of a fixed span are the runs of equal floor(t, span), also on
    # both sides of 1970 and within one span of it.
    t = stamps(2000, 1800 if rule != "7m" else 30, seed=6, dup=0.05, start=start)
    floor = pd.DatetimeIndex(t).floor(pd_rule).asi8
    first = np.r_[True, floor[1:] != floor[:-1]]
    ref = np.maximum.accumulate(np.where(first, np.arange(len(t)), 0))
    mine = run(PyExpr(t)._get_time_rolling_idx(rule, "ds"))
    np.testing.assert_array_equal(mine.astype(np.int64), ref)


@pytest.mark.parametrize(
    "times, expected",
    [
        (["1969-12-31T23:59:59", "1970-01-01T00:00:01", "1970-01-01T23:00"], [0, 1, 1]),
        (["1970-01-01T00:00", "1970-01-01T12:00", "1970-01-02T00:00"], [0, 0, 2]),
        (["1969-12-30T01:00", "1969-12-30T23:00", "1969-12-31T00:00"], [0, 0, 2]),
    ],
)
def test_buckets_next_to_1970(times, expected):
    assert run(PyExpr(dt(*times))._get_time_rolling_idx("1d", "ds")).tolist() == expected


def month_end_stamps(seed):
    """Stamps crowded around ends of months and leap days, with repeats."""
    rng = np.random.default_rng(seed)
    ends = pd.date_range("1999-11-01", "2025-03-31", freq="ME").to_numpy().astype("M8[ns]")
    ends = np.concatenate([ends, dt("2000-02-29", "2020-02-29", "2024-02-29", "1900-02-28")])
    jitter = rng.integers(-3 * 86400, 3 * 86400, (len(ends), 4)) * 10**9 + rng.integers(0, 10**9, (len(ends), 4))
    t = np.sort((ends[:, None] + jitter.astype("timedelta64[ns]")).ravel())
    return np.repeat(t, rng.integers(1, 3, len(t)))  # windows over duplicates


@pytest.mark.parametrize("rule, months, days", [("1mo", 1, 0), ("2mo3d", 2, 3), ("1y", 12, 0)])
def test_month_windows_match_calendar_reference(rule, months, days):
    # t[j] + months (the day clamped to the month's end) + days > t[i]
    t = month_end_stamps(21)
    bound = pd.DatetimeIndex(t) + pd.DateOffset(months=months) + pd.Timedelta(days=days)
    b = bound.asi8
    ref = [int(np.argmax(b > x)) for x in t.astype(np.int64)]
    assert run(PyExpr(t)._get_time_rolling_idx(rule)).tolist() == ref


@pytest.mark.parametrize("rule, span_ns", [("3d", 3 * 86400 * 10**9), ("1d7ns", 86400 * 10**9 + 7), ("1s", 10**9),
                                           ("13ms", 13 * 10**6), ("1ns", 1)])
def test_fixed_windows_match_exact_reference(rule, span_ns):
    # t[i] - t[j] < span, in exact integers; stamps before and after 1970, with repeats
    for t in (month_end_stamps(22), stamps(3000, 1e-3, seed=23, dup=0.2, start="1969-12-31T23:59:59"),
              stamps(3000, 1e-9 * 3, seed=24, dup=0.3, start="1969-12-31T23:59:59.9999999")):
        ns = t.astype(np.int64)
        ref = np.searchsorted(ns, ns - span_ns, side="right")
        np.testing.assert_array_equal(run(PyExpr(t)._get_time_rolling_idx(rule)).astype(np.int64), ref)


def forward_starts(secs, span):
    """The trailing starts of any series: the start moves forward until t[i] < t[j] + span."""
    start, out = 0, []
    for i, x in enumerate(secs):
        if not x < secs[start] + span:
            start = next((j for j in range(start + 1, i + 1) if x < secs[j] + span), start)
        out.append(start)
    return out


@pytest.mark.parametrize("case", ["past 2262", "before 1678", "steps back at the end", "steps back early"])
@pytest.mark.parametrize("rule, span_s", [("3d", 3 * 86400), ("1s", 1), ("400d", 400 * 86400)])
def test_fixed_windows_of_any_series_match_reference(case, rule, span_s):
    # Date-times whose nanoseconds overflow 64 bits, and series that are
    # ascending but for one step back, give the starts of the general rule.
    rng = np.random.default_rng(26)
    gaps = rng.choice([0, 1, 2, 3600, 86400, 86400 * 5], size=1500, p=[0.1, 0.2, 0.1, 0.3, 0.25, 0.05])
    base = {"past 2262": "2250-01-01", "before 1678": "1500-06-01"}.get(case, "2020-01-01")
    secs = np.datetime64(base, "s").astype(np.int64) + np.cumsum(gaps)
    if case == "steps back at the end":
        secs[-1] = secs[0]
    elif case == "steps back early":
        secs[3] = secs[0] - 10
    t = secs.astype("datetime64[s]")
    mine = run(PyExpr(t)._get_time_rolling_idx(rule)).astype(np.int64)
    assert mine.tolist() == forward_starts(secs.tolist(), span_s)


@pytest.mark.parametrize("rule, pd_rule", [("1s", "1s"), ("3s", "3s"), ("250ms", "250ms"), ("3us", "3us")])
def test_bucket_starts_of_seconds_and_fractions_match_pandas_floor(rule, pd_rule):
    t = stamps(2000, 0.4, seed=25, dup=0.05, start="1969-12-31T23:50")
    floor = pd.DatetimeIndex(t).floor(pd_rule).asi8
    first = np.r_[True, floor[1:] != floor[:-1]]
    ref = np.maximum.accumulate(np.where(first, np.arange(len(t)), 0))
    np.testing.assert_array_equal(run(PyExpr(t)._get_time_rolling_idx(rule, "ds")).astype(np.int64), ref)


@pytest.mark.parametrize("unit", ["ns", "us", "ms", "s"])
def test_time_starts_and_lists_ignore_the_layout_of_the_dates(unit):
    # with repeats, a step back and missing stamps, on both sides of 1970
    t = stamps(400, 1800, seed=27, dup=0.2, start="1969-12-31T12").astype(f"M8[{unit}]")
    t[50] = t[10]
    t[np.random.default_rng(27).random(len(t)) < 0.05] = np.datetime64("NaT", unit)
    ref = [run(PyExpr(t)._get_time_rolling_idx("3h", by)).tolist() for by in ("full", "ds")]
    ref.append(lists(t, "3h", "1h"))
    for name, a in layouts(t).items():
        got = [run(PyExpr(a)._get_time_rolling_idx("3h", by)).tolist() for by in ("full", "ds")]
        got.append(lists(a, "3h", "1h"))
        assert got == ref, name


# ------------------------------------------------------------ offset lists


def lists(t, window, offset):
    return run(PyExpr(t)._get_time_rolling_offset_idx(window, offset).cast("object")).tolist()


@pytest.mark.parametrize(
    "days, expected",
    [
        ([0, 1, 3, 4], [[0], [0, 1], [1, 2], [2, 3]]),
        ([0, 1, 2, 3], [[0], [0, 1], [0, 1, 2], [1, 2, 3]]),
        ([0], [[0]]),
    ],
)
def test_offset_lists_hand_cases(days, expected):
    t = np.datetime64("2020-01-01", "ns") + np.array(days, dtype="timedelta64[D]")
    assert lists(t, "2d", "1d") == expected


@pytest.mark.parametrize(
    "times, expected",
    [
        # a missing date-time lies no whole number of offsets from anything
        (["2020-01-01", "NaT", "2020-01-02", "2020-01-03"], [[0], [1], [0, 2], [0, 2, 3]]),
        (["NaT", "NaT"], [[0], [1]]),
        # off the grid of whole offsets: only the stamps a whole day apart
        (["2020-01-01T00", "2020-01-01T12", "2020-01-02T00", "2020-01-03T00"], [[0], [1], [0, 2], [0, 2, 3]]),
    ],
)
def test_offset_lists_of_missing_and_uneven_stamps(times, expected):
    assert lists(dt(*times), "2d", "1d") == expected


def test_offset_lists_at_the_end_of_the_calendar():
    t = np.array(["262143-12-31T10", "262143-12-31T11", "262143-12-31T12"], dtype="M8[s]")
    assert lists(t, "2d", "1h") == [[0], [0, 1], [0, 1, 2]]


def test_offset_lists_empty():
    assert run(PyExpr(dt())._get_time_rolling_offset_idx("2d", "1d")).tolist() == []


def test_offset_lists_match_reference():
    rng = np.random.default_rng(8)
    minutes = np.sort(rng.choice(3000, 600, replace=False))  # unique stamps on a 1-minute grid
    t = np.datetime64("2021-03-01", "ns") + minutes.astype("timedelta64[m]")
    got = lists(t, "1h", "15m")
    d = (t.astype(np.int64) // 60_000_000_000).tolist()
    for j in range(len(t)):
        ref = [i for i in range(j) if (d[j] - d[i]) % 15 == 0 and d[j] - d[i] <= 60] + [j]
        assert got[j] == ref, j


def test_offset_window_at_least_offset():
    t = dt("2020-01-01", "2020-01-02")
    with pytest.raises(ValueError, match="window >= offset"):
        PyExpr(t)._get_time_rolling_offset_idx("1h", "2h")
    assert lists(t, "1d", "1d") == [[0], [0, 1]]


@pytest.mark.parametrize("window, offset", [("2mo", "1mo"), ("1y", "1mo"), ("2d", "0d"), ("0s", "0s"), ("1d", "-1h")])
def test_offset_lists_need_fixed_positive_spans(window, offset):
    # Months have no fixed length to divide by, a zero span divides by zero.
    with pytest.raises(ValueError):
        PyExpr(dt("2020-01-01"))._get_time_rolling_offset_idx(window, offset)


# ------------------------------------------------------------ statistics


@pytest.mark.parametrize("stat", STATS + ["umin", "umax"])
@pytest.mark.parametrize("rule, pd_rule, gap", [("3d", "3D", 3600 * 5), ("1h", "1h", 120), ("10s", "10s", 30)])
def test_time_rolling_matches_pandas(stat, rule, pd_rule, gap):
    t = stamps(5000, gap, seed=11, dup=0.05)
    x = values(len(t), 12, nan=0.2)
    s = pd.Series(x, index=pd.DatetimeIndex(t))
    ref = getattr(s.rolling(pd_rule), stat.lstrip("u"))().to_numpy()
    starts = PyExpr(t)._get_time_rolling_idx(rule)
    close(select(x, stat, starts), ref)


@pytest.mark.parametrize("stat", STATS)
def test_time_rolling_with_infinities(stat):
    t = stamps(2000, 600, seed=13)
    x = values(len(t), 14, nan=0.1, inf=0.02)
    starts = starts_of(t, "2h")
    close(select(x, stat, starts), from_starts(stat, x, starts))


@pytest.mark.parametrize("stat", STATS)
@pytest.mark.parametrize("dtype", [np.float32, np.int32, np.int64, "usize"])
def test_element_types_match_from_starts(stat, dtype):
    t = stamps(1500, 600, seed=15)
    starts = starts_of(t, "4h")
    if dtype == np.float32:
        x = values(len(t), 16, nan=0.2, dtype=np.float32)
        e = PyExpr(x)
        rtol = 1e-5
    else:
        x = np.random.default_rng(16).integers(0, 1000, len(t))
        e = PyExpr(x.astype(np.int64)).cast("usize") if dtype == "usize" else PyExpr(x.astype(dtype))
        rtol = 1e-9
    out = run(getattr(e, "_rolling_select_" + stat)(starts))
    want = {"mean": np.float64, "var": np.float64, "std": np.float64}.get(stat, np.uint64 if dtype == "usize" else dtype)
    assert out.dtype == want
    close(out, from_starts(stat, x, starts), rtol=rtol, atol=1e-6 if dtype == np.float32 else 1e-9)


@pytest.mark.parametrize("stat", ["var", "std"])
def test_spread_of_far_finite_values_is_infinite(stat):
    # squared deviations of 1e200 overflow: every window holding it has an
    # infinite spread, those after it their own; an infinity still gives NaN
    x = np.array([1.0, 2, 3, 1e200, 5, 3, 2, 4, np.inf, 6, 7, -1e200, 1, 2])
    starts = np.maximum(np.arange(len(x)) - 2, 0)
    with np.errstate(over="ignore", invalid="ignore"):
        want = from_starts(stat, x, starts)
    assert np.isinf(want[3:6]).all() and np.isnan(want[8:11]).all()
    close(select(x, stat, starts), want)


def far_values_case(case):
    """Values near 100 with far ones (1e12 to 1e15) that enter windows and
    leave them, and start indices: a window that opens on a far value after
    a gap in time, trailing windows of 50 positions, and random ascending
    starts."""
    rng = np.random.default_rng(30)
    n = 3000
    x = 100 + rng.normal(size=n)
    x[rng.random(n) < 0.1] = np.nan
    if case == "opens on a far value":
        secs = np.arange(n) * 1.0
        secs[1000:] += 1000  # a gap: the window of position 1000 starts there
        x[1000] = 1e12
        t = np.datetime64("2024-01-01", "ns") + (secs * 1e9).astype("timedelta64[ns]")
        return x, starts_of(t, "60s")
    x[1000:1003] = 1e15
    x[2000] = -3e13
    if case == "trailing":
        return x, np.maximum(np.arange(n) - 50, 0)
    return x, np.sort(rng.integers(0, n, n))


@pytest.mark.parametrize("stat", ["var", "std"])
@pytest.mark.parametrize("case", ["opens on a far value", "trailing", "random"])
def test_spread_after_far_values_have_left(stat, case):
    # Once a far value has left, the spread of what stays is as exact as in a
    # window summed afresh: its square left no rounding behind, and no centre
    # taken from it cancels the digits of the rest.
    x, starts = far_values_case(case)
    with np.errstate(over="ignore", invalid="ignore"):
        want = from_starts(stat, x, starts)
    for stable in (False, True):
        close(select(x, stat, starts, stable=stable), want, rtol=1e-9, atol=0)


@pytest.mark.parametrize("window", [None, 1000, 30000])
def test_spread_of_values_one_unit_in_the_last_place_apart(window):
    # Prices that differ in their last bit only: every window's variance is
    # that of its counts of the two values, exactly, also in long windows
    # (their mean lies between two doubles; expanding windows when None).
    r = np.random.default_rng(33)
    n = 100_000
    lo, hi = 100.1, np.nextafter(100.1, 200)
    x = np.where(r.random(n) < 0.01, hi, lo)
    starts = np.zeros(n, dtype=np.int64) if window is None else np.maximum(np.arange(n) - window + 1, 0)
    ones = np.concatenate([[0], np.cumsum(x == hi)])
    b = (ones[1:] - ones[starts]).astype(float)  # the higher values in each window
    k = np.arange(n) - starts + 1.0
    with np.errstate(invalid="ignore", divide="ignore"):
        want = np.where(k > 1, b * (k - b) / (k * (k - 1)) * (hi - lo) ** 2, np.nan)
    close(select(x, "var", starts), want, rtol=1e-9, atol=0)


def random_starts(n, seed):
    """Start indices of every shape: moving back, beyond their position, repeated."""
    rng = np.random.default_rng(seed)
    a = np.sort(rng.integers(0, n, n))
    a[rng.random(n) < 0.05] = 0
    jumps = rng.random(n) < 0.05
    a[jumps] = rng.integers(0, n + 10, jumps.sum())
    return a.astype(np.int64)


@pytest.mark.parametrize("stat", STATS + ["umin", "umax"])
@pytest.mark.parametrize("seed", [0, 1])
def test_any_start_indices_match_from_starts(stat, seed):
    x = values(700, 20 + seed, nan=0.3, inf=0.01)
    starts = random_starts(len(x), seed)
    close(select(x, stat, starts), from_starts(stat.lstrip("u"), x, starts))


@pytest.mark.parametrize("stat", STATS)
def test_layouts_and_stable_give_identical_bits(stat):
    t = stamps(800, 900, seed=21)
    x = values(len(t), 22, nan=0.2, inf=0.01)
    starts = PyExpr(t)._get_time_rolling_idx("6h")
    base = select(x, stat, starts)
    for name, a in layouts(x).items():
        np.testing.assert_array_equal(select(a, stat, starts), base, err_msg=name)
        if stat in ("sum", "mean", "var", "std"):
            np.testing.assert_array_equal(select(a, stat, starts, stable=True), base, err_msg=name)


@pytest.mark.parametrize("stat", STATS + ["umin", "umax"])
def test_nullable_floats_as_plain(stat):
    # Missing cells count as NaN does: the same windows, the same bits.
    t = stamps(1000, 600, seed=23)
    x = values(len(t), 24, nan=0.3, inf=0.01)
    starts = PyExpr(t)._get_time_rolling_idx("3h")
    opt = getattr(PyExpr(x).cast("option<f64>"), "_rolling_select_" + stat)(starts)
    opt.eval()
    assert opt.dtype == ("F64" if stat in ("mean", "var", "std") else "OptF64")
    np.testing.assert_array_equal(run(opt.cast("f64")), select(x, stat, starts))


@pytest.mark.parametrize("stat", STATS + ["umin", "umax"])
def test_nullable_single_floats_as_plain(stat):
    # A pandas Float32 column (missing: None) gives the bits of the F32 array
    # with NaN in its holes, in the nullable type where the statistic keeps
    # the input's.
    t = stamps(1000, 600, seed=27)
    x = values(len(t), 28, nan=0.3, inf=0.01, dtype=np.float32)
    starts = PyExpr(t)._get_time_rolling_idx("3h")
    opt = getattr(PyExpr(pd.Series(x, dtype="Float32")), "_rolling_select_" + stat)(starts)
    opt.eval()
    assert opt.dtype == ("F64" if stat in ("mean", "var", "std") else "OptF32")
    got = np.asarray(opt.value(), dtype=np.float64)
    np.testing.assert_array_equal(got, np.asarray(select(x, stat, starts), dtype=np.float64))


@pytest.mark.parametrize("stat", STATS + ["umin", "umax"])
def test_nullable_integers(stat):
    # None cells do not count; the others are the integers they hold.
    rng = np.random.default_rng(25)
    ints = rng.integers(-1000, 1000, 600)
    holes = rng.random(600) < 0.3
    starts = random_starts(600, 26)
    e = PyExpr([None if h else int(v) for v, h in zip(ints, holes)])
    out = getattr(e, "_rolling_select_" + stat)(starts)
    out.eval()
    assert out.dtype == ("F64" if stat in ("mean", "var", "std") else "OptI64")
    x = np.where(holes, np.nan, ints.astype(np.float64))
    close(run(out.cast("f64")), from_starts(stat.lstrip("u"), x, starts))


@pytest.mark.parametrize("roll_start", [[0, 0, 1, 2], np.array([0, 0, 1, 2]), np.array([0.0, 0.0, 1.0, 2.0]),
                                        PyExpr(np.array([0, 0, 1, 2], dtype=np.int32))])
def test_start_indices_from_any_value(roll_start):
    assert select(np.array([3.0, 1.0, 2.0, 5.0]), "min", roll_start).tolist() == [3, 1, 1, 2]


@pytest.mark.parametrize(
    "x, starts, stat, expected",
    [
        ([1, np.nan, 3, 4], [0, 0, 0, 1], "sum", [1, 1, 4, 7]),
        ([1, np.nan, 3, 4], [0, 0, 0, 1], "mean", [1, 1, 2, 3.5]),
        ([np.nan, np.nan, 5], [0, 0, 0], "sum", [np.nan, np.nan, 5]),
        ([np.nan, np.nan, 5], [0, 0, 0], "mean", [np.nan, np.nan, 5]),
        ([3, 1, 2, 5], [0, 0, 1, 2], "min", [3, 1, 1, 2]),
        ([3, 1, 2, 5], [0, 0, 1, 2], "max", [3, 3, 2, 5]),
        ([3, 3, 1, 1, 2], [0] * 5, "umin", [3, 3, 1, 1, 1]),
        ([3, 3, 1, 1, 2], [0] * 5, "umax", [3, 3, 3, 3, 3]),
        # Fewer than two values have no sample variance, whatever they are.
        ([1, 2, 3, 4], [0] * 4, "var", [np.nan, 0.5, 1, 1.6666666666666667]),
        ([1, 2, 3, 4], [0] * 4, "std", [np.nan, 0.7071067811865476, 1, 1.2909944487358056]),
        ([5, np.nan, 6], [0, 1, 2], "var", [np.nan, np.nan, np.nan]),
        ([np.nan, 2, np.nan], [0, 0, 0], "var", [np.nan, np.nan, np.nan]),
        # No floor below which a spread counts as none.
        ([0, 2.0**-24], [0, 0], "var", [np.nan, 2.0**-49]),
        ([1e9, 1e9 + 1, 1e9 + 2], [0, 0, 0], "var", [np.nan, 0.5, 1]),
        ([1e8 + 0.1] * 3, [0, 0, 0], "var", [np.nan, 0, 0]),
        ([1e8 + 0.1] * 3, [0, 0, 0], "std", [np.nan, 0, 0]),
        ([np.inf, 1, 2], [0, 0, 0], "var", [np.nan, np.nan, np.nan]),
        ([np.inf, 1, 2, 3], [0, 0, 1, 1], "var", [np.nan, np.nan, 0.5, 1]),
        # Infinities are values: no start value stands in for "none yet".
        ([np.inf, np.inf], [0, 0], "min", [np.inf, np.inf]),
        ([-np.inf, -np.inf], [0, 0], "max", [-np.inf, -np.inf]),
        ([np.inf, np.nan], [0, 0], "umin", [np.inf, np.inf]),
        ([1.7976931348623157e308, np.nan], [0, 0], "min", [1.7976931348623157e308] * 2),
        ([np.nan, np.nan], [0, 0], "min", [np.nan, np.nan]),
        ([np.nan, 4, np.nan], [0, 0, 0], "max", [np.nan, 4, 4]),
        # An infinity leaving the window leaves a finite sum behind.
        ([np.inf, 1, 2], [0, 0, 1], "sum", [np.inf, np.inf, 3]),
        ([np.inf, -np.inf, 2], [0, 0, 1], "sum", [np.inf, np.nan, -np.inf]),
        # An overflow is the window's own only while its values stay in it.
        ([1e308, 1e308, 1, 2], [0, 0, 2, 2], "sum", [1e308, np.inf, 1, 3]),
        ([1e308, 1e308, 1e308, 1, 2], [0, 0, 1, 2, 3], "sum", [1e308, np.inf, np.inf, 1e308, 3]),
        # A start beyond its position is the position alone.
        ([1, 2, 3], [9, 9, 9], "sum", [1, 2, 3]),
        ([1, 2, 3], [0, 7, 0], "sum", [1, 2, 6]),
        ([4, np.nan, 6], [5, 5, 5], "max", [4, np.nan, 6]),
    ],
)
def test_hand_cases(x, starts, stat, expected):
    np.testing.assert_array_equal(select(np.array(x, dtype=np.float64), stat, starts), np.array(expected))


@pytest.mark.parametrize(
    "x, dtype, starts, stat, expected",
    [
        # Integer sums wrap in their type; the mean is that of the true sum.
        ([2**31 - 1, 1], np.int32, [0, 0], "sum", [2**31 - 1, -(2**31)]),
        ([2**31 - 1, 1], np.int32, [0, 0], "mean", [2**31 - 1, 2**30]),
        ([2**62, 2**62, 2**62], np.int64, [0, 0, 0], "mean", [2**62, 2**62, 2**62]),
        ([5, -3, 9], np.int32, [0, 0, 0], "min", [5, -3, -3]),
        ([5, -3, 9], np.int32, [0, 0, 0], "max", [5, 5, 9]),
        ([5, 1, 4], np.int64, [0, 0, 1], "umin", [5, 1, 1]),
        ([5, 1, 4], np.int64, [0, 0, 1], "umax", [5, 5, 4]),
        # A type's extreme values are values like any other.
        ([2**31 - 1] * 2, np.int32, [0, 0], "min", [2**31 - 1] * 2),
        ([-(2**63)] * 2, np.int64, [0, 0], "max", [-(2**63)] * 2),
        ([7, 7, 7], np.int64, [0, 0, 0], "var", [np.nan, 0, 0]),
        ([2, 4, 9], np.int64, [0, 0, 0], "var", [np.nan, 2, 13]),
    ],
)
def test_integer_hand_cases(x, dtype, starts, stat, expected):
    out = select(np.array(x, dtype=dtype), stat, starts)
    np.testing.assert_array_equal(out, np.array(expected, dtype=out.dtype))


def test_usize_cases():
    zeros = PyExpr(np.zeros(3, dtype=np.int64)).cast("usize")
    assert run(zeros._rolling_select_max([0, 0, 0])).tolist() == [0, 0, 0]
    big = PyExpr(np.array([2.0**63, 2.0**63 + 4096])).cast("usize")
    out = run(big._rolling_select_mean([0, 0]))
    assert out.tolist() == [2.0**63, 2.0**63 + 2048]


@pytest.mark.parametrize("stat", STATS + ["umin", "umax"])
def test_empty_and_scalar_inputs(stat):
    out = select(np.zeros(0, dtype=np.int32), stat, np.zeros(0))
    assert out.shape == (0,)
    assert out.dtype == (np.float64 if stat in ("mean", "var", "std") else np.int32)
    assert select(np.float64(2.5), stat, [0]).shape == (1,)


@pytest.mark.parametrize("stat", STATS + ["umin", "umax"])
def test_statistic_errors(stat):
    with pytest.raises(ValueError, match=r"arr.len\(\) != roll_start.len\(\): 5 != 4"):
        select(np.arange(5.0), stat, [0, 0, 0, 0])
    # The lengths are checked before the element type.
    with pytest.raises(ValueError, match="3 != 2"):
        select(np.array([True, False, True]), stat, [0, 0])
    with pytest.raises(TypeError, match="Not supported dtype"):
        select(np.array([True, False]), stat, [0, 0])
    with pytest.raises(ValueError):
        select(np.ones((2, 3)), stat, np.zeros(6))
    with pytest.raises(ValueError):
        select(np.ones(4), stat, np.zeros((2, 2)))


@pytest.mark.parametrize("stable", [0, 1, None, "yes"])
def test_stable_must_be_bool(stable):
    with pytest.raises(TypeError, match="stable"):
        PyExpr(np.ones(2))._rolling_select_mean([0, 0], stable=stable)


# ------------------------------------------------------------ per-window expressions


def apply(x, agg, starts, others=None, name="x"):
    e = PyExpr(x, name=name)
    return run(e.rolling_apply_with_start(agg, starts, others))


def test_apply_matches_pandas_apply():
    t = stamps(600, 1200, seed=30)
    x = values(len(t), 31, nan=0.2)
    s = pd.Series(x, index=pd.DatetimeIndex(t))
    starts = PyExpr(t)._get_time_rolling_idx("4h")
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)
        for agg, f in [(context("x").mean(), np.nanmean), (context("x").max() - context("x").min(),
                                                             lambda w: np.nanmax(w) - np.nanmin(w))]:
            close(apply(x, agg, starts), s.rolling("4h").apply(f, raw=True).to_numpy())


def test_apply_with_others():
    rng = np.random.default_rng(32)
    x, y = rng.normal(size=300), rng.normal(size=320)  # a longer other: only its first part is seen
    starts = random_starts(300, 3)
    got = apply(x, (context("x") * context("y")).sum(), starts, [PyExpr(y, name="y")])
    ref = [np.sum(x[min(s, i) : i + 1] * y[min(s, i) : i + 1]) for i, s in enumerate(starts)]
    close(got, ref)


def test_apply_flattens_window_results():
    got = apply(np.array([1.0, 2.0, 3.0]), context("x"), [0, 0, 1])
    assert got.tolist() == [1, 1, 2, 2, 3]


def test_apply_layouts_and_scalar_receiver():
    x = values(200, 33, nan=0.2)
    y = values(200, 34, nan=0.0)
    starts = random_starts(200, 4)
    agg = (context("x") - context("y")).max()
    base = apply(x, agg, starts, [PyExpr(y, name="y")])
    for name, a in layouts(x).items():
        for name_y, b in layouts(y).items():
            np.testing.assert_array_equal(apply(a, agg, starts, [PyExpr(b, name="y")]), base, err_msg=name + name_y)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)  # all-NaN windows
        close(base, [np.nanmax(x[min(s, i) : i + 1] - y[min(s, i) : i + 1]) for i, s in enumerate(starts)])
    assert apply(np.float64(2.5), context("x").sum(), np.int64(0)).tolist() == [2.5]


def nested_differences(c, levels):
    e = c("x").max()
    for k in range(levels):
        e = c("x").min() * (k + 1) - e
    return e


def shared_operand(c):
    low = c("x").min()
    return (low - low) + c("x").max() - low


# Templates whose operations read operands that read the window themselves,
# as a function of how a column is read: through the context, or as the
# window's own values.
OPERAND_TEMPLATES = {
    "max - min": lambda c: c("x").max() - c("x").min(),
    "squared deviations": lambda c: ((c("x") - c("x").mean()) * (c("x") - c("x").mean())).sum(),
    "operand of an operand": lambda c: c("x").max() - (c("y").min() * 2 + c("x").mean()),
    "two columns": lambda c: c("x").sum() / c("y").std(),
    "levels past the few read ahead": lambda c: nested_differences(c, 7),
    "one operand read three times": shared_operand,
    "operand over plain data": lambda c: c("x").max() - PyExpr(np.arange(4.0)).sum(),
    "bare column operand": lambda c: (c("x").mean() - c("y")).max(),
}


@pytest.mark.parametrize("case", list(OPERAND_TEMPLATES))
def test_apply_templates_reading_the_window_in_their_operands(case):
    make = OPERAND_TEMPLATES[case]
    x, y = values(120, 35, nan=0.1), values(120, 36, nan=0.1)
    starts = random_starts(120, 5)
    got = apply(x, make(context), starts, [PyExpr(y, name="y")])
    for i, st in enumerate(starts):
        window = {"x": x[min(st, i) : i + 1], "y": y[min(st, i) : i + 1]}
        want = run(make(lambda name: PyExpr(window[name])))
        np.testing.assert_array_equal(got[i], want, err_msg=f"window {i}")


@pytest.mark.parametrize("template", [
    context("x").max() - context("nope").max(),
    context("x").max() - (context("x").min() - context("nope").sum()),
    context("nope").max() - context("x").min(),
])
def test_apply_operand_failures_name_the_operation(template):
    with pytest.raises(ValueError, match="Column nope doesn't exist"):
        apply(np.arange(5.0), template, [0, 0, 1, 1, 2])


# Per-window results of every kind the gatherer meets: numbers, booleans and
# date-times (gathered as bytes), text (typed), each as one value per window
# or flattened.
GATHERED = {
    "f64 sum": lambda e: e.sum(),
    "i64 sum": lambda e: e.cast("i64").sum(),
    "f64": lambda e: e,
    "f32": lambda e: e.cast("f32"),
    "i64": lambda e: e.cast("i64"),
    "i32": lambda e: e.cast("i32"),
    "usize": lambda e: e.cast("usize"),
    "bool": lambda e: e.is_nan(),
    "datetime": lambda e: e.cast("i64").cast("datetime"),
    "str": lambda e: e.cast("str"),
}


@pytest.mark.parametrize("case", list(GATHERED))
def test_apply_gathers_every_result_type(case):
    make = GATHERED[case]
    x = np.array([1.5, 2.0, 3.0, 4.0, 5.25, 7.0])
    starts = [0, 0, 1, 1, 3, 5]
    got = apply(x, make(context("x")), starts)
    parts = [np.atleast_1d(run(make(PyExpr(x[min(s, i) : i + 1])))) for i, s in enumerate(starts)]
    want = np.concatenate(parts)
    assert got.dtype == want.dtype and len(got) == len(want)
    assert [str(v) for v in got.tolist()] == [str(v) for v in want.tolist()]


@pytest.mark.parametrize("others", [None, []])
def test_apply_others_none_or_empty(others):
    assert apply(np.array([1.0, 2.0, 3.0]), context("x").sum(), [0, 0, 1], others).tolist() == [1, 3, 5]


def test_apply_last_name_wins():
    y = PyExpr(np.array([10.0, 20.0, 30.0]), name="x")
    assert apply(np.array([1.0, 2.0, 3.0]), context("x").sum(), [0, 0, 0], [y]).tolist() == [10, 30, 60]


def test_apply_empty():
    out = apply(np.zeros(0), context("x").sum(), np.zeros(0))
    assert out.shape == (0,) and out.dtype == np.int32


@pytest.mark.parametrize(
    "case",
    ["no name", "unnamed other", "short other", "2d other", "plain template", "length"],
)
def test_apply_errors(case):
    x = np.array([1.0, 2.0, 3.0])
    with pytest.raises(ValueError):
        if case == "no name":
            PyExpr(x).rolling_apply_with_start(context("x").sum(), [0, 0, 0])
        elif case == "unnamed other":
            apply(x, context("x").sum(), [0, 0, 0], [PyExpr(x)])
        elif case == "short other":
            apply(x, context("x").sum(), [0, 0, 0], [PyExpr(x[:2], name="y")])
        elif case == "2d other":
            apply(x, context("x").sum(), [0, 0, 0], [PyExpr(np.ones((3, 1)), name="y")])
        elif case == "plain template":
            apply(x, PyExpr(x).sum(), [0, 0, 0])
        else:
            apply(x, context("x").sum(), [0, 0])


def test_apply_unsupported_receiver():
    with pytest.raises(TypeError, match="Not supported dtype"):
        apply(np.array([True, False]), context("x").sum(), [0, 0])
