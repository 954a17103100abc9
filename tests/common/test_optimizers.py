import keras
import numpy as np
import pytest
import tensorflow as tf

from vantelo.common.optimizers import OPTIMIZER_NAMES, Optimizers


def private(name="sgd", **kwargs):
    settings = dict(
        name="optimizer",
        learning_rate=1.0,
        noise_multiplier=0.0,
        num_microbatches=None,
        l2_norm_clip=1e6,
    )
    settings.update(kwargs)
    return Optimizers.optimizer_privacy(name)(**settings)


def linear_row_losses(rows, weights, bias=None):
    """Row losses rows @ w (+ bias): the gradient of row i is rows[i] (and 1 for the bias)."""
    out = tf.reshape(tf.constant(rows) @ tf.reshape(weights, [-1, 1]), [-1])
    return out if bias is None else out + bias


@pytest.fixture
def rows():
    return np.array(
        [[3.0, 4.0], [0.3, 0.4], [-6.0, 8.0], [1.0, 0.0], [0.0, 0.5], [2.0, 2.0]],
        dtype="float32",
    )


# --- the factory -------------------------------------------------------------------------


@pytest.mark.parametrize("name", OPTIMIZER_NAMES)
def test_every_name_gives_a_plain_and_a_private_keras_optimizer(name):
    plain = Optimizers.optimizer(name)(name="optimizer", learning_rate=0.01, clipnorm=None)
    assert isinstance(plain, keras.optimizers.Optimizer)
    assert not plain.is_private
    assert int(plain.iterations.numpy()) == 0
    dp = private(name, noise_multiplier=1.1, num_microbatches=4, l2_norm_clip=1.0)
    keras_rule = next(c for c in type(plain).__mro__ if c.__module__.startswith("keras"))
    assert isinstance(dp, keras_rule)
    assert dp.is_private
    config = dp.get_config()
    assert (config["l2_norm_clip"], config["noise_multiplier"], config["num_microbatches"]) == (
        1.0,
        1.1,
        4,
    )
    rebuilt = type(dp).from_config(config)
    assert (rebuilt.l2_norm_clip, rebuilt.num_microbatches) == (1.0, 4)


def test_variants_and_lookup_errors():
    assert issubclass(Optimizers.optimizer("adam"), keras.optimizers.Adam)
    assert Optimizers.optimizer("amsgrad")(learning_rate=0.1).amsgrad is True
    assert Optimizers.optimizer("momentum")(learning_rate=0.1).momentum == 0.9
    assert Optimizers.optimizer("Adam") is Optimizers.optimizer("adam")
    with pytest.raises(ValueError, match="Unknown optimizer 'adamx'"):
        Optimizers.optimizer("adamx")
    with pytest.raises(TypeError):
        Optimizers.optimizer_privacy(None)


def test_plain_optimizer_survives_keras_serialization():
    optimizer = Optimizers.optimizer("adam")(name="optimizer", learning_rate=0.02, clipnorm=1.0)
    rebuilt = keras.optimizers.deserialize(keras.optimizers.serialize(optimizer))
    assert type(rebuilt) is type(optimizer)
    assert rebuilt.clipnorm == 1.0


@pytest.mark.parametrize(
    "kwargs, error",
    [
        (dict(l2_norm_clip=0.0), ValueError),
        (dict(l2_norm_clip=True), TypeError),
        (dict(noise_multiplier=-0.5), ValueError),
        (dict(num_microbatches=0), ValueError),
        (dict(num_microbatches=2.0), TypeError),
    ],
)
def test_private_settings_are_checked(kwargs, error):
    with pytest.raises(error):
        private(**kwargs)


def test_effective_noise_multiplier_halves_for_microbatches_of_several_rows():
    assert private(noise_multiplier=1.2).effective_noise_multiplier(64) == 1.2
    assert private(noise_multiplier=1.2, num_microbatches=64).effective_noise_multiplier(64) == 1.2
    assert private(noise_multiplier=1.2, num_microbatches=16).effective_noise_multiplier(64) == 0.6


# --- plain steps -------------------------------------------------------------------------


def test_plain_minimize_descends_the_sum_and_minimize_rows_the_mean(rows):
    weights = keras.Variable(np.zeros(2, dtype="float32"))
    optimizer = Optimizers.optimizer("sgd")(learning_rate=1.0)
    with tf.GradientTape() as tape:
        losses = linear_row_losses(rows, weights)
    optimizer.minimize(losses, [weights], tape=tape)
    np.testing.assert_allclose(weights.numpy(), -rows.sum(axis=0), rtol=1e-6, atol=1e-7)

    weights.assign(np.zeros(2, dtype="float32"))
    with tf.GradientTape() as tape:
        losses = linear_row_losses(rows, weights)
    optimizer.minimize_rows(losses, [weights], tape=tape)
    np.testing.assert_allclose(weights.numpy(), -rows.mean(axis=0), rtol=1e-6, atol=1e-7)

    weights.assign(np.zeros(2, dtype="float32"))
    optimizer.minimize(lambda: tf.reduce_sum(linear_row_losses(rows, weights)), [weights])
    np.testing.assert_allclose(weights.numpy(), -rows.sum(axis=0), rtol=1e-6, atol=1e-7)
    assert int(optimizer.iterations.numpy()) == 3


# --- private gradients -------------------------------------------------------------------


@pytest.mark.parametrize("num_microbatches", [None, 3, 1])
def test_private_gradient_without_clipping_or_noise_is_the_mean_gradient(rows, num_microbatches):
    weights = keras.Variable(np.ones(2, dtype="float32"))
    bias = keras.Variable(0.5)
    optimizer = private(num_microbatches=num_microbatches)
    with tf.GradientTape() as tape:
        losses = tf.square(linear_row_losses(rows, weights, bias))
    got = optimizer.private_gradients(tape, losses, [weights, bias])
    with tf.GradientTape() as tape:
        mean = tf.reduce_mean(tf.square(linear_row_losses(rows, weights, bias)))
    expected = tape.gradient(mean, [weights, bias])
    for g, e in zip(got, expected, strict=True):
        np.testing.assert_allclose(g.numpy(), e.numpy(), rtol=1e-5, atol=1e-6)


@pytest.mark.parametrize("num_microbatches", [None, 3])
def test_each_microbatch_gradient_is_clipped_to_the_bound(rows, num_microbatches):
    clip = 1.0
    weights = keras.Variable(np.zeros(2, dtype="float32"))
    optimizer = private(num_microbatches=num_microbatches, l2_norm_clip=clip)
    with tf.GradientTape() as tape:
        losses = linear_row_losses(rows, weights)
    (got,) = optimizer.private_gradients(tape, losses, [weights])
    groups = rows if num_microbatches is None else rows.reshape(num_microbatches, -1, 2).mean(1)
    norms = np.linalg.norm(groups, axis=1, keepdims=True)
    expected = (groups * np.minimum(1.0, clip / norms)).mean(axis=0)
    np.testing.assert_allclose(got.numpy(), expected, rtol=1e-5, atol=1e-6)


def test_clipping_bounds_the_norm_over_all_variables_together():
    a = keras.Variable(np.zeros(1, dtype="float32"))
    b = keras.Variable(np.zeros(1, dtype="float32"))
    optimizer = private(l2_norm_clip=1.0)
    with tf.GradientTape() as tape:
        # One row whose gradient is (3, 4): norm 5, clipped to (0.6, 0.8).
        losses = tf.reshape(3.0 * a + 4.0 * b, [1])
    got = optimizer.private_gradients(tape, losses, [a, b])
    np.testing.assert_allclose(
        [got[0].numpy()[0], got[1].numpy()[0]], [0.6, 0.8], rtol=1e-5, atol=1e-6
    )


def test_noise_has_the_stated_deviation_and_changes_every_step():
    size = 20000
    weights = keras.Variable(np.zeros(size, dtype="float32"))
    optimizer = private(noise_multiplier=1.5, l2_norm_clip=2.0, num_microbatches=4)
    draws = []
    for _ in range(2):
        with tf.GradientTape() as tape:
            # Gradients of zero: what comes back is the noise divided by the 4 microbatches.
            losses = 0.0 * tf.reduce_sum(weights) + tf.zeros([8])
        (grad,) = optimizer.private_gradients(tape, losses, [weights])
        draws.append(grad.numpy())
    for draw in draws:
        # The mean of 20,000 draws of deviation 0.75 is within 0.03 (over five standard errors).
        assert abs(draw.mean()) < 0.03
        assert draw.std() == pytest.approx(1.5 * 2.0 / 4, rel=0.03)
    assert not np.allclose(draws[0], draws[1])


def test_noise_is_fresh_in_every_compiled_step():
    weights = keras.Variable(np.zeros(50, dtype="float32"))
    optimizer = private(noise_multiplier=1.0, l2_norm_clip=1.0)

    @tf.function(jit_compile=True)
    def gradients():
        with tf.GradientTape() as tape:
            losses = tf.reduce_sum(weights) * tf.ones([4])
        return optimizer.private_gradients(tape, losses, [weights])[0]

    assert not np.allclose(gradients().numpy(), gradients().numpy())


def test_private_gradients_errors_and_unconnected_variables(rows):
    weights = keras.Variable(np.zeros(2, dtype="float32"))
    unused = keras.Variable(np.zeros(3, dtype="float32"))
    optimizer = private(num_microbatches=4)
    with tf.GradientTape() as tape:
        losses = linear_row_losses(rows, weights)
    with pytest.raises(ValueError, match="does not divide"):
        optimizer.private_gradients(tape, losses, [weights])
    with tf.GradientTape() as tape:
        scalar = tf.reduce_sum(linear_row_losses(rows, weights))
    with pytest.raises(ValueError, match="one entry per row"):
        optimizer.private_gradients(tape, scalar, [weights])
    with tf.GradientTape() as tape:
        losses = linear_row_losses(rows[:4], weights)
    grads = optimizer.private_gradients(tape, losses, [weights, unused])
    assert grads[1] is None and grads[0] is not None


def test_private_training_learns_a_regression():
    rng = np.random.default_rng(1)
    x = rng.normal(size=(64, 3)).astype("float32")
    y = x @ np.array([1.0, -2.0, 0.5], dtype="float32")
    weights = keras.Variable(np.zeros(3, dtype="float32"))
    optimizer = private(
        "adam", learning_rate=0.05, noise_multiplier=0.5, l2_norm_clip=1.0, num_microbatches=16
    )

    @tf.function
    def step(xb, yb):
        with tf.GradientTape() as tape:
            losses = tf.square(tf.linalg.matvec(xb, weights) - yb)
        optimizer.minimize_rows(losses, [weights], tape=tape)

    for _ in range(300):
        index = rng.choice(64, size=16, replace=False)
        step(x[index], y[index])
    assert int(optimizer.iterations.numpy()) == 300
    np.testing.assert_allclose(weights.numpy(), [1.0, -2.0, 0.5], atol=0.3)
