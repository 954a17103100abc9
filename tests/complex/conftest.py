"""Shared tables, settings and a trained synthesizer for the tabular synthesizer's tests."""

import os

os.environ.setdefault("TF_CPP_MIN_LOG_LEVEL", "2")

import numpy as np  # noqa: E402
import pandas as pd  # noqa: E402
import pytest  # noqa: E402
import tensorflow as tf  # noqa: E402

from vantelo.complex.tessaro import TessaroSynthesizer  # noqa: E402
from vantelo.config import TessaroConfig  # noqa: E402
from vantelo.metadata.factory import MetaExtractor  # noqa: E402


def small_config(**kwargs):
    """A small, fast engine: narrow networks, a small latent space."""
    settings = dict(capacity=16, num_layers=1, latent_size=4, batch_size=32)
    settings.update(kwargs)
    return TessaroConfig(**settings)


def mixed_frame(n=300, seed=0):
    """Numbers (one with missing values), a count, categories (with missing values), booleans,
    dates (text, repeating) that depend a little on each other, and a code of many categories
    (more than the square root of the rows: sampled outside the engine; of letters only, as
    codes of letters and digits would be repeating entity ids)."""
    rng = np.random.default_rng(seed)
    age = rng.normal(40.0, 10.0, n).round(1)
    city = np.where(age > 45, rng.choice(["north", "south"], n), rng.choice(["east", "west"], n))
    income = np.exp(rng.normal(10.0, 0.5, n)) * (1.0 + (age - 40.0) / 100.0)
    days = rng.integers(0, 60, n)
    when = (pd.Timestamp("2021-03-01") + pd.to_timedelta(days, unit="D")).strftime("%Y-%m-%d")
    df = pd.DataFrame(
        {
            "age": age,
            "children": rng.integers(0, 4, n),
            "city": city.astype(object),
            "member": rng.random(n) < 0.3,
            "joined": np.asarray(when, dtype=object),
            "income": income,
            "code": rng.choice(["k%s%s" % (a, b) for a in "abcdefgh" for b in "vwxyz"], n).astype(
                object
            ),
        }
    )
    df.loc[rng.random(n) < 0.1, "income"] = np.nan
    df.loc[rng.random(n) < 0.05, "city"] = None
    return df


def make_synthesizer(df, config=None, **kwargs):
    return TessaroSynthesizer(MetaExtractor.extract(df), config or small_config(), **kwargs)


@pytest.fixture(scope="session")
def trained():
    """A synthesizer learned briefly (50 steps) on the mixed frame, and that frame.

    Shared: tests that change its settings restore them (use ``monkeypatch``)."""
    tf.random.set_seed(0)
    df = mixed_frame()
    synth = make_synthesizer(df)
    synth.learn(df, num_iterations=50, verbose=0)
    return synth, df


def entity_id_frame(seed=5):
    """Player ids of 2 to 6 rows each (mean 4, none of one row; a few missing), a row id of
    whole numbers with missing values (Int64), a plan, a number; in shuffled order."""
    rng = np.random.default_rng(seed)
    counts = rng.integers(2, 7, 150)
    players = ["%s%02d" % ("".join(rng.choice(list("abcdefghij"), 6)), i % 100) for i in range(150)]
    ids = np.repeat(players, counts).astype(object)
    n = len(ids)
    df = pd.DataFrame(
        {
            "player_id": ids,
            "row_id": pd.array(np.arange(1, n + 1), dtype="Int64"),
            "plan": rng.choice(["basic", "pro", "team"], n),
            "x": rng.normal(size=n),
        }
    ).sample(frac=1, random_state=seed, ignore_index=True)
    df.loc[rng.random(n) < 0.03, "player_id"] = None
    df.loc[rng.random(n) < 0.1, "row_id"] = pd.NA
    return df


@pytest.fixture(scope="session")
def trained_on_entity_ids():
    """A synthesizer learned in one step on the entity-id frame (its ids are generated apart
    from the engine), and that frame."""
    tf.random.set_seed(0)
    df = entity_id_frame()
    synth = make_synthesizer(df)
    synth.learn(df, num_iterations=1, verbose=0)
    return synth, df


@pytest.fixture
def config_of():
    """``config_of(**fields)``: the small engine's settings with ``fields`` changed."""
    return small_config


@pytest.fixture
def frame_of():
    """``frame_of(n, seed)``: the mixed frame."""
    return mixed_frame


@pytest.fixture
def synth_of():
    """``synth_of(df, config=None, **kwargs)``: an untrained synthesizer of ``df``."""
    return make_synthesizer
