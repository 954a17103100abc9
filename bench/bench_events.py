"""The event synthesizer: event preprocessing speed and generation speed.

Measured in one run:

- preprocessing: ``preprocess_df`` (the entity start and gaps as one grouped minimum and
  difference, the native window index and one gather per column) against the per-entity
  ``groupby.apply`` path (each entity's start and gaps, then cut or padded on its own, its
  gaps converted and its columns re-typed, then concatenated), on ``--entities`` entities
  (default 5,000) of 2 to 200 events at irregular date-times and 8 columns (the identifier,
  the time, an event type, an amount, a count, a flag, and two constants per entity), rows
  shuffled across entities; target a ratio of at least 20;
- generation: entities of ``--events`` events (default 20) per second, after a short training
  of a small synthesizer on 300 users with a sample column of many merchants, one entity per
  ``synthesize`` call, for new random users and for named users.

Run: ``python bench/bench_events.py [--entities N] [--events N] [--seed N] [--no-generation]``.
"""

import argparse
import os
import time
import warnings

os.environ.setdefault("TF_CPP_MIN_LOG_LEVEL", "2")

import numpy as np  # noqa: E402
import pandas as pd  # noqa: E402


def event_table(entities: int, seed: int = 0, max_events: int = 200) -> pd.DataFrame:
    """Entities of 2 to ``max_events`` events, rows shuffled across entities, 8 columns."""
    rng = np.random.default_rng(seed)
    lengths = rng.integers(2, max_events + 1, entities)
    ids = np.repeat(np.arange(entities), lengths)
    n = len(ids)
    minutes = rng.exponential(600.0, n).astype(np.int64)
    when = pd.Timestamp("2023-01-01") + pd.to_timedelta(minutes, unit="min")
    df = pd.DataFrame(
        {
            "user": ids,
            "when": when,
            "kind": rng.choice(["view", "cart", "buy", "refund"], n).astype(object),
            "amount": rng.lognormal(3.0, 1.0, n),
            "items": rng.integers(0, 6, n),
            "mobile": rng.random(n) < 0.4,
            "plan": np.array(["basic", "plus", "gold"], dtype=object)[ids % 3],
            "country": np.array(["de", "fr", "nl", "it", "es"], dtype=object)[ids % 5],
        }
    )
    return df.sample(frac=1.0, random_state=seed).reset_index(drop=True)


def per_entity_events(df, id_idx, time_idx, max_time_steps, constant_fill, const_cols):
    """The per-entity road: groupby.apply over the entities."""
    start, gap = time_idx + "_0", time_idx + "_diff"
    window = int(min(df.groupby(id_idx).size().max(), max_time_steps))

    def process_to_timestep(g):
        g = g.copy()
        g[start] = g[time_idx].min()
        g[gap] = g[time_idx].diff()
        if len(g) > window:
            return g.iloc[:window].drop(columns=[time_idx])
        if len(g) < window:
            new = pd.DataFrame(index=range(len(g), window), columns=g.columns)
            new[id_idx] = g[id_idx].unique()[0]
            if constant_fill:
                for c in const_cols + [start]:
                    u = g[c].unique()
                    new[c] = u[1] if len(u) >= 2 and pd.isna(u[0]) else u[0]
            out = pd.concat([g, new]).drop(columns=[time_idx])
            out[gap] = pd.to_timedelta(out[gap], errors="coerce")
            return out.convert_dtypes(convert_floating=False)
        return g.drop(columns=[time_idx])

    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        return df.groupby(id_idx).apply(
            lambda g: process_to_timestep(g).reset_index(drop=True).rename_axis("_step")
        )


def preprocessing_only(max_time_steps: int, const_cols):
    """An event synthesizer with just what ``preprocess_df`` reads (no engine)."""
    from vantelo.complex.marbrook import EventSynthesizer
    from vantelo.config import DeepStateConfig

    synth = EventSynthesizer.__new__(EventSynthesizer)
    synth.id_idx, synth.time_idx = "user", "when"
    synth.const_cols, synth.sample_cols, synth.clusters = list(const_cols), [], {}
    synth.config = DeepStateConfig(max_time_steps=max_time_steps)
    synth.max_time_steps = max_time_steps
    synth.constant_fill = True
    return synth


def bench_preprocessing(entities: int, seed: int) -> None:
    df = event_table(entities, seed)
    const_cols = ["plan", "country"]
    print("preprocessing: %d entities, %d events, %d columns" % (entities, len(df), df.shape[1]))
    for max_time_steps in (50, 250):
        synth = preprocessing_only(max_time_steps, const_cols)
        synth.preprocess_df(df.head(1000))  # warm up
        t0 = time.perf_counter()
        ours = synth.preprocess_df(df)
        t_ours = time.perf_counter() - t0
        t0 = time.perf_counter()
        theirs = per_entity_events(df, "user", "when", max_time_steps, True, const_cols)
        t_theirs = time.perf_counter() - t0
        same = len(ours) == len(theirs) and list(ours.index) == list(theirs.index)
        print(
            "  max_time_steps %3d: ours %.3fs, groupby.apply %.2fs, ratio %.1f (target >= 20)"
            "%s" % (max_time_steps, t_ours, t_theirs, t_theirs / t_ours, "" if same else " DIFFER")
        )


def generation_table(users: int = 300, seed: int = 1) -> pd.DataFrame:
    rng = np.random.default_rng(seed)
    df = event_table(users, seed, max_events=30)
    merchants = np.array(["m%03d" % i for i in range(150)], dtype=object)
    taste = rng.integers(0, 150, users)
    df["merchant"] = merchants[(taste[df["user"]] + rng.integers(0, 10, len(df))) % 150]
    return df.drop(columns=["items", "mobile", "country"])


def bench_generation(events: int, seed: int) -> None:
    import tensorflow as tf

    from vantelo.complex.marbrook import EventSynthesizer
    from vantelo.config import DeepStateConfig

    tf.random.set_seed(seed)
    df = generation_table(seed=seed)
    config = DeepStateConfig(max_time_steps=30, codes=20, capacity=32, latent_size=8)
    synth = EventSynthesizer(
        df,
        "user",
        "when",
        event_cols=["kind", "amount", "merchant"],
        const_cols=["plan"],
        sample_cols=["merchant"],
        config=config,
    )
    t0 = time.perf_counter()
    synth.learn(epochs=1, steps_per_epoch=50)
    print("generation: learned 50 steps in %.1fs" % (time.perf_counter() - t0))
    synth.synthesize(events)  # first call traces
    for label, named in (("random users", False), ("named users", True)):
        count = 30
        t0 = time.perf_counter()
        for i in range(count):
            if named:
                const = pd.DataFrame({"plan": ["basic"], "when_0": [pd.Timestamp("2023-01-01")]})
                synth.synthesize(events, id=int(i), df_const=const)
            else:
                synth.synthesize(events)
        rate = count / (time.perf_counter() - t0)
        print("  %s: %.1f entities of %d events per second" % (label, rate, events))


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--entities", type=int, default=5000)
    parser.add_argument("--events", type=int, default=20)
    parser.add_argument("--seed", type=int, default=0)
    parser.add_argument("--no-generation", action="store_true")
    args = parser.parse_args()
    bench_preprocessing(args.entities, args.seed)
    if not args.no_generation:
        bench_generation(args.events, args.seed)


if __name__ == "__main__":
    main()
