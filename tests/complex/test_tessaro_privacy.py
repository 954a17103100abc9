"""TessaroSynthesizer under differential privacy: batches of distinct rows drawn afresh for
every step, accounting that matches that sampling, no step past the budget, and no column
generated from its own raw values."""

import logging
import re

import numpy as np
import pandas as pd
import pytest
import tensorflow as tf

from vantelo.common.stennick import PrivacyBudgetExhaustedError, get_privacy_budget
from vantelo.complex.tessaro import TessaroSynthesizer
from vantelo.config import PrivacyConfig
from vantelo.metadata.factory import MetaExtractor
from vantelo.metadata.value.categorical import FormattedString
from vantelo.model.models import Enumeration

pytest.importorskip("dp_accounting")

ROWS = 200
BATCH = 16
NOISE = 1.0
DELTA = 1e-4
WOR = "without_replacement"


def table(n=ROWS, seed=0):
    rng = np.random.default_rng(seed)
    return pd.DataFrame({"x": rng.normal(size=n), "c": rng.choice(list("abc"), n).astype(object)})


def steps_of(synth):
    return int(synth.optimizer.iterations.numpy())


def epsilon_after(steps, batch_size=BATCH, rows=ROWS):
    return get_privacy_budget(NOISE, steps, batch_size, rows, DELTA, sampling=WOR)


@pytest.fixture
def private_config(config_of):
    """``private_config(epsilon, batch_size)``: the small engine under differential privacy."""

    def make(epsilon=1000.0, batch_size=BATCH):
        return config_of(
            batch_size=batch_size,
            stennick=True,
            noise_multiplier=NOISE,
            privacy_config=PrivacyConfig(epsilon=epsilon, noise_multiplier=NOISE, delta=DELTA),
        )

    return make


def assert_nothing_learned(synth):
    assert not synth._df_transformer.is_fitted()
    assert not any(model.fitted for _, model in synth._df_model_shallow.items())
    assert synth._engine.privacy_history == []
    assert steps_of(synth) == 0
    assert synth.epsilon is None


def no_fit(synth, monkeypatch):
    """Leave the engine's fit out: what comes before it runs as usual."""
    monkeypatch.setattr(synth._engine, "fit", lambda data, **kwargs: None)


# ---------------------------------------------------------------------------------------------
# the batches
# ---------------------------------------------------------------------------------------------


@pytest.mark.parametrize("rows, batch_size", [(20, 16), (16, 16), (100, 16)])
def test_private_batches_hold_distinct_rows_drawn_afresh(
    synth_of, private_config, rows, batch_size
):
    synth = synth_of(table(), private_config(batch_size=batch_size))
    # A transformed frame whose "x" tells the rows apart.
    df_pre = pd.DataFrame(
        {"x": np.arange(rows, dtype=np.float32), "c": np.arange(rows, dtype=np.int64) % 3 + 1}
    )
    tf.random.set_seed(1)
    dataset = synth.create_tf_dataset(df_pre)
    layout = synth._engine.df_value.packed_layout()
    counts = np.zeros(rows, dtype=np.int64)
    subsets = set()
    num_batches = 400
    for batch in dataset.take(num_batches):
        x, c = layout.column(batch, "x").numpy(), layout.column(batch, "c").numpy()
        assert x.shape == (batch_size,) and c.shape == (batch_size,)
        ids = x.astype(np.int64)
        assert len(set(ids.tolist())) == batch_size  # no row twice in one batch
        # The columns of a batch come from the same rows.
        assert (c == ids % 3 + 1).all()
        counts[ids] += 1
        subsets.add(frozenset(ids.tolist()))
    # Every row is drawn at the same rate, batch after batch (not pass by pass).
    expected = num_batches * batch_size / rows
    assert counts.min() > 0.5 * expected and counts.max() < 1.5 * expected
    if batch_size < rows:
        assert len(subsets) > num_batches // 2


def test_private_dataset_refuses_a_batch_larger_than_the_frame(synth_of, private_config):
    synth = synth_of(table(), private_config(batch_size=BATCH))
    df_pre = pd.DataFrame({"x": np.arange(10, dtype=np.float32), "c": np.ones(10, np.int64)})
    with pytest.raises(ValueError, match="batch size 16 is larger than the 10 rows"):
        synth.create_tf_dataset(df_pre)


def test_plain_dataset_still_serves_a_frame_smaller_than_a_batch(synth_of, config_of):
    synth = synth_of(table(), config_of(batch_size=BATCH))
    df_pre = pd.DataFrame({"x": np.arange(10, dtype=np.float32), "c": np.ones(10, np.int64)})
    batch = next(iter(synth.create_tf_dataset(df_pre)))
    x = synth._engine.df_value.packed_layout().column(batch, "x").numpy()
    assert x.shape == (BATCH,)
    assert set(x.tolist()) == set(range(10))  # every row, some twice


@pytest.mark.parametrize("shuffle_buffer", [None, 8])
def test_plain_batches_serve_whole_rows_pass_after_pass(synth_of, config_of, shuffle_buffer):
    rows = 48
    synth = synth_of(table(), config_of(batch_size=BATCH))
    df_pre = pd.DataFrame(
        {"x": np.arange(rows, dtype=np.float32), "c": np.arange(rows, dtype=np.int64) % 3 + 1}
    )
    tf.random.set_seed(2)
    dataset = synth.create_tf_dataset(df_pre, shuffle_buffer=shuffle_buffer)
    layout = synth._engine.df_value.packed_layout()
    passes = []
    for batch in dataset.take(3 * rows // BATCH):
        x = layout.column(batch, "x").numpy().astype(np.int64)
        assert (layout.column(batch, "c").numpy() == x % 3 + 1).all()  # the rows kept whole
        passes.extend(x.tolist())
    # Each pass serves every row once (a shuffle buffer of indices as one of rows would).
    for start in range(0, 3 * rows, rows):
        assert sorted(passes[start : start + rows]) == list(range(rows))
    assert passes[:rows] != list(range(rows))  # shuffled


def test_learning_refuses_a_batch_larger_than_the_frame_before_fitting(synth_of, private_config):
    df = table(10)
    synth = synth_of(table(), private_config(batch_size=BATCH))
    with pytest.raises(ValueError, match="batch size 16 is larger than the 10 rows"):
        synth.learn(df, num_iterations=5, verbose=0)
    assert_nothing_learned(synth)


# ---------------------------------------------------------------------------------------------
# the budget
# ---------------------------------------------------------------------------------------------


def test_training_stops_before_the_step_that_would_cross_the_budget(
    synth_of, private_config, monkeypatch
):
    df = table()
    budget = (epsilon_after(6) + epsilon_after(7)) / 2
    synth = synth_of(df, private_config(epsilon=budget))
    synth.learn(df, num_iterations=50, verbose=0)
    # Accounted as the batches are drawn: distinct rows, drawn afresh for every step.
    assert synth._engine.privacy_history == [
        {
            "sampling": WOR,
            "batch_size": BATCH,
            "data_size": ROWS,
            "noise_multiplier": NOISE,
            "steps": 6,
        }
    ]
    assert steps_of(synth) == 6
    assert synth.epsilon == epsilon_after(6) and synth.epsilon <= budget

    # No room for another step: refused before the shallow models or the engine see the frame.
    fitted = []
    monkeypatch.setattr(synth, "_shallow_fit", lambda df_train: fitted.append(df_train))
    with pytest.raises(PrivacyBudgetExhaustedError):
        synth.learn(df, num_iterations=50, verbose=0)
    assert fitted == [] and steps_of(synth) == 6
    assert synth._engine.privacy_history[0]["steps"] == 6


@pytest.mark.parametrize("budget", [0.5, 3.0])
def test_budget_below_the_cost_of_one_step_is_refused_before_fitting(
    synth_of, private_config, budget
):
    one_step = epsilon_after(1)
    assert one_step > budget
    df = table()
    synth = synth_of(df, private_config(epsilon=budget))
    with pytest.raises(ValueError) as info:
        synth.learn(df, num_iterations=50, verbose=0)
    message = str(info.value)
    assert "one private training step already spends epsilon %.3f" % one_step in message
    assert "%.3f" % budget in message
    assert_nothing_learned(synth)
    # It names the settings that would train, as the configuration takes them.
    (setting,) = re.findall(
        r"TessaroConfig\(stennick=True, batch_size=16, noise_multiplier=([0-9.]+), "
        r"privacy_config=PrivacyConfig\(epsilon=%g, noise_multiplier=([0-9.]+), "
        r"delta=0.0001\)\)" % budget,
        message,
    )
    assert setting[0] == setting[1]
    noise = float(setting[0])
    assert get_privacy_budget(noise, 1000, BATCH, ROWS, DELTA, sampling=WOR) <= budget
    private = private_config(epsilon=budget)
    private.noise_multiplier = noise
    private.privacy_config = PrivacyConfig(epsilon=budget, noise_multiplier=noise, delta=DELTA)
    synth = synth_of(df, private)
    synth.learn(df, num_iterations=1, verbose=0)
    assert 0 < synth.epsilon <= budget


# ---------------------------------------------------------------------------------------------
# columns generated from their own values
# ---------------------------------------------------------------------------------------------


def with_column(name):
    df = table()
    if name == "name":
        df["name"] = ["person%03d" % i for i in range(ROWS)]
    elif name == "code":
        # letters only: codes of letters and digits would be repeating entity ids
        df["code"] = ["k%s%s" % ("abcdefgh"[i % 8], "vwxyz"[i % 40 // 8]) for i in range(ROWS)]
    elif name == "day":
        df["day"] = pd.date_range("2021-01-01", periods=ROWS, freq="D")
    else:
        df["id"] = np.arange(ROWS)
    return df


@pytest.mark.parametrize(
    "column, expected",
    [
        ("code", r"'code' \(40 categories, drawn from the column's own values"),
        ("day", r"'day' \(an enumeration counting from the column's smallest value"),
    ],
)
def test_columns_sampled_from_their_own_values_are_refused(
    synth_of, private_config, column, expected
):
    df = with_column(column)
    synth = synth_of(df, private_config())
    with pytest.raises(ValueError, match=expected) as info:
        synth.learn(df, num_iterations=5, verbose=0)
    assert "Drop these columns" in str(info.value)
    assert "FormattedString" in str(info.value)
    assert_nothing_learned(synth)


def test_generated_columns_are_kept_and_the_raw_statistics_are_named(
    private_config, monkeypatch, caplog
):
    df = with_column("name")
    df["id"] = np.arange(ROWS)
    meta = MetaExtractor.extract(
        df, annotations=[FormattedString("name", pattern="person[0-9]{3}")]
    )
    counter = Enumeration(meta["id"], start=0, step=1)
    synth = TessaroSynthesizer(meta, private_config(), type_overrides=[counter])
    no_fit(synth, monkeypatch)
    with caplog.at_level(logging.WARNING, logger="vantelo.complex.tessaro"):
        synth.learn(df, num_iterations=5, verbose=0)
    assert synth._df_transformer.is_fitted()
    (record,) = [r for r in caplog.records if "epsilon covers" in r.getMessage()]
    text = record.getMessage()
    assert "category lists of 'c'" in text
    assert "'x'" in text and "'name'" in text and "'id'" in text


@pytest.mark.parametrize("column", ["name", "id"])
def test_keys_generated_anew_are_learned_under_privacy(private_config, monkeypatch, caplog, column):
    df = with_column(column)
    synth = TessaroSynthesizer(MetaExtractor.extract(df), private_config())
    no_fit(synth, monkeypatch)
    with caplog.at_level(logging.WARNING, logger="vantelo.complex.tessaro"):
        synth.learn(df, num_iterations=5, verbose=0)
    assert synth._df_transformer.is_fitted()
    (record,) = [r for r in caplog.records if "epsilon covers" in r.getMessage()]
    assert "the forms of the identifiers" in record.getMessage()
    assert repr(column) in record.getMessage()


def test_numbers_written_as_text_are_learned_and_their_forms_named(
    private_config, monkeypatch, caplog
):
    df = table()
    df["amount"] = ["%.2f" % v for v in np.linspace(10.0, 90.0, ROWS) ** 1.5]
    synth = TessaroSynthesizer(MetaExtractor.extract(df), private_config())
    no_fit(synth, monkeypatch)
    with caplog.at_level(logging.WARNING, logger="vantelo.complex.tessaro"):
        synth.learn(df, num_iterations=5, verbose=0)
    (record,) = [r for r in caplog.records if "epsilon covers" in r.getMessage()]
    assert "number forms, ranges and markers of 'amount'" in record.getMessage()


def test_without_privacy_nothing_is_refused(synth_of, config_of, monkeypatch):
    df = with_column("name")
    synth = synth_of(df, config_of(batch_size=BATCH))
    no_fit(synth, monkeypatch)
    synth.learn(df, num_iterations=5, verbose=0)
    assert synth._df_transformer.is_fitted()
