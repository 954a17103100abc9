"""Sequence model files that were altered after writing: bad engine settings and weights that
are not finite real numbers or do not fit are refused; the version that wrote a file is not
read."""

import copy
import io

import numpy as np
import pytest
import tensorflow as tf

from tests.complex._sequences import build, exported
from vantelo.common.sollack import BinaryDeserializeException, ModelBinary
from vantelo.complex.oskavel import QuennetSynthesizer
from vantelo.config import TessaroConfig


@pytest.fixture(scope="module")
def model_file():
    """The bytes of a tiny regular synthesizer's model file, learned for two steps."""
    tf.random.set_seed(0)
    synth = build()
    synth.learn(epochs=1, steps_per_epoch=2)
    return exported(synth)


def stored(raw):
    return ModelBinary.from_file_or_path(io.BytesIO(raw)).get_model_dict()


def encoded(d):
    buffer = io.BytesIO()
    ModelBinary.from_model_dict(d, title="QuennetSynthesizer").serialize(buffer)
    return buffer.getvalue()


def engine_setting(**fields):
    """Only the engine's own settings record changed."""

    def alter(d):
        record = copy.deepcopy(d["config"])
        for name, value in fields.items():
            setattr(record, name, value)
        d["engine"]["config"]["engine_config"] = record

    return alter


def shared_setting(**fields):
    """The settings record that the synthesizer and its engine share changed."""

    def alter(d):
        for name, value in fields.items():
            setattr(d["config"], name, value)

    return alter


def first_weight(convert):
    def alter(d):
        d["engine"]["weights"][0] = convert(d["engine"]["weights"][0])

    return alter


def entry(key, value):
    def alter(d):
        if value is None:
            del d[key]
        else:
            d[key] = value

    return alter


def engine_field_dropped(d):
    record = copy.deepcopy(d["config"])
    del record.__dict__["model_builder_config"]
    d["engine"]["config"]["engine_config"] = record


def other_engine_record(d):
    d["engine"]["config"]["engine_config"] = TessaroConfig()


def weights_as_tuple(d):
    d["engine"]["weights"] = tuple(d["engine"]["weights"])


def weight_dropped(d):
    d["engine"]["weights"].pop()


REFUSED = BinaryDeserializeException


@pytest.mark.parametrize(
    "alter, error, match",
    [
        (engine_setting(batch_size=0), REFUSED, "batch_size must be at least 1"),
        (engine_setting(dropout_rate=5.0), REFUSED, r"dropout_rate must be in \[0, 1\)"),
        (engine_setting(dropout_rate=float("nan")), REFUSED, "finite"),
        (engine_setting(regularization_weight=float("nan")), REFUSED, "finite"),
        (engine_setting(learning_rate=float("inf")), REFUSED, "finite"),
        (engine_setting(max_time_steps=0), REFUSED, "max_time_steps must be at least 1"),
        (engine_setting(num_time_layers=400), REFUSED, "num_time_layers 400, above"),
        (engine_setting(num_time_layers=10**4), REFUSED, "num_time_layers 10000, above"),
        (engine_setting(capacity=100000), REFUSED, "capacity 100000, above"),
        (engine_setting(capacity=4000), REFUSED, "need at least .* weight values"),
        (engine_setting(latent_size=1.5), REFUSED, "latent_size"),
        (other_engine_record, REFUSED, "not a DeepStateConfig record"),
        (engine_field_dropped, REFUSED, "bad setting"),
        (shared_setting(batch_size=0), REFUSED, "batch_size must be at least 1"),
        (shared_setting(codes=10**9), REFUSED, "codes 1000000000, above"),
        (first_weight(lambda w: np.full_like(w, np.nan)), REFUSED, "not finite"),
        (first_weight(lambda w: np.full_like(w, np.inf)), REFUSED, "not finite"),
        (first_weight(lambda w: w.astype(str)), REFUSED, "not an array of real numbers"),
        (first_weight(lambda w: w.astype(complex)), REFUSED, "not an array of real numbers"),
        (first_weight(lambda w: w.tolist()), REFUSED, "not an array of real numbers"),
        (first_weight(lambda w: np.zeros((3, 3), np.float32)), REFUSED, "has shape"),
        (weight_dropped, REFUSED, "engine weights, the rebuilt model has"),
        (weights_as_tuple, REFUSED, "weights are not a list"),
    ],
)
def test_an_altered_model_file_is_refused(model_file, alter, error, match):
    d = stored(model_file)
    alter(d)
    with pytest.raises(error, match=match):
        QuennetSynthesizer.import_model(io.BytesIO(encoded(d)))


@pytest.mark.parametrize(
    "version",
    # Files of older versions, or without one, were refused before.
    ["as written", "2.8", "2.9.0", "3.1", "2.7", "1.0", "x.y", 2.9, None],
)
def test_files_of_any_version_load_and_generate(model_file, version):
    d = stored(model_file)
    if version != "as written":
        entry("version", version)(d)  # None: no version at all
    restored = QuennetSynthesizer.import_model(io.BytesIO(encoded(d)))
    exogenous = build().df_processed[["price", "date"]].iloc[:3].reset_index(drop=True)
    out = restored.synthesize(3, df_exogenous=exogenous)
    assert len(out) == 3 and out["value"].notna().any()
