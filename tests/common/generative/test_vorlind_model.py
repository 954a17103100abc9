import os

os.environ.setdefault("TF_CPP_MIN_LOG_LEVEL", "2")

from collections import OrderedDict  # noqa: E402

import keras  # noqa: E402
import numpy as np  # noqa: E402
import pandas as pd  # noqa: E402
import pytest  # noqa: E402
import tensorflow as tf  # noqa: E402

from vantelo.common.generative import DeepStateSpaceModel  # noqa: E402
from vantelo.common.values import DataFrameValue, ValueExtractor  # noqa: E402
from vantelo.config import DeepStateConfig  # noqa: E402
from vantelo.metadata.factory import MetaExtractor  # noqa: E402
from vantelo.metadata.rules import Association  # noqa: E402
from vantelo.model.factory import ModelFactory  # noqa: E402
from vantelo.transformer import DataFrameTransformer  # noqa: E402

ID, CONST, SERIES, EXOG = ["entity"], ["amplitude", "regime"], ["value", "wobble"], ["phase"]


def make_table(entities, steps, seed=0):
    """Noisy sines, one row per entity and step: the amplitude is the entity's own, the
    regime (calm / wild) scales the noise."""
    rng = np.random.default_rng(seed)
    amplitude = rng.uniform(0.5, 3.0, entities)
    regime = rng.choice(["calm", "wild"], entities)
    offset = rng.uniform(0, 2 * np.pi, entities)
    t = np.tile(np.arange(steps, dtype=float), entities)
    e = np.repeat(np.arange(entities), steps)
    noise = np.where(regime[e] == "wild", 0.5, 0.05)
    return pd.DataFrame(
        {
            "entity": ["e%03d" % i for i in e],
            "amplitude": amplitude[e],
            "regime": regime[e],
            "value": amplitude[e] * np.sin(t / 3.0 + offset[e]) + noise * rng.normal(size=len(t)),
            "wobble": rng.normal(size=len(t)),
            "phase": np.sin(t / 3.0) + 1e-3 * rng.normal(size=len(t)),
        }
    )


class Parts:
    """The four column groups of a sequence table taken through meta extraction, models,
    engine values and transformers."""

    def __init__(self, df, steps, config, const=True, exog=True, series=None):
        self.df, self.steps, self.config = df, steps, config
        groups = {"id": ID, "const": CONST if const else [], "series": series or SERIES}
        groups["exog"] = EXOG if exog else []
        self.values, self.frames = {}, {}
        for part, columns in groups.items():
            if not columns:
                self.values[part] = DataFrameValue(name=part, values={})
                self.frames[part] = pd.DataFrame(index=df.index)
                continue
            frame = df[columns]
            model = ModelFactory(config=config.model_builder_config)(MetaExtractor.extract(frame))
            self.values[part] = ValueExtractor.extract(
                df_model=model, config=config.value_factory_config
            )
            transformer = DataFrameTransformer.from_meta(
                model, config=config.meta_transformer_config
            )
            transformer.fit(frame)
            self.frames[part] = transformer.transform(frame)[transformer.out_columns]

    @property
    def entities(self):
        return len(self.df) // self.steps

    def model(self, config=None):
        v = self.values
        return DeepStateSpaceModel(
            df_value_id=v["id"],
            df_value_const=v["const"],
            df_value_calventh=v["series"],
            df_value_exog=v["exog"],
            engine_config=config or self.config,
        )

    def batch(self, first=0, rows=None):
        rows = rows or self.config.batch_size
        out = {}
        for part, frame in self.frames.items():
            for column in frame:
                dtype = self.values[part][column].dtype
                array = frame[column].to_numpy().reshape(self.entities, self.steps)
                array = array[first : first + rows]
                if part in ("id", "const"):
                    array = array[:, :1]
                out[column] = tf.constant(array, dtype=dtype)
        return out

    def dataset(self):
        whole = self.batch(0, self.entities)
        return (
            tf.data.Dataset.from_tensor_slices(whole)
            .shuffle(self.entities, seed=0)
            .repeat()
            .batch(self.config.batch_size, drop_remainder=True)
        )

    def unified(self, part, entity=0, rows=None):
        """The unified inputs of one entity's rows of a part, (rows, width)."""
        batch = self.batch(entity, 1)
        x = self.values[part].unify_inputs(batch)[0]
        return x if rows is None else x[:rows]

    def overwrite(self, rows, entity=0):
        frame = self.frames["series"].iloc[entity * self.steps : entity * self.steps + rows]
        xs = {c: tf.constant(frame[c].to_numpy(), dtype=tf.float32) for c in frame}
        return self.values["series"].pass_inputs_to_y(xs)


def small_config(**kwargs):
    settings = dict(
        batch_size=4,
        max_time_steps=5,
        capacity=8,
        latent_size=3,
        id_capacity=8,
        num_id_layers=1,
        num_time_layers=1,
        dropout_rate=0.1,
    )
    settings.update(kwargs)
    return DeepStateConfig(**settings)


@pytest.fixture(scope="module")
def parts():
    return Parts(make_table(12, 5), 5, small_config())


@pytest.fixture(scope="module")
def plain_parts():
    """No constant and no exogenous columns."""
    return Parts(make_table(12, 5), 5, small_config(), const=False, exog=False)


@pytest.fixture(scope="module")
def model(parts):
    m = parts.model()
    m.build([parts.config.batch_size, parts.config.max_time_steps, None])
    return m


class Counting:
    """Stands in for a layer and counts its calls."""

    def __init__(self, layer):
        self.layer, self.calls = layer, 0

    def __call__(self, *args, **kwargs):
        self.calls += 1
        return self.layer(*args, **kwargs)


class eagerly:
    """Generation step by step in eager mode, where every step calls the networks itself
    (a traced loop calls them once, while tracing)."""

    def __enter__(self):
        self.before = tf.config.functions_run_eagerly()
        tf.config.run_functions_eagerly(True)
        return self

    def __exit__(self, *exc):
        tf.config.run_functions_eagerly(self.before)


@pytest.fixture
def eager_steps():
    with eagerly():
        yield


class counted_transitions:
    """Counts the calls of the transition LSTM of eager, step-by-step generation."""

    def __init__(self, model):
        self.model = model

    def __enter__(self):
        self.eager = eagerly().__enter__()
        self.original = self.model.transition_rnn
        self.counter = Counting(self.original)
        object.__setattr__(self.model, "transition_rnn", self.counter)
        return self.counter

    def __exit__(self, *exc):
        object.__setattr__(self.model, "transition_rnn", self.original)
        self.eager.__exit__(*exc)


def widths(parts):
    v = parts.values
    return {
        "I_series": v["series"].learned_input_size(),
        "I_exog": v["exog"].learned_input_size(),
        "O_series": v["series"].learned_output_size(),
        "O_const": v["const"].learned_output_size(),
    }


# --- divergence -------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "mu_1, stddev_1, mu_2, stddev_2, per_dimension",
    [
        ([0.3, -1.0], [0.5, 2.0], [0.3, -1.0], [0.5, 2.0], 0.0),
        (0.0, 1.0, 0.0, 1.0, 0.0),
        (1.0, 1.0, 0.0, 1.0, 0.5),
        (0.0, 2.0, 0.0, 1.0, 0.5 * (np.log(0.25) + 3.0)),
    ],
)
def test_diagonal_normal_kl_divergence(mu_1, stddev_1, mu_2, stddev_2, per_dimension):
    shape = (2, 3, 4)

    def full(v):
        return tf.broadcast_to(tf.constant(v, dtype=tf.float32), shape) if v != 0.0 else 0.0

    if isinstance(mu_1, list):
        shape = (3, 2)
    kl = DeepStateSpaceModel.diagonal_normal_kl_divergence(
        full(mu_1), full(stddev_1), mu_2=mu_2, stddev_2=stddev_2
    )
    kl = tf.convert_to_tensor(kl)
    assert kl.shape == shape[:-1]
    np.testing.assert_allclose(kl.numpy(), per_dimension * shape[-1], atol=1e-5)


# --- construction and build ------------------------------------------------------------------


def test_merged_container_holds_the_four_parts_in_order(parts, model):
    expected = [
        v.name
        for part in ("id", "const", "series", "exog")
        for v in parts.values[part].flat_values()
    ]
    assert model.df_value.name == "dataframe_value"
    assert [v.name for v in model.df_value.flat_values()] == expected
    assert model.name == "vorlind_model"
    assert type(model.optimizer).__name__ == "Adam"
    assert model.optimizer.clipnorm == parts.config.clipnorm


@pytest.mark.parametrize("capacity, units, width", [(64, 32, 64), (65, 32, 64), (9, 4, 8)])
def test_inference_reader_sizes(parts, capacity, units, width):
    m = parts.model(small_config(capacity=capacity))
    m.build([4, 5, None])
    assert m.inference_rnn.forward_layer.units == units
    assert m.inference_rnn.backward_layer.units == units
    assert m.inference_network.input_size == width
    x = tf.zeros((2, 3, m.inference_rnn.forward_layer.cell.kernel.shape[0]))
    assert m.inference_rnn(x).shape == (2, 3, width)


def test_an_odd_capacity_trains(parts):
    m = parts.model(small_config(capacity=9))
    m.build([4, 5, None])
    losses = m.train_step(parts.batch())
    assert np.all(np.isfinite(losses["total_loss"].numpy()))


@pytest.mark.parametrize("fixture, exogenous", [("parts", True), ("plain_parts", False)])
def test_build_widths(request, monkeypatch, fixture, exogenous):
    p = request.getfixturevalue(fixture)
    m = p.model()
    handed = []
    monkeypatch.setattr(p.values["series"], "build", lambda shape: handed.append(shape))
    shape = [32, 20, None]
    m.build(shape)
    w = widths(p)
    assert (w["I_exog"] > 0) is exogenous
    L, H = m.latent_size, m.capacity
    assert m.bs == 32 and m.built is True
    assert handed == [[32, 20, None]]
    assert m.transition_rnn.cell.kernel.shape[0] == w["I_series"] + L + w["I_exog"]
    assert m.inference_rnn.forward_layer.cell.kernel.shape[0] == (
        w["I_series"] + L + w["I_exog"] + H
    )


def test_equal_arguments_give_equal_weight_layouts(parts, model):
    other = parts.model()
    other.build([8, 3, None])
    mine, theirs = model.get_weights(), other.get_weights()
    assert len(mine) == len(theirs)
    assert [w.shape for w in mine] == [w.shape for w in theirs]
    ids = [id(v) for v in model.weights]
    assert len(ids) == len(set(ids))


# --- entity codes and initial state -------------------------------------------------------------


@pytest.mark.parametrize("args, shape", [((), (1, 1, 3)), ((4,), (4, 1, 3))])
def test_sample_id_shapes(model, args, shape):
    z = model.sample_id(*args)
    assert z.shape == shape and z.dtype == tf.float32


@pytest.mark.parametrize("bs", [True, 2.0, np.int64(2), None])
def test_sample_id_refuses_other_types(model, bs):
    with pytest.raises(TypeError, match="Argument 'bs' has incorrect type"):
        model.sample_id(bs)


def test_initial_state_goes_through_the_entity_encoder(parts, model):
    batch = parts.batch()
    # The identifier inputs are wider than the entity code.
    assert parts.values["id"].learned_input_size() != model.latent_size
    hidden, cell = model.get_initial_state(batch)
    assert hidden.shape == cell.shape == (parts.config.batch_size, model.capacity)
    with pytest.raises(TypeError, match="Argument 'input_dict' has incorrect type"):
        model.get_initial_state(OrderedDict(batch))


# --- losses and training ------------------------------------------------------------------------


def test_train_step_losses_key_order_and_shapes(parts, model):
    losses = model.train_step(parts.batch())
    series = [v.name + "-loss" for v in parts.values["series"].flat_values()]
    const = [v.name + "-loss" for v in parts.values["const"].flat_values()]
    expected = ["kl_loss", "id_kl_loss", "regularization_loss", *series, *const, "total_loss"]
    assert list(losses) == expected
    B, T = parts.config.batch_size, parts.steps
    for value in losses.values():
        assert value.shape == (B, T)
    id_kl = losses["id_kl_loss"].numpy()
    np.testing.assert_allclose(id_kl, np.repeat(id_kl[:, :1], T, axis=1))
    assert np.unique(losses["regularization_loss"].numpy()).size == 1
    total = sum(losses[k] for k in expected[:-1])
    np.testing.assert_allclose(losses["total_loss"].numpy(), total.numpy(), rtol=1e-5, atol=1e-6)


def test_losses_without_constant_or_exogenous_columns(plain_parts):
    m = plain_parts.model()
    m.build([4, 5, None])
    losses = m.loss_func(plain_parts.batch())
    series = [v.name + "-loss" for v in plain_parts.values["series"].flat_values()]
    assert list(losses) == ["kl_loss", "id_kl_loss", "regularization_loss", *series]


@pytest.mark.parametrize("data", ["ordered", None])
def test_loss_func_refuses_a_batch_that_is_not_a_dict(parts, model, data):
    batch = OrderedDict(parts.batch()) if data == "ordered" else None
    before = [w.copy() for w in model.get_weights()]
    with pytest.raises(TypeError, match="Argument 'input_dict' has incorrect type"):
        model.train_step(batch)
    for a, b in zip(before, model.get_weights(), strict=True):
        np.testing.assert_array_equal(a, b)


def test_regularised_variables(model):
    first, second = model.regularization_losses, model.regularization_losses
    assert first is not second and [id(v) for v in first] == [id(v) for v in second]
    listed = {id(v) for v in first}
    assert id(model.id_linear.weight) in listed and id(model.id_linear.bias) in listed
    for excluded in (model.id_encoder, model.initial_network):
        assert not listed & {id(v) for v in excluded.regularization_losses}


class BatchLosses(keras.callbacks.Callback):
    """The mean "total_loss" of every training batch."""

    def __init__(self):
        super().__init__()
        self.means = []

    def on_train_batch_end(self, batch, logs=None):
        self.means.append(float(np.mean(logs["total_loss"])))


@pytest.mark.slow
def test_fit_lowers_the_loss_and_the_model_round_trips():
    config = small_config(
        batch_size=20,
        max_time_steps=24,
        capacity=16,
        latent_size=4,
        id_capacity=16,
        learning_rate=1e-2,
        dropout_rate=0.0,
    )
    p = Parts(make_table(200, 24), 24, config)
    m = p.model()
    m.build([config.batch_size, config.max_time_steps, None])
    m.compile(optimizer=m.optimizer)
    tf.random.set_seed(0)
    recorder = BatchLosses()
    m.fit(p.dataset(), steps_per_epoch=40, epochs=1, verbose=0, callbacks=[recorder])
    assert len(recorder.means) == 40
    assert np.mean(recorder.means[-8:]) < np.mean(recorder.means[:8])

    restored = DeepStateSpaceModel.from_dict(m.to_dict())
    assert restored.config is m.config and restored.bs == 20 and restored.built
    for a, b in zip(restored.get_weights(), m.get_weights(), strict=True):
        np.testing.assert_array_equal(a, b)
    outputs = []
    x_exog = p.unified("exog", rows=10)
    for engine in (m, restored):
        tf.random.set_seed(7)
        outputs.append(
            engine.synthesize(
                n=10,
                z_id=engine.sample_id(),
                x_exog=x_exog,
                x_calventh=None,
                x_overwrite=None,
                mask=None,
                impute=False,
                association_rules=None,
            )
        )
    assert list(outputs[0]) == list(outputs[1])
    for key in outputs[0]:
        np.testing.assert_array_equal(outputs[0][key].numpy(), outputs[1][key].numpy())


@pytest.mark.slow
def test_the_training_step_is_traced_once(parts):
    m = parts.model()
    m.build([parts.config.batch_size, parts.config.max_time_steps, None])
    m.compile(optimizer=m.optimizer)
    traced = []
    step = m.train_step

    def recording(data):
        traced.append(1)
        return step(data)

    object.__setattr__(m, "train_step", recording)
    m.fit(parts.dataset(), steps_per_epoch=3, epochs=1, verbose=0)
    # The optimizer's slots exist before the first step: creating them inside the traced
    # step would make the library trace it again.
    assert len(traced) == 1
    assert int(m.optimizer.iterations.numpy()) == 3


# --- configuration and dictionary forms ---------------------------------------------------------


def test_get_config_keys_and_record(model):
    config = model.get_config()
    assert list(config) == [
        "df_value_id",
        "df_value_const",
        "df_value_calventh",
        "df_value_exog",
        "engine_config",
    ]
    assert config["engine_config"] is model.config


def test_from_config_with_and_without_settings(model):
    config = model.get_config()
    rebuilt = DeepStateSpaceModel.from_config(config)
    assert rebuilt.config is model.config and not rebuilt.built
    del config["engine_config"]
    assert DeepStateSpaceModel.from_config(config).config == DeepStateConfig()


@pytest.mark.parametrize("missing", ["df_value_const", "df_value_exog"])
def test_from_config_names_the_missing_container(model, missing):
    config = model.get_config()
    del config[missing]
    with pytest.raises(KeyError, match=missing):
        DeepStateSpaceModel.from_config(config)


def test_from_dict_refusals(model):
    d = model.to_dict()
    assert list(d) == ["config", "weights"]
    with pytest.raises(TypeError, match="incorrect type"):
        DeepStateSpaceModel.from_dict({"config": OrderedDict(d["config"]), "weights": []})
    with pytest.raises(TypeError, match="incorrect type"):
        DeepStateSpaceModel.from_dict(OrderedDict(d))
    with pytest.raises(KeyError, match="config"):
        DeepStateSpaceModel.from_dict({"weights": d["weights"]})
    with pytest.raises(KeyError, match="weights"):
        DeepStateSpaceModel.from_dict({"config": d["config"]})
    with pytest.raises(ValueError):
        DeepStateSpaceModel.from_dict({"config": d["config"], "weights": d["weights"][:-1]})


# --- generation ---------------------------------------------------------------------------------


def generate(model, parts, n=3, **kwargs):
    kwargs.setdefault("x_exog", parts.unified("exog"))
    return model.transition_loop(n, model.sample_id(), **kwargs)


@pytest.mark.parametrize("n", [1, 4])
def test_transition_calls_without_warm_up(parts, model, n):
    with counted_transitions(model) as counter:
        z, y = generate(model, parts, n=n)
    assert counter.calls == n
    assert z.shape == (1, n, model.latent_size)
    assert y.shape == (1, n, widths(parts)["O_series"])


@pytest.mark.parametrize("T, n", [(1, 1), (3, 2), (2, 4)])
def test_transition_calls_with_warm_up(parts, model, T, n):
    x_calventh = parts.unified("series", rows=T)
    with counted_transitions(model) as counter:
        _, y = generate(model, parts, n=n, x_calventh=x_calventh)
    assert counter.calls == T + n - 1
    assert y.shape[1] == n


def test_the_step_input_is_rank_3(parts, model, eager_steps):
    seen = []

    class Recording(Counting):
        def __call__(self, step, **kwargs):
            seen.append(tuple(step.shape))
            return super().__call__(step, **kwargs)

    original = model.transition_rnn
    object.__setattr__(model, "transition_rnn", Recording(original))
    try:
        generate(model, parts, n=3)
    finally:
        object.__setattr__(model, "transition_rnn", original)
    w = widths(parts)
    assert seen == [(1, 1, w["I_series"] + model.latent_size + w["I_exog"])] * 3


NAN = float("nan")


@pytest.mark.parametrize(
    "forced, impute, expected",
    [
        (2.5, False, "forced"),
        (2.5, True, "forced"),
        (NAN, False, "nan"),
        (NAN, True, "generated"),
    ],
)
def test_overwrite_and_nan(parts, model, forced, impute, expected):
    n = 3
    z_id = model.sample_id()
    x_exog = parts.unified("exog")
    x_overwrite = tf.constant([[forced, 9.0]] * n, dtype=tf.float32)
    mask = tf.constant([True, False])
    tf.random.set_seed(11)
    _, reference = model.transition_loop(n, z_id, x_exog)
    tf.random.set_seed(11)
    _, y = model.transition_loop(n, z_id, x_exog, x_overwrite=x_overwrite, mask=mask, impute=impute)
    y, reference = y.numpy()[0], reference.numpy()[0]
    # The unmasked unit is never forced; the first step is drawn as without overwrite.
    assert np.all(np.isfinite(y[:, 1])) and not np.any(y[:, 1] == 9.0)
    np.testing.assert_allclose(y[0, 1], reference[0, 1], rtol=1e-6, atol=1e-7)
    if expected == "forced":
        np.testing.assert_array_equal(y[:, 0], forced)
    elif expected == "nan":
        assert np.all(np.isnan(y[:, 0]))
    else:
        np.testing.assert_allclose(y, reference, rtol=1e-6, atol=1e-7)


def test_a_mask_all_false_changes_nothing_and_all_true_forces_every_unit(parts, model):
    n = 4
    z_id = model.sample_id()
    x_exog = parts.unified("exog")
    x_overwrite = parts.overwrite(n)
    tf.random.set_seed(5)
    z_ref, y_ref = model.transition_loop(n, z_id, x_exog)
    tf.random.set_seed(5)
    width = widths(parts)["O_series"]
    z, y = model.transition_loop(
        n, z_id, x_exog, x_overwrite=x_overwrite, mask=tf.zeros((width,), dtype=tf.bool)
    )
    np.testing.assert_allclose(z.numpy(), z_ref.numpy(), rtol=1e-6, atol=1e-7)
    np.testing.assert_allclose(y.numpy(), y_ref.numpy(), rtol=1e-6, atol=1e-7)
    _, y = model.transition_loop(
        n, z_id, x_exog, x_overwrite=x_overwrite, mask=tf.ones((width,), dtype=tf.bool)
    )
    np.testing.assert_array_equal(y.numpy()[0], x_overwrite.numpy()[:n])


def test_a_forced_nan_is_kept_but_not_fed_back(parts, model, monkeypatch, eager_steps):
    container = parts.values["series"]
    decoded = []
    original = container.output_tensors

    def recording(y, **kwargs):
        decoded.append(y.numpy())
        return original(y, **kwargs)

    monkeypatch.setattr(container, "output_tensors", recording)
    n = 4
    _, y = generate(
        model,
        parts,
        n=n,
        x_overwrite=tf.constant([[NAN, 0.0]] * n),
        mask=tf.constant([True, False]),
        impute=False,
    )
    assert np.all(np.isnan(y.numpy()[0, :, 0]))
    # One decoding of the emission of the entity code, one after each step but the last.
    assert len(decoded) == n
    assert all(np.all(np.isfinite(e)) for e in decoded)


@pytest.mark.parametrize(
    "n, keywords, message",
    [
        (0, {}, "n must be at least 1"),
        (2, {"x_calventh": "empty"}, "x_calventh holds no rows"),
        (3, {"x_exog": 2}, "x_exog holds 2 rows, 3 are needed"),
        (2, {"x_calventh": 4, "x_exog": 3}, "x_exog holds 3 rows, 4 are needed"),
        (2, {"x_exog": None}, "x_exog is needed"),
        (2, {"x_overwrite": 2}, "without the mask"),
        (3, {"x_overwrite": 2, "mask": True}, "x_overwrite holds 2 rows, 3 are needed"),
    ],
)
def test_bad_generation_inputs_are_refused_before_any_step(parts, model, n, keywords, message):
    width = widths(parts)["O_series"]
    arguments = {"x_exog": parts.unified("exog")}
    for key, value in keywords.items():
        if key == "x_calventh":
            rows = 0 if value == "empty" else value
            arguments[key] = parts.unified("series")[:rows]
        elif key == "x_exog":
            arguments[key] = None if value is None else parts.unified("exog", rows=value)
        elif key == "x_overwrite":
            arguments[key] = tf.zeros((value, width))
        elif key == "mask":
            arguments[key] = tf.ones((width,), dtype=tf.bool)
    with counted_transitions(model) as counter:
        with pytest.raises(ValueError, match=message):
            model.transition_loop(n, model.sample_id(), **arguments)
    assert counter.calls == 0


@pytest.mark.parametrize(
    "keywords, name",
    [
        ({"n": True}, "n"),
        ({"n": np.int64(2)}, "n"),
        ({"association_rules": ()}, "association_rules"),
    ],
)
@pytest.mark.parametrize("operation", ["transition_loop", "synthesize"])
def test_generation_argument_types(parts, model, keywords, name, operation):
    arguments = dict(
        n=2,
        z_id=model.sample_id(),
        x_exog=parts.unified("exog"),
        x_calventh=None,
        x_overwrite=None,
        mask=None,
        impute=False,
        association_rules=None,
    )
    arguments.update(keywords)
    with pytest.raises(TypeError, match="Argument '%s' has incorrect type" % name):
        getattr(model, operation)(**arguments)


@pytest.mark.parametrize(
    "operation, count, message",
    [
        ("synthesize", 7, "synthesize() takes exactly 9 positional arguments (8 given)"),
        ("synthesize", 9, "synthesize() takes exactly 9 positional arguments (10 given)"),
        ("transition_loop", 1, "transition_loop() takes at least 3 positional arguments (2 given)"),
        ("transition_loop", 9, "transition_loop() takes at most 9 positional arguments (10 given)"),
    ],
)
def test_wrong_argument_counts(model, operation, count, message):
    with pytest.raises(TypeError) as raised:
        getattr(model, operation)(*([None] * count))
    assert str(raised.value) == message


def test_synthesize_decodes_the_series_and_the_constants(parts, model):
    n = 4
    z_id = model.sample_id()
    result = model.synthesize(
        n=n,
        z_id=z_id,
        x_exog=parts.unified("exog"),
        x_calventh=parts.unified("series", rows=2),
        x_overwrite=None,
        mask=None,
        impute=False,
        association_rules=[],
    )
    series = [v.name for v in parts.values["series"].flat_values()]
    const = [v.name for v in parts.values["const"].flat_values()]
    assert list(result) == series + const
    for key in series:
        assert np.size(result[key]) == n
    for key in const:
        assert np.size(result[key]) == 1


# --- traced generation --------------------------------------------------------------------------


@pytest.fixture
def no_noise(monkeypatch):
    """Every draw of the library's generator at its centre: normal draws give 0, categorical
    draws the most likely class. Generation is then a function of its inputs alone."""

    def normal(shape, *args, dtype=tf.float32, **kwargs):
        return tf.zeros(shape, dtype=dtype)

    def categorical(logits, num_samples, dtype=tf.int64, **kwargs):
        best = tf.argmax(logits, axis=-1, output_type=dtype)
        return tf.tile(tf.expand_dims(best, -1), [1, num_samples])

    monkeypatch.setattr(tf.random, "normal", normal)
    monkeypatch.setattr(tf.random, "categorical", categorical)


def built(p):
    m = p.model()
    m.build([p.config.batch_size, p.config.max_time_steps, None])
    return m


@pytest.fixture(scope="module")
def quiet_models():
    """One model per table for the tests under ``no_noise`` alone, so that their graphs are
    all traced without noise."""
    return {}


@pytest.mark.parametrize("fixture", ["parts", "plain_parts"])
@pytest.mark.parametrize(
    "n, warm_up, forced, mask, impute",
    [
        (1, 0, None, None, False),
        (5, 0, None, None, False),
        (4, 3, None, None, False),
        (2, 4, None, None, False),
        (4, 0, [NAN, 0.7], [True, False], False),
        (4, 2, [NAN, 0.7], [True, True], True),
        (3, 0, [1.5, NAN], True, False),
        (3, 0, [1.5, NAN], [[True, True]], True),
    ],
)
def test_the_traced_loop_computes_what_the_eager_steps_compute(
    request, no_noise, quiet_models, fixture, n, warm_up, forced, mask, impute
):
    p = request.getfixturevalue(fixture)
    m = quiet_models.setdefault(fixture, built(p))
    z_id = tf.constant([[[0.3, -1.2, 0.8]]])
    arguments = dict(x_exog=None, x_calventh=None, x_overwrite=None, mask=None, impute=impute)
    if widths(p)["I_exog"]:
        arguments["x_exog"] = p.unified("exog")
    if warm_up:
        arguments["x_calventh"] = p.unified("series", entity=1, rows=warm_up)
    if forced is not None:
        arguments["x_overwrite"] = tf.constant([forced] * n, dtype=tf.float32)
        arguments["mask"] = tf.constant(mask)
    traced = m.transition_loop(n, z_id, **arguments)
    decoded = m.synthesize(n, z_id, association_rules=None, **arguments)
    assert m._generation_functions, "generation ran eagerly"
    with eagerly():
        steps = m.transition_loop(n, z_id, **arguments)
        expected = m.synthesize(n, z_id, association_rules=None, **arguments)
    for a, b in zip(traced, steps, strict=True):
        assert a.shape == b.shape
        np.testing.assert_allclose(a.numpy(), b.numpy(), rtol=1e-5, atol=1e-6)
    assert list(decoded) == list(expected)
    for key in expected:
        np.testing.assert_allclose(
            decoded[key].numpy(), expected[key].numpy(), rtol=1e-5, atol=1e-6
        )


def test_traced_generation_follows_the_global_seed(parts):
    m = built(parts)
    x_exog = parts.unified("exog")
    z_id = tf.constant([[[0.1, 0.2, 0.3]]])

    def draw(seed=None):
        if seed is not None:
            tf.random.set_seed(seed)
        _, y = m.transition_loop(4, z_id, x_exog)
        return y.numpy()

    first, again = draw(1), draw()
    assert not np.allclose(first, again), "consecutive entities repeat their draws"
    other = draw(2)
    assert not np.allclose(first, other), "a new seed is ignored"
    np.testing.assert_array_equal(draw(1), first)
    np.testing.assert_array_equal(draw(), again)


@pytest.fixture(scope="module")
def kind_parts():
    """A categorical time-series column beside the continuous ones."""
    df = make_table(12, 5)
    df["kind"] = np.random.default_rng(3).choice(["a", "b", "c"], len(df))
    return Parts(df, 5, small_config(), series=SERIES + ["kind"])


def test_rules_that_bind_generated_columns_are_kept(kind_parts):
    m = built(kind_parts)
    kind = kind_parts.values["series"]["kind"]
    allowed = np.zeros(kind.num_categories, dtype=np.int32)
    allowed[1] = 1
    rule = Association(associations=["kind"], binding_mask=allowed)
    x_exog = kind_parts.unified("exog")
    for _ in range(2):
        result = m.synthesize(
            n=4,
            z_id=m.sample_id(),
            x_exog=x_exog,
            x_calventh=None,
            x_overwrite=None,
            mask=None,
            impute=False,
            association_rules=[rule],
        )
        np.testing.assert_array_equal(result["kind"].numpy(), 2)
        assert result["value"].shape == (1, 4)
    # Without the rule every class is generated now and then.
    seen = set()
    for _ in range(8):
        out = m.synthesize(4, m.sample_id(), x_exog, None, None, None, False, [])
        seen.update(out["kind"].numpy().ravel().tolist())
    assert len(seen) > 1
