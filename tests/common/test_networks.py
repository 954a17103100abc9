from collections.abc import Mapping

import keras
import numpy as np
import pytest
import tensorflow as tf

import vantelo.common.module as module
from vantelo.common.module import module_registry
from vantelo.common.transformations import (
    DenseTransformation,
    MlpTransformation,
    ResnetTransformation,
    Transformation,
)
from vantelo.common.transformations.networks import ResidualTransformation


def network_keywords(
    capacity=8, num_layers=2, residual_depths=2, activation="relu", batch_norm=False
):
    """The encoder keywords as the tabular synthesizer builds them."""
    kwargs = {
        "name": "encoder",
        "input_size": capacity,
        "depths": residual_depths,
        "layer_sizes": [capacity] * num_layers if num_layers else None,
        "output_size": None if num_layers else capacity,
        "activation": activation,
        "batch_norm": batch_norm,
    }
    return {k: v for k, v in kwargs.items() if v is not None}


# ---- the registry --------------------------------------------------------------------


def test_registry_maps_names_to_the_network_classes():
    assert isinstance(module_registry, Mapping)
    assert module_registry["mlp"] is MlpTransformation
    assert module_registry["dense"] is MlpTransformation
    assert module_registry["resnet"] is ResnetTransformation
    assert {"mlp", "dense", "resnet"} <= set(module_registry)
    assert "resnet" in module_registry and "nope" not in module_registry
    assert len(module_registry) == len(list(module_registry))


def test_a_name_the_registry_lacks_fails_the_lookup():
    with pytest.raises(KeyError) as info:
        module_registry["transformer"]
    assert info.value.args == ("transformer",)


def test_a_network_defined_later_joins_the_registry():
    class WideTestNetwork(MlpTransformation):
        registry_names = ("wide_test_network",)

    assert module_registry["wide_test_network"] is WideTestNetwork

    # a subclass that declares no names of its own does not take its parent's
    class PlainTestNetwork(ResnetTransformation):
        pass

    assert PlainTestNetwork not in set(module_registry.values())
    assert module_registry["resnet"] is ResnetTransformation


def test_two_classes_claiming_one_name_fail(monkeypatch):
    class First:
        registry_names = ("twin",)

    class Second:
        registry_names = ("twin",)

    monkeypatch.setattr(module, "get_all_subclasses", lambda cls: {First, Second})
    with pytest.raises(ValueError, match="Network name 'twin' is claimed by both"):
        module_registry["twin"]


# ---- the call contract ---------------------------------------------------------------


@pytest.mark.parametrize("network", ["mlp", "resnet"])
@pytest.mark.parametrize("num_layers", [0, 1, 3])
@pytest.mark.parametrize("residual_depths", [None, 1, 3])
@pytest.mark.parametrize("batch_norm", [False, True])
def test_encoder_and_decoder_build_from_the_synthesizer_keywords(
    network, num_layers, residual_depths, batch_norm
):
    kwargs = network_keywords(
        capacity=8,
        num_layers=num_layers,
        residual_depths=residual_depths,
        batch_norm=batch_norm,
    )
    encoder = module_registry[network](**kwargs)
    kwargs.update(name="decoder", input_size=4)
    decoder = module_registry[network](**kwargs)
    assert type(encoder) is type(decoder) is module_registry[network]
    assert (encoder.name, encoder.input_size, encoder.output_size) == ("encoder", 8, 8)
    assert (decoder.name, decoder.input_size, decoder.output_size) == ("decoder", 4, 8)
    assert encoder.layer_sizes == decoder.layer_sizes == [8] * max(num_layers, 1)
    assert encoder.built and decoder.built
    z = decoder(tf.random.normal((5, 4)), training=True)
    assert z.shape == (5, 8)
    assert encoder(tf.random.normal((5, 2, 8))).shape == (5, 2, 8)
    paths = [w.path for w in encoder.weights + decoder.weights]
    assert len(paths) == len(set(paths))
    assert all(p.split("/")[0] in ("encoder", "decoder") for p in paths)


def test_last_layer_size_is_the_output_size():
    net = module_registry["resnet"](name="n", input_size=3, layer_sizes=[16, 5])
    assert net.output_size == 5
    assert net(tf.ones((4, 3))).shape == (4, 5)
    assert net.compute_output_shape((4, 3)) == [None, 5]


@pytest.mark.parametrize("network", ["mlp", "resnet"])
@pytest.mark.parametrize(
    "kwargs, error",
    [
        ({}, ValueError),  # neither layer_sizes nor output_size
        ({"layer_sizes": [4], "output_size": 4}, ValueError),
        ({"layer_sizes": []}, ValueError),
        ({"layer_sizes": [4, 0]}, ValueError),
        ({"output_size": 0}, ValueError),
        ({"output_size": 4, "depths": 0}, ValueError),
        ({"layer_sizes": (4, 4)}, TypeError),
        ({"layer_sizes": [4, 4.0]}, TypeError),
        ({"output_size": True}, TypeError),
        ({"output_size": 4, "batch_norm": 1}, TypeError),
        ({"output_size": 4, "depths": 2.0}, TypeError),
        ({"output_size": 4, "activation": None}, TypeError),
        ({"output_size": 4, "activation": "Relu"}, ValueError),
    ],
)
def test_bad_keywords_fail_at_construction(network, kwargs, error):
    with pytest.raises(error):
        module_registry[network](name="n", input_size=3, **kwargs)


@pytest.mark.parametrize("network", ["mlp", "resnet"])
def test_input_size_is_required_and_must_be_a_positive_int(network):
    cls = module_registry[network]
    with pytest.raises(TypeError, match="input_size"):
        cls(name="n", output_size=4)
    with pytest.raises(ValueError):
        cls(name="n", input_size=0, output_size=4)
    with pytest.raises(TypeError, match="^Argument 'name' has incorrect type"):
        cls(name=None, input_size=3, output_size=4)
    with pytest.raises(TypeError):
        cls("n", 3, 4)  # keywords only


@pytest.mark.parametrize("network", ["mlp", "resnet"])
def test_inputs_of_another_rank_fail(network):
    net = module_registry[network](name="n", input_size=3, output_size=4)
    with pytest.raises(ValueError, match="rank 2 or 3, got rank 4"):
        net(tf.ones((2, 2, 2, 3)))


# ---- structure -----------------------------------------------------------------------


def test_mlp_is_a_stack_of_activated_dense_blocks():
    net = MlpTransformation(name="mlp", input_size=3, layer_sizes=[5, 4], activation="tanh")
    assert [type(b) for b in net.blocks] == [DenseTransformation] * 2
    assert [(b.input_size, b.output_size) for b in net.blocks] == [(3, 5), (5, 4)]
    x = tf.random.normal((6, 3))
    expected = np.tanh(np.tanh(x.numpy() @ net.blocks[0].weight.numpy()) @ net.blocks[1].weight)
    np.testing.assert_allclose(net(x).numpy(), expected, rtol=1e-5, atol=1e-6)


def test_residual_layer_adds_its_input_when_the_sizes_agree():
    net = ResnetTransformation(name="res", input_size=4, layer_sizes=[4], depths=2)
    (layer,) = net.blocks
    assert type(layer) is ResidualTransformation and layer.shortcut is None
    assert [b.activation for b in layer.dense_blocks] == ["relu", "none"]
    for dense in layer.dense_blocks:
        dense.weight.assign(tf.zeros_like(dense.weight))
    x = tf.random.normal((6, 4))
    # a zero branch leaves the activated input: the skip connection carries it
    np.testing.assert_allclose(net(x).numpy(), np.maximum(x.numpy(), 0.0), rtol=1e-6, atol=1e-7)


def test_residual_layer_projects_its_input_when_the_sizes_differ():
    net = ResnetTransformation(name="res", input_size=3, layer_sizes=[5], depths=1)
    (layer,) = net.blocks
    assert layer.shortcut is not None and layer.shortcut.get_config()["bias"] is False
    for dense in layer.dense_blocks:
        dense.weight.assign(tf.zeros_like(dense.weight))
    x = tf.random.normal((6, 3))
    expected = np.maximum(x.numpy() @ layer.shortcut.weight.numpy(), 0.0)
    np.testing.assert_allclose(net(x).numpy(), expected, rtol=1e-5, atol=1e-6)


@pytest.mark.parametrize(
    "network, kwargs, expected",
    [
        # weights and biases of 2 dense blocks
        ("mlp", {"layer_sizes": [5, 5]}, 4),
        # batch normalisation replaces the biases; its variables are not regularised
        ("mlp", {"layer_sizes": [5, 5], "batch_norm": True}, 2),
        # 2 layers x 2 blocks x (weight, bias), plus the projection 3 -> 5
        ("resnet", {"layer_sizes": [5, 5], "depths": 2}, 9),
        ("resnet", {"output_size": 3, "depths": 3}, 6),
    ],
)
def test_regularised_variables_are_gathered_from_every_block(network, kwargs, expected):
    net = module_registry[network](name="n", input_size=3, **kwargs)
    variables = net.regularization_losses
    assert len(variables) == expected
    assert len({id(v) for v in variables}) == expected
    assert all(v.trainable for v in variables)
    assert variables is not net.regularization_losses


@pytest.mark.parametrize("network", ["mlp", "resnet"])
def test_training_flag_updates_every_batch_normalisation(network):
    net = module_registry[network](name="n", input_size=3, layer_sizes=[4, 4], batch_norm=True)
    counters = [w for w in net.weights if w.path.endswith("num_updates")]
    assert counters
    net(tf.random.normal((8, 3)))
    assert all(c.numpy() == 0.0 for c in counters)
    net(tf.random.normal((8, 3)), training=True)
    assert all(c.numpy() == 1.0 for c in counters)


# ---- dictionary round trip -----------------------------------------------------------


@pytest.mark.parametrize("network", ["mlp", "resnet"])
def test_network_survives_its_dictionary(network):
    net = module_registry[network](
        name="encoder",
        input_size=3,
        layer_sizes=[6, 4],
        depths=2,
        batch_norm=True,
        activation="leaky_relu",
    )
    x = tf.random.normal((8, 3))
    net(x, training=True)
    d = net.to_dict()
    assert d["config"]["layer_sizes"] == [6, 4] and type(d["config"]["layer_sizes"]) is list
    assert "output_size" not in d["config"] and "dtype" not in d["config"]
    for rebuilt in (Transformation.build_from_registry(d), type(net).from_dict(d)):
        assert type(rebuilt) is type(net)
        assert rebuilt.get_config() == net.get_config()
        np.testing.assert_allclose(rebuilt(x).numpy(), net(x).numpy(), rtol=1e-6, atol=1e-7)


# ---- use in an engine ----------------------------------------------------------------


class TinyAutoencoder(keras.Model):
    def __init__(self, network):
        super().__init__()
        self.encoder = module_registry[network](
            name="encoder", input_size=2, layer_sizes=[16, 16], batch_norm=False
        )
        self.decoder = module_registry[network](
            name="decoder", input_size=16, output_size=16, depths=1
        )
        self.head = DenseTransformation(
            "head", 16, 1, bias=True, batch_norm=False, activation="none"
        )

    def call(self, x, training=None):
        h = self.decoder(self.encoder(x, training=training), training=training)
        return self.head(h[:, None, :])[:, 0, :]


@pytest.mark.parametrize("network", ["mlp", "resnet"])
def test_networks_held_by_a_model_are_tracked_and_learn(network):
    tf.random.set_seed(1)
    model = TinyAutoencoder(network)
    parts = (model.encoder, model.decoder, model.head)
    assert len(model.trainable_variables) == sum(len(p.trainable_variables) for p in parts)
    rng = np.random.default_rng(0)
    x = rng.uniform(-1.0, 1.0, size=(64, 2)).astype(np.float32)
    y = (np.sin(3.0 * x[:, :1]) * x[:, 1:]).astype(np.float32)
    optimizer = keras.optimizers.Adam(learning_rate=1e-2)
    penalised = sum((p.regularization_losses for p in parts), [])

    @tf.function
    def step():
        with tf.GradientTape() as tape:
            loss = tf.reduce_mean((model(x, training=True) - y) ** 2)
            loss += 1e-6 * tf.add_n([tf.reduce_sum(v**2) for v in penalised])
        grads = tape.gradient(loss, model.trainable_variables)
        optimizer.apply_gradients(zip(grads, model.trainable_variables, strict=True))
        return loss, grads

    first, grads = step()
    assert all(g is not None for g in grads)
    for _ in range(150):
        last, _ = step()
    assert float(last) < 0.2 * float(first)
