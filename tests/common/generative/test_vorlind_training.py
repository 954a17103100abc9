"""Training of the state-space model on padded windows, and its trainable variables."""

import os

os.environ.setdefault("TF_CPP_MIN_LOG_LEVEL", "2")

import numpy as np  # noqa: E402
import pytest  # noqa: E402
import tensorflow as tf  # noqa: E402

from tests.common.generative.test_vorlind_model import (  # noqa: E402
    Parts,
    make_table,
    small_config,
)
from vantelo.common.generative import DeepStateSpaceModel  # noqa: E402


@pytest.fixture(scope="module")
def parts():
    return Parts(make_table(12, 5), 5, small_config())


# --- pad steps ----------------------------------------------------------------------------------


def losses_and_gradients(model, batch, rows=None):
    """The loss entries of ``batch`` and the gradients of their sum over ``rows`` (all rows
    when None), one per trainable variable."""
    with tf.GradientTape() as tape:
        losses = model.loss_func(batch)
        total = tf.add_n(list(losses.values()))
        if rows is not None:
            total = tf.gather(total, rows)
        total = tf.reduce_sum(total)
    gradients = tape.gradient(total, model.trainable_variables)
    return losses, [None if g is None else tf.convert_to_tensor(g) for g in gradients]


def steps_of(batch, steps):
    """``batch`` with its step columns cut to their first ``steps`` steps."""
    return {k: v if v.shape[1] == 1 else v[:, :steps] for k, v in batch.items()}


def padded(batch, lengths):
    """``batch`` whose row i keeps its first ``lengths[i]`` steps and holds other values (its
    own, reversed and shifted) after them, as pad rows hold no event; with the step weights."""
    steps = max(v.shape[1] for v in batch.values())
    real = np.arange(steps)[None, :] < np.array(lengths)[:, None]
    out = {}
    for name, tensor in batch.items():
        if tensor.shape[1] == 1:
            out[name] = tensor
        else:
            out[name] = tf.where(real, tensor, tf.reverse(tensor, axis=[1]) + 3)
    out[DeepStateSpaceModel.STEP_WEIGHTS] = tf.constant(real.astype(np.float32))
    return out


@pytest.mark.parametrize("lengths", [(5, 5, 5, 5), (3, 3, 3, 3), (5, 3, 1, 4)])
def test_pad_steps_teach_nothing(parts, monkeypatch, lengths):
    # Without noise and dropout the losses are exact: the rows of a padded window must give
    # what the same rows give alone (losses and gradients), and the pad steps nothing at all.
    m = parts.model(small_config(dropout_rate=0.0))
    m.build([4, 5, None])
    monkeypatch.setattr(tf.random, "normal", lambda shape, dtype=tf.float32, **_: tf.zeros(shape))
    full = parts.batch()
    batch = padded(full, lengths)
    got, got_gradients = losses_and_gradients(m, batch)

    expected_gradients = []
    for length in sorted(set(lengths)):
        rows = [i for i, n in enumerate(lengths) if n == length]
        alone, gradients = losses_and_gradients(m, steps_of(full, length), rows)
        assert list(alone) == list(got)
        for name in got:
            np.testing.assert_allclose(
                got[name].numpy()[rows, :length], alone[name].numpy()[rows], rtol=1e-4, atol=1e-5
            )
        expected_gradients.append(gradients)
    pad = batch[DeepStateSpaceModel.STEP_WEIGHTS].numpy() == 0
    for name, loss in got.items():
        assert (loss.numpy()[pad] == 0).all(), name
    summed = zip(*expected_gradients, strict=True)
    for gradient, parts_of_it in zip(got_gradients, summed, strict=True):
        present = [g for g in parts_of_it if g is not None]
        assert (gradient is None) == (not present)
        if gradient is not None:
            np.testing.assert_allclose(gradient.numpy(), sum(present).numpy(), rtol=1e-3, atol=1e-5)


def test_a_training_step_on_a_weighted_batch_counts_only_the_real_steps(parts):
    m = parts.model()
    m.build([4, 5, None])
    m.compile(optimizer=m.optimizer)
    batch = parts.batch()
    weights = np.array([[1, 1, 1, 0, 0], [1] * 5, [1, 0, 0, 0, 0], [1, 1, 1, 1, 0]], np.float32)
    batch[DeepStateSpaceModel.STEP_WEIGHTS] = tf.constant(weights)
    losses = m.train_step(batch)
    total = losses["total_loss"].numpy()
    assert total.shape == (4, 5)
    assert (total[weights == 0] == 0).all() and (total[weights == 1] != 0).all()
    assert int(m.optimizer.iterations.numpy()) == 1


# --- trainable variables ------------------------------------------------------------------------


def test_trainable_variables_before_and_after_build(parts):
    m = parts.model()
    before = m.get_trainable_variables()
    assert [id(v) for v in before] == [id(v) for v in m.trainable_variables]
    m.build([4, 5, None])
    layout = [w.shape for w in m.get_weights()]
    after = m.get_trainable_variables()
    assert [id(v) for v in after] == [id(v) for v in m.trainable_variables]
    assert {id(v) for v in before} < {id(v) for v in after}
    assert [id(v) for v in m.get_trainable_variables()] == [id(v) for v in after]
    # Asking added no state: the weights are those of a model never asked.
    assert [w.shape for w in m.get_weights()] == layout
    fresh = parts.model()
    fresh.build([4, 5, None])
    assert [w.shape for w in fresh.get_weights()] == layout
    assert len(fresh.get_trainable_variables()) == len(after)
