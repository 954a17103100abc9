"""Degenerate tables and counts given to the sequence synthesizers, and event tables whose
rows are not in time order."""

import numpy as np
import pandas as pd
import pytest
import tensorflow as tf

from tests.complex._sequences import build, sequences
from tests.complex.test_marbrook import events, tiny_config
from vantelo.complex.ivrendel import QuennetDifferenceSynthesizer
from vantelo.complex.marbrook import EventSynthesizer


def event_synth(df):
    return EventSynthesizer(df, "user", "when", event_cols=["kind", "amount"], config=tiny_config())


def difference_synth(df):
    return QuennetDifferenceSynthesizer.from_df(df, "id", "date", ["value"], num_iterations=1)


NO_ENTITY = "no entity: no row has a value in the identifier column"
ONE_ENTITY = "one entity only"


@pytest.mark.parametrize(
    "make, error, match",
    [
        (lambda: build(sequences().iloc[:0]), ValueError, NO_ENTITY + " 'id'"),
        (lambda: build(sequences().assign(id=None)), ValueError, NO_ENTITY + " 'id'"),
        (lambda: build(sequences().iloc[:1]), ValueError, ONE_ENTITY),
        (lambda: build(sequences((5,))), ValueError, ONE_ENTITY),
        (lambda: event_synth(events().iloc[:0]), ValueError, NO_ENTITY + " 'user'"),
        (lambda: event_synth(events().iloc[:1]), ValueError, ONE_ENTITY),
        (lambda: difference_synth(sequences().iloc[:0]), ValueError, NO_ENTITY + " 'id'"),
        (lambda: difference_synth(sequences().iloc[:1]), AssertionError, "more than 1 record"),
    ],
)
def test_degenerate_tables_are_refused_with_the_problem_named(make, error, match):
    with pytest.raises(error, match=match):
        make()


@pytest.fixture(scope="module")
def untrained():
    return {"regular": build(), "event": event_synth(events())}


@pytest.mark.parametrize("kind", ["regular", "event"])
@pytest.mark.parametrize("n", [0, -1])
def test_fewer_than_one_step_is_refused(untrained, kind, n):
    exogenous = sequences()[["price", "date"]].iloc[:0]
    kwargs = {"df_exogenous": exogenous} if kind == "regular" else {}
    with pytest.raises(ValueError, match="Given 'n' must be greater than zero, given '%d'" % n):
        untrained[kind].synthesize(n, **kwargs)


def shuffled_events():
    rng = np.random.default_rng(0)
    df = events((6, 6, 6, 6), seed=1)
    return df.iloc[rng.permutation(len(df))]


def test_events_out_of_time_order_are_learned_and_generated_in_time_order():
    df = shuffled_events()
    before = df.copy()
    synth = EventSynthesizer(
        df, "user", "when", event_cols=["kind", "amount"], const_cols=["plan"], config=tiny_config()
    )
    pd.testing.assert_frame_equal(df, before)

    windows = synth.preprocess_df(df)
    assert (windows["when_diff"].dropna() >= pd.Timedelta(0)).all()
    # The first window row of each user is its earliest event.
    ordered = df.sort_values("when", kind="stable").groupby("user").head(1).set_index("user")
    first = windows.xs(0, level="_step")
    assert (first["amount"] == ordered.loc[first.index, "amount"]).all()

    tf.random.set_seed(0)
    np.random.seed(0)
    synth.learn(epochs=1, steps_per_epoch=3)
    for _ in range(8):
        times = synth.synthesize(6)["when"]
        assert (times.diff().dropna() >= pd.Timedelta(0)).all()
    pd.testing.assert_frame_equal(df, before)
