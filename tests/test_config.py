"""Tests of the configuration records' rebuilding from stored entries."""

import dataclasses
import io
from collections import OrderedDict
from types import MappingProxyType

import numpy as np
import pytest

from vantelo.config import (
    AddressLabels,
    DeepStateConfig,
    MetaTransformerConfig,
    ModelBuilderConfig,
    PersonModelConfig,
    ValueFactoryConfig,
    record_from_entries,
)


@pytest.mark.parametrize(
    "entries",
    [
        {"city": "c", "street": "s"},
        OrderedDict(city="c", street="s"),
        MappingProxyType({"city": "c", "street": "s"}),
    ],
    ids=["dict", "OrderedDict", "mapping-proxy"],
)
def test_a_record_from_a_mapping(entries):
    assert record_from_entries(AddressLabels, entries) == AddressLabels(city="c", street="s")


def test_no_entries_give_the_defaults():
    assert record_from_entries(PersonModelConfig, {}) == PersonModelConfig()


@pytest.mark.parametrize(
    "entries, type_name", [(None, "NoneType"), ([("city", "c")], "list"), ("city", "str")]
)
def test_entries_that_are_not_a_mapping(entries, type_name):
    with pytest.raises(TypeError) as raised:
        record_from_entries(AddressLabels, entries)
    # The interpreter's text for a bad ** argument, without the record's name in front.
    assert str(raised.value) == "argument after ** must be a mapping, not " + type_name


def test_unknown_fields_are_the_record_s_own_error():
    with pytest.raises(TypeError, match="unexpected keyword argument 'town'"):
        record_from_entries(AddressLabels, {"town": "t"})


class TestDeepStateConfig:
    def test_defaults_are_valid_and_mutable(self):
        config = DeepStateConfig()
        assert config.capacity >= 2 and 0.0 <= config.dropout_rate < 1.0
        config.value_factory_config.dates_as_continuous = True
        config.meta_transformer_config.continuous_only_dates = True
        assert config

    def test_rebuilt_from_its_asdict_form(self):
        config = DeepStateConfig(capacity=9, dropout_rate=0.25, batch_size=4)
        config.value_factory_config.dates_as_continuous = True
        entries = dataclasses.asdict(config)
        rebuilt = record_from_entries(DeepStateConfig, entries)
        assert rebuilt == config
        assert type(rebuilt.value_factory_config) is ValueFactoryConfig
        assert type(rebuilt.meta_transformer_config) is MetaTransformerConfig
        assert type(rebuilt.model_builder_config) is ModelBuilderConfig

    @pytest.mark.parametrize(
        "entries, error",
        [
            ({"capacity": 1}, ValueError),
            ({"capacity": 0}, ValueError),
            ({"capacity": True}, TypeError),
            ({"capacity": 8.0}, TypeError),
            ({"dropout_rate": 1.0}, ValueError),
            ({"dropout_rate": -0.1}, ValueError),
            ({"dropout_rate": "0.1"}, TypeError),
            ({"batch_size": 0}, ValueError),
            ({"latent_size": np.int64(4)}, TypeError),
            ({"learning_rate": 0.0}, ValueError),
            ({"regularization_weight": -1.0}, ValueError),
        ],
    )
    def test_bad_settings_are_refused(self, entries, error):
        with pytest.raises(error, match=next(iter(entries))):
            DeepStateConfig(**entries)

    @pytest.mark.parametrize(
        "entries", [{"capacity": 2}, {"dropout_rate": 0}, {"dropout_rate": 0.99}]
    )
    def test_boundary_settings_are_accepted(self, entries):
        DeepStateConfig(**entries)

    def test_survives_the_model_file(self):
        from vantelo.common.sollack import ModelBinary

        config = DeepStateConfig(capacity=12, codes=7)
        config.meta_transformer_config.continuous_only_dates = True
        binary = ModelBinary.from_model_dict({"config": config})
        stream = io.BytesIO()
        binary.serialize(stream)
        read = ModelBinary.from_file_or_path(io.BytesIO(stream.getvalue())).get_model_dict()
        assert type(read["config"]) is DeepStateConfig
        assert read["config"] == config
