import math

import numpy as np
import pytest
import tensorflow as tf

from vantelo.common.values import ContinuousValue
from vantelo.config import ContinuousConfig

NAN = float("nan")


class StrSub(str):
    pass


def test_value_state_with_the_default_config():
    value = ContinuousValue("age")
    default = ContinuousValue.__init__.__defaults__[-1]
    assert type(default) is ContinuousConfig
    assert value.weight == default.continuous_weight
    assert ContinuousValue("other").weight == default.continuous_weight
    assert value.loss_metric.name == "age-loss"
    sizes = value.learned_input_size(), value.learned_output_size()
    assert sizes == (1, 1) and all(type(s) is int for s in sizes)
    assert value.dtype == tf.float32
    assert value.weights == [] and value.regularization_losses == []


def test_given_config_sets_the_weight():
    assert ContinuousValue("age", ContinuousConfig(continuous_weight=3.0)).weight == 3.0


@pytest.mark.parametrize("name", [None, 3, StrSub("age")])
def test_name_must_be_exactly_a_str(name):
    with pytest.raises(TypeError, match="Argument 'name' has incorrect type \\(expected str"):
        ContinuousValue(name)


def test_unify_inputs_replaces_missing_values_with_fresh_noise():
    value = ContinuousValue("x")
    xs = tf.constant([1.5, NAN, -2.0])
    first, second = value.unify_inputs(xs).numpy(), value.unify_inputs(xs=xs).numpy()
    assert first.shape == (3, 1)
    assert first[0, 0] == 1.5 and first[2, 0] == -2.0 and math.isfinite(first[1, 0])
    assert second[0, 0] == 1.5 and second[2, 0] == -2.0
    assert first[1, 0] != second[1, 0]


def test_unify_inputs_without_missing_values_adds_an_axis():
    xs = tf.constant([[1.0, 2.0], [3.0, 4.0]])
    out = ContinuousValue("x").unify_inputs(xs)
    np.testing.assert_array_equal(out.numpy(), xs.numpy()[..., None])


def test_unify_inputs_stacks_a_sequence_of_tensors():
    out = ContinuousValue("x").unify_inputs([tf.constant([1.0, 2.0, 3.0, 4.0])])
    assert out.shape == (1, 4, 1)


def test_pass_x_to_y_keeps_missing_values():
    out = ContinuousValue("x").pass_x_to_y(tf.constant([1.5, NAN]), sample=True).numpy()
    assert out.shape == (2, 1) and out[0, 0] == 1.5 and math.isnan(out[1, 0])


@pytest.mark.parametrize("shape, expected", [((3, 1), (3,)), ((2, 5, 1), (10,))])
@pytest.mark.parametrize("kwargs", [{}, {"sample": True}, {"sample": False}])
def test_output_tensors_flattens_the_slice(shape, expected, kwargs):
    y = tf.reshape(tf.range(math.prod(shape), dtype=tf.float32), shape)
    out = ContinuousValue("x").output_tensors(y, **kwargs)
    assert out.shape == expected
    np.testing.assert_array_equal(out.numpy(), np.arange(math.prod(shape)))


@pytest.mark.parametrize(
    "xs, weight, expected",
    [
        ([1.5, NAN, 1.0], 2.0, [0.5, 0.0, 8.0]),
        ([NAN, NAN, NAN], 2.0, [0.0, 0.0, 0.0]),
        ([1.5, NAN, 1.0], 0.0, [0.0, 0.0, 0.0]),
    ],
)
def test_loss_is_the_weighted_squared_error_of_observed_values(xs, weight, expected):
    value = ContinuousValue("x", ContinuousConfig(continuous_weight=weight))
    loss = value.loss(tf.constant([[1.0], [2.0], [3.0]]), tf.constant(xs))
    assert loss.shape == (3,)
    np.testing.assert_allclose(loss.numpy(), expected)


def test_loss_keeps_steps():
    value = ContinuousValue("x", ContinuousConfig(continuous_weight=1.0))
    y = tf.constant([[[1.0], [2.0]], [[3.0], [4.0]]])
    xs = tf.constant([[1.0, NAN], [1.0, 6.0]])
    np.testing.assert_allclose(value.loss(y, xs).numpy(), [[0.0, 0.0], [4.0, 4.0]])


@pytest.mark.parametrize("shape, expected", [((None, 1), [None, 1]), ((32,), [32, 1])])
def test_output_signature(shape, expected):
    spec = ContinuousValue("x").compute_output_signature(tf.TensorSpec(shape=shape))
    assert spec.shape.as_list() == expected and spec.dtype == tf.float32


def test_get_config_round_trip():
    value = ContinuousValue("age", ContinuousConfig(continuous_weight=3.0))
    d = value.get_config()
    assert type(d) is dict and list(d) == ["name", "config"]
    assert d == {"name": "age", "config": {"continuous_weight": 3.0}}
    rebuilt = ContinuousValue.from_config(d)
    assert d == {"name": "age", "config": {"continuous_weight": 3.0}}
    assert type(rebuilt) is ContinuousValue
    assert (rebuilt.name, rebuilt.weight) == ("age", 3.0)
    assert rebuilt.loss_metric is not value.loss_metric


@pytest.mark.parametrize(
    "d, error, match",
    [
        (None, TypeError, "argument after \\*\\* must be a mapping, not NoneType"),
        (
            {"name": "age", "config": None},
            TypeError,
            "argument after \\*\\* must be a mapping, not NoneType",
        ),
        ({"name": "age"}, KeyError, "config"),
        ({"name": "age", "config": {"weight": 1.0}}, TypeError, "weight"),
    ],
)
def test_from_config_failures(d, error, match):
    with pytest.raises(error, match=match):
        ContinuousValue.from_config(d)


def test_config_without_weight_fails_after_the_base():
    with pytest.raises(AttributeError):
        ContinuousValue("age", config=None)


# --- output map -------------------------------------------------------------------------------


def test_output_map_carries_values_between_quantiles_and_round_trips():
    value = ContinuousValue("x")
    value.set_output_map([[0.0, 1.0, 2.0], [10.0, 20.0, 40.0]])
    mapped = value.map_outputs(np.array([-1.0, 0.5, 1.5, np.nan, 3.0])).numpy()
    np.testing.assert_allclose(mapped, [10.0, 15.0, 30.0, np.nan, 40.0])
    rebuilt = ContinuousValue.from_config(value.get_config())
    assert rebuilt.output_map == value.output_map
    # Without a map, outputs pass unchanged and the dictionary has no entry for it.
    assert "output_map" not in ContinuousValue("y").get_config()
    assert ContinuousValue("y").map_outputs("anything") == "anything"


@pytest.mark.parametrize(
    "output_map",
    [
        [[0.0, 1.0], [1.0]],
        [[0.0], [1.0]],
        [[1.0, 0.0], [0.0, 1.0]],
        [[0.0, np.inf], [0.0, 1.0]],
    ],
)
def test_output_map_is_checked(output_map):
    with pytest.raises(ValueError, match="output_map of 'x'"):
        ContinuousValue("x").set_output_map(output_map)
