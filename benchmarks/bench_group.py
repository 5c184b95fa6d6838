"""Times unique and left-join indices against pandas and polars on the same
keys and prints vornix / peer, with each target:

    unique index (keep first / last) <= 1.0x pandas drop_duplicates and
    <= 2.0x polars is_first_distinct / is_last_distinct (then arg_true);
    left join <= 1.0x pandas Index.get_indexer (a fresh Index each time, so
    its hash table is built in every run) and <= 2.0x a polars left join.

Everything single-threaded (polars with POLARS_MAX_THREADS=1, set here).
Run with the OpenBLAS overrides of the machine unset:
    env -u OPENBLAS_CORETYPE -u OPENBLAS_L2_SIZE python benchmarks/bench_group.py [--quick]

Keys: 1e7 rows (1e6 with --quick) of random int64 with about n, n/100 and 100
distinct values, float64 with NaN and -0.0, nanosecond timestamps a second
apart (in random order), texts, and two int64 columns; the sorted-unique
index of a sorted array against a numpy neighbour comparison.
"""
import os
import sys

os.environ["POLARS_MAX_THREADS"] = "1"

import numpy as np  # noqa: E402
import pandas as pd  # noqa: E402
import polars as pl  # noqa: E402

from timing import best  # noqa: E402
from vornix import PyExpr  # noqa: E402


def row(name, ours, peer_name, peer, target):
    ratio = ours / peer
    flag = "" if ratio <= target else "  <-- above target"
    print(f"{name:40s} {ours * 1e3:9.1f} ms  {peer_name:22s} {peer * 1e3:9.1f} ms {ratio:6.2f}x  (target {target}x){flag}")


def unique_rows(name, keys):
    """keys: one numpy array (or list), or a list of arrays for several columns."""
    several = isinstance(keys, tuple)
    first = keys[0] if several else keys
    base = PyExpr(first).eval()
    others = [PyExpr(k).eval() for k in keys[1:]] if several else None
    if several:
        pdf = pd.DataFrame({f"k{i}": k for i, k in enumerate(keys)})
        plf = pl.DataFrame({f"k{i}": k for i, k in enumerate(keys)})
        pd_first = lambda keep: lambda: pdf.drop_duplicates(keep=keep)  # noqa: E731
        def pl_first(keep):
            rows = pl.struct(pl.all())
            mark = rows.is_first_distinct() if keep == "first" else rows.is_last_distinct()
            return lambda: plf.select(mark).to_series().arg_true()
    else:
        ps, pls = pd.Series(first), pl.Series(first)
        pd_first = lambda keep: lambda: ps.drop_duplicates(keep=keep)  # noqa: E731
        pl_first = lambda keep: lambda: (pls.is_first_distinct() if keep == "first"  # noqa: E731
                                         else pls.is_last_distinct()).arg_true()
    for keep in ("first", "last"):
        ours = best(lambda: base._get_unique_idx(others, keep=keep).eval().view)
        row(f"unique {keep} {name}", ours, "pd drop_duplicates", best(pd_first(keep)), 1.0)
        row(f"unique {keep} {name}", ours, "pl is_*_distinct", best(pl_first(keep)), 2.0)


def join_rows(name, left, right):
    l, r = PyExpr(left).eval(), PyExpr(right).eval()
    ours = best(lambda: l._get_left_join_idx(None, [r]).eval())  # OptUsize: no numpy view
    row(f"left join {name}", ours, "pd get_indexer", best(lambda: pd.Index(right).get_indexer(left)), 1.0)
    lf = pl.DataFrame({"k": left})
    rf = pl.DataFrame({"k": right}).with_row_index("i")
    row(f"left join {name}", ours, "pl join left",
        best(lambda: lf.join(rf, on="k", how="left", maintain_order="left")["i"]), 2.0)


def main():
    n = 10**6 if "--quick" in sys.argv else 10**7
    rng = np.random.default_rng(3)
    for card, label in ((n, "~n"), (n // 100, "n/100"), (100, "100")):
        unique_rows(f"int64 {label} distinct", rng.integers(0, card, n))
    f = rng.integers(0, n // 10, n).astype(np.float64)
    f[rng.random(n) < 0.05] = np.nan
    f[rng.random(n) < 0.05] = -0.0
    unique_rows("float64 n/10 distinct", f)
    t = (np.int64(1_600_000_000) * 10**9 + rng.permutation(n).astype(np.int64) * 10**9).astype("datetime64[ns]")
    unique_rows("datetime64[ns] distinct", t)
    words = np.array([f"w{i:07d}" for i in range(n // 100)], dtype=object)
    texts = list(words[rng.integers(0, len(words), n // 10)])
    unique_rows("text, 1e6 rows, 1e4 distinct", texts)
    unique_rows("two int64 columns", (rng.integers(0, 1000, n), rng.integers(0, 1000, n)))

    right = rng.permutation(n).astype(np.int64)
    join_rows("int64 unique right", rng.integers(0, n + n // 5, n), right)
    tr = right.astype("datetime64[s]").astype("datetime64[ns]")
    join_rows("datetime64[ns] unique right", rng.permutation(tr), tr)

    s = np.sort(rng.integers(0, n // 10, n))
    e = PyExpr(s)
    row("sorted unique idx int64", best(lambda: e._get_sorted_unique_idx().eval().view), "np neighbours",
        best(lambda: np.flatnonzero(np.concatenate(([True], s[1:] != s[:-1])))), 1.5)


if __name__ == "__main__":
    main()
