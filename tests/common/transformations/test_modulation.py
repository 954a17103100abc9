import numpy as np
import pytest
import tensorflow as tf

from vantelo.common.transformations import (
    DenseTransformation,
    ModulationTransformation,
    Transformation,
)


@pytest.fixture
def block():
    return ModulationTransformation("modulation", input_size=3, condition_size=2)


def test_output_has_the_shape_of_the_inputs(block):
    out = block(tf.random.normal((2, 5, 3)), tf.random.normal((2, 5, 2)))
    assert out.shape == (2, 5, 3)
    assert block.output_size == block.input_size == 3
    assert block.compute_output_shape((2, 5, 3)) == [None, 3]


def test_output_is_inputs_times_scale_plus_offset(block):
    x = tf.random.normal((2, 4, 3))
    c = tf.random.normal((2, 4, 2))
    w_offset, w_scale = block.get_weights()
    expected = x.numpy() * (c.numpy() @ w_scale) + c.numpy() @ w_offset
    np.testing.assert_allclose(block(inputs=x, condition=c).numpy(), expected, rtol=1e-5, atol=1e-6)


def test_zero_condition_gives_zero_output(block):
    x = tf.random.normal((2, 5, 3)) * 100.0
    out = block(x, tf.zeros((2, 5, 2))).numpy()
    np.testing.assert_array_equal(out, np.zeros((2, 5, 3), np.float32))


def test_holds_two_matrices_offset_first_registered_in_the_dense_blocks(block):
    assert [w.path for w in block.weights] == [
        "modulation/offset/weight",
        "modulation/scale/weight",
    ]
    assert [w.shape for w in block.weights] == [(2, 3), (2, 3)]
    for dense, name in ((block.offset, "offset"), (block.scale, "scale")):
        assert type(dense) is DenseTransformation and dense.name == name
        assert dense.get_config() == {
            "name": name,
            "input_size": 2,
            "output_size": 3,
            "bias": False,
            "activation": "none",
            "batch_norm": False,
        }
        assert dense.regularization_losses == [dense.weight]
    assert block.regularization_losses == []


def test_configuration_is_exactly_the_constructor_arguments(block):
    config = block.get_config()
    assert config == {"name": "modulation", "input_size": 3, "condition_size": 2}
    rebuilt = ModulationTransformation.from_config(config)
    assert (rebuilt.input_size, rebuilt.output_size, rebuilt.condition_size) == (3, 3, 2)


def test_rebuilt_block_gives_the_same_outputs(block):
    x = tf.random.normal((2, 5, 3))
    c = tf.random.normal((2, 5, 2))
    d = block.to_dict()
    assert d["class_name"] == "ModulationTransformation"
    assert len(d["weights"]) == 2
    for rebuilt in (ModulationTransformation.from_dict(d), Transformation.build_from_registry(d)):
        assert type(rebuilt) is ModulationTransformation
        np.testing.assert_allclose(rebuilt(x, c).numpy(), block(x, c).numpy(), rtol=1e-6, atol=1e-7)


def test_training_keyword_is_ignored(block):
    x = tf.random.normal((1, 2, 3))
    c = tf.random.normal((1, 2, 2))
    np.testing.assert_array_equal(block(x, c, training=True).numpy(), block(x, condition=c).numpy())


def test_call_runs_inside_a_name_scope():
    # The decorator wraps the method once, at class creation, keeping its signature.
    assert ModulationTransformation.call.__wrapped__.__name__ == "call"
    block = ModulationTransformation("mod", 1, 1)
    graph = (
        tf.function(block)
        .get_concrete_function(tf.TensorSpec([1, 1, 1]), tf.TensorSpec([1, 1, 1]))
        .graph
    )
    assert any("mod/call/" in op.name for op in graph.get_operations())


@pytest.mark.parametrize("missing", ["name", "input_size", "condition_size"])
def test_every_constructor_argument_is_required(missing):
    kwargs = {"name": "m", "input_size": 2, "condition_size": 2}
    del kwargs[missing]
    with pytest.raises(TypeError):
        ModulationTransformation(**kwargs)


def test_name_must_be_exactly_a_string():
    with pytest.raises(TypeError, match="^Argument 'name' has incorrect type"):
        ModulationTransformation(None, 2, 2)
