"""pandas nullable columns, indexes, pandas' missing markers, and input that has no element type."""
import re

import numpy as np
import pandas as pd
import pytest

import vornix
from vornix import PyExpr

from conftest import in_every_width

rng = np.random.default_rng(26)


def with_missing(dtype, n=40, frac=0.3):
    """A pandas Series of `dtype` with random values and about `frac` of them missing."""
    if dtype == "boolean":
        vals = rng.random(n) < 0.5
    elif dtype.startswith(("Int", "UInt")):
        vals = rng.integers(0, 100, n)
    else:
        vals = rng.normal(0, 10, n)
    s = pd.Series(vals, dtype=dtype)
    s[rng.random(n) < frac] = pd.NA
    return s


def as_float(x):
    return np.asarray(pd.Series(x, dtype="Float64").to_numpy(dtype=float, na_value=np.nan), dtype=float)


NULLABLE = [
    ("Int64", "OptI64"),
    ("Int32", "OptI64"),
    ("Int8", "OptI64"),
    ("UInt32", "OptI64"),
    ("Float64", "OptF64"),
    ("Float32", "OptF32"),
    ("boolean", "OptI64"),  # no nullable boolean type: 0 / 1 as a list of bools and None reads
]


@pytest.mark.parametrize("dtype, vx_dtype", NULLABLE)
def test_nullable_series_read_as_nullable_types(dtype, vx_dtype):
    s = with_missing(dtype)
    e = PyExpr(s)
    assert e.dtype == vx_dtype
    expect = as_float(s)
    np.testing.assert_array_equal(e.value(), expect)
    np.testing.assert_allclose(e.sum().value(), s.sum(), rtol=1e-6)
    np.testing.assert_allclose(e.mean().value(), s.mean(), rtol=1e-6)
    np.testing.assert_allclose(e.cast("f64").value(), expect, rtol=1e-6)
    np.testing.assert_allclose((e + 1.0).value(), expect + 1.0, rtol=1e-6)
    # the extension array alone (a column's `values`) and the same values as an index
    assert PyExpr(s.array).dtype == vx_dtype
    np.testing.assert_array_equal(PyExpr(s.array).value(), expect)
    if dtype != "boolean":
        np.testing.assert_array_equal(PyExpr(pd.Index(s)).value(), expect)


@pytest.mark.parametrize("dtype, plain", [("Int64", np.int64), ("Float64", np.float64), ("boolean", np.bool_)])
def test_nullable_columns_without_missing_values(dtype, plain):
    s = pd.Series([1, 0, 1], dtype=dtype)
    got = PyExpr(s).value()
    assert got.dtype == plain
    np.testing.assert_array_equal(got, s.to_numpy(dtype=plain))
    assert PyExpr(s).dtype == ("Bool" if dtype == "boolean" else "Opt" + {"Int64": "I64", "Float64": "F64"}[dtype])


def test_nullable_integer_casts():
    s = pd.Series([2**60 + 1, None, -3], dtype="Int64")
    e = PyExpr(s)
    assert e.sum().value() == s.sum()  # exact, not through floats
    np.testing.assert_array_equal(e.fillna(value=0).cast("i64").value(), [2**60 + 1, 0, -3])
    with pytest.raises(ValueError, match="can not cast None to I64"):
        e.cast("i64").value()
    assert PyExpr(s.dropna()).cast("i64").value().tolist() == [2**60 + 1, -3]


@pytest.mark.parametrize(
    "columns, vx_dtype",
    [
        ({"a": "Int64", "b": "Int32"}, "OptI64"),
        ({"a": "Int64", "b": "Float64"}, "OptF64"),
        ({"a": "Float32", "b": "Float32"}, "OptF32"),
        ({"a": "Int64", "b": np.float64}, "OptF64"),
        ({"a": "boolean", "b": np.int64}, "OptI64"),
    ],
)
def test_frames_of_nullable_columns(columns, vx_dtype):
    n = 30
    df = pd.DataFrame({k: with_missing(d, n) if isinstance(d, str) else rng.integers(0, 9, n).astype(d)
                       for k, d in columns.items()})
    e = PyExpr(df)
    assert e.dtype == vx_dtype
    expect = df.to_numpy(dtype=float, na_value=np.nan)
    np.testing.assert_allclose(e.value(), expect, rtol=1e-6)
    # (float32 sums round each addition: the error follows the sum of magnitudes)
    np.testing.assert_allclose(e.sum(axis=0).value(), df.sum().to_numpy(dtype=float), rtol=1e-6,
                               atol=1e-6 * np.nansum(np.abs(expect), axis=0).max())
    np.testing.assert_allclose(e.mean(axis=0).value(), df.mean().to_numpy(dtype=float), rtol=1e-6)
    dd = vornix.from_pandas(df)
    for name in df.columns:
        np.testing.assert_allclose(dd[name].value(), as_float(df[name]), rtol=1e-6)


@pytest.mark.parametrize("dtype", ["string", "str", "string[python]"])
def test_text_columns(dtype):
    full = pd.Series(["a", "bc", "é"], dtype=dtype)
    assert PyExpr(full).dtype == "String"
    assert PyExpr(full).value().tolist() == ["a", "bc", "é"]
    gaps = pd.Series(["a", None, "c"], dtype=dtype)
    e = PyExpr(gaps)
    # as a list of texts and None: objects, None for the missing one
    assert e.dtype == "Object"
    assert e.value().tolist() == ["a", None, "c"]
    assert PyExpr(pd.DataFrame({"x": full, "y": full})).value().tolist() == [["a", "a"], ["bc", "bc"], ["é", "é"]]


def numpy_texts():
    """numpy text arrays: characters of one to four UTF-8 bytes, inner and
    trailing NULs, empty texts; in several shapes and layouts."""
    words = ["a", "", "bc", "é", "€uro", "𝄞 clef", "a\x00b", "z\x00", "\x00", "long " * 6]
    flat = np.array(words * 6)[rng.permutation(len(words) * 6)]
    grid = flat.reshape(6, 10)
    return {"1-d": flat, "0-d": np.array("€ 0-d"), "empty": flat[:0], "2-d": grid, "F": np.asfortranarray(grid),
            "strided": grid[::2, ::-3], "reversed": flat[::-1], "big-endian": flat.astype(">U30"),
            "empty 2-d": grid[:0]}


@pytest.mark.parametrize("name", list(numpy_texts()))
def test_numpy_texts_read_as_python_reads_them(name):
    arr = numpy_texts()[name]
    e = PyExpr(arr)
    assert e.dtype == "String"
    got = np.asarray(e.value())  # (a 0-d array gives its one text)
    assert got.shape == arr.shape
    # numpy's element str (trailing NULs dropped), element by element
    assert got.tolist() == arr.tolist()


def random_texts(width, n, seed):
    """n random texts of up to `width` characters: ASCII mostly, some with one
    character of two to four UTF-8 bytes at a random place, inner and trailing
    NULs, empty texts; every length from 0 to `width` comes up."""
    r = np.random.default_rng(seed)
    wide = ["é", "€", "𝄞", "\x7f", "\x80", "\uffff", "\U0010ffff"]
    out = []
    for i in range(n):
        length = i % (width + 1) if i < 2 * (width + 1) else int(r.integers(0, width + 1))
        cps = r.integers(32, 127, length).tolist()
        text = "".join(map(chr, cps))
        if length and r.random() < 0.3:
            at = int(r.integers(0, length))
            text = text[:at] + wide[int(r.integers(0, len(wide)))] + text[at + 1:]
        if length and r.random() < 0.2:
            at = int(r.integers(0, length))
            text = text[:at] + "\x00" + text[at + 1:]
        out.append(text)
    return out


def text_layouts(arr):
    """`arr` (1-d, of a multiple of 12 texts) as it is and in other layouts."""
    grid = arr.reshape(-1, 12)
    return {"1-d": arr, "2-d": grid, "F": np.asfortranarray(grid), "strided": arr[::3], "reversed": arr[::-1],
            "columns": grid[:, ::-5], "big-endian": arr.astype(arr.dtype.newbyteorder(">"))}


@pytest.mark.parametrize("width", [1, 2, 7, 15, 16, 17, 19, 31, 32, 33, 40, 64, 255, 256, 257, 300])
def test_numpy_texts_of_every_width_read_as_python_reads_them(width):
    # every text length up to the width, the ends of the sixteens the
    # conversion narrows at a time and of its buffer on the stack, in every
    # layout and from every vector width
    arr = np.array(random_texts(width, 12 * (2 * width + 10), width), dtype=f"<U{width}")
    for name, a in text_layouts(arr).items():
        widest, scalar, avx2 = in_every_width(lambda: np.asarray(PyExpr(a).value()).tolist())
        assert widest == a.tolist(), (name, width)
        assert scalar == widest and avx2 == widest, (name, width)


def test_numpy_texts_with_a_lone_surrogate_are_refused():
    with pytest.raises(UnicodeEncodeError):
        PyExpr(np.array(["ok", "\ud800"])).value()
    # anywhere in a text, whatever its width, and from every vector width
    for width in [1, 16, 17, 40, 300]:
        for at in sorted({0, width // 2, width - 1}):
            texts = np.array(["a" * width] * 40, dtype=f"<U{width}")
            texts[7] = "a" * at + "\udfff" + "a" * (width - at - 1)
            for form in ["scalar", "avx2", "vector"]:
                vornix._selftest(form)
                try:
                    with pytest.raises(UnicodeEncodeError):
                        PyExpr(texts).value()
                finally:
                    vornix._selftest("vector")


@pytest.mark.parametrize("tz", [None, "UTC", "Asia/Tokyo", "America/New_York"])
@pytest.mark.parametrize("unit", ["s", "ms", "us", "ns"])
def test_datetime_indexes_keep_the_instant(tz, unit):
    idx = pd.date_range("2021-03-13 22:30", periods=6, freq="7h", tz=tz).as_unit(unit)
    idx = idx.insert(2, pd.NaT)
    utc = idx if tz is None else idx.tz_convert("UTC").tz_localize(None)
    expect = utc.to_numpy().astype("M8[ns]")
    df = pd.DataFrame({"v": np.arange(len(idx)), "t": idx}, index=idx)
    for obj in [idx, df.index, df["t"], df[["t", "t"]]]:
        e = PyExpr(obj)
        assert e.dtype == "DateTime"
        got = e.value(unit="ns")
        np.testing.assert_array_equal(got, expect if got.ndim == 1 else np.stack([expect, expect], 1))
    text = PyExpr(idx).strftime("%Y-%m-%d %H:%M:%S").value()
    assert text.tolist() == [("NaT" if t is pd.NaT else t.strftime("%Y-%m-%d %H:%M:%S")) for t in utc]
    np.testing.assert_array_equal(PyExpr(idx).cast("i64").value()[[0, 1, 3]],
                                  utc[[0, 1, 3]].as_unit("us").asi8)


def test_other_indexes_read_as_their_values():
    assert PyExpr(pd.RangeIndex(4)).value().tolist() == [0, 1, 2, 3]
    assert PyExpr(pd.Index([1.5, np.nan])).dtype == "F64"
    assert PyExpr(pd.Index(["a", "b"])).dtype == "String"
    assert PyExpr(pd.Index([1, None], dtype="Int64")).dtype == "OptI64"


@pytest.mark.parametrize(
    "obj, vx_dtype, value",
    [
        ([1, pd.NA, 3], "OptI64", [1.0, np.nan, 3.0]),
        ([1.5, pd.NaT], "OptF64", [1.5, np.nan]),
        ([pd.NA, None, pd.NaT], "OptI64", [np.nan] * 3),
        ((True, pd.NA), "OptI64", [1.0, np.nan]),
        (["a", pd.NA], "Object", ["a", None]),
    ],
)
def test_pandas_missing_markers_in_lists_count_as_none(obj, vx_dtype, value):
    e = PyExpr(obj)
    assert e.dtype == vx_dtype
    got = e.value()
    if vx_dtype == "Object":
        assert got.tolist() == value
    else:
        np.testing.assert_array_equal(got, value)


@pytest.mark.parametrize(
    "obj",
    [
        np.arange(3, dtype=np.uint64),
        np.array(7, dtype=np.uint64),
        np.arange(3, dtype=">u8"),
        np.arange(6, dtype=np.uint64).reshape(2, 3)[:, ::2],
        pd.Series(np.arange(3, dtype=np.uint64)),
        pd.Series([1, None], dtype="UInt64"),
    ],
)
def test_uint64_input_is_refused(obj):
    with pytest.raises(ValueError, match="uint64 are not supported"):
        PyExpr(obj)


@pytest.mark.parametrize(
    "obj, name",
    [
        (1 + 2j, "complex"),
        (np.complex64(1), "complex64"),
        (np.complex128(0.5j), "complex128"),
        (np.clongdouble(1), "clongdouble"),
        (np.array([1 + 1j, 2]), "complex128"),
        (np.array(3j, dtype=np.complex64), "complex64"),
        (np.ones((2, 2), np.complex64).T, "complex64"),
        (pd.Series([1j, 2]), "complex128"),
        (pd.DataFrame({"a": [1j], "b": pd.array([1], dtype="Int64")}), "complex128"),
        ([np.complex64(1), 2.0], "complex64"),
        ([1, 2j], "complex"),
    ],
)
def test_complex_input_is_refused(obj, name):
    with pytest.raises(ValueError, match=f"complex.*{name}|{name}.*complex"):
        PyExpr(obj)
    with pytest.raises(ValueError, match="complex"):
        PyExpr(np.arange(3.0)) + obj


@pytest.mark.parametrize(
    "s",
    [
        pd.Series([1, None, 3], dtype="Int64"),
        pd.Series([1, 2], dtype="Int64"),
        pd.Series([1.5, None], dtype="Float64"),
        pd.Series([1.5, None], dtype="Float32"),
        pd.Series([None, None], dtype="Int64"),
    ],
)
def test_nullable_results_convert_like_pandas_to_numpy(s):
    expect = s.to_numpy()
    e = PyExpr(s)
    for got in (e.value(), e.view, PyExpr(s.tolist()).value() if s.dtype != "Float32" else expect):
        assert got.dtype == expect.dtype
        np.testing.assert_array_equal(got, expect)
    total = e.sum().value()  # zero-dimensional: a Python number
    assert isinstance(total, (int, float))
    if s.notna().any():
        assert total == s.sum()
    else:  # nothing to add: missing, as the sum of an all-NaN float array
        assert np.isnan(total) and np.isnan(PyExpr(np.full(2, np.nan)).sum().value())


@pytest.mark.parametrize("dtype", ["Int64", "Float64", "Float32"])
def test_nullable_results_in_every_layout(dtype):
    df = pd.DataFrame({k: with_missing(dtype, 12) for k in "abcd"})
    expect = df.to_numpy(dtype=float, na_value=np.nan)
    e = PyExpr(df)
    cases = {
        "c": (e, expect),
        "transposed": (e.t(), expect.T),
        "strided": (e[::-3, 1::2], expect[::-3, 1::2]),
    }
    for name, (x, want) in cases.items():
        got = x.value()
        assert got.shape == want.shape, name
        np.testing.assert_array_equal(got.astype(float), want, err_msg=name)


@pytest.mark.parametrize("dtype, vx_dtype", [(np.float64, "F64"), (np.float32, "F32"), (np.int64, "OptI64"),
                                              (np.int32, "OptI64"), (np.bool_, "OptI64")])
@pytest.mark.parametrize("layout", ["C", "F", "strided", "reversed"])
def test_masked_elements_of_numpy_masked_arrays_are_missing(dtype, vx_dtype, layout):
    data = rng.normal(0, 10, (8, 6))
    if dtype == np.bool_:
        data = data > 0
    mask = rng.random((8, 6)) < 0.3
    mask[0, 1] = mask[7, 5] = True  # something masked in every layout
    mask[:, 3] = True  # a lane with nothing to add
    base = np.ma.array(data.astype(dtype), mask=mask)
    a = {"C": base, "F": np.ma.array(np.asfortranarray(base.data), mask=np.asfortranarray(base.mask)),
         "strided": base[::3, 1::2], "reversed": base[::-1, ::-2]}[layout]
    e = PyExpr(a)
    assert e.dtype == vx_dtype
    # as pandas reads it, and as numpy's masked reductions count it
    np.testing.assert_array_equal(e.value(), pd.DataFrame(a).to_numpy(dtype=float, na_value=np.nan))
    for axis in (0, 1):
        # a lane with nothing to add is missing, as for NaN
        want = np.where(a.count(axis=axis) == 0, np.nan, a.sum(axis=axis).filled(0))
        np.testing.assert_allclose(e.sum(axis=axis).value(), want, rtol=1e-5)
        np.testing.assert_allclose(e.count_notnan(axis=axis).value(), a.count(axis=axis))
    # nothing masked: read like the plain array, in place
    plain = np.ma.array(np.arange(4.0))
    assert PyExpr(plain).base_type == "ViewMut Array"
    np.testing.assert_array_equal(PyExpr(plain).value(), np.arange(4.0))


@pytest.mark.parametrize(
    "a, vx_dtype, want",
    [
        (np.ma.array(np.array(["2020-01-01", "2021-01-01"], "M8[ns]"), mask=[0, 1]), "DateTime",
         np.array(["2020-01-01", "NaT"], "M8[us]")),
        (np.ma.array(np.array([1, "x", 2.5], dtype=object), mask=[0, 1, 0]), "Object", [1, None, 2.5]),
        (np.ma.array(["a", "b"], mask=[1, 0]), "Object", [None, "b"]),
        (np.ma.masked, "F64", np.nan),
    ],
)
def test_masked_elements_of_other_dtypes_are_missing(a, vx_dtype, want):
    e = PyExpr(a)
    assert e.dtype == vx_dtype
    got = e.value()
    if vx_dtype == "Object":
        assert got.tolist() == want
    else:
        np.testing.assert_array_equal(got, want)
    with pytest.raises(ValueError, match="uint64 are not supported"):
        PyExpr(np.ma.array(np.arange(2, dtype=np.uint64), mask=[1, 0]))


@pytest.mark.parametrize(
    "obj",
    [
        pd.Series(pd.period_range("2020-01", periods=3, freq="M")),
        pd.period_range("2020-01", periods=3, freq="D"),
        pd.Series(pd.interval_range(0, 3)),
        pd.interval_range(0, 3),
        pd.Series(["a", None, "b"], dtype="category"),
        pd.Series([1, None, 2], dtype="category"),
        pd.CategoricalIndex(["a", "b"]),
        pd.Series(pd.arrays.SparseArray([1.0, 0.0, np.nan])),
    ],
    ids=lambda o: f"{type(o).__name__}-{o.dtype}",
)
def test_other_pandas_dtypes_read_as_pandas_gives_them_without_warnings(obj):
    import warnings

    with warnings.catch_warnings():
        warnings.simplefilter("error")  # pandas warns about reading some of these through `values`
        got = PyExpr(obj).value()
        column = vornix.from_pandas(pd.DataFrame({"c": obj}))["c"].value()  # as a frame's column too
    want = obj.to_numpy()
    for got in (got, column):
        assert got.dtype == want.dtype
        assert [x if x == x else "nan" for x in got.tolist()] == [x if x == x else "nan" for x in want.tolist()]


NUMPY_COLUMNS = [np.arange(6, dtype=np.int64), np.arange(6, dtype=np.int8), np.linspace(0, 1, 6, dtype=np.float32),
                 np.array([1.5, np.nan, -np.inf, 0.0, -0.0, 2.0]), np.arange(6) % 2 == 0,
                 np.array(["2020-01-01", "NaT", "1900-02-03", "2200-04-05", "1970-01-01", "2020-01-01T00:00:01"],
                          dtype="M8[s]"),
                 np.array([1, None, "x", 2.5, (1,), b"y"], dtype=object), np.arange(6, dtype=np.uint64),
                 np.array([1j, 2, 3, 4, 5, 6])]


@pytest.mark.parametrize("values", NUMPY_COLUMNS, ids=lambda a: str(a.dtype))
def test_series_and_indexes_of_numpy_dtypes_read_as_their_arrays(values):
    # a series (also a strided column of a frame) and an index of a numpy dtype
    # give what their numpy array gives, failures included
    frame = pd.DataFrame(np.stack([values, values], axis=1) if values.dtype != object else {"a": values, "b": values})
    for obj, array in [(pd.Series(values), values), (frame.iloc[:, 0], values), (frame.iloc[::2, 1], values[::2]),
                       (pd.Index(values), pd.Index(values).values)]:
        try:
            want = PyExpr(array)
        except Exception as e:
            with pytest.raises(type(e), match=re.escape(str(e))):
                PyExpr(obj)
            continue
        got = PyExpr(obj)
        assert got.dtype == want.dtype, type(obj)
        g, w = got.value(), want.value()
        if g.dtype.kind in "Mm":
            np.testing.assert_array_equal(g.view("i8"), w.view("i8"))
        elif g.dtype.kind == "f":
            np.testing.assert_array_equal(g, w)
        else:
            assert g.tolist() == w.tolist()
