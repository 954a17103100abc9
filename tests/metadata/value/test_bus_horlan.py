import re
from collections import OrderedDict

import numpy as np
import pandas as pd
import pytest

from vantelo.metadata.base import Meta
from vantelo.metadata.value.categorical import String
from vantelo.metadata.value.continuous import Integer
from vantelo.metadata.value.horlan import BusHorlan, Horlan, TimeDelta, TimeDeltaDay

ARG_MSG = "Argument '%s' has incorrect type (expected %s, got %s)"
NOT_BUSINESS = r"^BusHorlan meta expects only business day values\.$"


def arg_error(name, expected, got):
    return pytest.raises(TypeError, match="^" + re.escape(ARG_MSG % (name, expected, got)) + "$")


def frame(*values):
    return pd.DataFrame({"d": list(values)})


def test_new_meta():
    meta = BusHorlan("d")
    assert BusHorlan.__bases__ == (Horlan,)
    assert meta.dtype == "datetime64[ns]"
    assert list(meta) == ["d_dow", "d_day", "d_month", "d_year"]
    assert [type(child) for child in meta.children] == [String, Integer, Integer, Integer]
    assert meta.hours_min is None and meta.hours_max is None
    d = meta.to_dict()
    assert list(d)[-3:] == ["date_format", "hours_min", "hours_max"]
    assert d["class_name"] == "BusHorlan"
    assert d["hours_min"] is None and d["hours_max"] is None


def test_hours_are_stored_unchecked():
    meta = BusHorlan("d", hours_min=20, hours_max=8)
    assert (meta.hours_min, meta.hours_max) == (20, 8)


def test_constructor_takes_all_arguments_by_position():
    unit = TimeDelta("d'")
    meta = BusHorlan("d", [], None, 0.5, 3, unit, "%Y-%m-%d", 9, 17)
    assert len(meta) == 0
    assert (meta.nan_freq, meta.num_rows, meta.date_format) == (0.5, 3, "%Y-%m-%d")
    assert meta.unit_meta is unit
    assert (meta.hours_min, meta.hours_max) == (9, 17)


@pytest.mark.parametrize(
    "kwargs, error",
    [
        ({"name": None}, ("name", "str", "NoneType")),
        ({"name": "d", "nan_freq": 0}, ("nan_freq", "float", "int")),
        ({"name": "d", "num_rows": False}, ("num_rows", "int", "bool")),
        ({"name": "d", "date_format": b"%Y"}, ("date_format", "str", "bytes")),
        ({"name": "d", "hours_min": 9.0}, ("hours_min", "int", "float")),
        ({"name": "d", "hours_max": True}, ("hours_max", "int", "bool")),
        ({"name": "d", "hours_max": np.int64(17)}, ("hours_max", "int", "int64")),
        # The tests run in the order name, nan_freq, num_rows, date_format, hours_min, hours_max.
        ({"name": "d", "date_format": 1, "hours_min": 1.0}, ("date_format", "str", "int")),
        ({"name": "d", "hours_min": "9", "hours_max": 1.0}, ("hours_min", "int", "str")),
    ],
)
def test_constructor_refuses_wrong_types(kwargs, error):
    with arg_error(*error):
        BusHorlan(**kwargs)


@pytest.mark.parametrize(
    "values",
    [
        ("2021-03-06 10:00",),  # a Saturday
        ("2021-03-08 10:00", "2021-03-07 23:59"),  # Monday, then a Sunday
    ],
)
def test_a_weekend_day_is_refused_and_the_frame_is_kept(values):
    df = frame(*values)
    before = df.copy()
    meta = BusHorlan("d", date_format="%Y-%m-%d %H:%M")
    with pytest.raises(ValueError, match=NOT_BUSINESS):
        meta.extract(df)
    with pytest.raises(ValueError, match=NOT_BUSINESS):
        meta.convert_df_for_children(df)
    pd.testing.assert_frame_equal(df, before)


def test_only_the_calendar_day_counts():
    meta = BusHorlan("d", date_format="%Y-%m-%d %H:%M").extract(frame("2021-03-08 23:59"))
    assert meta.categories == [pd.Timestamp("2021-03-08 23:59")]
    assert meta["d_dow"].categories == ["Monday"]


def test_missing_and_unparseable_entries_are_not_tested():
    df = frame("2021-03-08 09:00", None, "not a date", "2021-03-12 17:00")
    meta = BusHorlan("d", date_format="%Y-%m-%d %H:%M").extract(df)
    assert meta.categories == [pd.Timestamp("2021-03-08 09:00"), pd.Timestamp("2021-03-12 17:00")]
    assert meta.nan_freq == 0.5
    assert meta.num_rows == 4


def test_column_without_values_passes():
    meta = BusHorlan("d").extract(pd.DataFrame({"d": pd.Series([], dtype=object)}))
    assert meta.categories == []
    assert BusHorlan("d").extract(frame(None, None)).nan_freq == 1.0


def test_update_refuses_a_weekend_batch():
    meta = BusHorlan("d", date_format="%Y-%m-%d").extract(frame("2021-03-08"))
    with pytest.raises(ValueError, match=NOT_BUSINESS):
        meta.update_meta(frame("2021-03-13"))
    meta.update_meta(frame("2021-03-09"))
    assert meta.categories == [pd.Timestamp("2021-03-08"), pd.Timestamp("2021-03-09")]


def test_round_trip_through_the_registry():
    meta = BusHorlan("d", date_format="%Y-%m-%d", hours_min=9, hours_max=17)
    meta.extract(frame("2021-03-08", "2021-03-10", None))
    d = meta.to_dict()
    assert list(d) == [
        "name",
        "class_name",
        "num_rows",
        "children",
        "nan_freq",
        "categories",
        "unit_meta",
        "date_format",
        "hours_min",
        "hours_max",
    ]
    assert (d["hours_min"], d["hours_max"]) == (9, 17)
    for rebuilt in (
        BusHorlan.from_dict(d),
        Meta.from_name_and_dict("BusHorlan", d),
        Horlan.from_name_and_dict("bus_horlan", d),
    ):
        assert type(rebuilt) is BusHorlan
        assert rebuilt == meta
        assert rebuilt.to_dict() == d
        assert type(rebuilt.unit_meta) is TimeDelta


def test_from_dict_of_a_horlan_dictionary():
    rebuilt = BusHorlan.from_dict(Horlan("d", date_format="%Y-%m-%d").to_dict())
    assert type(rebuilt) is BusHorlan
    assert rebuilt.hours_min is None and rebuilt.hours_max is None
    assert rebuilt.date_format == "%Y-%m-%d"
    assert list(rebuilt) == ["d_dow", "d_day", "d_month", "d_year"]


def test_from_dict_defaults_and_day_unit_meta():
    rebuilt = BusHorlan.from_dict({"name": "d", "children": None, "unit_meta": None})
    assert list(rebuilt) == ["d_dow", "d_day", "d_month", "d_year"]
    assert rebuilt._unit_meta is None
    d = BusHorlan("d", unit_meta=TimeDeltaDay("d'")).to_dict()
    assert type(BusHorlan.from_dict(d).unit_meta) is TimeDeltaDay


@pytest.mark.parametrize(
    "d, error, match",
    [
        (OrderedDict(name="d"), TypeError, re.escape(ARG_MSG % ("d", "dict", "OrderedDict"))),
        ({}, KeyError, "name"),
        ({"name": "d", "unit_meta": {"name": "d'"}}, KeyError, "class_name"),
        (
            {"name": "d", "unit_meta": {"name": "d'", "class_name": "Integer"}},
            ValueError,
            r"^Given meta Integer not found in Meta subclasses\.$",
        ),
        (
            {"name": "d", "nan_freq": 0},
            TypeError,
            re.escape(ARG_MSG % ("nan_freq", "float", "int")),
        ),
        (
            {"name": "d", "hours_min": 9.5},
            TypeError,
            re.escape(ARG_MSG % ("hours_min", "int", "float")),
        ),
    ],
)
def test_from_dict_failures(d, error, match):
    with pytest.raises(error, match=match):
        BusHorlan.from_dict(d)
