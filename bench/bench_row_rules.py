"""Speed of the search for sums and one-hot groups on wide tables.

The sums search compares the columns on a few probe rows: the native kernel hashes the sums of
all pairs of columns and looks up each column and pair, so its cost grows with the square of the
columns. The obvious alternative tests every column against every pair of others (the cube of
the columns), here vectorised with numpy and for sums of two parts only (a sum of three would
need the fourth power). For 25 to 200 columns of numbers, with two sums hidden among them, the
report prints both times on the same probe rows, their ratio, the growth of each from the last
width, and the time of the whole search of a table (``find_sums``: the probe search and the
check of each candidate on every row) and of the one-hot group search (``find_groups``) on a
table as wide, of ``--rows`` rows.

Run: ``python bench/bench_row_rules.py [--rows N] [--repeats N]``.
"""

import argparse
import os
import sys
import time
from typing import Any, Callable

os.environ.setdefault("TF_CPP_MIN_LOG_LEVEL", "2")

import numpy as np  # noqa: E402
import pandas as pd  # noqa: E402

WIDTHS = (25, 50, 100, 200)
PROBE_ROWS = 8


def table(rows: int, columns: int, seed: int = 0) -> pd.DataFrame:
    """Measurements of two decimals, 0/1 columns of four one-hot groups, and two sums."""
    rng = np.random.default_rng(seed)
    numbers = columns - 14  # beside two sums and four groups of three
    df = pd.DataFrame({"m%03d" % i: rng.gamma(3.0, 20.0, rows).round(2) for i in range(numbers)})
    df["total"] = (df["m001"] + df["m002"]).round(2)
    df["grand"] = (df["m003"] + df["m004"] + df["m005"]).round(2)
    for g in range(4):
        chosen = rng.integers(0, 3, rows)
        for k in range(3):
            df["g%d_%d" % (g, k)] = (chosen == k).astype(np.int64)
    return df


def cubic_two_part_sums(probe: np.ndarray, decimals: np.ndarray) -> int:
    """Every column tested against every pair of others on the probe rows: the relations
    x_t = x_a + x_b on the total's decimals."""
    found = 0
    m = len(probe)
    scale = 10.0 ** np.where((decimals >= 0) & (decimals <= 6), decimals, 6)
    for a in range(m):
        pairs = probe[a][None, :] + probe[a + 1 :]  # (m - a - 1) x rows
        for t in range(m):
            keys = np.round(pairs * scale[t])
            same = np.all(keys == np.round(probe[t] * scale[t]), axis=1)
            same[max(t - a - 1, 0) : max(t - a, 0)] = False
            found += int(same.sum()) if t != a else 0
    return found


def best_of(repeats: int, run: Callable[[], Any]) -> float:
    times = []
    for _ in range(repeats):
        start = time.perf_counter()
        run()
        times.append(time.perf_counter() - start)
    return min(times)


class _Light:
    """What the searches read of a synthesizer, without an engine."""

    def __init__(self, df: pd.DataFrame) -> None:
        from vantelo import MetaExtractor
        from vantelo.complex._tessaro import model_split
        from vantelo.model.factory import ModelFactory

        self.df_meta = MetaExtractor.extract(df)
        self._stennick = False
        self.type_overrides = None
        self._df_model = ModelFactory()(self.df_meta)
        self._df_model_shallow, self._df_model_deep = model_split.split_df_model(self._df_model)
        self._one_hot_groups = []


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rows", type=int, default=5000)
    parser.add_argument("--repeats", type=int, default=3)
    args = parser.parse_args()
    from vantelo._native.stats import sum_candidates
    from vantelo.complex._tessaro import one_hot_groups, sums

    print(
        "%8s %12s %12s %8s %8s %8s %12s %12s %6s %6s"
        % (
            "columns",
            "native s",
            "cubic s",
            "ratio",
            "growth",
            "cubic gr",
            "find_sums s",
            "groups s",
            "sums",
            "groups",
        )
    )
    last = None
    for width in WIDTHS:
        df = table(args.rows, width)
        values = df.to_numpy(dtype=np.float64)
        probe = np.ascontiguousarray(values[:PROBE_ROWS].T)
        decimals = np.array([0 if df[c].dtype.kind in "iu" else 2 for c in df.columns])
        native = best_of(args.repeats, lambda: sum_candidates(probe, decimals, 10_000))  # noqa: B023
        cubic = best_of(1, lambda: cubic_two_part_sums(probe, decimals))  # noqa: B023
        light = _Light(df)
        found_groups = one_hot_groups.find_groups(light, df)
        light._one_hot_groups = found_groups
        whole = best_of(1, lambda: sums.find_sums(light, df))  # noqa: B023
        groups = best_of(1, lambda: one_hot_groups.find_groups(light, df))  # noqa: B023
        found = sums.find_sums(light, df)
        growth = "-" if last is None else "%.1f" % (native / last[0])
        cubic_growth = "-" if last is None else "%.1f" % (cubic / last[1])
        print(
            "%8d %12.5f %12.5f %8.1f %8s %8s %12.3f %12.3f %6d %6d"
            % (
                width,
                native,
                cubic,
                cubic / native,
                growth,
                cubic_growth,
                whole,
                groups,
                len(found),
                len(found_groups),
            )
        )
        sys.stdout.flush()
        last = (native, cubic)
    return 0


if __name__ == "__main__":
    sys.exit(main())
