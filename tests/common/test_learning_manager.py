import logging

import keras
import numpy as np
import pytest
import tensorflow as tf

from vantelo.common import learning_manager
from vantelo.common.learning_manager import LearningManager, SimpleManager


class FakeModel:
    stop_training = False


class FakeClock:
    """Stands in for the ``time`` module of the managers: ``monotonic()`` reads ``now``."""

    def __init__(self):
        self.now = 1000.0

    def monotonic(self):
        return self.now


@pytest.fixture
def clock(monkeypatch):
    clock = FakeClock()
    monkeypatch.setattr(learning_manager, "time", clock)
    return clock


def run_epochs(manager, epochs, clock=None, first_step=1.0, per_step=1.0):
    """Feed the manager epochs of batch logs: each epoch a list of total_loss values. With a
    clock, the first step takes ``first_step`` seconds and every later one ``per_step``."""
    model = FakeModel()
    manager.set_model(model)
    manager.on_train_begin()
    for epoch, losses in enumerate(epochs):
        manager.on_epoch_begin(epoch)
        for batch, loss in enumerate(losses):
            if clock is not None:
                clock.now += first_step if manager.step == 0 else per_step
            manager.on_train_batch_end(batch, {"total_loss": loss, "kl_loss": loss / 4})
        manager.on_epoch_end(epoch, {"total_loss": losses[-1] if losses else 0.0})
        if model.stop_training:
            break
    return model


# --- the learning manager ----------------------------------------------------------------


def test_learning_manager_stops_after_patience_epochs_without_improvement():
    manager = LearningManager("total_loss", 0.1, patience=2, verbose=0)
    model = run_epochs(manager, [[1.0], [0.5], [0.45], [0.44], [0.1]])
    assert model.stop_training
    assert manager.stopped_epoch == 3
    assert manager.best == 0.5
    assert manager.history == [1.0, 0.5, 0.45, 0.44]


def test_learning_manager_judges_the_epoch_mean_and_resets_on_improvement():
    manager = LearningManager("total_loss", 1e-4, patience=2, verbose=0)
    # Epoch means 2.0, 2.0, 1.0, 1.0, 1.0: the last step of each epoch alone would mislead.
    model = run_epochs(manager, [[3.0, 1.0], [1.0, 3.0], [1.5, 0.5], [1.0, 1.0], [2.0, 0.0]])
    assert manager.history == [2.0, 2.0, 1.0, 1.0, 1.0]
    assert model.stop_training and manager.stopped_epoch == 4


def test_learning_manager_starts_afresh_with_every_run():
    manager = LearningManager("total_loss", 1e-4, patience=1, verbose=0)
    run_epochs(manager, [[1.0], [1.0]])
    assert manager.stopped_epoch == 1
    model = run_epochs(manager, [[5.0], [4.0]])
    assert not model.stop_training
    assert manager.stopped_epoch is None and manager.best == 4.0 and manager.step == 2


@pytest.mark.parametrize(
    "verbose, expected",
    [
        (0, ""),
        (
            1,
            "epoch 1 (step 2): total_loss 1.5, elapsed 0:00:02\n"
            "epoch 2 (step 3): total_loss 2, elapsed 0:00:03\n"
            "total_loss has not improved by 1.00e-04 for 1 epochs (best 1.50e+00); training "
            "ends after epoch 2.\n",
        ),
        (
            2,
            "step 1: total_loss=1.00e+00, kl_loss=2.50e-01\n"
            "step 2: total_loss=2.00e+00, kl_loss=5.00e-01\n"
            "epoch 1 (step 2): total_loss 1.5, elapsed 0:00:02\n"
            "  total_loss=1.50e+00, kl_loss=3.75e-01\n"
            "step 3: total_loss=2.00e+00, kl_loss=5.00e-01\n"
            "epoch 2 (step 3): total_loss 2, elapsed 0:00:03\n"
            "  total_loss=2.00e+00, kl_loss=5.00e-01\n"
            "total_loss has not improved by 1.00e-04 for 1 epochs (best 1.50e+00); training "
            "ends after epoch 2.\n",
        ),
    ],
)
def test_learning_manager_prints_by_level(capsys, clock, verbose, expected):
    run_epochs(
        LearningManager("total_loss", 1e-4, patience=1, verbose=verbose),
        [[1.0, 2.0], [2.0]],
        clock,
    )
    assert capsys.readouterr().out == expected


def test_missing_monitor_warns_once_and_never_stops(caplog, capsys, clock):
    manager = LearningManager("elbo", 1e-4, patience=1, verbose=1)
    with caplog.at_level(logging.WARNING, logger="vantelo.common.learning_manager"):
        model = run_epochs(manager, [[1.0], [1.0], [1.0]], clock)
    assert not model.stop_training
    assert len([r for r in caplog.records if "'elbo'" in r.getMessage()]) == 1
    assert capsys.readouterr().out.split("\n")[0] == "epoch 1 (step 1): elapsed 0:00:01"


@pytest.mark.parametrize(
    "build",
    [
        lambda: LearningManager("total_loss", 1, patience=10, verbose=0),
        lambda: LearningManager("total_loss", 1e-4, patience=10, verbose=True),
        lambda: LearningManager(None, 1e-4, patience=10, verbose=0),
        lambda: SimpleManager("total_loss", steps=10.0, verbose=1),
    ],
)
def test_managers_refuse_wrong_types(build):
    with pytest.raises(TypeError, match="has incorrect type"):
        build()


# --- the simple manager ------------------------------------------------------------------


@pytest.mark.parametrize(
    "verbose, expected",
    [
        (
            1,
            "step 2/4: total_loss 3, elapsed 0:00:02, left 0:00:02\n"
            "step 4/4: total_loss 0.015, elapsed 0:00:04, left 0:00:00\n",
        ),
        (
            2,
            "step 1: total_loss=4.00e+00, kl_loss=1.00e+00\n"
            "step 2: total_loss=2.00e+00, kl_loss=5.00e-01\n"
            "step 2/4: total_loss 3, elapsed 0:00:02, left 0:00:02\n"
            "  total_loss=3.00e+00, kl_loss=7.50e-01\n"
            "step 3: total_loss=2.00e-02, kl_loss=5.00e-03\n"
            "step 4: total_loss=1.00e-02, kl_loss=2.50e-03\n"
            "step 4/4: total_loss 0.015, elapsed 0:00:04, left 0:00:00\n"
            "  total_loss=1.50e-02, kl_loss=3.75e-03\n",
        ),
    ],
)
def test_simple_manager_reports_progress_over_its_steps(capsys, clock, verbose, expected):
    manager = SimpleManager("total_loss", steps=4, verbose=verbose)
    model = run_epochs(manager, [[4.0, 2.0], [0.02, 0.01]], clock)
    assert not model.stop_training
    assert manager.step == 4 and manager.progress == 100
    assert manager.last_value == pytest.approx(0.015)
    assert capsys.readouterr().out == expected
    assert SimpleManager("total_loss", steps=0, verbose=0).progress == 100


@pytest.mark.parametrize(
    "steps, epochs, first_step, per_step, expected",
    [
        # A slow first step (the training function is built) does not set the pace.
        (100, [[1.0] * 10], 30.0, 2.0, "elapsed 0:00:48, left 0:03:00"),
        # After one step only, that step is the pace.
        (10, [[1.0]], 5.0, 1.0, "elapsed 0:00:05, left 0:00:45"),
        (200, [[1.0] * 10], 60.0, 60.0, "elapsed 0:10:00, left 3:10:00"),
        (10, [[1.0] * 5, [1.0] * 5, [1.0]], 1.0, 1.0, "elapsed 0:00:11, left 0:00:00"),
    ],
)
def test_simple_manager_estimates_the_time_left(
    capsys, clock, steps, epochs, first_step, per_step, expected
):
    manager = SimpleManager("total_loss", steps=steps, verbose=1)
    run_epochs(manager, epochs, clock, first_step, per_step)
    last_line = capsys.readouterr().out.splitlines()[-1]
    assert last_line == "step %d/%d: total_loss 1, %s" % (manager.step, steps, expected)


# --- inside a Keras fit ------------------------------------------------------------------


class ConstantLossModel(keras.Model):
    """A model whose training step changes nothing and logs the same loss every step."""

    def __init__(self):
        super().__init__()
        self.dense = keras.layers.Dense(1)

    def call(self, x):
        return self.dense(x)

    def train_step(self, data):
        return {"total_loss": tf.constant(1.0)}


@pytest.fixture
def endless_data():
    return tf.data.Dataset.from_tensor_slices(np.zeros((4, 2), "float32")).repeat().batch(2)


@pytest.mark.parametrize("steps_per_execution", [1, 5])
def test_managers_in_a_keras_fit(endless_data, steps_per_execution):
    # Running several steps per call, Keras ends a batch once per call: the managers still
    # count every step.
    model = ConstantLossModel()
    model.compile(optimizer="sgd", jit_compile=False, steps_per_execution=steps_per_execution)
    manager = LearningManager("total_loss", 1e-4, patience=3, verbose=0)
    model.fit(endless_data, steps_per_epoch=5, epochs=400, callbacks=[manager], verbose=0)
    # The first epoch sets the best; three more without improvement end training.
    assert manager.stopped_epoch == 3 and manager.step == 20
    simple = SimpleManager("total_loss", steps=10, verbose=0)
    model.fit(endless_data, steps_per_epoch=5, epochs=2, callbacks=[simple], verbose=0)
    assert simple.step == 10 and simple.last_value == 1.0


# --- array log entries -------------------------------------------------------------------


@pytest.mark.parametrize(
    "make",
    [
        lambda values: tf.constant(values, dtype=tf.float32),
        lambda values: np.array(values, dtype=np.float64),
        lambda values: np.array(values, dtype=np.float32),
    ],
    ids=["tensor", "float64-array", "float32-array"],
)
def test_managers_read_an_unreduced_loss_as_its_mean(make):
    # An engine may log its unreduced (batch, steps) loss: each step counts as its mean.
    manager = LearningManager("total_loss", 1e-4, patience=1, verbose=0)
    model = FakeModel()
    manager.set_model(model)
    manager.on_train_begin()
    for epoch, values in enumerate([[[1.0, 3.0], [2.0, 2.0]], [[4.0, 4.0], [4.0, 4.0]]]):
        manager.on_epoch_begin(epoch)
        manager.on_train_batch_end(0, {"total_loss": make(values), "kl_loss": 0.5})
        manager.on_epoch_end(epoch, {})
    assert manager.history == [2.0, 4.0]
    assert model.stop_training and manager.stopped_epoch == 1


@pytest.mark.parametrize(
    "entry, expected",
    [(np.zeros((0, 3)), None), ("loss", None), (np.float32(1.5), 1.5), ([[1, 2], [3, 6]], 3.0)],
    ids=["empty", "text", "numpy-scalar", "nested-list"],
)
def test_only_numbers_and_non_empty_arrays_are_log_values(entry, expected):
    assert learning_manager._scalar(entry) == expected


class ArrayLossModel(keras.Model):
    """A model whose training step logs a (batch, steps) loss that never improves."""

    def __init__(self):
        super().__init__()
        self.dense = keras.layers.Dense(1)

    def call(self, x):
        return self.dense(x)

    def train_step(self, data):
        return {"total_loss": tf.constant([[1.0, 2.0, 3.0], [2.0, 2.0, 2.0]])}


def test_managers_watch_an_array_loss_in_a_keras_fit(endless_data):
    model = ArrayLossModel()
    model.compile(optimizer="sgd", jit_compile=False)
    manager = LearningManager("total_loss", 1e-4, patience=2, verbose=0)
    model.fit(endless_data, steps_per_epoch=2, epochs=50, callbacks=[manager], verbose=0)
    assert manager.history == [2.0, 2.0, 2.0] and manager.stopped_epoch == 2
    simple = SimpleManager("total_loss", steps=2, verbose=0)
    model.fit(endless_data, steps_per_epoch=2, epochs=1, callbacks=[simple], verbose=0)
    assert simple.last_value == 2.0
