"""The date-shift mask: settings, dictionary form, format inference, the five modes, and a
frame left as given when shifting fails."""

import datetime
import warnings

import numpy as np
import pandas as pd
import pytest

from tests.privacy.masking._shifts import DAY, shifts_in_days
from vantelo.metadata.exceptions import UnknownDateFormatError
from vantelo.metadata.value.horlan import Horlan
from vantelo.privacy.masking import DateShiftMask
from vantelo.transformer.base import Transformer


@pytest.fixture
def dates() -> pd.DataFrame:
    """600 distinct dates a week or more apart, a few missing, two entities."""
    values = pd.Series(pd.date_range("2020-01-01 07:30", periods=600, freq="7D"))
    values[[5, 300]] = pd.NaT
    return pd.DataFrame({"d": values, "who": np.arange(600) % 2, "other": np.arange(600)})


# -- construction and dictionary form ----------------------------------------------------------


@pytest.mark.parametrize(
    "kwargs, message",
    [
        ({"name": None}, "Argument 'name' has incorrect type (expected str, got NoneType)"),
        (
            {"upper_bound": 5.0},
            "Argument 'upper_bound' has incorrect type (expected int, got float)",
        ),
        (
            {"upper_bound": True},
            "Argument 'upper_bound' has incorrect type (expected int, got bool)",
        ),
        ({"lower_bound": np.int64(1)}, "(expected int, got int64)"),
        ({"entity_col": 1}, "Argument 'entity_col' has incorrect type (expected str, got int)"),
        (
            {"date_format": b"%Y"},
            "Argument 'date_format' has incorrect type (expected str, got bytes)",
        ),
        # The first failing argument in declared order is the one reported.
        ({"name": 1, "upper_bound": 1.0}, "Argument 'name'"),
        ({"upper_bound": "5", "lower_bound": "0", "entity_col": 2}, "Argument 'upper_bound'"),
    ],
)
def test_constructor_rejects_wrong_types(kwargs, message):
    kwargs = {"name": "d", **kwargs}
    with pytest.raises(TypeError) as info:
        DateShiftMask(**kwargs)
    assert message in str(info.value)


@pytest.mark.parametrize(
    "maintain_diff, maintain_order, stored_order",
    [(True, False, True), (False, False, False), (False, True, True), (1, 0, 1)],
)
def test_maintain_diff_implies_maintain_order(maintain_diff, maintain_order, stored_order):
    mask = DateShiftMask("d", maintain_diff=maintain_diff, maintain_order=maintain_order)
    assert mask.maintain_order == stored_order
    assert mask.to_dict()["maintain_order"] == stored_order


@pytest.mark.parametrize(
    "upper_bound, lower_bound, stored",
    [(None, None, (5, 0)), (0, 0, (0, 0)), (0, None, (0, 0)), (-2, 5, (-2, 5)), (7, -3, (7, -3))],
)
def test_bounds_take_defaults_only_when_absent(upper_bound, lower_bound, stored):
    # An explicit upper bound of 0 is kept: it is not replaced by the default 5.
    mask = DateShiftMask("d", upper_bound=upper_bound, lower_bound=lower_bound)
    assert (mask.upper_bound, mask.lower_bound) == stored


def test_explicit_upper_bound_zero_never_moves_forward():
    df = pd.DataFrame({"d": pd.date_range("2021-01-01", periods=200, freq="D")})
    before = df["d"].copy()
    DateShiftMask("d", upper_bound=0, lower_bound=3, maintain_order=False).transform(df)
    shifts = shifts_in_days(before, df["d"])
    assert shifts.max() <= 0 and shifts.min() >= -3


def test_positional_arguments_follow_the_declared_order():
    mask = DateShiftMask("d", 9, 2, True, False, "who", "%Y")
    assert mask.to_dict() == {
        "__class__": "DateShiftMask",
        "name": "d",
        "maintain_order": True,
        "maintain_diff": True,
        "entity_col": "who",
        "upper_bound": 9,
        "lower_bound": 2,
        "date_format": "%Y",
    }


def test_from_dict_defaults_and_key_order():
    mask = DateShiftMask.from_dict({"name": "d"})
    d = mask.to_dict()
    assert list(d) == [
        "__class__",
        "name",
        "maintain_order",
        "maintain_diff",
        "entity_col",
        "upper_bound",
        "lower_bound",
        "date_format",
    ]
    assert d == {
        "__class__": "DateShiftMask",
        "name": "d",
        "maintain_order": True,
        "maintain_diff": False,
        "entity_col": None,
        "upper_bound": 5,
        "lower_bound": 0,
        "date_format": None,
    }
    assert not mask.is_fitted()


def test_from_dict_round_trip_keeps_the_inferred_format_and_ignores_class():
    df = pd.DataFrame({"d": ["2021-03-04", "2021-03-25"]})
    mask = DateShiftMask("d", upper_bound=3, entity_col="e").fit(df)
    stored = mask.to_dict()
    stored["__class__"] = "SomethingElse"
    back = DateShiftMask.from_dict(stored)
    assert type(back) is DateShiftMask and back.to_dict() == {
        **stored,
        "__class__": "DateShiftMask",
    }
    assert back.date_format == "%Y-%m-%d" and not back.is_fitted()


@pytest.mark.parametrize(
    "entry, error",
    [
        ({"upper_bound": 5}, KeyError),
        ({"name": "d", "upper_bound": 7.0}, TypeError),
        ({"name": "d", "lower_bound": "1"}, TypeError),
        ({"name": 3}, TypeError),
    ],
)
def test_from_dict_rejects(entry, error):
    with pytest.raises(error):
        DateShiftMask.from_dict(entry)


def test_rebuilt_by_the_transformer_registry():
    mask = Transformer.from_dict(DateShiftMask("d", upper_bound=2).to_dict())
    assert type(mask) is DateShiftMask and mask.upper_bound == 2


def test_from_meta_reads_only_the_name():
    mask = DateShiftMask.from_meta(Horlan("visit", date_format="%d/%m/%Y"))
    assert mask.name == "visit" and mask.date_format is None and mask.upper_bound == 5
    with pytest.raises(TypeError):
        DateShiftMask.from_meta(Horlan("visit"), 3)


def test_repr_quotes_the_name():
    assert repr(DateShiftMask("visit date")) == 'DateShiftMask(name="visit date")'

    class Later(DateShiftMask):
        pass

    assert repr(Later("v")) == 'Later(name="v")'


# -- fit --------------------------------------------------------------------------------------


def test_fit_infers_the_format_once():
    df = pd.DataFrame({"d": ["25/03/2021", "04/03/2021", None]})
    before = df.copy()
    mask = DateShiftMask("d")
    assert mask.fit(df) is mask and mask.is_fitted()
    assert mask.date_format == "%d/%m/%Y"
    pd.testing.assert_frame_equal(df, before)
    mask.fit(pd.DataFrame({"d": ["2021-03-04"]}))
    assert mask.date_format == "%d/%m/%Y"


def _date_time_objects(*stamps):
    return pd.Series(list(stamps), dtype=object)


@pytest.mark.parametrize(
    "column",
    [
        pd.Series(pd.to_datetime(["2021-03-04 10:00"])),
        pd.Series(pd.to_datetime(["2021-03-04 10:00", None]).tz_localize("Asia/Tokyo")),
        _date_time_objects(
            pd.Timestamp("2021-03-04 10:00", tz="Europe/Berlin"),
            pd.Timestamp("2021-03-05 11:30", tz="UTC"),
            None,
        ),
        _date_time_objects(datetime.datetime(2021, 3, 4, 10, 0, 0, 250), pd.NaT),
        _date_time_objects(np.datetime64("2021-03-04T10:00:00.5")),
    ],
    ids=["date-times", "zoned", "objects of two zones", "objects with microseconds", "numpy"],
)
def test_fit_on_date_times_gives_the_full_format(column):
    # Objects of several zones once failed to fit ("Unable to infer date format for column
    # d."), and plain date-time objects with microseconds took "%Y-%d-%m %H:%M:%S.%f".
    df = pd.DataFrame({"d": column})
    mask = DateShiftMask("d", upper_bound=2, lower_bound=2).fit(df)
    assert mask.date_format == "%Y-%m-%d %H:%M:%S"
    before = [pd.Timestamp(v) if not pd.isna(v) else None for v in column.tolist()]
    mask.transform(df)
    for value, after in zip(before, df["d"].tolist(), strict=True):
        if value is None:
            assert pd.isna(after)
            continue
        assert after.tz == value.tz and after.time() == value.time()
        assert abs((after.tz_localize(None) - value.tz_localize(None)).days) <= 2


def test_fit_with_a_given_format_does_not_infer():
    mask = DateShiftMask("d", date_format="%Y")
    mask.fit(pd.DataFrame({"d": ["no date at all"]}))
    assert mask.date_format == "%Y"


def test_fit_failures_leave_the_mask_unfitted():
    mask = DateShiftMask("d")
    with pytest.raises(
        UnknownDateFormatError, match=r"^Unable to infer date format for column d\.$"
    ):
        mask.fit(pd.DataFrame({"d": ["no date at all"]}))
    assert mask.date_format is None and not mask.is_fitted()
    with pytest.raises(KeyError):
        mask.fit(pd.DataFrame({"x": ["2021-03-04"]}))


# -- the shifts -------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "upper_bound, lower_bound, low, high",
    [(None, None, 0, 5), (5, 5, -5, 5), (5, -2, 2, 5), (-2, 5, -5, -2)],
)
@pytest.mark.parametrize("maintain_order", [True, False])
def test_shifts_lie_between_the_bounds_both_ends_reached(
    dates, upper_bound, lower_bound, low, high, maintain_order
):
    # Keeping order, the column moves by one shift: both ends are reached over many runs.
    before = dates["d"].copy()
    mask = DateShiftMask(
        "d", upper_bound=upper_bound, lower_bound=lower_bound, maintain_order=maintain_order
    )
    runs = 200 if maintain_order else 1
    shifts = []
    for _ in range(runs):
        frame = dates.copy()
        assert mask.transform(frame) is frame
        assert frame["d"].isna().tolist() == before.isna().tolist()
        shifts.append(shifts_in_days(before, frame["d"]).dropna())
    shifts = pd.concat(shifts)
    assert shifts.min() == low and shifts.max() == high


def test_one_shift_for_the_column_keeps_intervals_and_rows(dates):
    dates.index = np.arange(600)[::-1] * 3
    before = dates.copy()
    DateShiftMask("d", maintain_diff=True).transform(dates)
    shifts = shifts_in_days(before["d"], dates["d"]).dropna()
    assert shifts.nunique() == 1 and 0 <= shifts.iloc[0] <= 5
    assert dates.index.equals(before.index)
    pd.testing.assert_frame_equal(dates[["who", "other"]], before[["who", "other"]])


def test_one_shift_per_entity(dates):
    dates["who"] = np.arange(600) % 60
    before = dates["d"].copy()
    DateShiftMask("d", maintain_diff=True, entity_col="who").transform(dates)
    per_entity = shifts_in_days(before, dates["d"]).groupby(dates["who"]).nunique()
    assert (per_entity == 1).all()
    overall = shifts_in_days(before, dates["d"]).dropna()
    assert overall.nunique() > 1  # 60 independent draws from six values


@pytest.mark.parametrize(
    "kwargs",
    [{"entity_col": "who", "maintain_order": False}, {"entity_col": "who"}, {}],
    ids=["entities, order flag off", "entities", "column"],
)
def test_order_kept(dates, kwargs):
    # Dates a week apart and dates inside one day, shuffled.
    extra = pd.Series(pd.to_datetime(["2020-01-01 08:00", "2020-01-01 20:00"] * 20))
    frame = pd.DataFrame({"d": pd.concat([dates["d"], extra], ignore_index=True)})
    frame["who"] = np.arange(len(frame)) % 3
    frame = frame.sample(frac=1.0, random_state=1)
    before = frame.copy()
    DateShiftMask("d", upper_bound=30, **kwargs).transform(frame)
    groups = frame.groupby("who") if "entity_col" in kwargs else [(0, frame)]
    for key, group in groups:
        original = before.loc[group.index, "d"]
        order = np.argsort(original.to_numpy(), kind="stable")
        kept = group["d"].to_numpy()[order]
        present = ~pd.isna(kept)
        assert (np.diff(kept[present]) >= np.timedelta64(0)).all(), key
        days = original.to_numpy()[order][present]
        apart = np.diff(days) >= np.timedelta64(1, "D")
        assert (np.diff(kept[present])[apart] >= np.timedelta64(1, "D")).all()
    assert frame["d"].isna().equals(before["d"].isna())


@pytest.mark.parametrize("entity_col", [None, "who"])
def test_order_mode_properties_of_near_dates(entity_col):
    # 1 and 2 January stay at least a day apart; 08:00 never gets a smaller shift than 20:00's.
    df = pd.DataFrame(
        {
            "d": pd.to_datetime(["2021-01-02", "2021-01-01"] * 200),
            "t": pd.to_datetime(["2021-01-01 20:00", "2021-01-01 08:00"] * 200),
            "who": np.repeat(np.arange(200), 2),
        }
    )
    before = df.copy()
    for _ in range(5):
        frame = before.copy()
        DateShiftMask("d", entity_col=entity_col).transform(frame)
        DateShiftMask("t", entity_col=entity_col).transform(frame)
        later, earlier = frame["d"].iloc[0::2].to_numpy(), frame["d"].iloc[1::2].to_numpy()
        assert (later - earlier >= np.timedelta64(1, "D")).all()
        shifts = (frame["t"] - before["t"]).to_numpy()
        assert (shifts[0::2] >= shifts[1::2]).all()


@pytest.mark.parametrize(
    "kwargs",
    [
        {"maintain_diff": True, "entity_col": "who"},
        {"maintain_diff": True},
        {"entity_col": "who"},
        {},
        {"maintain_order": False},
    ],
)
def test_missing_values_stay_missing(kwargs):
    df = pd.DataFrame(
        {"d": ["2021-03-04", None, "2021-03-06", np.nan], "who": ["a", "a", "b", "b"]}
    )
    DateShiftMask("d", **kwargs).transform(df)
    assert df["d"].isna().tolist() == [False, True, False, True]
    assert df["d"].dtype.kind == "M"


def test_text_column_comes_back_as_date_times_time_kept():
    df = pd.DataFrame({"d": ["2021-03-04 13:45:10"]})
    DateShiftMask("d").transform(df)
    value = df["d"].iloc[0]
    assert isinstance(value, pd.Timestamp)
    assert value.time() == pd.Timestamp("2021-03-04 13:45:10").time()
    assert pd.Timestamp("2021-03-04") <= value.normalize() <= pd.Timestamp("2021-03-09")


def test_date_format_reads_day_first_text():
    # Without the format, "04/03/2021" reads as 3 April and "25/03/2021" then fails to parse.
    df = pd.DataFrame({"d": ["04/03/2021", "25/03/2021"]})
    mask = DateShiftMask("d", upper_bound=2).fit(df)
    mask.transform(df)
    assert pd.Timestamp("2021-03-04") <= df["d"].iloc[0] <= pd.Timestamp("2021-03-06")
    assert pd.Timestamp("2021-03-25") <= df["d"].iloc[1] <= pd.Timestamp("2021-03-27")


@pytest.mark.parametrize("maintain_diff", [True, False])
def test_rows_of_a_missing_entity_are_shifted_together(maintain_diff):
    df = pd.DataFrame(
        {
            "d": pd.to_datetime(["2021-01-01", "2021-01-05", "2021-01-02", "2021-01-09"]),
            "who": ["a", None, "a", np.nan],
        }
    )
    before = df["d"].copy()
    DateShiftMask("d", maintain_diff=maintain_diff, entity_col="who").transform(df)
    assert df["d"].notna().all()
    shifts = shifts_in_days(before, df["d"])
    assert shifts.between(0, 5).all()
    if maintain_diff:
        assert shifts.iloc[1] == shifts.iloc[3]
    else:
        assert df["d"].iloc[3] - df["d"].iloc[1] >= DAY


def test_time_zone_and_unit_are_kept():
    zoned = pd.DataFrame(
        {"d": pd.date_range("2021-03-27", periods=4, freq="D", tz="Europe/Berlin")}
    )
    before = zoned["d"].copy()
    DateShiftMask("d", maintain_diff=True).transform(zoned)
    assert zoned["d"].dtype == before.dtype
    # One whole number of days on the zone's clock (across the change to summer time, a day
    # of 23 hours); the local midnights stay midnights.
    delta = zoned["d"].dt.tz_localize(None) - before.dt.tz_localize(None)
    assert delta.nunique() == 1 and delta.iloc[0] % DAY == pd.Timedelta(0)
    assert (zoned["d"].dt.hour == 0).all()

    seconds = pd.DataFrame({"d": pd.Series(pd.to_datetime(["2021-01-01"])).astype("M8[s]")})
    DateShiftMask("d").transform(seconds)
    assert seconds["d"].dtype == np.dtype("M8[s]")


def _local_midnights(tz: str) -> pd.Series:
    """Midnights and noons on both sides of the two changes of summer time of 2021, a few
    missing."""
    days = pd.date_range("2021-03-10", "2021-04-10", freq="D").append(
        pd.date_range("2021-10-20", "2021-11-20", freq="D")
    )
    values = pd.Series(days.append(days + pd.Timedelta(hours=12))).dt.tz_localize(tz)
    values[[3, 40]] = pd.NaT
    return values


@pytest.mark.parametrize("tz", ["Europe/Berlin", "America/New_York", "Australia/Sydney"])
@pytest.mark.parametrize(
    "kwargs",
    [
        {"maintain_order": False},
        {},
        {"maintain_diff": True},
        {"entity_col": "who"},
        {"entity_col": "who", "maintain_diff": True},
    ],
)
def test_zoned_dates_move_whole_days_on_their_own_clock(tz, kwargs):
    before = _local_midnights(tz)
    df = pd.DataFrame({"d": before.copy(), "who": np.arange(len(before)) % 3})
    DateShiftMask("d", upper_bound=10, lower_bound=10, **kwargs).transform(df)
    after = df["d"]
    assert after.dtype == before.dtype
    assert after.isna().equals(before.isna())
    # The local time of day stays: no midnight comes back at 23:00 or 01:00.
    assert after.dt.hour.dropna().equals(before.dt.hour.dropna())
    assert after.dt.minute.dropna().eq(0).all()
    days = shifts_in_days(before.dt.tz_localize(None), after.dt.tz_localize(None)).dropna()
    assert days.between(-10, 10).all()
    if kwargs.get("maintain_order", True):  # one shift for the column, or for each entity
        groups = df["who"] if "entity_col" in kwargs else np.zeros(len(df), dtype=int)
        assert (days.groupby(groups[days.index]).nunique() == 1).all()
    else:
        assert days.nunique() > 1


@pytest.mark.parametrize(
    "stamp, bounds, expected",
    [
        # Into the hour skipped in spring: the first time after the gap.
        ("2021-03-27 02:30+01:00", (1, -1), "2021-03-28 03:00+02:00"),
        # Into the hour repeated in autumn: the reading with the original's offset.
        ("2021-10-30 02:30+02:00", (1, -1), "2021-10-31 02:30+02:00"),
        ("2020-10-26 02:30+01:00", (370, -370), "2021-10-31 02:30+01:00"),
        # Within the repeated hour, zero days give back the very same instant.
        ("2021-10-31 02:30+02:00", (0, 0), "2021-10-31 02:30+02:00"),
        ("2021-10-31 02:30+01:00", (0, 0), "2021-10-31 02:30+01:00"),
    ],
)
@pytest.mark.parametrize("kwargs", [{"maintain_order": False}, {}, {"maintain_diff": True}])
def test_local_times_the_zone_skips_or_repeats(stamp, bounds, expected, kwargs):
    value = pd.Timestamp(stamp).tz_convert("Europe/Berlin")
    df = pd.DataFrame({"d": pd.Series([value, pd.NaT], dtype="datetime64[ns, Europe/Berlin]")})
    DateShiftMask("d", upper_bound=bounds[0], lower_bound=bounds[1], **kwargs).transform(df)
    assert df["d"].iloc[0] == pd.Timestamp(expected)
    assert df["d"].iloc[0].utcoffset() == pd.Timestamp(expected).utcoffset()
    assert pd.isna(df["d"].iloc[1])


def test_date_times_of_several_zones_each_move_on_their_own_clock():
    stamps = [
        pd.Timestamp("2021-03-27 00:00", tz="Europe/Paris"),
        pd.Timestamp("2021-10-30 00:00", tz="America/New_York"),
        pd.Timestamp("2021-10-30 00:00", tz="UTC"),
        None,
    ]
    df = pd.DataFrame({"d": pd.Series(stamps, dtype=object)})
    DateShiftMask("d", upper_bound=3, lower_bound=-3, maintain_order=False).transform(df)
    for before, after in zip(stamps[:3], df["d"].iloc[:3], strict=True):
        assert str(after.tz) == str(before.tz) and after.hour == 0 and after.minute == 0
        assert 3 <= (after.tz_localize(None) - before.tz_localize(None)).days <= 3
    assert pd.isna(df["d"].iloc[3])


def test_dates_with_and_without_a_zone_are_refused_by_name():
    df = pd.DataFrame(
        {"visit": pd.Series([pd.Timestamp("2021-01-01", tz="UTC"), pd.Timestamp("2021-06-01")])}
    )
    before = df.copy()
    with pytest.raises(ValueError, match="^Column 'visit' mixes date-times with a time zone"):
        DateShiftMask("visit").transform(df)
    pd.testing.assert_frame_equal(df, before)


def test_date_times_of_several_offsets_keep_each_offset():
    df = pd.DataFrame({"d": ["2021-01-01 10:00+00:00", "2021-01-01 10:00+09:00"]})
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", FutureWarning)
        DateShiftMask("d", upper_bound=1, lower_bound=1, maintain_order=False).transform(df)
    for text, after in zip(["+00:00", "+09:00"], df["d"], strict=True):
        before = pd.Timestamp("2021-01-01 10:00" + text)
        assert after.utcoffset() == before.utcoffset() and after.hour == 10
        assert (after - before) in (-DAY, pd.Timedelta(0), DAY)


@pytest.mark.parametrize(
    "kwargs, draws",
    [
        ({"maintain_order": True}, False),
        ({"maintain_order": False}, False),
        ({"maintain_diff": True}, True),
    ],
)
def test_frame_without_rows(kwargs, draws):
    df = pd.DataFrame({"d": pd.Series([], dtype="datetime64[ns]")})
    assert len(DateShiftMask("d", **kwargs).transform(df)) == 0
    empty_interval = DateShiftMask("d", upper_bound=5, lower_bound=-6, **kwargs)
    if draws:
        with pytest.raises(IndexError):
            empty_interval.transform(df)
    else:
        assert len(empty_interval.transform(df)) == 0


# -- failures leave the frame as given ----------------------------------------------------------


@pytest.mark.parametrize(
    "kwargs",
    [
        {"maintain_diff": True, "entity_col": "who"},
        {"maintain_diff": True},
        {"entity_col": "who"},
        {},
        {"maintain_order": False},
    ],
)
def test_empty_interval_raises_and_leaves_the_frame(kwargs):
    df = pd.DataFrame({"d": ["2021-03-04", "2021-03-05"], "who": ["a", "b"]})
    before = df.copy()
    mask = DateShiftMask("d", upper_bound=5, lower_bound=-6, **kwargs)
    with pytest.raises(IndexError, match="^Cannot choose from an empty sequence$"):
        mask.transform(df)
    pd.testing.assert_frame_equal(df, before)  # still text, not converted


@pytest.mark.parametrize(
    "frame, kwargs, error",
    [
        ({"d": ["2021-03-04", "not a date"]}, {}, ValueError),
        ({"x": ["2021-03-04"]}, {}, KeyError),
        ({"d": ["2021-03-04"]}, {"entity_col": "who"}, KeyError),
        ({"d": ["2262-04-10"]}, {"upper_bound": 5, "lower_bound": -5}, OverflowError),
    ],
)
def test_failures_leave_the_frame(frame, kwargs, error):
    df = pd.DataFrame(frame)
    before = df.copy()
    with pytest.raises(error):
        DateShiftMask("d", **kwargs).transform(df)
    pd.testing.assert_frame_equal(df, before)


def test_transform_without_fit_and_fresh_draws_each_time(dates):
    mask = DateShiftMask("d", maintain_order=False)
    first = mask.transform(dates.copy())["d"]
    second = mask.transform(dates.copy())["d"]
    assert not first.equals(second)
    assert not mask.is_fitted()


def test_entity_column_reaches_the_mask_inside_a_frame_transformer():
    from vantelo.metadata import DataFrameMeta
    from vantelo.privacy.masking import IdentityMask
    from vantelo.transformer.data_frame import DataFrameTransformer

    df = pd.DataFrame(
        {
            "who": ["a", "b", "a", "b"],
            "d": pd.to_datetime(["2021-01-01", "2021-02-01", "2021-01-03", "2021-02-09"]),
            "x": [1, 2, 3, 4],
        }
    )
    mask = DateShiftMask("d", maintain_diff=True, entity_col="who")
    assert mask.in_columns == ["d", "who"] and mask.out_columns == ["d", "who"]
    transformer = DataFrameTransformer(
        meta=DataFrameMeta(name="m", columns=df.columns),
        transformers=[IdentityMask(name="who"), mask, IdentityMask(name="x")],
    )
    out = transformer.fit(df).transform(df)
    assert list(out.columns) == ["who", "d", "x"]
    assert out["who"].tolist() == df["who"].tolist()
    gaps = out["d"] - df["d"]
    assert gaps.iloc[0] == gaps.iloc[2] and gaps.iloc[1] == gaps.iloc[3]
    assert DateShiftMask("d").in_columns == ["d"]


@pytest.mark.parametrize("maintain_order", [True, False])
def test_shift_routine_of_one_frame(maintain_order):
    days = pd.to_datetime(["2021-01-05", "2021-01-01", "2021-01-02", None])
    df = pd.DataFrame({"d": days.strftime("%Y-%m-%d")}, index=[9, 4, 7, 1])
    mask = DateShiftMask("d", upper_bound=20, maintain_order=maintain_order)
    out = mask._shift_by_bound(df)
    assert out is not df and out.index.tolist() == [9, 4, 7, 1]
    assert df["d"].dtype.kind == "M"  # the frame given keeps the conversion only
    assert df["d"].iloc[:3].tolist() == list(days[:3])
    shifted = out["d"]
    assert shifted[4] + DAY <= shifted[7] and shifted[7] + DAY <= shifted[9]  # order kept
    assert pd.isna(shifted[1])

    together = DateShiftMask("d", maintain_diff=True)
    frame = pd.DataFrame({"d": days})
    assert together._shift_by_bound(frame) is frame
    assert (frame["d"] - pd.Series(days)).dropna().nunique() == 1


@pytest.mark.parametrize(
    "values, date_format, read",
    [
        ([20210105, 20210106], "%Y%m%d", ["2021-01-05", "2021-01-06"]),
        ([20210105.0, np.nan], "%Y%m%d", ["2021-01-05", None]),
        (pd.array([202101051230, None], dtype="Int64"), "%Y%m%d%H%M", ["2021-01-05 12:30", None]),
        ([1609459200, 1609545600], None, None),
        (pd.Series([pd.Timestamp("2021-01-01"), 5], dtype=object), None, None),
    ],
    ids=["yyyymmdd", "yyyymmdd with a missing value", "nullable integers", "epoch", "mixed"],
)
@pytest.mark.parametrize("kwargs", [{}, {"maintain_diff": True}, {"maintain_order": False}])
def test_numbers_are_refused_without_a_format_and_read_with_one(values, date_format, read, kwargs):
    # Read without a format, 20210105 came back as 1970-01-01 00:00:00.020210105.
    df = pd.DataFrame({"d": values, "who": ["a", "b"]})
    before = df.copy()
    with pytest.raises(ValueError, match="^Column 'd' holds numbers, not dates: give a date_f"):
        DateShiftMask("d", **kwargs).transform(df)
    pd.testing.assert_frame_equal(df, before)
    if date_format is None:
        return
    DateShiftMask("d", upper_bound=1, date_format=date_format, **kwargs).transform(df)
    assert df["d"].dtype.kind == "M"
    expected = pd.Series(pd.to_datetime(read), name="d")
    assert df["d"].isna().equals(expected.isna())
    assert shifts_in_days(expected, df["d"]).dropna().between(0, 1).all()


@pytest.mark.parametrize("upper_bound", [2**62 - 2, 2**62 - 1, 2**63 - 1])
@pytest.mark.parametrize("kwargs", [{}, {"maintain_order": False}, {"maintain_diff": True}])
def test_widest_intervals_overflow_with_the_shift_named(upper_bound, kwargs):
    # A shift among 2**62 days stays in the range of nanosecond date-times once in 10**13.
    dates = pd.Series(pd.to_datetime(["2021-01-05", "1990-01-01", "2050-06-01"]))
    df = pd.DataFrame({"d": dates})
    before = df.copy()
    with pytest.raises(OverflowError, match=r"^shifting a date-time by \d+ days leaves the range"):
        DateShiftMask("d", upper_bound=upper_bound, lower_bound=0, **kwargs).transform(df)
    pd.testing.assert_frame_equal(df, before)
