"""Views, shape operations and owned-array construction and selection against
numpy and pandas: every element type (floats with NaN and -0.0, integers,
booleans, texts, Python objects, date-times with nanoseconds and NaT, the
nullable types), every memory layout (C, F, strided, reversed, broadcast),
0-d, empty and 3-d shapes, axes counted both ways, and par."""
import numpy as np
import pandas as pd
import pytest

import vornix
from vornix import PyExpr

rng = np.random.default_rng(2026)

KINDS = ["f64", "f32", "i32", "i64", "bool", "text", "object", "datetime"]
SHAPES = [(0,), (6,), (3, 4), (0, 3), (2, 3, 4), (3, 1, 4)]
LAYOUTS = ["c", "f", "reversed", "strided", "broadcast"]


def make(kind, shape, seed=0):
    r = np.random.default_rng(seed + 7 * len(shape) + sum(shape))
    n = int(np.prod(shape))
    if kind == "f64":
        a = r.normal(size=n)
        a[r.random(n) < 0.25] = np.nan
        if n > 3:
            a[:3] = [-0.0, np.inf, -np.inf]
    elif kind == "f32":
        a = r.normal(size=n).astype(np.float32)
        a[r.random(n) < 0.25] = np.nan
        if n > 1:
            a[0] = -0.0
    elif kind == "i32":
        a = r.integers(-(2**31), 2**31 - 1, n, dtype=np.int64).astype(np.int32)
    elif kind == "i64":
        a = r.integers(-(2**62), 2**62, n)
    elif kind == "bool":
        a = r.random(n) < 0.5
    elif kind == "text":
        a = np.array([f"t{v}" * int(v % 3) for v in r.integers(0, 50, n)], dtype=object)
    elif kind == "object":
        a = np.array([f"o{v}" for v in r.integers(0, 50, n)], dtype=object)
    elif kind == "datetime":
        a = np.datetime64("2020-01-01", "ns") + r.integers(0, 10**16, n).astype("timedelta64[ns]")
        a[r.random(n) < 0.2] = np.datetime64("NaT", "ns")
    return a.reshape(shape)


def laid_out(a, layout):
    """The values of a in one memory layout (the layout must not change them)."""
    if a.ndim == 0 or layout == "c":
        return np.array(a, order="C")
    if layout == "f":
        return np.array(a, order="F")
    every = (slice(None, None, -1),) * a.ndim
    if layout == "reversed":
        return np.array(a[every], order="C")[every]
    if layout == "strided":
        big = np.empty(tuple(2 * s for s in a.shape), a.dtype)
        big[(slice(None, None, 2),) * a.ndim] = a
        return big[(slice(None, None, 2),) * a.ndim]
    # broadcast: every row the same, read through a stride of 0
    return np.broadcast_to(a[:1], a.shape) if a.shape[0] else a


def read(e):
    r = e.eval()
    plain = {"F64": np.float64, "F32": np.float32, "I32": np.int32, "I64": np.int64, "Usize": np.uint64, "Bool": bool}
    if r.dtype in plain:
        return np.asarray(r.view, dtype=plain[r.dtype])  # a 0-d result is read as a Python scalar
    return r.value("ns") if r.dtype == "DateTime" else r.value()


def assert_same(got, want):
    got, want = np.asarray(got), np.asarray(want)
    assert got.shape == want.shape
    if want.dtype.kind == "U":  # texts come back as Python strings
        want = want.astype(object)
    if want.dtype.kind == "M":
        np.testing.assert_array_equal(got.astype("datetime64[ns]").view("i8"), want.view("i8"))
    elif want.dtype.kind == "f":
        assert got.dtype == want.dtype
        np.testing.assert_array_equal(got, want)
        np.testing.assert_array_equal(np.signbit(got), np.signbit(want))
    elif want.dtype == object:
        assert got.tolist() == want.tolist()
    else:
        assert got.dtype == want.dtype
        np.testing.assert_array_equal(got, want)


def as_input(a, kind):
    """numpy array for the engine: texts as a numpy text array (String), Python
    objects as an object array (Object)."""
    if kind == "text":
        return a.astype(str) if a.size else np.zeros(a.shape, dtype="U1")
    return a


def cases(shapes=SHAPES, layouts=LAYOUTS):
    out = []
    for shape in shapes:
        for axis in range(len(shape)):
            for ax in sorted({axis, axis - len(shape)}):
                for lay in layouts:
                    out.append((shape, ax, lay))
    return out


# ---------------------------------------------------------------- views of every element type and layout

def diag_ref(a):
    if a.ndim == 0:
        return a.reshape(1)
    return np.array([a[(i,) * a.ndim] for i in range(min(a.shape))], dtype=a.dtype)


VIEWS = [
    ("t", lambda e, a: e.t(), lambda a: a.T),
    ("swap_axes(0, -1)", lambda e, a: e.swap_axes(0, -1), lambda a: np.swapaxes(a, 0, -1)),
    ("permuted_axes", lambda e, a: e.permuted_axes([-1] + list(range(a.ndim - 1))), lambda a: np.moveaxis(a, -1, 0)),
    ("insert_axis(-1)", lambda e, a: e.insert_axis(-1), lambda a: np.expand_dims(a, a.ndim - 1)),
    ("insert_axis(ndim)", lambda e, a: e.insert_axis(a.ndim), lambda a: a[..., None]),
    ("diag", lambda e, a: e.diag(), diag_ref),
    ("reshape(-> 1-d)", lambda e, a: e.reshape([a.size]), lambda a: a.reshape(-1)),
    ("reshape(1, size)", lambda e, a: e.reshape([1, a.size]), lambda a: a.reshape(1, -1)),
    ("broadcast", lambda e, a: e.broadcast([2, *a.shape]), lambda a: np.broadcast_to(a, (2, *a.shape))),
    ("[::-1]", lambda e, a: e[::-1], lambda a: a[::-1]),
    ("[::-2, None]", lambda e, a: e[::-2, None], lambda a: a[::-2, None]),
    ("[1:, ::2]", lambda e, a: e[1:, ::2] if a.ndim > 1 else e[1::2], lambda a: a[1:, ::2] if a.ndim > 1 else a[1::2]),
    ("[-100:100]", lambda e, a: e[-100:100], lambda a: a[-100:100]),
    ("[:, -1]", lambda e, a: e[:, -1], lambda a: a[:, -1]),
    ("[[-1, 0]]", lambda e, a: e[[-1, 0]], lambda a: a[[-1, 0]]),
    ("shape", lambda e, a: e.shape, lambda a: np.array(a.shape, dtype=np.uint64)),
]


@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("lay", LAYOUTS)
@pytest.mark.parametrize("shape", [(3, 4), (2, 3, 4), (3, 1, 4)])
@pytest.mark.parametrize("name, op, ref", VIEWS, ids=[v[0] for v in VIEWS])
def test_views_of_every_element_type_and_layout(name, op, ref, shape, lay, kind):
    a = laid_out(as_input(make(kind, shape), kind), lay)
    assert_same(read(op(PyExpr(a), a)), ref(a))


def test_reshape_follows_row_major_order_whatever_the_layout():
    base = make("f64", (2, 3, 4))
    for lay in LAYOUTS:
        a = laid_out(base, lay)
        if lay == "broadcast":
            continue  # no reshape of a broadcast view keeps it a view
        for new in ([24], [4, 6], [6, 2, 2], [1, 24, 1]):
            try:
                got = read(PyExpr(a).reshape(new))
            except ValueError:
                continue  # no view of that memory has the shape: refused, never reordered
            assert_same(got, a.reshape(new))


# ---------------------------------------------------------------- owned operations of every element type

@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("shape, axis, lay", cases([(0,), (6,), (3, 4), (0, 3), (2, 3, 4)]))
def test_selection_and_joins_of_every_element_type(kind, shape, axis, lay):
    a = laid_out(as_input(make(kind, shape), kind), lay)
    b = laid_out(as_input(make(kind, shape, seed=1), kind), "c")
    n = a.shape[axis]
    idx = rng.integers(-n, n, 5) if n else np.zeros(0, dtype=np.int64)
    keep = rng.random(n) < 0.5
    if a.dtype.kind == "U":
        b = b.astype(a.dtype)
    checks = [
        (PyExpr(a).select(idx, axis=axis), np.take(a, idx, axis=axis)),
        (PyExpr(a).filter(keep, axis=axis), np.compress(keep, a, axis=axis)),
        (PyExpr(a).copy(), a),
    ]
    if kind != "object":  # Python objects are neither joined nor compared
        checks += [
            (vornix.concat([PyExpr(a), PyExpr(b)], axis=axis), np.concatenate([a, b], axis=axis)),
            (PyExpr(a).concat([b, a], axis=axis), np.concatenate([a, b, a], axis=axis)),
            (vornix.stack([a, b], axis=axis), np.stack([a, b], axis=axis)),
            (vornix.stack([a, b], axis=-1), np.stack([a, b], axis=-1)),
        ]
    if n:
        checks += [
            (PyExpr(a).first(axis=axis), np.take(a, 0, axis=axis)),
            (PyExpr(a).last(axis=axis), np.take(a, -1, axis=axis)),
        ]
    for got, want in checks:
        assert_same(read(got), want)


@pytest.mark.parametrize("kind", [k for k in KINDS if k != "object"])
@pytest.mark.parametrize("lay", LAYOUTS)
@pytest.mark.parametrize("shape", [(6,), (3, 4), (2, 3, 4), (0, 3)])
@pytest.mark.parametrize("par", [False, True])
def test_where_and_put_mask_broadcast_mask_and_value(kind, lay, shape, par):
    a = laid_out(as_input(make(kind, shape), kind), lay)
    for mshape in {shape, shape[1:], (1,) + shape[1:], ()}:
        m = laid_out(rng.random(mshape) < 0.5, "reversed")
        for vshape in {shape[1:], (1,) * len(shape), ()}:
            v = as_input(make(kind, vshape, seed=5), kind)
            want_where = np.where(m, a, v)
            full = np.broadcast_to(m, a.shape)
            want_put = a.copy()
            want_put[full] = np.broadcast_to(v, a.shape)[full]
            for got, want in ((PyExpr(a).where_(m, v, par=par), want_where),
                              (vornix.where_(m, a, v, par=par), want_where),
                              (PyExpr(a).put_mask(m, v, par=par), want_put)):
                assert_same(read(got), want)


# ---------------------------------------------------------------- shift, fillna, clip, dropna

def lanes(f, a, axis):
    if a.size == 0:
        return a.copy()
    return np.apply_along_axis(f, axis, a)


@pytest.mark.parametrize("kind", ["f64", "f32", "i32", "i64", "bool", "text", "datetime"])
@pytest.mark.parametrize("shape, axis, lay", cases([(6,), (3, 4), (2, 3, 4)]))
@pytest.mark.parametrize("n", [0, 1, -2, 3, -7])
def test_shift_matches_pandas(kind, shape, axis, lay, n):
    a = laid_out(as_input(make(kind, shape), kind), lay)
    fill = {"bool": False}.get(kind)
    for par in (False, True):
        got = read(PyExpr(a).shift(n, fill=fill, axis=axis, par=par))
        if kind in ("i32", "i64"):
            want = lanes(lambda x: pd.Series(x.astype(np.float64)).shift(n).to_numpy(), a, axis)
        elif kind == "text":
            want = lanes(lambda x: pd.Series(x, dtype=object).shift(n, fill_value="None").to_numpy(), a, axis)
        elif kind == "datetime":
            want = lanes(lambda x: pd.Series(x).shift(n).to_numpy(), a, axis)
        else:
            want = lanes(lambda x: pd.Series(x).shift(n, fill_value=fill).to_numpy(), a, axis).astype(a.dtype)
        assert_same(got, want)


@pytest.mark.parametrize("fill, want", [
    (np.datetime64("2020-01-01T00:00:00.000000007"), "2020-01-01T00:00:00.000000007"),
    (np.array(["1999-12-31T23:59:59.999999999"], dtype="datetime64[ns]"), "1999-12-31T23:59:59.999999999"),
    (np.datetime64("NaT", "ns"), "NaT"),
    ("2021-02-03 04:05:06", "2021-02-03T04:05:06"),
], ids=["scalar", "1-element array", "NaT", "text"])
def test_shift_fill_of_date_times_keeps_every_digit(fill, want):
    d = np.array(["2020-05-06T07:08:09.123456789", "NaT", "1970-01-01T00:00:00.000000001"], dtype="datetime64[ns]")
    got = read(PyExpr(d).shift(1, fill=fill))
    assert_same(got, np.array([want, *d[:2].astype(str)], dtype="datetime64[ns]"))
    # the fill taken from another expression of the same type, a view among them
    got = read(PyExpr(d).shift(-2, fill=PyExpr(d)[::-1].first()))
    assert_same(got, np.array([d[2], d[2], d[2]], dtype="datetime64[ns]"))


@pytest.mark.parametrize("kind", ["f64", "f32", "i32", "i64"])
@pytest.mark.parametrize("shape, axis, lay", cases([(6,), (3, 4), (2, 3, 4), (0, 3)]))
def test_fillna_and_clip_match_pandas_and_numpy(kind, shape, axis, lay):
    a = laid_out(make(kind, shape), lay)
    for par in (False, True):
        for method in ("ffill", "bfill"):
            want = a.copy() if a.dtype.kind == "i" else lanes(lambda x: getattr(pd.Series(x), method)().to_numpy(), a, axis)
            assert_same(read(PyExpr(a).fillna(method, axis=axis, par=par)), want.astype(a.dtype))
        want = np.where(np.isnan(a), a.dtype.type(-0.0), a) if a.dtype.kind == "f" else a
        assert_same(read(PyExpr(a).fillna(value=-0.0, axis=axis, par=par)), want)
        lo, hi = (-0.5, 0.75) if a.dtype.kind == "f" else (-(2**30), 2**30)
        assert_same(read(PyExpr(a).clip(lo, hi, axis=axis, par=par)), np.clip(a, lo, hi).astype(a.dtype))


@pytest.mark.parametrize("shape, axis, lay", cases([(7,), (5, 6), (0, 3), (3, 0)]))
@pytest.mark.parametrize("how", ["any", "all"])
def test_dropna_matches_pandas(shape, axis, lay, how):
    a = make("f64", shape)
    if a.ndim == 2 and a.size:
        a[1] = np.nan  # a row all missing
        a[:, 2] = np.nan  # a column all missing
    a = laid_out(a, lay)
    for par in (False, True):
        got = read(PyExpr(a).dropna(axis=axis, how=how, par=par))
        if a.ndim == 1:
            want = a[~np.isnan(a)]
        else:
            want = pd.DataFrame(a).dropna(axis=axis % 2, how=how).to_numpy()
        assert_same(got, want)


# ---------------------------------------------------------------- nullable element types

PANDAS_NULLABLE = ["Int64", "Int32", "Float64", "Float32"]


def nullable(dtype, shape, layout):
    """An n-d nullable array built from pandas columns, viewed in a layout,
    and the same values as floats (NaN for missing)."""
    rows = int(np.prod(shape[:-1]))
    values, cols = [], []
    for _ in range(rows):
        # quarters: exact in every width
        v = rng.integers(-20, 20, shape[-1]).astype(float)
        if dtype.startswith("Float"):
            v /= 4
        v[rng.random(shape[-1]) < 0.3] = np.nan
        values.append(v)
        cols.append(PyExpr(pd.Series(v).astype(dtype)))
    ref = np.array(values).reshape(shape)
    e = vornix.stack(cols, axis=0).reshape(list(shape))
    if layout == "t":
        return e.t(), ref.T
    if layout == "reversed":
        return e[::-1], ref[::-1]
    if layout == "strided":
        return e[::2], ref[::2]
    return e, ref


@pytest.mark.parametrize("dtype", PANDAS_NULLABLE)
@pytest.mark.parametrize("layout", ["c", "t", "reversed", "strided"])
@pytest.mark.parametrize("shape", [(4, 6), (3, 2, 5)])
def test_nullable_arrays_along_every_axis(dtype, layout, shape):
    e, ref = nullable(dtype, shape, layout)
    for axis in range(-ref.ndim, ref.ndim):
        n = ref.shape[axis]
        idx = rng.integers(-n, n, 4)
        keep = rng.random(n) < 0.5
        m = rng.random(ref.shape) < 0.5
        par = bool(axis % 2)
        checks = [
            (e.shift(2, axis=axis, par=par), lanes(lambda x: pd.Series(x).shift(2).to_numpy(), ref, axis)),
            (e.fillna("ffill", axis=axis, par=par), lanes(lambda x: pd.Series(x).ffill().to_numpy(), ref, axis)),
            (e.fillna("bfill", axis=axis, par=par), lanes(lambda x: pd.Series(x).bfill().to_numpy(), ref, axis)),
            (e.fillna(value=2.0, axis=axis), np.where(np.isnan(ref), 2.0, ref)),
            (e.select(idx, axis=axis), np.take(ref, idx, axis=axis)),
            (e.filter(keep, axis=axis, par=par), np.compress(keep, ref, axis=axis)),
            (e.first(axis=axis), np.take(ref, 0, axis=axis)),
            (e.concat([e], axis=axis), np.concatenate([ref, ref], axis=axis)),
            (e.stack([e], axis=axis), np.stack([ref, ref], axis=axis)),
            (e.where_(m, 3.0, par=par), np.where(m, ref, 3.0)),
            (e.put_mask(m, 3.0, par=par), np.where(m, 3.0, ref)),
            (e.clip(-5, 5, axis=axis, par=par), np.clip(ref, -5, 5)),
            (e.diag(), diag_ref(ref)),
            (e.broadcast([2, *ref.shape]), np.broadcast_to(ref, (2, *ref.shape))),
        ]
        if ref.ndim == 2:
            checks.append((e.dropna(axis=axis, how="any"), pd.DataFrame(ref).dropna(axis=axis % 2).to_numpy()))
        for got, want in checks:
            np.testing.assert_array_equal(np.asarray(got.eval().value(), dtype=float), want)


# ---------------------------------------------------------------- empty text arrays

@pytest.mark.parametrize("shape", [(0,), (0, 3), (2, 0)])
def test_empty_numpy_text_arrays_are_texts(shape):
    """An empty text array has no element to tell its type by; it is still an
    array of texts, so joins and masked writes of texts work on it."""
    empty = np.zeros(shape, dtype="U3")
    e = PyExpr(empty)
    assert e.dtype == "String"
    assert read(e.shape).tolist() == list(shape)
    assert read(e).shape == shape
    if empty.ndim == 1:
        assert read(vornix.concat([empty, ["a", "bb"]])).tolist() == ["a", "bb"]
        assert read(vornix.concat([["a"], empty])).tolist() == ["a"]
    assert read(e.where_(np.zeros(shape, bool), "x")).shape == shape
    assert read(e.put_mask(np.ones(shape, bool), "x")).shape == shape
    assert read(vornix.stack([empty, empty], axis=-1)).shape == (*shape, 2)


# ---------------------------------------------------------------- results stay what they were

def test_views_survive_later_writes_of_their_source():
    a = make("f64", (40, 50))
    x = PyExpr(a, copy=True).t()
    x.eval(inplace=True)
    exported = x.view
    before = exported.copy()
    sliced = x[::3, 1:].eval()
    sliced_before = sliced.value().copy()
    x.put_mask(np.ones((50, 40), bool), 7.0, inplace=True)
    x.eval(inplace=True)
    assert (x.value() == 7.0).all()
    junk = [np.full(a.size, 123.0) for _ in range(8)]  # reuse of freed memory would show here
    assert junk[0][0] == 123.0
    np.testing.assert_array_equal(exported, before)
    np.testing.assert_array_equal(sliced.value(), sliced_before)
    np.testing.assert_array_equal(a.T, before)


@pytest.mark.parametrize("op", [
    lambda e: e.fillna(value=0.0), lambda e: e.clip(-0.1, 0.1), lambda e: e.put_mask(e.is_nan(), 1.0),
    lambda e: e.t().fillna("ffill", axis=1), lambda e: e[::-1].put_mask(np.array([[True], [False], [True]]), 5.0),
    lambda e: e.broadcast([2, 3, 4]).fillna(value=9.0), lambda e: e.shift(1), lambda e: e.dropna(axis=1),
], ids=["fillna", "clip", "put_mask", "t.fillna", "reversed.put_mask", "broadcast.fillna", "shift", "dropna"])
def test_writing_operations_never_reach_their_input(op):
    a = make("f64", (3, 4))
    kept = a.copy()
    root = PyExpr(a, copy=True)
    root.eval(inplace=True)
    view_before = root[1:].eval()
    first = view_before.value().copy()
    for src in (PyExpr(a), root):
        out = op(src).eval().value()
        again = op(src).eval().value()
        np.testing.assert_array_equal(out, again)
    np.testing.assert_array_equal(a, kept)
    np.testing.assert_array_equal(root.value(), kept)
    np.testing.assert_array_equal(view_before.value(), first)


# ---------------------------------------------------------------- errors

@pytest.mark.parametrize("call", [
    lambda e: e.swap_axes(0, 3), lambda e: e.swap_axes(-4, 0), lambda e: e.permuted_axes([0, 0, 1]),
    lambda e: e.permuted_axes([0, 1, 3]), lambda e: e.insert_axis(4), lambda e: e.insert_axis(-5),
    lambda e: e.remove_axis(3), lambda e: e.reshape([5, 5]), lambda e: e.broadcast([3, 4]),
    lambda e: e[5], lambda e: e[-3], lambda e: e[0, 0, 0, 0], lambda e: e[::0],
    lambda e: e.select([2], axis=0), lambda e: e.select([0], axis=3), lambda e: e.select([0], axis=-4),
    lambda e: e.filter([True, False], axis=1), lambda e: e.filter([True] * 3, axis=3),
    lambda e: e.first(axis=3), lambda e: e.last(axis=-4), lambda e: e.shift(1, axis=3),
    lambda e: e.fillna("ffill", axis=-4), lambda e: e.clip(1, 0), lambda e: e.dropna(axis=0),
    lambda e: e.concat([np.zeros((2, 3, 5))], axis=1), lambda e: e.concat([e], axis=3),
    lambda e: e.stack([e], axis=4), lambda e: e.stack([e.t()]), lambda e: e.where_(np.ones(3, bool), 0.0),
    lambda e: e.put_mask(np.ones(3, bool), 0.0), lambda e: e.fillna(value=np.ones(0)),
], ids=lambda f: "")
def test_out_of_range_axes_positions_and_shapes_are_value_errors(call):
    with pytest.raises(ValueError):
        read(call(PyExpr(make("f64", (2, 3, 4)))))


# ---------------------------------------------------------------- more than four axes

@pytest.mark.parametrize("shape", [(2, 1, 3, 2, 2), (3, 2, 1, 2, 2, 3)])
@pytest.mark.parametrize("lay", ["c", "f", "reversed", "strided"])
def test_arrays_of_more_than_four_axes(shape, lay):
    """Shapes and strides beyond four axes are held outside the inline room."""
    a = laid_out(make("f64", shape), lay)
    nd = a.ndim
    perm = [int(x) for x in rng.permutation(nd)]
    for axis in (0, 2, -1):
        keep = rng.random(a.shape[axis]) < 0.5
        checks = [
            (PyExpr(a).t(), a.T),
            (PyExpr(a).permuted_axes(perm), np.transpose(a, perm)),
            (PyExpr(a).insert_axis(axis), np.expand_dims(a, axis % nd)),
            (PyExpr(a).remove_axis(axis), np.take(a, 0, axis=axis)),
            (PyExpr(a).diag(), diag_ref(a)),
            (PyExpr(a)[::-1, :, ::2, None], a[::-1, :, ::2, None]),
            (PyExpr(a).broadcast([2, *shape]), np.broadcast_to(a, (2, *shape))),
            (PyExpr(a).filter(keep, axis=axis, par=True), np.compress(keep, a, axis=axis)),
            (PyExpr(a).select([0, -1], axis=axis), np.take(a, [0, -1], axis=axis)),
            (PyExpr(a).shift(1, axis=axis, par=True), lanes(lambda x: pd.Series(x).shift(1).to_numpy(), a, axis)),
            (PyExpr(a).fillna("bfill", axis=axis, par=True), lanes(lambda x: pd.Series(x).bfill().to_numpy(), a, axis)),
            (vornix.concat([a, a], axis=axis), np.concatenate([a, a], axis=axis)),
            (vornix.stack([a, a], axis=axis), np.stack([a, a], axis=axis)),
            (PyExpr(a).where_(a > 0, -0.0, par=True), np.where(a > 0, a, -0.0)),
            (PyExpr(a).put_mask(a > 0, -0.0, par=True), np.where(a > 0, -0.0, a)),
            (PyExpr(a).shape, np.array(shape, dtype=np.uint64)),
        ]
        for got, want in checks:
            assert_same(read(got), want)
