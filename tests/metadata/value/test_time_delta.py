import re

import numpy as np
import pandas as pd
import pytest

from vantelo.metadata.base import Affine, Meta, Scale
from vantelo.metadata.exceptions import MetaNotExtractedError
from vantelo.metadata.value.horlan import Horlan, TimeDelta, TimeDeltaDay

ARG_MSG = "Argument '%s' has incorrect type (expected %s, got %s)"


def arg_error(name, expected, got):
    return pytest.raises(TypeError, match="^" + re.escape(ARG_MSG % (name, expected, got)) + "$")


@pytest.mark.parametrize(
    "cls, dtype, precision",
    [
        (TimeDelta, "timedelta64[ns]", np.timedelta64(1, "ns")),
        (TimeDeltaDay, "timedelta64[D]", np.timedelta64(1, "D")),
    ],
)
def test_new_meta_has_its_resolution_and_is_not_extracted(cls, dtype, precision):
    meta = cls("d")
    assert meta.dtype == dtype
    assert meta.pd_dtype == "object"
    assert meta.precision == precision
    assert meta.precision.dtype == np.dtype(dtype)
    with pytest.raises(MetaNotExtractedError):
        _ = meta.unit_meta
    with pytest.raises(MetaNotExtractedError):
        _ = meta.categories
    assert repr(meta) == "<Scale[%s]: %s(name=d)>" % (dtype, cls.__name__)


def test_class_chain():
    assert issubclass(TimeDelta, Scale)
    assert TimeDeltaDay.__bases__ == (TimeDelta,)


@pytest.mark.parametrize("cls", [TimeDelta, TimeDeltaDay])
@pytest.mark.parametrize(
    "kwargs, error",
    [
        ({"name": None}, ("name", "str", "NoneType")),
        ({"name": "d", "nan_freq": 0}, ("nan_freq", "float", "int")),
        ({"name": "d", "nan_freq": np.float64(0.5)}, ("nan_freq", "float", "float64")),
        ({"name": "d", "num_rows": True}, ("num_rows", "int", "bool")),
        # The name is tested first.
        ({"name": 1, "nan_freq": 0}, ("name", "str", "int")),
    ],
)
def test_constructor_refuses_wrong_types(cls, kwargs, error):
    with arg_error(*error):
        cls(**kwargs)


def test_constructor_takes_all_arguments_by_position():
    inner = TimeDelta("d''")
    meta = TimeDelta("d", None, [np.timedelta64(2, "ns")], 0.5, 4, inner)
    assert meta.categories == [np.timedelta64(2, "ns")]
    assert (meta.nan_freq, meta.num_rows) == (0.5, 4)
    assert meta.unit_meta is inner


def test_extraction_over_durations_gives_a_two_level_time_delta_unit_meta():
    df = pd.DataFrame({"t": pd.to_timedelta(["3h", "1h", None, "1h", "6h"])})
    meta = TimeDelta("t").extract(df)
    hour = np.timedelta64(3600 * 10**9, "ns")
    assert meta.categories == [hour, 3 * hour, 6 * hour]
    assert meta.precision == hour
    assert meta.nan_freq == 0.2
    unit = meta.unit_meta
    assert type(unit) is TimeDelta and unit.name == "t'"
    assert unit.categories == [np.timedelta64(0, "ns"), 2 * hour, 3 * hour]
    assert unit.precision == 2 * hour
    assert type(unit.unit_meta) is TimeDelta and unit.unit_meta.name == "t''"
    assert unit.unit_meta._categories is None


def test_precision_of_categories_without_a_positive_duration_raises():
    meta = TimeDelta("t", categories=[np.timedelta64(0, "ns")])
    with pytest.raises(ValueError):
        _ = meta.precision


def test_to_dict_keys_and_rebuild():
    meta = TimeDelta("t").extract(pd.DataFrame({"t": pd.to_timedelta(["1s", "3s"])}))
    d = meta.to_dict()
    assert list(d) == [
        "name",
        "class_name",
        "num_rows",
        "children",
        "nan_freq",
        "categories",
        "unit_meta",
    ]
    assert d["class_name"] == "TimeDelta"
    assert d["unit_meta"]["class_name"] == "TimeDelta"
    assert d["unit_meta"]["unit_meta"]["unit_meta"] is None
    for root in (Meta, Scale, TimeDelta):
        rebuilt = root.from_name_and_dict("TimeDelta", d)
        assert type(rebuilt) is TimeDelta
        assert rebuilt == meta
        assert type(rebuilt.unit_meta.unit_meta) is TimeDelta


@pytest.mark.parametrize(
    "class_name, cls",
    [
        ("TimeDelta", TimeDelta),
        ("time_delta", TimeDelta),
        ("TimeDeltaDay", TimeDeltaDay),
        ("time_delta_day", TimeDeltaDay),
    ],
)
def test_registry_names(class_name, cls):
    for root in (Meta, Affine, Scale, TimeDelta):
        assert root.get_registry()[class_name] is cls
    rebuilt = Meta.from_name_and_dict(class_name, TimeDeltaDay("x").to_dict())
    assert type(rebuilt) is cls


def test_time_delta_day_registry_holds_only_itself():
    registry = TimeDeltaDay.get_registry()
    assert set(registry.values()) == {TimeDeltaDay}
    assert "time_delta" not in registry


def test_lookup_starting_at_time_delta_refuses_other_scales():
    with pytest.raises(ValueError, match=r"^Given meta Scale not found in Meta subclasses\.$"):
        TimeDelta.from_name_and_dict("Scale", Scale("x").to_dict())
    with pytest.raises(ValueError, match=r"^Given meta Horlan not found in Meta subclasses\.$"):
        TimeDelta.from_name_and_dict("Horlan", Horlan("x").to_dict())
