import dataclasses

import keras
import numpy as np
import pytest
import tensorflow as tf

from vantelo.common.module import tensorflow_name_scoped
from vantelo.common.util import INITIALIZERS, get_initializer, make_tf_compatible
from vantelo.config import CategoricalConfig, ContinuousConfig, DecomposedContinuousConfig


@pytest.mark.parametrize("name", sorted(INITIALIZERS))
def test_every_initializer_fills_a_keras_variable(name):
    initializer = get_initializer(name)
    assert isinstance(initializer, keras.initializers.Initializer)
    assert get_initializer(name) is not initializer
    variable = keras.Variable(initializer=initializer, shape=(4, 3), dtype="float32")
    assert np.all(np.isfinite(variable.numpy()))


def test_orthogonal_small_is_orthogonal_and_small():
    weights = keras.Variable(initializer=get_initializer("orthogonal-small"), shape=(6, 4)).numpy()
    gram = weights.T @ weights
    np.testing.assert_allclose(gram, np.eye(4) * gram[0, 0], atol=1e-6)
    assert gram[0, 0] < 0.05


def test_unknown_initializer():
    with pytest.raises(ValueError, match="Unknown initializer 'glorot'"):
        get_initializer("glorot")
    with pytest.raises(TypeError, match="Argument 'initializer' has incorrect type"):
        get_initializer(None)


@pytest.mark.parametrize(
    "name, expected",
    [
        ("age", "age"),
        ("a.b-c_d9", "a.b-c_d9"),
        ("income/year (k$)", "income_year__k__"),
        ("_id", "v_id"),
        ("-x", "v-x"),
        ("", "v"),
        ("Größe", "Gr__e"),
    ],
)
def test_make_tf_compatible(name, expected):
    assert make_tf_compatible(name) == expected
    with tf.Graph().as_default(), tf.name_scope(make_tf_compatible(name)) as scope:
        assert scope


class Scoped:
    def __init__(self, name):
        self.name = name

    @tensorflow_name_scoped
    def inner(self, x, scale=1.0):
        return tf.identity(x * scale, name="out")

    @tensorflow_name_scoped
    def outer(self, x, **kwargs):
        return self.inner(x, **kwargs)


class Child(Scoped):
    @tensorflow_name_scoped
    def inner(self, x, scale=1.0):
        return super().inner(x, scale=scale) + 1.0


def test_name_scoped_method_passes_arguments_and_result():
    obj = Scoped("col/a b")
    assert Scoped.inner.__name__ == "inner"
    assert float(obj.inner(tf.constant(2.0), scale=3.0)) == 6.0
    assert float(Child("c").outer(tf.constant(2.0), scale=2.0)) == 5.0


def test_name_scopes_nest_in_graphs():
    obj = Child("col/a b")
    graph = tf.function(lambda x: obj.outer(x)).get_concrete_function(tf.TensorSpec(())).graph
    names = [op.name for op in graph.get_operations()]
    assert "col_a_b/outer/col_a_b/inner/col_a_b/inner/out" in names


@pytest.mark.parametrize(
    "record, fields",
    [
        (CategoricalConfig, {"categorical_weight", "temperature", "frequency_weighting"}),
        (ContinuousConfig, {"continuous_weight"}),
        (DecomposedContinuousConfig, {"continuous_weight", "low_freq_weight", "high_freq_weight"}),
    ],
)
def test_value_records_rebuild_from_their_field_dictionary(record, fields):
    default = record()
    assert set(default.__dict__) == fields
    assert record(**default.__dict__) == default
    changed = record(**{field: 0.5 for field in fields})
    assert all(getattr(changed, field) == 0.5 for field in fields)
    with pytest.raises(dataclasses.FrozenInstanceError):
        default.__setattr__(next(iter(fields)), 2.0)
