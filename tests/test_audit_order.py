"""The orderings at the edges of their element types and at the lane lengths
where the sorts change algorithm, against numpy and pandas: integer extremes,
subnormals and the largest floats, signed zeros, lanes almost all missing,
Usize values above 2**63, date-times before 1970 with nanoseconds, and keys
of several types with signed zeros and NaN of either sign.  par never
changes a bit."""
import warnings

import numpy as np
import pandas as pd
import pytest

from vornix import PyExpr

rng = np.random.default_rng(2026)

I64 = np.iinfo(np.int64)
I32 = np.iinfo(np.int32)

# values a lane is drawn from: each pool mixes the extremes of its type with
# ties, so that the radix images and the comparisons meet every sign and width
POOLS = {
    "i64 ends": np.array([I64.min, I64.max, 0, -1, 1, 2**62, -2**62], dtype=np.int64),
    "i32 ends": np.array([I32.min, I32.max, 0, -1, 1], dtype=np.int32),
    "f64 ends": np.array([np.inf, -np.inf, 0.0, -0.0, 5e-324, -5e-324, 1.7e308, -1.7e308, np.nan]),
    "f32 ends": np.array([np.inf, -np.inf, 0.0, -0.0, 1e-45, -1e-45, 3.4e38, -3.4e38, np.nan], dtype=np.float32),
    "signed zeros": np.array([0.0, -0.0]),
}

# short lanes (insertion sorts) to long ones (radix sorts, sampled selection),
# on both sides of each change of algorithm
LENGTHS = [1, 2, 16, 17, 64, 65, 256, 257, 4097]


def lane(kind, n):
    if kind == "mostly missing":
        return np.where(rng.random(n) < 0.95, np.nan, rng.normal(size=n))
    if kind == "wide floats":
        return rng.normal(size=n) * 10.0 ** rng.integers(-300, 300, n)
    return rng.choice(POOLS[kind], n)


def sorted_like_vornix(a, rev):
    # missing values last in both directions
    if a.dtype.kind == "f":
        return -np.sort(-a) if rev else np.sort(a)
    return np.sort(a)[::-1] if rev else np.sort(a)


def both_par(build):
    results = [build(par) for par in (False, True)]
    a, b = (np.asarray(r) for r in results)
    assert a.dtype == b.dtype and a.tobytes() == b.tobytes()
    return results[0]


@pytest.mark.parametrize("n", LENGTHS)
@pytest.mark.parametrize("kind", [*POOLS, "mostly missing", "wide floats"])
def test_orderings_of_extreme_values_at_every_lane_length(kind, n):
    a = lane(kind, n)
    e, s = PyExpr(a), pd.Series(a)
    for rev in (False, True):
        want = sorted_like_vornix(a, rev)
        idx = both_par(lambda par: e.argsort(rev=rev, par=par).value())
        assert sorted(idx.tolist()) == list(range(n))
        np.testing.assert_array_equal(a[idx], want)
        for pct in (False, True):
            got = both_par(lambda par: e.rank(pct=pct, rev=rev, par=par).value())
            np.testing.assert_array_equal(got, s.rank(pct=pct, ascending=not rev).to_numpy())
        for k in sorted({0, n // 3, max(n - 2, 0), n - 1}):
            np.testing.assert_array_equal(both_par(lambda par: e.partition(k, rev=rev, par=par).value()), want[:k + 1])
            pos = both_par(lambda par: e.arg_partition(k, sort=False, rev=rev, par=par).value())
            assert len(set(pos[pos >= 0].tolist())) == (pos >= 0).sum()
            picked = np.where(pos < 0, np.nan, a[np.maximum(pos, 0)].astype(float))
            np.testing.assert_array_equal(np.sort(picked), np.sort(want[:k + 1].astype(float)))
        # a stable sort by the lane itself
        got = e.sort(e, rev=rev, return_idx=True).value()
        np.testing.assert_array_equal(got, s.sort_values(ascending=not rev, kind="stable", na_position="last").index)
    valid = np.sort(a[~np.isnan(a)] if a.dtype.kind == "f" else a).astype(float)
    for q in (0.0, 0.37, 0.5, 1.0):
        h = (len(valid) - 1) * q
        for method, at in (("lower", np.floor), ("higher", np.ceil)):
            got = both_par(lambda par: e.quantile(q, method=method, par=par).value())
            want = valid[int(at(h))] if len(valid) else np.nan
            np.testing.assert_array_equal(got, want)


def test_usize_above_2_63_orders_as_unsigned():
    top = 2**64 - 1
    values = [top, 1, 2**63, 5, 2**63 - 1]
    u = PyExpr(np.array([-1, 1, -2**63, 5, 2**63 - 1])).cast("usize")
    assert u.cast("object").value().tolist() == values
    assert u.argsort().value().tolist() == [1, 3, 4, 2, 0]
    assert u.argsort(rev=True).value().tolist() == [0, 2, 4, 3, 1]
    np.testing.assert_array_equal(u.rank().value(), [5, 1, 4, 2, 3])
    assert u.partition(1).cast("object").value().tolist() == [1, 5]
    assert u.partition(1, rev=True).cast("object").value().tolist() == [top, 2**63]
    assert u.sort(u).sorted_unique().cast("object").value().tolist() == sorted(values)
    assert u.quantile(1.0).value() == float(top) and u.median().value() == float(2**63 - 1)
    # bounds 5 and 2**63, the 1/4 and 3/4 order statistics, held exactly
    assert u.winsorize("quantile", 0.25).cast("object").value().tolist() == [2**63, 5, 2**63, 5, 2**63 - 1]
    assert u.split_group(2).value().tolist() == [2, 1, 2, 1, 2]


def test_date_times_before_1970_with_nanoseconds():
    n = 2000
    ns = rng.integers(-5, 5, n) * 10**9 + rng.integers(-3, 3, n) * 333
    d = ns.astype("M8[ns]")
    d[rng.random(n) < 0.1] = np.datetime64("NaT", "ns")
    s = pd.Series(d)
    for rev in (False, True):
        got = PyExpr(np.zeros(n)).sort(PyExpr(d), rev=rev, return_idx=True).value()
        np.testing.assert_array_equal(got, s.sort_values(ascending=not rev, kind="stable", na_position="last").index)
    for keep in ("first", "last"):
        np.testing.assert_array_equal(PyExpr(d)._get_unique_idx(keep=keep).value(),
                                      np.flatnonzero(~s.duplicated(keep=keep).to_numpy()))
    sd = np.sort(d)
    firsts = np.flatnonzero(~pd.Series(sd).duplicated().to_numpy())
    np.testing.assert_array_equal(PyExpr(sd)._get_sorted_unique_idx().value(), firsts)
    np.testing.assert_array_equal(PyExpr(sd).sorted_unique().value(unit="ns").view("i8"), sd[firsts].view("i8"))
    one = d[~np.isnat(d)][0]
    assert PyExpr(d).count_value(one).value() == (d == one).sum()
    # one nanosecond before the epoch is its own instant in every key operation
    # (a join takes the rows of a repeated right key from the last one backwards)
    x = np.array([-1, -1, 0, 1], dtype="M8[ns]")
    assert PyExpr(x).count_value(x[0]).value() == 2
    assert PyExpr(x)._get_unique_idx().value().tolist() == [0, 2, 3]
    assert PyExpr(x)._get_left_join_idx(None, [PyExpr(x[::-1].copy())]).cast("object").value().tolist() == [3, 2, 1, 0]


def key_column(kind, n):
    a = rng.integers(-2, 2, n).astype(float)
    a[rng.random(n) < 0.2] = -0.0
    a[rng.random(n) < 0.1] = np.nan
    a[rng.random(n) < 0.05] = -np.nan
    a[rng.random(n) < 0.05] = np.inf
    if kind == "f32":
        return a.astype(np.float32)
    if kind == "i32":
        return np.nan_to_num(a, nan=7, posinf=8).astype(np.int32)
    if kind == "bool":
        return a > 0
    if kind == "str":
        return np.array([str(x) for x in a], dtype=object)
    if kind == "dt":
        d = (np.nan_to_num(a, nan=0, posinf=3) * 1e9 - 1).astype(np.int64).view("M8[ns]")
        d[np.isnan(a)] = np.datetime64("NaT", "ns")
        return d
    return a


def key_expr(k):
    return PyExpr(list(k)) if k.dtype == object else PyExpr(k)


def key_of(cols, i):
    # the value a join matches on: NaN of either sign one key, -0.0 that of 0.0
    out = []
    for c in cols:
        x = c[i]
        if isinstance(x, np.datetime64):
            out.append("NaT" if np.isnat(x) else x)
        elif isinstance(x, (float, np.floating)):
            out.append("NaN" if np.isnan(x) else float(x) + 0.0)
        else:
            out.append(x)
    return tuple(out)


@pytest.mark.parametrize("kinds", [("f32", "f64"), ("f64", "str"), ("dt", "f32"), ("bool", "i32", "f64"),
                                   ("str", "dt", "bool"), ("f32", "f32", "f32")])
def test_keys_of_several_types_with_signed_zeros_and_nan(kinds):
    n = 2000
    cols = [key_column(k, n) for k in kinds]
    frame = pd.DataFrame({f"k{i}": c + 0 if c.dtype.kind == "f" else c for i, c in enumerate(cols)})
    for keep in ("first", "last"):
        got = key_expr(cols[0])._get_unique_idx([key_expr(c) for c in cols[1:]], keep=keep).value()
        np.testing.assert_array_equal(got, np.flatnonzero(~frame.duplicated(keep=keep).to_numpy()))
    left, right = [c[: n // 2] for c in cols], [c[n // 2:] for c in cols]
    rows = {}
    for i in range(len(right[0])):
        rows.setdefault(key_of(right, i), set()).add(i)
    got = key_expr(left[0])._get_left_join_idx([key_expr(c) for c in left[1:]],
                                               [key_expr(c) for c in right]).cast("object").value()
    for i, g in enumerate(got):
        match = rows.get(key_of(left, i))
        assert (g is None and match is None) or (match is not None and g in match), i


@pytest.mark.parametrize("shape", [(0,), (0, 3), (3, 0), (2, 0, 4)], ids=str)
def test_empty_lanes_along_every_axis(shape):
    a = np.zeros(shape)
    for axis in range(-a.ndim, a.ndim):
        rest = np.delete(a.shape, axis % a.ndim)
        kept = min(2, a.shape[axis])
        for arr in (a, np.asfortranarray(a)):
            e = PyExpr(arr)
            with warnings.catch_warnings():
                warnings.simplefilter("ignore", RuntimeWarning)
                cases = [
                    (e.partition(1, axis=axis), np.take(a, range(kept), axis=axis)),
                    (e.arg_partition(1, sort=False, axis=axis), np.take(a, range(kept), axis=axis)),
                    (e.quantile(0.3, axis=axis, par=True), np.full(rest, np.nan)),
                    (e.median(axis=axis), np.full(rest, np.nan)),
                    (e.rank(axis=axis), a), (e.argsort(axis=axis), a), (e.split_group(3, axis=axis), a),
                    (e.winsorize(axis=axis), a), (e.valid_last(axis=axis), np.full(rest, np.nan)),
                    (e.count_value(0.0, axis=axis), np.zeros(rest)),
                ]
            for got, want in cases:
                got = np.asarray(got.value())
                assert got.shape == want.shape
                np.testing.assert_array_equal(got, want)
