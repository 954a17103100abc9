import numpy as np
import pytest
import tensorflow as tf

from vantelo.common.transformations import BatchNorm, DenseTransformation, Transformation


def plain(activation, input_size=3, output_size=2, name="dense"):
    """A block without bias and batch normalisation."""
    return DenseTransformation(
        name, input_size, output_size, bias=False, batch_norm=False, activation=activation
    )


# ---- construction and configuration ----------------------------------------------------


def test_default_block_has_batch_norm_relu_and_no_bias():
    block = DenseTransformation("dense", 3, 4)
    assert block.use_bias is False and block.bias is None
    assert type(block.batch_norm) is BatchNorm and block.batch_norm.input_size == 4
    assert block.weight.shape == (3, 4) and block.weight.trainable
    assert block.regularization_losses == [block.weight]
    assert block.get_config() == {
        "name": "dense",
        "input_size": 3,
        "output_size": 4,
        "bias": False,
        "activation": "relu",
        "batch_norm": True,
    }


@pytest.mark.parametrize(
    "bias, batch_norm, use_bias",
    [(True, False, True), (False, False, False), (True, True, False), (False, True, False)],
)
def test_bias_is_used_only_without_batch_norm(bias, batch_norm, use_bias):
    block = DenseTransformation("dense", 3, 4, bias=bias, batch_norm=batch_norm)
    assert block.use_bias is use_bias
    assert (block.batch_norm is not None) is batch_norm
    if use_bias:
        assert block.bias.shape == (4,)
        np.testing.assert_array_equal(block.bias.numpy(), np.zeros(4, np.float32))
        assert block.regularization_losses == [block.weight, block.bias]
    else:
        assert block.bias is None
        assert block.regularization_losses == [block.weight]
    config = block.get_config()
    assert (config["bias"], config["batch_norm"]) == (use_bias, batch_norm)
    assert "dtype" not in config
    rebuilt = DenseTransformation.from_config(config)
    assert rebuilt.get_config() == config
    assert [w.shape for w in rebuilt.weights] == [w.shape for w in block.weights]


def test_variables_exist_in_a_fixed_order_at_construction():
    block = DenseTransformation("dense", 3, 4, batch_norm=True)
    assert block.built and block.batch_norm.built
    assert [w.path for w in block.weights] == [
        "dense/weight",
        "dense/batch_norm/gamma",
        "dense/batch_norm/beta",
        "dense/batch_norm/moving_mean",
        "dense/batch_norm/moving_variance",
        "dense/batch_norm/num_updates",
    ]


class Name(str):
    pass


@pytest.mark.parametrize("name", [None, Name("dense")])
def test_name_must_be_exactly_a_string(name):
    with pytest.raises(TypeError, match="^Argument 'name' has incorrect type"):
        DenseTransformation(name, 3, 4)


# ---- the forward computation ---------------------------------------------------------


def test_output_keeps_batch_and_time_whose_size_is_known_only_at_run_time():
    block = DenseTransformation("dense", 3, 4, batch_norm=True)
    assert block(tf.ones((2, 5, 3))).shape == (2, 5, 4)

    @tf.function(input_signature=[tf.TensorSpec([None, None, 3], tf.float32)])
    def run(x):
        return block(x, training=True)

    assert run(tf.ones((2, 7, 3))).shape == (2, 7, 4)
    assert run(tf.ones((1, 2, 3))).shape == (1, 2, 4)


def test_none_is_exactly_the_matrix_product_of_each_row():
    block = plain("none")
    x = tf.random.normal((2, 5, 3))
    expected = x.numpy().reshape(-1, 3) @ block.weight.numpy()
    np.testing.assert_allclose(block(x).numpy().reshape(-1, 2), expected, rtol=1e-6, atol=1e-6)


def test_bias_is_added_to_every_row():
    block = DenseTransformation("dense", 3, 2, bias=True, batch_norm=False, activation="none")
    block.bias.assign([1.0, -2.0])
    out = block(tf.zeros((2, 4, 3))).numpy()
    np.testing.assert_array_equal(out, np.broadcast_to([1.0, -2.0], (2, 4, 2)))


def test_softplus_of_zero_is_exactly_one():
    out = plain("softplus")(tf.zeros((2, 5, 3))).numpy()
    assert out.shape == (2, 5, 2)
    assert np.all(out == 1.0)


@pytest.mark.parametrize(
    "activation, reference",
    [
        ("none", lambda z: z),
        ("relu", lambda z: np.maximum(z, 0.0)),
        ("leaky_relu", lambda z: np.where(z >= 0, z, 0.2 * z)),
        ("softplus", lambda z: np.log2(1.0 + np.exp(z))),
        ("tanh", np.tanh),
    ],
)
def test_activations_apply_elementwise(activation, reference):
    block = plain(activation, input_size=1, output_size=1)
    block.set_weights([np.ones((1, 1), np.float32)])
    z = np.array([-3.0, -1.0, 0.0, 0.5, 3.0], np.float32).reshape(1, 5, 1)
    np.testing.assert_allclose(block(z).numpy(), reference(z), rtol=1e-5, atol=1e-7)


def test_leaky_relu_maps_minus_one_and_three():
    block = plain("leaky_relu", input_size=1, output_size=1)
    block.set_weights([np.ones((1, 1), np.float32)])
    out = block(tf.constant([[[-1.0], [3.0]]])).numpy().ravel()
    np.testing.assert_allclose(out, [-0.2, 3.0], rtol=1e-6, atol=1e-7)


@pytest.mark.parametrize("activation", ["Relu", "sigmoid", ""])
def test_an_unknown_activation_is_kept_and_fails_on_call_without_a_message(activation):
    block = DenseTransformation("dense", 3, 2, activation=activation)
    assert block.get_config()["activation"] == activation
    for _ in range(2):
        with pytest.raises(NotImplementedError) as info:
            block(tf.ones((1, 1, 3)))
        assert str(info.value) == ""


@pytest.mark.parametrize(
    "shape",
    [
        (4, 2),  # rank 2, input_size not 1: the restoring reshape fails
        (2, 2, 5),  # last dimension not a multiple of input_size
        (2, 2, 6),  # a multiple, but the rows do not restore
    ],
)
def test_inputs_that_do_not_fit_fail_in_a_reshape(shape):
    block = plain("none")
    with pytest.raises(tf.errors.InvalidArgumentError):
        block(tf.ones(shape))


def test_training_flag_reaches_the_batch_normalisation():
    block = DenseTransformation("dense", 3, 4, batch_norm=True, activation="none")
    x = tf.random.normal((8, 3, 3)) * 5.0 + 2.0
    out = block(x, training=True).numpy().reshape(-1, 4)
    np.testing.assert_allclose(out.mean(axis=0), 0.0, atol=1e-4)
    np.testing.assert_allclose(out.std(axis=0), 1.0, atol=1e-2)
    assert block.batch_norm.num_updates.numpy() == 1.0
    block(x)
    block(x, training=False)
    assert block.batch_norm.num_updates.numpy() == 1.0


def test_keywords_are_ignored_without_batch_norm():
    block = plain("none")
    x = tf.ones((1, 2, 3))
    np.testing.assert_array_equal(block(x, training=True).numpy(), block(x).numpy())


# ---- dictionary round trip -----------------------------------------------------------


@pytest.mark.parametrize(
    "kwargs",
    [
        {},
        {"bias": True, "batch_norm": False, "activation": "tanh"},
        {"bias": True, "batch_norm": True, "activation": "leaky_relu"},
    ],
)
def test_block_survives_its_dictionary(kwargs):
    block = DenseTransformation("dense", 3, 4, **kwargs)
    x = tf.random.normal((6, 2, 3))
    block(x, training=True)  # moves the batch-normalisation averages away from their start
    d = block.to_dict()
    rebuilt = Transformation.build_from_registry(d)
    assert type(rebuilt) is DenseTransformation
    assert rebuilt.get_config() == block.get_config()
    assert [w.path for w in rebuilt.weights] == [w.path for w in block.weights]
    for got, expected in zip(rebuilt.get_weights(), block.get_weights(), strict=True):
        np.testing.assert_array_equal(got, expected)
    np.testing.assert_allclose(rebuilt(x).numpy(), block(x).numpy(), rtol=1e-6, atol=1e-7)


def test_bias_and_batch_norm_together_rebuild_without_bias():
    block = DenseTransformation("dense", 3, 4, bias=True, batch_norm=True)
    config = block.to_dict()["config"]
    assert (config["bias"], config["batch_norm"]) == (False, True)
    rebuilt = DenseTransformation.from_dict(block.to_dict())
    assert rebuilt.bias is None and rebuilt.batch_norm is not None


# ---- the batch normalisation ---------------------------------------------------------


def test_batch_norm_uses_batch_moments_in_training_and_moving_ones_otherwise():
    norm = BatchNorm(input_size=2)
    assert norm.get_config() == {
        "name": "batch_norm",
        "input_size": 2,
        "momentum": 0.99,
        "epsilon": 1e-3,
    }
    assert [w.trainable for w in norm.weights] == [True, True, False, False, False]
    x = np.array([[[1.0, 10.0]], [[3.0, 30.0]]], np.float32)
    # Before any update the moving moments are 0 and 1: inference is nearly the identity.
    np.testing.assert_allclose(norm(x).numpy(), x / np.sqrt(1.0 + 1e-3), rtol=1e-6, atol=1e-7)
    out = norm(x, training=True).numpy()
    np.testing.assert_allclose(out[:, 0, :], [[-1.0, -1.0], [1.0, 1.0]], atol=1e-2)
    # The first update takes 90% of the batch moments.
    np.testing.assert_allclose(norm.moving_mean.numpy(), [1.8, 18.0], rtol=1e-6, atol=1e-7)
    np.testing.assert_allclose(
        norm.moving_variance.numpy(), [0.1 + 0.9, 0.1 + 90.0], rtol=1e-6, atol=1e-7
    )


def test_batch_norm_averages_converge_to_the_data_moments():
    norm = BatchNorm(input_size=1)
    rng = np.random.default_rng(0)
    for _ in range(60):
        norm(rng.normal(5.0, 2.0, size=(64, 1, 1)).astype(np.float32), training=True)
    np.testing.assert_allclose(norm.moving_mean.numpy(), [5.0], atol=0.3)
    np.testing.assert_allclose(norm.moving_variance.numpy(), [4.0], atol=0.8)


@pytest.mark.parametrize(
    "kwargs, error",
    [
        ({"input_size": 0}, ValueError),
        ({"input_size": True}, TypeError),
        ({"input_size": 2, "momentum": 1.0}, ValueError),
        ({"input_size": 2, "epsilon": 0.0}, ValueError),
        ({"input_size": 2, "momentum": 1}, TypeError),
    ],
)
def test_batch_norm_refuses_bad_settings(kwargs, error):
    with pytest.raises(error):
        BatchNorm(**kwargs)
