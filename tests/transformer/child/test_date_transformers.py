"""Date transformers: days and business days since a start, calendar categories, the chain."""

from types import SimpleNamespace

import numpy as np
import pandas as pd
import pytest

from vantelo.config import DateTransformerConfig, StandardScalerTransformerConfig
from vantelo.metadata.exceptions import UnknownDateFormatError
from vantelo.metadata.value.horlan import BusHorlan, Horlan
from vantelo.transformer.base import Transformer
from vantelo.transformer.child import date as date_module
from vantelo.transformer.child.categorical import CategoricalTransformer
from vantelo.transformer.child.date import (
    BusDateToNumericTransformer,
    DateCategoricalTransformer,
    DateToNumericTransformer,
    DateTransformer,
)
from vantelo.transformer.child.morvaint import StandardScaler
from vantelo.transformer.child.quantile import QuantileTransformer
from vantelo.transformer.exceptions import TransformerNotFitError

T = pd.Timestamp


def frame(values, name="d"):
    return pd.DataFrame({name: values})


def dates(*texts):
    return pd.to_datetime(pd.Series(texts, dtype=object))


# -- DateToNumericTransformer ----------------------------------------------------------------


class TestDateToNumeric:
    def test_day_counts_from_the_earliest_date(self):
        t = DateToNumericTransformer("d", date_format="%Y-%m-%d")
        df = frame(["2020-01-01", "2020-01-03", "2020-01-02"])
        original = df.copy()
        assert t.fit(df) is t
        pd.testing.assert_frame_equal(df, original)
        assert t.start_date == T("2020-01-01 00:00:00")
        out = t.transform(df)
        assert out is df
        assert df["d"].tolist() == [0.0, 2.0, 1.0]

    def test_fractions_and_negative_days(self):
        t = DateToNumericTransformer("d", start_date=T("2020-01-01")).fit(
            frame(dates("2020-01-02 12:00:00", "2019-12-31 00:00:00"))
        )
        out = t.transform(frame(dates("2020-01-02 12:00:00", "2019-12-31 00:00:00")))
        assert out["d"].tolist() == [1.5, -1.0]
        assert t.start_date == T("2020-01-01"), "a given start date is kept by fit"

    def test_inverse_reads_days(self):
        t = DateToNumericTransformer("d", start_date=T("2020-01-01"))
        t.fit(frame(dates("2020-01-01 00:00:00")))
        df = frame([1.5, np.nan])
        assert t.inverse_transform(df, produce_nans=True) is df
        assert df["d"].tolist()[0] == T("2020-01-02 12:00:00")
        assert pd.isna(df["d"].iloc[1])

    def test_unreadable_text_becomes_missing(self):
        t = DateToNumericTransformer("d", date_format="%Y-%m-%d")
        df = frame(["2020-01-01", "not a date", "2020-01-03"])
        t.fit(df)
        out = t.transform(df)["d"]
        assert out.iloc[0] == 0.0 and np.isnan(out.iloc[1]) and out.iloc[2] == 2.0

    def test_datetime_column_is_not_parsed_and_gets_default_format(self):
        t = DateToNumericTransformer("d")
        t.fit(frame(dates("2020-01-05 00:00:00", "2020-01-06 00:00:00")))
        assert t.date_format == "%Y-%m-%d %H:%M:%S"

    def test_second_fit_keeps_what_the_first_learned(self):
        t = DateToNumericTransformer("d").fit(frame(["2020-01-15", "2020-01-19"]))
        t.fit(frame(["01/02/2019", "03/04/2019"]))
        assert (t.start_date, t.date_format) == (T("2020-01-15"), "%Y-%m-%d")

    def test_unknown_format_keeps_state(self):
        t = DateToNumericTransformer("d")
        with pytest.raises(
            UnknownDateFormatError, match="Unable to infer date format for column d."
        ):
            t.fit(frame(["soon", "later"]))
        assert (t.date_format, t.start_date) == (None, None)

    @pytest.mark.parametrize(
        "unit, expected", [("days", 0.5), ("hours", 12.0), ("minutes", 720.0), ("s", 43200.0)]
    )
    def test_any_unit_counts_and_round_trips(self, unit, expected):
        # transform used to count days whatever the unit, while the inverse read the unit
        t = DateToNumericTransformer("d", unit=unit, start_date=T("2020-01-01"))
        t.fit(frame(dates("2020-01-01 00:00:00")))
        original = dates("2020-01-01 12:00:00", "2021-07-04 03:25:00", None)
        df = t.transform(frame(original))
        assert df["d"].iloc[0] == expected
        back = t.inverse_transform(df)["d"]
        assert pd.isna(back.iloc[2])
        # float64 counts: back to within a microsecond
        assert (back.iloc[:2] - original.iloc[:2]).abs().max() < pd.Timedelta(1, "us")

    @pytest.mark.parametrize("operation", ["transform", "inverse_transform"])
    def test_without_start_date_frame_is_untouched(self, operation):
        t = DateToNumericTransformer("d", date_format="%Y-%m-%d")
        df = frame(["2020-01-01", "2020-01-02"])
        with pytest.raises(TransformerNotFitError):
            getattr(t, operation)(df)
        assert df["d"].tolist() == ["2020-01-01", "2020-01-02"]

    def test_from_meta(self):
        meta = Horlan("d", categories=[np.datetime64("2020-01-03")], date_format="%Y-%m-%d")
        t = DateToNumericTransformer.from_meta(meta)
        assert (t.name, t.start_date, t.date_format, t.unit) == (
            "d",
            T("2020-01-03"),
            "%Y-%m-%d",
            "days",
        )
        no_dates = DateToNumericTransformer.from_meta(SimpleNamespace(name="d", min=None))
        assert (no_dates.start_date, no_dates.date_format) == (None, None)
        with pytest.raises(TypeError):
            DateToNumericTransformer.from_meta(meta, config=None)

    def test_repr(self):
        assert (
            repr(DateToNumericTransformer("d"))
            == 'DateToNumericTransformer(name="d", date_format="None", unit="days", start_date=None)'
        )

    @pytest.mark.parametrize(
        "kwargs, message",
        [
            ({"name": None}, "Argument 'name' has incorrect type (expected str, got NoneType)"),
            (
                {"name": "d", "unit": 5},
                "Argument 'unit' has incorrect type (expected str, got int)",
            ),
            (
                {"name": "d", "date_format": b"%Y"},
                "Argument 'date_format' has incorrect type (expected str, got bytes)",
            ),
        ],
    )
    def test_argument_types(self, kwargs, message):
        with pytest.raises(TypeError) as error:
            DateToNumericTransformer(**kwargs)
        assert str(error.value) == message
        assert DateToNumericTransformer("d", unit=None).unit is None

    def test_argument_count(self):
        with pytest.raises(TypeError):
            DateToNumericTransformer("d", "days", None, None, None)


# -- BusDateToNumericTransformer -------------------------------------------------------------


class TestBusDateToNumeric:
    @pytest.mark.parametrize(
        "hours, start, value, number, back",
        [
            ((0, 24), "2024-01-01 00:00:00", "2024-01-03 06:00:00", 2.25, "2024-01-03 06:00:00"),
            ((0, 24), "2024-01-01 00:00:00", "2024-01-05 00:00:00", 4.0, "2024-01-05 00:00:00"),
            ((0, 24), "2024-01-01 00:00:00", "2024-01-06 00:00:00", 5.0, "2024-01-08 00:00:00"),
            ((0, 24), "2024-01-01 00:00:00", "2024-01-07 00:00:00", 5.0, "2024-01-08 00:00:00"),
            ((0, 24), "2024-01-01 00:00:00", "2024-01-08 00:00:00", 5.0, "2024-01-08 00:00:00"),
            ((0, 24), "2024-01-01 12:00:00", "2024-01-01 12:00:00", 0.0, "2024-01-01 12:00:00"),
            ((0, 24), "2024-01-01 12:00:00", "2024-01-01 06:00:00", -0.25, "2024-01-01 06:00:00"),
            ((9, 17), "2024-01-01 09:00:00", "2024-01-02 13:00:00", 1.5, "2024-01-02 13:00:00"),
            ((9, 17), "2024-01-01 10:30:00", "2024-01-01 10:30:00", 0.0, "2024-01-01 10:30:00"),
            ((9, 17), "2024-01-01 09:00:00", "2024-01-02 18:00:00", 2.125, "2024-01-03 10:00:00"),
            ((0, 24), "2024-01-08 00:00:00", "2024-01-05 12:00:00", -0.5, "2024-01-05 12:00:00"),
        ],
    )
    def test_worked_examples(self, hours, start, value, number, back):
        t = BusDateToNumericTransformer(
            "d", start_date=T(start), hours_min=hours[0], hours_max=hours[1]
        )
        df = frame(dates(value))
        assert t.transform(df) is df
        assert df["d"].iloc[0] == pytest.approx(number)
        assert t.inverse_transform(frame([number]))["d"].iloc[0] == T(back)

    def test_missing_and_unreadable_values_stay_missing(self):
        # one missing value used to make the business-day count fail half-way
        t = BusDateToNumericTransformer("d", date_format="%Y-%m-%d %H:%M:%S")
        df = frame(["2024-01-01 00:00:00", None, "2024-01-03 06:00:00", "garbage"])
        t.fit(df)
        out = t.transform(df)["d"]
        assert out.iloc[0] == 0.0 and out.iloc[2] == 2.25
        assert np.isnan(out.iloc[1]) and np.isnan(out.iloc[3])
        back = t.inverse_transform(frame([0.0, np.nan, 2.25, np.inf]))["d"]
        assert back.iloc[0] == T("2024-01-01") and back.iloc[2] == T("2024-01-03 06:00:00")
        assert pd.isna(back.iloc[1]) and pd.isna(back.iloc[3])

    @pytest.mark.parametrize("operation", ["transform", "inverse_transform"])
    def test_without_start_date_frame_is_untouched(self, operation):
        # transform used to replace the column by its parsed dates before failing
        t = BusDateToNumericTransformer("d", date_format="%Y-%m-%d")
        df = frame(["2024-01-01", "2024-01-02"])
        with pytest.raises(TransformerNotFitError):
            getattr(t, operation)(df)
        assert df["d"].tolist() == ["2024-01-01", "2024-01-02"]

    @pytest.mark.parametrize("operation", ["transform", "inverse_transform"])
    @pytest.mark.parametrize("cls", [DateToNumericTransformer, BusDateToNumericTransformer])
    def test_without_start_date_the_error_names_the_transformer(self, cls, operation):
        t = cls("d", date_format="%Y-%m-%d")
        with pytest.raises(TransformerNotFitError) as raised:
            getattr(t, operation)(frame(["2024-01-01"]))
        assert str(raised.value) == str(t) + " has not been fit."
        assert str(raised.value).startswith(cls.__name__ + '(name="d"')

    @pytest.mark.parametrize(
        "number, back",
        [
            (1.0 - 1e-7, "2024-01-02 09:00:00"),  # used to come back Monday 16:59:59
            (1.5 + 1e-7, "2024-01-02 13:00:00"),
            (0.5 + 0.6 / 28800, "2024-01-01 13:00:01"),  # 0.6 s rounds up
        ],
    )
    def test_inverse_rounds_to_the_nearest_second(self, number, back):
        t = BusDateToNumericTransformer(
            "d", start_date=T("2024-01-01 09:00:00"), hours_min=9, hours_max=17
        )
        assert t.inverse_transform(frame([number]))["d"].iloc[0] == T(back)

    def test_working_day_without_length_is_refused(self):
        t = BusDateToNumericTransformer("d", start_date=T("2024-01-01"), hours_min=9, hours_max=9)
        df = frame(dates("2024-01-02 10:00:00"))
        with pytest.raises(ValueError, match="has no length"):
            t.transform(df)
        assert df["d"].iloc[0] == T("2024-01-02 10:00:00")

    def test_weekend_start_fails_in_inverse_without_change(self):
        t = BusDateToNumericTransformer("d", start_date=T("2024-01-06"))
        df = frame([1.0])
        with pytest.raises(ValueError):
            t.inverse_transform(df)
        assert df["d"].tolist() == [1.0]

    def test_fit_learns_start_and_format(self):
        t = BusDateToNumericTransformer("d").fit(frame(["2024-01-23", "2024-01-22"]))
        assert (t.start_date, t.date_format) == (T("2024-01-22"), "%Y-%m-%d")

    @pytest.mark.parametrize(
        "kwargs, message",
        [
            (
                {"hours_min": True},
                "Argument 'hours_min' has incorrect type (expected int, got bool)",
            ),
            (
                {"hours_min": 9.0},
                "Argument 'hours_min' has incorrect type (expected int, got float)",
            ),
            (
                {"hours_max": np.int64(17)},
                "Argument 'hours_max' has incorrect type (expected int, got int64)",
            ),
            ({"unit": 1}, "Argument 'unit' has incorrect type (expected str, got int)"),
        ],
    )
    def test_argument_types(self, kwargs, message):
        with pytest.raises(TypeError) as error:
            BusDateToNumericTransformer("d", **kwargs)
        assert str(error.value) == message

    def test_settings_and_repr(self):
        t = BusDateToNumericTransformer("d", "days", None, 9, 17, "%d/%m/%Y")
        assert (t.hours_min, t.hours_max, t.date_format) == (9, 17, "%d/%m/%Y")
        assert (
            repr(BusDateToNumericTransformer("d", hours_min=9, hours_max=17))
            == 'BusDateToNumericTransformer(name="d", date_format="None", unit="days", '
            "start_date=None)"
        )
        assert type(BusDateToNumericTransformer.from_meta(SimpleNamespace(name="d", min=None))) is (
            BusDateToNumericTransformer
        )


# -- DateCategoricalTransformer --------------------------------------------------------------


class TestDateCategorical:
    def test_calendar_parts(self):
        t = DateCategoricalTransformer("d", "%Y-%m-%d %H:%M:%S")
        parts = t.split_horlan(pd.Series(["2021-03-14 15:09:26"], name="d"))
        assert list(parts.columns) == ["d_hour", "d_dow", "d_day", "d_month"]
        assert parts.iloc[0].tolist() == [15, 6, 14, 3]

    def test_fit_transform_inverse(self):
        t = DateCategoricalTransformer("d", "%Y-%m-%d %H:%M:%S")
        df = frame(["2021-03-14 15:09:26", "2021-03-15 01:00:00", "unreadable"])
        df["other"] = 1
        with pytest.raises(ValueError):
            t.fit(df)  # fit reads in raise mode
        good = df.iloc[:2].copy()
        original = good.copy()
        t.fit(good)
        pd.testing.assert_frame_equal(good, original)
        out = t.transform(df)
        assert out.columns.tolist() == ["d", "other", "d_hour", "d_dow", "d_day", "d_month"]
        assert out["d"].dtype.kind == "M" and pd.isna(out["d"].iloc[2])
        assert out.loc[2, ["d_hour", "d_dow", "d_day", "d_month"]].tolist() == [0, 0, 0, 0]
        assert (out.loc[:1, ["d_hour", "d_dow", "d_day", "d_month"]] > 0).all().all()
        assert t.inverse_transform(out, produce_nans=True) is out
        assert out.columns.tolist() == ["d", "other"]
        assert t.inverse_transform(out).columns.tolist() == ["d", "other"]

    def test_split_with_missing_date_gives_missing_parts(self):
        t = DateCategoricalTransformer("d", "%Y-%m-%d")
        parts = t.split_horlan(pd.Series(["2021-03-14", None], name="d"))
        assert parts.iloc[1].isna().all()

    def test_datetime_column_fits_default_format(self):
        t = DateCategoricalTransformer("d")
        t.fit(frame(dates("2021-03-14 15:09:26")))
        assert t.date_format == "%Y-%m-%d %H:%M:%S"

    def test_unfitted_transform_leaves_frame(self):
        t = DateCategoricalTransformer("d", "%Y-%m-%d")
        df = frame(["2021-03-14"])
        with pytest.raises(TransformerNotFitError):
            t.transform(df)
        assert df.columns.tolist() == ["d"] and df["d"].tolist() == ["2021-03-14"]

    def test_inner_chain_and_out_columns(self):
        t = DateCategoricalTransformer(name="d")
        assert t._transformer.name == "date"
        assert [type(c) for c in t._transformer] == [CategoricalTransformer] * 4
        assert [c.name for c in t._transformer] == ["d_hour", "d_dow", "d_day", "d_month"]
        assert t.out_columns == ["d", "d_hour", "d_dow", "d_day", "d_month"]

    def test_from_meta_and_repr(self):
        t = DateCategoricalTransformer.from_meta(SimpleNamespace(name="d"))
        assert repr(t) == 'DateCategoricalTransformer(name="d", date_format="None")'
        meta = Horlan("d", date_format="%d/%m/%Y")
        assert DateCategoricalTransformer.from_meta(meta).date_format == "%d/%m/%Y"

    @pytest.mark.parametrize(
        "args, message",
        [
            ((1,), "Argument 'name' has incorrect type (expected str, got int)"),
            (("d", 5), "Argument 'date_format' has incorrect type (expected str, got int)"),
        ],
    )
    def test_argument_types(self, args, message):
        with pytest.raises(TypeError) as error:
            DateCategoricalTransformer(*args)
        assert str(error.value) == message


# -- DateTransformer -------------------------------------------------------------------------


class TestDateTransformerChain:
    def test_children(self):
        config = DateTransformerConfig(continuous_only_dates=False, quantile=False)
        t = DateTransformer("d", config=config)
        assert [type(c) for c in t] == [
            DateCategoricalTransformer,
            DateToNumericTransformer,
            StandardScaler,
        ]
        assert {c.name for c in t} == {"d"}
        assert t.out_columns == ["d", "d_hour", "d_dow", "d_day", "d_month"]

    def test_continuous_only_and_quantile(self):
        t = DateTransformer(
            "d", config=DateTransformerConfig(continuous_only_dates=True, quantile=True)
        )
        assert [type(c) for c in t] == [DateToNumericTransformer, QuantileTransformer]

    def test_business_days_child(self):
        t = DateTransformer(
            "d",
            config=DateTransformerConfig(unit="hours"),
            business_dates_only=True,
            hours_min=9,
            hours_max=17,
        )
        numeric = t[1]
        assert type(numeric) is BusDateToNumericTransformer
        assert (numeric.hours_min, numeric.hours_max, numeric.unit) == (9, 17, "hours")

    def test_each_gets_its_own_default_config(self, monkeypatch):
        made = []

        class Counting(DateTransformerConfig):
            def __init__(self, *args, **kwargs):
                super().__init__(*args, **kwargs)
                made.append(self)

        monkeypatch.setattr(date_module, "DateTransformerConfig", Counting)
        DateTransformer("a")
        DateTransformer("b")
        assert len(made) == 2 and made[0] is not made[1]

    @pytest.mark.parametrize(
        "kwargs, message",
        [
            (
                {"hours_min": True},
                "Argument 'hours_min' has incorrect type (expected int, got bool)",
            ),
            (
                {"date_format": b"%Y"},
                "Argument 'date_format' has incorrect type (expected str, got bytes)",
            ),
            ({"name": 3}, "Argument 'name' has incorrect type (expected str, got int)"),
        ],
    )
    def test_argument_types(self, kwargs, message):
        kwargs = {"name": "d", **kwargs}
        with pytest.raises(TypeError) as error:
            DateTransformer(**kwargs)
        assert str(error.value) == message
        assert DateTransformer("d", date_format=None)[0].date_format is None

    def test_from_meta(self):
        bus = BusHorlan("d", categories=[], hours_min=None, hours_max=0)
        t = DateTransformer.from_meta(bus)
        assert type(t[1]) is BusDateToNumericTransformer
        assert (t[1].hours_min, t[1].hours_max, t[1].start_date) == (0, 24, None)
        nine_to_five = DateTransformer.from_meta(
            BusHorlan("d", categories=[np.datetime64("2024-01-01")], hours_min=9, hours_max=17)
        )
        assert (nine_to_five[1].hours_min, nine_to_five[1].hours_max) == (9, 17)
        assert nine_to_five[1].start_date == T("2024-01-01")
        plain = DateTransformer.from_meta(SimpleNamespace(name="d", min=None))
        assert type(plain[1]) is DateToNumericTransformer
        assert plain[0].date_format is None and plain[1].start_date is None
        float_hours = BusHorlan("d", categories=[])
        float_hours.hours_min = 9.0
        with pytest.raises(TypeError, match="hours_min"):
            DateTransformer.from_meta(float_hours)

    @pytest.mark.parametrize("continuous_only", [False, True])
    def test_round_trip_writes_text_in_the_format(self, continuous_only):
        config = DateTransformerConfig(continuous_only_dates=continuous_only)
        t = DateTransformer("d", config=config, date_format="%d/%m/%Y")
        df = frame(["05/01/2020", "17/11/2021", None, "29/02/2024"])
        df["x"] = [1, 2, 3, 4]
        original = df.copy()
        t.fit(df)
        pd.testing.assert_frame_equal(df, original)
        out = t.transform(df)
        back = t.inverse_transform(out, produce_nans=True)
        assert back.columns.tolist() == ["d", "x"]
        assert back["d"].tolist()[:2] == ["05/01/2020", "17/11/2021"]
        assert pd.isna(back["d"].iloc[2]) and back["d"].iloc[3] == "29/02/2024"

    def test_inferred_format_is_written_back(self):
        t = DateTransformer("d", config=DateTransformerConfig(continuous_only_dates=True))
        df = frame(["2020-Jan-05T10:20:30Z", "2021-Mar-01T00:00:00Z"])
        back = t.inverse_transform(t.fit(df).transform(df.copy()))
        assert t[0].date_format == "%Y-%b-%dT%H:%M:%SZ"
        assert back["d"].tolist() == ["2020-Jan-05T10:20:30Z", "2021-Mar-01T00:00:00Z"]

    def test_ten_years_of_days_survive_exactly(self):
        # float32 day counts used to come back a hair early and were written as the day before
        days = pd.date_range("2015-01-01", "2024-12-31", freq="D")
        texts = days.strftime("%Y-%m-%d").tolist()
        t = DateTransformer("d", date_format="%Y-%m-%d")
        df = frame(texts)
        t.fit(df)
        out = t.transform(df)
        assert out["d"].dtype == np.float32
        assert t.inverse_transform(out)["d"].tolist() == texts

    def test_business_days_round_trip(self):
        days = pd.bdate_range("2023-01-02", periods=600)
        texts = days.strftime("%Y-%m-%d").tolist()
        t = DateTransformer("d", business_dates_only=True)
        df = frame(texts)
        assert t.inverse_transform(t.fit(df).transform(df))["d"].tolist() == texts
        # within working hours, to the second, the opening hour included
        stamps = days[:80] + pd.to_timedelta(np.arange(80) % 8 + 9, unit="h")
        texts = stamps.strftime("%Y-%m-%d %H:%M:%S").tolist()
        t = DateTransformer("d", business_dates_only=True, hours_min=9, hours_max=17)
        df = frame(texts)
        assert t.inverse_transform(t.fit(df).transform(df))["d"].tolist() == texts

    def test_failing_inverse_restores_the_frame(self):
        t = DateTransformer("d", date_format="%Y-%m-%d")
        df = frame(["2020-01-01", "2020-03-01"])
        out = t.fit(df).transform(df)
        broken = out.drop(columns=["d_month"]).copy()
        broken["d"] = ["not", "numbers"]
        before = broken.copy()
        with pytest.raises((ValueError, TypeError)):
            t.inverse_transform(broken)
        pd.testing.assert_frame_equal(broken, before)

    def test_dictionary_round_trip_transforms_identically(self):
        t = DateTransformer("d", date_format="%Y-%m-%d %H:%M")
        df = frame(["2020-01-01 10:00", "2020-03-01 12:30", "2021-07-04 23:59"])
        t.fit(df)
        copy = DateTransformer.from_dict(t.to_dict())
        pd.testing.assert_frame_equal(copy.transform(df.copy()), t.transform(df.copy()))
        out = t.transform(df.copy())
        pd.testing.assert_frame_equal(copy.inverse_transform(out.copy()), t.inverse_transform(out))

    def test_scaler_gets_the_configured_record(self):
        config = DateTransformerConfig(
            morvaint_transformer_config=StandardScalerTransformerConfig(noise=0.5)
        )
        assert DateTransformer("d", config=config)[2].noise == 0.5


# -- the resolution a column shows -------------------------------------------------------------

DAY, HOUR, MINUTE, SECOND = 86_400 * 10**9, 3_600 * 10**9, 60 * 10**9, 10**9


def stretched(out, columns):
    """Engine output off the fitted values: the scaled day counts stretched and shifted."""
    for column in columns:
        out[column] = (out[column] * 1.3 + 0.011).astype(np.float32)
    return out


@pytest.mark.parametrize(
    ("values", "resolution"),
    [
        (dates("2020-01-01", "2020-03-05", None, "2021-12-31"), DAY),
        (dates("2020-01-01 10:00", "2020-03-05 23:00"), HOUR),
        (dates("2020-01-01 10:17", "2020-03-05 23:59"), MINUTE),
        (dates("2020-01-01 10:17:05", "2020-03-05 23:59:59"), SECOND),
        (dates("2020-01-01 10:17:05.250", "2020-03-05 23:59:59.000"), None),
        (pd.Series(["2020-01-01 00:00:00", "2020-02-03 00:00:00"], dtype=object), DAY),
        (dates("2021-03-28", "2021-10-31").dt.tz_localize("Europe/Berlin"), DAY),
    ],
    ids=[
        "days",
        "hours",
        "minutes",
        "seconds",
        "fractions of seconds",
        "text",
        "zoned local midnights",
    ],
)
@pytest.mark.parametrize("fitting", ["fit", "fit_transform"])
def test_fit_learns_the_resolution_the_column_shows(values, resolution, fitting):
    t = DateTransformer("d", date_format="%Y-%m-%d %H:%M:%S")
    getattr(t, fitting)(frame(values))
    assert t.resolution == resolution


@pytest.mark.parametrize("continuous_only", [False, True])
@pytest.mark.parametrize(
    ("values", "unit"),
    [
        (pd.Series(pd.Timestamp("2020-01-01") + pd.to_timedelta(np.arange(0, 400, 3), "D")), "D"),
        (
            pd.Series(pd.Timestamp("2020-01-01") + pd.to_timedelta(np.arange(0, 9000, 67), "min")),
            "min",
        ),
    ],
    ids=["midnights", "whole minutes"],
)
def test_generated_dates_are_rounded_to_the_shown_resolution(values, unit, continuous_only):
    config = DateTransformerConfig(continuous_only_dates=continuous_only)
    t = DateTransformer("d", config=config, date_format="%Y-%m-%d %H:%M:%S")
    out = stretched(t.fit(frame(values)).transform(frame(values)), ["d"])
    back = pd.to_datetime(t.inverse_transform(out)["d"])
    pd.testing.assert_series_equal(back.dt.floor(unit), back)
    assert back.nunique() > len(values) // 2


def test_resolution_is_stored_and_a_chain_stored_without_it_keeps_the_times():
    values = pd.Series(pd.Timestamp("2020-01-01") + pd.to_timedelta(np.arange(0, 400, 3), "D"))
    t = DateTransformer("d", date_format="%Y-%m-%d %H:%M:%S").fit(frame(values))
    out = stretched(t.transform(frame(values)), ["d"])
    expected = t.inverse_transform(out.copy())
    d = t.to_dict()
    assert d["state"]["resolution"] == DAY
    pd.testing.assert_frame_equal(
        DateTransformer.from_dict(d).inverse_transform(out.copy()), expected
    )
    del d["state"]["resolution"]
    older = DateTransformer.from_dict(d)
    assert older.resolution is None
    back = pd.to_datetime(older.inverse_transform(out.copy())["d"])
    assert (back.dt.floor("D") != back).any()


@pytest.mark.parametrize(
    ("values", "unit", "rounded"),
    [
        (pd.to_timedelta(["90min", "150min", None]), "h", ["2h", "3h", None]),
        (pd.to_timedelta(["59s", "-31s"]), "min", ["1min", "-1min"]),
        (  # zoned: rounded on the local clock, in the zone again
            pd.to_datetime(["2021-03-01 00:00", "2021-03-02 00:00"]).tz_localize("Asia/Tokyo"),
            "D",
            pd.to_datetime(["2021-03-01", "2021-03-02"]).tz_localize("Asia/Tokyo"),
        ),
    ],
    ids=["spans", "negative spans", "zoned"],
)
def test_shown_resolution_and_rounding_of_spans_and_zoned_dates(values, unit, rounded):
    sr = pd.Series(values)
    expected = pd.Series(rounded, dtype=sr.dtype)
    assert date_module.shown_resolution(expected) == pd.Timedelta(1, unit).value
    shifted = sr + pd.Timedelta(seconds=1) if sr.dtype.kind == "M" else sr
    pd.testing.assert_series_equal(
        date_module.round_to_resolution(shifted, pd.Timedelta(1, unit).value), expected
    )
    assert date_module.shown_resolution(pd.Series([1.5, 2.0])) is None


# -- zoned dates -------------------------------------------------------------------------------

BERLIN = "Europe/Berlin"


def zoned(*texts, tz=BERLIN):
    return dates(*texts).dt.tz_localize(tz).rename("d")


def assert_same_instants(result, expected):
    """The same dtype (zone included), missing values and instants to within a microsecond
    (day counts are floats)."""
    assert result.dtype == expected.dtype
    pd.testing.assert_series_equal(result.isna(), expected.isna(), check_names=False)
    gap = (result - expected).dropna().abs()
    assert (gap < pd.Timedelta(1, "us")).all()


class TestZonedDates:
    def test_days_are_counted_in_utc_and_come_back_in_the_zone(self):
        # the clock moves forward on 2021-03-28: noon to noon is 23 hours
        values = zoned("2021-03-27 12:00", "2021-03-28 12:00", None)
        t = DateToNumericTransformer("d").fit(frame(values))
        out = t.transform(frame(values))
        np.testing.assert_allclose(out["d"].to_numpy()[:2], [0.0, 23 / 24])
        assert np.isnan(out["d"].iloc[2])
        assert_same_instants(t.inverse_transform(out)["d"], values)

    def test_a_start_date_in_another_zone_counts_the_same_instant(self):
        values = zoned("2021-03-27 12:00", "2021-03-28 12:00")
        start = pd.Timestamp("2021-03-27 11:00", tz="UTC")
        t = DateToNumericTransformer("d", start_date=start).fit(frame(values))
        out = t.transform(frame(values))
        np.testing.assert_allclose(out["d"], [0.0, 23 / 24])
        assert_same_instants(t.inverse_transform(out)["d"], values)

    @pytest.mark.parametrize("continuous_only", [False, True])
    def test_chain_round_trip_keeps_zone_and_both_readings_of_a_repeated_hour(
        self, continuous_only
    ):
        rng = np.random.default_rng(3)
        seconds = np.sort(rng.integers(0, 30 * 86_400, 60))
        values = pd.Series(
            pd.Timestamp("2021-10-15", tz=BERLIN) + pd.to_timedelta(seconds, unit="s")
        )
        # 02:30 happens twice on 2021-10-31, once in summer time and once in winter time
        values = pd.concat(
            [
                values,
                pd.Series(
                    pd.to_datetime(["2021-10-31 00:30", "2021-10-31 01:30"], utc=True)
                ).dt.tz_convert(BERLIN),
            ],
            ignore_index=True,
        )
        config = DateTransformerConfig(continuous_only_dates=continuous_only)
        t = DateTransformer("d", config=config)
        back = t.inverse_transform(t.fit(frame(values)).transform(frame(values)))
        pd.testing.assert_series_equal(back["d"], values, check_names=False)

    def test_local_midnights_are_generated_at_local_midnight(self):
        days = pd.date_range("2021-01-01", "2022-01-01", freq="4D", tz=BERLIN)
        values = pd.Series(days)
        t = DateTransformer("d")
        out = stretched(t.fit(frame(values)).transform(frame(values)), ["d"])
        back = t.inverse_transform(out)["d"]
        assert str(back.dt.tz) == BERLIN
        assert (back.dt.hour == 0).all() and (back.dt.minute == 0).all()
        assert back.dt.strftime("%z").nunique() == 2  # summer and winter days among them

    def test_business_dates_keep_their_local_working_hours(self):
        days = pd.bdate_range("2024-03-18", periods=40) + pd.to_timedelta(
            np.arange(40) % 8 + 9, unit="h"
        )
        values = pd.Series(days).dt.tz_localize(BERLIN)
        t = DateTransformer("d", business_dates_only=True, hours_min=9, hours_max=17)
        back = t.inverse_transform(t.fit(frame(values)).transform(frame(values)))
        pd.testing.assert_series_equal(back["d"], values, check_names=False)

    def test_zone_is_stored_and_a_counter_stored_without_it_gives_plain_dates(self):
        values = zoned("2021-03-27 12:00", "2021-03-28 12:00")
        t = DateToNumericTransformer("d").fit(frame(values))
        out = t.transform(frame(values))
        d = t.to_dict()
        assert d["state"] == {"tz": BERLIN}
        copy = DateToNumericTransformer.from_dict(d)
        assert_same_instants(copy.inverse_transform(out.copy())["d"], values)
        del d["state"]["tz"]
        older = DateToNumericTransformer.from_dict(d)
        assert older.tz is None
        assert older.inverse_transform(out.copy())["d"].dt.tz is None

    def test_plain_dates_keep_no_zone(self):
        values = dates("2021-03-27 12:00", "2021-03-28 12:00")
        t = DateToNumericTransformer("d").fit(frame(values))
        assert t.tz is None and t.to_dict()["state"] == {}
        assert_same_instants(t.inverse_transform(t.transform(frame(values)))["d"], values)


# --- dates given their generated calendar parts -----------------------------------------------


def _parts_frame(transformer, dates, month, day, hour):
    """The engine form of ``dates`` with the calendar parts replaced by the codes of the given
    month, day and hour."""
    frame = transformer.transform(pd.DataFrame({"d": dates}))
    codes = transformer._transformer.transform(
        pd.DataFrame(
            {
                "d_hour": [hour] * len(dates),
                "d_dow": [0] * len(dates),
                "d_day": [day] * len(dates),
                "d_month": [month] * len(dates),
            }
        )
    )
    for column in codes.columns:
        frame[column] = codes[column].to_numpy()
    return frame


@pytest.fixture
def calendar_fitted():
    days = pd.Series(pd.date_range("2021-01-01", "2023-12-31", freq="D"))
    days = days + pd.to_timedelta(np.arange(len(days)) % 24, unit="h")
    return DateCategoricalTransformer("d").fit(pd.DataFrame({"d": days}))


@pytest.mark.parametrize(
    "date, month, day, hour, expected",
    [
        # The generated month and day in the date's own year.
        ("2022-05-10 07:30", 6, 15, 9, "2022-06-15 09:30"),
        # Near a new year: the nearer year.
        ("2022-12-30 01:00", 1, 2, 1, "2023-01-02 01:00"),
        ("2022-01-02 01:00", 12, 30, 1, "2021-12-30 01:00"),
        # The last day of a shorter month.
        ("2022-03-10 00:00", 2, 31, 0, "2022-02-28 00:00"),
        # Never outside the fitted dates: the nearer date inside them.
        ("2021-01-03 00:00", 12, 20, 0, "2021-12-20 00:00"),
    ],
)
def test_dates_take_their_generated_calendar_parts(
    calendar_fitted, date, month, day, hour, expected
):
    frame = _parts_frame(calendar_fitted, [pd.Timestamp(date)], month, day, hour)
    result = calendar_fitted.inverse_transform(frame)
    assert list(result.columns) == ["d"]
    assert result["d"].iloc[0] == pd.Timestamp(expected)


def test_dates_without_parts_or_zoned_keep_their_calendar(calendar_fitted):
    frame = _parts_frame(calendar_fitted, [pd.Timestamp("2022-05-10"), pd.NaT], 6, 15, 0)
    frame["d_month"] = [0, 0]  # missing parts
    result = calendar_fitted.inverse_transform(frame)
    assert result["d"].iloc[0] == pd.Timestamp("2022-05-10") and pd.isna(result["d"].iloc[1])
    zoned = pd.Series(pd.date_range("2021-01-01", periods=40, freq="D", tz="Europe/Paris"))
    fitted = DateCategoricalTransformer("d").fit(pd.DataFrame({"d": zoned}))
    frame = fitted.transform(pd.DataFrame({"d": zoned}))
    frame["d_month"] = frame["d_month"].iloc[::-1].to_numpy()
    assert fitted.inverse_transform(frame)["d"].equals(zoned)


def test_fitted_date_range_survives_the_dictionary_form(calendar_fitted):
    rebuilt = Transformer.from_dict(calendar_fitted.to_dict())
    assert rebuilt.date_range == calendar_fitted.date_range
    assert rebuilt.date_range[0] == pd.Timestamp("2021-01-01").value
