"""Functional links between columns: how well generated rows keep them, and how long finding
them takes.

(a) Agreement. The table (``--rows`` rows, default 10,000) has 400 species of skewed shares,
each fixing one of 3 sizes (5% of the sizes missing), a code and its label (300 of each, one
label per code), and a number. The species and the code/label pair have more categories than
the square root of the rows, so their histograms generate them apart from the engine, which
generates the size. A synthesizer learns ``--iterations`` steps and generates as many rows as
the table; printed are the shares of rows (where both are present) in which the size is the
species' own and the label is the code's, in the table and generated.

(b) Search. The link search of the engine's categorical columns (``_functional_groups``) on
tables of integer codes (category counts from 2 to 1,000, a quarter of the columns functions
of the column before): 82 columns at 10,000 and at 100,000 rows, 20 columns at 100,000 rows.
Beside it, the pair-by-pair search it replaces (kept here as the reference: each pair checked
by counting the distinct pairs of rows with ``np.unique``) and the ratio; where the reference
would take longer than ``--reference-seconds``, its time is extrapolated from a sample of the
checks it would make (marked "~"). Both must find the same groups. Then the search of the
links of the columns generated apart (``find_shallow_links``) on the same tables as texts,
through an untrained synthesizer.

Run: ``python bench/bench_links.py [--rows N] [--iterations N] [--seed N] [--no-agreement]
[--no-search] [--reference-seconds S]``. The script also runs against an earlier checkout
(it then times that checkout's own search, and skips what the checkout lacks).
"""

import argparse
import os
import time
from typing import Dict, List, Tuple

os.environ.setdefault("TF_CPP_MIN_LOG_LEVEL", "2")

import numpy as np  # noqa: E402
import pandas as pd  # noqa: E402

MIN_ROWS_PER_DETERMINING_CATEGORY = 10
CATEGORY_COUNTS = (2, 3, 4, 6, 10, 16, 25, 40, 80, 150, 400, 1000)


# -- (a) agreement ------------------------------------------------------------------------------


def species_table(n: int, seed: int = 0) -> Tuple[pd.DataFrame, Dict[str, str]]:
    """The agreement table (see the module description) and each species' size."""
    rng = np.random.default_rng(seed)
    species = ["species %03d" % i for i in range(400)]
    size_of = {s: ("small", "medium", "large")[int(rng.integers(0, 3))] for s in species}
    drawn = rng.choice(species, n, p=rng.dirichlet(np.ones(400)))
    codes = rng.integers(0, 300, n)
    df = pd.DataFrame(
        {
            "species": drawn.astype(object),
            "size": [size_of[s] for s in drawn],
            "code": ["K%03d" % c for c in codes],
            "label": ["label %d" % c for c in codes],
            "mass": rng.lognormal(0.0, 1.0, n).round(3),
        }
    )
    df.loc[rng.random(n) < 0.05, "size"] = None
    return df, size_of


def agreement(df: pd.DataFrame, size_of: Dict[str, str]) -> Tuple[float, float]:
    """Shares of rows (both present) whose size is the species' own, and whose label is the
    code's."""
    both = df["species"].notna() & df["size"].notna()
    sizes = (df["species"][both].map(size_of) == df["size"][both]).mean()
    pair = df["code"].notna() & df["label"].notna()
    labels = ("label " + df["code"][pair].str[1:].astype(int).astype(str)) == df["label"][pair]
    return float(sizes), float(labels.mean())


def run_agreement(rows: int, iterations: int, seed: int) -> None:
    import tensorflow as tf

    from vantelo.complex.tessaro import TessaroSynthesizer
    from vantelo.metadata.factory import MetaExtractor

    np.random.seed(seed)
    tf.random.set_seed(seed)
    df, size_of = species_table(rows, seed)
    synth = TessaroSynthesizer(MetaExtractor.extract(df))
    start = time.perf_counter()
    synth.learn(df, num_iterations=iterations, verbose=0)
    learned = time.perf_counter() - start
    out = synth.synthesize(rows)
    table_sizes, table_labels = agreement(df, size_of)
    sizes, labels = agreement(out, size_of)
    print("(a) agreement, %d rows, %d iterations (learning %.1f s)" % (rows, iterations, learned))
    print(
        "    size is the species' own:   table %6.2f%%   generated %6.2f%%"
        % (100 * table_sizes, 100 * sizes)
    )
    print(
        "    label is the code's:        table %6.2f%%   generated %6.2f%%"
        % (100 * table_labels, 100 * labels)
    )
    print(
        "    missing sizes:              table %6.2f%%   generated %6.2f%%"
        % (100 * df["size"].isna().mean(), 100 * out["size"].isna().mean())
    )


# -- (b) search ---------------------------------------------------------------------------------


def code_table(num_columns: int, n: int, seed: int = 0) -> pd.DataFrame:
    """Integer codes: column i has CATEGORY_COUNTS[i % 12] categories; every fourth column is
    a random function of the column before it (fewer categories, so a link)."""
    rng = np.random.default_rng(seed)
    columns: Dict[str, np.ndarray] = {}
    previous = None
    for i in range(num_columns):
        size = CATEGORY_COUNTS[i % len(CATEGORY_COUNTS)]
        if i % 4 == 3 and previous is not None:
            mapping = rng.integers(0, max(2, int(previous.max() + 1) // 2), int(previous.max()) + 1)
            values = mapping[previous]
        else:
            values = rng.integers(0, size, n)
        columns["c%02d" % i] = values.astype(np.int64)
        previous = values
    return pd.DataFrame(columns)


def reference_determines(codes_a: np.ndarray, codes_b: np.ndarray) -> bool:
    pairs = np.unique(np.stack([codes_a, codes_b], axis=1), axis=0)
    return len(pairs) == len(np.unique(codes_a))


def reference_groups(
    df: pd.DataFrame, names: List[str], determines=reference_determines
) -> Tuple[List[List[str]], List[Tuple[str, str]]]:
    """The pair-by-pair search, and the checks it makes (ordered pairs) in order."""
    codes = {name: df[name].to_numpy(dtype=np.int64) for name in names}
    num_rows = len(df)
    parent = {name: name for name in names}
    checks: List[Tuple[str, str]] = []

    def root(name: str) -> str:
        while parent[name] != name:
            name = parent[name]
        return name

    counts = {name: len(np.unique(codes[name])) for name in names}
    for i, a in enumerate(names):
        for b in names[i + 1 :]:
            if counts[a] < 2 or counts[b] < 2 or root(a) == root(b):
                continue
            linked = False
            for x, y in ((a, b), (b, a)):
                if num_rows >= MIN_ROWS_PER_DETERMINING_CATEGORY * counts[x]:
                    checks.append((x, y))
                    if determines(codes[x], codes[y]):
                        linked = True
            if linked:
                parent[root(b)] = root(a)
    groups: Dict[str, List[str]] = {}
    for name in names:
        groups.setdefault(root(name), []).append(name)
    return [g for g in groups.values() if len(g) > 1], checks


def fast_determines(codes_a: np.ndarray, codes_b: np.ndarray) -> bool:
    """The same answer as the reference, quickly (only to list the reference's checks)."""
    key = codes_a * (int(codes_b.max()) + 1) + codes_b
    return len(np.unique(key)) == len(np.unique(codes_a))


def time_reference(df: pd.DataFrame, budget: float) -> Tuple[float, bool, List[List[str]]]:
    """The reference's seconds (extrapolated when over ``budget``), whether extrapolated, and
    its groups."""
    names = list(df.columns)
    groups, checks = reference_groups(df, names, determines=fast_determines)
    codes = {name: df[name].to_numpy(dtype=np.int64) for name in names}
    sample = checks[:: max(1, len(checks) // 60)]
    start = time.perf_counter()
    for x, y in sample:
        reference_determines(codes[x], codes[y])
    per_check = (time.perf_counter() - start) / max(1, len(sample))
    if per_check * len(checks) > budget:
        return per_check * len(checks), True, groups
    start = time.perf_counter()
    groups, _ = reference_groups(df, names)
    return time.perf_counter() - start, False, groups


def time_shallow_search(df: pd.DataFrame) -> Tuple[float, int]:
    """Seconds of ``find_shallow_links`` on the table as texts, and the links found; NaN where
    the checkout has no such search."""
    from vantelo.complex.tessaro import TessaroSynthesizer
    from vantelo.metadata.factory import MetaExtractor

    try:
        from vantelo.complex._tessaro import links
    except ImportError:
        return float("nan"), 0
    if not hasattr(links, "find_shallow_links"):
        return float("nan"), 0
    texts = pd.DataFrame({name: "v" + df[name].astype(str) for name in df.columns})
    synth = TessaroSynthesizer(MetaExtractor.extract(texts))
    start = time.perf_counter()
    found = links.find_shallow_links(synth, texts)
    return time.perf_counter() - start, len(found)


def run_search(reference_seconds: float, seed: int, shallow: bool) -> None:
    try:
        from vantelo.complex._tessaro.link_search import _functional_groups
    except ImportError:
        pass
    try:
        from vantelo.complex._tessaro.links import _functional_groups  # noqa: F811
    except ImportError:  # an earlier checkout kept the search in the synthesizer's module
        from vantelo.complex.tessaro import _functional_groups

    print("(b) link search of the engine's categorical columns")
    print(
        "    %-22s %10s %12s %8s %7s %14s"
        % ("table", "search s", "reference s", "ratio", "groups", "apart s/links")
    )
    for num_columns, rows in ((82, 10_000), (82, 100_000), (20, 100_000)):
        df = code_table(num_columns, rows, seed)
        names = list(df.columns)
        start = time.perf_counter()
        groups = _functional_groups(df, names)
        ours = time.perf_counter() - start
        reference, extrapolated, expected = time_reference(df, reference_seconds)
        if groups != expected:
            raise AssertionError("the search found %s, the reference %s" % (groups, expected))
        apart, found = time_shallow_search(df) if shallow else (float("nan"), 0)
        print(
            "    %-22s %10.3f %11s%.1f %8.0f %7d %9.2f / %d"
            % (
                "%d cols x %d rows" % (num_columns, rows),
                ours,
                "~" if extrapolated else " ",
                reference,
                reference / ours,
                len(groups),
                apart,
                found,
            )
        )


if __name__ == "__main__":
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rows", type=int, default=10_000)
    parser.add_argument("--iterations", type=int, default=500)
    parser.add_argument("--seed", type=int, default=0)
    parser.add_argument("--reference-seconds", type=float, default=120.0)
    parser.add_argument("--no-agreement", action="store_true")
    parser.add_argument("--no-search", action="store_true")
    parser.add_argument(
        "--no-shallow", action="store_true", help="skip the search of (b)'s last column"
    )
    args = parser.parse_args()
    if not args.no_agreement:
        run_agreement(args.rows, args.iterations, args.seed)
    if not args.no_search:
        run_search(args.reference_seconds, args.seed, not args.no_shallow)
