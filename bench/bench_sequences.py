"""The regular time-series synthesizer: windowing speed, learning speed and fidelity.

Measured in one run:

- windowing: ``preprocess_df`` (the native window index and one gather per column) against
  the per-entity ``groupby.apply`` path (each entity cut or filled on its own, then
  concatenated), on ``--entities`` entities (default 5,000) of 5 to 200 rows and 8 columns
  (integers, floats, texts, a boolean, a date, a constant per entity), for
  ``random_windows`` 0 and 3; target a ratio of at least 20;
- learning: training steps per second and entities per second (entity windows per second) of
  ``learn`` at the default settings on the fidelity table;
- fidelity: 300 entities of 60 daily steps (a seasonal number and a category as events, a
  constant per entity, an exogenous price), ``--epochs`` × ``--steps`` training steps, then 50
  generated entities given the time steps: the KS distance of the number and the total
  variation of the category against the table, each within 0.15.

Run: ``python bench/bench_sequences.py [--entities N] [--epochs N] [--steps N] [--seed N]
[--no-fidelity]``.
"""

import argparse
import os
import time
import warnings

os.environ.setdefault("TF_CPP_MIN_LOG_LEVEL", "2")

import numpy as np  # noqa: E402
import pandas as pd  # noqa: E402


def windowing_table(entities: int, seed: int = 0) -> pd.DataFrame:
    """Entities of 5 to 200 rows, rows shuffled across entities, 8 columns."""
    rng = np.random.default_rng(seed)
    lengths = rng.integers(5, 201, entities)
    ids = np.repeat(np.arange(entities), lengths)
    n = len(ids)
    df = pd.DataFrame(
        {
            "id": ids,
            "t": np.arange(n),
            "count": rng.integers(0, 50, n),
            "amount": rng.normal(size=n),
            "kind": rng.choice(["a", "b", "c"], n).astype(object),
            "flag": rng.random(n) < 0.5,
            "day": pd.Timestamp("2020-01-01") + pd.to_timedelta(rng.integers(0, 900, n), "D"),
            "segment": np.asarray(["s%d" % (i % 7) for i in ids], dtype=object),
        }
    )
    return df.sample(frac=1.0, random_state=seed).reset_index(drop=True)


def per_entity_windows(df, id_idx, max_time_steps, constant_fill, const_cols, random_windows):
    """The per-entity path: one ``groupby.apply`` call per entity that cuts, draws or fills."""
    longest = df.groupby(id_idx).size().max()
    length = longest if longest < max_time_steps else max_time_steps
    windows = random_windows if random_windows > 1 else 1

    def pad(x):
        new = pd.DataFrame(index=range(len(x), length), columns=x.columns)
        new[id_idx] = x[id_idx].unique()[0]
        if constant_fill:
            for c in const_cols:
                values = x[c].unique()
                new[c] = values[1] if len(values) >= 2 and pd.isna(values[0]) else values[0]
        return pd.concat([x, new]).convert_dtypes(convert_floating=False)

    def one(x):
        x = x.reset_index(drop=True)
        n = len(x)
        if random_windows == 0:
            out = x.iloc[:length] if n >= length else pad(x)
        else:
            parts = []
            for _ in range(random_windows):
                if n > length:
                    start = np.random.randint(0, n - length + 1)
                    parts.append(x.iloc[start : start + length])
                else:
                    parts.append(x if n == length else pad(x))
            out = pd.concat(parts, ignore_index=True)
        return out.assign(_step=list(range(length)) * windows).set_index("_step")

    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        return df.groupby(id_idx).apply(one)


def bench_windowing(entities: int, seed: int) -> None:
    from vantelo.complex.oskavel import QuennetSynthesizer

    df = windowing_table(entities, seed)
    print("windowing: %d entities, %d rows, %d columns" % (entities, len(df), df.shape[1]))
    for random_windows in (0, 3):
        synth = QuennetSynthesizer.__new__(QuennetSynthesizer)
        synth.id_idx = "id"
        synth.max_time_steps = 40
        synth.constant_fill = True
        synth.const_cols = ["segment"]
        synth.random_windows = random_windows
        start = time.perf_counter()
        ours = synth.preprocess_df(df)
        native = time.perf_counter() - start
        start = time.perf_counter()
        theirs = per_entity_windows(df, "id", 40, True, ["segment"], random_windows)
        reference = time.perf_counter() - start
        assert ours.shape == theirs.shape and ours.index.names == theirs.index.names
        print(
            "  random_windows %d: %.3f s against %.2f s per entity, ratio %.1f (target >= 20)"
            % (random_windows, native, reference, reference / native)
        )


def fidelity_table(entities: int = 300, steps: int = 60, seed: int = 1) -> pd.DataFrame:
    rng = np.random.default_rng(seed)
    frames = []
    for entity in range(entities):
        t = np.arange(steps)
        phase = rng.uniform(0, 2 * np.pi)
        frames.append(
            pd.DataFrame(
                {
                    "id": entity,
                    "day": pd.date_range("2023-01-01", periods=steps, freq="D"),
                    "sales": 10 + 3 * np.sin(2 * np.pi * t / 7 + phase) + rng.normal(0, 0.3, steps),
                    "channel": rng.choice(["web", "shop", "phone"], steps, p=[0.6, 0.3, 0.1]),
                    "region": rng.choice(["north", "south"]),
                    "price": rng.normal(5, 1, steps).round(2),
                }
            )
        )
    return pd.concat(frames, ignore_index=True)


def bench_learning_and_fidelity(epochs: int, steps: int) -> None:
    from scipy.stats import ks_2samp

    from vantelo.complex.oskavel import QuennetSynthesizer
    from vantelo.config import DeepStateConfig

    df = fidelity_table()
    config = DeepStateConfig()
    synth = QuennetSynthesizer(
        df,
        "id",
        "day",
        event_cols=["sales", "channel"],
        const_cols=["region"],
        exog_cols=["price"],
        config=config,
        random_windows=2,
    )
    synth.learn(epochs=1, steps_per_epoch=5)  # builds and traces the training step
    start = time.perf_counter()
    synth.learn(epochs=epochs, steps_per_epoch=steps)
    seconds = time.perf_counter() - start
    total = epochs * steps
    print(
        "learning: %d steps in %.1f s, %.1f steps/s, %.0f entity windows/s"
        % (total, seconds, total / seconds, total * config.batch_size / seconds)
    )
    generated = []
    for entity in range(50):
        ex = df[df["id"] == entity][["price", "day"]].reset_index(drop=True)
        generated.append(synth.synthesize(len(ex), df_exogenous=ex))
    pooled = pd.concat(generated, ignore_index=True)
    ks = ks_2samp(pooled["sales"].dropna(), df["sales"]).statistic
    shares = pooled["channel"].value_counts(normalize=True)
    truth = df["channel"].value_counts(normalize=True)
    tvd = 0.5 * shares.reindex(truth.index, fill_value=0).sub(truth).abs().sum()
    print(
        "fidelity: KS of sales %.3f, total variation of channel %.3f (each within 0.15)" % (ks, tvd)
    )


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--entities", type=int, default=5000)
    parser.add_argument("--epochs", type=int, default=10)
    parser.add_argument("--steps", type=int, default=200)
    parser.add_argument("--seed", type=int, default=0)
    parser.add_argument("--no-fidelity", action="store_true")
    args = parser.parse_args()
    np.random.seed(args.seed)
    bench_windowing(args.entities, args.seed)
    if not args.no_fidelity:
        bench_learning_and_fidelity(args.epochs, args.steps)


if __name__ == "__main__":
    main()
