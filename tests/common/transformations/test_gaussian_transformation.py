from collections import OrderedDict

import numpy as np
import pytest
import tensorflow as tf

from vantelo.common.transformations import GaussianTransformation, Transformation


def test_gaussian_gives_a_mean_and_a_positive_stddev():
    block = GaussianTransformation(4, 3)
    x = tf.random.normal((5, 4)) * 10.0
    mu, sigma = block(x)
    assert mu.shape == sigma.shape == (5, 3)
    assert mu.dtype == sigma.dtype == tf.float32
    assert np.all(sigma.numpy() > 0.0)


def test_gaussian_keeps_leading_axes():
    mu, sigma = GaussianTransformation(4, 2)(tf.ones((2, 3, 4)))
    assert mu.shape == sigma.shape == (2, 3, 2)


def test_gaussian_variables_exist_and_are_registered_at_construction():
    block = GaussianTransformation(4, 3)
    assert block.built
    assert len(block.trainable_variables) == 4
    assert block.regularization_losses == [block.mean_weight, block.stddev_weight]
    assert (block.input_size, block.output_size) == (4, 3)


def test_gaussian_rebuilds_from_its_dictionary():
    block = GaussianTransformation(3, 2, name="g")
    d = block.to_dict()
    assert list(d) == ["class_name", "config", "weights"]
    assert set(d["config"]) == {"name", "dtype", "input_size", "output_size"}
    for rebuilt in (GaussianTransformation.from_dict(d), Transformation.build_from_registry(d)):
        assert type(rebuilt) is GaussianTransformation and rebuilt.name == "g"
        x = tf.random.normal((4, 3))
        for got, expected in zip(rebuilt(x), block(x), strict=True):
            np.testing.assert_allclose(got.numpy(), expected.numpy(), rtol=1e-6, atol=1e-7)


class Doubling(Transformation):
    def call(self, inputs):
        return inputs * 2.0


def test_base_configuration_holds_the_constructor_arguments():
    block = Doubling("double", 2, 2)
    config = block.get_config()
    assert set(config) == {"name", "dtype", "input_size", "output_size"}
    rebuilt = Doubling.from_config(config)
    assert (rebuilt.name, rebuilt.input_size, rebuilt.output_size) == ("double", 2, 2)
    assert rebuilt.trainable


def test_base_output_shape_and_registration():
    block = Doubling("double", 2, 5)
    assert block.compute_output_shape((3, 4, 2)) == [None, 5]
    a = block.add_weight(shape=(1,), name="a")
    b = block.add_weight(shape=(1,), name="b")
    pair = [a, b]
    assert block.add_regularization_weights(pair) is pair
    assert block.add_regularization_weights((a, b)) == (a, b)
    assert len(block.regularization_losses) == 3
    block.regularization_losses.append(a)
    assert len(block.regularization_losses) == 4


def test_registry_and_its_failures():
    assert Transformation.get_registry()["Doubling"] is Doubling
    d = Doubling("double", 2, 2).to_dict()
    assert d["weights"] == []
    assert type(Transformation.build_from_registry(d)) is Doubling
    with pytest.raises(KeyError):
        Transformation.build_from_registry({**d, "class_name": "Transformation"})
    with pytest.raises(
        ValueError,
        match="Dictionary for class Doubling was given when trying to create "
        "GaussianTransformation.",
    ):
        GaussianTransformation.from_dict(d)
    with pytest.raises(TypeError, match="Argument 'd' has incorrect type"):
        Transformation.build_from_registry(OrderedDict(d))
    with pytest.raises(TypeError, match="Argument 'name' has incorrect type"):
        Doubling(None, 1, 1)
