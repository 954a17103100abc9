import numpy as np
import pytest
import tensorflow as tf

from vantelo.common.transformations import GaussianEncoder, Transformation
from vantelo.common.transformations.gaussian_encoder import STDDEV_FLOOR


def encoder(num_layers=2, input_size=5, output_size=3, capacity=8, name="enc"):
    return GaussianEncoder(
        name=name,
        input_size=input_size,
        output_size=output_size,
        capacity=capacity,
        num_layers=num_layers,
    )


@pytest.mark.parametrize("num_layers", [0, 1, 3])
@pytest.mark.parametrize("shape", [(4, 5), (2, 7, 5)])
def test_mean_and_stddev_keep_the_leading_axes(num_layers, shape):
    mu, sigma = encoder(num_layers=num_layers)(tf.random.normal(shape) * 5.0)
    assert mu.shape == sigma.shape == shape[:-1] + (3,)
    assert mu.dtype == sigma.dtype == tf.float32
    assert np.all(sigma.numpy() > 0.0)


def test_stddev_keeps_a_positive_floor_with_a_finite_gradient():
    block = encoder(num_layers=0)
    # A softplus of -1000 is 0 in float32: without the floor the stddev would be 0.
    block.gaussian.stddev_bias.assign(tf.fill((3,), -1000.0))
    x = tf.random.normal((6, 5))
    with tf.GradientTape() as tape:
        _, sigma = block(x)
        loss = tf.reduce_sum(tf.math.log(sigma))
    assert np.all(sigma.numpy() >= STDDEV_FLOOR)
    assert np.all(np.isfinite(loss.numpy()))
    for grad in tape.gradient(loss, block.trainable_variables):
        assert grad is None or np.all(np.isfinite(tf.convert_to_tensor(grad).numpy()))


@pytest.mark.parametrize("num_layers, expected", [(0, 4), (1, 6), (2, 8)])
def test_variables_exist_at_construction_and_build_changes_nothing(num_layers, expected):
    block = encoder(num_layers=num_layers)
    assert block.built
    before = [w.copy() for w in block.get_weights()]
    assert len(before) == expected
    block.build(8)
    after = block.get_weights()
    assert len(after) == expected
    for a, b in zip(before, after, strict=True):
        np.testing.assert_array_equal(a, b)


def test_regularised_variables_are_the_hidden_layers_then_the_gaussian():
    block = encoder(num_layers=2)
    expected = [
        block.hidden_layers[0].weight,
        block.hidden_layers[0].bias,
        block.hidden_layers[1].weight,
        block.hidden_layers[1].bias,
        block.gaussian.mean_weight,
        block.gaussian.stddev_weight,
    ]
    got = block.regularization_losses
    assert [id(v) for v in got] == [id(v) for v in expected]
    assert block.regularization_losses is not got


def test_a_stored_weight_list_loads_into_a_new_encoder():
    block = encoder()
    x = tf.random.normal((3, 2, 5))
    rebuilt = Transformation.build_from_registry(block.to_dict())
    assert type(rebuilt) is GaussianEncoder
    assert (rebuilt.capacity, rebuilt.num_layers) == (8, 2)
    for got, expected in zip(rebuilt(x), block(x), strict=True):
        np.testing.assert_allclose(got.numpy(), expected.numpy(), rtol=1e-6, atol=1e-7)


@pytest.mark.parametrize(
    "keywords, error",
    [
        ({"name": b"enc"}, TypeError),
        ({"input_size": True}, TypeError),
        ({"capacity": 4.0}, TypeError),
        ({"num_layers": np.int64(1)}, TypeError),
        ({"input_size": 0}, ValueError),
        ({"output_size": 0}, ValueError),
        ({"num_layers": -1}, ValueError),
    ],
)
def test_bad_arguments_are_refused(keywords, error):
    arguments = dict(name="enc", input_size=5, output_size=3, capacity=8, num_layers=1)
    arguments.update(keywords)
    with pytest.raises(error):
        GaussianEncoder(**arguments)


def test_inputs_of_another_rank_are_refused():
    with pytest.raises(ValueError, match="rank 2 or 3"):
        encoder()(tf.ones((5,)))
