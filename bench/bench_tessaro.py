"""The tabular synthesizer end to end: learning speed, synthesis speed, memory and fidelity.

The table (generated, ``--rows`` rows, default 32,561) has 15 columns: 6 numeric (two
correlated Gaussians, a log-normal amount, a skewed integer count, a bounded ratio and an age
that drives the categories), 8 categorical (2 to 40 categories, some depending on the
numbers), 1 date (text, ``%Y-%m-%d``), and 2% missing cells in every column.

Measured in one run:

- learning: seconds per 1,000 iterations at the default batch size (``--steps`` steps);
- synthesis: rows per second for ``--synth-rows`` rows (default 100,000) end to end (engine,
  inverse transform, shallow models), against drawing every column from its own marginal
  (the obvious baseline, which keeps no dependence); target at least 50,000 rows/s;
- memory: peak RSS added while synthesizing ``--memory-rows`` rows (default 1,000,000) with
  ``synthesis_batch_size`` 65,536, in a fresh process that imports the exported model, against
  the size of the returned frame; target under twice the frame;
- fidelity: the scores of ``bench_engine_fidelity.py`` on the same table: KS distance of each
  numeric column, total variation of each categorical column (missing counted as a category),
  the largest correlation difference of the numeric columns, the missing shares; the same
  scores of independent sampling for comparison.

With ``--wide`` the table is instead a wide one (:func:`make_wide_table`, ``--rows`` rows,
default 10,000, by 200 columns: 120 numeric, 70 categorical of 2 to 30 categories, 10 more with
10% missing values), and the run measures what grows with the columns: one ``learn`` of
``--steps`` steps (default 1,000) from a fresh synthesizer, the first call of the training
function in it (tracing and graph optimisation), the time of a step after it, the input
pipeline alone (ms per batch) and the operations of the traced training step; targets at
10,000 x 200: first call <= 30 s, step <= 20 ms, learn of 1,000 steps <= 60 s.

Run: ``python bench/bench_tessaro.py [--rows N] [--steps N] [--synth-rows N]
[--memory-rows N] [--seed N] [--no-memory] [--wide]``.
"""

import argparse
import json
import os
import subprocess
import sys
import tempfile
import time
from typing import Dict

os.environ.setdefault("TF_CPP_MIN_LOG_LEVEL", "2")

import numpy as np  # noqa: E402
import pandas as pd  # noqa: E402

NUMERIC = ("a", "b", "amount", "count", "ratio", "age")
CATEGORICAL = ("flag", "segment", "region", "channel", "tier", "product", "status", "code")
DATE = "opened"


def make_table(n: int, seed: int = 0) -> pd.DataFrame:
    """The benchmark table (see the module description)."""
    rng = np.random.default_rng(seed)
    a = rng.normal(size=n)
    b = 0.7 * a + np.sqrt(1 - 0.49) * rng.normal(size=n)
    age = np.clip(rng.normal(42, 12, n), 18, 90).round()
    amount = rng.lognormal(7.0 + 0.3 * a, 0.8)
    count = rng.poisson(np.exp(0.5 + 0.4 * b)).astype(float)
    ratio = rng.beta(2.0, 5.0, n)
    flag = np.where(rng.random(n) < 1 / (1 + np.exp(-a)), "yes", "no")
    segment = np.where(age < 30, "young", np.where(age < 55, "middle", "senior"))
    region = rng.choice(
        ["north", "south", "east", "west", "centre"], n, p=[0.3, 0.2, 0.2, 0.2, 0.1]
    )
    channel = rng.choice(["web", "store", "phone", "partner"], n)
    tier = np.where(amount > np.quantile(amount, 0.8), "gold", rng.choice(["silver", "bronze"], n))
    product = rng.choice(["p%02d" % i for i in range(12)], n)
    status = rng.choice(["active", "dormant", "closed"], n, p=[0.7, 0.2, 0.1])
    code = rng.choice(["c%02d" % i for i in range(40)], n)
    days = rng.integers(0, 3 * 365, n) + (age * 2).astype(int)
    opened = (pd.Timestamp("2018-01-01") + pd.to_timedelta(days, unit="D")).strftime("%Y-%m-%d")
    df = pd.DataFrame(
        {
            "a": a,
            "b": b,
            "amount": amount,
            "count": count,
            "ratio": ratio,
            "age": age,
            "flag": flag,
            "segment": segment,
            "region": region,
            "channel": channel,
            "tier": tier,
            "product": product,
            "status": status,
            "code": code,
            DATE: np.asarray(opened, dtype=object),
        }
    )
    for column in CATEGORICAL:
        df[column] = df[column].astype(object)
    for column in df.columns:
        df.loc[rng.random(n) < 0.02, column] = None if df[column].dtype == object else np.nan
    return df


def make_wide_table(
    n: int, seed: int = 0, numeric: int = 120, categorical: int = 70, missing: int = 10
) -> pd.DataFrame:
    """The wide table (see the module description): columns driven by six shared factors,
    the numbers Gaussian, log-normal, whole or shifted, the categories cut from a score at
    random quantiles; half of the ``missing`` extra columns numeric, half categorical."""
    rng = np.random.default_rng(seed)
    factors = rng.normal(size=(n, 6))
    columns = {}
    for i in range(numeric + missing // 2):
        load = rng.normal(size=6) * (rng.random(6) < 0.4)
        x = factors @ load + rng.normal(size=n) * (0.5 + rng.random())
        kind = i % 4
        if kind == 1:
            x = np.exp(0.5 * x)
        elif kind == 2:
            x = np.round(3 * x + 20)
        elif kind == 3:
            x = 100 * (x - x.min())
        columns["n%03d" % i] = x
    for j in range(categorical + missing - missing // 2):
        k = int(rng.integers(2, 31))
        load = rng.normal(size=6) * (rng.random(6) < 0.4)
        score = factors @ load + rng.normal(size=n)
        edges = np.quantile(score, np.sort(rng.random(k - 1)))
        codes = np.searchsorted(edges, score)
        columns["c%03d" % j] = np.array(["v%02d" % c for c in codes], dtype=object)
    df = pd.DataFrame(columns)
    names = list(df.columns)
    with_missing = names[numeric : numeric + missing // 2] + names[-(missing - missing // 2) :]
    for name in with_missing:
        mask = rng.random(n) < 0.1
        df.loc[mask, name] = None if df[name].dtype == object else np.nan
    return df


def independent_sample(df: pd.DataFrame, n: int, seed: int) -> pd.DataFrame:
    """Each column drawn from its own marginal: the baseline without any dependence."""
    rng = np.random.default_rng(seed)
    return pd.DataFrame({c: df[c].to_numpy()[rng.integers(0, len(df), size=n)] for c in df.columns})


def scores(real: pd.DataFrame, synth: pd.DataFrame) -> Dict[str, float]:
    """The fidelity scores of ``synth`` against ``real`` (see the module description)."""
    from scipy import stats

    result: Dict[str, float] = {}
    for column in NUMERIC + (DATE,):
        r, s = real[column].dropna(), synth[column].dropna()
        if column == DATE:
            r = pd.to_datetime(r).astype("int64")
            s = pd.to_datetime(s).astype("int64")
        result["ks_" + column] = float(stats.ks_2samp(r.astype(float), s.astype(float)).statistic)
    for column in CATEGORICAL:
        shares_real = (
            real[column].where(real[column].notna(), "<missing>").value_counts(normalize=True)
        )
        shares_synth = (
            synth[column].where(synth[column].notna(), "<missing>").value_counts(normalize=True)
        )
        index = shares_real.index.union(shares_synth.index)
        difference = shares_real.reindex(index, fill_value=0.0) - shares_synth.reindex(
            index, fill_value=0.0
        )
        result["tv_" + column] = float(0.5 * np.abs(difference).sum())
    corr_real = real[list(NUMERIC)].astype(float).corr().to_numpy()
    corr_synth = synth[list(NUMERIC)].astype(float).corr().to_numpy()
    result["corr_error_max"] = float(np.nanmax(np.abs(corr_real - corr_synth)))
    result["corr_a_b_real"] = float(corr_real[0, 1])
    result["corr_a_b_synth"] = float(corr_synth[0, 1])
    result["missing_error_max"] = float(
        max(abs(real[c].isna().mean() - synth[c].isna().mean()) for c in real.columns)
    )
    means_real = real.groupby("segment")["age"].mean()
    means_synth = synth.groupby("segment")["age"].mean().reindex(means_real.index)
    result["dependence_error"] = float(np.nanmax(np.abs(means_real - means_synth)))
    return result


def _status_mb(field: str) -> float:
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith(field + ":"):
                return int(line.split()[1]) / 1024.0
    return float("nan")


def _reset_peak() -> bool:
    """Reset the kernel's peak-RSS mark of this process (Linux 4.0 and later)."""
    try:
        with open("/proc/self/clear_refs", "w") as refs:
            refs.write("5")
        return True
    except OSError:
        return False


def memory_child(path: str, rows: int, batch_size: int) -> None:
    """In a fresh process: import the model, synthesize ``rows`` rows, report the RSS before,
    the peak RSS during the call and the frame's size (JSON on standard output)."""
    from vantelo.complex.tessaro import TessaroSynthesizer

    synth = TessaroSynthesizer.import_model(path)
    synth.config.synthesis_batch_size = batch_size
    synth.synthesize(1000)  # warm up: the first call builds what later calls reuse
    baseline = _status_mb("VmRSS")
    exact = _reset_peak()
    start = time.perf_counter()
    df = synth.synthesize(rows)
    seconds = time.perf_counter() - start
    peak = _status_mb("VmHWM")
    frame = df.memory_usage(deep=True).sum() / 2**20
    print(
        json.dumps(
            {
                "baseline_mb": baseline,
                "peak_mb": peak,
                "peak_exact": exact,
                "frame_mb": frame,
                "seconds": seconds,
                "rows": len(df),
            }
        )
    )


def _verdict(ok: bool) -> str:
    return "met" if ok else "NOT met"


def wide_case(rows: int, steps: int, seed: int) -> None:
    """Learning a wide table: first call, step, input pipeline, graph operations, learn."""
    import keras
    import tensorflow as tf

    from vantelo.complex.tessaro import TessaroSynthesizer
    from vantelo.metadata.factory import MetaExtractor

    tf.random.set_seed(seed)
    np.random.seed(seed)
    real = make_wide_table(rows, seed=seed)
    cores = len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else os.cpu_count()
    print("wide table: %d rows x %d columns, cores: %d" % (*real.shape, cores))
    synth = TessaroSynthesizer(df_meta=MetaExtractor.extract(real))
    print(
        "deep: %d columns, %d engine values"
        % (len(synth._df_model_deep), len(synth._engine.df_value.flat_values()))
    )

    class Calls(keras.callbacks.Callback):
        def on_train_begin(self, logs=None):
            self.begin = time.perf_counter()
            self.ends = []

        def on_train_batch_end(self, batch, logs=None):
            self.ends.append(time.perf_counter())

    calls = Calls()
    start = time.perf_counter()
    synth.learn(real, num_iterations=steps, callbacks=[calls], verbose=0)
    learn = time.perf_counter() - start
    per_call = int(getattr(synth._engine, "steps_per_execution", 1))
    first = calls.ends[0] - calls.begin
    later = (len(calls.ends) - 1) * per_call
    step = 1000 * (calls.ends[-1] - calls.ends[0]) / max(later, 1)
    done = synth._calculate_epochs_from_iterations(steps) * 50
    print(
        "learn of %d steps: %.1f s (target at 10,000 x 200 for 1,000 steps <= 60 s: %s)"
        % (done, learn, _verdict(learn <= 60.0))
    )
    print(
        "first call of the training function: %.1f s (target <= 30 s: %s)"
        % (first, _verdict(first <= 30.0))
    )
    print("step: %.1f ms (target <= 20 ms: %s)" % (step, _verdict(step <= 20.0)))

    df_pre = synth.preprocess_df(real)
    dataset = synth.create_tf_dataset(df_pre)
    batches = iter(dataset)
    for _ in range(20):
        next(batches)
    start = time.perf_counter()
    for _ in range(200):
        next(batches)
    print("input pipeline alone: %.2f ms per batch" % (5 * (time.perf_counter() - start)))

    engine = synth._engine
    start = time.perf_counter()
    graph = tf.function(engine.train_step).get_concrete_function(dataset.element_spec).graph
    print(
        "training step: %d graph operations, traced in %.1f s"
        % (len(graph.get_operations()), time.perf_counter() - start)
    )


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rows", type=int, default=None, help="32,561; 10,000 with --wide")
    parser.add_argument("--steps", type=int, default=None, help="3,000; 1,000 with --wide")
    parser.add_argument("--synth-rows", type=int, default=100_000)
    parser.add_argument("--memory-rows", type=int, default=1_000_000)
    parser.add_argument("--memory-batch", type=int, default=65_536)
    parser.add_argument("--seed", type=int, default=0)
    parser.add_argument("--no-memory", action="store_true")
    parser.add_argument("--memory-child", nargs=3, metavar=("PATH", "ROWS", "BATCH"))
    parser.add_argument("--wide", action="store_true", help="learn the 200-column table")
    args = parser.parse_args()
    if args.memory_child:
        path, rows, batch = args.memory_child
        memory_child(path, int(rows), int(batch))
        return
    if args.wide:
        wide_case(args.rows or 10_000, args.steps or 1000, args.seed)
        return
    args.rows = args.rows or 32_561
    args.steps = args.steps or 3000

    import tensorflow as tf

    from vantelo.complex.tessaro import TessaroSynthesizer
    from vantelo.metadata.factory import MetaExtractor

    tf.random.set_seed(args.seed)
    np.random.seed(args.seed)
    real = make_table(args.rows, seed=args.seed)
    cores = len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else os.cpu_count()
    print("table: %d rows x %d columns, cores: %d" % (*real.shape, cores))

    start = time.perf_counter()
    synth = TessaroSynthesizer(df_meta=MetaExtractor.extract(real))
    print("meta and set-up: %.2f s" % (time.perf_counter() - start))
    print(
        "shallow: %s; deep: %d columns"
        % (list(synth._df_model_shallow) or "none", len(synth._df_model_deep))
    )

    # Learning: a short first call pays for tracing the training step; time the second.
    start = time.perf_counter()
    synth.learn(real, num_iterations=50, verbose=0)
    first = time.perf_counter() - start
    start = time.perf_counter()
    synth.learn(real, num_iterations=args.steps, verbose=0)
    seconds = time.perf_counter() - start
    steps = synth._calculate_epochs_from_iterations(args.steps) * 50
    print(
        "learning: first call (50 steps, with tracing) %.1f s; %d steps %.1f s: "
        "%.2f s per 1,000 iterations (batch size %d)"
        % (first, steps, seconds, 1000 * seconds / steps, synth.config.batch_size)
    )

    # Synthesis speed.
    synth.synthesize(1000)
    start = time.perf_counter()
    out = synth.synthesize(args.synth_rows)
    seconds = time.perf_counter() - start
    rate = args.synth_rows / seconds
    start = time.perf_counter()
    baseline = independent_sample(real, args.synth_rows, seed=args.seed + 1)
    baseline_rate = args.synth_rows / (time.perf_counter() - start)
    print(
        "synthesis: %d rows in %.2f s: %.0f rows/s (target >= 50,000: %s); independent "
        "sampling %.0f rows/s (ratio %.3f)"
        % (
            args.synth_rows,
            seconds,
            rate,
            "met" if rate >= 50_000 else "NOT met",
            baseline_rate,
            rate / baseline_rate,
        )
    )

    # Fidelity.
    fidelity, independent = scores(real, out), scores(real, baseline)
    print("%-22s %10s %12s" % ("score", "synthesizer", "independent"))
    for name, value in fidelity.items():
        print("%-22s %10.3f %12.3f" % (name, value, independent[name]))

    # Memory, in a fresh process that imports the exported model.
    if not args.no_memory:
        with tempfile.TemporaryDirectory() as folder:
            path = os.path.join(folder, "model.bin")
            with open(path, "wb") as fp:
                synth.export_model(fp)
            print("model file: %.1f MB" % (os.path.getsize(path) / 2**20))
            child = subprocess.run(
                [
                    sys.executable,
                    os.path.abspath(__file__),
                    "--memory-child",
                    path,
                    str(args.memory_rows),
                    str(args.memory_batch),
                ],
                capture_output=True,
                text=True,
                check=True,
            )
        report = json.loads(child.stdout.strip().splitlines()[-1])
        added = report["peak_mb"] - report["baseline_mb"]
        if not report["peak_exact"]:
            print("(the peak mark could not be reset: the peak below is the process's own)")
        print(
            "memory: %d rows (batches of %d) in %.1f s: peak RSS added %.0f MB for a frame of "
            "%.0f MB: ratio %.2f (target < 2: %s)"
            % (
                report["rows"],
                args.memory_batch,
                report["seconds"],
                added,
                report["frame_mb"],
                added / report["frame_mb"],
                "met" if added < 2 * report["frame_mb"] else "NOT met",
            )
        )


if __name__ == "__main__":
    main()
