"""Rules between categories: what keeping them costs in generated rows, and what it changes.

Tables tied by many learned rules (pairs of categories never seen together, columns never
equal), each beside the same table with every column shuffled apart (the same marginals, no
rule to learn):

- ``car`` (with ``--car PATH``): a CSV of stated car choices, 4,654 rows by 70 columns (six
  alternatives, each with its type, fuel, price, range, ...), a few hundred rules;
- ``prototypes20``: 20 category columns of 10 values, every row one of 30 prototype rows
  (190 rules, one per pair of columns);
- ``prototypes60``: the same with 60 columns (1,770 rules).

Each table is learned by ``TessaroSynthesizer`` (``--iterations`` steps; the models are kept in
``--models DIR`` when given, so that runs before and after a change compare the same models),
and the report gives, for ``--rows`` rows:

- rows/s of ``synthesize`` on the tied table and on the shuffled one, and their ratio
  (target: tied at least a third as fast, and any 10,000 rows within 30 s);
- the seconds of the mending alone, on the engine's rows with the rules set aside;
- the rows breaking a rule in the engine's rows and after the mending (from the stored
  rules, apart from the mending's own code);
- the share drift of the mending: total variation distance of each column's shares (missing
  counted as a category) between the mended rows and the engine's, largest and mean.

Run once with ``--json before.json`` and once after a change with ``--compare before.json``
to print both side by side.

Run: ``python bench/bench_rule_mending.py [--car PATH] [--rows N] [--iterations N] [--seed N]
[--only name,...] [--models DIR] [--json out.json] [--compare before.json]``.
"""

import argparse
import json
import logging
import os
import time
from typing import Any, Dict, List, Optional

os.environ.setdefault("TF_CPP_MIN_LOG_LEVEL", "2")

import numpy as np  # noqa: E402
import pandas as pd  # noqa: E402
import tensorflow as tf  # noqa: E402

from vantelo import MetaExtractor, TessaroSynthesizer  # noqa: E402
from vantelo.complex._tessaro import table_rules  # noqa: E402


def prototypes_table(columns: int, n: int = 3000, prototypes: int = 30, seed: int = 0):
    """``columns`` category columns of 10 values, each row one of ``prototypes`` rows."""
    rng = np.random.default_rng(seed)
    values = np.array(["v%d" % i for i in range(10)], dtype=object)
    proto = rng.integers(0, 10, size=(prototypes, columns))
    rows = proto[rng.integers(0, prototypes, n)]
    return pd.DataFrame({"c%02d" % j: values[rows[:, j]] for j in range(columns)})


def shuffled_apart(df: pd.DataFrame, seed: int) -> pd.DataFrame:
    """Every column of ``df`` in its own random order."""
    rng = np.random.default_rng(seed)
    return pd.DataFrame(
        {name: df[name].to_numpy()[rng.permutation(len(df))] for name in df.columns}
    )


def rows_breaking(synth: Any, df: pd.DataFrame) -> int:
    """The rows of ``df`` breaking any learned rule between categories (from the stored
    rules, cell by cell)."""
    bad = np.zeros(len(df), dtype=bool)
    for rule in synth._unseen_pairs:
        pairs = {
            (rule["first_categories"][i], rule["second_categories"][j]) for i, j in rule["pairs"]
        }
        cells = zip(df[rule["first"]].tolist(), df[rule["second"]].tolist(), strict=True)
        bad |= np.fromiter(((a, b) in pairs for a, b in cells), dtype=bool, count=len(df))
    for rule in synth._never_equal:
        first, second = df[rule["first"]], df[rule["second"]]
        bad |= (first.notna() & (first == second)).to_numpy()
    return int(bad.sum())


def tvd(first: pd.Series, second: pd.Series) -> float:
    shares = [
        sr.astype(object).value_counts(normalize=True, dropna=False) for sr in (first, second)
    ]
    return float(0.5 * shares[0].sub(shares[1], fill_value=0).abs().sum())


def learned(name: str, df: pd.DataFrame, iterations: int, seed: int, models: Optional[str]):
    path = os.path.join(models, name + ".model") if models else None
    if path and os.path.exists(path):
        return TessaroSynthesizer.import_model(path)
    tf.random.set_seed(seed)
    np.random.seed(seed)
    synth = TessaroSynthesizer(MetaExtractor.extract(df))
    started = time.perf_counter()
    synth.learn(df, num_iterations=iterations, verbose=0)
    print("  %s learned in %.1f s" % (name, time.perf_counter() - started))
    if path:
        os.makedirs(models, exist_ok=True)
        with open(path, "wb") as file:
            synth.export_model(file)
    return synth


def run_table(name: str, df: pd.DataFrame, args: argparse.Namespace) -> Dict[str, Any]:
    tied = learned(name, df, args.iterations, args.seed, args.models)
    loose = learned(
        name + "_shuffled", shuffled_apart(df, args.seed), args.iterations, args.seed, args.models
    )
    rules = len(tied._unseen_pairs) + len(tied._never_equal)
    n = args.rows
    np.random.seed(args.seed + 1)
    started = time.perf_counter()
    loose.synthesize(n)
    loose_seconds = time.perf_counter() - started
    np.random.seed(args.seed + 1)
    started = time.perf_counter()
    tied.synthesize(n)
    tied_seconds = time.perf_counter() - started
    # The engine's rows, the rules set aside, then mended alone.
    kept = table_rules.stored(tied)
    table_rules.forget(tied)
    try:
        np.random.seed(args.seed + 2)
        engine = tied.synthesize(n)
    finally:
        table_rules.read(tied, kept)
    started = time.perf_counter()
    mended = table_rules.kept(tied, engine.copy(deep=True))
    mend_seconds = time.perf_counter() - started
    drift = {column: tvd(mended[column], engine[column]) for column in engine.columns}
    worst = max(drift, key=drift.get)
    return {
        "rules": rules,
        "rows": n,
        "tied_rows_per_s": n / tied_seconds,
        "shuffled_rows_per_s": n / loose_seconds,
        "ratio": loose_seconds / tied_seconds,
        "tied_seconds": tied_seconds,
        "mend_seconds": mend_seconds,
        "engine_breaking": rows_breaking(tied, engine),
        "left_breaking": rows_breaking(tied, mended),
        "tvd_max": drift[worst],
        "tvd_max_column": str(worst),
        "tvd_mean": float(np.mean(list(drift.values()))),
    }


FIGURES = [
    ("rules", "%d"),
    ("rows", "%d"),
    ("tied_rows_per_s", "%.0f"),
    ("shuffled_rows_per_s", "%.0f"),
    ("ratio", "%.3f"),
    ("tied_seconds", "%.2f"),
    ("mend_seconds", "%.2f"),
    ("engine_breaking", "%d"),
    ("left_breaking", "%d"),
    ("tvd_max", "%.4f"),
    ("tvd_max_column", "%s"),
    ("tvd_mean", "%.4f"),
]


def print_run(name: str, after: Dict[str, Any], before: Optional[Dict[str, Any]]) -> None:
    print("\n%s" % name)
    print("  %-20s %14s %14s" % ("", "before" if before else "", "now"))
    for key, form in FIGURES:
        old = (form % before[key]) if before and key in before else ""
        print("  %-20s %14s %14s" % (key, old, form % after[key]))
    if before:
        print(
            "  speed-up of the tied synthesis: %.1fx"
            % (before["tied_seconds"] / after["tied_seconds"])
        )


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--car", default=None, help="CSV of the car-choice table")
    parser.add_argument("--rows", type=int, default=5000)
    parser.add_argument("--iterations", type=int, default=500)
    parser.add_argument("--seed", type=int, default=0)
    parser.add_argument("--only", default=None)
    parser.add_argument("--models", default=None)
    parser.add_argument("--json", default=None)
    parser.add_argument("--compare", default=None)
    args = parser.parse_args()
    logging.basicConfig(level=logging.WARNING, format="  %(levelname)s %(message).300s")
    tables: Dict[str, Any] = {
        "prototypes20": lambda: prototypes_table(20, seed=args.seed),
        "prototypes60": lambda: prototypes_table(60, seed=args.seed),
    }
    if args.car:
        tables = {"car": lambda: pd.read_csv(args.car), **tables}
    only: List[str] = args.only.split(",") if args.only else list(tables)
    before = {}
    if args.compare:
        with open(args.compare) as file:
            before = json.load(file)
    results = {}
    for name in only:
        results[name] = run_table(name, tables[name](), args)
        print_run(name, results[name], before.get(name))
    if args.json:
        with open(args.json, "w") as file:
            json.dump(results, file, indent=1)


if __name__ == "__main__":
    main()
