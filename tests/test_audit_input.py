"""Python objects into expressions: every numpy dtype in every layout, date-time units, polars series with
nulls, integers beyond 64 bits, and exceptions that Python code raises while an object is converted."""
import datetime as dt
import zlib

import numpy as np
import pytest

import vornix
from conftest import unaligned
from vornix import PyDataDict, PyExpr



def seeded(*key):
    """A generator of its own for each case, so a case sees the same data whatever runs before it."""
    return np.random.default_rng(zlib.crc32(repr(key).encode()))


# ---------------------------------------------------------------- exceptions raised during conversion

class FloatRaises:
    def __init__(self, exc):
        self.exc = exc

    def __float__(self):
        raise self.exc("boom")


class IndexRaises(FloatRaises):
    def __index__(self):
        raise self.exc("boom")

    __float__ = None


class LenRaises(FloatRaises):
    def __len__(self):
        raise self.exc("boom")

    def __getitem__(self, i):
        if i < 2:
            return 1.5
        raise IndexError


class GetitemRaises(FloatRaises):
    def __len__(self):
        return 2

    def __getitem__(self, i):
        raise self.exc("boom")


def qualname_raises(exc):
    class Meta(type):
        def __getattribute__(cls, name):
            if name == "__qualname__":
                raise exc("boom")
            return super().__getattribute__(name)

    return Meta("Odd", (), {})()


x3 = np.arange(3.0)

CONVERSIONS = {
    "scalar __float__": lambda exc: PyExpr(FloatRaises(exc)),
    "scalar __index__": lambda exc: PyExpr(IndexRaises(exc)),
    "list element __float__": lambda exc: PyExpr([FloatRaises(exc)]),
    "list element __float__ after a float": lambda exc: PyExpr([1.5, FloatRaises(exc)]),
    "list element __index__": lambda exc: PyExpr([1, IndexRaises(exc)]),
    "sequence __len__": lambda exc: PyExpr(LenRaises(exc)),
    "sequence __getitem__": lambda exc: PyExpr(GetitemRaises(exc)),
    "class __qualname__": lambda exc: PyExpr(qualname_raises(exc)),
    "operator operand": lambda exc: PyExpr(x3) + FloatRaises(exc),
    "operator list operand": lambda exc: PyExpr(x3) * [1.0, 2.0, FloatRaises(exc)],
    "method operand": lambda exc: PyExpr(x3).fillna(value=FloatRaises(exc)),
    "where_ value": lambda exc: vornix.where_(PyExpr(x3 > 1), PyExpr(x3), FloatRaises(exc)),
    "full value": lambda exc: vornix.full([2], IndexRaises(exc)),
    "parse_expr_list element": lambda exc: vornix.parse_expr_list([1, FloatRaises(exc)]),
    "parse_expr_list single object": lambda exc: vornix.parse_expr_list(FloatRaises(exc)),
    "parse_expr_list sequence": lambda exc: vornix.parse_expr_list(GetitemRaises(exc)),
    "data dictionary column": lambda exc: PyDataDict([x3, [FloatRaises(exc)]], columns=["a", "b"]),
    "context": lambda exc: PyExpr(x3).eval(context=qualname_raises(exc)),
}


@pytest.mark.parametrize("exc", [KeyboardInterrupt, SystemExit], ids=lambda e: e.__name__)
@pytest.mark.parametrize("convert", CONVERSIONS.values(), ids=CONVERSIONS.keys())
def test_interrupts_raised_while_converting_go_on_unchanged(convert, exc):
    with pytest.raises(exc, match="^boom$"):
        convert(exc)


# An ordinary exception in a try at one kind of object only says the object is of another kind.
@pytest.mark.parametrize(
    "convert, outcome",
    [
        (lambda: PyExpr(FloatRaises(RuntimeError)), (ValueError, "^Not support this type of Pyobject <class")),
        (lambda: PyExpr(IndexRaises(ZeroDivisionError)), (ValueError, "^Not support this type of Pyobject <class")),
        (lambda: PyExpr(qualname_raises(RuntimeError)), (ValueError, "^Not support this type of Pyobject <class")),
        (lambda: PyExpr([1.5, FloatRaises(RuntimeError)]), "Object"),
        (lambda: PyExpr([1, IndexRaises(MemoryError)]), "Object"),
        (lambda: PyExpr(LenRaises(RuntimeError)), "F64"),  # the length is never trusted: the items are read
        (lambda: PyExpr(GetitemRaises(RuntimeError)), (RuntimeError, "^boom$")),  # reading the items fails
        (lambda: vornix.parse_expr_list(FloatRaises(RuntimeError)), (ValueError, "Can't parse the Object")),
        (lambda: PyExpr(x3).eval(context=qualname_raises(RuntimeError)), (ValueError, "Cannot extract a Context")),
    ],
)
def test_ordinary_exceptions_of_a_failed_try_are_dropped(convert, outcome):
    if isinstance(outcome, str):
        assert convert().dtype == outcome
    else:
        with pytest.raises(outcome[0], match=outcome[1]):
            convert()


# ---------------------------------------------------------------- numpy dtypes in every layout

# dtype, element type, whether its arrays are read in place, numpy dtype of the values read back
DTYPES = [
    ("bool", "Bool", True, np.bool_),
    ("int32", "I32", True, np.int32),
    ("int64", "I64", True, np.int64),
    ("float32", "F32", True, np.float32),
    ("float64", "F64", True, np.float64),
    ("object", "Object", True, object),
    ("int8", "I64", False, np.int64),
    ("int16", "I64", False, np.int64),
    ("uint8", "I64", False, np.int64),
    ("uint16", "I64", False, np.int64),
    ("uint32", "I64", False, np.int64),
    ("float16", "F64", False, np.float64),
]


def random_cells(dtype, shape, rng):
    d = np.dtype(dtype)
    if d == object:
        pool = np.array([1, -2, 2.5, None, "a", float("nan"), (1,)], dtype=object)
        return pool[rng.integers(0, len(pool), shape)]
    if d.kind == "b":
        return rng.random(shape) < 0.5
    if d.kind in "iu":
        info = np.iinfo(d)
        return rng.integers(info.min, info.max, shape, endpoint=True).astype(d)
    a = rng.normal(0, 100, shape).astype(d)
    a[rng.random(shape) < 0.3] = np.nan
    a.flat[0] = -np.inf
    return a


def read_only(a):
    a = a.copy()
    a.flags.writeable = False
    return a


LAYOUTS = {
    "C": lambda b: b,
    "F": np.asfortranarray,
    "strided": lambda b: b[::2, 1::2],
    "reversed": lambda b: b[::-1, ::-2],
    "0-d": lambda b: b[1:2, 2].reshape(()),
    "empty": lambda b: b[:0],
    "read-only": read_only,
    "broadcast": lambda b: np.broadcast_to(b[0], (3, b.shape[1])),
    "byte-swapped": lambda b: b.astype(b.dtype.newbyteorder()),
    "unaligned": unaligned,
}
SHARED_LAYOUTS = {"C", "F", "strided", "reversed", "0-d", "empty"}


def same_cells(got, want):
    if want.dtype == object:
        got = np.asarray(got, dtype=object)
        assert got.shape == want.shape
        for g, w in zip(got.ravel(), want.ravel()):
            assert g is w or g == w or (g != g and w != w), (g, w)
    else:
        np.testing.assert_array_equal(got, want)
        if want.ndim:
            assert got.dtype == want.dtype


@pytest.mark.parametrize("layout", LAYOUTS)
@pytest.mark.parametrize("dtype, vx_dtype, in_place, out", DTYPES, ids=[d[0] for d in DTYPES])
def test_numpy_arrays_of_every_dtype_and_layout(dtype, vx_dtype, in_place, out, layout):
    d = np.dtype(dtype)
    if layout in ("byte-swapped", "unaligned") and (d.itemsize == 1 or d == object):
        pytest.skip("no byte order or alignment for this dtype")
    a = LAYOUTS[layout](random_cells(dtype, (6, 5), seeded(dtype, layout)))
    e, copied = PyExpr(a), PyExpr(a, copy=True)
    want = a.astype(out)
    for x in (e, copied):
        assert x.dtype == vx_dtype
        got = x.value()
        if a.ndim == 0:
            assert type(got) is type(want.item()) and (got == want.item() or got != got)
        else:
            same_cells(got, want)
    viewed = in_place and layout in SHARED_LAYOUTS | {"read-only", "broadcast"}
    assert e.base_type == (("ViewMut Array" if a.flags.writeable else "View Array") if viewed else "Owned Array")
    assert copied.base_type == "Owned Array"
    if a.flags.writeable and a.size:
        # a later write reaches the expression only when it reads the array in place
        before = want.copy()
        a[(0,) * a.ndim] = a.dtype.type(1) if d != object else "later"
        later = a.astype(out)
        if a.ndim:
            same_cells(e.value(), later if viewed else before)
            same_cells(copied.value(), before)
        else:
            got, w = e.value(), (later if viewed else before).item()
            assert got == w or (got != got and w != w)


# Fields of record arrays: read in place when their strides are whole elements and aligned.
@pytest.mark.parametrize(
    "record, field, in_place",
    [
        ([("a", "f8"), ("b", "i4")], "b", True),
        ([("a", "f8"), ("b", "f8")], "b", True),
        ([("a", "i4"), ("b", "f8")], "b", False),
        ([("a", "i1"), ("b", "<f8")], "b", False),
        ([("a", "i1"), ("b", "i2")], "b", False),
    ],
)
def test_record_fields(record, field, in_place):
    rng = seeded(record)
    r = np.zeros(7, dtype=record)
    r[field] = rng.integers(-50, 50, 7)
    a = r[field]
    e = PyExpr(a)
    np.testing.assert_array_equal(e.value(), a)
    assert e.base_type == ("ViewMut Array" if in_place else "Owned Array")
    a[3] = 99
    assert (e.value()[3] == 99) == in_place


# ---------------------------------------------------------------- date-times and time-deltas

# Counts per unit that stay within the years numpy's nanoseconds reach.
UNIT_SPAN = {"Y": 200, "M": 2400, "W": 10**4, "D": 7 * 10**4, "h": 10**6, "m": 10**8, "s": 6 * 10**9,
             "ms": 6 * 10**12, "us": 6 * 10**15, "ns": 9 * 10**18, "ps": 9 * 10**18, "fs": 9 * 10**18,
             "as": 9 * 10**18}


@pytest.mark.parametrize("unit", [*UNIT_SPAN, "5m", "3ps", "250ms"])
@pytest.mark.parametrize("layout", ["C", "reversed", "F"])
def test_datetime64_of_every_unit_with_nat(unit, layout):
    rng = seeded(unit, layout)
    base_unit = unit.lstrip("0123456789")
    span = UNIT_SPAN[base_unit] // int(unit[: len(unit) - len(base_unit)] or 1)
    counts = rng.integers(-span, span, (8, 3))
    counts[rng.random((8, 3)) < 0.3] = np.iinfo(np.int64).min  # NaT
    a = {"C": lambda c: c, "reversed": lambda c: c[::-1], "F": np.asfortranarray}[layout](counts).view(f"M8[{unit}]")
    e = PyExpr(a)
    assert e.dtype == "DateTime" and e.base_type == "Owned Array"
    nat = np.isnat(a)
    if base_unit in ("ps", "fs", "as"):
        # numpy truncates toward zero below a nanosecond; a date-time is the floor, the earlier instant
        mult = int(unit[: len(unit) - 2] or 1)
        per_ns = {"ps": 10**3, "fs": 10**6, "as": 10**9}[base_unit]
        ns = np.array([int(c) * mult // per_ns for c in a.view(np.int64).ravel()]).reshape(a.shape)
        ns[nat] = np.iinfo(np.int64).min
    else:
        ns = a.astype("M8[ns]").view(np.int64)
    np.testing.assert_array_equal(e.value(unit="ns").view(np.int64), ns)
    ms = np.where(nat, np.iinfo(np.int64).min, np.floor_divide(ns, 10**6))
    np.testing.assert_array_equal(e.value(unit="ms").view(np.int64), ms)
    assert np.isnat(e.view).tolist() == np.isnat(a).tolist()
    # a copy: a later write is not seen
    a[0, 0] = np.datetime64("2000-01-01")
    assert e.value(unit="ns").view(np.int64)[0, 0] == ns[0, 0]


@pytest.mark.parametrize("unit", ["D", "h", "m", "s", "ms", "us", "ns"])
def test_timedelta64_arrays_keep_their_values_and_nat(unit):
    rng = seeded(unit)
    a = rng.integers(-10**6, 10**6, (4, 3)).astype(f"m8[{unit}]")
    a[1, 2] = np.timedelta64("NaT", unit)
    got = PyExpr(a).value()
    assert got.shape == a.shape
    for g, w in zip(got.ravel(), a.ravel()):
        assert (np.isnat(g) and np.isnat(w)) or g == w


# ---------------------------------------------------------------- polars series with nulls

def polars_series(pl, dtype, rng, n=24):
    valid = rng.random(n) >= 0.3
    if dtype in (pl.Boolean,):
        vals = (rng.random(n) < 0.5).tolist()
    elif dtype in (pl.Float32, pl.Float64):
        vals = rng.normal(0, 10, n).tolist()
    elif dtype == pl.String:
        vals = [str(v) for v in rng.integers(0, 50, n)]
    elif isinstance(dtype, pl.Datetime) or dtype == pl.Datetime or dtype == pl.Date:
        vals = [dt.datetime(2000, 1, 1) + dt.timedelta(seconds=int(s), microseconds=int(s) % 997)
                for s in rng.integers(-10**9, 10**9, n)]
        if dtype == pl.Date:
            vals = [v.date() for v in vals]
    elif isinstance(dtype, pl.Duration) or dtype == pl.Duration:
        vals = [dt.timedelta(microseconds=int(s)) for s in rng.integers(-10**12, 10**12, n)]
    else:
        vals = rng.integers(0, 100, n).tolist()
    return pl.Series([v if ok else None for v, ok in zip(vals, valid)], dtype=dtype)


POLARS_DTYPES = ["Int8", "Int16", "Int32", "Int64", "UInt8", "UInt16", "UInt32", "Float32", "Float64", "Boolean",
                 "String", "Datetime-ms", "Datetime-us", "Datetime-ns", "Datetime-ns-Asia/Tokyo", "Date",
                 "Duration-us"]


@pytest.mark.parametrize("name", POLARS_DTYPES)
@pytest.mark.parametrize("with_nulls", [True, False], ids=["nulls", "full"])
def test_polars_series_read_as_their_to_numpy(name, with_nulls):
    pl = pytest.importorskip("polars")
    parts = name.split("-")
    dtype = getattr(pl, parts[0])
    if len(parts) > 1:
        dtype = dtype(*parts[1:])
    s = polars_series(pl, dtype, seeded(name))
    if not with_nulls:
        s = s.drop_nulls()
    want = s.to_numpy()
    e = PyExpr(s)
    if want.dtype.kind == "M":
        assert e.dtype == "DateTime"
        np.testing.assert_array_equal(e.value(unit="ns"), want.astype("M8[ns]"))
    elif want.dtype.kind in "biuf":
        # numpy's rules: integers other than int32 and int64 become int64, float16 float64
        read_as = want.dtype if want.dtype in (np.int32, np.int64, np.float32, np.float64, np.bool_) else \
            np.dtype(np.int64 if want.dtype.kind in "iu" else np.float64)
        np.testing.assert_array_equal(e.value(), want)
        assert e.value().dtype == read_as
    else:
        got = e.value()
        assert got.dtype == object and len(got) == len(want)
        for g, w in zip(got, want):
            assert (g is None and w is None) or (isinstance(w, np.generic) and np.isnat(w) and np.isnat(g)) \
                or g == w, (g, w)
    # as a frame: the same values
    frame = PyExpr(pl.DataFrame({"a": s, "b": s}))
    if want.dtype.kind in "biuf":
        np.testing.assert_array_equal(frame.value(), np.stack([want, want], 1).astype(frame.value().dtype))


# ---------------------------------------------------------------- integers beyond 64 bits

@pytest.mark.parametrize(
    "obj, vx_dtype, want",
    [
        (2**63 - 1, "I64", 2**63 - 1),
        (-(2**63), "I64", -(2**63)),
        (2**63, "F64", 2.0**63),
        (-(2**63) - 1, "F64", -(2.0**63)),
        ([2**63 - 1, -(2**63)], "I64", [2**63 - 1, -(2**63)]),
        ([2**63 - 1, None], "OptI64", [float(2**63 - 1), np.nan]),
        ([2**64, None], "OptF64", [2.0**64, np.nan]),
        ([True, 2**64], "F64", [1.0, 2.0**64]),
        ([-(2**63) - 1], "F64", [-(2.0**63)]),
        ([np.uint64(2**64 - 1), 1], "F64", [2.0**64, 1.0]),
        ([2**1100], "Object", [2**1100]),
        ([2**1100, None, 1], "Object", [2**1100, None, 1]),
    ],
)
def test_integers_beyond_64_bits(obj, vx_dtype, want):
    e = PyExpr(obj)
    assert e.dtype == vx_dtype
    got = e.value()
    if vx_dtype == "Object":
        assert got.tolist() == want
    elif isinstance(want, list):
        np.testing.assert_array_equal(got, want)
    else:
        assert got == want and type(got) is type(want)


def test_an_integer_beyond_a_float_is_refused():
    with pytest.raises(ValueError, match="^Not support this type of Pyobject <class 'int'>$"):
        PyExpr(2**1100)
