"""Times the difference transformer's kernels against the plain Python/pandas routes.

1. Transition texts of 1,000,000 rows of 50 categories: the kernel route (factorising the
   column, one ``repr`` per distinct value, the pairs written once each) against the ``repr``
   loop over every row.
2. ``get_valid_path`` on 100,000 transition rows of 20 categories: the join kernel against the
   pandas join (merges of frames of point lists). The pandas route's first join pairs every row
   ending in a category with every row starting in it, about N^2 / 20 rows (5e8 at 100,000),
   more than memory holds; it is timed at the sizes where it fits, on the same kind of table,
   and the kernel alone at 100,000.

Run: python bench/bench_quennet.py [--rows N] [--path-rows N]
"""

from __future__ import annotations

import argparse
import contextlib
import io
import time

import numpy as np
import pandas as pd

from vantelo.transformer.quennet import QuennetDifferenceTransformer, _previous_in_entity


def best_of(repeats, function):
    best = float("inf")
    result = None
    for _ in range(repeats):
        start = time.perf_counter()
        result = function()
        best = min(best, time.perf_counter() - start)
    return best, result


def bench_transitions(rows: int, categories: int = 50) -> None:
    rng = np.random.default_rng(0)
    names = np.array([f"category {i}" for i in range(categories)], dtype=object)
    values = names[rng.integers(0, categories, rows)]
    ids = pd.Series(np.sort(rng.integers(0, rows // 4, rows)))
    same = _previous_in_entity(ids)
    column = pd.Series(values, name="ward")

    def kernel():
        return QuennetDifferenceTransformer._transitions(column, same, "ward_diff")[0]

    def reference():
        earlier = np.empty(rows, dtype=object)
        earlier[1:] = values[:-1]
        earlier[~same] = None
        return pd.Series([repr((a, b)) for a, b in zip(earlier, values, strict=True)])

    kernel_time, got = best_of(3, kernel)
    reference_time, want = best_of(3, reference)
    assert got.tolist() == want.tolist()
    print(
        f"transition texts, {rows:,} rows of {categories} categories: kernel {kernel_time:.3f} s,"
        f" repr loop {reference_time:.3f} s, ratio {reference_time / kernel_time:.1f}x"
    )


class FrameJoin(QuennetDifferenceTransformer):
    """The same discovery with the join done by pandas merges."""

    @classmethod
    def join_df(cls, df_l, df_r, left="left", right="right", index="index"):
        df_l = df_l.rename(columns={right: "inner", index: "index_left"})
        df_r = df_r.rename(columns={left: "inner", index: "index_right"})
        return cls._join_frames(df_l, df_r)


def transition_table(rows: int, categories: int, seed: int = 0):
    rng = np.random.default_rng(seed)
    names = [f"c{i:02d}" for i in range(categories)]
    earlier = rng.choice(names, rows)
    later = rng.choice(names, rows)
    texts = np.array([repr((a, b)) for a, b in zip(earlier, later, strict=True)], dtype=object)
    df = pd.DataFrame({"ward_diff": texts, "amount": rng.normal(size=rows)})
    mapping = pd.DataFrame({"ward_1": earlier, "ward_2": later, "ward_diff": texts})
    mapping = mapping.drop_duplicates("ward_diff").reset_index(drop=True)
    return df, {"ward": mapping}


def quietly(function):
    with contextlib.redirect_stdout(io.StringIO()):
        return function()


def bench_paths(rows: int, categories: int = 20, pandas_rows=(1_000, 3_000)) -> None:
    for size in pandas_rows:
        df, mappings = transition_table(size, categories)

        def kernel(df=df, mappings=mappings):
            return quietly(lambda: QuennetDifferenceTransformer.get_valid_path(df, mappings))

        def frames(df=df, mappings=mappings):
            return quietly(lambda: FrameJoin.get_valid_path(df, mappings))

        kernel_time, got = best_of(3, kernel)
        pandas_time, want = best_of(1, frames)
        assert got.index.tolist() == want.index.tolist()
        print(
            f"get_valid_path, {size:,} rows of {categories} categories: kernel"
            f" {kernel_time:.3f} s, pandas join {pandas_time:.3f} s,"
            f" ratio {pandas_time / kernel_time:.1f}x (path of {len(got)} rows)"
        )
    df, mappings = transition_table(rows, categories)
    kernel_time, got = best_of(
        1, lambda: quietly(lambda: QuennetDifferenceTransformer.get_valid_path(df, mappings))
    )
    first_join = int(
        mappings["ward"]
        .set_index("ward_diff")
        .loc[df["ward_diff"]]
        .pipe(lambda m: m["ward_2"].value_counts().mul(m["ward_1"].value_counts()))
        .sum()
    )
    print(
        f"get_valid_path, {rows:,} rows of {categories} categories: kernel {kernel_time:.3f} s"
        f" (path of {len(got)} rows); the pandas join would first form {first_join:,} rows"
    )


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rows", type=int, default=1_000_000)
    parser.add_argument("--path-rows", type=int, default=100_000)
    arguments = parser.parse_args()
    bench_transitions(arguments.rows)
    bench_paths(arguments.path_rows)


if __name__ == "__main__":
    main()
