import logging

import keras
import numpy as np
import pytest
import tensorflow as tf

from vantelo.common.learning_manager import LearningManager, SimpleManager


class FakeModel:
    stop_training = False


def run_epochs(manager, epochs):
    """Feed the manager epochs of batch logs: each epoch a list of total_loss values."""
    model = FakeModel()
    manager.set_model(model)
    manager.on_train_begin()
    for epoch, losses in enumerate(epochs):
        manager.on_epoch_begin(epoch)
        for batch, loss in enumerate(losses):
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
            "epoch 1 (step 2): total_loss=1.50e+00, kl_loss=3.75e-01\n"
            "epoch 2 (step 3): total_loss=2.00e+00, kl_loss=5.00e-01\n"
            "total_loss has not improved by 1.00e-04 for 1 epochs (best 1.50e+00); training "
            "ends after epoch 2.\n",
        ),
        (
            2,
            "step 1: total_loss=1.00e+00, kl_loss=2.50e-01\n"
            "step 2: total_loss=2.00e+00, kl_loss=5.00e-01\n"
            "epoch 1 (step 2): total_loss=1.50e+00, kl_loss=3.75e-01\n"
            "step 3: total_loss=2.00e+00, kl_loss=5.00e-01\n"
            "epoch 2 (step 3): total_loss=2.00e+00, kl_loss=5.00e-01\n"
            "total_loss has not improved by 1.00e-04 for 1 epochs (best 1.50e+00); training "
            "ends after epoch 2.\n",
        ),
    ],
)
def test_learning_manager_prints_by_level(capsys, verbose, expected):
    run_epochs(
        LearningManager("total_loss", 1e-4, patience=1, verbose=verbose), [[1.0, 2.0], [2.0]]
    )
    assert capsys.readouterr().out == expected


def test_missing_monitor_warns_once_and_never_stops(caplog):
    manager = LearningManager("elbo", 1e-4, patience=1, verbose=0)
    with caplog.at_level(logging.WARNING, logger="vantelo.common.learning_manager"):
        model = run_epochs(manager, [[1.0], [1.0], [1.0]])
    assert not model.stop_training
    assert len([r for r in caplog.records if "'elbo'" in r.getMessage()]) == 1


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


def test_simple_manager_reports_progress_over_its_steps(capsys):
    manager = SimpleManager("total_loss", steps=3, verbose=1)
    model = run_epochs(manager, [[4.0, 2.0], [1.0, 1.0]])
    assert not model.stop_training
    assert manager.step == 4 and manager.progress == 100 and manager.last_value == 1.0
    assert capsys.readouterr().out == (
        "step 2/3 (66%): total_loss=3.00e+00, kl_loss=7.50e-01\n"
        "step 4/3 (100%): total_loss=1.00e+00, kl_loss=2.50e-01\n"
    )
    assert SimpleManager("total_loss", steps=0, verbose=0).progress == 100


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


def test_managers_in_a_keras_fit(endless_data):
    model = ConstantLossModel()
    model.compile(optimizer="sgd", jit_compile=False)
    manager = LearningManager("total_loss", 1e-4, patience=3, verbose=0)
    model.fit(endless_data, steps_per_epoch=5, epochs=400, callbacks=[manager], verbose=0)
    # The first epoch sets the best; three more without improvement end training.
    assert manager.stopped_epoch == 3 and manager.step == 20
    simple = SimpleManager("total_loss", steps=10, verbose=0)
    model.fit(endless_data, steps_per_epoch=5, epochs=2, callbacks=[simple], verbose=0)
    assert simple.step == 10 and simple.last_value == 1.0
