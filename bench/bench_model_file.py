"""The tabular synthesizer's model file: size, export and import time, export memory.

The table (generated, 12 columns) has two floats of all-distinct values, two integers, a date
with a time of day, three categoricals, a text identifier, an integer identifier, an ordered
integer key 1..n and a free-text note; 2% missing cells in the floats and categoricals. For
each size (``--rows``, default 10,000 and 100,000) the synthesizer is learned with
``--steps`` iterations (default 1: the model file is measured, not the fidelity), and printed:

- the model file's size (target at 1,000,000 rows: at most 5 MB);
- export and import time (target: at most 3 s each), the best of ``--repeat`` runs;
- the export's memory: the tracemalloc peak during a second, traced export, and the peak RSS
  added during the untimed one, against the synthesizer's size (the bytes of the values that
  it holds: metas, models, transformer, engine weights; target: peak at most 1.5 times it).

``--no-identifiers`` leaves out the text identifier, the integer identifier, the key and the
note: the columns whose models are still histograms over every value until they generate
new values dominate the file otherwise.

Run: ``python bench/bench_model_file.py [--rows 10000,100000,1000000] [--steps N]
[--repeat N] [--no-identifiers] [--seed N]``.
"""

import argparse
import gc
import io
import os
import sys
import tempfile
import time
import tracemalloc
from typing import Any, Dict, Set

os.environ.setdefault("TF_CPP_MIN_LOG_LEVEL", "2")

import numpy as np  # noqa: E402
import pandas as pd  # noqa: E402
from bench_tessaro import _reset_peak, _status_mb  # noqa: E402  (this folder is on the path)

IDENTIFIERS = ("customer_id", "account_number", "key", "note")
_WORDS = np.array(
    "the a late early parcel order refund call back customer asked about delivery invoice "
    "address changed twice missing item damaged box thanks urgent please review".split()
)


def make_table(n: int, seed: int = 0, identifiers: bool = True) -> pd.DataFrame:
    """The benchmark table (see the module description)."""
    rng = np.random.default_rng(seed)
    score = rng.normal(size=n)
    amount = rng.lognormal(7.0 + 0.3 * score, 0.8)
    count = rng.poisson(3.0, n).astype("int64")
    age = np.clip(rng.normal(42, 12, n), 18, 90).round().astype("int64")
    seconds = rng.integers(0, 3 * 365 * 86400, n)
    opened = pd.Timestamp("2018-01-01") + pd.to_timedelta(seconds, unit="s")
    columns: Dict[str, Any] = {
        "amount": amount,
        "score": score,
        "count": count,
        "age": age,
        "opened": np.asarray(opened, dtype="datetime64[ns]"),
        "region": rng.choice(["north", "south", "east", "west", "centre"], n).astype(object),
        "channel": rng.choice(["web", "store", "phone", "partner"], n).astype(object),
        "status": rng.choice(["active", "dormant", "closed"], n, p=[0.7, 0.2, 0.1]).astype(object),
    }
    if identifiers:
        columns["customer_id"] = np.char.add("C", rng.permutation(n).astype("U9")).astype(object)
        columns["account_number"] = rng.choice(10**10, size=n, replace=False) + 10**10
        columns["key"] = np.arange(1, n + 1, dtype="int64")
        lengths = rng.integers(3, 12, n)
        words = rng.integers(0, len(_WORDS), (n, 12))
        columns["note"] = np.array(
            [" ".join(_WORDS[row[:k]]) for row, k in zip(words, lengths, strict=True)],
            dtype=object,
        )
    df = pd.DataFrame(columns)
    for column in ("amount", "score", "region", "channel", "status"):
        df.loc[rng.random(n) < 0.02, column] = None if df[column].dtype == object else np.nan
    return df


def _held_bytes(value: Any, seen: Set[int]) -> int:
    """The bytes of the values reachable from ``value`` through containers and plain objects'
    attributes; TensorFlow objects are left out (the engine's weights are counted apart)."""
    if id(value) in seen:
        return 0
    seen.add(id(value))
    if isinstance(value, np.ndarray):
        return int(value.nbytes) + (
            sum(_held_bytes(v, seen) for v in value.ravel()) if value.dtype == object else 0
        )
    if isinstance(value, (pd.DataFrame, pd.Series, pd.Index)):
        usage = value.memory_usage(deep=True)
        return int(usage.sum() if hasattr(usage, "sum") else usage)
    if isinstance(value, (str, bytes, int, float, complex, bool, np.generic)) or value is None:
        return sys.getsizeof(value)
    module = type(value).__module__ or ""
    if module.startswith(("tensorflow", "keras", "tf_keras")) or isinstance(value, type):
        return 0
    if callable(value) and not hasattr(value, "__dict__"):
        return 0
    size = sys.getsizeof(value)
    if isinstance(value, dict):
        return size + sum(_held_bytes(k, seen) + _held_bytes(v, seen) for k, v in value.items())
    if isinstance(value, (list, tuple, set, frozenset)):
        return size + sum(_held_bytes(v, seen) for v in value)
    attributes = getattr(value, "__dict__", None)
    if isinstance(attributes, dict):
        size += _held_bytes(attributes, seen)
    for name in getattr(type(value), "__slots__", ()):
        if hasattr(value, name):
            size += _held_bytes(getattr(value, name), seen)
    return size


def synthesizer_bytes(synth: Any) -> int:
    """The bytes of the values the synthesizer holds (see :func:`_held_bytes`), with the
    engine's weights."""
    weights = sum(int(w.nbytes) for w in synth._engine.get_weights())
    state = {k: v for k, v in vars(synth).items() if k != "_engine"}
    return weights + _held_bytes(state, set())


def measure(rows: int, steps: int, repeat: int, seed: int, identifiers: bool) -> Dict[str, float]:
    """Learn on a table of ``rows`` rows and measure its model file."""
    import tensorflow as tf

    from vantelo.complex.tessaro import TessaroSynthesizer
    from vantelo.metadata.factory import MetaExtractor

    tf.random.set_seed(seed)
    df = make_table(rows, seed=seed, identifiers=identifiers)
    start = time.perf_counter()
    synth = TessaroSynthesizer(df_meta=MetaExtractor.extract(df))
    synth.learn(df, num_iterations=steps, verbose=0)
    learn_s = time.perf_counter() - start
    del df
    gc.collect()
    held = synthesizer_bytes(synth)

    result: Dict[str, float] = {"rows": rows, "learn_s": learn_s, "synth_mb": held / 2**20}
    with tempfile.TemporaryDirectory() as folder:
        path = os.path.join(folder, "model.bin")
        export_times = []
        rss_added = float("nan")
        for i in range(repeat):
            gc.collect()
            baseline = _status_mb("VmRSS")
            exact = _reset_peak()
            start = time.perf_counter()
            with open(path, "wb") as fp:
                synth.export_model(fp)
            export_times.append(time.perf_counter() - start)
            if i == 0 and exact:
                rss_added = _status_mb("VmHWM") - baseline
        result["file_mb"] = os.path.getsize(path) / 2**20
        result["export_s"] = min(export_times)
        result["export_rss_added_mb"] = rss_added

        gc.collect()
        tracemalloc.start()
        synth.export_model(io.BytesIO())
        _, peak = tracemalloc.get_traced_memory()
        tracemalloc.stop()
        result["export_peak_mb"] = peak / 2**20

        import_times = []
        for _ in range(repeat):
            gc.collect()
            start = time.perf_counter()
            back = TessaroSynthesizer.import_model(path)
            import_times.append(time.perf_counter() - start)
            del back
        result["import_s"] = min(import_times)
        back = TessaroSynthesizer.import_model(path)
        out = back.synthesize(1000)
        result["synth_ok"] = float(list(out.columns) == list(synth.df_meta.columns))
    return result


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rows", default="10000,100000", help="comma-separated table sizes")
    parser.add_argument("--steps", type=int, default=1)
    parser.add_argument("--repeat", type=int, default=2)
    parser.add_argument("--seed", type=int, default=0)
    parser.add_argument("--no-identifiers", action="store_true")
    args = parser.parse_args()
    sizes = [int(text.replace("_", "")) for text in args.rows.split(",") if text.strip()]
    columns = 8 if args.no_identifiers else 12
    print("columns: %d%s" % (columns, " (no identifiers, key or note)" * args.no_identifiers))
    header = "%10s %8s %9s %9s %9s %9s %11s %12s %7s" % (
        "rows",
        "learn s",
        "file MB",
        "export s",
        "import s",
        "synth MB",
        "peak MB",
        "RSS added",
        "ratio",
    )
    print(header)
    for rows in sizes:
        r = measure(rows, args.steps, args.repeat, args.seed, not args.no_identifiers)
        print(
            "%10d %8.1f %9.2f %9.2f %9.2f %9.1f %11.1f %12.1f %7.2f"
            % (
                r["rows"],
                r["learn_s"],
                r["file_mb"],
                r["export_s"],
                r["import_s"],
                r["synth_mb"],
                r["export_peak_mb"],
                r["export_rss_added_mb"],
                r["export_peak_mb"] / r["synth_mb"],
            ),
            flush=True,
        )
        if not r["synth_ok"]:
            print("  the imported synthesizer did not give the table's columns")
    print(
        "targets at 1,000,000 rows x 12 columns: file <= 5 MB, export and import <= 3 s, "
        "export peak <= 1.5 x the synthesizer's size"
    )


if __name__ == "__main__":
    main()
