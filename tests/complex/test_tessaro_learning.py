"""TessaroSynthesizer: learning (epochs from iterations, the dataset, callbacks, verbosity,
warnings, repeated calls, differential privacy)."""

import warnings

import keras
import numpy as np
import pandas as pd
import pytest
import tensorflow as tf

from vantelo.common import DifferentialPrivacyCallback
from vantelo.common.learning_manager import LearningManager, SimpleManager
from vantelo.common.stennick import PrivacyBudgetExhaustedError
from vantelo.common.values.packed import PackedRows
from vantelo.complex.tessaro import TessaroSynthesizer
from vantelo.config import PrivacyConfig

UNFINISHED = (
    "Model possibly hasn't finished learning. Consider calling synth.learn(df) again to "
    "improve modelling performance."
)


def steps_of(synth):
    return int(synth.optimizer.iterations.numpy())


class RecordingFit:
    """Stands in for the engine's fit: records its arguments, trains nothing."""

    def __init__(self):
        self.calls = []

    def __call__(self, data, **kwargs):
        self.calls.append(kwargs)


def two_columns(n, seed=0):
    rng = np.random.default_rng(seed)
    return pd.DataFrame({"x": rng.normal(size=n), "c": rng.choice(list("abc"), n).astype(object)})


@pytest.fixture
def recorded(synth_of, frame_of, monkeypatch):
    """An untrained synthesizer whose engine fit is recorded, not run."""
    synth = synth_of(frame_of(80))
    fit = RecordingFit()
    monkeypatch.setattr(synth._engine, "fit", fit)
    return synth, fit


# ---------------------------------------------------------------------------------------------
# epochs
# ---------------------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "iterations, steps, epochs", [(99, 50, 2), (100, 50, 2), (101, 50, 3), (1, 50, 1), (0, 50, 0)]
)
def test_epochs_from_iterations(iterations, steps, epochs):
    assert TessaroSynthesizer._calculate_epochs_from_iterations(iterations, steps) == epochs
    assert TessaroSynthesizer._calculate_epochs_from_iterations(num_iterations=iterations) == epochs


@pytest.mark.parametrize("iterations", [None, 10.0, True])
def test_epochs_need_an_int(iterations):
    with pytest.raises(TypeError, match="num_iterations"):
        TessaroSynthesizer._calculate_epochs_from_iterations(iterations)


@pytest.mark.parametrize("iterations, epochs", [(99, 2), (100, 2), (101, 3), (1, 1)])
def test_learn_asks_for_whole_epochs(recorded, frame_of, iterations, epochs):
    synth, fit = recorded
    synth.learn(frame_of(80), num_iterations=iterations)
    (call,) = fit.calls
    assert call["epochs"] == epochs and call["steps_per_epoch"] == 50
    (manager,) = call["callbacks"]
    assert type(manager) is SimpleManager and manager.steps == epochs * 50
    assert synth._steps_per_epoch == 50


def test_n_training_epochs_counts_whole_epochs(synth_of, frame_of):
    synth = synth_of(frame_of(60))
    assert synth.n_training_epochs is None
    synth._steps_per_epoch = 50
    synth._engine.compile(optimizer=synth.optimizer)
    synth.optimizer.iterations.assign(1234)
    assert synth.n_training_epochs == 24


@pytest.mark.slow
def test_learning_trains_the_steps_and_continues(synth_of, monkeypatch):
    df = two_columns(120)
    synth = synth_of(df)
    engine_class = type(synth._engine)
    traced = []
    step = engine_class.train_step

    def counted(self, data):
        traced.append(1)
        return step(self, data)

    monkeypatch.setattr(engine_class, "train_step", counted)
    synth.learn(df, num_iterations=99, verbose=0)
    assert steps_of(synth) == 100 and synth.n_training_epochs == 2
    # The optimizer's slots exist before the first step: one trace, not two.
    assert len(traced) == 1
    weights = [w.copy() for w in synth._engine.get_weights()]
    synth.learn(df, num_iterations=1, verbose=0)
    assert steps_of(synth) == 150 and synth.n_training_epochs == 3
    changed = [
        not np.array_equal(a, b) for a, b in zip(weights, synth._engine.get_weights(), strict=True)
    ]
    assert any(changed)
    assert len(traced) == 1  # the second, as short, call reuses the traced function


@pytest.mark.parametrize("planned, expected", [(100, 1), (200, 1), (201, 10), (None, 10)])
def test_short_runs_take_one_step_per_call(recorded, planned, expected):
    synth, _ = recorded
    synth._steps_per_execution_for(50, planned)
    assert synth._engine.steps_per_execution == expected


# ---------------------------------------------------------------------------------------------
# arguments, verbosity, callbacks
# ---------------------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "kwargs, name, expected",
    [
        (dict(verbose=True), "verbose", "int"),
        (dict(verbose=None), "verbose", "int"),
        (dict(num_iterations=10.0), "num_iterations", "int"),
        (dict(callbacks=()), "callbacks", "list"),
    ],
)
def test_learn_refuses_wrong_types_before_fitting(recorded, frame_of, kwargs, name, expected):
    synth, fit = recorded
    with pytest.raises(TypeError, match="Argument '%s' .*expected %s" % (name, expected)):
        synth.learn(frame_of(80), **kwargs)
    assert not synth._df_transformer.is_fitted() and fit.calls == []


@pytest.mark.parametrize(
    "verbose, engine, managers", [(-1, 1, 0), (-2, 2, 0), (0, 0, 0), (2, 0, 2)]
)
def test_verbosity_is_split_between_fit_and_callbacks(
    recorded, frame_of, verbose, engine, managers
):
    synth, fit = recorded
    synth.learn(frame_of(80), num_iterations=50, verbose=verbose)
    (call,) = fit.calls
    assert call["verbose"] == engine
    assert [cb.verbose for cb in call["callbacks"]] == [managers]


def test_open_ended_training_uses_the_learning_manager(recorded, frame_of):
    synth, fit = recorded
    synth.learn(frame_of(80))
    (call,) = fit.calls
    assert call["epochs"] == 400 and call["steps_per_epoch"] == 50
    manager, reducer = call["callbacks"]
    assert type(manager) is LearningManager
    assert manager.monitor == "total_loss" and manager.min_delta == 1e-4 and manager.patience == 10
    assert type(reducer) is keras.callbacks.ReduceLROnPlateau
    assert reducer.monitor == "total_loss" and reducer.factor == 0.5 and reducer.patience == 5


def test_callers_callbacks_come_first_and_their_list_is_not_extended(recorded, frame_of):
    synth, fit = recorded
    mine = keras.callbacks.Callback()
    callbacks = [mine]
    synth.learn(frame_of(80), num_iterations=50, callbacks=callbacks)
    synth.learn(frame_of(80), num_iterations=50, callbacks=callbacks)
    assert callbacks == [mine]
    for call in fit.calls:
        first, manager = call["callbacks"]
        assert first is mine and type(manager) is SimpleManager


def test_private_callbacks(synth_of, frame_of, config_of, monkeypatch):
    df = frame_of(64)
    config = config_of(
        stennick=True, privacy_config=PrivacyConfig(epsilon=3.0, noise_multiplier=1.1, delta=1e-4)
    )
    synth = synth_of(df, config)
    callbacks = synth.create_callbacks(num_iterations=100, verbose=2, data_size=64)
    privacy, manager = callbacks
    assert type(privacy) is DifferentialPrivacyCallback and type(manager) is SimpleManager
    assert privacy.max_desired_epsilon == 3.0 and privacy.noise_multiplier == 1.1
    assert privacy.delta == 1e-4 and privacy.batch_size == 32 and privacy.data_size == 64
    assert privacy.history is synth._engine.privacy_history
    without = synth.create_callbacks(None)
    assert [type(cb) for cb in without] == [
        DifferentialPrivacyCallback,
        LearningManager,
        keras.callbacks.ReduceLROnPlateau,
    ]
    assert without[0].data_size == synth.df_meta.num_rows


def test_create_callbacks_needs_its_count(recorded):
    synth, _ = recorded
    with pytest.raises(TypeError):
        synth.create_callbacks()
    with pytest.raises(TypeError, match="num_iterations"):
        synth.create_callbacks(100.0)


# ---------------------------------------------------------------------------------------------
# preprocessing and the dataset
# ---------------------------------------------------------------------------------------------


def test_learn_leaves_the_callers_frame_alone(recorded, frame_of):
    synth, _ = recorded
    df = frame_of(80)
    before = df.copy()
    synth.learn(df, num_iterations=1)
    pd.testing.assert_frame_equal(df, before)


def test_second_learn_keeps_the_fitted_transformer(recorded, frame_of, monkeypatch):
    synth, _ = recorded
    first = frame_of(80, seed=0)
    synth.learn(first, num_iterations=1)
    state = synth._df_transformer.to_dict()
    codes = synth._df_transformer.transform(first)["city"].to_numpy()

    fits = []
    monkeypatch.setattr(synth._df_transformer, "fit", lambda df: fits.append(df))
    shifted = frame_of(80, seed=5)
    shifted["age"] += 30.0
    shifted["city"] = shifted["city"].where(shifted["city"] != "east", "west")
    synth.learn(shifted, num_iterations=1)
    assert fits == []
    assert synth._df_transformer.to_dict() == state
    np.testing.assert_array_equal(synth._df_transformer.transform(first)["city"], codes)


def test_transformed_frame_holds_the_engine_columns(recorded, frame_of):
    synth, _ = recorded
    df = frame_of(80)
    df_pre = synth.preprocess_df(df)
    assert list(df_pre.columns) == list(synth._df_transformer.out_columns)
    assert len(df_pre) == len(df)
    assert all(model.fitted for model in synth._df_model_shallow.values())


def test_categorical_frequencies(recorded, frame_of):
    synth, _ = recorded
    df = frame_of(80)
    df["city"] = df["city"].replace({"east": "west"})  # "east" never occurs
    synth._df_transformer.fit(frame_of(80))
    df_pre = synth.preprocess_df(df)
    city = synth._engine.df_value["city"]
    frequencies = city.frequencies.numpy()
    assert len(frequencies) == city.num_categories_with_nan
    assert frequencies.sum() == pytest.approx(1.0)
    expected = df_pre["city"].value_counts(normalize=True)
    for code in range(city.num_categories_with_nan):
        assert frequencies[code] == pytest.approx(expected.get(code, 0.0))
    assert (frequencies == 0).sum() >= 1


def test_dataset_batches(trained):
    synth, df = trained
    df_pre = synth._df_transformer.transform(df)[synth._df_transformer.out_columns]
    dataset = synth.create_tf_dataset(df_pre)
    batch = next(iter(dataset))
    # The engine columns of whole rows, packed: numbers as floats, class indices as integers.
    layout = synth._engine.df_value.packed_layout()
    assert type(batch) is PackedRows
    assert batch.continuous.shape == (synth.config.batch_size, len(layout.continuous_names))
    assert batch.categorical.shape == (synth.config.batch_size, len(layout.categorical_names))
    assert batch.continuous.dtype == tf.float32 and batch.categorical.dtype == tf.int64
    assert set(layout.continuous_names + layout.categorical_names) <= set(df_pre.columns)
    frame = df_pre[layout.continuous_names + layout.categorical_names].to_numpy(np.float64)
    for row in np.concatenate([batch.continuous.numpy(), batch.categorical.numpy()], axis=1):
        matches = np.isclose(frame, row, rtol=1e-6, equal_nan=True).all(axis=1)
        assert matches.any()  # a row of the frame, its columns kept together
    # It repeats without end: more batches than the table holds rows.
    assert sum(1 for _ in dataset.take(3 * len(df) // synth.config.batch_size)) > 0


def test_dataset_buffer_must_be_an_int(trained, monkeypatch):
    synth, df = trained
    df_pre = synth._df_transformer.transform(df)[synth._df_transformer.out_columns]
    monkeypatch.setattr(synth.config, "buffer_size", 10.5)
    with pytest.raises(TypeError, match="^Expected int, got float$"):
        synth.create_tf_dataset(df_pre)
    assert synth.create_tf_dataset(df_pre, shuffle_buffer=8) is not None
    with pytest.raises(TypeError):
        synth.create_tf_dataset(df_pre, shuffle_buffer=8.0)


def test_nothing_to_learn_fits_only_the_shallow_models(synth_of):
    n = 100
    df = pd.DataFrame({"id": np.arange(n), "word": ["w%d" % (i % 40) for i in range(n)]})
    synth = synth_of(df)
    assert len(synth._df_model_deep) == 0
    fit = RecordingFit()
    synth._engine.fit = fit
    synth.learn(df, num_iterations=100)
    assert fit.calls == [] and synth.n_training_epochs is None
    assert synth.create_tf_dataset(synth.preprocess_df(df)) is None
    assert synth._df_transformer.is_fitted()
    assert all(m.fitted for m in synth._df_model_shallow.values())
    out = synth.synthesize(10)
    assert list(out.columns) == ["id", "word"] and len(out) == 10


# ---------------------------------------------------------------------------------------------
# the unfinished-learning warning
# ---------------------------------------------------------------------------------------------


class StopAfter(keras.callbacks.Callback):
    def __init__(self, steps):
        super().__init__()
        self.steps = steps
        self.seen = 0

    def on_train_batch_end(self, batch, logs=None):
        self.seen += 1
        if self.seen >= self.steps:
            self.model.stop_training = True


@pytest.mark.slow
def test_unfinished_warning_compares_this_calls_steps(trained, monkeypatch):
    synth, df = trained
    before = steps_of(synth)
    assert before >= 50  # earlier steps on the optimizer
    dataset = synth.create_tf_dataset(synth.preprocess_df(df))
    monkeypatch.setattr(synth, "create_callbacks", lambda **kwargs: [])
    with pytest.warns(UserWarning) as record:
        synth.fit_engine(dataset, steps_per_epoch=1, verbose=0)  # all 400 epochs of 1 step
    assert steps_of(synth) == before + 400
    assert [str(w.message) for w in record] == [UNFINISHED]

    with warnings.catch_warnings():
        warnings.simplefilter("error")
        synth.fit_engine(dataset, steps_per_epoch=1, callbacks=[StopAfter(5)], verbose=0)
        synth.fit_engine(dataset, epochs=2, steps_per_epoch=1, verbose=0)  # a count: no warning


# ---------------------------------------------------------------------------------------------
# differential privacy
# ---------------------------------------------------------------------------------------------


@pytest.mark.slow
def test_private_learning_accounts_over_every_call(synth_of, config_of):
    df = two_columns(128)
    config = config_of(
        stennick=True,
        noise_multiplier=3.0,
        privacy_config=PrivacyConfig(epsilon=50.0, noise_multiplier=3.0),
    )
    synth = synth_of(df, config)
    synth.learn(df, num_iterations=50, verbose=0)
    first = synth.epsilon
    assert type(first) is float and 0 < first < 50.0
    assert synth._engine.private_steps == 50
    synth.learn(df, num_iterations=50, verbose=0)
    second = synth.epsilon
    assert synth._engine.private_steps == 100 and second > first

    # A budget reached during training stops it before a step would cross it; a spent
    # budget refuses further training.
    synth._privacy_config = PrivacyConfig(epsilon=second + 0.5, noise_multiplier=3.0)
    synth.learn(df, num_iterations=50, verbose=0)
    assert 100 < synth._engine.private_steps < 150 and synth.epsilon <= second + 0.5
    with pytest.raises(PrivacyBudgetExhaustedError):
        synth.learn(df, num_iterations=50, verbose=0)
