"""TessaroSynthesizer: construction, engine set-up, the shallow/deep split, the feed dictionary
and losses, ``__repr__`` and ``epsilon``."""

import math

import numpy as np
import pandas as pd
import pytest
import tensorflow as tf

import vantelo
import vantelo.common.module
from vantelo.common.module import module_registry
from vantelo.complex.tessaro import IncompatibleSynthesizerVersion, TessaroSynthesizer
from vantelo.config import AddressLabels, AddressModelConfig, PersonLabels, TessaroConfig
from vantelo.metadata.factory import MetaExtractor
from vantelo.metadata.value.address import Address
from vantelo.metadata.value.person import Person
from vantelo.model import DataFrameModel
from vantelo.model.factory import ModelFactory
from vantelo.model.models import AddressModel, Histogram, KernelDensityEstimate

TYPE_MESSAGE = "Argument '%s' has incorrect type (expected %s, got %s)"


def test_package_exports():
    assert vantelo.TessaroSynthesizer is TessaroSynthesizer
    assert "TessaroSynthesizer" in vantelo.__all__
    assert vantelo.complex.IncompatibleSynthesizerVersion is IncompatibleSynthesizerVersion
    assert issubclass(IncompatibleSynthesizerVersion, ValueError)
    assert TessaroSynthesizer.fit is TessaroSynthesizer.learn
    assert TessaroSynthesizer.sample is TessaroSynthesizer.synthesize
    assert str(TessaroSynthesizer._MIN_COMPATIBLE_VERSION) == "2.8"


# ---------------------------------------------------------------------------------------------
# construction
# ---------------------------------------------------------------------------------------------


def test_construction_sets_up_an_untrained_synthesizer(frame_of, config_of):
    df = frame_of(100)
    meta = MetaExtractor.extract(df)
    config = config_of()
    synth = TessaroSynthesizer(meta, config)
    assert synth.df_meta is meta and synth.config is config
    assert synth._name == "synthesizer" and int(synth._global_step.numpy()) == 0
    assert synth.type_overrides is None and synth._stennick is False
    assert synth._privacy_config is None
    assert synth._losses == {} and synth._steps_per_epoch is None
    assert synth.n_training_epochs is None
    assert not synth._df_transformer.is_fitted()
    assert synth._engine.name == "vae" and synth._engine.df_value is not None
    assert type(synth.optimizer).__name__ == "Adam"
    assert synth.optimizer.name == "optimizer"
    assert float(synth.optimizer.clipnorm) == config.clip_gradients


def test_each_synthesizer_without_config_gets_its_own(frame_of):
    meta = MetaExtractor.extract(frame_of(60))
    first, second = TessaroSynthesizer(meta), TessaroSynthesizer(meta)
    assert type(first.config) is TessaroConfig
    assert first.config is not second.config


@pytest.mark.parametrize(
    "overrides",
    # A dict from column name to a model or a model's name is refused like any other non-list.
    [(), "age", {"age": "Histogram"}, {}],
    ids=["tuple", "text", "dict", "empty dict"],
)
def test_type_overrides_must_be_exactly_a_list(frame_of, overrides):
    meta = MetaExtractor.extract(frame_of(60))
    message = TYPE_MESSAGE % ("type_overrides", "list", type(overrides).__name__)
    with pytest.raises(TypeError) as error:
        TessaroSynthesizer(meta, type_overrides=overrides)
    assert str(error.value) == message
    synth = TessaroSynthesizer(meta)
    with pytest.raises(TypeError) as error:
        synth._init_engine(meta, type_overrides=overrides)
    assert str(error.value) == message


def test_empty_overrides_override_nothing(frame_of, config_of):
    meta = MetaExtractor.extract(frame_of(60))
    plain = TessaroSynthesizer(meta, config_of())
    overrides = []
    synth = TessaroSynthesizer(meta, config_of(), overrides)
    assert synth.type_overrides is overrides
    assert [type(m) for m in synth._df_model.values()] == [
        type(m) for m in plain._df_model.values()
    ]


def test_differential_privacy_clears_the_callers_clip(frame_of, config_of):
    meta = MetaExtractor.extract(frame_of(64))
    config = config_of(stennick=True, clip_gradients=2.0)
    synth = TessaroSynthesizer(meta, config)
    assert config.clip_gradients is None  # the caller's record itself
    assert synth._stennick is True and synth._privacy_config is config.privacy_config
    assert type(synth.optimizer).__name__ == "PrivateAdam"
    assert synth.optimizer.clipnorm is None
    again = TessaroSynthesizer(meta, config)
    assert again.config.clip_gradients is None


@pytest.mark.parametrize("size", [0, -1, -65536])
def test_synthesis_batch_size_below_one_is_refused_at_construction(frame_of, config_of, size):
    meta = MetaExtractor.extract(frame_of(64))
    config = config_of(synthesis_batch_size=size, stennick=True)
    with pytest.raises(ValueError, match="synthesis_batch_size"):
        TessaroSynthesizer(meta, config)
    assert config.clip_gradients == 1.0  # refused before anything of the record changed


@pytest.mark.parametrize("size", [True, 10.0, "100"])
def test_synthesis_batch_size_of_another_type_is_refused(frame_of, config_of, size):
    meta = MetaExtractor.extract(frame_of(64))
    with pytest.raises(TypeError):
        TessaroSynthesizer(meta, config_of(synthesis_batch_size=size))


# ---------------------------------------------------------------------------------------------
# networks
# ---------------------------------------------------------------------------------------------


@pytest.fixture
def recorded_networks(monkeypatch):
    """Record the keywords of every network built; build a real one (sizes filled in)."""
    calls = []

    def build(**kwargs):
        calls.append(dict(kwargs))
        filled = dict(kwargs)
        filled.setdefault("input_size", 8)
        if "layer_sizes" not in filled:
            filled.setdefault("output_size", 8)
        return module_registry["mlp"](**filled)

    # The synthesizer looks the networks up when it builds its engine.
    monkeypatch.setattr(vantelo.common.module, "module_registry", {"recorder": build})
    return calls


@pytest.mark.parametrize(
    "fields, encoder",
    [
        (
            dict(num_layers=0, capacity=128),
            dict(input_size=128, depths=2, output_size=128, activation="relu", batch_norm=False),
        ),
        (
            dict(num_layers=3, capacity=128, batch_norm=True, activation="tanh"),
            dict(
                input_size=128, depths=2, layer_sizes=[128] * 3, activation="tanh", batch_norm=True
            ),
        ),
        (
            dict(num_layers=None, capacity=16, residual_depths=None),
            dict(input_size=16, output_size=16, activation="relu", batch_norm=False),
        ),
        (dict(num_layers=0, capacity=None), dict(depths=2, activation="relu", batch_norm=False)),
    ],
)
def test_network_keywords(frame_of, config_of, recorded_networks, fields, encoder):
    meta = MetaExtractor.extract(frame_of(60))
    TessaroSynthesizer(meta, config_of(network="recorder", latent_size=6, **fields))
    assert recorded_networks == [
        {"name": "encoder", **encoder},
        {"name": "decoder", **{**encoder, "input_size": 6}},
    ]
    order = ["name", "input_size", "depths", "layer_sizes", "output_size", "activation"]
    order.append("batch_norm")
    assert list(recorded_networks[0]) == [k for k in order if k in recorded_networks[0]]


def test_unknown_network_fails_the_lookup(frame_of, config_of):
    meta = MetaExtractor.extract(frame_of(60))
    with pytest.raises(KeyError):
        TessaroSynthesizer(meta, config_of(network="no-such-network"))


def test_engine_takes_the_configured_loss_weights(frame_of, config_of):
    meta = MetaExtractor.extract(frame_of(60))
    synth = TessaroSynthesizer(meta, config_of(beta=0.5, weight_decay=0.0))
    assert synth._engine.beta == 0.5 and synth._engine.weight_decay == 0.0


# ---------------------------------------------------------------------------------------------
# _init_engine, __repr__, epsilon
# ---------------------------------------------------------------------------------------------


def test_init_engine_rebuilds_with_new_overrides_and_keeps_the_settings(frame_of, config_of):
    df = frame_of(100)
    meta = MetaExtractor.extract(df)
    synth = TessaroSynthesizer(meta, config_of())
    old = (synth._df_model, synth._df_transformer, synth._engine, synth.optimizer)
    config, step = synth.config, synth._global_step
    assert type(synth._df_model["children"]) is Histogram
    override = KernelDensityEstimate(meta=meta["children"])
    synth._init_engine(meta, type_overrides=[override])
    assert synth._df_model["children"] is override
    assert synth._df_model_deep["children"] is override
    assert synth.type_overrides is None  # the constructor's overrides stay
    assert synth.config is config and synth._global_step is step
    new = (synth._df_model, synth._df_transformer, synth._engine, synth.optimizer)
    assert all(a is not b for a, b in zip(old, new, strict=True))
    with pytest.raises(TypeError):
        synth._init_engine(meta, type_overrides=(override,))


def test_init_engine_keeps_the_record_of_private_steps(frame_of, config_of):
    meta = MetaExtractor.extract(frame_of(64))
    synth = TessaroSynthesizer(meta, config_of(stennick=True))
    segment = {"sampling_probability": 0.5, "noise_multiplier": 1.0, "steps": 7}
    synth._engine.privacy_history.append(segment)
    synth._engine.epsilon = 0.25
    synth._init_engine(meta, type_overrides=None)
    assert synth._engine.privacy_history == [segment]
    assert synth.epsilon == 0.25


def test_repr(frame_of, config_of):
    meta = MetaExtractor.extract(frame_of(60))
    synth = TessaroSynthesizer(meta, config_of())
    assert repr(synth) == "TessaroSynthesizer(df_meta=%s, type_overrides=None)" % (meta,)
    overrides = [Histogram(meta=meta["age"])]
    synth = TessaroSynthesizer(meta, config_of(), overrides)
    assert repr(synth).endswith(", type_overrides=%s)" % (overrides,))


def test_epsilon(frame_of, config_of):
    meta = MetaExtractor.extract(frame_of(64))
    plain = TessaroSynthesizer(meta, config_of())
    plain._engine.epsilon = 3.0
    assert plain.epsilon is None  # privacy off
    private = TessaroSynthesizer(meta, config_of(stennick=True))
    assert private.epsilon is None  # no batch trained yet
    private._engine.epsilon = 1.5
    assert private.epsilon == 1.5
    private._engine.epsilon = 2
    with pytest.raises(TypeError, match="^Expected float, got int$"):
        _ = private.epsilon


# ---------------------------------------------------------------------------------------------
# the shallow/deep split
# ---------------------------------------------------------------------------------------------


def categories_frame(n, counts):
    """``n`` rows, one text column ``c<k>`` of exactly k categories per k in ``counts``."""
    return pd.DataFrame(
        {"c%d" % k: ["v%d" % (i % k) for i in range(n)] for k in counts}, dtype=object
    )


def table_model(df, annotations=None, overrides=None):
    meta = MetaExtractor.extract(df, annotations=annotations)
    return ModelFactory()(meta, type_overrides=overrides)


@pytest.mark.parametrize("n, deep, shallow", [(100, [9, 10], [11, 12]), (50, [6, 7], [8])])
def test_split_at_the_square_root_of_the_rows(n, deep, shallow):
    model = table_model(categories_frame(n, deep + shallow))
    part_shallow, part_deep = TessaroSynthesizer._split_df_model(model)
    assert list(part_deep) == ["c%d" % k for k in deep]
    assert list(part_shallow) == ["c%d" % k for k in shallow]
    assert all(part_deep[name] is model[name] for name in part_deep)
    assert part_shallow.meta.name == "shallow_models" and part_deep.meta.name == "deep_models"
    assert max(deep) <= math.sqrt(n) < min(shallow)


def test_split_places_each_kind_of_model():
    n = 100
    rng = np.random.default_rng(1)
    df = pd.DataFrame(
        {
            "id": np.arange(n),  # strictly regular: a key, generated anew
            "x": rng.normal(size=n),
            "few": rng.choice(["a", "b"], n).astype(object),
        }
    )
    model = table_model(df)
    assert type(model["id"]).__name__ == "IdentifierModel"
    shallow, deep = TessaroSynthesizer._split_df_model(model)
    assert list(shallow) == ["id"] and list(deep) == ["x", "few"]
    assert list(model) == ["id", "x", "few"]  # the whole table model is unchanged


def test_split_of_people_and_addresses():
    n = 100
    rng = np.random.default_rng(2)
    df = pd.DataFrame(
        {
            "gender": rng.choice(["M", "F"], n).astype(object),
            "first": rng.choice(["Ann", "Bob"], n).astype(object),
            "x": rng.normal(size=n),
            "street": rng.choice(["High St", "Low Rd"], n).astype(object),
            "postcode": rng.choice(["AB1 2CD", "EF3 4GH"], n).astype(object),
        }
    )
    person = Person("person", labels=PersonLabels(gender="gender", firstname="first"))
    address = Address("address", labels=AddressLabels(street="street", postcode="postcode"))
    meta = MetaExtractor.extract(df, annotations=[person, address])
    model = ModelFactory()(meta)
    shallow, deep = TessaroSynthesizer._split_df_model(model)
    assert list(shallow) == ["person", "address"]
    assert shallow.meta.annotations == ["person", "address"]
    assert list(deep) == ["gender", "x"]  # the hidden gender model; no postcode model
    assert deep["gender"] is model["person"].hidden_model_gender
    assert deep.meta.annotations == []
    assert list(shallow.meta.columns) == list(meta.columns)

    # With learned postcodes the address's postcode model joins the deep part.
    learned = AddressModel(meta=meta["address"], config=AddressModelConfig(learn_postcodes=True))
    shallow, deep = TessaroSynthesizer._split_df_model(ModelFactory()(meta, [learned]))
    assert list(deep) == ["gender", "x", "postcode"]
    assert deep["postcode"] is learned.postcode_model

    # A postcode model whose meta is not extracted is left out of both parts.
    unextracted = Address("address", labels=AddressLabels(street="street", postcode="postcode"))
    fresh = AddressModel(meta=unextracted, config=AddressModelConfig(learn_postcodes=True))
    shallow, deep = TessaroSynthesizer._split_df_model(ModelFactory()(meta, [fresh]))
    assert list(shallow) == ["person", "address"] and list(deep) == ["gender", "x"]


def test_person_without_gender_contributes_nothing_deep():
    n = 100
    df = pd.DataFrame({"first": ["Ann", "Bob"] * (n // 2), "x": np.linspace(0, 1, n) ** 2})
    person = Person("person", labels=PersonLabels(firstname="first"))
    model = ModelFactory()(MetaExtractor.extract(df, annotations=[person]))
    shallow, deep = TessaroSynthesizer._split_df_model(model)
    assert list(shallow) == ["person"] and list(deep) == ["x"]


def test_split_needs_a_row_count():
    model = table_model(categories_frame(20, [2]))
    model.meta.num_rows = 0
    with pytest.raises(AssertionError):
        TessaroSynthesizer._split_df_model(model)
    model.meta.num_rows = None
    with pytest.raises(AssertionError):
        TessaroSynthesizer._split_df_model(df_model=model)


def test_split_of_an_empty_table_model():
    from vantelo.metadata import DataFrameMeta

    model = DataFrameModel(DataFrameMeta(name="t", num_rows=10))
    shallow, deep = TessaroSynthesizer._split_df_model(model)
    assert len(shallow) == 0 and len(deep) == 0
    assert shallow.meta.annotations == [] and deep.meta.annotations == []


def test_unextracted_categories_end_the_split():
    from vantelo.metadata import MetaNotExtractedError
    from vantelo.metadata.value.categorical import String

    model = table_model(categories_frame(20, [2]))
    model["late"] = Histogram(meta=String("late"))
    with pytest.raises(MetaNotExtractedError):
        TessaroSynthesizer._split_df_model(model)


# ---------------------------------------------------------------------------------------------
# feed dictionary and losses
# ---------------------------------------------------------------------------------------------


def test_feed_dictionary_follows_the_engine_values(trained):
    synth, df = trained
    df_pre = synth._df_transformer.transform(df)
    shuffled = df_pre[list(df_pre.columns)[::-1]].assign(unrelated=1.0)
    feed = synth._get_data_feed_dict(shuffled)
    expected = []
    for value in synth._engine.df_value.values():
        expected.append(value.name)
        expected.extend(child.name for child in getattr(value, "child_values", []))
    assert list(feed) == expected
    assert "unrelated" not in feed
    for name, tensor in feed.items():
        value = synth._engine.df_value[name]
        assert tensor.shape == (len(df), 1) and tensor.dtype == value.dtype
        np.testing.assert_allclose(
            tensor.numpy()[:, 0], df_pre[name].to_numpy(), rtol=1e-6, atol=1e-7
        )
    assert feed["city"].dtype == tf.int64


def test_feed_dictionary_needs_every_engine_column(trained):
    synth, df = trained
    df_pre = synth._df_transformer.transform(df).drop(columns=["age"])
    with pytest.raises(KeyError):
        synth._get_data_feed_dict(df_pre)


def test_losses(trained):
    synth, df = trained
    assert synth._get_losses() == {}
    assert synth._get_losses() is synth._get_losses()
    feed = synth._get_data_feed_dict(synth._df_transformer.transform(df.iloc[:20]))
    losses = synth._get_losses(feed)
    assert type(losses) is dict and "total_loss" in losses
    with pytest.raises(TypeError):
        synth._get_losses(list(feed.items()))
