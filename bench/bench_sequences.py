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

- an unequal panel (``--panel-entities`` entities, default 300, of 1 to 30 rows: a category
  that switches now and then, a number with a level per entity and an AR(1) walk, an
  independent number, a constant per entity), learned by the regular synthesizer (daily
  steps) and the event synthesizer (irregular times on whole minutes), then as many entities
  generated, each of a real entity's length: real beside synthetic, the missing share of every
  event column, rows with every event missing, the share of zero gaps, the time range and
  resolution, the spread of entity means (synthetic over real), the within-entity lag-1
  autocorrelation, the category switch rate and the learning time. Targets: missing shares
  within 0.01 of the table's, no all-missing rows where the table has none, times inside the
  learned range and at its resolution, spread of entity means 0.9-1.1, lag-1 within 0.05.

- a busy event panel (``--busy-entities`` entities, default 200, of 1 to 30 events at whole
  minutes, every gap 2 hours or more: busy entities of many events have gaps of 2-8 hours,
  quiet ones gaps of up to 4 days, every entity inside a table range of 30 days), two event
  columns never missing (a number and a category), learned by the event synthesizer for 100
  and for 1,000 steps, then one entity generated per real entity's length: the share of zero
  gaps, of gaps below the table's shortest gap, of rows on the table's last time and of times
  outside the table's range (target at most 0.01 each, table 0), the missing share of the
  two columns (target 0), and the shares of entities starting on the table's first time and
  ending on its last, with the median start, end and span, beside the table's (target: each
  share at most twice the table's plus 0.01).

- more events than the table shows: 18 entities of 10 daily events (days 0 to 9, whole
  numbers and dates), learned briefly, then 10 entities of each of 11, 12, 15, 20 and 40
  events: the mean number of distinct times per entity beside the number of events (target:
  equal), the share of gaps other than one day (target 0) and of entities running past the
  last day (target 1).

- optionally (``--flights CSV``), a public table of flights (columns year, month, day, hour,
  minute, tailnum and carrier, as the nycflights tables hold them; ``--carrier``, default EV):
  each aircraft an entity, learned for ``--flights-steps`` steps, then one entity generated per
  aircraft's length, with the figures of the busy panel.

Run: ``python bench/bench_sequences.py [--entities N] [--epochs N] [--steps N] [--seed N]
[--no-fidelity] [--no-windowing] [--panel-entities N] [--panel-steps N] [--no-panel]
[--busy-entities N] [--no-busy] [--no-more-events] [--flights CSV] [--carrier CODE]
[--flights-steps N]``.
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


EVENTS = ["state", "level", "noise"]


def unequal_panel(entities: int, seed: int = 3) -> pd.DataFrame:
    """Entities of 1 to 30 rows (see the module description); times both daily ("day") and
    irregular on whole minutes ("when")."""
    rng = np.random.default_rng(seed)
    frames = []
    for entity in range(entities):
        n = int(rng.integers(1, 31))
        level = rng.normal(50.0, 10.0)
        walk = np.zeros(n)
        for i in range(1, n):
            walk[i] = 0.8 * walk[i - 1] + rng.normal(0.0, 2.0)
        state = np.empty(n, dtype=object)
        current = rng.choice(["idle", "busy", "away"])
        for i in range(n):
            if rng.random() < 0.15:
                current = rng.choice(["idle", "busy", "away"])
            state[i] = current
        start = pd.Timestamp("2022-01-01") + pd.Timedelta(
            minutes=int(rng.integers(0, 60 * 24 * 90))
        )
        gaps = rng.integers(5, 60 * 24 * 3, n)
        gaps[0] = 0
        frames.append(
            pd.DataFrame(
                {
                    "id": entity,
                    "day": pd.date_range("2022-01-01", periods=n, freq="D"),
                    "when": start + pd.to_timedelta(np.cumsum(gaps), unit="min"),
                    "state": state,
                    "level": (level + walk).round(2),
                    "noise": rng.gamma(2.0, 3.0, n).round(2),
                    "segment": rng.choice(["a", "b", "c"]),
                }
            )
        )
    return pd.concat(frames, ignore_index=True)


def _panel_figures(df: pd.DataFrame, time_col: str) -> dict:
    """The figures of a panel (real or generated), per the module description."""
    figures = {"missing " + c: float(df[c].isna().mean()) for c in EVENTS}
    figures["all events missing"] = float(df[EVENTS].isna().all(axis=1).mean())
    times = pd.to_datetime(df[time_col])
    gaps = times.groupby(df["id"]).diff().dropna()
    figures["zero gaps"] = float((gaps == pd.Timedelta(0)).mean()) if len(gaps) else 0.0
    figures["negative gaps"] = float((gaps < pd.Timedelta(0)).mean()) if len(gaps) else 0.0
    figures["first time"] = str(times.min())
    figures["last time"] = str(times.max())
    present = times.dropna()
    figures["off whole minutes"] = float((present != present.dt.floor("min")).mean())
    means = df.groupby("id")["level"].mean()
    figures["sd of entity means"] = float(means.std())

    def lag1(sr: pd.Series) -> float:
        return sr.autocorr(1) if len(sr.dropna()) > 2 else np.nan

    figures["lag-1 of level"] = float(np.nanmean(df.groupby("id")["level"].apply(lag1)))
    switches = df.groupby("id")["state"].apply(lambda s: (s != s.shift()).iloc[1:].mean())
    figures["switch rate"] = float(np.nanmean(switches))
    return figures


def _print_panel(name: str, real: dict, synth: dict, seconds: float) -> None:
    print("%s (learned in %.1f s):" % (name, seconds))
    for key, value in real.items():
        other = synth.get(key)
        if isinstance(value, float):
            print("  %-22s real %10.4f   synthetic %10.4f" % (key, value, other))
        else:
            print("  %-22s real %20s   synthetic %20s" % (key, value, other))
    spread = synth["sd of entity means"] / real["sd of entity means"]
    print("  spread of entity means, synthetic over real: %.2f (target 0.9-1.1)" % spread)


def bench_unequal_panel(entities: int, steps: int) -> None:
    from vantelo.complex.marbrook import EventSynthesizer
    from vantelo.complex.oskavel import QuennetSynthesizer

    df = unequal_panel(entities)
    lengths = df.groupby("id").size().to_numpy()

    regular_table = df.drop(columns=["when"])
    regular = QuennetSynthesizer(
        regular_table, "id", "day", event_cols=EVENTS, const_cols=["segment"]
    )
    _learn_and_compare(
        "regular synthesizer",
        regular,
        regular_table,
        "day",
        lengths,
        lambda n: regular.synthesize(
            n, df_exogenous=pd.DataFrame({"day": pd.date_range("2022-01-01", periods=n)})
        ),
        steps,
    )

    event_table = df.drop(columns=["day"])
    events = EventSynthesizer(event_table, "id", "when", event_cols=EVENTS, const_cols=["segment"])
    _learn_and_compare(
        "event synthesizer", events, event_table, "when", lengths, events.synthesize, steps
    )


def _learn_and_compare(name, synth, table, time_col, lengths, draw, steps: int) -> None:
    """Learn ``synth`` for ``steps`` steps, generate one entity per real entity's length with
    ``draw(n)``, and print the panel figures of both."""
    start = time.perf_counter()
    synth.learn(epochs=max(steps // 100, 1), steps_per_epoch=min(steps, 100))
    seconds = time.perf_counter() - start
    generated = []
    for entity, n in enumerate(lengths):
        out = draw(int(n))
        out["id"] = entity
        generated.append(out)
    _print_panel(
        name,
        _panel_figures(table, time_col),
        _panel_figures(pd.concat(generated, ignore_index=True), time_col),
        seconds,
    )


BUSY_EVENTS = ["amount", "kind"]


def busy_panel(entities: int, seed: int = 5) -> pd.DataFrame:
    """Entities of 1 to 30 events inside 30 days, every gap 2 hours or more (see the module
    description); the event columns are never missing."""
    rng = np.random.default_rng(seed)
    span = 30 * 24 * 60
    frames = []
    for entity in range(entities):
        n = int(rng.integers(1, 31))
        if n >= 10:
            gaps = rng.integers(120, 480, n)  # busy: a few hours apart
        else:
            gaps = rng.integers(120, 4 * 24 * 60, n)  # quiet: hours to days apart
        gaps[0] = 0
        offsets = np.cumsum(gaps)
        start = int(rng.integers(0, span - int(offsets[-1]) + 1))
        frames.append(
            pd.DataFrame(
                {
                    "id": entity,
                    "when": pd.Timestamp("2023-05-01")
                    + pd.to_timedelta(start + offsets, unit="min"),
                    "amount": rng.gamma(2.0, 20.0, n).round(2),
                    "kind": rng.choice(["call", "mail", "visit"], n).astype(object),
                }
            )
        )
    return pd.concat(frames, ignore_index=True)


def _busy_figures(table: pd.DataFrame, df: pd.DataFrame, columns=BUSY_EVENTS) -> dict:
    """Zero gaps, gaps below the table's shortest, rows on the table's last time, times
    outside the table's range, missing shares of ``columns`` and where the entities start
    and end, of ``df`` (real or generated; entities in "id", times in "when")."""
    real_gaps = table.groupby("id")["when"].diff().dropna()
    gaps = df.groupby("id")["when"].diff().dropna()
    first, last = table["when"].min(), table["when"].max()
    figures = {
        "zero gaps": float((gaps == pd.Timedelta(0)).mean()) if len(gaps) else 0.0,
        "gaps below shortest": float((gaps < real_gaps.min()).mean()) if len(gaps) else 0.0,
        "rows on last time": float((df["when"] == last).mean()),
        "times outside range": float(((df["when"] < first) | (df["when"] > last)).mean()),
    }
    for name in columns:
        figures["missing " + name] = float(df[name].isna().mean())
    per_entity = df.groupby("id")["when"]
    starts, ends = per_entity.min(), per_entity.max()
    figures["starting on first time"] = float((starts == first).mean())
    figures["ending on last time"] = float((ends == last).mean())
    # Days from the table's first time.
    day = pd.Timedelta(days=1)
    figures["median start (days)"] = float((starts - first).median() / day)
    figures["median end (days)"] = float((ends - first).median() / day)
    figures["median span (days)"] = float((ends - starts).median() / day)
    return figures


def _print_busy(real: dict, figures: dict) -> None:
    for key, value in figures.items():
        print("    %-24s real %8.4f   synthetic %8.4f" % (key, real[key], value))
    for key in ("starting on first time", "ending on last time"):
        print(
            "    %-24s synthetic %.4f, at most %.4f (twice the table's plus 0.01): %s"
            % (
                key,
                figures[key],
                2 * real[key] + 0.01,
                "ok" if figures[key] <= 2 * real[key] + 0.01 else "MISSED",
            )
        )


def bench_busy_panel(entities: int) -> None:
    from vantelo.complex.marbrook import EventSynthesizer

    df = busy_panel(entities)
    lengths = df.groupby("id").size().to_numpy()
    real = _busy_figures(df, df)
    print(
        "busy event panel: %d entities, %d rows, shortest gap %s"
        % (entities, len(df), df.groupby("id")["when"].diff().min())
    )
    for steps in (100, 1000):
        synth = EventSynthesizer(df, "id", "when", event_cols=BUSY_EVENTS)
        start = time.perf_counter()
        synth.learn(epochs=steps // 100, steps_per_epoch=100)
        seconds = time.perf_counter() - start
        generated = []
        for entity, n in enumerate(lengths):
            out = synth.synthesize(int(n))
            out["id"] = entity
            generated.append(out)
        figures = _busy_figures(df, pd.concat(generated, ignore_index=True))
        print("  after %d steps (learned in %.1f s):" % (steps, seconds))
        _print_busy(real, figures)
    print("  targets: zero gaps, rows on the last time, times outside <= 0.01; missing 0")


def bench_more_events(seed: int) -> None:
    """More events than the table shows (see the module description)."""
    from vantelo.complex.marbrook import EventSynthesizer
    from vantelo.config import DeepStateConfig

    rng = np.random.default_rng(seed)
    table = pd.DataFrame(
        {
            "id": np.repeat(np.arange(18), 10),
            "day": np.tile(np.arange(10), 18),
            "reaction": rng.normal(250.0, 30.0, 180).round(1),
        }
    )
    print("more events than the table shows: 18 entities of days 0 to 9")
    for kind in ("whole numbers", "dates"):
        df = table.copy()
        if kind == "dates":
            df["day"] = pd.Timestamp("2024-01-01") + pd.to_timedelta(df["day"], "D")
        synth = EventSynthesizer(
            df, "id", "day", event_cols=["reaction"], config=DeepStateConfig(batch_size=8)
        )
        synth.learn(epochs=1, steps_per_epoch=20)
        last = df["day"].max()
        one = 1 if kind == "whole numbers" else pd.Timedelta(days=1)
        print("  %s:" % kind)
        for n in (11, 12, 15, 20, 40):
            outs = [synth.synthesize(n)["day"] for _ in range(10)]
            distinct = np.mean([out.nunique() for out in outs])
            other = np.mean([(out.diff().iloc[1:] != one).mean() for out in outs])
            past = np.mean([out.max() > last for out in outs])
            print(
                "    n %2d: distinct times %5.1f of %d (ratio %.2f), gaps other than a day "
                "%.3f, past the last day %.2f" % (n, distinct, n, distinct / n, other, past)
            )


def flights_table(path: str, carrier: str) -> pd.DataFrame:
    """The flights of ``carrier`` in the CSV at ``path``: one aircraft ("id") per tail number,
    departures ("when") on whole minutes, the destination, distance and delay as events."""
    raw = pd.read_csv(path, low_memory=False)
    raw = raw[(raw["carrier"] == carrier) & raw["tailnum"].notna()]
    when = pd.to_datetime(raw[["year", "month", "day", "hour", "minute"]])
    return pd.DataFrame(
        {
            "id": raw["tailnum"].to_numpy(),
            "when": when.to_numpy(),
            "dest": raw["dest"].to_numpy(),
            "distance": raw["distance"].astype(float).to_numpy(),
            "dep_delay": raw["dep_delay"].astype(float).to_numpy(),
        }
    )


def bench_flights(path: str, carrier: str, steps: int) -> None:
    from vantelo.complex.marbrook import EventSynthesizer

    columns = ["dest", "distance", "dep_delay"]
    df = flights_table(path, carrier)
    lengths = df.groupby("id").size().to_numpy()
    print(
        "flights of %s: %d aircraft of %d to %d flights, %d rows"
        % (carrier, len(lengths), lengths.min(), lengths.max(), len(df))
    )
    synth = EventSynthesizer(df, "id", "when", event_cols=columns)
    start = time.perf_counter()
    synth.learn(epochs=max(steps // 100, 1), steps_per_epoch=min(steps, 100))
    seconds = time.perf_counter() - start
    generated = []
    for entity, n in enumerate(lengths):
        out = synth.synthesize(int(n))
        out["id"] = entity
        generated.append(out)
    print("  after %d steps (learned in %.1f s):" % (steps, seconds))
    _print_busy(
        _busy_figures(df, df, columns),
        _busy_figures(df, pd.concat(generated, ignore_index=True), columns),
    )


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--entities", type=int, default=5000)
    parser.add_argument("--epochs", type=int, default=10)
    parser.add_argument("--steps", type=int, default=200)
    parser.add_argument("--seed", type=int, default=0)
    parser.add_argument("--no-fidelity", action="store_true")
    parser.add_argument("--no-windowing", action="store_true")
    parser.add_argument("--panel-entities", type=int, default=300)
    parser.add_argument("--panel-steps", type=int, default=1000)
    parser.add_argument("--no-panel", action="store_true")
    parser.add_argument("--busy-entities", type=int, default=200)
    parser.add_argument("--no-busy", action="store_true")
    parser.add_argument("--no-more-events", action="store_true")
    parser.add_argument("--flights", default=None, help="a CSV of flights, e.g. nycflights")
    parser.add_argument("--carrier", default="EV")
    parser.add_argument("--flights-steps", type=int, default=300)
    args = parser.parse_args()
    np.random.seed(args.seed)
    if not args.no_windowing:
        bench_windowing(args.entities, args.seed)
    if not args.no_fidelity:
        bench_learning_and_fidelity(args.epochs, args.steps)
    if not args.no_panel:
        bench_unequal_panel(args.panel_entities, args.panel_steps)
    if not args.no_busy:
        bench_busy_panel(args.busy_entities)
    if not args.no_more_events:
        bench_more_events(args.seed)
    if args.flights:
        bench_flights(args.flights, args.carrier, args.flights_steps)


if __name__ == "__main__":
    main()
