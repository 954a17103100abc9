"""Time ``LinkageAttack.get_attacks`` and compare it with the straightforward path.

The frames: two numeric keys (binned at 25 quantile bins), one key of 40 categories and two
sensitive columns. The synthetic frame is the original with noise on every column.

1. ``get_attacks`` on ``--rows`` rows (default 100,000): seconds and peak memory (tracemalloc).
2. On ``--compare-rows`` rows (default 20,000), the straightforward path: group by every
   combination of key bins (occurring or not), and for every group and sensitive column build
   the whole frame's histogram again. Both must give the same attacks; the script prints both
   times and the ratio (the target is at least 10x).

Run: ``python bench/bench_linkage.py [--rows N] [--compare-rows N]``.
"""

import argparse
import time
import tracemalloc
import warnings

import numpy as np
import pandas as pd

from quellmark.metrics import EarthMoversDistanceBinned
from vantelo.common.check import SDKCheck
from vantelo.privacy.brisquel import LinkageAttack

KEYS = ["height", "weight", "region"]
SENSITIVE = ["income", "score"]


def make_frames(rows: int, seed: int = 7) -> tuple:
    rng = np.random.default_rng(seed)
    original = pd.DataFrame(
        {
            "height": rng.normal(170.0, 10.0, rows).round(1),
            "weight": rng.normal(75.0, 12.0, rows).round(1),
            "region": rng.choice([f"r{i:02d}" for i in range(40)], rows),
            "income": rng.lognormal(10.5, 0.6, rows),
            "score": rng.beta(2.0, 5.0, rows),
        }
    )
    synthetic = original.copy()
    synthetic["height"] += rng.normal(0.0, 1.0, rows)
    synthetic["weight"] += rng.normal(0.0, 1.0, rows)
    synthetic["income"] *= rng.normal(1.0, 0.05, rows)
    synthetic["score"] = (synthetic["score"] + rng.normal(0.0, 0.02, rows)).clip(0.0, 1.0)
    return original, synthetic


def make_attack(original: pd.DataFrame) -> LinkageAttack:
    return LinkageAttack(original, 0.3, 0.5, 3, key_columns=KEYS, sensitive_columns=SENSITIVE)


def straightforward_vulnerable(la: LinkageAttack, df: pd.DataFrame, limit_n: bool) -> tuple:
    """Every combination of key bins is a group; each distance test rebuilds the whole
    frame's histogram."""
    maxes = {col: np.nanmax(df[col]) for col in la.sensitive_columns}
    mins = {col: np.nanmin(df[col]) for col in la.sensitive_columns}
    records = []

    def incorrect_size(n):
        return n == 0 or (limit_n and n > la.max_n_vulnerable)

    def different_distribution(g):
        diff = False
        for col in la.sensitive_columns:
            counts, edges = np.histogram(df[col], bins="auto", range=(mins[col], maxes[col]))
            group_counts = np.histogram(g[col], bins=edges)[0]
            metric = EarthMoversDistanceBinned(check=SDKCheck(), bin_edges=edges)
            distance = metric(group_counts, counts)
            norm = (maxes[col] - mins[col]) / 2
            if norm > 0 and distance / norm > la.t_closeness:
                record = {"sensitive_col": col, "t": distance / norm}
                record.update({k: g[k].iloc[0] for k in la.key_columns})
                records.append(record)
                diff = True
        return diff

    def is_vulnerable(g):
        return False if incorrect_size(len(g)) else different_distribution(g)

    with warnings.catch_warnings():
        warnings.simplefilter("ignore", FutureWarning)
        kept = df.groupby(la.key_columns).filter(is_vulnerable)
        vulnerable = kept.groupby(la.key_columns).aggregate(list)
    if records:
        t = pd.DataFrame(records).pivot(index=la.key_columns, columns="sensitive_col", values="t")
    else:
        t = pd.DataFrame()
    return vulnerable, t


def straightforward_attacks(la: LinkageAttack, df: pd.DataFrame, n_bins: int = 25):
    keys, sensitive = la.key_columns, la.sensitive_columns
    quantiles = la.get_quantiles(df[la.columns], n_bins)
    orig = la.bin_df(df=la.df_orig, quantiles=quantiles)
    v_orig, t_orig = straightforward_vulnerable(la, orig, True)
    attack = la.bin_df(df=df[la.columns].copy(), quantiles=quantiles)
    v_attack, t_attack = straightforward_vulnerable(la, attack, False)
    maxes, mins = {}, {}
    for col in sensitive:
        high_o, high_a = np.nanmax(orig[col]), np.nanmax(attack[col])
        maxes[col] = high_o if high_o > high_a else high_a
        mins[col] = np.nanmin([np.nanmin(attack[col]), np.nanmin(orig[col])])
    records = []
    for key, row_a in v_attack.iterrows():
        if key not in v_orig.index:
            continue
        row_o = v_orig.loc[key]
        for col in sensitive:
            if pd.isna([row_a[col]]).all() or pd.isna([row_o[col]]).all():
                continue
            r_a = [v for v in row_a[col] if pd.notna(v)]
            r_o = [v for v in row_o[col] if pd.notna(v)]
            edges = np.histogram_bin_edges(r_a + r_o, bins="auto", range=(mins[col], maxes[col]))
            metric = EarthMoversDistanceBinned(check=SDKCheck(), bin_edges=edges)
            distance = metric(
                pd.Series(np.histogram(r_o, bins=edges)[0]),
                pd.Series(np.histogram(r_a, bins=edges)[0]),
            )
            k = distance / ((maxes[col] - mins[col]) / 2)
            if k > la.k_distance:
                continue
            if col not in t_orig.columns or pd.isna(t_orig.loc[key, col]):
                continue
            if col not in t_attack.columns or pd.isna(t_attack.loc[key, col]):
                continue
            record = {
                "sensitive_column": col,
                "original_values": row_o[col],
                "attack_values": row_a[col],
                "k_dist": k,
                "t_orig": t_orig.loc[key, col],
                "t_attack": t_attack.loc[key, col],
            }
            record.update(dict(zip(keys, key if len(keys) > 1 else (key,), strict=True)))
            records.append(record)
    if not records:
        return None
    result = pd.DataFrame(records).pivot(index=keys, columns="sensitive_column")
    return result.swaplevel(0, 1, axis=1).sort_index(axis=1)


def timed(function, *args):
    start = time.perf_counter()
    result = function(*args)
    return result, time.perf_counter() - start


def main(rows: int = 100_000, compare_rows: int = 20_000) -> None:
    original, synthetic = make_frames(rows)
    la = make_attack(original)
    tracemalloc.start()
    attacks, seconds = timed(la.get_attacks, synthetic)
    _, peak = tracemalloc.get_traced_memory()
    tracemalloc.stop()
    found = 0 if attacks is None else len(attacks)
    print(
        f"get_attacks on {rows} rows: {seconds:.2f}s, peak {peak / 2**20:.1f} MiB, {found} groups"
    )

    original, synthetic = make_frames(compare_rows)
    la = make_attack(original)
    ours, fast = timed(la.get_attacks, synthetic)
    reference, slow = timed(straightforward_attacks, la, synthetic)
    if ours is None or reference is None:
        assert ours is None and reference is None, "the two paths disagree"
    else:
        ours_flat = ours.reset_index().astype(object)
        reference_flat = reference.reset_index().astype(object)
        pd.testing.assert_frame_equal(ours_flat, reference_flat, check_index_type=False)
    found = 0 if ours is None else len(ours)
    print(f"{compare_rows} rows, {found} groups attacked")
    print(f"get_attacks {fast:.2f}s, straightforward path {slow:.2f}s, ratio {slow / fast:.1f}x")
    if slow / fast < 10:
        print("below the 10x target")


if __name__ == "__main__":
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rows", type=int, default=100_000)
    parser.add_argument("--compare-rows", type=int, default=20_000)
    arguments = parser.parse_args()
    main(arguments.rows, arguments.compare_rows)
