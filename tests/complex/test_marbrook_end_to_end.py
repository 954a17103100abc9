"""The event synthesizer end to end: learn a small event table, generate, export, import."""

import io

import numpy as np
import pandas as pd
import pytest
import tensorflow as tf

from tests.complex.test_marbrook import tiny_config
from vantelo.complex.marbrook import EventSynthesizer

MERCHANTS = np.array(["shop%02d" % i for i in range(40)], dtype=object)


def users(count=12, seed=0):
    """Users of 2 to 30 events at irregular date-times: an event type, an amount, a plan per
    user and a merchant of many values (users favour neighbouring merchants)."""
    rng = np.random.default_rng(seed)
    frames = []
    for user in range(count):
        n = int(rng.integers(2, 31))
        minutes = np.cumsum(rng.exponential(300.0, n)).astype(np.int64)
        taste = rng.integers(0, len(MERCHANTS))
        frames.append(
            pd.DataFrame(
                {
                    "user": "user%02d" % user,
                    "when": pd.Timestamp("2024-05-01") + pd.to_timedelta(minutes, unit="min"),
                    "kind": rng.choice(["view", "cart", "buy"], n).astype(object),
                    "amount": rng.lognormal(3.0 + 0.1 * (taste % 5), 0.5, n),
                    "plan": ("basic", "gold")[user % 2],
                    "merchant": MERCHANTS[(taste + rng.integers(0, 4, n)) % len(MERCHANTS)],
                }
            )
        )
    return pd.concat(frames, ignore_index=True)


@pytest.mark.slow
def test_learn_generate_export_import():
    tf.random.set_seed(0)
    np.random.seed(0)
    df = users()
    before = df.copy()
    synth = EventSynthesizer(
        df,
        "user",
        "when",
        event_cols=["kind", "amount", "merchant"],
        const_cols=["plan"],
        sample_cols=["merchant"],
        config=tiny_config(max_time_steps=5, codes=6, batch_size=4),
    )
    synth.learn(epochs=1, steps_per_epoch=3)
    pd.testing.assert_frame_equal(df, before)

    gaps_seen = []
    rebuild = synth._rebuild_time

    def spy(df_synth):
        gaps_seen.append(df_synth["when_diff"].copy())
        return rebuild(df_synth)

    synth._rebuild_time = spy
    for _ in range(3):
        out = synth.synthesize(8)
        assert list(out.columns) == ["when", "kind", "amount", "plan", "merchant"]
        assert len(out) == 8
        assert out["plan"].nunique() == 1 and out["plan"].iloc[0] in {"basic", "gold"}
        assert set(out["merchant"].dropna()) <= set(MERCHANTS)
        assert pd.api.types.is_datetime64_any_dtype(out["when"])
        gaps = gaps_seen[-1].fillna(pd.Timedelta(0))
        steps = out["when"].diff().iloc[1:]
        np.testing.assert_array_equal(steps.to_numpy(), gaps.iloc[1:].to_numpy())
        assert (steps[gaps.iloc[1:] > pd.Timedelta(0)] > pd.Timedelta(0)).all()
    del synth._rebuild_time

    overwrite = pd.DataFrame({"kind": ["buy", "view", "cart", "buy", "buy", "view"]})
    imposed = synth.synthesize(6, df_overwrite=overwrite)
    assert imposed["kind"].tolist() == overwrite["kind"].tolist()
    assert list(overwrite.columns) == ["kind"]

    buffer = io.BytesIO()
    synth.export_model(buffer)
    restored = EventSynthesizer.import_model(io.BytesIO(buffer.getvalue()))
    assert restored.clusters["merchant"].custmap == synth.clusters["merchant"].custmap
    again = restored.synthesize(5)
    assert list(again.columns) == ["when", "kind", "amount", "plan", "merchant"]
    assert set(again["merchant"].dropna()) <= set(MERCHANTS)
    pd.testing.assert_frame_equal(df, before)
