"""Tests of the configuration records' rebuilding from stored entries."""

from collections import OrderedDict
from types import MappingProxyType

import pytest

from vantelo.config import AddressLabels, PersonModelConfig, record_from_entries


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
