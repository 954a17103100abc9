import numpy as np
import pytest
import tensorflow as tf

from vantelo.common.values import ContinuousValue, DecomposedContinuousValue, Value
from vantelo.config import DecomposedContinuousConfig

NAN = float("nan")


@pytest.fixture
def config():
    return DecomposedContinuousConfig(
        continuous_weight=2.0, low_freq_weight=1.0, high_freq_weight=0.5
    )


def test_parts_are_named_and_weighted_after_the_value(config):
    value = DecomposedContinuousValue("amount", config)
    assert value.weight == 2.0
    low, high = value.low_freq_value, value.high_freq_value
    assert type(low) is ContinuousValue and type(high) is ContinuousValue
    assert (low.name, low.weight) == ("amount-low-freq", 1.0)
    assert (high.name, high.weight) == ("amount-high-freq", 0.5)
    assert not isinstance(value, ContinuousValue)
    assert not hasattr(value, "child_values")


def test_default_config_is_shared():
    default = DecomposedContinuousValue.__init__.__defaults__[-1]
    assert type(default) is DecomposedContinuousConfig
    first, second = DecomposedContinuousValue("a"), DecomposedContinuousValue("b")
    assert first.weight == second.weight == default.continuous_weight
    assert first.high_freq_value.weight == default.high_freq_weight


def test_sizes_are_the_sums_of_the_parts():
    value = DecomposedContinuousValue("amount")
    assert value.learned_input_size() == 2 and type(value.learned_input_size()) is int
    assert value.learned_output_size() == 2 and type(value.learned_output_size()) is int


def test_unify_inputs_puts_each_part_side_by_side_without_an_extra_axis():
    value = DecomposedContinuousValue("amount")
    low = tf.constant([1.0, 2.0, 3.0])
    high = tf.constant([0.1, 0.2, 0.3])
    ignored = tf.constant([9.0, 9.0, 9.0])
    out = value.unify_inputs([low, high, ignored])
    assert out.shape == (3, 2)
    np.testing.assert_allclose(out.numpy(), [[1.0, 0.1], [2.0, 0.2], [3.0, 0.3]])
    assert value.unify_inputs(xs=(low, high)).shape == (3, 2)


def test_unify_inputs_keeps_steps():
    value = DecomposedContinuousValue("amount")
    out = value.unify_inputs([tf.ones((4, 5)), tf.zeros((4, 5))])
    assert out.shape == (4, 5, 2)


def test_output_tensors_adds_the_parts():
    value = DecomposedContinuousValue("amount")
    out = value.output_tensors(tf.constant([[1.5, 0.25], [-1.0, 2.0]]), sample=True)
    np.testing.assert_allclose(out.numpy(), [1.75, 1.0])
    steps = value.output_tensors(tf.ones((2, 3, 2)))
    assert steps.shape == (6,)


def test_output_keywords_reach_both_parts(monkeypatch):
    value = DecomposedContinuousValue("amount")
    seen = []
    for part in (value.low_freq_value, value.high_freq_value):
        original = part.output_tensors

        def spy(y, _original=original, _part=part, **kwargs):
            seen.append((_part.name, kwargs))
            return _original(y=y, **kwargs)

        monkeypatch.setattr(part, "output_tensors", spy)
    value.output_tensors(tf.ones((1, 2)), sample=True)
    assert seen == [("amount-low-freq", {"sample": True}), ("amount-high-freq", {"sample": True})]


def test_loss_is_the_weighted_sum_of_the_part_losses(config):
    value = DecomposedContinuousValue("amount", config)
    y = tf.constant([[1.0, 2.0], [3.0, 0.0], [0.0, 1.0]])
    xs = [tf.constant([2.0, NAN, 1.0]), tf.constant([0.0, 2.0, NAN])]
    loss = value.loss(y, xs)
    # low: (1-2)², missing, (0-1)²; high: 0.5 × ((2-0)², (0-2)², missing)
    assert loss.shape == (3,)
    np.testing.assert_allclose(loss.numpy(), [2.0 * (1.0 + 2.0), 2.0 * 2.0, 2.0 * 1.0])


def test_loss_over_steps(config):
    value = DecomposedContinuousValue("amount", config)
    y = tf.stack([tf.ones((2, 3)), tf.zeros((2, 3))], axis=-1)
    xs = [tf.zeros((2, 3)), tf.ones((2, 3))]
    loss = value.loss(y=y, xs=xs)
    assert loss.shape == (2, 3)
    np.testing.assert_allclose(loss.numpy(), np.full((2, 3), 2.0 * (1.0 + 0.5)))


@pytest.mark.parametrize("shape", [(4,), (1, 1, 1, 2)])
def test_loss_refuses_other_ranks(shape):
    value = DecomposedContinuousValue("amount")
    with pytest.raises(NotImplementedError):
        value.loss(tf.ones(shape), [tf.ones((4,)), tf.ones((4,))])


def test_unsliceable_inputs():
    value = DecomposedContinuousValue("amount")
    with pytest.raises(TypeError, match="'int' object is unsliceable"):
        value.unify_inputs(3)
    with pytest.raises(TypeError, match="'int' object is unsliceable"):
        value.loss(tf.ones((2, 2)), 3)


def test_no_dictionary_form():
    value = DecomposedContinuousValue("amount")
    with pytest.raises(NotImplementedError):
        value.to_dict()
    with pytest.raises(NotImplementedError):
        DecomposedContinuousValue.from_dict({})
    with pytest.raises(TypeError, match="Argument 'd' has incorrect type \\(expected dict"):
        DecomposedContinuousValue.from_dict([])


def test_name_must_be_a_str_and_nothing_is_built():
    with pytest.raises(TypeError, match="Argument 'name' has incorrect type"):
        DecomposedContinuousValue(None)


def test_text_is_the_base_text():
    value = DecomposedContinuousValue("amount")
    assert str(value) == Value.__str__(value)


def test_inherited_config_rebuilds_the_value():
    value = DecomposedContinuousValue("amount")
    assert value.get_config() == {"name": "amount"}
    assert DecomposedContinuousValue.from_config(value.get_config()).name == "amount"
