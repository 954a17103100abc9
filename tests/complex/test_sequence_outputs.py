"""What both sequence synthesizers generate: no missing event value without ``produce_nans``
and none at all in a column the table never leaves empty, and event times inside the table's
time range, on the resolution its times show, without piling up on its first or last time;
events of more than fit into the range run past its end at the table's shortest gap."""

import os

os.environ.setdefault("TF_CPP_MIN_LOG_LEVEL", "2")

import numpy as np  # noqa: E402
import pandas as pd  # noqa: E402
import pytest  # noqa: E402
import tensorflow as tf  # noqa: E402

from tests.complex._sequences import tiny_config  # noqa: E402
from vantelo.common.values import CategoricalValue  # noqa: E402
from vantelo.complex.marbrook import EventSynthesizer  # noqa: E402
from vantelo.complex.oskavel import QuennetSynthesizer  # noqa: E402

MINUTE = pd.Timedelta(minutes=1)
EVENT_COLS = ["origin", "distance", "delayed", "booked"]


def flights(aircraft=8, seed=0):
    """Aircraft of 3 to 8 flights at irregular whole-minute times over a few days: an origin
    (categorical), a distance (numeric), a delay flag (boolean) and a booking date (whole
    days), each with missing values, and a fleet per aircraft."""
    rng = np.random.default_rng(seed)
    frames = []
    for k in range(aircraft):
        n = int(rng.integers(3, 9))
        start = pd.Timestamp("2013-03-28 06:00") + int(rng.integers(0, 1440)) * MINUTE
        minutes = np.concatenate([[0], np.cumsum(rng.integers(30, 600, n - 1))])
        departed = start + pd.to_timedelta(minutes, unit="min")
        frames.append(
            pd.DataFrame(
                {
                    "tail": "N%02d" % k,
                    "departed": departed,
                    "origin": rng.choice(["JFK", "LAX", "ORD", "SEA"], n).astype(object),
                    "distance": rng.normal(1200.0, 300.0, n).round(0),
                    "delayed": rng.random(n) < 0.3,
                    "booked": departed.normalize() - pd.to_timedelta(rng.integers(1, 30, n), "D"),
                    "fleet": ("A320", "B737")[k % 2],
                }
            )
        )
    df = pd.concat(frames, ignore_index=True)
    missing = rng.random((len(df), len(EVENT_COLS))) < 0.15
    for j, name in enumerate(EVENT_COLS):
        df[name] = df[name].astype(object).where(~missing[:, j], None)
    df["distance"] = df["distance"].astype(float)
    df["booked"] = pd.to_datetime(df["booked"])
    return df


def leaning_to_missing(synth):
    """Make the engine's generating logits of the event columns lean hard towards missing
    values: a missing class or indicator that can be chosen at all then is, almost always.
    The gaps between events are left as learned."""
    for value in synth._engine.df_value_calventh.flat_values():
        if not isinstance(value, CategoricalValue) or value.name.startswith("departed"):
            continue
        bias = [0.0] * value.num_categories_with_nan
        if value.learn_missing:
            bias[0] = 40.0
        elif value.name.endswith("_nan"):
            bias[2] = 40.0  # index 2 of an indicator: missing
        else:
            continue
        value.set_logit_bias(bias)


def learned_briefly(table, seed):
    """Both synthesizers, learned for three steps on ``table``, leaning towards missing."""
    tf.random.set_seed(seed)
    roles = dict(event_cols=EVENT_COLS, const_cols=["fleet"], config=tiny_config())
    synths = {
        "regular": QuennetSynthesizer(table, "tail", "departed", **roles),
        "event": EventSynthesizer(table, "tail", "departed", **roles),
    }
    for synth in synths.values():
        synth.learn(epochs=1, steps_per_epoch=3)
        leaning_to_missing(synth)
    return synths


@pytest.fixture(scope="module")
def table():
    return flights()


@pytest.fixture(scope="module")
def learned(table):
    """Both synthesizers, learned briefly on the flights."""
    return learned_briefly(table, seed=0)


def generated(synth, table, n, produce_nans=True):
    """One new aircraft of ``n`` flights; the regular synthesizer is given the table's
    departure times (its exogenous input)."""
    if isinstance(synth, QuennetSynthesizer):
        times = table["departed"].sort_values().iloc[:n].reset_index(drop=True)
        return synth.synthesize(
            n, produce_nans=produce_nans, df_exogenous=pd.DataFrame({"departed": times})
        )
    return synth.synthesize(n, produce_nans=produce_nans)


@pytest.mark.parametrize("kind", ["regular", "event"])
def test_no_event_value_is_missing_without_produce_nans(learned, table, kind):
    synth = learned[kind]
    outs = [generated(synth, table, 8, produce_nans=False) for _ in range(4)]
    out = pd.concat(outs, ignore_index=True)
    assert out[EVENT_COLS].notna().all().all(), out[EVENT_COLS].isna().mean()
    assert set(out["origin"]) <= {"JFK", "LAX", "ORD", "SEA"}
    # The logits lean towards missing: with produce_nans the missing values come through.
    with_nans = generated(synth, table, 8)
    assert with_nans["origin"].isna().all()


@pytest.mark.parametrize("kind", ["regular", "event"])
@pytest.mark.parametrize("produce_nans", [True, False])
def test_event_times_stay_in_the_table_range_on_its_resolution(learned, table, kind, produce_nans):
    synth = learned[kind]
    # Far more flights than any aircraft had: unbounded gaps would run past the last time.
    n = 30
    for _ in range(3):
        times = generated(synth, table, n, produce_nans=produce_nans)["departed"]
        assert times.notna().all()
        assert times.min() >= table["departed"].min()
        assert times.max() <= table["departed"].max()
        assert (times.dt.floor("min") == times).all(), times[times.dt.floor("min") != times]
        assert (times.diff().iloc[1:] >= pd.Timedelta(0)).all()
        booked = generated(synth, table, 5, produce_nans=produce_nans)["booked"].dropna()
        assert (booked.dt.normalize() == booked).all()


def leaning_to_missing_gaps(synth):
    """Make the gap indicator lean hard towards a missing gap; returns its former offsets."""
    value = synth._engine.df_value_calventh["departed_diff_nan"]
    former = value.logit_bias
    value.set_logit_bias([0.0, 0.0, 40.0])  # index 2 of an indicator: missing
    return value, former


@pytest.mark.parametrize("gaps_missing", [False, True])
def test_events_past_the_last_time_keep_their_gaps_instead_of_piling_up(
    learned, table, gaps_missing
):
    synth = learned["event"]
    shortest = table.groupby("tail")["departed"].diff().min()
    last = table["departed"].max()
    value, former = leaning_to_missing_gaps(synth) if gaps_missing else (None, None)
    try:
        # Far more flights than any aircraft had: their gaps run past the table's last time.
        outs = [generated(synth, table, 30) for _ in range(3)]
    finally:
        if value is not None:
            value.set_logit_bias(former)
    for out in outs:
        times = out["departed"]
        assert (times == last).sum() <= 1, times.value_counts().head()
        gaps = times.diff().iloc[1:]
        assert (gaps >= shortest).all(), gaps[gaps < shortest]
        assert times.min() >= table["departed"].min() and times.max() <= last


@pytest.fixture(scope="module")
def partly_missing():
    """The flights with the origin, the distance and the fleet never missing."""
    df = flights(seed=1)
    df["origin"] = df["origin"].fillna("JFK")
    df["distance"] = df["distance"].fillna(1000.0)
    return df, learned_briefly(df, seed=1)


@pytest.mark.parametrize("kind", ["regular", "event"])
def test_columns_the_table_never_leaves_empty_are_never_generated_missing(partly_missing, kind):
    df, synths = partly_missing
    # Entities shorter than the window end in pad rows: those are no missing values.
    assert df.groupby("tail").size().nunique() > 1
    out = pd.concat([generated(synths[kind], df, 8) for _ in range(4)], ignore_index=True)
    never = ["origin", "distance", "fleet"]
    assert out[never].notna().all().all(), out[never].isna().mean()
    # The logits lean towards missing: where the table has missing values they come through.
    assert out["delayed"].isna().all() and out["booked"].isna().all()


def test_gaps_learned_as_categories_are_never_missing_after_the_first_event():
    """Whole-number times of few distinct gaps: the gap is learned as categories, with a
    missing class for each entity's first event."""
    rng = np.random.default_rng(2)
    lengths = rng.integers(3, 6, 12)
    df = pd.DataFrame(
        {
            "id": np.repeat(np.arange(12), lengths),
            "t": np.concatenate([np.cumsum(rng.choice([2, 3], n)) for n in lengths]),
            "v": rng.normal(size=int(lengths.sum())),
        }
    )
    synth = EventSynthesizer(df, "id", "t", event_cols=["v"], config=tiny_config())
    synth._training_frame()
    synth._engine.build([synth.bs, synth.max_time_steps, None])
    gap = synth._engine.df_value_calventh["t_diff"]
    assert isinstance(gap, CategoricalValue) and gap.learn_missing
    gap.set_logit_bias([40.0] + [0.0] * gap.num_categories)  # the missing class, always
    for _ in range(3):
        times = synth.synthesize(6)["t"]
        assert (times.diff().iloc[1:] >= 2).all(), times.tolist()


def test_entities_that_all_start_at_one_time_start_there():
    """Whole-number days from 0 for every subject: the start is constant in the table, so no
    engine value holds it, and the first event lies at the start, as in the table, whatever
    gap the engine draws before it."""
    rng = np.random.default_rng(5)
    lengths = rng.integers(3, 8, 15)
    df = pd.DataFrame(
        {
            "subject": np.repeat(["S%02d" % i for i in range(15)], lengths),
            "day": np.concatenate(
                [np.r_[0, np.cumsum(rng.choice([1, 2], n - 1))] for n in lengths]
            ),
            "reaction": rng.normal(250.0, 30.0, int(lengths.sum())),
        }
    )
    synth = EventSynthesizer(df, "subject", "day", event_cols=["reaction"], config=tiny_config())
    synth._training_frame()
    synth._engine.build([synth.bs, synth.max_time_steps, None])
    gap = synth._engine.df_value_calventh["day_diff"]
    gap.set_logit_bias([-40.0] + [0.0] * gap.num_categories)  # never the missing class
    for kwargs in ({}, {"id": "S01"}, {"id": "S02", "df_const": pd.DataFrame({"day_0": [0]})}):
        days = synth.synthesize(5, **kwargs)["day"]
        assert days.iloc[0] == 0 and days.diff().iloc[1:].isin([1, 2]).all(), days.tolist()


# -- where generated entities lie in the table's time range ---------------------------------------


@pytest.fixture(scope="module", params=["numbers", "dates"])
def daily(request):
    """18 subjects of 10 daily events each, days 0 to 9 (whole numbers, or dates from
    2024-01-01), learned briefly."""
    rng = np.random.default_rng(7)
    df = pd.DataFrame(
        {
            "subject": np.repeat(["S%02d" % i for i in range(18)], 10),
            "Days": np.tile(np.arange(10), 18),
            "Reaction": rng.normal(250.0, 30.0, 180),
        }
    )
    if request.param == "dates":
        df["Days"] = pd.Timestamp("2024-01-01") + pd.to_timedelta(df["Days"], "D")
    tf.random.set_seed(7)
    synth = EventSynthesizer(df, "subject", "Days", event_cols=["Reaction"], config=tiny_config())
    synth.learn(epochs=1, steps_per_epoch=2)
    return df, synth


def day_numbers(days):
    """Days as whole numbers from the table's first day."""
    if pd.api.types.is_datetime64_any_dtype(days.dtype):
        return ((days - pd.Timestamp("2024-01-01")) // pd.Timedelta(days=1)).tolist()
    return days.tolist()


@pytest.mark.parametrize("n", [11, 12, 15, 20, 40])
def test_more_events_than_the_table_shows_run_past_its_last_day_a_day_apart(daily, n):
    """Every gap of the table is a day: more than ten events cannot fit into its ten days,
    and are neither squeezed onto one day nor clipped onto the last."""
    _, synth = daily
    for _ in range(2):
        assert day_numbers(synth.synthesize(n)["Days"]) == list(range(n))


@pytest.mark.parametrize(
    "first_gap, impute, first_day",
    [
        (1, False, 1),  # the first event lies at the start plus the imposed first gap
        (1, True, 1),
        (None, False, 0),  # a missing first gap counts as 0
        (None, True, 0),  # generated: as the table's first gaps, none
    ],
)
def test_an_imposed_first_gap_puts_the_first_event_after_the_start(
    daily, first_gap, impute, first_day
):
    df, synth = daily
    gap = "Days_diff"
    one = 1 if pd.api.types.is_integer_dtype(df["Days"].dtype) else pd.Timedelta(days=1)
    imposed = [None if first_gap is None else first_gap * one] + [one] * 4
    dtype = "Int64" if one == 1 else "timedelta64[ns]"
    overwrite = pd.DataFrame({gap: pd.Series(imposed, dtype=dtype)})
    days = day_numbers(synth.synthesize(5, df_overwrite=overwrite, impute=impute)["Days"])
    assert days == list(range(first_day, first_day + 5))


def long_and_short(entities=40, seed=11):
    """Aircraft inside a range of 10 days at whole minutes: busy ones of 12 to 20 flights a few
    hours apart over most of the range, quiet ones of 1 to 4 flights days apart."""
    rng = np.random.default_rng(seed)
    span = 10 * 24 * 60
    frames = []
    for k in range(entities):
        busy = k % 2 == 0
        n = int(rng.integers(12, 21) if busy else rng.integers(1, 5))
        gaps = rng.integers(300, 700, n) if busy else rng.integers(600, 3 * 24 * 60, n)
        gaps[0] = 0
        offsets = np.cumsum(gaps)
        offsets = offsets[offsets <= span]
        start = int(rng.integers(0, span - int(offsets[-1]) + 1))
        frames.append(
            pd.DataFrame(
                {
                    "tail": "N%02d" % k,
                    "departed": pd.Timestamp("2013-06-01")
                    + pd.to_timedelta(start + offsets, unit="min"),
                    "distance": rng.normal(800.0, 200.0, len(offsets)).round(0),
                }
            )
        )
    return pd.concat(frames, ignore_index=True)


def edge_shares(df, table):
    """The shares of entities of ``df`` starting on the first time of ``table`` and ending on
    its last."""
    per_tail = df.groupby("tail")["departed"]
    first, last = table["departed"].min(), table["departed"].max()
    return float((per_tail.min() == first).mean()), float((per_tail.max() == last).mean())


def test_generated_aircraft_start_and_end_like_the_tables_inside_its_range():
    """Learned for three steps, the gaps are far from the table's: most busy aircraft run
    past the range's end, or span more than it. Each is fitted into the range without being
    moved onto its first or last time, without gaps shorter than the table's."""
    table = long_and_short()
    tf.random.set_seed(11)
    np.random.seed(11)
    synth = EventSynthesizer(
        table, "tail", "departed", event_cols=["distance"], config=tiny_config()
    )
    synth.learn(epochs=1, steps_per_epoch=3)
    outs = []
    for k, n in enumerate(table.groupby("tail").size()):
        out = synth.synthesize(int(n))
        out["tail"] = k
        outs.append(out)
    generated = pd.concat(outs, ignore_index=True)
    table_first, table_last = edge_shares(table, table)
    on_first, on_last = edge_shares(generated, table)
    assert on_first <= 2 * table_first + 0.01, (on_first, table_first)
    assert on_last <= 2 * table_last + 0.01, (on_last, table_last)
    times = generated["departed"]
    assert times.min() >= table["departed"].min() and times.max() <= table["departed"].max()
    gaps = generated.groupby("tail")["departed"].diff().dropna()
    assert gaps.min() >= table.groupby("tail")["departed"].diff().min()
