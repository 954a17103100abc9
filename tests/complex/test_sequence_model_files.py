"""Sequence model files that were altered after writing: bad engine settings and weights that
are not finite real numbers or do not fit are refused, and so are event files whose time bounds
a fit cannot have learned or that hold entries an event synthesizer does not write; the version
that wrote a file is not read."""

import copy
import io

import numpy as np
import pandas as pd
import pytest
import tensorflow as tf

from tests.complex._sequences import build, exported
from tests.complex.test_marbrook import build as build_events
from tests.complex.test_marbrook import events
from vantelo.common.sollack import BinaryDeserializeException, ModelBinary
from vantelo.complex.marbrook import EventSynthesizer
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


# -- event model files ---------------------------------------------------------------------------


@pytest.fixture(scope="module")
def event_file():
    """The bytes of a tiny event synthesizer's model file, learned for two steps."""
    tf.random.set_seed(0)
    synth = build_events(events((3, 4, 2)))
    synth.learn(epochs=1, steps_per_epoch=2)
    return exported(synth)


def bound(name, value):
    def alter(d):
        d["time_bounds"][name] = value

    return alter


@pytest.mark.parametrize(
    "alter, match",
    [
        (bound("time", [float("nan"), 1.0]), "finite numbers within 64 bits"),
        (bound("time", [0, float("inf")]), "finite numbers within 64 bits"),
        (bound("start", [float("-inf"), 0]), "finite numbers within 64 bits"),
        (bound("time", [0, 2**63]), "finite numbers within 64 bits"),
        (bound("gap", [0, 2**70]), "finite numbers within 64 bits"),
        (bound("start", [-(2**70), 0]), "finite numbers within 64 bits"),
        (bound("time", [10, 5]), "runs backwards"),
        (bound("resolution", 0), "whole second, minute, hour or day"),
        (bound("resolution", -60 * 10**9), "whole second, minute, hour or day"),
        (bound("resolution", 2**62), "whole second, minute, hour or day"),
        (bound("resolution", 7), "whole second, minute, hour or day"),
        (bound("resolution", 1.0), "resolution"),
        (bound("gap", [0, "1"]), "gap range must hold two numbers"),
        (bound("start_quantiles", [5, 1]), "start_quantiles must be at least two numbers in"),
        (bound("end_quantiles", [1]), "end_quantiles must be at least two numbers in"),
        (bound("end_quantiles", [0, float("nan")]), "finite numbers within 64 bits"),
        (bound("start_quantiles", [0, 2**64]), "finite numbers within 64 bits"),
        (bound("start_quantiles", [0, "1"]), "start_quantiles must hold numbers"),
        (bound("end_quantiles", (0, 1)), "end_quantiles"),
        (bound("spread", [0, 1]), r"unknown entries \['spread'\]"),
        (entry("time_bounds", [("time", [0, 1])]), "time_bounds"),
        (entry("extra", 1), r"does not write: \['extra'\]"),
    ],
)
def test_an_event_file_with_bad_time_bounds_or_unknown_entries_is_refused(event_file, alter, match):
    d = stored(event_file)
    alter(d)
    with pytest.raises(REFUSED, match=match):
        EventSynthesizer.import_model(io.BytesIO(encoded(d)))


@pytest.mark.parametrize("unit", ["s", "min", "h"])  # the table's times are on whole hours
def test_an_event_file_of_every_shown_resolution_loads_and_generates_on_it(event_file, unit):
    d = stored(event_file)
    d["time_bounds"]["resolution"] = int(pd.Timedelta(1, unit).value)
    restored = EventSynthesizer.import_model(io.BytesIO(encoded(d)))
    times = restored.synthesize(4)["when"]
    assert times.notna().all() and (times.dt.floor(unit) == times).all()
