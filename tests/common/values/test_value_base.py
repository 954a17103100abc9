import keras
import numpy as np
import pytest
import tensorflow as tf

from vantelo.common.values import (
    CategoricalValue,
    ContinuousValue,
    DecomposedContinuousValue,
    SampledCategoricalValue,
    Value,
)
from vantelo.config import CategoricalConfig


class Engine(keras.Model):
    """The smallest engine: one value's input through a dense layer back to its output."""

    def __init__(self, value):
        super().__init__()
        self.value = value
        self.decoder = keras.layers.Dense(value.learned_output_size())

    def call(self, xs):
        return self.decoder(self.value.unify_inputs(xs))

    def compute_loss(self, x=None, y=None, y_pred=None, sample_weight=None, training=True):
        losses = self.value.loss(y_pred, x)
        regularization = tf.add_n([tf.nn.l2_loss(v) for v in self.value.regularization_losses])
        return tf.reduce_mean(losses) + 1e-3 * regularization


def test_base_state():
    value = Value("a")
    assert value.name == "a"
    assert value.dtype == tf.float32
    assert value.regularization_losses == []
    assert value.learned_input_size() == 0 and value.learned_output_size() == 0
    assert value.get_config() == {"name": "a"}
    assert type(Value.from_config(value.get_config())) is Value
    assert isinstance(str(value), str) and "a" in str(value)


@pytest.mark.parametrize(
    "call",
    [
        lambda v: v.unify_inputs(tf.ones(2)),
        lambda v: v.output_tensors(tf.ones(2)),
        lambda v: v.pass_x_to_y(tf.ones(2)),
        lambda v: v.loss(tf.ones(2), tf.ones(2)),
    ],
)
def test_base_operations_are_left_to_the_values(call):
    with pytest.raises(NotImplementedError):
        call(Value("a"))


def test_name_must_be_exactly_a_str():
    with pytest.raises(TypeError, match="Argument 'name' has incorrect type"):
        Value(None)


def test_registered_weights_are_the_list_itself():
    value = Value("a")
    variable = value.add_weight(shape=(2, 3), initializer="zeros", name="w")
    assert value.add_regularization_weight(variable) is variable
    assert value.regularization_losses == [variable]
    value.regularization_losses.append("x")
    assert len(value.regularization_losses) == 2


def test_add_weight_creates_tracked_keras_variables():
    value = Value("a")
    trained = value.add_weight(
        shape=(2, 2),
        initializer=keras.initializers.Ones(),
        trainable=True,
        dtype=tf.float32,
        name="trained",
    )
    kept = value.new_variable([1.0, 2.0], trainable=False, name="kept")
    assert isinstance(trained, keras.Variable) and isinstance(kept, keras.Variable)
    assert value.trainable_variables == [trained]
    assert value.non_trainable_variables == [kept]
    assert [w.tolist() for w in value.get_weights()] == [[[1.0, 1.0], [1.0, 1.0]], [1.0, 2.0]]


@pytest.mark.parametrize("name", ["income/year (k$)", "Größe", " lead", "a.b-c_d"])
def test_any_column_name_works_in_graphs(name):
    value = SampledCategoricalValue(name, 3)
    assert value.name == name
    assert value.frequencies.name == name.replace("/", "_") + "_frequencies"
    xs = tf.constant([0, 1, 3], dtype=tf.int64)

    @tf.function
    def step(xs):
        return value.loss(value.pass_x_to_y(xs), xs), value.unify_inputs(xs)

    loss, inputs = step(xs)
    assert loss.shape == (3,) and inputs.shape == (3, 4)


def test_custom_dtype_is_reported():
    value = CategoricalValue("c", 2)
    assert value.dtype == tf.int64
    assert ContinuousValue("x").dtype == tf.float32


@pytest.mark.parametrize(
    "make",
    [
        lambda: CategoricalValue("c", 3, frequencies=[0.1, 0.2, 0.3, 0.4]),
        lambda: SampledCategoricalValue("s", 3, similarity_based=True),
        lambda: ContinuousValue("x"),
    ],
)
def test_dictionary_round_trip_keeps_settings_and_weights(make):
    value = make()
    d = value.to_dict()
    assert list(d) == ["class_name", "config", "weights"]
    assert d["class_name"] == type(value).__name__
    rebuilt = type(value).from_dict(d)
    assert type(rebuilt) is type(value)
    assert rebuilt.get_config() == value.get_config()
    for got, expected in zip(rebuilt.get_weights(), value.get_weights(), strict=True):
        np.testing.assert_array_equal(got, expected)
    again = Value.build_from_registry(d)
    assert type(again) is type(value)


def test_from_dict_refuses_another_class():
    d = ContinuousValue("x").to_dict()
    with pytest.raises(
        ValueError,
        match="Dictionary for class ContinuousValue was given when trying to create "
        "CategoricalValue.",
    ):
        CategoricalValue.from_dict(d)
    with pytest.raises(TypeError, match="Argument 'd' has incorrect type"):
        Value.from_dict(None)


def test_registry_holds_the_loaded_value_classes():
    registry = Value.get_registry()
    for cls in (
        CategoricalValue,
        SampledCategoricalValue,
        ContinuousValue,
        DecomposedContinuousValue,
    ):
        assert registry[cls.__name__] is cls
    assert "Value" not in registry


@pytest.mark.filterwarnings("ignore:Gradients do not exist:UserWarning")
def test_a_keras_model_trains_the_value_variables():
    tf.random.set_seed(3)
    value = SampledCategoricalValue("s", 3, config=CategoricalConfig(categorical_weight=1.0))
    value.frequencies.assign([0.0, 0.5, 0.25, 0.25])
    engine = Engine(value)
    engine.compile(optimizer=keras.optimizers.Adam(learning_rate=0.05))
    xs = np.array([1, 1, 2, 3] * 8, dtype=np.int64)
    engine(xs[:2])
    before = {v.path: v.numpy().copy() for v in engine.weights}
    assert any(v is value.embeddings_mu for v in engine.trainable_variables)
    assert any(v is value.gaussian.mean_weight for v in engine.trainable_variables)
    assert all(v is not value.frequencies for v in engine.trainable_variables)
    engine.fit(xs, batch_size=8, epochs=2, verbose=0)
    after = {v.path: v.numpy() for v in engine.weights}
    changed = {path for path in before if not np.array_equal(before[path], after[path])}
    assert "s/embeddings_mu" in changed
    assert {"gaussian/mean_weight", "gaussian/stddev_weight"} <= changed
    assert "s/s_frequencies" not in changed
    assert value.frequencies.numpy().tolist() == [0.0, 0.5, 0.25, 0.25]


@pytest.mark.parametrize(
    "build",
    [
        lambda: ContinuousValue.from_config(None),
        lambda: ContinuousValue.from_config({"name": "a", "config": None}),
        lambda: CategoricalValue.from_config({"name": "a", "num_categories": 2, "config": None}),
    ],
    ids=["continuous", "continuous config", "categorical config"],
)
def test_stored_configs_that_are_not_mappings_are_refused_in_the_interpreter_s_words(build):
    with pytest.raises(TypeError) as raised:
        build()
    assert str(raised.value) == "argument after ** must be a mapping, not NoneType"
