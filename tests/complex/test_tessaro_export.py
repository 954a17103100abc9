"""TessaroSynthesizer: the variables dictionary, diagnostics, export, import and the version
check, and ``from_df``."""

import io
from dataclasses import asdict

import numpy as np
import pandas as pd
import pytest
from packaging.version import InvalidVersion

from vantelo._version import __version__
from vantelo.common.sollack import ModelBinary
from vantelo.complex.tessaro import IncompatibleSynthesizerVersion, TessaroSynthesizer
from vantelo.config import PrivacyConfig, TessaroConfig
from vantelo.metadata.factory import MetaExtractor
from vantelo.model.models import Histogram

KEYS = [
    "name",
    "global_step",
    "config",
    "type_overrides",
    "stennick",
    "privacy_config",
    "epsilon",
    "df_meta",
    "df_model",
    "df_model_shallow",
    "df_model_deep",
    "df_transformer",
    "engine",
    "learned_associations",
    "learned_orders",
    "learned_unseen_pairs",
    "learned_never_equal",
    "learned_missing_together",
    "learned_pinned_numbers",
    "learned_entity_constants",
    "learned_entity_counters",
    "learned_sums",
    "learned_one_hot_groups",
    "learned_shallow_links",
    "learned_engine_links",
    "shallow_dtypes",
]


def exported(synth, **kwargs):
    buffer = io.BytesIO()
    synth.export_model(buffer, **kwargs)
    buffer.seek(0)
    return buffer


def stored_dict(synth):
    return ModelBinary.from_file_or_path(exported(synth)).get_model_dict()


def test_variables_keys_in_order(trained):
    synth, _ = trained
    variables = synth._get_variables()
    assert list(variables) == KEYS
    assert variables["name"] == "synthesizer" and variables["stennick"] is False
    assert variables["config"] == asdict(synth.config)
    assert variables["epsilon"] is None and variables["privacy_config"] is None
    assert list(stored_dict(synth)) == KEYS + ["version"]
    assert stored_dict(synth)["version"] == __version__


def test_export_defaults_and_argument_types(trained):
    synth, _ = trained
    binary = ModelBinary.from_file_or_path(exported(synth))
    assert binary.title == "TessaroSynthesizer"
    assert binary.author == "SDK-v" + __version__ and binary.description is None
    binary = ModelBinary.from_file_or_path(exported(synth, title="t", description="d", author="a"))
    assert (binary.title, binary.description, binary.author) == ("t", "d", "a")
    for kwargs in (dict(title=None), dict(description=1), dict(author=b"me")):
        buffer = io.BytesIO()
        with pytest.raises(TypeError):
            synth.export_model(buffer, **kwargs)
        assert buffer.getvalue() == b""


def test_round_trip_generates_without_learning(trained, tmp_path):
    synth, df = trained
    path = tmp_path / "model.bin"
    with open(path, "wb") as fp:
        synth.export_model(fp)
    back = TessaroSynthesizer.import_model(str(path))
    assert type(back) is TessaroSynthesizer
    assert back.config == synth.config and back.config is not synth.config
    # The table meta as stored: the texts of "code" seen fewer than five times are left out.
    assert back.df_meta.to_dict() == synth._get_variables()["df_meta"]
    assert set(back.df_meta["code"].categories) == set(synth._df_model["code"].categories)
    assert back._df_model.to_dict() == synth._df_model.to_dict()
    assert back._df_model_shallow.to_dict() == synth._df_model_shallow.to_dict()
    assert back._df_model_deep.to_dict() == synth._df_model_deep.to_dict()
    assert back._df_transformer.to_dict() == synth._df_transformer.to_dict()
    for a, b in zip(back._engine.get_weights(), synth._engine.get_weights(), strict=True):
        np.testing.assert_array_equal(a, b)
    assert int(back._global_step.numpy()) == int(synth._global_step.numpy())
    assert back._stennick is False and back.epsilon is None and back.type_overrides is None
    assert back._losses == {} and back._steps_per_epoch is None and back.n_training_epochs is None
    assert back.optimizer is not synth.optimizer and type(back.optimizer).__name__ == "Adam"

    out = back.synthesize(50)
    assert list(out.columns) == list(df.columns) and out.index.equals(pd.RangeIndex(50))
    codes = back._encode(df.iloc[:3])
    np.testing.assert_allclose(
        codes.to_numpy(), synth._encode(df.iloc[:3]).to_numpy(), rtol=1e-5, atol=1e-6
    )
    back.learn(df, num_iterations=1, verbose=0)  # learning goes on from the stored weights
    assert back.n_training_epochs == 1


def test_round_trip_of_overrides_and_privacy(frame_of, config_of):
    df = frame_of(64)
    meta = MetaExtractor.extract(df)
    overrides = [Histogram(meta=meta["children"])]
    config = config_of(stennick=True, privacy_config=PrivacyConfig(epsilon=4.0, delta=1e-3))
    synth = TessaroSynthesizer(meta, config, overrides)
    synth._engine.epsilon = 0.75
    synth._engine.privacy_history.append(
        {"sampling_probability": 0.5, "noise_multiplier": 1.0, "steps": 3}
    )
    back = TessaroSynthesizer.import_model(exported(synth))
    assert back._stennick is True and back.config.clip_gradients is None
    assert back._privacy_config == PrivacyConfig(epsilon=4.0, delta=1e-3)
    assert back.epsilon == 0.75
    assert back._engine.privacy_history == synth._engine.privacy_history
    assert type(back.optimizer).__name__ == "PrivateAdam"
    assert [type(m) for m in back.type_overrides] == [Histogram]
    assert back.type_overrides[0].to_dict() == overrides[0].to_dict()


@pytest.mark.parametrize("version", ["2.8", "2.8.0", "2.10.0", "3.0", __version__])
def test_compatible_versions(version):
    assert TessaroSynthesizer.check_model_dict_compatibility({"version": version}) is None


@pytest.mark.parametrize("version, shown", [("2.7.9", "2.7.9"), (None, "None"), ("1.0", "1.0")])
def test_incompatible_versions(version, shown):
    with pytest.raises(IncompatibleSynthesizerVersion) as error:
        TessaroSynthesizer.check_model_dict_compatibility({"version": version})
    assert str(error.value) == "Attemped to load model with version: %s. Required: >= 2.8" % shown


def test_compatibility_check_arguments():
    with pytest.raises(IncompatibleSynthesizerVersion, match="version: None"):
        TessaroSynthesizer.check_model_dict_compatibility({})
    with pytest.raises(InvalidVersion):
        TessaroSynthesizer.check_model_dict_compatibility({"version": "not a version"})
    with pytest.raises(TypeError):
        TessaroSynthesizer.check_model_dict_compatibility([("version", "2.9")])


def test_import_refuses_an_old_model_before_rebuilding(trained, monkeypatch):
    synth, _ = trained
    variables = synth._get_variables()
    variables["version"] = "2.7.9"
    buffer = io.BytesIO()
    ModelBinary.from_model_dict(variables).serialize(buffer)
    buffer.seek(0)
    rebuilt = []
    monkeypatch.setattr(TessaroSynthesizer, "_from_dict", staticmethod(rebuilt.append))
    with pytest.raises(IncompatibleSynthesizerVersion, match="2.7.9"):
        TessaroSynthesizer.import_model(buffer)
    assert rebuilt == []


def test_rebuilding_with_missing_optional_entries(trained):
    synth, _ = trained
    variables = synth._get_variables()
    for key in ("config", "stennick", "epsilon", "type_overrides", "privacy_config"):
        del variables[key]
    back = TessaroSynthesizer._from_dict(variables)
    assert back.config == TessaroConfig()
    assert back._stennick is False and back._privacy_config is None
    assert back.type_overrides is None and back.epsilon is None
    assert type(back.optimizer).__name__ == "Adam"
    assert back._get_losses() == {}


@pytest.mark.parametrize(
    "key", ["df_meta", "df_model", "df_model_shallow", "df_model_deep", "df_transformer", "engine"]
)
def test_rebuilding_needs_the_parts(trained, key):
    synth, _ = trained
    variables = synth._get_variables()
    del variables[key]
    with pytest.raises(KeyError, match=key):
        TessaroSynthesizer._from_dict(variables)


def test_rebuilding_checks_its_input(trained):
    synth, _ = trained
    variables = synth._get_variables()
    variables["config"] = None
    with pytest.raises(TypeError, match="^argument after \\*\\* must be a mapping, not NoneType$"):
        TessaroSynthesizer._from_dict(variables)
    variables = synth._get_variables()
    variables["name"] = "other"
    with pytest.raises(AssertionError):
        TessaroSynthesizer._from_dict(variables)
    with pytest.raises(TypeError):
        TessaroSynthesizer._from_dict(list(synth._get_variables().items()))


class Subclass(TessaroSynthesizer):
    pass


def test_import_through_a_subclass_gives_the_base_class(trained):
    synth, _ = trained
    assert type(Subclass.import_model(exported(synth))) is TessaroSynthesizer


def test_from_df(frame_of, config_of):
    df = frame_of(60)
    config = config_of()
    synth = Subclass.from_df(df, config=config)
    assert type(synth) is Subclass and synth.config is config
    assert list(synth.df_meta.columns) == list(df.columns) and synth.df_meta.num_rows == 60
    for kwargs in (dict(annotations=()), dict(model_overrides=())):
        with pytest.raises(TypeError):
            TessaroSynthesizer.from_df(df, **kwargs)


def test_diagnostics(trained, synth_of):
    synth, _ = trained
    diagnostics = synth.diagnostics()
    shallow, deep = list(synth._df_model_shallow), list(synth._df_model_deep)
    assert list(diagnostics) == shallow + deep
    assert [diagnostics[name]["is_deep"] for name in diagnostics] == [False] * len(shallow) + [
        True
    ] * len(deep)
    assert synth.diagnostics() == diagnostics  # asking changes nothing

    n = 100
    every_shallow = synth_of(pd.DataFrame({"word": ["w%d" % (i % 40) for i in range(n)]}))
    assert {name: d["is_deep"] for name, d in every_shallow.diagnostics().items()} == {
        "word": False
    }
