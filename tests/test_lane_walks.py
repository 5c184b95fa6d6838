"""Walks over empty, reversed and strided lanes: every chain gives what it
gives on a C-ordered copy of the same values (bit for bit), and the
order-free reductions match numpy.  Run under the sanitizer build these
also show that no walk reads or points outside its array."""
import re

import numpy as np
import pytest

from conftest import guarded_bytes, in_every_width, layouts
from oracles import same_bits
from vornix import PyExpr


def sample(shape, seed=0):
    """Floats with missing values and infinities."""
    rng = np.random.default_rng(seed)
    a = rng.normal(size=shape).round(1)
    flat = a.reshape(-1)
    if flat.size:
        flat[rng.random(flat.size) < 0.2] = np.nan
        flat[rng.random(flat.size) < 0.05] = np.inf
    return a


def empty_views():
    """Arrays without elements, some reversed or strided, some with no memory behind them."""
    z = np.zeros((0, 3))
    return {
        "1d": np.empty(0),
        "1d reversed": np.empty(0)[::-1],
        "0x3": z,
        "0x3 reversed": z[::-1],
        "0x3 reversed both": z[::-1, ::-1],
        "3x0": np.zeros((3, 0)),
        "3x0 reversed": np.zeros((3, 0))[::-1, ::-1],
        "3x0 fortran": np.asfortranarray(np.zeros((3, 0))),
        "2x0x4 strided": np.zeros((4, 0, 8))[::2, :, ::-2],
        "sliced to nothing": np.arange(12.0).reshape(3, 4)[3:, ::-1],
    }


def arrays():
    """Empty views and a few small arrays in every layout."""
    out = dict(empty_views())
    for shape in [(7,), (5, 4), (1, 6), (3, 2, 5)]:
        for name, a in layouts(sample(shape)).items():
            out[f"{shape} {name}"] = a
    return out


CHAINS = {
    "sum": lambda e, ax: e.sum(axis=ax),
    "mean": lambda e, ax: e.mean(axis=ax),
    "std": lambda e, ax: e.std(axis=ax),
    "skew": lambda e, ax: e.skew(axis=ax),
    "max": lambda e, ax: e.max(axis=ax),
    "prod": lambda e, ax: e.prod(axis=ax),
    "median": lambda e, ax: e.median(axis=ax),
    "quantile": lambda e, ax: e.quantile(0.3, axis=ax),
    "count_nan": lambda e, ax: e.count_nan(axis=ax),
    "count_value": lambda e, ax: e.count_value(0.5, axis=ax),
    "valid_first": lambda e, ax: e.valid_first(axis=ax),
    "first": lambda e, ax: e.first(axis=ax),
    "cumsum": lambda e, ax: e.cumsum(axis=ax),
    "cumprod": lambda e, ax: e.cumprod(axis=ax),
    "diff": lambda e, ax: e.diff(axis=ax),
    "pct_change": lambda e, ax: e.pct_change(axis=ax),
    "shift": lambda e, ax: e.shift(2, axis=ax),
    "fillna ffill": lambda e, ax: e.fillna(method="ffill", axis=ax),
    "argsort": lambda e, ax: e.argsort(axis=ax),
    "rank": lambda e, ax: e.rank(axis=ax),
    "rank pct rev": lambda e, ax: e.rank(pct=True, rev=True, axis=ax),
    "split_group": lambda e, ax: e.split_group(3, axis=ax),
    "partition": lambda e, ax: e.partition(0, axis=ax),
    "arg_partition": lambda e, ax: e.arg_partition(0, axis=ax),
    "zscore": lambda e, ax: e.zscore(axis=ax),
    "winsorize": lambda e, ax: e.winsorize(axis=ax),
    "ts_sum 1 all": lambda e, ax: e.ts_sum(1, axis=ax).is_nan().all(axis=ax),
    "ts_sum": lambda e, ax: e.ts_sum(2, axis=ax),
    "ts_mean": lambda e, ax: e.ts_mean(3, axis=ax),
    "ts_std": lambda e, ax: e.ts_std(3, axis=ax),
    "ts_skew": lambda e, ax: e.ts_skew(3, axis=ax),
    "ts_kurt": lambda e, ax: e.ts_kurt(4, axis=ax),
    "ts_ewm": lambda e, ax: e.ts_ewm(3, axis=ax),
    "ts_wma": lambda e, ax: e.ts_wma(3, axis=ax),
    "ts_prod": lambda e, ax: e.ts_prod(2, axis=ax),
    "ts_max": lambda e, ax: e.ts_max(2, axis=ax),
    "ts_argmax": lambda e, ax: e.ts_argmax(3, axis=ax),
    "ts_minmaxnorm": lambda e, ax: e.ts_minmaxnorm(3, axis=ax),
    "ts_rank": lambda e, ax: e.ts_rank(3, axis=ax),
    "ts_reg": lambda e, ax: e.ts_reg(3, axis=ax),
    "ts_corr": lambda e, ax: e.ts_corr(e * 2.0 + 1.0, 3, axis=ax),
    "any of compare": lambda e, ax: (e > 0.5).any(axis=ax),
    "all of compare": lambda e, ax: (e > -5.0).all(axis=ax),
    "dropna": lambda e, ax: e.dropna(axis=ax),
    "abs then sum": lambda e, ax: e.abs().sum(axis=ax),
}


def outcome(f):
    try:
        return f().value()
    except Exception as exc:  # the same failure on both layouts counts as agreement
        return type(exc)


def bases(a):
    """The array as given, and (when empty) an array the engine made, which has no memory at all."""
    yield lambda x: PyExpr(x)
    if a.size == 0:
        yield lambda x: PyExpr(x).cumsum(axis=-1)


@pytest.mark.parametrize("chain", CHAINS)
def test_chains_give_on_any_layout_what_they_give_on_a_c_ordered_copy(chain):
    f = CHAINS[chain]
    for name, a in arrays().items():
        for base, ax in [(b, ax) for b in bases(a) for ax in range(-1, a.ndim)]:
            got = outcome(lambda: f(base(a), ax))
            want = outcome(lambda: f(base(np.ascontiguousarray(a)), ax))
            if isinstance(want, type):
                assert got is want, (name, ax)
            else:
                np.testing.assert_array_equal(got, want, err_msg=f"{name}, axis {ax}")


def bools():
    rng = np.random.default_rng(1)
    out = {name: a.astype(bool) for name, a in empty_views().items()}
    for shape in [(9,), (40, 3), (3, 300), (6, 5, 4)]:
        for name, a in layouts(rng.random(shape) < 0.1).items():
            out[f"{shape} {name}"] = a
    out["all true, long rows"] = np.ones((70, 5), bool)[::-1]
    return out


@pytest.mark.parametrize("op", ["any", "all"])
@pytest.mark.parametrize("par", [False, True])
def test_any_and_all_match_numpy_on_empty_reversed_and_strided_lanes(op, par):
    for name, a in bools().items():
        for ax in range(-1, a.ndim):
            got = getattr(PyExpr(a), op)(axis=ax, par=par).value()
            np.testing.assert_array_equal(got, getattr(np, op)(a, axis=ax), err_msg=f"{name}, axis {ax}")


def test_count_value_matches_numpy_on_empty_reversed_and_strided_lanes():
    for name, a in arrays().items():
        a = np.where(np.isnan(a), 0.5, a)
        for ax in range(-1, a.ndim):
            got = PyExpr(a).count_value(0.5, axis=ax).value()
            np.testing.assert_array_equal(got, (a == 0.5).sum(axis=ax), err_msg=f"{name}, axis {ax}")


@pytest.mark.parametrize(
    "make, want",
    [
        (lambda: PyExpr(np.zeros((0, 3), bool)[::-1]).any(), np.zeros(3, bool)),
        (lambda: PyExpr(np.zeros((0, 3), bool)[::-1]).all(), np.ones(3, bool)),
        (lambda: PyExpr(np.empty(0)).ts_sum(1).all(), np.True_),
        (lambda: PyExpr(np.empty(0)).ts_sum(1).any(), np.False_),
    ],
)
def test_empty_lanes_reduce_to_the_empty_value(make, want):
    np.testing.assert_array_equal(make().value(), want)


def long_views(n, dtype, seed):
    """n values (floats with missing values and infinities) as a step-2 view,
    a step-3 reversed view and a column of a C-ordered matrix."""
    rng = np.random.default_rng(seed)
    v = rng.normal(size=3 * n) * 100
    if np.dtype(dtype).kind == "f":
        v[rng.random(v.size) < 0.05] = np.nan
        v[rng.random(v.size) < 0.01] = np.inf
    v = v.astype(dtype)
    return {"step 2": v[: 2 * n : 2], "step -3": v[::-3][:n], "column": v.reshape(n, 3)[:, 1]}


LONG_CHAINS = {
    "sum": lambda e: e.sum(),
    "sum par": lambda e: e.sum(par=True),
    "mean": lambda e: e.mean(),
    "std par": lambda e: e.std(par=True),
    "max": lambda e: e.max(),
    "min par": lambda e: e.min(par=True),
    "count_nan": lambda e: e.count_nan(),
    "exp": lambda e: e.exp(),
    "sin": lambda e: e.sin(),
    "abs": lambda e: e.abs(),
    "neg": lambda e: -e,
    "sign": lambda e: e.sign(),
    "is_nan": lambda e: e.is_nan(),
    "cast f32": lambda e: e.cast("f32"),
    "diff": lambda e: e.diff(1),
    "diff -3": lambda e: e.diff(-3),
    "pct_change 300": lambda e: e.pct_change(300),
    "shift 2": lambda e: e.shift(2),
    "ts_sum 3": lambda e: e.ts_sum(3),
    "ts_mean 20": lambda e: e.ts_mean(20),
    "ts_std 5": lambda e: e.ts_std(5),
    "ts_var 250": lambda e: e.ts_var(250),
    "ts_skew 8": lambda e: e.ts_skew(8),
    "ts_max 8": lambda e: e.ts_max(8),
    "ts_ewm 10": lambda e: e.ts_ewm(10),
}


# Lengths just past the least lane that the reductions gather into packs,
# across several blocks of a lane, and past the size from which the maps
# share their walk over the pool.
@pytest.mark.parametrize("n", [17, 20_000, 300_001])
@pytest.mark.parametrize("dtype", [np.float64, np.float32, np.int64, np.int32])
def test_long_strided_lanes_give_what_a_contiguous_copy_gives(n, dtype):
    for name, a in long_views(n, dtype, seed=n).items():
        c = np.ascontiguousarray(a)
        for chain, f in LONG_CHAINS.items():
            got, want = outcome(lambda: f(PyExpr(a))), outcome(lambda: f(PyExpr(c)))
            if isinstance(want, type):
                assert got is want, (name, chain)
            else:
                np.testing.assert_array_equal(got, want, err_msg=f"{name}, {chain}")
        if np.dtype(dtype).kind == "i":
            assert PyExpr(a).max().value() == a.max() and PyExpr(a).sum().value() == a.sum(), name
        else:
            np.testing.assert_array_equal(PyExpr(a).max().value(), np.nanmax(a), err_msg=name)


@pytest.mark.parametrize("axis", [0, 1])
@pytest.mark.parametrize("width", [3, 19])
def test_long_strided_lanes_of_a_matrix_give_what_a_contiguous_copy_gives(axis, width):
    # lanes of 20,000 a step of 2 apart in memory, written to a column-major
    # output: along axis 1 every output lane is strided too; the lag
    # transforms take 3, or 8, 8 and 3, of them at a time
    rng = np.random.default_rng(7)
    big = rng.normal(size=(width, 40_000)) if axis else rng.normal(size=(40_000, width))
    big[rng.random(big.shape) < 0.05] = np.nan
    a = big[:, ::2] if axis else big[::2]
    c = np.ascontiguousarray(a)
    chains = {"diff": lambda e: e.diff(1, axis=axis), "diff -3": lambda e: e.diff(-3, axis=axis),
              "pct_change 300": lambda e: e.pct_change(300, axis=axis), "shift 2": lambda e: e.shift(2, axis=axis),
              "pct_change -256": lambda e: e.pct_change(-256, axis=axis), "sum": lambda e: e.sum(axis=axis),
              "max": lambda e: e.max(axis=axis), "std": lambda e: e.std(axis=axis)}
    for chain, f in chains.items():
        np.testing.assert_array_equal(f(PyExpr(a)).value(), f(PyExpr(c)).value(), err_msg=chain)


@pytest.mark.parametrize("dtype", [np.float64, np.float32, np.int64, np.int32])
@pytest.mark.parametrize("step", [2, -3])
def test_reductions_down_the_columns_of_a_strided_slice_give_what_a_contiguous_copy_gives(dtype, step):
    # the lanes lie `step` cells apart, their cells a whole row apart: the
    # row walk reads them through a buffer; 502 or 335 lanes leave some that no
    # pack holds, and 9,000 rows make two blocks of each lane
    rng = np.random.default_rng(abs(step))
    big = rng.normal(size=(9_000, 1_003)) * 100
    if np.dtype(dtype).kind == "f":
        big[rng.random(big.shape) < 0.05] = np.nan
        big[rng.random(big.shape) < 0.01] = -np.inf
    a = big.astype(dtype)[:, ::step]
    c = np.ascontiguousarray(a)
    chains = {"sum": lambda e: e.sum(axis=0), "mean par": lambda e: e.mean(axis=0, par=True),
              "std": lambda e: e.std(axis=0), "max": lambda e: e.max(axis=0), "min par": lambda e: e.min(axis=0, par=True),
              "count_nan": lambda e: e.count_nan(axis=0), "prod": lambda e: e.prod(axis=0)}
    for chain, f in chains.items():
        np.testing.assert_array_equal(f(PyExpr(a)).value(), f(PyExpr(c)).value(), err_msg=chain)
    np.testing.assert_array_equal(PyExpr(a).max(axis=0).value(), np.nanmax(a, axis=0) if a.dtype.kind == "f" else a.max(axis=0))


def lane_views(dtype):
    """3-d views whose cells without one axis lie row-major, column-major or
    neither, some of these with a unit stride first."""
    a = np.random.default_rng(2).integers(0, 2, (3, 8, 5)).astype(dtype)
    out = dict(layouts(a))
    out["fortran, every second row"] = np.asfortranarray(a)[:, ::2, :]
    out["fortran, reversed"] = np.asfortranarray(a)[::-1, :, ::-1]
    out["axes 1, 0, 2 in memory"] = np.ascontiguousarray(a.transpose(1, 0, 2)).transpose(1, 0, 2)
    out["one row"] = np.asfortranarray(a[:1])
    return out


def column_major_output(a, ax):
    """The order reductions lay their output out in: column-major when the
    cells without the axis lie column-major but not row-major, or lie in
    neither order and the first axis is longer than one with a unit stride."""
    rest = a[(slice(None),) * (ax % a.ndim) + (0,)]
    if rest.ndim < 2:
        return False
    c, f = rest.flags.c_contiguous, rest.flags.f_contiguous
    return (f and not c) or (not c and not f and rest.shape[0] > 1 and rest.strides[0] == rest.itemsize)


ORDER_FREE = {
    "all": (bool, lambda e, ax, par: e.all(axis=ax, par=par), lambda a, ax: np.all(a, axis=ax)),
    "any": (bool, lambda e, ax, par: e.any(axis=ax, par=par), lambda a, ax: np.any(a, axis=ax)),
    "count_value": (float, lambda e, ax, par: e.count_value(1.0, axis=ax, par=par), lambda a, ax: (a == 1).sum(axis=ax)),
    "count_value of NaN": (float, lambda e, ax, par: e.count_value(np.nan, axis=ax, par=par),
                           lambda a, ax: (a == np.nan).sum(axis=ax)),
}


@pytest.mark.parametrize("op", ORDER_FREE)
@pytest.mark.parametrize("par", [False, True])
def test_order_free_reductions_lay_out_their_output_as_the_other_reductions_do(op, par):
    dtype, run, want = ORDER_FREE[op]
    for name, a in lane_views(dtype).items():
        for ax in range(-a.ndim, a.ndim):
            got = run(PyExpr(a), ax, par).eval().view
            col = column_major_output(a, ax)
            assert got.flags.f_contiguous if col else got.flags.c_contiguous, (name, ax, got.strides)
            if dtype is float:  # the I32 counts lie as the F64 sums do
                summed = PyExpr(a).sum(axis=ax).eval().view
                assert got.strides == tuple(s // 2 for s in summed.strides), (name, ax)
            np.testing.assert_array_equal(got, want(a, ax), err_msg=f"{name}, axis {ax}")


def slab_views(a):
    """The values of `a` in layouts whose side-by-side lanes span more than
    one block of accumulators: whole C or F slabs, rows reversed, and the
    columns of strided slices, which are copied a few rows at a time."""
    out = dict(layouts(a))
    every = (slice(None, None, -1),) * a.ndim
    out["reversed every axis"] = np.ascontiguousarray(a[every])[every]
    out["strided first axis"] = np.repeat(a, 2, axis=0)[::2]
    out["strided, reversed last axis"] = np.repeat(a[..., ::-1], 3, axis=-1)[..., ::-3]
    out["fortran, strided first axis"] = np.asfortranarray(np.repeat(a, 3, axis=0))[::3]
    if a.ndim == 3:
        out["axes 2, 0, 1 in memory"] = np.ascontiguousarray(a.transpose(2, 0, 1)).transpose(1, 2, 0)
    if a.ndim == 4:
        # without axis 0 the cells lie in neither order, the output row-major,
        # and axes 2 and 3 still follow each other in memory
        out["axes 1, 0, 3, 2 in memory"] = np.ascontiguousarray(a.transpose(1, 0, 3, 2)).transpose(1, 0, 3, 2)
    return out


def small_floats(shape, rng):
    a = rng.integers(0, 3, shape).astype(np.float64)
    a[rng.random(shape) < 0.1] = np.nan
    return a


def optf64(e):
    return e.cast("option<f64>")  # NaN cells become missing ones


# op: (values from (shape, rng), vornix, numpy)
SLAB_OPS = {
    "all": (lambda sh, r: r.random(sh) > 0.002, lambda e, ax, par: e.all(axis=ax, par=par), np.all),
    "any": (lambda sh, r: r.random(sh) < 0.002, lambda e, ax, par: e.any(axis=ax, par=par), np.any),
    "all of all false": (lambda sh, r: np.zeros(sh, bool), lambda e, ax, par: e.all(axis=ax, par=par), np.all),
    "any of all true": (lambda sh, r: np.ones(sh, bool), lambda e, ax, par: e.any(axis=ax, par=par), np.any),
    "all of 0 and 1": (lambda sh, r: (r.random(sh) > 0.002).astype(np.float64),
                       lambda e, ax, par: e.all(axis=ax, par=par), np.all),
    "count_value f64": (small_floats, lambda e, ax, par: e.count_value(1.0, axis=ax, par=par),
                        lambda a, axis: (a == 1.0).sum(axis=axis)),
    "count_value f32": (lambda sh, r: small_floats(sh, r).astype(np.float32),
                        lambda e, ax, par: e.count_value(2.0, axis=ax, par=par),
                        lambda a, axis: (a == 2.0).sum(axis=axis)),
    "count_value i64": (lambda sh, r: r.integers(-1, 2, sh), lambda e, ax, par: e.count_value(-1, axis=ax, par=par),
                        lambda a, axis: (a == -1).sum(axis=axis)),
    "count_value i32": (lambda sh, r: r.integers(0, 3, sh).astype(np.int32),
                        lambda e, ax, par: e.count_value(1, axis=ax, par=par), lambda a, axis: (a == 1).sum(axis=axis)),
    "count_value bool": (lambda sh, r: r.random(sh) < 0.3, lambda e, ax, par: e.count_value(True, axis=ax, par=par),
                         lambda a, axis: a.sum(axis=axis)),
    "count_value OptF64 missing": (small_floats, lambda e, ax, par: optf64(e).count_value([None], axis=ax, par=par),
                                   lambda a, axis: np.isnan(a).sum(axis=axis)),
    "count_value OptF64 value": (small_floats, lambda e, ax, par: optf64(e).count_value(2, axis=ax, par=par),
                                 lambda a, axis: (a == 2).sum(axis=axis)),
}


@pytest.mark.parametrize("op", SLAB_OPS)
@pytest.mark.parametrize("shape", [(5, 30, 400), (40, 9000), (40, 3000), (3, 4, 50, 60), (3, 2, 0), (0, 4, 5)])
def test_order_free_reductions_over_wide_slabs_and_strided_columns_match_numpy(op, shape):
    make, run, want = SLAB_OPS[op]
    a = make(shape, np.random.default_rng(len(shape)))
    for name, v in slab_views(a).items():
        for ax in range(-1, v.ndim):
            expected = want(v, axis=ax)
            for par in (False, True):
                got = run(PyExpr(v), ax, par).value()
                np.testing.assert_array_equal(got, expected, err_msg=f"{name}, axis {ax}, par {par}")


# all / any of numbers read the cells once: each cell is tested for being a
# truth value (0 or 1; NaN and -0.0 read as False) as the lanes are reduced.
TRUTH_TYPES = {  # kind: (numpy dtype of the cells, the expression over them)
    "f64": (np.float64, PyExpr),
    "f32": (np.float32, PyExpr),
    "i64": (np.int64, PyExpr),
    "i32": (np.int32, PyExpr),
    "usize": (np.int64, lambda v: PyExpr(v).cast("usize")),
}
TRUTH_REFUSED = {"f64": 0.5, "f32": 0.25, "i64": 2, "i32": 7, "usize": 2}


def truth_views(a, gap):
    """The values of `a` in the layouts the walk takes apart (whole lanes of
    unit step, side-by-side slabs, strided columns, lanes with a step), the
    cells between those of a strided view holding `gap`, which no view reads."""
    out = {"c": a, "f": np.asfortranarray(a)}
    every = (slice(None, None, -1),) * a.ndim
    out["reversed every axis"] = np.ascontiguousarray(a[every])[every]
    big = np.full((2 * a.shape[0],) + a.shape[1:], gap, a.dtype)
    big[::2] = a
    out["strided first axis"] = big[::2]
    big = np.full(a.shape[:-1] + (3 * a.shape[-1],), gap, a.dtype)
    big[..., ::-3] = a
    out["strided, reversed last axis"] = big[..., ::-3]
    big = np.full(a.shape[:-1] + (2 * a.shape[-1],), gap, a.dtype)
    big[..., ::2] = a
    out["every second column"] = big[..., ::2]
    big = np.asfortranarray(np.full((3 * a.shape[0],) + a.shape[1:], gap, a.dtype))
    big[::3] = a
    out["fortran, strided first axis"] = big[::3]
    if a.ndim == 3:
        out["axes 2, 0, 1 in memory"] = np.ascontiguousarray(a.transpose(2, 0, 1)).transpose(1, 2, 0)
    return out


def truth_cells(shape, seed, op):
    """0 and 1 (mostly the value that leaves a lane undecided), NaN and -0.0,
    as floats; the integer types take the NaN cells as 0."""
    rng = np.random.default_rng(seed)
    keep = 1.0 if op == "all" else 0.0
    a = np.where(rng.random(shape) < 0.995, keep, 1.0 - keep)
    a[rng.random(shape) < 0.002] = np.nan
    a[rng.random(shape) < 0.3 * (a == 0)] = -0.0
    return a


@pytest.mark.parametrize("kind", TRUTH_TYPES)
@pytest.mark.parametrize("op", ["all", "any"])
@pytest.mark.parametrize("shape", [(5, 30, 400), (40, 9000), (40, 3000), (3, 4, 50, 60), (1, 3000), (2, 0, 3)])
def test_all_and_any_of_numbers_match_numpy_in_every_layout(kind, op, shape):
    dtype, wrap = TRUTH_TYPES[kind]
    cells = truth_cells(shape, len(shape), op)
    if not kind.startswith("f"):
        cells = np.nan_to_num(cells)
    for name, v in truth_views(cells.astype(dtype), np.nan if kind.startswith("f") else 2).items():
        for ax in range(-1, v.ndim):
            want = getattr(np, op)(v == 1, axis=ax)  # NaN and 0 are false
            for par in (False, True):
                got = getattr(wrap(v), op)(axis=ax, par=par).value()
                np.testing.assert_array_equal(got, want, err_msg=f"{name}, axis {ax}, par {par}")


def test_all_and_any_of_numbers_give_the_same_in_every_width():
    from conftest import in_every_width

    cells = truth_cells((40, 9000), 3, "all")
    views = [v for t in (np.float64, np.float32) for v in truth_views(cells.astype(t), np.nan).values()]
    views += truth_views(np.nan_to_num(cells).astype(np.int32), 2).values()

    def every_form():
        return [getattr(PyExpr(v), op)(axis=ax).value().tobytes() for v in views for op in ("all", "any") for ax in (0, 1)]

    widest, scalar, avx2 = in_every_width(every_form)
    assert widest == scalar == avx2


# Places of one refused cell: the first and last cells, the ends and middle
# of a lane along either axis, and one in each block of side-by-side lanes
# the walk reduces at a time (of 3000 lanes a row is one block, taken whole).
REFUSED_AT = {
    (40, 9000): [(0, 0), (39, 8999), (0, 8999), (39, 0), (20, 4500), (17, 1)] + [(7, 1024 * k + 5) for k in range(9)],
    (40, 3000): [(0, 2999), (39, 2999), (39, 0), (38, 1023), (1, 1024), (6, 2048), (33, 2047)],
}


@pytest.mark.parametrize("kind", TRUTH_TYPES)
@pytest.mark.parametrize("op", ["all", "any"])
@pytest.mark.parametrize("shape", REFUSED_AT)
def test_a_cell_of_numbers_that_is_no_truth_value_is_refused_wherever_it_lies(kind, op, shape):
    dtype, wrap = TRUTH_TYPES[kind]
    bad = TRUTH_REFUSED[kind]
    base = truth_cells(shape, 5, op)
    if not kind.startswith("f"):
        base = np.nan_to_num(base)
    for at in REFUSED_AT[shape]:
        a = base.astype(dtype)
        a[at] = bad
        for name, v in truth_views(a, 0).items():
            for ax, par in [(0, False), (1, True), (-1, False)]:
                with pytest.raises(ValueError, match=rf"^{op}: can not cast {bad} to bool \(only 0 and 1"):
                    getattr(wrap(v), op)(axis=ax, par=par).eval()


@pytest.mark.parametrize("dtype", [np.float64, np.float32, np.int64, np.int32])
def test_the_error_names_the_first_refused_cell_in_row_major_order(dtype):
    """Of several refused cells, the one named is the first of the view's
    row-major order, wherever the walk meets them first."""
    floats = np.dtype(dtype).kind == "f"
    firsts, later = ([0.75, np.inf, -np.inf, -1.0], 0.5) if floats else ([3, -1, 9, 2], 5)
    texts = {0.75: "0.75", np.inf: "inf", -np.inf: "-inf", -1.0: "-1", 3: "3", -1: "-1", 9: "9", 2: "2"}
    for first in firsts:
        a = np.ones((5, 30, 400), dtype)
        a[4, 29, 0] = a[0, 29, 399] = a[2, 0, 7] = later
        a[0, 0, 3] = first
        for name, v in truth_views(a, later).items():
            for ax in range(v.ndim):
                with pytest.raises(ValueError, match=rf"can not cast {re.escape(texts[first])} to bool"):
                    PyExpr(v).any(axis=ax, par=ax == 1).eval()


@pytest.mark.parametrize("op, want", [("all", [False, True, False]), ("any", [True, True, False])])
def test_nullable_floats_keep_their_rules(op, want):
    """A missing cell of a nullable float is no truth value; present ones
    read as plain floats do."""
    a = np.array([[1.0, 1.0, 0.0], [np.nan, 1.0, -0.0]])
    with pytest.raises(ValueError, match=rf"^{op}: can not cast None to bool"):
        getattr(PyExpr(a).cast("option<f64>"), op)(axis=0).eval()
    got = getattr(PyExpr(a[:1]).cast("option<f64>"), op)(axis=0).value()
    np.testing.assert_array_equal(got, a[0] == 1)
    np.testing.assert_array_equal(getattr(PyExpr(a), op)(axis=0).value(), want)


# Lanes whose first or last cell touches a page that may not be read, at
# lengths around the packs (4, 8, 16 cells), the eights of the rolling sums
# and the 2048 positions of their stack buffers: a walk that reads past
# either end faults.  Each from the widest walks, the scalar ones and those
# no wider than AVX2, against the same values in ordinary memory.
GUARDED_CHAINS = {
    "ts_min 5": (np.float64, lambda e: e.ts_min(5)),
    "ts_max 14": (np.int64, lambda e: e.ts_max(14)),
    "ts_min 40": (np.float64, lambda e: e.ts_min(40, min_periods=3)),
    "ts_sum 3": (np.float64, lambda e: e.ts_sum(3)),
    "ts_mean 8": (np.float64, lambda e: e.ts_mean(8, min_periods=2)),
    "ts_sum 300": (np.float64, lambda e: e.ts_sum(300)),
    "sum": (np.float64, lambda e: e.sum()),
    "max": (np.int64, lambda e: e.max()),
    "min reversed": (np.float64, lambda e: e[::-1].min()),
    "cumsum": (np.int64, lambda e: e.cumsum()),
    "cumprod": (np.int64, lambda e: e.cumprod()),
    "diff": (np.int32, lambda e: e.diff(1)),
    "pct_change": (np.float32, lambda e: e.pct_change(3)),
    "shift": (np.float64, lambda e: e.shift(-2)),
    "rank": (np.float64, lambda e: e.rank(pct=True)),
    "arg_partition": (np.float64, lambda e: e.arg_partition(0, sort=False)),
    "median": (np.float64, lambda e: e.median()),
    "cast f32": (np.float64, lambda e: e.cast("f32")),
    "cast f64": (np.float32, lambda e: e.cast("f64")),
    "exp": (np.float64, lambda e: e.exp()),
    "pow": (np.float64, lambda e: e.pow(e[::-1])),
}


def guarded_lanes(dtype, n):
    """n cells of dtype (missing values, infinities, -0.0) ending at the last
    byte before an unreadable page and starting at the first byte after one."""
    item = np.dtype(dtype).itemsize
    pages = (n * item + 4095) // 4096
    at_end, at_start = guarded_bytes(pages), guarded_bytes(pages)
    values = sample(n, seed=n).astype(dtype) if np.dtype(dtype).kind == "f" else \
        np.random.default_rng(n).integers(-50, 50, n).astype(dtype)
    if np.dtype(dtype).kind == "f" and n > 3:
        values[1] = -0.0
    lanes = [at_end[at_end.size - n * item:].view(dtype), at_start[:n * item].view(dtype)]
    for lane in lanes:
        lane[:] = values
    return values, lanes


@pytest.mark.parametrize("chain", GUARDED_CHAINS)
def test_walks_read_nothing_before_the_first_or_past_the_last_cell(chain):
    dtype, f = GUARDED_CHAINS[chain]
    for n in (1, 3, 4, 7, 8, 9, 15, 16, 17, 33, 65, 129, 2047, 2048, 2049, 2050):
        values, lanes = guarded_lanes(dtype, n)
        want, *others = in_every_width(lambda: [f(PyExpr(x)).value() for x in [values] + lanes])
        for got in [want[1:]] + [o for o in others]:
            for g in got:
                assert same_bits(np.asarray(g), np.asarray(want[0])), (chain, n)


def test_texts_read_nothing_past_the_last_code_point():
    # the AVX-512 narrowing loads sixteen code points at a time, masked only
    # where a load would pass the array's end
    for width in (1, 3, 15, 16, 17, 33):
        for n in (1, 2, 5, 16):
            texts = np.array(["".join("ab\u00e9c"[(i + j) % 4] for j in range((i * 7) % (width + 1)))
                              for i in range(n)], dtype=f"U{width}")
            raw = guarded_bytes((texts.nbytes + 4095) // 4096)
            held = raw[raw.size - texts.nbytes:].view(texts.dtype)
            held[:] = texts
            for got in in_every_width(lambda: PyExpr(held).value()):
                assert list(got) == list(texts), (width, n)
