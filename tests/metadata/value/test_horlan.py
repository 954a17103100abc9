import locale
import pickle
import re
from collections import OrderedDict

import numpy as np
import pandas as pd
import pytest

import vantelo.metadata.value.horlan as horlan
from vantelo.common.sollack import _safe_loads
from vantelo.metadata.base import Affine, Meta
from vantelo.metadata.exceptions import MetaNotExtractedError, UnknownDateFormatError
from vantelo.metadata.value import dateformat
from vantelo.metadata.value.categorical import String
from vantelo.metadata.value.continuous import Integer
from vantelo.metadata.value.horlan import Horlan, TimeDelta, TimeDeltaDay

ARG_MSG = "Argument '%s' has incorrect type (expected %s, got %s)"
DAY = np.timedelta64(86400 * 10**9, "ns")
HORLAN_KEYS = [
    "name",
    "class_name",
    "num_rows",
    "children",
    "nan_freq",
    "categories",
    "unit_meta",
    "date_format",
]


def arg_error(name, expected, got):
    return pytest.raises(TypeError, match="^" + re.escape(ARG_MSG % (name, expected, got)) + "$")


@pytest.fixture(autouse=True)
def c_time_locale():
    """Month abbreviations and weekday names are read and written as in the C locale."""
    previous = locale.setlocale(locale.LC_TIME)
    locale.setlocale(locale.LC_TIME, "C")
    yield
    locale.setlocale(locale.LC_TIME, previous)


@pytest.fixture
def march():
    """Three dates (one repeated), a missing entry and a text that is no date."""
    return pd.DataFrame({"d": ["2021-03-04", "2021-03-01", "2021-03-04", None, "no date"]})


def ts(text):
    return pd.Timestamp(text)


# ------------------------------------------------------------------------------------------
# Construction
# ------------------------------------------------------------------------------------------


def test_module_serves_the_date_format_inference():
    assert horlan.get_date_format is dateformat.get_date_format
    assert horlan.DATE_FORMATS is dateformat.DATE_FORMATS
    assert horlan.MISSING_VALUE_FORMATS is dateformat.MISSING_VALUE_FORMATS


def test_new_meta_has_four_default_children_and_nothing_extracted():
    meta = Horlan("d")
    assert issubclass(Horlan, Affine)
    assert meta.dtype == "datetime64[ns]" and meta.pd_dtype == "object"
    assert list(meta) == ["d_dow", "d_day", "d_month", "d_year"]
    assert [type(child) for child in meta.children] == [String, Integer, Integer, Integer]
    assert meta.date_format is None
    with pytest.raises(MetaNotExtractedError, match=r"^Meta d not extracted\.$"):
        _ = meta.unit_meta
    d = meta.to_dict()
    assert list(d) == HORLAN_KEYS
    assert d["categories"] is None and d["unit_meta"] is None and d["date_format"] is None
    assert repr(meta) == "<Affine[datetime64[ns]]: Horlan(name=d)>"


def test_given_children_are_taken_as_they_are():
    assert len(Horlan("d", children=[])) == 0
    assert Horlan("d", children=[]).to_dict()["children"] is None
    only = Meta("other")
    assert Horlan("d", [only]).children == [only]


@pytest.mark.parametrize(
    "kwargs, error",
    [
        ({"name": None}, ("name", "str", "NoneType")),
        ({"name": "d", "nan_freq": 0}, ("nan_freq", "float", "int")),
        ({"name": "d", "num_rows": True}, ("num_rows", "int", "bool")),
        ({"name": "d", "num_rows": np.int64(3)}, ("num_rows", "int", "int64")),
        ({"name": "d", "date_format": b"%Y"}, ("date_format", "str", "bytes")),
        # The tests run in the order name, nan_freq, num_rows, date_format.
        ({"name": "d", "num_rows": 1.0, "date_format": 1}, ("num_rows", "int", "float")),
    ],
)
def test_constructor_refuses_wrong_types(kwargs, error):
    with arg_error(*error):
        Horlan(**kwargs)


# ------------------------------------------------------------------------------------------
# Extraction and update
# ------------------------------------------------------------------------------------------


def test_extract_with_a_given_format(march):
    before = march.copy()
    meta = Horlan("d", date_format="%Y-%m-%d")
    assert meta.extract(march) is meta
    assert meta.categories == [ts("2021-03-01"), ts("2021-03-04")]
    assert meta.nan_freq == 0.4  # the missing and the unparseable entry
    assert meta.num_rows == 5
    assert meta.date_format == "%Y-%m-%d"
    assert meta.min == ts("2021-03-01") and meta.max == ts("2021-03-04")
    unit = meta.unit_meta
    assert type(unit) is TimeDelta and unit.name == "d'"
    assert unit.categories == [np.timedelta64(0, "ns"), 3 * DAY]
    assert type(unit.unit_meta) is TimeDelta and unit.unit_meta.name == "d''"
    # The children saw the child columns of the parsed dates.
    assert meta["d_dow"].categories == ["Monday", "Thursday"]
    assert meta["d_day"].categories == [1, 4]
    assert meta["d_month"].categories == [3]
    assert meta["d_year"].categories == [2021]
    assert all(child.num_rows == 5 and child.nan_freq == 0.4 for child in meta.children)
    pd.testing.assert_frame_equal(march, before)


def test_update_merges_dates_share_and_gaps(march):
    meta = Horlan("d", date_format="%Y-%m-%d").extract(march)
    unit = meta.unit_meta
    batch = pd.DataFrame({"d": ["2021-03-02", "2021-03-04"]})
    before = batch.copy()
    assert meta.update_meta(batch) is meta
    assert meta.categories == [ts("2021-03-01"), ts("2021-03-02"), ts("2021-03-04")]
    assert meta.num_rows == 7
    assert meta.nan_freq == pytest.approx(2 / 7)
    assert meta.unit_meta is unit
    assert sorted(unit.categories) == [np.timedelta64(0, "ns"), 2 * DAY, 3 * DAY]
    assert meta["d_dow"].categories == ["Monday", "Thursday", "Tuesday"]
    assert meta["d_day"].num_rows == 7
    pd.testing.assert_frame_equal(batch, before)


@pytest.mark.parametrize(
    "column",
    [
        ["2021-03-24", "2021-03-13", None],
        pd.to_datetime(["2021-03-24", "2021-03-13", None]),
        pd.to_datetime(["2021-03-24 00:00+02:00", "2021-03-13 00:00+02:00", None]),
    ],
    ids=["texts", "date-times", "zoned"],
)
def test_minimum_and_maximum_are_numpy_date_times(column):
    meta = Horlan("d").extract(pd.DataFrame({"d": column}))
    for value in (meta.min, meta.max, *meta.categories):
        assert type(value) is np.datetime64 and value.dtype == np.dtype("M8[ns]")
    # At nanosecond resolution a numpy date-time's item() is its count of nanoseconds.
    assert meta.min.item() == ts("2021-03-13").value
    assert meta.max.item() == ts("2021-03-24").value


def test_update_keeps_numpy_date_times_and_merges_given_timestamps():
    meta = Horlan("d", categories=[ts("2021-03-13")], nan_freq=0.0, num_rows=1)
    meta.update_meta(pd.DataFrame({"d": ["2021-03-13", "2021-03-25"]}))
    assert meta.categories == [ts("2021-03-13"), ts("2021-03-25")]
    assert all(type(value) is np.datetime64 for value in meta.categories)


def test_numpy_date_times_pass_the_model_file_reader(march):
    # Model files are read by the restricted unpickler: numpy date-times must pass it.
    meta = Horlan("d", date_format="%Y-%m-%d").extract(march)
    rebuilt = Horlan.from_dict(_safe_loads(pickle.dumps(meta.to_dict(), protocol=4)))
    assert rebuilt == meta
    assert type(rebuilt.min) is np.datetime64 and rebuilt.min == meta.min


def test_format_is_inferred_from_the_raw_column(monkeypatch):
    seen = []

    def fake(sr):
        seen.append(sr.tolist())
        return "%d/%m/%Y"

    monkeypatch.setattr(horlan, "get_date_format", fake)
    df = pd.DataFrame({"d": ["20/04/2020", None]})
    meta = Horlan("d").extract(df)
    assert seen == [["20/04/2020", None]]
    assert meta.date_format == "%d/%m/%Y"
    assert meta.categories == [ts("2020-04-20")]
    # A format, once found, is never inferred again.
    meta.update_meta(pd.DataFrame({"d": ["21/04/2020"]}))
    assert len(seen) == 1


def test_mixed_column_extracts_without_a_format_and_a_later_batch_sets_one():
    mixed = pd.DataFrame({"d": ["2020-01-05", "05/01/2020", "2021-03-04 10:00", "nope", None]})
    before = mixed.copy()
    meta = Horlan("d").extract(mixed)
    assert meta.date_format is None
    # Every entry is read on its own by the parser's inference; the unreadable one is missing.
    assert meta.categories == [ts("2020-01-05"), ts("2020-05-01"), ts("2021-03-04 10:00")]
    assert meta.nan_freq == 0.4
    pd.testing.assert_frame_equal(mixed, before)
    meta.update_meta(pd.DataFrame({"d": ["2022-12-25 08:30:00"]}))
    assert meta.date_format == "%Y-%m-%d %H:%M:%S"
    assert meta.categories[-1] == ts("2022-12-25 08:30:00")
    assert len(meta.categories) == 4


def test_unknown_format_from_inference_leaves_format_unset(monkeypatch):
    def unknown(sr):
        raise UnknownDateFormatError("Unable to infer date format for column d.")

    monkeypatch.setattr(horlan, "get_date_format", unknown)
    meta = Horlan("d").extract(pd.DataFrame({"d": ["2020-01-05"]}))
    assert meta.date_format is None
    assert meta.categories == [ts("2020-01-05")]


def test_other_inference_errors_propagate(monkeypatch):
    def broken(sr):
        raise RuntimeError("boom")

    monkeypatch.setattr(horlan, "get_date_format", broken)
    with pytest.raises(RuntimeError, match="boom"):
        Horlan("d").extract(pd.DataFrame({"d": ["2020-01-05"]}))


def test_a_format_no_entry_follows_makes_every_entry_missing():
    meta = Horlan("d", date_format="%d/%m/%Y").extract(
        pd.DataFrame({"d": ["2020-01-05", "2020-01-06"]})
    )
    assert meta.categories == []
    assert meta.unit_meta.categories == []
    assert meta.nan_freq == 1.0
    assert meta.min is None


def test_frame_without_rows():
    meta = Horlan("d").extract(pd.DataFrame({"d": pd.Series([], dtype=object)}))
    assert meta.categories == [] and meta.nan_freq == 0.0 and meta.num_rows == 0
    assert meta.date_format == "%Y-%m-%d %H:%M:%S"


def test_already_parsed_column_passes_through():
    dates = pd.to_datetime(pd.Series(["2021-03-04 10:00:00", None, "2021-03-01 12:30:00"]))
    df = pd.DataFrame({"d": dates})
    meta = Horlan("d").extract(df)
    assert meta.categories == [ts("2021-03-01 12:30"), ts("2021-03-04 10:00")]
    pd.testing.assert_series_equal(df["d"], dates, check_names=False)


def test_time_zone_aware_column_keeps_its_wall_time():
    df = pd.DataFrame({"d": pd.date_range("2021-03-27 12:00", periods=3, freq="D", tz="CET")})
    meta = Horlan("d").extract(df)
    assert meta.categories == [
        ts("2021-03-27 12:00"),
        ts("2021-03-28 12:00"),
        ts("2021-03-29 12:00"),
    ]
    assert meta["d_year"].categories == [2021]
    assert meta["d_day"].categories == [27, 28, 29]


def test_entries_with_different_offsets_keep_their_wall_time():
    df = pd.DataFrame({"d": ["2020-01-05T10:20:30+01:00", "2020-01-05 08:00", None, "junk"]})
    meta = Horlan("d").extract(df)
    assert meta.date_format is None
    assert meta.categories == [ts("2020-01-05 08:00"), ts("2020-01-05 10:20:30")]
    assert meta.nan_freq == 0.5
    index = meta.create_index(df.iloc[:3])
    assert index.dtype == np.dtype("datetime64[ns]")
    assert list(index[:2]) == [ts("2020-01-05 10:20:30"), ts("2020-01-05 08:00")]


def test_second_extract_replaces_categories_and_keeps_format_and_unit_meta(march):
    meta = Horlan("d", date_format="%Y-%m-%d").extract(march)
    unit = meta.unit_meta
    meta.extract(pd.DataFrame({"d": ["2022-01-01", "2022-01-11"]}))
    assert meta.categories == [ts("2022-01-01"), ts("2022-01-11")]
    assert meta.unit_meta is unit and unit.categories == [10 * DAY]
    assert meta.nan_freq == 0.4  # a set share is kept
    assert meta.num_rows == 2


def test_update_on_a_never_extracted_meta_extracts(march):
    updated = Horlan("d").update_meta(march)
    extracted = Horlan("d").extract(march.copy())
    assert updated.to_dict() == extracted.to_dict()
    assert updated.num_rows == 5


def test_update_on_a_meta_with_categories_but_no_share_takes_the_batch_alone():
    meta = Horlan("d", categories=[ts("1999-01-01")], date_format="%Y-%m-%d")
    meta.update_meta(pd.DataFrame({"d": ["2021-03-01", "2021-03-03", None]}))
    assert meta.categories == [ts("2021-03-01"), ts("2021-03-03")]
    assert meta.unit_meta.categories == [2 * DAY]
    assert meta.nan_freq == pytest.approx(1 / 3)
    assert meta.num_rows == 3


def test_missing_column_raises_key_error_and_changes_nothing():
    meta = Horlan("d", date_format="%Y-%m-%d")
    with pytest.raises(KeyError):
        meta.extract(pd.DataFrame({"other": ["2020-01-01"]}))
    assert meta._categories is None and meta._unit_meta is None and meta.num_rows is None


def test_extract_leaves_the_callers_frame_unchanged_when_a_child_fails(march):
    class Refusing(Integer):
        def extract(self, df):
            raise RuntimeError("child failed")

    before = march.copy()
    meta = Horlan("d", children=[String("d_dow"), Refusing("d_day")], date_format="%Y-%m-%d")
    with pytest.raises(RuntimeError, match="child failed"):
        meta.extract(march)
    pd.testing.assert_frame_equal(march, before)
    assert list(march.columns) == ["d"]


def test_create_index():
    df = pd.DataFrame({"d": ["2021-03-04", "2021-03-01", "2021-03-04", None]})
    meta = Horlan("d", date_format="%Y-%m-%d")
    index = meta.create_index(df)
    assert isinstance(index, pd.DatetimeIndex)
    assert index.name == "d"
    assert list(index[:3]) == [ts("2021-03-04"), ts("2021-03-01"), ts("2021-03-04")]
    assert pd.isna(index[3])
    with pytest.raises(ValueError):
        meta.create_index(pd.DataFrame({"d": ["2021-03-04", "no date"]}))


def test_parse_date_values_returns_a_new_one_column_frame():
    df = pd.DataFrame({"x": [1, 2], "d": ["2021-03-04", "bad"]}, index=[7, 9])
    before = df.copy()
    parsed = Horlan("d", date_format="%Y-%m-%d").parse_date_values(df)
    assert list(parsed.columns) == ["d"]
    assert list(parsed.index) == [7, 9]
    assert parsed["d"].dtype == np.dtype("datetime64[ns]")
    assert parsed["d"].iloc[0] == ts("2021-03-04") and pd.isna(parsed["d"].iloc[1])
    pd.testing.assert_frame_equal(df, before)


# ------------------------------------------------------------------------------------------
# Dictionary form and registry
# ------------------------------------------------------------------------------------------


def test_round_trip_through_the_registry(march):
    meta = Horlan("d", date_format="%Y-%m-%d").extract(march)
    d = meta.to_dict()
    assert list(d) == HORLAN_KEYS
    assert d["class_name"] == "Horlan"
    assert d["date_format"] == "%Y-%m-%d"
    assert d["unit_meta"]["class_name"] == "TimeDelta"
    assert d["unit_meta"]["unit_meta"]["class_name"] == "TimeDelta"
    assert list(d["children"]) == ["d_dow", "d_day", "d_month", "d_year"]
    for rebuild in (
        lambda: Horlan.from_dict(d),
        lambda: Meta.from_name_and_dict("Horlan", d),
        lambda: Affine.from_name_and_dict("horlan", d),
    ):
        rebuilt = rebuild()
        assert type(rebuilt) is Horlan
        assert rebuilt == meta
        assert rebuilt.to_dict() == d
        assert [type(child) for child in rebuilt.children] == [String, Integer, Integer, Integer]
        assert type(rebuilt.unit_meta) is TimeDelta


def test_from_dict_defaults():
    rebuilt = Horlan.from_dict({"name": "d"})
    assert list(rebuilt) == ["d_dow", "d_day", "d_month", "d_year"]
    assert rebuilt._unit_meta is None and rebuilt.date_format is None
    assert Horlan.from_dict({"name": "d", "children": None, "unit_meta": None}) == rebuilt


def test_from_dict_rebuilds_a_day_resolution_unit_meta():
    d = Horlan("d", unit_meta=TimeDeltaDay("d'")).to_dict()
    assert type(Horlan.from_dict(d).unit_meta) is TimeDeltaDay


def test_extract_on_a_rebuilt_meta_replaces_its_categories(march):
    d = Horlan("d", categories=[ts("1999-01-01")], date_format="%Y-%m-%d").to_dict()
    meta = Horlan.from_dict(d).extract(march)
    assert meta.categories == [ts("2021-03-01"), ts("2021-03-04")]


@pytest.mark.parametrize(
    "d, error, match",
    [
        (OrderedDict(name="d"), TypeError, re.escape(ARG_MSG % ("d", "dict", "OrderedDict"))),
        (None, TypeError, re.escape(ARG_MSG % ("d", "dict", "NoneType"))),
        ({"nan_freq": 0.1}, KeyError, "name"),
        ({"name": "d", "unit_meta": {"name": "d'"}}, KeyError, "class_name"),
        (
            {"name": "d", "unit_meta": {"name": "d'", "class_name": "Scale"}},
            ValueError,
            r"^Given meta Scale not found in Meta subclasses\.$",
        ),
        (
            {"name": "d", "nan_freq": 0},
            TypeError,
            re.escape(ARG_MSG % ("nan_freq", "float", "int")),
        ),
        (
            {"name": "d", "date_format": 5},
            TypeError,
            re.escape(ARG_MSG % ("date_format", "str", "int")),
        ),
    ],
)
def test_from_dict_failures(d, error, match):
    with pytest.raises(error, match=match):
        Horlan.from_dict(d)


def test_registry_names():
    registry = Meta.get_registry()
    assert registry["Horlan"] is Horlan and registry["horlan"] is Horlan
    assert registry["time_delta_day"] is TimeDeltaDay


def test_diagnostics_drop_categories_and_unit_meta(march):
    diag = Horlan("d", date_format="%Y-%m-%d").extract(march).diagnostics()
    assert list(diag) == ["num_rows", "children", "nan_freq", "date_format", "meta_type"]
    assert diag["meta_type"] == "Horlan"


# ------------------------------------------------------------------------------------------
# Child columns
# ------------------------------------------------------------------------------------------

CHILD_COLUMNS = ["D_dow", "D_second", "D_minute", "D_hour", "D_day", "D_month", "D_year"]


def test_child_columns_of_a_date_and_its_rebuild():
    meta = Horlan("D")
    df = pd.DataFrame({"A": [1], "D": ["2020-04-20 13:45:30.25"], "B": ["x"]})
    assert meta.convert_df_for_children(df) is None
    assert list(df.columns) == ["A", "B"] + CHILD_COLUMNS
    assert df.loc[0, CHILD_COLUMNS].tolist() == ["Monday", 30, 45, 13, 20, 4, 2020]
    assert meta.revert_df_from_children(df) is None
    assert list(df.columns) == ["A", "B", "D"]
    assert df["D"].dtype == np.dtype("datetime64[ns]")
    assert df.loc[0, "D"] == ts("2020-04-20 13:45:30")  # the fraction of a second is lost


def test_child_columns_of_missing_and_unparseable_dates():
    meta = Horlan("D", date_format="%Y-%m-%d")
    df = pd.DataFrame({"D": ["2021-03-04", "bad", None]})
    meta.convert_df_for_children(df)
    assert df.loc[0, CHILD_COLUMNS].tolist() == ["Thursday", 0, 0, 0, 4, 3, 2021]
    assert df.loc[1:, CHILD_COLUMNS].isna().all().all()
    meta.revert_df_from_children(df)
    assert df["D"].iloc[0] == ts("2021-03-04")
    assert df["D"].iloc[1:].isna().all()


def test_all_missing_column():
    meta = Horlan("D")
    df = pd.DataFrame({"D": [None, None]})
    meta.convert_df_for_children(df)
    assert df[CHILD_COLUMNS].isna().all().all()
    meta.revert_df_from_children(df)
    assert df["D"].isna().all() and df["D"].dtype == np.dtype("datetime64[ns]")


def test_existing_child_named_column_is_overwritten_in_place_then_removed():
    meta = Horlan("D")
    df = pd.DataFrame({"D_day": [99], "D": ["2020-01-01"]})
    meta.convert_df_for_children(df)
    assert list(df.columns) == ["D_day"] + [c for c in CHILD_COLUMNS if c != "D_day"]
    assert df.loc[0, "D_day"] == 1
    meta.revert_df_from_children(df)
    assert list(df.columns) == ["D"]


def test_rebuild_reads_numbers_not_weekday_and_keeps_position_of_an_existing_column():
    meta = Horlan("D")
    df = pd.DataFrame({"D": ["2020-01-01", "2020-02-03"]}, index=[1, 1])
    meta.convert_df_for_children(df)
    df["D_dow"] = "Sunday"
    df.insert(0, "D", pd.NaT)
    meta.revert_df_from_children(df)
    assert list(df.columns) == ["D"]
    assert df["D"].tolist() == [ts("2020-01-01"), ts("2020-02-03")]


def test_convert_without_the_column_changes_nothing():
    df = pd.DataFrame({"A": [1]})
    with pytest.raises(KeyError):
        Horlan("D").convert_df_for_children(df)
    assert list(df.columns) == ["A"]


@pytest.mark.parametrize("missing", CHILD_COLUMNS)
def test_rebuild_with_a_child_column_missing_changes_nothing(missing):
    meta = Horlan("D")
    df = pd.DataFrame({"D": ["2020-01-01"]})
    meta.convert_df_for_children(df)
    del df[missing]
    before = df.copy()
    with pytest.raises(KeyError):
        meta.revert_df_from_children(df)
    pd.testing.assert_frame_equal(df, before)


def test_rebuild_of_an_impossible_date_changes_nothing():
    meta = Horlan("D")
    df = pd.DataFrame({"D": ["2020-01-01"]})
    meta.convert_df_for_children(df)
    df["D_month"] = 13
    before = df.copy()
    with pytest.raises(ValueError):
        meta.revert_df_from_children(df)
    pd.testing.assert_frame_equal(df, before)


def test_convert_failing_while_writing_restores_the_frame(monkeypatch):
    meta = Horlan("D")
    df = pd.DataFrame({"D_hour": [7], "D": ["2020-01-01 10:00:00"]})
    before = df.copy()

    def failing_drop(self, *args, **kwargs):
        raise MemoryError("no room")

    monkeypatch.setattr(pd.DataFrame, "drop", failing_drop)
    with pytest.raises(MemoryError):
        meta.convert_df_for_children(df)
    monkeypatch.undo()
    pd.testing.assert_frame_equal(df, before)


def test_unfold_and_fold_run_the_hooks_as_a_pair():
    meta = Horlan("D")
    df = pd.DataFrame({"A": [1], "D": ["2020-04-20 13:45:30"]})
    with meta.unfold(df) as unfolded:
        assert unfolded is df
        assert list(df.columns) == ["A"] + CHILD_COLUMNS
    assert list(df.columns) == ["A", "D"]
    meta.convert_df_for_children(df)
    with meta.fold(df) as folded:
        assert folded is df
        assert list(df.columns) == ["A", "D"]
    assert list(df.columns) == ["A"] + CHILD_COLUMNS
    assert df.loc[0, CHILD_COLUMNS].tolist() == ["Monday", 30, 45, 13, 20, 4, 2020]
